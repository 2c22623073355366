// The live tape loop over the shared tape cache.
//
// A run is a series of passes. Each pass (inside the run's handler frame) opens the reader when
// it is not open, checks that the writer is active and that the wait event is not set, waits for
// the writer's signal, and then decodes: from the ring while the block is there, from the disk
// file while the ring has moved past it. A pass that has nothing to do ends, and the next one
// starts; every way round the loop waits (on the writer's events or on the session's wait event),
// so an idle, inactive or dead writer never turns it into a spin.
//
// Error policy (as in the file loop): bytes given to the frame stream are never given again. A
// callback restart starts over from block 0, a stop or the end of the day ends the run, an error
// that loses the frame boundary ends it with -3.
//
// What the ring's writer publishes is untrusted: block byte counts are clamped, a block that
// changes under the reader (reused, shrunk) is read from disk instead, names are read bounded.
// Ring bytes are copied out before they are decoded and the block's number is checked after the
// copy, so a writer that reuses a pinned block cannot change bytes while they are decoded.
//
// Blocks the writer closes short: their byte count includes the 4-byte check word. While the
// CRC register over a short block's bytes is 0 its last 4 bytes may be that check word: they are
// held back until more bytes show they were payload; when the writer moves on to another block
// instead, the tape ended there.
#include "decoder/core/run/QvLiveLoop.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/run/QvSessionHost.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/memory/QvNew.h"
#include "decoder/runtime/QvCRC.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvVersion.h"
#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"
#include "decoder/platform/QvModule.h"
#include "decoder/shared/QvSTC_Reader.h"
#include "decoder/shared/QvSharedPool.h"
#include "decoder/core/state/QvSaveState.h"

using namespace qvshm;

namespace {

constexpr uint32_t kPayload = QV_TAPE_BLOCK_PAYLOAD;  // 65,532
constexpr uint32_t kBlock = QV_TAPE_BLOCK_SIZE;       // 65,536
constexpr uint32_t kSpare = 64;                       // look-ahead room behind fed bytes
constexpr uint32_t kWriterWaitMs = 1000;
constexpr uint32_t kReaderWaitMs = 500;
constexpr uint32_t kDiskRetryMs = 25;
constexpr uint32_t kDiskReportMs = 2000;  // a wait for the disk file is reported this often
constexpr uint32_t kDiskDoubtMs = 5000;   // a doubt about the disk file stands this long before the run ends
constexpr uint32_t kDayEndPolls = 50;
constexpr uint32_t kDayEndPollMs = 20;
constexpr uint32_t kNameBytes = 256;
constexpr uint32_t kRefusalBytes = 320;
// StatusData of the waiting report while every reader slot of the feed's cache is held by a live
// reader (the open's own code; a feed that is absent or inactive is reported with 0).
constexpr uint32_t kWaitSlotsFull = QvSTC_NO_SLOT;
// A wait for room in the shared pool's user table is reported at least this often, and given up
// after this long in all (the entries waited for age within about two seconds).
constexpr uint32_t kJoinReportMs = 2000;
constexpr uint64_t kJoinWaitLimitMs = 10000;

// ---------------------------------------------------------------------------------------------
// The session's frame sink for the live loop: status dispatch, the callback contract and the run
// error handler over the session's own records.
class LiveHost final : public QvSessionSink<QvFrameSink> {
 public:
  explicit LiveHost(QvSOD* s) : QvSessionSink(s) {}

  // The day ended: the block pinned in the ring is let go at once.
  void OnEndOfDay() override {
    if (s_->stc && s_->stc->IsOpen()) s_->stc->Unpin();
  }
};

// ---------------------------------------------------------------------------------------------
// State of one run (on RunTapeCache's stack).

using Outcome = QvLiveOutcome;

struct Live {
  QvSOD* s;
  QvSTC_Reader* r;
  LiveHost* host;
  uint8_t* buf;  // one block plus spare bytes, from the system allocator
  uint32_t restart;
  bool registered;
  bool feeding;
  Outcome outcome;
  // CRC register over the bytes [0, regBytes) of ring block regBlock (short blocks only).
  bool regValid;
  uint32_t regBlock;
  uint32_t regBytes;
  uint32_t reg;
  bool dayKnown;
  char dayName[kNameBytes];  // the cache's tape file name when the run began reading
  // Set when the run must end with -4 after one Error status whose text ends in this reason (a
  // cache this library cannot read, a tape that is not the run's).
  bool refused;
  char refusal[kRefusalBytes];
  // The disk file (see "Catching up from the tape file on disk").
  uint8_t* disk;      // a second block buffer, for the checks of the disk file
  bool ringPassed;    // the last follow of the ring left because the ring has passed the block
  bool diskKnown;     // the open disk file's header was found to be the cache's tape
  bool ringCompared;  // and a block of it the same as the ring's copy
  bool verify;        // the cache just opened is still to be found holding the run's tape
  bool diskWaiting;   // waiting for the disk file at (waitBlock, waitOffset)
  bool doubtIsLength; // the doubt is that the file does not reach the block
  uint32_t waitBlock;
  uint32_t waitOffset;
  uint64_t waitReported;  // when the wait was last reported (monotonic ms)
  uint64_t doubtSince;    // when the doubt began (0: none)
  uint64_t doubtFilePos;  // the feed's file position then
  char doubt[kRefusalBytes];
};

YarmicSystem& Sys(Live& L) { return L.s->system; }
bool Running(Live& L) { return Sys(L).Status == QvCORESTATUS_RUNNING; }
uint32_t Lag(Live& L) { return L.r->GetLag(L.s->blockNumber); }

void Report(Live& L, int32_t status, uint32_t v1, uint32_t v2, bool passing) {
  QvStatusDispatch(L.s, status, v1, v2, passing);
}

// "End with a running report": when not running, the current StatusData as a passing RUNNING.
void RunningReport(Live& L) {
  if (!Running(L)) Report(L, QvCORESTATUS_RUNNING, uint32_t(Sys(L).StatusData), 0, true);
}

// Waits up to ms on the session's wait event instead of a busy retry. Returns true when the event
// was set (it is reset: the caller reports the same waiting status a set event gets) or is closed.
bool IdleWait(Live& L, uint32_t ms) {
  if (QvSessionWait(L.s, ms) == 0) return false;
  if (L.s->waitEvent.IsOpen()) L.s->waitEvent.Reset();
  return true;
}

// The writer's process still runs. A writer killed while active leaves its file-write-active
// event signalled for good; without this check the loop would wait for it silently forever. The
// writer is judged by the identity it recorded in the cache (a process of its pid number, in this
// or another pid namespace, never answers for it): dead once it is certainly gone here, or, where
// it cannot be seen (another pid namespace), once its entry in the shared pool has no fresh
// heartbeat.
bool WriterAlive(Live& L) { return L.r->WriterAlive(); }

// A wait for the writer's next bytes that brought none: reported, so that the callback sees the
// wait and can stop the run (a feed stalled for good would otherwise keep the run silent).
void NothingArrived(Live& L) { Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, kReaderWaitMs, true); }

