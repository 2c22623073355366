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
#include "decoder/core/run/QvTapeCheck.h"
#include "decoder/core/state/QvSaveState.h"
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

namespace {

// Runs the file loop on the session's tape path from the saved position, the tape checked on the
// file the loop opens (QvSessionFileHost::CheckSavedTape): -4, with the path and the reason noted
// in *refusal, when it is not the session's tape or cannot be opened.
int RunSavedTape(QvSOD* s, QvTapeRefusal* refusal) {
  QvSaveNoteTape(s);
  QvSessionFileHost host(s);
  host.CheckSavedTape(refusal);
  return QvFileLoop_RunSession(s, 0, host);
}

}  // namespace

int QvRunResumedTape(QvSOD* s) {
  // Every tape file is checked before its first message: a state resumes only the tape it was
  // saved from, never another tape at the same path nor a shorter one (which would be waited
  // on as a tape still being written). The file that decides is the one the loop opens and
  // reads; the checks by path below only choose the candidate.
  QvTapeRefusal first{};
  if (s->tapePath[0] != '\0') {
    const int r = RunSavedTape(s, &first);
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
  bool found = candidate[0] != '\0' && QvCheckSavedTape(s, candidate, &first);
  if (!found) {
    const char* slash = std::strrchr(candidate, '/');
    const char* base = slash ? slash + 1 : candidate;
    char archived[QvSOD_PATH];
    const int n = std::snprintf(archived, sizeof archived, "%s%s", g_archiveFolder, base);
    if (base[0] != '\0' && n > 0 && static_cast<size_t>(n) < sizeof archived && Exists(archived) &&
        QvCheckSavedTape(s, archived, &first)) {
      std::memcpy(candidate, archived, sizeof candidate);
      found = true;
    }
  }
  // One ERROR status that names the tape file and why it cannot be resumed (a state of a live run
  // without its feed and without a tape file names the feed).
  if (!found) return QvRefuseResumedTape(s, first);
  std::memcpy(s->tapePath, candidate, sizeof s->tapePath);
  s->system.pQvAStatus = nullptr;
  const int r = RunSavedTape(s, &first);
  return r == QvAPIERR_OPEN_TAPE_FILE_FAILED ? QvRefuseResumedTape(s, first) : r;
}
