// qv_soak: a soak test of the live path, as an unlucky operator runs it for hours.
//
// One feed (qv_feedsim, standing in for the outside feed program) and N readers (qv_soak_reader:
// decoder clients that load libqv.so and run the feed live) share a private /dev/shm (a tmpfs in a
// mount namespace of the soak's own, so nothing reaches the machine's) and run in several pid
// namespaces: the soak's own, a few shared ones (containers with several clients) and one of its
// own for a process (a container per client). Meanwhile the soak, from a seeded random schedule:
//  - ends readers with SIGTERM or SIGKILL and stops them for a while (SIGSTOP, SIGCONT), and
//    starts every ended reader again (as a supervisor would), so the reader slots stay busy;
//    now and then it kills all of them at once a few times in a row ("storms");
//  - ends the feed with SIGTERM or SIGKILL, stops it for a while, and starts it again on the same
//    tape (from the tape file on disk, at a block before where it was);
//  - fills /dev/shm and the feed's disk (its own small tmpfs) for a while;
//  - moves the feed on to the next day's tape once the day is written (some readers stopped
//    across the change);
//  - has some readers save their state and resumes it a while later (maybe in another day).
// Every reader's run is checked against the file decode of its tape (exact, or a prefix for a run
// that was killed or stopped itself; a run that ends Complete or with result 0 must have delivered
// everything; a run that refuses the feed must say why, and only for a full disk), no process may
// die by a signal the soak did not send, no reader may be silent for longer than its wait reports
// allow (a report at least every 2 s) while the feed lives, and at the end nothing is left in
// /dev/shm but the shared pool. Nobody ever runs a manual command (no reclaim).
//
//   qv_soak [--seconds N] [--seed N] [--readers N] [--messages N] [--pace-ms MS] [--ring N]
//           [--silence-ms MS] [--namespaces N] [--no-shm-fills] [--one-pid-namespace] [--keep] [--verbose]
//           [--lib PATH] [--feedsim PATH] [--reader PATH] [--tapewriter PATH]
//
// Exit code: 0 no fault, 1 faults (listed), 2 set-up failure (a bad option value too), 77 skipped
// (no root, no mount or pid namespaces here). SIGTERM, SIGINT or SIGHUP end the soak early: every
// process it started is ended at once, the runs so far are checked and summed up, everything is
// cleaned up, and the soak ends with 1 when it found faults, else by that signal. Internal modes:
// --agent [--once] (the first process of a pid namespace: starts, signals and reaps the soak's
// processes there).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef QV_SOAK_LIB
#define QV_SOAK_LIB ""
#endif
#ifndef QV_SOAK_FEEDSIM
#define QV_SOAK_FEEDSIM ""
#endif
#ifndef QV_SOAK_READER
#define QV_SOAK_READER ""
#endif
#ifndef QV_SOAK_TAPEWRITER
#define QV_SOAK_TAPEWRITER ""
#endif

namespace {

// The signal that asked the soak to end early (SIGTERM, SIGINT, SIGHUP), 0 while none came.
volatile sig_atomic_t g_stopSignal = 0;
void AskedToStop(int sig) { g_stopSignal = sig; }
bool Interrupted() { return g_stopSignal != 0; }
const char* StopSignalName() {
  switch (g_stopSignal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

uint64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

void SleepMs(uint64_t ms) {
  timespec t{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t n = s.find(sep, at);
    out.push_back(s.substr(at, n == std::string::npos ? std::string::npos : n - at));
    if (n == std::string::npos) return out;
    at = n + 1;
  }
}

// Takes the complete lines out of buf.
std::vector<std::string> TakeLines(std::string& buf) {
  std::vector<std::string> out;
  size_t nl;
  while ((nl = buf.find('\n')) != std::string::npos) {
    out.push_back(buf.substr(0, nl));
    buf.erase(0, nl + 1);
  }
  return out;
}

// Reads what fd has now (non-blocking) into buf; false at its end.
bool Drain(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n == 0);
  }
}

// Starts argv (a path and its arguments) with stdin from `in` ("-": /dev/null) or inFd, stdout and
// stderr appended to files (or outFd). The child dies with its parent.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out, const std::string& err,
            int inFd = -1, int outFd = -1, int niceness = 0) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(126);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  int fd = inFd >= 0 ? inFd : open(in == "-" ? "/dev/null" : in.c_str(), O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) _exit(125);
  fd = outFd >= 0 ? outFd : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
  fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || dup2(fd, 2) < 0) _exit(125);
  // The soak's own processes run a little ahead of the others (set below); what it starts runs at
  // the niceness asked for.
  setpriority(PRIO_PROCESS, 0, niceness);
  execv(args[0], args.data());
  _exit(127);
}

// The signal a process ended by: its wait status's signal, or for a process behind an agent or an
// unshare wrapper that reports it as exit code 128 + signal, that signal. 0 for a normal exit.
int EndSignal(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return 0;
}

std::string StatusText(int status) {
  char t[64];
  if (WIFSIGNALED(status))
    std::snprintf(t, sizeof t, "signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
  else if (WIFEXITED(status))
    std::snprintf(t, sizeof t, "exit %d", WEXITSTATUS(status));
  else
    std::snprintf(t, sizeof t, "status %d", status);
  return t;
}

// Children of pid (host pids), from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/children");
      pid_t c;
      while (f >> c) out.push_back(c);
    }
    closedir(d);
  }
  return out;
}

// The pid a process has in its own (innermost) pid namespace.
pid_t InnerPid(pid_t host) {
  std::ifstream f("/proc/" + std::to_string(host) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    pid_t v = 0, last = 0;
    while (in >> v) last = v;
    return last;
  }
  return 0;
}

// ================================================================================================
// The agent: the first process of a pid namespace. Commands on stdin, one per line:
//   spawn ID NICE IN OUT ERR ARG0<TAB>ARG1...   start a process ("-": /dev/null)
//   kill ID SIGNAL                              signal it
// Reports on stdout: "pid ID NSPID", "exit ID STATUS" (its raw wait status). It reaps every
// process of the namespace. At the end of stdin it kills its processes and ends; with --once it
// ends after its first process.

