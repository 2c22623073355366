// QvNew heap core: run configuration, placement of the range, committing and uncommitting block
// runs, tail reclaim, shut-down, compaction, trimming, printers and the multi-threaded lock.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/platform/QvVirtualMemory.h"
#include "heap_test_util.h"

using namespace heaptest;

namespace {

// The lines of /proc/self/maps that start at the given address.
std::string MapsLineAt(const void* start) {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "%lx-", (unsigned long)(uintptr_t)start);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// Runs fn in a child process; true when the child exits 0 within the time limit.
template <typename Fn>
bool RunInChild(Fn fn, int seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

}  // namespace

TEST(QvNewCore, FreshHeapCarriesDefaultsAndHeapVersion) {
  QvNew* h = QvNew::Create();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->m_config.MultiThreaded);
  EXPECT_FALSE(h->m_config.TraceEnabled || h->m_config.TopDownDesired || h->m_config.MallocOnFailure ||
               h->m_config.LockVirtualMemory);
  EXPECT_EQ(h->m_config.NUMANode, -1);
  EXPECT_EQ(h->m_config.AllocationGranularity, 65536u);
  EXPECT_EQ(h->m_config.NumberOfRandomPools, 14u);
  EXPECT_EQ(h->m_config.NumberOfFixedPools, 64u);
  EXPECT_EQ(h->m_config.MaximumFixedAlloc, 256u);
  EXPECT_EQ(h->m_config.DesiredVMBlocks, 16384u);
  EXPECT_EQ(h->m_config.DesiredVMAddress, 0u);
  EXPECT_EQ(h->m_version.ReleaseKind, 2u);
  EXPECT_EQ(h->m_version.PackedVersion, 0x04010001u);
  EXPECT_EQ(h->m_version.BuildDate, 20230417u);
  EXPECT_EQ(h->m_version.BuildTime, 125600u);
  EXPECT_EQ(h->m_rangeStart, nullptr);
  // No range yet: allocation gives nothing, and a foreign pointer goes back to the system allocator.
  EXPECT_EQ(QvNew::Alloc(h, 16), nullptr);
  EXPECT_EQ(QvNew::Free(h, malloc(32)), 0u);
  QvNew::Destroy(h);
}

struct RunConfigCase {
  uint32_t blocks;
  uint64_t rangeBytes;
  uint32_t freeAfterInit;
};

void PrintTo(const RunConfigCase& c, std::ostream* os) { *os << c.blocks << " blocks"; }

class QvNewRunConfig : public ::testing::TestWithParam<RunConfigCase> {};

TEST_P(QvNewRunConfig, InitLaysOutTheRangeAtTheWantedAddress) {
  const RunConfigCase& tc = GetParam();
  Heap h(QvNewRunConfiguration(tc.blocks, 0));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((uintptr_t)h->m_rangeStart, (uintptr_t)QvNEW_RUN_ADDRESS);
  EXPECT_EQ(h->m_rangeSize, tc.rangeBytes);
  EXPECT_EQ(h->m_rangeEnd, h->m_rangeStart + tc.rangeBytes);
  EXPECT_EQ(h->m_numBlocks, tc.blocks);
  EXPECT_EQ(h->m_freeBlocks, tc.freeAfterInit);
  EXPECT_EQ(h->m_lowestFree, 4u);
  const uint8_t kinds[4] = {QvBLOCK_COMMIT_ARRAY, QvBLOCK_RANDOM_ARRAY, QvBLOCK_FIXED_ARRAY, QvBLOCK_FIXED_ARRAY};
  const uint8_t continues[4] = {0, 0, 1, 0};
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(h->m_commit[b].kind, kinds[b]) << b;
    EXPECT_EQ(h->m_commit[b].continues, continues[b]) << b;
    EXPECT_EQ(h->m_commit[b].poolIndex, 0) << b;
  }
  EXPECT_EQ(h->m_commit[4].kind, QvBLOCK_FREE);
  EXPECT_EQ((uint8_t*)h->m_random, h->m_rangeStart + 65536);
  EXPECT_EQ((uint8_t*)h->m_fixed, h->m_rangeStart + 2 * 65536);
  EXPECT_EQ((uint8_t*)h->m_classLists, (uint8_t*)h->m_fixed + 1028 * 80);
  EXPECT_EQ(h->m_classCurrent, h->m_classLists + 64);
  EXPECT_EQ(h->m_commitArraySize, 65536u);
  EXPECT_EQ(h->m_randomArraySize, 65536u);
  EXPECT_EQ(h->m_fixedArraySize, 131072u);
  // One read-write anonymous mapping covers the whole range.
  std::string line = MapsLineAt(h->m_rangeStart);
  char expect[64];
  snprintf(expect, sizeof expect, "%lx-%lx rw-p", (unsigned long)(uintptr_t)h->m_rangeStart,
           (unsigned long)(uintptr_t)h->m_rangeEnd);
  EXPECT_EQ(line.rfind(expect, 0), 0u) << line;
  ExpectHeapClean(h.get());
}

