// Live operation under operational faults, from the outside: the example client (qv_replay) and
// the test feed (qv_feedsim) run as a user runs them, in a child with its own mount namespace
// and a private tmpfs on /dev/shm (as small or as full as a case asks), so that nothing reaches
// the real one.
//  - A /dev/shm with no room for the shared pool or for a feed's ring: the client's run ends with
//    an Error status and result -4, the feed with its message and exit code 1; no process dies of
//    a fault, nothing half-made is left behind, and a pool object whose creator died unfinished
//    is initialised again by the next process.
//  - One SIGTERM (sent twice, as `timeout` does: to the process and to its process group) ends
//    every reader of a live feed, and each has left the pool's tables.
//  - A host's own signal dispositions stay as it set them: its handler runs and its blocked
//    read() is not interrupted, an ignored signal changes nothing (the host stays in the pool's
//    tables with a fresh heartbeat and its run delivers the whole tape).
//  - A host whose own SIGTERM handler keeps it running is a live member of the pool again after
//    each SIGTERM (its user and decoder entries back, its heartbeat fresh) and its run delivers
//    the whole tape; a host that ends (by its handler's exit, by a second SIGTERM after a one-shot
//    handler, by the default action) leaves no entries behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "decoder/platform/QvTarget.h"
#include "live_feed_fixture.h"

using namespace livetest;

namespace {

// Starts a program with its stdout and stderr in `out` (or /dev/null), stdin /dev/null, in a
// process group of its own.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &at, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  return pid;
}

// How a process ended, as text: "exit N" or "signal N".
std::string Ended(int st) {
  if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "?";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The client run as a user runs it: its output and how it ended.
std::string RunClient(const std::string& tape, const std::string& out, int* status) {
  const pid_t pid = Spawn({QV_REPLAY, QV_LIBQV_PATH, tape}, out);
  *status = -1;
  if (pid > 0) waitpid(pid, status, 0);
  return ReadFile(out);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ShmEntries() {
  std::string names;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names += std::string(e->d_name) + " ";
    closedir(d);
  }
  return names;
}

bool HasThread(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = ReadFile(dir + "/" + e->d_name + "/comm");
    if (comm == name + "\n") found = true;
  }
  closedir(d);
  return found;
}

struct Tape {
  std::string src, disk;
  explicit Tape(uint32_t blocks) {
    const std::string stem = "/tmp/20240102.livefault" + std::to_string(getpid()) + "_" + std::to_string(NowMs() % 100000);
    src = stem + ".qv1";
    disk = stem + "disk.qv1";
    EXPECT_TRUE(drvtest::WriteFile(src, tapebytes::Sample(blocks))) << src;
  }
  ~Tape() {
    unlink(src.c_str());
    unlink(disk.c_str());
  }
};

// Waits (boundedly) for a child's end; one that does not end is killed. The wait status.
int WaitEnd(Child& c, int ms) {
  const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
  siginfo_t info{};
  while (NowMs() < end) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(c.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.Pid())
      return c.Wait();
    usleep(5000);
  }
  kill(c.Pid(), SIGKILL);
  return c.Wait();
}

// Starts the feed `name` on the tape (an 8-block ring, its disk file made anew) and has it write
// the tape's first 3 blocks: "" when it did, else what went wrong.
std::string StartFeedOn(Child& feed, const Tape& tape, const std::string& name) {
  unlink(tape.disk.c_str());
  if (!feed.Start({QV_FEEDSIM, "--feed", name, "--source", tape.src, "--disk", tape.disk, "--blocks", "8"}))
    return "feed not started";
  if (feed.ReadLine().rfind("ready ", 0) != 0) return "feed: " + feed.Stderr();
  feed.Send("write 3");
  feed.ReadLine();
  return "";
}

// Ends the feed by its exit command (killed when it does not end).
void EndFeedOrKill(Child& feed) {
  feed.Send("exit");
  feed.ReadLine(5000);
  WaitEnd(feed, 10000);
}

