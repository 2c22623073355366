// Clocks and sleeping over clock_gettime and nanosleep.
#include "decoder/platform/QvClock.h"

#include <time.h>

#include <cerrno>

namespace {
// Reads the clock as nanoseconds since its origin, for example 2 s and 500 ns as 2,000,000,500.
uint64_t Read(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}
}  // namespace

uint64_t QvMonotonicMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // The sub-second part is truncated, so 1 s and 999,999 ns give 1000.
  return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

uint64_t QvMonotonicNs() { return Read(CLOCK_MONOTONIC); }
uint64_t QvMonotonicRawNs() { return Read(CLOCK_MONOTONIC_RAW); }
uint64_t QvRealtimeNs() { return Read(CLOCK_REALTIME); }

void QvSleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept remainder back into left, so after a signal interruption the
  // sleep resumes with only what is left; any other error ends it early.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
