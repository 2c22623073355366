// Structured-exception guards of the Windows builds: the bookkeeping that does not need Win32.
//
// A guard is a frame on the guarded function's stack, linked to the thread's previous (outer)
// guard; the thread's innermost guard lives in a thread-local slot (win32/QvWinGuard.cpp). An
// exception is offered to the guards from the innermost outward; each guard's filter answers
// handle (the guarded call ends there with the exception's code), continue (execution goes on
// where a decoder error was raised) or pass (the next guard out is asked). Hardware faults
// arrive through one vectored handler, decoder errors (codes 1 to 17) straight from the raise,
// with no system exception. A guard whose filter is running is skipped, so a fault inside a
// filter never re-enters it; every other exception (C++ exceptions, debug output, thread
// naming) is never touched.
#pragma once

#include <cstdint>

enum class QvGuardVerdict : uint8_t { kHandle, kContinue, kPass };

// code, its two parameters, and whether it is a hardware fault.
typedef QvGuardVerdict (*QvGuardFilter)(void* context, uint32_t code, const uintptr_t params[2], bool hardware);

struct QvGuardFrame {
  void* jump[5];  // the landing point (__builtin_setjmp buffer)
  QvGuardFrame* outer;
  QvGuardFilter filter;  // null: handle everything
  void* filterContext;
  uintptr_t stackLow;  // the guarded call's stack pointer, for landing after a fault
  uint32_t code;       // what landed here
  uintptr_t params[2];
  uint8_t busy;      // its filter is running
  uint8_t hardware;  // the landed exception was a hardware fault
};

// Exception codes the guards act on when raised by the processor or the system.
constexpr uint32_t kQvExcAccessViolation = 0xC0000005u;
constexpr uint32_t kQvExcInPageError = 0xC0000006u;
constexpr uint32_t kQvExcIllegalInstruction = 0xC000001Du;
constexpr uint32_t kQvExcArrayBounds = 0xC000008Cu;
constexpr uint32_t kQvExcFltDenormal = 0xC000008Du;
constexpr uint32_t kQvExcFltDivideByZero = 0xC000008Eu;
constexpr uint32_t kQvExcFltInexact = 0xC000008Fu;
constexpr uint32_t kQvExcFltInvalid = 0xC0000090u;
constexpr uint32_t kQvExcFltOverflow = 0xC0000091u;
constexpr uint32_t kQvExcFltStack = 0xC0000092u;
constexpr uint32_t kQvExcFltUnderflow = 0xC0000093u;
constexpr uint32_t kQvExcIntDivideByZero = 0xC0000094u;
constexpr uint32_t kQvExcIntOverflow = 0xC0000095u;
constexpr uint32_t kQvExcPrivInstruction = 0xC0000096u;
constexpr uint32_t kQvExcStackOverflow = 0xC00000FDu;
constexpr uint32_t kQvExcDatatypeMisalignment = 0x80000002u;
// Never touched: C++ exceptions of GCC and of MSVC, debug output, thread naming.
constexpr uint32_t kQvExcGccThrow = 0x20474343u;
constexpr uint32_t kQvExcMsvcThrow = 0xE06D7363u;
constexpr uint32_t kQvExcDebugPrint = 0x40010006u;
constexpr uint32_t kQvExcThreadName = 0x406D1388u;

// True for the hardware fault codes a guard acts on.
bool QvIsHardwareFault(uint32_t code);

// Offers an exception to the guards from `top` outward. Returns the guard that handles it (with
// the code and parameters recorded in it), or null: *verdict then says kContinue (resume where
// raised; decoder errors only) or kPass (no guard took it). Busy guards are skipped, and each
// filter is marked busy while it runs.
QvGuardFrame* QvGuardSelect(QvGuardFrame* top, uint32_t code, const uintptr_t params[2], bool hardware,
                            QvGuardVerdict* verdict);

// The run exception filter's treatment of an exception code, before any report.
enum class QvRunFilterClass : uint8_t {
  kStopRestartEnd,   // 1, 2, 17: handled at once, no status message
  kStackOverflow,    // handled at once; the run then reports ERROR and ends with -3
  kReportAndResume,  // 5, 10, 11: report ERROR; unless the callback changed the status, resume
  kReport,           // anything else: report ERROR, then decide (QvRunFilterAfterReport)
};
QvRunFilterClass QvRunFilterClassify(uint32_t code);
// After the ERROR report of a kReportAndResume or kReport code: handle when the callback changed
// the status; otherwise kReportAndResume codes continue (after the "Running,0,0" report), and the
// rest are handled below 19 and passed on from 19 up (compared unsigned, so every hardware fault
// reaches the caller unless the callback stops or restarts the run).
QvGuardVerdict QvRunFilterAfterReport(uint32_t code, bool statusChangedByCallback);

// The result a run ends with after a stack overflow inside it.
constexpr int kQvRunStackOverflowResult = -3;
