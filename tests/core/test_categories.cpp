// Category messages: a round trip of every decode type, fields set and then unset, the time zone
// from the message's date, steps that end the message without one, the three kinds of error 6
// with decoding going on in step where it must, symbol references, and the two categories that
// set the last-trade state.
#include <gtest/gtest.h>

#include <cstring>

#include "msg_harness.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using tapetest::CategoryDef;
using tapetest::CategoryMsg;
using tapetest::CategoryValue;
using tapetest::MsgHeader;

// The session value is the tape date 51501 shifted up eight bits, leaving the low byte zero; only
// the first header of each tape carries it.
constexpr uint32_t kSession = 51501u << 8;
constexpr uint32_t kJuly1 = 51501 + 181;  // 2024-07-01, daylight time

// Category 40 has fourteen fields, one for each decode type 0 to 7, 9 to 12. Each field's third
// entry is its decode type, and the optional fourth is the string table the field reads from: 5
// for Idx and 6 for Map, as the round trip expects in ixTable.
CategoryDef AllTypes() {
  CategoryDef d;
  d.id = 40;
  d.name = "AllTypes";
  d.fields = {{"Px", "a price", 0}, {"Px0", "", 0},     {"Day", "", 1},   {"Tsec", "", 2},   {"Tms", "", 2},
              {"Text", "", 3},      {"I46", "", 4},     {"I47", "", 5},   {"I48", "", 6},    {"I64", "", 7},
              {"Idx", "", 9, 5},    {"Map", "", 10, 6}, {"Unix", "", 11}, {"Future", "", 12}};
  return d;
}

// Starts a new frame holding a single control item, the category definition coded with the tape
// writer's own coder, so later frames can refer to the category by id.
void Define(Tape& t, const CategoryDef& d) {
  t.Frame();
  tapetest::ControlPayload c;
  tapetest::categoryItem(c, t.w.coder(), d);
  t.w.control(c);
}

// Kind 2 heads a category message. Only the first header sets listed, symbol 5 and the session;
// later headers leave these at their defaults.
void Header(Tape& t, bool first) {
  MsgHeader h;
  h.kind = 2;
  if (first) {
    h.listed = 1;
    h.symbol = 5;
    h.session = kSession;
  }
  t.m.header(h);
}

// Price type 10 is the default because the decoder reports a zero price with type 10, so a price
// field written with V(k, 0, 0) round-trips unchanged.
CategoryValue V(uint32_t k, uint32_t dt, uint64_t v, uint32_t priceType = 10) {
  CategoryValue x;
  x.k = k;
  x.decodeType = dt;
  x.value = v;
  x.priceType = priceType;
  return x;
}
CategoryValue Text(uint32_t k, const std::string& s) {
  CategoryValue x;
  x.k = k;
  x.decodeType = 3;
  x.text = s;
  return x;
}

// Closes the last frame, feeds the whole tape to the harness and returns every message it
// delivered; errors are read separately through Harness::Errors.
std::vector<Seen> Decode(Tape& t, Harness& h) {
  t.Frame();
  h.FeedFile(t.Close());
  return h.Messages();
}

