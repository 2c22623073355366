// State files of the Windows builds (see QvStateFile.h).
#include "decoder/windows/QvStateFile.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "YarmicAPI.h"
#include "decoder/memory/QvLZ.h"
#include "decoder/runtime/QvCRC.h"
#include "decoder/windows/QvStateFileIo.h"
#include "decoder/windows/QvArenaVm.h"

namespace {

inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uintptr_t GetLEPtr(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(void*); ++i) v |= uint64_t(p[i]) << (8 * i);
  return uintptr_t(v);
}
inline void PutLEPtr(uint8_t* p, uintptr_t v) {
  for (size_t i = 0; i < sizeof(void*); ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

inline size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The descriptor array lives in random pool 0; without one there are no fixed pools.
inline const QvFixedPool* Descriptors(const QvPoolState* ps) { return ps->descriptors; }

// One past the last descriptor whose bump differs from its base.
int LastUsedDescriptor(const QvPoolState* ps) {
  const QvFixedPool* d = Descriptors(ps);
  if (!d) return 0;
  int last = 0;
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    if (d[i].base && d[i].bump != d[i].base) last = i + 1;
  }
  return last;
}

// Scratch memory outside any arena (the thread's arena must not change while it is imaged or
// loaded).
struct Scratch {
  void* p = nullptr;
  size_t n = 0;
  explicit Scratch(size_t bytes) : p(QvArenaVmAllocScratch(bytes)), n(bytes) {}
  ~Scratch() {
    if (p) QvArenaVmFreeScratch(p, n);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

// -----------------------------------------------------------------------------------------------
// Image

size_t QvWinStateImageWorstCase(const QvPoolState* ps) {
  size_t n = kQvWinStatePoolOffset + sizeof(QvPoolState) + kQvWinStateTrailerSize;
  for (int i = 0; i < ps->randomCount && i < kQvMaxRandomPools; ++i) {
    const QvRandomPool& r = ps->random[i];
    if (r.top != r.base) n += 4 + size_t(r.top - r.base) + QvLZ_DST_SLACK;
  }
  const int last = LastUsedDescriptor(ps);
  for (int i = 0; i < last; ++i) {
    const QvFixedPool& d = ps->descriptors[i];
    if (d.base && d.bump != d.base) n += 4 + size_t(d.bump - d.base) + QvLZ_DST_SLACK;
  }
  return RoundUp(n, kQvArenaVmGranule);
}

bool QvWinStateImageBuild(const QvPoolState* ps, const void* session, const QvWinStateHeader& header,
                          QvWinStateImage* out) {
  *out = {};
  const size_t capacity = QvWinStateImageWorstCase(ps);
  auto* buf = static_cast<uint8_t*>(QvArenaVmAllocScratch(capacity));
  if (!buf) return false;
  Scratch work(QvLZ_WORK_SIZE);
  if (!work.p) {
    QvArenaVmFreeScratch(buf, capacity);
    return false;
  }
  PutLE32(buf + 0, kQvWinStateMagic);
  PutLE32(buf + 4, kQvWinStateHeaderSize);
  PutLE32(buf + 8, header.tapeDate);
  PutLE32(buf + 12, header.msOfDay);
  PutLE32(buf + 16, header.permSet);
  PutLE32(buf + 20, kQvWinStateImageKind);
  PutLE32(buf + 24, uint32_t(sizeof(QvPoolState)));
  PutLEPtr(buf + 28, reinterpret_cast<uintptr_t>(session));
  // The pool state sits at offset 36 (x86: 32), not aligned for its pointers: copied bytewise.
  uint8_t* stored = buf + kQvWinStatePoolOffset;
  std::memcpy(stored, static_cast<const void*>(ps), sizeof(QvPoolState));
  auto clear = [stored](size_t offset, size_t n) { std::memset(stored + offset, 0, n); };
  clear(offsetof(QvPoolState, padding0), sizeof(ps->padding0));
  clear(offsetof(QvPoolState, stateFileSize), sizeof(ps->stateFileSize));
  clear(offsetof(QvPoolState, reserved32), sizeof(ps->reserved32));
  clear(offsetof(QvPoolState, reservedWord), sizeof(ps->reservedWord));
  clear(offsetof(QvPoolState, reserved64), sizeof(ps->reserved64));
  size_t at = kQvWinStatePoolOffset + sizeof(QvPoolState);
  auto put = [&](const uint8_t* from, size_t n) {
    uint32_t len = 0;
    QvCompressBlock(work.p, from, uint32_t(n), buf + at + 4, &len);
    PutLE32(buf + at, len);
    at += 4 + len;
  };
  for (int i = 0; i < ps->randomCount && i < kQvMaxRandomPools; ++i) {
    const QvRandomPool& r = ps->random[i];
    if (r.top != r.base) put(r.base, size_t(r.top - r.base));
  }
  const int last = LastUsedDescriptor(ps);
  for (int i = 0; i < last; ++i) {
    const QvFixedPool& d = ps->descriptors[i];
    if (d.base && d.bump != d.base) put(d.base, size_t(d.bump - d.base));
  }
  // The check word over everything before it.
  PutLE32(buf + at, ~Crc32Update(0xFFFFFFFFu, buf, at));
  at += kQvWinStateTrailerSize;
  out->data = buf;
  out->size = at;
  out->capacity = capacity;
  return true;
}

void QvWinStateImageFree(QvWinStateImage* image) {
  if (image->data) QvArenaVmFreeScratch(image->data, image->capacity);
  *image = {};
}

// -----------------------------------------------------------------------------------------------
// Loader

namespace {

class Loader {
 public:
  Loader(const uint8_t* file, size_t size) : file_(file), size_(size) {}

  bool Run(QvPoolState* target, QvWinStateLoaded* out);

 private:
  bool ReadHeader();
  bool CheckPoolState();
  bool CheckBlockMap();
  bool Reserve();
  bool LoadRandomPools();
  bool CheckDescriptors();
  bool LoadFixedPools();
  bool CheckChains();
  bool Rebase();
  bool TakeBlock(uint8_t* into, size_t exact);
  void Recount();

  // A saved (old) address inside the arena: its block index, -1 outside.
  long OldBlock(const void* p) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (a < oldBase_ || a - oldBase_ >= s_->arenaSize) return -1;
    return long((a - oldBase_) / kQvArenaBlockBytes);
  }
  bool OldInArena(const void* p, size_t bytes) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= oldBase_ && bytes <= s_->arenaSize && a - oldBase_ <= s_->arenaSize - bytes;
  }
  template <class T>
  T* Moved(T* p) const {
    return p ? reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(delta_)) : nullptr;
  }
  // A saved descriptor address: its index, -1 when it is not one.
  int DescriptorIndex(const QvFixedPool* p) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t d = reinterpret_cast<uintptr_t>(oldDescriptors_);
    if (a < d || (a - d) % sizeof(QvFixedPool) != 0) return -1;
    const uintptr_t i = (a - d) / sizeof(QvFixedPool);
    return i < uintptr_t(kQvFixedDescriptors) ? int(i) : -1;
  }
  QvFixedPool* NewDescriptors() const { return Moved(oldDescriptors_); }

  const uint8_t* file_;
  size_t size_;
  size_t pos_ = 0;
  QvWinStateHeader header_{};
  uintptr_t session_ = 0;
  QvPoolState* s_ = nullptr;  // the candidate state, in scratch memory
  uintptr_t oldBase_ = 0;
  uint8_t* newBase_ = nullptr;
  int64_t delta_ = 0;
  QvFixedPool* oldDescriptors_ = nullptr;
  size_t fixedSpanBlocks_ = 0;
  void* work_ = nullptr;

 public:
  uint8_t* early_ = nullptr;  // the arena reserved at the saved base before anything else
  uint32_t earlySize_ = 0;
};

