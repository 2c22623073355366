// Bit layer of the test-tape writer: an MSB-first bit writer with the prefix codes of the tape
// format, plain bitwise check sums, and the tape's day numbers.
//
// Everything here is written from the format description alone and kept deliberately simple
// (bit loops, no tables): it is the reference the decoder is tested against, so it must be
// obviously right rather than fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tapetest {

// Bits are appended most significant bit first: bit i of the stream is bit 7 - (i % 8) of byte
// i / 8. The last byte is padded with zero bits until something else is written.
class BitWriter {
 public:
  // Appends the low n bits of v (n <= 64), most significant first.
  void put(uint64_t v, unsigned n);
  void bit(bool b) { put(b ? 1 : 0, 1); }
  // Appends every bit of another writer.
  void append(const BitWriter& other);
  // Appends whole bytes (the stream need not be byte aligned).
  void bytes(const uint8_t* p, size_t n);

  // G(k): a 0 and k bits for 0 .. 2^k - 1; otherwise m ones, a 0 and k + m - 1 bits b for the
  // value 2^(k+m-1) + b. k <= 32.
  void gamma(uint32_t v, unsigned k);
  // EG6: a 0 and 6 bits for 0 .. 63; otherwise m ones, a 0 and 6 + m bits b for the value
  // 64 * (2^m - 1) + b.
  void eg6(uint32_t v);
  // V7: a 0 and 7 bits for 0 .. 127; otherwise m ones, a 0 and 7 * (m + 1) bits b for the
  // value 128 + 128^2 + ... + 128^m + b.
  void v7(uint32_t v);
  // Zero bits up to the next byte boundary.
  void alignZero();
  // Bits up to the next byte boundary, all equal to b.
  void alignWith(bool b);

  size_t bits() const { return nbits_; }
  // Bit i (0 = first written).
  bool at(size_t i) const { return (buf_[i / 8] >> (7 - i % 8)) & 1; }
  // The bytes written, the last one padded with zero bits.
  const std::vector<uint8_t>& data() const { return buf_; }
  // "0101..." text of the bits, for tests and diagnostics.
  std::string str() const;
  void clear() {
    buf_.clear();
    nbits_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t nbits_ = 0;
};

// Number of bits G(k), EG6 and V7 take for a value.
unsigned gammaBits(uint32_t v, unsigned k);

// Reflected CRC-32 register step, polynomial 0xEDB88320, one bit at a time, no inversion: the
// register after running reg over the bytes.
uint32_t crc32Register(uint32_t reg, const uint8_t* p, size_t n);
// Reflected CRC-16 register step, polynomial 0xA001, one bit at a time, no inversion.
uint16_t crc16Register(uint16_t reg, const uint8_t* p, size_t n);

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
