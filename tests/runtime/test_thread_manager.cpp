// Thread manager: thread names and priorities, worker life (callbacks, restarts after failures,
// stop requests, keep flag, kind-0 and kind-1 stops, removal), processor-use parsing from crafted
// /proc stat lines, the thread registry's rows at their byte offsets, and the refusal of a row
// beyond its capacity. Every test builds its own manager (static storage of the test, never the
// process's instance) with real threads; the process-exit cases are in test_thread_manager_exit.
#include "decoder/posix/QvThreadManager.h"

#include "decoder/platform/QvTarget.h"
#if QV_TARGET_MACOS
#include "QvMacStandinControl.h"
#else
#include "decoder/posix/QvThreadCpu.h"
#endif

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits for a condition that the threads under test make true; the limit only keeps a broken
// build from hanging.
bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh manager per test, shut down at the end of the test.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { m = new (storage) QvThreadManager(); }
  void TearDown() override { m->~QvThreadManager(); }
  bool Idle() { return m->RunningCount(0) == 0 && m->RunningCount(1) == 0; }

  alignas(QvThreadManager) unsigned char storage[sizeof(QvThreadManager)];
  QvThreadManager* m = nullptr;
};

// --- thread names --------------------------------------------------------------------------

std::string KernelName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadNames, StoredCutAndGivenToTheKernel) {
  std::thread([] {
    EXPECT_STREQ(GetThreadNameBuffer(), "QvThread");
    EXPECT_STREQ(g_QvLogThreadName, "");
    const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
    SetThreadName(forty.c_str());
    EXPECT_EQ(std::string(GetThreadNameBuffer()), forty.substr(0, 32));
    EXPECT_EQ(KernelName(), forty.substr(0, 15));
    SetThreadName("short");
    EXPECT_STREQ(GetThreadNameBuffer(), "short");
    EXPECT_EQ(KernelName(), "short");
    SetThreadName(nullptr);
    EXPECT_STREQ(GetThreadNameBuffer(), "");
  }).join();
  // Each thread has its own.
  std::thread([] { EXPECT_STREQ(GetThreadNameBuffer(), "QvThread"); }).join();
}

TEST(ThreadNames, GetThreadNameAlwaysTerminates) {
  std::thread([] {
    SetThreadName("QvPoolManager");
    const struct {
      uint32_t length;
      const char* expected;
    } cases[] = {{1, ""}, {2, "Q"}, {5, "QvPo"}, {13, "QvPoolManage"}, {14, "QvPoolManager"}, {64, "QvPoolManager"}};
    for (const auto& c : cases) {
      char buffer[80];
      memset(buffer, 'X', sizeof buffer);
      EXPECT_EQ(GetThreadName(buffer, c.length), buffer);
      EXPECT_STREQ(buffer, c.expected) << c.length;
      EXPECT_EQ(buffer[c.length], 'X') << c.length;  // nothing beyond the given length
    }
    char untouched = 'X';
    GetThreadName(&untouched, 0);
    EXPECT_EQ(untouched, 'X');
  }).join();
}

#if !QV_TARGET_MACOS  // Linux nice levels (the macOS QoS levels: tests/macos)
TEST(ThreadNames, PriorityLevels) {
  std::thread([] {
    const id_t self = static_cast<id_t>(syscall(SYS_gettid));
    const int p = getpriority(PRIO_PROCESS, self);
    EXPECT_EQ(SetThreadPriorityLevel(7), p);  // other levels change nothing
    EXPECT_EQ(SetThreadPriorityLevel(0), 0);  // one step nicer is always allowed
    EXPECT_EQ(getpriority(PRIO_PROCESS, self), p + 1);
    EXPECT_EQ(SetThreadPriorityLevel(-1), p + 1);
    const int r = SetThreadPriorityLevel(2);  // less nice needs the privilege
    EXPECT_EQ(getpriority(PRIO_PROCESS, self), r == 0 ? p : p + 1);
  }).join();
}
#endif

TEST(ThreadNames, StateTexts) {
  const char* texts[] = {"Stopped", "ReadyToStart", "Initializing", "Sleeping", "Running", "Stopping"};
  for (int32_t s = 0; s < 6; ++s) EXPECT_STREQ(ThreadStateText(s), texts[s]);
  for (int32_t s : {6, -1, 100}) EXPECT_STREQ(ThreadStateText(s), "Undefined");
}

