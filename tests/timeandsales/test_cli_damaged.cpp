// qv_tas run as a user runs it (a child process, real files in a private folder) on damaged input:
// tapes with flipped bits, whose runs must not read as clean ones; tape-state files that are not
// states of the tape, or that the decoder refuses, which must be set aside without stopping or
// hanging any run; no state saved past the tape's end; option-root category lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ts_cli_run.h"
#include "ts_run_fixture.h"

namespace {

namespace fs = std::filesystem;
using tastest::ReadBytes;
using tastest::TempDir;
using tastest::WriteBytes;

using tascli::RecordLines;
using tascli::Result;
using tascli::SaysItWaits;

// Runs qv_tas with the decoder library and working folder given, in folder `dir`. `whileRunning`
// (when given) is called with the child's pid every few milliseconds until it ends.
Result RunTas(const std::string& dir, const std::string& work, std::vector<std::string> args,
              const std::function<void(pid_t)>& whileRunning = {}) {
  // A working folder named with --work must exist.
  fs::create_directories(fs::path(dir) / work);
  std::vector<std::string> all = {"--work", work};
  all.insert(all.end(), args.begin(), args.end());
  return tascli::Run({dir, all, whileRunning});
}

// A session written like tastest::WriteSession, for another date, permission set or seed.
void WriteSessionOf(const std::string& path, const tapetest::TasSessionSpec& spec, uint32_t startMs, uint32_t date,
                    uint32_t permissionSet) {
  tapetest::MemorySink out;
  tapetest::HeaderSpec h;
  h.banner = tapetest::kTasBanner;
  h.startMsOfDay = startMs;
  h.tapeDate = date;
  h.permissionSet = permissionSet;
  tapetest::TapeWriter w(out, h);
  tapetest::writeTasSession(w, spec);
  w.close();
  WriteBytes(path, std::string(out.bytes().begin(), out.bytes().end()));
}

std::string FlipBit(std::string bytes, size_t at, int bit = 4) {
  bytes.at(at) = char(bytes.at(at) ^ (1 << bit));
  return bytes;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g());
  return s;
}

// A session from 09:29:00 to 09:47:00 whose blocks end after 09:30:00 and 09:45:00: a run with
// "Use Tape States" keeps the tape states of 09:30 and 09:45.
constexpr uint32_t kQuarterHourStart = 34140000;
tapetest::TasSessionSpec QuarterHourSession(uint32_t perSecond) {
  tapetest::TasSessionSpec spec;
  spec.seconds = 1080;
  spec.perSecond = perSecond;
  spec.padAfter = {34200, 35100};
  return spec;
}

