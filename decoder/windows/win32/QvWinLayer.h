// The Win32 half of the Windows decoder layer: process attach and detach, the thread-local
// slots, the running-tape list and the structured-exception guards.
//
// Every piece of per-thread state lives in TlsAlloc slots (never thread_local): the library
// turns off thread notifications, which also silences the TLS callbacks that thread_local
// destructors would need.
#pragma once

#include <cstdint>
#include <utility>

#include "decoder/windows/QvArenaPool.h"
#include "decoder/windows/QvGuard.h"
#include "decoder/windows/QvRunningTapes.h"

struct QvWinProcess {
  void* module;          // the library's HMODULE
  uint32_t poolSlot;     // the thread's arena pool state while it runs a tape
  uint32_t decoderSlot;  // the thread's decoder session while it runs a tape
  uint32_t guardSlot;    // the thread's innermost guard
  QvRunList runs;        // the running-tape list (its lock is the list lock)
  void* vectoredHandler;
  bool attached;
};
extern QvWinProcess g_QvWin;

// Library attach without the loader call (DllMain turns off thread notifications): creates the
// list lock, allocates the slots, builds the core's tables and installs the error hook and the
// vectored handler. False (nothing held) when a slot cannot be had: the library does not load.
bool QvWinProcessAttach(void* module);
// Library detach: removes the vectored handler, frees the slots and deletes the list lock.
void QvWinProcessDetach();

QvPoolState* QvWinThreadPool();
void QvWinSetThreadPool(QvPoolState* ps);
void* QvWinThreadSession();
void QvWinSetThreadSession(void* session);

// ---------------------------------------------------------------------------------------------
// Guards

struct QvGuardOutcome {
  bool landed;  // false: the body ran to its end
  bool hardware;
  uint32_t code;
  uintptr_t params[2];
};

// Runs body(context) inside a guard with the given filter (null: handle everything). A stack
// overflow that lands here has the thread's guard page put back before this returns.
QvGuardOutcome QvWinGuardRun(QvGuardFilter filter, void* filterContext, void (*body)(void*), void* context);

// The same for any callable.
template <class F>
QvGuardOutcome QvWinGuarded(F&& f, QvGuardFilter filter = nullptr, void* filterContext = nullptr) {
  using Fn = std::remove_reference_t<F>;
  return QvWinGuardRun(
      filter, filterContext, [](void* c) { (*static_cast<Fn*>(c))(); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// Raises a decoder error: offered to the thread's guards; returns only when a filter answers
// continue. With no guard that takes it, it becomes a structured exception of that code with the
// two values as parameters.
void QvWinRaise(uint32_t code, uint32_t value1, uint32_t value2);
// The error hook the core reports decode errors through: error 12 with its two values.
void QvWinRaiseDecodeError(uint32_t value1, uint32_t value2);
// The calling thread's innermost guard (tests and diagnostics).
QvGuardFrame* QvWinGuardTop();
