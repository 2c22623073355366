// Allocation and release on a heap: size classes, the fixed pools, the random pools, the counters.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder/memory/QvNew.h"
#include "decoder/memory/QvNewInternal.h"
#include "decoder/memory/QvNewRandomIndex.h"

using namespace qvnew_detail;

// Requests of 4 GiB or more are refused: they would not fit the heap's 32-bit sizes.
static constexpr uint64_t kLargestRequest = 0xFFFFFFFFull;

static inline uint64_t RoundedSize(uint64_t n) {
  uint64_t s = (n + 7) & ~(uint64_t)7;
  return s == 0 ? 8 : s;  // a zero-byte request gets the smallest slot, a unique pointer
}

static void* TakeFromClass(QvNew* h, uint32_t c) {
  FixedSizePool* current = h->m_classCurrent[c];
  for (FixedSizePool* q = current; q != nullptr; q = q->next)
    if (void* p = TakeSlot(q)) return p;
  for (FixedSizePool* q = h->m_classLists[c]; q != nullptr; q = q->next)
    if (void* p = TakeSlot(q)) return p;
  if (h->m_fixedPoolsAllocated < h->m_config.NumberOfFixedPools) {
    if (FixedSizePool* q = QvNew::AddFixedPool(h, (uint64_t)(c + 1) * 8)) return FixedSizePool::Take(q);
  }
  return nullptr;
}

void* qvnew_detail::AllocRandomStage(QvNew* h, uint64_t s) {
  if (h->m_random == nullptr) return nullptr;
  h->m_netAllocBytes += s;
  h->m_netAllocCount += 1;
  // The first pool in record order that can serve (the pools' keys find it without a walk).
  for (uint32_t i = FirstRandomPoolFor(h, 0, s); i < h->m_randomPoolsAllocated; i = FirstRandomPoolFor(h, i + 1, s))
    if (void* p = IndexedRandomAlloc(h, i, s)) return p;
  // A pool whose index holds has no neighbouring free blocks: coalescing it finds nothing.
  for (uint32_t i = h->m_randomPoolsAllocated; i-- > 0;) {
    RandomPool* rp = &h->m_random[i];
    if (!RandomIndexHolds(h, i) && rp->m_FreeBytes >= 8 && s < (rp->m_FreeBytes - 8) / 2) {
      RandomPool::Coalesce(rp);
      RandomIndexForget(h, i);
      if (void* p = RandomPool::Alloc(rp, s)) return p;
    }
  }
  if (h->m_randomPoolsAllocated < h->m_config.NumberOfRandomPools && QvNew::AddRandomPool(h, s)) {
    if (void* p = IndexedRandomAlloc(h, h->m_randomPoolsAllocated - 1, s)) return p;
  }
  QVNEW_ERR(h, QVNEW_UNIT_RANDOM, QvNEW_ERR_SOURCE_FAILED);
  h->m_netAllocBytes -= s;
  h->m_netAllocCount -= 1;
  return nullptr;
}

// The pools' stages: a fixed pool for a small request, else (or when none can serve) the random
// pools. Null when neither can.
static void* AllocFromPools(QvNew* h, uint64_t s) {
  void* p = nullptr;
  if (h->m_config.NumberOfFixedPools > 0 && h->m_fixed != nullptr && s <= h->m_config.MaximumFixedAlloc) {
    h->m_netAllocBytes += s;
    h->m_netAllocCount += 1;
    p = TakeFromClass(h, (uint32_t)((s - 1) / 8));
    if (p == nullptr) {
      QVNEW_ERR(h, QVNEW_UNIT_FIXED, QvNEW_ERR_SOURCE_FAILED);
      h->m_netAllocBytes -= s;
      h->m_netAllocCount -= 1;
    }
  }
  if (p == nullptr) p = AllocRandomStage(h, s);
  return p;
}

// A heap that cannot serve a request may still hold the room for it where the usual path does not
// look: free slots of fixed pools that only a sort of their free lists gives back to their bump
// areas (and so, as whole granules, to the heap), free blocks of random pools that only coalescing
// joins, pools wholly free. The heap is then compacted, the idle tails of its fixed pools are given
// back, and the request is tried once more. A compaction that found nothing is not repeated until
// the heap has changed.
static bool CompactForRequest(QvNew* h) {
  QvNewShortfall& r = g_QvNewShortfall;
  if (r.heap == h && r.compactedAt == h->m_netAllocBytes && r.compactedCount == h->m_netAllocCount) return false;
  CompactLocked(h, true);
  // The granules the sorted pools left above their bump pointers go back to the heap now: a commit
  // counts its free blocks before it looks for idle tails.
  ReclaimFixedTails(h, ~0u);
  if (r.heap != h) r = QvNewShortfall{h, 0, 0, 0, 0};
  r.compactedAt = h->m_netAllocBytes;
  r.compactedCount = h->m_netAllocCount;
  return true;
}

