// The option library's seams on POSIX systems: dlsym on a dlopen handle, the handle's file from
// the dynamic linker, POSIX files, std::thread and a thread_local slot. This is what the native
// tests run the library with, inside real libqv.so runs whose YarmicSystem copies carry libqv's
// dlopen handle as Module.
#pragma once

#include "OptHost.h"

namespace qvopt {

class PosixHost : public Host {
 public:
  void* Lookup(void* module, const char* name) override;
  bool ModulePath(void* module, char* buf, size_t size) override;
  void* LoadModule(const char* path) override;
  void ReleaseModule(void* module) override;
  void* CreateOutput(const char* path) override;
  bool WriteOutput(void* file, const char* data, size_t n) override;
  bool CloseOutput(void* file) override;
  bool StartThread(void (*fn)(void*), void* arg) override;
};

// One host for the process.
PosixHost& DefaultPosixHost();

}  // namespace qvopt
