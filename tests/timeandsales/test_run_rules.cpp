// Time-and-sales run rules that need no tape: control flags, tape-state names and their search,
// the tape version, the command line, and the status decisions of a run, driven through a decoder
// table whose exports are stand-ins that record what the run asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TasRun.h"
#include "TasStd.h"
#include "ts_fake_records.h"
#include "ts_run_fixture.h"

namespace {

using namespace tas;
namespace fs = std::filesystem;

TEST(TasRunRules, ControlFlags) {
  // Every run keeps the tape's block and frame checks on: QvCF_EXCLUDE_CRC_CHECK is never passed.
  struct Case {
    bool mm, eq, bbo, lists;
    uint32_t want;
  };
  const Case cases[] = {
      {true, true, false, true, 0x04000000},   {false, true, false, true, 0x04000002},
      {false, false, false, true, 0x04000003}, {false, false, true, true, 0x04000002},
      {false, true, false, false, 0x04000006}, {true, false, false, false, 0x04000005},
  };
  for (const Case& c : cases) EXPECT_EQ(runControlFlags(c.mm, c.eq, c.bbo, c.lists), c.want);
}

// The name a Windows path's last part opens, which the Windows program judges an output by:
// trailing dots and blanks dropped, a stream suffix cut (in that order, as Windows reads it).
TEST(TasRunRules, WindowsFileNamesAsWindowsOpensThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"new.qvs.", "new.qvs"},        {"x.temp. . ", "x.temp"},         {"other.tas..", "other.tas"},
      {"y.tmp ", "y.tmp"},            {"new.qvs::$DATA", "new.qvs"},    {"x.tas:s", "x.tas"},
      {"x.tas:s:$DATA", "x.tas"},     {"x.tas::$DATA .", "x.tas"},      {"x.tas.:s", "x.tas."},
      {"report.csv", "report.csv"},   {"..", ".."},                     {".", "."},
  };
  for (const auto& [part, name] : cases) EXPECT_EQ(windowsFileName(part), name) << part;
}

TEST(TasRunRules, StateNamesAndSearch) {
  EXPECT_EQ(stateStem("20240105.AB.qv3"), "20240105.AB.");
  EXPECT_EQ(stateStem("tape.qv3"), "");  // one dot: no states
  EXPECT_EQ(stateFileName("/w/", "20240105.AB.", kFullStateFlags, 9, 45), "/w/20240105.AB.04000000.0945.qvs");
  EXPECT_EQ(stateFileName("/w/", "20240105.AB.", 0x04000006, 9, 45), "/w/20240105.AB.04000006.0945.qvs");
  EXPECT_EQ(stateFileName("/w/", "", kFullStateFlags, 9, 45), "");
  EXPECT_EQ(liveStateStem(tastest::Date(2024, 1, 5), "AB"), "20240105.AB.");
  EXPECT_EQ(fileNameOf("C:\\YarmicData\\20240105.AB.qv3"), "20240105.AB.qv3");
  EXPECT_EQ(fileNameOf("/d/20240105.AB.qv3"), "20240105.AB.qv3");
  EXPECT_EQ(stateFileFlags("/w/20240105.AB.04000006.0945.qvs"), 0x04000006u);
  // Names of earlier versions, whose runs had the checks off: tagged, or untagged for full states.
  EXPECT_EQ(stateFileFlags("/w/20240105.AB.0C000006.0945.qvs"), 0x0C000006u);
  EXPECT_EQ(stateFileFlags("/w/20240105.AB.0945.qvs"), kUncheckedFullStateFlags);
  EXPECT_EQ(stateFileFlags("/w/x.qvs"), kUncheckedFullStateFlags);

  std::vector<std::string> c = stateCandidates("/w/", "20240105.AB.", kFullStateFlags, 36000000);  // 10:00:00
  ASSERT_EQ(c.size(), 541u);
  EXPECT_EQ(c.front(), "/w/20240105.AB.04000000.0959.qvs");
  EXPECT_EQ(c.back(), "/w/20240105.AB.04000000.0059.qvs");
  EXPECT_EQ(stateCandidates("/w/", "20240105.AB.", kFullStateFlags, 36030000).front(),
            "/w/20240105.AB.04000000.0959.qvs");
  EXPECT_TRUE(stateCandidates("/w/", "20240105.AB.", kFullStateFlags, 1800000).empty());  // 00:30
  EXPECT_TRUE(stateCandidates("/w/", "", kFullStateFlags, 36000000).empty());
  // A run with other flags looks for its own states first, then for full ones.
  c = stateCandidates("/w/", "20240105.AB.", 0x04000003, 36000000);
  ASSERT_EQ(c.size(), 1082u);
  EXPECT_EQ(c[0], "/w/20240105.AB.04000003.0959.qvs");
  EXPECT_EQ(c[1], "/w/20240105.AB.04000000.0959.qvs");
}

