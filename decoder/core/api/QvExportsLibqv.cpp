// Exports in the form libqv.so gives them (Linux and macOS): the versions, the tape and library
// listings of fixed folders, and the exports that reach a run through the calling thread's own
// session (defined strings, tape name, wait-event signal). The Windows DLLs have their own forms
// of these (decoder/windows/dll).
#include <cstdint>
#include <cstring>

#include "decoder/core/api/QvExportGuard.h"
#include "decoder/core/api/QvListings.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "YarmicAPI.h"
#include "decoder/runtime/QvVersion.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const char kEmptyText[] = "";
}  // namespace

// ---------------------------------------------------------------------------------------------
// Versions

QV_EXPORT unsigned int sYarmicAPIVersion(void) { return g_QvLibraryVersion.PackedVersion; }

QV_EXPORT int sYarmicGetVersion(unsigned int count, unsigned int* pWords) {
  if (count > 0 && !pWords) return QvAPIERR_BAD_PARAMETERS;
  const unsigned int words[5] = {g_QvLibraryVersion.PackedVersion, g_QvLibraryVersion.BuildDate,
                                 g_QvLibraryVersion.BuildTime, g_QvLibraryVersion.ReleaseKind,
                                 g_QvLibraryVersion.Platform};
  for (unsigned int i = 0; i < count && i < 5; ++i) pWords[i] = words[i];
  return static_cast<int>(count);
}

// ---------------------------------------------------------------------------------------------
// Listings (no session needed; QvListings.cpp catches every filesystem failure)

QV_EXPORT int sYarmicListTapes(unsigned int controlFlags, YarmicCallbackTapeList callback, void* pYourParam) {
  return QvListTapes(controlFlags, callback, pYourParam);
}
QV_EXPORT int sYarmicListTapesFolder(const char* folder, YarmicCallbackTapeList callback, void* pYourParam) {
  return QvListTapesFolder(folder, callback, pYourParam);
}
QV_EXPORT int sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList callback, void* pYourParam) {
  return QvListLibraries(callback, pYourParam);
}
QV_EXPORT int sYarmicListAPIDLLsFolder(const char* folder, YarmicCallbackAPIList callback, void* pYourParam) {
  return QvListLibrariesFolder(folder, callback, pYourParam);
}

// ---------------------------------------------------------------------------------------------
// The calling thread's run

QV_EXPORT const char* sYarmicGetDefinedString(int ixTable, int ixString) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return kEmptyText;
  return QvGuardedOnSession<const char*>(s, kEmptyText, [=] { return QvLookupDefinedString(s, ixTable, ixString); });
}

QV_EXPORT int sYarmicGetTapeName(char* szBuffTapename, int nBufferBytes) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s || !szBuffTapename || nBufferBytes < 1) return 0;
  // A live run keeps the cache's tape file name from the path field's second character.
  const char* name = s->tapePath[0] != '\0' ? s->tapePath : s->tapePath + 1;
  size_t n = strnlen(name, QvSOD_PATH - 1);
  if (n > static_cast<size_t>(nBufferBytes - 1)) n = static_cast<size_t>(nBufferBytes - 1);
  std::memcpy(szBuffTapename, name, n);
  szBuffTapename[n] = '\0';
  return static_cast<int>(n);
}

QV_EXPORT int sYarmicSignalWaitEvent(const YarmicSystem* pSystem, bool) {
  try {
    return QvSignalSessionEvent(pSystem);
  } catch (...) {
    return QvAPIERR_EXCEPTION;
  }
}
