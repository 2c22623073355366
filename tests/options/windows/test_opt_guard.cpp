// The option library's Windows shell under wine, linked into this program: its fault guards (a
// fault of this image's code under a guard becomes the guard's result; faults elsewhere, or on a
// thread without a guard, are left to the other handlers), the thread slots, and the Win32 host's
// files, module paths and lookups. Here "the library's image" is this program.
#include <stdexcept>
#include <thread>
#include <vector>

#include "OptHost.h"
#include "OptWinGuard.h"
#include "OptWinHost.h"
#include "opt_win_test.h"

// This program's own read leaf (see optwin::TouchFn).
extern "C" int OwnTouch(const volatile int* p);
#if defined(__x86_64__)
asm(".text\n"
    ".globl OwnTouch\n"
    "OwnTouch:\n"
    "  movl (%rcx), %eax\n"
    "  ret\n");
#else
extern "C" __attribute__((noipa)) int OwnTouch(const volatile int* p) { return *p; }
#endif

namespace {

using namespace optwin;
using qvopt::win::GuardRun;

int ReadFault(void*) { return *reinterpret_cast<const volatile int*>(Unmapped()); }
int WriteFault(void*) {
  *const_cast<volatile int*>(Unmapped()) = 1;
  return 0;
}
int DivideFault(void* p) {
  volatile int z = *static_cast<int*>(p);
  return 100 / z;
}
int TrapFault(void*) {
  __builtin_trap();
  return 0;
}
volatile bool g_never = false;
__attribute__((noinline)) int Recurse(volatile char* previous) {
  if (g_never) return 0;
  volatile char page[4096];
  page[0] = previous ? previous[0] : 1;
  return Recurse(page) + page[1];
}
int OverflowFault(void*) { return Recurse(nullptr); }
int Seven(void*) { return 7; }
int Touch(void* p) { return (*reinterpret_cast<TouchFn*>(p))(Unmapped()); }

class OptGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(qvopt::win::Ready()); }
  void SetUp() override {
    fake_ = LoadLibraryA("fake_decoder.dll");
    ASSERT_NE(fake_, nullptr);
    const FARPROC proc = GetProcAddress(fake_, "FakeTouchAddress");
    void* (*where)() = nullptr;
    std::memcpy(&where, &proc, sizeof where);
    ASSERT_NE(where, nullptr);
    fakeTouch_ = reinterpret_cast<TouchFn>(where());
  }
  void TearDown() override {
    EXPECT_EQ(qvopt::GuardChainGet(), nullptr) << "a guard left open";
    FreeLibrary(fake_);
  }

  HMODULE fake_ = nullptr;
  TouchFn fakeTouch_ = nullptr;
};

TEST_F(OptGuard, HardwareFaultsOfThisImageBecomeTheGuardsResult) {
  int zero = 0;
  struct Case {
    const char* name;
    int (*body)(void*);
    void* arg;
    DWORD code;
  } cases[] = {
      {"read", &ReadFault, nullptr, EXCEPTION_ACCESS_VIOLATION},
      {"write", &WriteFault, nullptr, EXCEPTION_ACCESS_VIOLATION},
      {"divide by zero", &DivideFault, &zero, EXCEPTION_INT_DIVIDE_BY_ZERO},
      {"illegal instruction", &TrapFault, nullptr, EXCEPTION_ILLEGAL_INSTRUCTION},
      {"stack overflow", &OverflowFault, nullptr, EXCEPTION_STACK_OVERFLOW},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the same fault again: nothing was used up
      int result = 12345;
      DWORD code = 0;
      EXPECT_FALSE(GuardRun(c.body, c.arg, &result, &code)) << c.name;
      EXPECT_EQ(code, c.code) << c.name;
      EXPECT_EQ(result, 12345) << c.name << ": the result is left as it was";
      EXPECT_EQ(qvopt::GuardChainGet(), nullptr) << c.name;
    }
  }
  int result = 0;
  EXPECT_TRUE(GuardRun(&Seven, nullptr, &result));
  EXPECT_EQ(result, 7);
}

