// The file tape loop.
//
// Error policy: bytes given to the frame stream are never given again and no message is
// delivered twice. A pass that ends on a callback restart starts over from block 0; a stop, the
// end of the tape day and the tape's end end the run; an error that loses the frame boundary (a
// bad tape header, a broken frame code, a frame longer than the carry buffer) or a read error
// ends the run with -3 after its one ERROR report. A block that fails its check word is reported
// and then decoded as it is: a damaged payload shows up as check-bit errors of its frames.
//
// Growing files: a read that leaves the block's check register at 0 may have ended the tape (a
// block the writer closed short, whose last 4 bytes are its check word) or may be a chance zero
// in the middle of a block; its last 4 bytes are held back until the next read tells which. The
// last 3 bytes of any read that ends inside a block are held back as well, because they may be
// the first part of a closing check word still being written; they are fed once more bytes come,
// or before the first announced wait (after 300 ms without data), so a writer that stops
// mid-block still has everything before its last byte decoded. When the day ends with bytes held
// back, they must close the block (its check word, right after the day's last frame): the rest
// of the block gets the same silent waits, then a block that does not check is reported.
#include "decoder/core/run/QvFileLoop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/state/QvSaveTarget.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/run/QvSessionHost.h"
#include "decoder/core/run/QvTapeCheck.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"

