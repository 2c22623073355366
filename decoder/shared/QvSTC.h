// QvSTC: the shared tape cache of one feed. The outside feed program writes the feed's tape into
// a ring of 64 KiB blocks in named shared memory ("/QvSTC_<feed>.MMF") and into its tape file on
// disk; readers follow it here. Writer, readers and observers meet through named objects in the
// shared pool: the maintenance mutex ".MTX", the writer events ".FWA" (file write active),
// ".FTS" (sleep), ".FTW" (wake) and one event per reader slot "_RA".."_RZ".
//
// Everything read from the cache is untrusted: the object size, numBlocks and totalSize are
// checked when the cache is opened, ring indexes before use, names for termination.
// A reader (mode 1) never creates the cache; a writer (mode 2) creates it with mode 0660.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/platform/QvFile.h"
#include "decoder/platform/QvLock.h"
#include "decoder/runtime/QvVersion.h"
#include "decoder/shared/QvSharedEvent.h"
#include "decoder/shared/QvSharedLayout.h"
#include "decoder/shared/QvSharedMutex.h"
#include "decoder/shared/QvSharedPool.h"

constexpr uint32_t kQvSTCModeReader = 1;
constexpr uint32_t kQvSTCModeWriter = 2;
// Longest feed name: "QvSTC_" + feed + ".FWA" must fit a 63-character slot name.
constexpr uint32_t kQvFeedNameMax = 53;
// Ring size a reader would ask for (the existing file's own size always wins).
constexpr uint32_t kQvReaderDefaultBlocks = 128;
// How long an open (or a close) waits for the maintenance mutex: a holder keeps it for a few
// milliseconds; a holder that is gone is seen gone at once in this pid namespace and about two
// seconds after its death elsewhere. An open that does not get it fails with QvSTC_NO_MUTEX and is
// tried again by its caller (the live loop reports the wait), so no open waits for good.
constexpr uint32_t kQvMaintenanceWaitMs = 400;

// QvSTC::Open results.
enum : int {
  QvSTC_OK = 0,
  QvSTC_NO_MUTEX = 1,      // maintenance mutex not created or opened (or a bad feed name)
  QvSTC_NO_CACHE = 3,      // cache file absent, not mappable or not a valid cache
  QvSTC_NO_TAPE_FILE = 5,  // tape file on disk not opened (reader)
  QvSTC_NO_SLOT = 7,       // no free reader slot (reader)
  QvSTC_NEWER_CACHE = 9,   // the cache is stamped with a newer version than this library's
};

class QvSTC {
 public:
  explicit QvSTC(uint32_t mode);
  virtual ~QvSTC();
  QvSTC(const QvSTC&) = delete;
  QvSTC& operator=(const QvSTC&) = delete;

  // 0 open, 1 maintenance mutex not available (no slot for it, or held by a live process for
  // kQvMaintenanceWaitMs), 3 cache file not opened or mapped, 9 the cache
  // file is stamped with a newer version than this library's tape-cache unit: logged, nothing
  // mapped, the process goes on (NewerFileVersion gives the stamp).
  // numBlocks is the ring size a writer creates (2 or more); an existing file keeps its own.
  int Open(const char* feed, uint32_t numBlocks);
  void Close();
  void SignalObservers();
  bool IsObserverAlive(uint32_t i);
  void ClearObserver(uint32_t i);
  void Dump(FILE* stream);

