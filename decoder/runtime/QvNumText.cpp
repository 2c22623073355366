/*
 * Formats numbers as text (plain decimal, thousands separators, byte sizes with K/M/G/T units,
 * durations and fixed decimals) and parses sizes, clock times and dates back into numbers and day
 * numbers. The ...ToText and ...TextEnd forms write into a caller's buffer and return its start or
 * its end. The Ring and ...CommaText forms take the next slot of a per-thread ring from
 * NextNumTextBuffer, so their result stays valid only until QvNUMTEXT_RING_COUNT more ring calls
 * on the same thread. All digits are written by WriteDigits, and the comma forms run
 * InsertThousandsSeparators over the finished text. Date texts go through ParseDate, then
 * NDaysOfRealDate, then the calendar's NDaysFromYMD.
 */
#include "decoder/runtime/QvNumText.h"

#include <cstring>

#include "decoder/platform/QvThreadLocal.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvStrings.h"

namespace {

// Each thread has its own ring, so concurrent reports never hand out each other's buffers.
using NumberRing = char[QvNUMTEXT_RING_COUNT][QvNUMTEXT_SIZE];
QV_THREAD_LOCAL(NumberRing, t_numRing);
// Index of the slot handed out last; NextNumTextBuffer advances it before use.
QV_THREAD_LOCAL(uint32_t, t_numRingIndex);

// Returned for a zero change. It is not a ring slot, so later ring calls never overwrite it.
const char kEmptyText[] = "";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Writes the decimal digits of value (least significant first, then reversed), terminates and
// returns the end.
char* WriteDigits(char* out, uint64_t value) {
  char* p = out;
  // A do-while, so that 0 still writes the digit 0. A uint64 needs at most 20 digits.
  do {
    *p++ = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  *p = '\0';
  // Swaps the ends inward, turning the least-significant-first digits around.
  for (char *a = out, *b = p - 1; a < b; ++a, --b) {
    const char t = *a;
    *a = *b;
    *b = t;
  }
  return p;
}

// As WriteDigits with at least minDigits digits (zeros in front).
char* WriteDigitsPadded(char* out, uint64_t value, uint32_t minDigits) {
  // Room for the 20 digits of a uint64 and the terminator.
  char digits[24];
  const uint32_t n = static_cast<uint32_t>(WriteDigits(digits, value) - digits);
  char* p = out;
  for (uint32_t i = n; i < minDigits; ++i) *p++ = '0';
  // Copying n + 1 bytes carries the terminator along. Value 5 with minDigits 2 gives 05.
  std::memcpy(p, digits, n + 1);
  return p + n;
}

inline uint64_t Magnitude(int64_t value) {
  // Negating in unsigned arithmetic also covers the most negative value, which has no positive
  // int64: INT64_MIN gives 9,223,372,036,854,775,808.
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

char* WriteSigned(char* out, int64_t value) {
  char* p = out;
  if (value < 0) *p++ = '-';
  return WriteDigits(p, Magnitude(value));
}

// Reads the decimal digits at p; only the first nine count, later ones are read and dropped.
// Returns the position after the digits.
const char* ReadDigits(const char* p, uint32_t* value, uint32_t* count = nullptr) {
  uint32_t v = 0;
  uint32_t n = 0;
  for (; IsDigit(*p); ++p, ++n) {
    // Nine digits stay below 10^9 and fit a uint32; count still receives every digit.
    if (n < 9) v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  *value = v;
  if (count) *count = n;
  return p;
}

const char* SkipToDigit(const char* p) {
  while (*p && !IsDigit(*p)) ++p;
  return p;
}

// Skips to a digit but stays inside the current ':' field.
const char* SkipToDigitInField(const char* p) {
  while (*p && *p != ':' && !IsDigit(*p)) ++p;
  return p;
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// 10^0 to 10^12: the divisors of DecimalsText64 and the unit factors of ParseSize.
const uint64_t kPow10[] = {1ull,           10ull,           100ull,          1000ull,      10000ull,
                           100000ull,      1000000ull,      10000000ull,     100000000ull, 1000000000ull,
                           10000000000ull, 100000000000ull, 1000000000000ull};

// Fixed-decimals text of a 64-bit value; see DecimalsToText.
char* DecimalsText64(char* buffer, uint64_t value, int32_t decimals) {
  char* p = buffer;
  // A zero prints as blanks instead: none for 0 decimals, otherwise decimals + 2, the width of a
  // lone 0 with its point and fraction (four for 0.00).
  if (value == 0 && decimals < 7) {
    const int32_t blanks = decimals == 0 ? 0 : decimals + 2;
    for (int32_t i = 0; i < blanks; ++i) *p++ = ' ';
    *p = '\0';
    return buffer;
  }
  if (decimals == 0) {
    WriteDigits(p, value);
  } else if (decimals >= 1 && decimals <= 5) {
    const uint64_t scale = kPow10[decimals];
    p = WriteDigits(p, value / scale);
    *p++ = '.';
    WriteDigitsPadded(p, value % scale, static_cast<uint32_t>(decimals));
  } else {
    // Decimal counts outside 0 to 5 print the raw value with the count in brackets: 5 with 6
    // decimals gives 5(6).
    p = WriteDigits(p, value);
    *p++ = '(';
    p = WriteSigned(p, decimals);
    *p++ = ')';
    *p = '\0';
  }
  return buffer;
}

// Year, month and day checks shared by every date form.
int32_t FinishDate(uint32_t y, uint32_t m, uint32_t d, uint32_t minimumYear, uint32_t maximumYear, uint32_t* year,
                   uint32_t* month, uint32_t* day) {
  // Two-digit years 80 to 99 become 1980 to 1999, and 0 to 79 become 2000 to 2079. The day is
  // checked only against 31; the month's real length is checked later by NDaysOfRealDate. On
  // failure the outputs are left untouched.
  if (y <= 99) y += (y >= 80) ? 1900 : 2000;
  if (y < minimumYear || y > maximumYear || d < 1 || d > 31 || m < 1 || m > 12) return 0;
  *year = y;
  *month = m;
  *day = d;
  return 1;
}

uint32_t EightDigits(const char* p, uint32_t count) {
  uint32_t v = 0;
  // No digit check here, because the caller verifies all eight digits first.
  for (uint32_t i = 0; i < count; ++i) v = v * 10 + static_cast<uint32_t>(p[i] - '0');
  return v;
}

// Index 0 is empty, so each index equals its month number.
const char* const kMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char kDateSeparators[] = "/-._ ";

}  // namespace

char* NextNumTextBuffer() {
  uint32_t& index = QV_TLS(t_numRingIndex);
  // Advanced before use, so the slot returned last stays intact until the ring comes round to it
  // again.
  uint32_t i = index + 1;
  if (i >= QvNUMTEXT_RING_COUNT) i = 0;
  index = i;
  return QV_TLS(t_numRing)[i];
}

// ---- plain decimal -------------------------------------------------------------------------

char* UInt32ToText(char* buffer, uint32_t value) {
  WriteDigits(buffer, value);
  return buffer;
}
char* Int32ToText(char* buffer, int32_t value) {
  WriteSigned(buffer, value);
  return buffer;
}
char* UInt64ToText(char* buffer, uint64_t value) {
  WriteDigits(buffer, value);
  return buffer;
}
char* Int64ToText(char* buffer, int64_t value) {
  WriteSigned(buffer, value);
  return buffer;
}
const char* UInt32ToRingText(uint32_t value) { return UInt32ToText(NextNumTextBuffer(), value); }
const char* Int32ToRingText(int32_t value) { return Int32ToText(NextNumTextBuffer(), value); }
const char* UInt64ToRingText(uint64_t value) { return UInt64ToText(NextNumTextBuffer(), value); }

// ---- thousands separators ------------------------------------------------------------------

char* InsertThousandsSeparators(char* text) {
  // Leading minus signs and blanks stay in front, and any text after the digit run moves right
  // with it.
  char* run = text;
  while (*run == '-' || *run == ' ') ++run;
  char* runEnd = run;
  while (IsDigit(*runEnd)) ++runEnd;
  char* end = runEnd + std::strlen(runEnd);
  const uint32_t digits = static_cast<uint32_t>(runEnd - run);
  if (digits < 4) return end;
  // One comma per full group of three beyond the first, so 7 digits get 2. The buffer needs room
  // for these extra characters.
  const uint32_t commas = (digits - 1) / 3;
  std::memmove(runEnd + commas, runEnd, static_cast<size_t>(end - runEnd) + 1);
  char* src = runEnd;
  char* dst = runEnd + commas;
  uint32_t copied = 0;
  // The tail is shifted right first, then the digits are copied right to left, with a comma after
  // every third while digits remain, so -1234567 becomes -1,234,567.
  while (src > run) {
    *--dst = *--src;
    if (++copied % 3 == 0 && src > run) *--dst = ',';
  }
  return end + commas;
}

char* UInt32ToCommaTextWidth(char* buffer, uint32_t value, uint32_t width) {
  // The width counts characters before the commas: 1234567 at width 10 gets three blanks, then
  // grows to 12 characters with its commas.
  if (width > QvNUMTEXT_MAX_WIDTH) width = QvNUMTEXT_MAX_WIDTH;
  char digits[16];
  const uint32_t n = static_cast<uint32_t>(WriteDigits(digits, value) - digits);
  char* p = buffer;
  for (uint32_t i = n; i < width; ++i) *p++ = ' ';
  std::memcpy(p, digits, n + 1);
  // Separators only matter from four digits on; InsertThousandsSeparators skips the blanks in
  // front.
  if (value > 999) return InsertThousandsSeparators(buffer);
  return p + n;
}

char* UInt32ToCommaTextEnd(char* buffer, uint32_t value) {
  WriteDigits(buffer, value);
  return InsertThousandsSeparators(buffer);
}
char* Int32ToCommaTextEnd(char* buffer, int32_t value) {
  WriteSigned(buffer, value);
  return InsertThousandsSeparators(buffer);
}
char* UInt64ToCommaTextEnd(char* buffer, uint64_t value) {
  WriteDigits(buffer, value);
  return InsertThousandsSeparators(buffer);
}
char* Int64ToCommaTextEnd(char* buffer, int64_t value) {
  WriteSigned(buffer, value);
  return InsertThousandsSeparators(buffer);
}
char* UInt32ToCommaTextStart(char* buffer, uint32_t value) {
  UInt32ToCommaTextEnd(buffer, value);
  return buffer;
}
char* UInt64ToCommaTextStart(char* buffer, uint64_t value) {
  UInt64ToCommaTextEnd(buffer, value);
  return buffer;
}
const char* UInt32ToCommaText(uint32_t value) { return UInt32ToCommaTextStart(NextNumTextBuffer(), value); }
const char* Int32ToCommaText(int32_t value) {
  // Returns the start of the text, where the ...TextEnd call it wraps returns the end.
  char* b = NextNumTextBuffer();
  Int32ToCommaTextEnd(b, value);
  return b;
}
const char* UInt64ToCommaText(uint64_t value) { return UInt64ToCommaTextStart(NextNumTextBuffer(), value); }
const char* Int64ToCommaText(int64_t value) {
  char* b = NextNumTextBuffer();
  Int64ToCommaTextEnd(b, value);
  return b;
}

// ---- sizes, durations ----------------------------------------------------------------------

char* SizeToText(char* buffer, uint64_t bytes, bool showSmall) {
  // Sizes below 1,000 print as plain digits only when showSmall is set and the size is not 0;
  // otherwise the text is empty. In every case the end of the text is returned.
  if (bytes <= 999) {
    if (bytes != 0 && showSmall) return WriteDigits(buffer, bytes);
    buffer[0] = '\0';
    return buffer;
  }
  static const char kUnits[] = "KMGT?";
  uint32_t unit = 0;
  // The count starts in tenths of a K: 999,999 bytes give 9,999 tenths, printed without a decimal
  // as 999K.
  uint64_t t = bytes / 100;  // tenths of the unit
  // From 1,000,100 bytes the unit steps up one at a time, leaving t in tenths of the new unit; it
  // steps again while the previous unit held more than 10,000,999 tenths. 1,000,100 bytes give 10
  // tenths of M, shown as 1.0M. 5,000,000,000 bytes are 50,000,000 tenths of K, over the limit, so
  // they step on through M to 50 tenths of G, shown as 5.0G.
  if (bytes >= 1000100) {
    uint64_t remembered;
    do {
      ++unit;
      remembered = t;
      t /= 1000;
    } while (kUnits[unit] != '?' && remembered > 10000999);
  }
  char* p = WriteDigits(buffer, t / 10);
  // One decimal is shown only while the whole part is below 100: 999 tenths show 99.9, and 1,000
  // tenths show 100.
  if (t <= 999) {
    *p++ = '.';
    *p++ = static_cast<char>('0' + t % 10);
  }
  *p++ = kUnits[unit];
  *p = '\0';
  return p;
}

const char* SizeToRingText(uint64_t bytes) {
  char* b = NextNumTextBuffer();
  SizeToText(b, bytes, true);
  return b;
}

namespace {

// The marks a duration text writes after its fields.
struct DurationMarks {
  char hour;     // after the hours of a duration under a day
  char minute;   // after the minutes
  char second;   // after the seconds ('\0': nothing)
  char dayHour;  // after the hours of a duration of a day or more
};

// Under a day: the hours (when not 0), the minutes (when not 0) and, under an hour, the seconds;
// every field after the first has two digits. A day or more: the days, 'd' and two-digit hours.
// Returns the end (not terminated).
char* WriteDuration(char* p, uint64_t s, const DurationMarks& k) {
  // 3,725 s gives 1h02m with no seconds, because seconds appear only under an hour. 125 s gives
  // 2m05s, 45 s gives 45s and 0 gives 0s.
  if (s < 86400) {
    const uint64_t h = s / 3600;
    const uint64_t m = (s / 60) % 60;
    if (h != 0) {
      p = WriteDigits(p, h);
      *p++ = k.hour;
      if (m != 0) {
        p = WriteDigitsPadded(p, m, 2);
        *p++ = k.minute;
      }
    } else if (m != 0) {
      p = WriteDigits(p, m);
      *p++ = k.minute;
    }
    if (s < 3600) {
      p = s < 60 ? WriteDigits(p, s % 60) : WriteDigitsPadded(p, s % 60, 2);
      if (k.second != '\0') *p++ = k.second;
    }
  } else {
    const uint64_t days = s / 86400;
    p = WriteDigits(p, days);
    *p++ = 'd';
    // The hours left after whole days, in two digits: 90,061 s gives 1d01 followed by the day-hour
    // mark.
    p = WriteDigitsPadded(p, s / 3600 - 24 * days, 2);
    *p++ = k.dayHour;
  }
  return p;
}

}  // namespace

char* DurationText(char* buffer, int32_t seconds) {
  char* p = buffer;
  // The sign is written first and the magnitude formatted, so -125 gives -2m05s; Magnitude keeps
  // INT32_MIN positive.
  if (seconds < 0) *p++ = '-';
  p = WriteDuration(p, Magnitude(seconds), DurationMarks{'h', 'm', 's', 'h'});
  *p = '\0';
  return buffer;
}

char* ClockDurationText(char* buffer, int32_t seconds, int32_t fraction) {
  char* p = buffer;
  if (seconds < 0) *p++ = '-';
  // Clock marks, with no mark after the seconds: 125 s gives 2:05.
  p = WriteDuration(p, Magnitude(seconds), DurationMarks{':', ':', '\0', ' '});
  *p = '\0';
  // A positive fraction follows as three digits, so 50 gives .050; a negative one follows as .-
  // and two digits of its magnitude. The terminator written just before is overwritten only when a
  // fraction follows, and WriteDigitsPadded writes a new one.
  if (fraction != 0) {
    *p++ = '.';
    if (fraction < 0) {
      *p++ = '-';
      p = WriteDigitsPadded(p, Magnitude(fraction), 2);
    } else {
      p = WriteDigitsPadded(p, static_cast<uint64_t>(fraction), 3);
    }
  }
  return buffer;
}

// ---- fixed decimals ------------------------------------------------------------------------

char* DecimalsToText(char* buffer, uint32_t value, int32_t decimals) { return DecimalsText64(buffer, value, decimals); }

const char* SignedDecimalsToRingText(int32_t value, int32_t decimals) {
  char* b = NextNumTextBuffer();
  char* p = b;
  // The sign is written here, so DecimalsText64 only ever sees a magnitude. A zero value still
  // prints as blanks.
  if (value < 0) *p++ = '-';
  DecimalsText64(p, Magnitude(value), decimals);
  return b;
}

const char* DecimalsToRingText(uint32_t value, int32_t decimals) {
  return DecimalsText64(NextNumTextBuffer(), value, decimals);
}

const char* ChangeToRingText(int32_t value, int32_t decimals) {
  if (value == 0) return kEmptyText;
  char* b = NextNumTextBuffer();
  // A change always shows its sign: -150 with 2 decimals gives -1.50, and 150 gives +1.50.
  b[0] = value < 0 ? '-' : '+';
  DecimalsText64(b + 1, Magnitude(value), decimals);
  return b;
}

const char* RescaledDecimalsToRingText(uint32_t value, int32_t decimals, int32_t minimumDecimals) {
  char* b = NextNumTextBuffer();
  if (decimals >= minimumDecimals) return DecimalsText64(b, value, decimals);
  // Raises the value to minimumDecimals by scaling: 15 with 1 decimal and a minimum of 3 becomes
  // 1500 with 3, printed as 1.500. A minimum above 5 ends in the bracketed form of DecimalsText64.
  const int64_t steps = static_cast<int64_t>(minimumDecimals) - decimals;
  if (steps > 9) return DecimalsText64(b, value, decimals);  // 10^10 times 32 bits no longer fits
  return DecimalsText64(b, static_cast<uint64_t>(value) * kPow10[steps], minimumDecimals);
}

// ---- parsers -------------------------------------------------------------------------------

uint64_t ParseSize(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  uint64_t v = 0;
  uint32_t significant = 0;
  uint32_t fractionDigits = 0;
  // A text that opens with a quote or a point has no whole part; otherwise anything before the
  // first digit or point is skipped.
  if (*p != '"' && *p != '\'' && *p != '.') {
    while (*p && *p != '.' && !IsDigit(*p)) ++p;
    for (; IsDigit(*p); ++p) {
      // Whole and fraction digits share one cap of nine significant digits, so v stays below 10^9
      // before scaling.
      if (significant < 9) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        ++significant;
      }
    }
  }
  if (*p == '.') {
    for (++p; IsDigit(*p); ++p) {
      if (significant < 9) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        ++significant;
        ++fractionDigits;
      }
    }
  } else if (*p == '"' || *p == '\'') {
    // 8ths with one digit, 32nds with two: value * 2 * 4^digits + the digits' number.
    uint64_t part = 0;
    // 3'5 gives 3 x 2 x 4 + 5 = 29 eighths, and 3'25 gives 3 x 2 x 16 + 25 = 121 thirty-seconds.
    v *= 2;
    for (++p; IsDigit(*p); ++p) {
      if (significant < 9) {
        v *= 4;
        part = part * 10 + static_cast<uint64_t>(*p - '0');
        ++significant;
      }
    }
    v += part;
  }
  uint64_t unit = 1;
  // The unit letter must follow the number directly; any other character leaves the unit at 1. A
  // quoted value keeps fractionDigits at 0, so the unit multiplies its encoded count.
  switch (*p) {
    case 'K':
      unit = kPow10[3];
      break;
    case 'M':
      unit = kPow10[6];
      break;
    case 'G':
      unit = kPow10[9];
      break;
    case 'T':
      unit = kPow10[12];
      break;
    default:
      break;
  }
  // v * unit / 10^n, truncating; both factors are powers of ten, so no intermediate overflows.
  const uint64_t divisor = kPow10[fractionDigits];
  // 1.5M reads as v = 15 with one fraction digit, giving 15 x 10^6 / 10 = 1,500,000. 2.345 without
  // a unit gives 2345 / 1000 = 2. A product past uint64 returns UINT64_MAX.
  if (unit >= divisor) {
    const uint64_t factor = unit / divisor;
    if (v > UINT64_MAX / factor) return UINT64_MAX;
    return v * factor;
  }
  return v / (divisor / unit);
}

uint32_t ParseHoursMinutes(const char* text) {
  if (text == nullptr) return 0;
  const char* p = SkipToDigit(text);
  uint32_t h = 0;
  p = ReadDigits(p, &h);
  // Hours of 25 or more count as 0, but the minutes still add; 9:30 gives 570.
  uint32_t result = h < 25 ? h * 60 : 0;
  const char* colon = StrFindChar(p, ':');
  if (colon != nullptr) {
    uint32_t m = 0;
    // Minutes come from the field after the first colon following the hours. SkipToDigitInField
    // stops at the next colon, so 9::30 reads 0 minutes rather than 30.
    ReadDigits(SkipToDigitInField(colon + 1), &m);
    if (m < 60) result += m;
  }
  return result;
}

uint32_t ParseHMSSeconds(const char* text) {
  if (text == nullptr) return 0;
  const char* p = SkipToDigit(text);
  uint32_t h = 0;
  uint32_t m = 0;
  uint32_t s = 0;
  p = ReadDigits(p, &h);
  // Each field out of range becomes 0 on its own; 1:02:03 gives 3,723 seconds.
  if (h >= 25) h = 0;
  const char* colon = StrFindChar(p, ':');
  if (colon != nullptr) {
    p = ReadDigits(SkipToDigitInField(colon + 1), &m);
    if (m >= 60) m = 0;
    colon = StrFindChar(p, ':');
    if (colon != nullptr) {
      ReadDigits(SkipToDigitInField(colon + 1), &s);
      if (s >= 60) s = 0;
    }
  }
  return (h * 60 + m) * 60 + s;
}

const char* ParseTimeField(const char* text, uint32_t* value, uint32_t limit) {
  uint32_t v = 0;
  if (text == nullptr) {
    if (value) *value = 0;
    return text;
  }
  // The separator is the first colon anywhere in the text, and only without one the first point.
  // Digits are read from the start without skipping, and the returned position begins the next
  // field.
  const char* separator = StrFindChar(text, ':');
  if (separator == nullptr) separator = StrFindChar(text, '.');
  const char* afterDigits = ReadDigits(text, &v);
  if (v >= limit) v = 0;
  if (value) *value = v;
  return separator != nullptr ? separator + 1 : afterDigits;
}

uint32_t ParseTimeToMs(const char* text) {
  if (text == nullptr) return 0;
  uint32_t h = 0, m = 0, s = 0, ms = 0;
  // 12:34:56.789 splits at the two colons, then at the point, giving 45,296,789 ms. The last field
  // is a whole number of milliseconds, so .5 gives 5.
  const char* p = ParseTimeField(text, &h, 25);
  p = ParseTimeField(p, &m, 60);
  p = ParseTimeField(p, &s, 60);
  ParseTimeField(p, &ms, 1000);
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

uint32_t ParseMinSecTenthsToMs(const char* text) {
  if (text == nullptr) return 0;
  uint32_t m = 0, s = 0, tenths = 0;
  const char* p = ParseTimeField(text, &m, 60);
  p = ParseTimeField(p, &s, 60);
  // Everything after the seconds' point is read as tenths, so 2:05.3 gives 125,300 ms. Each extra
  // digit counts as more tenths, and the total is capped at UINT32_MAX.
  ReadDigits(p, &tenths);
  const uint64_t ms = (static_cast<uint64_t>(m) * 60 + s) * 1000 + static_cast<uint64_t>(tenths) * 100;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint32_t MonthFromName(const char* text) {
  // The first three characters are compared with each name through StrCompareNoCaseN, and the
  // first match wins. Later characters are never looked at.
  if (text == nullptr || !IsLetter(*text)) return 0;
  for (uint32_t i = 1; i <= 12; ++i) {
    if (StrCompareNoCaseN(text, kMonthNames[i], 3) == 0) return i;
  }
  return 0;
}

int32_t ParseMonthDay(const char* text, uint32_t* month, uint32_t* day) {
  *month = 0;
  *day = 0;
  if (text == nullptr) return 0;
  const char* p = SkipBlanks(text);
  // Needs a month name at the start and a separator somewhere after it. The day is read right
  // after that separator and is not range-checked here.
  const char* separator = StrFindAnyChar(p, kDateSeparators);
  const uint32_t m = MonthFromName(p);
  if (separator == nullptr || m == 0) return 0;
  uint32_t d = 0;
  ReadDigits(separator + 1, &d);
  *month = m;
  *day = d;
  return 1;
}

int32_t ParseDate(const char* text, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t minimumYear,
                  uint32_t maximumYear) {
  *year = 0;
  *month = 0;
  *day = 0;
  if (text == nullptr) return 0;
  const char* p = SkipBlanks(text);
  // With two separators, three fields are read; a field that starts with letters reads as 0.
  const char* first = StrFindAnyChar(p, kDateSeparators);
  const char* second = first != nullptr ? StrFindAnyChar(first + 1, kDateSeparators) : nullptr;
  if (second != nullptr) {
    const char* q = first + 1;
    const char* r = second + 1;
    uint32_t pv = 0, qv = 0, rv = 0, rDigits = 0;
    ReadDigits(p, &pv);
    ReadDigits(q, &qv);
    ReadDigits(r, &rv, &rDigits);
    uint32_t y, m, d;
    // Field order: a month name first means M D Y. A month name second means D M Y, or Y M D when
    // the first field is a year in range and the third has digits. All-number fields are Y M D
    // when the first is a year in range, otherwise M D Y, so 12/31/99 gives year 1999, month 12,
    // day 31.
    if ((m = MonthFromName(p)) != 0) {
      d = qv;
      y = rv;
    } else if ((m = MonthFromName(q)) != 0) {
      d = pv;
      y = rv;
      if (rDigits != 0 && pv >= minimumYear && pv <= maximumYear) {
        y = pv;
        d = rv;
      }
    } else if (pv >= minimumYear && pv <= maximumYear) {
      y = pv;
      m = qv;
      d = rv;
    } else {
      m = pv;
      d = qv;
      y = rv;
    }
    return FinishDate(y, m, d, minimumYear, maximumYear, year, month, day);
  }
  // No two separators: exactly eight digits, YYYYMMDD or else MMDDYYYY.
  for (uint32_t i = 0; i < 8; ++i) {
    // Without two separators, only exactly eight digits are accepted, tried as YYYYMMDD first.
    // 12312099 falls back to MMDDYYYY when 1231 is outside the year range.
    if (!IsDigit(p[i])) return 0;
  }
  if (p[8] != '\0') return 0;
  if (FinishDate(EightDigits(p, 4), EightDigits(p + 4, 2), EightDigits(p + 6, 2), minimumYear, maximumYear, year, month,
                 day))
    return 1;
  return FinishDate(EightDigits(p + 4, 4), EightDigits(p, 2), EightDigits(p + 2, 2), minimumYear, maximumYear, year,
                    month, day);
}

// ---- day numbers ---------------------------------------------------------------------------

namespace {
// Day number of a real calendar date inside the day table's years, else 0 (the calendar would
// roll 31 February into March and clamp years outside its range).
uint32_t NDaysOfRealDate(uint32_t year, uint32_t month, uint32_t day) {
  if (year < static_cast<uint32_t>(kQvFirstYear) || year > static_cast<uint32_t>(kQvLastYear)) return 0;
  const int32_t y = static_cast<int32_t>(year);
  const int32_t m = static_cast<int32_t>(month);
  const int32_t d = static_cast<int32_t>(day);
  // DaysInMonth gives 29 only for a leap-year February, so the 29th of February in a common year
  // returns 0.
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return 0;
  return NDaysFromYMD(y, m, d);
}
}  // namespace

uint32_t NDaysFromDateText(const char* text, uint32_t minimumYear, uint32_t maximumYear) {
  uint32_t y = 0, m = 0, d = 0;
  // 0 stands for failure; no real date collides with it, since NDaysOfRealDate only takes years
  // from 1883, whose day numbers start at 1.
  if (!ParseDate(text, &y, &m, &d, minimumYear, maximumYear)) return 0;
  return NDaysOfRealDate(y, m, d);
}

uint32_t NDaysFromMonthDayText(const char* text, uint32_t year) {
  uint32_t m = 0, d = 0;
  // The year comes from the caller, not the text; a year outside 1883 to 2138 gives 0.
  if (!ParseMonthDay(text, &m, &d)) return 0;
  return NDaysOfRealDate(year, m, d);
}