TEST(TasRunRules, TapeVersionAndCommandLine) {
  int major = 0, minor = 0;
  EXPECT_TRUE(tapeVersion("Yarmic Tape 1.21 x", major, minor));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 21);
  EXPECT_FALSE(tapeVersion("short", major, minor));
  EXPECT_FALSE(tapeVersion(nullptr, major, minor));
  EXPECT_FALSE(tapeVersion("Yarmic Tape x.21", major, minor));

  CommandLine cl = splitCommandLine("  t.qv2   eIBM,eMSFT 9:30 10:00 out.csv extra");
  ASSERT_EQ(cl.values.size(), 5u);
  EXPECT_EQ(cl.values[1], "eIBM,eMSFT");
  EXPECT_FALSE(splitCommandLine("   ").given);
  SettingsBlock s = defaultSettings("/w/");
  // All five values or none: fewer are refused (naming the missing ones) and replace nothing.
  EXPECT_EQ(applyCommandLine(s, splitCommandLine("only.qv2 eIBM")),
            std::vector<std::string>{
                "the command line gives 2 of the five values TAPE SYMBOLS START STOP OUTPUT; missing: START STOP OUTPUT"});
  EXPECT_EQ(fieldText(s.tape), "");
  EXPECT_EQ(fieldText(s.symbols), "eAAPL+o,eSPY");
  EXPECT_EQ(s.startMs, 34200000u);
  EXPECT_TRUE(applyCommandLine(s, splitCommandLine("t.qv2 eA 9:30 24:00 o.csv")).empty());
  EXPECT_EQ(s.stopMs, kDayMs);

  // A command line with a value its field cannot hold, or a time that is no start or stop,
  // replaces nothing.
  struct Case {
    std::string line;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"t.qv2 eA 24:00 24:00 o.csv",
       {"start time \"24:00\" is not a time of day from 00:00 to 23:59:59 (hh:mm or hh:mm:ss)"}},
      {"t.qv2 eA 9:30 24:40 o.csv",
       {"stop time \"24:40\" is not a time of day from 00:00 to 24:00 (hh:mm or hh:mm:ss)"}},
      {"t.qv2 " + std::string(8192, 'e') + " 9:30 9:31 o.csv",
       {"the symbol list on the command line is 8192 characters long; its field holds 8191"}},
      {std::string(260, 't') + " eA 9:30 9:31 " + std::string(261, 'o'),
       {"the tape path on the command line is 260 characters long; its field holds 259",
        "the output path on the command line is 261 characters long; its field holds 259"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problems.front());
    SettingsBlock k = defaultSettings("/w/");
    const SettingsBlock before = k;
    EXPECT_EQ(applyCommandLine(k, splitCommandLine(c.line)), c.problems);
    EXPECT_EQ(std::memcmp(&k, &before, sizeof k), 0);
  }
}

// Stand-in exports: what the run asked for.
std::vector<std::string> g_saves;
int g_spins = 0;
int QV_STDCALL SaveState(const char* name, unsigned int) {
  g_saves.push_back(name);
  return 0;
}
int QV_STDCALL Spin(unsigned short, unsigned int, unsigned int, YarmicCallback, int) {
  ++g_spins;
  return 0;
}
int QV_STDCALL TapeName(char* buf, int n) {
  if (n < 20) return -1;
  buf[0] = '\0';
  std::strcpy(buf + 1, "/live/20240105.AB.qv3");
  return 22;
}
int QV_STDCALL Signal(const YarmicSystem*, bool) { return 0; }

struct FakeDecoder {
  tastest::TempDir dir;
  YarmicClass api;
  StdFileOps files;
  FileSettingsStore store{files, dir.file("r.txt")};
  tastest::RecordingStarter starter;
  MapDialog dialog = MapDialog::withSettingsControls();
  std::unique_ptr<TasApp> app;
  std::unique_ptr<Run> run;
  YarmicMessage status{};

