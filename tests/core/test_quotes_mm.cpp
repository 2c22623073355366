// Market-maker quotes and order-book levels: book growth, the move of an entry one place forward,
// books moving to the front of their list, and a depth-of-book ladder with an ask insert and a bid
// delete worked out by hand.
#include <gtest/gtest.h>

#include "msg_harness.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using tapetest::MsgHeader;
using tapetest::QuoteSpec;

constexpr uint32_t kSession = 51501u << 8;

QuoteSpec Q(int32_t bid, int32_t ask, uint32_t bidSize, uint32_t askSize) {
  QuoteSpec q;
  q.bid = bid;
  q.ask = ask;
  q.bidSize = bidSize;
  q.askSize = askSize;
  return q;
}

// y of a quote that sets the entry's type word (bits 6 to 10).
uint32_t TypeWordY(uint32_t typeWord) { return typeWord << 6; }

void MM(Tape& t, bool first, uint32_t reporting, uint32_t mm, const QuoteSpec& q) {
  MsgHeader h;
  h.kind = 0;
  if (first) {
    h.listed = 1;
    h.symbol = 3;
    h.session = kSession;
  }
  h.reporting = reporting;
  h.marketMaker = mm;
  t.m.header(h);
  t.m.quote(q);
}

std::vector<uint16_t> Indexes(const std::vector<QvMMEntry>& book) {
  std::vector<uint16_t> v;
  for (const QvMMEntry& e : book) v.push_back(e.marketMaker);
  return v;
}

std::vector<Seen> Decode(Tape& t, Harness& h) {
  t.Frame();
  h.FeedFile(t.Close());
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  return h.Messages();
}

TEST(MarketMakerQuotes, BookGrowthSwapAndNames) {
  Tape t({}, {}, {}, {{1, 1, "MMA"}, {1, 2, "MMB"}, {1, 10, "MMX"}});
  t.Define(1, 3, "eMM");
  // Indexes 20 to 24 fill positions 0 to 4; 10 is claimed at position 5; quoted again it is
  // found at position 5 with a larger index before it and moves one place forward.
  const uint32_t order[] = {20, 21, 22, 23, 24, 10, 10};
  bool first = true;
  for (uint32_t mm : order) {
    QuoteSpec q = Q(100, 101, 1, 1);
    q.extra = TypeWordY(1 | (1 << 2));  // market-maker type 1, quote type 1
    MM(t, first, 1, mm, q);
    first = false;
  }
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  ASSERT_EQ(got.size(), 7u);
  const size_t sizes[] = {1, 2, 4, 4, 6, 6, 6};  // 0 -> 1 -> 2 -> 4 -> 6
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(got[i].book.size(), sizes[i]) << i;
  EXPECT_EQ(Indexes(got[5].book), (std::vector<uint16_t>{20, 21, 22, 23, 24, 10}));
  EXPECT_EQ(Indexes(got[6].book), (std::vector<uint16_t>{20, 21, 22, 23, 10, 24}));
  EXPECT_EQ(got[6].type, uint32_t(QvMSG_MMQUOTE));
  EXPECT_EQ(got[6].marketMaker, "MMX");
  EXPECT_EQ(got[0].marketMaker, "");  // index 20 has no name: the empty string, never null
  EXPECT_EQ(got[6].msg.coreData.MMQuote.MarketMakerType, 1);
  EXPECT_EQ(got[6].msg.coreData.MMQuote.QuoteType, 1);
}

TEST(MarketMakerQuotes, LargerBookMovesToTheFront) {
  Tape t;
  t.Define(1, 3, "eMM");
  MM(t, true, 1, 5, Q(10, 11, 1, 1));   // book of exchange 1
  MM(t, false, 2, 5, Q(20, 21, 1, 1));  // exchange 2's book goes to the front
  MM(t, false, 1, 6, Q(12, 13, 1, 1));  // exchange 1's book grows to 2 (it stays second)
  MM(t, false, 1, 6, Q(12, 14, 1, 1));  // found after a smaller book: moves to the front
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Indexes(got[1].book), (std::vector<uint16_t>{5}));  // front: exchange 2's book
  EXPECT_EQ(got[1].book[0].quote.bidPrice, 20);
  EXPECT_EQ(got[2].book[0].quote.bidPrice, 20);
  EXPECT_EQ(Indexes(got[3].book), (std::vector<uint16_t>{5, 6}));
  EXPECT_EQ(got[3].book[1].quote.askPrice, 14);
}

struct LevelRow {
  std::string name;
  int32_t bid, bidSize, ask, askSize;
  int32_t bidChange, bidSizeChange, askChange, askSizeChange;
};

