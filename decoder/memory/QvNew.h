// QvNew: the decoder library's per-thread heap.
//
// A heap reserves one contiguous range of virtual memory, cuts it into blocks of the allocation
// granularity and hands runs of blocks to its own bookkeeping arrays and to its pools: fixed-size
// pools for small requests (one size class each) and random pools of variable blocks for the rest.
// The commit block array (4 bytes per block) names the owner of every block, so a pointer is traced
// back to its pool with one shift and one array read. Memory a pool hands out always reads as zero.
//
// Every record the heap keeps inside its range (commit entries, pool records, free lists, size-class
// tables) holds plain addresses and no code pointers, so a saved image of the range can be mapped
// back at another address and moved by the address difference (FixedSizePool::Relocate,
// RandomPool::Relocate).
//
// The library's global allocation operators (QvNewOperators.cpp, linked into the shared library
// only) route through QvNewRouteAlloc / QvNewRouteFree below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "decoder/platform/QvVirtualMemory.h"
#include "decoder/runtime/QvVersion.h"

class QvNew;
struct QvNewConfig;

// ---------------------------------------------------------------------------------------------
// Printers. The message printer takes a printf-style format; the error printer an error code.
// Both are called only when the heap's TraceEnabled setting is on.
typedef void (*QvNewMessagePrinter)(const char* unit, int line, const char* format, ...);
typedef void (*QvNewErrorPrinter)(const char* unit, int line, int code);

// The default printers: the formatted text to standard output; "Error %d occurred in file %s at
// line %d" (no line end) to standard output.
void QvNewDefaultMessagePrinter(const char* unit, int line, const char* format, ...);
void QvNewDefaultErrorPrinter(const char* unit, int line, int code);

// Hands each line of text to the printer as text, never as a format ("%s\n" and the line); a line
// longer than 255 characters ends the printing. The Print forms of the dumps use it.
void QvNewPrintText(QvNewMessagePrinter printer, const char* text);

// Error codes sent to the error printer.
enum : int {
  QvNEW_ERR_TAIL_RECLAIMED = 1,  // a fixed pool gave back the idle tail of its run
  QvNEW_ERR_ALLOC_FAILED = 2,    // no source could serve an allocation
  QvNEW_ERR_SOURCE_FAILED = 3,   // one source (free blocks, fixed pools, random pools) could not serve
};

// Kinds of committed runs in the commit block array.
enum : uint8_t {
  QvBLOCK_FREE = 0,
  QvBLOCK_COMMIT_ARRAY = 1,
  QvBLOCK_FIXED_ARRAY = 2,
  QvBLOCK_RANDOM_ARRAY = 3,
  QvBLOCK_FIXED_POOL = 4,
  QvBLOCK_RANDOM_POOL = 5,
};

// Virtual-memory operation flags.
enum : uint32_t {
  QvVM_MAP = 1,         // map fresh memory (the address is a hint)
  QvVM_UNMAP = 2,       // unmap
  QvVM_COMMIT = 4,      // commit inside the mapped range: nothing to do, the address is returned
  QvVM_DECOMMIT = 8,    // zero the bytes; the mapping stays
  QvVM_AUX = 34,        // the auxiliary range
  QvVM_TOP_DOWN = 257,  // map anywhere (no hint)
};

// ---------------------------------------------------------------------------------------------
// Configuration (40 bytes). The run configuration is made by QvNewRunConfiguration.
struct QvNewConfig {
  uint8_t TraceEnabled;
  uint8_t TopDownDesired;
  uint8_t MultiThreaded;
  uint8_t MallocOnFailure;
  uint8_t LockVirtualMemory;
  uint8_t pad_[3];
  int32_t NUMANode;                // -1 = not set
  uint32_t AllocationGranularity;  // a power of two, at least the page size
  uint32_t NumberOfRandomPools;
  uint32_t NumberOfFixedPools;
  uint32_t MaximumFixedAlloc;  // a multiple of 8
  uint32_t DesiredVMBlocks;
  uint64_t DesiredVMAddress;
};
static_assert(sizeof(QvNewConfig) == 40);

