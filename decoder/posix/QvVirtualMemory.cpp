// Virtual memory on Linux: decommitting with madvise, resident pages by mincore, locking with
// mlock2 (lock-on-fault) and the large-page hint (the rest is QvVirtualMemoryCommon.cpp).
#include "decoder/platform/QvVirtualMemory.h"

#include <sys/mman.h>

bool QvVmDecommit(void* address, uint64_t size) { return madvise(address, size, MADV_DONTNEED) == 0; }

// Private anonymous pages dropped with MADV_DONTNEED read as zero when touched again.
bool QvVmDiscard(void* address, uint64_t size) { return madvise(address, size, MADV_DONTNEED) == 0; }

bool QvVmResidentPages(const void* address, uint64_t size, uint8_t* resident) {
  if (mincore(const_cast<void*>(address), size, resident) != 0) return false;
  const uint64_t pages = size / QvVmPageSize();
  for (uint64_t i = 0; i < pages; ++i) resident[i] &= 1;
  return true;
}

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
