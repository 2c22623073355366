// Bit writer of the code tables' write side: bits appended most significant first (bit i of the
// stream is bit 7 - i % 8 of byte i / 8, the order the readers of QvCodeTable.h and
// QvFrameStream.h read), with the prefix codes of the tape format. The last byte is padded with
// zero bits.
//
// The newest bits wait in a 64-bit word and go into the bytes four or more at a time, with one
// eight-byte store into a buffer that keeps room ahead; reading the bytes (Data, At, Str, and
// Append of this writer to another) settles them: the buffer is cut to the bytes and the last one
// padded.
//
// Portable code: fixed-width types only, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class QvBitWriter {
 public:
  // The low n bits of v (n <= 64; false and nothing written for more), most significant first.
  [[gnu::always_inline]] inline bool Put(uint64_t v, unsigned n) {
    if (n > 64) return false;
    if (n == 0) return true;
    if (n < 64) v &= (uint64_t(1) << n) - 1;
    PutBits(v, n);
    return true;
  }
  // n from 1 to 64 bits of v, which has no bit above them. Fewer than 32 bits wait between
  // calls, so up to 32 more join them in the word without a check.
  [[gnu::always_inline]] inline void PutBits(uint64_t v, unsigned n) {
    if (settled_) Unsettle();
    if (n > 32) return PutWide(v, n);
    acc_ = acc_ << n | v;
    pending_ += n;
    if (pending_ >= 32) Spill();
  }
  // 1 to 32 bits of v, which has no bit above them; a call it makes is its last step.
  [[gnu::always_inline]] inline void PutShort(uint64_t v, unsigned n) {
    if (settled_) Unsettle();
    acc_ = acc_ << n | v;
    pending_ += n;
    if (pending_ >= 32) {
      if (used_ + 8 > buf_.size()) return GrowAndSpill();
      Store();
    }
  }
  void Bit(bool b) { PutBits(b ? 1 : 0, 1); }
  // G(k), k <= 32 (false and nothing written for more): a 0 and k bits for 0 .. 2^k - 1;
  // otherwise m ones, a 0 and k + m - 1 bits b for 2^(k+m-1) + b.
  bool Gamma(uint32_t v, unsigned k);
  // EG6: a 0 and 6 bits for 0 .. 63; otherwise m ones, a 0 and 6 + m bits b for
  // 64 * (2^m - 1) + b.
  void EG6(uint32_t v);
  // V7: a 0 and 7 bits for 0 .. 127; otherwise m ones, a 0 and 7 * (m + 1) bits b for
  // 128 + 128^2 + ... + 128^m + b.
  void V7(uint32_t v);
  // Every bit of another writer.
  void Append(const QvBitWriter& other);

  size_t Bits() const { return used_ * 8 + pending_; }
  // Bit i (0 = first written; i < Bits()).
  bool At(size_t i) const {
    Settle();
    return (buf_[i / 8] >> (7 - i % 8)) & 1;
  }
  const std::vector<uint8_t>& Data() const {
    Settle();
    return buf_;
  }
  // "0101..." text of the bits.
  std::string Str() const;
  void Clear() {
    buf_.clear();
    used_ = 0;
    acc_ = 0;
    pending_ = 0;
    settled_ = true;
  }

 private:
  // 33 to 64 bits (the writer unsettled): the high ones, then the low 32.
  void PutWide(uint64_t v, unsigned n);
  // Whole bytes of the pending bits (8 or more of them) into the buffer; fewer than 8 stay.
  void Spill() const {
    if (used_ + 8 > buf_.size()) Grow();
    Store();
  }
  // The same with room for eight bytes past used_.
  void Store() const {
    uint64_t word = acc_ << (64 - pending_);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);  // most significant byte first
    std::memcpy(buf_.data() + used_, &word, 8);
#else
    for (int b = 0; b < 8; ++b) buf_[used_ + b] = uint8_t(word >> (56 - 8 * b));
#endif
    const unsigned bytes = pending_ / 8;
    used_ += bytes;
    pending_ -= 8 * bytes;  // the bits of acc_ above pending_ are stale: every read shifts them out
  }
  void Grow() const;
  void GrowAndSpill();
  // The buffer cut to the bytes, the last one padded; the pending bits (fewer than 8) stay.
  void Settle() const {
    if (settled_) return;
    if (pending_ >= 8) Spill();
    buf_.resize(used_);
    if (pending_ != 0) buf_.push_back(uint8_t(acc_ << (8 - pending_)));
    settled_ = true;
  }
  void Unsettle() {
    if (pending_ != 0) buf_.pop_back();
    settled_ = false;
  }

  // The bits written are the first used_ bytes of buf_, then the pending_ low bits of acc_
  // (fewer than 32 between calls). Settled, buf_ is exactly those bytes and a padded byte of the
  // pending bits, if any; else it keeps room past used_.
  mutable std::vector<uint8_t> buf_;
  mutable size_t used_ = 0;
  mutable uint64_t acc_ = 0;
  mutable unsigned pending_ = 0;
  mutable bool settled_ = true;
};

// Bits taken by G(k) (k <= 32), EG6 and V7 for a value.
inline unsigned CodeGammaBits(uint32_t v, unsigned k) {
  if (k >= 32 || v < (uint32_t(1) << k)) return 1 + k;
  const unsigned top = 31 - unsigned(__builtin_clz(v));
  return 2 * top - k + 2;  // m = top - k + 1 ones, a 0, top bits
}
unsigned CodeEG6Bits(uint32_t v);
unsigned CodeV7Bits(uint32_t v);

// The bits of G(k) for v, right-aligned, and their number (k at most 32).
inline unsigned CodeGammaWord(uint32_t v, unsigned k, uint64_t* code) {
  if (k >= 32 || v < (uint32_t(1) << k)) {
    *code = v;
    return k + 1;
  }
  const unsigned top = 31 - unsigned(__builtin_clz(v));
  const unsigned m = top - k + 1;
  *code = (((uint64_t(1) << m) - 1) << 1) << top | (v - (uint64_t(1) << top));
  return m + 1 + top;
}
