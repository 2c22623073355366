// QvLocalEvent over a pthread mutex and a condition variable, its waits measured on the monotonic
// clock (Linux: the condition runs on that clock; macOS, which cannot set a condition's clock:
// waits relative to now, recomputed from the monotonic clock after every wake).
#include "decoder/platform/QvLocalEvent.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvTarget.h"

namespace {
// open_ holds kClosed while closed, and the object's own address while open, which is never all
// ones.
constexpr uint64_t kClosed = ~uint64_t(0);

struct Objects {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
static_assert(sizeof(Objects) <= QvLocalEvent::kStorageSize, "the event's mutex and condition fit its storage");
static_assert(alignof(Objects) <= 8, "the event's storage is 8-byte aligned");

Objects& Os(unsigned char* storage) { return *reinterpret_cast<Objects*>(storage); }
}  // namespace

// state_ 1 is unsignalled and 0 is signalled. The event starts closed, so Signal returns false and
// Wait returns 0 until Create. On Linux the condition uses CLOCK_MONOTONIC, so deadlines taken
// from QvMonotonicNs apply to it directly.
QvLocalEvent::QvLocalEvent() : state_(1), manualReset_(0), unused_(0), open_(kClosed) {
  new (storage_) Objects;
  pthread_mutex_init(&Os(storage_).mutex, nullptr);
#if QV_TARGET_MACOS
  pthread_cond_init(&Os(storage_).cond, nullptr);
#else
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&Os(storage_).cond, &attr);
  pthread_condattr_destroy(&attr);
#endif
}

// Close(true) wakes any waiter before the mutex and condition are destroyed.
QvLocalEvent::~QvLocalEvent() {
  Close(true);
  pthread_cond_destroy(&Os(storage_).cond);
  pthread_mutex_destroy(&Os(storage_).mutex);
}
// Returns 2 when the event was already open, with its mode and state set anew, and 0 when it was
// closed.
int QvLocalEvent::Create(bool manualReset, bool initiallySignalled) {
  pthread_mutex_lock(&Os(storage_).mutex);
  manualReset_ = manualReset ? 1u : 0u;
  __atomic_store_n(&state_, initiallySignalled ? 0u : 1u, __ATOMIC_RELEASE);
  const bool wasOpen = open_ != kClosed;
  open_ = reinterpret_cast<uintptr_t>(this);
  pthread_mutex_unlock(&Os(storage_).mutex);
  return wasOpen ? 2 : 0;
}

// Returns 1 if it closed the event and 0 if it was already closed. Waiters woken here need the
// mutex back, so they see state_ at 1 again, find the event closed and return 0.
int QvLocalEvent::Close(bool wake) {
  pthread_mutex_lock(&Os(storage_).mutex);
  if (open_ == kClosed) {
    pthread_mutex_unlock(&Os(storage_).mutex);
    return 0;
  }
  open_ = kClosed;
  if (wake) {
    __atomic_store_n(&state_, 0, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&Os(storage_).cond);
    __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&Os(storage_).mutex);
  return 1;
}

bool QvLocalEvent::IsOpen() const { return __atomic_load_n(&open_, __ATOMIC_ACQUIRE) != kClosed; }

bool QvLocalEvent::IsSignalled() const { return __atomic_load_n(&state_, __ATOMIC_ACQUIRE) == 0; }

bool QvLocalEvent::Signal() {
  pthread_mutex_lock(&Os(storage_).mutex);
  if (open_ == kClosed) {
    pthread_mutex_unlock(&Os(storage_).mutex);
    return false;
  }
  __atomic_store_n(&state_, 0, __ATOMIC_RELEASE);
  // A manual-reset event releases every waiter. An auto-reset event wakes one, whose Wait consumes
  // the signal.
  if (manualReset_)
    pthread_cond_broadcast(&Os(storage_).cond);
  else
    pthread_cond_signal(&Os(storage_).cond);
  pthread_mutex_unlock(&Os(storage_).mutex);
  return true;
}

void QvLocalEvent::Reset() {
  pthread_mutex_lock(&Os(storage_).mutex);
  __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&Os(storage_).mutex);
}

namespace {
#if QV_TARGET_MACOS
// Waits on the condition until the monotonic deadline (ns) at the latest.
int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadlineNs) {
  const uint64_t now = QvMonotonicNs();
  if (now >= deadlineNs) return ETIMEDOUT;
  // pthread_cond_timedwait_relative_np takes a span, so what is left is computed from the
  // monotonic clock on every call.
  const uint64_t left = deadlineNs - now;
  const timespec relative{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
  const int rc = pthread_cond_timedwait_relative_np(cond, mutex, &relative);
  // A wake at the deadline that the system does not call a time-out is judged on the clock.
  return rc == 0 && QvMonotonicNs() >= deadlineNs ? ETIMEDOUT : rc;
}
#else
int TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadlineNs) {
  const timespec deadline{static_cast<time_t>(deadlineNs / 1000000000u), static_cast<long>(deadlineNs % 1000000000u)};
  return pthread_cond_timedwait(cond, mutex, &deadline);
}
#endif
}  // namespace

// Returns 1 when signalled, 0 when closed and -1 on time-out, with the deadline fixed once at
// entry. A signal already set is taken even after Close(false). Spurious wakes loop back. A signal
// that lands together with the time-out still counts as 1. Auto-reset events clear the signal they
// took.
int QvLocalEvent::Wait(uint32_t timeoutMs) {
  const uint64_t deadlineNs = QvMonotonicNs() + uint64_t(timeoutMs) * 1000000u;
  pthread_mutex_lock(&Os(storage_).mutex);
  int result = 1;
  while (state_ == 1) {
    if (open_ == kClosed) {
      result = 0;
      break;
    }
    const int rc = TimedWait(&Os(storage_).cond, &Os(storage_).mutex, deadlineNs);
    if (rc == ETIMEDOUT) {
      result = state_ == 0 ? 1 : -1;
      break;
    }
  }
  if (result == 1 && !manualReset_) __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&Os(storage_).mutex);
  return result;
}