TEST(MarketMakerQuotes, DepthLadderInsertAndDelete) {
  std::vector<Tape::Str> names = {{2, 1, "NQTV TEST"}};
  for (uint32_t j = 1; j <= 9; ++j) names.push_back({1, j, "D" + std::to_string(j)});
  Tape t({}, {}, {}, names);
  t.Define(1, 3, "eBOOK");
  // Five levels: ask 1000 + 10 j (size j), bid 1000 - 10 j (size 10 j).
  for (uint32_t j = 1; j <= 5; ++j) MM(t, j == 1, 1, j, Q(int32_t(1000 - 10 * j), int32_t(1000 + 10 * j), 10 * j, j));
  // Insert an ask at level 3 (quote type 2).
  QuoteSpec insert = Q(970, 1025, 30, 99);
  insert.extra = TypeWordY(2 << 2);
  MM(t, false, 1, 3, insert);
  // Delete the bid at level 2 (quote type 7); the quote itself changes nothing.
  QuoteSpec del;
  del.keep = true;
  del.extra = TypeWordY(7 << 2);
  MM(t, false, 1, 2, del);
  // A delete beyond the book delivers nothing, and neither does a synchronize refresh without a
  // change on level 1.
  QuoteSpec beyond;
  beyond.keep = true;
  beyond.extra = TypeWordY(4 << 2);
  MM(t, false, 1, 9, beyond);
  QuoteSpec refresh;
  refresh.keep = true;
  refresh.extra = 0x30;
  MM(t, false, 1, 1, refresh);
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  // 5 build-up quotes, the insert (4 messages), the delete (5 messages).
  ASSERT_EQ(got.size(), 5u + 4u + 5u);
  // clang-format off
  const LevelRow insertRows[] = {
      {"D3", 970, 30, 1025, 99, 0, 0, -5, 96},          // the level-3 quote itself
      {"D4", 960, 40, 1030, 3, 0, 0, -10, -1},          // carries level 3's old ask
      {"D5", 950, 50, 1040, 4, 0, 0, -10, -1},
      {"D6", 0, 0, 1050, 5, 0, 0, 1050, 5},             // level 6 made; its old ask 0 ends it
  };
  const LevelRow deleteRows[] = {
      {"D6", 0, 0, 1050, 5, 0, 0, 0, 0},                // takes an empty bid
      {"D5", 0, 0, 1040, 4, -950, -50, 0, 0},           // takes level 6's old (empty) bid
      {"D4", 950, 50, 1030, 3, -10, 10, 0, 0},
      {"D3", 960, 40, 1025, 99, -10, 10, 0, 0},
      {"D2", 970, 30, 1020, 2, -10, 10, 0, 0},
  };
  // clang-format on
  auto check = [](const Seen& x, const LevelRow& r) {
    SCOPED_TRACE(r.name);
    const YarmicMMQuote& m = x.msg.coreData.MMQuote;
    EXPECT_EQ(x.marketMaker, r.name);
    EXPECT_EQ(m.QuoteType, QvMMQT_REGULAR);
    EXPECT_EQ(m.coreQuote.BidPrice, r.bid);
    EXPECT_EQ(m.coreQuote.BidSize, r.bidSize);
    EXPECT_EQ(m.coreQuote.AskPrice, r.ask);
    EXPECT_EQ(m.coreQuote.AskSize, r.askSize);
    EXPECT_EQ(m.coreQuote.BidPriceChange, r.bidChange);
    EXPECT_EQ(m.coreQuote.BidSizeChange, r.bidSizeChange);
    EXPECT_EQ(m.coreQuote.AskPriceChange, r.askChange);
    EXPECT_EQ(m.coreQuote.AskSizeChange, r.askSizeChange);
    EXPECT_EQ(m.coreQuote.PriceType, 8);
  };
  for (size_t i = 0; i < 4; ++i) check(got[5 + i], insertRows[i]);
  for (size_t i = 0; i < 5; ++i) check(got[9 + i], deleteRows[i]);
  // The ladder after the delete (levels 1 to 6 in array order).
  const std::vector<QvMMEntry>& book = got.back().book;
  ASSERT_EQ(book.size(), 6u);
  const int32_t bids[] = {990, 970, 960, 950, 0, 0};
  const int32_t asks[] = {1010, 1020, 1025, 1030, 1040, 1050};
  for (size_t j = 0; j < 6; ++j) {
    EXPECT_EQ(book[j].marketMaker, j + 1);
    EXPECT_EQ(book[j].quote.bidPrice, bids[j]) << j;
    EXPECT_EQ(book[j].quote.askPrice, asks[j]) << j;
  }
}

}  // namespace
