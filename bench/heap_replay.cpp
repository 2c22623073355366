// Replays bench_heap's request sequence outside the benchmark harness, for instruction counts:
//
//   heap_replay small|mixed qvnew|system|system-clear WINDOW PAIRS
//
// Each pair releases the oldest of WINDOW live blocks and allocates a new one, writing its first
// byte, with the same sizes as bench_heap. Run it under `valgrind --tool=callgrind` with two pair
// counts (say 100,000 and 300,000): the difference of the totals divided by the difference of the
// counts is the cost of one pair without the set-up. "system-clear" is the system allocator plus
// clearing each block (its usable size) before it is released: what an allocator must add to hand
// out zero memory.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/heap_mix.h"
#include "decoder/memory/QvNew.h"

namespace {

using heapbench::kSizes;
using heapbench::SizeMix;

template <typename Alloc, typename Free>
uint64_t Churn(const std::vector<uint32_t>& sizes, size_t window, size_t pairs, Alloc alloc, Free release) {
  std::vector<void*> live(window, nullptr);
  std::vector<uint32_t> liveSize(window, 0);
  size_t k = 0;
  for (size_t i = 0; i < window; ++i) {
    liveSize[i] = sizes[k++ % kSizes];
    live[i] = alloc(liveSize[i]);
  }
  size_t slot = 0;
  uint64_t check = 0;
  for (size_t i = 0; i < pairs; ++i) {
    release(live[slot], liveSize[slot]);
    uint32_t n = sizes[k++ & (kSizes - 1)];
    void* p = alloc(n);
    check += static_cast<unsigned char*>(p)[n - 1];  // a zeroing allocator leaves 0 here
    static_cast<char*>(p)[0] = 1;
    live[slot] = p;
    liveSize[slot] = n;
    slot = slot + 1 == window ? 0 : slot + 1;
  }
  for (size_t i = 0; i < window; ++i) release(live[i], liveSize[i]);
  return check;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s small|mixed qvnew|system|system-clear WINDOW PAIRS\n", argv[0]);
    return 2;
  }
  const bool mixed = std::strcmp(argv[1], "mixed") == 0;
  const std::string kind = argv[2];
  const size_t window = std::strtoull(argv[3], nullptr, 10);
  const size_t pairs = std::strtoull(argv[4], nullptr, 10);
  if (window == 0) return 2;
  const auto sizes = SizeMix(mixed);
  uint64_t check = 0;
  if (kind == "qvnew") {
    QvNew* h = QvNew::Create();
    h->m_config = QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0);
    if (!QvNew::Init(h, QvNEW_RUN_BLOCKS, h->m_config.DesiredVMAddress, -1)) {
      std::fprintf(stderr, "heap not initialised\n");
      return 1;
    }
    check = Churn(
        sizes, window, pairs, [h](uint32_t n) { return QvNew::Alloc(h, n); },
        [h](void* p, uint32_t) { QvNew::Free(h, p); });
    QvNew::Destroy(h);
  } else if (kind == "system") {
    check = Churn(
        sizes, window, pairs, [](uint32_t n) { return std::malloc(n); }, [](void* p, uint32_t) { std::free(p); });
  } else if (kind == "system-clear") {
    check = Churn(
        sizes, window, pairs, [](uint32_t n) { return std::malloc(n); },
        [](void* p, uint32_t) {
          std::memset(p, 0, malloc_usable_size(p));
          asm volatile("" : : "r"(p) : "memory");  // the clearing must not be optimised away
          std::free(p);
        });
  } else {
    return 2;
  }
  std::printf("%llu\n", (unsigned long long)check);
  return 0;
}
