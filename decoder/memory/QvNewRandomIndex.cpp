// The process-side index of the random pools' free blocks (see QvNewRandomIndex.h).
#include "decoder/memory/QvNewRandomIndex.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>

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

struct PoolIndex {
  bool holds = false;
  // (size << 32 | start), both in 8-byte units: the smallest fitting size first, then the lowest place.
  std::set<uint64_t, std::less<uint64_t>, SystemAllocator<uint64_t>> bySize;
  // start -> size, both in 8-byte units.
  std::map<uint32_t, uint32_t, std::less<uint32_t>, SystemAllocator<std::pair<const uint32_t, uint32_t>>> byStart;

  void Clear() noexcept {
    bySize.clear();
    byStart.clear();
    holds = false;
  }
  void Add(uint32_t start8, uint32_t size8) {
    bySize.insert((uint64_t)size8 << 32 | start8);
    byStart.emplace(start8, size8);
  }
  void Remove(uint32_t start8, uint32_t size8) {
    bySize.erase((uint64_t)size8 << 32 | start8);
    byStart.erase(start8);
  }
};

struct Indexes {
  uint32_t count;
  PoolIndex* pools;  // count records, one per random pool record
};

Indexes* Get(const QvNew* h) { return reinterpret_cast<Indexes*>((uintptr_t)h->m_reserved); }

Indexes* GetOrMake(QvNew* h) {
  if (Indexes* x = Get(h)) return x;
  const uint32_t n = h->m_config.NumberOfRandomPools;
  if (n == 0) return nullptr;
  Indexes* x = static_cast<Indexes*>(std::malloc(sizeof(Indexes)));
  void* pools = std::malloc(sizeof(PoolIndex) * n);
  if (x == nullptr || pools == nullptr) {
    std::free(x);
    std::free(pools);
    return nullptr;
  }
  x->count = n;
  x->pools = static_cast<PoolIndex*>(pools);
  for (uint32_t i = 0; i < n; ++i) new (&x->pools[i]) PoolIndex();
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

}  // namespace

void* IndexedRandomAlloc(QvNew* h, uint32_t i, uint64_t s) {
  RandomPool* p = &h->m_random[i];
  if (p->start == nullptr) return nullptr;
  const uint64_t need = s + 8;
  PoolIndex* ix = PoolOf(h, i);
  // The bump area serves while it can, as in a pool without an index.
  if ((uint64_t)(p->end - p->pNextMax) > need || !Ready(p, ix)) return RandomPool::Alloc(p, s);
  const uint64_t s8 = s >> 3;
  auto it = ix->bySize.lower_bound(s8 << 32);
  if (it == ix->bySize.end()) return nullptr;
  const uint32_t start8 = (uint32_t)*it;
  const uint64_t size = (*it >> 32) << 3;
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

uint64_t IndexedRandomReturn(QvNew* h, uint32_t i, void* ptr) {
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
  auto before = ix->byStart.lower_bound(start8);
  if (before != ix->byStart.begin()) {
    --before;
    if ((uint64_t)before->first + 1 + before->second == start8) {
      const uint32_t prevStart8 = before->first, prevSize8 = before->second;
      prev = p->start + ((uint64_t)prevStart8 << 3);
      ix->Remove(prevStart8, prevSize8);
    }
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

bool RandomIndexHolds(const QvNew* h, uint32_t i) {
  const Indexes* x = Get(h);
  return x != nullptr && i < x->count && x->pools[i].holds;
}

void RandomIndexForget(QvNew* h, uint32_t i) {
  Indexes* x = Get(h);
  if (x != nullptr && i < x->count) x->pools[i].Clear();
}

void RandomIndexStartEmpty(QvNew* h, uint32_t i) {
  if (PoolIndex* ix = PoolOf(h, i)) {
    ix->Clear();
    ix->holds = h->m_random[i].pNextMax == h->m_random[i].start;
  }
}

void RandomIndexMove(QvNew* h, uint32_t from, uint32_t to) {
  Indexes* x = Get(h);
  if (x == nullptr || from >= x->count || to >= x->count || from == to) return;
  x->pools[to].bySize.swap(x->pools[from].bySize);
  x->pools[to].byStart.swap(x->pools[from].byStart);
  x->pools[to].holds = x->pools[from].holds;
  x->pools[from].Clear();
}

void RandomIndexForgetAll(QvNew* h) {
  if (Indexes* x = Get(h))
    for (uint32_t i = 0; i < x->count; ++i) x->pools[i].Clear();
}

void RandomIndexDestroy(QvNew* h) {
  Indexes* x = Get(h);
  if (x == nullptr) return;
  for (uint32_t i = 0; i < x->count; ++i) x->pools[i].~PoolIndex();
  std::free(x->pools);
  std::free(x);
  h->m_reserved = 0;
}

}  // namespace qvnew_detail
