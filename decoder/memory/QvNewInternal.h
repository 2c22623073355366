// Internal helpers of the QvNew units (not for callers outside decoder/memory).
#pragma once

#include <cstring>

#include "decoder/memory/QvNew.h"

// Source unit names the printers receive.
#define QVNEW_UNIT_CORE "QvNew"
#define QVNEW_UNIT_FIXED "QvNew_FixedPool"
#define QVNEW_UNIT_RANDOM "QvNew_RandomPool"
#define QVNEW_UNIT_STATE "QvNew_State"
#define QVNEW_UNIT_UTILS "QvNew_Utils"

// Reports through the heap's printers, only with TraceEnabled.
#define QVNEW_MSG(h, unit, ...)                                                                           \
  do {                                                                                                    \
    if ((h)->m_config.TraceEnabled && (h)->m_print != nullptr) (h)->m_print(unit, __LINE__, __VA_ARGS__); \
  } while (0)
#define QVNEW_ERR(h, unit, code)                                                                     \
  do {                                                                                               \
    if ((h)->m_config.TraceEnabled && (h)->m_error != nullptr) (h)->m_error(unit, __LINE__, (code)); \
  } while (0)
// Reports through a printer that may be null.
#define QVNEW_PRINT(printer, unit, ...)                               \
  do {                                                                \
    if ((printer) != nullptr) (printer)(unit, __LINE__, __VA_ARGS__); \
  } while (0)

