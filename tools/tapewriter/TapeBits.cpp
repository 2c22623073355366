#include "TapeBits.h"

#include <stdexcept>

namespace tapetest {

void BitWriter::put(uint64_t v, unsigned n) {
  if (n > 64) throw std::invalid_argument("BitWriter::put: more than 64 bits");
  for (unsigned i = n; i-- > 0;) {
    if (nbits_ % 8 == 0) buf_.push_back(0);
    if ((v >> i) & 1) buf_.back() |= uint8_t(0x80u >> (nbits_ % 8));
    ++nbits_;
  }
}

void BitWriter::append(const BitWriter& other) {
  for (size_t i = 0; i < other.bits(); ++i) bit(other.at(i));
}

void BitWriter::bytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) put(p[i], 8);
}

void BitWriter::gamma(uint32_t v, unsigned k) {
  if (k > 32) throw std::invalid_argument("gamma: k above 32");
  if (k == 32 || v < (uint64_t(1) << k)) {
    put(0, 1);
    put(v, k);
    return;
  }
  // Smallest m >= 1 with v < 2^(k+m): then 2^(k+m-1) <= v.
  unsigned m = 1;
  while (uint64_t(v) >= (uint64_t(1) << (k + m))) ++m;
  for (unsigned i = 0; i < m; ++i) put(1, 1);
  put(0, 1);
  put(uint64_t(v) - (uint64_t(1) << (k + m - 1)), k + m - 1);
}

void BitWriter::eg6(uint32_t v) {
  if (v < 64) {
    put(0, 1);
    put(v, 6);
    return;
  }
  unsigned m = 1;
  while (uint64_t(v) >= 64 * ((uint64_t(1) << (m + 1)) - 1)) ++m;
  for (unsigned i = 0; i < m; ++i) put(1, 1);
  put(0, 1);
  put(uint64_t(v) - 64 * ((uint64_t(1) << m) - 1), 6 + m);
}

void BitWriter::v7(uint32_t v) {
  if (v < 128) {
    put(0, 1);
    put(v, 7);
    return;
  }
  // base(m) = 128 + 128^2 + ... + 128^m; the m-form covers base(m) .. base(m+1) - 1.
  unsigned m = 1;
  uint64_t base = 128;                  // base(1)
  uint64_t next = base + (uint64_t(1) << 14);  // base(2)
  while (uint64_t(v) >= next) {
    ++m;
    base = next;
    next = base + (uint64_t(1) << (7 * (m + 1)));
  }
  for (unsigned i = 0; i < m; ++i) put(1, 1);
  put(0, 1);
  put(uint64_t(v) - base, 7 * (m + 1));
}

void BitWriter::alignZero() { alignWith(false); }

void BitWriter::alignWith(bool b) {
  while (nbits_ % 8 != 0) bit(b);
}

std::string BitWriter::str() const {
  std::string s;
  s.reserve(nbits_);
  for (size_t i = 0; i < nbits_; ++i) s.push_back(at(i) ? '1' : '0');
  return s;
}

unsigned gammaBits(uint32_t v, unsigned k) {
  BitWriter w;
  w.gamma(v, k);
  return unsigned(w.bits());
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
