// Time-and-sales runs on the real libqv.so: synthetic .qv2 and .qv3 sessions from the tape writer,
// whose reports are checked line by line against what the writer recorded; the time window;
// tape-state files (saved, resumed, refused when they lack what a run needs, set aside when
// damaged); futures roots; failures that must not read as success; the run state machine.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ts_run_fixture.h"

namespace {

using namespace tas;
using tapetest::TasMessage;
using tapetest::TasSessionResult;
using tapetest::TasSessionSpec;
using tastest::AppFixture;

std::string Pad(const std::string& t, int w) {
  return t.size() >= size_t(w) ? t : std::string(size_t(w) - t.size(), ' ') + t;
}

std::string Px(int64_t v, int decimals = 2) {
  const int64_t a = v < 0 ? -v : v;
  int64_t div = 1;
  for (int i = 0; i < decimals; ++i) div *= 10;
  char b[48];
  std::snprintf(b, sizeof b, "%s%" PRId64 ".%0*" PRId64, v < 0 ? "-" : "", a / div, decimals, a % div);
  return Pad(b, 9);
}

std::string Exg(uint32_t id) {
  static const char* names[] = {"", "XNYS", "XNAS", "ARCX", "OPRA"};
  return id < 5 ? names[id] : "";
}

std::string Micro(uint64_t us) {
  char b[48];
  const uint64_t s = us / 1000000;
  std::snprintf(b, sizeof b, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%06" PRIu64, s / 3600, (s / 60) % 60, s % 60,
                us % 1000000);
  return b;
}

std::string Num(int64_t v, int w) { return Pad(std::to_string(v), w); }

struct Config {
  bool qv3 = false;
  bool mm = false;
  std::string symbols = "eAAPL+o,eIBM";
  uint32_t startMs = 34200000, stopMs = 34290000;
};

SettingsBlock Settings(const Config& c, const std::string& tape, const std::string& output) {
  SettingsBlock s = defaultSettings("/unused/");
  setFieldText(s.tape, tape);
  setFieldText(s.output, output);
  setFieldText(s.symbols, c.symbols);
  setFieldText(s.viewer, "");
  setFieldText(s.categoryIds, "42,67");
  s.generalFlags = gf::kTrades | gf::kRegional | gf::kCategories | gf::kListedExg | gf::kSymbol | gf::kExgTime |
                   gf::kReportingExg | gf::kTextExg | gf::kUlExg | gf::kUlSymbol | gf::kStrike | gf::kExpire |
                   gf::kPutCall;
  if (c.mm) s.generalFlags |= gf::kMmQuotes;
  if (c.qv3) s.generalFlags |= gf::kSrc | gf::kSrcMinusPtp1 | gf::kPtp1;
  s.tradeFlags = tf::kSize;
  s.quoteFlags = qf::kSize;
  s.mmFlags = mf::kSize;
  s.startMs = c.startMs;
  s.stopMs = c.stopMs;
  return s;
}

bool Wanted(const TasMessage& r, const Config& c) {
  if (r.type == 4 && r.category != 42 && r.category != 67) return false;
  if (r.type == 2 && !c.mm) return false;
  return r.option || r.symbol == "eAAPL" || r.symbol == "eIBM";
}

// The report line of one recorded message, worked out from what the writer recorded.
std::string Expected(const TasMessage& r, const TasSessionResult& session, const Config& c) {
  static const char* kinds[] = {"", "EQ", "MQ", "TD", "CT"};
  std::string l = std::string(kinds[r.type]) + "|" + Exg(r.listed) + "|";
  if (r.option) {
    const tapetest::TasContract& k = session.contracts.at(r.contract);
    l += session.root + "_2419" + k.month + (k.strike == 150000 ? "150" : "152.5") + "|";
  } else {
    l += r.symbol + std::string(r.symbol.size() < 7 ? 7 - r.symbol.size() : 0, ' ') + "|";
  }
  const uint32_t s = r.second;
  char t[32];
  if (c.qv3) {
    l += Micro(r.src) + "|" + Micro(r.src) + "|" + Num(int64_t(r.src - r.ptp1), 11) + "|" + Micro(r.ptp1) + "|";
  } else {
    std::snprintf(t, sizeof t, "%02u:%02u:%02u.%03u", s / 3600, (s / 60) % 60, s % 60, r.millisecond);
    l += std::string(t) + "|";
  }
  l += Exg(r.reporting) + "|";
  if (c.mm) l += (r.type == 2 ? "MM" + std::to_string(r.marketMaker) : std::string("    ")) + "|";
  switch (r.type) {
    case 1:
    case 2:
      l += Px(r.bid) + "|" + Num(r.bidSize, 6) + "|" + Px(r.ask) + "|" + Num(r.askSize, 6) + "|";
      break;
    case 3:
      l += Px(r.price) + "|" + Num(r.size, 6) + "|";
      break;
    case 4:
      l += Num(r.category, 6) + "|" + Num(r.count, 6) + "|";
      if (r.category == 42) l += "|";  // its text field, not set
      break;
  }
  if (r.type != 2) {
    if (r.option) {
      const tapetest::TasContract& k = session.contracts.at(r.contract);
      l += "XNYS|eAAPL|" + Px(k.strike, 3) + "|01/19/2024|" + (k.month >= 'M' ? "P" : "C") + "|";
    } else {
      l += "|||||";
    }
  }
  return l + "\r\n";
}

std::string ExpectedReport(const TasSessionResult& r, const Config& c, uint32_t fromMs = 0) {
  std::string out;
  for (const TasMessage& m : r.messages) {
    const uint32_t ms = m.second * 1000;
    if (ms < c.startMs || ms > c.stopMs || ms < fromMs || !Wanted(m, c)) continue;
    out += Expected(m, r, c);
  }
  return out;
}

// The report without its header lines.
std::string Body(const std::string& report) {
  size_t at = 0;
  while (at < report.size() && report[at] == ';') at = report.find("\r\n", at) + 2;
  return report.substr(at);
}

TEST(TasRun, Qv2SessionReportMatchesTheRecordedSession) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv2");
  const TasSessionResult session = tastest::WriteSession(tape, TasSessionSpec{});
  Config c;
  c.mm = true;
  f.set(Settings(c, tape, f.dir.file("out.csv")));
  const TimerView v = f.runToEnd();
  EXPECT_EQ(v.status, "Complete");
  EXPECT_FALSE(v.running);
  EXPECT_EQ(f.app->exitCode(), 0);
  const std::string report = tastest::ReadBytes(f.dir.file("out.csv"));
  EXPECT_EQ(report.substr(0, report.find("; TD")),
            ";{Header}=  LstExg|Sym|ExgTime|RepExg|\r\n;{OptTail}= ULExg|ULSym|Strike|Expire|Put/Call|\r\n");
  const std::string want = ExpectedReport(session, c);
  ASSERT_GT(want.size(), 1000u);
  EXPECT_EQ(Body(report), want);
  // Every kind is there, options too.
  for (const char* k : {"\nTD|XNYS|eAAPL", "\nEQ|", "\nMQ|", "\nCT|", "\nTD|OPRA|oAAPL_2419M150|", "|MM2|"})
    EXPECT_NE(report.find(k), std::string::npos) << k;
  EXPECT_EQ(f.app->lines(), uint64_t(std::count(want.begin(), want.end(), '\n')));
  EXPECT_EQ(f.app->bytes(), uint64_t(want.size()));
  EXPECT_EQ(v.bytes, byteDisplay(want.size()));
  EXPECT_TRUE(v.viewOutput);
  EXPECT_EQ(v.date, "01/02/2024");
}

