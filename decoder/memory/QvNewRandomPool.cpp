// Random pools: variable blocks behind 8-byte headers, carved from a bump area or fitted first-fit.
#include <cstring>

#include "decoder/memory/QvNew.h"
#include "decoder/memory/QvNewInternal.h"
#include "decoder/memory/QvNewRandomIndex.h"

using namespace qvnew_detail;

static inline uint64_t HeaderSize(uint64_t header) { return header & ~(uint64_t)7; }
static inline bool HeaderFree(uint64_t header) { return (header & 1) != 0; }
static inline uint64_t& HeaderAt(uint8_t* p) { return *(uint64_t*)p; }

void RandomPool::Init(RandomPool* p, uint8_t* start, uint64_t size) {
  p->m_FreeBlocks = 1;
  p->touched8 = 0;
  p->m_FreeBytes = size;
  p->start = start;
  p->pNextMax = start;
  p->end = start + size;
}

void* RandomPool::Alloc(RandomPool* p, uint64_t n) {
  if (p->start == nullptr) return nullptr;
  uint64_t s = (n + 7) & ~(uint64_t)7;
  if (s == 0) s = 8;
  const uint64_t need = s + 8;
  // The bump test is strict: the bump area always keeps at least 8 bytes.
  if ((uint64_t)(p->end - p->pNextMax) > need) {
    uint8_t* h = p->pNextMax;
    HeaderAt(h) = s;
    p->pNextMax += need;
    p->m_FreeBytes -= need;
    uint64_t reach = (uint64_t)(p->pNextMax - p->start) >> 3;
    if (reach > p->touched8) p->touched8 = (uint32_t)reach;
    return h + 8;
  }
  if (p->m_FreeBlocks <= 1 || s > p->m_FreeBytes / p->m_FreeBlocks || p->pNextMax <= p->start) return nullptr;
  uint8_t* prevFree = nullptr;
  uint8_t* cur = p->start;
  while (cur < p->pNextMax) {
    uint64_t header = HeaderAt(cur);
    uint64_t size = HeaderSize(header);
    if ((uint64_t)(p->pNextMax - cur) < size + 8) return nullptr;  // corrupt header: stop the walk
    if (!HeaderFree(header)) {
      prevFree = nullptr;
      cur += size + 8;
      continue;
    }
    uint8_t* block = cur;
    if (prevFree != nullptr) {
      // Merge with the free block before it on the spot.
      uint64_t merged = HeaderSize(HeaderAt(prevFree)) + 8 + size;
      HeaderAt(prevFree) = merged | 1;
      HeaderAt(cur) = 0;
      p->m_FreeBytes += 8;
      p->m_FreeBlocks -= 1;
      block = prevFree;
      size = merged;
    }
    if (size == s) {
      HeaderAt(block) = s;
      p->m_FreeBlocks -= 1;
      p->m_FreeBytes -= s;
      return block + 8;
    }
    if (size >= need) {
      HeaderAt(block) = s;
      HeaderAt(block + 8 + s) = (size - need) | 1;
      p->m_FreeBytes -= need;
      return block + 8;
    }
    prevFree = block;
    cur = block + size + 8;
  }
  return nullptr;
}

uint64_t RandomPool::Return(RandomPool* p, void* ptr) {
  uint8_t* q = (uint8_t*)ptr;
  if (p->start == nullptr || q < p->start + 8 || q - 8 >= p->pNextMax) return 0;
  if ((uint64_t)(q - p->start) & 7) return 0;
  uint8_t* h = q - 8;
  uint64_t header = HeaderAt(h);
  uint64_t size = HeaderSize(header);
  if (header == 0 || HeaderFree(header) || (header & 6) != 0) return 0;
  if ((uint64_t)(p->pNextMax - h) < size + 8) return 0;
  ClearReleased(h, size + 8);
  uint64_t extra = 0;
  uint8_t* cur = q + size;
  while (cur < p->pNextMax) {
    uint64_t next = HeaderAt(cur);
    uint64_t nsize = HeaderSize(next);
    if (!HeaderFree(next) || (uint64_t)(p->pNextMax - cur) < nsize + 8) break;
    HeaderAt(cur) = 0;
    p->m_FreeBlocks -= 1;
    extra += 8;
    cur += nsize + 8;
  }
  if (cur < p->pNextMax) {
    HeaderAt(h) = (uint64_t)(cur - q) | 1;
    p->m_FreeBlocks += 1;
  } else {
    p->pNextMax = h;
    extra += 8;
  }
  p->m_FreeBytes += size + extra;
  if (p->m_FreeBytes + 8 * (uint64_t)(p->m_FreeBlocks - 1) == (uint64_t)(p->end - p->start)) Coalesce(p);
  return size;
}

