#include "decoder/shared/QvSTC_Reader.h"

#include <cstring>

#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvThread.h"
#include "decoder/shared/QvSharedPool.h"

using namespace qvshm;

namespace {

// Takes a block's spin word; gives up (false) after about 100 ms, so that a writer or reader
// killed inside its few instructions (or a corrupt word) cannot hang every pinner.
bool TakeBlockSpin(QvCacheBlock* b) {
  for (uint32_t i = 0; i < 1000; ++i)
    if (Cas32(&b->spin, 0, 1)) return true;
  const uint64_t start = QvMonotonicNs();
  for (;;) {
    if (Cas32(&b->spin, 0, 1)) return true;
    QvYield();
    if (QvMonotonicNs() - start > 100000000u) return false;
  }
}

}  // namespace

QvSTC_Reader::QvSTC_Reader() : QvSTC(kQvSTCModeReader) {}

QvSTC_Reader::~QvSTC_Reader() { Close(); }

int QvSTC_Reader::Open(const char* feed) {
  if (opened_) return QvSTC_OK;
  const int r = QvSTC::Open(feed, kQvReaderDefaultBlocks);
  if (r != QvSTC_OK) {
    QvSTC::Close();
    return r;
  }
  QvSTCHeader* h = header_;
  mutex_.Lock();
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
    mutex_.Lock();
    ReleaseReaderSlot(readerSlot_);
    mutex_.Unlock();
    record_ = nullptr;
    readerSlot_ = kQvNotSet;
    QvSTC::Close();
    return QvSTC_NO_TAPE_FILE;
  }
  opened_ = true;
  return QvSTC_OK;
}

void QvSTC_Reader::Close() {
  if (opened_ && header_) {
    mutex_.Lock();
    if (tapeFd_ >= 0) {
      QvFileClose(tapeFd_);
      tapeFd_ = kQvNoFile;
    }
    ReleaseReaderSlot(readerSlot_);
    mutex_.Unlock();
  }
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
  if (readerSlot_ < kQvCacheReaders) DropPin(readerSlot_);
}

QvCacheBlock* QvSTC_Reader::FindAndPin(uint32_t blockNumber, uint32_t pinnedIndex) {
  if (!header_ || readerSlot_ >= kQvCacheReaders) return nullptr;
  QvSTCHeader* h = header_;
  const uint32_t n = ringBlocks_;
  uint32_t start = 0;
  uint32_t count = n;
  if (pinnedIndex != kQvNotSet) {
    if (pinnedIndex < n) {
      QvCacheBlock* p = QvCacheBlockAt(h, pinnedIndex);
      if (Load32(&p->number) == blockNumber) return p;
      if (opened_) Add32(&p->readers, -1);
      start = pinnedIndex + 1 == n ? 0 : pinnedIndex + 1;
      count = n - 1;
    }
    Store32(&h->pinned[readerSlot_], kQvNotSet);
  }
  if (n < 2) return nullptr;
  const uint32_t newest = Load32(&h->mostRecentBlock);
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t idx = (start + j) % n;
    QvCacheBlock* b = QvCacheBlockAt(h, idx);
    if (Load32(&b->number) != blockNumber) continue;
    // An empty block that is not the writer's newest is an unused one (a writer that numbers
    // unused blocks 0): it cannot hold tape block blockNumber.
    if (Load32(&b->bytes) == 0 && blockNumber != newest) continue;
    if (!TakeBlockSpin(b)) continue;
    Add32(&b->readers, 1);
    if (Load32(&b->number) == blockNumber) {
      Store32(&h->pinned[readerSlot_], idx);
      Store32(&b->spin, 0u);
      return b;
    }
    Add32(&b->readers, -1);
    Store32(&b->spin, 0u);
  }
  return nullptr;
}

QvCacheBlock* QvSTC_Reader::PinBlock(uint32_t blockNumber, uint32_t bytesNeeded, uint32_t* byteCount,
                                     bool* overwritten) {
  bool over = false;
  uint32_t count = 0;
  QvCacheBlock* b = nullptr;
  if (header_ && readerSlot_ < kQvCacheReaders) {
    b = FindAndPin(blockNumber, Load32(&header_->pinned[readerSlot_]));
    if (!b) {
      for (uint32_t i = 0; i < ringBlocks_; ++i) {
        const uint32_t number = Load32(&QvCacheBlockAt(header_, i)->number);
        // All-ones is "not set", never a block the writer is past.
        if (number != kQvNotSet && number > blockNumber) {
          over = true;
          break;
        }
      }
    } else {
      uint32_t bytes = Load32(&b->bytes);
      if (bytes > kQvTapeBlockSize) bytes = kQvTapeBlockSize;
      if (bytes < bytesNeeded) {
        Unpin();
        b = nullptr;
      } else {
        count = bytes;
      }
    }
  }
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
