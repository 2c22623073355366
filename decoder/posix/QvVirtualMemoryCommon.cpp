// Virtual memory over mmap, mprotect and munlock, the same on Linux and macOS (decommitting,
// locking and the large-page hint are each system's QvVirtualMemory.cpp). Both commit lazily: a
// reserved range is usable memory, so committing has nothing to do.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "decoder/platform/QvVirtualMemory.h"

uint64_t QvVmPageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

void* QvVmReserve(void* wanted, uint64_t size) {
  void* m = mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

bool QvVmCommit(void*, uint64_t) { return true; }

void QvVmRelease(void* address, uint64_t size) { munmap(address, size); }

bool QvVmProtect(void* address, uint64_t size, QvVmAccess access) {
  const int protection = access == QvVmAccess::kReadWrite ? PROT_READ | PROT_WRITE
                         : access == QvVmAccess::kRead    ? PROT_READ
                                                          : PROT_NONE;
  return mprotect(address, size, protection) == 0;
}

bool QvVmUnlock(void* address, uint64_t size) { return munlock(address, size) == 0; }
