// The shared pool's registry by process identity: every entry carries its owner's identity in the
// layout's reserved words; entries of another process with this process's pid number (another pid
// namespace, an earlier process of the same id) are never registered over, refreshed, typed,
// removed or swept as this process's; entries written by processes that record no identity
// (their owner words zero, stale or not kept) are judged by their own heartbeats.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "decoder/platform/QvProcessIdentity.h"
#include "decoder/shared/QvSharedPool.h"
#include "shared/shm_pool_fixture.h"

using namespace shmtest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new ShmLeftoverCheck);

constexpr uint64_t kMs = 1000000;

void WriteOwner(const Raw& raw, uint64_t at, const QvProcessIdentity& id, uint64_t beat) {
  raw.set32(at + pool::kOwnerPid, id.pid);
  raw.set32(at + pool::kOwnerPidNs, id.pidNs);
  raw.set32(at + pool::kOwnerClockNs, id.clockNs);
  raw.set32(at + 12, 0);
  raw.set64(at + pool::kOwnerStart, id.start);
  raw.set64(at + pool::kOwnerIncarnation, id.incarnation);
  raw.set64(at + pool::kOwnerBeat, beat);
}

void ExpectOwner(const Raw& raw, uint64_t at, const QvProcessIdentity& id, const char* what) {
  EXPECT_EQ(raw.u32(at + pool::kOwnerPid), id.pid) << what;
  EXPECT_EQ(raw.u32(at + pool::kOwnerPidNs), id.pidNs) << what;
  EXPECT_EQ(raw.u32(at + pool::kOwnerClockNs), id.clockNs) << what;
  EXPECT_EQ(raw.u64(at + pool::kOwnerStart), id.start) << what;
  EXPECT_EQ(raw.u64(at + pool::kOwnerIncarnation), id.incarnation) << what;
}

class PoolIdentity : public PoolFixture {
 protected:
  // A user entry written at slot i as another process writes it: pid, type, heartbeat and, when
  // given, owner words (with the beat of its heartbeat).
  void Fabricate(uint32_t i, uint32_t pid, uint32_t type, uint64_t heartbeat, const QvProcessIdentity* owner) {
    Raw raw(name_);
    if (owner) WriteOwner(raw, pool::UserOwner(i), *owner, heartbeat);
    raw.set64(pool::UserSlot(i) + 8, heartbeat);
    raw.set32(pool::UserSlot(i), type);
    raw.set32(pool::UserSlot(i) + 4, pid);
    raw.set32(pool::kNumUsers, raw.u32(pool::kNumUsers) + 1);
  }
};

// The same process in another pid namespace: its id is this process's number.
QvProcessIdentity Twin() {
  QvProcessIdentity t = QvSelfIdentity();
  t.pidNs += 1;
  t.start += 7;
  t.incarnation = ~t.incarnation;
  return t;
}

