// Heap verification (with repair of fixed free lists and counters) and the search and visit
// operations over fixed pools.
#include <cstring>

#include "decoder/memory/QvNew.h"
#include "decoder/memory/QvNewInternal.h"

using namespace qvnew_detail;

// A free slot's first 8 bytes hold the address of the next free slot, so following a list reads
// that word from each node.
static inline uint8_t* LinkOf(uint8_t* slot) { return *(uint8_t**)slot; }

// The largest slot size the library configures; shown in the block size range message.
static constexpr long kLargestFixedSlot = 512;

// Return codes: 0 when the pool has no start or checks out; 1 for a bad bump pointer, slot size or
// count, a bad list head, or totals that do not add up; 3 when the first free list has a bad node
// or more nodes than free slots; 2 when the two lists together exceed the free slots; 4 when they
// hold fewer. The two list-head repairs run before any bounds check.
int FixedSizePool::Verify(FixedSizePool* p, QvNewMessagePrinter printer) {
  if (p->start == nullptr) return 0;
  const uint64_t bs = p->dwBlockSize;
  // A list head at the bump pointer is a slot that was never handed out: pop it.
  if (p->pFreeList != nullptr && p->pFreeList == p->pNextMax) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "QvNew,FixedSizePool,Verify,Error,dwBlockSize %d pFreeList == pNextMax!\n",
                (int)bs);
    // When a whole link word fits at pNextMax, the list moves on to that word, which is then
    // zeroed. Otherwise the list is emptied, because there is no slot there to read.
    p->pFreeList = (p->pNextMax + 8 <= p->pEndOfMemory) ? LinkOf(p->pFreeList) : nullptr;
    if (p->pNextMax + 8 <= p->pEndOfMemory) *(uint8_t**)p->pNextMax = nullptr;  // bump slots stay zero
  }
  if (p->pFreeList2 != nullptr && p->pFreeList2 == p->pNextMax) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "QvNew,FixedSizePool,Verify,Error,dwBlockSize %d pFreeList2 == pNextMax!\n",
                (int)bs);
    p->pFreeList2 = (p->pNextMax + 8 <= p->pEndOfMemory) ? LinkOf(p->pFreeList2) : nullptr;
    if (p->pNextMax + 8 <= p->pEndOfMemory) *(uint8_t**)p->pNextMax = nullptr;
  }
  // This is checked before `used` is computed, so the pointer difference below cannot be negative.
  if (p->pNextMax > p->pEndOfMemory || p->pNextMax < p->start) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED,
                "QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld, pNextMax %p > pEndOfMemory %p\n", (long)bs,
                (void*)p->pNextMax, (void*)p->pEndOfMemory);
    return 1;
  }
  // A zero slot size would divide by zero in the modulo and the free count below.
  if (bs == 0) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld out of range 1 - %ld\n",
                (long)bs, kLargestFixedSlot);
    return 1;
  }
  const uint64_t used = (uint64_t)(p->pNextMax - p->start);
  // Example: allocated 10 with 16-byte slots claims 160 bytes; if only 144 bytes were carved, the
  // counter is wrong.
  if (used < (uint64_t)p->allocated * bs) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED,
                "QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld,blockAllocation %ld > maxPossibleAllocated %ld\n",
                (long)bs, (long)((uint64_t)p->allocated * bs), (long)used);
    return 1;
  }
  if (used % bs != 0) {
    QVNEW_PRINT(
        printer, QVNEW_UNIT_FIXED,
        "QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld,maxPossibleAllocated %ld not multiple of block size\n",
        (long)bs, (long)used);
    return 1;
  }
  // A node is valid when it is a slot boundary inside the used span.
  auto valid = [p, bs](const uint8_t* a) {
    return a >= p->start && a < p->pNextMax && (uint64_t)(a - p->start) % bs == 0;
  };
  // Used only in the messages below, as the last slot boundary inside the used span.
  const uint8_t* lastSlot = used >= bs ? p->pNextMax - bs : p->start;
  if (p->pFreeList != nullptr && !valid(p->pFreeList)) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "QvNew,FixedSizePool,Verify,Error,pFreeList %p outside of range %p to %p\n",
                (void*)p->pFreeList, (void*)p->start, (const void*)lastSlot);
    return 1;
  }
  if (p->pFreeList2 != nullptr && !valid(p->pFreeList2)) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED, "QvNew,FixedSizePool,Verify,Error,pFreeList2 %p outside of range %p to %p\n",
                (void*)p->pFreeList2, (void*)p->start, (const void*)lastSlot);
    return 1;
  }
  // Example: 160 used bytes of 16-byte slots is 10 carved slots; with 7 allocated, 3 must be on
  // the lists.
  const uint64_t free = used / bs - p->allocated;
  uint64_t nodes1 = 0;
  uint8_t* lowest = nullptr;
  uint8_t* highest = nullptr;
  for (uint8_t* node = p->pFreeList; node != nullptr; node = LinkOf(node)) {
    if (!valid(node)) {
      QVNEW_PRINT(
          printer, QVNEW_UNIT_FIXED,
          "QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld,block %ld in free list is %p,valid range is %p - %p\n",
          (long)bs, (long)nodes1, (void*)node, (void*)p->start, (void*)p->pNextMax);
      return 3;
    }
    // Capping the count at `free` also ends the walk on a cyclic list, which would otherwise never
    // reach null.
    if (++nodes1 > free) return 3;
    if (lowest == nullptr || node < lowest) lowest = node;
    if (highest == nullptr || node > highest) highest = node;
  }
  uint64_t nodes = nodes1;
  for (uint8_t* node = p->pFreeList2; node != nullptr; node = LinkOf(node)) {
    if (!valid(node)) {
      // Reported only; its link cannot be followed.
      QVNEW_PRINT(
          printer, QVNEW_UNIT_FIXED,
          "QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld,block %ld in free list2 is %p,valid range is %p - %p\n",
          (long)bs, (long)(nodes - nodes1), (void*)node, (void*)p->start, (void*)p->pNextMax);
      // The nodes counted before the bad one stay counted, so a short total still leads to code 4
      // below.
      break;
    }
    if (++nodes > free) return 2;
  }
  if (nodes < free) {
    QVNEW_PRINT(printer, QVNEW_UNIT_FIXED,
                "QvNew,FixedSizePool,Verify,Problem,dwBlockSize %ld,%p,Lowest %p,Highest %p,nFreeBlks %ld,should be "
                "%ld,missing %ld\n",
                (long)bs, (void*)p->start, (void*)lowest, (void*)highest, (long)nodes, (long)free,
                (long)(free - nodes));
    return 4;
  }
  // Compares the slots accounted for by allocated and free nodes with the used span.
  return ((uint64_t)p->allocated * bs + nodes * bs != used) ? 1 : 0;
}

