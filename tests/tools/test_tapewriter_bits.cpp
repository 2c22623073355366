// Bit layer of the test-tape writer: prefix codes against bit strings worked out by hand from
// the code definitions, the check sums against their published check values and zlib, and the
// day numbers against known dates.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "TapeBits.h"

using namespace tapetest;

namespace {

struct CodeCase {
  const char* code;  // "G0", "G3", "G6", "EG6", "V7"
  uint32_t value;
  const char* bits;  // spaces are for reading only
};

std::string strip(const char* s) {
  std::string o;
  for (; *s; ++s)
    if (*s != ' ') o.push_back(*s);
  return o;
}

std::string encode(const CodeCase& c) {
  BitWriter w;
  std::string code = c.code;
  if (code == "EG6")
    w.eg6(c.value);
  else if (code == "V7")
    w.v7(c.value);
  else
    w.gamma(c.value, unsigned(std::stoi(code.substr(1))));
  return w.str();
}

}  // namespace

// G(k): a 0 and k bits below 2^k; else m ones, a 0 and k+m-1 bits b for 2^(k+m-1) + b.
// EG6: a 0 and 6 bits below 64; else m ones, a 0 and 6+m bits b for 64(2^m - 1) + b.
// V7: a 0 and 7 bits below 128; else m ones, a 0 and 7(m+1) bits b for 128 + ... + 128^m + b.
TEST(TapeBitsCodes, HandWorkedBitStrings) {
  const CodeCase cases[] = {
      // G(0): 0 -> "0"; 1 = 2^0 + 0 with m=1 -> "1 0"; 2 = 2^1 + 0, m=2 -> "11 0 0";
      // 3 -> "11 0 1"; 4 = 2^2 + 0, m=3 -> "111 0 00"; 7 -> "111 0 11".
      {"G0", 0, "0"},
      {"G0", 1, "10"},
      {"G0", 2, "110 0"},
      {"G0", 3, "110 1"},
      {"G0", 4, "1110 00"},
      {"G0", 7, "1110 11"},
      // G(3): 0..7 in four bits; 8 = 2^3 + 0, m=1 -> "1 0 000"; 15 -> "1 0 111";
      // 16 = 2^4 + 0, m=2 -> "11 0 0000"; 31 -> "11 0 1111"; 32 = 2^5, m=3 -> "111 0 00000".
      {"G3", 0, "0 000"},
      {"G3", 3, "0 011"},
      {"G3", 7, "0 111"},
      {"G3", 8, "10 000"},
      {"G3", 15, "10 111"},
      {"G3", 16, "110 0000"},
      {"G3", 31, "110 1111"},
      {"G3", 32, "1110 00000"},
      // G(6): 2 -> "0 000010"; 260 = 2^8 + 4, m=3 -> "111 0 00000100".
      {"G6", 2, "0 000010"},
      {"G6", 63, "0 111111"},
      {"G6", 64, "10 000000"},
      {"G6", 260, "1110 00000100"},
      // EG6: 4 -> "0 000100"; 63 -> "0 111111"; 64 = 64(2^1-1) + 0 -> "1 0 0000000";
      // 191 = 64 + 127 -> "1 0 1111111"; 192 = 64(2^2-1) + 0 -> "11 0 00000000";
      // 520 = 448 + 72, m=3 -> "111 0 001001000".
      {"EG6", 4, "0 000100"},
      {"EG6", 63, "0 111111"},
      {"EG6", 64, "10 0000000"},
      {"EG6", 191, "10 1111111"},
      {"EG6", 192, "110 00000000"},
      {"EG6", 520, "1110 001001000"},
      // V7: 1 -> "0 0000001"; 127 -> "0 1111111"; 128 = 128 + 0, m=1 -> "1 0" and 14 zeros;
      // 16511 = 128 + 16383 -> "1 0" and 14 ones; 16512 = 128 + 128^2 -> "11 0" and 21 zeros.
      {"V7", 1, "0 0000001"},
      {"V7", 127, "0 1111111"},
      {"V7", 128, "10 00000000000000"},
      {"V7", 16511, "10 11111111111111"},
      {"V7", 16512, "110 000000000000000000000"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(encode(c), strip(c.bits)) << c.code << " of " << c.value;
}

TEST(TapeBitsCodes, WidestValues) {
  // G(0) of 2^32 - 1: 32 ones, a 0, and 31 one bits (2^31 + 2^31 - 1).
  EXPECT_EQ(encode({"G0", 0xFFFFFFFFu, ""}), std::string(32, '1') + "0" + std::string(31, '1'));
  // G(32): always the short form.
  EXPECT_EQ(encode({"G32", 5, ""}), "0" + std::string(29, '0') + "101");
  // G(24) of 2^31: m = 8 (2^(24+8-1)), then 31 zero bits.
  EXPECT_EQ(encode({"G24", 0x80000000u, ""}), std::string(8, '1') + "0" + std::string(31, '0'));
  EXPECT_EQ(gammaBits(0x80000000u, 24), 8u + 1 + 31);
  // EG6 and V7 reach 2^32 - 1 without losing bits: count the bits and read the value back.
  for (uint32_t v : {0xFFFFFFFFu, 0x12345678u}) {
    BitWriter w;
    w.eg6(v);
    std::string s = w.str();
    size_t m = s.find('0');
    uint64_t b = std::stoull(s.substr(m + 1), nullptr, 2);
    EXPECT_EQ(s.size(), m + 1 + 6 + m);
    EXPECT_EQ(64 * ((uint64_t(1) << m) - 1) + b, v);
    BitWriter x;
    x.v7(v);
    s = x.str();
    m = s.find('0');
    uint64_t base = 0, p = 1;
    for (size_t i = 1; i <= m; ++i) base += (p *= 128);
    EXPECT_EQ(s.size(), m + 1 + 7 * (m + 1));
    EXPECT_EQ(base + std::stoull(s.substr(m + 1), nullptr, 2), v);
  }
}

TEST(TapeBitsWriter, MsbFirstAcrossBytes) {
  BitWriter w;
  w.put(0b101, 3);
  w.put(0xFF, 8);
  // 101 11111 | 111 and zero padding: BF E0.
  ASSERT_EQ(w.bits(), 11u);
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{0xBF, 0xE0}));
  w.alignWith(true);
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{0xBF, 0xFF}));
  BitWriter z;
  z.bit(true);
  z.alignZero();
  z.put(0x0123456789ABCDEFull, 64);
  EXPECT_EQ(z.data(), (std::vector<uint8_t>{0x80, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  BitWriter a;
  a.put(1, 1);
  a.append(w);
  EXPECT_EQ(a.str(), "1" + w.str());
}

// The check sums: plain bit loops, checked against their published check values and zlib.
TEST(TapeBitsCrc, PublishedCheckValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // CRC-32 with the start and final inversion: 0xCBF43926; CRC-16/ARC (start 0): 0xBB3D.
  EXPECT_EQ(crc32Register(0xFFFFFFFFu, digits, 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
  EXPECT_EQ(crc16Register(0, digits, 9), 0xBB3D);
  // One byte 0x01 from register 0 is table entry 1 of each: 0x77073096 and 0xC0C1.
  // CRC-16 by hand: 0x0001 -> A001, F001, D801, CC01, C601, C301, C181, C0C1.
  const uint8_t one = 1;
  EXPECT_EQ(crc32Register(0, &one, 1), 0x77073096u);
  EXPECT_EQ(crc16Register(0, &one, 1), 0xC0C1);
  // The CRC-32 of one zero byte is 0xD202EF8D; the register is its complement.
  const uint8_t zero = 0;
  EXPECT_EQ(crc32Register(0xFFFFFFFFu, &zero, 1), 0x2DFD1072u);
}

TEST(TapeBitsCrc, MatchesZlibForAnySeed) {
  // zlib's crc32(seed, ...) starts its register at ~seed and returns the complement of the end.
  std::mt19937 gen(7);
  for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(1000), size_t(65532)}) {
    std::vector<uint8_t> buf(len + 1);  // never an empty buffer: zlib answers 0 for a null one
    for (auto& b : buf) b = uint8_t(gen());
    for (uint32_t seed : {0u, 1u, 2u, 77u, 0xFFFFFFFFu}) {
      uLong z = crc32(seed, buf.data(), uInt(len));
      EXPECT_EQ(crc32Register(~seed, buf.data(), len), ~uint32_t(z)) << len << " " << seed;
    }
  }
}

TEST(TapeBitsCrc, RegisterEndsAtZeroOverItsOwnWord) {
  // Run over the bytes and then over the little-endian register, the register ends at 0.
  std::vector<uint8_t> buf = {1, 2, 3, 250, 99};
  uint32_t r = crc32Register(0xFFFFFFFEu, buf.data(), buf.size());
  uint8_t le[4];
  putLe32(le, r);
  EXPECT_EQ(crc32Register(r, le, 4), 0u);
  uint16_t c = crc16Register(0xFFFF, buf.data(), buf.size());
  uint8_t le16[2];
  putLe16(le16, c);
  EXPECT_EQ(crc16Register(c, le16, 2), 0);
}

TEST(TapeBitsDays, KnownDates) {
  struct {
    int y;
    unsigned m, d;
    uint32_t n;
  } cases[] = {
      {1883, 1, 1, 1},       {1883, 12, 31, 365}, {1884, 3, 1, 426},  // 1884 is a leap year
      {1900, 3, 1, 6269},    {2000, 3, 1, 42794}, {2007, 3, 11, 45360},
      {2008, 10, 17, 45946}, {2024, 1, 2, 51501}, {2138, 12, 31, 93502},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dayNumber(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
    int y;
    unsigned m, d;
    dateOfDay(c.n, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  for (uint32_t n = 1; n < 93503; n += 97) {
    int y;
    unsigned m, d;
    dateOfDay(n, y, m, d);
    ASSERT_EQ(dayNumber(y, m, d), n);
  }
  EXPECT_THROW(dayNumber(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(dayNumber(1882, 12, 31), std::invalid_argument);
  EXPECT_THROW(dayNumber(2024, 13, 1), std::invalid_argument);
}
