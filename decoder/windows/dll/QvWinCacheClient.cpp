// The live loop of the Windows DLLs: a run whose name selects a shared tape cache (or is empty)
// reads the cache through the reading part (QvWinLiveRead.h, over the Windows cache client) and
// feeds the session's frame stream from the ring or, behind the ring, from the tape file.
//
// Every call-out that can reach the user's callback (feeds, status reports, save steps, a block
// that fails its check) runs inside its own frame of the run error handler. A stop, a restart or
// an error that ends decoding lands there, never inside the cache client: the client then sees
// the run as stopped and unwinds by returns, giving back the ring buffer it pinned. Between passes
// the loop follows the rules every live loop follows (decoder/core/run/QvLivePass.h): a restart
// starts again from block 0, a stop ends the run without COMPLETE, the end of the tape day waits
// for the writer a little and completes, an error that lost the frame boundary ends the run with
// -3, and any other error reopens the cache and goes on from the run's position. A run the reader
// refuses (a disk file that cannot serve its position, a cache of another tape) ends with one
// ERROR status that names the file or cache and the reason, and -4.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvLivePass.h"
#include "decoder/core/run/QvSessionHost.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/run/QvTapeCheck.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/platform/QvErrorCodes.h"
#include "decoder/windows/QvArenaVm.h"
#include "decoder/windows/QvRunningTapes.h"
#include "decoder/windows/QvWinNames.h"
#include "decoder/windows/dll/QvWinDll.h"
#include "decoder/windows/dll/QvWinLiveRead.h"

namespace {

constexpr uint32_t kSpare = 64;            // zeroed room behind the bytes fed
constexpr uint32_t kDayEndWaitMs = 10000;  // the writer's last signal at the end of the day
constexpr uint32_t kDayEndPieceMs = 500;   // ... waited for in pieces, each reported
constexpr uint32_t kDayEndExtraMs = 20;
constexpr size_t kRefusalBytes = 640;

// The session whose run reads an open cache on this thread (one run per thread).
QV_THREAD_LOCAL(const QvSOD*, t_attached);

class FeedSink final : public QvSessionSink<QvFrameSink> {
 public:
  explicit FeedSink(QvSOD* s) : QvSessionSink(s) {}
};

// A run that already decoded part of its tape (resumed from a state file) goes on from its
// position; a new one starts with a reset.
bool Resumed(const QvSOD* s) { return s->frames.HeaderDone != 0 || s->blockNumber != 0 || s->blockOffset != 0; }

// The run as the cache client sees it.
class DllLiveHost final : public QvWinLiveRun {
 public:
  DllLiveHost(QvSOD* s, QvRunEntry* entry, uint8_t* buffer, uint8_t cacheNumber)
      : s_(s), entry_(entry), buf_(buffer), sink_(s), resumed_(Resumed(s)), cacheNumber_(cacheNumber) {}

  // A new pass: nothing has landed, nothing has ended.
  void NewPass() {
    landed_ = false;
    feedingAtLanding_ = false;
    outcome_ = QvLiveOutcome::None;
  }
  bool Landed() const { return landed_; }
  bool FeedingAtLanding() const { return feedingAtLanding_; }
  QvLiveOutcome Outcome() const { return outcome_; }

  // Runs f() inside a frame of the run error handler. False when a decoder error landed there
  // (the run is stopped from then on) or the run was already stopped. f's own locals must need no
  // destruction: a landing leaves them behind.
  template <class F>
  bool Guard(F&& f) {
    if (Stopped()) return false;
    return GuardAlways(f);
  }
  // The same, also once the run stopped (its last report).
  template <class F>
  bool GuardAlways(F&& f) {
    using Fn = std::remove_reference_t<F>;
    void (*call)(void*) = [](void* p) { (*static_cast<Fn*>(p))(); };
    if (QvRunGuarded(s_, call, &f) == 0) return true;
    landed_ = true;
    feedingAtLanding_ = feeding_;
    return false;
  }

