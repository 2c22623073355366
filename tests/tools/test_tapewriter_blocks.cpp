// Block layer and header of the test-tape writer: header bytes at their offsets, block check
// words (by hand and against zlib), the file sizes and last blocks of every close mode, and
// corruptions that change exactly what they should.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TapeWriter.h"

using namespace tapetest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }

// zlib's view of the block check: crc32(n, block) starts at ~n and returns the complement of the
// end register, so a sound block gives 0xFFFFFFFF.
bool blockSound(const Bytes& file, uint32_t n, size_t size) {
  return crc32(n, file.data() + size_t(n) * kBlockSize, uInt(size)) == 0xFFFFFFFFul;
}

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(gen());
  return b;
}

// Offsets at which two equal-sized images differ.
std::vector<size_t> diff(const Bytes& a, const Bytes& b) {
  std::vector<size_t> d;
  EXPECT_EQ(a.size(), b.size());
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) d.push_back(i);
  return d;
}

}  // namespace

TEST(TapeHeaderBytes, FieldsAtTheirOffsets) {
  HeaderSpec s;
  s.banner = "QV test tape";
  s.word1 = 0xA1B2C3D4;
  s.byte1 = 0x11;
  s.byte2 = 0x22;
  s.permissionSet = 1486;  // 0x5CE
  s.channels = {{10, 0, 0}, {1, 1, 0x1234}};
  Bytes h = encodeHeader(s);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(slice(h, 0, 13), (Bytes{'Q', 'V', ' ', 't', 'e', 's', 't', ' ', 't', 'a', 'p', 'e', 0x1A}));
  EXPECT_EQ(h[255], 1);
  EXPECT_EQ(slice(h, 256, 4), (Bytes{0x01, 0x00, 0x02, 0x00}));  // 0x20001
  EXPECT_EQ(slice(h, 260, 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(slice(h, 264, 4), (Bytes{0x2D, 0xC9, 0x00, 0x00}));  // day 51,501
  EXPECT_EQ(slice(h, 268, 4), (Bytes{0xC0, 0xD9, 0x09, 0x02}));  // 34,200,000 ms
  EXPECT_EQ(slice(h, 272, 8), (Bytes{25, 0, 0, 0, 0x11, 0x22, 3, 6}));
  EXPECT_EQ(slice(h, 280, 4), (Bytes{0xCE, 0x05, 0x00, 0x00}));
  EXPECT_EQ(slice(h, 284, 2), (Bytes{0x02, 0x00}));
  // Entries: id 10 kind 0 (3 bytes), id 1 kind 1 extra 0x1234 (5 bytes).
  EXPECT_EQ(slice(h, 286, 8), (Bytes{0x0A, 0x00, 0x00, 0x01, 0x00, 0x01, 0x34, 0x12}));
  EXPECT_EQ(h[294], 0);
  // The check word: the register from 0xFFFFFFFF over the first L - 4 bytes, so that run over
  // all L bytes it ends at 0 (zlib: crc32 of the whole header is 0xFFFFFFFF).
  EXPECT_EQ(getLe32(&h[508]), ~uint32_t(crc32(0, h.data(), 508)));
  EXPECT_EQ(crc32(0, h.data(), 512), 0xFFFFFFFFul);
}

TEST(TapeHeaderBytes, BannerListFormsAndSizes) {
  {
    HeaderSpec s;
    s.banner = std::string(255, 'B');  // no room for 0x1A: bytes 0..254 are the banner
    Bytes h = encodeHeader(s);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 255), s.banner);
    EXPECT_EQ(h[255], 1);
  }
  {
    HeaderSpec s;  // extended form with a permission set: count at 290, entries from 292
    s.permissionSet = 27;
    s.extendedList = true;
    s.channels = {{2, 2, 7}};
    Bytes h = encodeHeader(s);
    EXPECT_EQ(slice(h, 284, 8), (Bytes{0x00, 0x01, 0, 0, 0, 0, 0x01, 0x00}));
    EXPECT_EQ(slice(h, 292, 5), (Bytes{0x02, 0x00, 0x02, 0x07, 0x00}));
  }
  {
    HeaderSpec s;  // extended form, permission set 0: 255 entries read from 286
    s.extendedList = true;
    s.channels = {{10, 0, 0}};
    EXPECT_THROW(encodeHeader(s), std::invalid_argument);  // 765 bytes do not fit in 512
    s.sizeCode = 4;
    Bytes h = encodeHeader(s);
    ASSERT_EQ(h.size(), 1280u);
    EXPECT_EQ(slice(h, 284, 5), (Bytes{0x00, 0x01, 0x0A, 0x00, 0x00}));
    EXPECT_EQ(crc32(0, h.data(), 1280), 0xFFFFFFFFul);
  }
  {
    HeaderSpec s;
    s.sizeCode = 3;  // 1,024 bytes, check word at 1,020
    Bytes h = encodeHeader(s);
    ASSERT_EQ(h.size(), 1024u);
    EXPECT_EQ(getLe32(&h[1020]), ~uint32_t(crc32(0, h.data(), 1020)));
  }
}

