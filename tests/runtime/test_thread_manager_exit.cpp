// Thread manager at process level, each case in a child process: the process's manager is built
// on first use and nowhere else; a process that exits with workers of both kinds running stops
// and joins them (their end callbacks all run) and exits cleanly; the unload hook's shutdown joins
// the management thread; an error that the exception callback does not handle travels on and,
// with no enclosing frame, ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "decoder/posix/QvThreadManager.h"

namespace {

// Ends the child with a code that names the failed check.
#define CHILD_REQUIRE(cond, code)  \
  do {                             \
    if (!(cond)) std::_Exit(code); \
  } while (0)

bool WaitFor(bool (*done)(QvThreadManager*), QvThreadManager* m) {
  for (int i = 0; i < 20000; ++i) {
    if (done(m)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::atomic<int> g_ended{0};

void WaitForStop(QvThreadRecord* r, void*) {
  while (r->StopEvent.Wait(1000) != 1) {
  }
}
void CountEnd(QvThreadRecord* r, uint64_t) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "ended %d %s\n", ++g_ended, r->Name);
  if (write(STDERR_FILENO, line, size_t(n)) < 0) std::_Exit(90);
}
void RaiseAlways(QvThreadRecord*, void*) {
  QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_HEADER_CRC, 0);
}
int NotHandled(QvThreadRecord*, QvException_Signal*, uint64_t) { return 0; }

class ThreadManagerProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadManagerProcess, ExitWithWorkersRunningStopsAndJoinsThem) {
  EXPECT_EXIT(
      {
        CHILD_REQUIRE(QvThreadManager::Existing() == nullptr, 2);
        QvThreadManager* m = QvThreadManager::Instance();
        CHILD_REQUIRE(QvThreadManager::Existing() == m && QvThreadManager::Instance() == m, 3);
        SetDefaultEndCallback(m, CountEnd, 0);
        for (const char* name : {"one", "two", "three"}) RequestStart(m, AddThread(m, name, WaitForStop, nullptr, 1));
        RequestStart(m, AddThread(m, "zero", WaitForStop, nullptr, 0));
        CHILD_REQUIRE(WaitFor([](QvThreadManager* x) { return x->RunningCount(0) == 1 && x->RunningCount(1) == 3; }, m),
                      4);
        std::exit(0);  // the manager's destructor stops and joins everything
      },
      ::testing::ExitedWithCode(0), "ended 4 ");
}

TEST_F(ThreadManagerProcess, UnloadShutdownJoinsTheManagementThread) {
  EXPECT_EXIT(
      {
        QvThreadManagerShutdown();  // never built: nothing happens, nothing is built
        CHILD_REQUIRE(QvThreadManager::Existing() == nullptr, 2);
        QvThreadManager* m = QvThreadManager::Instance();
        const int32_t index = AddThread(m, "worker", WaitForStop, nullptr, 1);
        RequestStart(m, index);
        CHILD_REQUIRE(WaitFor([](QvThreadManager* x) { return x->RunningCount(1) == 1; }, m), 3);
        QvThreadManagerShutdown();
        CHILD_REQUIRE(!m->ManagerThreadRunning(), 4);
        CHILD_REQUIRE(m->RunningCount(1) == 0 && m->RecordCount() == 0, 5);
        CHILD_REQUIRE(AddThread(m, "late", WaitForStop, nullptr, 1) == -1, 6);
        QvThreadManagerShutdown();  // a second call returns at once
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ThreadManagerProcess, UnhandledErrorTravelsOnAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        QvThreadManager* m = QvThreadManager::Instance();
        const int32_t index = AddThread(m, "fails", RaiseAlways, nullptr, 1);
        SetThreadExceptionCallback(m, index, NotHandled, 0);
        RequestStart(m, index);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGUSR1), "outside every handler frame");
}

}  // namespace
