// Heap verification with repair, the timed verification, dump texts against golden output, printing,
// and the search and size operations.
#include <sstream>
#include <string>
#include <vector>

#include "heap_test_util.h"

using namespace heaptest;

namespace {

// Builds expected message text with printf formatting. Output longer than 511 characters is cut
// off.
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Corruption table: poke a pool, expect the result and the text, and check the repair.

struct FixedCorruption {
  const char* name;
  // Damages the pool after the shared setup. It gets the pool and the ten slot pointers.
  void (*poke)(FixedSizePool* p, std::vector<uint8_t*>& s);
  // The result of the first Verify, which reports through CaptureMessage.
  int expect;
  // The exact message expected from that Verify. An empty string means the text is not compared.
  std::string (*text)(FixedSizePool* p, std::vector<uint8_t*>& s);
  int afterRepair;  // the result of a second Verify
};

// Each case gets a fresh heap and the same setup. The first Verify's result and text are checked,
// then a silent second Verify shows what the first one left behind.
TEST(QvNewVerify, FixedPoolCorruptionTable) {
  // Pool of class 3 (32 bytes): slots 0..9 taken, 2 and 5 on the first list (5 first).
  const FixedCorruption cases[] = {
      {"clean", [](FixedSizePool*, std::vector<uint8_t*>&) {}, 0,
       [](FixedSizePool*, std::vector<uint8_t*>&) { return std::string(); }, 0},
      {"first list head at pNextMax",
       [](FixedSizePool* p, std::vector<uint8_t*>&) {
         *(uint8_t**)p->pNextMax = p->pFreeList;
         // Pushes the slot at pNextMax onto the first list. Verify reports it yet returns 0, and
         // the second Verify also finds nothing.
         p->pFreeList = p->pNextMax;
       },
       0,
       [](FixedSizePool*, std::vector<uint8_t*>&) {
         return std::string("QvNew,FixedSizePool,Verify,Error,dwBlockSize 32 pFreeList == pNextMax!\n");
       },
       0},
      {"second list head at pNextMax", [](FixedSizePool* p, std::vector<uint8_t*>&) { p->pFreeList2 = p->pNextMax; }, 0,
       [](FixedSizePool*, std::vector<uint8_t*>&) {
         return std::string("QvNew,FixedSizePool,Verify,Error,dwBlockSize 32 pFreeList2 == pNextMax!\n");
       },
       0},
      {"pNextMax past the end", [](FixedSizePool* p, std::vector<uint8_t*>&) { p->pNextMax = p->pEndOfMemory + 32; }, 1,
       [](FixedSizePool* p, std::vector<uint8_t*>&) {
         // A bump pointer past the end is not repaired: both Verify calls return 1.
         return Fmt("QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld, pNextMax %p > pEndOfMemory %p\n", 32L,
                    (void*)p->pNextMax, (void*)p->pEndOfMemory);
       },
       1},
      {"more allocated than the used span holds", [](FixedSizePool* p, std::vector<uint8_t*>&) { p->allocated = 11; },
       1,
       [](FixedSizePool*, std::vector<uint8_t*>&) {
         // 11 allocated slots of 32 bytes are 352 bytes, but only the ten slots below pNextMax
         // (320 bytes) have ever been handed out.
         return Fmt("QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld,blockAllocation %ld > maxPossibleAllocated %ld\n",
                    32L, 352L, 320L);
       },
       1},
      {"list head outside the pool", [](FixedSizePool* p, std::vector<uint8_t*>&) { p->pFreeList = p->pNextMax + 64; },
       1,
       [](FixedSizePool* p, std::vector<uint8_t*>&) {
         // The valid range ends at pNextMax - 32, the start of the last slot that has been handed
         // out.
         return Fmt("QvNew,FixedSizePool,Verify,Error,pFreeList %p outside of range %p to %p\n", (void*)p->pFreeList,
                    (void*)p->start, (void*)(p->pNextMax - 32));
       },
       1},
      {"first-list node outside the used span",
       [](FixedSizePool* p, std::vector<uint8_t*>&) { *(uint8_t**)p->pFreeList = p->pNextMax + 96; }, 3,
       [](FixedSizePool* p, std::vector<uint8_t*>&) {
         // The head, slot 5, is node 0. Its link is node 1, which now points 96 bytes past
         // pNextMax.
         return Fmt(
             "QvNew,FixedSizePool,Verify,Error,dwBlockSize %ld,block %ld in free list is %p,valid range is %p - %p\n",
             32L, 1L, (void*)(p->pNextMax + 96), (void*)p->start, (void*)p->pNextMax);
       },
       3},
      {"a slot on both lists",
       [](FixedSizePool* p, std::vector<uint8_t*>& s) {
         // Slot 5 taken off the first list, slot 7 counted free and put on the second list in
         // front of slot 2, which is on the first list too: 2 free slots, 3 nodes.
         FixedSizePool::Take(p);
         p->allocated -= 1;
         *(uint8_t**)s[7] = s[2];
         p->pFreeList2 = s[7];
       },
       2, [](FixedSizePool*, std::vector<uint8_t*>&) { return std::string(); }, 2},
      {"a node missing from the lists", [](FixedSizePool* p, std::vector<uint8_t*>& s) { p->pFreeList = s[2]; }, 4,
       [](FixedSizePool* p, std::vector<uint8_t*>& s) {
         // The head now skips slot 5, so the walk finds one free node (slot 2) where the counts
         // call for two. Lowest and highest are both slot 2, and one is missing.
         return Fmt(
             "QvNew,FixedSizePool,Verify,Problem,dwBlockSize %ld,%p,Lowest %p,Highest %p,nFreeBlks %ld,should be "
             "%ld,missing %ld\n",
             32L, (void*)p->start, (void*)s[2], (void*)s[2], 1L, 2L, 1L);
       },
       4},
  };
  for (const FixedCorruption& tc : cases) {
    Heap h(SmallConfig(64));
    ASSERT_TRUE(h.ok());
    std::vector<uint8_t*> s;
    // Ten 32-byte allocations all land in m_fixed[0]. Freeing 2 and then 5 leaves 5 at the head,
    // which the ASSERT confirms before any case pokes the pool.
    for (int i = 0; i < 10; ++i) s.push_back((uint8_t*)QvNew::Alloc(h.get(), 32));
    QvNew::Free(h.get(), s[2]);
    QvNew::Free(h.get(), s[5]);
    FixedSizePool* p = &h->m_fixed[0];
    ASSERT_EQ(p->pFreeList, s[5]);
    tc.poke(p, s);
    std::string expectText = tc.text(p, s);
    // Throws away text captured so far, so only this Verify's output is compared.
    TakeCaptured();
    EXPECT_EQ(FixedSizePool::Verify(p, CaptureMessage), tc.expect) << tc.name;
    std::string text = TakeCaptured();
    if (!expectText.empty()) {
      EXPECT_EQ(text, expectText) << tc.name;
    }
    EXPECT_EQ(FixedSizePool::Verify(p, nullptr), tc.afterRepair) << tc.name;
    if (tc.afterRepair == 0) {
      // After the repair the pool works: every slot it hands out reads as zero.
      for (int i = 0; i < 5; ++i) {
        void* q = QvNew::Alloc(h.get(), 32);
        // A repaired pool must still hand out zeroed slots, or the fix left a dirty or misplaced
        // node on a list.
        EXPECT_TRUE(AllZero(q, 32)) << tc.name;
      }
    }
    // Leave the heap consistent enough to shut down.
    if (tc.expect != 0) p->allocated = 0;
  }
}

// The whole-heap Verify repairs a bad first list by sorting it, and counts the problems.
TEST(QvNewVerify, VerifyRepairsAndCounts) {
  Heap h(SmallConfig(64), true);
  ASSERT_TRUE(h.ok());
  // With TraceEnabled set, Verify's messages appear in the captured text read below.
  h->m_config.TraceEnabled = 1;
  std::vector<uint8_t*> s;
  for (int i = 0; i < 10; ++i) s.push_back((uint8_t*)QvNew::Alloc(h.get(), 32));
  void* r = QvNew::Alloc(h.get(), 4000);
  EXPECT_EQ(QvNew::Verify(h.get()), 0);
  std::string text = TakeCaptured();
  // The 32-byte slots and the 4000-byte block created fixed pool 0 and random pool 0. Pool 1 of
  // each kind was never needed.
  EXPECT_NE(text.find("Random pool 1 is not allocated.\n"), std::string::npos);
  EXPECT_NE(text.find("Fixed pool 1 is not allocated.\n"), std::string::npos);
  EXPECT_EQ(text.find("Random pool 0 is not"), std::string::npos);
  // A first-list node whose link leaves the used span: result 3, the list is cut there by the
  // sort, and the lost slot shows as missing (result 4, not counted) afterwards.
  for (int i : {2, 4, 6}) QvNew::Free(h.get(), s[i]);
  FixedSizePool* p = &h->m_fixed[0];
  *(uint8_t**)s[4] = p->pNextMax + 320;  // list: 6 -> 4 -> (outside)
  TakeCaptured();
  // The whole-heap result counts the pools with problems: here one, the fixed pool.
  EXPECT_EQ(QvNew::Verify(h.get()), 1);
  text = TakeCaptured();
  EXPECT_NE(text.find("Verify error 3 on pool 0, fixup..."), std::string::npos) << text;
  EXPECT_NE(text.find("missing 1"), std::string::npos) << text;
  std::vector<uint8_t*> list;
  for (uint8_t* n = p->pFreeList; n != nullptr; n = *(uint8_t**)n) list.push_back(n);
  // After the repair the list holds only the two reachable nodes, sorted by address: slot 4, then
  // slot 6.
  EXPECT_EQ(list, (std::vector<uint8_t*>{s[4], s[6]}));
  // A random pool whose free-byte count is off by 8.
  h->m_random[0].m_FreeBytes += 8;
  TakeCaptured();
  EXPECT_GE(QvNew::Verify(h.get()), 1);
  // The walked total is the stored count less the 8 added above. The message reports both values.
  long walked = (long)(h->m_random[0].m_FreeBytes - 8);
  EXPECT_NE(TakeCaptured().find(Fmt("bytesFree   %ld != m_FreeBytes  %ld\n", walked, walked + 8)), std::string::npos);
  h->m_random[0].m_FreeBytes -= 8;
  // A corrupt header that runs past pNextMax is reported, never followed.
  uint64_t saved = *((uint64_t*)r - 1);
  *((uint64_t*)r - 1) = 1ull << 40;
  TakeCaptured();
  EXPECT_GE(RandomPool::Verify(&h->m_random[0], CaptureMessage), 1);
  EXPECT_NE(TakeCaptured().find(Fmt("Walking Free list ended here %p, while pNextMax is at %p\n", (void*)0,
                                    (void*)(uintptr_t)(h->m_random[0].pNextMax - h->m_random[0].start))),
            std::string::npos);
  uint64_t count = 0;
  // With the bad header, counting the allocated blocks yields 0.
  EXPECT_EQ(RandomPool::CountAllocated(&h->m_random[0], &count), 0u);
  *((uint64_t*)r - 1) = saved;
  // Once the header is restored, the pool verifies with no problems.
  EXPECT_EQ(RandomPool::Verify(&h->m_random[0], nullptr), 0);
}

TEST(QvNewVerify, VerifyTotalsRepairsOnceThenStaysSilent) {
  Heap h(SmallConfig(64), true);
  ASSERT_TRUE(h.ok());
  h->m_config.TraceEnabled = 1;
  QvNew::Alloc(h.get(), 100);
  QvNew::Alloc(h.get(), 1000);
  // 100 bytes round to 104, plus 1000 gives 1104.
  ASSERT_EQ(h->m_netAllocBytes, 1104u);
  h->m_netAllocBytes += 40;
  h->m_netAllocCount += 1;
  TakeCaptured();
  // The counters were skewed by 40 bytes and one allocation. VerifyTotals reports both and
  // overwrites them with the counted values, so the second call prints nothing.
  QvNew::VerifyTotals(h.get());
  EXPECT_EQ(TakeCaptured(),
            "QvNew,Verify,AllocBytes,Error,m_netAllocBytes 1144,counted 1104!,updating\n"
            "QvNew,Verify,AllocCount,Error,m_netAllocCount 3,counted 2!,updating\n");
  EXPECT_EQ(h->m_netAllocBytes, 1104u);
  EXPECT_EQ(h->m_netAllocCount, 2u);
  QvNew::VerifyTotals(h.get());
  EXPECT_EQ(TakeCaptured(), "");
}

TEST(QvNewVerify, VerifyTimedWorksInSlices) {
  for (bool past : {true, false}) {
    // `past` gives an expired deadline, so each call does one unit of work. The other case's
    // deadline is 60 s ahead, so one call finishes everything.
    Heap h(SmallConfig(256, 4, 4));
    ASSERT_TRUE(h.ok());
    void* a = QvNew::Alloc(h.get(), 16);
    void* b = QvNew::Alloc(h.get(), 200);
    void* r0 = QvNew::AllocRandom(h.get(), 2000000);
    void* r1 = QvNew::AllocRandom(h.get(), 3000000);
    ASSERT_EQ(h->m_randomPoolsAllocated, 2u);
    // One planted problem, so the final result must be 1 and fall to the random pools.
    h->m_random[1].m_FreeBlocks += 1;  // one problem to find
    QvNewCursor cursor{};
    QvNewDeadline deadline{0, past ? 0 : QvNewMonotonicRawNanos() + 60ull * 1000000000ull};
    int calls = 0;
    uint32_t result = 0;
    std::vector<uint32_t> fixedCursor;
    // The 50-call cap ends the loop even if the cursor never reports done.
    while (!cursor.done && calls < 50) {
      result = QvNew::VerifyTimed(h.get(), &deadline, &cursor);
      fixedCursor.push_back(cursor.nextFixedSlot);
      ++calls;
    }
    EXPECT_TRUE(cursor.done);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(cursor.randomResults, 1u);
    if (past) {
      EXPECT_EQ(calls, 4 + 2 + 1);  // a fixed slot per call, a random pool per call, then done
      // After the first call the fixed cursor is at slot 1, and after the fourth at slot 4. Each
      // expired call advances one slot.
      EXPECT_EQ(fixedCursor[0], 1u);
      EXPECT_EQ(fixedCursor[3], 4u);
    } else {
      EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(QvNew::VerifyTimed(h.get(), &deadline, &cursor), 1u) << "done: returns the sum at once";
    h->m_random[1].m_FreeBlocks -= 1;
    for (void* p : {a, b, r0, r1}) QvNew::Free(h.get(), p);
  }
}

// ---------------------------------------------------------------------------------------------
// Dumps against golden text (the run heap at its wanted address)

TEST(QvNewDumps, RunHeapConfigurationAndBlockList) {
  // The golden text contains absolute addresses, so the test only runs when the heap got its
  // wanted base address.
  Heap h(QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0));
  ASSERT_TRUE(h.ok());
  if ((uintptr_t)h->m_rangeStart != QvNEW_RUN_ADDRESS) GTEST_SKIP() << "the wanted address was taken";
  std::ostringstream config;
  QvNew::DumpConfiguration(h.get(), config);
  EXPECT_EQ(config.str(),
            "QvNew Configuration:\n"
            "    TraceEnabled:           false\n"
            "    Top-Down Desired:       false\n"
            "    Multi-Threaded:         false\n"
            "    Malloc on Failure:      false\n"
            "    Lock Virtual Memory:    false\n"
            "    NUMA Node:              Not Set\n"
            "    Allocation Granularity: 0x10000\n"
            "    Number of Random Pools: 128\n"
            "    Number of Fixed Pools:  1028\n"
            "    Maximum Fixed Alloc:    512\n"
            "    Desired VM Blocks:      0x4000\n"
            "    Desired VM Address:     0x10050000\n"
            "\n");
  std::ostringstream memory;
  QvNew::DumpMemory(h.get(), memory, true, 0, 5);
  // 16,384 blocks of 64 KiB make 1 GiB, so the range ends at 0x10050000 + 0x40000000 = 0x50050000.
  // Four blocks hold the arrays, leaving 16,380 free, or 1,073,479,680 bytes.
  EXPECT_EQ(memory.str(),
            "QvNew Memory -\n"
            "    Start Address: 0x10050000\n"
            "    End Address:   0x50050000\n"
            "    Number Blocks: 16,384 at 65,536 bytes each\n"
            "    Total Bytes:   1,073,741,824\n"
            "    Free Blocks:   16,380\n"
            "    Free Bytes:    1,073,479,680\n"
            "Virtual memory blocks\n"
            "Block      0 - Address: 0x10050000 - Commit Block Array\n"
            "Block      1 - Address: 0x10060000 - Random Pool Array\n"
            "Block      2 - Address: 0x10070000 - Fixed Pool Array\n"
            "Block      3 - Address: 0x10080000 - Fixed Pool Array\n"
            "Block      4 - Address: 0x10090000 - Free\n");
}

TEST(QvNewDumps, PoolsAndFreeSpace) {
  Heap h(QvNewRunConfiguration(QvNEW_RUN_BLOCKS_NO_OPRA, 0));
  ASSERT_TRUE(h.ok());
  if ((uintptr_t)h->m_rangeStart != QvNEW_RUN_ADDRESS) GTEST_SKIP() << "the wanted address was taken";
  // Runs one dump writer into a fresh stream and returns the text it produced.
  auto dump = [&](auto fn) {
    std::ostringstream os;
    fn(os);
    return os.str();
  };
  // Before any allocation, 24 is a valid class with no pools. 0 and 600 (above the 512-byte
  // maximum) are invalid sizes.
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPoolsOfSize(h.get(), os, 24, false); }),
            "No fixed pools for allocation size of 24\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPoolsOfSize(h.get(), os, 0, false); }),
            "Invalid fixed allocation size of 0\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPoolsOfSize(h.get(), os, 600, true); }),
            "Invalid fixed allocation size of 600\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpRandomPool(h.get(), os, 200, false); }),
            "Invalid random pool # 200\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPool(h.get(), os, 5000, false); }),
            "Invalid fixed pool #5000\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpRandomPool(h.get(), os, 3, false); }),
            "Random Pool #03 not allocated\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPool(h.get(), os, 1, false); }),
            "Fixed Pool #0001 not allocated\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPool(h.get(), os, 1, true); }),
            "Fixed Pool #1 pool not allocated\n");

  void* p1 = QvNew::Alloc(h.get(), 24);
  void* p2 = QvNew::Alloc(h.get(), 24);
  void* p3 = QvNew::Alloc(h.get(), 20);
  QvNew::Free(h.get(), p1);
  void* r1 = QvNew::Alloc(h.get(), 1000);
  void* r2 = QvNew::Alloc(h.get(), 2000);
  QvNew::Free(h.get(), r1);
  // p1 took the pool's first 24-byte slot at 0x10090000, so p2 is the next one. p3's 20 bytes
  // round to 24, so it lands in the same class at 0x10090030. Freeing p1 puts slot 0 on the free
  // list.
  ASSERT_EQ((uintptr_t)p2, 0x10090018u);
  // r1's block starts at 0x10120008. 1000 bytes plus an 8-byte header put r2 at 0x101203f8, and r1
  // is freed afterwards.
  ASSERT_EQ((uintptr_t)r2, 0x101203f8u);

  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPoolsOfSize(h.get(), os, 24, false); }),
            "Fixed Pool #0000 Alloc Size: 24 Addr: 0x10090000 Blocks: 24,576 Allocated: 2 Free: 24,574\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPool(h.get(), os, 0, true); }),
            "Fixed Pool #0 Alloc Size: 24 Addr: 0x10090000 Blocks: 24,576 Allocated: 2 Free: 24,574\n"
            "\n"
            "Detail:\n"
            "    Ptr: 0x10090000 - On Free List\n"
            "    Ptr: 0x10090018 - Allocated\n"
            "    Ptr: 0x10090030 - Allocated\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFixedPools(h.get(), os, true); }),
            "\n"
            "Fixed Pools - \n"
            "     Fixed Pools Allocated: 1\n"
            "       Maximum Fixed Pools: 1,028\n"
            "               Total Bytes: 589,824\n"
            "          Total Free Bytes: 589,776\n"
            "Fixed Pool #0000 Alloc Size: 24 Addr: 0x10090000 Blocks: 24,576 Allocated: 2 Free: 24,574\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpRandomPools(h.get(), os, true); }),
            "\n"
            "Random Pools - \n"
            "    Random Pools Allocated: 1\n"
            "      Maximum Random Pools: 128\n"
            "               Total Bytes: 2,097,152\n"
            "          Total Free Bytes: 2,095,128\n"
            "Random Pool #00 Addr: 0x10120000 Bytes: 2,097,152 Alloc: 2,016 Free: 2,095,128 (99%)\n");
  // The free 1000-byte block of r1 plus the 2,094,128-byte tail make the pool's 2,095,128 free
  // bytes. The tail starts at r2 + 2000 + 8 = 0x10120bd0.
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpRandomPool(h.get(), os, 0, true); }),
            "Random Pool #00 Addr: 0x10120000 Bytes: 2,097,152 Alloc: 2,016 Free: 2,095,128 (99%)\n"
            "Detail:\n"
            "    Block # 1 Addr: 0x10120008  Size: 1,000 bytes - Free\n"
            "    Block # 2 Addr: 0x101203f8  Size: 2,000 bytes - Allocated\n"
            "    Block # 3 Addr: 0x10120bd0  Size: 2,094,128 bytes - Free\n"
            "\n"
            "Total Allocated Blocks = 1\n"
            "Total Free Blocks = 2\n");
  // The free run starts right after the 2 MiB random pool at 0x10120000. 6,099 blocks of 65,536
  // bytes give 399,704,064 bytes.
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFreeSpace(h.get(), os, true); }),
            "\n"
            "Free space:\n"
            "   6,099 blocks free at 0x10320000 - 399,704,064 bytes\n"
            "\n"
            "    Total Free Blocks = 6,099\n"
            "    Total Free Bytes = 399,704,064\n");
  EXPECT_EQ(dump([&](std::ostream& os) { QvNew::DumpFreeSpace(h.get(), os, false); }),
            "\n"
            "    Total Free Blocks = 6,099\n"
            "    Total Free Bytes = 399,704,064\n");
  // The whole dump is its parts in order.
  std::string whole = dump([&](std::ostream& os) { QvNew::Dump(h.get(), os, false); });
  std::string parts = dump([&](std::ostream& os) {
    QvNew::DumpConfiguration(h.get(), os);
    QvNew::DumpMemory(h.get(), os, false, 0, 0);
    QvNew::DumpFreeSpace(h.get(), os, false);
    QvNew::DumpRandomPools(h.get(), os, false);
    QvNew::DumpFixedPools(h.get(), os, false);
  });
  // Dump with detail off must equal the five partial dumps written in this order.
  EXPECT_EQ(whole, parts);
  QvNew::Free(h.get(), p2);
  QvNew::Free(h.get(), p3);
  QvNew::Free(h.get(), r2);
}