TEST_F(OptGuard, ManyFaultsLeaveNothingBehind) {
  for (int i = 0; i < 2000; ++i) {
    int result = 0;
    if (i % 3 == 0) {
      ASSERT_TRUE(GuardRun(&Seven, nullptr, &result));
      ASSERT_EQ(result, 7);
    } else {
      ASSERT_FALSE(GuardRun(&ReadFault, nullptr, &result));
    }
  }
}

// A fault inside another module's code is that module's business, guard or no guard.
TEST_F(OptGuard, FaultsInAnotherImageAreLeftToItsHandlers) {
  ForeignGuard other({reinterpret_cast<const void*>(fakeTouch_)});
  int result = 0;
  DWORD code = 0;
  EXPECT_TRUE(GuardRun(&Touch, &fakeTouch_, &result, &code));
  EXPECT_EQ(result, kRecovered);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(other.Taken(), 1);
  // The same read in this image's own leaf is the guard's.
  TouchFn own = &OwnTouch;
  ForeignGuard both({reinterpret_cast<const void*>(own)});
  EXPECT_FALSE(GuardRun(&Touch, &own, &result, &code));
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(both.Taken(), 0);
}

// Guards belong to their thread: a fault on a thread without one is not taken by another
// thread's open guard.
TEST_F(OptGuard, AThreadWithoutAGuardIsNotCoveredByAnothersGuard) {
  TouchFn own = &OwnTouch;
  ForeignGuard other({reinterpret_cast<const void*>(own)});
  HANDLE inside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Held {
    HANDLE inside, finish;
  } held{inside, finish};
  int guardedResult = 0;
  bool guardedOk = false;
  std::thread guarded([&] {
    guardedOk = GuardRun(
        [](void* p) {
          Held* h = static_cast<Held*>(p);
          SetEvent(h->inside);
          WaitForSingleObject(h->finish, 30000);
          return 11;
        },
        &held, &guardedResult);
  });
  ASSERT_EQ(WaitForSingleObject(inside, 30000), WAIT_OBJECT_0);
  int unguarded = 0;
  std::thread bare([&] { unguarded = OwnTouch(Unmapped()); });
  bare.join();
  SetEvent(finish);
  guarded.join();
  EXPECT_EQ(unguarded, kRecovered) << "the fault went on to the next handler";
  EXPECT_EQ(other.Taken(), 1);
  EXPECT_TRUE(guardedOk);
  EXPECT_EQ(guardedResult, 11);
  CloseHandle(inside);
  CloseHandle(finish);
}

struct Nested {
  bool innerOk = true;
  int innerResult = 0;
};

TEST_F(OptGuard, TheInnermostGuardTakesTheFault) {
  Nested n;
  int result = 0;
  EXPECT_TRUE(GuardRun(
      [](void* p) {
        Nested* n = static_cast<Nested*>(p);
        n->innerOk = GuardRun(&ReadFault, nullptr, &n->innerResult);
        return 5;
      },
      &n, &result));
  EXPECT_FALSE(n.innerOk);
  EXPECT_EQ(result, 5);
  // A fault in the outer body after an inner guard closed lands in the outer one.
  EXPECT_FALSE(GuardRun(
      [](void* p) {
        Nested* n = static_cast<Nested*>(p);
        n->innerOk = GuardRun(&Seven, nullptr, &n->innerResult);
        return ReadFault(nullptr);
      },
      &n, &result));
  EXPECT_TRUE(n.innerOk);
  EXPECT_EQ(n.innerResult, 7);
}

TEST_F(OptGuard, CxxExceptionsPassThroughAndCloseTheGuard) {
  int result = 0;
  EXPECT_THROW(GuardRun([](void*) -> int { throw std::runtime_error("passes"); }, nullptr, &result),
               std::runtime_error);
  EXPECT_EQ(qvopt::GuardChainGet(), nullptr);
  EXPECT_FALSE(GuardRun(&ReadFault, nullptr, &result));
}

