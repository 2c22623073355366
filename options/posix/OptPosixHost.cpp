#include "OptPosixHost.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace qvopt {

namespace {

thread_local void* t_slot = nullptr;
std::mutex g_shared;

// A file handle travels as the descriptor plus one, so that a null handle is never a descriptor.
void* FromFd(int fd) { return reinterpret_cast<void*>(intptr_t(fd) + 1); }
int ToFd(void* file) { return int(reinterpret_cast<intptr_t>(file) - 1); }

}  // namespace

void* ThreadSlotGet() { return t_slot; }
void ThreadSlotSet(void* value) { t_slot = value; }
// No guards of the library's own on POSIX (the decoder's signal frames catch no hardware fault).
void* GuardChainGet() { return nullptr; }
void GuardChainSet(void*) {}
void SharedLock() { g_shared.lock(); }
void SharedUnlock() { g_shared.unlock(); }

void* PosixHost::Lookup(void* module, const char* name) {
  if (!module || !name) return nullptr;
  return dlsym(module, name);
}

bool PosixHost::ModulePath(void* module, char* buf, size_t size) {
  if (!module || !buf || size == 0) return false;
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !map->l_name[0]) return false;
  const size_t n = std::strlen(map->l_name);
  if (n + 1 > size) return false;
  std::memcpy(buf, map->l_name, n + 1);
  return true;
}

void* PosixHost::LoadModule(const char* path) {
  if (!path || !path[0]) return nullptr;
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  // A failed load leaves its message in a record of the calling thread that the C library frees
  // only when the message is read twice or when the thread has ended; a report thread that is
  // still ending as the host process exits would leave it behind. Nobody reads it: free it now.
  if (!module && dlerror() != nullptr) (void)dlerror();
  return module;
}

void PosixHost::ReleaseModule(void* module) {
  if (module) dlclose(module);
}

void* PosixHost::CreateOutput(const char* path) {
  if (!path || !path[0]) return nullptr;
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? nullptr : FromFd(fd);
}

bool PosixHost::WriteOutput(void* file, const char* data, size_t n) {
  const int fd = ToFd(file);
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

bool PosixHost::CloseOutput(void* file) { return close(ToFd(file)) == 0; }

bool PosixHost::StartThread(void (*fn)(void*), void* arg) {
  try {
    std::thread(fn, arg).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

PosixHost& DefaultPosixHost() {
  static PosixHost host;
  return host;
}

}  // namespace qvopt