TEST(QvNewDumps, PrintHandsLinesOverAsText) {
  Heap h(SmallConfig(64), true);
  ASSERT_TRUE(h.ok());
  void* r = QvNew::Alloc(h.get(), 1000);
  // Without TraceEnabled the heap prints nothing.
  TakeCaptured();
  QvNew::PrintRandomPool(h.get(), 0, false);
  QvNew::PrintAll(h.get(), true);
  // With TraceEnabled off, the print calls produce no text at all.
  EXPECT_EQ(TakeCaptured(), "");
  h->m_config.TraceEnabled = 1;
  QvNew::PrintRandomPool(h.get(), 0, false);
  std::string text = TakeCaptured();
  std::ostringstream os;
  QvNew::DumpRandomPool(h.get(), os, 0, false);
  // The printed text must equal the dump, so the printer passes "%)" through instead of reading it
  // as a format.
  EXPECT_EQ(text, os.str()) << "the '%)' of the summary reaches the printer literally";
  EXPECT_NE(text.find("%)"), std::string::npos);
  RandomPool::Print(&h->m_random[0], CaptureMessage, false);
  // RandomPool::Print writes the same summary without the "Random Pool #00 " prefix.
  EXPECT_EQ("Random Pool #00 " + TakeCaptured(), os.str());
  // PrintAll: the configuration, the range with every block, free space, the pools.
  QvNew::PrintAll(h.get(), true);
  text = TakeCaptured();
  EXPECT_EQ(text.rfind("QvNew Configuration:\n", 0), 0u);
  EXPECT_NE(text.find("Block     63 - Address: "), std::string::npos);
  EXPECT_NE(text.find("Random Pool #00 Addr: "), std::string::npos);
  // A line of more than 255 characters ends the printing.
  std::string longLine(256, 'x');
  QvNewPrintText(CaptureMessage, ("one\n\ntwo %d\n" + std::string(255, 'y') + "\n" + longLine + "\nafter\n").c_str());
  // Empty lines, a literal "%d" and a 255-character line pass through. The 256-character line
  // stops the printing, so neither it nor "after" appears.
  EXPECT_EQ(TakeCaptured(), "one\n\ntwo %d\n" + std::string(255, 'y') + "\n");
  QvNew::Free(h.get(), r);
}

