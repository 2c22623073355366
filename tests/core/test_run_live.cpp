// Live runs through the real libqv.so, whose allocation operators serve a run's heap: the shared
// pool and its heartbeat thread, first brought up inside a live run, must outlive that run. Two
// live runs in a row on one thread (the feed found through the pool's access server), then a file
// run, then the pool still mapped with its heartbeat thread running. The library uses the
// machine-wide pool name, so the test runs in a child with its own mount namespace and a scratch
// /dev/shm: nothing of it reaches the real one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "decoder/core/state/QvSaveTurn.h"
#include "drv_libqv.h"
#include "live_feed_fixture.h"

using namespace livetest;

namespace {

bool ThreadNamed(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(d);
  return found;
}

// Runs a tape through libqv.so on this thread. A run that goes on for more than `limitMs` is
// stopped by its next callback (it returns 99 then) instead of hanging the test.
int RunLib(const std::string& name, Recorder& rec, uint64_t limitMs = 60000) {
  CurrentRecorder() = &rec;
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const uint64_t end = NowMs() + limitMs;
    while (!done.load() && NowMs() < end) usleep(20000);
    if (!done.load()) rec.expired = true;
  });
  const int r = drvtest::Lib().processTape(name.c_str(), nullptr, 0, 0, &RecordCallback);
  done = true;
  watchdog.join();
  CurrentRecorder() = nullptr;
  return r;
}

// Sends a command to the test feed and returns its answer.
std::string Ask(Child& feed, const std::string& command) {
  feed.Send(command);
  return feed.ReadLine();
}

// A live run of `feedName` through libqv.so (on another thread) saves its state at the end of block
// 5: the feed writes blocks 0 to 4, the run asks for a state at the writer's head, the feed writes
// block 5, and the run stops (9) once the state is whole. True when it is.
bool SaveAtTheEndOfBlock5(Child& feed, const char* feedName, const std::string& state, Recorder& saver) {
  Ask(feed, "write 5");
  std::atomic<bool> atHead{false}, saved{false};
  saver.decide = [&](const Ev& e, const YarmicSystem*) {
    if (e.text == "Wait for YarmicAccess,0,500" && !atHead.exchange(true))
      drvtest::Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS);
    if (e.status == QvCORESTATUS_SAVING_STATE && e.data == QvCSSAVESTATE_COMPLETE) {
      saved = true;
      return 9;
    }
    return 0;
  };
  int saverResult = 0;
  std::thread run([&] { saverResult = RunLib(feedName, saver); });
  const uint64_t end = NowMs() + 20000;
  while (!atHead && NowMs() < end) usleep(10000);
  Ask(feed, "write 1");
  run.join();
  saver.decide = nullptr;
  return saved && saverResult == 9;
}

TEST(LiveThroughLibqv, PoolOutlivesTwoLiveRunsInARow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  const std::string stem = "/tmp/20240102.livelib" + std::to_string(getpid());
  const std::string src = stem + ".qv1", disk = stem + "disk.qv1";
  ASSERT_TRUE(drvtest::WriteFile(src, tapebytes::Sample(6))) << src;
  const std::string code = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    Recorder file;
    if (RunLib(src, file) != 0) return "f";
    {
      Child feed;
      if (!feed.Start({QV_FEEDSIM, "--feed", "LIVELIB", "--source", src, "--disk", disk, "--blocks", "4"})) return "s";
      if (feed.ReadLine().rfind("ready ", 0) != 0) return "r";
      feed.Send("write 20");
      if (feed.ReadLine().rfind("eof", 0) != 0) return "w";
      for (char round = '1'; round <= '2'; ++round) {
        Recorder live;
        if (RunLib("", live) != 0 || Comparable(live.events) != Comparable(file.events)) return std::string(1, round);
      }
      Recorder again;
      if (RunLib(src, again) != 0 || Comparable(again.events) != Comparable(file.events)) return "a";
      struct stat st;
      if (stat("/dev/shm/QvSharedPool.MMF", &st) != 0 || st.st_size != static_cast<off_t>(shmtest::VersionPageSize() + shmtest::pool::kBodySize)) return "p";
      if (!ThreadNamed("QvPoolManager")) return "t";
      EndFeed(feed);
    }
    return "K";
  });
  unlink(src.c_str());
  unlink(disk.c_str());
  if (code == "S") GTEST_SKIP() << "no private mount namespace here";
  // f: file run; s/r/w: feed; 1/2: live run; a: file run after them; p: pool file; t: heartbeat.
  EXPECT_EQ(code, "K");
}

