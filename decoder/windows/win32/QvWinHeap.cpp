// The decoder's heap on Windows: the calling thread's arena while it runs a tape, the system
// allocator otherwise (and for every pointer that is not in the thread's arena).
#include <cstdlib>
#include <cstring>

#include "decoder/windows/win32/QvWinHeap.h"
#include "decoder/windows/win32/QvWinLayer.h"

void* QvWinAlloc(size_t size) {
  if (QvPoolState* ps = QvWinThreadPool()) return QvArenaAlloc(ps, size);
  return std::calloc(1, size ? size : 1);
}

void QvWinFree(void* p) {
  if (!p) return;
  QvPoolState* ps = QvWinThreadPool();
  if (ps && QvArenaOwns(ps, p)) {
    QvArenaFree(ps, p);
  } else {
    std::free(p);
  }
}

void* QvWinAllocAligned(size_t size) {
  if (QvPoolState* ps = QvWinThreadPool()) return QvArenaAllocAligned(ps, size);
  void* p = _aligned_malloc(size ? size : 1, 64);
  if (p) std::memset(p, 0, size);
  return p;
}

void QvWinFreeAligned(void* p) {
  if (!p) return;
  QvPoolState* ps = QvWinThreadPool();
  if (ps && QvArenaOwns(ps, p)) {
    QvArenaFreeAligned(ps, p);
  } else {
    _aligned_free(p);
  }
}

void QvWinTrim() {
  if (QvPoolState* ps = QvWinThreadPool()) QvArenaTrim(ps);
}
