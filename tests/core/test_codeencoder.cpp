// The code tables' write side: value sequences encoded by EncodeSymbol and read back by
// DecodeSymbol with the two tables equal after every value, the hand-worked codes, the encoding
// table's set-up, the width review (its branches forced by chosen runs, its choices on set
// statistics, the counters a rule is given) and the copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decoder/core/tape/QvBitWriter.h"
#include "decoder/core/tape/QvCodeEncoder.h"
#include "decoder/core/tape/QvCodeTable.h"

namespace {

std::string Clean(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c == '0' || c == '1') s += c;
  return s;
}

std::vector<uint32_t> g_events;
void Record(CodeTable*, uint32_t event) { g_events.push_back(event); }

uint32_t Neg(uint32_t v) { return 0u - v; }

CodeTableDef Def(uint32_t W, uint32_t capacity, uint32_t E, int k = -1) {
  CodeTableDef d;
  d.W = W;
  d.capacity = capacity;
  d.E = E;
  if (k >= 0) {
    d.P = 4;
    d.k = uint32_t(k);
  }
  return d;
}

// The table as it stands after a value: its fields and its whole list, and the bits written.
struct Snapshot {
  CodeTable fields;
  std::vector<uint32_t> list;
  size_t bits;
};
Snapshot Snap(const QvCodeEncoder& e, const QvBitWriter& w) {
  Snapshot s{e.table, std::vector<uint32_t>(e.table.symbols, e.table.symbols + e.table.capacity), w.Bits()};
  s.fields.symbols = nullptr;
  return s;
}

// False (with a failure for each difference) when the reader's table differs.
bool SameTable(const CodeTable& t, const Snapshot& s) {
  const CodeTable& m = s.fields;
  bool same = true;
  auto field = [&](const char* name, uint32_t read, uint32_t written) {
    if (read == written) return;
    ADD_FAILURE() << name << ": read " << read << ", written " << written;
    same = false;
  };
  field("repeat", t.repeat, m.repeat);
  field("W", t.W, m.W);
  field("k", t.k, m.k);
  field("k counter", t.kCounter, m.kCounter);
  field("ranked fill", t.rankedFill, m.rankedFill);
  field("overflow fill", t.overflowFill, m.overflowFill);
  field("R", t.R, m.R);
  field("E", t.E, m.E);
  field("bound", t.bound, m.bound);
  field("sign mode", t.signMode, m.signMode);
  field("P", t.P, m.P);
  field("capacity", t.capacity, m.capacity);
  for (uint32_t i = 0; same && i < t.capacity; ++i) field("entry", t.symbols[i], s.list[i]);
  return same;
}

// Records, value by value, what was written and the table after it; then reads the stream back.
class Recorder {
 public:
  void Note(const QvCodeEncoder& e, const QvBitWriter& w, uint32_t value) {
    values_.push_back(value);
    after_.push_back(Snap(e, w));
  }
  // Loads the definition at the stream's start and reads every value, comparing the value, the
  // position and the table with what was recorded after it.
  void ReadBack(const QvBitWriter& w) const {
    const std::vector<uint8_t> bytes = w.Data();
    const uint32_t limit = uint32_t(w.Bits());
    g_events.clear();
    CodeTable t{};
    InitCodeTable(&t);
    uint32_t pos = 0;
    ASSERT_TRUE(LoadCodeTable(&t, bytes.data(), &pos, limit, Record));
    size_t i = 0;
    for (; i < values_.size(); ++i) {
      SCOPED_TRACE("value " + std::to_string(i));
      const uint32_t v = DecodeSymbol(&t, bytes.data(), &pos, limit);
      EXPECT_EQ(v, values_[i]);
      EXPECT_EQ(pos, after_[i].bits);
      if (v != values_[i] || pos != after_[i].bits || !SameTable(t, after_[i])) break;
    }
    if (i == values_.size()) {
      EXPECT_EQ(pos, limit);
    }
    EXPECT_TRUE(g_events.empty());
    FreeCodeTableSymbols(&t);
  }
  size_t size() const { return values_.size(); }

 private:
  std::vector<uint32_t> values_;
  std::vector<Snapshot> after_;
};

// ---------------------------------------------------------------------------------------------
// Value sequences through EncodeSymbol, read back by DecodeSymbol

struct Sequence {
  const char* name;
  CodeTableDef def;
  std::vector<uint32_t> values;
  std::set<EncodeCode> reaches;  // codes the sequence must go through
  int kAtLeast = -1;             // k must reach this at some value
  int kEndsAtMost = -1;          // and end at most at this
  int signModeReaches = -1;      // a sign mode the table must reach
};