  explicit FakeDecoder(const std::string& tapeName = "20240105.AB.qv3") {
    api.QvLib = reinterpret_cast<YarmicLibHandle>(&api);  // "loaded": the forwarders call the stand-ins
    api.pfSaveState = &SaveState;
    api.pfSpinSymbols = &Spin;
    api.pfGetTapeName = &TapeName;
    api.pfSignalWaitEvent = &Signal;
    g_saves.clear();
    g_spins = 0;
    app = std::make_unique<TasApp>(api, files, store, starter, dialog, dir.folder());
    SettingsBlock s = defaultSettings(dir.folder());
    setFieldText(s.tape, tapeName.empty() ? "" : dir.file(tapeName));
    s.useStates = 1;
    run = std::make_unique<Run>(*app, s);
    EXPECT_TRUE(run->prepare());
    status.MessageType = QvMSG_STATUS;
  }
  ~FakeDecoder() {
    run.reset();
    app.reset();
    api.QvLib = nullptr;  // nothing to close
  }
  int send(int32_t st, int32_t data, int interval = 0, int h = 9, int m = 45, int sec = 0, const char* tape = "") {
    YarmicSystem sys{};
    sys.Status = st;
    sys.StatusData = data;
    sys.ClockUpdateInterval = interval;
    sys.qvTime = tastest::Time(h, m, sec);
    sys.qvDate = tastest::Date(2024, 1, 5);
    sys.PermissionSet = "AB";
    sys.StatusDisplay = "text";
    sys.TapeDisplay = tape;
    return run->onMessage(sys, status);
  }
};

TEST(TasRunRules, ErrorsStopOnlyForHardwareCodes) {
  FakeDecoder d;
  EXPECT_EQ(d.send(QvCORESTATUS_ERROR, 17), 0);
  EXPECT_FALSE(d.run->failed());
  EXPECT_EQ(d.send(QvCORESTATUS_ERROR, 257), 1);
  EXPECT_TRUE(d.run->failed());
  FakeDecoder h;
  EXPECT_EQ(h.send(QvCORESTATUS_ERROR, int32_t(0xC0000005u)), 1);  // compared unsigned
  EXPECT_EQ(h.run->failure(), "Error 0xC0000005");
}

// A decoder run played from a script, by the name it is asked to run: the reports it sends its
// callback (as the decoder does, it ends once the callback stops it, except on an Error status),
// then its result. sYarmicGetTapeName gives g_resumedTape.
struct Report {
  int32_t status;
  int32_t data = 0;
  const char* text = "";
};
struct Script {
  std::vector<Report> reports;
  int rc = 0;
};
std::map<std::string, Script> g_scripts;
std::vector<std::string> g_ran;
std::string g_resumedTape;
int QV_STDCALL PlayTape(const char* name, const char*, unsigned int, int, YarmicCallback cb) {
  g_ran.push_back(name);
  const Script& script = g_scripts[name];
  for (const Report& r : script.reports) {
    YarmicSystem sys{};
    sys.Status = r.status;
    sys.StatusData = r.data;
    sys.StatusDisplay = r.text;
    sys.ClockUpdateInterval = r.status == QvCORESTATUS_RUNNING ? QvCLOCK_SECOND : 0;
    sys.qvTime = tastest::Time(9, 20, 0);
    sys.PermissionSet = "AB";
    sys.TapeDisplay = "";
    YarmicMessage m{};
    m.MessageType = QvMSG_STATUS;
    const int answer = cb(&sys, &m);
    if (answer != QvCALLBACKRETURN_CONTINUE && r.status != QvCORESTATUS_ERROR) return answer;
  }
  return script.rc;
}
int QV_STDCALL ResumedTapeName(char* buf, int n) {
  const int len = int(g_resumedTape.size());
  if (n <= len) return 0;
  std::memcpy(buf, g_resumedTape.c_str(), size_t(len) + 1);
  return len;
}

