// sYarmicProcessTape: runs one whole tape on the calling thread. Builds the thread's heap and
// decoder session, runs the tape loop inside an outer handler frame, and tears everything down
// again before it returns.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "YarmicAPI.h"
#include "decoder/memory/QvNew.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"
#include "decoder/core/run/QvFileLoop.h"
#include "decoder/core/run/QvLiveLoop.h"
#include "decoder/core/run/QvResumeRun.h"
#include "decoder/core/run/QvRunStart.h"
#include "decoder/core/state/QvSaveState.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kSavedState = 0xFEEDC02Eu;

// Runs the loop that fits the session inside the driver's outer frame. A stop or restart that
// escapes the loop (or arrives before the loop has its own frame) lands here.
int RunLoops(QvSOD* s) {
  return QvRunRegion(
      s,
      [s]() -> int {
        if (s->tapePath[0] != '\0') {
          QvSaveNoteTape(s);
          return QvFileLoop_Run(s, 1);
        }
        // A feed name (or none: the pool's access server) runs the live loop over the shared
        // tape cache. A cache that holds another tape than the run's hands the run back: it goes
        // on from its tape's file.
        QvLiveHandBack back{};
        const int r = RunTapeCache(s, 1, &back);
        return back.handedBack ? QvRunHandedBackLive(s, back.reason) : r;
      },
      [s](const QvException_Signal&, int) -> int {
        return s->system.Status == -1 ? s->system.StatusData : int(QvAPIERR_EXCEPTION);
      });
}

// The resumed run: LOADED_STATE (file size, delta) before anything else, then the tape search.
// A stop or restart asked for in that report ends the run at once with the StatusData it left.
int RunResumed(QvSOD* s, uint64_t fileLength, int64_t delta) {
  return QvRunRegion(
      s,
      [s, fileLength, delta]() -> int {
        QvStatusDispatch(s, QvCORESTATUS_LOADED_STATE, static_cast<uint32_t>(fileLength),
                         static_cast<uint32_t>(static_cast<uint64_t>(delta)), true);
        return QvRunResumedTape(s);
      },
      [s](const QvException_Signal&, int) -> int {
        const int32_t st = s->system.Status;
        return st == -1 || st == QvCORESTATUS_RESTARTING_TAPE ? s->system.StatusData : int(QvAPIERR_EXCEPTION);
      });
}

// True when the session's tables can be left to the release of its heap: the heap is the run's,
// freed right after (FreeHeap), and the tables were allocated from it. They are when the
// allocation operators route to the run heap (the library); a program that links the decoder
// directly allocates them from the system, and they are freed one by one as always.
bool TablesGoWithTheHeap(QvSOD* s, QvNew* heap) {
  if (heap == nullptr || heap != g_QvNew) return false;
  void* probe = ::operator new(1, std::nothrow);
  const bool routed = probe != nullptr && heap->Contains(probe);
  ::operator delete(probe);
  if (!routed) return false;
  if (s->optionTable && !heap->Contains(s->optionTable)) return false;
  for (QvListedExchange* lx : s->listedExchanges)
    if (lx && !heap->Contains(lx)) return false;
  return true;
}

// Destroys the session under the API lock inside a frame that swallows any fault.
void DestroySession(QvSOD* s) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  QvApiLock();
  QvRegion(
      h, &QvDecideHandled, 0, nullptr,
      [s]() {
        QvUnregisterSession(s);
        QvNew* heap = s->heap;
        QvSessionDestroy(s, TablesGoWithTheHeap(s, heap));
        QvNew::Free(heap, s);
      },
      [](const QvException_Signal&, int) {});
  QV_TLS(g_QvS0Decoder) = nullptr;
}

