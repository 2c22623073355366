// Calendar and market time over day numbers (day 1 = 1883-01-01).
#include "decoder/runtime/QvCalendar.h"

#include <cstdio>

#include "decoder/platform/QvThreadLocal.h"

namespace {

// Gregorian rule: 1884 and 2000 are leap years, 1900 and 2100 are not.
constexpr bool LeapYear(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct YearTable {
  uint32_t days[256];
};

// Entry k: days from 1883-01-01 through 31 December of year 1883 + k.
constexpr YearTable BuildYearTable() {
  // Running total over the 256 years 1883 to 2138. Entry 0 is 365 because 1883 is a common year.
  // The static_assert below pins entry 255 to the last day number, so the table and the header
  // constants cannot drift apart.
  YearTable t{};
  uint32_t total = 0;
  for (int32_t k = 0; k < 256; ++k) {
    total += LeapYear(kQvFirstYear + k) ? 366u : 365u;
    t.days[k] = total;
  }
  return t;
}

constexpr YearTable kYears = BuildYearTable();
static_assert(kYears.days[0] == 365 && kYears.days[255] == kQvNDaysLastDay);

// Days before the month in a common year; 0 for months 0 to 2 and 13 to 15.
constexpr uint32_t kDaysBeforeMonth[16] = {0, 0, 0, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};
constexpr uint8_t kMonthLength[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days of all years before the given one (1884 to 2139).
inline uint32_t DaysBeforeYear(int32_t year) { return year <= kQvFirstYear ? 0u : kYears.days[year - 1884]; }

// Per-thread ring of four text buffers; the index is advanced before each write.
constexpr int kRingSize = 4;
constexpr int kRingText = 32;
using TextRing = char[kRingSize][kRingText];
QV_THREAD_LOCAL(TextRing, t_ring);
QV_THREAD_LOCAL(uint8_t, t_ringIndex);

// Masking with kRingSize - 1 wraps the index from 3 back to 0, which needs kRingSize to be a power
// of two. The slot handed out is overwritten by the fourth call after it on the same thread.
char* NextRingBuffer() {
  uint8_t& index = QV_TLS(t_ringIndex);
  index = static_cast<uint8_t>((index + 1) & (kRingSize - 1));
  return QV_TLS(t_ring)[index];
}

}  // namespace

void DateTablesInit() {
  // The year table is a compile-time constant: it is built before any code runs.
}

// Always true, since entry 0 of the constant table is 365.
bool DateTablesBuilt() { return kYears.days[0] != 0; }

bool IsLeapYear(int32_t year) { return LeapYear(year); }

uint32_t NDaysFromYMD(int32_t year, int32_t month, int32_t day) {
  if (year > kQvLastYear) return kQvNDaysCeiling;
  if (year < kQvFirstYear) return 0;
  // The day counts on from the end of the previous year. For 1884-03-01 that is 1 + 365 + 59 + 1
  // (leap day) = 426.
  int64_t n = static_cast<int64_t>(day) + DaysBeforeYear(year);
  // February needs only January's 31 days and no leap correction. Months 0 and 1 and any month
  // above 12 add nothing, so the day alone moves the date.
  if (month == 2) {
    n += 31;
  } else if (month >= 3 && month <= 12) {
    n += kDaysBeforeMonth[month] + (LeapYear(year) ? 1 : 0);
  }
  // Only a negative day can make the total negative; it is clamped to 0, the day number of
  // 1882-12-31.
  if (n < 0) return 0;
  return static_cast<uint32_t>(n);
}

int32_t YearFromNDays(uint32_t nDays) {
  if (nDays > kQvNDaysLastDay) return kQvLastYear + 1;
  if (nDays == 0) return kQvFirstYear - 1;
  // Every year has at most 366 days and 1883 has 365, so nDays / 366 is the year index or one
  // below it, and one comparison with that year's end settles it. Day 731 gives k = 1, and entry 1
  // (731) is not below it, so 1884; day 732 gives k = 2 and 1885.
  const uint32_t k = nDays / 366;
  return kQvFirstYear + static_cast<int32_t>(k) + (kYears.days[k] < nDays ? 1 : 0);
}

void NDaysToYMD(uint32_t nDays, uint16_t* year, uint16_t* month, uint16_t* day) {
  if (nDays >= kQvNDaysCeiling) {
    *year = kQvLastYear + 1;
    *month = 1;
    *day = 1;
    return;
  }
  if (nDays == 0) {
    *year = kQvFirstYear - 1;
    *month = 12;
    *day = 31;
    return;
  }
  // Days below 366 all fall in 1883, so the table lookup is skipped.
  const int32_t y = nDays < 366 ? kQvFirstYear : YearFromNDays(nDays);
  const uint32_t dayOfYear = nDays - DaysBeforeYear(y);
  const bool leap = LeapYear(y);
  *year = static_cast<uint16_t>(y);
  if (dayOfYear <= 31) {
    *month = 1;
    *day = static_cast<uint16_t>(dayOfYear);
    return;
  }
  uint32_t d = dayOfYear - 31;
  // Day 29 after January is 29 February only in a leap year; in a common year it falls through to
  // March.
  if (d <= 28 || (leap && d == 29)) {
    *month = 2;
    *day = static_cast<uint16_t>(d);
    return;
  }
  // Restart from the first of March: dayOfYear 61 in 1884 (a leap year) gives d = 1, month 3. The
  // loop then peels off March to November, and the cap at 12 leaves the rest in December.
  d = dayOfYear - (leap ? 60 : 59);
  uint32_t m = 3;
  while (m < 12 && d > kMonthLength[m]) {
    d -= kMonthLength[m];
    ++m;
  }
  *month = static_cast<uint16_t>(m);
  *day = static_cast<uint16_t>(d);
}

void NDaysToDate(uint32_t nDays, QvDate* date) {
  uint16_t y = 0, m = 0, d = 0;
  NDaysToYMD(nDays, &y, &m, &d);
  date->Year = y;
  date->Month = static_cast<uint8_t>(m);
  date->Day = static_cast<uint8_t>(d);
  // Day 1 is a Monday and gives 1, so n mod 7 lines up with 0 = Sunday.
  date->DayOfWeek = static_cast<uint8_t>(nDays % 7);
  date->DSTIndicator = DSTIndicatorFromYMD(y, m, d, date->DayOfWeek);
  uint32_t dayOfYear;
  // Day 0 is 1882-12-31, the 365th day of a common year. Days below 366 are already their own day
  // of the year, because no table years precede 1883.
  if (nDays == 0) {
    dayOfYear = 365;
  } else if (nDays < 366) {
    dayOfYear = nDays;
  } else {
    dayOfYear = nDays - DaysBeforeYear(y);
  }
  date->DayOfYear = static_cast<uint16_t>(dayOfYear);
}

uint8_t DSTIndicatorFromYMD(int32_t year, int32_t month, int32_t day, int32_t dow) {
  if (year < 2007) {
    // First Sunday of April to the last Sunday of October.
    if (month >= 5 && month <= 9) return QvDATE_DST_ON;
    // Each rule looks at day - dow, the date of the Sunday that starts the current week. In April,
    // a week Sunday on day 1 or later means daylight time has begun. Day 5, a Wednesday (dow 3),
    // has Sunday 2 and is ON; day 3, a Wednesday, has its Sunday in March and is OFF.
    if (month == 4) {
      if (day >= 8) return QvDATE_DST_ON;
      if (dow == 0) return QvDATE_DST_ONTODAY;
      return day > dow ? QvDATE_DST_ON : QvDATE_DST_OFF;
    }
    if (month == 10) {
      // In October the last Sunday falls on day 25 to 31, and dow <= day - 25 means this week's
      // Sunday is on or after the 25th, so daylight time has ended. Day 27, a Tuesday, has Sunday
      // 25 and is OFF.
      if (day >= 25 && dow <= day - 25) return dow == 0 ? QvDATE_DST_OFFTODAY : QvDATE_DST_OFF;
      return QvDATE_DST_ON;
    }
    return QvDATE_DST_OFF;
  }
  // Second Sunday of March to the first Sunday of November.
  if (month >= 4 && month <= 10) return QvDATE_DST_ON;
  if (month == 3) {
    // The second Sunday of March is day 8 to 14, so a week Sunday of 8 or later means daylight
    // time has begun. A Sunday after the 14th is ON, not ONTODAY.
    if (day - dow >= 8) return (dow == 0 && day >= 8 && day <= 14) ? QvDATE_DST_ONTODAY : QvDATE_DST_ON;
    return QvDATE_DST_OFF;
  }
  if (month == 11) {
    // The first Sunday of November is day 1 to 7; day > dow means this week's Sunday is already in
    // November, so daylight time has ended.
    if (day > dow) return (dow == 0 && day >= 1 && day <= 7) ? QvDATE_DST_OFFTODAY : QvDATE_DST_OFF;
    return QvDATE_DST_ON;
  }
  return QvDATE_DST_OFF;
}

uint8_t DSTIndicatorFromNDays(uint32_t nDays) {
  uint16_t y = 0, m = 0, d = 0;
  NDaysToYMD(nDays, &y, &m, &d);
  // The weekday comes from the day number, so no date record is needed.
  return DSTIndicatorFromYMD(y, m, d, static_cast<int32_t>(nDays % 7));
}

int32_t DaysInMonth(int32_t year, int32_t month) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && LeapYear(year)) return 29;
  return kMonthLength[month];
}