// Walks the blocks from start, each an 8-byte header followed by its payload; the header without
// its low 3 bits is the payload size, and bit 0 marks a free block. `freeBlocks` starts at 1
// because the untouched tail from pNextMax to end counts as one free block. Returns the number of
// failed checks (0 to 3).
int RandomPool::Verify(RandomPool* p, QvNewMessagePrinter printer) {
  if (p->start == nullptr) return 0;
  uint64_t blocks = 0, freeBlocks = 1, freePayload = 0, allocPayload = 0;
  uint8_t* cur = p->start;
  while (cur < p->pNextMax) {
    uint64_t header = *(uint64_t*)cur;
    uint64_t size = header & ~(uint64_t)7;
    // A size that would carry the walk past pNextMax stops it early; the mismatch is then reported
    // below.
    if ((uint64_t)(p->pNextMax - cur) < size + 8) break;  // a header that runs past pNextMax
    ++blocks;
    if (header & 1) {
      ++freeBlocks;
      freePayload += size;
    } else {
      allocPayload += size;
    }
    cur += size + 8;
  }
  int failed = 0;
  if (cur != p->pNextMax) {
    // Both positions are printed as offsets from the pool start.
    QVNEW_PRINT(printer, QVNEW_UNIT_RANDOM, "Walking Free list ended here %p, while pNextMax is at %p\n",
                (void*)(uintptr_t)(cur - p->start), (void*)(uintptr_t)(p->pNextMax - p->start));
    ++failed;
  }
  // Free bytes are the free payloads plus the never-carved tail.
  const uint64_t freeBytes = freePayload + (uint64_t)(p->end - p->pNextMax);
  if (freeBlocks != p->m_FreeBlocks) {
    QVNEW_PRINT(printer, QVNEW_UNIT_RANDOM, "blksFree    %ld != m_FreeBlocks %ld\n", (long)freeBlocks,
                (long)p->m_FreeBlocks);
    ++failed;
  }
  if (freeBytes != p->m_FreeBytes) {
    QVNEW_PRINT(printer, QVNEW_UNIT_RANDOM, "bytesFree   %ld != m_FreeBytes  %ld\n", (long)freeBytes,
                (long)p->m_FreeBytes);
    ++failed;
  }
  // Example: 96 allocated payload bytes in 3 blocks with 24 header bytes, plus 400 free bytes,
  // must equal end - start = 520.
  const uint64_t computed = allocPayload + 8 * blocks + freeBytes;
  const uint64_t expected = (uint64_t)(p->end - p->start);
  if (computed != expected) {
    QVNEW_PRINT(printer, QVNEW_UNIT_RANDOM, "numComputed %ld != numExpected   %ld\n", (long)computed, (long)expected);
    ++failed;
  }
  return failed;
}