std::vector<std::string> StateFiles(const std::string& folder, const std::string& suffix = ".qvs") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A damaged tape must never end as a clean run: while the decoder reports errors on the tape's
// data the run ends "Complete, N tape errors" with exit 4, and says how many and the first one.
// The tape: 120 seconds from 09:30:00 (7 KB); the window 09:30 to 09:31.
TEST(TasCliDamaged, TapeErrorsNeverReadAsACleanRun) {
  TempDir d;
  const std::string clean = d.file("clean.qv2");
  tastest::WriteSession(clean, tapetest::TasSessionSpec{});
  const std::string tape = ReadBytes(clean);
  ASSERT_GT(tape.size(), 6000u);
  // The clean run's lines, for comparison.
  WriteBytes(d.file("20240102.AB.qv2"), tape);
  const Result ref = RunTas(d.path(), "w", {"20240102.AB.qv2", "e*", "9:30", "9:31", "ref.csv"});
  ASSERT_EQ(ref.exit, 0) << ref.out << ref.err;
  const size_t cleanLines = RecordLines(ReadBytes(d.file("ref.csv")));
  ASSERT_GT(cleanLines, 200u);

  struct Case {
    const char* what;
    std::string bytes;
    int exit;
    bool errors;       // the decoder reported errors on the tape's data
    bool linesLost;    // the report holds fewer lines than the clean one
  };
  const Case cases[] = {
      {"clean tape", tape, 0, false, false},
      // A frame of the session's set-up: every later message is lost, no line is written.
      {"set-up frame damaged", FlipBit(tape, 600), 4, true, true},
      // A frame inside the window: the report keeps the lines before it.
      {"frame inside the window damaged", FlipBit(tape, 3000), 4, true, true},
      // A frame early in the window: the decoder resynchronises, every line is there.
      {"frame damaged, no line lost", FlipBit(tape, 1000), 4, true, false},
      // Damage after the stop time is never read: the run is clean.
      {"damage after the stop", FlipBit(tape, 5000), 0, false, false},
      // The tape header: the run fails outright.
      {"tape header damaged", FlipBit(tape, 100), 1, true, true},
  };
  const std::regex summary(R"(\n(Complete|Complete, (\d+) tape errors?|Error -?\d+): (\d+) lines)");
  const std::regex errorLine(R"(qv_tas: the decoder reported (\d+) errors? on the tape's data; the first: Error,\d+,)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(d.file("20240102.AB.qv2"), c.bytes);
    fs::remove(d.file("o.csv"));
    const Result r = RunTas(d.path(), "w", {"20240102.AB.qv2", "e*", "9:30", "9:31", "o.csv"});
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    std::smatch m, e;
    ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
    const size_t lines = std::stoul(m[3]);
    EXPECT_EQ(lines, RecordLines(ReadBytes(d.file("o.csv"))));
    EXPECT_EQ(lines < cleanLines, c.linesLost) << lines;
    if (c.exit == 1) continue;  // a failed run says why in its status ("Error -3")
    EXPECT_EQ(std::regex_search(r.err, e, errorLine), c.errors) << r.err;
    if (c.errors) {
      // The count after "Complete" is the one on the error line.
      EXPECT_EQ(m[2].str(), e[1].str()) << r.out << r.err;
    } else {
      EXPECT_EQ(m[1].str(), "Complete");
    }
  }
}

// Single-bit flips over a 3,000-message tape (two blocks: the first ends after 09:31:00 and is
// padded to its full 64 KiB, the second is the closing short block): every flip that changes the
// report ends with exit 4 and the error count, never as a clean run. The run goes to the end of
// the tape; a flip that leaves the tape looking unfinished makes the run wait for it to grow, which
// it says, and the user's stop then ends it (exit 2, the errors still reported).
TEST(TasCliDamaged, EveryFlipThatChangesTheReportEndsWithExit4) {
  TempDir d;
  tapetest::TasSessionSpec spec;
  spec.perSecond = 25;
  spec.padAfter = {34260};
  tastest::WriteSession(d.file("clean.qv2"), spec);
  const std::string tape = ReadBytes(d.file("clean.qv2"));
  ASSERT_GT(tape.size(), 65536u + 4096u);
  const size_t headerEnd = (size_t(uint8_t(tape[255])) + 1) * 256;
  WriteBytes(d.file("20240102.AB.qv2"), tape);
  const std::vector<std::string> args = {"20240102.AB.qv2", "e*", "9:30", "24:00", "o.csv"};
  const Result ref = RunTas(d.path(), "w", args);
  ASSERT_EQ(ref.exit, 0) << ref.out << ref.err;
  const std::string clean = ReadBytes(d.file("o.csv"));
  ASSERT_GT(RecordLines(clean), 1500u);

  struct Flip {
    size_t at;
    int bit;
  };
  std::vector<Flip> flips = {
      {headerEnd + 3, 0},          // the first frames: the session's set-up
      {30000, 5},                  // a frame inside the first block
      {60000, 2},                  // the padding of the first block: only its check word tells
      {65533, 6},                  // the first block's check word
      {65536 + 200, 1},            // a frame of the closing block
      {tape.size() - 40, 3},       // near the end of the day
  };
  std::mt19937 g(34);
  for (int i = 0; i < 34; ++i) flips.push_back({headerEnd + g() % (tape.size() - headerEnd), int(g() % 8)});
  const std::regex summary(R"((Complete|Complete, (\d+) tape errors?|Stopped): (\d+) lines)");
  const std::regex errorLine(R"(qv_tas: the decoder reported (\d+) errors? on the tape's data; the first: Error,)");
  int changed = 0;
  for (const Flip& f : flips) {
    SCOPED_TRACE("bit " + std::to_string(f.bit) + " of byte " + std::to_string(f.at));
    WriteBytes(d.file("20240102.AB.qv2"), FlipBit(tape, f.at, f.bit));
    fs::remove(d.file("o.csv"));
    bool stopped = false;
    const Result r = RunTas(d.path(), "w", args, [&](pid_t pid) {
      if (!stopped && SaysItWaits(d.path())) {
        stopped = true;
        kill(pid, SIGINT);
      }
    });
    const std::string report = ReadBytes(d.file("o.csv"));
    std::smatch m, e;
    ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out << r.err;
    EXPECT_EQ(std::stoul(m[3]), RecordLines(report));
    const bool errors = std::regex_search(r.err, e, errorLine);
    if (stopped) {
      EXPECT_EQ(r.exit, 2) << r.out << r.err;
      EXPECT_TRUE(errors) << r.err;
      continue;
    }
    if (report != clean) {
      ++changed;
      EXPECT_EQ(r.exit, 4) << r.out << r.err;
    } else {
      EXPECT_TRUE(r.exit == 0 || r.exit == 4) << r.exit;
    }
    EXPECT_EQ(errors, r.exit == 4) << r.err;
    if (r.exit == 4) {
      ASSERT_TRUE(errors);
      EXPECT_EQ(m[2].str(), e[1].str()) << r.out << r.err;
    }
  }
  EXPECT_GT(changed, 10);
}