  void Feed(const uint8_t* bytes, uint32_t n) override {
    if (Stopped() || n == 0) return;
    if (n > qvwc::kBlockBytes) n = qvwc::kBlockBytes;
    // Decoded from a copy: a writer that reuses the buffer meanwhile cannot change bytes that are
    // being decoded.
    std::memcpy(buf_, bytes, n);
    std::memset(buf_ + n, 0, kSpare);
    volatile uint32_t result = QV_FEED_OK;
    feeding_ = true;
    Guard([this, n, &result] { result = QvFrameStream_Feed(&s_->frames, sink_, buf_, n); });
    feeding_ = false;
    if (landed_) return;
    if (result == QV_FEED_OK) {
      QvTapeFingerprint_Take(&s_->tapeFingerprint, s_->blockNumber, s_->blockOffset, buf_, n);
      s_->blockOffset += n;
    } else {
      outcome_ = QvLiveFeedOutcome(QvFeedResult(result));
    }
  }
  uint32_t Block() override { return s_->blockNumber; }
  uint32_t Offset() override { return s_->blockOffset; }
  void NextBlock() override {
    s_->blockNumber += 1;
    s_->blockOffset = 0;
  }
  void SaveStep(QvWinSaveAt at) override {
    const QvSaveTurn turn = at == QvWinSaveAt::kBlockEnd  ? QvSaveTurn::kBlock
                            : at == QvWinSaveAt::kInBlock ? QvSaveTurn::kInBlock
                                                          : QvSaveTurn::kWait;
    Guard([this, turn] { QvSaveStep(s_, turn); });
  }
  void SetStatusData(uint32_t data) override { s_->system.StatusData = int32_t(data); }
  void ReportWaiting(uint32_t value2, uint32_t data) override {
    Guard([this, value2, data] { QvStatusDispatch(s_, QvCORESTATUS_WAITFORCOREACCESS, data, value2, true); });
  }
  void ReportRunningIfNot() override {
    if (s_->system.Status == QvCORESTATUS_RUNNING) return;
    Guard([this] { QvStatusDispatch(s_, QvCORESTATUS_RUNNING, uint32_t(s_->system.StatusData), 0, false); });
  }
  void ReportRunning() override {
    resumed_ = false;  // reading has begun: a later reopening keeps to this cache
    Guard([this] { QvStatusDispatch(s_, QvCORESTATUS_RUNNING, 0, 0, false); });
  }
  void* WaitEvent() override { return entry_->waitEvent; }
  void SetWaiting(bool waiting) override {
    __atomic_store_n(&entry_->waiting, uint8_t(waiting ? 1 : 0), __ATOMIC_SEQ_CST);
  }

  void Opened(const QvWinCacheReader& r) override {
    // A run named by no tape (an empty name or a cache number) takes the cache's tape path as
    // its tape name, after a 0 byte: the name reads as empty, sYarmicGetTapeName gives the path.
    // The first cache opened names it; the run stays with that file.
    char* tp = s_->tapePath;
    const bool unnamed = (tp[0] == '\0' && tp[1] == '\0') || (tp[0] >= '1' && tp[0] <= '9' && tp[1] == '\0');
    char path[QvSOD_PATH];
    if (unnamed && qvwc::CopyTapePath(r.view, path, QvSOD_PATH - 1)) {
      tp[0] = '\0';
      std::snprintf(tp + 1, QvSOD_PATH - 1, "%s", path);
    }
    s_->system.pQvAStatus = r.view.mode >= 2 ? r.view.access : nullptr;
    QV_TLS(t_attached) = s_;
  }
  const QvTapeFingerprint& Fingerprint() override { return s_->tapeFingerprint; }
  uint64_t Callbacks() override { return s_->readerRecord->messagesDelivered; }
  void Refuse(const char* why) override {
    std::snprintf(refusal_, sizeof refusal_, "%s", why);
    refused_ = true;
  }
  bool Refused() const { return refused_; }
  const char* Refusal() const { return refusal_; }
  bool Resuming() override { return resumed_; }
  // A resumed run whose cache holds another tape: its own tape file from the saved position, the
  // one at the path the state recorded, else the first of the drive search; each checked as the
  // session's tape. None: the run is refused with the cache's reason (and the first file's).
  bool LeaveCache(const char* why) override {
    const char* recorded = s_->tapePath[0] != '\0' ? s_->tapePath : s_->tapePath + 1;
    QvTapeRefusal refused{};
    char path[QvSOD_PATH];
    if (recorded[0] != '\0' && QvCheckSavedTape(s_, recorded, &refused)) {
      std::snprintf(path, sizeof path, "%s", recorded);
    } else if (!QvWinFindTape(s_, path, sizeof path, &refused)) {
      char text[kRefusalBytes];
      if (refused.reason && refused.fileThere)
        std::snprintf(text, sizeof text, "%s; %s: %s", why, refused.path, refused.reason);
      else
        std::snprintf(text, sizeof text, "%s", why);
      char note[kRefusalBytes];
      std::snprintf(note, sizeof note, "tape cache %u holds another tape: %s", unsigned(cacheNumber_), text);
      Refuse(note);
      return true;
    }
    static_assert(sizeof ownTape_ == QvSOD_PATH);
    std::memcpy(ownTape_, path, sizeof ownTape_);
    return true;
  }
  // The tape a resumed run goes on with in the file loop instead of the cache ("" for none).
  const char* OwnTape() const { return ownTape_; }
  void Closing(const QvWinCacheReader&) override { Detach(); }
  void Detach() {
    s_->system.pQvAStatus = nullptr;  // it points into the view that goes away
    QV_TLS(t_attached) = nullptr;
  }
  bool Stopped() override {
    return landed_ || outcome_ != QvLiveOutcome::None || ownTape_[0] != '\0' || refused_;
  }