bool Loader::ReadHeader() {
  if (size_ < kQvWinStateHeaderSize) return false;
  // The older layout (and the Linux saved-state files, which share its first word) is refused.
  if (GetLE32(file_) != kQvWinStateMagic) return false;
  const uint32_t headerSize = GetLE32(file_ + 4);
  if (headerSize < kQvWinStateHeaderSize || headerSize > size_) return false;
  header_ = {GetLE32(file_ + 8), GetLE32(file_ + 12), GetLE32(file_ + 16)};
  pos_ = headerSize;
  if (size_ - pos_ < kQvWinStateImageWords) return false;
  if (GetLE32(file_ + pos_) != kQvWinStateImageKind) return false;
  const uint32_t saved = GetLE32(file_ + pos_ + 4);
  session_ = GetLEPtr(file_ + pos_ + 8);
  pos_ += kQvWinStateImageWords;
  // A shorter pool state is an older layout with a shorter block map: m entries missing.
  const uint32_t current = uint32_t(sizeof(QvPoolState));
  if (saved > current || (current - saved) % sizeof(QvBlockMapEntry) != 0) return false;
  const size_t m = (current - saved) / sizeof(QvBlockMapEntry);
  if (m > size_t(kQvArenaMaxBlocks)) return false;
  if (size_ - pos_ < saved) return false;
  auto* raw = reinterpret_cast<uint8_t*>(s_);
  std::memset(raw, 0, sizeof(QvPoolState));
  const size_t head = offsetof(QvPoolState, arenaBase) - m * sizeof(QvBlockMapEntry);
  std::memcpy(raw, file_ + pos_, head);
  std::memcpy(raw + offsetof(QvPoolState, arenaBase), file_ + pos_ + head, saved - head);
  pos_ += saved;
  s_->padding0 = 0;
  s_->stateFileSize = 0;
  s_->reserved32 = 0;
  s_->reservedWord = 0;
  s_->reserved64 = 0;
  return true;
}

