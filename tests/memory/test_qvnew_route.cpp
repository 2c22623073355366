// The routing behind the library's allocation operators, called directly (this program keeps its
// own operators): which allocator serves a thread, the system-allocator scope, release by address
// through the registry of live heaps, and releases made on another thread.
#include <thread>
#include <vector>

#include "heap_test_util.h"

using namespace heaptest;

namespace {

// Sets this thread's heap slot for a scope.
class ThreadHeap {
 public:
  explicit ThreadHeap(QvNew* h) { g_QvNew = h; }
  ~ThreadHeap() { g_QvNew = nullptr; }
};

}  // namespace

TEST(QvNewRoute, AThreadWithoutAReadyHeapUsesTheSystemAllocator) {
  struct Case {
    const char* name;
    bool makeHeap;
    bool init;
  };
  for (const Case& tc : {Case{"no heap", false, false}, Case{"heap without a range yet", true, false}}) {
    QvNew* h = tc.makeHeap ? QvNew::Create() : nullptr;
    if (h) h->m_config = SmallConfig(64);
    ThreadHeap slot(h);
    EXPECT_EQ(QvNewOperatorHeap(), nullptr) << tc.name;
    void* p = QvNewRouteAlloc(100);
    ASSERT_NE(p, nullptr) << tc.name;
    EXPECT_EQ(QvNewFindLiveHeap(p), nullptr) << tc.name;
    memset(p, 1, 100);
    QvNewRouteFree(p);  // free(): the leak checker of sanitizer builds would see a miss
    void* z = QvNewRouteAlloc(0);
    EXPECT_NE(z, nullptr);
    QvNewRouteFree(z);
    QvNewRouteFree(nullptr);
    QvNew::Destroy(h);
  }
}

