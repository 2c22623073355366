// Fixed-size pools: runs of the heap's range cut into equal slots of one size class.
#include <cstring>
#include <initializer_list>

#include "decoder/memory/QvNew.h"
#include "decoder/memory/QvNewInternal.h"

using namespace qvnew_detail;

// A free slot's first 8 bytes hold the address of the next free slot.
static inline uint8_t*& LinkOf(uint8_t* slot) { return *(uint8_t**)slot; }

void* FixedSizePool::Take(FixedSizePool* p) { return TakeSlot(p); }

// Puts the pool back in its new state. Bytes below the bump pointer are cleared through
// ClearReleased, the bump pointer goes back to start, and both free lists are dropped. With no
// slot in use, every listed slot is bump area again.
static void ResetPool(FixedSizePool* p) {
  ClearReleased(p->start, (uint64_t)(p->pNextMax - p->start));
  p->pNextMax = p->start;
  p->pFreeList = nullptr;
  p->pFreeList2 = nullptr;
}

uint64_t FixedSizePool::Return(FixedSizePool* p, void* ptr, QvNewMessagePrinter printer) {
  return ReturnSlot(p, ptr, printer);
}

uint64_t qvnew_detail::ReturnSlotSlow(FixedSizePool* p, void* ptr, QvNewMessagePrinter printer) {
  uint8_t* q = (uint8_t*)ptr;
  const uint64_t bs = p->dwBlockSize;
  // Refuses a pointer whose slot would not lie wholly between start and pNextMax. The pNextMax <
  // start + bs test comes first, so pNextMax - bs cannot fall below start.
  if (p->start == nullptr || bs == 0 || q < p->start || p->pNextMax < p->start + bs || q > p->pNextMax - bs) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "Attempting to free fixed allocation (%p or size %d) from wrong pool\n", ptr,
                (int)bs);
    return 0;
  }
  if (!SlotAligned((uint64_t)(q - p->start), bs)) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "Freeing fixed block %p not aligned to size %ld\n", ptr, (long)bs);
    return 0;
  }
  // A zero count means no slot is in use, so the release is refused rather than letting the
  // unsigned count wrap.
  if (p->allocated == 0) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "Freeing fixed block %p already free - size %ld\n", ptr, (long)bs);
    return 0;
  }
  p->allocated -= 1;
  // There are three outcomes. Releasing the last slot in use resets the pool. The slot just below
  // the bump pointer lowers it by one slot. Any other slot goes onto a free list through PushFree.
  // The slot size is returned, with 0 meaning refused.
  if (p->allocated == 0) {
    ResetPool(p);
  } else if (q + bs == p->pNextMax) {
    ZeroSlot(q, bs);
    p->pNextMax = q;
  } else {
    ZeroSlot(q, bs);
    PushFree(p, q, bs);
  }
  return bs;
}

// ---------------------------------------------------------------------------------------------
// Sorting a free list

static void QuickSortCutoff(uint64_t* buf, int64_t lo, int64_t hi) {
  // Partitions only while the range holds more than 17 entries. Shorter ranges are left to the
  // insertion pass in SortAddresses.
  while (lo + 16 < hi) {
    // The middle entry is swapped to lo and serves as pivot.
    int64_t mid = (lo + hi) / 2;
    uint64_t t = buf[lo];
    buf[lo] = buf[mid];
    buf[mid] = t;
    const uint64_t pivot = buf[lo];
    int64_t i = lo + 1, j = hi;
    while (i <= j) {
      while (i <= hi && buf[i] < pivot) ++i;
      while (j > lo && buf[j] > pivot) --j;
      if (i <= j) {
        t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
        ++i;
        --j;
      }
    }
    // j ends on the last entry not above the pivot. The swap puts the pivot in its final place,
    // with lo..j-1 not above it and i..hi not below it.
    t = buf[lo];
    buf[lo] = buf[j];
    buf[j] = t;
    // Recurse into the smaller part and go on with the larger one: the depth stays logarithmic.
    if (j - 1 - lo < hi - i) {
      QuickSortCutoff(buf, lo, j - 1);
      lo = i;
    } else {
      QuickSortCutoff(buf, i, hi);
      hi = j - 1;
    }
  }
}

void FixedSizePool::SortAddresses(uint64_t* buf, uint64_t n) {
  // Quicksort leaves ranges of up to 17 unsorted, each already in place relative to the others. So
  // the insertion pass moves each entry only a short way.
  if (n < 2) return;
  QuickSortCutoff(buf, 0, (int64_t)n - 1);
  for (uint64_t k = 1; k < n; ++k) {
    uint64_t v = buf[k];
    uint64_t m = k;
    while (m > 0 && buf[m - 1] > v) {
      buf[m] = buf[m - 1];
      --m;
    }
    buf[m] = v;
  }
}

