// Arena pool of the Windows builds: size classes, a model-based random test against a shadow
// model, alignment, exhaustion, the fixed/random split and the edge cases of the pools. Built
// natively (host virtual memory) and for Windows (run under wine).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/windows/QvArenaPool.h"

namespace {

constexpr uintptr_t kAnywhere = ~uintptr_t(0);

struct Arena {
  std::unique_ptr<QvPoolState> ps{new QvPoolState};
  explicit Arena(uint32_t bytes = kQvArenaDefaultBytes) { ok = QvArenaReserve(ps.get(), kAnywhere, bytes); }
  ~Arena() { QvArenaDestroy(ps.get()); }
  QvPoolState* operator->() { return ps.get(); }
  QvPoolState* get() { return ps.get(); }
  bool ok = false;
};

QvBlockKind KindOf(QvPoolState* ps, const void* p) {
  const size_t block =
      (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(ps->arenaBase)) / kQvArenaBlockBytes;
  return QvBlockKind(ps->blockMap[block].kind);
}

// Alignment a block must have: random-pool data 16; a fixed item whatever its size allows.
uintptr_t RequiredAlignment(QvPoolState* ps, const void* p, uint32_t blockSize) {
  if (KindOf(ps, p) == kQvBlockRandom) return 16;
  uintptr_t a = 1;
  while (a < 16 && blockSize % (a * 2) == 0) a *= 2;
  return a;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

uint8_t PatternByte(uint32_t id, size_t i) { return uint8_t((id * 131u) ^ (i * 7u) ^ (id >> 8)); }

int FreeBlocksInMap(QvPoolState* ps) {
  int n = 0;
  for (uint32_t i = 0; i < ps->arenaSize / kQvArenaBlockBytes; ++i) n += ps->blockMap[i].kind == kQvBlockFree;
  return n;
}

TEST(ArenaSizeClasses, Table) {
  struct Case {
    uint32_t request;
    int itemSize;
    int sizeClass;
  };
  // Items are at least 8 bytes, so that a free-list link never spills into a neighbour.
  const Case cases[] = {{0, 8, 3},      {1, 8, 3},      {4, 8, 3},       {5, 8, 3},       {8, 8, 3},
                        {9, 10, 4},     {10, 10, 4},    {127, 128, 63},  {128, 128, 63},  {129, 132, 95},
                        {131, 132, 95}, {133, 136, 96}, {383, 384, 158}, {384, 384, 158}, {385, 0, -1}};
  for (const Case& c : cases) {
    const QvSizeClass sc = QvArenaSizeClass(c.request);
    EXPECT_EQ(sc.sizeClass, c.sizeClass) << c.request;
    if (c.sizeClass >= 0) {
      EXPECT_EQ(sc.itemSize, c.itemSize) << c.request;
    }
  }
  Arena a;
  ASSERT_TRUE(a.ok);
  for (const Case& c : cases) {
    void* p = QvArenaAlloc(a.get(), c.request);
    ASSERT_NE(p, nullptr);
    if (c.sizeClass >= 0) {
      EXPECT_EQ(KindOf(a.get(), p), kQvBlockFixed) << c.request;
      EXPECT_EQ(QvArenaBlockSize(a.get(), p), uint32_t(c.itemSize)) << c.request;
    } else {
      EXPECT_EQ(KindOf(a.get(), p), kQvBlockRandom) << c.request;
    }
    EXPECT_GT(QvArenaFree(a.get(), p), 0u);
  }
  EXPECT_EQ(QvArenaVerify(a.get()), 0);
}

// The random test: allocations and releases of mixed sizes against a shadow model. Every block
// carries a pattern of its own, checked before it is released and after every trim (overlap or
// corruption shows there); new memory must read as zero; the statistics must match the model and
// the verification must find nothing after every batch.
TEST(ArenaModel, RandomStepsAgainstShadowModel) {
  Arena a;
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  struct Block {
    uint8_t* p;
    size_t request;
    uint32_t size;
  };
  std::map<uint32_t, Block> live;
  // The descriptor array is the pool's own first allocation.
  const uint32_t baseBytes = ps->bytesAllocated;
  const uint32_t baseCount = ps->allocations;
  ASSERT_EQ(baseCount, 1u);
  uint64_t modelBytes = 0;
  std::mt19937 rng(20240611u);
  uint32_t nextId = 1;
  auto sizeFor = [&rng]() -> size_t {
    const uint32_t r = rng() % 1000;
    if (r < 700) return rng() % 385;            // fixed pools
    if (r < 950) return 385 + rng() % 8000;     // small random blocks
    if (r < 995) return 8000 + rng() % 200000;  // larger ones
    return 1000000 + rng() % 3000000;           // a few of several MiB
  };
  auto check = [&](const Block& b, uint32_t id) {
    for (size_t i = 0; i < b.request; ++i) {
      if (b.p[i] != PatternByte(id, i)) return false;
    }
    return true;
  };
  auto checkModel = [&](const char* when) {
    ASSERT_EQ(QvArenaVerify(ps), 0) << when;
    ASSERT_EQ(ps->allocations, baseCount + live.size()) << when;
    ASSERT_EQ(uint64_t(ps->bytesAllocated), baseBytes + modelBytes) << when;
  };
  const int kSteps = 100000;
  for (int step = 1; step <= kSteps; ++step) {
    const bool alloc = live.empty() || rng() % 100 < 55;
    if (alloc) {
      const size_t request = sizeFor();
      auto* p = static_cast<uint8_t*>(QvArenaAlloc(ps, request));
      ASSERT_NE(p, nullptr) << "step " << step << " request " << request;
      const uint32_t size = QvArenaBlockSize(ps, p);
      ASSERT_GE(size, request);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % RequiredAlignment(ps, p, size), 0u)
          << "step " << step << " request " << request;
      if (request > size_t(kQvMaxFixedRequest)) {
        ASSERT_EQ(KindOf(ps, p), kQvBlockRandom);
      }
      ASSERT_TRUE(AllZero(p, size)) << "step " << step;
      const uint32_t id = nextId++;
      for (size_t i = 0; i < request; ++i) p[i] = PatternByte(id, i);
      live[id] = Block{p, request, size};
      modelBytes += size;
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_TRUE(check(it->second, it->first)) << "block " << it->first << " damaged at step " << step;
      ASSERT_EQ(QvArenaFree(ps, it->second.p), it->second.size);
      modelBytes -= it->second.size;
      live.erase(it);
    }
    if (step % 5000 == 0) checkModel("batch");
    if (step % 20000 == 0) {
      QvArenaTrim(ps);
      checkModel("trim");
      for (const auto& [id, b] : live) ASSERT_TRUE(check(b, id)) << "block " << id << " damaged by trim";
    }
  }
  for (const auto& [id, b] : live) {
    ASSERT_TRUE(check(b, id));
    ASSERT_EQ(QvArenaFree(ps, b.p), b.size);
  }
  live.clear();
  modelBytes = 0;
  checkModel("all released");
  QvArenaTrim(ps);
  checkModel("final trim");
  // Only random pool 0 (the descriptor array) is left.
  EXPECT_EQ(ps->randomCount, 1);
  for (int i = 0; i < kQvFixedDescriptors; ++i) EXPECT_EQ(ps->descriptors[i].base, nullptr);
}

TEST(ArenaPools, ExhaustionFailsCleanlyAndRecovers) {
  Arena a(4u << 20);  // 64 blocks
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  for (size_t request : {size_t(24), size_t(3000), size_t(100000)}) {
    std::vector<void*> got;
    for (;;) {
      void* p = QvArenaAlloc(ps, request);
      if (!p) break;
      got.push_back(p);
      ASSERT_LT(got.size(), 1000000u);
    }
    EXPECT_FALSE(got.empty()) << request;
    EXPECT_EQ(QvArenaVerify(ps), 0) << request;
    for (void* p : got) EXPECT_GT(QvArenaFree(ps, p), 0u);
    QvArenaTrim(ps);
    EXPECT_EQ(QvArenaVerify(ps), 0) << request;
    EXPECT_EQ(ps->allocations, 1u);
  }
  // A request larger than the arena fails at once.
  EXPECT_EQ(QvArenaAlloc(ps, 8u << 20), nullptr);
}

TEST(ArenaPools, EmptyFixedPoolBeyondOneBlockIsDeleted) {
  Arena a;
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  // Fill the class's first pool (64 KiB of 8-byte items); the next item opens a 128 KiB pool.
  std::vector<void*> first;
  for (uint32_t i = 0; i < kQvArenaBlockBytes / 8; ++i) first.push_back(QvArenaAlloc(ps, 8));
  const int committed = ps->committedBlocks;
  void* lone = QvArenaAlloc(ps, 8);
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(ps->committedBlocks, committed + 2);
  const int poolIndex = ps->blockMap[(static_cast<uint8_t*>(lone) - ps->arenaBase) / kQvArenaBlockBytes].pool;
  EXPECT_EQ(QvArenaFree(ps, lone), 8u);
  EXPECT_EQ(ps->committedBlocks, committed);
  EXPECT_EQ(ps->descriptors[poolIndex].base, nullptr);
  EXPECT_EQ(KindOf(ps, lone), kQvBlockFree);
  // The 64 KiB pool emptied is reset and kept.
  for (void* p : first) EXPECT_EQ(QvArenaFree(ps, p), 8u);
  EXPECT_EQ(ps->committedBlocks, committed);
  EXPECT_EQ(QvArenaVerify(ps), 0);
}

TEST(ArenaPools, TwentyFirstRandomPoolIsRefused) {
  Arena a(16u << 20);  // 256 blocks
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  // One 64 KiB fixed pool per size class, then the rest of the arena taken by 8-byte items.
  std::vector<void*> perClass;
  for (uint32_t s = 8; s <= 384; s += (s < 128 ? 2 : 4)) perClass.push_back(QvArenaAlloc(ps, s));
  std::vector<void*> filler;
  while (void* p = QvArenaAlloc(ps, 8)) {
    if (KindOf(ps, p) != kQvBlockFixed) {  // the fixed pools could not grow any more
      QvArenaFree(ps, p);
      break;
    }
    filler.push_back(p);
  }
  // Every other class pool emptied and trimmed away: single free blocks between busy ones.
  for (size_t i = 0; i < perClass.size(); i += 2) QvArenaFree(ps, perClass[i]);
  QvArenaTrim(ps);
  ASSERT_GE(FreeBlocksInMap(ps), 25);
  // Blocks of 40,000 bytes: each new random pool gets one 64 KiB block and holds one of them.
  std::vector<void*> big;
  while (void* p = QvArenaAlloc(ps, 40000)) big.push_back(p);
  EXPECT_EQ(ps->randomCount, kQvMaxRandomPools);
  EXPECT_GT(FreeBlocksInMap(ps), 0) << "refused while blocks were free: the pool count is the limit";
  EXPECT_EQ(QvArenaVerify(ps), 0);
  // Released newest first: each pool goes as it empties while it is the newest.
  for (auto it = big.rbegin(); it != big.rend(); ++it) EXPECT_GT(QvArenaFree(ps, *it), 0u);
  EXPECT_EQ(ps->randomCount, 1);
  EXPECT_EQ(QvArenaVerify(ps), 0);
}

TEST(ArenaPools, HugeAllocationGetsAPoolOfItsOwnSize) {
  Arena a;
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  const size_t request = (130u << 20) + 12345;
  auto* p = static_cast<uint8_t*>(QvArenaAlloc(ps, request));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ps->randomCount, 2);
  const QvRandomPool& r = ps->random[1];
  const size_t need = request + 1 + kQvRandomHeaderBytes + kQvRandomLeadBytes + 16;
  EXPECT_EQ(size_t(r.end - r.base) % kQvArenaBlockBytes, 0u);
  EXPECT_GE(size_t(r.end - r.base), request);
  EXPECT_LT(size_t(r.end - r.base), need + kQvArenaBlockBytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  p[request - 1] = 1;
  EXPECT_GT(QvArenaFree(ps, p), request);
  EXPECT_EQ(ps->randomCount, 1);
}

// A pool made for one large block is no larger than the block, its header and the pool's lead
// block need (whole 64 KiB blocks), and the block may end right at the pool's end.
TEST(ArenaPools, PoolSizedForItsBlock) {
  Arena a;
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  // 200 MiB - 20 is 12 modulo 16: lead block, header and data make 200 MiB - 4 bytes.
  const size_t request = (200u << 20) - 20;
  void* p = QvArenaAlloc(ps, request);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(ps->randomCount, 2);
  EXPECT_EQ(size_t(ps->random[1].end - ps->random[1].base), size_t(200u << 20));
  EXPECT_EQ(ps->random[1].top + 4, ps->random[1].end);
  EXPECT_EQ(QvArenaVerify(ps), 0);
  EXPECT_EQ(QvArenaFree(ps, p), request);
}

TEST(ArenaPools, AlignedAllocationRecordsItsDistance) {
  Arena a;
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  for (size_t request : {size_t(1), size_t(100), size_t(320), size_t(5000)}) {
    auto* p = static_cast<uint8_t*>(QvArenaAllocAligned(ps, request));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    uint8_t* start = p - p[-1] - 1;
    EXPECT_GT(QvArenaBlockSize(ps, start), 0u) << "the byte before points back to the block";
    EXPECT_GE(QvArenaBlockSize(ps, start) - size_t(p - start), request);
    EXPECT_TRUE(AllZero(p, request));
    EXPECT_GT(QvArenaFreeAligned(ps, p), 0u);
  }
  EXPECT_EQ(ps->allocations, 1u);
}

TEST(ArenaPools, BadReleasesReleaseNothing) {
  Arena a;
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  auto* item = static_cast<uint8_t*>(QvArenaAlloc(ps, 24));
  auto* other = static_cast<uint8_t*>(QvArenaAlloc(ps, 24));
  auto* third = static_cast<uint8_t*>(QvArenaAlloc(ps, 24));
  auto* block = static_cast<uint8_t*>(QvArenaAlloc(ps, 1000));
  int onStack = 0;
  std::unique_ptr<int> onHeap(new int(0));
  const uint32_t bytes = ps->bytesAllocated;
  struct Case {
    const char* what;
    void* p;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"stack address", &onStack},
      {"system heap address", onHeap.get()},
      {"misaligned fixed item", item + 4},
      {"fixed item beyond the bump", third + 24},
      {"inside a random block", block + 16},
      {"misaligned random block", block + 2},
      {"random pool's base", ps->random[0].base + 4},
      {"free arena block", ps->arenaBase + (ps->arenaSize - kQvArenaBlockBytes)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QvArenaFree(ps, c.p), 0u) << c.what;
    EXPECT_EQ(ps->bytesAllocated, bytes) << c.what;
    EXPECT_EQ(QvArenaVerify(ps), 0) << c.what;
  }
  // Double releases: a random block, a fixed item on a free list, the last bumped item.
  const uint32_t blockSize = QvArenaBlockSize(ps, block);
  EXPECT_GE(blockSize, 1000u);
  EXPECT_EQ(QvArenaFree(ps, block), blockSize);
  EXPECT_EQ(QvArenaFree(ps, block), 0u);
  EXPECT_EQ(QvArenaFree(ps, item), 24u);
  EXPECT_EQ(QvArenaFree(ps, item), 0u);
  EXPECT_EQ(QvArenaFree(ps, third), 24u);
  EXPECT_EQ(QvArenaFree(ps, third), 0u);
  EXPECT_EQ(QvArenaVerify(ps), 0);
  EXPECT_EQ(QvArenaFree(ps, other), 24u);
  EXPECT_EQ(ps->allocations, 1u);
}

