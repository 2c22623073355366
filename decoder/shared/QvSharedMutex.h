// QvMutex: a named mutex shared between processes (process-shared, recursive and robust). The
// system mutex lives in one of the 256 mutex slots of the shared pool; a handle records the
// slot's index. A holder that dies leaves the mutex to the next locker, who owns it at once.
// Names are at most 63 characters; longer (or empty) names are refused.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/shared/QvSharedLayout.h"

class QvMutex {
 public:
  QvMutex() = default;

  // 0 created, 1 opened an existing one (or the handle was open), 2 failure.
  static int Create(QvMutex* h, const char* name);
  // 0 created, 2 failure (name in use, handle open, no free slot, set-up failed, bad name).
  static int CreateNew(QvMutex* h, const char* name);
  // 1 opened (or already open), 2 not found.
  static int Open(QvMutex* h, const char* name);
  // 0 already closed, else 1 (one level held by the calling thread is released).
  static int Close(QvMutex* h);
  // Closes the handle and frees the slot (the system mutex is left as it is): 1; 0 when closed.
  static int Delete(QvMutex* h);

  // Locks the slot's system mutex (recovering it from a dead holder). False when closed or
  // the mutex cannot be taken.
  bool Lock();
  // Unlocks once. False when closed or not held.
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
// Resets (frees) a mutex slot: kind 2, free, its own index; the system mutex is not touched.
void QvMutexSlotReset(QvMutexSlot* slot, uint32_t index);
// One dump entry of a named slot.
void QvMutexSlotDump(FILE* stream, QvMutexSlot* slot);
// Locks a slot mutex, recovering it from a dead holder: 0 locked, else the error.
int QvRobustLock(QvSharedMutex* m);
// Locks a slot's mutex (recovering it from a dead holder) and records this process and thread as
// its last owner: false when it could not be locked.
bool QvLockSlotMutex(QvMutexSlot* s);
bool QvLockSlotMutex(QvEventSlot* s);