// --- workers --------------------------------------------------------------------------------

struct Counters {
  std::atomic<int> runs{0}, exceptions{0};
  std::atomic<int> lastSignal{-1}, lastCode{-1};
  std::mutex lock;
  std::vector<std::string> events;
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
};
Counters* g_c = nullptr;

void RaiseEveryTime(QvThreadRecord*, void*) {
  ++g_c->runs;
  QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_BLOCK_CRC, 2, 7, 9);
}
void ThrowEveryTime(QvThreadRecord*, void*) {
  ++g_c->runs;
  throw 42;
}
void FailTwiceThenReturn(QvThreadRecord*, void*) {
  if (++g_c->runs <= 2) QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_FRAME_END, 0);
}
void StopSelfThenRaise(QvThreadRecord* r, void*) {
  ++g_c->runs;
  RequestThreadStop(r, false);
  QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_BLOCK_CRC, 0);
}
void ReturnAtOnce(QvThreadRecord*, void*) { ++g_c->runs; }
void WaitForStop(QvThreadRecord* r, void*) {
  ++g_c->runs;
  while (r->StopEvent.Wait(1000) != 1) {
  }
}
void ReadyThenWait(QvThreadRecord* r, void* delayMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(reinterpret_cast<intptr_t>(delayMs)));
  r->Ready.store(1);
  WaitForStop(r, nullptr);
}

int Handled(QvThreadRecord*, QvException_Signal* e, uint64_t context) {
  ++g_c->exceptions;
  g_c->lastSignal = e->Signal;
  g_c->lastCode = e->ErrorCode;
  return static_cast<int>(context);
}
int StartCb(QvThreadRecord* r, uint64_t context) {
  g_c->Note(std::string("start ") + r->Name);
  return static_cast<int>(context);
}
void EndCb(QvThreadRecord* r, uint64_t) { g_c->Note(std::string("end ") + r->Name); }
void StopCb(QvThreadRecord* r, uint64_t) { g_c->Note(std::string("stop ") + r->Name); }
void DefaultEndCb(QvThreadRecord* r, uint64_t) { g_c->Note(std::string("default-end ") + r->Name); }

class WorkerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    g_c = &counters;
  }
  Counters counters;
};

