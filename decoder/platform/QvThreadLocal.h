// Per-thread values of the library: the thread's session, tape-cache reader, decode scope and API
// lock count, its text rings, and the Windows layer's own.
//
//   QV_THREAD_LOCAL(Type, name);         defines one at namespace scope
//   QV_EXTERN_THREAD_LOCAL(Type, name);  declares one that another file defines
//   QV_TLS(name)                         the calling thread's value: an lvalue of Type
//
// Type is trivially copyable and trivially destructible (an array through an alias), and every
// thread's value starts as all zero bytes. A value lives until its thread ends.
//
// Linux and macOS: a plain thread_local variable, and QV_TLS(name) is the variable itself; the
// system gives each thread its own and frees it when the thread ends.
//
// Windows: the compiler there emulates thread_local with memory of its runtime that is freed at a
// thread's end only through the loader's thread notifications (which the DLL asks to turn off),
// and never for a thread that outlives the DLL. Each value is a part of one block per thread
// instead, made by the platform on the thread's first use and freed when the thread ends, or when
// the library is unloaded while the thread lives on (decoder/windows/QvThreadLocal.cpp). A part
// is placed in the block when some thread first uses it; the parts of the whole library must fit
// kQvThreadBlockSize together.
#pragma once

#include "decoder/platform/QvTarget.h"

#if QV_TARGET_WINDOWS

#include <atomic>
#include <cstdint>
#include <type_traits>

inline constexpr uint32_t kQvThreadBlockSize = 8192;
inline constexpr uint32_t kQvThreadPartUnplaced = ~0u;

struct QvThreadPartInfo {
  uint32_t size;
  uint32_t align;
  std::atomic<uint32_t> offset;  // in every thread's block; kQvThreadPartUnplaced until first use
};

// The part's place in the calling thread's block, both made on first use. Throws std::bad_alloc
// when the thread's block cannot be had; a part that no longer fits the block ends the process.
void* QvThreadPartAddress(QvThreadPartInfo* part);
// Blocks of threads that have not ended yet (and not been released by the library's unload).
int32_t QvThreadBlocksLive();
// Releases the calling thread's block now (its values start from zero again on its next use).
void QvThreadBlockRelease();

template <class T>
class QvThreadPart {
 public:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "a per-thread value is plain bytes");
  static_assert(alignof(T) <= 16 && sizeof(T) <= kQvThreadBlockSize, "a per-thread value fits the block");
  constexpr QvThreadPart() : info_{sizeof(T), alignof(T), kQvThreadPartUnplaced} {}
  QvThreadPart(const QvThreadPart&) = delete;
  QvThreadPart& operator=(const QvThreadPart&) = delete;
  T& Get() { return *static_cast<T*>(QvThreadPartAddress(&info_)); }

 private:
  QvThreadPartInfo info_;
};

#define QV_THREAD_LOCAL(Type, name) constinit QvThreadPart<Type> name
#define QV_EXTERN_THREAD_LOCAL(Type, name) extern QvThreadPart<Type> name
#define QV_TLS(name) ((name).Get())

#else

#define QV_THREAD_LOCAL(Type, name) thread_local Type name
#define QV_EXTERN_THREAD_LOCAL(Type, name) extern thread_local Type name
#define QV_TLS(name) (name)

#endif
