// Test support for a live feed with its readers as separate processes (qv_live_reader) on the test
// feed (qv_feedsim), each started as a user starts it, optionally inside pid namespaces of its own
// (containers that share /dev/shm): a command prefix puts a process there. Readers' events are
// compared with a decode of the tape file.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "live_feed_fixture.h"

namespace livetest {

// Reads the child's lines until one starts with prefix (returned); empty after timeoutMs.
inline std::string AwaitLine(Child& c, const std::string& prefix, int timeoutMs) {
  const uint64_t end = NowMs() + uint64_t(timeoutMs);
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= end) return "";
    const std::string line = c.ReadLine(int(end - now));
    if (line.empty()) return "";
    if (line.rfind(prefix, 0) == 0) return line;
  }
}

// The events file of a qv_live_reader run.
inline std::vector<Ev> ReadEventsFile(const std::string& path) {
  std::vector<Ev> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    Ev e;
    std::string field;
    std::getline(in, field, '\t');
    e.type = std::stoi(field);
    std::getline(in, field, '\t');
    e.status = std::stoi(field);
    std::getline(in, field, '\t');
    e.data = std::stoi(field);
    std::getline(in, field, '\t');
    e.interval = uint32_t(std::stoul(field));
    std::getline(in, field, '\t');
    e.ms = uint32_t(std::stoul(field));
    std::getline(in, e.text);
    out.push_back(e);
  }
  return out;
}

// ---- processes and pid namespaces ----------------------------------------------------------

// The inode of process pid's pid namespace (0 when it cannot be read).
inline uint64_t PidNamespaceOf(pid_t pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// Host pids of the processes whose parent is `parent`.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (in >> state >> ppid && ppid == parent) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// The host pid of the process that is `nsPid` in pid namespace `ns` (0 when there is none).
inline pid_t HostPidIn(uint64_t ns, uint32_t nsPid) {
  pid_t found = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || PidNamespaceOf(pid) != ns) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream in(line.substr(6));
      uint32_t v = 0, last = 0;
      while (in >> v) last = v;
      if (last == nsPid) found = pid;
    }
    if (found) break;
  }
  closedir(d);
  return found;
}

