// Per-thread values on Windows (decoder/platform/QvThreadLocal.h): one block per thread, made on
// the thread's first use and kept in a fiber-local slot whose callback frees it when the thread
// ends. The callback is the system's, not a thread notification: it runs whatever the loader does
// with those. Freeing the slot frees the blocks of every thread still running; the library does
// it at detach, and every module that holds this file does it when its static objects go (a
// module that never attaches, such as a test's stand-in DLL, too): a slot must never outlive the
// code of its callback.
#include "decoder/platform/QvThreadLocal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "decoder/windows/QvWinThreadLocals.h"

namespace {

struct ProcessState {
  std::atomic<DWORD> slot{FLS_OUT_OF_INDEXES};
  std::atomic<bool> closed{false};  // the slot is gone with the module: no new one
  std::atomic<uint32_t> used{0};    // bytes of the block given to parts so far
  std::atomic<int32_t> liveBlocks{0};
};
constinit ProcessState g_process;

// The values of code that runs in the module after its slot has gone (the static destructors of
// its last moments, when no other thread runs in it): one block for all.
alignas(16) constinit unsigned char g_lastBlock[kQvThreadBlockSize] = {};

void FreeBlock(void* block) {
  HeapFree(GetProcessHeap(), 0, block);
  g_process.liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

// The slot's callback: a thread ends, or the slot is freed, with a block.
void WINAPI FreeBlockAtExit(void* block) {
  if (block) FreeBlock(block);
}

// The slot, allocated on first use (before attach too: a static initialiser may use a value).
// FLS_OUT_OF_INDEXES when the system has none left, or once the module let it go.
DWORD Slot() {
  const DWORD slot = g_process.slot.load(std::memory_order_acquire);
  if (slot != FLS_OUT_OF_INDEXES || g_process.closed.load(std::memory_order_acquire)) return slot;
  const DWORD made = FlsAlloc(&FreeBlockAtExit);
  if (made == FLS_OUT_OF_INDEXES) return made;
  DWORD expected = FLS_OUT_OF_INDEXES;
  if (g_process.slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  FlsFree(made);  // another thread was first
  return expected;
}

// The calling thread's block, or null. Keeps the thread's last error as it was.
unsigned char* ThreadBlock(DWORD slot) {
  const DWORD saved = GetLastError();
  auto* block = static_cast<unsigned char*>(FlsGetValue(slot));
  SetLastError(saved);
  return block;
}

unsigned char* MakeBlock(DWORD slot) {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kQvThreadBlockSize);
  if (!block) throw std::bad_alloc();
  const DWORD saved = GetLastError();
  const bool set = FlsSetValue(slot, block);
  SetLastError(saved);
  if (!set) {
    HeapFree(GetProcessHeap(), 0, block);
    throw std::bad_alloc();
  }
  g_process.liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return static_cast<unsigned char*>(block);
}

// Gives the part its place in every thread's block (once, whichever thread comes first).
uint32_t Place(QvThreadPartInfo* part) {
  uint32_t used = g_process.used.load(std::memory_order_relaxed);
  uint32_t at;
  do {
    at = (used + part->align - 1) & ~(part->align - 1);
    if (at + part->size > kQvThreadBlockSize) {
      // The library's parts outgrew the block: a build fault, which the first run shows.
      std::fputs("QvThreadLocal: the per-thread values do not fit kQvThreadBlockSize\n", stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
  } while (!g_process.used.compare_exchange_weak(used, at + part->size, std::memory_order_relaxed));
  uint32_t expected = kQvThreadPartUnplaced;
  // Two threads placing the same part at once: the first place stands (the other's room stays
  // unused).
  if (!part->offset.compare_exchange_strong(expected, at, std::memory_order_acq_rel)) return expected;
  return at;
}

}  // namespace

void* QvThreadPartAddress(QvThreadPartInfo* part) {
  uint32_t offset = part->offset.load(std::memory_order_acquire);
  if (offset == kQvThreadPartUnplaced) offset = Place(part);
  const DWORD slot = Slot();
  if (slot == FLS_OUT_OF_INDEXES) {
    if (g_process.closed.load(std::memory_order_acquire)) return g_lastBlock + offset;
    throw std::bad_alloc();
  }
  unsigned char* block = ThreadBlock(slot);
  if (!block) block = MakeBlock(slot);
  return block + offset;
}

int32_t QvThreadBlocksLive() { return g_process.liveBlocks.load(std::memory_order_relaxed); }

void QvThreadBlockRelease() {
  const DWORD slot = g_process.slot.load(std::memory_order_acquire);
  if (slot == FLS_OUT_OF_INDEXES) return;
  unsigned char* block = ThreadBlock(slot);
  if (!block) return;
  FlsSetValue(slot, nullptr);
  FreeBlock(block);
}

bool QvWinThreadLocalsAttach() {
  g_process.closed.store(false, std::memory_order_release);
  return Slot() != FLS_OUT_OF_INDEXES;
}

void QvWinThreadLocalsDetach() {
  g_process.closed.store(true, std::memory_order_release);
  const DWORD slot = g_process.slot.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  // Frees every thread's block (the slot's callback runs for each).
  if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
}

namespace {
// Lets the slot go with the module's static objects, in every module that holds this file.
struct SlotRelease {
  ~SlotRelease() { QvWinThreadLocalsDetach(); }
};
SlotRelease g_slotRelease;
}  // namespace