// A state saved by a live run (at the end of block 5, through the real libqv.so, whose heap holds
// the whole session) resumes from the feed's cache only when the cache holds the state's tape: the
// feed restarted with the same tape resumes and completes; restarted with another date's tape it
// is refused with -4 and an Error status that says why, before any message of that tape. A state
// resumed while its feed is down (killed, its cache left behind) and its tape file short of the
// state's position (as a full disk leaves it) waits for the feed, reporting, and completes once
// the feed is started again (it used to end at once with -4: "the tape ends before the saved
// position").
TEST(LiveThroughLibqv, LiveStateResumesOnlyOnAFeedThatHoldsItsTape) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  const std::string stem = "/tmp/20240102.livestate" + std::to_string(getpid());
  const std::string src = stem + ".qv1", other = stem + "other.qv1", disk = stem + "disk.qv1",
                    state = stem + ".qvs";
  for (const auto& [path, day] : {std::pair<std::string, uint32_t>{src, 51501}, {other, 51502}})
    ASSERT_TRUE(drvtest::WriteFile(path, tapebytes::Sample(10, day))) << path;
  const std::string r = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    std::string out;
    enum class Again { kSameTape, kOtherTape, kSameTapeLater };
    for (const Again mode : {Again::kSameTape, Again::kOtherTape, Again::kSameTapeLater}) {
      const bool sameTape = mode != Again::kOtherTape;
      const std::string what = mode == Again::kSameTape    ? "same tape: "
                               : mode == Again::kOtherTape ? "other tape: "
                                                           : "same tape, started again after the resume: ";
      unlink(state.c_str());
      Child feed;
      if (!feed.Start({QV_FEEDSIM, "--feed", "LIVESTATE", "--source", src, "--disk", disk, "--blocks", "4"}) ||
          feed.ReadLine().rfind("ready ", 0) != 0)
        return what + "feed did not start";
      Recorder saver;
      if (!SaveAtTheEndOfBlock5(feed, "LIVESTATE", state, saver)) return what + "no state saved";
      feed.Send("die");
      feed.Wait();
      std::vector<std::string> args{QV_FEEDSIM,  "--feed", "LIVESTATE", "--source", sameTape ? src : other,
                                    "--disk",    disk,     "--blocks",  "4",        "--start",
                                    "6"};
      Recorder resumed;
      int result = 0;
      std::thread resume;
      if (mode == Again::kSameTapeLater) {
        // The disk file holds blocks 0 to 2; the feed comes back 1.5 s after the resume began.
        if (truncate(disk.c_str(), 3 * 65536) != 0) return what + "the disk file could not be cut";
        resume = std::thread([&] { result = RunLib(state, resumed); });
        usleep(1500000);
        args = {QV_FEEDSIM, "--feed", "LIVESTATE", "--source", src,      "--disk",
                disk,       "--blocks", "4",       "--start",  "3",      "--keep-disk"};
      }
      Child again;
      if (!again.Start(args) || again.ReadLine().rfind("ready ", 0) != 0) {
        if (resume.joinable()) resume.join();
        return what + "feed did not start again";
      }
      std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
          again.Send("write 1");
          if (again.ReadLine().rfind("ok", 0) != 0) break;
          usleep(5000);
        }
      });
      if (resume.joinable())
        resume.join();
      else
        result = RunLib(state, resumed);
      writer.join();
      EndFeed(again);
      const std::string last = resumed.events.empty() ? "" : resumed.events.back().text;
      if (sameTape) {
        if (result != 0 || last != "Complete,0,0") out += what + std::to_string(result) + " " + last + "; ";
      } else {
        // Neither the feed's cache nor the tape file (the restarted feed wrote the other tape to
        // it) holds the state's tape: the Error status names both.
        const std::string want = "Error,4294967292,0,feed LIVESTATE holds another tape: another tape date than the run's; " +
                                 disk + ": another tape date than the state's";
        if (result != QvAPIERR_OPEN_TAPE_FILE_FAILED || last != want) out += what + std::to_string(result) + " " + last + "; ";
        for (const Ev& e : resumed.events)
          if (e.interval != 0) {
            out += what + "a message of the other tape; ";
            break;
          }
      }
    }
    return out;
  });
  for (const std::string& f : {src, other, disk, state}) unlink(f.c_str());
  if (r == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}

