// What threads that ran YarmicAPI64.dll leave behind, under wine, on a small tape the Linux tree's
// tape writer made (QV_TEST_TAPE; tests/windows/digest/with-host-tape.sh):
//  * a client that runs the tape on each of a few thousand short-lived threads, as a server with a
//    thread per request does, holds as much heap memory after the last thread as after the first
//    hundred;
//  * a thread that loads the DLL, runs the tape and unloads the DLL, over and over, keeps nothing
//    of its runs: the heap grows by no more than with the same loads and unloads whose runs are
//    made on threads that end before each unload (what each load leaves whatever the thread is
//    not per-thread memory), and no thread-local slot or handle.
// The process's heaps are walked (every heap, so the C runtime's too); the threads are plain
// system threads, so nothing of the client's own runtime is kept per thread. Each test loads the
// DLL itself: nothing else holds it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "YarmicAPI_Wrapper.h"
#include "tests/windows/win32/heap_walk.h"

namespace {

const char kDll[] = "YarmicAPI64.dll";
std::string g_tape;  // the tape with-host-tape.sh names (a Windows path)

class ThreadMemory : public testing::Test {
 protected:
  void SetUp() override {
    const char* tape = std::getenv("QV_TEST_TAPE");
    g_tape = tape ? tape : "";
    ASSERT_FALSE(g_tape.empty()) << "QV_TEST_TAPE names no tape";
  }
};
YarmicClass* g_api = nullptr;  // the library the threads of the first test run

using qvwintest::HeapFigure;
using qvwintest::WalkHeaps;

struct TapeRun {
  int result = -100;
  uint32_t messages = 0;
};
constexpr int kTogether = 4;  // threads running at once
TapeRun g_runs[kTogether];    // the run of each of them, by its user data

int QV_STDCALL Count(const YarmicSystem* s, const YarmicMessage*) {
  ++g_runs[s->UserData].messages;
  return 0;
}

DWORD WINAPI RunTape(void* p) {
  const int i = static_cast<int>(reinterpret_cast<intptr_t>(p));
  g_runs[i].result = g_api->ProcessTape(g_tape.c_str(), nullptr, 0, i, &Count);
  return 0;
}

// Runs the tape once on each of `count` new threads, kTogether at a time; every run must give the
// messages of the first.
void RunOnThreads(int count, TapeRun* first) {
  HANDLE threads[kTogether];
  for (int done = 0; done < count; done += kTogether) {
    const int n = count - done < kTogether ? count - done : kTogether;
    for (int i = 0; i < n; ++i) {
      g_runs[i] = TapeRun{};
      threads[i] = CreateThread(nullptr, 0, &RunTape, reinterpret_cast<void*>(intptr_t(i)), 0, nullptr);
      ASSERT_NE(threads[i], nullptr);
    }
    for (int i = 0; i < n; ++i) {
      WaitForSingleObject(threads[i], INFINITE);
      CloseHandle(threads[i]);
    }
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(g_runs[i].result, 0) << "thread " << done + i;
      if (first->messages == 0) *first = g_runs[i];
      ASSERT_EQ(g_runs[i].messages, first->messages) << "thread " << done + i;
    }
  }
}

TEST_F(ThreadMemory, ThreadsThatRanTheDecoderLeaveNothingWhenTheyEnd) {
  constexpr int kFirst = 100, kAll = 2000;
  YarmicClass api;
  ASSERT_NE(api.LoadYarmic(kDll), 0u);
  g_api = &api;
  TapeRun first;
  RunOnThreads(kFirst, &first);
  if (HasFatalFailure()) return;
  ASSERT_GT(first.messages, 10u);
  const HeapFigure afterFirst = WalkHeaps();
  RunOnThreads(kAll - kFirst, &first);
  if (HasFatalFailure()) return;
  const HeapFigure afterAll = WalkHeaps();
  g_api = nullptr;
  std::printf("heap after %d threads: %llu blocks, %llu bytes; after %d threads: %llu blocks, %llu bytes\n", kFirst,
              static_cast<unsigned long long>(afterFirst.blocks), static_cast<unsigned long long>(afterFirst.bytes),
              kAll, static_cast<unsigned long long>(afterAll.blocks), static_cast<unsigned long long>(afterAll.bytes));
  // A thread that left as little as one small block behind would add 1,900 of them.
  EXPECT_LE(afterAll.blocks, afterFirst.blocks + 64);
  EXPECT_LE(afterAll.bytes, afterFirst.bytes + 64 * 1024);
}

