#include "decoder/shared/QvSTC.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvLog.h"
#include "decoder/platform/QvSharedMemory.h"
#include "decoder/platform/QvThread.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "decoder/runtime/QvNumText.h"
#include "decoder/runtime/QvStatusText.h"
#include "decoder/runtime/QvVersion.h"
#include "decoder/shared/QvSharedPool.h"

using namespace qvshm;

namespace {

uint32_t g_cacheOpenWaitMs = 1000;

uint64_t MonotonicMs() { return QvMonotonicMs(); }

void SleepMs(uint32_t ms) { QvSleepMs(ms); }

const char* NumberOrNotSet(uint32_t v) { return v == kQvNotSet ? "Not Set" : UInt32ToCommaText(v); }

}  // namespace

void QvSTCSetOpenWaitForTesting(uint32_t ms) { g_cacheOpenWaitMs = ms; }

namespace {
void (*g_pinStepHook)(uint32_t) = nullptr;

// A block spin still held after this long of trying is taken over.
constexpr uint64_t kSpinTakeOverNs = 100000000u;  // 100 ms
// How often a writer waiting on a pinned block looks for pinning readers that are gone.
constexpr uint64_t kDeadPinnerCheckMs = 100;
}  // namespace

void QvSTCSetPinStepHookForTesting(void (*hook)(uint32_t step)) {
  __atomic_store_n(&g_pinStepHook, hook, __ATOMIC_RELEASE);
}

void QvSTCPinStep(uint32_t step) {
  if (void (*hook)(uint32_t) = __atomic_load_n(&g_pinStepHook, __ATOMIC_ACQUIRE)) hook(step);
}

void QvSTC::TakeBlockSpin(QvCacheBlock* b) {
  for (uint32_t i = 0; i < 1000; ++i)
    if (Cas32(&b->spin, 0, 1)) return;
  const uint64_t start = QvMonotonicNs();
  for (;;) {
    if (Cas32(&b->spin, 0, 1)) return;
    QvYield();
    if (QvMonotonicNs() - start > kSpinTakeOverNs) {
      // Its holder died or was stopped inside a few instructions (or the word is damaged): taken
      // over. Whatever that holder left half done, the count is set right from the pins (a
      // writer does so every time it takes a block), and a reader checks a block's number after
      // it copied its bytes.
      Store32(&b->spin, 1u);
      return;
    }
  }
}

void QvSTC::ReleaseBlockSpin(QvCacheBlock* b) { Store32(&b->spin, 0u); }

uint32_t QvSTC::CountPins(uint32_t index) const {
  const QvSTCHeader* h = header_;
  if (!h) return 0;
  uint32_t n = 0;
  for (uint32_t k = 0; k < kQvCacheReaders; ++k)
    if (Load32(&h->readerThread[k]) != 0 && Load32(&h->pinned[k]) == index) ++n;
  return n;
}

QvSTC::QvSTC(uint32_t mode) : mode_(mode) { pageSize_ = static_cast<uint32_t>(QvVmVersionPageSize()); }

QvSTC::~QvSTC() {
  objectLock_.Lock();
  Close();
  objectLock_.Unlock();
  UnmapCacheFile();
  for (auto& e : observerEvents_) QvEvent::Close(&e, false);
  for (auto& e : readerEvents_) QvEvent::Close(&e, false);
  QvEvent::Close(&fileWriteActive_, false);
  QvEvent::Close(&fileWriteWake_, false);
  QvEvent::Close(&fileWriteSleep_, false);
  QvMutex::Close(&mutex_);
  if (tapeFd_ >= 0) QvFileClose(tapeFd_);
  objectLock_.Destroy();
}

void QvSTC::ReaderEventName(uint32_t k, char* buffer) const {
  snprintf(buffer, kQvNameSize, "%.59s_R%c", baseName_, static_cast<char>('A' + (k % kQvCacheReaders)));
}

