// Whole runs through the real libqv.so of tapes with control frames and channel set-ups: the
// transcript a client sees equals the writer's intent, with the channel check bits now compared
// (a flipped one gives "Error,5"), with checks switched off, and after a callback restart the
// second pass repeats the first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "TapeControl.h"
#include "TapeWriter.h"
#include "drv_libqv.h"

namespace {

using tapetest::CategoryDef;
using tapetest::ControlPayload;
using tapetest::SetUpSpec;
using tapetest::SyncSpec;
using tapetest::TableDef;
using tapetest::TapeWriter;

struct Transcript {
  std::vector<std::string> lines;
  int restartAt = -1;  // restart once at this line index
  bool restarted = false;
};
thread_local Transcript* t_run = nullptr;

std::string Short(const char* text) {
  std::string t = text ? text : "";
  size_t commas = 0, i = 0;
  for (; i < t.size(); ++i)
    if (t[i] == ',' && ++commas == 3) break;
  return t.substr(0, i);
}

int Record(const YarmicSystem* sys, const YarmicMessage*) {
  Transcript& r = *t_run;
  if (sys->ClockUpdateInterval != 0) {
    const QvTime& t = sys->qvTime;
    char b[64];
    std::snprintf(b, sizeof b, "Clock,%02u:%02u:%02u.%03u,%d", t.Hour, t.Minute, t.Second, t.Millisecond,
                  sys->ClockUpdateInterval);
    r.lines.push_back(b);
  } else {
    r.lines.push_back(Short(sys->StatusDisplay));
  }
  if (!r.restarted && int(r.lines.size()) - 1 == r.restartAt) {
    r.restarted = true;
    return QvCALLBACKRETURN_RESTART;
  }
  return 0;
}

std::vector<std::string> Lines(const std::vector<tapetest::Expected>& events) {
  std::vector<std::string> out;
  for (const tapetest::Expected& e : events) out.push_back(e.text());
  return out;
}

// A tape of the control layer: strings, categories, control items, channels set up with the
// defaults, with their own tables, with extensions; a second synchronisation; channels set up
// again. `flipAt`: spoil the check bits of the n-th checked channel frame (-1: none).
struct Tape {
  std::string path;
  tapetest::Intent intent;
};
Tape WriteTape(int flipAt) {
  Tape t;
  t.path = drvtest::TempPath("20240102.CTL") + ".qv1";
  tapetest::HeaderSpec hs;
  hs.permissionSet = 2;
  tapetest::FileSink sink(t.path);
  TapeWriter w(sink, hs);
  int checked = 0;
  auto frame = [&](auto&& write) {
    if (checked++ == flipAt) w.flipNextChannelCheckBit();
    write();
  };
  SyncSpec sync;
  for (uint32_t i = 0; i < 50; ++i) sync.tables[i] = TableDef{4, 2 + i % 4, 100, 4 + i % 3, 3 + i % 5, {}};
  frame([&] { w.sync(sync); });
  frame([&] {
    ControlPayload c;
    tapetest::stringItem(c, w.coder(), 2, 1, "NQTV-1");
    tapetest::stringItem(c, w.coder(), 2, 2, "OPRA TRD", true);
    tapetest::stringItem(c, w.coder(), 3, 0, "COMP");
    for (uint32_t i = 1; i < 40; ++i) tapetest::stringItem(c, w.coder(), 3, i, "EXG" + std::to_string(i * 7), true);
    tapetest::controlItem(c, w.coder(), 1, {0, 0, 1, 2500});
    w.control(c);
  });
  frame([&] {
    ControlPayload c;
    CategoryDef d{30, "Status", {{"Date", "session", 1, 0}, {"Flag", "", 3, 0}, {"Count", "n", 5, 0}}, 0, 0, {}};
    tapetest::categoryItem(c, w.coder(), d);
    CategoryDef e{4, "Summary", {{"Open", "", 0, 0}, {"Hi", "", 0, 0}, {"Lo", "", 0, 0}, {"Date", "", 1, 0}}, 1, 0, {}};
    tapetest::categoryItem(c, w.coder(), e);
    tapetest::controlItem(c, w.coder(), 0, {1, 2, 3, 4, 5, 6, 7});
    tapetest::controlItem(c, w.coder(), 2, {});
    w.control(c);
  });
  SetUpSpec own;
  own.T = 1;
  own.tables = tapetest::uniformTables(TableDef{4, 5, 300, 2, 9, {}});
  SetUpSpec ext;
  ext.X = 3;
  ext.D = 1;
  ext.extension = std::vector<TableDef>(8, TableDef{4, 3, 20, 1, 4, {}});
  frame([&] { w.setUpChannel(1); });
  frame([&] { w.setUpChannel(2, own); });
  frame([&] { w.setUpChannel(3, ext); });
  w.advanceMs(25);
  SyncSpec again;
  again.A = 1;
  frame([&] { w.sync(again); });
  frame([&] { w.setUpChannel(2); });
  frame([&] {
    ControlPayload c;
    tapetest::stringItem(c, w.coder(), 3, 1, "EXG7");
    tapetest::stringItem(c, w.coder(), 3, 2, "NEW");
    w.control(c);
  });
  w.advanceMs(1000);
  w.endOfDay();
  w.close();
  t.intent = w.intent();
  return t;
}

TEST(ControlRun, TranscriptEqualsTheIntent) {
  drvtest::LibQv& lib = drvtest::Lib();
  ASSERT_NE(lib.processTape, nullptr);
  struct Row {
    const char* name;
    int flipAt;
    uint32_t flags;
  };
  const std::vector<Row> rows = {
      {"sound", -1, 0},
      {"the synchronisation's check bits", 0, 0},
      {"a control frame of strings", 1, 0},
      {"a set-up frame (checked against 0)", 4, 0},
      {"a set-up frame after the second synchronisation", 7, 0},
      {"checks off", 2, QvCF_EXCLUDE_CRC_CHECK},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tape t = WriteTape(r.flipAt);
    Transcript run;
    t_run = &run;
    const int rc = lib.processTape(t.path.c_str(), nullptr, r.flags, 0, &Record);
    t_run = nullptr;
    unlink(t.path.c_str());
    EXPECT_EQ(rc, 0);
    const std::vector<std::string> want =
        Lines(r.flags & QvCF_EXCLUDE_CRC_CHECK ? t.intent.withoutCheckReports() : t.intent.events);
    EXPECT_EQ(run.lines, want);
    const bool hasError5 = std::find(run.lines.begin(), run.lines.end(), "Error,5,0") != run.lines.end();
    EXPECT_EQ(hasError5, r.flipAt >= 0 && !(r.flags & QvCF_EXCLUDE_CRC_CHECK));
    // The tape makes the decoder report its string definitions, the second synchronisation and
    // the spin reports.
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "Synchronizing,1,0"), run.lines.end());
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "SymbolSpinState,0,0"), run.lines.end());
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "SymbolSpinState,1,0"), run.lines.end());
  }
}