// The configuration a tape run uses: all flags off, NUMA not set, 64 KiB blocks, 128 random pools,
// 1028 fixed pools up to 512 bytes, `blocks` blocks (16384, or 6144 without options) wanted at
// `address` (0x10050000 when 0).
inline constexpr uint64_t QvNEW_RUN_ADDRESS = 0x10050000u;
inline constexpr uint32_t QvNEW_RUN_BLOCKS = 16384;
inline constexpr uint32_t QvNEW_RUN_BLOCKS_NO_OPRA = 6144;
QvNewConfig QvNewRunConfiguration(uint32_t blocks, uint64_t address);
// The defaults a freshly made heap carries.
QvNewConfig QvNewDefaultConfiguration();

// ---------------------------------------------------------------------------------------------
// One entry per block of the range; a zero entry is a free block.
struct CommitBlock {
  uint16_t poolIndex;  // fixed pool slot or random pool record; 0 for the heap's own arrays
  uint8_t kind;        // QvBLOCK_*
  uint8_t continues;   // 1 when the next block belongs to the same run
};
static_assert(sizeof(CommitBlock) == 4);

// ---------------------------------------------------------------------------------------------
// Random pool record (40 bytes). Blocks from memory start to pNextMax, back to back, each an 8-byte
// header (payload size, a multiple of 8; bit 0 set when free) and its payload; the bump area runs
// from pNextMax to the end of memory. Free payloads and the bump area are zero bytes.
struct RandomPool {
  uint32_t m_FreeBlocks;  // free blocks below pNextMax, plus one for the bump area
  uint32_t touched8;      // highest pNextMax - start ever reached, in 8-byte units: bytes above
                          // it were never written since the pool was added
  uint64_t m_FreeBytes;   // free payload bytes plus the bump area's bytes
  uint8_t* start;         // null when the record is empty
  uint8_t* pNextMax;
  uint8_t* end;

  static void Init(RandomPool* p, uint8_t* start, uint64_t size);
  // Carves a block of n bytes (rounded to 8) from the bump area, else first fit. Null when none.
  static void* Alloc(RandomPool* p, uint64_t n);
  // Returns a block; the payload size given back, 0 when the pointer is refused (silently).
  static uint64_t Return(RandomPool* p, void* ptr);
  static void Coalesce(RandomPool* p);
  static void Relocate(RandomPool* p, int64_t delta);
  // Checks the record against a walk of the headers: 0 when all agrees, else 1 to 4.
  static int Verify(RandomPool* p, QvNewMessagePrinter printer);
  // Allocated blocks and their payload bytes.
  static uint64_t CountAllocated(const RandomPool* p, uint64_t* count);
  // The pool's summary (detail: every block) to the printer, line by line.
  static void Print(const RandomPool* p, QvNewMessagePrinter printer, bool detail);
  // Summary and detail texts of the dumps.
  static void DumpSummary(const RandomPool* p, std::ostream& os);
  static void DumpDetail(const RandomPool* p, std::ostream& os);
};
static_assert(sizeof(void*) != 8 || sizeof(RandomPool) == 40, "pool record of the 64-bit heap image");

// ---------------------------------------------------------------------------------------------
// Fixed-size pool (80-byte slot of the fixed pool array). Its first word is reserved (zero): the
// slot carries no code pointer, so it stays valid at any address and in any process.
// A free slot's first 8 bytes link to the next free slot of its list; the rest of it is zero.
struct FixedSizePool {
  uint64_t reserved_;
  uint64_t dwBlockSize;   // slot size; 0 when the slot of the array is empty
  uint32_t allocated;     // slots handed out and not returned
  uint32_t touched;       // highest pNextMax - start ever reached: bytes above it were never
                          // written since the pool was added
  uint8_t* start;         // null when empty
  uint64_t memorySize;    // bytes committed when the pool was added
  uint8_t* pNextMax;      // bump pointer
  uint8_t* pEndOfMemory;  // end of the last whole slot
  uint8_t* pFreeList;     // first list
  uint8_t* pFreeList2;    // second list (slots of the pool's top part)
  FixedSizePool* next;    // next pool of the same size class

  uint64_t TotalSlots() const { return dwBlockSize ? (uint64_t)(pEndOfMemory - start) / dwBlockSize : 0; }

