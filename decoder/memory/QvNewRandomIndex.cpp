// The process-side index of the random pools' free blocks (see QvNewRandomIndex.h).
#include "decoder/memory/QvNewRandomIndex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "decoder/memory/QvNewInternal.h"

namespace qvnew_detail {
namespace {

// The index must never allocate from a heap: the allocation operators may route to the very heap
// whose lock is held.
template <typename T>
struct SystemAllocator {
  using value_type = T;
  SystemAllocator() = default;
  template <typename U>
  SystemAllocator(const SystemAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <typename U>
  bool operator==(const SystemAllocator<U>&) const noexcept {
    return true;
  }
};

inline uint64_t HeaderSize(uint64_t header) { return header & ~(uint64_t)7; }
inline bool HeaderFree(uint64_t header) { return (header & 1) != 0; }
inline uint64_t& HeaderAt(uint8_t* p) { return *(uint64_t*)p; }

// Offsets and sizes in 8-byte units fit 32 bits for pools below 32 GiB.
constexpr uint64_t kLargestIndexedPool = (uint64_t)1 << 35;
constexpr uint32_t kNoKey = 0xFFFFFFFFu;  // no block starts or ends there in such a pool

[[noreturn]] void OutOfMemory() { throw std::bad_alloc(); }

// Open addressing with linear probing and backward-shift deletion (no tombstones): finding,
// adding and removing a key cost the same with ten keys or a million.
class FlatMap {
 public:
  FlatMap() = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;
  ~FlatMap() { std::free(slots_); }

  // The value of key, or kNoKey.
  uint32_t Get(uint32_t key) const {
    if (count_ == 0) return kNoKey;
    for (uint32_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return s.value;
      if (s.key == kNoKey) return kNoKey;
    }
  }
  // Adds or replaces; throws std::bad_alloc when the table cannot grow.
  void Put(uint32_t key, uint32_t value) {
    if ((count_ + 1) * 2 > capacity()) Grow();
    for (uint32_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) {
        s.value = value;
        return;
      }
      if (s.key == kNoKey) {
        s = Slot{key, value};
        ++count_;
        return;
      }
    }
  }
  void Erase(uint32_t key) {
    if (count_ == 0) return;
    uint32_t i = Home(key);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) break;
      if (slots_[i].key == kNoKey) return;
    }
    // Shift back every key of the run after the hole that may take it.
    for (uint32_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      const uint32_t k = slots_[j].key;
      if (k == kNoKey) break;
      const uint32_t home = Home(k);
      // k may move into the hole when its home is not cyclically in (i, j].
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i].key = kNoKey;
    --count_;
  }
  void Clear() noexcept {
    if (count_ == 0) return;
    // A table grown for a crowded moment goes back to the system: clearing stays cheap.
    if (capacity() > 4096) {
      std::free(slots_);
      slots_ = nullptr;
      mask_ = 0;
    } else {
      std::memset(static_cast<void*>(slots_), 0xFF, sizeof(Slot) * capacity());
    }
    count_ = 0;
  }
  void Swap(FlatMap& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(mask_, o.mask_);
    std::swap(count_, o.count_);
  }

 private:
  struct Slot {
    uint32_t key, value;
  };
  uint32_t capacity() const { return slots_ != nullptr ? mask_ + 1 : 0; }
  uint32_t Home(uint32_t key) const { return (uint32_t)(((uint64_t)key * 0x9E3779B97F4A7C15ull) >> 40) & mask_; }
  void Grow() {
    const uint32_t old = capacity();
    const uint32_t cap = old ? old * 2 : 64;
    Slot* fresh = static_cast<Slot*>(std::malloc(sizeof(Slot) * cap));
    if (fresh == nullptr) OutOfMemory();
    std::memset(static_cast<void*>(fresh), 0xFF, sizeof(Slot) * cap);
    Slot* was = slots_;
    slots_ = fresh;
    mask_ = cap - 1;
    count_ = 0;
    for (uint32_t i = 0; i < old; ++i)
      if (was[i].key != kNoKey) Put(was[i].key, was[i].value);
    std::free(was);
  }

  Slot* slots_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t count_ = 0;
};

