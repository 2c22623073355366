// Values per second through the adaptive code tables, one table shape per kind of stream
// (hit-heavy, literal-heavy, frequent width changes), and as the floor a plain bit-reader pass
// that reads the same bit fields (each value's code length) without any table model.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/core/tape/QvCodeEncoder.h"
#include "decoder/core/tape/QvCodeTable.h"

namespace {

struct Stream {
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  uint32_t start = 0;  // first value's bit (after the definition)
  uint32_t values = 0;
  std::vector<uint8_t> fieldBits;  // per value, its code length split into fields of <= 32 bits
};

enum Kind { kHits = 0, kLiterals = 1, kWidths = 2 };

Stream Build(Kind kind) {
  std::mt19937 rng(12345 + kind);
  CodeTableDef def;
  def.W = kind == kHits ? 4 : kind == kLiterals ? 2 : 3;
  def.E = 8;
  def.capacity = 264;
  QvBitWriter w;
  QvCodeEncoder enc;
  DefineEncodingTable(&enc, &w, def);
  Stream s;
  s.start = uint32_t(w.Bits());
  const uint32_t n = 200000;
  std::vector<uint32_t> hot = {3, 17, 250, 1000, 4096, 7, 99, 12};
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v;
    if (kind == kHits) {
      // Skewed choice among 8 values: mostly the front few.
      const uint32_t r = rng() % 100;
      v = hot[r < 50 ? 0 : r < 75 ? 1 : r < 88 ? 2 : 3 + r % 5];
    } else if (kind == kLiterals) {
      v = rng() % 65536;
    } else {
      if (i % 32 == 0) EncodeWidthChange(&enc, &w, 2 + (i / 32) % 5);
      v = rng() % 4 ? hot[rng() % hot.size()] : rng() % 4096;
    }
    EncodeSymbol(&enc, &w, v);
  }
  s.bytes = w.Data();
  s.bytes.resize(s.bytes.size() + 8);
  s.bits = uint32_t(w.Bits());
  s.values = n;
  // The floor's fields: the decoder's per-value code lengths.
  CodeTable t{};
  InitCodeTable(&t);
  uint32_t pos = 0;
  LoadCodeTable(&t, s.bytes.data(), &pos, s.bits, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t before = pos;
    DecodeSymbol(&t, s.bytes.data(), &pos, s.bits);
    uint32_t len = pos - before;
    while (len > 32) {
      s.fieldBits.push_back(32);
      len -= 32;
    }
    s.fieldBits.push_back(uint8_t(len));
  }
  FreeCodeTableSymbols(&t);
  return s;
}

const Stream& Get(Kind kind) {
  static const Stream streams[3] = {Build(kHits), Build(kLiterals), Build(kWidths)};
  return streams[kind];
}

void Report(benchmark::State& state, const Stream& s) {
  state.SetItemsProcessed(int64_t(state.iterations()) * s.values);
  state.counters["bits/value"] = double(s.bits - s.start) / s.values;
}

void BM_DecodeSymbol(benchmark::State& state) {
  const Stream& s = Get(Kind(state.range(0)));
  CodeTable t{};
  InitCodeTable(&t);
  for (auto _ : state) {
    uint32_t pos = 0;
    LoadCodeTable(&t, s.bytes.data(), &pos, s.bits, nullptr);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < s.values; ++i) sum += DecodeSymbol(&t, s.bytes.data(), &pos, s.bits);
    benchmark::DoNotOptimize(sum);
  }
  FreeCodeTableSymbols(&t);
  Report(state, s);
}

void BM_PlainBitsFloor(benchmark::State& state) {
  const Stream& s = Get(Kind(state.range(0)));
  for (auto _ : state) {
    uint32_t pos = s.start, sum = 0, v = 0;
    for (uint8_t n : s.fieldBits) {
      CodeReadBits(s.bytes.data(), &pos, s.bits, n, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  Report(state, s);
}

BENCHMARK(BM_DecodeSymbol)->ArgName("hits0_literals1_widths2")->Arg(kHits)->Arg(kLiterals)->Arg(kWidths);
BENCHMARK(BM_PlainBitsFloor)->ArgName("hits0_literals1_widths2")->Arg(kHits)->Arg(kLiterals)->Arg(kWidths);

}  // namespace

BENCHMARK_MAIN();
