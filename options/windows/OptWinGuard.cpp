#include "OptWinGuard.h"

#include <malloc.h>

#include <cstring>

#include "OptHost.h"

namespace qvopt::win {

namespace {

struct GuardFrame {
  void* jump[5];       // the landing point (__builtin_setjmp buffer)
  GuardFrame* outer;   // the thread's previous guard
  uintptr_t cookie;    // the frame's address mixed with the process secret; 0 once closed
  uintptr_t stackLow;  // GuardRun's stack pointer: everything below it is the body's
  DWORD code;          // the exception that landed here
};

// Process-wide state, constant-initialised (valid before any constructor runs).
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
DWORD g_stateSlot = TLS_OUT_OF_INDEXES;
DWORD g_guardSlot = TLS_OUT_OF_INDEXES;
PVOID g_handler = nullptr;
uintptr_t g_imageLow = 0;
uintptr_t g_imageHigh = 0;
uintptr_t g_secret = 0;
bool g_ready = false;

inline uintptr_t StackPointer() {
  uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#else
  asm volatile("mov %%esp, %0" : "=r"(sp));
#endif
  return sp;
}

// The top of the calling thread's stack (NT_TIB::StackBase, read from the thread block).
inline uintptr_t StackBase() {
  uintptr_t base;
#if defined(__x86_64__)
  asm volatile("mov %%gs:0x8, %0" : "=r"(base));
#else
  asm volatile("mov %%fs:0x4, %0" : "=r"(base));
#endif
  return base;
}

// Slot reads and writes leave the thread's last error as it was (TlsGetValue clears it), so that
// a client's error code survives a call into the library.
void* SlotGet(DWORD slot) {
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD saved = GetLastError();
  void* v = TlsGetValue(slot);
  SetLastError(saved);
  return v;
}

void SlotSet(DWORD slot, void* value) {
  if (slot == TLS_OUT_OF_INDEXES) return;
  const DWORD saved = GetLastError();
  TlsSetValue(slot, value);
  SetLastError(saved);
}

GuardFrame* Top() { return static_cast<GuardFrame*>(SlotGet(g_guardSlot)); }
void SetTop(GuardFrame* f) { SlotSet(g_guardSlot, f); }

uintptr_t CookieOf(const GuardFrame* f) { return reinterpret_cast<uintptr_t>(f) ^ g_secret; }

// A guard frame that is still open: on this thread's stack above the stack pointer sp (checked
// before the frame is read), with its cookie.
bool Intact(const GuardFrame* f, uintptr_t sp) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(f);
  const uintptr_t base = StackBase();
  if (a <= sp || a + sizeof(GuardFrame) > base) return false;
  return f->cookie == CookieOf(f);
}

// Where a fault lands: the thread resumes here, on stack below the guard's frame, and jumps to it.
#if defined(__x86_64__)
#define QV_OPT_LAND_CC
#else
#define QV_OPT_LAND_CC __attribute__((fastcall))  // the frame arrives in ECX: nothing on the stack
#endif
__attribute__((noreturn, noinline)) void QV_OPT_LAND_CC Land(GuardFrame* f) { __builtin_longjmp(f->jump, 1); }

LONG CALLBACK Handler(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
  if (!IsHardwareFault(rec->ExceptionCode) || !InOwnImage(rec->ExceptionAddress)) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* c = ep->ContextRecord;
#if defined(__x86_64__)
  const uintptr_t sp = uintptr_t(c->Rsp);
#else
  const uintptr_t sp = uintptr_t(c->Esp);
#endif
  GuardFrame* top = Top();
  if (!top || !Intact(top, sp)) return EXCEPTION_CONTINUE_SEARCH;
  top->code = rec->ExceptionCode;
  top->cookie = 0;  // taken: never twice
  // Everything below the guard's stack pointer is dead once the fault lands; the landing
  // function runs well below it and leaves at once. Nothing is written to the stack here: the
  // handler's own frames may lie there.
  const uintptr_t land = (top->stackLow - 512) & ~uintptr_t(15);
#if defined(__x86_64__)
  c->Rsp = DWORD64(land - 8);  // as after a call
  c->Rcx = reinterpret_cast<DWORD64>(top);
  c->Rip = reinterpret_cast<DWORD64>(&Land);
#else
  c->Esp = DWORD(land - 4);
  c->Ecx = reinterpret_cast<DWORD>(top);
  c->Eip = reinterpret_cast<DWORD>(&Land);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

BOOL CALLBACK Setup(PINIT_ONCE, PVOID, PVOID*) {
  HMODULE self = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&Handler), &self) &&
      self) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(self) + dos->e_lfanew);
    g_imageLow = reinterpret_cast<uintptr_t>(self);
    g_imageHigh = g_imageLow + nt->OptionalHeader.SizeOfImage;
  }
  LARGE_INTEGER t{};
  QueryPerformanceCounter(&t);
  g_secret = (uintptr_t(t.QuadPart) * 0x9E3779B97F4A7C15ull) ^ (uintptr_t(GetCurrentProcessId()) << 16) ^
             reinterpret_cast<uintptr_t>(&g_once) ^ 1;
  g_stateSlot = TlsAlloc();
  g_guardSlot = TlsAlloc();
  if (g_stateSlot == TLS_OUT_OF_INDEXES || g_guardSlot == TLS_OUT_OF_INDEXES || g_imageHigh == 0) {
    Shutdown();
    return TRUE;  // not ready; not tried again
  }
  // First in line, ahead of the decoder's handler (registered when the decoder was loaded), so
  // that a fault of this library's code inside a decoder spin reaches this library's guard.
  g_handler = AddVectoredExceptionHandler(1, &Handler);
  g_ready = g_handler != nullptr;
  if (!g_ready) Shutdown();
  return TRUE;
}