// ---------------------------------------------------------------------------------------------
// Search, visit and sizes

TEST(QvNewSearch, FindFixedBlockAndAllocationSize) {
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  std::vector<char*> v;
  // Six 16-byte slots, with the needle written into slots 1 and 4. Slot 5 is freed, so the class
  // is left with five allocated slots.
  for (int i = 0; i < 6; ++i) v.push_back((char*)QvNew::Alloc(h.get(), 16));
  memcpy(v[1], "needle-1-abcdefg", 16);
  memcpy(v[4], "needle-1-abcdefg", 16);
  char* r = (char*)QvNew::Alloc(h.get(), 3000);
  QvNew::Free(h.get(), v[5]);
  struct FindCase {
    const char* name;
    const void* data;
    uint64_t size;
    const void* after;
    void* expect;
  };
  const FindCase finds[] = {
      {"first match", "needle-1-abcdefg", 16, nullptr, v[1]},
      {"next match after the first", "needle-1-abcdefg", 16, v[1], v[4]},
      {"none after the last", "needle-1-abcdefg", 16, v[4], nullptr},
      {"no such bytes", "needle-2-abcdefg", 16, nullptr, nullptr},
      {"the class of the size: 8-byte slots hold none", "needle-1", 8, nullptr, nullptr},
      {"a size class without pools", "needle-1-abcdefg", 100, nullptr, nullptr},
      {"above the largest class", "needle-1-abcdefg", 600, nullptr, nullptr},
  };
  // The search covers the pools of the size's class. `after` resumes past that pointer, so chained
  // calls walk through the matches in order.
  for (const FindCase& tc : finds)
    EXPECT_EQ(QvNew::FindFixedBlock(h.get(), tc.data, tc.size, tc.after), tc.expect) << tc.name;
  struct SizeCase {
    const char* name;
    const void* p;
    uint64_t expect;
  };
  const SizeCase sizes[] = {
      {"fixed slot", v[0], 16},     {"random block", r, 3000},          {"slot above the bump pointer", v[5] + 16, 0},
      {"outside the range", &h, 0}, {"heap array", h->m_rangeStart, 0}, {"free block", h->m_rangeStart + 63 * 65536, 0},
  };
  // Only live allocations report a size. Space never handed out, heap arrays, pointers outside the
  // range and free VM blocks (block 63 here) all give 0.
  for (const SizeCase& tc : sizes) EXPECT_EQ(QvNew::AllocationSize(h.get(), tc.p), tc.expect) << tc.name;
  // ForEachFixedPool visits the class's pools until the visitor says stop.
  struct Seen {
    int calls = 0;
    uint64_t bytes = 0, bump = 0;
  } seen;
  // The visitor returns false every time, and one call shows the class has one pool. That pool
  // holds 262,144 bytes, and its bump value is those bytes less the five allocated 16-byte slots.
  bool stopped = QvNew::ForEachFixedPool(
      h.get(), 16,
      [](void*, uint64_t bytes, uint64_t bump, void* user) {
        Seen* s = (Seen*)user;
        ++s->calls;
        s->bytes = bytes;
        s->bump = bump;
        return false;
      },
      &seen);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.bytes, 262144u);
  EXPECT_EQ(seen.bump, 262144u - 5 * 16);
  // Class 24 has no pools, so the visitor never runs and the result is false.
  EXPECT_FALSE(QvNew::ForEachFixedPool(
      h.get(), 24, [](void*, uint64_t, uint64_t, void*) { return true; }, nullptr));
  for (int i = 0; i < 5; ++i) QvNew::Free(h.get(), v[i]);
  QvNew::Free(h.get(), r);
}

