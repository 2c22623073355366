// Arena pool of the Windows builds (see QvArenaPool.h).
#include "decoder/windows/QvArenaPool.h"

#include <algorithm>
#include <cstring>

#include "decoder/windows/QvArenaVm.h"

namespace {

// Largest request AllocRandom accepts; anything bigger returns null before RandomBlockSize narrows
// the size to 32 bits and rounds it.
constexpr uint32_t kMaxRandomRequest = 0x7FFF0000u;
// Random pool n asks for this size shifted left by min(n, kMaxPoolShift), capped at
// kRandomPoolMaxBytes: pool 0 gets 2 MiB, pool 3 gets 16 MiB, and pool 6 onward gets 128 MiB.
constexpr uint32_t kRandomPoolFirstBytes = 2u << 20;  // 2 MiB, doubled per pool
constexpr uint32_t kRandomPoolMaxBytes = 128u << 20;  // 128 MiB
// Caps the doubling exponent for both pool kinds: a fixed pool asks for 1 << min(poolsInClass, 9)
// blocks (at most 512), and random pools stop doubling at index 9.
constexpr int kMaxPoolShift = 9;
// Upper bound on the scratch a free-list sort may map (n * 8 + 128 bytes); longer lists are left
// unsorted and SortFreeList reports false.
constexpr size_t kSortScratchMax = 32u << 20;
// QvArenaTrim copies at most this many pools of one class into a stack array; a longer chain is
// not reordered, only rescanned for its current pool.
constexpr int kMaxSortedChain = 511;

// Number of whole blocks in the reserved arena; the block map is read only below this index.
inline int TotalBlocks(const QvPoolState* ps) { return int(ps->arenaSize / kQvArenaBlockBytes); }

// Ceiling division: 1 byte and exactly one block's bytes both give 1 block, and one byte more
// gives 2.
inline size_t RoundUpBlocks(size_t bytes) { return (bytes + kQvArenaBlockBytes - 1) / kQvArenaBlockBytes; }

// Header word of a random-pool block: its size with bit 0 clear, plus bit 0 set while the block is
// free. The block's data starts kQvRandomHeaderBytes after it.
inline uint32_t& Header(uint8_t* h) { return *reinterpret_cast<uint32_t*>(h); }

// Free-list links sit in the first bytes of a released item, which is only as aligned as its
// size allows (a 10-byte item is 2-aligned): read and write them bytewise.
inline void* Link(const void* item) {
  void* next;
  std::memcpy(&next, item, sizeof(next));
  return next;
}
inline void SetLink(void* item, void* next) { std::memcpy(item, &next, sizeof(next)); }

// Index into blockMap of the block holding p; only meaningful for p inside the arena, which public
// callers check with QvArenaOwns first.
inline int BlockIndex(const QvPoolState* ps, const void* p) {
  return int((reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(ps->arenaBase)) / kQvArenaBlockBytes);
}

// Random blocks: even, at least the request, and 12 modulo 16 so that data stays 16-aligned.
inline uint32_t RandomBlockSize(size_t size) {
  // Rounds size plus header up to a multiple of kQvRandomDataAlign, then takes the header back
  // off, so header plus data always fills whole alignment units. With the 4-byte header and
  // 16-byte alignment that the note above implies, size 10 gives (10+4+15)&~15 = 16, minus 4 = 12,
  // and size 20 gives 28.
  const uint32_t s = uint32_t(size);
  return ((s + kQvRandomHeaderBytes + kQvRandomDataAlign - 1) & ~(kQvRandomDataAlign - 1)) - kQvRandomHeaderBytes;
}

// ---------------------------------------------------------------------------------------------
// Blocks

void MarkBlocks(QvPoolState* ps, int first, int count, QvBlockKind kind, int pool) {
  // Free blocks always get owner -1 whatever pool is passed, which is what ReleaseBlocks' run test
  // relies on.
  for (int i = first; i < first + count; ++i) {
    ps->blockMap[i].pool = int16_t(kind == kQvBlockFree ? -1 : pool);
    ps->blockMap[i].kind = kind;
    ps->blockMap[i].unused = 0;
  }
}

// Whole 64 KiB blocks between a fixed pool's bump pointer and the end of its committed span.
int FixedTailBlocks(const QvPoolState* ps, const QvFixedPool* d, uint8_t** tailEnd) {
  // end stops at the last whole item, so span rounds it up to the block boundary, and used rounds
  // bump up so a partly used block counts as used. With 64 KiB blocks and 48-byte items over 2
  // blocks, end is base+131040 and span is 131072; bump at base+1000 leaves 1 tail block, while
  // bump at base+70000 leaves none.
  const size_t span = RoundUpBlocks(size_t(d->end - d->base)) * kQvArenaBlockBytes;
  uint8_t* spanEnd = d->base + span;
  const size_t used = RoundUpBlocks(size_t(d->bump - d->base)) * kQvArenaBlockBytes;
  *tailEnd = spanEnd;
  (void)ps;
  return int((span - used) / kQvArenaBlockBytes);
}

// Takes whole blocks from the unused tail of a fixed pool when the arena has no free run of at
// least minBlocks. Returns the first taken block, or null.
uint8_t* StealFixedTail(QvPoolState* ps, int want, int minBlocks, int longestFree, QvBlockKind kind, int pool,
                        int* got) {
  // The descriptor table is itself allocated during QvArenaReserve through CommitBlocks; until it
  // exists there is nothing to take from.
  if (!ps->descriptors) return nullptr;
  QvFixedPool* pick = nullptr;
  int pickTail = 0;
  QvFixedPool* largest = nullptr;
  int largestTail = 0;
  // The first pool whose tail alone covers want is chosen outright; otherwise the pool with the
  // largest tail is remembered as a fallback.
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    QvFixedPool* d = &ps->descriptors[i];
    if (!d->base) continue;
    uint8_t* tailEnd = nullptr;
    const int tail = FixedTailBlocks(ps, d, &tailEnd);
    if (tail >= want) {
      pick = d;
      pickTail = tail;
      break;
    }
    if (tail > largestTail) {
      largest = d;
      largestTail = tail;
    }
  }
  // The fallback is used only when its tail beats the longest free run CommitBlocks found and
  // still meets minBlocks.
  if (!pick && largest && largestTail > longestFree && largestTail >= minBlocks) {
    pick = largest;
    pickTail = largestTail;
  }
  if (!pick) return nullptr;
  const int take = std::min(pickTail, want);
  uint8_t* spanEnd = nullptr;
  // Called again only to get the span end of the chosen pool.
  FixedTailBlocks(ps, pick, &spanEnd);
  // The taken blocks are the last take blocks of the span, so they lie above every used block and
  // live items below bump are untouched.
  uint8_t* first = spanEnd - size_t(take) * kQvArenaBlockBytes;
  // The pool's end drops to the last whole item below the taken blocks, shrinking its capacity to
  // keep items.
  const size_t keep = size_t(first - pick->base) / pick->itemSize;
  pick->end = pick->base + keep * pick->itemSize;
  // The blocks are retagged to the new owner and zeroed, so the new pool starts with zero
  // contents.
  MarkBlocks(ps, BlockIndex(ps, first), take, kind, pool);
  std::memset(first, 0, size_t(take) * kQvArenaBlockBytes);
  *got = take;
  return first;
}

