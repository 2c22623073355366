// Wall-clock functions over clock_gettime, gmtime_r/localtime_r, mktime and settimeofday.
#include "decoder/posix/QvSystemTime.h"

#include <sys/time.h>
#include <time.h>

namespace {

// tm counts years from 1900 and months from 0, so both are shifted. The nanoseconds are cut to
// whole milliseconds, e.g. 123456789 ns gives 123.
void FillRecord(const struct tm& tm, long nanoseconds, SystemTimeRecord* record) {
  record->Year = static_cast<uint16_t>(tm.tm_year + 1900);
  record->Month = static_cast<uint16_t>(tm.tm_mon + 1);
  record->DayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  record->Day = static_cast<uint16_t>(tm.tm_mday);
  record->Hour = static_cast<uint16_t>(tm.tm_hour);
  record->Minute = static_cast<uint16_t>(tm.tm_min);
  record->Second = static_cast<uint16_t>(tm.tm_sec);
  record->Millisecond = static_cast<uint16_t>((nanoseconds / 1000000) % 1000);
}

// The calendar conversion and the Millisecond field both come from one clock reading, so the
// sub-second part always belongs to the same second.
void ReadClock(SystemTimeRecord* record, bool local) {
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t seconds = ts.tv_sec;
  struct tm tm = {};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  FillRecord(tm, ts.tv_nsec, record);
}

}  // namespace

void GetSystemTimeUTC(SystemTimeRecord* record) { ReadClock(record, false); }

uint16_t GetSystemTimeLocal(SystemTimeRecord* record) {
  ReadClock(record, true);
  return record->DayOfWeek;
}

bool SystemTimeLocalToEpoch(const SystemTimeRecord& record, int64_t* seconds, int64_t* microseconds) {
  struct tm tm = {};
  tm.tm_sec = record.Second;
  tm.tm_min = record.Minute;
  tm.tm_hour = record.Hour;
  tm.tm_mday = record.Day;
  tm.tm_mon = static_cast<int>(record.Month) - 1;
  tm.tm_year = static_cast<int>(record.Year) - 1900;
  // tm_isdst -1 lets mktime decide whether daylight saving applies. mktime also normalises fields
  // that are out of range, e.g. day 32 of January becomes February 1. DayOfWeek is not read.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<int64_t>(t);
  *microseconds = static_cast<int64_t>(record.Millisecond) * 1000;
  return true;
}

bool SetSystemTimeLocal(const SystemTimeRecord& record) {
  int64_t seconds = 0;
  int64_t microseconds = 0;
  if (!SystemTimeLocalToEpoch(record, &seconds, &microseconds)) return false;
  struct timeval tv = {};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(microseconds);
  return settimeofday(&tv, nullptr) == 0;
}

// The market day is worked out from UTC rather than local time, so the host's time zone setting is
// not part of the input.
uint32_t CurrentMarketDate() {
  SystemTimeRecord utc = {};
  GetSystemTimeUTC(&utc);
  uint32_t day = 0;
  UtcToMarketTime(utc, &day);
  return day;
}