// list 0 sorts pFreeList2; any other value sorts pFreeList. buf has capacity entries, and one is
// kept for an end marker.
void FixedSizePool::SortFreeList(FixedSizePool* p, uint64_t* buf, uint64_t capacity, int list,
                                 QvNewMessagePrinter printer) {
  if (p->start == nullptr || p->dwBlockSize == 0) return;
  const uint64_t bs = p->dwBlockSize;
  if (p->allocated == 0) {
    ResetPool(p);
    return;
  }
  uint8_t*& head = list == 0 ? p->pFreeList2 : p->pFreeList;
  if (head == nullptr) return;
  const uint64_t total = p->TotalSlots();
  const uint64_t free = total > p->allocated ? total - p->allocated : 0;
  const uint64_t w = (bs > 8 ? bs : 8) - 8;
  auto inPool = [p, bs](const uint8_t* a) { return a >= p->start && a + bs <= p->pNextMax; };
  // When buf cannot hold every free slot, or there are fewer than two, nothing is sorted. Each
  // node's bytes past its link are only cleared, for at most free nodes.
  if (capacity <= free || free < 2) {
    uint64_t n = 0;
    for (uint8_t* node = head; node != nullptr && inPool(node) && n < free; node = LinkOf(node), ++n)
      memset(node + 8, 0, w);
    return;
  }
  uint64_t n = 0;
  // n + 1 < capacity keeps one entry free for the marker at buf[n].
  for (uint8_t* node = head; node != nullptr && inPool(node) && n + 1 < capacity; node = LinkOf(node))
    buf[n++] = (uint64_t)(uintptr_t)node;
  if (n <= 1) return;
  buf[n] = ~(uint64_t)0;
  uint64_t t0 = QvNewMonotonicRawNanos();
  SortAddresses(buf, n);
  if (printer != nullptr && n > 500000) {
    uint64_t ms = (QvNewMonotonicRawNanos() - t0) / 1000000;
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "Sorted %7d blocks (%d) in %4d ms, %4d blocks/millis\n", (int)n, (int)bs,
                (int)ms, ms ? (int)(n / ms) : 0);
  }
  // More nodes than free slots means some address repeats. After the sort equal addresses are
  // adjacent, and only the first of each is kept.
  if (n > free) {
    uint64_t k = 1;
    for (uint64_t r = 1; r < n; ++r)
      if (buf[r] != buf[k - 1]) buf[k++] = buf[r];
    n = k;
  }
  // Nodes directly below the bump pointer go back to the bump area.
  uint8_t* oldNextMax = p->pNextMax;
  // Example: with 16-byte slots and pNextMax at start+96, nodes at start+80 and start+64 both go
  // back, leaving pNextMax at start+64. The span they covered is then zeroed.
  while (n > 0 && (uint8_t*)(uintptr_t)buf[n - 1] + bs == p->pNextMax) {
    p->pNextMax -= bs;
    --n;
  }
  if (p->pNextMax != oldNextMax) memset(p->pNextMax, 0, (uint64_t)(oldNextMax - p->pNextMax));
  if (n == 0) {
    head = nullptr;
    return;
  }
  // Relinks the nodes in address order, so the lowest free slot heads the list.
  for (uint64_t k = 0; k < n; ++k) {
    uint8_t* node = (uint8_t*)(uintptr_t)buf[k];
    LinkOf(node) = (k + 1 < n) ? (uint8_t*)(uintptr_t)buf[k + 1] : nullptr;
    memset(node + 8, 0, w);
  }
  head = (uint8_t*)(uintptr_t)buf[0];
}