// Commits a run of `want` free blocks (or the longest run of at least minBlocks) for a pool.
uint8_t* CommitBlocks(QvPoolState* ps, int want, int minBlocks, QvBlockKind kind, int pool, int* got) {
  // Scans the block map for free runs starting at firstFreeHint, which is never above the lowest
  // free block.
  const int total = TotalBlocks(ps);
  int from = std::max(0, ps->firstFreeHint);
  while (from < total) {
    // Each pass records the first free block seen and the longest free run, and stops at the first
    // run that reaches want (first fit).
    int firstFree = -1, runStart = -1, runLen = 0, bestStart = -1, bestLen = 0, takeStart = -1;
    for (int i = from; i < total; ++i) {
      if (ps->blockMap[i].kind != kQvBlockFree) {
        runLen = 0;
        continue;
      }
      if (firstFree < 0) firstFree = i;
      if (runLen == 0) runStart = i;
      ++runLen;
      if (runLen > bestLen) {
        bestLen = runLen;
        bestStart = runStart;
      }
      if (runLen == want) {
        takeStart = runStart;
        break;
      }
    }
    int take = want;
    if (takeStart < 0) {
      // With no run of want blocks, the longest run is taken if it has at least minBlocks;
      // otherwise the blocks come from a fixed pool's unused tail, or the call fails.
      if (bestLen < minBlocks || bestLen == 0) {
        return StealFixedTail(ps, want, minBlocks, bestLen, kind, pool, got);
      }
      takeStart = bestStart;
      take = bestLen;
    }
    uint8_t* address = ps->arenaBase + size_t(takeStart) * kQvArenaBlockBytes;
    const size_t bytes = size_t(take) * kQvArenaBlockBytes;
    // When the commit fails at this address the scan restarts one block later; the failed blocks
    // stay marked free.
    if (QvArenaVmCommit(address, bytes) != address) {
      from = takeStart + 1;
      continue;
    }
    QvArenaVmLock(address, bytes);
    ps->committedBlocks += take;
    // The hint advances only when this pass began at the hint and took the first free block it
    // saw, so every block below the new hint is in use.
    if (from == ps->firstFreeHint && takeStart == firstFree) ps->firstFreeHint = takeStart + take;
    // highWater is one past the highest block any pool holds.
    ps->highWater = std::max(ps->highWater, takeStart + take);
    MarkBlocks(ps, takeStart, take, kind, pool);
    *got = take;
    return address;
  }
  return nullptr;
}

// Clears the map entries of a pool from its lowest block; returns how many there were.
int ReleaseBlocks(QvPoolState* ps, QvBlockKind kind, int pool, const uint8_t* base) {
  // A pool's blocks are contiguous from its base, so its run is every following entry with the
  // same kind and owner.
  const int total = TotalBlocks(ps);
  const int start = BlockIndex(ps, base);
  int i = start;
  while (i < total && ps->blockMap[i].kind == kind && ps->blockMap[i].pool == pool) ++i;
  const int count = i - start;
  MarkBlocks(ps, start, count, kQvBlockFree, -1);
  if (start < ps->firstFreeHint) ps->firstFreeHint = start;
  // When the released run reached highWater, the mark falls to its start and then below any free
  // blocks under it.
  if (i >= ps->highWater) {
    int hw = start;
    while (hw > 0 && ps->blockMap[hw - 1].kind == kQvBlockFree) --hw;
    ps->highWater = hw;
  }
  ps->committedBlocks -= count;
  return count;
}

// Unlocks and decommits the pages; a zero-block run does nothing.
void GiveBack(uint8_t* base, int blocks) {
  const size_t bytes = size_t(blocks) * kQvArenaBlockBytes;
  if (bytes == 0) return;
  QvArenaVmUnlock(base, bytes);
  QvArenaVmDecommit(base, bytes);
}

// ---------------------------------------------------------------------------------------------
// Fixed pools

inline bool HasRoom(const QvFixedPool* d) { return d->lowerFree || d->upperFree || d->bump + d->itemSize <= d->end; }

// -1 for item sizes above the fixed range; classTable is filled for every size by QvArenaReserve.
inline int ClassOf(const QvPoolState* ps, uint32_t itemSize) {
  return itemSize <= uint32_t(kQvMaxFixedRequest) ? ps->classTable[itemSize] : -1;
}

// Takes an item from the lower free list first, then the upper one, then from bump space. Reused
// items are zeroed because their first bytes hold the list link. Bump items are not cleared here;
// bump space is zeroed wherever bump is lowered and when StealFixedTail hands over blocks.
void* TakeItem(QvFixedPool* d) {
  const uint32_t s = d->itemSize;
  void* item = nullptr;
  if (d->lowerFree) {
    item = d->lowerFree;
    d->lowerFree = Link(item);
    std::memset(item, 0, s);
  } else if (d->upperFree) {
    item = d->upperFree;
    d->upperFree = Link(item);
    std::memset(item, 0, s);
  } else if (d->bump + s <= d->end) {
    item = d->bump;
    d->bump += s;
  } else {
    return nullptr;
  }
  // inUse counts items handed out; the free-list lengths plus inUse equal the items below bump, as
  // FixedPoolSound checks.
  ++d->inUse;
  return item;
}

// current becomes the first pool in the chain with room, or the last pool when none has room (null
// for an empty chain).
void SetCurrentAfterChange(QvPoolState* ps, int c) {
  QvFixedPool* last = nullptr;
  for (QvFixedPool* p = ps->chainHeads[c]; p; p = p->next) {
    if (HasRoom(p)) {
      ps->current[c] = p;
      return;
    }
    last = p;
  }
  ps->current[c] = last;
}

