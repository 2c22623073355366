// Symbol tables: the start-of-tape burst of definitions, redefinitions after a synchronisation
// (same places, and names shifted by one slot, which takes the renumbering search), record lookups
// by index, session switches and shared option headers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/symbols/QvSymbols.h"

namespace {

// Zero-allocated QvSOD, constructed, then given its format version; teardown releases the symbol
// tables before destroying the session, and only then frees the memory.
struct Session {
  QvSOD* s;
  Session() {
    s = static_cast<QvSOD*>(std::calloc(1, sizeof(QvSOD)));
    QvSessionConstruct(s, nullptr, "20240102.B.qv1", 0, 0);
    s->formatVersion = 0x20001;
  }
  ~Session() {
    QvReleaseSymbolTables(s, true);
    QvSessionDestroy(s);
    std::free(s);
  }
};

std::vector<std::string> Names(size_t n) {
  std::vector<std::string> out(n);
  char b[24];
  for (size_t i = 0; i < n; ++i) {
    // Each name is "e" and i * 7919 mod 1000003, for example i = 2 gives "e15838"; at most seven
    // digits, well inside the 24-byte buffer.
    std::snprintf(b, sizeof b, "e%zu", i * 7919 % 1000003);
    out[i] = b;
  }
  return out;
}

void BM_DefineSymbols(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const std::vector<std::string> names = Names(n);
  for (auto _ : state) {
    // A fresh session per iteration, so the timed work includes its construction and teardown as
    // well as the n definitions.
    Session ss;
    // If QvSymbolCounts reports false, lx stays null and DefineSymbol is called with a null
    // listing.
    QvListedExchange* lx = QvSymbolCounts(ss.s, 1, false, false) ? QvListed(ss.s, 1) : nullptr;
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(DefineSymbol(ss.s, lx, uint32_t(i), names[i].c_str()));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_DefineSymbols)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// After a synchronisation every record is pending: `shift` 0 redefines each name at its place,
// 1 moves every name one slot down (each definition finds its name by the renumbering search).
void BM_Redefine(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const uint32_t shift = uint32_t(state.range(1));
  const std::vector<std::string> names = Names(n + 1);
  for (auto _ : state) {
    // Setup and teardown are paused, so only the n redefinitions after QvMarkAllSymbolRecords are
    // timed.
    state.PauseTiming();
    auto ss = std::make_unique<Session>();
    QvSymbolCounts(ss->s, 1, false, false);
    QvListedExchange* lx = QvListed(ss->s, 1);
    // With shift 1 the first pass puts names[i] at index i + 1, so the timed pass at index i meets
    // a record holding another name.
    for (size_t i = 0; i < n; ++i) DefineSymbol(ss->s, lx, uint32_t(i + shift), names[i].c_str());
    QvMarkAllSymbolRecords(ss->s);
    state.ResumeTiming();
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(DefineSymbol(ss->s, lx, uint32_t(i), names[i].c_str()));
    state.PauseTiming();
    ss.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Redefine)->Args({20000, 0})->Args({20000, 1})->Unit(benchmark::kMillisecond);

void BM_FindSymbolAndSwitch(benchmark::State& state) {
  Session ss;
  QvSymbolCounts(ss.s, 1, false, false);
  QvListedExchange* lx = QvListed(ss.s, 1);
  const std::vector<std::string> names = Names(10000);
  for (size_t i = 0; i < names.size(); ++i) DefineSymbol(ss.s, lx, uint32_t(i), names[i].c_str());
  ChannelContext ctx{};
  ctx.session = ss.s;
  uint32_t i = 0;
  // 51501 << 8 is 13184256, passed unchanged to every switch.
  const uint32_t v = 51501u << 8;
  for (auto _ : state) {
    // i steps by 7 modulo 10000 (7, 14, …, 9996, then 3), and since 7 and 10000 share no factor,
    // every index is visited before any repeats.
    ctx.symbolIndex = (i = (i + 7) % 10000);
    QvSymbolRecord* r = FindSymbol(&ctx, lx);
    benchmark::DoNotOptimize(SwitchSession(ss.s, &r->block, v, nullptr));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FindSymbolAndSwitch);

void BM_OptionHeaders(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  for (auto _ : state) {
    Session ss;
    // The key cycles through 50000 to 53999 while the second argument counts completed cycles (0
    // to 4 for 20000 calls), so no key and cycle pair is ever repeated within one run.
    for (uint32_t i = 0; i < n; ++i)
      benchmark::DoNotOptimize(FindOptionHeader(ss.s, 50000 + i % 4000, int32_t(i / 4000)));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_OptionHeaders)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