// Shifts every pointer the pool holds by delta: its bounds, its class-list link, and each
// free-list link stored inside the slots.
void FixedSizePool::Relocate(FixedSizePool* p, int64_t delta) {
  if (p->start == nullptr) return;
  uint64_t n = p->dwBlockSize ? (uint64_t)(p->pEndOfMemory - p->start) / p->dwBlockSize : 0;
  // Each list walk follows at most as many links as there are free slots.
  uint64_t limit = n > p->allocated ? n - p->allocated : 0;
  p->start += delta;
  if (p->pNextMax != nullptr) p->pNextMax += delta;
  if (p->pEndOfMemory != nullptr) p->pEndOfMemory += delta;
  if (p->next != nullptr) p->next = (FixedSizePool*)((uint8_t*)p->next + delta);
  for (uint8_t** head : {&p->pFreeList, &p->pFreeList2}) {
    if (*head == nullptr) continue;
    *head += delta;
    uint8_t* node = *head;
    for (uint64_t k = 0; k < limit && node != nullptr; ++k) {
      uint8_t*& link = LinkOf(node);
      if (link == nullptr) break;
      link += delta;
      node = link;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Adding, releasing and shrinking pools

FixedSizePool* QvNew::AddFixedPool(QvNew* h, uint64_t size) {
  if (h->m_fixed == nullptr) return nullptr;
  uint64_t s = (size + 7) & ~(uint64_t)7;
  if (s == 0) s = 8;
  if (s > h->m_config.MaximumFixedAlloc) return nullptr;
  const uint32_t c = (uint32_t)((s - 1) / 8);
  const uint64_t g = h->m_config.AllocationGranularity;
  uint64_t k = 0;
  // Counts the pools already in the class, stopping past the configured maximum. The new pool
  // takes max(count, 9) granules, capped at a sixteenth of the range. Example: 3 pools and 64 KiB
  // granules give 9 granules, 589,824 bytes.
  for (FixedSizePool* q = h->m_classLists[c]; q != nullptr && k <= h->m_config.NumberOfFixedPools; q = q->next) ++k;
  uint64_t blocks = k > 9 ? k : 9;
  uint64_t bytes = blocks * g;
  if (bytes > h->m_rangeSize / 16) bytes = h->m_rangeSize / 16;
  // Slots are handed out in order through m_nextFixedSlot. If the slot at that index is in use,
  // the call fails even when other slots are free.
  uint32_t i = h->m_nextFixedSlot;
  if (i >= h->m_config.NumberOfFixedPools || h->m_fixed[i].start != nullptr) {
    QVNEW_MSG(h, QVNEW_UNIT_FIXED, "No more fixed pool slots to allocate\n");
    return nullptr;
  }
  // Advanced before the commit, so a failed commit leaves this slot unused.
  h->m_nextFixedSlot = i + 1;
  uint64_t committed = bytes;
  void* run = CommitBlocks(h, &committed, bytes, QvBLOCK_FIXED_POOL, (uint16_t)i);
  if (run == nullptr) {
    QVNEW_MSG(h, QVNEW_UNIT_FIXED, "Error allocating fixed pool of size %d\n", (int)bytes);
    return nullptr;
  }
  FixedSizePool* p = &h->m_fixed[i];
  p->reserved_ = 0;
  p->memorySize = committed;
  p->start = p->pNextMax = (uint8_t*)run;
  p->pFreeList = p->pFreeList2 = nullptr;
  p->dwBlockSize = s;
  p->allocated = 0;
  p->touched = 0;
  p->next = nullptr;
  // The end is cut to whole slots: 589,824 bytes of 40-byte slots give 14,745 slots and leave 24
  // bytes unused.
  p->pEndOfMemory = p->start + committed / s * s;
  // A new pool goes to the tail of its class list, keeping the list in creation order, and becomes
  // the class's current pool.
  if (h->m_classLists[c] == nullptr) {
    h->m_classLists[c] = p;
  } else {
    FixedSizePool* last = h->m_classLists[c];
    while (last->next != nullptr) last = last->next;
    last->next = p;
  }
  h->m_classCurrent[c] = p;
  h->m_fixedPoolsAllocated += 1;
  return p;
}

// Picks the first pool of the class that has room, on a free list or in bump space. Failing that
// it picks the last pool, or null for an empty class.
FixedSizePool* QvNew::UpdateClassCurrent(QvNew* h, uint32_t sizeClass) {
  if (h->m_classLists == nullptr || sizeClass >= h->SizeClassCount()) return nullptr;
  FixedSizePool* last = nullptr;
  FixedSizePool* pick = nullptr;
  for (FixedSizePool* q = h->m_classLists[sizeClass]; q != nullptr; q = q->next) {
    if (q->pFreeList != nullptr || q->pFreeList2 != nullptr || q->pNextMax < q->pEndOfMemory) {
      pick = q;
      break;
    }
    last = q;
  }
  if (pick == nullptr) pick = last;
  h->m_classCurrent[sizeClass] = pick;
  return pick;
}

void qvnew_detail::ReleaseFixedPoolLocked(QvNew* h, uint32_t slot, bool zeroFill) {
  if (h->m_fixed == nullptr || slot >= h->m_config.NumberOfFixedPools) return;
  FixedSizePool* p = &h->m_fixed[slot];
  if (p->start == nullptr || p->dwBlockSize == 0) return;
  const uint64_t bs = p->dwBlockSize;
  const uint32_t c = (uint32_t)((bs - 1) / 8);
  if (c < h->SizeClassCount()) {
    // Unlinks the pool from its class list before its memory goes.
    FixedSizePool** link = &h->m_classLists[c];
    while (*link != nullptr && *link != p) link = &(*link)->next;
    if (*link == p) *link = p->next;
  }
  // Only the part the pool ever wrote needs clearing; the rest is still zero.
  uint32_t blocks = UncommitPoolRun(h, QvBLOCK_FIXED_POOL, slot, zeroFill ? p->touched : 0);
  QVNEW_MSG(h, QVNEW_UNIT_FIXED, "Deleting %d blocks for fixed pool size %d\n", (int)blocks, (int)bs);
  if (h->m_fixedPoolsAllocated > 0) h->m_fixedPoolsAllocated -= 1;
  // Zeroing the slot leaves start null, so dumps and lookups see the slot as unallocated.
  memset(p, 0, sizeof(*p));
  // Current may have pointed at this pool, so it is chosen again.
  if (c < h->SizeClassCount()) QvNew::UpdateClassCurrent(h, c);
}

void QvNew::ReleaseFixedPool(QvNew* h, uint32_t slot) {
  if (h == nullptr || h->m_rangeStart == nullptr) return;
  LockGuard lock(h);
  ReleaseFixedPoolLocked(h, slot);
}

void QvNew::ShrinkFixedPool(QvNew* h, FixedSizePool* p, int list) {
  if (p == nullptr || p->start == nullptr || p->dwBlockSize == 0) return;
  uint64_t total = p->TotalSlots();
  uint64_t free = total > p->allocated ? total - p->allocated : 0;
  if (free <= 1) return;
  // One 8-byte entry per free slot plus 16, capped at 32 MiB and rounded up to the granularity.
  // Example: 1,000 free slots need 8,128 bytes, which becomes 65,536 with 64 KiB granules, room
  // for 8,192 entries.
  uint64_t bytes = (free + 16) * 8;
  if (bytes > 33554432) bytes = 33554432;
  bytes = RoundUp(bytes, h->m_config.AllocationGranularity);
  // The buffer comes straight from virtual memory and goes back after the sort, so it uses no heap
  // space.
  void* buf = VMAlloc(h, nullptr, &bytes, QvVM_MAP);
  if (buf == nullptr) return;
  FixedSizePool::SortFreeList(p, (uint64_t*)buf, bytes / 8, list, TracePrinter(h));
  VMRelease(h, buf, bytes, QvVM_UNMAP);
}

void* QvNew::MoveFixedAllocation(QvNew* h, void* ptr) {
  if (h == nullptr || !h->Contains(ptr) || h->m_fixed == nullptr) return ptr;
  LockGuard lock(h);
  const CommitBlock& e = h->m_commit[h->BlockOf(ptr)];
  if (e.kind != QvBLOCK_FIXED_POOL || e.poolIndex >= h->m_config.NumberOfFixedPools) return ptr;
  FixedSizePool* owner = &h->m_fixed[e.poolIndex];
  if (owner->dwBlockSize == 0) return ptr;
  const uint32_t c = (uint32_t)((owner->dwBlockSize - 1) / 8);
  if (c >= h->SizeClassCount()) return ptr;
  // Each pool's candidate is its first free-list head, else its second, else its bump pointer
  // while room remains. The pool with the lowest candidate wins.
  FixedSizePool* best = nullptr;
  uint8_t* lowest = nullptr;
  for (FixedSizePool* q = h->m_classLists[c]; q != nullptr; q = q->next) {
    uint8_t* next = q->pFreeList != nullptr         ? q->pFreeList
                    : q->pFreeList2 != nullptr      ? q->pFreeList2
                    : q->pNextMax < q->pEndOfMemory ? q->pNextMax
                                                    : nullptr;
    if (next != nullptr && (lowest == nullptr || next < lowest)) {
      lowest = next;
      best = q;
    }
  }
  // The allocation moves only to a lower address; otherwise the same pointer comes back.
  if (best == nullptr || lowest >= (uint8_t*)ptr) return ptr;
  const uint64_t bs = owner->dwBlockSize;
  void* moved = FixedSizePool::Take(best);
  // Copies the whole slot, not only the bytes the caller asked for.
  memcpy(moved, ptr, bs);
  // The new slot is counted like any allocation; the release of the old one takes it back.
  h->m_netAllocBytes += bs;
  h->m_netAllocCount += 1;
  // After this the old pointer is released, and only the returned one may be used.
  FreeLocked(h, ptr);
  return moved;
}
