// Version records: the four unit records, their texts and the comparison by packed word.
#include "decoder/platform/QvTarget.h"
#include "decoder/runtime/QvVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The platform the records name: this build's.
#if QV_TARGET_MACOS
#define QV_PLATFORM_NAME "macOS"
// Platform code the records must carry on a macOS build; the Texts rows show code 4 printed as
// macOS.
constexpr unsigned char kThisPlatform = 4;
#else
#define QV_PLATFORM_NAME "Linux"
// Any other build expects code 1, printed under the name QV_PLATFORM_NAME gives here.
constexpr unsigned char kThisPlatform = 1;
#endif

namespace {

// Prefills the buffer with 'x' so that any byte the formatter leaves unwritten shows up in the
// result. The size defaults to the whole 128-byte buffer, and the returned string stops at the
// first NUL.
std::string Text(const QvVersion& v, bool withBuild, size_t size = 128) {
  char buf[128];
  memset(buf, 'x', sizeof buf);
  VersionRecordText(&v, buf, size, withBuild);
  return std::string(buf);
}

// BuildDate is read as yyyymmdd and BuildTime as hhmmss, so 151000 prints as 15:10:00 in the Texts
// test.
TEST(VersionRecord, UnitRecordsHoldTheirStamps) {
  struct Row {
    const char* name;
    const QvVersion& rec;
    uint32_t kind, packed, date, time;
  } rows[] = {
      {"library", g_QvLibraryVersion, 0, 0x0302000Bu, 20240429, 151000},
      {"tape cache", g_QvTapeCacheVersion, 2, 0x01000001u, 20230527, 100000},
      {"shared pool", g_QvSharedPoolVersion, 2, 0x01000001u, 20230526, 150400},
      {"heap", g_QvHeapVersion, 2, 0x04010001u, 20230417, 125600},
  };
  for (const Row& r : rows) {
    // Labels any failed expectation with the row's name, so a failure shows which record broke.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.rec.ReleaseKind, r.kind);
    EXPECT_EQ(r.rec.Platform, kThisPlatform);
    EXPECT_EQ(r.rec.PackedVersion, r.packed);
    EXPECT_EQ(r.rec.BuildDate, r.date);
    EXPECT_EQ(r.rec.BuildTime, r.time);
  }
}

TEST(VersionRecord, RecordBytesAreFiveLittleEndianWords) {
  // The record is stamped byte for byte on shared-memory files that other processes read.
  const unsigned char expected[20] = {0x02, 0,    0,    0,    kThisPlatform, 0,    0,    0,    0x01, 0,
                                      0,    0x01, 0x7e, 0xb1, 0x34,          0x01, 0x80, 0x4b, 0x02, 0x00};
  // The five words, in order, are ReleaseKind 2, Platform, PackedVersion 0x01000001, BuildDate
  // 20230526 = 0x0134B17E and BuildTime 150400 = 0x00024B80, each stored low byte first. The
  // memcmp also requires the record to have no padding.
  EXPECT_EQ(0, memcmp(&g_QvSharedPoolVersion, expected, 20));
}

// The short text is "major.minor.build (platform - kind)", and the long one adds " - Built on
// MM/DD/YYYY at HH:MM:SS". Kinds 0, 1 and 2 print Release, ALPHA and BETA, and other codes print
// Unknown.
TEST(VersionRecord, Texts) {
  struct Row {
    QvVersion rec;
    const char* shortText;
    const char* longText;
  } rows[] = {
      {g_QvLibraryVersion, "3.2.11 (" QV_PLATFORM_NAME " - Release)",
       "3.2.11 (" QV_PLATFORM_NAME " - Release) - Built on 04/29/2024 at 15:10:00"},
      {g_QvTapeCacheVersion, "1.0.1 (" QV_PLATFORM_NAME " - BETA)",
       "1.0.1 (" QV_PLATFORM_NAME " - BETA) - Built on 05/27/2023 at 10:00:00"},
      {g_QvSharedPoolVersion, "1.0.1 (" QV_PLATFORM_NAME " - BETA)",
       "1.0.1 (" QV_PLATFORM_NAME " - BETA) - Built on 05/26/2023 at 15:04:00"},
      {g_QvHeapVersion, "4.1.1 (" QV_PLATFORM_NAME " - BETA)",
       "4.1.1 (" QV_PLATFORM_NAME " - BETA) - Built on 04/17/2023 at 12:56:00"},
      {{1, 2, 0x0A0BFFFFu, 20000102, 10203},
       "10.11.65535 (Windows (32-bit) - ALPHA)",
       "10.11.65535 (Windows (32-bit) - ALPHA) - Built on 01/02/2000 at 01:02:03"},
      {{0, 3, 0, 0, 0},
       "0.0.0 (Windows (64-bit) - Release)",
       "0.0.0 (Windows (64-bit) - Release) - Built on 00/00/0000 at 00:00:00"},
      {{2, 4, 0x01000000u, 20240101, 235959},
       "1.0.0 (macOS - BETA)",
       "1.0.0 (macOS - BETA) - Built on 01/01/2024 at 23:59:59"},
      {{2, 5, 0xFFFF0000u, 0, 0},
       "255.255.0 (LinuxARM - BETA)",
       "255.255.0 (LinuxARM - BETA) - Built on 00/00/0000 at 00:00:00"},
      {{7, 9, 0x01000001u, 0, 0},
       "1.0.1 (Unknown - Unknown)",
       "1.0.1 (Unknown - Unknown) - Built on 00/00/0000 at 00:00:00"},
      // Stamps read from a file are printed as they are, never trusted to be in range.
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
       "255.255.65535 (Unknown - Unknown)",
       "255.255.65535 (Unknown - Unknown) - Built on 72/95/429496 at 429496:72:95"},
  };
  // The all-ones row shows the date being split by division. 4294967295 / 10000 gives year 429496,
  // (/100) % 100 gives month 72, and % 100 gives day 95. The same time word yields 429496:72:95.
  for (const Row& r : rows) {
    EXPECT_EQ(Text(r.rec, false), r.shortText);
    EXPECT_EQ(Text(r.rec, true), r.longText);
  }
}

