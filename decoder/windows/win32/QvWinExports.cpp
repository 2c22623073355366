// Exports that the Windows layer itself answers: versions, defined strings reaching other
// threads' runs, the tape name and the wait-event signal.
#include "YarmicAPI.h"
#include "decoder/windows/QvWinCoreLink.h"
#include "decoder/windows/QvWinExportLogic.h"
#include "decoder/windows/win32/QvWinLayer.h"

#define QV_WIN_EXPORT extern "C"

QV_WIN_EXPORT unsigned int QV_STDCALL sYarmicAPIVersion(void) { return kQvWinApiVersion; }

// Plain C convention on every build; exported by the x86 DLL only.
QV_WIN_EXPORT int __cdecl QvGetVersion(unsigned int nWords, unsigned int* pWords) {
  return QvWinVersionWords(nWords, pWords);
}

QV_WIN_EXPORT const char* QV_STDCALL sYarmicGetDefinedString(int ixTable, int ixString) {
  struct Lookup {
    const char* result;
    bool lockHeld;
  } lookup{"", false};
  QvWinGuarded([&lookup, ixTable, ixString] {
    if (void* own = QvWinThreadSession()) {
      lookup.result = QvCoreDefinedString(own, ixTable, ixString);
      return;
    }
    QvRunListLock(&g_QvWin.runs);
    lookup.lockHeld = true;
    if (const void* first = QvRunListFirst(&g_QvWin.runs)) {
      lookup.result = QvCoreDefinedString(const_cast<void*>(first), ixTable, ixString);
    }
    lookup.lockHeld = false;
    QvRunListUnlock(&g_QvWin.runs);
  });
  // A guard that landed inside the lookup left the lock as it was.
  if (lookup.lockHeld) QvRunListUnlock(&g_QvWin.runs);
  return lookup.result ? lookup.result : "";
}

QV_WIN_EXPORT int QV_STDCALL sYarmicGetTapeName(char* szBuffTapename, int nBufferBytes) {
  void* session = QvWinThreadSession();
  if (!session) return QvAPIERR_NOT_CALLBACK_THREAD;
  return QvWinCopyTapeName(QvCoreSessionTapeName(session), szBuffTapename, nBufferBytes);
}

QV_WIN_EXPORT int QV_STDCALL sYarmicSignalWaitEvent(const YarmicSystem* pSystem, bool force) {
  return QvRunSignal(&g_QvWin.runs, pSystem, force);
}
