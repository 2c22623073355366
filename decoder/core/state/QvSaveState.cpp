// Saved states: request, save step and writer; resume and the tape search of a resumed run.
#include "decoder/core/state/QvSaveState.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "YarmicAPI.h"
#include "decoder/memory/QvNew.h"
#include "decoder/memory/QvNewState.h"
#include "decoder/runtime/QvCRC.h"
#include "decoder/shared/QvSTC_Reader.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvFile.h"
#include "decoder/platform/QvThread.h"

namespace {

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Where the bytes go until the save is whole: beside the final name.
void PartName(const QvSOD* s, char* out, size_t size) {
  std::snprintf(out, size, "%s.%ld.part", s->stateFileName, static_cast<long>(QvProcessId()));
}

void SavingReport(QvSOD* s, int32_t value) {
  QvStatusDispatch(s, QvCORESTATUS_SAVING_STATE, static_cast<uint32_t>(value), 0, true);
}

constexpr char kRunningTape[] = "the state file would be the running tape";
constexpr char kPathTooLong[] = "the tape's absolute path does not fit a state (259 characters)";

// A passing ERROR report whose text ends in `note`. A stop or restart the callback asks for
// there acts at once, as on any other report of a running tape.
void ErrorReport(QvSOD* s, int32_t value, const char* note) {
  QvStatusDispatch(s, QvCORESTATUS_ERROR, static_cast<uint32_t>(value), 0, true, note);
  if (s->system.Status == -1)
    QvApplyCallbackResult(s, s->system.StatusData, QvCORESTATUS_RUNNING);
  else if (s->system.Status == QvCORESTATUS_RESTARTING_TAPE)
    QvApplyCallbackResult(s, QvCALLBACKRETURN_RESTART, QvCORESTATUS_RUNNING);
}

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

// Whether a file at `name` is the running tape (the same path, a hard link, a symbolic link). A
// name where nothing is yet cannot be.
bool IsTheRunningTape(const QvSOD* s, const char* name) {
  QvFileIdentity tape{}, target{};
  return RunningTape(s, &tape) && QvPathIdentity(name, &target) && tape.device == target.device &&
         tape.file == target.file;
}

// Partial files of a save's name left by processes that no longer run: "<base>.<pid>.part" in
// the name's folder. Those of live processes (a save of the same name under way elsewhere) and
// this process's own are kept.
struct PartSweep {
  const char* folder;  // "" for the current folder
  const char* base;
  size_t baseLength;
  uint32_t self;
};

void SweepPart(const char* entry, void* context) {
  const PartSweep& w = *static_cast<const PartSweep*>(context);
  if (std::strncmp(entry, w.base, w.baseLength) != 0 || entry[w.baseLength] != '.') return;
  const char* p = entry + w.baseLength + 1;
  uint64_t pid = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 11; ++p, ++digits) pid = pid * 10 + static_cast<uint64_t>(*p - '0');
  if (digits == 0 || std::strcmp(p, ".part") != 0 || pid == 0 || pid > UINT32_MAX) return;
  if (pid == w.self || QvProcessAlive(static_cast<uint32_t>(pid))) return;
  char path[QvSOD_PATH + 64];
  const int n = std::snprintf(path, sizeof path, "%s%s%s", w.folder, w.folder[0] ? "/" : "", entry);
  if (n > 0 && static_cast<size_t>(n) < sizeof path) QvFileRemove(path);
}

void RemoveDeadPartFiles(const char* name) {
  char folder[QvSOD_PATH];
  const char* slash = std::strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  if (base[0] == '\0') return;
  if (!slash) {
    folder[0] = '\0';
  } else if (slash == name) {
    std::snprintf(folder, sizeof folder, "/");
  } else {
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - name), name);
  }
  PartSweep w{folder, base, std::strlen(base), QvProcessId()};
  // "/" joined with an entry gives "//entry": still the same file.
  QvFolderEach(folder[0] ? folder : ".", &SweepPart, &w);
}

