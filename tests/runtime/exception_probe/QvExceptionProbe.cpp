// A small shared library linked the way libqv.so is (static C++ runtime, -Bsymbolic, a version
// script) whose load and unload hooks do what the decoder library's do for its handler frames:
// the loading thread's record at load; the unloading thread's record freed and the process-wide
// signal actions put back at unload. The dlopen tests query dispositions around it.
#include "decoder/posix/QvException.h"

#define QV_PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void ProbeLoad() {
  try {
    QvExceptionHandler::GetThreadHandler();
  } catch (...) {
  }
}

__attribute__((destructor)) void ProbeUnload() {
  QvExceptionHandler::FreeThreadHandler();
  QvExceptionHandler::RestoreProcessActions();
}

}  // namespace

// Raises decoder error `code` in a region and returns the code the region caught (-3 when the
// region could not be entered).
QV_PROBE_EXPORT int qvprobe_raise_and_catch(int code) {
  try {
    QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
    return QvRegion(
        h, &QvDecideHandled, 0, nullptr,
        [h, code] {
          QvExceptionHandler::RaiseError(h, code, 0);
          return 0;
        },
        [](const QvException_Signal& e, int) { return static_cast<int>(e.ErrorCode); });
  } catch (...) {
    return -3;
  }
}

// The library's signal handler, to compare with the installed action.
QV_PROBE_EXPORT void* qvprobe_signal_handler() { return reinterpret_cast<void*>(&QvSignalHandler); }

// Whether the calling thread has a record (after making one).
QV_PROBE_EXPORT int qvprobe_touch() {
  try {
    return QvExceptionHandler::GetThreadHandler() != nullptr;
  } catch (...) {
    return 0;
  }
}
