// The session's life cycle: construction, reset, clear and destruction; the live-session
// registry and the wait and clock seams of the tape loops.
#include "decoder/core/run/QvSessionLife.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/memory/QvRunMemory.h"
#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvLock.h"

namespace {

// ---- registry of live sessions --------------------------------------------------------------
constexpr uint32_t kRegistrySlots = 1024;
constinit QvLock g_registryLock(QvLock::kPlain);
QvSOD* g_registry[kRegistrySlots];

// ---- seams ---------------------------------------------------------------------------------
std::atomic<QvWaitHook> g_waitHook{nullptr};
std::atomic<QvClockHook> g_clockHook{nullptr};

}  // namespace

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
  return QvMonotonicMs();
}

// =============================================================================================
// Registry

void QvRegisterSession(QvSOD* s) {
  g_registryLock.Lock();
  for (uint32_t i = 0; i < kRegistrySlots; ++i) {
    if (!g_registry[i]) {
      g_registry[i] = s;
      s->registryIndex = i + 1;
      break;
    }
  }
  g_registryLock.Unlock();
}

void QvUnregisterSession(QvSOD* s) {
  g_registryLock.Lock();
  if (s->registryIndex > 0 && s->registryIndex <= kRegistrySlots && g_registry[s->registryIndex - 1] == s) {
    g_registry[s->registryIndex - 1] = nullptr;
  }
  s->registryIndex = 0;
  g_registryLock.Unlock();
}

void QvSessionLocksDestroy() {
  g_registryLock.Destroy();
  QvApiLockDestroy();
}

int QvSignalSessionEvent(const YarmicSystem* system) {
  if (!system) {
    QvSOD* own = QV_TLS(g_QvS0Decoder);
    if (!own) return -1;
    own->waitEvent.Signal();
    return 0;
  }
  const void* wanted = system->ThreadInstance;
  int result = -1;
  g_registryLock.Lock();
  for (uint32_t i = 0; wanted && i < kRegistrySlots; ++i) {
    if (g_registry[i] == wanted) {
      // The registry lock keeps the session alive: it is unregistered before it is destroyed.
      g_registry[i]->waitEvent.Signal();
      result = 0;
      break;
    }
  }
  g_registryLock.Unlock();
  return result;
}

// =============================================================================================
// Session life cycle

bool QvSessionNameIsPath(const char* name) {
  if (!name) return false;
  if (std::strchr(name, '.') || std::strchr(name, '/')) return true;
#ifdef _WIN32
  if (std::strchr(name, '\\')) return true;
#endif
  return false;
}

bool QvSessionNameFits(const char* name) {
  if (!name) return true;
  const size_t n = std::strlen(name);
  if (QvSessionNameIsPath(name)) return n < QvSOD_PATH;
  return n < QvSOD_FEED_NAME;
}

void QvSessionConstruct(QvSOD* s, QvNew* heap, const char* name, uint32_t controlFlags, int32_t userData) {
  std::memset(static_cast<void*>(s), 0, sizeof(QvSOD));
  new (&s->waitEvent) QvLocalEvent();
  s->waitEvent.Create(true, false);
  s->stc = QV_TLS(g_STC);
  s->heap = heap;
  s->readerRecord = &s->localReader;
  s->saveFd = -1;
  s->currentChannel = QvSOD_CHANNELS;
  QvExceptionHandler::SetInCallbackFlag(QvExceptionHandler::GetThreadHandler(), &s->inCallback);
  QvTapeInfo_Init(&s->tapeInfo);
  QvFrameStreamState_Init(&s->frames);
  if (!QvNewOptionTable(s)) throw std::bad_alloc();

  s->system.UserData = userData;
  s->controlFlags = controlFlags;
  s->localReader.controlFlags = controlFlags;

  const char* n = name ? name : "";
  if (QvSessionNameIsPath(n)) {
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
  sys.DLLVersion = static_cast<int32_t>(g_QvSystemVersion);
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
  QvTapeInfo_Init(&s->tapeInfo);
  QvFrameStreamState_Init(&s->frames);
  QvTapeFingerprint_Init(&s->tapeFingerprint);
  if (s->callback) QvStatusDispatch(s, QvCORESTATUS_RESTARTING_TAPE, 0, 0, false);
}

void QvSessionClear(QvSOD* s, bool full) {
  // Channel contexts, default code tables, categories, defined strings and field names; the
  // symbol tables are released here by the parts that create them.
  QvReleaseControlState(s);
  QvReleaseSymbolTables(s, full);
  if (full) QvFreeOptionTable(s);
  QvRunMemoryCompact();
}

void QvSessionDestroy(QvSOD* s, bool heapGoes) {
  if (heapGoes)
    QvReleaseControlState(s);
  else
    QvSessionClear(s, true);
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  if (QvExceptionHandler::GetInCallbackFlag(h) == &s->inCallback) QvExceptionHandler::SetInCallbackFlag(h, nullptr);
  s->waitEvent.Close(true);
  s->waitEvent.~QvLocalEvent();
}