// Runs at unload (the DLL's static destruction; process exit for a program that links the shell).
struct Unload {
  ~Unload() { Shutdown(); }
} g_unload;

}  // namespace

bool IsHardwareFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_STACK_OVERFLOW:
      return true;
    default:
      return false;
  }
}

bool InOwnImage(const void* address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  return a >= g_imageLow && a < g_imageHigh;
}

bool Ready() {
  InitOnceExecuteOnce(&g_once, &Setup, nullptr, nullptr);
  return g_ready;
}

void Shutdown() {
  g_ready = false;
  if (g_handler) RemoveVectoredExceptionHandler(g_handler);
  g_handler = nullptr;
  if (g_stateSlot != TLS_OUT_OF_INDEXES) TlsFree(g_stateSlot);
  if (g_guardSlot != TLS_OUT_OF_INDEXES) TlsFree(g_guardSlot);
  g_stateSlot = g_guardSlot = TLS_OUT_OF_INDEXES;
}

namespace {

// The guard proper: its own frame, so that the landing point and stackLow belong to it alone.
__attribute__((noinline)) bool RunFrame(int (*body)(void*), void* arg, int* result, DWORD* code) {
  GuardFrame frame;
  std::memset(&frame, 0, sizeof frame);
  // An outer guard left behind by a jump over its frame is not linked to.
  GuardFrame* outer = Top();
  frame.outer = outer && Intact(outer, StackPointer()) ? outer : nullptr;
  // What the landing path needs lives in memory, not in registers the jump does not restore.
  DWORD* volatile codeOut = code;
  if (__builtin_setjmp(frame.jump)) {
    SetTop(frame.outer);
    if (codeOut) *codeOut = frame.code;
    if (frame.code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
    return false;
  }
  frame.stackLow = StackPointer();
  frame.cookie = CookieOf(&frame);
  SetTop(&frame);
  // A C++ exception leaving the body passes through untouched; the guard is closed on its way.
  struct Close {
    GuardFrame* f;
    ~Close() {
      f->cookie = 0;
      SetTop(f->outer);
    }
  } close{&frame};
  *result = body(arg);
  return true;
}

}  // namespace

bool GuardRun(int (*body)(void*), void* arg, int* result, DWORD* code) {
  if (!g_ready) {
    *result = body(arg);
    return true;
  }
  return RunFrame(body, arg, result, code);
}

void DropGuards() { SetTop(nullptr); }

}  // namespace qvopt::win

// The seams of OptHost.h.
namespace qvopt {

void* ThreadSlotGet() { return win::SlotGet(win::g_stateSlot); }
void ThreadSlotSet(void* value) { win::SlotSet(win::g_stateSlot, value); }
void* GuardChainGet() { return win::Top(); }
void GuardChainSet(void* chain) { win::SetTop(static_cast<win::GuardFrame*>(chain)); }

namespace {
SRWLOCK g_shared = SRWLOCK_INIT;
}  // namespace
void SharedLock() { AcquireSRWLockExclusive(&g_shared); }
void SharedUnlock() { ReleaseSRWLockExclusive(&g_shared); }

}  // namespace qvopt
