// A live feed under the faults a production machine sees, with the readers as separate decoder
// client processes (qv_live_reader) on the test feed (qv_feedsim), killed as an operator kills
// them: readers killed while they pin a ring block, dead readers holding every reader slot, a feed
// killed in the middle of the tape and started again. Every reader that lives to the end delivers
// exactly what a decode of the tape file delivers, and a waiting reader's client can always stop it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "live_process_fixture.h"

using namespace livetest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new LeftoverCheck);

class LiveFaults : public LiveProcesses {
 protected:
  // option: one more word for the reader program (keep-on-term).
  ReaderProc* StartReader(bool stopOnWait = false, bool noCrcCheck = false, const char* option = nullptr) {
    std::vector<std::string> options;
    if (stopOnWait) options.push_back("stop-on-wait");
    if (noCrcCheck) options.push_back("no-crc-check");
    if (option) options.push_back(option);
    return StartReaderIn({}, options);
  }

  static void Kill(ReaderProc* r) {
    r->proc->Signal(SIGKILL);
    r->proc->Wait();
  }

  // Writes n whole blocks, waiting while a live reader still pins the block the feed needs.
  void WriteBlocks(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      std::string r;
      for (int tries = 0; tries < 20 && (r = Feed("write 1")).rfind("blocked", 0) == 0; ++tries) {
      }
      ASSERT_EQ(r.rfind("ok", 0), 0u) << r;
    }
  }

  // The reader's run was refused: its process lived to print its result, -4, after exactly one
  // Error status (the last report, StatusData -4) whose text holds `reason`; it never reported
  // Complete, and whatever it delivered before is what the tape file delivers up to there (gaps:
  // as ExpectReportedWaits).
  void ExpectRefused(ReaderProc* r, const std::vector<std::string>& want, const std::string& reason, const char* what,
                     bool gaps = false) {
    const std::string result = AwaitLine(*r->proc, "result", 30000);
    if (result.empty())
      r->proc->Signal(SIGKILL);
    else
      ExpectReportedWaits(r, what, gaps);
    const int st = r->proc->Wait();
    ExpectRefusedRun(result, st, r->events, want, reason, what);
  }
  static void ExpectRefusedRun(const std::string& result, int st, const std::string& eventsFile,
                               const std::vector<std::string>& want, const std::string& reason, const char* what) {
    EXPECT_EQ(result, "result -4") << what;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << what << ": the reader's process ended by " << st;
    std::vector<Ev> events = ReadEventsFile(eventsFile);
    ASSERT_FALSE(events.empty()) << what;
    const Ev last = events.back();
    EXPECT_EQ(last.status, QvCORESTATUS_ERROR) << what << ": " << last.text;
    EXPECT_EQ(last.data, QvAPIERR_OPEN_TAPE_FILE_FAILED) << what << ": " << last.text;
    EXPECT_EQ(last.text.rfind("Error,4294967292,", 0), 0u) << what << ": " << last.text;
    EXPECT_NE(last.text.find(reason), std::string::npos) << what << ": " << last.text;
    events.pop_back();
    for (const Ev& e : events) {
      EXPECT_NE(e.status, QvCORESTATUS_COMPLETE) << what;
      EXPECT_NE(e.status, QvCORESTATUS_ERROR) << what << ": " << e.text;
    }
    const std::vector<std::string> got = Comparable(events);
    ASSERT_LE(got.size(), want.size()) << what;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << what << ": not the tape's messages";
  }

  // A sample tape of `blocks` blocks and session date `day` in a file of its own (removed at the end).
  std::string OtherTape(uint32_t blocks, uint32_t day) { return TapeFile(tapebytes::Sample(blocks, day)); }
  // A synthetic trading session (seed, messages) of the usual date in a file of its own; with
  // asSource, as the source of the feed and of the file decode instead.
  std::string SessionTape(uint64_t seed, uint64_t messages, bool asSource = false) {
    return TapeFile(tapebytes::Session(seed, messages), asSource ? src_ : "");
  }
  std::string TapeFile(const std::vector<uint8_t>& bytes, std::string path = "") {
    if (path.empty()) {
      path = "/tmp/" + tag_ + "other" + std::to_string(files_.size()) + ".qv1";
      files_.push_back(path);
    }
    EXPECT_TRUE(drvtest::WriteFile(path, bytes)) << path;
    return path;
  }
};

// Counts the reports of a wait for the feed's tape file on disk.
size_t DiskWaitReports(const std::vector<Ev>& events) {
  return size_t(std::count_if(events.begin(), events.end(),
                              [](const Ev& e) { return e.text == "Wait for YarmicAccess,1,2000"; }));
}