INSTANTIATE_TEST_SUITE_P(Blocks, QvNewRunConfig,
                         ::testing::Values(RunConfigCase{16384, 1ull << 30, 16380},
                                           RunConfigCase{6144, 384ull << 20, 6140}));

TEST(QvNewCore, RangeLandsElsewhereWhenTheWantedAddressIsTaken) {
  void* blocker = mmap((void*)(uintptr_t)QvNEW_RUN_ADDRESS, 65536, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, (void*)(uintptr_t)QvNEW_RUN_ADDRESS);
  {
    Heap h(QvNewRunConfiguration(QvNEW_RUN_BLOCKS_NO_OPRA, 0));
    ASSERT_TRUE(h.ok());
    EXPECT_NE((uintptr_t)h->m_rangeStart, (uintptr_t)QvNEW_RUN_ADDRESS);
    void* p = QvNew::Alloc(h.get(), 100);
    void* q = QvNew::Alloc(h.get(), 100000);
    ASSERT_TRUE(h->Contains(p) && h->Contains(q));
    memset(p, 1, 100);
    memset(q, 2, 100000);
    EXPECT_EQ(QvNew::Free(h.get(), p), 104u);
    EXPECT_EQ(QvNew::Free(h.get(), q), 100000u);
    ExpectHeapClean(h.get());
  }
  munmap(blocker, 65536);
}

TEST(QvNewCore, TopDownIgnoresTheWantedAddress) {
  QvNewConfig c = SmallConfig(64);
  c.TopDownDesired = 1;
  c.DesiredVMAddress = QvNEW_RUN_ADDRESS;
  Heap h(c);
  ASSERT_TRUE(h.ok());
  EXPECT_NE((uintptr_t)h->m_rangeStart, (uintptr_t)QvNEW_RUN_ADDRESS);
}

TEST(QvNewCore, RangeSizeIsRoundedUpToWhole64KiB) {
  // 17 blocks of a granularity below 64 KiB; granularities below the system page size are refused
  // (another test), so only those the system takes here are tried (macOS: 16 KiB pages).
  struct Case {
    uint32_t granularity;
    uint64_t rangeSize;
    uint32_t numBlocks;
  } const cases[] = {{4096, 131072, 32}, {16384, 327680, 20}};
  int tried = 0;
  for (const Case& k : cases) {
    if (k.granularity < QvVmPageSize()) continue;
    SCOPED_TRACE(k.granularity);
    ++tried;
    QvNewConfig c = SmallConfig(17, 0, 0);
    c.AllocationGranularity = k.granularity;
    Heap h(c);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->m_rangeSize, k.rangeSize);
    EXPECT_EQ(h->m_numBlocks, k.numBlocks);
    EXPECT_EQ(h->m_freeBlocks, k.numBlocks - 1);
  }
  EXPECT_GT(tried, 0);
}

TEST(QvNewCore, InvalidConfigurationsAreRefused) {
  struct Case {
    const char* name;
    void (*edit)(QvNewConfig&);
  };
  const Case cases[] = {
      {"granularity not a power of two", [](QvNewConfig& c) { c.AllocationGranularity = 65536 + 4096; }},
      {"granularity below the page size", [](QvNewConfig& c) { c.AllocationGranularity = 1024; }},
      {"no blocks", [](QvNewConfig& c) { c.DesiredVMBlocks = 0; }},
      {"fixed pool index beyond 16 bits", [](QvNewConfig& c) { c.NumberOfFixedPools = 70000; }},
      {"random pool index beyond 16 bits", [](QvNewConfig& c) { c.NumberOfRandomPools = 70000; }},
  };
  for (const Case& tc : cases) {
    QvNewConfig c = SmallConfig(64);
    tc.edit(c);
    Heap h(c);
    EXPECT_FALSE(h.ok()) << tc.name;
    EXPECT_EQ(h->m_rangeStart, nullptr) << tc.name;
  }
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(QvNew::Init(h.get(), 64, 0, -1)) << "a heap with a range cannot be initialised again";
}