void RandomPool::Coalesce(RandomPool* p) {
  if (p->start == nullptr) return;
  uint8_t* run = nullptr;
  uint8_t* cur = p->start;
  while (cur < p->pNextMax) {
    uint64_t header = HeaderAt(cur);
    uint64_t size = HeaderSize(header);
    if ((uint64_t)(p->pNextMax - cur) < size + 8) return;  // corrupt header: leave the rest alone
    // Free payloads are zero already (a release clears its block): only the headers inside a
    // run of free blocks need clearing when the run becomes one block.
    if (HeaderFree(header)) {
      if (run == nullptr) {
        run = cur;
      } else {
        HeaderAt(cur) = 0;
        p->m_FreeBytes += 8;
        p->m_FreeBlocks -= 1;
      }
    } else if (run != nullptr) {
      uint64_t bytes = (uint64_t)(cur - (run + 8));
      HeaderAt(run) = bytes | 1;
      run = nullptr;
    }
    cur += size + 8;
  }
  if (run != nullptr) {
    // The run reaches pNextMax: it joins the bump area.
    p->m_FreeBytes += 8;
    p->m_FreeBlocks -= 1;
    HeaderAt(run) = 0;
    p->pNextMax = run;
  }
}

void RandomPool::Relocate(RandomPool* p, int64_t delta) {
  // touched8 is an offset: it stays.
  if (p->start == nullptr) return;
  p->start += delta;
  if (p->pNextMax != nullptr) p->pNextMax += delta;
  if (p->end != nullptr) p->end += delta;
}

uint64_t RandomPool::CountAllocated(const RandomPool* p, uint64_t* count) {
  uint64_t bytes = 0, n = 0;
  if (p->start != nullptr) {
    const uint8_t* cur = p->start;
    while (cur < p->pNextMax) {
      uint64_t header = *(const uint64_t*)cur;
      uint64_t size = HeaderSize(header);
      if ((uint64_t)(p->pNextMax - cur) < size + 8) break;
      if (!HeaderFree(header)) {
        bytes += size;
        ++n;
      }
      cur += size + 8;
    }
  }
  if (count != nullptr) *count = n;
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Adding and releasing pools

bool QvNew::AddRandomPool(QvNew* h, uint64_t n) {
  if (h->m_random == nullptr || h->m_randomPoolsAllocated >= h->m_config.NumberOfRandomPools) return false;
  const uint64_t g = h->m_config.AllocationGranularity;
  uint32_t c = h->m_randomPoolsAllocated < 9 ? h->m_randomPoolsAllocated : 9;
  uint64_t size = (uint64_t)2097152 << c;
  if (c >= 5 && c <= 8) size *= 2;
  size = RoundUp(size, g);
  uint64_t s = (n + 7) & ~(uint64_t)7;
  if (s == 0) s = 8;
  // Room for the block, its header and the 8 bytes the strict bump test keeps free, so the new
  // pool can always serve the request that made it.
  uint64_t need = RoundUp(s + 16, g);
  if (size < need) {
    size = need;
  } else if (size > h->m_rangeSize / 8) {
    size = RoundUp(h->m_rangeSize / 8, g);
    if (size < need) size = need;
  }
  // Live records stay dense: the new pool takes the first record past them.
  uint32_t index = h->m_randomPoolsAllocated;
  void* run = CommitBlocks(h, &size, need, QvBLOCK_RANDOM_POOL, (uint16_t)index);
  if (run == nullptr) return false;
  RandomPool::Init(&h->m_random[index], (uint8_t*)run, size);
  h->m_randomPoolsAllocated += 1;
  RandomIndexStartEmpty(h, index);
  return true;
}

uint32_t qvnew_detail::ReleaseRandomPoolLocked(QvNew* h, uint32_t index, bool zeroFill) {
  if (h->m_random == nullptr || index >= h->m_config.NumberOfRandomPools) return 0;
  RandomPool* p = &h->m_random[index];
  if (p->start == nullptr) return 0;
  // Only the part the pool ever wrote needs clearing; the rest is still zero.
  uint64_t written = zeroFill ? (uint64_t)p->touched8 << 3 : 0;
  uint32_t blocks = UncommitPoolRun(h, QvBLOCK_RANDOM_POOL, index, written);
  if (h->m_randomPoolsAllocated > 0) h->m_randomPoolsAllocated -= 1;
  memset(p, 0, sizeof(*p));
  RandomIndexForget(h, index);
  // Keep the live records dense: the last live record moves into the hole, and its run's commit
  // entries follow it, so no live record is ever taken by a new pool and every walk over
  // records 0 .. count - 1 sees every live pool.
  uint32_t last = h->m_randomPoolsAllocated;
  if (index < last && h->m_random[last].start != nullptr) {
    RandomPool* moved = &h->m_random[last];
    *p = *moved;
    memset(moved, 0, sizeof(*moved));
    RandomIndexMove(h, last, index);
    uint32_t b = h->BlockOf(p->start);
    while (b < h->m_numBlocks) {
      CommitBlock& e = h->m_commit[b];
      if (e.kind != QvBLOCK_RANDOM_POOL || e.poolIndex != last) break;
      e.poolIndex = (uint16_t)index;
      bool more = e.continues != 0;
      ++b;
      if (!more) break;
    }
  }
  return blocks;
}

uint32_t QvNew::ReleaseRandomPool(QvNew* h, uint32_t index) {
  if (h == nullptr || h->m_rangeStart == nullptr) return 0;
  LockGuard lock(h);
  return ReleaseRandomPoolLocked(h, index);
}
