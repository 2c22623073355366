// Dynamic libraries over LoadLibraryEx, GetProcAddress and GetModuleFileName.
#include "decoder/platform/QvModule.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "decoder/platform/QvFile.h"

void* QvModuleProbeLoad(const char* path) {
  if (!path) return nullptr;
  // Its own folder first for the libraries it needs; no error box for a file that is no library.
  const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE m = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // The previous error mode is put back right after the load, so the process-wide setting changes
  // only for the span of this one call.
  SetErrorMode(mode);
  return m;
}

void* QvModuleSymbol(void* module, const char* name) {
  if (!module || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void QvModuleUnload(void* module) {
  if (module) FreeLibrary(static_cast<HMODULE>(module));
}

bool QvRealPath(const char* path, char* out, uint32_t size) {
  if (!path || !out || size == 0) return false;
  char full[MAX_PATH * 2];
  // This only makes the path absolute and folds "." and ".." parts, without following links; n is
  // the length without the terminator when the result fits.
  const DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  // Refused unless the result and its terminator fit both buffers: with size 20, a 20-character
  // path gives n 20 and is refused.
  if (n == 0 || n >= sizeof full || n >= size) return false;
  if (GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) return false;
  std::memcpy(out, full, n + 1);
  return true;
}

const char* QvOwnLibraryPath(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return nullptr;
  HMODULE self = nullptr;
  // Finds the module holding this function's own code, without adding a reference, so no
  // FreeLibrary is owed.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&QvOwnLibraryPath), &self))
    return nullptr;
  char path[kQvPathMax];
  const DWORD n = GetModuleFileNameA(self, path, sizeof path);
  if (n == 0 || n >= sizeof path) return nullptr;
  // A path longer than the caller's buffer is cut rather than refused: size 10 and n 30 keep 9
  // characters and the terminator.
  const size_t keep = n < size - 1 ? n : size - 1;
  std::memcpy(buffer, path, keep);
  buffer[keep] = '\0';
  return buffer;
}
