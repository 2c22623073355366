#include "decoder/shared/QvSharedEvent.h"

#include <cstring>

#include "decoder/platform/QvClock.h"
#include "decoder/shared/QvSharedMutex.h"
#include "decoder/shared/QvSharedPool.h"
#include "decoder/shared/QvSharedSlots.h"

using namespace qvshm;

namespace {

QvEventSlot* SlotAt(QvPoolBody* b, uint32_t index) {
  return index < kQvPoolEventSlots ? &b->eventSlots[index] : nullptr;
}

int FindNamed(QvPoolBody* b, const char* name) { return FindNamedSlot(b->eventSlots, name); }

void OpenOn(QvEvent* h, QvEventSlot* s, const char* name) {
  CopySlotName(h->name_, name);
  h->index_ = s->index;
  h->manualReset_ = (s->manualReset & 0xFF) != 0;
  h->state_ = Load32(&s->state);
  __atomic_store_n(&h->openWord_, reinterpret_cast<uintptr_t>(h), __ATOMIC_RELEASE);
}

// Under the pool lock: the first free slot, set up for the name; -1 when none is free.
int TakeFreeSlot(QvPoolBody* b, const char* name, bool manualReset, uint32_t initialState) {
  for (uint32_t i = 0; i < kQvPoolEventSlots; ++i) {
    QvEventSlot& s = b->eventSlots[i];
    if (SlotInUse(s)) continue;
    CopySlotName(s.name, name);
    s.manualReset = manualReset ? 1u : 0u;
    Store32(&s.state, initialState ? 1u : 0u);
    Store64(&s.inUse, reinterpret_cast<uintptr_t>(&s.mutex));
    return static_cast<int>(i);
  }
  return -1;
}

int CreateCommon(QvEvent* h, const char* name, bool manualReset, uint32_t initialState, bool onlyNew) {
  if (h->IsOpen()) return onlyNew ? 2 : 1;
  if (!ValidSlotName(name)) return 2;
  QvSharedPool* pool = QvSharedPool::GetInstance();
  if (!pool) return 2;
  QvPoolBody* b = pool->Body();
  pool->Lock();
  int found = FindNamed(b, name);
  pool->Unlock();
  if (found >= 0) {
    if (onlyNew) return 2;
    OpenOn(h, &b->eventSlots[found], name);
    return 1;
  }
  pool->Lock();
  found = FindNamed(b, name);
  if (found >= 0) {
    pool->Unlock();
    if (onlyNew) return 2;
    OpenOn(h, &b->eventSlots[found], name);
    return 0;
  }
  const int taken = TakeFreeSlot(b, name, manualReset, initialState);
  pool->Unlock();
  if (taken < 0) return 2;
  OpenOn(h, &b->eventSlots[taken], name);
  return 0;
}

}  // namespace

void QvEventSlotInit(QvEventSlot* slot, uint32_t index) {
  slot->state = 1;
  slot->manualReset = 0;
  slot->kind = 2;
  slot->pad12 = 0;
  slot->cachedThread = 0;
  slot->index = index;
  slot->ownerPid = 0;
  slot->waitingPid = 0;
  slot->lastOwnerPid = 0;
  slot->lastOwnerThread = 0;
  memset(slot->name, 0, sizeof slot->name);
  slot->wakeMark = 0;
  slot->pad116 = 0;
  QvSharedMutexInit(&slot->mutex, false);
  QvSharedCondInit(&slot->condition);
  Store64(&slot->inUse, kQvSlotFree);
}

int QvEvent::Create(QvEvent* h, const char* name, bool manualReset, uint32_t initialState) {
  return CreateCommon(h, name, manualReset, initialState, false);
}

int QvEvent::CreateNew(QvEvent* h, const char* name, bool manualReset, uint32_t initialState) {
  return CreateCommon(h, name, manualReset, initialState, true);
}

int QvEvent::Open(QvEvent* h, const char* name) {
  return OpenNamedSlot(h, &QvPoolBody::eventSlots, name, [](QvEvent* e, QvEventSlot* slot, const char* n) {
    OpenOn(e, slot, n);
    return true;
  });
}

int QvEvent::Close(QvEvent* h, bool signal) {
  if (Swap64(&h->openWord_, kClosedWord) == kClosedWord) return 0;
  QvSharedPool* pool = QvSharedPool::Peek();
  if (signal && pool) {
    QvEventSlot* s = SlotAt(pool->Body(), h->index_);
    if (s && SlotInUse(*s)) {
      Signal(h->index_, true);
      h->state_ = Load32(&s->state);
    }
  }
  memset(h->name_, 0, sizeof h->name_);
  h->index_ = 0;
  return 1;
}

int QvEvent::Delete(QvEvent* h) {
  return DeleteSlot(h, SlotAt, [h](QvEventSlot* slot) { QvEventSlotInit(slot, h->index_); });
}

