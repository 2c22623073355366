// Live runs of YarmicAPI64.dll under wine: sYarmicProcessTape on a cache number reads the Windows
// shared tape cache that the Windows test feed (qv_feedsim_win, a second wine process) writes
// from a tape the Linux tree's tape writer made (QV_TEST_TAPE; tests/windows/digest/
// with-host-tape.sh sets it). Every live run must deliver exactly the messages of the file run of
// the same tape: fed through the ring, caught up from the disk file behind the ring, with the feed
// absent at first, with the feed killed and restarted mid-tape, and after a callback restart.
// Without a feed the run waits, reporting each try, until its callback stops it.
//
// No timing is asserted: every wait is bounded generously, and a run that does not end in time is
// stopped and fails the test instead of hanging it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/win32/live_runs.h"

using namespace qvwintest;

namespace {

using Feed = QvFeedProcess;

constexpr uint32_t kBlock = 65536;

// What a run delivered: the digest of every message other than status reports, and the statuses.
struct Recorder : LiveRecord {
  std::vector<uint32_t> waitValues;  // second values of the waiting reports
  std::vector<int32_t> lags;         // StatusData while messages came (the lag class)
  std::atomic<uint32_t> waits{0};
  uint32_t completes = 0, initializing2 = 0;
  bool accessSeen = false;
  std::string tapeName;
  // Callback results: a stop after this many waiting reports, a restart after this many messages.
  uint32_t stopAfterWaits = UINT32_MAX;
  int32_t stopValue = 0;
  uint32_t restartAfter = UINT32_MAX;

  static int QV_STDCALL Callback(const YarmicSystem* s, const YarmicMessage* m);
};

class LiveDll : public LiveRunTest<Recorder> {
 protected:
  void SetUp() override {
    LiveRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    blocks_ = uint32_t(FileSize(tape_) / kBlock);
    ASSERT_GE(blocks_, 8u) << "the test tape is too short for the ring cases";
  }

  // A live run on cache `cache` with a watchdog (240 s).
  int LiveRun(int cache, Recorder* r, Feed* feedToKill = nullptr) {
    return Watched(std::to_string(cache), r, feedToKill);
  }

