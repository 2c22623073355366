// The file tape loop: reads a tape file block by block from the run's position, checks each
// block, feeds the payload to the frame stream, runs the save step after every block and follows
// a file that is still growing with growing waits.
#pragma once

#include <cstdint>

#include "decoder/core/run/QvSessionHost.h"
#include "decoder/platform/QvFile.h"
#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/tape/QvTapeFingerprint.h"

struct QvSOD;
struct QvTapeRefusal;

// What the loop needs from its run besides the frame stream's call-outs. The session provides
// one (QvFileLoop_Run); tests provide their own.
class QvFileLoopHost : public QvFrameSink {
 public:
  // The run's tape fingerprint, kept at the run's position as blocks are taken in (null: none
  // kept). The loop sets its mark before every save step, so a capture holds the mark of its
  // own position.
  QvTapeFingerprint* fingerprint = nullptr;

  // Status dispatch: a passing report restores Status and StatusData after the callback.
  virtual void Report(int32_t status, uint32_t value1, uint32_t value2, bool passing) = 0;
  // The tape path cannot be run (nothing there, not a regular file, no permission): one report
  // that names the path and says why (QvTapeOpenFailure), before the loop returns -4.
  virtual void Refused(const char* path, const char* why) {
    (void)path;
    (void)why;
  }
  // Session reset before a pass that starts over (full after a callback restart): position back
  // to block 0 and a fresh frame stream.
  virtual void Reset(bool full) = 0;
  // The state-save step, after every block.
  virtual void SaveStep() {}
  // Lag class reported while a growing tape is followed (2 without a shared tape cache).
  virtual uint32_t LagClass() { return 2; }
  // Waits up to ms on the run's wait event: 1 when it was set (or is closed), 0 on time-out.
  virtual int Wait(uint32_t ms) = 0;
  virtual void ResetEvent() {}
  // Runs body(arg) inside a handler frame that takes the decoder errors raised below it:
  // returns 0 when body returned, 1 when a decoder error unwound to the frame.
  virtual int Guarded(void (*body)(void*), void* arg) = 0;

  // Platform differences of the loop. The defaults are the Linux loop's.
  // The tape file: opened and read with the platform's file functions.
  virtual QvFileHandle OpenTape(const char* path, const char** why) { return QvOpenTapeFile(path, why); }
  virtual int64_t ReadTape(QvFileHandle file, void* buffer, uint64_t n) { return QvFileRead(file, buffer, n); }
  // A read failed (right after the failing call): true when the host has opened the file again
  // in *file, and the loop then moves it back to the run's position and reads on (nothing is fed
  // twice); false ends the run with the read error. A host that closes the file sets *file to
  // kQvNoFile before anything can leave (a report that stops the run).
  virtual bool ReopenAfterReadError(const char* path, QvFileHandle* file) {
    (void)path;
    (void)file;
    return false;
  }
  // Whether a run first waits for the tape file to hold more than 512 bytes.
  virtual bool WaitsForTapeFile() { return true; }
  // The wait of a growing file before the next read, `ms` from the wait schedule: a report
  // before waits of 200 ms or more, then the wait on the run's wait event, which cuts it short.
  virtual void AwaitMoreData(uint32_t ms);

 protected:
  ~QvFileLoopHost() = default;
};

// Wait schedule of a growing file: 20, 40, 60, 80, 100, then +100 up to 2,000 ms.
inline uint32_t QvFileLoopNextWait(uint32_t w) { return w <= 99 ? w + 20 : (w < 2000 ? w + 100 : 2000); }

// A wait that the run's wait event does not cut short: the waiting status (0, ms) before waits
// of 200 ms or more and of exactly 64 ms; each time the event is set, the waiting status
// (0, 0), so that the callback can stop the run, and the whole wait again; at the time-out,
// RUNNING with the current StatusData when the status is not running.
void QvFileLoopWaitWhole(QvFileLoopHost& host, uint32_t ms);

// Runs the tape file at `path` from the position (block number, bytes of it already fed) to its
// end. restartRequest: 1 a new run, 0 a run resumed from a saved state. Returns the run's final
// StatusData (0 after a complete tape, the callback's stop value after a stop), -3 when the run
// ended on an error (a lost frame boundary, a bad tape header, a read error), or -4 when the file
// cannot be opened or is not a regular file.
int QvFileLoop_RunFile(const char* path, QvFrameStreamState* fs, QvFileLoopHost& host, uint32_t* blockNumber,
                       uint32_t* blockOffset, uint32_t restartRequest);

// The session's host of the loop: status dispatch, the callback contract, the run error handler,
// the save step and the session's wait event. A platform's run driver may derive from it to wait
// (or save) in its own way. The tape it opens is the file no save of the run may write over
// (QvSaveTarget.h): its identity is noted from the open file.
class QvSessionFileHost : public QvSessionSink<QvFileLoopHost> {
 public:
  explicit QvSessionFileHost(QvSOD* s) : QvSessionSink(s) { fingerprint = &s->tapeFingerprint; }
  ~QvSessionFileHost() = default;

  // A resumed run: the tape the loop opens is checked as the session's tape on the open file
  // itself (QvOpenSavedTape), before the loop reads a byte of it, so a file put at the path after
  // a check by path is never read. One that is not the tape is closed and noted in *refusal,
  // nothing is reported, and the loop returns -4 (the caller reports, QvRefuseResumedTape).
  void CheckSavedTape(QvTapeRefusal* refusal) { savedTape_ = refusal; }

  QvFileHandle OpenTape(const char* path, const char** why) override;
  void Report(int32_t status, uint32_t value1, uint32_t value2, bool passing) override;
  void Refused(const char* path, const char* why) override;
  void Reset(bool full) override;
  void SaveStep() override;
  int Wait(uint32_t ms) override;
  void ResetEvent() override;
  int Guarded(void (*body)(void*), void* arg) override;

 private:
  QvTapeRefusal* savedTape_ = nullptr;  // while set, the next open is checked
};

// The run driver's entry: the session's tape path, frame stream and position, with the given
// host, or with the session's own host.
int QvFileLoop_RunSession(QvSOD* s, uint32_t restartRequest, QvSessionFileHost& host);
int QvFileLoop_Run(QvSOD* s, uint32_t restartRequest);
