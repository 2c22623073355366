#include "decoder/posix/QvThreadName.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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
  char kernel[16];
  uint32_t n = 0;
  for (; n < sizeof kernel - 1 && g_QvThreadName[n] != '\0'; ++n) kernel[n] = g_QvThreadName[n];
  kernel[n] = '\0';
  prctl(PR_SET_NAME, kernel, 0, 0, 0);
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

int32_t SetThreadPriorityLevel(int32_t level) {
  const int policy = sched_getscheduler(0);
  if (policy != SCHED_OTHER) return policy;
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with 0 or a thread id.
  const id_t self = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int p = getpriority(PRIO_PROCESS, self);
  switch (level) {
    case 1:
      return setpriority(PRIO_PROCESS, self, 0);
    case 2:
      return setpriority(PRIO_PROCESS, self, p - 1);
    case 0:
      return setpriority(PRIO_PROCESS, self, p + 1);
    default:
      return p;
  }
}
