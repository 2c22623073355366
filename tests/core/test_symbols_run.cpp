// Symbol tables end to end: a tape file from the test-tape writer run by the real libqv.so through
// sYarmicProcessTape, with a callback that records every message. The expected sequence is worked
// out by hand: additions beyond the announced count, changes whose state moves or stays (seen in
// the volumes of the next trades), and a trade on an undefined index.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "drv_libqv.h"
#include "msg_harness.h"

namespace {

constexpr uint32_t kDay = 51501;

struct Line {
  uint32_t type;
  std::string text;  // status text (three fields), or the symbol
  uint16_t atom;
  std::string old;   // symbol changes: the old symbol
  uint8_t change;    // symbol changes: StatusChar
  uint64_t totalVolume;
  int32_t last;
};
std::vector<Line> g_lines;

int Record(const YarmicSystem* sys, const YarmicMessage* m) {
  Line l{m->MessageType, "", 0, "", 0, 0, 0};
  if (m->MessageType == QvMSG_STATUS) {
    if (sys->ClockUpdateInterval != 0) return 0;
    std::string t = sys->StatusDisplay ? sys->StatusDisplay : "";
    size_t commas = 0, i = 0;
    for (; i < t.size(); ++i)
      if (t[i] == ',' && ++commas == 3) break;
    l.text = t.substr(0, i);
  } else {
    l.text = m->coreHeader.pqvStringSymbol ? m->coreHeader.pqvStringSymbol->String : "(null)";
    l.atom = m->coreHeader.pqvStringSymbol ? m->coreHeader.pqvStringSymbol->Atom : 0;
  }
  if (m->MessageType == QvMSG_SYMBOLCHANGE) {
    l.change = uint8_t(m->coreData.SymbolChange.StatusChar);
    if (m->coreData.SymbolChange.pqvsSymbolOld) l.old = m->coreData.SymbolChange.pqvsSymbolOld->String;
  }
  if (m->MessageType == QvMSG_TRADE) {
    l.totalVolume = m->coreData.Trade.TotalVolume;
    l.last = m->coreData.Trade.Last;
  }
  g_lines.push_back(l);
  return 0;
}

void Def(msgtest::Tape& t, uint32_t listed, uint32_t index, const std::string& name,
         std::optional<tapetest::SymbolChangeSpec> change = {}) {
  tapetest::MsgHeader h;
  h.kind = 3;
  h.listed = listed;
  h.symbol = index;
  t.m.header(h);
  tapetest::SymbolDefSpec d;
  d.name = name;
  d.change = change;
  tapetest::symbolDefinition(t.m, d);
}

void Trade(msgtest::Tape& t, uint32_t index, int32_t price, uint32_t size) {
  tapetest::MsgHeader h;
  h.kind = 1;
  h.listed = 1;
  h.symbol = index;
  h.session = kDay << 8;
  t.m.header(h);
  tapetest::TradeSpec tr;
  tr.type = 8;
  tr.price = price;
  tr.size = size;
  t.m.trade(tr);
}

TEST(SymbolsRun, DefinitionsChangesAndPlaceholdersThroughProcessTape) {
  drvtest::LibQv& lib = drvtest::Lib();
  ASSERT_NE(lib.processTape, nullptr);
  msgtest::Tape t;
  t.Frame();
  tapetest::ControlPayload c;
  tapetest::controlItem(c, t.w.coder(), 1, {0, 0, 1, 2});  // two symbols announced on exchange 1
  t.w.control(c);
  Def(t, 1, 0, "eAAA");
  Def(t, 1, 1, "eBBB");
  Def(t, 1, 2, "eCCC");
  Trade(t, 0, 100, 10);
  Trade(t, 0, 110, 5);
  Def(t, 1, 3, "eDDD", tapetest::SymbolChangeSpec{0, 1, 0, 0, "eAAA", {}});
  Trade(t, 3, 120, 1);
  Trade(t, 1, 50, 7);
  Def(t, 1, 4, "eEEE", tapetest::SymbolChangeSpec{1, 1, 1, 0, "eBBB", {}});
  Trade(t, 4, 60, 2);
  Trade(t, 12, 70, 3);
  t.Frame();
  const std::vector<uint8_t> bytes = t.Close();
  const std::string path = drvtest::TempPath("20240102.SYM") + ".qv1";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  g_lines.clear();
  const int rc = lib.processTape(path.c_str(), nullptr, 0, 0, &Record);
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0);

  std::vector<std::string> got;
  for (const Line& l : g_lines) {
    char b[160];
    switch (l.type) {
      case QvMSG_STATUS:
        // Errors, and the report that decoding resumes after one.
        if (l.text.rfind("Error", 0) == 0 ||
            (l.text == "Running,0,0" && !got.empty() && got.back().rfind("Error", 0) == 0))
          got.push_back(l.text);
        break;
      case QvMSG_SYMBOLCHANGE:
        std::snprintf(b, sizeof b, "%c %s %u old %s", l.change, l.text.c_str(), l.atom, l.old.c_str());
        got.push_back(b);
        break;
      case QvMSG_TRADE:
        std::snprintf(b, sizeof b, "T %s %u tv %llu last %d", l.text.c_str(), l.atom,
                      static_cast<unsigned long long>(l.totalVolume), l.last);
        got.push_back(b);
        break;
      default:
        break;
    }
  }
  const std::vector<std::string> want = {
      "A eCCC 3 old ",                    // index 2 is at the announced count
      "T eAAA 1 tv 10 last 100",
      "T eAAA 1 tv 15 last 110",
      "M eDDD 4 old eAAA",                // the state moves to eDDD
      "T eDDD 4 tv 16 last 120",
      "T eBBB 2 tv 7 last 50",
      "M eEEE 5 old eBBB",                // change word 1: the state stays with eBBB
      "T eEEE 5 tv 2 last 60",
      "Error,11,0",                       // index 12 was never defined
      "Running,0,0",
      "T x@12 13 tv 3 last 70",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
