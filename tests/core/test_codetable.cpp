// Adaptive code tables: the codes, definitions and every table transition against hand-worked
// bit strings (the working is in the comments) and failure events. The write side's encoder has
// its own tests (test_codeencoder.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decoder/core/tape/QvBitWriter.h"
#include "decoder/core/tape/QvCodeEncoder.h"
#include "decoder/core/tape/QvCodeTable.h"

namespace {

// A bit string written as "0101 ..." (spaces and '|' are only for reading) as exactly sized bytes.
struct BitString {
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
};
BitString Parse(const std::string& text) {
  BitString b;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (b.bits % 8 == 0) b.bytes.push_back(0);
    if (c == '1') b.bytes.back() = uint8_t(b.bytes.back() | (0x80u >> (b.bits % 8)));
    ++b.bits;
  }
  return b;
}
std::string Clean(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c == '0' || c == '1') s += c;
  return s;
}

// Failure events as the callback saw them.
struct Event {
  CodeTable* table;
  uint32_t event;
};
std::vector<Event> g_events;
void Record(CodeTable* table, uint32_t event) { g_events.push_back({table, event}); }

std::vector<uint32_t> Events() {
  std::vector<uint32_t> e;
  for (const Event& x : g_events) e.push_back(x.event);
  return e;
}

// Loads a table from a definition written with the write side (its EG6 code is pinned by the
// golden codes below).
void Define(CodeTable* t, uint32_t W, uint32_t cap, uint32_t E, int k = -1) {
  CodeTableDef def;
  def.W = W;
  def.capacity = cap;
  def.E = E;
  if (k >= 0) {
    def.P = 4;
    def.k = uint32_t(k);
  }
  QvBitWriter w;
  WriteCodeTableDefinition(&w, def);
  std::vector<uint8_t> bytes = w.Data();
  uint32_t pos = 0;
  InitCodeTable(t);
  ASSERT_TRUE(LoadCodeTable(t, bytes.data(), &pos, uint32_t(w.Bits()), Record));
  ASSERT_EQ(pos, w.Bits());
}

class CodeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    table_.failure = nullptr;
    InitCodeTable(&table_);
  }
  void TearDown() override { FreeCodeTableSymbols(&table_); }
  CodeTable table_{};
};

// ---------------------------------------------------------------------------------------------
// Golden codes

struct GammaCase {
  unsigned k;
  uint32_t value;
  const char* bits;
};
// G(k): a 0 and k bits, or m ones, a 0 and k + m - 1 bits b for 2^(k+m-1) + b.
const GammaCase kGamma[] = {
    {0, 0, "0"},
    {0, 1, "10"},       // m = 1: 2^0 + (0 bits)
    {0, 2, "110 0"},    // m = 2: 2^1 + 0
    {0, 3, "110 1"},    // m = 2: 2^1 + 1
    {0, 4, "1110 00"},  // m = 3: 2^2 + 0
    {0, 7, "1110 11"},
    {3, 0, "0 000"},
    {3, 7, "0 111"},
    {3, 8, "10 000"},  // m = 1: 2^3 + 0 in 3 bits
    {3, 15, "10 111"},
    {3, 16, "110 0000"},  // m = 2: 2^4 + 0 in 4 bits
    {3, 31, "110 1111"},
    {5, 31, "0 11111"},
    {5, 32, "10 00000"},
    {5, 100, "110 100100"},  // m = 2: 2^6 = 64, b = 36 in 6 bits
    {7, 127, "0 1111111"},
    {7, 128, "10 0000000"},
    {7, 300, "110 00101100"},                                 // m = 2: 2^8 = 256, b = 44 in 8 bits
    {31, 0xC0000000u, "10 1000000000000000000000000000000"},  // 2^31 + 2^30 in 31 bits
    {0, 0x80000000u, "11111111111111111111111111111111 0 0000000000000000000000000000000"},
};