TEST_F(PoolIdentity, EntriesCarryTheirOwnersIdentity) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  ASSERT_NE(p, nullptr);
  Raw raw(name_);
  const QvProcessIdentity& me = QvSelfIdentity();
  const uint32_t u = p->OwnUserSlot();
  ExpectOwner(raw, pool::UserOwner(u), me, "user entry");
  EXPECT_EQ(raw.u32(pool::kUserOwners - 4), 0u);  // the zero word before the table
  ASSERT_NE(p->AddDecoder(0x0302000B), nullptr);
  ASSERT_NE(p->RegisterAccessServer("feedI", 0x01000001), nullptr);
  ExpectOwner(raw, pool::DecoderSlot(0) + pool::kDecoderOwner, me, "decoder entry");
  ExpectOwner(raw, pool::AccessSlot(0) + pool::kAccessOwner, me, "access-server entry");
  EXPECT_TRUE(p->UserOwner(u).known);
  EXPECT_TRUE(p->IsIdentityAlive(me));
  // The heartbeat thread writes each beat into the owner words too.
  const uint64_t before = raw.u64(pool::UserSlot(u) + 8);
  const uint64_t end = NowMs() + 5000;
  while (raw.u64(pool::UserSlot(u) + 8) == before && NowMs() < end) usleep(10000);
  const uint64_t beat = raw.u64(pool::UserOwner(u) + pool::kOwnerBeat);
  EXPECT_GE(raw.u64(pool::UserSlot(u) + 8), beat);
  EXPECT_LE(raw.u64(pool::UserSlot(u) + 8) - beat, 2000 * kMs);
  // Removed entries leave no owner words behind.
  p->RemoveDecoder(me.pid, ThisThreadId());
  p->Lock();
  p->RemoveAccessServer(0);
  p->Unlock();
  EXPECT_EQ(raw.u64(pool::DecoderSlot(0) + pool::kDecoderOwner + pool::kOwnerIncarnation), 0u);
  EXPECT_EQ(raw.u64(pool::AccessSlot(0) + pool::kAccessOwner + pool::kOwnerIncarnation), 0u);
  // A user that leaves takes its owner words with it.
  Child c;
  ASSERT_TRUE(c.Start(Helper({"register"})));
  const int slot = std::stoi(c.ReadLine());
  ASSERT_GT(raw.u64(pool::UserOwner(static_cast<uint32_t>(slot)) + pool::kOwnerIncarnation), 0u);
  c.CloseStdin();
  c.Wait();
  EXPECT_EQ(raw.u32(pool::UserSlot(static_cast<uint32_t>(slot)) + 4), 0u);
  EXPECT_EQ(raw.u64(pool::UserOwner(static_cast<uint32_t>(slot)) + pool::kOwnerIncarnation), 0u);
}

