// QvEvent: a named event shared between processes. Its state word lives in one of the 512 event
// slots of the shared pool; a handle records the slot's index. State 0 is signalled, 1 not
// signalled; a manual-reset event stays signalled until someone stores 1, an auto-reset event goes
// back to 1 when a waiter takes the signal. Names are at most 63 characters; longer (or empty)
// names are refused.
//
// Signals and waits work on the state word alone: a signal stores 0 and wakes the waiters on the
// word, an auto-reset waiter takes the signal by changing 0 to 1 (compare-and-swap), and a waiter
// sleeps on the word itself (QvSharedWordWait). Nothing of a wait is kept in the slot, so a
// process that dies inside a wait or a signal never holds up another one; no lock is taken.
// Peers of the slot's original protocol (the slot's mutex and condition variable) still meet
// these: their waiters see a signal of this code at the end of their time-out (they test the
// state word then); their signals reach a waiter of this code within a few milliseconds, since a
// waiter on a slot that no waking signaller has marked (the word at 112) looks again at short
// intervals. Every wait is bounded by its time-out.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/shared/QvSharedLayout.h"

class QvEvent {
 public:
  QvEvent() = default;

  // 0 created (or found at the second search), 1 already open or found at once, 2 no free slot
  // or a bad name.
  static int Create(QvEvent* h, const char* name, bool manualReset, uint32_t initialState);
  // 0 created; 2 handle open, name exists, no free slot or bad name.
  static int CreateNew(QvEvent* h, const char* name, bool manualReset, uint32_t initialState);
  // 1 opened (or already open), 2 absent.
  static int Open(QvEvent* h, const char* name);
  // 0 already closed, else 1. With signal, the slot is signalled first (its waiters in every
  // process wake). The slot keeps its name.
  static int Close(QvEvent* h, bool signal);
  // Closes the handle and frees the slot: 0 already closed, else 1.
  static int Delete(QvEvent* h);
  // 0 for a free slot (or an index out of range), else 1. Without signal nothing happens.
  static int Signal(uint32_t slotIndex, bool signal);
  // 1 signalled, -1 timed out (or not signalled on a poll), 0 free slot or timeoutMs < -1.
  // timeoutMs 0 polls, -1 waits without a deadline.
  static int Wait(uint32_t slotIndex, int32_t timeoutMs);

  bool IsOpen() const { return openWord_ != kClosedWord; }
  uint32_t SlotIndex() const { return index_; }
  const char* Name() const { return name_; }
  // The slot's state word (0 signalled), or 1 when closed.
  uint32_t SlotState() const;
  // Stores a state into the slot (1 resets a manual-reset event).
  void SetSlotState(uint32_t state);
  int Signal() { return IsOpen() ? Signal(index_, true) : 0; }
  int Wait(int32_t timeoutMs) { return IsOpen() ? Wait(index_, timeoutMs) : 0; }

  uint32_t state_ = 1;
  bool manualReset_ = false;
  uint32_t kind_ = 1;
  static constexpr uint64_t kClosedWord = ~uint64_t(0);
  uint64_t openWord_ = kClosedWord;
  char name_[kQvNameSize] = {};
  uint32_t index_ = 0;
};

// Slot-level helpers used by the pool.
// Initialises (frees) an event slot: not signalled, its own index, fresh process-shared robust
// mutex and process-shared condition variable.
void QvEventSlotInit(QvEventSlot* slot, uint32_t index);
// One dump entry of a named slot.
void QvEventSlotDump(FILE* stream, QvEventSlot* slot);
