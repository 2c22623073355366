// A live feed among containers that share /dev/shm (separate pid namespaces) and reused pids:
// the test feed (qv_feedsim) and decoder clients (qv_live_reader) as separate processes, some of
// them inside pid namespaces of their own, as an operator runs them. A process is never taken
// for another one of its pid number:
//  - a feed that ran as pid 1 of its namespace and was killed is taken over by a restarted feed
//    (in this namespace, or as pid 1 of a new one), and its readers (one of them pid 1 of its own
//    namespace) let its cache go and read on from the new one;
//  - a reader that is pid 4 of its namespace keeps its slot, pin and pool entries when a pid-4
//    process of another namespace leaves the pool, when the feed (pid 1 of a third namespace)
//    reclaims dead readers' slots, and when a newcomer finds every slot taken;
//  - a reader killed while it pins a block is seen dead, and its slot and pin reclaimed, while it
//    is a zombie and when its pid has been taken by another process;
//  - a reader of another namespace whose program's own SIGTERM handler keeps it running is back in
//    the pool after each SIGTERM, so the feed never takes the slot it reopens for a dead reader's.
// Every reader that lives to the end delivers exactly what a decode of the tape file delivers.
#include <gtest/gtest.h>

#include "decoder/platform/QvTarget.h"
#include "live_process_fixture.h"

using namespace livetest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new LeftoverCheck);

#define REQUIRE_PID_NAMESPACES()                                                          \
  do {                                                                                    \
    if (QV_TARGET_MACOS) GTEST_SKIP() << "macOS has no pid namespaces";                   \
    if (!PidNamespacesAvailable()) GTEST_SKIP() << "no pid namespaces here (needs root)"; \
  } while (0)

class LiveIdentity : public LiveProcesses {};