// A state saved from a live run's callback (at the end of block 5, through libqv.so), resumed once
// the feed has gone on: to the next day's tape under the same feed name (with blocks of it
// written, or nothing of it yet), ended (its cache gone), or killed (its cache left behind). The
// tape's file on disk holds the whole tape: the resumed run goes on from it and delivers exactly
// what the file decode delivers after the capture (it used to end with -4 and "feed F holds
// another tape", or to wait for good). Where neither the feed's cache nor a file holds the tape,
// or the feed holds another tape and the file lacks the tape's end (it used to be waited on for
// good), the run ends with -4 after one Error status that names both.
TEST(LiveThroughLibqv, AStateOfTheOldDayResumesFromItsTapeFileOnceTheFeedMovedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  const std::string stem = "/tmp/20240102.liveday" + std::to_string(getpid());
  const std::string src = stem + ".qv1", disk = stem + "disk.qv1", state = stem + ".qvs",
                    nextSrc = stem + "next.qv1", nextFile = "/tmp/20240103.liveday" + std::to_string(getpid()) + ".qv1";
  ASSERT_TRUE(drvtest::WriteFile(src, tapebytes::Session(4, 250000))) << src;
  ASSERT_TRUE(drvtest::WriteFile(nextSrc, tapebytes::Sample(12, 51502))) << nextSrc;  // 2024-01-03
  enum class Later { kNextDayWritten, kNextDayNothingYet, kFeedEnded, kFeedKilled, kNextDayAndNoTapeFile, kNextDayAndTapeFileCut };
  struct Case {
    const char* name;
    Later later;
  } cases[] = {{"the feed serves the next day", Later::kNextDayWritten},
               {"the feed moved on and wrote nothing yet", Later::kNextDayNothingYet},
               {"the feed ended, its cache gone", Later::kFeedEnded},
               {"the feed was killed, its cache left behind", Later::kFeedKilled},
               {"the next day and no tape file", Later::kNextDayAndNoTapeFile},
               {"the next day and the tape file cut after the state", Later::kNextDayAndTapeFileCut}};
  const std::string r = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    std::string out;
    Recorder file;
    if (RunLib(src, file) != 0) return "the file run failed";
    const std::vector<std::string> want = Comparable(file.events);
    for (const Case& c : cases) {
      for (int round = 0; round < 2; ++round) {
        const std::string what = std::string(c.name) + " (round " + std::to_string(round) + "): ";
        unlink(state.c_str());
        Child feed;
        if (!feed.Start({QV_FEEDSIM, "--feed", "LIVEDAY", "--source", src, "--disk", disk, "--blocks", "4"}) ||
            feed.ReadLine().rfind("ready ", 0) != 0)
          return what + "the feed did not start";
        Recorder saver;
        if (!SaveAtTheEndOfBlock5(feed, "LIVEDAY", state, saver)) return what + "no state saved";
        // The rest of the day, to its closing block.
        for (int i = 0; i < 100 && Ask(feed, "write 1").rfind("ok", 0) == 0; ++i) {
        }
        bool feedRuns = true;
        switch (c.later) {
          case Later::kNextDayWritten:
          case Later::kNextDayAndNoTapeFile:
          case Later::kNextDayAndTapeFileCut:
            if (Ask(feed, "newday " + nextFile + " " + nextSrc) != "ok" || Ask(feed, "write 10") != "ok 10")
              return what + "the feed did not go on to the next day";
            if (c.later == Later::kNextDayAndNoTapeFile) unlink(disk.c_str());
            // Past the state's position (the end of block 5), short of the tape's end.
            if (c.later == Later::kNextDayAndTapeFileCut && truncate(disk.c_str(), 8 * 65536) != 0)
              return what + "the tape file could not be cut";
            break;
          case Later::kNextDayNothingYet:
            if (Ask(feed, "newday " + nextFile) != "ok") return what + "the feed did not go on to the next day";
            break;
          case Later::kFeedEnded:
            EndFeed(feed);
            feedRuns = false;
            break;
          case Later::kFeedKilled:
            feed.Send("die");
            feed.Wait();
            feedRuns = false;
            break;
        }
        Recorder resumed;
        const int result = RunLib(state, resumed, 30000);
        if (feedRuns) EndFeed(feed);
        shm_unlink("/QvSTC_LIVEDAY.MMF");  // a killed feed's cache
        const std::string last = resumed.events.empty() ? "" : resumed.events.back().text;
        if (c.later != Later::kNextDayAndNoTapeFile && c.later != Later::kNextDayAndTapeFileCut) {
          std::vector<std::string> got = Comparable(saver.events);
          const std::vector<std::string> after = Comparable(resumed.events);
          got.insert(got.end(), after.begin(), after.end());
          if (result != 0 || last != "Complete,0,0") out += what + std::to_string(result) + " " + last + "; ";
          if (got != want) out += what + "not the tape's messages; ";
        } else {
          const std::string both = "feed LIVEDAY holds another tape: another tape date than the run's; " + disk +
                                   (c.later == Later::kNextDayAndNoTapeFile ? ": tape not found"
                                                                            : ": the file does not hold the tape's end");
          if (result != QvAPIERR_OPEN_TAPE_FILE_FAILED || last.find(both) == std::string::npos)
            out += what + std::to_string(result) + " " + last + "; ";
          for (const Ev& e : resumed.events)
            if (e.type != QvMSG_STATUS || e.interval != 0) {
              out += what + "a message of another tape; ";
              break;
            }
        }
      }
    }
    return out;
  });
  for (const std::string& f : {src, disk, state, nextSrc, nextFile}) unlink(f.c_str());
  if (r == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}


