#include "TapeBits.h"

#include <stdexcept>

namespace tapetest {

void BitWriter::bytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) put(p[i], 8);
}

void BitWriter::alignZero() { alignWith(false); }

void BitWriter::alignWith(bool b) {
  while (bits() % 8 != 0) bit(b);
}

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

struct CrcTables {
  uint32_t t32[256];
  uint16_t t16[256];
  CrcTables() {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint8_t byte = uint8_t(b);
      // The register after one byte, started at 0, is the byte's table entry.
      t32[b] = crc32Register(0, &byte, 1);
      t16[b] = crc16Register(0, &byte, 1);
    }
  }
};
const CrcTables& Tables() {
  static const CrcTables t;
  return t;
}

}  // namespace

uint32_t crc32Update(uint32_t reg, const uint8_t* p, size_t n) {
  const uint32_t* t = Tables().t32;
  for (size_t i = 0; i < n; ++i) reg = t[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

uint16_t crc16Update(uint16_t reg, const uint8_t* p, size_t n) {
  const uint16_t* t = Tables().t16;
  for (size_t i = 0; i < n; ++i) reg = uint16_t(t[(reg ^ p[i]) & 0xFF] ^ (reg >> 8));
  return reg;
}

namespace {
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned monthDays(int y, unsigned m) {
  static const unsigned d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}
}  // namespace

uint32_t dayNumber(int year, unsigned month, unsigned day) {
  if (year < 1883 || month < 1 || month > 12 || day < 1 || day > monthDays(year, month))
    throw std::invalid_argument("dayNumber: date out of range");
  uint32_t n = 0;
  for (int y = 1883; y < year; ++y) n += leap(y) ? 366 : 365;
  for (unsigned m = 1; m < month; ++m) n += monthDays(year, m);
  return n + day;
}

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
