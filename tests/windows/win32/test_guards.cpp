// The Win32 half of the Windows layer, under wine: structured-exception guards (hardware faults,
// faults in a user callback, decoder errors, C++ exceptions passing through, stack overflow,
// eight threads at once), the thread-local slots and the heap routing.
//
// Cases that end a process run in a child: this program started again with --child=<case>; the
// parent checks the child's exit code.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decoder/windows/win32/QvWinHeap.h"
#include "decoder/windows/win32/QvWinLayer.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Faults

volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
__attribute__((noinline)) void WriteNull() { *g_null = 1; }
__attribute__((noinline)) void ReadWild() { (void)*reinterpret_cast<volatile int*>(uintptr_t(0x10)); }
#pragma GCC diagnostic pop
__attribute__((noinline)) void DivideByZero() {
  volatile int a = 7;
  volatile int r = a / g_zero;
  (void)r;
}
__attribute__((noinline)) void IllegalInstruction() { __builtin_trap(); }

// Recursion that overflows the stack: each frame keeps a page-sized array alive.
__attribute__((noinline)) int Deep(int n) {
  volatile char pad[4096];
  pad[0] = char(n);
  pad[4095] = char(n);
  return n > 1000000000 ? 0 : Deep(n + 1) + pad[0] + pad[4095];
}
void Overflow() { (void)Deep(0); }

struct FaultCase {
  const char* what;
  void (*fault)();
  uint32_t code;
};
const FaultCase kFaults[] = {
    {"write through null", &WriteNull, 0xC0000005u},
    {"read of a wild address", &ReadWild, 0xC0000005u},
    {"integer division by zero", &DivideByZero, 0xC0000094u},
    {"illegal instruction", &IllegalInstruction, 0xC000001Du},
};

TEST(WinGuards, HardwareFaultBecomesTheGuardsResult) {
  for (const FaultCase& f : kFaults) {
    const QvGuardOutcome out = QvWinGuarded([&f] { f.fault(); });
    EXPECT_TRUE(out.landed) << f.what;
    EXPECT_TRUE(out.hardware) << f.what;
    EXPECT_EQ(out.code, f.code) << f.what;
    EXPECT_EQ(QvWinGuardTop(), nullptr) << f.what << ": the guard was unlinked";
  }
  // The access violation's parameters: a write, at address 0.
  const QvGuardOutcome out = QvWinGuarded([] { WriteNull(); });
  EXPECT_EQ(out.params[0], 1u);
  EXPECT_EQ(out.params[1], 0u);
  // A body that does not fault runs to its end.
  int ran = 0;
  const QvGuardOutcome clean = QvWinGuarded([&ran] { ran = 1; });
  EXPECT_FALSE(clean.landed);
  EXPECT_EQ(ran, 1);
}

// The run's shape on Windows: a loop delivers messages to the user's callback; a fault reports
// ERROR to the callback from the filter; a callback that stops the run makes the guard handle it,
// a callback that returns 0 lets the fault go on to the caller.
struct TapeRun {
  int status = 0;  // 4: ERROR, -1: stopped by the callback
  int statusData = 0;
  int (*callback)(TapeRun*, int message) = nullptr;
  int delivered = 0;
  int errorReports = 0;
  int faultAt = -1;
};

QvGuardVerdict RunFilter(void* context, uint32_t code, const uintptr_t*, bool) {
  auto* run = static_cast<TapeRun*>(context);
  switch (QvRunFilterClassify(code)) {
    case QvRunFilterClass::kStopRestartEnd:
    case QvRunFilterClass::kStackOverflow:
      return QvGuardVerdict::kHandle;
    default:
      break;
  }
  run->status = 4;
  run->statusData = int(code);
  ++run->errorReports;
  const int r = run->callback(run, -1);  // the ERROR status message
  if (r != 0) {
    run->status = -1;
    run->statusData = r;
  }
  return QvRunFilterAfterReport(code, run->status != 4);
}

int RunLoop(TapeRun* run) {
  const QvGuardOutcome out = QvWinGuarded(
      [run] {
        for (int m = 0; m < 10; ++m) {
          ++run->delivered;
          run->callback(run, m);
        }
      },
      &RunFilter, run);
  if (!out.landed) return 0;
  if (out.code == kQvExcStackOverflow) return kQvRunStackOverflowResult;
  return run->status == -1 ? run->statusData : -3;
}

int StopOnError(TapeRun* run, int message) {
  if (message == run->faultAt) WriteNull();
  return message < 0 ? 1 : 0;
}
int IgnoreErrors(TapeRun* run, int message) {
  if (message == run->faultAt) WriteNull();
  return 0;
}