bool QvSTC::MapCacheFile(bool create, uint64_t bodySize) {
  createdHere_ = false;
  QvShmObject fd;
  if (create) {
    const QvShmCreated c = QvShmCreate(&fd, path_, pageSize_ + bodySize, QvShmAccess::kGroup);
    if (c == QvShmCreated::kSizeFailed) {
      const int e = errno;
      QvShmRemove(path_);
      QvLogError("Velto Shared Tape Cache: Error setting file size on %s to %llu bytes (%s)", path_,
                 static_cast<unsigned long long>(pageSize_ + bodySize), strerror(e));
      return false;
    }
    createdHere_ = c == QvShmCreated::kCreated;
  }
  if (!createdHere_ && !QvShmOpen(&fd, path_, QvShmAccess::kGroup)) return false;

  // The smallest object that can be a cache: a version page and a two-block ring. A writer that
  // is still sizing it gets a bounded wait.
  uint64_t size = 0;
  const uint64_t minimum = pageSize_ + QvCacheBodySize(2);
  const uint64_t start = MonotonicMs();
  for (;;) {
    if (!QvShmSize(fd, &size)) {
      QvShmClose(&fd);
      return false;
    }
    if (size >= minimum) break;
    if (MonotonicMs() - start > g_cacheOpenWaitMs) {
      QvShmClose(&fd);
      return false;
    }
    SleepMs(1);
  }
  // Pages a writer sized without reserving them are reserved here: with no room left, the cache
  // is refused now rather than faulting on a later access.
  if (!createdHere_ && !QvShmReserve(fd, size)) {
    QvShmClose(&fd);
    return false;
  }
  void* m = QvShmMap(fd, size);
  QvShmClose(&fd);
  if (m == nullptr) return false;
  base_ = static_cast<uint8_t*>(m);
  mapSize_ = size;
  QvVersion* page0 = reinterpret_cast<QvVersion*>(base_);
  if (createdHere_) {
    QvVersion stamp = g_QvTapeCacheVersion;
    if (createStamp_ != 0) stamp.PackedVersion = createStamp_;
    StampVersionPage(page0, stamp);
  } else {
    const uint64_t t0 = MonotonicMs();
    while (Load32(&page0->PackedVersion) == 0) {
      if (MonotonicMs() - t0 > g_cacheOpenWaitMs) {
        UnmapCacheFile();
        return false;
      }
      SleepMs(1);
    }
    QvVersion stamp;
    memcpy(&stamp, page0, sizeof stamp);
    if (stamp.PackedVersion > g_QvTapeCacheVersion.PackedVersion) {
      // Refused, and logged once the cache mutex is let go (Open).
      newerFileVersion_ = stamp;
      UnmapCacheFile();
      return false;
    }
  }
  QvVmProtect(base_, pageSize_, QvVmAccess::kNone);
  return true;
}

void QvSTC::UnmapCacheFile() {
  if (!base_) return;
  QvVmProtect(base_, pageSize_, QvVmAccess::kReadWrite);
  QvShmUnmap(base_, mapSize_);
  base_ = nullptr;
  mapSize_ = 0;
}

void QvSTC::WriterInit(uint32_t numBlocks) {
  QvSTCHeader* h = header_;
  h->totalSize = QvCacheBodySize(numBlocks);
  h->writerPid = 0;
  h->writerPidNs = 0;
  h->writerIdPid = 0;
  h->writerIncarnation[0] = h->writerIncarnation[1] = 0;
  h->writerStart = 0;
  h->writerClockNs = 0;
  Store64(&h->filePosition, 0);
  memset(h->tapeFileName, 0, sizeof h->tapeFileName);
  // Unused blocks and the newest block start "not set", so that no empty block can pass for
  // tape block 0.
  Store32(&h->mostRecentBlock, kQvNotSet);
  h->mostRecentBytes = 0;
  h->writeIndex = 0;
  h->numBlocks = numBlocks;
  h->blocksAllocated = 0;
  h->writerVersion = 0;
  for (uint32_t k = 0; k < kQvCacheReaders; ++k) {
    memset(&h->readerRecords[k], 0, kQvReaderRecordClearBytes);
    ClearReaderOwner(k);
    h->pinned[k] = kQvNotSet;
  }
  for (uint32_t i = 0; i < numBlocks; ++i) {
    QvCacheBlock* b = QvCacheBlockAt(h, i);
    Store32(&b->number, kQvNotSet);
    Store32(&b->bytes, 0u);
    b->readers = 0;
    b->spin = 0;
    b->flushed = 1;
  }
  memset(reinterpret_cast<uint8_t*>(h) + QvCacheAccessStatusOffset(numBlocks), 0, sizeof(QvCacheAccessStatus));
}

