// Who holds a tape cache's reader slots and who writes it, beyond pid numbers: the identity words
// at literal offsets (a reader's in its record's zero bytes, the writer's in the header's zero
// words), and how a reader or writer that records none (a peer program that knows nothing of
// them) is judged: by the heartbeat of its pid's pool entry, never by probing its pid number.
#include <gtest/gtest.h>

#include "decoder/shared/QvSTC_Reader.h"
#include "shared/stc_fixture.h"

using namespace shmtest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new ShmLeftoverCheck);

constexpr uint64_t kMs = 1000000;

// Literal offsets of the identity words.
constexpr uint64_t kRecordIdentity = 556, kRecordThread = 588;
constexpr uint64_t kWriterPidNs = 12, kWriterIdPid = 696, kWriterIncarnation = 700, kWriterStart = 720,
                   kWriterClockNs = 780;

class StcIdentity : public StcFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpWithTape(std::vector<uint8_t>(2 * 65536, 7)));
    ASSERT_EQ(OpenWriter(4), 0);
  }
  // The pid of a case of the tables below (0: this process's). When ageMs >= 0 the pid gets a
  // user entry of the pool with no identity words (as a peer writes it) and a heartbeat that old,
  // in the next user slot from 20; ClearPidOnlyUsers() takes them out again.
  uint32_t CasePid(uint32_t pid, int64_t ageMs) {
    const uint32_t p = pid ? pid : QvSelfIdentity().pid;
    if (ageMs >= 0) {
      const uint32_t i = 20 + pidOnlyUsers_++;
      Raw pool(name_);
      pool.set64(pool::UserSlot(i) + 8, QvShmNowNs() - static_cast<uint64_t>(ageMs * int64_t(kMs)));
      pool.set32(pool::UserSlot(i) + 4, p);
    }
    return p;
  }
  void ClearPidOnlyUsers() {
    for (uint32_t i = 20; i < 20 + pidOnlyUsers_; ++i) Raw(name_).set32(pool::UserSlot(i) + 4, 0);
  }
  uint32_t pidOnlyUsers_ = 0;
};

TEST_F(StcIdentity, ReadersAndTheWriterRecordTheirIdentityAtLiteralOffsets) {
  Raw raw(Object());
  ASSERT_TRUE(raw.ok());
  const QvProcessIdentity& me = QvSelfIdentity();
  writer_->RecordWriter();
  EXPECT_EQ(raw.u32(cache::kWriterPid), me.pid);
  EXPECT_EQ(raw.u32(kWriterPidNs), me.pidNs);
  EXPECT_EQ(raw.u32(kWriterIdPid), me.pid);
  EXPECT_EQ(raw.u32(kWriterIncarnation) | uint64_t(raw.u32(kWriterIncarnation + 4)) << 32, me.incarnation);
  EXPECT_EQ(raw.u64(kWriterStart), me.start);
  EXPECT_EQ(raw.u32(kWriterClockNs), me.clockNs);
  EXPECT_TRUE(writer_->WriterOwner().known);
  EXPECT_TRUE(writer_->WriterAlive());

  QvSTC_Reader r;
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  const uint64_t rec = cache::Record(r.Slot());
  EXPECT_EQ(raw.u32(rec + kRecordIdentity), me.pid);
  EXPECT_EQ(raw.u32(rec + kRecordIdentity + 4), me.pidNs);
  EXPECT_EQ(raw.u32(rec + kRecordIdentity + 8), me.clockNs);
  EXPECT_EQ(raw.u32(rec + kRecordIdentity + 16) | uint64_t(raw.u32(rec + kRecordIdentity + 20)) << 32, me.start);
  EXPECT_EQ(raw.u32(rec + kRecordIdentity + 24) | uint64_t(raw.u32(rec + kRecordIdentity + 28)) << 32, me.incarnation);
  EXPECT_EQ(raw.u32(rec + kRecordThread), ThisThreadId());
  EXPECT_TRUE(writer_->ReaderOwner(r.Slot()).known);
  EXPECT_TRUE(writer_->IsReaderAlive(r.Slot()));
  const uint32_t k = r.Slot();
  r.Close();
  for (uint64_t off = kRecordIdentity; off < kRecordThread + 4; off += 4) EXPECT_EQ(raw.u32(rec + off), 0u) << off;
  EXPECT_FALSE(writer_->IsReaderAlive(k));
}