// Values v, v + step, ... (count of them).
std::vector<uint32_t> Steps(uint32_t v, uint32_t step, uint32_t count) {
  std::vector<uint32_t> r;
  for (uint32_t i = 0; i < count; ++i) r.push_back(v + i * step);
  return r;
}
std::vector<uint32_t> Join(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// The values repeated `times` times in order.
std::vector<uint32_t> Cycle(const std::vector<uint32_t>& values, uint32_t times) {
  std::vector<uint32_t> r;
  for (uint32_t i = 0; i < times; ++i) r.insert(r.end(), values.begin(), values.end());
  return r;
}

// Multiplied by 0x9E3779B1 these give 1: values i * kTagInverse all share the one-byte tag of 0
// (the top byte of the product), which also fills the unused entries.
constexpr uint32_t kTagInverse = 0x0E8B2F51u;

std::vector<Sequence> Sequences() {
  using C = EncodeCode;
  std::vector<Sequence> s;
  // Repeats: the front value again with one bit after an index-0 read, a value at rank 1 moving
  // to the front, the repeat bit 1 before another index.
  s.push_back({"repeats_and_ranks",
               Def(3, 0, 2, 4),
               {5, 5, 5, 5, 7, 5, 7, 7, 7, 9, 7, 5, 9, 9, 0, 0, 5},
               {C::LiteralA, C::Index, C::Repeat}});
  // Width 1: only the front value has an index; every other value is an overflow access (the
  // value moving into the single ranked slot) or a literal.
  s.push_back({"width_one_overflow", Def(1, 0, 4), Cycle({10, 20, 30, 40, 10, 10}, 6), {C::Index, C::Overflow, C::LiteralA}});
  // Nine values on three ranks and eight overflow slots: hits in the overflow part past the last
  // ranked slot move the entries between one place up.
  s.push_back({"overflow_past_the_ranks", Def(2, 0, 8), Cycle(Steps(100, 3, 9), 5), {C::Overflow, C::LiteralA, C::Index}});
  // Three ranked and two overflow slots: 6 and 5 come back from the overflow part, 2 dropped out
  // of a full one and comes back as a literal, 1 is still ranked.
  s.push_back({"overflow_drops_out",
               Def(2, 0, 2),
               Join({Steps(1, 1, 7), {6, 5, 2, 3, 1}}),
               {C::LiteralA, C::Overflow, C::Index}});
  // Sign modes: -5 in mode 0 is a type B literal (mode 8); then type A literals with a sign bit,
  // negative ones moving the mode up to 16 (literals negative without a sign), where a positive
  // value is a type B literal again (mode 8).
  s.push_back({"both_literal_types_and_signs",
               Def(2, 0, 2, 4),
               Join({{Neg(5), 9, Neg(12), 3}, Steps(Neg(20), uint32_t(-1), 9), {Neg(40), Neg(41), 77, Neg(78), 0, 2}}),
               {C::LiteralB, C::LiteralA},
               -1,
               -1,
               16});
  // k adaptation: large values raise k (a counter of one step of hysteresis each way), small
  // ones bring it down again.
  s.push_back({"k_adaptation",
               Def(1, 0, 0, 3),
               Join({Steps(1000, 977, 12), Steps(1u << 20, 12345, 6), Cycle({1, 0, 2, 1, 3}, 6)}),
               {C::LiteralA},
               12,
               4});
  // A wide table: hits at ranks past the first eight are found through the one-byte tags; the
  // values all share one tag, so every match is checked against the value itself.
  {
    std::vector<uint32_t> v;
    for (uint32_t i = 1; i <= 40; ++i) v.push_back(i * kTagInverse);
    std::vector<uint32_t> picks;
    std::mt19937 rng(3);
    for (int i = 0; i < 400; ++i) picks.push_back(v[rng() % v.size()]);
    // Then one value over and over: it climbs one rank per hit to the front, then repeats.
    s.push_back({"far_ranks_by_tag",
                 Def(6, 0, 8),
                 Join({v, picks, {0, 0}, std::vector<uint32_t>(45, v[5])}),
                 {C::LiteralA, C::Index, C::Repeat}});
  }
  // The list starts with zeros: 0 is the front value of a fresh table.
  s.push_back({"zeros_of_a_fresh_list", Def(2, 0, 3), {0, 0, 0, 1, 0, 1, 1}, {C::Index, C::Repeat, C::LiteralA}});
  return s;
}

TEST(EncodeSymbolSequences, ReadBackValueByValueWithTheSameTable) {
  for (const Sequence& c : Sequences()) {
    SCOPED_TRACE(c.name);
    QvCodeEncoder enc;
    QvBitWriter w;
    ASSERT_TRUE(DefineEncodingTable(&enc, &w, c.def));
    Recorder rec;
    std::set<EncodeCode> seen;
    int kMax = enc.table.k, modeMax = enc.table.signMode;
    for (uint32_t v : c.values) {
      const EncodeCode code = EncodeSymbol(&enc, &w, v);
      ASSERT_NE(code, EncodeCode::Failed);
      seen.insert(code);
      kMax = std::max<int>(kMax, enc.table.k);
      modeMax = std::max<int>(modeMax, enc.table.signMode);
      rec.Note(enc, w, v);
    }
    for (EncodeCode code : c.reaches) {
      EXPECT_TRUE(seen.count(code)) << "code " << int(code) << " not reached";
    }
    if (c.kAtLeast >= 0) {
      EXPECT_GE(kMax, c.kAtLeast);
    }
    if (c.kEndsAtMost >= 0) {
      EXPECT_LE(enc.table.k, c.kEndsAtMost);
    }
    if (c.signModeReaches >= 0) {
      EXPECT_EQ(modeMax, c.signModeReaches);
    }
    rec.ReadBack(w);
  }
}

// ---------------------------------------------------------------------------------------------
// Hand-worked codes (the working of each string is in the reading side's tests)

TEST(CodeEncoderGoldens, WritesTheWorkedCodes) {
  {
    QvCodeEncoder enc;
    ASSERT_TRUE(LoadEncodingTable(&enc, Def(1, 0, 2, 3)));
    QvBitWriter w;
    for (uint32_t v : {5u, 9u, 5u, 5u, 0u}) EncodeSymbol(&enc, &w, v);
    EXPECT_EQ(w.Str(), Clean("1 0 0101 | 1 0 10001 | 1 1 0 | 0 | 1 1 10"));
  }
  {
    QvCodeEncoder enc;
    ASSERT_TRUE(LoadEncodingTable(&enc, Def(3, 0, 1, 2)));
    QvBitWriter w;
    for (uint32_t v : {4u, 4u, 4u, 4u, 0u, 0u}) EncodeSymbol(&enc, &w, v);
    // The cheapest code: 4 at index 1 first, then repeats.
    EXPECT_EQ(w.Str(), Clean("111 0 1000 | 001 | 000 | 0 | 1 001 | 000"));
  }
  {
    QvCodeEncoder enc;
    ASSERT_TRUE(LoadEncodingTable(&enc, Def(2, 0, 2, 4)));
    QvBitWriter w;
    EXPECT_EQ(EncodeLiteral(&enc, &w, Neg(5), EncodeLiteralForm::B), EncodeCode::LiteralB);
    EXPECT_EQ(EncodeLiteral(&enc, &w, Neg(9), EncodeLiteralForm::A), EncodeCode::LiteralA);
    EXPECT_EQ(EncodeLiteral(&enc, &w, 2, EncodeLiteralForm::A), EncodeCode::LiteralA);
    EXPECT_EQ(w.Str(), Clean("11 1 1100 0 0101 | 11 0 10001 1 | 11 0 0010 0"));
    EXPECT_EQ(enc.table.signMode, 8);
    // A sign-bit mode has no type B literal: nothing is written.
    EXPECT_EQ(EncodeLiteral(&enc, &w, 3, EncodeLiteralForm::B), EncodeCode::Failed);
    EXPECT_EQ(w.Bits(), 29u);
  }
  {
    QvCodeEncoder enc;
    ASSERT_TRUE(LoadEncodingTable(&enc, Def(2, 0, 0)));
    QvBitWriter w;
    ASSERT_TRUE(EncodeWidthChange(&enc, &w, 3, 1));  // E + 4
    EncodeSymbol(&enc, &w, 0);                       // index 0 is not allowed now: the 0 at index 1
    EXPECT_EQ(w.Str(), Clean("11 1 111000 0010 | 001"));
  }
  {
    QvCodeEncoder enc;
    ASSERT_TRUE(LoadEncodingTable(&enc, Def(2, 4, 1, 1)));
    QvBitWriter w;
    ASSERT_TRUE(EncodeWidthAndOverflowChange(&enc, &w, 2, 5));
    EXPECT_EQ(w.Str(), Clean("11 1 1101 0001 0101"));
    EXPECT_EQ(enc.table.capacity, 8);
  }
  {
    QvCodeEncoder enc;
    ASSERT_TRUE(LoadEncodingTable(&enc, Def(1, 0, 0)));
    QvBitWriter w;
    EncodeSymbol(&enc, &w, 100);
    EncodeSymbol(&enc, &w, 100);
    ASSERT_TRUE(EncodeRedefinition(&enc, &w, Def(2, 3, 0)));
    EncodeSymbol(&enc, &w, 0);
    EXPECT_EQ(w.Str(), Clean("1 0 0 1100100 | 0 | 1 1 1101 | 0000011 0000010 0000011 0000000 | 00"));
  }
}

TEST(CodeEncoder, RequestsTheTablesCannotTakeWriteNothing) {
  QvCodeEncoder none;
  QvBitWriter w;
  EXPECT_EQ(EncodeSymbol(&none, &w, 1), EncodeCode::Failed);  // no model yet
  EXPECT_EQ(EncodeLiteral(&none, &w, 1), EncodeCode::Failed);
  EXPECT_FALSE(EncodeWidthChange(&none, &w, 2));

  QvCodeEncoder enc;
  ASSERT_TRUE(LoadEncodingTable(&enc, Def(2, 0, 8)));
  EXPECT_FALSE(EncodeWidthChange(&enc, &w, 0));
  EXPECT_FALSE(EncodeWidthChange(&enc, &w, 17));
  EXPECT_FALSE(EncodeWidthChange(&enc, &w, 16));  // 65,535 + 8
  EXPECT_FALSE(EncodeWidthAndOverflowChange(&enc, &w, 3, 65530));
  EXPECT_FALSE(EncodeRedefinition(&enc, &w, Def(17, 0, 0)));
  EXPECT_FALSE(LoadEncodingTable(&enc, Def(2, 0, 0, 0)));  // k 0
  EXPECT_FALSE(DefineEncodingTable(&enc, &w, Def(1, 70000, 0)));
  EXPECT_EQ(w.Bits(), 0u);

  // Width 0: the front value only, without bits; anything else fails.
  QvCodeEncoder zero;
  ASSERT_TRUE(DefineEncodingTable(&zero, &w, Def(0, 0, 0)));
  const size_t defBits = w.Bits();
  Recorder rec;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(EncodeSymbol(&zero, &w, 0), EncodeCode::Index);
    rec.Note(zero, w, 0);
  }
  EXPECT_EQ(w.Bits(), defBits);
  EXPECT_EQ(EncodeSymbol(&zero, &w, 1), EncodeCode::Failed);
  EXPECT_FALSE(EncodeString(&zero, &w, "a"));
  EXPECT_EQ(EncodeLiteral(&zero, &w, 1), EncodeCode::Failed);
  EXPECT_FALSE(EncodeWidthChange(&zero, &w, 2));
  EXPECT_EQ(w.Bits(), defBits);
  rec.ReadBack(w);
}

