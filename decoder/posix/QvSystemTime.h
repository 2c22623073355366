// Wall-clock functions: the system time as a broken-down record (UTC or local), setting the
// system clock, and today's US Eastern market date. POSIX only.
#pragma once

#include <cstdint>

#include "decoder/runtime/QvCalendar.h"

// Reads the wall clock (CLOCK_REALTIME) broken down as UTC.
void GetSystemTimeUTC(SystemTimeRecord* record);
// Reads the wall clock broken down as local time; returns the day of week (0 = Sunday).
uint16_t GetSystemTimeLocal(SystemTimeRecord* record);
// Sets the system clock to the record read as local time (daylight saving left to the system).
// True when the system accepted it (it needs the privilege to set the clock).
bool SetSystemTimeLocal(const SystemTimeRecord& record);
// The local-time record as seconds and microseconds since the epoch (mktime), which is what
// SetSystemTimeLocal hands to the system. False when the record cannot be converted.
bool SystemTimeLocalToEpoch(const SystemTimeRecord& record, int64_t* seconds, int64_t* microseconds);
// Today's day number in US Eastern market time.
uint32_t CurrentMarketDate();
