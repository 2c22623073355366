// Entry point of the Windows decoder DLLs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "decoder/windows/win32/QvWinLayer.h"

// Turns off per-thread attach and detach calls, then lets the attach result decide whether the
// load succeeds; detach and every other reason report success.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      return QvWinProcessAttach(instance) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      QvWinProcessDetach();
      return TRUE;
    default:
      return TRUE;
  }
}
