#include "decoder/shared/QvSharedMutex.h"

#include <cstring>

#include "decoder/shared/QvSharedPool.h"
#include "decoder/shared/QvSharedSlots.h"

using namespace qvshm;

namespace {

int FindNamed(QvPoolBody* b, const char* name) { return FindNamedSlot(b->mutexSlots, name); }

QvMutexSlot* SlotAt(QvPoolBody* b, int32_t index) {
  return index >= 0 && static_cast<uint32_t>(index) < kQvPoolMutexSlots ? &b->mutexSlots[index] : nullptr;
}

// Sets up a slot for a name: 0 set up, 1 already in use, 2 failed.
int SetUpSlot(QvMutexSlot* s, const char* name) {
  if (SlotInUse(*s)) return 1;
  if (QvSharedMutexInit(&s->mutex, true) != 0) return 2;
  CopySlotName(s->name, name);
  Store64(&s->inUse, reinterpret_cast<uintptr_t>(&s->mutex));
  return 0;
}

// Opens the handle on a slot: false when the handle was opened meanwhile.
bool OpenOn(QvMutex* h, QvMutexSlot* s, const char* name) {
  uint64_t closed = QvMutex::kClosedWord;
  if (!__atomic_compare_exchange_n(&h->openWord_, &closed, reinterpret_cast<uintptr_t>(h), false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return false;
  CopySlotName(h->name_, name);
  h->index_ = static_cast<int32_t>(s->index);
  return true;
}

int CreateCommon(QvMutex* h, const char* name, bool onlyNew) {
  if (h->IsOpen()) return onlyNew ? 2 : 1;
  if (!ValidSlotName(name)) return 2;
  if (!onlyNew && QvMutex::Open(h, name) == 1) return 1;
  QvSharedPool* pool = QvSharedPool::GetInstance();
  if (!pool) return 2;
  QvPoolBody* b = pool->Body();
  pool->Lock();
  if (FindNamed(b, name) >= 0) {
    pool->Unlock();
    return 2;
  }
  int taken = -1;
  for (uint32_t i = 0; i < kQvPoolMutexSlots; ++i) {
    if (SlotInUse(b->mutexSlots[i])) continue;
    if (SetUpSlot(&b->mutexSlots[i], name) == 0) taken = static_cast<int>(i);
    break;
  }
  pool->Unlock();
  if (taken < 0) return 2;
  if (!OpenOn(h, &b->mutexSlots[taken], name)) return onlyNew ? 2 : 1;
  return 0;
}

}  // namespace

int QvRobustLock(QvSharedMutex* m) { return QvSharedMutexLock(m); }

namespace {
template <class Slot>
bool LockRecordingOwner(Slot* s) {
  if (QvRobustLock(&s->mutex) != 0) return false;
  s->lastOwnerPid = QvShmProcessId();
  if (s->cachedThread == 0) s->cachedThread = QvShmThreadId();
  s->lastOwnerThread = s->cachedThread;
  return true;
}
}  // namespace

bool QvLockSlotMutex(QvMutexSlot* s) { return LockRecordingOwner(s); }
bool QvLockSlotMutex(QvEventSlot* s) { return LockRecordingOwner(s); }

void QvMutexSlotReset(QvMutexSlot* s, uint32_t index) {
  s->kind = 2;
  s->pad0 = 0;
  s->cachedThread = 0;
  memset(s->name, 0, sizeof s->name);
  s->zero84 = 0;
  s->index = index;
  s->lastOwnerPid = 0;
  s->lastOwnerThread = 0;
  s->pad100 = 0;
  Store64(&s->inUse, kQvSlotFree);
}

int QvMutex::Create(QvMutex* h, const char* name) { return CreateCommon(h, name, false); }

int QvMutex::CreateNew(QvMutex* h, const char* name) { return CreateCommon(h, name, true); }

int QvMutex::Open(QvMutex* h, const char* name) { return OpenNamedSlot(h, &QvPoolBody::mutexSlots, name, OpenOn); }

int QvMutex::Close(QvMutex* h) {
  if (Swap64(&h->openWord_, kClosedWord) == kClosedWord) return 0;
  QvSharedPool* pool = QvSharedPool::Peek();
  if (pool) {
    QvMutexSlot* s = SlotAt(pool->Body(), h->index_);
    pool->Lock();
    if (s && SlotInUse(*s)) QvSharedMutexUnlock(&s->mutex);  // refused for a non-holder: nothing
    pool->Unlock();
  }
  memset(h->name_, 0, sizeof h->name_);
  h->index_ = 0;
  return 1;
}

int QvMutex::Delete(QvMutex* h) {
  return DeleteSlot(h, SlotAt, [](QvMutexSlot* slot) { QvMutexSlotReset(slot, slot->index); });
}

bool QvMutex::Lock() {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!IsOpen() || !pool) return false;
  QvMutexSlot* s = SlotAt(pool->Body(), index_);
  if (!s || !SlotInUse(*s)) return false;
  return QvLockSlotMutex(s);
}

bool QvMutex::Unlock() {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!IsOpen() || !pool) return false;
  QvMutexSlot* s = SlotAt(pool->Body(), index_);
  if (!s || !SlotInUse(*s)) return false;
  return QvSharedMutexUnlock(&s->mutex) == 0;
}

void QvMutexSlotDump(FILE* stream, QvMutexSlot* s) {
  const QvSharedMutexView view = QvSharedMutexPeek(&s->mutex);
  fprintf(stream, "      %.63s, index = %u Mutex: (Lock = %d Count = %u Thread = %d Last Owner PID = %u)", s->name,
          s->index, view.lock, view.count, view.owner, s->lastOwnerPid);
  if (QvSharedMutexIsFree(&s->mutex)) {
    fprintf(stream, " UNLOCKED");
  } else {
    fprintf(stream, " *LOCKED* by PID %u", s->lastOwnerPid);
  }
  fprintf(stream, "\n");
}
