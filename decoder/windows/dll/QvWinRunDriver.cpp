// sYarmicProcessTape of the Windows DLLs: runs one whole tape on the calling thread. Reserves the
// thread's arena (every allocation of the run comes from it), builds the decoder session in it
// (or loads it from a state file), lists the run in the running-tape list with its wait event,
// runs the decoder core's file loop with the Windows differences (or the live loop) inside an
// outer handler frame, and tears everything down again before it returns.
//
// The file loop's Windows differences, all through its host: no wait for the file to pass 512
// bytes; the growing file's waits are whole waits that the wait event does not cut short (it
// brings the waiting status again, so that the callback can stop the run); a read that fails
// because the network name was deleted closes the file and opens it again (64 ms waits between
// tries) and goes on from the run's position. Everything else (errors, ends, restarts) is the
// core loop's: bytes are never fed twice and a damaged block is reported and decoded once.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvFileLoop.h"
#include "decoder/core/run/QvRunStart.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/run/QvTapeCheck.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"
#include "decoder/windows/QvArenaPool.h"
#include "decoder/windows/QvStateFile.h"
#include "decoder/windows/QvWinExportLogic.h"
#include "decoder/windows/QvWinNames.h"
#include "decoder/windows/dll/QvWinDll.h"
#include "decoder/windows/win32/QvWinCacheClient.h"
#include "decoder/windows/win32/QvWinHeap.h"
#include "decoder/windows/win32/QvWinLayer.h"

namespace {

constexpr uint32_t kSavedState = 0xFEEDC02Eu;

// The file loop's host in the DLLs: the run waits on its entry of the running-tape list, whose
// event sYarmicSignalWaitEvent sets from any thread.
class WinFileHost final : public QvSessionFileHost {
 public:
  WinFileHost(QvSOD* s, QvRunEntry* entry) : QvSessionFileHost(s), entry_(entry) {}
  int Wait(uint32_t ms) override { return QvRunWait(entry_, ms) ? 1 : 0; }
  void ResetEvent() override {
    if (entry_->waitEvent) QvWinEventWait(entry_->waitEvent, 0);
  }
  bool WaitsForTapeFile() override { return false; }
  void AwaitMoreData(uint32_t ms) override { QvFileLoopWaitWhole(*this, ms); }
  int64_t ReadTape(QvFileHandle file, void* buffer, uint64_t n) override {
    const int64_t got = QvFileRead(file, buffer, n);
    readError_ = got < 0 ? GetLastError() : 0;
    return got;
  }
  bool ReopenAfterReadError(const char* path, QvFileHandle* file) override {
    if (readError_ != ERROR_NETNAME_DELETED) return false;
    QvFileClose(*file);
    *file = kQvNoFile;
    for (;;) {
      QvFileLoopWaitWhole(*this, 64);
      const QvFileHandle again = OpenTape(path, nullptr);
      if (again != kQvNoFile) {
        *file = again;
        return true;
      }
    }
  }

 private:
  QvRunEntry* entry_;
  DWORD readError_ = 0;
};

// Notes the absolute path of the run's tape (taken against the current folder) as the run opens
// it: a state keeps it with the session, so that it resumes its tape from any folder.
void NoteTapePath(QvSOD* s) {
  s->tapeAbsoluteState = 0;
  s->tapeAbsolute[0] = '\0';
  if (s->tapePath[0] == '\0') return;
  const DWORD n = GetFullPathNameA(s->tapePath, DWORD(sizeof s->tapeAbsolute), s->tapeAbsolute, nullptr);
  s->tapeAbsoluteState = n > 0 && n < sizeof s->tapeAbsolute ? 1 : 2;
  if (s->tapeAbsoluteState == 2) s->tapeAbsolute[0] = '\0';
}

// The tape a state names: the absolute path noted when the saving run opened it, else (a state
// whose absolute path did not fit, or one of an earlier version) the path as that run was given it.
const char* SavedTapePath(const QvSOD* s) {
  return s->tapeAbsoluteState == 1 && s->tapeAbsolute[0] != '\0' ? s->tapeAbsolute : s->tapePath;
}

int RunFile(QvSOD* s, QvRunEntry* entry, uint32_t restartRequest, QvTapeRefusal* savedTape = nullptr) {
  NoteTapePath(s);
  WinFileHost host(s, entry);
  if (savedTape) host.CheckSavedTape(savedTape);
  return QvFileLoop_RunSession(s, restartRequest, host);
}

}  // namespace

