// The Win32 half of the Windows decoder layer: process attach and detach, the thread-local slots
// and the running-tape list.
//
// Every piece of per-thread state lives in TlsAlloc slots or fiber-local slots, never in
// thread_local: that is emulated with memory that only the loader's thread notifications free
// (which the library asks to turn off), and never for a thread that outlives the library. The
// handler frames keep their records in a fiber-local slot of their own (QvException.cpp), and the
// per-thread values of the core and the layer (decoder/platform/QvThreadLocal.h) their blocks in
// another (QvThreadLocal.cpp); each slot's callback frees a thread's memory when the thread ends,
// and freeing the slot at detach frees that of every thread still running.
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
// list lock, allocates the two slots and the per-thread values' slot, builds the CRC and day
// tables and sets up the handler frames (their slot and the vectored handler). False (nothing
// held) when a slot cannot be had: the library does not load.
bool QvWinProcessAttach(void* module);
// Library detach: the handler frames' slot and handler, the per-thread values' slot (with every
// thread's block), the two slots and the list lock.
void QvWinProcessDetach();

QvPoolState* QvWinThreadPool();
void QvWinSetThreadPool(QvPoolState* ps);
void* QvWinThreadSession();
void QvWinSetThreadSession(void* session);
