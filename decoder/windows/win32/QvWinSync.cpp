// Lock and auto-reset event of the Windows layer over the Win32 calls (see QvWinSync.h).
#include "decoder/windows/QvWinSync.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The critical section is built inside the caller's storage bytes, so they must be large enough to
// hold it.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(QvWinLock::storage));

namespace {
CRITICAL_SECTION* Section(QvWinLock* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }
}  // namespace

void QvWinLockInit(QvWinLock* lock) { InitializeCriticalSection(Section(lock)); }
void QvWinLockDelete(QvWinLock* lock) { DeleteCriticalSection(Section(lock)); }
void QvWinLockEnter(QvWinLock* lock) { EnterCriticalSection(Section(lock)); }
void QvWinLockLeave(QvWinLock* lock) { LeaveCriticalSection(Section(lock)); }

// Auto-reset and unsignaled at first, so each set releases a single wait.
void* QvWinEventCreate() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }
void QvWinEventSet(void* event) { SetEvent(static_cast<HANDLE>(event)); }
void QvWinEventClose(void* event) {
  if (event) CloseHandle(static_cast<HANDLE>(event));
}
bool QvWinEventWait(void* event, uint32_t ms) {
  // 0xFFFFFFFF waits forever; true only when the event was signaled, false on timeout or failure.
  return WaitForSingleObject(static_cast<HANDLE>(event), ms == 0xFFFFFFFFu ? INFINITE : DWORD(ms)) == WAIT_OBJECT_0;
}
