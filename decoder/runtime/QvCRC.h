// CRC tables and update steps of the tape checks.
//
// CRC-32: reflected polynomial 0xEDB88320, sixteen slicing tables (the block and tape-header
// checks). CRC-16: reflected polynomial 0xA001, sixteen slicing tables (the running frame check;
// the register is a 16-bit value in a 32-bit word). CRC-CCITT: polynomial 0x1021, most
// significant bit first, one table (built, not used by the decoder).
//
// The update steps apply no inversion at either end: the caller seeds the register and decides
// what the final register means. The tables are compile-time constants, so they are valid before
// any code of the library runs; the Init functions remain for the load hook's start-up order.
#pragma once

#include <cstddef>
#include <cstdint>

// Slicing tables: entry n of T[k] is n run through 8 x (k + 1) reflected bit steps.
struct QvCrcSlicingTables {
  uint32_t T[16][256];
};
// A byte table (a copy of slicing table 0); entry 1 non-zero marks the tables built.
struct QvCrcByteTable {
  uint32_t T[256];
};
struct QvCrcCcittTable {
  uint16_t T[256];
};

extern const QvCrcSlicingTables g_QvCrc32Tables;
extern const QvCrcByteTable g_QvCrc32ByteTable;
extern const QvCrcSlicingTables g_QvCrc16Tables;
extern const QvCrcByteTable g_QvCrc16ByteTable;
extern const QvCrcCcittTable g_QvCrcCcittTable;

// Each builds its tables unless the built marker (entry 1 of the byte table) is set, which it
// always is: the tables are constants. Safe to call any number of times from any thread.
void Crc16InitTables();
void Crc32InitTables();
void CrcCcittInitTable();
bool Crc16TablesBuilt();
bool Crc32TablesBuilt();
bool CrcCcittTableBuilt();

// CRC-32 update over length bytes (any alignment): 16 bytes per table pass, then byte by byte.
uint32_t Crc32Update(uint32_t reg, const void* data, size_t length);
// CRC-16 update, the same step over the CRC-16 tables; reg holds a 16-bit value.
uint32_t Crc16Update(uint32_t reg, const void* data, size_t length);
// CRC-CCITT update, most significant bit first.
uint16_t CrcCcittUpdate(uint16_t reg, const void* data, size_t length);

// Tape blocks: 65,536 bytes, the last four of which hold the check word (little-endian) of the
// 65,532 payload bytes.
constexpr uint32_t kQvTapeBlockBytes = 65536;
constexpr uint32_t kQvTapeBlockPayloadBytes = 65532;
// The block check register starts at the complement of the block number.
constexpr uint32_t BlockCrcSeed(uint32_t blockNumber) { return ~blockNumber; }
// The check word a writer stores for a block: the register after the 65,532 payload bytes.
uint32_t BlockCrcWord(const uint8_t* block, uint32_t blockNumber);
// True when the register, seeded from the block number and run over all 65,536 bytes (payload
// and stored check word), ends at 0.
bool BlockCrcIsSound(const uint8_t* block, uint32_t blockNumber);

// The frame stream's CRC-16 register starts at this value after the tape header and after each
// absolute time frame.
constexpr uint32_t kQvFrameCrcSeed = 0xFFFF;
