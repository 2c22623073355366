// Virtual memory on Linux over mmap, madvise, mprotect and mlock2. Linux commits lazily: a reserved range
// is usable memory, so committing has nothing to do.
#include "decoder/platform/QvVirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

uint64_t QvVmPageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

void* QvVmReserve(void* wanted, uint64_t size) {
  void* m = mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

bool QvVmCommit(void*, uint64_t) { return true; }

bool QvVmDecommit(void* address, uint64_t size) { return madvise(address, size, MADV_DONTNEED) == 0; }

void QvVmRelease(void* address, uint64_t size) { munmap(address, size); }

bool QvVmProtect(void* address, uint64_t size, QvVmAccess access) {
  const int protection = access == QvVmAccess::kReadWrite ? PROT_READ | PROT_WRITE
                         : access == QvVmAccess::kRead    ? PROT_READ
                                                          : PROT_NONE;
  return mprotect(address, size, protection) == 0;
}

bool QvVmLock(void* address, uint64_t size) { return mlock2(address, size, MLOCK_ONFAULT) == 0; }

bool QvVmUnlock(void* address, uint64_t size) { return munlock(address, size) == 0; }

bool QvVmPreferLargePages(void* address, uint64_t size) {
#ifdef MADV_HUGEPAGE
  return madvise(address, size, MADV_HUGEPAGE) == 0;
#else
  (void)address;
  (void)size;
  return false;
#endif
}
