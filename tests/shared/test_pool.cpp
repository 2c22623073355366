// The shared pool: layout at literal offsets, start-up of many processes, liveness, sweeping of
// dead processes, the pool lock, the registry tables, SIGTERM, fork and version checks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "decoder/platform/QvTarget.h"
#include "decoder/shared/QvSharedEvent.h"
#include "decoder/shared/QvSharedMutex.h"
#include "decoder/shared/QvSharedPool.h"
#include "shared/shm_test_util.h"

using namespace shmtest;

namespace {

constexpr uint64_t kMs = 1000000;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/" + UniqueName("pool") + ".MMF";
    QvSharedPoolSetNameForTesting(name_.c_str());
  }
  void TearDown() override {
    QvSharedPool::Shutdown();
    QvSharedPoolSetClockForTesting(nullptr);
    QvSharedPoolSetOpenWaitForTesting(5000);
    shm_unlink(name_.c_str());
    QvSharedPoolSetNameForTesting(nullptr);
  }
  std::vector<std::string> Helper(std::initializer_list<std::string> more) {
    std::vector<std::string> a{QV_SHM_HELPER, name_};
    a.insert(a.end(), more);
    return a;
  }
  // Index of the first user slot holding pid, or -1.
  static int UserIndex(const Raw& raw, uint32_t pid) {
    for (uint32_t i = 0; i < 64; ++i)
      if (raw.u32(pool::UserSlot(i) + 4) == pid) return static_cast<int>(i);
    return -1;
  }
  std::string name_;
};

TEST_F(PoolTest, FreshPoolLayoutAtLiteralOffsets) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  ASSERT_NE(p, nullptr);
  Raw raw(name_);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.size(), VersionPageSize() + pool::kBodySize);
  // Version page: shared-pool unit 1.0.1, beta, Linux.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(raw.page() + 8), 0x01000001u);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(raw.page() + 0), 2u);
  EXPECT_EQ(raw.u32(pool::kReady), 1u);
  EXPECT_EQ(raw.u32(pool::kNumUsers), 1u);
  for (uint32_t i : {0u, 1u, 255u}) {
    EXPECT_EQ(raw.u32(pool::MutexSlot(i)), 2u);
    EXPECT_EQ(raw.u64(pool::MutexSlot(i) + 8), ~uint64_t(0));
    EXPECT_EQ(raw.u32(pool::MutexSlot(i) + 88), i);
  }
  for (uint32_t i : {0u, 1u, 511u}) {
    EXPECT_EQ(raw.u32(pool::EventSlot(i)), 1u);      // not signalled
    EXPECT_EQ(raw.u32(pool::EventSlot(i) + 8), 2u);  // kind
    EXPECT_EQ(raw.u64(pool::EventSlot(i) + 16), ~uint64_t(0));
    EXPECT_EQ(raw.u32(pool::EventSlot(i) + 28), i);
  }
  const int me = UserIndex(raw, static_cast<uint32_t>(getpid()));
  ASSERT_EQ(me, 0);
  EXPECT_EQ(static_cast<uint32_t>(me), p->OwnUserSlot());
  EXPECT_EQ(raw.u32(pool::UserSlot(1) + 4), 0u);
  EXPECT_EQ(raw.u32(pool::kNumAccessServers), 0u);
  EXPECT_EQ(raw.u32(pool::kNumDecoders), 0u);
  // The heartbeat thread runs under its name and keeps the heartbeat fresh.
  EXPECT_TRUE(QvShmHeartbeatAlive(raw.u64(pool::UserSlot(0) + 8), QvShmNowNs()));
  // The version page of a process's own mapping is inaccessible (in a child process).
  Child c;
  ASSERT_TRUE(c.Start(Helper({"touchpage"})));
  EXPECT_EQ(c.ReadLine(), "");  // the read never completes
  const int st = c.Wait();
#ifndef QV_SANITIZE
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) << st;
#else
  EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;  // the sanitizer reports the fault
#endif
}

TEST_F(PoolTest, EightProcessesStartingTogetherAllRegister) {
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < 8; ++i) {
    kids.push_back(std::make_unique<Child>());
    ASSERT_TRUE(kids.back()->Start(Helper({"register"})));
  }
  std::set<std::string> slots;
  for (auto& k : kids) {
    const std::string line = k->ReadLine();
    ASSERT_FALSE(line.empty()) << k->Stderr();
    EXPECT_NE(line, "64");
    slots.insert(line);
  }
  EXPECT_EQ(slots.size(), 8u);
  Raw raw(name_);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.u32(pool::kNumUsers), 8u);
  for (auto& k : kids) EXPECT_GE(UserIndex(raw, static_cast<uint32_t>(k->Pid())), 0);
  for (auto& k : kids) k->CloseStdin();
  for (auto& k : kids) {
    const int st = k->Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << k->Stderr();
  }
  // Normal exits leave the tables.
  EXPECT_EQ(raw.u32(pool::kNumUsers), 0u);
  EXPECT_EQ(ShmEntries(name_.substr(1)).size(), 1u);  // the file stays
}

