// Named shared mutexes across processes: creation races, recursion, owner death, exhaustion.
#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>

#include "decoder/platform/QvTarget.h"
#include "decoder/shared/QvSharedMutex.h"
#include "shared/shm_pool_fixture.h"

using namespace shmtest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new ShmLeftoverCheck);

class MutexTest : public PoolFixture {};

TEST_F(MutexTest, CreateOpenCloseResultsAndSlotLayout) {
  QvMutex a, b, c;
  EXPECT_EQ(a.SlotIndex(), -1);
  EXPECT_EQ(QvMutex::Create(&a, "mx.one"), 0);
  EXPECT_EQ(QvMutex::Create(&a, "mx.one"), 1);
  EXPECT_EQ(QvMutex::CreateNew(&b, "mx.one"), 2);
  EXPECT_EQ(QvMutex::Open(&b, "mx.none"), 2);
  EXPECT_EQ(QvMutex::Open(&b, "mx.one"), 1);
  EXPECT_EQ(QvMutex::Create(&c, std::string(64, 'm').c_str()), 2);
  EXPECT_EQ(QvMutex::Create(&c, ""), 2);
  Raw raw(name_);
  const uint64_t s = pool::MutexSlot(static_cast<uint32_t>(a.SlotIndex()));
  EXPECT_EQ(raw.u32(s), 2u);
  EXPECT_NE(raw.u64(s + 8), ~uint64_t(0));
  EXPECT_EQ(raw.str(s + 20, 64), "mx.one");
  EXPECT_EQ(raw.u32(s + 88), static_cast<uint32_t>(a.SlotIndex()));
  ASSERT_TRUE(a.Lock(1000));
  EXPECT_EQ(raw.u32(s + 92), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(raw.u32(s + 96), raw.u32(s + 16));
  EXPECT_TRUE(a.Unlock());
  EXPECT_EQ(QvMutex::Close(&a), 1);
  EXPECT_EQ(QvMutex::Close(&a), 0);
  EXPECT_EQ(a.SlotIndex(), 0);
  EXPECT_EQ(raw.str(s + 20, 64), "mx.one");  // the slot stays named
  const uint32_t idx = static_cast<uint32_t>(b.SlotIndex());
  EXPECT_EQ(QvMutex::Delete(&b), 1);
  EXPECT_EQ(raw.u64(pool::MutexSlot(idx) + 8), ~uint64_t(0));
}

TEST_F(MutexTest, SecondProcessOpensTheExistingMutex) {
  QvMutex a;
  ASSERT_EQ(QvMutex::Create(&a, "mx.shared"), 0);
  Child c;
  ASSERT_TRUE(c.Start(Helper({"mcreate", "mx.shared"})));
  ASSERT_EQ(c.ReadLine(), "ready");
  c.Send("go");
  EXPECT_EQ(c.ReadLine(), "1");
}

TEST_F(MutexTest, RacingCreatorsEndWithOneNamedSlot) {
  QvSharedPool::GetInstance();
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < 8; ++i) {
    kids.push_back(std::make_unique<Child>());
    ASSERT_TRUE(kids.back()->Start(Helper({"mcreate", "mx.race"})));
  }
  for (auto& k : kids) ASSERT_EQ(k->ReadLine(), "ready");
  for (auto& k : kids) k->Send("go");
  int created = 0;
  for (auto& k : kids) {
    const std::string r = k->ReadLine();
    EXPECT_TRUE(r == "0" || r == "1" || r == "2") << r;
    created += r == "0";
  }
  EXPECT_EQ(created, 1);
  Raw raw(name_);
  int named = 0;
  for (uint32_t i = 0; i < 256; ++i)
    if (raw.u64(pool::MutexSlot(i) + 8) != ~uint64_t(0) && raw.str(pool::MutexSlot(i) + 20, 64) == "mx.race") ++named;
  EXPECT_EQ(named, 1);
}

