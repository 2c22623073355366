// Process-shared mutexes and condition variables over pthreads, on Linux and macOS. Linux's
// mutexes are robust: a lock or a wait that finds their holder dead makes them consistent and goes
// on as the holder. macOS has no robust mutexes: there a mutex whose holder died stays locked (the
// pool's own lock word, with its dead-owner takeover, does not depend on these), and a mutex's
// bytes show no owner to a dump.
#include "decoder/platform/QvSharedSync.h"

#include <pthread.h>
#include <time.h>
#if !QV_TARGET_MACOS
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>

#if QV_TARGET_MACOS
// The slots give each object the room of macOS's pthread objects. (Where the stand-in for macOS
// runs on Linux, the host's objects are smaller and fit the same room.)
#ifndef QV_MAC_PTHREAD_MUTEX_SIZE
#define QV_MAC_PTHREAD_MUTEX_SIZE sizeof(pthread_mutex_t)
#define QV_MAC_PTHREAD_COND_SIZE sizeof(pthread_cond_t)
#endif
static_assert(QV_MAC_PTHREAD_MUTEX_SIZE == kQvSharedMutexSize, "shared slots hold a macOS pthread mutex");
static_assert(QV_MAC_PTHREAD_COND_SIZE == kQvSharedCondSize, "shared slots hold a macOS pthread condition");
static_assert(sizeof(pthread_mutex_t) <= kQvSharedMutexSize && sizeof(pthread_cond_t) <= kQvSharedCondSize);
#else
static_assert(sizeof(pthread_mutex_t) == kQvSharedMutexSize, "shared slots hold this platform's pthread mutex");
static_assert(sizeof(pthread_cond_t) == kQvSharedCondSize, "shared slots hold this platform's pthread condition");
#endif
static_assert(alignof(pthread_mutex_t) <= 8 && alignof(pthread_cond_t) <= 8);

namespace {

pthread_mutex_t* M(QvSharedMutex* m) { return reinterpret_cast<pthread_mutex_t*>(m->bytes); }
pthread_cond_t* C(QvSharedCond* c) { return reinterpret_cast<pthread_cond_t*>(c->bytes); }

// The result of a lock, a try or a wait on m, with a holder that died taken over: m made
// consistent and 0 (the caller holds it). Without robust mutexes, the result as it is.
int TakeOver(pthread_mutex_t* m, int rc) {
#if QV_TARGET_MACOS
  (void)m;
#else
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return 0;
  }
#endif
  return rc;
}

// The wall clock now plus leftNs: conditions run on the wall clock (another process may have set
// one up).
timespec Deadline(uint64_t leftNs) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  const uint64_t ns = uint64_t(deadline.tv_nsec) + leftNs % 1000000000u;
  deadline.tv_sec += static_cast<time_t>(leftNs / 1000000000u + ns / 1000000000u);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000u);
  return deadline;
}

}  // namespace

int QvSharedMutexInit(QvSharedMutex* mutex, bool recursive) {
  pthread_mutexattr_t ma;
  if (pthread_mutexattr_init(&ma) != 0) return -1;
  int rc = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  if (rc == 0 && recursive) rc = pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
#if !QV_TARGET_MACOS
  if (rc == 0) rc = pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
#endif
  if (rc == 0) rc = pthread_mutex_init(M(mutex), &ma);
  pthread_mutexattr_destroy(&ma);
  return rc;
}

int QvSharedMutexLock(QvSharedMutex* mutex) { return TakeOver(M(mutex), pthread_mutex_lock(M(mutex))); }

int QvSharedMutexUnlock(QvSharedMutex* mutex) { return pthread_mutex_unlock(M(mutex)); }

bool QvSharedMutexIsFree(QvSharedMutex* mutex) {
  if (TakeOver(M(mutex), pthread_mutex_trylock(M(mutex))) != 0) return false;
  pthread_mutex_unlock(M(mutex));
  return true;
}

QvSharedMutexView QvSharedMutexPeek(const QvSharedMutex* mutex) {
#if QV_TARGET_MACOS
  (void)mutex;
  return {0, 0, 0};
#else
  const pthread_mutex_t* m = reinterpret_cast<const pthread_mutex_t*>(mutex->bytes);
  return {m->__data.__lock, m->__data.__count, m->__data.__owner};
#endif
}

void QvSharedCondInit(QvSharedCond* cond) {
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(C(cond), &ca);
  pthread_condattr_destroy(&ca);
}

void QvSharedCondSignal(QvSharedCond* cond) { pthread_cond_signal(C(cond)); }
void QvSharedCondBroadcast(QvSharedCond* cond) { pthread_cond_broadcast(C(cond)); }

void QvSharedCondWait(QvSharedCond* cond, QvSharedMutex* mutex) {
  (void)TakeOver(M(mutex), pthread_cond_wait(C(cond), M(mutex)));
}

void QvSharedCondWaitFor(QvSharedCond* cond, QvSharedMutex* mutex, uint64_t leftNs) {
  const timespec deadline = Deadline(leftNs);
  (void)TakeOver(M(mutex), pthread_cond_timedwait(C(cond), M(mutex), &deadline));
}

#if QV_TARGET_MACOS
// No wait on an address that other processes can wake: a sleep of what is left, cut to a short
// slice by the caller (kQvSharedWordWakes is false), and the word is read again.
void QvSharedWordWait(uint32_t* word, uint32_t expected, uint64_t leftNs) {
  if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != expected || leftNs == 0) return;
  timespec t{static_cast<time_t>(leftNs / 1000000000u), static_cast<long>(leftNs % 1000000000u)};
  nanosleep(&t, nullptr);  // an interruption returns early: the caller looks again
}

void QvSharedWordWake(uint32_t*) {}
#else
// A futex on the word itself, shared between processes (not the private form): the kernel keeps
// the waiters, and a waiter that dies leaves its queue with it. The time-out is relative, on the
// monotonic clock, so a step of the wall clock neither ends a wait early nor stretches it.
void QvSharedWordWait(uint32_t* word, uint32_t expected, uint64_t leftNs) {
  if (leftNs == 0) return;
  timespec t{static_cast<time_t>(leftNs / 1000000000u), static_cast<long>(leftNs % 1000000000u)};
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &t, nullptr, 0);
}

void QvSharedWordWake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }
#endif
