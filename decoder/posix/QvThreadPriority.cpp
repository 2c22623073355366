// The thread priority levels on Linux: the calling thread's nice value.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "decoder/posix/QvThreadName.h"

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
