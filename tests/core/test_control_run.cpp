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

}  // namespace
