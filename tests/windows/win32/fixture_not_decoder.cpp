// A library named like a decoder that is none: it answers QvGetVersion but exports no
// sYarmicProcessTape. The library listing must never load it; if it is loaded, its attach leaves
// the marker file C:\qvtest\not-a-decoder-loaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" __declspec(dllexport) int QvGetVersion(unsigned int n, unsigned int* words) {
  if (n < 3 || !words) return 0;
  words[0] = 0x09090009u;
  words[1] = 20240101u;
  words[2] = 120000u;
  return 3;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE h = CreateFileA("C:\\qvtest\\not-a-decoder-loaded", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return TRUE;
}