TEST(Categories, RoundTripOfEveryDecodeType) {
  Tape t;
  t.Define(1, 5, "eABC");
  Define(t, AllTypes());
  CategoryMsg all;
  all.id = 40;
  all.fieldCount = 14;
  all.fields = {V(0, 0, 12345, 8), V(1, 0, 0),    V(2, 1, 51501), V(3, 2, 34200), V(4, 2, 34200000),
                Text(5, "hello"),  V(6, 4, 7),    V(7, 5, 8),     V(8, 6, 9),     V(9, 7, (5ull << 32) | 6),
                V(10, 9, 3),       V(11, 10, 15), V(12, 11, 1),   V(13, 12, 0)};
  Header(t, true);
  t.m.category(all);
  // Only field 6; the rest read unset with cleared data.
  CategoryMsg one;
  one.id = 40;
  one.fieldCount = 14;
  one.fields = {V(6, 4, 70)};
  Header(t, false);
  t.m.category(one);
  // A July date makes the time fields after it Eastern daylight time (-4).
  CategoryMsg july;
  july.id = 40;
  july.fieldCount = 14;
  july.fields = {V(2, 1, kJuly1), V(3, 2, 36000)};
  Header(t, false);
  t.m.category(july);
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), 3u);
  const Seen& a = got[0];
  EXPECT_EQ(a.type, uint32_t(QvMSG_CATEGORY));
  EXPECT_EQ(a.category, "AllTypes");
  EXPECT_EQ(a.msg.coreData.Category.pqvStringCategory->Atom, 40);
  ASSERT_EQ(a.fields.size(), 14u);
  // Every field of the first message was written, so all fourteen must read as set.
  for (const msgtest::Field& f : a.fields) EXPECT_EQ(f.raw.Set, 1) << f.name;
  EXPECT_EQ(a.fields[0].name, "Px");
  EXPECT_EQ(a.fields[0].info, "a price");
  EXPECT_EQ(a.fields[1].info, "");
  struct TypeRow {
    uint32_t k;
    uint8_t fieldType;
  };
  const TypeRow types[] = {{0, QvCFT_PRICE},    {1, QvCFT_PRICE},   {2, QvCFT_DATE},        {3, QvCFT_TIME},
                           {4, QvCFT_TIME},     {5, QvCFT_STRINGZ}, {6, QvCFT_32BIT},       {7, QvCFT_32BIT},
                           {8, QvCFT_32BIT},    {9, QvCFT_64BIT},   {10, QvCFT_STRING_IDX}, {11, QvCFT_STRING_MAP},
                           {12, QvCFT_UNKNOWN}, {13, QvCFT_UNKNOWN}};
  for (const TypeRow& r : types) EXPECT_EQ(a.fields[r.k].raw.FieldType, r.fieldType) << r.k;
  // Field 0 keeps its own price type 8, while field 1 is a zero price and takes type 10.
  EXPECT_EQ(a.fields[0].raw.data.qvPrice.Price, 12345);
  EXPECT_EQ(a.fields[0].raw.data.qvPrice.PriceType, 8);
  EXPECT_EQ(a.fields[1].raw.data.qvPrice.Price, 0);
  EXPECT_EQ(a.fields[1].raw.data.qvPrice.PriceType, 10);  // a zero price has type 10
  const QvDate& day = a.fields[2].raw.data.qvDate;
  EXPECT_EQ(day.NDays, 51501u);
  EXPECT_EQ(day.Year, 2024);
  EXPECT_EQ(day.Month, 1);
  EXPECT_EQ(day.Day, 2);
  // Tsec is seconds and Tms milliseconds, yet both come out as 34,200,000 ms: 34200 s / 3600 = 9.5
  // h, which is 9:30 with millisecond resolution.
  for (uint32_t k : {3u, 4u}) {
    const QvTime& tm = a.fields[k].raw.data.qvTime;
    EXPECT_EQ(tm.MsOfDay, 34200000u) << k;
    EXPECT_EQ(tm.Hour, 9);
    EXPECT_EQ(tm.Minute, 30);
    EXPECT_EQ(tm.Second, 0);
    EXPECT_EQ(tm.MsResolution, 1000);
    EXPECT_EQ(tm.TimeZone, -5);  // January
  }
  EXPECT_EQ(a.fields[5].text, "hello");
  EXPECT_EQ(a.fields[6].raw.data.i32Bit, 7);
  EXPECT_EQ(a.fields[7].raw.data.i32Bit, 8);
  EXPECT_EQ(a.fields[8].raw.data.i32Bit, 9);
  // The 64-bit field reads back with both halves: 5 in the high word, 6 in the low word.
  EXPECT_EQ(a.fields[9].raw.data.i64Bit, int64_t((5ull << 32) | 6));
  EXPECT_EQ(a.fields[10].raw.data.stringTableItem.ixTable, 5u);
  EXPECT_EQ(a.fields[10].raw.data.stringTableItem.idString, 3u);
  EXPECT_EQ(a.fields[11].raw.data.stringTableItem.ixTable, 6u);
  EXPECT_EQ(a.fields[11].raw.data.stringTableItem.idString, 15u);

  const Seen& b = got[1];
  ASSERT_EQ(b.fields.size(), 14u);
  // Each field except 6 must be unset, with its 16 data bytes zero. Text field 5 is skipped in the
  // byte check and checked as an empty string instead.
  for (uint32_t k = 0; k < 14; ++k) {
    if (k == 6) continue;
    EXPECT_EQ(b.fields[k].raw.Set, 0) << k;
    if (k == 5) continue;
    uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(&b.fields[k].raw.data, zero, sizeof zero), 0) << k;
  }
  EXPECT_EQ(b.fields[5].text, "");  // an unset text is empty, not null
  EXPECT_EQ(b.fields[6].raw.data.i32Bit, 70);

  const Seen& c = got[2];
  EXPECT_EQ(c.fields[2].raw.data.qvDate.Month, 7);
  // 36000 s is 10:00, and the July date written before it puts the time in daylight time.
  EXPECT_EQ(c.fields[3].raw.data.qvTime.Hour, 10);
  EXPECT_EQ(c.fields[3].raw.data.qvTime.TimeZone, -4);
}