bool Loader::CheckPoolState() {
  const uint32_t size = s_->arenaSize;
  // The arena is exactly one of the sizes a run reserves.
  if (size != kQvArenaDefaultBytes && !(sizeof(void*) == 4 && size == kQvArenaSmallBytes)) return false;
  oldBase_ = reinterpret_cast<uintptr_t>(s_->arenaBase);
  if (oldBase_ == 0 || oldBase_ % kQvArenaBlockBytes != 0) return false;
  if (oldBase_ > ~uintptr_t(0) - size) return false;
  if (s_->randomCount < 1 || s_->randomCount > kQvMaxRandomPools) return false;
  const int total = int(size / kQvArenaBlockBytes);
  if (s_->firstFreeHint < 0 || s_->firstFreeHint > total) return false;
  if (s_->highWater < 0 || s_->highWater > total) return false;
  if (s_->committedBlocks < 0 || s_->committedBlocks > total) return false;
  // The tables are this build's own, whatever the file says.
  for (uint32_t r = 0; r <= uint32_t(kQvMaxFixedRequest); ++r) {
    const QvSizeClass sc = QvArenaSizeClass(r);
    s_->sizeTable[r] = int16_t(sc.itemSize);
    s_->classTable[r] = int16_t(sc.sizeClass);
  }
  s_->sizeTable[kQvSizeTableEntries - 1] = 0;
  s_->classTable[kQvSizeTableEntries - 1] = 0;
  for (int i = 0; i < kQvMaxRandomPools; ++i) {
    const QvRandomPool& r = s_->random[i];
    if (i >= s_->randomCount) {
      if (r.base || r.top || r.end || r.freeBytes || r.freeStretches) return false;
      continue;
    }
    const uintptr_t b = reinterpret_cast<uintptr_t>(r.base);
    if (!r.base || (b - oldBase_) % kQvArenaBlockBytes != 0 || r.end <= r.base) return false;
    if (!OldInArena(r.base, size_t(r.end - r.base))) return false;
    if (size_t(r.end - r.base) % kQvArenaBlockBytes != 0) return false;
    if (r.top < r.base + kQvRandomLeadBytes || r.top > r.end || size_t(r.top - r.base) % 4 != 0) return false;
    const long first = OldBlock(r.base);
    const long n = long(size_t(r.end - r.base) / kQvArenaBlockBytes);
    for (long k = first; k < first + n; ++k) {
      if (s_->blockMap[k].kind != kQvBlockRandom || s_->blockMap[k].pool != i) return false;
    }
  }
  // The descriptor array: inside random pool 0's used part.
  oldDescriptors_ = s_->descriptors;
  const QvRandomPool& r0 = s_->random[0];
  const size_t arrayBytes = sizeof(QvFixedPool) * size_t(kQvFixedDescriptors);
  const auto* d = reinterpret_cast<const uint8_t*>(oldDescriptors_);
  if (d < r0.base + kQvRandomLeadBytes || d > r0.top || size_t(r0.top - d) < arrayBytes) return false;
  if (reinterpret_cast<uintptr_t>(d) % alignof(QvFixedPool) != 0) return false;
  return CheckBlockMap();
}

