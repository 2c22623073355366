// What every platform's sYarmicProcessTape does the same way (see QvRunStart.h).
#include "decoder/core/run/QvRunStart.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"

namespace {

// The one status a run refused before it has a session reports: QvCORESTATUS_ERROR with the
// refusal's code as StatusData, its text ending in the reason ("Error,4294967294,0,<why>"), in
// records of its own (no tape: dates, clock and texts empty). The callback's result changes
// nothing: the run is refused either way.
void ReportRefusal(YarmicCallback callback, int32_t userData, int32_t code, const char* why) {
  YarmicSystem system;
  YarmicMessage message;
  std::memset(&system, 0, sizeof system);
  std::memset(&message, 0, sizeof message);
  struct {
    QvString string;
    char tail[8];
  } empty;
  std::memset(&empty, 0, sizeof empty);
  char text[QvSOD_STATUS_TEXT];
  std::snprintf(text, sizeof text, "Error,%u,0,%s", static_cast<uint32_t>(code), why);
  char none[1] = {'\0'};
  system.UserData = userData;
  system.DLLVersion = static_cast<int32_t>(g_QvSystemVersion);
  system.Status = QvCORESTATUS_ERROR;
  system.StatusData = code;
  system.StatusDisplay = text;
  system.TapeDisplay = none;
  system.PermissionSet = none;
  system.Module = g_QvModuleValue;
  message.MessageType = QvMSG_STATUS;
  message.coreHeader.pqvStringSymbol = &empty.string;
  try {
    (void)callback(&system, &message);
  } catch (...) {
    // A callback's own C++ exception does not leave the library.
  }
}

}  // namespace

int QvRunCheckArguments(const char* pszFilename, YarmicCallback callback, int32_t userData, bool threadBusy,
                        const char** name) {
  // One run per thread: a call from inside a run (its callback) leaves the running tape alone.
  if (threadBusy || !callback) return QvAPIERR_BAD_PARAMETERS;
  const char* n = pszFilename ? pszFilename : "";
  if (!QvSessionNameFits(n)) {
    ReportRefusal(callback, userData, QvAPIERR_BAD_PARAMETERS,
                  QvSessionNameIsPath(n) ? "path longer than 259 characters" : "feed name longer than 63 characters");
    return QvAPIERR_BAD_PARAMETERS;
  }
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
  // Its reports are no clock callbacks, also after a stop asked for in one (which left the clock
  // callback's interval standing).
  s->system.ClockUpdateInterval = QvCLOCK_NOCHANGE;
  // A stop asked for in one of the step's reports leaves the step there: it runs again for what
  // is left (each turn of it ends one report's business first: a refused request said, a save's
  // last report out), so every save still ends with its own last report.
  for (int turn = 0; turn < 4; ++turn) {
    s->system.Status = status;  // each turn sees the run's end as it was
    s->system.StatusData = data;
    const bool done = QvRunRegion(
        s,
        [s]() {
          QvSaveStep(s, QvSaveTurn::kRunEnd);
          return true;
        },
        [](const QvException_Signal&, int) { return false; });
    if (done) break;
  }
  s->system.Status = status;
  s->system.StatusData = data;
}

bool QvRunIsUnfinishedStateFile(const char* path, uint32_t magicWord) {
  if (path == nullptr || path[0] == '\0') return false;
  const QvFileHandle fd = QvOpenTapeFile(path);
  if (fd == kQvNoFile) return false;
  uint64_t size = 0;
  const bool known = QvFileInfo(fd, &size, nullptr);
  uint8_t head[4] = {};
  int64_t got = 0;
  if (known && size < sizeof head) got = QvFileReadAt(fd, head, size, 0);
  QvFileClose(fd);
  if (!known || size >= QV_TAPE_MIN_FILE_SIZE || got < 0) return false;
  if (size < sizeof head && got > 0) {
    uint8_t magic[4];
    for (int i = 0; i < 4; ++i) magic[i] = static_cast<uint8_t>(magicWord >> (8 * i));
    if (std::memcmp(head, magic, static_cast<size_t>(got)) == 0) return true;
  }
  auto endsWith = [path](const char* tail) {
    const size_t n = std::strlen(path), t = std::strlen(tail);
    if (n < t) return false;
    for (size_t i = 0; i < t; ++i) {
      char c = path[n - t + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != tail[i]) return false;
    }
    return true;
  };
  return endsWith(".qvs") || endsWith(".part");
}
