// Process-shared mutexes over pthreads on macOS, and the condition waits (the rest of the
// conditions is the POSIX folder's QvSharedSyncCommon.cpp). The system has no robust mutexes: a
// mutex whose holder died stays locked (the pool's own lock word, with its dead-owner takeover,
// does not depend on these), and a mutex's bytes show no owner to a dump.
#include <pthread.h>
#include <time.h>

#include "decoder/platform/QvSharedSync.h"
#include "decoder/posix/QvSharedSyncCommon.h"

// The slots give each object the room of macOS's pthread objects. (Where the stand-in for macOS
// runs on Linux, the host's objects are smaller and fit the same room.)
#ifndef QV_MAC_PTHREAD_MUTEX_SIZE
#define QV_MAC_PTHREAD_MUTEX_SIZE sizeof(pthread_mutex_t)
#define QV_MAC_PTHREAD_COND_SIZE sizeof(pthread_cond_t)
#endif
static_assert(QV_MAC_PTHREAD_MUTEX_SIZE == kQvSharedMutexSize, "shared slots hold a macOS pthread mutex");
static_assert(QV_MAC_PTHREAD_COND_SIZE == kQvSharedCondSize, "shared slots hold a macOS pthread condition");
static_assert(sizeof(pthread_mutex_t) <= kQvSharedMutexSize && sizeof(pthread_cond_t) <= kQvSharedCondSize);

namespace {
pthread_mutex_t* M(QvSharedMutex* m) { return QvSharedSysMutex(m); }
pthread_cond_t* C(QvSharedCond* c) { return QvSharedSysCond(c); }
}  // namespace

int QvSharedMutexInit(QvSharedMutex* mutex, bool recursive) { return QvSharedMutexInitWith(mutex, recursive, nullptr); }

int QvSharedMutexLock(QvSharedMutex* mutex) { return pthread_mutex_lock(M(mutex)); }

int QvSharedMutexUnlock(QvSharedMutex* mutex) { return pthread_mutex_unlock(M(mutex)); }

bool QvSharedMutexIsFree(QvSharedMutex* mutex) {
  if (pthread_mutex_trylock(M(mutex)) != 0) return false;
  pthread_mutex_unlock(M(mutex));
  return true;
}

QvSharedMutexView QvSharedMutexPeek(const QvSharedMutex*) { return {0, 0, 0}; }

void QvSharedCondWait(QvSharedCond* cond, QvSharedMutex* mutex) { pthread_cond_wait(C(cond), M(mutex)); }

void QvSharedCondWaitFor(QvSharedCond* cond, QvSharedMutex* mutex, uint64_t leftNs) {
  const timespec deadline = QvSharedCondDeadline(leftNs);
  pthread_cond_timedwait(C(cond), M(mutex), &deadline);
}