// ---------------------------------------------------------------------------------------------
// The encoding table's set-up

TEST(EncodingTable, SetUpWritesItsDefinition) {
  struct Case {
    uint32_t maxWidth, startWidth, k;
    const char* bits;  // P, W, capacity, E (and k) in EG6
    uint32_t capacity;
  } cases[] = {
      // P 3, W 1, capacity 264 (110 00001000: 192 + 72), E 8.
      {8, 1, 0, "0000011 0000001 110 01001000 0001000", 264},
      // P 4, W 2, capacity 520 (1110 001001000: 448 + 72), E 8, k 4.
      {9, 2, 4, "0000100 0000010 1110 001001000 0001000 0000100", 520},
      // P 3, W 1, capacity 10, E 8.
      {1, 1, 0, "0000011 0000001 0001010 0001000", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    QvCodeEncoder enc;
    QvBitWriter w;
    ASSERT_TRUE(SetUpEncodingTable(&enc, &w, c.maxWidth, c.startWidth, c.k));
    EXPECT_EQ(w.Str(), Clean(c.bits));
    EXPECT_EQ(enc.table.W, c.startWidth);
    EXPECT_EQ(enc.table.E, 8);
    EXPECT_EQ(enc.table.capacity, c.capacity);
    EXPECT_EQ(enc.table.k, c.k ? c.k : 7);
    EXPECT_EQ(enc.table.stats, &enc.stats);
    EXPECT_EQ(enc.stats.maxWidth, c.maxWidth);
    EXPECT_EQ(enc.stats.period, 64);
    for (uint32_t i = 0; i < kEncoderWidths; ++i) EXPECT_EQ(enc.stats.averageCost[i], kEncoderNoData);
  }
  QvCodeEncoder enc;
  QvBitWriter w;
  EXPECT_FALSE(SetUpEncodingTable(&enc, &w, 10));
  EXPECT_FALSE(SetUpEncodingTable(&enc, &w, 0));
  EXPECT_FALSE(SetUpEncodingTable(&enc, &w, 4, 5));
  EXPECT_FALSE(SetUpEncodingTable(&enc, &w, 4, 0));
  EXPECT_FALSE(SetUpEncodingTable(&enc, &w, 8, 1, 32));
  EXPECT_EQ(w.Bits(), 0u);
}

TEST(EncodingTable, StringsWithTheTablesOwnReview) {
  // The default encoding table: width 1 growing up to 8, E 8, capacity 264, k 7.
  QvCodeEncoder enc;
  QvBitWriter w;
  ASSERT_TRUE(SetUpEncodingTable(&enc, &w));
  const char* texts[] = {"IBM", "MSFT", "", "AAPL", "IBM", "\xe9t\xe9", "MSFT", "IBM"};
  Recorder rec;
  for (int round = 0; round < 40; ++round) {
    for (const char* text : texts) {
      const std::string s(text);
      // One character at a time, as EncodeString writes them (the terminator included).
      for (size_t i = 0; i <= s.size(); ++i) {
        ASSERT_NE(EncodeSymbol(&enc, &w, uint8_t(s.c_str()[i])), EncodeCode::Failed);
        rec.Note(enc, w, uint8_t(s.c_str()[i]));
      }
    }
  }
  EXPECT_GT(enc.table.W, 1) << "a repeating alphabet widens the index";
  rec.ReadBack(w);

  // EncodeString writes exactly those codes.
  QvCodeEncoder a, b;
  QvBitWriter wa, wb;
  ASSERT_TRUE(SetUpEncodingTable(&a, &wa));
  ASSERT_TRUE(SetUpEncodingTable(&b, &wb));
  for (int round = 0; round < 40; ++round) {
    for (const char* text : texts) {
      ASSERT_TRUE(EncodeString(&a, &wa, text));
      for (const char* c = text;; ++c) {
        EncodeSymbol(&b, &wb, uint8_t(*c));
        if (*c == 0) break;
      }
    }
  }
  EXPECT_EQ(wa.Str(), wb.Str());
}

// ---------------------------------------------------------------------------------------------
// The width review: runs chosen to force each branch

// Encodes values one at a time and keeps what each review did: the width change escape it wrote
// (read back from the bits), or the period it set.
struct ReviewWatch {
  struct Change {
    uint32_t fromW, toW, escape, fromE, toE;  // escape: E + 1 or E + 2 as read from the bits
  };
  QvCodeEncoder enc;
  QvBitWriter w;
  Recorder rec;
  std::vector<Change> changes;
  std::vector<uint16_t> periods;  // the period after each review

  void Value(uint32_t v) {
    const bool due = enc.stats.values >= enc.reviewAt && !enc.midValue;
    const uint32_t W = enc.table.W, E = enc.table.E;
    const size_t at = w.Bits() + (enc.table.repeat ? 1 : 0);  // a repeat bit 1 first
    ASSERT_NE(EncodeSymbol(&enc, &w, v), EncodeCode::Failed);
    rec.Note(enc, w, v);
    if (!due) return;
    periods.push_back(enc.stats.period);
    if (enc.table.W == W) return;
    // The escape: W ones, a 1, G(0) of E + 1 or E + 2, then W' - 1 in 4 bits.
    const std::vector<uint8_t> bytes = w.Data();
    uint32_t pos = uint32_t(at), ones = 0, bit = 0, e = 0, w4 = 0;
    ASSERT_TRUE(CodeReadBits(bytes.data(), &pos, uint32_t(w.Bits()), W, &ones));
    ASSERT_EQ(ones, (1u << W) - 1);
    ASSERT_TRUE(CodeReadBits(bytes.data(), &pos, uint32_t(w.Bits()), 1, &bit));
    ASSERT_EQ(bit, 1u);
    ASSERT_TRUE(CodeReadGamma(bytes.data(), &pos, uint32_t(w.Bits()), 0, &e));
    ASSERT_TRUE(CodeReadBits(bytes.data(), &pos, uint32_t(w.Bits()), 4, &w4));
    ASSERT_EQ(w4 + 1, enc.table.W);
    changes.push_back({W, enc.table.W, e - E, E, enc.table.E});
  }
  void Values(const std::vector<uint32_t>& vs) {
    for (uint32_t v : vs) Value(v);
  }
};

TEST(EncoderWidthReview, PeriodLengthenedWhileGettingCheaper) {
  // Width 2, the widest. A period of new values (literals of about 20 bits) sets width 2's
  // average; width 1, estimated one bit cheaper, is not 199 cheaper. Then periods of mostly listed values with a few literals: cheaper than
  // the average, but escapes still cost more than three quarters of a bit per value, so each
  // lengthens the period by 64 and the width stays.
  ReviewWatch r;
  ASSERT_TRUE(SetUpEncodingTable(&r.enc, &r.w, 2, 2));
  r.Values(Steps(5000, 7919, 64));
  std::mt19937 rng(5);
  for (int i = 0; i < 64 + 128 + 192 + 1; ++i) r.Value(i % 4 == 3 ? 70000 + i : rng() % 3);
  ASSERT_GE(r.periods.size(), 4u);
  EXPECT_EQ(r.periods[0], 64);
  EXPECT_EQ(r.periods[1], 128);
  EXPECT_EQ(r.periods[2], 192);
  EXPECT_EQ(r.periods[3], 256);
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.enc.table.W, 2);
  r.rec.ReadBack(r.w);
}