TEST(CodeTableCodes, GammaGoldens) {
  for (const GammaCase& c : kGamma) {
    SCOPED_TRACE(c.bits);
    QvBitWriter w;
    ASSERT_TRUE(w.Gamma(c.value, c.k));
    EXPECT_EQ(w.Str(), Clean(c.bits));
    EXPECT_EQ(CodeGammaBits(c.value, c.k), Clean(c.bits).size());
    BitString b = Parse(c.bits);
    uint32_t pos = 0, v = 99;
    ASSERT_TRUE(CodeReadGamma(b.bytes.data(), &pos, b.bits, c.k, &v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(pos, b.bits);
  }
}

struct Eg6Case {
  uint32_t value;
  const char* bits;
};
// EG6: a 0 and 6 bits for 0 to 63; otherwise m ones, a 0 and 6 + m bits b for 64 (2^m - 1) + b.
const Eg6Case kEg6[] = {
    {0, "0 000000"},
    {63, "0 111111"},
    {64, "10 0000000"},                        // m = 1: 64 + 0 in 7 bits
    {191, "10 1111111"},                       // 64 + 127
    {192, "110 00000000"},                     // m = 2: 192 + 0 in 8 bits
    {447, "110 11111111"},                     // 192 + 255
    {448, "1110 000000000"},                   // m = 3: 448 + 0 in 9 bits
    {65535, "1111111111 0 0000000000111111"},  // m = 10: 65472 + 63 in 16 bits
};

TEST(CodeTableCodes, Eg6Goldens) {
  for (const Eg6Case& c : kEg6) {
    SCOPED_TRACE(c.bits);
    QvBitWriter w;
    w.EG6(c.value);
    EXPECT_EQ(w.Str(), Clean(c.bits));
    EXPECT_EQ(CodeEG6Bits(c.value), Clean(c.bits).size());
    BitString b = Parse(c.bits);
    uint32_t pos = 0, v = 99;
    ASSERT_TRUE(CodeReadEG6(b.bytes.data(), &pos, b.bits, &v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(pos, b.bits);
  }
}

TEST(CodeTableCodes, V7WriterGoldens) {
  // V7: a 0 and 7 bits for 0 to 127; otherwise m ones, a 0 and 7 (m + 1) bits b for
  // 128 + ... + 128^m + b.
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "0" + std::string(7, '0')},        {127, "0" + std::string(7, '1')},
      {128, "10" + std::string(14, '0')},    {16511, "10" + std::string(14, '1')},  // 128 + 16383
      {16512, "110" + std::string(21, '0')},                                        // 128 + 128^2
  };
  for (const auto& [value, bits] : cases) {
    QvBitWriter w;
    w.V7(value);
    EXPECT_EQ(w.Str(), bits) << value;
    EXPECT_EQ(CodeV7Bits(value), bits.size()) << value;
  }
}

TEST(CodeTableCodes, CodesThatRunPastTheEndOrPast32Bits) {
  struct Case {
    const char* name;
    const char* bits;
    int kind;  // 0 gamma, 1 EG6, 2 plain bits
    unsigned k;
  } cases[] = {
      {"unary run to the end", "1111", 0, 0},
      {"value bits cut off", "10 00", 0, 3},
      {"k bits cut off", "0 11", 0, 5},
      {"G(1) of 32 ones: 2^32 and more",
       "11111111111111111111111111111111 0 "
       "0000000000000000000000000000000",
       0, 1},
      {"EG6 with 26 ones", "11111111111111111111111111 0 00000000000000000000000000000000", 1, 0},
      {"EG6 cut off", "110 0000", 1, 0},
      {"plain bits cut off", "101", 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitString b = Parse(c.bits);
    uint32_t pos = 0, v = 7;
    bool ok = c.kind == 0   ? CodeReadGamma(b.bytes.data(), &pos, b.bits, c.k, &v)
              : c.kind == 1 ? CodeReadEG6(b.bytes.data(), &pos, b.bits, &v)
                            : CodeReadBits(b.bytes.data(), &pos, b.bits, c.k, &v);
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, 0u);
    EXPECT_LE(pos, b.bits);
  }
}

TEST(CodeTableCodes, LimitInsideAByteIsHonoured) {
  // The byte holds 1111 1111 but only 3 bits are given: a 4-bit field is refused.
  const uint8_t byte = 0xFF;
  uint32_t pos = 0, v = 0;
  EXPECT_FALSE(CodeReadBits(&byte, &pos, 3, 4, &v));
  pos = 0;
  EXPECT_TRUE(CodeReadBits(&byte, &pos, 3, 3, &v));
  EXPECT_EQ(v, 7u);
}

// ---------------------------------------------------------------------------------------------
// Definitions

TEST_F(CodeTableTest, DefinitionThreeValues) {
  // P = 3, W = 2, capacity = 10, E = 2; no k (7).
  BitString b = Parse("0000011 0000010 0001010 0000010");
  uint32_t pos = 0;
  ASSERT_TRUE(LoadCodeTable(&table_, b.bytes.data(), &pos, b.bits, Record));
  EXPECT_EQ(pos, 28u);
  EXPECT_EQ(table_.P, 3);
  EXPECT_EQ(table_.W, 2);
  EXPECT_EQ(table_.R, 3);
  EXPECT_EQ(table_.E, 2);
  EXPECT_EQ(table_.k, 7);
  EXPECT_EQ(table_.capacity, 10);
  EXPECT_EQ(table_.bound, 5);
  EXPECT_EQ(table_.rankedFill, 1);
  EXPECT_EQ(table_.overflowFill, 0);
  EXPECT_EQ(table_.signMode, 0);
  EXPECT_EQ(table_.failure, &Record);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(table_.symbols[i], 0u);
}

TEST_F(CodeTableTest, DefinitionWithKAndSkippedValues) {
  // P = 5, W = 3, capacity = 64 (10 0000000), E = 1, k = 4, then one skipped value 64.
  BitString b = Parse("0000101 0000011 10 0000000 0000001 0000100 10 0000000 1");
  uint32_t pos = 0;
  ASSERT_TRUE(LoadCodeTable(&table_, b.bytes.data(), &pos, b.bits, Record));
  EXPECT_EQ(pos, 46u);  // the trailing 1 is not part of the definition
  EXPECT_EQ(table_.P, 5);
  EXPECT_EQ(table_.W, 3);
  EXPECT_EQ(table_.capacity, 64);
  EXPECT_EQ(table_.E, 1);
  EXPECT_EQ(table_.k, 4);
  EXPECT_EQ(table_.bound, 8);
}

TEST_F(CodeTableTest, DefinitionCapacityBelowRPlusEIsRaised) {
  // P = 3, W = 3 (R = 7), capacity = 2, E = 4: the list holds R + E = 11 entries.
  BitString b = Parse("0000011 0000011 0000010 0000100");
  uint32_t pos = 0;
  ASSERT_TRUE(LoadCodeTable(&table_, b.bytes.data(), &pos, b.bits, Record));
  EXPECT_EQ(table_.capacity, 11);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(CodeTableTest, DefinitionsThatCannotBeUsed) {
  struct Case {
    const char* name;
    CodeTableDef def;
    bool truncate;
    uint32_t event;
  };
  auto def = [](uint32_t P, uint32_t W, uint32_t cap, uint32_t E, uint32_t k) {
    CodeTableDef d;
    d.P = P;
    d.W = W;
    d.capacity = cap;
    d.E = E;
    d.k = k;
    return d;
  };
  const Case cases[] = {
      {"W 17", def(3, 17, 10, 0, 7), false, kCodeTableEventDefinition},
      {"k 0", def(4, 2, 10, 0, 0), false, kCodeTableEventDefinition},
      {"k 32", def(4, 2, 10, 0, 32), false, kCodeTableEventDefinition},
      {"R + E above 65535", def(3, 1, 10, 65535, 7), false, kCodeTableEventDefinition},
      {"W 16 with E 1", def(3, 16, 10, 1, 7), false, kCodeTableEventDefinition},
      {"capacity above 65535", def(3, 1, 70000, 0, 7), false, kCodeTableEventDefinition},
      {"P 256", def(256, 1, 10, 0, 7), false, kCodeTableEventDefinition},
      {"cut off before k", def(4, 2, 10, 0, 5), true, kCodeTableEventOverrun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    QvBitWriter w;
    WriteCodeTableDefinition(&w, c.def);
    uint32_t bits = uint32_t(w.Bits());
    if (c.truncate) bits -= 7;
    std::vector<uint8_t> bytes = w.Data();
    bytes.resize((bits + 7) / 8);
    uint32_t pos = 0;
    EXPECT_FALSE(LoadCodeTable(&table_, bytes.data(), &pos, bits, Record));
    ASSERT_EQ(Events(), std::vector<uint32_t>{c.event});
    EXPECT_EQ(g_events[0].table, &table_);
    EXPECT_EQ(table_.symbols, nullptr);
    // A table without a model reads nothing and says so.
    g_events.clear();
    const uint8_t zero[1] = {0};
    uint32_t p2 = 0;
    EXPECT_EQ(DecodeSymbol(&table_, zero, &p2, 8), 0u);
    EXPECT_EQ(p2, 0u);
    EXPECT_EQ(Events(), std::vector<uint32_t>{kCodeTableEventNoModel});
  }
}

TEST_F(CodeTableTest, SkippedParameterCountIsBoundedByTheBits) {
  // P = 200 asks for 196 skipped values, but only two follow: the read stops at the limit.
  BitString b = Parse("110 00001000 0000010 0000010 0000000 0000111 0000000 0000000");
  uint32_t pos = 0;
  EXPECT_FALSE(LoadCodeTable(&table_, b.bytes.data(), &pos, b.bits, Record));
  EXPECT_EQ(Events(), std::vector<uint32_t>{kCodeTableEventOverrun});
  EXPECT_EQ(pos, b.bits);
}

TEST_F(CodeTableTest, LoadKeepsTheCallbackWhenNoneIsGiven) {
  BitString b = Parse("0000011 0000010 0001010 0000010");
  uint32_t pos = 0;
  table_.failure = Record;
  ASSERT_TRUE(LoadCodeTable(&table_, b.bytes.data(), &pos, b.bits, nullptr));
  EXPECT_EQ(table_.failure, &Record);
  FreeCodeTableSymbols(&table_);
  InitCodeTable(&table_);  // keeps the callback, clears the rest
  EXPECT_EQ(table_.failure, &Record);
  EXPECT_EQ(table_.W, 0);
}

// ---------------------------------------------------------------------------------------------
// DecodeSymbol scenarios: a table (defined, then optionally preset), a hand-worked bit string,
// the values and events it gives and the table state after it.

struct Preset {
  std::vector<uint32_t> list;  // empty: the fresh table
  int rankedFill = -1, overflowFill = -1, bound = -1, signMode = -1, k = -1, kCounter = -1;
};
struct After {
  std::vector<uint32_t> list;  // leading entries compared
  int W = -1, rankedFill = -1, overflowFill = -1, bound = -1, E = -1, k = -1, kCounter = -1, signMode = -1, repeat = -1,
      capacity = -1;
};
struct Scenario {
  const char* name;
  uint32_t W, capacity, E;
  int k;  // -1: definition without k (7)
  Preset preset;
  const char* bits;
  std::vector<uint32_t> values;
  std::vector<uint32_t> events;
  After after;
};

const uint32_t kMinus2 = 0xFFFFFFFEu, kMinus3 = 0xFFFFFFFDu, kMinus5 = 0xFFFFFFFBu, kMinus9 = 0xFFFFFFF7u;

const Scenario kScenarios[] = {
    {// W = 1 (R = 1, the escape is index 1), E = 2, k = 3. Only the front value has an index.
     //  1 0 0101   escape, type A, G(3) = 5 (t = 5 >> 2 = 1: k stays); ranked part full:
     //             overflow fill 1, entries 0..0 move up, 5 at entry 0 -> [5, 0]
     //  1 0 10001  type A, G(3) = 8 + 1 = 9 (t = 2); overflow fill 2 -> [9, 5, 0]
     //  1 1 0      escape, G(0) = 0 < E: overflow access at 1 + 0 = 1 (past R - 1): 5 moves to
     //             entry 0, entry 0 moves up -> [5, 9, 0]
     //  0          index 0: 5 (W = 1: no repeat flag)
     //  1 1 10     G(0) = 1: entry 2 = 0 moves to the front -> [0, 5, 9]
     "w1_literals_and_overflow",
     1,
     0,
     2,
     3,
     {},
     "1 0 0101 | 1 0 10001 | 1 1 0 | 0 | 1 1 10",
     {5, 9, 5, 5, 0},
     {},
     {.list = {0, 5, 9},
      .W = 1,
      .rankedFill = 1,
      .overflowFill = 2,
      .bound = 3,
      .k = 3,
      .kCounter = 0,
      .signMode = 0,
      .repeat = 0,
      .capacity = 3}},
    {// W = 3 (R = 7), E = 1, k = 2.
     //  111 0 1000  escape, type A, G(2) = 4 + 0 = 4 (t = 2); ranked fill 1 -> [0, 4]
     //  001         index 1: swap with entry 0 -> [4, 0], gives 4
     //  000         index 0: 4, repeat flag set
     //  0           repeat bit 0: 4 again, the flag stays
     //  1 001       repeat bit 1 clears the flag; index 1 -> [0, 4], gives 0
     //  000         index 0: 0, repeat flag set
     "w3_repeat",
     3,
     0,
     1,
     2,
     {},
     "111 0 1000 | 001 | 000 | 0 | 1 001 | 000",
     {4, 4, 4, 4, 0, 0},
     {},
     {.list = {0, 4}, .W = 3, .rankedFill = 2, .overflowFill = 0, .k = 2, .repeat = 1}},
    {// W = 2 (R = 3), E = 2, k = 4, fresh (sign mode 0).
     //  11 1 1100 0 0101  escape, 1, G(0) = 2 = E: type B, G(4) = 5; t = 5 >> 3 = 0 with counter 0:
     //                    k 3, counter 1; mode 0: -5; mode 8 -> [0, -5]
     //  11 0 10001 1      type A, G(3) = 9 (t = 2); mode 8, sign 1: -9, mode 9 -> [0, -5, -9]
     //  11 0 0010 0       type A, G(3) = 2 (t = 0, counter 1 -> 0); sign 0: 2, mode 8; ranked
     //                    part full: overflow fill 1, entry 2 moves up -> [0, -5, 2, -9]
     //  11 1 1100 0001    type B, G(3) = 1 (t = 0, counter 0: k 2, counter 1); mode 8: event 0,
     //                    1 stays positive, mode 8; overflow fill 2 -> [0, -5, 1, 2, -9]
     "sign_modes",
     2,
     0,
     2,
     4,
     {},
     "11 1 1100 0 0101 | 11 0 10001 1 | 11 0 0010 0 | 11 1 1100 0001",
     {kMinus5, kMinus9, 2, 1},
     {kCodeTableEventSignedB},
     {.list = {0, kMinus5, 1, 2, kMinus9},
      .rankedFill = 3,
      .overflowFill = 2,
      .bound = 5,
      .k = 2,
      .kCounter = 1,
      .signMode = 8,
      .capacity = 5}},
    {// W = 2, E = 0, k = 2, sign mode 16.
     //  11 0 011     type A, G(2) = 3 (t = 1); mode 16: -3 without a sign bit -> [0, -3]
     //  11 1 0 011   G(0) = 0 = E: type B, 3; mode 16 keeps it positive; mode 8 -> [0, -3, 3]
     //  11 0 000     type A, 0 (t = 0: k 1, counter 1); no sign bit for 0; ranked part full
     //               and no overflow part: 0 replaces entry R - 1 -> [0, -3, 0]
     "sign_mode_16_and_insert_without_overflow",
     2,
     0,
     0,
     2,
     {.list = {}, .signMode = 16},
     "11 0 011 | 11 1 0 011 | 11 0 000",
     {kMinus3, 3, 0},
     {},
     {.list = {0, kMinus3, 0},
      .rankedFill = 3,
      .overflowFill = 0,
      .k = 1,
      .kCounter = 1,
      .signMode = 8,
      .capacity = 3}},
    {// Sign bit modes moving: W = 2, E = 0, k = 2 (G(2) = 2 is 010, t = 1: k stays).
     //  mode 3, sign 1: -2, mode 8; mode 8, sign 0: 2, mode 7; mode 7, sign 0: 2, mode 6
     "sign_bit_mode_steps",
     2,
     0,
     0,
     2,
     {.list = {}, .signMode = 3},
     "11 0 010 1 | 11 0 010 0 | 11 0 010 0",
     {kMinus2, 2, 2},
     {},
     {.list = {0, kMinus2, 2}, .signMode = 6}},
    {//  mode 1, sign 0: 2, mode 0; mode 0 reads no sign bit: 2
     "sign_bit_mode_1_to_0",
     2,
     0,
     0,
     2,
     {.list = {}, .signMode = 1},
     "11 0 010 0 | 11 0 010",
     {2, 2},
     {},
     {.list = {0, 2, 2}, .signMode = 0}},
    {//  mode 15, sign 1: -2, mode 16; mode 16 reads no sign bit: -2
     "sign_bit_mode_15_to_16",
     2,
     0,
     0,
     2,
     {.list = {}, .signMode = 15},
     "11 0 010 1 | 11 0 010",
     {kMinus2, kMinus2},
     {},
     {.list = {}, .signMode = 16}},
    {// k adaptation: W = 1, E = 0, k = 4; every literal replaces entry 0.
     //  1 0 110 11100   G(4) = 32 + 28 = 60, t = 60 >> 3 = 7: counter 0 -> 1
     //  1 0 110 11100   60 again: counter 1 -> k 5, counter 0
     //  1 0 0 00011     G(5) = 3, t = 0: counter 0 -> k 4, counter 1
     //  1 0 0 0011      G(4) = 3, t = 0: counter 1 -> 0
     //  1 0 0 0011      t = 0: counter 0 -> k 3, counter 1
     "k_adaptation",
     1,
     0,
     0,
     4,
     {},
     "1 0 110 11100 | 1 0 110 11100 | 1 0 0 00011 | 1 0 0 0011 | 1 0 0 0011",
     {60, 60, 3, 3, 3},
     {},
     {.list = {3}, .k = 3, .kCounter = 1}},
    {// k at its ceiling: k 31 with counter 1 and t = 0xC0000000 >> 30 = 3: nothing changes.
     "k_ceiling",
     1,
     0,
     0,
     31,
     {.list = {}, .kCounter = 1},
     "1 0 10 1000000000000000000000000000000",
     {0xC0000000u},
     {},
     {.list = {0xC0000000u}, .k = 31, .kCounter = 1}},
    {// k at its floor: k 1, counter 0, G(1) = 0 (t = 0): nothing changes.
     "k_floor",
     1,
     0,
     0,
     1,
     {},
     "1 0 00",
     {0},
     {},
     {.list = {}, .k = 1, .kCounter = 0}},
    {// Narrower: W 3 -> 2 with 7 ranked values, E = 2.
     //  111 1 1101 0001  escape, 1, G(0) = 3 = E + 1: width change, 4 bits 0001: W' = 2, R' = 3;
     //                   ranked fill 7 > 3: overflow fill 0 + 4, cut to E = 2; ranked fill 3
     //  01               index 1 with the new width: swap -> [2, 1, 3, ...], gives 2
     "narrower_3_to_2",
     3,
     20,
     2,
     -1,
     {.list = {1, 2, 3, 4, 5, 6, 7}, .rankedFill = 7, .overflowFill = 0},
     "111 1 1101 0001 | 01",
     {2},
     {},
     {.list = {2, 1, 3, 4, 5, 6, 7, 0, 0},
      .W = 2,
      .rankedFill = 3,
      .overflowFill = 2,
      .bound = 9,
      .E = 2,
      .capacity = 20}},
    {// Narrower as above, then wider again: W 2 -> 3.
     //  11 1 1101 0010  width change to 3 (R' = 7): used 3 + 2 = 5; scan entries 5..8 (bound 9):
     //                  6 and 7 come back (no duplicates), 0 0 skipped; the scan reached the
     //                  bound: bound = R' + E = 9; ranked fill 7, overflow fill 0
     //  010             index 2: swap entries 2 and 1 -> [2, 3, 1, 4, 5, 6, 7], gives 3
     "narrower_then_wider_recovers",
     3,
     20,
     2,
     -1,
     {.list = {1, 2, 3, 4, 5, 6, 7}, .rankedFill = 7, .overflowFill = 0},
     "111 1 1101 0001 | 01 | 11 1 1101 0010 | 010",
     {2, 3},
     {},
     {.list = {2, 3, 1, 4, 5, 6, 7, 0, 0}, .W = 3, .rankedFill = 7, .overflowFill = 0, .bound = 9}},
    {// Wider with duplicates: W 2 -> 3, E = 1, list [5 6 7 | 8 | 6 0 9 9 5 4 0 0], bound 12.
     //  11 1 1100 0010  G(0) = 2 = E + 1; W' = 3, R' = 7, target 8; used 4.
     //                  6 repeats entry 1: cleared; 0 skipped; 9 moves to entry 4; the second 9
     //                  repeats it: cleared; 5 repeats entry 0: cleared; 4 moves to entry 5;
     //                  0 0 skipped; bound reached: bound 8; ranked fill 6, overflow fill 0
     //  101             index 5: swap entries 5 and 4 -> [5 6 7 8 4 9], gives 4
     "wider_drops_duplicates",
     2,
     12,
     1,
     -1,
     {.list = {5, 6, 7, 8, 6, 0, 9, 9, 5, 4, 0, 0}, .rankedFill = 3, .overflowFill = 1, .bound = 12},
     "11 1 1100 0010 | 101",
     {4},
     {},
     {.list = {5, 6, 7, 8, 4, 9, 0, 0, 0, 0, 0, 0}, .W = 3, .rankedFill = 6, .overflowFill = 0, .bound = 8}},
    {// Wider scan that stops at R' + E: W 1 -> 2, E = 1, list [1 | 2 | 0 3 4 5 0 0 0 0], bound 10.
     //  1 1 1100 0001   W' = 2, R' = 3, target 4; used 2: 0 skipped, 3 to entry 2, 4 to entry 3:
     //                  used 4, stop before the bound: bound stays 10; ranked 3, overflow 1
     //  01              index 1 -> [2 1 3 4 0 5 ...], gives 2
     "wider_stops_at_target",
     1,
     10,
     1,
     -1,
     {.list = {1, 2, 0, 3, 4, 5, 0, 0, 0, 0}, .rankedFill = 1, .overflowFill = 1, .bound = 10},
     "1 1 1100 0001 | 01",
     {2},
     {},
     {.list = {2, 1, 3, 4, 0, 5, 0, 0, 0, 0}, .W = 2, .rankedFill = 3, .overflowFill = 1, .bound = 10}},
    {// Width and overflow change: W = 2, capacity 4 = R + E, E = 1, k = 1.
     //  11 1 1101 0001 0101  G(0) = 3 = E + 2; W' = 2 (no change); new E = G(3) = 5; the list
     //                       grows to R + E = 8; fills and bound stay
     //  01                   index 1: gives 0
     //  then seven type A literals 11 0 100 (G(1) = 2 + 0 = 2, t = 2): ranked fill 1 -> 3, then
     //  overflow fill 1 -> 5 (E); every entry past the front holds 2
     "width_and_overflow_change_grows_the_list",
     2,
     4,
     1,
     1,
     {},
     "11 1 1101 0001 0101 | 01 | 11 0 100 | 11 0 100 | 11 0 100 | 11 0 100 | 11 0 100 |"
     " 11 0 100 | 11 0 100",
     {0, 2, 2, 2, 2, 2, 2, 2},
     {},
     {.list = {0, 2, 2, 2, 2, 2, 2, 2},
      .W = 2,
      .rankedFill = 3,
      .overflowFill = 5,
      .bound = 4,
      .E = 5,
      .k = 1,
      .capacity = 8}},
    {// Overflow access past the ranked part: W = 2, E = 3, [10 20 30 | 40 50 60].
     //  11 1 10   G(0) = 1: entry 3 + 1 = 4 (50); entries 2..3 move up, 50 at entry 2
     //            -> [10 20 50 30 40 60]
     //  11 1 0    G(0) = 0: entry 3 (30) to entry 2 -> [10 20 30 50 40 60]
     "overflow_access_moves",
     2,
     6,
     3,
     -1,
     {.list = {10, 20, 30, 40, 50, 60}, .rankedFill = 3, .overflowFill = 3, .bound = 6},
     "11 1 10 | 11 1 0",
     {50, 30},
     {},
     {.list = {10, 20, 30, 50, 40, 60}, .rankedFill = 3, .overflowFill = 3}},
    {// Overflow access past the overflow entries in use: W = 2, E = 3, [10 20 30 | 40 | 0 60],
     // overflow fill 1. 11 1 110 0: G(0) = 2 < E: entry 3 + 2 = 5 (60) is taken even though
     // it lies past the fill; entries 2..4 move up -> [10 20 60 30 40 0]; the fills stay.
     "overflow_access_past_the_fill",
     2,
     6,
     3,
     -1,
     {.list = {10, 20, 30, 40, 0, 60}, .rankedFill = 3, .overflowFill = 1, .bound = 6},
     "11 1 1100",
     {60},
     {},
     {.list = {10, 20, 60, 30, 40, 0}, .rankedFill = 3, .overflowFill = 1, .bound = 6}},
    {// Overflow access inside the ranked part (ranked fill 1): entry 1 + 1 = 2 < R, no move.
     "overflow_access_in_ranked_part",
     2,
     5,
     2,
     -1,
     {.list = {10, 0, 70, 80, 0}, .rankedFill = 1, .overflowFill = 0},
     "11 1 10",
     {70},
     {},
     {.list = {10, 0, 70, 80, 0}, .rankedFill = 1}},
    {// Inline redefinition: W = 1, E = 0.
     //  1 0 0 1100100    type A, G(7) = 100 (t = 1); replaces entry 0 -> [100]
     //  0                index 0: 100
     //  1 1 1101         G(0) = 3 = E + 3: redefinition P 3, W 2, capacity 3, E 0:
     //  0000011 0000010 0000011 0000000
     //  00               index 0 of the new model: 0 (no event), repeat flag set
     "inline_redefinition",
     1,
     0,
     0,
     -1,
     {},
     "1 0 0 1100100 | 0 | 1 1 1101 | 0000011 0000010 0000011 0000000 | 00",
     {100, 100, 0},
     {},
     {.list = {0, 0, 0},
      .W = 2,
      .rankedFill = 1,
      .overflowFill = 0,
      .bound = 3,
      .E = 0,
      .k = 7,
      .signMode = 0,
      .repeat = 1,
      .capacity = 3}},
    {// Width change by E + 4 and an index of 0 right after it: W = 2, E = 0.
     //  11 1 111000 0010  G(0) = 4 = E + 4: width change to 3; wider: nothing to recover; bound 7
     //  000               index 0 right after a width change: event 3, the front value 0
     "escape_e_plus_4_then_index_0",
     2,
     0,
     0,
     -1,
     {},
     "11 1 111000 0010 | 000",
     {0},
     {kCodeTableEventZeroAfterResize},
     {.list = {}, .W = 3, .rankedFill = 1, .bound = 7, .repeat = 1, .capacity = 7}},
    {// Width 16: 1 1 10 1111 (G(0) = 1 = E + 1, W' = 16), then a 16-bit index 1.
     "width_16",
     1,
     0,
     0,
     -1,
     {},
     "1 1 10 1111 | 0000000000000001",
     {0},
     {},
     {.list = {}, .W = 16, .bound = 65535, .capacity = 65535}},
    {// Width 16 with E = 1: R' + E = 65,536 does not fit: event 2, value 0, the model stays.
     "width_16_too_large",
     1,
     0,
     1,
     -1,
     {},
     "1 1 1100 1111",
     {0},
     {kCodeTableEventResize},
     {.list = {}, .W = 1, .bound = 2, .capacity = 2}},
    {// E + 2 with new E = 65,535 (G(3): 13 ones, 0, 15 bits 32767): R + E too large: event 2.
     "overflow_change_too_large",
     1,
     0,
     0,
     -1,
     {},
     "1 1 1100 0000 | 1111111111111 0 111111111111111",
     {0},
     {kCodeTableEventResize},
     {.list = {}, .W = 1, .E = 0}},
    {// Index cut off: W = 3 with two bits left.
     "index_cut_off",
     3,
     0,
     0,
     -1,
     {},
     "11",
     {0},
     {kCodeTableEventOverrun},
     {}},
    {// Escape code never ends: G(0) runs to the end.
     "unary_run_to_the_end",
     1,
     0,
     0,
     -1,
     {},
     "1 1 1111",
     {0},
     {kCodeTableEventOverrun},
     {}},
    {// Literal cut off: G(7) needs 8 bits, 4 are left.
     "literal_cut_off",
     1,
     0,
     0,
     -1,
     {},
     "1 0 0101",
     {0},
     {kCodeTableEventOverrun},
     {}},
    {// Repeat bit missing: 00 sets the repeat flag, then the bits end.
     "repeat_bit_missing",
     2,
     0,
     0,
     -1,
     {},
     "00",
     {0, 0},
     {kCodeTableEventOverrun},
     {}},
    {// Literal whose G(k) value does not fit 32 bits: k = 2 with 31 ones.
     "literal_past_32_bits",
     1,
     0,
     0,
     2,
     {},
     "1 0 1111111111111111111111111111111 0 00000000000000000000000000000000",
     {0},
     {kCodeTableEventOverrun},
     {}},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class CodeTableScenario : public ::testing::TestWithParam<Scenario> {
 protected:
  void TearDown() override { FreeCodeTableSymbols(&t_); }
  CodeTable t_{};
};

TEST_P(CodeTableScenario, GivesTheWorkedValuesAndState) {
  const Scenario& s = GetParam();
  g_events.clear();
  Define(&t_, s.W, s.capacity, s.E, s.k);
  const Preset& p = s.preset;
  for (size_t i = 0; i < p.list.size(); ++i) {
    ASSERT_LT(i, t_.capacity);
    t_.symbols[i] = p.list[i];
  }
  if (p.rankedFill >= 0) t_.rankedFill = uint16_t(p.rankedFill);
  if (p.overflowFill >= 0) t_.overflowFill = uint16_t(p.overflowFill);
  if (p.bound >= 0) t_.bound = uint16_t(p.bound);
  if (p.signMode >= 0) t_.signMode = uint8_t(p.signMode);
  if (p.k >= 0) t_.k = uint8_t(p.k);
  if (p.kCounter >= 0) t_.kCounter = uint8_t(p.kCounter);

  BitString b = Parse(s.bits);
  uint32_t pos = 0;
  std::vector<uint32_t> got;
  for (size_t i = 0; i < s.values.size(); ++i) got.push_back(DecodeSymbol(&t_, b.bytes.data(), &pos, b.bits));
  EXPECT_EQ(got, s.values);
  EXPECT_EQ(pos, b.bits) << "every bit is used, none past the end";
  EXPECT_EQ(Events(), s.events);
  for (const Event& e : g_events) EXPECT_EQ(e.table, &t_);

  const After& a = s.after;
  for (size_t i = 0; i < a.list.size(); ++i) {
    ASSERT_LT(i, t_.capacity);
    EXPECT_EQ(t_.symbols[i], a.list[i]) << "entry " << i;
  }
  auto check = [](int want, uint32_t have, const char* what) {
    if (want >= 0) {
      EXPECT_EQ(uint32_t(want), have) << what;
    }
  };
  check(a.W, t_.W, "W");
  if (a.W >= 0) {
    EXPECT_EQ(uint32_t(t_.R), (uint32_t(1) << t_.W) - 1);
  }
  check(a.rankedFill, t_.rankedFill, "ranked fill");
  check(a.overflowFill, t_.overflowFill, "overflow fill");
  check(a.bound, t_.bound, "bound");
  check(a.E, t_.E, "E");
  check(a.k, t_.k, "k");
  check(a.kCounter, t_.kCounter, "k counter");
  check(a.signMode, t_.signMode, "sign mode");
  check(a.repeat, t_.repeat, "repeat flag");
  check(a.capacity, t_.capacity, "capacity");
}

// A frame's payload sits inside its block, so reads may load bytes behind the bit limit. Those
// bytes are only looked at: every worked scenario, its bits followed by readable bytes of any
// content (and its limit moved off the byte boundary), gives the same values, position, events and
// table as with exactly sized bytes, including the reads that run past the limit.
TEST_P(CodeTableScenario, BytesReadableBehindTheLimitChangeNothing) {
  const Scenario& s = GetParam();
  const BitString b = Parse(s.bits);
  auto run = [&](const std::vector<uint8_t>& bytes, uint32_t readable, CodeTable* t, std::vector<uint32_t>* events) {
    g_events.clear();
    Define(t, s.W, s.capacity, s.E, s.k);
    const Preset& p = s.preset;
    for (size_t i = 0; i < p.list.size() && i < t->capacity; ++i) t->symbols[i] = p.list[i];
    if (p.rankedFill >= 0) t->rankedFill = uint16_t(p.rankedFill);
    if (p.overflowFill >= 0) t->overflowFill = uint16_t(p.overflowFill);
    if (p.bound >= 0) t->bound = uint16_t(p.bound);
    if (p.signMode >= 0) t->signMode = uint8_t(p.signMode);
    if (p.k >= 0) t->k = uint8_t(p.k);
    if (p.kCounter >= 0) t->kCounter = uint8_t(p.kCounter);
    std::vector<uint32_t> got;
    uint32_t pos = 0;
    for (size_t i = 0; i < s.values.size(); ++i) got.push_back(DecodeSymbolIn(t, bytes.data(), &pos, b.bits, readable));
    got.push_back(pos);
    *events = Events();
    return got;
  };
  CodeTable plain{};
  std::vector<uint32_t> plainEvents;
  std::vector<uint8_t> exact = b.bytes;
  if (exact.empty()) exact.push_back(0);
  const std::vector<uint32_t> want = run(exact, uint32_t(b.bytes.size()), &plain, &plainEvents);
  for (const uint8_t fill : {uint8_t(0xFF), uint8_t(0x00), uint8_t(0xA5)}) {
    SCOPED_TRACE(int(fill));
    std::vector<uint8_t> padded = b.bytes;
    // The bits after the limit inside its last byte take the fill as well.
    if (b.bits % 8) padded.back() = uint8_t(padded.back() | (fill & (0xFFu >> (b.bits % 8))));
    padded.resize(padded.size() + 24, fill);
    CodeTable t{};
    std::vector<uint32_t> events;
    EXPECT_EQ(run(padded, uint32_t(padded.size()), &t, &events), want);
    EXPECT_EQ(events, plainEvents);
    ASSERT_EQ(t.capacity, plain.capacity);
    for (uint32_t i = 0; i < t.capacity; ++i) EXPECT_EQ(t.symbols[i], plain.symbols[i]) << "entry " << i;
    EXPECT_EQ(t.W, plain.W);
    EXPECT_EQ(t.R, plain.R);
    EXPECT_EQ(t.E, plain.E);
    EXPECT_EQ(t.k, plain.k);
    EXPECT_EQ(t.kCounter, plain.kCounter);
    EXPECT_EQ(t.signMode, plain.signMode);
    EXPECT_EQ(t.repeat, plain.repeat);
    EXPECT_EQ(t.rankedFill, plain.rankedFill);
    EXPECT_EQ(t.overflowFill, plain.overflowFill);
    EXPECT_EQ(t.bound, plain.bound);
    FreeCodeTableSymbols(&t);
  }
  FreeCodeTableSymbols(&plain);
}

INSTANTIATE_TEST_SUITE_P(Worked, CodeTableScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Direct calls

TEST_F(CodeTableTest, ResizeRefusesWidthsItCannotHold) {
  Define(&table_, 2, 0, 3);
  EXPECT_FALSE(ResizeCodeTable(&table_, 0));
  EXPECT_FALSE(ResizeCodeTable(&table_, 17));
  EXPECT_FALSE(ResizeCodeTable(&table_, 16));  // 65,535 + 3
  EXPECT_EQ(table_.W, 2);
  EXPECT_TRUE(ResizeCodeTable(&table_, 15));
  EXPECT_EQ(table_.capacity, 32767 + 3);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(CodeTableTest, ResetReusesAListWhenAsked) {
  Define(&table_, 3, 50, 2);
  table_.symbols[4] = 9;
  uint32_t* list = table_.symbols;
  table_.reuse = 1;
  ASSERT_TRUE(ResetCodeTable(&table_, 20));
  EXPECT_EQ(table_.symbols, list);
  EXPECT_EQ(table_.symbols[4], 0u);
  EXPECT_EQ(table_.capacity, 20);
  table_.reuse = 0;
  ASSERT_TRUE(ResetCodeTable(&table_, 30));
  EXPECT_EQ(table_.capacity, 30);
}

TEST_F(CodeTableTest, CopyTakesTheModelWithAZeroedList) {
  Define(&table_, 3, 12, 2, 5);
  BitString b = Parse("111 0 0 00111");  // a literal 7 (k 5: t = 0, k 4, counter 1)
  uint32_t pos = 0;
  EXPECT_EQ(DecodeSymbol(&table_, b.bytes.data(), &pos, b.bits), 7u);
  CodeTable copy{};
  InitCodeTable(&copy);
  ASSERT_TRUE(CopyCodeTable(&copy, &table_));
  EXPECT_EQ(copy.W, 3);
  EXPECT_EQ(copy.k, 4);
  EXPECT_EQ(copy.kCounter, 1);
  EXPECT_EQ(copy.rankedFill, 2);
  EXPECT_EQ(copy.capacity, 12);
  EXPECT_EQ(copy.symbols[1], 0u);
  EXPECT_EQ(copy.failure, nullptr);
  ASSERT_TRUE(CopyCodeTableWithCallback(&copy, &table_));
  EXPECT_EQ(copy.failure, &Record);
  FreeCodeTableSymbols(&copy);
}

TEST_F(CodeTableTest, CallbackThatReturnsLeavesTheTableUsable) {
  // An overrun in the middle of a stream: value 0, position at the limit; the table still decodes
  // a complete stream afterwards.
  Define(&table_, 2, 0, 2);
  BitString cut = Parse("11 0 0");
  uint32_t pos = 0;
  EXPECT_EQ(DecodeSymbol(&table_, cut.bytes.data(), &pos, cut.bits), 0u);
  EXPECT_EQ(pos, cut.bits);
  EXPECT_EQ(Events(), std::vector<uint32_t>{kCodeTableEventOverrun});
  BitString ok = Parse("11 0 0 0000011");  // literal 3 with k 7
  pos = 0;
  EXPECT_EQ(DecodeSymbol(&table_, ok.bytes.data(), &pos, ok.bits), 3u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The shortcuts of DecodeSymbolIn (the inline rank read, the escape read from one load) against
// the step-by-step reader on random bits: every read gives the same value, position and events
// and leaves the same table, through literals of both types and sign modes, overflow accesses,
// width changes, redefinitions, codes too long for one load and codes that run past the limit.

struct SameTables {
  void operator()(const CodeTable& a, const CodeTable& b) const {
    ASSERT_EQ(a.W, b.W);
    ASSERT_EQ(a.R, b.R);
    ASSERT_EQ(a.E, b.E);
    ASSERT_EQ(a.k, b.k);
    ASSERT_EQ(a.kCounter, b.kCounter);
    ASSERT_EQ(a.rankedFill, b.rankedFill);
    ASSERT_EQ(a.overflowFill, b.overflowFill);
    ASSERT_EQ(a.bound, b.bound);
    ASSERT_EQ(a.capacity, b.capacity);
    ASSERT_EQ(a.signMode, b.signMode);
    ASSERT_EQ(a.repeat, b.repeat);
    ASSERT_EQ(a.symbols == nullptr, b.symbols == nullptr);
    for (uint32_t i = 0; a.symbols && i < a.capacity; ++i) ASSERT_EQ(a.symbols[i], b.symbols[i]) << "entry " << i;
  }
};

TEST(CodeTableShortcuts, RandomBitsReadAsTheFullReaderReadsThem) {
  struct Case {
    uint32_t W, capacity, E;
    int k;
    uint32_t onesPercent;  // share of one bits: many ones give escapes and long gamma prefixes
  };
  const Case cases[] = {{1, 0, 0, -1, 50}, {3, 520, 8, 7, 70}, {3, 520, 8, 1, 85}, {4, 40, 3, 12, 60},
                        {8, 264, 8, -1, 92}, {2, 0, 30, 31, 75}, {12, 100, 3, 20, 97}};
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE("W " + std::to_string(c.W) + " E " + std::to_string(c.E) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed * 31 + c.W);
      const uint32_t limit = 64 + rng() % 4000;
      std::vector<uint8_t> bytes((limit + 7) / 8 + 16);
      for (uint8_t& byte : bytes) {
        uint8_t x = 0;
        for (int i = 0; i < 8; ++i) x = uint8_t(x << 1 | (rng() % 100 < c.onesPercent));
        byte = x;
      }
      const uint32_t readable = rng() % 2 ? uint32_t(bytes.size()) : (limit + 7) / 8;
      CodeTable a{}, b{};
      g_events.clear();
      Define(&a, c.W, c.capacity, c.E, c.k);
      Define(&b, c.W, c.capacity, c.E, c.k);
      if (seed % 3 == 0) a.signMode = b.signMode = uint8_t(rng() % 17);
      uint32_t pa = 0, pb = 0;
      int pastLimit = 0;  // a few reads at the limit too
      for (int read = 0; read < 2000 && (pa < limit || ++pastLimit <= 3); ++read) {
        g_events.clear();
        const uint32_t va = DecodeSymbolIn(&a, bytes.data(), &pa, limit, readable);
        const std::vector<uint32_t> ea = Events();
        g_events.clear();
        const uint32_t vb = DecodeSymbolSlow(&b, bytes.data(), &pb, limit, readable);
        ASSERT_EQ(va, vb) << "read " << read;
        ASSERT_EQ(pa, pb) << "read " << read;
        ASSERT_EQ(ea, Events()) << "read " << read;
        SameTables()(a, b);
        if (::testing::Test::HasFatalFailure()) return;
        if (!a.symbols) break;  // a failed redefinition leaves no model
      }
      FreeCodeTableSymbols(&a);
      FreeCodeTableSymbols(&b);
    }
  }
}
