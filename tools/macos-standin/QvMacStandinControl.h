// What tests of the macOS configuration on Linux can script and read back in the stand-in (see
// include/mach/mach.h for what the stand-in is).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Host processor ticks: scripted sets are handed out by host_statistics(HOST_CPU_LOAD_INFO) in
// the order they were queued (at most 64 waiting); with none queued the ticks come from the
// first line of /proc/stat, cut to 32 bits as the host's counters are.
void QvMacStandinQueueCpuTicks(uint32_t user, uint32_t system, uint32_t idle, uint32_t nice);
void QvMacStandinClearCpuTicks(void);
uint32_t QvMacStandinQueuedCpuTicks(void);

// The calling thread's next thread_info() on its own port reports these times instead of the
// measured ones (once).
void QvMacStandinScriptThreadTimes(uint64_t userMicroseconds, uint64_t systemMicroseconds);

// Send rights handed out by mach_host_self() and mach_thread_self() and not yet given back, and
// the number of mach_port_deallocate() calls for a right the caller did not hold.
int64_t QvMacStandinPortRights(void);
uint32_t QvMacStandinPortErrors(void);

// The name pthread_setname_np last gave the calling thread ("" when none).
const char* QvMacStandinThreadName(void);

// The page size of the modelled system (16 KiB, as on arm64 Macs).
size_t QvMacStandinPageSize(void);

// The macOS objects are larger than the host's: the bytes of a macOS-sized object past the
// host's object are filled with a pattern when it is set up, and must still hold it whenever
// the object is used (what overwrites them would overwrite a real macOS object).
void QvMacStandinFillObjectTail(void* object, size_t hostSize, size_t macSize);
int QvMacStandinObjectTailIntact(const void* object, size_t hostSize, size_t macSize);

#ifdef __cplusplus
}
#endif