// A reader slot claimed by a process that records no identity (its words zero, or words that are
// not its own: another pid, another thread), and one claimed without a process id.
TEST_F(StcIdentity, ReadersWithoutAnIdentityAreJudgedByTheirPidsPoolEntry) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  ASSERT_NE(p, nullptr);
  Raw raw(Object());
  const QvProcessIdentity& me = QvSelfIdentity();
  enum Words { kNone, kOtherPid, kOtherThread };
  struct Case {
    const char* what;
    uint32_t pid;  // 0: this process's
    Words words;
    int64_t userAgeMs;  // age of a pid-only pool entry of the pid; <0: none
    bool dead;
  } cases[] = {
      {"no words, its pool entry fresh", 930001, kNone, 100, false},
      {"no words, its pool entry aged", 930002, kNone, 3000, true},
      {"no words, no pool entry", 930003, kNone, -1, true},
      {"no words, this process's pid (which records its identity)", 0, kNone, -1, true},
      {"words of another pid, its pool entry fresh", 930004, kOtherPid, 100, false},
      {"words of another thread, no pool entry", 0, kOtherThread, -1, true},
  };
  uint32_t k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t pid = CasePid(c.pid, c.userAgeMs);
    const uint64_t rec = cache::Record(k);
    if (c.words != kNone) {
      // Words written for another holder: this process's identity, another pid or thread.
      raw.set32(rec + kRecordIdentity, c.words == kOtherPid ? pid + 1 : pid);
      raw.set32(rec + kRecordIdentity + 4, me.pidNs);
      raw.set32(rec + kRecordIdentity + 24, uint32_t(me.incarnation));
      raw.set32(rec + kRecordIdentity + 28, uint32_t(me.incarnation >> 32));
      raw.set32(rec + kRecordThread, c.words == kOtherThread ? 4000001 : 4000002);
    }
    raw.set32(cache::ReaderPid(k), pid);
    raw.set32(cache::ReaderThread(k), 4000002);
    EXPECT_FALSE(writer_->ReaderOwner(k).known);
    EXPECT_EQ(writer_->ReaderSlotDead(k), c.dead);
    ++k;
  }
  // Claimed without a process id: there is nothing to judge it by, and it is never taken.
  raw.set32(cache::ReaderThread(k), 4000003);
  EXPECT_FALSE(writer_->ReaderSlotDead(k));
  // The dead ones go back, the others stay.
  writer_->MaintenanceMutex().Lock(5000);
  EXPECT_EQ(writer_->ReclaimDeadReaders(), 4u);
  writer_->MaintenanceMutex().Unlock();
  EXPECT_NE(raw.u32(cache::ReaderThread(0)), 0u);
  EXPECT_EQ(raw.u32(cache::ReaderThread(1)), 0u);
  EXPECT_NE(raw.u32(cache::ReaderThread(4)), 0u);
  EXPECT_NE(raw.u32(cache::ReaderThread(k)), 0u);
  for (uint32_t i = 0; i <= k; ++i) {
    raw.set32(cache::ReaderThread(i), 0);
    raw.set32(cache::ReaderPid(i), 0);
  }
  ClearPidOnlyUsers();
}

// A writer that records no identity (a peer feed program), or whose words are another writer's
// (left by a peer that took the cache over without clearing them): it runs while its pid's
// pid-only pool entry has a fresh heartbeat. A live process of its pid number does not keep it
// alive, nor does a dead one's pool entry of another kind.
TEST_F(StcIdentity, AWriterWithoutAnIdentityIsJudgedByItsPidsPoolEntry) {
  QvSharedPool* p = QvSharedPool::GetInstance();
  ASSERT_NE(p, nullptr);
  Raw raw(Object());
  struct Case {
    const char* what;
    uint32_t pid;  // 0: this process's (alive, and in the pool with its identity)
    bool staleWords;
    int64_t userAgeMs;
    bool alive;
  } cases[] = {
      {"its pool entry fresh", 940001, false, 100, true},
      {"its pool entry aged", 940002, false, 3000, false},
      {"no pool entry", 940003, false, -1, false},
      {"this live process's pid, no pid-only entry", 0, false, -1, false},
      {"another writer's words, its pool entry fresh", 940004, true, 100, true},
      {"another writer's words, no pool entry", 940005, true, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t pid = CasePid(c.pid, c.userAgeMs);
    if (c.staleWords) {
      writer_->RecordWriter();  // this process's words...
    } else {
      raw.set32(kWriterIdPid, 0);
      raw.set32(kWriterIncarnation, 0);
      raw.set32(kWriterIncarnation + 4, 0);
    }
    raw.set32(cache::kWriterPid, pid);  // ...under another writer's pid
    EXPECT_FALSE(writer_->WriterOwner().known);
    QvSTC_Reader r;  // a fresh view: nothing remembered
    ASSERT_EQ(r.Open(feed_.c_str()), 0);
    EXPECT_EQ(r.WriterAlive(), c.alive);
    r.Close();
  }
  // A header without a writer's pid: the writer's events tell.
  raw.set32(cache::kWriterPid, 0);
  EXPECT_TRUE(writer_->WriterAlive());
  ClearPidOnlyUsers();
}

}  // namespace
