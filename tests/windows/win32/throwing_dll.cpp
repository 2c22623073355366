// A DLL built as the project's DLLs are (the C++ runtime and the threads library linked
// statically, with decoder/windows/win32/QvWinDllRuntime.cpp in place of the runtime's
// per-thread exception record) whose one export throws and catches C++ exceptions in every way
// the runtime keeps per-thread state for: nested handlers, a rethrow, an exception thrown while
// another is being handled, an exception kept and thrown again, and the count of exceptions in
// flight seen by a destructor during unwinding. windows_test_dll_runtime loads and frees it.
#include <exception>
#include <stdexcept>
#include <string>

namespace {

int g_inFlightSeen = -1;

struct Watch {
  ~Watch() { g_inFlightSeen = std::uncaught_exceptions(); }
};

void Throw(int depth) {
  Watch w;
  if (depth <= 0) throw std::runtime_error("bottom");
  Throw(depth - 1);
}

}  // namespace

// 0 when every exception was caught where it had to be, else the number of the check that failed.
extern "C" __declspec(dllexport) int ThrowAndCatch(int depth) {
  int step = 0;
  try {
    Throw(depth);
    return 1;
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "bottom") return 2;
    if (g_inFlightSeen != 1) return 3;
    if (std::uncaught_exceptions() != 0) return 4;
    step = 1;
  }
  std::exception_ptr kept;
  try {
    try {
      throw 42;
    } catch (int v) {
      if (v != 42) return 5;
      // Thrown while the first is being handled: the runtime's stack of caught exceptions.
      try {
        throw std::logic_error("inner");
      } catch (const std::logic_error&) {
        kept = std::current_exception();
      }
      throw;  // the int again
    }
  } catch (int v) {
    if (v != 42) return 6;
    step = 2;
  }
  try {
    std::rethrow_exception(kept);
  } catch (const std::logic_error& e) {
    if (std::string(e.what()) != "inner") return 7;
    step = 3;
  }
  if (std::current_exception()) return 8;
  return step == 3 ? 0 : 9;
}
