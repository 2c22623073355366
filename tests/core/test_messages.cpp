// The message loop: sticky header fields, the exchange time (steps, full recomputation, seconds
// and milliseconds), the reporting-exchange rule of one night, the sub-second extension and the
// extended trade conditions, the callback's results, and the errors of the loop (unknown symbols
// and option roots, listed exchanges of 96 or more, content that does not end at the frame's
// last bit) with decoding going on in step where it must.
#include <gtest/gtest.h>

#include "msg_harness.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using tapetest::MsgHeader;
using tapetest::TradeSpec;

// The session value carries the day number above its low 8 bits and the session ID in them:
// StickyHeaderIsReused sends kSession | 3 and expects NDays 51501 and SessionID 3.
constexpr uint32_t kSession = 51501u << 8;

// Every trade here has type 8 and a size of 1 unless one is given, so the price is what tells the
// messages apart.
TradeSpec Trade(int32_t price, uint32_t size = 1) {
  TradeSpec t;
  t.type = 8;
  t.price = price;
  t.size = size;
  return t;
}

// Only the kind is set; the fields left at their defaults are the ones the decoder is expected to
// carry over from the previous header.
MsgHeader H(uint32_t kind) {
  MsgHeader h;
  h.kind = kind;
  return h;
}

// Frame must come before Close so that the messages written since the last frame are part of the
// tape; the harness then decodes the whole file and returns every delivered message in order.
std::vector<Seen> Decode(Tape& t, Harness& h) {
  t.Frame();
  h.FeedFile(t.Close());
  return h.Messages();
}

TEST(Messages, StickyHeaderIsReused) {
  Tape t;
  t.Define(2, 5, "eABC");
  // The first header must name the listed exchange, symbol and session, since there is no earlier
  // header to take them from.
  MsgHeader first = H(1);
  first.listed = 2;
  first.symbol = 5;
  first.session = kSession | 3;
  first.reporting = 4;
  // Time values are a step plus 2 (see TimeSteps): 34202 on an empty clock is second 34200,
  // 09:30:00, hence MsOfDay 34200000 below.
  first.timeValue = 34200 + 2;
  t.m.header(first);
  t.m.trade(Trade(100));
  t.m.header(H(1));  // the kind only
  t.m.trade(Trade(101));
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), 2u);
  // Both messages must show the same header, the second reusing every field the first set.
  for (const Seen& x : got) {
    const YarmicHeader& hd = x.msg.coreHeader;
    EXPECT_EQ(x.symbol, "eABC");
    // The atom is one above the symbol index, both here (5 gives 6) and in
    // UnknownSymbolGivesOneErrorAndAPlaceholder (12 gives 13).
    EXPECT_EQ(x.atom, 6);
    EXPECT_EQ(hd.ListedExg, 2);
    EXPECT_EQ(hd.ReportingExg, 4);
    EXPECT_EQ(hd.SessionID, 3);
    EXPECT_EQ(hd.qvSessionDate.NDays, 51501u);
    EXPECT_EQ(hd.qvSessionDate.Year, 2024);
    EXPECT_EQ(hd.PermissionID, 1);
    EXPECT_EQ(hd.qvExgTimestamp.MsOfDay, 34200000u);
    // No option index was sent, so there is no option header.
    EXPECT_EQ(hd.pqvOptionHdr, nullptr);
  }
  // Only the trade body differs between the two messages.
  EXPECT_EQ(got[1].msg.coreData.Trade.Price, 101);
}

TEST(Messages, TimeSteps) {
  struct Row {
    uint32_t value;  // t0 value: step + 2
    uint32_t ms;
    uint8_t hour, minute, second;
  };
  // Each value after the first, minus 2, is added to the previous second: 34200 + 3 = 34203, 34203
  // - 1 = 34202, 34202 + 60 = 34262 (09:31:02), 34262 - 2 = 34260, 34260 + 52140 = 86400, then
  // 86400 + 1 = 86401, which is taken as milliseconds, not seconds.
  const Row rows[] = {
      {34200 + 2, 34200000, 9, 30, 0},  // from 0: a full recomputation
      {2, 34200000, 9, 30, 0},          // step 0: unchanged
      {5, 34203000, 9, 30, 3},          // step 3 within the minute
      {1, 34202000, 9, 30, 2},          // a step back: full recomputation
      {60 + 2, 34262000, 9, 31, 2},     // past the minute: full recomputation
      {0, 34260000, 9, 31, 0},          // step -2
      {52140 + 2, 86400000, 24, 0, 0},  // 86400 is seconds
      {1 + 2, 86401, 0, 1, 26},         // 86401 is milliseconds: 00:01:26, millisecond 0
  };
  Tape t;
  t.Define(1, 5, "eABC");
  bool first = true;
  for (const Row& r : rows) {
    MsgHeader h = H(1);
    // Only the first header carries the listed exchange, symbol and session; the later ones rely
    // on the sticky header.
    if (first) {
      h.listed = 1;
      h.symbol = 5;
      h.session = kSession;
      first = false;
    }
    h.timeValue = r.value;
    t.m.header(h);
    t.m.trade(Trade(100));
  }
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    const QvTime& tm = got[i].msg.coreHeader.qvExgTimestamp;
    SCOPED_TRACE(i);
    EXPECT_EQ(tm.MsOfDay, rows[i].ms);
    EXPECT_EQ(tm.Hour, rows[i].hour);
    EXPECT_EQ(tm.Minute, rows[i].minute);
    EXPECT_EQ(tm.Second, rows[i].second);
    // No sub-second extension is set up, so the millisecond stays 0 and the resolution is 1000 in
    // every row, unlike MillisecondExtensionWrapsAtOneThousand, where it is 1.
    EXPECT_EQ(tm.Millisecond, 0);
    EXPECT_EQ(tm.MsResolution, 1000);
  }
}

