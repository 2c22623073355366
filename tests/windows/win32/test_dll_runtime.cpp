// The per-load runtime of the project's DLLs (decoder/windows/win32/QvWinDllRuntime.cpp), under
// wine, through a small DLL built as they are (throwing_dll.cpp): C++ exceptions thrown and
// caught inside it work on the loading thread and on several threads at once, and a host that
// loads it, has it throw and frees it far more often than the process has thread-local slots
// keeps no slot, handle, thread or heap byte of any load. With the runtime's own per-thread
// exception record each load that threw kept a slot, and the host was aborted once none was left.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/windows/win32/heap_walk.h"

namespace {

const char kDll[] = "throwing_dll.dll";
using ThrowAndCatch = int (*)(int);
constexpr int kThreads = 4;

struct Call {
  ThrowAndCatch fn;
  int result;
};

DWORD WINAPI CallOnThread(void* p) {
  Call* c = static_cast<Call*>(p);
  for (int i = 0; i < 3 && c->result == 0; ++i) c->result = c->fn(i + 1);
  return 0;
}

// One round: load, throw and catch on this thread and on kThreads threads at once, free. The
// first failed check's number, or 0.
int Round() {
  const HMODULE h = LoadLibraryA(kDll);
  if (!h) return 100;
  const auto fn = reinterpret_cast<ThrowAndCatch>(reinterpret_cast<void*>(GetProcAddress(h, "ThrowAndCatch")));
  int result = fn ? fn(3) : 101;
  Call calls[kThreads];
  HANDLE threads[kThreads] = {};
  for (int t = 0; t < kThreads && result == 0; ++t) {
    calls[t] = {fn, 0};
    threads[t] = CreateThread(nullptr, 0, &CallOnThread, &calls[t], 0, nullptr);
    if (!threads[t]) result = 102;
  }
  for (int t = 0; t < kThreads; ++t) {
    if (!threads[t]) continue;
    WaitForSingleObject(threads[t], INFINITE);
    CloseHandle(threads[t]);
    if (result == 0) result = calls[t].result;
  }
  if (!FreeLibrary(h)) return 103;
  if (GetModuleHandleA(kDll)) return 104;
  return result;
}

TEST(DllRuntime, ExceptionsInADllLoadedAndFreedForEver) {
  const int rounds = 1200, warmRounds = 50;
  qvwintest::ProcessFigures warm{};
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(Round(), 0) << "round " << i;
    if (i + 1 == warmRounds) warm = qvwintest::MeasureProcess();
  }
  const qvwintest::ProcessFigures end = qvwintest::MeasureProcess();
  qvwintest::ExpectNothingKept(warm, warmRounds, end, rounds);
}

}  // namespace
