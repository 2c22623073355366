// Allocation through QvNew::Alloc / QvNew::Free: size-class routing, zeroed memory on every reuse
// path, the counters, refused sizes, exhaustion and the fallbacks.
#include <algorithm>
#include <vector>

#include "heap_test_util.h"

using namespace heaptest;

struct RouteCase {
  uint64_t n;
  uint8_t kind;   // 0 when the request must fail
  uint64_t size;  // slot size, or the random block's header
};

TEST(QvNewAlloc, RoutesBySizeClass) {
  const RouteCase cases[] = {
      {1, QvBLOCK_FIXED_POOL, 8},
      {0, QvBLOCK_FIXED_POOL, 8},
      {8, QvBLOCK_FIXED_POOL, 8},
      {9, QvBLOCK_FIXED_POOL, 16},
      {100, QvBLOCK_FIXED_POOL, 104},
      {512, QvBLOCK_FIXED_POOL, 512},
      {513, QvBLOCK_RANDOM_POOL, 520},
      {70000, QvBLOCK_RANDOM_POOL, 70000},
      {(1ull << 32) - 1, 0, 0},
      {1ull << 32, 0, 0},
      {~0ull, 0, 0},
  };
  Heap h(QvNewRunConfiguration(QvNEW_RUN_BLOCKS_NO_OPRA, 0));
  ASSERT_TRUE(h.ok());
  for (const RouteCase& tc : cases) {
    uint64_t bytes = h->m_netAllocBytes, count = h->m_netAllocCount;
    void* p = QvNew::Alloc(h.get(), tc.n);
    if (tc.kind == 0) {
      EXPECT_EQ(p, nullptr) << tc.n;
      EXPECT_EQ(h->m_netAllocBytes, bytes) << tc.n;
      EXPECT_EQ(h->m_netAllocCount, count) << tc.n;
      continue;
    }
    ASSERT_NE(p, nullptr) << tc.n;
    EXPECT_EQ((uintptr_t)p % 8, 0u);
    EXPECT_EQ(EntryOf(h.get(), p).kind, tc.kind) << tc.n;
    EXPECT_EQ(QvNew::AllocationSize(h.get(), p), tc.size) << tc.n;
    if (tc.kind == QvBLOCK_RANDOM_POOL) {
      EXPECT_EQ(*((uint64_t*)p - 1), tc.size) << tc.n;
    } else {
      EXPECT_EQ(h->m_fixed[EntryOf(h.get(), p).poolIndex].dwBlockSize, tc.size);
    }
    EXPECT_EQ(h->m_netAllocBytes, bytes + tc.size) << tc.n;
    EXPECT_EQ(h->m_netAllocCount, count + 1) << tc.n;
    EXPECT_TRUE(AllZero(p, tc.size)) << tc.n;
    memset(p, 0xA5, tc.size);
    EXPECT_EQ(QvNew::Free(h.get(), p), tc.size) << tc.n;
    EXPECT_EQ(h->m_netAllocBytes, bytes) << tc.n;
    EXPECT_EQ(h->m_netAllocCount, count) << tc.n;
  }
  // Two zero-byte requests give two distinct pointers.
  void* a = QvNew::Alloc(h.get(), 0);
  void* b = QvNew::Alloc(h.get(), 0);
  EXPECT_NE(a, b);
  QvNew::Free(h.get(), a);
  QvNew::Free(h.get(), b);
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

// Fixed pools hand out reused slots zeroed: from the first list, the second list and the bump area.
TEST(QvNewAlloc, FixedSlotsReadAsZeroOnEveryPath) {
  Heap h(SmallConfig(256));
  ASSERT_TRUE(h.ok());
  // Class 63: a pool of 1152 slots whose top half (slots 576 on) returns to the second list.
  std::vector<uint8_t*> s;
  for (int i = 0; i < 600; ++i) {
    s.push_back((uint8_t*)QvNew::Alloc(h.get(), 512));
    ASSERT_TRUE(AllZero(s.back(), 512)) << "bump slot " << i;
    memset(s.back(), 0xEE, 512);
  }
  FixedSizePool* p = &h->m_fixed[EntryOf(h.get(), s[0]).poolIndex];
  ASSERT_EQ(p->TotalSlots(), 1152u);
  struct Case {
    const char* name;
    int slot;
    uint8_t* FixedSizePool::*list;
  };
  const Case cases[] = {{"first list", 10, &FixedSizePool::pFreeList},
                        {"second list", 590, &FixedSizePool::pFreeList2}};
  for (const Case& tc : cases) {
    EXPECT_EQ(QvNew::Free(h.get(), s[tc.slot]), 512u);
    EXPECT_EQ(p->*tc.list, s[tc.slot]) << tc.name;
    uint8_t* again = (uint8_t*)QvNew::Alloc(h.get(), 512);
    EXPECT_EQ(again, s[tc.slot]) << tc.name;
    EXPECT_TRUE(AllZero(again, 512)) << tc.name;
    EXPECT_EQ(p->*tc.list, nullptr) << tc.name;
    memset(again, 0xEE, 512);
  }
  // Slots given back below the bump pointer are handed out again zeroed.
  EXPECT_EQ(QvNew::Free(h.get(), s[599]), 512u);
  EXPECT_EQ(p->pNextMax, s[599]);
  uint8_t* again = (uint8_t*)QvNew::Alloc(h.get(), 512);
  EXPECT_EQ(again, s[599]);
  EXPECT_TRUE(AllZero(again, 512));
  ExpectHeapClean(h.get());
  for (uint8_t* q : s) QvNew::Free(h.get(), q);
  EXPECT_EQ(h->m_netAllocCount, 0u);
  EXPECT_EQ(p->pNextMax, p->start) << "the first pool of its class is reset, not released";
}

// Every slot size is cleared whole when it is given back, and its neighbours are left alone:
// from the middle of a pool (onto a free list) and from below the bump pointer.
TEST(QvNewAlloc, ReleasedSlotsAreClearedWholeAndNothingBeyondThem) {
  Heap h(SmallConfig(1024));  // room for a pool of every class
  ASSERT_TRUE(h.ok());
  for (uint64_t bs = 8; bs <= 512; bs += 8) {
    uint8_t* s[4];
    for (uint8_t*& q : s) {
      q = (uint8_t*)QvNew::Alloc(h.get(), bs);
      ASSERT_NE(q, nullptr) << bs;
      memset(q, 0xA5, bs);
    }
    ASSERT_EQ(s[1], s[0] + bs) << bs;
    ASSERT_EQ(s[3], s[0] + 3 * bs) << "four neighbouring slots of one pool";
    FixedSizePool* p = &h->m_fixed[EntryOf(h.get(), s[0]).poolIndex];
    auto intact = [bs](const uint8_t* q) {
      for (uint64_t i = 0; i < bs; ++i)
        if (q[i] != 0xA5) return false;
      return true;
    };
    EXPECT_EQ(QvNew::Free(h.get(), s[1]), bs);
    EXPECT_EQ(p->pFreeList, s[1]) << bs;
    EXPECT_TRUE(AllZero(s[1], bs)) << bs << ": the list's only node links nowhere";
    EXPECT_EQ(QvNew::Free(h.get(), s[3]), bs);
    EXPECT_EQ(p->pNextMax, s[3]) << bs;
    EXPECT_TRUE(AllZero(s[3], bs)) << bs;
    EXPECT_TRUE(intact(s[0]) && intact(s[2])) << bs;
    ExpectHeapClean(h.get());
    EXPECT_EQ(QvNew::Alloc(h.get(), bs), s[1]) << bs;
    EXPECT_EQ(QvNew::Alloc(h.get(), bs), s[3]) << bs;
    EXPECT_TRUE(AllZero(s[1], bs) && AllZero(s[3], bs)) << bs;
    EXPECT_TRUE(intact(s[0]) && intact(s[2])) << bs;
    for (uint8_t* q : s) EXPECT_EQ(QvNew::Free(h.get(), q), bs);
    EXPECT_EQ(p->pNextMax, p->start) << bs;
    EXPECT_TRUE(AllZero(p->start, 4 * bs)) << bs;
  }
  EXPECT_EQ(h->m_netAllocCount, 0u);
  EXPECT_EQ(h->m_netAllocBytes, 0u);
}

// The first pool of a class whose last slot comes back is reset, whatever the order of the
// releases; the same pointer again, or one inside a slot, is refused and changes nothing.
TEST(QvNewAlloc, EmptiedFirstPoolIsResetInAnyReleaseOrder) {
  const struct {
    const char* name;
    std::vector<int> order;  // slots handed out, in the order they are given back
  } cases[] = {
      {"one slot", {0}},
      {"top slot first", {1, 0}},
      {"bottom slot first", {0, 1}},
      {"middle, top, bottom", {1, 2, 0}},
  };
  for (const auto& tc : cases) {
    Heap h(SmallConfig(256));
    ASSERT_TRUE(h.ok());
    std::vector<uint8_t*> s;
    for (size_t i = 0; i < tc.order.size(); ++i) {
      s.push_back((uint8_t*)QvNew::Alloc(h.get(), 200));
      memset(s.back(), 0x5A, 200);
    }
    FixedSizePool* p = &h->m_fixed[EntryOf(h.get(), s[0]).poolIndex];
    for (int k : tc.order) EXPECT_EQ(QvNew::Free(h.get(), s[k]), 200u) << tc.name;
    EXPECT_EQ(p->allocated, 0u) << tc.name;
    EXPECT_EQ(p->pNextMax, p->start) << tc.name;
    EXPECT_EQ(p->pFreeList, nullptr) << tc.name;
    EXPECT_EQ(p->pFreeList2, nullptr) << tc.name;
    EXPECT_EQ(h->m_classCurrent[(200 - 1) / 8], p) << tc.name;
    EXPECT_TRUE(AllZero(p->start, 200 * s.size())) << tc.name;
    EXPECT_EQ(h->m_netAllocCount, 0u) << tc.name;
    EXPECT_EQ(QvNew::Free(h.get(), s[0]), 0u) << tc.name << ": released twice";
    uint8_t* again = (uint8_t*)QvNew::Alloc(h.get(), 200);
    EXPECT_EQ(again, p->start) << tc.name;
    uint8_t* other = (uint8_t*)QvNew::Alloc(h.get(), 200);
    memset(other, 0x5A, 200);
    EXPECT_EQ(QvNew::Free(h.get(), again + 8), 0u) << tc.name << ": inside a slot";
    EXPECT_EQ(QvNew::Free(h.get(), again + 200 * 4), 0u) << tc.name << ": above the bump pointer";
    EXPECT_EQ(h->m_netAllocCount, 2u) << tc.name;
    EXPECT_EQ(p->allocated, 2u) << tc.name;
    EXPECT_EQ(other[0], 0x5A) << tc.name;
    ExpectHeapClean(h.get());
  }
}

// Random pools: reuse by exact fit, by split (remainders of 0 and more), by merging free blocks
// on the walk, and after coalescing. Each case fills a 2 MiB pool so that its bump area is too
// small for the request, frees some blocks and asks again.
struct ReuseCase {
  const char* name;
  std::vector<uint64_t> sizes;
  std::vector<int> freed;
  uint64_t bumpLeft;
  uint64_t request;
  int expectBlock;
  int64_t remainder;  // payload of the free block left behind the request, -1 when none
};

TEST(QvNewAlloc, RandomBlocksReadAsZeroOnEveryReusePath) {
  const ReuseCase cases[] = {
      {"exact fit", {1000, 1000, 1000}, {1}, 1000, 1000, 1, -1},
      {"split with a remainder", {1000, 2000, 1000}, {1}, 1000, 1000, 1, 992},
      {"split leaving an empty free block", {1000, 1008, 1000}, {1}, 1000, 1000, 1, 0},
      {"merge on the walk", {1000, 1000, 1000, 1000, 5000, 1000}, {1, 2, 4}, 1000, 1800, 1, 200},
      {"after coalescing", {1000, 1000, 1000, 1000}, {1, 2}, 1504, 1496, 1, 504},
  };
  for (const ReuseCase& tc : cases) {
    Heap h(SmallConfig(256));
    ASSERT_TRUE(h.ok());
    std::vector<uint8_t*> blocks;
    uint64_t used = 0;
    for (uint64_t n : tc.sizes) {
      blocks.push_back((uint8_t*)QvNew::Alloc(h.get(), n));
      used += n + 8;
    }
    RandomPool* pool = &h->m_random[0];
    ASSERT_EQ((uint64_t)(pool->end - pool->start), 2097152u) << tc.name;
    uint64_t filler = 2097152 - used - 8 - tc.bumpLeft;
    uint8_t* fill = (uint8_t*)QvNew::Alloc(h.get(), filler);
    ASSERT_EQ(fill, blocks.back() + tc.sizes.back() + 8) << tc.name;
    ASSERT_EQ((uint64_t)(pool->end - pool->pNextMax), tc.bumpLeft) << tc.name;
    for (size_t i = 0; i < blocks.size(); ++i) memset(blocks[i], 0x77, tc.sizes[i]);
    for (int i : tc.freed) EXPECT_EQ(QvNew::Free(h.get(), blocks[i]), tc.sizes[i]) << tc.name;
    EXPECT_EQ(RandomPool::Verify(pool, nullptr), 0) << tc.name;
    uint8_t* p = (uint8_t*)QvNew::Alloc(h.get(), tc.request);
    EXPECT_EQ(p, blocks[tc.expectBlock]) << tc.name;
    EXPECT_EQ(h->m_randomPoolsAllocated, 1u) << tc.name << ": served by the same pool";
    EXPECT_TRUE(AllZero(p, tc.request)) << tc.name;
    if (tc.remainder >= 0) {
      EXPECT_EQ(*(uint64_t*)(p + tc.request), (uint64_t)tc.remainder | 1) << tc.name;
    }
    EXPECT_EQ(RandomPool::Verify(pool, nullptr), 0) << tc.name;
    ExpectHeapClean(h.get());
  }
}

TEST(QvNewAlloc, FailedFixedStageFallsToRandomAndLeavesCountersExact) {
  QvNewConfig c = SmallConfig(64, 1, 4);
  Heap h(c, true);
  ASSERT_TRUE(h.ok());
  h->m_config.TraceEnabled = 1;
  void* a = QvNew::Alloc(h.get(), 8);  // the only fixed pool slot
  TakeCaptured();
  void* b = QvNew::Alloc(h.get(), 16);
  std::string text = TakeCaptured();
  EXPECT_NE(text.find("[error 3]"), std::string::npos) << text;
  EXPECT_EQ(EntryOf(h.get(), a).kind, QvBLOCK_FIXED_POOL);
  EXPECT_EQ(EntryOf(h.get(), b).kind, QvBLOCK_RANDOM_POOL);
  EXPECT_EQ(h->m_netAllocBytes, 8u + 16u);
  EXPECT_EQ(h->m_netAllocCount, 2u);
  ExpectHeapClean(h.get());
  QvNew::Free(h.get(), a);
  QvNew::Free(h.get(), b);
  EXPECT_EQ(h->m_netAllocBytes, 0u);
}

// Fixed pool slots are never reused during a heap's life: once they are spent, small requests
// are served by random pools.
TEST(QvNewAlloc, SpentFixedSlotsSendSmallRequestsToRandomPools) {
  Heap h(SmallConfig(64, 2, 4), true);
  ASSERT_TRUE(h.ok());
  h->m_config.TraceEnabled = 1;
  std::vector<void*> v;
  // Fill the first class-0 pool (4 blocks: 32768 slots), then one more slot in a second pool.
  for (int i = 0; i < 32768; ++i) v.push_back(QvNew::Alloc(h.get(), 8));
  ASSERT_EQ(h->m_fixedPoolsAllocated, 1u);
  void* second = QvNew::Alloc(h.get(), 8);
  EXPECT_EQ(EntryOf(h.get(), second).poolIndex, 1);
  EXPECT_EQ(h->m_fixedPoolsAllocated, 2u);
  // Emptying the second pool releases it (it is not the first of its class) ...
  QvNew::Free(h.get(), second);
  EXPECT_EQ(h->m_fixedPoolsAllocated, 1u);
  EXPECT_EQ(h->m_fixed[1].start, nullptr);
  // ... and its slot is not taken again.
  TakeCaptured();
  void* r = QvNew::Alloc(h.get(), 24);
  EXPECT_NE(TakeCaptured().find("No more fixed pool slots to allocate\n"), std::string::npos);
  EXPECT_EQ(EntryOf(h.get(), r).kind, QvBLOCK_RANDOM_POOL);
  EXPECT_TRUE(AllZero(r, 24));
  QvNew::Free(h.get(), r);
  for (void* p : v) QvNew::Free(h.get(), p);
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

TEST(QvNewAlloc, ExhaustedHeapFailsCleanly) {
  Heap h(SmallConfig(8, 4, 4), true);
  ASSERT_TRUE(h.ok());
  h->m_config.TraceEnabled = 1;
  TakeCaptured();
  EXPECT_EQ(QvNew::Alloc(h.get(), 1 << 20), nullptr);
  std::string text = TakeCaptured();
  EXPECT_NE(text.find("[error 3]"), std::string::npos) << text;
  EXPECT_NE(text.find("[error 2]"), std::string::npos) << text;
  EXPECT_EQ(h->m_netAllocBytes, 0u);
  EXPECT_EQ(h->m_netAllocCount, 0u);
  // Smaller requests still fit, until nothing does.
  std::vector<void*> v;
  while (void* p = QvNew::Alloc(h.get(), 60000)) v.push_back(p);
  EXPECT_FALSE(v.empty());
  EXPECT_EQ(h->m_netAllocCount, v.size());
  ExpectHeapClean(h.get());
  for (void* p : v) QvNew::Free(h.get(), p);
  EXPECT_EQ(h->m_netAllocBytes, 0u);
  EXPECT_EQ(h->m_randomPoolsAllocated, 0u);
}

TEST(QvNewAlloc, MallocOnFailureServesAndReleasesOutsideTheRange) {
  QvNewConfig c = SmallConfig(8, 4, 4);
  c.MallocOnFailure = 1;
  Heap h(c, true);
  ASSERT_TRUE(h.ok());
  h->m_config.TraceEnabled = 1;
  TakeCaptured();
  void* p = QvNew::Alloc(h.get(), 1 << 20);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(h->Contains(p));
  char expect[160];
  snprintf(expect, sizeof expect, "Could not allocate memory, resorting to malloc, which returned %p size %d\n", p,
           1 << 20);
  EXPECT_NE(TakeCaptured().find(expect), std::string::npos);
  EXPECT_EQ(h->m_netAllocCount, 0u) << "the fallback is not counted";
  EXPECT_EQ(QvNew::Free(h.get(), p), 0u);
  snprintf(expect, sizeof expect, "Attempting to free pointer (%p) not in range.\n", p);
  EXPECT_EQ(TakeCaptured(), expect);
}

TEST(QvNewAlloc, ReleasesThatHitNoPoolAreIgnored) {
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  void* a = QvNew::Alloc(h.get(), 32);
  void* r = QvNew::Alloc(h.get(), 2000);
  struct Case {
    const char* name;
    void* p;
  };
  const Case cases[] = {
      {"commit block array", h->m_rangeStart + 16},
      {"fixed pool array", (uint8_t*)h->m_fixed + 80},
      {"free block", h->m_rangeStart + (uint64_t)(h->m_numBlocks - 1) * 65536},
      {"inside a fixed slot", (uint8_t*)a + 8},
      {"random payload middle", (uint8_t*)r + 16},
      {"not in range (ignored without MallocOnFailure)", &h},
  };
  for (const Case& tc : cases) EXPECT_EQ(QvNew::Free(h.get(), tc.p), 0u) << tc.name;
  EXPECT_EQ(h->m_netAllocCount, 2u);
  EXPECT_EQ(QvNew::Free(h.get(), a), 32u);
  EXPECT_EQ(QvNew::Free(h.get(), a), 0u) << "second release of the pool's last slot";
  EXPECT_EQ(QvNew::Free(h.get(), r), 2000u);
  EXPECT_EQ(QvNew::Free(h.get(), r), 0u);
  ExpectHeapClean(h.get());
}

// A heap whose free blocks are too few for a request, while its fixed pools hold whole granules
// of free slots below their bump pointers (slots released in address order go onto the free
// lists): the request compacts the heap and is served from the granules the pools give back. A
// request the compacted heap cannot hold either fails, and is counted as a shortfall of that heap.
TEST(QvNewAlloc, ARequestThatFindsNoRoomCompactsTheHeapFirst) {
  Heap h(SmallConfig(160), false);
  ASSERT_TRUE(h.ok());
  // Whole fixed pools of 64-byte slots, until fewer blocks are free than a request of 12 needs.
  const uint32_t c = (64 - 1) / 8;
  std::vector<void*> v;
  for (;;) {
    const FixedSizePool* cur = h->m_classCurrent[c];
    const bool full = cur == nullptr ||
                      (cur->pNextMax >= cur->pEndOfMemory && cur->pFreeList == nullptr && cur->pFreeList2 == nullptr);
    if (full && h->m_freeBlocks < 12) break;
    void* p = QvNew::Alloc(h.get(), 64);
    ASSERT_NE(p, nullptr);
    v.push_back(p);
  }
  ASSERT_EQ(h->m_randomPoolsAllocated, 0u);
  const uint32_t freeBefore = h->m_freeBlocks;
  // Every slot but the first granule's of each pool goes back, lowest address first.
  std::sort(v.begin(), v.end());
  std::vector<void*> kept;
  for (void* p : v) {
    const FixedSizePool& pool = h->m_fixed[h->m_commit[h->BlockOf(p)].poolIndex];
    if (static_cast<uint8_t*>(p) < pool.start + 65536)
      kept.push_back(p);
    else
      QvNew::Free(h.get(), p);
  }
  EXPECT_EQ(h->m_freeBlocks, freeBefore);  // the pools keep every granule
  const uint64_t shortBefore = g_QvNewShortfall.heap == h.get() ? g_QvNewShortfall.count : 0;
  // Twelve blocks: more than are free, fewer than the free ones at the range's end and the last
  // pool's granules before them, once the pool has given those back.
  void* big = QvNew::Alloc(h.get(), 12 * 65536 - 64);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(AllZero(big, 12 * 65536 - 64));
  EXPECT_EQ(g_QvNewShortfall.heap == h.get() ? g_QvNewShortfall.count : 0, shortBefore);
  for (void* p : kept) EXPECT_EQ(*static_cast<uint64_t*>(p), 0u);  // live slots untouched
  // Nothing holds a request of 100 blocks: refused and counted, the heap's totals as they were.
  const uint64_t bytes = h->m_netAllocBytes;
  EXPECT_EQ(QvNew::Alloc(h.get(), 100 * 65536), nullptr);
  EXPECT_EQ(h->m_netAllocBytes, bytes);
  ASSERT_EQ(g_QvNewShortfall.heap, h.get());
  EXPECT_EQ(g_QvNewShortfall.count, shortBefore + 1);
  ExpectHeapClean(h.get());
  QvNew::Free(h.get(), big);
  for (void* p : kept) QvNew::Free(h.get(), p);
  EXPECT_EQ(h->m_netAllocCount, 0u);
}