TEST(TapeHeaderBytes, RefusedUnlessUnchecked) {
  auto with = [](auto change) {
    HeaderSpec s;
    change(s);
    return s;
  };
  const HeaderSpec bad[] = {
      with([](HeaderSpec& s) { s.sizeCode = 0; }),
      with([](HeaderSpec& s) { s.sizeCode = 255; }),
      with([](HeaderSpec& s) {
        s.banner =
            "a\x1a"
            "b";
      }),
      with([](HeaderSpec& s) { s.banner = std::string(256, 'x'); }),
      with([](HeaderSpec& s) { s.channelIdK = 25; }),
      with([](HeaderSpec& s) { s.lengthK = 40; }),
      with([](HeaderSpec& s) { s.tickMs = 0; }),
      with([](HeaderSpec& s) {
        s.channels = {{255, 0, 0}};
      }),
      with([](HeaderSpec& s) {
        s.channels = std::vector<ChannelEntry>(45, {1, 1, 0});
      }),  // 225 > 222 bytes
  };
  for (const HeaderSpec& s : bad) {
    EXPECT_THROW(validateHeader(s), std::invalid_argument);
    HeaderSpec u = s;
    u.unchecked = true;
    Bytes h = encodeHeader(u);
    EXPECT_EQ(h.size(), u.length());
  }
  // Patches are covered by the check word; checkWordXor spoils only the word.
  HeaderSpec p;
  p.unchecked = true;
  p.patches = {{278, {30}}};
  Bytes h = encodeHeader(p);
  EXPECT_EQ(h[278], 30);
  EXPECT_EQ(crc32(0, h.data(), 512), 0xFFFFFFFFul);
  HeaderSpec clean, spoilt;
  spoilt.checkWordXor = 0x80;
  Bytes a = encodeHeader(clean), b = encodeHeader(spoilt);
  EXPECT_EQ(diff(a, b), (std::vector<size_t>{508}));
  EXPECT_EQ(a[508] ^ b[508], 0x80);
}

