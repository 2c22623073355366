// Writing speed of the test-tape writer: writeSyntheticSession into a tape file, as
// `qv_tapewriter --session` and the decoding benchmarks do, for 1 million and 10 million messages
// (the session of bench_decode: 5,000 symbols, 12 exchanges, 40 market makers), in messages and
// tape megabytes per second. QV_BENCH_WRITER_MESSAGES=N adds a size of N messages (100000000 shows
// what a day-sized benchmark tape costs to prepare).
//
// Files go to the temporary folder and are removed after each run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TapeBlocks.h"
#include "TapeMessages.h"
#include "TapeWriter.h"

namespace {

std::string TapePath() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/20240102.bench_writer." + std::to_string(getpid()) + ".qv1";
}

void BM_WriteSession(benchmark::State& state) {
  const uint64_t messages = uint64_t(state.range(0));
  const std::string path = TapePath();
  uint64_t written = 0, bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      tapetest::FileSink out(path);
      tapetest::TapeWriter w(out);
      tapetest::SessionSpec spec;
      spec.seed = 2024;
      spec.symbols = 5000;
      spec.exchanges = 12;
      spec.marketMakers = 40;
      spec.messages = messages;
      spec.messagesPerSecond = uint32_t(messages / 23000 + 1);  // the whole session fits the day
      spec.record = false;
      written = tapetest::writeSyntheticSession(w, spec).messages;
      w.close();
      out.flush();
      bytes = out.size();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::remove(path.c_str());
  }
  if (written != messages) state.SkipWithError("the session holds another number of messages");
  state.counters["messages"] = double(written);
  state.counters["msgs/s"] =
      benchmark::Counter(double(written) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tape_MB"] = double(bytes) / 1e6;
  state.counters["bytes/msg"] = double(bytes) / double(written ? written : 1);
}
// Three runs of each size (the rates are their mean: one run is short enough for a busy machine
// to sway it; QV_BENCH_WRITER_RUNS=N for another number), and a further size from the
// environment.
const bool g_registered = [] {
  const char* r = std::getenv("QV_BENCH_WRITER_RUNS");
  const long long runs = r && *r ? std::strtoll(r, nullptr, 10) : 3;
  std::vector<long long> sizes = {1000000, 10000000};
  const char* e = std::getenv("QV_BENCH_WRITER_MESSAGES");
  if (e && *e && std::strtoll(e, nullptr, 10) > 0) sizes.push_back(std::strtoll(e, nullptr, 10));
  for (long long n : sizes)
    benchmark::RegisterBenchmark("BM_WriteSession", BM_WriteSession)
        ->Arg(n)
        ->UseManualTime()
        ->Iterations(runs > 0 ? runs : 1)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
