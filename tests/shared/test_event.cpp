// Named shared events across processes, and their slot table.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "decoder/shared/QvSharedEvent.h"
#include "shared/shm_pool_fixture.h"

using namespace shmtest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new ShmLeftoverCheck);

class EventTest : public PoolFixture {};

TEST_F(EventTest, CreateOpenCloseResultsAndSlotLayout) {
  QvEvent a, b, c, d;
  EXPECT_EQ(QvEvent::Create(&a, "ev.one", true, 0), 0);
  EXPECT_EQ(QvEvent::Create(&a, "ev.one", true, 0), 1);   // handle already open
  EXPECT_EQ(QvEvent::Create(&b, "ev.one", false, 1), 1);  // found: its own state stays
  EXPECT_TRUE(b.manualReset_);
  EXPECT_EQ(b.state_, 0u);
  EXPECT_EQ(QvEvent::CreateNew(&c, "ev.one", false, 1), 2);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(QvEvent::Open(&c, "ev.none"), 2);
  EXPECT_EQ(QvEvent::Open(&c, "ev.one"), 1);
  EXPECT_EQ(QvEvent::CreateNew(&d, "ev.two", false, 1), 0);
  EXPECT_EQ(QvEvent::CreateNew(&d, "ev.three", false, 1), 2);  // handle open
  // Names that do not fit a slot are refused.
  QvEvent e;
  EXPECT_EQ(QvEvent::Create(&e, std::string(64, 'x').c_str(), false, 1), 2);
  EXPECT_EQ(QvEvent::Create(&e, std::string(63, 'x').c_str(), false, 1), 0);

  Raw raw(name_);
  const uint64_t s = pool::EventSlot(a.SlotIndex());
  EXPECT_EQ(raw.u32(s + 0), 0u);  // signalled
  EXPECT_EQ(raw.u32(s + 4), 1u);  // manual
  EXPECT_EQ(raw.u32(s + 8), 2u);
  EXPECT_NE(raw.u64(s + 16), ~uint64_t(0));
  EXPECT_EQ(raw.u32(s + 28), a.SlotIndex());
  EXPECT_EQ(raw.str(s + 48, 64), "ev.one");

  EXPECT_EQ(QvEvent::Close(&a, false), 1);
  EXPECT_EQ(QvEvent::Close(&a, false), 0);
  EXPECT_EQ(raw.str(s + 48, 64), "ev.one");  // the slot keeps its name
  const uint32_t idx = b.SlotIndex();
  EXPECT_EQ(QvEvent::Delete(&b), 1);
  EXPECT_EQ(raw.u64(pool::EventSlot(idx) + 16), ~uint64_t(0));
  EXPECT_EQ(raw.str(pool::EventSlot(idx) + 48, 64), "");
  EXPECT_EQ(QvEvent::Wait(idx, 0), 0);  // free slot
  EXPECT_EQ(QvEvent::Signal(idx, true), 0);
}

TEST_F(EventTest, PollAndTimedWaitsInProcess) {
  QvEvent autoEv, manual;
  ASSERT_EQ(QvEvent::Create(&autoEv, "ev.auto", false, 1), 0);
  ASSERT_EQ(QvEvent::Create(&manual, "ev.manual", true, 1), 0);
  EXPECT_EQ(autoEv.Wait(0), -1);
  EXPECT_EQ(QvEvent::Wait(autoEv.SlotIndex(), -2), 0);  // bad time-out
  EXPECT_EQ(autoEv.Signal(), 1);
  EXPECT_EQ(autoEv.Wait(0), 1);
  EXPECT_EQ(autoEv.Wait(0), -1);  // the poll took the signal
  EXPECT_EQ(manual.Signal(), 1);
  EXPECT_EQ(manual.Wait(0), 1);
  EXPECT_EQ(manual.Wait(25), 1);  // stays signalled
  manual.SetSlotState(1);
  const uint64_t t0 = NowMs();
  EXPECT_EQ(manual.Wait(500), -1);
  const uint64_t took = NowMs() - t0;
  EXPECT_GE(took, 490u);
  EXPECT_LT(took, 5000u);
  EXPECT_EQ(QvEvent::Signal(autoEv.SlotIndex(), false), 1);  // without signal: nothing happens
  EXPECT_EQ(autoEv.Wait(0), -1);
}

