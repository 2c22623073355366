// CRC-32, CRC-16 and CRC-CCITT tables and update steps against published values, zlib and
// bit-by-bit references.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "decoder/runtime/QvCRC.h"

namespace {

// Bit-by-bit references, independent of the tables.
uint32_t ReflectedBitwise(uint32_t reg, uint32_t polynomial, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int b = 0; b < 8; ++b) reg = (reg & 1u) ? (reg >> 1) ^ polynomial : reg >> 1;
  }
  return reg;
}

// MSB-first CRC with polynomial 0x1021. The register is wider than 16 bits, so bits shifted past
// bit 15 pile up harmlessly above and are cut off by the final cast.
uint16_t CcittBitwise(uint16_t reg, const uint8_t* p, size_t n) {
  uint32_t c = reg;
  for (size_t i = 0; i < n; ++i) {
    c ^= static_cast<uint32_t>(p[i]) << 8;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1;
  }
  return static_cast<uint16_t>(c);
}

// A fixed seed gives the same bytes on every run, so failures reproduce.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// Entry 128 of a reflected table is the polynomial itself: 0xEDB88320 for CRC-32 and 0xA001 for
// CRC-16. Tables 1 to 15 are the slicing tables for the bytes further back in a 16-byte step.
TEST(CrcTables, KnownEntries) {
  struct Case {
    const char* name;
    uint32_t got;
    uint32_t expected;
  } cases[] = {
      {"crc32 T0[1]", g_QvCrc32Tables.T[0][1], 0x77073096},
      {"crc32 T0[2]", g_QvCrc32Tables.T[0][2], 0xEE0E612C},
      {"crc32 T0[3]", g_QvCrc32Tables.T[0][3], 0x990951BA},
      {"crc32 T0[128]", g_QvCrc32Tables.T[0][128], 0xEDB88320},
      {"crc32 T0[255]", g_QvCrc32Tables.T[0][255], 0x2D02EF8D},
      {"crc32 T1[1]", g_QvCrc32Tables.T[1][1], 0x191B3141},
      {"crc32 T15[1]", g_QvCrc32Tables.T[15][1], 0xAE689191},
      {"crc32 T15[255]", g_QvCrc32Tables.T[15][255], 0x0D7139D7},
      {"crc16 T0[1]", g_QvCrc16Tables.T[0][1], 0xC0C1},
      {"crc16 T0[2]", g_QvCrc16Tables.T[0][2], 0xC181},
      {"crc16 T0[3]", g_QvCrc16Tables.T[0][3], 0x0140},
      {"crc16 T0[128]", g_QvCrc16Tables.T[0][128], 0xA001},
      {"crc16 T0[255]", g_QvCrc16Tables.T[0][255], 0x4040},
      {"crc16 T1[1]", g_QvCrc16Tables.T[1][1], 0x9001},
      {"crc16 T15[1]", g_QvCrc16Tables.T[15][1], 0x90C1},
      {"crc16 T15[255]", g_QvCrc16Tables.T[15][255], 0xB001},
      {"ccitt [1]", g_QvCrcCcittTable.T[1], 0x1021},
      {"ccitt [2]", g_QvCrcCcittTable.T[2], 0x2042},
      {"ccitt [255]", g_QvCrcCcittTable.T[255], 0x1EF0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // Table 0 is the published CRC-32 table; the byte tables are copies of table 0; CRC-16
  // entries stay 16-bit.
  const z_crc_t* published = get_crc_table();
  for (int n = 0; n < 256; ++n) {
    ASSERT_EQ(g_QvCrc32Tables.T[0][n], published[n]) << n;
    ASSERT_EQ(g_QvCrc32ByteTable.T[n], g_QvCrc32Tables.T[0][n]) << n;
    ASSERT_EQ(g_QvCrc16ByteTable.T[n], g_QvCrc16Tables.T[0][n]) << n;
    // The CRC-16 tables share the 32-bit slicing type, so every entry must still fit in 16 bits.
    for (int k = 0; k < 16; ++k) ASSERT_LE(g_QvCrc16Tables.T[k][n], 0xFFFFu) << k << "/" << n;
  }
}

// Tables are built before the test runs; the current tables are copied, rebuilt twice, and must
// match byte for byte.
TEST(CrcTables, BuildersAreIdempotent) {
  EXPECT_TRUE(Crc16TablesBuilt());
  EXPECT_TRUE(Crc32TablesBuilt());
  EXPECT_TRUE(CrcCcittTableBuilt());
  const QvCrcSlicingTables crc32 = g_QvCrc32Tables;
  const QvCrcSlicingTables crc16 = g_QvCrc16Tables;
  const QvCrcCcittTable ccitt = g_QvCrcCcittTable;
  for (int i = 0; i < 2; ++i) {
    Crc16InitTables();
    Crc32InitTables();
    CrcCcittInitTable();
  }
  EXPECT_EQ(std::memcmp(&crc32, &g_QvCrc32Tables, sizeof crc32), 0);
  EXPECT_EQ(std::memcmp(&crc16, &g_QvCrc16Tables, sizeof crc16), 0);
  EXPECT_EQ(std::memcmp(&ccitt, &g_QvCrcCcittTable, sizeof ccitt), 0);
}

TEST(CrcUpdate, CheckValues) {
  const char* check = "123456789";
  // Crc32Update neither inverts its seed nor its result, so the standard CRC-32 needs both
  // inversions done by the caller. Zero bytes return the seed unchanged, even with a null pointer.
  EXPECT_EQ(Crc32Update(0xFFFFFFFFu, check, 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
  EXPECT_EQ(Crc16Update(0, check, 9), 0xBB3Du);
  EXPECT_EQ(Crc16Update(kQvFrameCrcSeed, check, 9), 0x4B37u);
  EXPECT_EQ(CrcCcittUpdate(0, check, 9), 0x31C3u);
  EXPECT_EQ(Crc32Update(0x12345678u, check, 0), 0x12345678u);
  EXPECT_EQ(Crc16Update(0xBEEF, nullptr, 0), 0xBEEFu);
}

// Offsets 0 to 15 with every length up to 300 reach every alignment and every tail left after
// whole 16-byte steps. The extra 64 bytes leave room for offset 15 plus the longest length, 65532.
TEST(CrcUpdate, MatchesZlibAndBitwiseOverLengthsAlignmentsAndSeeds) {
  const std::vector<uint8_t> data = RandomBytes(65532 + 64, 20240105);
  const uint32_t seeds[] = {0, 1, 7, 0xFFFF, 0x12345678, 0xFFFFFFFF};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.push_back(65532);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n : lengths) {
      const uint8_t* p = data.data() + offset;
      for (uint32_t s : seeds) {
        // zlib inverts at both ends: crc32(N) over the data is the complement of our register
        // seeded with ~N.
        const uint32_t expected = ~static_cast<uint32_t>(crc32(s, p, static_cast<uInt>(n)));
        ASSERT_EQ(Crc32Update(~s, p, n), expected) << "offset " << offset << " length " << n << " seed " << s;
        // The 16-bit CRCs take only the low half of each seed.
        const uint32_t s16 = s & 0xFFFF;
        ASSERT_EQ(Crc16Update(s16, p, n), ReflectedBitwise(s16, 0xA001, p, n))
            << "offset " << offset << " length " << n;
        ASSERT_EQ(CrcCcittUpdate(static_cast<uint16_t>(s16), p, n), CcittBitwise(static_cast<uint16_t>(s16), p, n))
            << "offset " << offset << " length " << n;
      }
    }
  }
}

TEST(CrcUpdate, ChainsAcrossCalls) {
  const std::vector<uint8_t> data = RandomBytes(1000, 7);
  // Cuts just before, at and after 16 check that a chained result works as a seed whatever the
  // step position; cuts 0 and 1000 test an empty part on either side.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{333}, size_t{1000}}) {
    EXPECT_EQ(Crc32Update(Crc32Update(~0u, data.data(), cut), data.data() + cut, data.size() - cut),
              Crc32Update(~0u, data.data(), data.size()));
    EXPECT_EQ(Crc16Update(Crc16Update(0xFFFF, data.data(), cut), data.data() + cut, data.size() - cut),
              Crc16Update(0xFFFF, data.data(), data.size()));
  }
}

// Only the payload is filled; the check word bytes after it stay zero until StoreCheckWord writes
// them.
std::vector<uint8_t> PatternBlock(uint32_t multiplier, uint32_t add) {
  std::vector<uint8_t> b(kQvTapeBlockBytes);
  for (uint32_t i = 0; i < kQvTapeBlockPayloadBytes; ++i) b[i] = static_cast<uint8_t>((i * multiplier + add) & 0xFF);
  return b;
}

void StoreCheckWord(std::vector<uint8_t>& block, uint32_t word) {
  // The check word is stored least significant byte first, right after the payload.
  for (int i = 0; i < 4; ++i) block[kQvTapeBlockPayloadBytes + i] = static_cast<uint8_t>(word >> (8 * i));
}

// The block word is Crc32Update over the payload, seeded by BlockCrcSeed for the block number.
// Once the word is stored after the payload, running the same CRC over the whole block leaves 0,
// and the check fails for any other block number.
TEST(CrcBlock, RegisterAndSoundness) {
  struct Case {
    uint32_t multiplier, add, blockNumber, word;
  } cases[] = {
      {0, 0, 0, 0xAEF49940},
      {0, 0, 1, 0xCD091B92},
      {0, 0, 7, 0x5E75133F},
      {7, 3, 5, 0x388B3290},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> block = PatternBlock(c.multiplier, c.add);
    EXPECT_EQ(BlockCrcWord(block.data(), c.blockNumber), c.word) << "block " << c.blockNumber;
    EXPECT_EQ(Crc32Update(BlockCrcSeed(c.blockNumber), block.data(), kQvTapeBlockPayloadBytes), c.word);
    StoreCheckWord(block, c.word);
    EXPECT_TRUE(BlockCrcIsSound(block.data(), c.blockNumber));
    EXPECT_EQ(Crc32Update(BlockCrcSeed(c.blockNumber), block.data(), kQvTapeBlockBytes), 0u);
    EXPECT_FALSE(BlockCrcIsSound(block.data(), c.blockNumber + 1)) << "seeded from the block number";
  }

  // Any single flipped bit anywhere in the block, check word included, is caught.
  std::vector<uint8_t> block = RandomBytes(kQvTapeBlockBytes, 99);
  StoreCheckWord(block, BlockCrcWord(block.data(), 42));
  ASSERT_TRUE(BlockCrcIsSound(block.data(), 42));
  // Positions cover the first payload bytes, one in the middle, the last payload byte and the
  // check word's bytes; each bit is flipped back after its check so that only one is wrong at a
  // time.
  for (uint32_t pos : {0u, 1u, 4095u, 32768u, 65531u, 65532u, 65535u}) {
    for (int bit : {0, 7}) {
      block[pos] ^= static_cast<uint8_t>(1u << bit);
      EXPECT_FALSE(BlockCrcIsSound(block.data(), 42)) << pos << ":" << bit;
      block[pos] ^= static_cast<uint8_t>(1u << bit);
    }
  }
}

}  // namespace
