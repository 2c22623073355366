// Costs of the handler-frame machinery: a region whose body returns normally (push, pop and
// sigsetjmp without saving the mask), a raise that the frame's decision resumes (no unwinding),
// and a raise that unwinds to its region (the SIGUSR1 round trip and the jump).
#include <benchmark/benchmark.h>

#include "decoder/posix/QvException.h"

namespace {

int Resume(QvException_Signal*) { return -1; }

void BM_RegionNoRaise(benchmark::State& state) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  int sum = 0;
  for (auto _ : state) {
    sum += QvRegion(
        h, nullptr, 0, nullptr, [] { return 1; }, [](const QvException_Signal&, int) { return 0; });
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RegionNoRaise);

void BM_RaiseResumed(benchmark::State& state) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  for (auto _ : state) {
    QvRegion(
        h, &Resume, 0, nullptr,
        [h] {
          QvExceptionHandler::RaiseError(h, QvERROR_BLOCK_CRC, 2, 1, 65536);
          return 0;
        },
        [](const QvException_Signal&, int) { return -3; });
  }
}
BENCHMARK(BM_RaiseResumed);

void BM_RaiseUnwound(benchmark::State& state) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  int sum = 0;
  for (auto _ : state) {
    sum += QvRegion(
        h, &QvDecideHandled, 0, nullptr,
        [h] {
          QvExceptionHandler::RaiseError(h, QvERROR_STOP, 0);
          return 0;
        },
        [](const QvException_Signal&, int) { return -3; });
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RaiseUnwound);

}  // namespace

BENCHMARK_MAIN();