int RunAgent(bool once) {
  signal(SIGPIPE, SIG_IGN);
  std::map<pid_t, int> ids;
  std::map<int, pid_t> pids;
  std::string buf;
  bool input = true, spawned = false;
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  WriteAll(1, "ready\n");
  for (;;) {
    int status;
    pid_t p;
    while ((p = waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = ids.find(p);
      if (it == ids.end()) continue;
      WriteAll(1, "exit " + std::to_string(it->second) + " " + std::to_string(status) + "\n");
      pids.erase(it->second);
      ids.erase(it);
    }
    if (once && spawned && ids.empty()) return 0;
    if (!input) {
      for (auto& e : ids) kill(e.first, SIGKILL);
      if (ids.empty()) return 0;
      SleepMs(10);
      continue;
    }
    pollfd pfd{0, POLLIN, 0};
    poll(&pfd, 1, 20);
    if (!Drain(0, buf)) input = false;
    for (const std::string& line : TakeLines(buf)) {
      std::istringstream in(line);
      std::string cmd;
      int id = 0;
      in >> cmd >> id;
      if (cmd == "spawn") {
        int niceness = 0;
        std::string inPath, outPath, errPath, rest;
        in >> niceness >> inPath >> outPath >> errPath;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        const pid_t c = Spawn(Split(rest, '\t'), inPath, outPath, errPath, -1, -1, niceness);
        if (c > 0) {
          ids[c] = id;
          pids[id] = c;
          spawned = true;
          WriteAll(1, "pid " + std::to_string(id) + " " + std::to_string(c) + "\n");
        } else {
          WriteAll(1, "exit " + std::to_string(id) + " " + std::to_string(127 << 8) + "\n");
        }
      } else if (cmd == "kill") {
        int sig = 0;
        in >> sig;
        auto it = pids.find(id);
        if (it != pids.end()) kill(it->second, sig);
      }
    }
  }
}

// ================================================================================================
// The soak.

struct Options {
  uint64_t seconds = 60;
  uint64_t seed = 1;
  int readers = 26;
  uint64_t messages = 1000000;  // per day
  uint32_t paceMs = 120;
  uint32_t ring = 16;
  uint32_t silenceMs = 2500;
  int sharedNamespaces = 3;
  bool shmFills = true;
  bool pidNamespaces = true;  // --one-pid-namespace: every process in the soak's own
  bool keep = false;
  bool verbose = false;
  std::string lib = QV_SOAK_LIB, feedsim = QV_SOAK_FEEDSIM, reader = QV_SOAK_READER, tapewriter = QV_SOAK_TAPEWRITER;
  std::string self;
};

enum class Where { Host, Shared, Own };
constexpr int kHarnessNice = -5;
const char* WhereName(Where w) { return w == Where::Host ? "host" : w == Where::Shared ? "shared" : "own"; }

struct Window {
  uint64_t from, to;
};

uint64_t Overlap(const std::vector<Window>& ws, uint64_t from, uint64_t to, uint64_t margin = 0) {
  uint64_t sum = 0;
  for (const Window& w : ws) {
    const uint64_t a = std::max(from, w.from > margin ? w.from - margin : 0);
    const uint64_t b = std::min(to, w.to + margin);
    if (b > a) sum += b - a;
  }
  return std::min(sum, to - from);
}

struct Agent {
  pid_t wrapper = -1;  // the unshare process (host pid): its end is the namespace's
  int in = -1, out = -1;
  std::string buf;
  bool once = false;
  bool alive = false;
};

// A process the soak started: where it runs and how it ended.
struct Launched {
  Where where = Where::Host;
  int agent = -1;
  pid_t hostPid = -1;
  pid_t nsPid = -1;
  bool ended = false;
  int status = 0;
};

struct Ref {
  uint32_t day = 0;  // day number the decoder gives
  std::string date;  // yyyymmdd
  std::string source;
  std::vector<uint64_t> hashes;
  bool ready = false;
  uint64_t diskRemovedAt = 0;  // when the soak removed the feed's tape file of the day (0: never)
};

struct Run {
  int serial = 0;
  int launch = -1;
  std::string log, err, name;
  uint64_t start = 0, end = 0;
  std::vector<Window> stops;
  uint64_t stoppedAt = 0;  // while stopped
  std::set<int> sent;      // fatal signals the soak sent it
  bool resume = false;
  uint64_t baseCount = 0, baseHash = 0;
  uint32_t resumeDay = 0;
  std::string state;  // --save-at: the state file
  bool niced = false;
  Where where = Where::Host;
  bool stuckReported = false;
  uint64_t termAt = 0;  // a SIGTERM was sent then
  int gdb = -1;         // pid of a stack dump in progress
  uint64_t killAfterDump = 0;
};

struct Slot {
  bool crowd = false;  // started by storms only, never restarted
  bool running = false;
  Run run;
  uint64_t restartAt = 0;
  bool hasState = false;  // the next start resumes this state
  std::string state;
  uint64_t stateCount = 0, stateHash = 0;
  uint32_t stateDay = 0;
};

struct Fault {
  int count = 0;
  uint64_t first = 0;
  std::string example;
};

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o), rng_(o.seed) {}
  int Main();

 private:
  // ---- set-up
  bool SetUp();
  void TearDown();
  bool PrepareDay(int k);
  std::string DateOf(int k) const;

  // ---- processes
  int StartAgent(bool once);
  int Launch(Where where, int agent, const std::vector<std::string>& argv, const std::string& in,
             const std::string& out, const std::string& err, int niceness);
  void SignalLaunched(int id, int sig);
  pid_t HostPidOf(int id);
  void Pump(int timeoutMs);
  void OnAgentLine(int agent, const std::string& line);
  void OnEnded(int id, int status);

  // ---- feed
  void StartFeed(bool behind);
  void FeedCommand(const std::string& cmd);
  void OnFeedLine(const std::string& line);
  void OnFeedEnded(int status);
  void FeedTick(uint64_t now);

  // ---- readers
  void StartReader(int slot);
  void OnReaderEnded(int slot, int status);
  void Evaluate(int slot, int status);
  void ReaderTick(uint64_t now);
  void DumpStack(pid_t pid, const std::string& to);

  // ---- chaos
  void Chaos(uint64_t now);
  void Fill(const std::string& dir, bool on, bool shm);
  uint64_t Exp(double meanMs) {
    std::exponential_distribution<double> d(1.0 / meanMs);
    return uint64_t(d(rng_)) + 1;
  }
  uint64_t Uni(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void AddFault(const std::string& kind, const std::string& detail);
  // Ends every reader and the feed at once (SIGKILL) and reaps them: the end of a soak asked to stop.
  void EndEverything();
  std::string DiskPathOf(int k) const { return disk_ + "/" + days_[size_t(k)].date + ".SOAK.qv1"; }
  void Say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  double At(uint64_t t) const { return double(t - t0_) / 1000.0; }

  Options o_;
  std::mt19937_64 rng_;
  uint64_t t0_ = 0;
  std::string work_, disk_, logs_, tapes_, states_;
  bool workMounted_ = false, shmMounted_ = false, diskMounted_ = false;

  std::vector<Agent> agents_;
  std::vector<int> shared_;  // indexes of the shared namespaces' agents
  std::map<int, Launched> launched_;
  std::map<pid_t, int> hostIds_;      // host pid -> launched id
  std::map<pid_t, int> wrappers_;     // unshare wrapper -> agent index
  std::map<pid_t, std::string> aux_;  // other children (tape writer, reference, stack dumps)
  int nextId_ = 1;

  // days
  std::vector<Ref> days_;
  std::map<uint32_t, int> dayIndex_;  // day number -> index in days_
  int day_ = 0;                       // the feed's day
  bool Ready(int k) const { return size_t(k) < days_.size() && days_[size_t(k)].ready; }
  std::vector<uint64_t> dayChangedAt_;  // when the feed left day k

  // feed
  int feed_ = -1;  // launched id, -1 when none
  int feedIn_ = -1, feedOut_ = -1;
  std::string feedBuf_;
  bool feedReady_ = false;
  uint64_t feedStartedAt_ = 0, feedReadyAt_ = 0, feedRestartAt_ = 0;
  std::deque<std::pair<std::string, uint64_t>> feedPending_;
  std::set<int> feedSent_;
  bool feedStopped_ = false;
  uint64_t feedContAt_ = 0, feedStopT_ = 0;
  uint64_t lastProgress_ = 0;
  uint32_t feedNext_ = 0, feedBlocks_ = 0;
  uint64_t feedDisk_ = 0, feedSize_ = 0;
  uint64_t dayWrittenAt_ = 0, dayChangeAt_ = 0;
  int laggingDay_ = -1;       // the day whose end some readers were stopped for
  std::vector<int> lagging_;  // those readers' slots
  std::vector<uint64_t> feedReadyTimes_;
  int feedStarts_ = 0;
  bool feedStopping_ = false;  // exit sent at the end
  uint64_t feedTermAt_ = 0;    // a SIGTERM was sent then

  // readers
  std::vector<Slot> slots_;
  std::map<int, int> readerOf_;  // launched id -> slot
  int serial_ = 0;

  // chaos
  bool draining_ = false;
  uint64_t nextKill_ = 0, nextStop_ = 0, nextFeedKill_ = 0, nextFeedStop_ = 0, nextShm_ = 0, nextDisk_ = 0,
           nextStorm_ = 0;
  int stormRounds_ = 0;
  uint64_t stormNext_ = 0, stormLast_ = 0;
  bool stormFirst_ = false;
  bool stormFirstRestart_ = false;  // the readers the first round killed restart in the soak's namespace
  uint64_t stormJoinBy_ = 0;
  int crowd_ = 0;  // newcomers of a storm
  bool shmFull_ = false, diskFull_ = false;
  uint64_t shmFreeAt_ = 0, diskFreeAt_ = 0;
  std::vector<Window> shmFills_, diskFills_;
  uint64_t lastStuckCheck_ = 0;

  // figures
  std::map<std::string, uint64_t> n_;
  std::map<std::string, Fault> faults_;
  uint64_t itemsCompared_ = 0;
  int stacks_ = 0;
  std::vector<std::string> faultLines_;
};

void Soak::Say(const char* fmt, ...) {
  char line[1024];
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(line, sizeof line, fmt, a);
  va_end(a);
  std::printf("[%8.3f] %s\n", t0_ ? At(NowMs()) : 0.0, line);
  std::fflush(stdout);
}

void Soak::AddFault(const std::string& kind, const std::string& detail) {
  Fault& f = faults_[kind];
  if (f.count++ == 0) {
    f.first = NowMs();
    f.example = detail;
  }
  Say("FAULT %s: %s", kind.c_str(), detail.c_str());
}

// ---- set-up --------------------------------------------------------------------------------------

std::string Soak::DateOf(int k) const {
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4 + k;
  t.tm_hour = 12;
  const time_t s = timegm(&t);
  tm u{};
  gmtime_r(&s, &u);
  char d[48];
  std::snprintf(d, sizeof d, "%04d%02d%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
  return d;
}

bool Soak::SetUp() {
  if (geteuid() != 0) {
    std::printf(
        "qv_soak: skipped: needs root (a mount namespace of its own with a private /dev/shm, pid "
        "namespaces)\n");
    return false;
  }
  for (const std::string* p : {&o_.lib, &o_.feedsim, &o_.reader, &o_.tapewriter}) {
    if (access(p->c_str(), X_OK) != 0 && access(p->c_str(), R_OK) != 0) {
      std::printf("qv_soak: %s is missing\n", p->c_str());
      std::exit(2);
    }
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("qv_soak: skipped: no mount namespace of its own here (%s)\n", strerror(errno));
    return false;
  }
  // Pid namespaces (and a /proc of their own) must be there too.
  {
    const pid_t p =
        Spawn({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}, "-", "/dev/null", "/dev/null");
    int st = 0;
    if (p < 0 || waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("qv_soak: skipped: pid namespaces cannot be made here (unshare --pid --fork --mount-proc)\n");
      return false;
    }
  }
  work_ = "/tmp/qvsoak" + std::to_string(getpid());
  if (mkdir(work_.c_str(), 0700) != 0 || mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=3g,mode=0700") != 0) {
    std::printf("qv_soak: cannot make the work folder %s: %s\n", work_.c_str(), strerror(errno));
    return false;
  }
  workMounted_ = true;
  logs_ = work_ + "/logs";
  tapes_ = work_ + "/tapes";
  states_ = work_ + "/states";
  disk_ = work_ + "/disk";
  for (const std::string& d : {logs_, tapes_, states_, disk_}) mkdir(d.c_str(), 0700);
  // The feed's tape files: room for about five days; the fills take the rest.
  const uint64_t dayBytes = o_.messages * 4 + (1u << 20);
  const std::string diskSize = "size=" + std::to_string((dayBytes * 5) / 1024 + 1024) + "k";
  if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, diskSize.c_str()) != 0) {
    std::printf("qv_soak: cannot mount the disk tmpfs: %s\n", strerror(errno));
    return false;
  }
  diskMounted_ = true;
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=96m,mode=1777") != 0) {
    std::printf("qv_soak: skipped: cannot mount a private /dev/shm: %s\n", strerror(errno));
    return false;
  }
  shmMounted_ = true;
  return true;
}

