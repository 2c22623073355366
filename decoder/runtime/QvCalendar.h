// Calendar and market time: day numbers (day 1 = 1883-01-01) and calendar dates over 1883 to
// 2138, the US daylight-saving state of a day, US Eastern market time from UTC, and the fixed
// date and time texts of the log writer.
//
// Everything here is pure and portable. The wall-clock functions (read and set the system clock,
// today's market date) are in decoder/runtime/posix/QvSystemTime.h.
#pragma once

#include <cstdint>

#include "YarmicAPI.h"

// Day numbers: 0 stands for 1882-12-31, 93,502 is 2138-12-31, 93,503 (2139-01-01) is the
// ceiling that every conversion clamps to.
constexpr uint32_t kQvNDaysLastDay = 93502;
constexpr uint32_t kQvNDaysCeiling = 93503;
constexpr int32_t kQvFirstYear = 1883;
constexpr int32_t kQvLastYear = 2138;

// A broken-down wall-clock time. Note the order: the day of week comes before the day.
struct SystemTimeRecord {
  uint16_t Year;
  uint16_t Month;      // 1 to 12
  uint16_t DayOfWeek;  // 0 = Sunday
  uint16_t Day;        // 1 to 31
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint16_t Millisecond;
};

// Builds the cumulative year table. The table is a compile-time constant, so this only exists
// for the load hook's fixed start-up order and always finds it built.
void DateTablesInit();
// True once the year table is built (entry 0 non-zero).
bool DateTablesBuilt();

// Day number of a date. Years above 2138 give 93,503, years below 1883 give 0. The day is taken
// as it comes (day 0 is the last day of the month before, day 32 of January is 1 February); a
// month of 0 or 1 adds nothing, nor does a month above 12. The result is not clamped above
// (2138-12-255 gives 93,726); a negative total gives 0.
uint32_t NDaysFromYMD(int32_t year, int32_t month, int32_t day);
// Calendar date of a day number: 0 gives 1882-12-31, 93,503 and above give 2139-01-01.
void NDaysToYMD(uint32_t nDays, uint16_t* year, uint16_t* month, uint16_t* day);
// Fills Year through DayOfYear of date (not NDays). DayOfWeek = n mod 7 (0 = Sunday);
// DayOfYear is kept to 16 bits (day 0 gives 365; above the ceiling it is n - 93,502).
void NDaysToDate(uint32_t nDays, QvDate* date);
// US daylight-saving indicator of a date (dow 0 = Sunday): QvDATE_DST_ON (1), _OFF (2),
// _ONTODAY (3, the day daylight time begins) or _OFFTODAY (4, the day it ends). From 2007 the
// second Sunday of March to the first Sunday of November; every earlier year uses the first
// Sunday of April to the last Sunday of October.
uint8_t DSTIndicatorFromYMD(int32_t year, int32_t month, int32_t day, int32_t dow);
uint8_t DSTIndicatorFromNDays(uint32_t nDays);
// Year of a day number: 0 gives 1882, above 93,502 gives 2139.
int32_t YearFromNDays(uint32_t nDays);
// Days of the month (29 for February of a leap year); 0 for a month outside 1 to 12.
int32_t DaysInMonth(int32_t year, int32_t month);
// True for a Gregorian leap year.
bool IsLeapYear(int32_t year);
// Day number of a text that starts with YYYYMMDD digits (digits up to the first non-digit);
// 0 when the text does not start with a digit.
uint32_t NDaysFromText(const char* text);

// Date and time texts. Each call writes into the next of four per-thread buffers of 32
// characters, so a returned text stays valid through the next three text calls of this file on
// the same thread. Hours are not wrapped at 24.
const char* NDaysToTextMDY(uint32_t nDays);                      // "MM/DD/YYYY"; day 0 gives "         0"
const char* NDaysToTextYMD(uint32_t nDays);                      // "YYYYMMDD"; day 0 gives "       0"
const char* SecondsToTextHM(uint32_t seconds);                   // "HH:MM"
const char* SecondsToTextHMS(uint32_t seconds, char separator);  // "HH:MM:SS" with the separator
const char* MsOfDayToText(uint32_t msOfDay);                     // "HH.MM.SS.mmm"

// Hours between US Eastern time and UTC (4 in daylight time, 5 otherwise) at the time of the
// record, which is Eastern local time when isLocal is set and UTC otherwise. On the switch days
// the change is at 02:00 local, which is 07:00 UTC in spring and 06:00 UTC in autumn.
int32_t EasternOffsetHours(const SystemTimeRecord& record, bool isLocal);
// Milliseconds of the day in US Eastern time for a UTC record; *nDays receives the Eastern day
// number (the UTC day, or the day before when Eastern time is still on the previous day).
int32_t UtcToMarketTime(const SystemTimeRecord& utc, uint32_t* nDays);
