// Heap state image: saving, loading with validation, and moving the heap's pointers.
#include "decoder/memory/QvNewState.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "decoder/memory/QvLZ.h"
#include "decoder/memory/QvNewInternal.h"
#include "decoder/memory/QvNewRandomIndex.h"
#include "decoder/platform/QvFile.h"
#include "decoder/platform/QvVirtualMemory.h"

using namespace qvnew_detail;

namespace {

// The result of this thread's latest load. Fail sets it on every refusal, and a successful
// LoadImageBlocks resets it to OK. A success of LoadStateImage therefore leaves OK behind through
// that call.
thread_local QvNewLoadError t_lastLoadError = QvNEW_LOAD_OK;

// Offsets of the heap object image (the fields of QvNew).
enum : uint32_t {
  // Byte offsets into the heap object image, which is a raw copy of QvNew. Word 0 is not listed:
  // saving zeroes it and loading keeps the live object's own first 8 bytes. The static_asserts
  // below tie each offset to the real layout, so a moved field stops the build instead of silently
  // changing the image format.
  kOffBlocks = 8,
  kOffFree = 12,
  kOffLowestFree = 16,
  kOffRandomAllocated = 40,
  kOffFixedAllocated = 44,
  kOffReserved = 48,
  kOffAuxSize = 56,
  kOffRangeSize = 64,
  kOffCommitSize = 72,
  kOffFixedArraySize = 80,
  kOffRandomArraySize = 88,
  kOffAuxRange = 96,
  kOffRangeStart = 104,
  kOffRangeEnd = 112,
  kOffImageCapacity = 120,
  kOffImage = 128,
  kOffCommit = 136,
  kOffRandom = 144,
  kOffFixed = 152,
  kOffClassLists = 160,
  kOffClassCurrent = 168,
  kOffNextFixedSlot = 176,
  kOffPrint = 184,
  kOffError = 192,
  kOffNuma = 208,
  kOffGranularity = 212,
  kOffRandomPools = 216,
  kOffFixedPools = 220,
  kOffMaxFixed = 224,
  kOffSpinLock = 260,
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(QvNew, m_numBlocks) == kOffBlocks);
static_assert(offsetof(QvNew, m_freeBlocks) == kOffFree);
static_assert(offsetof(QvNew, m_lowestFree) == kOffLowestFree);
static_assert(offsetof(QvNew, m_randomPoolsAllocated) == kOffRandomAllocated);
static_assert(offsetof(QvNew, m_fixedPoolsAllocated) == kOffFixedAllocated);
static_assert(offsetof(QvNew, m_auxRangeSize) == kOffAuxSize);
static_assert(offsetof(QvNew, m_rangeSize) == kOffRangeSize);
static_assert(offsetof(QvNew, m_commitArraySize) == kOffCommitSize);
static_assert(offsetof(QvNew, m_fixedArraySize) == kOffFixedArraySize);
static_assert(offsetof(QvNew, m_randomArraySize) == kOffRandomArraySize);
static_assert(offsetof(QvNew, m_auxRange) == kOffAuxRange);
static_assert(offsetof(QvNew, m_rangeStart) == kOffRangeStart);
static_assert(offsetof(QvNew, m_rangeEnd) == kOffRangeEnd);
static_assert(offsetof(QvNew, m_stateImageCapacity) == kOffImageCapacity);
static_assert(offsetof(QvNew, m_stateImage) == kOffImage);
static_assert(offsetof(QvNew, m_commit) == kOffCommit);
static_assert(offsetof(QvNew, m_random) == kOffRandom);
static_assert(offsetof(QvNew, m_fixed) == kOffFixed);
static_assert(offsetof(QvNew, m_classLists) == kOffClassLists);
static_assert(offsetof(QvNew, m_classCurrent) == kOffClassCurrent);
static_assert(offsetof(QvNew, m_nextFixedSlot) == kOffNextFixedSlot);
static_assert(offsetof(QvNew, m_print) == kOffPrint);
static_assert(offsetof(QvNew, m_reserved) == kOffReserved);
static_assert(offsetof(QvNew, m_error) == kOffError);
static_assert(offsetof(QvNew, m_config) + offsetof(QvNewConfig, NUMANode) == kOffNuma);
static_assert(offsetof(QvNew, m_config) + offsetof(QvNewConfig, AllocationGranularity) == kOffGranularity);
static_assert(offsetof(QvNew, m_config) + offsetof(QvNewConfig, NumberOfRandomPools) == kOffRandomPools);
static_assert(offsetof(QvNew, m_config) + offsetof(QvNewConfig, NumberOfFixedPools) == kOffFixedPools);
static_assert(offsetof(QvNew, m_config) + offsetof(QvNewConfig, MaximumFixedAlloc) == kOffMaxFixed);
static_assert(offsetof(QvNew, m_spinLock) == kOffSpinLock);
#pragma GCC diagnostic pop
// The object image is exactly sizeof(QvNew) bytes. Both memcpy's of the object and the loader's
// size check depend on this.
static_assert(sizeof(QvNew) == QvNEW_OBJECT_IMAGE_SIZE);
// The word behind `allocated` of a fixed slot and behind m_FreeBlocks of a random record: how far
// the pool ever wrote (fixed: bytes; random: 8-byte units), 0 in heaps that do not track it.
constexpr uint32_t kFixedTouchedOffset = 20;
// The loader reads this word straight from the record bytes. For a random record the value counts
// 8-byte units, so 100 means 800 bytes written.
constexpr uint32_t kRandomTouchedOffset = 4;
// Record strides in the image are these sizes. Both the pointer checks and the array-size checks
// multiply pool counts by them.
static_assert(sizeof(FixedSizePool) == 80 && sizeof(RandomPool) == 40);

// Largest range an image may ask for.
constexpr uint64_t kMaxRangeBytes = 1ull << 36;

// Image bytes follow a caller header of any length, so a field need not be aligned. Reading
// through memcpy avoids misaligned loads.
inline uint32_t Rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Records the error for QvNewLastLoadError and hands it back, so a failure path can set it and
// return in one step.
QvNewLoadError Fail(QvNewLoadError e) {
  t_lastLoadError = e;
  return e;
}

// What the loader knows of the saved heap before it touches the live one.
struct Saved {
  // Copied out of the image and checked by ReadSaved before the live heap object is changed.
  // Nothing here is trusted until then.
  uint32_t blocks, freeBlocks, lowestFree, randomAllocated, fixedAllocated, nextFixedSlot;
  uint32_t g, randomPools, fixedPools, maxFixed, classes;
  int32_t numa;
  uint64_t rangeSize, start, end, commit, random, fixed, classLists, classCurrent;
  const uint8_t* records;  // first block record
  uint64_t recordBytes;    // bytes from there to the image's end
};

// Block records, parsed: the commit entries and where each block's data lies.
struct Records {
  CommitBlock* entries = nullptr;
  uint64_t* offsets = nullptr;  // data offset from Saved::records (committed blocks)
  // Compressed length of each committed block's data. It stays 0 for free blocks, because the
  // arrays come from calloc.
  uint32_t* lengths = nullptr;
  ~Records() {
    std::free(entries);
    std::free(offsets);
    std::free(lengths);
  }
};

// The caller has already checked avail against the object size, so recordBytes cannot wrap. The
// function then checks the saved fields against each other. A typical consistent case is g = 65536
// and blocks = 256, which gives rangeSize = 16 MiB, end = start + 16 MiB, and a commit array at
// start.
bool ReadSaved(const uint8_t* obj, uint64_t avail, Saved* s) {
  s->blocks = Rd32(obj + kOffBlocks);
  s->freeBlocks = Rd32(obj + kOffFree);
  s->lowestFree = Rd32(obj + kOffLowestFree);
  s->randomAllocated = Rd32(obj + kOffRandomAllocated);
  s->fixedAllocated = Rd32(obj + kOffFixedAllocated);
  s->nextFixedSlot = Rd32(obj + kOffNextFixedSlot);
  s->g = Rd32(obj + kOffGranularity);
  s->randomPools = Rd32(obj + kOffRandomPools);
  s->fixedPools = Rd32(obj + kOffFixedPools);
  s->maxFixed = Rd32(obj + kOffMaxFixed);
  s->numa = (int32_t)Rd32(obj + kOffNuma);
  s->rangeSize = Rd64(obj + kOffRangeSize);
  s->start = Rd64(obj + kOffRangeStart);
  s->end = Rd64(obj + kOffRangeEnd);
  s->commit = Rd64(obj + kOffCommit);
  s->random = Rd64(obj + kOffRandom);
  s->fixed = Rd64(obj + kOffFixed);
  s->classLists = Rd64(obj + kOffClassLists);
  s->classCurrent = Rd64(obj + kOffClassCurrent);
  s->records = obj + QvNEW_OBJECT_IMAGE_SIZE;
  s->recordBytes = avail - QvNEW_OBJECT_IMAGE_SIZE;
  const uint64_t g = s->g;
  const uint64_t page = QvVmPageSize();
  // The granularity must be a power of two between the page size and 16 MiB. g & (g - 1) is 0 only
  // for powers of two.
  if (g < page || g > (1u << 24) || (g & (g - 1)) != 0) return false;
  if (s->blocks == 0 || (uint64_t)s->blocks * g != s->rangeSize || s->rangeSize % 65536 != 0 ||
      s->rangeSize > kMaxRangeBytes)
    return false;
  // The range start must be page aligned and must not overflow when the size is added. The commit
  // array must sit at the very start of the range, where the loader later places the parsed
  // entries.
  if (s->start == 0 || s->start % (uint64_t)page != 0 || s->start > UINT64_MAX - s->rangeSize ||
      s->end != s->start + s->rangeSize || s->commit != s->start)
    return false;
  // Each block has at least a 4-byte entry. A shorter record area cannot be parsed, and this stops
  // the calloc of huge arrays for a tiny image.
  if ((uint64_t)s->blocks * 4 > s->recordBytes) return false;  // not even the entries fit
  if (s->randomPools > 65536 || s->fixedPools > 65536 || s->maxFixed % 8 != 0 || s->maxFixed > 65536) return false;
  // There is one size class per 8 bytes up to maxFixed. For example, maxFixed 256 gives 32
  // classes, each with one 8-byte entry in each of the two class tables.
  s->classes = s->maxFixed / 8;
  // Allocated counts cannot exceed their pool counts. The lowest free block may equal blocks,
  // which means no block is free.
  if (s->randomAllocated > s->randomPools || s->fixedAllocated > s->fixedPools || s->nextFixedSlot > s->fixedPools ||
      s->freeBlocks > s->blocks || s->lowestFree > s->blocks)
    return false;
  // A pool array exists exactly when its pool count is nonzero.
  if ((s->random != 0) != (s->randomPools > 0) || (s->fixed != 0) != (s->fixedPools > 0)) return false;
  // The two class tables must follow the fixed slots directly. With 4 fixed pools, classLists =
  // fixed + 320 and classCurrent = classLists + classes * 8.
  if (s->fixed != 0) {
    if (s->classLists != s->fixed + (uint64_t)s->fixedPools * sizeof(FixedSizePool) ||
        s->classCurrent != s->classLists + (uint64_t)s->classes * 8)
      return false;
  } else if (s->classLists != 0 || s->classCurrent != 0) {
    return false;
  }
  return true;
}

// Walks the block records in order. Each one is a 4-byte entry, followed, for a block that is not
// free, by a 4-byte length and that many compressed bytes. Any record that breaks the rules
// refuses the whole image.
bool ParseRecords(const Saved& s, Records* r) {
  r->entries = (CommitBlock*)std::calloc(s.blocks, sizeof(CommitBlock));
  r->offsets = (uint64_t*)std::calloc(s.blocks, sizeof(uint64_t));
  r->lengths = (uint32_t*)std::calloc(s.blocks, sizeof(uint32_t));
  if (!r->entries || !r->offsets || !r->lengths) return false;
  uint64_t pos = 0;
  uint32_t freeCount = 0;
  for (uint32_t i = 0; i < s.blocks; ++i) {
    // pos never passes recordBytes, so the subtraction cannot wrap. Written as pos + 4 >
    // recordBytes, the test could overflow.
    if (s.recordBytes - pos < 4) return false;
    CommitBlock e;
    // An entry is stored as its raw 4 bytes, the same way SaveStateImage writes it.
    std::memcpy(&e, s.records + pos, 4);
    pos += 4;
    if (e.kind > QvBLOCK_RANDOM_POOL || e.continues > 1) return false;
    if (e.kind == QvBLOCK_FREE) {
      if (e.poolIndex != 0 || e.continues != 0) return false;
      ++freeCount;
    } else if (e.kind == QvBLOCK_FIXED_POOL) {
      if (e.poolIndex >= s.fixedPools) return false;
    } else if (e.kind == QvBLOCK_RANDOM_POOL) {
      if (e.poolIndex >= s.randomPools) return false;
    } else if (e.poolIndex != 0) {
      return false;
    }
    // A continued entry must be followed by one of the same kind and pool. That keeps each run to
    // a single pool, which RunBlocks counts on.
    if (i > 0 && r->entries[i - 1].continues &&
        (r->entries[i - 1].kind != e.kind || r->entries[i - 1].poolIndex != e.poolIndex))
      return false;
    // The last block cannot continue. Without this check, RunBlocks would read past the entries.
    if (e.continues && i + 1 == s.blocks) return false;
    r->entries[i] = e;
    if (e.kind != QvBLOCK_FREE) {
      if (s.recordBytes - pos < 4) return false;
      const uint32_t len = Rd32(s.records + pos);
      pos += 4;
      // A compressed block must hold at least the codec header and at most a granule plus that
      // header. The length must also fit in the bytes that remain.
      if (len < QvLZ_HEADER || len > s.g + QvLZ_HEADER || s.recordBytes - pos < len) return false;
      r->offsets[i] = pos;
      r->lengths[i] = len;
      pos += len;
    }
  }
  // All record bytes must be used and the free entries must match the saved free count. Trailing
  // or missing data refuses the image.
  return pos == s.recordBytes && freeCount == s.freeBlocks;
}

// Blocks of the run that starts at block b (0 when b does not start a run of the given kind).
uint64_t RunBlocks(const Saved& s, const Records& r, uint64_t b, uint8_t kind, uint32_t pool) {
  // A run starts at block b only if the previous entry does not continue into it. An address in
  // the middle of a run therefore gives 0.
  if (b >= s.blocks) return 0;
  if (r.entries[b].kind != kind || r.entries[b].poolIndex != pool) return 0;
  if (b > 0 && r.entries[b - 1].continues) return 0;
  // If b continues, b + 1 continues and b + 2 does not, then k becomes 3. ParseRecords guarantees
  // that the last entry stops the loop.
  uint64_t k = 1;
  while (r.entries[b + k - 1].continues) ++k;
  return k;
}

// The run (start address in saved coordinates) holding `bytes` bytes at its start.
bool ArrayFits(const Saved& s, const Records& r, uint64_t address, uint64_t bytes, uint8_t kind) {
  // The address must be a block boundary inside the saved range. The run it starts must have the
  // given kind with pool 0 and hold `bytes`.
  if (address < s.start || address >= s.end || (address - s.start) % s.g != 0) return false;
  const uint64_t k = RunBlocks(s, r, (address - s.start) / s.g, kind, 0);
  return k != 0 && bytes <= k * s.g;
}

bool ArraysFit(const Saved& s, const Records& r) {
  // The commit array needs 4 bytes per block. For 256 blocks that is 1024 bytes, so a single 64
  // KiB block is enough.
  if (!ArrayFits(s, r, s.commit, (uint64_t)s.blocks * 4, QvBLOCK_COMMIT_ARRAY)) return false;
  if (s.random != 0 && !ArrayFits(s, r, s.random, (uint64_t)s.randomPools * sizeof(RandomPool), QvBLOCK_RANDOM_ARRAY))
    return false;
  // The fixed array run holds the slots followed by the two class tables.
  if (s.fixed != 0 && !ArrayFits(s, r, s.fixed, (uint64_t)s.fixedPools * sizeof(FixedSizePool) + 2ull * s.classes * 8,
                                 QvBLOCK_FIXED_ARRAY))
    return false;
  return true;
}

// Checks the heap's own records of the loaded blocks, in saved coordinates (contents read at their
// new place, delta bytes on), before anything is moved or followed.
class PointerCheck {
 public:
  // Every address is compared in saved coordinates. Contents are read at their new place, delta
  // bytes on, where the loader has already written the decompressed blocks.
  PointerCheck(const Saved& s, const Records& r, int64_t delta) : s_(s), r_(r), d_(delta) {}