// Unlinks d from its class chain, releases and decommits its blocks (owner is the descriptor
// index), and zeroes the descriptor so a null base marks it unused. current is recomputed last
// because it may still point at d.
void DeleteFixed(QvPoolState* ps, QvFixedPool* d) {
  const int c = ClassOf(ps, d->itemSize);
  if (c >= 0) {
    QvFixedPool** link = &ps->chainHeads[c];
    while (*link && *link != d) link = &(*link)->next;
    if (*link) *link = d->next;
  }
  const int index = int(d - ps->descriptors);
  uint8_t* base = d->base;
  const int blocks = ReleaseBlocks(ps, kQvBlockFixed, index, base);
  GiveBack(base, blocks);
  std::memset(d, 0, sizeof(*d));
  if (c >= 0) SetCurrentAfterChange(ps, c);
}

// Tries each existing pool of the class once: from current to the chain end, then from the head up
// to current. The pool that served becomes current.
void* AllocFixed(QvPoolState* ps, uint32_t s, int c) {
  QvFixedPool* cur = ps->current[c];
  if (cur) {
    for (QvFixedPool* p = cur; p; p = p->next) {
      if (void* item = TakeItem(p)) {
        ps->current[c] = p;
        return item;
      }
    }
    for (QvFixedPool* p = ps->chainHeads[c]; p && p != cur; p = p->next) {
      if (void* item = TakeItem(p)) {
        ps->current[c] = p;
        return item;
      }
    }
  }
  // A new pool's size doubles with the number already in the class: the third pool (inClass 2)
  // asks for 4 blocks, and from the tenth on each asks for 512.
  int inClass = 0;
  QvFixedPool* tail = nullptr;
  for (QvFixedPool* p = ps->chainHeads[c]; p; p = p->next) {
    ++inClass;
    tail = p;
  }
  // Uses the first unused descriptor; with none left the call returns null and QvArenaAlloc falls
  // back to a random pool.
  int index = -1;
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    if (!ps->descriptors[i].base) {
      index = i;
      break;
    }
  }
  if (index < 0) return nullptr;
  const int want = 1 << std::min(inClass, kMaxPoolShift);
  int got = 0;
  // minBlocks is 1, so a shorter free run or a stolen tail is accepted.
  uint8_t* address = CommitBlocks(ps, want, 1, kQvBlockFixed, index, &got);
  if (!address) return nullptr;
  QvFixedPool* d = &ps->descriptors[index];
  // Capacity is floored to whole items: one 64 KiB block of 48-byte items holds 1365, and end =
  // base+65520 leaves 16 bytes unused.
  const size_t capacity = size_t(got) * kQvArenaBlockBytes / s;
  d->base = d->bump = address;
  d->end = address + capacity * s;
  d->lowerFree = d->upperFree = nullptr;
  d->itemSize = s;
  d->inUse = 0;
  d->next = nullptr;
  // New pools are appended, so a chain is in creation order until QvArenaTrim sorts it by address.
  if (tail) {
    tail->next = d;
  } else {
    ps->chainHeads[c] = d;
  }
  ps->current[c] = d;
  return TakeItem(d);
}

// Returns the item size freed, or 0 when p is outside the used part, off an item boundary, or the
// pool has nothing in use.
uint32_t FreeFixed(QvPoolState* ps, QvFixedPool* d, uint8_t* p) {
  const uint32_t s = d->itemSize;
  if (s == 0 || p < d->base || p >= d->bump || size_t(p - d->base) % s != 0) return 0;
  // A pointer that already heads either free list is refused; deeper entries are not searched.
  if (d->inUse <= 0 || p == d->lowerFree || p == d->upperFree) return 0;
  --d->inUse;
  // When the last item is freed, the used part is zeroed and the pool is emptied.
  if (d->inUse == 0) {
    std::memset(d->base, 0, size_t(d->bump - d->base));
    d->bump = d->base;
    d->lowerFree = d->upperFree = nullptr;
  } else if (p + s == d->bump) {
    d->bump = p;
    std::memset(p, 0, s);
  } else {
    // Other items go to the upper list if they lie in the top min(s*65536, span/2) bytes, else to
    // the lower list. For 48-byte items over a 131040-byte span, that covers offsets from 65520
    // up. TakeItem drains the lower list first, so reuse favours low addresses.
    const size_t span = size_t(d->end - d->base);
    const size_t upper = std::min(size_t(s) * 65536u, span / 2);
    if (p >= d->end - upper) {
      SetLink(p, d->upperFree);
      d->upperFree = p;
    } else {
      SetLink(p, d->lowerFree);
      d->lowerFree = p;
    }
  }
  ps->bytesAllocated -= s;
  ps->allocations -= 1;
  const int c = ClassOf(ps, s);
  // An empty pool spanning more than one block is deleted; an empty single-block pool is kept for
  // reuse.
  if (d->inUse == 0 && d->end - d->base > ptrdiff_t(kQvArenaBlockBytes)) {
    DeleteFixed(ps, d);
  } else if (c >= 0 && ps->current[c] && ps->current[c]->base > d->base) {
    ps->current[c] = d;
  }
  return s;
}