int QvWinRunFile(QvSOD* s, QvRunEntry* entry, uint32_t restartRequest, QvTapeRefusal* savedTape) {
  return RunFile(s, entry, restartRequest, savedTape);
}

namespace {

// Runs the file loop of a new run inside the driver's outer frame. A stop or restart that
// escapes the loop (or arrives before the loop has its own frame) lands here.
int RunLoops(QvSOD* s, QvRunEntry* entry) {
  return QvRunRegion(
      s, [s, entry]() -> int { return RunFile(s, entry, 1); },
      [s](const QvException_Signal&, int) -> int {
        return s->system.Status == -1 ? s->system.StatusData : int(QvAPIERR_EXCEPTION);
      });
}

// The cache number of a resumed run: its name when that names a cache (a name without '.').
uint8_t CacheNumberOf(const QvSOD* s) { return s->feedName[0] != '\0' ? QvWinCacheNumber(s->feedName) : 0; }

// A resumed run's tape: the saved tape (its absolute path); when that is not the session's tape,
// the shared tape cache of the run's cache number (a live run, whose tape name is empty, goes on
// there while the cache holds its tape); otherwise the tape file a live run's state recorded (the
// cache's tape path kept behind its name), then the first tape of the same date and permission
// set in the tape folder of a fixed drive that is the session's tape. Every file is checked before
// the first message, on the file the loop opens and reads (QvWinRunFile with savedTape; the checks
// by path only choose the file): another tape at the same name, another day's tape or the tape
// cut before the saved position is never run; when none is the tape, -4 after one ERROR status
// that names the path and the reason.
int RunResumedTape(QvSOD* s, QvRunEntry* entry) {
  const uint8_t cache = CacheNumberOf(s);
  QvTapeRefusal first{};
  if (s->tapePath[0] != '\0' && cache == 0) {
    char saved[QvSOD_PATH];
    std::snprintf(saved, sizeof saved, "%s", SavedTapePath(s));
    std::memcpy(s->tapePath, saved, sizeof s->tapePath);
    const int r = RunFile(s, entry, 0, &first);
    if (r != QvAPIERR_OPEN_TAPE_FILE_FAILED) return r;
  }
  if (QvWinCacheProbe(cache) && s->tapePath[0] == '\0') return QvWinRunTapeCache(s, entry, cache);
  char found[QvSOD_PATH];
  const char* recorded = s->tapePath[0] == '\0' ? s->tapePath + 1 : "";
  if (recorded[0] != '\0' && QvCheckSavedTape(s, recorded, &first))
    std::snprintf(found, sizeof found, "%s", recorded);
  else if (!QvWinFindTape(s, found, sizeof found, &first))
    return QvRefuseResumedTape(s, first);
  std::memcpy(s->tapePath, found, sizeof s->tapePath);
  s->feedName[0] = '\0';
  s->system.pQvAStatus = nullptr;
  const int r = RunFile(s, entry, 0, &first);
  return r == QvAPIERR_OPEN_TAPE_FILE_FAILED ? QvRefuseResumedTape(s, first) : r;
}

// The resumed run: LOADED_STATE (bytes of the state file consumed, load delta) before anything
// else, then its tape. A stop or restart asked for in that report ends the run at once with the
// StatusData it left.
int RunResumed(QvSOD* s, QvRunEntry* entry, uint64_t bytes, int64_t delta) {
  return QvRunRegion(
      s,
      [s, entry, bytes, delta]() -> int {
        QvStatusDispatch(s, QvCORESTATUS_LOADED_STATE, static_cast<uint32_t>(bytes),
                         static_cast<uint32_t>(static_cast<uint64_t>(delta)), true);
        return RunResumedTape(s, entry);
      },
      [s](const QvException_Signal&, int) -> int {
        const int32_t st = s->system.Status;
        return st == -1 || st == QvCORESTATUS_RESTARTING_TAPE ? s->system.StatusData : int(QvAPIERR_EXCEPTION);
      });
}

// Where the thread's arena is looked for: from kArenaFirst upwards in kArenaStep steps while the
// whole arena stays below kArenaBound.
constexpr uint64_t kArenaFirst = 0x10400000u;
constexpr uint64_t kArenaStep = 0x60000u;
constexpr uint64_t kArenaBound = sizeof(void*) == 8 ? 0xFFFFFFFFFFFFFFull : 0xFFFFFFFFull;

// The thread's arena: the first free place of the search, or (when QvCF_MEMORY_ADDRESS asks for
// the caller's address, or the search found none) the caller's address, anywhere when that is
// null. The state record lives outside the arena, on the process heap. Returns 0 with *out set,
// or the set-up code.
int MakeArena(const char* pMemoryAddr, uint32_t controlFlags, QvPoolState** out) {
  *out = nullptr;
  void* mem = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QvPoolState));
  if (!mem) return sizeof(void*) == 8 ? QvAPIERR_INITIALIZE_MEMORY_FAILED : QvAPIERR_INITALLOC_ERROR;
  auto* ps = static_cast<QvPoolState*>(mem);
  QvWinForgetShortfalls();
  uint32_t bytes = kQvArenaDefaultBytes;
  if (sizeof(void*) == 4 && (controlFlags & QvCF_EXCLUDE_OPRA)) bytes = kQvArenaSmallBytes;
  bool reserved = !(controlFlags & QvCF_MEMORY_ADDRESS) && QvArenaReserveSearch(ps, kArenaFirst, kArenaStep, kArenaBound, bytes);
  if (!reserved) {
    // The caller's address; none (null) lets the system choose the place.
    const uint64_t at = reinterpret_cast<uintptr_t>(pMemoryAddr);
    reserved = at < kArenaBound && bytes < kArenaBound - at &&
               QvArenaReserve(ps, pMemoryAddr ? uintptr_t(at) : ~uintptr_t(0), bytes);
  }
  if (!reserved) {
    HeapFree(GetProcessHeap(), 0, mem);
    return QvAPIERR_NSODALLOC_ERROR;
  }
  *out = ps;
  return 0;
}

