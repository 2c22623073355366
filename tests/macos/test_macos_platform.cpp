// The macOS configuration's own platform functions and differences, run on Linux through the
// stand-in for the macOS system calls (tools/macos-standin): thread ids, processor load, thread
// times, quality-of-service levels, the timed lock, signal numbers and the alternate stack,
// version texts, shared-memory names, decommit and the shared slots' room.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pthread/qos.h>
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "QvMacStandinControl.h"
#include "decoder/macos/QvMacPlatform.h"
#include "decoder/platform/QvSharedMemory.h"
#include "decoder/platform/QvSharedSync.h"
#include "decoder/platform/QvThread.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "decoder/posix/QvException.h"
#include "decoder/posix/QvThreadManager.h"
#include "decoder/posix/QvThreadName.h"
#include "decoder/runtime/QvVersion.h"
#include "decoder/shared/QvMappedFile.h"
#include "decoder/shared/QvSTC.h"
#include "decoder/shared/QvSharedLayout.h"

namespace {

// ---- thread ids -------------------------------------------------------------------------------

TEST(MacThreadIds, DifferBetweenThreadsAndStayWithinOne) {
  // Ids are read on the main thread and on eight workers. Each worker reads its id twice across a
  // 1 ms sleep, so an id that changed within one thread would show as a mismatch between the two
  // columns of its row.
  const uint32_t mine = QvCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(QvCurrentThreadId(), mine);
  constexpr int kThreads = 8;
  uint32_t ids[kThreads][2] = {};
  std::thread t[kThreads];
  // Each worker writes only its own row of ids, and the rows are read only after every join, so
  // the array needs no lock.
  for (int i = 0; i < kThreads; ++i)
    t[i] = std::thread([&ids, i] {
      ids[i][0] = QvCurrentThreadId();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ids[i][1] = QvCurrentThreadId();
    });
  for (auto& x : t) x.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ids[i][0], ids[i][1]);
    EXPECT_NE(ids[i][0], 0u);
    EXPECT_NE(ids[i][0], mine);
    // Every id is compared with all earlier ones (28 comparisons for eight threads), which proves
    // the eight ids are distinct.
    for (int j = 0; j < i; ++j) EXPECT_NE(ids[i][0], ids[j][0]);
  }
}

TEST(MacThreadIds, AreNotProbedAsKernelIds) {
  // The build fails if this configuration claims its ids are kernel ids. The liveness checks below
  // therefore depend only on whether the process lives.
  static_assert(!kQvThreadIdsAreKernelIds);
  // A thread of a live process is as alive as its process, whatever its counter id; a dead
  // process's threads are gone.
  EXPECT_TRUE(QvThreadAlive(QvProcessId(), 1));
  // 1 and 0x7fffffff lie at the two ends of the positive range, and both count as alive because
  // only the process is probed.
  EXPECT_TRUE(QvThreadAlive(QvProcessId(), 0x7fffffff));
  // The child leaves at once through _exit, which skips the test framework's exit handlers.
  // waitpid reaps it, so its pid no longer names a live process.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(QvThreadAlive(static_cast<uint32_t>(child), 1));
}

// ---- processor load ---------------------------------------------------------------------------

TEST(MacCpuLoad, FormulaTable) {
  // Load is one minus the idle delta over the total delta. Example: idle grows by 100 and total by
  // 400, so 1 - 100/400 = 0.75. An unchanged total gives 1.0 and no division by zero.
  struct Case {
    const char* what;
    uint32_t prevIdle, prevTotal, idle, total;
    double busy;
  } cases[] = {
      {"normal: a quarter idle", 1000, 4000, 1100, 4400, 0.75},
      {"all idle", 0, 0, 500, 500, 0.0},
      {"all busy", 10, 100, 10, 300, 1.0},
      {"unchanged total", 123, 456, 123, 456, 1.0},
      {"32-bit wrap of both counters", 0xFFFFFF00u, 0xFFFFFFF0u, 0x00000040u, 0x00000130u, 1.0 - 320.0 / 320.0},
      {"32-bit wrap of the total only", 0x10, 0xFFFFFF00u, 0x60, 0x000000C0u, 1.0 - 80.0 / 448.0},
  };
  // The deltas use unsigned 32-bit wrap. 0x40 - 0xFFFFFF00 = 0x140 = 320, and 0x130 - 0xFFFFFFF0 =
  // 320, giving 0. Wrapping the total alone gives 448 against an idle delta of 80.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies are passed because the function writes the current counters back through the pointers
    // as the next previous values. The later expectations check that store.
    uint32_t prevIdle = c.prevIdle, prevTotal = c.prevTotal;
    EXPECT_DOUBLE_EQ(QvMacCpuLoad(&prevIdle, &prevTotal, c.idle, c.total), c.busy);
    EXPECT_EQ(prevIdle, c.idle);
    EXPECT_EQ(prevTotal, c.total);
  }
}

