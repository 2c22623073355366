// The fingerprint of a tape up to a position: what a run keeps about the tape it reads, so that a
// later reader of other bytes (a run resumed from a saved state, a live run that opens the cache
// of a restarted feed) can tell whether they are the same tape up to that position.
//
// It holds the tape header's length, date, permission set and check word, and a mark: the block
// check's CRC-32 register (started at the complement of the block number, as the block check
// starts it) after the first bytes of one block. The tape loops keep the mark at the run's
// position: inside a block it covers the bytes of that block before the position; at a block
// boundary it covers the whole payload (65,532 bytes) of the block before, and its register is
// then that block's check word when the block is sound.
//
// Keeping it costs the loops next to nothing where they check whole blocks (the check word is
// taken when the block check came to 0); bytes taken in pieces (a growing file, the shared tape
// cache) are run through the register once more.
//
// Plain data: part of the session, and so of every saved state. All zero means nothing is known
// (no header taken in yet); a mark of 0 bytes means no mark.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/core/tape/QvTapeReader.h"

struct QvTapeFingerprint {
  uint32_t HeaderLength;  // L of the tape header; 0 while no sound header was taken in
  uint32_t HeaderCheck;   // the header's check word (its last 4 bytes)
  uint32_t TapeDate;      // day number
  uint32_t PermissionSetNumber;
  uint32_t MarkBlock;     // the block the mark lies in
  uint32_t MarkBytes;     // bytes of that block from its start that the mark covers, 0 to 65,532
  uint32_t MarkRegister;  // the register after them
  uint32_t Reserved;
};

// ---- keeping it (the tape loops, through the session) ------------------------------------------

// Nothing known: a run that starts over from block 0.
void QvTapeFingerprint_Init(QvTapeFingerprint* f);

// A sound tape header was read (QvReadTapeHeader filled info).
void QvTapeFingerprint_TakeHeader(QvTapeFingerprint* f, const QvTapeInfo& info);

// n payload bytes of block `block`, starting at byte `at` of the block, were taken in. The mark
// follows when they go on from it (or begin the block); otherwise it stays where it was, a mark
// of an earlier point of the same tape, until a block is taken in from its start.
void QvTapeFingerprint_Take(QvTapeFingerprint* f, uint32_t block, uint32_t at, const uint8_t* bytes, uint32_t n);

// The same for bytes [at, end) of block `block` whose register from the block's start is already
// known (`reg`, the block check's register over bytes [0, end)): no pass over the bytes.
void QvTapeFingerprint_TakeRegister(QvTapeFingerprint* f, uint32_t block, uint32_t at, uint32_t end, uint32_t reg);

// The rest of block `block` from byte `at` on was taken in: `rest` holds its 65,536 − at bytes
// (the check word included), and `blockRegister` is the block check's register over all 65,536
// bytes of the block (0 for a sound block). A sound block gives its check word as the mark, so a
// whole block checked in one read costs a 4-byte load; a damaged one is run through the register.
void QvTapeFingerprint_EndBlock(QvTapeFingerprint* f, uint32_t block, uint32_t at, const uint8_t* rest,
                                uint32_t blockRegister);

// Where the mark ends, as a run's position (block, bytes of it fed): offset 0 of the next block
// after a whole payload. False when there is no mark.
bool QvTapeFingerprint_MarkEnd(const QvTapeFingerprint* f, uint32_t* block, uint32_t* offset);

// ---- checking other bytes against it -------------------------------------------------------------

enum class QvTapeMatch : uint8_t {
  Same = 0,            // nothing tells the bytes from the fingerprint's tape
  NoHeader,            // the bytes hold no sound tape header
  OtherDate,           // a header of another tape date
  OtherPermissionSet,  // ... of another permission set
  OtherHeader,         // ... of the same date and set but another check word (another tape)
  OtherBytes,          // the bytes the mark covers differ
  TooShort,            // fewer bytes than the header or the mark covers
};

// Whether `bytes` (block 0 of the other source from its first byte, count bytes: at least the
// header, at most QV_TAPE_HEADER_MAX are looked at) begin with the fingerprint's tape header:
// the same date, permission set and check word. Same when the fingerprint knows no header;
// TooShort when the bytes end inside the header.
QvTapeMatch QvTapeFingerprint_MatchHeader(const QvTapeFingerprint* f, const uint8_t* bytes, size_t count);

// Where the bytes the mark covers lie on the tape: MarkBytes bytes from *offset (the start of
// block MarkBlock). False when there is no mark.
bool QvTapeFingerprint_MarkRange(const QvTapeFingerprint* f, uint64_t* offset, uint32_t* length);

// Whether `bytes` (block MarkBlock of the other source from its first byte, count bytes) give the
// mark's register. Same when there is no mark; TooShort when count is below MarkBytes.
QvTapeMatch QvTapeFingerprint_MatchMark(const QvTapeFingerprint* f, const uint8_t* bytes, size_t count);

// A few words for a mismatch ("another tape date", ...); "" for Same.
const char* QvTapeMatchText(QvTapeMatch m);