// The free blocks of one size: their starts in a binary min-heap. Entries are dropped lazily: a
// block that stopped being free (or changed size) stays in the heap until it reaches the top or
// the heap is rebuilt; `live` counts the blocks really free at this size.
struct SizeBin {
  uint32_t* heap = nullptr;
  uint32_t size = 0, capacity = 0, live = 0;

  void Push(uint32_t start8) {
    if (size == capacity) {
      const uint32_t cap = capacity ? capacity * 2 : 8;
      void* grown = std::realloc(heap, sizeof(uint32_t) * cap);
      if (grown == nullptr) OutOfMemory();
      heap = static_cast<uint32_t*>(grown);
      capacity = cap;
    }
    uint32_t i = size++;
    while (i > 0) {
      const uint32_t parent = (i - 1) / 2;
      if (heap[parent] <= start8) break;
      heap[i] = heap[parent];
      i = parent;
    }
    heap[i] = start8;
  }
  void Pop() {
    const uint32_t last = heap[--size];
    uint32_t i = 0;
    for (;;) {
      uint32_t child = 2 * i + 1;
      if (child >= size) break;
      if (child + 1 < size && heap[child + 1] < heap[child]) ++child;
      if (heap[child] >= last) break;
      heap[i] = heap[child];
      i = child;
    }
    if (size > 0) heap[i] = last;
  }
  // Keeps the entries that keep(start8) accepts, once each (a sorted array is a min-heap).
  template <typename Keep>
  void Rebuild(Keep keep) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < size; ++i)
      if (keep(heap[i])) heap[n++] = heap[i];
    std::sort(heap, heap + n);
    size = (uint32_t)(std::unique(heap, heap + n) - heap);
  }
};

// Sizes below this many 8-byte units have a bin each; larger free blocks (few: long runs merged
// from many releases) are kept in one ordered set.
constexpr uint32_t kBins = 4096;
constexpr uint32_t kBinWords = kBins / 64;
static_assert(kBinWords <= 64, "one summary word covers the bins");

struct PoolIndex {
  bool holds = false;
  SizeBin* bins = nullptr;      // kBins bins, made on first use
  uint64_t filled[kBinWords] = {};  // bins with a live block
  uint64_t summary = 0;             // words of filled that are not zero
  uint64_t used[kBinWords] = {};    // bins with heap entries (live or not)
  FlatMap byStart;                  // start -> size of every free block, in 8-byte units
  FlatMap byEnd;                    // end (start + 1 + size) -> start
  // (size << 32 | start) of the free blocks of kBins units or more, in order: at most one per
  // 32 KiB of the pool, and no allocation per change once the array has grown.
  std::vector<uint64_t, SystemAllocator<uint64_t>> large;

  PoolIndex() = default;
  PoolIndex(const PoolIndex&) = delete;
  PoolIndex& operator=(const PoolIndex&) = delete;
  ~PoolIndex() {
    if (bins != nullptr) {
      for (uint32_t b = 0; b < kBins; ++b) std::free(bins[b].heap);
      std::free(bins);
    }
  }

  void Clear() noexcept {
    if (bins != nullptr) {
      for (uint32_t w = 0; w < kBinWords; ++w) {
        for (uint64_t m = used[w]; m != 0; m &= m - 1) {
          SizeBin& bin = bins[w * 64 + (uint32_t)__builtin_ctzll(m)];
          bin.size = 0;
          bin.live = 0;
        }
        used[w] = 0;
        filled[w] = 0;
      }
    }
    summary = 0;
    byStart.Clear();
    byEnd.Clear();
    large.clear();
    holds = false;
  }
  void Swap(PoolIndex& o) noexcept {
    std::swap(bins, o.bins);
    for (uint32_t w = 0; w < kBinWords; ++w) {
      std::swap(filled[w], o.filled[w]);
      std::swap(used[w], o.used[w]);
    }
    std::swap(summary, o.summary);
    byStart.Swap(o.byStart);
    byEnd.Swap(o.byEnd);
    large.swap(o.large);
    std::swap(holds, o.holds);
  }

