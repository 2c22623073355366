// Logging: single text lines for conditions no caller sees through a status message. By default
// a line goes to standard error (formatted into 256 characters: at most 255 visible, longer text
// is cut, then a line end and a flush, written in one piece so that lines of concurrent threads
// never mix); with the syslog switch on it goes to the system log instead. Logging never fails
// the caller: output errors are ignored.
#pragma once

#include <cstdarg>
#include <cstdint>

// syslog priorities the library uses.
inline constexpr int32_t QvLOG_PRIORITY_CRIT = 2;
inline constexpr int32_t QvLOG_PRIORITY_ERR = 3;
inline constexpr int32_t QvLOG_PRIORITY_WARNING = 4;
inline constexpr int32_t QvLOG_PRIORITY_NOTICE = 5;
inline constexpr int32_t QvLOG_PRIORITY_INFO = 6;
inline constexpr int32_t QvLOG_PRIORITY_DEBUG = 7;

// Longest visible text of one line.
inline constexpr uint32_t QvLOG_LINE_MAX = 255;

// Turns the system-log output off (closing the log when it was on), then, when on is asked, opens
// the system log with the identity (copied; option LOG_PID, facility LOG_USER) and turns it on.
// Meant to be set before threads log.
void SetSyslogOutput(bool on, const char* identity);
bool SyslogOutputEnabled();

void QvLogV(int32_t priority, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void QvLog(int32_t priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// QvLog at error priority (3).
void QvLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// QvLog at error priority with five 64-bit words as the arguments; the format must read them as
// 64-bit integers ("%llu", "%llx").
void QvLogErrorFwd(const char* format, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4, uint64_t w5);

// syslog priority of a log-message level: 1 CRITICAL 2, 2 ERROR 3, 3 WARNING 4, 4 INFO 6,
// 5 NOTE 5, 6 LOGONLY 5, 7 DEBUG 7, any other level 5.
int32_t LogLevelPriority(uint32_t level);

// The parts of a structured log message that the writer shows.
struct QvLogLine {
  uint32_t Level;          // 1 to 7
  uint32_t NDays;          // day number of the message's (market-time) date
  uint32_t MsOfDay;        // milliseconds of that day
  const char* ThreadName;  // may be null or empty
  const char* Categories;  // category names joined by backslashes; may be null or empty
  const char* Text;        // at most 255 characters are shown
};

// Syslog mode: "Thread: <name>, " (when named), "Category: <categories>, " (when any), the text,
// at the level's priority. Otherwise one line on standard error:
// "MM/DD/YYYY HH.MM.SS[ <thread name left-aligned in 16>]  <text>".
void WriteLogMessage(const QvLogLine& message);

// Where the system-log mode sends its calls. The default is the system log itself
// (openlog, vsyslog, closelog); tests install their own. Null restores the default.
struct QvSyslogSink {
  void (*Open)(const char* identity, int option, int facility);
  void (*Write)(int priority, const char* format, va_list args);
  void (*Close)();
};
void SetSyslogSink(const QvSyslogSink* sink);