void Soak::TearDown() {
  if (shmMounted_) umount2("/dev/shm", MNT_DETACH);
  if (diskMounted_) umount2(disk_.c_str(), MNT_DETACH);
  if (workMounted_) {
    if (o_.keep) {
      const std::string kept = work_ + ".kept";
      std::string cmd = "cp -a " + logs_ + " " + kept + " 2>/dev/null";
      if (std::system(cmd.c_str()) == 0) std::printf("qv_soak: logs kept in %s\n", kept.c_str());
    }
    umount2(work_.c_str(), MNT_DETACH);
    rmdir(work_.c_str());
  }
}

// Writes day k's tape and decodes it from its file (the reference). Runs as two child processes;
// the main loop goes on meanwhile.
bool Soak::PrepareDay(int k) {
  Ref r;
  r.date = DateOf(k);
  r.source = tapes_ + "/" + r.date + ".soak.qv1";
  days_.push_back(r);
  const pid_t p = Spawn({o_.tapewriter, "--session", r.source, "--seed", std::to_string(o_.seed * 1000 + uint64_t(k)),
                         "--messages", std::to_string(o_.messages)},
                        "-", logs_ + "/prepare.out", logs_ + "/prepare.err");
  if (p < 0) return false;
  aux_[p] = "tape " + std::to_string(k);
  return true;
}

// ---- processes -----------------------------------------------------------------------------------

int Soak::StartAgent(bool once) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> a{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", o_.self, "--agent"};
  if (once) a.push_back("--once");
  const pid_t p = Spawn(a, "-", "", logs_ + "/agents.err", in[0], out[1], kHarnessNice);
  close(in[0]);
  close(out[1]);
  if (p < 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  Agent ag;
  ag.wrapper = p;
  ag.in = in[1];
  ag.out = out[0];
  ag.once = once;
  ag.alive = true;
  agents_.push_back(ag);
  const int index = int(agents_.size()) - 1;
  wrappers_[p] = index;
  return index;
}

int Soak::Launch(Where where, int agent, const std::vector<std::string>& argv, const std::string& in,
                 const std::string& out, const std::string& err, int niceness) {
  const int id = nextId_++;
  Launched l;
  l.where = where;
  if (where == Where::Host) {
    l.hostPid = Spawn(argv, in, out, err, -1, -1, niceness);
    if (l.hostPid < 0) return -1;
    hostIds_[l.hostPid] = id;
  } else {
    if (where == Where::Own) agent = StartAgent(true);
    if (agent < 0) return -1;
    l.agent = agent;
    std::string cmd =
        "spawn " + std::to_string(id) + " " + std::to_string(niceness) + " " + in + " " + out + " " + err + " ";
    for (size_t i = 0; i < argv.size(); ++i) cmd += (i ? "\t" : "") + argv[i];
    WriteAll(agents_[size_t(agent)].in, cmd + "\n");
  }
  launched_[id] = l;
  return id;
}

void Soak::SignalLaunched(int id, int sig) {
  auto it = launched_.find(id);
  if (it == launched_.end() || it->second.ended) return;
  Launched& l = it->second;
  if (l.where == Where::Host) {
    kill(l.hostPid, sig);
  } else {
    Agent& a = agents_[size_t(l.agent)];
    if (a.alive) WriteAll(a.in, "kill " + std::to_string(id) + " " + std::to_string(sig) + "\n");
  }
}

// The host pid of a launched process (for a stack dump), found through the agent's wrapper.
pid_t Soak::HostPidOf(int id) {
  auto it = launched_.find(id);
  if (it == launched_.end()) return -1;
  const Launched& l = it->second;
  if (l.where == Where::Host) return l.hostPid;
  for (pid_t agentHost : ChildrenOf(agents_[size_t(l.agent)].wrapper))
    for (pid_t c : ChildrenOf(agentHost))
      if (InnerPid(c) == l.nsPid) return c;
  return -1;
}

void Soak::OnAgentLine(int agent, const std::string& line) {
  std::istringstream in(line);
  std::string what;
  int id = 0;
  in >> what >> id;
  if (what == "pid") {
    auto it = launched_.find(id);
    if (it != launched_.end()) in >> it->second.nsPid;
  } else if (what == "exit") {
    int status = 0;
    in >> status;
    OnEnded(id, status);
  }
  (void)agent;
}

// Reads what the feed and the agents said and reaps the soak's children.
void Soak::Pump(int timeoutMs) {
  std::vector<pollfd> fds;
  if (feedOut_ >= 0) fds.push_back({feedOut_, POLLIN, 0});
  for (const Agent& a : agents_)
    if (a.alive && a.out >= 0) fds.push_back({a.out, POLLIN, 0});
  poll(fds.data(), fds.size(), timeoutMs);
  if (feedOut_ >= 0) {
    Drain(feedOut_, feedBuf_);
    for (const std::string& l : TakeLines(feedBuf_)) OnFeedLine(l);
  }
  for (size_t i = 0; i < agents_.size(); ++i) {
    Agent& a = agents_[i];
    if (a.out < 0) continue;
    Drain(a.out, a.buf);
    for (const std::string& l : TakeLines(a.buf)) OnAgentLine(int(i), l);
  }
  int status;
  pid_t p;
  while ((p = waitpid(-1, &status, WNOHANG)) > 0) {
    if (auto h = hostIds_.find(p); h != hostIds_.end()) {
      const int id = h->second;
      hostIds_.erase(h);
      OnEnded(id, status);
    } else if (auto w = wrappers_.find(p); w != wrappers_.end()) {
      Agent& a = agents_[size_t(w->second)];
      // What the agent said last (its process's end) comes before its own end.
      if (a.out >= 0) {
        Drain(a.out, a.buf);
        for (const std::string& l : TakeLines(a.buf)) OnAgentLine(w->second, l);
        close(a.out);
        a.out = -1;
      }
      if (a.in >= 0) close(a.in);
      a.in = -1;
      a.alive = false;
      // Processes of the namespace that never reported their end ended with it.
      for (auto& e : launched_)
        if (!e.second.ended && e.second.where != Where::Host && e.second.agent == w->second)
          OnEnded(e.first, status == 0 ? (SIGKILL) : status);
      if (!a.once && !draining_) AddFault("agent ended", "a shared pid namespace ended: " + StatusText(status));
      wrappers_.erase(w);
    } else if (auto x = aux_.find(p); x != aux_.end()) {
      const std::string what = x->second;
      aux_.erase(x);
      if (what.rfind("tape ", 0) == 0) {
        const int k = std::atoi(what.c_str() + 5);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          Say("the tape writer failed for day %d: %s", k, StatusText(status).c_str());
          std::exit(2);
        }
        const Ref& r = days_[size_t(k)];
        const pid_t q = Spawn({o_.reader, o_.lib, r.source, logs_ + "/ref" + std::to_string(k) + ".log", "--ref",
                               tapes_ + "/ref" + std::to_string(k)},
                              "-", logs_ + "/ref.err", logs_ + "/ref.err");
        aux_[q] = "ref " + std::to_string(k);
      } else if (what.rfind("ref ", 0) == 0) {
        const int k = std::atoi(what.c_str() + 4);
        Ref& r = days_[size_t(k)];
        std::ifstream log(logs_ + "/ref" + std::to_string(k) + ".log");
        std::string line, end;
        while (std::getline(log, line)) {
          if (line.rfind("D ", 0) == 0) r.day = uint32_t(std::stoul(line.substr(2)));
          if (line.rfind("E ", 0) == 0) end = line;
        }
        std::ifstream f(tapes_ + "/ref" + std::to_string(k), std::ios::binary | std::ios::ate);
        const std::streamsize size = f.tellg();
        f.seekg(0);
        r.hashes.resize(size_t(size) / 8);
        f.read(reinterpret_cast<char*>(r.hashes.data()), size);
        unlink((tapes_ + "/ref" + std::to_string(k)).c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end.rfind("E 0 ", 0) != 0 ||
            end.find("Complete,0,0") == std::string::npos || r.day == 0 || r.hashes.empty()) {
          Say("the file decode of day %d failed: %s %s", k, StatusText(status).c_str(), end.c_str());
          std::exit(2);
        }
        dayIndex_[r.day] = k;
        r.ready = true;
        if (o_.verbose) Say("day %d (%s) ready: %zu items", k, r.date.c_str(), r.hashes.size());
        // Old references are dropped (their runs are long over).
        if (k >= 8) std::vector<uint64_t>().swap(days_[size_t(k - 8)].hashes);
      } else if (what.rfind("stack ", 0) == 0) {
        // a stack dump ended; the reader it was taken of is killed by ReaderTick
      }
    }
  }
}

void Soak::OnEnded(int id, int status) {
  auto it = launched_.find(id);
  if (it == launched_.end() || it->second.ended) return;
  it->second.ended = true;
  it->second.status = status;
  if (id == feed_) {
    OnFeedEnded(status);
    return;
  }
  auto r = readerOf_.find(id);
  if (r != readerOf_.end()) {
    const int slot = r->second;
    readerOf_.erase(r);
    OnReaderEnded(slot, status);
  }
}

// ---- feed ----------------------------------------------------------------------------------------

void Soak::FeedCommand(const std::string& cmd) {
  if (feed_ < 0 || feedIn_ < 0) return;
  WriteAll(feedIn_, cmd + "\n");
  feedPending_.emplace_back(cmd, NowMs());
}