namespace {

enum class Outcome : uint8_t { None, TapeEnded, EndOfDay, Fatal, Stopped, ReadError };

struct Loop {
  const char* path;
  int fd;
  QvFrameStreamState* fs;
  QvFileLoopHost* host;
  QvTapeFingerprint* fp;  // the run's tape fingerprint (null: none kept)
  uint32_t* block;
  uint32_t* offset;
  uint8_t* buf;  // 4 bytes of head room for held bytes, then one block, then spare bytes
  uint32_t restart;
  bool startedBlock;
  bool fileReady;
  bool feeding;
  bool check;
  Outcome outcome;
  uint32_t reg;
  uint32_t missing;
  uint32_t held;
  uint8_t heldBytes[4];
};

constexpr size_t kHead = 4;

YarmicSystem& Sys(Loop& L) { return *L.host->sys; }

// Reads up to n bytes (an interrupted read is retried). Returns the count, or below 0 on a read error.
int64_t ReadSome(Loop& L, uint8_t* p, size_t n) { return L.host->ReadTape(L.fd, p, n); }

bool Feed(Loop& L, const uint8_t* p, size_t n) {
  return QvLoopFeed(L, L.fs, p, n);
}

// The bytes of the block read so far end with its check word: the block the writer closed short.
bool Closes(const Loop& L) { return QvBlockEndOf(QV_TAPE_BLOCK_SIZE - L.missing, L.reg) == QvBlockEnd::Closing; }
// ... or are the whole block, sound.
bool Checks(const Loop& L) {
  return Closes(L) || QvBlockEndOf(QV_TAPE_BLOCK_SIZE - L.missing, L.reg) == QvBlockEnd::Sound;
}

void ReportReadError(Loop& L) {
  L.outcome = Outcome::ReadError;
  L.host->Report(QvCORESTATUS_ERROR, 0, *L.block, false);
}

// Waits until the file holds more than 512 bytes.
void WaitForTapeFile(Loop& L) {
  for (;;) {
    uint64_t size = 0;
    if (QvFileInfo(L.fd, &size, nullptr) && size >= uint64_t(QV_TAPE_MIN_FILE_SIZE)) return;
    L.host->Report(QvCORESTATUS_WAITFORCOREACCESS, 0, 201, true);
    if (L.host->Wait(201) == 0) {
      if (Sys(L).Status != QvCORESTATUS_RUNNING) L.host->Report(QvCORESTATUS_RUNNING, L.host->LagClass(), 0, true);
    } else {
      L.host->Report(QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      L.host->ResetEvent();
    }
  }
}

// Feeds the bytes of a block that cannot be its check word's first part any more.
bool ReleaseHeld(Loop& L) {
  const uint32_t room = QV_TAPE_BLOCK_PAYLOAD - *L.offset;
  const uint32_t n = L.held < room ? L.held : room;
  if (n == 0) return true;
  uint8_t tmp[4];
  std::memcpy(tmp, L.heldBytes, n);
  std::memmove(L.heldBytes, L.heldBytes + n, L.held - n);
  L.held -= n;
  if (L.fp) QvTapeFingerprint_Take(L.fp, *L.block, *L.offset, tmp, n);
  *L.offset += n;
  return Feed(L, tmp, n);
}

// Moves the file to the run's position. A block may have been fed in part (a resumed run, a new
// pass in a growing file, a file opened again): its register is rebuilt from the bytes already
// fed, which are not fed again. False on a read error.
bool StartAt(Loop& L) {
  L.held = 0;
  L.reg = QvBlockRegisterStart(*L.block);
  L.missing = QV_TAPE_BLOCK_SIZE;
  const uint64_t blockStart = uint64_t(*L.block) * uint64_t(QV_TAPE_BLOCK_SIZE);
  if (*L.offset != 0) {
    if (QvFileReadAllAt(L.fd, L.buf + kHead, *L.offset, blockStart) != int64_t(*L.offset)) return false;
    L.reg = Crc32Update(L.reg, L.buf + kHead, *L.offset);
    L.missing = QV_TAPE_BLOCK_SIZE - *L.offset;
  }
  return QvFileSeek(L.fd, blockStart + *L.offset) >= 0;
}

void Pass(void* arg) {
  Loop& L = *static_cast<Loop*>(arg);
  QvFileLoopHost& host = *L.host;
  L.outcome = Outcome::None;
  L.feeding = false;
  if (!L.fileReady) {
    if (host.WaitsForTapeFile()) WaitForTapeFile(L);
    L.fileReady = true;
  }
  if (L.restart) {
    const uint32_t request = L.restart;
    L.restart = 0;
    host.Reset(request == 2);
    if (request == 2) {
      *L.block = 0;
      *L.offset = 0;
      QvFrameStreamState_Init(L.fs);
      L.startedBlock = false;
    }
    host.Report(QvCORESTATUS_INITIALIZING, request, 0, true);
  }
  host.Report(QvCORESTATUS_RUNNING, QvCSRUNMODE_SRC_DISK_FILE, 0, false);
  // A file the host closed for a reopen that a restart cut short is opened again.
  if (L.fd == kQvNoFile) L.fd = host.OpenTape(L.path, nullptr);
  if (L.fd == kQvNoFile || !StartAt(L)) return ReportReadError(L);

  uint32_t w = 0;
  for (;;) {
    const int64_t got = ReadSome(L, L.buf + kHead, L.missing);
    if (got < 0) {
      // The host may open the file again (a network share that went away): the loop goes on
      // from the run's position, with the bytes held back read again and nothing fed twice.
      if (!host.ReopenAfterReadError(L.path, &L.fd) || L.fd == kQvNoFile || !StartAt(L)) return ReportReadError(L);
      w = 0;
      continue;
    }
    if (got > 0) {
      const uint32_t n = uint32_t(got);
      if (w > 40) host.Report(QvCORESTATUS_RUNNING, QvCSRUNMODE_SRC_DISK_FILE, 0, false);
      w = 0;
      L.reg = Crc32Update(L.reg, L.buf + kHead, n);
      L.missing -= n;
      // Held bytes go right before the new ones, so the unfed rest of the block is contiguous.
      uint8_t* pending = L.buf + kHead - L.held;
      std::memcpy(pending, L.heldBytes, L.held);
      const uint32_t plen = L.held + n;
      const uint32_t room = QV_TAPE_BLOCK_PAYLOAD - *L.offset;  // payload bytes left in the block
      if (L.missing == 0) {
        if (L.check && QvBlockEndOf(QV_TAPE_BLOCK_SIZE, L.reg) == QvBlockEnd::Damaged) {
          const uint64_t v[2] = {*L.block, plen == QV_TAPE_BLOCK_SIZE ? QV_TAPE_BLOCK_SIZE : n};
          if (!host.OnError(QvERROR_BLOCK_CRC, 2, v)) {
            L.outcome = Outcome::Stopped;
            return;
          }
        }
        L.held = 0;
        if (plen == QV_TAPE_BLOCK_SIZE && *L.offset == 0) {  // a whole block in one read
          if (!Feed(L, pending, QV_TAPE_BLOCK_PAYLOAD)) return;
          *L.block += 1;
          if (L.fp) QvTapeFingerprint_EndBlock(L.fp, *L.block - 1, 0, pending, L.reg);
          if (L.startedBlock)
            L.startedBlock = false;
          else
            host.SaveStep();
        } else {
          if (L.startedBlock)
            L.startedBlock = false;
          else
            host.SaveStep();
          if (L.fp) QvTapeFingerprint_EndBlock(L.fp, *L.block, *L.offset, pending, L.reg);
          *L.offset = 0;
          *L.block += 1;
          if (!Feed(L, pending, room)) return;
        }
        L.reg = QvBlockRegisterStart(*L.block);
        L.missing = QV_TAPE_BLOCK_SIZE;
        continue;
      }
      // Bytes that may be a closing check word are held back until the next read tells.
      uint32_t hold = Closes(L) ? 4 : 3;
      if (hold > plen) hold = plen;
      uint32_t feed = plen - hold;
      if (feed > room) feed = room;
      const uint32_t keep = plen - feed;  // at most 4: the block is not complete
      std::memcpy(L.heldBytes, pending + feed, keep);
      L.held = keep;
      if (L.fp) QvTapeFingerprint_Take(L.fp, *L.block, *L.offset, pending, feed);
      *L.offset += feed;
      if (!Feed(L, pending, feed)) return;
      continue;
    }

    // Nothing more in the file for now: the tape ended when the bytes end with the block's check word.
    if (Closes(L)) {
      L.outcome = Outcome::TapeEnded;
      return;
    }
    w = QvFileLoopNextWait(w);
    if (w >= 200 && L.held && !ReleaseHeld(L)) return;
    host.AwaitMoreData(w);
    if (Sys(L).qvTime.MsOfDay == QV_END_OF_DAY_MS) {
      L.outcome = Outcome::EndOfDay;
      return;
    }
  }
}

// The day ended inside a block, and bytes of the file follow its last frame (held back as the
// possible start of a check word): a finished tape closes that block with its check word right
// there. The writer gets the loop's silent waits to add what is missing (a check word written in
// two pieces); a block that then still does not check is reported as a block check error before
// the run completes. A file that ends with the day's last frame (a block its writer left open)
// has nothing to check.
void CheckClosingBlock(void* arg) {
  Loop& L = *static_cast<Loop*>(arg);
  if (!L.check || L.missing == 0 || L.held == 0) return;
  uint32_t w = 0;
  while (!Checks(L) && L.missing != 0) {
    const int64_t got = ReadSome(L, L.buf + kHead, L.missing);
    if (got > 0) {
      L.reg = Crc32Update(L.reg, L.buf + kHead, uint32_t(got));
      L.missing -= uint32_t(got);
      continue;
    }
    w = QvFileLoopNextWait(w);
    if (got < 0 || w >= 200) break;
    if (L.host->Wait(w) != 0) {
      L.host->ResetEvent();
      break;
    }
  }
  if (Checks(L)) return;
  const uint64_t v[2] = {*L.block, uint64_t(QV_TAPE_BLOCK_SIZE - L.missing)};
  L.host->OnError(QvERROR_BLOCK_CRC, 2, v);
}

void ReportLanding(void* arg) {
  Loop& L = *static_cast<Loop*>(arg);
  const int32_t st = Sys(L).Status;
  L.host->Report(QvCORESTATUS_ERROR, uint32_t(st), uint32_t(st), true);
}

}  // namespace

int QvFileLoop_RunFile(const char* path, QvFrameStreamState* fs, QvFileLoopHost& host, uint32_t* blockNumber,
                       uint32_t* blockOffset, uint32_t restartRequest) {
  const char* why = nullptr;
  const int fd = host.OpenTape(path, &why);
  if (fd < 0) {
    // A tape that is not there, or a path that names something other than a regular file, is
    // refused with one report that names the path and says why.
    host.Refused(path ? path : "", QvTapeOpenFailure(path, why));
    return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  }
  // One block plus head room for held bytes and spare bytes behind it; from the system allocator
  // so that no per-block allocation happens and nothing of it lives in the run's heap.
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(1, kHead + QV_TAPE_BLOCK_SIZE + 16));
  if (!buf) {
    QvFileClose(fd);
    return -3;
  }
  Loop L{};
  L.path = path;
  L.fd = fd;
  L.fs = fs;
  L.host = &host;
  L.fp = host.fingerprint;
  L.block = blockNumber;
  L.offset = blockOffset;
  L.buf = buf;
  L.restart = restartRequest;
  L.startedBlock = *blockOffset != 0;
  L.check = (host.controlFlags & QV_CF_EXCLUDE_CRC_CHECK) == 0;