// Another process of a pool user's pid number: a process of another pid namespace with that id
// (its user entry placed before the user's, its decoder entry of the user's thread id too, its
// access-server entry), kept alive by its own heartbeats; or an earlier process that had the id
// in the user's own namespace. The user (a real process) registers, types, refreshes, removes
// and leaves only its own entries; the earlier process is gone for certain and goes when the user
// registers; the other namespace's process goes when its heartbeats age.
TEST_F(PoolIdentity, AnotherProcessOfAUsersPidNumberIsNeverTakenForIt) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  ASSERT_NE(p, nullptr);
  Raw raw(name_);
  for (const bool sameNamespace : {false, true}) {
    SCOPED_TRACE(sameNamespace ? "an earlier process of the id in the user's namespace"
                               : "a process of the id in another namespace");
    Child user;
    ASSERT_TRUE(user.Start(Helper({"lifecycle", "ownfeed"})));
    const uint32_t pid = static_cast<uint32_t>(user.Pid());
    QvProcessIdentity other = QvSelfIdentity();
    other.pid = pid;
    other.start = 1;  // started at boot: not the user
    other.incarnation = 0x0123456789abcdefull;
    if (!sameNamespace) other.pidNs += 1;
    const uint32_t slot = p->OwnUserSlot() + 1;
    ASSERT_EQ(raw.u32(pool::UserSlot(slot) + 4), 0u);
    // Its heartbeats: refreshed here, on values that end in 7 ns (the user's own never would, but
    // by a chance of one in a thousand at each beat).
    std::atomic<bool> beating{true};
    std::atomic<bool> decoderMade{false};
    auto beat = [&](bool all) {
      const uint64_t hb = QvShmNowNs() / 1000 * 1000 + 7;
      raw.set64(pool::UserOwner(slot) + pool::kOwnerBeat, hb);
      raw.set64(pool::UserSlot(slot) + 8, hb);
      if (all || decoderMade) {
        raw.set64(pool::DecoderSlot(0) + pool::kDecoderOwner + pool::kOwnerBeat, hb);
        raw.set64(pool::DecoderSlot(0) + 16, hb);
      }
      raw.set64(pool::AccessSlot(0) + pool::kAccessOwner + pool::kOwnerBeat, hb);
      raw.set64(pool::AccessSlot(0) + 80, hb);
    };
    const uint64_t hb0 = QvShmNowNs() / 1000 * 1000 + 7;
    Fabricate(slot, pid, QvUSER_CLIENT, hb0, &other);
    std::memcpy(raw.body() + pool::AccessSlot(0) + 4, "otherfeed", 10);
    raw.set64(pool::AccessSlot(0) + 80, hb0);
    WriteOwner(raw, pool::AccessSlot(0) + pool::kAccessOwner, other, hb0);
    raw.set32(pool::AccessSlot(0), pid);
    raw.set32(pool::kNumAccessServers, 1);
    std::thread refresher([&] {
      while (beating) {
        beat(false);
        usleep(200000);
      }
    });
    auto otherIntact = [&](const char* after) {
      EXPECT_EQ(raw.u32(pool::UserSlot(slot) + 4), pid) << after;
      EXPECT_EQ(raw.u32(pool::UserSlot(slot)), uint32_t(QvUSER_CLIENT)) << after;
      EXPECT_EQ(raw.u64(pool::UserSlot(slot) + 8) % 1000, 7u) << after;
      EXPECT_EQ(raw.u32(pool::AccessSlot(0)), pid) << after;
      EXPECT_EQ(raw.str(pool::AccessSlot(0) + 4, 64), "otherfeed") << after;
      EXPECT_EQ(raw.u64(pool::AccessSlot(0) + 80) % 1000, 7u) << after;
      if (decoderMade) {
        EXPECT_EQ(raw.u32(pool::DecoderSlot(0)), pid) << after;
        EXPECT_EQ(raw.u64(pool::DecoderSlot(0) + 16) % 1000, 7u) << after;
      }
    };
    EXPECT_EQ(p->IsIdentityAlive(other), !sameNamespace);
    user.Send("go");
    std::istringstream reg(user.ReadLine());
    uint32_t userSlot = 64, userThread = 0;
    reg >> userSlot >> userThread;
    ASSERT_LT(userSlot, 64u) << user.Stderr();
    if (sameNamespace) {
      // Gone: it held the id before the user, who holds it now (in the slot it freed).
      int entries = 0;
      for (uint32_t i = 0; i < 64; ++i) entries += raw.u32(pool::UserSlot(i) + 4) == pid;
      EXPECT_EQ(entries, 1);
      EXPECT_NE(raw.u64(pool::UserOwner(userSlot) + pool::kOwnerIncarnation), other.incarnation);
      EXPECT_EQ(raw.u32(pool::AccessSlot(0)), 0u);
      EXPECT_EQ(raw.u32(pool::kNumAccessServers), 0u);
      EXPECT_EQ(userSlot, slot);
      beating = false;
      refresher.join();
      user.CloseStdin();
      user.Wait();
      continue;
    }
    otherIntact("the user's registration");
    EXPECT_NE(userSlot, slot);
    // Its decoder entry: the user's pid and thread id.
    raw.set64(pool::DecoderSlot(0) + 16, hb0);
    WriteOwner(raw, pool::DecoderSlot(0) + pool::kDecoderOwner, other, hb0);
    raw.set32(pool::DecoderSlot(0) + 4, userThread);
    raw.set32(pool::DecoderSlot(0), pid);
    raw.set32(pool::kNumDecoders, 1);
    decoderMade = true;
    user.Send("go");
    ASSERT_EQ(user.ReadLine(), "entries");
    EXPECT_EQ(raw.u32(pool::UserSlot(userSlot)), uint32_t(QvUSER_ACCESS_SERVER));
    otherIntact("the user's type settings");
    // Beats of the user's heartbeat thread refresh the user's entries only (an access server's:
    // its user entry and its access-server entries).
    const uint64_t before = raw.u64(pool::AccessSlot(1) + 80);
    const uint64_t end = NowMs() + 5000;
    while (raw.u64(pool::AccessSlot(1) + 80) == before && NowMs() < end) usleep(10000);
    EXPECT_NE(raw.u64(pool::AccessSlot(1) + 80), before);
    usleep(600000);
    otherIntact("the user's heartbeats");
    user.Send("go");
    ASSERT_EQ(user.ReadLine(), "removed");
    EXPECT_EQ(raw.u32(pool::DecoderSlot(1)), 0u);
    EXPECT_EQ(raw.u32(pool::AccessSlot(1)), 0u);
    otherIntact("the user's removal of its decoder and access-server entries");
    user.CloseStdin();
    const int st = user.Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(raw.u32(pool::UserSlot(userSlot) + 4), 0u);
    EXPECT_EQ(raw.u64(pool::UserOwner(userSlot) + pool::kOwnerIncarnation), 0u);
    otherIntact("the user's leaving");
    // Its heartbeats age: it is dead, and a sweep takes it with its entries.
    beating = false;
    refresher.join();
    raw.set64(pool::UserSlot(slot) + 8, QvShmNowNs() - 5000 * kMs);
    EXPECT_FALSE(p->IsIdentityAlive(other));
    p->SweepDeadUsers();
    EXPECT_EQ(raw.u32(pool::UserSlot(slot) + 4), 0u);
    EXPECT_EQ(raw.u32(pool::DecoderSlot(0)), 0u);
    EXPECT_EQ(raw.u32(pool::AccessSlot(0)), 0u);
    EXPECT_EQ(raw.u32(pool::kNumDecoders), 0u);
    EXPECT_EQ(raw.u32(pool::kNumAccessServers), 0u);
  }
}