TEST(EncoderWidthReview, WiderWithEscapeEPlusOne) {
  // Width 1 of up to 4: six values in turn are overflow accesses of 3 to 7 bits after the escape.
  // One bit wider is estimated cheaper by far more than 199 (they would be index hits): the
  // change is written as E + 1 (E stays 8).
  ReviewWatch r;
  ASSERT_TRUE(SetUpEncodingTable(&r.enc, &r.w, 4, 1));
  r.Values(Cycle({11, 22, 33, 44, 55, 66}, 12));
  ASSERT_FALSE(r.changes.empty());
  const ReviewWatch::Change c = r.changes[0];
  EXPECT_EQ(c.fromW, 1u);
  EXPECT_EQ(c.toW, 2u);
  EXPECT_EQ(c.escape, 1u);
  EXPECT_EQ(c.toE, 8u);
  EXPECT_NE(r.enc.stats.averageCost[0], kEncoderNoData);
  EXPECT_EQ(r.enc.stats.averageCost[1], kEncoderNoData);  // no period at width 2 yet
  r.rec.ReadBack(r.w);
}

TEST(EncoderWidthReview, NarrowerWithEscapeEPlusTwo) {
  // Width 2 of up to 3. A period of the front value alone gives width 2 an average of 200; then
  // eight values in turn are overflow accesses at width 2, escapes of more than five bits per
  // value, and width 3 was never tried: E + 1 to width 3. There, new values (literals) cost far
  // more than width 2's average: back to width 2, written as E + 2 with the four ranked slots
  // given up added to the overflow part (E 8 + 4 = 12).
  ReviewWatch r;
  ASSERT_TRUE(SetUpEncodingTable(&r.enc, &r.w, 3, 2));
  r.Values(std::vector<uint32_t>(64, 0));
  r.Values(Cycle(Steps(200, 1, 8), 8 * 4));
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].toW, 3u);
  EXPECT_EQ(r.changes[0].escape, 1u);
  r.Values(Steps(90000, 4099, 64 * 2));
  ASSERT_EQ(r.changes.size(), 2u);
  const ReviewWatch::Change c = r.changes[1];
  EXPECT_EQ(c.fromW, 3u);
  EXPECT_EQ(c.toW, 2u);
  EXPECT_EQ(c.escape, 2u);
  EXPECT_EQ(c.fromE, 8u);
  EXPECT_EQ(c.toE, 12u);
  r.rec.ReadBack(r.w);
}

