// Trades and the last-trade state: a hand-worked scenario of ten trades on one symbol (types,
// open, high, low, last, tick, volumes, net change, scaling down), the body fields of the
// analysis, and the categories that set the state. Expected values are worked out by hand from
// the trade rules, not from the writer.
#include <gtest/gtest.h>

#include "msg_harness.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using tapetest::MsgHeader;
using tapetest::TradeSpec;

constexpr uint32_t kDay = 51501;  // the writer's default tape date
constexpr uint32_t kSession = kDay << 8;

MsgHeader TradeHeader(bool first) {
  MsgHeader h;
  h.kind = 1;
  if (first) {
    h.listed = 1;
    h.symbol = 5;
    h.session = kSession;
    h.reporting = 1;
  }
  return h;
}

std::vector<Seen> Decode(Tape& t, Harness& h) {
  h.FeedFile(t.Close());
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  return h.Messages();
}

struct TradeRow {
  const char* what;
  TradeSpec trade;
  // Message
  int32_t price;
  uint8_t type;
  int32_t open, high, low, last, tick, net;
  uint32_t tickVolume;
  uint64_t totalVolume;
  uint8_t priceFlags, conditionFlags, volumeType;
  // State after the message
  uint8_t stateType;
  int32_t stateOpen, stateHigh, stateLow, stateLast, stateTick, stateReference;
};

TradeSpec T(uint32_t type, int32_t price, uint32_t size, uint32_t word) {
  TradeSpec t;
  t.type = type;
  t.price = price;
  t.size = size;
  t.flagsWord = word;
  return t;
}

