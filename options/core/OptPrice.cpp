/*
 * Formats strikes and works out the value of a special settlement. SettlementValue walks the
 * settlement text. It reads cash with ParseAmount and shares of symbols inline, brings each symbol
 * price to a decimal type with ToDecimalType, and gathers everything in a TypedSum through
 * AddTypedPrice. Every multiply and add is overflow-checked, and any failure turns the result into
 * "?". FormatStrike expects the divisor and decimal count that StrikeDecimals returns for the same
 * expiration.
 */
#include "OptPrice.h"

#include <algorithm>
#include <cstdio>

namespace qvopt {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool MulCheck(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool AddCheck(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

// a * 10^n, false when it does not fit.
bool Pow10(int64_t a, int n, int64_t* out) {
  int64_t v = a;
  for (int i = 0; i < n; ++i)
    if (!MulCheck(v, 10, &v)) return false;
  *out = v;
  return true;
}

// ASCII letters compare without case, and both texts must end together; a substring cut short near
// the end of the text therefore never matches.
bool SameTextNoCase(std::string_view a, const char* b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (b[i] == '\0') return false;
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return b[a.size()] == '\0';
}

}  // namespace

// Example: strikes 50000 and 52500 give 52500 % 1000 = 500, so div becomes 100 and dec 1; 52500 %
// 100 = 0 ends it: one decimal, divisor 100. No strikes gives 0 and 1000.
int StrikeDecimals(const MatrixExpiration& e, int32_t* divisor) {
  int32_t div = 1000;
  int dec = 0;
  for (int32_t i = 0; i < e.StrikeCount && dec < 3; ++i) {
    while (dec < 3 && e.pStrikes[i].Strike % div != 0) {
      div /= 10;
      ++dec;
    }
  }
  *divisor = div;
  return dec;
}

std::string FormatStrike(int32_t strike, int32_t divisor, int decimals, bool csv) {
  const int64_t s = strike;
  const int64_t whole = s / 1000;
  // whole truncates toward zero and frac is the magnitude, so -500 gives whole 0 and needs the
  // explicit '-' below.
  const int64_t frac = s % 1000 < 0 ? -(s % 1000) : s % 1000;
  std::string out;
  if (!csv) {
    if (whole < 100) out += ' ';
    if (whole < 10) out += ' ';
  }
  if (s < 0 && whole == 0) out += '-';
  out += std::to_string(whole);
  // Example: 52500, divisor 100, one decimal, text form gives " 52.5"; a strike without a fraction
  // shows no point even when its neighbours do.
  if (decimals > 0 && decimals <= 3 && divisor > 0 && frac != 0) {
    char b[8];
    std::snprintf(b, sizeof b, ".%0*lld", decimals, static_cast<long long>(frac / divisor));
    out += b;
  }
  return out;
}

// Example: "12.345" gives 12345 with 3 decimals. No digit at pos returns pos with value 0.
size_t ParseAmount(std::string_view s, size_t pos, int64_t* value, int* decimals) {
  int64_t v = 0;
  int digits = 0, dec = 0;
  while (pos < s.size() && Digit(s[pos])) {
    if (digits < 9) {
      v = v * 10 + (s[pos] - '0');
      ++digits;
    }
    ++pos;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && Digit(s[pos])) {
      if (digits < 9) {
        v = v * 10 + (s[pos] - '0');
        ++digits;
        ++dec;
      }
      ++pos;
    }
  }
  *value = v;
  *decimals = dec;
  return pos;
}

void AddTypedPrice(TypedSum& sum, int64_t value, int type) {
  // Once overflow is set, every later addition is ignored.
  if (sum.overflow) return;
  if (sum.value == 0) {
    sum.value = value;
    sum.type = type;
    return;
  }
  // Example: 150 of type 8 (1.50) plus 25 of type 10 gives b = 2500, so the sum is 2650 of type 8
  // (26.50).
  int64_t a = sum.value, b = value;
  int t = sum.type;
  if (sum.type > type) {
    if (!Pow10(a, sum.type - type, &a)) {
      sum.overflow = true;
      return;
    }
    t = type;
  } else if (type > sum.type) {
    if (!Pow10(b, type - sum.type, &b)) {
      sum.overflow = true;
      return;
    }
  }
  if (!AddCheck(a, b, &sum.value)) {
    sum.overflow = true;
    return;
  }
  sum.type = t;
}

// Types 1 to 19 pass unchanged; 21 to 29 are binary fractions; 30 to 39 are multiples of a power
// of two.
bool ToDecimalType(int64_t price, int type, int64_t* out, int* outType) {
  if (type == 0) type = 10;
  if (type < 0 || type > 39) return false;
  if (type < 20) {
    *out = price;
    *outType = type;
    return true;
  }
  if (type >= 30) {
    // Whole units times a power of two.
    int64_t v = price;
    for (int i = 30; i < type; ++i)
      if (!MulCheck(v, 2, &v)) return false;
    *out = v;
    *outType = 10;
    return true;
  }
  // m binary places are exact with m decimals: price / 2^m = price * 5^m / 10^m.
  const int m = 30 - type;
  int64_t v = price;
  for (int i = 0; i < m; ++i)
    if (!MulCheck(v, 5, &v)) return false;
  if (m <= 9) {
    *out = v;
    *outType = 10 - m;
    return true;
  }
  *out = v >= 0 ? (v + 5) / 10 : (v - 5) / 10;  // ten places, rounded to nine decimals
  *outType = 1;
  return true;
}

// Example: "ABC*100+$5.25" with underlying "eABC" at 4000 of type 8 and unit 100 gives 400000 +
// 525 = 400525 of type 8, then 4005 after the unit, formatted as 40.05.
std::string SettlementValue(const SettlementInput& in, TokenLookup lookup, void* ctx, YarmicPriceFormat format) {
  if (!format) return std::string();
  const std::string_view s = in.text;
  TypedSum sum;
  bool bad = false;
  // An invalid type marks the whole value bad; a product that does not fit marks overflow.
  auto addShares = [&](int32_t price, uint8_t type, int64_t shares) {
    int64_t v = 0, product = 0;
    int t = 0;
    if (!ToDecimalType(price, type, &v, &t)) {
      bad = true;
      return;
    }
    if (!MulCheck(v, shares, &product)) {
      sum.overflow = true;
      return;
    }
    AddTypedPrice(sum, product, t);
  };
  size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '+' || c == ' ') {  // a blank cannot be part of a symbol: skipped like "+"
      ++pos;
      continue;
    }
    if (c == '$') {
      if (pos + 1 < s.size() && (Digit(s[pos + 1]) || s[pos + 1] == '.')) {
        int64_t v = 0;
        int dec = 0;
        pos = ParseAmount(s, pos + 1, &v, &dec);
        AddTypedPrice(sum, v, 10 - dec);
      } else if (SameTextNoCase(s.substr(pos, 6), "$(tbd)")) {
        pos += 6;
      } else {
        ++pos;
      }
      continue;
    }
    // A symbol token: shares of a symbol, "ABC*150" (an upper-case start is an equity "eABC").
    std::string token;
    if (c >= 'A' && c <= 'Z') token = "e";
    const size_t star = s.find('*', pos);
    const size_t end = star == std::string_view::npos ? s.size() : star;
    // The token runs to the next '*', capped at 16 characters including the "e".
    token.append(s.substr(pos, std::min(end - pos, size_t(16) - token.size())));
    // A token with no '*' ends the walk without adding anything.
    if (star == std::string_view::npos) break;
    pos = star + 1;
    while (pos < s.size() && !Digit(s[pos])) ++pos;
    int64_t shares = 0;
    int digits = 0;
    while (pos < s.size() && Digit(s[pos])) {
      if (digits < 9) {
        shares = shares * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (in.underlying && token == in.underlying) {
      addShares(in.underlyingPrice, in.underlyingType, shares);
    } else if (lookup) {
      int32_t price = 0;
      uint8_t type = 0;
      // A symbol that is not found, or has a zero price, adds nothing.
      if (lookup(ctx, token, &price, &type) && price != 0) addShares(price, type, shares);
    }
  }
  if (bad || sum.overflow) return "?";
  int64_t v = sum.value;
  int type = sum.type;
  // Types above 8 are brought down to 8 by multiplying by 10. The division by the unit then
  // truncates toward zero.
  while (type > 8) {
    if (!MulCheck(v, 10, &v)) return "?";
    --type;
  }
  v /= int64_t(in.unit ? in.unit : 100);
  if (v < INT32_MIN || v > INT32_MAX) return "?";
  char buf[128] = {};
  format(buf, int32_t(v), uint8_t(type), 0, false);
  // Terminates buf whatever format wrote.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

}  // namespace qvopt
