// The synthetic session's bytes for a given seed and size are fixed: tapes written for tests,
// benchmarks and the README's main job must not change when the writer is made faster. Each case
// is the 64-bit FNV-1a hash and the length of the whole tape, as the writer wrote it before its
// speed work; a change here means the writer's output changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "TapeBlocks.h"
#include "TapeSession.h"
#include "TapeWriter.h"

namespace {

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct GoldenCase {
  const char* name;
  uint64_t seed;
  uint64_t messages;
  uint32_t symbols, exchanges, marketMakers;
  bool benchPace;  // the benchmarks' pace: the whole session inside the trading day
  uint64_t size;
  uint64_t hash;
};

std::vector<uint8_t> Write(const GoldenCase& c, bool record) {
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  tapetest::SessionSpec spec;
  spec.seed = c.seed;
  spec.messages = c.messages;
  spec.symbols = c.symbols;
  spec.exchanges = c.exchanges;
  spec.marketMakers = c.marketMakers;
  if (c.benchPace) spec.messagesPerSecond = uint32_t(c.messages / 23000 + 1);
  spec.record = record;
  tapetest::writeSyntheticSession(w, spec);
  w.close();
  return out.bytes();
}

TEST(SyntheticSessionGolden, TheBytesForEachSeedAndSizeAreThoseOfTheFirstWriter) {
  const GoldenCase cases[] = {
      {"defaults seed 1", 1, 10000, 50, 4, 6, false, 38280, 0xfb6a63da93145808ull},
      {"defaults seed 5", 5, 20000, 50, 4, 6, false, 71018, 0x6d221aa2c91dfcafull},
      {"one exchange, no market makers", 9, 20000, 30, 1, 0, false, 49691, 0xefb2d43141f38d41ull},
      {"benchmark session seed 2024", 2024, 200000, 5000, 12, 40, true, 1286883, 0x3456751a5341f186ull},
      {"benchmark session seed 77", 77, 100000, 5000, 12, 40, true, 749669, 0xf60419316292edcbull},
      {"long day seed 3", 3, 300000, 500, 8, 20, false, 1216555, 0xc01cc730157539a1ull},
  };
  for (const GoldenCase& c : cases) {
    const std::vector<uint8_t> bytes = Write(c, false);
    EXPECT_EQ(bytes.size(), c.size) << c.name;
    EXPECT_EQ(Fnv1a(bytes), c.hash) << c.name << std::hex << " 0x" << Fnv1a(bytes);
  }
}

// Recording what the decoder must report changes nothing on the tape.
TEST(SyntheticSessionGolden, RecordingLeavesTheBytesAlone) {
  const GoldenCase c{"recorded", 11, 30000, 200, 6, 10, false, 0, 0};
  EXPECT_EQ(Write(c, true), Write(c, false));
}

}  // namespace