// Sorts one free list of a pool by address (dropping duplicates and items that end at the bump
// pointer) in a scratch buffer outside the arena. False when the list could not be read back.
bool SortFreeList(QvFixedPool* d, void** head) {
  // The first pass checks that every entry lies on an item below bump. It stops after capacity + 1
  // entries, so a looping list still ends.
  const uint32_t s = d->itemSize;
  if (s == 0 || !*head) return true;
  const size_t capacity = size_t(d->end - d->base) / s;
  size_t n = 0;
  for (void* p = *head; p && n <= capacity; p = Link(p)) {
    uint8_t* q = static_cast<uint8_t*>(p);
    if (q < d->base || q >= d->bump || size_t(q - d->base) % s != 0) return false;
    ++n;
  }
  if (n < 2) return true;
  // Pointer storage plus slack, rounded to whole blocks and mapped outside the arena so sorting
  // never changes the block map.
  const size_t bytes = n * 8 + 128;
  if (bytes > kSortScratchMax) return false;
  const size_t scratchBytes = RoundUpBlocks(bytes) * kQvArenaBlockBytes;
  auto* items = static_cast<uint8_t**>(QvArenaVmAllocScratch(scratchBytes));
  if (!items) return false;
  size_t k = 0;
  // At most n entries are copied; on a looping list the repeats are dropped after the sort.
  for (void* p = *head; p && k < n; p = Link(p)) items[k++] = static_cast<uint8_t*>(p);
  // Quicksort down to runs of 16, then one insertion pass.
  struct Range {
    size_t lo, hi;
  };
  // Ranges wait on a 64-entry stack. When it is full a range is dropped from the quicksort, and
  // the insertion pass below still sorts it.
  Range stack[64];
  int top = 0;
  stack[top++] = {0, k};
  while (top > 0) {
    Range r = stack[--top];
    while (r.hi - r.lo > 16) {
      uint8_t* a = items[r.lo];
      uint8_t* b = items[r.lo + (r.hi - r.lo) / 2];
      uint8_t* c = items[r.hi - 1];
      // Median of the first, middle and last entries.
      uint8_t* pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
      // Hoare-style partition around the pivot value; the range splits after j.
      size_t i = r.lo, j = r.hi - 1;
      for (;;) {
        while (items[i] < pivot) ++i;
        while (items[j] > pivot) --j;
        if (i >= j) break;
        std::swap(items[i], items[j]);
        ++i;
        --j;
      }
      Range left{r.lo, j + 1}, right{j + 1, r.hi};
      // Recurse into the smaller half first so the stack stays logarithmic.
      if (left.hi - left.lo < right.hi - right.lo) std::swap(left, right);
      if (top < 64) stack[top++] = left;
      r = right;
    }
  }
  // Finishes the runs of at most 16 that quicksort left; every entry is already near its place, so
  // the pass is short.
  for (size_t i = 1; i < k; ++i) {
    uint8_t* v = items[i];
    size_t j = i;
    while (j > 0 && items[j - 1] > v) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = v;
  }
  // Equal pointers are adjacent after sorting; only the first of each is kept.
  size_t m = 0;
  for (size_t i = 0; i < k; ++i) {
    if (m == 0 || items[m - 1] != items[i]) items[m++] = items[i];
  }
  // Free items that end at bump are folded back into bump space. With bump at base+5s and free
  // items at 3s and 4s, bump drops to base+3s and both leave the list; inUse is unchanged because
  // free items are not counted in it.
  while (m > 0 && items[m - 1] + s == d->bump) {
    d->bump = items[m - 1];
    std::memset(items[m - 1], 0, s);
    --m;
  }
  *head = m ? items[0] : nullptr;
  // Relinks the list in ascending order, zeroing each item before writing its link.
  for (size_t i = 0; i < m; ++i) {
    std::memset(items[i], 0, s);
    SetLink(items[i], i + 1 < m ? items[i + 1] : nullptr);
  }
  QvArenaVmFreeScratch(items, scratchBytes);
  return true;
}