// Recounts live allocations across all pools under the lock and overwrites the heap's net byte and
// count totals when they differ. The drain runs before counting, so whatever it settles is
// included in the counts.
void QvNew::VerifyTotals(QvNew* h) {
  if (h == nullptr || h->m_rangeStart == nullptr) return;
  LockGuard lock(h);
  DrainRemoteLocked(h, false);
  uint64_t bytes = 0, count = 0;
  if (h->m_random != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfRandomPools; ++i) {
      uint64_t n = 0;
      bytes += RandomPool::CountAllocated(&h->m_random[i], &n);
      count += n;
    }
  if (h->m_fixed != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i) {
      const FixedSizePool& p = h->m_fixed[i];
      if (p.start == nullptr) continue;
      // Fixed allocations count as whole slots, so bytes here are allocated times slot size.
      count += p.allocated;
      bytes += (uint64_t)p.allocated * p.dwBlockSize;
    }
  if (bytes != h->m_netAllocBytes) {
    QVNEW_MSG(h, QVNEW_UNIT_UTILS, "QvNew,Verify,AllocBytes,Error,m_netAllocBytes %d,counted %d!,updating\n",
              (int)h->m_netAllocBytes, (int)bytes);
    h->m_netAllocBytes = bytes;
  }
  if (count != h->m_netAllocCount) {
    QVNEW_MSG(h, QVNEW_UNIT_UTILS, "QvNew,Verify,AllocCount,Error,m_netAllocCount %d,counted %d!,updating\n",
              (int)h->m_netAllocCount, (int)count);
    h->m_netAllocCount = count;
  }
}

// One fixed slot as Verify and VerifyTimed check it; returns the problems it adds.
static int VerifyFixedSlot(QvNew* h, uint32_t i, bool timed) {
  // Code 1 counts one problem with no repair; 0 and 4 count none. Codes 2 and 3 shrink the pool
  // (argument 0 for 2, 1 for 3) and verify again. Untimed, a repaired pool adds 1, or 2 if the
  // second check still gives 2 or 3. Timed, it adds 1 only if the second check gives 1 or 2.
  // Example: untimed 3, then 0 after repair, adds 1.
  FixedSizePool* p = &h->m_fixed[i];
  QvNewMessagePrinter printer = TracePrinter(h);
  int r = FixedSizePool::Verify(p, printer);
  if (r == 1) return 1;
  if (r != 2 && r != 3) return 0;
  if (timed)
    QVNEW_MSG(h, QVNEW_UNIT_UTILS, "QvNew,VerifyErr %d,fixup..\n", r);
  else
    QVNEW_MSG(h, QVNEW_UNIT_UTILS, "Verify error %d on pool %d, fixup...", r, (int)i);
  QvNew::ShrinkFixedPool(h, p, r == 2 ? 0 : 1);
  int again = FixedSizePool::Verify(p, printer);
  if (timed) return (again == 1 || again == 2) ? 1 : 0;
  return 1 + ((again == 2 || again == 3) ? 1 : 0);
}

// Sums the random pools' failed-check counts and the fixed slots' results. Pools without a start
// are only reported.
int QvNew::Verify(QvNew* h) {
  if (h == nullptr || h->m_rangeStart == nullptr) return 0;
  LockGuard lock(h);
  int problems = 0;
  if (h->m_random != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfRandomPools; ++i) {
      if (h->m_random[i].start != nullptr)
        problems += RandomPool::Verify(&h->m_random[i], TracePrinter(h));
      else
        QVNEW_MSG(h, QVNEW_UNIT_UTILS, "Random pool %d is not allocated.\n", (int)i);
    }
  if (h->m_fixed != nullptr)
    for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i) {
      if (h->m_fixed[i].start != nullptr)
        problems += VerifyFixedSlot(h, i, false);
      else
        QVNEW_MSG(h, QVNEW_UNIT_UTILS, "Fixed pool %d is not allocated.\n", (int)i);
    }
  return problems;
}