// When no free run is left, a new pool takes whole blocks from the unused tail of a fixed pool.
TEST(ArenaPools, FullArenaTakesAFixedPoolsUnusedTail) {
  Arena a(4u << 20);  // 64 blocks; random pool 0 takes 32
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  // Random pool 0 filled first, so that the large request below needs a pool of its own.
  std::vector<void*> fill;
  for (;;) {
    void* p = QvArenaAlloc(ps, 100000);
    ASSERT_NE(p, nullptr);
    if (ps->randomCount > 1) {
      QvArenaFree(ps, p);  // the new pool empties and goes again
      break;
    }
    fill.push_back(p);
  }
  ASSERT_EQ(ps->randomCount, 1);
  // 8-byte pools of 1, 2, 4 and 8 blocks filled, then a 16-block pool with one item.
  std::vector<void*> items;
  const uint32_t perBlock = kQvArenaBlockBytes / 8;
  for (uint32_t i = 0; i < (1 + 2 + 4 + 8) * perBlock + 1; ++i) {
    void* p = QvArenaAlloc(ps, 8);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(KindOf(ps, p), kQvBlockFixed);
    items.push_back(p);
  }
  auto* last = static_cast<uint8_t*>(items.back());
  std::memset(last, 0x5A, 8);
  const QvFixedPool* tailPool = &ps->descriptors[ps->blockMap[(last - ps->arenaBase) / kQvArenaBlockBytes].pool];
  ASSERT_EQ(tailPool->base, last);
  ASSERT_LT(FreeBlocksInMap(ps), 3);
  const int committed = ps->committedBlocks;
  // 150,000 bytes need three blocks: taken from the 16-block pool's tail.
  auto* big = static_cast<uint8_t*>(QvArenaAlloc(ps, 150000));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(KindOf(ps, big), kQvBlockRandom);
  EXPECT_GT(big, last);
  EXPECT_LE(tailPool->end, big);
  EXPECT_EQ(ps->committedBlocks, committed);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(last[i], 0x5A);
  EXPECT_EQ(QvArenaVerify(ps), 0);
  std::memset(big, 0xA5, 150000);
  EXPECT_GT(QvArenaFree(ps, big), 0u);
  for (void* p : items) EXPECT_EQ(QvArenaFree(ps, p), 8u);
  for (void* p : fill) EXPECT_GT(QvArenaFree(ps, p), 0u);
  QvArenaTrim(ps);
  EXPECT_EQ(QvArenaVerify(ps), 0);
}