// The feed runs as pid 1 of a namespace of its own and is killed in the middle of the tape; it is
// started again at block 3 (behind its readers), in this namespace or as pid 1 of a new one. One
// reader runs in this namespace, one as pid 1 of its own (where pid 1 is always alive).
TEST_F(LiveIdentity, AFeedThatWasPid1OfItsNamespaceIsTakenOverWhenItDies) {
  REQUIRE_PID_NAMESPACES();
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  struct Case {
    const char* what;
    bool restartInOwnNamespace;
  } cases[] = {{"restarted in this namespace", false}, {"restarted as pid 1 of a new namespace", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(StartFeedIn(NewPidNamespace(), {"--blocks", "4", "--block-wait", "200"}), 1);
    const pid_t feedHostPid = AwaitChildOf(feedProc_->Pid());
    ASSERT_GT(feedHostPid, 0);
    ASSERT_EQ(Feed("write 2"), "ok 2");
    ReaderProc* here = StartReaderIn({});
    ReaderProc* ownNamespace = StartReaderIn(NewPidNamespace());
    ASSERT_EQ(AwaitLine(*here->proc, "attached", 20000), "attached");
    ASSERT_EQ(AwaitLine(*ownNamespace->proc, "attached", 20000), "attached");
    ASSERT_EQ(Feed("write 3"), "ok 5");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Killed from here: the namespace's first process ignores its own SIGKILL.
    kill(feedHostPid, SIGKILL);
    feedProc_->Wait();
    feedProc_.reset();
    const int pid = StartFeedIn(k.restartInOwnNamespace ? NewPidNamespace() : std::vector<std::string>{},
                                {"--blocks", "4", "--block-wait", "200", "--start", "3"});
    ASSERT_GT(pid, 0) << "the restarted feed refused the dead feed's cache";
    AwaitClaimedSlots(2);
    ASSERT_EQ(ClaimedSlots(), 2) << "the readers did not let the dead feed's cache go\n" << Dump();
    ASSERT_TRUE(WriteToEnd(10));
    ExpectWholeTape(here, want, "reader in this namespace");
    ExpectWholeTape(ownNamespace, want, "reader as pid 1 of its own namespace");
    readers_.clear();
    StopFeed();
  }
}

// A reader that is pid 4 of its namespace waits at the writer's head, pinning the block, among 25
// other readers (all 26 slots taken); the feed runs as pid 1 of another namespace. A feed program
// that is pid 4 of a third namespace comes and leaves the pool; a newcomer (pid 1 of a fourth)
// finds no free slot; the feed reclaims dead readers' slots. Rounds: where the pid-4 processes'
// entries sit in the pool's tables varies.
TEST_F(LiveIdentity, AReaderIsNeverTakenForAnotherProcessOfItsPidNumber) {
  REQUIRE_PID_NAMESPACES();
  WriteTape(8);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(StartFeedIn(NewPidNamespace(), {"--blocks", "4", "--block-wait", "200"}), 1);
    ASSERT_EQ(Feed("write 2"), "ok 2");
    // The pid-4 reader: a namespace of its own whose first process makes it pid 4.
    Child nsA;
    ASSERT_TRUE(nsA.Start(Cat(NewPidNamespace(), {"/bin/sleep", "100000"})));
    const pid_t nsAInit = AwaitChildOf(nsA.Pid());
    ASSERT_GT(nsAInit, 0);
    ReaderProc* four = StartReaderIn(InNamespaceOf(nsAInit, 4));
    ASSERT_EQ(AwaitLine(*four->proc, "attached", 20000), "attached");
    ASSERT_GT(HostPidIn(PidNamespaceOf(nsAInit), 4), 0) << "the reader is not pid 4 of its namespace";
    // 25 more readers hold the other slots.
    std::vector<std::unique_ptr<Child>> holders;
    for (int i = 0; i < 25; ++i) {
      holders.push_back(std::make_unique<Child>());
      ASSERT_TRUE(holders.back()->Start({QV_SHM_HELPER, pool_, "reader", feed_}));
    }
    for (auto& h : holders) ASSERT_EQ(h->ReadLine().rfind("0 ", 0), 0u);
    ASSERT_EQ(ClaimedSlots(), 26);
    ASSERT_EQ(Feed("chunk 30000").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitPinned(2, 1));

    // Another pool user that is pid 4 of its namespace comes and leaves.
    {
      Child other;
      ASSERT_TRUE(other.Start(Cat(NewPidNamespace(), Cat({"/bin/sh", "-c",
                                                          "echo 3 > /proc/sys/kernel/ns_last_pid; "
                                                          "\"$@\"; exit $?",
                                                          "sh"},
                                                         {QV_FEEDSIM, "--pool", pool_, "--feed", feed_ + "x",
                                                          "--source", src_, "--disk", disk_ + "x"}))));
      ASSERT_EQ(other.ReadLine(), "ready 4") << other.Stderr();
      other.Send("exit");
      EXPECT_EQ(other.ReadLine(), "bye");
      other.Wait();
      unlink((disk_ + "x").c_str());
    }
    // A newcomer finds every slot held by a live reader.
    {
      Child newcomer;
      const std::string events = "/tmp/" + tag_ + "newcomer";
      ASSERT_TRUE(newcomer.Start(Cat(NewPidNamespace(), {QV_LIVE_READER, pool_, feed_, events})));
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_EQ(ClaimedSlots(), 26);
      newcomer.Signal(SIGKILL);
      newcomer.Wait();
      unlink(events.c_str());
    }
    EXPECT_EQ(Feed("reclaim"), "ok 0") << "the feed took live readers' slots";
    const std::string pool = Dump("pooldump");
    EXPECT_EQ(EntriesOf(pool, 4).users, 1) << pool;
    EXPECT_EQ(EntriesOf(pool, 4).decoders, 1) << pool;
    const std::string cache = Dump();
    EXPECT_NE(cache.find(" - PID: 4 - "), std::string::npos) << cache;
    EXPECT_TRUE(WaitPinned(2, 1)) << "the pid-4 reader lost its pin";

    for (auto& h : holders) h->CloseStdin();
    for (auto& h : holders) h->Wait();
    ASSERT_TRUE(WriteToEnd(10));
    ExpectWholeTape(four, want, "the pid-4 reader");
    readers_.clear();
    StopFeed();
  }
}

