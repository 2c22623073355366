// Price types and conversions.
//
// A price is a signed 32-bit integer with a price type 0 to 39 that says what one unit is worth:
// decimal types 0 to 19 are 10^(type - 10) (type 8 hundredths, type 12 hundreds), power-of-two
// types 20 to 39 are 2^(type - 30) (type 25 thirty-seconds, type 31 twos). The public exports read
// type 0 as "no type", that is type 10; the functions below take type 0 at its table value 10^-10.
//
// Out-of-range input never reads past a table: a type above 39 counts as 10 in the conversions,
// the common-type rule and the typed arithmetic, prints as an empty text, and is worth 0.0 at the
// export. A result that does not fit in 32 bits saturates at INT32_MIN or INT32_MAX.
#pragma once

#include <cstdint>

constexpr uint8_t kQvPriceTypeMax = 39;
constexpr uint8_t kQvPriceTypeUnits = 10;
// Longest price text, terminator included (type 19 of INT32_MIN with thousands separators
// needs 27 bytes).
constexpr uint32_t kQvPriceTextMax = 32;

// Tables (40 entries each; callers index them only with a type of 0 to 39).
extern const double g_QvPriceFactor[40];           // value of one unit of each type
extern const int32_t g_QvPowersOfTen[10];          // 1 to 1,000,000,000
extern const uint8_t g_QvPriceFractionDigits[40];  // decimals a type needs: 10 - t, 0, 30 - t, 0

inline bool PriceTypeIsDecimal(uint8_t type) { return type < 20; }
inline bool PriceTypeIsPowerOfTwo(uint8_t type) { return type >= 20 && type <= kQvPriceTypeMax; }

// factor[from] / factor[to] x price in double precision, rounded half away from zero.
int32_t PriceConvertByFactor(uint8_t fromType, int32_t price, uint8_t toType);
// n from 0 to 9: price x 10^n; n from -1 to -9: price / 10^-n rounded half away from zero;
// any other n: 0.
int32_t PriceScalePow10(int32_t n, int32_t price);
// Both types of the power-of-two family: a left shift when from >= to, else a right shift of
// the magnitude (truncates toward zero, no rounding).
int32_t PriceConvertFraction(uint8_t fromType, int32_t price, uint8_t toType);
// Decimal pair: exact x 10 for a step of one, (price +- 5) / 10 the other way, else
// PriceScalePow10 (a difference beyond 9 gives 0). Power-of-two pair: PriceConvertFraction.
// Mixed: PriceConvertByFactor.
int32_t PriceConvertType(uint8_t fromType, int32_t price, uint8_t toType);
// PriceConvertType for two prices at once (bid and ask).
void PriceConvertPair(uint8_t fromType, int32_t* price1, int32_t* price2, uint8_t toType);
// The type that holds prices of both types: 10 yields to the other type; otherwise the decimal
// type with as many decimals as the finer of the two needs; with no fraction on either side,
// b when a is decimal, else a. Not lossless for whole types (12 and 14 give 14), and type 20
// gives type 0.
uint8_t PriceTypeCommon(uint8_t typeA, uint8_t typeB);

// a - b in the type PriceSubtractTyped reports.
int32_t PriceDifference(uint8_t typeA, int32_t priceA, uint8_t typeB, int32_t priceB);
// a - b and a + b. Same family: the coarser price moves exactly to the finer type (the smaller
// type number), the result type. Mixed families: the types compare modulo 10 and the side with
// the greater remainder converts by factor to the other's type (ties convert b to a's type).
int32_t PriceSubtractTyped(uint8_t typeA, int32_t priceA, uint8_t typeB, int32_t priceB, uint8_t* resultType);
int32_t PriceAddTyped(uint8_t typeA, int32_t priceA, uint8_t typeB, int32_t priceB, uint8_t* resultType);

// value / factor[type] rounded half away from zero (NaN gives 0).
int32_t PriceFromDouble(uint8_t type, double value);

// Writes the price text and returns a pointer to its terminating zero; buffer must hold
// kQvPriceTextMax bytes. Type 0 prints "0"; types 1 to 9 with 10 - type decimals; types 20, 21
// and 31 to 39 as their exact value in five decimals; types 10 to 19 as a whole number; types
// 22 to 30 as whole part, a mark (' or ") and a fixed-width numerator ("3'16" is 3 16/32).
// trim leaves out a zero whole part, a zero fraction and trailing zeros of decimals; thousands
// puts a "," before every group of three digits of the whole part. A type above 39 writes "".
char* PriceToText(char* buffer, uint8_t type, int32_t price, bool trim, bool thousands);

// Back ends of the public price exports (type 0 read as 10).
// Price value; a type above 39 gives 0.0.
double PriceToDouble(int32_t price, uint8_t type);
// Price text, trim off, right-aligned with blanks to width characters when shorter; returns
// the text length. A type above 39 writes "" and returns 0. buffer must hold
// max(width, kQvPriceTextMax - 1) + 1 bytes.
int32_t PriceFormat(char* buffer, int32_t price, uint8_t type, int32_t width, bool thousands);
// PriceConvertType with type 0 read as 10 on both sides.
int32_t PriceConvert(int32_t price, uint8_t fromType, uint8_t toType);