// Six readers on a 4-block ring; two are killed while each pins the block it reads. The feed,
// waiting for their block, gives their slots back with their pins on its own (no reclaim
// command), so it writes on to the end of the tape and the four others deliver the whole tape.
// Rounds, because where a killed reader's pin sits varies.
TEST_F(LiveFaults, ReadersKilledWhilePinningABlockNeverStallTheFeed) {
  WriteTape(12);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartFeed({"--blocks", "4", "--block-wait", "200"});
    ASSERT_EQ(Feed("write 2"), "ok 2");
    std::vector<ReaderProc*> rs;
    for (int i = 0; i < 6; ++i) rs.push_back(StartReader());
    for (ReaderProc* r : rs) ASSERT_EQ(AwaitLine(*r->proc, "attached", 20000), "attached");
    WriteBlocks(uint32_t(1 + round));
    // Part of the next block: the readers wait at the writer's head, each pinning that block.
    ASSERT_EQ(Feed("chunk 30000").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitPinned(uint32_t(3 + round), 6));
    Kill(rs[round]);
    Kill(rs[5 - round]);
    ASSERT_TRUE(WriteToEnd(10, false)) << "the feed stays blocked at a killed reader's block";
    for (int i = 0; i < 6; ++i) {
      if (i == round || i == 5 - round) continue;
      ExpectWholeTape(rs[size_t(i)], want, "survivor");
    }
    EXPECT_EQ(ClaimedSlots(), 0);
    readers_.clear();
    StopFeed();
  }
}

// A reader ended by SIGTERM (a normal leave through the library's handler) while it pins the
// block at the writer's head gives its slot and its pin back as it leaves: once it has ended,
// the feed shows the block pinned by the other reader only and one slot claimed, with no reclaim
// and before anything could have found it dead. A reader whose program keeps running after
// SIGTERM (its own handler) gives them back too, opens the feed again and delivers the whole
// tape, like the reader beside it.
TEST_F(LiveFaults, ReaderEndedBySigtermGivesItsSlotAndPinBackAsItLeaves) {
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  struct Case {
    const char* what;
    bool keepsRunning;
  } cases[] = {{"the program ends", false}, {"the program's own handler keeps it running", true}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      StartFeed({"--blocks", "4", "--block-wait", "200"});
      ASSERT_EQ(Feed("write 2"), "ok 2");
      ReaderProc* stays = StartReader();
      ReaderProc* term = StartReader(false, false, c.keepsRunning ? "keep-on-term" : nullptr);
      ASSERT_EQ(AwaitLine(*stays->proc, "attached", 20000), "attached");
      ASSERT_EQ(AwaitLine(*term->proc, "attached", 20000), "attached");
      WriteBlocks(uint32_t(round));
      ASSERT_EQ(Feed("chunk 30000").rfind("ok", 0), 0u);
      const uint32_t head = uint32_t(2 + round);
      ASSERT_TRUE(WaitPinned(head, 2));
      term->proc->Signal(SIGTERM);
      if (!c.keepsRunning) {
        const int st = term->proc->Wait();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
        EXPECT_EQ(ClaimedSlots(), 1);
        const std::string dump = Dump();
        EXPECT_NE(dump.find("Block: " + std::to_string(head) + " (bytes: 30000) - Readers: 1 - Not Flushed\n"), std::string::npos)
            << dump;
      } else {
        ASSERT_EQ(AwaitLine(*term->proc, "term", 10000), "term");
      }
      ASSERT_TRUE(WriteToEnd(10, false));
      ExpectWholeTape(stays, want, "the reader beside it");
      if (c.keepsRunning) ExpectWholeTape(term, want, "the reader that kept running");
      readers_.clear();
      StopFeed();
    }
  }
}

