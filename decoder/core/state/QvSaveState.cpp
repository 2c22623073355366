// Saved states: request, save step and writer; resume and the tape search of a resumed run.
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/state/QvSaveTarget.h"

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
#include "decoder/platform/QvThreadLocal.h"

namespace {

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The partial file of the save under way on this thread (one run, so one save, per thread):
// where its bytes go until they are whole (QvSaveTarget.h).
struct SavePart {
  char name[QvSOD_PATH + 32];
};
QV_THREAD_LOCAL(SavePart, t_part);

void SavingReport(QvSOD* s, int32_t value) {
  QvStatusDispatch(s, QvCORESTATUS_SAVING_STATE, static_cast<uint32_t>(value), 0, true);
}

constexpr char kPathTooLong[] = "the tape's absolute path does not fit a state (259 characters)";

// Releases what a save holds: the file (kept under its final name only when whole) and the
// snapshot. Returns 0, or the error to report (-1 the final name cannot be taken, -2 the data did
// not all reach the disk); *refusal (when given) names why the final name was not taken, when
// that is a refusal to report.
int32_t CloseSave(QvSOD* s, bool whole, const char** refusal = nullptr) {
  int32_t error = 0;
  char* part = QV_TLS(t_part).name;
  if (s->saveFd >= 0) {
    if (whole && !QvFileSync(s->saveFd)) error = QvCSSAVESTATE_ERR_DISKSPACE;
    if (!QvFileClose(s->saveFd) && whole && error == 0) error = QvCSSAVESTATE_ERR_DISKSPACE;
    s->saveFd = -1;
    if (whole && error == 0) {
      // The name may have come to be the tape or a folder while the file was written: it is
      // never replaced then.
      if (const char* why = QvSaveTargetRefusal(s, s->stateFileName)) {
        if (refusal) *refusal = why;
        error = QvCSSAVESTATE_ERR_CREATEFILE;
      } else if (!QvFileRename(part, s->stateFileName)) {
        error = QvCSSAVESTATE_ERR_CREATEFILE;
      }
    }
    if (!whole || error != 0) QvFileRemove(part);
  }
  part[0] = '\0';
  if (s->heap) QvNew::FreeStateImage(s->heap);
  s->saveBuffer = nullptr;
  s->saveLength = 0;
  s->saveWritten = 0;
  s->saveState = QvSAVE_IDLE;
  return error;
}

// Everything is released before the report, so a stop asked for in it leaves nothing open. The
// save's last report: COMPLETE, or the error that kept the file from its name (after the ERROR
// status that says why; a stop asked for in that one acts once the last report is out).
void FinishSave(QvSOD* s, bool whole) {
  const char* refusal = nullptr;
  const int32_t error = CloseSave(s, whole, &refusal);
  const int asked = refusal ? QvSaveErrorReport(s, refusal) : 0;
  SavingReport(s, error != 0 ? error : QvCSSAVESTATE_COMPLETE);
  QvSaveActOn(s, asked);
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
  // The report comes before the lock: a stop asked for here leaves no lock held (and the state
  // is never taken: the save ends at the next step, QvSaveTurn.h), and a cancel finds the state
  // at 0 and only clears the name. A new request made here (0 returned) only renames the file
  // this capture writes; the capture goes on in the mode first requested.
  s->saveState = QvSAVE_IDLE;
  QvSaveReportCapture(s);
  s->saveState = QvSAVE_IDLE;
  if (s->stateFileName[0] == '\0') return;
  // The name may have come to be the tape since the request (a link made meanwhile), or be a
  // folder, which the final rename would replace; a state names its tape by an absolute path,
  // which must fit the path field.
  const char* refusal = QvSaveTargetRefusal(s, s->stateFileName);
  if (refusal == nullptr && s->tapeAbsoluteState == 2) refusal = kPathTooLong;
  if (refusal) {
    const int asked = QvSaveErrorReport(s, refusal);
    SavingReport(s, QvCSSAVESTATE_ERR_CREATEFILE);
    QvSaveActOn(s, asked);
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
  // A new partial file of its own, never a name that stands already (QvSaveTarget.h).
  QvSaveRemoveAbandonedParts(s->stateFileName);
  char* part = QV_TLS(t_part).name;
  const QvFileHandle fd = QvSaveCreatePart(s->stateFileName, part, sizeof QV_TLS(t_part).name);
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
      // The partial file goes now; the next step reports COMPLETE.
      char* part = QV_TLS(t_part).name;
      QvFileClose(s->saveFd);
      s->saveFd = -1;
      QvFileRemove(part);
      part[0] = '\0';
    }
    if (s->saveState != QvSAVE_IDLE) s->saveState = QvSAVE_FINISH;
    s->stateFileName[0] = '\0';
    return 0;
  }
  if (name == nullptr || QvSaveRefuseLongName(s, name)) return QvAPIERR_BAD_PARAMETERS;
  if (s->saveState != QvSAVE_IDLE) return QvAPIERR_SAVE_STATE_IN_PROGRESS;
  if (QvSaveRefuseRunningTape(s, name)) return QvAPIERR_BAD_PARAMETERS;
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
  QvSaveNoteTapeIdentity(s, QvPathIdentity(s->tapePath, &id) ? &id : nullptr);
  s->tapeAbsoluteState = QvAbsolutePath(s->tapePath, s->tapeAbsolute, sizeof s->tapeAbsolute) ? 1 : 2;
  if (s->tapeAbsoluteState == 2) s->tapeAbsolute[0] = '\0';
}

void QvSaveStep(QvSOD* s, QvSaveTurn turn) {
  QvSaveSayRefusedRequest(s);
  // A capture whose CAPTURE report a stop or restart left: its state was never taken (a cancel
  // in that report cleared the name, and such a save reports nothing more).
  if (QvSaveCaptureCutShort(s) && s->saveState == QvSAVE_IDLE && s->stateFileName[0] != '\0') QvSaveReportNotTaken(s);
  // Before a wait and at the run's end a save under way is finished in one pass.
  const bool rest = turn == QvSaveTurn::kWait || turn == QvSaveTurn::kRunEnd;
  switch (s->saveState) {
    case QvSAVE_REQUESTED_ONEPASS:
    case QvSAVE_REQUESTED_GRADUAL:
      switch (QvSaveRequestAt(s, turn)) {
        case QvSaveRequestFate::kCapture:
          Capture(s);
          if (rest && s->saveState == QvSAVE_WRITING) WritePieces(s, true);
          return;
        case QvSaveRequestFate::kWait:
          return;
        case QvSaveRequestFate::kDrop:
          s->saveState = QvSAVE_IDLE;
          QvSaveReportNotTaken(s);
          return;
      }
      return;
    case QvSAVE_WRITING:
      WritePieces(s, rest);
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
  // The heap is left as it was saved, not compacted: a resumed run then goes on exactly as the run
  // that saved it went on, and runs out of heap, if it does, at the same message. A compaction
  // here changes the heap's course: it gives back every fixed pool with no slot in use, also the
  // first pool of a size class, which the running heap keeps; once all of the heap's fixed pool
  // slots have been handed out (a released slot is never handed out again), such a class can have
  // no fixed pool any more, and its small requests fill random pools instead. The run compacts
  // its heap where the run that saved it did: by the tape's clock, and when a request finds no
  // room.

  *out = s;
  *fileLength = length;
  *delta = d;
  return 0;
}
