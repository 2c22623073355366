// Number and text utilities: decimal and thousands texts, the per-thread ring, sizes, durations,
// fixed decimals, and the parsers of sizes, times and dates (including inputs that end early,
// read against a guard page so that a read past the terminator faults).
#include "decoder/runtime/QvNumText.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

// ---- decimal texts -------------------------------------------------------------------------

TEST(NumText, PlainDecimal) {
  // Caller-buffer forms write into a QvNUMTEXT_SIZE array and return its start, while the RingText
  // forms return a per-thread ring buffer, so both must give the same text for each row.
  char buf[QvNUMTEXT_SIZE];
  struct U32 {
    uint32_t v;
    const char* t;
  } u32[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"}};
  for (auto& r : u32) {
    EXPECT_EQ(UInt32ToText(buf, r.v), buf);
    EXPECT_STREQ(buf, r.t);
    EXPECT_STREQ(UInt32ToRingText(r.v), r.t);
  }
  struct I32 {
    int32_t v;
    const char* t;
  } i32[] = {{0, "0"}, {-1, "-1"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (auto& r : i32) {
    EXPECT_STREQ(Int32ToText(buf, r.v), r.t);
    EXPECT_STREQ(Int32ToRingText(r.v), r.t);
  }
  struct U64 {
    uint64_t v;
    const char* t;
  } u64[] = {{0, "0"}, {UINT64_MAX, "18446744073709551615"}, {1ull << 32, "4294967296"}};
  for (auto& r : u64) {
    EXPECT_STREQ(UInt64ToText(buf, r.v), r.t);
    EXPECT_STREQ(UInt64ToRingText(r.v), r.t);
  }
  struct I64 {
    int64_t v;
    const char* t;
  } i64[] = {{INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}, {-10, "-10"}};
  // Only the caller-buffer form of the signed 64-bit converter is exercised here, and INT64_MIN
  // again has no positive counterpart.
  for (auto& r : i64) EXPECT_STREQ(Int64ToText(buf, r.v), r.t);
}

// Each row goes through every comma form whose range holds it. The End forms return a pointer to
// the terminator, the Start forms return the buffer start, and the bare CommaText forms return
// ring text.
TEST(NumText, ThousandsSeparators) {
  struct Row {
    int64_t v;
    const char* t;
  } rows[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-999, "-999"},
      {-1000, "-1,000"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {-1234567, "-1,234,567"},
      {INT32_MIN, "-2,147,483,648"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
  };
  char buf[QvNUMTEXT_SIZE];
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v);
    // The expected end is buf plus the text length, so for -1234567 the End forms must return buf
    // + 10, where the terminating zero sits.
    const size_t len = strlen(r.t);
    char* end = Int64ToCommaTextEnd(buf, r.v);
    EXPECT_STREQ(buf, r.t);
    EXPECT_EQ(end, buf + len);
    EXPECT_STREQ(Int64ToCommaText(r.v), r.t);
    // Signed 32-bit forms are tried only inside the int32_t range, and unsigned forms only for
    // values that are not negative, so none of the casts change a value.
    if (r.v >= INT32_MIN && r.v <= INT32_MAX) {
      EXPECT_EQ(Int32ToCommaTextEnd(buf, static_cast<int32_t>(r.v)), buf + len);
      EXPECT_STREQ(buf, r.t);
      EXPECT_STREQ(Int32ToCommaText(static_cast<int32_t>(r.v)), r.t);
    }
    if (r.v >= 0) {
      EXPECT_EQ(UInt64ToCommaTextEnd(buf, static_cast<uint64_t>(r.v)), buf + len);
      EXPECT_STREQ(buf, r.t);
      EXPECT_EQ(UInt64ToCommaTextStart(buf, static_cast<uint64_t>(r.v)), buf);
      EXPECT_STREQ(buf, r.t);
      EXPECT_STREQ(UInt64ToCommaText(static_cast<uint64_t>(r.v)), r.t);
      if (r.v <= UINT32_MAX) {
        EXPECT_EQ(UInt32ToCommaTextEnd(buf, static_cast<uint32_t>(r.v)), buf + len);
        EXPECT_STREQ(buf, r.t);
        EXPECT_EQ(UInt32ToCommaTextStart(buf, static_cast<uint32_t>(r.v)), buf);
        EXPECT_STREQ(UInt32ToCommaText(static_cast<uint32_t>(r.v)), r.t);
      }
    }
  }
  EXPECT_STREQ(UInt32ToCommaText(4294967295u), "4,294,967,295");
  // UINT64_MAX gives 20 digits and 6 commas, the widest comma text any input can produce.
  EXPECT_STREQ(UInt64ToCommaText(UINT64_MAX), "18,446,744,073,709,551,615");  // 26 characters
}

// InsertThousandsSeparators edits in place and returns the new end. It puts commas only into the
// first run of digits before any '.', and leaves leading blanks, a sign and trailing words as they
// are.
TEST(NumText, InsertThousandsSeparatorsFindsTheDigitRun) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"1234.5678", "1,234.5678"},
      {"-1234567.5", "-1,234,567.5"},
      {"   12345", "   12,345"},
      {"123", "123"},
      {"abc", "abc"},
      {"", ""},
      {"12345 units", "12,345 units"},
  };
  for (const Row& r : rows) {
    // A fresh zeroed buffer for each row leaves room for the commas the text grows by.
    char buf[QvNUMTEXT_SIZE] = {};
    strcpy(buf, r.in);
    char* end = InsertThousandsSeparators(buf);
    EXPECT_STREQ(buf, r.out);
    EXPECT_EQ(end, buf + strlen(r.out));
  }
}

