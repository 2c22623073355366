// Fixed-size pools and random pools: the pool-level rules on pools laid over plain buffers, and
// the pool life cycle (growth, release, record reuse) inside a heap.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "decoder/memory/QvNewRandomIndex.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "heap_test_util.h"

using namespace heaptest;

namespace {

// A fixed pool over a zeroed buffer of `slots` slots of bs bytes.
struct BufferPool {
  BufferPool(uint64_t bs, uint64_t slots) : mem((uint8_t*)calloc(slots, bs)) {
    pool = FixedSizePool{};
    pool.dwBlockSize = bs;
    pool.start = pool.pNextMax = mem;
    pool.memorySize = bs * slots;
    pool.pEndOfMemory = mem + bs * slots;
  }
  ~BufferPool() { free(mem); }
  uint8_t* Slot(uint64_t i) const { return mem + i * pool.dwBlockSize; }
  int64_t IndexOf(const uint8_t* p) const {
    return p == nullptr ? -1 : (int64_t)((p - mem) / (int64_t)pool.dwBlockSize);
  }
  uint8_t* mem;
  FixedSizePool pool;
};

// A random pool over a zeroed buffer.
struct BufferRandomPool {
  explicit BufferRandomPool(uint64_t size) : mem((uint8_t*)calloc(1, size)) { RandomPool::Init(&pool, mem, size); }
  ~BufferRandomPool() { free(mem); }
  uint8_t* mem;
  RandomPool pool;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fixed pools

struct ReturnCase {
  const char* name;
  uint64_t bs, slots, taken;
  uint64_t returned;
  int64_t nextMax, list1, list2;  // slot indexes, -1 = null
};

TEST(FixedPool, ReturnRules) {
  const uint64_t big = 139264;  // more than 131072 slots: the top part is the last 65536 slots
  const ReturnCase cases[] = {
      {"slot just below pNextMax", 512, 1152, 600, 599, 599, -1, -1},
      {"bottom part", 512, 1152, 600, 10, 600, 10, -1},
      {"last slot of the bottom part", 512, 1152, 600, 575, 600, 575, -1},
      {"top part of a small pool (upper half)", 512, 1152, 600, 576, 600, -1, 576},
      {"large pool: first slot of the top part", 8, big, big, big - 65536, (int64_t)big, -1, (int64_t)big - 65536},
      {"large pool: last slot below the top part", 8, big, big, big - 65537, (int64_t)big, (int64_t)big - 65537, -1},
      {"the last allocated slot resets the pool", 8, 100, 1, 0, 0, -1, -1},
  };
  for (const ReturnCase& tc : cases) {
    BufferPool b(tc.bs, tc.slots);
    for (uint64_t i = 0; i < tc.taken; ++i) ASSERT_EQ(FixedSizePool::Take(&b.pool), b.Slot(i)) << tc.name;
    memset(b.mem, 0xEE, tc.bs * tc.taken);
    EXPECT_EQ(FixedSizePool::Return(&b.pool, b.Slot(tc.returned), nullptr), tc.bs) << tc.name;
    EXPECT_EQ(b.IndexOf(b.pool.pNextMax), tc.nextMax) << tc.name;
    EXPECT_EQ(b.IndexOf(b.pool.pFreeList), tc.list1) << tc.name;
    EXPECT_EQ(b.IndexOf(b.pool.pFreeList2), tc.list2) << tc.name;
    EXPECT_EQ(b.pool.allocated, tc.taken - 1) << tc.name;
    if (tc.list1 >= 0 || tc.list2 >= 0) {
      EXPECT_EQ(*(uint8_t**)b.Slot(tc.returned), nullptr) << tc.name << ": end of its list";
      EXPECT_TRUE(AllZero(b.Slot(tc.returned) + 8, tc.bs - 8)) << tc.name;
    } else {
      EXPECT_TRUE(AllZero(b.pool.pNextMax, (size_t)(b.pool.pEndOfMemory - b.pool.pNextMax))) << tc.name;
    }
    EXPECT_EQ(FixedSizePool::Verify(&b.pool, nullptr), 0) << tc.name;
  }
}

TEST(FixedPool, RefusedReturnsLeaveThePoolUnchanged) {
  BufferPool b(32, 64);
  for (int i = 0; i < 4; ++i) FixedSizePool::Take(&b.pool);
  struct Case {
    const char* name;
    uint8_t* p;
    uint32_t allocatedOverride;  // 0: keep
    const char* format;
    bool sizeAsInt;
  };
  const Case cases[] = {
      {"below the pool", b.mem - 32, 0, "Attempting to free fixed allocation (%p or size %d) from wrong pool\n", true},
      {"at pNextMax", b.Slot(4), 0, "Attempting to free fixed allocation (%p or size %d) from wrong pool\n", true},
      {"not on a slot boundary", b.Slot(1) + 8, 0, "Freeing fixed block %p not aligned to size %ld\n", false},
      {"nothing allocated", b.Slot(2), 99, "Freeing fixed block %p already free - size %ld\n", false},
  };
  for (const Case& tc : cases) {
    FixedSizePool before = b.pool;
    if (tc.allocatedOverride) b.pool.allocated = 0;
    TakeCaptured();
    EXPECT_EQ(FixedSizePool::Return(&b.pool, tc.p, CaptureMessage), 0u) << tc.name;
    char expect[160];
    if (tc.sizeAsInt)
      snprintf(expect, sizeof expect, tc.format, (void*)tc.p, 32);
    else
      snprintf(expect, sizeof expect, tc.format, (void*)tc.p, 32L);
    EXPECT_EQ(TakeCaptured(), expect) << tc.name;
    EXPECT_EQ(b.pool.pNextMax, before.pNextMax) << tc.name;
    EXPECT_EQ(b.pool.pFreeList, before.pFreeList) << tc.name;
    b.pool = before;
  }
}

TEST(FixedPool, SortMatchesStdSort) {
  std::mt19937_64 rng(20230417);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 40; ++n) sizes.push_back(n);
  sizes.push_back(100000);
  for (size_t n : sizes) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<uint64_t> v(n);
      for (size_t i = 0; i < n; ++i) {
        switch (shape) {
          case 0:
            v[i] = rng();
            break;  // random
          case 1:
            v[i] = rng() % 7;
            break;  // many duplicates
          case 2:
            v[i] = i * 8;
            break;  // sorted
          default:
            v[i] = (n - i) * 8;
            break;  // reversed
        }
      }
      std::vector<uint64_t> expect = v;
      std::sort(expect.begin(), expect.end());
      FixedSizePool::SortAddresses(v.data(), v.size());
      ASSERT_EQ(v, expect) << "n=" << n << " shape=" << shape;
    }
  }
}

