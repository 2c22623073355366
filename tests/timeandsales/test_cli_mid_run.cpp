// qv_tas as an unlucky operator meets it in the middle of a run (the program in a child process,
// real files, real signals): Ctrl-C, a kill or a closed terminal stop the run with the report's
// lines whole; a program started to ignore hang-ups keeps ignoring them; an output whose folder
// or file goes away during the run is never reported as written; and a folder link switched
// between the checks on the output's path and its opening never turns the report onto a file
// the program keeps, nor does a final link on a name of the kind it keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/private_mount.h"
#include "ts_cli_run.h"
#include "ts_run_fixture.h"

namespace {

namespace fs = std::filesystem;
using tascli::RecordLines;
using tascli::Result;
using tascli::SaysItWaits;
using tastest::ReadBytes;
using tastest::TempDir;
using tastest::WriteBytes;

const char* const kTape = "20240102.AB.qv2";

// The whole tape, and a folder holding its first `cut` bytes as the tape (a run of it waits for the
// rest, as for a tape still being written).
struct GrowingTape {
  TempDir d;
  std::string bytes;
  size_t cut = 0;
  explicit GrowingTape(const tapetest::TasSessionSpec& spec, double part = 0.5) {
    tastest::WriteSession(d.file("whole.qv2"), spec);
    bytes = ReadBytes(d.file("whole.qv2"));
    fs::remove(d.file("whole.qv2"));
    cut = size_t(double(bytes.size()) * part);
    shorten();
  }
  void shorten() const { WriteBytes(d.file(kTape), bytes.substr(0, cut)); }
  void grow() const {
    std::FILE* f = std::fopen(d.file(kTape).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data() + cut, 1, bytes.size() - cut, f);
    std::fclose(f);
  }
  // The report of the whole tape, for comparison.
  std::string reference(const std::vector<std::string>& args) const {
    WriteBytes(d.file(kTape), bytes);
    const Result r = tascli::Run({d.path(), args});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    const std::string report = ReadBytes(d.file(args.back()));
    fs::remove(d.file(args.back()));
    shorten();
    return report;
  }
};

// Whether `report` is the start of `whole` ending at the end of a line.
bool WholeLinePrefix(const std::string& report, const std::string& whole) {
  if (report.size() > whole.size() || whole.compare(0, report.size(), report) != 0) return false;
  return report.size() >= 2 && report.compare(report.size() - 2, 2, "\r\n") == 0;
}

// Ctrl-C (SIGINT), a kill (SIGTERM) and a closed terminal (SIGHUP) all stop a run the same way:
// "Stopped", exit 2, the report the start of the whole one in whole lines. Sent while the run
// waits for its tape to grow, and while it writes a long report (which may then end first: a
// complete report, exit 0). Before, a hang-up ended the program by the signal (exit 129) with
// the report's last line cut.
TEST(TasCliMidRun, SignalsStopTheRunWithWholeLines) {
  tapetest::TasSessionSpec spec;
  spec.seconds = 3600;
  spec.perSecond = 60;
  GrowingTape t(spec);
  const std::vector<std::string> args = {kTape, "e*", "9:30", "24:00", "o.csv"};
  const std::string whole = t.reference(args);
  ASSERT_GT(whole.size(), size_t(4) << 20);
  struct Case {
    int signal;
    bool whileWaiting;  // else once the report holds its first 64 KiB, the tape whole
  };
  const Case cases[] = {{SIGINT, true},  {SIGTERM, true},  {SIGHUP, true},
                        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}};
  const std::regex summary(R"(\n(Stopped|Complete): (\d+) lines)");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.whileWaiting ? ", while it waits" : ", while it writes"));
    if (c.whileWaiting)
      t.shorten();
    else
      WriteBytes(t.d.file(kTape), t.bytes);
    fs::remove(t.d.file("o.csv"));
    bool sent = false;
    const Result r = tascli::Run({t.d.path(), args, [&](pid_t pid) {
                                    std::error_code ec;
                                    const bool now = c.whileWaiting
                                                         ? SaysItWaits(t.d.path())
                                                         : fs::file_size(t.d.file("o.csv"), ec) >= 65536 && !ec;
                                    if (!sent && now) {
                                      sent = true;
                                      kill(pid, c.signal);
                                    }
                                  }});
    // A run that waits is always there to be signalled; a writing one may end first.
    ASSERT_TRUE(sent || !c.whileWaiting);
    const std::string report = ReadBytes(t.d.file("o.csv"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.exit << r.out << r.err;
    EXPECT_EQ(std::stoul(m[2]), RecordLines(report));
    if (m[1] == "Complete" && !c.whileWaiting) {
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_TRUE(report == whole);
      continue;
    }
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_EQ(m[1].str(), "Stopped");
    EXPECT_TRUE(WholeLinePrefix(report, whole))
        << report.size() << " bytes, ending " << report.substr(report.size() > 40 ? report.size() - 40 : 0);
    EXPECT_GT(RecordLines(report), 1000u);
  }
}

