// qv_live_reader: a decoder client for the tests of a live feed under faults. It runs one tape
// (a feed name, or a tape path for comparison) through the decoder, as a client program does,
// in a private shared pool.
//
//   qv_live_reader <pool object> <feed, tape or state> <events file> [stop-on-wait] [keep-on-term]
//                  [no-crc-check] [save=STATE] [stop-at=N]
//
// stdout: "attached" once the run decodes (its first clock callback: its reader holds a cache
// slot), "head" at every wait at the writer's head that brought nothing (everything the feed has
// written is delivered), "openwait" at every report of a wait for the cache's open before that
// (`Wait for YarmicAccess,0,501`), then at the end "result <value>", "quiet <ms>", the longest the run
// waited between two of its callbacks (QvLiveLongestQuietMs), and "gap <ms>", the longest time from
// the return of one callback to the call of the next as this program measures it, less the time its
// thread waited for a processor meanwhile (what the run's own schedule made of it, however loaded
// the machine). The events file gets one line per
// callback: message type, status, status data, clock interval, decoder clock and the status text,
// tab-separated. With stop-on-wait the
// callback stops the run (9) at the first waiting report that comes after it was attached; with
// keep-on-term the program has a SIGTERM handler of its own that keeps it running (it writes
// "term" on stdout); with no-crc-check the run passes QvCF_EXCLUDE_CRC_CHECK; with save=STATE the
// run saves its state to STATE at its first wait at the writer's head, prints "saved" when the
// state is whole and stops (9); with stop-at=N the program prints "stopped" and stops itself
// (SIGSTOP) in its callback of the N-th market message, inside the ring block it is given (which
// it pins meanwhile), until it is continued.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "YarmicAPI.h"
#include "decoder/core/run/QvLiveLoop.h"
#include "decoder/shared/QvSharedPool.h"
#include "whole_decoder.h"

namespace {

std::vector<std::string> g_lines;
bool g_attached = false;
bool g_stopOnWait = false;
const char* g_saveTo = nullptr;  // a state is saved at the first wait at the writer's head
bool g_saveAsked = false;
unsigned long g_stopAt = 0;  // stop-at=N
unsigned long g_messages = 0;

// Callback gaps.
int g_schedstat = -1;         // /proc/thread-self/schedstat of the decoding thread
uint64_t g_returnedNs = 0;    // when the last callback returned
uint64_t g_queuedAtReturn = 0;
uint64_t g_longestGapNs = 0;  // net of the time the thread waited for a processor

uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// Nanoseconds the decoding thread has waited on a run queue (the second field of its schedstat).
uint64_t QueuedNs() {
  char buf[128] = {};
  if (g_schedstat < 0 || pread(g_schedstat, buf, sizeof buf - 1, 0) <= 0) return 0;
  unsigned long long run = 0, queued = 0;
  return std::sscanf(buf, "%llu %llu", &run, &queued) == 2 ? queued : 0;
}

int Handle(const YarmicSystem* sys, const YarmicMessage* msg) {
  const bool status = msg->MessageType == QvMSG_STATUS;
  char line[256];
  std::snprintf(line, sizeof line, "%d\t%d\t%d\t%u\t%u\t%s", msg->MessageType, sys->Status, sys->StatusData,
                sys->ClockUpdateInterval, sys->qvTime.MsOfDay, status && sys->StatusDisplay ? sys->StatusDisplay : "");
  g_lines.push_back(line);
  if (!g_attached && (!status || sys->ClockUpdateInterval != 0)) {
    g_attached = true;
    std::printf("attached\n");
    std::fflush(stdout);
  }
  if (!status && ++g_messages == g_stopAt) {
    std::printf("stopped\n");
    std::fflush(stdout);
    raise(SIGSTOP);
  }
  if (!status || sys->ClockUpdateInterval != 0) return 0;
  if (!g_attached && std::strcmp(sys->StatusDisplay ? sys->StatusDisplay : "", "Wait for YarmicAccess,0,501") == 0) {
    std::printf("openwait\n");
    std::fflush(stdout);
  }
  if (g_attached && std::strcmp(sys->StatusDisplay ? sys->StatusDisplay : "", "Wait for YarmicAccess,0,500") == 0) {
    std::printf("head\n");
    std::fflush(stdout);
    if (g_saveTo && !g_saveAsked) g_saveAsked = sYarmicSaveState(g_saveTo, QvSAVESTATE_ONEPASS) == 0;
  }
  if (g_saveTo && sys->Status == QvCORESTATUS_SAVING_STATE && sys->StatusData == QvCSSAVESTATE_COMPLETE) {
    std::printf("saved\n");
    std::fflush(stdout);
    return 9;
  }
  if (g_stopOnWait && g_attached && sys->Status == QvCORESTATUS_WAITFORCOREACCESS) return 9;
  return 0;
}

int Callback(const YarmicSystem* sys, const YarmicMessage* msg) {
  const uint64_t called = NowNs();
  if (g_returnedNs != 0 && called - g_returnedNs > g_longestGapNs) {
    const uint64_t gap = called - g_returnedNs;
    const uint64_t queued = QueuedNs() - g_queuedAtReturn;
    const uint64_t net = gap > queued ? gap - queued : 0;
    if (net > g_longestGapNs) g_longestGapNs = net;
  }
  const int result = Handle(sys, msg);
  g_queuedAtReturn = QueuedNs();
  g_returnedNs = NowNs();
  return result;
}

void KeepRunning(int) {
  const char text[] = "term\n";
  if (write(1, text, sizeof text - 1) < 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qv_live_reader POOL FEED-TAPE-OR-STATE EVENTS [stop-on-wait] [no-crc-check] [save=STATE] [stop-at=N]\n");
    return 2;
  }
  QvSharedPoolSetNameForTesting(argv[1]);
  g_schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  InstallWholeDecoder();  // every message, as through libqv.so
  unsigned flags = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "stop-on-wait") == 0) g_stopOnWait = true;
    if (std::strcmp(argv[i], "no-crc-check") == 0) flags |= QvCF_EXCLUDE_CRC_CHECK;
    if (std::strncmp(argv[i], "save=", 5) == 0) g_saveTo = argv[i] + 5;
    if (std::strncmp(argv[i], "stop-at=", 8) == 0) g_stopAt = std::strtoul(argv[i] + 8, nullptr, 10);
    if (std::strcmp(argv[i], "keep-on-term") == 0) {
      struct sigaction sa {};
      sa.sa_handler = &KeepRunning;
      sa.sa_flags = SA_RESTART;
      sigaction(SIGTERM, &sa, nullptr);
    }
  }
  const int result = sYarmicProcessTape(argv[2], nullptr, flags, 0, &Callback);
  if (FILE* f = std::fopen(argv[3], "w")) {
    for (const std::string& l : g_lines) std::fprintf(f, "%s\n", l.c_str());
    std::fclose(f);
  }
  std::printf("result %d\nquiet %u\ngap %llu\n", result, QvLiveLongestQuietMs(),
              static_cast<unsigned long long>(g_longestGapNs / 1000000));
  std::fflush(stdout);
  return 0;
}
