// The exports of libqv.so seen from a client: version words, price and date functions, the
// results of every session export on a thread without a run, argument checks, and the export
// surface of the library file.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "decoder/platform/QvTarget.h"
#include "drv_libqv.h"

using drvtest::Lib;

namespace {

// Does nothing and returns 0; it exists only so that setCallback gets a real function pointer when
// it is called off-session.
int AnyCallback(const YarmicSystem*, const YarmicMessage*) { return 0; }

TEST(ExportsVersion, ApiVersionIsPackedVersion) { EXPECT_EQ(Lib().apiVersion(), 0x0302000Bu); }

TEST(ExportsVersion, GetVersionWritesOnlyWhatTheCountAllows) {
  // The buffer is pre-filled with this sentinel so that any word written past the allowed count
  // shows up as a changed value.
  const unsigned kSentinel = 0xA5A5A5A5u;
  const std::array<unsigned, 5> all = {0x0302000Bu, 20240429u, 151000u, 0u,
                                       QV_TARGET_MACOS ? 4u : 1u};  // platform: macOS 4, Linux 1
  // The counts cover none, fewer than the five known words, exactly five, and more than five. The
  // return value always equals the count asked for, so a count of 8 returns 8 but fills only words
  // 0 to 4.
  for (unsigned count : {0u, 1u, 3u, 5u, 8u}) {
    SCOPED_TRACE(count);
    std::array<unsigned, 10> words;
    words.fill(kSentinel);
    EXPECT_EQ(Lib().getVersion(count, words.data()), static_cast<int>(count));
    // The number of words actually filled is the smaller of the count and 5. For example, count 3
    // fills words 0 to 2, and count 8 fills words 0 to 4.
    const unsigned written = count < 5 ? count : 5;
    for (unsigned i = 0; i < written; ++i) EXPECT_EQ(words[i], all[i]) << "word " << i;
    for (unsigned i = written; i < words.size(); ++i) EXPECT_EQ(words[i], kSentinel) << "word " << i;
  }
}

TEST(ExportsVersion, GetVersionRefusesNullWordsWithACount) {
  // A nonzero count with a null array is refused. A zero count with a null array returns 0 because
  // nothing is written.
  EXPECT_EQ(Lib().getVersion(3, nullptr), QvAPIERR_BAD_PARAMETERS);
  EXPECT_EQ(Lib().getVersion(0, nullptr), 0);
}

// One conversion: a price, its source type, its target type and the result the library must give.
struct ConvertCase {
  int price;
  unsigned char from, to;
  int expected;
};

TEST(ExportsPrice, Convert) {
  // Example with 15 from type 8 to type 9: dropping one decimal gives 1.5, which rounds half away
  // from zero to 2, so -15 gives -2. With 14, 1.4 rounds to 1.
  const ConvertCase cases[] = {
      {15, 8, 9, 2},  // one decimal less, half away from zero
      {-15, 8, 9, -2},   {14, 8, 9, 1},      {-14, 8, 9, -1},    {15, 9, 8, 150},  // one decimal more
      {15, 8, 8, 15},                                                              // same type
      {15, 0, 10, 15},                                                             // type 0 counts as 10
      {15, 10, 0, 15},   {12345, 40, 8, 0},  // types above 39 on either side give 0
      {12345, 8, 40, 0}, {12345, 255, 8, 0}, {12345, 8, 255, 0},
  };
  for (const auto& c : cases) {
    // The trace names the failing case as "price from->to".
    SCOPED_TRACE(std::to_string(c.price) + " " + std::to_string(c.from) + "->" + std::to_string(c.to));
    EXPECT_EQ(Lib().priceConvert(c.price, c.from, c.to), c.expected);
  }
}

TEST(ExportsPrice, FormatRightAlignsToTheWidth) {
  char buf[64];
  // Filling with 'x' makes a missing terminator fail the string check.
  std::memset(buf, 'x', sizeof buf);
  // 12345 at type 8 is "123.45", six characters. Width 10 pads it with four leading spaces, and
  // the return value is the length written, 10.
  EXPECT_EQ(Lib().priceFormat(buf, 12345, 8, 10, false), 10);
  EXPECT_STREQ(buf, "    123.45");
  // A text at least as long as the width is not cut or padded.
  EXPECT_EQ(Lib().priceFormat(buf, 12345, 8, 3, false), 6);
  EXPECT_STREQ(buf, "123.45");
  // Type 0 counts as 10.
  char a[64], b[64];
  // Width 0 is below any text length, so both calls return the unpadded text.
  EXPECT_EQ(Lib().priceFormat(a, 12345, 0, 0, false), Lib().priceFormat(b, 12345, 10, 0, false));
  EXPECT_STREQ(a, b);
}

TEST(ExportsPrice, FormatOfATypeAbove39IsEmpty) {
  for (unsigned char type : {40, 41, 255}) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // Types above 39 write only a terminator and return 0.
    EXPECT_EQ(Lib().priceFormat(buf, 12345, type, 10, false), 0);
    EXPECT_STREQ(buf, "");
  }
  // A null buffer also returns 0.
  EXPECT_EQ(Lib().priceFormat(nullptr, 12345, 8, 10, false), 0);
}

