// Whole runs through sYarmicProcessTape of the real libqv.so: a tape with trades, exchange
// quotes, market-maker quotes and category messages gives, message for message, what the
// in-process decoding of the same tape gives (whose values the other message tests pin down by
// hand), with no error status; a hand-worked trade is checked on its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "drv_libqv.h"
#include "msg_harness.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using tapetest::MsgHeader;

// Day 51501 in the upper bits and session ID 0, as in test_messages.cpp.
constexpr uint32_t kSession = 51501u << 8;

// What Record copies out of each callback: the kind, the symbol or status text, the whole data
// union, both exchanges and the time in milliseconds.
struct Got {
  uint32_t type;
  std::string symbol;
  std::string status;
  YarmicData data;
  uint16_t listed, reporting;
  uint32_t ms;
};
// Record is handed to the library as a bare function pointer with no context argument, so results
// collect in this function-local static, which is cleared before the run.
std::vector<Got>& Runs() {
  static std::vector<Got> v;
  return v;
}
int Record(const YarmicSystem* sys, const YarmicMessage* m) {
  // Calls with a nonzero ClockUpdateInterval are not recorded; returning 0 lets the run go on,
  // where a nonzero answer would end it (see CallbackStopOnATradeEndsTheRun).
  if (sys->ClockUpdateInterval != 0) return 0;
  Got g{};
  g.type = m->MessageType;
  if (m->MessageType == QvMSG_STATUS) {
    g.status = sys->StatusDisplay;
  } else {
    // Only non-status messages have a symbol string to read.
    g.symbol = m->coreHeader.pqvStringSymbol->String;
    g.data = m->coreData;
    g.listed = m->coreHeader.ListedExg;
    g.reporting = m->coreHeader.ReportingExg;
    g.ms = m->coreHeader.qvExgTimestamp.MsOfDay;
  }
  Runs().push_back(g);
  return 0;
}

std::vector<uint8_t> MixedTape() {
  // The fourth argument defines entry 4 on listed exchange 1, which the headers with marketMaker 4
  // below refer to.
  Tape t({}, {}, {}, {{1, 4, "MMD"}});
  t.Define(1, 5, "eABC");
  t.Define(1, 6, "eDEF");
  t.Frame();
  tapetest::ControlPayload c;
  tapetest::CategoryDef d;
  d.id = 42;
  d.name = "Misc";
  // Category 42 with three fields, declared in a control frame before any category message uses
  // it.
  d.fields = {{"Count", "", 4}, {"Note", "", 3}, {"Px", "", 0}};
  tapetest::categoryItem(c, t.w.coder(), d);
  t.w.control(c);
  for (uint32_t i = 0; i < 40; ++i) {
    MsgHeader h;
    // Kinds cycle with i: i % 4 == 3 gives 2 (category); otherwise odd i gives 1 (trade) and even
    // i gives 0 (quote). So i = 1 is a trade and i = 3 a category.
    h.kind = i % 4 == 3 ? 2 : i % 2;
    if (i == 0) {
      h.listed = 1;
      h.session = kSession;
    }
    // Symbols alternate between 5 and 6, so message 1 is eDEF's first trade.
    h.symbol = 5 + i % 2;
    h.reporting = 1 + i % 3;
    // After the first value, 34202 (second 34200), each step is i % 3; message 1 steps 1 second to
    // 34201, the time checked by hand at the end.
    h.timeValue = i == 0 ? 34200 + 2 : 2 + i % 3;
    // Market-maker quotes fall on i = 4, 12, 20, 28 and 36, all kind 0, so they are always quotes.
    h.marketMaker = (i % 8 == 4) ? 4 : 0;
    t.m.header(h);
    if (h.kind == 1) {
      tapetest::TradeSpec tr;
      tr.type = 8;
      tr.price = int32_t(10000 + 7 * i);
      tr.size = 100 + i;
      tr.flagsWord = i % 5 == 0 ? 0x04 : 0;
      t.m.trade(tr);
    } else if (h.kind == 0) {
      tapetest::QuoteSpec q;
      q.bid = int32_t(9990 + i);
      q.ask = int32_t(10010 + i);
      q.bidSize = 10 + i;
      q.askSize = 20 + i;
      // Only exchange quotes get the best-exchange fields.
      if (!*h.marketMaker) {
        q.extra = 3;
        q.bestBidExg = 1;
        q.bestAskExg = 2;
      }
      t.m.quote(q);
    } else {
      tapetest::CategoryMsg m;
      m.id = 42;
      m.fieldCount = 3;
      tapetest::CategoryValue a, b, p;
      a.k = 0;
      a.decodeType = 4;
      a.value = i;
      b.k = 1;
      b.decodeType = 3;
      b.text = "n" + std::to_string(i);
      p.k = 2;
      p.decodeType = 0;
      p.value = 500 + i;
      p.priceType = 8;
      m.fields = {a, b, p};
      t.m.category(m);
    }
    // A frame after every tenth message, giving four frames of ten.
    if (i % 10 == 9) t.Frame();
  }
  t.Frame();
  return t.Close();
}