  // Throws std::bad_alloc when memory runs out (the caller lets the index go).
  void Add(uint32_t start8, uint32_t size8) {
    if (size8 < kBins && bins == nullptr) {
      bins = static_cast<SizeBin*>(std::calloc(kBins, sizeof(SizeBin)));
      if (bins == nullptr) OutOfMemory();
    }
    byStart.Put(start8, size8);
    byEnd.Put(start8 + 1 + size8, start8);
    if (size8 >= kBins) {
      const uint64_t key = (uint64_t)size8 << 32 | start8;
      large.insert(std::lower_bound(large.begin(), large.end(), key), key);
      return;
    }
    SizeBin& bin = bins[size8];
    bin.Push(start8);
    used[size8 / 64] |= (uint64_t)1 << (size8 % 64);
    if (bin.live++ == 0) {
      filled[size8 / 64] |= (uint64_t)1 << (size8 % 64);
      summary |= (uint64_t)1 << (size8 / 64);
    }
  }
  void Remove(uint32_t start8, uint32_t size8) noexcept {
    byStart.Erase(start8);
    byEnd.Erase(start8 + 1 + size8);
    if (size8 >= kBins) {
      const uint64_t key = (uint64_t)size8 << 32 | start8;
      auto it = std::lower_bound(large.begin(), large.end(), key);
      if (it != large.end() && *it == key) large.erase(it);
      return;
    }
    SizeBin& bin = bins[size8];
    if (--bin.live == 0) {
      filled[size8 / 64] &= ~((uint64_t)1 << (size8 % 64));
      if (filled[size8 / 64] == 0) summary &= ~((uint64_t)1 << (size8 / 64));
    }
    // Stale entries never outnumber the live ones by much: the heap stays proportional to them.
    if (bin.size > 2 * bin.live + 16) bin.Rebuild([this, size8](uint32_t s) { return byStart.Get(s) == size8; });
  }
  // The free block to serve s8 units from: the smallest size that fits, the lowest start of that
  // size. False when none fits.
  bool Fit(uint32_t s8, uint32_t* start8, uint32_t* size8) {
    if (s8 < kBins) {
      uint32_t w = s8 / 64;
      uint64_t m = filled[w] & (~(uint64_t)0 << (s8 % 64));
      if (m == 0) {
        const uint64_t rest = w + 1 < 64 ? summary & (~(uint64_t)0 << (w + 1)) : 0;
        if (rest != 0) {
          w = (uint32_t)__builtin_ctzll(rest);
          m = filled[w];
        }
      }
      if (m != 0) {
        const uint32_t b = w * 64 + (uint32_t)__builtin_ctzll(m);
        SizeBin& bin = bins[b];
        // The lowest live start: stale tops go.
        while (byStart.Get(bin.heap[0]) != b) bin.Pop();
        *start8 = bin.heap[0];
        *size8 = b;
        return true;
      }
    }
    auto it = std::lower_bound(large.begin(), large.end(), (uint64_t)(s8 > kBins ? s8 : kBins) << 32);
    if (it == large.end()) return false;
    *start8 = (uint32_t)*it;
    *size8 = (uint32_t)(*it >> 32);
    return true;
  }
  // The size of the largest free block, in 8-byte units (0 when there is none).
  uint32_t LargestFree() const {
    if (!large.empty()) return (uint32_t)(large.back() >> 32);
    if (summary == 0) return 0;
    const uint32_t w = 63 - (uint32_t)__builtin_clzll(summary);
    return w * 64 + 63 - (uint32_t)__builtin_clzll(filled[w]);
  }
  // The free block that ends where start8 begins: true with its start and size.
  bool EndingAt(uint32_t start8, uint32_t* prevStart8, uint32_t* prevSize8) const {
    const uint32_t s = byEnd.Get(start8);
    if (s == kNoKey) return false;
    *prevStart8 = s;
    *prevSize8 = byStart.Get(s);
    return true;
  }
};

// Which pool serves a request: the first pool (in record order) whose bump area or largest free
// block takes it. Every pool has a key, the largest request it can take now (all ones when its
// index does not hold: the pool has to be visited to know), and a tree of maxima over the keys
// finds the first pool whose key is large enough in a number of steps that grows with the
// logarithm of the pool count, however many pools there are.
constexpr uint64_t kUnknown = ~(uint64_t)0;

