/*
 * Process-local event built on a mutex and a monotonic condition variable. state_ is 0 while
 * signalled and 1 while not, and open_ is kClosed until Create stores the object's address. Signal
 * wakes one waiter (auto-reset) or all (manual-reset). Wait blocks until signalled, closed or
 * timed out, and Close wakes waiters and ends the event. Writes happen under the mutex; IsOpen and
 * IsSignalled read atomically without it.
 */
#include "QvLocalEvent.h"

#include <cerrno>
#include <ctime>

namespace {
constexpr uint64_t kClosed = ~uint64_t(0);
}

// Starts closed and unsignalled, so Signal and Wait do nothing useful before Create.
QvLocalEvent::QvLocalEvent() : state_(1), manualReset_(0), unused_(0), open_(kClosed) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The condition variable uses the monotonic clock that Wait builds its deadline from, so
  // wall-clock changes do not alter waits.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
}

QvLocalEvent::~QvLocalEvent() {
  Close(true);
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

int QvLocalEvent::Create(bool manualReset, bool initiallySignalled) {
  pthread_mutex_lock(&mutex_);
  manualReset_ = manualReset ? 1u : 0u;
  __atomic_store_n(&state_, initiallySignalled ? 0u : 1u, __ATOMIC_RELEASE);
  const bool wasOpen = open_ != kClosed;
  open_ = reinterpret_cast<uintptr_t>(this);
  pthread_mutex_unlock(&mutex_);
  // Returns 2 when the event was already open, else 0.
  return wasOpen ? 2 : 0;
}

int QvLocalEvent::Close(bool wake) {
  pthread_mutex_lock(&mutex_);
  if (open_ == kClosed) {
    pthread_mutex_unlock(&mutex_);
    return 0;
  }
  open_ = kClosed;
  if (wake) {
    // Signals and broadcasts, then unsignals. Waiters reacquire the mutex only after unlock, find
    // state_ 1 and open_ kClosed, and return 0.
    __atomic_store_n(&state_, 0, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&cond_);
    __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&mutex_);
  return 1;
}

bool QvLocalEvent::IsOpen() const { return __atomic_load_n(&open_, __ATOMIC_ACQUIRE) != kClosed; }

bool QvLocalEvent::IsSignalled() const { return __atomic_load_n(&state_, __ATOMIC_ACQUIRE) == 0; }

bool QvLocalEvent::Signal() {
  pthread_mutex_lock(&mutex_);
  if (open_ == kClosed) {
    pthread_mutex_unlock(&mutex_);
    return false;
  }
  __atomic_store_n(&state_, 0, __ATOMIC_RELEASE);
  if (manualReset_)
    pthread_cond_broadcast(&cond_);
  else
    pthread_cond_signal(&cond_);
  pthread_mutex_unlock(&mutex_);
  return true;
}

void QvLocalEvent::Reset() {
  pthread_mutex_lock(&mutex_);
  __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&mutex_);
}

int QvLocalEvent::Wait(uint32_t timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  // Milliseconds become seconds plus nanoseconds with a carry: 1500 ms adds 1 s and 500,000,000
  // ns.
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&mutex_);
  int result = 1;
  // Looping on state_ absorbs spurious wakeups.
  while (state_ == 1) {
    if (open_ == kClosed) {
      result = 0;
      break;
    }
    const int rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
    if (rc == ETIMEDOUT) {
      // A signal that lands together with the timeout still counts as success.
      result = state_ == 0 ? 1 : -1;
      break;
    }
  }
  // An auto-reset event is unsignalled by the waiter that consumed it.
  if (result == 1 && !manualReset_) __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&mutex_);
  return result;
}
