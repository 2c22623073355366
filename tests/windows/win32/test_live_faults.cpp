// Live runs of YarmicAPI64.dll under wine as an unlucky operator meets them: the Windows test
// feed (qv_feedsim_win, a second wine process) writes the shared tape cache from a tape the Linux
// tree's tape writer made (QV_TEST_TAPE), and its files or the feed itself go wrong:
//   - its disk file is cut or damaged while the ring is already past the reader: the run never
//     hangs silently, delivers nothing that is not the tape, reports its waits and ends with -4
//     and an ERROR status that names the file and the reason;
//   - the feed dies mid-tape and comes back writing the same tape into another folder: the run
//     follows it and gives exactly the file run's messages;
//   - the feed comes back serving another tape under the same path (QV_TEST_OTHER_TAPE: another
//     session of the same name, date and permission set): not one of its messages is delivered,
//     the run ends with -4 and a status that says the cache holds another tape;
//   - the writer stalls in the middle of a block and stays alive: the run reports the wait, so a
//     callback that wants to stop can;
//   - a live state is resumed while the feed serves another tape of the same name: from the tape
//     file the state recorded when that is the tape, else -4 with the reason.
// Every run is compared with the file run of the same tape. No timing is asserted: every wait is
// bounded generously, and a run that does not end in time is stopped and fails the test.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/windows/win32/live_runs.h"

using namespace qvwintest;

namespace {

using Feed = QvFeedProcess;

constexpr uint32_t kBlock = 65536;
constexpr int kStallStop = 42;

// What a run delivered: the digest of every message other than status reports, the waiting
// reports (StatusData and second value), the texts of the ERROR statuses.
struct Recorder : LiveRecord {
  std::vector<std::pair<uint32_t, uint32_t>> waits;
  std::vector<std::string> errors;
  std::atomic<uint32_t> lastWaitValue{0};
  uint32_t completes = 0;
  // Stop with kStallStop at the first waiting report with this second value once messages came.
  uint32_t stopAtWait = UINT32_MAX;
  // A one-pass state file asked for after this many messages.
  std::string saveName;
  size_t saveAfter = 0;
  int saveResult = -100;
  size_t capturedAt = SIZE_MAX;

  bool Waited(uint32_t data, uint32_t value) const {
    for (const auto& w : waits)
      if (w.first == data && w.second == value) return true;
    return false;
  }
  // The waiting reports, for a failure's text: "data,value" each.
  std::string WaitsText() const {
    std::string t = std::to_string(waits.size()) + " waiting reports:";
    for (size_t i = 0; i < waits.size() && i < 40; ++i)
      t += " " + std::to_string(waits[i].first) + "," + std::to_string(waits[i].second);
    return t;
  }
  static int QV_STDCALL Callback(const YarmicSystem* s, const YarmicMessage* m);
};

using Fixture = LiveRunTest<Recorder>;

int QV_STDCALL Recorder::Callback(const YarmicSystem* s, const YarmicMessage* m) {
  Recorder& r = *Fixture::current;
  r.system = s;
  if (r.stop) return 99;
  if (m->MessageType == QvMSG_STATUS) {
    const char* text = s->StatusDisplay ? s->StatusDisplay : "";
    if (s->Status == QvCORESTATUS_WAITFORCOREACCESS) {
      // "Wait for YarmicAccess,<StatusData>,<second value>".
      const char* comma = std::strchr(text, ',');
      char* end = nullptr;
      const uint32_t data = comma ? uint32_t(std::strtoul(comma + 1, &end, 10)) : UINT32_MAX;
      const uint32_t value = end && *end == ',' ? uint32_t(std::strtoul(end + 1, nullptr, 10)) : UINT32_MAX;
      r.waits.emplace_back(data, value);
      r.lastWaitValue = value;
      if (value == r.stopAtWait && r.messages > 0) return kStallStop;
    } else if (s->Status == QvCORESTATUS_ERROR) {
      r.errors.push_back(text);
    } else if (s->Status == QvCORESTATUS_COMPLETE) {
      ++r.completes;
    } else if (s->Status == QvCORESTATUS_SAVING_STATE && s->StatusData == QvCSSAVESTATE_CAPTURE) {
      r.capturedAt = r.digests.size();
    }
    return 0;
  }
  r.Take(s, m);
  if (!r.saveName.empty() && r.digests.size() == r.saveAfter)
    r.saveResult = r.api->SaveState(r.saveName.c_str(), QvSAVESTATE_ONEPASS);
  return 0;
}

bool IsPrefix(const std::vector<uint64_t>& part, const std::vector<uint64_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool AnyContains(const std::vector<std::string>& texts, const std::string& a, const std::string& b = "") {
  for (const auto& t : texts)
    if (t.find(a) != std::string::npos && t.find(b) != std::string::npos) return true;
  return false;
}

std::string Join(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  return all;
}

// Cuts a file (held open by its feed, which shares it) to `size` bytes.
bool Cut(const std::string& path, uint64_t size) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(size);
  const bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return ok;
}

// Turns one byte of a file over.
bool Damage(const std::string& path, uint64_t offset) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED o{};
  o.Offset = DWORD(offset);
  o.OffsetHigh = DWORD(offset >> 32);
  uint8_t b = 0;
  DWORD n = 0;
  bool ok = ReadFile(h, &b, 1, &n, &o) && n == 1;
  b = uint8_t(~b);
  ok = ok && WriteFile(h, &b, 1, &n, &o) && n == 1;
  CloseHandle(h);
  return ok;
}