TEST(Categories, StepEqualToTheFieldCountGivesNoMessageAndTheMarksCarry) {
  Tape t;
  t.Define(1, 5, "eABC");
  Define(t, AllTypes());
  CategoryMsg none;
  none.id = 40;
  none.fieldCount = 14;
  none.fields = {V(7, 5, 8)};
  // With the step equal to the field count, the message ends with nothing delivered, but field 7's
  // value and set mark stay for the next message.
  none.lastStep = 14;  // d = n: no message
  Header(t, true);
  t.m.category(none);
  CategoryMsg next;
  next.id = 40;
  next.fieldCount = 14;
  next.fields = {V(6, 4, 1)};
  Header(t, false);
  t.m.category(next);
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fields[6].raw.Set, 1);
  // The delivered message sets only field 6 itself; field 7 reads 8 with its mark on.
  EXPECT_EQ(got[0].fields[7].raw.Set, 1);  // carried from the message that made none
  EXPECT_EQ(got[0].fields[7].raw.data.i32Bit, 8);
}

TEST(Categories, StepPastTheFieldsIsErrorSixAndDecodingGoesOn) {
  Tape t;
  t.Define(1, 5, "eABC");
  Define(t, AllTypes());
  CategoryMsg bad;
  bad.id = 40;
  bad.fieldCount = 14;
  bad.fields = {V(7, 5, 8)};
  bad.lastStep = 10;  // 7 + 10 >= 14
  Header(t, true);
  t.m.category(bad);
  CategoryMsg first;  // a first index above the count: delivered with nothing set
  first.id = 40;
  first.fieldCount = 14;
  // A first index of 15 is past the fourteen fields: it gives the second Error,6,0 and a message
  // with no field set.
  first.firstIndex = 15;
  Header(t, false);
  t.m.category(first);
  CategoryMsg good;
  good.id = 40;
  good.fieldCount = 14;
  good.fields = {V(6, 4, 5)};
  Header(t, false);
  t.m.category(good);
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), (std::vector<std::string>{"Error,6,0", "Error,6,0"}));
  ASSERT_EQ(got.size(), 2u);
  for (const msgtest::Field& f : got[0].fields)
    EXPECT_EQ(f.raw.Set, 0) << f.name;  // the dropped message's marks are gone
  EXPECT_EQ(got[1].fields[6].raw.data.i32Bit, 5);
  EXPECT_EQ(got[1].fields[7].raw.Set, 0);
}

TEST(Categories, UnknownCategoryEndsTheFrame) {
  Tape t;
  t.Define(1, 5, "eABC");
  t.Frame();
  Header(t, true);
  // The frame's only message names category 99, which was never defined. The expected result is a
  // single error 6 and no message delivered, not even a partial one.
  t.m.value(40, 99);  // no such category
  t.m.payload().failAt(6);
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{"Error,6,0"});
  EXPECT_TRUE(got.empty());
}

