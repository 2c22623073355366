// Symbol tables end to end: a tape file from the test-tape writer run by the real libqv.so through
// sYarmicProcessTape, with a callback that records every message. The expected sequence is worked
// out by hand: additions beyond the announced count, changes whose state moves or stays (seen in
// the volumes of the next trades), and a trade on an undefined index.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "drv_libqv.h"
#include "drv_tape.h"
#include "msg_harness.h"
#include "decoder/core/channel/QvControlFrames.h"

namespace {

constexpr uint32_t kDay = 51501;

struct Line {
  uint32_t type;
  std::string text;  // status text (three fields), or the symbol
  uint16_t atom;
  std::string old;  // symbol changes: the old symbol
  uint8_t change;   // symbol changes: StatusChar
  uint64_t totalVolume;
  int32_t last;
};
std::vector<Line> g_lines;
std::vector<std::string> g_spun;
bool g_spinAtPlaceholder = false;
int g_spinResult = 1000;

int Spun(const YarmicSystem*, const YarmicMessage* m) {
  if (m->MessageType == QvMSG_SYMBOLSPIN && m->coreHeader.pqvStringSymbol)
    g_spun.push_back(std::string(m->coreHeader.pqvStringSymbol->String) + "/" +
                     std::to_string(m->coreHeader.pqvStringSymbol->Atom));
  return 0;
}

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
    if (g_spinAtPlaceholder && l.text == "x@12")
      g_spinResult = drvtest::Lib().spinSymbols(1, QvSPIN_NON_OPTIONS, 9, &Spun, 0);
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

void Trade(msgtest::Tape& t, uint32_t index, int32_t price, uint32_t size, uint32_t listed = 1) {
  tapetest::MsgHeader h;
  h.kind = 1;
  h.listed = listed;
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
  g_spun.clear();
  g_spinAtPlaceholder = true;
  const int rc = lib.processTape(path.c_str(), nullptr, 0, 0, &Record);
  g_spinAtPlaceholder = false;
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0);
  // A spin after the changes lists every record of the exchange in slot order, new names included.
  EXPECT_EQ(g_spinResult, 0);
  EXPECT_EQ(g_spun, (std::vector<std::string>{"eAAA/1", "eBBB/2", "eCCC/3", "eDDD/4", "eEEE/5", "x@12/13"}));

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
      "A eCCC 3 old ",  // index 2 is at the announced count
      "T eAAA 1 tv 10 last 100",
      "T eAAA 1 tv 15 last 110",
      "M eDDD 4 old eAAA",  // the state moves to eDDD
      "T eDDD 4 tv 16 last 120",
      "T eBBB 2 tv 7 last 50",
      "M eEEE 5 old eBBB",  // change word 1: the state stays with eBBB
      "T eEEE 5 tv 2 last 60",
      "Error,11,0",  // index 12 was never defined
      "Running,0,0",
      "T x@12 13 tv 3 last 70",
  };
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------------------------
// Saved states: a run with every kind of table record is saved in the middle and resumed at
// another address; the resumed run delivers what the straight run delivered after the capture,
// and no word of the moved heap still points into the saved range.

std::function<int(const YarmicSystem*, const YarmicMessage*)> g_decide;
std::vector<std::string> g_trace;

std::string Describe(const YarmicMessage* m) {
  char b[400];
  const QvString* sym = m->coreHeader.pqvStringSymbol;
  int n = std::snprintf(b, sizeof b, "%u %s/%u", m->MessageType, sym ? sym->String : "(null)", sym ? sym->Atom : 0);
  if (const QvOptionHdr* h = m->coreHeader.pqvOptionHdr) {
    auto text = [](const QvString* s) { return s ? s->String : "-"; };
    n += std::snprintf(b + n, sizeof b - size_t(n), " hdr %s %d exp %u und %s chain %s settle %s unit %u",
                       text(h->pqvsDateAndStrike), h->strikePrice, h->qvExpirationDate.NDays, text(h->pqvsUnderlying),
                       text(h->pqvsSeriesChain), text(h->pqvsSpecialSettle), h->contractUnit);
  }
  if (m->MessageType == QvMSG_TRADE)
    n += std::snprintf(b + n, sizeof b - size_t(n), " tv %llu last %d open %d",
                       static_cast<unsigned long long>(m->coreData.Trade.TotalVolume), m->coreData.Trade.Last,
                       m->coreData.Trade.Open);
  if (m->MessageType == QvMSG_SYMBOLCHANGE && m->coreData.SymbolChange.pqvsSymbolOld)
    std::snprintf(b + n, sizeof b - size_t(n), " %c old %s", m->coreData.SymbolChange.StatusChar,
                  m->coreData.SymbolChange.pqvsSymbolOld->String);
  return b;
}

int Trace(const YarmicSystem* sys, const YarmicMessage* m) {
  if (m->MessageType == QvMSG_STATUS) {
    if (sys->ClockUpdateInterval == 0) g_trace.push_back(std::string("status ") + sys->StatusDisplay);
  } else {
    g_trace.push_back(Describe(m));
  }
  return g_decide ? g_decide(sys, m) : 0;
}