TEST(PoolLiveness, HeartbeatAgeTable) {
  const uint64_t now = 1'000'000'000'000ull;
  struct Case {
    int64_t ageNs;
    bool alive;
  } cases[] = {
      {0, true},
      {1999 * int64_t(kMs), true},
      {2000 * int64_t(kMs), true},
      {2000 * int64_t(kMs) + 999999, true},  // whole milliseconds
      {2001 * int64_t(kMs), false},
      {-5000 * int64_t(kMs), false},  // in the future
      {-1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QvShmHeartbeatAlive(now - static_cast<uint64_t>(c.ageNs), now), c.alive) << c.ageNs;
}

TEST_F(PoolTest, ATaskOfAnotherUserCountsAsExisting) {
  Child c;
  ASSERT_TRUE(c.Start(Helper({"nobodyexists", std::to_string(getpid())})));
  const std::string r = c.ReadLine();
  c.Wait();
  if (r == "skip") GTEST_SKIP() << "needs root to run a helper as another user";
  EXPECT_EQ(r, "1 0");  // EPERM is alive, ESRCH is gone
}

uint64_t g_fixedNow = 0;
uint64_t FixedClock() { return g_fixedNow; }

TEST_F(PoolTest, IsProcessAliveReadsTheFirstUserSlotOfThePid) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  Raw raw(name_);
  g_fixedNow = QvShmNowNs();
  QvSharedPoolSetClockForTesting(&FixedClock);
  struct Case {
    uint32_t pid;
    int64_t ageMs;
    bool alive;
  } cases[] = {
      {900001, 0, true}, {900002, 1999, true}, {900003, 2000, true}, {900004, 2001, false}, {900005, -5000, false}};
  uint32_t slot = 10;
  for (const Case& c : cases) {
    raw.set64(pool::UserSlot(slot) + 8, g_fixedNow - static_cast<uint64_t>(c.ageMs * int64_t(kMs)));
    raw.set32(pool::UserSlot(slot) + 4, c.pid);
    ++slot;
  }
  for (const Case& c : cases) EXPECT_EQ(p->IsProcessAlive(c.pid), c.alive) << c.pid;
  EXPECT_FALSE(p->IsProcessAlive(900099));  // no slot
  // A second, fresh slot of the same pid does not count: the first one decides.
  raw.set64(pool::UserSlot(20) + 8, g_fixedNow);
  raw.set32(pool::UserSlot(20) + 4, 900004);
  EXPECT_FALSE(p->IsProcessAlive(900004));
  for (uint32_t i = 10; i <= 20; ++i) raw.set32(pool::UserSlot(i) + 4, 0);
}

TEST_F(PoolTest, KilledProcessIsSweptWithItsDecoderAndAccessServerEntries) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  Raw raw(name_);
  Child dec, acc;
  ASSERT_TRUE(dec.Start(Helper({"decoder"})));
  ASSERT_TRUE(acc.Start(Helper({"access", "feedA"})));
  ASSERT_EQ(dec.ReadLine(), "1");
  ASSERT_EQ(acc.ReadLine(), "1");
  EXPECT_EQ(raw.u32(pool::kNumDecoders), 1u);
  EXPECT_EQ(raw.u32(pool::kNumAccessServers), 1u);
  const uint32_t changes = raw.u32(pool::kAccessServerChanges);
  const uint32_t dpid = static_cast<uint32_t>(dec.Pid()), apid = static_cast<uint32_t>(acc.Pid());
  dec.Signal(SIGKILL);
  acc.Signal(SIGKILL);
  dec.Wait();
  acc.Wait();
  // Their heartbeats are still fresh, but this process sees them gone (their pids are free in its
  // pid namespace): a sweep removes them at once.
  ASSERT_GE(UserIndex(raw, dpid), 0);
  p->SweepDeadUsers();
  EXPECT_EQ(UserIndex(raw, dpid), -1);
  EXPECT_EQ(UserIndex(raw, apid), -1);
  EXPECT_EQ(raw.u32(pool::kNumDecoders), 0u);
  EXPECT_EQ(raw.u32(pool::kNumAccessServers), 0u);
  EXPECT_EQ(raw.u32(pool::kAccessServerChanges), changes + 1);
  EXPECT_EQ(raw.u32(pool::DecoderSlot(0)), 0u);
  EXPECT_EQ(raw.u32(pool::AccessSlot(0)), 0u);
  EXPECT_EQ(raw.u32(pool::kNumUsers), 1u);
}

TEST_F(PoolTest, TableFullOfDeadEntriesDoesNotTurnANewcomerAway) {
  QvSharedPool::GetInstance();
  Raw raw(name_);
  const uint64_t old = QvShmNowNs() - 10000 * kMs;
  uint32_t filled = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    if (raw.u32(pool::UserSlot(i) + 4) != 0) continue;
    raw.set64(pool::UserSlot(i) + 8, old);
    raw.set32(pool::UserSlot(i) + 4, 800000 + i);
    ++filled;
  }
  raw.set32(pool::kNumUsers, raw.u32(pool::kNumUsers) + filled);
  Child c;
  ASSERT_TRUE(c.Start(Helper({"register"})));
  const std::string slot = c.ReadLine();
  EXPECT_FALSE(slot.empty()) << c.Stderr();
  EXPECT_NE(slot, "64");
  c.CloseStdin();
  EXPECT_TRUE(WIFEXITED(c.Wait()));
}