// A reader killed while it pins the block the feed needs next: left a zombie (its parent never
// waits for it), or waited for and its pid then taken by an unrelated process (the namespace's next
// id set to it). The feed, its readers and that process run in one pid namespace. The feed's
// reclaim gives the dead reader's slot and pin back, the feed writes on to the end, and the other
// readers (one started after the kill) deliver the whole tape.
TEST_F(LiveIdentity, AKilledReadersSlotIsReclaimedWhileItIsAZombieOrItsPidIsReused) {
  if (!PidNamespacesAvailable()) GTEST_SKIP() << "no pid namespaces here (needs root)";
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  struct Case {
    const char* what;
    bool zombie;
  } cases[] = {{"a zombie", true},
               {"its pid taken by another process", false},
               {"a zombie, again", true},
               {"its pid taken, again", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Child ns;
    ASSERT_TRUE(ns.Start(Cat(NewPidNamespace(), {"/bin/sleep", "100000"})));
    const pid_t init = AwaitChildOf(ns.Pid());
    ASSERT_GT(init, 0);
    const uint64_t nsInode = PidNamespaceOf(init);
    ASSERT_GT(StartFeedIn(InNamespaceOf(init), {"--blocks", "4", "--block-wait", "200"}), 0);
    ASSERT_EQ(Feed("write 2"), "ok 2");
    ReaderProc* survivor = StartReaderIn(InNamespaceOf(init));
    ReaderProc* victim = StartReaderIn(InNamespaceOf(init, 0, k.zombie));
    ASSERT_EQ(AwaitLine(*survivor->proc, "attached", 20000), "attached");
    ASSERT_EQ(AwaitLine(*victim->proc, "attached", 20000), "attached");
    ASSERT_EQ(Feed("chunk 30000").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitPinned(2, 2));
    // The victim's id in the namespace, and its host pid.
    std::string dump = Dump();
    uint32_t victimNsPid = 0;
    for (uint32_t id = 2; id < 64 && !victimNsPid; ++id) {
      const pid_t host = HostPidIn(nsInode, id);
      if (host <= 0) continue;
      std::ifstream cmd("/proc/" + std::to_string(host) + "/cmdline");
      std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      if (all.find(victim->events) != std::string::npos && all.rfind("/bin/sh", 0) != 0) victimNsPid = id;
    }
    ASSERT_GT(victimNsPid, 0u) << dump;
    const pid_t victimHost = HostPidIn(nsInode, victimNsPid);
    kill(victimHost, SIGKILL);
    std::unique_ptr<Child> taker;
    if (k.zombie) {
      ASSERT_TRUE(shmtest::WaitForState(victimHost, 'Z')) << "the killed reader is no zombie";
    } else {
      victim->proc->Wait();
      // The namespace's next id is set to the victim's, then an unrelated process is made there
      // (again, should something else of the namespace have taken the id in between).
      for (int attempt = 0; attempt < 5 && !taker; ++attempt) {
        Child setNext;
        ASSERT_TRUE(setNext.Start(InNamespaceOf(init, victimNsPid)));
        setNext.Wait();
        auto sleeper = std::make_unique<Child>();
        ASSERT_TRUE(
            sleeper->Start({"/usr/bin/nsenter", "-t", std::to_string(init), "-p", "-m", "/bin/sleep", "100000"}));
        const uint64_t end = NowMs() + 5000;
        for (; NowMs() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
          const std::vector<pid_t> made = ChildrenOf(sleeper->Pid());
          if (made.empty()) continue;
          std::ifstream comm("/proc/" + std::to_string(made.front()) + "/comm");
          std::string name;
          std::getline(comm, name);
          if (name != "sleep") continue;  // not yet past its exec
          if (HostPidIn(nsInode, victimNsPid) == made.front()) taker = std::move(sleeper);
          break;
        }
      }
      ASSERT_TRUE(taker) << "no unrelated process took the victim's id";
    }
    // The slot is given back, with its pin, once the feed sees the reader gone (its heartbeat may
    // still be fresh for two seconds; its process is certainly not the one recorded).
    std::string r;
    const uint64_t end = NowMs() + 10000;
    while ((r = Feed("reclaim")) != "ok 1" && NowMs() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(r, "ok 1") << Dump();
    EXPECT_TRUE(WaitPinned(2, 1));
    ReaderProc* next = StartReaderIn(InNamespaceOf(init));
    ASSERT_EQ(AwaitLine(*next->proc, "attached", 20000), "attached");
    ASSERT_TRUE(WriteToEnd(10));
    ExpectWholeTape(survivor, want, "reader that lived on");
    ExpectWholeTape(next, want, "reader started after the kill");
    readers_.clear();
    taker.reset();
    StopFeed();
  }
}

// A reader that is pid 4 of a namespace of its own (the feed in this one, where only the pool's
// heartbeat tells whether it lives) has a SIGTERM handler that keeps its program running. Each
// SIGTERM makes it give its slot back as it leaves the pool's tables; it then opens the feed again,
// and it must be a member of the pool again (its user and decoder entries back): the feed's
// reclaim, again and again for longer than a heartbeat takes to age, never takes its slot for a
// dead reader's. It delivers the whole tape, as does a reader beside it.
TEST_F(LiveIdentity, AReaderThatKeepsRunningAfterSigtermKeepsTheSlotItReopens) {
  REQUIRE_PID_NAMESPACES();
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  ASSERT_GT(StartFeedIn({}, {"--blocks", "4", "--block-wait", "200"}), 0);
  ASSERT_EQ(Feed("write 2"), "ok 2");
  Child ns;
  ASSERT_TRUE(ns.Start(Cat(NewPidNamespace(), {"/bin/sleep", "100000"})));
  const pid_t init = AwaitChildOf(ns.Pid());
  ASSERT_GT(init, 0);
  ReaderProc* beside = StartReaderIn({});
  ReaderProc* keeps = StartReaderIn(InNamespaceOf(init, 4), {"keep-on-term"});
  ASSERT_EQ(AwaitLine(*beside->proc, "attached", 20000), "attached");
  ASSERT_EQ(AwaitLine(*keeps->proc, "attached", 20000), "attached");
  const pid_t keepsHost = HostPidIn(PidNamespaceOf(init), 4);
  ASSERT_GT(keepsHost, 0) << "the reader is not pid 4 of its namespace";
  ASSERT_EQ(Feed("write 1"), "ok 3");
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("SIGTERM " + std::to_string(n));
    kill(keepsHost, SIGTERM);
    ASSERT_EQ(AwaitLine(*keeps->proc, "term", 10000), "term");
    // It opens the feed again (its slot was given back as it left).
    AwaitClaimedSlots(2);
    ASSERT_EQ(ClaimedSlots(), 2) << Dump();
    // Longer than a heartbeat takes to age: the feed never finds it dead.
    for (const uint64_t end = NowMs() + 3000; NowMs() < end;) {
      ASSERT_EQ(Feed("reclaim"), "ok 0") << "the feed took the slot of a live reader\n" << Dump("pooldump");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string pool = Dump("pooldump");
    EXPECT_EQ(EntriesOf(pool, 4).users, 1) << pool;
    EXPECT_EQ(EntriesOf(pool, 4).decoders, 1) << pool;
    ASSERT_EQ(Feed("write 1").rfind("ok", 0), 0u);
  }
  ASSERT_TRUE(WriteToEnd(10));
  ExpectWholeTape(beside, want, "the reader beside it");
  ExpectWholeTape(keeps, want, "the reader that kept running");
  readers_.clear();
  StopFeed();
}

}  // namespace

namespace {

// Twelve readers, each the first process (pid 1, its decoding thread thread 1) of a pid namespace of
// its own, follow one feed in this namespace; the feed is killed in the middle of the tape and
// started again behind them. Their processes all have one thread id, so a lock across processes
// that went by thread ids took one for another's holder: they crashed while they opened the
// feed's cache (and a later feed could wait for good for its maintenance mutex). Every reader
// delivers the whole tape, every round.
TEST_F(LiveIdentity, TwelveReadersInPidNamespacesOfTheirOwnFollowOneFeedWithoutACrash) {
  REQUIRE_PID_NAMESPACES();
  WriteTape(10);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_GT(StartFeedIn({}, {"--blocks", "4", "--block-wait", "200"}), 0);
    ASSERT_EQ(Feed("write 2"), "ok 2");
    std::vector<ReaderProc*> readers;
    for (int i = 0; i < 12; ++i) readers.push_back(StartReaderIn(NewPidNamespace()));
    for (ReaderProc* r : readers) ASSERT_EQ(AwaitLine(*r->proc, "attached", 30000), "attached") << r->proc->Stderr();
    ASSERT_EQ(Feed("write 2"), "ok 4");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feedProc_->Signal(SIGKILL);
    feedProc_->Wait();
    feedProc_.reset();
    ASSERT_GT(StartFeedIn({}, {"--blocks", "4", "--block-wait", "200", "--start", "3"}), 0)
        << "the feed could not be started again";
    AwaitClaimedSlots(12, 30000);
    EXPECT_EQ(ClaimedSlots(), 12) << "the readers did not come back to the restarted feed\n" << Dump();
    ASSERT_TRUE(WriteToEnd(10));
    for (size_t i = 0; i < readers.size(); ++i) ExpectWholeTape(readers[i], want, "reader " + std::to_string(i));
    readers_.clear();
    StopFeed();
  }
}

}  // namespace

