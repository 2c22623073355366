// Test support for the live loop: a private shared pool per test, the test feed (qv_feedsim) in
// its own process, tapes from the test-tape writer, and a recorder of what a run reports.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "YarmicAPI.h"
#include "decoder/shared/QvSharedPool.h"
#include "drv_tape.h"
#include "shared/private_mount.h"
#include "shared/shm_test_util.h"
#include "tape_bytes.h"
#include "whole_decoder.h"

namespace livetest {

using shmtest::Child;
using shmtest::NowMs;

struct Ev {
  int32_t status = 0;
  int32_t data = 0;
  uint32_t interval = 0;
  uint32_t ms = 0;
  int32_t type = 0;
  std::string text;
};

// What one run reported. The callback runs on the run's thread; other threads read the atomics.
struct Recorder {
  std::vector<Ev> events;
  // Result for the event (0 goes on); null: always 0.
  std::function<int(const Ev&, const YarmicSystem*)> decide;
  std::atomic<const YarmicSystem*> system{nullptr};
  std::atomic<uint32_t> clocks{0};
  std::atomic<uint32_t> waitZero{0};  // "Wait for YarmicAccess,0,0" reports
  std::atomic<bool> expired{false};   // the run took too long: the next callback stops it

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Ev& e : events)
      if (e.type == QvMSG_STATUS && e.interval == 0) out.push_back(e.text);
    return out;
  }
};

inline Recorder*& CurrentRecorder() {
  static Recorder* r = nullptr;
  return r;
}

inline int RecordCallback(const YarmicSystem* sys, const YarmicMessage* msg) {
  Recorder& r = *CurrentRecorder();
  Ev e;
  e.status = sys->Status;
  e.data = sys->StatusData;
  e.interval = sys->ClockUpdateInterval;
  e.ms = sys->qvTime.MsOfDay;
  e.type = msg->MessageType;
  if (e.type == QvMSG_STATUS && sys->StatusDisplay) e.text = sys->StatusDisplay;
  r.system.store(sys);
  if (e.type == QvMSG_STATUS && e.interval != 0) r.clocks.fetch_add(1);
  if (e.text == "Wait for YarmicAccess,0,0") r.waitZero.fetch_add(1);
  r.events.push_back(e);
  if (r.expired.load()) return 99;
  return r.decide ? r.decide(r.events.back(), sys) : 0;
}

// What must be the same whatever the source: every clock callback, every message and the
// statuses that come from the tape's own content. The loops' own reports (running, waiting,
// initializing, complete) and the status data (the source and lag) are left out.
inline std::vector<std::string> Comparable(const std::vector<Ev>& events) {
  std::vector<std::string> out;
  for (const Ev& e : events) {
    char line[160];
    if (e.type != QvMSG_STATUS) {
      std::snprintf(line, sizeof line, "msg %d at %u", e.type, e.ms);
    } else if (e.interval != 0) {
      std::snprintf(line, sizeof line, "clock %u at %u", e.interval, e.ms);
    } else if (e.status == QvCORESTATUS_SYNCHRONIZING || e.status == QvCORESTATUS_TAPEOPEN ||
               e.status == QvCORESTATUS_SYMBOLSPIN || e.status == QvCORESTATUS_ERROR) {
      std::snprintf(line, sizeof line, "%s", e.text.c_str());
    } else {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

inline uint32_t ThreadId() { return shmtest::ThisThreadId(); }

// Runs fn in a child with a private tmpfs at `at` (tests/shared/private_mount.h).
using shmtest::InPrivateTmpfs;

// A process's entries in a pool dump ("pooldump"): user and decoder entries of pid, whether all of
// them are alive, and the age of the oldest heartbeat among them.
struct PoolEntries {
  int users = 0, decoders = 0;
  bool alive = true;
  int oldestMs = -1;
};
inline PoolEntries EntriesOf(const std::string& dump, pid_t pid) {
  PoolEntries e;
  const std::string key = "PID = " + std::to_string(pid) + " ";
  std::istringstream in(dump);
  std::string line;
  int* count = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("  Users:", 0) == 0) count = &e.users;
    if (line.rfind("  Access Servers:", 0) == 0 || line.rfind("  Shared Events:", 0) == 0) count = nullptr;
    if (line.rfind("  Decocders:", 0) == 0) count = &e.decoders;
    if (!count || line.find(key) == std::string::npos) continue;
    ++*count;
    const size_t at = line.find("MS Since Update = ");
    if (at != std::string::npos) e.oldestMs = std::max(e.oldestMs, std::atoi(line.c_str() + at + 18));
    if (line.find(" - ALIVE") == std::string::npos) e.alive = false;
  }
  return e;
}

// What the feed shows for a dump command ("dump": its cache, "pooldump": the shared pool): the
// lines up to "end" (empty lines are part of a dump), read for withinMs at most.
inline std::string FeedDump(Child& feed, const char* what, uint64_t withinMs) {
  feed.Send(what);
  std::string all, line;
  const uint64_t end = NowMs() + withinMs;
  while ((line = feed.ReadLine(5000)) != "end" && NowMs() < end) all += line + "\n";
  return all;
}

// Ends the feed by its exit command and waits for its end.
inline void EndFeed(Child& feed) {
  feed.Send("exit");
  feed.ReadLine(5000);
  feed.Wait();
}

// Nothing of this test binary is left in /dev/shm at its end.
class LeftoverCheck : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(shmtest::ShmEntries(shmtest::RunTag()).empty()); }
};

class LiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallWholeDecoder();  // file and live runs here deliver every message, not clocks alone
    tag_ = shmtest::UniqueName("live");
    pool_ = "/" + tag_ + "pool.MMF";
    QvSharedPoolSetNameForTesting(pool_.c_str());
    feed_ = tag_ + "F";
    src_ = "/tmp/20240102." + tag_ + ".qv1";
    disk_ = "/tmp/20240102." + tag_ + "disk.qv1";
  }
  void TearDown() override {
    StopFeed();
    QvSharedPool::Shutdown();
    shm_unlink(pool_.c_str());
    shm_unlink(CacheObject().c_str());
    unlink(src_.c_str());
    unlink(disk_.c_str());
    unlink((disk_ + "2").c_str());
    QvSharedPoolSetNameForTesting(nullptr);
  }

  std::string CacheObject() const { return "/QvSTC_" + feed_ + ".MMF"; }

  // The sample tape of `blocks` blocks as the source of both runs.
  void WriteTape(uint32_t blocks, bool endOfDay = true) {
    const std::vector<uint8_t> bytes = tapebytes::Sample(blocks, 51501, endOfDay);
    ASSERT_TRUE(drvtest::WriteFile(src_, bytes)) << src_;
    tapeBytes_ = bytes.size();
  }

  void StartFeed(const std::vector<std::string>& extra) {
    std::vector<std::string> a{QV_FEEDSIM, "--pool", pool_, "--feed", feed_, "--source", src_, "--disk", disk_};
    a.insert(a.end(), extra.begin(), extra.end());
    feedProc_ = std::make_unique<Child>();
    ASSERT_TRUE(feedProc_->Start(a));
    const std::string ready = feedProc_->ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << feedProc_->Stderr();
  }
  std::string Feed(const std::string& command) {
    feedProc_->Send(command);
    return feedProc_->ReadLine();
  }
  void StopFeed() {
    if (!feedProc_) return;
    if (feedProc_->Pid() > 0) EndFeed(*feedProc_);
    feedProc_.reset();
  }

  // Runs a tape on this thread. A run that goes on for more than a minute is stopped (through
  // the wait event and the next callback) and fails the test instead of hanging it.
  static int Run(const std::string& name, Recorder& rec, unsigned flags = 0) {
    CurrentRecorder() = &rec;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      const uint64_t end = NowMs() + 60000;
      while (!done.load()) {
        if (NowMs() > end) {
          rec.expired = true;
          if (const YarmicSystem* sys = rec.system.load()) sYarmicSignalWaitEvent(sys, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const int r = sYarmicProcessTape(name.c_str(), nullptr, flags, 3, &RecordCallback);
    done = true;
    watchdog.join();
    CurrentRecorder() = nullptr;
    EXPECT_FALSE(rec.expired.load()) << "the run did not end in time";
    return r;
  }
  int RunFile(Recorder& rec) { return Run(src_, rec); }
  // What a decode of the source tape file delivers, as Comparable lines: what every live reader
  // must deliver. A failed file run is a fatal failure (ASSERT_NO_FATAL_FAILURE).
  void DecodeSource(std::vector<std::string>* want) {
    Recorder file;
    ASSERT_EQ(RunFile(file), 0);
    *want = Comparable(file.events);
  }

  std::string tag_, pool_, feed_, src_, disk_;
  size_t tapeBytes_ = 0;
  std::unique_ptr<Child> feedProc_;
};

}  // namespace livetest
