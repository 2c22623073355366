// Fuzz target for the string functions, wildcard patterns, the date-text reader and price texts.
// The input is split at its first zero byte into a text and a pattern (or halved when it has
// none); both are zero-terminated copies in buffers of exactly their size, so any read past a
// terminator is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvPrice.h"
#include "decoder/runtime/QvStrings.h"

namespace {

std::vector<char> Terminated(const uint8_t* p, size_t n) {
  std::vector<char> v(p, p + n);
  v.push_back(0);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t split = zero != nullptr ? static_cast<size_t>(zero - data) : size / 2;
  std::vector<char> text = Terminated(data, split);
  const size_t rest = zero != nullptr ? split + 1 : split;
  std::vector<char> pattern = Terminated(data + rest, size - rest);
  const char* t = text.data();
  const char* p = pattern.data();
  const uint32_t n = size > 0 ? data[0] : 0;

  (void)WildcardMatchNoCase(t, p);
  (void)WildcardMatch(t, p);
  (void)StrCompareN(t, p, n);
  (void)StrCompareNoCaseN(t, p, n);
  (void)StrCompareNoCase(t, p);
  (void)StrCompareSkipVowels(t, p);
  (void)StrFind(t, p);
  (void)StrFindNoCase(t, p);
  (void)StrFindInRange(t, p, t + text.size() - 1);
  (void)StrFindAnyChar(t, p);
  (void)StrFindCharNth(t, p[0], static_cast<int32_t>(n) - 8);
  (void)StrFindCharNoCase(t, p[0]);
  (void)StrFindLastChar(t, p[0]);

  std::vector<char> merged(text.size() + pattern.size() - 1);
  const uint32_t length = StrMergeOrdered(t, p, merged.data());
  if (length + 1 > merged.size() || merged[length] != 0) __builtin_trap();

  std::vector<char> trimmed = text;
  if (TrimLineEnd(trimmed.data()) > text.size() - 1) __builtin_trap();

  WordTableEntry table[3] = {{"Street", "St", 0, 0, 0}, {p, t, 0, 0, 0}, {"", "x", 0, 0, 0}};
  uint32_t wordLength = static_cast<uint32_t>(std::strlen(t));
  (void)WordTableTranslate(t, &wordLength, table, 3, (n & 1) != 0);

  const uint32_t day = NDaysFromText(t);
  QvDate date{};
  NDaysToDate(day, &date);
  (void)NDaysToTextMDY(day);

  if (size >= 5) {
    int32_t price = 0;
    std::memcpy(&price, data + 1, sizeof price);
    char buf[kQvPriceTextMax + 64];
    (void)PriceToText(buf, data[0], price, (data[0] & 0x80) != 0, (data[0] & 0x40) != 0);
    (void)PriceFormat(buf, price, data[0], static_cast<int32_t>(n % 64), true);
    (void)PriceConvert(price, data[0], size > 5 ? data[5] : 0);
    (void)PriceTypeCommon(data[0], size > 5 ? data[5] : 0);
  }
  return 0;
}
