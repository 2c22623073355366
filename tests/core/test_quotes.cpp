// Exchange quotes: a hand-worked sequence of quotes from three exchanges on one symbol (the
// exchange's quote and its changes; best bid and offer with their changes, exchanges, previous
// exchanges and change flags; price-type changes in both directions; a crossed quote; a
// synchronize refresh that is not delivered), quote slots shared by the symbols of a channel, and
// the price-type alignment rules.
#include <gtest/gtest.h>

#include "decoder/runtime/QvPrice.h"
#include "msg_harness.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using tapetest::MsgHeader;
using tapetest::QuoteSpec;

constexpr uint32_t kSession = 51501u << 8;
constexpr uint32_t A = 1, B = 2, C = 3;

struct QuoteRow {
  const char* what;
  uint32_t exchange;
  QuoteSpec quote;
  // the exchange's quote
  int32_t bid, ask, bidSize, askSize, bidChange, askChange, bidSizeChange, askSizeChange;
  uint8_t type;
  // best bid and offer
  int32_t bestBid, bestAsk, bestBidSize, bestAskSize, bestBidChange, bestAskChange, bestBidSizeChange,
      bestAskSizeChange;
  uint16_t bestBidExg, bestAskExg, prevBidExg, prevAskExg;
  uint8_t flags;
};

QuoteSpec Q(int32_t bid, int32_t ask, uint32_t bidSize, uint32_t askSize) {
  QuoteSpec q;
  q.bid = bid;
  q.ask = ask;
  q.bidSize = bidSize;
  q.askSize = askSize;
  return q;
}
QuoteSpec Typed(QuoteSpec q, uint32_t type) {
  q.type = type;
  return q;
}
QuoteSpec Best(QuoteSpec q, uint32_t y, uint32_t bid, uint32_t ask) {
  q.extra = y;
  q.bestBidExg = bid;
  q.bestAskExg = ask;
  return q;
}

