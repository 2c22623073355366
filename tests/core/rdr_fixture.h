// Small tape composer and recording sink for the reader, frame-stream and file-loop tests.
// The composer writes the format straight from its description (bit by bit, MSB first); the
// sink records every call-out of the frame stream as one text line.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/runtime/QvCRC.h"

namespace rdr {

class Bits {
 public:
  void put(uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
  }
  void bit(bool b) {
    if (n_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (n_ % 8));
    ++n_;
  }
  void gamma(uint32_t v, unsigned k) {
    if (v < (1u << k)) {
      bit(0);
      put(v, k);
      return;
    }
    unsigned m = 1;
    while (uint64_t(v) >= (uint64_t(1) << (k + m))) ++m;
    for (unsigned i = 0; i < m; ++i) bit(1);
    bit(0);
    put(v - (1u << (k + m - 1)), k + m - 1);
  }
  size_t size() const { return n_; }
  bool at(size_t i) const { return (bytes_[i / 8] >> (7 - i % 8)) & 1; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t n_ = 0;
};

inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

struct HeaderParams {
  std::string banner = "TEST TAPE";
  uint8_t sizeCode = 1;
  uint32_t formatVersion = 0x20001;
  uint32_t tapeDate = 51501;  // 2024-01-02
  uint32_t startMs = 34200000;
  uint8_t tickMs = 25;
  uint8_t idK = 3, lenK = 6;
  uint32_t permSet = 0;
  std::vector<std::pair<uint16_t, uint8_t>> channels;  // id, kind
  bool extendedForm = false;
};

inline std::vector<uint8_t> MakeHeader(const HeaderParams& hp) {
  const uint32_t L = (uint32_t(hp.sizeCode) + 1) * 256;
  std::vector<uint8_t> h(L < 512 ? 512 : L, 0);
  std::memcpy(h.data(), hp.banner.data(), hp.banner.size() < 255 ? hp.banner.size() : 255);
  if (hp.banner.size() < 255) h[hp.banner.size()] = 0x1A;
  h[255] = hp.sizeCode;
  PutLe32(&h[256], hp.formatVersion);
  PutLe32(&h[264], hp.tapeDate);
  PutLe32(&h[268], hp.startMs);
  h[272] = hp.tickMs;
  h[278] = hp.idK;
  h[279] = hp.lenK;
  PutLe32(&h[280], hp.permSet);
  size_t at = 286;
  if (hp.extendedForm) {
    PutLe16(&h[284], 256);
    if (hp.permSet != 0) {
      PutLe16(&h[290], uint16_t(hp.channels.size()));
      at = 292;
    }
  } else {
    PutLe16(&h[284], uint16_t(hp.channels.size()));
  }
  for (auto [id, kind] : hp.channels) {
    PutLe16(&h[at], id);
    h[at + 2] = kind;
    at += kind == 0 ? 3 : 5;
  }
  h.resize(L);
  if (L >= 8) PutLe32(&h[L - 4], Crc32Update(0xFFFFFFFFu, h.data(), L - 4));
  return h;
}

// Frame composer: mirrors the running CRC-16 and the test sink's value sums (each decoded frame
// of a channel with a context adds its payload bit count).
class Stream {
 public:
  explicit Stream(uint8_t idK = 3, uint8_t lenK = 6) : idK_(idK), lenK_(lenK) {}
  std::vector<uint8_t> bytes;
  std::set<uint32_t> contexts;  // channels the sink gives a context
  uint32_t sums[256] = {};
  uint16_t crc = 0xFFFF;

  // n ticks (1 or 2) as a tick frame.
  void tick(unsigned n) {
    Bits b;
    b.put(0b10, 2);
    b.put(n - 1, 1);
    timeFrame(b);
  }
  // A relative frame of v ticks (3 and more), shortest form.
  void rel(uint32_t v) {
    Bits b;
    if (v <= 6)
      b.put(0b1100, 4), b.put(v - 3, 2);
    else if (v <= 10)
      b.put(0b11010, 5), b.put(v - 7, 2);
    else if (v <= 18)
      b.put(0b110110, 6), b.put(v - 11, 3);
    else {
      unsigned j = 0;
      while (v - 3 >= (2u << (4 + j))) ++j;
      b.put(0b110111, 6);
      for (unsigned i = 0; i < j; ++i) b.bit(1);
      b.bit(0);
      b.put(v - 3 - (1u << (4 + j)), 4 + j);
    }
    timeFrame(b);
  }
  // An absolute frame of v ticks.
  void abs(uint32_t v) {
    Bits b;
    if (v < 32768)
      b.put(0b1110, 4), b.put(v, 15);
    else if (v < 65536)
      b.put(0b11110, 5), b.put(v - 32768, 15);
    else if (v < 131072)
      b.put(0b111110, 6), b.put(v - 65536, 16);
    else {
      unsigned j = 0;
      while (v >= (2u << (17 + j))) ++j;
      b.put(0b111111, 6);
      for (unsigned i = 0; i < j; ++i) b.bit(1);
      b.bit(0);
      b.put(v - (1u << (17 + j)), 17 + j);
    }
    timeFrame(b);
    crc = 0xFFFF;
  }
  // A channel frame whose payload holds `payloadBits` (at least one bit).
  void channel(uint32_t ch, const Bits& payload) {
    const bool f = !payload.at(payload.size() - 1);
    Bits p = payload;
    while (p.size() % 8) p.bit(f);
    const uint32_t n = uint32_t(p.size() / 8);
    Bits h;
    h.bit(0);
    h.gamma(ch, idK_);
    h.gamma(n, lenK_);
    const size_t pos = h.size();
    h.bit(f);
    const unsigned nCheck = unsigned((pos / 8 + 1) * 8 - pos - 1);
    uint32_t c = 0;
    if (contexts.count(ch)) {
      sums[ch] += uint32_t(payload.size());
      c = sums[ch] & ((1u << nCheck) - 1u);
      sums[ch] >>= nCheck;
    }
    h.put(c, nCheck);
    const size_t start = bytes.size();
    bytes.insert(bytes.end(), h.bytes().begin(), h.bytes().end());
    bytes.insert(bytes.end(), p.bytes().begin(), p.bytes().end());
    crc = uint16_t(Crc16Update(crc, bytes.data() + start, bytes.size() - start));
  }
  // A channel frame with a payload of n bytes, the last one ending in a set bit.
  void channelBytes(uint32_t ch, uint32_t n, uint8_t seed = 0x41) {
    Bits p;
    for (uint32_t i = 0; i + 1 < n; ++i) p.put(uint8_t(seed + i), 8);
    p.put(0x5, 3);  // last byte: 101 then fill
    channel(ch, p);
  }