TEST(FixedPool, SortFreeListDropsDuplicatesAndLowersTheBumpPointer) {
  BufferPool b(16, 64);
  for (int i = 0; i < 40; ++i) FixedSizePool::Take(&b.pool);
  memset(b.mem, 0xEE, 40 * 16);
  // Free nodes 3, 7, 12, 37, 38, 39 (39 directly below pNextMax), linked out of order, with the
  // list running into a cycle (3 appears twice).
  const int order[] = {38, 3, 39, 12, 7, 37, 3};
  for (int k = 0; k < 7; ++k) *(uint8_t**)b.Slot(order[k]) = k + 1 < 7 ? b.Slot(order[k + 1]) : nullptr;
  *(uint8_t**)b.Slot(3) = b.Slot(39);  // 3 -> 39: the cycle 3 -> 39 -> 12 -> 7 -> 37 -> 3
  b.pool.pFreeList = b.Slot(38);
  b.pool.allocated = 40 - 6;
  std::vector<uint64_t> buf(48);
  FixedSizePool::SortFreeList(&b.pool, buf.data(), buf.size(), 1, nullptr);
  EXPECT_EQ(b.IndexOf(b.pool.pNextMax), 37);
  EXPECT_TRUE(AllZero(b.Slot(37), 3 * 16));
  std::vector<int64_t> list;
  for (uint8_t* n = b.pool.pFreeList; n != nullptr && list.size() < 10; n = *(uint8_t**)n) {
    list.push_back(b.IndexOf(n));
    EXPECT_TRUE(AllZero(n + 8, 8));
  }
  EXPECT_EQ(list, (std::vector<int64_t>{3, 7, 12}));
  EXPECT_EQ(FixedSizePool::Verify(&b.pool, nullptr), 0);
}

TEST(FixedPool, SortFreeListOfAnEmptyPoolResetsIt) {
  BufferPool b(8, 16);
  void* a = FixedSizePool::Take(&b.pool);
  void* c = FixedSizePool::Take(&b.pool);
  FixedSizePool::Take(&b.pool);
  FixedSizePool::Return(&b.pool, a, nullptr);
  b.pool.allocated = 0;  // as if the rest had been given back by a caller that bypassed the lists
  (void)c;
  std::vector<uint64_t> buf(32);
  FixedSizePool::SortFreeList(&b.pool, buf.data(), buf.size(), 1, nullptr);
  EXPECT_EQ(b.pool.pNextMax, b.pool.start);
  EXPECT_EQ(b.pool.pFreeList, nullptr);
  EXPECT_TRUE(AllZero(b.mem, 16 * 8));
}

