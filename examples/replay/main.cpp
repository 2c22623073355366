// qv_replay: a small client of the decoder library.
//
//   qv_replay <libqv.so> <tape>
//
// Loads the library by file name through the loader class, runs the tape and prints one line per
// status message and per clock update, then a summary. Exit code 0 when the run returned 0, 1
// otherwise, 2 for a usage or loading error.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "YarmicAPI_Wrapper.h"

namespace {

struct Counts {
  uint64_t status = 0;
  uint64_t clock = 0;
  uint64_t other = 0;
};
Counts g_counts;

const char* IntervalName(int32_t interval) {
  switch (interval) {
    case QvCLOCK_CLOCK: return "clock";
    case QvCLOCK_SECOND: return "second";
    case QvCLOCK_MINUTE: return "minute";
    case QvCLOCK_HOUR: return "hour";
    default: return "none";
  }
}

int QV_STDCALL OnMessage(const YarmicSystem* sys, const YarmicMessage* msg) {
  if (msg->MessageType != QvMSG_STATUS) {
    ++g_counts.other;
    return QvCALLBACKRETURN_CONTINUE;
  }
  const QvTime& t = sys->qvTime;
  if (sys->ClockUpdateInterval != QvCLOCK_NOCHANGE) {
    ++g_counts.clock;
    std::printf("clock  %02u:%02u:%02u.%03u  interval=%s\n", t.Hour, t.Minute, t.Second,
                t.Millisecond, IntervalName(sys->ClockUpdateInterval));
  } else {
    ++g_counts.status;
    std::printf("status %s\n", sys->StatusDisplay ? sys->StatusDisplay : "");
  }
  return QvCALLBACKRETURN_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv_replay <libqv.so> <tape>\n");
    return 2;
  }
  YarmicClass api;
  const unsigned v = api.LoadYarmic(argv[1]);
  if (v == 0) {
    std::fprintf(stderr, "qv_replay: cannot load %s, or it lacks the decoder exports\n", argv[1]);
    return 2;
  }
  std::printf("library %u.%u.%u, tape %s\n", YarmicClass::GetMajorVersion(int(v)),
              YarmicClass::GetMinorVersion(int(v)), YarmicClass::GetBuildVersion(int(v)), argv[2]);
  const int rc = api.ProcessTape(argv[2], nullptr, 0, 0, OnMessage);
  std::printf("result %d: %" PRIu64 " status messages, %" PRIu64 " clock updates, %" PRIu64
              " other messages\n",
              rc, g_counts.status, g_counts.clock, g_counts.other);
  api.UnloadYarmic();
  return rc == 0 ? 0 : 1;
}
