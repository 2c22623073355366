#include "OptWinHost.h"

#include <cstring>
#include <new>

namespace qvopt::win {

namespace {

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
  HMODULE pin;  // the reference this thread holds on its own code
};

DWORD WINAPI ThreadMain(LPVOID p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  // Drops the reference and ends the thread without returning into code that may be gone.
  FreeLibraryAndExitThread(start.pin, 0);
}

}  // namespace

bool WriteAll(HANDLE file, const char* data, size_t n, WriteFileFn write) {
  constexpr size_t kPiece = size_t(1) << 30;
  while (n > 0) {
    const DWORD ask = DWORD(n < kPiece ? n : kPiece);
    DWORD done = 0;
    if (!write(file, data, ask, &done, nullptr) || done != ask) return false;
    data += ask;
    n -= ask;
  }
  return true;
}

void* WinHost::Lookup(void* module, const char* name) {
  if (!module || !name) return nullptr;
  const FARPROC f = GetProcAddress(static_cast<HMODULE>(module), name);
  void* p = nullptr;
  static_assert(sizeof f == sizeof p, "function and data pointers of one size");
  std::memcpy(&p, &f, sizeof p);
  return p;
}

bool WinHost::ModulePath(void* module, char* buf, size_t size) {
  // A null module would name the program itself.
  if (!module || !buf || size < 2 || size > MAXDWORD) return false;
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), buf, DWORD(size));
  // n == size (or the buffer error) means the path was cut.
  if (n == 0 || n >= size || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buf[0] = '\0';
    return false;
  }
  buf[n] = '\0';
  return true;
}

void* WinHost::LoadModule(const char* path) {
  if (!path || !path[0]) return nullptr;
  return LoadLibraryA(path);
}

void WinHost::ReleaseModule(void* module) {
  if (module) FreeLibrary(static_cast<HMODULE>(module));
}

void* WinHost::CreateOutput(const char* path) {
  if (!path || !path[0]) return nullptr;
  const HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool WinHost::WriteOutput(void* file, const char* data, size_t n) { return WriteAll(file, data, n); }

bool WinHost::CloseOutput(void* file) { return CloseHandle(file) != FALSE; }

bool WinHost::StartThread(void (*fn)(void*), void* arg) {
  HMODULE pin = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain), &pin) ||
      !pin)
    return false;
  ThreadStart* start = new (std::nothrow) ThreadStart{fn, arg, pin};
  if (!start) {
    FreeLibrary(pin);
    return false;
  }
  const HANDLE h = CreateThread(nullptr, 0, &ThreadMain, start, 0, nullptr);
  if (!h) {
    delete start;
    FreeLibrary(pin);
    return false;
  }
  CloseHandle(h);
  return true;
}

bool WinHost::Guarded(int (*body)(void*), void* arg, int* result) { return GuardRun(body, arg, result); }

namespace {
// At namespace scope, made when the DLL is loaded: a function's own static would be made under
// the C++ runtime's lock for statics, which the threads library behind it backs with a thread-
// local slot of its own that no unload ever gives back.
WinHost g_host;
}  // namespace

WinHost& TheHost() { return g_host; }

}  // namespace qvopt::win