TEST(Quotes, HandWorkedBestBidAndOfferAcrossThreeExchanges) {
  QuoteSpec refresh;
  refresh.keep = true;
  refresh.extra = 0x30;  // refresh 3 (synchronize)
  refresh.condition = 7;
  // clang-format off
  const QuoteRow rows[] = {
    // A opens the book and is best on both sides: every best change is the value itself.
    {"A first", A, Best(Q(1000, 1010, 10, 20), 3, A, A),
     1000, 1010, 10, 20, 1000, 1010, 10, 20, 8,
     1000, 1010, 10, 20, 1000, 1010, 10, 20, A, A, 0, 0, 0x77},
    // B takes the best bid: the change is B's bid minus A's stored bid, the size change B's
    // size minus A's. The ask stays with A, unchanged.
    {"B best bid", B, Best(Q(1002, 1012, 5, 7), 1, B, 0),
     1002, 1012, 5, 7, 1002, 1012, 5, 7, 8,
     1002, 1010, 5, 20, 2, 0, -5, 0, B, A, A, A, 0x07},
    // C's first quote is crossed (d = ask - bid = -5: the ask, then bid = ask + 5); C is best on
    // neither side, and the best sides did not move.
    {"C crossed", C, Q(1005, 1000, 1, 1),
     1005, 1000, 1, 1, 1005, 1000, 1, 1, 8,
     1002, 1010, 5, 20, 0, 0, 0, 0, B, A, B, A, 0},
    // A changes from type 8 to 6: old and new prices in 4 decimals; B's bid follows in type 6.
    {"A 8 to 6", A, Typed(Q(100100, 101100, 10, 20), 6),
     100100, 101100, 10, 20, 100, 100, 0, 0, 6,
     100200, 101100, 5, 20, 0, 100, 0, 0, B, A, B, A, 0x20},
    // Back to 8 with an ask that type 6 holds: still reported in type 6.
    {"A 6 to 8 small", A, Typed(Q(1001, 1013, 10, 20), 8),
     100100, 101300, 10, 20, 0, 200, 0, 0, 6,
     100200, 101300, 5, 20, 0, 200, 0, 0, B, A, B, A, 0x20},
    {"A 8 to 6 again", A, Typed(Q(100100, 101100, 10, 20), 6),
     100100, 101100, 10, 20, 0, -200, 0, 0, 6,
     100200, 101100, 5, 20, 0, -200, 0, 0, B, A, B, A, 0x20},
    // 6 to 8 with an ask that has a bit of 0xFFF00000 set: reported in type 8, the old prices
    // rounded to 2 decimals (1001, 1011).
    {"A 6 to 8 large", A, Typed(Q(1048576, 1048592, 10, 20), 8),
     1048576, 1048592, 10, 20, 1047575, 1047581, 0, 0, 8,
     1002, 1048592, 5, 20, 0, 1047581, 0, 0, B, A, B, A, 0x20},
    // (A synchronize refresh with only a new condition is not delivered here.)
    // B takes the best ask from A: compared with A's stored ask and size.
    {"B best ask", B, Best(Q(1003, 1013, 5, 7), 2, 0, B),
     1003, 1013, 5, 7, 1, 1, 0, 0, 8,
     1003, 1013, 5, 7, 1, -1047579, 0, -13, B, B, B, A, 0x72},
  };
  // clang-format on
  Tape t;
  t.Define(1, 7, "eXYZ");
  bool first = true;
  for (const QuoteRow& r : rows) {
    if (std::string(r.what) == "B best ask") {
      // The refresh of A, written just before.
      MsgHeader h;
      h.kind = 0;
      h.reporting = A;
      t.m.header(h);
      t.m.quote(refresh);
    }
    MsgHeader h;
    h.kind = 0;
    h.reporting = r.exchange;
    if (first) {
      h.listed = 1;
      h.symbol = 7;
      h.session = kSession;
      first = false;
    }
    t.m.header(h);
    t.m.quote(r.quote);
  }
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  const std::vector<Seen> got = h.Messages();
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    const QuoteRow& r = rows[i];
    SCOPED_TRACE(r.what);
    ASSERT_EQ(got[i].type, uint32_t(QvMSG_EXGQUOTE));
    const YarmicExgQuote& m = got[i].msg.coreData.ExgQuote;
    const YarmicQuote& q = m.coreQuote;
    EXPECT_EQ(got[i].msg.coreHeader.ReportingExg, r.exchange);
    EXPECT_EQ(q.BidPrice, r.bid);
    EXPECT_EQ(q.AskPrice, r.ask);
    EXPECT_EQ(q.BidSize, r.bidSize);
    EXPECT_EQ(q.AskSize, r.askSize);
    EXPECT_EQ(q.BidPriceChange, r.bidChange);
    EXPECT_EQ(q.AskPriceChange, r.askChange);
    EXPECT_EQ(q.BidSizeChange, r.bidSizeChange);
    EXPECT_EQ(q.AskSizeChange, r.askSizeChange);
    EXPECT_EQ(q.PriceType, r.type);
    EXPECT_EQ(m.BestBidPrice, r.bestBid);
    EXPECT_EQ(m.BestAskPrice, r.bestAsk);
    EXPECT_EQ(m.BestBidSize, r.bestBidSize);
    EXPECT_EQ(m.BestAskSize, r.bestAskSize);
    EXPECT_EQ(m.BestBidPriceChange, r.bestBidChange);
    EXPECT_EQ(m.BestAskPriceChange, r.bestAskChange);
    EXPECT_EQ(m.BestBidSizeChange, r.bestBidSizeChange);
    EXPECT_EQ(m.BestAskSizeChange, r.bestAskSizeChange);
    EXPECT_EQ(m.BestBidExg, r.bestBidExg);
    EXPECT_EQ(m.BestAskExg, r.bestAskExg);
    EXPECT_EQ(m.PrevBestBidExg, r.prevBidExg);
    EXPECT_EQ(m.PrevBestAskExg, r.prevAskExg);
    EXPECT_EQ(m.BBOChangeFlags, r.flags);
  }
  // The state: three entries in slot order A, B, C; the refresh that was not delivered still
  // set A's condition.
  const Seen& last = got.back();
  ASSERT_EQ(last.quotes.size(), 3u);
  EXPECT_EQ(last.quoteIndex, (std::vector<uint8_t>{A, B, C}));
  EXPECT_EQ(last.quotes[0].condition, 7);
  EXPECT_EQ(last.quotes[0].askPrice, 1048592);
  EXPECT_EQ(last.quotes[0].priceType, 8);
  EXPECT_EQ(last.quotes[2].bidPrice, 1005);
  EXPECT_EQ(last.bestBid, B);
  EXPECT_EQ(last.bestAsk, B);
}

