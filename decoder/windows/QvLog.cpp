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

std::atomic<const QvSyslogSink*> g_QvSyslogSink{&kSystemSink};
std::atomic<bool> g_QvSyslogOn{false};
// The identity lives here rather than with the caller.
char g_QvSyslogIdentity[64];

const QvSyslogSink* Sink() { return g_QvSyslogSink.load(std::memory_order_acquire); }

void SinkPrintf(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SinkPrintf(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Sink()->Write(priority, format, args);
  va_end(args);
}

// Writes text and a line end to standard error in one piece and flushes.
void WriteStderrLine(char* line, size_t length) {
  line[length] = '\n';
  std::fwrite(line, 1, length + 1, stderr);
  std::fflush(stderr);
}

}  // namespace

void SetSyslogSink(const QvSyslogSink* sink) {
  g_QvSyslogSink.store(sink ? sink : &kSystemSink, std::memory_order_release);
}

void SetSyslogOutput(bool on, const char* identity) {
  if (g_QvSyslogOn.load(std::memory_order_acquire)) {
    Sink()->Close();
    g_QvSyslogOn.store(false, std::memory_order_release);
  }
  if (on) {
    std::snprintf(g_QvSyslogIdentity, sizeof g_QvSyslogIdentity, "%s", identity ? identity : "");
    Sink()->Open(g_QvSyslogIdentity, 0, 0);
    g_QvSyslogOn.store(true, std::memory_order_release);
  }
}

bool SyslogOutputEnabled() { return g_QvSyslogOn.load(std::memory_order_acquire); }

void QvLogV(int32_t priority, const char* format, va_list args) {
  if (format == nullptr) format = "";
  if (g_QvSyslogOn.load(std::memory_order_acquire)) {
    Sink()->Write(priority, format, args);
    return;
  }
  char line[QvLOG_LINE_MAX + 2];  // the text, its terminator, and room for the line end
  const int n = std::vsnprintf(line, QvLOG_LINE_MAX + 1, format, args);
  size_t length = 0;
  if (n > 0) length = static_cast<size_t>(n) > QvLOG_LINE_MAX ? QvLOG_LINE_MAX : static_cast<size_t>(n);
  WriteStderrLine(line, length);
}

void QvLog(int32_t priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  QvLogV(priority, format, args);
  va_end(args);
}

void QvLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  QvLogV(QvLOG_PRIORITY_ERR, format, args);
  va_end(args);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void QvLogErrorFwd(const char* format, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t w4, uint64_t w5) {
  QvLog(QvLOG_PRIORITY_ERR, format, static_cast<unsigned long long>(w1), static_cast<unsigned long long>(w2),
        static_cast<unsigned long long>(w3), static_cast<unsigned long long>(w4), static_cast<unsigned long long>(w5));
}
#pragma GCC diagnostic pop

int32_t LogLevelPriority(uint32_t level) {
  switch (level) {
    case 1:
      return QvLOG_PRIORITY_CRIT;
    case 2:
      return QvLOG_PRIORITY_ERR;
    case 3:
      return QvLOG_PRIORITY_WARNING;
    case 4:
      return QvLOG_PRIORITY_INFO;
    case 5:
      return QvLOG_PRIORITY_NOTICE;
    case 6:
      return QvLOG_PRIORITY_NOTICE;
    case 7:
      return QvLOG_PRIORITY_DEBUG;
    default:
      return QvLOG_PRIORITY_NOTICE;
  }
}

void WriteLogMessage(const QvLogLine& message) {
  const char* thread = message.ThreadName ? message.ThreadName : "";
  const char* categories = message.Categories ? message.Categories : "";
  const char* text = message.Text ? message.Text : "";
  char line[640];
  if (g_QvSyslogOn.load(std::memory_order_acquire)) {
    size_t n = 0;
    if (*thread) n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "Thread: %.32s, ", thread));
    if (*categories && n < sizeof line)
      n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "Category: %.200s, ", categories));
    if (n < sizeof line) std::snprintf(line + n, sizeof line - n, "%.255s", text);
    SinkPrintf(LogLevelPriority(message.Level), "%s", line);
    return;
  }
  uint16_t year = 0, month = 0, day = 0;
  NDaysToYMD(message.NDays, &year, &month, &day);
  const uint32_t seconds = message.MsOfDay / 1000;
  int n = std::snprintf(line, sizeof line - 1, "%02u/%02u/%04u %02u.%02u.%02u", static_cast<unsigned>(month),
                        static_cast<unsigned>(day), static_cast<unsigned>(year), seconds / 3600, seconds / 60 % 60,
                        seconds % 60);
  if (*thread) n += std::snprintf(line + n, sizeof line - 1 - static_cast<size_t>(n), " %-16.32s", thread);
  n += std::snprintf(line + n, sizeof line - 1 - static_cast<size_t>(n), "  %.255s", text);
  WriteStderrLine(line, static_cast<size_t>(n));
}