// Releases what a save holds: the file (kept under its final name only when whole) and the
// snapshot. Returns 0, or the error to report (-1 the final name cannot be taken, -2 the data did
// not all reach the disk).
int32_t CloseSave(QvSOD* s, bool whole) {
  int32_t error = 0;
  char part[QvSOD_PATH + 32];
  PartName(s, part, sizeof part);
  if (s->saveFd >= 0) {
    if (whole && !QvFileSync(s->saveFd)) error = QvCSSAVESTATE_ERR_DISKSPACE;
    if (!QvFileClose(s->saveFd) && whole && error == 0) error = QvCSSAVESTATE_ERR_DISKSPACE;
    s->saveFd = -1;
    if (whole && error == 0) {
      if (!QvFileRename(part, s->stateFileName)) error = QvCSSAVESTATE_ERR_CREATEFILE;
    }
    if (!whole || error != 0) QvFileRemove(part);
  }
  if (s->heap) QvNew::FreeStateImage(s->heap);
  s->saveBuffer = nullptr;
  s->saveLength = 0;
  s->saveWritten = 0;
  s->saveState = QvSAVE_IDLE;
  return error;
}

// Everything is released before the report, so a stop asked for in it leaves nothing open. The
// save's last report: COMPLETE, or the error that kept the file from its name.
void FinishSave(QvSOD* s, bool whole) {
  const int32_t error = CloseSave(s, whole);
  SavingReport(s, error != 0 ? error : QvCSSAVESTATE_COMPLETE);
}

void WritePieces(QvSOD* s, bool all) {
  const uint64_t piece = all ? UINT64_MAX : s->heap->m_config.AllocationGranularity;
  const uint64_t left = s->saveLength - s->saveWritten;
  const uint64_t n = left < piece ? left : piece;
  if (!QvFileWriteAll(s->saveFd, static_cast<const uint8_t*>(s->saveBuffer) + s->saveWritten, n)) {
    CloseSave(s, false);
    SavingReport(s, QvCSSAVESTATE_ERR_DISKSPACE);
    return;
  }
  s->saveWritten += n;
  if (s->saveWritten == s->saveLength) FinishSave(s, true);
}

void Capture(QvSOD* s) {
  const int32_t requested = s->saveState;
  // The report comes before the lock: a stop asked for here leaves no lock held, and a cancel
  // finds the state at 0 and only clears the name. A new request made here (0 returned) only
  // renames the file this capture writes; the capture goes on in the mode first requested.
  s->saveState = QvSAVE_IDLE;
  SavingReport(s, QvCSSAVESTATE_CAPTURE);
  s->saveState = QvSAVE_IDLE;
  if (s->stateFileName[0] == '\0') return;
  // The name may have come to be the tape since the request (a link made meanwhile); a state
  // names its tape by an absolute path, which must fit the path field.
  const char* refusal = IsTheRunningTape(s, s->stateFileName) ? kRunningTape
                        : s->tapeAbsoluteState == 2          ? kPathTooLong
                                                              : nullptr;
  if (refusal) {
    ErrorReport(s, QvAPIERR_BAD_PARAMETERS, refusal);
    SavingReport(s, QvCSSAVESTATE_ERR_CREATEFILE);
    return;
  }

  uint8_t header[QvSTATE_HEADER_SIZE];
  PutLE32(header, QvSTATE_MAGIC);
  PutLE32(header + 4, QvSTATE_HEADER_SIZE);
  PutLE32(header + 8, s->tapeDate);
  PutLE32(header + 12, s->system.qvTime.MsOfDay);
  PutLE32(header + 16, s->permissionSetNumber);
  s->layoutFingerprint = QvSessionLayoutFingerprint();
  uint64_t length = 0;
  // The image holds the tape's absolute path (a state resumes from any folder); the run goes on
  // with the path as it was given.
  char given[QvSOD_PATH];
  const bool absolute = s->tapeAbsoluteState == 1 && s->tapePath[0] != '\0';
  if (absolute) {
    std::memcpy(given, s->tapePath, sizeof given);
    std::memcpy(s->tapePath, s->tapeAbsolute, sizeof s->tapePath);
  }
  QvApiLock();
  uint8_t* image = QvNewState::SaveStateImage(s->heap, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)), &length,
                                              header, sizeof header);
  QvApiUnlock();
  if (absolute) std::memcpy(s->tapePath, given, sizeof s->tapePath);
  if (image != nullptr && length + QvSTATE_TRAILER_SIZE > s->heap->m_stateImageCapacity) {
    QvNew::FreeStateImage(s->heap);
    image = nullptr;
  }
  if (image == nullptr) {
    SavingReport(s, QvCSSAVESTATE_ERR_MEMORY);
    return;
  }
  // The check word over everything before it: a file damaged after it was written is refused.
  PutLE32(image + length, ~Crc32Update(0xFFFFFFFFu, image, length));
  length += QvSTATE_TRAILER_SIZE;
  s->saveBuffer = image;
  s->saveLength = length;
  s->saveWritten = 0;
  char part[QvSOD_PATH + 32];
  PartName(s, part, sizeof part);
  RemoveDeadPartFiles(s->stateFileName);
  const QvFileHandle fd = QvFileCreate(part);
  if (fd < 0) {
    CloseSave(s, false);
    SavingReport(s, QvCSSAVESTATE_ERR_CREATEFILE);
    return;
  }
  s->saveFd = fd;
  s->saveState = QvSAVE_WRITING;
  if (requested == QvSAVE_REQUESTED_ONEPASS) WritePieces(s, true);
}

}  // namespace

