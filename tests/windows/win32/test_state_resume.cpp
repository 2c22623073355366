// State files of YarmicAPI64.dll under wine, on a tape the Linux tree's tape writer made
// (QV_TEST_TAPE; tests/windows/digest/with-host-tape.sh sets it): a run that saves its state
// midway gives the messages of an uninterrupted run, and the saved state resumed in a fresh
// process gives exactly the messages the uninterrupted run gave after the capture. Damaged and
// foreign state files are refused with -5, and an older state format with -2.
//
// The program runs itself with --resume STATE LINES to resume in a new process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/windows/win32/state_runs.h"

using namespace qvwintest;

namespace {

class StateResume : public StateRunTest {};

TEST_F(StateResume, ResumedInAFreshProcessGivesTheRestOfTheUninterruptedRun) {
  Recorder whole;
  const int wholeResult = Run(tape_, &whole);
  ASSERT_GT(whole.digests.size(), 1000u);
  EXPECT_TRUE(whole.saving.empty());

  // Saves in the first block, midway and late in the tape.
  const size_t points[] = {1, whole.digests.size() / 2, whole.digests.size() * 3 / 4};
  for (size_t after : points) {
    SCOPED_TRACE(after);
    const std::string state = dir_ + "\\resume-" + std::to_string(after) + ".qvs";
    Recorder saving;
    saving.saveName = state.c_str();
    saving.saveAfter = after;
    EXPECT_EQ(Run(tape_, &saving), wholeResult);
    EXPECT_EQ(saving.saveResult, 0);
    EXPECT_EQ(saving.digests, whole.digests) << "saving changes nothing of the run";
    ASSERT_EQ(saving.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
    ASSERT_GE(saving.capturedAt, after);
    ASSERT_LE(saving.capturedAt, whole.digests.size());

    std::vector<uint64_t> resumed;
    EXPECT_EQ(ResumeInChild(state, &resumed), wholeResult);
    const std::vector<uint64_t> rest(whole.digests.begin() + std::ptrdiff_t(saving.capturedAt), whole.digests.end());
    EXPECT_EQ(resumed.size(), rest.size());
    EXPECT_TRUE(resumed == rest) << "the resumed run gives the uninterrupted run's messages after the capture";
    DeleteFileA(state.c_str());
  }
}

TEST_F(StateResume, DamagedForeignAndOlderFilesAreRefused) {
  const std::string state = dir_ + "\\refuse.qvs";
  Recorder saving;
  saving.saveName = state.c_str();
  saving.saveAfter = 100;
  Run(tape_, &saving);
  const std::string good = ReadAll(state);
  ASSERT_GT(good.size(), 64u);

  auto withWord = [&](uint32_t w) {
    std::string b = good;
    std::memcpy(&b[0], &w, 4);
    return b;
  };
  std::string flipped = good;
  flipped[good.size() / 2] = char(flipped[good.size() / 2] ^ 0x5A);
  std::string badHeader = good;
  const uint32_t hugeHeader = 0x7FFFFFF0u;
  std::memcpy(&badHeader[4], &hugeHeader, 4);
  const struct {
    const char* what;
    std::string bytes;
    int want;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {"header only", good.substr(0, 40), QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {"older layout 0xFEEDC02E", withWord(0xFEEDC02Eu), QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {"header size out of the file", badHeader, QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {"a byte of the pools flipped", flipped, QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {"older state format", withWord(0xFEEDC01Eu), QvAPIERR_BAD_PARAMETERS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ + "\\refused.qvs";
    WriteAll(path, c.bytes);
    Recorder r;
    const int result = Run(path, &r);
    EXPECT_EQ(result, c.want);
    EXPECT_TRUE(r.digests.empty());
    DeleteFileA(path.c_str());
  }
  // The good file still resumes in this process after the refusals.
  Recorder again;
  EXPECT_GE(Run(state, &again), 0);
  EXPECT_FALSE(again.digests.empty());
  DeleteFileA(state.c_str());
}

// A save that fails ends with its error code alone, no COMPLETE after it; a save over the
// running tape is refused when it is asked for (-2, then an ERROR status) and leaves the tape as
// it was; a state whose tape is gone ends with -4 after one ERROR status that names the tape.
TEST_F(StateResume, FailedSavesEndWithTheirErrorAndAMissingTapeIsNamed) {
  const std::string copy = dir_ + "\\20240102.copy.qv1";
  ASSERT_TRUE(CopyFileA(tape_.c_str(), copy.c_str(), FALSE));
  const std::string bytes = ReadAll(copy);
  const struct {
    const char* what;
    std::string target;
    int request;
    std::vector<int32_t> saving;
    size_t errors;
  } cases[] = {
      {"the running tape itself", copy, QvAPIERR_BAD_PARAMETERS, {}, 1},
      {"a folder that does not exist", dir_ + "\\no-such-folder\\x.qvs", 0,
       {QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_CREATEFILE}, 0},
      {"a folder", dir_, 0, {QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_CREATEFILE}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    r.saveName = c.target.c_str();
    r.saveAfter = 100;
    EXPECT_GE(Run(copy, &r), 0);
    EXPECT_EQ(r.saveResult, c.request);
    EXPECT_EQ(r.saving, c.saving);
    EXPECT_EQ(r.errors.size(), c.errors);
    EXPECT_TRUE(ReadAll(copy) == bytes) << "the tape was written over";
  }
  const std::string state = dir_ + "\\gone.qvs";
  Recorder saving;
  saving.saveName = state.c_str();
  saving.saveAfter = 100;
  EXPECT_GE(Run(copy, &saving), 0);
  ASSERT_EQ(saving.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
  DeleteFileA(copy.c_str());
  Recorder gone;
  EXPECT_EQ(Run(state, &gone), QvAPIERR_OPEN_TAPE_FILE_FAILED);
  EXPECT_TRUE(gone.digests.empty());
  EXPECT_EQ(gone.errors, (std::vector<std::string>{"Error,4294967292,0," + copy + ": tape not found"}));
  DeleteFileA(state.c_str());
}

// A file that is a state by its name (".qvs", ".part") or by the first bytes of the state magic,
// too short to be read, is refused with -5 and never waited on as a tape still being written; a
// short tape by any other name is still followed.
TEST_F(StateResume, AShortStateFileIsRefusedNotWaitedOn) {
  const struct {
    const char* suffix;
    std::string bytes;
    int want;
  } cases[] = {
      {".qvs", "", QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {".qvs", std::string("\x3E\xC0\xED", 3), QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {".qvs.77.part", std::string(100, 'x'), QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {".qv1", std::string("\x3E\xC0", 2), QvAPIERR_INITIALIZE_MEMORY_FAILED},
      {".qv1", "", 77},
      {".qv1", std::string(100, 'x'), 77},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "\\short" + c.suffix;
    SCOPED_TRACE(path + " of " + std::to_string(c.bytes.size()) + " bytes");
    WriteAll(path, c.bytes);
    Recorder r;
    r.stopOnWait = true;
    EXPECT_EQ(Run(path, &r), c.want);
    DeleteFileA(path.c_str());
  }
}


// A save asked for and then the run stopped, as a program that saves on its way out does: asked
// at the first, a middle or the last message of a block (one pass and gradual), the run stopped by
// its callback at the next message, a later one in the block, the block's last message or the
// first after the block's end; at a wait of the tape file still being written (cut inside the
// block, or inside the next one); by the tape's end. A state reported COMPLETE resumes in a fresh
// process to exactly the messages an uninterrupted run gives after its capture; every other save
// ends with the ERROR status that says the run stopped first and ERR_CREATEFILE, and leaves no
// file. (A save asked for inside a block and a stop before the block's end used to write a state
// of no run at any one position and report it COMPLETE.)
TEST_F(StateResume, AStateAskedForJustBeforeTheRunStopsResumesExactlyOrIsNotWritten) {
  Recorder whole;
  whole.blankSaves = true;  // the blocks' ends, as CAPTURE reports of saves of no name
  ASSERT_EQ(Run(tape_, &whole), 0);
  std::vector<size_t> ends = whole.captures;
  if (!ends.empty() && ends.back() == whole.digests.size()) ends.pop_back();  // the tape's end
  ASSERT_GE(ends.size(), 3u);
  const size_t first = ends[0] + 1, last = ends[1], middle = (first + last) / 2;
  const size_t tail = (ends.back() + 1 + whole.digests.size()) / 2;
  const std::string bytes = ReadAll(tape_);
  const std::string copy = dir_ + "\\20240102.stop.qv1";
  const std::string state = dir_ + "\\stop.qvs";
  enum class Stop { kResult, kWait, kTapeEnd };
  struct Case {
    std::string name;
    Stop how;
    size_t saveAt, stopAt;
    size_t fileBytes;  // kWait: the bytes of the tape the file holds
    bool taken;
  };
  std::vector<Case> cases;
  for (const auto& [name, at] : {std::pair<const char*, size_t>{"first", first}, {"middle", middle}, {"last", last}}) {
    const std::string asked = std::string("asked at the block's ") + name + " message, ";
    const size_t later = (at + last) / 2;
    cases.push_back({asked + "stopped at the next", Stop::kResult, at, at + 1, 0, at + 1 > last});
    if (later > at + 1 && later < last) cases.push_back({asked + "stopped later in the block", Stop::kResult, at, later, 0, false});
    cases.push_back({asked + "stopped at the block's last", Stop::kResult, at, last, 0, false});
    cases.push_back({asked + "stopped after the block's end", Stop::kResult, at, last + 1, 0, true});
  }
  cases.push_back({"stopped at a wait inside the block", Stop::kWait, first, 0, 65536 + 32768, false});
  cases.push_back({"stopped at a wait inside the next block", Stop::kWait, first, 0, 2 * 65536 + 32768, true});
  cases.push_back({"asked in the tape's last block, the tape ends", Stop::kTapeEnd, tail, 0, 0, true});
  for (const Case& c : cases) {
    for (const unsigned flags : {unsigned(QvSAVESTATE_ONEPASS), unsigned(QvSAVESTATE_GRADUALLY)}) {
      SCOPED_TRACE(c.name + (flags == QvSAVESTATE_ONEPASS ? ", one pass" : ", gradual"));
      DeleteFileA(state.c_str());
      WriteAll(copy, c.how == Stop::kWait ? bytes.substr(0, c.fileBytes) : bytes);
      Recorder r;
      r.saveName = state.c_str();
      r.saveFlags = flags;
      r.saveAfter = c.saveAt;
      r.stopAfter = c.how == Stop::kResult ? c.stopAt : SIZE_MAX;
      r.stopOnWait = c.how == Stop::kWait;
      EXPECT_EQ(Run(copy, &r), c.how == Stop::kResult ? 5 : c.how == Stop::kWait ? 77 : 0);
      EXPECT_EQ(r.saveResult, 0);
      WriteAll(copy, bytes);  // the whole tape, for the resume
      if (!c.taken) {
        EXPECT_EQ(r.saving, std::vector<int32_t>{QvCSSAVESTATE_ERR_CREATEFILE});
        EXPECT_EQ(r.errors, std::vector<std::string>{"Error,4294967294,0,the run stopped before the state could be taken"});
        EXPECT_EQ(GetFileAttributesA(state.c_str()), INVALID_FILE_ATTRIBUTES);
        continue;
      }
      ASSERT_EQ(r.saving, (std::vector<int32_t>{QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
      EXPECT_EQ(r.capturedAt, c.how == Stop::kTapeEnd ? whole.digests.size() : last);
      std::vector<uint64_t> resumed;
      EXPECT_EQ(ResumeInChild(state, &resumed), 0);
      const std::vector<uint64_t> rest(whole.digests.begin() + std::ptrdiff_t(r.capturedAt), whole.digests.end());
      EXPECT_TRUE(resumed == rest) << resumed.size() << " messages resumed, " << rest.size() << " after the capture";
    }
  }
  DeleteFileA(state.c_str());
  DeleteFileA(copy.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--resume") == 0) return ResumeMain(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