  bool Run() { return RandomRecords() && FixedSlots() && ClassTables(); }

 private:
  // Used only on addresses already shown to lie inside a run of the loaded range.
  template <class T>
  T* At(uint64_t oldAddress) const {
    return (T*)(uintptr_t)(oldAddress + (uint64_t)d_);
  }
  // Start of a pool's own run: its block count, 0 when the address does not start one.
  uint64_t PoolRun(uint64_t address, uint8_t kind, uint32_t pool) const {
    if (address < s_.start || address >= s_.end || (address - s_.start) % s_.g != 0) return 0;
    return RunBlocks(s_, r_, (address - s_.start) / s_.g, kind, pool);
  }
  // Accepts 0 (no pool) or the exact start of a fixed slot. With 80-byte slots, fixed + 160 is
  // slot 2 and fixed + 100 is refused.
  bool IsSlot(uint64_t p) const {
    if (p == 0) return true;
    if (p < s_.fixed) return false;
    const uint64_t off = p - s_.fixed;
    return off % sizeof(FixedSizePool) == 0 && off / sizeof(FixedSizePool) < s_.fixedPools;
  }

  // An empty record must be all null. A live record must start a run of its own pool and keep
  // start ≤ pNextMax ≤ end inside that run.
  bool RandomRecords() const {
    if (s_.random == 0) return true;
    const uint8_t* base = At<uint8_t>(s_.random);
    for (uint32_t i = 0; i < s_.randomPools; ++i) {
      const uint8_t* rec = base + (uint64_t)i * sizeof(RandomPool);
      const uint64_t start = Rd64(rec + offsetof(RandomPool, start));
      const uint64_t next = Rd64(rec + offsetof(RandomPool, pNextMax));
      const uint64_t end = Rd64(rec + offsetof(RandomPool, end));
      if (start == 0) {
        if (next != 0 || end != 0) return false;
        continue;
      }
      // Live records must lie below the allocated count, matching the dense-records rule that
      // releasing a pool keeps.
      if (i >= s_.randomAllocated) return false;
      const uint64_t k = PoolRun(start, QvBLOCK_RANDOM_POOL, i);
      if (k == 0 || next < start || end < next || end - start > k * s_.g) return false;
      // touched8 counts 8-byte units. Scaled to bytes, it must not reach past the pool's run.
      if ((uint64_t)Rd32(rec + kRandomTouchedOffset) * 8 > k * s_.g) return false;
    }
    return true;
  }