// What the host program's decode of the tape file delivers, in *whole ("result 0 messages N
// clocks N"): "" when it decoded the tape, else what went wrong.
std::string FileDecodeByHost(const Tape& tape, std::string* whole) {
  Child file;
  if (!file.Start({QV_SIGNAL_HOST, QV_LIBQV_PATH, tape.src, "count"})) return "host not started";
  *whole = file.ReadLine(60000);
  WaitEnd(file, 10000);
  if (whole->rfind("result 0 messages ", 0) != 0 || Contains(*whole, " clocks 0"))
    return "file decode: " + *whole + " " + file.Stderr();
  return "";
}

// A /dev/shm with no room (too small, or full): the client's run and the feed end cleanly, and a
// pool object left unfinished by a dead creator is initialised again.
TEST(LiveUnderFaults, NoRoomInSharedMemoryIsAnErrorNeverAFault) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";

  Tape tape(6);
  const std::string out = tape.src + ".out";
  enum Setup { kNone, kFill, kUnfinishedPool };
  struct Case {
    const char* what;
    const char* size;
    Setup setup;
    uint32_t feedBlocks;  // 0: no feed, the client runs with an empty feed name
    bool runDecodes;      // else the client's run (or the feed) fails cleanly
  } cases[] = {
      {"64 KiB /dev/shm: no room for the pool", "64k", kNone, 0, false},
      {"full /dev/shm: no room for the pool", "1m", kFill, 0, false},
      {"a 64-block ring on a 2 MiB /dev/shm", "2m", kNone, 64, false},
      {"a pool object left unsized by a creator that died", "16m", kUnfinishedPool, 4, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // macOS shared-memory objects are memory objects, not files of a file system that fills up:
    // the macOS configuration sizes them with ftruncate, and a small tmpfs under it proves nothing.
    if (QV_TARGET_MACOS && k.setup != kUnfinishedPool) continue;
    const std::string r = InPrivateTmpfs("/dev/shm", k.size, [&]() -> std::string {
      if (k.setup == kFill) {
        const int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT, 0600);
        std::vector<char> block(65536, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
      }
      if (k.setup == kUnfinishedPool) close(open("/dev/shm/QvSharedPool.MMF", O_RDWR | O_CREAT, 0660));
      int st = 0;
      if (k.feedBlocks == 0) {
        // Twice: the second run finds no pool object left behind by the first.
        for (int round = 0; round < 2; ++round) {
          const std::string text = RunClient("", out, &st);
          if (Ended(st) != "exit 1") return "client " + Ended(st) + ": " + text;
          if (!Contains(text, "status Error,4294967292,0,shared pool: no room in shared memory\n") ||
              !Contains(text, "result -4"))
            return "client output: " + text;
          if (Contains(ShmEntries(), "QvSharedPool")) return "left behind: " + ShmEntries();
        }
        return "";
      }
      Child feed;
      if (!feed.Start({QV_FEEDSIM, "--feed", "FAULT", "--source", tape.src, "--disk", tape.disk, "--blocks",
                       std::to_string(k.feedBlocks)}))
        return "feed not started";
      const std::string ready = feed.ReadLine();
      if (!k.runDecodes) {
        const int fst = feed.Wait();
        const std::string err = feed.Stderr();
        if (ready != "error open 3" || Ended(fst) != "exit 1") return "feed " + Ended(fst) + ": " + ready + " " + err;
        if (!Contains(err, "Error setting file size on /QvSTC_FAULT.MMF") ||
            !Contains(err, "No space left on device") || !Contains(err, "could not be created"))
          return "feed stderr: " + err;
        if (Contains(ShmEntries(), "QvSTC_")) return "left behind: " + ShmEntries();
        return "";
      }
      if (ready.rfind("ready ", 0) != 0) return "feed: " + ready + " " + feed.Stderr();
      feed.Send("write 20");
      if (feed.ReadLine().rfind("eof", 0) != 0) return "feed did not write";
      const std::string text = RunClient("", out, &st);
      EndFeed(feed);
      if (Ended(st) != "exit 0" || !Contains(text, "result 0")) return "client " + Ended(st) + ": " + text;
      return "";
    });
    unlink(out.c_str());
    if (r == "S") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r, "");
  }
}