// The width counts digits only, and commas come on top. 1234 at width 7 has four digits, so three
// blanks are added and the text is 8 characters long; a width at or below the digit count adds
// nothing.
TEST(NumText, CommaTextWidthPadsDigitsBeforeCommas) {
  struct Row {
    uint32_t v, w;
    const char* t;
  } rows[] = {
      {1234, 7, "   1,234"},
      {12, 5, "   12"},
      {0, 3, "  0"},
      {999, 5, "  999"},
      {1234567, 0, "1,234,567"},
      {1234567, 7, "1,234,567"},
      {1234567, 9, "  1,234,567"},
      {4294967295u, 12, "  4,294,967,295"},
  };
  for (const Row& r : rows) {
    char buf[QvNUMTEXT_SIZE];
    char* end = UInt32ToCommaTextWidth(buf, r.v, r.w);
    EXPECT_STREQ(buf, r.t) << r.v << " width " << r.w;
    EXPECT_EQ(end, buf + strlen(r.t));
  }
  // A width beyond what a buffer holds is cut to QvNUMTEXT_MAX_WIDTH: nothing is written past it.
  char buf[64];
  // Filling the buffer with 'x' makes any byte written past QvNUMTEXT_SIZE show up in the loop
  // below.
  memset(buf, 'x', sizeof buf);
  char* end = UInt32ToCommaTextWidth(buf, 4294967295u, 1000);
  // 4294967295 has 10 digits, so the clamped width QvNUMTEXT_MAX_WIDTH leaves QvNUMTEXT_MAX_WIDTH
  // - 10 blanks before the commas.
  EXPECT_EQ(std::string(buf), std::string(QvNUMTEXT_MAX_WIDTH - 10, ' ') + "4,294,967,295");
  // The terminator must lie inside the first QvNUMTEXT_SIZE bytes, so even a clamped text plus its
  // zero fits a normal buffer.
  EXPECT_LT(end - buf, static_cast<ptrdiff_t>(QvNUMTEXT_SIZE));
  for (size_t i = QvNUMTEXT_SIZE; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'x') << i;
}

// ---- the ring ------------------------------------------------------------------------------

TEST(NumTextRing, SixtyFifthCallReusesTheFirstBuffer) {
  // The ring position is whatever earlier tests left, so the wrap can come at any step. The test
  // checks that buffers are adjacent and distinct instead of checking fixed slots.
  const char* first = UInt32ToRingText(1);
  std::set<const char*> seen{first};
  const char* prev = first;
  for (uint32_t i = 2; i <= 64; ++i) {
    const char* t = UInt32ToRingText(i);
    seen.insert(t);
    // Buffers follow each other, wrapping after the last.
    EXPECT_TRUE(t == prev + QvNUMTEXT_SIZE || t == prev - (QvNUMTEXT_RING_COUNT - 1) * QvNUMTEXT_SIZE);
    prev = t;
  }
  // 64 distinct buffers over 64 calls, with the 65th call returning the first, show that the ring
  // holds exactly 64 entries.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_STREQ(first, "1");  // still valid after 63 further calls
  // The 65th call comes from a different function, so UInt32ToRingText and Int64ToCommaText draw
  // from one ring. A ring text is overwritten by the 64th ring call after it.
  const char* again = Int64ToCommaText(-5);
  EXPECT_EQ(again, first);
  EXPECT_STREQ(first, "-5");
}