// Which Error statuses of an attempt to resume a tape-state file say that the state cannot be
// resumed, and which are failures of the run. The decoder's refusal (one of its return codes,
// -4 when it finds no tape that is the state's tape) comes before anything of a tape: the state
// is set aside and the tape runs; the run does not fail. A fault, or an error once the resumed tape
// runs, fails the run as it always did; an error on the tape's data is counted. A state whose run
// goes on with another tape file (the state's own tape, found at its own path) is stopped at its
// first report and set aside.
TEST(TasRunRules, OnlyTheDecodersRefusalOfAStateSetsItAsideWithoutFailingTheRun) {
  enum Outcome { kResumes, kSetAside, kFails };
  struct Case {
    const char* what;
    Script state;
    bool ownTape;  // the decoder names this run's tape as the one it resumes
    Outcome outcome;
    std::string told;  // kSetAside: in the notice; kFails: the run's failure
    uint64_t tapeErrors = 0;
  };
  const char* refusal = "Error,4294967292,0,/gone/20240105.AB.qv3: tape not found";
  const Case cases[] = {
      {"the state resumes", {{{QvCORESTATUS_LOADED_STATE}, {QvCORESTATUS_RUNNING}}}, true, kResumes, ""},
      {"no tape is the state's tape",
       {{{QvCORESTATUS_LOADED_STATE}, {QvCORESTATUS_ERROR, QvAPIERR_OPEN_TAPE_FILE_FAILED, refusal}}, -4},
       true,
       kSetAside,
       "was refused by the decoder (/gone/20240105.AB.qv3: tape not found)"},
      {"the state's name refused before it is loaded",
       {{{QvCORESTATUS_ERROR, QvAPIERR_BAD_PARAMETERS, "Error,4294967294,0,path longer than 259 characters"}}, -2},
       true,
       kSetAside,
       "(path longer than 259 characters)"},
      {"refused without a report", {{}, QvAPIERR_INITIALIZE_MEMORY_FAILED}, true, kSetAside,
       "was refused by the decoder"},
      {"another tape file resumed",
       {{{QvCORESTATUS_LOADED_STATE}, {QvCORESTATUS_RUNNING}}},
       false,
       kSetAside,
       "is a state of another tape (\"/elsewhere/20240105.AB.qv3\")"},
      {"a fault before the first message",
       {{{QvCORESTATUS_LOADED_STATE}, {QvCORESTATUS_ERROR, int32_t(0xC0000005u)}}, -3},
       true,
       kFails,
       "Error 0xC0000005"},
      // With the decoder's reason (before: "Error 0xFFFFFFFC", the code in another form).
      {"the code -4 once the resumed tape runs",
       {{{QvCORESTATUS_LOADED_STATE}, {QvCORESTATUS_RUNNING}, {QvCORESTATUS_ERROR, -4, refusal}}, -4},
       true,
       kFails,
       "Error -4: /gone/20240105.AB.qv3: tape not found"},
      {"an error on the tape's data right after the load",
       {{{QvCORESTATUS_LOADED_STATE}, {QvCORESTATUS_ERROR, 14}, {QvCORESTATUS_RUNNING}}},
       true,
       kResumes,
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDecoder d;
    d.api.pfProcessTape = &PlayTape;
    d.api.pfGetTapeName = &ResumedTapeName;
    const std::string tape = d.dir.file("20240105.AB.qv3");
    tastest::WriteSession(tape, tapetest::TasSessionSpec{});
    std::string head;
    TapeIdentity id;
    ASSERT_TRUE(d.files.readFile(tape, head, kTapeHeaderMax) && tapeIdentity(head, id));
    // A state whose header names this tape, at the name a run from 09:30 looks at first.
    std::string state(20, '\0');
    const uint32_t words[] = {kStateMagic, kStateHeaderSize, id.date, 0, id.permissionSet};
    std::memcpy(state.data(), words, sizeof words);
    const std::string name = stateFileName(d.dir.folder(), "20240105.AB.", d.run->runFlags(), 9, 29);
    tastest::WriteBytes(name, state);
    g_scripts.clear();
    g_ran.clear();
    g_scripts[name] = c.state;
    g_scripts[tape] = Script{{{QvCORESTATUS_RUNNING}, {QvCORESTATUS_COMPLETE}}};
    g_resumedTape = c.ownTape ? tape : "/elsewhere/20240105.AB.qv3";
    d.run->work();
    const std::vector<Notice> notices = d.app->takeNotices();
    switch (c.outcome) {
      case kResumes:
        EXPECT_EQ(d.run->failure(), "");
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(g_ran, std::vector<std::string>{name});
        EXPECT_FALSE(tastest::Exists(name + ".bad"));
        break;
      case kSetAside:
        // Told with the reason; the tape itself ran instead, and the run did not fail.
        EXPECT_EQ(d.run->failure(), "");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].text.find(c.told + "; it is set aside as"), std::string::npos) << notices[0].text;
        EXPECT_TRUE(tastest::Exists(name + ".bad"));
        EXPECT_EQ(g_ran, (std::vector<std::string>{name, tape}));
        break;
      case kFails:
        EXPECT_EQ(d.run->failure(), c.told);
        break;
    }
    EXPECT_EQ(d.run->tapeErrors(), c.tapeErrors);
  }
}