// The block a run ends in is checked too: a flipped bit in the check word that closes the tape's
// last block (read right after the day's last frame) ends the run "Complete, 1 tape error" with
// exit 4, the block named in the error; the report is the clean one (no frame was damaged). Tapes
// of one block and of a whole block and a closing one; every byte of the check word.
TEST(TasCliDamaged, AFlippedBitInTheClosingCheckWordEndsWithExit4) {
  TempDir d;
  tapetest::TasSessionSpec twoBlocks;
  twoBlocks.perSecond = 25;
  twoBlocks.padAfter = {34260};
  struct TapeKind {
    const char* what;
    tapetest::TasSessionSpec spec;
    const char* block;  // the closing block's number
  };
  const TapeKind kinds[] = {{"one block", tapetest::TasSessionSpec{}, "0"}, {"two blocks", twoBlocks, "1"}};
  const std::regex summary(R"(\n(Complete|Complete, (\d+) tape errors?): (\d+) lines)");
  for (const TapeKind& k : kinds) {
    SCOPED_TRACE(k.what);
    tastest::WriteSession(d.file("clean.qv2"), k.spec);
    const std::string tape = ReadBytes(d.file("clean.qv2"));
    WriteBytes(d.file("20240102.AB.qv2"), tape);
    const std::vector<std::string> args = {"20240102.AB.qv2", "e*", "9:30", "24:00", "o.csv"};
    const Result ref = RunTas(d.path(), "w", args);
    ASSERT_EQ(ref.exit, 0) << ref.out << ref.err;
    const std::string clean = ReadBytes(d.file("o.csv"));
    ASSERT_GT(RecordLines(clean), 100u);
    for (size_t back = 1; back <= 4; ++back) {
      SCOPED_TRACE("byte " + std::to_string(back) + " from the end");
      WriteBytes(d.file("20240102.AB.qv2"), FlipBit(tape, tape.size() - back, int(back * 2 - 1)));
      fs::remove(d.file("o.csv"));
      const Result r = RunTas(d.path(), "w", args);
      EXPECT_EQ(r.exit, 4) << r.out << r.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
      EXPECT_EQ(m[1].str(), "Complete, 1 tape error");
      EXPECT_NE(r.err.find(std::string("reported 1 error on the tape's data; the first: Error,14,") + k.block + ","),
                std::string::npos)
          << r.err;
      EXPECT_EQ(ReadBytes(d.file("o.csv")), clean);
    }
  }
}