  // Takes a slot (first list, second list, bump area). Null when the pool has none.
  static void* Take(FixedSizePool* p);
  // Returns a slot; the slot size given back, 0 when refused (with a message through printer).
  static uint64_t Return(FixedSizePool* p, void* ptr, QvNewMessagePrinter printer);
  // Sorts one free list (list 0 = second list, 1 = first list) with a scratch buffer of capacity
  // addresses, lowering pNextMax over the nodes directly below it and dropping duplicates.
  static void SortFreeList(FixedSizePool* p, uint64_t* buf, uint64_t capacity, int list, QvNewMessagePrinter printer);
  // The free-list sort: quicksort with a cut-off of 17 elements, then one insertion-sort pass.
  static void SortAddresses(uint64_t* buf, uint64_t n);
  static void Relocate(FixedSizePool* p, int64_t delta);
  // Checks the pool and repairs what it can: 0 good, 1 accounting or bounds, 2 too many nodes in
  // both lists, 3 bad first list, 4 nodes missing.
  static int Verify(FixedSizePool* p, QvNewMessagePrinter printer);
  static void Print(const FixedSizePool* p, QvNewMessagePrinter printer, bool detail);
  static void DumpSummary(const FixedSizePool* p, std::ostream& os);
  static void DumpDetail(const FixedSizePool* p, std::ostream& os);
};
static_assert(sizeof(void*) != 8 || sizeof(FixedSizePool) == 80, "pool record of the 64-bit heap image");

// Cursor of the time-sliced trim and verification; the caller zeroes it before the first call.
struct QvNewCursor {
  uint32_t fixedResults;
  uint32_t randomResults;
  uint32_t furtherResults;
  uint32_t nextFixedSlot;
  uint32_t randomVisited;  // the timed verification uses it as the next random pool
  uint32_t list;           // 0 = second free list, 1 = first
  uint8_t done;
};

// Deadline of the timed operations: the second word, nanoseconds of CLOCK_MONOTONIC_RAW.
struct QvNewDeadline {
  uint64_t unused;
  uint64_t nanoseconds;
};
uint64_t QvNewMonotonicRawNanos();

// Visitor of ForEachFixedPool: (memory start, bytes, bytes above the bump pointer, user); true stops.
typedef bool (*QvNewFixedPoolVisitor)(void* start, uint64_t bytes, uint64_t bumpBytes, void* user);

// ---------------------------------------------------------------------------------------------
// The heap object (264 bytes; the layout is that of a heap image). It lives outside its range:
// `new QvNew` and QvNew::Create take it zeroed from the system allocator, never from a heap.
class QvNew {
 public:
  QvNew();
  virtual ~QvNew();  // shuts the heap down
  QvNew(const QvNew&) = delete;
  QvNew& operator=(const QvNew&) = delete;
  static void* operator new(size_t size);  // calloc; std::bad_alloc on failure
  static void operator delete(void* p);    // free

  // Zeroed, with the defaults; null when the system allocator fails. Destroy shuts down and frees.
  static QvNew* Create();
  static void Destroy(QvNew* h);

  // ---- range, blocks, virtual memory ----
  static bool Init(QvNew* h, uint32_t blocks, uint64_t address, int32_t numaNode);
  static void Shutdown(QvNew* h);
  static bool ReserveRange(QvNew* h, uint32_t blocks, uint64_t address, int32_t numaNode);
  static void* CommitBlocks(QvNew* h, uint64_t* size, uint64_t minimum, uint8_t kind, uint16_t pool);
  static uint32_t UncommitBlocks(QvNew* h, void* address);
  static uint32_t UncommitPool(QvNew* h, uint8_t kind, uint32_t pool);
  static int64_t FindFreeRun(QvNew* h, uint32_t count);
  static uint32_t FirstFreeBlock(QvNew* h);
  static void* VMAlloc(QvNew* h, void* address, uint64_t* size, uint32_t flags);
  static void VMRelease(QvNew* h, void* address, uint64_t size, uint32_t flags);
  static bool LockRange(QvNew* h, void* address, uint64_t size);
  static bool UnlockRange(QvNew* h, void* address, uint64_t size);
  static bool VMProtect(void* address, uint64_t size, QvVmAccess access);
  static uint64_t ReserveAuxRange(QvNew* h, uint32_t blocks, void* address);
  static void FreeStateImage(QvNew* h);
  static void Compact(QvNew* h, bool shrinkFixed);
  static void TrimTimed(QvNew* h, const QvNewDeadline* deadline, QvNewCursor* cursor);
  static void* MallocFallback(QvNew* h, uint64_t size);
  static uint64_t GetAllocTotals(QvNew* h, uint64_t* count);

  // ---- allocation ----
  // n up to 4 GiB - 1 (0 is served as 8 bytes); null when no pool can serve (or, with
  // MallocOnFailure, the standard allocator's block).
  static void* Alloc(QvNew* h, uint64_t n);
  // Gives p back; the slot or block size released, 0 when nothing was released.
  static uint64_t Free(QvNew* h, void* p);
  static void* AllocRandom(QvNew* h, uint64_t n);

