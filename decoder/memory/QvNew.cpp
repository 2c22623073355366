// QvNew heap: configuration, reserved range, commit block array, virtual memory, set-up and
// shut-down, compaction and trimming, printers and the spin lock.
#include "decoder/memory/QvNew.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/memory/QvNewInternal.h"
#include "decoder/memory/QvNewRandomIndex.h"
#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "decoder/runtime/QvNumText.h"

using namespace qvnew_detail;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(QvNew, m_numBlocks) == 8);
static_assert(offsetof(QvNew, m_netAllocBytes) == 24);
static_assert(offsetof(QvNew, m_randomPoolsAllocated) == 40);
static_assert(offsetof(QvNew, m_reserved) == 48);
static_assert(offsetof(QvNew, m_auxRangeSize) == 56);
static_assert(offsetof(QvNew, m_rangeSize) == 64);
static_assert(offsetof(QvNew, m_randomArraySize) == 88);
static_assert(offsetof(QvNew, m_auxRange) == 96);
static_assert(offsetof(QvNew, m_rangeStart) == 104);
static_assert(offsetof(QvNew, m_rangeEnd) == 112);
static_assert(offsetof(QvNew, m_stateImageCapacity) == 120);
static_assert(offsetof(QvNew, m_stateImage) == 128);
static_assert(offsetof(QvNew, m_commit) == 136);
static_assert(offsetof(QvNew, m_classCurrent) == 168);
static_assert(offsetof(QvNew, m_nextFixedSlot) == 176);
static_assert(offsetof(QvNew, m_print) == 184);
static_assert(offsetof(QvNew, m_error) == 192);
static_assert(offsetof(QvNew, m_config) == 200);
static_assert(offsetof(QvNew, m_version) == 240);
static_assert(offsetof(QvNew, m_spinLock) == 260);
#pragma GCC diagnostic pop
static_assert(sizeof(QvNew) == 264);
static_assert(alignof(QvNew) <= 8);

// ---------------------------------------------------------------------------------------------
// Printers

void QvNewDefaultMessagePrinter(const char* /*unit*/, int /*line*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void QvNewDefaultErrorPrinter(const char* unit, int line, int code) {
  printf("Error %d occurred in file %s at line %d", code, unit, line);
}

// ---------------------------------------------------------------------------------------------
// Configuration

QvNewConfig QvNewDefaultConfiguration() {
  QvNewConfig c{};
  c.MultiThreaded = 1;
  c.NUMANode = -1;
  c.AllocationGranularity = 65536;
  c.NumberOfRandomPools = 14;
  c.NumberOfFixedPools = 64;
  c.MaximumFixedAlloc = 256;
  c.DesiredVMBlocks = 16384;
  c.DesiredVMAddress = 0;
  return c;
}

QvNewConfig QvNewRunConfiguration(uint32_t blocks, uint64_t address) {
  QvNewConfig c{};
  c.NUMANode = -1;
  c.AllocationGranularity = 65536;
  c.NumberOfRandomPools = 128;
  c.NumberOfFixedPools = 1028;
  c.MaximumFixedAlloc = 512;
  c.DesiredVMBlocks = blocks;
  c.DesiredVMAddress = address != 0 ? address : QvNEW_RUN_ADDRESS;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Object life

QvNew::QvNew()
    : m_numBlocks(0),
      m_freeBlocks(0),
      m_lowestFree(0),
      pad0_(0),
      m_netAllocBytes(0),
      m_netAllocCount(0),
      m_randomPoolsAllocated(0),
      m_fixedPoolsAllocated(0),
      m_reserved(0),
      m_auxRangeSize(0),
      m_rangeSize(0),
      m_commitArraySize(0),
      m_fixedArraySize(0),
      m_randomArraySize(0),
      m_auxRange(nullptr),
      m_rangeStart(nullptr),
      m_rangeEnd(nullptr),
      m_stateImageCapacity(0),
      m_stateImage(nullptr),
      m_commit(nullptr),
      m_random(nullptr),
      m_fixed(nullptr),
      m_classLists(nullptr),
      m_classCurrent(nullptr),
      m_nextFixedSlot(0),
      pad1_(0),
      m_print(QvNewDefaultMessagePrinter),
      m_error(QvNewDefaultErrorPrinter),
      m_config(QvNewDefaultConfiguration()),
      m_version(g_QvHeapVersion),
      m_spinLock(0) {}

QvNew::~QvNew() { Shutdown(this); }

void* QvNew::operator new(size_t size) {
  void* p = calloc(1, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void QvNew::operator delete(void* p) { free(p); }

QvNew* QvNew::Create() {
  void* m = calloc(1, sizeof(QvNew));
  if (m == nullptr) return nullptr;
  return ::new (m) QvNew();
}

void QvNew::Destroy(QvNew* h) {
  if (h == nullptr) return;
  h->~QvNew();
  free(h);
}

void QvNew::Lock() {
  std::atomic_ref<uint32_t> word(m_spinLock);
  uint32_t expected = 0;
  while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) expected = 0;
}

void QvNew::Unlock() { std::atomic_ref<uint32_t>(m_spinLock).store(0, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------
// Virtual memory

static void NumaHook(QvNew* /*h*/, void* /*mapping*/, uint64_t /*size*/) {}

