// Tape header reading and block checks on composed bytes.
#include <gtest/gtest.h>

#include <array>

#include "decoder/core/tape/QvTapeFingerprint.h"
#include "rdr_fixture.h"

using rdr::HeaderParams;
using rdr::MakeHeader;

namespace {

QvTapeInfo Read(const std::vector<uint8_t>& h, uint32_t* err, uint32_t* L) {
  QvTapeInfo info;
  QvTapeInfo_Init(&info);
  *L = QvReadTapeHeader(h.data(), h.size(), &info, err);
  return info;
}

TEST(TapeHeader, FieldsAndLength) {
  struct Case {
    uint8_t sizeCode;
    std::string banner;
    std::string expectBanner;
  } cases[] = {
      {1, "Session tape", "Session tape"},
      {3, "Longer header", "Longer header"},
      {1, std::string(300, 'x'), std::string(255, 'x')},  // no 0x1A: the first 255 bytes
  };
  for (const auto& c : cases) {
    HeaderParams hp;
    hp.sizeCode = c.sizeCode;
    hp.banner = c.banner;
    hp.formatVersion = 0x20001;
    hp.tapeDate = 45360;
    hp.startMs = 34200000;
    hp.tickMs = 25;
    auto h = MakeHeader(hp);
    h.insert(h.end(), {1, 2, 3});  // frames behind the header are not part of it
    uint32_t err = 0, L = 0;
    QvTapeInfo info = Read(h, &err, &L);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(L, (c.sizeCode + 1u) * 256u);
    EXPECT_EQ(std::string(info.Banner), c.expectBanner);
    EXPECT_EQ(info.FormatVersion, 0x20001u);
    EXPECT_EQ(info.TapeDate, 45360u);
    EXPECT_EQ(info.StartMsOfDay, 34200000u);
    EXPECT_EQ(info.TickMs, 25);
    EXPECT_EQ(info.ChannelIdK, 3);
    EXPECT_EQ(info.LengthK, 6);
  }
}

TEST(TapeHeader, PermissionSetText) {
  struct Case {
    uint32_t n;
    const char* text;
    uint8_t flag;
  } cases[] = {{0, "@", 0},
               {1, "A", 0},
               {26, "Z", 0},
               {27, "A@", 0},
               {728, "ZZ", 0},
               {1484, "B@Z", 0},
               {1485, "BA@", 0},
               {1486, "BAA", 1},
               {2186, "BZZ", 1},
               {2187, "C@@", 0},
               {0xFFFFFFFFu, "KBHSYMU", 0}};
  for (const auto& c : cases) {
    HeaderParams hp;
    hp.permSet = c.n;
    uint32_t err = 0, L = 0;
    QvTapeInfo info = Read(MakeHeader(hp), &err, &L);
    ASSERT_EQ(err, 0u);
    EXPECT_STREQ(info.PermissionText, c.text) << c.n;
    EXPECT_EQ(info.PermissionRangeFlag, c.flag) << c.n;
  }
}

// Headers that cannot be read give error 16; the banner is taken first all the same.
TEST(TapeHeader, RefusedHeaders) {
  struct Case {
    const char* what;
    void (*mutate)(std::vector<uint8_t>&);
  } cases[] = {
      {"check word", [](std::vector<uint8_t>& h) { h[h.size() - 1] ^= 0x01; }},
      {"field inside the check", [](std::vector<uint8_t>& h) { h[268] ^= 0x80; }},
      {"header of 256 bytes", [](std::vector<uint8_t>& h) { h[255] = 0; }},
      {"header of 64 KiB", [](std::vector<uint8_t>& h) { h[255] = 255; }},
  };
  for (const auto& c : cases) {
    auto h = MakeHeader(HeaderParams{});
    c.mutate(h);
    uint32_t err = 0, L = 0;
    QvTapeInfo info = Read(h, &err, &L);
    EXPECT_EQ(err, uint32_t(QvERROR_HEADER_CRC)) << c.what;
    EXPECT_EQ(L, 0u) << c.what;
    EXPECT_STREQ(info.Banner, "TEST TAPE") << c.what;
    EXPECT_EQ(info.FormatVersion, 0u) << c.what;  // fields untouched
  }
  // Sound check words over values the frame layer cannot use.
  struct Bad {
    const char* what;
    HeaderParams hp;
  } bad[] = {{"tick 0",
              [] {
                HeaderParams p;
                p.tickMs = 0;
                return p;
              }()},
             {"id code 25",
              [] {
                HeaderParams p;
                p.idK = 25;
                return p;
              }()},
             {"length code 200", [] {
                HeaderParams p;
                p.lenK = 200;
                return p;
              }()}};
  for (const auto& b : bad) {
    uint32_t err = 0, L = 0;
    Read(MakeHeader(b.hp), &err, &L);
    EXPECT_EQ(err, uint32_t(QvERROR_HEADER_CRC)) << b.what;
  }
  // Too few bytes is no error: the caller gathers more.
  auto h = MakeHeader(HeaderParams{});
  for (size_t n : {size_t(0), size_t(255), size_t(256), size_t(511)}) {
    QvTapeInfo info;
    QvTapeInfo_Init(&info);
    uint32_t err = 7;
    EXPECT_EQ(QvReadTapeHeader(h.data(), n, &info, &err), 0u) << n;
    EXPECT_EQ(err, 0u) << n;
  }
}

TEST(TapeHeader, ChannelListAndExclusions) {
  using Ch = std::vector<std::pair<uint16_t, uint8_t>>;
  struct Case {
    const char* what;
    uint32_t fv;
    Ch channels;
    uint32_t flags;
    std::vector<int> excluded;
    bool ch10;
  } cases[] = {
      {"0x10009 OPRA", 0x10009, {}, QV_CF_EXCLUDE_OPRA, {1, 7}, false},
      {"0x1000A OPRA", 0x1000A, {}, QV_CF_EXCLUDE_OPRA, {1, 2, 10}, false},
      {"0x20001 OPRA", 0x20001, {}, QV_CF_EXCLUDE_OPRA, {}, false},
      {"channel 1 listed", 0x10010, Ch{{1, 0}}, 0, {2}, false},
      {"channel 2 listed", 0x10010, Ch{{2, 0}}, 0, {1}, false},
      {"channels 1 and 2", 0x10010, Ch{{1, 0}, {2, 0}}, 0, {2}, false},
      {"favor NBBO", 0x10010, Ch{{1, 0}}, QV_CF_FAVOR_NBBO, {1}, false},
      {"list outside the range", 0x20001, Ch{{1, 0}, {2, 0}}, 0, {}, false},
      {"quote kinds", 0x20001, Ch{{5, 1}, {6, 2}, {7, 3}}, QV_CF_EXCLUDE_QUOTES, {5}, false},
      {"quote kinds 2", 0x20001, Ch{{5, 1}, {6, 2}}, QV_CF_EXCLUDE_QUOTES2, {6}, false},
      {"channel 10 and its kind", 0x20001, Ch{{10, 1}}, QV_CF_EXCLUDE_QUOTES, {10}, true},
      {"ids past the table",
       0x20001,
       Ch{{255, 1}, {40000, 2}},
       QV_CF_EXCLUDE_QUOTES | QV_CF_EXCLUDE_QUOTES2,
       {},
       false},
  };
  for (const auto& c : cases) {
    HeaderParams hp;
    hp.formatVersion = c.fv;
    hp.channels = c.channels;
    uint32_t err = 0, L = 0;
    QvTapeInfo info = Read(MakeHeader(hp), &err, &L);
    ASSERT_EQ(err, 0u) << c.what;
    std::array<uint8_t, 255> ex{};
    uint8_t flags = 0x04 | 0x01;  // bit 2 is cleared first, bit 0 kept
    QvApplyChannelList(&info, c.flags, ex.data(), &flags);
    std::vector<int> got;
    for (int i = 0; i < 255; ++i)
      if (ex[i]) got.push_back(i);
    EXPECT_EQ(got, c.excluded) << c.what;
    EXPECT_EQ((flags & 0x04) != 0, c.ch10) << c.what;
    EXPECT_EQ(flags & 0x01, 1) << c.what;
  }
}

TEST(TapeHeader, ChannelListForms) {
  // Extended form with a permission set: the count at 290, the entries from 292.
  HeaderParams hp;
  hp.permSet = 3;
  hp.extendedForm = true;
  hp.channels = {{4, 1}, {9, 0}};
  uint32_t err = 0, L = 0;
  QvTapeInfo info = Read(MakeHeader(hp), &err, &L);
  ASSERT_EQ(err, 0u);
  ASSERT_EQ(info.ChannelCount, 2);
  EXPECT_EQ(info.ChannelIds[0], 4);
  EXPECT_EQ(info.ChannelIds[1], 9);

  // Extended form without one: 255 entries from 286, but never past the check word. A 512-byte
  // header holds (508 - 286) / 3 = 74 three-byte entries.
  HeaderParams ext;
  ext.extendedForm = true;
  info = Read(MakeHeader(ext), &err, &L);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(info.ChannelCount, 74);

  // A count above what the header holds stops at the check word too.
  auto h = MakeHeader(HeaderParams{});
  rdr::PutLe16(&h[284], 200);
  for (size_t i = 286; i < 508; ++i) h[i] = (i - 286) % 5 == 2 ? 1 : 0;  // kind 1: 5-byte entries
  rdr::PutLe32(&h[508], Crc32Update(0xFFFFFFFFu, h.data(), 508));
  info = Read(h, &err, &L);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(info.ChannelCount, 44);  // (508 - 286) / 5
}

TEST(TapeBlock, CheckWord) {
  std::vector<uint8_t> block(QV_TAPE_BLOCK_SIZE);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 3);
  for (uint32_t n : {0u, 1u, 77u}) {
    rdr::PutLe32(&block[QV_TAPE_BLOCK_PAYLOAD], Crc32Update(~n, block.data(), QV_TAPE_BLOCK_PAYLOAD));
    EXPECT_EQ(QvBlockCheck(n, block.data(), block.size()), 0u) << n;
    EXPECT_NE(QvBlockCheck(n + 1, block.data(), block.size()), 0u) << n;  // seeded from the number
    block[100] ^= 0x10;
    EXPECT_NE(QvBlockCheck(n, block.data(), block.size()), 0u) << n;
    block[100] ^= 0x10;
  }
  // A short block: its bytes end with their own check word; an empty one is the word alone.
  std::vector<uint8_t> s = {1, 2, 3, 4, 5, 0, 0, 0, 0};
  rdr::PutLe32(&s[5], Crc32Update(~9u, s.data(), 5));
  EXPECT_EQ(QvBlockCheck(9, s.data(), s.size()), 0u);
  uint8_t empty[4];
  rdr::PutLe32(empty, ~3u);
  EXPECT_EQ(QvBlockCheck(3, empty, 4), 0u);
}