// Child role: resumes the state named by the environment on its own, in this fresh process, and
// writes its result, then what of it must be the tape's (Comparable), one line each.
TEST(LiveThroughLibqvChild, Resume) {
  const char* state = getenv("QV_LIVE_RESUME_STATE");
  if (!state) GTEST_SKIP() << "runs only as the child of a live state test";
  Recorder r;
  const int result = RunLib(state, r, 60000);
  std::ofstream o(getenv("QV_LIVE_RESUME_OUT"));
  o << result << "\n";
  for (const std::string& l : Comparable(r.events)) o << l << "\n";
}

// Resumes `state` in a fresh process (this program as LiveThroughLibqvChild.Resume, through `out`):
// the run's result, and what of it must be the tape's in *lines.
int ResumeInChild(const std::string& state, const std::string& out, std::vector<std::string>* lines) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QV_LIVE_RESUME_STATE", state.c_str(), 1);
    setenv("QV_LIVE_RESUME_OUT", out.c_str(), 1);
    execl("/proc/self/exe", "child", "--gtest_filter=LiveThroughLibqvChild.Resume", "--gtest_brief=1", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string line;
  int result = 1000;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::getline(in, line)) result = std::stoi(line);
  while (std::getline(in, line)) lines->push_back(line);
  unlink(out.c_str());
  return result;
}