// Each size must yield the first size - 1 characters of the short text, followed by a NUL. The
// call returns buf and leaves every byte from index size onward untouched. For example, size 8
// gives "3.2.11 ".
TEST(VersionRecord, TextIsBoundedAndTerminated) {
  char buf[16];
  for (size_t size : {size_t{1}, size_t{2}, size_t{8}, size_t{15}}) {
    for (bool withBuild : {false, true}) {
      memset(buf, 'x', sizeof buf);
      char* r = VersionRecordText(&g_QvLibraryVersion, buf, size, withBuild);
      EXPECT_EQ(r, buf);
      EXPECT_EQ(strlen(buf), size - 1) << size;
      EXPECT_EQ(std::string(buf), std::string("3.2.11 (" QV_PLATFORM_NAME " - Release)").substr(0, size - 1));
      for (size_t i = size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'x') << "written past the size at " << i;
    }
  }
  // Size 0 writes nothing; a null record gives the empty text.
  buf[0] = 'x';
  // A zero size still returns the buffer pointer, but writes not even a terminator.
  EXPECT_EQ(VersionRecordText(&g_QvLibraryVersion, buf, 0, true), buf);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_STREQ(VersionRecordText(nullptr, buf, sizeof buf, true), "");
}

// Ordering uses only PackedVersion and returns -1, 0 or 1; kind, platform, date and time are
// ignored, as rows a and c show.
TEST(VersionRecord, ComparesByPackedWordOnly) {
  QvVersion a{0, 1, QvPackVersion(1, 0, 1), 20990101, 0};
  QvVersion b{2, 4, QvPackVersion(1, 0, 2), 19990101, 0};
  QvVersion c{1, 9, QvPackVersion(1, 0, 1), 0, 999999};
  // Major 200 shifted left by 24 sets bit 31, so a signed comparison would rank it below 1.0.1.
  QvVersion big{0, 1, QvPackVersion(200, 0, 0), 0, 0};  // top bit set: compared unsigned
  EXPECT_EQ(QvCompareVersions(a, b), -1);
  EXPECT_EQ(QvCompareVersions(b, a), 1);
  EXPECT_EQ(QvCompareVersions(a, c), 0);
  EXPECT_EQ(QvCompareVersions(a, big), -1);
  // The packed layout is major << 24 | minor << 16 | build: 0x03000000 + 0x00020000 + 0x0B.
  EXPECT_EQ(QvPackVersion(3, 2, 11), 0x0302000Bu);
  EXPECT_EQ(QvVersionMajor(0x0302000Bu), 3u);
  EXPECT_EQ(QvVersionMinor(0x0302000Bu), 2u);
  EXPECT_EQ(QvVersionBuild(0x0302000Bu), 11u);
}

}  // namespace
