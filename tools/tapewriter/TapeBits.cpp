/*
 * Bit-level helpers for the test-tape writer: byte appends and alignment on top of the library's
 * bit writer, and two reflected CRC registers computed one bit at a time. Table forms of those
 * registers process eight bytes per step, with every table entry built from the bitwise functions
 * so the two forms agree. Day numbers convert calendar dates to and from a count that starts at
 * 1883-01-01.
 */
#include "TapeBits.h"

#include <stdexcept>

namespace tapetest {

// Each byte goes through put with n = 8, so it lands MSB first at whatever bit position the stream
// is at; in a stream 3 bits long, the byte's top bit becomes stream bit 3.
void BitWriter::bytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) put(p[i], 8);
}

void BitWriter::alignZero() { alignWith(false); }

// Loops on bits() instead of a computed count: an aligned stream gets nothing, and a 13-bit stream
// gets 3 bits.
void BitWriter::alignWith(bool b) {
  while (bits() % 8 != 0) bit(b);
}

// Each byte is xored into the low 8 bits, then eight right shifts fold in the polynomial whenever
// the bit shifted out is 1. There is no inversion at the start or end, so callers choose the start
// value.
uint32_t crc32Register(uint32_t reg, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int b = 0; b < 8; ++b) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return reg;
}

uint16_t crc16Register(uint16_t reg, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int b = 0; b < 8; ++b) reg = (reg & 1) ? uint16_t((reg >> 1) ^ 0xA001u) : uint16_t(reg >> 1);
  }
  return reg;
}

namespace {

// Slicing by eight: entry [k][b] is the register after byte b and k zero bytes, started at 0.
struct CrcTables {
  uint32_t t32[8][256];
  uint16_t t16[8][256];
  // Row 0 is one byte run from register 0. Row k runs row k-1 through one more zero byte, giving
  // the contribution of a byte that sits k places before the end of an 8-byte group. Because the
  // register step is linear over xor, one entry per byte xored together gives the register after
  // the group.
  CrcTables() {
    const uint8_t zero = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint8_t byte = uint8_t(b);
      t32[0][b] = crc32Register(0, &byte, 1);
      t16[0][b] = crc16Register(0, &byte, 1);
      for (int k = 1; k < 8; ++k) {
        t32[k][b] = crc32Register(t32[k - 1][b], &zero, 1);
        t16[k][b] = crc16Register(t16[k - 1][b], &zero, 1);
      }
    }
  }
};
// A function-local static, so both tables are built once, on the first Update call.
const CrcTables& Tables() {
  static const CrcTables t;
  return t;
}

}  // namespace

uint32_t crc32Update(uint32_t reg, const uint8_t* p, size_t n) {
  const auto& t = Tables().t32;
  for (; n >= 8; n -= 8, p += 8) {
    // The 32-bit register overlaps the first four bytes, so it is xored into them little-endian
    // and they take rows 7 to 4. The last four bytes take rows 3 to 0 alone, and the result equals
    // crc32Register over the same 8 bytes.
    const uint32_t a = reg ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    reg = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^
          t[1][p[6]] ^ t[0][p[7]];
  }
  // A tail under 8 bytes uses the usual one-table step: the low byte indexes row 0 and the
  // register shifts right by 8.
  for (; n > 0; --n, ++p) reg = t[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
  return reg;
}

uint16_t crc16Update(uint16_t reg, const uint8_t* p, size_t n) {
  const auto& t = Tables().t16;
  for (; n >= 8; n -= 8, p += 8) {
    // The 16-bit register overlaps only the first two bytes, so a stays below 65,536 and a >> 8 is
    // a valid row index.
    const uint32_t a = reg ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8);
    reg = uint16_t(t[7][a & 0xFF] ^ t[6][a >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^
                   t[0][p[7]]);
  }
  for (; n > 0; --n, ++p) reg = uint16_t(t[0][(reg ^ *p) & 0xFF] ^ (reg >> 8));
  return reg;
}

namespace {
// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned monthDays(int y, unsigned m) {
  static const unsigned d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}
}  // namespace

// Adds the whole years from 1883 and the whole months of the given year, then the day. So
// 1883-01-01 gives 1 and 1884-01-01 gives 366. Years before 1883, months outside 1..12 and days
// past the month's end all throw.
uint32_t dayNumber(int year, unsigned month, unsigned day) {
  if (year < 1883 || month < 1 || month > 12 || day < 1 || day > monthDays(year, month))
    throw std::invalid_argument("dayNumber: date out of range");
  uint32_t n = 0;
  for (int y = 1883; y < year; ++y) n += leap(y) ? 366 : 365;
  for (unsigned m = 1; m < month; ++m) n += monthDays(year, m);
  return n + day;
}

// Subtracts whole years, then whole months, from dayNum - 1, and the remainder + 1 is the day. Day
// 366 passes 1883's 365 days and gives 1884-01-01. Day 0 throws because no date maps to it.
void dateOfDay(uint32_t dayNum, int& year, unsigned& month, unsigned& day) {
  if (dayNum == 0) throw std::invalid_argument("dateOfDay: day 0");
  uint32_t n = dayNum - 1;
  int y = 1883;
  while (n >= uint32_t(leap(y) ? 366 : 365)) n -= leap(y++) ? 366 : 365;
  unsigned m = 1;
  while (n >= monthDays(y, m)) n -= monthDays(y, m++);
  year = y;
  month = m;
  day = n + 1;
}

}  // namespace tapetest
