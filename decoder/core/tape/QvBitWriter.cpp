// Bit writer of the code tables' write side and the lengths of the prefix codes.
#include "decoder/core/tape/QvBitWriter.h"

#include <algorithm>

void QvBitWriter::PutWide(uint64_t v, unsigned n) {
  const unsigned high = n - 32;
  acc_ = acc_ << high | v >> 32;
  pending_ += high;
  if (pending_ >= 32) Spill();
  acc_ = acc_ << 32 | (v & 0xFFFFFFFFu);
  pending_ += 32;
  Spill();
}

void QvBitWriter::GrowAndSpill() {
  Grow();
  Spill();
}

void QvBitWriter::Grow() const { buf_.resize(std::max<size_t>(used_ + 64, 2 * buf_.size())); }

bool QvBitWriter::Gamma(uint32_t v, unsigned k) {
  if (k > 32) return false;
  uint64_t code;
  const unsigned n = CodeGammaWord(v, k, &code);  // at most 1 + 32 or 2 * 32 bits
  Put(code, n);
  return true;
}

void QvBitWriter::EG6(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;  // 64 * (2^m - 1)
  while (uint64_t(v) >= base + (uint64_t(64) << m)) {
    base += uint64_t(64) << m;
    ++m;
  }
  Put(((uint64_t(1) << m) - 1) << 1, m + 1);
  Put(v - base, 6 + m);
}

void QvBitWriter::V7(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;    // 128 + 128^2 + ... + 128^m
  uint64_t span = 128;  // 128^(m+1)
  while (uint64_t(v) >= base + span) {
    base += span;
    span *= 128;
    ++m;
  }
  Put(((uint64_t(1) << m) - 1) << 1, m + 1);
  Put(v - base, 7 * (m + 1));
}

void QvBitWriter::Append(const QvBitWriter& other) {
  const size_t n = other.Bits();
  const std::vector<uint8_t>& bytes = other.Data();
  if (Bits() % 8 == 0) {
    // On a byte boundary the bytes go as they are (the other's padding bits are zero), its
    // partial last byte staying pending.
    Settle();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    pending_ = unsigned(n % 8);
    used_ = buf_.size() - (pending_ ? 1 : 0);
    acc_ = pending_ ? uint64_t(buf_.back() >> (8 - pending_)) : 0;
    return;
  }
  // Seven bytes at a time, then the bits of the last, partial byte.
  size_t i = 0;
  for (; i + 56 <= n; i += 56) {
    uint64_t w = 0;
    for (size_t b = 0; b < 7; ++b) w = w << 8 | bytes[i / 8 + b];
    Put(w, 56);
  }
  for (; i + 8 <= n; i += 8) Put(bytes[i / 8], 8);
  if (i < n) Put(bytes[i / 8] >> (8 - (n - i)), unsigned(n - i));
}

std::string QvBitWriter::Str() const {
  Settle();
  std::string s;
  for (size_t i = 0, n = Bits(); i < n; ++i) s += ((buf_[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

unsigned CodeEG6Bits(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;
  while (uint64_t(v) >= base + (uint64_t(64) << m)) base += uint64_t(64) << m++;
  return 2 * m + 7;
}

unsigned CodeV7Bits(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0, span = 128;
  while (uint64_t(v) >= base + span) {
    base += span;
    span *= 128;
    ++m;
  }
  return m + 1 + 7 * (m + 1);
}