bool Loader::CheckBlockMap() {
  const int total = int(s_->arenaSize / kQvArenaBlockBytes);
  int used = 0;
  for (int k = 0; k < kQvArenaMaxBlocks; ++k) {
    QvBlockMapEntry& e = s_->blockMap[k];
    if (k >= total && e.kind != kQvBlockFree) return false;
    switch (e.kind) {
      case kQvBlockFree:
        e.pool = -1;
        break;
      case kQvBlockFixed:
        if (e.pool < 0 || e.pool >= kQvFixedDescriptors) return false;
        ++used;
        break;
      case kQvBlockRandom:
        if (e.pool < 0 || e.pool >= s_->randomCount) return false;
        ++used;
        break;
      default:
        return false;
    }
    e.unused = 0;
  }
  return used == s_->committedBlocks;
}

// The saved arena's base and size straight from the file, before any memory is taken for the
// load (which could land where the saved arena was). Checked again in full afterwards.
bool PeekArena(const uint8_t* file, size_t size, uintptr_t* base, uint32_t* arenaSize) {
  if (size < kQvWinStateHeaderSize) return false;
  const uint32_t headerSize = GetLE32(file + 4);
  if (headerSize < kQvWinStateHeaderSize || headerSize > size || size - headerSize < kQvWinStateImageWords) return false;
  const size_t pos = headerSize + kQvWinStateImageWords;
  const uint32_t saved = GetLE32(file + headerSize + 4);
  const uint32_t current = uint32_t(sizeof(QvPoolState));
  if (saved > current || (current - saved) % sizeof(QvBlockMapEntry) != 0) return false;
  const size_t m = (current - saved) / sizeof(QvBlockMapEntry);
  if (m > size_t(kQvArenaMaxBlocks) || size - pos < saved) return false;
  const size_t at = pos + offsetof(QvPoolState, arenaBase) - m * sizeof(QvBlockMapEntry);
  *base = GetLEPtr(file + at);
  *arenaSize = GetLE32(file + at + (offsetof(QvPoolState, arenaSize) - offsetof(QvPoolState, arenaBase)));
  return *base != 0 && *base % kQvArenaBlockBytes == 0 &&
         (*arenaSize == kQvArenaDefaultBytes || (sizeof(void*) == 4 && *arenaSize == kQvArenaSmallBytes));
}

bool Loader::Reserve() {
  if (early_ && reinterpret_cast<uintptr_t>(early_) == oldBase_ && earlySize_ == s_->arenaSize) {
    newBase_ = early_;
  } else {
    if (early_) QvArenaVmRelease(early_, earlySize_);
    newBase_ = static_cast<uint8_t*>(QvArenaVmReserve(reinterpret_cast<void*>(oldBase_), s_->arenaSize));
  }
  early_ = nullptr;
  if (!newBase_) newBase_ = static_cast<uint8_t*>(QvArenaVmReserve(nullptr, s_->arenaSize));
  if (!newBase_) return false;
  delta_ = int64_t(reinterpret_cast<uintptr_t>(newBase_) - oldBase_);
  return true;
}