// ---- the tape fingerprint ----------------------------------------------------------------------

// A block of `n` whose payload is `fill`-patterned, with its check word (sound unless `damaged`).
std::vector<uint8_t> Block(uint32_t n, uint8_t fill, bool damaged = false) {
  std::vector<uint8_t> b(QV_TAPE_BLOCK_SIZE);
  for (size_t i = 0; i < QV_TAPE_BLOCK_PAYLOAD; ++i) b[i] = uint8_t(i * 13 + fill);
  rdr::PutLe32(&b[QV_TAPE_BLOCK_PAYLOAD], Crc32Update(~n, b.data(), QV_TAPE_BLOCK_PAYLOAD) ^ (damaged ? 1u : 0u));
  return b;
}

// However a block is taken in (whole, in pieces, checked sound or damaged), the mark is the block
// check's register after the bytes taken, and it ends at the position the bytes reach; bytes that
// do not go on from the mark leave it where it was.
TEST(TapeFingerprint, TheMarkFollowsTheBytesTakenIn) {
  const uint32_t n = 5;
  for (bool damaged : {false, true}) {
    const std::vector<uint8_t> b = Block(n, 9, damaged);
    const uint32_t payloadRegister = Crc32Update(~n, b.data(), QV_TAPE_BLOCK_PAYLOAD);
    const uint32_t blockRegister = Crc32Update(~n, b.data(), QV_TAPE_BLOCK_SIZE);
    EXPECT_EQ(blockRegister == 0, !damaged);
    struct Case {
      const char* what;
      std::vector<uint32_t> pieces;  // bytes taken with Take before the block's rest
      bool endBlock;                  // the rest taken with EndBlock
      bool byRegister = false;        // the pieces taken with TakeRegister (the register known)
    } cases[] = {
        {"a whole block in one read", {}, true},
        {"pieces, then the rest of the block", {1, 300, 4000}, true},
        {"pieces up to the payload's end", {65532}, false},
        {"pieces of every size", {7, 1, 65000, 524}, false},
        {"pieces whose register is known, then the rest", {1, 300, 4000}, true, true},
        {"pieces whose register is known, up to the payload's end", {7, 65000, 525}, false, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (damaged ? " (damaged block)" : ""));
      QvTapeFingerprint f;
      QvTapeFingerprint_Init(&f);
      uint32_t at = 0;
      for (uint32_t len : c.pieces) {
        if (c.byRegister)
          QvTapeFingerprint_TakeRegister(&f, n, at, at + len, Crc32Update(~n, b.data(), at + len));
        else
          QvTapeFingerprint_Take(&f, n, at, b.data() + at, len);
        at += len;
        uint32_t block = 0, offset = 0;
        ASSERT_TRUE(QvTapeFingerprint_MarkEnd(&f, &block, &offset));
        EXPECT_EQ(block, at == QV_TAPE_BLOCK_PAYLOAD ? n + 1 : n);
        EXPECT_EQ(offset, at == QV_TAPE_BLOCK_PAYLOAD ? 0u : at);
        EXPECT_EQ(f.MarkRegister, Crc32Update(~n, b.data(), at));
        EXPECT_EQ(QvTapeFingerprint_MatchMark(&f, b.data(), b.size()), QvTapeMatch::Same);
      }
      if (c.endBlock) QvTapeFingerprint_EndBlock(&f, n, at, b.data() + at, blockRegister);
      uint32_t block = 0, offset = 0;
      ASSERT_TRUE(QvTapeFingerprint_MarkEnd(&f, &block, &offset));
      EXPECT_EQ(block, n + 1);
      EXPECT_EQ(offset, 0u);
      EXPECT_EQ(f.MarkRegister, payloadRegister);
      uint64_t from = 0;
      uint32_t length = 0;
      ASSERT_TRUE(QvTapeFingerprint_MarkRange(&f, &from, &length));
      EXPECT_EQ(from, uint64_t(n) * QV_TAPE_BLOCK_SIZE);
      EXPECT_EQ(length, QV_TAPE_BLOCK_PAYLOAD);
      // Bytes that do not go on from the mark leave it where it was.
      const QvTapeFingerprint before = f;
      QvTapeFingerprint_Take(&f, n + 1, 100, b.data(), 50);
      QvTapeFingerprint_Take(&f, n, 10, b.data(), 50);
      QvTapeFingerprint_TakeRegister(&f, n, 10, 60, 0x12345678u);
      EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    }
  }
  QvTapeFingerprint f;
  QvTapeFingerprint_Init(&f);
  uint32_t block = 0, offset = 0;
  EXPECT_FALSE(QvTapeFingerprint_MarkEnd(&f, &block, &offset));
}