// By the rows, a reporting exchange of 255 is replaced by listed exchange 7 only within a window
// that starts after 22:59 on day 45108 and ends before 03:00 on day 45109; at 22:59, at 03:00 and
// on a later day it stays 255.
TEST(Messages, ReportingExchange255OnTheNightOfTheChange) {
  struct Row {
    uint32_t day, startMs;
    uint16_t want;
  };
  const Row rows[] = {
      {45108, 84600000, 7},    // 23:30 on day 45108: the listed exchange
      {45108, 82740000, 255},  // 22:59: stays
      {45109, 3600000, 7},     // 01:00 the day after
      {45109, 10800000, 255},  // 03:00
      {45110, 84600000, 255},
  };
  for (const Row& r : rows) {
    // Day and start time are packed into one number so that a failing row can be told apart.
    SCOPED_TRACE(r.day * 100000000ull + r.startMs);
    tapetest::HeaderSpec hs;
    // The tape's own date and start time decide the outcome; each row gets a fresh tape and
    // harness, so no state carries over between rows.
    hs.tapeDate = r.day;
    hs.startMsOfDay = r.startMs;
    Tape t(hs);
    t.Define(7, 5, "eABC");
    MsgHeader h = H(1);
    h.listed = 7;
    h.symbol = 5;
    // The session's day follows the row's day, keeping the session and the tape date the same.
    h.session = r.day << 8;
    h.reporting = 255;
    t.m.header(h);
    t.m.trade(Trade(100));
    Harness hr;
    const std::vector<Seen> got = Decode(t, hr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg.coreHeader.ReportingExg, r.want);
  }
}

// Each extension step is added to the previous sub-second value modulo 1000: 400, then 400 + 700 =
// 1100 gives 100, then 100 + 950 = 1050 gives 50, the values held in sums.
TEST(Messages, MillisecondExtensionWrapsAtOneThousand) {
  tapetest::SetUpSpec setup;
  setup.X = 1;
  setup.extension = std::vector<tapetest::TableDef>(4);
  Tape t({}, setup);
  t.Define(1, 5, "eABC");
  const uint32_t steps[] = {400, 700, 950};
  const uint32_t sums[] = {400, 100, 50};
  bool first = true;
  for (size_t i = 0; i < 3; ++i) {
    MsgHeader h = H(1);
    if (first) {
      h.listed = 1;
      h.symbol = 5;
      h.session = kSession;
      // Second 34200, as in the other tests; the extension adds the millisecond on top of it.
      h.timeValue = 34200 + 2;
      first = false;
    }
    t.m.header(h);
    t.m.trade(Trade(100));
    t.m.extensionValue(0, steps[i]);  // slot 0's step (not summed)
    t.m.addToSum(sums[i]);            // the new sub-second value is
  }
  Harness h;
  const std::vector<Seen> got = Decode(t, h);
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const QvTime& tm = got[i].msg.coreHeader.qvExgTimestamp;
    EXPECT_EQ(tm.Millisecond, sums[i]);
    EXPECT_EQ(tm.MsOfDay, 34200000u + sums[i]);
    // With the extension the resolution is 1, not the 1000 of a whole-second time.
    EXPECT_EQ(tm.MsResolution, 1);
    // With X = 1 no extended block is attached, whereas X = 3 in the next test gets one.
    EXPECT_EQ(got[i].msg.pYarmic3Ext, nullptr);
  }
}

