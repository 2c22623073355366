// Run configuration of the time-and-sales program: the 10,056-byte settings block, its defaults,
// the configuration files that hold it, the dialog's controls that edit it and the window title.
//
// A configuration file is an unsigned 32-bit length (10,056 when written) followed by the block,
// little-endian, exactly as held in memory. Its contents are untrusted: a file loads only when it
// is exactly the length word 10,056 and the block, and every field of the block is one the
// program itself could have written (see parseConfig); anything else is not loaded at all (never
// clamped into shape) and leaves the current values as they were.
//
// "Categories" and "SRC" have bits of their own (0x2000000 and 0x10000000). Files written before
// that had one shared bit; byte 9023 = 1 marks the newer files, and an older file with 0x2000000
// set loads with both bits, so it behaves as before.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TasSeams.h"

namespace tas {

static_assert(std::endian::native == std::endian::little, "the settings block is little-endian");

constexpr uint32_t kDayMs = 86400000u;
constexpr int kMaxWidth = 32;

struct SettingsBlock {
  char symbols[8192];     // symbol list text, or the path of a file that holds it
  char tape[260];         // tape file path; empty = the live tape
  char output[260];       // output file path
  char viewer[272];       // text viewer program
  uint32_t quoteFlags;    // exchange-quote field flags (qf::)
  uint32_t mmFlags;       // market-maker field flags (mf::)
  uint32_t tradeFlags;    // trade field flags (tf::)
  uint32_t generalFlags;  // record kinds, common fields, display options (gf::)
  uint32_t startMs;       // start time, milliseconds of the day
  uint32_t stopMs;        // stop time, milliseconds of the day
  int32_t priceWidth;
  int32_t sizeWidth;
  uint8_t useStates;  // 0/1
  uint8_t decimals;   // 0 keeps each price's type, else the price type 9, 8, 7 or 6
  uint8_t delimiter;
  uint8_t reserved;  // cleared when a run starts
  uint8_t autoStart;
  uint8_t autoClose;
  uint8_t exchangeTime;      // the time window applies to the exchange time
  uint8_t layout;            // 1: Categories and SRC have separate bits
  uint32_t categoryOptions;  // co::
  char categoryIds[1028];    // comma-separated category ids
};

static_assert(sizeof(SettingsBlock) == 10056);
static_assert(offsetof(SettingsBlock, symbols) == 0);
static_assert(offsetof(SettingsBlock, tape) == 8192);
static_assert(offsetof(SettingsBlock, output) == 8452);
static_assert(offsetof(SettingsBlock, viewer) == 8712);
static_assert(offsetof(SettingsBlock, quoteFlags) == 8984);
static_assert(offsetof(SettingsBlock, mmFlags) == 8988);
static_assert(offsetof(SettingsBlock, tradeFlags) == 8992);
static_assert(offsetof(SettingsBlock, generalFlags) == 8996);
static_assert(offsetof(SettingsBlock, startMs) == 9000);
static_assert(offsetof(SettingsBlock, stopMs) == 9004);
static_assert(offsetof(SettingsBlock, priceWidth) == 9008);
static_assert(offsetof(SettingsBlock, sizeWidth) == 9012);
static_assert(offsetof(SettingsBlock, useStates) == 9016);
static_assert(offsetof(SettingsBlock, decimals) == 9017);
static_assert(offsetof(SettingsBlock, delimiter) == 9018);
static_assert(offsetof(SettingsBlock, reserved) == 9019);
static_assert(offsetof(SettingsBlock, autoStart) == 9020);
static_assert(offsetof(SettingsBlock, autoClose) == 9021);
static_assert(offsetof(SettingsBlock, exchangeTime) == 9022);
static_assert(offsetof(SettingsBlock, layout) == 9023);
static_assert(offsetof(SettingsBlock, categoryOptions) == 9024);
static_assert(offsetof(SettingsBlock, categoryIds) == 9028);

// General flags.
namespace gf {
constexpr uint32_t kTrades = 0x1, kRegional = 0x2, kBbo = 0x4, kMmQuotes = 0x8;
constexpr uint32_t kExgTime = 0x10, kYarmicTime = 0x20, kListedExg = 0x40, kReportingExg = 0x80;
constexpr uint32_t kSymbol = 0x100, kSessDate = 0x200, kStrike = 0x400, kExpire = 0x800;
constexpr uint32_t kUlExg = 0x1000, kUlSymbol = 0x2000, kContractUnit = 0x4000, kPutCall = 0x8000;
constexpr uint32_t kBlankIfZero = 0x10000, kCompact = 0x20000, kTextConditions = 0x40000;
constexpr uint32_t kTextExg = 0x80000, kNoEndDelimiters = 0x100000, kNoTrailingZeros = 0x200000;
constexpr uint32_t kSessionId = 0x400000, kCompactHeader = 0x800000, kOsi = 0x1000000;
constexpr uint32_t kCategories = 0x2000000, kSrcMinusPtp1 = 0x4000000, kPtp1 = 0x8000000;
constexpr uint32_t kSrc = 0x10000000, kPtp2 = 0x20000000, kRawMicros = 0x40000000;
}  // namespace gf

// Trade field flags.
namespace tf {
constexpr uint32_t kExgSeq = 0x1, kSize = 0x2, kTick = 0x4, kCondition = 0x8, kPrcFlags = 0x10;
constexpr uint32_t kCndFlags = 0x20, kVolType = 0x40, kBate = 0x80, kOhlc = 0x100, kNetCh = 0x200;
constexpr uint32_t kTVol = 0x400, kTickVol = 0x800, kOi = 0x1000, kBbo = 0x2000, kRgn = 0x4000;
constexpr uint32_t kExtTc = 0x20000;
}  // namespace tf

// Exchange-quote field flags.
namespace qf {
constexpr uint32_t kSize = 0x1, kCondition = 0x2, kPriceCh = 0x4, kSizeCh = 0x8, kBidTick = 0x10;
constexpr uint32_t kRefresh = 0x20, kBboIfNotRgn = 0x40, kBboSize = 0x80, kBboPriceCh = 0x100;
constexpr uint32_t kBboSizeCh = 0x200, kBboExgs = 0x400, kBboFlags = 0x800, kSplit = 0x1000;
constexpr uint32_t kSplitRgnBbo = 0x2000, kBboCondition = 0x10000;
}  // namespace qf

// Market-maker field flags.
namespace mf {
constexpr uint32_t kSize = 0x1, kCondition = 0x2, kPriceCh = 0x4, kSizeCh = 0x8, kBidTick = 0x10;
constexpr uint32_t kRefresh = 0x20, kSplit = 0x1000, kQuoteType = 0x4000, kMmType = 0x8000;
}  // namespace mf

// Category options.
namespace co {
constexpr uint32_t kStrings = 0x1, kFieldName = 0x2;
}  // namespace co

// Dialog control ids.
namespace ctl {
constexpr int kSymbols = 1101, kOutput = 1102, kTape = 1103, kStart = 1104, kStop = 1105;
constexpr int kDelimiter = 1106, kViewer = 1107, kDecimals = 1109, kPriceWidth = 1112;
constexpr int kSizeWidth = 1113, kCategoryIds = 1703, kUseStates = 1008, kAutoStart = 2001;
constexpr int kAutoClose = 2002, kExchangeTime = 2010;
// The record-kind boxes whose sub-options (id + 1, id + 2, ... while they exist) follow them.
constexpr int kKindBoxes[] = {1300, 1400, 1500, 1600, 1700};
}  // namespace ctl

enum class FlagWord : uint8_t { Quote, MarketMaker, Trade, General, Category };

struct FlagBox {
  int control;
  const char* label;
  FlagWord word;
  uint32_t bit;
};

// Every check box that stands for a flag bit, in the order the dialog is read.
const std::vector<FlagBox>& flagBoxes();
// Every control id of the main dialog that the settings use (text fields, lists, boxes).
std::vector<int> settingsControls();

uint32_t& flagWord(SettingsBlock& s, FlagWord w);
uint32_t flagWord(const SettingsBlock& s, FlagWord w);

// Text fields: read up to the terminator or the field's end; written cut to fit, terminated.
template <size_t N>
std::string fieldText(const char (&f)[N]) {
  size_t n = 0;
  while (n < N && f[n] != '\0') ++n;
  return std::string(f, n);
}
template <size_t N>
void setFieldText(char (&f)[N], const std::string& text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  for (size_t i = 0; i < n; ++i) f[i] = text[i];
  for (size_t i = n; i < N; ++i) f[i] = '\0';
}

// The defaults; `workFolder` ends with its separator ("Output.csv" goes there).
SettingsBlock defaultSettings(const std::string& workFolder);

// Terminates every text field, keeps widths to 0..32, the decimals to 0 or 6..9 and the times to
// one day, and gives Categories and SRC their own bits (older layouts).
void sanitize(SettingsBlock& s);
// A block worth keeping: symbols not empty, a delimiter, and at least one flag word set.
bool isValid(const SettingsBlock& s);

// Configuration file bytes: the length word and the block (layout byte set).
std::vector<uint8_t> serializeConfig(const SettingsBlock& s);
// Loads configuration file bytes. They load only when they are the length word 10,056 and exactly
// that many bytes, and the block is sound: every text field ends with a zero inside its width and
// holds no control character but a tab; the start is a time of day before 24:00 and the stop one
// up to 24:00; the widths are 0 to 32; the decimals byte is 0, 6, 7, 8 or 9; the delimiter is a
// printable ASCII character or a tab; the 0/1 bytes (use tape states, auto start, auto close,
// exchange time, layout) are 0 or 1 and the reserved byte 0; the category ids are a list of
// decimal numbers; the symbol list is not empty and a flag word is set. A sound block (migrated
// from the older layout) replaces `current`; otherwise `current` is unchanged, `why` (when
// given) says what is wrong, and false is returned.
bool parseConfig(const uint8_t* data, size_t size, SettingsBlock& current, std::string* why = nullptr);
// "" when a block is sound as parseConfig asks (the block as stored: before any migration); else
// the first thing that is not, in words ("its stop time ... is not ...").
std::string blockProblem(const SettingsBlock& b);
// "" when the category id text is blank (every category) or a comma-separated list of decimal
// numbers (blanks around each allowed) that fits its field; else the problem, beginning with
// "category id list".
std::string categoryIdsProblem(const std::string& text);
// The text with its control characters shown: "\t", "\r", "\n", others as "\xHH".
std::string escapedText(const std::string& text);
// Moves a file the program cannot use out of the way, never over an earlier one: to "<path>.bad",
// or the first of "<path>.bad.1", "<path>.bad.2", ... that is free. Returns the name it was moved
// to, "" when it could not be moved.
std::string setAside(FileOps& files, const std::string& path);

// The one reader of times of day, for the dialog's time fields and the command line alike: "h",
// "h:mm" or "h:mm:ss", with ':' or '.' between the parts, one or two digits a part and blanks
// around the whole; an empty text is 00:00. Hours 0 to 23, minutes and seconds 0 to 59, and 24:00
// (24:00:00) for the end of the day. False, `ms` unchanged, for anything else.
bool parseTimeOfDay(const std::string& text, uint32_t& ms);
enum class TimeRole { Start, Stop };
// A run's start (00:00 to 23:59:59) or stop (00:00 to 24:00, the end of the tape). Returns "" and
// sets `ms` when the text is such a time, else describes the problem and leaves `ms` unchanged.
std::string readRunTime(const std::string& text, TimeRole role, uint32_t& ms);
// "%02d:%02d", plus ":%02d" when the seconds are not 0.
std::string formatDialogTime(uint32_t ms);

// Whether a delimiter keeps the report readable: printable ASCII (blank to '~') or a tab.
bool isUsableDelimiter(uint8_t d);
std::string delimiterText(uint8_t d);
// "Default", ".0", ".00", ".000", ".0000" store 0, 9, 8, 7, 6.
uint8_t decimalsFromText(const std::string& text);
const char* decimalsText(uint8_t decimals);
// Entries of the decimals list, in order.
const std::vector<std::string>& decimalsChoices();

std::string windowTitle(const std::string& configName, bool failed);

// Copies the dialog into the block (times written back into their controls, the stop moved to
// start + 10 s, at most 24:00, when it is not after the start, the reserved byte cleared). A value
// that cannot be taken as it stands leaves its field as it was and adds one line to `problems`
// (when given): an empty start or stop, or one that is no time of day (or a start of 24:00 or
// later), a width that is not a whole number from 0 to 32, a delimiter that is not one printable
// ASCII character or "\t", a decimals entry not in the list, a text longer than its field or
// holding a control character other than a tab, category ids that are not a list of decimal
// numbers. Returns whether every value was taken. A block read this way (and valid) always loads
// again once saved.
bool readDialog(DialogIO& dlg, SettingsBlock& s, std::vector<std::string>* problems = nullptr);
// Copies the block into the dialog and shows the sub-options of each record kind.
void fillDialog(DialogIO& dlg, const SettingsBlock& s);
// Enables and shows (or disables and hides) the controls box + 1, box + 2, ... while they exist.
void showSubOptions(DialogIO& dlg, int box);

// A configuration name that stays inside the working folder: a plain file name of at most 259
// characters, without '/', '\\', ':' (a drive), control characters, and not "." or "..".
bool isPlainFileName(const std::string& name);

// Configuration files in the working folder and the name of the current one in the store.
//
// A configuration file that is there but cannot be loaded (unreadable, cut short, an unsound
// block) is kept: the saves that come with a run or a close leave it alone, and only an explicit
// save (saveReplacingDamaged) writes that name again, after setting the damaged file aside
// ("<name>.bad", or the next free "<name>.bad.N"). A name that makes the path too long cannot be
// loaded either.
class ConfigFiles {
 public:
  static constexpr const char* kStoreKey = "SOFTWARE\\Velto\\YarmicAPIViewer";
  static constexpr const char* kStoreValue = "YarmicTAS";
  static constexpr const char* kDefaultName = "Default.tas";
  static constexpr size_t kMaxPath = 260;

