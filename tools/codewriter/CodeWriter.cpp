// Bit writer, table definitions and the code-table encoder.
#include "CodeWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace codewriter {

// ---------------------------------------------------------------------------------------------
// Bits

void BitWriter::tooWide() { throw std::invalid_argument("put: more than 64 bits"); }

// Splits a 33- to 64-bit put in two so no bits fall off the 64-bit word. Fewer than 32 bits wait,
// the high n - 32 bits bring them to at most 63, a spill leaves fewer than 8, and the low 32 then
// fit. For n = 40, 8 high bits go first.
void BitWriter::putWide(uint64_t v, unsigned n) {
  const unsigned high = n - 32;
  acc_ = acc_ << high | v >> 32;
  pending_ += high;
  if (pending_ >= 32) spill();
  acc_ = acc_ << 32 | (v & 0xFFFFFFFFu);
  pending_ += 32;
  spill();
}

void BitWriter::growAndSpill() {
  grow();
  spill();
}

// Keeps at least eight bytes past used_ for store's eight-byte write, and doubles the buffer so
// growth is amortized. An empty buffer gets 64 bytes; a 100-byte one with 95 used gets 200.
void BitWriter::grow() const { buf_.resize(std::max<size_t>(used_ + 64, 2 * buf_.size())); }

void BitWriter::gamma(uint32_t v, unsigned k) {
  if (k > 32) throw std::invalid_argument("gamma: k above 32");
  // With k = 32 every 32-bit value takes this path. Example: k = 2, v = 3 gives 0 then 11, three
  // bits.
  if (k == 32 || v < (uint64_t(1) << k)) {
    put(v, k + 1);  // a 0, then k bits
    return;
  }
  // 2^(k+m-1) <= v < 2^(k+m): m ones, a 0, then the top bits of v below its leading one.
  const unsigned top = 31 - unsigned(__builtin_clz(v));
  // Worked case v = 9, k = 2: top = 3 and m = 2, so the prefix 110 is shifted up by 3 and the low
  // bits are 9 - 8 = 1. The result is 110001 in m + 1 + top = 6 bits.
  const unsigned m = top - k + 1;
  const uint64_t prefix = ((uint64_t(1) << m) - 1) << 1;
  put(prefix << top | (v - (uint64_t(1) << top)), m + 1 + top);
}

void BitWriter::eg6(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;  // 64 * (2^m - 1)
  // Each round doubles the range the next prefix covers. For v = 100: 100 >= 64 gives base 64 and
  // m = 1, then 100 < 192 stops; the bits are 10, then 36 in 7 bits.
  while (uint64_t(v) >= base + (uint64_t(64) << m)) {
    base += uint64_t(64) << m;
    ++m;
  }
  put(((uint64_t(1) << m) - 1) << 1, m + 1);
  put(v - base, 6 + m);
}

void BitWriter::v7(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;    // 128 + 128^2 + ... + 128^m
  uint64_t span = 128;  // 128^(m+1)
  // For v = 200: 200 >= 128 gives base 128, span 16384 and m = 1; the bits are 10, then 72 in 14
  // bits. A 32-bit value needs at most m = 4, which is 35 payload bits and fits one put.
  while (uint64_t(v) >= base + span) {
    base += span;
    span *= 128;
    ++m;
  }
  put(((uint64_t(1) << m) - 1) << 1, m + 1);
  put(v - base, 7 * (m + 1));
}

