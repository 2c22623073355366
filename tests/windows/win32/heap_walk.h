// What a Windows test process holds: the busy blocks of its heaps (every heap is walked, so the C
// runtime's too), and what a library may take and never give back: free thread-local slots,
// handles and threads.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace qvwintest {

struct HeapFigure {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
};

// Busy blocks and their bytes in every heap of the process.
inline HeapFigure WalkHeaps() {
  HeapFigure f;
  std::vector<HANDLE> heaps(64);
  DWORD n = GetProcessHeaps(DWORD(heaps.size()), heaps.data());
  if (n > heaps.size()) {
    heaps.resize(n);
    n = GetProcessHeaps(DWORD(heaps.size()), heaps.data());
  }
  for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY e{};
    while (HeapWalk(heaps[i], &e))
      if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        ++f.blocks;
        f.bytes += e.cbData;
      }
    HeapUnlock(heaps[i]);
  }
  return f;
}

struct ProcessFigures {
  int freeTlsSlots = 0;
  DWORD handles = 0;
  int threads = 0;
  uint64_t heapBytes = 0;
};

// The process's open handles. wine answers GetProcessHandleCount with 0: there the process's
// entries of the system's handle list are counted instead.
inline DWORD HandleCount() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
  struct Entry {
    ULONG process;
    UCHAR type, flags;
    USHORT handle;
    void* object;
    ACCESS_MASK access;
  };
  using Query = NTSTATUS(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr NTSTATUS kLengthMismatch = NTSTATUS(0xC0000004L);
  std::vector<unsigned char> buf(size_t(1) << 20);
  NTSTATUS status;
  ULONG got = 0;
  while ((status = query(kSystemHandleInformation, buf.data(), ULONG(buf.size()), &got)) == kLengthMismatch)
    buf.resize(buf.size() * 2);
  if (status != 0) return 0;
  const ULONG count = *reinterpret_cast<const ULONG*>(buf.data());
  const auto* e = reinterpret_cast<const Entry*>(buf.data() + sizeof(void*));
  for (ULONG i = 0; i < count; ++i)
    if (e[i].process == GetCurrentProcessId()) ++n;
  return n;
}

// The free thread-local slots are taken until the system refuses one, then all given back.
inline ProcessFigures MeasureProcess() {
  ProcessFigures f;
  std::vector<DWORD> taken;
  taken.reserve(2048);
  for (DWORD s; (s = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(s);
  for (DWORD s : taken) TlsFree(s);
  f.freeTlsSlots = int(taken.size());
  f.handles = HandleCount();
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
      if (t.th32OwnerProcessID == GetCurrentProcessId()) ++f.threads;
    CloseHandle(snap);
  }
  f.heapBytes = WalkHeaps().bytes;
  return f;
}

// Prints the figures taken after the first `warmRounds` rounds of loading, using and freeing a
// DLL and after all `rounds`, and checks that the rounds between kept nothing: the same free
// thread-local slots; no more handles or threads than threads still ending may hold as the figures
// are taken (a round that kept a single one would add one per round); the heap within 2 KiB.
inline void ExpectNothingKept(const ProcessFigures& warm, int warmRounds, const ProcessFigures& end, int rounds) {
  std::printf("after %d rounds: %d free thread-local slots, %lu handles, %d threads, %llu heap bytes; after %d: %d, "
              "%lu, %d, %llu\n",
              warmRounds, warm.freeTlsSlots, static_cast<unsigned long>(warm.handles), warm.threads,
              static_cast<unsigned long long>(warm.heapBytes), rounds, end.freeTlsSlots,
              static_cast<unsigned long>(end.handles), end.threads, static_cast<unsigned long long>(end.heapBytes));
  const int between = rounds - warmRounds;
  EXPECT_EQ(end.freeTlsSlots, warm.freeTlsSlots) << "thread-local slots kept over " << between << " rounds";
  EXPECT_LE(end.handles, warm.handles + 8) << "handles kept over " << between << " rounds";
  EXPECT_LE(end.threads, warm.threads + 2) << "threads left over " << between << " rounds";
  const long long growth = static_cast<long long>(end.heapBytes) - static_cast<long long>(warm.heapBytes);
  EXPECT_LT(growth, 2048) << "heap in use grew by " << growth << " bytes over " << between << " rounds";
}

}  // namespace qvwintest
