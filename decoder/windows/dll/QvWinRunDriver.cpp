// sYarmicProcessTape of the Windows DLLs: runs one whole tape on the calling thread. Reserves the
// thread's arena (every allocation of the run comes from it), builds the decoder session in it,
// lists the run in the running-tape list with its wait event, runs the decoder core's file loop
// inside an outer handler frame, and tears everything down again before it returns.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvFileLoop.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"
#include "decoder/windows/QvArenaPool.h"
#include "decoder/windows/QvStateFile.h"
#include "decoder/windows/QvWinExportLogic.h"
#include "decoder/windows/QvWinNames.h"
#include "decoder/windows/dll/QvWinDll.h"
#include "decoder/windows/win32/QvWinLayer.h"

namespace {

constexpr uint32_t kOldStateFirst = 0xFEEDC00Eu;
constexpr uint32_t kOldStateLast = 0xFEEDC01Eu;
constexpr uint32_t kSavedState = 0xFEEDC02Eu;

// First little-endian word of the file; 0 when the file cannot be opened or is shorter.
uint32_t FirstWord(const char* path) {
  unsigned char head[4] = {};
  const int fd = QvOpenTapeFile(path);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < sizeof head) {
    const int64_t n = QvFileRead(fd, head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  QvFileClose(fd);
  if (got < sizeof head) return 0;
  return static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 | static_cast<uint32_t>(head[2]) << 16 |
         static_cast<uint32_t>(head[3]) << 24;
}

// The file loop's host in the DLLs: the run waits on its entry of the running-tape list, whose
// event sYarmicSignalWaitEvent sets from any thread.
class WinFileHost final : public QvSessionFileHost {
 public:
  WinFileHost(QvSOD* s, QvRunEntry* entry) : QvSessionFileHost(s), entry_(entry) {}
  int Wait(uint32_t ms) override { return QvRunWait(entry_, ms) ? 1 : 0; }
  void ResetEvent() override {
    if (entry_->waitEvent) QvWinEventWait(entry_->waitEvent, 0);
  }

 private:
  QvRunEntry* entry_;
};

// Runs the file loop inside the driver's outer frame. A stop or restart that escapes the loop (or
// arrives before the loop has its own frame) lands here.
int RunLoops(QvSOD* s, QvRunEntry* entry, uint32_t restartRequest) {
  return QvRunRegion(
      s,
      [s, entry, restartRequest]() -> int {
        WinFileHost host(s, entry);
        return QvFileLoop_RunSession(s, restartRequest, host);
      },
      [s](const QvException_Signal&, int) -> int {
        return s->system.Status == -1 ? s->system.StatusData : int(QvAPIERR_EXCEPTION);
      });
}

// The run's last save step (its reports may not change the run's result).
void FinalSaveStep(QvSOD* s) {
  const int32_t status = s->system.Status, data = s->system.StatusData;
  QvRunRegion(
      s, [s]() { QvSaveStep(s, true); }, [](const QvException_Signal&, int) {});
  s->system.Status = status;
  s->system.StatusData = data;
}

// The thread's arena: at the caller's address when one is given, else anywhere. The state record
// lives outside the arena, on the process heap.
QvPoolState* MakeArena(const char* pMemoryAddr, uint32_t controlFlags) {
  void* mem = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QvPoolState));
  if (!mem) return nullptr;
  auto* ps = static_cast<QvPoolState*>(mem);
  uint32_t bytes = kQvArenaDefaultBytes;
  if (sizeof(void*) == 4 && (controlFlags & QvCF_EXCLUDE_OPRA)) bytes = kQvArenaSmallBytes;
  const uintptr_t wanted = pMemoryAddr ? reinterpret_cast<uintptr_t>(pMemoryAddr) : ~uintptr_t(0);
  if (!QvArenaReserve(ps, wanted, bytes)) {
    HeapFree(GetProcessHeap(), 0, mem);
    return nullptr;
  }
  return ps;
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
  g_QvS0Decoder = nullptr;
  QvWinSetThreadSession(nullptr);
}

int ProcessTape(const char* name, const char* pMemoryAddr, uint32_t controlFlags, int32_t userData,
                YarmicCallback callback) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  QvExceptionHandler::DropFrames(h);

  const uint8_t cacheNumber = name[0] ? QvWinCacheNumber(name) : 0;
  const bool live = name[0] == '\0' || cacheNumber != 0;
  const uint32_t first = live ? 0 : FirstWord(name);
  if (first >= kOldStateFirst && first <= kOldStateLast) return QvAPIERR_BAD_PARAMETERS;

  QvApiLock();
  int result = QvAPIERR_INITIALIZE_MEMORY_FAILED;
  QvSOD* s = nullptr;
  QvPoolState* ps = nullptr;
  QvRunEntry entry{};
  bool registered = false;
  bool resumed = false;
  try {
    if (first == kQvWinStateMagic || first == kSavedState) {
      // A Windows state file; the older layout (also the Linux saved-state format) is refused.
      result = QvWinLoadStateFile(name, first, &s);
      if (s) {
        ps = QvWinThreadPool();
        resumed = true;
        s->controlFlags = controlFlags;
        s->localReader.controlFlags = controlFlags;
        s->system.UserData = userData;
      }
    } else if ((ps = MakeArena(pMemoryAddr, controlFlags)) != nullptr) {
      QvWinSetThreadPool(ps);
      if (void* mem = QvArenaAlloc(ps, sizeof(QvSOD))) {
        s = static_cast<QvSOD*>(mem);
        QvSessionConstruct(s, nullptr, name, controlFlags, userData);
      }
    }
    if (s) {
      g_QvS0Decoder = s;
      QvWinSetThreadSession(s);
      registered = QvRunRegister(&g_QvWin.runs, &entry, s);
    }
    QvApiUnlock();
    if (s && !registered) result = QvAPIERR_INITIALIZE_MEMORY_FAILED;
    if (s && registered) {
      result = QvAPIERR_EXCEPTION;
      s->callback = callback;
      std::memset(s->specialChannels, 0, sizeof s->specialChannels);
      result = live ? QvWinRunTapeCache(s, &entry, cacheNumber) : RunLoops(s, &entry, resumed ? 0 : 1);
      // A run that ends on an error status lost its frame boundary: nothing was stopped by the
      // callback, the tape was not completed.
      if (result != QvAPIERR_OPEN_TAPE_FILE_FAILED && s->system.Status == QvCORESTATUS_ERROR)
        result = QvAPIERR_EXCEPTION;
      FinalSaveStep(s);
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
  g_QvS0Decoder = nullptr;
  QvWinSetThreadSession(nullptr);
  FreeArena(ps);
  QvApiReleaseOwnHolds();
  return result;
}

}  // namespace

extern "C" int QV_STDCALL sYarmicProcessTape(const char* pszFilename, const char* pMemoryAddr,
                                             unsigned int controlFlags, int UserData, YarmicCallback callbackFunction) {
  // One run per thread: a call from inside a run (its callback) leaves the running tape alone.
  if (QvWinThreadSession() || QvWinThreadPool() || g_QvS0Decoder) return QvAPIERR_BAD_PARAMETERS;
  if (!callbackFunction) return QvAPIERR_BAD_PARAMETERS;
  const char* name = pszFilename ? pszFilename : "";
  if (!QvSessionNameFits(name)) return QvAPIERR_BAD_PARAMETERS;
  try {
    return ProcessTape(name, pMemoryAddr, controlFlags, UserData, callbackFunction);
  } catch (...) {
    QvApiReleaseOwnHolds();
    return QvAPIERR_EXCEPTION;
  }
}