// Empties the used part and both lists but leaves inUse as it is; QvArenaVerify calls it only when
// inUse is 0.
void ResetFixed(QvFixedPool* d) {
  std::memset(d->base, 0, size_t(d->bump - d->base));
  d->bump = d->base;
  d->lowerFree = d->upperFree = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Random pools

inline uint8_t* FirstBlock(const QvRandomPool* r) { return r->base + kQvRandomLeadBytes; }

// Merges every run of adjacent free blocks; a free run that ends at top lowers top. With `zero`,
// free contents and the space given back are zeroed.
void MergePool(QvRandomPool* r, bool zero) {
  // Walks headers from the first block up to top. freeBytes counts the space above top plus every
  // free block's size, and freeStretches is the free-block count plus one for that top space; each
  // merge moves a header into freeBytes and removes one stretch.
  uint8_t* h = FirstBlock(r);
  while (h < r->top) {
    uint32_t size = Header(h) & ~1u;
    // A zero size or a block overrunning top stops the walk and changes nothing further.
    if (size == 0 || h + kQvRandomHeaderBytes + size > r->top) return;  // damaged: leave it
    if (Header(h) & 1u) {
      uint8_t* n = h + kQvRandomHeaderBytes + size;
      while (n < r->top && (Header(n) & 1u)) {
        const uint32_t ns = Header(n) & ~1u;
        if (ns == 0 || n + kQvRandomHeaderBytes + ns > r->top) break;
        size += kQvRandomHeaderBytes + ns;
        r->freeBytes += kQvRandomHeaderBytes;
        r->freeStretches -= 1;
        n = h + kQvRandomHeaderBytes + size;
      }
      // A merged free run that reaches top joins the top space: top drops to its header, which is
      // counted free.
      if (n == r->top) {
        if (zero) std::memset(h, 0, kQvRandomHeaderBytes + size);
        r->top = h;
        r->freeBytes += kQvRandomHeaderBytes;
        r->freeStretches -= 1;
        return;
      }
      Header(h) = size | 1u;
      if (zero) std::memset(h + kQvRandomHeaderBytes, 0, size);
    }
    h += kQvRandomHeaderBytes + size;
  }
}

// Carves from the space above top when it fits. Otherwise it scans for a first fit, but only when
// there are free blocks and their average (freeBytes / freeStretches) is at least s: with 1000
// free bytes over 4 stretches, a 300-byte request is skipped.
void* Carve(QvRandomPool* r, uint32_t s) {
  if (r->top + s + kQvRandomHeaderBytes <= r->end) {
    Header(r->top) = s;
    uint8_t* data = r->top + kQvRandomHeaderBytes;
    r->top += s + kQvRandomHeaderBytes;
    r->freeBytes -= s + kQvRandomHeaderBytes;
    return data;
  }
  if (r->freeStretches <= 1 || r->freeBytes / r->freeStretches < s) return nullptr;
  uint8_t* h = FirstBlock(r);
  while (h < r->top) {
    uint32_t size = Header(h) & ~1u;
    if (size == 0 || h + kQvRandomHeaderBytes + size > r->top) return nullptr;
    if (Header(h) & 1u) {
      uint8_t* n = h + kQvRandomHeaderBytes + size;
      // Adjacent free blocks are merged while scanning, with the same counter updates as
      // MergePool.
      while (n < r->top && (Header(n) & 1u)) {
        const uint32_t ns = Header(n) & ~1u;
        if (ns == 0 || n + kQvRandomHeaderBytes + ns > r->top) break;
        size += kQvRandomHeaderBytes + ns;
        r->freeBytes += kQvRandomHeaderBytes;
        r->freeStretches -= 1;
        n = h + kQvRandomHeaderBytes + size;
      }
      Header(h) = size | 1u;
      // An exact fit turns the free block in-use and removes its stretch.
      if (size == s) {
        Header(h) = s;
        r->freeBytes -= s;
        r->freeStretches -= 1;
        return h + kQvRandomHeaderBytes;
      }
      // A split needs room for the remainder's header, which keeps the free bit, so the stretch
      // count is unchanged. A free block larger than s but smaller than s plus a header is passed
      // over.
      if (size >= s + kQvRandomHeaderBytes) {
        Header(h) = s;
        Header(h + kQvRandomHeaderBytes + s) = (size - s - kQvRandomHeaderBytes) | 1u;
        r->freeBytes -= s + kQvRandomHeaderBytes;
        return h + kQvRandomHeaderBytes;
      }
    }
    h += kQvRandomHeaderBytes + size;
  }
  return nullptr;
}

// The new pool takes index randomCount. It asks for the size of its generation but at least enough
// for the lead block, one header and s; minBlocks is that need, so CommitBlocks may return fewer
// blocks than wanted.
bool NewRandomPool(QvPoolState* ps, uint32_t s) {
  const int index = ps->randomCount;
  if (index >= kQvMaxRandomPools) return false;
  size_t wantBytes =
      std::min<size_t>(size_t(kRandomPoolFirstBytes) << std::min(index, kMaxPoolShift), kRandomPoolMaxBytes);
  const size_t needBytes = RoundUpBlocks(size_t(s) + kQvRandomHeaderBytes + kQvRandomLeadBytes) * kQvArenaBlockBytes;
  if (needBytes > ps->arenaSize) return false;
  wantBytes = std::min<size_t>(std::max(wantBytes, needBytes), ps->arenaSize);
  int got = 0;
  uint8_t* address = CommitBlocks(ps, int(wantBytes / kQvArenaBlockBytes), int(needBytes / kQvArenaBlockBytes),
                                  kQvBlockRandom, index, &got);
  if (!address) return false;
  QvRandomPool* r = &ps->random[index];
  r->base = address;
  r->end = address + size_t(got) * kQvArenaBlockBytes;
  // The lead block carries an in-use header sized to end exactly at FirstBlock, which
  // RandomPoolSound checks.
  Header(address) = kQvRandomLeadBytes - kQvRandomHeaderBytes;  // the in-use lead block
  r->top = address + kQvRandomLeadBytes;
  // Everything after the lead block is free, and it forms one stretch above top.
  r->freeBytes = uint32_t(size_t(got) * kQvArenaBlockBytes - kQvRandomLeadBytes);
  r->freeStretches = 1;
  ps->randomCount = int16_t(index + 1);
  return true;
}

// Only the newest random pool is ever deleted, so random[0..randomCount) stays dense; the caller
// must ensure randomCount > 0.
void DeleteNewestRandom(QvPoolState* ps) {
  const int index = ps->randomCount - 1;
  QvRandomPool* r = &ps->random[index];
  const int blocks = ReleaseBlocks(ps, kQvBlockRandom, index, r->base);
  GiveBack(r->base, blocks);
  std::memset(r, 0, sizeof(*r));
  ps->randomCount = int16_t(index);
}

// Newest pool first, it tries a plain carve in each pool, then a merge and carve in pools with
// more than 2s free, then another carve in pools with more than s free, and only then a new pool.
// The returned data is zeroed and counted in the statistics.
void* AllocRandom(QvPoolState* ps, size_t size) {
  if (size > kMaxRandomRequest) return nullptr;
  const uint32_t s = RandomBlockSize(size);
  void* data = nullptr;
  for (int i = ps->randomCount - 1; i >= 0 && !data; --i) data = Carve(&ps->random[i], s);
  for (int i = ps->randomCount - 1; i >= 0 && !data; --i) {
    QvRandomPool* r = &ps->random[i];
    if (r->freeBytes > 2ull * s) {
      MergePool(r, false);
      data = Carve(r, s);
    }
  }
  for (int i = ps->randomCount - 1; i >= 0 && !data; --i) {
    if (ps->random[i].freeBytes > s) data = Carve(&ps->random[i], s);
  }
  if (!data) {
    if (!NewRandomPool(ps, s)) return nullptr;
    data = Carve(&ps->random[ps->randomCount - 1], s);
    if (!data) return nullptr;
  }
  std::memset(data, 0, s);
  ps->bytesAllocated += s;
  ps->allocations += 1;
  return data;
}

// Returns the bytes released, or 0 when p is misaligned, its header lies outside the used part, or
// the header is zero, free, or overruns top.
uint32_t FreeRandom(QvPoolState* ps, int index, uint8_t* p) {
  QvRandomPool* r = &ps->random[index];
  if (reinterpret_cast<uintptr_t>(p) % kQvRandomDataAlign != 0) return 0;
  uint8_t* h = p - kQvRandomHeaderBytes;
  if (h < FirstBlock(r) || h >= r->top) return 0;
  const uint32_t released = Header(h);
  if (released == 0 || (released & 1u) || p + released > r->top) return 0;
  uint32_t size = released;
  r->freeBytes += size;
  r->freeStretches += 1;
  // Following free blocks are merged into the released one, each removing a stretch and freeing a
  // header.
  uint8_t* n = p + size;
  while (n < r->top && (Header(n) & 1u)) {
    const uint32_t ns = Header(n) & ~1u;
    if (ns == 0 || n + kQvRandomHeaderBytes + ns > r->top) break;
    size += kQvRandomHeaderBytes + ns;
    r->freeBytes += kQvRandomHeaderBytes;
    r->freeStretches -= 1;
    n = p + size;
  }
  // A run reaching top joins the top space instead of getting a free header.
  if (n == r->top) {
    r->top = h;
    r->freeBytes += kQvRandomHeaderBytes;
    r->freeStretches -= 1;
  } else {
    Header(h) = size | 1u;
  }
  ps->bytesAllocated -= released;
  ps->allocations -= 1;
  // freeBytes plus one header per free block equals the span after the lead block exactly when
  // every block below top is free. MergePool then folds them all into the top space.
  const size_t whole = size_t(r->end - r->base) - kQvRandomLeadBytes;
  if (size_t(r->freeBytes) + size_t(kQvRandomHeaderBytes) * (r->freeStretches - 1) == whole) {
    MergePool(r, false);
  }
  // A newest pool emptied back to its first block is deleted, but pool 0 never is; it holds the
  // descriptor table.
  if (r->top == FirstBlock(r) && index == ps->randomCount - 1 && index > 0) DeleteNewestRandom(ps);
  return released;
}

// ---------------------------------------------------------------------------------------------
// Verification

bool RandomPoolSound(const QvRandomPool* r) {
  if (!r->base || r->top < FirstBlock(r) || r->top > r->end) return false;
  if (Header(r->base) != kQvRandomLeadBytes - kQvRandomHeaderBytes) return false;
  uint64_t freeBytes = uint64_t(r->end - r->top);
  uint32_t freeBlocks = 0;
  uint8_t* h = FirstBlock(r);
  while (h < r->top) {
    const uint32_t size = Header(h) & ~1u;
    if (size == 0 || h + kQvRandomHeaderBytes + size > r->top) return false;
    if (Header(h) & 1u) {
      freeBytes += size;
      ++freeBlocks;
    }
    h += kQvRandomHeaderBytes + size;
  }
  return h == r->top && freeBytes == r->freeBytes && r->freeStretches == freeBlocks + 1;
}

// Length of a free list whose items all lie in the used part on item boundaries; -1 otherwise
// (including a list longer than the pool could hold).
long ListLength(const QvFixedPool* d, const void* head) {
  const uint32_t s = d->itemSize;
  const size_t used = size_t(d->bump - d->base) / s;
  long n = 0;
  for (const void* p = head; p; p = Link(p)) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    if (q < d->base || q >= d->bump || size_t(q - d->base) % s != 0) return -1;
    if (size_t(++n) > used) return -1;
  }
  return n;
}

