// Saves of YarmicAPI64.dll under wine, as an unlucky operator meets them, on a tape the Linux
// tree's tape writer made (QV_TEST_TAPE; tests/windows/digest/with-host-tape.sh sets it):
// - a save named as the running tape, in every spelling, asked for midway or in the tape's last
//   block (whose save the run's final step writes after the tape is closed), in both save modes,
//   is refused and the tape is left whole;
// - a save process killed while it writes leaves the earlier state under the name whole and
//   resumable, and a later save removes what the killed one left;
// - single-byte damages all over a state file are each refused with -5 before any callback;
// - state file names as long as Windows takes them (a last part of 255 characters, a whole path
//   of 259) are saved and resumed, and a killed save of such a name is cleared up by the next.
//
// The program runs itself with --save-and-wait (a saving process that waits to be killed) and
// --resume (a resume in a fresh process).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/core/state_part_names.h"
#include "tests/windows/win32/state_runs.h"

using namespace qvwintest;

namespace {

const char kRunningTape[] = "the state file would be the running tape";

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The partial files of a state file name in its folder ("<name>.<pid>.part", "<name>.<pid>.<n>.part",
// or their shortened form for a long name).
std::vector<std::string> PartFiles(const std::string& name) {
  std::vector<std::string> out;
  const size_t cut = name.find_last_of("\\/:");
  const std::string folder = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
  const std::string base = name.substr(folder.size());
  WIN32_FIND_DATAA e;
  const HANDLE find = FindFirstFileA((folder + "*.part").c_str(), &e);
  if (find == INVALID_HANDLE_VALUE) return out;
  do
    if (statetest::IsPartOf(e.cFileName, base)) out.push_back(folder + e.cFileName);
  while (FindNextFileA(find, &e));
  FindClose(find);
  std::sort(out.begin(), out.end());
  return out;
}

class StateSaves : public StateRunTest {};

// ---------------------------------------------------------------------------------------------

// A save named as the running tape, however it is spelt, is refused when it is asked for: -2,
// then an ERROR status at the next save step (the run's final one for a request made in the last
// block, after the tape is closed), and nothing is written. A name that becomes the tape after it
// was asked for (a hard link made meanwhile) is refused at the capture: CAPTURE, the ERROR
// status, then -1. The tape is never touched.
TEST_F(StateSaves, ASaveNamedAsTheRunningTapeIsRefusedInEverySpelling) {
  const std::string base = "20240102.own.qv1";
  const std::string tape = dir_ + "\\" + base;
  ASSERT_TRUE(CopyFileA(tape_.c_str(), tape.c_str(), FALSE));
  const std::string bytes = ReadAll(tape);
  Recorder whole;
  const int wholeResult = Run(tape, &whole);
  ASSERT_GT(whole.digests.size(), 1000u);

  std::string forward = tape, upper = base, lowerDrive = tape;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  lowerDrive[0] = char(std::tolower(static_cast<unsigned char>(lowerDrive[0])));
  const std::string hard = dir_ + "\\hard.qvs", later = dir_ + "\\later.qvs", fresh = dir_ + "\\fresh.qvs";
  struct Case {
    const char* what;
    std::string name;
    bool linkAfterAsking;  // `name` becomes a hard link to the tape right after the request
    bool saved;            // a control: a fresh name is saved
  };
  const Case cases[] = {
      {"the path the run was given", tape, false, false},
      {"relative to the current folder", base, false, false},
      {"relative with .\\", ".\\" + base, false, false},
      {"with forward slashes", forward, false, false},
      {"the file name in other letter case", dir_ + "\\" + upper, false, false},
      {"a lower-case drive letter", lowerDrive, false, false},
      {"a hard link to the tape", hard, false, false},
      {"a hard link made after asking", later, true, false},
      {"a fresh name is saved", fresh, false, true},
  };
  char here[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, here), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  for (const Case& c : cases) {
    for (const bool lastBlock : {false, true}) {
      for (const unsigned flags : {unsigned(QvSAVESTATE_ONEPASS), unsigned(QvSAVESTATE_GRADUALLY)}) {
        SCOPED_TRACE(std::string(c.what) + (lastBlock ? ", in the last block" : ", midway") +
                     (flags == QvSAVESTATE_ONEPASS ? ", one pass" : ", gradually"));
        DeleteFileA(hard.c_str());
        DeleteFileA(later.c_str());
        DeleteFileA(fresh.c_str());
        ASSERT_TRUE(CreateHardLinkA(hard.c_str(), tape.c_str(), nullptr));
        Recorder r;
        r.saveName = c.name.c_str();
        r.saveFlags = flags;
        r.saveAfter = lastBlock ? whole.digests.size() : 100;
        struct Link {
          const std::string* from;
          const std::string* to;
        } link{&later, &tape};
        if (c.linkAfterAsking) {
          r.afterAsking = [](void* p) {
            const Link& l = *static_cast<Link*>(p);
            CreateHardLinkA(l.from->c_str(), l.to->c_str(), nullptr);
          };
          r.afterAskingContext = &link;
        }
        EXPECT_EQ(Run(tape, &r), wholeResult);
        EXPECT_TRUE(r.digests == whole.digests) << "the run delivered what a run without the save delivers";
        EXPECT_TRUE(ReadAll(tape) == bytes) << "the tape was written over";
        EXPECT_TRUE(PartFiles(tape).empty() && PartFiles(c.name).empty()) << "a partial file was left";
        if (c.saved) {
          EXPECT_EQ(r.saveResult, 0);
          EXPECT_EQ(r.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
          EXPECT_TRUE(r.errors.empty());
          EXPECT_TRUE(Exists(fresh));
          continue;
        }
        if (c.linkAfterAsking) {
          EXPECT_EQ(r.saveResult, 0);
          EXPECT_EQ(r.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_CREATEFILE}));
        } else {
          EXPECT_EQ(r.saveResult, QvAPIERR_BAD_PARAMETERS);
          EXPECT_TRUE(r.saving.empty());
        }
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], std::string("Error,4294967294,0,") + kRunningTape);
      }
    }
  }
  SetCurrentDirectoryA(here);
  for (const std::string& f : {hard, later, fresh, tape}) DeleteFileA(f.c_str());
}