// Words of the 1 GiB range at b that point into [lo, hi), except the words at `skip`.
uint64_t StaleWords(uint64_t b, uint64_t lo, uint64_t hi, const std::vector<const void*>& skip) {
  const uint64_t size = 1ull << 30, pages = size / 4096;
  std::vector<unsigned char> vec(pages);
  if (mincore(reinterpret_cast<void*>(b), size, vec.data()) != 0) return ~0ull;
  uint64_t n = 0;
  for (uint64_t p = 0; p < pages; ++p) {
    if (!(vec[p] & 1)) continue;
    const uint64_t* w = reinterpret_cast<const uint64_t*>(b + p * 4096);
    for (int k = 0; k < 512; ++k) {
      if (w[k] < lo || w[k] >= hi) continue;
      if (std::find(skip.begin(), skip.end(), static_cast<const void*>(w + k)) != skip.end()) continue;
      ++n;
      std::printf("stale word %#llx at %p\n", static_cast<unsigned long long>(w[k]), static_cast<const void*>(w + k));
    }
  }
  return n;
}

// The last-value words of the category definitions' text fields: the category layer's own, not
// the symbol tables' (left out of the scan here).
std::vector<const void*> CategoryTextWords(const QvSOD* s) {
  std::vector<const void*> out;
  for (void* p : s->categoryDefs) {
    const QvCategoryDef* d = static_cast<const QvCategoryDef*>(p);
    if (!d || !d->fields) continue;
    for (uint32_t i = 0; i <= d->fieldCount; ++i)
      if (d->fields[i].decodeType == 3) out.push_back(&d->fields[i].value);
  }
  return out;
}

void Options(msgtest::Tape& t, uint32_t root, uint32_t option, const tapetest::SymbolDefSpec& d) {
  tapetest::MsgHeader h;
  h.kind = 3;
  h.listed = 4;
  h.symbol = root;
  h.option = option;
  t.m.header(h);
  tapetest::symbolDefinition(t.m, d);
}

void OptionTrade(msgtest::Tape& t, uint32_t root, uint32_t option, int32_t price, uint32_t size) {
  tapetest::MsgHeader h;
  h.kind = 1;
  h.listed = 4;
  h.symbol = root;
  h.option = option;
  h.session = kDay << 8;
  t.m.header(h);
  tapetest::TradeSpec tr;
  tr.type = 8;
  tr.price = price;
  tr.size = size;
  t.m.trade(tr);
}

std::vector<uint8_t> RichTape() {
  msgtest::Tape t;
  t.Frame();
  tapetest::ControlPayload c;
  tapetest::CategoryDef root;
  root.id = 2;
  root.name = "Root";
  root.fields = {{"Und", "", 3, 0},   {"UndExg", "", 9, 3}, {"UndRef", "", 8, 0},
                 {"Chain", "", 3, 0}, {"Settle", "", 3, 0}, {"Unit", "", 4, 0},
                 {"Spare", "", 4, 0}, {"Cycle", "", 4, 0},  {"Mask", "", 6, 0}};
  tapetest::categoryItem(c, t.w.coder(), root);
  t.w.control(c);
  // Symbols on exchange 4 (768 slots: index 2000 is an overflow record), a placeholder, a change.
  Def(t, 4, 0, "eAAA");
  Def(t, 4, 2000, "eFAR");
  Def(t, 4, 1, "eBBB");
  Trade(t, 0, 100, 10, 4);
  // Options: a root with contracts sharing a header, atoms from category 2.
  tapetest::SymbolDefSpec r;
  r.name = "oROOT";
  r.option = true;
  r.code = {'A', ' ', 51600, 100000};
  Options(t, 7, 0, r);
  tapetest::SymbolDefSpec k;
  k.option = true;
  k.code = {'M', ' ', 51600, 100000};
  Options(t, 7, 1, k);
  tapetest::MsgHeader ch;
  ch.kind = 2;
  ch.listed = 4;
  ch.symbol = 7;
  ch.option = 1023;
  ch.session = kDay << 8;
  t.m.header(ch);
  tapetest::CategoryMsg cm;
  cm.id = 2;
  cm.fieldCount = 9;
  tapetest::CategoryValue und, chain, settle, unit;
  und.k = 0;
  und.decodeType = 3;
  und.text = "UNDER";
  chain.k = 3;
  chain.decodeType = 3;
  chain.text = "CHAIN";
  settle.k = 4;
  settle.decodeType = 3;
  settle.text = "SETTLE";
  unit.k = 5;
  unit.decodeType = 4;
  unit.value = 50;
  cm.fields = {und, chain, settle, unit};
  t.m.category(cm);
  OptionTrade(t, 7, 0, 300, 4);
  t.Frame();
  t.w.padToBlockBoundary();
  // Block 2: more state; the save is asked for on the first message here.
  Trade(t, 0, 105, 1, 4);
  Trade(t, 12, 7, 2, 4);  // placeholder x@12 (Error,11)
  Def(t, 4, 3, "eCCC", tapetest::SymbolChangeSpec{0, 4, 1, 0, "eBBB", {}});
  OptionTrade(t, 7, 1, 310, 6);
  t.Frame();
  t.w.padToBlockBoundary();
  // Block 3: after the capture.
  Trade(t, 0, 106, 3, 4);
  Trade(t, 2000, 50, 5, 4);
  Trade(t, 3, 51, 6, 4);
  Trade(t, 12, 8, 1, 4);
  OptionTrade(t, 7, 0, 320, 2);
  OptionTrade(t, 7, 1, 330, 1);
  tapetest::SymbolDefSpec k2;
  k2.option = true;
  k2.code = {'B', ' ', 51600, 110000};
  Options(t, 7, 2, k2);
  OptionTrade(t, 7, 2, 340, 1);
  t.Frame();
  return t.Close();
}

