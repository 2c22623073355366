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
//
// A new tape day (the cache names another tape file): the run ends once it has delivered the old
// day's tape whole from the old file, the file loop's closing block included (see "The end of a
// tape day"); nothing of the ring is taken once the name has changed, since the ring then holds
// the next day's blocks.
//
// Waits: before every wait of the loop the time since the run's last callback is looked at (the
// monotonic clock, the loop's work between waits included), and a wait that would take the run
// past the interval its waiting reports give (2,000 ms at most, less a margin for the work after
// the wait) is reported before it begins, whichever way round the loop it waits
// (decoder/core/run/QvFeedDisk.h, "Reported waits").
#include "decoder/core/run/QvLiveLoop.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvFeedDisk.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/run/QvSessionHost.h"
#include "decoder/core/run/QvTapeCheck.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/memory/QvNew.h"
#include "decoder/runtime/QvCRC.h"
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
constexpr uint32_t kDayEndPolls = 50;
constexpr uint32_t kDayEndPollMs = 20;
constexpr uint32_t kNameBytes = 256;
constexpr uint32_t kRefusalBytes = 320;
// StatusData of the waiting report while every reader slot of the feed's cache is held by a live
// reader (the open's own code; a feed that is absent or inactive is reported with 0).
constexpr uint32_t kWaitSlotsFull = QvSTC_NO_SLOT;
// A wait for room in the shared pool's user table is waited in slices of at most this long, each
// reported before it begins (the work between two slices is in the margin of reported waits), and
// given up after this long in all (the entries waited for age within about two seconds).
constexpr uint32_t kJoinReportMs = kQvFeedQuietMs;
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
  QvFeedWait wait;    // waiting for the disk file (or a restarted feed's cache) at the position
  QvFeedDoubt doubt;
  QvLiveHandBack* back;  // a resumed run's: hand the run back when the cache holds another tape
  // The time since the last callback (callbacks are counted in the reader record the session
  // uses; the run's count follows it from one record to the next).
  const QvSTCReaderRecord* quietRecord;
  uint64_t quietSeen;  // the record's count of callbacks when last looked at
  uint64_t callbacks;  // the run's callbacks so far
  QvFeedQuiet quiet;
};

YarmicSystem& Sys(Live& L) { return L.s->system; }

// ---------------------------------------------------------------------------------------------
// Quiet: the time since the run's last callback, by the rule of reported waits.

// The run's callbacks so far, counted in the reader record the session uses.
uint64_t Callbacks(Live& L) {
  const QvSTCReaderRecord* rec = L.s->readerRecord;
  const uint64_t seen = rec->messagesDelivered;
  if (rec == L.quietRecord) L.callbacks += seen - L.quietSeen;
  L.quietRecord = rec;
  L.quietSeen = seen;
  return L.callbacks;
}

// The ms since the last callback.
uint64_t Quiet(Live& L) { return QvFeedQuietMs(&L.quiet, Callbacks(L), QvMonotonicMs()); }

// Whether a wait of ms that begins now must be reported before it begins.
bool ReportFirst(Live& L, uint32_t ms) { return QvFeedQuietReportFirst(&L.quiet, Callbacks(L), QvMonotonicMs(), ms); }

// Points the session at another reader record (the cache slot's or its own): callbacks counted in
// the one it leaves are taken into account first.
void UseRecord(Live& L, QvSTCReaderRecord* rec) {
  Callbacks(L);
  L.s->readerRecord = rec;
  L.quietRecord = rec;
  L.quietSeen = rec->messagesDelivered;
}

void Report(Live& L, int32_t status, uint32_t v1, uint32_t v2, bool passing);

// Runs wait(), which waits at most ms. A wait that would take the run past the reported interval
// without a callback is reported first, whichever way round the loop it is (the callers report
// their own waits with their own StatusData; this is the floor under them).
template <class Wait>
int Counted(Live& L, uint32_t ms, Wait wait) {
  if (ms == 0) return wait();
  if (ReportFirst(L, ms)) Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, ms, true);
  const uint64_t t0 = QvMonotonicMs();
  const int r = wait();
  const uint64_t t1 = QvMonotonicMs();
  QvFeedQuietWaited(&L.quiet, Callbacks(L), t1, ms, t1 - t0);
  return r;
}

