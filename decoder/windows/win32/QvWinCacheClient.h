// Reader side of the Windows shared tape cache: opening a cache's named objects, taking one of 26
// reader slots, the waits, the ring and file readers and the live loop's reading part. The
// decoder joins through QvWinLiveHost (the run's session in the DLL; a recorder in tests).
//
// Security: a reader's own slot event ("k") grants everyone only SYNCHRONIZE and
// EVENT_MODIFY_STATE beyond the creator's default access, and the process's own access list gets
// one entry more (everyone: SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION, so that the writer
// can watch its readers), merged into the existing list once per process.
#pragma once

#include <cstdint>

#include "decoder/windows/QvWinCacheLayout.h"

// Open results.
enum : int {
  kQvCacheOpened = 0,
  kQvCacheNoMutex = 1,
  kQvCacheMutexBusy = 2,
  kQvCacheNoMapping = 3,
  kQvCacheNoView = 4,  // also a view whose header does not fit it
  kQvCacheNoTapeFile = 5,
  kQvCacheNoWriter = 6,
  kQvCacheNoSlot = 7,
};

struct QvWinCacheReader {
  int mode;  // 1 after a successful open for a run
  void* writer;
  void* ownEvent;  // the slot's "k" event
  void* file;      // the tape file (null when none)
  void* mapping;
  void* mutex;
  void* fts;
  void* signal;  // the slot's "s" event
  uint32_t slot;
  qvwc::View view;
  char base[16];  // "QvSTC" + n
};

// The run the reader feeds.
class QvWinLiveHost {
 public:
  // Payload bytes of the current block from the run's offset on; the host advances the offset.
  virtual void Feed(const uint8_t* bytes, uint32_t n) = 0;
  virtual uint32_t Block() = 0;
  virtual uint32_t Offset() = 0;
  // Moves to offset 0 of the next block.
  virtual void NextBlock() = 0;
  virtual void SaveStep(bool final) = 0;
  virtual void SetStatusData(uint32_t data) = 0;
  // QvCORESTATUS_WAITFORCOREACCESS with StatusData 0 and this second value.
  virtual void ReportWaiting(uint32_t value2) = 0;
  // QvCORESTATUS_RUNNING with the current StatusData, when the status is not running.
  virtual void ReportRunningIfNot() = 0;
  // A block that fails its check: reported, then decoded anyway (the run goes on).
  virtual void BlockCheckFailed(uint32_t block, uint32_t bytesRead) = 0;
  virtual bool CheckBlocks() = 0;
  // The session's wait event (auto-reset) and its waiting flag.
  virtual void* WaitEvent() = 0;
  virtual void SetWaiting(bool waiting) = 0;
  // QvCORESTATUS_RUNNING with 0, 0 when the reader starts on an opened cache.
  virtual void ReportRunning() {}
  // The cache was opened (the run takes its tape path and, mode 2 or more, the access record) or
  // is about to close (the run drops its pointer into the view).
  virtual void Opened(const QvWinCacheReader& reader) { (void)reader; }
  virtual void Closing(const QvWinCacheReader& reader) { (void)reader; }
  // The tape file the run reads: the path the first cache it opened names, kept across
  // reopenings. A cache reopened after its writer moved on to another tape file (while the run
  // was away) ends the run once the rest of this file is read: the run's position belongs to this
  // file, never to the next one.
  char tapeFile[260] = {};

  // True once the run stopped (its callback stopped or restarted it, the day ended, decoding
  // failed): the reader then unwinds by returns, leaving every pin it held, and the live loop
  // returns 1 with the cache still open for its caller to close.
  virtual bool Stopped() { return false; }

 protected:
  ~QvWinLiveHost() = default;
};

// Opens cache `cache` (0 to 8) for a run: 0 or an open code; on failure nothing stays open.
int QvWinCacheOpenForRun(QvWinCacheReader* r, uint8_t cache);
// Opens and closes it again: whether it could be opened.
bool QvWinCacheProbe(uint8_t cache);
void QvWinCacheClose(QvWinCacheReader* r);

// Wait results.
enum : uint32_t { kQvWaitWriterEnded = 0, kQvWaitSignalled = 2, kQvWaitTimedOut = 258 };
// Waits for the writer, the session's event (reported, and waited again) or the request's event.
uint32_t QvWinCacheWait(QvWinCacheReader* r, QvWinLiveHost& host, uint32_t ms, uint32_t request);
// The own wait without a cache: reports before waits of 200 ms or more or exactly 64 ms.
void QvWinOwnWait(QvWinLiveHost& host, uint32_t ms);

// Reads the ring and the tape file until the writer ends (1) or moves to another tape file (0).
int QvWinCacheRead(QvWinCacheReader* r, QvWinLiveHost& host);

// The process's own access list with the writer's entry merged in (done once per process):
// exposed for tests that read it back.
bool QvWinGrantWriterAccessToProcess();

// The live loop's reading part: opens the cache (own waits of 501 to 507 ms between failed
// tries), reads until the writer ends (then opens again) or moves to another tape file (0, the
// cache closed), or until the host says it stopped (1; a cache still open stays open in `r`).
int QvWinLiveReadLoop(uint8_t cache, QvWinLiveHost& host, QvWinCacheReader* r);
