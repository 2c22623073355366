// The thread's heap slots, the registry of live heap ranges and the routing behind the library's
// global allocation operators.
#include <atomic>
#include <cstdlib>

#include "decoder/memory/QvNew.h"
#include "decoder/memory/QvNewInternal.h"

using namespace qvnew_detail;

__thread QvNew* g_QvNew = nullptr;
__thread QvNew* g_AllocQvNew = nullptr;
__thread uint32_t g_QvNewSystemScope = 0;
__thread QvNewShortfall g_QvNewShortfall = {nullptr, 0, 0, 0, 0};

void QvNewNoteShortfall(const QvNew* h, uint64_t bytes) {
  QvNewShortfall& r = g_QvNewShortfall;
  if (r.heap != h) r = QvNewShortfall{h, 0, 0, 0, 0};
  if (r.count++ == 0) r.firstBytes = bytes;
}

void QvNewForgetShortfall(const QvNew* h) {
  if (g_QvNewShortfall.heap == h) g_QvNewShortfall = QvNewShortfall{nullptr, 0, 0, 0, 0};
}

namespace {

// The address of a thread-local word names the calling thread.
inline uintptr_t ThisThreadId() { return (uintptr_t)&g_QvNewSystemScope; }

// One live heap range. Lookups read start and end without a lock; the queue of releases that
// other threads make for this heap is guarded by its own small lock.
struct LiveRange {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<QvNew*> heap{nullptr};
  std::atomic<uintptr_t> ownerThread{0};
  std::atomic<uint32_t> queueLock{0};
  uint32_t queued = 0;
  void* queue[QvNEW_REMOTE_QUEUE] = {};
};

// Static storage, zero before any code of the library runs: no dynamic initialisation.
constinit LiveRange s_ranges[QvNEW_MAX_LIVE_HEAPS];
std::atomic<uint32_t> s_highWater{0};
std::atomic<uint32_t> s_registryLock{0};
std::atomic<uint32_t> s_liveHeaps{0};
std::atomic<uint64_t> s_pending{0};  // queued releases not applied yet, all heaps
std::atomic<uint64_t> s_queuedTotal{0};
std::atomic<uint64_t> s_droppedTotal{0};

void SpinLock(std::atomic<uint32_t>& word) {
  uint32_t expected = 0;
  while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) expected = 0;
}
void SpinUnlock(std::atomic<uint32_t>& word) { word.store(0, std::memory_order_release); }

LiveRange* FindEntry(const void* p) {
  const uintptr_t a = (uintptr_t)p;
  const uint32_t n = s_highWater.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i) {
    LiveRange& e = s_ranges[i];
    uintptr_t s = e.start.load(std::memory_order_acquire);
    if (s != 0 && a >= s && a < e.end.load(std::memory_order_acquire)) return &e;
  }
  return nullptr;
}

LiveRange* EntryOf(const QvNew* h) {
  const uint32_t n = s_highWater.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i)
    if (s_ranges[i].heap.load(std::memory_order_acquire) == h) return &s_ranges[i];
  return nullptr;
}

inline void DrainIfPending(QvNew* h) {
  if (s_pending.load(std::memory_order_relaxed) != 0) QvNew::DrainRemoteReleases(h);
}

}  // namespace

bool QvNewRegisterRange(QvNew* h) {
  SpinLock(s_registryLock);
  bool done = false;
  for (uint32_t i = 0; i < QvNEW_MAX_LIVE_HEAPS; ++i) {
    LiveRange& e = s_ranges[i];
    if (e.heap.load(std::memory_order_relaxed) != nullptr) continue;
    e.queued = 0;
    e.heap.store(h, std::memory_order_relaxed);
    e.ownerThread.store(ThisThreadId(), std::memory_order_relaxed);
    e.end.store((uintptr_t)h->m_rangeEnd, std::memory_order_relaxed);
    e.start.store((uintptr_t)h->m_rangeStart, std::memory_order_release);
    if (s_highWater.load(std::memory_order_relaxed) < i + 1) s_highWater.store(i + 1, std::memory_order_release);
    s_liveHeaps.fetch_add(1, std::memory_order_relaxed);
    done = true;
    break;
  }
  SpinUnlock(s_registryLock);
  return done;
}

