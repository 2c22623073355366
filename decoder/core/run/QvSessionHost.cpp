/*
 * Carries each frame-sink event from the file loop and the live loop into the session's own
 * records; QvSessionSink forwards its overrides to these functions. A tape header fills the
 * banner, and only when it passes its check, the tape's fields, channel list and date. A clock
 * event updates the reader record and then calls the user callback. Decoder errors go through the
 * thread's error handler, and channel frames go to the channel code.
 */
#include "decoder/core/run/QvSessionHost.h"

#include <cstring>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/memory/QvRunMemory.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/platform/QvException.h"

void QvSessionTakeTapeHeader(QvSOD* s, const QvTapeInfo& info, bool ok) {
  // The banner is taken even from a header that fails its check.
  std::memcpy(s->tapeText, info.Banner, sizeof s->tapeText);
  // Terminates the banner, because the copy can fill the whole buffer without a terminating zero.
  s->tapeText[sizeof s->tapeText - 1] = '\0';
  if (!ok) return;
  s->tapeInfo = info;
  QvTapeFingerprint_TakeHeader(&s->tapeFingerprint, info);
  s->formatVersion = info.FormatVersion;
  s->tapeDate = info.TapeDate;
  s->permissionSetNumber = info.PermissionSetNumber;
  if (info.PermissionRangeFlag) s->permissionRangeFlag = 1;
  std::memcpy(s->permissionText, info.PermissionText, sizeof s->permissionText);
  s->permissionText[sizeof s->permissionText - 1] = '\0';
  QvApplyChannelList(&info, s->controlFlags, s->excludedChannels, &s->flags);
  // The calendar fields are worked out again only when the day number changes.
  if (info.TapeDate != s->system.qvDate.NDays) {
    s->system.qvDate.NDays = info.TapeDate;
    NDaysToDate(info.TapeDate, &s->system.qvDate);
  }
}

void QvSessionTapeOpen(QvSOD* s) { QvStatusDispatch(s, QvCORESTATUS_TAPEOPEN, 0, 0, true); }

void QvSessionClock(QvSOD* s) {
  s->currentSymbol = nullptr;
  QvSTCReaderRecord* rr = s->readerRecord;
  rr->msOfDay = s->system.qvTime.MsOfDay;
  rr->statusData = uint32_t(s->system.StatusData);
  rr->messagesDelivered++;
  // Keeps the status the callback was shown, so QvApplyCallbackResult acts on that status even if
  // the callback changes it.
  const int32_t status = s->system.Status;
  const int r = QvCallUserCallback(s, &s->statusMessage);
  if (r != QvCALLBACKRETURN_CONTINUE) QvApplyCallbackResult(s, r, status);
}

void QvSessionCompact(QvSOD*) { QvRunMemoryCompact(); }

bool QvSessionFrameError(QvSOD* s, uint32_t code, uint32_t valueCount, const uint64_t* values) {
  QvExceptionHandler::RaiseErrorV(QvExceptionHandler::GetThreadHandler(), int32_t(code), int32_t(valueCount), values);
  // After the raise, a Status of -1 (stop) or RESTARTING_TAPE means the loop must not go on, so
  // false is returned.
  return s->system.Status != -1 && s->system.Status != QvCORESTATUS_RESTARTING_TAPE;
}

uint32_t QvSessionChannelFrame(QvSOD* s, uint32_t channel, const uint8_t* payload, uint32_t n, uint32_t bits,
                               uint32_t readable) {
  return QvChannelFrame(s, channel, payload, n, bits, readable);
}

uint32_t* QvSessionValueSum(QvSOD* s, uint32_t channel) { return QvChannelValueSum(s, channel); }
