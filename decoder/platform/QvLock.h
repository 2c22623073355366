// In-process locks.
//
// QvLock is a mutex, plain or recursive. It needs no run-time set-up: a QvLock of static storage is
// constant-initialised (constinit) and usable before any dynamic initialiser runs, and it has no
// destructor, so it stays usable while the process exits. The system object behind it is set up
// on first use. A lock that is not of static storage is given back with Destroy().
#pragma once

#include <atomic>
#include <cstdint>

class QvLock {
 public:
  enum Kind : uint32_t { kPlain = 0, kRecursive = 1 };

  constexpr explicit QvLock(Kind kind) : kind_(kind) {}
  QvLock(const QvLock&) = delete;
  QvLock& operator=(const QvLock&) = delete;

  void Lock();
  // Releases one hold; the caller must hold the lock.
  void Unlock();
  // Gives the system object back (a lock that is not of static storage, before its memory goes).
  void Destroy();
  // In a forked child: the lock is made afresh (unheld), whatever the parent's threads held.
  void ResetAfterFork();

  // Room for the system object (a pthread mutex: 40 bytes on Linux x86-64, 64 on macOS; a
  // critical section on Windows). Each implementation checks its object fits.
  static constexpr uint32_t kStorageSize = 64;

 private:
  alignas(8) unsigned char storage_[kStorageSize] = {};
  uint32_t kind_;
  std::atomic<uint32_t> state_{0};  // 0 not set up, 1 being set up, 2 ready
};

// Holds a QvLock for a scope.
class QvLockGuard {
 public:
  explicit QvLockGuard(QvLock& lock) : lock_(lock) { lock_.Lock(); }
  ~QvLockGuard() { lock_.Unlock(); }
  QvLockGuard(const QvLockGuard&) = delete;
  QvLockGuard& operator=(const QvLockGuard&) = delete;

 private:
  QvLock& lock_;
};