int QvSTC::Open(const char* feed, uint32_t numBlocks) {
  if (header_) return QvSTC_OK;
  if (!feed || strnlen(feed, kQvFeedNameMax + 1) > kQvFeedNameMax) return QvSTC_NO_MUTEX;
  if (feed[0] == 0) return QvSTC_NO_CACHE;
  if (strncmp(serviceName_, feed, sizeof serviceName_) != 0) {
    // Handles left open from another feed (the write-active and observer events stay open
    // across Close) must not answer for this one.
    for (auto& e : observerEvents_) QvEvent::Close(&e, false);
    for (auto& e : readerEvents_) QvEvent::Close(&e, false);
    QvEvent::Close(&fileWriteActive_, false);
    QvEvent::Close(&fileWriteWake_, false);
    QvEvent::Close(&fileWriteSleep_, false);
    QvMutex::Close(&mutex_);
  }
  snprintf(serviceName_, sizeof serviceName_, "%s", feed);
  snprintf(baseName_, sizeof baseName_, "QvSTC_%s", feed);
  snprintf(path_, sizeof path_, "/%s.MMF", baseName_);
  if (!QvShmNameFits(path_)) {
    // The system takes no shared-memory name this long (macOS: 31 characters). The cache is
    // refused rather than opened under a cut name, which could be another feed's.
    if (strcmp(refusedPath_, path_) != 0) {
      static_assert(sizeof refusedPath_ == sizeof path_);
      memcpy(refusedPath_, path_, sizeof path_);
      QvLogError(
          "Velto Shared Tape Cache: feed name %s is too long for this system: its cache file %s has more "
          "than the %u characters a shared-memory name may have",
          feed, path_, static_cast<unsigned>(kQvShmNameMax));
    }
    return QvSTC_NO_CACHE;
  }
  if (mode_ == kQvSTCModeWriter && numBlocks < 2) return QvSTC_NO_CACHE;

  if (mode_ != kQvSTCModeWriter) {
    // A reader creates no named objects for a cache that does not exist: they would hold pool
    // slots for good.
    if (!QvShmExists(path_)) return QvSTC_NO_CACHE;
  }

  char name[kQvNameSize];
  snprintf(name, sizeof name, "%.59s.MTX", baseName_);
  if (QvMutex::Create(&mutex_, name) == 2) return QvSTC_NO_MUTEX;
  if (!mutex_.Lock(kQvMaintenanceWaitMs)) return QvSTC_NO_MUTEX;
  snprintf(name, sizeof name, "%.59s.FWA", baseName_);
  QvEvent::Create(&fileWriteActive_, name, true, 1);
  snprintf(name, sizeof name, "%.59s.FTS", baseName_);
  QvEvent::Create(&fileWriteSleep_, name, true, 0);
  snprintf(name, sizeof name, "%.59s.FTW", baseName_);
  QvEvent::Create(&fileWriteWake_, name, false, 1);

  int result = QvSTC_OK;
  newerFileVersion_ = QvVersion{};
  if (!MapCacheFile(mode_ == kQvSTCModeWriter, QvCacheBodySize(numBlocks))) {
    result = newerFileVersion_.PackedVersion != 0 ? QvSTC_NEWER_CACHE : QvSTC_NO_CACHE;
  } else {
    header_ = reinterpret_cast<QvSTCHeader*>(base_ + pageSize_);
    if (createdHere_) WriterInit(numBlocks);
    // Check the header against the object before trusting any of it.
    const uint64_t body = mapSize_ - pageSize_;
    const uint32_t n = Load32(&header_->numBlocks);
    if (n < 2 || QvCacheBodySize(n) > body || Load64(&header_->totalSize) != QvCacheBodySize(n)) {
      header_ = nullptr;
      UnmapCacheFile();
      result = QvSTC_NO_CACHE;
    } else {
      ringBlocks_ = n;
      accessStatus_ =
          reinterpret_cast<QvCacheAccessStatus*>(reinterpret_cast<uint8_t*>(header_) + QvCacheAccessStatusOffset(n));
    }
  }
  mutex_.Unlock();
  // A cache stamped newer than this library (a feed upgraded before its clients) is refused and
  // logged, never a reason to stop the process: the opener reports it (the live loop ends its
  // run with an error status that names both versions). Logged after the mutex is let go.
  if (result == QvSTC_NEWER_CACHE) LogNewerFile();
  return result;
}

void QvSTC::LogNewerFile() {
  char fileText[64], unitText[64];
  VersionRecordText(&newerFileVersion_, fileText, sizeof fileText, false);
  VersionRecordText(&g_QvTapeCacheVersion, unitText, sizeof unitText, false);
  QvLogError("Velto Shared Pool: Error mapping shared pool file %s with version %s. Requires version %s", path_,
             fileText, unitText);
}

