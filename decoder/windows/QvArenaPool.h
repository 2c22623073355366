// Arena pool of the Windows builds: one reserved arena per running thread, carved into 64 KiB
// blocks that are committed (and locked) as pools need them. Requests up to 384 bytes come from
// fixed pools of one item size each, larger ones (and small ones no fixed pool can serve) from at
// most 20 random pools of variable blocks. The whole bookkeeping is one flat record, QvPoolState,
// so that a state file can hold it and map it back at the same addresses.
//
// Alignment: fixed items are at least 8 bytes (a free-list link must fit) and sit at whole
// multiples of their item size from a 64 KiB boundary, so an object is aligned as its size
// allows; random-block data is always 16-byte aligned (an in-use 8-byte block at each pool's base
// and block sizes of 12 modulo 16 keep every header at 12 modulo 16).
//
// The functions take the pool state explicitly; the Win32 half reaches the calling thread's one
// through its pool-state slot. One pool state is used by one thread only: no locks.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kQvArenaBlockBytes = 65536;
constexpr int kQvArenaMaxBlocks = 16384;             // 1 GiB of 64 KiB blocks
constexpr uint32_t kQvArenaDefaultBytes = 1u << 30;  // 1 GiB
constexpr uint32_t kQvArenaSmallBytes = 256u << 20;  // x86 runs with QvCF_EXCLUDE_OPRA
constexpr int kQvSizeClasses = 319;
constexpr int kQvSizeTableEntries = 386;
constexpr int kQvMaxFixedRequest = 384;
constexpr int kQvFixedDescriptors = 2048;
constexpr int kQvMaxRandomPools = 20;
constexpr uint32_t kQvMinFixedItem = 8;
constexpr uint32_t kQvRandomHeaderBytes = 4;
// The in-use block at the base of every random pool: its header and 8 data bytes.
constexpr uint32_t kQvRandomLeadBytes = 12;
constexpr uint32_t kQvRandomDataAlign = 16;

enum QvBlockKind : uint8_t { kQvBlockFree = 0, kQvBlockFixed = 1, kQvBlockRandom = 2 };

// Fixed-pool descriptor (56 bytes on x64, 32 on x86). A null base marks a free descriptor.
struct QvFixedPool {
  uint8_t* base;    // first item
  uint8_t* bump;    // first item never handed out
  uint8_t* end;     // base + capacity x itemSize
  void* lowerFree;  // released items (link in the item's first pointer-sized bytes)
  void* upperFree;  // released items near the pool's end, used last
  uint32_t itemSize;
  int32_t inUse;
  QvFixedPool* next;  // next pool of the same size class
};

// Random-pool record (32 bytes on x64, 20 on x86).
struct QvRandomPool {
  uint8_t* base;
  uint8_t* top;            // one past the last carved block
  uint8_t* end;            // base + committed size
  uint32_t freeBytes;      // free blocks' bytes plus [top, end), carved headers excluded
  uint32_t freeStretches;  // free blocks, plus one for [top, end)
};

struct QvBlockMapEntry {
  int16_t pool;  // pool index, -1 for none
  uint8_t kind;  // QvBlockKind
  uint8_t unused;
};

// The pool state: 72,896 bytes on x64, 70,088 on x86 (checked below).
struct QvPoolState {
  QvFixedPool* descriptors;  // 2,048 descriptors in random pool 0
  QvFixedPool* chainHeads[kQvSizeClasses];
  QvFixedPool* current[kQvSizeClasses];
  QvRandomPool random[kQvMaxRandomPools];
  int16_t randomCount;
  int16_t padding0;
  int16_t sizeTable[kQvSizeTableEntries];   // rounded item size per request size 0..384
  int16_t classTable[kQvSizeTableEntries];  // size class per request size 0..384
  int32_t committedBlocks;
  QvBlockMapEntry blockMap[kQvArenaMaxBlocks];
  uint8_t* arenaBase;
  int32_t firstFreeHint;
  int32_t highWater;  // one past the highest block that belongs to a pool
  uint32_t arenaSize;
  uint32_t bytesAllocated;
  uint32_t allocations;
  uint32_t stateFileSize;  // set only while a state file is loaded
  uint32_t reserved32;
  uintptr_t reservedWord;
  uint64_t reserved64;
};

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(QvFixedPool) == 56, "fixed-pool descriptor");
static_assert(sizeof(QvRandomPool) == 32, "random-pool record");
static_assert(sizeof(QvPoolState) == 72896, "pool state");
static_assert(offsetof(QvPoolState, chainHeads) == 8);
static_assert(offsetof(QvPoolState, current) == 2560);
static_assert(offsetof(QvPoolState, random) == 5112);
static_assert(offsetof(QvPoolState, randomCount) == 5752);
static_assert(offsetof(QvPoolState, sizeTable) == 5756);
static_assert(offsetof(QvPoolState, classTable) == 6528);
static_assert(offsetof(QvPoolState, committedBlocks) == 7300);
static_assert(offsetof(QvPoolState, blockMap) == 7304);
static_assert(offsetof(QvPoolState, arenaBase) == 72840);
static_assert(offsetof(QvPoolState, firstFreeHint) == 72848);
static_assert(offsetof(QvPoolState, highWater) == 72852);
static_assert(offsetof(QvPoolState, arenaSize) == 72856);
static_assert(offsetof(QvPoolState, bytesAllocated) == 72860);
static_assert(offsetof(QvPoolState, allocations) == 72864);
static_assert(offsetof(QvPoolState, stateFileSize) == 72868);
static_assert(offsetof(QvPoolState, reserved32) == 72872);
static_assert(offsetof(QvPoolState, reservedWord) == 72880);
static_assert(offsetof(QvPoolState, reserved64) == 72888);
#else
static_assert(sizeof(QvFixedPool) == 32, "fixed-pool descriptor");
static_assert(sizeof(QvRandomPool) == 20, "random-pool record");
static_assert(sizeof(QvPoolState) == 70088, "pool state");
#endif
static_assert(sizeof(QvBlockMapEntry) == 4);
static_assert(sizeof(QvFixedPool) * kQvFixedDescriptors == (sizeof(void*) == 8 ? 114688 : 65536));

