// Price conversions, the common type, typed arithmetic and price texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "decoder/runtime/QvPrice.h"

namespace {

// Saturation bounds: the cases below clamp results that do not fit int32_t to these values.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// One conversion: price is in type from, and expected is the result in type to.
struct ConvCase {
  uint8_t from;
  int32_t price;
  uint8_t to;
  int32_t expected;
};

// PriceConvertByFactor values a type below 20 at 10^(type - 10) per unit and a type from 20 up at
// 2^(type - 30), rounding half away from zero. 2 in type 8 is 0.02, which is 0.64 units of 1/32 in
// type 25 and rounds to 1; 1 in type 8 gives 0.32 and rounds to 0. Type 0 is 10^-10 here, so kMin
// moved to type 39 rounds to 0.
TEST(PriceConvert, ByFactorRoundsHalfAwayAndSaturates) {
  const ConvCase cases[] = {
      {8, 1, 25, 0},          {8, 2, 25, 1},    {8, -2, 25, -1},      {25, 16, 8, 50},
      {8, 50, 30, 1},         {8, -50, 30, -1}, {9, 5, 30, 1},        {30, 3, 8, 300},
      {25, 112, 5, 350000},   {20, 1, 10, 0},   {30, kMax, 20, kMax}, {30, kMin, 20, kMin},
      {39, 5000000, 0, kMax}, {0, kMin, 39, 0}, {45, 100, 8, 10000},  // a type above 39 counts as 10
      {8, 100, 200, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PriceConvertByFactor(c.from, c.price, c.to), c.expected)
        << int(c.from) << "," << c.price << "," << int(c.to);
  }
}

// PriceScalePow10 multiplies by 10^n or, for negative n, divides with half-away rounding, so kMax
// at -1 is 214748364.7 and gives 214748365. Products beyond int32_t saturate, and an n beyond 9 in
// either direction returns 0 whatever the price.
TEST(PriceConvert, ScalePow10) {
  struct Case {
    int32_t n, price, expected;
  } cases[] = {
      {-1, 15, 2},    {-1, -15, -2},      {-1, 14, 1},        {10, 77, 0},           {-10, 77, 0},
      {-2, 150, 2},   {-2, 149, 1},       {2, -7, -700},      {0, -7, -7},           {9, 2, 2000000000},
      {9, 3, kMax},   {9, -3, kMin},      {1, kMax, kMax},    {-1, kMax, 214748365}, {-1, kMin, -214748365},
      {-9, kMin, -2}, {-9, 499999999, 0}, {-9, 500000000, 1}, {100, 1, 0},           {-100, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PriceScalePow10(c.n, c.price), c.expected) << c.n << "," << c.price;
}

// PriceConvertFraction moves between power-of-two types by shifting and truncates toward zero.
// Type 25 to 27 divides by 4, so -5 becomes -1.25 and then -1, and -3 becomes 0. Going finer
// multiplies: 1 from type 39 to type 20 is 2^19, so 4096 would be 2^31 and saturates.
TEST(PriceConvert, FractionShiftsAndTruncates) {
  const ConvCase cases[] = {
      {25, -5, 27, -1},
      {25, -3, 27, 0},
      {27, 3, 25, 12},
      {25, 5, 27, 1},
      {25, 7, 25, 7},
      {39, 1, 20, 524288},
      {39, 4096, 20, kMax},
      {39, -4096, 20, kMin},
      {20, kMin, 39, -4096},
      {20, kMax, 39, 4095},
      {20, kMin, 21, -1073741824},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PriceConvertFraction(c.from, c.price, c.to), c.expected)
        << int(c.from) << "," << c.price << "," << int(c.to);
  }
}

TEST(PriceConvert, ConvertTypeAndPair) {
  const ConvCase cases[] = {
      {8, 15, 9, 2},      {8, -15, 9, -2},         {9, 15, 8, 150},          {8, 12345, 5, 12345000}, {5, 12345, 8, 12},
      {4, 1, 15, 0},      {8, 100, 25, 32},        {25, 32, 8, 100},         {25, 112, 27, 28},       {8, 7, 8, 7},
      {9, kMax, 8, kMax}, {8, kMax, 9, 214748365}, {8, kMin, 9, -214748365}, {2, 5, 19, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PriceConvertType(c.from, c.price, c.to), c.expected) << int(c.from) << "," << c.price << "," << int(c.to);
    int32_t p1 = c.price;
    int32_t p2 = c.price;
    // PriceConvertPair converts both prices in place and must agree with the single-value form for
    // each of them.
    PriceConvertPair(c.from, &p1, &p2, c.to);
    EXPECT_EQ(p1, c.expected) << "pair " << int(c.from) << "," << c.price << "," << int(c.to);
    EXPECT_EQ(p2, PriceConvertType(c.from, c.price, c.to));
  }
  // A null second pointer converts only the first value: 12.50 in hundredths rounds to 13 whole
  // units.
  int32_t only = 1250;
  PriceConvertPair(8, &only, nullptr, 10);
  EXPECT_EQ(only, 13);

  // The public form reads type 0 as 10 on both sides.
  EXPECT_EQ(PriceConvert(15, 8, 9), 2);
  // Unlike the other forms, PriceConvert takes the price before the two types.
  EXPECT_EQ(PriceConvert(-15, 8, 9), -2);
  EXPECT_EQ(PriceConvert(5, 0, 8), 500);
  EXPECT_EQ(PriceConvert(500, 8, 0), 5);
}

// PriceTypeCommon picks the type both prices convert into. Hundredths and 32nds give type 5,
// because 1/32 = 0.03125 needs five decimals, and type 20 with type 8 gives type 0, because 1/1024
// needs ten. For types 12 and 14 the second argument wins, so the result depends on argument
// order.
TEST(PriceConvert, CommonType) {
  struct Case {
    uint8_t a, b, expected;
  } cases[] = {
      {8, 25, 5}, {12, 31, 31}, {31, 12, 31}, {12, 14, 14}, {14, 12, 12}, {10, 39, 39},
      {8, 6, 6},  {25, 27, 5},  {40, 8, 8},   {20, 8, 0},   {21, 30, 1},  {10, 10, 10},
      {8, 10, 8}, {12, 35, 35}, {10, 45, 10}, {45, 12, 12}, {12, 45, 12}, {255, 255, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(PriceTypeCommon(c.a, c.b), c.expected) << int(c.a) << "," << int(c.b);
}

// The typed forms convert into the common type, write that type to *type, then add or subtract
// with saturation. 0.3 in type 9 becomes 30 hundredths, so 150 + 30 = 180 and 150 - 30 = 120.
// PriceDifference must give the same result as the subtraction without reporting a type.
TEST(PriceArithmetic, TypedAddAndSubtract) {
  struct Case {
    uint8_t ta;
    int32_t pa;
    uint8_t tb;
    int32_t pb;
    int32_t sum, difference;
    uint8_t type;
  } cases[] = {
      {8, 150, 8, 50, 200, 100, 8},          {8, 150, 9, 3, 180, 120, 8},  // 0.3 moves to hundredths
      {9, 3, 8, 150, 180, -120, 8},          {25, 16, 27, 1, 20, 12, 25},  // 1/8 is 4/32
      {8, 100, 25, 32, 64, 0, 25},                                         // 8 mod 10 > 25 mod 10: a converts to 32nds
      {25, 32, 8, 100, 64, 0, 25},                                         // b converts to a's type
      {5, 100000, 25, 32, 200000, 0, 5},                                   // tie: b converts
      {10, kMax, 10, 1, kMax, kMax - 1, 10}, {10, kMin, 10, 1, kMin + 1, kMin, 10},
      {19, 3, 10, 0, kMax, kMax, 10},                                     // 3 x 10^9 does not fit
      {0, 1, 19, 1, kMax, kMin, 0},                                       // 19 steps apart
      {39, 1, 20, 1, 524289, 524287, 20},    {45, 5, 8, 1, 501, 499, 8},  // a type above 39 counts as 10
  };
  for (const auto& c : cases) {
    uint8_t type = 99;
    EXPECT_EQ(PriceAddTyped(c.ta, c.pa, c.tb, c.pb, &type), c.sum)
        << int(c.ta) << "," << c.pa << " + " << int(c.tb) << "," << c.pb;
    EXPECT_EQ(type, c.type);
    type = 99;
    EXPECT_EQ(PriceSubtractTyped(c.ta, c.pa, c.tb, c.pb, &type), c.difference)
        << int(c.ta) << "," << c.pa << " - " << int(c.tb) << "," << c.pb;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(PriceDifference(c.ta, c.pa, c.tb, c.pb), c.difference);
  }
  // A null type pointer is accepted when only the value is needed.
  EXPECT_EQ(PriceAddTyped(8, 1, 8, 2, nullptr), 3);
}

// PriceFromDouble(type, value) rounds half away from zero, saturates huge values, maps NaN to 0
// and reads type 200 as 10; -3.5 is exactly -112 32nds. PriceToDouble(price, type) takes its
// arguments the other way round, reads type 0 as whole units, and gives 0.0 for types 40 and 255.
TEST(PriceConvert, DoubleForms) {
  EXPECT_EQ(PriceFromDouble(8, 12.5), 1250);
  EXPECT_EQ(PriceFromDouble(25, -3.5), -112);
  EXPECT_EQ(PriceFromDouble(10, 0.5), 1);
  EXPECT_EQ(PriceFromDouble(10, -0.5), -1);
  EXPECT_EQ(PriceFromDouble(10, 1e20), kMax);
  EXPECT_EQ(PriceFromDouble(10, -1e20), kMin);
  EXPECT_EQ(PriceFromDouble(10, std::nan("")), 0);
  EXPECT_EQ(PriceFromDouble(200, 7.0), 7);

  EXPECT_DOUBLE_EQ(PriceToDouble(1250, 8), 12.5);
  EXPECT_DOUBLE_EQ(PriceToDouble(112, 25), 3.5);
  EXPECT_DOUBLE_EQ(PriceToDouble(5, 0), 5.0);
  EXPECT_DOUBLE_EQ(PriceToDouble(1, 39), 512.0);
  EXPECT_DOUBLE_EQ(PriceToDouble(3, 19), 3e9);
  EXPECT_DOUBLE_EQ(PriceToDouble(5, 40), 0.0);
  EXPECT_DOUBLE_EQ(PriceToDouble(5, 255), 0.0);
}

// Text formats through PriceToText into a buffer filled with 'x', so the returned end must land on
// a written terminator below kQvPriceTextMax. It returns the text up to that end.
std::string Text(uint8_t type, int32_t price, bool trim = false, bool thousands = false) {
  char buf[kQvPriceTextMax + 8];
  std::memset(buf, 'x', sizeof buf);
  char* end = PriceToText(buf, type, price, trim, thousands);
  EXPECT_EQ(*end, 0);
  EXPECT_LT(end - buf, static_cast<ptrdiff_t>(kQvPriceTextMax));
  return std::string(buf, end);
}

// Trim drops trailing fraction zeros, the point when nothing is left after it, and a lone leading
// 0, so 5 hundredths give .05. Fraction types print the whole part, a mark and a padded numerator,
// with blanks for a zero part; 4 in type 25 prints a blank, ' and 04. Types 20, 21 and 31 to 39
// show five decimals rounded half away, and types above 39 give an empty text.
TEST(PriceText, Table) {
  struct Case {
    uint8_t type;
    int32_t price;
    bool trim, thousands;
    const char* expected;
  } cases[] = {
      {8, 1250, false, true, "12.50"},
      {8, 123456789, false, true, "1,234,567.89"},
      {8, 123456789, false, false, "1234567.89"},
      {8, -100, false, false, "-1.00"},
      {8, 5, false, false, "0.05"},
      {8, 0, false, false, "0.00"},
      {8, 5, true, false, ".05"},
      {8, 1200, true, false, "12"},
      {8, 1250, true, false, "12.5"},
      {8, 0, true, false, "0"},
      {8, -5, true, false, "-.05"},
      {1, 123456789, true, true, ".123456789"},  // commas go into the whole part only
      {6, 12345, false, false, "1.2345"},
      {1, kMin, false, false, "-2.147483648"},
      {1, kMax, false, true, "2.147483647"},
      {9, kMin, false, true, "-214,748,364.8"},
      {10, 1234567, false, true, "1,234,567"},
      {12, 12345, false, true, "1,234,500"},
      {10, -5, false, false, "-5"},
      {19, 3, false, false, "3000000000"},
      {19, kMin, false, true, "-2,147,483,648,000,000,000"},
      {19, kMax, false, false, "2147483647000000000"},
      {25, 112, false, false, "3'16"},
      {27, 40, false, false, "5' "},
      {22, 300, false, false, "1\"044"},
      {22, 256, false, false, "1\"   "},
      {23, 129, false, false, "1'001"},
      {24, 65, false, false, "1\"01"},
      {25, -100, false, false, "-3'04"},
      {25, 4, false, false, " '04"},
      {25, -4, false, false, "-'04"},
      {25, 0, false, false, "0'  "},
      {22, 0, false, false, "0\"   "},
      {26, 3, false, false, " '06"},
      {28, 7, false, false, "1'6"},
      {29, 5, false, false, "2'4"},
      {30, 7, false, false, "7' "},
      {30, -7, false, false, "-7' "},
      {25, 395056, false, true, "12,345'16"},
      {25, kMin, false, true, "-67,108,864'  "},
      {30, kMax, false, false, "2147483647' "},  // scaled by 8 in 64 bits, not wrapped
      {30, kMin, false, true, "-2,147,483,648' "},
      {31, 5, false, false, "10.00000"},
      {20, 1, false, false, "0.00098"},
      {21, 3, false, false, "0.00586"},
      {20, 16, false, false, "0.01563"},  // exactly 0.015625: half away from zero
      {20, -16, false, false, "-0.01563"},
      {31, 10738, false, false, "21476.00000"},
      {39, 42, false, false, "21504.00000"},
      {39, kMax, false, true, "1,099,511,627,264.00000"},
      {39, kMin, false, true, "-1,099,511,627,776.00000"},
      {20, kMin, false, false, "-2097152.00000"},
      {31, 5, true, false, "10"},
      {21, 3, true, false, ".00586"},
      {0, 77, false, false, "0"},
      {0, -77, true, true, "0"},
      {40, 5, false, false, ""},
      {255, 5, false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.type, c.price, c.trim, c.thousands), c.expected)
        << "type " << int(c.type) << " price " << c.price << (c.trim ? " trim" : "")
        << (c.thousands ? " thousands" : "");
  }
}

// Reads a price text back exactly: digits with "," ignored, a "." fraction, or a ' or " mark
// followed by a numerator (blanks count as 0). Returns the value times 10^decimals (decimal
// texts) or times the denominator (fraction texts).
__int128 ReadBack(const std::string& text, int decimals, int64_t denominator) {
  bool negative = false;
  __int128 whole = 0, fraction = 0;
  int fractionDigits = 0;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Blanks are skipped along with commas in the whole part, because fraction texts show a zero
  // whole part as a blank.
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ',' || text[i] == ' ');
       ++i) {
    if (text[i] != ',' && text[i] != ' ') whole = whole * 10 + (text[i] - '0');
  }
  __int128 value = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size(); ++i, ++fractionDigits) fraction = fraction * 10 + (text[i] - '0');
    // The number of fraction digits must equal the type's decimals, which holds because the texts
    // are made without trim.
    EXPECT_EQ(fractionDigits, decimals) << text;
    __int128 scale = 1;
    for (int k = 0; k < decimals; ++k) scale *= 10;
    value = whole * scale + fraction;
  } else if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
    // Blanks in the numerator stand for zero digits, as in a zero fraction printed as ' followed
    // by two blanks.
    for (++i; i < text.size(); ++i) fraction = fraction * 10 + (text[i] == ' ' ? 0 : text[i] - '0');
    value = whole * denominator + fraction;
  } else {
    // With no point and no mark, the whole text must consist of digits, commas and blanks, as for
    // types 10 to 19.
    EXPECT_EQ(i, text.size()) << text;
    value = whole;
  }
  return negative ? -value : value;
}

