// The macOS platform functions: processor load from the host's tick counters, thread times from
// the thread's own counters, quality-of-service priority levels and the timed mutex lock that
// the system lacks. Used by the thread manager's samples (QvMacThreadCpu.cpp) and its priority
// levels (QvMacThreadPriority.cpp).
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

// The busy fraction of the host between two samples of its tick counters (32 bits each, so a
// difference is taken modulo 2^32): 1 - (idle - previous idle) / (total - previous total), or 1.0
// when the total did not change. Stores total and idle as the previous values.
double QvMacCpuLoad(uint32_t* previousIdle, uint32_t* previousTotal, uint32_t idle, uint32_t total);
// The host's user, system, idle and nice ticks: false when the system does not give them.
bool QvMacHostTicks(uint32_t* user, uint32_t* system, uint32_t* idle, uint32_t* nice);

// A thread's user plus system time in nanoseconds (THREAD_EXTENDED_INFO); 0 when the system does
// not give it. The thread's port is taken without a new right (nothing to give back).
uint64_t QvMacThreadCpuNs(pthread_t thread);
// The calling thread's user plus system time as seconds and nanoseconds (THREAD_BASIC_INFO):
// false when the system does not give it.
bool QvMacThreadCpuTime(int64_t* seconds, int64_t* nanoseconds);
// seconds = user s + system s, nanoseconds = (user us + system us) * 1000, carried into the
// seconds when it reaches 1,000,000,000.
void QvMacAddThreadTimes(int32_t userSeconds, int32_t userMicroseconds, int32_t systemSeconds,
                         int32_t systemMicroseconds, int64_t* seconds, int64_t* nanoseconds);

// The quality-of-service class of a priority level: 0 utility (0x11), 1 default (0x15),
// 2 user-initiated (0x19); 0 for any other level (which changes nothing).
uint32_t QvMacQosClassOfLevel(int32_t level);

// The POSIX timed mutex lock: tries the lock; while it is busy, sleeps 10 us (an interrupted
// sleep goes on for the rest), reads the wall clock and returns ETIMEDOUT once it has passed the
// absolute deadline; any other result of a try (0 when locked) is returned as is.
int QvMacTimedLock(pthread_mutex_t* mutex, const struct timespec* deadline);
