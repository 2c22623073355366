// The option library's seams on Windows: GetProcAddress, GetModuleFileNameA, LoadLibraryA and
// FreeLibrary, CreateFileA/WriteFile/CloseHandle, threads that pin the library's module until
// they end, and the fault guards of OptWinGuard.h.
#pragma once

#include "OptHost.h"
#include "OptWinGuard.h"

namespace qvopt::win {

using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

// Writes all n bytes to a file handle in pieces that WriteFile can take: false as soon as a
// write fails or writes fewer bytes than asked (a short write is a failed write: nothing is
// retried). `write` is WriteFile itself outside tests.
bool WriteAll(HANDLE file, const char* data, size_t n, WriteFileFn write = &::WriteFile);

class WinHost final : public Host {
 public:
  void* Lookup(void* module, const char* name) override;
  bool ModulePath(void* module, char* buf, size_t size) override;
  void* LoadModule(const char* path) override;
  void ReleaseModule(void* module) override;
  void* CreateOutput(const char* path) override;
  bool WriteOutput(void* file, const char* data, size_t n) override;
  bool CloseOutput(void* file) override;
  // The new thread holds its own reference to the module that holds this code (taken before
  // the thread exists) and drops it as it ends (FreeLibraryAndExitThread), so that a client
  // unloading the library cannot pull the code from under the running thread.
  bool StartThread(void (*fn)(void*), void* arg) override;
  bool Guarded(int (*body)(void*), void* arg, int* result) override;
};

// The library's one host.
WinHost& TheHost();

}  // namespace qvopt::win