TEST(ControlRun, ARestartedPassRepeatsTheFirst) {
  drvtest::LibQv& lib = drvtest::Lib();
  ASSERT_NE(lib.processTape, nullptr);
  Tape t = WriteTape(-1);
  const std::vector<std::string> once = Lines(t.intent.events);
  // Restart at the clock callback after the first tick (after the set-ups, before the second
  // synchronisation) and, in another run, at the last clock callback of the day.
  for (const std::string& at : {std::string("Clock,09:30:00.025,1"), std::string("Clock,24:00:00.000,4")}) {
    SCOPED_TRACE(at);
    const auto it = std::find(once.begin(), once.end(), at);
    ASSERT_NE(it, once.end());
    Transcript run;
    run.restartAt = int(it - once.begin());
    t_run = &run;
    const int rc = lib.processTape(t.path.c_str(), nullptr, 0, 0, &Record);
    t_run = nullptr;
    EXPECT_EQ(rc, 0);
    // First pass up to the restart, "Restarting,0,0", then the whole tape again.
    std::vector<std::string> want(once.begin(), it + 1);
    want.push_back("Restarting,0,0");
    std::vector<std::string> second = once;
    ASSERT_EQ(second[0], "Initializing,1,0");
    second[0] = "Initializing,2,0";
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(run.lines, want);
  }
  unlink(t.path.c_str());
}

