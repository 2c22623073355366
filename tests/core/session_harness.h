// The common part of the in-process test harnesses of the channel, control and message layers: a
// decoder session built in the test process (no run heap), fed with tape files from the test-tape
// writer through the real frame stream inside a frame with a run-error decision, and the frame
// sink calls every harness makes the same way (tape header, tape-open report, decoder errors,
// channel frames and value sums).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/posix/QvException.h"
#include "decoder/runtime/QvCalendar.h"

namespace harness {

class SessionHarness : public QvFrameSink {
 public:
  QvSOD* s = nullptr;
  QvFrameStreamState fs;

  SessionHarness(uint32_t flags, YarmicCallback callback, QvDecisionCallback decide) : decide_(decide) {
    s = static_cast<QvSOD*>(std::calloc(1, sizeof(QvSOD)));
    QvSessionConstruct(s, nullptr, "20240102.T.qv1", flags, 0);
    s->callback = callback;
    sys = &s->system;
    controlFlags = flags;
    currentChannel = &s->currentChannel;
    QvFrameStreamState_Init(&fs);
  }
  ~SessionHarness() {
    QvSessionDestroy(s);
    std::free(s);
  }
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  // The payload bytes of a tape file (check words dropped), fed in runs of `piece` bytes.
  void FeedFile(const std::vector<uint8_t>& file, size_t piece = 65532) {
    std::vector<uint8_t> payload;
    for (size_t at = 0; at < file.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, file.size() - at);
      if (n < 4) break;
      payload.insert(payload.end(), file.begin() + long(at), file.begin() + long(at + n - 4));
    }
    for (size_t at = 0; at < payload.size();) {
      const size_t end = payload.size() - at <= piece ? payload.size() : at + piece;
      std::vector<uint8_t> run(payload.begin() + long(at), payload.begin() + long(end));
      run.resize(run.size() + 4);  // the caller's spare bytes after a run
      if (!Feed(run.data(), run.size() - 4)) break;
      at = end;
    }
  }

  // Feeds one run inside a frame with the harness's decision. False when the run ends there.
  bool Feed(const uint8_t* p, size_t n) {
    QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
    const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(s));
    QvFeedResult r = QV_FEED_OK;
    const int landed = QvRegion(
        h, decide_, 1, &value,
        [&]() -> int {
          r = QvFrameStream_Feed(&fs, *this, p, n);
          return 0;
        },
        [](const QvException_Signal&, int) -> int { return 1; });
    return landed == 0 && r == QV_FEED_OK;
  }

  // A status text cut to its first three fields ("Name,data,data2").
  static std::string Short(const std::string& text) {
    size_t commas = 0, i = 0;
    for (; i < text.size(); ++i)
      if (text[i] == ',' && ++commas == 3) break;
    return text.substr(0, i);
  }

  // QvFrameSink
  void OnTapeHeader(const QvTapeInfo& info, bool ok) override {
    if (!ok) return;
    s->tapeInfo = info;
    s->formatVersion = info.FormatVersion;
    s->tapeDate = info.TapeDate;
    s->permissionSetNumber = info.PermissionSetNumber;
    QvApplyChannelList(&info, s->controlFlags, s->excludedChannels, &s->flags);
    NDaysToDate(info.TapeDate, &s->system.qvDate);
  }
  void OnTapeOpen() override { QvStatusDispatch(s, QvCORESTATUS_TAPEOPEN, 0, 0, true); }
  bool OnError(uint32_t code, uint32_t valueCount, const uint64_t* values) override {
    QvExceptionHandler::RaiseErrorV(QvExceptionHandler::GetThreadHandler(), int32_t(code), int32_t(valueCount), values);
    return s->system.Status != -1 && s->system.Status != QvCORESTATUS_RESTARTING_TAPE;
  }
  uint32_t OnChannelFrame(uint32_t ch, const uint8_t* payload, uint32_t n, uint32_t bits) override {
    return QvChannelFrame(s, ch, payload, n, bits);
  }
  uint32_t* ValueSum(uint32_t ch) override { return QvChannelValueSum(s, ch); }

 private:
  QvDecisionCallback decide_;
};

}  // namespace harness