TEST(NumTextRing, EachThreadHasItsOwnRing) {
  const char* mine[QvNUMTEXT_RING_COUNT];
  // Taking a whole ring of texts here means any buffer shared with the other thread would show up,
  // since that thread goes round its ring three times.
  for (uint32_t i = 0; i < QvNUMTEXT_RING_COUNT; ++i) mine[i] = UInt32ToCommaText(1000 + i);
  std::set<const char*> theirs;
  std::thread t([&] {
    for (uint32_t i = 0; i < 3 * QvNUMTEXT_RING_COUNT; ++i) theirs.insert(Int32ToCommaText(-7));
  });
  t.join();
  for (uint32_t i = 0; i < QvNUMTEXT_RING_COUNT; ++i) {
    EXPECT_EQ(theirs.count(mine[i]), 0u);
    // The value 1000 + i reads 1,00i for a one-digit i and 1,0ii for a two-digit i, so each text
    // must still hold its own number after the other thread has run.
    EXPECT_EQ(std::string(mine[i]), "1," + std::string(i < 10 ? "00" : "0") + std::to_string(i));
  }
}

// ---- sizes and durations -------------------------------------------------------------------

TEST(NumText, SizeToText) {
  struct Row {
    uint64_t n;
    bool small;
    const char* t;
  } rows[] = {
      {0, true, ""},
      {0, false, ""},
      {12, true, "12"},
      {12, false, ""},
      {999, true, "999"},
      {1000, false, "1.0K"},
      {1500, true, "1.5K"},
      {99999, true, "99.9K"},
      {999999, true, "999K"},
      {1000099, true, "1000K"},
      {1000100, true, "1.0M"},
      {20000000000ull, true, "20.0G"},
      {1000099900ull, true, "1000M"},
      {1000100000ull, true, "1.0G"},
      {123456789012ull, true, "123G"},
      {1000000000000ull, true, "1000G"},
      {1000000000000000ull, true, "1000T"},
      {UINT64_MAX, true, "18446?"},
  };
  for (const Row& r : rows) {
    char buf[QvNUMTEXT_SIZE];
    char* end = SizeToText(buf, r.n, r.small);
    EXPECT_STREQ(buf, r.t) << r.n;
    EXPECT_EQ(end, buf + strlen(r.t));
    if (r.small) {
      // The ring form takes no flag and is compared only against the rows with small set.
      EXPECT_STREQ(SizeToRingText(r.n), r.t);
    }
  }
}

// DurationText keeps at most two units and drops the rest: 3725 s is 1 h 2 min 5 s and gives
// 1h02m. A whole number of hours prints alone (7200 gives 2h), but days keep their hours (86400
// gives 1d00h). INT32_MAX is 24855 days 3 h 14 min 7 s, hence 24855d03h.
TEST(NumText, DurationTexts) {
  struct Row {
    int32_t s;
    const char* t;
  } rows[] = {
      {45, "45s"},
      {125, "2m05s"},
      {3725, "1h02m"},
      {7200, "2h"},
      {0, "0s"},
      {90000, "1d01h"},
      {-45, "-45s"},
      {60, "1m00s"},
      {3600, "1h"},
      {3661, "1h01m"},
      {86399, "23h59m"},
      {86400, "1d00h"},
      {INT32_MAX, "24855d03h"},
      {INT32_MIN, "-24855d03h"},
  };
  for (const Row& r : rows) {
    char buf[QvNUMTEXT_SIZE];
    EXPECT_EQ(DurationText(buf, r.s), buf);
    EXPECT_STREQ(buf, r.t) << r.s;
  }
}

