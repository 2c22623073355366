// Time-and-sales configuration: the settings block and its files (round trip of every field,
// damaged and hostile files refused or clamped with the current values kept, damaged files kept
// from every save but the explicit one, the older shared Categories/SRC bit), the one time
// reader, the dialog's controls and the values it refuses, stored configuration names and the
// window title.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "TasRun.h"
#include "TasSettings.h"
#include "TasStd.h"
#include "ts_test_util.h"

namespace {

using namespace tas;

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A block with a distinct value in every field.
SettingsBlock EveryField() {
  SettingsBlock s;
  std::memset(&s, 0, sizeof s);
  setFieldText(s.symbols, "eIBM,eMSFT+o,oAAQ");
  setFieldText(s.tape, "/tapes/20240105.AB.qv3");
  setFieldText(s.output, "/out/report.csv");
  setFieldText(s.viewer, "less");
  s.quoteFlags = 0x13FFF;
  s.mmFlags = 0xC03F;
  s.tradeFlags = 0x27FFF;
  s.generalFlags = 0x7FFFFFFF;
  s.startMs = 34215000;
  s.stopMs = 57600000;
  s.priceWidth = 12;
  s.sizeWidth = 7;
  s.useStates = 1;
  s.decimals = 8;
  s.delimiter = ',';
  s.autoStart = 1;
  s.autoClose = 1;
  s.exchangeTime = 1;
  s.layout = 1;
  s.categoryOptions = 3;
  setFieldText(s.categoryIds, "5, 7,70");
  return s;
}

struct Files {
  tastest::TempDir dir;
  StdFileOps files;
  FileSettingsStore store{files, dir.file("registry.txt")};
  ConfigFiles config{files, store, dir.folder()};
};

TEST(TasSettings, SavedDefaultsAreTheLengthWordAndTheBlockAndReloadEqual) {
  Files f;
  const SettingsBlock d = defaultSettings(f.dir.folder());
  ASSERT_TRUE(f.config.save(d));
  const std::string bytes = tastest::ReadBytes(f.dir.file("Default.tas"));
  ASSERT_EQ(bytes.size(), 4u + 10056u);
  uint32_t length = 0;
  std::memcpy(&length, bytes.data(), 4);
  EXPECT_EQ(length, 10056u);
  EXPECT_FALSE(tastest::Exists(f.dir.file("Default.tas.tmp")));
  SettingsBlock back = EveryField();
  ASSERT_EQ(f.config.load(back), ConfigFiles::Loaded::Valid);
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
  EXPECT_EQ(f.config.title(), "Yarmic Time & Sales x64 ~ v3.0.74 ~ Default.tas ");
  // A valid load names the configuration in the store.
  std::string stored;
  ASSERT_TRUE(f.store.read(ConfigFiles::kStoreKey, ConfigFiles::kStoreValue, stored, 260));
  EXPECT_EQ(stored, "Default.tas");
  // The defaults: the texts, widths, times and flag words.
  EXPECT_EQ(fieldText(d.viewer), "notepad.exe");
  EXPECT_EQ(fieldText(d.symbols), "eAAPL+o,eSPY");
  EXPECT_EQ(fieldText(d.output), f.dir.folder() + "Output.csv");
  EXPECT_EQ(fieldText(d.tape), "");
  EXPECT_EQ(d.delimiter, '|');
  EXPECT_EQ(d.priceWidth, 9);
  EXPECT_EQ(d.sizeWidth, 6);
  EXPECT_EQ(d.startMs, 34200000u);
  EXPECT_EQ(d.stopMs, 34260000u);
  EXPECT_EQ(d.generalFlags, 0x6E0DBDD3u | gf::kSrc);
  EXPECT_EQ(d.tradeFlags, 3u);
  EXPECT_EQ(d.quoteFlags, 0x81u);
  EXPECT_EQ(d.mmFlags, 1u);
}

TEST(TasSettings, EveryFieldSurvivesARoundTrip) {
  Files f;
  f.config.setName("every.tas");
  const SettingsBlock want = EveryField();
  ASSERT_TRUE(f.config.save(want));
  SettingsBlock got = defaultSettings(f.dir.folder());
  ASSERT_EQ(f.config.load(got), ConfigFiles::Loaded::Valid);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
  EXPECT_EQ(fieldText(got.categoryIds), "5, 7,70");
  EXPECT_EQ(got.exchangeTime, 1);
}

// A file that is there but cannot be loaded is Damaged (never Missing): the current values stay,
// the name is not stored, the saves that come with a run leave the file alone, and only the
// explicit save writes the name again, keeping the damaged file as "<name>.bad".
TEST(TasSettings, DamagedFilesAreKeptAndOnlyTheExplicitSaveReplacesThem) {
  const SettingsBlock good = EveryField();
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  };
  std::vector<Case> cases;
  {
    SettingsBlock b = good;
    b.symbols[0] = '\0';
    cases.push_back({"empty symbols", Bytes(serializeConfig(b)), "its symbol list is empty"});
  }
  {
    SettingsBlock b = good;
    b.delimiter = 0;
    cases.push_back({"delimiter 0", Bytes(serializeConfig(b)), "it has no delimiter"});
  }
  {
    SettingsBlock b = good;
    b.quoteFlags = b.mmFlags = b.tradeFlags = b.generalFlags = 0;
    cases.push_back({"all flag words 0", Bytes(serializeConfig(b)), "it selects no field at all"});
  }
  {
    // A shorter length word once read only that many bytes over the current values.
    std::string bytes = Bytes(serializeConfig(good));
    bytes[0] = 100;
    bytes[1] = 0;
    cases.push_back({"length word 100", bytes, "its length word is 100, not the 10056 of a settings block"});
  }
  cases.push_back({"one byte short", Bytes(serializeConfig(good)).substr(0, 4 + 10055),
                   "it ends after 10055 bytes of the 10056 its length word announces"});
  cases.push_back({"shorter than the length word", std::string("\x10\x27", 2),
                   "it is 2 bytes long, too short for its length word"});
  cases.push_back({"empty file", std::string(), "it is 0 bytes long, too short for its length word"});
  cases.push_back({"a folder", "", "it is not a regular file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files f;
    const std::string path = f.dir.file("Default.tas");
    if (std::string(c.what) == "a folder")
      std::filesystem::create_directory(path);
    else
      tastest::WriteBytes(path, c.bytes);
    SettingsBlock current = defaultSettings("/cur/");
    const SettingsBlock before = current;
    std::string why;
    EXPECT_EQ(f.config.load(current, &why), ConfigFiles::Loaded::Damaged);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(std::memcmp(&current, &before, sizeof before), 0);
    EXPECT_TRUE(f.config.failed());
    EXPECT_TRUE(f.config.damaged());
    EXPECT_EQ(f.config.title(), "Yarmic Time & Sales x64 ~ v3.0.74 ~ Default.tas : Failed!");
    std::string stored;
    EXPECT_FALSE(f.store.read(ConfigFiles::kStoreKey, ConfigFiles::kStoreValue, stored, 260));
    // The save of a run or a close leaves it alone.
    EXPECT_FALSE(f.config.save(good));
    if (!std::filesystem::is_directory(path)) {
      EXPECT_EQ(tastest::ReadBytes(path), c.bytes);
    }
    // The explicit save keeps it as Default.tas.bad and writes the name anew.
    ASSERT_TRUE(f.config.saveReplacingDamaged(good));
    EXPECT_FALSE(f.config.damaged());
    EXPECT_EQ(tastest::ReadBytes(path), Bytes(serializeConfig(good)));
    if (!std::filesystem::is_directory(path + ".bad")) {
      EXPECT_EQ(tastest::ReadBytes(path + ".bad"), c.bytes);
    }
    EXPECT_TRUE(tastest::Exists(path + ".bad"));
  }
  // Nothing there at all is Missing: the first start, which saves the defaults.
  Files missing;
  SettingsBlock current = good;
  EXPECT_EQ(missing.config.load(current), ConfigFiles::Loaded::Missing);
  EXPECT_FALSE(missing.config.damaged());
  EXPECT_EQ(missing.config.title(), "Yarmic Time & Sales x64 ~ v3.0.74 ~ Default.tas : Failed!");
  EXPECT_TRUE(missing.config.save(good));
}

// A block loads only as the program itself writes it: a field out of its range is never clamped
// into shape (the next save would write the clamped value over the user's file), the whole block
// is refused with the reason and the current values stay.
TEST(TasSettings, UnsoundBlocksAreRefusedNotClamped) {
  struct Case {
    const char* what;
    std::function<void(SettingsBlock&)> change;
    const char* why;
  };
  const Case cases[] = {
      {"symbols without a terminating zero", [](SettingsBlock& b) { std::memset(b.symbols, 'S', sizeof b.symbols); },
       "its symbol list has no terminating zero within its 8192 bytes"},
      {"tape without a terminating zero", [](SettingsBlock& b) { std::memset(b.tape, 'T', sizeof b.tape); },
       "its tape path has no terminating zero within its 260 bytes"},
      {"output without a terminating zero", [](SettingsBlock& b) { std::memset(b.output, 'O', sizeof b.output); },
       "its output path has no terminating zero within its 260 bytes"},
      {"viewer without a terminating zero", [](SettingsBlock& b) { std::memset(b.viewer, 'V', sizeof b.viewer); },
       "its text viewer has no terminating zero within its 272 bytes"},
      {"category ids without a terminating zero",
       [](SettingsBlock& b) { std::memset(b.categoryIds, '9', sizeof b.categoryIds); },
       "its category id list has no terminating zero within its 1028 bytes"},
      {"a carriage return in the output path", [](SettingsBlock& b) { setFieldText(b.output, "/out/r.csv\r"); },
       "its output path holds the control character 0x0D"},
      {"a DEL in the symbols", [](SettingsBlock& b) { setFieldText(b.symbols, "eIBM\x7F"); },
       "its symbol list holds the control character 0x7F"},
      {"start 24:00", [](SettingsBlock& b) { b.startMs = kDayMs; },
       "its start time (86400000 ms) is not a time of day from 00:00 to 23:59:59"},
      {"stop 25:00", [](SettingsBlock& b) { b.stopMs = 90000000; },
       "its stop time (90000000 ms) is not a time of day from 00:00 to 24:00"},
      {"price width 99", [](SettingsBlock& b) { b.priceWidth = 99; }, "its price width 99 is not from 0 to 32"},
      {"size width -5", [](SettingsBlock& b) { b.sizeWidth = -5; }, "its size width -5 is not from 0 to 32"},
      {"decimals 200", [](SettingsBlock& b) { b.decimals = 200; }, "its decimals byte 200 is none of 0, 6, 7, 8, 9"},
      {"decimals 5", [](SettingsBlock& b) { b.decimals = 5; }, "its decimals byte 5 is none of 0, 6, 7, 8, 9"},
      {"delimiter newline", [](SettingsBlock& b) { b.delimiter = '\n'; },
       "its delimiter 0x0A is neither a printable ASCII character nor a tab"},
      {"delimiter 0xFF", [](SettingsBlock& b) { b.delimiter = 0xFF; },
       "its delimiter 0xFF is neither a printable ASCII character nor a tab"},
      {"use tape states 2", [](SettingsBlock& b) { b.useStates = 2; },
       "its \"Use Tape States\" byte is 2, not 0 or 1"},
      {"auto start 255", [](SettingsBlock& b) { b.autoStart = 255; }, "its \"Auto Start\" byte is 255, not 0 or 1"},
      {"auto close 7", [](SettingsBlock& b) { b.autoClose = 7; }, "its \"Auto Close\" byte is 7, not 0 or 1"},
      {"exchange time 3", [](SettingsBlock& b) { b.exchangeTime = 3; },
       "its \"Exchange Time\" byte is 3, not 0 or 1"},
      {"layout 2", [](SettingsBlock& b) { b.layout = 2; }, "its layout byte is 2, not 0 or 1"},
      {"reserved 9", [](SettingsBlock& b) { b.reserved = 9; }, "its reserved byte is 9, not 0"},
      {"category ids not numbers", [](SettingsBlock& b) { setFieldText(b.categoryIds, "5,abc"); },
       "its category id list \"5,abc\" holds \"abc\", which is not a decimal number (give ids such as 5,7,70)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsBlock b = EveryField();
    c.change(b);
    std::vector<uint8_t> bytes = serializeConfig(b);
    bytes[4 + offsetof(SettingsBlock, layout)] = b.layout;  // the serialiser writes 1
    SettingsBlock current = defaultSettings("/cur/");
    const SettingsBlock before = current;
    std::string why;
    EXPECT_FALSE(parseConfig(bytes.data(), bytes.size(), current, &why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(std::memcmp(&current, &before, sizeof before), 0);
  }
  // The edges of every range load as they are.
  for (uint8_t d : {0, 6, 7, 8, 9}) {
    SettingsBlock k = EveryField();
    k.decimals = d;
    k.priceWidth = 0;
    k.sizeWidth = 32;
    k.startMs = kDayMs - 1;
    k.stopMs = kDayMs;
    k.delimiter = d == 0 ? '\t' : '~';
    setFieldText(k.categoryIds, d == 0 ? "" : " 0 ,99,150");
    setFieldText(k.tape, std::string(259, 't'));
    std::vector<uint8_t> kb = serializeConfig(k);
    SettingsBlock cur = defaultSettings("/cur/");
    ASSERT_TRUE(parseConfig(kb.data(), kb.size(), cur));
    EXPECT_EQ(std::memcmp(&cur, &k, sizeof k), 0);
  }
}

TEST(TasSettings, OlderFilesWithTheSharedBitSelectBothCategoriesAndSrc) {
  struct Case {
    uint8_t layout;
    uint32_t general;
    uint32_t want;
  };
  const Case cases[] = {
      {0, gf::kTrades | gf::kCategories, gf::kTrades | gf::kCategories | gf::kSrc},  // older file
      {0, gf::kTrades, gf::kTrades},
      {1, gf::kTrades | gf::kCategories, gf::kTrades | gf::kCategories},  // separate bits kept
      {1, gf::kTrades | gf::kSrc, gf::kTrades | gf::kSrc},
  };
  for (const Case& c : cases) {
    SettingsBlock b = EveryField();
    b.generalFlags = c.general;
    std::vector<uint8_t> bytes = serializeConfig(b);
    bytes[4 + offsetof(SettingsBlock, layout)] = c.layout;
    SettingsBlock cur = defaultSettings("/cur/");
    ASSERT_TRUE(parseConfig(bytes.data(), bytes.size(), cur));
    EXPECT_EQ(cur.generalFlags, c.want) << int(c.layout) << " " << std::hex << c.general;
    EXPECT_EQ(cur.layout, 1);
    // The dialog shows the two boxes as the bits say.
    MapDialog dlg = MapDialog::withSettingsControls();
    fillDialog(dlg, cur);
    EXPECT_EQ(dlg.checked(1700), (c.want & gf::kCategories) != 0);
    EXPECT_EQ(dlg.checked(2011), (c.want & gf::kSrc) != 0);
  }
}

TEST(TasSettings, SaveNeverWritesAnInvalidBlockOrReplacesAGoodFileOnFailure) {
  Files f;
  ASSERT_TRUE(f.config.save(EveryField()));
  const std::string good = tastest::ReadBytes(f.dir.file("Default.tas"));
  SettingsBlock empty = EveryField();
  empty.symbols[0] = '\0';
  EXPECT_FALSE(f.config.save(empty));
  EXPECT_TRUE(f.config.failed());
  EXPECT_EQ(tastest::ReadBytes(f.dir.file("Default.tas")), good);
  // A folder that does not exist: the save fails and shows it.
  ConfigFiles nowhere(f.files, f.store, f.dir.file("missing/"));
  EXPECT_FALSE(nowhere.save(EveryField()));
  EXPECT_EQ(nowhere.title(), "Yarmic Time & Sales x64 ~ v3.0.74 ~ Default.tas : Failed!");
  // A folder and name longer than a path can be: refused (a name that long is no name at all).
  ConfigFiles longName(f.files, f.store, f.dir.folder());
  EXPECT_FALSE(longName.setName(std::string(300, 'n') + ".tas"));
  ASSERT_TRUE(longName.setName(std::string(250, 'n') + ".tas"));
  EXPECT_FALSE(longName.save(EveryField()));
  EXPECT_EQ(longName.path(), "");
}

// One reader for every time of day, from the dialog and from the command line: what it takes, what
// it refuses, and the start and stop rules on top (a start of 24:00 or later is no start).
TEST(TasSettings, TimesOfDay) {
  constexpr uint32_t kNo = 0xFFFFFFFFu;  // refused
  struct Case {
    const char* text;
    uint32_t want;  // kNo: refused
    bool start;     // also a valid start
    const char* shown;
  };
  const Case cases[] = {
      {"9:30", 34200000, true, "09:30"},
      {"09.30.15", 34215000, true, "09:30:15"},
      {" 9:30:15 ", 34215000, true, "09:30:15"},
      {"9", 32400000, true, "09:00"},
      {"", 0, true, "00:00"},
      {"23:59:59", 86399000, true, "23:59:59"},
      {"24:00", kDayMs, false, "24:00"},
      {"24:00:00", kDayMs, false, "24:00"},
      {"24:00:01", kNo, false, ""},
      {"24:30", kNo, false, ""},
      {"25:00", kNo, false, ""},
      {"99:99", kNo, false, ""},
      {"10:60", kNo, false, ""},
      {"10:00:60", kNo, false, ""},
      {"-1", kNo, false, ""},
      {"9h:30m", kNo, false, ""},
      {"009:30", kNo, false, ""},
      {"9:30:", kNo, false, ""},
      {"::", kNo, false, ""},
      {"7:5:9:11", kNo, false, ""},
      {"1234567890123:1", kNo, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t ms = 123;
    EXPECT_EQ(parseTimeOfDay(c.text, ms), c.want != kNo);
    EXPECT_EQ(ms, c.want != kNo ? c.want : 123u);
    if (c.want != kNo) {
      EXPECT_EQ(formatDialogTime(ms), c.shown);
    }
    uint32_t stop = 123, start = 123;
    const std::string stopWhy = readRunTime(c.text, TimeRole::Stop, stop);
    const std::string startWhy = readRunTime(c.text, TimeRole::Start, start);
    if (c.text[0] == '\0') {
      // An empty time is refused for a run, never taken as 00:00.
      EXPECT_EQ(startWhy, "start time is empty; give hh:mm or hh:mm:ss from 00:00 to 23:59:59");
      EXPECT_EQ(stopWhy, "stop time is empty; give hh:mm or hh:mm:ss from 00:00 to 24:00");
      EXPECT_EQ(start, 123u);
      continue;
    }
    EXPECT_EQ(stopWhy.empty(), c.want != kNo);
    EXPECT_EQ(startWhy.empty(), c.start);
    if (!c.start) {
      EXPECT_EQ(start, 123u);
      EXPECT_EQ(startWhy, std::string("start time \"") + c.text +
                              "\" is not a time of day from 00:00 to 23:59:59 (hh:mm or hh:mm:ss)");
    }
    if (c.want == kNo) {
      EXPECT_EQ(stopWhy, std::string("stop time \"") + c.text +
                             "\" is not a time of day from 00:00 to 24:00 (hh:mm or hh:mm:ss)");
    }
  }
}

TEST(TasSettings, DelimiterAndDecimalsMappings) {
  EXPECT_EQ(delimiterText('\t'), "\\t");
  EXPECT_EQ(delimiterText('|'), "|");
  const std::pair<const char*, uint8_t> decimals[] = {{"Default", 0}, {".0", 9}, {".00", 8}, {".000", 7}, {".0000", 6}};
  for (const auto& [text, type] : decimals) {
    EXPECT_EQ(decimalsFromText(text), type);
    EXPECT_STREQ(decimalsText(type), text);
  }
  EXPECT_EQ(decimalsFromText("bogus"), 0);
  EXPECT_STREQ(decimalsText(5), "Default");
  EXPECT_STREQ(decimalsText(200), "Default");
}

TEST(TasSettings, WindowTitle) {
  EXPECT_EQ(windowTitle("Default.tas", false), "Yarmic Time & Sales x64 ~ v3.0.74 ~ Default.tas ");
  EXPECT_EQ(windowTitle("My.tas", true), "Yarmic Time & Sales x64 ~ v3.0.74 ~ My.tas : Failed!");
}

TEST(TasSettings, DialogReadAndFill) {
  MapDialog dlg = MapDialog::withSettingsControls();
  const SettingsBlock want = EveryField();
  fillDialog(dlg, want);
  EXPECT_EQ(dlg.text(ctl::kStart), "09:30:15");
  EXPECT_EQ(dlg.text(ctl::kDecimals), ".00");
  EXPECT_EQ(dlg.text(ctl::kDelimiter), ",");
  SettingsBlock got = defaultSettings("/x/");
  readDialog(dlg, got);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);

  // The live tape shows as "<Realtime>" and is stored as empty; a tab shows as "\t".
  SettingsBlock live = EveryField();
  live.tape[0] = '\0';
  live.delimiter = '\t';
  fillDialog(dlg, live);
  EXPECT_EQ(dlg.text(ctl::kTape), "<Realtime>");
  EXPECT_EQ(dlg.text(ctl::kDelimiter), "\\t");
  readDialog(dlg, got);
  EXPECT_EQ(fieldText(got.tape), "");
  EXPECT_EQ(got.delimiter, '\t');

  // A stop not after the start becomes start + 10 s, and both controls show the times read.
  dlg.setText(ctl::kStart, "9:30");
  dlg.setText(ctl::kStop, "09:00");
  readDialog(dlg, got);
  EXPECT_EQ(got.startMs, 34200000u);
  EXPECT_EQ(got.stopMs, 34210000u);
  EXPECT_EQ(dlg.text(ctl::kStart), "09:30");
  EXPECT_EQ(dlg.text(ctl::kStop), "09:30:10");
  // A start too late for start + 10 s: the stop is 24:00, never past the day.
  dlg.setText(ctl::kStart, "23:59:55");
  dlg.setText(ctl::kStop, "23:00");
  readDialog(dlg, got);
  EXPECT_EQ(got.startMs, kDayMs - 5000);
  EXPECT_EQ(got.stopMs, kDayMs);
  dlg.setText(ctl::kStop, "24:00");
  readDialog(dlg, got);
  EXPECT_EQ(got.stopMs, kDayMs);

  // A category id text that fills its field is taken; the reserved byte is cleared.
  dlg.setText(ctl::kCategoryIds, std::string(1027, '7'));
  got.reserved = 9;
  EXPECT_TRUE(readDialog(dlg, got));
  EXPECT_EQ(fieldText(got.categoryIds).size(), 1027u);
  EXPECT_EQ(got.reserved, 0);
}

// A value that cannot be taken as it stands is refused with a clear problem and leaves its field
// as it was; every other value is still read.
TEST(TasSettings, DialogValuesThatCannotBeTakenAreRefused) {
  struct Case {
    int control;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {ctl::kPriceWidth, "-5", "price width \"-5\" is not a whole number from 0 to 32"},
      {ctl::kPriceWidth, "33", "price width \"33\" is not a whole number from 0 to 32"},
      {ctl::kSizeWidth, "4000000000", "size width \"4000000000\" is not a whole number from 0 to 32"},
      {ctl::kSizeWidth, "abc", "size width \"abc\" is not a whole number from 0 to 32"},
      {ctl::kSizeWidth, "", "size width \"\" is not a whole number from 0 to 32"},
      {ctl::kStart, "99:99", "start time \"99:99\" is not a time of day from 00:00 to 23:59:59 (hh:mm or hh:mm:ss)"},
      {ctl::kStart, "24:00", "start time \"24:00\" is not a time of day from 00:00 to 23:59:59 (hh:mm or hh:mm:ss)"},
      {ctl::kStop, "-1", "stop time \"-1\" is not a time of day from 00:00 to 24:00 (hh:mm or hh:mm:ss)"},
      {ctl::kStart, "", "start time is empty; give hh:mm or hh:mm:ss from 00:00 to 23:59:59"},
      {ctl::kStop, "  ", "stop time is empty; give hh:mm or hh:mm:ss from 00:00 to 24:00"},
      {ctl::kDelimiter, "\n", "the delimiter \"\\n\" is not one printable ASCII character or \\t (a tab)"},
      {ctl::kDelimiter, "\xFF", "the delimiter \"\xFF\" is not one printable ASCII character or \\t (a tab)"},
      {ctl::kDelimiter, "\x7F", "the delimiter \"\\x7F\" is not one printable ASCII character or \\t (a tab)"},
      {ctl::kDelimiter, "ab", "the delimiter \"ab\" is not one printable ASCII character or \\t (a tab)"},
      {ctl::kDelimiter, "", "the delimiter \"\" is not one printable ASCII character or \\t (a tab)"},
      {ctl::kDelimiter, "\\n", "the delimiter \"\\n\" is not one printable ASCII character or \\t (a tab)"},
      {ctl::kCategoryIds, "abc",
       "the category id list \"abc\" holds \"abc\", which is not a decimal number (give ids such as 5,7,70)"},
      {ctl::kCategoryIds, "5,-1",
       "the category id list \"5,-1\" holds \"-1\", which is not a decimal number (give ids such as 5,7,70)"},
      {ctl::kCategoryIds, "2^63",
       "the category id list \"2^63\" holds \"2^63\", which is not a decimal number (give ids such as 5,7,70)"},
      {ctl::kCategoryIds, "5,,7",
       "the category id list \"5,,7\" holds \"\", which is not a decimal number (give ids such as 5,7,70)"},
      {ctl::kCategoryIds, std::string(1028, '7'), "the category id list is 1028 characters long; its field holds 1027"},
      {ctl::kTape, "/tapes/x.qv2\r",
       "the tape path \"/tapes/x.qv2\\r\" holds the control character 0x0D (only a tab may be among its characters)"},
      {ctl::kViewer, std::string(272, 'v'), "the text viewer is 272 characters long; its field holds 271"},
      {ctl::kDecimals, ".00000", "decimals \".00000\" is none of Default, .0, .00, .000, .0000"},
      {ctl::kSymbols, std::string(8192, 'e'), "the symbol list is 8192 characters long; its field holds 8191"},
      {ctl::kTape, std::string(260, 't'), "the tape path is 260 characters long; its field holds 259"},
      {ctl::kOutput, std::string(300, 'o'), "the output path is 300 characters long; its field holds 259"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    MapDialog dlg = MapDialog::withSettingsControls();
    const SettingsBlock before = EveryField();
    fillDialog(dlg, before);
    dlg.setText(c.control, c.text);
    dlg.setChecked(ctl::kAutoClose, false);  // a value read beside the refused one
    SettingsBlock got = before;
    std::vector<std::string> problems;
    EXPECT_FALSE(readDialog(dlg, got, &problems));
    EXPECT_EQ(problems, std::vector<std::string>{c.problem});
    EXPECT_EQ(got.autoClose, 0);
    got.autoClose = before.autoClose;
    EXPECT_EQ(std::memcmp(&got, &before, sizeof before), 0);
  }
  // Values at the edges are taken: widths 0 and 32, a tab typed as such, a blank, "Default", a
  // stop of 24:00, texts that fill their field exactly.
  MapDialog dlg = MapDialog::withSettingsControls();
  fillDialog(dlg, EveryField());
  dlg.setText(ctl::kPriceWidth, "0");
  dlg.setText(ctl::kSizeWidth, " 32 ");
  dlg.setText(ctl::kDelimiter, "\t");
  dlg.setText(ctl::kDecimals, "Default");
  dlg.setText(ctl::kStop, "24:00");
  dlg.setText(ctl::kSymbols, std::string(8191, 'e'));
  dlg.setText(ctl::kOutput, std::string(259, 'o'));
  SettingsBlock got = EveryField();
  std::vector<std::string> problems;
  EXPECT_TRUE(readDialog(dlg, got, &problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(got.priceWidth, 0);
  EXPECT_EQ(got.sizeWidth, 32);
  EXPECT_EQ(got.delimiter, '\t');
  EXPECT_EQ(got.decimals, 0);
  EXPECT_EQ(got.stopMs, kDayMs);
  EXPECT_EQ(fieldText(got.symbols).size(), 8191u);
  dlg.setText(ctl::kDelimiter, " ");
  EXPECT_TRUE(readDialog(dlg, got));
  EXPECT_EQ(got.delimiter, ' ');
}

TEST(TasSettings, SubOptionsFollowTheirRecordKindBox) {
  MapDialog dlg = MapDialog::withSettingsControls();
  dlg.add(1317);  // not a sub-option of 1300 in the real dialog: added only to see the walk
  dlg.add(1299);
  SettingsBlock s = EveryField();
  s.generalFlags &= ~gf::kTrades;
  fillDialog(dlg, s);
  for (int id = 1301; id <= 1317; ++id) {
    ASSERT_NE(dlg.find(id), nullptr) << id;
    EXPECT_FALSE(dlg.find(id)->enabled) << id;
    EXPECT_FALSE(dlg.find(id)->visible) << id;
  }
  EXPECT_TRUE(dlg.find(1299)->visible);
  EXPECT_TRUE(dlg.find(1401)->visible);
  dlg.setChecked(1300, true);
  showSubOptions(dlg, 1300);
  EXPECT_TRUE(dlg.find(1316)->enabled);
  EXPECT_TRUE(dlg.find(1316)->visible);
  // The walk stops at the first id that does not exist.
  MapDialog gap = MapDialog::withSettingsControls();
  gap.add(1705);
  gap.setChecked(1700, false);
  showSubOptions(gap, 1700);
  EXPECT_FALSE(gap.find(1703)->visible);
  EXPECT_TRUE(gap.find(1705)->visible);
}

TEST(TasSettings, StoreFileIgnoresDamagedLines) {
  Files f;
  tastest::WriteBytes(f.dir.file("registry.txt"), std::string("garbage\n=x\n") + ConfigFiles::kStoreKey +
                                                      "\\YarmicTAS=" + std::string(5000, 'a') + "\n");
  std::string v;
  EXPECT_FALSE(f.store.read(ConfigFiles::kStoreKey, ConfigFiles::kStoreValue, v, 260));
  ASSERT_TRUE(f.store.write(ConfigFiles::kStoreKey, ConfigFiles::kStoreValue, "Mine.tas"));
  ASSERT_TRUE(f.store.read(ConfigFiles::kStoreKey, ConfigFiles::kStoreValue, v, 260));
  EXPECT_EQ(v, "Mine.tas");
  EXPECT_FALSE(f.store.write(ConfigFiles::kStoreKey, ConfigFiles::kStoreValue, "a\nb"));
  f.config.readStore();
  EXPECT_EQ(f.config.name(), "Mine.tas");
}

// The stored configuration name is used only when it is a plain file name in the working folder;
// anything else is ignored and the name stays "Default.tas".
TEST(TasSettings, StoredNamesOutsideTheWorkingFolderAreIgnored) {
  struct Case {
    std::string stored;
    ConfigFiles::StoredName result;
    const char* name;
  };
  const Case cases[] = {
      {"Mine.tas", ConfigFiles::StoredName::Taken, "Mine.tas"},
      {"a..b.tas", ConfigFiles::StoredName::Taken, "a..b.tas"},
      {"../victim.txt", ConfigFiles::StoredName::Ignored, "Default.tas"},
      {"..", ConfigFiles::StoredName::Ignored, "Default.tas"},
      {".", ConfigFiles::StoredName::Ignored, "Default.tas"},
      {"/etc/victim.tas", ConfigFiles::StoredName::Ignored, "Default.tas"},
      {"sub\\x.tas", ConfigFiles::StoredName::Ignored, "Default.tas"},
      {"C:x.tas", ConfigFiles::StoredName::Ignored, "Default.tas"},
      {"a\tb.tas", ConfigFiles::StoredName::Ignored, "Default.tas"},
      {std::string(260, 'n'), ConfigFiles::StoredName::Ignored, "Default.tas"},
      {"", ConfigFiles::StoredName::Absent, "Default.tas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Files f;
    ASSERT_TRUE(f.store.write(ConfigFiles::kStoreKey, ConfigFiles::kStoreValue, c.stored));
    std::string read;
    EXPECT_EQ(f.config.readStore(&read), c.result);
    EXPECT_EQ(f.config.name(), c.name);
    EXPECT_EQ(isPlainFileName(c.stored), c.result == ConfigFiles::StoredName::Taken);
    EXPECT_FALSE(f.config.setName(c.result == ConfigFiles::StoredName::Taken ? "../x" : c.stored));
    EXPECT_EQ(f.config.name(), c.name);
  }
}

}  // namespace