TEST(TasRun, Qv3SessionPrintsMicrosecondColumns) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv3");
  TasSessionSpec spec;
  spec.micros = true;
  spec.seed = 5;
  const TasSessionResult session = tastest::WriteSession(tape, spec);
  Config c;
  c.qv3 = true;
  f.set(Settings(c, tape, f.dir.file("out3.csv")));
  EXPECT_EQ(f.runToEnd().status, "Complete");
  const std::string report = tastest::ReadBytes(f.dir.file("out3.csv"));
  EXPECT_EQ(report.substr(0, report.find("\r\n")),
            ";{Header}=  LstExg|Sym|ExgTime|MicOfDaySRC|MicOfDaySRCMinPTP1|MicOfDayPTP1|RepExg|");
  const std::string want = ExpectedReport(session, c);
  ASSERT_GT(want.size(), 1000u);
  EXPECT_EQ(Body(report), want);
}

TEST(TasRun, ExchangeTimeWindowStopsTwoSecondsAfterTheStop) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv2");
  const TasSessionResult session = tastest::WriteSession(tape, TasSessionSpec{});
  Config c;
  c.startMs = 34205000;  // 09:30:05
  c.stopMs = 34210000;   // 09:30:10
  SettingsBlock s = Settings(c, tape, f.dir.file("w.csv"));
  s.exchangeTime = 1;
  f.set(s);
  EXPECT_EQ(f.runToEnd().status, "Complete");
  // Exchange times after the stop are skipped (every message of 09:30:10 has milliseconds).
  std::string want;
  for (const TasMessage& m : session.messages) {
    const uint32_t exgMs = m.second * 1000 + m.millisecond;
    if (exgMs < c.startMs || exgMs > c.stopMs || !Wanted(m, c)) continue;
    want += Expected(m, session, c);
  }
  EXPECT_EQ(Body(tastest::ReadBytes(f.dir.file("w.csv"))), want);
  // The decoder went on to 09:30:12 and a bit (the first status after stop + 2 s ends the run).
  EXPECT_EQ(f.app->onTimer().time, "09:30:13");
}