// The other 63 users are fake entries that carry no identity (a peer's), so that only their
// heartbeats tell whether they live. Kept fresh, they are live users: the 65th process is refused
// (after it has seen them refreshed). Left as they are, they are of processes that may have just
// ended: it waits until their heartbeats have aged, and joins.
TEST_F(PoolTest, SixtyFifthUserGetsNoPoolFromLiveUsersAndWaitsOutUnrefreshedOnes) {
  for (const bool refreshed : {true, false}) {
    SCOPED_TRACE(refreshed ? "kept fresh" : "not refreshed");
    QvSharedPool::GetInstance();
    Raw raw(name_);
    std::vector<uint32_t> fake;
    for (uint32_t i = 0; i < 64; ++i) {
      if (raw.u32(pool::UserSlot(i) + 4) != 0) continue;
      raw.set64(pool::UserSlot(i) + 8, QvShmNowNs());
      raw.set32(pool::UserSlot(i) + 4, 700000 + i);
      fake.push_back(i);
    }
    std::atomic<bool> done{false};
    std::thread refresher([&] {
      while (refreshed && !done) {
        for (uint32_t i : fake) raw.set64(pool::UserSlot(i) + 8, QvShmNowNs());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    Child c;
    ASSERT_TRUE(c.Start(Helper({"register"})));
    const std::string line = c.ReadLine();
    c.CloseStdin();
    const int st = c.Wait();
    done = true;
    refresher.join();
    if (refreshed) {
      EXPECT_EQ(line, "nopool too many users");
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
      EXPECT_NE(c.Stderr().find("Velto Shared Pool: Too many shared pool users\n"), std::string::npos);
    } else {
      EXPECT_TRUE(!line.empty() && line != "64" && line.rfind("nopool", 0) != 0) << line << c.Stderr();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      EXPECT_EQ(c.Stderr().find("Too many shared pool users"), std::string::npos) << c.Stderr();
    }
    for (uint32_t i : fake) raw.set32(pool::UserSlot(i) + 4, 0);
    uint32_t users = 0;
    for (uint32_t i = 0; i < 64; ++i) users += raw.u32(pool::UserSlot(i) + 4) != 0;
    raw.set32(pool::kNumUsers, users);
  }
}

TEST_F(PoolTest, LockHeldByAGoneOwnerIsTakenOverSilently) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  Raw raw(name_);
  raw.set32(pool::kLockOwnerPid, 4000000);
  raw.set32(pool::kLockOwnerThread, 4000001);  // no such task
  raw.set32(pool::kLockSpin, 1);
  ::testing::internal::CaptureStderr();
  const uint64_t t0 = NowMs();
  p->Lock();
  const uint64_t took = NowMs() - t0;
  p->Unlock();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 900u);
  EXPECT_EQ(err, "");
  EXPECT_EQ(raw.u32(pool::kLockSpin), 0u);
  EXPECT_EQ(raw.u32(pool::kLockOwnerPid), static_cast<uint32_t>(getpid()));
}

TEST_F(PoolTest, StuckLiveHolderIsTakenOverWithTextAndItsUnlockIsReported) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  Child c;
  ASSERT_TRUE(c.Start(Helper({"lockhold"})));
  // The holder names the thread id it locked with: on Linux its main thread's kernel id, which is
  // its process id; on macOS the process's own counter value (often the same number as this
  // process's: counter ids repeat across processes).
  const std::string ready = c.ReadLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << c.Stderr();
  const std::string holderThread = ready.substr(6);
  if (kQvThreadIdsAreKernelIds) {
    EXPECT_EQ(holderThread, std::to_string(c.Pid()));
  }
  c.Signal(SIGSTOP);
  ::testing::internal::CaptureStderr();
  p->Lock();
  p->Unlock();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string want = "Velto Shared Pool: Pool locked by PID " + std::to_string(c.Pid()) + " (thread " +
                           holderThread + ") being take over by PID " + std::to_string(getpid()) + " (thread " +
                           std::to_string(QvSharedPool::GetThreadId()) + ")\n";
  EXPECT_EQ(err, want);
  c.Signal(SIGCONT);
  c.Send("go");
  EXPECT_EQ(c.ReadLine(), "unlocked");
  c.Wait();
  EXPECT_NE(c.Stderr().find("Velto Shared Pool: Forcing unlock of pool locked by PID " + std::to_string(getpid()) +
                            " (thread " + std::to_string(QvSharedPool::GetThreadId()) + ")\n\n"),
            std::string::npos);
}