// Readers killed at random points (starting up, catching up from the disk file, following the
// ring, waiting at the writer's head), by SIGKILL and by SIGTERM, 200 kills in phases of 25, with
// no reclaim command. While readers come and go the feed writes on. After each phase no reader
// starts (a reader that finds the slot table full gives back dead readers' slots, which would
// hide the fault): the feed must then take every ring block again, the blocks the last killed
// readers pinned too. The feed answers every command, and two readers that run throughout deliver
// exactly the decode of the tape file.
TEST_F(LiveFaults, ReadersKilledAtRandomPointsNeverStallTheFeed) {
  constexpr int kPhases = 8, kPerPhase = 25, kAtOnce = 12;
  constexpr uint32_t kRing = 8;
  WriteTape(400);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  StartFeed({"--blocks", std::to_string(kRing), "--block-wait", "200"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  ReaderProc* a = StartReader();
  ReaderProc* b = StartReader();
  ASSERT_EQ(AwaitLine(*a->proc, "attached", 20000), "attached");
  ASSERT_EQ(AwaitLine(*b->proc, "attached", 20000), "attached");
  uint32_t next = 2;  // the next block the feed writes
  bool ended = false;
  // One block; every command must be answered (blocked is an answer).
  auto writeOne = [&]() {
    const std::string r = Feed("write 1");
    if (r.rfind("ok ", 0) == 0) next = uint32_t(std::stoul(r.substr(3)));
    if (r.rfind("eof", 0) == 0) ended = true;
    return r;
  };
  std::mt19937 rng{static_cast<uint32_t>(getpid())};
  struct Victim {
    std::unique_ptr<Child> proc;
    uint64_t killAt;
  };
  const std::string sink = "/tmp/" + tag_ + "victim";
  files_.push_back(sink);
  int kills[2] = {0, 0};  // SIGKILL, SIGTERM
  for (int phase = 0; phase < kPhases && !ended; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    std::vector<Victim> victims;
    int started = 0;
    uint64_t lastWrite = 0;
    while (started < kPerPhase || !victims.empty()) {
      while (started < kPerPhase && int(victims.size()) < kAtOnce) {
        Victim v;
        v.proc = std::make_unique<Child>();
        ASSERT_TRUE(v.proc->Start({QV_LIVE_READER, pool_, feed_, sink}));
        v.killAt = NowMs() + std::uniform_int_distribution<uint64_t>(0, 600)(rng);
        victims.push_back(std::move(v));
        ++started;
      }
      for (size_t i = 0; i < victims.size();) {
        if (NowMs() < victims[i].killAt) {
          ++i;
          continue;
        }
        const int which = (kills[0] + kills[1]) % 2;
        victims[i].proc->Signal(which ? SIGTERM : SIGKILL);
        victims[i].proc->Wait();
        ++kills[which];
        victims.erase(victims.begin() + long(i));
      }
      if (NowMs() - lastWrite >= 50 && !ended) {
        ASSERT_FALSE(writeOne().empty()) << "the feed did not answer";
        lastWrite = NowMs();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Quiet: the feed goes once round its ring.
    const uint32_t target = next + kRing + 1;
    const uint64_t deadline = NowMs() + 20000;  // generous: a dead reader is seen gone within seconds
    while (next < target && !ended && NowMs() < deadline) ASSERT_FALSE(writeOne().empty()) << "the feed did not answer";
    ASSERT_TRUE(next >= target || ended) << "the feed stays at block " << next << "\n" << Dump();
  }
  EXPECT_GE(kills[0] + kills[1], 200);
  EXPECT_EQ(kills[0], kills[1]);
  ASSERT_TRUE(WriteToEnd(0, false));
  ExpectWholeTape(a, want, "first reader that ran throughout");
  ExpectWholeTape(b, want, "second reader that ran throughout");
}

// A reader that waits on a stalled feed (a stopped reader, alive, pins the block the feed needs
// next, and the feed writes nothing more) reports its waits to its callback, so that the callback
// can stop the run.
TEST_F(LiveFaults, ReaderWaitingOnAStalledFeedReportsWaitsAndItsCallbackStopsIt) {
  WriteTape(10);
  StartFeed({"--blocks", "4", "--block-wait", "200"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  ReaderProc* pinner = StartReader();
  ASSERT_EQ(AwaitLine(*pinner->proc, "attached", 20000), "attached");
  ASSERT_EQ(Feed("chunk 30000").rfind("ok", 0), 0u);
  ASSERT_TRUE(WaitPinned(2, 1));
  pinner->proc->Signal(SIGSTOP);  // alive: its pin holds (a dead one's would be given back)
  ASSERT_EQ(Feed("write 5"), "blocked 6");
  ReaderProc* waiter = StartReader(true);
  EXPECT_EQ(AwaitLine(*waiter->proc, "result", 10000), "result 9") << "the waiting reader never called back";
  Kill(waiter);
  Kill(pinner);
  const std::vector<Ev> events = ReadEventsFile(waiter->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text, "Wait for YarmicAccess,0,500");
}

// Thirty readers killed one after another (more than the 26 reader slots) leave the slots to dead
// readers. A reader that finds no free slot takes the slots of the dead back (with their pins), so
// the next reader attaches and runs the whole tape.
TEST_F(LiveFaults, SlotsOfDeadReadersAreTakenBackByTheNextReader) {
  WriteTape(6);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  StartFeed({"--blocks", "4", "--block-wait", "200"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  std::vector<ReaderProc*> rs;
  for (int i = 0; i < 30; ++i) rs.push_back(StartReader());
  for (ReaderProc* r : rs) {
    AwaitLine(*r->proc, "attached", 1500);  // the last ones may find no slot
    Kill(r);
  }
  ReaderProc* next = StartReader();
  ASSERT_EQ(AwaitLine(*next->proc, "attached", 10000), "attached") << "locked out by dead readers' slots";
  ASSERT_TRUE(WriteToEnd(5));
  ExpectWholeTape(next, want, "next reader");
}

// The feed is killed in the middle of the tape and started again at block `start`: after the
// stale cache object was removed by hand, or with the stale object still there (the new feed
// takes its name over). The readers let the dead feed's cache go, open the feed again by name
// and carry on from their position (through the disk file when the new ring starts past it).
struct RestartCase {
  const char* name;
  bool removeStale;
  uint32_t start;
  bool otherFileName;  // the new feed writes the tape to another file (no new tape day)
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class LiveFeedRestart : public LiveFaults, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(LiveFeedRestart, ReadersPickUpTheRestartedFeedAndDeliverTheWholeTape) {
  const RestartCase& c = GetParam();
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  StartFeed({"--blocks", "4", "--block-wait", "200"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  std::vector<ReaderProc*> rs;
  for (int i = 0; i < 3; ++i) rs.push_back(StartReader());
  for (ReaderProc* r : rs) ASSERT_EQ(AwaitLine(*r->proc, "attached", 20000), "attached");
  ASSERT_EQ(Feed("write 3"), "ok 5");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  feedProc_->Send("die");
  feedProc_->Wait();
  feedProc_.reset();
  if (c.removeStale) {
    ASSERT_EQ(shm_unlink(CacheObject().c_str()), 0);
  }
  std::vector<std::string> args{"--blocks", "4", "--block-wait", "200", "--start", std::to_string(c.start)};
  if (c.otherFileName) args.insert(args.end(), {"--disk", disk_ + "2"});
  StartFeed(args);
  if (HasFatalFailure()) return;  // the feed refused to start
  // The readers come back to the new feed's cache.
  AwaitClaimedSlots(3);
  ASSERT_EQ(ClaimedSlots(), 3) << "the readers did not pick up the restarted feed";
  ASSERT_TRUE(WriteToEnd(10));
  for (ReaderProc* r : rs) ExpectWholeTape(r, want, "reader");
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveFeedRestart,
                         ::testing::Values(RestartCase{"StaleRemovedRestartBehindTheReaders", true, 3, false},
                                           RestartCase{"StaleRemovedRestartAheadOfTheReaders", true, 8, false},
                                           RestartCase{"StaleTakenOverRestartBehindTheReaders", false, 3, false},
                                           RestartCase{"StaleTakenOverRestartAheadOfTheReaders", false, 8, false},
                                           RestartCase{"RestartAheadUnderAnotherFileName", false, 8, true},
                                           RestartCase{"RestartBehindUnderAnotherFileName", false, 3, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

// A feed upgraded before its clients stamps its cache with a newer version than this library
// reads. A reader never dies of it (it used to end by SIGABRT): whether it opens the cache first
// after the stamp, or meets it when it opens a restarted feed again, its run ends with -4 after
// one Error status that names both versions, its process lives on, and it delivered nothing but
// the tape's own messages.
TEST_F(LiveFaults, CacheStampedNewerEndsTheRunWithAnErrorNeverTheProcess) {
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  enum How { kNewerFeed, kStampedWhileRunning, kRestartedNewer };
  struct Case {
    const char* what;
    How how;
  } cases[] = {
      {"a newer feed's cache", kNewerFeed},
      {"a running feed's cache stamped newer", kStampedWhileRunning},
      {"an attached reader's feed restarted as a newer one", kRestartedNewer},
  };
  const std::string reason = "tape cache of feed " + feed_ + ": version 1.0.2 (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--blocks", "4", "--block-wait", "200"};
    if (c.how == kNewerFeed) args.insert(args.end(), {"--stamp", "0x01000002"});
    StartFeed(args);
    ASSERT_EQ(Feed("write 2"), "ok 2");
    if (c.how == kStampedWhileRunning) {
      ASSERT_EQ(Feed("stamp 0x01000002"), "ok");
    }
    ReaderProc* r = StartReader();
    if (c.how == kRestartedNewer) {
      ASSERT_EQ(AwaitLine(*r->proc, "attached", 20000), "attached");
      ASSERT_EQ(Feed("write 3"), "ok 5");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      feedProc_->Send("die");
      feedProc_->Wait();
      feedProc_.reset();
      StartFeed({"--blocks", "4", "--block-wait", "200", "--start", "5", "--stamp", "0x01000002"});
      if (HasFatalFailure()) return;
    }
    ExpectRefused(r, want, reason, c.what);
    EXPECT_NE(r->proc->Stderr().find("with version 1.0.2 ("), std::string::npos) << "not logged";
    readers_.clear();
    StopFeed();
  }
}

// The feed's tape file on disk, damaged under a reader that needs it: the ring has passed the
// reader's block, so the disk file is the only copy left. Truncated (with the feed stopped, or
// writing on past a hole of zeros), replaced by another date's tape (a new file under its name, or
// written over in place), before a late reader joins or under a reader that has read the tape's
// header from the ring. The reader never delivers a byte that is not the tape's: its wait for the
// file is reported within every 2 s, and it ends with -4 and an Error status that names the file
// and why; a hole of zeros is found by the blocks' check words even when the run skips checks. A
// late reader's callback gaps, measured by the reader, stay within 2 s through the 5 s it waits
// (they were 2,004 to 2,087 ms: the loop counted its waits, not the work between them).
enum class Damage { kTruncated, kHole, kRenamedOtherDate, kOverwrittenOtherDate };

struct DiskCase {
  const char* name;
  Damage damage;
  bool lateReader;  // joins once the ring has passed block 0; else reads blocks 0 and 1 from the ring
  bool noCrcCheck;  // the run passes QvCF_EXCLUDE_CRC_CHECK
  const char* reason;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class LiveDiskFile : public LiveFaults, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(LiveDiskFile, DamagedDiskFileEndsTheRunWithItsReasonNeverWithOtherBytes) {
  const DiskCase& c = GetParam();
  WriteTape(14);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  const std::string other = OtherTape(14, 51502);  // 2024-01-03
  auto damage = [&]() {
    switch (c.damage) {
      case Damage::kTruncated:
      case Damage::kHole:
        ASSERT_EQ(truncate(disk_.c_str(), 2 * 65536), 0);
        break;
      case Damage::kRenamedOtherDate:
        ASSERT_EQ(rename(other.c_str(), disk_.c_str()), 0);
        break;
      case Damage::kOverwrittenOtherDate: {
        std::ifstream in(other, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int fd = open(disk_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        close(fd);
        break;
      }
    }
  };
  StartFeed({"--blocks", "4", "--block-wait", "200"});
  ReaderProc* r = nullptr;
  if (c.lateReader) {
    ASSERT_EQ(Feed("write 10"), "ok 10");  // the ring holds blocks 6 to 9
    damage();
    if (HasFatalFailure()) return;
    r = StartReader(false, c.noCrcCheck);
  } else {
    ASSERT_EQ(Feed("write 2"), "ok 2");
    r = StartReader(false, c.noCrcCheck);
    ASSERT_EQ(AwaitLine(*r->proc, "attached", 20000), "attached");
    // Blocks 2 to 7 go to disk only (the ring skips them), and the ring goes on with 8 and 9:
    // the reader must read 2 to 7 from the disk file.
    // The reader is held still meanwhile, so that the damage is done before it looks at the file.
    r->proc->Signal(SIGSTOP);
    ASSERT_EQ(Feed("jump 6"), "ok 8");
    if (c.damage == Damage::kHole) damage();  // the feed writes blocks 8 and 9 past the hole
    if (HasFatalFailure()) return;
    ASSERT_EQ(Feed("write 2"), "ok 10");
    if (c.damage != Damage::kHole) damage();
    r->proc->Signal(SIGCONT);
    if (HasFatalFailure()) return;
  }
  // A late reader is never stopped from outside: its callback gaps are held to the interval too.
  ExpectRefused(r, want, std::string("tape file on disk ") + disk_ + ": " + c.reason, c.name, c.lateReader);
  EXPECT_GE(DiskWaitReports(ReadEventsFile(r->events)), 1u) << "the wait for the disk file was never reported";
}

INSTANTIATE_TEST_SUITE_P(
    Damages, LiveDiskFile,
    ::testing::Values(
        DiskCase{"TruncatedBelowTheReader", Damage::kTruncated, false, false, "holds 131072 bytes, fewer than the"},
        DiskCase{"TruncatedBeforeALateReader", Damage::kTruncated, true, false, "holds 131072 bytes, fewer than the"},
        DiskCase{"HoleUnderTheReader", Damage::kHole, false, false, "block 2 fails its check"},
        DiskCase{"HoleUnderAReaderThatSkipsChecks", Damage::kHole, false, true, "block 2 fails its check"},
        DiskCase{"RenamedOtherDateBeforeALateReader", Damage::kRenamedOtherDate, true, false,
                 "its header's date is not the one of its name"},
        DiskCase{"OverwrittenOtherDateBeforeALateReader", Damage::kOverwrittenOtherDate, true, false,
                 "its header's date is not the one of its name"},
        DiskCase{"OverwrittenOtherDateUnderTheReader", Damage::kOverwrittenOtherDate, false, false,
                 "another tape date than the run's"}),
    [](const ::testing::TestParamInfo<DiskCase>& i) { return std::string(i.param.name); });

// The feed's tape file on disk lies on a file system that fills up (a small tmpfs in a mount
// namespace of the test's own): the feed says "error disk" and writes on into the ring only. A
// reader that joins once the ring has passed block 0 reads what the file holds, and then, since
// the file cannot hold its position, reports its wait every 2 s and ends with -4 and the reason
// (it used to wait without a word until it was killed).
TEST_F(LiveFaults, DiskFileOnAFullFileSystemEndsTheRunWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  WriteTape(14);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  const std::string dir = "/tmp/" + tag_ + "full";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string disk = dir + "/20240102.full.qv1";
  const std::string events = "/tmp/" + tag_ + "fullev";
  files_.push_back(events);
  // Room for 4 blocks of the tape: the 5th does not fit. The ring keeps blocks 6 to 9, so blocks
  // 4 and 5 are nowhere.
  const std::string out = InPrivateTmpfs(dir, "300k", [&]() -> std::string {
    std::string r;
    Child feed;
    std::string said;
    if (feed.Start({QV_FEEDSIM, "--pool", pool_, "--feed", feed_, "--source", src_, "--disk", disk, "--blocks", "4"}) &&
        feed.ReadLine().rfind("ready ", 0) == 0) {
      feed.Send("write 10");
      std::string line;
      while (!(line = feed.ReadLine()).empty() && line.rfind("ok", 0) != 0) said += line + ";";
      Child reader;
      reader.Start({QV_LIVE_READER, pool_, feed_, events});
      const std::string result = AwaitLine(reader, "result", 30000);
      if (result.empty()) reader.Signal(SIGKILL);
      const int st = reader.Wait();
      r = said + "\n" + result + "\n" + std::to_string(st);
      EndFeed(feed);
    } else {
      r = "feed did not start: " + feed.Stderr();
    }
    return r;
  });
  rmdir(dir.c_str());
  if (out == "S") GTEST_SKIP() << "no mount namespace of its own here";
  std::istringstream lines(out);
  std::string said, result, status;
  std::getline(lines, said);
  std::getline(lines, result);
  std::getline(lines, status);
  ASSERT_FALSE(status.empty()) << out;
  EXPECT_NE(said.find("error disk"), std::string::npos) << "the feed found room: " << said;
  ExpectRefusedRun(result, std::stoi(status), events, want,
                   "tape file on disk " + disk + ": ends at byte 262144, before block 4 that the feed's ring has passed",
                   "full file system");
  const std::vector<Ev> got = ReadEventsFile(events);
  EXPECT_GE(DiskWaitReports(got), 1u) << "the wait for the disk file was never reported";
  // Blocks 0 to 3 were on disk, sound: the reader delivered them.
  size_t clocks = 0;
  for (const Ev& e : got) clocks += e.interval != 0;
  EXPECT_GT(clocks, 0u);
}

// The feed is killed while a reader stands in block 5 (in the middle of it, or at its start with
// blocks 0 to 4 delivered) and started again with another tape: of another date, of the same date
// with other bytes before the reader's position, or of the same date and ending before it. The
// reader opens the new feed's cache, finds that it does not hold the tape it was reading, and
// ends with -4 and an Error status that says why: it never splices the other tape's blocks into
// its run (it used to, and then reported Complete with result 0). Through the 5 s it waits before
// it ends, no callback gap passes 2 s. The same tape restarted is LiveFeedRestart.
enum class Other { kOtherDate, kShorterSameDate, kOtherSession };

struct OtherTapeCase {
  const char* name;
  Other other;
  bool midBlock;
  const char* reason;
};

void PrintTo(const OtherTapeCase& c, std::ostream* os) { *os << c.name; }

class LiveFeedRestartOther : public LiveFaults, public ::testing::WithParamInterface<OtherTapeCase> {};

TEST_P(LiveFeedRestartOther, ReaderEndsWithTheReasonNeverSplicesTheOtherTape) {
  const OtherTapeCase& c = GetParam();
  std::string other;
  switch (c.other) {
    case Other::kOtherDate:
      WriteTape(10);
      other = OtherTape(10, 51502);  // 2024-01-03
      break;
    case Other::kShorterSameDate:
      WriteTape(10);
      other = OtherTape(3, 51501);
      break;
    case Other::kOtherSession:
      SessionTape(1, 200000, true);
      other = SessionTape(2, 150000);
      break;
  }
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  struct stat st {};
  ASSERT_EQ(stat(src_.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 8 * 65536) << "the tape is too short for the case";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartFeed({"--blocks", "4", "--block-wait", "200"});
    ASSERT_EQ(Feed("write 5"), "ok 5");
    ReaderProc* r = StartReader();
    ASSERT_EQ(AwaitLine(*r->proc, "head", 20000), "head") << "the reader did not reach the writer's head";
    if (c.midBlock) {
      ASSERT_EQ(Feed("chunk 30000").rfind("ok", 0), 0u);
      ASSERT_TRUE(WaitPinned(5, 1));
    }
    feedProc_->Send("die");
    feedProc_->Wait();
    feedProc_.reset();
    StartFeed({"--blocks", "4", "--block-wait", "200", "--start", "5", "--source", other});
    if (HasFatalFailure()) return;
    Feed("write 3");  // whatever the other tape has from block 5 on
    ExpectRefused(r, want, "feed " + feed_ + " holds another tape: " + c.reason, c.name, true);
    readers_.clear();
    StopFeed();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tapes, LiveFeedRestartOther,
    ::testing::Values(
        OtherTapeCase{"OtherDateInTheMiddleOfABlock", Other::kOtherDate, true, "another tape date than the run's"},
        OtherTapeCase{"OtherDateAtTheStartOfABlock", Other::kOtherDate, false, "another tape date than the run's"},
        OtherTapeCase{"ShorterSameDateEndingBeforeTheReader", Other::kShorterSameDate, true,
                      "its tape ends at byte"},
        OtherTapeCase{"OtherBytesInTheMiddleOfABlock", Other::kOtherSession, true,
                      "other bytes before the run's position"},
        OtherTapeCase{"OtherBytesAtTheStartOfABlock", Other::kOtherSession, false,
                      "other bytes before the run's position"}),
    [](const ::testing::TestParamInfo<OtherTapeCase>& i) { return std::string(i.param.name); });

// ---- days that change ------------------------------------------------------------------------

// The blocks of a tape file (its last one short).
uint32_t BlocksOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return uint32_t((uint64_t(st.st_size) + 65535) / 65536);
}

// A reader behind the feed when the feed goes on to the next day's tape (feedsim newday). The
// reader waits at the writer's head between two blocks and is stopped there (SIGSTOP: it pins
// nothing); the feed writes the rest of the day, so that its ring passes the reader, and goes on
// to the next day; then the reader goes on. It delivers exactly what a decode of the old day's tape
// file delivers, the short block that closes it included, and ends Complete (it used to end
// Complete with result 0 without that block): whether the feed has written nothing of the next
// day yet or the next day's blocks, numbered from 0 again, have taken the ring up to the reader's
// block number. Where the old day's file does not hold its end (cut inside a block or at a block
// boundary, written over in place with another tape, a block damaged) the run ends with -4 and
// the reason, never Complete; another file renamed over the old path is no damage: the reader
// reads the file it holds open. The same when the feed is killed while the reader is stopped,
// started again on the same tape (a new cache under the feed's name), writes the day to its end
// and goes on to the next day: the reader, back, finds the new cache holding another tape and goes
// on from its own day's file, or, where that file lacks its end, ends with -4 naming both (it used
// to end with -4 whatever its file held).
enum class OldDay {
  kWhole,
  kNextDayInTheRing,
  kCutInABlock,
  kCutAtABlock,
  kOverwritten,
  kDamagedBlock,
  kRenamedOver,
  kFeedRestartedOnTheNextDay,
  kFeedRestartedOldFileCut,
};

struct DayCase {
  const char* name;
  OldDay oldDay;
  const char* reason;  // null: the whole tape
};

void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class LiveDayChange : public LiveFaults, public ::testing::WithParamInterface<DayCase> {};

TEST_P(LiveDayChange, AReaderBehindTheFeedDeliversTheOldDayWholeOrEndsWithTheReason) {
  const DayCase& c = GetParam();
  SessionTape(3, 250000, true);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  const uint32_t blocks = BlocksOf(src_);
  ASSERT_GE(blocks, 12u) << "the tape is too short for the case";
  const std::string nextDay = OtherTape(12, 51502);  // 2024-01-03
  const std::string nextFile = "/tmp/20240103." + tag_ + "next.qv1";
  files_.push_back(nextFile);
  // Where a cut leaves the old file, and what the reader then says.
  const off_t cut = c.oldDay == OldDay::kCutInABlock ? off_t(blocks - 3) * 65536 + 1000 : off_t(blocks - 1) * 65536;
  const bool restarted = c.oldDay == OldDay::kFeedRestartedOnTheNextDay || c.oldDay == OldDay::kFeedRestartedOldFileCut;
  std::string reason = c.reason ? c.reason : "";
  if (c.oldDay == OldDay::kCutInABlock || c.oldDay == OldDay::kCutAtABlock)
    reason = "ends at byte " + std::to_string(cut) + " " + reason;
  auto damage = [&]() {
    switch (c.oldDay) {
      case OldDay::kWhole:
      case OldDay::kNextDayInTheRing:
      case OldDay::kFeedRestartedOnTheNextDay:
        break;
      case OldDay::kCutInABlock:
      case OldDay::kCutAtABlock:
      case OldDay::kFeedRestartedOldFileCut:
        ASSERT_EQ(truncate(disk_.c_str(), cut), 0);
        break;
      case OldDay::kOverwritten: {
        const std::string other = SessionTape(5, 250000);
        std::ifstream in(other, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int fd = open(disk_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        close(fd);
        break;
      }
      case OldDay::kDamagedBlock: {
        const int fd = open(disk_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char byte = 0x5a;
        ASSERT_EQ(pwrite(fd, &byte, 1, off_t(8) * 65536 + 4321), 1);
        close(fd);
        break;
      }
      case OldDay::kRenamedOver:
        ASSERT_EQ(rename(SessionTape(5, 250000).c_str(), disk_.c_str()), 0);
        break;
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartFeed({"--blocks", "4", "--block-wait", "200"});
    ASSERT_EQ(Feed("write 5"), "ok 5");
    ReaderProc* r = StartReader();
    ASSERT_EQ(AwaitLine(*r->proc, "head", 20000), "head") << "the reader did not reach the writer's head";
    r->proc->Signal(SIGSTOP);
    if (restarted) {
      // The feed dies under the stopped reader and is started again on its tape (a new cache),
      // which it writes to the end before it goes on to the next day.
      feedProc_->Send("die");
      feedProc_->Wait();
      feedProc_.reset();
      StartFeed({"--blocks", "4", "--block-wait", "200", "--keep-disk", "--start", "5"});
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(WriteToEnd(0, false));
    damage();
    if (HasFatalFailure()) return;
    if (c.oldDay == OldDay::kNextDayInTheRing || restarted) {
      ASSERT_EQ(Feed("newday " + nextFile + " " + nextDay), "ok");
      ASSERT_EQ(Feed("write 6"), "ok 6");  // the ring holds the next day's blocks 2 to 5
    } else {
      ASSERT_EQ(Feed("newday " + nextFile), "ok");
    }
    r->proc->Signal(SIGCONT);
    if (!c.reason)
      ExpectWholeTape(r, want, c.name);
    else if (restarted)
      ExpectRefused(r, want, "feed " + feed_ + " holds another tape: another tape date than the run's; " + disk_ + ": " + reason, c.name);
    else
      ExpectRefused(r, want, "tape file on disk " + disk_ + ": " + reason, c.name);
    readers_.clear();
    StopFeed();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Days, LiveDayChange,
    ::testing::Values(
        DayCase{"NothingOfTheNextDayYet", OldDay::kWhole, nullptr},
        DayCase{"TheNextDaysBlocksInTheRing", OldDay::kNextDayInTheRing, nullptr},
        DayCase{"AnotherFileRenamedOverTheOldOne", OldDay::kRenamedOver, nullptr},
        DayCase{"OldFileCutInsideABlock", OldDay::kCutInABlock, "without the closing block of its tape"},
        DayCase{"OldFileCutAtABlockBoundary", OldDay::kCutAtABlock, "without the closing block of its tape"},
        DayCase{"OldFileWrittenOverWithAnotherTape", OldDay::kOverwritten,
                "block 5 does not follow the block the run was given before it"},
        DayCase{"ABlockOfTheOldFileDamaged", OldDay::kDamagedBlock, "block 8 fails its check"},
        DayCase{"TheFeedStartedAgainOnTheNextDay", OldDay::kFeedRestartedOnTheNextDay, nullptr},
        DayCase{"TheFeedStartedAgainOnTheNextDayTheOldFileCut", OldDay::kFeedRestartedOldFileCut,
                "the file does not hold the tape's end"}),
    [](const ::testing::TestParamInfo<DayCase>& i) { return std::string(i.param.name); });

// A reader of one day stopped inside a ring block when the feed goes on to the next day pins that
// block across the change, the old day's bytes in it. A reader that starts on the next day is
// given the next day's tape only, never that block, which carries a number of the next day's
// blocks too (a reader that took it used to deliver it as the next day's and then decode the next
// day's blocks after it: other messages, then errors); the stopped reader, continued, delivers its
// own day whole from its file. Where in the old day's block the reader stops varies by round.
TEST_F(LiveFaults, AnOldDaysBlockPinnedAcrossTheDayChangeNeverReachesAReaderOfTheNextDay) {
  SessionTape(3, 250000, true);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  const std::string nextDay = TapeFile(tapebytes::Session(4, 250000, tapetest::SessionSpec{}.symbols, 51502));
  std::vector<std::string> wantNext;
  {
    Recorder next;
    ASSERT_EQ(Run(nextDay, next), 0);
    wantNext = Comparable(next.events);
  }
  const std::string nextFile = "/tmp/20240103." + tag_ + "next.qv1";
  files_.push_back(nextFile);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartFeed({"--blocks", "8", "--block-wait", "200"});
    ASSERT_EQ(Feed("write 3"), "ok 3");
    ReaderProc* old = StartReaderIn({}, {"stop-at=" + std::to_string(50 + 4000 * round)});
    ASSERT_EQ(AwaitLine(*old->proc, "stopped", 20000), "stopped");
    ASSERT_TRUE(WaitPinned(0, 1)) << Dump();
    // The rest of the day goes to disk only; the next day's first blocks take other ring blocks.
    ASSERT_EQ(Feed("jump 1000").rfind("ok", 0), 0u);
    ASSERT_EQ(Feed("newday " + nextFile + " " + nextDay), "ok");
    ASSERT_EQ(Feed("write 2"), "ok 2");
    ReaderProc* fresh = StartReader();
    AwaitLine(*fresh->proc, "head", 20000);
    old->proc->Signal(SIGCONT);
    ASSERT_TRUE(WriteToEnd(0, false));
    ExpectWholeTape(fresh, wantNext, "the reader of the next day");
    ExpectWholeTape(old, want, "the reader of the old day");
    readers_.clear();
    StopFeed();
  }
}

// A reader waits for a feed that was killed and started again behind it (its new disk file holds
// blocks 0 and 1, the reader stands at block 5): the wait is reported within the interval the
// reports give, counted from the reader's last callback (its first `Wait for YarmicAccess,1,2000`
// used to come 3 s after it, with a second of waiting for the writer before the 2 s of the
// disk wait). The reader's own count of its waits (QvLiveLongestQuietMs) and the gaps between its
// callbacks (net of the time its thread waited for a processor) show how long it went without a
// callback; then the feed writes on and the reader delivers the whole tape.
TEST_F(LiveFaults, AReaderWaitingForARestartedFeedReportsWithinTheInterval) {
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartFeed({"--blocks", "4", "--block-wait", "200"});
    ASSERT_EQ(Feed("write 5"), "ok 5");
    ReaderProc* r = StartReader();
    ASSERT_EQ(AwaitLine(*r->proc, "head", 20000), "head");
    feedProc_->Send("die");
    feedProc_->Wait();
    feedProc_.reset();
    StartFeed({"--blocks", "4", "--block-wait", "200", "--start", "2"});
    if (HasFatalFailure()) return;
    AwaitClaimedSlots(1);
    // Long enough for a few of the disk wait's reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    ASSERT_TRUE(WriteToEnd(10));
    ExpectWholeTape(r, want, "reader", true);
    EXPECT_GE(DiskWaitReports(ReadEventsFile(r->events)), 1u) << "the wait for the restarted feed was never reported";
    readers_.clear();
    StopFeed();
  }
}

}  // namespace
