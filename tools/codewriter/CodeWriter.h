// Write side of the adaptive code tables: an MSB-first bit writer with the prefix codes of the
// tape format, table definitions, and a code-table encoder that picks a code for each value and
// keeps its own copy of the table model, moving it exactly as the reading side moves its table.
//
// The encoder's model is written separately from the decoder's (plain vectors and loops, no
// shared code), so that a round trip through both checks one against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codewriter {

// Bits are appended most significant bit first: bit i of the stream is bit 7 - (i % 8) of byte
// i / 8. The last byte is padded with zero bits.
//
// The newest bits wait in a 64-bit word and go into the bytes four or more at a time, with one
// eight-byte store into a buffer that keeps room ahead; reading the bytes (data, at, str, append
// of this writer) settles them: the buffer is cut to the bytes and the last one padded.
class BitWriter {
 public:
  // The low n bits of v (n <= 64), most significant first.
  [[gnu::always_inline]] inline void put(uint64_t v, unsigned n) {
    if (n > 64) tooWide();
    if (n == 0) return;
    if (n < 64) v &= (uint64_t(1) << n) - 1;
    putBits(v, n);
  }
  // n from 1 to 64 bits of v, which has no bit above them. Fewer than 32 bits wait between
  // calls, so up to 32 more join them in the word without a check.
  [[gnu::always_inline]] inline void putBits(uint64_t v, unsigned n) {
    if (settled_) unsettle();
    if (n > 32) return putWide(v, n);
    acc_ = acc_ << n | v;
    pending_ += n;
    if (pending_ >= 32) spill();
  }
  // 1 to 32 bits of v, which has no bit above them; a call it makes is its last step.
  [[gnu::always_inline]] inline void putShort(uint64_t v, unsigned n) {
    if (settled_) unsettle();
    acc_ = acc_ << n | v;
    pending_ += n;
    if (pending_ >= 32) {
      if (used_ + 8 > buf_.size()) return growAndSpill();
      store();
    }
  }
  void bit(bool b) { putBits(b ? 1 : 0, 1); }
  // G(k), k <= 32: a 0 and k bits for 0 .. 2^k - 1; otherwise m ones, a 0 and k + m - 1 bits b
  // for 2^(k+m-1) + b.
  void gamma(uint32_t v, unsigned k);
  // EG6: a 0 and 6 bits for 0 .. 63; otherwise m ones, a 0 and 6 + m bits b for
  // 64 * (2^m - 1) + b.
  void eg6(uint32_t v);
  // V7: a 0 and 7 bits for 0 .. 127; otherwise m ones, a 0 and 7 * (m + 1) bits b for
  // 128 + 128^2 + ... + 128^m + b.
  void v7(uint32_t v);
  // Every bit of another writer.
  void append(const BitWriter& other);

  size_t bits() const { return used_ * 8 + pending_; }
  // Bit i (0 = first written).
  bool at(size_t i) const {
    settle();
    return (buf_[i / 8] >> (7 - i % 8)) & 1;
  }
  const std::vector<uint8_t>& data() const {
    settle();
    return buf_;
  }
  // "0101..." text of the bits.
  std::string str() const;
  void clear() {
    buf_.clear();
    used_ = 0;
    acc_ = 0;
    pending_ = 0;
    settled_ = true;
  }

