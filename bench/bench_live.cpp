// The live loop against the test feed (qv_feedsim, another process), in one run:
//  - BM_BlockPublishToCallback: the time from asking the feed to publish one block to the
//    callback receiving the first message of that block, while the decoder waits at the writer's
//    head (median and 99th percentile over many blocks; includes the command pipe to the feed);
//  - BM_LiveVersusFile: sustained callbacks per second of the live loop following a feed that
//    writes as fast as it can, against the file loop over the same tape.
// Both use a private shared pool and remove what they create.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TapeSample.h"
#include "YarmicAPI.h"
#include "decoder/shared/QvSharedPool.h"

extern char** environ;

namespace {

uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The feed process, stepped by line commands.
class Feed {
 public:
  bool Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    return rc == 0 && Line().rfind("ready", 0) == 0;
  }
  std::string Ask(const std::string& command) {
    const std::string s = command + "\n";
    if (write(in_, s.data(), s.size()) < 0) return "";
    return Line();
  }
  void Stop() {
    if (pid_ <= 0) return;
    Ask("exit");
    int st;
    waitpid(pid_, &st, 0);
    close(in_);
    close(out_);
    pid_ = -1;
  }
  ~Feed() { Stop(); }

 private:
  std::string Line() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return "";
      char c[256];
      const ssize_t n = read(out_, c, sizeof c);
      if (n <= 0) return "";
      buf_.append(c, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// One bench environment: private pool, a tape file, names to clean up.
struct Env {
  std::string tag, pool, feed, src, disk;
  explicit Env(uint32_t blocks) {
    tag = "qvb" + std::to_string(getpid());
    pool = "/" + tag + "pool.MMF";
    feed = tag + "F";
    src = "/tmp/20240102." + tag + ".qv1";
    disk = "/tmp/20240102." + tag + "disk.qv1";
    QvSharedPoolSetNameForTesting(pool.c_str());
    tapetest::MemorySink out;
    tapetest::SampleOptions o;
    o.blocks = blocks;
    tapetest::writeSampleTape(out, o);
    FILE* f = fopen(src.c_str(), "wb");
    if (f) {
      fwrite(out.bytes().data(), 1, out.bytes().size(), f);
      fclose(f);
    }
  }
  ~Env() {
    QvSharedPool::Shutdown();
    shm_unlink(pool.c_str());
    shm_unlink(("/QvSTC_" + feed + ".MMF").c_str());
    unlink(src.c_str());
    unlink(disk.c_str());
    QvSharedPoolSetNameForTesting(nullptr);
  }
  std::vector<std::string> FeedArgs(const char* ring) const {
    return {QV_FEEDSIM, "--pool", pool, "--feed", feed, "--source", src, "--disk", disk, "--blocks", ring};
  }
};

// Callback state (one run at a time).
constexpr size_t kMaxCalls = 1 << 22;
std::vector<uint64_t>* g_times;
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_lastClockNs{0};
std::atomic<bool> g_running{false};

int Count(const YarmicSystem* sys, const YarmicMessage* msg) {
  const uint64_t n = g_calls.load(std::memory_order_relaxed);
  const uint64_t now = NowNs();
  if (g_times && n < g_times->size()) (*g_times)[n] = now;
  if (msg->MessageType != QvMSG_STATUS || sys->ClockUpdateInterval != 0) g_lastClockNs.store(now);
  if (sys->Status == QvCORESTATUS_RUNNING) g_running = true;
  g_calls.store(n + 1, std::memory_order_release);
  return 0;
}

void ResetCounters() {
  g_calls = 0;
  g_lastClockNs = 0;
  g_running = false;
}

void BM_BlockPublishToCallback(benchmark::State& state) {
  const uint32_t blocks = 200;
  Env env(blocks + 2);
  std::vector<uint64_t> times(kMaxCalls);
  g_times = &times;
  std::vector<double> latencyUs;
  for (auto _ : state) {
    Feed feed;
    if (!feed.Start(env.FeedArgs("8"))) {
      state.SkipWithError("feed did not start");
      break;
    }
    ResetCounters();
    std::thread run([&] { sYarmicProcessTape(env.feed.c_str(), nullptr, 0, 0, &Count); });
    while (!g_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (uint32_t b = 0; b < blocks; ++b) {
      // Quiet first: the decoder is done with the previous block and waits at the head.
      uint64_t seen = g_calls.load();
      do {
        seen = g_calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      } while (g_calls.load() != seen);
      const uint64_t t0 = NowNs();
      feed.Ask("write 1");
      while (g_calls.load(std::memory_order_acquire) == seen) {
      }
      if (b > 0) latencyUs.push_back(double(times[seen] - t0) / 1000.0);
    }
    feed.Ask("write 100");
    run.join();
    feed.Stop();
  }
  g_times = nullptr;
  std::sort(latencyUs.begin(), latencyUs.end());
  if (!latencyUs.empty()) {
    state.counters["median_us"] = latencyUs[latencyUs.size() / 2];
    state.counters["p99_us"] = latencyUs[std::min(latencyUs.size() - 1, latencyUs.size() * 99 / 100)];
    state.counters["blocks"] = double(latencyUs.size());
  }
}
BENCHMARK(BM_BlockPublishToCallback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LiveVersusFile(benchmark::State& state) {
  const uint32_t blocks = 120;
  Env env(blocks);
  for (auto _ : state) {
    // File loop over the tape.
    ResetCounters();
    uint64_t t0 = NowNs();
    sYarmicProcessTape(env.src.c_str(), nullptr, 0, 0, &Count);
    const double fileRate = double(g_calls.load()) / (double(g_lastClockNs.load() - t0) / 1e9);

    // Live loop following a feed that writes as fast as it can.
    Feed feed;
    if (!feed.Start(env.FeedArgs("8"))) {
      state.SkipWithError("feed did not start");
      break;
    }
    ResetCounters();
    std::thread run([&] { sYarmicProcessTape(env.feed.c_str(), nullptr, 0, 0, &Count); });
    while (!g_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t before = g_calls.load();
    t0 = NowNs();
    feed.Ask("run 0");
    run.join();
    const double liveRate = double(g_calls.load() - before) / (double(g_lastClockNs.load() - t0) / 1e9);
    feed.Stop();
    state.counters["file_callbacks_per_s"] = fileRate;
    state.counters["live_callbacks_per_s"] = liveRate;
    state.counters["live_over_file"] = liveRate / fileRate;
  }
}
BENCHMARK(BM_LiveVersusFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