namespace {

// The shared pool's user count, as the feed's pool dump shows it (-1 when not shown).
int PoolUsers(const std::string& dump) {
  const size_t at = dump.find("Number of Users: ");
  return at == std::string::npos ? -1 : std::atoi(dump.c_str() + at + 17);
}

// 63 readers fill, with the feed, the pool's 64 user slots; a newcomer comes 0.5 s after they were
// all SIGKILLed at once: in its own pid namespace (where it sees them gone) or in another one
// (where only their heartbeats can tell, which age within about two seconds). It joins and
// delivers the whole tape, never "too many users". While the 63 live, a newcomer is refused (-4,
// "shared pool: too many users"): at once when it sees them run, after their heartbeats were seen
// refreshed when it cannot. Waiting for the table, the newcomer's callback gaps stay within 2 s.
TEST_F(LiveIdentity, ANewcomerIsNeverTurnedAwayByDeadReadersOnlyByLiveOnes) {
  REQUIRE_PID_NAMESPACES();
  WriteTape(6);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  struct Case {
    const char* what;
    bool otherNamespace;  // the 63 run in one pid namespace other than the newcomer's
    bool killed;
  } cases[] = {{"killed in the newcomer's namespace", false, true},
               {"killed in another namespace", true, true},
               {"alive in the newcomer's namespace", false, false},
               {"alive in another namespace", true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_GT(StartFeedIn({}, {"--blocks", "4", "--block-wait", "200"}), 0);
    ASSERT_EQ(Feed("write 1"), "ok 1");
    std::unique_ptr<Child> ns;
    std::vector<std::unique_ptr<Child>> here;
    const std::string events = "/tmp/" + tag_ + "many";
    if (k.otherNamespace) {
      // The first process of the namespace starts the 63 and waits; killing it ends them all at once.
      std::string script;
      for (int i = 0; i < 63; ++i)
        script += std::string(QV_LIVE_READER) + " " + pool_ + " " + feed_ + " " + events + std::to_string(i) +
                  " >/dev/null 2>&1 & ";
      script += "wait";
      ns = std::make_unique<Child>();
      ASSERT_TRUE(ns->Start(Cat(NewPidNamespace(), {"/bin/sh", "-c", script})));
    } else {
      for (int i = 0; i < 63; ++i) {
        here.push_back(std::make_unique<Child>());
        ASSERT_TRUE(here.back()->Start({QV_LIVE_READER, pool_, feed_, events + std::to_string(i)}));
      }
    }
    int users = -1;
    for (const uint64_t end = NowMs() + 60000; NowMs() < end && (users = PoolUsers(Dump("pooldump"))) != 64;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(users, 64) << Dump("pooldump");
    if (k.killed) {
      if (ns) {
        const pid_t init = AwaitChildOf(ns->Pid());
        ASSERT_GT(init, 0);
        kill(init, SIGKILL);
        ns->Wait();
      } else {
        for (auto& c : here) c->Signal(SIGKILL);
        for (auto& c : here) c->Wait();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ReaderProc* newcomer = StartReaderIn({});
    if (k.killed) {
      const bool attached = AwaitLine(*newcomer->proc, "attached", 30000) == "attached";
      EXPECT_TRUE(attached) << "the newcomer was turned away";
      if (attached) {
        EXPECT_TRUE(WriteToEnd(10));
      }
      ExpectWholeTape(newcomer, want, "the newcomer", true);
    } else {
      const std::string result = AwaitLine(*newcomer->proc, "result", 30000);
      EXPECT_EQ(result, "result -4");
      if (!result.empty()) ExpectReportedWaits(newcomer, k.what, true);
      newcomer->proc->Wait();
    }
    const std::vector<Ev> got = ReadEventsFile(newcomer->events);
    ASSERT_FALSE(got.empty());
    if (!k.killed) {
      EXPECT_EQ(got.back().text, "Error,4294967292,0,shared pool: too many users");
    }
    // Where only heartbeats tell, the wait for them to age is reported (at most 2 s at a time): it
    // is made for live users of another namespace (to see them refreshed), and for dead ones whose
    // heartbeats are still fresh when the newcomer comes (a slow start may find them aged); none
    // where the newcomer sees the users.
    bool waitReported = false;
    for (const Ev& e : got) {
      if (e.text.rfind("Wait for YarmicAccess,0,", 0) != 0) continue;
      const uint32_t ms = uint32_t(std::stoul(e.text.substr(24)));
      EXPECT_LE(ms, 2000u) << e.text;
      waitReported = waitReported || ms > 0;
    }
    if (!k.otherNamespace) {
      EXPECT_FALSE(waitReported);
    } else if (!k.killed) {
      EXPECT_TRUE(waitReported);
    }
    readers_.clear();
    if (ns) {
      if (const pid_t init = AwaitChildOf(ns->Pid(), 100)) kill(init, SIGKILL);
      ns.reset();
    }
    here.clear();
    for (int i = 0; i < 63; ++i) unlink((events + std::to_string(i)).c_str());
    StopFeed();
  }
}

}  // namespace

namespace {

// A process holds the feed's maintenance mutex when a reader starts: a live one (released once the
// reader has reported its wait twice), or one that was killed holding it as the first process of a pid namespace of its
// own (seen gone only once its heartbeat has aged). The reader's open never waits for good: it
// reports its wait (`Wait for YarmicAccess,0,501`, the open's code 1 + 500 ms) and tries again,
// and once the mutex is free or taken over it reads the whole tape.
TEST_F(LiveIdentity, AReaderWaitsForAHeldMaintenanceMutexWithReportsAndTakesItFromADeadHolder) {
  REQUIRE_PID_NAMESPACES();
  WriteTape(6);
  std::vector<std::string> want;
  ASSERT_NO_FATAL_FAILURE(DecodeSource(&want));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed in another namespace" : "live holder");
    ASSERT_GT(StartFeedIn({}, {"--blocks", "4", "--block-wait", "200"}), 0);
    ASSERT_EQ(Feed("write 2"), "ok 2");
    const std::vector<std::string> hold{QV_SHM_HELPER, pool_, "mlockhold", "QvSTC_" + feed_ + ".MTX"};
    Child holder;
    ASSERT_TRUE(holder.Start(killed ? Cat(NewPidNamespace(), hold) : hold));
    ASSERT_EQ(holder.ReadLine(), "ready");
    if (killed) {
      holder.Signal(SIGKILL);
      holder.Wait();
    }
    ReaderProc* r = StartReaderIn({});
    auto openWaits = [&] {
      int waits = 0;
      for (const Ev& e : ReadEventsFile(r->events)) {
        if (e.type == QvMSG_STATUS && e.interval != 0) break;  // decoding began
        waits += e.text == "Wait for YarmicAccess,0,501";
      }
      return waits;
    };
    if (!killed) {
      // Held until the reader has reported its wait twice (a slow start, under the sanitizers,
      // takes a while).
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(AwaitLine(*r->proc, "openwait", 30000), "openwait") << "the reader's open did not report its wait";
      EXPECT_EQ(ClaimedSlots(), 0) << "a reader claimed a slot while another process held the mutex";
      holder.Send("go");
      holder.Wait();
    }
    const bool attached = AwaitLine(*r->proc, "attached", 30000) == "attached";
    EXPECT_TRUE(attached);
    if (attached) {
      EXPECT_TRUE(WriteToEnd(10));
    }
    ExpectWholeTape(r, want, "the reader");
    if (!killed) {
      EXPECT_GE(openWaits(), 2) << "the reader's open did not report its wait";
    }
    readers_.clear();
    StopFeed();
  }
}

}  // namespace
