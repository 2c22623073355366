// Listing decoder libraries while a tape runs on another thread: probing loads and unloads other
// copies of the decoder (their load and unload hooks run), while the run raises a block checksum
// error through its own signal frames. In a child process: no crash, and the run's trace equals
// that of the same run alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TapeMessages.h"
#include "TapeWriter.h"
#include "drv_libqv.h"

namespace fs = std::filesystem;

namespace {

using drvtest::Lib;

std::vector<std::string>* g_trace = nullptr;

int QV_STDCALL Record(const YarmicSystem* sys, const YarmicMessage* m) {
  if (m->MessageType == QvMSG_STATUS) {
    if (sys->ClockUpdateInterval == QvCLOCK_NOCHANGE) g_trace->push_back(sys->StatusDisplay ? sys->StatusDisplay : "");
  } else {
    g_trace->push_back(std::to_string(m->MessageType) + " " + m->coreHeader.pqvStringSymbol->String);
  }
  return 0;
}

std::vector<std::string> RunTape(const std::string& path) {
  std::vector<std::string> trace;
  g_trace = &trace;
  trace.push_back("result " + std::to_string(Lib().processTape(path.c_str(), nullptr, 0, 0, &Record)));
  g_trace = nullptr;
  return trace;
}

TEST(ListingsWhileARunRuns, ProbingLeavesTheRunAlone) {
  const std::string base = drvtest::TempPath("qv_listings_run");
  const std::string tape = base + ".qv1";
  const fs::path libs = base + "_libs";
  {
    tapetest::MemorySink out;
    tapetest::TapeWriter w(out);
    tapetest::SessionSpec spec;
    spec.seed = 3;
    spec.messages = 40000;  // block 1 must be a whole block
    tapetest::writeSyntheticSession(w, spec);
    w.corruptBlockCheckWord(1);
    w.close();
    std::ofstream f(tape, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.bytes().data()), std::streamsize(out.bytes().size()));
  }
  fs::create_directories(libs / "sub");
  fs::copy_file(QV_LIBQV_PATH, libs / "libqvA.so");
  fs::copy_file(QV_LIBQV_PATH, libs / "sub" / "libqvB.so");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::vector<std::string> alone = RunTape(tape);
    bool sawError = false;
    for (const std::string& s : alone) sawError = sawError || s.rfind("Error,14,", 0) == 0;
    if (!sawError || alone.back() != "result 0") _exit(10);
    std::atomic<bool> done{false};
    std::atomic<int> listings{0}, wrong{0};
    std::thread lister([&] {
      while (!done.load()) {
        const int n = Lib().listAPIDLLsFolder(libs.c_str(), nullptr, nullptr);
        if (n != 2) wrong++;
        listings++;
      }
    });
    // Let the lister start probing before the run begins, then run the same tape again.
    while (listings.load() == 0) std::this_thread::yield();
    const std::vector<std::string> together = RunTape(tape);
    done = true;
    lister.join();
    if (wrong.load() != 0) _exit(11);
    if (together != alone) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::error_code ec;
  fs::remove(tape, ec);
  fs::remove_all(libs, ec);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no checksum error in the run, 11: a listing missed a library, "
                                       "12: the run's trace changed";
}

}  // namespace