class LiveFaults : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* other = std::getenv("QV_TEST_OTHER_TAPE");
    if (other) other_ = other;
    ASSERT_GE(FileSize(tape_) / kBlock, 8u) << "the test tape is too short for the mid-tape cases";
  }

  // A run not over in 180 s fails.
  int Watched(const std::string& name, Recorder* r, Feed* feedToKill = nullptr) {
    return Fixture::Watched(name, r, feedToKill, 180);
  }

  // A folder of its own beside the tape.
  std::string Folder(const std::string& name) const {
    const std::string f = dir_ + "\\" + name;
    CreateDirectoryA(f.c_str(), nullptr);
    return f;
  }

  // Waits (bounded) until the file holds `size` bytes.
  static bool WaitForSize(const std::string& path, uint64_t size) {
    for (int i = 0; i < 2400 && FileSize(path) < size; ++i) Sleep(50);
    return FileSize(path) >= size;
  }

  // Kills the feed once the run has decoded a quarter of the tape (the feed hangs in block 6, so
  // the kill comes mid-tape), then waits until the run has found the feed gone (a waiting report
  // of a failed reopen, 501).
  void KillMidTape(Feed* feed, Recorder* r) {
    const uint32_t total = uint32_t(FileRun().digests.size());
    for (int i = 0; i < 4800 && r->messages < total / 4 && !r->stop; ++i) Sleep(25);
    feed->Kill();
    r->lastWaitValue = 0;
    for (int i = 0; i < 4800 && r->lastWaitValue != 501 && !r->stop; ++i) Sleep(25);
  }

  std::string other_;
};

// The feed has written the whole tape (the ring of 2 is past the reader) and its disk file is then
// cut to three whole blocks or inside block 1, or a byte of block 3 is turned over: the run reports
// its wait at the disk file every 2 s, delivers nothing that is not the tape (with a damaged block,
// the blocks before it), and ends with -4 after one ERROR status naming the file and the reason.
TEST_F(LiveFaults, DiskFileCutOrDamagedBehindTheRingEndsTheRunWithTheReason) {
  struct Case {
    const char* what;
    int cache;
    uint64_t cutTo;      // 0: not cut
    int64_t damageAt;    // -1: not damaged
    const char* reason;  // a part of the ERROR status's text
  };
  const Case cases[] = {
      {"cut to three blocks", 1, 3 * kBlock, -1, "fewer than the"},
      {"cut inside block 1", 2, 100000, -1, "fewer than the"},
      {"block 3 damaged", 3, 0, 3 * int64_t(kBlock) + 4321, "block 3 fails its check"},
  };
  const Recorder& file = FileRun();
  ASSERT_GT(file.digests.size(), 1000u);
  const uint64_t whole = FileSize(tape_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disk = Folder("cut" + std::to_string(c.cache)) + "\\20240102.session.qv1";
    DeleteFileA(disk.c_str());  // its size tells when the feed has written the tape
    Feed feed;
    ASSERT_TRUE(feed.Start(FeedArgs(c.cache, disk) + " --ring 2 --mode 2 --pre 100000 --linger 120000"));
    ASSERT_TRUE(WaitForSize(disk, whole));
    Sleep(200);  // the feed's last words (its written size) are set right after its last bytes
    if (c.cutTo) {
      ASSERT_TRUE(Cut(disk, c.cutTo));
    }
    if (c.damageAt >= 0) {
      ASSERT_TRUE(Damage(disk, uint64_t(c.damageAt)));
    }
    Recorder live;
    const int result = Watched(std::to_string(c.cache), &live, &feed);
    EXPECT_EQ(result, QvAPIERR_OPEN_TAPE_FILE_FAILED);
    EXPECT_EQ(live.completes, 0u);
    EXPECT_TRUE(IsPrefix(live.digests, file.digests)) << live.digests.size() << " of " << file.digests.size();
    if (c.damageAt >= 0) {
      EXPECT_GT(live.digests.size(), 0u);  // the blocks before the damaged one
      EXPECT_LT(live.digests.size(), file.digests.size());
    }
    EXPECT_TRUE(AnyContains(live.errors, "tape file on disk " + disk + ": ", c.reason)) << Join(live.errors);
    EXPECT_TRUE(live.Waited(QvCSRUNMODE_SRC_ACCESS_FILE, 2000)) << live.WaitsText();
  }
}

