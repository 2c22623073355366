// The hardware exceptions of the Windows builds (see QvGuard.h).
#include "decoder/windows/QvGuard.h"

// The classification is defined as having a text below, so the two can never disagree; for
// example, the MSVC throw code 0xE06D7363 reaches the default case and gives false.
bool QvIsHardwareFault(uint32_t code) { return QvHardwareFaultText(code) != nullptr; }

// The seven floating-point codes share one text; every code not listed falls to the default and
// gives null.
const char* QvHardwareFaultText(uint32_t code) {
  switch (code) {
    case kQvExcAccessViolation:
      return "Access violation";
    case kQvExcInPageError:
      return "In-page error";
    case kQvExcIllegalInstruction:
      return "Illegal instruction";
    case kQvExcPrivInstruction:
      return "Privileged instruction";
    case kQvExcIntDivideByZero:
      return "Integer division by zero";
    case kQvExcIntOverflow:
      return "Integer overflow";
    case kQvExcStackOverflow:
      return "Stack overflow";
    case kQvExcDatatypeMisalignment:
      return "Data type misalignment";
    case kQvExcArrayBounds:
      return "Array bounds exceeded";
    case kQvExcFltDenormal:
    case kQvExcFltDivideByZero:
    case kQvExcFltInexact:
    case kQvExcFltInvalid:
    case kQvExcFltOverflow:
    case kQvExcFltStack:
    case kQvExcFltUnderflow:
      return "Floating-point exception";
    default:
      return nullptr;
  }
}