uint32_t NDaysFromText(const char* text) {
  // A null text goes through year 0, which is below 1883 and gives 0.
  if (text == nullptr) return NDaysFromYMD(0, 0, 0);
  // Stop growing once the value is past any representable date; the clamps do the rest.
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Digits beyond the cap are consumed but dropped, so v stays far from uint64 overflow. Digits
    // 18840301 split into year 1884, month 3, day 1. A ninth digit shifts every field: 188403010
    // gives year 18840, which is above 2138, so the result is the ceiling.
    if (v < 100000000000ull) v = v * 10 + static_cast<uint64_t>(*text - '0');
  }
  return NDaysFromYMD(static_cast<int32_t>(v / 10000), static_cast<int32_t>((v / 100) % 100),
                      static_cast<int32_t>(v % 100));
}

const char* NDaysToTextMDY(uint32_t nDays) {
  char* buf = NextRingBuffer();
  if (nDays == 0) {
    // Blank-padded to ten characters, the width of the MM/DD/YYYY form.
    std::snprintf(buf, kRingText, "         0");
    return buf;
  }
  uint16_t y = 0, m = 0, d = 0;
  NDaysToYMD(nDays, &y, &m, &d);
  std::snprintf(buf, kRingText, "%02u/%02u/%04u", static_cast<unsigned>(m), static_cast<unsigned>(d),
                static_cast<unsigned>(y));
  return buf;
}

