// Throughput of the tape block check (CRC-32) and the frame check (CRC-16).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "decoder/runtime/QvCRC.h"

namespace {

void BM_Crc32Block(benchmark::State& state) {
  std::vector<uint8_t> block(kQvTapeBlockBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + 7);
  uint32_t n = 0;
  for (auto _ : state) {
    // n rises by one each iteration, so no two calls get the same second argument, and the result
    // goes to DoNotOptimize so the check cannot be dropped.
    benchmark::DoNotOptimize(BlockCrcIsSound(block.data(), n++));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kQvTapeBlockBytes);
}
BENCHMARK(BM_Crc32Block);

void BM_Crc16Frames(benchmark::State& state) {
  const size_t frame = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(frame);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  uint32_t reg = kQvFrameCrcSeed;
  // reg carries over between iterations, so each update depends on the previous one's result and
  // cannot be hoisted out of the loop; the byte rate counts one frame per pass.
  for (auto _ : state) {
    reg = Crc16Update(reg, data.data(), data.size());
    benchmark::DoNotOptimize(reg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame));
}
BENCHMARK(BM_Crc16Frames)->Arg(8)->Arg(40)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