// ---------------------------------------------------------------------------------------------

// The saving process that waits to be killed (--save-and-wait NAME AFTER BYTES EVENT): a gradual
// save of NAME asked for after AFTER messages; once the file it writes holds at least BYTES bytes
// (after the capture: its partial file, the one that was not there when it asked, or the name
// itself where a save writes there), it sets EVENT and waits for ever.
struct Watch {
  std::string name;
  std::vector<std::string> before;  // the name's partial files when the save was asked for
  uint64_t bytes;
  HANDLE event;
};

void NoteThePartFiles(void* p) {
  Watch& w = *static_cast<Watch*>(p);
  w.before = PartFiles(w.name);
}

void WatchTheSave(void* p) {
  const Watch& w = *static_cast<const Watch*>(p);
  std::string written = w.name;
  for (const std::string& f : PartFiles(w.name))
    if (std::find(w.before.begin(), w.before.end(), f) == w.before.end()) written = f;
  bool exists = false;
  const uint64_t size = FileSize(written, &exists);
  if (!exists || size < w.bytes) return;
  SetEvent(w.event);
  Sleep(INFINITE);
}

int SaveAndWaitMain(const char* name, const char* after, const char* bytes, const char* event) {
  YarmicClass api;
  if (api.LoadYarmic(kDll) == 0) return 90;
  Watch w{name, {}, std::strtoull(bytes, nullptr, 10), OpenEventA(EVENT_MODIFY_STATE, FALSE, event)};
  if (!w.event) return 91;
  Recorder r;
  r.api = &api;
  r.saveName = name;
  r.saveFlags = QvSAVESTATE_GRADUALLY;
  r.saveAfter = std::strtoull(after, nullptr, 10);
  r.afterAsking = &NoteThePartFiles;
  r.afterAskingContext = &w;
  r.afterCapture = &WatchTheSave;
  r.afterCaptureContext = &w;
  g_rec = &r;
  api.ProcessTape(std::getenv("QV_TEST_TAPE"), nullptr, 0, 7, &Record);
  return 92;  // the save ended before it reached the point: never killed
}

