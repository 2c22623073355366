// The writer's fast paths against the straightforward forms they replaced: the bit writer and the
// code-table encoder against the first code writer kept word for word (codewriter_reference.h),
// the byte-table check sums against the bitwise registers, over streams that reach every code
// (repeats, ranks, overflow hits, both literal types, sign modes, width changes, redefinitions).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CodeWriter.h"
#include "TapeBits.h"
#include "codewriter_reference.h"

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

// A value as feeds send them: often one of a few recent ones, small steps of either sign, now
// and then anything.
uint32_t Value(Rng& r, const std::vector<uint32_t>& recent) {
  switch (r.below(6)) {
    case 0:
    case 1:
      return recent[r.below(uint32_t(recent.size()))];
    case 2:
      return r.below(64);
    case 3:
      return uint32_t(-int32_t(r.below(300)));
    case 4:
      return r.below(100000);
    default:
      return r.next() >> r.below(32);
  }
}

std::vector<uint8_t> Bytes(const coderef::BitWriter& w) { return w.data(); }

TEST(TapeWriterFast, BitWriterWritesWhatTheBitLoopWrote) {
  Rng r(5);
  codewriter::BitWriter fast;
  coderef::BitWriter ref;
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
        fast.gamma(x, k);
        ref.gamma(x, k);
        ASSERT_EQ(codewriter::gammaBits(x, k), coderef::gammaBits(x, k)) << x << " " << k;
        break;
      }
      case 2: {
        const uint32_t x = uint32_t(v) >> r.below(32);
        fast.eg6(x);
        ref.eg6(x);
        break;
      }
      case 3: {
        const uint32_t x = uint32_t(v) >> r.below(32);
        fast.v7(x);
        ref.v7(x);
        ASSERT_EQ(codewriter::eg6Bits(x), coderef::eg6Bits(x));
        ASSERT_EQ(codewriter::v7Bits(x), coderef::v7Bits(x));
        break;
      }
      default: {
        // Another writer's bits, from any alignment.
        codewriter::BitWriter a;
        coderef::BitWriter b;
        const unsigned bits = r.below(300);
        for (unsigned j = 0; j < bits; ++j) {
          const bool bit = r.below(2);
          a.bit(bit);
          b.bit(bit);
        }
        fast.append(a);
        ref.append(b);
        break;
      }
    }
    ASSERT_EQ(fast.bits(), ref.bits()) << "step " << i;
  }
  EXPECT_EQ(fast.data(), Bytes(ref));
  EXPECT_EQ(fast.str(), ref.str());
}

// One table's definition, for both encoders.
struct Def {
  uint32_t P, W, capacity, E, k;
};
codewriter::TableDef Fast(const Def& d) {
  codewriter::TableDef t;
  t.P = d.P;
  t.W = d.W;
  t.capacity = d.capacity;
  t.E = d.E;
  t.k = d.k;
  return t;
}
coderef::TableDef Ref(const Def& d) {
  coderef::TableDef t;
  t.P = d.P;
  t.W = d.W;
  t.capacity = d.capacity;
  t.E = d.E;
  t.k = d.k;
  return t;
}

// The encoder under test and the reference, each with its bit writer, both given one definition.
struct EncoderPair {
  codewriter::CodeEncoder fast;
  coderef::CodeEncoder ref;
  codewriter::BitWriter fw;
  coderef::BitWriter rw;
  explicit EncoderPair(const Def& d) {
    fast.define(fw, Fast(d));
    ref.define(rw, Ref(d));
  }
};

void SameModel(const codewriter::TableModel& a, const coderef::TableModel& b) {
  ASSERT_EQ(a.list, b.list);
  ASSERT_EQ(a.repeat, b.repeat);
  ASSERT_EQ(a.W, b.W);
  ASSERT_EQ(a.k, b.k);
  ASSERT_EQ(a.kCounter, b.kCounter);
  ASSERT_EQ(a.rankedFill, b.rankedFill);
  ASSERT_EQ(a.overflowFill, b.overflowFill);
  ASSERT_EQ(a.R, b.R);
  ASSERT_EQ(a.E, b.E);
  ASSERT_EQ(a.bound, b.bound);
  ASSERT_EQ(a.capacity, b.capacity);
  ASSERT_EQ(a.signMode, b.signMode);
}

