// The decoder's heap on Windows: the calling thread's arena while it runs a tape, the system
// allocator otherwise (and for every pointer that is not in the thread's arena).
#include <cstdlib>
#include <cstring>

#include "decoder/windows/win32/QvWinHeap.h"
#include "decoder/platform/QvThreadLocal.h"
#include "decoder/windows/win32/QvWinLayer.h"

namespace {

QV_THREAD_LOCAL(QvWinShortfall, t_shortfall);

// Passes p through; on null it counts the refusal for ps, restarting the record when it belonged
// to another arena, and keeps the first size: refusals of 128 then 4096 bytes give count 2,
// firstBytes 128.
void* Noted(QvPoolState* ps, void* p, size_t size) {
  if (p) return p;
  QvWinShortfall& r = QV_TLS(t_shortfall);
  if (r.pool != ps) r = QvWinShortfall{ps, 0, 0};
  if (r.count++ == 0) r.firstBytes = size;
  return nullptr;
}

}  // namespace

QvWinShortfall QvWinShortfalls() {
  const QvWinShortfall& r = QV_TLS(t_shortfall);
  // A record left by an earlier arena, or taken while no tape runs, reads as empty.
  return r.pool != nullptr && r.pool == QvWinThreadPool() ? r : QvWinShortfall{nullptr, 0, 0};
}

void QvWinForgetShortfalls() { QV_TLS(t_shortfall) = QvWinShortfall{nullptr, 0, 0}; }

void* QvWinAlloc(size_t size) {
  if (QvPoolState* ps = QvWinThreadPool()) return Noted(ps, QvArenaAlloc(ps, size), size);
  // A zero request becomes one byte, so the result is null only when memory runs out.
  return std::calloc(1, size ? size : 1);
}

void QvWinFree(void* p) {
  if (!p) return;
  QvPoolState* ps = QvWinThreadPool();
  // Pointers made before the run are outside the arena and still go back to the system.
  if (ps && QvArenaOwns(ps, p)) {
    QvArenaFree(ps, p);
  } else {
    std::free(p);
  }
}

void* QvWinAllocAligned(size_t size) {
  if (QvPoolState* ps = QvWinThreadPool()) return Noted(ps, QvArenaAllocAligned(ps, size), size);
  void* p = _aligned_malloc(size ? size : 1, 64);
  // Zeroes the requested bytes so this path matches the arena's zeroed memory.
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