// The review's choices on set statistics.
TEST(EncoderWidthReview, ChoicesOnSetStatistics) {
  struct Case {
    const char* name;
    uint32_t W, E;
    uint32_t maxWidth;
    // The period: values, hits, narrow hits, overflow hits, literals, literal bits, overflow bits.
    uint32_t values, hits, narrowHits, overflowHits, literals, literalBits, overflowBits;
    // Averages and weights set before (width - 1 -> value); unset: no data.
    std::vector<std::pair<uint32_t, uint32_t>> averages, weights;
    uint16_t period;
    uint32_t want, wantE;
    uint16_t periodAfter;
    uint16_t averageAfter, weightAfter;  // of width W
  };
  const Case cases[] = {
      // Cost 100 * (64 * 3 + 0) / 64 = 300 with no other data: one narrower is estimated at
      // 200 + 40 hits it cannot reach * 2 W = 6 bits = 575; one wider at 400. Stays.
      {"no_cheaper_width", 3, 8, 5, 64, 64, 24, 0, 0, 0, 0, {}, {}, 64, 3, 8, 64, 300, 64},
      // Cost 100 * (64 * 2 + 192) / 64 = 500, folded into an average of 700 over 64: 600. The
      // period was cheaper and above 275: lengthened to 192.
      {"lengthened", 2, 8, 4, 64, 48, 40, 0, 16, 192, 0, {{1, 700}}, {{1, 64}}, 128, 2, 8, 192, 600, 128},
      // Lengthening stops at 768.
      {"lengthened_to_768", 2, 8, 4, 64, 48, 40, 0, 16, 192, 0, {{1, 700}}, {{1, 64}}, 736, 2, 8, 768, 600, 128},
      // Overflow accesses of 4 bits after the escape: cost 100 * (64 + 320) / 64 = 600; one wider
      // estimated at 200 (no literals): 400 cheaper, widened with E + 1.
      {"wider_e_plus_1", 1, 8, 4, 64, 0, 0, 64, 0, 0, 320, {}, {}, 64, 2, 8, 64, 600, 64},
      // The same at the maximum width: nothing wider to take.
      {"at_the_maximum", 1, 8, 1, 64, 0, 0, 64, 0, 0, 320, {}, {}, 64, 1, 8, 64, 600, 64},
      // Half the values literals of 12 bits: cost 100 * (64 * 3 + 384) / 64 = 900. Width 2 has an
      // average of 500: 400 cheaper, narrowed, the overflow part taking the 4 ranked slots given
      // up (E + 2 to 12). (One wider is estimated at 1,000.)
      {"narrower_e_plus_2", 3, 8, 4, 64, 32, 32, 0, 32, 384, 0, {{1, 500}}, {{1, 500}}, 64, 2, 12, 64, 900, 64},
      // Only 199 cheaper: no change (width 3 is the widest).
      {"threshold", 3, 8, 3, 64, 32, 32, 0, 32, 384, 0, {{1, 701}}, {{1, 500}}, 64, 3, 8, 64, 900, 64},
      // Literals of 12 bits cost 500 at width 2; one wider is estimated at 600, one narrower at
      // 400 (not 199 cheaper). Escapes cost 3 bits per value and width 3 was never tried: tried.
      {"tries_an_untried_wider", 2, 8, 4, 64, 48, 48, 0, 16, 192, 0, {}, {}, 64, 3, 8, 64, 500, 64},
      // The same with width 3 tried before (and no cheaper): stays.
      {"tried_before", 2, 8, 4, 64, 48, 48, 0, 16, 192, 0, {{2, 600}}, {{2, 64}}, 64, 2, 8, 64, 500, 64},
      // Cost 100 * (128 + 320) / 64 = 700; width 3 has 250: widened, and the overflow part gives
      // back the 4 slots it took (12 to 8, E + 2). One narrower is estimated at 600.
      {"wider_gives_slots_back", 2, 12, 4, 64, 0, 0, 64, 0, 0, 320, {{2, 250}}, {{2, 64}}, 64, 3, 8, 64, 700, 64},
      // Weights are halved when they reach 9,216 (6,144 at width 1).
      {"weight_halved", 2, 8, 4, 64, 64, 64, 0, 0, 0, 0, {{1, 200}}, {{1, 9152}}, 64, 2, 8, 64, 200, 4608},
      {"weight_halved_width_1", 1, 8, 4, 64, 64, 64, 0, 0, 0, 0, {{0, 100}}, {{0, 6080}}, 64, 1, 8, 64, 100, 3072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderStats s{};
    ResetEncoderStats(&s);
    s.maxWidth = uint8_t(c.maxWidth);
    s.period = c.period;
    s.values = c.values;
    s.hits = c.hits;
    s.narrowHits = c.narrowHits;
    s.overflowHits = c.overflowHits;
    s.literals = c.literals;
    s.literalBits = c.literalBits;
    s.overflowBits = c.overflowBits;
    for (const auto& [i, v] : c.averages) s.averageCost[i] = uint16_t(v);
    for (const auto& [i, v] : c.weights) s.weight[i] = uint16_t(v);
    CodeTable t{};
    t.W = uint8_t(c.W);
    t.R = uint16_t((1u << c.W) - 1);
    t.E = uint16_t(c.E);
    uint32_t newE = c.E;
    EXPECT_EQ(ReviewEncoderWidth(&s, &t, &newE), c.want);
    EXPECT_EQ(newE, c.wantE);
    EXPECT_EQ(s.period, c.periodAfter);
    EXPECT_EQ(s.averageCost[c.W - 1], c.averageAfter);
    EXPECT_EQ(s.weight[c.W - 1], c.weightAfter);
  }
}

// A rule of the caller's gets the period's counters, and its choice goes out as the escape.
std::vector<EncoderStats> g_seen;
uint32_t WiderOnce(EncoderStats* s, const CodeTable* t, uint32_t*) {
  g_seen.push_back(*s);
  return t->W == 2 ? 3 : t->W;
}

TEST(EncoderWidthReview, ARuleOfTheCallersGetsThePeriodsCounters) {
  g_seen.clear();
  QvCodeEncoder enc;
  QvBitWriter w;
  ASSERT_TRUE(DefineEncodingTable(&enc, &w, Def(2, 40, 2, 5)));
  SetEncoderReview(&enc, 6, WiderOnce);
  Recorder rec;
  // 64 values; the counts expected, worked from the bits each value took.
  uint32_t hits = 0, narrow = 0, overflow = 0, literals = 0, literalBits = 0, overflowBits = 0;
  std::mt19937 rng(9);
  std::vector<uint32_t> recent = {1, 2, 3};
  for (int i = 0; i < 64; ++i) {
    const uint32_t v = rng() % 3 ? recent[rng() % 3] : 100 + rng() % 50;
    if (rng() % 4 == 0) recent[rng() % 3] = v;
    const size_t before = w.Bits();
    const uint32_t pre = enc.table.repeat;
    const EncodeCode code = EncodeSymbol(&enc, &w, v);
    rec.Note(enc, w, v);
    const uint32_t after = uint32_t(w.Bits() - before);
    switch (code) {
      case EncodeCode::Repeat:
        ++hits;
        ++narrow;
        break;
      case EncodeCode::Index:
        ++hits;
        if (enc.table.symbols[0] == v && enc.table.repeat) ++narrow;  // index 0 (rank 0 of width 1)
        break;
      case EncodeCode::Overflow:
        ++overflow;
        overflowBits += after - pre - 2;
        break;
      default:
        ++literals;
        literalBits += after - pre - 2;
        break;
    }
  }
  EXPECT_TRUE(g_seen.empty());
  EncodeSymbol(&enc, &w, 1);  // the review is due before this value
  rec.Note(enc, w, 1);
  ASSERT_EQ(g_seen.size(), 1u);
  const EncoderStats& s = g_seen[0];
  EXPECT_EQ(s.values, 64u);
  EXPECT_EQ(s.hits, hits);
  EXPECT_EQ(s.narrowHits, narrow);
  EXPECT_EQ(s.overflowHits, overflow);
  EXPECT_EQ(s.literals, literals);
  EXPECT_EQ(s.literalBits, literalBits);
  EXPECT_EQ(s.overflowBits, overflowBits);
  EXPECT_GT(overflow, 0u);
  EXPECT_GT(literals, 0u);
  EXPECT_EQ(enc.table.W, 3);
  EXPECT_EQ(enc.stats.values, 1u);  // a new period
  rec.ReadBack(w);
}

// ---------------------------------------------------------------------------------------------
// Round trips of random streams with random prefixes

uint32_t RandomValue(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0:
      return rng() % 16;
    case 1:
      return rng() % 5000;
    case 2:
      return rng();
    case 3:
      return 0u - (rng() % 300);
    default:
      return uint32_t(1) << (rng() % 32);
  }
}

