// The guard of the exports that run decoder code on a run's session (spin, state queries, state
// data, defined strings), shared by libqv.so's exports and the Windows DLLs' own.
#pragma once

#include <cstdint>

#include "decoder/core/channel/QvSession.h"
#include "decoder/platform/QvException.h"

// Runs body() inside the export guard. The in-callback flag is cleared while library code runs
// (a raise here belongs to this frame, not to user code) and restored on every way out. Returns
// body()'s result, or `failure` when a decoder error, a caught fault or a C++ exception ended it.
template <class R, class Body>
R QvGuardedOnSession(QvSOD* s, R failure, Body body) {
  const uint8_t savedFlag = s->inCallback;
  s->inCallback = 0;
  const R result = QvGuardExport<R>(failure, body);
  s->inCallback = savedFlag;
  return result;
}