 private:
  QvSOD* s_;
  QvRunEntry* entry_;
  uint8_t* buf_;
  FeedSink sink_;
  bool feeding_ = false;
  bool landed_ = false;
  bool feedingAtLanding_ = false;
  QvLiveOutcome outcome_ = QvLiveOutcome::None;
  bool resumed_;
  uint8_t cacheNumber_ = 0;
  bool refused_ = false;
  char refusal_[kRefusalBytes] = {};
  char ownTape_[QvSOD_PATH] = {};
};

}  // namespace

bool QvCacheAttached(const QvSOD* s) { return s != nullptr && QV_TLS(t_attached) == s; }

// The Windows cache has no reader records for observers to watch: its writer watches its readers'
// processes and slot events instead.
void QvCacheSignalObservers(QvSOD*) {}

int QvWinRunTapeCache(QvSOD* s, QvRunEntry* entry, uint8_t cacheNumber) {
  const size_t bufferBytes = qvwc::kBlockBytes + kSpare;
  auto* buffer = static_cast<uint8_t*>(QvArenaVmAllocScratch(bufferBytes));
  if (!buffer) return QvAPIERR_EXCEPTION;
  DllLiveHost host(s, entry, buffer, cacheNumber);
  QvWinCacheReader reader{};
  uint32_t restart = Resumed(s) ? 0 : 1;
  QvLivePassMark mark;
  bool failed = false;
  // A C++ exception (an allocation failure while decoding) leaves the run: the reader slot must
  // not stay taken by a thread that goes on living.
  auto release = [&] {
    if (reader.mode) QvWinCacheClose(&reader);
    host.Detach();
    QvArenaVmFreeScratch(buffer, bufferBytes);
  };
  try {
    for (bool done = false; !done;) {
      host.NewPass();
      if (restart) {
        const uint32_t request = restart;
        restart = 0;
        host.Guard([s, request] {
          QvSessionReset(s, request == 2);
          QvStatusDispatch(s, QvCORESTATUS_INITIALIZING, request, 0, false);
        });
      }
      // Complete: the tape file ended its day whole and the feed moved on (the cache is closed);
      // else the run stopped.
      if (!host.Stopped()) QvWinLiveReadLoop(cacheNumber, host, &reader);
      if (host.OwnTape()[0] != '\0' || host.Refused()) break;
      const bool landed = host.Landed();
      QvLiveOutcome outcome = host.Outcome();
      if (!landed && outcome == QvLiveOutcome::None) outcome = QvLiveOutcome::EndRun;
      const QvLiveNext next = QvLiveAfterPass(s, landed, outcome, host.FeedingAtLanding(), &mark);
      if (next == QvLiveNext::DayEnd) {
        // The writer may still be closing the day: its next signal, or 10 s at most, each piece of
        // the wait that brings nothing reported.
        host.NewPass();
        for (uint32_t waited = 0; reader.mode && waited < kDayEndWaitMs; waited += kDayEndPieceMs) {
          const uint32_t w = QvWinCacheWait(&reader, host, kDayEndPieceMs, 1);
          if (w == kQvWaitSignalled) Sleep(kDayEndExtraMs);
          if (w != kQvWaitTimedOut) break;
          host.ReportWaiting(kDayEndPieceMs, 0);
          if (host.Stopped()) break;
        }
      }
      // On the next pass the read loop closes the cache and opens it again.
      done = QvLiveLoopEnds(next, &restart, &failed);
    }
  } catch (...) {
    release();
    throw;
  }
  release();
  if (host.OwnTape()[0] != '\0') {
    // A resumed run whose cache serves another tape: its own tape from the saved position,
    // checked again on the file the loop opens.
    std::memcpy(s->tapePath, host.OwnTape(), sizeof s->tapePath);
    s->feedName[0] = '\0';
    QvTapeRefusal refused{};
    const int r = QvWinRunFile(s, entry, 0, &refused);
    return r == QvAPIERR_OPEN_TAPE_FILE_FAILED ? QvRefuseResumedTape(s, refused) : r;
  }
  host.NewPass();
  if (host.Refused()) {
    // One ERROR status that names the file or the cache and why, then -4.
    const char* why = host.Refusal();
    host.GuardAlways([s, why] {
      QvStatusDispatch(s, QvCORESTATUS_ERROR, uint32_t(QvAPIERR_OPEN_TAPE_FILE_FAILED), s->blockNumber, true, why);
    });
    return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  }
  if (!failed && s->system.Status != -1) {
    host.Guard([s] { QvStatusDispatch(s, QvCORESTATUS_COMPLETE, 0, 0, false); });
  }
  if (failed && s->system.Status != -1) return QvAPIERR_EXCEPTION;
  return s->system.StatusData;
}
