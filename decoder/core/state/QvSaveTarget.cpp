// Where a save may write and its partial files (see QvSaveTarget.h).
#include "decoder/core/state/QvSaveTarget.h"

#include <cstdio>
#include <cstring>

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/platform/QvThread.h"

void QvSaveNoteTapeIdentity(QvSOD* s, const QvFileIdentity* id) {
  s->tapeNoted = id != nullptr;
  s->tapeDevice = id ? id->device : 0;
  s->tapeFile = id ? id->file : 0;
}

namespace {

// The identity of the tape file the run reads: noted when it was opened, or, for a live run, the
// tape file the shared tape cache names (kept behind the path's empty first character).
bool RunningTape(const QvSOD* s, QvFileIdentity* id) {
  if (s->tapeNoted) {
    id->device = s->tapeDevice;
    id->file = s->tapeFile;
    return true;
  }
  return s->tapePath[0] == '\0' && s->tapePath[1] != '\0' && QvPathIdentity(s->tapePath + 1, id);
}

// The folder part of a path (with its last separator; empty for the current folder) and where its
// last part begins.
size_t FolderLength(const char* path) {
  size_t n = 0;
  for (size_t i = 0; path[i] != '\0'; ++i)
    if (QvIsPathSeparator(path[i])) n = i + 1;
  return n;
}

// A partial file name whose last part would be longer than its folder takes is shortened: the
// last part of the state file name is cut, and a mark follows it: '~' and 16 hexadecimal digits
// of a hash of the whole last part, which tells the partial files of this name from those of
// another long name that begins alike.
constexpr size_t kMarkLength = 17;

void MarkOf(const char* base, size_t baseLength, char (&mark)[kMarkLength + 1]) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (size_t i = 0; i < baseLength; ++i) {
    h ^= static_cast<uint8_t>(base[i]);
    h *= 0x100000001b3ull;
  }
  std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(h));
}

// The pid of a partial file's ending ".<pid>.part" or ".<pid>.<n>.part"; 0 when it is none.
uint32_t EndingPid(const char* p) {
  auto number = [&p](uint64_t* v) {
    int digits = 0;
    *v = 0;
    for (; *p >= '0' && *p <= '9' && digits < 11; ++p, ++digits) *v = *v * 10 + static_cast<uint64_t>(*p - '0');
    return digits > 0;
  };
  if (*p != '.') return 0;
  ++p;
  uint64_t pid = 0, attempt = 0;
  if (!number(&pid) || pid == 0 || pid > UINT32_MAX) return 0;
  if (std::strcmp(p, ".part") == 0) return static_cast<uint32_t>(pid);
  if (*p != '.') return 0;
  ++p;
  if (!number(&attempt) || attempt == 0 || std::strcmp(p, ".part") != 0) return 0;
  return static_cast<uint32_t>(pid);
}

struct Sweep {
  const char* folder;  // with its last separator, "" for the current folder
  size_t folderLength;
  const char* base;
  size_t baseLength;
  char mark[kMarkLength + 1];
  uint32_t self;
};

// The pid of a partial file of the swept name: its entry "<base>.<pid>[.<n>].part", or
// "<cut><mark>.<pid>[.<n>].part" where <cut> begins <base> and is shorter; 0 when it is none.
uint32_t PartPid(const char* entry, const Sweep& w) {
  if (std::strncmp(entry, w.base, w.baseLength) == 0)
    if (const uint32_t pid = EndingPid(entry + w.baseLength)) return pid;
  // The mark's '~' is the entry's last: the ending holds none.
  const char* mark = std::strrchr(entry, '~');
  if (mark == nullptr) return 0;
  const size_t cut = static_cast<size_t>(mark - entry);
  if (cut >= w.baseLength || std::strncmp(entry, w.base, cut) != 0 || std::strncmp(mark, w.mark, kMarkLength) != 0)
    return 0;
  return EndingPid(mark + kMarkLength);
}

void SweepEntry(const char* entry, void* context) {
  const Sweep& w = *static_cast<const Sweep*>(context);
  const uint32_t pid = PartPid(entry, w);
  // This process's own partial files are its saves' (or stand in their way): never removed here.
  if (pid == 0 || pid == w.self || QvProcessAlive(pid)) return;
  char path[QvSOD_PATH + 64];
  const int n = std::snprintf(path, sizeof path, "%.*s%s", static_cast<int>(w.folderLength), w.folder, entry);
  if (n > 0 && static_cast<size_t>(n) < sizeof path) QvFileRemoveAbandoned(path);
}

}  // namespace

bool QvSaveIsRunningTape(const QvSOD* s, const char* name) {
  QvFileIdentity tape{}, target{};
  return RunningTape(s, &tape) && QvPathIdentity(name, &target) && tape.device == target.device &&
         tape.file == target.file;
}