// A state file name in `folder` (with its last separator) whose last part has `length`
// characters: this process's id, filled up, ".qvs" (only 's' below 12 characters).
std::string NameOf(const std::string& folder, size_t length) {
  if (length < 12) return folder + std::string(length, 's');
  std::string base = "s" + std::to_string(GetCurrentProcessId()) + "_";
  base.append(length - 4 - base.size(), 'x');
  return folder + base + ".qvs";
}

// A save that is killed while it writes never harms the whole state already under its name: the
// state stays byte for byte, and resumed in a fresh process it gives the rest of the run. Each
// later save of the name removes the partial files the killed ones left, and completes. So also
// for a name as long as a file name can be (its partial files have shortened names).
TEST_F(StateSaves, AKilledSaveLeavesTheEarlierStateWhole) {
  Recorder whole;
  const int wholeResult = Run(tape_, &whole);
  ASSERT_GT(whole.digests.size(), 1000u);
  for (const std::string& state : {dir_ + "\\earlier.qvs", NameOf("C:\\", 255)}) {
    SCOPED_TRACE(std::to_string(state.size()) + "-character name");
    Recorder first;
    first.saveName = state.c_str();
    first.saveAfter = whole.digests.size() / 4;
    ASSERT_EQ(Run(tape_, &first), wholeResult);
    ASSERT_EQ(first.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
    const std::string earlier = ReadAll(state);
    ASSERT_GT(earlier.size(), 3u << 20) << "a state of more than three save steps";
    const std::vector<uint64_t> rest(whole.digests.begin() + std::ptrdiff_t(first.capturedAt), whole.digests.end());

    const struct {
      const char* what;
      uint64_t bytes;
    } points[] = {
        {"killed right after the capture", 0},
        {"killed after one step (1 MiB)", 1u << 20},
        {"killed after two steps (2 MiB)", 2u << 20},
    };
    for (const auto& point : points) {
      SCOPED_TRACE(point.what);
      const std::string event =
          "qvt_saves_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(state.size()) + "_" + std::to_string(point.bytes);
      HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
      ASSERT_NE(reached, nullptr);
      PROCESS_INFORMATION pi{};
      ASSERT_TRUE(SpawnSelf("--save-and-wait \"" + state + "\" " + std::to_string(whole.digests.size() / 2) + " " +
                                std::to_string(point.bytes) + " " + event,
                            &pi));
      const HANDLE waits[2] = {reached, pi.hProcess};
      const DWORD got = WaitForMultipleObjects(2, waits, FALSE, 300000);
      EXPECT_EQ(got, WAIT_OBJECT_0) << "the saver did not reach the point";
      TerminateProcess(pi.hProcess, 9);
      WaitForSingleObject(pi.hProcess, 60000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      CloseHandle(reached);

      EXPECT_TRUE(ReadAll(state) == earlier) << "the state under the name was changed";
      // The killed save's partial file is left; those of saves killed before it were cleared up
      // when this one started.
      EXPECT_EQ(PartFiles(state).size(), 1u);
      std::vector<uint64_t> resumed;
      EXPECT_EQ(ResumeInChild(state, &resumed), wholeResult);
      EXPECT_TRUE(resumed == rest) << "the earlier state resumes as it did";
    }

    // A later save of the name clears up after the killed ones and replaces the state whole.
    Recorder later;
    later.saveName = state.c_str();
    later.saveAfter = whole.digests.size() / 2;
    ASSERT_EQ(Run(tape_, &later), wholeResult);
    EXPECT_EQ(later.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
    EXPECT_TRUE(PartFiles(state).empty()) << "partial files of killed saves were left";
    std::vector<uint64_t> resumed;
    EXPECT_EQ(ResumeInChild(state, &resumed), wholeResult);
    EXPECT_TRUE(resumed ==
                std::vector<uint64_t>(whole.digests.begin() + std::ptrdiff_t(later.capturedAt), whole.digests.end()));
    DeleteFileA(state.c_str());
  }
}

// ---------------------------------------------------------------------------------------------

// Seen at the first callback after the capture: the partial files of the name being saved.
struct PartsSeen {
  std::string name;
  bool looked = false;
  std::vector<std::string> parts;
};

void LookAtTheParts(void* p) {
  PartsSeen& s = *static_cast<PartsSeen*>(p);
  if (s.looked) return;
  s.looked = true;
  s.parts = PartFiles(s.name);
}

// Any state file name that Windows takes is saved and resumed: also one whose last part is as long
// as a file name can be (255 characters) or whose whole path is as long as MAX_PATH lets it be
// (259 characters), where "<name>.<pid>.part" would not fit. The partial file's name is then
// shortened to fit both limits ("<cut>~<16 hex digits>.<pid>.part", <cut> the start of the name's
// last part). A name of 260 characters is refused with -2 and an Error status that says why. (A
// killed save of such a name: AKilledSaveLeavesTheEarlierStateWhole.)
TEST_F(StateSaves, LongStateNamesSaveAndResume) {
  Recorder whole;
  const int wholeResult = Run(tape_, &whole);
  ASSERT_GT(whole.digests.size(), 1000u);
  const std::string ending = "." + std::to_string(GetCurrentProcessId()) + ".part";
  // The root of drive C: (the wine prefix's own) leaves the most room for the last part; the test
  // folder, a whole path of 259 characters.
  std::vector<std::string> names;
  for (size_t length : {1, 200, 243, 246, 249, 250, 251, 252, 253, 254, 255}) names.push_back(NameOf("C:\\", length));
  const std::string folder = dir_ + "\\";
  ASSERT_LT(folder.size() + 12, size_t(MAX_PATH - 1));
  names.push_back(NameOf(folder, MAX_PATH - 1 - folder.size()));
  for (const std::string& name : names) {
    const std::string base = name.substr(name.find_last_of('\\') + 1);
    SCOPED_TRACE(std::to_string(base.size()) + "-character last part, " + std::to_string(name.size()) +
                 "-character path");
    DeleteFileA(name.c_str());
    PartsSeen seen;
    seen.name = name;
    Recorder saving;
    saving.saveName = name.c_str();
    saving.saveFlags = QvSAVESTATE_GRADUALLY;
    saving.saveAfter = whole.digests.size() / 2;
    saving.afterCapture = &LookAtTheParts;
    saving.afterCaptureContext = &seen;
    ASSERT_EQ(Run(tape_, &saving), wholeResult);
    EXPECT_EQ(saving.saveResult, 0);
    EXPECT_EQ(saving.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
    EXPECT_TRUE(saving.errors.empty());
    ASSERT_EQ(seen.parts.size(), 1u);
    const std::string& part = seen.parts[0];
    const std::string partBase = part.substr(part.find_last_of('\\') + 1);
    // Room for the last part: 255 characters, and the whole path within MAX_PATH.
    const size_t room = std::min<size_t>(255, MAX_PATH - 1 - (name.size() - base.size()));
    if (base.size() + ending.size() <= room)
      EXPECT_EQ(part, name + ending);
    else
      EXPECT_EQ(statetest::ShortenedPartProblem(partBase, base, ending, room), "");
    EXPECT_TRUE(PartFiles(name).empty()) << "a partial file was left";
    Recorder resumed;
    EXPECT_EQ(Run(name, &resumed), wholeResult);
    EXPECT_TRUE(resumed.digests ==
                std::vector<uint64_t>(whole.digests.begin() + std::ptrdiff_t(saving.capturedAt), whole.digests.end()))
        << "the state resumes the rest of the run";
    DeleteFileA(name.c_str());
  }
  // One character more than the 259 a request holds: -2, and at the next save step one Error
  // status that says why (before, the -2 came alone); nothing is written, the run goes on.
  const std::string tooLong = NameOf(folder, MAX_PATH - folder.size());
  ASSERT_EQ(tooLong.size(), size_t(MAX_PATH));
  for (const unsigned flags : {unsigned(QvSAVESTATE_ONEPASS), unsigned(QvSAVESTATE_GRADUALLY)}) {
    Recorder refused;
    refused.saveName = tooLong.c_str();
    refused.saveFlags = flags;
    refused.saveAfter = whole.digests.size() / 2;
    EXPECT_EQ(Run(tape_, &refused), wholeResult);
    EXPECT_EQ(refused.saveResult, QvAPIERR_BAD_PARAMETERS);
    EXPECT_TRUE(refused.saving.empty());
    EXPECT_EQ(refused.errors, std::vector<std::string>{"Error,4294967294,0,state file name longer than 259 characters"});
    EXPECT_TRUE(refused.digests == whole.digests);
    EXPECT_FALSE(Exists(tooLong));
  }
}

// ---------------------------------------------------------------------------------------------

// Writes `byte` at `at` of the file, in place.
bool PutByte(const std::string& path, size_t at, char byte) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(at);
  DWORD wrote = 0;
  const bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && WriteFile(h, &byte, 1, &wrote, nullptr) && wrote == 1;
  CloseHandle(h);
  return ok;
}

// A state file with one byte changed, anywhere past its first word: every byte of its header, of
// the image words and of the start of the pool state, then every stride-th byte through the
// pools and the blocks, and the last bytes. Each is refused with -5 before any callback; the
// undamaged file still resumes. A change in the first word makes the file no state at all: it is
// refused as an older format (-2) or read as a tape, which is refused too (no message delivered).
TEST_F(StateSaves, EverySingleByteDamageIsRefusedBeforeAnyCallback) {
  const std::string state = dir_ + "\\damage.qvs";
  Recorder saving;
  saving.saveName = state.c_str();
  saving.saveAfter = 1000;
  ASSERT_GE(Run(tape_, &saving), 0);
  ASSERT_EQ(saving.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
  const std::string good = ReadAll(state);
  ASSERT_GT(good.size(), 100000u);
  std::vector<size_t> at;
  for (size_t i = 0; i < 512; ++i) at.push_back(i);
  const size_t stride = (good.size() / 2500) | 1;
  for (size_t i = 512; i < good.size() - 16; i += stride) at.push_back(i);
  for (size_t i = good.size() - 16; i < good.size(); ++i) at.push_back(i);
  const std::string damaged = dir_ + "\\damaged.qvs";
  ASSERT_TRUE(WriteAll(damaged, good));
  size_t accepted = 0;
  for (size_t k = 0; k < at.size() && accepted <= 20; ++k) {
    const size_t i = at[k];
    ASSERT_TRUE(PutByte(damaged, i, char(good[i] ^ (1u << (k % 8)))));
    Recorder r;
    const int result = Run(damaged, &r);
    ASSERT_TRUE(PutByte(damaged, i, good[i]));
    const bool refused = i < 4 ? (result == QvAPIERR_BAD_PARAMETERS && r.callbacks == 0) ||
                                     (result < 0 && r.digests.empty())
                               : result == QvAPIERR_INITIALIZE_MEMORY_FAILED && r.callbacks == 0;
    if (!refused) {
      ++accepted;
      ADD_FAILURE() << "byte " << i << " of " << good.size() << " changed: result " << result << ", " << r.callbacks
                    << " callbacks, " << r.digests.size() << " messages, " << r.errors.size() << " errors";
    }
  }
  EXPECT_EQ(accepted, 0u) << "of " << at.size() << " damaged files";
  EXPECT_TRUE(ReadAll(damaged) == good);
  Recorder again;
  EXPECT_GE(Run(damaged, &again), 0);
  EXPECT_FALSE(again.digests.empty());
  DeleteFileA(damaged.c_str());
  DeleteFileA(state.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--resume") == 0) return ResumeMain(argv[2], argv[3]);
  if (argc == 6 && std::strcmp(argv[1], "--save-and-wait") == 0) return SaveAndWaitMain(argv[2], argv[3], argv[4], argv[5]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
