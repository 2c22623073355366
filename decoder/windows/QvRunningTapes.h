// The process-wide list of running tapes of the Windows builds.
//
// Every run registers its session here: it gets its wait event, and while the list has room
// (at most 63 entries) it can be reached from other threads through sYarmicSignalWaitEvent and,
// as the first listed run, through another thread's sYarmicGetDefinedString. Entries keep their
// registration order; removing one moves the later ones down.
//
// The decoder session embeds one QvRunEntry; its `instance` is the session's own address, the
// value the session puts into YarmicSystem.ThreadInstance.
#pragma once

#include <cstdint>

#include "YarmicAPI.h"
#include "decoder/windows/QvWinSync.h"

constexpr int kQvRunListSlots = 64;  // the last slot is never used: at most 63 runs are listed

struct QvRunEntry {
  const void* instance;  // the session (YarmicSystem.ThreadInstance)
  void* waitEvent;       // auto-reset, not signalled at registration
  uint8_t waiting;       // 1 while the run is blocked in a wait (read atomically)
  uint8_t listed;        // 1 while the entry is in the list
};

struct QvRunList {
  QvWinLock lock;
  QvRunEntry* entries[kQvRunListSlots];
  int32_t count;
};

void QvRunListInit(QvRunList* list);
void QvRunListDelete(QvRunList* list);

// Creates the entry's wait event and appends the entry when the list has room. False (nothing
// held) when the event cannot be created; a full list still gives true, the run going unlisted.
bool QvRunRegister(QvRunList* list, QvRunEntry* entry, const void* instance);
// Removes the entry from the list, then closes its event: once this returns, no other thread
// can reach the entry.
void QvRunUnregister(QvRunList* list, QvRunEntry* entry);

// sYarmicSignalWaitEvent: -1 for a null system or one that matches no listed run; otherwise the
// run's waiting flag (1 or 0), the event being set when the flag is set or `force` is true. The
// list lock is held through the flag read and the signal, so a run being torn down cannot have
// its event closed in between.
int QvRunSignal(QvRunList* list, const YarmicSystem* system, bool force);

// The wait of a run: sets the waiting flag, waits up to `ms` on the run's event, clears the flag.
// True when another thread signalled the run.
bool QvRunWait(QvRunEntry* entry, uint32_t ms);

// The first listed run's instance, or null; the caller holds the list lock (QvRunListLock) for as
// long as it uses the run.
const void* QvRunListFirst(QvRunList* list);
void QvRunListLock(QvRunList* list);
void QvRunListUnlock(QvRunList* list);
int QvRunListCount(QvRunList* list);