TEST(MacCpuLoad, HostTicksComeFromTheHostAndGiveBackTheirPort) {
  // Clearing leaves exactly one queued set of ticks for the first call. The second call then finds
  // nothing queued and reads the machine's own counters.
  QvMacStandinClearCpuTicks();
  QvMacStandinQueueCpuTicks(10, 20, 30, 40);
  // Port rights and errors are taken before both calls. Equal counts afterwards show that each
  // call gave back the host port it took and hit no port error.
  const int64_t rights = QvMacStandinPortRights();
  const uint32_t errors = QvMacStandinPortErrors();
  uint32_t user = 0, system = 0, idle = 0, nice = 0;
  ASSERT_TRUE(QvMacHostTicks(&user, &system, &idle, &nice));
  EXPECT_EQ(user, 10u);
  EXPECT_EQ(system, 20u);
  EXPECT_EQ(idle, 30u);
  EXPECT_EQ(nice, 40u);
  // Unscripted: the machine's own counters.
  ASSERT_TRUE(QvMacHostTicks(&user, &system, &idle, &nice));
  // The four 32-bit counters are summed in 64 bits so their sum cannot wrap to zero.
  EXPECT_GT(uint64_t(user) + system + idle + nice, 0u);
  EXPECT_EQ(QvMacStandinPortRights(), rights);
  EXPECT_EQ(QvMacStandinPortErrors(), errors);
}

// ---- thread times -----------------------------------------------------------------------------

TEST(MacThreadTimes, SecondsAndNanosecondsCarryTable) {
  // The fields are user and system seconds plus microseconds. The microseconds are summed, carried
  // into seconds at one million, and scaled by 1000 to nanoseconds. Example: 4.6 s + 5.7 s gives 9
  // s and 1300000 us, which carries to 10 s and 300000000 ns.
  struct Case {
    int32_t us, uus, ss, sus;
    int64_t seconds, nanoseconds;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 250000, 2, 250000, 3, 500000000},
      {1, 999999, 0, 1, 2, 0},                // exactly one second of microseconds
      {4, 600000, 5, 700000, 10, 300000000},  // carried once
      {0, 999999, 0, 999999, 1, 999998000},
  };
  for (const Case& c : cases) {
    // Both outputs start at -1, so a case expecting zero proves the function wrote them.
    int64_t s = -1, ns = -1;
    QvMacAddThreadTimes(c.us, c.uus, c.ss, c.sus, &s, &ns);
    EXPECT_EQ(s, c.seconds) << c.us << "." << c.uus << " + " << c.ss << "." << c.sus;
    EXPECT_EQ(ns, c.nanoseconds) << c.us << "." << c.uus << " + " << c.ss << "." << c.sus;
  }
}

TEST(MacThreadTimes, ThreadCpuTimeReadsTheThreadsBasicInfo) {
  // The times are in microseconds: 3.7 s + 1.8 s = 5.5 s, read back as 5 seconds and 500000000
  // nanoseconds.
  QvMacStandinScriptThreadTimes(3700000, 1800000);  // 3.7 s user, 1.8 s system
  QvCpuTime t{};
  ThreadCpuTime(&t);
  EXPECT_EQ(t.Seconds, 5);
  EXPECT_EQ(t.Nanoseconds, 500000000);
}

TEST(MacThreadTimes, NanosecondsGrowWithWorkAndTakeNoPortRight) {
  const int64_t rights = QvMacStandinPortRights();
  // The loop counts on a volatile for 30 ms of wall time, so the thread's CPU clock must advance.
  // The unchanged port-rights count shows the reading took no port right.
  const uint64_t before = QvMacThreadCpuNs(pthread_self());
  volatile uint64_t x = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < end) x = x + 1;
  const uint64_t after = QvMacThreadCpuNs(pthread_self());
  EXPECT_GT(after, before);
  EXPECT_EQ(QvMacStandinPortRights(), rights);
}

// ---- priority levels --------------------------------------------------------------------------