  // ---- fixed pools ----
  static FixedSizePool* AddFixedPool(QvNew* h, uint64_t size);
  static void ReleaseFixedPool(QvNew* h, uint32_t slot);
  static FixedSizePool* UpdateClassCurrent(QvNew* h, uint32_t sizeClass);
  static void ShrinkFixedPool(QvNew* h, FixedSizePool* pool, int list);
  static void* MoveFixedAllocation(QvNew* h, void* p);

  // ---- random pools ----
  static bool AddRandomPool(QvNew* h, uint64_t size);
  static uint32_t ReleaseRandomPool(QvNew* h, uint32_t index);

  // ---- verification, dumps, search ----
  static void VerifyTotals(QvNew* h);
  static int Verify(QvNew* h);
  static uint32_t VerifyTimed(QvNew* h, const QvNewDeadline* deadline, QvNewCursor* cursor);
  static void Dump(QvNew* h, std::ostream& os, bool detail);
  static void DumpConfiguration(QvNew* h, std::ostream& os);
  static void DumpMemory(QvNew* h, std::ostream& os, bool listBlocks, uint32_t firstBlock, uint32_t endBlock);
  static void DumpFreeSpace(QvNew* h, std::ostream& os, bool detail);
  static void DumpRandomPools(QvNew* h, std::ostream& os, bool detail);
  static void DumpRandomPool(QvNew* h, std::ostream& os, uint32_t index, bool detail);
  static void DumpFixedPools(QvNew* h, std::ostream& os, bool detail);
  static void DumpFixedPool(QvNew* h, std::ostream& os, uint32_t index, bool detail);
  static void DumpFixedPoolsOfSize(QvNew* h, std::ostream& os, uint64_t size, bool detail);
  static void PrintAll(QvNew* h, bool detail);
  static void PrintConfiguration(QvNew* h);
  static void PrintMemory(QvNew* h, bool listBlocks, uint32_t firstBlock, uint32_t endBlock);
  static void PrintFreeSpace(QvNew* h, bool detail);
  static void PrintRandomPools(QvNew* h, bool detail);
  static void PrintRandomPool(QvNew* h, uint32_t index, bool detail);
  static void PrintFixedPools(QvNew* h, bool detail);
  static void PrintFixedPool(QvNew* h, uint32_t index, bool detail);
  static void PrintFixedPoolsOfSize(QvNew* h, uint64_t size, bool detail);
  static void* FindFixedBlock(QvNew* h, const void* data, uint64_t size, const void* after);
  static bool ForEachFixedPool(QvNew* h, uint64_t size, QvNewFixedPoolVisitor visitor, void* user);
  static uint64_t AllocationSize(QvNew* h, const void* p);

  // Releases that other threads queued for this heap (see QvNewRouteFree); returns how many.
  static uint32_t DrainRemoteReleases(QvNew* h);

  // ---- small helpers ----
  bool HasRange() const { return m_rangeStart != nullptr; }
  bool Contains(const void* p) const {
    return m_rangeStart != nullptr && (const uint8_t*)p >= m_rangeStart && (const uint8_t*)p < m_rangeEnd;
  }
  uint32_t GranularityShift() const { return (uint32_t)__builtin_ctz(m_config.AllocationGranularity); }
  uint32_t BlockOf(const void* p) const {
    return (uint32_t)((uint64_t)((const uint8_t*)p - m_rangeStart) >> GranularityShift());
  }
  uint32_t SizeClassCount() const { return m_config.MaximumFixedAlloc / 8; }

  // ---- fields (the order and offsets are those of a heap image) ----
  uint32_t m_numBlocks;
  uint32_t m_freeBlocks;
  uint32_t m_lowestFree;
  uint32_t pad0_;
  uint64_t m_netAllocBytes;
  uint64_t m_netAllocCount;
  uint32_t m_randomPoolsAllocated;
  uint32_t m_fixedPoolsAllocated;
  uint64_t m_reserved;  // this process's free-block index of the random pools (0 in a heap image)
  uint64_t m_auxRangeSize;
  uint64_t m_rangeSize;
  uint64_t m_commitArraySize;
  uint64_t m_fixedArraySize;
  uint64_t m_randomArraySize;
  uint8_t* m_auxRange;
  uint8_t* m_rangeStart;
  uint8_t* m_rangeEnd;
  uint64_t m_stateImageCapacity;
  uint8_t* m_stateImage;
  CommitBlock* m_commit;
  RandomPool* m_random;
  FixedSizePool* m_fixed;
  FixedSizePool** m_classLists;
  FixedSizePool** m_classCurrent;
  uint32_t m_nextFixedSlot;
  uint32_t pad1_;
  QvNewMessagePrinter m_print;
  QvNewErrorPrinter m_error;
  QvNewConfig m_config;
  QvVersion m_version;
  uint32_t m_spinLock;