// One SIGTERM ends every reader of a live feed, whatever thread it lands on, after the reader has
// left the pool's tables. It comes twice, as from `timeout` (the process and its process group),
// which is what lost it before; enough rounds of 16 readers to catch a lost one.
TEST(LiveUnderFaults, OneSigtermEndsEveryReaderAfterItLeftThePoolTables) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  Tape tape(40);
  constexpr int kReaders = 16, kRounds = 4;
  const std::string r = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    Child feed;
    if (const std::string e = StartFeedOn(feed, tape, "TERM"); !e.empty()) return e;
    // The pool's decoder entries and user pids, as the feed's dump shows them.
    auto dump = [&]() { return FeedDump(feed, "pooldump", 5000); };
    auto decoders = [](const std::string& text) {
      const size_t at = text.find("Decocders:");
      int n = 0;
      for (size_t p = text.find("Thread ID =", at); at != std::string::npos && p != std::string::npos;
           p = text.find("Thread ID =", p + 1))
        ++n;
      return n;
    };
    std::string failures;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<pid_t> readers;
      for (int i = 0; i < kReaders; ++i) readers.push_back(Spawn({QV_REPLAY, QV_LIBQV_PATH, "TERM"}, ""));
      auto users = [&](const std::string& text) {
        int n = 0;
        for (pid_t p : readers)
          if (Contains(text, "PID = " + std::to_string(p) + " MS")) ++n;
        return n;
      };
      // Every reader is a user of the pool and its heartbeat thread (named once it watches for
      // SIGTERM) runs, before it is terminated.
      auto watching = [&]() {
        int n = 0;
        for (pid_t p : readers)
          if (HasThread(p, "QvPoolManager")) ++n;
        return n;
      };
      const uint64_t end = NowMs() + 20000;
      while ((watching() < kReaders || users(dump()) < kReaders) && NowMs() < end) usleep(20000);
      if (watching() < kReaders || users(dump()) < kReaders) {
        for (pid_t p : readers) kill(p, SIGKILL);
        for (pid_t p : readers) waitpid(p, nullptr, 0);
        return "readers did not register: " + dump();
      }
      for (pid_t p : readers) {
        kill(p, SIGTERM);
        kill(-p, SIGTERM);
      }
      // A reader that lost its SIGTERM never ends: give each a generous while, then count it.
      const uint64_t deadline = NowMs() + 10000;
      for (pid_t p : readers) {
        int st = 0;
        pid_t w = 0;
        while ((w = waitpid(p, &st, WNOHANG)) == 0 && NowMs() < deadline) usleep(5000);
        if (w == 0) {
          failures += "round " + std::to_string(round) + ": reader alive after one SIGTERM; ";
          kill(p, SIGKILL);
          waitpid(p, &st, 0);
        } else if (Ended(st) != "signal 15") {
          failures += "round " + std::to_string(round) + ": reader " + Ended(st) + "; ";
        }
      }
      const std::string after = dump();
      if (decoders(after) != 0) failures += "decoder entries left: " + after;
      if (users(after) != 0) failures += "user entries left: " + after;
    }
    EndFeed(feed);
    return failures;
  });
  if (r == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}

