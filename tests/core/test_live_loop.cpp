// The live loop against the test feed in another process: a live run delivers what the same tape
// delivers from its file, whether it follows the writer through the ring in pieces, catches up
// from the disk file, or finds its feed through the pool's access server; a feed that pauses, goes
// inactive, changes its tape file or dies; the waiting statuses of a feed that cannot be opened;
// the wait event set from another thread; the decoder's registration seen from outside.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "decoder/core/channel/QvSession.h"
#include "decoder/shared/QvSTC_Reader.h"
#include "live_feed_fixture.h"

using namespace livetest;
using shmtest::Raw;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new LeftoverCheck);

constexpr const char* kWait503 = "Wait for YarmicAccess,0,503";
// All 26 reader slots held by live readers: StatusData 7 tells it from an absent feed.
constexpr const char* kWait507 = "Wait for YarmicAccess,7,507";
constexpr const char* kWait0 = "Wait for YarmicAccess,0,0";

// Waits (polling) until cond holds; false after timeoutMs.
template <class Cond>
bool WaitUntil(Cond cond, uint64_t timeoutMs = 20000) {
  const uint64_t end = NowMs() + timeoutMs;
  while (!cond()) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Live run == file run.

struct FollowCase {
  const char* name;
  uint32_t tapeBlocks;
  std::vector<std::string> feedArgs;  // ring size, chunking, start block, zeroed ring
  uint32_t writtenBefore;             // blocks the feed writes before the decoder starts
  uint32_t paceMs;                    // 0: stepped pieces instead of a paced writer
  std::vector<uint32_t> pieces;       // stepped pieces, in turn
  uint32_t pieceGapUs;                // time between two pieces
  bool byAccessServer;                // run with an empty name: the pool's access server
  bool expectDiskThenRing;            // the run reads from disk first, then from the ring
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class LiveEqualsFile : public LiveFixture, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(LiveEqualsFile, SameDeliveriesAsTheTapeFile) {
  const FollowCase& c = GetParam();
  WriteTape(c.tapeBlocks);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  ASSERT_GT(want.size(), 40u);

  StartFeed(c.feedArgs);
  if (c.writtenBefore) {
    ASSERT_EQ(Feed("write " + std::to_string(c.writtenBefore)).rfind("ok", 0), 0u);
  }

  Recorder live;
  std::atomic<bool> attached{false};
  live.decide = [&](const Ev& e, const YarmicSystem*) {
    if (e.status == QvCORESTATUS_RUNNING) attached = true;
    return 0;
  };
  std::thread writer([&] {
    if (!WaitUntil([&] { return attached.load(); })) return;
    if (c.paceMs) {
      Feed("run " + std::to_string(c.paceMs));
      return;
    }
    for (size_t i = 0; i < 100000; ++i) {
      const std::string r = Feed("chunk " + std::to_string(c.pieces[i % c.pieces.size()]));
      if (r.rfind("ok", 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(c.pieceGapUs));
    }
  });
  const int result = Run(c.byAccessServer ? "" : feed_, live);
  writer.join();

  EXPECT_EQ(result, 0);
  ASSERT_FALSE(live.events.empty());
  EXPECT_EQ(live.events.back().text, "Complete,0,0");
  const std::vector<std::string> got = Comparable(live.events);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // The first report of the run is the lasting INITIALIZING of a new run.
  EXPECT_EQ(live.Texts().front(), "Initializing,1,0");

  if (c.expectDiskThenRing) {
    size_t firstDisk = 0, firstRing = 0;
    for (size_t i = 0; i < live.events.size(); ++i) {
      const Ev& e = live.events[i];
      if (e.interval == 0) continue;
      if (e.data == QvCSRUNMODE_SRC_ACCESS_FILE && !firstDisk) firstDisk = i + 1;
      if (e.data >= QvCSRUNMODE_SRC_ACCESS_MB_UPPER && !firstRing) firstRing = i + 1;
    }
    EXPECT_NE(firstDisk, 0u);
    EXPECT_GT(firstRing, firstDisk);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, LiveEqualsFile,
    ::testing::Values(
        // Pieces of 7,000 bytes while the reader waits at the writer's head, through ring wraps.
        FollowCase{"PiecesThroughRingWraps", 10, {"--blocks", "4"}, 0, 0, {7000}, 300, false, false},
        // Every block stands at 65,534 bytes (check word incomplete) long enough to be looked
        // at, then becomes whole.
        FollowCase{"CheckWordSplit", 4, {"--blocks", "4"}, 0, 0, {65534, 2}, 40000, false, false},
        // Whole blocks from a paced writer.
        FollowCase{"PacedWholeBlocks", 8, {"--blocks", "4"}, 0, 2, {}, 0, false, false},
        // The ring holds blocks 6..9 when the reader starts at block 0: disk first, then ring.
        FollowCase{"LaggingReaderCatchesUpFromDisk", 14, {"--blocks", "4"}, 10, 2, {}, 0, false, true},
        // A feed restarted at block 5 with a zero-numbered ring, found through the access server.
        FollowCase{"ZeroedRingAboveBlockZeroByAccessServer",
                   9,
                   {"--blocks", "4", "--start", "5", "--zero-init"},
                   1,
                   2,
                   {},
                   0,
                   true,
                   true}),
    [](const ::testing::TestParamInfo<FollowCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// A feed that pauses; the wait event set from another thread while the loop waits.

class LiveFeed : public LiveFixture {};

TEST_F(LiveFeed, PauseAndWaitEventFromAnotherThreadThenResume) {
  WriteTape(8);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  StartFeed({"--blocks", "4"});

  Recorder live;
  std::thread control([&] {
    if (!WaitUntil([&] { return live.system.load() != nullptr; })) return;
    Feed("write 3");
    // The writer pauses: the loop waits on the writer's events at the head; the wait event set
    // from this thread cuts that short with a waiting report.
    WaitUntil([&] {
      sYarmicSignalWaitEvent(live.system.load(), false);
      return live.waitZero.load() > 0;
    });
    Feed("run 2");
  });
  const int result = Run(feed_, live);
  control.join();
  EXPECT_EQ(result, 0);
  EXPECT_GT(live.waitZero.load(), 0u);
  EXPECT_TRUE(Comparable(live.events) == want);
  EXPECT_EQ(live.events.back().text, "Complete,0,0");
}

TEST_F(LiveFeed, InactiveWriterGivesWaitingReportsUntilActiveAgain) {
  WriteTape(6);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  StartFeed({"--blocks", "4"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  ASSERT_EQ(Feed("fwa off"), "ok");
  Recorder live;
  std::thread control([&] {
    // Nothing is decoded while the writer is not active.
    if (!WaitUntil([&] { return live.waitZero.load() >= 2; })) return;
    Feed("fwa on");
    Feed("run 2");
  });
  const int result = Run(feed_, live);
  control.join();
  EXPECT_EQ(result, 0);
  const std::vector<std::string> texts = live.Texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[1], kWait0);
  EXPECT_TRUE(Comparable(live.events) == Comparable(file.events));
}

// The writer reuses the ring block the reader has pinned (a writer that breaks the protocol):
// the reader takes the rest of that block from the disk file and the run goes on.
TEST_F(LiveFeed, BlockReusedUnderTheReaderIsReadFromDisk) {
  WriteTape(8);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  StartFeed({"--blocks", "4"});
  Recorder live;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  live.decide = [&](const Ev& e, const YarmicSystem*) {
    if (e.interval != 0 && !held) {
      // Inside the first piece of block 0, which stays pinned while the callback runs.
      std::unique_lock<std::mutex> lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return 0;
  };
  std::string reuse;
  std::thread control([&] {
    if (!WaitUntil([&] { return live.system.load() != nullptr; })) return;
    Feed("chunk 30000");
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
    }
    Feed("chunk 35536");    // block 0 whole
    Feed("write 3");        // blocks 1..3 in the other ring blocks
    reuse = Feed("reuse");  // block 4 into block 0's ring block, pinned or not
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    Feed("write 20");
  });
  const int result = Run(feed_, live);
  control.join();
  EXPECT_EQ(reuse, "ok 5");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(live.events.back().text, "Complete,0,0");
  EXPECT_TRUE(Comparable(live.events) == Comparable(file.events));
  // After the release the rest of block 0 came from disk.
  bool fromDisk = false;
  for (const Ev& e : live.events) fromDisk = fromDisk || (e.interval != 0 && e.data == QvCSRUNMODE_SRC_ACCESS_FILE);
  EXPECT_TRUE(fromDisk);
}

// A tape without an end of day whose writer switches to a new tape file: the run ends once the
// old file is done, and the closing check word of its short last block is never decoded.
TEST_F(LiveFeed, NewTapeFileEndsTheRun) {
  WriteTape(5, /*endOfDay=*/false);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  StartFeed({"--blocks", "4"});
  Recorder live;
  std::thread control([&] {
    if (!WaitUntil([&] { return live.system.load() != nullptr; })) return;
    Feed("write 10");  // the whole tape, ending in its short block
    if (!WaitUntil([&] { return live.clocks.load() >= file.clocks.load(); })) return;
    Feed("newday " + disk_ + "2");
  });
  const int result = Run(feed_, live);
  control.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(live.events.back().text, "Complete,0,0");
  EXPECT_TRUE(Comparable(live.events) == Comparable(file.events));
}

// The feed is killed in the middle of the tape with its write-active event still signalled.
TEST_F(LiveFeed, FeedDyingMidTapeGivesWaitingReportsAndTheCallbackStops) {
  WriteTape(8);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  StartFeed({"--blocks", "4"});
  Recorder live;
  live.decide = [](const Ev& e, const YarmicSystem*) { return e.text == kWait0 ? 11 : 0; };
  std::atomic<bool> died{false};
  std::thread control([&] {
    if (!WaitUntil([&] { return live.system.load() != nullptr; })) return;
    Feed("write 3");
    if (!WaitUntil([&] { return live.clocks.load() > 10; })) return;
    feedProc_->Send("die");
    feedProc_->Wait();
    // The pool still keeps the writer alive through its last heartbeat: let it age.
    QvSharedPoolSetClockForTesting([] {
      timespec t;
      clock_gettime(CLOCK_REALTIME, &t);
      return uint64_t(t.tv_sec + 10) * 1000000000u + uint64_t(t.tv_nsec);
    });
    died = true;
  });
  const int result = Run(feed_, live);
  control.join();
  QvSharedPoolSetClockForTesting(nullptr);
  EXPECT_TRUE(died.load());
  EXPECT_EQ(result, 11);
  EXPECT_EQ(live.Texts().back(), kWait0);
  // Everything delivered is the tape's own beginning.
  const std::vector<std::string> got = Comparable(live.events);
  ASSERT_LE(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

// A callback restart decodes the day again from block 0 (first from the disk file).
TEST_F(LiveFeed, CallbackRestartDecodesTheDayAgain) {
  WriteTape(6);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  StartFeed({"--blocks", "4"});
  ASSERT_EQ(Feed("write 20").rfind("eof", 0), 0u);
  Recorder live;
  bool restarted = false;
  live.decide = [&](const Ev& e, const YarmicSystem*) {
    if (!restarted && e.interval != 0 && e.ms > 0 && e.status == QvCORESTATUS_RUNNING &&
        e.data >= QvCSRUNMODE_SRC_ACCESS_MB_UPPER) {
      restarted = true;
      return int(QvCALLBACKRETURN_RESTART);
    }
    return 0;
  };
  const int result = Run(feed_, live);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(restarted);
  const std::vector<std::string> texts = live.Texts();
  size_t at = 0;
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    if (texts[i] == "Restarting,0,0" && texts[i + 1] == "Initializing,2,0") at = i + 1;
  }
  ASSERT_NE(at, 0u);
  // The deliveries after the restart are the whole day again.
  size_t cut = 0;
  for (size_t i = 0, seen = 0; i < live.events.size(); ++i) {
    if (live.events[i].type == QvMSG_STATUS && live.events[i].interval == 0 && ++seen == at + 1) {
      cut = i;
      break;
    }
  }
  const std::vector<Ev> after(live.events.begin() + static_cast<long>(cut), live.events.end());
  EXPECT_TRUE(Comparable(after) == want);
}

// ---------------------------------------------------------------------------------------------
// Registration, seen from outside at literal offsets of the pool and the cache.

TEST_F(LiveFeed, DecoderSlotAndReaderRecordDuringTheRunAndGoneAfter) {
  WriteTape(4);
  StartFeed({"--blocks", "4"});
  ASSERT_EQ(Feed("write 10").rfind("eof", 0), 0u);
  Recorder live;
  bool checked = false;
  uint32_t decoderPid = 0, decoderTid = 0, decoderVersion = 0, recordVersion = 0, recordFlags = 0;
  uint32_t slotPid = 0, slotThread = 0, numDecoders = 0, statusSignals = 0, signalsWanted = 0;
  std::string libraryPath;
  uint32_t clocks = 0;
  live.decide = [&](const Ev& e, const YarmicSystem* sys) {
    if (checked || e.interval == 0 || ++clocks < 20) return 0;
    checked = true;
    // Every report after the reader opened, except running reports, counts as a status signal.
    bool open = false;
    for (const Ev& x : live.events) {
      if (x.type != QvMSG_STATUS || x.interval != 0) continue;
      if (x.status == QvCORESTATUS_RUNNING)
        open = true;
      else if (open)
        ++signalsWanted;
    }
    Raw pool(pool_);
    Raw cache(CacheObject());
    if (!pool.ok() || !cache.ok()) return 0;
    for (uint32_t i = 0; i < 64; ++i) {
      const uint64_t d = shmtest::pool::DecoderSlot(i);
      if (pool.u32(d) == uint32_t(getpid())) {
        decoderPid = pool.u32(d);
        decoderTid = pool.u32(d + 4);
        decoderVersion = pool.u32(d + 8);
      }
    }
    numDecoders = pool.u32(shmtest::pool::kNumDecoders);
    slotPid = cache.u32(shmtest::cache::ReaderPid(0));
    slotThread = cache.u32(shmtest::cache::ReaderThread(0));
    const uint64_t rec = shmtest::cache::Record(0);
    recordVersion = cache.u32(rec + 4);
    recordFlags = cache.u32(rec + 36);
    libraryPath = cache.str(rec + 300, 256);
    statusSignals = cache.u32(rec + 32);
    EXPECT_NE(sys->pQvAStatus, nullptr);
    return 0;
  };
  EXPECT_EQ(Run(feed_, live, QvCF_EXCLUDE_CRC_CHECK), 0);
  ASSERT_TRUE(checked);
  EXPECT_EQ(decoderPid, uint32_t(getpid()));
  EXPECT_EQ(decoderTid, ThreadId());
  EXPECT_EQ(decoderVersion, 0x0302000Bu);
  EXPECT_EQ(numDecoders, 1u);
  EXPECT_EQ(slotPid, uint32_t(getpid()));
  EXPECT_EQ(slotThread, ThreadId());
  EXPECT_EQ(recordVersion, 0x0302000Bu);
  EXPECT_EQ(recordFlags, uint32_t(QvCF_EXCLUDE_CRC_CHECK));
  EXPECT_GE(signalsWanted, 1u);
  EXPECT_EQ(statusSignals, signalsWanted);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(libraryPath, std::string(self));

  Raw pool(pool_);
  Raw cache(CacheObject());
  ASSERT_TRUE(pool.ok() && cache.ok());
  for (uint32_t i = 0; i < 64; ++i) EXPECT_NE(pool.u32(shmtest::pool::DecoderSlot(i)), uint32_t(getpid())) << i;
  EXPECT_EQ(pool.u32(shmtest::pool::kNumDecoders), 0u);
  EXPECT_EQ(cache.u32(shmtest::cache::ReaderThread(0)), 0u);
  EXPECT_EQ(cache.u32(shmtest::cache::ReaderPid(0)), 0u);
}

// ---------------------------------------------------------------------------------------------
// Feeds that cannot be opened: the waiting report carries open code + 500, and the callback can
// stop the run from it. A second run on the same thread afterwards works as the first.

struct OpenCase {
  const char* name;
  bool startFeed;
  bool fillReaderSlots;
  bool emptyName;
  const char* expected;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class LiveOpenFailure : public LiveFixture, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(LiveOpenFailure, WaitsWithOpenCodeAndStopsOnCallback) {
  const OpenCase& c = GetParam();
  WriteTape(2);
  std::vector<std::unique_ptr<QvSTC_Reader>> readers;
  if (c.startFeed) StartFeed({"--blocks", "4"});
  if (c.fillReaderSlots) {
    for (int i = 0; i < 26; ++i) {
      readers.push_back(std::make_unique<QvSTC_Reader>());
      ASSERT_EQ(readers.back()->Open(feed_.c_str()), 0) << i;
    }
  }
  for (int round = 0; round < 2; ++round) {
    Recorder live;
    int waits = 0;
    live.decide = [&](const Ev& e, const YarmicSystem*) {
      if (e.text == c.expected && ++waits == 2) return 7;
      return 0;
    };
    EXPECT_EQ(Run(c.emptyName ? "" : (c.startFeed ? feed_ : tag_ + "none"), live), 7);
    const std::vector<std::string> texts = live.Texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Initializing,1,0");
    EXPECT_EQ(texts[1], c.expected);
    // The wait ran out: a passing RUNNING with the lag class of a reader that is not open.
    EXPECT_EQ(texts[2], "Running,2,0");
    EXPECT_EQ(texts.back(), c.expected);
  }
  readers.clear();
  EXPECT_TRUE(shmtest::ShmEntries("QvSTC_" + tag_ + "none").empty());
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveOpenFailure,
                         ::testing::Values(OpenCase{"NoCache", false, false, false, kWait503},
                                           OpenCase{"EmptyNameWithoutAccessServer", false, false, true, kWait503},
                                           OpenCase{"AllReaderSlotsTaken", true, true, false, kWait507}),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

// A run started before its feed exists waits for it and then decodes the whole day; with an empty
// name it finds the feed once the feed registers as the pool's access server.
class LiveFeedLater : public LiveFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveFeedLater, RunStartedBeforeTheFeedDecodesItsWholeDay) {
  const bool byAccessServer = GetParam();
  WriteTape(4);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  Recorder live;
  std::atomic<bool> waiting{false};
  live.decide = [&](const Ev& e, const YarmicSystem*) {
    if (e.text == kWait503) waiting = true;
    return 0;
  };
  std::thread control([&] {
    if (!WaitUntil([&] { return waiting.load(); })) return;
    StartFeed({"--blocks", "4"});
    Feed("write 10");
  });
  const int result = Run(byAccessServer ? "" : feed_, live);
  control.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(live.Texts()[1], kWait503);
  EXPECT_EQ(live.events.back().text, "Complete,0,0");
  EXPECT_TRUE(Comparable(live.events) == Comparable(file.events));
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveFeedLater, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ByAccessServer" : "ByFeedName");
                         });

// The wait after a failed open is cut short by the wait event set from another thread.
TEST_F(LiveFeed, WaitEventFromAnotherThreadCutsTheOpenRetryWaitShort) {
  Recorder live;
  std::thread signaller;
  live.decide = [&](const Ev& e, const YarmicSystem* sys) {
    if (e.text == kWait503 && !signaller.joinable())
      signaller = std::thread([sys] { sYarmicSignalWaitEvent(sys, false); });
    if (e.text == kWait0) return 9;
    return 0;
  };
  EXPECT_EQ(Run(tag_ + "none", live), 9);
  if (signaller.joinable()) signaller.join();
  const std::vector<std::string> texts = live.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], kWait503);
  EXPECT_EQ(texts[2], kWait0);  // not "Running,2,0": the wait did not run out
}

}  // namespace