void QvSTC::Close() {
  if (!accessStatus_) return;
  for (auto& e : readerEvents_) QvEvent::Close(&e, false);
  UnmapCacheFile();
  header_ = nullptr;
  accessStatus_ = nullptr;
  ringBlocks_ = 0;
  QvEvent::Close(&fileWriteWake_, false);
  QvEvent::Close(&fileWriteSleep_, true);
  QvMutex::Close(&mutex_);
}

bool QvSTC::RemoveCacheFile() { return path_[0] != 0 && QvShmRemove(path_); }

void QvSTC::SignalObservers() {
  if (!header_) return;
  for (uint32_t i = 0; i < kQvCacheObservers; ++i) {
    if (Load32(&header_->observers[i]) == 0) continue;
    QvEvent& e = observerEvents_[i];
    if (!e.IsOpen()) continue;
    QvEvent::Signal(e.SlotIndex(), true);
    e.state_ = e.SlotState();
  }
}

bool QvSTC::IsObserverAlive(uint32_t i) {
  if (!header_ || i == 0 || i >= kQvCacheObservers) return false;
  QvSharedPool* pool = QvSharedPool::GetInstance();
  return pool && pool->IsProcessAlive(Load32(&header_->observers[i]));
}

void QvSTC::ClearObserver(uint32_t i) {
  if (header_ && i < kQvCacheObservers) Store32(&header_->observers[i], 0u);
}

void QvSTC::DropPin(uint32_t k, bool own) {
  if (!header_ || k >= kQvCacheReaders) return;
  const uint32_t idx = Load32(&header_->pinned[k]);
  if (idx == kQvNotSet) return;
  // Whoever gives the slot back (its reader, the feed or another reader reclaiming a dead one)
  // takes its pin off the block, or the writer could never reuse that block again.
  if (idx >= ringBlocks_) {
    Store32(&header_->pinned[k], kQvNotSet);
    return;
  }
  QvCacheBlock* b = QvCacheBlockAt(header_, idx);
  TakeBlockSpin(b);
  QvSTCPinStep(4);
  if (own) {
    // Its own pin: one less (never below zero). A death from here on leaves the entry, which a
    // reclaim takes off with a count of the pins.
    const int32_t n = Load32(&b->readers);
    if (n > 0) Store32(&b->readers, n - 1);
    QvSTCPinStep(5);
    Store32(&header_->pinned[k], kQvNotSet);
  } else {
    // A reader that is gone may have died between any two of its steps: the count is what the
    // slots still claimed pin.
    Store32(&header_->pinned[k], kQvNotSet);
    Store32(&b->readers, static_cast<int32_t>(CountPins(idx)));
  }
  QvSTCPinStep(6);
  ReleaseBlockSpin(b);
}

void QvSTC::ReleaseReaderSlot(uint32_t k) {
  if (!header_ || k >= kQvCacheReaders) return;
  Store32(&header_->waiting[k], 0u);
  DropPin(k, k == readerSlot_);
  // The thread word last: a slot is free once it is 0, and a claimer may take it at once.
  memset(&header_->readerRecords[k], 0, kQvReaderRecordClearBytes);
  ClearReaderOwner(k);
  Store32(&header_->readerPid[k], 0u);
  Store32(&header_->readerThread[k], 0u);
  if (mode_ == kQvSTCModeWriter) {
    char name[kQvNameSize];
    ReaderEventName(k, name);
    if (!readerEvents_[k].IsOpen()) QvEvent::Create(&readerEvents_[k], name, false, 1);
    QvEvent::Delete(&readerEvents_[k]);
    QvEvent::CreateNew(&readerEvents_[k], name, false, 1);
  }
  SignalObservers();
}

// ---- who holds a reader slot, who writes, and whether they live --------------------------------
// A reader records its process's identity with its slot (the reader record's zero words) and a
// writer its own in the header's zero words; a process that knows nothing of them leaves them
// zero. Words count only while they name the slot's (or the header's) own pid, and for a reader
// its thread: words left by a process that gave the slot back without clearing them describe an
// earlier holder.