// ClockDurationText shows 3900 s, which is 1 h 5 min, as 1:05: with the seconds left out, and 3600
// s drops the zero minutes to give 1:. Days show as 1d01 followed by a blank. A nonzero second
// argument is appended after '.', padded to at least three digits (5 gives .005) and printed with
// its sign as given (-7 gives .-07).
TEST(NumText, ClockDurationTexts) {
  struct Row {
    int32_t s, f;
    const char* t;
  } rows[] = {
      {3900, 0, "1:05:"},
      {300, 0, "5:00"},
      {90000, 0, "1d01 "},
      {3900, 250, "1:05:.250"},
      {45, 0, "45"},
      {65, 0, "1:05"},
      {3600, 0, "1:"},
      {0, 0, "0"},
      {0, 5, "0.005"},
      {5, -7, "5.-07"},
      {-300, 0, "-5:00"},
      {0, 12345, "0.12345"},
      {INT32_MIN, INT32_MIN, "-24855d03 .-2147483648"},
  };
  for (const Row& r : rows) {
    char buf[QvNUMTEXT_SIZE];
    EXPECT_EQ(ClockDurationText(buf, r.s, r.f), buf);
    EXPECT_STREQ(buf, r.t) << r.s << " " << r.f;
  }
}

// ---- fixed decimals ------------------------------------------------------------------------

TEST(NumText, DecimalsTexts) {
  struct Row {
    uint32_t v;
    int32_t d;
    const char* t;
  } rows[] = {
      {0, 0, ""},           {0, 3, "     "},   {0, 6, "        "},
      {0, 7, "0(7)"},       {1234, 0, "1234"}, {12345, 1, "1234.5"},
      {12345, 2, "123.45"}, {5, 3, "0.005"},   {123456, 5, "1.23456"},
      {7, 6, "7(6)"},       {9, -1, "9(-1)"},  {4294967295u, 2, "42949672.95"},  // the full unsigned range
  };
  for (const Row& r : rows) {
    char buf[QvNUMTEXT_SIZE];
    EXPECT_EQ(DecimalsToText(buf, r.v, r.d), buf);
    EXPECT_STREQ(buf, r.t) << r.v << " " << r.d;
    EXPECT_STREQ(DecimalsToRingText(r.v, r.d), r.t);
  }
  // The signed form puts a minus before the same layout, also for INT32_MIN at 0 decimals, and
  // shows zero as blanks just like the unsigned form.
  EXPECT_STREQ(SignedDecimalsToRingText(-12345, 2), "-123.45");
  EXPECT_STREQ(SignedDecimalsToRingText(12345, 2), "123.45");
  EXPECT_STREQ(SignedDecimalsToRingText(INT32_MIN, 0), "-2147483648");
  EXPECT_STREQ(SignedDecimalsToRingText(0, 2), "    ");

  // ChangeToRingText gives nonzero changes an explicit '+' or '-' and keeps the leading zero, so 5
  // at one decimal is +0.5.
  const char* zero = ChangeToRingText(0, 2);
  EXPECT_STREQ(zero, "");
  EXPECT_EQ(ChangeToRingText(0, 4), zero);  // the one constant empty text, no ring buffer used
  EXPECT_STREQ(ChangeToRingText(5, 1), "+0.5");
  EXPECT_STREQ(ChangeToRingText(-150, 2), "-1.50");
  EXPECT_STREQ(ChangeToRingText(INT32_MIN, 3), "-2147483.648");

  // RescaledDecimalsToRingText pads to at least min decimals by multiplying, so 15 at 1 decimal
  // with min 3 becomes 1500 at 3 decimals, which prints as 1.500. A value that already has min or
  // more decimals is shown as it is. 4294967295 scaled by 10^9 fits 64 bits, but its 9 decimals
  // give the value(d) form.
  struct Rescaled {
    uint32_t v;
    int32_t d, min;
    const char* t;
  } rescaled[] = {
      {15, 1, 3, "1.500"}, {15, 3, 1, "0.015"}, {15, 2, 2, "0.15"}, {4294967295u, 0, 9, "4294967295000000000(9)"},
      {7, 0, 10, "7"},  // 10^10 times the value need not fit 64 bits: shown unscaled
      {7, -5, 5, "7(-5)"},
  };
  for (const Rescaled& r : rescaled) EXPECT_STREQ(RescaledDecimalsToRingText(r.v, r.d, r.min), r.t);
}

// ---- parsers -------------------------------------------------------------------------------