namespace qvnew_detail {

// Holds the heap's spin lock for a scope when the heap is multi-threaded.
class LockGuard {
 public:
  explicit LockGuard(QvNew* h) : h_(h), locked_(h->m_config.MultiThreaded != 0) {
    if (locked_) h_->Lock();
  }
  ~LockGuard() {
    if (locked_) h_->Unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  QvNew* h_;
  bool locked_;
};

// The heap's message printer when TraceEnabled is on, else null.
inline QvNewMessagePrinter TracePrinter(const QvNew* h) { return h->m_config.TraceEnabled ? h->m_print : nullptr; }

inline uint64_t RoundUp(uint64_t v, uint64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

// ---------------------------------------------------------------------------------------------
// The fixed pools' slot operations, inline: they are most of every allocation and release.

// Whether off is a whole number of bs-byte slots (bs a multiple of 8, off below 4 GiB). Slot
// sizes up to 1 KiB are checked by multiplying with a reciprocal (Lemire's test) rather than by
// dividing.
struct SlotReciprocals {
  static constexpr uint32_t kCount = 129;  // 8-byte units of a slot, 0 .. 128
  uint64_t m[kCount];
  constexpr SlotReciprocals() : m() {
    for (uint32_t k = 1; k < kCount; ++k) m[k] = ~(uint64_t)0 / k + 1;  // 0 for k = 1: all divide
  }
};
inline constexpr SlotReciprocals kSlotReciprocals{};
inline bool SlotAligned(uint64_t off, uint64_t bs) {
  const uint64_t k = bs >> 3;
  if ((bs & 7) == 0 && k - 1 < SlotReciprocals::kCount - 1) {
    const uint64_t m = kSlotReciprocals.m[k];
    return (off & 7) == 0 && (uint64_t)(uint32_t)(off >> 3) * m <= m - 1;
  }
  return bs != 0 && (uint32_t)off % (uint32_t)bs == 0;
}

inline uint8_t*& SlotLink(uint8_t* slot) { return *(uint8_t**)slot; }

// a when pick is true, else b, without a branch: for choices that change from call to call,
// where a mispredicted branch costs more than both sides.
template <typename T>
__attribute__((always_inline)) inline T* Select(bool pick, T* a, T* b) {
#if defined(__x86_64__) || defined(__i386__)
  const uintptr_t k = pick;
  __asm__("test %2, %2\n\tcmovne %1, %0" : "+r"(b) : "r"(a), "r"(k) : "cc");
  return b;
#else
  const uintptr_t m = (uintptr_t)0 - (uintptr_t)pick;
  return (T*)(((uintptr_t)a & m) | ((uintptr_t)b & ~m));
#endif
}

// 16 zero bytes at p (8-aligned), one vector store.
typedef uint64_t QvZeroVector __attribute__((vector_size(16), aligned(8), may_alias));
__attribute__((always_inline)) inline void Zero16(uint8_t* p) { *(QvZeroVector*)p = QvZeroVector{0, 0}; }

// The largest slot the inline clearing covers (the run configuration's largest class).
inline constexpr uint64_t kInlineClearMax = 512;

// Clears a slot of 8 to kInlineClearMax bytes (a multiple of 8, 8-aligned). Slot sizes change from
// one call to the next, so the clearing takes few size-dependent branches: a slot of up to 64
// bytes with four 16-byte stores whose places are clamped to the slot (some overlap), a larger one
// with 64-byte chunks, the last of them ending at the slot's end.
__attribute__((always_inline)) inline void ZeroSmallSlot(uint8_t* q, uint64_t bs) {
  if (__builtin_expect(bs < 16, 0)) {
    std::memset(q, 0, 8);
    std::memset(q + bs - 8, 0, 8);
  } else if (bs <= 64) {
    const uint64_t last = bs - 16;
    Zero16(q);
    Zero16(q + (last < 16 ? last : 16));
    Zero16(q + (last < 32 ? last : 32));
    Zero16(q + last);
  } else {
    uint8_t* const tail = q + bs - 64;
    for (uint8_t* c = q; c < tail; c += 64) {
      Zero16(c);
      Zero16(c + 16);
      Zero16(c + 32);
      Zero16(c + 48);
      __asm__("" : : "r"(c));  // stays a run of stores, not a call
    }
    Zero16(tail);
    Zero16(tail + 16);
    Zero16(tail + 32);
    Zero16(tail + 48);
  }
}

// Clears a slot of any size (a multiple of 8 bytes, 8-aligned).
inline void ZeroSlot(uint8_t* q, uint64_t bs) {
  if (__builtin_expect(bs <= kInlineClearMax, 1))
    ZeroSmallSlot(q, bs);
  else
    std::memset(q, 0, bs);
}

// Takes a slot (first list, second list, bump area). Null when the pool has none.
inline void* TakeSlot(FixedSizePool* p) {
  uint8_t* slot;
  if (p->pFreeList != nullptr) {
    slot = p->pFreeList;
    p->pFreeList = SlotLink(slot);
    SlotLink(slot) = nullptr;
  } else if (p->pFreeList2 != nullptr) {
    slot = p->pFreeList2;
    p->pFreeList2 = SlotLink(slot);
    SlotLink(slot) = nullptr;
  } else if (p->pNextMax < p->pEndOfMemory) {
    slot = p->pNextMax;
    p->pNextMax += p->dwBlockSize;
    uint32_t reach = (uint32_t)(p->pNextMax - p->start);
    if (reach > p->touched) p->touched = reach;
  } else {
    return nullptr;
  }
  p->allocated += 1;
  return slot;
}

// Puts a cleared slot on its free list: the second list for the pool's top part (its last
// 65,536 slots, at most half the pool), else the first.
inline void PushFree(FixedSizePool* p, uint8_t* q, uint64_t bs) {
  const uint64_t span = (uint64_t)(p->pEndOfMemory - p->start);
  uint64_t top = bs * 65536;
  if (top > span / 2) top = span / 2;
  uint8_t*& head = q >= p->pEndOfMemory - top ? p->pFreeList2 : p->pFreeList;
  SlotLink(q) = head;
  head = q;
}

// FixedSizePool::Return: the checks, the messages of refused releases and the rare cases (the
// pool's last slot in use, the slot below the bump pointer).
uint64_t ReturnSlotSlow(FixedSizePool* p, void* ptr, QvNewMessagePrinter printer);

// Returns a slot: the usual release inline, anything else through ReturnSlotSlow.
inline uint64_t ReturnSlot(FixedSizePool* p, void* ptr, QvNewMessagePrinter printer) {
  uint8_t* q = (uint8_t*)ptr;
  const uint64_t bs = p->dwBlockSize;
  const uint64_t off = (uint64_t)(q - p->start), span = (uint64_t)(p->pNextMax - p->start);
  if (p->start == nullptr || off >= span || span - off <= bs || p->allocated <= 1 || !SlotAligned(off, bs))
    return ReturnSlotSlow(p, ptr, printer);
  p->allocated -= 1;
  ZeroSlot(q, bs);
  PushFree(p, q, bs);
  return bs;
}

// The operations below expect the caller to hold the heap's lock (when it has one).
void* AllocLocked(QvNew* h, uint64_t n);
uint64_t FreeLocked(QvNew* h, void* p);
void* AllocRandomStage(QvNew* h, uint64_t s);
// zeroFill false: the blocks are about to be unmapped with the whole range (Shutdown).
void ReleaseFixedPoolLocked(QvNew* h, uint32_t slot, bool zeroFill = true);
uint32_t ReleaseRandomPoolLocked(QvNew* h, uint32_t index, bool zeroFill = true);
// Uncommits the run at address, zeroing its first zeroBytes bytes (all of it for ~0): callers
// that know the rest was never written since it was committed pass less.
inline constexpr uint64_t kZeroWholeRun = ~(uint64_t)0;
uint32_t UncommitRun(QvNew* h, void* address, uint64_t zeroBytes);
uint32_t UncommitPoolRun(QvNew* h, uint8_t kind, uint32_t pool, uint64_t zeroBytes);
void ReclaimFixedTails(QvNew* h, uint32_t wanted);
// QvNew::Compact with the lock held.
void CompactLocked(QvNew* h, bool shrinkFixed);

// Makes the bytes of memory given back to a pool or to the heap read as zero again, writing only
// where that is needed. Short spans are cleared in place. In longer ones, a page in memory stays
// there for the next owner, cleared when it holds a byte that is not zero; a page that is not in
// memory (never touched, given back before, out on swap) is given back to the system untouched
// and reads as zero when touched again; partial pages at either end are cleared in place. Spans
// above a few MiB are given back whole.
// decommit: the span leaves its pool (the heap commits it again before it is used); else it
// stays inside a live pool and must stay committed.
void ClearReleased(void* address, uint64_t size, bool decommit = false);
// Whether the n bytes at p are all zero.
bool BytesAreZero(const uint8_t* p, uint64_t n);
// Every live random pool is in records 0 .. m_randomPoolsAllocated - 1.
inline bool RandomRecordsValid(const QvNew* h) { return h->m_random != nullptr; }
// Applies the releases that other threads queued for this heap (the caller owns the heap).
uint32_t DrainRemoteLocked(QvNew* h, bool discard);

}  // namespace qvnew_detail
