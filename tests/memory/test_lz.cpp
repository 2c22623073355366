// LZ block codec: golden vectors from the independent model (lz/lz_model.py), round trips of
// random and structured blocks with a guard page behind every destination, the block structure
// (groups, dropped control word), hand-made blocks, and malformed blocks that must be refused
// without a read or write outside their buffers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/memory/QvLZ.h"

namespace {

struct Golden {
  const char* name;
  const char* input;
  const char* block;
};
const Golden kGolden[] = {
#include "lz/lz_golden.inc"
};

std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> v;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    v.push_back((uint8_t)std::stoul(std::string(hex + i, 2), nullptr, 16));
  return v;
}

// A buffer whose last usable byte sits right before an inaccessible page.
class Guarded {
 public:
  explicit Guarded(size_t n) : n_(n) {
    page_ = (size_t)sysconf(_SC_PAGESIZE);
    total_ = (n + page_ - 1) / page_ * page_ + page_;
    base_ = (uint8_t*)mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    mprotect(base_ + total_ - page_, page_, PROT_NONE);
  }
  ~Guarded() { munmap(base_, total_); }
  uint8_t* data() { return base_ + total_ - page_ - n_; }
  size_t size() const { return n_; }

 private:
  size_t n_, page_, total_;
  uint8_t* base_;
};

struct Work {
  alignas(8) uint8_t bytes[QvLZ_WORK_SIZE];
};

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in) {
  Guarded dst(in.size() + QvLZ_DST_SLACK);
  Work w;
  uint32_t len = 0;
  QvCompressBlock(w.bytes, in.data(), (uint32_t)in.size(), dst.data(), &len);
  EXPECT_LE(len, in.size() + QvLZ_HEADER);
  return std::vector<uint8_t>(dst.data(), dst.data() + len);
}

// Decompresses into a guarded destination of exactly `capacity` bytes; the block itself sits in
// a guarded buffer too, so any read past its end faults.
bool Decompress(const std::vector<uint8_t>& blk, uint32_t capacity, std::vector<uint8_t>* out) {
  Guarded src(blk.size());
  if (!blk.empty()) memcpy(src.data(), blk.data(), blk.size());
  Guarded dst(capacity);
  Work w;
  memset(w.bytes, 0xA5, sizeof w.bytes);  // the work area needs no preparation
  uint32_t len = 0;
  const bool ok = QvDecompressBlock(w.bytes, src.data(), (uint32_t)blk.size(), dst.data(), capacity, &len);
  EXPECT_LE(len, capacity);
  if (out) out->assign(dst.data(), dst.data() + len);
  return ok;
}

// Walks a compressed block: counts groups and items, checks that no control word stands without
// an item behind it and that unused bits of the last control word are 0.
struct Shape {
  uint32_t controls = 0, literals = 0, copies = 0;
  bool wellFormed = true;
};
Shape Walk(const std::vector<uint8_t>& b) {
  Shape s;
  size_t r = 4;
  while (r < b.size()) {
    if (b.size() - r < 3) {
      s.wellFormed = false;
      break;
    }
    uint32_t c = b[r] | b[r + 1] << 8;
    r += 2;
    ++s.controls;
    uint32_t k = 0;
    for (; k < 16 && r < b.size(); ++k) {
      if (c >> k & 1) {
        r += 2;
        ++s.copies;
      } else {
        r += 1;
        ++s.literals;
      }
    }
    if (r > b.size() || (k < 16 && (c >> k) != 0)) s.wellFormed = false;
  }
  return s;
}

TEST(LZCodec, GoldenVectorsOfTheIndependentModel) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    const std::vector<uint8_t> in = FromHex(g.input), want = FromHex(g.block);
    EXPECT_EQ(Compress(in), want);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decompress(want, (uint32_t)in.size(), &back));
    EXPECT_EQ(back, in);
  }
}

TEST(LZCodec, ZeroBlockOf64KiB) {
  const std::vector<uint8_t> zeros(65536, 0);
  const std::vector<uint8_t> blk = Compress(zeros);
  std::printf("compressed size of a 64 KiB zero block: %zu\n", blk.size());
  EXPECT_EQ(blk.size(), 7758u);
  const Shape s = Walk(blk);
  EXPECT_TRUE(s.wellFormed);
  EXPECT_EQ(s.literals, 3u + 13u);
  EXPECT_EQ(s.copies, 3640u);
  EXPECT_EQ(s.controls, 229u);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decompress(blk, 65536, &back));
  EXPECT_EQ(back, zeros);
}

