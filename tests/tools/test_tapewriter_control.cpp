// The writer's control layer against bit strings worked out by hand from the format: items coded
// through the default tables {P 4, W 3, capacity 520, E 8, k 7}, definitions in the format's
// order, value-sum effects (numbers, never characters or plain bits), failures and the mirror of
// the channel contexts across synchronisations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapeControl.h"
#include "TapeWriter.h"

namespace {

using namespace tapetest;

std::vector<uint32_t> Sums(const ChannelPayload& p) {
  std::vector<uint32_t> v;
  for (const PayloadEffect& e : p.effects)
    if (e.kind == PayloadEffect::AddToSum) v.push_back(e.value);
  return v;
}

TapeCoder Synced() {
  TapeCoder c;
  ControlPayload p;
  syncItem(p, c);
  return c;
}

TEST(TapeControl, StringItemBits) {
  // Kind 2 in G(0): 1100. Table 2 with t47, a literal in a fresh table: escape 111, type A 0,
  // G(7) of 2: 0 0000010. Plain bit 0. Id 1 with t48: 111 0 0 0000001. "A" with t49:
  // 111 0 0 1000001; the terminator 0 is t49's front value: index 000.
  TapeCoder c = Synced();
  ControlPayload p;
  stringItem(p, c, 2, 1, "A");
  EXPECT_EQ(p.bits.str(),
            "1100"
            "111000000010"
            "0"
            "111000000001"
            "111001000001"
            "000");
  EXPECT_EQ(Sums(p), (std::vector<uint32_t>{2, 1}));  // the numbers, not the characters
  // The next id as "previous + 1": the bit is 1 and no id follows. Table 2 again: t47 lists 2 at
  // rank 1 now: index 001 (and it moves to the front). The empty text's terminator: t49 read
  // its front value last time, so a repeat bit 0 repeats it.
  ControlPayload q;
  stringItem(q, c, 2, 2, "", true);
  EXPECT_EQ(q.bits.str(),
            "1100"
            "001"
            "1"
            "0");
  EXPECT_EQ(Sums(q), (std::vector<uint32_t>{2}));
  EXPECT_THROW(stringItem(q, c, 2, 7, "", true), std::invalid_argument);  // 7 is not 2 + 1
}

TEST(TapeControl, ControlAndCategoryItemBits) {
  TapeCoder c = Synced();
  ControlPayload p;
  // Kind 0: 0. t47: type 3, a literal (111, 0, G(7) of 3: 0 0000011; k then drops to 6); the
  // unused value 0, the front value (index 000, and the next value of t47 starts with a repeat
  // bit); the count 1: repeat bit 1, then a literal (111, 0, G(6) of 1: 0 000001); t48: the
  // value 5 (111, 0, 0 0000101).
  controlItem(p, c, 3, {5});
  EXPECT_EQ(p.bits.str(),
            "0"
            "111000000011"
            "000"
            "1"
            "11100000001"
            "111000000101");
  EXPECT_EQ(Sums(p), (std::vector<uint32_t>{3, 0, 1, 5}));
  // A category definition whose id is above 255 stops after the id with a failure of code 7.
  ControlPayload bad;
  categoryItem(bad, c, CategoryDef{256, "X", {}, 0, 0, {}});
  ASSERT_FALSE(bad.effects.empty());
  EXPECT_EQ(bad.effects.back().kind, PayloadEffect::Fail);
  EXPECT_EQ(bad.effects.back().value, 7u);
  ControlPayload wide;
  categoryItem(wide, c, CategoryDef{9, "W", {}, 0, 0, 129u});
  EXPECT_EQ(wide.effects.back().kind, PayloadEffect::Fail);
  // Names at 256 characters go out without a terminator; shorter ones with it.
  ControlPayload a, b;
  TapeCoder c1 = Synced(), c2 = Synced();
  c1.control().text(a, 49, std::string(256, 'x'), 256);
  c2.control().text(b, 49, std::string(255, 'x'), 256);
  EXPECT_LT(a.bits.bits(), b.bits.bits());
  EXPECT_TRUE(Sums(a).empty());
}

TEST(TapeControl, DefinitionsGoOutInTheFormatsOrder) {
  // Table t gets W = t % 10 + 1 (EG6: 0 and six bits), so the W field of the i-th definition on
  // the tape names the table it belongs to.
  SyncSpec spec;
  for (uint32_t t = 0; t < 50; ++t) spec.tables[t] = TableDef{4, t % 10 + 1, 1100 + t, 0, 7, {}};
  TapeCoder c;
  ControlPayload p;
  syncItem(p, c, spec);
  // 1101 | n 0010 | A 0 0000000 | B 0 0000001: 24 bits, a byte boundary already (no pad bits),
  // then 50 definitions: P (7 bits),
  // W (7), capacity 1100 + t (EG6: 11110 and ten bits b, 960 + b: 15 bits), E (7), k (7): 43
  // bits each.
  const std::string bits = p.bits.str();
  ASSERT_EQ(bits.substr(0, 24),
            "1101"
            "0010"
            "00000000"
            "00000001");
  ASSERT_EQ(bits.size(), 24u + 50 * 43);
  const uint32_t order[50] = {0,  1,  2,  3,  4,  5,  6,  7,  21, 22, 23, 24, 25, 8,  9,  10, 11,
                              12, 13, 14, 15, 16, 17, 18, 19, 20, 26, 27, 28, 29, 30, 31, 32, 33,
                              34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
  for (uint32_t i = 0; i < 50; ++i) {
    const std::string def = bits.substr(24 + 43 * i, 43);
    EXPECT_EQ(def.substr(0, 7), "0000100");  // P = 4
    EXPECT_EQ(def.substr(14, 5), "11110");
    const uint32_t W = uint32_t(std::stoul(def.substr(7, 7), nullptr, 2));
    const uint32_t cap = uint32_t(std::stoul(def.substr(19, 10), nullptr, 2)) + 960;
    EXPECT_EQ(W, order[i] % 10 + 1) << i;
    EXPECT_EQ(cap, 1100 + order[i]) << i;
  }
  // The control context's tables follow their table numbers.
  EXPECT_EQ(c.control().table(21).table.W, 2);
  EXPECT_EQ(c.control().table(8).table.W, 9);
}

TEST(TapeControl, TheMirrorFollowsSynchronisationsAndSetUps) {
  TapeCoder c;
  EXPECT_FALSE(c.synced());
  EXPECT_EQ(c.channel(0), nullptr);
  ControlPayload early;
  earlyItem(early, 1);
  EXPECT_EQ(early.bits.str(), "10");
  EXPECT_EQ(early.effects.back().kind, PayloadEffect::Fail);
  EXPECT_EQ(early.effects.back().value, 12u);
  EXPECT_THROW(stringItem(early, c, 2, 1, "x"), std::invalid_argument);
  ControlPayload s1;
  syncItem(s1, c);
  SetUpSpec own;
  own.T = 1;
  own.tables = uniformTables(TableDef{4, 5, 40, 0, 9, {}});
  ChannelPayload up = setUpPayload(c, 4, own);
  EXPECT_EQ(up.role, PayloadRole::SetUp);
  ASSERT_NE(c.channel(4), nullptr);
  EXPECT_EQ(c.channel(4)->table(30).table.W, 5);
  (void)setUpPayload(c, 5);
  EXPECT_EQ(c.channel(5)->table(30).table.W, 3);
  // A second synchronisation drops every message channel and reloads the control tables.
  ControlPayload s2;
  syncItem(s2, c);
  EXPECT_EQ(c.channel(4), nullptr);
  EXPECT_EQ(c.channel(5), nullptr);
  EXPECT_NE(c.channel(0), nullptr);
  EXPECT_EQ(c.lastStringId, 0u);
}

}  // namespace