// Other bytes are told from the fingerprint's tape by the header (date, permission set, check
// word) and by the bytes the mark covers; a fingerprint that knows nothing finds nothing.
TEST(TapeFingerprint, OtherBytesAreToldApart) {
  HeaderParams hp;
  hp.permSet = 1486;
  const std::vector<uint8_t> header = MakeHeader(hp);
  QvTapeFingerprint f;
  QvTapeFingerprint_Init(&f);
  uint32_t err = 0, L = 0;
  const QvTapeInfo info = Read(header, &err, &L);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(QvTapeFingerprint_MatchHeader(&f, header.data(), header.size()), QvTapeMatch::Same);
  QvTapeFingerprint_TakeHeader(&f, info);
  EXPECT_EQ(f.HeaderCheck, Crc32Update(0xFFFFFFFFu, header.data(), L - 4));
  auto with = [](HeaderParams p) { return MakeHeader(p); };
  HeaderParams date = hp, set = hp, banner = hp;
  date.tapeDate += 1;
  set.permSet = 1487;
  banner.banner = "ANOTHER TAPE";
  std::vector<uint8_t> broken = header;
  broken[300] ^= 1;
  struct HeaderCase {
    const char* what;
    std::vector<uint8_t> bytes;
    QvTapeMatch want;
  } headers[] = {
      {"the same header", header, QvTapeMatch::Same},
      {"another date", with(date), QvTapeMatch::OtherDate},
      {"another permission set", with(set), QvTapeMatch::OtherPermissionSet},
      {"the same date and set, another banner", with(banner), QvTapeMatch::OtherHeader},
      {"a header that fails its check", broken, QvTapeMatch::NoHeader},
      {"bytes that end inside the header", std::vector<uint8_t>(header.begin(), header.begin() + 400),
       QvTapeMatch::TooShort},
  };
  for (const HeaderCase& c : headers) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QvTapeFingerprint_MatchHeader(&f, c.bytes.data(), c.bytes.size()), c.want);
  }

  const std::vector<uint8_t> b = Block(3, 1);
  EXPECT_EQ(QvTapeFingerprint_MatchMark(&f, b.data(), 0), QvTapeMatch::Same);  // no mark yet
  QvTapeFingerprint_Take(&f, 3, 0, b.data(), 20000);
  std::vector<uint8_t> early = b, late = b;
  early[0] ^= 0x80;
  late[20000] ^= 0x80;  // behind the mark
  struct MarkCase {
    const char* what;
    std::vector<uint8_t> bytes;
    QvTapeMatch want;
  } marks[] = {
      {"the same bytes", b, QvTapeMatch::Same},
      {"a byte changed before the position", early, QvTapeMatch::OtherBytes},
      {"a byte changed after the position", late, QvTapeMatch::Same},
      {"another block's bytes", Block(3, 2), QvTapeMatch::OtherBytes},
      {"fewer bytes than the mark covers", std::vector<uint8_t>(b.begin(), b.begin() + 19999), QvTapeMatch::TooShort},
  };
  for (const MarkCase& c : marks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QvTapeFingerprint_MatchMark(&f, c.bytes.data(), c.bytes.size()), c.want);
    EXPECT_EQ(std::string(QvTapeMatchText(c.want)).empty(), c.want == QvTapeMatch::Same);
  }
}

}  // namespace