int QV_STDCALL Ignore(const YarmicSystem*, const YarmicMessage*) { return 0; }

struct CycleRun {
  YarmicClass* api;
  int result;
};

DWORD WINAPI RunOnce(void* p) {
  CycleRun* run = static_cast<CycleRun*>(p);
  run->result = run->api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &Ignore);
  return 0;
}

// `cycles` times: load the DLL on this thread, run the tape on this thread or on a new thread that
// ends before the unload, unload the DLL. The heap's growth over the cycles (after a first cycle,
// which may set up what stays); the thread-local slots and handles are the same after the last
// cycle as after the first (a load that kept one would lose them by the cycle).
HeapFigure GrowthOverCycles(int cycles, bool onThisThread) {
  HeapFigure start{};
  qvwintest::ProcessFigures first{};
  for (int i = 0; i <= cycles; ++i) {
    if (i == 1) {
      start = WalkHeaps();
      first = qvwintest::MeasureProcess();
    }
    YarmicClass api;
    if (api.LoadYarmic(kDll) == 0) {
      ADD_FAILURE() << "cannot load " << kDll;
      return {};
    }
    CycleRun run{&api, -100};
    if (onThisThread) {
      RunOnce(&run);
    } else {
      HANDLE t = CreateThread(nullptr, 0, &RunOnce, &run, 0, nullptr);
      if (!t) {
        ADD_FAILURE() << "no thread";
        return {};
      }
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
    }
    EXPECT_EQ(run.result, 0);
  }
  const HeapFigure end = WalkHeaps();
  const qvwintest::ProcessFigures last = qvwintest::MeasureProcess();
  EXPECT_EQ(last.freeTlsSlots, first.freeTlsSlots) << "thread-local slots kept over " << cycles << " cycles";
  EXPECT_LE(last.handles, first.handles + 8) << "handles kept over " << cycles << " cycles";
  return {end.blocks - start.blocks, end.bytes - start.bytes};
}

// What a load and a run leave in the process whatever the thread (the language runtime's own
// reserve, allocated by every load) is the same on both sides; what stays of a thread's per-thread
// values while the thread outlives the library is on one side only.
TEST_F(ThreadMemory, AThreadThatOutlivesTheDecoderKeepsNothingOfItsRuns) {
  ASSERT_EQ(GetModuleHandleA(kDll), nullptr) << "the DLL must come and go with each cycle";
  constexpr int kCycles = 40;
  const HeapFigure elsewhere = GrowthOverCycles(kCycles, false);
  const HeapFigure here = GrowthOverCycles(kCycles, true);
  std::printf(
      "heap growth over %d cycles of load, run, unload: run on a thread that ends %llu blocks, %llu bytes; "
      "run on the loading thread %llu blocks, %llu bytes\n",
      kCycles, static_cast<unsigned long long>(elsewhere.blocks), static_cast<unsigned long long>(elsewhere.bytes),
      static_cast<unsigned long long>(here.blocks), static_cast<unsigned long long>(here.bytes));
  // A run that left as little as one small block to its thread would add 40 of them.
  EXPECT_LE(here.blocks, elsewhere.blocks + 16);
  EXPECT_LE(here.bytes, elsewhere.bytes + 16 * 1024);
}

}  // namespace
