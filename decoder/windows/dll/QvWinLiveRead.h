// The live loop's reading part in the Windows DLLs: a run's tape from the Windows shared tape
// cache (decoder/windows/win32/QvWinCacheClient.h opens it and waits on it), from its ring and,
// behind the ring, from the feed's tape file on disk, with the checks every platform's live loop
// makes (decoder/core/run/QvFeedDisk.h):
//   - every wait is bounded and reported: at the writer's head (its next bytes, its next block) a
//     wait of 500 ms that brings nothing is reported (QvCORESTATUS_WAITFORCOREACCESS 0, 500), a
//     wait for the disk file or a restarted feed within every 2 s (1, 2000), whatever the writer
//     does; and whichever way the run waits, it goes at most 2 s without a callback, by the rule of
//     reported waits every live loop keeps (decoder/core/run/QvFeedDisk.h);
//   - every block read from the disk file is read whole and checked (its check word, and that it
//     follows what the run was given) before any of its bytes is delivered; the tape's last block,
//     closed short, only when the file ends in it with its own check word; a disk file that cannot
//     serve the run's position (cut, replaced, not the cache's tape) is borne 5 s while the feed's
//     writer lives, then the run is refused with the file and the reason;
//   - a cache opened by a run that already stands in its tape (its writer died and came back, the
//     run was resumed) must hold that tape (its header and its bytes up to the position) before a
//     byte of it is delivered, wherever its feed now writes; a cache of another tape is borne 5 s,
//     then the run is refused (a resumed run first leaves it for a tape file of its own);
//   - a cache that names another tape file is the next day's only once the run's file ended its
//     day whole (read to the end of its closed last block): the run completes; otherwise the cache
//     must hold the run's tape, as above. Never Complete on a short run, never a splice of tapes.
#pragma once

#include <cstdint>

#include "decoder/core/tape/QvTapeFingerprint.h"
#include "decoder/windows/win32/QvWinCacheClient.h"

// The run the reader feeds (the session's run in the DLL; a recorder in tests).
class QvWinLiveRun : public QvWinLiveHost {
 public:
  // Payload bytes of the current block from the run's offset on: decoded, taken into the
  // fingerprint and the offset advanced (unless the run stops).
  virtual void Feed(const uint8_t* bytes, uint32_t n) = 0;
  virtual uint32_t Block() = 0;
  virtual uint32_t Offset() = 0;
  // Moves to offset 0 of the next block.
  virtual void NextBlock() = 0;
  virtual void SetStatusData(uint32_t data) = 0;
  // QvCORESTATUS_RUNNING with 0, 0 when the reader starts on an opened cache.
  virtual void ReportRunning() {}
  // The cache was opened (the run takes its tape path and, mode 2 or more, the access record) or
  // is about to close (the run drops its pointer into the view).
  virtual void Opened(const QvWinCacheReader& reader) { (void)reader; }
  virtual void Closing(const QvWinCacheReader& reader) { (void)reader; }
  // The run's tape fingerprint, kept at its position.
  virtual const QvTapeFingerprint& Fingerprint() = 0;
  // The run's callbacks so far (any count that grows with every callback).
  virtual uint64_t Callbacks() = 0;
  // Ends the run: one ERROR status whose text ends in `why`, and -4. The run stops.
  virtual void Refuse(const char* why) = 0;
  // A resumed run that has not begun to read: a cache that does not hold its tape is left for a
  // tape file of its own (LeaveCache: true when the run stops for it, or is refused).
  virtual bool Resuming() { return false; }
  virtual bool LeaveCache(const char* why) {
    (void)why;
    return false;
  }

  // The tape file the run reads: the path the first cache it opened names, then the path a
  // restarted feed that was found to hold the run's tape writes to.
  char tapeFile[260] = {};

 protected:
  ~QvWinLiveRun() = default;
};

// Results of the reading part.
enum : int {
  kQvLiveComplete = 0,  // the run's tape file ended its day whole and the feed moved on
  kQvLiveStopped = 1,   // the run stopped (Stopped()); a cache still open stays open in `r`
};

// Opens the cache (own waits of 501 to 507 ms between failed tries), checks it, reads until the
// writer ends (then opens it again) or the run completes or stops.
int QvWinLiveReadLoop(uint8_t cache, QvWinLiveRun& run, QvWinCacheReader* r);
