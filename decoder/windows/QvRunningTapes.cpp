// The process-wide list of running tapes (see QvRunningTapes.h).
#include "decoder/windows/QvRunningTapes.h"

#include <atomic>
#include <cstring>

namespace {
// The flag is a plain byte in the entry; atomic_ref lets QvRunSignal read it on another thread
// while the run sets and clears it.
inline std::atomic_ref<uint8_t> Waiting(QvRunEntry* e) { return std::atomic_ref<uint8_t>(e->waiting); }
}  // namespace

void QvRunListInit(QvRunList* list) {
  std::memset(list->entries, 0, sizeof(list->entries));
  list->count = 0;
  QvWinLockInit(&list->lock);
}

void QvRunListDelete(QvRunList* list) { QvWinLockDelete(&list->lock); }

bool QvRunRegister(QvRunList* list, QvRunEntry* entry, const void* instance) {
  // Fields are set before the event is made, so a failed creation leaves the entry unlisted with a
  // clean flag.
  entry->instance = instance;
  Waiting(entry).store(0);
  entry->listed = 0;
  entry->waitEvent = QvWinEventCreate();
  if (!entry->waitEvent) return false;
  QvWinLockEnter(&list->lock);
  // With 63 runs listed, 63 + 1 < 64 fails, so count never exceeds 63.
  if (list->count + 1 < kQvRunListSlots) {
    list->entries[list->count++] = entry;
    entry->listed = 1;
  }
  QvWinLockLeave(&list->lock);
  return true;
}

void QvRunUnregister(QvRunList* list, QvRunEntry* entry) {
  QvWinLockEnter(&list->lock);
  // An entry that was never listed is simply not found; its flag is still cleared and its event
  // still closed.
  for (int i = 0; i < list->count; ++i) {
    if (list->entries[i] != entry) continue;
    for (int k = i + 1; k < list->count; ++k) list->entries[k - 1] = list->entries[k];
    list->entries[--list->count] = nullptr;
    break;
  }
  entry->listed = 0;
  QvWinLockLeave(&list->lock);
  // Closing happens after the lock is left; QvRunSignal sets events only under that lock, and the
  // entry is already out of the list.
  QvWinEventClose(entry->waitEvent);
  entry->waitEvent = nullptr;
}

int QvRunSignal(QvRunList* list, const YarmicSystem* system, bool force) {
  if (!system) return -1;
  const void* instance = system->ThreadInstance;
  if (!instance) return -1;
  int result = -1;
  QvWinLockEnter(&list->lock);
  for (int i = 0; i < list->count; ++i) {
    QvRunEntry* e = list->entries[i];
    if (e->instance != instance) continue;
    const bool waiting = Waiting(e).load() != 0;
    if (force || waiting) QvWinEventSet(e->waitEvent);
    // The result is the flag as read before any set, and the search stops at the first run
    // matching the instance.
    result = waiting ? 1 : 0;
    break;
  }
  QvWinLockLeave(&list->lock);
  return result;
}

bool QvRunWait(QvRunEntry* entry, uint32_t ms) {
  // The flag is raised before the wait, so a signaller that reads it as set wakes this wait; an
  // unforced signal seen before then sets nothing.
  Waiting(entry).store(1);
  const bool signalled = QvWinEventWait(entry->waitEvent, ms);
  Waiting(entry).store(0);
  return signalled;
}

const void* QvRunListFirst(QvRunList* list) { return list->count > 0 ? list->entries[0]->instance : nullptr; }
void QvRunListLock(QvRunList* list) { QvWinLockEnter(&list->lock); }
void QvRunListUnlock(QvRunList* list) { QvWinLockLeave(&list->lock); }
int QvRunListCount(QvRunList* list) {
  // Taking the lock gives a count not torn by a concurrent register or unregister.
  QvWinLockEnter(&list->lock);
  const int n = list->count;
  QvWinLockLeave(&list->lock);
  return n;
}
