// State queries: last trade, exchange quotes and market-maker quotes copied into the public
// records. Hand-worked tables on states set directly in records of a decoded tape (price types,
// trimming, flags, net change, the caps of the result records, too-small buffers), symbol
// resolution from handed-out strings, and a synthetic session whose every message is checked
// against what the writer wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "services_fixture.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using svctest::Services;

struct Universe {
  Tape t{{}, {}, {}, {{1, 1, "MMA"}, {1, 2, "MMB"}}};
  Harness h;
  Universe() {
    svctest::DefSymbol(t, 1, 5, "eABC");
    svctest::DefSymbol(t, 1, 6, "eXYZ");
    svctest::DefContract(t, 1, 3, 2, 'A', 100000, "oABC");
    svctest::DefContract(t, 1, 3, 4, 'M', 105000);
    t.Frame();
    h.FeedFile(t.Close());
    EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  }
  QvSymbolRecord* Symbol(uint32_t index) { return QvUsedSymbol(QvListed(h.s, 1), index); }
  QvOptionRoot* Root() { return QvUsedRoot(QvListed(h.s, 1), 3); }
  QvOptionContract* Contract(uint32_t option) { return QvUsedContract(Root(), option); }
};

// ---------------------------------------------------------------------------------------------
// Last trade

struct TradeRow {
  const char* what;
  QvLastTradeState state;
  int result;
  // expected record (when result is 0)
  uint8_t type;
  int32_t price, open, high, low, last, tick, threshold, net;
  uint8_t priceFlags, conditionFlags, volumeType;
};

QvLastTradeState State(uint8_t stateType, uint8_t tradeType, int32_t price, int32_t open, int32_t high, int32_t low,
                       int32_t last, int32_t tick, int32_t reference, uint16_t flags) {
  QvLastTradeState t{};
  t.totalVolume = 5000;
  t.tickVolume = 7;
  t.size = 300;
  t.statePriceType = stateType;
  t.tradePriceType = tradeType;
  t.price = price;
  t.open = open;
  t.high = high;
  t.low = low;
  t.last = last;
  t.tick = tick;
  t.threshold = 40;
  t.reference = reference;
  t.flags = flags;
  return t;
}