TEST(TasRun, FailuresAreNeverComplete) {
  {
    AppFixture f;
    Config c;
    f.set(Settings(c, f.dir.file("20240102.AB.qv2"), f.dir.file("o.csv")));  // no such tape
    f.app->takeNotices();
    const TimerView v = f.runToEnd();
    // The decoder's reason, in the status line and whole (naming the tape) in a notice.
    EXPECT_EQ(v.status, "Error -4: tape not found");
    EXPECT_EQ(v.number, "-4");
    EXPECT_TRUE(f.app->lastRunFailed());
    EXPECT_EQ(f.app->exitCode(), 1);
    std::string told;
    for (const Notice& n : f.app->takeNotices()) told += n.text + "\n";
    EXPECT_NE(told.find("the decoder ended the run with -4: " + f.dir.file("20240102.AB.qv2") + ": tape not found\n"),
              std::string::npos)
        << told;
  }
  {
    // The output cannot be created: the run does not start.
    AppFixture f;
    const std::string tape = f.dir.file("20240102.AB.qv2");
    tastest::WriteSession(tape, TasSessionSpec{});
    Config c;
    f.set(Settings(c, tape, f.dir.file("no/such/folder/o.csv")));
    const TimerView v = f.runToEnd();
    // The status gives the system's reason.
    EXPECT_EQ(v.status, "Output file error: No such file or directory");
    EXPECT_EQ(f.app->state(), kIdle);
    EXPECT_FALSE(f.app->workerAlive());
    EXPECT_TRUE(f.starter.started.empty());
  }
  {
    // No library at all.
    tastest::TempDir d;
    YarmicClass api;
    StdFileOps files;
    FileSettingsStore store(files, d.file("r.txt"));
    tastest::RecordingStarter st;
    MapDialog dlg = MapDialog::withSettingsControls();
    TasApp app(api, files, store, st, dlg, d.folder());
    EXPECT_FALSE(app.loadLibrary({"/nonexistent/libqv.so", ""}));
    EXPECT_NE(app.exitCode(), 0);
  }
}

