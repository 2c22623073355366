// QvLocalEvent over an unnamed Win32 event. The event object lives from Create to Close; the
// state word mirrors it for IsSignalled (which must not consume an automatic reset's signal).
#include "decoder/platform/QvLocalEvent.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

namespace {
constexpr uint64_t kClosed = ~uint64_t(0);

struct Objects {
  SRWLOCK lock;  // orders Create, Close, Signal, Reset and the start of a wait
  HANDLE event;
};
static_assert(sizeof(Objects) <= QvLocalEvent::kStorageSize, "the event's objects fit its storage");
static_assert(alignof(Objects) <= 8, "the event's storage is 8-byte aligned");

Objects& Os(unsigned char* storage) { return *reinterpret_cast<Objects*>(storage); }
}  // namespace

QvLocalEvent::QvLocalEvent() : state_(1), manualReset_(0), unused_(0), open_(kClosed) {
  new (storage_) Objects;
  InitializeSRWLock(&Os(storage_).lock);
  Os(storage_).event = nullptr;
}

QvLocalEvent::~QvLocalEvent() { Close(true); }

int QvLocalEvent::Create(bool manualReset, bool initiallySignalled) {
  Objects& o = Os(storage_);
  AcquireSRWLockExclusive(&o.lock);
  const bool wasOpen = open_ != kClosed;
  manualReset_ = manualReset ? 1u : 0u;
  __atomic_store_n(&state_, initiallySignalled ? 0u : 1u, __ATOMIC_RELEASE);
  if (o.event) CloseHandle(o.event);
  o.event = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE, nullptr);
  __atomic_store_n(&open_, o.event ? reinterpret_cast<uintptr_t>(this) : kClosed, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&o.lock);
  return wasOpen ? 2 : 0;
}

int QvLocalEvent::Close(bool wake) {
  Objects& o = Os(storage_);
  AcquireSRWLockExclusive(&o.lock);
  if (open_ == kClosed) {
    ReleaseSRWLockExclusive(&o.lock);
    return 0;
  }
  __atomic_store_n(&open_, kClosed, __ATOMIC_RELEASE);
  // A waiter of a closed event sees it closed once it wakes (Wait reads open_ after its wait).
  if (wake) SetEvent(o.event);
  CloseHandle(o.event);
  o.event = nullptr;
  __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&o.lock);
  return 1;
}

bool QvLocalEvent::IsOpen() const { return __atomic_load_n(&open_, __ATOMIC_ACQUIRE) != kClosed; }

bool QvLocalEvent::IsSignalled() const { return __atomic_load_n(&state_, __ATOMIC_ACQUIRE) == 0; }

bool QvLocalEvent::Signal() {
  Objects& o = Os(storage_);
  AcquireSRWLockExclusive(&o.lock);
  const bool open = open_ != kClosed;
  if (open) {
    __atomic_store_n(&state_, 0, __ATOMIC_RELEASE);
    SetEvent(o.event);
  }
  ReleaseSRWLockExclusive(&o.lock);
  return open;
}

void QvLocalEvent::Reset() {
  Objects& o = Os(storage_);
  AcquireSRWLockExclusive(&o.lock);
  __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  if (o.event) ResetEvent(o.event);
  ReleaseSRWLockExclusive(&o.lock);
}

int QvLocalEvent::Wait(uint32_t timeoutMs) {
  Objects& o = Os(storage_);
  // The handle is read once: Close may run on another thread while this one waits, so the
  // wait holds a duplicate that stays valid until it ends.
  AcquireSRWLockExclusive(&o.lock);
  if (open_ == kClosed) {
    ReleaseSRWLockExclusive(&o.lock);
    return 0;
  }
  HANDLE own = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, o.event, process, &own, SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) own = nullptr;
  ReleaseSRWLockExclusive(&o.lock);
  if (!own) return 0;
  const DWORD r = WaitForSingleObject(own, timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs);
  CloseHandle(own);
  if (!IsOpen()) return 0;
  if (r != WAIT_OBJECT_0) return -1;
  if (!manualReset_) __atomic_store_n(&state_, 1, __ATOMIC_RELEASE);
  return 1;
}
