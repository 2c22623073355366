// qv_tas as a user runs it: the program itself in a child process, in a fresh folder of its own,
// with a tape from the tape writer. What a hostile or careless command line, configuration or
// settings store must never do: write outside the working folder, write over the tape, the
// configuration, registry.txt or the symbol list, drop symbols without a word, rewrite a
// configuration it could not load, report a failed save or a refused value as success, or run
// the whole tape for a start of 24:00.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TasSettings.h"
#include "ts_run_fixture.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int exit = -1;  // -1: killed after the time limit (the program hung)
  std::string out, err;
};

// Runs qv_tas with `args` in the folder `cwd`; its output goes to files in `logs`.
Result RunTas(const std::string& cwd, const std::vector<std::string>& args, const tastest::TempDir& logs,
              int limitSeconds = 30) {
  const std::string outPath = logs.file("out.txt"), errPath = logs.file("err.txt");
  std::vector<std::string> all = {QV_TAS_PATH, "--lib", QV_LIBQV_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result r;
  if (pid < 0) return r;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status != -1 && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  r.out = tastest::ReadBytes(outPath);
  r.err = tastest::ReadBytes(errPath);
  return r;
}

// Every file and folder under `root`, with the contents of each file.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    files[rel] = e.is_regular_file() ? std::to_string(std::hash<std::string>{}(tastest::ReadBytes(e.path()))) + ":" +
                                           std::to_string(e.file_size())
                                     : std::string("<folder>");
  }
  return files;
}