  YarmicSystem& sys = *host.sys;
  bool failed = false, dayEnded = false;
  uint32_t lastBlock = 0xFFFFFFFFu, lastOffset = 0xFFFFFFFFu;
  for (;;) {
    const int landed = host.Guarded(Pass, &L);
    int32_t st = sys.Status;
    if (landed && (st == QvCORESTATUS_INITIALIZING || st == 14)) {
      if (host.Guarded(ReportLanding, &L)) { /* a stop or restart there: read below */
      }
      st = sys.Status;
    }
    if (st == QvCORESTATUS_RESTARTING_TAPE) {
      L.restart = 2;
      continue;
    }
    if (st == -1) break;
    if (!landed) {
      dayEnded = L.outcome == Outcome::EndOfDay;
      if (L.outcome == Outcome::TapeEnded || dayEnded) break;
      failed = true;  // a lost boundary, a read error, or a report that ended the pass
      break;
    }
    if (sys.qvTime.MsOfDay == QV_END_OF_DAY_MS || L.outcome == Outcome::EndOfDay) {
      dayEnded = true;
      break;
    }
    if (st == QvCORESTATUS_ERROR || L.outcome == Outcome::Fatal || L.feeding) {
      // The error ended decoding at a point the loop cannot resume from without feeding bytes
      // again: the run ends.
      failed = true;
      break;
    }
    // Anything else landed between feeds: a new pass from the position, once per position.
    if (*blockNumber == lastBlock && *blockOffset == lastOffset) {
      failed = true;
      break;
    }
    lastBlock = *blockNumber;
    lastOffset = *blockOffset;
  }
  if (dayEnded && sys.Status != -1 && L.fd != kQvNoFile) host.Guarded(CheckClosingBlock, &L);
  if (L.fd != kQvNoFile) QvFileClose(L.fd);
  std::free(buf);
  if (failed && sys.Status != -1) {
    return -3;
  }
  if (sys.Status != -1 && sys.Status != QvCORESTATUS_ERROR) host.Report(QvCORESTATUS_COMPLETE, 0, 0, false);
  return sys.StatusData;
}