  ConfigFiles(FileOps& files, SettingsStore& store, std::string workFolder);

  enum class StoredName { Absent, Taken, Ignored };
  // Reads the configuration name from the store. A stored name that is not a plain file name is
  // ignored (Ignored, the name stays as it was, `stored` holds what was read); an absent or
  // empty one keeps the name as it was.
  StoredName readStore(std::string* stored = nullptr);

  enum class Loaded { Valid, Missing, Damaged };
  // Loads the named file over `current`; a valid load commits and (unless `storeName` is false)
  // stores the name. Nothing at the path is Missing; a file that is there but cannot be loaded,
  // or a name whose path would be too long, is Damaged (`why` says why) and is kept from the
  // saves of save(). Sets the title.
  Loaded load(SettingsBlock& current, std::string* why = nullptr, bool storeName = true);
  // Saves `s` when it is valid (never an invalid block), but never over a configuration file
  // that could not be loaded. Sets the title.
  bool save(const SettingsBlock& s);
  // The explicit save ("Save Config..", qv_tas --save): as save(), and over a damaged file too,
  // which is first set aside (setAside; `keptAs` gets its new name); when that fails, nothing is
  // saved.
  bool saveReplacingDamaged(const SettingsBlock& s, std::string* keptAs = nullptr);
  // Whether the current name's file could not be loaded and is being kept.
  bool damaged() const { return !damagedPath_.empty() && damagedPath_ == fullPath(); }
  // Whether the current name makes a path longer than a path may be.
  bool pathTooLong() const { return path().empty() && !name_.empty(); }

  const std::string& name() const { return name_; }
  // Takes the name when it is a plain file name; false (the name unchanged) otherwise.
  bool setName(const std::string& name);
  bool failed() const { return failed_; }
  std::string title() const { return windowTitle(name_, failed_); }
  // "<work folder><name>"; empty when that would not fit a path.
  std::string path() const;
  // "<work folder><name>", also when it is too long for a path (for messages).
  std::string fullPath() const { return work_ + name_; }
  const std::string& workFolder() const { return work_; }

 private:
  FileOps& files_;
  SettingsStore& store_;
  std::string work_;
  std::string name_ = kDefaultName;
  std::string damagedPath_;  // a configuration file that could not be loaded: kept as it is
  bool failed_ = false;
};

}  // namespace tas
