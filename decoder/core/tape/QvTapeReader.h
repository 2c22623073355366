// Tape file layout: 64 KiB blocks with a CRC-32 check word each, and the tape header at the
// start of block 0's payload. Pure functions over buffers; the loops and the session apply them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/runtime/QvCRC.h"
#include "decoder/platform/QvErrorCodes.h"

// Block layout.
constexpr uint32_t QV_TAPE_BLOCK_SIZE = 65536;     // bytes of one block on the tape
constexpr uint32_t QV_TAPE_BLOCK_PAYLOAD = 65532;  // payload bytes; the last 4 are the check word
constexpr uint32_t QV_TAPE_MIN_FILE_SIZE = 513;    // a file is decoded once it holds this many bytes

// Tape header limits. The header must hold its own fields (up to byte 290) and its check word,
// and it must fit the frame stream's carry buffer so that a header split over several reads can
// be gathered before it is read.
constexpr uint32_t QV_TAPE_HEADER_MIN = 512;
constexpr uint32_t QV_TAPE_HEADER_MAX = 8192;
constexpr uint32_t QV_TAPE_MAX_GAMMA_K = 24;  // frame code parameters above this are refused
constexpr uint32_t QV_CHANNELS = 255;         // channel ids 0 to 254

// Control flags the reader looks at (QvCF_ values of the public header).
constexpr uint32_t QV_CF_EXCLUDE_QUOTES = 0x1;
constexpr uint32_t QV_CF_EXCLUDE_QUOTES2 = 0x2;
constexpr uint32_t QV_CF_EXCLUDE_OPRA = 0x4;
constexpr uint32_t QV_CF_FAVOR_NBBO = 0x8;
constexpr uint32_t QV_CF_EXCLUDE_CRC_CHECK = 0x8000000;

// What the tape header gives the session (kept in the session record).
struct QvTapeInfo {
  uint32_t HeaderLength;  // L, 0 before a header was read
  uint32_t FormatVersion;
  uint32_t HeaderWord1;
  uint32_t TapeDate;  // day number, day 1 = 1883-01-01
  uint32_t StartMsOfDay;
  uint32_t PermissionSetNumber;
  uint32_t HeaderCheck;  // the header's check word (its last 4 bytes)
  uint8_t TickMs;
  uint8_t HeaderByte1;
  uint8_t HeaderByte2;
  uint8_t PermissionRangeFlag;  // 1 for sets BAA to BZZ (1,486 to 2,186); never cleared by a header
  uint16_t ChannelIdK;          // 7 before a header
  uint16_t LengthK;             // 5 before a header
  uint16_t ChannelCount;        // entries kept in the lists below (at most 255)
  uint16_t Reserved;
  uint16_t ChannelIds[255];
  uint8_t ChannelKinds[255];
  uint8_t Reserved2;
  char Banner[256];
  char PermissionText[32];
};

// Sets the values a session holds before any header: code parameters 7 and 5, all else zero.
void QvTapeInfo_Init(QvTapeInfo* info);

// Length of the header at bytes (needs 256 bytes to know it): (HeaderSizeCode + 1) * 256.
// Returns 0 when fewer than 256 bytes are given.
uint32_t QvTapeHeaderLength(const uint8_t* bytes, size_t count);

// Reads the tape header. Copies the banner first (even when the check fails), then checks the
// header's CRC-32 and its bounds (512 <= L <= 8192, code parameters <= 24, TickMs > 0).
// Returns L on success; 0 when fewer than L bytes are given (nothing is changed then); on a bad
// header returns 0 and sets *error to QvERROR_HEADER_CRC, the other fields left as they were.
uint32_t QvReadTapeHeader(const uint8_t* bytes, size_t count, QvTapeInfo* info, uint32_t* error);

// Writes the permission-set number in base 27, most significant digit first, digit d as the
// character 64 + d ("@" for 0, "A@" for 27). out holds at least 32 bytes.
void QvPermissionSetText(uint32_t number, char* out);

// Applies the header's channel list and the control flags to the exclusion flags (255 bytes) and
// to the session flag bit 2 (channel 10 listed). Entries with ids of 255 or more are ignored.
void QvApplyChannelList(const QvTapeInfo* info, uint32_t controlFlags, uint8_t* excluded, uint8_t* sessionFlags);

// Register of a whole or short block: started at the complement of the block number and run
// over the block's bytes. A sound block leaves 0.
inline uint32_t QvBlockRegisterStart(uint32_t blockNumber) { return ~blockNumber; }
uint32_t QvBlockCheck(uint32_t blockNumber, const uint8_t* bytes, size_t count);

// How the first n bytes of a block end, from the block check's register over them: the one rule
// by which the tape loops tell a whole block, and the closing block of a finished tape, from
// bytes of a block still to be completed (or cut).
enum class QvBlockEnd : uint8_t {
  Sound,    // all 65,536 bytes, and they check: 65,532 payload bytes
  Damaged,  // all 65,536 bytes, and they do not check
  Closing,  // 4 to 65,535 bytes ending with their own check word: the block the writer closed
            // short at the end of the tape; its payload is all but the last 4 bytes
  Open,     // fewer bytes that do not: the rest of the block is still to come (or was lost)
};
inline QvBlockEnd QvBlockEndOf(uint32_t n, uint32_t reg) {
  if (n >= QV_TAPE_BLOCK_SIZE) return reg == 0 ? QvBlockEnd::Sound : QvBlockEnd::Damaged;
  return n >= 4 && reg == 0 ? QvBlockEnd::Closing : QvBlockEnd::Open;
}