// Released spans up to this size keep their pages in memory (cleared where they hold data)
// rather than giving them all back to the kernel.
static constexpr uint64_t kDecommitInPlace = 8ull << 20;
// Released spans from this size on are cleared page by page.
static constexpr uint64_t kClearByPageFrom = 64ull << 10;

bool qvnew_detail::BytesAreZero(const uint8_t* p, uint64_t n) {
  static const uint8_t zeros[4096] = {};
  for (uint64_t done = 0; done < n; done += sizeof zeros) {
    const uint64_t k = n - done < sizeof zeros ? n - done : sizeof zeros;
    if (memcmp(p + done, zeros, k) != 0) return false;
  }
  return true;
}

static void GiveBack(uint8_t* p, uint64_t n, bool decommit) {
  // Locked pages cannot be given back: they are cleared by hand, as are pages that the system
  // cannot drop while they stay committed.
  if (!(decommit ? QvVmDecommit(p, n) : QvVmDiscard(p, n))) memset(p, 0, n);
}

// [p, p + n): whole pages. A page in memory stays there for whoever takes it next: cleared when
// it holds data, left alone when it holds only zeros (a page only read maps the system's shared
// zero page; a page written with zeros is ready as it is, and giving it back would only make the
// next owner fault it in again). A page that is not in memory (never touched, given back before,
// or out on swap) is given back with its neighbours of the same kind, without being touched.
static void ClearPages(uint8_t* p, uint64_t n, uint64_t page, bool decommit) {
  if (n > kDecommitInPlace) {
    GiveBack(p, n, decommit);
    return;
  }
  const uint64_t pages = n / page;
  uint8_t resident[kDecommitInPlace / 4096];
  if (pages > sizeof resident || !QvVmResidentPages(p, n, resident)) {
    memset(p, 0, n);
    return;
  }
  uint64_t run = 0;  // first page of the run to give back
  for (uint64_t i = 0; i < pages; ++i) {
    if (resident[i] == 0) continue;
    if (run < i) GiveBack(p + run * page, (i - run) * page, false);
    uint8_t* q = p + i * page;
    if (!BytesAreZero(q, page)) memset(q, 0, page);
    run = i + 1;
  }
  if (run < pages) GiveBack(p + run * page, (pages - run) * page, false);
}

void qvnew_detail::ClearReleased(void* address, uint64_t size, bool decommit) {
  uint8_t* const p = static_cast<uint8_t*>(address);
  const uint64_t page = QvVmPageSize();
  if (size < kClearByPageFrom || page < 64 || (page & (page - 1)) != 0) {
    memset(p, 0, size);
    return;
  }
  uint8_t* const first = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(p), page));
  uint8_t* const last = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p + size) / page * page);
  if (first >= last) {
    memset(p, 0, size);
    return;
  }
  if (first > p) memset(p, 0, (uint64_t)(first - p));
  if (p + size > last) memset(last, 0, (uint64_t)(p + size - last));
  ClearPages(first, (uint64_t)(last - first), page, decommit);
}

