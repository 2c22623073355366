// Structured-exception guards of the Windows builds (see QvGuard.h and QvWinLayer.h).
//
// mingw has no __try/__except. A guard is a __builtin_setjmp landing point in QvWinGuardRun,
// linked into the thread's chain kept in the guard slot. Decoder errors go from QvWinRaise to the
// guards' filters and land with __builtin_longjmp, without any system exception. Hardware faults
// reach one vectored handler; it acts only on hardware fault codes, only while the faulting
// thread has a guard, never for a guard whose filter is already running, and passes everything
// else on. When a guard takes the fault, the handler does not jump out of the dispatcher: it
// resumes the thread at QvGuardLand on a stack position below the guarded call, which then lands.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <malloc.h>
#include <windows.h>

#include <cstring>

#include "decoder/windows/win32/QvWinLayer.h"

namespace {

inline uintptr_t StackPointer() {
  uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#else
  asm volatile("mov %%esp, %0" : "=r"(sp));
#endif
  return sp;
}

// Slot reads must not disturb the thread's last error (TlsGetValue clears it).
QvGuardFrame* Top() {
  if (g_QvWin.guardSlot == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD saved = GetLastError();
  auto* f = static_cast<QvGuardFrame*>(TlsGetValue(g_QvWin.guardSlot));
  SetLastError(saved);
  return f;
}

void SetTop(QvGuardFrame* f) {
  if (g_QvWin.guardSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_QvWin.guardSlot, f);
}

// Where a hardware fault lands: the thread resumes here, well below the guarded call's frame.
extern "C" __attribute__((noreturn, noinline, used)) void QvGuardLand(QvGuardFrame* f) {
  __builtin_longjmp(f->jump, 1);
}

}  // namespace

LONG CALLBACK QvWinVectoredHandler(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
  const uint32_t code = rec->ExceptionCode;
  if (!QvIsHardwareFault(code)) return EXCEPTION_CONTINUE_SEARCH;
  QvGuardFrame* top = Top();
  if (!top) return EXCEPTION_CONTINUE_SEARCH;
  const uintptr_t params[2] = {rec->NumberParameters > 0 ? uintptr_t(rec->ExceptionInformation[0]) : 0,
                               rec->NumberParameters > 1 ? uintptr_t(rec->ExceptionInformation[1]) : 0};
  QvGuardVerdict verdict;
  QvGuardFrame* f = QvGuardSelect(top, code, params, true, &verdict);
  if (!f) return EXCEPTION_CONTINUE_SEARCH;
  // Everything below the guarded call's stack pointer is dead once the fault lands; 512 bytes
  // below it lies stack the faulting code or the dispatcher has already used.
  uintptr_t sp = (f->stackLow - 512) & ~uintptr_t(15);
  CONTEXT* c = ep->ContextRecord;
#if defined(__x86_64__)
  c->Rsp = sp - 8;  // as after a call
  c->Rcx = reinterpret_cast<DWORD64>(f);
  c->Rip = reinterpret_cast<DWORD64>(&QvGuardLand);
#else
  sp -= 8;
  reinterpret_cast<uintptr_t*>(sp)[0] = 0;  // return address, never used
  reinterpret_cast<uintptr_t*>(sp)[1] = reinterpret_cast<uintptr_t>(f);
  c->Esp = DWORD(sp);
  c->Eip = reinterpret_cast<DWORD>(&QvGuardLand);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

__attribute__((noinline)) QvGuardOutcome QvWinGuardRun(QvGuardFilter filter, void* filterContext, void (*body)(void*),
                                                       void* context) {
  QvGuardFrame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.outer = Top();
  frame.filter = filter;
  frame.filterContext = filterContext;
  if (__builtin_setjmp(frame.jump)) {
    SetTop(frame.outer);
    if (frame.code == kQvExcStackOverflow) _resetstkoflw();
    return QvGuardOutcome{true, frame.hardware != 0, frame.code, {frame.params[0], frame.params[1]}};
  }
  frame.stackLow = StackPointer();
  SetTop(&frame);
  // A C++ exception leaving the body passes through untouched; the guard is unlinked on its way.
  struct Unlink {
    QvGuardFrame* f;
    ~Unlink() { SetTop(f->outer); }
  } unlink{&frame};
  body(context);
  return QvGuardOutcome{false, false, 0, {0, 0}};
}

void QvWinRaise(uint32_t code, uint32_t value1, uint32_t value2) {
  const uintptr_t params[2] = {value1, value2};
  QvGuardVerdict verdict;
  QvGuardFrame* f = QvGuardSelect(Top(), code, params, false, &verdict);
  if (f) __builtin_longjmp(f->jump, 1);
  if (verdict == QvGuardVerdict::kContinue) return;
  const ULONG_PTR args[2] = {value1, value2};
  RaiseException(code, 0, 2, args);
}

void QvWinRaiseDecodeError(uint32_t value1, uint32_t value2) { QvWinRaise(12, value1, value2); }

QvGuardFrame* QvWinGuardTop() { return Top(); }