TEST(CodeTableRoundTrip, RandomStreamsWithPrefixesAndReviews) {
  struct Shape {
    const char* name;
    uint32_t W, capacity, E;
    int k;
    uint32_t maxW;  // widest width change
  };
  const Shape shapes[] = {
      {"w1_e0", 1, 0, 0, -1, 4},    {"w1_e8", 1, 264, 8, -1, 9},      {"w2_small_capacity", 2, 1, 2, 3, 6},
      {"w3_k1", 3, 0, 5, 1, 8},     {"w4_k12", 4, 40, 1, 12, 9},      {"w8_default", 8, 264, 8, -1, 9},
      {"w9_k31", 9, 0, 30, 31, 10}, {"w12_wide", 12, 100, 3, 20, 12},
  };
  for (const Shape& sh : shapes) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(sh.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed * 7919 + sh.W);
      CodeTableDef def = Def(sh.W, sh.capacity, sh.E, sh.k);
      if (sh.k >= 0) {
        def.P = 4 + seed % 3;  // some definitions carry skipped values
        def.extra = {uint32_t(rng() % 1000), 70000};
      }
      QvCodeEncoder enc;
      QvBitWriter w;
      ASSERT_TRUE(DefineEncodingTable(&enc, &w, def));
      // Seeds 3 and 4 also review: the table's own rule (up to 9) or a rule that swings the width.
      if (seed == 3) SetEncoderReview(&enc, sh.maxW < 9 ? sh.maxW : 9);
      if (seed == 4)
        SetEncoderReview(&enc, sh.maxW, [](EncoderStats* s, const CodeTable* t, uint32_t*) -> uint32_t {
          return s->literals * 3 > s->values && t->W < s->maxWidth ? t->W + 1u : t->W > 1 ? t->W - 1u : t->W;
        });
      Recorder rec;
      std::vector<uint32_t> hot;
      for (int i = 0; i < 12; ++i) hot.push_back(RandomValue(rng));
      std::set<EncodeCode> seen;
      for (int i = 0; i < 3000; ++i) {
        const uint32_t roll = rng() % 1000;
        if (roll < 40) {
          ASSERT_TRUE(EncodeWidthChange(&enc, &w, 1 + rng() % sh.maxW, rng() % 3 == 0 ? 1 + rng() % 3 : 0));
        } else if (roll < 60) {
          ASSERT_TRUE(EncodeWidthAndOverflowChange(&enc, &w, 1 + rng() % sh.maxW, rng() % 40));
        } else if (roll < 65) {
          CodeTableDef d = Def(1 + rng() % sh.maxW, rng() % 600, rng() % 20, rng() % 2 ? int(1 + rng() % 31) : -1);
          ASSERT_TRUE(EncodeRedefinition(&enc, &w, d));
        }
        uint32_t v;
        if (roll >= 65 && roll < 110) {
          v = RandomValue(rng);
          const uint32_t mode = enc.table.signMode;
          auto form = EncodeLiteralForm(rng() % 3);
          if (form == EncodeLiteralForm::B && mode != 0 && mode != 16) form = EncodeLiteralForm::A;
          const EncodeCode code = EncodeLiteral(&enc, &w, v, form);
          ASSERT_NE(code, EncodeCode::Failed);
          seen.insert(code);
        } else {
          if (roll < 200) {
            v = RandomValue(rng);
          } else if (roll < 300) {
            v = enc.table.symbols[0];
          } else {
            // The hot set drifts so that the list keeps moving.
            if (rng() % 50 == 0) hot[rng() % hot.size()] = RandomValue(rng);
            v = hot[rng() % hot.size()];
          }
          const EncodeCode code = EncodeSymbol(&enc, &w, v);
          ASSERT_NE(code, EncodeCode::Failed);
          seen.insert(code);
        }
        rec.Note(enc, w, v);
      }
      EXPECT_EQ(seen.size(), 5u) << "every kind of code";
      rec.ReadBack(w);
    }
  }
}

