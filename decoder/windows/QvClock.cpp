// Clocks and sleeping over the Win32 performance counter, the system time and Sleep.
#include "decoder/platform/QvClock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

uint64_t CounterFrequency() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? uint64_t(f.QuadPart) : uint64_t(1);
  }();
  return frequency;
}

// The performance counter in nanoseconds, without overflowing the product for long uptimes.
uint64_t CounterNs() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t f = CounterFrequency();
  const uint64_t ticks = uint64_t(c.QuadPart);
  return ticks / f * 1000000000u + ticks % f * 1000000000u / f;
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ull;

}  // namespace

uint64_t QvMonotonicMs() { return CounterNs() / 1000000u; }
uint64_t QvMonotonicNs() { return CounterNs(); }
// Windows has one monotonic clock; it is not slewed by time adjustment.
uint64_t QvMonotonicRawNs() { return CounterNs(); }

uint64_t QvRealtimeNs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const uint64_t t = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  return t > kEpochDifference ? (t - kEpochDifference) * 100u : 0;
}

void QvSleepMs(uint32_t ms) {
  // Sleep takes the full time (it is not cut short by anything the library does).
  Sleep(ms == INFINITE ? INFINITE - 1 : ms);
}
