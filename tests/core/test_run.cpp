// The run driver seen from a client of libqv.so: argument and file checks before a run,
// nested runs, several threads, the callback switch and the wait event of another thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drv_libqv.h"
#include "drv_tape.h"

using drvtest::Event;
using drvtest::Lib;
using drvtest::TempFile;
using drvtest::TempPath;

namespace {

// Per-thread record of a run.
struct Recorder {
  std::vector<Event> events;
  int (*decide)(const YarmicSystem*, const YarmicMessage*, Recorder&) = nullptr;
  int nestedResult = 1000;
  std::string nestedName;
};
thread_local Recorder* t_rec = nullptr;

int Record(const YarmicSystem* sys, const YarmicMessage* msg) {
  Event e;
  e.clock = sys->ClockUpdateInterval != 0;
  e.text = sys->StatusDisplay ? sys->StatusDisplay : "";
  e.status = sys->Status;
  e.statusData = sys->StatusData;
  e.interval = sys->ClockUpdateInterval;
  e.msOfDay = sys->qvTime.MsOfDay;
  e.messageType = msg->MessageType;
  e.threadInstance = sys->ThreadInstance;
  t_rec->events.push_back(e);
  return t_rec->decide ? t_rec->decide(sys, msg, *t_rec) : 0;
}

int RunWith(Recorder& rec, const std::string& name, unsigned flags = 0) {
  t_rec = &rec;
  const int r = Lib().processTape(name.c_str(), nullptr, flags, 7, &Record);
  t_rec = nullptr;
  return r;
}

bool HeapMappingPresent() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.rfind("10050000-", 0) == 0) return true;
  }
  return false;
}

// Names too long for the session's fields are refused with -2 before anything is built, each with
// one ERROR status that says why (nothing else is reported, no heap is made).
TEST(RunArguments, RefusedBeforeAnythingIsBuilt) {
  EXPECT_EQ(Lib().processTape("x.qv1", nullptr, 0, 0, nullptr), QvAPIERR_BAD_PARAMETERS);
  const std::string tape = TempPath("drv_long");
  const std::vector<uint8_t> bytes = drvtest::TapeFile(drvtest::TickTape(1000));
  struct Case {
    const char* name;
    std::string run;
    const char* text;
  } cases[] = {
      {"a 300-character path", "/tmp/" + std::string(300, 'a') + ".qv1",
       "Error,4294967294,0,path longer than 259 characters"},
      // An existing tape whose path does not fit: never cut to another file's name.
      {"an existing tape of 298 characters",
       tape + "/" + std::string(200, 'b') + "/" + std::string(298 - tape.size() - 202 - 4, 'b') + ".qv1",
       "Error,4294967294,0,path longer than 259 characters"},
      {"a path without '.' of 260 characters", "/" + std::string(259, 'c'),
       "Error,4294967294,0,path longer than 259 characters"},
      {"a feed name of 64 characters", std::string(64, 'F'), "Error,4294967294,0,feed name longer than 63 characters"},
  };
  const std::string folder = tape + "/" + std::string(200, 'b');
  ASSERT_EQ(mkdir(tape.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(cases[1].run.size(), 298u);
  ASSERT_TRUE(drvtest::WriteFile(cases[1].run, bytes));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    EXPECT_EQ(RunWith(rec, c.run), QvAPIERR_BAD_PARAMETERS);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].status, QvCORESTATUS_ERROR);
    EXPECT_EQ(rec.events[0].statusData, QvAPIERR_BAD_PARAMETERS);
    EXPECT_EQ(rec.events[0].messageType, QvMSG_STATUS);
    EXPECT_EQ(rec.events[0].text, c.text);
    EXPECT_FALSE(HeapMappingPresent());
  }
  unlink(cases[1].run.c_str());
  rmdir(folder.c_str());
  rmdir(tape.c_str());
}

