// What the heaps of a Windows test process hold: every heap is walked, so the C runtime's too.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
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

}  // namespace qvwintest