TEST(Quotes, SlotsAreSharedByTheSymbolsOfAChannel) {
  // A and B quote the first symbol; C's first quote of a second symbol takes slot 3, so that
  // symbol's state has three entries of which the first two are unused.
  Tape t;
  t.Define(1, 7, "eXYZ");
  t.Define(1, 8, "eQRS");
  MsgHeader h;
  h.kind = 0;
  h.listed = 1;
  h.symbol = 7;
  h.session = kSession;
  h.reporting = A;
  t.m.header(h);
  t.m.quote(Q(10, 11, 1, 1));
  MsgHeader hb;
  hb.kind = 0;
  hb.reporting = B;
  t.m.header(hb);
  t.m.quote(Q(10, 11, 1, 1));
  MsgHeader hc;
  hc.kind = 0;
  hc.symbol = 8;
  hc.session = kSession;
  hc.reporting = C;
  t.m.header(hc);
  t.m.quote(Q(20, 21, 2, 2));
  MsgHeader ha;
  ha.kind = 0;
  ha.reporting = A;
  t.m.header(ha);
  t.m.quote(Q(22, 23, 2, 2));
  t.Frame();
  Harness hr;
  hr.FeedFile(t.Close());
  EXPECT_EQ(hr.Errors(), std::vector<std::string>{});
  const std::vector<Seen> got = hr.Messages();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].symbol, "eQRS");
  EXPECT_EQ(got[2].quoteIndex, (std::vector<uint8_t>{0, 0, C}));
  EXPECT_EQ(got[2].quotes[2].bidPrice, 20);
  EXPECT_EQ(got[2].quotes[0].priceType, 8);  // unused entries as made
  // A on the second symbol claims the unused first entry.
  EXPECT_EQ(got[3].quoteIndex, (std::vector<uint8_t>{A, 0, C}));
  EXPECT_EQ(got[3].quotes[0].bidPrice, 22);
}

TEST(Quotes, AlignmentRules) {
  struct Row {
    uint8_t oldType, newType;
    int32_t newAsk;
    uint8_t want;
  };
  const Row quoteRows[] = {
      {8, 6, 1000, 6},                               // finer new type
      {6, 8, 1000, 6},                               // finer old type holds the ask
      {6, 8, 0x00100000, 8},                         // d = 2: a bit of 0xFFF00000 keeps the new type
      {7, 8, 0x01000000, 8},                         // d = 1: mask 0xFF000000
      {7, 8, 0x00FFFFFF, 7}, {5, 8, 0x00010000, 8},  // d = 3: mask 0xFFFF0000
      {4, 8, 0x7FFFFFFF, 4},                         // d = 4: no mask, the finer type
      {25, 28, 1, 25},                               // power-of-two types: the finer (smaller) one
      {8, 8, 5, 8},
  };
  for (const Row& r : quoteRows) {
    SCOPED_TRACE(std::to_string(r.oldType) + " -> " + std::to_string(r.newType));
    EXPECT_EQ(QvQuoteAlignType(r.oldType, r.newType, r.newAsk), r.want);
  }
  struct StateRow {
    uint8_t state, price, want;
  };
  const StateRow stateRows[] = {
      {0, 9, 9},                                                 // a state without a type takes the price's
      {8, 6, 6},                                                 // the finer of one kind
      {6, 8, 6}, {30, 25, 25}, {8, 25, PriceTypeCommon(25, 8)},  // mixed kinds: the common type
  };
  for (const StateRow& r : stateRows) EXPECT_EQ(QvStateAlignType(r.state, r.price), r.want);
}

}  // namespace