TEST(ArenaPools, ReserveAtAWantedAddress) {
  Arena scout;
  ASSERT_TRUE(scout.ok);
  const uintptr_t where = reinterpret_cast<uintptr_t>(scout->arenaBase);
  QvArenaDestroy(scout.get());
  std::unique_ptr<QvPoolState> ps(new QvPoolState);
  // Any address inside the first block rounds down to it.
  ASSERT_TRUE(QvArenaReserve(ps.get(), where + 1234, 64u << 20));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ps->arenaBase), where);
  std::unique_ptr<QvPoolState> again(new QvPoolState);
  EXPECT_FALSE(QvArenaReserve(again.get(), where, 64u << 20)) << "the range is taken";
  EXPECT_EQ(again->arenaBase, nullptr);
  QvArenaDestroy(ps.get());
  EXPECT_FALSE(QvArenaReserve(again.get(), kAnywhere, 12345)) << "not a whole number of blocks";
}

TEST(ArenaPools, ReserveSearchSkipsTakenAddressesAndKeepsToItsBound) {
  constexpr uint32_t kBytes = 64u << 20;
  constexpr uint64_t kStep = 64u << 20;
  Arena taken(kBytes);
  ASSERT_TRUE(taken.ok);
  const uint64_t first = reinterpret_cast<uintptr_t>(taken->arenaBase);
  // The first candidate is taken: the search goes on by whole steps from it.
  std::unique_ptr<QvPoolState> ps(new QvPoolState);
  ASSERT_TRUE(QvArenaReserveSearch(ps.get(), first, kStep, first + 64 * kStep, kBytes));
  const uint64_t got = reinterpret_cast<uintptr_t>(ps->arenaBase);
  EXPECT_GT(got, first);
  EXPECT_EQ((got - first) % kStep, 0u);
  EXPECT_LE(got + kBytes, first + 64 * kStep);
  QvArenaDestroy(ps.get());
  // A bound that leaves room for the taken candidate only: nothing, and the state is zeroed.
  std::unique_ptr<QvPoolState> none(new QvPoolState);
  EXPECT_FALSE(QvArenaReserveSearch(none.get(), first, kStep, first + kBytes, kBytes));
  EXPECT_EQ(none->arenaBase, nullptr);
  // No step, or a start at 0: no search at all.
  EXPECT_FALSE(QvArenaReserveSearch(none.get(), first, 0, first + 64 * kStep, kBytes));
  EXPECT_FALSE(QvArenaReserveSearch(none.get(), 0, kStep, 64 * kStep, kBytes));
  // Past the highest address an application may use: nothing.
  EXPECT_FALSE(QvArenaReserveSearch(none.get(), ~uint64_t(0) - kStep, kStep, ~uint64_t(0), kBytes));
}