TEST(WinGuards, FaultInTheUsersCallbackStopsTheRunWhenTheCallbackSaysSo) {
  TapeRun run;
  run.callback = &StopOnError;
  run.faultAt = 3;
  EXPECT_EQ(RunLoop(&run), 1);
  EXPECT_EQ(run.delivered, 4);
  EXPECT_EQ(run.errorReports, 1);
  EXPECT_EQ(run.statusData, 1);
  EXPECT_EQ(QvWinGuardTop(), nullptr);
}

// Decoder errors: straight to the filters, no system exception. 5, 10 and 11 go on where they
// were raised when the callback leaves the status alone; other codes below 19 end the guard.
TEST(WinGuards, DecoderErrorsGoToTheFilters) {
  TapeRun run;
  run.callback = [](TapeRun*, int) { return 0; };
  int after = 0;
  QvGuardOutcome out = QvWinGuarded(
      [&after] {
        QvWinRaise(5, 11, 22);
        after = 1;
        QvWinRaise(10, 0, 0);
        after = 2;
      },
      &RunFilter, &run);
  EXPECT_FALSE(out.landed);
  EXPECT_EQ(after, 2);
  EXPECT_EQ(run.errorReports, 2);
  out = QvWinGuarded([] { QvWinRaiseDecodeError(0x1234, 0x5678); }, &RunFilter, &run);
  EXPECT_TRUE(out.landed);
  EXPECT_FALSE(out.hardware);
  EXPECT_EQ(out.code, 12u);
  EXPECT_EQ(out.params[0], 0x1234u);
  EXPECT_EQ(out.params[1], 0x5678u);
  // Stop (1) lands without a report.
  const int before = run.errorReports;
  out = QvWinGuarded([] { QvWinRaise(1, 0, 0); }, &RunFilter, &run);
  EXPECT_TRUE(out.landed);
  EXPECT_EQ(out.code, 1u);
  EXPECT_EQ(run.errorReports, before);
}

TEST(WinGuards, CppExceptionsPassThroughUntouched) {
  QvGuardFrame* const outerBefore = QvWinGuardTop();
  try {
    QvWinGuarded([] { throw std::runtime_error("from inside the guard"); });
    FAIL() << "the exception did not arrive";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from inside the guard");
  }
  EXPECT_EQ(QvWinGuardTop(), outerBefore) << "the guard was unlinked on the way out";
  // Thrown and caught inside: the guard does not land.
  int caught = 0;
  const QvGuardOutcome out = QvWinGuarded([&caught] {
    try {
      throw 42;
    } catch (int v) {
      caught = v;
    }
    OutputDebugStringA("debug output passes the guard\n");
  });
  EXPECT_FALSE(out.landed);
  EXPECT_EQ(caught, 42);
  // Nested: the exception leaves both guards, each unlinks itself.
  try {
    QvWinGuarded([] { QvWinGuarded([] { throw std::logic_error("nested"); }); });
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "nested");
  }
  EXPECT_EQ(QvWinGuardTop(), outerBefore);
}

TEST(WinGuards, NestedGuardsAndAFaultInsideAFilter) {
  // The inner guard passes: the outer one takes the fault.
  const QvGuardOutcome outer = QvWinGuarded([] {
    const QvGuardOutcome inner = QvWinGuarded(
        [] { WriteNull(); }, [](void*, uint32_t, const uintptr_t*, bool) { return QvGuardVerdict::kPass; });
    ADD_FAILURE() << "the inner guard should have passed the fault on, landed=" << inner.landed;
  });
  EXPECT_TRUE(outer.landed);
  EXPECT_EQ(outer.code, 0xC0000005u);
  // The inner guard's filter faults itself: never re-entered, the outer guard lands.
  const QvGuardOutcome viaFilter = QvWinGuarded([] {
    QvWinGuarded([] { DivideByZero(); },
                 [](void*, uint32_t, const uintptr_t*, bool) {
                   WriteNull();
                   return QvGuardVerdict::kHandle;
                 });
    ADD_FAILURE() << "not reached";
  });
  EXPECT_TRUE(viaFilter.landed);
  EXPECT_EQ(viaFilter.code, 0xC0000005u) << "the filter's own fault, taken by the outer guard";
  EXPECT_EQ(QvWinGuardTop(), nullptr);
}

TEST(WinGuards, StackOverflowEndsTheRunWithMinus3AndCanHappenAgain) {
  // TapeRun on a thread of its own with a known stack size; twice, so the guard page must be back.
  int results[3] = {0, 0, 0};
  std::thread t([&results] {
    for (int& r : results) {
      TapeRun run;
      run.callback = [](TapeRun*, int m) {
        if (m == 2) Overflow();
        return 0;
      };
      r = RunLoop(&run);
    }
  });
  t.join();
  for (int r : results) EXPECT_EQ(r, -3);
}

