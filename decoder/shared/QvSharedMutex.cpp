#include "decoder/shared/QvSharedMutex.h"

#include <cstring>

#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvProcessIdentity.h"
#include "decoder/platform/QvSharedSync.h"
#include "decoder/platform/QvThread.h"
#include "decoder/shared/QvSharedPool.h"
#include "decoder/shared/QvSharedSlots.h"

using namespace qvshm;

namespace {

int FindNamed(QvPoolBody* b, const char* name) { return FindNamedSlot(b->mutexSlots, name); }

QvMutexSlot* SlotAt(QvPoolBody* b, int32_t index) {
  return index >= 0 && static_cast<uint32_t>(index) < kQvPoolMutexSlots ? &b->mutexSlots[index] : nullptr;
}

// Sets up a slot for a name: 0 set up, 1 already in use. The lock starts free (whatever a slot
// freed while held, or set up by a peer, left in it).
int SetUpSlot(QvMutexSlot* s, const char* name) {
  if (SlotInUse(*s)) return 1;
  memset(&s->area, 0, sizeof s->area);
  Store32(&s->levels, 0u);
  CopySlotName(s->name, name);
  Store64(&s->inUse, reinterpret_cast<uintptr_t>(&s->area));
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

// ---- the lock ---------------------------------------------------------------------------------

// This process's side of a slot's lock: the thread that holds it (0: none) and its levels. The
// levels are touched only by the holding thread.
struct LocalHold {
  uint32_t thread;
  uint32_t levels;
  uint32_t waiters;  // threads of this process waiting for it
};
LocalHold g_local[kQvPoolMutexSlots];

void ForgetAll() { memset(g_local, 0, sizeof g_local); }

// A forked child holds nothing its parent's threads held (it is another process, with an identity
// of its own).
struct ForkReset {
  ForkReset() { QvAtForkChild(&ForgetAll); }
} g_forkReset;

// A holder is judged this often while a locker waits; between, the locker sleeps on the word
// (woken at once by a release where the system can wake sleepers across processes, Linux; elsewhere
// it looks again at intervals growing from the first slice to the last).
constexpr uint64_t kJudgeEveryMs = 100;
constexpr uint64_t kFirstSliceNs = 100000;  // 0.1 ms
constexpr uint64_t kLastSliceNs = 2000000;  // 2 ms

uint32_t* LowHalf(uint64_t* word) { return reinterpret_cast<uint32_t*>(word); }  // little-endian

// Sleeps while *word holds `seen`, until `untilMs` (monotonic) at the latest.
void Doze(uint32_t* word, uint32_t seen, uint64_t untilMs, uint64_t* slice) {
  const uint64_t now = QvMonotonicMs();
  if (now >= untilMs) return;
  uint64_t left = (untilMs - now) * 1000000u;
  if (!kQvSharedWordWakes) {
    if (left > *slice) left = *slice;
    if (*slice < kLastSliceNs) *slice *= 2;
  }
  QvSharedWordWait(word, seen, left);
}

uint64_t Earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Takes this process's side for thread `me`, by `deadline` (monotonic ms).
bool TakeLocal(LocalHold* l, uint32_t me, uint64_t deadline) {
  uint64_t nextJudge = 0;
  uint64_t slice = kFirstSliceNs;
  for (;;) {
    const uint32_t seen = Load32(&l->thread);
    if (seen == 0) {
      if (Cas32(&l->thread, 0u, me)) return true;
      continue;
    }
    const uint64_t now = QvMonotonicMs();
    if (now >= nextJudge) {
      // Its thread ended while it held the lock: the lock is this thread's (where thread ids are
      // the kernel's, a thread that ended is seen ended).
      if (kQvThreadIdsAreKernelIds && !QvThreadAlive(QvShmProcessId(), seen)) {
        if (Cas32(&l->thread, seen, me)) return true;
        continue;
      }
      nextJudge = now + kJudgeEveryMs;
    }
    if (now >= deadline) return false;
    __atomic_add_fetch(&l->waiters, 1u, __ATOMIC_SEQ_CST);
    Doze(&l->thread, seen, Earlier(deadline, nextJudge), &slice);
    __atomic_sub_fetch(&l->waiters, 1u, __ATOMIC_SEQ_CST);
  }
}

void GiveLocal(LocalHold* l) {
  __atomic_store_n(&l->thread, 0u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&l->waiters, __ATOMIC_SEQ_CST) != 0) QvSharedWordWake(&l->thread);
}

// Whether the process that holds the lock word as `holder` is gone. It is judged by its identity:
// the one it wrote into the word, or, before it has written it (or when it died before it could),
// the one its user entry in the pool carries. A holder that no user entry names is no member of
// the pool (any more): gone.
bool HolderGone(QvMutexLockWord* w, uint64_t holder) {
  const uint64_t before = Load64(&w->incarnation);
  QvProcessIdentity id{};
  id.pid = Load32(&w->pid);
  id.pidNs = Load32(&w->pidNs);
  id.clockNs = Load32(&w->clockNs);
  const uint32_t thread = Load32(&w->thread);
  id.start = Load64(&w->start);
  const uint64_t after = Load64(&w->incarnation);
  if (Load64(&w->holder) != holder) return false;  // it changed hands meanwhile: look again
  uint32_t tid = 0;
  if (before == holder && after == holder) {
    id.incarnation = holder;
    tid = thread;
  } else {
    QvSharedPool* pool = QvSharedPool::Peek();
    if (!pool) return false;
    if (!pool->FindUserIdentity(holder, &id)) return true;
  }
  return !QvOwnerAlive(QvEntryOwner{id.pid, true, id}, tid);
}

// Takes the slot's lock word for this process, by `deadline`.
bool TakeShared(QvMutexSlot* s, uint32_t me, uint64_t deadline) {
  QvMutexLockWord* w = &s->lock;
  const QvProcessIdentity& self = QvSelfIdentity();
  const uint64_t mine = self.incarnation;
  uint64_t nextJudge = 0;
  uint64_t slice = kFirstSliceNs;
  for (;;) {
    const uint64_t holder = Load64(&w->holder);
    if (holder == 0) {
      if (Cas64(&w->holder, 0, mine)) break;
      continue;
    }
    // This process holds it already: a thread of it ended while it held it.
    if (holder == mine) break;
    const uint64_t now = QvMonotonicMs();
    if (now >= nextJudge) {
      if (HolderGone(w, holder)) {
        if (Cas64(&w->holder, holder, mine)) break;
        continue;
      }
      nextJudge = QvMonotonicMs() + kJudgeEveryMs;
    }
    if (now >= deadline) return false;
    Doze(LowHalf(&w->holder), static_cast<uint32_t>(holder), Earlier(deadline, nextJudge), &slice);
  }
  // The rest of the identity, its incarnation last.
  Store64(&w->incarnation, 0);
  Store32(&w->pid, self.pid);
  Store32(&w->pidNs, self.pidNs);
  Store32(&w->clockNs, self.clockNs);
  Store32(&w->thread, me);
  Store64(&w->start, self.start);
  Store64(&w->incarnation, mine);
  return true;
}

bool LockSlot(QvMutexSlot* s, uint32_t index, uint32_t waitMs) {
  LocalHold* l = &g_local[index];
  const uint32_t me = QvShmThreadId();
  if (Load32(&l->thread) == me) {
    ++l->levels;
    Store32(&s->levels, l->levels);
    return true;
  }
  const uint64_t deadline = QvMonotonicMs() + waitMs;
  if (!TakeLocal(l, me, deadline)) return false;
  if (!TakeShared(s, me, deadline)) {
    GiveLocal(l);
    return false;
  }
  l->levels = 1;
  Store32(&s->levels, 1u);
  // The dump's record of the last locker.
  Store32(&s->lastOwnerPid, QvShmProcessId());
  if (Load32(&s->cachedThread) == 0) Cas32(&s->cachedThread, 0u, me);
  Store32(&s->lastOwnerThread, Load32(&s->cachedThread));
  return true;
}

bool UnlockSlot(QvMutexSlot* s, uint32_t index) {
  LocalHold* l = &g_local[index];
  if (Load32(&l->thread) != QvShmThreadId()) return false;  // not this thread's: nothing is released
  QvMutexLockWord* w = &s->lock;
  const uint64_t mine = QvSelfIdentity().incarnation;
  const bool ours = Load64(&w->holder) == mine;
  if (l->levels > 1) {
    --l->levels;
    if (ours) Store32(&s->levels, l->levels);
    return true;
  }
  l->levels = 0;
  if (ours) {
    Store32(&s->levels, 0u);
    // Only this process's hold is let go: one that took the lock over (this process was judged
    // gone, a stall of seconds in another pid namespace) keeps it.
    Cas64(&w->holder, mine, 0);
    QvSharedWordWake(LowHalf(&w->holder));
  }
  GiveLocal(l);
  return true;
}

}  // namespace