TEST(MacPriority, LevelsSetTheQualityOfServiceClass) {
  // Each level runs on a fresh thread so that one case's class cannot carry over into the next.
  struct Case {
    int32_t level;
    qos_class_t expected;
  } cases[] = {{0, QOS_CLASS_UTILITY}, {1, QOS_CLASS_DEFAULT}, {2, QOS_CLASS_USER_INITIATED}};
  for (const Case& c : cases) {
    std::thread([&c] {
      EXPECT_EQ(SetThreadPriorityLevel(c.level), 0);
      EXPECT_EQ(qos_class_self(), c.expected) << c.level;
    }).join();
  }
  // The raw class values are pinned as well, so any change to the constants' numbers fails here.
  EXPECT_EQ(int(QOS_CLASS_UTILITY), 0x11);
  EXPECT_EQ(int(QOS_CLASS_DEFAULT), 0x15);
  EXPECT_EQ(int(QOS_CLASS_USER_INITIATED), 0x19);
  // Level 3 (and any other) leaves the class as it was.
  std::thread([] {
    // The class is set to user-initiated first, so a level that wrongly changed it would show.
    // Levels 3 and -1 still return success.
    ASSERT_EQ(SetThreadPriorityLevel(2), 0);
    EXPECT_EQ(SetThreadPriorityLevel(3), 0);
    EXPECT_EQ(SetThreadPriorityLevel(-1), 0);
    EXPECT_EQ(qos_class_self(), QOS_CLASS_USER_INITIATED);
  }).join();
}

TEST(MacThreadName, GoesToTheOneArgumentCall) {
  std::thread([] {
    // The name must arrive through the one-argument naming call. A 36-character name comes back
    // cut to its first 32 characters.
    SetThreadName("QvPoolManager");
    EXPECT_STREQ(QvMacStandinThreadName(), "QvPoolManager");
    // 32 characters are kept by the library and all of them taken by the system (63 at most).
    SetThreadName("abcdefghijklmnopqrstuvwxyz0123456789");
    EXPECT_STREQ(QvMacStandinThreadName(), "abcdefghijklmnopqrstuvwxyz012345");
  }).join();
}

// ---- timed lock -------------------------------------------------------------------------------

timespec WallIn(int64_t ms) {
  // Returns an absolute CLOCK_REALTIME deadline ms milliseconds from now, which is the form the
  // timed lock takes. Nanoseconds past one second carry into tv_sec.
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    t.tv_sec += 1;
  }
  return t;
}

TEST(MacTimedLock, FreeHeldPastTheDeadlineAndReleasedBeforeIt) {
  // A free mutex locks at once. One held for 600 ms against a 100 ms deadline times out. One held
  // for 80 ms against a 2000 ms deadline is won after its release.
  struct Case {
    const char* what;
    int holdMs;      // how long another thread holds the mutex (0: not at all)
    int deadlineMs;  // from the start
    int expected;
  } cases[] = {
      {"free", 0, 200, 0},
      {"held past the deadline", 600, 100, ETIMEDOUT},
      {"released before the deadline", 80, 2000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> held{false};
    std::thread holder;
    if (c.holdMs) {
      holder = std::thread([&] {
        pthread_mutex_lock(&m);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        pthread_mutex_unlock(&m);
      });
      while (!held) std::this_thread::yield();
    }
    const timespec deadline = WallIn(c.deadlineMs);
    const auto start = std::chrono::steady_clock::now();
    // The elapsed time is measured on the steady clock, so wall-clock changes cannot skew it.
    const int rc = QvMacTimedLock(&m, &deadline);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(rc, c.expected);
    if (rc == 0) pthread_mutex_unlock(&m);
    if (c.expected == ETIMEDOUT) {
      // 1 ms of slack is allowed below the deadline. A duration under the hold time shows the wait
      // ended at the 100 ms deadline, not at the 600 ms release.
      EXPECT_GE(took.count(), c.deadlineMs - 1);
      EXPECT_LT(took.count(), c.holdMs);  // gave up at the deadline, not when the holder let go
    }
    // The holder is joined before the mutex is destroyed, since it may still be sleeping while
    // holding it.
    if (holder.joinable()) holder.join();
    pthread_mutex_destroy(&m);
  }
}

TEST(MacTimedLock, OtherTryResultsAreReturnedAsTheyAre) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  // The error-checking type makes a relock by the owner report an error instead of deadlocking.
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &a);
  pthread_mutexattr_destroy(&a);
  // A try on a mutex the caller holds reports busy; a deadline already passed ends the wait at once.
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  const timespec past = WallIn(-10);
  // The caller already holds m, so each try reports busy. The deadline 10 ms in the past then
  // makes the call return ETIMEDOUT without waiting.
  EXPECT_EQ(QvMacTimedLock(&m, &past), ETIMEDOUT);
  pthread_mutex_unlock(&m);
  pthread_mutex_destroy(&m);
}

