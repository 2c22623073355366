// Exclusions through the real libqv.so and its file loop: channels excluded in the first pass
// (the delivering one among them) deliver nothing more, a callback restart decodes every channel
// again, and the state queries, the spin and the defined strings answer from the same callback.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "TapeMessages.h"
#include "TapeSymbols.h"
#include "TapeWriter.h"
#include "drv_libqv.h"

namespace {

using drvtest::Lib;

constexpr uint32_t kDay = 51501;

std::vector<uint8_t> WriteTape() {
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  w.sync();
  const std::map<uint32_t, std::string> names = {{1, "OPRA TRD"}, {2, "OPRA BBO"}, {3, "NYSE TRD"}};
  tapetest::ControlPayload p;
  for (const auto& [c, name] : names) tapetest::stringItem(p, w.coder(), QvST_PERMID, c, name);
  w.control(p);
  std::map<uint32_t, tapetest::MessageWriter> m;
  for (const auto& [c, name] : names) {
    w.setUpChannel(c);
    m.emplace(c, tapetest::MessageWriter(w.coder(), c));
  }
  for (const auto& [c, name] : names) {
    tapetest::MsgHeader h;
    h.kind = 3;
    h.listed = 1;
    h.symbol = c;
    m.at(1).header(h);
    tapetest::SymbolDefSpec d;
    d.name = "eC" + std::to_string(c);
    tapetest::symbolDefinition(m.at(1), d);
  }
  w.channelFrame(1, m.at(1).take());
  for (int round = 0; round < 3; ++round) {
    for (const auto& [c, name] : names) {
      for (int i = 0; i < 2; ++i) {
        tapetest::MsgHeader h;
        h.kind = 1;
        h.listed = 1;
        h.symbol = c;
        h.session = kDay << 8;
        h.reporting = 1;
        m.at(c).header(h);
        tapetest::TradeSpec t;
        t.price = int32_t(1000 * c + 10 * round + i);
        t.size = 5;
        m.at(c).trade(t);
      }
      w.channelFrame(c, m.at(c).take());
    }
  }
  w.endOfDay();
  w.close();
  return out.bytes();
}

struct RunState {
  int pass = 1;
  bool excluded = false, restarted = false;
  int excludeResult = -99;
  std::map<std::string, int> trades[3];  // by pass; [0] unused
  int stateResult = -99;
  int32_t statePrice = 0;
  int32_t lastPrice = 0;
  int spinResult = -99, spinCount = 0;
  std::string permName;
};
RunState* g_run = nullptr;

int QV_STDCALL SpinCount(const YarmicSystem*, const YarmicMessage*) {
  ++g_run->spinCount;
  return 0;
}

int QV_STDCALL OnMessage(const YarmicSystem* sys, const YarmicMessage* m) {
  RunState& r = *g_run;
  if (m->MessageType == QvMSG_STATUS) {
    if (sys->Status == QvCORESTATUS_RESTARTING_TAPE) r.pass = 2;
    return 0;
  }
  if (m->MessageType != QvMSG_TRADE || r.pass > 2) return 0;
  const std::string sym = m->coreHeader.pqvStringSymbol->String;
  const int n = ++r.trades[r.pass][sym];
  if (r.pass == 1 && !r.excluded && sym == "eC1") {
    r.excluded = true;
    // Channels 1 (the one delivering now) and 2: every named channel.
    r.excludeResult = Lib().excludeOpraExch(0xFFFFF);
    r.permName = Lib().getDefinedString(QvST_PERMID, 2) ? Lib().getDefinedString(QvST_PERMID, 2) : "(null)";
    r.spinResult = Lib().spinSymbols(1, QvSPIN_NON_OPTIONS, 4, &SpinCount, 0);
  }
  if (r.pass == 1 && sym == "eC3" && n == 6 && !r.restarted) {
    YarmicStateTrade t{};
    r.stateResult = Lib().stateGetLastTrade(&t, nullptr);
    r.statePrice = t.Price;
    r.lastPrice = m->coreData.Trade.Price;
    r.restarted = true;
    return QvCALLBACKRETURN_RESTART;
  }
  return 0;
}

TEST(ExclusionRun, ExcludedChannelsStaySilentUntilARestart) {
  const std::vector<uint8_t> bytes = WriteTape();
  const std::string path = drvtest::TempPath("qv_exclusion_run") + ".qv1";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  RunState r;
  g_run = &r;
  const int rc = Lib().processTape(path.c_str(), nullptr, 0, 0, &OnMessage);
  g_run = nullptr;
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(r.excludeResult, 0);
  // First pass: after the request (on the first trade of channel 1), channels 1 and 2 are
  // silent, also the rest of channel 1's own frame.
  EXPECT_EQ(r.trades[1], (std::map<std::string, int>{{"eC1", 1}, {"eC3", 6}}));
  // After the restart every channel decodes again.
  EXPECT_EQ(r.trades[2], (std::map<std::string, int>{{"eC1", 6}, {"eC2", 6}, {"eC3", 6}}));
  EXPECT_EQ(r.stateResult, 0);
  EXPECT_EQ(r.statePrice, r.lastPrice);
  EXPECT_EQ(r.lastPrice, 3021);
  EXPECT_EQ(r.permName, "OPRA BBO");
  EXPECT_EQ(r.spinResult, 0);
  EXPECT_EQ(r.spinCount, 3);
}

}  // namespace