int SessionWait(Live& L, uint32_t ms) {
  return Counted(L, ms, [&] { return QvSessionWait(L.s, ms); });
}

// The most the run waited between two callbacks, kept for QvLiveLongestQuietMs when the run ends.
std::atomic<uint32_t> g_longestQuiet{0};
void NoteQuiet(Live& L) {
  Quiet(L);
  const uint64_t w = L.quiet.longestWaited;
  g_longestQuiet.store(uint32_t(w < 0xFFFFFFFFu ? w : 0xFFFFFFFFu), std::memory_order_relaxed);
}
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
  if (SessionWait(L, ms) == 0) return false;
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
  if (ms && ReportFirst(L, ms)) Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
  // A reader that gave its slot back (its process was terminated) follows no writer: the next
  // pass opens the feed again.
  if (!L.r->IsOpen()) {
    if (ms) IdleWait(L, ms);
    return false;
  }
  QvEvent& fwa = L.r->FileWriteActive();
  if (fwa.IsOpen()) {
    const int w = Counted(L, ms, [&] { return fwa.Wait(int32_t(ms)); });
    if (w == 1 && WriterAlive(L)) return true;
    if (w == -1) return false;  // timed out: the wait has been made
  }
  // Closed, its slot gone, or its writer dead.
  if (ms) IdleWait(L, ms);
  return false;
}

