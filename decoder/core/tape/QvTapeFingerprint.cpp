// The fingerprint of a tape up to a position.
#include "decoder/core/tape/QvTapeFingerprint.h"

#include <cstring>

namespace {

// Builds the value from single bytes, least significant first, so the read needs no alignment and
// gives the same result on any host byte order.
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// Zeroing the whole struct, Reserved included, leaves HeaderLength and MarkBytes at 0, so both
// match functions answer Same until something is taken in.
void QvTapeFingerprint_Init(QvTapeFingerprint* f) { std::memset(f, 0, sizeof *f); }

// Only the four fields the header match compares are kept; the mark is left as it was.
void QvTapeFingerprint_TakeHeader(QvTapeFingerprint* f, const QvTapeInfo& info) {
  f->HeaderLength = info.HeaderLength;
  f->HeaderCheck = info.HeaderCheck;
  f->TapeDate = info.TapeDate;
  f->PermissionSetNumber = info.PermissionSetNumber;
}

void QvTapeFingerprint_Take(QvTapeFingerprint* f, uint32_t block, uint32_t at, const uint8_t* bytes, uint32_t n) {
  // The bound is written as n > PAYLOAD - at so that at + n cannot wrap: at 65,500 with n 40 is
  // refused, since only 32 payload bytes remain.
  if (n == 0 || at >= QV_TAPE_BLOCK_PAYLOAD || n > QV_TAPE_BLOCK_PAYLOAD - at) return;
  // A piece from the block's start always restarts the mark, whatever block the mark lay in
  // before.
  if (at == 0) {
    f->MarkBlock = block;
    f->MarkBytes = 0;
    f->MarkRegister = QvBlockRegisterStart(block);
  } else if (f->MarkBlock != block || f->MarkBytes != at) {
    return;  // the mark does not reach these bytes: it stays at its earlier point
  }
  // The register carries on from the earlier pieces, so taking [0, 100) and then [100, 300) leaves
  // the same register as one pass over [0, 300).
  f->MarkRegister = Crc32Update(f->MarkRegister, bytes, n);
  f->MarkBytes = at + n;
}

void QvTapeFingerprint_TakeRegister(QvTapeFingerprint* f, uint32_t block, uint32_t at, uint32_t end, uint32_t reg) {
  if (end <= at || end > QV_TAPE_BLOCK_PAYLOAD) return;
  // With at 0 the given register already covers the block from its start, so no earlier mark is
  // needed.
  if (at != 0 && (f->MarkBlock != block || f->MarkBytes != at)) return;  // as Take: the mark stays
  f->MarkBlock = block;
  f->MarkBytes = end;
  f->MarkRegister = reg;
}

void QvTapeFingerprint_EndBlock(QvTapeFingerprint* f, uint32_t block, uint32_t at, const uint8_t* rest,
                                uint32_t blockRegister) {
  // A larger at would make payloadLeft wrap round.
  if (at > QV_TAPE_BLOCK_PAYLOAD) return;
  // rest holds payloadLeft payload bytes and then the 4-byte check word: for at 1,000 the word
  // begins at rest + 64,532.
  const uint32_t payloadLeft = QV_TAPE_BLOCK_PAYLOAD - at;
  if (blockRegister == 0) {
    // The register after the payload is the check word that brings it to 0.
    f->MarkBlock = block;
    f->MarkBytes = QV_TAPE_BLOCK_PAYLOAD;
    f->MarkRegister = Le32(rest + payloadLeft);
    return;
  }
  // A damaged block's check word proves nothing, so only its remaining payload is run through
  // Take, which follows only when it continues the mark.
  QvTapeFingerprint_Take(f, block, at, rest, payloadLeft);
}

bool QvTapeFingerprint_MarkEnd(const QvTapeFingerprint* f, uint32_t* block, uint32_t* offset) {
  if (f->MarkBytes == 0) return false;
  // A whole payload puts the position at the next block: a mark of block 3 over 65,532 bytes gives
  // (4, 0), and one over 1,000 bytes gives (3, 1,000).
  if (f->MarkBytes >= QV_TAPE_BLOCK_PAYLOAD) {
    *block = f->MarkBlock + 1;
    *offset = 0;
  } else {
    *block = f->MarkBlock;
    *offset = f->MarkBytes;
  }
  return true;
}

QvTapeMatch QvTapeFingerprint_MatchHeader(const QvTapeFingerprint* f, const uint8_t* bytes, size_t count) {
  if (f->HeaderLength == 0) return QvTapeMatch::Same;
  if (count > QV_TAPE_HEADER_MAX) count = QV_TAPE_HEADER_MAX;
  QvTapeInfo info;
  QvTapeInfo_Init(&info);
  uint32_t error = 0;
  // A 0 from the reader means either a bad header (error set) or too few bytes (error still 0).
  if (QvReadTapeHeader(bytes, count, &info, &error) == 0)
    return error != 0 ? QvTapeMatch::NoHeader : QvTapeMatch::TooShort;
  // The order of the checks decides which mismatch is reported when several differ: date first,
  // then set, then length or check word.
  if (info.TapeDate != f->TapeDate) return QvTapeMatch::OtherDate;
  if (info.PermissionSetNumber != f->PermissionSetNumber) return QvTapeMatch::OtherPermissionSet;
  if (info.HeaderLength != f->HeaderLength || info.HeaderCheck != f->HeaderCheck) return QvTapeMatch::OtherHeader;
  return QvTapeMatch::Same;
}

bool QvTapeFingerprint_MarkRange(const QvTapeFingerprint* f, uint64_t* offset, uint32_t* length) {
  if (f->MarkBytes == 0) return false;
  *offset = uint64_t(f->MarkBlock) * QV_TAPE_BLOCK_SIZE;
  *length = f->MarkBytes;
  return true;
}

QvTapeMatch QvTapeFingerprint_MatchMark(const QvTapeFingerprint* f, const uint8_t* bytes, size_t count) {
  if (f->MarkBytes == 0) return QvTapeMatch::Same;
  if (count < f->MarkBytes) return QvTapeMatch::TooShort;
  // The register is started as Take starts it, at the complement of the block number.
  const uint32_t reg = Crc32Update(QvBlockRegisterStart(f->MarkBlock), bytes, f->MarkBytes);
  return reg == f->MarkRegister ? QvTapeMatch::Same : QvTapeMatch::OtherBytes;
}

const char* QvTapeMatchText(QvTapeMatch m) {
  switch (m) {
    case QvTapeMatch::Same:
      return "";
    case QvTapeMatch::NoHeader:
      return "no sound tape header";
    case QvTapeMatch::OtherDate:
      return "another tape date";
    case QvTapeMatch::OtherPermissionSet:
      return "another permission set";
    case QvTapeMatch::OtherHeader:
      return "another tape header";
    case QvTapeMatch::OtherBytes:
      return "other bytes before the position";
    case QvTapeMatch::TooShort:
      return "ends before the position";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}
