#include "decoder/shared/QvSTC_Reader.h"

#include <cstring>

#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvThread.h"
#include "decoder/shared/QvSharedPool.h"

using namespace qvshm;

namespace {

// The readers of this process, for the termination leave. An object is listed from its
// construction to its destruction; the list's lock is held while the leave works on a reader, so
// that none is destroyed under it.
constexpr uint32_t kListed = 256;
QvSTC_Reader* g_readers[kListed];
std::atomic<uint32_t> g_readersLock{0};
// After the termination leave no reader of the process claims a slot for this long, nor while the
// process is out of the pool's tables: the process normally ends at once, and a slot claimed
// meanwhile would be a dead reader's, or one that others judge by pool entries it does not have
// (a process whose own handler keeps it running joins the tables again first). (0: no leave.)
constexpr uint64_t kReopenAfterLeaveMs = 1000;
std::atomic<uint64_t> g_leaveAtMs{0};

bool LeftRecently() {
  const uint64_t at = g_leaveAtMs.load(std::memory_order_acquire);
  return (at != 0 && QvMonotonicMs() - at < kReopenAfterLeaveMs) || QvSharedPoolOutOfTables();
}

bool TryLockFor(std::atomic<uint32_t>& lock, uint32_t ms) {
  uint32_t free = 0;
  if (lock.compare_exchange_strong(free, 1, std::memory_order_acquire)) return true;
  const uint64_t end = QvMonotonicMs() + ms;
  for (;;) {
    free = 0;
    if (lock.compare_exchange_weak(free, 1, std::memory_order_acquire)) return true;
    if (QvMonotonicMs() >= end) return false;
    QvYield();
  }
}

void LockForever(std::atomic<uint32_t>& lock) {
  while (!TryLockFor(lock, 1000)) {
  }
}

void Listed(QvSTC_Reader* r, bool add) {
  LockForever(g_readersLock);
  for (uint32_t i = 0; i < kListed; ++i) {
    if (add ? g_readers[i] == nullptr : g_readers[i] == r) {
      g_readers[i] = add ? r : nullptr;
      break;
    }
  }
  g_readersLock.store(0, std::memory_order_release);
}

}  // namespace

void QvSTC_Reader::LeaveOnTermination() {
  // First: a reader that claims a slot from now on sees it under its slot lock and backs off.
  g_leaveAtMs.store(QvMonotonicMs() | 1, std::memory_order_seq_cst);
  // Bounded: the process ends whatever a stuck reader does (its slot is then a dead reader's).
  if (!TryLockFor(g_readersLock, 1000)) return;
  for (QvSTC_Reader* r : g_readers) {
    if (!r || !r->TryLockSlot(500)) continue;
    if (r->claimed_ && r->header_) {
      // Without the maintenance mutex (another process may hold it as long as it likes): the
      // slot is this process's, and its thread word is cleared last.
      r->ReleaseReaderSlot(r->readerSlot_);
      r->claimed_ = false;
      r->left_.store(true, std::memory_order_release);
    }
    r->UnlockSlot();
  }
  g_readersLock.store(0, std::memory_order_release);
}

void QvSTC_Reader::LockSlot() { LockForever(slotLock_); }
bool QvSTC_Reader::TryLockSlot(uint32_t ms) { return TryLockFor(slotLock_, ms); }
void QvSTC_Reader::UnlockSlot() { slotLock_.store(0, std::memory_order_release); }

QvSTC_Reader::QvSTC_Reader() : QvSTC(kQvSTCModeReader) {
  QvSharedPoolSetLeaveHook(&QvSTC_Reader::LeaveOnTermination);
  Listed(this, true);
}

QvSTC_Reader::~QvSTC_Reader() {
  Listed(this, false);
  Close();
}