void* QvNew::VMAlloc(QvNew* h, void* address, uint64_t* size, uint32_t flags) {
  if (flags & QvVM_COMMIT) return QvVmCommit(address, *size) ? address : nullptr;
  // Mapping takes no heap lock: the kernel serialises mappings, and callers that hold the lock
  // (shrinking a pool, taking a state image) map their scratch memory through here.
  uint64_t step = h->m_config.AllocationGranularity ? h->m_config.AllocationGranularity : 65536;
  uint8_t* hint = (flags == QvVM_TOP_DOWN) ? nullptr : (uint8_t*)address;
  for (int tries = 0; tries < 1024; ++tries) {
    void* m = QvVmReserve(hint, *size);
    if (m != nullptr) {
      QVNEW_MSG(h, QVNEW_UNIT_CORE, "Allocated %s bytes at %p\n", UInt64ToCommaText(*size), m);
      NumaHook(h, m, *size);
      return m;
    }
    if (hint != nullptr) hint += step;
  }
  QVNEW_MSG(h, QVNEW_UNIT_CORE, "Error allocating virtual memory at %p, for size of %ld bytes.\n", (void*)hint,
            (long)*size);
  return nullptr;
}

void QvNew::VMRelease(QvNew* h, void* address, uint64_t size, uint32_t flags) {
  if (address == nullptr || size == 0) return;
  if (flags & QvVM_DECOMMIT) {
    // Zero the bytes; the mapping stays. Runs up to a few MiB keep the pages that hold data in
    // memory, cleared, for the pools that take them next (no page faults on reuse); larger runs
    // are dropped to the kernel, which hands back zero pages when they are touched again.
    ClearReleased(address, size, true);
    return;
  }
  QvVmRelease(address, size);
  QVNEW_MSG(h, QVNEW_UNIT_CORE, "Released %s bytes at %p\n", UInt64ToCommaText(size), address);
}

bool QvNew::LockRange(QvNew* h, void* address, uint64_t size) {
  if (!h->m_config.LockVirtualMemory) return true;
  return QvVmLock(address, size);
}

bool QvNew::UnlockRange(QvNew* h, void* address, uint64_t size) {
  if (!h->m_config.LockVirtualMemory) return true;
  return QvVmUnlock(address, size);
}

bool QvNew::VMProtect(void* address, uint64_t size, QvVmAccess access) { return QvVmProtect(address, size, access); }

uint64_t QvNew::ReserveAuxRange(QvNew* h, uint32_t blocks, void* address) {
  if (h->m_auxRange != nullptr) return h->m_auxRangeSize;
  uint64_t size = (uint64_t)blocks * h->m_config.AllocationGranularity;
  if (size == 0) return 0;
  void* m = VMAlloc(h, address, &size, QvVM_AUX);
  if (m == nullptr) return 0;
  h->m_auxRange = (uint8_t*)m;
  h->m_auxRangeSize = size;
  return size;
}

void QvNew::FreeStateImage(QvNew* h) {
  if (h->m_stateImage != nullptr) VMRelease(h, h->m_stateImage, h->m_stateImageCapacity, QvVM_UNMAP);
  h->m_stateImage = nullptr;
  h->m_stateImageCapacity = 0;
}

// ---------------------------------------------------------------------------------------------
// Range and commit block array

static bool GranularityValid(uint32_t g) {
  const uint64_t page = QvVmPageSize();
  return g != 0 && (g & (g - 1)) == 0 && g >= page && g <= (1u << 30);
}

bool QvNew::ReserveRange(QvNew* h, uint32_t blocks, uint64_t address, int32_t /*numaNode*/) {
  if (h->m_auxRange != nullptr) {
    VMRelease(h, h->m_auxRange, h->m_auxRangeSize, QvVM_UNMAP);
    h->m_auxRange = nullptr;
    h->m_auxRangeSize = 0;
  }
  uint32_t g = h->m_config.AllocationGranularity;
  if (!GranularityValid(g) || blocks == 0) return false;
  uint64_t size = RoundUp((uint64_t)g * blocks, 65536);
  if (size / g > 0xFFFFFFFFu) return false;
  bool topDown = h->m_config.TopDownDesired != 0;
  void* m = VMAlloc(h, topDown ? nullptr : (void*)(uintptr_t)address, &size, topDown ? QvVM_TOP_DOWN : QvVM_MAP);
  if (m == nullptr) return false;
  h->m_rangeStart = (uint8_t*)m;
  h->m_rangeEnd = (uint8_t*)m + size;
  h->m_rangeSize = size;
  h->m_numBlocks = (uint32_t)((size + g - 1) / g);
  if (!QvNewRegisterRange(h)) {
    // Without a registry entry the operators could not tell this heap's pointers from the system
    // allocator's: refuse the range.
    QvVmRelease(m, size);
    h->m_rangeStart = nullptr;
    h->m_rangeEnd = nullptr;
    h->m_rangeSize = 0;
    h->m_numBlocks = 0;
    return false;
  }
  return true;
}