struct Indexes {
  uint32_t count;
  PoolIndex* pools;  // count records, one per random pool record
  uint32_t leaves;   // a power of two, at least count
  uint64_t* tree;    // 2 * leaves maxima; leaf i (pool i) at leaves + i, the root at 1

  void SetKey(uint32_t i, uint64_t key) {
    uint32_t n = leaves + i;
    tree[n] = key;
    for (n >>= 1; n != 0; n >>= 1) {
      const uint64_t m = tree[2 * n] > tree[2 * n + 1] ? tree[2 * n] : tree[2 * n + 1];
      if (tree[n] == m) break;
      tree[n] = m;
    }
  }
  // The first pool at or after from whose key is at least s; count when there is none.
  uint32_t FirstAtLeast(uint32_t from, uint64_t s) const {
    if (from >= count) return count;
    uint32_t n = leaves + from;
    if (tree[n] < s) {
      // Up while the subtrees to the right hold nothing large enough, then down to the leftmost
      // leaf that does.
      for (;;) {
        while (n & 1) n >>= 1;
        if (n == 0) return count;
        ++n;
        if (tree[n] >= s) break;
      }
      while (n < leaves) {
        n *= 2;
        if (tree[n] < s) ++n;
      }
    }
    return n - leaves < count ? n - leaves : count;
  }
};

Indexes* Get(const QvNew* h) { return reinterpret_cast<Indexes*>((uintptr_t)h->m_reserved); }

Indexes* GetOrMake(QvNew* h) {
  if (Indexes* x = Get(h)) return x;
  const uint32_t n = h->m_config.NumberOfRandomPools;
  if (n == 0) return nullptr;
  uint32_t leaves = 1;
  while (leaves < n) leaves *= 2;
  Indexes* x = static_cast<Indexes*>(std::malloc(sizeof(Indexes)));
  void* pools = std::malloc(sizeof(PoolIndex) * n);
  uint64_t* tree = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * 2 * leaves));
  if (x == nullptr || pools == nullptr || tree == nullptr) {
    std::free(x);
    std::free(pools);
    std::free(tree);
    return nullptr;
  }
  x->count = n;
  x->pools = static_cast<PoolIndex*>(pools);
  x->leaves = leaves;
  x->tree = tree;
  for (uint32_t i = 0; i < n; ++i) new (&x->pools[i]) PoolIndex();
  // Every pool unknown until its index holds; the leaves past the last record never serve.
  for (uint32_t k = 0; k < 2 * leaves; ++k) tree[k] = 0;
  for (uint32_t i = 0; i < n; ++i) x->SetKey(i, kUnknown);
  // Pools made before the index existed are indexed from their headers on first use.
  h->m_reserved = (uint64_t)(uintptr_t)x;
  return x;
}

PoolIndex* PoolOf(QvNew* h, uint32_t i) {
  Indexes* x = GetOrMake(h);
  return x != nullptr && i < x->count ? &x->pools[i] : nullptr;
}

// Walks the pool's headers into the index, merging neighbouring free blocks as the first-fit walk
// does, and giving a free block that ends at the bump area back to it. False (and the index left
// not holding) when a header is damaged or memory runs out.
bool Build(RandomPool* p, PoolIndex* ix) {
  ix->Clear();
  if (p->start == nullptr || (uint64_t)(p->end - p->start) >= kLargestIndexedPool) return false;
  try {
    uint8_t* run = nullptr;  // the free block being extended
    uint8_t* cur = p->start;
    while (cur < p->pNextMax) {
      const uint64_t header = HeaderAt(cur);
      const uint64_t size = HeaderSize(header);
      if ((uint64_t)(p->pNextMax - cur) < size + 8) {
        ix->Clear();
        return false;
      }
      if (!HeaderFree(header)) {
        if (run != nullptr) ix->Add((uint32_t)((run - p->start) >> 3), (uint32_t)(HeaderSize(HeaderAt(run)) >> 3));
        run = nullptr;
      } else if (run == nullptr) {
        run = cur;
      } else {
        HeaderAt(run) = (HeaderSize(HeaderAt(run)) + 8 + size) | 1;
        HeaderAt(cur) = 0;
        p->m_FreeBytes += 8;
        p->m_FreeBlocks -= 1;
      }
      cur += size + 8;
    }
    if (run != nullptr) {
      // A free run up to the bump area joins it (its payload is zero already).
      HeaderAt(run) = 0;
      p->pNextMax = run;
      p->m_FreeBytes += 8;
      p->m_FreeBlocks -= 1;
    }
  } catch (const std::bad_alloc&) {
    ix->Clear();
    return false;
  }
  ix->holds = true;
  return true;
}

