// The request sizes of the heap benchmarks (bench_heap and heap_replay replay the same sequence).
// Small objects: container nodes and short strings, some records up to the largest fixed class.
// Mixed: the same with one request in ten of 513 to 4096 bytes, served by the random pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace heapbench {

constexpr size_t kSizes = 1 << 16;

inline std::vector<uint32_t> SizeMix(bool mixed) {
  std::mt19937 rng(12345);
  std::vector<uint32_t> v(kSizes);
  for (auto& s : v) {
    uint32_t r = rng() % 100;
    if (mixed && r >= 90)
      s = 513 + rng() % 3584;
    else
      s = r < 65 ? 8 + rng() % 57 : 64 + rng() % 449;
  }
  return v;
}

}  // namespace heapbench
