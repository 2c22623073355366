// The cost of the tape's block and frame checks in the time-and-sales program. On one synthetic
// session (default 10 million messages; QV_BENCH_MESSAGES sets another count) of the real
// libqv.so:
// - the decoding alone, with the program's control flags as they are now (checks on, 0x04000000)
//   and as they were (checks off, 0x0C000000 = QvCF_MEMORY_ADDRESS | QvCF_EXCLUDE_CRC_CHECK),
//   the two run in turns, three passes each;
// - a whole time-and-sales run through the program's core as qv_tas runs it (every equity, the
//   whole day, the report written to /dev/null), checks on, for the share the checks take of it.
//
// The tape is written once per process into the temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "TapeMessages.h"
#include "TapeWriter.h"
#include "TasRun.h"
#include "TasStd.h"
#include "YarmicAPI.h"

namespace {

struct Tape {
  std::string dir, path;
  uint64_t messages = 0;
  uint64_t bytes = 0;
  ~Tape() {
    if (!path.empty()) std::remove(path.c_str());
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Tape& TheTape() {
  static Tape t;
  if (t.path.empty()) {
    const char* e = std::getenv("QV_BENCH_MESSAGES");
    const uint64_t messages = e && *e ? std::strtoull(e, nullptr, 10) : 10000000ull;
    const char* tmp = std::getenv("TMPDIR");
    t.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvbench_tas." + std::to_string(getpid());
    mkdir(t.dir.c_str(), 0700);
    t.path = t.dir + "/20240102.BENCH.qv1";
    tapetest::FileSink out(t.path);
    tapetest::TapeWriter w(out);
    tapetest::SessionSpec spec;
    spec.seed = 2024;
    spec.symbols = 5000;
    spec.exchanges = 12;
    spec.marketMakers = 40;
    spec.messages = messages;
    spec.messagesPerSecond = uint32_t(spec.messages / 23000 + 1);  // the whole session fits the day
    spec.record = false;
    t.messages = tapetest::writeSyntheticSession(w, spec).messages;
    w.close();
    struct stat st {};
    stat(t.path.c_str(), &st);
    t.bytes = uint64_t(st.st_size);
  }
  return t;
}

YarmicProcessTape ProcessTape() {
  static YarmicProcessTape f = [] {
    void* h = dlopen(QV_LIBQV_PATH, RTLD_NOW | RTLD_LOCAL);
    return h ? reinterpret_cast<YarmicProcessTape>(dlsym(h, "sYarmicProcessTape")) : nullptr;
  }();
  return f;
}

uint64_t g_delivered = 0, g_errors = 0;
int Count(const YarmicSystem* sys, const YarmicMessage* m) {
  if (m->MessageType != QvMSG_STATUS)
    ++g_delivered;
  else if (sys->Status == QvCORESTATUS_ERROR)
    ++g_errors;
  return 0;
}

// state.range(0): 1 checks on (the program now), 0 checks off (the program before).
void BM_Decode(benchmark::State& state) {
  Tape& t = TheTape();
  YarmicProcessTape run = ProcessTape();
  if (!run) {
    state.SkipWithError("libqv.so not loaded");
    return;
  }
  const unsigned flags = state.range(0) ? 0x04000000u : 0x0C000000u;
  int rc = 0;
  for (auto _ : state) {
    g_delivered = g_errors = 0;
    const auto start = std::chrono::steady_clock::now();
    rc = run(t.path.c_str(), nullptr, flags, 0, &Count);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (rc != 0 || g_delivered != t.messages || g_errors != 0) state.SkipWithError("the run was not clean");
  state.SetLabel(state.range(0) ? "checks on" : "checks off");
  state.counters["msgs/s"] =
      benchmark::Counter(double(g_delivered) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(t.bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tape_MB"] = double(t.bytes) / 1e6;
}
// Off, on, off, on, ...: each pass in turn, so a drift of the machine falls on both.
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

class NoViewer : public tas::ProcessStarter {
 public:
  bool start(const std::string&) override { return false; }
};

void BM_TasRun(benchmark::State& state) {
  Tape& t = TheTape();
  const std::string work = t.dir + "/QvTAS64/";
  YarmicClass api;
  tas::StdFileOps files;
  tas::FileSettingsStore store(files, work + "registry.txt");
  NoViewer viewer;
  tas::MapDialog dialog = tas::MapDialog::withSettingsControls();
  tas::TasApp app(api, files, store, viewer, dialog, work);
  if (!app.loadLibrary({QV_LIBQV_PATH})) {
    state.SkipWithError("libqv.so not loaded");
    return;
  }
  app.initialise(t.path + " e* 0:00 24:00 /dev/null");
  uint64_t lines = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    app.onRunButton();
    app.onTimer();
    while (app.state() != tas::kIdle || app.workerAlive()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      app.onTimer();
    }
    app.waitWorker();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    lines = app.lines();
  }
  if (app.exitCode() != 0 || lines == 0) state.SkipWithError("the run was not complete and clean");
  state.SetLabel("qv_tas's run, checks on");
  state.counters["lines"] = double(lines);
  state.counters["msgs/s"] =
      benchmark::Counter(double(t.messages) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TasRun)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