// Adds a free block; when memory runs out the index lets go and is rebuilt from the headers later
// (the headers are right whatever happens here).
void Note(PoolIndex* ix, uint32_t start8, uint32_t size8) {
  try {
    ix->Add(start8, size8);
  } catch (const std::bad_alloc&) {
    ix->Clear();
  }
}

bool Ready(RandomPool* p, PoolIndex* ix) { return ix != nullptr && (ix->holds || Build(p, ix)); }

// The largest request pool i takes now: from its bump area (whose test is strict: s + 8 below the
// room left) or its largest free block.
uint64_t KeyOf(const RandomPool* p, const PoolIndex* ix) {
  if (!ix->holds) return kUnknown;
  if (p->start == nullptr) return 0;
  const uint64_t room = (uint64_t)(p->end - p->pNextMax);
  const uint64_t bump = room > 8 ? room - 9 : 0;
  const uint64_t free = (uint64_t)ix->LargestFree() << 3;
  return bump > free ? bump : free;
}

void UpdateKey(QvNew* h, uint32_t i) {
  if (Indexes* x = Get(h))
    if (i < x->count) x->SetKey(i, KeyOf(&h->m_random[i], &x->pools[i]));
}

}  // namespace

namespace {

void* AllocInPool(QvNew* h, uint32_t i, uint64_t s) {
  RandomPool* p = &h->m_random[i];
  if (p->start == nullptr) return nullptr;
  const uint64_t need = s + 8;
  PoolIndex* ix = PoolOf(h, i);
  // The bump area serves while it can, as in a pool without an index.
  if ((uint64_t)(p->end - p->pNextMax) > need || !Ready(p, ix)) return RandomPool::Alloc(p, s);
  const uint64_t s8 = s >> 3;
  uint32_t start8, size8;
  if (s8 >= kNoKey || !ix->Fit((uint32_t)s8, &start8, &size8)) return nullptr;
  const uint64_t size = (uint64_t)size8 << 3;
  uint8_t* block = p->start + ((uint64_t)start8 << 3);
  ix->Remove(start8, (uint32_t)(size >> 3));
  HeaderAt(block) = s;
  if (size == s) {
    p->m_FreeBlocks -= 1;
    p->m_FreeBytes -= s;
  } else {
    // Sizes are multiples of 8: a bigger block has room for the rest's header.
    HeaderAt(block + need) = (size - need) | 1;
    p->m_FreeBytes -= need;
    Note(ix, (uint32_t)(start8 + 1 + s8), (uint32_t)((size - need) >> 3));
  }
  return block + 8;
}

uint64_t ReturnToPool(QvNew* h, uint32_t i, void* ptr) {
  RandomPool* p = &h->m_random[i];
  PoolIndex* ix = PoolOf(h, i);
  if (!Ready(p, ix)) return RandomPool::Return(p, ptr);
  uint8_t* q = (uint8_t*)ptr;
  // The checks RandomPool::Return makes, before the index is touched.
  if (p->start == nullptr || q < p->start + 8 || q - 8 >= p->pNextMax || ((uint64_t)(q - p->start) & 7)) return 0;
  uint8_t* hdr = q - 8;
  const uint64_t header = HeaderAt(hdr);
  const uint64_t size = HeaderSize(header);
  if (header == 0 || HeaderFree(header) || (header & 6) != 0 || (uint64_t)(p->pNextMax - hdr) < size + 8) return 0;
  // The block's neighbours: the free block after it (at most one in an indexed pool) and the free
  // block that ends where it starts.
  uint8_t* next = q + size;
  if (next < p->pNextMax && HeaderFree(HeaderAt(next)))
    ix->Remove((uint32_t)((next - p->start) >> 3), (uint32_t)(HeaderSize(HeaderAt(next)) >> 3));
  uint8_t* prev = nullptr;
  const uint32_t start8 = (uint32_t)((hdr - p->start) >> 3);
  uint32_t prevStart8, prevSize8;
  if (ix->EndingAt(start8, &prevStart8, &prevSize8)) {
    prev = p->start + ((uint64_t)prevStart8 << 3);
    ix->Remove(prevStart8, prevSize8);
  }
  const uint64_t released = RandomPool::Return(p, ptr);  // frees, zeroes, merges forward
  if (p->pNextMax == p->start) {
    ix->Clear();
    ix->holds = true;  // all bump area again (Return coalesced the pool)
    return released;
  }
  uint8_t* block = hdr;
  if (prev != nullptr) {
    if (p->pNextMax == hdr) {
      // The block went back to the bump area: the free block before it follows.
      HeaderAt(prev) = 0;
      p->pNextMax = prev;
      p->m_FreeBytes += 8;
      p->m_FreeBlocks -= 1;
      return released;
    }
    HeaderAt(prev) = (HeaderSize(HeaderAt(prev)) + 8 + HeaderSize(HeaderAt(hdr))) | 1;
    HeaderAt(hdr) = 0;
    p->m_FreeBytes += 8;
    p->m_FreeBlocks -= 1;
    block = prev;
  }
  if (p->pNextMax > block) Note(ix, (uint32_t)((block - p->start) >> 3), (uint32_t)(HeaderSize(HeaderAt(block)) >> 3));
  return released;
}

}  // namespace

