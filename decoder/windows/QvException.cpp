// Handler frames, decoder errors and hardware exceptions: the Windows implementation of
// decoder/platform/QvException.h (the portable interface and the rules for writing regions are
// there).
//
// mingw has no __try/__except, so structured-exception guards are built here:
//  * Each thread's frames live in a record reached through a fiber-local slot (never
//    thread_local: see win32/QvWinLayer.h); the slot's callback frees the record when the thread
//    ends.
//  * A frame's landing point is a __builtin_setjmp buffer in the function that declared it
//    (QvRunRegion). A raised decoder error never becomes a system exception: RaiseError asks the
//    innermost frame's decision callback and lands there with __builtin_longjmp (mingw's own
//    two-argument longjmp would unwind with RtlUnwindEx).
//  * One vectored handler, installed at library attach, acts only on hardware fault codes
//    (QvGuard.h), only on a thread with a frame, and never for a frame whose decision callback
//    it is already running; everything else (C++ exceptions, debug output, thread naming) is
//    passed on untouched. It offers the fault to the innermost such frame: the frame's decision
//    callback runs inside the handler (as a structured-exception filter would); 0 or -1 lets the
//    exception go on to the caller's handlers (a hardware fault cannot be resumed where it
//    happened); any other answer lands at the frame. The handler does not jump out of the
//    dispatcher: it resumes the thread at QvFrameLand, on the stack below the frame's function,
//    which then jumps to the frame.
//  * A stack overflow is never decided on the exhausted stack: it lands at the innermost frame at
//    once; there the guard page is put back (_resetstkoflw) and the frame's callback decides on
//    the unwound stack. It cannot pass the fault on any more, so the region takes it whatever the
//    answer (the run then ends on its ERROR report).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <malloc.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

#include "decoder/platform/QvException.h"
#include "decoder/windows/QvGuard.h"
#include "decoder/windows/QvWinExceptions.h"

namespace {

constexpr char kCaughtText[] = "QvExceptionHandler caught hardware exception";
constexpr char kRaiseText[] = "QvExceptionHandler decoder error";
constexpr char kRaiseDescription[] = "Decoder error";
constexpr char kHandlerCreateText[] = "Error creating QvExceptionHandler ";
constexpr uint64_t kRecordMagic = 0x5176457863487264ull;  // "QvExcHrd"
// Signal of a raised decoder error (no system exception is involved).
constexpr int32_t kRaisedSignal = -1;
// Stack kept free between a frame's function and the landing function's frame.
constexpr uintptr_t kLandingGap = 512;

void UnknownText(char* dst, uint32_t number) {
  static const char head[] = "Unknown exception 0x";
  static const char digits[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const char* p = head; *p; ++p) dst[n++] = *p;
  for (int shift = 28; shift >= 0; shift -= 4) dst[n++] = digits[(number >> shift) & 15u];
  dst[n] = '\0';
}

}  // namespace

#include "decoder/platform/QvExceptionCommon.inc"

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

struct ProcessState {
  DWORD slot = FLS_OUT_OF_INDEXES;  // the thread's record
  void* handler = nullptr;          // the vectored handler
  std::atomic<int32_t> liveRecords{0};
};
ProcessState g_process;

}  // namespace

// The per-thread record behind a QvExceptionHandler pointer. From the process heap: it outlives
// every run's arena.
struct QvExceptionRecord : QvExceptionHandler {
  uint64_t magic_ = kRecordMagic;
  uint32_t frameCount_ = 0;
  QvHandlerFrame frames_[kQvMaxFrames + 1] = {};
  uintptr_t stackLow_[kQvMaxFrames + 1] = {};  // below the declaring function's frame
  uint8_t busy_[kQvMaxFrames + 1] = {};        // the vectored handler runs this frame's callback
  QvException_Signal current_;
  uint8_t* inCallback_ = nullptr;
  // The hardware fault being landed, and the decision the vectored handler took for it (0: to be
  // decided at the landing, for a stack overflow).
  uint8_t landedFault_ = 0;
  int32_t landedDecision_ = 0;
};