// A wide table narrowed and widened again over a long list: the reader's width change takes a
// set-based duplicate check there. Held to a plain model of the change after each widening.
struct PlainModel {
  std::vector<uint32_t> list;
  uint32_t W, R, E, rankedFill, overflowFill, bound;
  explicit PlainModel(const CodeTable& t)
      : list(t.symbols, t.symbols + t.capacity),
        W(t.W),
        R(t.R),
        E(t.E),
        rankedFill(t.rankedFill),
        overflowFill(t.overflowFill),
        bound(t.bound) {}
  // The wider width change as the format describes it.
  void Widen(uint32_t newW) {
    const uint32_t R2 = (1u << newW) - 1;
    if (R2 + E > list.size()) list.resize(R2 + E, 0);
    uint32_t used = rankedFill + overflowFill, i = used;
    for (; i < bound && used < R2 + E; ++i) {
      const uint32_t x = list[i];
      if (x == 0) continue;
      bool dup = false;
      for (uint32_t j = 0; j < used && !dup; ++j) dup = list[j] == x;
      if (dup) {
        list[i] = 0;
        continue;
      }
      if (i != used) {
        list[used] = x;
        list[i] = 0;
      }
      ++used;
    }
    rankedFill = used < R2 ? used : R2;
    overflowFill = used - rankedFill;
    if (i >= bound) bound = R2 + E;
    W = newW;
    R = R2;
  }
};

