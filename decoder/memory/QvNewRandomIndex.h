// The free blocks of a heap's random pools, indexed by size and by place, so that finding room in
// a pool costs the same with ten free blocks or a million. The index lives in the process only
// (never in a heap image): a heap that is loaded or compacted rebuilds it from the pool headers on
// first use. Its memory comes from the system allocator, never from the heap it indexes.
//
// An indexed pool keeps one more rule than the pool format asks for: no free block is followed by
// another free block, nor by the bump area (a release merges with both neighbours). The choice of
// block depends on the pool's headers alone: the smallest free block that fits, the lowest of
// equal ones; so a resumed run places its blocks exactly as the run that saved it would have.
//
// Every function expects the caller to hold the heap's lock (when it has one).
#pragma once

#include <cstdint>

#include "decoder/memory/QvNew.h"

namespace qvnew_detail {

// Serves s bytes (a multiple of 8) from random pool i: the bump area first, then the best fitting
// free block. Null when the pool has no room for it.
void* IndexedRandomAlloc(QvNew* h, uint32_t i, uint64_t s);
// The first pool at or after from (below the pools allocated) that may serve s bytes: one whose
// bump area or largest free block takes them, or whose index does not hold yet. The pools
// allocated when there is none. Pools skipped cannot serve s.
uint32_t FirstRandomPoolFor(QvNew* h, uint32_t from, uint64_t s);
// Returns a block of random pool i: the payload size given back, 0 when the pointer is refused.
uint64_t IndexedRandomReturn(QvNew* h, uint32_t i, void* p);
// Whether pool i's index holds (so a coalescing walk of the pool can find nothing new).
bool RandomIndexHolds(const QvNew* h, uint32_t i);
// Pool i was changed behind the index (coalesced, walked, released): rebuild before the next use.
void RandomIndexForget(QvNew* h, uint32_t i);
// Pool i was just added: its index is empty and holds.
void RandomIndexStartEmpty(QvNew* h, uint32_t i);
// The record of pool from moved to pool to (its index follows); from is left empty.
void RandomIndexMove(QvNew* h, uint32_t from, uint32_t to);
// Every pool changed behind the index (a heap image loaded, a compaction).
void RandomIndexForgetAll(QvNew* h);
// Gives the index's memory back (Shutdown, a loaded image replacing the heap).
void RandomIndexDestroy(QvNew* h);

}  // namespace qvnew_detail