namespace {

QvExceptionRecord* R(QvExceptionHandler* h) { return static_cast<QvExceptionRecord*>(h); }
const QvExceptionRecord* R(const QvExceptionHandler* h) { return static_cast<const QvExceptionRecord*>(h); }

// The calling thread's record, or null. Keeps the thread's last error as it was.
QvExceptionRecord* ThreadRecord() {
  if (g_process.slot == FLS_OUT_OF_INDEXES) return nullptr;
  const DWORD saved = GetLastError();
  auto* r = static_cast<QvExceptionRecord*>(FlsGetValue(g_process.slot));
  SetLastError(saved);
  return r;
}

void DestroyRecord(QvExceptionRecord* r) {
  r->magic_ = 0;
  r->~QvExceptionRecord();
  HeapFree(GetProcessHeap(), 0, r);
  g_process.liveRecords.fetch_sub(1, std::memory_order_relaxed);
}

// The slot's callback: a thread ends (or the slot is freed at detach) with a record.
void WINAPI FreeRecordAtExit(void* record) {
  if (record && static_cast<QvExceptionRecord*>(record)->magic_ == kRecordMagic)
    DestroyRecord(static_cast<QvExceptionRecord*>(record));
}

// Where a hardware fault lands: the thread resumes here, below the frame's function, and jumps.
extern "C" __attribute__((noreturn, noinline, used)) void QvFrameLand(void** jumpBuffer) {
  __builtin_longjmp(jumpBuffer, 1);
}

[[noreturn]] void NoFrame(QvExceptionRecord* r) {
  // No region takes the decoder error: it becomes a structured exception of its code with its
  // first two values as parameters, which ends the process unless the caller handles it.
  const QvException_Signal& e = r->current_;
  const ULONG_PTR args[2] = {static_cast<ULONG_PTR>(e.ValueCount > 0 ? e.Values[0] : 0),
                             static_cast<ULONG_PTR>(e.ValueCount > 1 ? e.Values[1] : 0)};
  RaiseException(static_cast<DWORD>(e.ErrorCode), EXCEPTION_NONCONTINUABLE, 2, args);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(e.ErrorCode));
  __builtin_unreachable();
}

// Sends the recorded decoder error to the innermost frame. Does not return.
[[noreturn]] void SendRaise(QvExceptionHandler* h) {
  QvExceptionRecord* r = R(h);
  if (r->frameCount_ == 0) NoFrame(r);
  r->landedFault_ = 0;
  r->landedDecision_ = 0;
  __builtin_longjmp(static_cast<void**>(r->frames_[r->frameCount_ - 1].JumpBuffer), 1);
}

// The decision that the landing of a frame takes: the vectored handler's for a fault it decided,
// else the callback's (HandleException). Puts back the guard page after a stack overflow.
int DecideAtLanding(QvExceptionHandler* h, QvDecisionCallback callback, QvException_Signal* exception,
                    int32_t valueCount, const uint64_t* values) {
  QvExceptionRecord* r = R(h);
  const bool fault = r->landedFault_ != 0;
  const int decided = r->landedDecision_;
  r->landedFault_ = 0;
  r->landedDecision_ = 0;
  if (!fault) return QvExceptionHandler::HandleExceptionV(h, callback, exception, valueCount, values);
  if (static_cast<uint32_t>(exception->Signal) == kQvExcStackOverflow) _resetstkoflw();
  if (decided != 0) return decided;
  const int decision = QvExceptionHandler::HandleExceptionV(h, callback, exception, valueCount, values);
  // The fault's own stack is gone: it cannot go on to the caller, nor resume.
  return decision == 0 || decision == -1 ? 1 : decision;
}

}  // namespace

// -------------------------------------------------------------------------------------------
// The vectored handler