// The next compressed block, decompressed into exactly `exact` bytes at `into`.
bool Loader::TakeBlock(uint8_t* into, size_t exact) {
  if (size_ - pos_ < 4) return false;
  const uint32_t len = GetLE32(file_ + pos_);
  pos_ += 4;
  if (len > size_ - pos_ || exact > 0xFFFFFFFFu) return false;
  uint32_t got = 0;
  if (!QvDecompressBlock(work_, file_ + pos_, len, into, uint32_t(exact), &got) || got != exact) return false;
  pos_ += len;
  return true;
}

bool Loader::LoadRandomPools() {
  for (int i = 0; i < s_->randomCount; ++i) {
    const QvRandomPool& r = s_->random[i];
    uint8_t* at = Moved(r.base);
    const size_t span = size_t(r.end - r.base);
    if (QvArenaVmCommit(at, span) != at) return false;
    QvArenaVmLock(at, span);
    if (r.top != r.base && !TakeBlock(at, size_t(r.top - r.base))) return false;
  }
  return true;
}

bool Loader::CheckDescriptors() {
  QvFixedPool* nd = NewDescriptors();
  size_t blocks = 0;
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    QvFixedPool& d = nd[i];  // still holding saved addresses
    if (!d.base) {
      std::memset(static_cast<void*>(&d), 0, sizeof(d));
      continue;
    }
    const uint32_t s = d.itemSize;
    if (s < kQvMinFixedItem || s > uint32_t(kQvMaxFixedRequest)) return false;
    if ((reinterpret_cast<uintptr_t>(d.base) - oldBase_) % kQvArenaBlockBytes != 0) return false;
    if (d.end <= d.base || d.bump < d.base || d.bump > d.end) return false;
    const size_t span = RoundUp(size_t(d.end - d.base), kQvArenaBlockBytes);
    if (!OldInArena(d.base, span)) return false;
    if (size_t(d.end - d.base) % s != 0 || size_t(d.bump - d.base) % s != 0) return false;
    if (d.inUse < 0 || size_t(d.inUse) > size_t(d.bump - d.base) / s) return false;
    if (d.next && DescriptorIndex(d.next) < 0) return false;
    const long first = OldBlock(d.base);
    const long n = long(span / kQvArenaBlockBytes);
    for (long k = first; k < first + n; ++k) {
      if (s_->blockMap[k].kind != kQvBlockFixed || s_->blockMap[k].pool != i) return false;
    }
    blocks += size_t(n);
  }
  fixedSpanBlocks_ = blocks;
  // Every committed block belongs to exactly one pool.
  size_t randomBlocks = 0;
  for (int i = 0; i < s_->randomCount; ++i) {
    randomBlocks += size_t(s_->random[i].end - s_->random[i].base) / kQvArenaBlockBytes;
  }
  return randomBlocks + fixedSpanBlocks_ == size_t(s_->committedBlocks);
}

bool Loader::LoadFixedPools() {
  const QvFixedPool* nd = NewDescriptors();
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    const QvFixedPool& d = nd[i];
    if (!d.base) continue;
    uint8_t* at = Moved(d.base);
    const size_t span = RoundUp(size_t(d.end - d.base), kQvArenaBlockBytes);
    if (QvArenaVmCommit(at, span) != at) return false;
    QvArenaVmLock(at, span);
  }
  // Blocks follow in descriptor order up to the last one with items handed out.
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    const QvFixedPool& d = nd[i];
    if (d.base && d.bump != d.base && !TakeBlock(Moved(d.base), size_t(d.bump - d.base))) return false;
  }
  return true;
}

