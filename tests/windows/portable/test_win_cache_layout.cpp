// The Windows shared tape cache as its readers see it: view checks against hostile ring lengths
// and modes, bounded copies of the header's texts, hostile slot words, and the pin protocol
// against a writer thread that recycles buffers. Built natively and for Windows (under wine).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "decoder/windows/QvWinCacheLayout.h"

using namespace qvwc;

namespace {

std::vector<uint8_t> Mapping(uint32_t n, uint8_t ringByte, uint8_t mode, size_t extra = 0) {
  std::vector<uint8_t> m(kRing + kBufferBytes * size_t(n) + extra, 0);
  m[kRingLengthByte] = ringByte;
  m[kModeByte] = mode;
  return m;
}

}  // namespace

TEST(WinCacheView, RingLengthAndModeAgainstTheViewSize) {
  struct Case {
    const char* what;
    uint32_t buffers;  // buffers the mapping really has
    uint8_t ringByte, mode;
    size_t extra;
    bool ok;
    uint32_t n;
  } cases[] = {
      {"N = 4 exactly", 4, 4, 0, 0, true, 4},
      {"N = 0 means 16", 16, 0, 0, 0, true, 16},
      {"N = 0 with only 4 buffers mapped", 4, 0, 0, 0, false, 0},
      {"N = 255 with 4 buffers mapped", 4, 255, 0, 0, false, 0},
      {"N = 5 with 4 buffers mapped", 4, 5, 0, 0, false, 0},
      {"mode 2 without room for the access record", 4, 4, 2, 0, false, 0},
      {"mode 2 with the access record", 4, 4, 2, 48, true, 4},
      {"mode 1 needs no access record", 4, 4, 1, 0, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Mapping(c.buffers, c.ringByte, c.mode, c.extra);
    View v;
    EXPECT_EQ(CheckView(m.data(), m.size(), &v), c.ok);
    EXPECT_EQ(v.ringLength, c.n);
    if (c.ok && c.mode >= 2) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(v.access), m.data() + kRing + kBufferBytes * c.buffers);
    }
  }
  View v;
  uint8_t small[100] = {};
  EXPECT_FALSE(CheckView(small, sizeof small, &v));
  EXPECT_FALSE(CheckView(nullptr, 0, &v));
}

TEST(WinCacheView, HeaderTextsAreCopiedWithABound) {
  auto m = Mapping(1, 1, 0);
  View v;
  ASSERT_TRUE(CheckView(m.data(), m.size(), &v));
  char path[260];
  // No terminator in the 256 bytes: refused.
  std::memset(m.data() + kTapePath, 'a', kTapePathBytes);
  m[kBaseName] = 'Q';  // the byte after the path is not its terminator
  EXPECT_FALSE(CopyTapePath(v, path, sizeof path));
  EXPECT_STREQ(path, "");
  // 255 characters fit; into a smaller buffer they do not.
  m[kTapePath + 255] = 0;
  EXPECT_TRUE(CopyTapePath(v, path, 259));
  EXPECT_EQ(std::strlen(path), 255u);
  EXPECT_FALSE(CopyTapePath(v, path, 100));
  m[kTapePath] = 0;
  EXPECT_FALSE(CopyTapePath(v, path, sizeof path));  // empty
  char base[kBaseNameBytes];
  std::memset(m.data() + kBaseName, 'b', kBaseNameBytes);
  EXPECT_FALSE(CopyBaseName(v, base));
  std::memcpy(m.data() + kBaseName, "QvSTC3", 7);
  EXPECT_TRUE(CopyBaseName(v, base));
  EXPECT_STREQ(base, "QvSTC3");
}

TEST(WinCacheView, HostileSlotWordsAndCountsNeverWrapOrReachOutside) {
  auto m = Mapping(4, 4, 0);
  View v;
  ASSERT_TRUE(CheckView(m.data(), m.size(), &v));
  auto word = [&](size_t at) -> uint32_t& { return *reinterpret_cast<uint32_t*>(m.data() + at); };
  word(kRingPositions + 4 * 0) = 0xFFFFFFFFu;  // no buffer
  word(kRingPositions + 4 * 1) = 5;            // buffer 4 of a 4-buffer ring
  word(kRingPositions + 4 * 2) = 2;            // buffer 1, whose pin count is already 0
  word(kRingPositions + 4 * 3) = 3;            // buffer 2, pinned once
  word(kRing + kBufferBytes * 2 + kBufPins) = 1;
  word(kRequests + 4 * 3) = 1;
  word(kPending) = 0;  // a request word with no pending count behind it
  for (uint32_t s : {0u, 1u, 2u, 3u, 26u, 0xFFFFFFFFu}) ReleaseSlotWords(v, s);
  for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(word(kRingPositions + 4 * s), 0u);
  EXPECT_EQ(word(kRing + kBufferBytes * 1 + kBufPins), 0u);
  EXPECT_EQ(word(kRing + kBufferBytes * 2 + kBufPins), 0u);
  EXPECT_EQ(word(kRequests + 4 * 3), 0u);
  EXPECT_EQ(word(kPending), 0u);
  // Bytes-written counts are clamped; the written size takes its high word from the block index.
  word(kRing + kBufBytesWritten) = 0x7FFFFFFFu;
  EXPECT_EQ(BytesWritten(v, 0), kBlockBytes);
  EXPECT_EQ(Payload(BytesWritten(v, 0)), kPayloadBytes);
  word(kWritingBlock) = 65536 * 3 + 7;
  word(kWrittenLow) = 100;
  EXPECT_EQ(WrittenSize(v), (uint64_t(3) << 32) | 100u);
  // Pins of out-of-range buffers and slots are refused.
  EXPECT_FALSE(Pin(v, 4, 0, 0, 0));
  EXPECT_FALSE(Pin(v, 0, 0, 0, 26));
  // A lock nobody releases: the reader gives up after its tries.
  word(kRing + kBufferBytes * 3 + kBufLock) = 1;
  word(kRing + kBufferBytes * 3 + kBufBlock) = 9;
  EXPECT_FALSE(Pin(v, 3, 9, 0, 0));
  EXPECT_EQ(word(kRing + kBufferBytes * 3 + kBufPins), 0u);
}