 private:
  // 33 to 64 bits (the writer unsettled): the high ones, then the low 32.
  void putWide(uint64_t v, unsigned n);
  // Whole bytes of the pending bits (8 or more of them) into the buffer; fewer than 8 stay.
  void spill() const {
    if (used_ + 8 > buf_.size()) grow();
    store();
  }
  // The same with room for eight bytes past used_.
  void store() const {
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
  void grow() const;
  void growAndSpill();
  // The buffer cut to the bytes, the last one padded; the pending bits (fewer than 8) stay.
  void settle() const {
    if (settled_) return;
    if (pending_ >= 8) spill();
    buf_.resize(used_);
    if (pending_ != 0) buf_.push_back(uint8_t(acc_ << (8 - pending_)));
    settled_ = true;
  }
  void unsettle() {
    if (pending_ != 0) buf_.pop_back();
    settled_ = false;
  }
  [[noreturn]] static void tooWide();

  // The bits written are the first used_ bytes of buf_, then the pending_ low bits of acc_
  // (fewer than 32 between calls). Settled, buf_ is exactly those bytes and a padded byte of the
  // pending bits, if any; else it keeps room past used_.
  mutable std::vector<uint8_t> buf_;
  mutable size_t used_ = 0;
  mutable uint64_t acc_ = 0;
  mutable unsigned pending_ = 0;
  mutable bool settled_ = true;
};

// Bits taken by G(k), EG6 and V7 for a value.
unsigned gammaBits(uint32_t v, unsigned k);
unsigned eg6Bits(uint32_t v);
unsigned v7Bits(uint32_t v);

// A table definition: P, W, capacity, E, then k when P >= 4, then P - 4 further values (taken
// from `extra`, zeros when it is short).
struct TableDef {
  uint32_t P = 3;
  uint32_t W = 1;
  uint32_t capacity = 264;
  uint32_t E = 8;
  uint32_t k = 7;  // written only when P >= 4; the table uses 7 otherwise
  std::vector<uint32_t> extra;
};
void writeDefinition(BitWriter& w, const TableDef& def);

// The definition of an encoding table: index width startWidth (1 by default), E = 8, capacity
// 2^maxWidth + 8 (264 for the default maximum 8; maxWidth at most 9), and P = 3 with k = 7, or
// P = 4 when k is given (k >= 1).
TableDef encodingDef(uint32_t maxWidth = 8, uint32_t startWidth = 1, int k = -1);

// The encoder's model of one table (the same quantities the reading side keeps).
struct TableModel {
  std::vector<uint32_t> list;  // capacity entries
  uint32_t repeat = 0, W = 0, k = 7, kCounter = 0, rankedFill = 0, overflowFill = 0, R = 0, E = 0, bound = 0,
           capacity = 0, signMode = 0, P = 0;
};

class CodeEncoder {
 public:
  // Which code a value was written with (for tests and statistics).
  enum class Code { Repeat, Index, Overflow, LiteralA, LiteralB };
  enum class Literal { Cheapest, A, B };

  // Writes a definition and resets the model to it (k is 7 when P < 4; a capacity below R + E
  // becomes R + E). The definition must be valid: W <= 16, 1 <= k <= 31, R + E <= 65,535.
  void define(BitWriter& w, const TableDef& def);
  // Resets the model to a definition written elsewhere.
  void load(const TableDef& def);

  // Writes a value with the cheapest code the model offers and moves the model. Returns the code.
  // (A value among the first eight listed is written here, inlined where it is called; the rest go
  // out of line.)
  [[gnu::always_inline]] inline Code encode(BitWriter& w, uint32_t value) {
    if (periodValues_ >= inlineLimit_) [[unlikely]]
      return encodeGeneral(w, value);
    uint32_t* l = m_.list.data();
    // A repeat bit due before the index (1: not the front value again).
    uint64_t pre = 0;
    unsigned preBits = 0;
    if (m_.repeat) {
      if (l[0] == value) {
        w.putBits(0, 1);
        ++periodLowHits_;
        ++periodValues_;
        return Code::Repeat;
      }
      pre = 1;
      preBits = 1;
      m_.repeat = 0;
    }
    const uint32_t r = quickFind(l, value);
    if (r >= 8 || r >= ranks_) [[unlikely]]
      return encodeFar(w, value, pre, preBits, r);
    const uint32_t W = m_.W;
    w.putBits(pre << W | r, preBits + W);  // r < 2^W: no bit above them
    noteRankHit(l, value, r);
    return Code::Index;
  }
  // The same, out of line and without the code: one copy for callers with many call sites
  // (copies of the inlined path at each of them crowd the instruction cache). Every call it makes
  // is its last step, so it saves few registers.
  void encodeValue(BitWriter& w, uint32_t value);
  // Writes a value as a literal even when it is listed (type A, type B, or the cheaper of them).
  Code encodeLiteral(BitWriter& w, uint32_t value, Literal form = Literal::Cheapest);