TEST(LZCodec, StartStringCopyUsesItsHashSlot) {
  std::string t = "aeaeVelto,_Llcaeae" + std::string(100, 'x');
  const std::vector<uint8_t> in(t.begin(), t.end());
  const std::vector<uint8_t> blk = Compress(in);
  ASSERT_GE(blk.size(), 8u);
  EXPECT_EQ(QvLZHash('a', 'e', 'a'), 0x892u);
  EXPECT_EQ(blk[0], 0);
  EXPECT_EQ(blk[4] & 1, 1);  // item 0 is a copy
  EXPECT_EQ(blk[6], 0x8F);
  EXPECT_EQ(blk[7], 0x92);
}

TEST(LZCodec, HashIsUnsignedAndTwelveBits) {
  // The product overflows a signed 32-bit integer for large inputs.
  struct {
    uint32_t a, b, c, h;
  } cases[] = {{0, 0, 0, 0},
               {0xFF, 0xFF, 0xFF, ((40543u * ((0xFFu << 8) ^ (0xFFu << 4) ^ 0xFFu)) >> 4) & 4095u},
               {0x61, 0x65, 0x61, 0x892}};
  for (auto& c : cases) EXPECT_EQ(QvLZHash(c.a, c.b, c.c), c.h);
}

std::vector<uint8_t> Content(const std::string& kind, uint32_t n, std::mt19937& rng) {
  std::vector<uint8_t> v(n);
  if (kind == "zeros") return v;
  if (kind == "random") {
    for (auto& b : v) b = (uint8_t)rng();
    return v;
  }
  if (kind == "text") {
    const char* t = "Velto tape decoder: quotes, trades, categories and symbols. ";
    for (uint32_t i = 0; i < n; ++i) v[i] = (uint8_t)t[i % strlen(t)];
    return v;
  }
  if (kind == "start") {
    const char* t = "aeaeVelto,_Llcaeae";
    for (uint32_t i = 0; i < n; ++i) v[i] = (uint8_t)(i < 18 ? t[i] : 'q');
    return v;
  }
  // "periodK"
  const uint32_t period = (uint32_t)std::stoul(kind.substr(6));
  std::vector<uint8_t> unit(period);
  for (auto& b : unit) b = (uint8_t)rng();
  for (uint32_t i = 0; i < n; ++i) v[i] = unit[i % period];
  return v;
}

TEST(LZCodec, RoundTripTable) {
  std::mt19937 rng(20261212);
  std::vector<std::string> kinds = {"zeros", "random", "text", "start"};
  for (int p = 1; p <= 20; ++p) kinds.push_back("period" + std::to_string(p));
  const uint32_t sizes[] = {0, 1, 16, 17, 18, 19, 287, 288, 289, 1000, 65536};
  for (const std::string& kind : kinds) {
    for (uint32_t n : sizes) {
      SCOPED_TRACE(kind + " n=" + std::to_string(n));
      const std::vector<uint8_t> in = Content(kind, n, rng);
      const std::vector<uint8_t> blk = Compress(in);
      if (n <= 16 || (kind == "random" && n >= 17)) {
        EXPECT_EQ(blk.size(), n + 4u);
        EXPECT_EQ(blk[0], 1);
      } else {
        EXPECT_LE(blk.size(), n + 4u);
        if (blk[0] == 0) {
          EXPECT_LE(blk.size(), n);
          EXPECT_TRUE(Walk(blk).wellFormed);
        }
      }
      std::vector<uint8_t> back;
      ASSERT_TRUE(Decompress(blk, n, &back));
      EXPECT_EQ(back, in);
    }
  }
}

TEST(LZCodec, RandomStructuredRoundTrips) {
  std::mt19937 rng(7);
  for (int round = 0; round < 120; ++round) {
    const uint32_t n = rng() % 70000;
    std::vector<uint8_t> in(n);
    // Runs of repeats, copies of earlier text and noise, like heap blocks with sparse records.
    uint32_t i = 0;
    while (i < n) {
      const uint32_t len = 1 + rng() % 200;
      const uint32_t mode = rng() % 4;
      for (uint32_t k = 0; k < len && i < n; ++k, ++i) {
        if (mode == 0)
          in[i] = 0;
        else if (mode == 1)
          in[i] = (uint8_t)rng();
        else if (mode == 2 && i > 40)
          in[i] = in[i - 1 - (rng() % 8 == 0 ? 0 : 39)];
        else
          in[i] = (uint8_t)(i / 8);
      }
    }
    const std::vector<uint8_t> blk = Compress(in);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decompress(blk, n, &back)) << "round " << round;
    ASSERT_EQ(back, in) << "round " << round;
  }
}