void QvNewUnregisterRange(QvNew* h) {
  SpinLock(s_registryLock);
  for (uint32_t i = 0; i < s_highWater.load(std::memory_order_relaxed); ++i) {
    LiveRange& e = s_ranges[i];
    if (e.heap.load(std::memory_order_relaxed) != h) continue;
    e.start.store(0, std::memory_order_release);
    e.end.store(0, std::memory_order_release);
    SpinLock(e.queueLock);
    s_pending.fetch_sub(e.queued, std::memory_order_relaxed);
    e.queued = 0;
    SpinUnlock(e.queueLock);
    e.ownerThread.store(0, std::memory_order_relaxed);
    e.heap.store(nullptr, std::memory_order_release);
    s_liveHeaps.fetch_sub(1, std::memory_order_relaxed);
    break;
  }
  SpinUnlock(s_registryLock);
}

QvNew* QvNewFindLiveHeap(const void* p) {
  LiveRange* e = FindEntry(p);
  return e != nullptr ? e->heap.load(std::memory_order_acquire) : nullptr;
}

QvNewRegistryStats QvNewGetRegistryStats() {
  QvNewRegistryStats s;
  s.liveHeaps = s_liveHeaps.load(std::memory_order_relaxed);
  s.remoteQueued = s_queuedTotal.load(std::memory_order_relaxed);
  s.remoteDropped = s_droppedTotal.load(std::memory_order_relaxed);
  return s;
}

uint32_t qvnew_detail::DrainRemoteLocked(QvNew* h, bool discard) {
  if (s_pending.load(std::memory_order_acquire) == 0) return 0;
  LiveRange* e = EntryOf(h);
  if (e == nullptr) return 0;
  void* local[QvNEW_REMOTE_QUEUE];
  SpinLock(e->queueLock);
  uint32_t n = e->queued;
  for (uint32_t i = 0; i < n; ++i) local[i] = e->queue[i];
  e->queued = 0;
  s_pending.fetch_sub(n, std::memory_order_relaxed);
  SpinUnlock(e->queueLock);
  if (!discard)
    for (uint32_t i = 0; i < n; ++i)
      if (h->Contains(local[i])) FreeLocked(h, local[i]);
  return n;
}

uint32_t QvNew::DrainRemoteReleases(QvNew* h) {
  if (h == nullptr || h->m_rangeStart == nullptr) return 0;
  LockGuard lock(h);
  return DrainRemoteLocked(h, false);
}

void* QvNewRouteAlloc(size_t n) {
  if (QvNew* h = QvNewOperatorHeap()) {
    DrainIfPending(h);
    return QvNew::Alloc(h, n);
  }
  return malloc(n != 0 ? n : 1);
}

void QvNewRouteFree(void* p) {
  if (p == nullptr) return;
  QvNew* mine = g_QvNew;
  if (mine != nullptr && mine->Contains(p)) {
    DrainIfPending(mine);
    QvNew::Free(mine, p);
    return;
  }
  LiveRange* e = FindEntry(p);
  if (e == nullptr) {
    free(p);  // not a heap pointer: the system allocator's
    return;
  }
  QvNew* owner = e->heap.load(std::memory_order_acquire);
  if (owner == nullptr) return;  // the heap is going away with its range
  if (e->ownerThread.load(std::memory_order_relaxed) == ThisThreadId() || owner->m_config.MultiThreaded) {
    QvNew::Free(owner, p);  // this thread's own heap, or a heap guarded by its lock
    return;
  }
  // Another thread's heap: queue the release for that thread, which applies it on its next
  // allocation or release (or at Compact and Shutdown). A full queue leaks the block.
  SpinLock(e->queueLock);
  if (e->heap.load(std::memory_order_relaxed) == owner && e->queued < QvNEW_REMOTE_QUEUE) {
    e->queue[e->queued++] = p;
    s_pending.fetch_add(1, std::memory_order_release);
    s_queuedTotal.fetch_add(1, std::memory_order_relaxed);
  } else {
    s_droppedTotal.fetch_add(1, std::memory_order_relaxed);
  }
  SpinUnlock(e->queueLock);
}
