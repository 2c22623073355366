// In-process locks over pthread mutexes, set up on first use.
#include "decoder/platform/QvLock.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <new>

static_assert(sizeof(pthread_mutex_t) <= QvLock::kStorageSize, "a pthread mutex fits a QvLock");
static_assert(alignof(pthread_mutex_t) <= 8, "a QvLock's storage is 8-byte aligned");

namespace {
pthread_mutex_t* Mutex(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }
}  // namespace

// state_ is 0 before set-up, 1 while one thread builds the mutex (recursive for kRecursive) and 2
// once it is ready. The thread winning 0 to 1 builds it, and all others yield until they see 2.
void QvLock::Lock() {
  if (state_.load(std::memory_order_acquire) != 2) {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      pthread_mutexattr_t a;
      pthread_mutexattr_init(&a);
      if (kind_ == kRecursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutex_init(new (storage_) pthread_mutex_t, &a);
      pthread_mutexattr_destroy(&a);
      state_.store(2, std::memory_order_release);
    } else {
      while (state_.load(std::memory_order_acquire) != 2) sched_yield();
    }
  }
  pthread_mutex_lock(Mutex(storage_));
}

void QvLock::Unlock() { pthread_mutex_unlock(Mutex(storage_)); }

// Putting state_ back to 0 makes the next Lock build the mutex again.
void QvLock::Destroy() {
  if (state_.load(std::memory_order_acquire) == 2) pthread_mutex_destroy(Mutex(storage_));
  state_.store(0, std::memory_order_release);
}

// After fork the child only zeroes the storage and state without destroying the mutex, so its next
// Lock builds a fresh one whatever the parent's threads held.
void QvLock::ResetAfterFork() {
  std::memset(storage_, 0, sizeof storage_);
  state_.store(0, std::memory_order_release);
}