namespace {

TEST(Quotes, BestQuoteOnlyChannelReportsTheQuoteAsTheBest) {
  // Channel 2 without channel 1 is a best-quote-only channel: an option contract keeps its one
  // entry in its own record; the condition reads '2' and the best fields copy the quote.
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  w.sync();
  w.setUpChannel(2);
  tapetest::MessageWriter m(w.coder(), 2);
  tapetest::optionContractDefinition(m, 1, 40, 3, "oXYZ", {'A', 'A', 51501 + 30, 100000});
  const QuoteSpec quotes[] = {Q(120, 130, 5, 6), Q(125, 130, 5, 9)};
  bool first = true;
  for (const QuoteSpec& q : quotes) {
    MsgHeader h;
    h.kind = 0;
    h.option = 3;  // every option message carries the option index (flag 0x08)
    if (first) {
      h.session = kSession;
      h.reporting = 5;
      first = false;
    }
    m.header(h);
    m.quote(q);
  }
  w.channelFrame(2, m.take());
  w.endOfDay();
  w.close();
  Harness hr;
  hr.FeedFile(out.bytes());
  EXPECT_EQ(hr.Errors(), std::vector<std::string>{});
  const std::vector<Seen> got = hr.Messages();
  ASSERT_EQ(got.size(), 2u);
  for (const Seen& x : got) {
    EXPECT_EQ(x.symbol, "oXYZ");
    ASSERT_NE(x.msg.coreHeader.pqvOptionHdr, nullptr);
    const YarmicExgQuote& e = x.msg.coreData.ExgQuote;
    EXPECT_EQ(e.coreQuote.QuoteCondition, '2');
    EXPECT_EQ(e.BestBidCondition, '2');
    EXPECT_EQ(e.BestAskCondition, '2');
    EXPECT_EQ(e.BestBidPrice, e.coreQuote.BidPrice);
    EXPECT_EQ(e.BestAskPrice, e.coreQuote.AskPrice);
    EXPECT_EQ(e.BestAskSizeChange, e.coreQuote.AskSizeChange);
    ASSERT_EQ(x.quotes.size(), 1u);  // the contract's own one-entry state
  }
  const YarmicExgQuote& second = got[1].msg.coreData.ExgQuote;
  EXPECT_EQ(second.coreQuote.BidPriceChange, 5);
  EXPECT_EQ(second.BestBidPriceChange, 5);
  EXPECT_EQ(second.BestAskSizeChange, 3);
  EXPECT_EQ(second.BBOChangeFlags, QvBBOCHANGE_BIDPRICE | QvBBOCHANGE_ASKSIZE);
  EXPECT_EQ(got[0].msg.coreData.ExgQuote.BBOChangeFlags,
            QvBBOCHANGE_BIDPRICE | QvBBOCHANGE_BIDSIZE | QvBBOCHANGE_ASKPRICE | QvBBOCHANGE_ASKSIZE);
}

TEST(Quotes, BestQuoteOnlyOlderSessionKeepsItsOwnState) {
  // A contract on a best-quote-only channel quoted in one session, then in the next day's, then
  // in the first again: each session goes on from its own quote, and the older session's state
  // is never the contract's embedded one (which belongs to the current session).
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  w.sync();
  w.setUpChannel(2);
  tapetest::MessageWriter m(w.coder(), 2);
  tapetest::optionContractDefinition(m, 1, 40, 3, "oXYZ", {'A', 'A', 51501 + 30, 100000});
  constexpr uint32_t kNext = kSession + 256;
  struct Step {
    uint32_t session;
    QuoteSpec quote;
    int32_t bidChange, askSizeChange;
  };
  const Step steps[] = {
      {kSession, Q(120, 130, 5, 6), 120, 6}, {kNext, Q(200, 210, 1, 1), 200, 1},
      {kSession, Q(125, 130, 5, 9), 5, 3},  // from the older session's own 120 / 6
      {kNext, Q(201, 210, 1, 1), 1, 0},     // from the current session's own 200 / 1
      {kSession, Q(126, 131, 5, 9), 1, 0},
  };
  for (const Step& st : steps) {
    MsgHeader h;
    h.kind = 0;
    h.option = 3;
    h.session = st.session;
    h.reporting = 5;
    m.header(h);
    m.quote(st.quote);
  }
  w.channelFrame(2, m.take());
  w.endOfDay();
  w.close();
  Harness hr;
  hr.FeedFile(out.bytes());
  EXPECT_EQ(hr.Errors(), std::vector<std::string>{});
  const std::vector<Seen> got = hr.Messages();
  ASSERT_EQ(got.size(), std::size(steps));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const YarmicQuote& q = got[i].msg.coreData.ExgQuote.coreQuote;
    EXPECT_EQ(q.BidPrice, steps[i].quote.bid);
    EXPECT_EQ(q.BidPriceChange, steps[i].bidChange);
    EXPECT_EQ(q.AskSizeChange, steps[i].askSizeChange);
    // The state the message's session block holds right after it: its own one entry.
    ASSERT_EQ(got[i].quotes.size(), 1u);
    EXPECT_EQ(got[i].quotes[0].bidPrice, steps[i].quote.bid);
    EXPECT_EQ(got[i].quotes[0].askSize, steps[i].quote.askSize);
    EXPECT_EQ(got[i].quoteIndex[0], 5);
  }
}

}  // namespace

namespace {

TEST(Quotes, ReportingExchangesBeyondTheSlotTable) {
  // Slot numbers are 8 bits: the 256th reporting exchange on a channel has no slot; its quote is
  // read (the stream stays in step) and not delivered. A reporting exchange of 256 or more keeps
  // its low byte.
  Tape t;
  t.Define(1, 7, "eXYZ");
  for (uint32_t r = 0; r < 256; ++r) {
    MsgHeader h;
    h.kind = 0;
    if (r == 0) {
      h.listed = 1;
      h.symbol = 7;
      h.session = kSession;
    }
    h.reporting = r;
    t.m.header(h);
    t.m.quote(Q(int32_t(100 + r), int32_t(200 + r), 1, 1));
  }
  MsgHeader wide;
  wide.kind = 0;
  wide.reporting = 300;  // 300 & 0xFF = 44, which has slot 45
  t.m.header(wide);
  t.m.quote(Q(7, 8, 1, 1));
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  const std::vector<Seen> got = h.Messages();
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got[254].msg.coreHeader.ReportingExg, 254);
  EXPECT_EQ(got[254].quotes.size(), 255u);
  EXPECT_EQ(got[255].msg.coreHeader.ReportingExg, 44);
  EXPECT_EQ(got[255].msg.coreData.ExgQuote.coreQuote.BidPrice, 7);
  EXPECT_EQ(got[255].msg.coreData.ExgQuote.coreQuote.BidPriceChange, 7 - (100 + 44));
}

}  // namespace
