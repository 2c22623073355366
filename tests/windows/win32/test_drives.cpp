// Drives, listings and the Windows file loop of YarmicAPI64.dll, in a private wine prefix whose
// drives are fixture folders only (tests/windows/win32/drives-test.sh makes it): C: the prefix's
// own drive (this program and the DLL in C:\qvtest), D: and G: fixed, E: removable, F: network.
//
// - Tape listings: fixed drives only, removable and network drives by the flags, the master-tapes
//   folder with the sign bit, permission sets from the names, a stopping callback counted.
// - Library listing: only decoders (read from the export table before loading), the option
//   library and a library that exports no decoder never loaded; reparse points and too deep or
//   too long paths skipped.
// - A resumed run whose tape moved to another fixed drive finds it by date and permission set;
//   a state resumes only its own tape, from any folder, and the drive search checks every tape
//   it finds; a tape swapped in at the path after the check is never read.
// - The file loop: missing and damaged tapes, a stop, a restart, the waiting status of a tape
//   that grows, cut short by sYarmicSignalWaitEvent.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "YarmicAPI_Wrapper.h"
#include "tests/windows/win32/feed_process.h"
#include "tests/windows/digest/qv_session_digest.h"
#include "tests/windows/win32/dll_test_util.h"

using namespace qvwintest;

