// Load and unload hooks of the decoder library.
//
// The load hook runs before any static object of the library's own units is constructed: it
// builds the CRC and day tables, creates the loading thread's handler record and warms the
// standard library's lazy caches (so that they are not first filled from inside a run's heap).
// The unload hook first stops the platform's services that run threads (the thread manager, if it
// was ever built: its workers and its management thread are joined, never left running in
// unmapped code), then frees the unloading thread's handler record, puts back the signal actions
// the process had before the library, releases the API lock holds of that thread only and, last,
// gives back the reserve of the C++ runtime that this copy of the library brought up.
#include "decoder/core/channel/QvSession.h"
#include "decoder/memory/QvNew.h"
#include "decoder/runtime/QvCRC.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvCxxRuntime.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvThread.h"

namespace {

__attribute__((constructor(101))) void QvLibraryLoad() {
  g_QvModuleValue = nullptr;
  try {
    Crc16InitTables();
    Crc32InitTables();
    DateTablesInit();
    QvExceptionHandler::GetThreadHandler();
    QvWarmStdCaches();
  } catch (...) {
    // A thread without a handler record creates one at its first call.
  }
}

__attribute__((destructor(101))) void QvLibraryUnload() {
  try {
    QvPlatformUnload();
    QvExceptionHandler::FreeThreadHandler();
    QvExceptionHandler::RestoreProcessActions();
  } catch (...) {
  }
  QvApiReleaseOwnHolds();
  QvReleaseCxxRuntimeReserve();
}

}  // namespace
