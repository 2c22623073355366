// Saved states in the Windows DLLs. The Windows builds write and load their own state files (the
// arena pool's image, not libqv.so's heap image); until they are here, sYarmicSaveState answers
// that it is not supported, the save step has nothing to do, and a run named by a state file
// cannot be made (-5).
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/windows/dll/QvWinDll.h"
#include "YarmicAPI.h"

int QvSaveStateRequest(QvSOD*, const char*, uint32_t) { return QvAPIERR_NOT_SUPPORTED; }

void QvSaveStep(QvSOD*, bool) {}

int QvWinLoadStateFile(const char*, uint32_t, QvSOD** out) {
  *out = nullptr;
  return QvAPIERR_INITIALIZE_MEMORY_FAILED;
}