void QvSTC::RecordReaderOwner(uint32_t k, uint32_t tid) {
  if (!header_ || k >= kQvCacheReaders) return;
  QvReaderRecord& r = header_->readerRecords[k];
  const QvProcessIdentity& id = QvSelfIdentity();
  Store32(&r.ownerIdentity[7], 0u);  // the incarnation's high half last: the words count from then
  Store32(&r.ownerIdentity[6], 0u);
  Store32(&r.ownerIdentity[0], id.pid);
  Store32(&r.ownerIdentity[1], id.pidNs);
  Store32(&r.ownerIdentity[2], id.clockNs);
  Store32(&r.ownerIdentity[3], 0u);
  Store32(&r.ownerIdentity[4], uint32_t(id.start));
  Store32(&r.ownerIdentity[5], uint32_t(id.start >> 32));
  Store32(&r.ownerThread, tid);
  Store32(&r.ownerIdentity[6], uint32_t(id.incarnation));
  Store32(&r.ownerIdentity[7], uint32_t(id.incarnation >> 32));
}

void QvSTC::ClearReaderOwner(uint32_t k) {
  if (!header_ || k >= kQvCacheReaders) return;
  QvReaderRecord& r = header_->readerRecords[k];
  for (uint32_t& w : r.ownerIdentity) Store32(&w, 0u);
  Store32(&r.ownerThread, 0u);
}

QvEntryOwner QvSTC::ReaderOwner(uint32_t k) const {
  QvEntryOwner o{0, false, {}};
  if (!header_ || k >= kQvCacheReaders) return o;
  const uint32_t tid = Load32(&header_->readerThread[k]);
  o.pid = Load32(&header_->readerPid[k]);
  if (tid == 0 || o.pid == 0) return o;
  const QvReaderRecord& r = header_->readerRecords[k];
  QvProcessIdentity id;
  id.pid = Load32(&r.ownerIdentity[0]);
  id.pidNs = Load32(&r.ownerIdentity[1]);
  id.clockNs = Load32(&r.ownerIdentity[2]);
  id.reserved = Load32(&r.ownerIdentity[3]);
  id.start = uint64_t(Load32(&r.ownerIdentity[4])) | uint64_t(Load32(&r.ownerIdentity[5])) << 32;
  id.incarnation = uint64_t(Load32(&r.ownerIdentity[6])) | uint64_t(Load32(&r.ownerIdentity[7])) << 32;
  if (id.incarnation == 0 || id.pid != o.pid || Load32(&r.ownerThread) != tid) return o;
  o.known = true;
  o.id = id;
  return o;
}

void QvSTC::RecordWriter() {
  QvSTCHeader* h = header_;
  if (!h) return;
  const QvProcessIdentity& id = QvSelfIdentity();
  Store32(&h->writerIdPid, 0u);
  Store32(&h->writerPidNs, id.pidNs);
  Store32(&h->writerClockNs, id.clockNs);
  Store64(&h->writerStart, id.start);
  Store32(&h->writerIncarnation[0], uint32_t(id.incarnation));
  Store32(&h->writerIncarnation[1], uint32_t(id.incarnation >> 32));
  Store32(&h->writerIdPid, id.pid);
  Store32(&h->writerPid, static_cast<int32_t>(id.pid));
}

QvEntryOwner QvSTC::WriterOwner() const {
  QvEntryOwner o{0, false, {}};
  const QvSTCHeader* h = header_;
  if (!h) return o;
  const int32_t pid = Load32(&h->writerPid);
  if (pid <= 0) return o;
  o.pid = uint32_t(pid);
  QvProcessIdentity id{};
  id.pid = Load32(&h->writerIdPid);
  id.pidNs = Load32(&h->writerPidNs);
  id.clockNs = Load32(&h->writerClockNs);
  id.start = Load64(&h->writerStart);
  id.incarnation = uint64_t(Load32(&h->writerIncarnation[0])) | uint64_t(Load32(&h->writerIncarnation[1])) << 32;
  if (id.incarnation == 0 || id.pid != o.pid) return o;
  o.known = true;
  o.id = id;
  return o;
}

bool QvSTC::ReaderSlotDead(uint32_t k) {
  if (!header_ || k >= kQvCacheReaders) return false;
  const uint32_t tid = Load32(&header_->readerThread[k]);
  if (tid == 0) return false;
  const QvEntryOwner o = ReaderOwner(k);
  if (o.pid == 0) return false;  // no process to judge it by
  return !QvOwnerAlive(o, tid);
}

