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

// The tape file of a resumed run: the recorded path (or the file name a live run kept behind it),
// else the archive folder with the tape's file name. True with the candidate in `candidate` when
// one is the session's tape (a check by path); *finished tells whether it holds the whole tape.
bool FindTapeFile(const QvSOD* s, char (&candidate)[QvSOD_PATH], QvTapeRefusal* refusal, bool* finished) {
  std::snprintf(candidate, sizeof candidate, "%s", s->tapePath[0] != '\0' ? s->tapePath : s->tapePath + 1);
  if (candidate[0] != '\0' && QvCheckSavedTape(s, candidate, refusal, finished)) return true;
  const char* slash = std::strrchr(candidate, '/');
  const char* base = slash ? slash + 1 : candidate;
  char archived[QvSOD_PATH];
  const int n = std::snprintf(archived, sizeof archived, "%s%s", g_archiveFolder, base);
  if (base[0] != '\0' && n > 0 && static_cast<size_t>(n) < sizeof archived && Exists(archived) &&
      QvCheckSavedTape(s, archived, refusal, finished)) {
    std::memcpy(candidate, archived, sizeof candidate);
    return true;
  }
  return false;
}

// Whether the feed's shared tape cache is there: its writer runs, or died and left it (a feed that
// is being started again: the live loop waits for it, reporting, as every live run does).
bool FeedServes(const char* feed) {
  bool serves = false;
  QvSystemAllocScope scope;  // the reader is no part of the run's heap
  if (void* mem = std::calloc(1, sizeof(QvSTC_Reader))) {
    QvSTC_Reader* reader = new (mem) QvSTC_Reader();
    // An open that fails for another reason than a missing cache (a maintenance mutex held for
    // the moment, no free reader slot, a full user table) finds a feed there: the live loop waits
    // for it and reports, as for any live run.
    const int c = reader->Open(feed);
    serves = c != QvSTC_NO_CACHE;
    if (c == QvSTC_OK) reader->Close();
    reader->~QvSTC_Reader();
    std::free(mem);
  }
  return serves;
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
  char candidate[QvSOD_PATH];
  bool finished = false;
  bool found = FindTapeFile(s, candidate, &first, &finished);
  // A live run's state. Its tape's file, when it holds the whole tape, is all there is of the
  // tape: the run goes on from it whatever the feed serves now (the next day's tape, nothing
  // yet, or no feed at all). Else the feed's cache, when there is one (its writer running, or
  // dead and to be started again): the live loop goes on from the saved position while the cache
  // holds the state's tape, and hands the run back when it holds another one, as it hands back
  // any live run: the tape's file is then all there is of the tape.
  if (s->feedName[0] != '\0' && s->tapePath[0] == '\0' && !(found && finished) && FeedServes(s->feedName)) {
    QvLiveHandBack back{};
    const int r = RunTapeCache(s, 0, &back);
    return back.handedBack ? QvRunHandedBackLive(s, back.reason) : r;
  }
  // One ERROR status that names the tape file and why it cannot be resumed (a state of a live run
  // without its feed and without a tape file names the feed).
  if (!found) return QvRefuseResumedTape(s, first);
  std::memcpy(s->tapePath, candidate, sizeof s->tapePath);
  s->system.pQvAStatus = nullptr;
  const int r = RunSavedTape(s, &first);
  return r == QvAPIERR_OPEN_TAPE_FILE_FAILED ? QvRefuseResumedTape(s, first) : r;
}

int QvRunHandedBackLive(QvSOD* s, const char* feedReason) {
  // The feed's cache holds another tape than the run's: the run's tape file is all there is of
  // its tape now. It goes on from there only when the file holds the tape whole (its closing block
  // included): no feed writes the rest of it any more, and a file that lacks its end would be
  // waited on for good.
  s->readerRecord = &s->localReader;
  QvTapeRefusal refusal{};
  char candidate[QvSOD_PATH];
  bool finished = false;
  const bool found = FindTapeFile(s, candidate, &refusal, &finished);
  if (!found) return QvRefuseResumedTape(s, refusal, feedReason);
  if (!finished) {
    refusal = QvTapeRefusal{};
    std::snprintf(refusal.path, sizeof refusal.path, "%s", candidate);
    refusal.reason = "the file does not hold the tape's end";
    refusal.fileThere = true;
    return QvRefuseResumedTape(s, refusal, feedReason);
  }
  std::memcpy(s->tapePath, candidate, sizeof s->tapePath);
  s->system.pQvAStatus = nullptr;
  const int r = RunSavedTape(s, &refusal);
  return r == QvAPIERR_OPEN_TAPE_FILE_FAILED ? QvRefuseResumedTape(s, refusal, feedReason) : r;
}