// A live run (through libqv.so, the feed paced or stepped by command) asks for a state inside a
// block and is then stopped: by its callback's result at the next message (still inside the
// block) or at the first message after the block's end, or, with its wait event set when it
// asked, at the wait at the writer's head that the event cuts short, the feed having written part
// of the block or the whole block. A state reported COMPLETE resumes in a fresh process (the feed
// gone, its tape file whole) to exactly what the file decode delivers after the capture; a save
// the run stopped before ends with the Error status that says so and ERR_CREATEFILE, and leaves
// no file. (The run's end used to take such a state in the middle of a frame and call it
// COMPLETE: resumed, 3 messages that are not the tape's, then Error,13 and -3.)
TEST(LiveThroughLibqv, AStateAskedForJustBeforeALiveRunStopsResumesExactlyOrIsNotWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  const std::string stem = "/tmp/20240102.livestop" + std::to_string(getpid());
  const std::string src = stem + ".qv1", disk = stem + "disk.qv1", state = stem + ".qvs", events = stem + ".lines";
  ASSERT_TRUE(drvtest::WriteFile(src, tapebytes::Session(5, 60000))) << src;
  enum class Feed { kPaced, kPartOfTheBlock, kTheWholeBlock };
  struct Case {
    const char* name;
    Feed feed;
    uint32_t saveAt, stopAt;  // messages (1-based); stopAt 0: at the wait its wait event cut short
    bool taken;
  } cases[] = {
      {"stopped at the next message", Feed::kPaced, 25000, 25001, false},
      {"stopped after the block's end", Feed::kPaced, 25000, 38001, true},
      {"stopped at the writer's head inside the block", Feed::kPartOfTheBlock, 18001, 0, false},
      {"stopped at the writer's head at the block's end", Feed::kTheWholeBlock, 18001, 0, true},
  };
  const std::string r = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    std::string out;
    Recorder file;
    if (RunLib(src, file) != 0) return "the file run failed";
    const std::vector<std::string> want = Comparable(file.events);
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + ": ";
      unlink(state.c_str());
      Child feed;
      if (!feed.Start({QV_FEEDSIM, "--feed", "LIVESTOP", "--source", src, "--disk", disk, "--blocks", "8"}) ||
          feed.ReadLine().rfind("ready ", 0) != 0)
        return what + "the feed did not start";
      if (c.feed == Feed::kPaced && Ask(feed, "run 200") != "ok") return what + "the feed did not run";
      if (c.feed != Feed::kPaced && Ask(feed, c.feed == Feed::kTheWholeBlock ? "write 2" : "write 1").rfind("ok", 0) != 0)
        return what + "the feed did not write";
      if (c.feed == Feed::kPartOfTheBlock && Ask(feed, "chunk 30000").rfind("ok", 0) != 0) return what + "no chunk";
      Recorder saver;
      uint32_t messages = 0;
      int asked = 1000;
      saver.decide = [&](const Ev& e, const YarmicSystem* sys) {
        if (e.type == QvMSG_STATUS) return c.stopAt == 0 && e.text == "Wait for YarmicAccess,0,0" ? 5 : 0;
        if (++messages == c.saveAt) {
          asked = drvtest::Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS);
          if (c.stopAt == 0) drvtest::Lib().signalWaitEvent(sys, false);
        }
        return messages == c.stopAt ? 5 : 0;
      };
      const int result = RunLib("LIVESTOP", saver, 30000);
      // The rest of the tape, then the feed ends: its tape file holds the whole tape.
      Ask(feed, "pause");
      for (int i = 0; i < 100 && Ask(feed, "write 1").rfind("ok", 0) == 0; ++i) {
      }
      EndFeed(feed);
      if (result != 5 || asked != 0) out += what + "run " + std::to_string(result) + ", asked " + std::to_string(asked) + "; ";
      std::vector<std::string> saving;
      size_t capture = saver.events.size();
      for (size_t i = 0; i < saver.events.size(); ++i) {
        const Ev& e = saver.events[i];
        if (e.status != QvCORESTATUS_SAVING_STATE || e.type != QvMSG_STATUS) continue;
        saving.push_back(e.text);
        if (e.data == QvCSSAVESTATE_CAPTURE && capture == saver.events.size()) capture = i;
      }
      struct stat st;
      const bool exists = stat(state.c_str(), &st) == 0;
      if (!c.taken) {
        bool said = false;
        for (const Ev& e : saver.events)
          said |= e.text == std::string("Error,4294967294,0,") + kQvSaveNotTakenRunStopped;
        if (saving != std::vector<std::string>{"SavingState,4294967295,0"} || !said || exists)
          out += what + "not ended without a file (" + std::to_string(saving.size()) + " reports); ";
        continue;
      }
      if (saving != std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"} || !exists) {
        out += what + "no state; ";
        continue;
      }
      std::vector<std::string> after;
      const int resumed = ResumeInChild(state, events, &after);
      std::vector<std::string> got = Comparable(std::vector<Ev>(saver.events.begin(), saver.events.begin() + std::ptrdiff_t(capture)));
      got.insert(got.end(), after.begin(), after.end());
      if (resumed != 0) out += what + "resumed: " + std::to_string(resumed) + "; ";
      if (got != want) out += what + "resumed to other messages than the tape's rest; ";
    }
    return out;
  });
  for (const std::string& f : {src, disk, state, events}) unlink(f.c_str());
  if (r == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}

}  // namespace