// Every type from 1 to 39 is formatted with and without commas, for fixed edge prices and for
// random ones. The value read back must equal the exact value of the price in the text's own
// units.
TEST(PriceText, EveryTypeReadsBackExactly) {
  std::mt19937 gen(42);
  std::vector<int32_t> prices = {0, 1, -1, 7, -7, 999, 1000, -1000, 123456, kMax, kMin, kMax - 1, kMin + 1};
  for (int i = 0; i < 400; ++i) {
    prices.push_back(static_cast<int32_t>(gen()));
    // Shifting right by up to 30 bits adds small magnitudes, which raw random 32-bit values rarely
    // give.
    prices.push_back(static_cast<int32_t>(gen()) >> (gen() % 31));
  }
  struct Form {
    int64_t scale, denominator;
  };
  // For types 22 to 30 in order, each entry holds how many text units one price unit is and the
  // denominator the text shows. Type 26 shows 3 as 6/32, and type 30 shows 7 as 56/8, which is 7
  // whole.
  const Form forms[9] = {{1, 256}, {1, 128}, {1, 64}, {1, 32}, {2, 32}, {1, 8}, {2, 8}, {4, 8}, {8, 8}};
  for (int type = 1; type <= 39; ++type) {
    for (int32_t p : prices) {
      for (bool thousands : {false, true}) {
        const std::string t = Text(static_cast<uint8_t>(type), p, false, thousands);
        const __int128 got =
            ReadBack(t, type <= 9 ? 10 - type : 5, type >= 22 && type <= 30 ? forms[type - 22].denominator : 1);
        __int128 expected = 0;
        if (type <= 9) {
          expected = p;
        } else if (type <= 19) {
          expected = p;
          for (int k = 10; k < type; ++k) expected *= 10;
        } else if (type >= 22 && type <= 30) {
          expected = static_cast<__int128>(p) * forms[type - 22].scale;
        } else {
          // Exact value in 10^-5 units, half away from zero: p * 10^5 * 2^(type - 30).
          __int128 num = static_cast<__int128>(p) * 100000;
          // Types 31 to 39 are exact after shifting left. Types 20 and 21 divide by 2^10 and 2^9
          // and round half away.
          if (type >= 30) {
            expected = num << (type - 30);
          } else {
            const __int128 den = static_cast<__int128>(1) << (30 - type);
            const __int128 mag = num < 0 ? -num : num;
            __int128 q = mag / den;
            if (2 * (mag % den) >= den) ++q;
            expected = num < 0 ? -q : q;
          }
        }
        ASSERT_TRUE(got == expected) << "type " << type << " price " << p << " text '" << t << "'";
      }
    }
  }
}