// qv_tas with no arguments in a fresh folder runs the default configuration, whose tape is the
// live tape (<Realtime>): with no feed on the machine it waits, and after 2 s it says so, naming
// the feed it waits for and how to stop (before: the banner, then silence for good). Ctrl-C then
// stops the run: "Stopped", exit 2. In a private /dev/shm: no feed, no pool of the machine's.
TEST(TasCliMidRun, ALiveRunSaysWhichFeedItWaitsFor) {
  TempDir d;
  const std::string problems = shmtest::InPrivateTmpfs("/dev/shm", "16m", [&]() -> std::string {
    bool sent = false;
    const Result r = tascli::Run({d.path(), {}, [&](pid_t pid) {
                                    if (!sent && ReadBytes(d.file(".stderr")).find("Ctrl-C") != std::string::npos) {
                                      sent = true;
                                      kill(pid, SIGINT);
                                    }
                                  }});
    std::string wrong;
    if (!sent) wrong += "no notice came; ";
    if (r.exit != 2) wrong += "exit " + std::to_string(r.exit) + "; ";
    const std::string notice =
        "qv_tas: the tape is <Realtime>, the live feed: the run waits for the feed of the first access server running "
        "on this machine, and nothing has come from it for 2 s; the report keeps every line written so far; press "
        "Ctrl-C to stop the run\n";
    if (r.err.find(notice) == std::string::npos) wrong += "standard error: " + r.err + "; ";
    if (r.out.find("\nStopped: 0 lines") == std::string::npos) wrong += "standard output: " + r.out;
    return wrong;
  });
  if (problems == "S") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(problems, "");
}

// The signal's disposition in /proc: "ignored", "caught" or "default".
std::string Disposition(pid_t pid, int signal) {
  const std::string status = ReadBytes("/proc/" + std::to_string(pid) + "/status");
  auto has = [&](const char* field) {
    const size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + std::strlen(field) + 2), nullptr, 16);
    return ((mask >> (signal - 1)) & 1) != 0;
  };
  return has("SigIgn") ? "ignored" : has("SigCgt") ? "caught" : "default";
}