TEST(TasRunRules, StateSavesAreNamedByTheCaptureClockAndRenamedOnlyWhenWhole) {
  FakeDecoder d;
  const uint32_t flags = d.run->runFlags();
  ASSERT_NE(flags, kFullStateFlags);
  const std::string at0945 = stateFileName(d.dir.folder(), "20240105.AB.", flags, 9, 45);
  const std::string at0946 = stateFileName(d.dir.folder(), "20240105.AB.", flags, 9, 46);
  EXPECT_EQ(d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_SECOND, 9, 44, 59), 0);
  EXPECT_TRUE(g_saves.empty());
  EXPECT_EQ(d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_MINUTE, 9, 45, 0), 0);
  ASSERT_EQ(g_saves, std::vector<std::string>{at0945 + ".temp"});
  // The capture happens at 09:46:30: the file is named by that clock.
  EXPECT_EQ(d.send(QvCORESTATUS_SAVING_STATE, QvCSSAVESTATE_CAPTURE, 0, 9, 46, 30), 0);
  tastest::WriteBytes(at0945 + ".temp", "state");
  EXPECT_EQ(d.send(QvCORESTATUS_SAVING_STATE, QvCSSAVESTATE_COMPLETE, 0, 9, 46, 30), 0);
  EXPECT_EQ(tastest::ReadBytes(at0946), "state");
  EXPECT_FALSE(tastest::Exists(at0945 + ".temp"));
  // A save that reported an error never replaces the file of its name.
  EXPECT_EQ(d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_MINUTE, 10, 0, 0), 0);
  const std::string at1000 = stateFileName(d.dir.folder(), "20240105.AB.", flags, 10, 0);
  ASSERT_EQ(g_saves.back(), at1000 + ".temp");
  tastest::WriteBytes(at1000, "good");
  EXPECT_EQ(d.send(QvCORESTATUS_SAVING_STATE, QvCSSAVESTATE_CAPTURE, 0, 10, 0, 0), 0);
  tastest::WriteBytes(at1000 + ".temp", "partial");
  // A failed save ends with its error code: no COMPLETE follows it.
  EXPECT_EQ(d.send(QvCORESTATUS_SAVING_STATE, QvCSSAVESTATE_ERR_DISKSPACE, 0, 10, 0, 0), 0);
  EXPECT_EQ(tastest::ReadBytes(at1000), "good");
  EXPECT_FALSE(tastest::Exists(at1000 + ".temp"));
  // No save for a state that exists, or outside a quarter hour.
  const size_t n = g_saves.size();
  EXPECT_EQ(d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_MINUTE, 9, 46, 0), 0);
  tastest::WriteBytes(stateFileName(d.dir.folder(), "20240105.AB.", flags, 10, 15), "x");
  EXPECT_EQ(d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_MINUTE, 10, 15, 0), 0);
  EXPECT_EQ(g_saves.size(), n);
  // The failed save did not hold up the next quarter hour's.
  EXPECT_EQ(d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_MINUTE, 10, 30, 0), 0);
  ASSERT_EQ(g_saves.size(), n + 1);
  EXPECT_EQ(g_saves.back(), stateFileName(d.dir.folder(), "20240105.AB.", flags, 10, 30) + ".temp");
}

TEST(TasRunRules, TapeOpenDecidesTheOptionStyle) {
  FakeDecoder d;
  d.send(QvCORESTATUS_TAPEOPEN, 0, 0, 9, 0, 0, "Yarmic Tape 1.21");
  EXPECT_TRUE(d.run->newerStyle());
  d.send(QvCORESTATUS_TAPEOPEN, 0, 0, 9, 0, 0, "Yarmic Tape 1.20");
  EXPECT_FALSE(d.run->newerStyle());
  d.send(QvCORESTATUS_TAPEOPEN, 0, 0, 9, 0, 0, "Yarmic Tape 2.0");
  EXPECT_TRUE(d.run->newerStyle());
  d.send(QvCORESTATUS_TAPEOPEN, 0, 0, 9, 0, 0, "short");
  EXPECT_TRUE(d.run->newerStyle());  // unchanged
}