// Every start that cannot be made takes one road: its reasons as notices (the window shows them
// in a box), the run counted as failed and, under Auto Close, the end of the program, as after a
// failed run, whoever asked for the start (exit 1, or 3 after values that cannot be taken): a
// scheduled job must never wait for a person. Before, an output that could not be created was
// only named in the status line, and an unattended session stayed open for good.
TEST(TasRun, AStartThatCannotBeMadeEndsAnAutoCloseSession) {
  struct Case {
    const char* name;
    const char* output;   // in the fixture's folder; "" the tape itself
    const char* symbols;  // "" the configuration's own
    const char* start;    // typed into the dialog; "" as filled
    int exit;
    const char* notice;
  };
  const Case cases[] = {
      {"an output in a folder that does not exist", "no/such/folder/o.csv", "", "", 1,
       "cannot be written: No such file or directory"},
      {"an output that is a folder", "folder", "", "", 1, "cannot be written: Is a directory"},
      {"an output that is the tape", "", "", "", 1, "is the tape"},
      {"a symbol list file that does not exist", "o.csv", "none.txt", "", 3, "does not exist"},
      {"a start time that is no time of day", "o.csv", "", "25:61", 3, "25:61"},
  };
  for (const Case& c : cases) {
    for (const bool autoClose : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (autoClose ? ", Auto Close" : ""));
      AppFixture f;
      const std::string tape = f.dir.file("20240102.AB.qv2");
      tastest::WriteSession(tape, TasSessionSpec{});
      std::filesystem::create_directory(f.dir.file("folder"));
      Config conf;
      if (*c.symbols) conf.symbols = f.dir.file(c.symbols);
      SettingsBlock s = Settings(conf, tape, *c.output ? f.dir.file(c.output) : tape);
      s.autoClose = autoClose ? 1 : 0;
      f.set(s);
      if (*c.start) f.dialog.setText(ctl::kStart, c.start);
      f.app->takeNotices();
      f.shutDownSeen = false;
      f.runToEnd();
      EXPECT_EQ(f.app->state(), kIdle);
      EXPECT_FALSE(f.app->workerAlive());
      EXPECT_EQ(f.shutDownSeen, autoClose) << "the program ends under Auto Close, and only there";
      EXPECT_TRUE(f.app->lastRunFailed());
      EXPECT_EQ(f.app->exitCode(), c.exit);
      std::string told;
      for (const Notice& n : f.app->takeNotices()) told += n.text + "\n";
      EXPECT_NE(told.find(c.notice), std::string::npos) << told;
      EXPECT_NE(told.find("the run was not started"), std::string::npos) << told;
      EXPECT_TRUE(f.starter.started.empty()) << "no viewer";
    }
  }
}

TEST(TasRun, ViewerAutoCloseAndTheCommandLine) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv2");
  tastest::WriteSession(tape, TasSessionSpec{});
  Config c;
  SettingsBlock s = Settings(c, tape, f.dir.file("v.csv"));
  setFieldText(s.viewer, "myviewer");
  f.set(s);
  f.runToEnd();
  ASSERT_EQ(f.starter.started.size(), 1u);
  EXPECT_EQ(f.starter.started[0], "myviewer \"" + f.dir.file("v.csv") + "\"");
  // Auto close after a run that ended by itself: the timer shuts the program down, no viewer.
  s.autoClose = 1;
  f.set(s);
  f.shutDownSeen = false;
  f.runToEnd();
  EXPECT_TRUE(f.shutDownSeen);
  EXPECT_EQ(f.starter.started.size(), 1u);
  EXPECT_TRUE(f.app->viewOutput());
  EXPECT_EQ(f.starter.started.size(), 2u);
  f.starter.ok = false;
  EXPECT_FALSE(f.app->viewOutput());  // the window shows its message; the counters are reset
  EXPECT_EQ(f.app->lines(), 0u);
}

