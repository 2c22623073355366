// In-process locks over critical sections, set up on first use. A critical section is always
// recursive; a plain QvLock is never taken twice by one thread.
#include "decoder/platform/QvLock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <new>

static_assert(sizeof(CRITICAL_SECTION) <= QvLock::kStorageSize, "a critical section fits a QvLock");
static_assert(alignof(CRITICAL_SECTION) <= 8, "a QvLock's storage is 8-byte aligned");

namespace {
CRITICAL_SECTION* Section(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

void QvLock::Lock() {
  if (state_.load(std::memory_order_acquire) != 2) {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
      state_.store(2, std::memory_order_release);
    } else {
      while (state_.load(std::memory_order_acquire) != 2) SwitchToThread();
    }
  }
  EnterCriticalSection(Section(storage_));
}

void QvLock::Unlock() { LeaveCriticalSection(Section(storage_)); }

void QvLock::Destroy() {
  if (state_.load(std::memory_order_acquire) == 2) DeleteCriticalSection(Section(storage_));
  state_.store(0, std::memory_order_release);
}

// Windows has no fork.
void QvLock::ResetAfterFork() {
  std::memset(storage_, 0, sizeof storage_);
  state_.store(0, std::memory_order_release);
}