TEST(LZCodec, ItemsEndingOnAGroupBoundaryLeaveNoControlWord) {
  // 525 zeros: 3 literals and 29 copies, 32 items in two whole groups.
  const std::vector<uint8_t> in(525, 0);
  const std::vector<uint8_t> blk = Compress(in);
  EXPECT_EQ(blk.size(), 4u + 2 * 2 + 3 + 29 * 2);
  const Shape s = Walk(blk);
  EXPECT_TRUE(s.wellFormed);
  EXPECT_EQ(s.controls, 2u);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decompress(blk, 525, &back));
  EXPECT_EQ(back, in);
}

TEST(LZCodec, HandMadeBlocks) {
  // Three literals, then a copy of 18 from the first of them: an overlapping copy repeats "abc".
  const uint32_t x = QvLZHash('a', 'b', 'c');
  const std::vector<uint8_t> overlap = {
      0, 0, 0, 0, 0x08, 0x00, 'a', 'b', 'c', (uint8_t)(((x >> 4) & 0xF0) | 15), (uint8_t)(x & 0xFF)};
  // A copy from the start string: slot 0 was never written, so it copies its first 5 bytes.
  const std::vector<uint8_t> fromStart = {0, 0, 0, 0, 0x01, 0x00, 0x02, 0x00};
  struct Case {
    const char* name;
    std::vector<uint8_t> blk;
    std::string want;
  } cases[] = {
      {"header only", {0, 0, 0, 0}, ""},
      {"stored, bytes 1-3 ignored", {1, 9, 9, 9, 'h', 'i'}, "hi"},
      {"empty stored", {1, 0, 0, 0}, ""},
      {"overlapping copy", overlap, "abc" + std::string("abcabcabcabcabcabc")},
      {"copy from start string", fromStart, "aeaeV"},
      {"trailing control word without items",
       {0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 0, 0},
       "abcdefghijklmnop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decompress(c.blk, 64, &back));
    EXPECT_EQ(std::string(back.begin(), back.end()), c.want);
  }
}

TEST(LZCodec, MalformedBlocksAreRefusedInsideTheirBuffers) {
  const std::vector<uint8_t> zeros(65536, 0);
  const std::vector<uint8_t> good = Compress(zeros);
  std::vector<uint8_t> cut = good;
  cut.resize(good.size() - 1);  // the last literal... still valid: gives one byte less
  struct Case {
    const char* name;
    std::vector<uint8_t> blk;
    uint32_t capacity;
  } cases[] = {
      {"shorter than its header", {0, 0, 0}, 16},
      {"empty", {}, 16},
      {"control word cut", {0, 0, 0, 0, 0x01}, 16},
      {"copy item cut", {0, 0, 0, 0, 0x01, 0x00, 0x8F}, 64},
      {"copy past the destination", {0, 0, 0, 0, 0x01, 0x00, 0x0F, 0x00}, 17},
      {"literal past the destination", {0, 0, 0, 0, 0x00, 0x00, 'a', 'b', 'c'}, 2},
      {"stored block longer than the destination", {1, 0, 0, 0, 1, 2, 3, 4, 5}, 4},
      {"64 KiB of zeros into one byte less", good, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decompress(c.blk, c.capacity, nullptr));
  }
  // A block cut inside its items decodes to fewer bytes: the caller's length check refuses it.
  std::vector<uint8_t> back;
  EXPECT_TRUE(Decompress(cut, 65536, &back));
  EXPECT_LT(back.size(), 65536u);
}

TEST(LZCodec, MutatedBlocksNeverLeaveTheirBuffers) {
  std::mt19937 rng(99);
  std::vector<uint8_t> in(4096);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (uint8_t)((i % 97 < 60) ? i / 13 : rng());
  const std::vector<uint8_t> good = Compress(in);
  ASSERT_EQ(good[0], 0);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> b = good;
    const int flips = 1 + (int)(rng() % 8);
    for (int k = 0; k < flips; ++k) b[4 + rng() % (b.size() - 4)] = (uint8_t)rng();
    if (rng() % 4 == 0) b.resize(4 + rng() % (b.size() - 4));
    std::vector<uint8_t> back;
    Decompress(b, (uint32_t)in.size(), &back);  // any result, but inside the buffers
  }
}

}  // namespace
