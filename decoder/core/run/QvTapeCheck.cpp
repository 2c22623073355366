// Is this file the tape a saved state was reading?
#include "decoder/core/run/QvTapeCheck.h"

#include <cstdio>
#include <cstdlib>

#include "YarmicAPI.h"
#include "decoder/core/tape/QvTapeFingerprint.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/platform/QvFile.h"

namespace {

constexpr char kNotFound[] = "tape not found";
constexpr char kTooShort[] = "the tape ends before the saved position";
constexpr char kUnreadable[] = "cannot be read";
constexpr char kNoHeader[] = "no sound tape header";
constexpr char kOtherDate[] = "another tape date than the state's";
constexpr char kOtherSet[] = "another permission set than the state's";
constexpr char kOtherHeader[] = "another tape header than the state's";
constexpr char kOtherBytes[] = "other bytes than the state's tape before the saved position";

const char* HeaderMismatch(const QvSOD* s, const uint8_t* head, uint64_t got) {
  const QvTapeFingerprint& f = s->tapeFingerprint;
  if (f.HeaderLength != 0) {
    switch (QvTapeFingerprint_MatchHeader(&f, head, got)) {
      case QvTapeMatch::Same:
        return nullptr;
      case QvTapeMatch::OtherDate:
        return kOtherDate;
      case QvTapeMatch::OtherPermissionSet:
        return kOtherSet;
      case QvTapeMatch::OtherHeader:
        return kOtherHeader;
      default:
        return kNoHeader;
    }
  }
  // A session without a fingerprint: the date and permission set its header gave.
  QvTapeInfo info;
  QvTapeInfo_Init(&info);
  uint32_t error = 0;
  if (QvReadTapeHeader(head, got, &info, &error) == 0) return kNoHeader;
  if (info.TapeDate != s->tapeDate) return kOtherDate;
  if (info.PermissionSetNumber != s->permissionSetNumber) return kOtherSet;
  return nullptr;
}

const char* Mismatch(const QvSOD* s, QvFileHandle fd, uint8_t* buf) {
  uint64_t size = 0;
  if (!QvFileInfo(fd, &size, nullptr)) return kUnreadable;
  const uint64_t position = uint64_t(s->blockNumber) * QV_TAPE_BLOCK_SIZE + s->blockOffset;
  if (size < position) return kTooShort;
  const QvTapeFingerprint& f = s->tapeFingerprint;
  if (f.HeaderLength != 0 || s->tapeInfo.HeaderLength != 0) {
    const int64_t got = QvFileReadAllAt(fd, buf, QV_TAPE_HEADER_MAX, 0);
    if (got < 0) return kUnreadable;
    if (const char* why = HeaderMismatch(s, buf, uint64_t(got))) return why;
  }
  uint64_t at = 0;
  uint32_t length = 0;
  if (QvTapeFingerprint_MarkRange(&f, &at, &length)) {
    const int64_t got = QvFileReadAllAt(fd, buf, length, at);
    if (got < 0) return kUnreadable;
    switch (QvTapeFingerprint_MatchMark(&f, buf, uint64_t(got))) {
      case QvTapeMatch::Same:
        break;
      case QvTapeMatch::TooShort:
        return kTooShort;
      default:
        return kOtherBytes;
    }
  }
  return nullptr;
}

// The check on an open file (read at its own offsets: the file position is left alone).
const char* MismatchOfFile(const QvSOD* s, QvFileHandle file) {
  // From the system allocator: nothing of the check lives in the run's heap. A block's payload
  // or a whole header, whichever is longer.
  constexpr uint32_t kRoom = QV_TAPE_BLOCK_PAYLOAD > QV_TAPE_HEADER_MAX ? QV_TAPE_BLOCK_PAYLOAD : QV_TAPE_HEADER_MAX;
  uint8_t* buf = static_cast<uint8_t*>(std::calloc(1, kRoom));
  const char* reason = buf ? Mismatch(s, file, buf) : kUnreadable;
  std::free(buf);
  return reason;
}

// Opens the tape at `path` and checks the open file: the handle when it is the session's tape,
// else kQvNoFile with the reason in *reason.
QvFileHandle OpenChecked(const QvSOD* s, const char* path, const char** reason) {
  *reason = kNotFound;
  if (!path || path[0] == '\0') return kQvNoFile;
  const char* why = nullptr;
  const QvFileHandle fd = QvOpenTapeFile(path, &why);
  if (fd == kQvNoFile) {
    *reason = QvTapeOpenFailure(path, why);
    return kQvNoFile;
  }
  *reason = MismatchOfFile(s, fd);
  if (!*reason) return fd;
  QvFileClose(fd);
  return kQvNoFile;
}

// Notes that `path` was refused for `reason`: the first file that is there wins over a path where
// nothing was.
void NoteRefusal(QvTapeRefusal* refusal, const char* path, const char* reason) {
  const bool there = reason != kNotFound;
  if (!refusal->reason || (there && !refusal->fileThere)) {
    std::snprintf(refusal->path, sizeof refusal->path, "%s", path ? path : "");
    refusal->reason = reason;
    refusal->fileThere = there;
  }
}

// The check by path: the reason, or null with *finished (when asked) telling whether the file
// holds the whole tape.
const char* MismatchAt(const QvSOD* s, const char* path, bool* finished) {
  const char* reason = nullptr;
  const QvFileHandle fd = OpenChecked(s, path, &reason);
  if (fd == kQvNoFile) return reason;
  if (finished) {
    uint64_t size = 0;
    uint8_t* buf = static_cast<uint8_t*>(std::calloc(1, QV_TAPE_BLOCK_SIZE));
    *finished = buf && QvFileInfo(fd, &size, nullptr) && QvTapeClosedAt(fd, size, buf);
    std::free(buf);
  }
  QvFileClose(fd);
  return nullptr;
}

}  // namespace