TEST(FixedPool, RelocateMovesEveryPointerAndLink) {
  BufferPool a(24, 200);
  FixedSizePool neighbour{};
  a.pool.next = &neighbour;
  std::vector<void*> taken;
  for (int i = 0; i < 150; ++i) taken.push_back(FixedSizePool::Take(&a.pool));
  for (int i : {5, 17, 40, 90, 120, 130, 140}) FixedSizePool::Return(&a.pool, taken[i], nullptr);
  ASSERT_NE(a.pool.pFreeList, nullptr);
  ASSERT_NE(a.pool.pFreeList2, nullptr);
  // Copy pool memory and record elsewhere, as an image load would place them.
  std::unique_ptr<uint8_t[]> moved(new uint8_t[24 * 200]);
  memcpy(moved.get(), a.mem, 24 * 200);
  FixedSizePool copy = a.pool;
  const int64_t d = moved.get() - a.mem;
  FixedSizePool::Relocate(&copy, d);
  EXPECT_EQ(copy.start, moved.get());
  EXPECT_EQ(copy.pNextMax, a.pool.pNextMax + d);
  EXPECT_EQ(copy.pEndOfMemory, a.pool.pEndOfMemory + d);
  EXPECT_EQ((uint8_t*)copy.next, (uint8_t*)&neighbour + d);
  for (auto list : {&FixedSizePool::pFreeList, &FixedSizePool::pFreeList2}) {
    uint8_t* orig = a.pool.*list;
    uint8_t* now = copy.*list;
    int n = 0;
    while (orig != nullptr) {
      ASSERT_EQ(now, orig + d);
      orig = *(uint8_t**)orig;
      now = *(uint8_t**)now;
      ++n;
    }
    EXPECT_EQ(now, nullptr);
    EXPECT_GT(n, 0);
  }
  copy.next = nullptr;
  EXPECT_EQ(FixedSizePool::Verify(&copy, nullptr), 0);
  FixedSizePool empty{};
  FixedSizePool::Relocate(&empty, d);
  EXPECT_EQ(empty.start, nullptr);
}

TEST(FixedPool, GrowthSizes) {
  struct Case {
    const char* name;
    uint32_t blocks;
    int pools;
    std::vector<uint64_t> expectBlocks;  // per pool, in order
  };
  const Case cases[] = {
      {"1 GiB range", QvNEW_RUN_BLOCKS, 12, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10, 11}},
      {"capped at a sixteenth of the range",
       256,
       19,
       {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 10, 11, 12, 13, 14, 15, 16, 16, 16}},
  };
  for (const Case& tc : cases) {
    Heap h(tc.blocks == QvNEW_RUN_BLOCKS ? QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0) : SmallConfig(tc.blocks));
    ASSERT_TRUE(h.ok());
    for (int i = 0; i < tc.pools; ++i) {
      FixedSizePool* p = QvNew::AddFixedPool(h.get(), 8);
      ASSERT_NE(p, nullptr) << tc.name << " pool " << i;
      EXPECT_EQ(p->memorySize, tc.expectBlocks[i] * 65536) << tc.name << " pool " << i;
      EXPECT_EQ(h->m_classCurrent[0], p);
    }
    int n = 0;
    for (FixedSizePool* p = h->m_classLists[0]; p != nullptr; p = p->next) ++n;
    EXPECT_EQ(n, tc.pools) << tc.name;
  }
  // The first 8-byte request of a run heap: 9 granules, 73728 slots, at the pool's start.
  Heap h(QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0));
  void* p = QvNew::Alloc(h.get(), 8);
  EXPECT_EQ(h->m_fixed[0].memorySize, 589824u);
  EXPECT_EQ(h->m_fixed[0].TotalSlots(), 73728u);
  EXPECT_EQ(h->m_fixed[0].start, (uint8_t*)p);
}