// Announces the wait in waiting[k] and waits up to ms on reader event k. True when signalled.
bool WaitReaderEvent(Live& L, uint32_t ms) {
  if (ReportFirst(L, ms)) NothingArrived(L);
  QvSTCHeader* h = L.r->Header();
  const uint32_t k = L.r->Slot();
  if (!h || k >= kQvCacheReaders || !L.r->ReaderEvent(k).IsOpen()) {
    IdleWait(L, ms);
    return false;
  }
  L.r->AnnounceWait();
  const int w = Counted(L, ms, [&] { return L.r->ReaderEvent(k).Wait(int32_t(ms)); });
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

// Remembers the run's tape file: the one the reader opened, whose name the cache gave then.
void KnowDay(Live& L) {
  std::snprintf(L.dayName, sizeof L.dayName, "%s", L.r->TapePath());
  L.dayKnown = L.dayName[0] != '\0';
}

// The cache's tape file name differs from the run's (a new tape day). The writer replaces the name
// with a plain copy, so a change counts only when two reads in a row agree on the new name.
bool DayChanged(Live& L) {
  const QvSTCHeader* h = L.r->Header();
  if (!L.dayKnown || !h || std::strncmp(h->tapeFileName, L.dayName, kNameBytes) == 0) return false;
  char a[kNameBytes], b[kNameBytes];
  if (!ReadDayName(L, a) || std::strncmp(a, L.dayName, kNameBytes) == 0) return false;
  return ReadDayName(L, b) && std::strncmp(a, b, kNameBytes) == 0;
}

void SaveStep(Live& L) { QvSaveStep(L.s, QvSaveTurn::kBlock); }

// The save step inside a block: a save that was requested and not yet captured waits for the
// block's end.
void SaveStepInBlock(Live& L) { QvSaveStep(L.s, QvSaveTurn::kInBlock); }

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
    // A new tape day: the caller finishes the old one from its file.
    if (DayChanged(L)) return kFollowLeave;
    // A signal may have been missed (or never sent): new bytes count either way. Signals that
    // bring nothing beyond the position are reported like a wait that brought nothing.
    const bool signalled = WaitReaderEvent(L, kReaderWaitMs);
    if (!DataBeyond(L)) {
      if (!signalled || Quiet(L) >= kReaderWaitMs) NothingArrived(L);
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
  kNewDay = -4,       // the cache serves a new tape day: its ring block may be the new day's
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
    if (QvBlockEndOf(n, ShortBlockRegister(L, b, n)) == QvBlockEnd::Closing) {
      end = n - 4 > offset ? n - 4 : offset;
      closedShort = end == n - 4;
    }
  }
  const uint32_t len = end > offset ? end - offset : 0;
  if (len) {
    std::memcpy(L.buf, b->data + offset, len);
    std::memset(L.buf + len, 0, kSpare);
    if (Load32(&b->number) != block) return kNotOurs;  // reused while it was copied
    // The writer names the new day's file before it writes a block of it: bytes copied while the
    // name is still the run's are the run's tape.
    if (DayChanged(L)) return kNewDay;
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
      if (f == kNotOurs || f == kNewDay) {
        // Reused under the reader: the disk file has the block. A new day: the caller finishes the
        // old one from its file.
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
// What the disk file does not hold yet is waited for, and the wait is reported within every 2 s. A doubt
// (the ring has passed the position and the file does not reach it; the file holds less than the
// feed says it wrote, fails a check, or is not the cache's tape) is waited on too, for a feed
// that is late with its file or a restarted feed that rewrites it mends it; once it has stood for
// 5 s with the feed's writer alive, the run ends with -4 and the reason.

// The checks of the disk file and of a restarted feed's cache, and how long a doubt is borne, are
// every live loop's (decoder/core/run/QvFeedDisk.h).
using Disk = QvFeedBytes;

Disk Doubt(Live& L, bool length, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
Disk Doubt(Live& L, bool length, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  const Disk d = QvFeedDoubtV(&L.doubt, length, fmt, a);
  va_end(a);
  return d;
}

// Reads tape block b from the disk file into out: the bytes read (65,536 when it is whole, 0 on
// an error).
uint32_t ReadDiskBlock(Live& L, uint32_t b, uint8_t* out) {
  const int64_t got = QvFileReadAllAt(L.r->TapeFd(), out, kBlock, uint64_t(b) * kBlock);
  return got < 0 ? 0 : uint32_t(got);
}

// The file's size, for the texts.
unsigned long long DiskSize(Live& L) {
  uint64_t size = 0;
  return QvFileInfo(L.r->TapeFd(), &size, nullptr) ? static_cast<unsigned long long>(size) : 0ull;
}

// The feed's disk file and ring through the reader.
class ReaderFiles final : public QvFeedFiles {
 public:
  explicit ReaderFiles(QvSTC_Reader* r) : r_(r) {}
  const char* DiskPath() override { return r_->TapePath(); }
  int64_t ReadDisk(void* out, uint32_t n, uint64_t at) override {
    return r_->TapeFd() == kQvNoFile ? -1 : QvFileReadAllAt(r_->TapeFd(), out, n, at);
  }
  uint64_t DiskSize() override {
    uint64_t size = 0;
    return QvFileInfo(r_->TapeFd(), &size, nullptr) ? size : 0;
  }
  uint64_t Written() override { return Load64(&r_->Header()->filePosition); }
  uint32_t HighestWholeRingBlock(uint64_t limit) override {
    uint32_t best = kQvNotSet;
    for (uint32_t i = 0; i < r_->RingBlocks(); ++i) {
      const QvCacheBlock* c = r_->Block(i);
      const uint32_t n = Load32(&c->number);
      if (n == kQvNotSet || Load32(&c->bytes) < kBlock || (uint64_t(n) + 1) * kBlock > limit) continue;
      if (best == kQvNotSet || n > best) best = n;
    }
    return best;
  }
  const uint8_t* PinRingBlock(uint32_t b, uint32_t n) override {
    uint32_t count = 0;
    bool over = false;
    pinned_ = r_->PinBlock(b, n, &count, &over);
    return pinned_ ? pinned_->data : nullptr;
  }
  bool UnpinRingBlock(uint32_t b) override {
    const bool stable = pinned_ && Load32(&pinned_->number) == b;
    pinned_ = nullptr;
    r_->Unpin();
    return stable;
  }

 private:
  QvSTC_Reader* r_;
  const QvCacheBlock* pinned_ = nullptr;
};

// A whole block that both the ring and the disk file hold is the same on both.
Disk CompareWithRing(Live& L, uint64_t filePos) {
  ReaderFiles f(L.r);
  return QvFeedCompareWithRing(f, filePos, L.disk, &L.doubt);
}

// Whether the open disk file's header is the cache's tape (once per file, before its first byte
// is delivered): Disk::Fed when it is. limit: the bytes it is known to hold. Block 0 may be the
// tape's closing block (a finished tape of less than a block).
Disk CheckDiskFile(Live& L, uint64_t limit) {
  ReaderFiles f(L.r);
  return QvFeedCheckDiskFile(f, L.s->tapeFingerprint, limit, L.disk, &L.doubt);
}

// Whether the `got` bytes of disk block `block` in L.buf go on from what the run delivered (the
// tape fingerprint's mark): inside a block, the disk's bytes before the position are the ones the
// run was given; at a block boundary, the disk's check word of the block before is the one of the
// block delivered (read after the block, so that a file rewritten from its start with another tape
// cannot slip in between). Disk::Fed when they do, else a doubt.
Disk FollowsMark(Live& L, uint32_t block, uint32_t offset, uint32_t got) {
  ReaderFiles files(L.r);
  switch (QvFeedBlockFollows(files, L.s->tapeFingerprint, block, offset, L.buf, got)) {
    case QvFeedFollow::Follows:
      return Disk::Fed;
    case QvFeedFollow::OtherBytesBefore:
      return Doubt(L, false, "block %u holds other bytes before the position than the run was given", block);
    case QvFeedFollow::NotAfterBlockBefore:
      break;
  }
  return Doubt(L, false, "block %u does not follow the block the run was given before it", block);
}

// Reads from the disk file: the current block (its bytes from the position on), then whole blocks,
// until the position is within half the ring of the writer or the file holds no more.
// ringPassed: the ring no longer has the block. oldDay: the cache serves a new tape day and this
// is the old day's file (FinishOldDay): it is read to the end of its tape, the closing block that
// ends it included; a file that ends short of it, or anything in it that does not check, is a
// doubt, whatever was delivered before.
Disk CatchUp(Live& L, bool ringPassed, bool oldDay) {
  QvSOD* s = L.s;
  const QvSTCHeader* h = L.r->Header();
  if (!h || L.r->TapeFd() == kQvNoFile) return oldDay ? Doubt(L, false, "cannot be read") : Disk::NotYet;
  bool fed = false;
  for (;;) {
    const uint64_t limit = oldDay ? DiskSize(L) : Load64(&h->filePosition);
    const uint32_t block = s->blockNumber;
    const uint32_t offset = s->blockOffset;
    if (!oldDay && limit < (uint64_t(block) + 1) * kBlock) {
      if (fed || !ringPassed) return fed ? Disk::Fed : Disk::NotYet;
      return Doubt(L, true, "ends at byte %llu, before block %u that the feed's ring has passed",
                   static_cast<unsigned long long>(limit), block);
    }
    if (!L.diskKnown) {
      const Disk d = CheckDiskFile(L, limit);
      if (d != Disk::Fed) return d;
      L.diskKnown = true;
    }
    // After a new tape day the ring holds another tape.
    if (!L.ringCompared && !oldDay) {
      const Disk d = CompareWithRing(L, limit);
      if (d == Disk::Doubt) return d;
      L.ringCompared = d == Disk::Fed;
    }
    const uint32_t got = ReadDiskBlock(L, block, L.buf);
    const uint32_t reg = QvBlockCheck(block, L.buf, got);
    const QvBlockEnd end = QvBlockEndOf(got, reg);
    if (end == QvBlockEnd::Open || (end == QvBlockEnd::Closing && !oldDay)) {
      if (oldDay)
        return Doubt(L, true, "ends at byte %llu without the closing block of its tape", DiskSize(L));
      if (fed) return Disk::Fed;
      return Doubt(L, false, "holds %llu bytes, fewer than the %llu the feed wrote", DiskSize(L),
                   static_cast<unsigned long long>(limit));
    }
    if (end == QvBlockEnd::Damaged) return fed && !oldDay ? Disk::Fed : Doubt(L, false, "block %u fails its check", block);
    {
      const Disk d = FollowsMark(L, block, offset, got);
      if (d != Disk::Fed) return fed && !oldDay ? Disk::Fed : d;
    }
    if (end == QvBlockEnd::Closing) {
      // The old day's last block, closed by its check word: its payload ends the tape, as the
      // file loop ends a finished tape.
      const uint32_t payload = got - 4;
      if (payload < offset) return Doubt(L, false, "block %u holds fewer bytes than the run was given", block);
      const uint32_t len = payload - offset;
      std::memset(L.buf + payload, 0, kSpare);
      if (len) {
        if (!Feed(L, L.buf + offset, len)) return Disk::Ended;
        QvTapeFingerprint_Take(&s->tapeFingerprint, block, offset, L.buf + offset, len);
        s->blockOffset = payload;
        SaveStepInBlock(L);
      }
      L.outcome = Outcome::TapeEnded;
      return Disk::Ended;
    }
    std::memset(L.buf + kBlock, 0, kSpare);
    if (!Feed(L, L.buf + offset, kPayload - offset)) return Disk::Ended;
    QvTapeFingerprint_EndBlock(&s->tapeFingerprint, block, offset, L.buf + offset, reg);
    s->blockNumber = block + 1;
    s->blockOffset = 0;
    L.regValid = false;
    SaveStep(L);
    fed = true;
    if (oldDay) continue;
    if (L.r->GetLag(s->blockNumber) >= QvCSRUNMODE_SRC_ACCESS_MB_UPPER) return Disk::Fed;
  }
}

// One wait of 25 ms for the feed's bytes at the position (the disk file, or a restarted feed's
// cache that is still to be checked), reported before the run goes 2 s without a callback;
// a doubt that has stood for 5 s at the position (with the file position still, when the doubt is
// that the file does not reach it) ends the run while the feed's writer is alive, with a text that
// begins with `subject`. oldDay: the file is a finished day's (FinishOldDay): its own size is its
// position, its doubt ends the run whether the writer lives or not, and a set wait event is
// reported and the wait goes on. True: look again; false: leave (the wait event was set, the writer
// is gone, or the run is refused).
bool DiskWait(Live& L, bool doubt, const char* subject, bool oldDay = false) {
  QvSOD* s = L.s;
  const uint64_t filePos = oldDay ? DiskSize(L) : Load64(&L.r->Header()->filePosition);
  const QvFeedWaitTurn turn =
      QvFeedWaitStep(&L.wait, QvMonotonicMs(), s->blockNumber, s->blockOffset, doubt ? &L.doubt : nullptr, filePos);
  // Reported before the run goes 2 s without a callback; a report that is due comes before the
  // run ends (its end, the cache let go and the refusal, is work too).
  if (ReportFirst(L, kQvFeedRetryMs))
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, QvCSRUNMODE_SRC_ACCESS_FILE, kQvFeedReportMs, true);
  if (turn.doubtStood && (oldDay || WriterAlive(L))) {
    Refuse(L, "%s: %s", subject, L.doubt.text);
    return false;
  }
  if (IdleWait(L, kQvFeedRetryMs)) {
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
    return oldDay;
  }
  return oldDay || WriterAlive(L);  // a dead writer's cache is let go by the next pass
}

// ---------------------------------------------------------------------------------------------
// The end of a tape day.
//
// The cache names another tape file than the run's: the feed has gone on to the next day, and its
// ring holds (or soon holds) that day's blocks. The run delivers the rest of its own day's tape
// from the file it holds open (the old day's, whatever the feed does with its path now) and ends
// where the file loop ends a finished tape: the whole blocks from the position, each checked
// before it is decoded, then the short block that closes the tape with its own check word
// (QvBlockEnd::Closing). A file that does not hold that end (cut, replaced, a block that fails its
// check) is looked at again for 5 s while it does not grow (a writer still finishing it), and then
// the run ends with -4 and the reason: never Complete on less than the whole tape. Always false:
// the run ends (the outcome, or the refusal, says how).
bool FinishOldDay(Live& L) {
  L.r->Unpin();  // the ring is the next day's: nothing of it is held
  char subject[kNameBytes + 32];
  std::snprintf(subject, sizeof subject, "tape file on disk %s", L.r->TapePath());
  L.wait.waiting = false;
  for (;;) {
    const Disk d = CatchUp(L, true, true);
    if (d == Disk::Ended) return false;
    if (d != Disk::Doubt) Doubt(L, true, "ends at byte %llu without the closing block of its tape", DiskSize(L));
    if (!DiskWait(L, true, subject, true)) return false;
  }
}

// ---------------------------------------------------------------------------------------------
// A cache opened by a run that already stands in its tape (a feed that died and was started
// again, a resumed run) must hold that tape: the header the run read (date, permission set, check
// word) and the bytes up to the run's position (the tape fingerprint's mark: the current block's
// bytes before the position, or at a block boundary the whole block before). Until they are in
// its ring or its disk file the run waits (a feed restarted behind the run); another tape, or one
// that ends before the position, ends the run with -4 and the reason: never a splice of two tapes.

// Disk::Fed when the opened cache holds the run's tape up to the run's position.
Disk VerifyCache(Live& L) {
  ReaderFiles f(L.r);
  return QvFeedVerifyTape(f, L.s->tapeFingerprint, L.disk, &L.doubt);
}

// Follows the ring and falls back to the disk file. True: start a new pass; false: end the run.
bool ReadTapeCache(Live& L) {
  // The run's tape file: the one the reader opened (a change of the cache's name while a pass
  // waits still ends the run).
  if (!L.dayKnown) KnowDay(L);
  Sys(L).StatusData = QvCSRUNMODE_SRC_ACCESS_FILE;
  for (;;) {
    if (DayChanged(L)) return FinishOldDay(L);
    L.ringPassed = false;
    const int f = FollowCacheBlocks(L);
    Sys(L).StatusData = QvCSRUNMODE_SRC_ACCESS_FILE;
    if (f == kFollowEnd) return false;
    if (DayChanged(L)) return FinishOldDay(L);
    if (!WriterActive(L, 0)) {
      Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      return true;
    }
    const Disk d = CatchUp(L, L.ringPassed, false);
    if (d == Disk::Ended) return false;
    if (d == Disk::Fed) {
      L.wait.waiting = false;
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

// Whether the run's own tape file (the one it recorded when it first opened its feed) holds the
// run's tape whole, its closing block included: a check by path, made only while the opened cache
// holds another tape.
bool TapeFileWhole(Live& L) {
  const QvSOD* s = L.s;
  const char* path = s->tapePath[0] != '\0' ? s->tapePath : s->tapePath + 1;
  if (path[0] == '\0') return false;
  QvTapeRefusal refusal{};
  bool finished = false;
  QvSystemAllocScope scope;
  return QvCheckSavedTape(s, path, &refusal, &finished) && finished;
}

// Whether the run has taken anything of a tape yet (its header, bytes, a position).
bool StandsInTape(const QvSOD* s) {
  const QvTapeFingerprint& f = s->tapeFingerprint;
  return f.HeaderLength != 0 || f.MarkBytes != 0 || s->blockNumber != 0 || s->blockOffset != 0;
}

// Points the session at the cache: its tape file name, its reader record and access status.
// The name kept (behind the NUL, for a saved state) is that of the file the reader opened, not
// the one the cache's header gives now (the feed may have gone on to another day since), and it
// follows the cache the run reads until the run has taken anything of a tape: a run that waited
// with nothing and then opens a restarted feed's cache reads that feed's tape, whatever the first
// cache named. Once the run stands in its tape every cache it opens is checked to hold that tape.
void Attach(Live& L) {
  QvSOD* s = L.s;
  char* tp = s->tapePath;
  const bool digit = tp[0] >= '1' && tp[0] <= '9' && tp[1] == '\0';
  if (((tp[0] == '\0' || digit) && tp[1] == '\0') || (tp[0] == '\0' && !StandsInTape(s))) {
    const char* name = L.r->TapePath();
    if (name[0] != '\0' || tp[1] == '\0') {
      tp[0] = '\0';
      std::strncpy(tp + 1, name, QvSOD_PATH - 2);
      tp[QvSOD_PATH - 1] = '\0';
    }
  }
  QvSTCReaderRecord* rec = L.r->Record();
  if (rec && s->readerRecord != rec) {
    // The decoder's exclusions so far go with it into the cache.
    std::memcpy(rec->exclusions, s->localReader.exclusions, sizeof rec->exclusions - 1);
    UseRecord(L, rec);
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
  UseRecord(L, &s->localReader);
  L.regValid = false;
  L.diskKnown = false;
  L.ringCompared = false;
  L.wait.waiting = false;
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
    UseRecord(L, &s->localReader);
    L.diskKnown = false;  // the disk file the next open finds is checked afresh
    L.ringCompared = false;
    L.dayKnown = false;  // the run's tape file is the one the next open finds
    // A run that stands in its tape checks the cache it opens next.
    L.verify = StandsInTape(s);
    // A run without a feed name keeps looking for the pool's access server.
    if (s->feedName[0] == '\0') QvTakeAccessServerFeed(s);
  }
  // Opening the cache may wait for its maintenance mutex: that wait is reported like any other.
  if (!L.r->IsOpen() && ReportFirst(L, kQvMaintenanceWaitMs))
    Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, kQvMaintenanceWaitMs, true);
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
    if (SessionWait(L, w) == 0) {
      if (!Running(L)) Report(L, QvCORESTATUS_RUNNING, Lag(L), 0, true);
    } else {
      Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      if (s->waitEvent.IsOpen()) s->waitEvent.Reset();
    }
    return;
  }
  // A new tape day seen between passes (whatever the writer does now): the old day is finished
  // from its file.
  if (L.dayKnown && DayChanged(L)) {
    FinishOldDay(L);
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
      L.wait.waiting = false;
      L.dayKnown = false;
      break;
    }
    char subject[kQvNameSize + 32];
    std::snprintf(subject, sizeof subject, "feed %s holds another tape", s->feedName);
    if (d == Disk::Doubt && L.back && TapeFileWhole(L)) {
      // A run whose tape's file holds its tape goes on from that file at once (the feed went on to
      // the next day, or was started again with another tape, while the run was away from it).
      Refuse(L, "%s: %s", subject, L.doubt.text);
    } else if (DiskWait(L, d == Disk::Doubt, subject)) {
      continue;
    }
    if (L.refused && L.back) {
      // Handed back to the driver, which goes on from the tape's file or names both reasons.
      L.back->handedBack = true;
      std::snprintf(L.back->reason, sizeof L.back->reason, "%s", L.refusal);
    }
    return;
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
    if ((!signalled || Quiet(L) >= kReaderWaitMs) && !DataBeyond(L)) NothingArrived(L);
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
// Run inside the run's handler frame: its waits are reported like every other wait of the run, and
// the callback may stop the run from the report.
void DayEndWait(void* arg) {
  Live& L = *static_cast<Live*>(arg);
  for (uint32_t i = 0; i < kDayEndPolls; ++i) {
    if (!L.r->IsOpen()) break;
    QvEvent& fwa = L.r->FileWriteActive();
    if (!fwa.IsOpen() || fwa.Wait(0) != 1) break;
    SessionWait(L, kDayEndPollMs);
  }
}

}  // namespace

// =============================================================================================

const char* GetOwnLibraryPath(char* buffer, uint32_t size) { return QvOwnLibraryPath(buffer, size); }

uint32_t QvLiveLongestQuietMs() { return g_longestQuiet.load(std::memory_order_relaxed); }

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

int RunTapeCache(QvSOD* s, uint32_t restartRequest, QvLiveHandBack* back) {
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
  L.back = back;
  UseRecord(L, s->readerRecord);
  if (s->feedName[0] == '\0') QvTakeAccessServerFeed(s);

  // Gives the reader slot, the pool registration and the buffers back.
  auto release = [&]() {
    s->system.pQvAStatus = nullptr;
    UseRecord(L, &s->localReader);
    NoteQuiet(L);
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
        QvRunGuarded(s, &DayEndWait, &L);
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
  if (L.refused && back && back->handedBack) {
    // Handed back to the resume: it reports.
    freeAll();
    return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  }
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
