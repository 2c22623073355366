// Strike texts, amounts and the settlement value of a special settlement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "YarmicAPI.h"
#include "YarmicOptions.h"

namespace qvopt {

// The fewest decimals (0 to 3) that show every strike of an expiration exactly, with the divisor
// that goes with them (1000, 100, 10 or 1).
int StrikeDecimals(const MatrixExpiration& e, int32_t* divisor);

// A strike (thousandths) as text: the whole part (in the text form preceded by blanks up to three
// characters), then, when decimals is not 0 and the strike has a fraction, "." and fraction /
// divisor in exactly `decimals` digits.
std::string FormatStrike(int32_t strike, int32_t divisor, int decimals, bool csv);

// Reads an amount at s[pos]: digits, then optionally "." and more digits; at most nine digits in
// all count (later ones are read and ignored). Returns the position after it.
size_t ParseAmount(std::string_view s, size_t pos, int64_t* value, int* decimals);

// A running sum of typed prices (decimal types once brought to them), in 64 bits; `overflow` once
// a step did not fit.
struct TypedSum {
  int64_t value = 0;
  int type = 0;
  bool overflow = false;
};
// Adds `value` of decimal type `type` (1 to 19): a running value of 0 takes the new value and
// type; equal types add; otherwise the value of the larger type is multiplied by 10 per step and
// the sum takes the smaller type.
void AddTypedPrice(TypedSum& sum, int64_t value, int type);
// Brings a price of any public price type (0 read as 10) to a decimal type: power-of-two types go
// to the decimal type that holds them exactly (type 20, ten binary places, to nine decimals,
// rounded). False for a type above 39.
bool ToDecimalType(int64_t price, int type, int64_t* out, int* outType);

// Finds the price of a symbol named `token` (the settlement's other symbols): true with its price
// and price type when found.
using TokenLookup = bool (*)(void* ctx, const std::string& token, int32_t* price, uint8_t* type);

struct SettlementInput {
  std::string_view text;             // the special-settlement string
  const char* underlying = nullptr;  // the underlying's text, or null
  int32_t underlyingPrice = 0;
  uint8_t underlyingType = 0;
  uint16_t unit = 100;  // 0 counts as 100
};
// The settlement value of a special settlement (a sum such as shares of symbols plus cash) per
// contract unit, formatted by `format` (type 0 when nothing was added); "?" when the result does
// not fit 32 bits or a price has no valid type; "" without `format`.
std::string SettlementValue(const SettlementInput& in, TokenLookup lookup, void* ctx, YarmicPriceFormat format);

}  // namespace qvopt
