// QvSTC_Reader: the decoder's reader of a feed's shared tape cache. It takes one of the cache's
// 26 reader slots, keeps at most one ring block pinned (the writer does not reuse a pinned
// block), classifies how far it lags behind the writer and positions its own read-only
// descriptor of the tape file on disk for catch-up reads.
//
// A process that is terminated (SIGTERM, through the shared pool's termination watcher) gives the
// slots of its open readers back, with their pins, before it ends (QvSTCLeaveOnTermination). The
// reader's own thread may be decoding at that moment: the slot is handed over under a lock of the
// reader object, after which that thread touches the slot no more (a pin, an unpin or a wait's
// announcement of a reader that has left does nothing) and the reader counts as closed. Where
// the process goes on (a host's own handler keeps it running), the run opens the feed again once
// the process is back in the pool's tables, a second later at the earliest, and carries on from
// its position; until its next pass, its message counts may still go to the record of the slot it
// gave back.
#pragma once

#include <atomic>
#include <cstdint>

#include "decoder/shared/QvSTC.h"

class QvSTC_Reader : public QvSTC {
 public:
  QvSTC_Reader();
  ~QvSTC_Reader() override;

  // 0 open (also when already open), 1 maintenance mutex not available, 3 no valid cache (also
  // for a second after the process's termination leave),
  // 5 tape file on disk not opened, 7 no free reader slot (all 26 held by live readers: a full
  // table first gets the slots of readers that are gone back, with their pins), 9 the cache is
  // stamped newer than this library (logged; NewerFileVersion). Failures leave no slot claimed.
  int Open(const char* feed);
  // Gives the slot back and closes the cache.
  void Close();
  // Open and still holding its slot (a reader whose process was terminated has given it back).
  bool IsOpen() const { return opened_ && !left_.load(std::memory_order_acquire); }

  // The ring block holding tape block blockNumber with at least bytesNeeded bytes, pinned, or
  // null. overwritten is set when the ring has moved past the block (read it from disk).
  QvCacheBlock* PinBlock(uint32_t blockNumber, uint32_t bytesNeeded, uint32_t* byteCount, bool* overwritten);
  // Drops the pinned block, if any.
  void Unpin();
  // Announces a wait for new data in the slot's waiting word (before a wait on its reader event).
  void AnnounceWait();
  // Lag class 2..6 (QvCSRUNMODE_SRC_ACCESS_MB_*) of blockNumber against the writer.
  uint32_t GetLag(uint32_t blockNumber);
  // Moves the tape-file descriptor to blockNumber * 65536 + offset: that position, or all-ones
  // when it is not on disk yet (or no cache/file is open).
  uint64_t SeekTapeFile(uint32_t blockNumber, uint32_t offset);
  // Opens the tape file read-only (never creates it): 0, or 5.
  int OpenTapeFile(const char* path, uint32_t flag);
  QvCacheBlock* FindAndPin(uint32_t blockNumber, uint32_t pinnedIndex);

  // The termination leave of the process's open readers: each gives its slot back with its pin.
  static void LeaveOnTermination();

  QvReaderRecord* Record() const { return record_; }
  uint32_t Slot() const { return readerSlot_; }
  QvFileHandle TapeFd() const { return tapeFd_; }
  // The tape file path as read from the cache when the reader opened.
  const char* TapePath() const { return tapePath_; }

 private:
  // The slot lock: the reader's own thread holds it while it claims, changes or gives back its
  // slot, the termination leave while it gives the slot back. Held for a few steps only.
  void LockSlot();
  bool TryLockSlot(uint32_t ms);
  void UnlockSlot();
  // Gives the claimed slot back with its pin (the slot lock held).
  void GiveSlotBack();
  QvCacheBlock* FindAndPinLocked(uint32_t blockNumber, uint32_t pinnedIndex);

  QvReaderRecord* record_ = nullptr;
  char tapePath_[256] = {};
  std::atomic<uint32_t> slotLock_{0};
  bool claimed_ = false;             // the slot is this reader's (under the slot lock)
  std::atomic<bool> left_{false};    // the termination leave gave the slot back
};