// Chains by size class: each in-use descriptor sits in exactly the chain of its class, chains
// end, and the current pool of a class is in its chain. (The allocator walks chains without a
// bound.)
bool Loader::CheckChains() {
  const QvFixedPool* nd = NewDescriptors();
  static_assert(kQvFixedDescriptors % 8 == 0);
  uint8_t seen[kQvFixedDescriptors / 8] = {};
  int linked = 0;
  for (int c = 0; c < kQvSizeClasses; ++c) {
    const QvFixedPool* head = s_->chainHeads[c];
    const QvFixedPool* cur = s_->current[c];
    bool currentSeen = cur == nullptr;
    for (const QvFixedPool* p = head; p;) {
      const int i = DescriptorIndex(p);
      if (i < 0 || (seen[i / 8] >> (i % 8)) & 1) return false;
      seen[i / 8] |= uint8_t(1u << (i % 8));
      const QvFixedPool& d = nd[i];
      if (!d.base || QvArenaSizeClass(d.itemSize).sizeClass != c || QvArenaSizeClass(d.itemSize).itemSize != int(d.itemSize)) {
        return false;
      }
      if (p == cur) currentSeen = true;
      ++linked;
      p = d.next;
    }
    if (!currentSeen || (head == nullptr && cur != nullptr)) return false;
  }
  int inUse = 0;
  for (int i = 0; i < kQvFixedDescriptors; ++i) inUse += nd[i].base ? 1 : 0;
  return inUse == linked;
}

// Moves every pointer of the pool state and the pools by the delta. Free lists are followed
// only through items inside their pool's used part, for at most its free items.
bool Loader::Rebase() {
  QvFixedPool* nd = NewDescriptors();
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    QvFixedPool& d = nd[i];
    if (!d.base) continue;
    d.base = Moved(d.base);
    d.bump = Moved(d.bump);
    d.end = Moved(d.end);
    d.next = Moved(d.next);
    const size_t freeItems = size_t(d.bump - d.base) / d.itemSize - size_t(d.inUse);
    size_t followed = 0;
    for (void** head : {&d.lowerFree, &d.upperFree}) {
      // A link sits in an item's first bytes, which may be only 2-aligned: moved bytewise.
      uint8_t* slot = reinterpret_cast<uint8_t*>(head);
      for (;;) {
        void* old;
        std::memcpy(&old, slot, sizeof(old));
        if (!old) break;
        uint8_t* item = static_cast<uint8_t*>(Moved(old));
        if (item < d.base || item >= d.bump || size_t(item - d.base) % d.itemSize != 0) return false;
        if (++followed > freeItems) return false;
        std::memcpy(slot, &item, sizeof(item));
        slot = item;
      }
    }
  }
  for (int c = 0; c < kQvSizeClasses; ++c) {
    s_->chainHeads[c] = Moved(s_->chainHeads[c]);
    s_->current[c] = Moved(s_->current[c]);
  }
  for (int i = 0; i < s_->randomCount; ++i) {
    QvRandomPool& r = s_->random[i];
    r.base = Moved(r.base);
    r.top = Moved(r.top);
    r.end = Moved(r.end);
  }
  s_->descriptors = nd;
  return true;
}

void Loader::Recount() {
  uint32_t bytes = 0, count = 0;
  const QvFixedPool* nd = s_->descriptors;
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    if (!nd[i].base) continue;
    bytes += uint32_t(nd[i].inUse) * nd[i].itemSize;
    count += uint32_t(nd[i].inUse);
  }
  for (int i = 0; i < s_->randomCount; ++i) {
    const QvRandomPool& r = s_->random[i];
    for (const uint8_t* h = r.base + kQvRandomLeadBytes; h < r.top;) {
      uint32_t w;
      std::memcpy(&w, h, 4);
      const uint32_t size = w & ~1u;
      if (!(w & 1u)) {
        bytes += size;
        count += 1;
      }
      h += kQvRandomHeaderBytes + size;
    }
  }
  s_->bytesAllocated = bytes;
  s_->allocations = count;
}