// A saved state taken in the middle of a control-layer tape and resumed at another address:
// the channel contexts, their code tables (in the state they adapted to), the extensions, the
// categories, the defined strings and the field names come back moved, and the rest of the tape
// decodes as in the run that saved it (any table out of step would give other values and error
// 5 on the next control frame).
TEST(ControlRun, ResumedRunDecodesTheRestAsTheSavingRunDid) {
  drvtest::LibQv& lib = drvtest::Lib();
  ASSERT_NE(lib.processTape, nullptr);
  const std::string path = drvtest::TempPath("20240102.CTLS") + ".qv1";
  {
    tapetest::FileSink sink(path);
    TapeWriter w(sink);
    SyncSpec sync;
    for (uint32_t i = 0; i < 50; ++i) sync.tables[i] = TableDef{4, 1 + i % 5, 90, i % 4, 2 + i % 6, {}};
    w.sync(sync);
    ControlPayload c;
    for (uint32_t i = 1; i < 30; ++i) tapetest::stringItem(c, w.coder(), 3, i, "X" + std::to_string(i * i), i > 1);
    tapetest::categoryItem(c, w.coder(), CategoryDef{12, "Cat", {{"A", "a", 4, 0}, {"B", "", 3, 1}}, 0, 0, {}});
    tapetest::controlItem(c, w.coder(), 3, {1, 2, 3});
    w.control(c);
    SetUpSpec own;
    own.T = 1;
    own.tables = tapetest::uniformTables(TableDef{4, 4, 40, 2, 5, {}});
    own.X = 2;
    own.extension = std::vector<TableDef>(4, TableDef{4, 2, 10, 1, 3, {}});
    w.setUpChannel(4, own);
    w.setUpChannel(5);
    w.padToBlockBoundary();
    w.advanceMs(25);  // the save is asked for here; it is taken after this block
    w.padToBlockBoundary();
    w.advanceMs(25);
    ControlPayload c2;
    for (uint32_t i = 1; i < 30; ++i)
      tapetest::stringItem(c2, w.coder(), 3, i + 40, "X" + std::to_string(i * 7), i > 1);
    tapetest::categoryItem(c2, w.coder(), CategoryDef{13, "Dog", {{"A", "same name", 4, 0}}, 0, 0, {}});
    tapetest::controlItem(c2, w.coder(), 0, {9, 8, 7});
    w.control(c2);
    w.setUpChannel(6);
    SyncSpec again = sync;
    again.A = 1;
    w.sync(again);
    ControlPayload c3;
    tapetest::stringItem(c3, w.coder(), 3, 1, "X1");
    w.control(c3);
    w.advanceMs(25);
    w.endOfDay();
    w.close();
  }
  const std::string state = drvtest::TempPath("ctl_state") + ".qvs";
  struct Saving {
    Transcript t;
    bool asked = false;
    int result = -99;
    std::string state;
  } saving;
  saving.state = state;
  static Saving* s_saving = nullptr;
  s_saving = &saving;
  t_run = &saving.t;
  const int rc = lib.processTape(path.c_str(), nullptr, 0, 0, [](const YarmicSystem* sys, const YarmicMessage* m) {
    const int r = Record(sys, m);
    if (!s_saving->asked && sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay == 34200025) {
      s_saving->asked = true;
      s_saving->result = drvtest::Lib().saveState(s_saving->state.c_str(), QvSAVESTATE_ONEPASS);
    }
    return r;
  });
  t_run = nullptr;
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(saving.result, 0);
  // What the saving run reported after its capture, without the save's own reports.
  std::vector<std::string> want;
  bool captured = false;
  for (const std::string& l : saving.t.lines) {
    if (l.rfind("SavingState,", 0) == 0) {
      captured = true;
      continue;
    }
    if (captured) want.push_back(l);
  }
  ASSERT_TRUE(captured);
  EXPECT_NE(std::find(want.begin(), want.end(), "Synchronizing,1,0"), want.end());
  // Resumed at another address: every pointer moves. (Sanitizer builds keep their shadow memory
  // there: they resume at the saved address.)
#ifdef QV_SANITIZE
  const char* address = nullptr;
#else
  const char* address = reinterpret_cast<const char*>(uintptr_t(0x40000000));
#endif
  Transcript resumed;
  t_run = &resumed;
  const int rc2 = lib.processTape(state.c_str(), address, 0, 0, &Record);
  t_run = nullptr;
  unlink(state.c_str());
  unlink(path.c_str());
  EXPECT_EQ(rc2, 0);
  ASSERT_GE(resumed.lines.size(), 2u);
  EXPECT_EQ(resumed.lines[0].rfind("LoadedState,", 0), 0u) << resumed.lines[0];
  if (address) {
    EXPECT_NE(resumed.lines[0].substr(resumed.lines[0].rfind(',')), ",0") << resumed.lines[0];
  }
  std::vector<std::string> got(resumed.lines.begin() + 2, resumed.lines.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::find(got.begin(), got.end(), "Error,5,0"), got.end());
}

}  // namespace
