// The live loop's reading part in the Windows DLLs (see QvWinLiveRead.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "decoder/core/run/QvFeedDisk.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/windows/QvArenaVm.h"
#include "decoder/windows/QvWinNames.h"
#include "decoder/windows/dll/QvWinLiveRead.h"

using namespace qvwc;

namespace {

constexpr uint32_t kReaderWaitMs = 500;  // a wait at the writer's head, reported when nothing came
constexpr uint32_t kFileWaitMs = 200;    // the wait on the ".FTS" event before the file is read
constexpr uint32_t kNone = ~0u;
constexpr size_t kWhyBytes = 320;
constexpr size_t kSpare = 64;

// How a reader reaches a feed's files: the open cache's ring and disk file; the open cache's disk
// file only (a cache that names another file than the run's: its ring's blocks may still be those
// of the file before); or the run's older file, opened by name, which is written no more.
enum class Reach : uint8_t { Cache, CacheDisk, OldFile };

class CacheFiles final : public QvFeedFiles {
 public:
  CacheFiles(QvWinCacheReader* r, void* file, const char* path, Reach reach)
      : r_(r), file_(file), path_(path), ring_(reach == Reach::Cache), old_(reach == Reach::OldFile) {}

  const char* DiskPath() override { return path_; }
  int64_t ReadDisk(void* out, uint32_t n, uint64_t at) override {
    if (!file_ || file_ == INVALID_HANDLE_VALUE) return -1;
    uint32_t got = 0;
    while (got < n) {
      OVERLAPPED o{};
      o.Offset = DWORD(at + got);
      o.OffsetHigh = DWORD((at + got) >> 32);
      DWORD k = 0;
      if (!ReadFile(file_, static_cast<uint8_t*>(out) + got, n - got, &k, &o)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return -1;
      }
      if (k == 0) break;
      got += k;
    }
    return got;
  }
  uint64_t DiskSize() override {
    LARGE_INTEGER size{};
    return file_ && GetFileSizeEx(file_, &size) ? uint64_t(size.QuadPart) : 0;
  }
  // An older file is written no more: what it holds is all there is.
  uint64_t Written() override { return old_ ? DiskSize() : WrittenSize(r_->view); }
  uint32_t HighestWholeRingBlock(uint64_t limit) override {
    if (!ring_) return kNone;
    const View& v = r_->view;
    uint32_t best = kNone;
    for (uint32_t i = 0; i < v.ringLength; ++i) {
      const uint32_t n = BufferBlock(v, i);
      if (n == kNone || BytesWritten(v, i) < kBlockBytes || Load(Buffer(v, i) + kBufRecycling) != 0 ||
          (uint64_t(n) + 1) * kBlockBytes > limit)
        continue;
      if (best == kNone || n > best) best = n;
    }
    return best;
  }
  const uint8_t* PinRingBlock(uint32_t b, uint32_t n) override {
    if (!ring_) return nullptr;
    const int i = FindBlock(r_->view, b, -1);
    if (i < 0 || !Pin(r_->view, uint32_t(i), b, n, r_->slot)) return nullptr;
    pinned_ = i;
    return Buffer(r_->view, uint32_t(i)) + kBufData;
  }
  bool UnpinRingBlock(uint32_t b) override {
    if (pinned_ < 0) return false;
    const uint32_t i = uint32_t(pinned_);
    pinned_ = -1;
    const bool stable = StillHolds(r_->view, i, b, 0);
    Unpin(r_->view, i, r_->slot);
    return stable;
  }