TEST(TasRun, CommandLineValuesAreNotSavedOverTheStoredConfiguration) {
  std::string stored;
  {
    AppFixture first;
    stored = tastest::ReadBytes(first.dir.file("Default.tas"));  // the defaults, saved at start-up
    ASSERT_EQ(stored.size(), 4u + 10056u);
    const std::string tape = first.dir.file("20240102.AB.qv2");
    tastest::WriteSession(tape, TasSessionSpec{});
    // A later start with a full command line; its run must not touch the stored file.
    const std::string folder = first.dir.folder();
    tas::StdFileOps files;
    FileSettingsStore store(files, first.dir.file("registry.txt"));
    tastest::RecordingStarter st;
    MapDialog dlg = MapDialog::withSettingsControls();
    YarmicClass api;
    TasApp app(api, files, store, st, dlg, folder);
    ASSERT_TRUE(app.loadLibrary({QV_LIBQV_PATH}));
    app.initialise(tape + " eIBM 9:30 9:31 " + first.dir.file("cl.csv"));
    EXPECT_TRUE(app.commandLineSession());
    EXPECT_EQ(fieldText(app.settings().symbols), "eIBM");
    EXPECT_EQ(app.settings().stopMs, 34260000u);
    app.onRunButton();
    for (int i = 0; i < 60000 && (app.state() != kIdle || app.workerAlive()); ++i) {
      app.onTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    app.waitWorker();
    EXPECT_EQ(app.statusText(), "Complete");
    EXPECT_NE(tastest::ReadBytes(first.dir.file("cl.csv")).find("TD|XNYS|eIBM   |"), std::string::npos);
    EXPECT_EQ(tastest::ReadBytes(first.dir.file("Default.tas")), stored);
    // Only a tape on the command line: refused (the missing values named), nothing replaced, and
    // nothing is saved either.
    MapDialog dlg2 = MapDialog::withSettingsControls();
    TasApp app2(api, files, store, st, dlg2, folder);
    app2.initialise(tape);
    EXPECT_TRUE(app2.commandLineRefused());
    const std::vector<Notice> notices = app2.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text,
              "the command line gives 1 of the five values TAPE SYMBOLS START STOP OUTPUT; missing: SYMBOLS START "
              "STOP OUTPUT");
    EXPECT_EQ(fieldText(app2.settings().symbols), "eAAPL+o,eSPY");
    EXPECT_EQ(app2.onClose(1000), true);
    EXPECT_EQ(tastest::ReadBytes(first.dir.file("Default.tas")), stored);
    // An explicit save does save.
    dlg2.setText(ctl::kSymbols, "");
    EXPECT_FALSE(app2.saveConfigAs("Other.tas"));  // empty symbols: never saved
    dlg2.setText(ctl::kSymbols, "eX");
    EXPECT_TRUE(app2.saveConfigAs("Other.tas"));
    EXPECT_TRUE(tastest::Exists(first.dir.file("Other.tas")));
  }
}

// A session from 09:29:00 whose block ends right after 09:30:00, so a state is captured there.
struct StateTape {
  AppFixture f;
  std::string tape;
  TasSessionResult session;
  StateTape() {
    tape = f.dir.file("20240102.AB.qv2");
    TasSessionSpec spec;
    spec.seconds = 240;
    spec.padAfter = {34200};
    session = tastest::WriteSession(tape, spec, 34140000);
  }
  std::string run(const Config& c, bool states, const std::string& out) {
    SettingsBlock s = Settings(c, tape, f.dir.file(out));
    s.useStates = states ? 1 : 0;
    f.set(s);
    EXPECT_EQ(f.runToEnd().status, "Complete");
    return tastest::ReadBytes(f.dir.file(out));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) {
      const std::string n = e.path().filename().string();
      if (n.find(".qvs") != std::string::npos) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(TasRun, TapeStatesAreSavedAndResumed) {
  StateTape t;
  Config c;
  c.mm = true;  // everything included: the full state
  c.startMs = 34140000;
  c.stopMs = 34320000;
  const std::string full = t.run(c, true, "a.csv");
  EXPECT_EQ(t.files(), std::vector<std::string>{"20240102.AB.04000000.0930.qvs"});
  EXPECT_EQ(t.f.app->lastRunName(), t.tape);
  // A later start resumes from the state of 09:30 and reports the same lines from its start.
  Config later = c;
  later.startMs = 34260000;  // 09:31:00
  const std::string resumed = t.run(later, true, "b.csv");
  EXPECT_EQ(t.f.app->lastRunName(), t.f.dir.file("20240102.AB.04000000.0930.qvs"));
  const std::string want = ExpectedReport(t.session, later);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Body(resumed), want);
  EXPECT_NE(Body(full).find(want), std::string::npos);
  EXPECT_EQ(t.files(), std::vector<std::string>{"20240102.AB.04000000.0930.qvs"});
}

// The state of 09:30 is asked for inside a block that ends only after 09:31, and the run's stop
// time (09:30:30) comes first: the decoder never takes that state (it used to write a state of no
// run at any one position and call it complete, which the program kept as the 09:30 file and a
// later run resumed from). The run completes, no state file is left, and a later run starts from
// the tape with the right report.
TEST(TasRun, AStateAskedForBeforeTheStopTimeEndsTheBlockIsNotKept) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv2");
  TasSessionSpec spec;
  spec.seconds = 240;
  spec.padAfter = {34260};
  const TasSessionResult session = tastest::WriteSession(tape, spec, 34140000);
  auto files = [&f] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) {
      const std::string n = e.path().filename().string();
      if (n.find(".qvs") != std::string::npos || n.find(".temp") != std::string::npos) out.push_back(n);
    }
    return out;
  };
  Config c;
  c.mm = true;
  c.startMs = 34140000;
  c.stopMs = 34230000;  // 09:30:30
  SettingsBlock s = Settings(c, tape, f.dir.file("a.csv"));
  s.useStates = 1;
  f.set(s);
  EXPECT_EQ(f.runToEnd().status, "Complete");
  EXPECT_EQ(f.app->exitCode(), 0);
  EXPECT_TRUE(files().empty()) << files().front();
  Config later = c;
  later.startMs = 34260000;  // 09:31:00
  later.stopMs = 34320000;
  s = Settings(later, tape, f.dir.file("b.csv"));
  s.useStates = 1;
  f.set(s);
  EXPECT_EQ(f.runToEnd().status, "Complete");
  EXPECT_EQ(f.app->lastRunName(), tape);
  const std::string want = ExpectedReport(session, later);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Body(tastest::ReadBytes(f.dir.file("b.csv"))), want);
}