  void ExpectSameMessages(const Recorder& live, int result) {
    const Recorder& file = FileRun();
    ASSERT_GT(file.digests.size(), 1000u);
    EXPECT_EQ(fileResult_, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(live.digests.size(), file.digests.size());
    EXPECT_TRUE(live.digests == file.digests);
    EXPECT_EQ(live.completes, 1u);
  }

  uint32_t blocks_ = 0;
};

int QV_STDCALL Recorder::Callback(const YarmicSystem* s, const YarmicMessage* m) {
  Recorder& r = *LiveDll::current;
  r.system = s;
  if (r.stop) return 99;
  if (m->MessageType == QvMSG_STATUS) {
    if (s->Status == QvCORESTATUS_WAITFORCOREACCESS) {
      // Status text: "Wait for YarmicAccess,0,<second value>".
      const char* comma = s->StatusDisplay ? std::strrchr(s->StatusDisplay, ',') : nullptr;
      r.waitValues.push_back(comma ? uint32_t(std::strtoul(comma + 1, nullptr, 10)) : UINT32_MAX);
      ++r.waits;
      if (r.waits >= r.stopAfterWaits) return r.stopValue;
    }
    if (s->Status == QvCORESTATUS_COMPLETE) ++r.completes;
    if (s->Status == QvCORESTATUS_INITIALIZING && s->StatusData == 2) ++r.initializing2;
    return 0;
  }
  if (s->pQvAStatus) r.accessSeen = true;
  if (r.tapeName.empty()) {
    // A live run's name: a zero byte, then the cache's tape path.
    char name[300] = {};
    r.api->GetTapeName(name, sizeof name);
    r.tapeName = name[0] == '\0' ? std::string("<live>") + (name + 1) : std::string(name);
  }
  r.Take(s, m);
  if (r.lags.empty() || r.lags.back() != s->StatusData) r.lags.push_back(s->StatusData);
  if (r.messages == r.restartAfter) {
    r.restartAfter = UINT32_MAX;
    r.digests.clear();
    r.lags.clear();
    return QvCALLBACKRETURN_RESTART;
  }
  return 0;
}

// Through the ring, blocks written in pieces at a pace: the file run's messages, the cache's tape
// path as the run's tape name, the lag classes of the ring reported as the status data.
TEST_F(LiveDll, RingRunGivesTheFileRunsMessages) {
  const std::string disk = dir_ + "\\20240102.ring.qv1";
  Feed feed;
  ASSERT_TRUE(feed.Start(FeedArgs(2, disk) + " --ring 4 --pace 20 --chunks 3 --linger 120000"));
  Recorder live;
  const int result = LiveRun(2, &live, &feed);
  ExpectSameMessages(live, result);
  EXPECT_EQ(live.tapeName, "<live>" + disk);
  bool ring = false;
  for (int32_t lag : live.lags) ring |= lag >= QvCSRUNMODE_SRC_ACCESS_MB_OLDEST;
  EXPECT_TRUE(ring);
}

// The whole tape is written before the run starts, into a ring of 2: the run reads the disk file
// behind the ring (status data 1) and the access record of mode 2 is there for the callback.
TEST_F(LiveDll, CatchesUpFromTheDiskFileBehindTheRing) {
  const std::string disk = dir_ + "\\20240102.behind.qv1";
  Feed feed;
  ASSERT_TRUE(feed.Start(FeedArgs(3, disk) + " --ring 2 --mode 2 --pre 100000 --linger 120000"));
  const uint64_t whole = FileSize(tape_);
  for (int i = 0; i < 2400 && FileSize(disk) < whole; ++i) Sleep(100);
  ASSERT_EQ(FileSize(disk), whole);
  Recorder live;
  const int result = LiveRun(3, &live, &feed);
  ExpectSameMessages(live, result);
  ASSERT_FALSE(live.lags.empty());
  EXPECT_EQ(live.lags.front(), QvCSRUNMODE_SRC_ACCESS_FILE);
  EXPECT_TRUE(live.accessSeen);
}

// No feed when the run starts: it reports its waits (501: no cache objects) until the feed comes.
TEST_F(LiveDll, FeedAbsentThenPresent) {
  const std::string disk = dir_ + "\\20240102.late.qv1";
  Feed feed;
  Recorder live;
  std::thread later([&] {
    for (int i = 0; i < 2400 && live.waits < 2 && !live.stop; ++i) Sleep(50);
    feed.Start(FeedArgs(4, disk) + " --ring 4 --pace 10 --linger 120000");
  });
  const int result = LiveRun(4, &live, &feed);
  later.join();
  ExpectSameMessages(live, result);
  ASSERT_FALSE(live.waitValues.empty());
  EXPECT_EQ(live.waitValues.front(), 501u);
}

// The feed is killed mid-tape; a new feed continues the tape from the blocks on disk: the run
// reopens the cache and goes on at its position, nothing lost or decoded twice.
TEST_F(LiveDll, FeedKilledAndRestartedMidTape) {
  const std::string disk = dir_ + "\\20240102.killed.qv1";
  auto feed = std::make_unique<Feed>();
  // The feed hangs halfway through block 6 (of 8 or more), so the kill comes mid-tape and after the
  // run has decoded a quarter of the messages, whatever the machine's pace.
  ASSERT_TRUE(feed->Start(FeedArgs(5, disk) + " --ring 4 --pace 10 --chunks 4 --die-in 6 --linger 120000"));
  Recorder live;
  const uint32_t total = uint32_t(FileRun().digests.size());
  Feed restarted;
  std::thread killer([&] {
    for (int i = 0; i < 4800 && live.messages < total / 4 && !live.stop; ++i) Sleep(25);
    const uint32_t waitsBefore = live.waits;
    feed->Kill();
    const uint32_t onDisk = uint32_t(FileSize(disk) / kBlock);
    // The feed comes back once the run has found it gone (a waiting report of a failed reopen).
    for (int i = 0; i < 2400 && live.waits == waitsBefore && !live.stop; ++i) Sleep(25);
    restarted.Start(FeedArgs(5, disk) + " --ring 4 --pace 10 --linger 120000 --start " + std::to_string(onDisk));
  });
  const int result = LiveRun(5, &live, &restarted);
  killer.join();
  EXPECT_GT(live.waits.load(), 0u);
  ExpectSameMessages(live, result);
}

// A callback restart midway starts the tape again from block 0 (from the disk file, behind the
// ring): after INITIALIZING with 2, the whole tape's messages once more.
TEST_F(LiveDll, CallbackRestartReadsTheTapeAgainFromTheStart) {
  const std::string disk = dir_ + "\\20240102.restart.qv1";
  Feed feed;
  ASSERT_TRUE(feed.Start(FeedArgs(6, disk) + " --ring 2 --pace 10 --linger 120000"));
  Recorder live;
  live.restartAfter = uint32_t(FileRun().digests.size() / 2);
  const int result = LiveRun(6, &live, &feed);
  EXPECT_EQ(live.initializing2, 1u);
  ExpectSameMessages(live, result);
}

// Without a feed the run waits 501 ms between tries and reports each; a set wait event gives a
// waiting report with 0 at once; the callback's stop ends the run with its value, no COMPLETE.
TEST_F(LiveDll, WithoutAFeedItWaitsUntilTheCallbackStopsIt) {
  Recorder live;
  live.stopAfterWaits = 4;
  live.stopValue = 55;
  std::thread signaller([&] {
    for (int i = 0; i < 2400 && live.waits < 2 && !live.stop; ++i) Sleep(25);
    if (const YarmicSystem* s = live.system) api_.SignalWaitEvent(s, true);
  });
  const int result = LiveRun(8, &live);
  signaller.join();
  EXPECT_EQ(result, 55);
  EXPECT_EQ(live.completes, 0u);
  EXPECT_TRUE(live.digests.empty());
  ASSERT_EQ(live.waitValues.size(), 4u);
  EXPECT_EQ(live.waitValues[0], 501u);
  EXPECT_EQ(live.waitValues[1], 501u);
  // The signal came during the second wait, or (on a slow machine) the third.
  EXPECT_TRUE(live.waitValues[2] == 0u || live.waitValues[3] == 0u);
}

}  // namespace
