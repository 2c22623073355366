// The decoder's heap on Windows (the explicit heap calls of the core and global new/delete).
#pragma once

#include <cstddef>
#include <cstdint>

// Zeroed memory from the thread's arena while it runs a tape, else from the system; null when
// none is left.
void* QvWinAlloc(size_t size);
// Releases p to the thread's arena when it lies there, else to the system.
void QvWinFree(void* p);
// 64-byte aligned forms.
void* QvWinAllocAligned(size_t size);
void QvWinFreeAligned(void* p);
// Requests the thread's arena could not serve (decoder/memory/QvRunMemory.h): counted per
// thread for the arena that refused them; forgotten when a run makes or loads its arena.
struct QvPoolState;
struct QvWinShortfall {
  const QvPoolState* pool;
  uint64_t count;
  uint64_t firstBytes;
};
QvWinShortfall QvWinShortfalls();
void QvWinForgetShortfalls();
// Compacts the thread's arena (nothing without a run).
void QvWinTrim();