TEST(TasRun, AStateMissingWhatARunNeedsIsNotUsed) {
  StateTape t;
  Config c;
  c.mm = false;
  c.startMs = 34140000;
  c.stopMs = 34320000;
  // Without market-maker quotes the state is tagged with the run's flags.
  SettingsBlock s = Settings(c, t.tape, t.f.dir.file("a.csv"));
  s.generalFlags &= ~gf::kRegional;  // no exchange quotes either: 0x04000003
  s.useStates = 1;
  t.f.set(s);
  EXPECT_EQ(t.f.runToEnd().status, "Complete");
  EXPECT_EQ(t.files(), std::vector<std::string>{"20240102.AB.04000003.0930.qvs"});
  // A later run that wants exchange quotes does not resume from it: nothing goes missing.
  Config later = c;
  later.startMs = 34260000;
  const std::string report = t.run(later, true, "b.csv");
  EXPECT_EQ(t.f.app->lastRunName(), t.tape);
  EXPECT_EQ(Body(report), ExpectedReport(t.session, later));
  EXPECT_NE(report.find("\nEQ|"), std::string::npos);
  // The same run as the first, later: resumes from its own tagged state.
  s.startMs = 34260000;
  t.f.set(s);
  t.f.runToEnd();
  EXPECT_EQ(t.f.app->lastRunName(), t.f.dir.file("20240102.AB.04000003.0930.qvs"));
}

// A state saved as earlier versions of the program saved one: the run's block and frame checks
// off (0x0C000000), the capture asked for at the minute change of 09:30.
struct ChecksOffSave {
  YarmicClass* api = nullptr;
  std::string name;
  bool asked = false, done = false;
  int tapeErrors = 0;
};
ChecksOffSave* g_checksOff = nullptr;

int QV_STDCALL ChecksOffCallback(const YarmicSystem* sys, const YarmicMessage* m) {
  if (m->MessageType != QvMSG_STATUS) return QvCALLBACKRETURN_CONTINUE;
  ChecksOffSave& c = *g_checksOff;
  if (sys->Status == QvCORESTATUS_ERROR) ++c.tapeErrors;
  if (!c.name.empty() && !c.asked && sys->Status == QvCORESTATUS_RUNNING &&
      sys->ClockUpdateInterval >= QvCLOCK_MINUTE && sys->qvTime.Hour == 9 && sys->qvTime.Minute == 30)
    c.asked = c.api->SaveState(c.name.c_str(), QvSAVESTATE_ONEPASS) == 0;
  if (sys->Status == QvCORESTATUS_SAVING_STATE && sys->StatusData == QvCSSAVESTATE_COMPLETE) c.done = true;
  return QvCALLBACKRETURN_CONTINUE;
}