TEST(ExportsPrice, ToDouble) {
  EXPECT_DOUBLE_EQ(Lib().priceToDouble(12345, 8), 123.45);
  EXPECT_DOUBLE_EQ(Lib().priceToDouble(12345, 0), 12345.0);
  EXPECT_DOUBLE_EQ(Lib().priceToDouble(12345, 10), 12345.0);
  // Type 29 is read as a binary fraction: 3 × 2^-1 = 1.5.
  EXPECT_DOUBLE_EQ(Lib().priceToDouble(3, 29), 1.5);  // binary: 3 * 2^-1
  EXPECT_EQ(Lib().priceToDouble(12345, 40), 0.0);
  EXPECT_EQ(Lib().priceToDouble(12345, 255), 0.0);
}

TEST(ExportsDate, FromYMDFillsEveryField) {
  // Value-initialising the date zeroes every other field, so every checked field comes from
  // dateFromYMD alone.
  QvDate d{};
  d.Year = 2007;
  d.Month = 3;
  d.Day = 11;
  Lib().dateFromYMD(&d);
  EXPECT_EQ(d.NDays, 45360u);
  EXPECT_EQ(d.DayOfWeek, QvDOW_SUNDAY);
  EXPECT_EQ(d.DSTIndicator, QvDATE_DST_ONTODAY);
  EXPECT_EQ(d.DayOfYear, 70);

  // Only NDays is set here, so the year, month, day and derived fields must all be rebuilt from
  // the day count.
  QvDate back{};
  back.NDays = d.NDays;
  Lib().dateFromNDays(&back);
  EXPECT_EQ(back.Year, 2007);
  EXPECT_EQ(back.Month, 3);
  EXPECT_EQ(back.Day, 11);
  EXPECT_EQ(back.DayOfWeek, d.DayOfWeek);
  EXPECT_EQ(back.DSTIndicator, d.DSTIndicator);
  EXPECT_EQ(back.DayOfYear, d.DayOfYear);
}

TEST(ExportsDate, RoundTripsOverTheRange) {
  // Each day count goes to a year, month and day and back; the same count must come out again.
  for (unsigned n : {1u, 2u, 59u, 60u, 366u, 45360u, 51501u, 93502u}) {
    QvDate d{};
    d.NDays = n;
    Lib().dateFromNDays(&d);
    QvDate again{};
    again.Year = d.Year;
    again.Month = d.Month;
    again.Day = d.Day;
    Lib().dateFromYMD(&again);
    EXPECT_EQ(again.NDays, n);
  }
}

TEST(ExportsDate, MonthsOutsideTheTableAndNullAreSafe) {
  // Months 0 and above 12 must be accepted. No result is checked, only that the call completes.
  for (unsigned month : {0u, 13u, 15u, 16u, 200u, 255u}) {
    QvDate d{};
    d.Year = 2007;
    d.Month = static_cast<uint8_t>(month);
    d.Day = 11;
    Lib().dateFromYMD(&d);  // must neither crash nor read past a table (checked under ASan)
  }
  // Null dates must be ignored by both functions.
  Lib().dateFromYMD(nullptr);
  Lib().dateFromNDays(nullptr);
}

