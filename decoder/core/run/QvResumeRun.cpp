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
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/platform/QvFile.h"
#include "decoder/memory/QvNew.h"
#include "decoder/shared/QvSTC_Reader.h"

namespace {

constexpr char kDefaultArchive[] = "/home/YarmicArchive/";
char g_archiveFolder[QvSOD_PATH] = "/home/YarmicArchive/";

bool Exists(const char* path) { return path[0] != '\0' && QvPathIsRegularFile(path); }

// The first tape file the search found wanting, and why: what the run's refusal names.
struct Refusal {
  char path[QvSOD_PATH];
  const char* reason;
};

// Why the file at `path` is not the tape the state was saved from, or null when it is: a regular
// file that reaches the saved position and whose header gives the saved tape date and permission
// set.
const char* NotTheSavedTape(const QvSOD* s, const char* path) {
  const char* why = nullptr;
  const QvFileHandle fd = QvOpenTapeFile(path, &why);
  if (fd == kQvNoFile) return QvPathExists(path) ? (why ? why : "cannot be opened") : "tape not found";
  const char* reason = nullptr;
  uint64_t size = 0;
  const uint64_t position = uint64_t(s->blockNumber) * QV_TAPE_BLOCK_SIZE + s->blockOffset;
  if (!QvFileInfo(fd, &size, nullptr)) {
    reason = "cannot be read";
  } else if (size < position) {
    reason = "the tape ends before the saved position";
  } else if (s->tapeInfo.HeaderLength != 0) {
    // From the system allocator: nothing of the check lives in the run's heap.
    uint8_t* head = static_cast<uint8_t*>(std::calloc(1, QV_TAPE_HEADER_MAX));
    uint64_t got = 0;
    while (head && got < QV_TAPE_HEADER_MAX) {
      const int64_t n = QvFileReadAt(fd, head + got, QV_TAPE_HEADER_MAX - got, got);
      if (n <= 0) break;
      got += uint64_t(n);
    }
    QvTapeInfo info;
    QvTapeInfo_Init(&info);
    uint32_t error = 0;
    if (!head || QvReadTapeHeader(head, got, &info, &error) == 0)
      reason = "no sound tape header";
    else if (info.TapeDate != s->tapeDate)
      reason = "another tape date than the state's";
    else if (info.PermissionSetNumber != s->permissionSetNumber)
      reason = "another permission set than the state's";
    std::free(head);
  }
  QvFileClose(fd);
  return reason;
}

// True when the file at `path` is the saved tape; else the first such refusal is kept.
bool IsTheSavedTape(const QvSOD* s, const char* path, Refusal* first) {
  const char* reason = NotTheSavedTape(s, path);
  if (!reason) return true;
  if (!first->reason) {
    std::snprintf(first->path, sizeof first->path, "%s", path);
    first->reason = reason;
  }
  return false;
}

}  // namespace

void QvSetArchiveFolder(const char* folder) {
  std::snprintf(g_archiveFolder, sizeof g_archiveFolder, "%s", folder ? folder : kDefaultArchive);
}

int QvRunResumedTape(QvSOD* s) {
  // Every tape file is checked before its first message: a state resumes only the tape it was
  // saved from, never another tape at the same path nor a shorter one (which would be waited
  // on as a tape still being written).
  Refusal first{};
  if (s->tapePath[0] != '\0' && IsTheSavedTape(s, s->tapePath, &first)) {
    QvSaveNoteTape(s);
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
  bool found = candidate[0] != '\0' && IsTheSavedTape(s, candidate, &first);
  if (!found) {
    const char* slash = std::strrchr(candidate, '/');
    const char* base = slash ? slash + 1 : candidate;
    char archived[QvSOD_PATH];
    const int n = std::snprintf(archived, sizeof archived, "%s%s", g_archiveFolder, base);
    if (base[0] != '\0' && n > 0 && static_cast<size_t>(n) < sizeof archived && Exists(archived) &&
        IsTheSavedTape(s, archived, &first)) {
      std::memcpy(candidate, archived, sizeof candidate);
      found = true;
    }
  }
  if (!found) {
    // One ERROR status that names the tape file and why it cannot be resumed (a state of a live
    // run without its feed and without a tape file names the feed).
    char note[QvSOD_PATH + 96];
    if (first.reason)
      std::snprintf(note, sizeof note, "%s: %s", first.path, first.reason);
    else
      std::snprintf(note, sizeof note, "feed %s: no shared tape cache and no tape file", s->feedName);
    QvStatusDispatch(s, QvCORESTATUS_ERROR, uint32_t(QvAPIERR_OPEN_TAPE_FILE_FAILED), 0, true, note);
    return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  }
  std::memcpy(s->tapePath, candidate, sizeof s->tapePath);
  s->system.pQvAStatus = nullptr;
  QvSaveNoteTape(s);
  return QvFileLoop_Run(s, 0);
}