// States saved by earlier versions (their runs had the checks off; full states had no tag) are
// passed over: neither resumed nor set aside. Resumed with the checks on, such a state reports a
// sound tape as damaged (its frame check registers were not kept up); the tape runs instead, and
// the run keeps a checked state of its own, which the next run resumes from.
TEST(TasRun, StatesSavedWithTheChecksOffArePassedOver) {
  StateTape t;
  const std::string old = t.f.dir.file("20240102.AB.0930.qvs");
  ChecksOffSave save;
  save.api = &t.f.api;
  save.name = old;
  g_checksOff = &save;
  EXPECT_EQ(t.f.api.ProcessTape(t.tape.c_str(), nullptr, 0x0C000000u, 0, &ChecksOffCallback), 0);
  ASSERT_TRUE(save.done);
  EXPECT_EQ(save.tapeErrors, 0);
  const std::string bytes = tastest::ReadBytes(old);
  ASSERT_GT(bytes.size(), 1000u);
  // Why it is passed over: resumed with the checks on, the sound tape reads as damaged.
  ChecksOffSave resumed;
  g_checksOff = &resumed;
  t.f.api.ProcessTape(old.c_str(), nullptr, kFullStateFlags, 0, &ChecksOffCallback);
  EXPECT_GT(resumed.tapeErrors, 0);
  g_checksOff = nullptr;

  Config c;
  c.mm = true;
  c.startMs = 34260000;  // 09:31:00
  c.stopMs = 34320000;
  const std::string want = ExpectedReport(t.session, c);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Body(t.run(c, true, "r.csv")), want);
  EXPECT_EQ(t.f.app->lastRunName(), t.tape);
  EXPECT_EQ(t.f.app->tapeErrors(), 0u);
  EXPECT_EQ(t.f.app->exitCode(), 0);
  EXPECT_EQ(tastest::ReadBytes(old), bytes);
  EXPECT_FALSE(tastest::Exists(old + ".bad"));
  EXPECT_EQ(t.files(), (std::vector<std::string>{"20240102.AB.04000000.0930.qvs", "20240102.AB.0930.qvs"}));
  EXPECT_EQ(Body(t.run(c, true, "s.csv")), want);
  EXPECT_EQ(t.f.app->lastRunName(), t.f.dir.file("20240102.AB.04000000.0930.qvs"));
  EXPECT_EQ(t.f.app->tapeErrors(), 0u);
}

TEST(TasRun, ADamagedStateIsSetAsideAndTheTapeRuns) {
  StateTape t;
  Config c;
  c.mm = true;
  c.startMs = 34260000;
  c.stopMs = 34320000;
  const std::string bad = t.f.dir.file("20240102.AB.04000000.0930.qvs");
  std::string junk(64, '\0');
  junk[0] = char(0x2E);
  junk[1] = char(0xC0);
  junk[2] = char(0xED);
  junk[3] = char(0xFE);
  tastest::WriteBytes(bad, junk);  // a state file's magic, then nothing usable
  const std::string report = t.run(c, true, "r.csv");
  EXPECT_EQ(t.f.app->lastRunName(), t.tape);
  EXPECT_EQ(tastest::ReadBytes(bad + ".bad"), junk);
  // The run from the tape saved a good state of 09:30 in its place.
  EXPECT_GT(tastest::ReadBytes(bad).size(), junk.size());
  EXPECT_EQ(Body(report), ExpectedReport(t.session, c));
}

TEST(TasRun, FuturesRootsResolveBeforeTheReport) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.FU.qv2");
  TasSessionSpec spec;
  spec.futures = true;
  spec.seconds = 90;
  spec.perSecond = 20;
  const TasSessionResult session = tastest::WriteSession(tape, spec, 0);  // the clock starts at 00:00:00
  Config c;
  c.symbols = "fES~o";
  c.startMs = 0;
  c.stopMs = 80000;
  f.set(Settings(c, tape, f.dir.file("fu.csv")));
  EXPECT_EQ(f.runToEnd().status, "Complete");
  std::string want;
  for (const TasMessage& m : session.messages)
    if (m.symbol == "fESH4" && m.second * 1000 <= c.stopMs) want += Expected(m, session, c);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Body(tastest::ReadBytes(f.dir.file("fu.csv"))), want);
}

