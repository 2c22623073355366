// The writer's fast paths against the straightforward forms: the bit writer (which gathers bits
// in a word and stores eight bytes at a time) against a text of bits built by the codes'
// definitions, the byte-table check sums against the bitwise registers. The code-table encoder is
// held to the decoder's reading of its codes by the core tests (test_codeencoder.cpp) and to the
// first writer's bytes by the golden test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TapeBits.h"

namespace {

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint32_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return uint32_t((s * 2685821657736338717ull) >> 32);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// The codes written out bit by bit from their definitions.
struct BitText {
  std::string s;
  void put(uint64_t v, unsigned n) {
    for (unsigned i = n; i > 0; --i) s += ((v >> (i - 1)) & 1) ? '1' : '0';
  }
  // G(k): a 0 and k bits for v < 2^k; else m ones, a 0 and k + m - 1 bits of v - 2^(k+m-1), m the
  // least with v < 2^(k+m).
  void gamma(uint32_t v, unsigned k) {
    if (uint64_t(v) < (uint64_t(1) << k)) {
      s += '0';
      put(v, k);
      return;
    }
    unsigned m = 1;
    while (uint64_t(v) >= (uint64_t(1) << (k + m))) ++m;
    s += std::string(m, '1') + '0';
    put(v - (uint64_t(1) << (k + m - 1)), k + m - 1);
  }
  // EG6: the least m with v < 64 (2^(m+1) - 1): m ones, a 0, 6 + m bits of v - 64 (2^m - 1).
  void eg6(uint32_t v) {
    unsigned m = 0;
    while (uint64_t(v) >= 64 * ((uint64_t(2) << m) - 1)) ++m;
    s += std::string(m, '1') + '0';
    put(v - 64 * ((uint64_t(1) << m) - 1), 6 + m);
  }
  // V7: the least m with v < 128 + ... + 128^(m+1): m ones, a 0, 7 (m + 1) bits of v - (128 +
  // ... + 128^m).
  void v7(uint32_t v) {
    unsigned m = 0;
    uint64_t below = 0, next = 128;  // 128 + ... + 128^m, and the next power
    while (uint64_t(v) >= below + next) {
      below += next;
      next *= 128;
      ++m;
    }
    s += std::string(m, '1') + '0';
    put(v - below, 7 * (m + 1));
  }
};

TEST(TapeWriterFast, BitWriterWritesTheCodesBitForBit) {
  Rng r(5);
  tapetest::BitWriter fast;
  BitText ref;
  for (int i = 0; i < 20000; ++i) {
    const unsigned n = r.below(65);
    const uint64_t v = uint64_t(r.next()) << 32 | r.next();  // bits above n must be ignored
    switch (r.below(5)) {
      case 0:
        fast.put(v, n);
        ref.put(v, n);
        break;
      case 1: {
        const unsigned k = r.below(33);
        const uint32_t x = uint32_t(v) >> r.below(32);
        const size_t before = ref.s.size();
        fast.gamma(x, k);
        ref.gamma(x, k);
        ASSERT_EQ(tapetest::gammaBits(x, k), ref.s.size() - before) << x << " " << k;
        break;
      }
      case 2: {
        const uint32_t x = uint32_t(v) >> r.below(32);
        const size_t before = ref.s.size();
        fast.eg6(x);
        ref.eg6(x);
        ASSERT_EQ(CodeEG6Bits(x), ref.s.size() - before) << x;
        break;
      }
      case 3: {
        const uint32_t x = uint32_t(v) >> r.below(32);
        const size_t before = ref.s.size();
        fast.v7(x);
        ref.v7(x);
        ASSERT_EQ(CodeV7Bits(x), ref.s.size() - before) << x;
        break;
      }
      default: {
        // Another writer's bits, from any alignment.
        tapetest::BitWriter a;
        const unsigned bits = r.below(300);
        for (unsigned j = 0; j < bits; ++j) {
          const bool bit = r.below(2);
          a.bit(bit);
          ref.s += bit ? '1' : '0';
        }
        fast.append(a);
        break;
      }
    }
    ASSERT_EQ(fast.bits(), ref.s.size()) << "step " << i;
    if (i % 997 == 0) {
      ASSERT_EQ(fast.str(), ref.s) << "step " << i;  // reading settles the bytes
    }
  }
  EXPECT_EQ(fast.str(), ref.s);
  // The bytes: the bits most significant first, the last byte padded with zeros.
  std::vector<uint8_t> bytes((ref.s.size() + 7) / 8, 0);
  for (size_t i = 0; i < ref.s.size(); ++i)
    if (ref.s[i] == '1') bytes[i / 8] = uint8_t(bytes[i / 8] | (0x80u >> (i % 8)));
  EXPECT_EQ(fast.data(), bytes);
  EXPECT_THROW(fast.put(0, 65), std::invalid_argument);
  EXPECT_THROW(fast.gamma(0, 33), std::invalid_argument);
}

TEST(TapeWriterFast, TableCheckSumsMatchTheBitwiseRegisters) {
  Rng r(11);
  for (size_t n : {0, 1, 7, 8, 9, 15, 64, 101, 65532}) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = uint8_t(r.next());
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
      EXPECT_EQ(tapetest::crc32Update(start, bytes.data(), n), tapetest::crc32Register(start, bytes.data(), n));
      EXPECT_EQ(tapetest::crc16Update(uint16_t(start), bytes.data(), n),
                tapetest::crc16Register(uint16_t(start), bytes.data(), n));
    }
  }
}

}  // namespace
