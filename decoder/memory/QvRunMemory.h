// The memory of the calling thread's run, as the decoder core reaches it beside the allocation
// operators: the QvNew heap in the Linux and macOS builds (QvRunMemory.cpp, over g_QvNew), the
// arena pool in the Windows builds (decoder/windows/QvRunMemory.cpp, over the thread's pool
// state). Every function works on the calling thread's run and does nothing harmful without one.
#pragma once

#include <cstddef>
#include <cstdint>

// Compacts the run's memory where the decoder would give unused memory back (the heap's
// compaction, the arena's trim). Nothing without a run.
void QvRunMemoryCompact();

// Whether the n bytes at p lie inside the run's memory. True when the run has no single range
// to check against (no run, or a heap without a reserved range): the caller then cannot rule
// the bytes out.
bool QvRunMemoryHolds(const void* p, size_t n);

// Whether a block the run's allocator has just handed out at p is known to read as zero bytes
// already (so that a large block need not be cleared again). False when it cannot be told.
bool QvRunMemoryFreshIsZero(const void* p);

// Requests of the calling thread's run that its memory could not serve at all (the heap, or the
// arena, had no room left): how many since the run's memory was made or loaded, the size of the
// first one and the bytes the run's memory can hold. All 0 without a run.
struct QvRunMemoryShortfall {
  uint64_t count;
  uint64_t firstBytes;
  uint64_t capacity;
};
QvRunMemoryShortfall QvRunMemoryShortfalls();
