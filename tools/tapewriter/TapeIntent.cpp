/*
 * Turns recorded intent into text: names for status values and run ends, one line per expected
 * event and a closing "end" line. It also filters out the reports that check failures cause, and
 * builds status events.
 */
#include "TapeIntent.h"

#include <cstdio>

namespace tapetest {

const char* statusName(int32_t status) {
  switch (status) {
    case kRunning:
      return "Running";
    case kInitializing:
      return "Initializing";
    case kComplete:
      return "Complete";
    case kSynchronizing:
      return "Synchronizing";
    case kError:
      return "Error";
    case kWaitForAccess:
      return "Wait for YarmicAccess";
    case kRestarting:
      return "Restarting";
    case kLoadedState:
      return "LoadedState";
    case kSavingState:
      return "SavingState";
    case kSymbolSpin:
      return "SymbolSpinState";
    case kTapeOpen:
      return "TapeOpen";
    // Any value outside the Status enum gives "Unknown".
    default:
      return "Unknown";
  }
}

const char* runEndName(RunEnd e) {
  switch (e) {
    case RunEnd::Complete:
      return "complete";
    case RunEnd::ErrorEnd:
      return "error";
    case RunEnd::Waits:
      return "waits";
    case RunEnd::WaitsForFile:
      return "waits-for-file";
    case RunEnd::Unspecified:
      return "unspecified";
  }
  // Reached only for a RunEnd value outside the named ones.
  return "?";
}

std::string Expected::text() const {
  char buf[160];
  switch (kind) {
    case EventKind::Status:
      // With data2Known false, the second value is written as "*". For example, status 4 with data
      // 14 gives "Error,14,*".
      if (data2Known)
        std::snprintf(buf, sizeof buf, "%s,%u,%u", statusName(status), data, data2);
      else
        std::snprintf(buf, sizeof buf, "%s,%u,*", statusName(status), data);
      return buf;
    case EventKind::Clock:
      // The fields are zero-padded: hour 14, minute 5, second 7, millisecond 3 and interval 2 give
      // "Clock,14:05:07.003,2".
      std::snprintf(buf, sizeof buf, "Clock,%02u:%02u:%02u.%03u,%u", hour, minute, second, millisecond, interval);
      return buf;
    case EventKind::Message:
      return "Message," + message;
  }
  return "?";
}

std::string Intent::text() const {
  std::string s;
  for (const Expected& e : events) s += e.text() + "\n";
  // For example, "end complete" or "end waits-for-file".
  s += std::string("end ") + runEndName(end) + "\n";
  return s;
}

std::vector<Expected> Intent::withoutCheckReports() const {
  std::vector<Expected> out;
  for (size_t i = 0; i < events.size(); ++i) {
    const Expected& e = events[i];
    // Only the causes BlockCheck and FrameCheck are dropped. HeaderCheck and FrameError reports
    // are kept, since those errors end the run.
    if (e.cause == Cause::BlockCheck || e.cause == Cause::FrameCheck) continue;
    out.push_back(e);
  }
  return out;
}

// The kind is Status. The channel stays -1 and data2Known stays true, so text() prints both
// values.
Expected statusEvent(int32_t status, uint32_t data, uint32_t data2, Cause cause) {
  Expected e;
  e.kind = EventKind::Status;
  e.status = status;
  e.data = data;
  e.data2 = data2;
  e.cause = cause;
  return e;
}

}  // namespace tapetest
