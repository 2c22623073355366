// Virtual memory on Linux: decommitting with madvise, locking with mlock2 (lock-on-fault) and
// the large-page hint (the rest is QvVirtualMemoryCommon.cpp).
#include "decoder/platform/QvVirtualMemory.h"

#include <sys/mman.h>

bool QvVmDecommit(void* address, uint64_t size) { return madvise(address, size, MADV_DONTNEED) == 0; }

bool QvVmLock(void* address, uint64_t size) { return mlock2(address, size, MLOCK_ONFAULT) == 0; }

bool QvVmPreferLargePages(void* address, uint64_t size) {
#ifdef MADV_HUGEPAGE
  return madvise(address, size, MADV_HUGEPAGE) == 0;
#else
  (void)address;
  (void)size;
  return false;
#endif
}
