#include "decoder/runtime/QvCxxRuntime.h"

#include <cstddef>

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
// Frees the runtime's emergency exception reserve; part of the runtime's interface for tools that
// check for leaks at exit.
void __freeres() noexcept;
}  // namespace __gnu_cxx
#endif

void QvReleaseCxxRuntimeReserve() noexcept {
#if defined(__GLIBCXX__)
  __gnu_cxx::__freeres();
#endif
}