// Starts the feed on the current day's tape. behind: at a block before what its disk file holds
// (a restarted feed that is behind its readers).
void Soak::StartFeed(bool behind) {
  const Ref& r = days_[size_t(day_)];
  const std::string disk = disk_ + "/" + r.date + ".SOAK.qv1";
  struct stat st {};
  uint64_t onDisk = stat(disk.c_str(), &st) == 0 ? uint64_t(st.st_size) / 65536 : 0;
  uint64_t start = onDisk;
  // Half the restarts are far behind (3 to 5 s of writing before the feed is back where it was).
  if (behind && start > 0) start -= std::min<uint64_t>(start, Chance(0.5) ? Uni(25, 40) : Uni(0, 24));
  const int n = ++feedStarts_;
  const std::string in = work_ + "/feed" + std::to_string(n) + ".in",
                    out = work_ + "/feed" + std::to_string(n) + ".out";
  mkfifo(in.c_str(), 0600);
  mkfifo(out.c_str(), 0600);
  feedIn_ = open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  feedOut_ = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Where where = Chance(0.4) ? Where::Host : Chance(0.5) ? Where::Shared : Where::Own;
  if (!o_.pidNamespaces) where = Where::Host;
  const int agent = where == Where::Shared ? shared_[Uni(0, shared_.size() - 1)] : -1;
  feed_ = Launch(where, agent,
                 {o_.feedsim, "--feed", "SOAK", "--source", r.source, "--disk", disk, "--blocks",
                  std::to_string(o_.ring), "--keep-disk", "--start", std::to_string(start)},
                 in, out, logs_ + "/feed.err", 0);
  feedBuf_.clear();
  feedPending_.clear();
  feedSent_.clear();
  feedReady_ = false;
  feedStopped_ = false;
  feedStartedAt_ = NowMs();
  feedNext_ = uint32_t(start);
  ++n_["feed starts"];
  if (behind) n_["feed blocks behind"] += onDisk - start;
  Say("feed start %d (%s namespace) day %d at block %" PRIu64 " of %" PRIu64 " on disk", n, WhereName(where), day_,
      start, onDisk);
}

void Soak::OnFeedLine(const std::string& line) {
  if (line == "error disk") {
    ++n_["feed disk write failures"];
    return;
  }
  if (!feedReady_) {
    if (line.rfind("ready ", 0) == 0) {
      feedReady_ = true;
      feedReadyAt_ = NowMs();
      feedReadyTimes_.push_back(feedReadyAt_);
      FeedCommand("run " + std::to_string(o_.paceMs));
      return;
    }
    // Refused: the feed ends itself (exit 1). No room in /dev/shm is a fill's doing.
    const bool explained = line == "error open 3" && (shmFull_ || Overlap(shmFills_, feedStartedAt_, NowMs() + 1) > 0);
    if (explained) {
      ++n_["feed starts refused during a /dev/shm fill"];
      return;
    }
    // Why the shared pool could not be had is the last such line of the feed's standard error.
    std::string why;
    if (line == "error pool") {
      std::ifstream e(logs_ + "/feed.err");
      std::string l;
      while (std::getline(e, l))
        if (l.find("is not available") != std::string::npos) why = l;
    }
    if (why.find("too many users") != std::string::npos)
      AddFault("newcomer turned away", "the feed: " + why);
    else
      AddFault("feed refused to start", line + (why.empty() ? "" : ": " + why));
    return;
  }
  if (feedPending_.empty()) return;
  const std::string cmd = feedPending_.front().first;
  feedPending_.pop_front();
  if (cmd == "progress") {
    unsigned next = 0, blocks = 0;
    unsigned long long disk = 0, size = 0;
    if (std::sscanf(line.c_str(), "next %u of %u disk %llu size %llu", &next, &blocks, &disk, &size) == 4) {
      feedNext_ = next;
      feedBlocks_ = blocks;
      feedDisk_ = disk;
      feedSize_ = size;
      // (A feed that holds no tape has written no day.)
      if (blocks > 0 && next >= blocks && disk >= size && dayWrittenAt_ == 0) dayWrittenAt_ = NowMs();
    }
  } else if (cmd.rfind("newday", 0) == 0) {
    if (line != "ok") AddFault("feed day change failed", line);
  }
}

void Soak::OnFeedEnded(int status) {
  const int sig = EndSignal(status);
  const uint64_t now = NowMs();
  if (o_.verbose)
    Say("feed ended: %s%s", StatusText(status).c_str(),
        feedTermAt_ ? (" " + std::to_string(now - feedTermAt_) + " ms after its SIGTERM").c_str() : "");
  if (sig != 0 && !feedSent_.count(sig)) {
    // Its stack, which the feed writes to its standard error (the last one there).
    std::ifstream e(logs_ + "/feed.err");
    std::string line, stack;
    bool found = false;
    while (std::getline(e, line)) {
      if (line.find("fault, stack:") != std::string::npos) {
        stack.clear();
        found = true;
      }
      if (found && stack.size() < 2000) stack += "\n      " + line;
    }
    AddFault("feed crash", "the feed ended by " + StatusText(status) + " (not sent)" + stack);
  } else if (sig == 0 && !feedStopping_) {
    // A refused start ends with exit 1 (said why above); any other end is a fault.
    if (feedReady_) AddFault("feed ended", "the feed ended by itself: " + StatusText(status));
  }
  if (sig == SIGKILL) ++n_["feed killed by SIGKILL"];
  if (sig == SIGTERM) ++n_["feed ended by SIGTERM"];
  feed_ = -1;
  feedReady_ = false;
  feedStopped_ = false;
  feedTermAt_ = 0;
  if (feedIn_ >= 0) close(feedIn_);
  if (feedOut_ >= 0) close(feedOut_);
  feedIn_ = feedOut_ = -1;
  feedPending_.clear();
  feedRestartAt_ = now + (draining_ ? 0 : Uni(100, 2000));
}

void Soak::FeedTick(uint64_t now) {
  if (feed_ < 0) {
    if (!feedStopping_ && now >= feedRestartAt_) StartFeed(feedStarts_ > 0);
    return;
  }
  if (!feedReady_) {
    if (now - feedStartedAt_ > 30000) {
      AddFault("feed start hangs", "no ready line within 30 s");
      if (pid_t p = HostPidOf(feed_); p > 0) DumpStack(p, logs_ + "/feed" + std::to_string(feedStarts_) + ".stack");
      feedSent_.insert(SIGKILL);
      SignalLaunched(feed_, SIGKILL);
      feedStartedAt_ = now;  // once
    }
    return;
  }
  if (feedTermAt_ && now - feedTermAt_ > 10000) {
    // One SIGTERM ends a process that runs the shared pool (the library's promise).
    AddFault("SIGTERM did not end the process", "the feed still runs 10 s after its SIGTERM");
    if (pid_t p = HostPidOf(feed_); p > 0) DumpStack(p, logs_ + "/feed" + std::to_string(feedStarts_) + ".stack");
    feedSent_.insert(SIGKILL);
    SignalLaunched(feed_, SIGKILL);
    feedTermAt_ = now;
    return;
  }
  if (feedStopped_) {
    if (now >= feedContAt_) {
      SignalLaunched(feed_, SIGCONT);
      feedStopped_ = false;
    }
    return;
  }
  if (!feedPending_.empty() && now - feedPending_.front().second > 30000) {
    AddFault("feed does not answer", "no answer to " + feedPending_.front().first + " within 30 s");
    if (pid_t p = HostPidOf(feed_); p > 0) DumpStack(p, logs_ + "/feed" + std::to_string(feedStarts_) + ".stack");
    feedSent_.insert(SIGKILL);
    SignalLaunched(feed_, SIGKILL);
    feedPending_.clear();
    return;
  }
  if (feedPending_.empty() && now - lastProgress_ >= 300) {
    lastProgress_ = now;
    FeedCommand("progress");
  }
  // Some readers lag at the day's end: stopped a few blocks before it, they continue a moment after
  // the change (10 s at the latest).
  if (!draining_ && feedBlocks_ && feedNext_ + 3 >= feedBlocks_ && laggingDay_ != day_) {
    laggingDay_ = day_;
    const int n = int(Uni(2, 4));
    for (int i = 0; i < n; ++i) {
      std::vector<int> c;
      for (size_t s = 0; s < slots_.size(); ++s)
        if (slots_[s].running && !slots_[s].crowd && !slots_[s].run.stoppedAt && !slots_[s].run.termAt &&
            !slots_[s].run.sent.count(SIGKILL))
          c.push_back(int(s));
      if (c.empty()) break;
      const int slot = c[Uni(0, c.size() - 1)];
      Slot& sl = slots_[size_t(slot)];
      SignalLaunched(sl.run.launch, SIGSTOP);
      sl.run.stoppedAt = now;
      sl.restartAt = now + 10000;
      lagging_.push_back(slot);
      ++n_["readers stopped across a day change"];
    }
  }
  // The next day, once this one is written whole (to disk too) and its tape is ready.
  if (dayWrittenAt_ && !draining_ && Ready(day_ + 1) && feedPending_.empty()) {
    if (dayChangeAt_ == 0) dayChangeAt_ = dayWrittenAt_ + Uni(300, 2000);
    if (now >= dayChangeAt_) {
      // The readers stopped before the day's end continue a moment after the change.
      for (int slot : lagging_) {
        Slot& sl = slots_[size_t(slot)];
        if (sl.running && sl.run.stoppedAt) sl.restartAt = std::min(sl.restartAt, now + Uni(500, 2500));
      }
      lagging_.clear();
      const Ref& next = days_[size_t(day_ + 1)];
      dayChangedAt_.resize(size_t(day_) + 1);
      dayChangedAt_[size_t(day_)] = now;
      ++day_;
      FeedCommand("newday " + disk_ + "/" + next.date + ".SOAK.qv1 " + next.source);
      FeedCommand("run " + std::to_string(o_.paceMs));
      ++n_["day changes"];
      Say("day change to day %d (%s)", day_, next.date.c_str());
      dayWrittenAt_ = 0;
      dayChangeAt_ = 0;
      feedNext_ = 0;
      feedBlocks_ = 0;
      // Tape files of days long gone make room. A state of such a day that is resumed later finds
      // no tape: its refusal is the library's right answer (see Evaluate).
      if (day_ >= 4 && unlink(DiskPathOf(day_ - 4).c_str()) == 0) days_[size_t(day_ - 4)].diskRemovedAt = now;
    }
  }
  // The next days' tapes are made ahead (a sanitized tape writer and file decode take a while).
  while (!draining_ && days_.size() < size_t(day_) + 4) PrepareDay(int(days_.size()));
}

