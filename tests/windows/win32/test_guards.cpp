// The Win32 half of the Windows layer, under wine: the handler frames of the platform seam built as
// structured-exception guards (hardware faults, decoder errors, C++ exceptions passing through,
// nested frames and a fault inside a decision callback, stack overflow, eight threads at once,
// what no frame takes), the thread-local slots and the heap routing.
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

#include "decoder/platform/QvException.h"
#include "decoder/windows/QvGuard.h"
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

// What a region's landing saw.
struct Outcome {
  bool landed = false;
  bool hardware = false;
  uint32_t code = 0;        // the hardware exception code, or the decoder error code
  uint64_t params[2] = {};  // access violations: read/write flag and address; errors: their values
  int decision = 0;
};

QvExceptionHandler* H() { return QvExceptionHandler::GetThreadHandler(); }

// Runs f() inside a region with the given decision callback (null: handle everything).
template <class F>
Outcome Guarded(F&& f, QvDecisionCallback decide = nullptr) {
  Outcome out;
  QvRegion(
      H(), decide ? decide : &QvDecideHandled, 0, nullptr, [&f] { f(); },
      [&out](const QvException_Signal& e, int decision) {
        out.landed = true;
        out.decision = decision;
        out.hardware = !QvExceptionHandler::IsRaisedError(&e);
        if (out.hardware) {
          out.code = static_cast<uint32_t>(e.Signal);
          out.params[0] = e.Reserved1;
          out.params[1] = e.Address;
        } else {
          out.code = static_cast<uint32_t>(e.ErrorCode);
          out.params[0] = e.ValueCount > 0 ? e.Values[0] : 0;
          out.params[1] = e.ValueCount > 1 ? e.Values[1] : 0;
        }
      });
  return out;
}

void Raise(int32_t code, uint64_t a, uint64_t b) { QvExceptionHandler::RaiseError(H(), code, 2, a, b); }

TEST(WinGuards, HardwareFaultLandsAtTheRegion) {
  for (const FaultCase& f : kFaults) {
    const Outcome out = Guarded([&f] { f.fault(); });
    EXPECT_TRUE(out.landed) << f.what;
    EXPECT_TRUE(out.hardware) << f.what;
    EXPECT_EQ(out.code, f.code) << f.what;
    EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 0u) << f.what << ": the frame was popped";
  }
  // The access violation's parameters: a write, at address 0.
  const Outcome out = Guarded([] { WriteNull(); });
  EXPECT_EQ(out.params[0], 1u);
  EXPECT_EQ(out.params[1], 0u);
  // A body that does not fault runs to its end.
  int ran = 0;
  const Outcome clean = Guarded([&ran] { ran = 1; });
  EXPECT_FALSE(clean.landed);
  EXPECT_EQ(ran, 1);
}

// Decoder errors go straight to the innermost frame's decision callback, with no system
// exception: -1 resumes where the error was raised, anything else lands with the error's values.
int g_decisions = 0;
int ResumeFives(QvException_Signal* e) {
  ++g_decisions;
  return e->ErrorCode == 5 ? -1 : 1;
}

TEST(WinGuards, DecoderErrorsResumeOrLand) {
  g_decisions = 0;
  int after = 0;
  Outcome out = Guarded(
      [&after] {
        Raise(5, 11, 22);
        after = 1;
        Raise(5, 0, 0);
        after = 2;
      },
      &ResumeFives);
  EXPECT_FALSE(out.landed);
  EXPECT_EQ(after, 2);
  EXPECT_EQ(g_decisions, 2);
  out = Guarded([] { Raise(12, 0x1234, 0x5678); }, &ResumeFives);
  EXPECT_TRUE(out.landed);
  EXPECT_FALSE(out.hardware);
  EXPECT_EQ(out.code, 12u);
  EXPECT_EQ(out.params[0], 0x1234u);
  EXPECT_EQ(out.params[1], 0x5678u);
  // The guard of an export: every decoder error and fault becomes its failure value.
  EXPECT_EQ(QvGuardExport<int>(-3, [] { return Raise(3, 0, 0), 0; }), -3);
  EXPECT_EQ(QvGuardExport<int>(-3, [] { return WriteNull(), 0; }), -3);
  EXPECT_EQ(QvGuardExport<int>(-3, []() -> int { throw std::runtime_error("x"); }), -3);
  EXPECT_EQ(QvGuardExport<int>(-3, [] { return 7; }), 7);
}

