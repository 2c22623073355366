// Test helper for the channel and control layers: a decoder session built in the test process,
// fed with tapes from the test-tape writer through the real frame stream, with the run error
// handler of the library and a recorder of every status report, clock callback and raised error.
// The session stays alive after the feed, so tests look at its contexts, tables and strings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TapeControl.h"
#include "TapeWriter.h"
#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/posix/QvException.h"

namespace ctltest {

struct RaisedError {
  int32_t code = 0;
  std::vector<uint64_t> values;  // the raise's own values (the frame's session value dropped)
};

class Harness final : public QvFrameSink {
 public:
  QvSOD* s = nullptr;
  std::vector<std::string> log;        // "Status text" lines and "Clock,..." lines
  std::vector<RaisedError> errors;
  QvFrameStreamState fs;
  // Called at every clock callback and status report with the session (inspection point).
  void (*probe)(QvSOD*, const std::string& line, void* arg) = nullptr;
  void* probeArg = nullptr;

  explicit Harness(uint32_t flags = 0) {
    s = static_cast<QvSOD*>(std::calloc(1, sizeof(QvSOD)));
    QvSessionConstruct(s, nullptr, "20240102.T.qv1", flags, 0);
    s->callback = &Callback;
    sys = &s->system;
    controlFlags = flags;
    currentChannel = &s->currentChannel;
    QvFrameStreamState_Init(&fs);
    Current() = this;
  }
  ~Harness() {
    QvSessionDestroy(s);
    std::free(s);
    Current() = nullptr;
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  static Harness*& Current() {
    static Harness* h = nullptr;
    return h;
  }

  // The payload bytes of a tape file (check words dropped), fed in pieces of `piece` bytes.
  void FeedFile(const std::vector<uint8_t>& file, size_t piece = 65532) {
    std::vector<uint8_t> payload;
    for (size_t at = 0; at < file.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, file.size() - at);
      if (n < 4) break;
      payload.insert(payload.end(), file.begin() + long(at), file.begin() + long(at + n - 4));
    }
    for (size_t at = 0; at < payload.size(); at += piece) {
      std::vector<uint8_t> run(payload.begin() + long(at),
                               payload.begin() + long(std::min(payload.size(), at + piece)));
      run.resize(run.size() + 4);  // the caller's spare bytes after a run
      if (!Feed(run.data(), run.size() - 4)) break;
    }
  }

  // Feeds one run inside a frame with the run error handler. False when the run ends there.
  bool Feed(const uint8_t* p, size_t n) {
    QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
    const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(s));
    struct Arg {
      Harness* self;
      const uint8_t* p;
      size_t n;
      QvFeedResult r;
    } arg{this, p, n, QV_FEED_OK};
    const int landed = QvRegion(
        h, &Decide, 1, &value,
        [&arg]() -> int {
          arg.r = QvFrameStream_Feed(&arg.self->fs, *arg.self, arg.p, arg.n);
          return 0;
        },
        [](const QvException_Signal&, int) -> int { return 1; });
    return landed == 0 && arg.r == QV_FEED_OK;
  }

  // Lines of the log that are status reports, each cut to "Name,data,data2".
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const std::string& l : log)
      if (l.rfind("Clock,", 0) != 0) out.push_back(Short(l));
    return out;
  }
  static std::string Short(const std::string& text) {
    size_t commas = 0, i = 0;
    for (; i < text.size(); ++i)
      if (text[i] == ',' && ++commas == 3) break;
    return text.substr(0, i);
  }
  // The log with error texts cut to three fields (what the writer's intent gives).
  std::vector<std::string> Transcript() const {
    std::vector<std::string> out;
    for (const std::string& l : log) out.push_back(l.rfind("Clock,", 0) == 0 ? l : Short(l));
    return out;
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
  void OnClock() override {
    const int r = QvCallUserCallback(s, &s->statusMessage);
    if (r) QvApplyCallbackResult(s, r, s->system.Status);
  }
  bool OnError(uint32_t code, uint32_t valueCount, const uint64_t* values) override {
    QvExceptionHandler::RaiseErrorV(QvExceptionHandler::GetThreadHandler(), int32_t(code), int32_t(valueCount),
                                    values);
    return s->system.Status != -1 && s->system.Status != QvCORESTATUS_RESTARTING_TAPE;
  }
  uint32_t OnChannelFrame(uint32_t ch, const uint8_t* payload, uint32_t n, uint32_t bits) override {
    return QvChannelFrame(s, ch, payload, n, bits);
  }
  uint32_t* ValueSum(uint32_t ch) override { return QvChannelValueSum(s, ch); }

 private:
  static int Decide(QvException_Signal* e) {
    Harness* self = Current();
    if (self && QvExceptionHandler::IsRaisedError(e)) {
      RaisedError r;
      r.code = e->ErrorCode;
      for (uint64_t i = 1; i < uint64_t(e->ValueCount); ++i) r.values.push_back(e->Values[i]);
      self->errors.push_back(r);
    }
    return QvRunErrorHandler(e);
  }
  static int Callback(const YarmicSystem* sys, const YarmicMessage*) {
    Harness* self = Current();
    if (!self) return 0;
    std::string line;
    if (sys->ClockUpdateInterval != 0) {
      const QvTime& t = sys->qvTime;
      char b[64];
      std::snprintf(b, sizeof b, "Clock,%02u:%02u:%02u.%03u,%d", t.Hour, t.Minute, t.Second, t.Millisecond,
                    sys->ClockUpdateInterval);
      line = b;
    } else {
      line = sys->StatusDisplay;
    }
    self->log.push_back(line);
    if (self->probe) self->probe(self->s, line, self->probeArg);
    return 0;
  }
};

// The intent's events as transcript lines.
inline std::vector<std::string> IntentLines(const tapetest::Intent& in, bool skipRunStart = true) {
  std::vector<std::string> out;
  for (const tapetest::Expected& e : in.events) {
    if (skipRunStart && e.cause == tapetest::Cause::RunStart) continue;
    if (e.cause == tapetest::Cause::End) continue;
    out.push_back(e.text());
  }
  return out;
}

}  // namespace ctltest
