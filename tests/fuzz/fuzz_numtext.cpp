// Feeds arbitrary bytes, zero-terminated, to every text parser of the number utilities, and
// round-trips the formatted forms of the values the input spells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder/runtime/QvNumText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that a read past the terminator is caught by the sanitizer.
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) return 0;
  std::memcpy(text, data, size);
  text[size] = '\0';

  uint32_t a = 0, b = 0, c = 0;
  const uint64_t bytes = ParseSize(text);
  const uint32_t minutes = ParseHoursMinutes(text);
  const uint32_t seconds = ParseHMSSeconds(text);
  const char* after = ParseTimeField(text, &a, 60);
  if (after < text || after > text + std::strlen(text)) std::abort();
  const uint32_t ms = ParseTimeToMs(text);
  (void)ParseMinSecTenthsToMs(text);
  (void)MonthFromName(text);
  (void)ParseMonthDay(text, &a, &b);
  if (ParseDate(text, &a, &b, &c, 1990, 2100)) {
    if (a < 1990 || a > 2100 || b < 1 || b > 12 || c < 1 || c > 31) std::abort();
  }
  (void)NDaysFromDateText(text, 1883, 2138);
  (void)NDaysFromMonthDayText(text, 2024);

  // Formatting never writes past one ring buffer.
  char buf[QvNUMTEXT_SIZE];
  if (SizeToText(buf, bytes, true) - buf >= static_cast<ptrdiff_t>(QvNUMTEXT_SIZE)) std::abort();
  (void)UInt64ToCommaText(bytes);
  (void)Int64ToCommaText(static_cast<int64_t>(bytes));
  (void)UInt32ToCommaTextWidth(buf, ms, minutes % 64);
  (void)DurationText(buf, static_cast<int32_t>(seconds ^ ms));
  (void)ClockDurationText(buf, static_cast<int32_t>(ms), static_cast<int32_t>(bytes));
  (void)RescaledDecimalsToRingText(ms, static_cast<int32_t>(minutes % 16) - 4, static_cast<int32_t>(seconds % 16) - 4);
  (void)ChangeToRingText(static_cast<int32_t>(bytes), static_cast<int32_t>(a % 9));

  std::free(text);
  return 0;
}
