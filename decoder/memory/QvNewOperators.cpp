// The library's global allocation operators. Linked only into the decoder library (and the test
// probe library built the same way), never into a program: with the standard library linked
// statically and the exports limited by the version script, every allocation made inside the
// library, the standard library's own included, reaches these, and the host's operators stay
// untouched.
#include <cstdlib>
#include <new>

#include "decoder/memory/QvNew.h"

void* operator new(std::size_t n) {
  void* p = QvNewRouteAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t n) { return ::operator new(n); }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return QvNewRouteAlloc(n); }

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return QvNewRouteAlloc(n); }

void operator delete(void* p) noexcept { QvNewRouteFree(p); }
void operator delete[](void* p) noexcept { QvNewRouteFree(p); }
void operator delete(void* p, std::size_t) noexcept { QvNewRouteFree(p); }
void operator delete[](void* p, std::size_t) noexcept { QvNewRouteFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { QvNewRouteFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { QvNewRouteFree(p); }

// Over-aligned requests never come from a heap (heap blocks are 8-byte aligned): they are served
// and released by the system allocator in matching pairs.
static void* AlignedSystemAlloc(std::size_t n, std::align_val_t a) noexcept {
  std::size_t align = static_cast<std::size_t>(a);
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, align, n != 0 ? n : 1) != 0) return nullptr;
  return p;
}

void* operator new(std::size_t n, std::align_val_t a) {
  void* p = AlignedSystemAlloc(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AlignedSystemAlloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AlignedSystemAlloc(n, a);
}
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
