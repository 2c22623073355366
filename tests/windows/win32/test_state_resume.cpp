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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--resume") == 0) return ResumeMain(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
