// Handler frames, decoder errors and the library's signal handler: the POSIX implementation of
// decoder/platform/QvException.h (the portable interface and the rules for writing regions are
// there; this header adds what only the POSIX implementation and its tests see).
//
// Every failure inside library code is raised as a decoder error: an error code and up to eight
// 64-bit values. It travels to the innermost handler frame of the raising thread: RaiseError
// records it in the thread's QvExceptionHandler and sends SIGUSR1 to the thread itself; the
// handler QvSignalHandler, running on the thread's alternate signal stack, jumps (siglongjmp) to
// the frame's jump buffer. The region that declared the frame then decides, through a decision
// callback, whether the error ends there or travels on to the enclosing frame.
//
// Signal ownership. The library's action (QvSignalHandler, SA_SIGINFO | SA_ONSTACK, empty mask,
// and the SA_RESTART and SA_NODEFER of the action it replaces; SA_RESTART in place of the default
// action) is installed process-wide once, when a thread enables a signal while it is not in
// force, and the action it replaces is remembered once. A signal the host ignores is left
// ignored: nothing is installed over it (a raise then reaches its frame without the action). The
// library's action is put back when the last thread disables that signal and by
// RestoreProcessActions() (the library's unload hook), so an unloaded library never leaves a
// handler pointing into unmapped code; an action the host installed in its place meanwhile is
// left as it is. Only a SIGUSR1 that this library raised on the receiving thread is taken for a
// decoder error; any other SIGUSR1 goes to the action that was in force before the library (a
// one-shot handler once, then the default action). SIGTERM, on whatever thread it lands, is only
// recorded while the shared pool's heartbeat thread watches for it (QvTerminationRequested), else
// it takes its earlier course: the library never unwinds a thread on an asynchronous SIGTERM.
//
// Hand-written regions (the thread manager) call sigsetjmp themselves and push the address of
// their sigjmp_buf as the frame's jump buffer.
//
// Debugging: gdb stops at every SIGUSR1, that is at every raise that unwinds; use
// `handle SIGUSR1 nostop noprint pass`.
#pragma once

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdint>

#include "decoder/platform/QvException.h"

// What a thread's enabling of one signal changed: the action that was in force before the
// library's (the process-wide one remembered at installation), whether the signal is enabled for
// the thread and whether it was blocked in the thread's mask before.
struct QvSignalRecord {
  struct sigaction Replaced;
  uint8_t Enabled;
  uint8_t WasBlocked;
};

extern "C" void QvSignalHandler(int signal, siginfo_t* info, void* context);

// The signal routing statics of QvExceptionHandler (declared with the portable interface):
//
// GetThreadHandler() gives the thread the library's alternate signal stack (an 8192-byte block,
// 8184 bytes registered, the record's tagged address in its last 8 bytes; larger when the
// kernel's minimum signal frame needs it; on macOS a 131,072-byte block, 131,064 registered) unless it already has an
// alternate stack of at least AltStackUsableSize() bytes, which then stays in place untouched; it throws
// QvException_HandlerCreate when the alternate signal stack cannot be made and
// QvException_HandlerEnable when SIGUSR1 cannot be routed. A raised decoder error carries
// Signal == SIGUSR1; a raise with no frame at all ends the process (killed by SIGUSR1).
//
// EnableSignal(h, s[, unblock]): route signal s (1 to kQvMaxSignal: 65, on macOS 33) of the calling thread to QvSignalHandler:
// installs
//   the library's action process-wide if it is not installed yet and s is not ignored, marks s
//   enabled for the thread and unblocks it (throws QvException_HandlerEnable for a number outside
//   that range or a refused action).
//   With unblock false the thread's mask is left as it is (a signal the thread blocks is never
//   taken on it, not even for a moment).
// DisableSignal(h, s): undo EnableSignal for the thread: s is blocked again if it was before; when
//   no thread has s enabled any more, the action in force before the library is put back (throws
//   QvException_HandlerDisable for a number outside the range).
// FreeThreadHandler() also disables the thread's signals and gives back the library's alternate
//   signal stack (the thread's earlier one, if any, is registered again).
// SetHeartbeatThread(pthread_t) / ClearHeartbeatThread(): the shared pool's heartbeat thread
//   (the termination watcher, QvTermination.cpp): while it is registered (in the process that
//   registered it; a forked child has none), SIGTERM on any thread only sets the termination
//   request, which registering clears. Read from signal context.
// AltStackBlockSize(): bytes allocated per thread (8192 unless the kernel needs more; macOS
//   131,072);
//   AltStackUsableSize(): bytes given to sigaltstack (block size - 8); RecordAtStackTop(block,
//   usable): the record that a stack block's last 8 bytes name (tag checked), or null.

// Thread-local record pointer and alternate stack record. Initial-exec TLS: the signal handler
// reads them, and this model never allocates on access (also inside a dlopen'ed library).
extern __thread QvExceptionHandler* g_QvExceptionHandler;
extern __thread stack_t g_QvAltSignalStack;

// The termination request: a SIGTERM came while the termination watcher was registered.
bool QvTerminationRequested();