TEST(MessagesRun, LibraryRunMatchesTheInProcessDecoding) {
  const std::vector<uint8_t> tape = MixedTape();
  Harness h;
  h.FeedFile(tape);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  const std::vector<Seen> want = h.Messages();
  ASSERT_EQ(want.size(), 40u);

  // processTape reads a path, so the tape goes to a file in a fresh directory; both are removed
  // right after the run, before any check can return early.
  const std::string dir = drvtest::TempPath("qvmsg");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/20240102.MSG.qv1";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(tape.data()), std::streamsize(tape.size()));
  }
  Runs().clear();
  const int rc = drvtest::Lib().processTape(path.c_str(), nullptr, 0, 0, &Record);
  std::remove(path.c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(rc, 0);
  std::vector<Got> got;
  for (const Got& g : Runs()) {
    // Status messages are left out of the comparison, but none may start with "Error".
    if (g.type == QvMSG_STATUS) {
      EXPECT_EQ(g.status.rfind("Error", 0), std::string::npos) << g.status;
      continue;
    }
    got.push_back(g);
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].symbol, want[i].symbol);
    EXPECT_EQ(got[i].listed, want[i].msg.coreHeader.ListedExg);
    EXPECT_EQ(got[i].reporting, want[i].msg.coreHeader.ReportingExg);
    EXPECT_EQ(got[i].ms, want[i].msg.coreHeader.qvExgTimestamp.MsOfDay);
    if (got[i].type == QvMSG_TRADE) {
      // Trades and exchange quotes must match byte for byte; market-maker quotes compare only
      // their core quote, and categories only their field count.
      EXPECT_EQ(std::memcmp(&got[i].data.Trade, &want[i].msg.coreData.Trade, sizeof(YarmicTrade)), 0);
    } else if (got[i].type == QvMSG_EXGQUOTE) {
      EXPECT_EQ(std::memcmp(&got[i].data.ExgQuote, &want[i].msg.coreData.ExgQuote, sizeof(YarmicExgQuote)), 0);
    } else if (got[i].type == QvMSG_MMQUOTE) {
      EXPECT_EQ(
          std::memcmp(&got[i].data.MMQuote.coreQuote, &want[i].msg.coreData.MMQuote.coreQuote, sizeof(YarmicQuote)), 0);
    } else {
      EXPECT_EQ(got[i].data.Category.NFields, 3);
    }
  }
  // Message 1 by hand: the first trade of eDEF, 10007 x 101 with a new high.
  ASSERT_EQ(got[1].type, uint32_t(QvMSG_TRADE));
  EXPECT_EQ(got[1].symbol, "eDEF");
  EXPECT_EQ(got[1].data.Trade.Price, 10007);
  EXPECT_EQ(got[1].data.Trade.Size, 101u);
  // As eDEF's first trade, its price is also the open and its size the total volume.
  EXPECT_EQ(got[1].data.Trade.Open, 10007);
  EXPECT_EQ(got[1].data.Trade.TotalVolume, 101u);
  EXPECT_EQ(got[1].ms, 34200000u + 1000u * (1 % 3));
}

}  // namespace