// Moving a slot to the lowest free place of its class keeps its bytes and the counters.
TEST(QvNewSearch, MoveFixedAllocationLowersASlot) {
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  std::vector<char*> v;
  for (int i = 0; i < 8; ++i) v.push_back((char*)QvNew::Alloc(h.get(), 40));
  QvNew::Free(h.get(), v[1]);
  memcpy(v[6], "payload", 8);
  // Slot 1 is the lowest free 40-byte slot, so v[6] moves there with its bytes. The allocation
  // count and bytes stay at 7 and 7 × 40.
  char* moved = (char*)QvNew::MoveFixedAllocation(h.get(), v[6]);
  EXPECT_EQ(moved, v[1]);
  EXPECT_STREQ(moved, "payload");
  EXPECT_EQ(h->m_netAllocCount, 7u);
  EXPECT_EQ(h->m_netAllocBytes, 7u * 40);
  EXPECT_EQ(QvNew::MoveFixedAllocation(h.get(), moved), moved) << "nothing lower is free";
  void* r = QvNew::Alloc(h.get(), 1000);
  // A random-pool block is not a fixed slot, so the same pointer comes back unchanged.
  EXPECT_EQ(QvNew::MoveFixedAllocation(h.get(), r), r) << "not a fixed slot";
  ExpectHeapClean(h.get());
}
