// Live runs through the real libqv.so, whose allocation operators serve a run's heap: the shared
// pool and its heartbeat thread, first brought up inside a live run, must outlive that run. Two
// live runs in a row on one thread (the feed found through the pool's access server), then a file
// run, then the pool still mapped with its heartbeat thread running. The library uses the
// machine-wide pool name, so the test runs in a child with its own mount namespace and a scratch
// /dev/shm: nothing of it reaches the real one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "drv_libqv.h"
#include "live_feed_fixture.h"

using namespace livetest;

namespace {

bool ThreadNamed(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(d);
  return found;
}

int RunLib(const std::string& name, Recorder& rec) {
  CurrentRecorder() = &rec;
  const int r = drvtest::Lib().processTape(name.c_str(), nullptr, 0, 0, &RecordCallback);
  CurrentRecorder() = nullptr;
  return r;
}

TEST(LiveThroughLibqv, PoolOutlivesTwoLiveRunsInARow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  const std::string stem = "/tmp/20240102.livelib" + std::to_string(getpid());
  const std::string src = stem + ".qv1", disk = stem + "disk.qv1";
  {
    tapetest::MemorySink out;
    tapetest::SampleOptions o;
    o.blocks = 6;
    tapetest::writeSampleTape(out, o);
    std::ofstream f(src, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.bytes().data()), static_cast<std::streamsize>(out.bytes().size()));
  }
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    auto finish = [&](char code) {
      (void)!write(pipefd[1], &code, 1);
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0) finish('S');
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) finish('S');
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64m") != 0) finish('S');
    Recorder file;
    if (RunLib(src, file) != 0) finish('f');
    {
      Child feed;
      if (!feed.Start({QV_FEEDSIM, "--feed", "LIVELIB", "--source", src, "--disk", disk, "--blocks", "4"})) finish('s');
      if (feed.ReadLine().rfind("ready ", 0) != 0) finish('r');
      feed.Send("write 20");
      if (feed.ReadLine().rfind("eof", 0) != 0) finish('w');
      for (char round = '1'; round <= '2'; ++round) {
        Recorder live;
        if (RunLib("", live) != 0 || Comparable(live.events) != Comparable(file.events)) finish(round);
      }
      Recorder again;
      if (RunLib(src, again) != 0 || Comparable(again.events) != Comparable(file.events)) finish('a');
      struct stat st;
      if (stat("/dev/shm/QvSharedPool.MMF", &st) != 0 || st.st_size != static_cast<off_t>(shmtest::VersionPageSize() + shmtest::pool::kBodySize)) finish('p');
      if (!ThreadNamed("QvPoolManager")) finish('t');
      feed.Send("exit");
      feed.ReadLine(5000);
      feed.Wait();
    }
    finish('K');
  }
  close(pipefd[1]);
  char code = 0;
  (void)!read(pipefd[0], &code, 1);
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  unlink(src.c_str());
  unlink(disk.c_str());
  if (code == 'S') GTEST_SKIP() << "no private mount namespace here";
  // f: file run; s/r/w: feed; 1/2: live run; a: file run after them; p: pool file; t: heartbeat.
  EXPECT_EQ(code, 'K');
}

}  // namespace
