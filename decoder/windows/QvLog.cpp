// Logging of the Windows builds: lines on standard error; the system-log mode sends its lines to
// the debugger output (what a debugger or a debug-output viewer shows), Windows having no
// syslog. Tests and hosts may install their own sink.
#include "decoder/platform/QvLog.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "decoder/runtime/QvCalendar.h"

namespace {

// The identity given at open, put before every line.
char g_debugIdentity[64];

void SystemOpen(const char* identity, int, int) {
  std::snprintf(g_debugIdentity, sizeof g_debugIdentity, "%s", identity ? identity : "");
}
void SystemWrite(int, const char* format, va_list args) {
  char text[QvLOG_LINE_MAX + 1];
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  char line[sizeof text + 96];
  std::snprintf(line, sizeof line, "%s[%lu]: %s\n", g_debugIdentity, static_cast<unsigned long>(GetCurrentProcessId()),
                text);
  OutputDebugStringA(line);
}
void SystemClose() { g_debugIdentity[0] = '\0'; }

const QvSyslogSink kSystemSink = {SystemOpen, SystemWrite, SystemClose};
constexpr int kSystemOpenOption = 0;
constexpr int kSystemOpenFacility = 0;

}  // namespace

#include "decoder/platform/QvLogCommon.inc"
