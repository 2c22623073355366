// qv_soak_reader: one decoder client of the soak test (qv_soak). It loads the decoder library by
// file name through the loader class, as a client program does, runs one tape (a feed name: a
// live run; a tape path: the file decode the live runs are compared with; a saved state: a resumed
// run) and keeps a log of what it was given, written as it goes so that a reader killed at any
// moment leaves the part it delivered.
//
//   qv_soak_reader LIB NAME LOG [--ref OUT] [--gap-ms MS] [--nice N] [--save-at N STATE]
//                  [--base COUNT HASH]
//
// What is compared: every market message (the decoder clock and every field of the message, as
// qv_session_digest.h digests it), every clock update (interval and clock) and the statuses that come from the
// tape itself (synchronising, tape open, symbol spin, and errors other than a run's refusal):
// "items". The log holds the running hash of the items (each item's hash mixed into it in order),
// so the first COUNT items of any run are checked against the file decode by one number.
//
// Log lines (times: CLOCK_MONOTONIC milliseconds, the same in every pid namespace):
//   S <time> <pid>                    the program started (its pid as it sees it)
//   D <day number> <time>             the tape's date, when the run first sees it (or it changes)
//   C <count> <hash> <time>           a checkpoint: count items so far, their running hash
//   T <count> <time> <status text>    a status (not the running or clock reports; a waiting report
//                                     only when its text differs from the one before)
//   G <from> <to> <queued ms> <count> <text before> | <text after>
//                                     no callback came from `from` to `to` (longer than --gap-ms);
//                                     the thread waited `queued` ms of it for a processor
//   V <capture|complete|failed> <count> <hash> <time> <status data>   a state save (--save-at)
//   E <result> <count> <hash> <time> <last status text>   the run returned
// With --ref the running hash after every item goes to OUT (8 bytes each, little-endian). With
// --save-at the run saves its state to STATE (one pass) once it has delivered N items and stops
// (result 9) when the save is complete. With --base the counting starts at COUNT items with the
// running hash HASH (a run resumed from a state captured there).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "YarmicAPI_Wrapper.h"
#include "fault_stack.h"
#include "qv_session_digest.h"

namespace {

int g_log = -1;
uint64_t g_count = 0;
uint64_t g_hash = 0;
uint64_t g_lastCallbackNs = 0;
uint64_t g_lastLogNs = 0;
uint64_t g_lastCheckpointCount = 0;
uint64_t g_gapNs = 2000000000ull;
uint32_t g_day = 0;
std::vector<uint64_t>* g_ref = nullptr;
char g_lastStatus[160] = "";
char g_lastWait[160] = "";
// The thread's time waiting for a processor (run queue), sampled at most every 100 ms.
uint64_t g_queuedSampleNs = 0;
uint64_t g_queuedAtSample = 0;
// --save-at
uint64_t g_saveAt = 0;
const char* g_statePath = nullptr;
bool g_saveAsked = false;
bool g_saved = false;
YarmicClass* g_api = nullptr;

uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}
uint64_t Ms(uint64_t ns) { return ns / 1000000ull; }

void Write(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = write(g_log, text, n);
    if (w <= 0) return;
    text += w;
    n -= size_t(w);
  }
}

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  char line[512];
  va_list a;
  va_start(a, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, a);
  va_end(a);
  if (n < 0) return;
  if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
  line[n++] = '\n';
  Write(line, size_t(n));
  g_lastLogNs = NowNs();
}

// Nanoseconds this thread has waited on a run queue (second field of its schedstat).
uint64_t QueuedNs() {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  unsigned long long run = 0, queued = 0;
  return std::sscanf(buf, "%llu %llu", &run, &queued) == 2 ? queued : 0;
}

// ---- item hashes ------------------------------------------------------------------------------