TEST(Messages, MicrosecondExtensionWithAnOffsetOnlyForLowerCaseE) {
  tapetest::SetUpSpec setup;
  setup.X = 3;
  setup.extension = std::vector<tapetest::TableDef>(7);
  Tape t({}, setup);
  t.Define(1, 5, "eABC");
  t.Define(1, 6, "XYZ");
  // Second 34200 in microseconds, the base of every expected microsecond value below.
  const uint64_t base = 34200ull * 1000000ull;
  // eABC: step 123456, then selector 3 and a small value 50: the offset is micros + 50.
  MsgHeader h = H(1);
  h.listed = 1;
  h.symbol = 5;
  h.session = kSession;
  h.reporting = 2;
  h.timeValue = 34200 + 2;
  t.m.header(h);
  t.m.trade(Trade(100));
  // The microsecond step within the second: 123456 gives SRC base + 123456 and millisecond 123, so
  // MsOfDay is 34200123.
  t.m.extensionValue(0, 123456);
  t.m.addToSum(123456 & 0xFF);
  t.m.extensionValue(4, 3);   // selector (not summed)
  t.m.extensionValue(5, 50);  // small value
  t.m.addToSum(uint32_t((base + 123456 + 50) & 0xFF));
  // XYZ: no offsets are read; the slot's value for this second goes on from 123456.
  MsgHeader h2 = H(1);
  // Only the symbol changes; listed exchange, session, reporting exchange and time come from the
  // previous header.
  h2.symbol = 6;
  t.m.header(h2);
  t.m.trade(Trade(100));
  t.m.extensionValue(0, 900000);
  // 123456 + 900000 = 1023456 passes one million and wraps to 23456 while the second stays 34200,
  // so SRC is expected as base + 23456.
  t.m.addToSum((123456 + 900000 - 1000000) & 0xFF);
  Harness hr;
  const std::vector<Seen> got = Decode(t, hr);
  EXPECT_EQ(hr.Errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[0].msg.pYarmic3Ext, nullptr);
  EXPECT_EQ(got[0].ext.MicrosOfDaySRC, base + 123456);
  EXPECT_EQ(got[0].ext.MicrosOfDayPTP1, base + 123456 + 50);
  // No second offset was written, so this field stays 0.
  EXPECT_EQ(got[0].ext.MicrosOfDayPTP2, 0u);
  EXPECT_EQ(got[0].msg.coreHeader.qvExgTimestamp.Millisecond, 123);
  EXPECT_EQ(got[0].msg.coreHeader.qvExgTimestamp.MsOfDay, 34200123u);
  EXPECT_EQ(got[1].ext.MicrosOfDaySRC, base + 23456);
  // Offsets are read for eABC, whose name starts with lower-case e, and not for XYZ, so XYZ's PTP1
  // is 0.
  EXPECT_EQ(got[1].ext.MicrosOfDayPTP1, 0u);
}

TEST(Messages, ExtendedTradeConditions) {
  struct Row {
    const char* what;
    uint32_t flags;
    std::optional<uint32_t> condition;
    uint32_t recordsBack;
    uint8_t want[4];
  };
  // Listed exchange 1 maps 'B' to 10 (the default map gives 4).
  const Row rows[] = {
      {"no condition: '@' and blanks mapped", 0, {}, 0, {32, 255, 255, 255}},
      {"read and mapped", 0, 5, 0, {30, 11, 10, 22}},
      {"unmapped", 0x10000000u, 5, 0, {'D', 'C', 'B', 'A'}},
      {"records back: none read", 0, 5, 1, {255, 255, 255, 255}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    tapetest::SetUpSpec setup;
    setup.D = 1;
    setup.extension = std::vector<tapetest::TableDef>(1);
    Tape t({}, setup);
    t.Define(1, 5, "eABC");
    MsgHeader h = H(1);
    h.listed = 1;
    h.symbol = 5;
    h.session = kSession;
    t.m.header(h);
    TradeSpec tr = Trade(100);
    tr.condition = r.condition;
    // A recordsBack of zero leaves the spec's default in place.
    if (r.recordsBack) tr.recordsBack = r.recordsBack;
    t.m.trade(tr);
    // The four-byte value follows the trade only when a condition is present and no records-back
    // count is set; with recordsBack, the rows expect all four bytes at 255 and nothing read.
    if (r.condition && !r.recordsBack) t.m.extensionValue(0, 0x41424344u);
    // The flags word is the only difference between the "read and mapped" and "unmapped" rows;
    // with 0x10000000 the row expects the raw characters 'D', 'C', 'B', 'A'.
    Harness hr(r.flags);
    const std::vector<Seen> got = Decode(t, hr);
    EXPECT_EQ(hr.Errors(), std::vector<std::string>{});
    ASSERT_EQ(got.size(), 1u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[0].msg.coreData.Trade.ExtTradeConditions[i], r.want[i]) << i;
  }
}

TEST(Messages, UnknownSymbolGivesOneErrorAndAPlaceholder) {
  Tape t;
  t.Define(1, 5, "eABC");
  MsgHeader h = H(1);
  h.listed = 1;
  // Symbol 12 was never defined; only 5 was.
  h.symbol = 12;
  h.session = kSession;
  t.m.header(h);
  t.m.trade(Trade(100));
  // This message reuses the unknown symbol through the sticky header and gets the same
  // placeholder, yet the error list must still hold just one entry.
  t.m.header(H(1));
  t.m.trade(Trade(101));
  MsgHeader h5 = H(1);
  h5.symbol = 5;
  t.m.header(h5);
  t.m.trade(Trade(102));
  Harness hr;
  const std::vector<Seen> got = Decode(t, hr);
  EXPECT_EQ(hr.Errors(), std::vector<std::string>{"Error,11,0"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].symbol, "x@12");
  EXPECT_EQ(got[0].atom, 13);
  EXPECT_EQ(got[1].symbol, "x@12");
  // A defined symbol ends the placeholder, and the third price shows that decoding stayed in step.
  EXPECT_EQ(got[2].symbol, "eABC");
  EXPECT_EQ(got[2].msg.coreData.Trade.Price, 102);
}

TEST(Messages, UnknownOptionRootGivesErrorTenAndAPlaceholderRoot) {
  // Nothing is defined on this tape, so option 3 on symbol 40 has no known root.
  Tape t;
  MsgHeader h = H(1);
  h.listed = 1;
  h.symbol = 40;
  h.option = 3;
  h.session = kSession;
  t.m.header(h);
  t.m.trade(Trade(100));
  Harness hr;
  const std::vector<Seen> got = Decode(t, hr);
  // Only the first error is pinned; any later ones are not checked.
  ASSERT_FALSE(hr.Errors().empty());
  EXPECT_EQ(hr.Errors().front(), "Error,10,0");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].symbol, "o@TMP");
  // The placeholder root still gets an option header.
  EXPECT_NE(got[0].msg.coreHeader.pqvOptionHdr, nullptr);
}