// Checks the pool geometry and the inUse range. With repair, a list head sitting at bump is
// dropped before the free items plus inUse are checked against the used items.
bool FixedPoolSound(QvFixedPool* d, bool repair) {
  const uint32_t s = d->itemSize;
  if (s < 1 || s > uint32_t(kQvMaxFixedRequest)) return false;
  if (d->bump < d->base || d->bump > d->end || size_t(d->end - d->base) % s != 0) return false;
  if (size_t(d->bump - d->base) % s != 0) return false;
  const long used = long(size_t(d->bump - d->base) / s);
  if (d->inUse < 0 || d->inUse > used) return false;
  if (repair) {
    if (d->lowerFree == d->bump) d->lowerFree = nullptr;
    if (d->upperFree == d->bump) d->upperFree = nullptr;
  }
  const long lower = ListLength(d, d->lowerFree);
  const long upper = ListLength(d, d->upperFree);
  return lower >= 0 && upper >= 0 && lower + upper == used - d->inUse;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Public interface

QvSizeClass QvArenaSizeClass(uint32_t size) {
  // Odd sizes round up to even, and sizes up to kQvMinFixedItem (including 0) share the smallest
  // class. Even sizes up to 128 each get class s/2-1, so 100 is class 49. Larger sizes round to a
  // multiple of 4 with class s/4+62, so 130 becomes 132 in class 95.
  if (size > uint32_t(kQvMaxFixedRequest)) return {0, -1};
  uint32_t s = size + (size & 1u);
  if (s <= kQvMinFixedItem) return {int(kQvMinFixedItem), int(kQvMinFixedItem / 2 - 1)};
  if (s <= 128) return {int(s), int(s / 2 - 1)};
  s = (s + 3) & ~3u;
  return {int(s), int(s / 4 + 62)};
}

// The state is cleared first, so a failure leaves it zeroed. The size must be a nonzero whole
// number of blocks, no more than kQvArenaDefaultBytes.
bool QvArenaReserve(QvPoolState* ps, uintptr_t wanted, uint32_t arenaSize) {
  std::memset(ps, 0, sizeof(*ps));
  if (arenaSize == 0 || arenaSize % kQvArenaBlockBytes != 0 || arenaSize > kQvArenaDefaultBytes) {
    return false;
  }
  ps->arenaSize = arenaSize;
  // An all-ones address means "anywhere" and becomes a null hint. Any other address is rounded
  // down to a block boundary, and one that rounds to null is refused.
  void* at = wanted == ~uintptr_t(0) ? nullptr : reinterpret_cast<void*>(wanted & ~uintptr_t(kQvArenaBlockBytes - 1));
  if (wanted != ~uintptr_t(0) && at == nullptr) return false;
  ps->arenaBase = static_cast<uint8_t*>(QvArenaVmReserve(at, arenaSize));
  if (!ps->arenaBase) {
    std::memset(ps, 0, sizeof(*ps));
    return false;
  }
  // Fills the item-size and class tables for every fixed request size from 0 to the maximum.
  for (uint32_t r = 0; r <= uint32_t(kQvMaxFixedRequest); ++r) {
    const QvSizeClass sc = QvArenaSizeClass(r);
    ps->sizeTable[r] = int16_t(sc.itemSize);
    ps->classTable[r] = int16_t(sc.sizeClass);
  }
  MarkBlocks(ps, 0, kQvArenaMaxBlocks, kQvBlockFree, -1);
  // The descriptor table is the first random allocation and lives in random pool 0, which
  // FreeRandom and QvArenaTrim never delete.
  ps->descriptors = static_cast<QvFixedPool*>(AllocRandom(ps, sizeof(QvFixedPool) * size_t(kQvFixedDescriptors)));
  if (!ps->descriptors) {
    QvArenaDestroy(ps);
    return false;
  }
  return true;
}

// Tries first, first+step, ... below the lower of bound and the highest application address, while
// the arena still fits under that limit.
bool QvArenaReserveSearch(QvPoolState* ps, uint64_t first, uint64_t step, uint64_t bound, uint32_t arenaSize) {
  const uint64_t highest = QvArenaVmHighestAppAddress();
  const uint64_t limit = bound < highest ? bound : highest;
  if (step == 0 || first == 0) return false;
  uint64_t at = first;
  while (at < limit && arenaSize < limit - at) {
    if (at <= UINTPTR_MAX && QvArenaReserve(ps, uintptr_t(at), arenaSize)) return true;
    uint64_t next = at <= UINTPTR_MAX ? QvArenaVmNextCandidate(uintptr_t(at), arenaSize) : at + 1;
    if (next <= at) next = at + 1;
    // Back onto the addresses the search may use.
    const uint64_t k = (next - first + step - 1) / step;
    if (k > (UINT64_MAX - first) / step) break;
    at = first + k * step;
  }
  std::memset(ps, 0, sizeof(*ps));
  return false;
}

// Fixed pools go first because their descriptor table lives in a random pool; random pools are
// then removed newest first, then the reservation is released.
void QvArenaDestroy(QvPoolState* ps) {
  if (ps->arenaBase) {
    if (ps->descriptors) {
      for (int i = 0; i < kQvFixedDescriptors; ++i) {
        if (ps->descriptors[i].base) DeleteFixed(ps, &ps->descriptors[i]);
      }
    }
    while (ps->randomCount > 0) DeleteNewestRandom(ps);
    QvArenaVmRelease(ps->arenaBase, ps->arenaSize);
  }
  std::memset(ps, 0, sizeof(*ps));
}

// Unsigned subtraction makes one comparison cover both ends of the arena.
bool QvArenaOwns(const QvPoolState* ps, const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  const auto base = reinterpret_cast<uintptr_t>(ps->arenaBase);
  return ps->arenaBase && a >= base && a - base < ps->arenaSize;
}

// A small request takes its item size and class from the tables; if no fixed pool can serve it, it
// falls through to a random pool, made even there.
void* QvArenaAlloc(QvPoolState* ps, size_t size) {
  if (!ps->arenaBase) return nullptr;
  if (size <= size_t(kQvMaxFixedRequest)) {
    const int s = ps->sizeTable[size];
    const int c = ps->classTable[size];
    if (void* item = AllocFixed(ps, uint32_t(s), c)) {
      ps->bytesAllocated += uint32_t(s);
      ps->allocations += 1;
      return item;
    }
  }
  return AllocRandom(ps, size + (size & 1u));
}

// Over-allocates 64 bytes. offset is 0..63, so the result is 1 to 64 bytes past p and 64-aligned,
// with the byte before it storing offset. p%64 == 10 gives offset 53 and p+54; p%64 == 0 gives
// p+64.
void* QvArenaAllocAligned(QvPoolState* ps, size_t size) {
  if (size > kMaxRandomRequest) return nullptr;
  auto* p = static_cast<uint8_t*>(QvArenaAlloc(ps, size + 64));
  if (!p) return nullptr;
  const unsigned offset = 63u - unsigned(reinterpret_cast<uintptr_t>(p) % 64u);
  uint8_t* aligned = p + offset + 1;
  aligned[-1] = uint8_t(offset);
  return aligned;
}

// The block map entry of p's block decides the route; the result is the bytes released, or 0 when
// p is refused.
uint32_t QvArenaFree(QvPoolState* ps, void* p) {
  if (!p || !QvArenaOwns(ps, p)) return 0;
  const QvBlockMapEntry e = ps->blockMap[BlockIndex(ps, p)];
  if (e.kind == kQvBlockFixed) {
    if (!ps->descriptors || e.pool < 0 || e.pool >= kQvFixedDescriptors) return 0;
    QvFixedPool* d = &ps->descriptors[e.pool];
    if (!d->base) return 0;
    return FreeFixed(ps, d, static_cast<uint8_t*>(p));
  }
  if (e.kind == kQvBlockRandom) {
    if (e.pool < 0 || e.pool >= ps->randomCount) return 0;
    return FreeRandom(ps, e.pool, static_cast<uint8_t*>(p));
  }
  return 0;
}

// Reads the stored offset back to find the start QvArenaAllocAligned was given, then frees that.
uint32_t QvArenaFreeAligned(QvPoolState* ps, void* p) {
  if (!p || !QvArenaOwns(ps, p) || reinterpret_cast<uintptr_t>(p) % 64u != 0) return 0;
  auto* aligned = static_cast<uint8_t*>(p);
  const unsigned offset = aligned[-1];
  uint8_t* start = aligned - offset - 1;
  if (!QvArenaOwns(ps, start)) return 0;
  return QvArenaFree(ps, start);
}

// For a fixed item returns the pool's item size; for a random block returns its header size, or 0
// when the block is free.
uint32_t QvArenaBlockSize(const QvPoolState* ps, const void* p) {
  if (!p || !QvArenaOwns(ps, p)) return 0;
  const QvBlockMapEntry e = ps->blockMap[BlockIndex(ps, p)];
  const auto* q = static_cast<const uint8_t*>(p);
  if (e.kind == kQvBlockFixed && e.pool >= 0 && e.pool < kQvFixedDescriptors && ps->descriptors) {
    const QvFixedPool* d = &ps->descriptors[e.pool];
    if (!d->base || q < d->base || q >= d->bump || size_t(q - d->base) % d->itemSize) return 0;
    return d->itemSize;
  }
  if (e.kind == kQvBlockRandom && e.pool >= 0 && e.pool < ps->randomCount) {
    const QvRandomPool* r = &ps->random[e.pool];
    if (q - kQvRandomHeaderBytes < FirstBlock(r) || q >= r->top) return 0;
    const uint32_t h = *reinterpret_cast<const uint32_t*>(q - kQvRandomHeaderBytes);
    return (h & 1u) ? 0 : h;
  }
  return 0;
}

// Random pools newest first are merged with zeroing, and an emptied newest pool is deleted, so a
// trailing run of empty pools all go (pool 0 stays). Empty fixed pools are deleted even at one
// block, and the others get sorted free lists.
void QvArenaTrim(QvPoolState* ps) {
  if (!ps->arenaBase) return;
  for (int i = ps->randomCount - 1; i >= 0; --i) {
    QvRandomPool* r = &ps->random[i];
    MergePool(r, true);
    if (r->top == FirstBlock(r) && i == ps->randomCount - 1 && i > 0) DeleteNewestRandom(ps);
  }
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    QvFixedPool* d = &ps->descriptors[i];
    if (!d->base) continue;
    if (d->inUse == 0) {
      DeleteFixed(ps, d);
      continue;
    }
    SortFreeList(d, &d->lowerFree);
    SortFreeList(d, &d->upperFree);
  }
  // Each class chain is reordered by base address, then current is reset to the lowest pool with
  // room.
  for (int c = 0; c < kQvSizeClasses; ++c) {
    QvFixedPool* chain[kMaxSortedChain + 1];
    int n = 0;
    for (QvFixedPool* p = ps->chainHeads[c]; p && n <= kMaxSortedChain; p = p->next) chain[n++] = p;
    if (n == 0) continue;
    if (n <= kMaxSortedChain) {
      std::sort(chain, chain + n, [](const QvFixedPool* a, const QvFixedPool* b) { return a->base < b->base; });
      ps->chainHeads[c] = chain[0];
      for (int i = 0; i < n; ++i) chain[i]->next = i + 1 < n ? chain[i + 1] : nullptr;
    }
    SetCurrentAfterChange(ps, c);
  }
}

