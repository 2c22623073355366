// The decoder session: construction, reset, clear, destruction; status dispatch, the callback
// contract and the run error handler; the API lock; the live-session registry and the wait seam.
#include "QvSession.h"

#include "QvChannel.h"
#include "QvControlFrames.h"
#include "QvSymbols.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "decoder/memory/QvNew.h"
#include "decoder/runtime/QvStatusText.h"
#include "decoder/runtime/posix/QvException.h"
#include "decoder/shared/QvSTC_Reader.h"

thread_local QvSOD* g_QvS0Decoder = nullptr;
thread_local QvSTC_Reader* g_STC = nullptr;
void* g_QvModuleValue = nullptr;

namespace {

// ---- API lock ------------------------------------------------------------------------------
pthread_mutex_t g_apiLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<bool> g_apiLockUsed{false};
thread_local uint32_t t_apiHolds = 0;

// ---- registry of live sessions --------------------------------------------------------------
constexpr uint32_t kRegistrySlots = 1024;
pthread_mutex_t g_registryLock = PTHREAD_MUTEX_INITIALIZER;
QvSOD* g_registry[kRegistrySlots];

// ---- seams ---------------------------------------------------------------------------------
std::atomic<QvWaitHook> g_waitHook{nullptr};
std::atomic<QvClockHook> g_clockHook{nullptr};

bool IsResumableError(int32_t code) {
  switch (code) {
    case 3: case 4: case 5: case 6: case 7: case 9: case 10: case 11: case 12: case 14:
      return true;
    default:
      return false;
  }
}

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

void FreeOptionTable(QvSOD* s) {
  if (!s->optionTable) return;
  for (uint32_t i = 0; i < s->optionSlots; ++i) {
    if (s->optionTable[i]) ::operator delete(s->optionTable[i]);
  }
  ::operator delete(s->optionTable);
  s->optionTable = nullptr;
  s->optionSlots = 0;
  s->optionInUse = 0;
}

}  // namespace

// =============================================================================================
// API lock

void QvApiLock() {
  g_apiLockUsed.store(true, std::memory_order_relaxed);
  pthread_mutex_lock(&g_apiLock);
  ++t_apiHolds;
}

void QvApiUnlock() {
  if (t_apiHolds == 0) return;
  --t_apiHolds;
  pthread_mutex_unlock(&g_apiLock);
}

uint32_t QvApiLockHolds() { return t_apiHolds; }

void QvApiReleaseOwnHolds() {
  while (t_apiHolds > 0) QvApiUnlock();
}

// =============================================================================================
// Seams

void QvSetWaitHook(QvWaitHook hook) { g_waitHook.store(hook); }
void QvSetClockHook(QvClockHook hook) { g_clockHook.store(hook); }

int QvSessionWait(QvSOD* s, uint32_t timeoutMs) {
  if (QvWaitHook hook = g_waitHook.load()) return hook(s, timeoutMs);
  const int r = s->waitEvent.Wait(timeoutMs);
  return r == -1 ? 0 : 1;
}