TEST(WinCacheView, ProbeOrderAndOlderThanTheRing) {
  auto m = Mapping(4, 4, 0);
  View v;
  ASSERT_TRUE(CheckView(m.data(), m.size(), &v));
  auto word = [&](size_t at) -> uint32_t& { return *reinterpret_cast<uint32_t*>(m.data() + at); };
  const uint32_t blocks[4] = {8, 5, 6, 7};
  for (uint32_t i = 0; i < 4; ++i) word(kRing + kBufferBytes * i + kBufBlock) = blocks[i];
  EXPECT_EQ(FindBlock(v, 6, -1), 2);
  EXPECT_EQ(FindBlock(v, 6, 2), 2);  // after a full turn
  EXPECT_EQ(FindBlock(v, 8, 1), 0);
  EXPECT_EQ(FindBlock(v, 4, -1), -1);
  EXPECT_EQ(FindBlock(v, 9, -1), -1);
  EXPECT_TRUE(OlderThanRing(v, 4));
  EXPECT_FALSE(OlderThanRing(v, 9));
  word(kRing + kBufferBytes * 2 + kBufRecycling) = 1;
  EXPECT_EQ(FindBlock(v, 6, -1), -1);
}

// A writer thread recycles the ring's buffers for ever newer blocks, never one that is pinned;
// a reader pins each block it finds and checks every byte while pinned: never torn.
TEST(WinCacheView, PinnedBuffersAreNeverRecycledUnderTheReader) {
  constexpr uint32_t kN = 4, kBlocks = 400;
  auto m = Mapping(kN, kN, 0);
  View v;
  ASSERT_TRUE(CheckView(m.data(), m.size(), &v));
  // Every buffer starts empty, holding block 0.
  auto fill = [](uint32_t block, uint32_t k) { return uint8_t(block * 31u + k); };
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> readerAt{0};
  std::thread writer([&] {
    for (uint32_t b = 0; b < kBlocks && !stop; ++b) {
      // At most one ring ahead of the reader, so that it keeps up on any scheduler while the
      // writer still recycles the buffers around it.
      while (b > readerAt + kN && !stop) std::this_thread::yield();
      uint8_t* buf = Buffer(v, b % kN);
      for (;;) {
        while (Exchange(buf + kBufLock, 1) != 0) {
        }
        if (Load(buf + kBufPins) == 0) break;
        Store(buf + kBufLock, 0);
        std::this_thread::yield();
      }
      Store(buf + kBufRecycling, 1);
      Store(buf + kBufBytesWritten, 0);
      Store(buf + kBufBlock, b);
      Store(buf + kBufLock, 0);
      for (uint32_t k = 0; k < kBlockBytes; k += 4096) std::memset(buf + kBufData + k, fill(b, k), 4096);
      Store(buf + kBufRecycling, 0);
      Store(buf + kBufBytesWritten, kBlockBytes);
      Store(v.base + kWritingBlock, b);
    }
  });
  uint32_t checked = 0, torn = 0;
  for (uint32_t block = 0; block < kBlocks;) {
    const int i = FindBlock(v, block, -1);
    if (i < 0) {
      if (OlderThanRing(v, block)) readerAt = ++block;  // fell behind: the reader goes to the file
      std::this_thread::yield();
      continue;
    }
    if (!Pin(v, uint32_t(i), block, 0, 3)) continue;
    if (BytesWritten(v, uint32_t(i)) == kBlockBytes) {
      const uint8_t* data = Buffer(v, uint32_t(i)) + kBufData;
      for (uint32_t k = 0; k < kBlockBytes; k += 4096) torn += data[k] != fill(block, k) || data[k + 4095] != fill(block, k);
      ++checked;
      EXPECT_TRUE(StillHolds(v, uint32_t(i), block, kPayloadBytes));
      readerAt = ++block;
    }
    Unpin(v, uint32_t(i), 3);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(checked, 0u);
}