void FreeArena(QvPoolState* ps) {
  if (!ps) return;
  QvWinSetThreadPool(nullptr);
  QvArenaDestroy(ps);
  HeapFree(GetProcessHeap(), 0, ps);
}

// Destroys the session under the API lock inside a frame that swallows any fault.
void DestroySession(QvSOD* s, QvPoolState* ps) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  QvApiLock();
  QvRegion(
      h, &QvDecideHandled, 0, nullptr,
      [s, ps]() {
        QvSessionDestroy(s);
        QvArenaFree(ps, s);
      },
      [](const QvException_Signal&, int) {});
  QV_TLS(g_QvS0Decoder) = nullptr;
  QvWinSetThreadSession(nullptr);
}

int ProcessTape(const char* name, const char* pMemoryAddr, uint32_t controlFlags, int32_t userData,
                YarmicCallback callback) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  QvExceptionHandler::DropFrames(h);

  const uint8_t cacheNumber = name[0] ? QvWinCacheNumber(name) : 0;
  const bool live = name[0] == '\0' || cacheNumber != 0;
  const uint32_t first = live ? 0 : QvRunFirstWord(name);
  if (QvRunIsOlderStateFormat(first)) return QvAPIERR_BAD_PARAMETERS;

  QvApiLock();
  int result = QvAPIERR_INITIALIZE_MEMORY_FAILED;
  QvSOD* s = nullptr;
  QvPoolState* ps = nullptr;
  QvRunEntry entry{};
  bool registered = false;
  bool resumed = false;
  uint64_t stateBytes = 0;
  int64_t delta = 0;
  try {
    // A state file still too short to be read is refused as one, never waited on as a tape.
    if (first == kQvWinStateMagic || first == kSavedState ||
        (!live && QvRunIsUnfinishedStateFile(name, kQvWinStateMagic))) {
      // A Windows state file; the older layout (also the Linux saved-state format) is refused.
      result = QvWinLoadStateFile(name, first, &s, &stateBytes, &delta);
      if (s) {
        ps = QvWinThreadPool();
        resumed = true;
        s->controlFlags = controlFlags;
        s->localReader.controlFlags = controlFlags;
        s->system.UserData = userData;
      }
    } else if (const int arena = MakeArena(pMemoryAddr, controlFlags, &ps); arena != 0) {
      result = arena;
    } else {
      QvWinSetThreadPool(ps);
      if (void* mem = QvArenaAlloc(ps, sizeof(QvSOD))) {
        s = static_cast<QvSOD*>(mem);
        QvSessionConstruct(s, nullptr, name, controlFlags, userData);
        // Any name that selects no cache is a tape path here, with a '.' or without.
        if (!live && s->tapePath[0] == '\0') {
          std::memcpy(s->tapePath, name, std::strlen(name) + 1);
          s->feedName[0] = '\0';
        }
      }
    }
    if (s) {
      QV_TLS(g_QvS0Decoder) = s;
      QvWinSetThreadSession(s);
      registered = QvRunRegister(&g_QvWin.runs, &entry, s);
    }
    QvApiUnlock();
    if (s && !registered) result = QvAPIERR_INITIALIZE_MEMORY_FAILED;
    if (s && registered) {
      result = QvAPIERR_EXCEPTION;
      s->callback = callback;
      std::memset(s->specialChannels, 0, sizeof s->specialChannels);
      if (resumed)
        result = RunResumed(s, &entry, stateBytes, delta);
      else
        result = live ? QvWinRunTapeCache(s, &entry, cacheNumber) : RunLoops(s, &entry);
      // A run that ends on an error status lost its frame boundary: nothing was stopped by the
      // callback, the tape was not completed.
      if (result != QvAPIERR_OPEN_TAPE_FILE_FAILED && s->system.Status == QvCORESTATUS_ERROR)
        result = QvAPIERR_EXCEPTION;
      QvRunFinalSaveStep(s);
    }
  } catch (const std::bad_alloc&) {
    QvExceptionHandler::DropFrames(h);
    result = QvAPIERR_INITIALIZE_MEMORY_FAILED;
  } catch (...) {
    QvExceptionHandler::DropFrames(h);
    result = QvAPIERR_EXCEPTION;
  }

  // Off the list (and its event closed) before the session goes away.
  if (registered) QvRunUnregister(&g_QvWin.runs, &entry);
  try {
    if (s) DestroySession(s, ps);
  } catch (...) {
    QvExceptionHandler::DropFrames(h);
  }
  QV_TLS(g_QvS0Decoder) = nullptr;
  QvWinSetThreadSession(nullptr);
  FreeArena(ps);
  QvApiReleaseOwnHolds();
  return result;
}

}  // namespace

extern "C" int QV_STDCALL sYarmicProcessTape(const char* pszFilename, const char* pMemoryAddr,
                                             unsigned int controlFlags, int UserData, YarmicCallback callbackFunction) {
  const char* name = nullptr;
  const bool busy = QvWinThreadSession() || QvWinThreadPool() || QV_TLS(g_QvS0Decoder);
  if (const int refused = QvRunCheckArguments(pszFilename, callbackFunction, UserData, busy, &name)) return refused;
  try {
    return ProcessTape(name, pMemoryAddr, controlFlags, UserData, callbackFunction);
  } catch (...) {
    QvApiReleaseOwnHolds();
    return QvAPIERR_EXCEPTION;
  }
}
