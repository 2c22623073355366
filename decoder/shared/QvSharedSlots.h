// The handle operations that named events and named mutexes share: opening a handle on the
// existing slot of a name, and deleting a handle's slot. Each kind passes its slot table, how a
// handle attaches to a slot and how a slot is reset.
#pragma once

#include <cstddef>
#include <cstring>

#include "decoder/shared/QvSharedLayout.h"
#include "decoder/shared/QvSharedPool.h"

namespace qvshm {

// Opens h on the slot named `name` in the pool's table `table`: 1 when h is open (or already
// was), 2 for a bad name, no pool, no such slot, or a handle that could not attach.
// attach(h, slot, name) opens the handle on the slot; false when it could not.
template <class Handle, class Slot, size_t N, class Attach>
int OpenNamedSlot(Handle* h, Slot (QvPoolBody::*table)[N], const char* name, Attach attach) {
  if (h->IsOpen()) return 1;
  if (!ValidSlotName(name)) return 2;
  QvSharedPool* pool = QvSharedPool::GetInstance();
  if (!pool) return 2;
  QvPoolBody* b = pool->Body();
  pool->Lock();
  const int found = FindNamedSlot(b->*table, name);
  pool->Unlock();
  if (found < 0) return 2;
  return attach(h, &(b->*table)[found], name) ? 1 : 2;
}

// Closes h and frees its slot under the pool lock (reset(slot) sets the slot up as free); 0 when
// h was not open.
template <class Handle, class SlotAt, class Reset>
int DeleteSlot(Handle* h, SlotAt slotAt, Reset reset) {
  if (Swap64(&h->openWord_, Handle::kClosedWord) == Handle::kClosedWord) return 0;
  if (QvSharedPool* pool = QvSharedPool::Peek()) {
    if (auto* s = slotAt(pool->Body(), h->index_)) {
      pool->Lock();
      reset(s);
      pool->Unlock();
    }
  }
  std::memset(h->name_, 0, sizeof h->name_);
  h->index_ = 0;
  return 1;
}

}  // namespace qvshm