// ---------------------------------------------------------------------------------------------
// Hash set

struct Named {
  char pad[10];
  char text[22];
};

TEST(ArenaHashSet, InsertFindDuplicateAndRehash) {
  Arena a;
  ASSERT_TRUE(a.ok);
  QvPoolState* ps = a.get();
  QvStrHashSet set;
  ASSERT_TRUE(QvHashSetInit(ps, &set, 507, 10));
  EXPECT_EQ(set.bucketCount, 507);
  EXPECT_EQ(QvHashSetHash("ab"), uint32_t('a') * 33 + 'b');
  // 18 keys that share one bucket: the 18th insert finds 17 there and doubles the table.
  std::vector<Named> items;
  const uint32_t target = QvHashSetHash("key0") % 507;
  for (int i = 0; items.size() < 18; ++i) {
    Named n{};
    std::snprintf(n.text, sizeof(n.text), "key%d", i);
    if (QvHashSetHash(n.text) % 507 == target) items.push_back(n);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(QvHashSetInsert(ps, &set, &items[i])) << i;
    EXPECT_EQ(set.bucketCount, i < 17 ? 507 : 1013) << i;
  }
  EXPECT_EQ(set.count, 18u);
  for (Named& n : items) EXPECT_EQ(QvHashSetFind(&set, n.text), &n);
  Named twin = items[3];
  EXPECT_FALSE(QvHashSetInsert(ps, &set, &twin)) << "an equal key is not inserted twice";
  EXPECT_EQ(set.count, 18u);
  EXPECT_EQ(QvHashSetFind(&set, "absent"), nullptr);
  QvHashSetClear(ps, &set);
  EXPECT_EQ(set.count, 0u);
  EXPECT_EQ(QvHashSetFind(&set, items[0].text), nullptr);
  QvHashSetDestroy(ps, &set);
  EXPECT_EQ(ps->allocations, 1u) << "every bucket and the array went back";
  EXPECT_EQ(QvArenaVerify(ps), 0);
}

}  // namespace
