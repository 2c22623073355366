// Bit layer of the test-tape writer: an MSB-first bit writer with the prefix codes of the tape
// format (the code tables' own, from the decoder library), plain bitwise check sums, and the
// tape's day numbers.
//
// The check sums are written from the format description alone and kept deliberately simple: the
// bitwise check sums are the reference the decoder is tested against, so they must be obviously
// right rather than fast; the byte-table forms that long tapes are written with are built from
// them and held to them by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "decoder/core/tape/QvBitWriter.h"

namespace tapetest {

// The code tables' bit writer (MSB first, with the G(k), EG6 and V7 prefix codes; the library's,
// under the writer's names), with the byte-level steps of a tape payload. A request it cannot
// write (more than 64 bits, k above 32) throws.
class BitWriter : public QvBitWriter {
 public:
  void put(uint64_t v, unsigned n) {
    if (!Put(v, n)) throw std::invalid_argument("put: more than 64 bits");
  }
  void putBits(uint64_t v, unsigned n) { PutBits(v, n); }
  void putShort(uint64_t v, unsigned n) { PutShort(v, n); }
  void bit(bool b) { Bit(b); }
  void gamma(uint32_t v, unsigned k) {
    if (!Gamma(v, k)) throw std::invalid_argument("gamma: k above 32");
  }
  void eg6(uint32_t v) { EG6(v); }
  void v7(uint32_t v) { V7(v); }
  void append(const QvBitWriter& other) { Append(other); }
  size_t bits() const { return Bits(); }
  bool at(size_t i) const { return At(i); }
  const std::vector<uint8_t>& data() const { return Data(); }
  std::string str() const { return Str(); }
  void clear() { Clear(); }

  // Appends whole bytes (the stream need not be byte aligned).
  void bytes(const uint8_t* p, size_t n);
  // Zero bits up to the next byte boundary.
  void alignZero();
  // Bits up to the next byte boundary, all equal to b.
  void alignWith(bool b);
};

// Number of bits G(k) takes for a value.
inline unsigned gammaBits(uint32_t v, unsigned k) { return CodeGammaBits(v, k); }

// Reflected CRC-32 register step, polynomial 0xEDB88320, one bit at a time, no inversion: the
// register after running reg over the bytes.
uint32_t crc32Register(uint32_t reg, const uint8_t* p, size_t n);
// Reflected CRC-16 register step, polynomial 0xA001, one bit at a time, no inversion.
uint16_t crc16Register(uint16_t reg, const uint8_t* p, size_t n);
// The same two registers a byte at a time through tables made from the bit steps above (the
// block and frame layers use these; tests hold them to the bitwise ones).
uint32_t crc32Update(uint32_t reg, const uint8_t* p, size_t n);
uint16_t crc16Update(uint16_t reg, const uint8_t* p, size_t n);

// Day number of a calendar date: day 1 is 1883-01-01. Valid from 1883 on.
uint32_t dayNumber(int year, unsigned month, unsigned day);
// The calendar date of a day number (inverse of dayNumber).
void dateOfDay(uint32_t dayNum, int& year, unsigned& month, unsigned& day);

// Little-endian stores.
inline void putLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t getLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace tapetest