TEST(TasRun, RunWhileAStopIsRequestedWaitsForTheWorker) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv2");
  TasSessionSpec spec;
  spec.seconds = 600;
  spec.perSecond = 40;
  const TasSessionResult session = tastest::WriteSession(tape, spec);
  Config c;
  c.stopMs = 86400000;
  f.set(Settings(c, tape, f.dir.file("s.csv")));
  f.app->onRunButton();
  f.app->onTimer();  // starts the run
  ASSERT_EQ(f.app->state(), kRunning);
  f.app->onRunButton();  // Stop
  f.app->onRunButton();  // Run again while the stop is still requested
  EXPECT_EQ(f.app->state(), kStartRequested);
  // The second run starts only once the first worker has ended; it runs to the end of the tape.
  const TimerView v = f.waitIdle();
  EXPECT_EQ(v.status, "Complete");
  EXPECT_EQ(f.app->exitCode(), 0);
  const std::string got = Body(tastest::ReadBytes(f.dir.file("s.csv"))), want = ExpectedReport(session, c);
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(at, want.size()) << got.substr(at > 300 ? at - 300 : 0, 600) << "\n----\n"
                             << want.substr(at > 300 ? at - 300 : 0, 600);
  // A user stop with auto close set does not close the program.
  SettingsBlock s = Settings(c, tape, f.dir.file("s2.csv"));
  s.autoClose = 1;
  f.set(s);
  f.app->onRunButton();
  f.app->onTimer();
  f.app->onRunButton();
  f.shutDownSeen = false;
  const TimerView stopped = f.waitIdle();
  EXPECT_TRUE(stopped.status == "Stopped" || stopped.status == "Complete") << stopped.status;
  if (stopped.status == "Stopped") {
    EXPECT_FALSE(f.shutDownSeen);
  }
  // A stopped run is no success: the exit code of a stop, as qv_tas's (before: 0).
  EXPECT_EQ(f.app->exitCode(), stopped.status == "Stopped" ? TasApp::kExitStopped : 0) << stopped.status;
  // Whatever was written is whole lines.
  const std::string part = tastest::ReadBytes(f.dir.file("s2.csv"));
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(part.substr(part.size() - 2), "\r\n");
}

TEST(TasRun, StopThenRunStopsTheFirstRunBeforeTheNext) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv2");
  TasSessionSpec spec;
  spec.seconds = 600;
  spec.perSecond = 40;
  const TasSessionResult session = tastest::WriteSession(tape, spec);
  Config c;
  c.stopMs = 86400000;
  f.set(Settings(c, tape, f.dir.file("first.csv")));
  f.app->onRunButton();
  f.app->onTimer();  // starts the first run
  ASSERT_EQ(f.app->state(), kRunning);
  f.app->onRunButton();  // Stop
  f.app->onRunButton();  // Run again before the first run has seen its stop
  f.dialog.setText(tas::ctl::kOutput, f.dir.file("second.csv"));
  const TimerView v = f.waitIdle();
  EXPECT_EQ(v.status, "Complete");
  // The first run ended at its stop (a part of the report, whole lines); the second one is whole.
  const std::string want = ExpectedReport(session, c);
  const std::string first = Body(tastest::ReadBytes(f.dir.file("first.csv")));
  EXPECT_LT(first.size(), want.size());
  EXPECT_EQ(want.compare(0, first.size(), first), 0);
  EXPECT_EQ(Body(tastest::ReadBytes(f.dir.file("second.csv"))), want);
}

TEST(TasRun, ShutDownMidRunWaitsForTheWorker) {
  AppFixture f;
  const std::string tape = f.dir.file("20240102.AB.qv2");
  TasSessionSpec spec;
  spec.seconds = 600;
  spec.perSecond = 40;
  tastest::WriteSession(tape, spec);
  Config c;
  c.stopMs = 86400000;
  f.set(Settings(c, tape, f.dir.file("d.csv")));
  f.app->onRunButton();
  f.app->onTimer();
  EXPECT_TRUE(f.app->shutdown(30000));
  EXPECT_FALSE(f.app->workerAlive());
  // The window's exit code after a shut-down: that of a stopped run (before: 0).
  EXPECT_EQ(f.app->exitCode(), f.app->statusText() == "Stopped" ? TasApp::kExitStopped : 0) << f.app->statusText();
  const std::string part = tastest::ReadBytes(f.dir.file("d.csv"));
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(part.substr(part.size() - 2), "\r\n");
}

}  // namespace
