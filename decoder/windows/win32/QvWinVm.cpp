// Virtual memory of the Windows layer over the Win32 calls.
#include "decoder/windows/QvWinVm.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

void* QvVmReserve(void* wanted, size_t size) {
  const DWORD type = MEM_RESERVE | (wanted ? 0 : MEM_TOP_DOWN);
  void* p = VirtualAlloc(wanted, size, type, PAGE_READWRITE);
  if (p && wanted && p != wanted) {
    VirtualFree(p, 0, MEM_RELEASE);
    return nullptr;
  }
  return p;
}

void* QvVmCommit(void* address, size_t size) { return VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE); }

void QvVmDecommit(void* address, size_t size) { VirtualFree(address, size, MEM_DECOMMIT); }

void QvVmRelease(void* base, size_t) { VirtualFree(base, 0, MEM_RELEASE); }

// Without a raised working set VirtualLock fails after a few hundred KiB
// (ERROR_WORKING_SET_QUOTA); the pool works the same without the lock.
void QvVmLock(void* address, size_t size) { (void)VirtualLock(address, size); }
void QvVmUnlock(void* address, size_t size) { (void)VirtualUnlock(address, size); }

void* QvVmAllocScratch(size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void QvVmFreeScratch(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

uintptr_t QvVmHighestAppAddress() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress) + 1;
}
