#include "decoder/shared/QvSharedEvent.h"

#include <errno.h>
#include <time.h>

#include <cstring>

#include "decoder/shared/QvSharedMutex.h"
#include "decoder/shared/QvSharedPool.h"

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

uint64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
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
  slot->zero112 = 0;
  slot->pad116 = 0;
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&slot->mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(&slot->condition, &ca);
  pthread_condattr_destroy(&ca);
  Store64(&slot->inUse, kQvSlotFree);
}

int QvEvent::Create(QvEvent* h, const char* name, bool manualReset, uint32_t initialState) {
  return CreateCommon(h, name, manualReset, initialState, false);
}

int QvEvent::CreateNew(QvEvent* h, const char* name, bool manualReset, uint32_t initialState) {
  return CreateCommon(h, name, manualReset, initialState, true);
}

int QvEvent::Open(QvEvent* h, const char* name) {
  if (h->IsOpen()) return 1;
  if (!ValidSlotName(name)) return 2;
  QvSharedPool* pool = QvSharedPool::GetInstance();
  if (!pool) return 2;
  QvPoolBody* b = pool->Body();
  pool->Lock();
  const int found = FindNamed(b, name);
  pool->Unlock();
  if (found < 0) return 2;
  OpenOn(h, &b->eventSlots[found], name);
  return 1;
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
  if (Swap64(&h->openWord_, kClosedWord) == kClosedWord) return 0;
  QvSharedPool* pool = QvSharedPool::Peek();
  if (pool) {
    QvEventSlot* s = SlotAt(pool->Body(), h->index_);
    if (s) {
      pool->Lock();
      QvEventSlotInit(s, h->index_);
      pool->Unlock();
    }
  }
  memset(h->name_, 0, sizeof h->name_);
  h->index_ = 0;
  return 1;
}

int QvEvent::Signal(uint32_t slotIndex, bool signal) {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!pool) return 0;
  QvEventSlot* s = SlotAt(pool->Body(), slotIndex);
  if (!s || !SlotInUse(*s)) return 0;
  if (!signal) return 1;
  if (!QvLockSlotMutex(s)) return 0;
  Store32(&s->state, 0u);
  if (s->manualReset & 0xFF)
    pthread_cond_broadcast(&s->condition);
  else
    pthread_cond_signal(&s->condition);
  pthread_mutex_unlock(&s->mutex);
  return 1;
}

int QvEvent::Wait(uint32_t slotIndex, int32_t timeoutMs) {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!pool || timeoutMs < -1) return 0;
  QvEventSlot* s = SlotAt(pool->Body(), slotIndex);
  if (!s || !SlotInUse(*s)) return 0;
  if (timeoutMs == 0 && Load32(&s->state) == 1) return -1;
  if (!QvLockSlotMutex(s)) return 0;
  int result = 1;
  const uint64_t end = MonotonicNs() + uint64_t(timeoutMs > 0 ? timeoutMs : 0) * 1000000u;
  while (Load32(&s->state) == 1) {
    if (timeoutMs == 0) {
      result = -1;
      break;
    }
    int rc;
    if (timeoutMs == -1) {
      rc = pthread_cond_wait(&s->condition, &s->mutex);
    } else {
      const uint64_t nowMono = MonotonicNs();
      if (nowMono >= end) {
        result = -1;
        break;
      }
      // The condition runs on the wall clock (another process may have set it up); the deadline
      // is recomputed from what is left on every pass.
      const uint64_t left = end - nowMono;
      timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      uint64_t ns = uint64_t(deadline.tv_nsec) + left % 1000000000u;
      deadline.tv_sec += static_cast<time_t>(left / 1000000000u + ns / 1000000000u);
      deadline.tv_nsec = static_cast<long>(ns % 1000000000u);
      rc = pthread_cond_timedwait(&s->condition, &s->mutex, &deadline);
    }
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&s->mutex);
    // A time-out is re-tested by the loop: a signal that raced the deadline still counts.
  }
  if (result == 1 && !(s->manualReset & 0xFF)) Store32(&s->state, 1u);
  pthread_mutex_unlock(&s->mutex);
  return result;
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
  fprintf(stream, ", Mutex:  Last Owner PID = %u, Mutex: (Lock = %d Count = %u Thread = %d Last Owner PID = %u)",
          s->lastOwnerPid, s->mutex.__data.__lock, s->mutex.__data.__count, s->mutex.__data.__owner,
          s->lastOwnerPid);
  const int rc = pthread_mutex_trylock(&s->mutex);
  if (rc == 0 || rc == EOWNERDEAD) {
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&s->mutex);
    pthread_mutex_unlock(&s->mutex);
    fprintf(stream, " UNLOCKED");
  } else {
    fprintf(stream, " *LOCKED* by PID %u", s->lastOwnerPid);
  }
  if (s->waitingPid != 0) fprintf(stream, " PID %u waiting", s->waitingPid);
  fprintf(stream, "\n\n");
}
