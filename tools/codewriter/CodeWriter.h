// Write side of the adaptive code tables: an MSB-first bit writer with the prefix codes of the
// tape format, table definitions, and a code-table encoder that picks a code for each value and
// keeps its own copy of the table model, moving it exactly as the reading side moves its table.
//
// The encoder's model is written separately from the decoder's (plain vectors and loops, no
// shared code), so that a round trip through both checks one against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace codewriter {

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
  uint32_t repeat = 0, W = 0, k = 7, kCounter = 0, rankedFill = 0, overflowFill = 0, R = 0, E = 0,
           bound = 0, capacity = 0, signMode = 0, P = 0;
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
  unsigned literalCost(uint32_t value, Literal form, bool* useB, uint32_t* magnitude,
                       int* signBit) const;
  void writeLiteral(BitWriter& w, bool typeB, uint32_t magnitude, int signBit);

  TableModel m_;
  bool midValue_ = false;     // a prefix was written: the next index follows without a repeat bit
  bool afterResize_ = false;  // index 0 is not allowed next
  uint32_t autoMax_ = 0;
  uint32_t periodValues_ = 0, periodEscapes_ = 0, periodLowHits_ = 0;
};

}  // namespace codewriter