// PriceFormat writes price and type right-aligned to width and returns the length. A width that is
// not above the text length, negative ones included, adds nothing, and a type above 39 gives an
// empty text and 0.
TEST(PriceFormatExport, RightAlignsAndRefuses) {
  struct Case {
    int32_t price;
    uint8_t type;
    int32_t width;
    bool commas;
    const char* text;
    int32_t length;
  } cases[] = {
      {1250, 8, 8, false, "   12.50", 8}, {12345, 8, 10, false, "    123.45", 10},
      {12345, 8, 3, false, "123.45", 6},  {12345, 8, -4, false, "123.45", 6},
      {5, 0, 0, false, "5", 1},           {123456789, 8, 14, true, "  1,234,567.89", 14},
      {112, 25, 6, false, "  3'16", 6},   {5, 40, 8, false, "", 0},
      {5, 255, 0, false, "", 0},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(PriceFormat(buf, c.price, c.type, c.width, c.commas), c.length) << c.price << "/" << int(c.type);
    EXPECT_STREQ(buf, c.text);
  }
}

// Exact rational value of price x factor[from] / factor[to], rounded half away from zero;
// false when it is (nearly) a tie, where double rounding may go either way.
bool ExactByFactor(uint8_t from, int32_t price, uint8_t to, int64_t* result) {
  // Types below 20 carry a power of ten with exponent type - 10, and the others a power of two
  // with exponent type - 30; the difference goes into the numerator or the denominator. 2
  // hundredths to type 25 is 2 x 32 / 100 = 64/100, and twice the remainder, 128, exceeds 100, so
  // it rounds to 1.
  auto exponents = [](uint8_t t, int* e10, int* e2) {
    *e10 = t < 20 ? t - 10 : 0;
    *e2 = t < 20 ? 0 : t - 30;
  };
  int f10, f2, t10, t2;
  exponents(from, &f10, &f2);
  exponents(to, &t10, &t2);
  const int e10 = f10 - t10;
  const int e2 = f2 - t2;
  __int128 num = price;
  __int128 den = 1;
  for (int i = 0; i < (e10 > 0 ? e10 : -e10); ++i) (e10 > 0 ? num : den) *= 10;
  for (int i = 0; i < (e2 > 0 ? e2 : -e2); ++i) (e2 > 0 ? num : den) *= 2;
  const __int128 mag = num < 0 ? -num : num;
  const __int128 q = mag / den;
  const __int128 r2 = 2 * (mag % den);
  const __int128 gap = r2 > den ? r2 - den : den - r2;
  // A gap under one part in 100000 of den counts as a tie, an exact half included, and such a case
  // is skipped.
  if (gap * 100000 < den) return false;
  const __int128 rounded = r2 > den ? q + 1 : q;
  const __int128 v = num < 0 ? -rounded : rounded;
  // Results outside int32_t are skipped, since the function under test saturates them.
  if (v > kMax || v < kMin) return false;
  *result = static_cast<int64_t>(v);
  return true;
}