// A host program (qv_signal_host: loads libqv.so with dlopen, runs the feed live on a thread and
// blocks in read() on its main thread) that set its own SIGTERM or SIGUSR1 disposition before the
// library was loaded, or changed it afterwards, gets one of those signals (twice) while the run
// goes on:
//  - its handler (installed with SA_RESTART) runs, and its read() is not interrupted: it returns
//    the bytes that come afterwards;
//  - an ignored signal stays ignored: the host goes on, stays in the pool's user table with a fresh
//    heartbeat (its heartbeat thread runs) and its run delivers the whole tape;
//  - with no disposition of its own, SIGTERM ends it promptly, after it has left the tables.
TEST(LiveUnderFaults, TheHostsSignalDispositionsAreLeftAsTheHostSetThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  Tape tape(12);
  enum Outcome { kHandlerRuns, kIgnored, kEnds };
  struct Case {
    const char* mode;
    int signal;
    const char* disposition;  // what the host sees for that signal while the run goes on: still
                              // ignored, or SA_RESTART (1) kept
    Outcome outcome;
  } cases[] = {
      {"term-handler", SIGTERM, "1", kHandlerRuns},
      {"term-ignore", SIGTERM, "ignore", kIgnored},
      {"term-ignore-late", SIGTERM, "ignore", kIgnored},
      {"term-default", SIGTERM, "", kEnds},
      {"usr1-handler", SIGUSR1, "1", kHandlerRuns},
      {"usr1-ignore", SIGUSR1, "ignore", kIgnored},
  };
  constexpr int kRounds = 2;
  const std::string r = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    // What a decode of the tape file delivers.
    std::string whole;
    if (const std::string e = FileDecodeByHost(tape, &whole); !e.empty()) return e;

    std::string failures;
    for (const Case& k : cases) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string where = std::string(k.mode) + " round " + std::to_string(round) + ": ";
        const std::string feedName = "SIG" + std::to_string(&k - cases) + "R" + std::to_string(round);
        Child feed;
        if (const std::string e = StartFeedOn(feed, tape, feedName); !e.empty()) return e;
        auto dump = [&]() { return FeedDump(feed, "pooldump", 5000); };
        // The rest of the tape, block by block as the readers let the ring go.
        std::string lastWrite;
        auto writeAll = [&]() {
          const uint64_t end = NowMs() + 30000;
          while (NowMs() < end) {
            feed.Send("write 100");
            lastWrite = feed.ReadLine();
            if (lastWrite.rfind("eof", 0) == 0) return true;
            usleep(20000);
          }
          return false;
        };
        Child host;
        if (!host.Start({QV_SIGNAL_HOST, QV_LIBQV_PATH, feedName, k.mode})) return "host not started";
        const pid_t pid = host.Pid();
        const std::string entry = "PID = " + std::to_string(pid) + " MS";
        const std::string dispositions = host.ReadLine();
        const std::string ready = host.ReadLine();
        // Up and watching: a user of the pool, its heartbeat thread running.
        const uint64_t upBy = NowMs() + 20000;
        while ((!HasThread(pid, "QvPoolManager") || !Contains(dump(), entry)) && NowMs() < upBy) usleep(20000);
        if (ready != "ready" || !HasThread(pid, "QvPoolManager") || !Contains(dump(), entry)) {
          WaitEnd(host, 0);
          failures += where + "host not up: " + dispositions + " " + ready + " " + host.Stderr() + "; ";
          continue;
        }
        // The host's own view of the signal's disposition: still ignored, or SA_RESTART kept.
        const size_t usr1 = dispositions.find(" usr1 ");
        const std::string own = usr1 == std::string::npos  ? dispositions
                                : k.signal == SIGTERM ? dispositions.substr(0, usr1)
                                                      : dispositions.substr(usr1);
        if (k.disposition[0] && !Contains(own + " ", std::string(" ") + k.disposition + " "))
          failures += where + "disposition: " + dispositions + "; ";
        kill(pid, k.signal);
        kill(pid, k.signal);
        const std::string handled = "handler " + std::to_string(k.signal);
        if (k.outcome == kEnds) {
          const int st = WaitEnd(host, 10000);
          if (Ended(st) != "signal 15") failures += where + "ended " + Ended(st) + "; ";
          const std::string text = dump();
          if (Contains(text, entry)) failures += where + "still in the tables: " + text;
        } else {
          if (k.outcome == kHandlerRuns) {
            const std::string line = host.ReadLine(10000);
            if (line != handled) failures += where + "first line: " + line + "; ";
          } else {
            // Ignored: nothing happens; a while later the host is still at work, in the tables.
            usleep(1500000);
            const std::string text = dump();
            const size_t at = text.find(entry);
            const size_t state = at == std::string::npos ? at : text.find(" - ", at);
            if (kill(pid, 0) != 0 || !HasThread(pid, "QvPoolManager")) failures += where + "heartbeat thread gone; ";
            if (state == std::string::npos || text.compare(state, 8, " - ALIVE") != 0)
              failures += where + "not in the user table with a fresh heartbeat: " + text;
          }
          host.Send("hello");
          std::string line = host.ReadLine(10000);
          while (line == handled) line = host.ReadLine(10000);
          if (line != "read 6") failures += where + "read returned: " + line + "; ";
          if (!writeAll()) failures += where + "the feed could not write the tape: " + lastWrite + "; ";
          const std::string result = host.ReadLine(60000);
          const int st = WaitEnd(host, 10000);
          if (Ended(st) != "exit 0") failures += where + "host " + Ended(st) + " " + host.Stderr() + "; ";
          // A handler that stops the run ends it early; otherwise it delivers the whole tape.
          if (k.signal == SIGTERM && k.outcome == kHandlerRuns) {
            if (result.rfind("result ", 0) != 0) failures += where + "run: " + result + "; ";
          } else if (result != whole) {
            failures += where + "run: " + result + " (file decode: " + whole + "); ";
          }
        }
        EndFeedOrKill(feed);
      }
    }
    return failures;
  });
  if (r == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}