uint32_t QvNew::FirstFreeBlock(QvNew* h) {
  if (h->m_commit == nullptr) return h->m_numBlocks;
  for (uint32_t i = h->m_lowestFree; i < h->m_numBlocks; ++i)
    if (h->m_commit[i].kind == QvBLOCK_FREE) return i;
  return h->m_numBlocks;
}

int64_t QvNew::FindFreeRun(QvNew* h, uint32_t count) {
  if (count == 0 || count > h->m_numBlocks || h->m_commit == nullptr) return -1;
  uint64_t i = h->m_lowestFree;
  while (i + count <= h->m_numBlocks) {
    uint32_t j = 0;
    while (j < count && h->m_commit[i + j].kind == QvBLOCK_FREE) ++j;
    if (j == count) return (int64_t)i;
    i += j + 1;  // past the committed block inside the candidate
  }
  return -1;
}

void* QvNew::CommitBlocks(QvNew* h, uint64_t* size, uint64_t minimum, uint8_t kind, uint16_t pool) {
  if (h->m_rangeStart == nullptr || size == nullptr) return nullptr;
  const uint32_t shift = h->GranularityShift();
  const uint64_t g = h->m_config.AllocationGranularity;
  uint64_t wanted = (*size + g - 1) >> shift;
  if (wanted == 0) wanted = 1;
  if (wanted > h->m_numBlocks) wanted = h->m_numBlocks;
  while (h->m_freeBlocks < wanted) {
    --wanted;
    if (wanted == 0 || (wanted << shift) < minimum) {
      QVNEW_ERR(h, QVNEW_UNIT_CORE, QvNEW_ERR_SOURCE_FAILED);
      return nullptr;
    }
  }
  if ((wanted << shift) < minimum) {  // the whole range cannot hold the minimum
    QVNEW_ERR(h, QVNEW_UNIT_CORE, QvNEW_ERR_SOURCE_FAILED);
    return nullptr;
  }
  int64_t first;
  if (kind == QvBLOCK_COMMIT_ARRAY) {
    first = 0;
    for (uint64_t i = 0; i < wanted; ++i)
      if (h->m_commit[i].kind != QvBLOCK_FREE) return nullptr;
  } else {
    first = FindFreeRun(h, (uint32_t)wanted);
    if (first < 0) {
      ReclaimFixedTails(h, (uint32_t)wanted);
      first = FindFreeRun(h, (uint32_t)wanted);
    }
    if (first < 0) {
      // Fragmented: a shorter run down to the minimum still serves the caller.
      uint64_t least = (minimum + g - 1) >> shift;
      if (least == 0) least = 1;
      if (least < wanted) {
        first = FindFreeRun(h, (uint32_t)least);
        if (first >= 0) wanted = least;
      }
    }
    if (first < 0) return nullptr;
  }
  uint8_t* address = h->m_rangeStart + ((uint64_t)first << shift);
  *size = wanted << shift;
  VMAlloc(h, address, size, QvVM_COMMIT);
  LockRange(h, address, *size);
  for (uint64_t i = 0; i < wanted; ++i) {
    CommitBlock& e = h->m_commit[first + i];
    e.poolIndex = pool;
    e.kind = kind;
    e.continues = (i + 1 < wanted) ? 1 : 0;
  }
  h->m_freeBlocks -= (uint32_t)wanted;
  if ((uint64_t)first == h->m_lowestFree) h->m_lowestFree = FirstFreeBlock(h);
  return address;
}

uint32_t QvNew::UncommitBlocks(QvNew* h, void* address) { return UncommitRun(h, address, kZeroWholeRun); }

uint32_t qvnew_detail::UncommitRun(QvNew* h, void* address, uint64_t zeroBytes) {
  if (!h->Contains(address) || h->m_commit == nullptr) return 0;
  const uint32_t shift = h->GranularityShift();
  uint64_t offset = (uint64_t)((uint8_t*)address - h->m_rangeStart);
  if (offset & (h->m_config.AllocationGranularity - 1)) return 0;
  uint32_t b = (uint32_t)(offset >> shift);
  if (h->m_commit[b].kind == QvBLOCK_FREE) return 0;
  if (b > 0) h->m_commit[b - 1].continues = 0;  // the run before ends here
  uint32_t count = 0;
  uint32_t i = b;
  bool more;
  do {
    more = h->m_commit[i].continues != 0;
    h->m_commit[i] = CommitBlock{0, 0, 0};
    if (i < h->m_lowestFree) h->m_lowestFree = i;
    ++count;
    ++i;
  } while (more && i < h->m_numBlocks);
  h->m_freeBlocks += count;
  uint64_t bytes = (uint64_t)count << shift;
  if (zeroBytes < bytes) bytes = zeroBytes;
  if (bytes > 0) QvNew::VMRelease(h, address, bytes, QvVM_DECOMMIT);
  return count;
}

