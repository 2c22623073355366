// What the DLLs of this project (the decoder DLLs and the option DLLs) take in place of parts of
// the C++ runtime and the threads library they link statically, so that a host may load, use and
// free a DLL any number of times and no load keeps anything.
//
// The threads library keeps a record for each thread that calls into it in a thread-local slot
// (TlsAlloc) of its own, taken on first use and never freed: each load of a DLL that reached it
// would cost the host process one of its slots (with a handle or two and some memory) for good,
// and a host that loads and frees the DLL over and over would run out of slots and be aborted.
// The runtime reaches it from three places, each kept out of the DLLs (tools/check-dll-runtime.sh
// checks every link):
//  - the lock for function-local statics: the DLLs' code has none that is made at run time;
//  - the per-thread exception record (the stack of caught exceptions and the count of exceptions
//    in flight), kept by the runtime in an emulated thread-local variable whose key the threads
//    library makes: defined here over one fiber-local slot per loaded copy, made on first use,
//    whose callback frees a thread's record when the thread ends and which the copy frees, with
//    the records of every thread, when it is unloaded;
//  - on 32-bit Windows, the once-only set-up of the unwinder's register table, on the first
//    exception thrown: a once-only call of this file's own, defined here.
// The linker meets these definitions before the runtime's archives, so the runtime's own never
// come in. The DLL's unload also gives back the runtime's reserve for exceptions.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

// Frees the runtime's reserve for exceptions thrown while memory is short.
namespace __gnu_cxx {
void __freeres() noexcept;
}  // namespace __gnu_cxx

namespace {

// Room for the runtime's record (two words) with some to spare; zeroed is its initial state.
struct alignas(16) Record {
  void* words[4];
};

std::atomic<DWORD> g_slot{FLS_OUT_OF_INDEXES};
std::atomic<bool> g_closed{false};  // the slot went with the DLL: no new one
// Used when no slot can be had (none left, or after the unload began): one record for all.
constinit Record g_shared = {};

void WINAPI FreeRecord(void* record) {
  if (record) HeapFree(GetProcessHeap(), 0, record);
}

DWORD Slot() {
  const DWORD slot = g_slot.load(std::memory_order_acquire);
  if (slot != FLS_OUT_OF_INDEXES || g_closed.load(std::memory_order_acquire)) return slot;
  const DWORD made = FlsAlloc(&FreeRecord);
  if (made == FLS_OUT_OF_INDEXES) return made;
  DWORD expected = FLS_OUT_OF_INDEXES;
  if (g_slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  FlsFree(made);  // another thread was first
  return expected;
}

// The calling thread's record; the thread's last error is kept as it was.
Record* ThreadRecord() {
  const DWORD saved = GetLastError();
  Record* r = nullptr;
  const DWORD slot = Slot();
  if (slot != FLS_OUT_OF_INDEXES) {
    r = static_cast<Record*>(FlsGetValue(slot));
    if (!r) {
      r = static_cast<Record*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Record)));
      if (r && !FlsSetValue(slot, r)) {
        HeapFree(GetProcessHeap(), 0, r);
        r = nullptr;
      }
    }
  }
  SetLastError(saved);
  return r ? r : &g_shared;
}

// As the DLL's static objects go: frees the slot, and with it every thread's record, and the
// runtime's reserve for exceptions thrown while memory is short (about 73 KiB, taken at each load
// and otherwise never given back).
struct Unload {
  ~Unload() {
    g_closed.store(true, std::memory_order_release);
    const DWORD slot = g_slot.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
    __gnu_cxx::__freeres();
  }
} g_unload;

}  // namespace

namespace __cxxabiv1 {

extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
  return reinterpret_cast<__cxa_eh_globals*>(ThreadRecord());
}

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept {
  return reinterpret_cast<__cxa_eh_globals*>(ThreadRecord());
}

}  // namespace __cxxabiv1

#if defined(__i386__)
// The threads library's once-only call, without its per-thread record (its cancellation clean-up
// is of no use here): the first caller runs the function, later ones wait until it has returned.
// The states are the library's own: 0 (PTHREAD_ONCE_INIT) not run, 1 done; 2 while it runs.
extern "C" int pthread_once(pthread_once_t* once, void (*init)(void)) {
  if (!once || !init) return EINVAL;
  volatile LONG* state = reinterpret_cast<volatile LONG*>(once);
  if (InterlockedCompareExchange(state, 2, 0) == 0) {
    init();
    InterlockedExchange(state, 1);
    return 0;
  }
  while (InterlockedCompareExchange(state, 1, 1) != 1) SwitchToThread();
  return 0;
}
#endif
