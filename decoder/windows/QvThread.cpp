// Threads and processes over the Win32 thread and process calls.
#include "decoder/platform/QvThread.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

uint32_t QvCurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

uint32_t QvProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool QvProcessAlive(uint32_t pid) {
  if (pid == 0) return false;
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process; anything else: may be
  DWORD code = 0;
  const bool alive = !GetExitCodeProcess(p, &code) || code == STILL_ACTIVE;
  CloseHandle(p);
  return alive;
}

bool QvThreadAlive(uint32_t pid, uint32_t tid) {
  if (!QvProcessAlive(pid)) return false;
  HANDLE t = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
  if (!t) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool alive = (!GetExitCodeThread(t, &code) || code == STILL_ACTIVE) && GetProcessIdOfThread(t) == pid;
  CloseHandle(t);
  return alive;
}

void QvYield() { SwitchToThread(); }

namespace {
struct Start {
  QvThreadMain main;
  void* argument;
};
DWORD WINAPI ThreadEntry(void* p) {
  const Start start = *static_cast<Start*>(p);
  HeapFree(GetProcessHeap(), 0, p);
  start.main(start.argument);
  return 0;
}
}  // namespace

bool QvThreadStart(QvThreadHandle* thread, QvThreadMain main, void* argument) {
  void* mem = HeapAlloc(GetProcessHeap(), 0, sizeof(Start));
  if (!mem) return false;
  new (mem) Start{main, argument};
  HANDLE t = CreateThread(nullptr, 0, &ThreadEntry, mem, 0, nullptr);
  if (!t) {
    HeapFree(GetProcessHeap(), 0, mem);
    return false;
  }
  *thread = reinterpret_cast<QvThreadHandle>(t);
  return true;
}

void QvThreadJoin(QvThreadHandle thread) {
  HANDLE t = reinterpret_cast<HANDLE>(thread);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

void QvSetSystemThreadName(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not imported. Looked up at
  // each call (threads are named seldom): a function's static would be made under the C++
  // runtime's lock for statics, whose threads library takes a thread-local slot that no unload
  // of the DLL gives back.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
  if (!set || !name) return;
  wchar_t wide[64];
  const int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
  if (n <= 0) return;
  wide[63] = L'\0';
  set(GetCurrentThread(), wide);
}

// Windows has no fork.
void QvAtForkChild(void (*)()) {}

#include "decoder/platform/QvThreadCommon.inc"
