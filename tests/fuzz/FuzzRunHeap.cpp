// The kept run heap of the fuzz targets and their allocation operators (see FuzzRunHeap.h).
#include "FuzzRunHeap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QV_FUZZ_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_FUZZ_HEAP_ASAN 1
#endif
#endif

#if defined(QV_FUZZ_HEAP_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fuzzheap {
namespace {

// A large block taken from a heap: [guard: size, check word][the request][guard to the next
// multiple of 8 and 16 bytes more].
constexpr size_t kFront = 16;
constexpr size_t kBack = 16;
constexpr uint64_t kCheck = 0x5176467548656170ull;

size_t Padded(size_t n) { return (n + 7) & ~size_t(7); }

void* TakeGuarded(size_t n) {
  const size_t total = kFront + Padded(n) + kBack;
  uint8_t* b = static_cast<uint8_t*>(QvNewRouteAlloc(total));
  if (b == nullptr) return nullptr;
  const uint64_t words[2] = {uint64_t(n), kCheck ^ uint64_t(n)};
  std::memcpy(b, words, sizeof words);
  QV_POISON(b, kFront);
  QV_POISON(b + kFront + n, total - kFront - n);
  return b + kFront;
}

// The start of the guarded block whose request begins at p, its guards cleared; aborts when p was
// not handed out by TakeGuarded.
uint8_t* GiveGuarded(void* p) {
  uint8_t* b = static_cast<uint8_t*>(p) - kFront;
  QV_UNPOISON(b, kFront);
  uint64_t words[2];
  std::memcpy(words, b, sizeof words);
  if ((words[0] ^ kCheck) != words[1]) {
    std::fprintf(stderr, "fuzz run heap: %p released, but it is no block the operators handed out\n", p);
    std::abort();
  }
  QV_UNPOISON(b, kFront + Padded(size_t(words[0])) + kBack);
  return b;
}

void* Allocate(size_t n) {
  if (n >= kLargeRequest && QvNewOperatorHeap() != nullptr) {
    if (void* p = TakeGuarded(n)) return p;
    // A request the heap cannot hold (its range is full) comes from the system allocator, as
    // every request did before the targets had a run heap.
  }
  return std::malloc(n != 0 ? n : 1);
}

void Release(void* p) {
  if (p == nullptr) return;
  if (QvNewFindLiveHeap(p) != nullptr) p = GiveGuarded(p);
  // A block of a heap goes back to it (or, for a heap already gone, nowhere, as in the library);
  // anything else to the system allocator.
  QvNewRouteFree(p);
}

// ---- the kept heap ------------------------------------------------------------------------------

QvNew* g_heap = nullptr;
// The heap's bookkeeping right after set-up: a reset must come back to it.
struct Fresh {
  uint32_t freeBlocks, lowestFree, nextFixedSlot;
} g_fresh{};

bool AsFresh(const QvNew* h) {
  return h->m_randomPoolsAllocated == 0 && h->m_fixedPoolsAllocated == 0 && h->m_freeBlocks == g_fresh.freeBlocks &&
         h->m_lowestFree == g_fresh.lowestFree && h->m_nextFixedSlot == g_fresh.nextFixedSlot;
}

}  // namespace

QvNew* Heap() {
  if (g_heap != nullptr) return g_heap;
  QvNew* h = QvNew::Create();
  if (h == nullptr) {
    std::fprintf(stderr, "fuzz run heap: no heap object\n");
    std::abort();
  }
  h->m_config = QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0);
  if (!QvNew::Init(h, h->m_config.DesiredVMBlocks, h->m_config.DesiredVMAddress, h->m_config.NUMANode)) {
    std::fprintf(stderr, "fuzz run heap: the range could not be reserved\n");
    std::abort();
  }
  g_fresh = {h->m_freeBlocks, h->m_lowestFree, h->m_nextFixedSlot};
  g_heap = h;
  return h;
}

void Enter() {
  QvNew* h = Heap();
  if (g_QvNew != nullptr) {
    std::fprintf(stderr, "fuzz run heap: the thread has a run heap already\n");
    std::abort();
  }
  g_QvNew = h;
}

uint64_t Leave(uint64_t* bytes) {
  QvNew* h = g_heap;
  g_QvNew = nullptr;
  uint64_t count = 0;
  *bytes = QvNew::GetAllocTotals(h, &count);
  if (count != 0) return count;
  // Everything came back: releasing the empty pools leaves the heap as set-up made it.
  QvNew::Compact(h, true);
  if (!AsFresh(h)) {
    std::fprintf(stderr,
                 "fuzz run heap: every block came back, but the heap is not as set-up left it (%u random and %u "
                 "fixed pools, %u of %u blocks free)\n",
                 h->m_randomPoolsAllocated, h->m_fixedPoolsAllocated, h->m_freeBlocks, g_fresh.freeBlocks);
    std::abort();
  }
  return 0;
}

void Leaked(uint64_t blocks, uint64_t bytes, void (*again)(void*), void* context) {
  std::fprintf(stderr,
               "fuzz run heap: %llu blocks (%llu bytes) taken from the run heap during the input were never "
               "given back\n",
               (unsigned long long)blocks, (unsigned long long)bytes);
#if defined(QV_FUZZ_HEAP_ASAN)
  // Without a run heap installed, everything the input takes comes from the system allocator.
  std::fprintf(stderr, "fuzz run heap: the input runs again on the system allocator for the leak report\n");
  again(context);
  __lsan_do_leak_check();  // ends the process when it finds the leak
  std::fprintf(stderr, "fuzz run heap: the leak checker found nothing on the second run\n");
#else
  (void)again;
  (void)context;
#endif
  std::abort();
}

}  // namespace fuzzheap

// ---- operators ------------------------------------------------------------------------------------
// Over-aligned forms are left to the runtime's own pair.

void* operator new(std::size_t n) {
  void* p = fuzzheap::Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return fuzzheap::Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return fuzzheap::Allocate(n); }
void operator delete(void* p) noexcept { fuzzheap::Release(p); }
void operator delete[](void* p) noexcept { fuzzheap::Release(p); }
void operator delete(void* p, std::size_t) noexcept { fuzzheap::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { fuzzheap::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { fuzzheap::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { fuzzheap::Release(p); }