TEST(CodeTableRoundTrip, LargeWidthChangesMatchThePlainModel) {
  std::mt19937 rng(42);
  QvCodeEncoder enc;
  QvBitWriter w;
  ASSERT_TRUE(DefineEncodingTable(&enc, &w, Def(12, 0, 40)));
  Recorder rec;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 5000; ++i) {
      const uint32_t v = rng() % 3000;  // many repeats, so duplicates lie beyond the used part
      EncodeLiteral(&enc, &w, v, EncodeLiteralForm::A);
      rec.Note(enc, w, v);
    }
    ASSERT_TRUE(EncodeWidthChange(&enc, &w, 2));
    uint32_t v = rng() % 3000;
    EncodeSymbol(&enc, &w, v);
    rec.Note(enc, w, v);
    PlainModel plain(enc.table);
    plain.Widen(12);
    ASSERT_TRUE(EncodeWidthChange(&enc, &w, 12));
    EXPECT_EQ(std::vector<uint32_t>(enc.table.symbols, enc.table.symbols + enc.table.capacity), plain.list);
    EXPECT_EQ(enc.table.rankedFill, plain.rankedFill);
    EXPECT_EQ(enc.table.overflowFill, plain.overflowFill);
    EXPECT_EQ(enc.table.bound, plain.bound);
    v = rng() % 3000;
    EncodeSymbol(&enc, &w, v);
    rec.Note(enc, w, v);
  }
  rec.ReadBack(w);
}

// ---------------------------------------------------------------------------------------------
// Copies

TEST(CodeEncoder, CopyCodeTableAndStatsTakesTheModelAndTheStatistics) {
  QvCodeEncoder src;
  QvBitWriter w;
  ASSERT_TRUE(SetUpEncodingTable(&src, &w, 6, 2, 5));
  for (uint32_t v : Steps(3, 1000, 70)) EncodeSymbol(&src, &w, v);  // a review went by
  ASSERT_NE(src.stats.averageCost[1], kEncoderNoData);

  QvCodeEncoder dst;
  ASSERT_TRUE(LoadEncodingTable(&dst, Def(1, 0, 0)));
  ASSERT_TRUE(CopyCodeTableAndStats(&dst.table, &src.table));
  EXPECT_EQ(dst.table.W, src.table.W);
  EXPECT_EQ(dst.table.k, src.table.k);
  EXPECT_EQ(dst.table.kCounter, src.table.kCounter);
  EXPECT_EQ(dst.table.rankedFill, src.table.rankedFill);
  EXPECT_EQ(dst.table.E, src.table.E);
  EXPECT_EQ(dst.table.capacity, src.table.capacity);
  EXPECT_EQ(dst.table.symbols[1], 0u);  // the list is not copied
  EXPECT_EQ(dst.table.stats, &dst.stats);
  EXPECT_EQ(dst.stats.averageCost[1], src.stats.averageCost[1]);
  EXPECT_EQ(dst.stats.values, src.stats.values);
  EXPECT_EQ(dst.stats.maxWidth, 6);

  // A source without statistics resets the table's own.
  CodeTable plain{};
  InitCodeTable(&plain);
  plain.stats = nullptr;
  ASSERT_TRUE(CopyCodeTable(&plain, &src.table));
  plain.stats = nullptr;
  ASSERT_TRUE(CopyCodeTableAndStats(&dst.table, &plain));
  EXPECT_EQ(dst.stats.averageCost[1], kEncoderNoData);
  EXPECT_EQ(dst.stats.values, 0u);
  EXPECT_EQ(dst.stats.period, 64);
  // A table without statistics takes the model only.
  ASSERT_TRUE(CopyCodeTableAndStats(&plain, &src.table));
  EXPECT_EQ(plain.stats, nullptr);
  EXPECT_EQ(plain.W, src.table.W);
  FreeCodeTableSymbols(&plain);
}

TEST(CodeEncoder, CopiedEncodersWriteAlike) {
  QvCodeEncoder a;
  QvBitWriter wa;
  ASSERT_TRUE(SetUpEncodingTable(&a, &wa));
  std::mt19937 rng(1);
  for (int i = 0; i < 500; ++i) EncodeSymbol(&a, &wa, rng() % 40);
  QvCodeEncoder b(a);
  QvCodeEncoder c;
  c = a;
  QvCodeEncoder moved(a);
  QvCodeEncoder d(std::move(moved));
  EXPECT_EQ(b.table.stats, &b.stats);
  EXPECT_EQ(d.table.stats, &d.stats);
  QvBitWriter wb, wc, wd, wa2;
  for (int i = 0; i < 500; ++i) {
    const uint32_t v = rng() % 60;
    EncodeSymbol(&a, &wa2, v);
    EncodeSymbol(&b, &wb, v);
    EncodeSymbol(&c, &wc, v);
    EncodeSymbol(&d, &wd, v);
  }
  EXPECT_EQ(wb.Str(), wa2.Str());
  EXPECT_EQ(wc.Str(), wa2.Str());
  EXPECT_EQ(wd.Str(), wa2.Str());
}

}  // namespace
