/*
 * Connects the shared log code in QvLogCommon.inc to the system log: openlog with the process id
 * and facility LOG_USER, vsyslog for each message, then closelog.
 */
#include "decoder/platform/QvLog.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "decoder/runtime/QvCalendar.h"

namespace {

void SystemOpen(const char* identity, int option, int facility) { openlog(identity, option, facility); }
void SystemWrite(int priority, const char* format, va_list args) { vsyslog(priority, format, args); }
void SystemClose() { closelog(); }

const QvSyslogSink kSystemSink = {SystemOpen, SystemWrite, SystemClose};
constexpr int kSystemOpenOption = LOG_PID;
constexpr int kSystemOpenFacility = LOG_USER;

}  // namespace

#include "decoder/platform/QvLogCommon.inc"