// The file-write-active event signalled within ms (0 polls). A closed event or a dead writer counts
// as inactive after a wait of ms on the session's wait event, like an event that stays unsignalled.
bool WriterActive(Live& L, uint32_t ms) {
  // A reader that gave its slot back (its process was terminated) follows no writer: the next
  // pass opens the feed again.
  if (!L.r->IsOpen()) {
    if (ms) IdleWait(L, ms);
    return false;
  }
  QvEvent& fwa = L.r->FileWriteActive();
  if (fwa.IsOpen()) {
    const int w = fwa.Wait(int32_t(ms));
    if (w == 1 && WriterAlive(L)) return true;
    if (w == -1) return false;  // timed out: the wait has been made
  }
  // Closed, its slot gone, or its writer dead.
  if (ms) IdleWait(L, ms);
  return false;
}

// Announces the wait in waiting[k] and waits up to ms on reader event k. True when signalled.
bool WaitReaderEvent(Live& L, uint32_t ms) {
  QvSTCHeader* h = L.r->Header();
  const uint32_t k = L.r->Slot();
  if (!h || k >= kQvCacheReaders || !L.r->ReaderEvent(k).IsOpen()) {
    IdleWait(L, ms);
    return false;
  }
  L.r->AnnounceWait();
  const int w = L.r->ReaderEvent(k).Wait(int32_t(ms));
  if (w == 0) IdleWait(L, ms);  // the event's slot is gone: never a busy retry
  return w == 1;
}

// The cache holds bytes beyond the session's position.
bool DataBeyond(Live& L) {
  const QvSTCHeader* h = L.r->Header();
  if (!h) return false;
  const uint32_t m = Load32(&h->mostRecentBlock);
  if (m == kQvNotSet) return false;  // nothing written yet
  if (m != L.s->blockNumber) return m > L.s->blockNumber;
  return Load32(&h->mostRecentBytes) > L.s->blockOffset;
}

// The cache's tape file name, read bounded; false when it is not terminated in its field.
bool ReadDayName(Live& L, char* out) {
  const QvSTCHeader* h = L.r->Header();
  if (!h) return false;
  std::memcpy(out, h->tapeFileName, kNameBytes);
  if (strnlen(out, kNameBytes) == kNameBytes) return false;
  return true;
}

// The cache's tape file name differs from the one remembered. The writer replaces the name with a
// plain copy, so a change counts only when two reads in a row agree on the new name.
bool DayChanged(Live& L) {
  char a[kNameBytes], b[kNameBytes];
  if (!L.dayKnown || !ReadDayName(L, a) || std::strncmp(a, L.dayName, kNameBytes) == 0) return false;
  return ReadDayName(L, b) && std::strncmp(a, b, kNameBytes) == 0;
}

void SaveStep(Live& L) { QvSaveStep(L.s, false); }

// The save step inside a block: a save that was requested and not yet captured waits for the
// block's end.
void SaveStepInBlock(Live& L) {
  if (L.s->saveState == QvSAVE_REQUESTED_ONEPASS || L.s->saveState == QvSAVE_REQUESTED_GRADUAL) return;
  SaveStep(L);
}

bool Feed(Live& L, const uint8_t* p, size_t n) { return QvLoopFeed(L, &L.s->frames, p, n); }

