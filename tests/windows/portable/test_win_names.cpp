// Portable rules of the Windows run driver, drive search and cache client: cache numbers, tape
// file names and permission sets, tape records and folders, the live tape name, the block
// position fix-ups, the lag class, and export tables read from library files (synthetic images,
// including damaged and cut ones). Built natively and for Windows (run under wine).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "YarmicAPI.h"
#include "decoder/windows/QvWinNames.h"

TEST(WinNames, CacheNumber) {
  struct Case {
    const char* name;
    uint8_t want;
  } cases[] = {
      {"3", 3},        {"1", 1},           {"8", 8},           {"9", 0},           {"12", 0},
      {"0", 0},        {"", 0},            {"3abc", 3},        {"C:\\t\\3", 0},    {"259", 0},
      {"3.qv1", 0},    {"4\\tape", 0},     {"x\\5.qv1", 0},    {"7\\dir.x\\y", 0}, {"0003", 3},
      {"00000000009", 0},
      {"264", 0},      {"3rd feed", 3},    {"x1", 0},          {"2.qv1", 0},       {"C:\\tapes\\20240102.qv1", 0},
      {"7.dir\\feed", 0},
      // A path separator or a '.' anywhere makes the name a tape path.
      {"3/tape", 0},   {"3\\", 0},         {"/dev/null", 0},   {"5/", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(QvWinCacheNumber(c.name), c.want) << c.name;
  EXPECT_EQ(QvWinCacheNumber(nullptr), 0);
}

TEST(WinNames, TapeNamesAndPermissionSets) {
  struct Case {
    const char* name;
    bool tape;
    const char* perm;
  } cases[] = {
      {"20240105.gq.qv1", true, "GQ"},
      {"20240105.GQ.QV1", true, "GQ"},
      {"20240105.abcdefg.qv3", true, "ABCDE"},
      {"20240105.a@b.qv1", true, "A"},  // '@' ends the set here
      {"20240105.a1.qv1", true, "A"},
      {"20240105..qv1", true, ""},
      {"notes.a.qv1", false, ""},
      {"2024010.gq.qv1", false, ""},
      {"20241305.gq.qv1", false, ""},  // month 13
      {"20240230.gq.qv1", false, ""},  // 30 February
      {"20240105.gq.txt", false, ""},
      {"20240105gq.qv1", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QvWinIsTapeName(c.name), c.tape);
    YarmicTapeFile rec;
    const bool filled = QvWinFillTapeRecord("D:\\YarmicData\\", c.name, 0x20, 12345, &rec);
    EXPECT_EQ(filled, c.tape);
    if (!filled) continue;
    EXPECT_STREQ(rec.PermSet, c.perm);
    EXPECT_EQ(std::string(rec.PathnameStrZ), std::string("D:\\YarmicData\\") + c.name);
    EXPECT_EQ(rec.PathnameLen, 14);
    EXPECT_EQ(rec.FilenameLen, int32_t(std::strlen(c.name)));
    EXPECT_EQ(rec.FileAttributes, 0x20u);
    EXPECT_EQ(rec.FileSize, 12345u);
    EXPECT_EQ(rec.TapeDate.Year, 2024);
    EXPECT_EQ(rec.TapeDate.Month, 1);
    EXPECT_EQ(rec.TapeDate.Day, 5);
    EXPECT_EQ(rec.TapeDate.DayOfWeek, 5);  // a Friday
    EXPECT_GT(rec.TapeDate.NDays, 0u);
  }
}

// The drive search reads a session's permission-set text as a name's is read.
TEST(WinNames, SessionPermissionSetText) {
  const struct {
    const char* text;
    const char* perm;
  } cases[] = {{"GQ", "GQ"}, {"gq", "GQ"}, {"@", ""}, {"", ""}, {nullptr, ""}, {"ABCDEFG", "ABCDE"}, {"AB@C", "AB"}};
  for (const auto& c : cases) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    QvWinTextPermSet(c.text, out);
    EXPECT_STREQ(out, c.perm) << (c.text ? c.text : "(null)");
  }
}

TEST(WinNames, OverlongPathsAreSkippedNeverCut) {
  YarmicTapeFile rec;
  const std::string name = "20240105.gq.qv1";
  const std::string fits = "C:\\" + std::string(259 - 3 - name.size() - 1, 'a') + "\\";
  ASSERT_EQ(fits.size() + name.size(), 259u);
  EXPECT_TRUE(QvWinFillTapeRecord(fits.c_str(), name.c_str(), 0, 0, &rec));
  EXPECT_EQ(std::strlen(rec.PathnameStrZ), 259u);
  const std::string longer = "C:\\" + std::string(259 - 3 - name.size(), 'a') + "\\";
  EXPECT_FALSE(QvWinFillTapeRecord(longer.c_str(), name.c_str(), 0, 0, &rec));
}

TEST(WinNames, Folders) {
  char folder[32], master[40];
  QvWinTapeFolder('E', folder);
  EXPECT_STREQ(folder, "E:\\YarmicData\\");
  QvWinMasterTapesFolder('F', master);
  EXPECT_STREQ(master, "F:\\YarmicServer\\MasterTapes\\");
}

TEST(WinNames, LiveTapeName) {
  struct Case {
    const char* path;
    bool ok;
    uint16_t year;
    const char* perm;
  } cases[] = {
      // The set ends at '.', '_' or the end of the name.
      {"C:\\YarmicData\\20240105.gq.qv1", true, 2024, "gq"},
      {"C:\\YarmicData\\20240105.gq_2.qv1", true, 2024, "gq"},
      {"E:/YarmicData/20240105.gq", true, 2024, "gq"},
      {"20231229_x_y.qv1", true, 2023, "x"},
      // Any one character follows the date; the set may be empty.
      {"20240105-Q9.qv1", true, 2024, "Q9"},
      {"20240105..qv1", true, 2024, ""},
      {"20240105.", true, 2024, ""},
      {"D:\\20240105", true, 2024, ""},
      // At most 7 characters are taken.
      {"C:\\x\\20240105.ABCDEFGHIJ.qv1", true, 2024, "ABCDEFG"},
      {"C:\\x\\20240105.ABCDEFG", true, 2024, "ABCDEFG"},
      {"C:\\x\\20240105.ABCDEFGH", true, 2024, "ABCDEFG"},
      // Names that do not begin with a digit, or hold no valid date, name no tape day: only the
      // file name counts, never the folders.
      {"C:\\YarmicData\\tape.qv1", false, 0, ""},
      {"C:\\20240105\\tape.qv1", false, 0, ""},
      {"C:\\YarmicData\\x20240105.gq.qv1", false, 0, ""},
      {"C:\\YarmicData\\2024015.gq.qv1", false, 0, ""},
      {"C:\\YarmicData\\2024010", false, 0, ""},
      {"C:\\YarmicData\\20241340.gq.qv1", false, 0, ""},
      {"C:\\YarmicData\\", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t nDays = 0;
    char perm[8];
    EXPECT_EQ(QvWinLiveTapeName(c.path, &nDays, perm), c.ok);
    EXPECT_STREQ(perm, c.perm);
    if (c.ok) {
      YarmicTapeFile rec;
      ASSERT_TRUE(QvWinFillTapeRecord("C:\\", "20240105.gq.qv1", 0, 0, &rec));
      if (c.year == 2024) {
        EXPECT_EQ(nDays, rec.TapeDate.NDays);
      }
    }
  }
}

TEST(WinNames, BlockPositionFixUps) {
  struct Case {
    uint32_t version, block, offset, wantBlock, wantOffset;
  } cases[] = {
      {0x02000163u, 0, (7u << 16) | 1000u, 7, 1000},       // halves widened
      {0x02000100u, 99, (3u << 16) | 65532u, 4, 0},        // widened, then moved to the next block
      {0x02000164u, 5, 65532, 6, 0},                       // offset at the block's end
      {0x0201001Du, 5, 65535, 6, 0},
      {0x0201001Du, 5, 65531, 5, 65531},
      {0x0201001Eu, 5, 65532, 5, 65532},                   // newer: as saved
      {0x03000077u, 9, 100, 9, 100},
  };
  for (const Case& c : cases) {
    uint32_t b = c.block, o = c.offset;
    QvWinFixBlockPosition(c.version, &b, &o);
    EXPECT_EQ(b, c.wantBlock) << std::hex << c.version;
    EXPECT_EQ(o, c.wantOffset) << std::hex << c.version;
  }
}

TEST(WinNames, LagClass) {
  struct Case {
    uint32_t c, w, n;
    bool complete;
    uint32_t want;
  } cases[] = {
      {10, 10, 16, true, 6}, {9, 10, 16, true, 5},  {5, 10, 16, true, 4},  {2, 10, 16, true, 4},
      {1, 10, 16, true, 3},  {0, 16, 16, true, 2},  {0, 20, 16, true, 2},  {3, 10, 4, true, 2},
      {6, 10, 4, true, 2},   {7, 10, 4, true, 3},   {5, 10, 0, true, 2},   {5, 10, 16, false, 6},
      {0xFFFFFFFFu, 0, 16, true, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QvWinLagClass(c.c, c.w, c.n, c.complete), c.want) << c.c << " " << c.w << " " << c.n;
  }
}

// ---------------------------------------------------------------------------------------------
// Export tables

namespace {

constexpr bool k64 = sizeof(void*) == 8;

// A minimal DLL image of this build's machine type with one section holding an export table.
std::vector<uint8_t> MakeDll(const std::vector<std::string>& exports, uint16_t machine = k64 ? 0x8664 : 0x14C,
                             bool dll = true) {
  std::vector<uint8_t> f(0x400, 0);
  auto p16 = [&](size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
  };
  auto p32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  p16(0, 0x5A4D);
  p32(0x3C, 0x80);
  p32(0x80, 0x4550);
  const size_t coff = 0x84;
  p16(coff, machine);
  p16(coff + 2, 1);
  const uint32_t optSize = k64 ? 240 : 224;
  p16(coff + 16, optSize);
  p16(coff + 18, dll ? 0x2022 : 0x0022);
  const size_t opt = coff + 20;
  p16(opt, k64 ? 0x20B : 0x10B);
  const size_t dirs = opt + (k64 ? 112 : 96);
  p32(dirs - 4, 16);
  const uint32_t va = 0x1000, raw = 0x200;
  p32(dirs, va);  // the export directory at the section's start
  p32(dirs + 4, 0x100);
  const size_t sec = opt + optSize;
  std::memcpy(&f[sec], ".edata", 6);
  p32(sec + 8, 0x200);
  p32(sec + 12, va);
  p32(sec + 16, 0x200);
  p32(sec + 20, raw);
  // Export directory: names count at 24, name pointer table RVA at 32; the table at +40, the
  // strings after it.
  p32(raw + 24, uint32_t(exports.size()));
  p32(raw + 32, va + 40);
  uint32_t strAt = 40 + 4 * uint32_t(exports.size());
  for (size_t i = 0; i < exports.size(); ++i) {
    p32(raw + 40 + 4 * i, va + strAt);
    std::memcpy(&f[raw + strAt], exports[i].c_str(), exports[i].size() + 1);
    strAt += uint32_t(exports[i].size()) + 1;
  }
  return f;
}

std::vector<std::string> Names(const std::vector<uint8_t>& f, bool* ok) {
  std::vector<std::string> names;
  *ok = QvWinReadExports(
      f.data(), f.size(),
      [](void* c, const char* n, size_t len) {
        static_cast<std::vector<std::string>*>(c)->emplace_back(n, len);
        return true;
      },
      &names);
  return names;
}

}  // namespace

TEST(WinLibraryFiles, ExportTables) {
  bool ok = false;
  auto names = Names(MakeDll({"QvGetVersion", "sYarmicAPIVersion", "sYarmicProcessTape"}), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(names, (std::vector<std::string>{"QvGetVersion", "sYarmicAPIVersion", "sYarmicProcessTape"}));
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool decoder;
  } cases[] = {
      {"decoder with sYarmicAPIVersion", MakeDll({"sYarmicAPIVersion", "sYarmicProcessTape"}), true},
      {"decoder with QvGetVersion", MakeDll({"QvGetVersion", "sYarmicProcessTape"}), true},
      {"option library: a version export but no sYarmicProcessTape", MakeDll({"QvGetVersion", "QvOptionMatrix"}), false},
      {"no version export", MakeDll({"sYarmicProcessTape"}), false},
      {"names that only begin like the exports", MakeDll({"sYarmicProcessTapeX", "sYarmicAPIVersio"}), false},
      {"another machine type", MakeDll({"sYarmicAPIVersion", "sYarmicProcessTape"}, 0x1C0), false},
      {"an executable, not a DLL", MakeDll({"sYarmicAPIVersion", "sYarmicProcessTape"}, k64 ? 0x8664 : 0x14C, false),
       false},
      {"not a PE file", std::vector<uint8_t>(600, 'x'), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QvWinIsDecoderLibrary(c.file.data(), c.file.size()), c.decoder) << c.what;
  }
}

TEST(WinLibraryFiles, DamagedImagesNeverReadOutside) {
  const auto good = MakeDll({"QvGetVersion", "sYarmicProcessTape", "sYarmicAPIVersion"});
  // Cut at every length: read as far as it goes, never past the end (checked by the sanitizers
  // natively, and by a copy of exactly that length).
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    cut.shrink_to_fit();
    QvWinIsDecoderLibrary(cut.data(), cut.size());
  }
  // Every 32-bit word of the headers and the export directory set to hostile values.
  for (size_t at = 0; at + 4 <= 0x300; at += 2) {
    for (uint32_t v : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x1000u, 0x10000u}) {
      auto f = good;
      std::memcpy(&f[at], &v, 4);
      QvWinIsDecoderLibrary(f.data(), f.size());
    }
  }
  // An unterminated last name at the file's end is refused.
  auto f = MakeDll({"sYarmicAPIVersion", "sYarmicProcessTape"});
  const size_t end = 0x200 + 40 + 8 + std::strlen("sYarmicAPIVersion") + 1 + std::strlen("sYarmicProcessTape");
  f.resize(end);
  bool ok = true;
  Names(f, &ok);
  EXPECT_FALSE(ok);
}

TEST(WinLibraryFiles, VersionWords) {
  const uint32_t words[3] = {0x0205006Fu, 20100203u, 103803u};
  YarmicAPIDLLFile rec{};
  QvWinFillLibraryVersion(words, &rec);
  EXPECT_EQ(rec.verMajor, 2);
  EXPECT_EQ(rec.verMinor, 5);
  EXPECT_EQ(rec.verBuild, 111);
  EXPECT_EQ(rec.BuildDate.Year, 2010);
  EXPECT_EQ(rec.BuildDate.Month, 2);
  EXPECT_EQ(rec.BuildDate.Day, 3);
  EXPECT_EQ(rec.BuildTime.Hour, 10);
  EXPECT_EQ(rec.BuildTime.Minute, 38);
  EXPECT_EQ(rec.BuildTime.Second, 3);
  EXPECT_EQ(rec.BuildTime.MsOfDay, ((10u * 60 + 38) * 60 + 3) * 1000);
}
