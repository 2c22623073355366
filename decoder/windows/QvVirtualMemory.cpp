// Virtual memory over VirtualAlloc, VirtualFree, VirtualProtect and VirtualLock. A range is
// reserved (at the wanted address when it is free there, else anywhere) and committed block by
// block before use.
#include "decoder/platform/QvVirtualMemory.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

uint64_t QvVmPageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize ? info.dwPageSize : 4096;
}

void* QvVmReserve(void* wanted, uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  void* m = wanted ? VirtualAlloc(wanted, static_cast<SIZE_T>(size), MEM_RESERVE, PAGE_READWRITE) : nullptr;
  if (!m) m = VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE, PAGE_READWRITE);
  return m;
}

bool QvVmCommit(void* address, uint64_t size) {
  return VirtualAlloc(address, static_cast<SIZE_T>(size), MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

bool QvVmDecommit(void* address, uint64_t size) {
  return VirtualFree(address, static_cast<SIZE_T>(size), MEM_DECOMMIT) != 0;
}

void QvVmRelease(void* address, uint64_t) {
  if (address) VirtualFree(address, 0, MEM_RELEASE);
}

bool QvVmProtect(void* address, uint64_t size, QvVmAccess access) {
  const DWORD protection = access == QvVmAccess::kReadWrite ? PAGE_READWRITE
                           : access == QvVmAccess::kRead    ? PAGE_READONLY
                                                            : PAGE_NOACCESS;
  DWORD old = 0;
  return VirtualProtect(address, static_cast<SIZE_T>(size), protection, &old) != 0;
}

bool QvVmLock(void* address, uint64_t size) { return VirtualLock(address, static_cast<SIZE_T>(size)) != 0; }
bool QvVmUnlock(void* address, uint64_t size) { return VirtualUnlock(address, static_cast<SIZE_T>(size)) != 0; }

// A decommitted page is not usable until it is committed again, and a reset page keeps what it
// held until the system reclaims it: neither reads as zero while staying committed.
bool QvVmDiscard(void*, uint64_t) { return false; }

// Not asked on Windows: every page counts as resident.
bool QvVmResidentPages(const void*, uint64_t, uint8_t*) { return false; }

// Large pages on Windows need a privilege and a reservation made for them: not a hint.
bool QvVmPreferLargePages(void*, uint64_t) { return false; }
