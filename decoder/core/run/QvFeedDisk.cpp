// The feed's tape file on disk and its ring, as every platform's live loop checks them.
#include "decoder/core/run/QvFeedDisk.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/platform/QvFile.h"
#include "decoder/runtime/QvCalendar.h"

namespace {

// A block is 65,536 bytes, of which 65,532 are payload. A closing block's check word sits in its
// last four bytes.
constexpr uint32_t kPayload = QV_TAPE_BLOCK_PAYLOAD;  // 65,532
constexpr uint32_t kBlock = QV_TAPE_BLOCK_SIZE;       // 65,536
// The all-ones value that HighestWholeRingBlock returns when no block qualifies.
constexpr uint32_t kNone = ~0u;

// Reads tape block b from the disk file into out: the bytes read (65,536 when it is whole, 0 on
// an error).
uint32_t ReadDiskBlock(QvFeedFiles& f, uint32_t b, uint8_t* out) {
  // The offset is computed in 64 bits, because block 70,000 × 65,536 already passes 2^32. A
  // negative read result becomes 0.
  const int64_t got = f.ReadDisk(out, kBlock, uint64_t(b) * kBlock);
  return got < 0 ? 0 : uint32_t(got);
}

QvFeedBytes FewerThanWritten(QvFeedFiles& f, uint64_t limit, QvFeedDoubt* why) {
  return QvFeedDoubtOf(why, false, "holds %llu bytes, fewer than the %llu the feed wrote",
               static_cast<unsigned long long>(f.DiskSize()), static_cast<unsigned long long>(limit));
}

// The first n bytes (at most one block) of tape block b as the opened cache has them: from its
// ring, else from its disk file. NotYet while neither holds them.
QvFeedBytes CacheBytes(QvFeedFiles& f, uint32_t b, uint32_t n, uint8_t* out) {
  // The ring copy counts only if unpinning reports the block stayed stable; otherwise the disk is
  // tried. A disk read happens only once the written count covers the bytes. A short read gives
  // NotYet, not a doubt.
  if (const uint8_t* c = f.PinRingBlock(b, n)) {
    std::memcpy(out, c, n);
    if (f.UnpinRingBlock(b)) return QvFeedBytes::Fed;
  }
  if (f.Written() < uint64_t(b) * kBlock + n) return QvFeedBytes::NotYet;
  return f.ReadDisk(out, n, uint64_t(b) * kBlock) == int64_t(n) ? QvFeedBytes::Fed : QvFeedBytes::NotYet;
}

// The opened cache's tape is closed before byte `end`: its disk file ends there in a short block
// that carries its own check word (the tape's last block), so it will never reach `end`.
bool TapeClosedBefore(QvFeedFiles& f, uint64_t end, uint8_t* buf) {
  // If the file has already reached end, or ends on a block boundary, there is no short closing
  // block before end. Written 70,000 gives last block 1 with a 4,464-byte tail, and those bytes
  // are checked for a closing block.
  const uint64_t filePos = f.Written();
  const uint32_t tail = uint32_t(filePos % kBlock);
  if (filePos >= end || tail == 0) return false;
  const uint32_t last = uint32_t(filePos / kBlock);
  return f.ReadDisk(buf, tail, uint64_t(last) * kBlock) == int64_t(tail) &&
         QvBlockEndOf(tail, QvBlockCheck(last, buf, tail)) == QvBlockEnd::Closing;
}

QvFeedBytes EndsBefore(QvFeedFiles& f, QvFeedDoubt* why) {
  return QvFeedDoubtOf(why, false, "its tape ends at byte %llu, before the run's position",
               static_cast<unsigned long long>(f.Written()));
}

}  // namespace

// Formats into the fixed text buffer, truncating long text. It always returns Doubt, so callers
// can return the result directly.
QvFeedBytes QvFeedDoubtV(QvFeedDoubt* d, bool length, const char* fmt, va_list args) {
  std::vsnprintf(d->text, sizeof d->text, fmt, args);
  d->isLength = length;
  return QvFeedBytes::Doubt;
}

QvFeedBytes QvFeedDoubtOf(QvFeedDoubt* d, bool length, const char* fmt, ...) {
  va_list a;
  va_start(a, fmt);
  const QvFeedBytes r = QvFeedDoubtV(d, length, fmt, a);
  va_end(a);
  return r;
}

