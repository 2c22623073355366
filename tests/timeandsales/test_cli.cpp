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
#include <cstring>
#include <random>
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
        const Result r = p->run({"--save", "--no-run"});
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

std::string ListOfIds(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i == 0 ? "" : ",") + std::to_string(i % 100);
  return text;
}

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
    std::string message;
  };
  const std::string T = "20240102.AB.qv2";
  const std::string longName = std::string(240, 'n') + ".tas";
  const std::string plainRun[] = {"--set", "tape=" + T, "--set", "output=out.csv", "--set", "symbols=e*"};
  auto withPlainRun = [&](std::vector<std::string> more) {
    std::vector<std::string> a(std::begin(plainRun), std::end(plainRun));
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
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
      // Nor any other file the program manages in its working folder, by name there (however the
      // folder is spelt) or by file identity.
      {"output is another stored configuration",
       [](UserFolder& u) { fs::copy_file(u.config(), u.file("QvTAS64/Other.tas")); },
       {T, "e*", "9:30", "9:31", "QvTAS64/Other.tas"},
       1,
       "is a configuration file of the working folder"},
      {"output is the tape state a run with states resumes from",
       [](UserFolder& u) { tastest::WriteBytes(u.file("QvTAS64/20240102.AB.0C000004.1358.qvs"), "a state"); },
       {"--check", "Use Tape States", T, "e*", "14:00", "24:00", "QvTAS64/20240102.AB.0C000004.1358.qvs"},
       1,
       "is a tape-state file of the working folder"},
      {"output is a tape-state name not yet taken",
       nullptr,
       {T, "e*", "9:30", "9:31", "./QvTAS64/../QvTAS64/20240102.AB.0930.QVS"},
       1,
       "is a tape-state file of the working folder"},
      {"output is a set-aside file",
       [](UserFolder& u) { tastest::WriteBytes(u.config() + ".bad", "kept"); },
       {T, "e*", "9:30", "9:31", "QvTAS64/Default.tas.bad"},
       1,
       "is a set-aside file of the working folder"},
      {"output is a numbered set-aside name, through a link to the folder",
       [](UserFolder& u) { fs::create_directory_symlink("QvTAS64", u.file("alias")); },
       {T, "e*", "9:30", "9:31", "alias/Default.tas.bad.2"},
       1,
       "is a set-aside file of the working folder"},
      {"output is a second name of a tape state",
       [](UserFolder& u) {
         tastest::WriteBytes(u.file("QvTAS64/20240102.AB.0930.qvs"), "a state");
         fs::create_hard_link(u.file("QvTAS64/20240102.AB.0930.qvs"), u.file("state.csv"));
       },
       {T, "e*", "9:30", "9:31", "state.csv"},
       1,
       "is a tape-state file of the working folder"},
      {"output is registry.txt spelt in capitals",
       nullptr,
       {T, "e*", "9:30", "9:31", "QvTAS64/REGISTRY.TXT"},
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
      {"a newline delimiter", nullptr, {"--set", "delimiter=\n", T, "e*", "9:30", "9:31", "out.csv"}, 3, "the delimiter \"\\n\" is not one"},
      {"a 0xFF delimiter", nullptr, {"--set", "delimiter=\xFF", T, "e*", "9:30", "9:31", "out.csv"}, 3, "the delimiter \"\xFF\" is not one"},
      {"a working folder that does not exist",
       nullptr,
       {"--work", "nowhere", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "the working folder \"nowhere\" does not exist"},
      // Values taken loosely before: refused, nothing run.
      {"two of the five command-line values",
       nullptr,
       {T, "e*"},
       3,
       "the command line gives 2 of the five values TAPE SYMBOLS START STOP OUTPUT; missing: START STOP OUTPUT"},
      {"four of the five command-line values",
       nullptr,
       {T, "e*", "9:30", "9:31"},
       3,
       "the command line gives 4 of the five values TAPE SYMBOLS START STOP OUTPUT; missing: OUTPUT"},
      // An empty value is named as itself: before, it vanished and a later one was called missing.
      {"an empty SYMBOLS value",
       nullptr,
       {T, "", "9:30", "10:00", "out.csv"},
       3,
       "the command-line value SYMBOLS is empty; give all five: TAPE SYMBOLS START STOP OUTPUT"},
      {"an empty TAPE value", nullptr, {"", "e*", "9:30", "10:00", "out.csv"}, 3, "the command-line value TAPE is empty"},
      {"an empty OUTPUT value", nullptr, {T, "e*", "9:30", "10:00", ""}, 3, "the command-line value OUTPUT is empty"},
      {"an empty start", nullptr, withPlainRun({"--set", "start=", "--set", "stop=24:00"}), 3, "start time is empty"},
      {"an empty stop", nullptr, withPlainRun({"--set", "start=9:30", "--set", "stop="}), 3, "stop time is empty"},
      {"a delimiter of two characters",
       nullptr,
       {"--set", "delimiter=ab", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "the delimiter \"ab\" is not one printable ASCII character or \\t"},
      {"an empty delimiter", nullptr, {"--set", "delimiter=", T, "e*", "9:30", "9:31", "out.csv"}, 3, "the delimiter \"\""},
      {"a backslash-n delimiter",
       nullptr,
       {"--set", "delimiter=\\n", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "the delimiter \"\\n\" is not one"},
      {"category ids that are letters",
       nullptr,
       {"--set", "category-ids=abc", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "the category id list \"abc\" holds \"abc\", which is not a decimal number"},
      {"a negative category id",
       nullptr,
       {"--set", "category-ids=-1", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "holds \"-1\", which is not a decimal number"},
      {"a category id 2^63",
       nullptr,
       {"--set", "category-ids=2^63", T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "holds \"2^63\", which is not a decimal number"},
      {"5,000 category ids",
       nullptr,
       {"--set", "category-ids=" + ListOfIds(5000), T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "the category id list is " + std::to_string(ListOfIds(5000).size()) + " characters long; its field holds 1027"},
      {"an output with a trailing carriage return (a script with CRLF line ends)",
       nullptr,
       {T, "e*", "9:30", "9:31", "out.csv\r"},
       3,
       "the output path on the command line \"out.csv\\r\" holds a control character"},
      {"--config with a folder", nullptr, {"--config", "sub/x", T, "e*", "9:30", "9:31", "out.csv"}, 3,
       "the configuration name \"sub/x\" is not a plain file name"},
      {"--config with an absolute path", nullptr, {"--config", "/abs/x.tas", T, "e*", "9:30", "9:31", "out.csv"}, 3,
       "the configuration name \"/abs/x.tas\" is not a plain file name"},
      {"--config with a Windows parent folder", nullptr, {"--config", "..\\x", T, "e*", "9:30", "9:31", "out.csv"}, 3,
       "the configuration name \"..\\x\" is not a plain file name"},
      // A stored name whose path would be too long: named, nothing run (neither the command line
      // nor the stored configuration, which would follow the live tape).
      {"a stored name too long for a path, with a command line",
       [&](UserFolder& u) {
         tastest::WriteBytes(u.file("QvTAS64/registry.txt"), "SOFTWARE\\Velto\\YarmicAPIViewer\\YarmicTAS=" + longName + "\n");
       },
       {T, "e*", "9:30", "9:31", "out.csv"},
       3,
       "/QvTAS64/" + longName + "\" cannot be used: its path would be longer than 259 characters"},
      {"a stored name too long for a path, a plain run",
       [&](UserFolder& u) {
         tastest::WriteBytes(u.file("QvTAS64/registry.txt"), "SOFTWARE\\Velto\\YarmicAPIViewer\\YarmicTAS=" + longName + "\n");
       },
       {},
       3,
       "/QvTAS64/" + longName + "\" cannot be used: its path would be longer than 259 characters"},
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

// A tape the decoder cannot run ends the run with the decoder's reason, which names the tape: a
// tape that is not there (before: "Error -4: 0 lines", no reason at all) and a folder (before:
// "Error 0xFFFFFFFC", the same -4 in another form). Exit 1, an empty report.
TEST(TasCli, ATapeThatCannotRunIsNamedWithTheDecodersReason) {
  UserFolder u;
  fs::create_directory(u.file("20240103.AB.qv2"));
  struct Case {
    const char* tape;
    const char* reason;
  };
  const Case cases[] = {{"20240109.NO.qv2", "tape not found"}, {"20240103.AB.qv2", "not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tape);
    const Result r = u.run({c.tape, "e*", "9:30", "9:31", "out.csv"});
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("qv_tas: the decoder ended the run with -4: ") + c.tape + ": " + c.reason + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(std::string("\nError -4: ") + c.reason + ": 0 lines, "), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("0xFFFFFFFC"), std::string::npos);
    EXPECT_EQ(Records(tastest::ReadBytes(u.file("out.csv"))), std::vector<std::string>{});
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
  // The name as stored, and as the warning shows it (control characters escaped, so a name with
  // a trailing carriage return does not look like a valid one).
  const std::vector<std::pair<std::string, std::string>> hostile = {{"../victim.txt", "../victim.txt"},
                                                                    {"../../victim.txt", "../../victim.txt"},
                                                                    {"..", ".."},
                                                                    {"sub/Default.tas", "sub/Default.tas"},
                                                                    {"Default.tas\r", "Default.tas\\r"},
                                                                    {"My\x01.tas", "My\\x01.tas"}};
  for (const auto& [name, shown] : hostile) {
    SCOPED_TRACE(shown);
    UserFolder u(false);
    fs::create_directory(u.file("QvTAS64"));
    fs::create_directory(u.file("QvTAS64/sub"));
    tastest::WriteBytes(u.file("victim.txt"), "the user's own file\n");
    tastest::WriteBytes(u.file("QvTAS64/registry.txt"), "SOFTWARE\\Velto\\YarmicAPIViewer\\YarmicTAS=" + name + "\n");
    const Result r = u.run({"--no-run"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(
        r.err.find("warning: the stored configuration name \"" + shown +
                   "\" is not a plain file name in the working folder; it is ignored and \"Default.tas\" is used"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(tastest::ReadBytes(u.file("victim.txt")), "the user's own file\n");
    EXPECT_FALSE(tastest::Exists(u.file("QvTAS64/sub/Default.tas")));
    EXPECT_FALSE(tastest::Exists(u.config()));  // only looking: nothing written
    // Runs go on with Default.tas (the first start's defaults).
    const Result run = u.run({u.tape, "eAAPL", "9:30", "9:32", "out.csv"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(tastest::ReadBytes(u.config()).size(), 4u + 10056u);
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
  // The stored defaults with one field changed as a hostile or damaged file may have it.
  auto with = [&](const std::function<void(tas::SettingsBlock&)>& change) {
    tas::SettingsBlock b = valid;
    change(b);
    const std::vector<uint8_t> v = tas::serializeConfig(b);
    return std::string(v.begin(), v.end());
  };
  std::string lengthZero(good.begin(), good.end());
  lengthZero[0] = lengthZero[1] = lengthZero[2] = lengthZero[3] = '\0';
  std::string random(10060, '\0');
  std::mt19937 g(7);
  for (char& c : random) c = char(g());
  random[0] = '\x48';  // a length word other than 10056 (0x2748), whatever the seed gives
  random[1] = '\x27';
  const Case cases[] = {
      {"one byte short", std::string(good.begin(), good.end() - 1),
       "it ends after 10055 bytes of the 10056 its length word announces"},
      {"empty", "", "it is 0 bytes long, too short for its length word"},
      {"no field selected", std::string(zero.begin(), zero.end()), "it selects no field at all"},
      // Taken before as "no configuration": the defaults were saved over it.
      {"length word 0", lengthZero, "its length word is 0, not the 10056 of a settings block"},
      {"10,060 random bytes", random, "its length word is "},
      {"one byte too many", std::string(good.begin(), good.end()) + "x",
       "it holds bytes after its 10056-byte settings block"},
      // Clamped before without a word, and saved clamped by the next run.
      {"stop 25:00", with([](tas::SettingsBlock& b) { b.stopMs = 90000000; }),
       "its stop time (90000000 ms) is not a time of day from 00:00 to 24:00"},
      {"price width 99", with([](tas::SettingsBlock& b) { b.priceWidth = 99; }),
       "its price width 99 is not from 0 to 32"},
      {"price width -5", with([](tas::SettingsBlock& b) { b.priceWidth = -5; }),
       "its price width -5 is not from 0 to 32"},
      {"decimals 200", with([](tas::SettingsBlock& b) { b.decimals = 200; }),
       "its decimals byte 200 is none of 0, 6, 7, 8, 9"},
      {"an output path with no terminating zero",
       with([](tas::SettingsBlock& b) { std::memset(b.output, 'o', sizeof b.output); }),
       "its output path has no terminating zero within its 260 bytes"},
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
    EXPECT_NE(saved.err.find("is kept as \"" + u.config() + ".bad\""), std::string::npos) << saved.err;
    EXPECT_EQ(tastest::ReadBytes(u.config() + ".bad"), c.bytes);
    EXPECT_EQ(tastest::ReadBytes(u.config()).size(), 4u + 10056u);
    const Result after = u.run({u.tape, "eAAPL", "9:30", "9:32", "out.csv"});
    EXPECT_EQ(after.exit, 0) << after.err;
  }
  // Set-aside files never replace earlier ones: a second damaged file goes to the next free name,
  // and the name is told.
  {
    UserFolder u;
    tastest::WriteBytes(u.config() + ".bad", "the first damaged file");
    tastest::WriteBytes(u.config() + ".bad.1", "the second damaged file");
    tastest::WriteBytes(u.config(), "the third damaged file");
    const Result saved = u.run({"--save", "--no-run"});
    EXPECT_EQ(saved.exit, 0) << saved.err;
    EXPECT_NE(saved.err.find("is kept as \"" + u.config() + ".bad.2\""), std::string::npos) << saved.err;
    EXPECT_EQ(tastest::ReadBytes(u.config() + ".bad"), "the first damaged file");
    EXPECT_EQ(tastest::ReadBytes(u.config() + ".bad.1"), "the second damaged file");
    EXPECT_EQ(tastest::ReadBytes(u.config() + ".bad.2"), "the third damaged file");
    EXPECT_EQ(tastest::ReadBytes(u.config()).size(), 4u + 10056u);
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

// Every configuration the program saves loads again as it was saved: a table of saves at the edges
// of what may be set, each followed by a look (--show) and a run that use it, with the file
// unchanged.
TEST(TasCli, SavedConfigurationsAlwaysLoad) {
  const std::vector<std::vector<std::string>> saves = {
      {},
      {"--set", "delimiter=\\t", "--set", "decimals=.0000", "--set", "price-width=0", "--set", "size-width=32"},
      {"--set", "delimiter= ", "--set", "start=23:59:55", "--set", "stop=23:00"},
      {"--set", "start=0:00", "--set", "stop=24:00", "--set", "category-ids= 0, 99 ,150"},
      {"--set", "category-ids=" + std::string(1027, '7'), "--set", "viewer=" + std::string(271, 'v')},
      {"--set", "symbols=" + std::string(8191 - 6, 'e') + ",eAAPL", "--set", "tape=" + std::string(259, 't'),
       "--set", "output=" + std::string(259, 'o')},
      {"--set", "symbols=eA\tB", "--set", "tape=", "--set", "viewer="},
      {"--check", "Use Tape States", "--check", "Auto Close", "--check", "Exchange Time", "--check", "SRC",
       "--uncheck", "Categories", "--check", "Strings", "--check", "FieldName"},
      {"--uncheck", "Trades", "--uncheck", "Regional Qts", "--uncheck", "BBO Quotes", "--check", "MMQuotes"},
  };
  for (const auto& args : saves) {
    SCOPED_TRACE(args.empty() ? std::string("(the defaults)") : args[1].substr(0, 40));
    UserFolder u;
    std::vector<std::string> save = args;
    save.push_back("--save");
    save.push_back("--no-run");
    const Result saved = u.run(save);
    ASSERT_EQ(saved.exit, 0) << saved.err;
    const std::string stored = tastest::ReadBytes(u.config());
    ASSERT_EQ(stored.size(), 4u + 10056u);
    const Result shown = u.run({"--show", "--no-run"});
    EXPECT_EQ(shown.exit, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out.find(": Failed!"), std::string::npos) << shown.out;
    const Result ran = u.run({u.tape, "eAAPL", "9:30", "9:31", "out.csv"});
    EXPECT_EQ(ran.exit, 0) << ran.err;
    EXPECT_EQ(tastest::ReadBytes(u.config()), stored);
  }
}

// Only looking (--show, --no-run, without --save) writes nothing: no default configuration, no
// registry.txt, no output; the working folder alone may be made. --show alone only looks too, also
// with a command line (before, it saved the defaults and started a run: on a first start a live
// run that waited for a feed).
TEST(TasCli, LookingWritesNothing) {
  const std::vector<std::vector<std::string>> looks = {{"--show", "--no-run"},
                                                       {"--no-run"},
                                                       {"--show", "--no-run", "--config", "Mine.tas"},
                                                       {"--show"},
                                                       {"--show", "20240102.AB.qv2", "eAAPL", "9:30", "9:31", "out.csv"}};
  for (const auto& args : looks) {
    SCOPED_TRACE(args.back());
    // A folder without a configuration.
    UserFolder fresh(false);
    const auto before = Snapshot(fresh.dir.path());
    Result r = fresh.run(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    if (args[0] == "--show") {
      EXPECT_NE(r.out.find("\nsymbols "), std::string::npos) << r.out;
    }
    auto after = Snapshot(fresh.dir.path());
    after.erase("QvTAS64");
    EXPECT_EQ(after, before);
    // A folder with a configuration but no stored name.
    UserFolder u;
    fs::remove(u.file("QvTAS64/registry.txt"));
    if (args.back() == "Mine.tas") fs::copy_file(u.config(), u.file("QvTAS64/Mine.tas"));
    const auto kept = Snapshot(u.dir.path());
    r = u.run(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Snapshot(u.dir.path()), kept);
  }
}

}  // namespace