// A tape that is not there: -4 and one Error status that names the path as given and the reason,
// as for a path that is no regular file (below). Before, the -4 came without a word.
TEST(RunArguments, MissingTapeFileIsMinus4WithItsReason) {
  const std::string missing = TempPath("drv_missing") + ".qv1";
  const std::string inMissingFolder = TempPath("drv_missing_folder") + "/20240102.AB.qv1";
  for (const std::string& path : {missing, inMissingFolder, std::string("no-such-folder/20240102.AB.qv1")}) {
    SCOPED_TRACE(path);
    Recorder rec;
    EXPECT_EQ(RunWith(rec, path), QvAPIERR_OPEN_TAPE_FILE_FAILED);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].status, QvCORESTATUS_ERROR);
    EXPECT_EQ(rec.events[0].statusData, QvAPIERR_OPEN_TAPE_FILE_FAILED);
    EXPECT_EQ(rec.events[0].text, "Error,4294967292,0," + path + ": tape not found");
    EXPECT_FALSE(HeapMappingPresent());
  }
}

// Tape paths that name something other than a regular file: refused at once with -4 and one
// report that says why, never blocking in the open (a FIFO without a writer), never losing or
// waiting on a FIFO's bytes, never reading a device as a tape that grows forever. Each case runs
// in a child with an alarm, so that a hang fails the test instead of holding it.
TEST(RunArguments, PathsThatAreNotRegularFilesAreRefused) {
  const std::string dir = TempPath("drv_special");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/fifo.qv1", fed = dir + "/fed.qv1", zero = dir + "/zero.qv1",
                    folder = dir + "/folder.qv1";
  // Names without any '.' (TempPath puts one into the folder's name).
  const std::string plainDir = "/tmp/qvt" + std::to_string(getpid()) + "_plain", plainFifo = plainDir + "/fifo",
                    plainFolder = plainDir + "/folder";
  ASSERT_EQ(mkdir(plainDir.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(plainFifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(plainFolder.c_str(), 0700), 0);
  const std::vector<uint8_t> tape = drvtest::TapeFile(drvtest::TickTape(1000));
  struct Case {
    const char* name;
    std::string path;
    bool writer;  // a writer holds the FIFO open with the start of a tape in it
  } cases[] = {
      {"a FIFO without a writer", fifo, false},
      {"a FIFO with a writer", fed, true},
      {"a character device", zero, false},
      {"a folder", folder, false},
      // A name with a '/' is a path even without a '.': a feed name never holds one.
      {"/dev/null", "/dev/null", false},
      {"a FIFO named without '.'", plainFifo, false},
      {"a folder named without '.'", plainFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      if (c.writer) {
        const int w = open(c.path.c_str(), O_RDWR);  // does not wait for a reader
        if (w < 0 || write(w, tape.data(), 64) != 64) _exit(4);
      }
      Recorder rec;
      const int r = RunWith(rec, c.path);
      const bool oneReport = rec.events.size() == 1 && rec.events[0].status == QvCORESTATUS_ERROR &&
                             rec.events[0].text == "Error,4294967292,0," + c.path + ": not a regular file";
      _exit(r == QvAPIERR_OPEN_TAPE_FILE_FAILED && oneReport && !HeapMappingPresent() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
  }
  for (const std::string& p : {fifo, fed, zero, plainFifo}) unlink(p.c_str());
  rmdir(folder.c_str());
  rmdir(plainFolder.c_str());
  rmdir(plainDir.c_str());
  rmdir(dir.c_str());
}

// First words of older saved-state formats are refused before any heap is made.
TEST(RunArguments, FirstWordsOfOlderSavedStatesAreRefused) {
  for (uint32_t word : {0xFEEDC00Eu, 0xFEEDC015u, 0xFEEDC01Eu}) {
    SCOPED_TRACE(word);
    TempFile f(TempPath("drv_magic") + ".qv1");
    std::vector<uint8_t> bytes(4096, 0);
    drvtest::PutLE32(bytes, 0, word);
    ASSERT_TRUE(drvtest::WriteFile(f.path, bytes));
    Recorder rec;
    EXPECT_EQ(RunWith(rec, f.path), QvAPIERR_BAD_PARAMETERS);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_FALSE(HeapMappingPresent());
  }
}

// Words just outside that range are read as tapes: their header fails its check.
TEST(RunArguments, NeighbouringWordsAreTapes) {
  for (uint32_t word : {0xFEEDC00Du, 0xFEEDC01Fu}) {
    SCOPED_TRACE(word);
    TempFile f(TempPath("drv_magic") + ".qv1");
    std::vector<uint8_t> bytes(4096, 0);
    drvtest::PutLE32(bytes, 0, word);
    ASSERT_TRUE(drvtest::WriteFile(f.path, bytes));
    Recorder rec;
    EXPECT_EQ(RunWith(rec, f.path), QvAPIERR_EXCEPTION);
    bool headerError = false;
    for (const auto& e : rec.events) headerError |= e.text.rfind("Error,16,0", 0) == 0;
    EXPECT_TRUE(headerError);
  }
}

TEST(RunNested, ACallFromInsideTheCallbackIsRefusedAndTheRunCompletes) {
  TempFile f(TempPath("drv_nested") + ".qv1");
  ASSERT_TRUE(drvtest::WriteFile(f.path, drvtest::TapeFile(drvtest::TickTape(4))));
  Recorder rec;
  rec.nestedName = f.path;
  rec.decide = [](const YarmicSystem*, const YarmicMessage*, Recorder& r) {
    if (r.nestedResult == 1000) r.nestedResult = Lib().processTape(r.nestedName.c_str(), nullptr, 0, 0, &Record);
    return 0;
  };
  EXPECT_EQ(RunWith(rec, f.path), 0);
  EXPECT_EQ(rec.nestedResult, QvAPIERR_BAD_PARAMETERS);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back().text, "Complete,0,0");
}

TEST(RunThreads, TwoRunsAtOnceEachWithItsOwnSession) {
  TempFile f(TempPath("drv_two") + ".qv1");
  ASSERT_TRUE(drvtest::WriteFile(f.path, drvtest::TapeFile(drvtest::TickTape(2000))));
  Recorder a, b;
  // Both runs wait at their first report until the other has started, so that they overlap.
  static std::atomic<int> started{0};
  started = 0;
  auto meet = [](const YarmicSystem*, const YarmicMessage*, Recorder& r) {
    if (r.events.size() == 1) {
      ++started;
      for (int i = 0; i < 5000 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  };
  a.decide = meet;
  b.decide = meet;
  std::atomic<int> ra{99}, rb{99};
  std::thread ta([&] { ra = RunWith(a, f.path); });
  std::thread tb([&] { rb = RunWith(b, f.path); });
  // A third thread runs no tape: the session exports answer "not the callback thread".
  std::thread tc([] { EXPECT_EQ(Lib().saveState("x.state", 0), QvAPIERR_NOT_CALLBACK_THREAD); });
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(ra.load(), 0);
  EXPECT_EQ(rb.load(), 0);
  ASSERT_FALSE(a.events.empty());
  ASSERT_FALSE(b.events.empty());
  EXPECT_NE(a.events.front().threadInstance, b.events.front().threadInstance);
  for (const auto& e : a.events) EXPECT_EQ(e.threadInstance, a.events.front().threadInstance);
  ASSERT_EQ(a.events.size(), b.events.size());
  for (size_t i = 0; i < a.events.size(); ++i) EXPECT_EQ(Describe(a.events[i]), Describe(b.events[i]));
}

int SecondCallback(const YarmicSystem* sys, const YarmicMessage* msg) {
  Record(sys, msg);
  t_rec->events.back().text = "second:" + t_rec->events.back().text;
  return 0;
}

TEST(RunCallback, SetCallbackSwitchesTheFollowingMessages) {
  TempFile f(TempPath("drv_setcb") + ".qv1");
  ASSERT_TRUE(drvtest::WriteFile(f.path, drvtest::TapeFile(drvtest::TickTape(3))));
  Recorder rec;
  static YarmicCallback previous = nullptr;
  previous = nullptr;
  rec.decide = [](const YarmicSystem* sys, const YarmicMessage*, Recorder&) {
    if (sys->Status == QvCORESTATUS_TAPEOPEN) previous = Lib().setCallback(&SecondCallback);
    return 0;
  };
  EXPECT_EQ(RunWith(rec, f.path), 0);
  EXPECT_EQ(previous, &Record);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back().text, "second:Complete,0,0");
  // No callback given: nothing changes.
  EXPECT_EQ(Lib().setCallback(nullptr), nullptr);
}

// A tape that stops growing waits on the run's wait event; another thread wakes that run through
// its system record, and the run reports the wake at once.
TEST(RunWaitEvent, AnotherThreadWakesTheRunNamedByItsSystemRecord) {
  TempFile f(TempPath("drv_wake") + ".qv1");
  ASSERT_TRUE(drvtest::WriteFile(f.path, drvtest::TapeFile(drvtest::TickTape(3, false), false)));
  static std::atomic<void*> running{nullptr};
  running = nullptr;
  Recorder rec;
  rec.decide = [](const YarmicSystem* sys, const YarmicMessage*, Recorder&) -> int {
    running = sys->ThreadInstance;
    if (sys->Status == QvCORESTATUS_WAITFORCOREACCESS && sys->StatusDisplay &&
        std::strcmp(sys->StatusDisplay, "Wait for YarmicAccess,0,0") == 0)
      return 9;  // woken: stop the run
    return 0;
  };
  std::atomic<bool> done{false};
  std::atomic<int> result{99};
  std::thread runner([&] {
    result = RunWith(rec, f.path);
    done = true;
  });
  // Wake it until it stops; each wake must be seen within one wait.
  int wakes = 0;
  while (!done) {
    if (void* instance = running.load()) {
      YarmicSystem named{};  // a system record names its run through ThreadInstance
      named.ThreadInstance = instance;
      if (Lib().signalWaitEvent(&named, false) == 0) ++wakes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  runner.join();
  EXPECT_EQ(result.load(), 9);
  EXPECT_GT(wakes, 0);
}

// The calling thread's own run, woken from its callback: the next wait ends at once.
TEST(RunWaitEvent, OwnRunWokenFromItsCallback) {
  TempFile f(TempPath("drv_ownwake") + ".qv1");
  ASSERT_TRUE(drvtest::WriteFile(f.path, drvtest::TapeFile(drvtest::TickTape(3, false), false)));
  Recorder rec;
  rec.decide = [](const YarmicSystem*, const YarmicMessage*, Recorder& r) -> int {
    const std::string& text = r.events.back().text;
    if (text == "Wait for YarmicAccess,0,200") {
      EXPECT_EQ(Lib().signalWaitEvent(nullptr, false), 0);
      return 0;
    }
    return text == "Wait for YarmicAccess,0,0" ? 4 : 0;
  };
  EXPECT_EQ(RunWith(rec, f.path), 4);
  ASSERT_GE(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[rec.events.size() - 2].text, "Wait for YarmicAccess,0,200");
  EXPECT_EQ(rec.events.back().text, "Wait for YarmicAccess,0,0");
}

#ifndef QV_SANITIZE
// A heap that cannot reserve its range: -5, and no slot of the run is left on the thread.
TEST(RunHeap, NoAddressSpaceGivesMinus5AndLeavesNothingSet) {
  TempFile f(TempPath("drv_nomem") + ".qv1");
  ASSERT_TRUE(drvtest::WriteFile(f.path, drvtest::TapeFile(drvtest::TickTape(3))));
  Lib();  // loaded before the limit
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit lim;
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = 768ull << 20;  // below the 1 GiB range a run reserves
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
    if (Lib().processTape(f.path.c_str(), nullptr, 0, 0, &Record) != QvAPIERR_INITIALIZE_MEMORY_FAILED) _exit(11);
    if (Lib().setCallback(&Record) != nullptr) _exit(12);
    char buf[8] = "keep";
    if (Lib().getTapeName(buf, sizeof buf) != 0 || std::strcmp(buf, "keep") != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