TEST_F(PoolTest, UnlockOfALockRecordedForAnotherProcessIsReportedThoughTheThreadIdIsOurs) {
  // Thread ids that are per-process counters (macOS) repeat across processes: the owner is told by
  // its process as well.
  QvSharedPool* p = QvSharedPool::GetInstance();
  Raw raw(name_);
  const uint32_t me = QvSharedPool::GetThreadId();
  p->Lock();
  raw.set32(pool::kLockOwnerPid, 4000000);
  ASSERT_EQ(raw.u32(pool::kLockOwnerThread), me);
  ::testing::internal::CaptureStderr();
  p->Unlock();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Velto Shared Pool: Forcing unlock of pool locked by PID 4000000 (thread " + std::to_string(me) + ")\n\n");
  EXPECT_EQ(raw.u32(pool::kLockSpin), 0u);
  // This process's own lock is let go without a word.
  p->Lock();
  ::testing::internal::CaptureStderr();
  p->Unlock();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PoolTest, AccessServerRegistry) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  Raw raw(name_);
  const uint32_t n0 = raw.u32(pool::kNumAccessServers), c0 = raw.u32(pool::kAccessServerChanges);
  QvAccessServerSlot* a = p->RegisterAccessServer("feedX", 0x01020003);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(raw.str(pool::AccessSlot(0) + 4, 64), "feedX");
  EXPECT_EQ(raw.u32(pool::AccessSlot(0)), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(raw.u32(pool::AccessSlot(0) + 68), 0x01020003u);
  EXPECT_EQ(raw.u32(pool::UserSlot(p->OwnUserSlot())), 1u);  // type access server
  char feed[64];
  EXPECT_TRUE(p->FirstAccessServerFeed(feed, sizeof feed));
  EXPECT_STREQ(feed, "feedX");
  p->Lock();
  p->RemoveAccessServer(static_cast<uint32_t>(getpid()));
  p->Unlock();
  EXPECT_EQ(raw.u32(pool::kNumAccessServers), n0);
  EXPECT_EQ(raw.u32(pool::kAccessServerChanges), c0 + 2);
  EXPECT_FALSE(p->FirstAccessServerFeed(feed, sizeof feed));
  // A name that does not fit its slot is refused.
  EXPECT_EQ(p->RegisterAccessServer(std::string(64, 'n').c_str(), 1), nullptr);

  // Eight live servers (fake users with fresh heartbeats) fill the table; a ninth is refused,
  // and a dead server's slot is taken over.
  for (uint32_t i = 0; i < 8; ++i) {
    raw.set64(pool::UserSlot(30 + i) + 8, QvShmNowNs());
    raw.set32(pool::UserSlot(30 + i) + 4, 600000 + i);
    raw.set32(pool::AccessSlot(i), 600000 + i);
  }
  raw.set32(pool::kNumAccessServers, 8);
  EXPECT_EQ(p->RegisterAccessServer("feedY", 1), nullptr);
  raw.set64(pool::UserSlot(33) + 8, QvShmNowNs() - 5000 * kMs);  // server in slot 3 is dead
  QvAccessServerSlot* y = p->RegisterAccessServer("feedY", 1);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y, &p->Body()->accessServers[3]);
  EXPECT_EQ(raw.u32(pool::kNumAccessServers), 8u);  // replaced, not added
  // The feed of the first access server is that of the first live one: servers killed before it
  // (their entries still in the first slots) are passed over, never waited on for good.
  for (uint32_t i = 0; i < 3; ++i) raw.set64(pool::UserSlot(30 + i) + 8, QvShmNowNs() - 5000 * kMs);
  EXPECT_TRUE(p->FirstAccessServerFeed(feed, sizeof feed));
  EXPECT_STREQ(feed, "feedY");
  for (uint32_t i = 0; i < 8; ++i) {
    raw.set32(pool::UserSlot(30 + i) + 4, 0);
    raw.set32(pool::AccessSlot(i), 0);
  }
}

TEST_F(PoolTest, DecoderRegistry) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  Raw raw(name_);
  QvDecoderSlot* d = p->AddDecoder(0x0302000B);
  ASSERT_EQ(d, &p->Body()->decoders[0]);
  const uint32_t me = static_cast<uint32_t>(getpid());
  const uint32_t tid = ThisThreadId();
  EXPECT_EQ(raw.u32(pool::DecoderSlot(0)), me);
  EXPECT_EQ(raw.u32(pool::DecoderSlot(0) + 4), tid);
  EXPECT_EQ(raw.u32(pool::DecoderSlot(0) + 8), 0x0302000Bu);
  EXPECT_EQ(raw.u32(pool::UserSlot(p->OwnUserSlot())), 2u);
  // Two foreign entries: one stale, one fresh.
  raw.set32(pool::DecoderSlot(1), 555);
  raw.set32(pool::DecoderSlot(1) + 4, 556);
  raw.set64(pool::DecoderSlot(1) + 16, QvShmNowNs() - 2500 * kMs);
  raw.set32(pool::DecoderSlot(2), 557);
  raw.set32(pool::DecoderSlot(2) + 4, 558);
  raw.set64(pool::DecoderSlot(2) + 16, QvShmNowNs());
  raw.set32(pool::kNumDecoders, 3);
  QvDecoderSlot* d2 = p->AddDecoder(0x0302000B);
  EXPECT_EQ(d2, &p->Body()->decoders[1]);  // the stale slot is reused
  EXPECT_EQ(raw.u32(pool::kNumDecoders), 3u);
  // RemoveDecoder clears exactly the slots of that pid and thread.
  p->RemoveDecoder(me, tid);
  EXPECT_EQ(raw.u32(pool::DecoderSlot(0)), 0u);
  EXPECT_EQ(raw.u32(pool::DecoderSlot(1)), 0u);
  EXPECT_EQ(raw.u64(pool::DecoderSlot(1) + 16), 0u);
  EXPECT_EQ(raw.u32(pool::DecoderSlot(2)), 557u);
  EXPECT_EQ(raw.u32(pool::kNumDecoders), 1u);
  raw.set32(pool::DecoderSlot(2), 0);
  raw.set32(pool::kNumDecoders, 0);
}

TEST_F(PoolTest, HeartbeatReRegistersAfterBeingSweptAway) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  Raw raw(name_);
  const uint32_t me = static_cast<uint32_t>(getpid());
  const uint32_t slot = p->OwnUserSlot();
  // Someone else swept this process and gave its slot to a stranger.
  raw.set32(pool::UserSlot(slot) + 4, 654321);
  const uint64_t end = NowMs() + 3000;
  while (UserIndex(raw, me) < 0 && NowMs() < end) usleep(10000);
  EXPECT_GE(UserIndex(raw, me), 0);
  raw.set32(pool::UserSlot(slot) + 4, 0);
}

TEST_F(PoolTest, SigtermRemovesEntriesAndEndsTheProcessBySigterm) {
  QvSharedPool::GetInstance();
  Raw raw(name_);
  for (const char* mode : {"term", "termhandler"}) {
    Child c;
    ASSERT_TRUE(c.Start(Helper({mode})));
    ASSERT_EQ(c.ReadLine(), "ready");
    const uint32_t pid = static_cast<uint32_t>(c.Pid());
    ASSERT_GE(UserIndex(raw, pid), 0);
    ASSERT_EQ(raw.u32(pool::kNumDecoders), 1u);
    c.Signal(SIGTERM);
    const int st = c.Wait();
    if (std::string(mode) == "term") {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << mode << " " << st;
    } else {
      // The handler installed before the library still runs.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 42) << st;
      EXPECT_EQ(c.ReadLine(2000), "handler");
    }
    EXPECT_EQ(UserIndex(raw, pid), -1) << mode;
    EXPECT_EQ(raw.u32(pool::kNumDecoders), 0u) << mode;
  }
}

