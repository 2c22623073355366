// LZ block codec of the heap state image: a greedy LZ77 coder whose copy items name a slot of a
// 4096-slot hash table instead of an offset; the decoder rebuilds the same table as it goes.
//
// Block format (little-endian):
//   byte 0   1 = stored block (bytes 1-3 ignored, the data follows from offset 4),
//            0 = compressed block (bytes 1-3 zero, then groups)
//   group    a 16-bit control word (bit k describes item k, 1 = copy) and up to 16 items; only the
//            last group may be short, and a control word with no item behind it is left out
//   literal  1 byte
//   copy     2 bytes: (slot bits 11-8) << 4 | (length - 3), then slot bits 7-0; length 3 to 18
// Every slot starts out pointing at the 18-byte start string, so a copy may take up to 18 bytes
// from it.
//
// Portable code: fixed-width types, no platform calls, nothing allocates.
#pragma once

#include <cstdint>

// Bytes of the caller's work area: 4096 pointer-sized slots from the first 8-aligned address.
inline constexpr uint32_t QvLZ_WORK_SIZE = 32775;
// The compressor may write this many bytes past the input length before it stores the block.
inline constexpr uint32_t QvLZ_DST_SLACK = 34;
// Header bytes in front of a stored block's data.
inline constexpr uint32_t QvLZ_HEADER = 4;

// The hash of three bytes (unsigned 32-bit arithmetic).
inline uint32_t QvLZHash(uint32_t a, uint32_t b, uint32_t c) {
  return ((40543u * ((a << 8) ^ (b << 4) ^ c)) >> 4) & 4095u;
}

// Compresses n bytes of src into dst, which must hold n + QvLZ_DST_SLACK bytes. *outLen gets the
// block's length: at most n for a compressed block, n + 4 for a stored one (inputs of 16 bytes or
// fewer, and inputs that do not compress).
void QvCompressBlock(void* work, const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t* outLen);

// Decompresses the m-byte block blk into dst, which holds dstCapacity bytes. Every read stays
// inside the block and every write inside dst. Returns false for a malformed block (m < 4, a cut
// control word or copy item, output past dstCapacity); *outLen then holds the bytes produced so
// far. On success *outLen is the decompressed length.
bool QvDecompressBlock(void* work, const uint8_t* blk, uint32_t m, uint8_t* dst, uint32_t dstCapacity,
                       uint32_t* outLen);