// ---- signals and the alternate stack ----------------------------------------------------------

TEST(MacSignals, OnlyOneToThirtyThreeMayBeEnabled) {
  EXPECT_EQ(SIGUSR1, 30);  // macOS's number; 10 is SIGBUS there
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  // 34, 0 and 65 all lie outside 1 to 33. Each must throw an exception whose Code is the signal.
  // ADD_FAILURE is reached only when nothing is thrown.
  for (int s : {34, 0, 65}) {
    try {
      QvExceptionHandler::EnableSignal(h, s);
      ADD_FAILURE() << s;
    } catch (const QvException_HandlerEnable& e) {
      EXPECT_EQ(e.Code, s);
      EXPECT_NE(std::strstr(e.Text, "Error enabling QvSignalHandler"), nullptr) << e.Text;
    }
  }
  // (Linux, under the stand-in, reserves 32 and 33 for its threads library; 34 would be accepted
  // by the host, so its refusal is the library's range.)
  QvExceptionHandler::EnableSignal(h, SIGUSR2);
  // Enabling SIGUSR2 just above and disabling it here show that a signal inside the range is
  // accepted both ways.
  QvExceptionHandler::DisableSignal(h, SIGUSR2);
}

TEST(MacSignals, AlternateStackIs128KiBWithTheRecordInItsLastWord) {
  // A fresh thread gets its own handler and alternate stack, and FreeThreadHandler releases both
  // before the thread ends.
  std::thread([] {
    QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QvExceptionHandler::AltStackBlockSize(), 131072u);
    // Usable size is the 131072-byte block minus one 8-byte word. RecordAtStackTop finds the
    // handler in that last word from the installed stack's base and size.
    EXPECT_EQ(QvExceptionHandler::AltStackUsableSize(), 131064u);
    stack_t ss;
    ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
    EXPECT_EQ(ss.ss_size, 131064u);
    EXPECT_EQ(QvExceptionHandler::RecordAtStackTop(ss.ss_sp, ss.ss_size), h);
    QvExceptionHandler::FreeThreadHandler();
  }).join();
}

// ---- versions ---------------------------------------------------------------------------------

TEST(MacVersions, EveryRecordNamesMacOS) {
  // Every one of the four version records must carry the macOS platform code and show "(macOS - "
  // in its text.
  for (const QvVersion* v : {&g_QvLibraryVersion, &g_QvTapeCacheVersion, &g_QvSharedPoolVersion, &g_QvHeapVersion}) {
    EXPECT_EQ(v->Platform, uint32_t(QvPLATFORM_MACOS));
    char text[128];
    EXPECT_NE(std::strstr(VersionRecordText(v, text, sizeof text, false), "(macOS - "), nullptr) << text;
  }
  char text[128];
  // The library record's full text is pinned, so a change of version number or build type fails
  // here.
  EXPECT_STREQ(VersionRecordText(&g_QvLibraryVersion, text, sizeof text, false), "3.2.11 (macOS - Release)");
}

// ---- shared memory ----------------------------------------------------------------------------

TEST(MacSharedMemory, NamesLongerThan31CharactersAreRefusedNotCut) {
  // The pid keeps concurrent runs apart. Padding to 31 characters gives the longest name that is
  // accepted, and one more character gives the shortest that is refused.
  const std::string fits = "/qvmac" + std::to_string(getpid()) + "_";
  const std::string name31 = fits + std::string(31 - fits.size(), 'a');
  const std::string name32 = name31 + "b";
  ASSERT_EQ(name31.size(), 31u);
  QvShmObject o;
  // errno is cleared so that ENAMETOOLONG can only come from the failed create.
  errno = 0;
  EXPECT_EQ(QvShmCreate(&o, name32.c_str(), 4096, QvShmAccess::kAnyone), QvShmCreated::kFailed);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Open and exists also report false for the 32-character name instead of working on a shortened
  // one.
  EXPECT_FALSE(QvShmOpen(&o, name32.c_str(), QvShmAccess::kAnyone));
  EXPECT_FALSE(QvShmExists(name32.c_str()));
  ASSERT_EQ(QvShmCreate(&o, name31.c_str(), 4096, QvShmAccess::kAnyone), QvShmCreated::kCreated);
  QvShmClose(&o);
  // The object outlives its close and can still be found. The removal also cleans it up.
  EXPECT_TRUE(QvShmExists(name31.c_str()));
  EXPECT_TRUE(QvShmRemove(name31.c_str()));
}