// What the pool's tables hold of one process (by its pid and incarnation): its user entry with
// its identity and heartbeat, and its decoder (thread ids) and access-server entries.
struct Membership {
  int user = -1;
  uint64_t heartbeat = 0;
  std::vector<uint32_t> decoderThreads;
  std::vector<std::string> accessServers;
};
Membership MembershipOf(const Raw& raw, uint32_t pid, uint64_t incarnation) {
  Membership m;
  for (uint32_t i = 0; i < 64; ++i) {
    if (raw.u32(pool::UserSlot(i) + 4) != pid) continue;
    if (raw.u64(pool::UserOwner(i) + pool::kOwnerIncarnation) != incarnation ||
        raw.u32(pool::UserOwner(i) + pool::kOwnerPid) != pid)
      continue;
    m.user = static_cast<int>(i);
    m.heartbeat = raw.u64(pool::UserSlot(i) + 8);
  }
  for (uint32_t i = 0; i < 64; ++i)
    if (raw.u32(pool::DecoderSlot(i)) == pid &&
        raw.u64(pool::DecoderSlot(i) + pool::kDecoderOwner + pool::kOwnerIncarnation) == incarnation)
      m.decoderThreads.push_back(raw.u32(pool::DecoderSlot(i) + 4));
  for (uint32_t i = 0; i < 8; ++i)
    if (raw.u32(pool::AccessSlot(i)) == pid &&
        raw.u64(pool::AccessSlot(i) + pool::kAccessOwner + pool::kOwnerIncarnation) == incarnation)
      m.accessServers.push_back(reinterpret_cast<const char*>(raw.body() + pool::AccessSlot(i) + 4));
  return m;
}

// A process whose SIGTERM handler keeps it running leaves the pool's tables before its handler
// runs and then joins them again, with its identity: its user entry (kept fresh by its heartbeat
// thread), the decoder entry of its run (when the run goes on; a run that the handler ends, and
// that removes its entry while the process is out of the tables or just back, never comes back)
// and its access-server entry. Again after a second SIGTERM; at its exit nothing of it is left.
// Rounds: where the handler and the run's end fall against the rejoin varies.
TEST_F(PoolTest, AProcessThatKeepsRunningAfterSigtermJoinsThePoolAgain) {
  QvSharedPool::GetInstance();
  Raw raw(name_);
  struct Case {
    const char* what;
    bool handlerEndsRun;
  } cases[] = {{"its run goes on", false}, {"its handler ends its run", true}};
  for (const Case& k : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
      const std::string feed = "KEEP" + std::to_string(round);
      Child c;
      ASSERT_TRUE(c.Start(Helper({"termkeep", feed, k.handlerEndsRun ? "1" : "0"})));
      unsigned long long incarnation = 0;
      unsigned tid = 0;
      const std::string ready = c.ReadLine();
      ASSERT_EQ(sscanf(ready.c_str(), "ready %llu %u", &incarnation, &tid), 2) << ready << c.Stderr();
      const uint32_t pid = static_cast<uint32_t>(c.Pid());
      Membership m = MembershipOf(raw, pid, incarnation);
      ASSERT_GE(m.user, 0);
      ASSERT_EQ(m.decoderThreads, std::vector<uint32_t>{tid});
      ASSERT_EQ(m.accessServers, std::vector<std::string>{feed});
      bool runGoesOn = true;
      for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE("SIGTERM " + std::to_string(n));
        c.Signal(SIGTERM);
        ASSERT_EQ(c.ReadLine(5000), "handler");
        if (k.handlerEndsRun && runGoesOn) {
          ASSERT_EQ(c.ReadLine(5000), "stopped");
          runGoesOn = false;
        }
        const std::vector<uint32_t> decoders = runGoesOn ? std::vector<uint32_t>{tid} : std::vector<uint32_t>{};
        auto back = [&] {
          m = MembershipOf(raw, pid, incarnation);
          return m.user >= 0 && m.decoderThreads == decoders && m.accessServers == std::vector<std::string>{feed};
        };
        const uint64_t end = NowMs() + 5000;
        while (!back() && NowMs() < end) usleep(2000);
        ASSERT_TRUE(back()) << "user " << m.user << ", " << m.decoderThreads.size() << " decoder entries, "
                            << m.accessServers.size() << " access-server entries";
        // Its heartbeat thread keeps the entry fresh.
        const uint64_t joined = m.heartbeat;
        const uint64_t freshBy = NowMs() + 5000;
        while (MembershipOf(raw, pid, incarnation).heartbeat == joined && NowMs() < freshBy) usleep(10000);
        m = MembershipOf(raw, pid, incarnation);
        EXPECT_GT(m.heartbeat, joined);
        EXPECT_EQ(m.decoderThreads, decoders);
      }
      // Only the entries: no second user entry of the process, the counts as many as the entries.
      int users = 0;
      for (uint32_t i = 0; i < 64; ++i)
        if (raw.u32(pool::UserSlot(i) + 4) == pid) ++users;
      EXPECT_EQ(users, 1);
      c.CloseStdin();
      const int st = c.Wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      m = MembershipOf(raw, pid, incarnation);
      EXPECT_EQ(m.user, -1);
      EXPECT_TRUE(m.decoderThreads.empty());
      EXPECT_TRUE(m.accessServers.empty());
      EXPECT_EQ(raw.u32(pool::kNumDecoders), 0u);
      EXPECT_EQ(raw.u32(pool::kNumAccessServers), 0u);
    }
  }
}