// Emptying a class's first pool keeps it (reset); emptying any other pool releases it.
TEST(FixedPool, EmptyPoolsAreReleasedUnlessFirstOfTheirClass) {
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  std::vector<void*> v;
  for (int i = 0; i < 32768 + 10; ++i) v.push_back(QvNew::Alloc(h.get(), 8));  // a full pool and 10 more
  FixedSizePool* first = &h->m_fixed[0];
  FixedSizePool* second = &h->m_fixed[1];
  ASSERT_EQ(first->next, second);
  const uint32_t freeBefore = h->m_freeBlocks;
  const uint8_t* secondStart = second->start;
  for (size_t i = 32768; i < v.size(); ++i) QvNew::Free(h.get(), v[i]);
  EXPECT_EQ(second->start, nullptr) << "released";
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(h->m_freeBlocks, freeBefore + 4);
  EXPECT_EQ(EntryOf(h.get(), secondStart).kind, QvBLOCK_FREE);
  EXPECT_EQ(h->m_classCurrent[0], first);
  for (size_t i = 0; i < 32768; ++i) QvNew::Free(h.get(), v[i]);
  EXPECT_EQ(first->start, h->m_rangeStart + 3 * 65536) << "kept";
  EXPECT_EQ(first->pNextMax, first->start);
  EXPECT_EQ(first->allocated, 0u);
  EXPECT_TRUE(AllZero(first->start, (size_t)first->memorySize));
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

// ---------------------------------------------------------------------------------------------
// Random pools

TEST(RandomPoolTest, BumpTestIsStrict) {
  BufferRandomPool b(1024);
  EXPECT_EQ(RandomPool::Alloc(&b.pool, 1016), nullptr) << "would end exactly at the end";
  void* p = RandomPool::Alloc(&b.pool, 1008);
  EXPECT_EQ(p, b.mem + 8);
  EXPECT_EQ(b.pool.m_FreeBytes, 8u);
  EXPECT_EQ(RandomPool::Verify(&b.pool, nullptr), 0);
}

TEST(RandomPoolTest, ReturnsMergeWithTheFreeBlocksThatFollow) {
  struct Case {
    const char* name;
    std::vector<int> freeOrder;  // of blocks 1..4 (96 bytes each; block 0 stays allocated)
    int64_t nextMaxBlock;        // index of the block pNextMax stands at
    uint32_t freeBlocks;
  };
  const Case cases[] = {
      {"the last block moves pNextMax down", {4}, 4, 1},    {"a middle block stops at an allocated one", {2}, 5, 2},
      {"merging the blocks that follow", {3, 2}, 5, 2},     {"merging up to pNextMax", {3, 4, 2}, 2, 1},
      {"earlier free blocks are not merged", {1, 2}, 5, 3},
  };
  for (const Case& tc : cases) {
    BufferRandomPool b(4096);
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back((uint8_t*)RandomPool::Alloc(&b.pool, 96));
    for (uint8_t* p : blocks) memset(p, 0x33, 96);
    for (int i : tc.freeOrder) EXPECT_EQ(RandomPool::Return(&b.pool, blocks[i]), 96u) << tc.name;
    uint8_t* expectNextMax = tc.nextMaxBlock < 5 ? blocks[tc.nextMaxBlock] - 8 : blocks[4] + 96;
    EXPECT_EQ(b.pool.pNextMax, expectNextMax) << tc.name;
    EXPECT_EQ(b.pool.m_FreeBlocks, tc.freeBlocks) << tc.name;
    EXPECT_EQ(RandomPool::Verify(&b.pool, nullptr), 0) << tc.name;
    // Refusals: already free, foreign, mid-block.
    EXPECT_EQ(RandomPool::Return(&b.pool, blocks[tc.freeOrder[0]]), 0u) << tc.name;
    EXPECT_EQ(RandomPool::Return(&b.pool, b.mem + 4096 + 64), 0u) << tc.name;
    EXPECT_EQ(RandomPool::Return(&b.pool, blocks[0] + 4), 0u) << tc.name;
    EXPECT_EQ(RandomPool::Verify(&b.pool, nullptr), 0) << tc.name;
  }
}

TEST(RandomPoolTest, ReturningTheLastBlockEmptiesThePool) {
  BufferRandomPool b(8192);
  void* x = RandomPool::Alloc(&b.pool, 100);
  void* y = RandomPool::Alloc(&b.pool, 300);
  void* z = RandomPool::Alloc(&b.pool, 50);
  memset(x, 1, 100);
  memset(y, 1, 300);
  memset(z, 1, 50);
  RandomPool::Return(&b.pool, x);
  RandomPool::Return(&b.pool, z);
  RandomPool::Return(&b.pool, y);  // nothing allocated is left: the pool coalesces to all-bump
  EXPECT_EQ(b.pool.pNextMax, b.pool.start);
  EXPECT_EQ(b.pool.m_FreeBlocks, 1u);
  EXPECT_EQ(b.pool.m_FreeBytes, 8192u);
  EXPECT_TRUE(AllZero(b.mem, 8192));
}

TEST(RandomPoolTest, CoalesceMergesRunsInTheMiddleAndAtTheEnd) {
  BufferRandomPool b(8192);
  std::vector<uint8_t*> v;
  for (int i = 0; i < 8; ++i) v.push_back((uint8_t*)RandomPool::Alloc(&b.pool, 40));
  for (uint8_t* p : v) memset(p, 0x44, 40);
  // Free 1 then 2 (a return merges only the blocks after it, so they stay two blocks), 5 and 6,
  // then 7, which reaches pNextMax.
  for (int i : {1, 2, 5, 6, 7}) RandomPool::Return(&b.pool, v[i]);
  EXPECT_EQ(b.pool.m_FreeBlocks, 1u + 4u);
  RandomPool::Coalesce(&b.pool);
  EXPECT_EQ(b.pool.m_FreeBlocks, 2u);
  EXPECT_EQ(*(uint64_t*)(v[1] - 8), (uint64_t)(40 + 8 + 40) | 1);
  EXPECT_TRUE(AllZero(v[1], 88));
  EXPECT_EQ(b.pool.pNextMax, v[5] - 8);
  EXPECT_TRUE(AllZero(b.pool.pNextMax, (size_t)(b.pool.end - b.pool.pNextMax)));
  EXPECT_EQ(RandomPool::Verify(&b.pool, nullptr), 0);
  uint64_t count = 0;
  EXPECT_EQ(RandomPool::CountAllocated(&b.pool, &count), 3u * 40);
  EXPECT_EQ(count, 3u);
}

TEST(RandomPoolTest, RelocateMovesTheRecordOnly) {
  RandomPool p{};
  uint8_t* base = (uint8_t*)0x10000000;
  RandomPool::Init(&p, base, 65536);
  p.pNextMax = base + 1024;
  RandomPool::Relocate(&p, 0x20000);
  EXPECT_EQ(p.start, base + 0x20000);
  EXPECT_EQ(p.pNextMax, base + 1024 + 0x20000);
  EXPECT_EQ(p.end, base + 65536 + 0x20000);
  RandomPool empty{};
  RandomPool::Relocate(&empty, 0x20000);
  EXPECT_EQ(empty.start, nullptr);
}

TEST(RandomPoolTest, PoolSizesGrowGeometricallyUpToAnEighthOfTheRange) {
  struct Case {
    const char* name;
    uint32_t blocks;
    std::vector<uint64_t> mib;
  };
  const Case cases[] = {
      {"1 GiB range", QvNEW_RUN_BLOCKS, {2, 4, 8, 16, 32, 128, 128}},
      {"384 MiB range", QvNEW_RUN_BLOCKS_NO_OPRA, {2, 4, 8, 16, 32, 48, 48}},
  };
  for (const Case& tc : cases) {
    Heap h(QvNewRunConfiguration(tc.blocks, 0));
    ASSERT_TRUE(h.ok());
    for (size_t i = 0; i < tc.mib.size(); ++i) {
      ASSERT_TRUE(QvNew::AddRandomPool(h.get(), 8)) << tc.name << " " << i;
      const RandomPool& p = h->m_random[i];
      EXPECT_EQ((uint64_t)(p.end - p.start), tc.mib[i] << 20) << tc.name << " " << i;
      EXPECT_EQ(EntryOf(h.get(), p.start).kind, QvBLOCK_RANDOM_POOL);
      EXPECT_EQ(EntryOf(h.get(), p.start).poolIndex, i);
    }
  }
  // A single huge request is sized to what it needs.
  Heap h(QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0));
  void* p = QvNew::Alloc(h.get(), 200u << 20);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((uint64_t)(h->m_random[0].end - h->m_random[0].start), (200u << 20) + 65536);
  QvNew::Free(h.get(), p);
  EXPECT_EQ(h->m_randomPoolsAllocated, 0u);
}

