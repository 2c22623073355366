// Virtual memory for the Windows layer's arena pool.
//
// win32/QvArenaVm.cpp implements it with VirtualAlloc and friends; host/QvArenaVm.cpp with mmap so
// that the pool's logic runs in the Linux test suite too. Sizes and addresses are multiples of
// kQvArenaVmGranule unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kQvArenaVmGranule = 65536;

// Reserves size bytes, read-write once committed, at exactly `wanted` (a multiple of the granule),
// or anywhere when `wanted` is null (from the top of the address space where the system allows).
// Null when the range cannot be had.
void* QvArenaVmReserve(void* wanted, size_t size);
// Commits [address, address + size) inside a reservation, read-write and zero. Returns address,
// or null when the system refuses.
void* QvArenaVmCommit(void* address, size_t size);
// Gives the pages back; the range stays reserved and reads as zero when committed again.
void QvArenaVmDecommit(void* address, size_t size);
// Releases a whole reservation made by QvArenaVmReserve.
void QvArenaVmRelease(void* base, size_t size);
// Locks / unlocks committed pages in memory. Failures are ignored: without a raised working set
// the system refuses after a few hundred KiB, and no caller has a failure path for it.
void QvArenaVmLock(void* address, size_t size);
void QvArenaVmUnlock(void* address, size_t size);
// Commits size bytes anywhere, outside any arena (scratch buffers); null on failure.
void* QvArenaVmAllocScratch(size_t size);
void QvArenaVmFreeScratch(void* p, size_t size);
// One past the highest address an application may reserve.
uintptr_t QvArenaVmHighestAppAddress();
// After a reservation of size bytes at `at` failed: the lowest address above `at` where one
// might succeed (the end of the occupied or too small range around `at`, where the system tells;
// else at + 1).
uintptr_t QvArenaVmNextCandidate(uintptr_t at, size_t size);
