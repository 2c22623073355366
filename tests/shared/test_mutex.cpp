// Named shared mutexes across processes: creation races, recursion, owner death, exhaustion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <vector>

#include "decoder/platform/QvTarget.h"
#include "decoder/shared/QvSharedMutex.h"
#include "shared/shm_counter.h"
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
  // Lock: held by a process; Count: the levels its thread holds; Thread: that thread (the child's
  // main thread, whose id is its pid where thread ids are the kernel's).
  const std::string pid = std::to_string(c.Pid());
  std::smatch held;
  ASSERT_TRUE(std::regex_search(s, held,
                                std::regex("      mx\\.dump, index = " + std::to_string(m.SlotIndex()) +
                                           " Mutex: \\(Lock = 1 Count = 1 Thread = ([0-9]+) Last Owner PID = " + pid +
                                           "\\) \\*LOCKED\\* by PID " + pid + "\n")))
      << s;
  if (!QV_TARGET_MACOS) {
    EXPECT_EQ(held[1].str(), pid);
  }
  c.Send("go");
  c.Wait();
  f = open_memstream(&text, &len);
  QvSharedPool::GetInstance()->Dump(f);
  fclose(f);
  const std::string after(text, len);
  free(text);
  EXPECT_NE(after.find("      mx.dump, index = " + std::to_string(m.SlotIndex()) +
                       " Mutex: (Lock = 0 Count = 0 Thread = 0 Last Owner PID = " + pid + ") UNLOCKED\n"),
            std::string::npos)
      << after;
}

// What a child that did not answer as it should wrote on stderr: it is ended first (a child that
// waits for good would keep its stderr open).
std::string EndedStderr(Child& c) {
  c.Signal(SIGKILL);
  c.Wait();
  return c.Stderr();
}