int QvSTC_Reader::Open(const char* feed) {
  if (IsOpen()) return QvSTC_OK;
  // Just after a termination leave: the process is ending. One that goes on (its own handler
  // kept it running) opens the feed again a moment later, once it is back in the pool's tables.
  if (LeftRecently()) return QvSTC_NO_CACHE;
  if (left_.load(std::memory_order_acquire)) Close();  // the slot was given back by the leave
  const int r = QvSTC::Open(feed, kQvReaderDefaultBlocks);
  if (r != QvSTC_OK) {
    QvSTC::Close();
    return r;
  }
  QvSTCHeader* h = header_;
  if (!mutex_.Lock(kQvMaintenanceWaitMs)) {
    QvSTC::Close();
    return QvSTC_NO_MUTEX;
  }
  bool claimed = false;
  const uint32_t pid = QvShmProcessId();
  const uint32_t tid = QvShmThreadId();
  // A full table is looked at again once the slots of readers that are gone (killed readers
  // never give theirs back) have been reclaimed, with their pins.
  for (int round = 0; round < 2 && !claimed; ++round) {
    if (round == 1 && ReclaimDeadReaders() == 0) break;
    for (uint32_t k = 0; k < kQvCacheReaders && !claimed; ++k) {
      if (Load32(&h->readerThread[k]) != 0) continue;
      char name[kQvNameSize];
      ReaderEventName(k, name);
      if (QvEvent::Create(&readerEvents_[k], name, false, 1) == 2) continue;
      LockSlot();
      if (LeftRecently()) {  // a termination leave came meanwhile
        UnlockSlot();
        mutex_.Unlock();
        QvSTC::Close();
        return QvSTC_NO_CACHE;
      }
      readerSlot_ = k;
      // A pin left in a free slot is nobody's: it is discarded without touching any block.
      Store32(&h->pinned[k], kQvNotSet);
      Store32(&h->waiting[k], 0u);
      memset(&h->readerRecords[k], 0, kQvReaderRecordClearBytes);
      // Who holds the slot, beyond its pid and thread numbers: others judge by it whether the
      // reader lives.
      RecordReaderOwner(k, tid);
      Store32(&h->readerThread[k], tid);
      Store32(&h->readerPid[k], pid);
      record_ = &h->readerRecords[k];
      record_->pid = pid;
      record_->threadId = tid;
      claimed_ = true;
      UnlockSlot();
      claimed = true;
    }
  }
  if (!claimed) {
    mutex_.Unlock();
    QvSTC::Close();
    return QvSTC_NO_SLOT;
  }
  mutex_.Unlock();

  // The path comes from the writer's header: it must be terminated inside its field.
  const size_t n = strnlen(h->tapeFileName, sizeof h->tapeFileName);
  int opened = QvSTC_NO_TAPE_FILE;
  if (n > 0 && n < sizeof h->tapeFileName) {
    memcpy(tapePath_, h->tapeFileName, n);
    tapePath_[n] = 0;
    opened = OpenTapeFile(tapePath_, 0);
  }
  if (opened != QvSTC_OK) {
    LockSlot();
    if (claimed_) {
      GiveSlotBack();
      claimed_ = false;
    }
    UnlockSlot();
    record_ = nullptr;
    readerSlot_ = kQvNotSet;
    QvSTC::Close();
    return QvSTC_NO_TAPE_FILE;
  }
  opened_ = true;
  return QvSTC_OK;
}

void QvSTC_Reader::GiveSlotBack() {
  // Under the maintenance mutex when it can be had in time; else without it, as the termination
  // leave does: the slot is this reader's, and its thread word is cleared last.
  const bool locked = mutex_.Lock(kQvMaintenanceWaitMs);
  ReleaseReaderSlot(readerSlot_);
  if (locked) mutex_.Unlock();
}

void QvSTC_Reader::Close() {
  LockSlot();
  if (claimed_ && header_) {
    if (tapeFd_ >= 0) {
      QvFileClose(tapeFd_);
      tapeFd_ = kQvNoFile;
    }
    GiveSlotBack();
  }
  claimed_ = false;
  left_.store(false, std::memory_order_release);
  UnlockSlot();
  if (tapeFd_ >= 0) {
    QvFileClose(tapeFd_);
    tapeFd_ = kQvNoFile;
  }
  QvSTC::Close();
  opened_ = false;
  record_ = nullptr;
  readerSlot_ = kQvNotSet;
}

int QvSTC_Reader::OpenTapeFile(const char* path, uint32_t flag) {
  tapeFileFlag_ = flag;
  if (tapeFd_ >= 0) {
    QvFileClose(tapeFd_);
    tapeFd_ = kQvNoFile;
  }
  if (!path || path[0] == 0) return QvSTC_NO_TAPE_FILE;
  // Read only: the reader never writes the tape and never creates a file at a path that
  // another process supplied.
  tapeFd_ = QvFileOpenRead(path);
  return tapeFd_ >= 0 ? QvSTC_OK : QvSTC_NO_TAPE_FILE;
}

void QvSTC_Reader::Unpin() {
  LockSlot();
  if (claimed_ && readerSlot_ < kQvCacheReaders) DropPin(readerSlot_, true);
  UnlockSlot();
}

void QvSTC_Reader::AnnounceWait() {
  LockSlot();
  if (claimed_ && header_ && readerSlot_ < kQvCacheReaders)
    Store32(&header_->waiting[readerSlot_], Load32(&header_->readerThread[readerSlot_]));
  UnlockSlot();
}

QvCacheBlock* QvSTC_Reader::FindAndPin(uint32_t blockNumber, uint32_t pinnedIndex) {
  LockSlot();
  QvCacheBlock* b = claimed_ ? FindAndPinLocked(blockNumber, pinnedIndex) : nullptr;
  UnlockSlot();
  return b;
}

