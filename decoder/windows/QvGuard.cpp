// Guard bookkeeping of the Windows builds (see QvGuard.h).
#include "decoder/windows/QvGuard.h"

bool QvIsHardwareFault(uint32_t code) {
  switch (code) {
    case kQvExcAccessViolation:
    case kQvExcInPageError:
    case kQvExcIllegalInstruction:
    case kQvExcPrivInstruction:
    case kQvExcIntDivideByZero:
    case kQvExcIntOverflow:
    case kQvExcStackOverflow:
    case kQvExcDatatypeMisalignment:
      return true;
    default:
      return code >= kQvExcArrayBounds && code <= kQvExcFltUnderflow;
  }
}

QvGuardFrame* QvGuardSelect(QvGuardFrame* top, uint32_t code, const uintptr_t params[2], bool hardware,
                            QvGuardVerdict* verdict) {
  // Bounded walk: a damaged chain (a frame pointing at itself) must not hang the thread.
  int depth = 0;
  for (QvGuardFrame* f = top; f && depth < 4096; f = f->outer, ++depth) {
    if (f->busy) continue;
    QvGuardVerdict v = QvGuardVerdict::kHandle;
    if (f->filter) {
      f->busy = 1;
      v = f->filter(f->filterContext, code, params, hardware);
      f->busy = 0;
    }
    // A hardware fault cannot be resumed where it happened: it would fault again.
    if (v == QvGuardVerdict::kContinue && hardware) v = QvGuardVerdict::kPass;
    if (v == QvGuardVerdict::kPass) continue;
    if (v == QvGuardVerdict::kContinue) {
      *verdict = v;
      return nullptr;
    }
    f->code = code;
    f->params[0] = params ? params[0] : 0;
    f->params[1] = params ? params[1] : 0;
    f->hardware = hardware ? 1 : 0;
    *verdict = QvGuardVerdict::kHandle;
    return f;
  }
  *verdict = QvGuardVerdict::kPass;
  return nullptr;
}

QvRunFilterClass QvRunFilterClassify(uint32_t code) {
  switch (code) {
    case 1:
    case 2:
    case 17:
      return QvRunFilterClass::kStopRestartEnd;
    case kQvExcStackOverflow:
      return QvRunFilterClass::kStackOverflow;
    case 5:
    case 10:
    case 11:
      return QvRunFilterClass::kReportAndResume;
    default:
      return QvRunFilterClass::kReport;
  }
}

QvGuardVerdict QvRunFilterAfterReport(uint32_t code, bool statusChangedByCallback) {
  if (statusChangedByCallback) return QvGuardVerdict::kHandle;
  if (QvRunFilterClassify(code) == QvRunFilterClass::kReportAndResume) return QvGuardVerdict::kContinue;
  return code < 19u ? QvGuardVerdict::kHandle : QvGuardVerdict::kPass;
}