namespace {

// Waits on a slot that no waking signaller has marked look again after these slices (a peer that
// signals through the slot's condition variable wakes nobody here), growing from the first to the
// last; so does every wait where a wake cannot reach a sleeper (macOS).
constexpr uint64_t kFirstSliceNs = 100000;   // 0.1 ms
constexpr uint64_t kLastSliceNs = 2000000;   // 2 ms

// The dump's record of the slot's last user (once its mutex's last owner).
void RecordUser(QvEventSlot* s) {
  Store32(&s->lastOwnerPid, QvShmProcessId());
  if (Load32(&s->cachedThread) == 0) Cas32(&s->cachedThread, 0u, QvShmThreadId());
  Store32(&s->lastOwnerThread, Load32(&s->cachedThread));
}

// Takes the signal: an auto-reset event changes 0 to 1, a manual-reset one stays signalled.
bool TakeSignal(QvEventSlot* s, bool manual) { return manual ? Load32(&s->state) == 0 : Cas32(&s->state, 0u, 1u); }

}  // namespace

int QvEvent::Signal(uint32_t slotIndex, bool signal) {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!pool) return 0;
  QvEventSlot* s = SlotAt(pool->Body(), slotIndex);
  if (!s || !SlotInUse(*s)) return 0;
  if (!signal) return 1;
  RecordUser(s);
  if (Load32(&s->wakeMark) != kQvEventWakeMark) Store32(&s->wakeMark, kQvEventWakeMark);
  __atomic_store_n(&s->state, 0u, __ATOMIC_SEQ_CST);
  // Every waiter wakes: one of them takes an auto-reset signal, the others wait on (a waiter that
  // was woken and then died cannot swallow the signal).
  QvSharedWordWake(&s->state);
  return 1;
}

int QvEvent::Wait(uint32_t slotIndex, int32_t timeoutMs) {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!pool || timeoutMs < -1) return 0;
  QvEventSlot* s = SlotAt(pool->Body(), slotIndex);
  if (!s || !SlotInUse(*s)) return 0;
  const bool manual = (s->manualReset & 0xFF) != 0;
  if (timeoutMs == 0) return TakeSignal(s, manual) ? 1 : -1;
  RecordUser(s);
  const uint64_t start = QvMonotonicNs();
  const uint64_t total = timeoutMs == -1 ? ~uint64_t(0) : uint64_t(timeoutMs) * 1000000u;
  uint64_t slice = kFirstSliceNs;
  for (;;) {
    if (TakeSignal(s, manual)) return 1;
    if (!SlotInUse(*s)) return 0;  // the slot was freed meanwhile
    const uint64_t elapsed = QvMonotonicNs() - start;
    if (elapsed >= total) return -1;
    uint64_t left = total - elapsed;
    const uint32_t seen = Load32(&s->state);
    if (seen == 0) continue;  // signalled meanwhile: take it
    if (!kQvSharedWordWakes || Load32(&s->wakeMark) != kQvEventWakeMark) {
      if (left > slice) left = slice;
      if (slice < kLastSliceNs) slice *= 2;
    }
    // Sleeps while the word still holds what was seen (any value but 0 is "not signalled", so a
    // damaged word is waited on, never spun on).
    QvSharedWordWait(&s->state, seen, left);
  }
}

uint32_t QvEvent::SlotState() const {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!IsOpen() || !pool) return 1;
  QvEventSlot* s = SlotAt(pool->Body(), index_);
  return s ? Load32(&s->state) : 1;
}

void QvEvent::SetSlotState(uint32_t state) {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!IsOpen() || !pool) return;
  QvEventSlot* s = SlotAt(pool->Body(), index_);
  if (s) Store32(&s->state, state);
}

void QvEventSlotDump(FILE* stream, QvEventSlot* s) {
  fprintf(stream, "      %.63s, index = %u, Manual = %s,  Signaled = %s", s->name, s->index,
          (s->manualReset & 0xFF) ? "true" : "false", Load32(&s->state) == 0 ? "true" : "false");
  if (s->ownerPid == 0) {
    fprintf(stream, ", Not Owned");
  } else {
    QvSharedPool* pool = QvSharedPool::Peek();
    const bool alive = pool && pool->IsProcessAlive(s->ownerPid);
    fprintf(stream, ", owner PID = %u (Is %s)", s->ownerPid, alive ? "ALIVE" : "NOT ALIVE");
  }
  // The slot's system mutex is only looked at, never taken (only peers of the slot's original
  // protocol lock it; its owner is a thread id): locked while its lock word is not 0 (where the
  // system shows no lock word, macOS, it reads unlocked).
  const QvSharedMutexView view = QvSharedMutexPeek(&s->mutex);
  fprintf(stream, ", Mutex:  Last Owner PID = %u, Mutex: (Lock = %d Count = %u Thread = %d Last Owner PID = %u)",
          s->lastOwnerPid, view.lock, view.count, view.owner, s->lastOwnerPid);
  if (view.lock == 0) {
    fprintf(stream, " UNLOCKED");
  } else {
    fprintf(stream, " *LOCKED* by PID %u", s->lastOwnerPid);
  }
  if (s->waitingPid != 0) fprintf(stream, " PID %u waiting", s->waitingPid);
  fprintf(stream, "\n\n");
}
