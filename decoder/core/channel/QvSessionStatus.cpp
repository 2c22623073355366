// The session's services to every stage below the run: the thread's session slot, status
// dispatch, the callback contract, the run error handler and the API lock.
#include "decoder/core/channel/QvSession.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/memory/QvRunMemory.h"
#include "decoder/platform/QvErrorCodes.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvLock.h"
#include "decoder/runtime/QvNumText.h"
#include "decoder/runtime/QvStatusText.h"

QV_THREAD_LOCAL(QvSOD*, g_QvS0Decoder);
QV_THREAD_LOCAL(QvSTC_Reader*, g_STC);
void* g_QvModuleValue = nullptr;
uint32_t g_QvSystemVersion = QvAPI_PACKED_VERSION;

namespace {

// ---- API lock ------------------------------------------------------------------------------
constinit QvLock g_apiLock(QvLock::kRecursive);
std::atomic<bool> g_apiLockUsed{false};
QV_THREAD_LOCAL(uint32_t, t_apiHolds);
QV_THREAD_LOCAL(const char*, t_shortOf);

// Name part of the status text: the status's own name, or for a status without one (a stop
// sets -1) the name that stood before.
void StatusName(const QvSOD* s, int32_t status, char* out, size_t size) {
  if (status >= 0) {
    const std::string text = DecoderStatusText(status);
    std::snprintf(out, size, "%s", text.c_str());
    return;
  }
  size_t n = 0;
  while (n + 1 < size && s->statusText[n] != '\0' && s->statusText[n] != ',') {
    out[n] = s->statusText[n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

// =============================================================================================
// API lock

void QvApiLock() {
  g_apiLockUsed.store(true, std::memory_order_relaxed);
  g_apiLock.Lock();
  ++QV_TLS(t_apiHolds);
}

void QvApiUnlock() {
  if (QV_TLS(t_apiHolds) == 0) return;
  --QV_TLS(t_apiHolds);
  g_apiLock.Unlock();
}

uint32_t QvApiLockHolds() { return QV_TLS(t_apiHolds); }

void QvApiReleaseOwnHolds() {
  while (QV_TLS(t_apiHolds) > 0) QvApiUnlock();
}

void QvApiLockDestroy() { g_apiLock.Destroy(); }

// =============================================================================================
// Status dispatch and the callback contract

int QvCallUserCallback(QvSOD* s, const YarmicMessage* msg) {
  YarmicCallback cb = s->callback;
  if (!cb) return 0;
  const uint8_t before = s->inCallback;
  s->inCallback = 1;
  const int r = cb(&s->system, msg);
  s->inCallback = before;
  return r;
}

void QvApplyCallbackResult(QvSOD* s, int result, int32_t statusAtCall) {
  if (result == QvCALLBACKRETURN_CONTINUE) return;
  const bool raise = statusAtCall != QvCORESTATUS_COMPLETE && statusAtCall != QvCORESTATUS_ERROR;
  if (result == QvCALLBACKRETURN_RESTART) {
    s->system.Status = QvCORESTATUS_RESTARTING_TAPE;
    s->system.StatusData = 0;
    s->flags &= static_cast<uint8_t>(~QvSOD_FLAG_SPIN_END_REPORTED);
    s->restartCode = 12;
    if (raise) QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_RESTART, 0);
    return;
  }
  s->system.Status = -1;
  s->system.StatusData = result;
  if (raise) QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_STOP, 0);
}

void QvStatusDispatch(QvSOD* s, int32_t status, uint32_t value1, uint32_t value2, bool restore, const char* note) {
  int32_t savedStatus = 0, savedData = 0;
  char savedText[QvSOD_STATUS_TEXT];
  if (restore) {
    savedStatus = s->system.Status;
    savedData = s->system.StatusData;
    std::memcpy(savedText, s->statusText, sizeof savedText);
  }
  char name[QvSOD_STATUS_TEXT];
  StatusName(s, status, name, sizeof name);
  s->system.Status = status;
  s->system.StatusData = static_cast<int32_t>(value1);

  // The text is rebuilt whole every time and bounded to its field.
  s->system.StatusDisplay = s->statusText;
  char text[QvSOD_LONG_STATUS_TEXT];
  int len = std::snprintf(text, sizeof text, "%s,%u,%u", name, value1, value2);
  if (note && len > 0 && static_cast<size_t>(len) < sizeof text) {
    std::snprintf(text + len, sizeof text - static_cast<size_t>(len), ",%s", note);
  } else if (status == QvCORESTATUS_ERROR && len > 0 && static_cast<size_t>(len) < sizeof text) {
    const int more = std::snprintf(text + len, sizeof text - static_cast<size_t>(len), ",%u", s->currentChannel);
    if (const ChannelContext* ctx = QvChannel(s, s->currentChannel)) {
      if (more > 0 && static_cast<size_t>(len + more) < sizeof text)
        std::snprintf(text + len + more, sizeof text - static_cast<size_t>(len + more), ",%u", ctx->bitPosition);
    }
  }
  std::memcpy(s->statusText, text, sizeof s->statusText - 1);
  s->statusText[sizeof s->statusText - 1] = '\0';
  // A note that names a path may not fit the status text: the callback sees the whole text
  // (StatusDisplay points at it for this report only), the status text keeps its cut form.
  const bool whole = note && len > 0 && std::strlen(text) >= sizeof s->statusText;
  if (whole) {
    std::memcpy(s->longStatusText, text, sizeof s->longStatusText);
    s->longStatusText[sizeof s->longStatusText - 1] = '\0';
    s->system.StatusDisplay = s->longStatusText;
  }

  s->currentSymbol = nullptr;
  QvSTCReaderRecord* rr = s->readerRecord;
  rr->msOfDay = s->system.qvTime.MsOfDay;
  rr->statusData = static_cast<uint32_t>(s->system.StatusData);
  rr->messagesDelivered++;

  const int result = QvCallUserCallback(s, &s->statusMessage);
  s->system.StatusDisplay = s->statusText;
  if (result != QvCALLBACKRETURN_CONTINUE) {
    // A stop or restart raises (and leaves here) unless the status reported is complete or
    // error; then the new Status / StatusData stay for the loop to read, even for a passing
    // report, so that the stop is not lost.
    QvApplyCallbackResult(s, result, status);
    return;
  }
  // Attached to a shared tape cache: every report but a plain clock tick counts as a status
  // signal in the reader record, and the cache's observers are told.
  if (!(status == QvCORESTATUS_RUNNING && s->system.ClockUpdateInterval < 2) && QvCacheAttached(s)) {
    rr->statusSignals++;
    QvCacheSignalObservers(s);
  }
  if (restore) {
    s->system.Status = savedStatus;
    s->system.StatusData = savedData;
    std::memcpy(s->statusText, savedText, sizeof savedText);
  }
}

// =============================================================================================
// Run error handler

void QvShortOf(const char* what) {
  if (QV_TLS(t_shortOf) == nullptr) QV_TLS(t_shortOf) = what;
  // Inside the run's frames the run ends right here, so that nothing decoded after the loss is
  // delivered as if it were whole. Before they exist (the session's set-up) the caller's null
  // stands, and the run's first check ends it.
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  if (QvExceptionHandler::FrameCount(h) > 0 && QvRunMemoryShortfalls().count != 0)
    QvExceptionHandler::RaiseError(h, QvERROR_HEAP_EXHAUSTED, 0);
}

void QvCheckHeap(QvSOD* s) {
  if (s->heapExhausted == 1 || (s->heapExhausted == 0 && QvRunMemoryShortfalls().count == 0)) return;
  QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_HEAP_EXHAUSTED, 0);
}

namespace {

// What a raised error says about the allocation behind it, when nothing named it.
const char* ShortOfByError(const QvException_Signal* e) {
  if (e->ErrorCode == QvERROR_CODE_TABLE) {
    const uint64_t event = e->ValueCount >= 3 ? e->Values[2] : ~uint64_t(0);
    if (event == 5) return "a code table's symbol list";  // kCodeTableEventMemory
  }
  return "a table of the decoder";
}

// The ERROR report of an exhausted heap: code 19, the block, then the heap's size, the request and
// what it was for. Answers 1: the run ends there (the loops end it with -3).
int ReportHeapExhausted(QvSOD* s, const QvException_Signal* e) {
  if (s->heapExhausted == 1) return 1;
  char note[160];
  if (s->heapExhausted == 2) {
    // Loaded so from a saved state (a library that saved one then): the failure stands.
    std::snprintf(note, sizeof note, "heap exhausted: the decoder's heap ran out before this state was saved");
  } else {
    const QvRunMemoryShortfall f = QvRunMemoryShortfalls();
    const char* what = QV_TLS(t_shortOf) ? QV_TLS(t_shortOf) : ShortOfByError(e);
    char size[32], request[32];
    std::snprintf(size, sizeof size, "%s", UInt64ToCommaText(f.capacity >> 20));
    std::snprintf(request, sizeof request, "%s", UInt64ToCommaText(f.firstBytes));
    std::snprintf(note, sizeof note, "heap exhausted: the decoder's %s MiB heap could not allocate %s bytes for %s",
                  size, request, what);
  }
  QV_TLS(t_shortOf) = nullptr;
  s->heapExhausted = 1;
  s->readerRecord->errors++;
  QvStatusDispatch(s, QvCORESTATUS_ERROR, static_cast<uint32_t>(QvERROR_HEAP_EXHAUSTED), s->blockNumber, false, note);
  return 1;
}

}  // namespace

void QvReportCarriedSuspension(QvSOD* s, uint32_t channel, uint32_t code) {
  char note[128];
  std::snprintf(note, sizeof note,
                "channel %u left out since an error before the state was saved, until the next synchronisation",
                channel);
  s->readerRecord->errors++;
  QvStatusDispatch(s, QvCORESTATUS_ERROR, code, s->blockNumber, false, note);
  if (s->system.Status == -1)
    QvApplyCallbackResult(s, s->system.StatusData, QvCORESTATUS_RUNNING);
  else if (s->system.Status == QvCORESTATUS_RESTARTING_TAPE)
    QvApplyCallbackResult(s, QvCALLBACKRETURN_RESTART, QvCORESTATUS_RUNNING);
  else
    QvStatusDispatch(s, QvCORESTATUS_RUNNING, 0, 0, false);
}

int QvRunErrorHandler(QvException_Signal* e) {
  if (!e) return 0;
  QvSOD* s = nullptr;
  if (e->ValueCount >= 1) s = reinterpret_cast<QvSOD*>(static_cast<uintptr_t>(e->Values[0]));
  if (!s) s = QV_TLS(g_QvS0Decoder);
  if (!QvExceptionHandler::IsRaisedError(e)) {
    // A fault the platform caught. A system exception code (its severity bits set: the hardware
    // exceptions the Windows builds deliver to the run's frames) is reported like a decoder
    // error; it is handled when the callback stops or restarts the run, else it takes its
    // earlier course (it reaches the caller). Anything else (a POSIX signal, 1 to 65) takes its
    // earlier course at once.
    const uint32_t fault = static_cast<uint32_t>(e->Signal);
    if (fault < 0x80000000u || !s) return 0;
    // The frames of one run all decide with this handler: a fault the inner one passed on is
    // reported once (Reserved2 names the run it was reported to) and goes on.
    const uint64_t run = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
    if (e->Reserved2 == run) return 0;
    e->Reserved2 = run;
    s->readerRecord->errors++;
    QvStatusDispatch(s, QvCORESTATUS_ERROR, fault, s->blockNumber, false);
    return s->system.Status != QvCORESTATUS_ERROR ? 1 : 0;
  }
  const int32_t code = e->ErrorCode;
  if (code == QvERROR_STOP || code == QvERROR_RESTART || code == QvERROR_END_OF_DAY) return 1;
  if (!s) return 1;
  // Whatever a refused allocation led to (a code table without its list, a record not made), the
  // cause is the heap, and decoding cannot go on without losing data.
  if (code == QvERROR_HEAP_EXHAUSTED || s->heapExhausted || QvRunMemoryShortfalls().count != 0)
    return ReportHeapExhausted(s, e);

  s->readerRecord->errors++;
  QvStatusDispatch(s, QvCORESTATUS_ERROR, static_cast<uint32_t>(code), s->blockNumber, false);
  if (s->system.Status != QvCORESTATUS_ERROR) return 1;  // the callback stopped or restarted
  if (QvIsResumableError(code)) {
    QvStatusDispatch(s, QvCORESTATUS_RUNNING, 0, 0, false);
    return -1;
  }
  return code <= QvERROR_FRAME_LENGTH ? 1 : 0;
}

int QvRunGuarded(QvSOD* s, void (*body)(void*), void* arg) {
  return QvRunRegion(
      s,
      [body, arg]() -> int {
        body(arg);
        return 0;
      },
      [](const QvException_Signal&, int) -> int { return 1; });
}
