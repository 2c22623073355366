// QvMutex: a named mutex shared between processes, recursive for the thread that holds it. Its
// lock lives in one of the 256 mutex slots of the shared pool; a handle records the slot's index.
// Names are at most 63 characters; longer (or empty) names are refused.
//
// Who holds it is never told by a thread or process number: those repeat across pid namespaces
// (containers that share /dev/shm, where every process may be thread 1 of its own namespace) and
// are reused. The lock has two levels:
//  - across processes, a lock word in the slot (QvMutexLockWord): the holding process's
//    incarnation, taken by compare-and-swap, followed by the rest of its identity. A holder that
//    is gone, by the rule that judges every owner in the pool (QvOwnerAlive: at once when this
//    process sees it gone, else once its user entry in the pool has no fresh heartbeat, about two
//    seconds after it died), leaves the lock to the next locker, who takes it over;
//  - inside the process, which thread holds it and how many levels (this process's memory only).
//    A thread of the process that ended while it held the lock leaves it to the next thread.
// Only the holder's own unlock lets it go: an unlock, a close or a recursive lock of any other
// thread or process never touches it. Every wait for the lock is bounded by its caller.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/shared/QvSharedLayout.h"

class QvMutex {
 public:
  QvMutex() = default;

  // 0 created, 1 opened an existing one (or the handle was open), 2 failure.
  static int Create(QvMutex* h, const char* name);
  // 0 created, 2 failure (name in use, handle open, no free slot, bad name).
  static int CreateNew(QvMutex* h, const char* name);
  // 1 opened (or already open), 2 not found.
  static int Open(QvMutex* h, const char* name);
  // 0 already closed, else 1 (one level held by the calling thread is released).
  static int Close(QvMutex* h);
  // Closes the handle and frees the slot (a holder's lock is not released): 1; 0 when closed.
  static int Delete(QvMutex* h);

  // Takes the mutex for the calling thread (one more level when it holds it already), taking it
  // over from a holder that is gone. False when closed, or when a live holder (another process,
  // or another thread of this one) keeps it for waitMs.
  bool Lock(uint32_t waitMs);
  // Releases one level of the calling thread's hold. False when closed or not held by it.
  bool Unlock();

  bool IsOpen() const { return openWord_ != kClosedWord; }
  int32_t SlotIndex() const { return index_; }
  const char* Name() const { return name_; }

  uint32_t state_ = 1;
  static constexpr uint64_t kClosedWord = ~uint64_t(0);
  uint64_t openWord_ = kClosedWord;
  char name_[kQvNameSize] = {};
  int32_t index_ = -1;
};

// Slot-level helpers used by the pool.
// Resets (frees) a mutex slot: kind 2, free, its own index; the lock word is not touched.
void QvMutexSlotReset(QvMutexSlot* slot, uint32_t index);
// One dump entry of a named slot: Lock is 1 while a process holds it, Count the levels its
// holding thread holds, Thread that thread (as its own process names it), then the holder's pid.
void QvMutexSlotDump(FILE* stream, QvMutexSlot* slot);
// Forgets what this process held of the named mutexes (the pool it held them in is gone).
void QvMutexForgetLocalHolds();