TEST(QvNewRoute, AThreadWithAHeapAllocatesThereAndReleasesByAddress) {
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  void* before = QvNewRouteAlloc(48);  // made before the heap serves this thread
  ThreadHeap slot(h.get());
  EXPECT_EQ(QvNewOperatorHeap(), h.get());
  void* p = QvNewRouteAlloc(100);
  EXPECT_TRUE(h->Contains(p));
  EXPECT_TRUE(AllZero(p, 100));
  EXPECT_EQ(QvNewFindLiveHeap(p), h.get());
  void* z = QvNewRouteAlloc(0);
  EXPECT_TRUE(h->Contains(z));
  EXPECT_EQ(QvNewRouteAlloc((size_t)5 << 30), nullptr) << "larger than any heap serves";
  EXPECT_EQ(h->m_netAllocCount, 2u);
  void* sys;
  {
    QvSystemAllocScope scope;
    EXPECT_EQ(QvNewOperatorHeap(), nullptr);
    sys = QvNewRouteAlloc(64);
    EXPECT_FALSE(h->Contains(sys));
    QvNewRouteFree(z);  // a heap pointer goes to its heap inside a scope as well
  }
  EXPECT_EQ(h->m_netAllocCount, 1u);
  QvNewRouteFree(sys);     // outside every heap: the system allocator
  QvNewRouteFree(before);  // a pre-run block released during the run: the system allocator
  QvNewRouteFree(p);
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

TEST(QvNewRoute, ReleasesFromOtherThreadsReachTheOwningHeap) {
  Heap owner(SmallConfig(64));
  ASSERT_TRUE(owner.ok());
  std::vector<void*> blocks;
  {
    ThreadHeap slot(owner.get());
    for (int i = 0; i < 6; ++i) blocks.push_back(QvNewRouteAlloc(i < 3 ? 40 : 3000));
  }
  EXPECT_EQ(owner->m_netAllocCount, 6u);
  const QvNewRegistryStats before = QvNewGetRegistryStats();
  // A thread without a heap, and a thread with a heap of its own, release the owner's blocks:
  // nothing reaches free() and the other heap is not touched.
  std::thread noHeap([&] {
    QvNewRouteFree(blocks[0]);
    QvNewRouteFree(blocks[3]);
  });
  noHeap.join();
  uint64_t otherCount = 99;
  std::thread withHeap([&] {
    Heap other(SmallConfig(64));
    ThreadHeap slot(other.get());
    void* mine = QvNewRouteAlloc(40);
    QvNewRouteFree(blocks[1]);
    QvNewRouteFree(blocks[4]);
    QvNewRouteFree(mine);
    otherCount = other->m_netAllocCount;
  });
  withHeap.join();
  EXPECT_EQ(otherCount, 0u);
  EXPECT_EQ(QvNewGetRegistryStats().remoteQueued, before.remoteQueued + 4);
  EXPECT_EQ(owner->m_netAllocCount, 6u) << "queued until the owner's thread acts";
  // The owner applies the queued releases on its next operation.
  {
    ThreadHeap slot(owner.get());
    QvNewRouteFree(blocks[2]);
  }
  EXPECT_EQ(owner->m_netAllocCount, 1u);
  QvNew::Free(owner.get(), blocks[5]);
  ExpectHeapClean(owner.get());
  EXPECT_EQ(owner->m_netAllocCount, 0u);
}

TEST(QvNewRoute, AMultiThreadedHeapTakesForeignReleasesAtOnce) {
  QvNewConfig c = SmallConfig(64);
  c.MultiThreaded = 1;
  Heap h(c);
  ASSERT_TRUE(h.ok());
  void* p = QvNew::Alloc(h.get(), 200);
  std::thread t([&] { QvNewRouteFree(p); });
  t.join();
  EXPECT_EQ(h->m_netAllocCount, 0u);
}

TEST(QvNewRoute, AFullQueueLeaksInsteadOfDamaging) {
  Heap h(SmallConfig(64));
  ASSERT_TRUE(h.ok());
  std::vector<void*> v;
  for (uint32_t i = 0; i < QvNEW_REMOTE_QUEUE + 10; ++i) v.push_back(QvNew::Alloc(h.get(), 16));
  const QvNewRegistryStats before = QvNewGetRegistryStats();
  std::thread t([&] {
    for (void* p : v) QvNewRouteFree(p);
  });
  t.join();
  QvNewRegistryStats after = QvNewGetRegistryStats();
  EXPECT_EQ(after.remoteQueued - before.remoteQueued, QvNEW_REMOTE_QUEUE);
  EXPECT_EQ(after.remoteDropped - before.remoteDropped, 10u);
  EXPECT_EQ(QvNew::DrainRemoteReleases(h.get()), QvNEW_REMOTE_QUEUE);
  EXPECT_EQ(h->m_netAllocCount, 10u);
  ExpectHeapClean(h.get());
}

TEST(QvNewRoute, RegistryFollowsHeapLifetimes) {
  const uint32_t base = QvNewGetRegistryStats().liveHeaps;
  std::vector<QvNew*> heaps;
  for (;;) {
    QvNew* h = QvNew::Create();
    h->m_config = SmallConfig(16, 0, 1);
    if (!QvNew::Init(h, 16, 0, -1)) {
      QvNew::Destroy(h);
      break;
    }
    heaps.push_back(h);
    ASSERT_LE(heaps.size(), (size_t)QvNEW_MAX_LIVE_HEAPS);
  }
  EXPECT_EQ(heaps.size() + base, (size_t)QvNEW_MAX_LIVE_HEAPS) << "a heap the registry cannot hold is refused";
  EXPECT_EQ(QvNewGetRegistryStats().liveHeaps, QvNEW_MAX_LIVE_HEAPS);
  void* p = QvNew::Alloc(heaps[5], 2000);
  EXPECT_EQ(QvNewFindLiveHeap(p), heaps[5]);
  QvNew::Free(heaps[5], p);
  uint8_t* start = heaps[5]->m_rangeStart;
  QvNew::Shutdown(heaps[5]);
  EXPECT_EQ(QvNewFindLiveHeap(start), nullptr);
  for (QvNew* h : heaps) QvNew::Destroy(h);
  EXPECT_EQ(QvNewGetRegistryStats().liveHeaps, base);
}