// Resumable verification: the cursor records the next fixed slot, the random pools visited and the
// running results. Each call takes the lock, checks the deadline after every pool, and returns the
// running sum; at least one pool is checked per call when any remain. done is set only once all
// pools have been visited.
uint32_t QvNew::VerifyTimed(QvNew* h, const QvNewDeadline* deadline, QvNewCursor* c) {
  if (c == nullptr) return 0;
  auto sum = [c]() { return c->fixedResults + c->randomResults + c->furtherResults; };
  // A finished cursor or missing arguments return the accumulated sum without doing any work.
  if (c->done || h == nullptr || deadline == nullptr) return sum();
  if (h->m_rangeStart == nullptr) {
    c->done = 1;
    return sum();
  }
  LockGuard lock(h);
  const uint32_t slots = h->m_fixed != nullptr ? h->m_config.NumberOfFixedPools : 0;
  while (c->nextFixedSlot < slots) {
    uint32_t i = c->nextFixedSlot++;
    if (h->m_fixed[i].start != nullptr) c->fixedResults += (uint32_t)VerifyFixedSlot(h, i, true);
    if (QvNewMonotonicRawNanos() >= deadline->nanoseconds) return sum();
  }
  // Random pools are visited up to m_randomPoolsAllocated. A pool without a start adds 0, because
  // Verify returns at once.
  while (h->m_random != nullptr && c->randomVisited < h->m_randomPoolsAllocated) {
    uint32_t i = c->randomVisited++;
    c->randomResults += (uint32_t)RandomPool::Verify(&h->m_random[i], TracePrinter(h));
    if (QvNewMonotonicRawNanos() >= deadline->nanoseconds) return sum();
  }
  c->done = 1;
  return sum();
}

// ---------------------------------------------------------------------------------------------
// Search and visit

void* QvNew::FindFixedBlock(QvNew* h, const void* data, uint64_t size, const void* after) {
  if (h == nullptr || h->m_classLists == nullptr || size == 0 || size > h->m_config.MaximumFixedAlloc) return nullptr;
  LockGuard lock(h);
  // Size class: (size + 7) / 8 - 1, so sizes 1–8 map to class 0. Example: size 20 gives 27 / 8 =
  // 3, minus 1 = class 2. Every slot below pNextMax is compared, free ones included, and only its
  // first `size` bytes. The first match at an address above `after` is returned, so passing a
  // previous result continues the search.
  const uint32_t c = (uint32_t)((size + 7) / 8 - 1);
  for (FixedSizePool* p = h->m_classLists[c]; p != nullptr; p = p->next) {
    for (uint8_t* slot = p->start; slot + p->dwBlockSize <= p->pNextMax; slot += p->dwBlockSize)
      if (slot > (const uint8_t*)after && memcmp(slot, data, size) == 0) return slot;
  }
  return nullptr;
}

bool QvNew::ForEachFixedPool(QvNew* h, uint64_t size, QvNewFixedPoolVisitor visitor, void* user) {
  if (h == nullptr || h->m_classLists == nullptr || visitor == nullptr || size == 0 ||
      size > h->m_config.MaximumFixedAlloc)
    return false;
  // The visitor gets the pool start, its whole span and the bytes still uncarved past pNextMax.
  // The first true it returns stops the walk and is returned.
  const uint32_t c = (uint32_t)((size + 7) / 8 - 1);
  bool result = false;
  for (FixedSizePool* p = h->m_classLists[c]; p != nullptr; p = p->next) {
    result = visitor(p->start, (uint64_t)(p->pEndOfMemory - p->start), (uint64_t)(p->pEndOfMemory - p->pNextMax), user);
    if (result) break;
  }
  return result;
}

uint64_t QvNew::AllocationSize(QvNew* h, const void* ptr) {
  if (h == nullptr || !h->Contains(ptr)) return 0;
  LockGuard lock(h);
  const uint8_t* q = (const uint8_t*)ptr;
  // The commit entry of the block holding ptr names the pool kind and index. A fixed pointer below
  // pNextMax reports its pool's slot size. A random pointer reports the size in the header 8 bytes
  // before it, without the flag bits, if that header lies below pNextMax.
  const CommitBlock& e = h->m_commit[h->BlockOf(ptr)];
  if (e.kind == QvBLOCK_FIXED_POOL && h->m_fixed != nullptr && e.poolIndex < h->m_config.NumberOfFixedPools) {
    const FixedSizePool& p = h->m_fixed[e.poolIndex];
    if (p.start != nullptr && q >= p.start && q < p.pNextMax) return p.dwBlockSize;
  } else if (e.kind == QvBLOCK_RANDOM_POOL && h->m_random != nullptr && e.poolIndex < h->m_config.NumberOfRandomPools) {
    const RandomPool& p = h->m_random[e.poolIndex];
    if (p.start != nullptr && q >= p.start + 8 && q - 8 < p.pNextMax) return *(const uint64_t*)(q - 8) & ~(uint64_t)7;
  }
  return 0;
}