TEST(WinGuards, CppExceptionsPassThroughUntouched) {
  const uint32_t depth = QvExceptionHandler::FrameCount(H());
  try {
    Guarded([] { throw std::runtime_error("from inside the guard"); });
    FAIL() << "the exception did not arrive";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from inside the guard");
  }
  EXPECT_EQ(QvExceptionHandler::FrameCount(H()), depth) << "the frame was popped on the way out";
  // Thrown and caught inside: the region does not land; debug output passes it too.
  int caught = 0;
  const Outcome out = Guarded([&caught] {
    try {
      throw 42;
    } catch (int v) {
      caught = v;
    }
    OutputDebugStringA("debug output passes the guard\n");
  });
  EXPECT_FALSE(out.landed);
  EXPECT_EQ(caught, 42);
  // Nested: the exception leaves both regions, each pops its frame.
  try {
    Guarded([] { Guarded([] { throw std::logic_error("nested"); }); });
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "nested");
  }
  EXPECT_EQ(QvExceptionHandler::FrameCount(H()), depth);
}

int PassOn(QvException_Signal*) { return 0; }
int FaultWhileDeciding(QvException_Signal*) {
  WriteNull();
  return 1;
}

TEST(WinGuards, NestedRegionsAndAFaultInsideADecision) {
  // The inner region passes the fault on: the outer one takes it.
  const Outcome outer = Guarded([] {
    const Outcome inner = Guarded([] { WriteNull(); }, &PassOn);
    ADD_FAILURE() << "the inner region should have passed the fault on, landed=" << inner.landed;
  });
  EXPECT_TRUE(outer.landed);
  EXPECT_EQ(outer.code, 0xC0000005u);
  // The inner region's decision callback faults itself: it is never entered again, the outer
  // region lands with the callback's own fault.
  const Outcome viaCallback = Guarded([] {
    Guarded([] { DivideByZero(); }, &FaultWhileDeciding);
    ADD_FAILURE() << "not reached";
  });
  EXPECT_TRUE(viaCallback.landed);
  EXPECT_EQ(viaCallback.code, 0xC0000005u) << "the decision callback's own fault, taken by the outer region";
  EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 0u);
}

TEST(WinGuards, StackOverflowLandsAndCanHappenAgain) {
  // On a thread of its own, three times: the guard page must be back after each landing.
  Outcome results[3];
  std::thread t([&results] {
    for (Outcome& r : results) r = Guarded([] { Overflow(); }, &PassOn);
    QvExceptionHandler::FreeThreadHandler();
  });
  t.join();
  for (const Outcome& r : results) {
    EXPECT_TRUE(r.landed);
    EXPECT_EQ(r.code, kQvExcStackOverflow);
    EXPECT_EQ(r.decision, 1) << "an overflow cannot go on to the caller: the region takes it";
  }
}

TEST(WinGuards, EightThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0}, landed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong, &landed] {
      for (int i = 0; i < 300; ++i) {
        const FaultCase& f = kFaults[(t + i) % 4];
        const Outcome out = Guarded([&f] { f.fault(); });
        if (!out.landed || out.code != f.code) ++wrong;
        // A decoder error with this thread's own values comes back with them.
        const Outcome err = Guarded([t, i] { Raise(3, uint64_t(t), uint64_t(i)); });
        if (!err.landed || err.code != 3 || err.params[0] != uint64_t(t) || err.params[1] != uint64_t(i)) ++wrong;
        if (QvExceptionHandler::FrameCount(H()) != 0) ++wrong;
        landed += 2;
      }
      QvExceptionHandler::FreeThreadHandler();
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
  if (name == "decision-passes-fault") {
    Guarded([] { WriteNull(); }, &PassOn);
    return 101;  // never reached: the fault goes on to the caller
  }
  if (name == "fault-without-guard") {
    WriteNull();
    return 102;
  }
  if (name == "decoder-error-without-guard") {
    Raise(12, 1, 2);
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
      {"decision-passes-fault", 0xC0000005u},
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
