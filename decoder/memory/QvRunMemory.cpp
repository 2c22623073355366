// The run's memory over the QvNew heap (the Linux and macOS builds; see QvRunMemory.h).
#include "decoder/memory/QvRunMemory.h"

#include <cstdint>

#include "decoder/memory/QvNew.h"

void QvRunMemoryCompact() {
  if (QvNew* heap = g_QvNew; heap && heap->HasRange()) QvNew::Compact(heap, true);
}

bool QvRunMemoryHolds(const void* p, size_t n) {
  const QvNew* heap = g_QvNew;
  if (!heap || !heap->HasRange()) return true;
  const uint8_t* c = static_cast<const uint8_t*>(p);
  return n == 0 ? heap->Contains(c) : heap->Contains(c) && heap->Contains(c + n - 1);
}

bool QvRunMemoryFreshIsZero(const void* p) {
  // Everything a heap with a range hands out reads as zero.
  const QvNew* heap = g_QvNew;
  return heap != nullptr && heap->Contains(p);
}

QvRunMemoryShortfall QvRunMemoryShortfalls() {
  const QvNew* heap = g_QvNew;
  const QvNewShortfall& r = g_QvNewShortfall;
  if (!heap || r.heap != heap || r.count == 0) return QvRunMemoryShortfall{0, 0, 0};
  return QvRunMemoryShortfall{r.count, r.firstBytes, heap->m_rangeSize};
}