// A decoder's guard that takes a fault of its own code jumps over the library's callback frames
// and their guards. Once the decoder has returned, the library's SlotScope puts the guard chain
// back, and a later fault of the library's code lands in the guard that is really open.
void* g_foreignLanding[5];
__attribute__((noinline)) int JumpOver(void*) { __builtin_longjmp(g_foreignLanding, 1); }

struct AfterJump {
  void* insideScope = nullptr;
  void* afterScope = nullptr;
  void* before = nullptr;
};

__attribute__((noinline)) int DecoderCallWithJump(void* p) {
  AfterJump* a = static_cast<AfterJump*>(p);
  a->before = qvopt::GuardChainGet();
  {
    qvopt::SlotScope scope(nullptr);
    if (__builtin_setjmp(g_foreignLanding) == 0) {
      int ignored = 0;
      GuardRun(&JumpOver, nullptr, &ignored);  // never returns: the jump leaves it
    }
    a->insideScope = qvopt::GuardChainGet();
  }
  a->afterScope = qvopt::GuardChainGet();
  return ReadFault(nullptr);
}

TEST_F(OptGuard, AGuardJumpedOverIsDroppedWhenTheDecoderReturns) {
  AfterJump a;
  int result = 0;
  DWORD code = 0;
  EXPECT_FALSE(GuardRun(&DecoderCallWithJump, &a, &result, &code));
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_NE(a.before, nullptr);
  EXPECT_NE(a.insideScope, a.before) << "the jumped-over guard is still listed inside the scope";
  EXPECT_EQ(a.afterScope, a.before);
}

TEST_F(OptGuard, EightThreadsFaultAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int zero = 0;
      for (int i = 0; i < 300; ++i) {
        int result = 0;
        DWORD code = 0;
        const bool ok = (i + t) % 2 ? GuardRun(&Seven, nullptr, &result, &code)
                                    : GuardRun(&DivideFault, &zero, &result, &code);
        if ((i + t) % 2 ? (!ok || result != 7) : (ok || code != EXCEPTION_INT_DIVIDE_BY_ZERO)) ++wrong;
      }
      if (qvopt::GuardChainGet() != nullptr) ++wrong;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OptSlots, TheThreadSlotIsPerThreadAndKeepsTheLastError) {
  ASSERT_TRUE(qvopt::win::Ready());
  int mine = 0, theirs = 0;
  qvopt::ThreadSlotSet(&mine);
  void* seenThere = &mine;
  std::thread([&] {
    seenThere = qvopt::ThreadSlotGet();
    qvopt::ThreadSlotSet(&theirs);
  }).join();
  EXPECT_EQ(seenThere, nullptr);
  SetLastError(1234);
  EXPECT_EQ(qvopt::ThreadSlotGet(), &mine);
  qvopt::ThreadSlotSet(nullptr);
  EXPECT_EQ(GetLastError(), 1234u) << "a client's last error survives the library";
}

