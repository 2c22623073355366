// The run's shared tape cache in the Windows DLLs. The Windows builds read the cache through
// named kernel objects, not through the shared pool of libqv.so; until their client is here, no
// cache can be opened: a run whose name selects one (or an empty name) ends with -4, and no run
// is ever attached to a cache.
#include "decoder/core/channel/QvSession.h"
#include "decoder/windows/dll/QvWinDll.h"
#include "YarmicAPI.h"

bool QvCacheAttached(const QvSOD*) { return false; }

void QvCacheSignalObservers(QvSOD*) {}

int QvWinRunTapeCache(QvSOD*, QvRunEntry*, uint8_t) { return QvAPIERR_OPEN_TAPE_FILE_FAILED; }
