// Lock and wait event of the Windows layer.
//
// win32/QvWinSync.cpp implements them with a critical section and an unnamed auto-reset kernel
// event; host/QvWinSync.cpp with a pthread mutex and a condition variable, so that the running-
// tape list's logic runs in the Linux test suite too.
#pragma once

#include <cstdint>

// Storage for a critical section (or the host's mutex); initialised by QvWinLockInit.
struct QvWinLock {
  alignas(8) unsigned char storage[64];
};

void QvWinLockInit(QvWinLock* lock);
void QvWinLockDelete(QvWinLock* lock);
void QvWinLockEnter(QvWinLock* lock);
void QvWinLockLeave(QvWinLock* lock);

// An unnamed auto-reset event, created not signalled; null when it cannot be made.
void* QvWinEventCreate();
void QvWinEventSet(void* event);
void QvWinEventClose(void* event);
// Waits up to `ms` milliseconds (0xFFFFFFFF: without limit); true when the event was signalled
// (which resets it).
bool QvWinEventWait(void* event, uint32_t ms);