// A request whose block and header fill whole granules still gets a pool that can serve it.
TEST(RandomPoolTest, PoolMadeForARequestCanServeIt) {
  for (uint64_t n : {2097144ull, 2097152ull - 16, 65536ull * 40 - 8, 65536ull * 40 - 16}) {
    Heap h(QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0));
    ASSERT_TRUE(h.ok());
    void* p = QvNew::Alloc(h.get(), n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(h->m_randomPoolsAllocated, 1u) << n;
    EXPECT_GE(h->m_random[0].m_FreeBytes, 8u) << n;
    EXPECT_EQ(RandomPool::Verify(&h->m_random[0], nullptr), 0) << n;
    EXPECT_EQ(QvNew::Free(h.get(), p), n) << n;
  }
}

// Releasing a pool below the highest live record never lets a new pool take a live record.
TEST(RandomPoolTest, ReleasedRecordsNeverOverwriteLivePools) {
  Heap h(SmallConfig(1024, 16, 8));
  ASSERT_TRUE(h.ok());
  // Pools 0, 1, 2: a and b fill their pools; c2 lands in pool 2 beside c.
  const uint64_t aSize = 2097152 - 16, bSize = 4194304 - 16;
  uint8_t* a = (uint8_t*)QvNew::Alloc(h.get(), aSize);
  uint8_t* b = (uint8_t*)QvNew::Alloc(h.get(), bSize);
  uint8_t* c = (uint8_t*)QvNew::Alloc(h.get(), 8000000);
  uint8_t* c2 = (uint8_t*)QvNew::Alloc(h.get(), 1000);
  ASSERT_EQ(h->m_randomPoolsAllocated, 3u);
  ASSERT_EQ(EntryOf(h.get(), c).poolIndex, 2);
  ASSERT_EQ(EntryOf(h.get(), c2).poolIndex, 2);
  memset(a, 0xA1, aSize);
  memset(c, 0xC1, 8000000);
  memset(c2, 0xC2, 1000);
  // Pool 1 goes: its record is taken by the last live pool, whose run follows.
  QvNew::Free(h.get(), b);
  EXPECT_EQ(h->m_randomPoolsAllocated, 2u);
  EXPECT_EQ(EntryOf(h.get(), c).poolIndex, 1);
  EXPECT_EQ(h->m_random[1].start, c - 8);
  EXPECT_EQ(h->m_random[2].start, nullptr);
  // More pools until more than three exist.
  std::vector<uint8_t*> more;
  while (h->m_randomPoolsAllocated <= 3) more.push_back((uint8_t*)QvNew::Alloc(h.get(), 3000000));
  for (uint32_t i = 0; i < h->m_randomPoolsAllocated; ++i) {
    const RandomPool& p = h->m_random[i];
    ASSERT_NE(p.start, nullptr) << i;
    for (uint32_t j = 0; j < i; ++j) EXPECT_NE(h->m_random[j].start, p.start) << i << " " << j;
    EXPECT_EQ(EntryOf(h.get(), p.start).poolIndex, i);
  }
  for (size_t i = 0; i < aSize; i += 4096) ASSERT_EQ(a[i], 0xA1);
  for (size_t i = 0; i < 8000000; i += 4096) ASSERT_EQ(c[i], 0xC1);
  // Every live pool still serves, and releases into the moved pool work.
  EXPECT_EQ(QvNew::Free(h.get(), c2), 1000u);
  EXPECT_EQ(QvNew::Free(h.get(), c), 8000000u);
  ExpectHeapClean(h.get());
  QvNew::Free(h.get(), a);
  for (uint8_t* p : more) QvNew::Free(h.get(), p);
  EXPECT_EQ(h->m_randomPoolsAllocated, 0u);
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

// A released pool's blocks read as zero for whichever pool takes them next, however much of the
// pool was written (the release clears what the pool ever wrote).
TEST(PoolRelease, BlocksComeBackZeroForTheNextOwner) {
  struct Case {
    const char* name;
    uint64_t size;  // request size that fills the released pool
    int count;
  };
  const Case cases[] = {
      {"random pool, written in part", 3000, 100},
      {"random pool, written to its end", 2097152 - 24, 1},
      {"fixed pool (second of its class)", 64, 4096 + 4096},
  };
  for (const Case& tc : cases) {
    Heap h(SmallConfig(64, 8, 4));
    ASSERT_TRUE(h.ok());
    // For the fixed case a first pool of the class stays; the second is the one released.
    std::vector<uint8_t*> v;
    for (int i = 0; i < tc.count; ++i) {
      v.push_back((uint8_t*)QvNew::Alloc(h.get(), tc.size));
      ASSERT_NE(v.back(), nullptr) << tc.name;
      memset(v.back(), 0xD7, tc.size);
    }
    const CommitBlock last = EntryOf(h.get(), v.back());
    uint8_t* run =
        last.kind == QvBLOCK_FIXED_POOL ? h->m_fixed[last.poolIndex].start : h->m_random[last.poolIndex].start;
    const uint64_t runBytes = last.kind == QvBLOCK_FIXED_POOL ? h->m_fixed[last.poolIndex].memorySize
                                                              : (uint64_t)(h->m_random[last.poolIndex].end - run);
    const uint32_t firstBlock = h->BlockOf(run);
    for (size_t i = v.size(); i-- > 0;)
      if (EntryOf(h.get(), v[i]).poolIndex == last.poolIndex && EntryOf(h.get(), v[i]).kind == last.kind) {
        QvNew::Free(h.get(), v[i]);
        v[i] = nullptr;
      }
    ASSERT_EQ(h->m_commit[firstBlock].kind, QvBLOCK_FREE) << tc.name << ": the pool was released";
    EXPECT_TRUE(AllZero(run, runBytes)) << tc.name;
    // The next owner of those blocks sees zero memory.
    uint64_t size = runBytes;
    uint8_t* again = (uint8_t*)QvNew::CommitBlocks(h.get(), &size, size, QvBLOCK_RANDOM_ARRAY, 0);
    EXPECT_EQ(again, run) << tc.name;
    for (uint8_t* p : v)
      if (p != nullptr) QvNew::Free(h.get(), p);
  }
}

// A freed block, and a pool released whole, read as zero again whatever their pages held, and the
// release touches no page that is out of memory: pages never touched stay out of memory (clearing
// them by hand would fault every page of a capacity-sized table in), while pages in memory stay
// there for the next owner (giving back a page written with zeros would only make the next owner
// fault it in again). Where the system does not tell which pages are resident, everything is
// cleared by hand.
TEST(PoolRelease, ReleasedMemoryReadsZeroAndUntouchedPagesStayOutOfMemory) {
  const uint64_t page = QvVmPageSize();
  enum Fill { kWritten, kWrittenZero, kRead, kUntouched };
  const char* const fillNames[] = {"written", "written with zeros", "read only", "untouched"};
  struct Case {
    const char* name;
    uint64_t size;     // the block
    bool releasePool;  // the block is the pool's only one: the pool goes with it
  };
  const Case cases[] = {
      {"block inside a live pool", 3 * 1048576 + 200, false},
      {"block above the in-place limit", 9 * 1048576, false},
      {"block that empties its pool", 3 * 1048576 + 200, true},
      {"short block", 40000, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Heap h(SmallConfig(1024, 8, 8));
    ASSERT_TRUE(h.ok());
    uint8_t* b = (uint8_t*)QvNew::Alloc(h.get(), tc.size);
    ASSERT_NE(b, nullptr);
    // A block behind it in the same pool keeps the pool alive.
    uint8_t* after = tc.releasePool ? nullptr : (uint8_t*)QvNew::Alloc(h.get(), 5000);
    if (after) {
      ASSERT_EQ(EntryOf(h.get(), after).poolIndex, EntryOf(h.get(), b).poolIndex);
      ASSERT_EQ(EntryOf(h.get(), after).kind, QvBLOCK_RANDOM_POOL);
    }
    // Whole pages of the block, each given one of the fills in turn; the partial pages at either
    // end are written.
    uint8_t* first = (uint8_t*)(((uintptr_t)b + page - 1) / page * page);
    const uint64_t pages = ((uintptr_t)(b + tc.size) / page * page - (uintptr_t)first) / page;
    memset(b, 0xA5, (size_t)(first - b));
    memset(first + pages * page, 0xA5, (size_t)(b + tc.size - (first + pages * page)));
    volatile uint8_t sink = 0;
    for (uint64_t i = 0; i < pages; ++i) {
      uint8_t* q = first + i * page;
      switch (Fill(i % 4)) {
        case kWritten:
          memset(q + page / 2, 0x5A, 8);
          break;
        case kWrittenZero:
          memset(q, 0, page);
          break;
        case kRead:
          sink = sink + q[page / 3];
          break;
        case kUntouched:
          break;
      }
    }
    (void)sink;
    QvNew::Free(h.get(), b);
    ASSERT_EQ(h->m_randomPoolsAllocated, tc.releasePool ? 0u : 1u);
    std::vector<uint8_t> resident(pages + 1);
    const bool told = pages > 0 && QvVmResidentPages(first, pages * page, resident.data());
    if (told && tc.size >= 65536) {
      uint64_t untouched = 0, zeroWritten = 0;
      for (uint64_t i = kUntouched; i < pages; i += 4) untouched += resident[i] != 0;
      EXPECT_EQ(untouched, 0u) << "untouched pages brought into memory by the release";
      // Within the in-place limit, pages that were written stay in memory for the next owner.
      if (tc.size <= 8 * 1048576 && !tc.releasePool) {
        for (uint64_t i = kWrittenZero; i < pages; i += 4) zeroWritten += resident[i] != 0;
        EXPECT_EQ(zeroWritten, (pages + 4 - 1 - kWrittenZero) / 4) << "pages written with zeros given back";
      }
    }
    EXPECT_TRUE(AllZero(b, tc.size));
    for (uint64_t i = 0; i < pages && i < 4; ++i) EXPECT_TRUE(AllZero(first + i * page, page)) << fillNames[i % 4];
    if (after) QvNew::Free(h.get(), after);
    EXPECT_EQ(h->m_netAllocCount, 0u);
  }
}

// Freed room in random pools is found through the free-block index: the bump area while it lasts,
// then in the first pool that has room the smallest free block that fits (the lowest of equal
// ones), never a neighbouring pair of free blocks or a free block against the bump area. The same
// choices follow from the headers alone: a heap whose index is forgotten (as after loading a saved
// heap) places every later block exactly where the heap that kept its index does.
namespace {

struct Expected {
  uint8_t* at = nullptr;  // null: no pool has room (a new pool serves)
};

Expected ExpectedPlace(QvNew* h, uint64_t n) {
  const uint64_t s = (n + 7) & ~7ull;
  for (uint32_t i = 0; i < h->m_randomPoolsAllocated; ++i) {
    const RandomPool& p = h->m_random[i];
    if ((uint64_t)(p.end - p.pNextMax) > s + 8) return {p.pNextMax + 8};
    uint8_t* best = nullptr;
    uint64_t bestSize = ~0ull;
    for (uint8_t* cur = p.start; cur < p.pNextMax;) {
      const uint64_t header = *(uint64_t*)cur, size = header & ~7ull;
      if ((header & 1) && size >= s && size < bestSize) best = cur, bestSize = size;
      cur += size + 8;
    }
    if (best != nullptr) return {best + 8};
  }
  return {};
}

void ExpectIndexedShape(QvNew* h) {
  for (uint32_t i = 0; i < h->m_randomPoolsAllocated; ++i) {
    const RandomPool& p = h->m_random[i];
    bool prevFree = false;
    for (uint8_t* cur = p.start; cur < p.pNextMax;) {
      const uint64_t header = *(uint64_t*)cur, size = header & ~7ull;
      const bool isFree = header & 1;
      ASSERT_FALSE(prevFree && isFree) << "neighbouring free blocks in pool " << i;
      cur += size + 8;
      ASSERT_FALSE(isFree && cur == p.pNextMax) << "a free block against the bump area in pool " << i;
      prevFree = isFree;
    }
    ASSERT_EQ(RandomPool::Verify(&h->m_random[i], nullptr), 0) << "pool " << i;
  }
}

}  // namespace

TEST(RandomPoolTest, FreedRoomIsFoundByBestFitAndThePlacesFollowFromTheHeaders) {
  Heap kept(SmallConfig(2048, 0, 16)), forgetful(SmallConfig(2048, 0, 16));
  ASSERT_TRUE(kept.ok() && forgetful.ok());
  std::mt19937 rng(77);
  std::vector<std::pair<void*, void*>> live;  // the same block in both heaps
  uint64_t checked = 0;
  for (int step = 0; step < 30000; ++step) {
    if (step == 15000) qvnew_detail::RandomIndexForgetAll(forgetful.get());
    const bool release = !live.empty() && (rng() % 100) < (live.size() > 2000 ? 60u : 35u);
    if (release) {
      const size_t k = rng() % live.size();
      EXPECT_EQ(QvNew::Free(kept.get(), live[k].first), QvNew::Free(forgetful.get(), live[k].second));
      live[k] = live.back();
      live.pop_back();
      continue;
    }
    const uint64_t n = 520 + rng() % 3600;
    const Expected e = ExpectedPlace(kept.get(), n);
    auto* a = (uint8_t*)QvNew::Alloc(kept.get(), n);
    auto* b = (uint8_t*)QvNew::Alloc(forgetful.get(), n);
    ASSERT_TRUE(a && b);
    if (e.at != nullptr) {
      ASSERT_EQ(a, e.at) << "step " << step;
      ++checked;
    }
    ASSERT_EQ(a - kept->m_rangeStart, b - forgetful->m_rangeStart) << "step " << step;
    ASSERT_TRUE(AllZero(a, n)) << "step " << step;
    memset(a, 0xA5, n);
    memset(b, 0xA5, n);
    live.emplace_back(a, b);
    if (step % 1000 == 0) ExpectIndexedShape(kept.get());
  }
  EXPECT_GT(checked, 10000u);
  ExpectIndexedShape(kept.get());
  ExpectIndexedShape(forgetful.get());
  for (auto& [a, b] : live) {
    QvNew::Free(kept.get(), a);
    QvNew::Free(forgetful.get(), b);
  }
  // Everything given back: every pool went back to its bump area and was released.
  EXPECT_EQ(kept->m_randomPoolsAllocated, 0u);
  EXPECT_EQ(forgetful->m_randomPoolsAllocated, 0u);
}

// The same choices across the whole range of free block sizes: many blocks of a few equal sizes
// (the lowest of equal ones wins, however often each size came and went), and large blocks whose
// free runs grow far past the sizes the index keeps one by one.
TEST(RandomPoolTest, BestFitHoldsForEqualSizesAndLargeRuns) {
  struct Case {
    const char* name;
    uint64_t (*size)(std::mt19937&);
  };
  const Case cases[] = {
      {"four equal sizes", [](std::mt19937& r) -> uint64_t { return 600 + 256 * (r() % 4); }},
      {"large blocks", [](std::mt19937& r) -> uint64_t { return 20000 + r() % 90000; }},
      {"small and large", [](std::mt19937& r) -> uint64_t { return r() % 3 ? 520 + r() % 2000 : 30000 + r() % 40000; }},
  };
  for (const Case& tc : cases) {
    Heap kept(SmallConfig(4096, 0, 16)), forgetful(SmallConfig(4096, 0, 16));
    ASSERT_TRUE(kept.ok() && forgetful.ok());
    std::mt19937 rng(91);
    std::vector<std::pair<void*, void*>> live;
    uint64_t checked = 0;
    for (int step = 0; step < 12000; ++step) {
      if (step == 6000) qvnew_detail::RandomIndexForgetAll(forgetful.get());
      const bool release = !live.empty() && (rng() % 100) < (live.size() > 600 ? 60u : 35u);
      if (release) {
        const size_t k = rng() % live.size();
        ASSERT_EQ(QvNew::Free(kept.get(), live[k].first), QvNew::Free(forgetful.get(), live[k].second)) << tc.name;
        live[k] = live.back();
        live.pop_back();
        continue;
      }
      const uint64_t n = tc.size(rng);
      const Expected e = ExpectedPlace(kept.get(), n);
      auto* a = (uint8_t*)QvNew::Alloc(kept.get(), n);
      auto* b = (uint8_t*)QvNew::Alloc(forgetful.get(), n);
      ASSERT_TRUE(a && b) << tc.name << " step " << step;
      if (e.at != nullptr) {
        ASSERT_EQ(a, e.at) << tc.name << " step " << step;
        ++checked;
      }
      ASSERT_EQ(a - kept->m_rangeStart, b - forgetful->m_rangeStart) << tc.name << " step " << step;
      ASSERT_TRUE(AllZero(a, n)) << tc.name << " step " << step;
      memset(a, 0x5A, n);
      memset(b, 0x5A, n);
      live.emplace_back(a, b);
      if (step % 1000 == 0) ExpectIndexedShape(kept.get());
    }
    EXPECT_GT(checked, 1000u) << tc.name;
    ExpectIndexedShape(kept.get());
    for (auto& [a, b] : live) {
      QvNew::Free(kept.get(), a);
      QvNew::Free(forgetful.get(), b);
    }
    EXPECT_EQ(kept->m_randomPoolsAllocated, 0u) << tc.name;
    EXPECT_EQ(forgetful->m_randomPoolsAllocated, 0u) << tc.name;
  }
}
