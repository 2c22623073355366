// The option library's view of its platform: everything it needs from the operating system goes
// through these seams, so the library's logic is the same on every platform and runs natively in
// tests. The Windows shell implements them with GetProcAddress, GetModuleFileNameA, LoadLibraryA,
// CreateFileA/WriteFile, CreateThread with a module pin, a TlsAlloc slot and a slim lock; the
// POSIX layer (options/posix) with dlsym, dlinfo, dlopen, POSIX files, std::thread, a thread_local
// word and a mutex.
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
  // cannot be loaded. ReleaseModule drops that reference.
  virtual void* LoadModule(const char* path) = 0;
  virtual void ReleaseModule(void* module) = 0;

  // Output files, created empty (or truncated) for writing; null when the file cannot be created.
  // WriteOutput writes all n bytes and is false on an error or a short write; CloseOutput is false
  // when closing reports an error.
  virtual void* CreateOutput(const char* path) = 0;
  virtual bool WriteOutput(void* file, const char* data, size_t n) = 0;
  virtual bool CloseOutput(void* file) = 0;

  // Runs fn(arg) on a new thread that keeps the library's code loaded until fn has returned;
  // false when no thread was started (fn is then never called).
  virtual bool StartThread(void (*fn)(void*), void* arg) = 0;

  // Runs body(arg) under the library's fault guard: true with body's result in *result, or false
  // when a hardware fault inside the library's own code ended it (*result is then left as it
  // was). Every function the decoder calls back goes through here.
  virtual bool Guarded(int (*body)(void*), void* arg, int* result) {
    *result = body(arg);
    return true;
  }
};

// The calling thread's slot for the library's own state during a spin or a worker's run: a
// link-time seam defined by the platform layer (a TlsAlloc slot on Windows, a thread_local word
// on POSIX). Callers save the old value and put it back, so that spins may nest.
void* ThreadSlotGet();
void ThreadSlotSet(void* value);

// The calling thread's chain of the library's own fault guards (Host::Guarded), a link-time seam
// beside the slot: the Windows shell's innermost guard; nothing on POSIX. A decoder that ends a
// call of its own by jumping over the library's callback frames (its guard catching a fault of
// its own code) would leave their guards behind; putting the chain back once the decoder has
// returned drops them.
void* GuardChainGet();
void GuardChainSet(void* chain);

// A process-wide lock around the library's few shared tables, held only for a lookup or an update
// of one of them: a link-time seam beside the slot (a slim reader-writer lock on Windows, which
// needs nothing made or freed, so that no load of the library leaves anything behind; a mutex on
// POSIX). Not recursive.
void SharedLock();
void SharedUnlock();

class SharedScope {
 public:
  SharedScope() { SharedLock(); }
  ~SharedScope() { SharedUnlock(); }
  SharedScope(const SharedScope&) = delete;
  SharedScope& operator=(const SharedScope&) = delete;
};

// Around every call that hands control to the decoder with one of the library's callbacks: saves
// the slot and the guard chain, sets the slot, and puts both back at the end of the scope.
class SlotScope {
 public:
  explicit SlotScope(void* value) : old_(ThreadSlotGet()), guards_(GuardChainGet()) { ThreadSlotSet(value); }
  ~SlotScope() {
    GuardChainSet(guards_);
    ThreadSlotSet(old_);
  }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  void* old_;
  void* guards_;
};

}  // namespace qvopt
