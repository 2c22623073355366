// Dynamic libraries over dlopen, dlsym, dladdr and realpath.
#include "decoder/platform/QvModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>

#include "decoder/platform/QvFile.h"
#include "decoder/platform/QvTarget.h"

static_assert(PATH_MAX <= kQvPathMax, "resolved paths fit kQvPathMax");

namespace {
#if QV_TARGET_MACOS
// macOS binds a library's symbols to the images it was linked against (two-level namespaces): a
// probe gets that by itself.
constexpr int kProbeFlags = RTLD_LAZY | RTLD_LOCAL;
#elif defined(QV_SANITIZE) || defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime cannot work with libraries that bind their own symbols first.
constexpr int kProbeFlags = RTLD_LAZY | RTLD_LOCAL;
#else
constexpr int kProbeFlags = RTLD_LAZY | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
}  // namespace

void* QvModuleProbeLoad(const char* path) {
  if (!path) return nullptr;
  void* module = dlopen(path, kProbeFlags);
  // A failed load leaves its message in a record of the calling thread that the C library frees
  // only when the message is read twice or when the thread has ended. Nobody reads it: free it now.
  if (!module && dlerror() != nullptr) (void)dlerror();
  return module;
}

void* QvModuleSymbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

void QvModuleUnload(void* module) {
  if (module) dlclose(module);
}

bool QvRealPath(const char* path, char* out, uint32_t size) {
  char full[PATH_MAX];
  if (!path || !out || !realpath(path, full)) return false;
  const size_t n = std::strlen(full);
  if (n >= size) return false;
  std::memcpy(out, full, n + 1);
  return true;
}

const char* QvOwnLibraryPath(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return nullptr;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&QvOwnLibraryPath), &info) == 0 || !info.dli_fname || info.dli_fname[0] == '\0')
    return nullptr;
  char full[PATH_MAX];
  const char* path = realpath(info.dli_fname, full) ? full : info.dli_fname;
  const size_t n = strnlen(path, size - 1);
  std::memcpy(buffer, path, n);
  buffer[n] = '\0';
  return buffer;
}
