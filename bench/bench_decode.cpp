// Decoding speed of a large synthetic session (default 50 million messages; QV_BENCH_MESSAGES
// sets another count): sYarmicProcessTape of the real libqv.so with a callback that only counts,
// in messages per second and tape megabytes per second, with the peak resident memory of the run;
// and, on the same file, the floor: reading it in 65,536-byte blocks and checking every block's
// CRC-32, nothing decoded.
//
// The tape is written once per process into the temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TapeBlocks.h"
#include "TapeMessages.h"
#include "TapeWriter.h"
#include "YarmicAPI.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/runtime/QvCRC.h"

namespace {

struct Tape {
  std::string dir, path;
  bool keep = false;
  uint64_t messages = 0;
  uint64_t bytes = 0;
  double writeSeconds = 0;
  ~Tape() {
    if (!keep && !path.empty()) std::remove(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

uint64_t MessageCount() {
  const char* e = std::getenv("QV_BENCH_MESSAGES");
  return e && *e ? std::strtoull(e, nullptr, 10) : 50000000ull;
}

Tape& TheTape() {
  static Tape t;
  if (t.path.empty()) {
    // QV_BENCH_KEEP=path: the tape is written there and kept; a file already there is used as it
    // is (to profile the decoding alone; QV_BENCH_MESSAGES must then give its message count).
    const char* keep = std::getenv("QV_BENCH_KEEP");
    struct stat kept {};
    if (keep && *keep) {
      t.keep = true;
      t.path = keep;
      if (stat(keep, &kept) == 0) {
        t.messages = MessageCount();
        t.bytes = uint64_t(kept.st_size);
        return t;
      }
    } else {
      const char* tmp = std::getenv("TMPDIR");
      t.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvbench_decode." + std::to_string(getpid());
      mkdir(t.dir.c_str(), 0700);
      t.path = t.dir + "/20240102.BENCH.qv1";
    }
    const auto start = std::chrono::steady_clock::now();
    {
      tapetest::FileSink out(t.path);
      tapetest::TapeWriter w(out);
      tapetest::SessionSpec spec;
      spec.seed = 2024;
      spec.symbols = 5000;
      spec.exchanges = 12;
      spec.marketMakers = 40;
      spec.messages = MessageCount();
      spec.messagesPerSecond = uint32_t(spec.messages / 23000 + 1);  // the whole session fits the day
      spec.record = false;
      t.messages = tapetest::writeSyntheticSession(w, spec).messages;
      w.close();
    }
    t.writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

uint64_t g_delivered = 0;
int Count(const YarmicSystem*, const YarmicMessage* m) {
  if (m->MessageType != QvMSG_STATUS) ++g_delivered;
  return 0;
}

// Peak resident memory since the last reset, in kilobytes.
void ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}
uint64_t PeakKb() {
  uint64_t kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
    std::fclose(f);
  }
  return kb;
}

void BM_DecodeSession(benchmark::State& state) {
  Tape& t = TheTape();
  YarmicProcessTape run = ProcessTape();
  if (!run) {
    state.SkipWithError("libqv.so not loaded");
    return;
  }
  int rc = 0;
  uint64_t peak = 0;
  for (auto _ : state) {
    g_delivered = 0;
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    rc = run(t.path.c_str(), nullptr, 0, 0, &Count);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak = PeakKb();
  }
  if (rc != 0 || g_delivered != t.messages) state.SkipWithError("the run did not deliver every message");
  state.counters["messages"] = double(g_delivered);
  state.counters["msgs/s"] =
      benchmark::Counter(double(g_delivered) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(t.bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tape_MB"] = double(t.bytes) / 1e6;
  state.counters["peak_MB"] = double(peak) / 1024.0;
  state.counters["write_s"] = t.writeSeconds;
}
BENCHMARK(BM_DecodeSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadAndCheckBlocks(benchmark::State& state) {
  Tape& t = TheTape();
  Crc32InitTables();
  std::vector<uint8_t> block(QV_TAPE_BLOCK_SIZE);
  uint64_t bad = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FILE* f = std::fopen(t.path.c_str(), "rb");
    uint32_t n = 0;
    size_t got;
    while (f && (got = std::fread(block.data(), 1, block.size(), f)) > 0)
      bad += QvBlockCheck(n++, block.data(), got) != 0;
    if (f) std::fclose(f);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(bad);
  state.counters["msgs/s"] =
      benchmark::Counter(double(t.messages) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(t.bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAndCheckBlocks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
