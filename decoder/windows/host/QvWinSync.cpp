// Lock and auto-reset event of the Windows layer on the Linux host (see QvWinSync.h).
#include "decoder/windows/QvWinSync.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

// The pthread mutex is built in place inside the lock's storage, so that storage must be large
// enough to hold it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(QvWinLock::storage));

namespace {

pthread_mutex_t* Mutex(QvWinLock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

struct HostEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signalled;
};

}  // namespace

void QvWinLockInit(QvWinLock* lock) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Critical sections are recursive.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(Mutex(lock), &attr);
  pthread_mutexattr_destroy(&attr);
}
void QvWinLockDelete(QvWinLock* lock) { pthread_mutex_destroy(Mutex(lock)); }
void QvWinLockEnter(QvWinLock* lock) { pthread_mutex_lock(Mutex(lock)); }
void QvWinLockLeave(QvWinLock* lock) { pthread_mutex_unlock(Mutex(lock)); }

void* QvWinEventCreate() {
  auto* e = new (std::nothrow) HostEvent;
  if (!e) return nullptr;
  pthread_mutex_init(&e->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits use the monotonic clock, the same one QvWinEventWait reads for its deadline, so
  // changing the wall clock neither stretches nor shortens them.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&e->cond, &attr);
  pthread_condattr_destroy(&attr);
  e->signalled = false;
  return e;
}

void QvWinEventSet(void* event) {
  auto* e = static_cast<HostEvent*>(event);
  pthread_mutex_lock(&e->mutex);
  e->signalled = true;
  // The flag stays set until a wait consumes it, so a set with no thread waiting is not lost; at
  // most one waiter takes it.
  pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}

void QvWinEventClose(void* event) {
  auto* e = static_cast<HostEvent*>(event);
  if (!e) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  delete e;
}

bool QvWinEventWait(void* event, uint32_t ms) {
  auto* e = static_cast<HostEvent*>(event);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The deadline is taken before locking; for example 1500 ms from 0.8 s past a second adds 1 s
  // and 0.5e9 ns, giving 1.3e9 ns, which is carried into 2 s and 0.3e9 ns.
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += long(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&e->mutex);
  // The loop absorbs spurious wakeups by checking the flag again after each return.
  while (!e->signalled) {
    // 0xFFFFFFFF waits with no deadline, as INFINITE does in Win32.
    if (ms == 0xFFFFFFFFu) {
      pthread_cond_wait(&e->cond, &e->mutex);
    } else if (pthread_cond_timedwait(&e->cond, &e->mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  // Reading and clearing under the mutex makes the event auto-reset: true only when it was set,
  // even if the timeout fired at the same moment, and 0 ms just polls.
  const bool got = e->signalled;
  e->signalled = false;
  pthread_mutex_unlock(&e->mutex);
  return got;
}
