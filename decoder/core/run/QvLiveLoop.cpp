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
constexpr uint32_t kDayEndPolls = 50;
constexpr uint32_t kDayEndPollMs = 20;
constexpr uint32_t kNameBytes = 256;
constexpr uint32_t kRefusalBytes = 320;
// StatusData of the waiting report while every reader slot of the feed's cache is held by a live
// reader (the open's own code; a feed that is absent or inactive is reported with 0).
constexpr uint32_t kWaitSlotsFull = QvSTC_NO_SLOT;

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
  bool check;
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

// The writer's process still exists. A writer killed while active leaves its file-write-active
// event signalled for good; without this check the loop would wait for it silently forever.
// Dead only when the process is gone and no live entry of it remains in the shared pool (the pool
// keeps a writer in another pid namespace alive through its heartbeat).
bool WriterAlive(Live& L) { return L.r->WriterAlive(); }

// A wait for the writer's next bytes that brought none: reported, so that the callback sees the
// wait and can stop the run (a feed stalled for good would otherwise keep the run silent).
void NothingArrived(Live& L) { Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, kReaderWaitMs, true); }

// The file-write-active event signalled within ms (0 polls). A closed event or a dead writer counts
// as inactive after a wait of ms on the session's wait event, like an event that stays unsignalled.
bool WriterActive(Live& L, uint32_t ms) {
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
  Store32(&h->waiting[k], Load32(&h->readerThread[k]));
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
      if (overwritten) return kFollowLeave;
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

int64_t ReadFull(int fd, uint8_t* p, size_t n, bool* wouldBlock) {
  size_t got = 0;
  *wouldBlock = false;
  while (got < n) {
    const int64_t r = QvFileRead(fd, p + got, n - got);
    if (r < 0) {
      *wouldBlock = r == kQvFileWouldBlock;
      break;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return int64_t(got);
}

// Reads the rest of the block, then whole blocks, from the disk file (positioned by
// SeekTapeFile) until the position is within half the ring of the writer. Returns the bytes read;
// *tryAgain is set when the last read failed with "try again".
uint64_t CatchUp(Live& L, bool* tryAgain) {
  QvSOD* s = L.s;
  const int fd = L.r->TapeFd();
  uint64_t total = 0;
  uint32_t ask = kBlock - s->blockOffset;
  *tryAgain = false;
  for (;;) {
    bool wouldBlock = false;
    const int64_t got = ReadFull(fd, L.buf, ask, &wouldBlock);
    if (got <= 4 || uint32_t(got) < ask) {
      *tryAgain = wouldBlock;
      break;
    }
    const uint32_t n = uint32_t(got);
    std::memset(L.buf + n, 0, kSpare);
    if (L.check && ask == kBlock && Crc32Update(QvBlockRegisterStart(s->blockNumber), L.buf, kBlock) != 0) {
      const uint64_t v[2] = {s->blockNumber, n};
      if (!L.host->OnError(QvERROR_BLOCK_CRC, 2, v)) {
        L.outcome = Outcome::Stopped;
        break;
      }
    }
    if (!Feed(L, L.buf, n - 4)) break;
    total += n;
    s->blockNumber += 1;
    s->blockOffset = 0;
    L.regValid = false;
    SaveStep(L);
    if (L.r->GetLag(s->blockNumber) >= QvCSRUNMODE_SRC_ACCESS_MB_UPPER) break;
    ask = kBlock;
  }
  return total;
}

// Follows the ring and falls back to the disk file. True: start a new pass; false: end the run.
bool ReadTapeCache(Live& L) {
  QvSOD* s = L.s;
  // The run's tape file: remembered once, so a change that happens while a pass waits still
  // ends the run.
  if (!L.dayKnown) L.dayKnown = ReadDayName(L, L.dayName);
  Sys(L).StatusData = QvCSRUNMODE_SRC_ACCESS_FILE;
  for (;;) {
    const int f = FollowCacheBlocks(L);
    Sys(L).StatusData = QvCSRUNMODE_SRC_ACCESS_FILE;
    if (f == kFollowEnd) return false;
    if (!WriterActive(L, 0)) {
      Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
      return true;
    }
    const uint64_t p = L.r->SeekTapeFile(s->blockNumber, s->blockOffset);
    const bool changed = DayChanged(L);
    if (p == ~uint64_t(0)) {
      if (changed) {
        L.outcome = Outcome::EndRun;
        return false;
      }
      // The ring has moved past the block but the disk file does not hold it yet.
      if (IdleWait(L, kDiskRetryMs)) {
        Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
        return true;
      }
      continue;
    }
    bool tryAgain = false;
    const uint64_t got = CatchUp(L, &tryAgain);
    if (L.outcome != Outcome::None) return false;
    if (changed) {
      L.outcome = Outcome::EndRun;
      return false;
    }
    if (got == 0) {
      // Nothing on disk at the position yet: give the writer a moment.
      if (IdleWait(L, kDiskRetryMs)) {
        Report(L, QvCORESTATUS_WAITFORCOREACCESS, 0, 0, true);
        return true;
      }
    } else if (tryAgain) {
      continue;
    }
    if (!WriterActive(L, 0)) return true;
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
    if (L.s->poolDecoderSlot) pool->RemoveDecoder(pool->OwnPid(), QvShmThreadId());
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
  // cannot be brought up (no room in shared memory, an object that cannot be opened or mapped)
  // ends the run with one Error status that says why.
  bool poolUp;
  {
    QvSystemAllocScope scope;
    poolUp = QvSharedPool::GetInstance() != nullptr;
  }
  if (!poolUp) {
    char why[64];
    std::snprintf(why, sizeof why, "shared pool: %s", QvSharedPoolError());
    QvStatusDispatch(s, QvCORESTATUS_ERROR, uint32_t(QvAPIERR_OPEN_TAPE_FILE_FAILED), 0, true, why);
    return QvAPIERR_OPEN_TAPE_FILE_FAILED;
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
    buf = static_cast<uint8_t*>(std::calloc(1, kBlock + kSpare));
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
  L.restart = restartRequest;
  L.check = (s->controlFlags & QV_CF_EXCLUDE_CRC_CHECK) == 0;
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