// =============================================================================================

uint64_t QvSessionLayoutFingerprint() {
  // The heap image holds the category fields, the reader record and the heap object itself.
  return QvSessionFingerprint({sizeof(QvCategoryField), sizeof(QvSTCReaderRecord)}, {sizeof(QvNew)},
                              __DATE__ " " __TIME__);
}

int QvSaveStateRequest(QvSOD* s, const char* name, uint32_t controlFlags) {
  if (controlFlags & QvSAVESTATE_CANCEL) {
    if (s->saveFd >= 0) {
      // The partial file goes now, while its name is known; the next step reports COMPLETE.
      char part[QvSOD_PATH + 32];
      PartName(s, part, sizeof part);
      QvFileClose(s->saveFd);
      s->saveFd = -1;
      QvFileRemove(part);
    }
    if (s->saveState != QvSAVE_IDLE) s->saveState = QvSAVE_FINISH;
    s->stateFileName[0] = '\0';
    return 0;
  }
  if (name == nullptr || std::strlen(name) >= QvSOD_PATH) return QvAPIERR_BAD_PARAMETERS;
  if (s->saveState != QvSAVE_IDLE) return QvAPIERR_SAVE_STATE_IN_PROGRESS;
  if (IsTheRunningTape(s, name)) {
    // Said at the next save step, where a report may stop the run.
    s->saveRefused = 1;
    return QvAPIERR_BAD_PARAMETERS;
  }
  std::memcpy(s->stateFileName, name, std::strlen(name) + 1);
  s->saveState = (controlFlags & QvSAVESTATE_ONEPASS) ? QvSAVE_REQUESTED_ONEPASS : QvSAVE_REQUESTED_GRADUAL;
  return 0;
}

void QvSaveNoteTape(QvSOD* s) {
  s->tapeNoted = 0;
  s->tapeAbsoluteState = 0;
  s->tapeAbsolute[0] = '\0';
  if (s->tapePath[0] == '\0') return;
  QvFileIdentity id{};
  if (QvPathIdentity(s->tapePath, &id)) {
    s->tapeDevice = id.device;
    s->tapeFile = id.file;
    s->tapeNoted = 1;
  }
  s->tapeAbsoluteState = QvAbsolutePath(s->tapePath, s->tapeAbsolute, sizeof s->tapeAbsolute) ? 1 : 2;
  if (s->tapeAbsoluteState == 2) s->tapeAbsolute[0] = '\0';
}

void QvSaveStep(QvSOD* s, bool finishing) {
  if (s->saveRefused) {
    s->saveRefused = 0;
    ErrorReport(s, QvAPIERR_BAD_PARAMETERS, kRunningTape);
  }
  switch (s->saveState) {
    case QvSAVE_REQUESTED_ONEPASS:
    case QvSAVE_REQUESTED_GRADUAL:
      Capture(s);
      // A request the run's end overtook (made in the last block) is carried out now, whole: a
      // request that was accepted is never dropped.
      if (!finishing) return;
      if (s->saveState == QvSAVE_WRITING) WritePieces(s, true);
      return;
    case QvSAVE_WRITING:
      WritePieces(s, finishing);
      return;
    case QvSAVE_FINISH:
      FinishSave(s, false);
      return;
    default:
      return;
  }
}

