// QvLocalEvent: an in-process event (a mutex, a condition variable and a state word).
// State 0 is signalled, 1 not signalled. A manual-reset event stays signalled until Reset(); an
// auto-reset event goes back to not signalled when a waiter takes the signal.
// Waits measure their deadline on the monotonic clock, so wall-clock steps do not stretch them.
//
// The session embeds one (in the run's heap, 8-byte aligned), so the object has the same size on
// every platform: the system objects live in an opaque storage that each implementation checks
// its mutex and condition variable fit (macOS: a 64-byte mutex and a 48-byte condition).
#pragma once

#include <cstdint>

class QvLocalEvent {
 public:
  QvLocalEvent();
  ~QvLocalEvent();
  QvLocalEvent(const QvLocalEvent&) = delete;
  QvLocalEvent& operator=(const QvLocalEvent&) = delete;

  // Opens the event: 0 opened, 2 already open (flag and state are overwritten either way).
  int Create(bool manualReset, bool initiallySignalled);
  // Closes the event: 0 when already closed, else 1. With wake, every waiter is released.
  int Close(bool wake);
  bool IsOpen() const;
  // Marks it signalled and wakes every waiter (manual reset) or one (auto reset). False when closed.
  bool Signal();
  // Stores "not signalled".
  void Reset();
  // Waits up to timeoutMs for the signal: 1 signalled, -1 timed out, 0 closed.
  // An auto-reset event is set back to not signalled by the waiter that takes it.
  int Wait(uint32_t timeoutMs);
  bool IsSignalled() const;

  static constexpr uint32_t kStorageSize = 112;

 private:
  volatile uint32_t state_;  // 0 signalled, 1 not signalled
  uint32_t manualReset_;
  [[maybe_unused]] uint32_t unused_;
  uint64_t open_;                                   // all ones while closed
  alignas(8) unsigned char storage_[kStorageSize];  // the mutex, then the condition variable
};
static_assert(sizeof(QvLocalEvent) == 136, "the event has one size on every platform");
