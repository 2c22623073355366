// The option library's view of its platform: everything it needs from the operating system goes
// through these seams, so the library's logic is the same on every platform and runs natively in
// tests. The Windows shell implements them with GetProcAddress, GetModuleFileNameA, LoadLibraryA,
// CreateFileA/WriteFile, CreateThread with a module pin and a TlsAlloc slot; the POSIX layer
// (options/posix) with dlsym, dlinfo, dlopen, POSIX files, std::thread and a thread_local word.
#pragma once

#include <cstddef>

namespace qvopt {

class Host {
 public:
  virtual ~Host() = default;

  // The export `name` of a decoder module, or null when the module lacks it (or is null).
  virtual void* Lookup(void* module, const char* name) = 0;
  // The file path of a decoder module into buf (size bytes, terminator included); false when the
  // path is unknown or does not fit.
  virtual bool ModulePath(void* module, char* buf, size_t size) = 0;
  // Loads a library by its path (one more reference to a library already loaded); null when it
  // cannot be loaded. FreeModule drops that reference.
  virtual void* LoadModule(const char* path) = 0;
  virtual void FreeModule(void* module) = 0;

  // Output files, created empty (or truncated) for writing; null when the file cannot be created.
  // WriteOutput writes all n bytes and is false on an error or a short write; CloseOutput is false
  // when closing reports an error.
  virtual void* CreateOutput(const char* path) = 0;
  virtual bool WriteOutput(void* file, const char* data, size_t n) = 0;
  virtual bool CloseOutput(void* file) = 0;

  // Runs fn(arg) on a new thread that keeps the library's code loaded until fn has returned;
  // false when no thread was started (fn is then never called).
  virtual bool StartThread(void (*fn)(void*), void* arg) = 0;

  // Runs body(arg) under the library's fault guard: body's result, or faultResult when a hardware
  // fault inside the library's own code ended it. Every function the decoder calls back goes
  // through here.
  virtual int Guarded(int (*body)(void*), void* arg, int faultResult) {
    (void)faultResult;
    return body(arg);
  }
};

// The calling thread's slot for the library's own state during a spin or a worker's run: a
// link-time seam defined by the platform layer (a TlsAlloc slot on Windows, a thread_local word
// on POSIX). Callers save the old value and put it back, so that spins may nest.
void* ThreadSlotGet();
void ThreadSlotSet(void* value);

// Saves the slot, sets it, and puts the old value back at the end of the scope.
class SlotScope {
 public:
  explicit SlotScope(void* value) : old_(ThreadSlotGet()) { ThreadSlotSet(value); }
  ~SlotScope() { ThreadSlotSet(old_); }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  void* old_;
};

}  // namespace qvopt