// The host's writes: everything or failure; a short write is a failure, never retried.
struct Recorded {
  static std::string bytes;
  static DWORD cap;  // the most one call takes
  static int calls;
  static BOOL WINAPI Write(HANDLE, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED) {
    ++calls;
    const DWORD k = n < cap ? n : cap;
    bytes.append(static_cast<const char*>(data), k);
    *done = k;
    return TRUE;
  }
  static BOOL WINAPI Fail(HANDLE, LPCVOID, DWORD, LPDWORD done, LPOVERLAPPED) {
    ++calls;
    *done = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
};
std::string Recorded::bytes;
DWORD Recorded::cap = 0;
int Recorded::calls = 0;

TEST(OptHostFiles, WriteAllWritesEverythingOrFails) {
  const std::string text(50000, 'x');
  struct Case {
    const char* name;
    qvopt::win::WriteFileFn fn;
    DWORD cap;
    bool ok;
    int calls;
  } cases[] = {
      {"whole", &Recorded::Write, MAXDWORD, true, 1},
      {"short write", &Recorded::Write, 4096, false, 1},
      {"failed write", &Recorded::Fail, MAXDWORD, false, 1},
  };
  for (const Case& c : cases) {
    Recorded::bytes.clear();
    Recorded::cap = c.cap;
    Recorded::calls = 0;
    EXPECT_EQ(qvopt::win::WriteAll(nullptr, text.data(), text.size(), c.fn), c.ok) << c.name;
    EXPECT_EQ(Recorded::calls, c.calls) << c.name;
    if (c.ok) {
      EXPECT_EQ(Recorded::bytes, text) << c.name;
    }
  }
  Recorded::calls = 0;
  EXPECT_TRUE(qvopt::win::WriteAll(nullptr, "", 0, &Recorded::Fail));
  EXPECT_EQ(Recorded::calls, 0) << "nothing to write, nothing called";
}

TEST(OptHostFiles, RealFiles) {
  qvopt::win::WinHost& host = qvopt::win::TheHost();
  TempFile out("host");
  void* f = host.CreateOutput(out.path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(host.WriteOutput(f, "ab\r\n", 4));
  EXPECT_TRUE(host.CloseOutput(f));
  EXPECT_EQ(ReadFile(out.path), "ab\r\n");
  // Created anew (truncated) by the next write.
  f = host.CreateOutput(out.path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(host.CloseOutput(f));
  EXPECT_EQ(ReadFile(out.path), "");

  EXPECT_EQ(host.CreateOutput("C:\\no such folder\\x.txt"), nullptr);
  EXPECT_EQ(host.CreateOutput(""), nullptr);
  EXPECT_EQ(host.CreateOutput(nullptr), nullptr);

  // A device that takes no byte: the write fails.
  void* full = host.CreateOutput(kFullDevice);
  ASSERT_NE(full, nullptr) << kFullDevice << " (the prefix's root drive) cannot be opened";
  EXPECT_FALSE(host.WriteOutput(full, "x", 1));
  host.CloseOutput(full);
}

TEST(OptHostModules, LookupPathAndLoad) {
  qvopt::win::WinHost& host = qvopt::win::TheHost();
  HMODULE k32 = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(k32, nullptr);
  EXPECT_NE(host.Lookup(k32, "GetTickCount"), nullptr);
  EXPECT_EQ(host.Lookup(k32, "sYarmicSpinSymbols"), nullptr);
  EXPECT_EQ(host.Lookup(nullptr, "GetTickCount"), nullptr);

  char path[MAX_PATH + 1] = {};
  ASSERT_TRUE(host.ModulePath(k32, path, sizeof path));
  std::string lower(path);
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("kernel32.dll"), std::string::npos) << path;
  // A path that does not fit is refused, not cut; a null module is not the program.
  char small[8] = "xxxxxxx";
  EXPECT_FALSE(host.ModulePath(k32, small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(host.ModulePath(nullptr, path, sizeof path));

  HMODULE fake = LoadLibraryA("fake_decoder.dll");
  ASSERT_NE(fake, nullptr);
  char fakePath[MAX_PATH + 1] = {};
  ASSERT_TRUE(host.ModulePath(fake, fakePath, sizeof fakePath));
  void* again = host.LoadModule(fakePath);
  EXPECT_EQ(again, static_cast<void*>(fake)) << "loading by the module's own path: one more reference";
  host.ReleaseModule(again);
  EXPECT_EQ(GetModuleHandleA("fake_decoder.dll"), fake);
  FreeLibrary(fake);
  EXPECT_EQ(host.LoadModule("C:\\no such folder\\nothing.dll"), nullptr);
}

}  // namespace