// The file name after the last separator must start with eight digits, year, month and day,
// followed by a dot. The day number goes back through NDaysToYMD, so a month of 13 or an overlong
// day gives 0 instead of a shifted day.
uint32_t QvTapeNameDate(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (QvIsPathSeparator(*p)) name = p + 1;
  int32_t v[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  const char* p = name;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < widths[i]; ++k, ++p) {
      if (*p < '0' || *p > '9') return 0;
      v[i] = v[i] * 10 + (*p - '0');
    }
  }
  if (*p != '.') return 0;
  const uint32_t day = NDaysFromYMD(v[0], v[1], v[2]);
  uint16_t y = 0, m = 0, d = 0;
  NDaysToYMD(day, &y, &m, &d);
  return y == v[0] && m == v[1] && d == v[2] ? day : 0;
}

// When block 0 is still open, the result is NotYet until the feed has written a whole block. After
// that, an open block 0 means the disk holds less than was written. The name date is checked only
// when the name carries one.
QvFeedBytes QvFeedCheckDiskFile(QvFeedFiles& f, const QvTapeFingerprint& fp, uint64_t limit, uint8_t* buf,
                                QvFeedDoubt* why) {
  // Block 0 may be the tape's closing block (a finished tape of less than a block).
  const uint32_t got = ReadDiskBlock(f, 0, buf);
  const QvBlockEnd end = QvBlockEndOf(got, QvBlockCheck(0, buf, got));
  if (end == QvBlockEnd::Open) {
    if (limit < kBlock) return QvFeedBytes::NotYet;
    return FewerThanWritten(f, limit, why);
  }
  if (end == QvBlockEnd::Damaged) return QvFeedDoubtOf(why, false, "block 0 fails its check");
  // A closing block has its check word in its last four bytes, so its payload is got − 4.
  const uint32_t payload = end == QvBlockEnd::Closing ? got - 4 : kPayload;
  QvTapeInfo info;
  QvTapeInfo_Init(&info);
  uint32_t error = 0;
  if (QvReadTapeHeader(buf, payload, &info, &error) == 0) return QvFeedDoubtOf(why, false, "no sound tape header");
  // The run's own tape, when it has read its header (date, permission set and check word).
  const QvTapeMatch m = QvTapeFingerprint_MatchHeader(&fp, buf, payload);
  if (m != QvTapeMatch::Same) return QvFeedDoubtOf(why, false, "%s than the run's", QvTapeMatchText(m));
  const uint32_t named = QvTapeNameDate(f.DiskPath());
  if (named != 0 && info.TapeDate != named)
    return QvFeedDoubtOf(why, false, "its header's date is not the one of its name");
  return QvFeedBytes::Fed;
}

// Pinning keeps the ring block from being reused during the comparison. If unpinning reports the
// block changed, the result is NotYet, since the compared ring bytes may have been overwritten.
// Shortness and mismatch count only after that check.
QvFeedBytes QvFeedCompareWithRing(QvFeedFiles& f, uint64_t limit, uint8_t* buf, QvFeedDoubt* why) {
  const uint32_t best = f.HighestWholeRingBlock(limit);
  if (best == kNone) return QvFeedBytes::NotYet;
  const uint8_t* c = f.PinRingBlock(best, kBlock);
  if (!c) return QvFeedBytes::NotYet;  // left the ring meanwhile: another one next time
  const uint32_t got = ReadDiskBlock(f, best, buf);
  const bool same = got == kBlock && std::memcmp(buf, c, kBlock) == 0;
  const bool stable = f.UnpinRingBlock(best);
  if (!stable) return QvFeedBytes::NotYet;
  if (got < kBlock) return FewerThanWritten(f, limit, why);
  if (!same) return QvFeedDoubtOf(why, false, "block %u is not the one in the feed's ring", best);
  return QvFeedBytes::Fed;
}

// Without a mark, or with the mark elsewhere, the block follows. A mark inside the block needs the
// bytes before it to match. At the start of block 1 or later, the previous block's last four
// bytes, read little-endian (01 02 03 04 giving 0x04030201), must equal MarkRegister.
QvFeedFollow QvFeedBlockFollows(QvFeedFiles& f, const QvTapeFingerprint& fp, uint32_t block, uint32_t offset,
                                const uint8_t* blockBytes, uint32_t count) {
  uint32_t markBlock = 0, markOffset = 0;
  if (!QvTapeFingerprint_MarkEnd(&fp, &markBlock, &markOffset) || markBlock != block || markOffset != offset)
    return QvFeedFollow::Follows;
  if (offset != 0 && QvTapeFingerprint_MatchMark(&fp, blockBytes, count) != QvTapeMatch::Same)
    return QvFeedFollow::OtherBytesBefore;
  uint8_t before[4] = {0, 0, 0, 0};
  if (offset == 0 && block != 0 &&
      (f.ReadDisk(before, 4, uint64_t(block) * kBlock - 4) != 4 ||
       (uint32_t(before[0]) | uint32_t(before[1]) << 8 | uint32_t(before[2]) << 16 | uint32_t(before[3]) << 24) !=
           fp.MarkRegister))
    return QvFeedFollow::NotAfterBlockBefore;
  return QvFeedFollow::Follows;
}

