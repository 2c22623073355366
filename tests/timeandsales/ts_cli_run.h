// qv_tas run as a user runs it: the program itself in a child process, in a folder of its own,
// with the real libqv.so; its standard output and error kept in files of that folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ts_test_util.h"

extern char** environ;

namespace tascli {

struct Result {
  int exit = -1;  // the exit status, 128 + the signal that ended it, or -1 when killed by the guard
  std::string out, err;
};

struct Spawn {
  Spawn(std::string inFolder, std::vector<std::string> arguments, std::function<void(pid_t)> hook = {})
      : dir(std::move(inFolder)), args(std::move(arguments)), whileRunning(std::move(hook)) {}
  std::string dir;                // the folder it runs in (relative paths are that folder's)
  std::vector<std::string> args;  // after the program and its --lib
  // Called with the child's pid every few milliseconds until it ends.
  std::function<void(pid_t)> whileRunning;
  bool hangUpIgnored = false;  // started as nohup starts a program: SIGHUP ignored
  // A file-size limit in bytes (RLIMIT_FSIZE, as `ulimit -f` or systemd's LimitFSIZE= set it),
  // set in the child by prlimit before the program starts; 0: none.
  uint64_t fileSizeLimit = 0;
  int limitSeconds = 90;       // a guard against a run that never ends, not a measure of time
};

inline Result Run(const Spawn& s) {
  std::vector<std::string> all;
  if (s.fileSizeLimit != 0) all = {"/usr/bin/prlimit", "--fsize=" + std::to_string(s.fileSizeLimit), "--"};
  if (s.hangUpIgnored) {
    // The shell sets the hang-up signal to be ignored and becomes the program (same process).
    all.insert(all.end(), {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", QV_TAS_PATH});
  } else {
    all.push_back(QV_TAS_PATH);
  }
  all.push_back("--lib");
  all.push_back(QV_LIBQV_PATH);
  all.insert(all.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = s.dir + "/.stdout", errPath = s.dir + "/.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, s.dir.c_str());
  // Whatever the test runner ignores, the program starts with the usual signal actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGXFSZ}) sigaddset(&def, sig);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, all[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  Result r;
  if (spawned != 0) {
    ADD_FAILURE() << "qv_tas did not start";
    return r;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s.limitSeconds);
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    if (s.whileRunning) s.whileRunning(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.exit = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  r.out = tastest::ReadBytes(outPath);
  r.err = tastest::ReadBytes(errPath);
  return r;
}

// Whether the run has said that it waits for its tape to grow (its standard error so far).
inline bool SaysItWaits(const std::string& dir) {
  return tastest::ReadBytes(dir + "/.stderr").find("the run waits for it to grow") != std::string::npos;
}

// The report's record lines (its header lines, which start with ';', left out).
inline size_t RecordLines(const std::string& report) {
  size_t n = 0;
  for (size_t at = 0; at < report.size();) {
    const size_t end = report.find('\n', at);
    if (report[at] != ';') ++n;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

}  // namespace tascli