uint32_t QvSTC::ReclaimDeadReaders() {
  if (!header_) return 0;
  uint32_t count = 0;
  for (uint32_t k = 0; k < kQvCacheReaders; ++k) {
    if (k == readerSlot_ || !ReaderSlotDead(k)) continue;
    // A dead reader killed inside its wait on reader event k leaves nothing in the event that
    // the next reader of slot k would meet.
    ReleaseReaderSlot(k);
    ++count;
  }
  return count;
}

uint32_t QvSTC::ReclaimDeadPinners(uint32_t index) {
  QvSTCHeader* h = header_;
  if (!h) return 0;
  bool any = false;
  for (uint32_t k = 0; k < kQvCacheReaders && !any; ++k)
    any = k != readerSlot_ && Load32(&h->readerThread[k]) != 0 && Load32(&h->pinned[k]) == index && ReaderSlotDead(k);
  if (!any) return 0;
  uint32_t count = 0;
  // Not now when the mutex stays held: the writer looks again at its next check.
  if (!mutex_.Lock(kDeadPinnerCheckMs)) return 0;
  for (uint32_t k = 0; k < kQvCacheReaders; ++k) {
    if (k == readerSlot_ || Load32(&h->readerThread[k]) == 0 || Load32(&h->pinned[k]) != index) continue;
    if (!ReaderSlotDead(k)) continue;
    ReleaseReaderSlot(k);
    ++count;
  }
  mutex_.Unlock();
  return count;
}

QvCacheBlock* QvSTC::TakeWriteBlock(uint32_t index, uint32_t number, uint32_t waitMs, bool force) {
  QvCacheBlock* b = mode_ == kQvSTCModeWriter ? Block(index) : nullptr;  // readers never take blocks
  if (!b) return nullptr;
  const uint64_t start = MonotonicMs();
  uint64_t nextCheck = start;
  for (;;) {
    TakeBlockSpin(b);
    // The count from the pins, set right in the block: a reader that died between its steps, or
    // a peer's unpin half done without the spin, leaves no count that never returns to zero.
    const uint32_t pins = CountPins(index);
    if (Load32(&b->readers) != static_cast<int32_t>(pins)) Store32(&b->readers, static_cast<int32_t>(pins));
    if (force || pins == 0) {
      Store32(&b->number, number);
      Store32(&b->bytes, 0u);
      b->flushed = 0;
      ReleaseBlockSpin(b);
      return b;
    }
    ReleaseBlockSpin(b);
    const uint64_t now = MonotonicMs();
    if (now - start >= waitMs) return nullptr;
    if (now >= nextCheck) {
      nextCheck = now + kDeadPinnerCheckMs;
      if (ReclaimDeadPinners(index) != 0) continue;
    }
    SleepMs(1);
  }
}

bool QvSTC::WriterAliveNow() const {
  const QvEntryOwner o = WriterOwner();
  if (o.pid == 0) return header_ != nullptr;  // not recorded: the writer's events tell
  return QvOwnerAlive(o);
}

bool QvSTC::WriterAlive() const {
  const QvSTCHeader* h = header_;
  if (!h) return false;
  const int32_t pid = Load32(&h->writerPid);
  const uint64_t incarnation = uint64_t(Load32(&h->writerIncarnation[0])) | uint64_t(Load32(&h->writerIncarnation[1]))
                                                                                << 32;
  const uint64_t now = QvMonotonicMs();
  if (pid == writerSeenPid_ && incarnation == writerSeenIncarnation_ && now < writerSeenUntilMs_) return true;
  const bool alive = WriterAliveNow();
  if (alive) {
    writerSeenPid_ = pid;
    writerSeenIncarnation_ = incarnation;
    writerSeenUntilMs_ = now + 250;
  } else {
    writerSeenUntilMs_ = 0;
  }
  return alive;
}

bool QvSTC::IsReaderAlive(uint32_t k) {
  if (!header_ || k >= kQvCacheReaders || Load32(&header_->readerThread[k]) == 0) return false;
  return !ReaderSlotDead(k);
}