namespace {

// A live run that opened the feed's cache while the feed had written nothing (it waits at its
// head), sees that feed killed and another one started under the same feed name with another
// day's tape in another disk file, reads that tape, and saves its state from its callback. The
// state records the file of the tape the run read: once the feed has ended, the state resumes
// from that file and the run delivers exactly what its file decode delivers (the state used to
// record the first cache's file, of another date, and the resumed run ended with -4 and
// "another tape date than the state's").
TEST(LiveThroughLibqv, ALiveStateRecordsTheFileOfTheTapeTheRunRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs its own mount namespace (root)";
  const std::string id = std::to_string(getpid());
  const std::string firstSrc = "/tmp/20240102.livefile" + id + ".qv1",
                    firstDisk = "/tmp/20240102.livefile" + id + "disk.qv1",
                    src = "/tmp/20240103.livefile" + id + ".qv1", disk = "/tmp/20240103.livefile" + id + "disk.qv1",
                    state = "/tmp/20240103.livefile" + id + ".qvs";
  ASSERT_TRUE(drvtest::WriteFile(firstSrc, tapebytes::Sample(6))) << firstSrc;
  ASSERT_TRUE(drvtest::WriteFile(src, tapebytes::Sample(12, 51502))) << src;  // 2024-01-03
  const std::string r = InPrivateTmpfs("/dev/shm", "64m", [&]() -> std::string {
    std::string out;
    Recorder file;
    if (RunLib(src, file) != 0) return "the file run failed";
    const std::vector<std::string> want = Comparable(file.events);
    for (int round = 0; round < 2; ++round) {
      const std::string what = "round " + std::to_string(round) + ": ";
      unlink(state.c_str());
      Child first;
      if (!first.Start({QV_FEEDSIM, "--feed", "LIVEFILE", "--source", firstSrc, "--disk", firstDisk, "--blocks", "4"}) ||
          first.ReadLine().rfind("ready ", 0) != 0)
        return what + "the first feed did not start";
      // The run waits at the first feed's head with nothing of a tape, then saves its state at
      // the head of the second feed's tape once it has read blocks of it.
      std::atomic<bool> waitedEmpty{false}, atHead{false}, saved{false};
      std::atomic<int> messages{0};  // anything of a tape
      Recorder saver;
      saver.decide = [&](const Ev& e, const YarmicSystem*) {
        if (e.type != QvMSG_STATUS || e.interval != 0 || e.status == QvCORESTATUS_TAPEOPEN) ++messages;
        if (e.text == "Wait for YarmicAccess,0,500") {
          if (messages == 0) waitedEmpty = true;
          if (messages > 0 && !atHead.exchange(true)) drvtest::Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS);
        }
        if (e.status == QvCORESTATUS_SAVING_STATE && e.data == QvCSSAVESTATE_COMPLETE) {
          saved = true;
          return 9;
        }
        return 0;
      };
      int saverResult = 0;
      std::thread run([&] { saverResult = RunLib("LIVEFILE", saver); });
      for (const uint64_t end = NowMs() + 20000; !waitedEmpty && NowMs() < end;) usleep(10000);
      first.Send("die");
      first.Wait();
      Child feed;
      const bool started =
          feed.Start({QV_FEEDSIM, "--feed", "LIVEFILE", "--source", src, "--disk", disk, "--blocks", "4"}) &&
          feed.ReadLine().rfind("ready ", 0) == 0;
      if (started) {
        Ask(feed, "write 5");
        for (const uint64_t end = NowMs() + 20000; !atHead && NowMs() < end;) usleep(10000);
        Ask(feed, "write 1");
      }
      run.join();
      if (!started) return what + "the second feed did not start";
      if (!waitedEmpty) out += what + "the run did not wait at the first feed's head; ";
      if (!saved || saverResult != 9) {
        EndFeed(feed);
        std::string seen;
        for (const Ev& e : saver.events)
          if (e.type == QvMSG_STATUS && e.interval == 0 && seen.size() < 600) seen += " | " + e.text;
        return out + what + "no state saved (" + std::to_string(saverResult) + "):" + seen;
      }
      // The rest of the tape to its file, then the feed ends (its cache goes).
      for (int i = 0; i < 100 && Ask(feed, "write 1").rfind("ok", 0) == 0; ++i) {
      }
      EndFeed(feed);
      Recorder resumed;
      const int result = RunLib(state, resumed, 30000);
      const std::string last = resumed.events.empty() ? "" : resumed.events.back().text;
      std::vector<std::string> got = Comparable(saver.events);
      const std::vector<std::string> after = Comparable(resumed.events);
      got.insert(got.end(), after.begin(), after.end());
      if (result != 0 || last != "Complete,0,0") out += what + std::to_string(result) + " " + last + "; ";
      if (got != want) out += what + "not the tape's messages; ";
      shm_unlink("/QvSTC_LIVEFILE.MMF");  // the killed feed's cache, if the second one left it
    }
    return out;
  });
  for (const std::string& f : {firstSrc, firstDisk, src, disk, state}) unlink(f.c_str());
  if (r == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}

}  // namespace
