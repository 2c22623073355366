// The code writer as it was first written: plain bit loops and a bit writer for every cost,
// kept word for word as the reference that the optimised writer (tools/codewriter) must match bit
// for bit. Header-only, for the differential tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace coderef {

// Bits are appended most significant bit first: bit i of the stream is bit 7 - (i % 8) of byte
// i / 8. The last byte is padded with zero bits.
class BitWriter {
 public:
  // The low n bits of v (n <= 64), most significant first.
  void put(uint64_t v, unsigned n);
  void bit(bool b) { put(b ? 1 : 0, 1); }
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

  size_t bits() const { return nbits_; }
  // Bit i (0 = first written).
  bool at(size_t i) const { return (buf_[i / 8] >> (7 - i % 8)) & 1; }
  const std::vector<uint8_t>& data() const { return buf_; }
  // "0101..." text of the bits.
  std::string str() const;
  void clear() {
    buf_.clear();
    nbits_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t nbits_ = 0;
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
  Code encode(BitWriter& w, uint32_t value);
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
  void setAutoWidth(uint32_t maxW) { autoMax_ = maxW; }

  const TableModel& model() const { return m_; }

 private:
  void escapeStart(BitWriter& w);
  void finishValue();
  void insert(uint32_t v);
  void adaptK(uint32_t v);
  void resize(uint32_t newW);
  void review(BitWriter& w);
  unsigned literalCost(uint32_t value, Literal form, bool* useB, uint32_t* magnitude, int* signBit) const;
  void writeLiteral(BitWriter& w, bool typeB, uint32_t magnitude, int signBit);

  TableModel m_;
  bool midValue_ = false;     // a prefix was written: the next index follows without a repeat bit
  bool afterResize_ = false;  // index 0 is not allowed next
  uint32_t autoMax_ = 0;
  uint32_t periodValues_ = 0, periodEscapes_ = 0, periodLowHits_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Definitions

// ---------------------------------------------------------------------------------------------
// Bits

inline void BitWriter::put(uint64_t v, unsigned n) {
  if (n > 64) throw std::invalid_argument("put: more than 64 bits");
  for (unsigned i = n; i-- > 0;) {
    if (nbits_ % 8 == 0) buf_.push_back(0);
    if ((v >> i) & 1) buf_.back() = uint8_t(buf_.back() | (0x80u >> (nbits_ % 8)));
    ++nbits_;
  }
}

inline void BitWriter::gamma(uint32_t v, unsigned k) {
  if (k > 32) throw std::invalid_argument("gamma: k above 32");
  if (k == 32 || v < (uint64_t(1) << k)) {
    put(0, 1);
    put(v, k);
    return;
  }
  // 2^(k+m-1) <= v < 2^(k+m)
  unsigned top = 31;
  while (!((v >> top) & 1)) --top;
  const unsigned m = top - k + 1;
  for (unsigned i = 0; i < m; ++i) put(1, 1);
  put(0, 1);
  put(v - (uint64_t(1) << top), top);
}

inline void BitWriter::eg6(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;  // 64 * (2^m - 1)
  while (uint64_t(v) >= base + (uint64_t(64) << m)) {
    base += uint64_t(64) << m;
    ++m;
  }
  for (unsigned i = 0; i < m; ++i) put(1, 1);
  put(0, 1);
  put(v - base, 6 + m);
}

inline void BitWriter::v7(uint32_t v) {
  unsigned m = 0;
  uint64_t base = 0;    // 128 + 128^2 + ... + 128^m
  uint64_t span = 128;  // 128^(m+1)
  while (uint64_t(v) >= base + span) {
    base += span;
    span *= 128;
    ++m;
  }
  for (unsigned i = 0; i < m; ++i) put(1, 1);
  put(0, 1);
  put(v - base, 7 * (m + 1));
}

inline void BitWriter::append(const BitWriter& other) {
  // A byte at a time, then the bits of the last, partial byte.
  const size_t n = other.nbits_;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) put(other.buf_[i / 8], 8);
  if (i < n) put(other.buf_[i / 8] >> (8 - (n - i)), unsigned(n - i));
}

inline std::string BitWriter::str() const {
  std::string s;
  for (size_t i = 0; i < nbits_; ++i) s += ((buf_[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

inline unsigned gammaBits(uint32_t v, unsigned k) {
  BitWriter w;
  w.gamma(v, k);
  return unsigned(w.bits());
}
inline unsigned eg6Bits(uint32_t v) {
  BitWriter w;
  w.eg6(v);
  return unsigned(w.bits());
}
inline unsigned v7Bits(uint32_t v) {
  BitWriter w;
  w.v7(v);
  return unsigned(w.bits());
}

inline void writeDefinition(BitWriter& w, const TableDef& def) {
  w.eg6(def.P);
  w.eg6(def.W);
  w.eg6(def.capacity);
  w.eg6(def.E);
  if (def.P >= 4) w.eg6(def.k);
  for (uint32_t i = 4; i < def.P; ++i) w.eg6(i - 4 < def.extra.size() ? def.extra[i - 4] : 0);
}

inline TableDef encodingDef(uint32_t maxWidth, uint32_t startWidth, int k) {
  if (maxWidth < 1 || maxWidth > 9 || startWidth > maxWidth) throw std::invalid_argument("encodingDef: widths 1 to 9");
  TableDef d;
  d.W = startWidth;
  d.E = 8;
  d.capacity = (uint32_t(1) << maxWidth) + 8;
  if (k >= 0) {
    d.P = 4;
    d.k = uint32_t(k);
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Encoder model

inline void CodeEncoder::load(const TableDef& def) {
  if (def.W > 16 || (def.P >= 4 && (def.k < 1 || def.k > 31)) || ((uint32_t(1) << def.W) - 1) + def.E > 65535 ||
      def.capacity > 65535 || def.P > 255)
    throw std::invalid_argument("load: a definition the tables do not accept");
  m_ = TableModel{};
  m_.P = def.P;
  m_.W = def.W;
  m_.E = def.E;
  m_.k = def.P >= 4 ? def.k : 7;
  m_.R = (uint32_t(1) << def.W) - 1;
  uint32_t cap = def.capacity;
  if (cap < m_.R + m_.E) cap = m_.R + m_.E;
  if (cap == 0) cap = 1;
  m_.capacity = cap;
  m_.list.assign(cap, 0);
  m_.rankedFill = 1;
  m_.overflowFill = 0;
  m_.bound = m_.R + m_.E;
  m_.repeat = 0;
  m_.signMode = 0;
  m_.kCounter = 0;
  midValue_ = false;
  afterResize_ = false;
  periodValues_ = periodEscapes_ = periodLowHits_ = 0;
}

inline void CodeEncoder::define(BitWriter& w, const TableDef& def) {
  load(def);  // validates before anything is written
  writeDefinition(w, def);
}

inline void CodeEncoder::adaptK(uint32_t v) {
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

inline void CodeEncoder::insert(uint32_t v) {
  std::vector<uint32_t>& l = m_.list;
  if (m_.rankedFill < m_.R) {
    l[m_.rankedFill] = v;
    m_.rankedFill += 1;
    return;
  }
  if (m_.overflowFill < m_.E) m_.overflowFill += 1;
  const uint32_t n = m_.R - 1 + m_.overflowFill;
  for (uint32_t j = n; j > m_.R - 1; --j) l[j] = l[j - 1];
  l[m_.R - 1] = v;
}

inline void CodeEncoder::resize(uint32_t newW) {
  const uint32_t R2 = (uint32_t(1) << newW) - 1;
  const uint32_t E = m_.E;
  if (R2 + E > 65535) throw std::invalid_argument("resize: R + E above 65,535");
  if (R2 + E > m_.capacity) {
    m_.list.resize(R2 + E, 0);
    m_.capacity = R2 + E;
  }
  std::vector<uint32_t>& l = m_.list;
  if (newW <= m_.W) {
    if (R2 < m_.rankedFill) {
      m_.overflowFill += m_.rankedFill - R2;
      m_.rankedFill = R2;
    }
    if (m_.overflowFill > E) m_.overflowFill = E;
  } else {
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
    if (i >= m_.bound) m_.bound = target;
  }
  m_.W = newW;
  m_.R = R2;
}

// ---------------------------------------------------------------------------------------------
// Writing values

inline void CodeEncoder::escapeStart(BitWriter& w) {
  if (m_.W == 0) throw std::logic_error("escape: a table of width 0 has no escape");
  if (!midValue_ && m_.repeat) {
    w.put(1, 1);
    m_.repeat = 0;
  }
  w.put(m_.R, m_.W);
}

inline void CodeEncoder::finishValue() {
  midValue_ = false;
  afterResize_ = false;
  ++periodValues_;
}

inline unsigned CodeEncoder::literalCost(uint32_t x, Literal form, bool* useB, uint32_t* magnitude,
                                         int* signBit) const {
  const unsigned k = m_.k;
  const uint32_t neg = 0u - x;
  const unsigned bPrefix = 1 + gammaBits(m_.E, 0);
  unsigned costA = ~0u, costB = ~0u;
  uint32_t magA = 0, magB = 0;
  int signA = -1;
  const uint32_t mode = m_.signMode;
  if (mode == 0) {
    magA = x;
    costA = 1 + gammaBits(x, k);
    magB = neg;
    costB = bPrefix + gammaBits(neg, k);
  } else if (mode < 16) {
    if (x == 0) {
      magA = 0;
      costA = 1 + gammaBits(0, k);
    } else {
      const unsigned pos = 1 + gammaBits(x, k) + 1, ng = 1 + gammaBits(neg, k) + 1;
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
    costA = 1 + gammaBits(neg, k);
    magB = x;
    costB = bPrefix + gammaBits(x, k);
  }
  bool b = false;
  if (form == Literal::B) {
    if (costB == ~0u) throw std::logic_error("literal: no type B literal in a sign-bit mode");
    b = true;
  } else if (form == Literal::Cheapest) {
    b = costB < costA;
  }
  *useB = b;
  *magnitude = b ? magB : magA;
  *signBit = b ? -1 : signA;
  return b ? costB : costA;
}

inline void CodeEncoder::writeLiteral(BitWriter& w, bool typeB, uint32_t magnitude, int signBit) {
  const unsigned k = m_.k;
  uint32_t v = magnitude;
  if (!typeB) {
    w.put(0, 1);
    w.gamma(magnitude, k);
    adaptK(magnitude);
    const uint32_t mode = m_.signMode;
    if (mode != 0 && magnitude != 0) {
      if (mode >= 16) {
        v = 0u - magnitude;
      } else {
        w.put(signBit > 0 ? 1 : 0, 1);
        if (signBit > 0) {
          v = 0u - magnitude;
          m_.signMode = mode < 8 ? 8 : mode + 1;
        } else {
          m_.signMode = mode > 8 ? 8 : mode - 1;
        }
      }
    }
  } else {
    w.put(1, 1);
    w.gamma(m_.E, 0);
    w.gamma(magnitude, k);
    adaptK(magnitude);
    if (m_.signMode == 0) v = 0u - magnitude;
    m_.signMode = 8;
  }
  insert(v);
}

inline CodeEncoder::Code CodeEncoder::encodeLiteral(BitWriter& w, uint32_t value, Literal form) {
  bool typeB;
  uint32_t mag;
  int sign;
  literalCost(value, form, &typeB, &mag, &sign);
  escapeStart(w);
  writeLiteral(w, typeB, mag, sign);
  ++periodEscapes_;
  finishValue();
  return typeB ? Code::LiteralB : Code::LiteralA;
}

inline CodeEncoder::Code CodeEncoder::encode(BitWriter& w, uint32_t value) {
  if (!midValue_ && autoMax_ != 0 && periodValues_ >= 64) review(w);
  std::vector<uint32_t>& l = m_.list;
  if (!midValue_ && m_.repeat) {
    if (l[0] == value) {
      w.put(0, 1);
      finishValue();
      ++periodLowHits_;
      return Code::Repeat;
    }
    w.put(1, 1);
    m_.repeat = 0;
  }
  // A listed value: the first rank that holds it.
  const uint32_t ranks = m_.W == 0 ? 1 : m_.R;
  for (uint32_t r = afterResize_ ? 1 : 0; r < ranks; ++r) {
    if (l[r] != value) continue;
    w.put(r, m_.W);
    if (r == 0) {
      if (m_.W > 1) m_.repeat = 1;
    } else {
      l[r] = l[r - 1];
      l[r - 1] = value;
    }
    if (m_.W > 1 && r < (uint32_t(1) << (m_.W - 1)) - 1) ++periodLowHits_;
    finishValue();
    return Code::Index;
  }
  if (m_.W == 0) throw std::logic_error("encode: a table of width 0 holds only its front value");
  // An overflow value against a literal, whichever is shorter (ties go to the overflow).
  bool typeB;
  uint32_t mag;
  int sign;
  const unsigned litCost = literalCost(value, Literal::Cheapest, &typeB, &mag, &sign);
  for (uint32_t e = 0; e < m_.E; ++e) {
    const uint32_t at = m_.rankedFill + e;
    if (l[at] != value) continue;
    if (1 + gammaBits(e, 0) > litCost) break;
    escapeStart(w);
    w.put(1, 1);
    w.gamma(e, 0);
    if (at >= m_.R) {
      for (uint32_t j = at; j > m_.R - 1; --j) l[j] = l[j - 1];
      l[m_.R - 1] = value;
    }
    ++periodEscapes_;
    finishValue();
    return Code::Overflow;
  }
  escapeStart(w);
  writeLiteral(w, typeB, mag, sign);
  ++periodEscapes_;
  finishValue();
  return typeB ? Code::LiteralB : Code::LiteralA;
}

inline void CodeEncoder::encodeString(BitWriter& w, const char* text) {
  for (const char* c = text;; ++c) {
    encode(w, uint8_t(*c));
    if (*c == 0) break;
  }
}

inline void CodeEncoder::widthChange(BitWriter& w, uint32_t newW, uint32_t variant) {
  if (newW < 1 || newW > 16) throw std::invalid_argument("widthChange: width 1 to 16");
  if ((uint32_t(1) << newW) - 1 + m_.E > 65535) throw std::invalid_argument("widthChange: R + E above 65,535");
  escapeStart(w);
  w.put(1, 1);
  w.gamma(variant == 0 ? m_.E + 1 : m_.E + 3 + variant, 0);
  w.put(newW - 1, 4);
  resize(newW);
  midValue_ = true;
  afterResize_ = true;
}

inline void CodeEncoder::widthAndOverflowChange(BitWriter& w, uint32_t newW, uint32_t newE) {
  if (newW < 1 || newW > 16) throw std::invalid_argument("widthAndOverflowChange: width 1 to 16");
  const uint32_t R2 = (uint32_t(1) << newW) - 1;
  if (R2 + m_.E > 65535 || R2 + newE > 65535) throw std::invalid_argument("widthAndOverflowChange: R + E above 65,535");
  escapeStart(w);
  w.put(1, 1);
  w.gamma(m_.E + 2, 0);
  w.put(newW - 1, 4);
  resize(newW);
  w.gamma(newE, 3);
  m_.E = newE;
  if (m_.R + newE > m_.capacity) {
    m_.list.resize(m_.R + newE, 0);
    m_.capacity = m_.R + newE;
  }
  midValue_ = true;
  afterResize_ = true;
}

inline void CodeEncoder::redefine(BitWriter& w, const TableDef& def) {
  BitWriter escape;
  escapeStart(escape);
  escape.put(1, 1);
  escape.gamma(m_.E + 3, 0);
  load(def);  // validates before anything is written
  w.append(escape);
  writeDefinition(w, def);
  midValue_ = true;
}

// Width review at the end of a period: many escapes ask for a wider index, hits that a narrower
// index would also reach ask for a narrower one.
inline void CodeEncoder::review(BitWriter& w) {
  const uint32_t values = periodValues_, escapes = periodEscapes_, low = periodLowHits_;
  periodValues_ = periodEscapes_ = periodLowHits_ = 0;
  if (m_.W == 0) return;
  uint32_t want = m_.W;
  if (escapes * 4 > values && m_.W < autoMax_) {
    want = m_.W + 1;
  } else if (m_.W > 1 && low * 20 >= values * 19) {
    want = m_.W - 1;
  }
  if (want != m_.W && (uint32_t(1) << want) - 1 + m_.E <= 65535) widthChange(w, want);
}

}  // namespace coderef
