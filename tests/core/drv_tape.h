// Test helper: small tapes worked out by hand from the format, and a recorder of what a run
// reports to its callback.
//
// A tape here is a 512-byte header (banner, format 0x20001, tape date, start time, 25 ms ticks,
// channel-id code 3, length code 6, no channel list, its CRC-32 check word at 508) followed by
// time frames only. With no channel frame the frame check stays 0xFFFF, so every time frame's
// check bits are ones: a one-tick frame is the byte 0x9F (bits 10 0 11111), and the end of the
// day, 86,400,000 ms = 3,456,000 ticks = 2^21 + 1,358,848, is the absolute frame
// 111111 1111 0 <1,358,848 in 21 bits> 11111111: FF D4 BC 00 FF.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "YarmicAPI.h"

namespace drvtest {

// CRC-32 register, reflected polynomial 0xEDB88320, no inversion, bit by bit.
inline uint32_t Crc32Reg(uint32_t reg, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0u);
  }
  return reg;
}

inline void PutLE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

constexpr uint32_t kTapeDate = 51501;    // 2024-01-02
constexpr uint32_t kStartMs = 34200000;  // 09:30:00.000
constexpr uint8_t kTick = 0x9F;          // one tick of 25 ms
inline const std::vector<uint8_t> kEndOfDay = {0xFF, 0xD4, 0xBC, 0x00, 0xFF};

inline std::vector<uint8_t> TapeHeader(uint32_t startMs = kStartMs) {
  std::vector<uint8_t> h(512, 0);
  const char banner[] = "drv test tape";
  for (size_t i = 0; i + 1 < sizeof banner; ++i) h[i] = static_cast<uint8_t>(banner[i]);
  h[sizeof banner - 1] = 0x1A;
  h[255] = 1;  // header size code: 512 bytes
  PutLE32(h, 256, 0x20001);
  PutLE32(h, 264, kTapeDate);
  PutLE32(h, 268, startMs);
  h[272] = 25;  // tick
  h[278] = 3;   // channel-id code
  h[279] = 6;   // length code
  PutLE32(h, 508, Crc32Reg(0xFFFFFFFFu, h.data(), 508));
  return h;
}

// The payload (header + frames) cut into 65,532-byte blocks, each followed by its check word
// (register from the complement of the block number). `closeShort` ends the file with the last
// short block's check word; without it the file stops mid-block as a tape still being written.
// `emptyClosingBlock` adds a block of only its check word after the last one (the close of a
// payload that ends exactly on a block boundary).
inline std::vector<uint8_t> TapeFile(const std::vector<uint8_t>& payload, bool closeShort = true, int corruptBlock = -1,
                                     bool emptyClosingBlock = false) {
  std::vector<uint8_t> out;
  size_t at = 0;
  uint32_t block = 0;
  while (at < payload.size()) {
    const size_t n = std::min<size_t>(65532, payload.size() - at);
    const bool last = at + n == payload.size();
    out.insert(out.end(), payload.begin() + at, payload.begin() + at + n);
    if (!last || closeShort) {
      uint32_t word = Crc32Reg(~block, payload.data() + at, n);
      if (static_cast<int>(block) == corruptBlock) word ^= 1;
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    at += n;
    ++block;
  }
  if (emptyClosingBlock) {
    const uint32_t word = ~block;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return out;
}

// Header, `ticks` one-tick frames, then (optionally) the end of the day.
inline std::vector<uint8_t> TickTape(int ticks, bool endOfDay = true) {
  std::vector<uint8_t> p = TapeHeader();
  p.insert(p.end(), static_cast<size_t>(ticks), kTick);
  if (endOfDay) p.insert(p.end(), kEndOfDay.begin(), kEndOfDay.end());
  return p;
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A file removed when the test ends.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& p) : path(p) {}
  ~TempFile() { unlink(path.c_str()); }
};

// One callback event as the client sees it.
struct Event {
  bool clock = false;  // a clock update (ClockUpdateInterval non-zero)
  std::string text;    // StatusDisplay of a status message
  int32_t status = 0;
  int32_t statusData = 0;
  int32_t interval = 0;
  uint32_t msOfDay = 0;
  uint32_t messageType = 0;
  bool symbolOk = false;  // the message's symbol is non-null, empty, atom 0
  void* threadInstance = nullptr;
};

inline std::string Describe(const Event& e) {
  return e.clock ? "clock " + std::to_string(e.msOfDay) + " i" + std::to_string(e.interval) : "status " + e.text;
}

}  // namespace drvtest