std::vector<std::string> After(const std::vector<std::string>& trace, const std::string& marker) {
  std::vector<std::string> out;
  bool on = false;
  for (const std::string& l : trace) {
    if (on && l.rfind("status SavingState", 0) != 0 && l.rfind("status LoadedState", 0) != 0) out.push_back(l);
    if (l.rfind(marker, 0) == 0) on = true;
  }
  return out;
}

TEST(SymbolsRun, SavedStateKeepsEveryTableRecordAcrossAMove) {
  drvtest::LibQv& lib = drvtest::Lib();
  ASSERT_NE(lib.saveState, nullptr);
  const std::vector<uint8_t> bytes = RichTape();
  const std::string path = drvtest::TempPath("20240102.SYMSTATE") + ".qv1";
  const std::string state = drvtest::TempPath("symstate") + ".qvs";
  drvtest::TempFile tapeFile(path), stateFile(state);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  g_trace.clear();
  g_decide = nullptr;
  ASSERT_EQ(lib.processTape(path.c_str(), nullptr, 0, 0, &Trace), 0);
  const std::vector<std::string> straight = g_trace;

  g_trace.clear();
  bool asked = false;
  g_decide = [&](const YarmicSystem*, const YarmicMessage* m) {
    if (!asked && m->MessageType == QvMSG_TRADE && Describe(m).find("tv 11 ") != std::string::npos) {
      asked = true;
      EXPECT_EQ(drvtest::Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS), 0);
    }
    return 0;
  };
  ASSERT_EQ(lib.processTape(path.c_str(), nullptr, 0, 0, &Trace), 0);
  ASSERT_TRUE(asked);
  const std::vector<std::string> want = After(g_trace, "status SavingState,0,0");
  ASSERT_FALSE(want.empty());
  // The saving run delivered what the straight run delivered.
  std::vector<std::string> plain;
  for (const std::string& l : g_trace)
    if (l.rfind("status SavingState", 0) != 0) plain.push_back(l);
  EXPECT_EQ(plain, straight);

  constexpr uint64_t kFarHeap = 0x300000000000ull;
  g_trace.clear();
  uint64_t stale = ~0ull;
  g_decide = [&](const YarmicSystem* sys, const YarmicMessage* m) {
    if (stale == ~0ull && m->MessageType != QvMSG_STATUS && uint64_t(uintptr_t(sys->ThreadInstance)) >= kFarHeap)
      stale = StaleWords(kFarHeap, 0x10050000ull, 0x10050000ull + (64ull << 20),
                         CategoryTextWords(static_cast<const QvSOD*>(sys->ThreadInstance)));
    return 0;
  };
  ASSERT_EQ(lib.processTape(state.c_str(), reinterpret_cast<const char*>(kFarHeap), 0, 0, &Trace), 0);
  g_decide = nullptr;
  std::vector<std::string> resumed;
  for (size_t i = 0; i < g_trace.size(); ++i) {
    if (i == 0 && g_trace[i].rfind("status LoadedState", 0) == 0) continue;
    if (i == 1 && g_trace[i].rfind("status Running", 0) == 0) continue;
    resumed.push_back(g_trace[i]);
  }
  EXPECT_EQ(resumed, want);
  EXPECT_EQ(stale, 0u);
  // The records after the capture still carry what was built before it: the root's atoms and
  // unit, the state eAAA had, the new contract's header.
  const std::vector<std::string> tail = {
      "3 eAAA/1 tv 14 last 106 open 100",
      "3 eFAR/2001 tv 5 last 50 open 50",
      "3 eCCC/4 tv 6 last 51 open 51",
      "3 x@12/13 tv 3 last 8 open 7",
      "3 oROOT/8 hdr A  100000 exp 51600 und UNDER chain CHAIN settle SETTLE unit 50 tv 6 last 320 open 300",
      "3 oROOT/8 hdr M  100000 exp 51600 und UNDER chain CHAIN settle SETTLE unit 50 tv 7 last 330 open 310",
      "3 oROOT/8 hdr B  110000 exp 51600 und UNDER chain CHAIN settle SETTLE unit 50 tv 1 last 340 open 340",
  };
  std::vector<std::string> trades;
  for (const std::string& l : resumed)
    if (l.rfind("3 ", 0) == 0) trades.push_back(l);
  EXPECT_EQ(trades, tail);
}

}  // namespace
