// The live loop of the Windows DLLs: a run whose name selects a shared tape cache (or is empty)
// reads the cache through the Windows cache client (decoder/windows/win32/QvWinCacheClient.h)
// and feeds the session's frame stream from the ring or, behind the ring, from the tape file.
//
// Every call-out that can reach the user's callback (feeds, status reports, save steps, a block
// that fails its check) runs inside its own frame of the run error handler. A stop, a restart or
// an error that ends decoding lands there, never inside the cache client: the client then sees
// the run as stopped and unwinds by returns, giving back the ring buffer it pinned. Between passes
// the loop follows the rules every live loop follows (decoder/core/run/QvLivePass.h): a restart
// starts again from block 0, a stop ends the run without COMPLETE, the end of the tape day waits
// for the writer a little and completes, an error that lost the frame boundary ends the run with
// -3, and any other error reopens the cache and goes on from the run's position.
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
#include "decoder/windows/win32/QvWinCacheClient.h"

namespace {

constexpr uint32_t kSpare = 64;            // zeroed room behind the bytes fed
constexpr uint32_t kDayEndWaitMs = 10000;  // the writer's last signal at the end of the day
constexpr uint32_t kDayEndExtraMs = 20;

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
class DllLiveHost final : public QvWinLiveHost {
 public:
  DllLiveHost(QvSOD* s, QvRunEntry* entry, uint8_t* buffer)
      : s_(s), entry_(entry), buf_(buffer), sink_(s), resumed_(Resumed(s)) {}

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
  void SaveStep(bool final) override {
    Guard([this, final] { QvSaveStep(s_, final); });
  }
  void SetStatusData(uint32_t data) override { s_->system.StatusData = int32_t(data); }
  void ReportWaiting(uint32_t value2) override {
    Guard([this, value2] { QvStatusDispatch(s_, QvCORESTATUS_WAITFORCOREACCESS, 0, value2, true); });
  }
  void ReportRunningIfNot() override {
    if (s_->system.Status == QvCORESTATUS_RUNNING) return;
    Guard([this] { QvStatusDispatch(s_, QvCORESTATUS_RUNNING, uint32_t(s_->system.StatusData), 0, false); });
  }
  void ReportRunning() override {
    resumed_ = false;  // reading has begun: a later reopening keeps to this cache
    Guard([this] { QvStatusDispatch(s_, QvCORESTATUS_RUNNING, 0, 0, false); });
  }
  void BlockCheckFailed(uint32_t block, uint32_t bytesRead) override {
    volatile bool goesOn = true;
    Guard([this, block, bytesRead, &goesOn] {
      const uint64_t values[2] = {block, bytesRead};
      goesOn = QvSessionFrameError(s_, QvERROR_BLOCK_CRC, 2, values);
    });
    if (!landed_ && !goesOn) outcome_ = QvLiveOutcome::Stopped;
  }
  bool CheckBlocks() override { return (s_->controlFlags & QvCF_EXCLUDE_CRC_CHECK) == 0; }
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
    if (resumed_) CheckResumedTape(r);
  }
  // The tape a resumed run goes on with in the file loop instead of the cache ("" for none).
  const char* OwnTape() const { return ownTape_; }
  void Closing(const QvWinCacheReader&) override { Detach(); }
  void Detach() {
    s_->system.pQvAStatus = nullptr;  // it points into the view that goes away
    QV_TLS(t_attached) = nullptr;
  }
  bool Stopped() override { return landed_ || outcome_ != QvLiveOutcome::None || ownTape_[0] != '\0'; }

 private:
  // A run resumed from a state file stays with the cache while the cache serves the session's
  // own tape (same date and permission set as the cache's tape file name). When it serves
  // another tape and the session's own tape is on a fixed drive, the run leaves the cache for
  // that file; otherwise it stays with the cache.
  void CheckResumedTape(const QvWinCacheReader& r) {
    char path[QvSOD_PATH];
    uint32_t nDays = 0;
    char permSet[8] = {};
    bool named = false;
    if (qvwc::CopyTapePath(r.view, path, QvSOD_PATH - 1)) named = QvWinLiveTapeName(path, &nDays, permSet);
    if (named && s_->permissionText[0] == '\0') std::memcpy(s_->permissionText, permSet, sizeof permSet);
    if (named && nDays == s_->system.qvDate.NDays && std::strcmp(permSet, s_->permissionText) == 0) return;
    QvTapeRefusal refused{};
    if (!QvWinFindTape(s_, path, sizeof path, &refused)) return;
    static_assert(sizeof ownTape_ == QvSOD_PATH);
    std::memcpy(ownTape_, path, sizeof ownTape_);
  }

  QvSOD* s_;
  QvRunEntry* entry_;
  uint8_t* buf_;
  FeedSink sink_;
  bool feeding_ = false;
  bool landed_ = false;
  bool feedingAtLanding_ = false;
  QvLiveOutcome outcome_ = QvLiveOutcome::None;
  bool resumed_;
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
  DllLiveHost host(s, entry, buffer);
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
      // 0: the writer moved on to another tape file (the cache is closed); 1: the run stopped.
      if (!host.Stopped()) QvWinLiveReadLoop(cacheNumber, host, &reader);
      if (host.OwnTape()[0] != '\0') break;
      const bool landed = host.Landed();
      QvLiveOutcome outcome = host.Outcome();
      if (!landed && outcome == QvLiveOutcome::None) outcome = QvLiveOutcome::EndRun;
      const QvLiveNext next = QvLiveAfterPass(s, landed, outcome, host.FeedingAtLanding(), &mark);
      if (next == QvLiveNext::DayEnd) {
        // The writer may still be closing the day: its next signal, or 10 s at most.
        host.NewPass();
        if (reader.mode && QvWinCacheWait(&reader, host, kDayEndWaitMs, 1) == kQvWaitSignalled) Sleep(kDayEndExtraMs);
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
  if (!failed && s->system.Status != -1) {
    host.Guard([s] { QvStatusDispatch(s, QvCORESTATUS_COMPLETE, 0, 0, false); });
  }
  if (failed && s->system.Status != -1) return QvAPIERR_EXCEPTION;
  return s->system.StatusData;
}
