// qv_count_harness: a C client of the decoder through the loader class, for the Python tests and
// the Python-vs-C benchmark.
//
//   qv_count_harness <library> <tape> [flags]
//
// Runs the tape with a callback that counts messages by type and reads two fields of every
// message, then prints one line:
//   result=<rc> total=<n> t0=<n> t1=<n> ... t6=<n> seconds=<wall time of the run>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sdk/YarmicAPI_Wrapper.h"

namespace {

uint64_t g_byType[7];
uint64_t g_total;
uint64_t g_sink;

int QV_STDCALL Count(const YarmicSystem* sys, const YarmicMessage* msg) {
  ++g_total;
  if (msg->MessageType < 7) ++g_byType[msg->MessageType];
  g_sink += uint64_t(sys->Status) + msg->coreHeader.ListedExg;
  return QvCALLBACKRETURN_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qv_count_harness <library> <tape> [flags]\n");
    return 2;
  }
  YarmicClass api;
  if (api.LoadYarmic(argv[1]) == 0) {
    std::fprintf(stderr, "qv_count_harness: cannot load %s\n", argv[1]);
    return 2;
  }
  const unsigned flags = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 0u;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = api.ProcessTape(argv[2], nullptr, flags, 0, Count);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("result=%d total=%llu", rc, (unsigned long long)g_total);
  for (int i = 0; i < 7; ++i) std::printf(" t%d=%llu", i, (unsigned long long)g_byType[i]);
  std::printf(" seconds=%.6f\n", secs);
  return g_sink == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
