// Test helper for the channel and control layers: the session harness (session_harness.h) with
// the run error handler of the library and a recorder of every status report, clock callback and
// raised error.
// The session stays alive after the feed, so tests look at its contexts, tables and strings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TapeControl.h"
#include "TapeWriter.h"
#include "session_harness.h"

namespace ctltest {

struct RaisedError {
  int32_t code = 0;
  std::vector<uint64_t> values;  // the raise's own values (the frame's session value dropped)
};

class Harness final : public harness::SessionHarness {
 public:
  std::vector<std::string> log;  // "Status text" lines and "Clock,..." lines
  std::vector<RaisedError> errors;
  // Called at every clock callback and status report with the session (inspection point).
  void (*probe)(QvSOD*, const std::string& line, void* arg) = nullptr;
  void* probeArg = nullptr;

  explicit Harness(uint32_t flags = 0) : SessionHarness(flags, &Callback, &Decide) { Current() = this; }
  ~Harness() { Current() = nullptr; }

  static Harness*& Current() {
    static Harness* h = nullptr;
    return h;
  }

  // Lines of the log that are status reports, each cut to "Name,data,data2".
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const std::string& l : log)
      if (l.rfind("Clock,", 0) != 0) out.push_back(Short(l));
    return out;
  }
  // The log with error texts cut to three fields (what the writer's intent gives).
  std::vector<std::string> Transcript() const {
    std::vector<std::string> out;
    for (const std::string& l : log) out.push_back(l.rfind("Clock,", 0) == 0 ? l : Short(l));
    return out;
  }

  // The clock callback goes to the run's callback with its contract.
  void OnClock() override {
    const int r = QvCallUserCallback(s, &s->statusMessage);
    if (r) QvApplyCallbackResult(s, r, s->system.Status);
  }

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