  // Gives reader slot k back with its pin (under the maintenance mutex, held by the caller; the
  // slot's own reader may give it back without it: the slot's thread word is cleared last, so
  // that nobody claims the slot before it is clean).
  void ReleaseReaderSlot(uint32_t k);
  // Reader slot k is claimed and its reader lives (!ReaderSlotDead).
  bool IsReaderAlive(uint32_t k);
  // Reader slot k is claimed and its reader is gone. A reader that recorded its identity with the
  // slot is gone once this process sees its process or its thread gone for certain (a free id, a
  // zombie, another process under its id: QvProbeThread), or, where it cannot see it (another pid
  // namespace), once the user entry of that identity in the shared pool has no fresh heartbeat. A
  // reader that recorded none (its slot's identity words zero or not its own) is gone once the
  // pid-only user entry of its pid has no fresh heartbeat; one that recorded no pid is never
  // taken. Never by a pid or thread number alone.
  bool ReaderSlotDead(uint32_t k);
  // Gives back every slot whose reader is gone, with its pin (under the maintenance mutex, held
  // by the caller); never this object's own slot. Returns how many.
  uint32_t ReclaimDeadReaders();
  // The writer recorded in the header still runs, by the same rule as a reader's process (its
  // identity when it recorded one, else the heartbeat of its pid-only user entry). A header
  // without a writer's id counts as alive. A positive answer holds for 250 ms.
  bool WriterAlive() const;
  // Records the calling process as the cache's writer: its identity, then writerPid (writer).
  void RecordWriter();
  // The recorded owners of reader slot k and of the writer (pid 0 when there is none).
  QvEntryOwner ReaderOwner(uint32_t k) const;
  QvEntryOwner WriterOwner() const;
  // Removes the cache file's name from the system (writer clean-up; test tools).
  bool RemoveCacheFile();

  // Writer (mode 2): takes ring block `index` for tape block `number` (its bytes 0, not flushed)
  // once no reader pins it, and returns it; null when readers still pin it after waitMs. While
  // it waits, the slots of the pinning readers that are gone are given back with their pins (a
  // reader is seen gone about two seconds after it died at the latest), so a dead reader never
  // holds the writer; live ones do. With force the block is taken whoever pins it. The block's
  // `readers` count is set from the pins that claimed slots record (see CountPins).
  QvCacheBlock* TakeWriteBlock(uint32_t index, uint32_t number, uint32_t waitMs, bool force = false);

  // Block spin words. Taken by compare-and-swap 0 to 1; a holder keeps one for a few
  // instructions, so one still held after about 100 ms of trying belongs to a process that died
  // or was stopped inside them, and is taken over. Every change of a block's `readers` and of a
  // slot's `pinned` entry that this code makes is under the block's spin.
  static void TakeBlockSpin(QvCacheBlock* b);
  static void ReleaseBlockSpin(QvCacheBlock* b);
  // Under the block's spin: how many claimed reader slots record a pin of ring index `index`.
  // This is what `readers` must be; a count left wrong by a reader that died between its two
  // steps (or by a peer that unpins without the spin) is set right from it.
  uint32_t CountPins(uint32_t index) const;

  QvSTCHeader* Header() const { return header_; }
  QvCacheAccessStatus* AccessStatus() const { return accessStatus_; }
  // Ring size as checked against the mapping when the cache was opened.
  uint32_t RingBlocks() const { return ringBlocks_; }
  QvCacheBlock* Block(uint32_t index) const {
    return header_ && index < ringBlocks_ ? QvCacheBlockAt(header_, index) : nullptr;
  }
  bool CreatedHere() const { return createdHere_; }
  // The stamp of the cache file the last Open refused as newer than this library (result 9).
  const QvVersion& NewerFileVersion() const { return newerFileVersion_; }
  // Writer: the packed version stamped on a cache this object creates (0: the tape-cache unit's
  // own). Test feeds use it to stand in for a newer feed program.
  void SetCreateStamp(uint32_t packedVersion) { createStamp_ = packedVersion; }
  const char* BaseName() const { return baseName_; }
  const char* ObjectPath() const { return path_; }
  QvMutex& MaintenanceMutex() { return mutex_; }
  QvEvent& FileWriteActive() { return fileWriteActive_; }
  QvEvent& FileWriteWake() { return fileWriteWake_; }
  QvEvent& FileWriteSleep() { return fileWriteSleep_; }
  QvEvent& ReaderEvent(uint32_t k) { return readerEvents_[k < kQvCacheReaders ? k : 0]; }
  QvEvent& ObserverEvent(uint32_t i) { return observerEvents_[i < kQvCacheObservers ? i : 0]; }
  // Name of reader event k ("QvSTC_<feed>_R" + letter) into buffer (64 bytes).
  void ReaderEventName(uint32_t k, char* buffer) const;

