// Threads and processes: ids, liveness probes, the library's own background threads, fork and
// unload hooks.
#pragma once

#include <cstdint>

#include "decoder/platform/QvTarget.h"

// The calling thread's id; never 0. On Linux the kernel's thread id, unique on the machine. On
// macOS a process-wide counter's next value, given to a thread on first use (1, 2, 3, ...): it
// names the thread only inside its process and is never a kernel id, so it must not be probed
// as a process or compared with a process id.
uint32_t QvCurrentThreadId();
// Whether thread ids are the kernel's (machine-wide, and probe-able like process ids).
inline constexpr bool kQvThreadIdsAreKernelIds = !QV_TARGET_MACOS;
// This process's id.
uint32_t QvProcessId();
// Whether process pid may be alive: false only when it is known not to exist (0 is never alive).
// A pid number alone: whether it is still the process it was recorded for (pid reuse, other pid
// namespaces) only a recorded identity tells (QvProcessIdentity.h).
bool QvProcessAlive(uint32_t pid);
// Whether thread tid of process pid may be alive: false only when it is known not to exist. Where
// thread ids are not the kernel's, a thread of another process is as alive as its process.
bool QvThreadAlive(uint32_t pid, uint32_t tid);
// Gives the rest of the calling thread's time slice to others.
void QvYield();

// A background thread of the library. The handle is opaque (the system's thread id or handle).
using QvThreadHandle = uint64_t;
using QvThreadMain = void* (*)(void* argument);
// Starts main(argument) on a new joinable thread: false when the system refuses.
bool QvThreadStart(QvThreadHandle* thread, QvThreadMain main, void* argument);
// Waits for the thread to end and releases it.
void QvThreadJoin(QvThreadHandle thread);
// Gives the calling thread a name the system shows (Linux keeps the first 15 characters).
void QvSetSystemThreadName(const char* name);

// Runs handler in the child after a fork (platforms without fork never call it).
void QvAtForkChild(void (*handler)());

// Platform services that run threads of their own (the thread manager) register their shutdown
// when they are first built; the library's unload hook runs them all, last registered first,
// before anything else is taken down. At most 8 hooks; a hook registered twice runs once.
void QvAtPlatformUnload(void (*hook)());
void QvPlatformUnload();