// Every export that needs a session, called from a thread that runs no tape.
TEST(ExportsNoSession, EveryExportGivesItsNoSessionResult) {
  // A fresh thread runs no tape, so every session export takes its no-session path there.
  std::thread t([] {
    auto& L = Lib();
    YarmicStateTrade trade;
    YarmicStateExgQuotes exg;
    static YarmicStateMMQuotes mm;
    char buf[32];
    EXPECT_EQ(L.spinSymbols(QvSPIN_ALL_EXGS, 0, 0, nullptr, 0), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.saveState("x.state", 0), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.getStateData(buf, sizeof buf, QvSTATETYPE_OHLCTRADE, 0, 0, nullptr), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.stateGetLastTrade(&trade, nullptr), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.stateGetExgQuotes(&exg, nullptr), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.stateGetMMQuotes(0, &mm, nullptr), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.signalWaitEvent(nullptr, false), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.getSymbolAtom32(), QvAPIERR_NOT_CALLBACK_THREAD);
    EXPECT_EQ(L.excludeOpraExch(1), QvAPIERR_NOT_CALLBACK_THREAD);
    // Off-session, setCallback returns null.
    EXPECT_EQ(L.setCallback(&AnyCallback), nullptr);
    // Off-session, getDefinedString returns non-null, empty text.
    const char* text = L.getDefinedString(3, 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    // The 'q' fill shows that getTapeName writes nothing when it returns 0.
    std::memset(buf, 'q', sizeof buf);
    EXPECT_EQ(L.getTapeName(buf, sizeof buf), 0);
    for (char c : buf) EXPECT_EQ(c, 'q');  // untouched
    // A system record naming no running decoder wakes nothing.
    YarmicSystem sys{};
    // A record whose ThreadInstance points at itself names no running decoder.
    sys.ThreadInstance = &sys;
    EXPECT_EQ(L.signalWaitEvent(&sys, false), QvAPIERR_NOT_CALLBACK_THREAD);
  });
  // Joining keeps the thread's expectations inside this test.
  t.join();
}

TEST(ExportsListings, ReportNothingYet) {
  auto cb = [](void*, const YarmicTapeFile*) -> int { return 0; };
  auto cbl = [](void*, const YarmicAPIDLLFile*) -> int { return 0; };
  // Each listing returns 0 even for a folder that does not exist.
  EXPECT_EQ(Lib().listTapes(0, cb, nullptr), 0);
  EXPECT_EQ(Lib().listTapesFolder("/nonexistent", cb, nullptr), 0);
  EXPECT_EQ(Lib().listAPIDLLs(0, cbl, nullptr), 0);
  EXPECT_EQ(Lib().listAPIDLLsFolder("/nonexistent", cbl, nullptr), 0);
}

// The library file exports exactly the 24 functions, no C++ or allocation symbols.
TEST(ExportsSurface, ExactlyTheExportNames) {
  // The command lists the library's defined dynamic symbols, one "address kind name" per line,
  // with stderr discarded.
  const std::string cmd = std::string("nm -D --defined-only '") + QV_LIBQV_PATH + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], kind[8], name[400];
    // The field widths keep sscanf within each buffer. Lines without three fields are skipped.
    if (sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) names.insert(name);
  }
  pclose(p);
  std::set<std::string> expected = {
      "sYarmicAPIVersion",       "sYarmicGetVersion",    "sYarmicProcessTape",       "sYarmicListTapes",
      "sYarmicListTapesFolder",  "sYarmicListAPIDLLs",   "sYarmicListAPIDLLsFolder", "sYarmicSpinSymbols",
      "sYarmicSaveState",        "sYarmicGetStateData",  "sYarmicStateGetLastTrade", "sYarmicStateGetExgQuotes",
      "sYarmicStateGetMMQuotes", "sYarmicPriceToDouble", "sYarmicPriceFormat",       "sYarmicPriceConvert",
      "sYarmicDateFromNDays",    "sYarmicDateFromYMD",   "sYarmicGetDefinedString",  "sYarmicGetTapeName",
      "sYarmicSignalWaitEvent",  "sYarmicSetCallback",   "sYarmicGetSymbolAtom32",   "sYarmicExcludeOpraExch"};
#if QV_TARGET_MACOS
  // The macOS library also exports the replaced allocation operators.
  for (const char* op : {"_Znwm", "_Znam", "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm"}) expected.insert(op);
#endif
  // Comparing whole sets fails on any extra export as well as on any missing one.
  EXPECT_EQ(names, expected);
}

}  // namespace