  // Writes a text character by character (each as its unsigned byte value), the terminating 0
  // included.
  void encodeString(BitWriter& w, const char* text);

  // Prefixes for the next value (which must follow at once): a width change to newW (1 to 16),
  // written as escape E + 1, or as E + 3 + variant for a variant of 1 or more; a width change
  // with a new overflow size (escape E + 2); an inline redefinition (escape E + 3). The table's
  // index width must be at least 1.
  void widthChange(BitWriter& w, uint32_t newW, uint32_t variant = 0);
  void widthAndOverflowChange(BitWriter& w, uint32_t newW, uint32_t newE);
  void redefine(BitWriter& w, const TableDef& def);

  // Automatic width review every 64 values between widths 1 and maxW (0: off).
  void setAutoWidth(uint32_t maxW) {
    autoMax_ = maxW;
    reviewAt_ = maxW != 0 ? 64 : ~0u;
    inlineLimit_ = general_ ? 0 : reviewAt_;
  }

  const TableModel& model() const { return m_; }

 private:
  // The first of entries 0 to 7 that holds v, or 8 (the list has at least 8 entries; the caller
  // checks the result against its ranks).
  static uint32_t quickFind(const uint32_t* l, uint32_t v) {
#if defined(__SSE2__)
    const __m128i key = _mm_set1_epi32(int32_t(v));
    const __m128i* p = reinterpret_cast<const __m128i*>(l);
    const unsigned hit = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p), key)))) |
                         unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 1), key)))) << 4;
    return hit ? unsigned(__builtin_ctz(hit)) : 8;
#else
    for (uint32_t i = 0; i < 8; ++i)
      if (l[i] == v) return i;
    return 8;
#endif
  }
  // After a change of W or R: the ranks searched (the front value alone at width 0), the ranks
  // below which a hit counts as one a narrower index would also reach.
  void widthChanged() {
    ranks_ = m_.W == 0 ? 1 : m_.R;
    lowRanks_ = m_.W > 1 ? (uint32_t(1) << (m_.W - 1)) - 1 : 0;
    flagsChanged();
  }
  // The inlined path serves a table of width 1 or more, with a list of 8 entries or more, between
  // values.
  void flagsChanged() {
    general_ = midValue_ || afterResize_ || m_.W == 0 || m_.list.size() < 8;
    inlineLimit_ = general_ ? 0 : reviewAt_;
  }
  // The first position in [from, to) of the list (size entries) that holds v, or `to`.
  static uint32_t findFirst(const uint32_t* l, uint32_t size, uint32_t from, uint32_t to, uint32_t v) {
    uint32_t i = from;
#if defined(__SSE2__)
    // Sixteen entries at a time (four compares of four), one branch for them all; lanes past `to`
    // are masked off, and the list is read only within its size.
    const __m128i key = _mm_set1_epi32(int32_t(v));
    for (; i < to && i + 16 <= size; i += 16) {
      const __m128i* p = reinterpret_cast<const __m128i*>(l + i);
      unsigned hit = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p), key)))) |
                     unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 1), key)))) << 4 |
                     unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 2), key)))) << 8 |
                     unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 3), key)))) << 12;
      if (to - i < 16) hit &= (1u << (to - i)) - 1;
      if (hit) return i + unsigned(__builtin_ctz(hit));
    }
#else
    (void)size;