const char* QvTapeOpenFailure(const char* path, const char* why) {
  if (!path || path[0] == '\0' || !QvPathExists(path)) return kNotFound;
  return why ? why : "cannot be opened";
}

const char* QvSavedTapeMismatch(const QvSOD* s, const char* path) { return MismatchAt(s, path, nullptr); }

bool QvCheckSavedTape(const QvSOD* s, const char* path, QvTapeRefusal* refusal, bool* finished) {
  if (finished) *finished = false;
  const char* reason = MismatchAt(s, path, finished);
  if (!reason) return true;
  NoteRefusal(refusal, path, reason);
  return false;
}

bool QvTapeClosedAt(QvFileHandle fd, uint64_t size, uint8_t* buf) {
  const uint32_t tail = uint32_t(size % QV_TAPE_BLOCK_SIZE);
  const uint32_t last = uint32_t(size / QV_TAPE_BLOCK_SIZE);
  return fd != kQvNoFile && tail != 0 &&
         QvFileReadAllAt(fd, buf, tail, uint64_t(last) * QV_TAPE_BLOCK_SIZE) == int64_t(tail) &&
         QvBlockEndOf(tail, QvBlockCheck(last, buf, tail)) == QvBlockEnd::Closing;
}

QvFileHandle QvOpenSavedTape(const QvSOD* s, const char* path, QvTapeRefusal* refusal, const char** why) {
  const char* reason = nullptr;
  const QvFileHandle fd = OpenChecked(s, path, &reason);
  if (fd != kQvNoFile) return fd;
  NoteRefusal(refusal, path, reason);
  if (why) *why = reason;
  return kQvNoFile;
}

int QvRefuseResumedTape(QvSOD* s, const QvTapeRefusal& refusal, const char* feedReason) {
  char note[QvSOD_PATH + 512];
  if (feedReason && refusal.reason)
    std::snprintf(note, sizeof note, "%s; %s: %s", feedReason, refusal.path, refusal.reason);
  else if (feedReason)
    std::snprintf(note, sizeof note, "%s; no tape file", feedReason);
  else if (refusal.reason)
    std::snprintf(note, sizeof note, "%s: %s", refusal.path, refusal.reason);
  else
    std::snprintf(note, sizeof note, "feed %s: no shared tape cache and no tape file", s->feedName);
  QvStatusDispatch(s, QvCORESTATUS_ERROR, uint32_t(QvAPIERR_OPEN_TAPE_FILE_FAILED), 0, true, note);
  return QvAPIERR_OPEN_TAPE_FILE_FAILED;
}