void QvMutexSlotReset(QvMutexSlot* s, uint32_t index) {
  s->kind = 2;
  s->pad0 = 0;
  s->cachedThread = 0;
  memset(s->name, 0, sizeof s->name);
  s->zero84 = 0;
  s->index = index;
  s->lastOwnerPid = 0;
  s->lastOwnerThread = 0;
  Store64(&s->inUse, kQvSlotFree);
}

void QvMutexForgetLocalHolds() { ForgetAll(); }

int QvMutex::Create(QvMutex* h, const char* name) { return CreateCommon(h, name, false); }

int QvMutex::CreateNew(QvMutex* h, const char* name) { return CreateCommon(h, name, true); }

int QvMutex::Open(QvMutex* h, const char* name) { return OpenNamedSlot(h, &QvPoolBody::mutexSlots, name, OpenOn); }

int QvMutex::Close(QvMutex* h) {
  const int32_t index = h->index_;
  if (Swap64(&h->openWord_, kClosedWord) == kClosedWord) return 0;
  if (QvSharedPool* pool = QvSharedPool::Peek()) {
    QvMutexSlot* s = SlotAt(pool->Body(), index);
    if (s && SlotInUse(*s)) UnlockSlot(s, static_cast<uint32_t>(index));  // nothing for a non-holder
  }
  memset(h->name_, 0, sizeof h->name_);
  h->index_ = 0;
  return 1;
}

