// Process-shared condition variables over pthreads, the same on Linux and macOS (the mutexes,
// robust or not, are each system's QvSharedSync.cpp).
#include "decoder/posix/QvSharedSyncCommon.h"

#include <pthread.h>
#include <time.h>

static_assert(alignof(pthread_mutex_t) <= 8 && alignof(pthread_cond_t) <= 8);

timespec QvSharedCondDeadline(uint64_t leftNs) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  const uint64_t ns = uint64_t(deadline.tv_nsec) + leftNs % 1000000000u;
  deadline.tv_sec += static_cast<time_t>(leftNs / 1000000000u + ns / 1000000000u);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000u);
  return deadline;
}

void QvSharedCondInit(QvSharedCond* cond) {
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(QvSharedSysCond(cond), &ca);
  pthread_condattr_destroy(&ca);
}

void QvSharedCondSignal(QvSharedCond* cond) { pthread_cond_signal(QvSharedSysCond(cond)); }
void QvSharedCondBroadcast(QvSharedCond* cond) { pthread_cond_broadcast(QvSharedSysCond(cond)); }