TEST(Categories, SymbolReferenceDefinesTheSymbol) {
  Tape t;
  t.Define(1, 5, "eABC");
  CategoryDef d;
  d.id = 41;
  d.name = "Ref";
  d.fields = {{"Name", "", 3}, {"Exchange", "", 9, 3}, {"Symbol", "", 8}};
  Define(t, d);
  CategoryMsg m;
  m.id = 41;
  m.fieldCount = 3;
  // Decode type 8 reads its value as a symbol reference resolved through the exchange field. On
  // success the field carries the name text and atom 10; an exchange with no record leaves it
  // unset without any error.
  m.fields = {Text(0, "eREF"), V(1, 9, 1), V(2, 8, 10)};  // symbol index 9 on exchange 1
  Header(t, true);
  t.m.category(m);
  CategoryMsg noExchange = m;
  noExchange.fields = {Text(0, "eREF"), V(1, 9, 50), V(2, 8, 10)};  // exchange 50 has no record
  Header(t, false);
  t.m.category(noExchange);
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].fields[2].raw.Set, 1);
  EXPECT_EQ(got[0].fields[2].text, "eREF");
  EXPECT_EQ(got[0].fields[2].raw.data.pqvString->Atom, 10);
  EXPECT_EQ(got[1].fields[2].raw.Set, 0);
}

TEST(Categories, TradeSummaryAndOpenSetTheLastTradeState) {
  Tape t;
  t.Define(1, 5, "eABC");
  CategoryDef summary;
  summary.id = 20;
  summary.name = "Summary";
  // Eighteen 32-bit fields, except F4, which is 64-bit and holds the total volume. F5, F9, F13 and
  // F17 are prices (open, high, low and last) and F3 is the tick volume.
  for (uint32_t k = 0; k < 18; ++k) summary.fields.push_back({"F" + std::to_string(k), "", 4});
  summary.fields[4].decodeType = 7;
  for (uint32_t k : {5u, 9u, 13u, 17u}) summary.fields[k].decodeType = 0;
  Define(t, summary);
  CategoryMsg m;
  m.id = 20;
  m.fieldCount = 18;
  m.fields = {V(0, 4, 1),        V(3, 4, 12),       V(4, 7, 5000),     V(5, 0, 10000, 8),
              V(9, 0, 10200, 8), V(13, 0, 9900, 8), V(17, 0, 10100, 8)};
  Header(t, true);
  t.m.category(m);
  // A kind 1 header and a trade of 100 at 10150 follow the summary, so the trade is built on the
  // state the summary left.
  MsgHeader th;
  th.kind = 1;
  t.m.header(th);
  tapetest::TradeSpec tr;
  tr.type = 8;
  tr.price = 10150;
  tr.size = 100;
  t.m.trade(tr);
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].hasTrade);
  EXPECT_EQ(got[0].trade.totalVolume, 5000u);
  EXPECT_EQ(got[0].trade.tickVolume, 12u);
  EXPECT_EQ(got[0].trade.open, 10000);
  EXPECT_EQ(got[0].trade.high, 10200);
  EXPECT_EQ(got[0].trade.low, 9900);
  EXPECT_EQ(got[0].trade.last, 10100);
  const YarmicTrade& x = got[1].msg.coreData.Trade;
  // The trade adds to the summary's state: total 5000 + 100 = 5100, tick volume 12 + 1 = 13, tick
  // 10150 - 10100 = 50 against the last price. Open, high and low stay, since 10150 lies between
  // 9900 and 10200.
  EXPECT_EQ(x.TotalVolume, 5100u);
  EXPECT_EQ(x.TickVolume, 13u);
  EXPECT_EQ(x.Tick, 50);
  EXPECT_EQ(x.Open, 10000);
  EXPECT_EQ(x.High, 10200);
  EXPECT_EQ(x.Low, 9900);
}

}  // namespace