int QvMutex::Delete(QvMutex* h) {
  return DeleteSlot(h, SlotAt, [](QvMutexSlot* slot) { QvMutexSlotReset(slot, slot->index); });
}

bool QvMutex::Lock(uint32_t waitMs) {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!IsOpen() || !pool) return false;
  QvMutexSlot* s = SlotAt(pool->Body(), index_);
  if (!s || !SlotInUse(*s)) return false;
  return LockSlot(s, static_cast<uint32_t>(index_), waitMs);
}

bool QvMutex::Unlock() {
  QvSharedPool* pool = QvSharedPool::Peek();
  if (!IsOpen() || !pool) return false;
  QvMutexSlot* s = SlotAt(pool->Body(), index_);
  if (!s || !SlotInUse(*s)) return false;
  return UnlockSlot(s, static_cast<uint32_t>(index_));
}

void QvMutexSlotDump(FILE* stream, QvMutexSlot* s) {
  QvMutexLockWord* w = &s->lock;
  const uint64_t holder = Load64(&w->holder);
  const bool described = holder != 0 && Load64(&w->incarnation) == holder;
  fprintf(stream, "      %.63s, index = %u Mutex: (Lock = %d Count = %u Thread = %u Last Owner PID = %u)", s->name,
          s->index, holder != 0 ? 1 : 0, holder != 0 ? Load32(&s->levels) : 0u, described ? Load32(&w->thread) : 0u,
          s->lastOwnerPid);
  if (holder == 0)
    fprintf(stream, " UNLOCKED");
  else
    fprintf(stream, " *LOCKED* by PID %u", described ? Load32(&w->pid) : s->lastOwnerPid);
  fprintf(stream, "\n");
}