 private:
  QvWinCacheReader* r_;
  void* file_;
  const char* path_;
  bool ring_;
  bool old_;
  int pinned_ = -1;
};

// One run of the reading part: its buffers, what it knows of the open cache's disk file, its wait
// at the position, and the time since its last callback.
struct Reading {
  QvWinCacheReader* r;
  QvWinLiveRun& run;
  uint8_t* buf;    // a block read from disk (and spare bytes)
  uint8_t* check;  // a block for the checks
  bool diskKnown;      // the open disk file's header was found to be the cache's tape
  bool ringCompared;   // and a block of it the same as the ring's copy
  QvFeedDoubt doubt;
  QvFeedWait wait;
  QvFeedQuiet quiet;
};

// Whether a wait of ms that begins now must be reported before it begins (the rule of reported
// waits).
bool ReportFirst(Reading& R, uint32_t ms) {
  return QvFeedQuietReportFirst(&R.quiet, R.run.Callbacks(), GetTickCount64(), ms);
}

// QvWinCacheWait under the rule of reported waits: a wait that would take the run past the
// interval without a callback is reported first (the callers report their own waits with their
// own values; this is the floor under them).
uint32_t CacheWait(Reading& R, uint32_t ms, uint32_t request) {
  if (ReportFirst(R, ms)) R.run.ReportWaiting(ms);
  if (R.run.Stopped()) return kQvWaitWriterEnded;
  return QvWinCacheWait(R.r, R.run, ms, request);
}

bool StandsInTape(QvWinLiveRun& run) {
  const QvTapeFingerprint& f = run.Fingerprint();
  return f.HeaderLength != 0 || f.MarkBytes != 0 || run.Block() != 0 || run.Offset() != 0;
}

bool WriterAlive(QvWinCacheReader* r) { return r->writer && WaitForSingleObject(r->writer, 0) == WAIT_TIMEOUT; }

// A wait at the writer's head that brought nothing: reported, so that the callback sees the wait
// and can stop the run (a writer stalled for good would otherwise keep the run silent).
void NothingArrived(QvWinLiveRun& run) { run.ReportWaiting(kReaderWaitMs); }

// One wait of 25 ms for the feed's bytes at the position (the disk file, or a cache that is still
// to be checked), reported before the run goes 2 s without a callback; `turnMs`: the waits of the
// caller's turn after it (before the next look), which the report covers too. A doubt that has
// stood 5 s ends the run while the feed's writer lives, with a text that begins with `subject`.
// True: look again; false: leave (the writer is gone, or the run stopped or is refused).
bool FeedWait(Reading& R, bool doubt, const char* subject, uint32_t turnMs = 0) {
  QvWinLiveRun& run = R.run;
  const QvFeedWaitTurn turn = QvFeedWaitStep(&R.wait, GetTickCount64(), run.Block(), run.Offset(),
                                             doubt ? &R.doubt : nullptr, WrittenSize(R.r->view));
  if (ReportFirst(R, kQvFeedRetryMs + turnMs)) run.ReportWaiting(kQvFeedReportMs, QvCSRUNMODE_SRC_ACCESS_FILE);
  if (run.Stopped()) return false;
  if (turn.doubtStood && WriterAlive(R.r)) {
    char why[kWhyBytes + 300];
    std::snprintf(why, sizeof why, "%s: %s", subject, R.doubt.text);
    run.Refuse(why);
    return false;
  }
  return CacheWait(R, kQvFeedRetryMs, 0) != kQvWaitWriterEnded;
}

// ---------------------------------------------------------------------------------------------
// The ring.

enum : int { kRingFile = 0, kRingLeave = 1 };

// Reads the ring from the run's block on: kRingLeave when the writer ended or the run stopped,
// kRingFile when the reader must look at the tape file (the block left the ring, changed under
// the reader, or is not written yet: a wait for it brought nothing).
int ReadRing(Reading& R) {
  QvWinCacheReader* r = R.r;
  QvWinLiveRun& run = R.run;
  const View& v = r->view;
  int after = -1;
  bool signalled = false;  // the writer's signal came while the block was waited for
  for (;;) {
    const uint32_t c = run.Block();
    const int found = FindBlock(v, c, after);
    if (found < 0) {
      // Older than the ring, or still not in it after the writer's signal: the tape file may have
      // it (the tape's closed last block goes there only).
      if (OlderThanRing(v, c) || signalled) return kRingFile;
      // The writer has not reached the block: its signal is waited for, a while.
      const uint32_t w = CacheWait(R, kReaderWaitMs, 2);
      if (w == kQvWaitWriterEnded) return kRingLeave;
      if (w == kQvWaitSignalled) {
        signalled = true;
        continue;
      }
      NothingArrived(run);
      return run.Stopped() ? kRingLeave : kRingFile;
    }
    signalled = false;
    const uint32_t i = uint32_t(found);
    if (!Pin(v, i, c, run.Offset(), r->slot)) return kRingFile;
    after = found;
    const uint8_t* data = Buffer(v, i) + kBufData;
    int polls = 0;
    for (;;) {
      const uint32_t written = BytesWritten(v, i);
      const bool complete = written == kBlockBytes;
      run.SetStatusData(QvWinLagClass(c, WritingBlock(v), v.ringLength, complete));
      const uint32_t payload = Payload(written);
      const uint32_t offset = run.Offset();
      if (payload > offset) {
        run.Feed(data + offset, payload - offset);
        polls = 0;
        if (run.Stopped()) {
          Unpin(v, i, r->slot);
          return kRingLeave;
        }
        if (run.Offset() >= kPayloadBytes && complete) break;
        run.SaveStep(QvWinSaveAt::kInBlock);
        continue;
      }
      if (complete && offset >= kPayloadBytes) break;
      if (polls < 5) {
        ++polls;
        Sleep(1);
      } else {
        const uint32_t w = CacheWait(R, kReaderWaitMs, 1);
        if (w == kQvWaitWriterEnded) {
          Unpin(v, i, r->slot);
          return kRingLeave;
        }
        if (w == kQvWaitTimedOut) {
          NothingArrived(run);
          if (run.Stopped()) {
            Unpin(v, i, r->slot);
            return kRingLeave;
          }
        }
      }
      if (!StillHolds(v, i, c, run.Offset())) break;
    }
    Unpin(v, i, r->slot);
    if (run.Offset() < kPayloadBytes) return kRingFile;
    run.NextBlock();
    run.SaveStep(QvWinSaveAt::kBlockEnd);
    if (run.Stopped()) return kRingLeave;
  }
}

// ---------------------------------------------------------------------------------------------
// The disk file.

uint32_t ReadDiskBlock(QvFeedFiles& f, uint32_t b, uint8_t* out) {
  const int64_t got = f.ReadDisk(out, kBlockBytes, uint64_t(b) * kBlockBytes);
  return got < 0 ? 0 : uint32_t(got);
}

// Whether whole block `block` in R.buf (sound) goes on from what the run was given: Fed, or Doubt.
QvFeedBytes Follows(Reading& R, QvFeedFiles& f, uint32_t block, uint32_t offset) {
  switch (QvFeedBlockFollows(f, R.run.Fingerprint(), block, offset, R.buf)) {
    case QvFeedFollow::Follows:
      return QvFeedBytes::Fed;
    case QvFeedFollow::OtherBytesBefore:
      return QvFeedDoubtOf(&R.doubt, false, "block %u holds other bytes before the position than the run was given",
                           block);
    case QvFeedFollow::NotAfterBlockBefore:
      return QvFeedDoubtOf(&R.doubt, false, "block %u does not follow the block the run was given before it", block);
  }
  return QvFeedBytes::Fed;
}

// Delivers R.buf's bytes [offset, end) of the run's block; a whole block moves the run on.
QvFeedBytes Deliver(Reading& R, uint32_t offset, uint32_t end) {
  QvWinLiveRun& run = R.run;
  std::memset(R.buf + kBlockBytes, 0, kSpare);
  if (end > offset) run.Feed(R.buf + offset, end - offset);
  if (run.Stopped()) return QvFeedBytes::Ended;
  const bool blockEnd = run.Offset() >= kPayloadBytes;
  if (blockEnd) run.NextBlock();
  run.SaveStep(blockEnd ? QvWinSaveAt::kBlockEnd : QvWinSaveAt::kInBlock);
  return run.Stopped() ? QvFeedBytes::Ended : QvFeedBytes::Fed;
}

// The tape's last block, closed short (its bytes end with their own check word), when the file
// ends in it at `size` bytes: its bytes after the position, checked and found to follow what the
// run was given. Fed (also when nothing was left to give), Ended, or NotYet when the file does not
// end in a closed block at the run's position.
QvFeedBytes ClosedLastBlock(Reading& R, QvFeedFiles& f, uint64_t size) {
  QvWinLiveRun& run = R.run;
  const uint32_t block = run.Block();
  const uint32_t offset = run.Offset();
  const uint64_t start = uint64_t(block) * kBlockBytes;
  if (size < start + offset + 4 || size >= start + kBlockBytes) return QvFeedBytes::NotYet;
  const uint32_t tail = uint32_t(size - start);
  if (f.ReadDisk(R.buf, tail, start) != int64_t(tail) || QvBlockCheck(block, R.buf, tail) != 0)
    return QvFeedBytes::NotYet;
  if (Follows(R, f, block, offset) != QvFeedBytes::Fed) return QvFeedBytes::NotYet;
  return Deliver(R, offset, tail - 4);
}

// Reads the open cache's disk file from the run's position: whole blocks, each checked before any
// of its bytes is delivered, until the run is within one block of the writer or the file holds no
// more; then the tape's closed last block, when the file ends in it and the ring does not hold it.
QvFeedBytes CatchUp(Reading& R, QvFeedFiles& f) {
  QvWinLiveRun& run = R.run;
  const View& v = R.r->view;
  const QvTapeFingerprint& fp = run.Fingerprint();
  bool fed = false;
  for (;;) {
    const uint64_t limit = f.Written();
    const uint32_t block = run.Block();
    const uint32_t offset = run.Offset();
    if (limit < (uint64_t(block) + 1) * kBlockBytes) {
      if (fed || FindBlock(v, block, -1) >= 0) return fed ? QvFeedBytes::Fed : QvFeedBytes::NotYet;
      if (!R.diskKnown && limit >= kBlockBytes) {
        const QvFeedBytes d = QvFeedCheckDiskFile(f, fp, limit, R.check, &R.doubt);
        if (d != QvFeedBytes::Fed) return d;
        R.diskKnown = true;
      }
      const QvFeedBytes last = ClosedLastBlock(R, f, limit);
      if (last == QvFeedBytes::Ended) return last;
      if (last == QvFeedBytes::Fed && run.Offset() != offset) return last;
      if (OlderThanRing(v, block))
        return QvFeedDoubtOf(&R.doubt, true, "ends at byte %llu, before block %u that the feed's ring has passed",
                     static_cast<unsigned long long>(limit), block);
      return QvFeedBytes::NotYet;
    }
    if (!R.diskKnown) {
      const QvFeedBytes d = QvFeedCheckDiskFile(f, fp, limit, R.check, &R.doubt);
      if (d != QvFeedBytes::Fed) return d;
      R.diskKnown = true;
    }
    if (!R.ringCompared) {
      const QvFeedBytes d = QvFeedCompareWithRing(f, limit, R.check, &R.doubt);
      if (d == QvFeedBytes::Doubt) return d;
      R.ringCompared = d == QvFeedBytes::Fed;
    }
    if (ReadDiskBlock(f, block, R.buf) < kBlockBytes) {
      if (fed) return QvFeedBytes::Fed;
      return QvFeedDoubtOf(&R.doubt, false, "holds %llu bytes, fewer than the %llu the feed wrote",
                   static_cast<unsigned long long>(f.DiskSize()), static_cast<unsigned long long>(limit));
    }
    if (QvBlockCheck(block, R.buf, kBlockBytes) != 0)
      return fed ? QvFeedBytes::Fed : QvFeedDoubtOf(&R.doubt, false, "block %u fails its check", block);
    if (Follows(R, f, block, offset) != QvFeedBytes::Fed) return fed ? QvFeedBytes::Fed : QvFeedBytes::Doubt;
    const QvFeedBytes d = Deliver(R, offset, kPayloadBytes);
    if (d != QvFeedBytes::Fed) return d;
    fed = true;
    // Within one block of the writer: the ring takes over.
    if (run.Block() + 1 >= WritingBlock(v)) return QvFeedBytes::Fed;
  }
}

// The rest of the run's older tape file (the cache names another now), read by name: whole
// blocks, checked, then its closed last block. Fed when the file ended its day whole (everything
// up to its closed last block delivered), Ended when decoding ended, else Doubt.
QvFeedBytes ReadRestOfOldFile(Reading& R, const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return QvFeedDoubtOf(&R.doubt, false, "cannot be opened");
  CacheFiles f(R.r, h, path, Reach::OldFile);
  QvWinLiveRun& run = R.run;
  QvFeedBytes result = QvFeedBytes::Doubt;
  bool headerChecked = false;
  for (;;) {
    const uint64_t size = f.DiskSize();
    const uint32_t block = run.Block();
    const uint32_t offset = run.Offset();
    if (!headerChecked && size >= kBlockBytes) {
      headerChecked = true;
      if (QvFeedCheckDiskFile(f, run.Fingerprint(), size, R.check, &R.doubt) != QvFeedBytes::Fed)
        break;
    }
    if (size < (uint64_t(block) + 1) * kBlockBytes) {
      result = ClosedLastBlock(R, f, size);
      if (result == QvFeedBytes::NotYet)
        result = QvFeedDoubtOf(&R.doubt, false, "ends at byte %llu without closing its day",
                               static_cast<unsigned long long>(size));
      break;
    }
    if (ReadDiskBlock(f, block, R.buf) < kBlockBytes || QvBlockCheck(block, R.buf, kBlockBytes) != 0) {
      result = QvFeedDoubtOf(&R.doubt, false, "block %u fails its check", block);
      break;
    }
    if (Follows(R, f, block, offset) != QvFeedBytes::Fed) break;
    result = Deliver(R, offset, kPayloadBytes);
    if (result != QvFeedBytes::Fed) break;
    result = QvFeedBytes::Doubt;
  }
  CloseHandle(h);
  return result;
}

// The cache's tape path has changed (two reads in a row agree on another path than the run's).
bool PathChanged(QvWinCacheReader* r, const char* mine) {
  char a[kTapePathBytes], b[kTapePathBytes];
  if (!CopyTapePath(r->view, a, sizeof a) || std::strcmp(a, mine) == 0) return false;
  return CopyTapePath(r->view, b, sizeof b) && std::strcmp(a, b) == 0;
}

enum : int { kReadLeave = 0, kReadReopen = 1 };

// Reads the ring and, behind it, the disk file. kReadLeave: the writer ended or the run stopped;
// kReadReopen: the cache names another tape file now.
int Read(Reading& R) {
  QvWinCacheReader* r = R.r;
  QvWinLiveRun& run = R.run;
  CacheFiles f(r, r->file, run.tapeFile, Reach::Cache);
  char subject[300];
  std::snprintf(subject, sizeof subject, "tape file on disk %s", run.tapeFile);
  run.SetStatusData(QvCSRUNMODE_SRC_ACCESS_FILE);
  for (;;) {
    if (ReadRing(R) == kRingLeave) return kReadLeave;
    run.SetStatusData(QvCSRUNMODE_SRC_ACCESS_FILE);
    if (CacheWait(R, kFileWaitMs, 0) == kQvWaitWriterEnded) return kReadLeave;
    if (PathChanged(r, run.tapeFile)) return kReadReopen;
    const QvFeedBytes d = CatchUp(R, f);
    if (d == QvFeedBytes::Ended || run.Stopped()) return kReadLeave;
    if (d == QvFeedBytes::Fed) {
      R.wait.waiting = false;
      continue;
    }
    // A turn of this wait also waits on the feed's event before the file is read again.
    if (!FeedWait(R, d == QvFeedBytes::Doubt, subject, kFileWaitMs)) return kReadLeave;
  }
}

enum : int { kCheckGoOn = 0, kCheckLeave = 1, kCheckComplete = 2 };

// A cache just opened by a run that stands in its tape, or that names another tape file than the
// run's: the run's older file first, read to its end (a day that ended whole completes the run),
// then the cache must hold the run's tape before a byte of it is delivered. kCheckGoOn: read it
// (the run's tape file is now the one it names); kCheckLeave: the writer ended or the run stopped
// (or was refused, or left for a tape file of its own); kCheckComplete: the run completes.
int CheckOpenedCache(Reading& R, uint8_t cache, const char* path) {
  QvWinLiveRun& run = R.run;
  const bool moved = std::strcmp(path, run.tapeFile) != 0;
  char subject[kWhyBytes + 300];
  std::snprintf(subject, sizeof subject, "tape cache %u holds another tape", unsigned(cache));
  if (moved && !run.Resuming()) {
    const QvFeedBytes old = ReadRestOfOldFile(R, run.tapeFile);
    if (old == QvFeedBytes::Fed) return kCheckComplete;
    if (old == QvFeedBytes::Ended || run.Stopped()) return kCheckLeave;
    std::snprintf(subject, sizeof subject, "tape file %s: %s, and tape cache %u holds another tape", run.tapeFile,
                  R.doubt.text, unsigned(cache));
  }
  CacheFiles f(R.r, R.r->file, path, moved ? Reach::CacheDisk : Reach::Cache);
  R.wait.waiting = false;
  for (;;) {
    const QvFeedBytes d = QvFeedVerifyTape(f, run.Fingerprint(), R.check, &R.doubt);
    if (d == QvFeedBytes::Fed) {
      std::snprintf(run.tapeFile, sizeof run.tapeFile, "%s", path);
      R.wait.waiting = false;
      return kCheckGoOn;
    }
    if (d == QvFeedBytes::Doubt && run.Resuming() && run.LeaveCache(R.doubt.text)) return kCheckLeave;
    if (!FeedWait(R, d == QvFeedBytes::Doubt, subject)) return kCheckLeave;
  }
}

}  // namespace