TEST(Messages, ListedExchange96EndsTheFrame) {
  Tape t;
  t.Define(1, 5, "eABC");
  // This frame holds only the definition, so the good trade and the bad header share the next
  // frame.
  t.Frame();
  MsgHeader h = H(1);
  h.listed = 1;
  h.symbol = 5;
  h.session = kSession;
  t.m.header(h);
  t.m.trade(Trade(100));
  MsgHeader bad = H(1);
  bad.listed = 96;
  t.m.header(bad);
  t.m.payload().failAt(9);
  Harness hr;
  // The callback answers 77 to the error-9 status and 0 to everything else; the run ends with
  // Status -1 and StatusData holding that 77.
  hr.answer = [](const Seen& x) { return x.status.rfind("Error,9", 0) == 0 ? 77 : 0; };
  const std::vector<Seen> got = Decode(t, hr);
  ASSERT_EQ(hr.Errors(), std::vector<std::string>{"Error,9,0"});
  // Only the trade before the bad header is delivered.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hr.s->system.Status, -1);
  EXPECT_EQ(hr.s->system.StatusData, 77);
}

TEST(Messages, SpareBitAfterTheLastMessageIsErrorFour) {
  Tape t;
  t.Define(1, 5, "eABC");
  t.Frame();
  MsgHeader h = H(1);
  h.listed = 1;
  h.symbol = 5;
  h.session = kSession;
  t.m.header(h);
  t.m.trade(Trade(100));
  // One spare bit after the whole trade, so the content does not end at the frame's last bit.
  t.m.payload().bits.put(1, 1);
  t.m.payload().failAt(4);
  Harness hr;
  const std::vector<Seen> got = Decode(t, hr);
  EXPECT_EQ(hr.Errors(), std::vector<std::string>{"Error,4,0"});
  ASSERT_EQ(got.size(), 1u);  // the message before it was whole
}

TEST(Messages, CallbackStopOnATradeEndsTheRun) {
  Tape t;
  t.Define(1, 5, "eABC");
  MsgHeader h = H(1);
  h.listed = 1;
  h.symbol = 5;
  h.session = kSession;
  t.m.header(h);
  t.m.trade(Trade(100));
  t.m.header(H(1));
  t.m.trade(Trade(101));
  Harness hr;
  // A nonzero answer stops the run: the first trade answers 9, so the second is never delivered,
  // and 9 lands in StatusData with Status -1.
  hr.answer = [](const Seen& x) { return x.type == QvMSG_TRADE ? 9 : 0; };
  const std::vector<Seen> got = Decode(t, hr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hr.s->system.Status, -1);
  EXPECT_EQ(hr.s->system.StatusData, 9);
}

}  // namespace
