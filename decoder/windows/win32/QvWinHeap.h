// The decoder's heap on Windows (the explicit heap calls of the core and global new/delete).
#pragma once

#include <cstddef>

// Zeroed memory from the thread's arena while it runs a tape, else from the system; null when
// none is left.
void* QvWinAlloc(size_t size);
// Releases p to the thread's arena when it lies there, else to the system.
void QvWinFree(void* p);
// 64-byte aligned forms.
void* QvWinAllocAligned(size_t size);
void QvWinFreeAligned(void* p);
// Compacts the thread's arena (nothing without a run).
void QvWinTrim();
