// Virtual memory of the Windows layer on the Linux host: the same contract as the Win32 calls,
// over mmap, so that the arena pool's logic runs in the native test suite and under the
// sanitizers. Locking is a no-op, as it is under wine.
#include "decoder/windows/QvArenaVm.h"

#include <sys/mman.h>

#include <cstdint>

namespace {
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
}

void* QvArenaVmReserve(void* wanted, size_t size) {
  if (wanted) {
    void* p = mmap(wanted, size, PROT_NONE, kReserveFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (p != wanted) {
      munmap(p, size);
      return nullptr;
    }
    return p;
  }
  // mmap aligns to pages only: reserve one granule more and trim to a granule boundary.
  void* p = mmap(nullptr, size + kQvArenaVmGranule, PROT_NONE, kReserveFlags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kQvArenaVmGranule - 1) & ~uintptr_t(kQvArenaVmGranule - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t tail = start + size + kQvArenaVmGranule - (aligned + size);
  if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
}

void* QvArenaVmCommit(void* address, size_t size) {
  return mprotect(address, size, PROT_READ | PROT_WRITE) == 0 ? address : nullptr;
}

void QvArenaVmDecommit(void* address, size_t size) {
  // A fresh anonymous mapping over the range drops the pages and makes it inaccessible again.
  mmap(address, size, PROT_NONE, kReserveFlags | MAP_FIXED, -1, 0);
}

void QvArenaVmRelease(void* base, size_t size) { munmap(base, size); }

void QvArenaVmLock(void*, size_t) {}
void QvArenaVmUnlock(void*, size_t) {}

void* QvArenaVmAllocScratch(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void QvArenaVmFreeScratch(void* p, size_t size) { munmap(p, size); }

uintptr_t QvArenaVmNextCandidate(uintptr_t at, size_t) { return at + 1; }

uintptr_t QvArenaVmHighestAppAddress() {
  return sizeof(void*) == 8 ? uintptr_t(0x00007FFFFFFFF000ull) : uintptr_t(0xBFFF0000u);
}