TEST_F(PoolTest, ForkedChildDoesNotUnregisterItsParent) {
  QvSharedPool::GetInstance();
  Child c;
  ASSERT_TRUE(c.Start(Helper({"forkchild"})));
  EXPECT_EQ(c.ReadLine(), "present") << c.Stderr();
  c.Wait();
}

// A pool file made by hand with a given version stamp.
void MakePoolFile(const std::string& name, uint32_t packed, bool ready) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const size_t page = VersionPageSize();
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page + pool::kBodySize)), 0);
  close(fd);
  Raw raw(name);
  *reinterpret_cast<uint32_t*>(raw.page()) = 2;
  *reinterpret_cast<uint32_t*>(raw.page() + 4) = kPlatformWord;
  *reinterpret_cast<uint32_t*>(raw.page() + 8) = packed;
  for (uint32_t i = 0; i < 512; ++i) raw.set64(pool::EventSlot(i) + 16, ~uint64_t(0));
  for (uint32_t i = 0; i < 256; ++i) raw.set64(pool::MutexSlot(i) + 8, ~uint64_t(0));
  raw.set32(pool::kReady, ready ? 1 : 0);
}

TEST_F(PoolTest, PoolFileVersionCheck) {
  struct Case {
    uint32_t packed;
    bool accepted;
  } cases[] = {{0x01000000, false}, {0x01000001, true}, {0x01000002, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.packed);
    shm_unlink(name_.c_str());
    MakePoolFile(name_, k.packed, true);
    Child c;
    ASSERT_TRUE(c.Start(Helper({"register"})));
    if (k.accepted) {
      EXPECT_NE(c.ReadLine(), "");
      c.CloseStdin();
      EXPECT_TRUE(WIFEXITED(c.Wait()));
    } else {
      // Refused without ending the process.
      EXPECT_EQ(c.ReadLine(), "nopool older version");
      const int st = c.Wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
      EXPECT_NE(c.Stderr().find("Velto Shared Pool: Error mapping shared pool file " + name_ +
                                " with version 1.0.0 (" QVT_PLATFORM " - BETA). Requires version 1.0.1 (" QVT_PLATFORM " - BETA)\n"),
                std::string::npos);
    }
  }
}

TEST_F(PoolTest, OpenerWaitsForASlowCreatorToSizeStampAndInitialise) {
  // The creator has made the object but not sized it yet.
  const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  Child c;
  ASSERT_TRUE(c.Start(Helper({"register", "", "5000"})));
  usleep(100000);
  const size_t page = VersionPageSize();
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page + pool::kBodySize)), 0);
  close(fd);
  {
    Raw raw(name_);
    ASSERT_TRUE(raw.ok());
    usleep(50000);  // sized, but not stamped yet
    *reinterpret_cast<uint32_t*>(raw.page() + 8) = 0x01000001;
    for (uint32_t i = 0; i < 512; ++i) raw.set64(pool::EventSlot(i) + 16, ~uint64_t(0));
    for (uint32_t i = 0; i < 256; ++i) raw.set64(pool::MutexSlot(i) + 8, ~uint64_t(0));
    usleep(50000);  // stamped, but not ready yet
    raw.set32(pool::kReady, 1);
  }
  EXPECT_EQ(c.ReadLine(), "0") << c.Stderr();
  c.CloseStdin();
  const int st = c.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A pool object whose creator died or failed before it was ready is initialised again by the next
// process; one whose creator is alive and holds it (its creation lock) is waited for, boundedly.
TEST_F(PoolTest, UnfinishedPoolObjectIsInitialisedAgainUnlessItsCreatorHoldsIt) {
  enum Made { kUnsized, kSizedNotStamped, kStampedNotReady };
  struct Case {
    const char* what;
    Made made;
    bool creatorHoldsIt;
    bool claimedByTheDead;  // the initialiser word names a process that has ended
  } cases[] = {
      {"created, never sized", kUnsized, false, false},
      {"sized, never stamped", kSizedNotStamped, false, false},
      {"stamped, never ready", kStampedNotReady, false, false},
      {"stamped, never ready, claimed by a process that has ended", kStampedNotReady, false, true},
      {"stamped, never ready, its creator still holds it", kStampedNotReady, true, false},
  };
  const size_t page = VersionPageSize();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    shm_unlink(name_.c_str());
    if (k.made == kStampedNotReady) {
      MakePoolFile(name_, 0x01000001, false);
    } else {
      const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      if (k.made == kSizedNotStamped) {
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page + pool::kBodySize)), 0);
      }
      close(fd);
    }
    // A stranger's entries and a held pool lock, as a dead creator might have left them.
    {
      Raw raw(name_);
      if (raw.ok()) {
        raw.set32(pool::UserSlot(5) + 4, 4000001);
        raw.set32(pool::kLockSpin, 1);
        if (k.claimedByTheDead) raw.set32(pool::kInitialiser, 4000001);
      }
    }
    int held = -1;
    if (k.creatorHoldsIt) {
#if QV_TARGET_MACOS
      // macOS takes no advisory lock on a shared-memory object: a creator at work holds the
      // pool's initialiser word (its process id) instead.
      Raw(name_).set32(pool::kInitialiser, static_cast<uint32_t>(getpid()));
#else
      held = shm_open(name_.c_str(), O_RDWR, 0);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
#endif
    }
    Child c;
    ASSERT_TRUE(c.Start(Helper({"register", "", "600"})));
    if (k.creatorHoldsIt) {
      EXPECT_EQ(c.ReadLine(), "nopool creator has not finished it");
      c.CloseStdin();  // a process that got the pool after all ends too
      const int st = c.Wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
      EXPECT_NE(c.Stderr().find("Velto Shared Pool: Error opening/creating shared memory file " + name_), std::string::npos);
      if (held >= 0) close(held);
      continue;
    }
    EXPECT_EQ(c.ReadLine(), "0");
    Raw raw(name_);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.u32(pool::kReady), 1u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(raw.page() + 8), 0x01000001u);
    EXPECT_EQ(raw.u32(pool::kNumUsers), 1u);
    EXPECT_EQ(raw.u32(pool::UserSlot(5) + 4), 0u);
    EXPECT_EQ(raw.u32(pool::kInitialiser), 0u);
    EXPECT_EQ(UserIndex(raw, static_cast<uint32_t>(c.Pid())), 0);
    c.CloseStdin();
    const int st = c.Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(c.Stderr().find("was left unfinished by its creator: initialising it again"), std::string::npos);
  }
}

