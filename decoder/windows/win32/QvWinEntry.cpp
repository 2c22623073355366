// Library attach and detach of the Windows builds, and the thread-local slots.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "decoder/runtime/QvCRC.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/windows/QvWinExceptions.h"
#include "decoder/windows/QvWinThreadLocals.h"
#include "decoder/windows/win32/QvWinLayer.h"

// Both slots start at TLS_OUT_OF_INDEXES and attached at false, so a detach without a successful
// attach does nothing.
QvWinProcess g_QvWin = {nullptr, TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES, {}, false};

bool QvWinProcessAttach(void* module) {
  g_QvWin.module = module;
  QvRunListInit(&g_QvWin.runs);
  // The run-list lock is held while slots are taken and tables built; every failed step gives back
  // whatever slots were had and deletes the run list, so a refused load keeps nothing.
  QvRunListLock(&g_QvWin.runs);
  g_QvWin.poolSlot = TlsAlloc();
  // The decoder slot is asked for only once the pool slot was had.
  g_QvWin.decoderSlot = g_QvWin.poolSlot == TLS_OUT_OF_INDEXES ? TLS_OUT_OF_INDEXES : TlsAlloc();
  const bool slots = g_QvWin.decoderSlot != TLS_OUT_OF_INDEXES && QvWinThreadLocalsAttach();
  if (!slots || !QvWinExceptionsAttach()) {
    QvWinThreadLocalsDetach();
    if (g_QvWin.decoderSlot != TLS_OUT_OF_INDEXES) TlsFree(g_QvWin.decoderSlot);
    if (g_QvWin.poolSlot != TLS_OUT_OF_INDEXES) TlsFree(g_QvWin.poolSlot);
    g_QvWin.poolSlot = g_QvWin.decoderSlot = TLS_OUT_OF_INDEXES;
    QvRunListUnlock(&g_QvWin.runs);
    QvRunListDelete(&g_QvWin.runs);
    return false;
  }
  // Tables are built only after both attach steps succeeded.
  Crc16InitTables();
  Crc32InitTables();
  DateTablesInit();
  g_QvWin.attached = true;
  QvRunListUnlock(&g_QvWin.runs);
  return true;
}

void QvWinProcessDetach() {
  // Returns at once unless attach succeeded, so a failed attach's clean-up never runs a second
  // time.
  if (!g_QvWin.attached) return;
  // The handler's code goes away with the library: it must not stay registered.
  QvWinExceptionsDetach();
  QvWinThreadLocalsDetach();
  TlsFree(g_QvWin.decoderSlot);
  TlsFree(g_QvWin.poolSlot);
  g_QvWin.decoderSlot = g_QvWin.poolSlot = TLS_OUT_OF_INDEXES;
  QvRunListDelete(&g_QvWin.runs);
  g_QvWin.attached = false;
}

namespace {
// An unallocated slot reads as null; the saved last error is restored because TlsGetValue clears
// it on success.
void* SlotValue(DWORD slot) {
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD saved = GetLastError();
  void* v = TlsGetValue(slot);
  SetLastError(saved);
  return v;
}
}  // namespace

QvPoolState* QvWinThreadPool() { return static_cast<QvPoolState*>(SlotValue(g_QvWin.poolSlot)); }
void QvWinSetThreadPool(QvPoolState* ps) {
  // The set is skipped while the slot is unallocated, before attach or after detach.
  if (g_QvWin.poolSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_QvWin.poolSlot, ps);
}
void* QvWinThreadSession() { return SlotValue(g_QvWin.decoderSlot); }
void QvWinSetThreadSession(void* session) {
  if (g_QvWin.decoderSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_QvWin.decoderSlot, session);
}