// Returns the number of unsound pools, counting a missing descriptor table as one.
int QvArenaVerify(QvPoolState* ps) {
  if (!ps->arenaBase) return 0;
  int bad = 0;
  for (int i = 0; i < ps->randomCount && i < kQvMaxRandomPools; ++i) {
    if (!RandomPoolSound(&ps->random[i])) ++bad;
  }
  if (!ps->descriptors) return bad + 1;
  for (int i = 0; i < kQvFixedDescriptors; ++i) {
    QvFixedPool* d = &ps->descriptors[i];
    if (!d->base) continue;
    if (FixedPoolSound(d, true)) continue;
    // Lists that are too long or repeat an item are sorted (which drops repeats), then tested
    // again; a pool with nothing in use is simply reset.
    const uint32_t s = d->itemSize;
    bool repaired = false;
    if (s >= 1 && s <= uint32_t(kQvMaxFixedRequest) && d->bump >= d->base && d->bump <= d->end) {
      if (d->inUse == 0) {
        ResetFixed(d);
        repaired = true;
      } else {
        repaired = SortFreeList(d, &d->lowerFree) && SortFreeList(d, &d->upperFree);
      }
    }
    if (!repaired || !FixedPoolSound(d, false)) ++bad;
  }
  return bad;
}

// -----------------------------------------------------------------------------------------------
// String-keyed hash set

