// A live feed under the faults a production machine sees, with the readers as separate decoder
// client processes (qv_live_reader) on the test feed (qv_feedsim), killed as an operator kills
// them: readers killed while they pin a ring block, dead readers holding every reader slot, a feed
// killed in the middle of the tape and started again. Every reader that lives to the end delivers
// exactly what a decode of the tape file delivers, and a waiting reader's client can always stop it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "live_feed_fixture.h"

using namespace livetest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new LeftoverCheck);

// A reader process and the file its events go to.
struct Reader {
  std::unique_ptr<Child> proc;
  std::string events;
};

// Reads the child's lines until one starts with prefix (returned); empty after timeoutMs.
std::string AwaitLine(Child& c, const std::string& prefix, int timeoutMs) {
  const uint64_t end = NowMs() + uint64_t(timeoutMs);
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= end) return "";
    const std::string line = c.ReadLine(int(end - now));
    if (line.empty()) return "";
    if (line.rfind(prefix, 0) == 0) return line;
  }
}

std::vector<Ev> ReadEvents(const std::string& path) {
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

class LiveFaults : public LiveFixture {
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

  Reader* StartReader(bool stopOnWait = false, const char* option = nullptr) {
    auto r = std::make_unique<Reader>();
    r->events = "/tmp/" + tag_ + "ev" + std::to_string(files_.size());
    files_.push_back(r->events);
    r->proc = std::make_unique<Child>();
    std::vector<std::string> args{QV_LIVE_READER, pool_, feed_, r->events};
    if (stopOnWait) args.push_back("stop-on-wait");
    if (option) args.push_back(option);
    EXPECT_TRUE(r->proc->Start(args));
    readers_.push_back(std::move(r));
    return readers_.back().get();
  }

  static void Kill(Reader* r) {
    r->proc->Signal(SIGKILL);
    r->proc->Wait();
  }

  // The cache as the feed shows it.
  std::string Dump() {
    feedProc_->Send("dump");
    std::string all, line;
    while (!(line = feedProc_->ReadLine(5000)).empty() && line != "end") all += line + "\n";
    return all;
  }

  // Waits until n readers pin tape block `block` in the ring (as the feed's dump shows it).
  bool WaitPinned(uint32_t block, int n) {
    const std::string want = "Block: " + std::to_string(block) + " (bytes: ";
    const std::string count = " - Readers: " + std::to_string(n);
    const uint64_t end = NowMs() + 10000;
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

  // Writes n whole blocks, waiting while a live reader still pins the block the feed needs.
  void WriteBlocks(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      std::string r;
      for (int tries = 0; tries < 20 && (r = Feed("write 1")).rfind("blocked", 0) == 0; ++tries) {
      }
      ASSERT_EQ(r.rfind("ok", 0), 0u) << r;
    }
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

  // The reader ran to the end with result 0 and delivered what the tape file delivers.
  void ExpectWholeTape(Reader* r, const std::vector<std::string>& want, const char* what) {
    const std::string result = AwaitLine(*r->proc, "result", 20000);
    EXPECT_EQ(result, "result 0") << what;
    if (result.empty()) r->proc->Signal(SIGKILL);
    r->proc->Wait();
    const std::vector<Ev> events = ReadEvents(r->events);
    ASSERT_FALSE(events.empty()) << what;
    EXPECT_EQ(events.back().text, "Complete,0,0") << what;
    const std::vector<std::string> got = Comparable(events);
    EXPECT_EQ(got.size(), want.size()) << what;
    EXPECT_TRUE(got == want) << what;
  }

  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::string> files_;
};

// Six readers on a 4-block ring; two are killed while each pins the block it reads. The feed,
// waiting for their block, gives their slots back with their pins on its own (no reclaim
// command), so it writes on to the end of the tape and the four others deliver the whole tape.
// Rounds, because where a killed reader's pin sits varies.
TEST_F(LiveFaults, ReadersKilledWhilePinningABlockNeverStallTheFeed) {
  WriteTape(12);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartFeed({"--blocks", "4", "--block-wait", "200"});
    ASSERT_EQ(Feed("write 2"), "ok 2");
    std::vector<Reader*> rs;
    for (int i = 0; i < 6; ++i) rs.push_back(StartReader());
    for (Reader* r : rs) ASSERT_EQ(AwaitLine(*r->proc, "attached", 20000), "attached");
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
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  struct Case {
    const char* what;
    bool keepsRunning;
  } cases[] = {{"the program ends", false}, {"the program's own handler keeps it running", true}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      StartFeed({"--blocks", "4", "--block-wait", "200"});
      ASSERT_EQ(Feed("write 2"), "ok 2");
      Reader* stays = StartReader();
      Reader* term = StartReader(false, c.keepsRunning ? "keep-on-term" : nullptr);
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
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  StartFeed({"--blocks", std::to_string(kRing), "--block-wait", "200"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  Reader* a = StartReader();
  Reader* b = StartReader();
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
  Reader* pinner = StartReader();
  ASSERT_EQ(AwaitLine(*pinner->proc, "attached", 20000), "attached");
  ASSERT_EQ(Feed("chunk 30000").rfind("ok", 0), 0u);
  ASSERT_TRUE(WaitPinned(2, 1));
  pinner->proc->Signal(SIGSTOP);  // alive: its pin holds (a dead one's would be given back)
  ASSERT_EQ(Feed("write 5"), "blocked 6");
  Reader* waiter = StartReader(true);
  EXPECT_EQ(AwaitLine(*waiter->proc, "result", 10000), "result 9") << "the waiting reader never called back";
  Kill(waiter);
  Kill(pinner);
  const std::vector<Ev> events = ReadEvents(waiter->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text, "Wait for YarmicAccess,0,500");
}

// Thirty readers killed one after another (more than the 26 reader slots) leave the slots to dead
// readers. A reader that finds no free slot takes the slots of the dead back (with their pins), so
// the next reader attaches and runs the whole tape.
TEST_F(LiveFaults, SlotsOfDeadReadersAreTakenBackByTheNextReader) {
  WriteTape(6);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  StartFeed({"--blocks", "4", "--block-wait", "200"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  std::vector<Reader*> rs;
  for (int i = 0; i < 30; ++i) rs.push_back(StartReader());
  for (Reader* r : rs) {
    AwaitLine(*r->proc, "attached", 1500);  // the last ones may find no slot
    Kill(r);
  }
  Reader* next = StartReader();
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
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class LiveFeedRestart : public LiveFaults, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(LiveFeedRestart, ReadersPickUpTheRestartedFeedAndDeliverTheWholeTape) {
  const RestartCase& c = GetParam();
  WriteTape(10);
  Recorder file;
  ASSERT_EQ(RunFile(file), 0);
  const std::vector<std::string> want = Comparable(file.events);
  StartFeed({"--blocks", "4", "--block-wait", "200"});
  ASSERT_EQ(Feed("write 2"), "ok 2");
  std::vector<Reader*> rs;
  for (int i = 0; i < 3; ++i) rs.push_back(StartReader());
  for (Reader* r : rs) ASSERT_EQ(AwaitLine(*r->proc, "attached", 20000), "attached");
  ASSERT_EQ(Feed("write 3"), "ok 5");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  feedProc_->Send("die");
  feedProc_->Wait();
  feedProc_.reset();
  if (c.removeStale) {
    ASSERT_EQ(shm_unlink(CacheObject().c_str()), 0);
  }
  StartFeed({"--blocks", "4", "--block-wait", "200", "--start", std::to_string(c.start)});
  if (HasFatalFailure()) return;  // the feed refused to start
  // The readers come back to the new feed's cache.
  const uint64_t end = NowMs() + 15000;
  while (ClaimedSlots() != 3 && NowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ClaimedSlots(), 3) << "the readers did not pick up the restarted feed";
  ASSERT_TRUE(WriteToEnd(10));
  for (Reader* r : rs) ExpectWholeTape(r, want, "reader");
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveFeedRestart,
                         ::testing::Values(RestartCase{"StaleRemovedRestartBehindTheReaders", true, 3},
                                           RestartCase{"StaleRemovedRestartAheadOfTheReaders", true, 8},
                                           RestartCase{"StaleTakenOverRestartBehindTheReaders", false, 3},
                                           RestartCase{"StaleTakenOverRestartAheadOfTheReaders", false, 8}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

}  // namespace
