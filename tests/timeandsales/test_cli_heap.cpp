// qv_tas on a tape too wide for the decoder's heap, as a user meets it: a run without an option
// list (the decoder's smaller heap, 384 MiB) runs out of memory. The program says so and what
// would help, fails (exit 1) and never calls it tape errors; the tape states it keeps are of
// moments before the heap ran out, and a later run resumed from one reports what a run from the
// tape reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TapeBlocks.h"
#include "TapeSession.h"
#include "TapeWriter.h"
#include "ts_cli_run.h"
#include "ts_test_util.h"

namespace {

namespace fs = std::filesystem;
using tascli::RecordLines;
using tascli::Result;
using tastest::ReadBytes;
using tastest::TempDir;

Result RunTas(const std::string& dir, const std::string& work, std::vector<std::string> args) {
  fs::create_directories(fs::path(dir) / work);
  std::vector<std::string> all = {"--work", work};
  all.insert(all.end(), args.begin(), args.end());
  tascli::Spawn s{dir, all};
  s.limitSeconds = 300;
  return tascli::Run(s);
}

std::vector<std::string> StateFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".qvs") == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// 62,000 equities, 1,500,000 messages from 09:30:00 to 09:55:00: the smaller heap runs out near
// 09:54. Run 1 (09:30 to 09:55, "Use Tape States") keeps the states of 09:30 and 09:45 and fails
// with the decoder's out-of-memory report; run 2 (09:46 to 09:50) resumes the state of 09:45 and
// writes what a run from the tape writes; with an option list the whole run completes.
TEST(TasCliHeap, ARunWhoseDecoderRunsOutOfMemoryFailsAndSaysWhatHelps) {
  TempDir d;
  {
    tapetest::FileSink out(d.file("20240102.AB.qv1"));
    tapetest::HeaderSpec h;
    tapetest::TapeWriter w(out, h);
    tapetest::SessionSpec spec;
    spec.symbols = 62000;
    spec.messages = 1500000;
    spec.messagesPerSecond = 1000;
    spec.record = false;
    tapetest::writeSyntheticSession(w, spec);
    w.close();
  }
  const std::vector<std::string> states = {"--check", "Use Tape States"};
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const Result first = RunTas(d.path(), "w", with(states, {"20240102.AB.qv1", "eA*", "9:30", "9:55", "first.csv"}));
  EXPECT_EQ(first.exit, 1) << first.out << first.err;
  EXPECT_NE(first.err.find("qv_tas: the decoder ran out of memory (heap exhausted: the decoder's 384 MiB heap "),
            std::string::npos)
      << first.err;
  EXPECT_NE(
      first.err.find("; an option list among the symbols (a root as ROOT+o or ROOT~o, or an option contract) lets "
                     "the decoder use its larger heap"),
      std::string::npos)
      << first.err;
  EXPECT_NE(first.out.find("The decoder ran out of memory: "), std::string::npos) << first.out;
  EXPECT_EQ(first.err.find("on the tape's data"), std::string::npos) << first.err;
  EXPECT_EQ(first.out.find("tape error"), std::string::npos) << first.out;
  const std::vector<std::string> kept = StateFiles(d.file("w"));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].find(".0930.qvs"), std::string::npos) << kept[0];
  EXPECT_NE(kept[1].find(".0945.qvs"), std::string::npos) << kept[1];

  const Result fresh = RunTas(d.path(), "fresh", {"20240102.AB.qv1", "eA*", "9:46", "9:50", "fresh.csv"});
  ASSERT_EQ(fresh.exit, 0) << fresh.out << fresh.err;
  const std::string want = ReadBytes(d.file("fresh.csv"));
  ASSERT_GT(RecordLines(want), 100u);
  const Result second = RunTas(d.path(), "w", with(states, {"20240102.AB.qv1", "eA*", "9:46", "9:50", "second.csv"}));
  EXPECT_EQ(second.exit, 0) << second.out << second.err;
  EXPECT_NE(second.out.find(".0945.qvs"), std::string::npos) << second.out;  // resumed from that state
  EXPECT_EQ(ReadBytes(d.file("second.csv")), want);

  // What the program said helps: with an option list the decoder takes its larger heap.
  const Result options = RunTas(d.path(), "options", {"20240102.AB.qv1", "eA*,eA~o", "9:30", "9:55", "options.csv"});
  EXPECT_EQ(options.exit, 0) << options.out << options.err;
  EXPECT_NE(options.out.find("Complete: "), std::string::npos) << options.out;
}