namespace {

LONG CALLBACK VectoredHandler(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
  const uint32_t code = rec->ExceptionCode;
  if (!QvIsHardwareFault(code)) return EXCEPTION_CONTINUE_SEARCH;
  QvExceptionRecord* r = ThreadRecord();
  if (!r || r->magic_ != kRecordMagic) return EXCEPTION_CONTINUE_SEARCH;
  QvException_Signal& e = r->current_;
  uint64_t address = reinterpret_cast<uintptr_t>(rec->ExceptionAddress);
  if ((code == kQvExcAccessViolation || code == kQvExcInPageError) && rec->NumberParameters >= 2)
    address = rec->ExceptionInformation[1];

  // Offered to the frames from the innermost outward; a frame whose decision callback is running
  // (the fault happened inside it) is skipped. A stack overflow is not decided on the exhausted
  // stack: it lands at the innermost frame at once.
  int32_t i = static_cast<int32_t>(r->frameCount_) - 1;
  int decision = 0;
  for (; i >= 0; --i) {
    if (r->busy_[i]) continue;
    QvHandlerFrame& f = r->frames_[i];
    const uint64_t reportedTo = e.Reserved2;  // kept from frame to frame (see QvRunErrorHandler)
    ResetException(e, kCaughtText, static_cast<int32_t>(code), 0, address);
    if (i != static_cast<int32_t>(r->frameCount_) - 1) e.Reserved2 = reportedTo;
    if (rec->NumberParameters >= 1) e.Reserved1 = rec->ExceptionInformation[0];  // read, write or execute
    CopyText(e.Description, QvHardwareFaultText(code));
    if (code == kQvExcStackOverflow) break;
    for (int32_t k = 0; k < f.ValueCount && e.ValueCount < static_cast<uint64_t>(kQvMaxValues); ++k)
      e.Values[e.ValueCount++] = f.Values[k];
    decision = 1;
    if (f.Callback) {
      r->busy_[i] = 1;
      decision = f.Callback(&e);
      r->busy_[i] = 0;
    }
    // 0 passes the fault on to the enclosing frame; -1 cannot resume a hardware fault (it would
    // fault again), so it passes it on too.
    if (decision != 0 && decision != -1) break;
  }
  if (i < 0) return EXCEPTION_CONTINUE_SEARCH;
  QvHandlerFrame& f = r->frames_[i];
  r->landedFault_ = 1;
  r->landedDecision_ = decision;

  // Resume at QvFrameLand(jumpBuffer) on the stack below the frame's function; everything below
  // that is dead once the fault lands.
  uintptr_t sp = (r->stackLow_[i] - kLandingGap) & ~uintptr_t(15);
  CONTEXT* c = ep->ContextRecord;
#if defined(__x86_64__)
  c->Rsp = sp - 8;  // as after a call
  c->Rcx = reinterpret_cast<DWORD64>(f.JumpBuffer);
  c->Rip = reinterpret_cast<DWORD64>(&QvFrameLand);
#else
  sp -= 8;
  reinterpret_cast<uintptr_t*>(sp)[0] = 0;  // return address, never used
  reinterpret_cast<uintptr_t*>(sp)[1] = reinterpret_cast<uintptr_t>(f.JumpBuffer);
  c->Esp = static_cast<DWORD>(sp);
  c->Eip = reinterpret_cast<DWORD>(&QvFrameLand);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool QvWinExceptionsAttach() {
  g_process.slot = FlsAlloc(&FreeRecordAtExit);
  if (g_process.slot == FLS_OUT_OF_INDEXES) return false;
  // First in line: a fault inside a region is taken before any other handler sees it.
  g_process.handler = AddVectoredExceptionHandler(1, &VectoredHandler);
  if (!g_process.handler) {
    FlsFree(g_process.slot);
    g_process.slot = FLS_OUT_OF_INDEXES;
    return false;
  }
  return true;
}

void QvWinExceptionsDetach() {
  QvExceptionHandler::RestoreProcessActions();
  // Frees every thread's record (the slot's callback runs for each).
  if (g_process.slot != FLS_OUT_OF_INDEXES) FlsFree(g_process.slot);
  g_process.slot = FLS_OUT_OF_INDEXES;
}

// -------------------------------------------------------------------------------------------
// Records

QvExceptionHandler* QvExceptionHandler::GetThreadHandler() {
  if (QvExceptionRecord* r = ThreadRecord()) return r;
  if (g_process.slot == FLS_OUT_OF_INDEXES) throw QvException_HandlerCreate("(library not attached)");
  void* mem = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QvExceptionRecord));
  if (!mem) throw QvException_HandlerCreate("(no memory for the record)");
  QvExceptionRecord* r = new (mem) QvExceptionRecord();
  if (!FlsSetValue(g_process.slot, r)) {
    r->~QvExceptionRecord();
    HeapFree(GetProcessHeap(), 0, mem);
    throw QvException_HandlerCreate("(no fiber-local slot)");
  }
  g_process.liveRecords.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void QvExceptionHandler::FreeThreadHandler() {
  QvExceptionRecord* r = ThreadRecord();
  if (!r) return;
  FlsSetValue(g_process.slot, nullptr);
  DestroyRecord(r);
}

void QvExceptionHandler::RestoreProcessActions() {
  if (g_process.handler) RemoveVectoredExceptionHandler(g_process.handler);
  g_process.handler = nullptr;
}

// Signal routing is POSIX only: Windows has no signals to route.
void QvExceptionHandler::EnableSignal(QvExceptionHandler*, int32_t s, bool) { throw QvException_HandlerEnable(s); }
void QvExceptionHandler::DisableSignal(QvExceptionHandler*, int32_t s) {
  if (s < 1 || s > kQvMaxSignal) throw QvException_HandlerDisable(s);
}
bool QvExceptionHandler::IsSignalEnabled(const QvExceptionHandler*, int32_t) { return false; }
void QvExceptionHandler::SetHeartbeatThread(uint64_t) {}
void QvExceptionHandler::ClearHeartbeatThread() {}
uint64_t QvExceptionHandler::AltStackBlockSize() { return 0; }
uint64_t QvExceptionHandler::AltStackUsableSize() { return 0; }
QvExceptionHandler* QvExceptionHandler::RecordAtStackTop(const void*, uint64_t) { return nullptr; }

// -------------------------------------------------------------------------------------------
// Frames, the raise and the protected regions (decoder/platform/QvExceptionFrames.inc): a frame
// keeps the stack pointer of its push (the landing of a fault goes below it) and whether the
// vectored handler runs its callback; its jump buffer is a __builtin_setjmp buffer.

namespace {
// Runs inside the push, which is never inlined: its stack pointer lies below the frame of the
// function that declared the frame.
__attribute__((always_inline)) inline void NoteFramePushed(QvExceptionRecord* r, uint32_t i) {
  r->stackLow_[i] = StackPointer();
  r->busy_[i] = 0;
}
inline void NoteFramePopped(QvExceptionRecord* r, uint32_t i) { r->busy_[i] = 0; }
using QvLandingBuffer = void* [5];
}  // namespace
#define QV_SET_LANDING(buffer) __builtin_setjmp(buffer)
#define QV_FRAME_PUSH_ATTRIBUTES __attribute__((noinline))

#include "decoder/platform/QvExceptionFrames.inc"

// -------------------------------------------------------------------------------------------
// Passing on

void QvExceptionHandler::PopAndReraise(QvExceptionHandler* h) {
  QvExceptionRecord* r = R(h);
  PopHandler(h);
  const QvException_Signal& e = r->current_;
  // A decoder error travels on like a new raise (no decision callback is asked again).
  if (IsRaisedError(&e)) SendRaise(h);
  // A landed hardware fault: its context is gone, so it goes on as a new exception of its code.
  const ULONG_PTR args[2] = {static_cast<ULONG_PTR>(e.Reserved1), static_cast<ULONG_PTR>(e.Address)};
  RaiseException(static_cast<DWORD>(e.Signal), EXCEPTION_NONCONTINUABLE, 2, args);
}