TEST_F(MutexTest, RecursiveHoldBlocksOtherProcessesUntilFullyReleased) {
  QvMutex m;
  ASSERT_EQ(QvMutex::Create(&m, "mx.rec"), 0);
  ASSERT_TRUE(m.Lock(1000));
  ASSERT_TRUE(m.Lock(0));  // a further level: at once
  ASSERT_TRUE(m.Unlock());
  {
    Child c;
    ASSERT_TRUE(c.Start(Helper({"mtry", "mx.rec", "200"})));
    EXPECT_EQ(c.ReadLine(), "0");
  }
  ASSERT_TRUE(m.Unlock());
  Child c;
  ASSERT_TRUE(c.Start(Helper({"mtry", "mx.rec", "2000"})));
  EXPECT_EQ(c.ReadLine(), "1");
}

TEST_F(MutexTest, HolderDeathLeavesTheMutexToTheNextLocker) {
  for (const char* how : {"exit", "kill"}) {
    SCOPED_TRACE(how);
    const std::string name = std::string("mx.dead.") + how;
    QvMutex m;
    Child c;
    ASSERT_TRUE(c.Start(Helper({std::string(how) == "exit" ? "mlockdie" : "mlockhold", name})));
    ASSERT_EQ(c.ReadLine(), "ready");
    if (std::string(how) == "kill") c.Signal(SIGKILL);
    c.Wait();
    ASSERT_EQ(QvMutex::Create(&m, name.c_str()), 1);
    // Its process is seen gone at once (this pid namespace): the lock is taken over well within
    // the limit, on macOS too.
    ASSERT_TRUE(m.Lock(5000));
    EXPECT_TRUE(m.Unlock());
    ASSERT_TRUE(m.Lock(0));  // free again
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock());  // not held: nothing to let go
  }
}

TEST_F(MutexTest, CloseByANonHolderLeavesTheHoldIntact) {
  QvMutex holder, other;
  ASSERT_EQ(QvMutex::Create(&holder, "mx.hold"), 0);
  ASSERT_EQ(QvMutex::Open(&other, "mx.hold"), 1);
  // The holder thread takes the mutex, reports on one pipe and holds it until told on another.
  pthread_t t;
  struct Ctx {
    QvMutex* m;
    int held[2];
    int release[2];
  } ctx{&holder, {}, {}};
  ASSERT_EQ(pipe(ctx.held), 0);
  ASSERT_EQ(pipe(ctx.release), 0);
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void* p) -> void* {
                  Ctx* c = static_cast<Ctx*>(p);
                  c->m->Lock(5000);
                  char b = 1;
                  if (write(c->held[1], &b, 1) < 0) return nullptr;
                  if (read(c->release[0], &b, 1) < 0) return nullptr;
                  c->m->Unlock();
                  return nullptr;
                },
                &ctx),
            0);
  char b;
  ASSERT_EQ(read(ctx.held[0], &b, 1), 1);
  EXPECT_EQ(QvMutex::Close(&other), 1);
  {
    Child c;
    ASSERT_TRUE(c.Start(Helper({"mtry", "mx.hold", "200"})));
    EXPECT_EQ(c.ReadLine(), "0");
  }
  b = 2;
  ASSERT_EQ(write(ctx.release[1], &b, 1), 1);
  pthread_join(t, nullptr);
  for (int fd : {ctx.held[0], ctx.held[1], ctx.release[0], ctx.release[1]}) close(fd);
}

TEST_F(MutexTest, DumpShowsTheHolder) {
  QvMutex m;
  ASSERT_EQ(QvMutex::Create(&m, "mx.dump"), 0);
  Child c;
  ASSERT_TRUE(c.Start(Helper({"mlockhold", "mx.dump"})));
  ASSERT_EQ(c.ReadLine(), "ready");
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  QvSharedPool::GetInstance()->Dump(f);
  fclose(f);
  const std::string s(text, len);
  free(text);
  EXPECT_NE(s.find("      mx.dump, index = " + std::to_string(m.SlotIndex()) + " Mutex: (Lock = "), std::string::npos);
  EXPECT_NE(s.find(" *LOCKED* by PID " + std::to_string(c.Pid()) + "\n"), std::string::npos) << s;
  c.Send("go");
  c.Wait();
}

TEST_F(MutexTest, TableExhaustion) {
  std::vector<QvMutex> mutexes(257);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(QvMutex::Create(&mutexes[i], ("mx." + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(QvMutex::Create(&mutexes[256], "mx.last"), 2);
  EXPECT_FALSE(mutexes[256].IsOpen());
}

}  // namespace