// A process as the first process (pid 1, its main thread thread 1) of a pid namespace of its own
// that shares /dev/shm; it ends when the unshare process that made it is killed.
std::vector<std::string> InOwnPidNamespace(const std::vector<std::string>& args) {
  std::vector<std::string> a = NewPidNamespace();
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

// Processes in several pid namespaces (half of them each the first process of a namespace of its
// own: all of those are process 1 and thread 1) take and release the maintenance mutex of a feed's
// cache at once, each adding to a shared counter under it, recursively; victims among them are
// SIGKILLed while they hold it, in this namespace and in others, and one more is killed holding it
// before the feed starts. Every round: no process crashes or waits for good, no addition is lost
// (the counter is the sum of what every process, killed or not, added), and the feed starts.
// Where no pid namespaces can be made (macOS, no root) all of them run in this one.
TEST_F(MutexTest, ProcessesOfManyPidNamespacesKeepTheLockThroughKillsAndTheFeedStartsEveryTime) {
  const bool namespaces = !QV_TARGET_MACOS && PidNamespacesAvailable();
  if (!namespaces) std::printf("no pid namespaces here (macOS, or no root): every process runs in this one\n");
  const std::string tag = UniqueName("ham");
  const std::string counterName = "/" + tag + "ctr";
  const int fd = shm_open(counterName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, sizeof(Counter)), 0);
  close(fd);
  const std::string feed = tag + "F";
  const std::string mutexName = "QvSTC_" + feed + ".MTX";
  const std::string src = "/tmp/" + tag + "src", disk = "/tmp/" + tag + "disk";
  Counter* counter = MapCounter(counterName.c_str());
  struct CleanUp {
    const std::string& counterName;
    const std::string& src;
    const std::string& disk;
    Counter* counter;
    ~CleanUp() {
      if (counter) munmap(counter, sizeof(Counter));
      shm_unlink(counterName.c_str());
      unlink(src.c_str());
      unlink(disk.c_str());
    }
  } cleanUp{counterName, src, disk, counter};
  ASSERT_NE(counter, nullptr);
  {
    std::ofstream f(src, std::ios::binary);
    f << std::string(3 * 65536, '\x5a');
  }
  QvMutex mine;
  ASSERT_EQ(QvMutex::Create(&mine, mutexName.c_str()), 0);
  std::mt19937 rng(20240429);
  constexpr int kAdds = 120;
  uint32_t next = 0;                                // the next process index in the counter
  std::vector<std::pair<uint32_t, int>> survivors;  // process index, additions it made
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Proc {
      std::unique_ptr<Child> child;
      uint32_t index;
      bool victim;
      bool ownNamespace;
    };
    std::vector<Proc> procs;
    for (int i = 0; i < 10; ++i) {
      const bool victim = i >= 6;
      const bool own = namespaces && i % 2 == 0;
      const uint32_t index = next++;
      ASSERT_LT(index, kCounterProcesses);
      std::vector<std::string> args =
          Helper({victim ? "mvictim" : "mhammer", mutexName, victim ? "20" : std::to_string(kAdds), counterName,
                  std::to_string(index)});
      auto c = std::make_unique<Child>();
      ASSERT_TRUE(c->Start(own ? InOwnPidNamespace(args) : args));
      procs.push_back(Proc{std::move(c), index, victim, own});
    }
    for (Proc& p : procs) ASSERT_EQ(p.child->ReadLine(), "ready") << EndedStderr(*p.child);
    for (Proc& p : procs) p.child->Send("go");
    // Each victim is killed while it holds the mutex (it holds it 20 ms after saying "in"), after
    // a few of its turns. The lock is not fair: on a loaded machine (and where a freed lock is
    // found by polling, as in the macOS form) a victim may wait until the others are done.
    for (Proc& p : procs) {
      if (!p.victim) continue;
      const int turns = 1 + static_cast<int>(rng() % 4);
      for (int t = 0; t < turns; ++t) ASSERT_EQ(p.child->ReadLine(300000), "in") << EndedStderr(*p.child);
      p.child->Signal(SIGKILL);
      p.child->Wait();
    }
    for (Proc& p : procs) {
      if (p.victim) continue;
      const std::string done = p.child->ReadLine(120000);
      EXPECT_EQ(done, "done " + std::to_string(kAdds)) << "process " << p.index << " waits for good or died";
      if (done.empty()) p.child->Signal(SIGKILL);
      const int st = p.child->Wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
          << "process " << p.index << (WIFSIGNALED(st) ? " died by signal " : " ended with ")
          << (WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st)) << " " << p.child->Stderr();
      survivors.emplace_back(p.index, kAdds);
    }
    // One more holder dies holding it, as the first process of a namespace of its own (where it
    // is only seen gone once its heartbeat in the pool has aged); then the feed starts, taking
    // the lock over.
    {
      Child holder;
      const std::vector<std::string> args = Helper({"mlockhold", mutexName});
      ASSERT_TRUE(holder.Start(namespaces ? InOwnPidNamespace(args) : args));
      ASSERT_EQ(holder.ReadLine(), "ready") << EndedStderr(holder);
      holder.Signal(SIGKILL);
      holder.Wait();
    }
    Child f;
    ASSERT_TRUE(f.Start({QV_FEEDSIM, "--pool", name_, "--feed", feed, "--source", src, "--disk", disk}));
    const std::string ready = f.ReadLine(30000);
    if (ready.rfind("ready ", 0) != 0) {
      ADD_FAILURE() << "the feed did not start: " << ready << " " << EndedStderr(f);
    } else {
      f.Send("exit");
      EXPECT_EQ(f.ReadLine(), "bye");
      const int st = f.Wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << f.Stderr();
    }
    // Nobody holds it now: this process takes it.
    ASSERT_TRUE(mine.Lock(5000));
    SettleCounter(counter);
    uint64_t sum = 0;
    for (uint32_t j = 0; j < next; ++j) sum += counter->p[j].count;
    EXPECT_EQ(counter->total, sum) << "additions were lost: two processes held the mutex at once";
    for (const auto& [index, adds] : survivors) EXPECT_EQ(counter->p[index].count, uint64_t(adds)) << index;
    EXPECT_TRUE(mine.Unlock());
  }
}

TEST_F(MutexTest, TableExhaustion) {
  std::vector<QvMutex> mutexes(257);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(QvMutex::Create(&mutexes[i], ("mx." + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(QvMutex::Create(&mutexes[256], "mx.last"), 2);
  EXPECT_FALSE(mutexes[256].IsOpen());
}

}  // namespace