  bool dumpBlocks_ = false;
  bool dumpDecoders_ = false;
  bool dumpAccessServer_ = false;

 protected:
  // Maps the cache object (creating it for the writer). False when it cannot be mapped, or when
  // it is stamped newer than this library: then newerFileVersion_ holds its stamp.
  bool MapCacheFile(bool create, uint64_t bodySize);
  void UnmapCacheFile();
  // Logs the newer stamp (the opener gets result 9; a feed upgrade never stops its clients).
  void LogNewerFile();
  void WriterInit(uint32_t numBlocks);
  // Drops the pin of reader slot k under the block's spin. The slot's own pin (own: this
  // object's slot, or its reader's process giving it back) takes one off the block's `readers`
  // (never below zero); another slot's (a reader that is gone) sets `readers` to the pins still
  // recorded, whatever step the reader died at.
  void DropPin(uint32_t k, bool own);
  // Writer: gives back the slots of the readers that pin ring index `index` and are gone.
  uint32_t ReclaimDeadPinners(uint32_t index);
  // Writes (or clears) the identity words of reader slot k: the calling process and thread tid
  // (under the maintenance mutex, before the slot is published).
  void RecordReaderOwner(uint32_t k, uint32_t tid);
  void ClearReaderOwner(uint32_t k);
  bool WriterAliveNow() const;

  uint32_t mode_;
  bool opened_ = false;
  char serviceName_[kQvNameSize] = {};
  char baseName_[kQvNameSize] = {};
  uint32_t tapeFileFlag_ = 0;
  QvFileHandle tapeFd_ = kQvNoFile;
  QvMutex mutex_;
  QvLock objectLock_{QvLock::kRecursive};
  QvEvent fileWriteActive_;
  QvEvent fileWriteWake_;
  QvEvent fileWriteSleep_;
  QvEvent readerEvents_[kQvCacheReaders];
  QvEvent observerEvents_[kQvCacheObservers];
  // The mapped cache file.
  char path_[200] = {};
  char refusedPath_[200] = {};  // the last path refused as too long for the system (logged once)
  uint8_t* base_ = nullptr;
  uint64_t mapSize_ = 0;
  uint32_t pageSize_ = 4096;
  bool createdHere_ = false;
  QvVersion newerFileVersion_ = {};  // the stamp of a cache refused as newer than this library
  uint32_t createStamp_ = 0;
  QvSTCHeader* header_ = nullptr;
  QvCacheAccessStatus* accessStatus_ = nullptr;
  uint32_t ringBlocks_ = 0;
  uint32_t readerSlot_ = kQvNotSet;
  // The writer last seen alive (its pid and incarnation) and until when that answer holds.
  mutable int32_t writerSeenPid_ = 0;
  mutable uint64_t writerSeenIncarnation_ = 0;
  mutable uint64_t writerSeenUntilMs_ = 0;
};

// Internal hook: the bounded wait of a cache opener for the writer's sizing and stamping, in ms.
void QvSTCSetOpenWaitForTesting(uint32_t ms);
// Internal hook for tests that stop or kill a reader between two steps of a pin or an unpin:
// called with the step while the block's spin is held. 1 pin: spin taken; 2 pin: slot's pinned
// entry stored; 3 pin: readers counted; 4 unpin: spin taken; 5 unpin: readers counted down;
// 6 unpin: pinned entry cleared. Null (the default) calls nothing.
void QvSTCSetPinStepHookForTesting(void (*hook)(uint32_t step));
// Calls the pin-step hook, if any.
void QvSTCPinStep(uint32_t step);
