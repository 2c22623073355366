// Virtual memory on macOS: decommitting, locking and the large-page hint (the rest is the POSIX
// folder's QvVirtualMemoryCommon.cpp). madvise(MADV_DONTNEED) is only a hint there and leaves the
// bytes as they were, so a decommit maps fresh zero pages over the range (bytes of partial pages
// are cleared by hand).
#include <string.h>
#include <sys/mman.h>

#include <cstdint>

#include "decoder/platform/QvVirtualMemory.h"

bool QvVmDecommit(void* address, uint64_t size) {
  if (size == 0) return true;
  const uint64_t page = QvVmPageSize();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = begin + size;
  const uintptr_t first = (begin + page - 1) / page * page;  // whole pages inside the range
  const uintptr_t last = end / page * page;
  if (first >= last) {
    memset(address, 0, size);
    return true;
  }
  if (first > begin) memset(address, 0, first - begin);
  if (end > last) memset(reinterpret_cast<void*>(last), 0, end - last);
  void* m = mmap(reinterpret_cast<void*>(first), last - first, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANON | MAP_FIXED, -1, 0);
  return m != MAP_FAILED;
}

// A decommit maps fresh zero pages over the range: they stay usable.
bool QvVmDiscard(void* address, uint64_t size) { return QvVmDecommit(address, size); }

// Not asked on macOS: every page counts as resident.
bool QvVmResidentPages(const void*, uint64_t, uint8_t*) { return false; }

// macOS has no lock-on-fault: the whole range is locked (and so made resident) at once.
bool QvVmLock(void* address, uint64_t size) { return mlock(address, size) == 0; }

// macOS has no large-page hint for anonymous memory.
bool QvVmPreferLargePages(void*, uint64_t) { return false; }