  // The budget is shared by both free lists of a slot. Each node must be a block boundary in the
  // part of the pool already carved, and the budget ends a list that loops or runs too long.
  bool FreeList(uint64_t head, uint64_t start, uint64_t next, uint64_t bs, uint64_t* budget) const {
    uint64_t node = head;
    while (node != 0) {
      if (*budget == 0) return false;  // longer than the free slots: a cycle or a foreign list
      --*budget;
      if (node < start || node >= next || (node - start) % bs != 0) return false;
      node = Rd64(At<uint8_t>(node));
    }
    return true;
  }

  // For each live slot, checks the block size, the bounds of the pool, its links and its free
  // lists against the pool's own run.
  bool FixedSlots() const {
    if (s_.fixed == 0) return true;
    const uint8_t* base = At<uint8_t>(s_.fixed);
    for (uint32_t i = 0; i < s_.fixedPools; ++i) {
      const uint8_t* p = base + (uint64_t)i * sizeof(FixedSizePool);
      const uint64_t bs = Rd64(p + offsetof(FixedSizePool, dwBlockSize));
      const uint64_t start = Rd64(p + offsetof(FixedSizePool, start));
      const uint64_t next = Rd64(p + offsetof(FixedSizePool, pNextMax));
      const uint64_t end = Rd64(p + offsetof(FixedSizePool, pEndOfMemory));
      const uint64_t list1 = Rd64(p + offsetof(FixedSizePool, pFreeList));
      const uint64_t list2 = Rd64(p + offsetof(FixedSizePool, pFreeList2));
      const uint64_t link = Rd64(p + offsetof(FixedSizePool, next));
      const uint32_t allocated = Rd32(p + offsetof(FixedSizePool, allocated));
      if (start == 0) {
        if (next != 0 || end != 0 || list1 != 0 || list2 != 0 || link != 0) return false;
        continue;
      }
      // The block size must be a multiple of 8, at least 8, and no larger than the largest fixed
      // allocation.
      if (bs < 8 || bs % 8 != 0 || bs > s_.maxFixed) return false;
      const uint64_t k = PoolRun(start, QvBLOCK_FIXED_POOL, i);
      if (k == 0 || next < start || end < next || end - start > k * s_.g) return false;
      // Both the carved part and the whole pool must be whole numbers of blocks, or free-list
      // nodes could not be checked by remainder.
      if ((next - start) % bs != 0 || (end - start) % bs != 0) return false;
      if (Rd32(p + kFixedTouchedOffset) > k * s_.g) return false;
      // Blocks carved so far. Those not allocated are the most that the free lists may hold. For
      // example, used 10 with allocated 7 allows at most 3 nodes across both lists.
      const uint64_t used = (next - start) / bs;
      if (allocated > used || !IsSlot(link)) return false;
      uint64_t budget = used - allocated;
      if (!FreeList(list1, start, next, bs, &budget) || !FreeList(list2, start, next, bs, &budget)) return false;
    }
    return true;
  }