TEST(TasRunRules, LoadedStateClearsEveryMarkAndAppliesTheListsAgain) {
  FakeDecoder d;
  d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_SECOND, 9, 30, 0);  // the first status at the start
  EXPECT_EQ(g_spins, 2);                                      // non-options, then options
  d.send(QvCORESTATUS_RUNNING, 0, QvCLOCK_MINUTE, 9, 31, 0);
  EXPECT_EQ(g_spins, 2);  // applied once (the hour is not 0)
  d.send(QvCORESTATUS_LOADED_STATE, 0);
  EXPECT_EQ(g_spins, 4);  // clear marks: non-options, then options
  d.send(QvCORESTATUS_RUNNING, 0, 0, 9, 31, 0);
  EXPECT_EQ(g_spins, 6);
}

TEST(TasRunRules, ALiveRunReadsItsTapeNameAfterTheZeroByte) {
  // The live tape: no kind until the decoder names the cache's tape path.
  FakeDecoder d("");
  d.send(QvCORESTATUS_INITIALIZING, 1);
  // The report header is written with the kind known: the micro columns of a .qv3 tape.
  tastest::FakeString sym("eAAPL");
  YarmicMessage m = tastest::SymbolMessage(sym);
  m.coreData.Trade.Price = 1;
  YarmicSystem sys{};
  sys.qvTime = tastest::Time(9, 30, 0);
  EXPECT_EQ(d.run->onMessage(sys, m), 0);
  d.run.reset();
  const std::string out = tastest::ReadBytes(d.dir.folder() + "Output.csv");
  EXPECT_EQ(out.substr(0, out.find("\r\n")),
            ";{Header}=  LstExg|Sym|ExgTime|MicOfDaySRC|MicOfDaySRCMinPTP1|MicOfDayPTP1|MicOfDayPTP2|RepExg|");
}

// The dialog's own ways to name and save configurations: "Save Config.." keeps the name inside the
// working folder and is the one save that replaces a configuration that could not be loaded
// (keeping it as .bad); a close and "Load Config.." of a damaged file leave it as it is.
TEST(TasRunRules, TheDialogsSavesKeepDamagedFilesAndStayInTheWorkingFolder) {
  tastest::TempDir dir;
  fs::create_directory(dir.file("QvTAS64"));
  const std::string work = dir.file("QvTAS64/");
  const std::string damaged = std::string("\x10\x27\x00\x00short", 9);
  tastest::WriteBytes(work + "Default.tas", damaged);
  YarmicClass api;
  StdFileOps files;
  FileSettingsStore store{files, work + "registry.txt"};
  tastest::RecordingStarter starter;
  MapDialog dialog = MapDialog::withSettingsControls();
  TasApp app(api, files, store, starter, dialog, work);
  app.initialise("");
  std::vector<Notice> notices = app.takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].error);
  EXPECT_NE(notices[0].text.find("Default.tas\" cannot be loaded: its length word is 10000, not the 10056 of a "
                                 "settings block"),
            std::string::npos);
  EXPECT_TRUE(app.badArguments());
  EXPECT_EQ(app.state(), kIdle);
  // Closing reads the dialog and saves, but not over the damaged file.
  EXPECT_TRUE(app.onClose(1000));
  EXPECT_EQ(tastest::ReadBytes(work + "Default.tas"), damaged);
  // A name outside the working folder is refused.
  EXPECT_FALSE(app.saveConfigAs("..\\x.tas"));
  EXPECT_FALSE(app.saveConfigAs("../x.tas"));
  EXPECT_FALSE(tastest::Exists(dir.file("x.tas")));
  EXPECT_EQ(app.takeNotices().size(), 2u);
  // "Save Config.." under the damaged file's name keeps it as .bad.
  EXPECT_TRUE(app.saveConfigAs("Default.tas"));
  EXPECT_EQ(tastest::ReadBytes(work + "Default.tas.bad"), damaged);
  EXPECT_EQ(tastest::ReadBytes(work + "Default.tas").size(), 4u + 10056u);
  EXPECT_FALSE(app.badArguments());
  notices = app.takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].error);
  EXPECT_NE(notices[0].text.find("is kept as \"" + work + "Default.tas.bad\""), std::string::npos);
  // "Load Config.." of a damaged file: told, kept, and a later save of the run leaves it alone.
  tastest::WriteBytes(work + "Other.tas", damaged);
  EXPECT_FALSE(app.loadConfig("C:\\somewhere\\Other.tas"));
  notices = app.takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].text.find("Other.tas\" cannot be loaded"), std::string::npos);
  EXPECT_FALSE(app.config().save(app.settings()));
  EXPECT_EQ(tastest::ReadBytes(work + "Other.tas"), damaged);
}

}  // namespace