TEST_F(EventTest, WaiterInAnotherProcessIsReleasedBySignal) {
  QvEvent ev;
  ASSERT_EQ(QvEvent::Create(&ev, "ev.cross", false, 1), 0);
  Child c;
  ASSERT_TRUE(c.Start(Helper({"evwait", "ev.cross", "10000"})));
  ASSERT_EQ(c.ReadLine(), "ready");
  const uint64_t t0 = NowMs();
  EXPECT_EQ(ev.Signal(), 1);
  EXPECT_EQ(c.ReadLine(), "1");
  EXPECT_LT(NowMs() - t0, 5000u);
  c.Wait();
  EXPECT_EQ(ev.Wait(0), -1);  // the waiter took the auto-reset signal
}

TEST_F(EventTest, ManualEventReleasesEveryWaiterAndStaysSignalled) {
  QvEvent ev;
  ASSERT_EQ(QvEvent::Create(&ev, "ev.man", true, 1), 0);
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < 3; ++i) {
    kids.push_back(std::make_unique<Child>());
    ASSERT_TRUE(kids.back()->Start(Helper({"evwait", "ev.man", "10000"})));
    ASSERT_EQ(kids.back()->ReadLine(), "ready");
  }
  EXPECT_EQ(ev.Signal(), 1);
  for (auto& k : kids) EXPECT_EQ(k->ReadLine(), "1");
  EXPECT_EQ(ev.Wait(0), 1);
}

TEST_F(EventTest, AutoEventReleasesOneWaiterPerSignal) {
  QvEvent ev;
  ASSERT_EQ(QvEvent::Create(&ev, "ev.one-each", false, 1), 0);
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < 3; ++i) {
    kids.push_back(std::make_unique<Child>());
    ASSERT_TRUE(kids.back()->Start(Helper({"evwait", "ev.one-each", "15000"})));
    ASSERT_EQ(kids.back()->ReadLine(), "ready");
  }
  int released = 0;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(ev.Signal(), 1);
    // Exactly one child reports per signal.
    int got = 0;
    const uint64_t end = NowMs() + 10000;
    while (got == 0 && NowMs() < end)
      for (auto& k : kids)
        if (k->Pid() > 0 && k->ReadLine(20) == "1") {
          ++got;
          k->Wait();
        }
    EXPECT_EQ(got, 1);
    released += got;
    EXPECT_EQ(ev.SlotState(), 1u);  // the signal was consumed
  }
  EXPECT_EQ(released, 3);
}

TEST_F(EventTest, CloseWithSignalWakesAWaiterAndKeepsTheName) {
  QvEvent ev;
  ASSERT_EQ(QvEvent::Create(&ev, "ev.sleep", true, 1), 0);
  Child waiter, closer, opener;
  ASSERT_TRUE(waiter.Start(Helper({"evwait", "ev.sleep", "10000"})));
  ASSERT_EQ(waiter.ReadLine(), "ready");
  ASSERT_TRUE(closer.Start(Helper({"evclosesignal", "ev.sleep"})));
  EXPECT_EQ(closer.ReadLine(), "1");
  EXPECT_EQ(waiter.ReadLine(), "1");
  ASSERT_TRUE(opener.Start(Helper({"evwait", "ev.sleep", "0"})));
  EXPECT_EQ(opener.ReadLine(), "ready");  // the name is still known
  EXPECT_EQ(opener.ReadLine(), "1");
}

// A process that died holding the slot's mutex (a peer of the slot's original protocol, which
// signals and waits under it) holds up no signal or wait: they do not take it. So on macOS too,
// where the mutex is not robust and stays with its dead holder.
TEST_F(EventTest, SlotMutexOfADeadHolderIsRecovered) {
  QvEvent ev;
  ASSERT_EQ(QvEvent::Create(&ev, "ev.dead", false, 1), 0);
  Child c;
  ASSERT_TRUE(c.Start(Helper({"evlockdie", "ev.dead"})));
  ASSERT_EQ(c.ReadLine(), "ready");
  c.Wait();
  Child s;
  ASSERT_TRUE(s.Start(Helper({"evsignal", "ev.dead"})));
  EXPECT_EQ(s.ReadLine(10000), "1");
  s.Wait();
  EXPECT_EQ(ev.Wait(1000), 1);
  EXPECT_EQ(ev.Signal(), 1);  // and a second time
  EXPECT_EQ(ev.Wait(0), 1);
}

