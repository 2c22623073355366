// Saved states: resuming a late point of a long tape (save once, then load) against replaying
// the tape from its start to the same point, in one run. Runs through the real libqv.so.
//   BM_ReplayToPoint  decode from block 0 until the clock reaches the point, then stop
//   BM_SaveAtPoint    the capture and one-pass write at that point (CAPTURE to COMPLETE)
//   BM_ResumeAtPoint  sYarmicProcessTape on the state file until its LOADED_STATE report
// The program ends with the ratio replay / (save + resume).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "drv_libqv.h"
#include "drv_tape.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlocks = 50;                       // almost a whole day of 25 ms ticks from midnight
constexpr int kTicks = 65532 * kBlocks - 1000;
constexpr uint64_t kPointTick = 65532ull * (kBlocks - 2);  // late: two blocks before the end
const uint32_t kPointMs = (uint32_t)(kPointTick * 25);

struct Fixture {
  std::string tape = drvtest::TempPath("bench_state") + ".qv1";
  std::string state = drvtest::TempPath("bench_state") + ".qvs";
  Fixture() {
    std::vector<uint8_t> p = drvtest::TapeHeader(0);
    p.insert(p.end(), (size_t)kTicks, drvtest::kTick);
    p.insert(p.end(), drvtest::kEndOfDay.begin(), drvtest::kEndOfDay.end());
    drvtest::WriteFile(tape, drvtest::TapeFile(p));
  }
  ~Fixture() {
    unlink(tape.c_str());
    unlink(state.c_str());
  }
};
Fixture& F() {
  static Fixture f;
  return f;
}

double g_replay = 0, g_save = 0, g_resume = 0;  // seconds per iteration, last measured

int StopAtPoint(const YarmicSystem* sys, const YarmicMessage*) {
  return (sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay >= kPointMs) ? 1 : 0;
}

void BM_ReplayToPoint(benchmark::State& st) {
  drvtest::LibQv& lib = drvtest::Lib();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    const int r = lib.processTape(F().tape.c_str(), nullptr, 0, 0, &StopAtPoint);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r != 1) st.SkipWithError("the replay did not stop at the point");
    st.SetIterationTime(s);
    g_replay = s;
  }
}

Clock::time_point t_capture;
double t_saveSeconds = 0;
bool t_requested = false;
int SaveAtPoint(const YarmicSystem* sys, const YarmicMessage*) {
  if (!t_requested && sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay >= kPointMs) {
    t_requested = true;
    drvtest::Lib().saveState(F().state.c_str(), QvSAVESTATE_ONEPASS);
  }
  if (sys->Status == QvCORESTATUS_SAVING_STATE) {
    if (sys->StatusData == QvCSSAVESTATE_CAPTURE) t_capture = Clock::now();
    if (sys->StatusData == QvCSSAVESTATE_COMPLETE) {
      t_saveSeconds = std::chrono::duration<double>(Clock::now() - t_capture).count();
      return 1;
    }
  }
  return 0;
}

void BM_SaveAtPoint(benchmark::State& st) {
  drvtest::LibQv& lib = drvtest::Lib();
  for (auto _ : st) {
    t_requested = false;
    t_saveSeconds = -1;
    lib.processTape(F().tape.c_str(), nullptr, 0, 0, &SaveAtPoint);
    if (t_saveSeconds < 0) st.SkipWithError("no save completed");
    st.SetIterationTime(t_saveSeconds);
    g_save = t_saveSeconds;
  }
}

Clock::time_point t_start;
double t_resumeSeconds = 0;
int AtLoaded(const YarmicSystem* sys, const YarmicMessage*) {
  if (sys->Status == QvCORESTATUS_LOADED_STATE) {
    t_resumeSeconds = std::chrono::duration<double>(Clock::now() - t_start).count();
    return 1;
  }
  return 0;
}

void BM_ResumeAtPoint(benchmark::State& st) {
  drvtest::LibQv& lib = drvtest::Lib();
  if (access(F().state.c_str(), R_OK) != 0) {
    t_requested = false;
    lib.processTape(F().tape.c_str(), nullptr, 0, 0, &SaveAtPoint);
  }
  for (auto _ : st) {
    t_resumeSeconds = -1;
    t_start = Clock::now();
    const int r = lib.processTape(F().state.c_str(), nullptr, 0, 0, &AtLoaded);
    if (r != 1 || t_resumeSeconds < 0) st.SkipWithError("the state did not load");
    st.SetIterationTime(t_resumeSeconds);
    g_resume = t_resumeSeconds;
  }
}

BENCHMARK(BM_ReplayToPoint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveAtPoint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResumeAtPoint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_replay > 0 && g_save > 0 && g_resume > 0) {
    std::printf("replay to block %d: %.1f ms; save %.2f ms + resume %.2f ms; ratio replay / (save + resume) = %.1f\n",
                kBlocks - 2, g_replay * 1e3, g_save * 1e3, g_resume * 1e3, g_replay / (g_save + g_resume));
  }
  return 0;
}