TEST(WinGuards, EightThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0}, landed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong, &landed] {
      for (int i = 0; i < 300; ++i) {
        const FaultCase& f = kFaults[(t + i) % 4];
        const QvGuardOutcome out = QvWinGuarded([&f] { f.fault(); });
        if (!out.landed || out.code != f.code) ++wrong;
        // A decoder error with this thread's own values comes back with them.
        const QvGuardOutcome err = QvWinGuarded([t, i] { QvWinRaise(3, uint32_t(t), uint32_t(i)); });
        if (!err.landed || err.code != 3 || err.params[0] != uintptr_t(t) || err.params[1] != uintptr_t(i)) {
          ++wrong;
        }
        if (QvWinGuardTop() != nullptr) ++wrong;
        landed += 2;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(landed, kThreads * 600);
}

// ---------------------------------------------------------------------------------------------
// Child processes: what reaches the caller when no guard takes it.

DWORD RunChild(const char* name) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" --child=" + name;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 0xFFFFFFFFu;
  }
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0xFFFFFFFEu;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

int Child(const std::string& name) {
  // No error dialog, no debugger: an unhandled exception ends the process with its code.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (name == "callback-ignores-fault") {
    TapeRun run;
    run.callback = &IgnoreErrors;
    run.faultAt = 2;
    return RunLoop(&run) == 0 ? 100 : 101;  // never returns: the fault goes on to the caller
  }
  if (name == "fault-without-guard") {
    WriteNull();
    return 102;
  }
  if (name == "decoder-error-without-guard") {
    QvWinRaise(12, 1, 2);
    return 103;
  }
  if (name == "clean") return 7;
  return 99;
}

TEST(WinGuardsChild, WhatNoGuardTakesReachesTheCaller) {
  struct Case {
    const char* child;
    DWORD exitCode;
  };
  const Case cases[] = {
      {"clean", 7},
      {"callback-ignores-fault", 0xC0000005u},
      {"fault-without-guard", 0xC0000005u},
      {"decoder-error-without-guard", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(RunChild(c.child), c.exitCode) << c.child;
}

// ---------------------------------------------------------------------------------------------
// Slots and the heap routing

TEST(WinLayer, SlotsArePerThreadAndKeepTheLastError) {
  EXPECT_TRUE(g_QvWin.attached);
  EXPECT_NE(g_QvWin.poolSlot, g_QvWin.decoderSlot);
  EXPECT_NE(g_QvWin.decoderSlot, g_QvWin.guardSlot);
  int session = 0;
  QvWinSetThreadSession(&session);
  void* other = &session;
  std::thread([&other] { other = QvWinThreadSession(); }).join();
  EXPECT_EQ(other, nullptr) << "another thread has its own slot";
  SetLastError(1234);
  EXPECT_EQ(QvWinThreadSession(), &session);
  EXPECT_EQ(QvWinThreadPool(), nullptr);
  EXPECT_EQ(GetLastError(), 1234u);
  QvWinSetThreadSession(nullptr);
}

TEST(WinLayer, HeapServesTheRunsArenaAndTheSystemOtherwise) {
  void* before = QvWinAlloc(100);  // no run: the system allocator
  ASSERT_NE(before, nullptr);
  std::unique_ptr<QvPoolState> ps(new QvPoolState);
  ASSERT_TRUE(QvArenaReserve(ps.get(), ~uintptr_t(0)));
  EXPECT_FALSE(QvArenaOwns(ps.get(), before));
  QvWinSetThreadPool(ps.get());
  void* during = QvWinAlloc(100);
  EXPECT_TRUE(QvArenaOwns(ps.get(), during));
  void* aligned = QvWinAllocAligned(300);
  EXPECT_TRUE(QvArenaOwns(ps.get(), aligned));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
  const uint32_t count = ps->allocations;
  QvWinFree(before);  // made before the run: back to the system, the arena untouched
  EXPECT_EQ(ps->allocations, count);
  QvWinFree(during);
  QvWinFreeAligned(aligned);
  EXPECT_EQ(ps->allocations, count - 2);
  QvWinTrim();
  EXPECT_EQ(QvArenaVerify(ps.get()), 0);
  QvWinSetThreadPool(nullptr);
  QvArenaDestroy(ps.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (!QvWinProcessAttach(GetModuleHandleA(nullptr))) return 98;
  if (argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0) return Child(argv[1] + 8);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  QvWinProcessDetach();
  return rc;
}
