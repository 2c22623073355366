// The macOS platform functions over Mach host and thread information (QvMacPlatform.h).
#include "decoder/macos/QvMacPlatform.h"

#include <errno.h>
#include <mach/mach.h>
#include <pthread/qos.h>

double QvMacCpuLoad(uint32_t* previousIdle, uint32_t* previousTotal, uint32_t idle, uint32_t total) {
  const uint32_t dTotal = total - *previousTotal;  // modulo 2^32: the counters wrap
  const uint32_t dIdle = idle - *previousIdle;
  *previousTotal = total;
  *previousIdle = idle;
  // Two samples with no ticks between them give 1.0. Otherwise a dTotal of 400 and a dIdle of 100
  // give 0.75. After a wrap, a previous total of 4,294,967,200 and a total of 104 still give a
  // dTotal of 200.
  if (dTotal == 0) return 1.0;
  return 1.0 - double(dIdle) / double(dTotal);
}

bool QvMacHostTicks(uint32_t* user, uint32_t* system, uint32_t* idle, uint32_t* nice) {
  host_cpu_load_info_data_t info;
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  const host_t host = mach_host_self();
  const kern_return_t rc = host_statistics(host, HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&info), &count);
  // The host port right is given back before rc is looked at, so it is released on failure too.
  mach_port_deallocate(mach_task_self(), host);
  if (rc != KERN_SUCCESS) return false;
  *user = info.cpu_ticks[CPU_STATE_USER];
  *system = info.cpu_ticks[CPU_STATE_SYSTEM];
  *idle = info.cpu_ticks[CPU_STATE_IDLE];
  *nice = info.cpu_ticks[CPU_STATE_NICE];
  return true;
}

uint64_t QvMacThreadCpuNs(pthread_t thread) {
  // The thread's port without a new right (mach_thread_self would hand out one to give back).
  const thread_act_t self = pthread_mach_thread_np(thread);
  thread_extended_info_data_t info;
  mach_msg_type_number_t count = THREAD_EXTENDED_INFO_COUNT;
  // A failure and a thread with no recorded time both give 0.
  if (thread_info(self, THREAD_EXTENDED_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS) return 0;
  return info.pth_user_time + info.pth_system_time;
}

void QvMacAddThreadTimes(int32_t userSeconds, int32_t userMicroseconds, int32_t systemSeconds,
                         int32_t systemMicroseconds, int64_t* seconds, int64_t* nanoseconds) {
  int64_t s = int64_t(userSeconds) + int64_t(systemSeconds);
  int64_t ns = (int64_t(userMicroseconds) + int64_t(systemMicroseconds)) * 1000;
  // With microsecond parts below 1,000,000 their sum stays under 2 s, so one carry is enough:
  // 700,000 us + 500,000 us is 1.2e9 ns, giving 1 s and 200,000,000 ns.
  if (ns >= 1000000000) {
    ns -= 1000000000;
    s += 1;
  }
  *seconds = s;
  *nanoseconds = ns;
}

bool QvMacThreadCpuTime(int64_t* seconds, int64_t* nanoseconds) {
  const thread_act_t self = pthread_mach_thread_np(pthread_self());
  thread_basic_info_data_t info;
  mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
  if (thread_info(self, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS)
    return false;
  QvMacAddThreadTimes(info.user_time.seconds, info.user_time.microseconds, info.system_time.seconds,
                      info.system_time.microseconds, seconds, nanoseconds);
  return true;
}

uint32_t QvMacQosClassOfLevel(int32_t level) {
  switch (level) {
    case 0:
      return QOS_CLASS_UTILITY;
    case 1:
      return QOS_CLASS_DEFAULT;
    case 2:
      return QOS_CLASS_USER_INITIATED;
    default:
      // 0 is QOS_CLASS_UNSPECIFIED.
      return 0;
  }
}

int QvMacTimedLock(pthread_mutex_t* mutex, const struct timespec* deadline) {
  for (;;) {
    const int rc = pthread_mutex_trylock(mutex);
    // Success (0) and any error other than EBUSY end the wait at once.
    if (rc != EBUSY) return rc;
    struct timespec pause = {0, 10000};
    struct timespec left;
    while (nanosleep(&pause, &left) != 0 && errno == EINTR) pause = left;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The deadline is read only after a pause, so a deadline already past still gets one try and
    // one pause before ETIMEDOUT.
    if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
      return ETIMEDOUT;
  }
}