TEST_F(WorkerTest, FailingFunctionIsRestartedAsOftenAsAllowed) {
  const struct Case {
    const char* name;
    QvThreadFunction function;
    bool ownCallback;  // else the manager's default
    bool anyCallback;  // none at all counts as handled
    int runs, restarts, exceptions;
    int signal, code;
  } cases[] = {
      {"raise-own", RaiseEveryTime, true, true, 5, 5, 5, SIGUSR1, QvERROR_BLOCK_CRC},
      {"raise-default", RaiseEveryTime, false, true, 5, 5, 5, SIGUSR1, QvERROR_BLOCK_CRC},
      {"raise-none", RaiseEveryTime, false, false, 5, 5, 0, -1, -1},
      {"throw-own", ThrowEveryTime, true, true, 5, 5, 5, 0, 0},
      {"twice", FailTwiceThenReturn, true, true, 3, 2, 2, SIGUSR1, QvERROR_FRAME_END},
      {"stopping", StopSelfThenRaise, true, true, 1, 1, 1, SIGUSR1, QvERROR_BLOCK_CRC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counters.runs = 0;
    counters.exceptions = 0;
    counters.lastSignal = counters.lastCode = -1;
    SetDefaultExceptionCallback(m, c.anyCallback && !c.ownCallback ? Handled : nullptr, 1);
    const int32_t index = AddThread(m, c.name, c.function, nullptr, 1);
    ASSERT_GE(index, 0);
    if (c.ownCallback) {
      ASSERT_NE(SetThreadExceptionCallback(m, index, Handled, 1), nullptr);
    }
    QvThreadRecord* r = GetThreadRecord(m, index);
    r->Keep = 1;  // kept, to read its counts afterwards
    RequestStart(m, index);
    ASSERT_TRUE(WaitFor([&] { return r->DoneEvent.Wait(0) == 1; }));
    EXPECT_EQ(counters.runs.load(), c.runs);
    EXPECT_EQ(static_cast<int>(r->RestartCount.load()), c.restarts);
    EXPECT_EQ(counters.exceptions.load(), c.exceptions);
    EXPECT_EQ(counters.lastSignal.load(), c.signal);
    EXPECT_EQ(counters.lastCode.load(), c.code);
    EXPECT_EQ(r->Started.load(), 0);
    RemoveThread(m, index);
    EXPECT_EQ(GetThreadRecord(m, index), nullptr);
  }
  EXPECT_TRUE(WaitFor([&] { return Idle(); }));
}

TEST_F(WorkerTest, CallbacksOfAWorkerThatStopsItself) {
  SetDefaultEndCallback(m, DefaultEndCb, 0);
  const int32_t index = AddThread(m, "selfstop-worker-name-cut", ReturnAtOnce, nullptr, 1);
  ASSERT_GE(index, 0);
  SetThreadStartCallback(m, index, StartCb, 1);
  SetThreadEndCallback(m, index, EndCb, 0);
  SetThreadStopCallback(m, index, StopCb, 0);
  QvThreadRecord* r = GetThreadRecord(m, index);
  EXPECT_STREQ(r->Name, "selfstop-worker-");  // 16 characters
  EXPECT_EQ(r->MaxRestarts, 4u);
  EXPECT_EQ(r->RegistryRow, -1);
  StartThread(m, index);
  // Not kept: the record goes once the thread has been joined.
  ASSERT_TRUE(WaitFor([&] { return GetThreadRecord(m, index) == nullptr; }));
  EXPECT_TRUE(WaitFor([&] { return Idle(); }));
  EXPECT_EQ(counters.runs.load(), 1);
  std::lock_guard<std::mutex> g(counters.lock);
  const std::string n = "selfstop-worker-";
  ASSERT_EQ(counters.events.size(), 4u);
  EXPECT_EQ(counters.events[0], "start " + n);
  // The manager signals the stop and calls the stop callback while the worker runs its end
  // callbacks, so only their own order is fixed.
  std::vector<std::string> rest(counters.events.begin() + 1, counters.events.end());
  const auto at = [&](const std::string& e) { return std::find(rest.begin(), rest.end(), e) - rest.begin(); };
  EXPECT_LT(at("end " + n), 3);
  EXPECT_LT(at("stop " + n), 3);
  EXPECT_LT(at("default-end " + n), 3);
  // The stop callback may fall between the two end callbacks.
  EXPECT_GT(at("default-end " + n), at("end " + n));
}

// Names of the process's threads as the kernel shows them.
std::vector<std::string> TaskNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST_F(WorkerTest, KernelShowsTheManagerAndWorkerNames) {
  const int32_t index = AddThread(m, "named-worker-thread", WaitForStop, nullptr, 1);
  RequestStart(m, index);
  ASSERT_TRUE(WaitFor([&] { return counters.runs.load() == 1; }));
  const std::vector<std::string> names = TaskNames();
  const auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("QvTreadMgr"));
  EXPECT_TRUE(has("named-worker-th"));  // the record keeps 16 characters, the kernel 15
  EXPECT_STREQ(GetThreadRecord(m, index)->Name, "named-worker-thr");
  StopAllThreads(m, true);
}

TEST_F(WorkerTest, RefusedStartSkipsTheFunctionAndTheThreadIsStillJoined) {
  const int32_t index = AddThread(m, "refused", ReturnAtOnce, nullptr, 1);
  SetThreadStartCallback(m, index, StartCb, 0);
  SetThreadEndCallback(m, index, EndCb, 0);
  RequestStart(m, index);
  ASSERT_TRUE(WaitFor([&] { return GetThreadRecord(m, index) == nullptr; }));
  EXPECT_EQ(counters.runs.load(), 0);
  std::lock_guard<std::mutex> g(counters.lock);
  EXPECT_EQ(counters.events, (std::vector<std::string>{"start refused", "end refused"}));
}

TEST_F(WorkerTest, KeptRecordStaysAndStartsAgain) {
  const int32_t index = AddThread(m, "kept", WaitForStop, nullptr, 1);
  QvThreadRecord* r = GetThreadRecord(m, index);
  r->Keep = 1;
  for (int round = 1; round <= 2; ++round) {
    RequestStart(m, index);
    ASSERT_TRUE(WaitFor([&] { return counters.runs.load() == round; }));
    EXPECT_EQ(r->Started.load(), 1);
    EXPECT_EQ(m->RunningCount(1), 1u);
    EXPECT_EQ(FindThreadByKind(m, 1), r);
    EXPECT_EQ(FindThreadByKind(m, 0), nullptr);
    EXPECT_NE(r->Tid, 0);
    SignalThreadStop(m, index, true);  // waits until the thread is done
    EXPECT_TRUE(r->DoneEvent.Wait(0) == 1);
    EXPECT_EQ(r->Started.load(), 0);
    EXPECT_EQ(m->RunningCount(1), 0u);
    EXPECT_EQ(FindThreadByKind(m, 1), nullptr);
    ASSERT_TRUE(WaitFor([&] { return m->RecordCount() == 1 && !r->Joinable; }));  // joined, not removed
  }
}