void QvSTC::Dump(FILE* s) {
  if (!header_) {
    fprintf(s, "QvSTC is not opened.\n");
    return;
  }
  QvSTCHeader* h = header_;
  QvSharedPool* pool = QvSharedPool::Peek();
  fprintf(s, "Shared Tape Cache for service %s\n", serviceName_);
  fprintf(s, "          Object Base Name: %s\n", baseName_);
  fprintf(s, "         Maintenance Mutex: %s\n", mutex_.Name());
  fprintf(s, "   File Write Active Event: %s\n", fileWriteActive_.Name());
  fprintf(s, "     File Write Wake Event: %s\n", fileWriteWake_.Name());
  fprintf(s, "    File Write Sleep Event: %s\n", fileWriteSleep_.Name());
  fprintf(s, "          Mapped File Name: %s\n", path_);
  fprintf(s, "        Mapped Memory Size: %s bytes\n", UInt64ToCommaText(Load64(&h->totalSize)));
  fprintf(s, "     Number of Data Blocks: %s\n", UInt32ToCommaText(Load32(&h->numBlocks)));
  fprintf(s, "          Blocks Allocated: %u\n", Load32(&h->blocksAllocated));
  fprintf(s, "               Write Index: %u\n", Load32(&h->writeIndex));
  fprintf(s, "         Most Recent Block: %s  Byte: %u\n", NumberOrNotSet(Load32(&h->mostRecentBlock)),
          Load32(&h->mostRecentBytes));
  fprintf(s, "            Tape File Name: %.255s\n", h->tapeFileName);
  fprintf(s, "Writer:\n");
  const int32_t writer = Load32(&h->writerPid);
  const bool writerAlive = writer > 0 && WriterAliveNow();
  fprintf(s, "               Process PID: %d%s\n", writer, writerAlive ? " (Running)" : " (Not Running)");
  fprintf(s, "            Writer Version: %u\n", h->writerVersion);
  fprintf(s, "             File Position: %llu\n", static_cast<unsigned long long>(Load64(&h->filePosition)));
  fprintf(s, "Readers:\n");
  for (uint32_t k = 0; k < kQvCacheReaders; ++k) {
    const uint32_t pid = Load32(&h->readerPid[k]);
    if (pid == 0) continue;
    fprintf(s, "    Reader %u: Read Ix - %s - Event: %s - PID: %u - ThreadID: %u\n", k,
            NumberOrNotSet(Load32(&h->pinned[k])), Load32(&h->waiting[k]) ? " (Waiting)" : " (Not Waiting)", pid,
            Load32(&h->readerThread[k]));
  }
  fprintf(s, "Observers:\n");
  for (uint32_t i = 0; i < kQvCacheObservers; ++i) {
    const uint32_t pid = Load32(&h->observers[i]);
    if (pid == 0) continue;
    const bool alive = pool && pool->IsProcessAlive(pid);
    fprintf(s, "    Observer %u: - PID: %u%s\n", i, pid, alive ? " (Running)" : " (Not Running)");
  }
  if (dumpBlocks_) {
    fprintf(s, "Data Blocks:\n");
    for (uint32_t i = 0; i < ringBlocks_; ++i) {
      QvCacheBlock* b = QvCacheBlockAt(h, i);
      const uint32_t number = Load32(&b->number);
      fprintf(s, "    Index %u:  Block: ", i);
      if (number == kQvNotSet)
        fprintf(s, "Not Set");
      else
        fprintf(s, "%s (bytes: %u)", UInt32ToCommaText(number), Load32(&b->bytes));
      fprintf(s, " - Readers: %d%s%s\n", Load32(&b->readers), b->flushed == 0 ? " - Not Flushed" : "",
              Load32(&b->spin) == 1 ? " - LOCKED" : "");
    }
  }
  if (dumpDecoders_) {
    fprintf(s, "Decoders:\n");
    for (uint32_t k = 0; k < kQvCacheReaders; ++k) {
      if (Load32(&h->readerThread[k]) == 0 && Load32(&h->waiting[k]) == 0) continue;
      const QvReaderRecord& r = h->readerRecords[k];
      fprintf(s, "    Decoder %u: PID - %u Version - %u.%u.%u DLL Filename - %.255s\n", k, r.pid,
              QvVersionMajor(r.version), QvVersionMinor(r.version), QvVersionBuild(r.version), r.libraryPath);
    }
  }
  if (dumpAccessServer_ && accessStatus_) {
    const QvAccessStatus& a = accessStatus_->status;
    fprintf(s, "Access Server:\n");
    fprintf(s, "    Version: %u.%u.%u\n", QvVersionMajor(a.Version), QvVersionMinor(a.Version),
            QvVersionBuild(a.Version));
    fprintf(s, "     Status: %s\n", StreamStatusText(a.Status).c_str());
  }
}