// Block layout of a heap without pools: block 0 holds the commit block array, 1 .. 15 are free.
struct CommitCase {
  const char* name;
  std::vector<int> committed;  // blocks committed before the request (single-block runs)
  uint64_t sizeBlocks;
  uint64_t minimumBlocks;
  int expectFirst;  // -1: null
  uint64_t expectBlocks;
  bool expectError3;
};

TEST(QvNewCore, CommitBlocksTable) {
  const CommitCase cases[] = {
      {"exact fit of everything free", {}, 15, 15, 1, 15, false},
      {"lowest fitting run", {1, 2}, 3, 3, 3, 3, false},
      {"more than free: shrinks to what is free", {}, 20, 10, 1, 15, false},
      {"more than free: below the minimum", {}, 20, 16, -1, 0, true},
      {"fragmented: falls back to the minimum", {2, 4, 6, 8, 10, 12, 14}, 3, 1, 1, 1, false},
      {"fragmented: no run even at the minimum", {2, 4, 6, 8, 10, 12, 14}, 3, 2, -1, 0, false},
      {"fragmented, run at the top", {2, 4, 6, 8}, 6, 6, 9, 6, false},
  };
  for (const CommitCase& tc : cases) {
    QvNewConfig c = SmallConfig(16, 0, 0);
    Heap h(c, true);
    ASSERT_TRUE(h.ok());
    h->m_config.TraceEnabled = 1;
    // Build the pattern: commit every free block one at a time, then uncommit those not wanted.
    std::vector<void*> runs;
    for (;;) {
      uint64_t one = 65536;
      void* r = QvNew::CommitBlocks(h.get(), &one, 65536, QvBLOCK_RANDOM_ARRAY, 0);
      if (r == nullptr) break;
      runs.push_back(r);
    }
    for (void* r : runs) {
      int b = (int)h->BlockOf(r);
      bool keep = false;
      for (int k : tc.committed) keep |= (k == b);
      if (!keep) {
        EXPECT_EQ(QvNew::UncommitBlocks(h.get(), r), 1u);
      }
    }
    TakeCaptured();
    uint64_t size = tc.sizeBlocks * 65536;
    void* r = QvNew::CommitBlocks(h.get(), &size, tc.minimumBlocks * 65536, QvBLOCK_RANDOM_POOL, 7);
    std::string text = TakeCaptured();
    if (tc.expectFirst < 0) {
      EXPECT_EQ(r, nullptr) << tc.name;
    } else {
      ASSERT_NE(r, nullptr) << tc.name;
      EXPECT_EQ(h->BlockOf(r), (uint32_t)tc.expectFirst) << tc.name;
      EXPECT_EQ(size, tc.expectBlocks * 65536) << tc.name;
      for (uint64_t i = 0; i < tc.expectBlocks; ++i) {
        const CommitBlock& e = h->m_commit[tc.expectFirst + i];
        EXPECT_EQ(e.kind, QvBLOCK_RANDOM_POOL) << tc.name;
        EXPECT_EQ(e.poolIndex, 7) << tc.name;
        EXPECT_EQ(e.continues, i + 1 < tc.expectBlocks ? 1 : 0) << tc.name;
      }
    }
    EXPECT_EQ(text.find("[error 3]") != std::string::npos, tc.expectError3) << tc.name << ": " << text;
    uint32_t free = 0;
    for (uint32_t b = 0; b < h->m_numBlocks; ++b) free += h->m_commit[b].kind == QvBLOCK_FREE;
    EXPECT_EQ(free, h->m_freeBlocks) << tc.name;
    EXPECT_EQ(h->m_lowestFree, QvNew::FirstFreeBlock(h.get())) << tc.name;
  }
}