// Entries of processes that record no identity: their owner words are zero, describe another
// entry (left by a remover that does not clear them) or are not kept (their heartbeat runs ahead
// of the words' beat). Such an entry stands for its process id alone and is judged by its own
// heartbeat; it never answers for an identified process, nor one for it.
TEST_F(PoolIdentity, EntriesWithoutAnIdentityAreJudgedByTheirOwnHeartbeats) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  ASSERT_NE(p, nullptr);
  Raw raw(name_);
  const QvProcessIdentity me = QvSelfIdentity();
  const uint64_t now = QvShmNowNs();
  QvProcessIdentity other = Twin();
  other.pid = 910001;
  QvProcessIdentity notKept = Twin();
  notKept.pid = 910002;
  struct Case {
    const char* what;
    uint32_t slot;
    uint32_t pid;
    const QvProcessIdentity* words;
    uint64_t wordsBeat;
  } cases[] = {
      {"owner words zero", 20, 910000, nullptr, 0},
      {"owner words of another entry", 21, 910003, &other, now},
      {"owner words not kept", 22, 910002, &notKept, now - 10000 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.words) WriteOwner(raw, pool::UserOwner(c.slot), *c.words, c.wordsBeat);
    raw.set64(pool::UserSlot(c.slot) + 8, now);
    raw.set32(pool::UserSlot(c.slot) + 4, c.pid);
    EXPECT_FALSE(p->UserOwner(c.slot).known);
    EXPECT_TRUE(p->IsProcessAlive(c.pid));
    raw.set64(pool::UserSlot(c.slot) + 8, now - 3000 * kMs);
    EXPECT_FALSE(p->IsProcessAlive(c.pid));
    raw.set64(pool::UserSlot(c.slot) + 8, now);
  }
  // This process's own identified entry does not answer for a pid-only record of its number...
  EXPECT_FALSE(p->IsProcessAlive(me.pid));
  // ...and a pid-only entry of its number is not this process: it stays through this process's
  // leaving and registering again.
  Fabricate(30, me.pid, QvUSER_PLAIN, now, nullptr);
  EXPECT_TRUE(p->IsProcessAlive(me.pid));
  p->RemoveUser(0);
  ASSERT_NE(p->RegisterUser(0), nullptr);
  EXPECT_EQ(raw.u32(pool::UserSlot(30) + 4), me.pid);
  EXPECT_FALSE(p->UserOwner(30).known);
  // Two pid-only entries of one pid: each is swept by its own heartbeat, not by the first one's.
  Fabricate(31, 910000, QvUSER_PLAIN, now - 5000 * kMs, nullptr);
  raw.set64(pool::UserSlot(20) + 8, QvShmNowNs());
  p->SweepDeadUsers();
  EXPECT_EQ(raw.u32(pool::UserSlot(20) + 4), 910000u);
  EXPECT_EQ(raw.u32(pool::UserSlot(31) + 4), 0u) << "a stale entry kept alive by another one of its pid";
  for (uint32_t i : {20u, 21u, 22u, 30u}) raw.set32(pool::UserSlot(i) + 4, 0);
}

}  // namespace
