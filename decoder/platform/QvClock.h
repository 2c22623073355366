// Clocks and sleeping.
#pragma once

#include <cstdint>

// The monotonic clock (never stepped by wall-clock changes), in whole milliseconds and in
// nanoseconds. Only differences mean anything.
uint64_t QvMonotonicMs();
uint64_t QvMonotonicNs();
// The raw monotonic clock in nanoseconds (not slewed by time adjustment): the heap's timed
// operations measure their deadlines on it.
uint64_t QvMonotonicRawNs();
// The wall clock: nanoseconds since 1970-01-01 00:00 UTC.
uint64_t QvRealtimeNs();
// Sleeps at least ms milliseconds (an interrupted sleep goes on for the time that is left).
void QvSleepMs(uint32_t ms);