TEST_F(WorkerTest, StopAllThreadsEndsEveryKind1WorkerAndTheManager) {
  std::vector<int32_t> indices;
  for (int i = 0; i < 4; ++i) {
    indices.push_back(AddThread(m, ("w" + std::to_string(i)).c_str(), WaitForStop, nullptr, 1));
    SetThreadStopCallback(m, indices.back(), StopCb, 0);
    RequestStart(m, indices.back());
  }
  ASSERT_TRUE(WaitFor([&] { return m->RunningCount(1) == 4; }));
  EXPECT_EQ(FindThreadByKind(m, 1), GetThreadRecord(m, indices.back()));  // the last match
  StopAllThreads(m, true);
  EXPECT_EQ(m->RunningCount(1), 0u);
  EXPECT_TRUE(m->IsStopping());
  ASSERT_TRUE(WaitFor([&] { return m->RecordCount() == 0; }));
  {
    std::lock_guard<std::mutex> g(counters.lock);
    EXPECT_EQ(counters.events.size(), 4u);
  }
  // With stopping set and nothing running the management thread ends.
  JoinManagerThread(m);
  EXPECT_FALSE(m->ManagerThreadRunning());
}

TEST_F(WorkerTest, StopKind0ThreadsJoinsOnTheCallersThread) {
  const int32_t a = AddThread(m, "k0a", WaitForStop, nullptr, 0);
  const int32_t b = AddThread(m, "k0b", WaitForStop, nullptr, 0);
  const int32_t c = AddThread(m, "k1", WaitForStop, nullptr, 1);
  for (int32_t i : {a, b, c}) {
    SetThreadStopCallback(m, i, StopCb, 0);
    RequestStart(m, i);
  }
  ASSERT_TRUE(WaitFor([&] { return m->RunningCount(0) == 2 && m->RunningCount(1) == 1; }));
  EXPECT_EQ(FindThreadByKind(m, 0), GetThreadRecord(m, b));
  StopKind0Threads(m);
  // Joined here: both kind-0 threads have ended, the kind-1 thread runs on.
  EXPECT_EQ(m->RunningCount(0), 0u);
  EXPECT_EQ(m->RunningCount(1), 1u);
  EXPECT_EQ(GetThreadRecord(m, a)->Started.load(), 0);
  EXPECT_EQ(GetThreadRecord(m, c)->Started.load(), 1);
  {
    std::lock_guard<std::mutex> g(counters.lock);
    EXPECT_EQ(counters.events, (std::vector<std::string>{"stop k0a", "stop k0b"}));
  }
  StopAllThreads(m, true);
  EXPECT_TRUE(WaitFor([&] { return Idle(); }));
}

TEST_F(WorkerTest, RemoveThreadStopsJoinsAndClosesTheGap) {
  std::vector<int32_t> indices;
  for (int i = 0; i < 3; ++i) {
    indices.push_back(AddThread(m, ("r" + std::to_string(i)).c_str(), WaitForStop, nullptr, 1));
    GetThreadRecord(m, indices.back())->Keep = 1;
    RequestStart(m, indices.back());
  }
  ASSERT_TRUE(WaitFor([&] { return m->RunningCount(1) == 3; }));
  RemoveThread(m, indices[1]);
  EXPECT_EQ(GetThreadRecord(m, indices[1]), nullptr);
  EXPECT_EQ(m->RecordCount(), 2u);
  EXPECT_EQ(m->RunningCount(1), 2u);
  EXPECT_EQ(FindThreadByKind(m, 1), GetThreadRecord(m, indices[2]));
  RemoveThread(m, indices[1]);  // gone already: nothing
  RemoveThread(m, indices[0]);
  RemoveThread(m, indices[2]);
  EXPECT_EQ(m->RecordCount(), 0u);
  EXPECT_TRUE(Idle());
  // Indices come from one counter and are never reused.
  EXPECT_GT(AddThread(m, "later", WaitForStop, nullptr, 1), indices[2]);
  EXPECT_EQ(AddThread(m, "bad-kind", WaitForStop, nullptr, 2), -1);
  EXPECT_EQ(AddThread(m, "no-function", nullptr, nullptr, 1), -1);
}

TEST_F(WorkerTest, WaitForKind1ThreadsUntilEveryOneIsReady) {
  const int32_t a = AddThread(m, "ready-a", ReadyThenWait, reinterpret_cast<void*>(intptr_t(10)), 1);
  const int32_t b = AddThread(m, "ready-b", ReadyThenWait, reinterpret_cast<void*>(intptr_t(300)), 1);
  RequestStart(m, a);
  RequestStart(m, b);
  ASSERT_TRUE(WaitFor([&] { return m->RunningCount(1) == 2; }));
  QvLocalEvent event;
  event.Create(true, false);
  EXPECT_EQ(WaitForKind1Threads(m, &event, 30), 1);
  EXPECT_TRUE(event.Wait(0) == 1);
  EXPECT_EQ(GetThreadRecord(m, a)->Ready.load(), 1u);
  EXPECT_EQ(GetThreadRecord(m, b)->Ready.load(), 1u);
  EXPECT_EQ(WaitForKind1Threads(m, nullptr, 1), 1);
  StopAllThreads(m, true);
}

// --- processor use -----------------------------------------------------------------------------

#if !QV_TARGET_MACOS  // Linux: /proc stat files

TEST(CpuUsage, StatLinesParsedAfterTheLastParenthesis) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 1234 567 8 9 20 0 1 0 100";
  const struct Case {
    std::string line;
    bool ok;
    uint64_t user, system;
  } cases[] = {
      {"42 (plain)" + tail, true, 1234, 567},
      {"42 (my prog) x)" + tail, true, 1234, 567},
      {"42 ((a b) (c d))" + tail, true, 1234, 567},
      {"42 () ) ) )" + tail, true, 1234, 567},
      {"42 (tabs)\tS\t1 2 3 4 5 6 7 8 9 10\t11 12\n", true, 11, 12},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11", false, 0, 0},    // the system ticks are missing
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 -5 6", false, 0, 0},  // not a count
      {"42 no parenthesis S 1 2 3 4 5 6 7 8 9 10 11 12", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // An exact-size copy without a terminator: the parser keeps to the length it is given.
    std::unique_ptr<char[]> exact(new char[c.line.size() + 1]);
    memcpy(exact.get(), c.line.data(), c.line.size());
    uint64_t user = 99, system = 99;
    EXPECT_EQ(ParseStatTicks(exact.get(), c.line.size(), &user, &system), c.ok);
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(system, c.system);
    }
  }
  // A line cut before the system ticks is refused even when more follows in memory.
  const std::string line = "42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12";
  uint64_t user = 0, system = 0;
  EXPECT_FALSE(ParseStatTicks(line.c_str(), line.size() - 3, &user, &system));
  EXPECT_TRUE(ParseStatTicks(line.c_str(), line.size(), &user, &system));
}

TEST(CpuUsage, ShareFormulaAndRealStatFiles) {
  uint64_t previous = 0;
  double share = 0;
  UpdateCpuShare(200, 100, 4, &previous, &share);  // 2 s of ticks over 4 processors
  EXPECT_EQ(previous, 200u);
  EXPECT_DOUBLE_EQ(share, 0.5);
  UpdateCpuShare(300, 100, 4, &previous, &share);
  EXPECT_DOUBLE_EQ(share, 0.5 + (1.0 - 0.5) / 4);
  UpdateCpuShare(300, 100, 4, &previous, &share);
  EXPECT_DOUBLE_EQ(share, 0.625 - 0.625 / 4);

  uint64_t user = 0, system = 0;
  EXPECT_TRUE(ReadStatTicks("/proc/self/stat", &user, &system));
  EXPECT_FALSE(ReadStatTicks("/proc/self/no-such-file", &user, &system));
}

