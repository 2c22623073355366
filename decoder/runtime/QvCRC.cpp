// CRC-32, CRC-16 and CRC-CCITT tables and their update steps.
#include "decoder/runtime/QvCRC.h"

namespace {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;
constexpr uint32_t kCrc16Polynomial = 0xA001u;
constexpr uint32_t kCcittPolynomial = 0x1021u;

// Runs the bit-at-a-time reflected step, shifting right and XOR-ing in the polynomial whenever the
// low bit was set. Eight steps process one byte.
constexpr uint32_t ReflectedSteps(uint32_t r, uint32_t polynomial, int steps) {
  for (int i = 0; i < steps; ++i) r = (r & 1u) ? (r >> 1) ^ polynomial : r >> 1;
  return r;
}

// Row 0 is the ordinary byte table. Row k advances row k-1 by eight more zero bits, so T[k][n] is
// the effect of byte n followed by k zero bytes.
constexpr QvCrcSlicingTables BuildSlicingTables(uint32_t polynomial) {
  QvCrcSlicingTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n;
    for (int k = 0; k < 16; ++k) {
      r = ReflectedSteps(r, polynomial, 8);
      t.T[k][n] = r;
    }
  }
  return t;
}

constexpr QvCrcByteTable BuildByteTable(uint32_t polynomial) {
  QvCrcByteTable t{};
  for (uint32_t n = 0; n < 256; ++n) t.T[n] = ReflectedSteps(n, polynomial, 8);
  return t;
}

// MSB-first, unlike the other two: each entry is byte n shifted into an empty 16-bit register over
// eight steps.
constexpr QvCrcCcittTable BuildCcittTable() {
  QvCrcCcittTable t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = 0;
    uint32_t d = n << 8;
    for (int i = 0; i < 8; ++i) {
      c = ((c ^ d) & 0x8000u) ? (c << 1) ^ kCcittPolynomial : c << 1;
      d <<= 1;
    }
    t.T[n] = static_cast<uint16_t>(c);
  }
  return t;
}

inline uint32_t Load32LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The shared update step: 16 bytes per pass over the slicing tables, then the tail byte by byte.
inline uint32_t SlicingUpdate(const QvCrcSlicingTables& tables, uint32_t r, const uint8_t* p, size_t length) {
  const uint32_t(&T)[16][256] = tables.T;
  // A byte at offset i of the 16 is followed by 15 - i more bytes, so it looks up row 15 - i. The
  // first four bytes are folded into the register first, then split out again.
  while (length >= 16) {
    r ^= Load32LE(p);
    r = T[15][r & 0xFF] ^ T[14][(r >> 8) & 0xFF] ^ T[13][(r >> 16) & 0xFF] ^ T[12][r >> 24] ^ T[11][p[4]] ^
        T[10][p[5]] ^ T[9][p[6]] ^ T[8][p[7]] ^ T[7][p[8]] ^ T[6][p[9]] ^ T[5][p[10]] ^ T[4][p[11]] ^ T[3][p[12]] ^
        T[2][p[13]] ^ T[1][p[14]] ^ T[0][p[15]];
    p += 16;
    length -= 16;
  }
  while (length-- > 0) r = T[0][(r ^ *p++) & 0xFF] ^ (r >> 8);
  return r;
}

}  // namespace

constinit const QvCrcSlicingTables g_QvCrc32Tables = BuildSlicingTables(kCrc32Polynomial);
constinit const QvCrcByteTable g_QvCrc32ByteTable = BuildByteTable(kCrc32Polynomial);
constinit const QvCrcSlicingTables g_QvCrc16Tables = BuildSlicingTables(kCrc16Polynomial);
constinit const QvCrcByteTable g_QvCrc16ByteTable = BuildByteTable(kCrc16Polynomial);
constinit const QvCrcCcittTable g_QvCrcCcittTable = BuildCcittTable();

// Entry 1 of a byte table is never zero for these polynomials, so these markers report built.
bool Crc16TablesBuilt() { return g_QvCrc16ByteTable.T[1] != 0; }
bool Crc32TablesBuilt() { return g_QvCrc32ByteTable.T[1] != 0; }
bool CrcCcittTableBuilt() { return g_QvCrcCcittTable.T[1] != 0; }

// The tables are constant-initialized, so their markers are always set and there is nothing to
// build at run time.
void Crc16InitTables() {}
void Crc32InitTables() {}
void CrcCcittInitTable() {}

uint32_t Crc32Update(uint32_t reg, const void* data, size_t length) {
  return SlicingUpdate(g_QvCrc32Tables, reg, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc16Update(uint32_t reg, const void* data, size_t length) {
  // The register is masked to 16 bits. Every table entry stays below 0x10000, so the result stays
  // there too.
  return SlicingUpdate(g_QvCrc16Tables, reg & 0xFFFFu, static_cast<const uint8_t*>(data), length);
}

uint16_t CrcCcittUpdate(uint16_t reg, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = reg;
  while (length-- > 0) c = (c << 8) ^ g_QvCrcCcittTable.T[((c >> 8) ^ *p++) & 0xFF];
  return static_cast<uint16_t>(c);
}

uint32_t BlockCrcWord(const uint8_t* block, uint32_t blockNumber) {
  return Crc32Update(BlockCrcSeed(blockNumber), block, kQvTapeBlockPayloadBytes);
}

// The check covers the whole block rather than just the payload and expects a zero register. It
// passes when the bytes after the payload hold the word that drives the register to zero.
bool BlockCrcIsSound(const uint8_t* block, uint32_t blockNumber) {
  return Crc32Update(BlockCrcSeed(blockNumber), block, kQvTapeBlockBytes) == 0;
}
