// The feed's tape file on disk and its ring, as every platform's live loop checks them: the disk
// file before the loop delivers a byte of it, each block of it before any of the block's bytes is
// delivered, the cache a run opens while it already stands in its tape (a restarted feed, a
// resumed run), and how long a wait for any of them is borne before the run ends.
//
// The disk file is the feed's (its cache names it): written by another process, and open to being
// truncated, replaced or left short by a full file system, so nothing of it is trusted. Before its
// first byte is delivered it must be the cache's tape: its block 0 sound, its header the run's
// tape's when the run has read one, of the date its name carries ("########.*"), and a whole
// block that the ring still holds the same as the ring's copy. Every block is read from it whole
// and its check word verified before any of its bytes is decoded, whatever QvCF_EXCLUDE_CRC_CHECK
// says (with the ring's copy gone the check word is the only proof that the bytes are the
// tape's), and it must go on from what the run was given (the tape fingerprint's mark).
//
// A cache opened by a run that already stands in its tape must hold that tape: the header the run
// read (date, permission set, check word) and the bytes up to the run's position (the mark: the
// current block's bytes before the position, or at a block boundary the whole block before),
// taken from its ring, else from its disk file. Never a splice of two tapes.
//
// What the disk file or a restarted feed does not hold yet is waited for, and the wait is
// reported every 2 s. A doubt (the file does not reach a block the ring has passed, holds less
// than the feed says it wrote, fails a check, is not the cache's tape; the cache holds another
// tape) is waited on too, for a feed that is late with its file or a restarted feed that rewrites
// it; once it has stood for 5 s at one position with the feed's writer alive, the run ends with
// -4 and the reason.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "decoder/core/tape/QvTapeFingerprint.h"
#include "decoder/core/tape/QvTapeReader.h"

// What a look at the feed's bytes found.
enum class QvFeedBytes : uint8_t {
  Fed,     // bytes were delivered; for a check: the bytes are sound
  NotYet,  // the bytes are not there yet (the ring has not passed them)
  Doubt,   // they cannot serve the position (the text says why)
  Ended,   // decoding ended (the loop's outcome says why)
};