// Check words worked out by hand: no payload leaves the start register ~n; one zero byte in
// block 0 gives the complement of the published CRC-32 of a zero byte (0xD202EF8D).
TEST(TapeBlocksCheckWord, HandWorked) {
  EXPECT_EQ(blockCheckWord(0, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(blockCheckWord(1, nullptr, 0), 0xFFFFFFFEu);
  const uint8_t zero = 0;
  EXPECT_EQ(blockCheckWord(0, &zero, 1), 0x2DFD1072u);
  MemorySink out;
  BlockWriter w(out);
  w.write(&zero, 1);
  w.close(CloseMode::ShortBlock);
  EXPECT_EQ(out.bytes(), (Bytes{0x00, 0x72, 0x10, 0xFD, 0x2D}));
}

TEST(TapeBlocksClose, SizesAndLastBlocks) {
  const uint64_t B = kBlockPayload;
  struct Row {
    const char* what;
    uint64_t payload;
    CloseMode mode;
    uint64_t truncateAt;
    uint64_t fileSize;
    uint32_t wholeBlocks;
    bool closedShort;
    uint64_t payloadPresent;
  } rows[] = {
      {"short block", 1000, CloseMode::ShortBlock, 0, 1004, 0, true, 1000},
      {"3 blocks and 996", 3 * B + 996, CloseMode::ShortBlock, 0, 3 * kBlockSize + 1000, 3, true, 3 * B + 996},
      {"aligned, short close", 2 * B, CloseMode::ShortBlock, 0, 2 * kBlockSize + 4, 2, true, 2 * B},
      {"aligned plus empty block", 2 * B, CloseMode::AlignedPlusEmptyBlock, 0, 2 * kBlockSize + 4, 2, true, 2 * B},
      {"aligned, open", 2 * B, CloseMode::LeaveOpen, 0, 2 * kBlockSize, 2, false, 2 * B},
      {"open mid-block", B + 700, CloseMode::LeaveOpen, 0, kBlockSize + 700, 1, false, B + 700},
      {"cut mid-block", 3 * B + 996, CloseMode::Truncate, 2 * kBlockSize + 10, 2 * kBlockSize + 10, 2, false,
       2 * B + 10},
      {"cut in a check word", 2 * B + 100, CloseMode::Truncate, kBlockSize + 65534, kBlockSize + 65534, 1, false,
       2 * B},
      {"cut on a boundary", 2 * B + 100, CloseMode::Truncate, kBlockSize, kBlockSize, 1, false, B},
      {"cut to nothing", 500, CloseMode::Truncate, 0, 0, 0, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MemorySink out;
    BlockWriter w(out);
    Bytes payload = randomBytes(r.payload, 3);
    w.write(payload);
    w.close(r.mode, r.truncateAt);
    const FileLayout& L = w.layout();
    const Bytes& f = out.bytes();
    EXPECT_EQ(f.size(), r.fileSize);
    EXPECT_EQ(L.fileSize, r.fileSize);
    EXPECT_EQ(L.wholeBlocks, r.wholeBlocks);
    EXPECT_EQ(L.closedShort, r.closedShort);
    EXPECT_EQ(L.payloadPresent, r.payloadPresent);
    EXPECT_EQ(L.payloadWritten, r.payload);
    // Every block present with its check word is sound, and the payload comes back in order.
    Bytes back;
    for (uint32_t n = 0; uint64_t(n) * kBlockSize < f.size(); ++n) {
      size_t size = std::min<size_t>(kBlockSize, f.size() - size_t(n) * kBlockSize);
      bool complete = n < L.wholeBlocks || (L.closedShort && n == L.wholeBlocks);
      if (complete) {
        EXPECT_TRUE(blockSound(f, n, size)) << "block " << n;
      }
      size_t keep = complete ? size - 4 : std::min<size_t>(size, kBlockPayload);
      back.insert(back.end(), f.begin() + long(size_t(n) * kBlockSize),
                  f.begin() + long(size_t(n) * kBlockSize + keep));
    }
    EXPECT_EQ(back, slice(payload, 0, size_t(r.payloadPresent)));
  }
  // The 4-byte closing block after two whole blocks is le32(~2).
  MemorySink out;
  BlockWriter w(out);
  w.write(Bytes(2 * B, 0x5A));
  w.close(CloseMode::AlignedPlusEmptyBlock);
  EXPECT_EQ(slice(out.bytes(), 2 * kBlockSize, 4), (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));
}

TEST(TapeBlocksClose, MisuseRefused) {
  MemorySink out;
  BlockWriter w(out);
  w.write(Bytes(10, 1));
  EXPECT_THROW(w.close(CloseMode::AlignedPlusEmptyBlock), std::logic_error);
  MemorySink out2;
  BlockWriter w2(out2);
  w2.write(Bytes(10, 1));
  EXPECT_THROW(w2.close(CloseMode::Truncate, 15), std::invalid_argument);  // the file is 14 bytes
  MemorySink out3;
  BlockWriter w3(out3);
  w3.corruptCheckWord(5);
  EXPECT_THROW(w3.close(CloseMode::ShortBlock), std::logic_error);  // block 5 never written
  EXPECT_THROW(w3.write(Bytes(1, 0)), std::logic_error);
  EXPECT_THROW(w3.corruptCheckWord(0, 0), std::invalid_argument);
}

TEST(TapeBlocksClose, FileSinkMatchesMemory) {
  std::string path = "/tmp/qv_tapewriter_" + std::to_string(getpid()) + ".qv1";
  Bytes payload = randomBytes(2 * kBlockPayload + 333, 11);
  MemorySink mem;
  {
    FileSink file(path);
    BlockWriter a(mem), b(file);
    a.write(payload);
    b.write(payload);
    a.corruptCheckWord(0, 0xFF);
    b.corruptCheckWord(0, 0xFF);
    a.close(CloseMode::Truncate, 2 * kBlockSize + 100);
    b.close(CloseMode::Truncate, 2 * kBlockSize + 100);
  }
  std::ifstream in(path, std::ios::binary);
  Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(onDisk, mem.bytes());
}

// Corruptions change exactly what they should.
TEST(TapeBlocksCorrupt, BlockCheckWordOnly) {
  Bytes payload = randomBytes(3 * kBlockPayload + 50, 5);
  auto make = [&](int when) {
    MemorySink out;
    BlockWriter w(out);
    if (when == 0) w.corruptCheckWord(1, 0x01000000);  // before the block is written
    w.write(payload);
    if (when == 1) w.corruptCheckWord(1, 0x01000000);  // after
    if (when == 3) w.corruptCheckWord(3, 0x01000000);  // the closing short block, before close
    w.close(CloseMode::ShortBlock);
    if (when == 2) w.corruptCheckWord(1, 0x01000000);  // after close
    return std::make_pair(out.bytes(), w.layout());
  };
  auto [clean, cleanLayout] = make(-1);
  EXPECT_TRUE(cleanLayout.corruptedWholeBlocks.empty());
  for (int when : {0, 1, 2}) {
    auto [bad, layout] = make(when);
    EXPECT_EQ(diff(clean, bad), (std::vector<size_t>{2 * kBlockSize - 1})) << when;
    EXPECT_FALSE(blockSound(bad, 1, kBlockSize));
    EXPECT_TRUE(blockSound(bad, 0, kBlockSize));
    EXPECT_EQ(layout.corruptedWholeBlocks, (std::vector<uint32_t>{1}));
    EXPECT_FALSE(layout.closingBlockCorrupted);
  }
  auto [bad, layout] = make(3);
  EXPECT_EQ(diff(clean, bad), (std::vector<size_t>{3 * kBlockSize + 50 + 3}));
  EXPECT_TRUE(layout.closingBlockCorrupted);
  EXPECT_TRUE(layout.corruptedWholeBlocks.empty());
}

namespace {

// The same small tape (one short block, so stream offsets are file offsets) with and without
// one corruption.
struct Small {
  Bytes file;
  std::vector<FrameInfo> frames;
};

Small tapeWith(int corruption) {
  MemorySink out;
  HeaderSpec h;
  if (corruption == 1) h.checkWordXor = 0x00010000;
  TapeWriter w(out, h);
  w.sync();
  w.advanceMs(25);
  if (corruption == 2) w.flipNextChannelCheckBit();
  w.setUpChannel(1);
  if (corruption == 3) w.flipNextTimeCheckBit();
  w.advanceMs(150);
  w.noOps(3);
  w.advanceMs(1000);
  w.setClockMs(36000000);
  w.noOps(2);
  w.advanceMs(25);
  w.close();
  return {out.bytes(), w.frames().frames()};
}

}  // namespace

TEST(TapeBlocksCorrupt, HeaderCheckWordKeepsTheBlockSound) {
  Bytes clean = tapeWith(0).file, bad = tapeWith(1).file;
  const size_t end = clean.size();
  // The header's check word changes, and the block's check word follows it, so only the header
  // is wrong.
  std::vector<size_t> d = diff(clean, bad);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.front(), 510u);
  for (size_t i : d) EXPECT_TRUE(i == 510 || i >= end - 4) << i;
  EXPECT_TRUE(blockSound(bad, 0, bad.size()));
  EXPECT_NE(crc32(0, bad.data(), 512), 0xFFFFFFFFul);
}

TEST(TapeBlocksCorrupt, FrameCheckBitsSpoilOneBit) {
  Small clean = tapeWith(0);
  for (int which : {2, 3}) {
    SCOPED_TRACE(which == 2 ? "channel frame" : "time frame");
    Small bad = tapeWith(which);
    EXPECT_TRUE(blockSound(bad.file, 0, bad.file.size()));
    std::vector<size_t> d = diff(clean.file, bad.file);
    ASSERT_FALSE(d.empty());
    // The first difference is one bit: the lowest check bit of the spoilt frame.
    size_t spoilt = 0;
    while (!bad.frames[spoilt].checkSpoiled) ++spoilt;
    const FrameInfo& sf = bad.frames[spoilt];
    EXPECT_EQ(sf.kind, which == 2 ? FrameKind::Channel : FrameKind::Time);
    EXPECT_EQ(d[0], which == 2 ? sf.offset + sf.headerBytes - 1 : sf.offset + sf.length - 1);
    EXPECT_EQ(clean.file[d[0]] ^ bad.file[d[0]], 1);
    // A spoilt time frame changes nothing else but the block's check word. A spoilt channel
    // frame also changes the CRC-16 that its bytes feed, so the check bits of the time frames
    // that follow, up to the next absolute one, may change with it: exactly as a decoder works
    // them out from the bytes it reads. Nothing else changes.
    size_t f = spoilt + 1;
    for (size_t k = 1; k < d.size(); ++k) {
      size_t i = d[k];
      if (i >= clean.file.size() - 4) continue;  // the block's check word
      ASSERT_EQ(which, 2) << "offset " << i;
      while (f < bad.frames.size() && bad.frames[f].offset + bad.frames[f].length <= i) {
        EXPECT_FALSE(bad.frames[f].kind == FrameKind::Time && bad.frames[f].absolute) << "past the reset";
        ++f;
      }
      ASSERT_LT(f, bad.frames.size());
      const FrameInfo& t = bad.frames[f];
      EXPECT_EQ(t.kind, FrameKind::Time);
      EXPECT_EQ(i, t.offset + t.length - 1);
      EXPECT_EQ((clean.file[i] ^ bad.file[i]) & ~((1u << t.checkBitCount) - 1), 0u);
    }
  }
}