// The run ends (with -4, after one Error status that ends in the reason): nothing more is read.
void Refuse(Live& L, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Refuse(Live& L, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(L.refusal, sizeof L.refusal, fmt, a);
  va_end(a);
  L.refused = true;
}

// ---------------------------------------------------------------------------------------------
// Following the ring.

enum : int {
  kFollowEnd = 0,    // end the run
  kFollowLeave = 1,  // read the block from disk, or start a new pass
  kFollowGoOn = 2,   // more bytes have arrived: feed again
};

// Waits for the writer to publish bytes beyond the position.
int WaitForWriter(Live& L) {
  QvSOD* s = L.s;
  for (;;) {
    if (!L.r->IsOpen()) {
      RunningReport(L);
      return kFollowLeave;
    }
    if (!WriterActive(L, kWriterWaitMs)) {
      Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      return kFollowLeave;
    }
    if (QvSessionWait(s, 0) != 0) {
      Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      if (s->waitEvent.IsOpen()) {
        s->waitEvent.Reset();
        return kFollowLeave;
      }
    } else if (!Running(L)) {
      Report(L, QvCORESTATUS_RUNNING, Lag(L), 0, true);
    }
    // A new tape day goes on in blocks below the position: the caller ends the run.
    if (DayChanged(L)) return kFollowLeave;
    // A signal may have been missed (or never sent): new bytes count either way.
    const bool signalled = WaitReaderEvent(L, kReaderWaitMs);
    if (!DataBeyond(L)) {
      if (!signalled) NothingArrived(L);
      continue;
    }
    if (!L.r->IsOpen() || !WriterActive(L, 0)) {
      RunningReport(L);
      return kFollowLeave;
    }
    if (!Running(L)) Report(L, QvCORESTATUS_RUNNING, Lag(L), 0, true);
    return kFollowGoOn;
  }
}

// CRC register over the first n bytes of the pinned short block (kept across calls).
uint32_t ShortBlockRegister(Live& L, const QvCacheBlock* b, uint32_t n) {
  const uint32_t block = L.s->blockNumber;
  if (!L.regValid || L.regBlock != block || L.regBytes > n) {
    L.regValid = true;
    L.regBlock = block;
    L.regBytes = 0;
    L.reg = QvBlockRegisterStart(block);
  }
  if (n > L.regBytes) {
    L.reg = Crc32Update(L.reg, b->data + L.regBytes, n - L.regBytes);
    L.regBytes = n;
  }
  return L.reg;
}

enum : int {
  kFedNothing = 0,
  kFedSome = 1,
  kBlockDone = 2,     // the block is done: the position is at the next block
  kNotOurs = -1,      // the ring block no longer holds this block (reused or shrunk)
  kDecodeEnded = -2,  // the frame stream ended the run (outcome set)
  kTapeEnded = -3,    // the writer closed the tape in this block
};

// Feeds what the pinned ring block holds beyond the position.
int FeedFromBlock(Live& L, QvCacheBlock* b) {
  QvSOD* s = L.s;
  const uint32_t block = s->blockNumber;
  const uint32_t offset = s->blockOffset;
  if (Load32(&b->number) != block) return kNotOurs;
  uint32_t n = Load32(&b->bytes);
  if (n > kBlock) n = kBlock;
  if (n < offset) return kNotOurs;
  uint32_t end;
  bool closedShort = false;
  if (n == kBlock) {
    end = kPayload;
  } else if (n > kPayload) {
    end = offset;  // the check word is not complete yet
  } else {
    end = n;
    if (n >= 4 && ShortBlockRegister(L, b, n) == 0) {
      end = n - 4 > offset ? n - 4 : offset;
      closedShort = end == n - 4;
    }
  }
  const uint32_t len = end > offset ? end - offset : 0;
  if (len) {
    std::memcpy(L.buf, b->data + offset, len);
    std::memset(L.buf + len, 0, kSpare);
    if (Load32(&b->number) != block) return kNotOurs;  // reused while it was copied
    if (!Feed(L, L.buf, len)) return kDecodeEnded;
    // Following the writer inside its block, the block check's register already covers the bytes.
    if (L.regValid && L.regBlock == block && L.regBytes == end)
      QvTapeFingerprint_TakeRegister(&s->tapeFingerprint, block, offset, end, L.reg);
    else
      QvTapeFingerprint_Take(&s->tapeFingerprint, block, offset, L.buf, len);
    s->blockOffset += len;
  }
  if (s->blockOffset >= kPayload) {
    s->blockNumber += 1;
    s->blockOffset = 0;
    L.regValid = false;
    SaveStep(L);
    return kBlockDone;
  }
  if (len) SaveStepInBlock(L);
  if (closedShort) {
    // Everything but a check word is fed; the writer went on to another block: the tape ended.
    const uint32_t m = Load32(&L.r->Header()->mostRecentBlock);
    if (m != block && m != kQvNotSet && Load32(&b->bytes) == n && Load32(&b->number) == block) return kTapeEnded;
  }
  return len ? kFedSome : kFedNothing;
}

// Follows the writer through the ring from the position. kFollowLeave: the block has left the
// ring (read it from disk), or a new pass should start; kFollowEnd: the run ends.
int FollowCacheBlocks(Live& L) {
  QvSOD* s = L.s;
  for (;;) {
    uint32_t count = 0;
    bool overwritten = false;
    QvCacheBlock* b = L.r->PinBlock(s->blockNumber, s->blockOffset, &count, &overwritten);
    if (!b) {
      if (overwritten) {
        L.ringPassed = true;
        return kFollowLeave;
      }
      // Not written yet (or fewer bytes than the position): wait for the writer and try again.
      if (WaitForWriter(L) != kFollowGoOn) return kFollowLeave;
      continue;
    }
    Sys(L).StatusData = int32_t(L.r->GetLag(s->blockNumber));
    for (;;) {
      const int f = FeedFromBlock(L, b);
      if (f == kDecodeEnded) return kFollowEnd;
      if (f == kTapeEnded) {
        L.outcome = Outcome::TapeEnded;
        return kFollowEnd;
      }
      if (f == kNotOurs) {
        // Reused under the reader: the disk file has the block.
        L.r->Unpin();
        L.ringPassed = true;
        return kFollowLeave;
      }
      if (f == kBlockDone) break;
      if (f == kFedSome) continue;  // more may have arrived meanwhile
      if (WaitForWriter(L) != kFollowGoOn) return kFollowLeave;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Catching up from the tape file on disk.
//
// The disk file is the feed's (the cache names it): written by another process, and open to being
// truncated, replaced or left short by a full file system, so nothing of it is trusted. Before its
// first byte is delivered it must be the cache's tape: its block 0 sound, its header the run's
// tape's when the run has read one, of the date its name carries ("########.*"), and a whole
// block that the ring still holds the same as the ring's copy. Every block is read from it whole
// (the ring has passed it) and its check word verified before any of its bytes is decoded,
// whatever QvCF_EXCLUDE_CRC_CHECK says: with the ring's copy gone the check word is the only proof
// that the bytes are the tape's (the flag still spares the file loop its checks).
//
// What the disk file does not hold yet is waited for, and the wait is reported every 2 s. A doubt
// (the ring has passed the position and the file does not reach it; the file holds less than the
// feed says it wrote, fails a check, or is not the cache's tape) is waited on too, for a feed
// that is late with its file or a restarted feed that rewrites it mends it; once it has stood for
// 5 s with the feed's writer alive, the run ends with -4 and the reason.

enum class Disk : uint8_t {
  Fed,     // bytes were delivered
  NotYet,  // the file does not hold the block yet, and the ring has not passed it
  Doubt,   // the file cannot serve the position (L.doubt says why)
  Ended,   // decoding ended (the outcome says why)
};

Disk Doubt(Live& L, bool length, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
Disk Doubt(Live& L, bool length, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(L.doubt, sizeof L.doubt, fmt, a);
  va_end(a);
  L.doubtIsLength = length;
  return Disk::Doubt;
}

// Reads tape block b from the disk file into out: the bytes read (65,536 when it is whole, 0 on
// an error).
uint32_t ReadDiskBlock(Live& L, uint32_t b, uint8_t* out) {
  const int64_t got = QvFileReadAllAt(L.r->TapeFd(), out, kBlock, uint64_t(b) * kBlock);
  return got < 0 ? 0 : uint32_t(got);
}

// The date a tape file's name carries (eight digits yyyymmdd and a '.'), as a day number; 0 when
// its name carries none.
uint32_t NameDate(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  int32_t v[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  const char* p = name;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < widths[i]; ++k, ++p) {
      if (*p < '0' || *p > '9') return 0;
      v[i] = v[i] * 10 + (*p - '0');
    }
  }
  if (*p != '.') return 0;
  const uint32_t day = NDaysFromYMD(v[0], v[1], v[2]);
  uint16_t y = 0, m = 0, d = 0;
  NDaysToYMD(day, &y, &m, &d);
  return y == v[0] && m == v[1] && d == v[2] ? day : 0;
}

// The file's size, for the texts.
unsigned long long DiskSize(Live& L) {
  uint64_t size = 0;
  return QvFileInfo(L.r->TapeFd(), &size, nullptr) ? static_cast<unsigned long long>(size) : 0ull;
}

// A whole block that both the ring and the disk file hold (the highest) is the same on both.
// NotYet while there is none to compare (the file does not reach the ring yet): it is compared as
// soon as there is one.
Disk CompareWithRing(Live& L, uint64_t filePos) {
  uint32_t best = kQvNotSet;
  for (uint32_t i = 0; i < L.r->RingBlocks(); ++i) {
    const QvCacheBlock* c = L.r->Block(i);
    const uint32_t n = Load32(&c->number);
    if (n == kQvNotSet || Load32(&c->bytes) < kBlock || (uint64_t(n) + 1) * kBlock > filePos) continue;
    if (best == kQvNotSet || n > best) best = n;
  }
  if (best == kQvNotSet) return Disk::NotYet;
  uint32_t count = 0;
  bool over = false;
  const QvCacheBlock* c = L.r->PinBlock(best, kBlock, &count, &over);
  if (!c) return Disk::NotYet;  // left the ring meanwhile: another one next time
  const uint32_t got = ReadDiskBlock(L, best, L.disk);
  const bool same = got == kBlock && std::memcmp(L.disk, c->data, kBlock) == 0;
  const bool stable = Load32(&c->number) == best;
  L.r->Unpin();
  if (!stable) return Disk::NotYet;
  if (got < kBlock)
    return Doubt(L, false, "holds %llu bytes, fewer than the %llu the feed wrote", DiskSize(L),
                 static_cast<unsigned long long>(filePos));
  if (!same) return Doubt(L, false, "block %u is not the one in the feed's ring", best);
  return Disk::Fed;
}

// Whether the open disk file's header is the cache's tape (once per file, before its first byte
// is delivered): Disk::Fed when it is. limit: the bytes it is known to hold.
Disk CheckDiskFile(Live& L, uint64_t limit) {
  if (limit < kBlock) return Disk::NotYet;
  const uint32_t got = ReadDiskBlock(L, 0, L.disk);
  if (got < kBlock)
    return Doubt(L, false, "holds %llu bytes, fewer than the %llu the feed wrote", DiskSize(L),
                 static_cast<unsigned long long>(limit));
  if (QvBlockCheck(0, L.disk, kBlock) != 0) return Doubt(L, false, "block 0 fails its check");
  QvTapeInfo info;
  QvTapeInfo_Init(&info);
  uint32_t error = 0;
  if (QvReadTapeHeader(L.disk, kPayload, &info, &error) == 0) return Doubt(L, false, "no sound tape header");
  // The run's own tape, when it has read its header (date, permission set and check word).
  const QvTapeMatch m = QvTapeFingerprint_MatchHeader(&L.s->tapeFingerprint, L.disk, kPayload);
  if (m != QvTapeMatch::Same) return Doubt(L, false, "%s than the run's", QvTapeMatchText(m));
  const uint32_t named = NameDate(L.r->TapePath());
  if (named != 0 && info.TapeDate != named) return Doubt(L, false, "its header's date is not the one of its name");
  return Disk::Fed;
}

// Reads from the disk file: the current block (its bytes from the position on), then whole blocks,
// until the position is within half the ring of the writer or the file holds no more.
// ringPassed: the ring no longer has the block. After a new tape day the old file is read as far
// as it holds whole sound blocks.
Disk CatchUp(Live& L, bool ringPassed, bool dayChanged) {
  QvSOD* s = L.s;
  const QvSTCHeader* h = L.r->Header();
  if (!h || L.r->TapeFd() == kQvNoFile) return Disk::NotYet;
  bool fed = false;
  for (;;) {
    const uint64_t limit = dayChanged ? DiskSize(L) : Load64(&h->filePosition);
    const uint32_t block = s->blockNumber;
    const uint32_t offset = s->blockOffset;
    if (limit < (uint64_t(block) + 1) * kBlock) {
      if (fed || !ringPassed || dayChanged) return fed ? Disk::Fed : Disk::NotYet;
      return Doubt(L, true, "ends at byte %llu, before block %u that the feed's ring has passed",
                   static_cast<unsigned long long>(limit), block);
    }
    if (!L.diskKnown) {
      const Disk d = CheckDiskFile(L, limit);
      if (d != Disk::Fed) return d;
      L.diskKnown = true;
    }
    // After a new tape day the ring holds another tape.
    if (!L.ringCompared && !dayChanged) {
      const Disk d = CompareWithRing(L, limit);
      if (d == Disk::Doubt) return d;
      L.ringCompared = d == Disk::Fed;
    }
    if (ReadDiskBlock(L, block, L.buf) < kBlock) {
      if (fed || dayChanged) return fed ? Disk::Fed : Disk::NotYet;
      return Doubt(L, false, "holds %llu bytes, fewer than the %llu the feed wrote", DiskSize(L),
                   static_cast<unsigned long long>(limit));
    }
    const uint32_t reg = QvBlockCheck(block, L.buf, kBlock);
    if (reg != 0) return fed ? Disk::Fed : Doubt(L, false, "block %u fails its check", block);
    // The block goes on from what the run delivered (the tape fingerprint's mark): inside a block,
    // the disk's bytes before the position are the ones the ring gave; at a block boundary, the
    // disk's check word of the block before is the one of the block delivered (read after the
    // block, so that a file rewritten from its start with another tape cannot slip in between).
    uint32_t markBlock = 0, markOffset = 0;
    const QvTapeFingerprint& mark = s->tapeFingerprint;
    if (QvTapeFingerprint_MarkEnd(&mark, &markBlock, &markOffset) && markBlock == block && markOffset == offset) {
      if (offset != 0 && QvTapeFingerprint_MatchMark(&mark, L.buf, kBlock) != QvTapeMatch::Same) {
        if (fed) return Disk::Fed;
        return Doubt(L, false, "block %u holds other bytes before the position than the run was given", block);
      }
      uint8_t before[4] = {0, 0, 0, 0};
      if (offset == 0 && block != 0 &&
          (QvFileReadAt(L.r->TapeFd(), before, 4, uint64_t(block) * kBlock - 4) != 4 ||
           (uint32_t(before[0]) | uint32_t(before[1]) << 8 | uint32_t(before[2]) << 16 | uint32_t(before[3]) << 24) !=
               mark.MarkRegister)) {
        if (fed) return Disk::Fed;
        return Doubt(L, false, "block %u does not follow the block the run was given before it", block);
      }
    }
    std::memset(L.buf + kBlock, 0, kSpare);
    if (!Feed(L, L.buf + offset, kPayload - offset)) return Disk::Ended;
    QvTapeFingerprint_EndBlock(&s->tapeFingerprint, block, offset, L.buf + offset, reg);
    s->blockNumber = block + 1;
    s->blockOffset = 0;
    L.regValid = false;
    SaveStep(L);
    fed = true;
    if (dayChanged) continue;
    if (L.r->GetLag(s->blockNumber) >= QvCSRUNMODE_SRC_ACCESS_MB_UPPER) return Disk::Fed;
  }
}

// One wait of 25 ms for the feed's bytes at the position (the disk file, or a restarted feed's
// cache that is still to be checked): reported after every 2 s of waiting at one position; a
// doubt that has stood for 5 s at the position (with the file position still, when the doubt is
// that the file does not reach it) ends the run while the feed's writer is alive, with a text
// that begins with `subject`. True: look again; false: leave (the wait event was set, the writer
// is gone, or the run is refused).
bool DiskWait(Live& L, bool doubt, const char* subject) {
  QvSOD* s = L.s;
  const uint64_t now = QvMonotonicMs();
  const uint64_t filePos = Load64(&L.r->Header()->filePosition);
  if (!L.diskWaiting || L.waitBlock != s->blockNumber || L.waitOffset != s->blockOffset) {
    L.diskWaiting = true;
    L.waitBlock = s->blockNumber;
    L.waitOffset = s->blockOffset;
    L.waitReported = now;
    L.doubtSince = 0;
  }
  if (!doubt) {
    L.doubtSince = 0;
  } else if (L.doubtSince == 0 || (L.doubtIsLength && filePos != L.doubtFilePos)) {
    L.doubtSince = now;
    L.doubtFilePos = filePos;
  } else if (now - L.doubtSince >= kDiskDoubtMs && WriterAlive(L)) {
    Refuse(L, "%s: %s", subject, L.doubt);
    return false;
  }
  if (now - L.waitReported >= kDiskReportMs) {
    L.waitReported = now;
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, QvCSRUNMODE_SRC_ACCESS_FILE, kDiskReportMs, true);
  }
  if (IdleWait(L, kDiskRetryMs)) {
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    return false;
  }
  return WriterAlive(L);  // a dead writer's cache is let go by the next pass
}

// ---------------------------------------------------------------------------------------------
// A cache opened by a run that already stands in its tape (a feed that died and was started
// again, a resumed run) must hold that tape: the header the run read (date, permission set, check
// word) and the bytes up to the run's position (the tape fingerprint's mark: the current block's
// bytes before the position, or at a block boundary the whole block before). Until they are in
// its ring or its disk file the run waits (a feed restarted behind the run); another tape, or one
// that ends before the position, ends the run with -4 and the reason: never a splice of two tapes.

// The first n bytes (at most one block) of tape block b as the opened cache has them: from its
// ring, else from its disk file. NotYet while neither holds them.
Disk CacheBytes(Live& L, uint32_t b, uint32_t n, uint8_t* out) {
  uint32_t count = 0;
  bool over = false;
  if (const QvCacheBlock* c = L.r->PinBlock(b, n, &count, &over)) {
    std::memcpy(out, c->data, n);
    const bool stable = Load32(&c->number) == b;
    L.r->Unpin();
    if (stable) return Disk::Fed;
  }
  const uint64_t filePos = Load64(&L.r->Header()->filePosition);
  if (L.r->TapeFd() == kQvNoFile || filePos < uint64_t(b) * kBlock + n) return Disk::NotYet;
  return QvFileReadAllAt(L.r->TapeFd(), out, n, uint64_t(b) * kBlock) == int64_t(n) ? Disk::Fed : Disk::NotYet;
}

// The opened cache's tape is closed before byte `end`: its disk file ends there in a short block
// that carries its own check word (the tape's last block), so it will never reach `end`.
bool TapeClosedBefore(Live& L, uint64_t end) {
  const uint64_t filePos = Load64(&L.r->Header()->filePosition);
  const uint32_t tail = uint32_t(filePos % kBlock);
  if (filePos >= end || tail < 4 || L.r->TapeFd() == kQvNoFile) return false;
  const uint32_t last = uint32_t(filePos / kBlock);
  return QvFileReadAt(L.r->TapeFd(), L.disk, tail, uint64_t(last) * kBlock) == int64_t(tail) &&
         QvBlockCheck(last, L.disk, tail) == 0;
}

Disk EndsBefore(Live& L) {
  return Doubt(L, false, "its tape ends at byte %llu, before the run's position",
               static_cast<unsigned long long>(Load64(&L.r->Header()->filePosition)));
}

// Disk::Fed when the opened cache holds the run's tape up to the run's position.
Disk VerifyCache(Live& L) {
  const QvTapeFingerprint& f = L.s->tapeFingerprint;
  if (f.HeaderLength != 0) {
    const Disk d = CacheBytes(L, 0, f.HeaderLength, L.disk);
    if (d != Disk::Fed) return TapeClosedBefore(L, f.HeaderLength) ? EndsBefore(L) : d;
    const QvTapeMatch m = QvTapeFingerprint_MatchHeader(&f, L.disk, f.HeaderLength);
    if (m == QvTapeMatch::TooShort) return Doubt(L, false, "another tape header than the run's");
    if (m != QvTapeMatch::Same) return Doubt(L, false, "%s than the run's", QvTapeMatchText(m));
  }
  uint64_t at = 0;
  uint32_t n = 0;
  if (QvTapeFingerprint_MarkRange(&f, &at, &n)) {
    const Disk d = CacheBytes(L, uint32_t(at / kBlock), n, L.disk);
    if (d != Disk::Fed) return TapeClosedBefore(L, at + n) ? EndsBefore(L) : d;
    if (QvTapeFingerprint_MatchMark(&f, L.disk, n) != QvTapeMatch::Same)
      return Doubt(L, false, "other bytes before the run's position");
  }
  return Disk::Fed;
}

// Follows the ring and falls back to the disk file. True: start a new pass; false: end the run.
bool ReadTapeCache(Live& L) {
  // The run's tape file: remembered once, so a change that happens while a pass waits still
  // ends the run.
  if (!L.dayKnown) L.dayKnown = ReadDayName(L, L.dayName);
  Sys(L).StatusData = QvCSRUNMODE_SRC_ACCESS_FILE;
  for (;;) {
    L.ringPassed = false;
    const int f = FollowCacheBlocks(L);
    Sys(L).StatusData = QvCSRUNMODE_SRC_ACCESS_FILE;
    if (f == kFollowEnd) return false;
    if (!WriterActive(L, 0)) {
      Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      return true;
    }
    const bool changed = DayChanged(L);
    const Disk d = CatchUp(L, L.ringPassed, changed);
    if (d == Disk::Ended) return false;
    if (changed) {
      // A new tape day: the old file has been read as far as it holds sound blocks, and the run
      // ends; a block of it that fails its check ends it with the reason, never with Complete.
      if (d == Disk::Doubt)
        Refuse(L, "tape file on disk %s: %s", L.r->TapePath(), L.doubt);
      else
        L.outcome = Outcome::EndRun;
      return false;
    }
    if (d == Disk::Fed) {
      L.diskWaiting = false;
      if (!WriterActive(L, 0)) return true;
      continue;
    }
    char subject[kNameBytes + 32];
    std::snprintf(subject, sizeof subject, "tape file on disk %s", L.r->TapePath());
    if (!DiskWait(L, d == Disk::Doubt, subject)) return !L.refused;
  }
}

// ---------------------------------------------------------------------------------------------
// Passes.

void Register(Live& L) {
  L.registered = true;
  QvSystemAllocScope scope;
  QvSharedPool* pool = QvSharedPool::GetInstance();
  if (!pool) return;
  // While this thread runs a live tape the pool stays mapped, even through exit handlers.
  pool->RegisterThread();
  L.s->poolDecoderSlot = pool->AddDecoder(QvAPI_PACKED_VERSION);
}

void Unregister(Live& L) {
  if (!L.registered) return;
  L.registered = false;
  QvSystemAllocScope scope;
  QvSharedPool* pool = QvSharedPool::Peek();
  if (pool) {
    // Also without a slot: a decoder registered while the process was out of the pool's tables
    // is kept by the pool, to come back with the process.
    pool->RemoveDecoder(pool->OwnPid(), QvShmThreadId());
    pool->UnregisterThread();
  }
  L.s->poolDecoderSlot = nullptr;
}

// Points the session at the cache: its tape file name, its reader record and access status.
void Attach(Live& L) {
  QvSOD* s = L.s;
  char* tp = s->tapePath;
  const bool digit = tp[0] >= '1' && tp[0] <= '9' && tp[1] == '\0';
  if ((tp[0] == '\0' || digit) && tp[1] == '\0') {
    tp[0] = '\0';
    char name[kNameBytes];
    if (ReadDayName(L, name)) {
      std::strncpy(tp + 1, name, QvSOD_PATH - 2);
      tp[QvSOD_PATH - 1] = '\0';
    }
  }
  QvSTCReaderRecord* rec = L.r->Record();
  if (rec && s->readerRecord != rec) {
    // The decoder's exclusions so far go with it into the cache.
    std::memcpy(rec->exclusions, s->localReader.exclusions, sizeof rec->exclusions - 1);
    s->readerRecord = rec;
  }
  if (rec) {
    rec->version = QvAPI_PACKED_VERSION;
    rec->controlFlags = s->controlFlags;
    if (!GetOwnLibraryPath(rec->libraryPath, sizeof rec->libraryPath)) rec->libraryPath[0] = '\0';
  }
  s->system.pQvAStatus = L.r->AccessStatus() ? &L.r->AccessStatus()->status : nullptr;
}

// Lets go of a cache whose writer is gone: the session leaves the cache's records (its exclusions
// go with it, for the next cache), the slot is given back with its pin and the cache unmapped, so
// that the next pass opens the feed by name again: a restarted feed's new cache, or the same one
// once its writer is back. The position stays where it is.
void Detach(Live& L) {
  QvSOD* s = L.s;
  QvSTCReaderRecord* rec = L.r->Record();
  if (rec && s->readerRecord == rec)
    std::memcpy(s->localReader.exclusions, rec->exclusions, sizeof rec->exclusions - 1);
  s->system.pQvAStatus = nullptr;
  s->readerRecord = &s->localReader;
  L.regValid = false;
  L.diskKnown = false;
  L.ringCompared = false;
  L.diskWaiting = false;
  QvSystemAllocScope scope;
  L.r->Close();
}

void Pass(void* arg) {
  Live& L = *static_cast<Live*>(arg);
  QvSOD* s = L.s;
  L.outcome = Outcome::None;
  L.feeding = false;
  if (L.restart) {
    const uint32_t request = L.restart;
    L.restart = 0;
    L.regValid = false;
    QvSessionReset(s, request == 2);
    Report(L, QvCORESTATUS_INITIALIZING, request, 0, false);
  }
  if (!L.r->IsOpen()) {
    s->system.pQvAStatus = nullptr;
    s->readerRecord = &s->localReader;
    L.diskKnown = false;  // the disk file the next open finds is checked afresh
    L.ringCompared = false;
    // A run that stands in its tape checks the cache it opens next.
    const QvTapeFingerprint& f = s->tapeFingerprint;
    L.verify = f.HeaderLength != 0 || f.MarkBytes != 0 || s->blockNumber != 0 || s->blockOffset != 0;
    // A run without a feed name keeps looking for the pool's access server.
    if (s->feedName[0] == '\0') QvTakeAccessServerFeed(s);
  }
  int c;
  {
    QvSystemAllocScope scope;
    c = L.r->Open(s->feedName);
  }
  if (c == QvSTC_NEWER_CACHE) {
    // A feed upgraded before this library: its cache cannot be read here (waiting would not help).
    char file[64], own[64];
    VersionRecordText(&L.r->NewerFileVersion(), file, sizeof file, false);
    VersionRecordText(&g_QvTapeCacheVersion, own, sizeof own, false);
    Refuse(L, "tape cache of feed %s: version %s, newer than %s that this library reads", s->feedName, file, own);
    return;
  }
  if (c != QvSTC_OK) {
    const uint32_t w = uint32_t(c) + 500;
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, c == QvSTC_NO_SLOT ? kWaitSlotsFull : 0, w, true);
    if (QvSessionWait(s, w) == 0) {
      if (!Running(L)) Report(L, QvCORESTATUS_RUNNING, Lag(L), 0, true);
    } else {
      Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      if (s->waitEvent.IsOpen()) s->waitEvent.Reset();
    }
    return;
  }
  if (!L.registered) Register(L);
  if (!WriterAlive(L)) {
    // The feed died: its cache stays as it left it. The feed is looked for again by name after a
    // writer's wait.
    Detach(L);
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    IdleWait(L, kWriterWaitMs);
    return;
  }
  Attach(L);
  while (L.verify) {
    const Disk d = VerifyCache(L);
    if (d == Disk::Fed) {
      // The run's tape: the name the cache gives its file now is the run's (a feed restarted
      // under another file name is no new tape day).
      L.verify = false;
      L.diskWaiting = false;
      L.dayKnown = false;
      break;
    }
    char subject[kQvNameSize + 32];
    std::snprintf(subject, sizeof subject, "feed %s holds another tape", s->feedName);
    if (!DiskWait(L, d == Disk::Doubt, subject)) return;
  }

  if (!WriterActive(L, kWriterWaitMs)) {
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    return;
  }
  if (!L.r->IsOpen()) {
    RunningReport(L);
    return;
  }
  if (!WriterActive(L, kWriterWaitMs)) {
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    return;
  }
  if (QvSessionWait(s, 0) != 0) {
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    if (s->waitEvent.IsOpen()) {
      s->waitEvent.Reset();
      return;
    }
  }
  if (!Running(L)) Report(L, QvCORESTATUS_RUNNING, Lag(L), 0, true);
  // Bytes already in the cache are read even when the writer's signal does not come (a feed
  // that pauses right when a reader attaches).
  const bool signalled = WaitReaderEvent(L, kReaderWaitMs);
  if (!DataBeyond(L) || !WriterActive(L, 0)) {
    RunningReport(L);
    if (!signalled && !DataBeyond(L)) NothingArrived(L);
    return;
  }
  if (!Running(L)) {
    Report(L, QvCORESTATUS_RUNNING, Lag(L), 0, true);
    if (!Running(L)) Report(L, QvCORESTATUS_RUNNING, QvCSRUNMODE_SRC_ACCESS_FILE, 0, false);
  }
  if (!ReadTapeCache(L) && L.outcome == Outcome::None) L.outcome = Outcome::EndRun;
}

// A run that finds the shared pool's user table full waits for the entries of processes that may
// have ended to age (QvSharedPoolJoinWaitMs): each slice of the wait is reported to the callback
// first, which may stop the run; a set wait event cuts the slice short.
struct JoinWait {
  QvSOD* s;
  uint32_t ms;
};

void WaitToJoin(void* arg) {
  JoinWait& j = *static_cast<JoinWait*>(arg);
  QvStatusDispatch(j.s, QvCORESTATUS_WAITFORCOREACCESS, 0, j.ms, true);
  if (QvSessionWait(j.s, j.ms) == 0) return;
  QvStatusDispatch(j.s, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
  if (j.s->waitEvent.IsOpen()) j.s->waitEvent.Reset();
}

// The end of the tape day: the writer may still be closing the day; give it up to about a second.
void DayEndWait(Live& L) {
  for (uint32_t i = 0; i < kDayEndPolls; ++i) {
    if (!L.r->IsOpen()) break;
    QvEvent& fwa = L.r->FileWriteActive();
    if (!fwa.IsOpen() || fwa.Wait(0) != 1) break;
    QvSessionWait(L.s, kDayEndPollMs);
  }
}

}  // namespace

// =============================================================================================

const char* GetOwnLibraryPath(char* buffer, uint32_t size) { return QvOwnLibraryPath(buffer, size); }

bool QvTakeAccessServerFeed(QvSOD* s) {
  char name[kQvNameSize];
  bool ok = false;
  {
    QvSystemAllocScope scope;
    QvSharedPool* pool = QvSharedPool::GetInstance();
    ok = pool && pool->FirstAccessServerFeed(name, sizeof name);
  }
  if (!ok) return false;
  const size_t n = strnlen(name, QvSOD_FEED_NAME - 1);
  std::memcpy(s->feedName, name, n);
  s->feedName[n] = '\0';
  return true;
}

int RunTapeCache(QvSOD* s, uint32_t restartRequest) {
  // Every live run needs the shared pool (the cache's named objects live in it). A pool that
  // cannot be brought up (no room in shared memory, an object that cannot be opened or mapped, a
  // user table that live users hold) ends the run with one Error status that says why. A full
  // user table whose entries may be of processes that have just ended is waited out first.
  const uint64_t joinStart = QvMonotonicMs();
  for (;;) {
    bool poolUp;
    uint32_t w;
    {
      QvSystemAllocScope scope;
      poolUp = QvSharedPool::GetInstance() != nullptr;
      w = poolUp ? 0 : QvSharedPoolJoinWaitMs();
    }
    if (poolUp) break;
    if (w == 0 || QvMonotonicMs() - joinStart > kJoinWaitLimitMs) {
      char why[64];
      std::snprintf(why, sizeof why, "shared pool: %s", QvSharedPoolError());
      QvStatusDispatch(s, QvCORESTATUS_ERROR, uint32_t(QvAPIERR_OPEN_TAPE_FILE_FAILED), 0, true, why);
      return QvAPIERR_OPEN_TAPE_FILE_FAILED;
    }
    JoinWait j{s, w < kJoinReportMs ? w : kJoinReportMs};
    QvRunGuarded(s, &WaitToJoin, &j);
    if (s->system.Status == -1) return s->system.StatusData;  // its callback stopped the run
    if (s->system.Status == QvCORESTATUS_RESTARTING_TAPE) restartRequest = 2;
  }
  // The thread's tape-cache reader: the run driver's, else one made here for this run (from the
  // system allocator, like every object the run's heap must not hold).
  QvSTC_Reader* reader = s->stc ? s->stc : QV_TLS(g_STC);
  void* ownMemory = nullptr;
  uint8_t* buf = nullptr;
  {
    QvSystemAllocScope scope;
    if (!reader) {
      ownMemory = std::calloc(1, sizeof(QvSTC_Reader));
      if (ownMemory) reader = new (ownMemory) QvSTC_Reader();
    }
    buf = static_cast<uint8_t*>(std::calloc(1, 2 * kBlock + kSpare));
  }
  if (!reader || !buf) {
    std::free(buf);
    std::free(ownMemory);
    return QvAPIERR_EXCEPTION;
  }
  if (ownMemory) QV_TLS(g_STC) = reader;
  s->stc = reader;

  LiveHost host(s);
  Live L{};
  L.s = s;
  L.r = reader;
  L.host = &host;
  L.buf = buf;
  L.disk = buf + kBlock + kSpare;
  L.restart = restartRequest;
  if (s->feedName[0] == '\0') QvTakeAccessServerFeed(s);

  // Gives the reader slot, the pool registration and the buffers back.
  auto release = [&]() {
    s->system.pQvAStatus = nullptr;
    s->readerRecord = &s->localReader;
    {
      QvSystemAllocScope scope;
      reader->Close();
    }
  };
  auto freeAll = [&]() {
    Unregister(L);
    QvSystemAllocScope scope;
    std::free(buf);
    if (ownMemory) {
      reader->~QvSTC_Reader();
      std::free(ownMemory);
      if (QV_TLS(g_STC) == reader) QV_TLS(g_STC) = nullptr;
      s->stc = nullptr;
    }
  };

  bool failed = false;
  QvLivePassMark mark;
  try {
    bool done = false;
    while (!done) {
      const int landed = QvRunGuarded(s, &Pass, &L);
      if (landed && reader->IsOpen()) reader->Unpin();
      if (L.refused) break;
      const QvLiveNext next = QvLiveAfterPass(s, landed != 0, L.outcome, L.feeding, &mark);
      if (next == QvLiveNext::DayEnd) {
        if (reader->IsOpen()) reader->Unpin();
        DayEndWait(L);
      }
      done = QvLiveLoopEnds(next, &L.restart, &failed);
    }
  } catch (...) {
    // A C++ exception (an allocation failure while decoding) leaves the run: the cache slot and
    // the pool entry must not stay claimed by a thread that goes on living.
    release();
    freeAll();
    throw;
  }

  release();
  if (L.refused) {
    // One Error status that says why, then -4, as for a shared pool that cannot be brought up.
    try {
      QvStatusDispatch(s, QvCORESTATUS_ERROR, uint32_t(QvAPIERR_OPEN_TAPE_FILE_FAILED), s->blockNumber, true,
                       L.refusal);
    } catch (...) {
      freeAll();
      throw;
    }
    freeAll();
    return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  }
  try {
    if (!failed && s->system.Status != -1) QvStatusDispatch(s, QvCORESTATUS_COMPLETE, 0, 0, false);
  } catch (...) {
    freeAll();
    throw;
  }
  freeAll();
  if (failed && s->system.Status != -1) return QvAPIERR_EXCEPTION;
  return s->system.StatusData;
}