// Waits until process pid has a child (the first process of a namespace that unshare made).
inline pid_t AwaitChildOf(pid_t parent, int timeoutMs = 10000) {
  const uint64_t end = NowMs() + uint64_t(timeoutMs);
  while (NowMs() < end) {
    const std::vector<pid_t> c = ChildrenOf(parent);
    if (!c.empty()) return c.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Command prefixes. A process as the first process (pid 1) of a pid namespace of its own:
using shmtest::NewPidNamespace;
// A process inside the pid (and mount) namespace of process `member` (host pid), taking that
// namespace's next free id, or id `nsPid` when it is free (the namespace's /proc/sys/kernel/
// ns_last_pid is set just before the process is made; with no command, that is all it does). With
// `orphaned`, its parent never waits for it: ended, it stays a zombie.
inline std::vector<std::string> InNamespaceOf(pid_t member, uint32_t nsPid = 0, bool orphaned = false) {
  std::vector<std::string> a{"/usr/bin/nsenter", "-t", std::to_string(member), "-p", "-m", "/bin/sh", "-c"};
  std::string script;
  if (nsPid > 1) script += "echo " + std::to_string(nsPid - 1) + " > /proc/sys/kernel/ns_last_pid; ";
  script += orphaned ? "\"$@\" & exec sleep 100000" : "[ $# -eq 0 ] || \"$@\"; exit $?";
  a.push_back(script);
  a.push_back("sh");
  return a;
}
inline std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using shmtest::PidNamespacesAvailable;

// ---- the fixture ---------------------------------------------------------------------------

// A reader process and the file its events go to.
struct ReaderProc {
  std::unique_ptr<Child> proc;
  std::string events;
};

class LiveProcesses : public LiveFixture {
 protected:
  void SetUp() override {
    LiveFixture::SetUp();
    signal(SIGPIPE, SIG_IGN);  // a feed that refused to start must fail the test, not end it
  }
  void TearDown() override {
    readers_.clear();  // kills what is still running
    for (const std::string& f : files_) unlink(f.c_str());
    LiveFixture::TearDown();
  }

  // Starts the feed with a command prefix (none: in this namespace); "ready <pid>" is its pid as
  // it sees it, returned (-1 when it did not start).
  int StartFeedIn(const std::vector<std::string>& prefix, const std::vector<std::string>& extra) {
    std::vector<std::string> a =
        Cat(prefix, {QV_FEEDSIM, "--pool", pool_, "--feed", feed_, "--source", src_, "--disk", disk_});
    a.insert(a.end(), extra.begin(), extra.end());
    feedProc_ = std::make_unique<Child>();
    if (!feedProc_->Start(a)) return -1;
    const std::string ready = feedProc_->ReadLine();
    if (ready.rfind("ready ", 0) != 0) {
      ADD_FAILURE() << "the feed did not start: " << ready << " " << feedProc_->Stderr();
      return -1;
    }
    return std::stoi(ready.substr(6));
  }

  // options: more words for the reader program (keep-on-term). source: what it runs (the feed
  // when empty; a state file resumes).
  ReaderProc* StartReaderIn(const std::vector<std::string>& prefix, const std::vector<std::string>& options = {},
                            const std::string& source = "") {
    auto r = std::make_unique<ReaderProc>();
    r->events = "/tmp/" + tag_ + "ev" + std::to_string(files_.size());
    files_.push_back(r->events);
    r->proc = std::make_unique<Child>();
    const std::string what = source.empty() ? feed_ : source;
    EXPECT_TRUE(r->proc->Start(Cat(Cat(prefix, {QV_LIVE_READER, pool_, what, r->events}), options)));
    readers_.push_back(std::move(r));
    return readers_.back().get();
  }

  // The cache as the feed shows it ("dump"), or the pool ("pooldump"): the lines up to "end"
  // (empty lines are part of a dump).
  std::string Dump(const char* what = "dump") { return FeedDump(*feedProc_, what, 10000); }

  // Waits until n readers pin tape block `block` in the ring (as the feed's dump shows it).
  bool WaitPinned(uint32_t block, int n) {
    const std::string want = "Block: " + std::to_string(block) + " (bytes: ";
    const std::string count = " - Readers: " + std::to_string(n);
    const uint64_t end = NowMs() + 15000;
    while (NowMs() < end) {
      std::istringstream dump(Dump());
      std::string line;
      while (std::getline(dump, line))
        if (line.find(want) != std::string::npos && line.find(count) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The feed's count of claimed reader slots.
  int ClaimedSlots() {
    const std::string s = Feed("status");
    const size_t at = s.rfind("readers ");
    return at == std::string::npos ? -1 : std::stoi(s.substr(at + 8));
  }

  // Waits (boundedly) until the feed counts n claimed reader slots.
  void AwaitClaimedSlots(int n, int timeoutMs = 20000) {
    const uint64_t end = NowMs() + uint64_t(timeoutMs);
    while (ClaimedSlots() != n && NowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Writes the rest of the tape a block at a time, gapMs apart. A block the feed cannot take
  // because a reader pins it is tried again (after the feed's `reclaim`, when asked for); false
  // when the feed stays blocked or fails.
  bool WriteToEnd(uint32_t gapMs, bool reclaim = true) {
    int blocked = 0;
    for (;;) {
      const std::string r = Feed("write 1");
      if (r.rfind("eof", 0) == 0) return true;
      if (r.rfind("ok", 0) == 0) {
        blocked = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        continue;
      }
      if (r.rfind("blocked", 0) != 0 || ++blocked > (reclaim ? 8 : 50)) {
        ADD_FAILURE() << "the feed answers " << r << "\n" << Dump();
        return false;
      }
      if (reclaim) Feed("reclaim");
    }
  }

  // The reader's run waited at most 2,000 ms (the longest interval its waiting reports give)
  // between two of its callbacks, by its own count of its waits (the "quiet" line after its
  // result): a waiting run is never silent for longer. With gaps, for a reader that nothing stopped
  // from outside: and no callback came more than 2,000 ms after the one before by the clock, less
  // the time the reader's thread waited for a processor meanwhile (the "gap" line): the waits, the
  // loop's work between them and the waits' own overrun are all inside the interval, and a loaded
  // machine that keeps the thread from running adds nothing to the figure.
  static void ExpectReportedWaits(ReaderProc* r, const std::string& what, bool gaps = false) {
    const std::string quiet = AwaitLine(*r->proc, "quiet ", 10000);
    ASSERT_FALSE(quiet.empty()) << what;
    EXPECT_LE(std::stoul(quiet.substr(6)), 2000u) << what << ": the run waited that long without a word";
    const std::string gap = AwaitLine(*r->proc, "gap ", 10000);
    ASSERT_FALSE(gap.empty()) << what;
    if (gaps) {
      EXPECT_LE(std::stoul(gap.substr(4)), 2000u) << what << ": no callback for that long";
    }
  }

  // The reader ran to the end with result 0 and delivered what the tape file delivers (gaps: as
  // ExpectReportedWaits).
  void ExpectWholeTape(ReaderProc* r, const std::vector<std::string>& want, const std::string& what,
                       bool gaps = false) {
    const std::string result = AwaitLine(*r->proc, "result", 30000);
    EXPECT_EQ(result, "result 0") << what;
    if (result.empty())
      r->proc->Signal(SIGKILL);
    else
      ExpectReportedWaits(r, what, gaps);
    const int status = r->proc->Wait();
    // (A reader that is the first process of its pid namespace ends its unshare by its signal.)
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        << what << " died by signal " << WTERMSIG(status) << "\n" << r->proc->Stderr();
    const std::vector<Ev> events = ReadEventsFile(r->events);
    ASSERT_FALSE(events.empty()) << what;
    EXPECT_EQ(events.back().text, "Complete,0,0") << what;
    const std::vector<std::string> got = Comparable(events);
    EXPECT_EQ(got.size(), want.size()) << what;
    EXPECT_TRUE(got == want) << what;
  }

  std::vector<std::unique_ptr<ReaderProc>> readers_;
  std::vector<std::string> files_;
};

}  // namespace livetest