  // The spin lock of multi-threaded heaps (compare-and-swap 0 -> 1, not recursive).
  void Lock();
  void Unlock();
};

// ---------------------------------------------------------------------------------------------
// Thread-local heap slots.
// g_QvNew: the heap of the tape run on this thread; the library's allocation operators serve from
// it while it has a range. g_AllocQvNew: the same heap while the run driver sets it up; Shutdown
// clears it.
extern __thread QvNew* g_QvNew;
extern __thread QvNew* g_AllocQvNew;

// Objects that outlive a run (process-wide singletons, threads, lazily built caches) must never come
// from a run's heap. Inside a system-allocator scope the operators use the system allocator even on
// a thread with a heap; scopes nest.
extern __thread uint32_t g_QvNewSystemScope;
class QvSystemAllocScope {
 public:
  QvSystemAllocScope() { ++g_QvNewSystemScope; }
  ~QvSystemAllocScope() { --g_QvNewSystemScope; }
  QvSystemAllocScope(const QvSystemAllocScope&) = delete;
  QvSystemAllocScope& operator=(const QvSystemAllocScope&) = delete;
};

// Requests a heap could not serve at all (no pool had room and no new pool could be committed):
// kept per thread for the last heap that refused one, so that the decoder can tell a run that
// ran out of heap from one whose tape is damaged (decoder/memory/QvRunMemory.h). Init and the
// image loader forget a heap's earlier record.
struct QvNewShortfall {
  const QvNew* heap;
  uint64_t count;       // requests refused since the heap was made or loaded
  uint64_t firstBytes;  // size of the first one (the cause; later ones follow from it)
  // The heap's net allocation totals when a request last made it compact (see AllocLocked): a
  // compaction is not repeated while they stand.
  uint64_t compactedAt;
  uint64_t compactedCount;
};
extern __thread QvNewShortfall g_QvNewShortfall;
void QvNewNoteShortfall(const QvNew* h, uint64_t bytes);
void QvNewForgetShortfall(const QvNew* h);

// The heap the operators serve this thread's allocations from, or null for the system allocator.
inline QvNew* QvNewOperatorHeap() {
  QvNew* h = g_QvNew;
  return (h != nullptr && h->m_rangeStart != nullptr && g_QvNewSystemScope == 0) ? h : nullptr;
}

// Routing behind the global operators. QvNewRouteAlloc serves from the thread's heap (see
// QvNewOperatorHeap) or the system allocator; null on failure (the operators turn it into
// std::bad_alloc). QvNewRouteFree routes by address: a pointer inside this thread's heap goes to it,
// a pointer inside another live heap is queued for that heap's thread (or released under the lock
// of a multi-threaded heap), and anything else goes to the system allocator.
void* QvNewRouteAlloc(size_t n);
void QvNewRouteFree(void* p);

// ---------------------------------------------------------------------------------------------
// Process-wide registry of the live heap ranges (the operators route releases by address).
inline constexpr uint32_t QvNEW_MAX_LIVE_HEAPS = 64;
inline constexpr uint32_t QvNEW_REMOTE_QUEUE = 256;
bool QvNewRegisterRange(QvNew* h);
void QvNewUnregisterRange(QvNew* h);
// The live heap whose range holds p, or null.
QvNew* QvNewFindLiveHeap(const void* p);
struct QvNewRegistryStats {
  uint32_t liveHeaps;
  uint64_t remoteQueued;   // releases queued for another thread's heap
  uint64_t remoteDropped;  // releases for another heap that found its queue full (leaked)
};
QvNewRegistryStats QvNewGetRegistryStats();

// Fills the standard library's lazily built process-wide caches (the classic locale's numeric
// facets) while no heap is active on the calling thread, so that no run heap ever holds them.
// The library's load hook calls it.
void QvWarmStdCaches();