void BitWriter::append(const BitWriter& other) {
  const size_t n = other.bits();
  const std::vector<uint8_t>& bytes = other.data();
  if (bits() % 8 == 0) {
    // On a byte boundary the bytes go as they are (the other's padding bits are zero), its
    // partial last byte staying pending.
    settle();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    pending_ = unsigned(n % 8);
    // The other's partial last byte stays in buf_ as the padded byte of a settled writer and is
    // not counted in used_. acc_ takes its top pending_ bits back, so the next put continues after
    // them.
    used_ = buf_.size() - (pending_ ? 1 : 0);
    acc_ = pending_ ? uint64_t(buf_.back() >> (8 - pending_)) : 0;
    return;
  }
  // Seven bytes at a time, then the bits of the last, partial byte.
  size_t i = 0;
  // Seven bytes make 56 bits, within put's 64. For n = 130: two rounds of 56, two whole bytes,
  // then the top 2 bits of byte 16.
  for (; i + 56 <= n; i += 56) {
    uint64_t w = 0;
    for (size_t b = 0; b < 7; ++b) w = w << 8 | bytes[i / 8 + b];
    put(w, 56);
  }
  for (; i + 8 <= n; i += 8) put(bytes[i / 8], 8);
  if (i < n) put(bytes[i / 8] >> (8 - (n - i)), unsigned(n - i));
}

