// Reader side of the Windows shared tape cache: opening a cache's named objects, taking one of 26
// reader slots, and the waits. Every wait is bounded by its caller's time-out. The reading of the
// ring and the tape file joins the decoder core's checks in decoder/windows/dll/QvWinLiveRead.h;
// the run takes part through QvWinLiveHost (the run's session in the DLL; a recorder in tests).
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

// Where a run's save step comes: after a whole block, inside a block (after bytes of it), or
// before a wait (a save being written is finished in one pass there). A request is captured only
// after a whole block.
enum class QvWinSaveAt : uint8_t { kBlockEnd, kInBlock, kBeforeWait };

// What the waits of a run need from it (decoder/windows/dll/QvWinLiveRead.h adds the reading).
class QvWinLiveHost {
 public:
  virtual void SaveStep(QvWinSaveAt at) = 0;
  // QvCORESTATUS_WAITFORCOREACCESS with this StatusData (0, or 1 while it waits for the tape
  // file) and this second value.
  virtual void ReportWaiting(uint32_t value2, uint32_t data = 0) = 0;
  // QvCORESTATUS_RUNNING with the current StatusData, when the status is not running.
  virtual void ReportRunningIfNot() = 0;
  // The session's wait event (auto-reset) and its waiting flag.
  virtual void* WaitEvent() = 0;
  virtual void SetWaiting(bool waiting) = 0;
  // True once the run stopped (its callback stopped or restarted it, the day ended, decoding
  // failed, the run was refused): the reader then unwinds by returns, leaving every pin it held.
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
// Waits up to ms for the writer (its end), the session's event (reported, and waited again: the
// whole time) or the request's event (request 1: more of the block, 2: the next block, 0: the
// ".FTS" event).
uint32_t QvWinCacheWait(QvWinCacheReader* r, QvWinLiveHost& host, uint32_t ms, uint32_t request);
// The own wait without a cache: reports before waits of 200 ms or more or exactly 64 ms.
void QvWinOwnWait(QvWinLiveHost& host, uint32_t ms);

// The process's own access list with the writer's entry merged in (done once per process):
// exposed for tests that read it back.
bool QvWinGrantWriterAccessToProcess();

