// The tape search of a resumed run: the recorded tape file, the shared tape cache of the recorded
// feed, then the archive folder.
#include "decoder/core/run/QvResumeRun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvFileLoop.h"
#include "decoder/core/run/QvLiveLoop.h"
#include "decoder/platform/QvFile.h"
#include "decoder/memory/QvNew.h"
#include "decoder/shared/QvSTC_Reader.h"

namespace {

constexpr char kDefaultArchive[] = "/home/YarmicArchive/";
char g_archiveFolder[QvSOD_PATH] = "/home/YarmicArchive/";

bool Exists(const char* path) { return path[0] != '\0' && QvPathIsRegularFile(path); }

}  // namespace

void QvSetArchiveFolder(const char* folder) {
  std::snprintf(g_archiveFolder, sizeof g_archiveFolder, "%s", folder ? folder : kDefaultArchive);
}

int QvRunResumedTape(QvSOD* s) {
  if (s->tapePath[0] != '\0') {
    const int r = QvFileLoop_Run(s, 0);
    if (r != QvAPIERR_OPEN_TAPE_FILE_FAILED) return r;
  }
  s->readerRecord = &s->localReader;
  // A live run's feed: when its shared tape cache opens here, the live loop goes on from the
  // saved position.
  if (s->feedName[0] != '\0') {
    bool opens = false;
    {
      QvSystemAllocScope scope;  // the reader is no part of the run's heap
      if (void* mem = std::calloc(1, sizeof(QvSTC_Reader))) {
        QvSTC_Reader* reader = new (mem) QvSTC_Reader();
        opens = reader->Open(s->feedName) == 0;
        if (opens) reader->Close();
        reader->~QvSTC_Reader();
        std::free(mem);
      }
    }
    if (opens && s->tapePath[0] == '\0') return RunTapeCache(s, 0);
  }
  // Else the tape file: the recorded path, or the file name a live run kept behind it.
  char candidate[QvSOD_PATH];
  std::snprintf(candidate, sizeof candidate, "%s", s->tapePath[0] != '\0' ? s->tapePath : s->tapePath + 1);
  if (!Exists(candidate)) {
    const char* slash = std::strrchr(candidate, '/');
    const char* base = slash ? slash + 1 : candidate;
    char archived[QvSOD_PATH];
    const int n = std::snprintf(archived, sizeof archived, "%s%s", g_archiveFolder, base);
    if (base[0] != '\0' && n > 0 && static_cast<size_t>(n) < sizeof archived && Exists(archived))
      std::memcpy(candidate, archived, sizeof candidate);
  }
  if (!Exists(candidate)) return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  std::memcpy(s->tapePath, candidate, sizeof s->tapePath);
  s->system.pQvAStatus = nullptr;
  return QvFileLoop_Run(s, 0);
}