TEST(NumTextParse, ParseSize) {
  struct Row {
    const char* in;
    uint64_t v;
  } rows[] = {
      {"1.5K", 1500},
      {"2M", 2000000},
      {"3'16", 112},
      {"$12", 12},
      {"", 0},
      {"abc", 0},
      {".5K", 500},
      {"'4", 4},
      {"\"16", 16},
      {"3\"16", 112},
      {"3'4", 28},
      {"7G", 7000000000ull},
      {"12x", 12},
      {"5k", 5},
      {"1.2.3", 1},
      {"0.0001", 0},
      {"0.0001M", 100},
      {"1.23456789012K", 1234},
      {"1234567890", 123456789},  // digits after the ninth are dropped
      {"18446744073709551615", 184467440},
      {"9.99999999T", 9999999990000ull},
      {"999999999T", UINT64_MAX},  // saturates instead of wrapping
      {"-42", 42},
      {"size: 64K", 64000},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseSize(r.in), r.v) << r.in;
  EXPECT_EQ(ParseSize(nullptr), 0u);
}

// ParseHoursMinutes returns minutes after midnight. An hour above 24 or a minute above 59 counts
// as 0 while the other field still counts, so 25:30 gives 30 and 9:60 gives 540. Leading text is
// skipped, a lone number is taken as hours, and an empty hour field ends the parse.
TEST(NumTextParse, TimeParsers) {
  struct HM {
    const char* in;
    uint32_t v;
  } hm[] = {
      {"9:30", 570}, {"24:59", 1499}, {"25:30", 30},    {"9:60", 540}, {"9", 540},
      {"", 0},       {"abc", 0},      {"at 9:05", 545}, {"9:", 540},   {":30", 0},
  };
  for (auto& r : hm) EXPECT_EQ(ParseHoursMinutes(r.in), r.v) << r.in;

  // ParseHMSSeconds treats the second field as minutes even when it has one digit, so 9:5 is 9 h 5
  // min, or 32700 s. An empty or out-of-range field adds 0: 9::05 gives 9 h 5 s = 32405, and
  // 1:60:61 gives only the hour.
  struct HMS {
    const char* in;
    uint32_t v;
  } hms[] = {
      {"1:02:03", 3723}, {"9:5", 32700}, {"25:00:10", 10}, {"1:60:61", 3600},
      {"5", 18000},      {"", 0},        {"9::05", 32405}, {"12:", 43200},
  };
  for (auto& r : hms) EXPECT_EQ(ParseHMSSeconds(r.in), r.v) << r.in;

  // ParseTimeToMs reads the same fields plus milliseconds after '.': 09:30:05.250 is 34205 s times
  // 1000 plus 250, which is 34205250. An hour of 25 counts as 0, and minute 61 drops only the
  // minutes.
  struct Ms {
    const char* in;
    uint32_t v;
  } ms[] = {
      {"09:30:05.250", 34205250}, {"9:5", 32700000},   {"12:", 43200000},      {"", 0}, {"5", 18000000},
      {"24:59:59.999", 89999999}, {"25:00:00.000", 0}, {"10:61:05", 36005000},
  };
  for (auto& r : ms) EXPECT_EQ(ParseTimeToMs(r.in), r.v) << r.in;

  // ParseMinSecTenthsToMs reads minutes, seconds and a fraction whose first digit is tenths, so
  // 5:30.2 is 330 s plus 200 ms. A lone number is taken as minutes, so 5 gives 300000.
  struct Tenths {
    const char* in;
    uint32_t v;
  } tenths[] = {
      {"5:30.2", 330200}, {"5", 300000},   {"", 0},
      {"9:5", 545000},    {"12:", 720000}, {"0:0.9999999999", UINT32_MAX},  // saturates
  };
  for (auto& r : tenths) EXPECT_EQ(ParseMinSecTenthsToMs(r.in), r.v) << r.in;
}

// ParseTimeField stores the digit run only when it is below limit and otherwise stores 0 (75 with
// limit 60, 1000 with limit 1000). It returns a pointer past the digits and one following
// separator. It writes v even when no digit is found, which the preset 77 shows.
TEST(NumTextParse, TimeFieldReturnsAPositionInsideTheText) {
  struct Row {
    const char* in;
    uint32_t limit;
    uint32_t v;
    size_t consumed;
  } rows[] = {
      {"12:34", 60, 12, 3}, {"12.5", 60, 12, 3}, {"34", 60, 34, 2}, {"5", 60, 5, 1},  // one digit and no separator:
                                                                                      // stops at the terminator
      {"", 60, 0, 0},       {"75:00", 60, 0, 3}, {"ab", 60, 0, 0},  {"999", 1000, 999, 3}, {"1000", 1000, 0, 4},
  };
  for (const Row& r : rows) {
    uint32_t v = 77;
    const char* p = ParseTimeField(r.in, &v, r.limit);
    EXPECT_EQ(v, r.v) << r.in;
    EXPECT_EQ(static_cast<size_t>(p - r.in), r.consumed) << r.in;
  }
}