// =============================================================================================
// Resume

namespace {

void DropHeap(QvNew* heap) {
  QvNew::Shutdown(heap);
  QvNew::Destroy(heap);
  g_QvNew = nullptr;
  g_AllocQvNew = nullptr;
}

// The whole file, mapped privately and read-only; null when it cannot be opened or mapped.
const uint8_t* MapFile(const char* path, uint64_t* size) {
  QvFileHandle fd = kQvNoFile;
  for (int tries = 0; tries < 3 && fd < 0; ++tries) fd = QvFileOpenRead(path);
  if (fd < 0) return nullptr;
  uint64_t bytes = 0;
  bool regular = false;
  const void* m = nullptr;
  if (QvFileInfo(fd, &bytes, &regular) && regular && bytes > 0) {
    *size = bytes;
    m = QvFileMapReadOnly(fd, *size);
  }
  QvFileClose(fd);
  return static_cast<const uint8_t*>(m);
}

}  // namespace

int QvResumeSession(const char* path, uint64_t wanted, uint32_t controlFlags, int32_t userData, QvSOD** out,
                    uint64_t* fileLength, int64_t* delta) {
  *out = nullptr;
  *fileLength = 0;
  *delta = 0;
  uint64_t length = 0;
  const uint8_t* file = MapFile(path, &length);
  if (file == nullptr) return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  const uint64_t least = QvSTATE_HEADER_SIZE + QvNEW_IMAGE_PREFIX + QvSTATE_TRAILER_SIZE;
  if (length < least || GetLE32(file) != QvSTATE_MAGIC || GetLE32(file + 4) != QvSTATE_HEADER_SIZE ||
      GetLE32(file + length - QvSTATE_TRAILER_SIZE) != ~Crc32Update(0xFFFFFFFFu, file, length - QvSTATE_TRAILER_SIZE)) {
    QvFileUnmap(file, length);
    return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  }
  QvNew* heap = QvNew::Create();
  if (heap == nullptr) {
    QvFileUnmap(file, length);
    return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  }
  g_QvNew = heap;
  g_AllocQvNew = heap;
  int64_t d = 0;
  QvNewBlankPages blank;
  void* value =
      QvNewState::LoadStateImage(heap, file + QvSTATE_HEADER_SIZE, length - QvSTATE_HEADER_SIZE - QvSTATE_TRAILER_SIZE,
                                 &d, wanted, QvNewDefaultMessagePrinter, QvNewDefaultErrorPrinter, &blank);
  QvFileUnmap(file, length);
  QvSOD* s = static_cast<QvSOD*>(value);
  // The session must be a whole allocation of the heap, written by this very build.
  if (s == nullptr || QvNew::AllocationSize(heap, s) < sizeof(QvSOD) ||
      reinterpret_cast<uintptr_t>(s) % alignof(QvSOD) != 0 || s->layoutFingerprint != QvSessionLayoutFingerprint()) {
    DropHeap(heap);
    return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  }
  QvRelocator r(d, heap->m_rangeStart, heap->m_rangeEnd);
  r.UseBlankPages(&blank);
  if (!QvSessionRelocate(s, r)) {
    DropHeap(heap);
    return QvAPIERR_INITIALIZE_MEMORY_FAILED;
  }

  // Reattach to this thread, run and process. The tape is noted again when the resumed run
  // opens it.
  if (!QvSessionReattach(s, heap, QV_TLS(g_STC), &controlFlags, true)) throw std::bad_alloc();
  s->system.UserData = userData;
  s->tapeNoted = 0;
  s->tapeAbsoluteState = 0;
  s->saveRefused = 0;
  QvNew::Compact(heap, true);

  *out = s;
  *fileLength = length;
  *delta = d;
  return 0;
}
