// The fuzz targets' kept run heap (FuzzRunHeap.h): which requests it serves, that an input which
// gives everything back leaves it as set-up made it, and that it hides no fault: a block never
// given back, a write past either end of a block and the release of a pointer that is no block
// each end the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "FuzzRunHeap.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The operators as the decoder reaches them; the optimiser may not drop a pair.
void* Take(size_t n) {
  void* p = ::operator new(n, std::nothrow);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

TEST(FuzzRunHeap, LargeRequestsComeFromTheHeapWhileItIsInstalled) {
  struct Case {
    size_t bytes;
    bool installed;
    bool fromHeap;
  };
  const Case cases[] = {
      {1, true, false},
      {fuzzheap::kLargeRequest - 1, true, false},
      {fuzzheap::kLargeRequest, true, true},
      {size_t(6) << 20, true, true},
      {size_t(6) << 20, false, false},
  };
  QvNew* heap = fuzzheap::Heap();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, heap installed " << c.installed);
    if (c.installed) fuzzheap::Enter();
    uint8_t* p = static_cast<uint8_t*>(Take(c.bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap->Contains(p), c.fromHeap);
    if (c.fromHeap) {
      EXPECT_EQ(p[0] | p[c.bytes - 1], 0);  // fresh memory of the heap reads as zero
    }
    ::operator delete(p);
    if (c.installed) {
      uint64_t bytes = 0;
      EXPECT_EQ(fuzzheap::Leave(&bytes), 0u);
    }
  }
}

TEST(FuzzRunHeap, AnInputThatGivesEverythingBackLeavesTheHeapAsItWas) {
  // Blocks of several pools (the second is larger than a first pool), some released out of
  // order; the next input finds the same heap, so the same requests land at the same places.
  const size_t sizes[] = {size_t(3) << 20, size_t(5) << 20, 40000, size_t(1) << 20};
  std::vector<void*> first, second;
  for (std::vector<void*>* run : {&first, &second}) {
    fuzzheap::RunOnHeap([&] {
      std::vector<void*> taken;
      for (size_t n : sizes) taken.push_back(Take(n));
      run->assign(taken.begin(), taken.end());
      ::operator delete(taken[1]);
      ::operator delete(taken[3]);
      ::operator delete(taken[0]);
      ::operator delete(taken[2]);
    });
  }
  EXPECT_EQ(first, second);
  QvNew* heap = fuzzheap::Heap();
  EXPECT_EQ(heap->m_randomPoolsAllocated, 0u);
  EXPECT_EQ(heap->m_netAllocCount, 0u);
}

TEST(FuzzRunHeapDeathTest, ABlockNeverGivenBackEndsTheProcess) {
  EXPECT_DEATH(fuzzheap::RunOnHeap([] { (void)Take(100000); }), "1 blocks \\(100032 bytes\\) .* never given back");
}

TEST(FuzzRunHeapDeathTest, AWriteOutsideABlockEndsTheProcess) {
  if (!kAddressSanitizer) GTEST_SKIP() << "the guards are checked by the address sanitizer";
  struct Case {
    const char* what;
    ptrdiff_t at;  // from the block's start; the block has 5000 bytes
  };
  const Case cases[] = {{"last byte + 1", 5000}, {"end of the rounding", 5007}, {"first byte - 1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(fuzzheap::RunOnHeap([&] {
                   uint8_t* p = static_cast<uint8_t*>(Take(5000));
                   p[c.at] = 1;
                   ::operator delete(p);
                 }),
                 "use-after-poison");
  }
}

TEST(FuzzRunHeapDeathTest, AReleaseOfNoBlockEndsTheProcess) {
  EXPECT_DEATH(fuzzheap::RunOnHeap([] {
                 void* inside = static_cast<uint8_t*>(Take(8192)) + 64;
                 asm volatile("" : "+r"(inside));
                 ::operator delete(inside);
               }),
               "no block the operators handed out");
}

}  // namespace
