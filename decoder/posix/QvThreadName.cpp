// Thread names (Linux and macOS): the thread-local names, and the system's name of the thread
// through the platform seam.
#include "decoder/posix/QvThreadName.h"

#include "decoder/platform/QvThread.h"

__thread char g_QvThreadName[kQvThreadNameSize] = "QvThread";
__thread char g_QvLogThreadName[kQvThreadNameSize] = "";

namespace {

void CopyName(char* to, const char* from) {
  uint32_t n = 0;
  if (from != nullptr)
    for (; n < kQvThreadNameSize - 1 && from[n] != '\0'; ++n) to[n] = from[n];
  to[n] = '\0';
}

}  // namespace

void SetThreadName(const char* name) {
  CopyName(g_QvThreadName, name);
  QvSetSystemThreadName(g_QvThreadName);
}

void SetLogThreadName(const char* name) { CopyName(g_QvLogThreadName, name); }

char* GetThreadName(char* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return buffer;
  uint32_t n = 0;
  for (; n + 1 < length && n < kQvThreadNameSize - 1 && g_QvThreadName[n] != '\0'; ++n) buffer[n] = g_QvThreadName[n];
  buffer[n] = '\0';
  return buffer;
}

char* GetThreadNameBuffer() { return g_QvThreadName; }
