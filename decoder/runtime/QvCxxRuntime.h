// The C++ runtime that the decoder libraries carry inside them.
#pragma once

// The libraries link the C++ runtime statically, so every load of one brings up a fresh copy of
// it, with its own reserve for exceptions thrown while memory is short (about 71 KiB), which that
// runtime never gives back. The unload hooks call this last, once nothing of the library will
// throw again, so that loading and unloading a library many times leaves the process as it was.
// Does nothing where the runtime keeps no such reserve.
void QvReleaseCxxRuntimeReserve() noexcept;