// ---- readers -------------------------------------------------------------------------------------

void Soak::StartReader(int s) {
  Slot& sl = slots_[size_t(s)];
  Run r;
  r.serial = ++serial_;
  r.log = logs_ + "/r" + std::to_string(s) + "." + std::to_string(r.serial) + ".log";
  r.err = logs_ + "/r" + std::to_string(s) + "." + std::to_string(r.serial) + ".err";
  r.start = NowMs();
  // In a storm the crowd comes each in a pid namespace of its own, and the readers restart each in
  // one of its own or in the soak's (where the dead of other namespaces can only be judged by
  // their heartbeats).
  if (stormRounds_ > 0)
    r.where = sl.crowd ? Where::Own : stormFirstRestart_ || Chance(0.5) ? Where::Host : Where::Own;
  else
    r.where = Chance(0.5) ? Where::Own : Chance(0.5) ? Where::Host : Where::Shared;
  if (!o_.pidNamespaces) r.where = Where::Host;
  const int agent = r.where == Where::Shared ? shared_[Uni(0, shared_.size() - 1)] : -1;
  std::vector<std::string> a{o_.reader, o_.lib};
  if (sl.hasState && !draining_) {
    r.resume = true;
    r.baseCount = sl.stateCount;
    r.baseHash = sl.stateHash;
    r.resumeDay = sl.stateDay;
    r.name = sl.state;
    a.insert(a.end(), {sl.state, r.log, "--base", std::to_string(sl.stateCount), std::to_string(sl.stateHash)});
    ++n_["reader runs resumed from a state"];
  } else {
    // Now and then a run with an empty name (the feed of the pool's first access server).
    // A storm's crowd waits for a feed that is not there: users of the shared pool that take no
    // reader slot and decode nothing.
    if (sl.crowd)
      r.name = "CROWD";
    else
      r.name = Chance(0.15) ? "" : "SOAK";
    a.insert(a.end(), {r.name, r.log});
    if (!draining_ && !sl.crowd && Chance(0.1)) {
      r.state = states_ + "/s" + std::to_string(r.serial) + ".qvs";
      a.insert(a.end(), {"--save-at", std::to_string(Uni(50000, o_.messages)), r.state});
    }
  }
  if (sl.hasState) {
    sl.hasState = false;
  }
  a.insert(a.end(), {"--gap-ms", std::to_string(std::min<uint32_t>(o_.silenceMs, 1500))});
  r.niced = Chance(0.15);
  r.launch = Launch(r.where, agent, a, "-", r.err, r.err, r.niced ? 19 : 0);
  if (r.launch < 0) {
    AddFault("set-up", "a reader could not be started");
    sl.restartAt = NowMs() + 1000;
    return;
  }
  readerOf_[r.launch] = s;
  sl.run = r;
  sl.running = true;
  ++n_["reader runs"];
  n_[std::string("reader runs in ") + WhereName(r.where) + " namespaces"]++;
  if (o_.verbose) Say("reader %d run %d (%s%s)", s, r.serial, WhereName(r.where), r.resume ? ", resumed" : "");
}

void Soak::OnReaderEnded(int s, int status) {
  Slot& sl = slots_[size_t(s)];
  sl.running = false;
  sl.run.end = NowMs();
  if (sl.run.stoppedAt) {
    sl.run.stops.push_back({sl.run.stoppedAt, sl.run.end});
    sl.run.stoppedAt = 0;
  }
  if (o_.verbose) Say("reader %d run %d ended: %s", s, sl.run.serial, StatusText(status).c_str());
  Evaluate(s, status);
  if (sl.run.gdb > 0) sl.run.gdb = -1;
  if (!draining_) sl.restartAt = NowMs() + (stormRounds_ > 0 ? 0 : Uni(0, 300));
  if (sl.hasState) sl.restartAt = NowMs() + Uni(200, 12000);
}

