// The Win32 half of the Windows decoder layer: process attach and detach, the thread-local slots
// and the running-tape list.
//
// Every piece of per-thread state lives in TlsAlloc slots (never thread_local): the library
// turns off thread notifications, which also silences the TLS callbacks that thread_local
// destructors would need. The handler frames keep their records in a fiber-local slot of their
// own (QvException.cpp), whose callback frees a record when its thread ends.
#pragma once

#include <cstdint>

#include "decoder/windows/QvArenaPool.h"
#include "decoder/windows/QvRunningTapes.h"

struct QvWinProcess {
  void* module;          // the library's HMODULE
  uint32_t poolSlot;     // the thread's arena pool state while it runs a tape
  uint32_t decoderSlot;  // the thread's decoder session while it runs a tape
  QvRunList runs;        // the running-tape list (its lock is the list lock)
  bool attached;
};
extern QvWinProcess g_QvWin;

// Library attach without the loader call (DllMain turns off thread notifications): creates the
// list lock, allocates the two slots, builds the CRC and day tables and sets up the handler
// frames (their slot and the vectored handler). False (nothing held) when a slot cannot be had:
// the library does not load.
bool QvWinProcessAttach(void* module);
// Library detach: the handler frames' slot and handler, the two slots and the list lock.
void QvWinProcessDetach();

QvPoolState* QvWinThreadPool();
void QvWinSetThreadPool(QvPoolState* ps);
void* QvWinThreadSession();
void QvWinSetThreadSession(void* session);