TEST_F(WorkerTest, UpdateCpuUsageReadsProcessAndThreads) {
  const int32_t index = AddThread(m, "cpu", WaitForStop, nullptr, 1);
  RequestStart(m, index);
  ASSERT_TRUE(WaitFor([&] { return counters.runs.load() == 1; }));
  // Burn processor time until the process's own ticks show it.
  uint64_t user = 0, system = 0;
  ASSERT_TRUE(WaitFor([&] {
    volatile uint64_t x = 0;
    for (int i = 0; i < 1000000; ++i) x = x + uint64_t(i);
    return ReadStatTicks("/proc/self/stat", &user, &system) && user + system > 0;
  }));
  UpdateCpuUsage(m);
  EXPECT_GE(m->PrevCpuTicks, user + system);
  EXPECT_GT(m->CpuShare, 0.0);
  QvThreadRecord* r = GetThreadRecord(m, index);
  uint64_t tu = 0, ts = 0;
  const std::string task = "/proc/self/task/" + std::to_string(r->Tid) + "/stat";
  ASSERT_TRUE(ReadStatTicks(task.c_str(), &tu, &ts));
  EXPECT_EQ(r->PrevCpuTicks, tu + ts);  // the waiting worker used no further ticks
  StopAllThreads(m, true);
}

#else  // macOS: the host's tick counters (scripted through the stand-in) and the threads' own times

TEST_F(WorkerTest, UpdateCpuUsageReadsHostTicksAndThreads) {
  const int32_t index = AddThread(m, "cpu", WaitForStop, nullptr, 1);
  RequestStart(m, index);
  ASSERT_TRUE(WaitFor([&] { return counters.runs.load() == 1; }));
  QvMacStandinClearCpuTicks();
  QvMacStandinQueueCpuTicks(100, 100, 600, 200);  // total 1000, idle 600
  QvMacStandinQueueCpuTicks(200, 150, 700, 250);  // total 1300, idle 700: busy 1 - 100/300
  QvMacStandinQueueCpuTicks(200, 150, 700, 250);  // unchanged: busy 1.0
  UpdateCpuUsage(m);
  EXPECT_EQ(m->PrevCpuTicks, 1000u);
  EXPECT_EQ(m->PrevIdleTicks, 600u);
  UpdateCpuUsage(m);
  EXPECT_DOUBLE_EQ(m->CpuShare, 1.0 - 100.0 / 300.0);
  UpdateCpuUsage(m);
  EXPECT_DOUBLE_EQ(m->CpuShare, 1.0);
  // The worker's record holds its thread's CPU time (nanoseconds): started, so some.
  EXPECT_GT(GetThreadRecord(m, index)->PrevCpuTicks, 0u);
  StopAllThreads(m, true);
}

#endif

TEST(CpuUsage, ThreadCpuDeltaBorrowsNanoseconds) {
  QvThreadRecord r{};
  r.PrevCpuSeconds = 0;
  r.PrevCpuNanoseconds = 999999999;
  QvCpuTime d{};
  ThreadCpuDelta(&r, &d);
  EXPECT_GE(d.Nanoseconds, 0);
  EXPECT_LT(d.Nanoseconds, 1000000000);
  EXPECT_EQ(d.Seconds * 1000000000 + d.Nanoseconds, r.PrevCpuSeconds * 1000000000 + r.PrevCpuNanoseconds - 999999999);
  QvCpuTime now{};
  ThreadCpuTime(&now);
  EXPECT_GE(now.Seconds * 1000000000 + now.Nanoseconds, r.PrevCpuSeconds * 1000000000 + r.PrevCpuNanoseconds);
}

// --- registry ------------------------------------------------------------------------------------

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

class RegistryTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    memset(block, 0, sizeof block);
    memset(block, 0xA5, kQvRegistryHeadSize);  // the head is never touched
  }
  const uint8_t* Row(int n) const { return block + 8 + 56 * n; }
  QvThreadRecord* Add(const char* name, uint8_t kind = 1) {
    return GetThreadRecord(m, AddThread(m, name, WaitForStop, nullptr, kind));
  }
  uint8_t block[kQvRegistrySize + 16];
};