  // Each entry of both class tables must be null or the start of a fixed slot.
  bool ClassTables() const {
    if (s_.fixed == 0) return true;
    for (uint64_t table : {s_.classLists, s_.classCurrent}) {
      const uint8_t* t = At<uint8_t>(table);
      for (uint32_t c = 0; c < s_.classes; ++c)
        if (!IsSlot(Rd64(t + (uint64_t)c * 8))) return false;
    }
    return true;
  }

  // Kept as references, so a PointerCheck must not outlive the Saved and Records it was built
  // from.
  const Saved& s_;
  const Records& r_;
  int64_t d_;
};

// Gives up a range reserved by the loader and puts the heap object back as it was.
void UndoLoad(QvNew* h, const uint8_t* before) {
  // The range is taken out of the registry before it is released, so a lookup cannot find an
  // address range that is no longer reserved.
  if (h->m_rangeStart != nullptr) {
    QvNewUnregisterRange(h);
    QvVmRelease(h->m_rangeStart, h->m_rangeSize);
  }
  // Restores every byte of the heap object past word 0 from the copy taken before the saved object
  // was laid over it.
  std::memcpy((uint8_t*)h + 8, before, QvNEW_OBJECT_IMAGE_SIZE - 8);
}

// Most committed granules of a heap were never written: their compressed form is always the same
// bytes. Saving copies it instead of compressing, loading recognises it and leaves the fresh (zero)
// range alone, so neither pays for the granule's pages. Kept for the run heap's 64 KiB granule.
struct ZeroForm {
  // Length 0 means the form was not built. The 8192-byte buffer caps the compressed form that can
  // be kept.
  uint32_t length = 0;
  uint8_t bytes[8192];
};
const ZeroForm* ZeroFormFor(uint64_t g) {
  // Only a 64 KiB granule has a cached form. With any other granularity, every committed block is
  // compressed and decompressed.
  if (g != 65536) return nullptr;
  // Built once by compressing a 64 KiB block of zeros. Function-local static initialisation runs a
  // single time even with several threads. If the result is larger than the buffer, null is kept.
  static const ZeroForm* form = [] {
    static ZeroForm f;
    static uint64_t work[(QvLZ_WORK_SIZE + 7) / 8];
    static const uint8_t zeros[65536] = {};
    static uint8_t dst[65536 + QvLZ_DST_SLACK];
    uint32_t len = 0;
    QvCompressBlock(work, zeros, 65536, dst, &len);
    if (len > sizeof f.bytes) return static_cast<const ZeroForm*>(nullptr);
    std::memcpy(f.bytes, dst, len);
    f.length = len;
    return static_cast<const ZeroForm*>(&f);
  }();
  return form;
}

}  // namespace

