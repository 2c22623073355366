// Virtual memory of the Windows layer over the Win32 calls.
#include "decoder/windows/QvArenaVm.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

void* QvArenaVmReserve(void* wanted, size_t size) {
  // Without a wanted address the reservation is taken from the top of the address space; with one,
  // a block placed anywhere else is released again and counts as failure.
  const DWORD type = MEM_RESERVE | (wanted ? 0 : MEM_TOP_DOWN);
  void* p = VirtualAlloc(wanted, size, type, PAGE_READWRITE);
  if (p && wanted && p != wanted) {
    VirtualFree(p, 0, MEM_RELEASE);
    return nullptr;
  }
  return p;
}

void* QvArenaVmCommit(void* address, size_t size) { return VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE); }

void QvArenaVmDecommit(void* address, size_t size) { VirtualFree(address, size, MEM_DECOMMIT); }

// MEM_RELEASE frees the whole reservation from its base and needs size 0, so the size is ignored.
void QvArenaVmRelease(void* base, size_t) { VirtualFree(base, 0, MEM_RELEASE); }

// Without a raised working set VirtualLock fails after a few hundred KiB
// (ERROR_WORKING_SET_QUOTA); the pool works the same without the lock.
void QvArenaVmLock(void* address, size_t size) { (void)VirtualLock(address, size); }
void QvArenaVmUnlock(void* address, size_t size) { (void)VirtualUnlock(address, size); }

void* QvArenaVmAllocScratch(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void QvArenaVmFreeScratch(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

uintptr_t QvArenaVmNextCandidate(uintptr_t at, size_t size) {
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == 0) return at + 1;
  const uintptr_t end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
  if (end <= at) return at + 1;
  // The search skips a region in use, or a free one too short from at to its end, by jumping to
  // that region's end; otherwise, or when the query fails, it moves one byte on.
  if (mbi.State != MEM_FREE || end - at < size) return end;
  return at + 1;
}

uintptr_t QvArenaVmHighestAppAddress() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // The system's maximum address is the last usable byte, so adding one gives an exclusive bound.
  return reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress) + 1;
}