// Which ring block holds tape block blockNumber. Only a block the writer has reached can be in the
// ring: a block numbered beyond the writer's newest one (or any block while the writer has set no
// newest one) is left from an earlier tape: a block a reader pinned when the writer went on to the
// next tape day, which the writer may not reuse while it is pinned and which keeps its old number.
// The tape's block is first looked for where the writer's fill order puts it, counted back from
// the block it fills (writeIndex); elsewhere in the ring it is taken only when no other block
// carries its number (two that do are that old block and the new day's, which the fill order did
// not tell apart: neither is taken).
QvCacheBlock* QvSTC_Reader::FindAndPinLocked(uint32_t blockNumber, uint32_t pinnedIndex) {
  if (!header_ || readerSlot_ >= kQvCacheReaders) return nullptr;
  QvSTCHeader* h = header_;
  const uint32_t n = ringBlocks_;
  const uint32_t newest = Load32(&h->mostRecentBlock);
  const bool reached = newest != kQvNotSet && blockNumber <= newest;
  if (pinnedIndex != kQvNotSet) {
    if (pinnedIndex < n && reached) {
      QvCacheBlock* p = QvCacheBlockAt(h, pinnedIndex);
      if (Load32(&p->number) == blockNumber) return p;
    }
    DropPin(readerSlot_, true);
  }
  if (n < 2 || !reached) return nullptr;
  // An empty block that is not the writer's newest is an unused one (a writer that numbers unused
  // blocks 0): it cannot hold tape block blockNumber.
  auto holds = [&](uint32_t idx) {
    const QvCacheBlock* b = QvCacheBlockAt(h, idx);
    return Load32(&b->number) == blockNumber && (Load32(&b->bytes) != 0 || blockNumber == newest);
  };
  // The newest block is at the write index while it is being written, just before it once whole.
  const uint32_t w = Load32(&h->writeIndex) % n;
  const bool filling = Load32(&QvCacheBlockAt(h, w)->number) == newest;
  uint32_t found = (w + n - (newest - blockNumber) % n - (filling ? 0u : 1u)) % n;
  if (!holds(found)) {
    found = kQvNotSet;
    for (uint32_t idx = 0; idx < n; ++idx) {
      if (!holds(idx)) continue;
      if (found != kQvNotSet) return nullptr;
      found = idx;
    }
    if (found == kQvNotSet) return nullptr;
  }
  QvCacheBlock* b = QvCacheBlockAt(h, found);
  // Under the block's spin, the pin entry first and then the count: a death between the two
  // leaves an entry that a reclaim takes off with a count of the pins; the writer changes a
  // block only under its spin and counts the entries.
  TakeBlockSpin(b);
  QvSTCPinStep(1);
  if (Load32(&b->number) == blockNumber) {
    Store32(&h->pinned[readerSlot_], found);
    QvSTCPinStep(2);
    Add32(&b->readers, 1);
    QvSTCPinStep(3);
    ReleaseBlockSpin(b);
    return b;
  }
  ReleaseBlockSpin(b);
  return nullptr;
}

QvCacheBlock* QvSTC_Reader::PinBlock(uint32_t blockNumber, uint32_t bytesNeeded, uint32_t* byteCount,
                                     bool* overwritten) {
  bool over = false;
  uint32_t count = 0;
  QvCacheBlock* b = nullptr;
  LockSlot();
  if (claimed_ && header_ && readerSlot_ < kQvCacheReaders) {
    b = FindAndPinLocked(blockNumber, Load32(&header_->pinned[readerSlot_]));
    if (!b) {
      // The ring has passed the block when it holds a later block of the tape. All-ones is "not
      // set"; a block numbered beyond the writer's newest is left from an earlier tape.
      const uint32_t newest = Load32(&header_->mostRecentBlock);
      for (uint32_t i = 0; i < ringBlocks_ && newest != kQvNotSet; ++i) {
        const uint32_t number = Load32(&QvCacheBlockAt(header_, i)->number);
        if (number != kQvNotSet && number > blockNumber && number <= newest) {
          over = true;
          break;
        }
      }
    } else {
      uint32_t bytes = Load32(&b->bytes);
      if (bytes > kQvTapeBlockSize) bytes = kQvTapeBlockSize;
      if (bytes < bytesNeeded) {
        DropPin(readerSlot_, true);
        b = nullptr;
      } else {
        count = bytes;
      }
    }
  }
  UnlockSlot();
  if (overwritten) *overwritten = over;
  if (byteCount) *byteCount = count;
  return b;
}

uint32_t QvSTC_Reader::GetLag(uint32_t blockNumber) {
  if (!opened_ || !header_) return 2;
  const uint32_t m = Load32(&header_->mostRecentBlock);
  const uint32_t r = Load32(&header_->blocksAllocated);
  if (blockNumber == m) return 6;
  if (blockNumber + 1u == m) return 5;
  if (blockNumber + r / 2u >= m) return 4;
  if (blockNumber + r <= m) return 2;
  return 3;
}

uint64_t QvSTC_Reader::SeekTapeFile(uint32_t blockNumber, uint32_t offset) {
  const uint64_t position = uint64_t(blockNumber) * kQvTapeBlockSize + offset;
  if (!header_ || tapeFd_ < 0) return ~uint64_t(0);
  if (Load64(&header_->filePosition) < position) return ~uint64_t(0);
  const int64_t landed = QvFileSeek(tapeFd_, position);
  return landed >= 0 && static_cast<uint64_t>(landed) == position ? position : ~uint64_t(0);
}