// A program started to ignore hang-ups (nohup) keeps them ignored: the run goes on through a
// hang-up and completes once its tape has grown. Started plainly, a hang-up is caught and stops
// the waiting run.
TEST(TasCliMidRun, AHangUpIgnoredAtStartStaysIgnored) {
  GrowingTape t(tapetest::TasSessionSpec{});
  const std::vector<std::string> args = {kTape, "e*", "9:30", "24:00", "o.csv"};
  const std::string whole = t.reference(args);
  struct Case {
    bool ignoredAtStart;
    const char* disposition;
    int exit;
    const char* status;
  };
  const Case cases[] = {{true, "ignored", 0, "\nComplete: "}, {false, "caught", 2, "\nStopped: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignoredAtStart ? "started by nohup" : "started plainly");
    t.shorten();
    fs::remove(t.d.file("o.csv"));
    std::string seen;
    tascli::Spawn s{t.d.path(), args, [&](pid_t pid) {
                      if (!seen.empty() || !SaysItWaits(t.d.path())) return;
                      seen = Disposition(pid, SIGHUP);
                      kill(pid, SIGHUP);
                      // A run the hang-up leaves alone ends once its tape is whole.
                      if (c.ignoredAtStart) t.grow();
                    }};
    s.hangUpIgnored = c.ignoredAtStart;
    const Result r = tascli::Run(s);
    EXPECT_EQ(seen, c.disposition);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out;
    const std::string report = ReadBytes(t.d.file("o.csv"));
    if (c.exit == 0) {
      EXPECT_TRUE(report == whole);
    } else {
      EXPECT_TRUE(WholeLinePrefix(report, whole));
    }
  }
}

// The output's folder or file goes away (or another file takes its name) while the run waits
// for its tape to grow; then the tape grows to its end. The report written is not where the
// output path says: the run fails (exit 1) with the reason, never "Complete" (before: "Complete",
// exit 0, into a file that no longer existed).
TEST(TasCliMidRun, AnOutputThatGoesDuringTheRunFailsTheRun) {
  GrowingTape t(tapetest::TasSessionSpec{});
  const std::vector<std::string> args = {kTape, "e*", "9:30", "24:00", "out/o.csv"};
  fs::create_directories(t.d.file("out"));
  const std::string whole = t.reference(args);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> act;  // on the test folder
    bool stop;                                    // Ctrl-C after it, instead of the tape's end
    int exit;
    const char* status;  // the summary line's start
  };
  const Case cases[] = {
      {"nothing happens", [](const std::string&) {}, false, 0, "\nComplete: "},
      {"the output's folder removed", [](const std::string& d) { fs::remove_all(d + "/out"); }, false, 1,
       "\nOutput file error: it is gone (No such file or directory): "},
      {"the output's folder replaced by another",
       [](const std::string& d) {
         fs::rename(d + "/out", d + "/moved");
         fs::create_directories(d + "/out");
         WriteBytes(d + "/out/o.csv", "");
       },
       false, 1, "\nOutput file error: another file has its name now: "},
      {"the output file removed, then Ctrl-C", [](const std::string& d) { fs::remove(d + "/out/o.csv"); }, true, 1,
       "\nOutput file error: it is gone (No such file or directory): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.shorten();
    fs::remove_all(t.d.file("out"));
    fs::remove_all(t.d.file("moved"));
    fs::create_directories(t.d.file("out"));
    bool acted = false;
    const Result r = tascli::Run({t.d.path(), args, [&](pid_t pid) {
                                    if (acted || !SaysItWaits(t.d.path())) return;
                                    acted = true;
                                    c.act(t.d.path());
                                    if (c.stop)
                                      kill(pid, SIGINT);
                                    else
                                      t.grow();
                                  }});
    ASSERT_TRUE(acted);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out;
    if (c.exit == 0) {
      EXPECT_TRUE(ReadBytes(t.d.file("out/o.csv")) == whole);
      EXPECT_EQ(r.err.find("no longer holds"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.out.find("\nComplete"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("qv_tas: the output file \"out/o.csv\" no longer holds the report written: "),
                std::string::npos)
          << r.err;
    }
  }
}

// Every file and folder under `root` with the contents of each file (links as their targets).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    else
      files[rel] = e.is_regular_file() ? ReadBytes(e.path().string()) : std::string("<folder>");
  }
  return files;
}

// A user's folder: the tape, the working folder "w" with its stored configuration and
// registry.txt (written by two starts), and a folder "safe" for harmless reports.
struct KeptFolder {
  TempDir d;
  KeptFolder() {
    tastest::WriteSession(d.file(kTape), tapetest::TasSessionSpec{});
    fs::create_directories(d.file("w"));
    fs::create_directories(d.file("safe"));
    for (int i = 0; i < 2; ++i) {
      const Result r = tascli::Run({d.path(), {"--work", "w", "--save", "--no-run"}});
      EXPECT_EQ(r.exit, 0) << r.err;
    }
    EXPECT_TRUE(fs::exists(d.file("w/registry.txt")));
  }
  // What must never change: the tape and the working folder.
  std::map<std::string, std::string> kept() const {
    std::map<std::string, std::string> k = Snapshot(d.file("w"));
    k["tape"] = ReadBytes(d.file(kTape));
    return k;
  }
  Result run(const std::string& output) {
    return tascli::Run({d.path(), {"--work", "w", kTape, "eAAPL", "9:30", "9:31", output}});
  }
};

// A link that points by turns at one folder and at another, as fast as it can, until it goes.
class Flipper {
 public:
  Flipper(const std::string& link, const std::string& a, const std::string& b) {
    EXPECT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    const std::string spare = link + ".new";
    thread_ = std::thread([this, link, spare, a, b] {
      for (bool first = false; !stop_.load(); first = !first) {
        ::unlink(spare.c_str());
        if (::symlink((first ? a : b).c_str(), spare.c_str()) == 0) std::rename(spare.c_str(), link.c_str());
      }
    });
  }
  ~Flipper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The output is checked on its path, then opened: a folder link switched between the two (by
// another user of a shared folder) must not turn the report onto the stored configuration,
// registry.txt, the tape, or a new file of a kind the program keeps in its working folder. The
// link flips between a harmless folder and the folder holding the kept file for the whole test;
// each round is refused (exit 1, the file left as it is), writes into the harmless folder (exit
// 0), or finds at its end that the path names another file than the report (exit 1). Before, the
// report went over the kept file with exit 0 (within a few dozen rounds).
TEST(TasCliMidRun, AFolderLinkSwitchedBeforeTheOpenNeverReachesAKeptFile) {
  struct Case {
    const char* what;
    const char* other;  // the folder the link flips to, beside "safe"
    const char* name;   // the output's name in the linked folder
  };
  const Case cases[] = {
      {"the stored configuration", "w", "Default.tas"},
      {"registry.txt", "w", "registry.txt"},
      {"a tape-state name not yet taken", "w", "20240102.AB.04000000.0930.qvs"},
      {"the tape", ".", kTape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptFolder u;
    const auto before = u.kept();
    Flipper flipper(u.d.file("link"), "safe", c.other);
    int written = 0, refused = 0;
    for (int round = 0; round < 100; ++round) {
      const Result r = u.run(std::string("link/") + c.name);
      fs::remove(u.d.file(std::string("safe/") + c.name));
      if (r.exit == 0) ++written;
      if (r.exit == 1) ++refused;
      ASSERT_TRUE(r.exit == 0 || r.exit == 1) << "round " << round << ": " << r.exit << r.out << r.err;
      if (r.exit == 1) {
        ASSERT_TRUE(r.err.find("; it is left as it is") != std::string::npos ||
                    r.err.find("no longer holds the report written") != std::string::npos)
            << r.out << r.err;
      }
      ASSERT_TRUE(u.kept() == before) << "round " << round << " changed a kept file (exit " << r.exit << ")";
    }
    EXPECT_GT(written + refused, 0);
  }
}

// A final link on a name of the kind the program keeps is never followed, and nothing is
// created through a link: the run is refused (exit 1) and nothing appears in the working folder.
TEST(TasCliMidRun, NoReportThroughAFinalLink) {
  struct Case {
    const char* what;
    const char* link;    // the output, a link in the user's folder
    const char* target;  // relative to that folder
    const char* told;
  };
  const Case cases[] = {
      {"a tape-state name linked to a new state in the working folder", "state.qvs", "w/20240102.AB.04000000.0930.qvs",
       "is a symbolic link: a name of the kind the program keeps is never written through a link"},
      {"a configuration name linked to the stored configuration", "out.tas", "w/Default.tas",
       "is the configuration file"},
      {"a report name linked to a new state in the working folder", "report.csv", "w/20240102.AB.04000000.0945.qvs",
       "is a symbolic link to a file that does not exist: no file is created through a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptFolder u;
    fs::create_symlink(c.target, u.d.file(c.link));
    const auto before = u.kept();
    const Result r = u.run(c.link);
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.told), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(u.kept() == before);
  }
}

}  // namespace