TEST(StateLastTrade, HandWorkedTable) {
  Universe u;
  Services svc(u.h);
  QvSymbolRecord* r = u.Symbol(5);
  ASSERT_NE(r, nullptr);
  constexpr uint8_t L = QvTPF_SETLAST, H = QvTPF_SETHIGH, Lo = QvTPF_SETLOW, O = QvTPF_SETOPEN;
  // clang-format off
  const TradeRow rows[] = {
    {"one type", State(8, 8, 10000, 9900, 10100, 9800, 10000, 50, 9900, 0x0C), 0,
     8, 10000, 9900, 10100, 9800, 10000, 50, 40, 100, L | H | Lo, 0, 0},
    // A finer trade price ending in 00 moves to type 8; the others stay.
    {"trim to 8", State(8, 6, 1234500, 12000, 12400, 11900, 12345, 45, 12000, 0), 0,
     8, 12345, 12000, 12400, 11900, 12345, 45, 40, 345, L, 0, 0},
    // One zero only: the trade stops at type 7 and the rest follow (x 10).
    {"trim to 7", State(8, 6, 1234560, 12000, 12400, 11900, 12345, 45, 12000, 0), 0,
     7, 123456, 120000, 124000, 119000, 123450, 450, 400, 3450, L, 0, 0},
    // A coarser trade price is brought to the state's type.
    {"coarser trade", State(6, 8, 123, 1200000, 1240000, 1190000, 1230000, 0, 1200000, 0), 0,
     6, 12300, 1200000, 1240000, 1190000, 1230000, 0, 40, 30000, L, 0, 0},
    // A finer trade against a type-9 state: the result takes the finer type.
    {"finer than 9", State(9, 7, 12345, 1230, 1240, 1200, 1234, 4, 1200, 0), 0,
     7, 12345, 123000, 124000, 120000, 123400, 400, 4000, 3400, L, 0, 0},
    // No state type yet: the trade's type.
    {"trade type only", State(0, 9, 55, 0, 0, 0, 55, 55, 0, 0), 0,
     9, 55, 0, 0, 0, 55, 55, 40, 55, L, 0, 0},
    // Quarters against a type-8 state: 3/4 is 75 hundredths.
    {"binary trade", State(8, 28, 3, 70, 80, 60, 75, 5, 70, 0), 0,
     8, 75, 70, 80, 60, 75, 5, 40, 5, L, 0, 0},
    {"no types", State(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), QvAPIERR_ZEROED_DATA_FOR_SESSION,
     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // Net change: Last 0 takes the price; price 0 as well gives 0; a settlement takes the price.
    {"no last", State(8, 8, 500, 0, 0, 0, 0, 0, 450, 0x20), 0,
     8, 500, 0, 0, 0, 0, 0, 40, 50, 0, QvTCF_NOLAST, 0},
    {"nothing", State(8, 8, 0, 0, 0, 0, 0, 0, 450, 0x20), 0,
     8, 0, 0, 0, 0, 0, 0, 40, 0, 0, QvTCF_NOLAST, 0},
    {"settlement", State(8, 8, 9950, 10000, 10050, 10000, 10050, 50, 9900, 0x421), 0,
     8, 9950, 10000, 10050, 10000, 10050, 50, 40, 50, QvTPF_SETTLEMENT, QvTCF_NOLAST, 1},
    // Flag translation.
    {"no high, no low", State(8, 8, 1, 1, 1, 1, 1, 0, 0, 0x0C0), 0,
     8, 1, 1, 1, 1, 1, 0, 40, 1, L, QvTCF_NOHIGH | QvTCF_NOLOW, 0},
    {"no low, new high", State(8, 8, 1, 1, 1, 1, 1, 0, 0, 0x0C4), 0,
     8, 1, 1, 1, 1, 1, 0, 40, 1, L | H, QvTCF_NOLOW, 0},
    {"open, insert, cancel", State(8, 8, 1, 1, 1, 1, 1, 0, 0, 0x313), 0,
     8, 1, 1, 1, 1, 1, 0, 40, 1, L | O | QvTPF_EXGINSERT | QvTPF_EXGCANCEL, 0, 3},
  };
  // clang-format on
  for (const TradeRow& row : rows) {
    SCOPED_TRACE(row.what);
    QvLastTradeState state = row.state;
    r->block.lastTrade = &state;
    u.h.s->currentSymbol = &r->block;
    YarmicStateTrade out;
    std::memset(&out, 0xEE, sizeof out);
    const int rc = sYarmicStateGetLastTrade(&out, nullptr);
    r->block.lastTrade = nullptr;
    ASSERT_EQ(rc, row.result);
    if (rc != 0) continue;
    EXPECT_EQ(out.PriceType, row.type);
    EXPECT_EQ(out.Price, row.price);
    EXPECT_EQ(out.Open, row.open);
    EXPECT_EQ(out.High, row.high);
    EXPECT_EQ(out.Low, row.low);
    EXPECT_EQ(out.Last, row.last);
    EXPECT_EQ(out.Tick, row.tick);
    EXPECT_EQ(out.Threshold, row.threshold);
    EXPECT_EQ(out.NetChange, row.net);
    EXPECT_EQ(out.PriceFlags, row.priceFlags);
    EXPECT_EQ(out.ConditionFlags, row.conditionFlags);
    EXPECT_EQ(out.VolumeType, row.volumeType);
    EXPECT_EQ(out.TotalVolume, 5000u);
    EXPECT_EQ(out.TickVolume, 7u);
    // The state itself is left as it was.
    EXPECT_EQ(std::memcmp(&state, &row.state, sizeof state), 0);
  }
  u.h.s->currentSymbol = nullptr;
}

TEST(StateLastTrade, MissingStateAndStateDataSizes) {
  Universe u;
  Services svc(u.h);
  QvSymbolRecord* r = u.Symbol(5);
  YarmicStateTrade out{};
  // No current record (as in a status callback), and a record without a trade state.
  EXPECT_EQ(sYarmicStateGetLastTrade(&out, nullptr), QvAPIERR_NOSESSION_FOR_SYMBOL);
  EXPECT_EQ(sYarmicStateGetLastTrade(&out, QvNameOf(r)), QvAPIERR_NODATATYPE_FOR_SESSION);

  QvLastTradeState state = State(8, 8, 10000, 9900, 10100, 9800, 10000, 50, 9900, 0);
  r->block.lastTrade = &state;
  struct Row {
    int type, size, result;
    size_t written;  // bytes of the buffer written (the rest keep their guard value)
  };
  const Row rows[] = {
      {QvSTATETYPE_OHLCTRADE, 48, 0, 48},
      {QvSTATETYPE_OHLCTRADE, 55, 0, 48},
      {QvSTATETYPE_OHLCTRADE, 56, 0, 52},  // the last trade's size as a 13th word
      {QvSTATETYPE_OHLCTRADE, 47, QvAPIERR_BAD_PARAMETERS, 0},
      {QvSTATETYPE_OHLCTRADE, -1, QvAPIERR_BAD_PARAMETERS, 0},
      {QvSTATETYPE_EXGQUOTES, 487, QvAPIERR_BAD_PARAMETERS, 0},
      {QvSTATETYPE_EXGQUOTES, 10, QvAPIERR_BAD_PARAMETERS, 0},
      {QvSTATETYPE_MMQUOTES, 16391, QvAPIERR_BAD_PARAMETERS, 0},
      {4, 100000, QvAPIERR_NOT_SUPPORTED, 0},
      {0, 100000, QvAPIERR_NOT_SUPPORTED, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.type << "/" << row.size);
    std::vector<uint8_t> buf(20000, 0xEE);
    EXPECT_EQ(sYarmicGetStateData(reinterpret_cast<char*>(buf.data()), row.size, row.type, 0, 0, QvNameOf(r)),
              row.result);
    for (size_t i = row.written; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
    if (row.written == 52) {
      uint32_t size = 0;
      std::memcpy(&size, buf.data() + 48, 4);
      EXPECT_EQ(size, 300u);
    }
  }
  // A null buffer.
  EXPECT_EQ(sYarmicGetStateData(nullptr, 100, QvSTATETYPE_OHLCTRADE, 0, 0, QvNameOf(r)), QvAPIERR_BAD_PARAMETERS);
  r->block.lastTrade = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Symbol resolution

TEST(StateQueries, SymbolsContractsRootsAndForeignStrings) {
  Universe u;
  Services svc(u.h);
  QvSymbolRecord* abc = u.Symbol(5);
  QvOptionContract* call = u.Contract(2);
  QvOptionContract* put = u.Contract(4);
  ASSERT_NE(abc, nullptr);
  ASSERT_NE(call, nullptr);
  ASSERT_NE(put, nullptr);
  QvLastTradeState a = State(8, 8, 111, 0, 0, 0, 111, 0, 0, 0), c = State(8, 8, 222, 0, 0, 0, 222, 0, 0, 0),
                   p = State(8, 8, 333, 0, 0, 0, 333, 0, 0, 0);
  abc->block.lastTrade = &a;
  call->block.lastTrade = &c;
  put->block.lastTrade = &p;
  // A copy of a symbol's string with the same text is not the decoder's.
  // Foreign strings sit 16 bytes into their buffers: a session built without a heap range has
  // nothing to check a pointer against, so the kind tag in front of a string is read as it is.
  alignas(8) char copyBuffer[96] = {};
  char* copy = copyBuffer + 16;
  std::memcpy(copy, QvNameOf(abc), 10 + 5);
  alignas(8) char atAtBuffer[64] = {};
  QvString& atAt = *reinterpret_cast<QvString*>(atAtBuffer + 16);
  struct Row {
    const char* what;
    QvString* symbol;
    int result;
    int32_t price;
  };
  const Row rows[] = {
      {"symbol", QvNameOf(abc), 0, 111},
      {"call contract", QvNameOf(call), 0, 222},
      {"put contract", QvNameOf(put), 0, 333},
      {"option root", QvNameOf(u.Root()), QvAPIERR_NOSESSION_FOR_SYMBOL, 0},
      {"copy of a name", reinterpret_cast<QvString*>(copy), QvAPIERR_NOSESSION_FOR_SYMBOL, 0},
      {"foreign empty string", &atAt, QvAPIERR_NOSESSION_FOR_SYMBOL, 0},
      {"the session's @@", QvAtAt(u.h.s), QvAPIERR_NOSESSION_FOR_SYMBOL, 0},
      {"market maker name", QvMarketMakerName(u.h.s, 1), QvAPIERR_NOSESSION_FOR_SYMBOL, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    YarmicStateTrade out{};
    ASSERT_EQ(sYarmicStateGetLastTrade(&out, row.symbol), row.result);
    if (row.result == 0) {
      EXPECT_EQ(out.Price, row.price);
    }
  }
  // The current record of a contract's message answers without a string.
  u.h.s->currentSymbol = &put->block;
  YarmicStateTrade cur{};
  ASSERT_EQ(sYarmicStateGetLastTrade(&cur, nullptr), 0);
  EXPECT_EQ(cur.Price, 333);
  u.h.s->currentSymbol = nullptr;
  // A symbol record no longer in use answers nothing.
  abc->inUse = 0;
  YarmicStateTrade out{};
  EXPECT_EQ(sYarmicStateGetLastTrade(&out, QvNameOf(abc)), QvAPIERR_NOSESSION_FOR_SYMBOL);
  abc->inUse = 1;
  abc->block.lastTrade = call->block.lastTrade = put->block.lastTrade = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Exchange quotes

struct QuoteIn {
  uint8_t exg;
  uint8_t type;
  int32_t ask, bid;
  uint32_t askSize, bidSize;
  uint8_t condition;
};
struct QuoteOut {
  uint16_t exg;
  int32_t ask, bid, askSize, bidSize;
  uint8_t condition;
};
struct ExgRow {
  const char* what;
  uint8_t bestBid, bestAsk, tick;
  std::vector<QuoteIn> in;
  uint8_t type;
  std::vector<QuoteOut> out;
};

QvExgQuoteState* MakeQuotes(const ExgRow& row) {
  QvExgQuoteState* st = QvNewExgQuoteState(uint32_t(row.in.size()));
  st->bestBidExg = row.bestBid;
  st->bestAskExg = row.bestAsk;
  st->bidTick = row.tick;
  for (size_t i = 0; i < row.in.size(); ++i) {
    const QuoteIn& q = row.in[i];
    QvQuoteIndex(st)[i] = q.exg;
    QvQuoteEntry& e = QvQuoteEntries(st)[i];
    e.priceType = q.type;
    e.askPrice = q.ask;
    e.bidPrice = q.bid;
    e.askSize = q.askSize;
    e.bidSize = q.bidSize;
    e.condition = q.condition;
  }
  return st;
}

TEST(StateExgQuotes, HandWorkedTable) {
  Universe u;
  Services svc(u.h);
  QvSymbolRecord* r = u.Symbol(6);
  // clang-format off
  const ExgRow rows[] = {
    {"no entries", 3, 4, 1, {}, 8, {}},
    {"one entry without exchange, no best", 0, 0, 0, {{0, 6, 1010000, 1000000, 5, 6, 0}}, 8, {}},
    {"one entry without exchange", 2, 0, 0, {{0, 6, 1010000, 1000000, 5, 6, 0}}, 6,
     {{0, 1010000, 1000000, 5, 6, '2'}}},
    {"one entry without exchange, own condition", 0, 2, 0, {{0, 8, 101, 100, 5, 6, 'A'}}, 8,
     {{0, 101, 100, 5, 6, 'A'}}},
    // Types 8 and 6: the common type is 6 and the first entry is multiplied by 100.
    {"finer second entry", 1, 2, 0, {{1, 8, 10100, 10000, 10, 20, 'R'}, {2, 6, 1010500, 1000000, 30, 40, 0}}, 6,
     {{1, 1010000, 1000000, 10, 20, 'R'}, {2, 1010500, 1000000, 30, 40, 0}}},
    // A coarser later entry is brought to the common type.
    {"coarser second entry", 1, 2, 0, {{1, 6, 1010500, 1000000, 1, 2, 0}, {2, 8, 10100, 10000, 3, 4, 0}}, 6,
     {{1, 1010500, 1000000, 1, 2, 0}, {2, 1010000, 1000000, 3, 4, 0}}},
    // Unused slots (exchange 0) and empty entries are skipped.
    {"skips", 7, 7, 0, {{0, 8, 1, 1, 1, 1, 0}, {7, 8, 0, 0, 0, 0, 0}, {7, 8, 200, 100, 0, 0, 0}}, 8,
     {{7, 200, 100, 0, 0, 0}}},
    {"only empty entries", 0, 0, 0, {{3, 8, 0, 0, 0, 0, 0}, {4, 6, 0, 0, 0, 0, 0}}, 8, {}},
    // Quarters and hundredths: the decimal common type.
    {"mixed families", 1, 1, 0, {{1, 8, 150, 125, 1, 1, 0}, {2, 28, 7, 5, 1, 1, 0}}, 8,
     {{1, 150, 125, 1, 1, 0}, {2, 175, 125, 1, 1, 0}}},
  };
  // clang-format on
  for (const ExgRow& row : rows) {
    SCOPED_TRACE(row.what);
    QvExgQuoteState* st = MakeQuotes(row);
    r->block.quotes = st;
    YarmicStateExgQuotes out;
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(sYarmicStateGetExgQuotes(&out, QvNameOf(r)), 0);
    EXPECT_EQ(out.BestBidExg, row.bestBid);
    EXPECT_EQ(out.BestAskExg, row.bestAsk);
    EXPECT_EQ(out.NasdaqBidTick, row.tick);
    EXPECT_EQ(out.PriceType, row.type);
    ASSERT_EQ(out.StateQuoteCount, row.out.size());
    for (size_t i = 0; i < row.out.size(); ++i) {
      const YarmicStateExgQuote& q = out.StateExgQuotes[i];
      EXPECT_EQ(q.ReportingExg, row.out[i].exg) << i;
      EXPECT_EQ(q.AskPrice, row.out[i].ask) << i;
      EXPECT_EQ(q.BidPrice, row.out[i].bid) << i;
      EXPECT_EQ(q.AskSize, row.out[i].askSize) << i;
      EXPECT_EQ(q.BidSize, row.out[i].bidSize) << i;
      EXPECT_EQ(q.QuoteCondition, row.out[i].condition) << i;
    }
    // The rest of the record is cleared.
    for (size_t i = row.out.size(); i < 24; ++i) EXPECT_EQ(out.StateExgQuotes[i].ReportingExg, 0) << i;
    ReleaseSessionState(u.h.s, &r->block, false, nullptr);
    EXPECT_EQ(r->block.quotes, nullptr);
  }
  YarmicStateExgQuotes out{};
  EXPECT_EQ(sYarmicStateGetExgQuotes(&out, QvNameOf(r)), QvAPIERR_NODATATYPE_FOR_SESSION);
}

TEST(StateExgQuotes, ThirtyExchangesFillTwentyFourEntriesAndNoMore) {
  Universe u;
  Services svc(u.h);
  QvSymbolRecord* r = u.Symbol(6);
  ExgRow row{"30", 1, 2, 0, {}, 8, {}};
  for (uint8_t e = 1; e <= 30; ++e) row.in.push_back({e, 8, 1000 + e, 900 + e, e, e, 0});
  QvExgQuoteState* st = MakeQuotes(row);
  r->block.quotes = st;
  std::vector<uint8_t> buf(sizeof(YarmicStateExgQuotes) + 256, 0xEE);
  ASSERT_EQ(sYarmicGetStateData(reinterpret_cast<char*>(buf.data()), int(sizeof(YarmicStateExgQuotes)),
                                QvSTATETYPE_EXGQUOTES, 0, 0, QvNameOf(r)),
            0);
  YarmicStateExgQuotes out;
  std::memcpy(&out, buf.data(), sizeof out);
  EXPECT_EQ(out.StateQuoteCount, 24);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(out.StateExgQuotes[i].ReportingExg, i + 1);
    EXPECT_EQ(out.StateExgQuotes[i].AskPrice, 1001 + i);
  }
  for (size_t i = sizeof(YarmicStateExgQuotes); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
  ReleaseSessionState(u.h.s, &r->block, false, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Market-maker quotes

struct MMIn {
  uint16_t marketMaker;
  uint16_t typeWord;
  uint8_t type;
  int32_t ask, bid;
};

QvMMBook* Book(QvSessionBlock* b, uint8_t exg, const std::vector<MMIn>& entries, uint8_t tick = 0) {
  QvMMBook* book = QvEnsureMMBook(&b->books, exg);
  QvGrowMMBook(book, uint32_t(entries.size()));
  book->count = uint16_t(entries.size());
  book->bidTick = tick;
  for (size_t i = 0; i < entries.size(); ++i) {
    QvMMEntry& e = book->entries[i];
    e.marketMaker = entries[i].marketMaker;
    e.typeWord = entries[i].typeWord;
    e.quote.priceType = entries[i].type;
    e.quote.askPrice = entries[i].ask;
    e.quote.bidPrice = entries[i].bid;
    e.quote.askSize = 10;
    e.quote.bidSize = 20;
  }
  return book;
}

TEST(StateMMQuotes, BooksNamesTypesAndResults) {
  Universe u;
  Services svc(u.h);
  QvSymbolRecord* r = u.Symbol(5);
  YarmicStateMMQuotes out{};
  EXPECT_EQ(sYarmicStateGetMMQuotes(0, &out, QvNameOf(r)), QvAPIERR_NODATATYPE_FOR_SESSION);
  // Books of reporting exchanges 5 and then 9 (a new node goes to the front).
  Book(&r->block, 5, {{1, 0x01, 8, 101, 100}, {0, 0, 8, 1, 1}, {2, 0x16, 6, 1020000, 1000000}}, 2);
  Book(&r->block, 9, {{40, 0x0B, 8, 300, 299}}, 1);
  Book(&r->block, 11, {{0, 0, 8, 5, 5}, {0, 0, 8, 6, 6}, {0, 0, 8, 7, 7}});
  struct Row {
    unsigned exg;
    int result;
    uint16_t count;
    uint8_t type, tick;
  };
  const Row rows[] = {
      {0, QvAPIERR_ZEROED_DATA_FOR_SESSION, 3, 0, 0},  // the first node is the newest (11): all free
      {5, 0, 2, 6, 2},
      {9, 0, 1, 8, 1},
      {11, QvAPIERR_ZEROED_DATA_FOR_SESSION, 3, 0, 0},
      {7, QvAPIERR_NODATA_FOR_REPEXG, 0, 0, 0},
      {256 + 5, QvAPIERR_NODATA_FOR_REPEXG, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exg);
    YarmicStateMMQuotes m;
    std::memset(&m, 0xEE, sizeof m);
    ASSERT_EQ(sYarmicStateGetMMQuotes(static_cast<unsigned short>(row.exg), &m, QvNameOf(r)), row.result);
    if (row.result == QvAPIERR_NODATA_FOR_REPEXG) continue;
    EXPECT_EQ(m.StateQuoteCount, row.count);
    if (row.result != 0) {
      // Nothing copied: the entries keep what the caller's buffer held.
      EXPECT_EQ(m.StateMMQuotes[0].AskPrice, int32_t(0xEEEEEEEE));
      continue;
    }
    EXPECT_EQ(m.PriceType, row.type);
    EXPECT_EQ(m.NasdaqBidTick, row.tick);
  }
  YarmicStateMMQuotes m{};
  ASSERT_EQ(sYarmicStateGetMMQuotes(5, &m, QvNameOf(r)), 0);
  // Entry 1 (free) is skipped; the first entry is brought to type 6 (x 100).
  EXPECT_EQ(m.StateMMQuotes[0].AskPrice, 10100);
  EXPECT_EQ(m.StateMMQuotes[0].BidPrice, 10000);
  EXPECT_EQ(m.StateMMQuotes[0].MarketMakerType, 1);
  EXPECT_EQ(m.StateMMQuotes[0].QuoteType, 0);
  ASSERT_NE(m.StateMMQuotes[0].pqvStringMarketMaker, nullptr);
  EXPECT_STREQ(m.StateMMQuotes[0].pqvStringMarketMaker->String, "MMA");
  EXPECT_EQ(m.StateMMQuotes[1].AskPrice, 1020000);
  EXPECT_EQ(m.StateMMQuotes[1].MarketMakerType, 2);  // 0x16: bits 0-1 = 2, bits 2-4 = 5
  EXPECT_EQ(m.StateMMQuotes[1].QuoteType, 5);
  EXPECT_STREQ(m.StateMMQuotes[1].pqvStringMarketMaker->String, "MMB");
  EXPECT_EQ(m.StateMMQuotes[1].AskSize, 10);
  EXPECT_EQ(m.StateMMQuotes[1].BidSize, 20);
  // A market maker beyond the names of table 1 has no name.
  ASSERT_EQ(sYarmicStateGetMMQuotes(9, &m, QvNameOf(r)), 0);
  EXPECT_EQ(m.StateMMQuotes[0].pqvStringMarketMaker, nullptr);
  EXPECT_EQ(m.StateMMQuotes[0].MarketMakerType, 3);
  EXPECT_EQ(m.StateMMQuotes[0].QuoteType, 2);
  // Through the general form, with the reporting exchange's low 16 bits.
  std::vector<uint8_t> buf(sizeof(YarmicStateMMQuotes), 0);
  EXPECT_EQ(sYarmicGetStateData(reinterpret_cast<char*>(buf.data()), int(buf.size()), QvSTATETYPE_MMQUOTES, 0x10009, 0,
                                QvNameOf(r)),
            0);
  EXPECT_EQ(reinterpret_cast<YarmicStateMMQuotes*>(buf.data())->StateQuoteCount, 1);
}

TEST(StateMMQuotes, SixHundredMarketMakersAreCappedAt512) {
  Universe u;
  Services svc(u.h);
  QvSymbolRecord* r = u.Symbol(5);
  std::vector<MMIn> many;
  for (uint16_t i = 1; i <= 600; ++i) many.push_back({i, 0, 8, 1000 + i, 900 + i});
  Book(&r->block, 3, many);
  std::vector<uint8_t> buf(sizeof(YarmicStateMMQuotes) + 512, 0xEE);
  ASSERT_EQ(sYarmicGetStateData(reinterpret_cast<char*>(buf.data()), int(sizeof(YarmicStateMMQuotes)),
                                QvSTATETYPE_MMQUOTES, 3, 0, QvNameOf(r)),
            0);
  const auto* m = reinterpret_cast<const YarmicStateMMQuotes*>(buf.data());
  EXPECT_EQ(m->StateQuoteCount, 512);
  EXPECT_EQ(m->StateMMQuotes[511].AskPrice, 1512);
  for (size_t i = sizeof(YarmicStateMMQuotes); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
  // A book of 600 free entries reports at most 512 with -11.
  QvSymbolRecord* x = u.Symbol(6);
  Book(&x->block, 3, std::vector<MMIn>(600, MMIn{0, 0, 8, 1, 1}));
  YarmicStateMMQuotes m2{};
  EXPECT_EQ(sYarmicStateGetMMQuotes(3, &m2, QvNameOf(x)), QvAPIERR_ZEROED_DATA_FOR_SESSION);
  EXPECT_EQ(m2.StateQuoteCount, 512);
}

// ---------------------------------------------------------------------------------------------
// A whole synthetic session: every message's state agrees with what the writer wrote.

TEST(StateQueries, SyntheticSessionAgreesWithTheWriter) {
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  tapetest::SessionSpec spec;
  spec.seed = 11;
  spec.symbols = 20;
  spec.exchanges = 5;
  spec.messages = 6000;
  const tapetest::SessionResult want = tapetest::writeSyntheticSession(w, spec);
  w.close();

  Harness h;
  Services svc(h);
  size_t next = 0;  // index of the next recorded message
  size_t mismatches = 0, statusChecked = 0;
  std::map<std::string, QvString*> names;
  std::map<std::string, int32_t> lastPrice;
  std::map<std::string, std::map<std::pair<uint32_t, uint32_t>, std::pair<int32_t, int32_t>>> books;
  h.answer = [&](const Seen& x) -> int {
    if (x.type == QvMSG_STATUS) {
      YarmicStateTrade t{};
      if (sYarmicStateGetLastTrade(&t, nullptr) != QvAPIERR_NOSESSION_FOR_SYMBOL) ++mismatches;
      ++statusChecked;
      return 0;
    }
    if (next >= want.recorded.size()) return 0;
    const tapetest::RecordedMessage& r = want.recorded[next++];
    names[r.symbol] = x.msg.coreHeader.pqvStringSymbol;
    bool same = true;
    if (r.type == QvMSG_TRADE) {
      YarmicStateTrade t{};
      same = sYarmicStateGetLastTrade(&t, nullptr) == 0 && t.Price == r.price && t.PriceType == 8;
      if (!r.option) lastPrice[r.symbol] = r.price;  // an option's name is its root's
    } else if (r.type == QvMSG_SYMBOLCHANGE) {
      // The state moves to the new name.
      if (lastPrice.count(r.oldSymbol)) lastPrice[r.symbol] = lastPrice[r.oldSymbol];
      lastPrice.erase(r.oldSymbol);
    } else if (r.type == QvMSG_EXGQUOTE) {
      YarmicStateExgQuotes q{};
      same = sYarmicStateGetExgQuotes(&q, nullptr) == 0;
      bool found = r.bid == 0 && r.ask == 0 && r.bidSize == 0 && r.askSize == 0;
      for (int i = 0; i < q.StateQuoteCount; ++i) {
        const YarmicStateExgQuote& e = q.StateExgQuotes[i];
        if (e.ReportingExg == r.reporting)
          found = e.BidPrice == r.bid && e.AskPrice == r.ask && e.BidSize == int32_t(r.bidSize) &&
                  e.AskSize == int32_t(r.askSize);
      }
      same = same && found;
    } else if (r.type == QvMSG_MMQUOTE) {
      YarmicStateMMQuotes m{};
      same = sYarmicStateGetMMQuotes(static_cast<unsigned short>(r.reporting), &m, nullptr) == 0;
      bool found = false;
      for (int i = 0; i < m.StateQuoteCount; ++i) {
        const YarmicStateMMQuote& e = m.StateMMQuotes[i];
        if (e.pqvStringMarketMaker &&
            std::string(e.pqvStringMarketMaker->String) == "MM" + std::to_string(r.marketMaker))
          found = e.BidPrice == r.bid && e.AskPrice == r.ask;
      }
      same = same && found;
    }
    if (!same && ++mismatches < 5) ADD_FAILURE() << "message " << next - 1 << " (" << r.type << " " << r.symbol << ")";
    return 0;
  };
  h.FeedFile(out.bytes());
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  EXPECT_EQ(next, want.recorded.size());
  EXPECT_GT(statusChecked, 0u);
  EXPECT_EQ(mismatches, 0u);
  // After the run every symbol's string still finds its own last trade.
  ASSERT_FALSE(lastPrice.empty());
  for (const auto& [name, price] : lastPrice) {
    YarmicStateTrade t{};
    ASSERT_EQ(sYarmicStateGetLastTrade(&t, names[name]), 0) << name;
    EXPECT_EQ(t.Price, price) << name;
  }
}

}  // namespace
