// Virtual memory for the decoder's heap and the shared-memory version pages.
//
// A range is reserved once, readable and writable (on systems that commit lazily, reserving
// already gives usable memory); blocks inside it are committed before use and decommitted when
// their owner gives them back; the range is released whole.
#pragma once

#include <cstdint>

#include "decoder/platform/QvTarget.h"

// The system page size (4096 when the system does not tell).
uint64_t QvVmPageSize();
// The version page in front of a shared-memory file's body: one system page; on macOS always
// 16 KiB (the arm64 page), so that both slices of the universal library (x86-64 processes see
// 4 KiB pages under translation) find the body at the same offset.
inline uint64_t QvVmVersionPageSize() { return QV_TARGET_MACOS ? 16384 : QvVmPageSize(); }
// Reserves size bytes at the wanted address (a hint: the system may place the range elsewhere;
// null lets it choose): the range, or null.
void* QvVmReserve(void* wanted, uint64_t size);
// Commits [address, address + size) inside a reserved range for reading and writing: false when
// the system refuses.
bool QvVmCommit(void* address, uint64_t size);
// Gives the pages of [address, address + size) back to the system: the range stays reserved and
// reads as zeros once committed again. False when the system refuses (locked pages, for
// instance): the caller then zeroes the bytes itself.
bool QvVmDecommit(void* address, uint64_t size);
// Releases a whole reserved range.
void QvVmRelease(void* address, uint64_t size);
// Drops the contents of the pages of [address, address + size) (whole pages) while they stay
// committed: they read as zero from then on, and the system takes back the memory behind them
// until they are written again. False when the system cannot do that (the caller then zeroes the
// bytes itself).
bool QvVmDiscard(void* address, uint64_t size);
// Which pages of [address, address + size) (whole pages) are resident: one byte per page in
// resident, non-zero for a page in memory (mapped at all, be it only for reading). A page that is
// not resident was never touched, was given back, or is out on swap. False when the system does
// not tell.
bool QvVmResidentPages(const void* address, uint64_t size, uint8_t* resident);

enum class QvVmAccess : uint32_t { kNone = 0, kRead = 1, kReadWrite = 2 };
// Changes the access of whole pages: false when the system refuses.
bool QvVmProtect(void* address, uint64_t size, QvVmAccess access);
// Asks the system to back [address, address + size) with large pages where it can, so that a
// burst of first writes scattered over it takes one fault per large page instead of one per page
// (a hint: false when the system has no such thing or refuses).
bool QvVmPreferLargePages(void* address, uint64_t size);
// Keeps the pages of the range resident (pages not touched yet are locked once they are first
// touched, where the system can do that) / lets them go again.
bool QvVmLock(void* address, uint64_t size);
bool QvVmUnlock(void* address, uint64_t size);