void* IndexedRandomAlloc(QvNew* h, uint32_t i, uint64_t s) {
  void* p = AllocInPool(h, i, s);
  UpdateKey(h, i);
  return p;
}

uint64_t IndexedRandomReturn(QvNew* h, uint32_t i, void* ptr) {
  const uint64_t released = ReturnToPool(h, i, ptr);
  UpdateKey(h, i);
  return released;
}

uint32_t FirstRandomPoolFor(QvNew* h, uint32_t from, uint64_t s) {
  const uint32_t n = h->m_randomPoolsAllocated;
  if (from >= n) return n;
  Indexes* x = GetOrMake(h);
  if (x == nullptr) return from;  // no index: every pool is tried
  const uint32_t i = x->FirstAtLeast(from, s);
  return i < n ? i : n;
}

bool RandomIndexHolds(const QvNew* h, uint32_t i) {
  const Indexes* x = Get(h);
  return x != nullptr && i < x->count && x->pools[i].holds;
}

void RandomIndexForget(QvNew* h, uint32_t i) {
  Indexes* x = Get(h);
  if (x != nullptr && i < x->count) {
    x->pools[i].Clear();
    x->SetKey(i, kUnknown);
  }
}

void RandomIndexStartEmpty(QvNew* h, uint32_t i) {
  if (PoolIndex* ix = PoolOf(h, i)) {
    ix->Clear();
    ix->holds = h->m_random[i].pNextMax == h->m_random[i].start;
    UpdateKey(h, i);
  }
}

void RandomIndexMove(QvNew* h, uint32_t from, uint32_t to) {
  Indexes* x = Get(h);
  if (x == nullptr || from >= x->count || to >= x->count || from == to) return;
  x->pools[to].Swap(x->pools[from]);
  x->pools[from].Clear();
  x->SetKey(to, x->tree[x->leaves + from]);
  x->SetKey(from, kUnknown);
}

void RandomIndexForgetAll(QvNew* h) {
  if (Indexes* x = Get(h))
    for (uint32_t i = 0; i < x->count; ++i) {
      x->pools[i].Clear();
      x->SetKey(i, kUnknown);
    }
}

void RandomIndexDestroy(QvNew* h) {
  Indexes* x = Get(h);
  if (x == nullptr) return;
  for (uint32_t i = 0; i < x->count; ++i) x->pools[i].~PoolIndex();
  std::free(x->pools);
  std::free(x->tree);
  std::free(x);
  h->m_reserved = 0;
}

}  // namespace qvnew_detail
