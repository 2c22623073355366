// Number and text utilities for reports: decimal texts with and without thousands separators,
// byte sizes with K/M/G/T units, durations, fixed-decimals texts, and parsers for sizes, times and
// dates typed by people.
//
// Caller-buffer forms write into a buffer of at least QvNUMTEXT_SIZE (32) characters.
// Ring forms write into the next of 64 buffers of 32 characters that belong to the calling thread,
// so several of them can feed one formatted print; a ring text stays valid for the next 63 ring
// calls of the same thread. Every text is zero-terminated.
//
// Parsers read zero-terminated text and never look past its terminating zero.
#pragma once

#include <cstdint>

inline constexpr uint32_t QvNUMTEXT_SIZE = 32;        // size of one ring buffer; minimum caller buffer
inline constexpr uint32_t QvNUMTEXT_RING_COUNT = 64;  // ring buffers per thread
inline constexpr uint32_t QvNUMTEXT_MAX_WIDTH = 26;   // widest padding UInt32ToCommaTextWidth applies

// The calling thread's next ring buffer (32 characters, not cleared).
char* NextNumTextBuffer();

// Plain decimal text; each returns the start of the text.
char* UInt32ToText(char* buffer, uint32_t value);
char* Int32ToText(char* buffer, int32_t value);
char* UInt64ToText(char* buffer, uint64_t value);
char* Int64ToText(char* buffer, int64_t value);
const char* UInt32ToRingText(uint32_t value);
const char* Int32ToRingText(int32_t value);
const char* UInt64ToRingText(uint64_t value);

// Decimal text with thousands separators ("1,234,567"; "-1,234").
// UInt32ToCommaTextWidth pads the digits with blanks in front to width digits (at most
// QvNUMTEXT_MAX_WIDTH) before the commas go in, so (1234, 7) gives "   1,234".
// The ...End forms return the end of the text (its terminating zero), the ...Start forms its start.
char* UInt32ToCommaTextWidth(char* buffer, uint32_t value, uint32_t width);
char* UInt32ToCommaTextEnd(char* buffer, uint32_t value);
char* Int32ToCommaTextEnd(char* buffer, int32_t value);
char* UInt64ToCommaTextEnd(char* buffer, uint64_t value);
char* Int64ToCommaTextEnd(char* buffer, int64_t value);
char* UInt32ToCommaTextStart(char* buffer, uint32_t value);
char* UInt64ToCommaTextStart(char* buffer, uint64_t value);
const char* UInt32ToCommaText(uint32_t value);
const char* Int32ToCommaText(int32_t value);
const char* UInt64ToCommaText(uint64_t value);
const char* Int64ToCommaText(int64_t value);

// Inserts thousands separators into the first run of digits of text (after a leading "-" or
// blanks, up to a "." or the end of the run) and returns the new end. text must have room for
// the commas.
char* InsertThousandsSeparators(char* text);

// Byte count with a unit: up to 999 the plain number (only when showSmall is set and the count is
// not 0, else the empty text); then tenths of the largest fitting unit: "1.5K", "99.9K", "999K",
// "1000K", "1.0M", "20.0G". Returns the end of the text.
char* SizeToText(char* buffer, uint64_t bytes, bool showSmall);
const char* SizeToRingText(uint64_t bytes);  // small counts shown

// Durations in seconds: "45s", "2m05s", "1h02m", "2h", "1d01h", "-45s".
char* DurationText(char* buffer, int32_t seconds);
// Clock-style durations: "5:00", "1:05:", "1d01 "; a non-zero fraction adds "." and the fraction
// with at least 3 digits ("1:05:.250"), a negative one "-" and at least 2 digits.
char* ClockDurationText(char* buffer, int32_t seconds, int32_t fraction);

// Older fixed-decimals text: value / 10^decimals with decimals 1 to 5 ("12.345"); decimals 0 the
// value; other counts "value(decimals)". A zero value with decimals below 7 gives decimals + 2
// blanks (the empty text for 0 decimals), so that columns keep their width.
char* DecimalsToText(char* buffer, uint32_t value, int32_t decimals);
const char* SignedDecimalsToRingText(int32_t value, int32_t decimals);
const char* DecimalsToRingText(uint32_t value, int32_t decimals);
// "" for 0, else "+" or "-" before the magnitude's decimals text.
const char* ChangeToRingText(int32_t value, int32_t decimals);
// Shows the value with at least minimumDecimals decimals: a value with fewer decimals is scaled
// up by 10 per missing decimal. When the scaled value would not fit 64 bits the value is shown
// unscaled in the "value(decimals)" form.
const char* RescaledDecimalsToRingText(uint32_t value, int32_t decimals, int32_t minimumDecimals);

// Size typed by a person: "1.5K" = 1500, "2M" = 2,000,000, "$12" = 12, "3'16" = 112 (an
// apostrophe or double quote with digits counts 8ths or 32nds). Only nine significant digits
// count. A result beyond 64 bits saturates at UINT64_MAX.
uint64_t ParseSize(const char* text);

// "h:mm" to minutes; hours from 25 and minutes from 60 count 0.
uint32_t ParseHoursMinutes(const char* text);
// "h:mm:ss" to seconds; hours from 25, minutes and seconds from 60 count 0; missing parts 0.
uint32_t ParseHMSSeconds(const char* text);
// One time field: its leading digits up to the first ":" of the text, else the first "." (a value
// of limit or more becomes 0). Returns the position after that separator; without a separator
// the position after the digits read (the text itself when there are none). Never past the
// terminating zero.
const char* ParseTimeField(const char* text, uint32_t* value, uint32_t limit);
// "09:30:05.250" = 34,205,250.
uint32_t ParseTimeToMs(const char* text);
// "5:30.2" = 330,200 (minutes, seconds, tenths). Saturates at UINT32_MAX.
uint32_t ParseMinSecTenthsToMs(const char* text);

// Month 1 to 12 from the first three letters of text ("Jan" to "Dec", any case), else 0.
uint32_t MonthFromName(const char* text);
// "Mar-5", "mar 05": 1 with month and day set, else 0 with both 0.
int32_t ParseMonthDay(const char* text, uint32_t* month, uint32_t* day);
// Dates in the orders M/D/Y, Y/M/D (when the first field is a year in [minimumYear, maximumYear]),
// D-Mon-Y, Mon-D-Y, and the eight-digit forms YYYYMMDD and MMDDYYYY; separators "/-._ ".
// Two-digit years 80 to 99 are 19xx, 0 to 79 20xx. 1 on success; 0 with all three results 0.
int32_t ParseDate(const char* text, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t minimumYear,
                  uint32_t maximumYear);
// Day numbers (day 1 = 1883-01-01) of parsed dates; 0 when the text is no date, the day is past
// the end of its month, or the year lies outside 1883 to 2138.
uint32_t NDaysFromDateText(const char* text, uint32_t minimumYear, uint32_t maximumYear);
uint32_t NDaysFromMonthDayText(const char* text, uint32_t year);