// MonthFromName compares the first three letters without regard to case and ignores what follows,
// so DECEMBER and mAy 5 match. Fewer than three letters, a leading digit or a null pointer give 0.
TEST(NumTextParse, MonthNames) {
  struct Row {
    const char* in;
    uint32_t m;
  } rows[] = {
      {"jan", 1}, {"DECEMBER", 12}, {"Sep", 9}, {"mAy 5", 5}, {"Ja", 0}, {"1Jan", 0}, {"", 0}, {"Foo", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(MonthFromName(r.in), r.m) << r.in;
  EXPECT_EQ(MonthFromName(nullptr), 0u);

  // ParseMonthDay skips blanks and tabs and needs a month name, then a separator such as '-', '/'
  // or a blank before the day. On failure it returns 0 and sets both outputs to 0, which the
  // preset 99 shows.
  struct MD {
    const char* in;
    int32_t ok;
    uint32_t m, d;
  } md[] = {
      {"Mar-5", 1, 3, 5}, {" \tmar 05", 1, 3, 5}, {"March 5", 1, 3, 5}, {"Dec/31", 1, 12, 31},
      {"Xyz-5", 0, 0, 0}, {"Mar5", 0, 0, 0},      {"Ma", 0, 0, 0},      {"", 0, 0, 0},
  };
  for (const MD& r : md) {
    uint32_t m = 99, d = 99;
    EXPECT_EQ(ParseMonthDay(r.in, &m, &d), r.ok) << r.in;
    EXPECT_EQ(m, r.m) << r.in;
    EXPECT_EQ(d, r.d) << r.in;
  }
}

// ParseDate accepts year-month-day with '-', '.' or '_', month/day/year, eight bare digits as
// yyyymmdd or mmddyyyy, and forms with a month name. Two-digit years from 80 up read as 19xx and
// those below 80 as 20xx, so 80 needs min 1900 while 79 becomes 2079. A year outside min..max,
// month 0 or 13, or day 32 fails.
TEST(NumTextParse, ParseDate) {
  struct Row {
    const char* in;
    uint32_t min, max;
    int32_t ok;
    uint32_t y, m, d;
  } rows[] = {
      {"2024-03-05", 1990, 2100, 1, 2024, 3, 5},
      {"03/05/24", 1990, 2100, 1, 2024, 3, 5},
      {"20240305", 1990, 2100, 1, 2024, 3, 5},
      {"03052024", 1990, 2100, 1, 2024, 3, 5},
      {"5-Mar-99", 1990, 2100, 1, 1999, 3, 5},
      {"5-Mar-99", 2000, 2100, 0, 0, 0, 0},
      {"Mar-05-2024", 1990, 2100, 1, 2024, 3, 5},
      {"Mar 5, 2024", 1990, 2100, 1, 2024, 3, 5},
      {"2024-Mar-05", 1990, 2100, 1, 2024, 3, 5},
      {"  2024.03.05", 1990, 2100, 1, 2024, 3, 5},
      {"2024_03_05", 1990, 2100, 1, 2024, 3, 5},
      {"03/05/80", 1990, 2100, 0, 0, 0, 0},
      {"03/05/80", 1900, 2100, 1, 1980, 3, 5},
      {"1/2/79", 1900, 2100, 1, 2079, 1, 2},
      {"13/05/24", 1990, 2100, 0, 0, 0, 0},
      {"02/32/24", 1990, 2100, 0, 0, 0, 0},
      {"00/05/24", 1990, 2100, 0, 0, 0, 0},
      {"2024-03", 1990, 2100, 0, 0, 0, 0},
      {"202403051", 1990, 2100, 0, 0, 0, 0},
      {"2024031", 1990, 2100, 0, 0, 0, 0},
      {"2024031:", 1990, 2100, 0, 0, 0, 0},  // eight characters, but not eight digits
      {"", 1990, 2100, 0, 0, 0, 0},
      {"abc", 1990, 2100, 0, 0, 0, 0},
      {"1/2/1850", 1990, 2100, 0, 0, 0, 0},
      {"Mar-5-", 1990, 2100, 1, 2000, 3, 5},  // no year digits: year 0 is 2000
      {"Mar-5-", 2001, 2100, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    // The outputs start at 1, so a failed parse must visibly set all three to 0.
    uint32_t y = 1, m = 1, d = 1;
    EXPECT_EQ(ParseDate(r.in, &y, &m, &d, r.min, r.max), r.ok) << r.in;
    EXPECT_EQ(y, r.y) << r.in;
    EXPECT_EQ(m, r.m) << r.in;
    EXPECT_EQ(d, r.d) << r.in;
  }
}

// NDaysFromDateText counts days with 1883-01-01 as day 1 and returns 0 on any failure. Only dates
// from 1883 through 2138 get a number, even when min and max allow more. 2024-02-29 is day 51559,
// and 2024-03-05, five days later, is 51564; 2023-02-29 fails because 2023 has no leap day.
TEST(NumTextParse, DayNumbersOfDateTexts) {
  struct Row {
    const char* in;
    uint32_t min, max, n;
  } rows[] = {
      {"1883-01-01", 1800, 2200, 1},     {"01/01/1883", 1800, 2200, 1}, {"2024-03-05", 1990, 2100, 51564},
      {"12/31/2138", 1800, 2200, 93502}, {"2139-01-01", 1800, 2200, 0}, {"1882-12-31", 1800, 2200, 0},
      {"2024-02-30", 1990, 2100, 0},  // not a day of February
      {"2024-02-29", 1990, 2100, 51559}, {"2023-02-29", 1990, 2100, 0}, {"garbage", 1990, 2100, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(NDaysFromDateText(r.in, r.min, r.max), r.n) << r.in;

  // NDaysFromMonthDayText applies the given year to a month-day text and gives the same day
  // numbers, with 0 for day 0, Feb-30 and years outside 1883..2138.
  struct MD {
    const char* in;
    uint32_t year, n;
  } md[] = {
      {"Mar-5", 2024, 51564}, {"Feb-30", 2024, 0}, {"Mar-0", 2024, 0},
      {"Jan-1", 1883, 1},     {"Jan-1", 2139, 0},  {"nope", 2024, 0},
  };
  for (const MD& r : md) EXPECT_EQ(NDaysFromMonthDayText(r.in, r.year), r.n) << r.in;
}

// Texts whose terminating zero is the last byte before an inaccessible page: any parser that
// reads past the terminator faults.
class GuardedText : public ::testing::Test {
 protected:
  // Two pages are mapped and the second is made inaccessible, so the last byte of the first page
  // borders memory that faults on any read.
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    base_ = static_cast<char*>(m);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  // Both pages, the protected one included, are unmapped together.
  void TearDown() override { munmap(base_, 2 * page_); }
  // Place copies s with its terminator so that the zero is the last readable byte. Each call
  // overwrites the same tail of the page, so only the most recently placed text is valid.
  const char* Place(const char* s) {
    const size_t n = strlen(s) + 1;
    char* p = base_ + page_ - n;
    memcpy(p, s, n);
    return p;
  }
  size_t page_ = 0;
  char* base_ = nullptr;
};

// Each probe ends right after a digit, separator, mark or month name, where a parser would look
// for a next character. The eleven-digit probe also runs past the nine digits ParseSize keeps.
TEST_F(GuardedText, ParsersStopAtTheTerminator) {
  const char* probes[] = {
      "9:5", "5",  "12:", "",    ":",    ".",     "9",     "9:",  "9:5.", "'",       "\"", "3'",
      "1.",  "1K", "-",   "Mar", "Mar-", "Mar-5", "5-Mar", "1/2", "1/2/", "2024031", "  ", "99999999999"};
  for (const char* s : probes) {
    SCOPED_TRACE(s);
    const char* t = Place(s);
    uint32_t a = 0, b = 0, c = 0;
    (void)ParseSize(t);
    (void)ParseHoursMinutes(t);
    (void)ParseHMSSeconds(t);
    const char* p = ParseTimeField(t, &a, 60);
    // The returned position may reach the terminator but must never go past it toward the guard
    // page.
    EXPECT_LE(p, t + strlen(s));
    (void)ParseTimeToMs(t);
    (void)ParseMinSecTenthsToMs(t);
    (void)MonthFromName(t);
    (void)ParseMonthDay(t, &a, &b);
    (void)ParseDate(t, &a, &b, &c, 1990, 2100);
    (void)NDaysFromDateText(t, 1990, 2100);
    (void)NDaysFromMonthDayText(t, 2024);
  }
}

}  // namespace