TEST(QvNewCore, UncommitInTheMiddleOfARunEndsTheEarlierPart) {
  Heap h(SmallConfig(16, 0, 0));
  ASSERT_TRUE(h.ok());
  uint64_t size = 6 * 65536;
  uint8_t* run = (uint8_t*)QvNew::CommitBlocks(h.get(), &size, size, QvBLOCK_RANDOM_POOL, 3);
  ASSERT_EQ(h->BlockOf(run), 1u);
  EXPECT_EQ(h->m_lowestFree, 7u);
  memset(run, 0x5A, size);
  EXPECT_EQ(QvNew::UncommitBlocks(h.get(), run + 3 * 65536), 3u);
  EXPECT_EQ(h->m_commit[3].continues, 0);
  EXPECT_EQ(h->m_commit[3].kind, QvBLOCK_RANDOM_POOL);
  for (int b = 4; b <= 6; ++b) EXPECT_EQ(h->m_commit[b].kind, QvBLOCK_FREE) << b;
  EXPECT_EQ(h->m_lowestFree, 4u);
  EXPECT_EQ(h->m_freeBlocks, 15u - 6u + 3u);
  EXPECT_TRUE(AllZero(run + 3 * 65536, 3 * 65536));
  EXPECT_EQ(run[0], 0x5A);
  EXPECT_EQ(run[3 * 65536 - 1], 0x5A);
  // The rest of the run goes as one piece.
  EXPECT_EQ(QvNew::UncommitBlocks(h.get(), run), 3u);
  EXPECT_EQ(h->m_freeBlocks, 15u);
  EXPECT_EQ(h->m_lowestFree, 1u);
  // Nothing to give back: a free block, an address off a block boundary, one outside the range.
  EXPECT_EQ(QvNew::UncommitBlocks(h.get(), run), 0u);
  EXPECT_EQ(QvNew::UncommitBlocks(h.get(), run + 8), 0u);
  EXPECT_EQ(QvNew::UncommitBlocks(h.get(), &size), 0u);
}

TEST(QvNewCore, UncommitPoolChecksTheRunBelongsToThePool) {
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  void* p = QvNew::Alloc(h.get(), 1000);  // random pool record 0
  ASSERT_NE(p, nullptr);
  RandomPool saved = h->m_random[0];
  // A record that points at another pool's run is not given back.
  h->m_random[1] = saved;
  h->m_random[1].start = saved.start;
  EXPECT_EQ(QvNew::UncommitPool(h.get(), QvBLOCK_RANDOM_POOL, 1), 0u);
  EXPECT_EQ(EntryOf(h.get(), p).kind, QvBLOCK_RANDOM_POOL);
  memset(&h->m_random[1], 0, sizeof(RandomPool));
  EXPECT_EQ(QvNew::Free(h.get(), p), 1000u);
}