uint32_t QvNew::UncommitPool(QvNew* h, uint8_t kind, uint32_t pool) {
  return UncommitPoolRun(h, kind, pool, kZeroWholeRun);
}

uint32_t qvnew_detail::UncommitPoolRun(QvNew* h, uint8_t kind, uint32_t pool, uint64_t zeroBytes) {
  uint8_t* start = nullptr;
  uint8_t wantKind;
  if (kind == QvBLOCK_FIXED_POOL) {
    if (h->m_fixed == nullptr || pool >= h->m_config.NumberOfFixedPools) return 0;
    start = h->m_fixed[pool].start;
    wantKind = QvBLOCK_FIXED_POOL;
  } else {
    if (h->m_random == nullptr || pool >= h->m_config.NumberOfRandomPools) return 0;
    start = h->m_random[pool].start;
    wantKind = QvBLOCK_RANDOM_POOL;
  }
  if (start == nullptr || !h->Contains(start)) return 0;
  // Give back only a run that really belongs to this pool.
  const CommitBlock& e = h->m_commit[h->BlockOf(start)];
  if (e.kind != wantKind || e.poolIndex != pool) return 0;
  return UncommitRun(h, start, zeroBytes);
}

void qvnew_detail::ReclaimFixedTails(QvNew* h, uint32_t wanted) {
  if (h->m_fixed == nullptr) return;
  const uint64_t g = h->m_config.AllocationGranularity;
  for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i) {
    FixedSizePool* p = &h->m_fixed[i];
    if (p->start == nullptr || p->dwBlockSize == 0 || p->pNextMax >= p->pEndOfMemory) continue;
    uint8_t* runEnd = p->start + RoundUp((uint64_t)(p->pEndOfMemory - p->start), g);
    uint8_t* firstFree = p->start + RoundUp((uint64_t)(p->pNextMax - p->start), g);
    // The granule that holds the pool's start stays: the pool keeps a run and its place in its
    // class list, so a later release of the pool gives back only its own blocks.
    if (firstFree < p->start + g) firstFree = p->start + g;
    if (firstFree >= runEnd) continue;
    const CommitBlock& e = h->m_commit[h->BlockOf(firstFree)];
    if (e.kind != QvBLOCK_FIXED_POOL || e.poolIndex != i) continue;
    uint64_t k = (uint64_t)(runEnd - firstFree) / g;
    p->pEndOfMemory = p->start + (uint64_t)(firstFree - p->start) / p->dwBlockSize * p->dwBlockSize;
    QVNEW_MSG(h, QVNEW_UNIT_CORE, "QvNew, Shrinking fixedBlock (%ld)  at %p by %ld bytes\n", (long)p->dwBlockSize,
              (void*)p->start, (long)(k * g));
    // Only what the pool ever wrote above firstFree needs clearing.
    uint64_t keep = (uint64_t)(firstFree - p->start);
    uint64_t written = p->touched > keep ? p->touched - keep : 0;
    if (p->touched > keep) p->touched = (uint32_t)keep;
    UncommitRun(h, firstFree, written);
    QVNEW_ERR(h, QVNEW_UNIT_CORE, QvNEW_ERR_TAIL_RECLAIMED);
    if (k > wanted) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Set-up and shut-down

static void UndoRange(QvNew* h) {
  QvNewUnregisterRange(h);
  QvVmRelease(h->m_rangeStart, h->m_rangeSize);
  h->m_rangeStart = nullptr;
  h->m_rangeEnd = nullptr;
  h->m_rangeSize = 0;
  h->m_numBlocks = 0;
  h->m_freeBlocks = 0;
  h->m_lowestFree = 0;
  h->m_commit = nullptr;
  h->m_random = nullptr;
  h->m_fixed = nullptr;
  h->m_classLists = nullptr;
  h->m_classCurrent = nullptr;
  h->m_commitArraySize = h->m_randomArraySize = h->m_fixedArraySize = 0;
}

bool QvNew::Init(QvNew* h, uint32_t blocks, uint64_t address, int32_t numaNode) {
  if (h == nullptr || h->m_rangeStart != nullptr) return false;
  const QvNewConfig& c = h->m_config;
  // Pool indexes are 16-bit in the commit block entries.
  if (c.NumberOfFixedPools > 65536 || c.NumberOfRandomPools > 65536) return false;
  QvNewForgetShortfall(h);
  if (!ReserveRange(h, blocks, address, numaNode)) return false;
  h->m_freeBlocks = h->m_numBlocks;
  h->m_lowestFree = 0;
  h->m_netAllocBytes = 0;
  h->m_netAllocCount = 0;
  h->m_randomPoolsAllocated = 0;
  h->m_fixedPoolsAllocated = 0;
  h->m_nextFixedSlot = 0;
  // The commit block array describes itself: point at it before committing it.
  h->m_commit = (CommitBlock*)h->m_rangeStart;
  uint64_t size = (uint64_t)h->m_numBlocks * sizeof(CommitBlock);
  if (CommitBlocks(h, &size, size, QvBLOCK_COMMIT_ARRAY, 0) == nullptr) {
    QVNEW_MSG(h, QVNEW_UNIT_CORE, "Error allocate VM Blocks for CommitBlock array\n");
    UndoRange(h);
    return false;
  }
  h->m_commitArraySize = size;
  if (c.NumberOfRandomPools > 0) {
    size = RoundUp((uint64_t)c.NumberOfRandomPools * sizeof(RandomPool), c.AllocationGranularity);
    void* m = CommitBlocks(h, &size, size, QvBLOCK_RANDOM_ARRAY, 0);
    if (m == nullptr) {
      QVNEW_MSG(h, QVNEW_UNIT_CORE, "Error allocate VM Blocks for Random Pool array\n");
      UndoRange(h);
      return false;
    }
    h->m_random = (RandomPool*)m;  // fresh memory of a new range: every record reads as zero
    h->m_randomArraySize = size;
  }
  if (c.NumberOfFixedPools > 0) {
    uint64_t classes = h->SizeClassCount();
    uint64_t bytes = (uint64_t)c.NumberOfFixedPools * sizeof(FixedSizePool) + 2 * classes * sizeof(void*);
    size = RoundUp(bytes, c.AllocationGranularity);
    void* m = CommitBlocks(h, &size, size, QvBLOCK_FIXED_ARRAY, 0);
    if (m == nullptr) {
      QVNEW_MSG(h, QVNEW_UNIT_CORE, "Error allocate VM Blocks for Fixed Pool Slots\n");
      QVNEW_MSG(h, QVNEW_UNIT_CORE, "Error initialized fixed size pools\n");
      UndoRange(h);
      return false;
    }
    // Fresh memory of a new range: every slot is an empty pool and both tables are clear.
    h->m_fixed = (FixedSizePool*)m;
    h->m_classLists = (FixedSizePool**)(h->m_fixed + c.NumberOfFixedPools);
    h->m_classCurrent = h->m_classLists + classes;
    h->m_fixedArraySize = size;
  }
  return true;
}

void QvNew::Shutdown(QvNew* h) {
  if (h == nullptr) return;
  FreeStateImage(h);
  if (h->m_rangeStart == nullptr) {
    RandomIndexDestroy(h);
    if (h->m_auxRange != nullptr) {
      VMRelease(h, h->m_auxRange, h->m_auxRangeSize, QvVM_UNMAP);
      h->m_auxRange = nullptr;
      h->m_auxRangeSize = 0;
    }
    return;
  }
  {
    LockGuard lock(h);
    DrainRemoteLocked(h, true);
    // Everything goes with the range a moment later: no need to zero what is given back.
    if (h->m_fixed != nullptr) {
      for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i)
        if (h->m_fixed[i].start != nullptr) ReleaseFixedPoolLocked(h, i, false);
      UncommitRun(h, h->m_fixed, 0);
    }
    if (h->m_random != nullptr) {
      for (uint32_t i = h->m_config.NumberOfRandomPools; i-- > 0;)
        if (h->m_random[i].start != nullptr) ReleaseRandomPoolLocked(h, i, false);
      UncommitRun(h, h->m_random, 0);
    }
    QvNewUnregisterRange(h);
    uint8_t* start = h->m_rangeStart;
    // The commit block array goes with the range.
    VMRelease(h, start, h->m_rangeSize, QvVM_UNMAP);
    // The range start is cleared; its end and size stay, so a stale pointer of this heap that is
    // released later is recognised and never handed to the system allocator.
    h->m_rangeStart = nullptr;
    h->m_commit = nullptr;
    h->m_random = nullptr;
    h->m_fixed = nullptr;
    h->m_classLists = nullptr;
    h->m_classCurrent = nullptr;
    h->m_freeBlocks = 0;
    h->m_lowestFree = 0;
    RandomIndexDestroy(h);
    if (g_AllocQvNew == h) g_AllocQvNew = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Compaction and trimming

void QvNew::Compact(QvNew* h, bool shrinkFixed) {
  if (h == nullptr || h->m_rangeStart == nullptr) return;
  LockGuard lock(h);
  CompactLocked(h, shrinkFixed);
}

void qvnew_detail::CompactLocked(QvNew* h, bool shrinkFixed) {
  DrainRemoteLocked(h, false);
  if (h->m_random != nullptr) {
    uint32_t i = 0;
    while (i < h->m_randomPoolsAllocated) {
      RandomPool* p = &h->m_random[i];
      RandomPool::Coalesce(p);
      RandomIndexForget(h, i);
      // A released record takes the last live one, which is then looked at in its new place.
      if (p->pNextMax == p->start)
        ReleaseRandomPoolLocked(h, i);
      else
        ++i;
    }
  }
  if (h->m_fixed != nullptr) {
    for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i) {
      FixedSizePool* p = &h->m_fixed[i];
      if (p->start == nullptr) continue;
      if (p->allocated == 0) {
        ReleaseFixedPoolLocked(h, i);
      } else if (shrinkFixed) {
        QvNew::ShrinkFixedPool(h, p, 0);
        QvNew::ShrinkFixedPool(h, p, 1);
      }
    }
  }
}

uint64_t QvNewMonotonicRawNanos() { return QvMonotonicRawNs(); }

static bool DeadlinePassed(const QvNewDeadline* d) { return QvNewMonotonicRawNanos() >= d->nanoseconds; }

void QvNew::TrimTimed(QvNew* h, const QvNewDeadline* deadline, QvNewCursor* cursor) {
  if (h == nullptr || cursor == nullptr || deadline == nullptr || cursor->done) return;
  if (h->m_rangeStart == nullptr) {
    cursor->done = 1;
    return;
  }
  LockGuard lock(h);
  // Random pools from the highest not yet visited downwards.
  while (h->m_random != nullptr && cursor->randomVisited < h->m_randomPoolsAllocated) {
    uint32_t i = h->m_randomPoolsAllocated - 1 - cursor->randomVisited;
    RandomPool* p = &h->m_random[i];
    RandomPool::Coalesce(p);
    RandomIndexForget(h, i);
    if (p->pNextMax == p->start)
      ReleaseRandomPoolLocked(h, i);  // the last (visited) record moves into i: the count says it
    else
      ++cursor->randomVisited;
    if (DeadlinePassed(deadline)) return;
  }
  if (h->m_fixed != nullptr) {
    while (cursor->nextFixedSlot < h->m_config.NumberOfFixedPools) {
      uint32_t i = cursor->nextFixedSlot++;
      FixedSizePool* p = &h->m_fixed[i];
      if (p->start != nullptr) {
        ShrinkFixedPool(h, p, cursor->list ? 1 : 0);
        if (p->allocated == 0) ReleaseFixedPoolLocked(h, i);
      }
      if (DeadlinePassed(deadline)) return;
    }
  }
  if (cursor->list == 0) {
    cursor->list = 1;
    cursor->nextFixedSlot = 0;
  } else {
    cursor->done = 1;
  }
}

void* QvNew::MallocFallback(QvNew* h, uint64_t size) {
  void* p = malloc(size ? size : 1);
  QVNEW_MSG(h, QVNEW_UNIT_CORE, "Could not allocate memory, resorting to malloc, which returned %p size %d\n", p,
            (int)size);
  return p;
}

uint64_t QvNew::GetAllocTotals(QvNew* h, uint64_t* count) {
  if (h->m_rangeStart != nullptr) {
    LockGuard lock(h);
    DrainRemoteLocked(h, false);
  }
  if (count != nullptr) *count = h->m_netAllocCount;
  return h->m_netAllocBytes;
}