// A waiter killed inside its wait leaves nothing behind that a later signal has to get past:
// every signal from another process returns at once, and the next waiter is woken by it. (A
// process-shared condition variable keeps a dead waiter's place; a later signal can then wait for
// it for good.) The signals run in children, so that a signal that never returns fails the test
// instead of hanging it. Rounds, because where the waiter dies in its wait varies.
TEST_F(EventTest, WaiterKilledInsideItsWaitNeverHoldsASignalOrTheNextWaiter) {
  struct Case {
    const char* what;
    bool manual;
    const char* waitMs;  // the killed waiter's time-out; -1 waits without one
  } cases[] = {
      {"auto reset, timed wait", false, "60000"},
      {"auto reset, wait without a time-out", false, "-1"},
      {"manual reset, timed wait", true, "60000"},
      {"manual reset, wait without a time-out", true, "-1"},
  };
  auto signalFromChild = [&](const std::string& name) {
    Child s;
    if (!s.Start(Helper({"evsignal", name}))) return std::string("not started");
    const std::string r = s.ReadLine(10000);
    if (r.empty()) s.Signal(SIGKILL);  // still inside the signal
    s.Wait();
    return r;
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      const std::string name = "ev.deadwait" + std::to_string(round) + (c.manual ? "m" : "a") + c.waitMs;
      QvEvent ev;
      ASSERT_EQ(QvEvent::Create(&ev, name.c_str(), c.manual, 1), 0);
      {
        Child dead;
        ASSERT_TRUE(dead.Start(Helper({"evwait", name, c.waitMs})));
        ASSERT_EQ(dead.ReadLine(), "ready");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 30 * round));  // inside its wait
        dead.Signal(SIGKILL);
        dead.Wait();
      }
      EXPECT_EQ(signalFromChild(name), "1") << "a signal after the waiter died never returned";
      ev.SetSlotState(1);
      Child next;
      ASSERT_TRUE(next.Start(Helper({"evwait", name, "20000"})));
      ASSERT_EQ(next.ReadLine(), "ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(signalFromChild(name), "1") << "a signal with a live waiter never returned";
      EXPECT_EQ(next.ReadLine(15000), "1") << "the next waiter was not woken";
      QvEvent::Delete(&ev);
    }
  }
}

TEST_F(EventTest, ProcessesRacingToCreateOneNameShareOneSlot) {
  QvSharedPool::GetInstance();
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < 8; ++i) {
    kids.push_back(std::make_unique<Child>());
    ASSERT_TRUE(kids.back()->Start(Helper({"evcreate", "ev.race"})));
  }
  for (auto& k : kids) ASSERT_EQ(k->ReadLine(), "ready");
  for (auto& k : kids) k->Send("go");
  for (auto& k : kids) {
    const std::string r = k->ReadLine();
    EXPECT_TRUE(r == "0" || r == "1") << r;
  }
  Raw raw(name_);
  int named = 0;
  for (uint32_t i = 0; i < 512; ++i)
    if (raw.u64(pool::EventSlot(i) + 16) != ~uint64_t(0) && raw.str(pool::EventSlot(i) + 48, 64) == "ev.race") ++named;
  EXPECT_EQ(named, 1);
}

TEST_F(EventTest, TableExhaustion) {
  std::vector<QvEvent> events(513);
  for (int i = 0; i < 512; ++i)
    ASSERT_EQ(QvEvent::Create(&events[i], ("ev." + std::to_string(i)).c_str(), false, 1), 0) << i;
  EXPECT_EQ(QvEvent::Create(&events[512], "ev.last", false, 1), 2);
  EXPECT_FALSE(events[512].IsOpen());
  EXPECT_EQ(QvEvent::CreateNew(&events[512], "ev.last", false, 1), 2);
}

}  // namespace