// A class's first pool that was emptied (reset to its bump area) keeps its first granule when tail
// reclaim strips idle tails, so its later release never touches the blocks another pool took.
TEST(QvNewCore, TailReclaimNeverStripsAResetPoolOfItsRun) {
  QvNewConfig c = SmallConfig(256, 64, 16);
  Heap h(c, true);
  ASSERT_TRUE(h.ok());
  h->m_config.TraceEnabled = 1;
  // Pool A (slot 0, class 0): 9 blocks right after the heap's arrays.
  void* a = QvNew::Alloc(h.get(), 8);
  FixedSizePool* poolA = &h->m_fixed[0];
  ASSERT_EQ(poolA->start, (uint8_t*)a);
  ASSERT_EQ(h->BlockOf(a), 3u);
  EXPECT_EQ(QvNew::Free(h.get(), a), 8u);
  EXPECT_EQ(poolA->pNextMax, poolA->start) << "reset to all-bump";
  EXPECT_EQ(poolA->allocated, 0u);
  // Fill the rest of the range with one pool per class: 27 pools of 9 blocks leave block 255.
  std::vector<void*> keep;
  for (uint32_t cls = 1; cls <= 27; ++cls) keep.push_back(QvNew::Alloc(h.get(), (cls + 1) * 8));
  ASSERT_EQ(h->m_freeBlocks, 1u);
  // Empty and release one pool in the middle: 9 + 1 free blocks, no run of 10.
  EXPECT_EQ(QvNew::Free(h.get(), keep[0]), 16u);
  keep.erase(keep.begin());
  QvNew::ReleaseFixedPool(h.get(), 1);
  ASSERT_EQ(h->m_freeBlocks, 10u);
  TakeCaptured();
  // A random pool of at least 10 blocks: only tail reclaim makes room.
  uint8_t* big = (uint8_t*)QvNew::AllocRandom(h.get(), 600 * 1024);
  ASSERT_NE(big, nullptr);
  std::string text = TakeCaptured();
  char expect[128];
  snprintf(expect, sizeof expect, "QvNew, Shrinking fixedBlock (8)  at %p by 524288 bytes\n", (void*)poolA->start);
  EXPECT_NE(text.find(expect), std::string::npos) << text;
  EXPECT_NE(text.find("[error 1]"), std::string::npos);
  // Pool A kept block 3; the random pool took blocks from 4 on.
  EXPECT_EQ(h->m_commit[3].kind, QvBLOCK_FIXED_POOL);
  EXPECT_EQ(h->m_commit[3].continues, 0);
  EXPECT_EQ(h->BlockOf(big), 4u);
  EXPECT_EQ(poolA->pEndOfMemory, poolA->start + 65536);
  memset(big, 0xC3, 600 * 1024);
  // Compact releases the empty pool A: only its own block goes.
  QvNew::Compact(h.get(), true);
  EXPECT_EQ(poolA->start, nullptr);
  EXPECT_EQ(h->m_commit[3].kind, QvBLOCK_FREE);
  EXPECT_EQ(EntryOf(h.get(), big).kind, QvBLOCK_RANDOM_POOL);
  for (size_t i = 0; i < 600 * 1024; i += 4096) ASSERT_EQ(big[i], 0xC3) << i;
  ExpectHeapClean(h.get());
  for (void* p : keep) EXPECT_NE(QvNew::Free(h.get(), p), 0u);
  EXPECT_EQ(QvNew::Free(h.get(), big), 600u * 1024);
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

TEST(QvNewCore, ShutdownUnmapsTheRangeAndLaterReleasesStaySafe) {
  QvNew* h = QvNew::Create();
  h->m_config = SmallConfig(64);
  h->m_print = CaptureMessage;
  h->m_config.TraceEnabled = 1;
  ASSERT_TRUE(QvNew::Init(h, 64, 0, -1));
  g_AllocQvNew = h;
  uint8_t* start = h->m_rangeStart;
  void* stale = QvNew::Alloc(h, 40);
  EXPECT_FALSE(MapsLineAt(start).empty());
  TakeCaptured();
  QvNew::Shutdown(h);
  char expect[96];
  snprintf(expect, sizeof expect, "Released 4,194,304 bytes at %p\n", (void*)start);
  EXPECT_NE(TakeCaptured().find(expect), std::string::npos);
  EXPECT_EQ(h->m_rangeStart, nullptr);
  EXPECT_EQ(g_AllocQvNew, nullptr);
  EXPECT_TRUE(MapsLineAt(start).empty());
  // The standard release path for system allocator pointers; the heap's own stale pointer is
  // recognised and never reaches free().
  EXPECT_EQ(QvNew::Free(h, malloc(64)), 0u);
  EXPECT_EQ(QvNew::Free(h, stale), 0u);
  QvNew::Shutdown(h);  // twice is harmless
  QvNew::Destroy(h);
}

TEST(QvNewCore, PrintersReportOnlyWithTrace) {
  for (int trace = 0; trace <= 1; ++trace) {
    QvNewConfig c = QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0);
    c.TraceEnabled = (uint8_t)trace;
    TakeCaptured();
    {
      Heap h(c, true);
      ASSERT_TRUE(h.ok());
      void* p = QvNew::Alloc(h.get(), (uint64_t)1 << 32);  // refused
      EXPECT_EQ(p, nullptr);
    }
    std::string text = TakeCaptured();
    if (trace) {
      EXPECT_EQ(text.rfind("Allocated 1,073,741,824 bytes at 0x10050000\n", 0), 0u) << text;
      EXPECT_NE(text.find("[error 2]"), std::string::npos) << text;
      EXPECT_NE(text.find("Released 1,073,741,824 bytes at 0x10050000\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST(QvNewCore, DefaultErrorPrinterText) {
  fflush(stdout);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(1);
  dup2(fds[1], 1);
  QvNewDefaultErrorPrinter("QvNew", 123, 3);
  QvNewDefaultMessagePrinter("QvNew", 1, "x=%d %s\n", 5, "y");
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  char buf[256] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "Error 3 occurred in file QvNew at line 123x=5 y\n");
}

TEST(QvNewCore, InitReportsAMappingFailure) {
  if (kAsan) GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizer's shadow memory";
  bool ok = RunInChild(
      [] {
        struct rlimit lim {};
        // Room for what the process maps now plus a little, never for a 1 GiB range.
        std::ifstream status("/proc/self/status");
        std::string line;
        uint64_t vmKb = 0;
        while (std::getline(status, line))
          if (line.rfind("VmSize:", 0) == 0) vmKb = std::stoull(line.substr(7));
        lim.rlim_cur = lim.rlim_max = (vmKb + 64 * 1024) * 1024;
        if (setrlimit(RLIMIT_AS, &lim) != 0) return false;
        QvNew* h = QvNew::Create();
        h->m_config = QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0);
        h->m_config.TraceEnabled = 1;
        h->m_print = CaptureMessage;
        bool init = QvNew::Init(h, QvNEW_RUN_BLOCKS, h->m_config.DesiredVMAddress, -1);
        std::string text = TakeCaptured();
        bool reported = text.find("Error allocating virtual memory at ") != std::string::npos &&
                        text.find(", for size of 1073741824 bytes.\n") != std::string::npos;
        bool clean = h->m_rangeStart == nullptr;
        QvNew::Destroy(h);
        return !init && reported && clean;
      },
      60);
  EXPECT_TRUE(ok);
}

TEST(QvNewCore, CompactReleasesEmptyPoolsAndSortsFreeLists) {
  Heap h(SmallConfig(512));
  ASSERT_TRUE(h.ok());
  const uint32_t freeAfterInit = h->m_freeBlocks;
  // Class 0: 1000 slots; class 5: one pool that empties; a random pool that empties.
  std::vector<uint8_t*> small;
  for (int i = 0; i < 1000; ++i) small.push_back((uint8_t*)QvNew::Alloc(h.get(), 8));
  void* other = QvNew::Alloc(h.get(), 48);
  void* first48 = other;
  void* big1 = QvNew::Alloc(h.get(), 5000);
  void* big2 = QvNew::Alloc(h.get(), 7000);
  FixedSizePool* p0 = &h->m_fixed[0];
  // Keep slots 0, 10 and 20; free the rest from the top down, odd slots first.
  for (int i = 999; i >= 0; --i)
    if (i != 0 && i != 10 && i != 20 && i % 2 == 1) QvNew::Free(h.get(), small[i]);
  for (int i = 998; i >= 0; i -= 2)
    if (i != 0 && i != 10 && i != 20) QvNew::Free(h.get(), small[i]);
  QvNew::Free(h.get(), other);
  QvNew::Free(h.get(), big1);
  // A random block freed but the pool not empty: the pool stays.
  EXPECT_EQ(h->m_randomPoolsAllocated, 1u);
  EXPECT_EQ(h->m_fixedPoolsAllocated, 2u) << "the emptied class-5 pool is first of its class and stays";
  (void)first48;
  QvNew::Free(h.get(), big2);
  EXPECT_EQ(h->m_randomPoolsAllocated, 0u) << "a wholly free random pool goes at once";
  QvNew::Compact(h.get(), true);
  EXPECT_EQ(h->m_fixedPoolsAllocated, 1u);
  EXPECT_EQ(h->m_classLists[5], nullptr);
  // Slots 0, 10, 20 allocated: the bump pointer drops to just above slot 20; the 18 free slots
  // below it are on the lists in ascending order.
  EXPECT_EQ(p0->pNextMax, small[20] + 8);
  std::vector<uint8_t*> nodes;
  for (uint8_t* head : {p0->pFreeList, p0->pFreeList2})
    for (uint8_t* n = head; n != nullptr; n = *(uint8_t**)n) nodes.push_back(n);
  EXPECT_EQ(nodes.size(), 18u);
  for (uint8_t* head : {p0->pFreeList, p0->pFreeList2})
    for (uint8_t* n = head; n != nullptr && *(uint8_t**)n != nullptr; n = *(uint8_t**)n) EXPECT_LT(n, *(uint8_t**)n);
  EXPECT_TRUE(AllZero(p0->pNextMax, (size_t)(p0->pEndOfMemory - p0->pNextMax)));
  EXPECT_EQ(h->m_freeBlocks, freeAfterInit - 9);
  ExpectHeapClean(h.get());
  for (int i : {0, 10, 20}) EXPECT_EQ(QvNew::Free(h.get(), small[i]), 8u);
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

TEST(QvNewCore, TrimTimedWorksInSlices) {
  struct Case {
    const char* name;
    bool pastDeadline;
  };
  for (const Case& tc : {Case{"deadline passed: one step per call", true}, Case{"far deadline", false}}) {
    Heap h(SmallConfig(512, 8, 8));
    ASSERT_TRUE(h.ok());
    // Three random pools (two of them keep a block) and two fixed pools, one of them empty.
    void* r0 = QvNew::AllocRandom(h.get(), 1500000);
    void* r1 = QvNew::AllocRandom(h.get(), 3000000);
    void* r2 = QvNew::AllocRandom(h.get(), 6000000);
    ASSERT_EQ(h->m_randomPoolsAllocated, 3u);
    QvNew::Free(h.get(), r1);  // pool 1 goes at once; the last pool moves into its record
    ASSERT_EQ(h->m_randomPoolsAllocated, 2u);
    void* s = QvNew::Alloc(h.get(), 16);
    void* t = QvNew::Alloc(h.get(), 24);
    QvNew::Free(h.get(), t);  // class 2's first pool stays, empty
    QvNewCursor cursor{};
    QvNewDeadline deadline{0, tc.pastDeadline ? 0 : QvNewMonotonicRawNanos() + 60ull * 1000000000ull};
    int calls = 0;
    while (!cursor.done && calls < 100) {
      QvNew::TrimTimed(h.get(), &deadline, &cursor);
      ++calls;
    }
    EXPECT_TRUE(cursor.done) << tc.name;
    EXPECT_EQ(cursor.list, 1u) << tc.name;
    if (tc.pastDeadline)
      // Each random pool, then each fixed slot on the second list, a call that finds the pass done
      // and switches to the first list, each slot again, and a last call that sets the flag.
      EXPECT_EQ(calls, 2 + 8 + 1 + 8 + 1) << tc.name;
    else
      EXPECT_EQ(calls, 2) << tc.name;  // the first pass switches to the first list, the second ends
    EXPECT_EQ(h->m_fixedPoolsAllocated, 1u) << tc.name;
    EXPECT_EQ(h->m_randomPoolsAllocated, 2u) << tc.name;
    QvNew::TrimTimed(h.get(), &deadline, &cursor);  // done: nothing happens
    ExpectHeapClean(h.get());
    QvNew::Free(h.get(), r0);
    QvNew::Free(h.get(), r2);
    QvNew::Free(h.get(), s);
    EXPECT_EQ(h->m_netAllocCount, 0u);
  }
}

// Compaction of a multi-threaded heap maps scratch memory while holding the heap's lock; it must
// not wait for that lock again.
TEST(QvNewCore, MultiThreadedCompactFinishes) {
  bool ok = RunInChild(
      [] {
        QvNewConfig c = SmallConfig(256);
        c.MultiThreaded = 1;
        Heap h(c);
        if (!h.ok()) return false;
        std::vector<void*> v;
        for (int i = 0; i < 5000; ++i) v.push_back(QvNew::Alloc(h.get(), 24));
        for (size_t i = 0; i < v.size(); i += 3) QvNew::Free(h.get(), v[i]);
        QvNew::Compact(h.get(), true);
        int problems = QvNew::Verify(h.get());
        QvNewCursor cursor{};
        QvNewDeadline far{0, QvNewMonotonicRawNanos() + 60ull * 1000000000ull};
        while (!cursor.done) QvNew::TrimTimed(h.get(), &far, &cursor);
        return problems == 0 && h->m_spinLock == 0;
      },
      30);
  EXPECT_TRUE(ok);
}
