// Clocks and sleeping over the Win32 performance counter, the system time and Sleep.
#include "decoder/platform/QvClock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

namespace {

// The counter's frequency, fixed at boot: read on first use and kept. Not a function's static,
// which would be made under the C++ runtime's lock for statics; the threads library behind that
// lock takes a thread-local slot that no unload of the DLL gives back.
std::atomic<uint64_t> g_frequency{0};

uint64_t CounterFrequency() {
  uint64_t f = g_frequency.load(std::memory_order_relaxed);
  if (f == 0) {
    LARGE_INTEGER q;
    f = QueryPerformanceFrequency(&q) && q.QuadPart > 0 ? uint64_t(q.QuadPart) : uint64_t(1);
    g_frequency.store(f, std::memory_order_relaxed);
  }
  return f;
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
