// Process-shared mutexes and condition variables inside shared memory (the room the shared pool's
// mutex and event slots give them), and waits on a 32-bit word of shared memory (the events' state
// words, the named mutexes' lock words). The library itself locks no system mutex in shared memory:
// a system mutex's owner is a thread id, and thread ids repeat across pid namespaces (the named
// mutexes keep a lock word of their own, QvSharedMutex.h); the event slots' system objects are set
// up for peers of the slots' original protocol.
//
// The slots are a format that other processes share, so the bytes each system object takes are
// fixed per platform and named here; every implementation checks its objects have exactly these
// sizes (Linux x86-64: a 40-byte mutex, a 48-byte condition variable; macOS: 64 and 48). The
// mutexes are robust where the system has robust mutexes (Linux): a holder that dies leaves the
// mutex to the next locker, who owns it at once. macOS has none: there a mutex whose holder died
// stays locked.
#pragma once

#include <cstdint>

#include "decoder/platform/QvTarget.h"

#if QV_TARGET_MACOS
inline constexpr uint32_t kQvSharedMutexSize = 64;
inline constexpr uint32_t kQvSharedCondSize = 48;
#elif defined(__aarch64__) && !defined(_WIN32)
inline constexpr uint32_t kQvSharedMutexSize = 48;
inline constexpr uint32_t kQvSharedCondSize = 48;
#else
// Linux x86-64 (the reference layout); Windows keeps the same slot layout and uses the bytes as
// its implementation needs.
inline constexpr uint32_t kQvSharedMutexSize = 40;
inline constexpr uint32_t kQvSharedCondSize = 48;
#endif
// True where the slots have the reference (Linux x86-64) layout that the layout checks pin.
inline constexpr bool kQvSharedReferenceLayout = kQvSharedMutexSize == 40 && kQvSharedCondSize == 48;
// True where the slots have the macOS layout (64-byte mutexes, 48-byte conditions), pinned too.
inline constexpr bool kQvSharedMacLayout = kQvSharedMutexSize == 64 && kQvSharedCondSize == 48;

struct QvSharedMutex {
  alignas(8) unsigned char bytes[kQvSharedMutexSize];
};
struct QvSharedCond {
  alignas(8) unsigned char bytes[kQvSharedCondSize];
};
static_assert(sizeof(QvSharedMutex) == kQvSharedMutexSize && sizeof(QvSharedCond) == kQvSharedCondSize);

// Sets up a process-shared mutex, robust where the system can (recursive when asked): 0, or the
// system's error.
int QvSharedMutexInit(QvSharedMutex* mutex, bool recursive);
// Locks, recovering the mutex from a dead holder where it is robust: 0 locked, else the system's
// error.
int QvSharedMutexLock(QvSharedMutex* mutex);
// Unlocks one level: 0, else the system's error (a thread that does not hold it, for instance).
int QvSharedMutexUnlock(QvSharedMutex* mutex);
// Whether the mutex is free: tries it once (recovering it from a dead holder) and lets it go again.
bool QvSharedMutexIsFree(QvSharedMutex* mutex);
// What a dump shows of a mutex: the system's lock word, recursion count and owner thread (zeros
// where the system keeps no such fields).
struct QvSharedMutexView {
  int32_t lock;
  uint32_t count;
  int32_t owner;
};
QvSharedMutexView QvSharedMutexPeek(const QvSharedMutex* mutex);

// Sets up a process-shared condition variable (timed waits measured on the wall clock).
void QvSharedCondInit(QvSharedCond* cond);
void QvSharedCondSignal(QvSharedCond* cond);
void QvSharedCondBroadcast(QvSharedCond* cond);
// Waits on the condition with the mutex held (it is held again on return, recovered from a dead
// holder when needed). A wait may end without a signal: the caller tests its state again.
void QvSharedCondWait(QvSharedCond* cond, QvSharedMutex* mutex);
// The same with a limit of leftNs nanoseconds from now.
void QvSharedCondWaitFor(QvSharedCond* cond, QvSharedMutex* mutex, uint64_t leftNs);

// Waits on a 32-bit word of shared memory that another process changes. Nothing of the wait is
// kept in shared memory: a waiter that dies inside it leaves nothing that a later wake or wait has
// to get past.
//
// Waits while *word still holds `expected`, for at most leftNs nanoseconds (a steady clock). It
// may return earlier, with or without a change (a wake, an interruption): the caller reads the
// word again and waits for what is left.
void QvSharedWordWait(uint32_t* word, uint32_t expected, uint64_t leftNs);
// Wakes every waiter on the word, in every process (call after the store that changed it).
void QvSharedWordWake(uint32_t* word);
// Whether a wake reaches a sleeping waiter at once. Linux: yes (a futex on the word). macOS has no
// wait on an address that another process can wake: there a wait is a bounded sleep, and a
// waiter sees a change at its next look (callers keep their slices short).
#if QV_TARGET_MACOS
inline constexpr bool kQvSharedWordWakes = false;
#else
inline constexpr bool kQvSharedWordWakes = true;
#endif