int QvWinLiveReadLoop(uint8_t cache, QvWinLiveRun& run, QvWinCacheReader* r) {
  const size_t bytes = 2 * (size_t(kBlockBytes) + kSpare);
  auto* mem = static_cast<uint8_t*>(QvArenaVmAllocScratch(bytes));
  if (!mem) {
    run.Refuse("no memory for the tape cache reader");
    return kQvLiveStopped;
  }
  Reading R{r, run, mem, mem + kBlockBytes + kSpare, false, false, {}, {}, {}};
  int result = kQvLiveStopped;
  for (;;) {
    if (run.Stopped()) break;
    if (r->mode) {
      run.Closing(*r);
      QvWinCacheClose(r);
    }
    const int code = QvWinCacheOpenForRun(r, cache);
    if (code != kQvCacheOpened) {
      QvWinOwnWait(run, 500 + uint32_t(code));
      continue;
    }
    char path[sizeof run.tapeFile];
    if (!CopyTapePath(r->view, path, sizeof path)) continue;  // the open checked it: never here
    if (run.tapeFile[0] == '\0') std::memcpy(run.tapeFile, path, sizeof path);
    run.Opened(*r);
    if (run.Stopped()) break;  // the run leaves the cache (its caller closes it)
    R.diskKnown = false;
    R.ringCompared = false;
    R.wait.waiting = false;
    if (std::strcmp(path, run.tapeFile) != 0 || StandsInTape(run)) {
      const int c = CheckOpenedCache(R, cache, path);
      if (c == kCheckComplete) {
        run.Closing(*r);
        QvWinCacheClose(r);
        result = kQvLiveComplete;
        break;
      }
      if (c == kCheckLeave) continue;
    }
    if (r->view.mode != 0 && CacheWait(R, 1000, 1) == kQvWaitWriterEnded) continue;
    run.ReportRunning();
    if (run.Stopped()) continue;
    Read(R);  // the writer ended, the run stopped, or the cache names another file: open it again
  }
  QvArenaVmFreeScratch(mem, bytes);
  return result;
}
