// Process-shared robust mutexes over pthreads, and the condition waits that recover them (the
// rest of the conditions is in QvSharedSyncCommon.cpp).
#include "decoder/platform/QvSharedSync.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "decoder/posix/QvSharedSyncCommon.h"

static_assert(sizeof(pthread_mutex_t) == kQvSharedMutexSize, "shared slots hold this platform's pthread mutex");
static_assert(sizeof(pthread_cond_t) == kQvSharedCondSize, "shared slots hold this platform's pthread condition");

namespace {
pthread_mutex_t* M(QvSharedMutex* m) { return QvSharedSysMutex(m); }
pthread_cond_t* C(QvSharedCond* c) { return QvSharedSysCond(c); }
}  // namespace

int QvSharedMutexInit(QvSharedMutex* mutex, bool recursive) {
  return QvSharedMutexInitWith(
      mutex, recursive, [](pthread_mutexattr_t* ma) { return pthread_mutexattr_setrobust(ma, PTHREAD_MUTEX_ROBUST); });
}

int QvSharedMutexLock(QvSharedMutex* mutex) {
  const int rc = pthread_mutex_lock(M(mutex));
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(M(mutex));
    return 0;
  }
  return rc;
}

int QvSharedMutexUnlock(QvSharedMutex* mutex) { return pthread_mutex_unlock(M(mutex)); }

bool QvSharedMutexIsFree(QvSharedMutex* mutex) {
  const int rc = pthread_mutex_trylock(M(mutex));
  if (rc != 0 && rc != EOWNERDEAD) return false;
  if (rc == EOWNERDEAD) pthread_mutex_consistent(M(mutex));
  pthread_mutex_unlock(M(mutex));
  return true;
}

QvSharedMutexView QvSharedMutexPeek(const QvSharedMutex* mutex) {
  const pthread_mutex_t* m = reinterpret_cast<const pthread_mutex_t*>(mutex->bytes);
  return {m->__data.__lock, m->__data.__count, m->__data.__owner};
}

void QvSharedCondWait(QvSharedCond* cond, QvSharedMutex* mutex) {
  if (pthread_cond_wait(C(cond), M(mutex)) == EOWNERDEAD) pthread_mutex_consistent(M(mutex));
}

void QvSharedCondWaitFor(QvSharedCond* cond, QvSharedMutex* mutex, uint64_t leftNs) {
  const timespec deadline = QvSharedCondDeadline(leftNs);
  if (pthread_cond_timedwait(C(cond), M(mutex), &deadline) == EOWNERDEAD) pthread_mutex_consistent(M(mutex));
}
