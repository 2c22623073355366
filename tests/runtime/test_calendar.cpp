// Day numbers, calendar dates, US daylight-saving state, market time and the date/time texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "decoder/runtime/QvCalendar.h"
#include "decoder/posix/QvSystemTime.h"

namespace {

using namespace std::chrono;

// Day 1 is 1883-01-01; the Unix epoch 1970-01-01 is day 31,777.
constexpr int32_t kUnixEpochDay = 31777;

// Day numbers map onto chrono's days since the Unix epoch by subtracting kUnixEpochDay: n = 31777
// gives sys_days 0, which is 1970-01-01, and n = 1 gives -31776 days, which is 1883-01-01.
year_month_day ChronoDate(uint32_t n) {
  return year_month_day{sys_days{days{static_cast<int32_t>(n) - kUnixEpochDay}}};
}

// The date tables are already built before the test body makes any call, and calling
// DateTablesInit again leaves them usable; 2138-12-31 is the last day number of the range.
TEST(Calendar, TablesAreBuiltBeforeAnyCall) {
  EXPECT_TRUE(DateTablesBuilt());
  DateTablesInit();
  EXPECT_TRUE(DateTablesBuilt());
  EXPECT_EQ(NDaysFromYMD(2138, 12, 31), kQvNDaysLastDay);
}

TEST(Calendar, EveryDayRoundTripsAgainstChrono) {
  // Every day number in the range is compared with chrono, so each month length, leap day and day
  // of week is checked rather than sampled.
  for (uint32_t n = 1; n <= kQvNDaysLastDay; ++n) {
    const year_month_day ref = ChronoDate(n);
    const int32_t y = static_cast<int32_t>(ref.year());
    const int32_t m = static_cast<int32_t>(static_cast<unsigned>(ref.month()));
    const int32_t d = static_cast<int32_t>(static_cast<unsigned>(ref.day()));

    ASSERT_EQ(NDaysFromYMD(y, m, d), n) << y << "-" << m << "-" << d;
    ASSERT_EQ(YearFromNDays(n), y) << n;

    uint16_t yy = 0, mm = 0, dd = 0;
    NDaysToYMD(n, &yy, &mm, &dd);
    ASSERT_EQ(yy, y) << n;
    ASSERT_EQ(mm, m) << n;
    ASSERT_EQ(dd, d) << n;

    QvDate date;
    // Filling the record with 0xAB shows which fields NDaysToDate writes: NDays must keep the
    // fill, and every other checked field must be overwritten.
    std::memset(&date, 0xAB, sizeof date);
    NDaysToDate(n, &date);
    ASSERT_EQ(date.NDays, 0xABABABABu) << "NDays is not written";
    ASSERT_EQ(date.Year, y);
    ASSERT_EQ(date.Month, m);
    ASSERT_EQ(date.Day, d);
    // c_encoding numbers Sunday as 0, so DayOfWeek runs 0 (Sunday) to 6 (Saturday).
    ASSERT_EQ(date.DayOfWeek, weekday{sys_days{ref}}.c_encoding()) << n;
    // Day of year is the distance from January 1 plus one: 2024-01-05 is 4 days after 2024-01-01,
    // so it is day 5.
    const uint32_t doy = static_cast<uint32_t>((sys_days{ref} - sys_days{ref.year() / January / 1}).count() + 1);
    ASSERT_EQ(date.DayOfYear, doy) << n;
    ASSERT_EQ(DaysInMonth(y, m), static_cast<int32_t>(static_cast<unsigned>((ref.year() / ref.month() / last).day())));
    ASSERT_EQ(IsLeapYear(y), ref.year().is_leap());
  }
}

// Each day of each year in range is classed as the switch-on day, the switch-off day, a day
// strictly between them (on), or any other day (off); NDaysToDate must store the same state as
// DSTIndicatorFromNDays.
TEST(Calendar, DaylightSavingStateOfEveryDayAgainstChrono) {
  for (int32_t y = kQvFirstYear; y <= kQvLastYear; ++y) {
    const year yr{y};
    // From 2007 the period runs from the second Sunday of March to the first Sunday of November;
    // before 2007 it runs from the first Sunday of April to the last Sunday of October.
    const sys_days start = y >= 2007 ? sys_days{yr / March / Sunday[2]} : sys_days{yr / April / Sunday[1]};
    const sys_days end = y >= 2007 ? sys_days{yr / November / Sunday[1]} : sys_days{yr / October / Sunday[last]};
    for (sys_days day = sys_days{yr / January / 1}; day <= sys_days{yr / December / 31}; day += days{1}) {
      uint8_t expected = QvDATE_DST_OFF;
      if (day == start) {
        expected = QvDATE_DST_ONTODAY;
      } else if (day == end) {
        expected = QvDATE_DST_OFFTODAY;
      } else if (day > start && day < end) {
        expected = QvDATE_DST_ON;
      }
      // Adding kUnixEpochDay is the inverse of ChronoDate.
      const uint32_t n = static_cast<uint32_t>(day.time_since_epoch().count() + kUnixEpochDay);
      ASSERT_EQ(DSTIndicatorFromNDays(n), expected) << y << " day " << n;
      QvDate date{};
      NDaysToDate(n, &date);
      ASSERT_EQ(date.DSTIndicator, expected) << y << " day " << n;
    }
  }
}

// The raw dst numbers here line up with the test above: 1 is on, 2 is off, 3 is the switch-on day
// and 4 is the switch-off day. 1900 is not a leap year, so its February 28 and March 1 are
// consecutive days; 2000 is. Day 93503 (2139-01-01) lies one past the range and still decodes as a
// full date.
TEST(Calendar, KnownDates) {
  struct Case {
    int32_t y, m, d;
    uint32_t n;
    uint8_t dow, dst;
    uint16_t doy;
  } cases[] = {
      {1883, 1, 1, 1, 1, 2, 1},         {1884, 1, 1, 366, 2, 2, 1},      {1900, 2, 28, 6268, 3, 2, 59},
      {1900, 3, 1, 6269, 4, 2, 60},     {1970, 1, 1, 31777, 4, 2, 1},    {2000, 2, 29, 42793, 2, 2, 60},
      {2000, 3, 1, 42794, 3, 2, 61},    {1990, 4, 1, 39172, 0, 3, 91},   {1990, 10, 27, 39381, 6, 1, 300},
      {1990, 10, 28, 39382, 0, 4, 301}, {2006, 4, 2, 45017, 0, 3, 92},   {2006, 10, 29, 45227, 0, 4, 302},
      {2007, 3, 10, 45359, 6, 2, 69},   {2007, 3, 11, 45360, 0, 3, 70},  {2007, 3, 12, 45361, 1, 1, 71},
      {2007, 11, 3, 45597, 6, 1, 307},  {2007, 11, 4, 45598, 0, 4, 308}, {2007, 11, 5, 45599, 1, 2, 309},
      {2024, 1, 5, 51504, 5, 2, 5},     {2024, 3, 10, 51569, 0, 3, 70},  {2024, 11, 3, 51807, 0, 4, 308},
      {2138, 12, 31, 93502, 3, 2, 365}, {2139, 1, 1, 93503, 4, 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NDaysFromYMD(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
    QvDate date{};
    NDaysToDate(c.n, &date);
    EXPECT_EQ(date.Year, c.y) << c.n;
    EXPECT_EQ(date.Month, c.m) << c.n;
    EXPECT_EQ(date.Day, c.d) << c.n;
    EXPECT_EQ(date.DayOfWeek, c.dow) << c.n;
    EXPECT_EQ(date.DSTIndicator, c.dst) << c.n;
    EXPECT_EQ(date.DayOfYear, c.doy) << c.n;
  }
}

// Years before 1883 give 0 and years after 2138 give the ceiling 93503. The day is added to the
// month's start without checks, so day 0 of January 2024 is 2023-12-31 (51499) and day 32 is
// 2024-02-01 (51531). A month of 0 or below counts as January, and a month above 12 adds nothing,
// so {2024, 13, 1} gives January 1 (51500). At the low end a negative day still clamps to 0, but
// at the top 2138-12-255 gives 93471 + 255 = 93726, beyond the ceiling.
TEST(Calendar, ClampsAndLooseInput) {
  struct Case {
    int32_t y, m, d;
    uint32_t n;
  } cases[] = {
      {1882, 12, 31, 0},     {1700, 6, 6, 0},       {-5, 1, 1, 0},       {2139, 1, 1, 93503},  {9999, 99, 99, 93503},
      {2024, 1, 0, 51499},   {2024, 1, 32, 51531},  {2024, 0, 5, 51504}, {2024, -3, 5, 51504}, {2024, 13, 1, 51500},
      {2024, 15, 1, 51500},  {2024, 16, 1, 51500},  // months above 12 add nothing
      {2024, 200, 5, 51504}, {2024, 255, 5, 51504}, {1883, 1, -5, 0},    {1883, 1, 0, 0},      {2138, 12, 255, 93726},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NDaysFromYMD(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
  }

  // Day 0 is 1882-12-31 (a Sunday, day of year 365); past the ceiling the date stays 2139-01-01.
  struct DateCase {
    // Expected fields for one day number, in the widths NDaysToDate stores.
    uint32_t n;
    uint16_t y;
    uint8_t m, d, dow;
    uint16_t doy;
  } dates[] = {
      {0, 1882, 12, 31, 0, 365},
      {93503, 2139, 1, 1, 93503 % 7, 1},
      {93510, 2139, 1, 1, 93510 % 7, 8},
      {0xFFFFFFFFu, 2139, 1, 1, 0xFFFFFFFFu % 7, static_cast<uint16_t>(0xFFFFFFFFu - 93502)},
  };
  for (const auto& c : dates) {
    QvDate date{};
    NDaysToDate(c.n, &date);
    EXPECT_EQ(date.Year, c.y) << c.n;
    EXPECT_EQ(date.Month, c.m) << c.n;
    EXPECT_EQ(date.Day, c.d) << c.n;
    EXPECT_EQ(date.DayOfWeek, c.dow) << c.n;
    EXPECT_EQ(date.DSTIndicator, QvDATE_DST_OFF) << c.n;
    EXPECT_EQ(date.DayOfYear, c.doy) << c.n;
  }
  // YearFromNDays follows the same limits: day 0 lies in 1882, and any number from the ceiling up
  // lies in 2139.
  EXPECT_EQ(YearFromNDays(0), 1882);
  EXPECT_EQ(YearFromNDays(93503), 2139);
  EXPECT_EQ(YearFromNDays(0xFFFFFFFFu), 2139);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  // A month outside 1 to 12 has 0 days.
  EXPECT_EQ(DaysInMonth(2024, 0), 0);
  EXPECT_EQ(DaysInMonth(2024, 13), 0);
  EXPECT_EQ(DaysInMonth(2024, -1), 0);
}

// The text is read as yyyymmdd from its leading digits, and anything after them is ignored. Too
// few digits make a year below the range ("2024" is year 0), giving 0. An overlong digit run gives
// the ceiling. A leading sign, no digits, or a null pointer all give 0.
TEST(Calendar, DayNumberFromText) {
  struct Case {
    const char* text;
    uint32_t n;
  } cases[] = {
      {"20240105", 51504},
      {"20240105.ABC.qvx", 51504},
      {"18830101", 1},
      {"18821231", 0},
      {"abc", 0},
      {"", 0},
      {"-20240105", 0},
      {"21390101", 93503},
      {"99999999999999999999999999", 93503},
      {"2024", 0},  // year 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NDaysFromText(c.text), c.n) << c.text;
  }
  EXPECT_EQ(NDaysFromText(nullptr), 0u);
}

// Day 0 is printed as a right-aligned 0 in the field width, 10 wide for MDY and 8 for YMD, and a
// day past the ceiling prints as 2139-01-01. Hours never wrap at 24: 90000 s is 25:00. 0xFFFFFFFF
// s is 1193046 h with 1695 s left, which is 28 min 15 s. 0xFFFFFFFF ms is 4294967 s, which is 1193
// h with 167 s (2 min 47 s) left, plus 295 ms.
TEST(CalendarText, FixedForms) {
  struct Case {
    std::string got;
    const char* expected;
  } cases[] = {
      {NDaysToTextMDY(51504), "01/05/2024"},
      {NDaysToTextMDY(0), "         0"},
      {NDaysToTextMDY(1), "01/01/1883"},
      {NDaysToTextMDY(200000), "01/01/2139"},
      {NDaysToTextYMD(51504), "20240105"},
      {NDaysToTextYMD(0), "       0"},
      {SecondsToTextHM(34205), "09:30"},
      {SecondsToTextHM(90000), "25:00"},
      {SecondsToTextHMS(34205, ':'), "09:30:05"},
      {SecondsToTextHMS(0, '.'), "00.00.00"},
      {SecondsToTextHMS(0xFFFFFFFFu, ':'), "1193046:28:15"},
      {MsOfDayToText(34205250), "09.30.05.250"},
      {MsOfDayToText(86400000), "24.00.00.000"},
      {MsOfDayToText(0), "00.00.00.000"},
      {MsOfDayToText(0xFFFFFFFFu), "1193.02.47.295"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Each text is written into one of four buffers per thread, used in turn, so a returned pointer
// stays valid for the next three calls on that thread and is overwritten by the fourth.
TEST(CalendarText, FourBufferRingPerThread) {
  const char* first = NDaysToTextYMD(51504);
  const char* second = SecondsToTextHM(60);
  const char* third = MsOfDayToText(1);
  const char* fourth = NDaysToTextMDY(1);
  EXPECT_NE(first, second);
  EXPECT_NE(first, third);
  EXPECT_NE(first, fourth);
  EXPECT_STREQ(first, "20240105");  // still valid after three more calls

  // Another thread's texts never land in this thread's buffers.
  std::thread other([] {
    // Sixteen calls cycle the other thread's ring four times; this thread's texts must be
    // untouched.
    for (int i = 0; i < 16; ++i) (void)NDaysToTextMDY(93502);
  });
  other.join();
  EXPECT_STREQ(first, "20240105");
  EXPECT_STREQ(fourth, "01/01/1883");

  const char* fifth = SecondsToTextHMS(3661, ':');
  // The fifth call comes back round to the first buffer and overwrites its text.
  EXPECT_EQ(fifth, first);
  EXPECT_STREQ(first, "01:01:01");
}

// Builds a record in the field order Year, Month, DayOfWeek, Day, Hour, Minute, Second,
// Millisecond, taking the day of week from chrono.
SystemTimeRecord Utc(uint16_t y, uint16_t m, uint16_t d, uint16_t h, uint16_t mi, uint16_t s = 0, uint16_t ms = 0) {
  const year_month_day ymd{year{y}, month{m}, day{d}};
  return SystemTimeRecord{y, m, static_cast<uint16_t>(weekday{sys_days{ymd}}.c_encoding()), d, h, mi, s, ms};
}

// With local false the record is UTC: 2007-03-11 07:00 UTC is 02:00 EST, the switch, so the offset
// drops from 5 to 4. 2007-11-04 06:00 UTC is 02:00 EDT, so it rises back to 5. With local true the
// record is Eastern wall time, and both switches fall at 02:00. The 1990 cases check the pre-2007
// April rule.
TEST(MarketTime, EasternOffsetAroundTheSwitches) {
  struct Case {
    SystemTimeRecord rec;
    bool local;
    int32_t hours;
  } cases[] = {
      {Utc(2007, 3, 11, 6, 59), false, 5}, {Utc(2007, 3, 11, 7, 0), false, 4}, {Utc(2007, 11, 4, 5, 59), false, 4},
      {Utc(2007, 11, 4, 6, 0), false, 5},  {Utc(2007, 3, 11, 1, 59), true, 5}, {Utc(2007, 3, 11, 2, 0), true, 4},
      {Utc(2007, 11, 4, 1, 59), true, 4},  {Utc(2007, 11, 4, 2, 0), true, 5},  {Utc(2024, 7, 4, 12, 0), false, 4},
      {Utc(2024, 1, 15, 12, 0), false, 5}, {Utc(1990, 4, 1, 6, 59), false, 5}, {Utc(1990, 4, 1, 7, 0), false, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EasternOffsetHours(c.rec, c.local), c.hours)
        << c.rec.Year << "-" << c.rec.Month << "-" << c.rec.Day << " " << c.rec.Hour << ":" << c.rec.Minute
        << (c.local ? " local" : " UTC");
  }
}

// The result is milliseconds since Eastern midnight, and the out value is the Eastern day number.
// 2024-07-10 03:00 UTC less 4 h is 23:00 on July 9, which is 82800000 ms on day July 9. 2024-01-10
// 04:59:59.999 UTC less 5 h is 86399999 ms on January 9.
TEST(MarketTime, UtcToEasternMillisecondsAndDay) {
  struct Case {
    SystemTimeRecord rec;
    int32_t ms;
    uint32_t day;
  } cases[] = {
      {Utc(2024, 7, 10, 3, 0), 82800000, NDaysFromYMD(2024, 7, 9)},
      {Utc(2024, 7, 10, 13, 30, 5, 250), 34205250, NDaysFromYMD(2024, 7, 10)},
      {Utc(2024, 1, 10, 14, 30), 34200000, NDaysFromYMD(2024, 1, 10)},
      {Utc(2024, 1, 10, 4, 59, 59, 999), 86399999, NDaysFromYMD(2024, 1, 9)},
      {Utc(2024, 1, 10, 5, 0), 0, NDaysFromYMD(2024, 1, 10)},
      {Utc(2007, 3, 11, 6, 59), 3600000 + 59 * 60000, NDaysFromYMD(2007, 3, 11)},
      {Utc(2007, 3, 11, 7, 0), 3 * 3600000, NDaysFromYMD(2007, 3, 11)},
      {Utc(2007, 11, 4, 5, 59), 3600000 + 59 * 60000, NDaysFromYMD(2007, 11, 4)},
      {Utc(2007, 11, 4, 6, 0), 3600000, NDaysFromYMD(2007, 11, 4)},
  };
  for (const auto& c : cases) {
    uint32_t day = 0;
    EXPECT_EQ(UtcToMarketTime(c.rec, &day), c.ms)
        << c.rec.Year << "-" << c.rec.Month << "-" << c.rec.Day << " " << c.rec.Hour;
    EXPECT_EQ(day, c.day);
  }
  // The first day of the range has no day before it.
  uint32_t day = 99;
  // 01:00 UTC less 5 h is 20:00 (72000000 ms) on the day before; day 0 has no day before it, so
  // the day stays 0.
  SystemTimeRecord early{1882, 12, 0, 31, 1, 0, 0, 0};
  EXPECT_EQ(UtcToMarketTime(early, &day), 86400000 - 4 * 3600000);
  EXPECT_EQ(day, 0u);
  // Nonsense fields never overflow.
  SystemTimeRecord wild{2024, 1, 1, 1, 65535, 65535, 65535, 65535};
  // Fields far beyond their ranges give INT32_MAX instead of a wrapped value.
  EXPECT_EQ(UtcToMarketTime(wild, &day), INT32_MAX);
}

// The wall clock read between two readings of the same clock (CLOCK_REALTIME): the record is
// one of the milliseconds in between, broken down as the C library breaks it down. (time() is no
// bracket: it follows a coarser clock that lags the wall clock by up to a timer tick, so a record
// read just after a second begins can be a second ahead of it.)
bool RecordWithin(const SystemTimeRecord& r, const timespec& before, const timespec& after, bool local) {
  // Both bracket readings are reduced to whole milliseconds, so a record counts as in range if its
  // second plus its Millisecond field lies between them inclusive.
  const int64_t from = int64_t(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
  const int64_t to = int64_t(after.tv_sec) * 1000 + after.tv_nsec / 1000000;
  // Each whole second from the first reading to the second is broken down by the C library; one
  // match is enough, since the record may fall in any of them.
  for (time_t t = before.tv_sec; t <= after.tv_sec; ++t) {
    struct tm g = {};
    if (local) {
      localtime_r(&t, &g);
    } else {
      gmtime_r(&t, &g);
    }
    const int64_t ms = int64_t(t) * 1000 + r.Millisecond;
    if (r.Year == g.tm_year + 1900 && r.Month == g.tm_mon + 1 && r.Day == g.tm_mday && r.DayOfWeek == g.tm_wday &&
        r.Hour == g.tm_hour && r.Minute == g.tm_min && r.Second == g.tm_sec && r.Millisecond < 1000 && ms >= from &&
        ms <= to)
      return true;
  }
  return false;
}

TEST(SystemTime, ClockRecordsAgreeWithTheCLibrary) {
  timespec before = {}, after = {};
  clock_gettime(CLOCK_REALTIME, &before);
  SystemTimeRecord utc{};
  GetSystemTimeUTC(&utc);
  SystemTimeRecord local{};
  // GetSystemTimeLocal also returns the day of week, which must equal the one it stores.
  const uint16_t dow = GetSystemTimeLocal(&local);
  clock_gettime(CLOCK_REALTIME, &after);

  EXPECT_TRUE(RecordWithin(utc, before, after, false))
      << utc.Year << "-" << utc.Month << "-" << utc.Day << " " << utc.Hour << ":" << utc.Minute << ":" << utc.Second
      << "." << utc.Millisecond << " not within " << before.tv_sec << "." << before.tv_nsec << " to " << after.tv_sec
      << "." << after.tv_nsec;
  EXPECT_TRUE(RecordWithin(local, before, after, true))
      << local.Year << "-" << local.Month << "-" << local.Day << " " << local.Hour << ":" << local.Minute << ":"
      << local.Second << "." << local.Millisecond;
  EXPECT_EQ(dow, local.DayOfWeek);

  // Today's market date is the Eastern day of the current UTC time (either side of a midnight).
  SystemTimeRecord now{};
  GetSystemTimeUTC(&now);
  uint32_t dayBefore = 0;
  // The market date is bracketed by two UTC readings, so a midnight between them cannot fail the
  // test.
  UtcToMarketTime(now, &dayBefore);
  const uint32_t market = CurrentMarketDate();
  GetSystemTimeUTC(&now);
  uint32_t dayAfter = 0;
  UtcToMarketTime(now, &dayAfter);
  EXPECT_TRUE(market == dayBefore || market == dayAfter) << market;
  // A lower bound that a badly converted clock (for example day 0 or a wrong epoch) would fail.
  EXPECT_GT(market, NDaysFromYMD(2024, 1, 1));
}

// The clock itself is never set here (a test running as root could succeed); only the
// conversion that SetSystemTimeLocal hands to the system is checked, in a fixed zone.
TEST(SystemTime, LocalRecordToEpoch) {
  // TZ is copied to a string because setenv may overwrite the storage that getenv's pointer refers
  // to; a null old value means TZ was unset, which is restored by unsetting rather than by setting
  // an empty value.
  const char* old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  // With the zone fixed at UTC0, local records convert as UTC: 2024-01-05 09:30:05.250 is
  // 1704447005 s and 250000 µs.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    SystemTimeRecord rec;
    int64_t seconds;
    int64_t micros;
  } cases[] = {
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 0, 0},
      {{2024, 1, 5, 5, 9, 30, 5, 250}, 1704447005, 250000},
      {{2000, 2, 2, 29, 23, 59, 59, 999}, 951868799, 999000},
  };
  for (const auto& c : cases) {
    int64_t s = -1, us = -1;
    ASSERT_TRUE(SystemTimeLocalToEpoch(c.rec, &s, &us));
    EXPECT_EQ(s, c.seconds);
    EXPECT_EQ(us, c.micros);
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