// The feed dies in block 6 and is started again with the same tape, the same date and file name,
// but writing into another folder (from block 0, paced; or all at once, so that the ring is past
// the run): the run checks that the new feed holds its tape and reads on from wherever it now
// writes, giving exactly the file run's messages and COMPLETE.
TEST_F(LiveFaults, FeedRestartedIntoAnotherFolderIsFollowed) {
  const Recorder& file = FileRun();
  const std::string pace[] = {" --ring 4 --pace 10", " --ring 2 --pre 100000"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int cache = 4 + round;
    const std::string first = Folder("first" + std::to_string(round)) + "\\20240102.session.qv1";
    const std::string moved = Folder("moved" + std::to_string(round)) + "\\20240102.session.qv1";
    auto feed = std::make_unique<Feed>();
    ASSERT_TRUE(
        feed->Start(FeedArgs(cache, first) + " --ring 4 --pace 10 --chunks 4 --die-in 6 --linger 120000"));
    Recorder live;
    Feed restarted;
    std::thread killer([&] {
      KillMidTape(feed.get(), &live);
      restarted.Start(FeedArgs(cache, moved) + pace[round] + " --linger 120000");
    });
    const int result = Watched(std::to_string(cache), &live, &restarted);
    killer.join();
    EXPECT_EQ(fileResult_, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(live.digests.size(), file.digests.size());
    EXPECT_TRUE(live.digests == file.digests);
    EXPECT_EQ(live.completes, 1u);
    EXPECT_TRUE(live.errors.empty()) << Join(live.errors);
  }
}

// The feed dies in block 6 and comes back serving another tape under the same disk path (same
// date and permission set, other content): not one of its messages reaches the callback; the run
// ends with -4 after an ERROR status that says the cache holds another tape.
TEST_F(LiveFaults, FeedRestartedWithAnotherTapeAtTheSamePathIsRefused) {
  if (other_.empty()) GTEST_SKIP() << "QV_TEST_OTHER_TAPE not set";
  const Recorder& file = FileRun();
  const std::string disk = Folder("same") + "\\20240102.session.qv1";
  auto feed = std::make_unique<Feed>();
  ASSERT_TRUE(feed->Start(FeedArgs(6, disk) + " --ring 4 --pace 10 --chunks 4 --die-in 6 --linger 120000"));
  Recorder live;
  Feed restarted;
  std::thread killer([&] {
    KillMidTape(feed.get(), &live);
    restarted.Start(FeedArgs(6, disk, other_) + " --ring 4 --pace 10 --linger 120000");
  });
  const int result = Watched("6", &live, &restarted);
  killer.join();
  EXPECT_EQ(result, QvAPIERR_OPEN_TAPE_FILE_FAILED);
  EXPECT_GT(live.digests.size(), 0u);
  EXPECT_TRUE(IsPrefix(live.digests, file.digests)) << live.digests.size() << " of " << file.digests.size();
  EXPECT_EQ(live.completes, 0u);
  EXPECT_TRUE(AnyContains(live.errors, "tape cache 6 holds another tape: ")) << Join(live.errors);
}

// The writer stops in the middle of block 6 and stays alive: the run reports its wait (0, 500)
// while nothing comes, so the callback, which stops at that report, ends the run with its value.
TEST_F(LiveFaults, StalledWriterIsReportedSoTheCallbackCanStop) {
  const Recorder& file = FileRun();
  const std::string disk = Folder("stall") + "\\20240102.session.qv1";
  Feed feed;
  ASSERT_TRUE(feed.Start(FeedArgs(7, disk) + " --ring 4 --pace 10 --chunks 4 --die-in 6 --linger 120000"));
  Recorder live;
  live.stopAtWait = 500;
  const int result = Watched("7", &live, &feed);
  EXPECT_EQ(result, kStallStop);
  EXPECT_GT(live.digests.size(), 0u);
  EXPECT_LT(live.digests.size(), file.digests.size());
  EXPECT_TRUE(IsPrefix(live.digests, file.digests));
  EXPECT_EQ(live.completes, 0u);
  EXPECT_TRUE(live.Waited(0, 500)) << live.WaitsText();
}

// A live run saved halfway is resumed while its feed serves another tape of the same file name,
// or while no feed runs: from the tape file the state recorded when that still holds the run's
// tape (the rest of the file run, COMPLETE), else -4 with an ERROR status that names the path and
// the reason, and not one message.
TEST_F(LiveFaults, ResumedLiveStateChecksTheTapeItsFeedServes) {
  if (other_.empty()) GTEST_SKIP() << "QV_TEST_OTHER_TAPE not set";
  const Recorder& file = FileRun();
  const std::string own = Folder("own") + "\\20240102.session.qv1";
  const std::string elsewhere = Folder("elsewhere") + "\\20240102.session.qv1";
  const std::string state = dir_ + "\\live.qvs";
  Recorder saving;
  {
    Feed feed;
    ASSERT_TRUE(feed.Start(FeedArgs(8, own) + " --ring 4 --pace 5 --linger 120000"));
    saving.saveName = state;
    saving.saveAfter = file.digests.size() / 2;
    EXPECT_EQ(Watched("8", &saving, &feed), 0);
  }
  ASSERT_EQ(saving.saveResult, 0);
  ASSERT_NE(saving.capturedAt, SIZE_MAX);
  const std::vector<uint64_t> rest(file.digests.begin() + std::ptrdiff_t(saving.capturedAt), file.digests.end());
  const std::string ownBytes = ReadAll(tape_), otherBytes = ReadAll(other_);
  struct Case {
    const char* what;
    const char* feedDisk;  // where a feed writes the other tape (null: no feed)
    bool ownIsTheTape;     // the recorded path holds the run's tape (else the other tape)
    const char* reason;    // the ERROR status's text, when the run is refused
  };
  const Case cases[] = {
      {"a feed serves the other tape in another folder", elsewhere.c_str(), true, nullptr},
      {"no feed", nullptr, true, nullptr},
      {"a feed serves the other tape at the recorded path", own.c_str(), false, "tape cache 8 holds another tape: "},
      {"no feed, the other tape at the recorded path", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(elsewhere.c_str());
    ASSERT_TRUE(WriteAll(own, c.ownIsTheTape ? ownBytes : otherBytes));
    Feed feed;
    if (c.feedDisk) {
      if (c.feedDisk == own) DeleteFileA(own.c_str());
      ASSERT_TRUE(feed.Start(FeedArgs(8, c.feedDisk, other_) + " --ring 4 --pre 100000 --linger 120000"));
      ASSERT_TRUE(WaitForSize(c.feedDisk, otherBytes.size()));  // the feed's objects are there
    }
    Recorder resumed;
    const int result = Watched(state, &resumed, &feed);
    if (c.reason) {
      EXPECT_EQ(result, QvAPIERR_OPEN_TAPE_FILE_FAILED);
      EXPECT_TRUE(resumed.digests.empty()) << resumed.digests.size();
      EXPECT_EQ(resumed.completes, 0u);
      EXPECT_TRUE(AnyContains(resumed.errors, c.reason, own + ": ")) << Join(resumed.errors);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(resumed.digests.size(), rest.size());
      EXPECT_TRUE(resumed.digests == rest);
      EXPECT_EQ(resumed.completes, 1u);
      EXPECT_TRUE(resumed.errors.empty()) << Join(resumed.errors);
    }
  }
  DeleteFileA(state.c_str());
}

}  // namespace