// The report's record lines.
std::vector<std::string> Records(const std::string& report) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find("\r\n", at);
    if (end == std::string::npos) end = report.size();
    if (report[at] != ';') lines.push_back(report.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// A user's folder: the tape 20240102.AB.qv2 and the working folder QvTAS64 with its stored
// configuration (the defaults, saved by a first start) and registry.txt naming it (written by the
// next start). The primed folder is made once per test program and copied for each case.
struct UserFolder {
  tastest::TempDir dir, logs;
  std::string tape = "20240102.AB.qv2";
  explicit UserFolder(bool firstStart = true) {
    if (!firstStart) {
      tastest::WriteSession(dir.file(tape), tapetest::TasSessionSpec{});
      return;
    }
    static const std::unique_ptr<UserFolder> primed = [] {
      auto p = std::make_unique<UserFolder>(false);
      for (int i = 0; i < 2; ++i) {
        const Result r = p->run({"--no-run"});
        EXPECT_EQ(r.exit, 0) << r.err;
      }
      return p;
    }();
    fs::copy(primed->dir.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    EXPECT_TRUE(tastest::Exists(config()));
    EXPECT_TRUE(tastest::Exists(file("QvTAS64/registry.txt")));
  }
  Result run(const std::vector<std::string>& args, int limitSeconds = 30) {
    return RunTas(dir.path(), args, logs, limitSeconds);
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  std::string config() const { return dir.file("QvTAS64/Default.tas"); }
  // The report lines of eAAPL alone, as a reference.
  std::vector<std::string> aaplLines() {
    const Result r = run({tape, "eAAPL", "9:30", "9:32", "ref.csv"});
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> lines = Records(tastest::ReadBytes(file("ref.csv")));
    fs::remove(file("ref.csv"));
    return lines;
  }
};

std::string ListOf(size_t entries, const std::string& last) {
  std::string text;
  for (size_t i = 0; i + 1 < entries; ++i) text += "eZ" + std::to_string(i) + "\n";
  return text + last + "\n";
}

// Each case is refused before any file is touched: no report, no change to the tape, the stored
// configuration, registry.txt or the list, nothing new in the folder.
TEST(TasCli, RefusalsTouchNothing) {
  struct Case {
    const char* what;
    std::function<void(UserFolder&)> setUp;
    std::vector<std::string> args;
    int exit;
    const char* message;
  };
  const std::string T = "20240102.AB.qv2";
  const Case cases[] = {
      // The output is a file the program reads or keeps: exit 1.
      {"output is the tape, spelt differently",
       nullptr,
       {T, "e*", "9:30", "9:31", "./QvTAS64/../" + T},
       1,
       "is the tape"},
      {"output is a second name of the tape",
       [](UserFolder& u) { fs::create_hard_link(u.file(u.tape), u.file("same.qv2")); },
       {T, "e*", "9:30", "9:31", "same.qv2"},
       1,
       "is the tape"},
      {"output is the stored configuration",
       nullptr,
       {T, "e*", "9:30", "9:31", "QvTAS64/Default.tas"},
       1,
       "is the configuration file"},
      {"output is registry.txt",
       nullptr,
       {T, "e*", "9:30", "9:31", "QvTAS64/registry.txt"},
       1,
       "is the file that keeps the configuration name"},
      {"output is the symbol list file",
       [](UserFolder& u) { tastest::WriteBytes(u.file("list.txt"), "eAAPL\n"); },
       {T, "./list.txt", "9:30", "9:31", "list.txt"},
       1,
       "is the symbol list file"},
      // Symbols that would be dropped: exit 3.
      {"a list file of 16,385 symbols",
       [](UserFolder& u) { tastest::WriteBytes(u.file("list.txt"), ListOf(16385, "eAAPL")); },
       {T, "./list.txt", "9:30", "9:32", "out.csv"},
       3,
       "names 16,385 symbols; a run holds at most 16,384"},
      {"a list file of 16,385 option roots",
       [](UserFolder& u) {
         std::string text;
         for (int i = 0; i < 16385; ++i) text += "eR" + std::to_string(i) + "~o,";
         tastest::WriteBytes(u.file("list.txt"), text);
       },
       {T, "./list.txt", "9:30", "9:32", "out.csv"},
       3,
       "names 16,385 option roots"},
      {"a command-line list longer than its field",
       nullptr,
       {T, std::string(8192 - 6, 'e') + ",eAAPL", "9:30", "9:32", "out.csv"},
       3,
       "the symbol list on the command line is 8192 characters long; its field holds 8191"},
      {"a list file that does not exist",
       nullptr,
       {T, "./lists/aapl.txt", "9:30", "9:32", "out.csv"},
       3,
       "the symbol list file \"./lists/aapl.txt\" cannot be read: it does not exist"},
      {"a list file over 64 MiB",
       [](UserFolder& u) {
         tastest::WriteBytes(u.file("big.txt"), "eAAPL\n");
         fs::resize_file(u.file("big.txt"), (64u << 20) + 1);
       },
       {T, "./big.txt", "9:30", "9:32", "out.csv"},
       3,
       "is larger than 64 MiB"},
      // Lists that would lose entries, or name none, without a word: exit 3.
      {"a list file with a NUL byte",
       [](UserFolder& u) { tastest::WriteBytes(u.file("list.txt"), std::string("eIBM\n\0eAAPL\n", 12)); },
       {T, "./list.txt", "9:30", "9:32", "out.csv"},
       3,
       "the symbol list file \"./list.txt\" holds a NUL byte (at byte 5): it is no text list"},
      {"an empty list file",
       [](UserFolder& u) { tastest::WriteBytes(u.file("list.txt"), ""); },
       {T, "./list.txt", "9:30", "9:32", "out.csv"},
       3,
       "the symbol list file \"./list.txt\" names no symbol"},
      {"a list file of separators only",
       [](UserFolder& u) { tastest::WriteBytes(u.file("list.txt"), "\xEF\xBB\xBF,\r\n,,\r\n+~\n"); },
       {T, "./list.txt", "9:30", "9:32", "out.csv"},
       3,
       "names no symbol"},
      {"a command-line list of separators only", nullptr, {T, ",,", "9:30", "9:32", "out.csv"}, 3,
       "the symbol list \",,\" names no symbol"},
      {"futures contracts that a full symbol list cannot hold",
       [](UserFolder& u) {
         tapetest::TasSessionSpec spec;
         spec.futures = true;
         spec.seconds = 90;
         tastest::WriteSession(u.file(u.tape), spec, 0);  // the clock starts at 00:00:00
         tastest::WriteBytes(u.file("list.txt"), ListOf(16385, "fES~o"));
       },
       {T, "./list.txt", "0:00", "0:01", "out.csv"},
       3,
       "the symbol list cannot take the contract symbols of its futures roots: 1 more than a run holds"},
      // Times, values and folders that are no such thing: exit 3.
      {"a start of 24:00",
       nullptr,
       {T, "e*", "24:00", "24:00", "out.csv"},
       3,
       "start time \"24:00\" is not a time of day from 00:00 to 23:59:59"},
      {"a start of 24:30",
       nullptr,
       {T, "e*", "24:30", "24:40", "out.csv"},
       3,
       "start time \"24:30\" is not a time of day"},
      {"start=99:99",
       nullptr,
       {"--set", "start=99:99", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "start time \"99:99\" is not a time of day"},
      {"stop=-1",
       nullptr,
       {"--set", "tape=" + T, "--set", "output=out.csv", "--set", "stop=-1"},
       3,
       "stop time \"-1\" is not a time of day from 00:00 to 24:00"},
      {"price-width=-5",
       nullptr,
       {"--set", "price-width=-5", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "price width \"-5\" is not a whole number from 0 to 32"},
      {"a newline delimiter", nullptr, {"--set", "delimiter=\n", T, "e*", "9:30", "9:31", "out.csv"}, 3, "not byte 10"},
      {"a 0xFF delimiter", nullptr, {"--set", "delimiter=\xFF", T, "e*", "9:30", "9:31", "out.csv"}, 3, "not byte 255"},
      {"a working folder that does not exist",
       nullptr,
       {"--work", "nowhere", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "the working folder \"nowhere\" does not exist"},
      {"a configuration name that is no file name",
       nullptr,
       {"--config", "..", "--save", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "the configuration name \"..\" is not a plain file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserFolder u;
    if (c.setUp) c.setUp(u);
    const auto before = Snapshot(u.dir.path());
    const Result r = u.run(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(u.dir.path()), before);
  }
}

// The same tape with eAAPL alone, with eAAPL at the end of lists as long as they may be, and
// with a stop of 24:00 (the end of the tape) all report what they should.
TEST(TasCli, ListsAndTimesAtTheirLimitsStillRun) {
  UserFolder u;
  const std::vector<std::string> aapl = u.aaplLines();
  ASSERT_FALSE(aapl.empty());
  tastest::WriteBytes(u.file("list.txt"), ListOf(16384, "eAAPL"));
  tastest::WriteBytes(u.file("bom.txt"), "\xEF\xBB\xBF" "eAAPL\r\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a list file of 16,384 symbols", {u.tape, "./list.txt", "9:30", "9:32", "out.csv"}},
      {"a command-line list of 8,191 characters",
       {u.tape, std::string(8191 - 6, 'e') + ",eAAPL", "9:30", "9:32", "out.csv"}},
      // As some editors save it: a UTF-8 byte-order mark and CR LF line ends.
      {"a list file with a byte-order mark", {u.tape, "./bom.txt", "9:30", "9:32", "out.csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = u.run(c.args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Records(tastest::ReadBytes(u.file("out.csv"))), aapl);
  }
  // A stop of 24:00 runs to the end of the tape: everything from the start on.
  Result r = u.run({u.tape, "eAAPL", "9:30", "24:00", "end.csv"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Records(tastest::ReadBytes(u.file("end.csv"))), aapl);
  r = u.run({u.tape, "eAAPL", "9:31", "24:00", "late.csv"});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> late = Records(tastest::ReadBytes(u.file("late.csv")));
  EXPECT_FALSE(late.empty());
  EXPECT_LT(late.size(), aapl.size());
}

// The stored configuration name comes from registry.txt: a name that is not a plain file name in
// the working folder is ignored with a warning, and Default.tas is used; nothing outside the
// working folder is written.
TEST(TasCli, AStoredNameNeverLeavesTheWorkingFolder) {
  const std::vector<std::string> hostile = {"../victim.txt", "../../victim.txt", "..", "sub/Default.tas"};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    UserFolder u(false);
    fs::create_directory(u.file("QvTAS64"));
    fs::create_directory(u.file("QvTAS64/sub"));
    tastest::WriteBytes(u.file("victim.txt"), "the user's own file\n");
    tastest::WriteBytes(u.file("QvTAS64/registry.txt"), "SOFTWARE\\Velto\\YarmicAPIViewer\\YarmicTAS=" + name + "\n");
    const Result r = u.run({"--no-run"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(
        r.err.find("warning: the stored configuration name \"" + name +
                   "\" is not a plain file name in the working folder; it is ignored and \"Default.tas\" is used"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(tastest::ReadBytes(u.file("victim.txt")), "the user's own file\n");
    EXPECT_FALSE(tastest::Exists(u.file("QvTAS64/sub/Default.tas")));
    EXPECT_EQ(tastest::ReadBytes(u.config()).size(), 4u + 10056u);  // the first start's defaults
    // Runs go on with Default.tas.
    const Result run = u.run({u.tape, "eAAPL", "9:30", "9:32", "out.csv"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_FALSE(Records(tastest::ReadBytes(u.file("out.csv"))).empty());
    EXPECT_EQ(tastest::ReadBytes(u.file("victim.txt")), "the user's own file\n");
  }
}

// A stored configuration that is there but cannot be loaded is never written by a run: every start
// reports it (which file, why) and stops with exit 3, and only --save writes the name again,
// keeping the damaged file as Default.tas.bad. A first start with no configuration at all still
// saves the defaults.
TEST(TasCli, AConfigurationThatCannotBeLoadedIsKept) {
  const tas::SettingsBlock valid = tas::defaultSettings("/w/");
  const std::vector<uint8_t> good = tas::serializeConfig(valid);
  tas::SettingsBlock noFields = valid;
  noFields.quoteFlags = noFields.mmFlags = noFields.tradeFlags = noFields.generalFlags = 0;
  const std::vector<uint8_t> zero = tas::serializeConfig(noFields);
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"one byte short", std::string(good.begin(), good.end() - 1),
       "it ends after 10055 bytes of the 10056 its length word announces"},
      {"empty", "", "it is 0 bytes long, too short for its length word"},
      {"no field selected", std::string(zero.begin(), zero.end()), "it selects no field at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserFolder u;
    tastest::WriteBytes(u.config(), c.bytes);
    const std::string told = "the configuration file \"" + u.config() + "\" cannot be loaded: " + c.why;
    const std::vector<std::vector<std::string>> starts = {{"--no-run"},
                                                          {u.tape, "e*", "9:30", "9:31", "out.csv"},
                                                          {"--set", "tape=" + u.tape, "--set", "output=out.csv"},
                                                          {}};
    for (const auto& args : starts) {
      SCOPED_TRACE(args.empty() ? std::string("(no arguments)") : args[0]);
      const auto before = Snapshot(u.dir.path());
      const Result r = u.run(args, 20);
      EXPECT_EQ(r.exit, 3) << r.err;
      EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
      EXPECT_EQ(Snapshot(u.dir.path()), before);
    }
    // The explicit save keeps the damaged file beside the new one.
    const Result saved = u.run({"--save", "--no-run"});
    EXPECT_EQ(saved.exit, 0) << saved.err;
    EXPECT_EQ(tastest::ReadBytes(u.config() + ".bad"), c.bytes);
    EXPECT_EQ(tastest::ReadBytes(u.config()).size(), 4u + 10056u);
    const Result after = u.run({u.tape, "eAAPL", "9:30", "9:32", "out.csv"});
    EXPECT_EQ(after.exit, 0) << after.err;
  }
  // No configuration at all: the first start saves the defaults and runs.
  UserFolder first(false);
  const Result r = first.run({first.tape, "eAAPL", "9:30", "9:32", "out.csv"});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::vector<uint8_t> defaults = tas::serializeConfig(tas::defaultSettings(first.dir.folder() + "QvTAS64/"));
  EXPECT_EQ(tastest::ReadBytes(first.config()), std::string(defaults.begin(), defaults.end()));
}

// --save that does not save exits 1; one that saves exits 0.
TEST(TasCli, AFailedSaveExitsOne) {
  struct Case {
    const char* what;
    std::function<void(UserFolder&)> setUp;
    std::vector<std::string> args;
    int exit;
  };
  const Case cases[] = {
      {"an empty symbol list", nullptr, {"--set", "symbols=", "--save", "--no-run"}, 1},
      {"a working folder the file cannot be written in",
       [](UserFolder& u) { fs::create_directory(u.config() + ".tmp"); },
       {"--set", "symbols=eIBM", "--save", "--no-run"},
       1},
      {"a good save", nullptr, {"--set", "symbols=eIBM", "--save", "--no-run"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserFolder u;
    if (c.setUp) c.setUp(u);
    const std::string stored = tastest::ReadBytes(u.config());
    const Result r = u.run(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.exit != 0) {
      EXPECT_NE(r.err.find("was not saved"), std::string::npos) << r.err;
      EXPECT_EQ(tastest::ReadBytes(u.config()), stored);
    } else {
      EXPECT_NE(tastest::ReadBytes(u.config()), stored);
    }
  }
}

}  // namespace