TEST(TapeWriterFast, EncoderWritesWhatTheFirstEncoderWrote) {
  const Def defs[] = {
      {4, 3, 520, 8, 7},  // the tape's default tables
      {3, 1, 264, 8, 7},  // an encoding table's start
      {4, 0, 16, 0, 3},   // width 0: only its front value
      {4, 2, 4, 0, 1},    // no overflow part, capacity below R + E
      {4, 5, 100, 20, 12}, {5, 8, 300, 3, 31},
  };
  for (const Def& d : defs) {
    for (uint64_t seed : {1ull, 2ull, 3ull}) {
      SCOPED_TRACE(testing::Message() << "W " << d.W << " E " << d.E << " k " << d.k << " seed " << seed);
      Rng r(seed * 7919 + d.W);
      EncoderPair pair(d);
      auto& [fast, ref, fw, rw] = pair;
      if (seed == 3) {
        fast.setAutoWidth(9);
        ref.setAutoWidth(9);
      }
      std::vector<uint32_t> recent = {0, 1, 0xFFFFFFFFu, 100};
      for (int i = 0; i < 6000; ++i) {
        const uint32_t v = Value(r, recent);
        recent[r.below(uint32_t(recent.size()))] = v;
        const uint32_t op = r.below(200);
        if (d.W == 0) {
          // A width-0 table can only repeat its front value (and fails otherwise on both sides).
          if (fast.model().list[0] != v) continue;
          ASSERT_EQ(int(fast.encode(fw, v)), int(ref.encode(rw, v)));
        } else if (op == 0) {
          const uint32_t w = 1 + r.below(9), variant = r.below(3);
          fast.widthChange(fw, w, variant);
          ref.widthChange(rw, w, variant);
          ASSERT_EQ(int(fast.encode(fw, v)), int(ref.encode(rw, v)));
        } else if (op == 1) {
          const uint32_t w = 1 + r.below(9), e = r.below(12);
          fast.widthAndOverflowChange(fw, w, e);
          ref.widthAndOverflowChange(rw, w, e);
          ASSERT_EQ(int(fast.encode(fw, v)), int(ref.encode(rw, v)));
        } else if (op == 2) {
          const Def nd{4, 1 + r.below(6), 40 + r.below(300), r.below(10), 1 + r.below(20)};
          fast.redefine(fw, Fast(nd));
          ref.redefine(rw, Ref(nd));
          ASSERT_EQ(int(fast.encode(fw, v)), int(ref.encode(rw, v)));
        } else if (op < 12) {
          const auto form = codewriter::CodeEncoder::Literal(r.below(2) ? 0 : 1);
          ASSERT_EQ(int(fast.encodeLiteral(fw, v, form)),
                    int(ref.encodeLiteral(rw, v, coderef::CodeEncoder::Literal(int(form)))));
        } else {
          ASSERT_EQ(int(fast.encode(fw, v)), int(ref.encode(rw, v))) << "value " << i;
        }
        ASSERT_EQ(fw.bits(), rw.bits()) << "value " << i;
        SameModel(fast.model(), ref.model());
        if (HasFatalFailure()) return;
      }
      EXPECT_EQ(fw.data(), Bytes(rw));
    }
  }
}

// The encoder finds entries past the first few by a one-byte digest of each value (the top byte
// of value * 0x9E3779B1) and then compares the values. Values i * K, K the multiplier's inverse,
// all share the digest of 0 (which also fills the unused entries): every search meets many
// candidates, and only the first one holding the value may be taken.
TEST(TapeWriterFast, EntriesThatLookAlikeAreToldApart) {
  uint32_t inverse = 0x9E3779B1u;  // Newton's steps: x * 0x9E3779B1 = 1 modulo 2^32
  for (int i = 0; i < 5; ++i) inverse *= 2u - 0x9E3779B1u * inverse;
  ASSERT_EQ(inverse * 0x9E3779B1u, 1u);
  const Def defs[] = {{4, 5, 100, 8, 7}, {4, 3, 520, 8, 7}, {4, 1, 264, 8, 7}, {4, 6, 200, 20, 12}};
  for (const Def& d : defs) {
    SCOPED_TRACE(testing::Message() << "W " << d.W << " E " << d.E);
    Rng r(d.W * 31 + d.E);
    EncoderPair pair(d);
    auto& [fast, ref, fw, rw] = pair;
    fast.setAutoWidth(6);
    ref.setAutoWidth(6);
    for (int i = 0; i < 20000; ++i) {
      // Mostly a few dozen values (hits at every rank and in the overflow part), now and then
      // one of thousands, and 0 itself.
      const uint32_t pick = r.below(8) == 0 ? r.below(5000) : r.below(48);
      const uint32_t v = pick == 0 ? 0 : (pick << 8 | r.below(2)) * inverse;
      ASSERT_EQ(int(fast.encode(fw, v)), int(ref.encode(rw, v))) << "value " << i;
      ASSERT_EQ(fw.bits(), rw.bits()) << "value " << i;
      SameModel(fast.model(), ref.model());
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(fw.data(), Bytes(rw));
  }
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