const char* QvSaveTargetRefusal(const QvSOD* s, const char* name) {
  if (s->heapExhausted) return kQvSaveRefusedHeapExhausted;
  if (QvSaveIsRunningTape(s, name)) return kQvSaveRefusedRunningTape;
  if (QvPathIsFolder(name)) return kQvSaveRefusedFolder;
  return nullptr;
}

int QvSaveErrorReport(QvSOD* s, const char* note) {
  YarmicSystem& sys = s->system;
  const int32_t status = sys.Status, data = sys.StatusData;
  // An ERROR report raises nothing: a stop or restart asked for there only sets Status.
  QvStatusDispatch(s, QvCORESTATUS_ERROR, static_cast<uint32_t>(QvAPIERR_BAD_PARAMETERS), 0, true, note);
  int asked = 0;
  if (sys.Status != status || sys.StatusData != data)
    asked = sys.Status == QvCORESTATUS_RESTARTING_TAPE ? QvCALLBACKRETURN_RESTART : sys.Status == -1 ? sys.StatusData : 0;
  sys.Status = status;
  sys.StatusData = data;
  return asked;
}

void QvSaveActOn(QvSOD* s, int asked) {
  if (asked != QvCALLBACKRETURN_CONTINUE) QvApplyCallbackResult(s, asked, QvCORESTATUS_RUNNING);
}

void QvSaveRefusalReport(QvSOD* s, const char* note) { QvSaveActOn(s, QvSaveErrorReport(s, note)); }

bool QvSaveRefuseRunningTape(QvSOD* s, const char* name) {
  if (!QvSaveIsRunningTape(s, name)) return false;
  s->saveRefused = kQvSaveRefusedRunning;
  return true;
}

bool QvSaveRefuseLongName(QvSOD* s, const char* name) {
  if (std::strlen(name) < sizeof s->stateFileName) return false;
  s->saveRefused = kQvSaveRefusedLong;
  return true;
}

void QvSaveSayRefusedRequest(QvSOD* s) {
  if (!s->saveRefused) return;
  const uint8_t refused = s->saveRefused;
  s->saveRefused = 0;
  QvSaveRefusalReport(s, refused == kQvSaveRefusedLong ? kQvSaveRefusedLongName : kQvSaveRefusedRunningTape);
}

bool QvSavePartName(const char* name, uint32_t attempt, char* out, size_t size) {
  const unsigned long pid = QvProcessId();
  char ending[32];
  const int e = attempt == 0 ? std::snprintf(ending, sizeof ending, ".%lu.part", pid)
                             : std::snprintf(ending, sizeof ending, ".%lu.%lu.part", pid, static_cast<unsigned long>(attempt));
  if (e <= 0 || static_cast<size_t>(e) >= sizeof ending) return false;
  const size_t endingLength = static_cast<size_t>(e);
  const size_t folderLength = FolderLength(name);
  const char* base = name + folderLength;
  const size_t baseLength = std::strlen(base);
  const size_t room = QvFileNameRoom(name);
  int n = 0;
  if (baseLength + endingLength <= room) {
    n = std::snprintf(out, size, "%s%s", name, ending);
  } else {
    // Shortened: as much of the last part as leaves room for the mark and the ending (less than
    // all of it), never cut inside a character of several bytes (UTF-8).
    if (room < kMarkLength + endingLength) return false;
    size_t keep = room - kMarkLength - endingLength;
    while (keep > 0 && (static_cast<uint8_t>(base[keep]) & 0xC0) == 0x80) --keep;
    char mark[kMarkLength + 1];
    MarkOf(base, baseLength, mark);
    n = std::snprintf(out, size, "%.*s%.*s%s%s", static_cast<int>(folderLength), name, static_cast<int>(keep), base,
                      mark, ending);
  }
  return n > 0 && static_cast<size_t>(n) < size;
}

QvFileHandle QvSaveCreatePart(const char* name, char* part, size_t size) {
  for (uint32_t attempt = 0; attempt < kQvSavePartAttempts; ++attempt) {
    if (!QvSavePartName(name, attempt, part, size)) break;
    bool taken = false;
    const QvFileHandle fd = QvFileCreateExclusive(part, &taken);
    if (fd != kQvNoFile) return fd;
    if (!taken) break;  // the folder itself refuses: another name would not help
  }
  if (size > 0) part[0] = '\0';
  return kQvNoFile;
}

void QvSaveRemoveAbandonedParts(const char* name) {
  const size_t folderLength = FolderLength(name);
  const char* base = name + folderLength;
  if (base[0] == '\0' || folderLength >= QvSOD_PATH) return;
  char folder[QvSOD_PATH];
  std::memcpy(folder, name, folderLength);
  folder[folderLength] = '\0';
  Sweep w{folder, folderLength, base, std::strlen(base), {}, QvProcessId()};
  MarkOf(w.base, w.baseLength, w.mark);
  // A folder named with its last separator is the same folder ("/" the root, "C:" a drive's
  // current folder on Windows).
  QvFolderEach(folderLength ? folder : ".", &SweepEntry, &w);
}
