// What every platform's sYarmicProcessTape does the same way (see QvRunStart.h).
#include "decoder/core/run/QvRunStart.h"

#include <cstddef>

#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"

int QvRunCheckArguments(const char* pszFilename, YarmicCallback callback, bool threadBusy, const char** name) {
  // One run per thread: a call from inside a run (its callback) leaves the running tape alone.
  if (threadBusy || !callback) return QvAPIERR_BAD_PARAMETERS;
  const char* n = pszFilename ? pszFilename : "";
  if (!QvSessionNameFits(n)) return QvAPIERR_BAD_PARAMETERS;
  *name = n;
  return 0;
}

uint32_t QvRunFirstWord(const char* path) {
  if (!path || path[0] == '\0') return 0;
  unsigned char head[4] = {};
  const QvFileHandle fd = QvOpenTapeFile(path);
  if (fd == kQvNoFile) return 0;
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

void QvRunFinalSaveStep(QvSOD* s) {
  const int32_t status = s->system.Status, data = s->system.StatusData;
  QvRunRegion(
      s, [s]() { QvSaveStep(s, true); }, [](const QvException_Signal&, int) {});
  s->system.Status = status;
  s->system.StatusData = data;
}
