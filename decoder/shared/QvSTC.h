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

constexpr uint32_t kQvSTCModeReader = 1;
constexpr uint32_t kQvSTCModeWriter = 2;
// Longest feed name: "QvSTC_" + feed + ".FWA" must fit a 63-character slot name.
constexpr uint32_t kQvFeedNameMax = 53;
// Ring size a reader would ask for (the existing file's own size always wins).
constexpr uint32_t kQvReaderDefaultBlocks = 128;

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

  // 0 open, 1 maintenance mutex not available, 3 cache file not opened or mapped, 9 the cache
  // file is stamped with a newer version than this library's tape-cache unit: logged, nothing
  // mapped, the process goes on (NewerFileVersion gives the stamp).
  // numBlocks is the ring size a writer creates (2 or more); an existing file keeps its own.
  int Open(const char* feed, uint32_t numBlocks);
  void Close();
  void SignalObservers();
  bool IsObserverAlive(uint32_t i);
  void ClearObserver(uint32_t i);
  void Dump(FILE* stream);

  // Gives reader slot k back with its pin (under the maintenance mutex, held by the caller).
  void ReleaseReaderSlot(uint32_t k);
  // Whether the thread holding reader slot k still exists.
  bool IsReaderAlive(uint32_t k);
  // Reader slot k is claimed and its reader is gone: its thread cannot be found and its process
  // keeps no live heartbeat in the shared pool.
  bool ReaderSlotDead(uint32_t k);
  // Gives back every slot whose reader is gone, with its pin (under the maintenance mutex, held
  // by the caller); never this object's own slot. Returns how many.
  uint32_t ReclaimDeadReaders();
  // The writer recorded in the header still runs: its process exists here, or it keeps a live
  // heartbeat in the shared pool. A header without a writer's id counts as alive.
  bool WriterAlive() const;
  // Removes the cache file's name from the system (writer clean-up; test tools).
  bool RemoveCacheFile();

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
  // Drops the pin of reader slot k: the block's readers count goes down (never below zero).
  void DropPin(uint32_t k);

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
};

// Internal hook: the bounded wait of a cache opener for the writer's sizing and stamping, in ms.
void QvSTCSetOpenWaitForTesting(uint32_t ms);