TEST(MacSharedMemory, ACacheOfATooLongFeedNameIsRefused) {
  // "/QvSTC_" + feed + ".MMF" has 31 characters for a 20-character feed name.
  const std::string longFeed(21, 'F');
  QvSTC cache(kQvSTCModeReader);
  // A 21-character feed makes 7 + 21 + 4 = 32 characters, one past the limit, so Open reports no
  // cache.
  EXPECT_EQ(cache.Open(longFeed.c_str(), 0), QvSTC_NO_CACHE);
}

TEST(MacSharedMemory, TheVersionPageIs16KiB) {
  // The mapped file's body starts exactly one 16 KiB version page after its base.
  EXPECT_EQ(QvVmVersionPageSize(), 16384u);
  const std::string name = "qvmacvp" + std::to_string(getpid());
  QvMappedFile file;
  ASSERT_TRUE(file.Open(name.c_str(), 100, true));
  EXPECT_EQ(file.pageSize, 16384u);
  EXPECT_EQ(file.body - file.base, 16384);
  file.Close(true);
}

TEST(MacSharedMemory, SlotsHaveRoomForTheMacObjects) {
  EXPECT_EQ(kQvSharedMutexSize, uint32_t(QV_MAC_PTHREAD_MUTEX_SIZE));
  EXPECT_EQ(kQvSharedCondSize, uint32_t(QV_MAC_PTHREAD_COND_SIZE));
  EXPECT_TRUE(kQvSharedMacLayout);
  // What the host's smaller objects leave of the room stays untouched by their use.
  QvEventSlot slot{};
  // The bytes from the host object's size up to the slot size are filled with a pattern. After
  // init, two locks, a timed wait, and two unlocks, those tail bytes must be unchanged.
  QvMacStandinFillObjectTail(&slot.mutex, sizeof(pthread_mutex_t), kQvSharedMutexSize);
  QvMacStandinFillObjectTail(&slot.condition, sizeof(pthread_cond_t), kQvSharedCondSize);
  ASSERT_EQ(QvSharedMutexInit(&slot.mutex, true), 0);
  QvSharedCondInit(&slot.condition);
  ASSERT_EQ(QvSharedMutexLock(&slot.mutex), 0);
  ASSERT_EQ(QvSharedMutexLock(&slot.mutex), 0);  // recursive
  // No one signals the condition, so this wait ends only when its timeout runs out, while the
  // recursive mutex is held twice.
  QvSharedCondWaitFor(&slot.condition, &slot.mutex, 1000000);
  EXPECT_EQ(QvSharedMutexUnlock(&slot.mutex), 0);
  EXPECT_EQ(QvSharedMutexUnlock(&slot.mutex), 0);
  EXPECT_TRUE(QvSharedMutexIsFree(&slot.mutex));
  EXPECT_TRUE(QvMacStandinObjectTailIntact(&slot.mutex, sizeof(pthread_mutex_t), kQvSharedMutexSize));
  EXPECT_TRUE(QvMacStandinObjectTailIntact(&slot.condition, sizeof(pthread_cond_t), kQvSharedCondSize));
}

// ---- virtual memory ---------------------------------------------------------------------------

TEST(MacVirtualMemory, DecommitLeavesZerosAlthoughTheSystemKeepsTheBytes) {
  const uint64_t page = QvVmPageSize();
  EXPECT_EQ(page, 16384u);
  const uint64_t size = 4 * page;
  unsigned char* p = static_cast<unsigned char*>(QvVmReserve(nullptr, size));
  ASSERT_NE(p, nullptr);
  // The reservation must start on a 16 KiB page boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  struct Case {
    uint64_t from, length;
  } cases[] = {{page, page}, {page + 100, 2 * page}, {10, 50}, {0, size}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::memset(p, 0x5A, size);
    ASSERT_TRUE(QvVmDecommit(p + c.from, c.length));
    ASSERT_TRUE(QvVmCommit(p + c.from, c.length));
    for (uint64_t i = 0; i < size; ++i) {
      const bool inside = i >= c.from && i < c.from + c.length;
      ASSERT_EQ(p[i], inside ? 0 : 0x5A) << i;
    }
  }
  QvVmRelease(p, size);
}

}  // namespace