// Why the feed's bytes cannot serve the run's position.
struct QvFeedDoubt {
  bool isLength;   // the file does not reach the position (the doubt stands while the file does not grow)
  char text[320];  // a few words
};
// Sets the doubt (its text as printf makes it) and returns QvFeedBytes::Doubt.
QvFeedBytes QvFeedDoubtOf(QvFeedDoubt* d, bool length, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
QvFeedBytes QvFeedDoubtV(QvFeedDoubt* d, bool length, const char* fmt, va_list args);

// A wait at one position is reported this often; a doubt that stands this long ends the run; the
// loops look again after this many milliseconds.
inline constexpr uint32_t kQvFeedReportMs = 2000;
inline constexpr uint32_t kQvFeedDoubtMs = 5000;
inline constexpr uint32_t kQvFeedRetryMs = 25;

// The feed's disk file and ring as a live loop reaches them (each platform's cache reader).
class QvFeedFiles {
 public:
  // The disk file's path, as the cache names it (for texts and the date its name carries).
  virtual const char* DiskPath() = 0;
  // Reads n bytes at `at` from the disk file, going on after short reads: the count (below n only
  // at the file's end), -1 on an error or when there is no file.
  virtual int64_t ReadDisk(void* out, uint32_t n, uint64_t at) = 0;
  // The disk file's size (0 when it cannot be asked).
  virtual uint64_t DiskSize() = 0;
  // The bytes the feed says it has written to its disk file.
  virtual uint64_t Written() = 0;
  // The highest block that the ring holds whole and whose end the disk file reaches by `limit`
  // bytes; ~0u when there is none.
  virtual uint32_t HighestWholeRingBlock(uint64_t limit) = 0;
  // Pins ring block b when the ring holds at least its first n bytes: its data, or null. At most
  // one block is pinned at a time.
  virtual const uint8_t* PinRingBlock(uint32_t b, uint32_t n) = 0;
  // Drops the pin: true when the block was still block b (not reused while it was read).
  virtual bool UnpinRingBlock(uint32_t b) = 0;

 protected:
  ~QvFeedFiles() = default;
};

// The date a tape file's name carries (eight digits yyyymmdd and a '.'), as a day number; 0 when
// its name carries none.
uint32_t QvTapeNameDate(const char* path);

// Whether the disk file's header is the cache's tape (once per file, before its first byte is
// delivered): block 0 whole and sound (or the short block that closes a finished tape), a sound
// tape header, the run's own tape when it has read its header (date, permission set and check
// word), and the date of the file's name. limit: the bytes the file is known to hold. buf: a
// block's room. Fed when it is; NotYet while block 0 is not written; else Doubt with the reason in
// *why.
QvFeedBytes QvFeedCheckDiskFile(QvFeedFiles& f, const QvTapeFingerprint& fp, uint64_t limit, uint8_t* buf,
                                QvFeedDoubt* why);

// A whole block that both the ring and the disk file hold (the highest) is the same on both. Fed
// when it is; NotYet while there is none to compare (the file does not reach the ring yet, or the
// block left the ring meanwhile): it is compared as soon as there is one; else Doubt.
QvFeedBytes QvFeedCompareWithRing(QvFeedFiles& f, uint64_t limit, uint8_t* buf, QvFeedDoubt* why);

// Whether block `block` read from the disk file (its `count` bytes, already found sound: a whole
// block, or the short block that closes the tape)
// goes on from what the run delivered, for a run at (block, offset): inside a block, the disk's
// bytes before the position are the ones the run was given; at a block boundary, the disk's check
// word of the block before is the one of the block delivered (read after the block, so that a file
// rewritten from its start with another tape cannot slip in between). Checked when the mark lies
// at the position; a mark elsewhere tells nothing.
enum class QvFeedFollow : uint8_t { Follows, OtherBytesBefore, NotAfterBlockBefore };
QvFeedFollow QvFeedBlockFollows(QvFeedFiles& f, const QvTapeFingerprint& fp, uint32_t block, uint32_t offset,
                                const uint8_t* blockBytes, uint32_t count = QV_TAPE_BLOCK_SIZE);

// Whether an opened cache holds the run's tape up to its position (the header and the mark of the
// fingerprint), from its ring, else its disk file: Fed when it does; NotYet while neither holds
// the bytes; Doubt (why) when they differ or its tape ends before them.
QvFeedBytes QvFeedVerifyTape(QvFeedFiles& f, const QvTapeFingerprint& fp, uint8_t* buf, QvFeedDoubt* why);

// A loop's wait for the feed's bytes at one position (the disk file, or a restarted feed's cache
// that is still to be checked), and a doubt's age.
struct QvFeedWait {
  bool waiting;        // waiting at (block, offset)
  uint32_t block;
  uint32_t offset;
  uint64_t doubtSince;   // when the doubt began (0: none)
  uint64_t doubtFilePos; // the feed's written size then
};
// One turn of the wait at `now` at the run's position: whether the doubt has stood 5 s (with the
// feed's written size still, when the doubt is that the file does not reach the position): the
// run ends then, while the feed's writer lives. (The wait is reported by the rule of reported
// waits, below.) doubt: null while the bytes are only not there yet.
struct QvFeedWaitTurn {
  bool doubtStood;
};
QvFeedWaitTurn QvFeedWaitStep(QvFeedWait* w, uint64_t now, uint32_t block, uint32_t offset, const QvFeedDoubt* doubt,
                              uint64_t written);

// Reported waits. A run that waits goes at most kQvFeedReportMs (the longest interval its waiting
// reports give) without a callback. The time since its last callback is taken on the monotonic
// clock, the loop's own work between its waits included, and a wait that would take it past
// kQvFeedQuietMs is reported before it begins: the kQvFeedQuietMarginMs left of the interval are
// for what comes between that look and the next callback (a wait that returns a little late, the
// checks after it). A thread that the system does not run meanwhile (a loaded machine) is later by
// that much: the interval is the run's own schedule.
inline constexpr uint32_t kQvFeedQuietMarginMs = 100;
inline constexpr uint32_t kQvFeedQuietMs = kQvFeedReportMs - kQvFeedQuietMarginMs;

// The time since a run's last callback, as the loop looks at it. `callbacks` is the run's count of
// callbacks so far (any count that grows with every callback), `now` the caller's monotonic clock
// in ms. Zeroed before the run's first look.
struct QvFeedQuiet {
  bool started;
  uint64_t callbacks;      // the count at the last look
  uint64_t since;          // when the count was first seen there: the run's last callback, as looked at
  uint64_t waited;         // ms the loop waited since then (each wait at most as long as it was given)
  uint64_t longestWaited;  // the most it waited between two callbacks in the run
};
// The ms since the run's last callback.
uint64_t QvFeedQuietMs(QvFeedQuiet* q, uint64_t callbacks, uint64_t now);
// Whether a wait of ms that begins now must be reported before it begins.
bool QvFeedQuietReportFirst(QvFeedQuiet* q, uint64_t callbacks, uint64_t now, uint32_t ms);
// A wait that was given `given` ms and took `took` ms (no callback came meanwhile).
void QvFeedQuietWaited(QvFeedQuiet* q, uint64_t callbacks, uint64_t now, uint64_t given, uint64_t took);