uint64_t Mix(uint64_t running, uint64_t item) {
  uint64_t z = running + item + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A market message: the decoder clock and every field of the message (the digest the Windows
// session comparison uses).
uint64_t HashMessage(const YarmicSystem* sys, const YarmicMessage* m) {
  qvdigest::Digest d;
  d.Value(sys->qvTime.MsOfDay);
  qvdigest::Message(d, m);
  return d.h;
}

// A run's refusal (-4 after one Error status) and a shared pool that could not be brought up are
// the run's end, not the tape's content.
bool IsRefusal(const YarmicSystem* sys) { return sys->StatusData == QvAPIERR_OPEN_TAPE_FILE_FAILED; }

void Item(uint64_t item) {
  g_hash = Mix(g_hash, item);
  ++g_count;
  if (g_ref) g_ref->push_back(g_hash);
}

void Checkpoint(uint64_t now) { Log("C %" PRIu64 " %" PRIu64 " %" PRIu64, g_count, g_hash, Ms(now)); }

int QV_STDCALL OnMessage(const YarmicSystem* sys, const YarmicMessage* msg) {
  const uint64_t now = NowNs();
  const bool status = msg->MessageType == QvMSG_STATUS;
  const char* text = status && sys->StatusDisplay ? sys->StatusDisplay : "";
  if (now - g_lastCallbackNs > g_gapNs) {
    // Time the thread spent queued for a processor since the last sample before the gap.
    const uint64_t queued = QueuedNs() - g_queuedAtSample;
    char after[96];
    std::snprintf(after, sizeof after, "%s", status && sys->ClockUpdateInterval == 0 ? text : "(message or clock)");
    Log("G %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %s | %s", Ms(g_lastCallbackNs), Ms(now), Ms(queued), g_count,
        g_lastStatus, after);
  }
  g_lastCallbackNs = now;
  if (now - g_queuedSampleNs >= 100000000ull) {
    g_queuedSampleNs = now;
    g_queuedAtSample = QueuedNs();
  }
  if (sys->qvDate.NDays != 0 && sys->qvDate.NDays != g_day) {
    g_day = sys->qvDate.NDays;
    Log("D %u %" PRIu64, g_day, Ms(now));
  }
  int result = 0;
  if (!status) {
    Item(HashMessage(sys, msg));
  } else if (sys->ClockUpdateInterval != 0) {
    qvdigest::Digest d;
    d.Value(0x100 + uint32_t(sys->ClockUpdateInterval));
    d.Value(sys->qvTime.MsOfDay);
    Item(d.h);
  } else {
    std::snprintf(g_lastStatus, sizeof g_lastStatus, "%s", text);
    const int32_t s = sys->Status;
    if (s == QvCORESTATUS_SYNCHRONIZING || s == QvCORESTATUS_TAPEOPEN || s == QvCORESTATUS_SYMBOLSPIN ||
        (s == QvCORESTATUS_ERROR && !IsRefusal(sys))) {
      qvdigest::Digest d;
      d.Value(0x200 + uint32_t(s));
      d.Text(text);
      Item(d.h);
    }
    if (s == QvCORESTATUS_WAITFORCOREACCESS) {
      if (std::strcmp(text, g_lastWait) != 0) {
        std::snprintf(g_lastWait, sizeof g_lastWait, "%s", text);
        Log("T %" PRIu64 " %" PRIu64 " %s", g_count, Ms(now), text);
      }
    } else if (s != QvCORESTATUS_RUNNING) {
      g_lastWait[0] = '\0';
      Log("T %" PRIu64 " %" PRIu64 " %s", g_count, Ms(now), text);
    }
    if (s == QvCORESTATUS_SAVING_STATE && g_saveAsked) {
      const char* what = sys->StatusData == QvCSSAVESTATE_CAPTURE    ? "capture"
                         : sys->StatusData == QvCSSAVESTATE_COMPLETE ? "complete"
                         : sys->StatusData < 0                       ? "failed"
                                                                     : "other";
      Log("V %s %" PRIu64 " %" PRIu64 " %" PRIu64 " %d", what, g_count, g_hash, Ms(now), sys->StatusData);
      if (sys->StatusData == QvCSSAVESTATE_COMPLETE) g_saved = true;
      if (sys->StatusData == QvCSSAVESTATE_COMPLETE || sys->StatusData < 0) result = 9;
    }
  }
  if (g_saveAt && !g_saveAsked && g_count >= g_saveAt && g_api) {
    g_saveAsked = true;
    const int r = g_api->SaveState(g_statePath, QvSAVESTATE_ONEPASS);
    if (r != 0) Log("V refused %" PRIu64 " %" PRIu64 " %" PRIu64 " %d", g_count, g_hash, Ms(now), r);
  }
  if (g_count - g_lastCheckpointCount >= 4096 || now - g_lastLogNs >= 250000000ull) {
    g_lastCheckpointCount = g_count;
    Checkpoint(now);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: qv_soak_reader LIB NAME LOG [--ref OUT] [--gap-ms MS] [--nice N] [--save-at N STATE] "
                 "[--base COUNT HASH]\n");
    return 2;
  }
  const char* refOut = nullptr;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ref" && i + 1 < argc) {
      refOut = argv[++i];
    } else if (a == "--gap-ms" && i + 1 < argc) {
      g_gapNs = std::strtoull(argv[++i], nullptr, 10) * 1000000ull;
    } else if (a == "--nice" && i + 1 < argc) {
      if (setpriority(PRIO_PROCESS, 0, std::atoi(argv[++i])) != 0) std::perror("setpriority");
    } else if (a == "--save-at" && i + 2 < argc) {
      g_saveAt = std::strtoull(argv[++i], nullptr, 10);
      g_statePath = argv[++i];
    } else if (a == "--base" && i + 2 < argc) {
      g_count = std::strtoull(argv[++i], nullptr, 10);
      g_hash = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "qv_soak_reader: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  g_log = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_log < 0) {
    std::perror(argv[3]);
    return 2;
  }
  qvtools::ReportFaults();
  std::vector<uint64_t> ref;
  if (refOut) {
    ref.reserve(1 << 22);
    g_ref = &ref;
  }
  g_lastCheckpointCount = g_count;
  Log("S %" PRIu64 " %d", Ms(NowNs()), int(getpid()));
  YarmicClass api;
  if (api.LoadYarmic(argv[1]) == 0) {
    Log("E load 0 0 %" PRIu64 " cannot load %s", Ms(NowNs()), argv[1]);
    return 2;
  }
  g_api = &api;
  g_lastCallbackNs = NowNs();
  g_queuedSampleNs = g_lastCallbackNs;
  g_queuedAtSample = QueuedNs();
  const int result = api.ProcessTape(argv[2], nullptr, 0, 0, OnMessage);
  const uint64_t now = NowNs();
  Checkpoint(now);
  Log("E %d %" PRIu64 " %" PRIu64 " %" PRIu64 " %s", result, g_count, g_hash, Ms(now), g_lastStatus);
  if (refOut) {
    FILE* f = std::fopen(refOut, "wb");
    const bool ok = f && std::fwrite(ref.data(), sizeof(uint64_t), ref.size(), f) == ref.size();
    if (!f || std::fclose(f) != 0 || !ok) {
      std::perror(refOut);
      return 3;
    }
  }
  return 0;
}