// A tape that ends before its last message (a file still being written) makes the run wait for it
// to grow: after a couple of seconds the program says so, once, and how to stop it; the stop keeps
// the lines written so far.
TEST(TasCliDamaged, ARunWaitingForItsTapeToGrowSaysSo) {
  TempDir d;
  const std::string path = d.file("20240102.AB.qv2");
  tastest::WriteSession(path, tapetest::TasSessionSpec{});
  std::string tape = ReadBytes(path);
  tape.resize(tape.size() - 20);
  WriteBytes(path, tape);
  bool stopped = false;
  const Result r = RunTas(d.path(), "w", {"20240102.AB.qv2", "e*", "9:30", "24:00", "o.csv"}, [&](pid_t pid) {
    if (!stopped && SaysItWaits(d.path())) {
      stopped = true;
      kill(pid, SIGINT);
    }
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(r.exit, 2) << r.out << r.err;
  const std::string notice =
      "qv_tas: the tape \"20240102.AB.qv2\" ends before its last message: the run waits for it to grow, as for a "
      "tape still being written; the report keeps every line written so far; press Ctrl-C to stop the run\n";
  EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(notice), r.err.rfind(notice)) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\nStopped: (\d+) lines)"))) << r.out;
  EXPECT_EQ(std::stoul(m[1]), RecordLines(ReadBytes(d.file("o.csv"))));
  EXPECT_GT(std::stoul(m[1]), 200u);
}