// The pool is initialised exactly once, whatever the timing of its creator: a creator stopped
// (SIGSTOP) right after creating the object, or while it initialises it, while another process
// opens the pool, then continued or killed. The processes' named mutexes, made once each has
// the pool, all survive; a creator killed before it finished is recovered by the other process.
TEST_F(PoolTest, ThePoolIsInitialisedOnceWhateverTheTimingOfItsCreator) {
  struct Case {
    const char* what;
    const char* stage;  // where the creator stops itself
    int stoppedMs;      // how long it stays stopped
    bool killed;        // then killed instead of continued
    int rounds;
  } cases[] = {
      {"stopped 1.5 s after creating the object", "created", 1500, false, 3},
      {"stopped 0.3 s after creating the object", "created", 300, false, 2},
      {"stopped 1.5 s while initialising", "initialising", 1500, false, 2},
      {"killed after creating the object", "created", 300, true, 2},
      {"killed while initialising", "initialising", 300, true, 2},
  };
  for (const Case& k : cases) {
    for (int round = 0; round < k.rounds; ++round) {
      SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
      shm_unlink(name_.c_str());
      Child creator;
      ASSERT_TRUE(creator.Start(Helper({"join", std::string(k.stage) + ":mCreator", "8000"})));
      ASSERT_TRUE(WaitForState(creator.Pid(), 'T')) << "the creator did not stop\n" << creator.Stderr();
      const uint64_t stoppedAt = NowMs();
      Child opener;
      ASSERT_TRUE(opener.Start(Helper({"join", ":mOpener", "8000"})));
      while (NowMs() < stoppedAt + static_cast<uint64_t>(k.stoppedMs)) usleep(1000);
      kill(creator.Pid(), k.killed ? SIGKILL : SIGCONT);
      if (k.killed) creator.Wait();  // reaped, as its parent does
      const std::string joined = opener.ReadLine();
      EXPECT_EQ(joined.rfind("joined ", 0), 0u) << joined;
      if (!k.killed) {
        const std::string made = creator.ReadLine();
        EXPECT_EQ(made.rfind("joined ", 0), 0u) << made;
      }
      // Both named mutexes are in the pool (a second initialisation would have wiped the first
      // one made), and each process that is left has its own user entry.
      for (const char* m : {"mOpener", "mCreator"}) {
        if (k.killed && std::string(m) == "mCreator") continue;
        Child probe;
        ASSERT_TRUE(probe.Start(Helper({"mtry", m, "10"})));
        EXPECT_EQ(probe.ReadLine(), "1") << m << " " << probe.Stderr();
        probe.Wait();
      }
      Raw raw(name_);
      ASSERT_TRUE(raw.ok());
      EXPECT_EQ(raw.u32(pool::kReady), 1u);
      EXPECT_GE(UserIndex(raw, static_cast<uint32_t>(opener.Pid())), 0);
      if (!k.killed) {
        EXPECT_GE(UserIndex(raw, static_cast<uint32_t>(creator.Pid())), 0);
      }
      opener.CloseStdin();
      opener.Wait();
      if (!k.killed) {
        creator.CloseStdin();
        creator.Wait();
      }
    }
  }
}

TEST_F(PoolTest, ShutdownKeepsThePoolWhileAnotherThreadIsRegistered) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  int toThread[2], fromThread[2];
  ASSERT_EQ(pipe(toThread), 0);
  ASSERT_EQ(pipe(fromThread), 0);
  struct Ctx {
    QvSharedPool* pool;
    int in, out;
  } ctx{p, toThread[0], fromThread[1]};
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void* a) -> void* {
                  Ctx* c = static_cast<Ctx*>(a);
                  char b = c->pool->RegisterThread() ? 1 : 0;
                  if (write(c->out, &b, 1) < 0 || read(c->in, &b, 1) < 0) return nullptr;
                  c->pool->UnregisterThread();
                  b = 3;
                  if (write(c->out, &b, 1) < 0) return nullptr;
                  return nullptr;
                },
                &ctx),
            0);
  char b = 0;
  ASSERT_EQ(read(fromThread[0], &b, 1), 1);
  EXPECT_EQ(b, 1);
  QvSharedPool::Shutdown();
  EXPECT_EQ(QvSharedPool::Peek(), p);  // a registered thread keeps the pool mapped
  Raw raw(name_);
  EXPECT_GE(UserIndex(raw, static_cast<uint32_t>(getpid())), 0);
  b = 2;
  ASSERT_EQ(write(toThread[1], &b, 1), 1);
  ASSERT_EQ(read(fromThread[0], &b, 1), 1);
  pthread_join(t, nullptr);
  QvSharedPool::Shutdown();
  EXPECT_EQ(QvSharedPool::Peek(), nullptr);
  EXPECT_EQ(UserIndex(raw, static_cast<uint32_t>(getpid())), -1);
  for (int fd : {toThread[0], toThread[1], fromThread[0], fromThread[1]}) close(fd);
}