std::string BitWriter::str() const {
  // Settles first so the pending bits are in buf_ and can be read.
  settle();
  std::string s;
  for (size_t i = 0, n = bits(); i < n; ++i) s += ((buf_[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

unsigned gammaBits(uint32_t v, unsigned k) {
  if (k > 32) throw std::invalid_argument("gamma: k above 32");
  if (k == 32 || v < (uint32_t(1) << k)) return 1 + k;
  const unsigned top = 31 - unsigned(__builtin_clz(v));
  // The same count gamma writes: m + 1 + top with m = top - k + 1. For v = 9, k = 2 this gives 6.
  return 2 * top - k + 2;  // m = top - k + 1 ones, a 0, top bits
}
unsigned eg6Bits(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;
  while (uint64_t(v) >= base + (uint64_t(64) << m)) base += uint64_t(64) << m++;
  // The m ones, the 0 and 6 + m payload bits; v = 100 gives 9.
  return 2 * m + 7;
}
unsigned v7Bits(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0, span = 128;
  while (uint64_t(v) >= base + span) {
    base += span;
    span *= 128;
    ++m;
  }
  // The m ones, the 0 and 7 * (m + 1) payload bits; v = 200 gives 2 + 14 = 16.
  return m + 1 + 7 * (m + 1);
}

namespace {

// The bits of G(k) for v, right-aligned, and their number (k at most 32).
inline unsigned GammaCode(uint32_t v, unsigned k, uint64_t* code) {
  // Within k + 1 right-aligned bits the leading 0 is the bit above v, so the code is v itself.
  if (k >= 32 || v < (uint32_t(1) << k)) {
    *code = v;
    return k + 1;
  }
  const unsigned top = 31 - unsigned(__builtin_clz(v));
  const unsigned m = top - k + 1;
  *code = (((uint64_t(1) << m) - 1) << 1) << top | (v - (uint64_t(1) << top));
  return m + 1 + top;
}

// Bits of G(k) for v, k at most 31 (the tables' k).
inline unsigned GammaLen(uint32_t v, unsigned k) {
  // There is no k = 32 case here, so the shift stays below 32.
  if (v < (uint32_t(1) << k)) return 1 + k;
  return 2 * (31 - unsigned(__builtin_clz(v))) - k + 2;
}

// Moves count entries at p one place up (to p + 1 ..): up to eight through registers, more
// through memmove.
inline void ShiftUp(uint32_t* p, uint32_t count) {
#if defined(__SSE2__)
  if (count <= 8) {
    if (count > 4) {
      // For 5 to 8 entries, both overlapping 16-byte windows are loaded before either store, so
      // the overlap gets the right values. With count = 6, a is p[0..3] and b is p[2..5]; b lands
      // on p[3..6] and a on p[1..4].
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + count - 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + count - 3), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), a);
      return;
    }
    // Runs from the top down so each entry is read before it is overwritten; p[count] must lie
    // within the list.
    for (uint32_t j = count; j > 0; --j) p[j] = p[j - 1];
    return;
  }
#endif
  std::memmove(p + 1, p, count * sizeof(uint32_t));
}

// Bits for one put, or two when they do not fit one word.
inline void PutJoined(BitWriter& w, uint64_t a, unsigned an, uint64_t b, unsigned bn) {
  if (an + bn <= 64) {
    // bn = 64 means an = 0, and a << 64 would be undefined in C++.
    w.put(bn == 64 ? b : a << bn | b, an + bn);
  } else {
    w.put(a, an);
    w.put(b, bn);
  }
}

}  // namespace

void writeDefinition(BitWriter& w, const TableDef& def) {
  w.eg6(def.P);
  w.eg6(def.W);
  w.eg6(def.capacity);
  w.eg6(def.E);
  if (def.P >= 4) w.eg6(def.k);
  // Fields for P = 4 and up come from extra, with zeros past its end; a P below 5 writes none.
  for (uint32_t i = 4; i < def.P; ++i) w.eg6(i - 4 < def.extra.size() ? def.extra[i - 4] : 0);
}

TableDef encodingDef(uint32_t maxWidth, uint32_t startWidth, int k) {
  if (maxWidth < 1 || maxWidth > 9 || startWidth > maxWidth) throw std::invalid_argument("encodingDef: widths 1 to 9");
  TableDef d;
  d.W = startWidth;
  d.E = 8;
  // maxWidth 8 gives 256 + 8 = 264, the header's default.
  d.capacity = (uint32_t(1) << maxWidth) + 8;
  // A negative k keeps TableDef's P = 3 and k = 7.
  if (k >= 0) {
    d.P = 4;
    d.k = uint32_t(k);
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Encoder model

void CodeEncoder::load(const TableDef& def) {
  // Checked before m_ is touched, so a rejected definition leaves the model as it was.
  if (def.W > 16 || (def.P >= 4 && (def.k < 1 || def.k > 31)) || ((uint32_t(1) << def.W) - 1) + def.E > 65535 ||
      def.capacity > 65535 || def.P > 255)
    throw std::invalid_argument("load: a definition the tables do not accept");
  m_ = TableModel{};
  m_.P = def.P;
  m_.W = def.W;
  m_.E = def.E;
  // When P < 4, the definition's k is ignored.
  m_.k = def.P >= 4 ? def.k : 7;
  m_.R = (uint32_t(1) << def.W) - 1;
  // Runs while the list is still empty; the flagsChanged call below recomputes the flags once the
  // list is sized and midValue_ is cleared.
  widthChanged();
  uint32_t cap = def.capacity;
  if (cap < m_.R + m_.E) cap = m_.R + m_.E;
  // Only W = 0 with E = 0 reaches this, and the list still gets one entry, the front value.
  if (cap == 0) cap = 1;
  m_.capacity = cap;
  m_.list.assign(cap, 0);
  retagAll();
  // Entry 0 counts as ranked from the start and holds 0, so a first value of 0 is found at index
  // 0.
  m_.rankedFill = 1;
  m_.overflowFill = 0;
  m_.bound = m_.R + m_.E;
  m_.repeat = 0;
  m_.signMode = 0;
  m_.kCounter = 0;
  midValue_ = false;
  afterResize_ = false;
  flagsChanged();
  periodValues_ = periodEscapes_ = periodLowHits_ = 0;
}

void CodeEncoder::define(BitWriter& w, const TableDef& def) {
  load(def);  // validates before anything is written
  writeDefinition(w, def);
}

[[gnu::always_inline]] inline void CodeEncoder::adaptK(uint32_t v) {
  // t counts how many 2^(k-1) steps v spans: t >= 3 means v >= 3 * 2^(k-1), and t = 0 means v <
  // 2^(k-1). At k = 7, 200 gives t = 3 and 63 gives t = 0. Two large values in a row raise k; a
  // small value when the counter is 0 lowers it.
  const uint32_t t = v >> (m_.k - 1);
  if (t >= 3) {
    if (m_.kCounter == 0) {
      m_.kCounter = 1;
    } else if (m_.k < 31) {
      m_.kCounter = 0;
      m_.k += 1;
    }
  } else if (t == 0) {
    if (m_.kCounter > 0) {
      m_.kCounter -= 1;
    } else if (m_.k > 1) {
      m_.kCounter = 1;
      m_.k -= 1;
    }
  }
}

[[gnu::always_inline]] inline void CodeEncoder::insert(uint32_t v) {
  std::vector<uint32_t>& l = m_.list;
  // Until R ranks are filled, a new value simply takes the next rank.
  if (m_.rankedFill < m_.R) {
    l[m_.rankedFill] = v;
    tags_[m_.rankedFill] = tagOf(v);
    m_.rankedFill += 1;
    return;
  }
  if (m_.overflowFill < m_.E) m_.overflowFill += 1;
  // Entries R - 1 .. n - 1 move one place up (the last overflow entry drops out when full).
  const uint32_t n = m_.R - 1 + m_.overflowFill;
  if (n > m_.R - 1) ShiftUp(&l[m_.R - 1], n - (m_.R - 1));
  l[m_.R - 1] = v;
  tagsShiftedUp(m_.R - 1, n - (m_.R - 1));
}

void CodeEncoder::tagsShiftedUp(uint32_t at, uint32_t count) {
  uint8_t* t = tags_.data();
  const uint32_t* l = m_.list.data();
  // No tags exist below 4, so when the moved run starts there, the tags from 4 up are recomputed
  // from the list instead of moved.
  if (at >= 4) {
    if (count != 0) std::memmove(t + at + 1, t + at, count);
    t[at] = tagOf(l[at]);
  } else {
    for (uint32_t j = 4; j <= at + count; ++j) t[j] = tagOf(l[j]);
  }
}

void CodeEncoder::retagAll() {
  const size_t n = m_.list.size();
  // Sixteen spare bytes let findTagged read 16 tags at once near the end of the list.
  tags_.assign(n + 16, 0);
  for (size_t i = 4; i < n; ++i) tags_[i] = tagOf(m_.list[i]);
}

void CodeEncoder::resize(uint32_t newW) {
  const uint32_t R2 = (uint32_t(1) << newW) - 1;
  const uint32_t E = m_.E;
  if (R2 + E > 65535) throw std::invalid_argument("resize: R + E above 65,535");
  if (R2 + E > m_.capacity) {
    m_.list.resize(R2 + E, 0);
    m_.capacity = R2 + E;
  }
  std::vector<uint32_t>& l = m_.list;
  if (newW <= m_.W) {
    // Narrowing: ranks past R2 become overflow entries where they lie, since overflow follows the
    // ranks directly; those past E drop out of the counts.
    if (R2 < m_.rankedFill) {
      m_.overflowFill += m_.rankedFill - R2;
      m_.rankedFill = R2;
    }
    if (m_.overflowFill > E) m_.overflowFill = E;
  } else {
    // Widening: entries from used up to bound are pulled down into the freed places until R2 + E
    // are in use. Zeros are skipped as empty, and values already held earlier are cleared.
    uint32_t used = m_.rankedFill + m_.overflowFill;
    const uint32_t target = R2 + E;
    uint32_t i = used;
    for (; i < m_.bound && used < target; ++i) {
      const uint32_t x = l[i];
      if (x == 0) continue;
      bool dup = false;
      for (uint32_t j = 0; j < used && !dup; ++j) dup = l[j] == x;
      if (dup) {
        l[i] = 0;
        continue;
      }
      if (i != used) {
        l[used] = x;
        l[i] = 0;
      }
      ++used;
    }
    m_.rankedFill = used < R2 ? used : R2;
    m_.overflowFill = used - m_.rankedFill;
    // bound moves to the new R + E only when the scan reached it; a scan stopped early keeps the
    // old bound.
    if (i >= m_.bound) m_.bound = target;
  }
  m_.W = newW;
  m_.R = R2;
  retagAll();
  widthChanged();
}

// ---------------------------------------------------------------------------------------------
// Writing values

void CodeEncoder::escapeStart(BitWriter& w) {
  if (m_.W == 0) throw std::logic_error("escape: a table of width 0 has no escape");
  // A repeat bit of 1 is due first when the front value was armed and no prefix came before.
  if (!midValue_ && m_.repeat) {
    w.put(1, 1);
    m_.repeat = 0;
  }
  // Ranks use indexes 0 .. R - 1, so R = 2^W - 1, the all-ones index, is the escape.
  w.put(m_.R, m_.W);
}

[[gnu::always_inline]] inline unsigned CodeEncoder::literalCost(uint32_t x, Literal form, bool* useB,
                                                                uint32_t* magnitude, int* signBit) const {
  const unsigned k = m_.k;
  const uint32_t neg = 0u - x;
  // Costs leave out the escape shared by all forms. A type A literal is a 0 and G(k); a type B one
  // is a 1, G(0) of E and G(k).
  const unsigned bPrefix = 1 + GammaLen(m_.E, 0);
  unsigned costA = ~0u, costB = ~0u;
  uint32_t magA = 0, magB = 0;
  int signA = -1;
  const uint32_t mode = m_.signMode;
  // signMode 0 writes x as A and its negation as B. Modes 1 to 15 add a sign bit to A (none for 0)
  // and have no B; 16 and up swap the roles of mode 0. In mode 0 with k = 7 and E = 8, x =
  // 0xFFFFFFFF costs 58 bits as A but 9 + 8 = 17 as B, with magnitude 1.
  if (mode == 0) {
    magA = x;
    costA = 1 + GammaLen(x, k);
    magB = neg;
    costB = bPrefix + GammaLen(neg, k);
  } else if (mode < 16) {
    if (x == 0) {
      magA = 0;
      costA = 1 + GammaLen(0, k);
    } else {
      const unsigned pos = 1 + GammaLen(x, k) + 1, ng = 1 + GammaLen(neg, k) + 1;
      // Ties take the positive form with sign bit 0.
      if (pos <= ng) {
        magA = x;
        costA = pos;
        signA = 0;
      } else {
        magA = neg;
        costA = ng;
        signA = 1;
      }
    }
  } else {
    magA = neg;
    costA = 1 + GammaLen(neg, k);
    magB = x;
    costB = bPrefix + GammaLen(x, k);
  }
  bool b = false;
  if (form == Literal::B) {
    if (costB == ~0u) throw std::logic_error("literal: no type B literal in a sign-bit mode");
    b = true;
  } else if (form == Literal::Cheapest) {
    // Ties go to type A.
    b = costB < costA;
  }
  *useB = b;
  *magnitude = b ? magB : magA;
  *signBit = b ? -1 : signA;
  return b ? costB : costA;
}

[[gnu::always_inline]] inline void CodeEncoder::writeLiteral(BitWriter& w, uint64_t pre, unsigned preBits, bool typeB,
                                                             uint32_t magnitude, int signBit) {
  // The escape: the bits due before it (a repeat bit), then index R.
  uint64_t bits = pre << m_.W | m_.R;
  unsigned n = preBits + m_.W;
  uint64_t g;
  unsigned gn = GammaCode(magnitude, m_.k, &g);
  uint32_t v = magnitude;
  if (!typeB) {
    bits <<= 1;  // type A
    n += 1;
    // k adapts to the magnitude written, after G(k) was formed with the old k.
    adaptK(magnitude);
    const uint32_t mode = m_.signMode;
    if (mode != 0 && magnitude != 0) {
      if (mode >= 16) {
        v = 0u - magnitude;
      } else {
        g = g << 1 | (signBit > 0 ? 1 : 0);
        gn += 1;
        if (signBit > 0) {
          v = 0u - magnitude;
          // A negative literal moves the counter up from 8 and a positive one moves it down; a
          // sign opposite to the counter's side resets it to 8. From 8, eight negatives in a row
          // reach 16, the negated mode, and eight positives reach 0.
          m_.signMode = mode < 8 ? 8 : mode + 1;
        } else {
          m_.signMode = mode > 8 ? 8 : mode - 1;
        }
      }
    }
  } else {
    uint64_t e;
    const unsigned en = GammaCode(m_.E, 0, &e);
    bits = bits << 1 | 1;  // then G(0) of E
    n += 1;
    if (n + en <= 64) {
      bits = bits << en | e;
      n += en;
    } else {
      w.put(bits, n);
      bits = e;
      n = en;
    }
    adaptK(magnitude);
    // In mode 0, type B carries the negation, so the listed value is negated back; in the negated
    // mode B carries x as it is. Any type B literal then switches to the sign-bit mode at 8.
    if (m_.signMode == 0) v = 0u - magnitude;
    m_.signMode = 8;
  }
  PutJoined(w, bits, n, g, gn);
  // The list takes the decoded value, not the magnitude, so a later index hit matches it.
  insert(v);
}

CodeEncoder::Code CodeEncoder::encodeLiteral(BitWriter& w, uint32_t value, Literal form) {
  bool typeB;
  uint32_t mag;
  int sign;
  // Runs before any bit is written, so a type B request in a sign-bit mode throws with the stream
  // unchanged.
  literalCost(value, form, &typeB, &mag, &sign);
  if (m_.W == 0) throw std::logic_error("escape: a table of width 0 has no escape");
  uint64_t pre = 0;
  unsigned preBits = 0;
  if (!midValue_ && m_.repeat) {
    pre = 1;
    preBits = 1;
    m_.repeat = 0;
  }
  writeLiteral(w, pre, preBits, typeB, mag, sign);
  ++periodEscapes_;
  finishValue();
  return typeB ? Code::LiteralB : Code::LiteralA;
}

// Kept out of line: inlined into both of its callers, its two copies cost more in instruction-cache
// misses than the call saves.
[[gnu::noinline]] CodeEncoder::Code CodeEncoder::encodeUnlisted(BitWriter& w, uint32_t value, uint64_t pre,
                                                                unsigned preBits) {
  const uint32_t W = m_.W;
  if (W == 0) throw std::logic_error("encode: a table of width 0 holds only its front value");
  uint32_t* l = m_.list.data();
  // An overflow value against a literal, whichever is shorter (ties go to the overflow).
  bool typeB;
  uint32_t mag;
  int sign;
  const unsigned litCost = literalCost(value, Literal::Cheapest, &typeB, &mag, &sign);
  const uint32_t R = m_.R, fill = m_.rankedFill, end = fill + m_.E;
  // The tagged search needs a start of 4 or more; with fewer ranked entries, a plain scan covers
  // the overflow entries [fill, fill + E).
  const uint32_t at =
      fill >= 4 ? findTagged(l, fill, end, value) : findFirst(l, uint32_t(m_.list.size()), fill, end, value);
  if (at < end) {
    const uint32_t e = at - fill;
    uint64_t g;
    const unsigned gn = GammaCode(e, 0, &g);
    // Both costs leave out the escape: the overflow hit is a 1 and G(0) of e, the literal a flag
    // bit and its codes. e = 0 costs 2 bits, while a literal costs at least 3.
    if (1 + gn <= litCost) {
      // The escape (index R), a 1, then G(0) of e: at most 1 + 16 + 1 + 32 bits.
      w.put(((pre << W | R) << 1 | 1) << gn | g, preBits + W + 1 + gn);
      // A hit at or past R moves to rank R - 1, and the entries between move up one, as insert
      // does for a new value.
      if (at >= R) {
        ShiftUp(&l[R - 1], at - (R - 1));
        l[R - 1] = value;
        tagsShiftedUp(R - 1, at - (R - 1));
      }
      ++periodEscapes_;
      finishValue();
      return Code::Overflow;
    }
  }
  writeLiteral(w, pre, preBits, typeB, mag, sign);
  ++periodEscapes_;
  finishValue();
  return typeB ? Code::LiteralB : Code::LiteralA;
}

void CodeEncoder::encodeValue(BitWriter& w, uint32_t value) {
  // inlineLimit_ is 0 in the general state, so this one test also catches a due review.
  if (periodValues_ >= inlineLimit_) [[unlikely]] {
    encodeGeneral(w, value);
    return;
  }
  uint32_t* l = m_.list.data();
  uint64_t pre = 0;
  unsigned preBits = 0;
  if (m_.repeat) {
    if (l[0] == value) {
      ++periodLowHits_;
      ++periodValues_;
      w.putShort(0, 1);
      return;
    }
    pre = 1;
    preBits = 1;
    m_.repeat = 0;
  }
  const uint32_t r = quickFind(l, value);
  // ranks_ may be below 8 (width 1 or 2), so a hit past the ranks counts as a miss.
  if (r >= 8 || r >= ranks_) [[unlikely]] {
    encodeFar(w, value, pre, preBits, r);
    return;
  }
  const uint32_t W = m_.W;
  // The model moves before the write; the write is the last step, so putShort's growth call ends
  // the method.
  noteRankHit(l, value, r);
  w.putShort(pre << W | r, preBits + W);  // at most 1 + 16 bits
}

CodeEncoder::Code CodeEncoder::encodeGeneral(BitWriter& w, uint32_t value) {
  // Review runs only between values; a width change it writes sets midValue_, so this value
  // follows as that prefix's value.
  if (periodValues_ >= reviewAt_ && !midValue_) review(w);
  uint32_t* l = m_.list.data();
  const uint32_t W = m_.W;
  // A repeat bit due before the index (1: not the front value again).
  uint64_t pre = 0;
  unsigned preBits = 0;
  if (!midValue_ && m_.repeat) {
    if (l[0] == value) {
      w.putBits(0, 1);
      finishValue();
      ++periodLowHits_;
      return Code::Repeat;
    }
    pre = 1;
    preBits = 1;
    m_.repeat = 0;
  }
  // A listed value: the first rank that holds it (index 0 is not allowed right after a resize).
  const uint32_t ranks = ranks_;
  // Right after a resize index 0 is not allowed, so the search starts at 1.
  const uint32_t r = findFirst(l, uint32_t(m_.list.size()), afterResize_ ? 1 : 0, ranks, value);
  if (r >= ranks) return encodeUnlisted(w, value, pre, preBits);
  // A width-0 table with no repeat bit due writes nothing for its front value.
  if (preBits + W != 0) w.putBits(pre << W | r, preBits + W);  // r < 2^W: no bit above them
  if (r == 0) {
    // At width 1, index 0 is already one bit, as long as a repeat bit.
    if (W > 1) m_.repeat = 1;
  } else {
    l[r] = l[r - 1];
    l[r - 1] = value;
    tags_[r] = tagOf(l[r]);
    tags_[r - 1] = tagOf(value);
  }
  if (r < lowRanks_) ++periodLowHits_;
  finishValue();
  return Code::Index;
}

CodeEncoder::Code CodeEncoder::encodeFar(BitWriter& w, uint32_t value, uint64_t pre, unsigned preBits, uint32_t r) {
  const uint32_t ranks = ranks_;
  uint32_t* l = m_.list.data();
  // quickFind gave 8 or a rank past ranks_. Only with more than 8 ranks does the search go on from
  // 8 using tags; otherwise the value is unlisted. With W = 2, a hit at 5 gives r = 3, a miss.
  r = r >= 8 && ranks > 8 ? findTagged(l, 8, ranks, value) : ranks;
  if (r >= ranks) return encodeUnlisted(w, value, pre, preBits);
  const uint32_t W = m_.W;
  w.putBits(pre << W | r, preBits + W);
  l[r] = l[r - 1];  // r >= 8
  l[r - 1] = value;
  tags_[r] = tagOf(l[r]);
  tags_[r - 1] = tagOf(value);
  if (r < lowRanks_) ++periodLowHits_;
  // This path is reached only outside the general state, so finishValue's flag reset is not
  // needed.
  ++periodValues_;
  return Code::Index;
}

void CodeEncoder::encodeString(BitWriter& w, const char* text) {
  for (const char* c = text;; ++c) {
    // Encoding before the test writes the terminating 0 too; an empty text is the single value 0.
    encode(w, uint8_t(*c));
    if (*c == 0) break;
  }
}

void CodeEncoder::widthChange(BitWriter& w, uint32_t newW, uint32_t variant) {
  if (newW < 1 || newW > 16) throw std::invalid_argument("widthChange: width 1 to 16");
  if ((uint32_t(1) << newW) - 1 + m_.E > 65535) throw std::invalid_argument("widthChange: R + E above 65,535");
  escapeStart(w);
  // The 1 marks the overflow form, and G(0) of E + 1 names an overflow index past the E entries,
  // read as a command. E + 3 is taken by redefine, so variants start at E + 4.
  w.put(1, 1);
  w.gamma(variant == 0 ? m_.E + 1 : m_.E + 3 + variant, 0);
  // Widths 1 to 16 go as 0 to 15 in 4 bits.
  w.put(newW - 1, 4);
  resize(newW);
  // The value that must follow has no repeat bit and may not use index 0.
  setMidValue(true);
}

void CodeEncoder::widthAndOverflowChange(BitWriter& w, uint32_t newW, uint32_t newE) {
  if (newW < 1 || newW > 16) throw std::invalid_argument("widthAndOverflowChange: width 1 to 16");
  const uint32_t R2 = (uint32_t(1) << newW) - 1;
  if (R2 + m_.E > 65535 || R2 + newE > 65535) throw std::invalid_argument("widthAndOverflowChange: R + E above 65,535");
  escapeStart(w);
  w.put(1, 1);
  w.gamma(m_.E + 2, 0);
  w.put(newW - 1, 4);
  // resize runs with the old E; the new E's code follows the width.
  resize(newW);
  w.gamma(newE, 3);
  m_.E = newE;
  // A larger E may need more list than resize gave; the tags are then rebuilt for the longer list.
  if (m_.R + newE > m_.capacity) {
    m_.list.resize(m_.R + newE, 0);
    m_.capacity = m_.R + newE;
    retagAll();
  }
  setMidValue(true);
}

void CodeEncoder::redefine(BitWriter& w, const TableDef& def) {
  // The escape goes into its own writer because load resets the W, R and E that escapeStart reads;
  // if load throws, w is left untouched.
  BitWriter escape;
  escapeStart(escape);
  escape.put(1, 1);
  escape.gamma(m_.E + 3, 0);
  load(def);  // validates before anything is written
  w.append(escape);
  writeDefinition(w, def);
  // After a redefinition index 0 is allowed, but the next value still has no repeat bit.
  setMidValue(false);
}

// Width review at the end of a period: many escapes ask for a wider index, hits that a narrower
// index would also reach ask for a narrower one.
void CodeEncoder::review(BitWriter& w) {
  const uint32_t values = periodValues_, escapes = periodEscapes_, low = periodLowHits_;
  // Each review starts a new period.
  periodValues_ = periodEscapes_ = periodLowHits_ = 0;
  if (m_.W == 0) return;
  uint32_t want = m_.W;
  // More than a quarter escapes widens the index, up to autoMax_: 17 of 64 suffice. Nearly all
  // hits in the lower half narrows it: at least 61 of 64, since 61 * 20 = 1220 >= 1216.
  if (escapes * 4 > values && m_.W < autoMax_) {
    want = m_.W + 1;
  } else if (m_.W > 1 && low * 20 >= values * 19) {
    want = m_.W - 1;
  }
  // A width that R + E would not allow is skipped instead of being passed to widthChange, which
  // would throw.
  if (want != m_.W && (uint32_t(1) << want) - 1 + m_.E <= 65535) widthChange(w, want);
}

}  // namespace codewriter
