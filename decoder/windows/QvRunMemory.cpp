// The run's memory over the arena pool (the Windows builds; see decoder/memory/QvRunMemory.h):
// the calling thread's pool state while it runs a tape, nothing otherwise.
#include "decoder/memory/QvRunMemory.h"

#include <cstdint>

#include "decoder/windows/QvArenaPool.h"
#include "decoder/windows/win32/QvWinHeap.h"
#include "decoder/windows/win32/QvWinLayer.h"

void QvRunMemoryCompact() {
  if (QvPoolState* ps = QvWinThreadPool()) QvArenaTrim(ps);
}

bool QvRunMemoryHolds(const void* p, size_t n) {
  const QvPoolState* ps = QvWinThreadPool();
  if (!ps) return true;
  const uint8_t* c = static_cast<const uint8_t*>(p);
  if (n == 0) return QvArenaOwns(ps, c);
  return QvArenaOwns(ps, c) && QvArenaOwns(ps, c + (n - 1)) && c + (n - 1) >= c;
}

bool QvRunMemoryFreshIsZero(const void* p) {
  // Every block the arena hands out reads as zero.
  const QvPoolState* ps = QvWinThreadPool();
  return ps != nullptr && QvArenaOwns(ps, p);
}

QvRunMemoryShortfall QvRunMemoryShortfalls() {
  const QvWinShortfall r = QvWinShortfalls();
  const QvPoolState* ps = QvWinThreadPool();
  if (!ps || r.count == 0) return QvRunMemoryShortfall{0, 0, 0};
  return QvRunMemoryShortfall{r.count, r.firstBytes, ps->arenaSize};
}
