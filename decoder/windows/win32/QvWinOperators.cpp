// The library's global allocation operators on Windows: everything the decoder allocates during
// a run lives in the thread's arena. A request the arena cannot serve throws std::bad_alloc;
// pointers from before the run (or from another allocator) go back to the system.
#include <cstddef>
#include <new>

#include "decoder/windows/win32/QvWinHeap.h"

namespace {
inline void* OrThrow(void* p) {
  if (!p) throw std::bad_alloc();
  return p;
}
constexpr size_t kArenaAlign = 64;  // the aligned forms' alignment
}  // namespace

void* operator new(size_t n) { return OrThrow(QvWinAlloc(n)); }
void* operator new[](size_t n) { return OrThrow(QvWinAlloc(n)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return QvWinAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return QvWinAlloc(n); }
void operator delete(void* p) noexcept { QvWinFree(p); }
void operator delete[](void* p) noexcept { QvWinFree(p); }
void operator delete(void* p, size_t) noexcept { QvWinFree(p); }
void operator delete[](void* p, size_t) noexcept { QvWinFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { QvWinFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { QvWinFree(p); }

void* operator new(size_t n, std::align_val_t a) {
  if (size_t(a) > kArenaAlign) throw std::bad_alloc();
  return OrThrow(QvWinAllocAligned(n));
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return size_t(a) > kArenaAlign ? nullptr : QvWinAllocAligned(n);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p, std::align_val_t) noexcept { QvWinFreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { QvWinFreeAligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { QvWinFreeAligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { QvWinFreeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { QvWinFreeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { QvWinFreeAligned(p); }
