// Exports whose Windows form differs from libqv.so's: the versions, defined strings reaching the
// first listed run from a thread without one, the tape name and the wait-event signal.
#include <cstring>

#include "YarmicAPI.h"
#include "decoder/core/api/QvExportGuard.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/windows/QvWinExportLogic.h"
#include "decoder/windows/win32/QvWinLayer.h"

#define QV_WIN_EXPORT extern "C"

QV_WIN_EXPORT unsigned int QV_STDCALL sYarmicAPIVersion(void) { return kQvWinApiVersion; }

// Plain C convention on every build; exported by the x86 DLL only.
QV_WIN_EXPORT int __cdecl QvGetVersion(unsigned int nWords, unsigned int* pWords) {
  return QvWinVersionWords(nWords, pWords);
}

QV_WIN_EXPORT const char* QV_STDCALL sYarmicGetDefinedString(int ixTable, int ixString) {
  if (QvSOD* own = static_cast<QvSOD*>(QvWinThreadSession())) {
    const char* text =
        QvGuardedOnSession<const char*>(own, "", [=] { return QvLookupDefinedString(own, ixTable, ixString); });
    return text ? text : "";
  }
  // A thread without a run reads the first listed run's tables, under the list lock. The lock is
  // released on every way out, a landing of the guard too: whether it is held is tracked by hand.
  struct Lookup {
    bool lockHeld;
  };
  volatile Lookup lookup{false};
  const char* result = QvGuardExport<const char*>("", [&lookup, ixTable, ixString]() -> const char* {
    QvRunListLock(&g_QvWin.runs);
    lookup.lockHeld = true;
    const char* text = "";
    if (const void* first = QvRunListFirst(&g_QvWin.runs))
      text = QvLookupDefinedString(static_cast<const QvSOD*>(first), ixTable, ixString);
    lookup.lockHeld = false;
    QvRunListUnlock(&g_QvWin.runs);
    return text;
  });
  if (lookup.lockHeld) QvRunListUnlock(&g_QvWin.runs);
  return result ? result : "";
}

QV_WIN_EXPORT int QV_STDCALL sYarmicGetTapeName(char* szBuffTapename, int nBufferBytes) {
  const QvSOD* s = static_cast<const QvSOD*>(QvWinThreadSession());
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  return QvWinCopyTapeName(s->tapePath, szBuffTapename, nBufferBytes);
}

QV_WIN_EXPORT int QV_STDCALL sYarmicSignalWaitEvent(const YarmicSystem* pSystem, bool force) {
  return QvRunSignal(&g_QvWin.runs, pSystem, force);
}