bool Loader::Run(QvPoolState* target, QvWinStateLoaded* out) {
  Scratch state(sizeof(QvPoolState));
  Scratch work(QvLZ_WORK_SIZE);
  if (!state.p || !work.p) return false;
  s_ = static_cast<QvPoolState*>(state.p);
  work_ = work.p;
  if (!ReadHeader() || !CheckPoolState() || !Reserve()) {
    if (early_) QvArenaVmRelease(early_, earlySize_);
    early_ = nullptr;
    return false;
  }
  // The blocks end where the check word begins.
  const bool ok = LoadRandomPools() && CheckDescriptors() && LoadFixedPools() && pos_ == size_ && CheckChains() &&
                  Rebase();
  if (ok) {
    s_->arenaBase = newBase_;
    if (QvArenaVerify(s_) == 0) {
      void* session = reinterpret_cast<void*>(session_ + uintptr_t(delta_));
      if (QvArenaBlockSize(s_, session) != 0) {
        Recount();
        std::memcpy(static_cast<void*>(target), s_, sizeof(QvPoolState));
        out->session = session;
        out->bytes = pos_ + kQvWinStateTrailerSize;
        out->delta = delta_;
        out->header = header_;
        return true;
      }
    }
  }
  QvArenaVmRelease(newBase_, s_->arenaSize);
  return false;
}

}  // namespace

bool QvWinStateLoad(const uint8_t* file, size_t fileSize, QvPoolState* ps, QvWinStateLoaded* out) {
  *out = {};
  if (!file || ps->arenaBase) return false;
  // The check word first, before anything is read or reserved: what follows reads only the
  // bytes before it.
  if (fileSize < kQvWinStateHeaderSize + kQvWinStateTrailerSize) return false;
  fileSize -= kQvWinStateTrailerSize;
  if (GetLE32(file + fileSize) != ~Crc32Update(0xFFFFFFFFu, file, fileSize)) return false;
  Loader loader(file, fileSize);
  uintptr_t base = 0;
  uint32_t size = 0;
  if (PeekArena(file, fileSize, &base, &size)) {
    loader.early_ = static_cast<uint8_t*>(QvArenaVmReserve(reinterpret_cast<void*>(base), size));
    loader.earlySize_ = size;
  }
  return loader.Run(ps, out);
}

// -----------------------------------------------------------------------------------------------
// Save step

int QvWinSaveRequest(QvWinSave* save, const char* name, uint32_t controlFlags) {
  if (controlFlags & QvSAVESTATE_CANCEL) {
    if (save->state != kQvWinSaveIdle) save->state = kQvWinSaveFinish;
    // Without a name a save that has not made its file stops (a cancel from the callback of its
    // capture report included); a partial file being written is removed as the save ends.
    save->name[0] = '\0';
    return 0;
  }
  if (name == nullptr || std::strlen(name) >= sizeof(save->name)) return QvAPIERR_BAD_PARAMETERS;
  if (save->state != kQvWinSaveIdle) return QvAPIERR_SAVE_STATE_IN_PROGRESS;
  std::memcpy(save->name, name, std::strlen(name) + 1);
  save->state = (controlFlags & QvSAVESTATE_ONEPASS) ? kQvWinSaveOnePass : kQvWinSaveGradual;
  return 0;
}