QvNewLoadError QvNewLastLoadError() { return t_lastLoadError; }

// ---------------------------------------------------------------------------------------------
// Blank pages of a loaded range

QvNewBlankPages::~QvNewBlankPages() { Drop(); }

// Resets bits_ to null after freeing it, so Drop may run again, and so may the destructor after
// it.
void QvNewBlankPages::Drop() {
  std::free(bits_);
  bits_ = nullptr;
  start_ = 0;
  size_ = 0;
}

// Builds a bitmap with one bit per page, starting with every bit set. A refused argument leaves
// the object dropped.
bool QvNewBlankPages::Start(const uint8_t* start, uint64_t size, uint64_t pageSize) {
  Drop();
  if (start == nullptr || size == 0 || pageSize == 0 || (pageSize & (pageSize - 1)) != 0 || size % pageSize != 0)
    return false;
  // This is log2 of the page size. For example, 4096 gives shift 12.
  uint32_t shift = 0;
  while ((uint64_t{1} << shift) < pageSize) ++shift;
  // For example, 16 MiB of 4 KiB pages is 4096 pages, which fits in (4096 + 63) / 64 = 64 words.
  const uint64_t words = ((size >> shift) + 63) / 64;
  bits_ = (uint64_t*)std::malloc(words * 8);
  if (bits_ == nullptr) return false;
  std::memset(bits_, 0xFF, words * 8);
  start_ = reinterpret_cast<uintptr_t>(start);
  size_ = size;
  shift_ = shift;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Saving

uint8_t* QvNewState::SaveStateImage(QvNew* h, uint64_t value, uint64_t* outLength, const uint8_t* header,
                                    uint32_t headerLength) {
  // The image is built under the heap lock in a buffer the heap owns as m_stateImage. The pointer
  // returned is valid until FreeStateImage, which also runs first here to drop any earlier image.
  if (outLength != nullptr) *outLength = 0;
  if (h == nullptr || h->m_rangeStart == nullptr || h->m_commit == nullptr) return nullptr;
  LockGuard lock(h);
  QvNew::FreeStateImage(h);
  const uint64_t g = h->m_config.AllocationGranularity;
  const uint32_t n = h->m_numBlocks;
  uint64_t committed = 0;
  // Only committed blocks carry data in the image. Free ones cost their 4-byte entry alone.
  for (uint32_t i = 0; i < n; ++i)
    if (h->m_commit[i].kind != QvBLOCK_FREE) ++committed;
  // The worst case: every committed block stored, plus the compressor's slack behind the last.
  uint64_t capacity =
      RoundUp((uint64_t)headerLength + QvNEW_IMAGE_PREFIX + 4ull * n + (g + 8) * committed + QvLZ_DST_SLACK, g);
  // VMAlloc may enlarge capacity. The rounded size is the one recorded and later released.
  uint8_t* buf = (uint8_t*)QvNew::VMAlloc(h, nullptr, &capacity, QvVM_MAP);
  void* work = buf != nullptr ? std::calloc(1, QvLZ_WORK_SIZE) : nullptr;
  if (buf == nullptr || work == nullptr) {
    // errno is saved first, because releasing the buffer could change it before the message prints
    // it.
    const int err = errno;
    if (buf != nullptr) QvNew::VMRelease(h, buf, capacity, QvVM_UNMAP);
    QVNEW_MSG(h, QVNEW_UNIT_STATE, "Error allocating memory for save core operation, error = %d", err);
    h->m_stateImage = nullptr;
    h->m_stateImageCapacity = 0;
    return nullptr;
  }
  h->m_stateImage = buf;
  h->m_stateImageCapacity = capacity;

  uint8_t* out = buf;
  if (headerLength != 0) std::memcpy(out, header, headerLength);
  out += headerLength;
  Wr32(out, QvNEW_IMAGE_VERSION);
  Wr32(out + 4, QvNEW_OBJECT_IMAGE_SIZE);
  Wr64(out + 8, value);
  out += 16;
  // Layout: caller header, version, object size, value, raw object, then one record per block. A
  // few process-only words are zeroed next, and the loader resets the same fields on its side.
  std::memcpy(out, (const void*)h, QvNEW_OBJECT_IMAGE_SIZE);
  // Code addresses of this process: meaningless elsewhere, and not to be written to a file.
  Wr64(out, 0);
  Wr64(out + kOffReserved, 0);  // the process-side free-block index
  Wr64(out + kOffPrint, 0);
  Wr64(out + kOffError, 0);
  // A lock word saved as held would leave the loaded heap locked.
  Wr32(out + kOffSpinLock, 0);
  out += QvNEW_OBJECT_IMAGE_SIZE;
  const ZeroForm* zero = ZeroFormFor(g);
  // Records follow block order, which is how ParseRecords reads them. A free block writes only its
  // entry.
  for (uint32_t i = 0; i < n; ++i) {
    const CommitBlock e = h->m_commit[i];
    std::memcpy(out, &e, 4);
    out += 4;
    if (e.kind == QvBLOCK_FREE) continue;
    uint32_t len = 0;
    const uint8_t* block = h->m_rangeStart + (uint64_t)i * g;
    // An all-zero granule gets the cached bytes, not a fresh compression. The loader can then spot
    // it by a plain comparison and skip it.
    if (zero != nullptr && BytesAreZero(block, g)) {
      std::memcpy(out + 4, zero->bytes, zero->length);
      len = zero->length;
    } else {
      QvCompressBlock(work, block, (uint32_t)g, out + 4, &len);
    }
    // The length goes into the 4-byte slot left before the compressed data.
    Wr32(out, len);
    out += 4 + len;
  }
  std::free(work);
  if (outLength != nullptr) *outLength = (uint64_t)(out - buf);
  return buf;
}

// Builds the image, writes it whole, and frees it in every case. A failed write or close removes
// the file, so no partial image is left under the path.
bool QvNewState::WriteStateFile(QvNew* h, const char* path, uint64_t value, const uint8_t* header,
                                uint32_t headerLength) {
  uint64_t len = 0;
  uint8_t* image = SaveStateImage(h, value, &len, header, headerLength);
  bool ok = false;
  if (image != nullptr && path != nullptr) {
    const QvFileHandle fd = QvFileCreate(path);
    if (fd >= 0) {
      ok = QvFileWriteAll(fd, image, len);
      if (!QvFileClose(fd)) ok = false;
      if (!ok) QvFileRemove(path);
    }
  }
  QvNew::FreeStateImage(h);
  return ok;
}

// Writes the whole reserved range byte for byte, with no image header or compression.
bool QvNewState::WriteRangeFile(QvNew* h, const char* path) {
  if (h == nullptr || h->m_rangeStart == nullptr || path == nullptr) return false;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(h->m_rangeStart, 1, h->m_rangeSize, f) == h->m_rangeSize;
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Loading

void* QvNewState::LoadStateFile(QvNew* h, const char* path, uint32_t headerLength, uint64_t* fileLength, int64_t* delta,
                                uint64_t wanted, QvNewMessagePrinter printer, QvNewErrorPrinter errorPrinter) {
  // The outputs are zeroed first and are set only on success. A heap that already has a range is
  // refused before the file is opened.
  if (fileLength != nullptr) *fileLength = 0;
  if (delta != nullptr) *delta = 0;
  if (h == nullptr || h->m_rangeStart != nullptr) {
    Fail(QvNEW_LOAD_HAS_RANGE);
    return nullptr;
  }
  QvFileHandle fd = kQvNoFile;
  // The open is tried up to three times before QvNEW_LOAD_OPEN is reported.
  for (int tries = 0; tries < 3 && fd < 0 && path != nullptr; ++tries) fd = QvFileOpenRead(path);
  if (fd < 0) {
    Fail(QvNEW_LOAD_OPEN);
    return nullptr;
  }
  uint64_t size = 0;
  bool regular = false;
  const bool known = QvFileInfo(fd, &size, &regular);
  // A file no longer than the caller's header is reported as a format error. An unknown or
  // non-regular file is reported as an open failure.
  if (!known || !regular || size <= headerLength) {
    QvFileClose(fd);
    Fail(known && size <= headerLength ? QvNEW_LOAD_FORMAT : QvNEW_LOAD_OPEN);
    return nullptr;
  }
  const void* m = QvFileMapReadOnly(fd, size);
  if (m == nullptr) {
    QvFileClose(fd);
    Fail(QvNEW_LOAD_OPEN);
    return nullptr;
  }
  int64_t d = 0;
  void* result =
      LoadStateImage(h, (const uint8_t*)m + headerLength, size - headerLength, &d, wanted, printer, errorPrinter);
  // The mapping can go once the load returns, because the loader has decompressed everything it
  // needs into the heap's own range.
  QvFileUnmap(m, size);
  QvFileClose(fd);
  if (result != nullptr) {
    if (fileLength != nullptr) *fileLength = size;
    if (delta != nullptr) *delta = d;
  }
  return result;
}

// Checks the prefix (version, object size, value) before any block work. The value is a saved
// address inside the range and comes back moved by the same delta as the range: saved start +
// 0x1000 becomes new start + 0x1000.
void* QvNewState::LoadStateImage(QvNew* h, const uint8_t* image, uint64_t length, int64_t* delta, uint64_t wanted,
                                 QvNewMessagePrinter printer, QvNewErrorPrinter errorPrinter, QvNewBlankPages* blank) {
  if (blank != nullptr) blank->Drop();
  if (delta != nullptr) *delta = 0;
  if (h == nullptr || h->m_rangeStart != nullptr) {
    Fail(QvNEW_LOAD_HAS_RANGE);
    return nullptr;
  }
  void* result = nullptr;
  if (image == nullptr || length < QvNEW_IMAGE_PREFIX) {
    Fail(QvNEW_LOAD_FORMAT);
  } else {
    const uint32_t v = Rd32(image);
    const uint32_t size = Rd32(image + 4);
    const uint64_t value = Rd64(image + 8);
    const uint64_t savedStart = Rd64(image + 16 + kOffRangeStart);
    const uint64_t savedEnd = Rd64(image + 16 + kOffRangeEnd);
    if (v < 0x04000000u) {
      QVNEW_PRINT(printer, QVNEW_UNIT_STATE, "Cannot load state file created by QvNew version %d", (int)v);
      Fail(QvNEW_LOAD_OLD_VERSION);
    } else if (v < QvNEW_IMAGE_VERSION) {
      char text[24];
      std::snprintf(text, sizeof text, "%d.%d.%d", 4, (int)((v >> 16) & 0xFF), (int)(v & 0xFFFF));
      QVNEW_PRINT(printer, QVNEW_UNIT_STATE, "Cannot load state file created by QvNew version %s", text);
      Fail(QvNEW_LOAD_OLD_VERSION);
    } else if (size != QvNEW_OBJECT_IMAGE_SIZE) {
      Fail(QvNEW_LOAD_FORMAT);
    } else if (value == 0) {
      Fail(QvNEW_LOAD_NO_VALUE);
    } else if (value < savedStart || value >= savedEnd) {
      Fail(QvNEW_LOAD_FORMAT);
    } else {
      int64_t d = 0;
      if (LoadImageBlocks(h, image + 16, size, length - 16, &d, wanted, blank) != nullptr) {
        if (delta != nullptr) *delta = d;
        // For example, with d = +0x200000, a saved value of start + 0x40 maps to the new start +
        // 0x40.
        result = (void*)(uintptr_t)(value + (uint64_t)d);
      }
    }
  }
  // The caller's printers are installed whatever the outcome. This follows LoadImageBlocks, which
  // sets the default printers on the object.
  h->m_print = printer;
  h->m_error = errorPrinter;
  return result;
}

// The order matters. First the image is validated without touching the heap. Then the object is
// snapshotted and overlaid, a range is reserved and filled, the entries are rewritten, pointers
// are checked and moved, and Verify runs. Any failure after the overlay puts the old object back.
uint8_t* QvNewState::LoadImageBlocks(QvNew* h, const uint8_t* obj, uint32_t size, uint64_t avail, int64_t* delta,
                                     uint64_t wanted, QvNewBlankPages* blank) {
  if (delta != nullptr) *delta = 0;
  if (blank != nullptr) blank->Drop();
  if (h == nullptr || h->m_rangeStart != nullptr) {
    Fail(QvNEW_LOAD_HAS_RANGE);
    return nullptr;
  }
  // Any shortfall this thread recorded for the heap being replaced no longer applies.
  QvNewForgetShortfall(h);
  Saved s;
  Records r;
  if (size != QvNEW_OBJECT_IMAGE_SIZE || avail < size || !ReadSaved(obj, avail, &s) || !ParseRecords(s, &r) ||
      !ArraysFit(s, r)) {
    Fail(QvNEW_LOAD_FORMAT);
    return nullptr;
  }
  // The codec's table, then one granule of scratch output.
  void* work = std::malloc(QvLZ_WORK_SIZE + 16 + s.g);
  // The buffer holds the codec table rounded up to 8, then 8 bytes, then one granule. That is at
  // most QvLZ_WORK_SIZE + 7 + 8 + g, which is within the 16 spare bytes.
  if (work == nullptr) {
    Fail(QvNEW_LOAD_RESERVE);
    return nullptr;
  }
  // The free-block index belongs to the heap being replaced; the loaded one builds its own.
  RandomIndexDestroy(h);
  // The snapshot UndoLoad restores. Word 0 is left out because it is never overwritten.
  uint8_t before[QvNEW_OBJECT_IMAGE_SIZE - 8];
  std::memcpy(before, (const uint8_t*)h + 8, sizeof before);

  // The saved object over the live one, whose class identity stays.
  std::memcpy((uint8_t*)h + 8, obj + 8, QvNEW_OBJECT_IMAGE_SIZE - 8);
  // Process-side fields from the saved object are cleared, because they name memory or code of the
  // process that saved it.
  h->m_reserved = 0;
  h->m_stateImage = nullptr;
  h->m_stateImageCapacity = 0;
  h->m_auxRange = nullptr;
  h->m_auxRangeSize = 0;
  h->m_spinLock = 0;
  h->m_print = QvNewDefaultMessagePrinter;
  h->m_error = QvNewDefaultErrorPrinter;
  // Cleared so ReserveRange sees a heap without a range. It must rebuild the same block count and
  // size, or the saved blocks would not fit.
  h->m_rangeStart = nullptr;

  QvNewLoadError err = QvNEW_LOAD_OK;
  // With wanted 0 the saved start is asked for. Getting it gives delta 0 and skips relocation.
  if (!QvNew::ReserveRange(h, s.blocks, wanted != 0 ? wanted : s.start, s.numa) || h->m_numBlocks != s.blocks ||
      h->m_rangeSize != s.rangeSize) {
    err = QvNEW_LOAD_RESERVE;
  }
  int64_t d = 0;
  if (err == QvNEW_LOAD_OK) {
    // The delta is computed in unsigned arithmetic and cast. A range placed lower than the saved
    // one yields a negative delta.
    d = (int64_t)((uint64_t)(uintptr_t)h->m_rangeStart - s.start);
    uint8_t* base = h->m_rangeStart;
    // The scratch granule follows the codec table, aligned to 8, as the allocation above sized it.
    uint8_t* scratch = (uint8_t*)work + ((QvLZ_WORK_SIZE + 7) & ~7u) + 8;
    const uint64_t page = QvVmPageSize();
    if (blank != nullptr) blank->Start(base, h->m_rangeSize, page);
    // The pages with data are written in one burst, a few in each granule: where the system
    // offers large pages, that is one fault per large page instead of one per page.
    QvVmPreferLargePages(base, h->m_rangeSize);
    const ZeroForm* zero = ZeroFormFor(s.g);
    // Only committed blocks carry data. Free blocks stay as reserved.
    for (uint32_t i = 0; i < s.blocks && err == QvNEW_LOAD_OK; ++i) {
      if (r.entries[i].kind == QvBLOCK_FREE) continue;
      // The heap's own arrays are written again below (entries, moved pointers).
      const uint8_t kind = r.entries[i].kind;
      // Blocks of the heap's own arrays are marked in full, since they are rewritten below. Pool
      // blocks are marked page by page, only where data is copied.
      if (blank != nullptr && kind != QvBLOCK_FIXED_POOL && kind != QvBLOCK_RANDOM_POOL)
        blank->Mark(base + (uint64_t)i * s.g, s.g);
      // A granule of zeros: the freshly reserved range holds it already.
      if (zero != nullptr && r.lengths[i] == zero->length &&
          std::memcmp(s.records + r.offsets[i], zero->bytes, zero->length) == 0)
        continue;
      uint32_t got = 0;
      // Each block must decompress to exactly one granule. Anything else refuses the image.
      if (!QvDecompressBlock(work, s.records + r.offsets[i], r.lengths[i], scratch, s.g, &got) || got != s.g) {
        err = QvNEW_LOAD_BLOCK;
        break;
      }
      // Most pages of a granule in use still hold only zeros: the fresh range has them already,
      // and leaving them untouched spares their first-write faults and their memory.
      uint8_t* to = base + (uint64_t)i * s.g;
      // g is a power of two no smaller than the page, so the loop covers the granule exactly. A 64
      // KiB granule of 4 KiB pages takes 16 steps.
      for (uint64_t p = 0; p < s.g; p += page) {
        if (BytesAreZero(scratch + p, page)) continue;
        std::memcpy(to + p, scratch + p, page);
        if (blank != nullptr) blank->Mark(to + p, page);
      }
    }
  }
  if (err == QvNEW_LOAD_OK) {
    // ReadSaved required the commit array to sit at the range start. The parsed, checked entries
    // replace whatever the decompressed block held there.
    h->m_commit = (CommitBlock*)h->m_rangeStart;
    std::memcpy(h->m_commit, r.entries, (uint64_t)s.blocks * sizeof(CommitBlock));
    // Runs before relocation, while every stored pointer is still in saved coordinates.
    if (!PointerCheck(s, r, d).Run()) err = QvNEW_LOAD_FORMAT;
  }
  if (err == QvNEW_LOAD_OK) {
    // Verify runs on the moved heap, so the check covers the pointers as they will be used.
    if (d != 0) RelocateImage(h, d);
    if (QvNew::Verify(h) != 0) err = QvNEW_LOAD_FORMAT;
  }
  std::free(work);
  // Failure drops the blank-page bitmap, releases the range and restores the old object. Fail then
  // records why.
  if (err != QvNEW_LOAD_OK) {
    if (blank != nullptr) blank->Drop();
    UndoLoad(h, before);
    Fail(err);
    return nullptr;
  }
  if (delta != nullptr) *delta = d;
  // Clears an error left by an earlier load on this thread.
  t_lastLoadError = QvNEW_LOAD_OK;
  return h->m_rangeStart;
}

// Moves every stored pointer by d: the two pool arrays and their records, then both class tables
// and their entries.
void QvNewState::RelocateImage(QvNew* h, int64_t d) {
  // The array pointer moves first, so each record is reached at its new place before its own
  // pointers move.
  if (h->m_random != nullptr) {
    h->m_random = (RandomPool*)((uint8_t*)h->m_random + d);
    for (uint32_t i = 0; i < h->m_config.NumberOfRandomPools; ++i) RandomPool::Relocate(&h->m_random[i], d);
  }
  if (h->m_fixed != nullptr) {
    h->m_fixed = (FixedSizePool*)((uint8_t*)h->m_fixed + d);
    for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i) FixedSizePool::Relocate(&h->m_fixed[i], d);
  }
  const uint32_t classes = h->SizeClassCount();
  // Each table pointer is moved before its entries are read through it. Null entries stay null.
  for (FixedSizePool*** table : {&h->m_classLists, &h->m_classCurrent}) {
    if (*table == nullptr) continue;
    *table = (FixedSizePool**)((uint8_t*)*table + d);
    for (uint32_t c = 0; c < classes; ++c)
      if ((*table)[c] != nullptr) (*table)[c] = (FixedSizePool*)((uint8_t*)(*table)[c] + d);
  }
}