namespace {

// Bucket counts are stored in 16 bits, so tables never grow past 65535 buckets.
constexpr uint32_t kMaxBuckets = 65535;
// Inserting into a bucket that already holds more than this many items grows the table first.
constexpr int kBucketRehashAbove = 16;
constexpr size_t kBucketHead = sizeof(void*);  // 16-bit count, padded to a pointer

// A bucket is one arena allocation: a 16-bit item count, padding to pointer size, then the item
// pointers.
inline uint16_t& BucketCount(void* b) { return *static_cast<uint16_t*>(b); }
inline void** BucketItems(void* b) { return reinterpret_cast<void**>(static_cast<uint8_t*>(b) + kBucketHead); }
inline const char* KeyOf(const void* item, uint16_t off) { return static_cast<const char*>(item) + off; }

// Buckets never grow in place: each append allocates an array one item larger, copies the old
// items, then frees the old array. On failure the old bucket is untouched.
bool AppendToBucket(QvPoolState* ps, void** slot, void* item) {
  void* old = *slot;
  const uint16_t n = old ? BucketCount(old) : 0;
  void* b = QvArenaAlloc(ps, kBucketHead + sizeof(void*) * (size_t(n) + 1));
  if (!b) return false;
  if (old) std::memcpy(BucketItems(b), BucketItems(old), sizeof(void*) * n);
  BucketItems(b)[n] = item;
  BucketCount(b) = uint16_t(n + 1);
  if (old) QvArenaFree(ps, old);
  *slot = b;
  return true;
}

}  // namespace

// Multiply-by-33 string hash from zero: "ab" gives 97, then 97*33+98 = 3299.
uint32_t QvHashSetHash(const char* key) {
  uint32_t h = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(key); *c; ++c) h = h * 33 + *c;
  return h;
}

// Bucket counts are clamped to 1..65535 by QvHashSetRehash.
bool QvHashSetInit(QvPoolState* ps, QvStrHashSet* set, uint32_t buckets, uint16_t keyOffset) {
  std::memset(set, 0, sizeof(*set));
  return QvHashSetRehash(ps, set, buckets, keyOffset);
}

// The key is the NUL-terminated string keyOffset bytes into each item, compared with strcmp.
void* QvHashSetFind(const QvStrHashSet* set, const char* key) {
  if (!set->buckets || set->bucketCount == 0 || set->count == 0) return nullptr;
  void* b = set->buckets[QvHashSetHash(key) % set->bucketCount];
  if (!b) return nullptr;
  const uint16_t n = BucketCount(b);
  for (uint16_t i = 0; i < n; ++i) {
    void* item = BucketItems(b)[i];
    if (std::strcmp(KeyOf(item, set->keyOffset), key) == 0) return item;
  }
  return nullptr;
}

// Returns false for a duplicate key, leaving the set unchanged. A crowded bucket makes the table
// grow to 2n-1 buckets (7 becomes 13) before retrying; at 65535 buckets it no longer grows, and a
// bucket of 65535 items refuses.
bool QvHashSetInsert(QvPoolState* ps, QvStrHashSet* set, void* item) {
  if (!set->buckets || set->bucketCount == 0) return false;
  const char* key = KeyOf(item, set->keyOffset);
  void** slot = &set->buckets[QvHashSetHash(key) % set->bucketCount];
  if (*slot) {
    const uint16_t n = BucketCount(*slot);
    for (uint16_t i = 0; i < n; ++i) {
      if (std::strcmp(KeyOf(BucketItems(*slot)[i], set->keyOffset), key) == 0) return false;
    }
    if (n > kBucketRehashAbove && set->bucketCount != kMaxBuckets) {
      if (!QvHashSetRehash(ps, set, 2u * set->bucketCount - 1, set->keyOffset)) return false;
      return QvHashSetInsert(ps, set, item);
    }
    if (n == 0xFFFF) return false;
  }
  if (!AppendToBucket(ps, slot, item)) return false;
  ++set->count;
  return true;
}

// Builds the new table completely before touching the old one; on any failure the new one is freed
// and the set stays as it was. Existing items are rehashed with the new keyOffset.
bool QvHashSetRehash(QvPoolState* ps, QvStrHashSet* set, uint32_t buckets, uint16_t keyOffset) {
  const uint32_t nb = std::max<uint32_t>(1, std::min(buckets, kMaxBuckets));
  auto** fresh = static_cast<void**>(QvArenaAlloc(ps, sizeof(void*) * nb));
  if (!fresh) return false;
  uint32_t moved = 0;
  for (uint32_t i = 0; set->buckets && i < set->bucketCount; ++i) {
    void* b = set->buckets[i];
    if (!b) continue;
    for (uint16_t k = 0; k < BucketCount(b); ++k) {
      void* item = BucketItems(b)[k];
      if (!AppendToBucket(ps, &fresh[QvHashSetHash(KeyOf(item, keyOffset)) % nb], item)) {
        for (uint32_t j = 0; j < nb; ++j) {
          if (fresh[j]) QvArenaFree(ps, fresh[j]);
        }
        QvArenaFree(ps, fresh);
        return false;
      }
      ++moved;
    }
  }
  QvHashSetClear(ps, set);
  if (set->buckets) QvArenaFree(ps, set->buckets);
  set->buckets = fresh;
  set->bucketCount = uint16_t(nb);
  set->keyOffset = keyOffset;
  set->count = moved;
  return true;
}

// Frees every bucket array but keeps the table and the items themselves.
void QvHashSetClear(QvPoolState* ps, QvStrHashSet* set) {
  for (uint32_t i = 0; set->buckets && i < set->bucketCount; ++i) {
    if (set->buckets[i]) {
      QvArenaFree(ps, set->buckets[i]);
      set->buckets[i] = nullptr;
    }
  }
  set->count = 0;
}

// Frees the buckets and the table, then zeroes the set so Find and Insert see it as empty.
void QvHashSetDestroy(QvPoolState* ps, QvStrHashSet* set) {
  QvHashSetClear(ps, set);
  if (set->buckets) QvArenaFree(ps, set->buckets);
  std::memset(set, 0, sizeof(*set));
}