#endif
    for (; i < to; ++i)
      if (l[i] == v) return i;
    return to;
  }
  // Every case: after a prefix or a width change, at a review, a table of width 0 or a short list.
  [[gnu::noinline]] Code encodeGeneral(BitWriter& w, uint32_t value);
  // Not among the first eight ranks the quick search r (8, or a rank past the ranks) looked at.
  [[gnu::noinline]] Code encodeFar(BitWriter& w, uint32_t value, uint64_t pre, unsigned preBits, uint32_t r);
  // Entries from 4 on carry a one-byte tag of their value, so that sixteen are compared at once
  // (entries below 4 have none: the most frequent moves, among entries 0 to 3, leave the tags
  // alone).
  static uint8_t tagOf(uint32_t v) { return uint8_t((v * 0x9E3779B1u) >> 24); }
  // A value found at rank r < 8: it swaps with the one above it (the front value arms the repeat
  // bit instead), and the period's counts move.
  [[gnu::always_inline]] inline void noteRankHit(uint32_t* l, uint32_t value, uint32_t r) {
    if (r == 0) {
      if (m_.W > 1) m_.repeat = 1;
    } else {
      l[r] = l[r - 1];
      l[r - 1] = value;
      if (r >= 4) {
        tags_[r] = tagOf(l[r]);
        tags_[r - 1] = tagOf(value);
      }
    }
    if (r < lowRanks_) ++periodLowHits_;
    ++periodValues_;
  }
  // The first position in [from, to) of the list that holds v, or `to` (from >= 4).
  uint32_t findTagged(const uint32_t* l, uint32_t from, uint32_t to, uint32_t v) const {
#if defined(__SSE2__)
    const uint8_t* t = tags_.data();
    const __m128i key = _mm_set1_epi8(char(tagOf(v)));
    for (uint32_t i = from; i < to; i += 16) {
      unsigned hit =
          unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i)), key)));
      if (to - i < 16) hit &= (1u << (to - i)) - 1;
      for (; hit != 0; hit &= hit - 1) {
        const uint32_t j = i + unsigned(__builtin_ctz(hit));
        if (l[j] == v) return j;
      }
    }
    return to;
#else
    return findFirst(l, uint32_t(m_.list.size()), from, to, v);
#endif
  }
  // After entries at..at+count moved one place up and entry `at` was written.
  void tagsShiftedUp(uint32_t at, uint32_t count);
  // Every tag from the list (after a load or a resize).
  void retagAll();
  // A value that is not listed: an overflow hit or a literal.
  Code encodeUnlisted(BitWriter& w, uint32_t value, uint64_t pre, unsigned preBits);
  void escapeStart(BitWriter& w);
  void finishValue() {
    if (general_) {
      midValue_ = false;
      afterResize_ = false;
      flagsChanged();
    }
    ++periodValues_;
  }
  void setMidValue(bool afterResize) {
    midValue_ = true;
    afterResize_ = afterResize;
    general_ = true;
    inlineLimit_ = 0;
  }
  void insert(uint32_t v);
  void adaptK(uint32_t v);
  void resize(uint32_t newW);
  void review(BitWriter& w);
  unsigned literalCost(uint32_t value, Literal form, bool* useB, uint32_t* magnitude, int* signBit) const;
  // The escape (after `preBits` bits `pre` that are due first) and a literal.
  void writeLiteral(BitWriter& w, uint64_t pre, unsigned preBits, bool typeB, uint32_t magnitude, int signBit);

  TableModel m_;
  bool midValue_ = false;     // a prefix was written: the next index follows without a repeat bit
  bool afterResize_ = false;  // index 0 is not allowed next
  bool general_ = false;      // either of them, a width of 0 or a list of fewer than 8 entries
  uint32_t autoMax_ = 0;
  uint32_t reviewAt_ = ~0u;   // period length that asks for a review: 64, or never without one
  uint32_t inlineLimit_ = 0;  // reviewAt_, or 0 when general_: one compare sends a value out of line
  uint32_t periodValues_ = 0, periodEscapes_ = 0, periodLowHits_ = 0;
  uint32_t ranks_ = 1, lowRanks_ = 0;
  // tags_[i] = tagOf(list[i]) for i >= 4, and 16 bytes beyond the list for reads of 16 at once.
  std::vector<uint8_t> tags_ = std::vector<uint8_t>(16, 0);
};

}  // namespace codewriter