TEST(PriceConvert, ByFactorMatchesExactRounding) {
  std::mt19937 gen(7);
  int checked = 0;
  for (uint8_t a = 0; a <= 39; ++a) {
    for (uint8_t b = 0; b <= 39; ++b) {
      // Only pairs of one decimal type and one power-of-two type are tried, which are the pairs
      // whose factor mixes a power of ten with a power of two.
      if ((a < 20) == (b < 20)) continue;
      for (int i = 0; i < 60; ++i) {
        const int32_t p = static_cast<int32_t>(gen()) >> (gen() % 32);
        int64_t expected = 0;
        if (!ExactByFactor(a, p, b, &expected)) continue;
        ++checked;
        ASSERT_EQ(PriceConvertByFactor(a, p, b), expected) << int(a) << "," << p << "," << int(b);
        ASSERT_EQ(PriceConvertType(a, p, b), expected) << int(a) << "," << p << "," << int(b);
      }
    }
  }
  // Enough cases must survive the tie and range skips for the comparison to cover the pairs.
  EXPECT_GT(checked, 10000);
}

// From a coarser power-of-two type a to a finer type b, the conversion multiplies by 2^(a - b)
// exactly. Converting back divides an exact multiple, so the round trip returns p.
TEST(PriceConvert, PowerOfTwoLeftShiftsRoundTrip) {
  std::mt19937 gen(3);
  for (uint8_t a = 20; a <= 39; ++a) {
    for (uint8_t b = 20; b <= a; ++b) {
      for (int i = 0; i < 50; ++i) {
        // Shifting right by at least a - b bits keeps p x 2^(a - b) inside int32_t, so no case
        // saturates.
        const int32_t p = static_cast<int32_t>(gen()) >> (a - b + (gen() % 8));
        const int32_t finer = PriceConvertFraction(a, p, b);
        ASSERT_EQ(static_cast<int64_t>(finer), static_cast<int64_t>(p) * (int64_t{1} << (a - b)));
        ASSERT_EQ(PriceConvertFraction(b, finer, a), p) << int(a) << "," << p << "," << int(b);
        ASSERT_EQ(PriceConvertType(b, finer, a), p);
      }
    }
  }
}

}  // namespace