TEST_F(PoolTest, DumpGoldenText) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  p->AddDecoder(0x0302000B);
  QvEvent ev;
  ASSERT_EQ(QvEvent::Create(&ev, "ev.dump", true, 0), 0);
  QvMutex mx;
  ASSERT_EQ(QvMutex::Create(&mx, "mx.dump"), 0);
  p->Lock();
  p->Unlock();
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  p->Dump(f);
  fclose(f);
  std::string s(text, len);
  free(text);
  // Ages and the system mutex's internal words vary: mask them.
  s = std::regex_replace(s, std::regex("MS Since Update = [0-9]+"), "MS Since Update = #");
  s = std::regex_replace(s, std::regex("\\(Lock = -?[0-9]+ Count = [0-9]+ Thread = -?[0-9]+ "),
                         "(Lock = # Count = # Thread = # ");
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(ThisThreadId());
  const std::string lockTid = std::to_string(QvSharedPool::GetThreadId());
  const std::string want =
      "Velto SharedPool dump:\n"
      "  Number of Users: 1\n"
      "  Number of Access Servers: 0\n"
      "  Pool Lock:  (Last Thread = " +
      lockTid + " Last User PID = " + pid +
      ")UNLOCKED\n"
      "\n"
      "  Users: \n"
      "      0: Type = QvDecoder PID = " +
      pid +
      " MS Since Update = # - ALIVE\n"
      "\n"
      "  Access Servers: \n"
      "\n"
      "  Decocders: \n"
      "      0: PID = " +
      pid + " Thread ID = " + tid +
      " Version = 3.2.11 MS Since Update = # - ALIVE\n"
      "\n"
      "  Shared Events:\n"
      "      ev.dump, index = " +
      std::to_string(ev.SlotIndex()) +
      ", Manual = true,  Signaled = true, Not Owned, "
      "Mutex:  Last Owner PID = 0, Mutex: (Lock = # Count = # Thread = # Last Owner PID = 0) UNLOCKED\n"
      "\n"
      "  Shared Mutexes:\n"
      "      mx.dump, index = " +
      std::to_string(mx.SlotIndex()) +
      " Mutex: (Lock = # Count = # Thread = # "
      "Last Owner PID = 0) UNLOCKED\n";
  EXPECT_EQ(s, want);
}

// What test runs killed at their time-out leave in /dev/shm and /tmp is removed by the next run;
// a running process's objects, and names that are not the tests', are not touched.
TEST(TestObjectSweep, NamesOfTheTestsAndTheirProcessIds) {
  const struct {
    const char* name;
    pid_t pid;
  } cases[] = {
      {"qvt123pool1.MMF", 123},
      {"QvSTC_qvt45feed2.MMF", 45},
      {"qvmf77_3", 77},
      {"qvt9feed3.src", 9},
      {"qvt", 0},     // no process id
      {"qvt123", 0},  // nothing after it
      {"qvtpool1", 0},
      {"QvSharedPool.MMF", 0},
      {"QvSTC_DEMO.MMF", 0},
      {"qvx12pool1", 0},
      {"qvt99999999999pool1", 0},  // beyond any process id
  };
  for (const auto& c : cases) EXPECT_EQ(TestObjectPid(c.name), c.pid) << c.name;
}

TEST(TestObjectSweep, ObjectsOfEndedRunsAreRemovedOthersStay) {
  Child ended, running;
  ASSERT_TRUE(ended.Start({"/bin/true"}));
  const std::string gone = std::to_string(ended.Pid());
  ended.Wait();
  ASSERT_TRUE(running.Start({"/bin/cat"}));
  const std::string alive = std::to_string(running.Pid());
  const std::vector<std::string> removed = {"/qvt" + gone + "pool1.MMF", "/QvSTC_qvt" + gone + "feed2.MMF",
                                            "/qvmf" + gone + "_1"};
  const std::vector<std::string> kept = {"/qvt" + alive + "pool1.MMF", "/qvx" + gone + "pool1.MMF"};
  for (const auto& n : removed) shm_unlink(n.c_str());
  for (const auto& n : kept) shm_unlink(n.c_str());
  for (const auto* list : {&removed, &kept}) {
    for (const auto& n : *list) {
      const int fd = shm_open(n.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      ASSERT_GE(fd, 0) << n;
      close(fd);
    }
  }
  const std::string tape = "/tmp/qvt" + gone + "feed3.qv";
  FILE* f = fopen(tape.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);

  // Another test program starting at the same moment sweeps the same objects at its start, so
  // what this call counts may be fewer than were made: what is left afterwards is the check.
  RemoveDeadRunsObjects();
  for (const auto& n : removed) EXPECT_NE(shm_unlink(n.c_str()), 0) << n << " was left";
  for (const auto& n : kept) EXPECT_EQ(shm_unlink(n.c_str()), 0) << n << " was removed";
  EXPECT_NE(unlink(tape.c_str()), 0) << tape << " was left";
  running.CloseStdin();
  running.Wait();
}

}  // namespace