// The header bytes are checked first, then the mark range. When bytes are missing, a tape closed
// before them becomes a doubt; otherwise the result stays NotYet.
QvFeedBytes QvFeedVerifyTape(QvFeedFiles& f, const QvTapeFingerprint& fp, uint8_t* buf, QvFeedDoubt* why) {
  if (fp.HeaderLength != 0) {
    const QvFeedBytes d = CacheBytes(f, 0, fp.HeaderLength, buf);
    if (d != QvFeedBytes::Fed) return TapeClosedBefore(f, fp.HeaderLength, buf) ? EndsBefore(f, why) : d;
    const QvTapeMatch m = QvTapeFingerprint_MatchHeader(&fp, buf, fp.HeaderLength);
    if (m == QvTapeMatch::TooShort) return QvFeedDoubtOf(why, false, "another tape header than the run's");
    if (m != QvTapeMatch::Same) return QvFeedDoubtOf(why, false, "%s than the run's", QvTapeMatchText(m));
  }
  uint64_t at = 0;
  uint32_t n = 0;
  if (QvTapeFingerprint_MarkRange(&fp, &at, &n)) {
    const QvFeedBytes d = CacheBytes(f, uint32_t(at / kBlock), n, buf);
    if (d != QvFeedBytes::Fed) return TapeClosedBefore(f, at + n, buf) ? EndsBefore(f, why) : d;
    if (QvTapeFingerprint_MatchMark(&fp, buf, n) != QvTapeMatch::Same)
      return QvFeedDoubtOf(why, false, "other bytes before the run's position");
  }
  return QvFeedBytes::Fed;
}

// Any change of position restarts the wait. The doubt timer starts at the first doubt. A length
// doubt restarts it while the written count still changes. The doubt stands once kQvFeedDoubtMs
// has passed, and a step without a doubt clears the timer.
QvFeedWaitTurn QvFeedWaitStep(QvFeedWait* w, uint64_t now, uint32_t block, uint32_t offset, const QvFeedDoubt* doubt,
                              uint64_t written) {
  QvFeedWaitTurn turn{false};
  if (!w->waiting || w->block != block || w->offset != offset) {
    w->waiting = true;
    w->block = block;
    w->offset = offset;
    w->doubtSince = 0;
  }
  if (!doubt) {
    w->doubtSince = 0;
  } else if (w->doubtSince == 0 || (doubt->isLength && written != w->doubtFilePos)) {
    w->doubtSince = now;
    w->doubtFilePos = written;
  } else if (now - w->doubtSince >= kQvFeedDoubtMs) {
    turn.doubtStood = true;
  }
  return turn;
}

// A change in the callback count starts a new quiet period and keeps the old period's wait as the
// longest. It returns milliseconds since that change, or 0 if the clock went back.
uint64_t QvFeedQuietMs(QvFeedQuiet* q, uint64_t callbacks, uint64_t now) {
  if (!q->started || callbacks != q->callbacks) {
    if (q->started && q->waited > q->longestWaited) q->longestWaited = q->waited;
    q->started = true;
    q->callbacks = callbacks;
    q->since = now;
    q->waited = 0;
  }
  return now > q->since ? now - q->since : 0;
}

// True when the quiet time so far plus ms would pass kQvFeedQuietMs.
bool QvFeedQuietReportFirst(QvFeedQuiet* q, uint64_t callbacks, uint64_t now, uint32_t ms) {
  return QvFeedQuietMs(q, callbacks, now) + ms > kQvFeedQuietMs;
}

// Only the smaller of the time taken and the time given counts as waited.
void QvFeedQuietWaited(QvFeedQuiet* q, uint64_t callbacks, uint64_t now, uint64_t given, uint64_t took) {
  QvFeedQuietMs(q, callbacks, now);
  q->waited += took < given ? took : given;
  if (q->waited > q->longestWaited) q->longestWaited = q->waited;
}