// Checks one ended run against the file decode of its tape.
void Soak::Evaluate(int s, int status) {
  Slot& sl = slots_[size_t(s)];
  Run& r = sl.run;
  const int sig = EndSignal(status);
  char whoText[128];
  std::snprintf(whoText, sizeof whoText, "%s %d run %d (%s namespace%s%s%s", sl.crowd ? "newcomer" : "reader", s,
                r.serial, WhereName(r.where), r.resume ? ", resumed" : "", r.name.empty() ? ", empty name" : "",
                r.name == "CROWD" ? ", waiting for another feed" : "");
  std::string who = std::string(whoText) + ")";
  if ((sig == SIGKILL || sig == SIGTERM) && r.sent.count(sig))
    ++n_[sig == SIGKILL ? "reader runs ended by SIGKILL" : "reader runs ended by SIGTERM"];
  if (sig != 0 && !r.sent.count(sig)) {
    std::string stack;
    std::ifstream e(r.err);
    std::string line;
    while (std::getline(e, line) && stack.size() < 1500) stack += "\n      " + line;
    AddFault("reader crash", std::string(who) + " ended by " + StatusText(status) + " (not sent)" + stack);
  }
  if (sig == 0 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    AddFault("reader exit", std::string(who) + " ended with " + StatusText(status));

  // The log.
  std::ifstream f(r.log);
  std::string line;
  std::set<uint32_t> days;
  struct Check {
    uint64_t count, hash, time;
  };
  std::string firstError;
  std::vector<Check> checks;
  std::vector<std::string> gaps;
  std::string lastStatus, refusal, endLine;
  uint64_t refusalAt = 0;
  bool saved = false, captured = false;
  uint64_t captureCount = 0, captureHash = 0;
  int result = 0;
  bool ended = false;
  uint64_t count = r.baseCount;
  while (std::getline(f, line)) {
    if (line.size() < 2 || line[1] != ' ') continue;
    std::istringstream in(line.substr(2));
    switch (line[0]) {
      case 'D': {
        uint32_t d = 0;
        in >> d;
        if (d) days.insert(d);
        break;
      }
      case 'C': {
        Check c{};
        if (in >> c.count >> c.hash >> c.time) checks.push_back(c);
        break;
      }
      case 'T': {
        uint64_t n, t;
        in >> n >> t;
        std::getline(in, lastStatus);
        if (!lastStatus.empty() && lastStatus[0] == ' ') lastStatus.erase(0, 1);
        if (lastStatus.rfind("Error,4294967292,", 0) == 0) {
          refusal = lastStatus;
          refusalAt = t;
        } else if (lastStatus.rfind("Error,", 0) == 0 && firstError.empty())
          firstError = lastStatus;
        break;
      }
      case 'G':
        gaps.push_back(line.substr(2));
        break;
      case 'V': {
        std::string what;
        uint64_t n = 0, h = 0, t = 0;
        in >> what >> n >> h >> t;
        if (what == "capture") {
          captured = true;
          captureCount = n;
          captureHash = h;
          checks.push_back({n, h, t});
        }
        if (what == "complete" && captured) saved = true;
        break;
      }
      case 'E': {
        Check c{};
        std::string res;
        in >> res >> c.count >> c.hash >> c.time;
        ended = true;
        endLine = line;
        result = std::atoi(res.c_str());
        count = c.count;
        checks.push_back(c);
        break;
      }
      default:
        break;
    }
  }
  if (sig == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !ended)
    AddFault("reader exit", std::string(who) + " ended without its end line");
  if (!checks.empty()) count = std::max(count, checks.back().count);

  // The tape: the date the run saw (a resumed run's is its state's).
  if (days.size() > 1) AddFault("two tapes in one run", std::string(who) + " saw two tape dates");
  uint32_t day = days.empty() ? r.resumeDay : *days.begin();
  // Its tape, and whether the feed moved on from it while the run lasted.
  if (day && dayIndex_.count(day)) {
    const int k = dayIndex_[day];
    who = std::string(whoText) + ", tape " + days_[size_t(k)].date;
    if (size_t(k) < dayChangedAt_.size() && dayChangedAt_[size_t(k)] && dayChangedAt_[size_t(k)] <= r.end)
      who += ", its day changed at " + std::to_string(int(At(dayChangedAt_[size_t(k)]))) + " s";
    who += ")";
  }
  const Ref* ref = nullptr;
  if (day) {
    auto it = dayIndex_.find(day);
    if (it != dayIndex_.end() && !days_[size_t(it->second)].hashes.empty()) ref = &days_[size_t(it->second)];
  }
  uint64_t verified = r.baseCount;
  if (count > r.baseCount && !ref) {
    if (!day)
      AddFault("messages without a tape", std::string(who) + " delivered items without a tape date");
    else
      ++n_["reader runs not compared (reference dropped)"];
  }
  if (ref) {
    const std::vector<uint64_t>& h = ref->hashes;
    for (const Check& c : checks) {
      if (c.count <= r.baseCount) continue;
      if (c.count > h.size() || h[c.count - 1] != c.hash) {
        char d[400];
        const int k = dayIndex_[day];
        char when[96] = "";
        if (size_t(k) < dayChangedAt_.size() && dayChangedAt_[size_t(k)] && c.time >= dayChangedAt_[size_t(k)])
          std::snprintf(when, sizeof when, ", %.1f s after the feed moved on to the next day",
                        double(c.time - dayChangedAt_[size_t(k)]) / 1000);
        std::snprintf(d, sizeof d,
                      "%s: items up to %" PRIu64 " differ from the file decode of %s (%zu items; %" PRIu64
                      " were the same)%s%s%s",
                      who.c_str(), c.count, ref->date.c_str(), h.size(), verified, when,
                      firstError.empty() ? "" : "; first error: ", firstError.c_str());
        AddFault("messages differ from the file decode", d);
        break;
      }
      verified = std::max(verified, c.count);
    }
    itemsCompared_ += verified - r.baseCount;
    if (ended && (result == 0 || lastStatus == "Complete,0,0") && count != h.size()) {
      char d[320];
      std::snprintf(d, sizeof d, "%s ended with result %d, last status %s, after %" PRIu64 " of %zu items", who.c_str(),
                    result, lastStatus.c_str(), count, h.size());
      AddFault(count < h.size() ? "run ended as complete without the whole tape" : "run delivered more than the tape",
               d);
    }
    if (ended && result == 0 && count == h.size()) ++n_["reader runs complete and exact"];
  } else if (ended && result == 0) {
    if (count == 0)
      AddFault("run ended as complete without the whole tape", std::string(who) + ": result 0 with nothing delivered");
  }
  if (ended && result != 0) {
    if (result == 9 && r.state.size()) {
      ++n_[saved ? "states saved" : "state saves failed"];
      if (saved) {
        sl.hasState = true;
        sl.state = r.state;
        sl.stateCount = captureCount;
        sl.stateHash = captureHash;
        sl.stateDay = day;
      }
    } else if (result == -4) {
      // A refusal: only a disk file that a full disk left short is a reason here.
      const bool disk =
          refusal.find("tape file on disk") != std::string::npos &&
          (refusal.find("ends at byte") != std::string::npos || refusal.find("fewer than the") != std::string::npos);
      const bool filled = Overlap(diskFills_, r.start, r.end + 1) > 0 || diskFull_;
      const bool dayOver = day && dayIndex_.count(day) && dayIndex_[day] < day_;
      // The soak itself removed the day's tape file (days four back make room) before the run
      // looked for it: "tape not found" is the library's right answer.
      bool removed = false;
      if (day && dayIndex_.count(day)) {
        const int k = dayIndex_[day];
        const uint64_t at = days_[size_t(k)].diskRemovedAt;
        removed = at != 0 && at <= refusalAt && refusal.find(DiskPathOf(k) + ": tape not found") != std::string::npos;
      }
      if (disk && filled) {
        ++n_["reader runs refused after a disk fill (expected)"];
      } else if (removed) {
        ++n_["reader runs refused, tape file removed (expected)"];
      } else if (refusal.find("too many users") != std::string::npos) {
        AddFault("newcomer turned away", std::string(who) + ": " + refusal);
      } else if (dayOver && r.resume) {
        AddFault("state of a day that changed refused", std::string(who) + ": " + refusal);
      } else if (dayOver) {
        AddFault("run of a day that changed refused", std::string(who) + ": " + refusal);
      } else {
        AddFault("run refused", std::string(who) + ": " + (refusal.empty() ? lastStatus : refusal));
      }
    } else {
      AddFault("run result", std::string(who) + ": " + endLine);
    }
  }

  // Silences: a callback gap longer than the waiting reports allow, less the time the reader was
  // stopped or waited for a processor.
  for (const std::string& g : gaps) {
    std::istringstream in(g);
    uint64_t from = 0, to = 0, queued = 0, n = 0;
    in >> from >> to >> queued >> n;
    std::string texts;
    std::getline(in, texts);
    if (to <= from) continue;
    // The waiting reports come in every state of the feed (absent, dead, restarted, stopped), so
    // only the reader's own stops excuse a gap.
    const uint64_t excused = Overlap(r.stops, from, to, 150);
    const uint64_t dur = to - from;
    const uint64_t net = dur > queued + excused ? dur - queued - excused : 0;
    if (net <= o_.silenceMs) continue;
    bool afterRestart = false;
    for (uint64_t t : feedReadyTimes_) afterRestart = afterRestart || (t + 3000 >= from && t <= to);
    char d[400];
    std::snprintf(d, sizeof d,
                  "%s: no callback for %" PRIu64 " ms (%" PRIu64 " ms net of %" PRIu64 " ms queued and %" PRIu64
                  " ms stopped) from %.3f s:%s",
                  who.c_str(), dur, net, queued, excused, At(from), texts.c_str());
    AddFault(afterRestart ? "silence after a feed restart" : "silence", d);
  }
}

// Stack dump of a process that hangs (gdb, when there is one), for the report.
void Soak::DumpStack(pid_t pid, const std::string& to) {
  // A few are enough to see a hang, and each holds the soak up for a while.
  if (access("/usr/bin/gdb", X_OK) != 0 || ++stacks_ > 6) return;
  const pid_t g =
      Spawn({"/usr/bin/gdb", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"}, "-", to, to);
  if (g > 0) aux_[g] = "stack";
  // gdb has attached (or given up) by the time it ends; wait a bounded time for it.
  const uint64_t end = NowMs() + 20000;
  int st;
  while (NowMs() < end && waitpid(g, &st, WNOHANG) == 0) SleepMs(50);
  if (NowMs() >= end) kill(g, SIGKILL);
  aux_.erase(g);
  // The main thread's frames (gdb lists it last) go to the report.
  std::ifstream f(to);
  std::string line;
  std::vector<std::string> frames;
  while (std::getline(f, line)) {
    if (line.rfind("Thread ", 0) == 0) frames.clear();
    if (line.rfind("#", 0) == 0 && frames.size() < 14) frames.push_back(line.substr(0, 150));
  }
  Say("stack of %d (main thread):", int(pid));
  for (const std::string& fr : frames) std::printf("      %s\n", fr.c_str());
}

void Soak::ReaderTick(uint64_t now) {
  for (size_t s = 0; s < slots_.size(); ++s) {
    Slot& sl = slots_[s];
    if (!sl.running) {
      if (!draining_ && !sl.crowd && now >= sl.restartAt) StartReader(int(s));
      continue;
    }
    Run& r = sl.run;
    if (r.stoppedAt && now >= sl.restartAt) {
      SignalLaunched(r.launch, SIGCONT);
      r.stops.push_back({r.stoppedAt, now});
      r.stoppedAt = 0;
    }
  }
  // A reader that writes nothing for a long time while it is not stopped is stuck: a silence
  // that never ends. Its stack is taken and it is killed.
  if (now - lastStuckCheck_ < 1000) return;
  lastStuckCheck_ = now;
  for (size_t s = 0; s < slots_.size(); ++s) {
    Slot& sl = slots_[s];
    Run& r = sl.run;
    if (!sl.running || r.stoppedAt || r.stuckReported) continue;
    if (r.termAt && now - r.termAt > 10000) {
      // One SIGTERM ends a process that runs the shared pool (the library's promise).
      r.stuckReported = true;
      char d[160];
      std::snprintf(d, sizeof d, "reader %zu run %d (%s namespace) still runs 10 s after its SIGTERM", s, r.serial,
                    WhereName(r.where));
      AddFault("SIGTERM did not end the process", d);
      if (pid_t p = HostPidOf(r.launch); p > 0) DumpStack(p, r.log + ".stack");
      r.sent.insert(SIGKILL);
      SignalLaunched(r.launch, SIGKILL);
      continue;
    }
    struct stat st {};
    if (stat(r.log.c_str(), &st) != 0) continue;
    const uint64_t mtimeMs = uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    const uint64_t nowReal = uint64_t(rt.tv_sec) * 1000 + uint64_t(rt.tv_nsec) / 1000000;
    uint64_t lastStop = 0;
    for (const Window& w : r.stops) lastStop = std::max(lastStop, w.to);
    if (nowReal < mtimeMs + 15000 || now < lastStop + 15000 || now < r.start + 15000) continue;
    // A reader that waits for a processor (a starved one: running state) is not stuck.
    const pid_t p = HostPidOf(r.launch);
    if (p > 0) {
      std::ifstream f("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(f, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') continue;
    }
    r.stuckReported = true;
    char d[200];
    std::snprintf(d, sizeof d, "reader %zu run %d (%s namespace): no callback for %" PRIu64 " s", s, r.serial,
                  WhereName(r.where), (nowReal - mtimeMs) / 1000);
    AddFault("reader stuck", d);
    if (p > 0) DumpStack(p, r.log + ".stack");
    r.sent.insert(SIGKILL);
    SignalLaunched(r.launch, SIGKILL);
  }
}

// ---- chaos ---------------------------------------------------------------------------------------

// Occupied user slots of the shared pool (its body follows one page: 64 slots of 16 bytes at
// offset 143,384, the process id at 4 in each), for the verbose report; -1 when it cannot be read.
int PoolUsers() {
  const int fd = open("/dev/shm/QvSharedPool.MMF", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> slots(64 * 16);
  const bool ok = pread(fd, slots.data(), slots.size(), off_t(page + 143384)) == ssize_t(slots.size());
  close(fd);
  if (!ok) return -1;
  int n = 0;
  for (int i = 0; i < 64; ++i) {
    uint32_t pid;
    std::memcpy(&pid, &slots[size_t(i) * 16 + 4], 4);
    n += pid != 0;
  }
  return n;
}

// Fills the file system of dir (writes a file until no room is left), or frees it.
void Soak::Fill(const std::string& dir, bool on, bool shm) {
  const std::string path = dir + "/soak-fill";
  if (!on) {
    unlink(path.c_str());
    return;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::vector<char> zeros(1 << 20, 1);
  struct statvfs v {};
  if (fstatvfs(fd, &v) == 0) {
    uint64_t room = uint64_t(v.f_bavail) * v.f_frsize;
    while (room > 0) {
      const ssize_t w = write(fd, zeros.data(), std::min<uint64_t>(room, zeros.size()));
      if (w <= 0) break;
      room -= uint64_t(w);
    }
    while (write(fd, zeros.data(), 4096) > 0) {
    }
  }
  close(fd);
  (void)shm;
}

void Soak::Chaos(uint64_t now) {
  if (draining_) return;
  auto running = [&](bool andNotStopped) {
    std::vector<int> c;
    for (size_t s = 0; s < slots_.size(); ++s)
      if (slots_[s].running &&
          (!andNotStopped || (!slots_[s].run.stoppedAt && !slots_[s].run.termAt && !slots_[s].run.sent.count(SIGKILL))))
        c.push_back(int(s));
    return c;
  };
  // Storms: a crowd of newcomers joins the readers (the shared pool then holds 62 of its 64
  // users), then every reader and newcomer is killed at once, a few times in a row, the readers
  // each restarted at once in a pid namespace of its own (a supervisor of containers restarting
  // its crashed clients) into a pool full of the dead. A round comes once the readers started
  // since the last one are in the shared pool (their run has begun: their log holds a status
  // line), or after 1.5 s (6 s for the crowd).
  if (now >= nextStorm_) {
    stormRounds_ = int(Uni(3, 4));
    stormLast_ = now;
    stormFirst_ = true;
    stormNext_ = now + 100;
    ++n_["storms"];
    Say("storm: %d newcomers join, then every reader is killed %d times in a row", crowd_, stormRounds_);
    for (size_t s = 0; s < slots_.size(); ++s)
      if (slots_[s].crowd && !slots_[s].running) StartReader(int(s));
    stormJoinBy_ = NowMs() + 6000;  // the crowd's time to join counts from its last start
    nextStorm_ = now + Exp(20000) + 10000;
  }
  if (stormRounds_ > 0 && now >= stormNext_) {
    bool joined = true;
    for (const Slot& sl : slots_) {
      if (!sl.running || sl.run.start < stormLast_) continue;
      std::ifstream f(sl.run.log);
      std::string head(256, '\0');
      f.read(&head[0], 256);
      joined = joined && head.find("\nT ") != std::string::npos;
    }
    if (joined || now >= (stormFirst_ ? stormJoinBy_ : stormLast_ + 1500)) {
      if (o_.verbose) Say("storm round: %d users in the shared pool", PoolUsers());
      for (int s : running(false)) {
        slots_[size_t(s)].run.sent.insert(SIGKILL);
        SignalLaunched(slots_[size_t(s)].run.launch, SIGKILL);
      }
      ++n_["storm rounds"];
      --stormRounds_;
      stormLast_ = now;
      stormFirstRestart_ = stormFirst_;
      stormFirst_ = false;
      stormNext_ = now + 250;
    }
  }
  if (now >= nextKill_) {
    nextKill_ = now + Exp(1200);
    const std::vector<int> c = running(true);
    if (!c.empty()) {
      Run& r = slots_[size_t(c[Uni(0, c.size() - 1)])].run;
      const int sig = Chance(0.4) ? SIGTERM : SIGKILL;
      r.sent.insert(sig);
      if (sig == SIGTERM) r.termAt = now;
      SignalLaunched(r.launch, sig);
      ++n_[sig == SIGTERM ? "reader SIGTERMs" : "reader SIGKILLs"];
    }
  }
  if (now >= nextStop_) {
    nextStop_ = now + Exp(2500);
    const std::vector<int> c = running(true);
    if (!c.empty()) {
      Slot& sl = slots_[size_t(c[Uni(0, c.size() - 1)])];
      SignalLaunched(sl.run.launch, SIGSTOP);
      sl.run.stoppedAt = now;
      sl.restartAt = now + Uni(100, 3000);
      ++n_["reader stops"];
    }
  }
  if (now >= nextFeedKill_) {
    nextFeedKill_ = now + Exp(10000) + 2000;
    if (feed_ >= 0 && feedReady_ && feedSent_.empty()) {
      const int sig = Chance(0.4) ? SIGTERM : SIGKILL;
      feedSent_.insert(sig);
      if (feedStopped_ && sig == SIGTERM) {
        SignalLaunched(feed_, SIGCONT);
        feedStopped_ = false;
      }
      if (sig == SIGTERM) feedTermAt_ = now;
      SignalLaunched(feed_, sig);
      Say("feed %s", sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    }
  }
  if (now >= nextFeedStop_) {
    nextFeedStop_ = now + Exp(10000) + 2000;
    if (feed_ >= 0 && feedReady_ && !feedStopped_ && feedSent_.empty()) {
      SignalLaunched(feed_, SIGSTOP);
      feedStopped_ = true;
      feedStopT_ = now;
      feedContAt_ = now + Uni(200, 2500);
      ++n_["feed stops"];
    }
  }
  if (shmFull_ && now >= shmFreeAt_) {
    Fill("/dev/shm", false, true);
    shmFull_ = false;
    shmFills_.back().to = now;
  }
  if (o_.shmFills && !shmFull_ && now >= nextShm_) {
    nextShm_ = now + Exp(15000) + 3000;
    Fill("/dev/shm", true, true);
    shmFull_ = true;
    shmFreeAt_ = now + Uni(500, 5000);
    shmFills_.push_back({now, shmFreeAt_});
    ++n_["/dev/shm fills"];
  }
  if (diskFull_ && now >= diskFreeAt_) {
    Fill(disk_, false, false);
    diskFull_ = false;
    diskFills_.back().to = now;
  }
  if (!diskFull_ && now >= nextDisk_) {
    nextDisk_ = now + Exp(15000) + 3000;
    Fill(disk_, true, false);
    diskFull_ = true;
    diskFreeAt_ = now + Uni(500, 6000);
    diskFills_.push_back({now, diskFreeAt_});
    ++n_["disk fills"];
  }
}

void Soak::EndEverything() {
  draining_ = true;
  feedStopping_ = true;
  for (Slot& sl : slots_) {
    if (!sl.running) continue;
    sl.run.sent.insert(SIGKILL);
    SignalLaunched(sl.run.launch, SIGKILL);  // a stopped process ends too
  }
  if (feed_ >= 0) {
    feedSent_.insert(SIGKILL);
    SignalLaunched(feed_, SIGKILL);
  }
  const uint64_t by = NowMs() + 10000;
  for (;;) {
    Pump(10);
    bool any = feed_ >= 0;
    for (const Slot& sl : slots_) any = any || sl.running;
    if (!any || NowMs() > by) break;
  }
}

int Soak::Main() {
  signal(SIGPIPE, SIG_IGN);
  // Asked to stop (a scheduler's SIGTERM, a Ctrl-C, a closed terminal): the soak ends early, but
  // checks what ran, sums it up and cleans up.
  struct sigaction stop {};
  stop.sa_handler = &AskedToStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &stop, nullptr);
  // On a loaded machine the harness keeps its schedule (stops end on time, every process is
  // reaped and restarted at once): it and its agents run a little ahead of the processes under
  // test, which run at the usual niceness.
  setpriority(PRIO_PROCESS, 0, kHarnessNice);
  if (!SetUp()) {
    TearDown();
    return 77;
  }
  t0_ = NowMs();
  Say("qv_soak: seed %" PRIu64 ", %" PRIu64 " s, %d readers, %" PRIu64
      " messages a day, a block every %u ms, ring of %u "
      "blocks",
      o_.seed, o_.seconds, o_.readers, o_.messages, o_.paceMs, o_.ring);
  for (int i = 0; i < o_.sharedNamespaces; ++i) {
    const int a = StartAgent(false);
    if (a < 0) {
      Say("cannot start a pid namespace");
      TearDown();
      return 2;
    }
    shared_.push_back(a);
  }
  for (int k = 0; k < 4; ++k) PrepareDay(k);
  while (!Ready(0) && !Interrupted()) {
    Pump(20);
    if (NowMs() - t0_ > 300000) {
      Say("day 0 was not prepared in 5 minutes");
      TearDown();
      return 2;
    }
  }
  // The crowd of a storm: with the readers and the feed, 62 of the pool's 64 users.
  crowd_ = std::max(0, 61 - o_.readers);
  slots_.resize(size_t(o_.readers + crowd_));
  for (int i = o_.readers; i < o_.readers + crowd_; ++i) slots_[size_t(i)].crowd = true;
  const uint64_t begin = NowMs();
  feedRestartAt_ = begin;
  for (size_t s = 0; s < slots_.size(); ++s) slots_[s].restartAt = begin + 300 + s * 40;  // crowd: never
  nextKill_ = begin + 3000;
  nextStop_ = begin + 3000;
  nextFeedKill_ = begin + Uni(4000, 12000);
  nextFeedStop_ = begin + Uni(3000, 10000);
  nextShm_ = begin + Uni(3000, 15000);
  nextDisk_ = begin + Uni(3000, 15000);
  nextStorm_ = begin + Uni(5000, 12000);
  const uint64_t end = begin + o_.seconds * 1000;
  uint64_t lastReport = begin;
  while (NowMs() < end && !Interrupted()) {
    Pump(10);
    const uint64_t now = NowMs();
    FeedTick(now);
    ReaderTick(now);
    Chaos(now);
    if (now - lastReport >= 30000) {
      lastReport = now;
      Say("%" PRIu64 " reader runs, %" PRIu64 " feed starts, %" PRIu64 " day changes, %zu fault kinds",
          n_["reader runs"], n_["feed starts"], n_["day changes"], faults_.size());
    }
  }

  // The end: no more faults made; every process continues, the fills go, the day is written to its
  // end at speed, and every reader ends its run.
  draining_ = true;
  if (!Interrupted()) Say("draining: the day is written to its end, every reader ends its run");
  for (Slot& sl : slots_) {
    if (sl.running && sl.run.stoppedAt) {
      SignalLaunched(sl.run.launch, SIGCONT);
      sl.run.stops.push_back({sl.run.stoppedAt, NowMs()});
      sl.run.stoppedAt = 0;
    }
    // A storm's newcomers wait for a feed that never comes: they are ended.
    if (sl.running && sl.crowd && !sl.run.sent.count(SIGKILL)) {
      sl.run.sent.insert(SIGTERM);
      sl.run.termAt = NowMs();
      SignalLaunched(sl.run.launch, SIGTERM);
    }
  }
  if (feed_ >= 0 && feedStopped_) {
    SignalLaunched(feed_, SIGCONT);
    feedStopped_ = false;
  }
  if (shmFull_) {
    Fill("/dev/shm", false, true);
    shmFull_ = false;
    shmFills_.back().to = NowMs();
  }
  if (diskFull_) {
    Fill(disk_, false, false);
    diskFull_ = false;
    diskFills_.back().to = NowMs();
  }
  bool fast = false;
  const uint64_t drainEnd = NowMs() + 180000;
  while (!Interrupted()) {
    Pump(10);
    const uint64_t now = NowMs();
    FeedTick(now);
    ReaderTick(now);
    if (feed_ >= 0 && feedReady_ && !fast && feedPending_.empty()) {
      FeedCommand("pause");
      FeedCommand("run 20");
      fast = true;
    }
    if (feed_ < 0) fast = false;
    bool any = false;
    for (const Slot& sl : slots_) any = any || sl.running;
    if (!any) break;
    if (now > drainEnd) {
      for (size_t s = 0; s < slots_.size(); ++s) {
        Slot& sl = slots_[s];
        if (!sl.running) continue;
        AddFault("reader did not end", "reader " + std::to_string(s) + " run " + std::to_string(sl.run.serial) +
                                           " still runs 3 minutes after the soak stopped making faults");
        if (pid_t p = HostPidOf(sl.run.launch); p > 0) DumpStack(p, sl.run.log + ".stack");
        sl.run.sent.insert(SIGKILL);
        SignalLaunched(sl.run.launch, SIGKILL);
      }
      const uint64_t kill = NowMs() + 10000;
      while (NowMs() < kill) {
        Pump(10);
        bool left = false;
        for (const Slot& sl : slots_) left = left || sl.running;
        if (!left) break;
      }
      break;
    }
  }
  const uint64_t faultSeconds = (std::min(NowMs(), end) - begin) / 1000;
  if (Interrupted()) {
    Say("stopped by %s: every process is ended now", StopSignalName());
    EndEverything();
  }
  // The feed ends by its exit command (it removes its cache object).
  feedStopping_ = true;
  if (feed_ >= 0) {
    FeedCommand("exit");
    const uint64_t by = NowMs() + 30000;
    while (feed_ >= 0 && NowMs() < by) Pump(10);
    if (feed_ >= 0) {
      AddFault("feed did not end", "the feed did not end within 30 s of its exit command");
      feedSent_.insert(SIGKILL);
      SignalLaunched(feed_, SIGKILL);
      while (feed_ >= 0) Pump(10);
    }
  }
  for (Agent& a : agents_)
    if (a.alive && a.in >= 0) {
      close(a.in);
      a.in = -1;
    }
  const uint64_t by = NowMs() + 20000;
  while (!wrappers_.empty() && NowMs() < by) Pump(10);
  for (auto& w : wrappers_) kill(w.first, SIGKILL);
  while (!wrappers_.empty()) Pump(10);

  // Nothing is left in /dev/shm but the shared pool (which the library never removes), unless the
  // soak ended the feed itself.
  std::string left;
  if (DIR* d = Interrupted() ? nullptr : opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || n == "QvSharedPool.MMF") continue;
      left += " " + n;
    }
    closedir(d);
  }
  if (!left.empty()) AddFault("left in /dev/shm", "at the end /dev/shm holds" + left);

  // Figures.
  const double seconds = At(NowMs());
  std::printf("\nqv_soak summary (seed %" PRIu64 ", %.0f s of faults, %.0f s in all):\n", o_.seed,
              double(Interrupted() ? faultSeconds : o_.seconds), seconds);
  if (Interrupted())
    std::printf("stopped by %s after %" PRIu64 " s of the %" PRIu64
                " s asked: the soak is not complete (the runs so far are checked)\n",
                StopSignalName(), faultSeconds, o_.seconds);
  n_["items compared with the file decode"] = itemsCompared_;
  for (const auto& e : n_) std::printf("  %-52s %" PRIu64 "\n", e.first.c_str(), e.second);
  uint64_t shmMs = 0, diskMs = 0;
  for (const Window& w : shmFills_) shmMs += w.to - w.from;
  for (const Window& w : diskFills_) diskMs += w.to - w.from;
  std::printf("  %-52s %.1f\n", "/dev/shm full (s)", double(shmMs) / 1000);
  std::printf("  %-52s %.1f\n", "disk full (s)", double(diskMs) / 1000);
  if (faults_.empty()) {
    std::printf("faults: none\n");
  } else {
    std::printf("faults by kind (count, first seen at, first example):\n");
    for (const auto& f : faults_)
      std::printf("  %-44s %5d  at %7.1f s  %s\n", f.first.c_str(), f.second.count, At(f.second.first),
                  f.second.example.c_str());
  }
  std::fflush(stdout);
  TearDown();
  if (faults_.empty() && Interrupted()) {
    // No fault found, but no whole soak either: it ends the way the signal ends a process.
    signal(g_stopSignal, SIG_DFL);
    raise(g_stopSignal);
  }
  return faults_.empty() ? 0 : 1;
}

// The value of a numeric option: a whole number from lo to hi, in decimal digits. Anything else
// (a word, a sign, a fraction, a number out of range) is refused: the soak says why and exits 2.
uint64_t NumberOption(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  bool ok = !text.empty() && text.size() <= 20;
  for (char c : text) {
    if (!ok) break;
    if (c < '0' || c > '9' || v > (UINT64_MAX - uint64_t(c - '0')) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + uint64_t(c - '0');
  }
  if (!ok || v < lo || v > hi) {
    std::fprintf(stderr, "qv_soak: %s: \"%s\" is not a whole number from %" PRIu64 " to %" PRIu64 "\n",
                 option.c_str(), text.c_str(), lo, hi);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  o.self = n > 0 ? std::string(self, size_t(n)) : argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qv_soak: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--agent") {
      const bool once = i + 1 < argc && std::string(argv[i + 1]) == "--once";
      return RunAgent(once);
    } else if (a == "--seconds") {
      o.seconds = NumberOption(a, next(), 1, 100000000);
    } else if (a == "--seed") {
      o.seed = NumberOption(a, next(), 0, UINT64_MAX);
    } else if (a == "--readers") {
      // With the feed and a storm's newcomers, 62 of the shared pool's 64 users.
      o.readers = int(NumberOption(a, next(), 1, 61));
    } else if (a == "--messages") {
      // At least what a run saving its state may deliver before it saves (50,000); at most what the
      // tape writer writes.
      o.messages = NumberOption(a, next(), 50000, 4000000000u);
    } else if (a == "--pace-ms") {
      o.paceMs = uint32_t(NumberOption(a, next(), 1, 60000));
    } else if (a == "--ring") {
      o.ring = uint32_t(NumberOption(a, next(), 2, 512));
    } else if (a == "--silence-ms") {
      o.silenceMs = uint32_t(NumberOption(a, next(), 1, 600000));
    } else if (a == "--namespaces") {
      o.sharedNamespaces = int(NumberOption(a, next(), 1, 16));
    } else if (a == "--no-shm-fills") {
      o.shmFills = false;
    } else if (a == "--one-pid-namespace") {
      o.pidNamespaces = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--lib") {
      o.lib = next();
    } else if (a == "--feedsim") {
      o.feedsim = next();
    } else if (a == "--reader") {
      o.reader = next();
    } else if (a == "--tapewriter") {
      o.tapewriter = next();
    } else {
      std::fprintf(stderr,
                   "usage: qv_soak [--seconds N] [--seed N] [--readers N] [--messages N] [--pace-ms MS] [--ring N]\n"
                   "               [--silence-ms MS] [--namespaces N] [--no-shm-fills] [--one-pid-namespace] [--keep] [--verbose]\n"
                   "               [--lib PATH] [--feedsim PATH] [--reader PATH] [--tapewriter PATH]\n");
      return 2;
    }
  }
  Soak soak(o);
  return soak.Main();
}