namespace {

using Feed = QvFeedProcess;
// The drives test copies the feed into the prefix's own C: drive.
const char kFeedProgram[] = "C:\\qvtest\\qv_feedsim_win.exe";

YarmicClass* g_api = nullptr;
std::string g_tape;  // C:\qvtest\20240102.session.qv1

void MakeDirs(const std::string& path) {
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Tape listings

struct TapeList {
  std::vector<std::string> paths;
  std::vector<YarmicTapeFile> records;
  int stopAt = 0;  // 1-based record whose callback returns 1
};
int QV_STDCALL OnTape(void* param, const YarmicTapeFile* t) {
  auto* l = static_cast<TapeList*>(param);
  l->paths.push_back(t->PathnameStrZ);
  l->records.push_back(*t);
  return int(l->paths.size()) == l->stopAt ? 1 : 0;
}

TEST(Listings, TapesByDriveTypeAndFlags) {
  const std::vector<std::string> files = {
      "C:\\YarmicData\\20240107.abc@d.qv1",
      "D:\\YarmicData\\20240105.gq.qv1",
      "D:\\YarmicData\\notes.a.qv1",
      "E:\\YarmicData\\20240108.e.qv1",
      "F:\\YarmicData\\20240109.f.qv1",
      "E:\\YarmicServer\\MasterTapes\\20240110.m.qv1",
      "F:\\YarmicServer\\MasterTapes\\20240111.n.qv1",
  };
  for (const auto& f : files) {
    MakeDirs(f.substr(0, f.find_last_of('\\')));
    WriteAll(f, std::string(1000, 'x'));
  }
  MakeDirs("D:\\YarmicData\\20240106.dir.qv1");  // a folder named like a tape
  const std::string c = files[0], d = files[1], e = files[3], f = files[4], em = files[5], fm = files[6];
  // The script adds D:\YarmicData\20240112.<long>.qv1, whose path does not fit the record.
  const struct {
    unsigned flags;
    std::vector<std::string> want;
  } cases[] = {
      {0, {c, d}},
      {QvLTF_SEARCH_REMOVEABLE, {c, d, e}},
      {QvLTF_SEARCH_NETWORK, {c, d, f}},
      {QvLTF_SEARCH_NETWORK | QvLTF_SEARCH_REMOVEABLE, {c, d, e, f}},
      {0x80000000u, {c, d}},
      {0x80000002u, {c, d, e, em}},
      {0x80000003u, {c, d, e, f, em, fm}},
  };
  for (const auto& k : cases) {
    TapeList l;
    EXPECT_EQ(g_api->ListTapes(k.flags, &OnTape, &l), int(k.want.size())) << std::hex << k.flags;
    EXPECT_EQ(l.paths, k.want) << std::hex << k.flags;
  }
  TapeList l;
  ASSERT_EQ(g_api->ListTapes(0, &OnTape, &l), 2);
  const YarmicTapeFile& gq = l.records[1];
  EXPECT_STREQ(gq.PermSet, "GQ");
  EXPECT_STREQ(l.records[0].PermSet, "ABC");  // '@' ends it
  EXPECT_EQ(gq.TapeDate.Year, 2024);
  EXPECT_EQ(gq.TapeDate.Month, 1);
  EXPECT_EQ(gq.TapeDate.Day, 5);
  EXPECT_EQ(gq.FileSize, 1000u);
  EXPECT_EQ(gq.FilenameLen, int32_t(std::strlen("20240105.gq.qv1")));
  // A stopping callback: the listing ends there, the stopping record counted.
  TapeList stop;
  stop.stopAt = 2;
  EXPECT_EQ(g_api->ListTapes(0x80000003u, &OnTape, &stop), 2);
  EXPECT_EQ(stop.paths.size(), 2u);
  for (const auto& p : files) DeleteFileA(p.c_str());
  RemoveDirectoryA("D:\\YarmicData\\20240106.dir.qv1");
}

// ---------------------------------------------------------------------------------------------
// Library listing

struct LibList {
  std::vector<YarmicAPIDLLFile> records;
  int stopAt = 0;
  int result = 0;  // what the other callbacks return
};
int QV_STDCALL OnLibrary(void* param, const YarmicAPIDLLFile* f) {
  auto* l = static_cast<LibList*>(param);
  l->records.push_back(*f);
  return int(l->records.size()) == l->stopAt ? 1 : l->result;
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

TEST(Listings, OnlyDecoderLibrariesAreLoadedAndListed) {
  LibList l;
  l.result = -1;  // a negative result goes on
  EXPECT_EQ(g_api->ListAPIDLLs(0, &OnLibrary, &l), 1);
  std::set<std::string> listed;
  for (const auto& r : l.records) {
    std::string p = Upper(r.PathnameStrZ);
    EXPECT_LT(std::strlen(r.PathnameStrZ), sizeof r.PathnameStrZ);
    EXPECT_EQ(size_t(r.PathnameLen + r.FilenameLen), std::strlen(r.PathnameStrZ));
    EXPECT_EQ(r.verMajor, 3);
    EXPECT_EQ(r.verMinor, 0);
    EXPECT_EQ(r.verBuild, 119);
    // Wine may show a link to a folder as a plain folder: then the walk goes round the loop
    // until its depth bound, and every way round names the same library.
    size_t at;
    while ((at = p.find("\\LOOP\\")) != std::string::npos) p.erase(at, 5);
    listed.insert(p);
  }
  const size_t throughLink = size_t(std::count_if(l.records.begin(), l.records.end(), [](const YarmicAPIDLLFile& r) {
    return Upper(r.PathnameStrZ).find("\\LOOP\\") != std::string::npos;
  }));
  std::printf("libraries listed: %zu, %zu of them through the link (0: the link was seen as a reparse point)\n",
              l.records.size(), throughLink);
  const std::set<std::string> want = {"C:\\QVTEST\\YARMICAPI64.DLL", "D:\\LIBS\\OK\\YARMICAPI64.DLL"};
  EXPECT_EQ(listed, want);
  // The library that exports no decoder was never loaded (its attach writes a marker).
  EXPECT_EQ(GetFileAttributesA("C:\\qvtest\\not-a-decoder-loaded"), INVALID_FILE_ATTRIBUTES);
  // A positive result stops the listing.
  LibList stop;
  stop.stopAt = 1;
  EXPECT_EQ(g_api->ListAPIDLLs(0, &OnLibrary, &stop), 1);
  EXPECT_EQ(stop.records.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Runs

struct Recorder {
  std::vector<uint64_t> digests;
  std::vector<std::string> statuses;  // StatusDisplay of every status message
  std::string permissionSet;
  int stopAt = 0, stopWith = 0;   // returns stopWith at message stopAt
  int restartAt = 0;              // returns 2 once at message stopAt
  const char* saveName = nullptr;  // a one-pass save after saveAfter messages
  size_t saveAfter = 0;
  size_t capturedAt = SIZE_MAX;
  bool stopAfterCapture = false;  // returns 5 at the first message after the CAPTURE report
  std::function<void(const YarmicSystem*)> onWait;
  bool stopOnWait = false;  // stop the run (77) at its first waiting status
  std::string tapeName;  // sYarmicGetTapeName at the first message ("<live>" + path for a live run)
};
Recorder* g_rec = nullptr;

int QV_STDCALL Record(const YarmicSystem* s, const YarmicMessage* m) {
  Recorder& r = *g_rec;
  if (m->MessageType == QvMSG_STATUS) {
    r.statuses.push_back(s->StatusDisplay ? s->StatusDisplay : "");
    if (s->Status == QvCORESTATUS_SAVING_STATE && s->StatusData == QvCSSAVESTATE_CAPTURE)
      r.capturedAt = r.digests.size();
    if (s->Status == QvCORESTATUS_WAITFORCOREACCESS && r.onWait) r.onWait(s);
    if (s->Status == QvCORESTATUS_WAITFORCOREACCESS && r.stopOnWait) return 77;
    return 0;
  }
  if (s->PermissionSet) r.permissionSet = s->PermissionSet;
  if (r.digests.empty()) {
    char name[300] = {};
    g_api->GetTapeName(name, sizeof name);
    r.tapeName = name[0] == '\0' ? std::string("<live>") + (name + 1) : std::string(name);
  }
  r.digests.push_back(qvdigest::MessageAtClock(s, m));
  const int n = int(r.digests.size());
  if (r.saveName && r.digests.size() == r.saveAfter) g_api->SaveState(r.saveName, QvSAVESTATE_ONEPASS);
  if (r.restartAt && n == r.restartAt) {
    r.restartAt = 0;
    return QvCALLBACKRETURN_RESTART;
  }
  if (r.stopAt && n == r.stopAt) return r.stopWith;
  if (r.stopAfterCapture && r.capturedAt != SIZE_MAX && r.digests.size() > r.capturedAt) return 5;
  return 0;
}

int RunTape(const std::string& name, Recorder* r) {
  g_rec = r;
  const int result = g_api->ProcessTape(name.c_str(), nullptr, 0, 0, &Record);
  g_rec = nullptr;
  return result;
}

int CountPrefix(const std::vector<std::string>& v, const std::string& prefix) {
  return int(std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

class Runs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    whole_ = new Recorder;
    wholeResult_ = RunTape(g_tape, whole_);
  }
  static void TearDownTestSuite() {
    delete whole_;
    whole_ = nullptr;
  }
  static Recorder* whole_;
  static int wholeResult_;
};
Recorder* Runs::whole_ = nullptr;
int Runs::wholeResult_ = 0;

TEST_F(Runs, MissingDamagedStoppedAndRestartedTapes) {
  ASSERT_GT(whole_->digests.size(), 1000u);
  EXPECT_EQ(whole_->statuses.back(), "Complete,0,0");
  EXPECT_EQ(CountPrefix(whole_->statuses, "Wait"), 0);
  {
    SCOPED_TRACE("missing tapes: -4 and no message; a name of digits only is a tape path too");
    for (const char* name : {"C:\\qvtest\\20240102.none.qv1", "9", "12"}) {
      Recorder r;
      EXPECT_EQ(RunTape(name, &r), QvAPIERR_OPEN_TAPE_FILE_FAILED) << name;
      EXPECT_TRUE(r.digests.empty()) << name;
    }
  }
  {
    SCOPED_TRACE("a damaged block: reported once, the run ends");
    std::string bytes = ReadAll(g_tape);
    ASSERT_GT(bytes.size(), 3u * 65536);
    bytes[65536 + 30000] = char(bytes[65536 + 30000] ^ 0x40);
    const std::string damaged = "C:\\qvtest\\20240102.damaged.qv1";
    WriteAll(damaged, bytes);
    Recorder r;
    const int result = RunTape(damaged, &r);
    EXPECT_TRUE(result == 0 || result == QvAPIERR_EXCEPTION) << result;
    EXPECT_EQ(CountPrefix(r.statuses, "Error,14,"), 1);
    EXPECT_GT(r.digests.size(), 100u);
    DeleteFileA(damaged.c_str());
  }
  {
    SCOPED_TRACE("a stop from the callback");
    Recorder r;
    r.stopAt = 100;
    r.stopWith = 77;
    EXPECT_EQ(RunTape(g_tape, &r), 77);
    EXPECT_EQ(r.digests.size(), 100u);
    EXPECT_EQ(CountPrefix(r.statuses, "Complete"), 0);
  }
  {
    SCOPED_TRACE("a restart from the callback");
    Recorder r;
    r.restartAt = 100;
    EXPECT_EQ(RunTape(g_tape, &r), wholeResult_);
    ASSERT_EQ(r.digests.size(), 100 + whole_->digests.size());
    EXPECT_TRUE(std::equal(whole_->digests.begin(), whole_->digests.end(), r.digests.begin() + 100));
    EXPECT_EQ(CountPrefix(r.statuses, "Initializing,2,"), 1);
  }
}

// A tape that grows: no wait for the file's first 512 bytes; the waits report their length from
// 200 ms on; the wait event brings the waiting status with 0 and the same wait again.
TEST_F(Runs, GrowingTapeWaitsAndTheWaitEvent) {
  const std::string bytes = ReadAll(g_tape);
  const std::string growing = "C:\\qvtest\\20240102.growing.qv1";
  WriteAll(growing, bytes.substr(0, 70000));
  Recorder r;
  std::atomic<int> phase{0};
  std::thread helper;
  std::vector<uint32_t> waits;  // second values of the waiting reports
  r.onWait = [&](const YarmicSystem* s) {
    const std::string text = s->StatusDisplay;
    const uint32_t w = uint32_t(std::strtoul(text.substr(text.find_last_of(',') + 1).c_str(), nullptr, 10));
    waits.push_back(w);
    if (w == 200 && phase == 0) {
      phase = 1;
      // Set the run's event from another thread while it waits.
      helper = std::thread([s, &phase]() {
        for (int i = 0; i < 500 && phase == 1; ++i) {
          Sleep(10);
          if (g_api->SignalWaitEvent(s, false) == 1) phase = 2;
        }
      });
    } else if (w >= 300 && (phase == 2 || w >= 1000) && phase != 3) {
      // The rest of the tape comes after the event was seen (or, if it never was, late enough
      // for the checks below to say so rather than wait for ever).
      phase = 3;
      std::ofstream out(growing, std::ios::binary | std::ios::app);
      out.write(bytes.data() + 70000, std::streamsize(bytes.size() - 70000));
    }
  };
  EXPECT_EQ(RunTape(growing, &r), wholeResult_);
  phase = 4;
  if (helper.joinable()) helper.join();
  EXPECT_EQ(r.digests, whole_->digests);
  // 200 first (no wait for the file's first 512 bytes, no report below 200); the event brings
  // one report with 0 and the same wait again, so the next report is the next step of the schedule.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], 200u);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 0u), 1);
  const auto zero = std::find(waits.begin(), waits.end(), 0u);
  ASSERT_NE(zero, waits.end());
  ASSERT_NE(zero, waits.begin());
  ASSERT_NE(zero + 1, waits.end());
  EXPECT_EQ(*(zero + 1), *(zero - 1) + 100);
  for (size_t i = 1; i < waits.size(); ++i) {
    if (waits[i] != 0 && waits[i - 1] != 0) {
      EXPECT_EQ(waits[i], waits[i - 1] + 100) << i;
    }
  }
  EXPECT_EQ(r.statuses.back(), "Complete,0,0");
  DeleteFileA(growing.c_str());
}

// A resumed run whose tape has moved to another fixed drive finds it there by its date and
// permission set, and gives the rest of the uninterrupted run; with no such tape, -4.
TEST_F(Runs, ResumedRunFindsItsMovedTapeOnAFixedDrive) {
  ASSERT_FALSE(whole_->permissionSet.empty());
  // The name's permission set reads as the session's: its letters (at most 5), else none.
  std::string perm;
  for (char ch : whole_->permissionSet) {
    if (!std::isalpha(static_cast<unsigned char>(ch)) || perm.size() == 5) break;
    perm += ch;
  }
  const std::string tag = perm.empty() ? "1" : perm;
  const std::string bytes = ReadAll(g_tape);
  MakeDirs("G:\\work");
  MakeDirs("D:\\YarmicData");
  MakeDirs("C:\\YarmicData");
  const std::string original = "G:\\work\\20240102." + tag + ".qv1";
  WriteAll(original, bytes);
  const std::string state = "C:\\qvtest\\moved.qvs";
  Recorder saving;
  saving.saveName = state.c_str();
  saving.saveAfter = whole_->digests.size() / 2;
  EXPECT_EQ(RunTape(original, &saving), wholeResult_);
  ASSERT_NE(saving.capturedAt, SIZE_MAX);
  DeleteFileA(original.c_str());

  // Decoys searched first: another permission set on C:, another date on D:.
  const std::vector<std::string> decoys = {"C:\\YarmicData\\20240102.zz.qv1", "D:\\YarmicData\\20240103." + tag + ".qv1"};
  for (const auto& p : decoys) WriteAll(p, std::string(100, '\0'));
  {
    Recorder r;
    EXPECT_EQ(RunTape(state, &r), QvAPIERR_OPEN_TAPE_FILE_FAILED);
    EXPECT_TRUE(r.digests.empty());
    EXPECT_EQ(CountPrefix(r.statuses, "LoadedState"), 1);
  }
  const std::string moved = "D:\\YarmicData\\20240102." + tag + ".qv1";
  WriteAll(moved, bytes);
  Recorder r;
  EXPECT_EQ(RunTape(state, &r), wholeResult_);
  const std::vector<uint64_t> rest(whole_->digests.begin() + std::ptrdiff_t(saving.capturedAt), whole_->digests.end());
  EXPECT_TRUE(r.digests == rest) << r.digests.size() << " of " << rest.size();
  ASSERT_FALSE(r.statuses.empty());
  EXPECT_EQ(r.statuses.front().rfind("LoadedState,", 0), 0u) << r.statuses.front();
  for (const auto& p : decoys) DeleteFileA(p.c_str());
  DeleteFileA(moved.c_str());
  DeleteFileA(state.c_str());
}

// A live run (cache 6, the feed paced) asks for a state mid-tape and is stopped at the next
// message, inside the block: the save ends without a file, after the Error status that says the
// run stopped first (the run's end used to take a state in the middle of a frame and call it
// COMPLETE: resumed, 3 messages, then Error,13 and -3). Stopped at the first message after the
// capture instead, the state resumes to exactly the rest of the uninterrupted run.
TEST_F(Runs, ALiveStateAskedForJustBeforeTheRunStopsResumesExactlyOrIsNotWritten) {
  std::string perm;
  for (char ch : whole_->permissionSet) {
    if (!std::isalpha(static_cast<unsigned char>(ch)) || perm.size() == 5) break;
    perm += ch;
  }
  if (perm.empty()) perm = "1";
  const std::string bytes = ReadAll(g_tape);
  MakeDirs("C:\\qvtest\\feed");
  const std::string state = "C:\\qvtest\\stop.qvs";
  const std::string disk = "C:\\qvtest\\feed\\20240102." + perm + ".qv1";
  for (const bool afterTheCapture : {false, true}) {
    SCOPED_TRACE(afterTheCapture ? "stopped after the capture" : "stopped at the next message");
    DeleteFileA(state.c_str());
    Recorder saving;
    saving.saveName = state.c_str();
    saving.saveAfter = whole_->digests.size() / 2 + 357;  // inside a frame and a block
    saving.stopAt = afterTheCapture ? 0 : int(saving.saveAfter) + 1;
    saving.stopWith = 5;
    saving.stopAfterCapture = afterTheCapture;
    {
      Feed feed;
      ASSERT_TRUE(feed.Start("--cache 6 --source \"" + g_tape + "\" --disk \"" + disk + "\" --ring 4 --linger 120000 --pace 5",
                             kFeedProgram));
      EXPECT_EQ(RunTape("6", &saving), 5);
    }
    if (!afterTheCapture) {
      EXPECT_EQ(CountPrefix(saving.statuses, "SavingState,"), 1);
      EXPECT_EQ(CountPrefix(saving.statuses, "SavingState,4294967295,0"), 1);
      EXPECT_EQ(CountPrefix(saving.statuses, "Error,4294967294,0,the run stopped before the state could be taken"), 1);
      EXPECT_EQ(GetFileAttributesA(state.c_str()), INVALID_FILE_ATTRIBUTES);
      continue;
    }
    ASSERT_NE(saving.capturedAt, SIZE_MAX);
    EXPECT_EQ(CountPrefix(saving.statuses, "SavingState,1,0"), 1);
    WriteAll(disk, bytes);  // the feed is gone: its tape file, whole
    Recorder r;
    EXPECT_EQ(RunTape(state, &r), wholeResult_);
    const std::vector<uint64_t> rest(whole_->digests.begin() + std::ptrdiff_t(saving.capturedAt), whole_->digests.end());
    EXPECT_TRUE(r.digests == rest) << r.digests.size() << " of " << rest.size();
  }
  DeleteFileA(state.c_str());
  DeleteFileA(disk.c_str());
}

// A live run saved mid-tape and resumed while its cache serves another day's tape goes on with
// its own tape, found on a fixed drive (the tape file its state recorded is gone), from the saved
// position: the rest of the uninterrupted run, under the found tape's name.
TEST_F(Runs, ResumedLiveRunLeavesACacheOfAnotherDayForItsOwnTape) {
  ASSERT_FALSE(whole_->permissionSet.empty());
  // The name's permission set reads as the session's: its letters (at most 5), else none.
  std::string perm;
  for (char ch : whole_->permissionSet) {
    if (!std::isalpha(static_cast<unsigned char>(ch)) || perm.size() == 5) break;
    perm += ch;
  }
  if (perm.empty()) perm = "1";
  const std::string bytes = ReadAll(g_tape);
  MakeDirs("C:\\qvtest\\feed");
  MakeDirs("D:\\YarmicData");
  const std::string state = "C:\\qvtest\\live.qvs";
  const std::string ownDisk = "C:\\qvtest\\feed\\20240102." + perm + ".qv1";
  const std::string otherDisk = "C:\\qvtest\\feed\\20240103." + perm + ".qv1";
  auto feedArgs = [&](const std::string& disk, const std::string& source = g_tape) {
    return "--cache 6 --source \"" + source + "\" --disk \"" + disk + "\" --ring 4 --linger 120000";
  };
  Recorder saving;
  {
    Feed feed;
    ASSERT_TRUE(feed.Start(feedArgs(ownDisk) + " --pace 5", kFeedProgram));
    saving.saveName = state.c_str();
    saving.saveAfter = whole_->digests.size() / 2;
    EXPECT_EQ(RunTape("6", &saving), wholeResult_);
  }
  ASSERT_NE(saving.capturedAt, SIZE_MAX);
  EXPECT_EQ(saving.tapeName, "<live>" + ownDisk);

  const std::string own = "D:\\YarmicData\\20240102." + perm + ".qv1";
  WriteAll(own, bytes);
  DeleteFileA(ownDisk.c_str());
  Recorder r;
  {
    Feed other;
    ASSERT_TRUE(other.Start(feedArgs(otherDisk, "C:\\qvtest\\20240103.nextday.qv1"), kFeedProgram));
    for (int i = 0; i < 600 && FileSize(otherDisk) == 0; ++i) Sleep(100);  // the cache is there
    ASSERT_GT(FileSize(otherDisk), 0u);
    EXPECT_EQ(RunTape(state, &r), wholeResult_);
  }
  const std::vector<uint64_t> rest(whole_->digests.begin() + std::ptrdiff_t(saving.capturedAt), whole_->digests.end());
  EXPECT_TRUE(r.digests == rest) << r.digests.size() << " of " << rest.size();
  EXPECT_EQ(r.tapeName, own);
  ASSERT_FALSE(r.statuses.empty());
  EXPECT_EQ(r.statuses.front().rfind("LoadedState,", 0), 0u) << r.statuses.front();
  EXPECT_EQ(CountPrefix(r.statuses, "Complete"), 1);

  // A cache that serves the session's own tape (its date, its permission set as written in the
  // name) keeps the run, though the tape is on a fixed drive too.
  const std::string& text = whole_->permissionSet;
  const std::string sameDisk = "C:\\qvtest\\feed\\20240102." + text + ".qv1";
  const bool nameable = text.size() <= 7 && text.find_first_of("._\\/:*?\"<>|") == std::string::npos;
  if (nameable) {
    Recorder again;
    {
      Feed same;
      ASSERT_TRUE(same.Start(feedArgs(sameDisk), kFeedProgram));
      for (int i = 0; i < 600 && FileSize(sameDisk) == 0; ++i) Sleep(100);
      ASSERT_GT(FileSize(sameDisk), 0u);
      EXPECT_EQ(RunTape(state, &again), wholeResult_);
    }
    EXPECT_TRUE(again.digests == rest) << again.digests.size() << " of " << rest.size();
    EXPECT_EQ(again.tapeName, "<live>" + ownDisk);  // the saved name: the run stays with the cache
  }
  for (const auto& p : {own, ownDisk, otherDisk, sameDisk, state}) DeleteFileA(p.c_str());
}

// ---------------------------------------------------------------------------------------------
// A resumed run's tape is checked before its first message

// Tapes besides the session (drives-test.sh writes them): another session of the same day and
// permission set, longer than the session, and a session of the next day.
const char kOtherTape[] = "C:\\qvtest\\20240102.other.qv1";
const char kNextDayTape[] = "C:\\qvtest\\20240103.nextday.qv1";

// A tape name's permission-set part that reads as the session's: its letters (at most 5), else "1".
std::string NameTag(const std::string& permissionSet) {
  std::string tag;
  for (char ch : permissionSet) {
    if (!std::isalpha(static_cast<unsigned char>(ch)) || tag.size() == 5) break;
    tag += ch;
  }
  return tag.empty() ? "1" : tag;
}

// A resumed run refused before its first message: -4, LoadedState, then one Error status that
// names the path and the reason.
void ExpectRefused(int result, const Recorder& r, const std::string& path, const std::string& reason) {
  EXPECT_EQ(result, QvAPIERR_OPEN_TAPE_FILE_FAILED);
  EXPECT_TRUE(r.digests.empty()) << r.digests.size() << " messages";
  ASSERT_EQ(r.statuses.size(), 2u) << r.statuses.back();
  EXPECT_EQ(r.statuses[0].rfind("LoadedState,", 0), 0u) << r.statuses[0];
  EXPECT_EQ(r.statuses[1], "Error,4294967292,0," + path + ": " + reason);
}

// A state saved from a tape named relative to the run's folder resumes that tape from any other
// folder (whatever lies there under the tape's name), and only that tape: before the first
// message the file at the saved path is checked, and another tape there (of the same day, as
// long as the saved one, of another day) or the tape cut before the saved position gives -4 and
// one Error that names the path and the reason.
TEST_F(Runs, AStateResumesOnlyItsOwnTapeFromAnyFolder) {
  const std::string bytes = ReadAll(g_tape), other = ReadAll(kOtherTape), nextDay = ReadAll(kNextDayTape);
  ASSERT_GT(other.size(), bytes.size());
  ASSERT_GT(nextDay.size(), 3u * 65536);
  const std::string sameLength = other.substr(0, bytes.size());
  const std::string cut = bytes.substr(0, 65536 + 100);
  const std::string name = "20240102." + NameTag(whole_->permissionSet) + ".qv1";
  MakeDirs("C:\\qvtest\\saved");
  MakeDirs("C:\\qvtest\\elsewhere");
  const std::string saved = "C:\\qvtest\\saved\\" + name, here = "C:\\qvtest\\elsewhere\\" + name;
  const std::string state = "C:\\qvtest\\relative.qvs";
  char home[MAX_PATH] = {};
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, home), 0u);
  WriteAll(saved, bytes);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\qvtest\\saved"));
  Recorder saving;
  saving.saveName = state.c_str();
  saving.saveAfter = whole_->digests.size() / 2;
  EXPECT_EQ(RunTape(name, &saving), wholeResult_);
  ASSERT_NE(saving.capturedAt, SIZE_MAX);
  ASSERT_GT(saving.capturedAt, 1000u);  // saved past the cut tape's end
  const std::vector<uint64_t> rest(whole_->digests.begin() + std::ptrdiff_t(saving.capturedAt), whole_->digests.end());
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\qvtest\\elsewhere"));
  const std::string otherBytes = "other bytes than the state's tape before the saved position";
  const struct {
    const char* what;
    const std::string* atSaved;  // what lies at the saved path
    const std::string* inFolder;  // what lies under the tape's name in the current folder (null: nothing)
    std::string refusal;          // "" resumes
  } cases[] = {
      {"another tape of the same day in the current folder", &bytes, &other, ""},
      {"another day's tape in the current folder", &bytes, &nextDay, ""},
      {"the tape cut before the saved position in the current folder", &bytes, &cut, ""},
      {"another tape of the same day at the saved path", &other, nullptr, otherBytes},
      {"another tape of the same day and length at the saved path", &sameLength, nullptr, otherBytes},
      {"another day's tape at the saved path", &nextDay, nullptr, "another tape date than the state's"},
      {"the tape cut before the saved position at the saved path", &cut, &bytes,
       "the tape ends before the saved position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(saved, *c.atSaved);
    if (c.inFolder)
      WriteAll(here, *c.inFolder);
    else
      DeleteFileA(here.c_str());
    Recorder r;
    r.stopOnWait = true;  // a tape that looks still written would be waited on for ever
    const int result = RunTape(state, &r);
    if (c.refusal.empty()) {
      EXPECT_EQ(result, wholeResult_);
      EXPECT_TRUE(r.digests == rest) << r.digests.size() << " of " << rest.size();
      EXPECT_EQ(r.tapeName, saved);
    } else {
      ExpectRefused(result, r, saved, c.refusal);
    }
  }
  SetCurrentDirectoryA(home);
  for (const auto& p : {saved, here, state}) DeleteFileA(p.c_str());
}

// The drive search of a resumed run whose tape is gone looks at the tapes named for its date and
// permission set and checks each before the first message: another day's tape under that name
// or the tape cut before the saved position is passed over, the first that is the session's tape
// wins, and with none the run ends with -4 and one Error naming the first tape found wanting.
TEST_F(Runs, TheDriveSearchChecksEveryTapeItFinds) {
  const std::string bytes = ReadAll(g_tape), other = ReadAll(kOtherTape), nextDay = ReadAll(kNextDayTape);
  const std::string sameLength = other.substr(0, bytes.size());
  const std::string cut = bytes.substr(0, 65536 + 100);
  const std::string name = "20240102." + NameTag(whole_->permissionSet) + ".qv1";
  for (const char* d : {"C:\\YarmicData", "D:\\YarmicData", "G:\\YarmicData", "G:\\work"}) MakeDirs(d);
  const std::string original = "G:\\work\\" + name, state = "C:\\qvtest\\gone.qvs";
  WriteAll(original, bytes);
  Recorder saving;
  saving.saveName = state.c_str();
  saving.saveAfter = whole_->digests.size() / 2;
  EXPECT_EQ(RunTape(original, &saving), wholeResult_);
  ASSERT_GT(saving.capturedAt, 1000u);
  ASSERT_NE(saving.capturedAt, SIZE_MAX);
  DeleteFileA(original.c_str());
  const std::vector<uint64_t> rest(whole_->digests.begin() + std::ptrdiff_t(saving.capturedAt), whole_->digests.end());
  // Fixed drives are searched C:, D:, G:.
  const std::string onC = "C:\\YarmicData\\" + name, onD = "D:\\YarmicData\\" + name, onG = "G:\\YarmicData\\" + name;
  const struct {
    const char* what;
    std::vector<std::pair<std::string, const std::string*>> files;
    std::string found;    // the tape the run goes on with ("" none)
    std::string refusal;  // then the Error's path and reason
  } cases[] = {
      {"another day's tape on C:, the tape cut before the saved position on D:",
       {{onC, &nextDay}, {onD, &cut}}, "", onC + ": another tape date than the state's"},
      {"the tape cut on C:, another tape of the same day and length on D:",
       {{onC, &cut}, {onD, &sameLength}}, "", onC + ": the tape ends before the saved position"},
      {"another day's tape on C:, another tape of the same day on D:, the tape itself on G:",
       {{onC, &nextDay}, {onD, &other}, {onG, &bytes}}, onG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : {onC, onD, onG}) DeleteFileA(p.c_str());
    for (const auto& f : c.files) WriteAll(f.first, *f.second);
    Recorder r;
    r.stopOnWait = true;
    const int result = RunTape(state, &r);
    if (c.found.empty()) {
      const size_t colon = c.refusal.find(": ");
      ExpectRefused(result, r, c.refusal.substr(0, colon), c.refusal.substr(colon + 2));
    } else {
      EXPECT_EQ(result, wholeResult_);
      EXPECT_TRUE(r.digests == rest) << r.digests.size() << " of " << rest.size();
      EXPECT_EQ(r.tapeName, c.found);
    }
  }
  for (const auto& p : {onC, onD, onG, state}) DeleteFileA(p.c_str());
}

// The file a resumed run reads is the file it checked: while a process on the host keeps swapping
// the file at the saved path (a hard link renamed over it; drives-test.sh runs swap-files.py)
// between the session's tape and another tape of the same day, permission set and length, every
// resume gives exactly the rest of the uninterrupted run, or ends with -4 and one Error that names
// the path and the reason before any message. A tape swapped in after the check and before the
// run opens it is never read.
TEST_F(Runs, ATapeSwappedInAfterTheCheckIsNeverRead) {
  const std::string bytes = ReadAll(g_tape), other = ReadAll(kOtherTape);
  ASSERT_GT(other.size(), bytes.size());
  const std::string name = "20240102." + NameTag(whole_->permissionSet) + ".qv1";
  MakeDirs("C:\\qvtest\\swap");
  const std::string saved = "C:\\qvtest\\swap\\" + name, state = "C:\\qvtest\\swap.qvs";
  const std::string ownCopy = "C:\\qvtest\\swap\\own.bytes", otherCopy = "C:\\qvtest\\swap\\other.bytes";
  const std::string go = "C:\\qvtest\\swap-go", running = "C:\\qvtest\\swap-running";
  WriteAll(saved, bytes);
  WriteAll(ownCopy, bytes);
  WriteAll(otherCopy, other.substr(0, bytes.size()));
  Recorder saving;
  saving.saveName = state.c_str();
  saving.saveAfter = whole_->digests.size() / 2;
  EXPECT_EQ(RunTape(saved, &saving), wholeResult_);
  ASSERT_NE(saving.capturedAt, SIZE_MAX);
  const std::vector<uint64_t> rest(whole_->digests.begin() + std::ptrdiff_t(saving.capturedAt), whole_->digests.end());
  auto exists = [](const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; };
  // The swapper's request, whole under its name at once.
  WriteAll(go + ".new", "swap/" + name + "\nswap/other.bytes\nswap/own.bytes\n");
  ASSERT_TRUE(MoveFileExA((go + ".new").c_str(), go.c_str(), MOVEFILE_REPLACE_EXISTING));
  for (int i = 0; i < 500 && !exists(running); ++i) Sleep(20);
  if (!exists(running)) {
    DeleteFileA(go.c_str());
    GTEST_SKIP() << "no swapper on the host (run through drives-test.sh)";
  }
  const std::string refusal =
      "Error,4294967292,0," + saved + ": other bytes than the state's tape before the saved position";
  int resumed = 0, refused = 0;
  for (int round = 0; round < 30; ++round) {
    Recorder r;
    r.stopOnWait = true;  // another tape read from the saved position could look still written
    const int result = RunTape(state, &r);
    if (result == wholeResult_ && r.digests == rest) {
      ++resumed;
      continue;
    }
    if (result == QvAPIERR_OPEN_TAPE_FILE_FAILED && r.digests.empty() && r.statuses.size() == 2 &&
        r.statuses[0].rfind("LoadedState,", 0) == 0 && r.statuses[1] == refusal) {
      ++refused;
      continue;
    }
    ADD_FAILURE() << "round " << round << ": result " << result << ", " << r.digests.size() << " messages of "
                  << rest.size() << ", the last status: " << (r.statuses.empty() ? "" : r.statuses.back());
    break;
  }
  DeleteFileA(go.c_str());
  for (int i = 0; i < 500 && exists(running); ++i) Sleep(20);
  EXPECT_FALSE(exists(running)) << "the swapper did not stop";
  std::printf("[ swapped: %d resumed, %d refused ]\n", resumed, refused);
  for (const auto& p : {saved, ownCopy, otherCopy, state}) DeleteFileA(p.c_str());
  RemoveDirectoryA("C:\\qvtest\\swap");
}

// A save asked for at the tape's last message is carried out when the run ends.
TEST_F(Runs, ASaveAskedForAtTheEndIsWritten) {
  const std::string state = "C:\\qvtest\\at-end.qvs";
  DeleteFileA(state.c_str());
  Recorder r;
  r.saveName = state.c_str();
  r.saveAfter = whole_->digests.size();
  EXPECT_EQ(RunTape(g_tape, &r), wholeResult_);
  EXPECT_EQ(CountPrefix(r.statuses, "SavingState,0,"), 1);  // CAPTURE
  EXPECT_EQ(CountPrefix(r.statuses, "SavingState,1,"), 1);  // COMPLETE
  EXPECT_NE(GetFileAttributesA(state.c_str()), INVALID_FILE_ATTRIBUTES);
  // It resumes after the last message: nothing more, the tape completes.
  Recorder again;
  EXPECT_EQ(RunTape(state, &again), wholeResult_);
  EXPECT_TRUE(again.digests.empty());
  DeleteFileA(state.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* tape = std::getenv("QV_TEST_TAPE");
  if (!tape) {
    std::fprintf(stderr, "QV_TEST_TAPE names no tape\n");
    return 1;
  }
  g_tape = tape;
  YarmicClass api;
  if (api.LoadYarmic(kDll) == 0) {
    std::fprintf(stderr, "%s does not load\n", kDll);
    return 1;
  }
  g_api = &api;
  return RUN_ALL_TESTS();
}
