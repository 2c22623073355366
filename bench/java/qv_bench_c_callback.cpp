// The C side of the Java benchmark: runs a tape through a decoder library loaded by the loader
// class with an empty counting callback, several times, and prints the median rate.
//   qv_bench_c_callback <decoder library> <tape> <runs>
// Output: "c <messages> <median seconds> <messages per second>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "YarmicAPI_Wrapper.h"

namespace {
unsigned long long g_messages = 0;
int QV_STDCALL OnMessage(const YarmicSystem*, const YarmicMessage*) {
  ++g_messages;
  return QvCALLBACKRETURN_CONTINUE;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qv_bench_c_callback <decoder library> <tape> <runs>\n");
    return 2;
  }
  YarmicClass api;
  if (api.LoadYarmic(argv[1]) == 0) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[3]));
  std::vector<double> seconds;
  unsigned long long messages = 0;
  for (int i = 0; i < runs; ++i) {
    g_messages = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = api.ProcessTape(argv[2], nullptr, 0, 0, OnMessage);
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      std::fprintf(stderr, "run returned %d\n", rc);
      return 1;
    }
    messages = g_messages;
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("c %llu %.6f %.0f\n", messages, median, median > 0 ? double(messages) / median : 0.0);
  return 0;
}
