// Threads on Linux: kernel thread ids, thread probes and names over gettid, tgkill and prctl.
#include "decoder/platform/QvThread.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

uint32_t QvCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool QvThreadAlive(uint32_t pid, uint32_t tid) {
  if (syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(tid), 0) == 0) return true;
  return errno != ESRCH;
}

void QvSetSystemThreadName(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }
