// Saved states in the Windows DLLs: sYarmicSaveState's back end and the save step write the
// run's arena pool as a Windows state file (QvStateFile.h); a run named by such a file loads it
// into a new arena, moves the session's pointers and reattaches the session to this thread and
// process. What a save may write, its partial files and their clean-up follow the rules the Linux
// library keeps (decoder/core/state/QvSaveTarget.h): a name that is the running tape is refused
// (-2 when asked for, an ERROR status at the next step), the bytes go to a partial file of the
// save's own and take the final name only when whole.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/state/QvSaveTarget.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/windows/QvArenaPool.h"
#include "decoder/windows/QvStateFile.h"
#include "decoder/windows/QvWinNames.h"
#include "decoder/windows/QvStateFileIo.h"
#include "decoder/windows/dll/QvWinDll.h"
#include "decoder/windows/win32/QvWinHeap.h"
#include "decoder/windows/win32/QvWinLayer.h"

namespace {

// The save of the run on this thread (one run per thread; requests come from its callbacks).
QV_THREAD_LOCAL(QvWinSave, t_save);
// What the callback asked for in the ERROR status before a save's last report (QvSaveErrorReport):
// acted on once that report is out.
QV_THREAD_LOCAL(int, t_asked);

void SavingReport(void* context, int32_t data) {
  QvSOD* s = static_cast<QvSOD*>(context);
  if (data == QvCSSAVESTATE_CAPTURE) return QvSaveReportCapture(s);
  const int asked = QV_TLS(t_asked);
  QV_TLS(t_asked) = 0;
  QvStatusDispatch(s, QvCORESTATUS_SAVING_STATE, static_cast<uint32_t>(data), 0, true);
  QvSaveActOn(s, asked);
}

// Always followed by the save's last report.
void ErrorReport(void* context, const char* note) {
  QV_TLS(t_asked) = QvSaveErrorReport(static_cast<QvSOD*>(context), note);
}

const char* Refusal(void* context, const char* name) {
  return QvSaveTargetRefusal(static_cast<const QvSOD*>(context), name);
}

bool PartName(void*, const char* name, uint32_t attempt, char* out, size_t size) {
  return attempt < kQvSavePartAttempts && QvSavePartName(name, attempt, out, size);
}

void Sweep(void*, const char* name) { QvSaveRemoveAbandonedParts(name); }

// The option table of a session saved without one, made in the loaded arena.
bool QvNewOptionTableIn(QvPoolState* ps, QvSOD* s) {
  QvWinSetThreadPool(ps);
  const bool made = QvNewOptionTable(s);
  QvWinSetThreadPool(nullptr);
  return made;
}

}  // namespace

uint64_t QvSessionLayoutFingerprint() {
  // The state file holds the arena pool's state.
  return QvSessionFingerprint({sizeof(QvPoolState)}, {}, __DATE__ " " __TIME__);
}

int QvSaveStateRequest(QvSOD* s, const char* name, uint32_t controlFlags) {
  if (!(controlFlags & QvSAVESTATE_CANCEL) && name != nullptr && QvSaveRefuseLongName(s, name))
    return QvAPIERR_BAD_PARAMETERS;
  if (!(controlFlags & QvSAVESTATE_CANCEL) && name != nullptr && QV_TLS(t_save).state == kQvWinSaveIdle &&
      QvSaveRefuseRunningTape(s, name))
    return QvAPIERR_BAD_PARAMETERS;
  return QvWinSaveRequest(&QV_TLS(t_save), name, controlFlags);
}

void QvSaveStep(QvSOD* s, QvSaveTurn turn) {
  QvSaveSayRefusedRequest(s);
  QvWinSave& save = QV_TLS(t_save);
  // A capture whose CAPTURE report a stop or restart left was never taken (a cancel in that
  // report cleared the name: such a save reports nothing more).
  if (QvSaveCaptureCutShort(s) && save.state == kQvWinSaveIdle && save.name[0] != '\0') QvSaveReportNotTaken(s);
  if (save.state == kQvWinSaveIdle) return;
  if (save.state == kQvWinSaveOnePass || save.state == kQvWinSaveGradual) {
    switch (QvSaveRequestAt(s, turn)) {
      case QvSaveRequestFate::kCapture:
        break;
      case QvSaveRequestFate::kWait:
        return;
      case QvSaveRequestFate::kDrop:
        save.state = kQvWinSaveIdle;
        QvSaveReportNotTaken(s);
        return;
    }
  }
  QvPoolState* ps = QvWinThreadPool();
  if (!ps) return;
  s->layoutFingerprint = QvSessionLayoutFingerprint();
  QvWinSaveHost host{};
  host.report = &SavingReport;
  host.context = s;
  host.pool = ps;
  host.session = s;
  host.header = {s->tapeDate, s->system.qvTime.MsOfDay, s->permissionSetNumber};
  host.ops = QvStateFileSystemOps();
  host.partName = &PartName;
  host.sweep = &Sweep;
  host.refusal = &Refusal;
  host.error = &ErrorReport;
  QV_TLS(t_asked) = 0;
  QvWinSaveStep(&save, host, turn == QvSaveTurn::kWait || turn == QvSaveTurn::kRunEnd);
}

int QvWinLoadStateFile(const char* path, uint32_t firstWord, QvSOD** out, uint64_t* bytes, int64_t* delta) {
  *out = nullptr;
  *bytes = 0;
  *delta = 0;
  QV_TLS(t_save) = QvWinSave{};
  if (firstWord != kQvWinStateMagic) return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  void* mem = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QvPoolState));
  if (!mem) return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  auto* ps = static_cast<QvPoolState*>(mem);
  QvWinForgetShortfalls();
  QvWinStateLoaded loaded{};
  if (!QvWinStateLoadFile(path, ps, &loaded)) {
    HeapFree(GetProcessHeap(), 0, mem);
    return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  }
  const uint8_t* low = ps->arenaBase;
  const uint8_t* high = ps->arenaBase + ps->arenaSize;
  auto* s = static_cast<QvSOD*>(loaded.session);
  const auto* sb = reinterpret_cast<const uint8_t*>(s);
  // The session must lie whole inside the arena, written by this very build.
  const bool fits = s && sb >= low && sb < high && sizeof(QvSOD) <= size_t(high - sb) &&
                    reinterpret_cast<uintptr_t>(s) % alignof(QvSOD) == 0 &&
                    s->layoutFingerprint == QvSessionLayoutFingerprint();
  // Fixed items of the arena sit at multiples of their (even) size: records are 2-aligned at least.
  QvRelocator r(loaded.delta, low, high, 2);
  if (!fits || !QvSessionRelocate(s, r) || (s->optionTable == nullptr && !QvNewOptionTableIn(ps, s))) {
    QvArenaDestroy(ps);
    HeapFree(GetProcessHeap(), 0, mem);
    return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  }
  QvWinSetThreadPool(ps);
  // The block position as the saving version wrote it.
  QvWinFixBlockPosition(static_cast<uint32_t>(s->system.DLLVersion), &s->blockNumber, &s->blockOffset);

  // Reattach to this thread, run and process (the run driver sets the control flags); the
  // option table was made above, in the loaded arena.
  QvSessionReattach(s, nullptr, nullptr, nullptr, false);
  // The tape is noted again when the resumed run opens it.
  QvSaveNoteTapeIdentity(s, nullptr);
  s->saveRefused = 0;
  *out = s;
  *bytes = loaded.bytes;
  *delta = loaded.delta;
  return 0;
}
