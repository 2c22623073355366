// Saved states: resuming a late point of a long tape (save once, then load) against replaying
// the tape from its start to the same point, in one run. Runs through the real libqv.so.
//   BM_ReplayToPoint/k  decode from block 0 until callback number P, then stop
//   BM_SaveAtPoint/k    the capture and one-pass write at P (CAPTURE to COMPLETE)
//   BM_ResumeAtPoint/k  sYarmicProcessTape on the state file until its LOADED_STATE report
// k = 0: a tape of time frames only (almost a whole day of 25 ms ticks, 50 blocks);
// k = 1: a synthetic trading session from the tape writer (symbols, quotes, trades, categories),
//        600,000 messages (QV_BENCH_STATE_MESSAGES=N for another size).
// P is 90% of the tape's callbacks. The program ends with replay / (save + resume) for each, every
// time the median of its runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drv_libqv.h"
#include "drv_tape.h"
#ifdef QV_BENCH_SESSION
#include "TapeMessages.h"
#include "TapeWriter.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Tape {
  std::string path, state;
  uint64_t point = 0;  // callback number of the save / stop
  bool ready = false;
};
Tape g_tapes[2];
// The time of every run, in seconds.
std::vector<double> g_replay[2], g_save[2], g_resume[2];

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t SessionMessages() {
  const char* e = std::getenv("QV_BENCH_STATE_MESSAGES");
  const unsigned long long n = e && *e ? std::strtoull(e, nullptr, 10) : 0;
  return n > 0 ? n : 600000;
}

uint64_t t_count = 0, t_point = 0;
int CountAll(const YarmicSystem*, const YarmicMessage*) {
  ++t_count;
  return 0;
}

Tape& Prepare(int k) {
  Tape& t = g_tapes[k];
  if (t.ready) return t;
  t.ready = true;
  t.path = drvtest::TempPath("bench_state" + std::to_string(k)) + ".qv1";
  t.state = drvtest::TempPath("bench_state" + std::to_string(k)) + ".qvs";
  if (k == 0) {
    std::vector<uint8_t> p = drvtest::TapeHeader(0);
    p.insert(p.end(), (size_t)(65532 * 50 - 1000), drvtest::kTick);
    p.insert(p.end(), drvtest::kEndOfDay.begin(), drvtest::kEndOfDay.end());
    drvtest::WriteFile(t.path, drvtest::TapeFile(p));
  } else {
#ifdef QV_BENCH_SESSION
    tapetest::MemorySink out;
    tapetest::HeaderSpec h;
    tapetest::TapeWriter w(out, h);
    tapetest::SessionSpec spec;
    spec.messages = SessionMessages();
    spec.symbols = 3000;
    // Long sessions still fit the day.
    spec.messagesPerSecond = std::max<uint32_t>(spec.messagesPerSecond, uint32_t(spec.messages / 23000 + 1));
    spec.record = false;
    tapetest::writeSyntheticSession(w, spec);
    w.close();
    drvtest::WriteFile(t.path, out.bytes());
#endif
  }
  t_count = 0;
  drvtest::Lib().processTape(t.path.c_str(), nullptr, 0, 0, &CountAll);
  t.point = t_count * 9 / 10;
  return t;
}

int StopAtPoint(const YarmicSystem*, const YarmicMessage*) { return ++t_count >= t_point ? 1 : 0; }

void BM_ReplayToPoint(benchmark::State& st) {
  const int k = (int)st.range(0);
  Tape& t = Prepare(k);
  for (auto _ : st) {
    t_count = 0;
    t_point = t.point;
    const auto t0 = Clock::now();
    const int r = drvtest::Lib().processTape(t.path.c_str(), nullptr, 0, 0, &StopAtPoint);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r != 1) st.SkipWithError("the replay did not stop at the point");
    st.SetIterationTime(s);
    g_replay[k].push_back(s);
  }
  st.counters["callbacks"] = (double)t.point;
}

Clock::time_point t_capture;
double t_saveSeconds = 0;
const char* t_stateName = nullptr;
int SaveAtPoint(const YarmicSystem* sys, const YarmicMessage*) {
  if (++t_count == t_point) drvtest::Lib().saveState(t_stateName, QvSAVESTATE_ONEPASS);
  if (sys->Status == QvCORESTATUS_SAVING_STATE && sys->ClockUpdateInterval == 0) {
    if (sys->StatusData == QvCSSAVESTATE_CAPTURE) t_capture = Clock::now();
    if (sys->StatusData == QvCSSAVESTATE_COMPLETE) {
      t_saveSeconds = std::chrono::duration<double>(Clock::now() - t_capture).count();
      return 1;
    }
  }
  return 0;
}

void SaveOnce(Tape& t) {
  t_count = 0;
  t_point = t.point;
  t_stateName = t.state.c_str();
  t_saveSeconds = -1;
  drvtest::Lib().processTape(t.path.c_str(), nullptr, 0, 0, &SaveAtPoint);
}

void BM_SaveAtPoint(benchmark::State& st) {
  const int k = (int)st.range(0);
  Tape& t = Prepare(k);
  for (auto _ : st) {
    SaveOnce(t);
    if (t_saveSeconds < 0) st.SkipWithError("no save completed");
    st.SetIterationTime(t_saveSeconds);
    g_save[k].push_back(t_saveSeconds);
  }
  FILE* f = std::fopen(t.state.c_str(), "rb");
  if (f) {
    std::fseek(f, 0, SEEK_END);
    st.counters["state_bytes"] = (double)std::ftell(f);
    std::fclose(f);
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
  const int k = (int)st.range(0);
  Tape& t = Prepare(k);
  if (access(t.state.c_str(), R_OK) != 0) SaveOnce(t);
  for (auto _ : st) {
    t_resumeSeconds = -1;
    t_start = Clock::now();
    const int r = drvtest::Lib().processTape(t.state.c_str(), nullptr, 0, 0, &AtLoaded);
    if (r != 1 || t_resumeSeconds < 0) st.SkipWithError("the state did not load");
    st.SetIterationTime(t_resumeSeconds);
    g_resume[k].push_back(t_resumeSeconds);
  }
}

#ifdef QV_BENCH_SESSION
#define QV_BENCH_KINDS ->Arg(0)->Arg(1)
#else
#define QV_BENCH_KINDS ->Arg(0)
#endif
BENCHMARK(BM_ReplayToPoint) QV_BENCH_KINDS->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveAtPoint) QV_BENCH_KINDS->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResumeAtPoint) QV_BENCH_KINDS->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* names[2] = {"time frames only", "trading session"};
  for (int k = 0; k < 2; ++k) {
    const double replay = Median(g_replay[k]), save = Median(g_save[k]), resume = Median(g_resume[k]);
    if (replay > 0 && save > 0 && resume > 0)
      std::printf(
          "%s: %llu callbacks to 90%%; medians of %zu / %zu / %zu runs: replay %.1f ms; save %.2f ms + resume %.2f ms; "
          "ratio replay / resume = %.1f; ratio replay / (save + resume) = %.1f\n",
          names[k], (unsigned long long)g_tapes[k].point, g_replay[k].size(), g_save[k].size(), g_resume[k].size(),
          replay * 1e3, save * 1e3, resume * 1e3, replay / resume, replay / (save + resume));
    if (g_tapes[k].ready) {
      unlink(g_tapes[k].path.c_str());
      if (!getenv("QV_BENCH_KEEP")) unlink(g_tapes[k].state.c_str());
    }
  }
  return 0;
}
