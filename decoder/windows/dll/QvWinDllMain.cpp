// Entry point of the Windows decoder DLLs: the layer's attach and detach, and what every session
// of this library reports as its module and version.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/windows/QvWinExportLogic.h"
#include "decoder/windows/win32/QvWinLayer.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The loader refuses this for a DLL with a TLS directory, which the mingw runtime gives
      // every DLL, so thread attach and detach keep coming (and are ignored below). Nothing of the
      // layer depends on them: its per-thread memory goes with fiber-local slots.
      DisableThreadLibraryCalls(instance);
      if (!QvWinProcessAttach(instance)) return FALSE;
      g_QvModuleValue = instance;
      g_QvSystemVersion = kQvWinApiVersion;
      return TRUE;
    case DLL_PROCESS_DETACH:
      QvWinProcessDetach();
      // Unloaded while the process goes on: the critical sections behind the process-wide locks
      // are given back too (at process exit other threads may have been stopped holding them).
      if (reserved == nullptr) QvSessionLocksDestroy();
      // The C++ runtime's reserve for exceptions goes with the DLL's static objects, after this
      // (decoder/windows/win32/QvWinDllRuntime.cpp, as in every DLL of the project).
      return TRUE;
    default:
      return TRUE;
  }
}
