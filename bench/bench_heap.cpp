// Allocation throughput: the QvNew heap against the system allocator on the same mix of requests,
// small objects only (the fixed pools) and mixed with larger blocks (the random pools). Each iteration releases the
// oldest of a window of live blocks and allocates a new one, writing its first byte, as the decoder's tables and
// strings churn.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/heap_mix.h"
#include "decoder/memory/QvNew.h"

namespace {

using heapbench::kSizes;

template <bool kMixed>
const std::vector<uint32_t>& SizeMix() {
  static const std::vector<uint32_t> sizes = heapbench::SizeMix(kMixed);
  return sizes;
}

template <bool kMixed, typename Alloc, typename Free>
void Churn(benchmark::State& state, Alloc alloc, Free release) {
  const auto& sizes = SizeMix<kMixed>();
  const size_t window = (size_t)state.range(0);
  std::vector<void*> live(window, nullptr);
  size_t k = 0;
  for (size_t i = 0; i < window; ++i) live[i] = alloc(sizes[k++ % kSizes]);
  size_t slot = 0;
  for (auto _ : state) {
    release(live[slot]);
    uint32_t n = sizes[k++ & (kSizes - 1)];
    void* p = alloc(n);
    static_cast<char*>(p)[0] = 1;
    live[slot] = p;
    slot = slot + 1 == window ? 0 : slot + 1;
  }
  for (void* p : live) release(p);
  state.SetItemsProcessed(state.iterations());
}

template <bool kMixed>
void BM_QvNewHeap(benchmark::State& state) {
  QvNew* h = QvNew::Create();
  h->m_config = QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0);
  if (!QvNew::Init(h, QvNEW_RUN_BLOCKS, h->m_config.DesiredVMAddress, -1)) {
    state.SkipWithError("heap not initialised");
    QvNew::Destroy(h);
    return;
  }
  Churn<kMixed>(
      state, [h](uint32_t n) { return QvNew::Alloc(h, n); }, [h](void* p) { QvNew::Free(h, p); });
  QvNew::Destroy(h);
}

template <bool kMixed>
void BM_SystemAllocator(benchmark::State& state) {
  Churn<kMixed>(
      state, [](uint32_t n) { return malloc(n); }, [](void* p) { free(p); });
}

// Not a target, a reference: the system allocator that also clears each block when it is released
// (all of its usable size), which is the work an allocator that hands out zero memory adds.
template <bool kMixed>
void BM_SystemAllocatorClearing(benchmark::State& state) {
  Churn<kMixed>(
      state, [](uint32_t n) { return malloc(n); },
      [](void* p) {
        std::memset(p, 0, malloc_usable_size(p));
        benchmark::ClobberMemory();
        free(p);
      });
}

}  // namespace

// Window: live blocks kept while churning.
BENCHMARK(BM_QvNewHeap<false>)->Name("SmallObjects/QvNew")->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_SystemAllocator<false>)->Name("SmallObjects/System")->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_SystemAllocatorClearing<false>)->Name("SmallObjects/SystemClearing")->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_QvNewHeap<true>)->Name("MixedSizes/QvNew")->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_SystemAllocator<true>)->Name("MixedSizes/System")->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_SystemAllocatorClearing<true>)->Name("MixedSizes/SystemClearing")->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