void* qvnew_detail::AllocLocked(QvNew* h, uint64_t n) {
  if (n > kLargestRequest) {
    QVNEW_ERR(h, QVNEW_UNIT_CORE, QvNEW_ERR_ALLOC_FAILED);
    QvNewNoteShortfall(h, n);
    return nullptr;
  }
  const uint64_t s = RoundedSize(n);
  void* p = nullptr;
  if (h->m_rangeStart != nullptr) {
    p = AllocFromPools(h, s);
    if (p == nullptr && CompactForRequest(h)) p = AllocFromPools(h, s);
  }
  if (p != nullptr) {
    if ((uintptr_t)p & 7) QVNEW_MSG(h, QVNEW_UNIT_CORE, "Returning unaligned pointer %p\n", p);
    return p;
  }
  if (h->m_config.MallocOnFailure) {
    if (void* m = QvNew::MallocFallback(h, s)) return m;
  }
  QVNEW_ERR(h, QVNEW_UNIT_CORE, QvNEW_ERR_ALLOC_FAILED);
  if (h->m_rangeStart != nullptr) QvNewNoteShortfall(h, n);
  return nullptr;
}

uint64_t qvnew_detail::FreeLocked(QvNew* h, void* p) {
  const CommitBlock& e = h->m_commit[h->BlockOf(p)];
  uint64_t released = 0;
  if (e.kind == QvBLOCK_FIXED_POOL) {
    if (h->m_fixed == nullptr || e.poolIndex >= h->m_config.NumberOfFixedPools) return 0;
    const uint32_t slot = e.poolIndex;
    FixedSizePool* pool = &h->m_fixed[slot];
    released = ReturnSlot(pool, p, TracePrinter(h));
    if (released == 0) return 0;
    const uint32_t c = (uint32_t)((pool->dwBlockSize - 1) / 8);
    if (c < h->SizeClassCount()) {
      if (pool->allocated == 0 && h->m_classLists[c] != pool) {
        ReleaseFixedPoolLocked(h, slot);
      } else {
        FixedSizePool* current = h->m_classCurrent[c];
        if (current == nullptr || pool->start < current->start) h->m_classCurrent[c] = pool;
      }
    }
  } else if (e.kind == QvBLOCK_RANDOM_POOL) {
    if (h->m_random == nullptr || e.poolIndex >= h->m_randomPoolsAllocated) return 0;
    RandomPool* pool = &h->m_random[e.poolIndex];
    released = IndexedRandomReturn(h, e.poolIndex, p);
    if (released == 0) return 0;
    if (pool->pNextMax == pool->start) ReleaseRandomPoolLocked(h, e.poolIndex);
  } else {
    return 0;  // the heap's own arrays, or a free block
  }
  h->m_netAllocBytes -= released;
  h->m_netAllocCount -= 1;
  return released;
}

// Everything but the usual small request: the lock, the other pools of the class, new pools, the
// random pools. Kept out of line so that the usual request saves no registers.
__attribute__((noinline)) static void* AllocSlow(QvNew* h, uint64_t n) {
  LockGuard lock(h);
  return AllocLocked(h, n);
}

void* QvNew::Alloc(QvNew* h, uint64_t n) {
  if (h == nullptr) return nullptr;
  // The usual request: a small size whose current pool has a slot (what AllocLocked takes first),
  // on a heap without a lock.
  const uint64_t s = (n + 7) & ~(uint64_t)7;  // 0 for 0 (and for sizes that wrap): not served here
  if (s - 1 < h->m_config.MaximumFixedAlloc && !h->m_config.MultiThreaded && h->m_fixed != nullptr &&
      h->m_rangeStart != nullptr) {
    FixedSizePool* q = h->m_classCurrent[(s - 1) >> 3];
    if (q != nullptr) {
      if (void* slot = TakeSlot(q)) {
        h->m_netAllocBytes += s;
        h->m_netAllocCount += 1;
        return slot;
      }
    }
  }
  return AllocSlow(h, n);
}