// A host program (qv_signal_host) whose SIGTERM handler keeps it running, against a live feed:
//  - after each SIGTERM its handler has had, it is a member of the pool again: its user entry
//    and its run's decoder entry are back, its heartbeat thread runs and keeps them fresh (seen
//    well after the last heartbeat a leave could have left); SIGTERMs sent one right after the
//    other (each as soon as the handler has had the one before, so that it comes while the
//    process joins the pool again) are each handled once, and it is still a member afterwards;
//    its read() is not interrupted and its run delivers exactly what the file decode delivers;
//  - a one-shot handler (SA_RESETHAND) keeps it running after the first SIGTERM, in the pool
//    again; the second takes the default action: the host ends by SIGTERM, having left the tables;
//  - a handler that exits the program while its run goes on, and a host without a handler, leave
//    no entries behind (exit 0, or promptly by SIGTERM);
//  - a handler that stops the run keeps the process in the pool (user entry) until it returns
//    from main, which then leaves no entries behind;
//  - a host back in the pool that exits while its run still goes on leaves no entries behind.
TEST(LiveUnderFaults, AHostWhoseSigtermHandlerKeepsItRunningStaysALiveMemberOfThePool) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  Tape tape(12);
  enum End { kRunsToEnd, kEndsBySigterm, kExits, kReturnsFromMain, kExitsWhileRunning };
  struct Case {
    const char* mode;
    int kept;       // SIGTERMs after which the host goes on, paced (each checked in the pool)
    int burst;      // then SIGTERMs sent each right after the handler had the one before
    bool runGoesOn; // its run goes on after a SIGTERM (its decoder entry comes back)
    End end;        // after those: the run to its end, or what the next SIGTERM does
  } cases[] = {
      {"term-keep", 2, 8, true, kRunsToEnd},
      {"term-keep-once", 1, 0, true, kEndsBySigterm},
      {"term-exit", 0, 0, true, kExits},
      {"term-default", 0, 0, true, kEndsBySigterm},
      {"term-handler", 1, 0, false, kReturnsFromMain},
      {"term-keep", 1, 0, true, kExitsWhileRunning},
  };
  constexpr int kRounds = 2;
  const std::string r = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    std::string whole;
    if (const std::string e = FileDecodeByHost(tape, &whole); !e.empty()) return e;

    std::string failures;
    for (const Case& k : cases) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string where = std::string(k.mode) + " round " + std::to_string(round) + ": ";
        const std::string feedName = "KEEP" + std::to_string(&k - cases) + "R" + std::to_string(round);
        Child feed;
        if (const std::string e = StartFeedOn(feed, tape, feedName); !e.empty()) return e;
        auto dump = [&]() { return FeedDump(feed, "pooldump", 5000); };
        Child host;
        if (!host.Start({QV_SIGNAL_HOST, QV_LIBQV_PATH, feedName, k.mode})) return "host not started";
        const pid_t pid = host.Pid();
        const std::string dispositions = host.ReadLine();
        const std::string ready = host.ReadLine();
        // In the pool as a running decoder: user and decoder entries, its heartbeat thread running.
        auto member = [&](bool decoder, int withinMs) {
          const uint64_t end = NowMs() + static_cast<uint64_t>(withinMs);
          for (;;) {
            const PoolEntries e = EntriesOf(dump(), pid);
            if (e.users == 1 && e.decoders == (decoder ? 1 : 0) && e.alive && HasThread(pid, "QvPoolManager")) return true;
            if (NowMs() >= end) return false;
            usleep(20000);
          }
        };
        if (ready != "ready" || !member(true, 20000)) {
          WaitEnd(host, 0);
          failures += where + "host not up: " + dispositions + " " + ready + " " + host.Stderr() + "; ";
          EndFeedOrKill(feed);
          continue;
        }
        const std::string handled = "handler " + std::to_string(SIGTERM);
        bool ok = true;
        // Paced: each SIGTERM handled, the host back in the pool; after the last one, still there
        // with a fresh heartbeat well after any heartbeat written before it left.
        for (int n = 0; ok && n < k.kept; ++n) {
          kill(pid, SIGTERM);
          const std::string line = host.ReadLine(10000);
          if (line != handled) {
            failures += where + "SIGTERM " + std::to_string(n) + ": " + line + "; ";
            ok = false;
          } else if (!member(k.runGoesOn, 10000)) {
            failures += where + "not in the pool again after SIGTERM " + std::to_string(n) + ": " + dump();
            ok = false;
          }
        }
        for (int n = 0; ok && n < k.burst; ++n) {
          kill(pid, SIGTERM);
          const std::string line = host.ReadLine(10000);
          if (line != handled) {
            failures += where + "burst SIGTERM " + std::to_string(n) + ": " + line + "; ";
            ok = false;
          }
        }
        if (ok && k.kept + k.burst > 0) {
          const uint64_t since = NowMs();
          if (!member(k.runGoesOn, 10000)) {
            failures += where + "not in the pool again: " + dump();
            ok = false;
          } else {
            usleep(static_cast<useconds_t>(std::max<int64_t>(0, 2300 - static_cast<int64_t>(NowMs() - since)) * 1000));
            const PoolEntries e = EntriesOf(dump(), pid);
            if (e.users != 1 || e.decoders != (k.runGoesOn ? 1 : 0) || !e.alive || !HasThread(pid, "QvPoolManager")) {
              failures += where + "no fresh heartbeat in the pool: " + dump();
              ok = false;
            }
          }
        }
        if (!ok) {
          WaitEnd(host, 0);
        } else if (k.end == kExitsWhileRunning) {
          host.Send("exit");
          const std::string line = host.ReadLine(10000);
          if (line != "read 5") failures += where + "read returned: " + line + "; ";
          const int st = WaitEnd(host, 10000);
          if (Ended(st) != "exit 0") failures += where + "host " + Ended(st) + " " + host.Stderr() + "; ";
        } else if (k.end == kRunsToEnd || k.end == kReturnsFromMain) {
          host.Send("hello");
          std::string line = host.ReadLine(10000);
          if (line != "read 6") failures += where + "read returned: " + line + "; ";
          bool written = false;
          for (const uint64_t end = NowMs() + 30000; !written && NowMs() < end; usleep(20000)) {
            feed.Send("write 100");
            written = feed.ReadLine().rfind("eof", 0) == 0;
          }
          if (!written) failures += where + "the feed could not write the tape; ";
          const std::string result = host.ReadLine(60000);
          const int st = WaitEnd(host, 10000);
          if (Ended(st) != "exit 0") failures += where + "host " + Ended(st) + " " + host.Stderr() + "; ";
          if (k.end == kRunsToEnd && result != whole) failures += where + "run: " + result + " (file decode: " + whole + "); ";
          if (k.end == kReturnsFromMain && result.rfind("result ", 0) != 0) failures += where + "run: " + result + "; ";
        } else {
          kill(pid, SIGTERM);
          if (k.end == kExits) {
            const std::string line = host.ReadLine(10000);
            if (line != handled) failures += where + "handler: " + line + "; ";
          }
          const int st = WaitEnd(host, 10000);
          const std::string want = k.end == kExits ? "exit 0" : "signal " + std::to_string(SIGTERM);
          if (Ended(st) != want) failures += where + "ended " + Ended(st) + "; ";
        }
        if (ok) {
          const PoolEntries e = EntriesOf(dump(), pid);
          if (e.users != 0 || e.decoders != 0) failures += where + "entries left behind: " + dump();
        }
        EndFeedOrKill(feed);
      }
    }
    return failures;
  });
  if (r == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}

}  // namespace