const char* NDaysToTextYMD(uint32_t nDays) {
  char* buf = NextRingBuffer();
  if (nDays == 0) {
    // Eight characters, the width of the YYYYMMDD form.
    std::snprintf(buf, kRingText, "       0");
    return buf;
  }
  uint16_t y = 0, m = 0, d = 0;
  NDaysToYMD(nDays, &y, &m, &d);
  std::snprintf(buf, kRingText, "%04u%02u%02u", static_cast<unsigned>(y), static_cast<unsigned>(m),
                static_cast<unsigned>(d));
  return buf;
}

const char* SecondsToTextHM(uint32_t seconds) {
  char* buf = NextRingBuffer();
  // Seconds are truncated, and 90,000 seconds print as 25:00.
  std::snprintf(buf, kRingText, "%02u:%02u", static_cast<unsigned>(seconds / 3600),
                static_cast<unsigned>((seconds / 60) % 60));
  return buf;
}

const char* SecondsToTextHMS(uint32_t seconds, char separator) {
  char* buf = NextRingBuffer();
  std::snprintf(buf, kRingText, "%02u%c%02u%c%02u", static_cast<unsigned>(seconds / 3600), separator,
                static_cast<unsigned>((seconds / 60) % 60), separator, static_cast<unsigned>(seconds % 60));
  return buf;
}

const char* MsOfDayToText(uint32_t msOfDay) {
  char* buf = NextRingBuffer();
  // 45,296,789 ms gives 12.34.56.789.
  std::snprintf(buf, kRingText, "%02u.%02u.%02u.%03u", static_cast<unsigned>(msOfDay / 3600000),
                static_cast<unsigned>((msOfDay / 60000) % 60), static_cast<unsigned>((msOfDay / 1000) % 60),
                static_cast<unsigned>(msOfDay % 1000));
  return buf;
}

int32_t EasternOffsetHours(const SystemTimeRecord& record, bool isLocal) {
  switch (DSTIndicatorFromYMD(record.Year, record.Month, record.Day, record.DayOfWeek)) {
    case QvDATE_DST_ONTODAY:
      // The switch is at 02:00 Eastern, which is 07:00 UTC while still on standard time (offset
      // 5). The hour of the record decides which side of it the time is on. The day of week is
      // read from the record, so it must be filled in.
      return record.Hour < (isLocal ? 2 : 7) ? 5 : 4;
    case QvDATE_DST_OFFTODAY:
      // In autumn, 02:00 Eastern daylight time is 06:00 UTC.
      return record.Hour < (isLocal ? 2 : 6) ? 4 : 5;
    case QvDATE_DST_ON:
      return 4;
    default:
      return 5;
  }
}

int32_t UtcToMarketTime(const SystemTimeRecord& utc, uint32_t* nDays) {
  // Computed in 64 bits, so large fields cannot overflow before the cap at the end.
  const int64_t ms = ((static_cast<int64_t>(utc.Hour) * 60 + utc.Minute) * 60 + utc.Second) * 1000 + utc.Millisecond;
  uint32_t day = NDaysFromYMD(utc.Year, utc.Month, utc.Day);
  int64_t t = ms - static_cast<int64_t>(EasternOffsetHours(utc, false)) * 3600000;
  // Early UTC hours belong to the previous Eastern day. 03:00 UTC in standard time is 10,800,000 -
  // 18,000,000 = -7,200,000; adding a day gives 79,200,000 (22:00) on the day before. Day 0 is not
  // stepped below.
  if (t < 0) {
    if (day > 0) --day;
    t += 86400000;
  }
  if (nDays != nullptr) *nDays = day;
  return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
}