void* QvNew::AllocRandom(QvNew* h, uint64_t n) {
  if (h == nullptr) return nullptr;
  if (n > kLargestRequest || h->m_rangeStart == nullptr) return nullptr;
  LockGuard lock(h);
  return AllocRandomStage(h, RoundedSize(n));
}

// Every release but the usual one (see QvNew::Free); out of line for the same reason as AllocSlow.
__attribute__((noinline)) static uint64_t FreeSlow(QvNew* h, void* p) {
  uint8_t* const q = (uint8_t*)p;
  const uint8_t* const rangeStart = h->m_rangeStart;
  if (rangeStart == nullptr) {
    // No range (before Init, after Shutdown): the pointer came from the system allocator, unless it
    // lies in the range this heap had or in another live heap; those never reach free().
    bool oldRange = h->m_rangeSize != 0 && q < h->m_rangeEnd && q >= h->m_rangeEnd - h->m_rangeSize;
    if (!oldRange && QvNewFindLiveHeap(p) == nullptr) free(p);
    return 0;
  }
  if (!h->Contains(p)) {
    if (h->m_config.MallocOnFailure) {
      QVNEW_MSG(h, QVNEW_UNIT_CORE, "Attempting to free pointer (%p) not in range.\n", p);
      if (QvNewFindLiveHeap(p) == nullptr) free(p);
    }
    return 0;
  }
  LockGuard lock(h);
  return FreeLocked(h, p);
}

uint64_t QvNew::Free(QvNew* h, void* p) {
  if (h == nullptr || p == nullptr) return 0;
  uint8_t* const q = (uint8_t*)p;
  const uint8_t* const rangeStart = h->m_rangeStart;
  // The usual release: a slot of a fixed pool, on a heap without a lock. It does what FreeLocked
  // does for it, with selects where the outcome changes from call to call; anything else (a pool
  // that empties and must be reset or released, a refused pointer) goes the long way.
  if (rangeStart != nullptr && (uint64_t)(q - rangeStart) < (uint64_t)(h->m_rangeEnd - rangeStart) &&
      !h->m_config.MultiThreaded && h->m_fixed != nullptr) {
    const CommitBlock e = h->m_commit[(uint64_t)(q - rangeStart) >> h->GranularityShift()];
    if (e.kind == QvBLOCK_FIXED_POOL && e.poolIndex < h->m_config.NumberOfFixedPools) {
      FixedSizePool* const pool = &h->m_fixed[e.poolIndex];
      uint8_t* const start = pool->start;
      const uint64_t bs = pool->dwBlockSize;
      const uint64_t off = (uint64_t)(q - start), span = (uint64_t)(pool->pNextMax - start);
      const uint64_t c = (bs - 1) >> 3;
      const uint32_t left = pool->allocated - 1;
      if (start != nullptr && off < span && span - off >= bs && pool->allocated != 0 && bs <= kInlineClearMax &&
          c < h->SizeClassCount() && SlotAligned(off, bs)) {
        const bool first = h->m_classLists[c] == pool;
        const bool noFreeSlots = (pool->pFreeList == nullptr) & (pool->pFreeList2 == nullptr);
        // A pool left with no slot in use is reset, or released when it is not the first of its
        // class. When the slot was the only one below its bump pointer, the reset is the same as
        // giving the slot back to the bump area, and is done here.
        if ((left != 0) | ((span == bs) & first & noFreeSlots)) {
          pool->allocated = left;
          ZeroSmallSlot(q, bs);
          // Below the bump pointer: back to the bump area. Else onto the second free list in the
          // pool's top part (its last 65,536 slots, at most half the pool), the first otherwise.
          const bool toBump = span - off == bs;
          uint8_t* const endOfMemory = pool->pEndOfMemory;
          uint64_t topPart = bs << 16;
          const uint64_t half = (uint64_t)(endOfMemory - start) >> 1;
          topPart = topPart < half ? topPart : half;
          uint8_t** const headp = Select(q >= endOfMemory - topPart, &pool->pFreeList2, &pool->pFreeList);
          uint8_t* const head = *headp;
          uint8_t* const none = nullptr;
          *headp = Select(toBump, head, q);
          SlotLink(q) = Select(toBump, none, head);
          pool->pNextMax = Select(toBump, q, start + span);
          FixedSizePool* const current = h->m_classCurrent[c];
          if (current == nullptr || start < current->start) h->m_classCurrent[c] = pool;
          h->m_netAllocBytes -= bs;
          h->m_netAllocCount -= 1;
          return bs;
        }
      }
    }
  }
  return FreeSlow(h, p);
}