namespace {

// Ends a save: closes the partial file (flushed to the disk) and, when every byte of the image is
// in it, renames it over the final name; otherwise removes it, so that a file under the final name
// is never a cut image. Releases the image and reports the save's last status: COMPLETE, or
// ERR_DISKSPACE (a write or the flush failed), or ERR_CREATEFILE (the final name cannot be taken,
// after an ERROR status when it was refused). `keep` is false for a cancelled save.
void EndSave(QvWinSave* save, const QvWinSaveHost& host, bool keep) {
  bool whole = keep && save->image.data && save->written == save->image.size && !save->writeFailed;
  if (save->file) {
    if (!host.ops->close(save->file)) save->writeFailed = true, whole = false;
    save->file = nullptr;
  }
  const char* refusal = nullptr;
  bool named = false;
  if (whole) {
    // The name may have come to be the tape or a folder while the file was written.
    refusal = host.refusal ? host.refusal(host.context, save->name) : nullptr;
    named = refusal == nullptr && host.ops->replace(save->part, save->name);
  }
  if (save->part[0] != '\0' && !named) host.ops->remove(save->part);
  const int32_t last = save->writeFailed ? QvCSSAVESTATE_ERR_DISKSPACE
                       : whole && !named ? QvCSSAVESTATE_ERR_CREATEFILE
                                         : QvCSSAVESTATE_COMPLETE;
  QvWinStateImageFree(&save->image);
  save->part[0] = '\0';
  save->written = 0;
  save->writeFailed = false;
  save->state = kQvWinSaveIdle;
  if (refusal && host.error) host.error(host.context, refusal);
  host.report(host.context, last);
}

// Writes the rest of the image, at most 1 MiB unless final. True while bytes remain to write.
bool WriteSome(QvWinSave* save, const QvWinSaveHost& host, bool final) {
  const size_t left = save->image.size - save->written;
  const size_t n = final ? left : (left < kQvWinSaveStepBytes ? left : kQvWinSaveStepBytes);
  const int64_t wrote = host.ops->writeAt(save->file, save->image.data + save->written, n, save->written);
  if (wrote < 0 || size_t(wrote) != n) {
    save->writeFailed = true;
    return false;
  }
  save->written += n;
  return save->written < save->image.size;
}

// A partial file of the save's own: the host's names in turn, each created new.
void* CreatePart(QvWinSave* save, const QvWinSaveHost& host) {
  if (host.sweep) host.sweep(host.context, save->name);
  for (uint32_t attempt = 0; host.partName(host.context, save->name, attempt, save->part, sizeof save->part); ++attempt) {
    bool taken = false;
    if (void* file = host.ops->create(save->part, &taken)) return file;
    if (!taken) break;  // the folder itself refuses: another name would not help
  }
  save->part[0] = '\0';
  return nullptr;
}

}  // namespace

void QvWinSaveStep(QvWinSave* save, const QvWinSaveHost& host, bool final) {
  switch (save->state) {
    case kQvWinSaveOnePass:
    case kQvWinSaveGradual: {
      // A request the run lets start at a final step is carried out in one pass.
      const int32_t requested = save->state;
      save->state = kQvWinSaveIdle;
      host.report(host.context, QvCSSAVESTATE_CAPTURE);
      if (save->name[0] == '\0') return;
      if (const char* refusal = host.refusal ? host.refusal(host.context, save->name) : nullptr) {
        if (host.error) host.error(host.context, refusal);
        host.report(host.context, QvCSSAVESTATE_ERR_CREATEFILE);
        return;
      }
      if (!QvWinStateImageBuild(host.pool, host.session, host.header, &save->image)) {
        host.report(host.context, QvCSSAVESTATE_ERR_MEMORY);
        return;
      }
      save->written = 0;
      save->writeFailed = false;
      save->file = CreatePart(save, host);
      if (!save->file) {
        // The save ends here, with its error in place of COMPLETE.
        QvWinStateImageFree(&save->image);
        save->state = kQvWinSaveIdle;
        host.report(host.context, QvCSSAVESTATE_ERR_CREATEFILE);
        return;
      }
      save->state = kQvWinSaveWriting;
      if (requested == kQvWinSaveGradual && !final) return;
      if (!WriteSome(save, host, true)) EndSave(save, host, true);
      return;
    }
    case kQvWinSaveWriting:
      if (!WriteSome(save, host, final)) EndSave(save, host, true);
      return;
    case kQvWinSaveFinish:
      EndSave(save, host, false);
      return;
    default:
      return;
  }
}

bool QvWinStateLoadFile(const char* path, QvPoolState* ps, QvWinStateLoaded* out) {
  *out = {};
  if (!path) return false;
  QvStateFileView view;
  if (!QvStateFileMap(path, &view)) return false;
  const bool ok = QvWinStateLoad(view.data, view.size, ps, out);
  QvStateFileUnmap(&view);
  return ok;
}