void QvFileLoopHost::AwaitMoreData(uint32_t ms) {
  if (ms >= 200) Report(QvCORESTATUS_WAITFORCOREACCESS, 0, ms, true);
  if (Wait(ms) == 0) {
    if (sys->Status != QvCORESTATUS_RUNNING) Report(QvCORESTATUS_RUNNING, LagClass(), 0, true);
  } else {
    Report(QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    ResetEvent();
  }
}

void QvFileLoopWaitWhole(QvFileLoopHost& host, uint32_t ms) {
  if (ms >= 200 || ms == 64) host.Report(QvCORESTATUS_WAITFORCOREACCESS, 0, ms, true);
  while (host.Wait(ms) != 0) {
    host.Report(QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    host.ResetEvent();
  }
  if (host.sys->Status != QvCORESTATUS_RUNNING)
    host.Report(QvCORESTATUS_RUNNING, uint32_t(host.sys->StatusData), 0, true);
}

// ---------------------------------------------------------------------------------------------
// The session's host: status dispatch, the callback contract, the run error handler and the
// wait event of the run.

QvFileHandle QvSessionFileHost::OpenTape(const char* path, const char** why) {
  QvFileHandle tape;
  if (savedTape_) {
    tape = QvOpenSavedTape(s_, path, savedTape_, why);
    if (tape != kQvNoFile) savedTape_ = nullptr;  // the file the run reads from now on
  } else {
    tape = QvFileLoopHost::OpenTape(path, why);
  }
  QvFileIdentity id{};
  if (tape != kQvNoFile) QvSaveNoteTapeIdentity(s_, QvFileIdentityOf(tape, &id) ? &id : nullptr);
  return tape;
}
void QvSessionFileHost::Report(int32_t status, uint32_t value1, uint32_t value2, bool passing) {
  QvStatusDispatch(s_, status, value1, value2, passing);
}
void QvSessionFileHost::Refused(const char* path, const char* why) {
  if (savedTape_) return;  // noted for the resumed run's one report
  // The same report as a resumed run's that finds no tape: "PATH: REASON".
  QvTapeRefusal refusal{};
  std::snprintf(refusal.path, sizeof refusal.path, "%s", path);
  refusal.reason = why;
  refusal.fileThere = true;
  QvRefuseResumedTape(s_, refusal);
}
void QvSessionFileHost::Reset(bool full) { QvSessionReset(s_, full); }
void QvSessionFileHost::SaveStep() { QvSaveStep(s_, QvSaveTurn::kBlock); }
int QvSessionFileHost::Wait(uint32_t ms) { return QvSessionWait(s_, ms); }
void QvSessionFileHost::ResetEvent() {
  if (s_->waitEvent.IsOpen()) s_->waitEvent.Reset();
}
int QvSessionFileHost::Guarded(void (*body)(void*), void* arg) { return QvRunGuarded(s_, body, arg); }

int QvFileLoop_RunSession(QvSOD* s, uint32_t restartRequest, QvSessionFileHost& host) {
  return QvFileLoop_RunFile(s->tapePath, &s->frames, host, &s->blockNumber, &s->blockOffset, restartRequest);
}

int QvFileLoop_Run(QvSOD* s, uint32_t restartRequest) {
  QvSessionFileHost host(s);
  return QvFileLoop_RunSession(s, restartRequest, host);
}