// An output that cannot be created or written fails the run (exit 1) with the system's reason.
TEST(TasCliDamaged, OutputErrorsGiveTheSystemsReason) {
  TempDir d;
  tastest::WriteSession(d.file("20240102.AB.qv2"), tapetest::TasSessionSpec{});
  struct Case {
    const char* output;
    const char* status;
  };
  const Case cases[] = {
      {"no/such/folder/o.csv", "\nOutput file error: No such file or directory: 0 lines"},
      {"/dev/full", "\nOutput write error: No space left on device: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const Result r = RunTas(d.path(), "w", {"20240102.AB.qv2", "e*", "9:30", "24:00", c.output});
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out;
  }
}

// A file-size limit (`ulimit -f`, systemd's LimitFSIZE=) makes writes fail with "File too large";
// its signal (SIGXFSZ) never ends the program midway with a cut report or state file. A report
// that reaches the limit fails the run (exit 1, "Output write error: File too large") and keeps
// its whole lines up to the write that failed: the start of the full report. A tape-state file
// that would pass the limit is not kept (no state, no ".temp", no partial file) and the run goes
// on to its end with the full report.
TEST(TasCliDamaged, AFileSizeLimitIsAWriteErrorNotASignal) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit to set the limit with";
  TempDir d;
  tastest::WriteSession(d.file("20240102.AB.qv2"), QuarterHourSession(8), kQuarterHourStart);
  auto args = [](bool states, const char* output) {
    std::vector<std::string> a = {"--work", "w"};
    if (states) a.insert(a.end(), {"--check", "Use Tape States"});
    a.insert(a.end(), {"20240102.AB.qv2", "e*", "9:29", "24:00", output});
    return a;
  };
  // Without a limit: the full report, and two tape states larger than it.
  fs::create_directories(d.file("full/w"));
  fs::copy_file(d.file("20240102.AB.qv2"), d.file("full/20240102.AB.qv2"));
  const Result unlimited = tascli::Run({d.file("full"), args(true, "o.csv")});
  ASSERT_EQ(unlimited.exit, 0) << unlimited.out << unlimited.err;
  const std::string report = ReadBytes(d.file("full/o.csv"));
  const std::vector<std::string> kept = StateFiles(d.file("full/w"));
  ASSERT_EQ(kept.size(), 2u);
  uint64_t smallestState = UINT64_MAX;
  for (const std::string& k : kept) smallestState = std::min<uint64_t>(smallestState, fs::file_size(d.file("full/w/" + k)));
  // The configuration file (10,060 bytes) is written under the limit too.
  ASSERT_GT(report.size(), 60000u);
  ASSERT_GT(smallestState, report.size() + 8192);

  struct Case {
    const char* what;
    bool states;
    uint64_t limit;
    bool whole;  // the report is whole (else cut at the limit)
  };
  const Case cases[] = {
      {"a report larger than the limit", false, report.size() / 2, false},
      {"a report larger than the limit, one byte short", false, report.size() - 1, false},
      {"tape states larger than the limit", true, report.size() + 8192, true},
      {"a report and tape states larger than the limit", true, report.size() / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = d.file("limited");
    fs::remove_all(dir);
    fs::create_directories(dir + "/w");
    fs::copy_file(d.file("20240102.AB.qv2"), dir + "/20240102.AB.qv2");
    tascli::Spawn spawn(dir, args(c.states, "o.csv"));
    spawn.fileSizeLimit = c.limit;
    const Result r = tascli::Run(spawn);
    const std::string got = ReadBytes(dir + "/o.csv");
    if (c.whole) {
      EXPECT_EQ(r.exit, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("\nComplete: "), std::string::npos) << r.out;
      EXPECT_TRUE(got == report) << got.size() << " of " << report.size() << " bytes";
    } else {
      EXPECT_EQ(r.exit, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("\nOutput write error: File too large: "), std::string::npos) << r.out;
      // Whole lines, the start of the full report, within the limit.
      EXPECT_LE(got.size(), c.limit);
      EXPECT_GT(RecordLines(got), 100u);
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
      EXPECT_EQ(report.compare(0, got.size(), got), 0) << "not the start of the full report";
    }
    // Nothing of a save that the limit stopped is kept.
    for (const char* suffix : {".qvs", ".temp", ".part"})
      EXPECT_EQ(StateFiles(dir + "/w", suffix), std::vector<std::string>{}) << suffix;
  }
}

// A report written to the program's standard output holds the report alone: the status lines go
// to standard error. A reader that stops reading (`qv_tas ... /dev/stdout | head`) ends the run
// quietly with the lines written so far: a stop (exit 2), no signal, no error message.
TEST(TasCliDamaged, AReportOnStandardOutputHoldsTheReportAlone) {
  TempDir d;
  tapetest::TasSessionSpec spec;
  spec.perSecond = 25;
  tastest::WriteSession(d.file("20240102.AB.qv2"), spec);
  const Result ref = RunTas(d.path(), "w", {"20240102.AB.qv2", "e*", "9:30", "24:00", "ref.csv"});
  ASSERT_EQ(ref.exit, 0) << ref.out << ref.err;
  const std::string report = ReadBytes(d.file("ref.csv"));
  ASSERT_GT(report.size(), 70000u);  // more than a pipe holds

  const Result r = RunTas(d.path(), "w", {"20240102.AB.qv2", "e*", "9:30", "24:00", "/dev/stdout"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.out == report) << "standard output begins: " << r.out.substr(0, 200);
  EXPECT_NE(r.err.find("\nComplete: "), std::string::npos) << r.err;

  // Through a pipe whose reader reads the first bytes and goes.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fs::create_directories(d.file("w"));
  std::vector<std::string> all = {QV_TAS_PATH,       "--lib", QV_LIBQV_PATH, "--work", "w", "20240102.AB.qv2",
                                  "e*",              "9:30",  "24:00",       "/dev/stdout"};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = d.file(".pipe-stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, d.path().c_str());
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, QV_TAS_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string head(1000, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read(fds[0], head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(head, report.substr(0, head.size()));
  const std::string err = ReadBytes(errPath);
  EXPECT_NE(err.find("\nStopped: "), std::string::npos) << err;
  EXPECT_EQ(err.find("qv_tas: "), std::string::npos) << err;
}

// A user's stop stays a stop (exit 2), whatever errors came before it. The tape is damaged near its
// start and cut short before its end of day, so its run waits at the end for bytes that never
// come, until the user stops it.
TEST(TasCliDamaged, AStopAfterTapeErrorsIsStillAStop) {
  TempDir d;
  const std::string path = d.file("20240102.AB.qv2");
  tastest::WriteSession(path, tapetest::TasSessionSpec{});
  std::string tape = FlipBit(ReadBytes(path), 1000);
  tape.resize(tape.size() - 20);
  WriteBytes(path, tape);
  bool interrupted = false;
  const Result r = RunTas(d.path(), "w", {"20240102.AB.qv2", "e*", "9:30", "24:00", "o.csv"}, [&](pid_t pid) {
    // The whole report is 40 KB; once 32 KB of it are out, the damage (in the tape's first
    // seventh) lies behind the run.
    std::error_code ec;
    if (!interrupted && fs::file_size(d.file("o.csv"), ec) >= 32768 && !ec) {
      interrupted = true;
      kill(pid, SIGINT);
    }
  });
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(r.exit, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("\nStopped: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("on the tape's data; the first: Error,"), std::string::npos) << r.err;
}

// Tape-state files: a tape from 09:29:00 whose blocks end after 09:30:00 and 09:45:00, so a run
// with "Use Tape States" keeps the states of 09:30 and 09:45. A later run from 09:46 looks at the
// state of 09:45 first. Whatever stands at that name and is not a sound state of this tape is
// set aside (".bad", or the next free ".bad.N": an earlier one is never replaced; its bytes kept,
// its new name told, with the reason when the decoder gave one) and the run goes on from the next
// older state (09:30); it never hangs and never fails, and reports what a run from the tape
// reports. Among them the states the decoder itself refuses once it has loaded them: a state of
// another tape of the same date and permission set (whose header the program cannot tell from
// this tape's) whose tape is gone, was replaced or now ends before the saved position; and such
// a state whose tape is still there, which the decoder resumes as it should: its lines are no
// lines of this tape.
TEST(TasCliDamaged, StateFilesThatAreNoStatesOfTheTapeAreSetAside) {
  TempDir d;
  const tapetest::TasSessionSpec spec = QuarterHourSession(2);
  tastest::WriteSession(d.file("20240102.AB.qv2"), spec, kQuarterHourStart);
  // Other sessions' states: another date (2024-01-03), and the same date with another permission
  // set (1, "A"); both with other messages.
  tapetest::TasSessionSpec otherSpec = spec;
  otherSpec.seed = 12;
  WriteSessionOf(d.file("20240103.AB.qv2"), otherSpec, kQuarterHourStart, 51502, 0);
  WriteSessionOf(d.file("20240102.A.qv2"), otherSpec, kQuarterHourStart, 51501, 1);
  // Another tape of this date and permission set, in a folder of its own: its states name it.
  fs::create_directories(d.file("same"));
  const std::string sameTape = d.file("same/20240102.AB.qv2");
  WriteSessionOf(sameTape, otherSpec, kQuarterHourStart, 51501, 0);
  const std::string sameBytes = ReadBytes(sameTape);

  const std::vector<std::string> first = {"--check", "Use Tape States"};
  auto withStates = [&](const std::string& work, const std::string& tape, const char* start, const char* out) {
    std::vector<std::string> a = first;
    for (const std::string& v : {tape, std::string("e*"), std::string(start), std::string("24:00"), std::string(out)})
      a.push_back(v);
    return RunTas(d.path(), work, a);
  };
  ASSERT_EQ(withStates("keep", "20240102.AB.qv2", "9:29", "all.csv").exit, 0);
  ASSERT_EQ(withStates("other", "20240103.AB.qv2", "9:29", "other.csv").exit, 0);
  ASSERT_EQ(withStates("perm", "20240102.A.qv2", "9:29", "perm.csv").exit, 0);
  ASSERT_EQ(withStates("samework", "same/20240102.AB.qv2", "9:29", "same.csv").exit, 0);
  const std::vector<std::string> kept = StateFiles(d.file("keep"));
  ASSERT_EQ(kept.size(), 2u);
  const std::string older = kept[0], newer = kept[1];  // "….0930.qvs", "….0945.qvs"
  ASSERT_NE(newer.find("0945.qvs"), std::string::npos) << newer;
  ASSERT_EQ(StateFiles(d.file("other")).size(), 2u);
  ASSERT_EQ(StateFiles(d.file("perm")).size(), 2u);
  const std::string goodOlder = ReadBytes(d.file("keep/" + older));
  const std::string goodNewer = ReadBytes(d.file("keep/" + newer));
  const std::string otherDate = ReadBytes(d.file("other/" + StateFiles(d.file("other"))[1]));
  const std::string otherPerm = ReadBytes(d.file("perm/" + StateFiles(d.file("perm"))[1]));
  ASSERT_EQ(StateFiles(d.file("samework")), kept);  // the same names as this tape's states
  const std::string sameDay = ReadBytes(d.file("samework/" + newer));
  ASSERT_GT(goodNewer.size(), 2000u);
  ASSERT_EQ(sameDay.substr(0, 20), goodNewer.substr(0, 20));  // the program cannot tell them apart
  ASSERT_NE(sameDay, goodNewer);

  // What a run from 09:46 reports when it reads the tape from its start.
  const Result fresh = RunTas(d.path(), "fresh", {"20240102.AB.qv2", "e*", "9:46", "24:00", "fresh.csv"});
  ASSERT_EQ(fresh.exit, 0) << fresh.out << fresh.err;
  const std::string want = ReadBytes(d.file("fresh.csv"));
  ASSERT_GT(RecordLines(want), 10u);

  // What is at the other tape's path during a case.
  auto sameTapeAs = [&](const std::string& bytes) { return [&, bytes] { WriteBytes(sameTape, bytes); }; };
  struct Case {
    const char* what;
    std::string bytes;
    bool setAside;
    std::function<void()> arrange = {};
    std::string reason = {};  // told with the name it was set aside as
  };
  const Case cases[] = {
      {"the state itself", goodNewer, false},
      // The decoder resumes the tape the state names, and that is not this one.
      {"a state of another tape of this date, that tape still there", sameDay, true, sameTapeAs(sameBytes),
       "is a state of another tape (\"" + sameTape + "\")"},
      // The decoder refuses these with one Error status (-4) before any message.
      {"a state of another tape of this date, that tape gone", sameDay, true, [&] { fs::remove(sameTape); },
       "was refused by the decoder (" + sameTape + ": tape not found)"},
      {"a state of another tape of this date, that tape replaced by this one", sameDay, true,
       sameTapeAs(ReadBytes(d.file("20240102.AB.qv2"))),
       "was refused by the decoder (" + sameTape + ": other bytes than the state's tape before the saved position)"},
      {"a state of another tape of this date, that tape cut before the saved position", sameDay, true,
       sameTapeAs(sameBytes.substr(0, sameBytes.size() / 3)),
       "was refused by the decoder (" + sameTape + ": the tape ends before the saved position)"},
      // Before the check these were read as a tape still being written: the run waited forever.
      {"empty file", "", true},
      {"300 random bytes", RandomBytes(300, 1), true},
      {"a state's header alone", goodNewer.substr(0, 20), true},
      // Read as a tape: "Error -3" on every run, the file kept.
      {"5000 random bytes", RandomBytes(5000, 2), true},
      // Sound states, but of other sessions: their lines are not this tape's.
      {"a state of another date", otherDate, true},
      {"a state of another permission set", otherPerm, true},
      // Refused by the decoder.
      {"a cut state", goodNewer.substr(0, goodNewer.size() / 2), true},
      {"a state with a flipped bit", FlipBit(goodNewer, goodNewer.size() / 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = d.file("case");
    fs::remove_all(work);
    fs::create_directories(work);
    WriteBytes(work + "/" + older, goodOlder);
    WriteBytes(work + "/" + newer, c.bytes);
    if (c.arrange) c.arrange();
    // A file set aside by an earlier run is never replaced.
    WriteBytes(work + "/" + newer + ".bad", "set aside earlier");
    fs::remove(d.file("r.csv"));
    const Result r = withStates("case", "20240102.AB.qv2", "9:46", "r.csv");
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(ReadBytes(d.file("r.csv")), want);
    // It resumed from a state: 09:45 when that one is sound, else the next older one.
    const std::string used = c.setAside ? older : newer;
    EXPECT_NE(r.out.find("(resumed from tape state " + used + ")"), std::string::npos) << r.out;
    EXPECT_EQ(ReadBytes(work + "/" + newer + ".bad"), "set aside earlier");
    EXPECT_EQ(fs::exists(work + "/" + newer + ".bad.1"), c.setAside);
    // The file set aside is named, with the next free name it got.
    EXPECT_EQ(r.err.find("set aside as \"" + newer + ".bad.1\"") != std::string::npos, c.setAside) << r.err;
    if (!c.reason.empty()) {
      EXPECT_NE(r.err.find(c.reason + "; it is set aside as \"" + newer + ".bad.1\""), std::string::npos) << r.err;
    }
    if (c.setAside) {
      EXPECT_EQ(ReadBytes(work + "/" + newer + ".bad.1"), c.bytes);
    } else {
      EXPECT_EQ(ReadBytes(work + "/" + newer), goodNewer);
    }
    EXPECT_EQ(ReadBytes(work + "/" + older), goodOlder);
  }
}

// A save asked for whose capture comes only at the end of the tape (its clock at 24:00) holds
// nothing a later run could start from: no state file is left behind for it.
TEST(TasCliDamaged, NoStateIsKeptPastTheTapesEnd) {
  TempDir d;
  // One block: the save asked for at 09:30 would be taken after the block, at the end of the day.
  tastest::WriteSession(d.file("20240102.AB.qv2"), tapetest::TasSessionSpec{});
  const Result r =
      RunTas(d.path(), "w", {"--check", "Use Tape States", "20240102.AB.qv2", "e*", "9:30", "24:00", "o.csv"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(StateFiles(d.file("w")), std::vector<std::string>{});
  EXPECT_EQ(StateFiles(d.file("w"), ".temp"), std::vector<std::string>{});
}

// A category of an option root (no contract: its header holds the shared "@@" string) is written
// with the root's own fields: its name as the symbol, its underlying and contract unit; the
// contract's columns (strike, expiration, put/call, OSI) stay empty.
TEST(TasCliDamaged, OptionRootCategoryLinesNameTheRoot) {
  TempDir d;
  tastest::WriteSession(d.file("20240102.AB.qv2"), tapetest::TasSessionSpec{});
  const Result r = RunTas(d.path(), "w",
                          {"--check", "Categories", "--check", "Contract Unit", "--check", "OSI", "--set",
                           "category-ids=2,67", "20240102.AB.qv2", "eAAPL+o", "9:30", "9:31", "o.csv"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  const std::string report = ReadBytes(d.file("o.csv"));
  const size_t at = report.find("\nCT|OPRA|oAAPL  |");
  ASSERT_NE(at, std::string::npos) << report.substr(0, 800);
  const std::string line = report.substr(at + 1, report.find("\r\n", at) - at - 1);
  EXPECT_EQ(line.find('@'), std::string::npos) << line;
  // Trailer: UL exchange, UL symbol, strike, expiration, put/call, contract unit, OSI.
  EXPECT_EQ(line.substr(line.size() - 20), "|XNYS|eAAPL||||100||") << line;
  // A contract's category line keeps its contract's fields.
  EXPECT_NE(report.find("\nCT|OPRA|oAAPL_2419"), std::string::npos);
}

}  // namespace
