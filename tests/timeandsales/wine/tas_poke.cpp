// tas_poke FILE BYTES: waits (at most 60 s) until FILE holds at least BYTES bytes, then closes the
// time-and-sales program's window as a user would (WM_CLOSE). Exit 0 when it did, 1 otherwise.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

BOOL CALLBACK FindProgram(HWND w, LPARAM param) {
  char title[64] = {};
  GetWindowTextA(w, title, sizeof title);
  if (std::strncmp(title, "Yarmic Time & Sales", 19) == 0) {
    *reinterpret_cast<HWND*>(param) = w;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const unsigned long long want = std::strtoull(argv[2], nullptr, 10);
  for (int i = 0; i < 6000; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (GetFileAttributesExA(argv[1], GetFileExInfoStandard, &a) &&
        ((unsigned long long)a.nFileSizeHigh << 32 | a.nFileSizeLow) >= want) {
      HWND w = nullptr;
      EnumWindows(FindProgram, LPARAM(&w));
      if (w != nullptr && PostMessageA(w, WM_CLOSE, 0, 0)) return 0;
    }
    Sleep(10);
  }
  return 1;
}
