// Price types, conversions, typed arithmetic and price texts.
#include "decoder/runtime/QvPrice.h"

#include <cstring>

// Entry t is the worth of one unit of type t, 10^(t - 10) for the decimal types and 2^(t - 30) for
// the power-of-two types, so type 8 is 1e-2 and type 25 is 2^-5, one thirty-second; conversions
// divide by it and PriceToDouble multiplies by it.
const double g_QvPriceFactor[40] = {
    1e-10,   1e-9,   1e-8,   1e-7,   1e-6,   1e-5,   1e-4,   1e-3,   1e-2,   1e-1,    // types 0 to 9
    1e0,     1e1,    1e2,    1e3,    1e4,    1e5,    1e6,    1e7,    1e8,    1e9,     // types 10 to 19
    0x1p-10, 0x1p-9, 0x1p-8, 0x1p-7, 0x1p-6, 0x1p-5, 0x1p-4, 0x1p-3, 0x1p-2, 0x1p-1,  // 20 to 29
    0x1p0,   0x1p1,  0x1p2,  0x1p3,  0x1p4,  0x1p5,  0x1p6,  0x1p7,  0x1p8,  0x1p9,   // 30 to 39
};

// Indexed only by shift counts 0 to 9; 10^9 still fits 32 bits, and callers widen to 64 bits
// before multiplying.
const int32_t g_QvPowersOfTen[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// A decimal type t below 10 needs 10 - t decimals, and a power-of-two type t below 30 needs 30 -
// t, since 2^-k has exactly k decimals; PriceTypeCommon turns the larger count m back into decimal
// type 10 - m.
const uint8_t g_QvPriceFractionDigits[40] = {
    10, 9, 8, 7, 6, 5, 4, 3, 2, 1,  // types 0 to 9
    0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // types 10 to 19
    10, 9, 8, 7, 6, 5, 4, 3, 2, 1,  // types 20 to 29: fraction bits = decimals needed
    0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // types 30 to 39
};

namespace {

// A type above 39 counts as 10 (the common-type rule), so no table is ever read past its end.
inline uint8_t Checked(uint8_t type) { return type > kQvPriceTypeMax ? kQvPriceTypeUnits : type; }

// Clamps a 64-bit intermediate into int32; the typed arithmetic relies on ScaleUp64 pinning
// overflowing values far out so they land here.
inline int32_t Saturate(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Truncates toward zero, saturating; NaN gives 0.
inline int32_t SaturateDouble(double x) {
  // x == x is false only for NaN; the two bounds keep the cast inside the range where it is
  // defined.
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// Widening before negating lets INT32_MIN give 2^31 instead of overflowing.
inline uint64_t Magnitude(int32_t p) {
  return p < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(p)) : static_cast<uint64_t>(p);
}

// (p +- d / 2) / d with truncation toward zero: round half away from zero.
inline int64_t DivideRounded(int64_t p, int64_t d) { return p >= 0 ? (p + d / 2) / d : (p - d / 2) / d; }

// price x 2^shift or x 10^shift in 64 bits; beyond any 32-bit result the value is pinned far
// outside the 32-bit range (keeping its sign) so that callers saturate.
int64_t ScaleUp64(int32_t price, uint32_t shift, bool decimal) {
  // The products below fit 64 bits: at most 2^31 x 10^9 when decimal, or 2^31 x 2^31 = 2^62 when
  // binary; any nonzero price shifted further already leaves 32 bits.
  if (price == 0) return 0;
  constexpr int64_t kFar = int64_t{1} << 62;
  if (decimal) {
    if (shift > 9) return price < 0 ? -kFar : kFar;
    return static_cast<int64_t>(price) * g_QvPowersOfTen[shift];
  }
  if (shift > 31) return price < 0 ? -kFar : kFar;
  return static_cast<int64_t>(price) * (int64_t{1} << shift);
}

// Writes v in decimal, zero-padded to minDigits, with a "," before every group of three digits
// counted from the right when commas is set. Returns the end.
char* WriteDigits(char* out, uint64_t v, uint32_t minDigits, bool commas) {
  // 24 slots hold the 20 digits of UINT64_MAX plus zero padding; the loop also stops at 24.
  char digits[24];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while ((v != 0 || n < minDigits) && n < sizeof digits);
  while (n > 0) {
    --n;
    *out++ = digits[n];
    // n counts the digits still to write, so a comma follows whenever a multiple of three remain:
    // 1234567 gives "1", comma, "234", comma, "567".
    if (commas && n > 0 && n % 3 == 0) *out++ = ',';
  }
  return out;
}

// Sign, whole part and decimals of a magnitude held in units of 10^-decimals.
char* WriteDecimal(char* out, bool negative, uint64_t magnitude, uint32_t decimals, bool trim, bool thousands) {
  // decimals is 1 to 9 for types 1 to 9 and 5 for the power-of-two types, so scale stays at most
  // 10^9.
  uint64_t scale = 1;
  for (uint32_t i = 0; i < decimals; ++i) scale *= 10;
  const uint64_t whole = magnitude / scale;
  const uint64_t fraction = magnitude % scale;
  // A trimmed zero still prints "0", and never with a sign.
  if (trim && magnitude == 0) {
    *out++ = '0';
    return out;
  }
  if (negative && magnitude != 0) *out++ = '-';
  if (!trim) {
    out = WriteDigits(out, whole, 1, thousands);
    if (decimals > 0) {
      *out++ = '.';
      // The fraction is zero-padded to the full decimals: type 8, price -1205 gives whole 12,
      // fraction 5 and "-12.05".
      out = WriteDigits(out, fraction, decimals, false);
    }
    return out;
  }
  // With trim, a zero whole part is left out when there is a fraction (0.5 prints ".5"), and a
  // whole number prints without a point ("12").
  if (whole != 0 || fraction == 0) out = WriteDigits(out, whole, 1, thousands);
  if (fraction != 0) {
    *out++ = '.';
    char* end = WriteDigits(out, fraction, decimals, false);
    while (end > out && end[-1] == '0') --end;
    out = end;
  }
  return out;
}

// Exact value of a power-of-two price in units of 10^-5, rounded half away from zero.
uint64_t FiveDecimalsMagnitude(uint8_t type, int32_t price) {
  // Multiplying by 10^5 first keeps five exact decimals. Below type 30 the shift right adds half
  // of 2^k first: type 21, price 1 is (100000 + 256) >> 9 = 195, that is 0.00195.
  const uint64_t m = Magnitude(price) * 100000u;
  if (type >= 30) return m << (type - 30);  // at most 2^31 * 10^5 * 2^9 < 2^57
  const uint32_t k = 30u - type;
  return (m + (uint64_t{1} << (k - 1))) >> k;
}

// price x scale is split by denominator into a whole part and a numerator; mark separates them and
// width is the numerator's digit count. Type 26 uses scale 2 over 32, so sixteenths print as
// thirty-seconds.
struct FractionForm {
  int32_t scale;
  int32_t denominator;
  char mark;
  uint32_t width;
};

// Types 22 to 30.
constexpr FractionForm kFractionForms[9] = {
    {1, 256, '"', 3}, {1, 128, '\'', 3}, {1, 64, '"', 2}, {1, 32, '\'', 2}, {2, 32, '\'', 2},
    {1, 8, '\'', 1},  {2, 8, '\'', 1},   {4, 8, '\'', 1}, {8, 8, '\'', 1},
};

char* WriteFraction(char* out, uint8_t type, int32_t price, bool thousands) {
  const FractionForm& f = kFractionForms[type - 22];
  // Zero prints "0", the mark and a blank numerator: type 25 gives "0'" and two blanks.
  if (price == 0) {
    *out++ = '0';
    *out++ = f.mark;
    for (uint32_t i = 0; i < f.width; ++i) *out++ = ' ';
    return out;
  }
  // Division truncates toward zero, so whole and remainder carry the price's sign and their
  // magnitudes are taken apart: type 25, price 112 gives 3 and 16, "3'16".
  const int64_t scaled = static_cast<int64_t>(price) * f.scale;
  const int64_t whole = scaled / f.denominator;
  const int64_t remainder = scaled % f.denominator;
  const uint64_t wholeMagnitude = static_cast<uint64_t>(whole < 0 ? -whole : whole);
  const uint64_t numerator = static_cast<uint64_t>(remainder < 0 ? -remainder : remainder);
  // A positive price below one unit gets a blank in front in place of the whole digits (" '16"); a
  // negative one gets only "-" ("-'16").
  if (price < 0) {
    *out++ = '-';
  } else if (whole == 0) {
    *out++ = ' ';
  }
  if (whole != 0) out = WriteDigits(out, wholeMagnitude, 1, thousands);
  *out++ = f.mark;
  // A whole price blanks the numerator (type 25, price 96 gives "3'" and two blanks); otherwise it
  // is zero-padded, so 5/32 shows "05".
  if (whole != 0 && numerator == 0) {
    for (uint32_t i = 0; i < f.width; ++i) *out++ = ' ';
  } else {
    out = WriteDigits(out, numerator, f.width, false);
  }
  return out;
}

}  // namespace

// Adding 0.5 with the price's sign and then truncating rounds half away from zero: type 25, price
// 1 to type 8 is 3.125 + 0.5, giving 3.
int32_t PriceConvertByFactor(uint8_t fromType, int32_t price, uint8_t toType) {
  double x = g_QvPriceFactor[Checked(fromType)] / g_QvPriceFactor[Checked(toType)] * price;
  x += price < 0 ? -0.5 : 0.5;
  return SaturateDouble(x);
}

// price 123 with n = 2 gives 12300; price 150 with n = -2 gives (150 + 50) / 100 = 2, and division
// never leaves 32 bits.
int32_t PriceScalePow10(int32_t n, int32_t price) {
  if (n >= 0 && n <= 9) return Saturate(static_cast<int64_t>(price) * g_QvPowersOfTen[n]);
  if (n >= -9 && n <= -1) return static_cast<int32_t>(DivideRounded(price, g_QvPowersOfTen[-n]));
  return 0;
}

int32_t PriceConvertFraction(uint8_t fromType, int32_t price, uint8_t toType) {
  const uint8_t from = Checked(fromType);
  const uint8_t to = Checked(toType);
  // A smaller type number is finer, so the price shifts left by from - to: type 25, price 3 to
  // type 23 gives 12.
  if (from >= to) return Saturate(ScaleUp64(price, static_cast<uint32_t>(from - to), false));
  // Shifting the magnitude rather than the signed value truncates toward zero: -5 from type 23 to
  // 25 gives -1.
  const uint64_t m = Magnitude(price) >> (to - from);  // shift below 40
  return price < 0 ? static_cast<int32_t>(-static_cast<int64_t>(m)) : static_cast<int32_t>(m);
}

// d = from - to is positive when the target is finer: type 8 to type 7 is price x 10, type 7 to
// type 8 rounds price / 10.
int32_t PriceConvertType(uint8_t fromType, int32_t price, uint8_t toType) {
  const uint8_t from = Checked(fromType);
  const uint8_t to = Checked(toType);
  const bool fromDecimal = PriceTypeIsDecimal(from);
  const bool toDecimal = PriceTypeIsDecimal(to);
  if (fromDecimal && toDecimal) {
    const int32_t d = static_cast<int32_t>(from) - static_cast<int32_t>(to);
    if (d == 1) return Saturate(static_cast<int64_t>(price) * 10);
    if (d == -1) return static_cast<int32_t>(DivideRounded(price, 10));
    return PriceScalePow10(d, price);
  }
  if (!fromDecimal && !toDecimal) return PriceConvertFraction(from, price, to);
  return PriceConvertByFactor(from, price, to);
}

// A null pointer is skipped. Each price gets the same result as PriceConvertType, since
// PriceScalePow10 with n of 1 or -1 does the same step-of-one arithmetic.
void PriceConvertPair(uint8_t fromType, int32_t* price1, int32_t* price2, uint8_t toType) {
  const uint8_t from = Checked(fromType);
  const uint8_t to = Checked(toType);
  const bool fromDecimal = PriceTypeIsDecimal(from);
  const bool toDecimal = PriceTypeIsDecimal(to);
  int32_t* prices[2] = {price1, price2};
  for (int32_t* p : prices) {
    if (p == nullptr) continue;
    if (fromDecimal && toDecimal) {
      *p = PriceScalePow10(static_cast<int32_t>(from) - static_cast<int32_t>(to), *p);
    } else if (!fromDecimal && !toDecimal) {
      *p = PriceConvertFraction(from, *p, to);
    } else {
      *p = PriceConvertByFactor(from, *p, to);
    }
  }
}

// Types 8 (two decimals) and 25 (five decimals) give m = 5 and the common type 5.
uint8_t PriceTypeCommon(uint8_t typeA, uint8_t typeB) {
  const uint8_t a = Checked(typeA);
  const uint8_t b = Checked(typeB);
  if (a == kQvPriceTypeUnits) return b;
  if (b == kQvPriceTypeUnits) return a;
  const uint8_t da = g_QvPriceFractionDigits[a];
  const uint8_t db = g_QvPriceFractionDigits[b];
  const uint8_t m = da > db ? da : db;
  if (m == 0) return PriceTypeIsDecimal(a) ? b : a;
  return static_cast<uint8_t>(10 - m);
}

namespace {

// Brings both prices to the result type of the typed arithmetic, in 64 bits.
void AlignTyped(uint8_t typeA, int32_t priceA, uint8_t typeB, int32_t priceB, int64_t* a, int64_t* b, uint8_t* type) {
  // Within one family the price of the larger type number scales exactly to the smaller one,
  // pinned far out on overflow: type 8 price 5 against type 6 gives 500 in type 6. Across
  // families, type 8 against 25 compares 8 with 5, so 5 hundredths converts by factor to 2 in type
  // 25.
  const uint8_t ta = Checked(typeA);
  const uint8_t tb = Checked(typeB);
  *a = priceA;
  *b = priceB;
  *type = ta;
  if (ta == tb) return;
  const bool da = PriceTypeIsDecimal(ta);
  const bool db = PriceTypeIsDecimal(tb);
  if (da == db) {
    if (ta < tb) {
      *b = ScaleUp64(priceB, static_cast<uint32_t>(tb - ta), db);
    } else {
      *a = ScaleUp64(priceA, static_cast<uint32_t>(ta - tb), da);
      *type = tb;
    }
    return;
  }
  if (ta % 10 > tb % 10) {
    *a = PriceConvertByFactor(ta, priceA, tb);
    *type = tb;
  } else {
    *b = PriceConvertByFactor(tb, priceB, ta);
  }
}

}  // namespace

// The sum or difference is formed in 64 bits and only then clamped; resultType may be null.
int32_t PriceSubtractTyped(uint8_t typeA, int32_t priceA, uint8_t typeB, int32_t priceB, uint8_t* resultType) {
  int64_t a = 0, b = 0;
  uint8_t type = 0;
  AlignTyped(typeA, priceA, typeB, priceB, &a, &b, &type);
  if (resultType != nullptr) *resultType = type;
  return Saturate(a - b);
}

int32_t PriceAddTyped(uint8_t typeA, int32_t priceA, uint8_t typeB, int32_t priceB, uint8_t* resultType) {
  int64_t a = 0, b = 0;
  uint8_t type = 0;
  AlignTyped(typeA, priceA, typeB, priceB, &a, &b, &type);
  if (resultType != nullptr) *resultType = type;
  return Saturate(a + b);
}

// The result type is discarded; a caller who needs it calls PriceSubtractTyped.
int32_t PriceDifference(uint8_t typeA, int32_t priceA, uint8_t typeB, int32_t priceB) {
  return PriceSubtractTyped(typeA, priceA, typeB, priceB, nullptr);
}

// Type 30 has factor 1, so 2.5 gives 3 and -2.5 gives -3.
int32_t PriceFromDouble(uint8_t type, double value) {
  double x = value / g_QvPriceFactor[Checked(type)];
  x += value >= 0.0 ? 0.5 : -0.5;
  return SaturateDouble(x);
}

// The type is range-checked before any table lookup. Type 0 prints "0" whatever the price; type
// 12, price 15 prints "1500"; type 31, price 3 prints "6.00000" with trim off.
char* PriceToText(char* buffer, uint8_t type, int32_t price, bool trim, bool thousands) {
  char* out = buffer;
  if (type > kQvPriceTypeMax) {
    // Not a price type: nothing to print.
  } else if (type == 0) {
    *out++ = '0';
  } else if (type <= 9) {
    out = WriteDecimal(out, price < 0, Magnitude(price), 10u - type, trim, thousands);
  } else if (type <= 19) {
    const int64_t v = static_cast<int64_t>(price) * g_QvPowersOfTen[type - 10];  // fits: < 2^31 * 10^9
    if (v < 0) *out++ = '-';
    out = WriteDigits(out, v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 1, thousands);
  } else if (type >= 22 && type <= 30) {
    out = WriteFraction(out, type, price, thousands);
  } else {
    // Types 20, 21 and 31 to 39 print their exact value with five decimals.
    out = WriteDecimal(out, price < 0, FiveDecimalsMagnitude(type, price), 5, trim, thousands);
  }
  *out = 0;
  return out;
}

// Type 0 is mapped to 10 before the lookup: price 1234 of type 8 gives 12.34.
double PriceToDouble(int32_t price, uint8_t type) {
  if (type == 0) type = kQvPriceTypeUnits;
  if (type > kQvPriceTypeMax) return 0.0;
  return price * g_QvPriceFactor[type];
}

// The length comes from the end pointer PriceToText returns; memmove shifts the text and its
// terminator right by pad before blanks fill the front, so "12.34" at width 8 becomes three blanks
// plus the text and returns 8.
int32_t PriceFormat(char* buffer, int32_t price, uint8_t type, int32_t width, bool thousands) {
  if (type == 0) type = kQvPriceTypeUnits;
  if (type > kQvPriceTypeMax) {
    buffer[0] = 0;
    return 0;
  }
  const int32_t length = static_cast<int32_t>(PriceToText(buffer, type, price, false, thousands) - buffer);
  if (length >= width) return length;
  const int32_t pad = width - length;
  std::memmove(buffer + pad, buffer, static_cast<size_t>(length) + 1);
  std::memset(buffer, ' ', static_cast<size_t>(pad));
  return width;
}

// Type 0 becomes 10 here only; PriceConvertType itself takes type 0 as 10^-10.
int32_t PriceConvert(int32_t price, uint8_t fromType, uint8_t toType) {
  if (fromType == 0) fromType = kQvPriceTypeUnits;
  if (toType == 0) toType = kQvPriceTypeUnits;
  return PriceConvertType(fromType, price, toType);
}