uint64_t QvSessionNowMs() {
  if (QvClockHook hook = g_clockHook.load()) return hook();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// =============================================================================================
// Registry

void QvRegisterSession(QvSOD* s) {
  pthread_mutex_lock(&g_registryLock);
  for (uint32_t i = 0; i < kRegistrySlots; ++i) {
    if (!g_registry[i]) {
      g_registry[i] = s;
      s->registryIndex = i + 1;
      break;
    }
  }
  pthread_mutex_unlock(&g_registryLock);
}

void QvUnregisterSession(QvSOD* s) {
  pthread_mutex_lock(&g_registryLock);
  if (s->registryIndex > 0 && s->registryIndex <= kRegistrySlots &&
      g_registry[s->registryIndex - 1] == s) {
    g_registry[s->registryIndex - 1] = nullptr;
  }
  s->registryIndex = 0;
  pthread_mutex_unlock(&g_registryLock);
}

int QvSignalSessionEvent(const YarmicSystem* system) {
  if (!system) {
    QvSOD* own = g_QvS0Decoder;
    if (!own) return -1;
    own->waitEvent.Signal();
    return 0;
  }
  const void* wanted = system->ThreadInstance;
  int result = -1;
  pthread_mutex_lock(&g_registryLock);
  for (uint32_t i = 0; wanted && i < kRegistrySlots; ++i) {
    if (g_registry[i] == wanted) {
      // The registry lock keeps the session alive: it is unregistered before it is destroyed.
      g_registry[i]->waitEvent.Signal();
      result = 0;
      break;
    }
  }
  pthread_mutex_unlock(&g_registryLock);
  return result;
}

// =============================================================================================
// Session life cycle

bool QvSessionNameFits(const char* name) {
  if (!name) return true;
  const size_t n = std::strlen(name);
  if (std::strchr(name, '.')) return n < QvSOD_PATH;
  return n < QvSOD_FEED_NAME;
}

void QvSessionConstruct(QvSOD* s, QvNew* heap, const char* name, uint32_t controlFlags,
                        int32_t userData) {
  std::memset(static_cast<void*>(s), 0, sizeof(QvSOD));
  new (&s->waitEvent) QvLocalEvent();
  s->waitEvent.Create(true, false);
  s->stc = g_STC;
  s->heap = heap;
  s->readerRecord = &s->localReader;
  s->saveFd = -1;
  s->currentChannel = QvSOD_CHANNELS;
  QvExceptionHandler::SetInCallbackFlag(QvExceptionHandler::GetThreadHandler(), &s->inCallback);
#ifdef QV_SESSION_HAS_TAPE_READER
  QvTapeInfo_Init(&s->tapeInfo);
#endif
#ifdef QV_SESSION_HAS_FRAME_STREAM
  QvFrameStreamState_Init(&s->frames);
#endif
  // Option table: 32,768 empty slots and its first two entries.
  s->optionTable = static_cast<void**>(::operator new(sizeof(void*) * QvSOD_OPTION_SLOTS));
  std::memset(static_cast<void*>(s->optionTable), 0, sizeof(void*) * QvSOD_OPTION_SLOTS);
  s->optionSlots = QvSOD_OPTION_SLOTS;
  for (int i = 0; i < 2; ++i) {
    s->optionTable[i] = ::operator new(64);
    std::memset(s->optionTable[i], 0, 64);
  }
  s->optionInUse = 2;

  s->system.UserData = userData;
  s->controlFlags = controlFlags;
  s->localReader.controlFlags = controlFlags;

  const char* n = name ? name : "";
  if (std::strchr(n, '.')) {
    std::snprintf(s->tapePath, sizeof s->tapePath, "%s", n);
  } else if (*n) {
    std::snprintf(s->feedName, sizeof s->feedName, "%s", n);
  }
  // An empty name would ask the shared pool for its access server's feed; without a pool in
  // this build it stays empty and the live loop waits for a feed.

  QvSessionReset(s, true);

  // Message-builder settings: fields 1 to 4 of category 4, fields 2 to 4 of category 10.
  for (int i = 21; i <= 24; ++i) s->builderSettings[i] = 1;
  for (int i = 52; i <= 54; ++i) s->builderSettings[i] = 1;
  for (int c = 'M'; c <= 'X'; ++c) s->putCall[c] = 1;
}

void QvSessionReset(QvSOD* s, bool full) {
  YarmicSystem& sys = s->system;
  const size_t from = offsetof(YarmicSystem, qvDate);
  const size_t to = offsetof(YarmicSystem, pQvAStatus) + sizeof(sys.pQvAStatus);
  std::memset(reinterpret_cast<char*>(&sys) + from, 0, to - from);
  sys.DLLVersion = static_cast<int32_t>(QvAPI_PACKED_VERSION);
  sys.Module = g_QvModuleValue;
  sys.ThreadInstance = s;
  sys.StatusDisplay = s->statusText;
  sys.TapeDisplay = s->tapeText;
  sys.PermissionSet = s->permissionText;

  std::memset(static_cast<void*>(&s->statusMessage), 0, sizeof s->statusMessage);
  std::memset(static_cast<void*>(&s->emptyString), 0, sizeof s->emptyString);
  std::memset(s->emptyStringTail, 0, sizeof s->emptyStringTail);
  s->statusMessage.coreHeader.pqvStringSymbol = &s->emptyString;
  s->statusMessage.MessageType = QvMSG_STATUS;

  if (!full) return;
  // The listed-exchange spin counts are cleared by the symbol tables once they exist.
  s->blockNumber = 0;
  s->blockOffset = 0;
  s->currentChannel = QvSOD_CHANNELS;
  s->tapeText[0] = '\0';
  s->statusText[0] = '\0';
  std::memset(s->excludedChannels, 0, sizeof s->excludedChannels);
#ifdef QV_SESSION_HAS_TAPE_READER
  QvTapeInfo_Init(&s->tapeInfo);
#endif
#ifdef QV_SESSION_HAS_FRAME_STREAM
  QvFrameStreamState_Init(&s->frames);
#endif
  if (s->callback) QvStatusDispatch(s, QvCORESTATUS_RESTARTING_TAPE, 0, 0, false);
}

void QvSessionClear(QvSOD* s, bool full) {
  // Channel contexts, default code tables, categories, defined strings and field names; the
  // symbol tables are released here by the parts that create them.
  QvReleaseControlState(s);
  QvReleaseSymbolTables(s, full);
  if (full) FreeOptionTable(s);
  if (s->heap && s->heap->HasRange()) QvNew::Compact(s->heap, true);
}

void QvSessionDestroy(QvSOD* s) {
  QvSessionClear(s, true);
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  if (QvExceptionHandler::GetInCallbackFlag(h) == &s->inCallback)
    QvExceptionHandler::SetInCallbackFlag(h, nullptr);
  s->waitEvent.Close(true);
  s->waitEvent.~QvLocalEvent();
}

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
    if (raise) QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), 2, 0);
    return;
  }
  s->system.Status = -1;
  s->system.StatusData = result;
  if (raise) QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), 1, 0);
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
  char text[2 * QvSOD_STATUS_TEXT];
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

  s->currentSymbol = nullptr;
  QvSTCReaderRecord* rr = s->readerRecord;
  rr->msOfDay = s->system.qvTime.MsOfDay;
  rr->statusData = static_cast<uint32_t>(s->system.StatusData);
  rr->messagesDelivered++;

  const int result = QvCallUserCallback(s, &s->statusMessage);
  if (result != QvCALLBACKRETURN_CONTINUE) {
    // A stop or restart raises (and leaves here) unless the status reported is complete or
    // error; then the new Status / StatusData stay for the loop to read, even for a passing
    // report, so that the stop is not lost.
    QvApplyCallbackResult(s, result, status);
    return;
  }
  // Attached to a shared tape cache: every report but a plain clock tick counts as a status
  // signal in the reader record, and the cache's observers are told.
  if (s->stc && s->readerRecord != &s->localReader && s->stc->IsOpen() &&
      !(status == QvCORESTATUS_RUNNING && s->system.ClockUpdateInterval < 2)) {
    rr->statusSignals++;
    s->stc->SignalObservers();
  }
  if (restore) {
    s->system.Status = savedStatus;
    s->system.StatusData = savedData;
    std::memcpy(s->statusText, savedText, sizeof savedText);
  }
}

// =============================================================================================
// Run error handler

int QvRunErrorHandler(QvException_Signal* e) {
  if (!e) return 0;
  if (!QvExceptionHandler::IsRaisedError(e)) return 0;  // not ours: its earlier course
  QvSOD* s = nullptr;
  if (e->ValueCount >= 1) s = reinterpret_cast<QvSOD*>(static_cast<uintptr_t>(e->Values[0]));
  if (!s) s = g_QvS0Decoder;
  const int32_t code = e->ErrorCode;
  if (code == 1 || code == 2 || code == 17) return 1;
  if (!s) return 1;

  s->readerRecord->errors++;
  QvStatusDispatch(s, QvCORESTATUS_ERROR, static_cast<uint32_t>(code), s->blockNumber, false);
  if (s->system.Status != QvCORESTATUS_ERROR) return 1;  // the callback stopped or restarted
  if (IsResumableError(code)) {
    QvStatusDispatch(s, QvCORESTATUS_RUNNING, 0, 0, false);
    return -1;
  }
  return code < 19 ? 1 : 0;
}
