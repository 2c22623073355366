// Seeded randomised stress of the heap against a shadow model: live blocks keep their patterns,
// new memory reads as zero, the counters match the model, and the heap's own verification finds
// nothing, through pool growth, release, exhaustion and compaction.
#include <cstring>
#include <random>
#include <vector>

#include "heap_test_util.h"

using namespace heaptest;

namespace {

// One block in the shadow model: the pointer the heap returned, the size asked for and the fill
// byte written over every byte of it.
struct Live {
  uint8_t* p;
  uint64_t size;
  uint8_t fill;
};

// The byte count the heap is expected to charge for a request: rounded up to a multiple of 8, with
// a request of 0 charged as 8. For example 13 gives (13+7)&~7 = 16, and 16 stays 16. Free's
// result, AllocationSize and m_netAllocBytes are all compared against this.
uint64_t Rounded(uint64_t n) { return n == 0 ? 8 : (n + 7) & ~(uint64_t)7; }

// Compares in chunks of at most 4096 bytes against one static zero buffer, so blocks of up to
// about 1.5 MiB are checked without a buffer of their size. A length of 0 counts as zero.
bool IsZero(const uint8_t* p, uint64_t n) {
  static const uint8_t zeros[4096] = {};
  while (n > 0) {
    uint64_t k = n < sizeof zeros ? n : sizeof zeros;
    if (memcmp(p, zeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

// Every 61st byte and the last one still hold the block's fill.
bool PatternIntact(const Live& b) {
  // Sampling with a stride of 61 keeps the check cheap on large blocks. The last byte is tested on
  // its own because the stride can step past it. A size-0 block has nothing to check and passes.
  for (uint64_t i = 0; i < b.size; i += 61)
    if (b.p[i] != b.fill) return false;
  return b.size == 0 || b.p[b.size - 1] == b.fill;
}

// 70% small requests: one in nine of those is 0..512 (0 included), the rest 1..96. 25% are
// 513..16896 bytes, and 5% are 16 KiB up to about 1.5 MiB more.
uint64_t PickSize(std::mt19937_64& rng) {
  uint64_t r = rng() % 100;
  if (r < 70) return rng() % 9 == 0 ? rng() % 513 : 1 + rng() % 96;  // mostly small
  if (r < 95) return 513 + rng() % (16 * 1024);
  return 16 * 1024 + rng() % (1536 * 1024);
}

struct StressCase {
  uint64_t seed;
  bool multiThreaded;
  uint32_t fixedPools;
};

void PrintTo(const StressCase& c, std::ostream* os) {
  *os << "seed " << c.seed << (c.multiThreaded ? ", multi-threaded" : "") << ", " << c.fixedPools << " fixed pools";
}

class QvNewStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(QvNewStress, ShadowModelAgreesAndVerifyFindsNothing) {
  const StressCase& tc = GetParam();
  QvNewConfig c = SmallConfig(512, tc.fixedPools, 12);
  c.MultiThreaded = tc.multiThreaded;
  Heap h(c);
  ASSERT_TRUE(h.ok());
  std::mt19937_64 rng(tc.seed);
  std::vector<Live> live;
  uint64_t liveBytes = 0, failures = 0, randomServed = 0, fixedServed = 0;
  const int steps = 40000;
  for (int step = 1; step <= steps; ++step) {
    // Grow toward a few thousand live blocks, with bursts of releases.
    bool alloc = live.empty() || (rng() % 100) < (live.size() < 3000 ? 60u : 40u);
    if (alloc) {
      uint64_t n = PickSize(rng);
      uint8_t* p = (uint8_t*)QvNew::Alloc(h.get(), n);
      if (p == nullptr) {
        // A null result is taken as exhaustion. `continue` skips the counter and checkpoint checks
        // for this step.
        ++failures;  // the heap is full: release a burst
        for (int k = 0; k < 50 && !live.empty(); ++k) {
          size_t i = rng() % live.size();
          ASSERT_TRUE(PatternIntact(live[i])) << "step " << step;
          ASSERT_EQ(QvNew::Free(h.get(), live[i].p), Rounded(live[i].size));
          liveBytes -= Rounded(live[i].size);
          // Swap-remove: the order of `live` does not matter, and this keeps removal
          // constant-time.
          live[i] = live.back();
          live.pop_back();
        }
        continue;
      }
      ASSERT_TRUE(h->Contains(p)) << "step " << step;
      ASSERT_EQ((uintptr_t)p % 8, 0u);
      // Memory must read as zero even when it reuses space freed earlier in the run.
      ASSERT_TRUE(IsZero(p, n)) << "step " << step << " size " << n;
      ASSERT_EQ(QvNew::AllocationSize(h.get(), p), Rounded(n)) << "step " << step;
      (EntryOf(h.get(), p).kind == QvBLOCK_RANDOM_POOL ? randomServed : fixedServed) += 1;
      // The fill is 1..255 and never 0, so a block that was zeroed or handed out again fails
      // PatternIntact.
      uint8_t fill = (uint8_t)(1 + rng() % 255);
      memset(p, fill, n);
      live.push_back(Live{p, n, fill});
      liveBytes += Rounded(n);
    } else {
      size_t i = rng() % live.size();
      ASSERT_TRUE(PatternIntact(live[i])) << "step " << step;
      ASSERT_EQ(QvNew::Free(h.get(), live[i].p), Rounded(live[i].size)) << "step " << step;
      liveBytes -= Rounded(live[i].size);
      live[i] = live.back();
      live.pop_back();
    }
    ASSERT_EQ(h->m_netAllocCount, live.size()) << "step " << step;
    ASSERT_EQ(h->m_netAllocBytes, liveBytes) << "step " << step;
    // Every 4000 steps the whole model is checked. Every 12000 steps a compaction runs first, and
    // every live block must keep its bytes across it.
    if (step % 4000 == 0) {
      if (step % 12000 == 0) QvNew::Compact(h.get(), true);
      for (const Live& b : live) ASSERT_TRUE(PatternIntact(b)) << "step " << step;
      EXPECT_EQ(QvNew::Verify(h.get()), 0) << "step " << step;
      ExpectHeapClean(h.get());
      // Stops at the first checkpoint with any failure, so later steps do not pile up follow-on
      // errors.
      ASSERT_FALSE(HasFailure()) << "step " << step;
    }
  }
  EXPECT_GT(failures, 0u) << "the run reached exhaustion";
  EXPECT_GT(randomServed, 0u);
  EXPECT_GT(fixedServed, 0u);
  for (const Live& b : live) {
    ASSERT_TRUE(PatternIntact(b));
    ASSERT_EQ(QvNew::Free(h.get(), b.p), Rounded(b.size));
  }
  EXPECT_EQ(h->m_netAllocCount, 0u);
  EXPECT_EQ(h->m_netAllocBytes, 0u);
  // Random pools must already be gone once all blocks are freed. Fixed pools are only expected to
  // be gone after the compaction below.
  EXPECT_EQ(h->m_randomPoolsAllocated, 0u);
  QvNew::Compact(h.get(), true);
  EXPECT_EQ(h->m_fixedPoolsAllocated, 0u);
  // With everything released, every 64 KiB block is free except those holding the commit,
  // random-pool and fixed-pool arrays.
  EXPECT_EQ(h->m_freeBlocks,
            h->m_numBlocks - (h->m_commitArraySize + h->m_randomArraySize + h->m_fixedArraySize) / 65536);
  EXPECT_EQ(QvNew::Verify(h.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, QvNewStress,
                         ::testing::Values(StressCase{1, false, 40}, StressCase{0xC0FFEE, false, 1028},
                                           StressCase{20230417, true, 12}));

}  // namespace