TEST_F(RegistryTest, RowLayout) {
  static_assert(kQvRegistrySize == 3592);
  QvThreadRecord* r = Add("registry-row-name");
  r->Tid = 4321;
  r->Status = 4;
  r->Ready = 9;
  r->RestartCount = 3;
  r->CpuShare = 0.25;
  r->Started = 1;
  ASSERT_EQ(AddRegistryRow(block, r), 0);
  EXPECT_EQ(r->RegistryRow, 0);
  const uint8_t* row = Row(0);
  EXPECT_EQ(U32(row + 0), uint32_t(r->Index));
  EXPECT_EQ(U32(row + 4), 4321u);
  EXPECT_EQ(U32(row + 8), 4u);
  EXPECT_EQ(U32(row + 12), 9u);
  EXPECT_EQ(U32(row + 16), 3u);
  EXPECT_EQ(U32(row + 20), 4u);
  double share = 0;
  memcpy(&share, row + 24, 8);
  EXPECT_EQ(share, 0.25);
  EXPECT_EQ(row[32], 1);
  EXPECT_EQ(row[33], 1);
  EXPECT_EQ(row[34], 1);
  EXPECT_EQ(row[35], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(row + 36), "registry-row-nam");
  EXPECT_EQ(row[55], 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0xA5);
  // A second add of the same record keeps its row.
  EXPECT_EQ(AddRegistryRow(block, r), 0);
  EXPECT_EQ(Row(1)[34], 0);

  // Refresh: ready words only for kind-1 threads, no restarts while stopping.
  QvThreadRecord* k0 = Add("kind0", 0);
  k0->Ready = 5;
  k0->Stopping = 1;
  UpdateRegistryRow(block, k0);  // gets a row
  ASSERT_EQ(k0->RegistryRow, 1);
  EXPECT_EQ(U32(Row(1) + 12), 0u);
  EXPECT_EQ(U32(Row(1) + 20), 0u);
  EXPECT_EQ(Row(1)[33], 0);
  r->Status = 5;
  UpdateRegistryRow(block, r);
  EXPECT_EQ(U32(Row(0) + 8), 5u);

  RemoveRegistryRow(block, r);
  EXPECT_EQ(r->RegistryRow, -1);
  for (int i = 0; i < 56; ++i) EXPECT_EQ(Row(0)[i], 0) << i;
  // The freed row is the first free one again.
  QvThreadRecord* next = Add("next");
  EXPECT_EQ(AddRegistryRow(block, next), 0);
}

TEST_F(RegistryTest, RowBeyondCapacityIsRefused) {
  std::vector<QvThreadRecord*> records;
  for (int i = 0; i < 65; ++i) records.push_back(Add(("t" + std::to_string(i)).c_str()));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(AddRegistryRow(block, records[i]), i);
  uint8_t before[sizeof block];
  memcpy(before, block, sizeof block);
  EXPECT_EQ(AddRegistryRow(block, records[64]), -1);
  EXPECT_EQ(records[64]->RegistryRow, -1);
  UpdateRegistryRow(block, records[64]);
  EXPECT_EQ(records[64]->RegistryRow, -1);
  EXPECT_EQ(memcmp(before, block, sizeof block), 0);  // nothing stored, nothing past the block
}

TEST_F(RegistryTest, SyncFillsRowsAndClearsOrphans) {
  QvThreadRecord* a = Add("a");
  QvThreadRecord* b = Add("b");
  ASSERT_EQ(AddRegistryRow(block, a), 0);
  // Row 1: a row of a thread index that no record has; row 2: a row for b's index that b does
  // not own (b has no row yet).
  uint8_t* orphan = block + 8 + 56;
  memset(orphan, 0, 56);
  orphan[0] = 0xFF;
  orphan[1] = 0xFF;
  orphan[2] = 0xFF;
  orphan[3] = 0x7F;
  orphan[34] = 1;
  uint8_t* stale = block + 8 + 2 * 56;
  memset(stale, 0, 56);
  memcpy(stale, &b->Index, 4);
  stale[34] = 1;
  a->Status = 3;
  SyncRegistry(m, block);
  EXPECT_EQ(U32(Row(0) + 8), 3u);
  // Rows are refreshed first (b takes the first free row, 3), then the orphan and the stale copy
  // are cleared.
  EXPECT_EQ(b->RegistryRow, 3);
  EXPECT_EQ(U32(Row(3)), uint32_t(b->Index));
  EXPECT_STREQ(reinterpret_cast<const char*>(Row(3) + 36), "b");
  EXPECT_EQ(Row(1)[34], 0);
  EXPECT_EQ(Row(2)[34], 0);
  int inUse = 0;
  for (int n = 0; n < 64; ++n) inUse += Row(n)[34];
  EXPECT_EQ(inUse, 2);
}

}  // namespace