TEST(Trades, HandWorkedScenarioOnOneSymbol) {
  TradeSpec first = T(8, 10000, 100, 0x0C);
  first.reference = std::make_pair(8u, 9900);
  TradeSpec records = T(8, 10020, 50, 0);
  records.recordsBack = 1;
  constexpr uint8_t L = QvTPF_SETLAST, H = QvTPF_SETHIGH, Lo = QvTPF_SETLOW;
  // clang-format off
  const TradeRow rows[] = {
    // First trade: the state takes type 8; it sets Open (not a settlement), High and Low; the
    // reference is written as Price - reference (100).
    {"first", first, 10000, 8, 10000, 10000, 10000, 10000, 10000, 100, 1, 100, L | H | Lo, 0, 0,
     8, 10000, 10000, 10000, 10000, 10000, 9900},
    {"new high", T(8, 10050, 200, 0x04), 10050, 8, 10000, 10050, 10000, 10050, 50, 150, 2, 300, L | H, 0, 0,
     8, 10000, 10050, 10000, 10050, 50, 9900},
    // Settlement without last, volume type 1: no volume, Last stays; the net change is the
    // price minus the reference even though Last is set.
    {"settlement", T(8, 9950, 0, 0x421), 9950, 8, 10000, 10050, 10000, 10050, 50, 50, 2, 300, QvTPF_SETTLEMENT,
     QvTCF_NOLAST, 1, 8, 10000, 10050, 10000, 10050, 50, 9900},
    // Cancel: one counted trade less, nothing else.
    {"cancel", T(8, 10000, 100, 0x200), 10000, 8, 10000, 10050, 10000, 10050, 50, 150, 1, 300, L | QvTPF_EXGCANCEL,
     0, 0, 8, 10000, 10050, 10000, 10050, 50, 9900},
    // Records back without cancel: nothing changes.
    {"records back", records, 10020, 8, 10000, 10050, 10000, 10050, 50, 150, 1, 300, L, 0, 0,
     8, 10000, 10050, 10000, 10050, 50, 9900},
    // Volume type 2: the total is the size; volume type 3: the size x 100.
    {"total volume", T(8, 10040, 5000, 0x02), 10040, 8, 10000, 10050, 10000, 10040, -10, 140, 1, 5000, L, 0, 2,
     8, 10000, 10050, 10000, 10040, -10, 9900},
    {"total x 100", T(8, 10040, 60, 0x03), 10040, 8, 10000, 10050, 10000, 10040, 0, 140, 1, 6000, L, 0, 3,
     8, 10000, 10050, 10000, 10040, 0, 9900},
    // A coarser trade type (9 on a type-8 state): the price x 10, reported in type 8.
    {"coarser trade", T(9, 1005, 10, 0), 10050, 8, 10000, 10050, 10000, 10050, 10, 150, 2, 6010, L, 0, 0,
     8, 10000, 10050, 10000, 10050, 10, 9900},
    // A finer trade type (6): the state moves to type 6 first (x 100). After the message the
    // state holds only whole tens with High above 999,999, so it scales down to type 7; the
    // message still shows type 6.
    {"finer trade", T(6, 1004000, 10, 0), 1004000, 6, 1000000, 1005000, 1000000, 1004000, -1000, 14000, 3, 6020, L,
     0, 0, 7, 100000, 100500, 100000, 100400, -100, 99000},
    // The next trade sees the coarser state type 7: a type-8 price is multiplied by 10.
    {"after scaling", T(8, 10030, 10, 0), 100300, 7, 100000, 100500, 100000, 100300, -100, 1300, 4, 6030, L, 0, 0,
     7, 100000, 100500, 100000, 100300, -100, 99000},
  };
  // clang-format on
  Tape t;
  t.Define(1, 5, "eABC");
  t.Frame();
  bool firstMsg = true;
  for (const TradeRow& r : rows) {
    t.m.header(TradeHeader(firstMsg));
    firstMsg = false;
    t.m.trade(r.trade);
  }
  t.Frame();
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    const TradeRow& r = rows[i];
    SCOPED_TRACE(r.what);
    const YarmicTrade& m = got[i].msg.coreData.Trade;
    EXPECT_EQ(got[i].type, uint32_t(QvMSG_TRADE));
    EXPECT_EQ(got[i].symbol, "eABC");
    EXPECT_EQ(m.Price, r.price);
    EXPECT_EQ(m.PriceType, r.type);
    EXPECT_EQ(m.Open, r.open);
    EXPECT_EQ(m.High, r.high);
    EXPECT_EQ(m.Low, r.low);
    EXPECT_EQ(m.Last, r.last);
    EXPECT_EQ(m.Tick, r.tick);
    EXPECT_EQ(m.NetChange, r.net);
    EXPECT_EQ(m.TickVolume, r.tickVolume);
    EXPECT_EQ(m.TotalVolume, r.totalVolume);
    EXPECT_EQ(m.PriceFlags, r.priceFlags);
    EXPECT_EQ(m.ConditionFlags, r.conditionFlags);
    EXPECT_EQ(m.VolumeType, r.volumeType);
    EXPECT_EQ(m.ExgSequence, uint32_t(i + 1));
    EXPECT_EQ(m.ExtTradeConditions[0], 255);  // no extension on this channel
    ASSERT_TRUE(got[i].hasTrade);
    const QvLastTradeState& s = got[i].trade;
    EXPECT_EQ(s.statePriceType, r.stateType);
    EXPECT_EQ(s.open, r.stateOpen);
    EXPECT_EQ(s.high, r.stateHigh);
    EXPECT_EQ(s.low, r.stateLow);
    EXPECT_EQ(s.last, r.stateLast);
    EXPECT_EQ(s.tick, r.stateTick);
    EXPECT_EQ(s.reference, r.stateReference);
  }
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[4].msg.coreData.Trade.RecordsBack, 1u);
}

TEST(Trades, SettlementFirstLeavesOpenForTheNextTrade) {
  Tape t;
  t.Define(1, 5, "eABC");
  t.m.header(TradeHeader(true));
  t.m.trade(T(8, 500, 10, 0x400));  // a settlement: Last is set, Open is not
  t.m.header(TradeHeader(false));
  t.m.trade(T(8, 520, 10, 0));
  t.Frame();
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg.coreData.Trade.Open, 0);
  EXPECT_EQ(got[0].msg.coreData.Trade.Last, 500);
  EXPECT_EQ(got[1].msg.coreData.Trade.Open, 520);
  EXPECT_EQ(got[1].msg.coreData.Trade.Tick, 20);
}