// Builds the heap for a new run. Returns null (and leaves no slot set) when it cannot.
QvNew* MakeHeap(const char* pMemoryAddr, uint32_t controlFlags) {
  QvNew* heap = QvNew::Create();  // zero-filled, defaults, from the system allocator
  if (!heap) return nullptr;
  g_QvNew = heap;
  const uint32_t blocks = (controlFlags & QvCF_EXCLUDE_OPRA) ? QvNEW_RUN_BLOCKS_NO_OPRA : QvNEW_RUN_BLOCKS;
  const uint64_t address =
      pMemoryAddr ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pMemoryAddr)) : QvNEW_RUN_ADDRESS;
  heap->m_config = QvNewRunConfiguration(blocks, address);
  g_AllocQvNew = heap;
  if (!QvNew::Init(heap, heap->m_config.DesiredVMBlocks, heap->m_config.DesiredVMAddress, heap->m_config.NUMANode)) {
    QvNew::Destroy(heap);
    g_QvNew = nullptr;
    g_AllocQvNew = nullptr;
    return nullptr;
  }
  return heap;
}

void FreeHeap() {
  QvNew* heap = g_QvNew;
  if (!heap) return;
  QvNew::Shutdown(heap);
  QvNew::Destroy(heap);
  g_QvNew = nullptr;
  g_AllocQvNew = nullptr;
}

int ProcessTape(const char* name, const char* pMemoryAddr, uint32_t controlFlags, int32_t userData,
                YarmicCallback callback) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  QvExceptionHandler::DropFrames(h);
  QvApiLock();

  const uint32_t first = QvRunFirstWord(name);
  if (QvRunIsOlderStateFormat(first)) {
    QvApiUnlock();
    return QvAPIERR_BAD_PARAMETERS;
  }

  int result = QvAPIERR_INITIALIZE_MEMORY_FAILED;
  QvSOD* s = nullptr;
  bool resumed = false;
  uint64_t fileLength = 0;
  int64_t delta = 0;
  try {
    // A saved state still too short to be read is refused as a state, never waited on as a tape.
    if (first == kSavedState || QvRunIsUnfinishedStateFile(name, kSavedState)) {
      const uint64_t wanted = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pMemoryAddr));
      if (QvResumeSession(name, wanted, controlFlags, userData, &s, &fileLength, &delta) == 0) {
        resumed = true;
        QV_TLS(g_QvS0Decoder) = s;
        QvRegisterSession(s);
      }
    } else if (QvNew* heap = MakeHeap(pMemoryAddr, controlFlags)) {
      void* mem = QvNew::Alloc(heap, sizeof(QvSOD));
      if (mem) {
        s = static_cast<QvSOD*>(mem);
        QvSessionConstruct(s, heap, name, controlFlags, userData);
        QV_TLS(g_QvS0Decoder) = s;
        QvRegisterSession(s);
      }
    }
    if (s) {
      QvApiUnlock();
      result = QvAPIERR_EXCEPTION;
      s->callback = callback;
      if (resumed) {
        result = RunResumed(s, fileLength, delta);
      } else {
        std::memset(s->specialChannels, 0, sizeof s->specialChannels);
        result = RunLoops(s);
      }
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

  try {
    if (s) DestroySession(s);
  } catch (...) {
    QvExceptionHandler::DropFrames(h);
  }
  QV_TLS(g_QvS0Decoder) = nullptr;
  QV_TLS(g_STC) = nullptr;
  try {
    FreeHeap();
  } catch (...) {
    g_QvNew = nullptr;
    g_AllocQvNew = nullptr;
  }
  QvApiReleaseOwnHolds();
  return result;
}

}  // namespace

QV_EXPORT int sYarmicProcessTape(const char* pszFilename, const char* pMemoryAddr, unsigned int controlFlags,
                                 int UserData, YarmicCallback callbackFunction) {
  const char* name = nullptr;
  const bool busy = QV_TLS(g_QvS0Decoder) || g_QvNew;
  if (const int refused = QvRunCheckArguments(pszFilename, callbackFunction, UserData, busy, &name)) return refused;
  try {
    return ProcessTape(name, pMemoryAddr, controlFlags, UserData, callbackFunction);
  } catch (...) {
    QvApiReleaseOwnHolds();
    return QvAPIERR_EXCEPTION;
  }
}