// Item size and class of a request of `size` bytes (0..384); class -1 beyond.
struct QvSizeClass {
  int itemSize;
  int sizeClass;
};
QvSizeClass QvArenaSizeClass(uint32_t size);

// Zeroes the state and reserves an arena of arenaSize bytes (a multiple of 64 KiB, at most
// 1 GiB) at `wanted` rounded down to 64 KiB, or anywhere when `wanted` is all ones; then builds
// the tables and the descriptor array (random pool 0). False, with nothing held, on failure.
bool QvArenaReserve(QvPoolState* ps, uintptr_t wanted, uint32_t arenaSize = kQvArenaDefaultBytes);
// The run driver's search: reserves the arena at the first of first, first + step,
// first + 2 x step, ... where it is free, while the arena's end stays below `bound` and below the
// highest application address the system reports. Ranges the system reports occupied are
// skipped without a try at every step in them. False (state zeroed) when no address is free.
bool QvArenaReserveSearch(QvPoolState* ps, uint64_t first, uint64_t step, uint64_t bound,
                          uint32_t arenaSize = kQvArenaDefaultBytes);
// Releases every pool and the arena; the state is zeroed.
void QvArenaDestroy(QvPoolState* ps);

// Zeroed memory of `size` bytes, or null. Sizes up to 384 try the fixed pools first.
void* QvArenaAlloc(QvPoolState* ps, size_t size);
// A 64-byte aligned block of `size` bytes (released with QvArenaFreeAligned), or null.
void* QvArenaAllocAligned(QvPoolState* ps, size_t size);
// Releases a block; returns its size, or 0 when p belongs to no pool of this arena or is not a
// block in use there (nothing is released then).
uint32_t QvArenaFree(QvPoolState* ps, void* p);
uint32_t QvArenaFreeAligned(QvPoolState* ps, void* p);
// True when p lies inside this state's arena.
bool QvArenaOwns(const QvPoolState* ps, const void* p);
// Size of the block behind p (item size or random block size), 0 for no block in use.
uint32_t QvArenaBlockSize(const QvPoolState* ps, const void* p);

// Compacts: merges and zeroes free random blocks, deletes empty pools, sorts free lists and
// class chains by address.
void QvArenaTrim(QvPoolState* ps);
// Checks every pool's bookkeeping; returns the number of pools still inconsistent (0: sound).
int QvArenaVerify(QvPoolState* ps);

// String-keyed hash set on the arena: items are pointers to records whose key text starts
// keyOffset bytes into the record.
struct QvStrHashSet {
  void** buckets;  // bucketCount blocks of {uint16 count, item pointers}
  uint32_t count;
  uint16_t keyOffset;
  uint16_t bucketCount;
};
bool QvHashSetInit(QvPoolState* ps, QvStrHashSet* set, uint32_t buckets, uint16_t keyOffset);
// False when an item with an equal key is present (or memory ran out).
bool QvHashSetInsert(QvPoolState* ps, QvStrHashSet* set, void* item);
void* QvHashSetFind(const QvStrHashSet* set, const char* key);
bool QvHashSetRehash(QvPoolState* ps, QvStrHashSet* set, uint32_t buckets, uint16_t keyOffset);
void QvHashSetClear(QvPoolState* ps, QvStrHashSet* set);
void QvHashSetDestroy(QvPoolState* ps, QvStrHashSet* set);
uint32_t QvHashSetHash(const char* key);