TEST(Trades, CancelOnAnEmptyCountStaysAtZero) {
  // A tape joined late: the first trade the decoder sees is a cancel.
  Tape t;
  t.Define(1, 5, "eABC");
  t.m.header(TradeHeader(true));
  t.m.trade(T(8, 500, 10, 0x200));
  t.Frame();
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg.coreData.Trade.TickVolume, 0u);
}

struct BodyRow {
  const char* what;
  TradeSpec trade;
  uint8_t filtered, level, sigHiLo;
  uint32_t sigSeconds;
  uint8_t bate, condition;
  uint32_t sequence;
  int32_t threshold;
  int32_t distanceRGN, distanceBBO;
  uint8_t typeRGN, typeBBO, flagsRGN, flagsBBO;
};

TEST(Trades, BodyFieldsOfTheAnalysis) {
  auto with = [](auto f) {
    TradeSpec t = T(8, 1000, 1, 0);
    f(t);
    return t;
  };
  // clang-format off
  const BodyRow rows[] = {
    {"analysis 0x9A: filtered, level 1, new high", with([](TradeSpec& t) { t.analysis = 0x9A; }),
     1, 1, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {"analysis 0x02: high", with([](TradeSpec& t) { t.analysis = 0x02; }), 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0},
    {"analysis 0x09: new low", with([](TradeSpec& t) { t.analysis = 0x09; }), 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
    {"analysis 0x71: level 7, low", with([](TradeSpec& t) { t.analysis = 0x71; }), 0, 7, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},
    {"sig hi/lo seconds: 3 units of 5", with([](TradeSpec& t) { t.hiLoUnits = 3; }), 0, 0, 0, 15, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0},
    {"BATE B and condition 17", with([](TradeSpec& t) { t.bate = 'B'; t.condition = 17; }),
     0, 0, 0, 0, 'B', 17, 6, 0, 0, 0, 0, 0, 0, 0},
    {"sequence step 10", with([](TradeSpec& t) { t.sequenceStep = 10; }), 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0},
    // Match words: region 0x0F7A = distance 61 in tens (610), flags 3, type 2; BBO 0x0083 =
    // distance 2, type 3.
    {"match words", with([](TradeSpec& t) { t.bboMatch = 0x0083; t.regionMatch = 0x0F7A; }),
     0, 0, 0, 0, 0, 0, 17, 0, 610, 2, 2, 3, 3, 0},
    {"threshold", with([](TradeSpec& t) { t.threshold = std::make_pair(8u, 250); }),
     0, 0, 0, 0, 0, 0, 18, 250, 0, 0, 0, 0, 0, 0},
  };
  // clang-format on
  tapetest::SyncSpec sync;
  sync.B = 5;  // the sig hi/lo seconds unit
  Tape t({}, {}, sync);
  t.Define(1, 5, "eABC");
  bool first = true;
  for (const BodyRow& r : rows) {
    t.m.header(TradeHeader(first));
    first = false;
    t.m.trade(r.trade);
  }
  t.Frame();
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    const BodyRow& r = rows[i];
    SCOPED_TRACE(r.what);
    const YarmicTrade& m = got[i].msg.coreData.Trade;
    const QvCTAnalysis& a = m.qvAnalysis;
    EXPECT_EQ(a.Filtered, r.filtered);
    EXPECT_EQ(a.FilterLevel, r.level);
    EXPECT_EQ(a.SigHiLoType, r.sigHiLo);
    EXPECT_EQ(a.SigHiLoSeconds, r.sigSeconds);
    EXPECT_EQ(m.BATECode, r.bate);
    EXPECT_EQ(m.TradeCondition, r.condition);
    EXPECT_EQ(m.ExgSequence, r.sequence);
    EXPECT_EQ(a.FilterThreshold, r.threshold);
    EXPECT_EQ(a.QteMatchDistanceRGN, r.distanceRGN);
    EXPECT_EQ(a.QteMatchDistanceBBO, r.distanceBBO);
    EXPECT_EQ(a.QteMatchTypeRGN, r.typeRGN);
    EXPECT_EQ(a.QteMatchTypeBBO, r.typeBBO);
    EXPECT_EQ(a.QteMatchFlagsRGN, r.flagsRGN);
    EXPECT_EQ(a.QteMatchFlagsBBO, r.flagsBBO);
  }
}

}  // namespace
