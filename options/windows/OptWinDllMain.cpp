// Entry point of the 64-bit option DLL: no thread attach or detach notifications. The 32-bit DLL
// has none of its own; both make their per-process state on first use (OptWinGuard.h) and drop
// it when unloaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