 private:
  void timeFrame(Bits& b) {
    const size_t used = b.size();
    const unsigned nCheck = unsigned((used / 8 + 1) * 8 - used);
    b.put(crc & ((1u << nCheck) - 1u), nCheck);
    bytes.insert(bytes.end(), b.bytes().begin(), b.bytes().end());
  }
  uint8_t idK_, lenK_;
};

// Cuts a payload stream into blocks: 65,532-byte payloads with their check words, a short final
// block (closed = true) or the bare payload of the last block (closed = false).
inline std::vector<uint8_t> MakeBlocks(const std::vector<uint8_t>& payload, bool closed = true) {
  std::vector<uint8_t> out;
  size_t at = 0;
  uint32_t block = 0;
  while (at < payload.size() || (closed && at == payload.size() && (at % QV_TAPE_BLOCK_PAYLOAD == 0))) {
    const size_t n = payload.size() - at < QV_TAPE_BLOCK_PAYLOAD ? payload.size() - at : QV_TAPE_BLOCK_PAYLOAD;
    const size_t start = out.size();
    out.insert(out.end(), payload.begin() + long(at), payload.begin() + long(at + n));
    at += n;
    if (n == QV_TAPE_BLOCK_PAYLOAD || closed) {
      out.resize(out.size() + 4);
      PutLe32(&out[out.size() - 4], Crc32Update(~block, out.data() + start, n));
    }
    ++block;
    if (n < QV_TAPE_BLOCK_PAYLOAD) break;
  }
  return out;
}

// Records every call-out as a line.
class RecordingSink : public QvFrameSink {
 public:
  YarmicSystem system{};
  uint32_t channelId = 255;
  std::vector<std::string> log;
  std::set<uint32_t> contexts;
  uint32_t sums[256] = {};
  uint32_t failOn = 0;  // a payload whose first byte equals this fails with error 4 (0: never)
  bool stopOnError = false;

  RecordingSink() {
    sys = &system;
    currentChannel = &channelId;
  }
  void OnTapeHeader(const QvTapeInfo& info, bool ok) override {
    log.push_back(std::string(ok ? "header " : "badheader ") + info.Banner);
    if (ok) system.qvDate.NDays = info.TapeDate, system.qvDate.DSTIndicator = 2;
  }
  void OnTapeOpen() override { log.push_back("open"); }
  void OnClock() override {
    const QvTime& t = system.qvTime;
    char b[96];
    snprintf(b, sizeof b, "clock %u %02u:%02u:%02u.%03u iv%d", t.MsOfDay, t.Hour, t.Minute, t.Second, t.Millisecond,
             system.ClockUpdateInterval);
    log.push_back(b);
  }
  void OnCompact() override { log.push_back("compact"); }
  void OnEndOfDay() override { log.push_back("endofday"); }
  bool OnError(uint32_t code, uint32_t, const uint64_t*) override {
    log.push_back("error " + std::to_string(code));
    return !stopOnError;
  }
  uint32_t OnChannelFrame(uint32_t ch, const uint8_t* payload, uint32_t n, uint32_t bits) override {
    char b[64];
    snprintf(b, sizeof b, "frame %u n%u bits%u", ch, n, bits);
    log.push_back(b);
    if (failOn && payload[0] == failOn) return QvERROR_FRAME_END;
    if (contexts.count(ch)) sums[ch] += bits;
    if (ch == 0 && payload[0] == 0xFE) return QV_FRAME_SYNC;
    return 0;
  }
  uint32_t* ValueSum(uint32_t ch) override { return contexts.count(ch) ? &sums[ch] : nullptr; }
};

}  // namespace rdr
