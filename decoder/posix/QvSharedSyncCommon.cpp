// Process-shared condition variables over pthreads and the start of a mutex, the same on Linux and
// macOS (the rest of the mutexes, robust or not, is each system's QvSharedSync.cpp).
#include "decoder/posix/QvSharedSyncCommon.h"

#include <pthread.h>
#include <time.h>

static_assert(alignof(pthread_mutex_t) <= 8 && alignof(pthread_cond_t) <= 8);

int QvSharedMutexInitWith(QvSharedMutex* mutex, bool recursive, int (*more)(pthread_mutexattr_t*)) {
  pthread_mutexattr_t ma;
  if (pthread_mutexattr_init(&ma) != 0) return -1;
  int rc = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  if (rc == 0 && recursive) rc = pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0 && more) rc = more(&ma);
  if (rc == 0) rc = pthread_mutex_init(QvSharedSysMutex(mutex), &ma);
  pthread_mutexattr_destroy(&ma);
  return rc;
}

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
