/*
 * Keeps the time-and-sales settings block consistent from end to end. The dialog is read into a
 * SettingsBlock by readDialog, and ConfigFiles::save sanitizes and checks it, then writes it
 * through serializeConfig and FileOps::writeFileReplace. ConfigFiles::load reads the bytes back,
 * and parseConfig checks them with blockProblem and upgrades them with sanitize before copying
 * them into the caller's block; fillDialog shows the result. The flagBoxes table links each dialog
 * check box to one bit of one flag word, and readDialog, fillDialog and settingsControls all walk
 * it. ConfigFiles keeps a damaged path after a failed load, so save refuses to overwrite that file
 * until saveReplacingDamaged has set it aside.
 */
#include "TasSettings.h"

#include <cstdio>
#include <cstring>

namespace tas {

namespace {

// In blocks whose layout byte is not 1, this single bit stood for both Categories and SRC;
// sanitize uses it to switch kSrc on as well.
constexpr uint32_t kLegacyCategoriesAndSrc = gf::kCategories;  // the bit both boxes once shared

}  // namespace

// Built once on first call and returned by reference. Each entry holds a control id, a label, the
// flag word and the bit in that word. Labels repeat across words (QteSize, PriceCh), so a box is
// known by its control id and word, not by its label.
const std::vector<FlagBox>& flagBoxes() {
  static const std::vector<FlagBox> boxes = {
      {1300, "Trades", FlagWord::General, gf::kTrades},
      {1400, "Regional Qts", FlagWord::General, gf::kRegional},
      {1500, "BBO Quotes", FlagWord::General, gf::kBbo},
      {1600, "MMQuotes", FlagWord::General, gf::kMmQuotes},
      {1200, "Exg. Time", FlagWord::General, gf::kExgTime},
      {1201, "Yarmic Time", FlagWord::General, gf::kYarmicTime},
      {1203, "Listed Exg", FlagWord::General, gf::kListedExg},
      {1204, "Reporting Exg", FlagWord::General, gf::kReportingExg},
      {1202, "Symbol", FlagWord::General, gf::kSymbol},
      {1205, "Sess. Date", FlagWord::General, gf::kSessDate},
      {1206, "Strike", FlagWord::General, gf::kStrike},
      {1207, "Expire", FlagWord::General, gf::kExpire},
      {1208, "UL Exg", FlagWord::General, gf::kUlExg},
      {1209, "UL Symbol", FlagWord::General, gf::kUlSymbol},
      {1210, "Contract Unit", FlagWord::General, gf::kContractUnit},
      {1211, "Put/Call", FlagWord::General, gf::kPutCall},
      {1110, "Blank if Zero", FlagWord::General, gf::kBlankIfZero},
      {1111, "Compact Mode", FlagWord::General, gf::kCompact},
      {1115, "Text Conditions", FlagWord::General, gf::kTextConditions},
      {1116, "Text Exg Fields", FlagWord::General, gf::kTextExg},
      {1117, "No End Delimiters", FlagWord::General, gf::kNoEndDelimiters},
      {1119, "No Trailing Zeros", FlagWord::General, gf::kNoTrailingZeros},
      {1212, "S.ID", FlagWord::General, gf::kSessionId},
      {1121, "Compact Header", FlagWord::General, gf::kCompactHeader},
      {1213, "OSI", FlagWord::General, gf::kOsi},
      {1700, "Categories", FlagWord::General, gf::kCategories},
      {2011, "SRC", FlagWord::General, gf::kSrc},
      {2012, "SRC minus PTP1", FlagWord::General, gf::kSrcMinusPtp1},
      {2013, "PTP1", FlagWord::General, gf::kPtp1},
      {2015, "PTP2", FlagWord::General, gf::kPtp2},
      {2016, "Raw Micros", FlagWord::General, gf::kRawMicros},
      {1301, "ExgSeq", FlagWord::Trade, tf::kExgSeq},
      {1311, "Size", FlagWord::Trade, tf::kSize},
      {1312, "Tick", FlagWord::Trade, tf::kTick},
      {1302, "Condition", FlagWord::Trade, tf::kCondition},
      {1303, "PrcFlags", FlagWord::Trade, tf::kPrcFlags},
      {1304, "CndFlags", FlagWord::Trade, tf::kCndFlags},
      {1305, "VolType", FlagWord::Trade, tf::kVolType},
      {1306, "BATE", FlagWord::Trade, tf::kBate},
      {1308, "OHLC", FlagWord::Trade, tf::kOhlc},
      {1307, "NetCh", FlagWord::Trade, tf::kNetCh},
      {1309, "TVol", FlagWord::Trade, tf::kTVol},
      {1310, "TickVol", FlagWord::Trade, tf::kTickVol},
      {1313, "OI", FlagWord::Trade, tf::kOi},
      {1314, "BBO", FlagWord::Trade, tf::kBbo},
      {1316, "RGN Analy", FlagWord::Trade, tf::kRgn},
      {1315, "ExtTC", FlagWord::Trade, tf::kExtTc},
      {1405, "QteSize", FlagWord::Quote, qf::kSize},
      {1402, "Condition", FlagWord::Quote, qf::kCondition},
      {1407, "PriceCh", FlagWord::Quote, qf::kPriceCh},
      {1406, "SizeCh", FlagWord::Quote, qf::kSizeCh},
      {1404, "NqBidTick", FlagWord::Quote, qf::kBidTick},
      {1403, "Refresh", FlagWord::Quote, qf::kRefresh},
      {1120, "BBO if not RGN", FlagWord::Quote, qf::kBboIfNotRgn},
      {1504, "QteSize", FlagWord::Quote, qf::kBboSize},
      {1501, "PriceCh", FlagWord::Quote, qf::kBboPriceCh},
      {1502, "SizeCh", FlagWord::Quote, qf::kBboSizeCh},
      {1506, "BBOExgs", FlagWord::Quote, qf::kBboExgs},
      {1505, "BBOFlags", FlagWord::Quote, qf::kBboFlags},
      {1401, "Split Bid/Ask", FlagWord::Quote, qf::kSplit},
      {1507, "Split Rgn/BBO", FlagWord::Quote, qf::kSplitRgnBbo},
      {1503, "Condition", FlagWord::Quote, qf::kBboCondition},
      {1606, "QteSize", FlagWord::MarketMaker, mf::kSize},
      {1608, "QteCond", FlagWord::MarketMaker, mf::kCondition},
      {1601, "PriceCh", FlagWord::MarketMaker, mf::kPriceCh},
      {1602, "SizeCh", FlagWord::MarketMaker, mf::kSizeCh},
      {1607, "NqBidTick", FlagWord::MarketMaker, mf::kBidTick},
      {1609, "Refresh", FlagWord::MarketMaker, mf::kRefresh},
      {1605, "Split Bid/Ask", FlagWord::MarketMaker, mf::kSplit},
      {1603, "QteType", FlagWord::MarketMaker, mf::kQuoteType},
      {1604, "MMType", FlagWord::MarketMaker, mf::kMmType},
      {1701, "Strings", FlagWord::Category, co::kStrings},
      {1702, "FieldName", FlagWord::Category, co::kFieldName},
  };
  return boxes;
}

// The fixed text and check controls come first, followed by every flag box control in table order.
std::vector<int> settingsControls() {
  std::vector<int> ids = {ctl::kSymbols,     ctl::kOutput,    ctl::kTape,      ctl::kStart,      ctl::kStop,
                          ctl::kDelimiter,   ctl::kViewer,    ctl::kDecimals,  ctl::kPriceWidth, ctl::kSizeWidth,
                          ctl::kCategoryIds, ctl::kUseStates, ctl::kAutoStart, ctl::kAutoClose,  ctl::kExchangeTime};
  for (const FlagBox& b : flagBoxes()) ids.push_back(b.control);
  return ids;
}

// Category, and any value outside the enum, ends at categoryOptions, so every path through the
// switch returns a field of `s`.
uint32_t& flagWord(SettingsBlock& s, FlagWord w) {
  switch (w) {
    case FlagWord::Quote:
      return s.quoteFlags;
    case FlagWord::MarketMaker:
      return s.mmFlags;
    case FlagWord::Trade:
      return s.tradeFlags;
    case FlagWord::General:
      return s.generalFlags;
    case FlagWord::Category:
      break;
  }
  return s.categoryOptions;
}

// Casts away const only to share the switch; the word is returned by value, so the block is never
// written through this overload.
uint32_t flagWord(const SettingsBlock& s, FlagWord w) { return flagWord(const_cast<SettingsBlock&>(s), w); }

// memset zeroes the whole block, padding included, so every field not set below is zero or empty.
// An empty tape means realtime, which fillDialog shows as <Realtime>. workFolder is joined to the
// name with nothing between, so it must already end with a separator.
SettingsBlock defaultSettings(const std::string& workFolder) {
  SettingsBlock s;
  std::memset(&s, 0, sizeof s);
  setFieldText(s.viewer, "notepad.exe");
  setFieldText(s.symbols, "eAAPL+o,eSPY");
  setFieldText(s.output, workFolder + "Output.csv");
  s.decimals = 0;
  s.delimiter = '|';
  s.priceWidth = 9;
  s.sizeWidth = 6;
  s.startMs = 34200000;
  s.stopMs = 34260000;
  // Trades, Regional, Exg. Time, Listed, Reporting, Symbol, Strike, Expire, UL Exg, UL Symbol,
  // Put/Call, Blank if Zero, Text Conditions, Text Exg, Categories, SRC - PTP1, PTP1, PTP2, Raw
  // Micros; SRC has its own bit now and is on as well, as the shared bit had it.
  s.generalFlags = 0x6E0DBDD3u | gf::kSrc;
  s.tradeFlags = 3;
  s.quoteFlags = 0x81;
  s.mmFlags = 1;
  // Layout 1 marks the current bit layout, so sanitize does not upgrade the flags again.
  s.layout = 1;
  return s;
}

namespace {

// Overwrites the last byte with zero, so a field from outside always ends within its width, even
// when that cuts off its last character.
template <size_t N>
void terminate(char (&f)[N]) {
  f[N - 1] = '\0';
}

// For example, -3 becomes 0, and anything above kMaxWidth becomes kMaxWidth.
int32_t clampWidth(int32_t w) { return w < 0 ? 0 : w > kMaxWidth ? kMaxWidth : w; }

// Only 0 (Default) and 6 to 9 have a dialog choice; any other value, such as 5, falls back to 0.
uint8_t knownDecimals(uint8_t d) { return (d == 0 || (d >= 6 && d <= 9)) ? d : 0; }

}  // namespace

// Repairs a block instead of refusing it. It runs after blockProblem in parseConfig and before
// checking in both save paths. A start time clamped to kDayMs still fails blockProblem, which
// requires it to be below kDayMs, so save then refuses the block.
void sanitize(SettingsBlock& s) {
  terminate(s.symbols);
  terminate(s.tape);
  terminate(s.output);
  terminate(s.viewer);
  terminate(s.categoryIds);
  s.priceWidth = clampWidth(s.priceWidth);
  s.sizeWidth = clampWidth(s.sizeWidth);
  s.decimals = knownDecimals(s.decimals);
  if (s.startMs > kDayMs) s.startMs = kDayMs;
  if (s.stopMs > kDayMs) s.stopMs = kDayMs;
  // Upgrades an older layout once: the shared bit also turns on kSrc. Layout then becomes 1, so
  // calling sanitize again changes nothing.
  if (s.layout != 1) {
    if (s.generalFlags & kLegacyCategoriesAndSrc) s.generalFlags |= gf::kSrc;
    s.layout = 1;
  }
}

// A lighter test than blockProblem: it needs only a symbol list, a delimiter and at least one bit
// in the four field words. categoryOptions does not count.
bool isValid(const SettingsBlock& s) {
  return s.symbols[0] != '\0' && s.delimiter != 0 &&
         (s.quoteFlags != 0 || s.mmFlags != 0 || s.tradeFlags != 0 || s.generalFlags != 0);
}

// Produces a 4-byte length word in host byte order followed by the raw block, padding included, so
// the size is always 4 + sizeof(SettingsBlock). parseConfig accepts exactly this shape and no
// other.
std::vector<uint8_t> serializeConfig(const SettingsBlock& s) {
  SettingsBlock copy = s;
  copy.layout = 1;
  const uint32_t length = sizeof(SettingsBlock);
  std::vector<uint8_t> out(4 + sizeof(SettingsBlock));
  std::memcpy(out.data(), &length, 4);
  std::memcpy(out.data() + 4, &copy, sizeof copy);
  return out;
}

// Makes text printable for messages: tab, CR and LF become backslash escapes, other control bytes
// and DEL become \xHH (0x1B gives \x1B), and bytes from 0x80 up pass through. A typed backslash is
// not doubled, so the two characters \t and a real tab are printed alike.
std::string escapedText(const std::string& text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// A control character other than a tab, or -1.
int controlCharacter(const char* text, size_t size) {
  // Returns the first offending byte in order. A tab is allowed, and bytes from 0x80 up are not
  // counted as control characters.
  for (size_t i = 0; i < size; ++i) {
    const unsigned char u = static_cast<unsigned char>(text[i]);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return u;
  }
  return -1;
}

// For example, 9 gives "0x09". Eight bytes hold "0x", two hex digits and the terminator for any
// byte value up to 0xFF.
std::string byteText(int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", unsigned(b));
  return buf;
}

// A text field of a stored block: "" when it ends with a zero inside its width and holds no
// control character but a tab.
template <size_t N>
std::string storedTextProblem(const char (&f)[N], const char* what) {
  // The scan stops at N, so a field with no zero is reported instead of being read past its end.
  size_t n = 0;
  while (n < N && f[n] != '\0') ++n;
  if (n == N) return std::string("its ") + what + " has no terminating zero within its " + std::to_string(N) + " bytes";
  const int c = controlCharacter(f, n);
  if (c >= 0) return std::string("its ") + what + " holds the control character " + byteText(c);
  return {};
}

}  // namespace

// Reports only the first problem, in a fixed order. Text fields are checked first, so the later
// fieldText call on categoryIds only ever sees a terminated field. A start time must lie below
// kDayMs, while a stop time may equal it.
std::string blockProblem(const SettingsBlock& b) {
  const std::string texts[] = {storedTextProblem(b.symbols, "symbol list"), storedTextProblem(b.tape, "tape path"),
                               storedTextProblem(b.output, "output path"), storedTextProblem(b.viewer, "text viewer"),
                               storedTextProblem(b.categoryIds, "category id list")};
  for (const std::string& t : texts)
    if (!t.empty()) return t;
  if (b.startMs >= kDayMs)
    return "its start time (" + std::to_string(b.startMs) + " ms) is not a time of day from 00:00 to 23:59:59";
  if (b.stopMs > kDayMs)
    return "its stop time (" + std::to_string(b.stopMs) + " ms) is not a time of day from 00:00 to 24:00";
  if (b.priceWidth < 0 || b.priceWidth > kMaxWidth)
    return "its price width " + std::to_string(b.priceWidth) + " is not from 0 to " + std::to_string(kMaxWidth);
  if (b.sizeWidth < 0 || b.sizeWidth > kMaxWidth)
    return "its size width " + std::to_string(b.sizeWidth) + " is not from 0 to " + std::to_string(kMaxWidth);
  if (!(b.decimals == 0 || (b.decimals >= 6 && b.decimals <= 9)))
    return "its decimals byte " + std::to_string(b.decimals) + " is none of 0, 6, 7, 8, 9";
  if (b.delimiter == 0) return "it has no delimiter";
  if (!isUsableDelimiter(b.delimiter))
    return "its delimiter " + byteText(b.delimiter) + " is neither a printable ASCII character nor a tab";
  // These bytes hold on/off values. Layout 0 passes this check, and sanitize then upgrades the
  // block.
  const std::pair<uint8_t, const char*> flags[] = {{b.useStates, "\"Use Tape States\""},
                                                   {b.autoStart, "\"Auto Start\""},
                                                   {b.autoClose, "\"Auto Close\""},
                                                   {b.exchangeTime, "\"Exchange Time\""},
                                                   {b.layout, "layout"}};
  for (const auto& [v, what] : flags)
    if (v > 1) return std::string("its ") + what + " byte is " + std::to_string(v) + ", not 0 or 1";
  if (b.reserved != 0) return "its reserved byte is " + std::to_string(b.reserved) + ", not 0";
  const std::string ids = categoryIdsProblem(fieldText(b.categoryIds));
  if (!ids.empty()) return "its " + ids;
  if (b.symbols[0] == '\0') return "its symbol list is empty";
  // categoryOptions is not counted here, matching isValid.
  if (b.quoteFlags == 0 && b.mmFlags == 0 && b.tradeFlags == 0 && b.generalFlags == 0)
    return "it selects no field at all";
  return {};
}

// The field reserves one byte for its terminator, so at most sizeof minus 1 characters fit.
// Otherwise the text is a comma-separated list of decimal digit runs with blanks allowed around
// each. The size of a number is not checked.
std::string categoryIdsProblem(const std::string& text) {
  if (text.size() > sizeof(SettingsBlock::categoryIds) - 1)
    return "category id list is " + std::to_string(text.size()) + " characters long; its field holds " +
           std::to_string(sizeof(SettingsBlock::categoryIds) - 1);
  // Blank: every category.
  if (text.find_first_not_of(" \t") == std::string::npos) return {};
  size_t i = 0;
  // Using <= lets a trailing comma produce one more, empty entry: for "5," the first pass ends at
  // j=1 and i becomes 2, which equals the size. The second pass then finds the empty entry and
  // refuses it, as it also does for "5,,7".
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    size_t a = i, e = j;
    while (a < e && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (e > a && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    bool number = a < e;
    for (size_t k = a; k < e; ++k) number = number && text[k] >= '0' && text[k] <= '9';
    if (!number)
      return "category id list \"" + escapedText(text) + "\" holds \"" + escapedText(text.substr(a, e - a)) +
             "\", which is not a decimal number (give ids such as 5,7,70)";
    // At the last entry j equals the size, so i passes it and the loop ends.
    i = j + 1;
  }
  return {};
}

// `current` is written only when the whole file is accepted, and `why` is optional. The length
// word is checked before the sizes, and size - 4 cannot underflow because size was checked to be
// at least 4 first.
bool parseConfig(const uint8_t* data, size_t size, SettingsBlock& current, std::string* why) {
  auto refuse = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  constexpr size_t kBlock = sizeof(SettingsBlock);
  if (data == nullptr || size < 4)
    return refuse("it is " + std::to_string(size) + " bytes long, too short for its length word");
  uint32_t length = 0;
  std::memcpy(&length, data, 4);
  // Only the whole block, exactly: a length word of another size is no configuration written here.
  if (length != kBlock)
    return refuse("its length word is " + std::to_string(length) + ", not the " + std::to_string(kBlock) +
                  " of a settings block");
  if (size - 4 < kBlock)  // the file ends before the block it announces
    return refuse("it ends after " + std::to_string(size - 4) + " bytes of the " + std::to_string(kBlock) +
                  " its length word announces");
  if (size - 4 > kBlock)
    return refuse("it holds bytes after its " + std::to_string(kBlock) + "-byte settings block");
  // A separate block keeps `current` untouched when the stored one is refused.
  SettingsBlock next;
  std::memcpy(&next, data + 4, kBlock);
  const std::string problem = blockProblem(next);
  if (!problem.empty()) return refuse(problem);
  // Files of the older layout (one bit for Categories and SRC) get both bits.
  sanitize(next);
  current = next;
  return true;
}

namespace {

// Reads up to 9 digits of a number (skipping nothing); returns the value, advances `i`.
uint32_t digits(const std::string& t, size_t& i) {
  // Stops at the first non-digit. Digits past the ninth are still consumed but left out of the
  // value, so "1234567890" gives 123456789 with `i` past all ten.
  uint32_t v = 0;
  int n = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (n < 9) v = v * 10 + uint32_t(t[i] - '0');
    ++n;
    ++i;
  }
  return v;
}

}  // namespace

// Accepts one to three parts of one or two digits, joined by ':' or '.', with spaces trimmed at
// both ends; missing parts count as zero. For example, "1:02:03" gives (3600+120+3)*1000 = 3723000
// and "7" gives 7 hours. Spaces between parts fail. An all-space text leaves the loop at once and
// parses as 0 ms, which is why readRunTime checks for blanks first.
bool parseTimeOfDay(const std::string& text, uint32_t& ms) {
  size_t i = 0, end = text.size();
  while (i < end && text[i] == ' ') ++i;
  while (end > i && text[end - 1] == ' ') --end;
  uint32_t part[3] = {0, 0, 0};
  int parts = 0;
  while (i < end) {
    if (parts == 3) return false;
    int n = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
      if (++n > 2) return false;  // one or two digits a part
      part[parts] = part[parts] * 10 + uint32_t(text[i++] - '0');
    }
    if (n == 0) return false;
    ++parts;
    if (i == end) break;
    if (text[i] != ':' && text[i] != '.') return false;
    // A trailing separator such as "9:" is refused rather than read as "9:00".
    if (++i == end) return false;  // a separator must be followed by a part
  }
  if (part[1] > 59 || part[2] > 59) return false;
  // Hour 24 is accepted only as exactly 24:00 or 24:00:00.
  if (part[0] > 24 || (part[0] == 24 && (part[1] != 0 || part[2] != 0))) return false;
  ms = (part[0] * 3600 + part[1] * 60 + part[2]) * 1000;
  return true;
}

// `ms` keeps its previous value on any problem. Only spaces count as blank, so a text of tabs
// reaches parseTimeOfDay and fails there. A start time must lie below kDayMs, so 24:00 is accepted
// only as a stop time.
std::string readRunTime(const std::string& text, TimeRole role, uint32_t& ms) {
  const bool start = role == TimeRole::Start;
  uint32_t v = 0;
  if (text.find_first_not_of(' ') == std::string::npos)
    return std::string(start ? "start" : "stop") + " time is empty; give hh:mm or hh:mm:ss from 00:00 to " +
           (start ? "23:59:59" : "24:00");
  if (!parseTimeOfDay(text, v) || (start && v >= kDayMs)) {
    return std::string(start ? "start" : "stop") + " time \"" + escapedText(text) +
           "\" is not a time of day from 00:00 to " +
           (start ? "23:59:59" : "24:00") + " (hh:mm or hh:mm:ss)";
  }
  ms = v;
  return {};
}

// Milliseconds are dropped, and seconds are shown only when they are not zero: 3723000 gives
// "01:02:03" and 3600000 gives "01:00". The text parses back through parseTimeOfDay to the same
// whole second.
std::string formatDialogTime(uint32_t ms) {
  const uint32_t s = ms / 1000;
  char buf[32];
  if (s % 60 != 0)
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%02u:%02u", s / 3600, (s / 60) % 60);
  return buf;
}

// A tab, or a printable ASCII character from the space to '~'.
bool isUsableDelimiter(uint8_t d) { return d == '\t' || (d >= 0x20 && d <= 0x7E); }

// A tab is shown as the two characters \t, which delimiterTyped reads back. Zero gives an empty
// text, which delimiterTyped refuses.
std::string delimiterText(uint8_t d) {
  if (d == '\t') return "\\t";
  if (d == 0) return "";
  return std::string(1, char(d));
}

// Index k stands for decimals 10 - k, so ".0" is 9 and ".0000" is 6; index 0, "Default", stands
// for 0.
const std::vector<std::string>& decimalsChoices() {
  static const std::vector<std::string> c = {"Default", ".0", ".00", ".000", ".0000"};
  return c;
}

// ".00" matches at k = 2 and gives 8. "Default" and any unknown text give 0.
uint8_t decimalsFromText(const std::string& text) {
  const auto& c = decimalsChoices();
  for (size_t k = 1; k < c.size(); ++k)
    if (text == c[k]) return uint8_t(10 - k);
  return 0;
}

// The inverse of decimalsFromText: 7 gives index 3, ".000". The pointer refers to the static
// vector, so it stays valid after the call.
const char* decimalsText(uint8_t decimals) {
  if (decimals >= 6 && decimals <= 9) return decimalsChoices()[10 - decimals].c_str();
  return decimalsChoices()[0].c_str();
}

// snprintf cuts a long title at 511 characters. When `failed` is false the title still ends with a
// space.
std::string windowTitle(const std::string& configName, bool failed) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "Yarmic Time & Sales x64 ~ v%d.%d.%d ~ %s %s", 3, 0, 74, configName.c_str(),
                failed ? ": Failed!" : "");
  return buf;
}

namespace {

// A width: a whole number from 0 to kMaxWidth (blanks around it allowed).
bool widthFromText(const std::string& t, int32_t& w) {
  // At most two digits once the spaces are trimmed. "+5" or "5 5" fail, because digits stops
  // before the end of the text.
  size_t i = 0, end = t.size();
  while (i < end && t[i] == ' ') ++i;
  while (end > i && t[end - 1] == ' ') --end;
  if (i == end || end - i > 2) return false;
  const uint32_t v = digits(t, i);
  if (i != end || v > uint32_t(kMaxWidth)) return false;
  w = int32_t(v);
  return true;
}

// A path or list text taken whole, or a problem when its field cannot hold it.
template <size_t N>
void takeText(char (&field)[N], const std::string& text, const char* what, std::vector<std::string>& problems) {
  // On either problem the field keeps its earlier text and only a message is added. The length
  // limit leaves room for the terminator.
  if (text.size() > N - 1) {
    problems.push_back(std::string("the ") + what + " is " + std::to_string(text.size()) +
                       " characters long; its field holds " + std::to_string(N - 1));
    return;
  }
  const int c = controlCharacter(text.data(), text.size());
  if (c >= 0) {
    problems.push_back(std::string("the ") + what + " \"" + escapedText(text) + "\" holds the control character " +
                       byteText(c) + " (only a tab may be among its characters)");
    return;
  }
  setFieldText(field, text);
}

// The delimiter as typed: one printable ASCII character, or a tab ("\t" or the character itself).
bool delimiterTyped(const std::string& text, uint8_t& d) {
  // Accepts the two-character escape shown by delimiterText or a real tab; anything else must be a
  // single usable character.
  if (text == "\\t" || text == "\t") {
    d = '\t';
    return true;
  }
  if (text.size() != 1 || !isUsableDelimiter(uint8_t(text[0]))) return false;
  d = uint8_t(text[0]);
  return true;
}

}  // namespace

// Reads every control even after a problem. A field whose text is refused keeps its earlier value
// in `s`: takeText, readRunTime, the decimals check and widthFromText all leave it unchanged.
// Messages are appended to problemsOut, and the result is true only when none arose.
bool readDialog(DialogIO& dlg, SettingsBlock& s, std::vector<std::string>* problemsOut) {
  std::vector<std::string> problems;
  const std::string tape = dlg.text(ctl::kTape);
  // The placeholder that fillDialog shows for realtime is stored as an empty tape.
  takeText(s.tape, tape == "<Realtime>" ? std::string() : tape, "tape path", problems);
  takeText(s.symbols, dlg.text(ctl::kSymbols), "symbol list", problems);
  takeText(s.output, dlg.text(ctl::kOutput), "output path", problems);
  takeText(s.viewer, dlg.text(ctl::kViewer), "text viewer", problems);
  const std::string ids = dlg.text(ctl::kCategoryIds);
  const std::string idsProblem = categoryIdsProblem(ids);
  if (idsProblem.empty())
    takeText(s.categoryIds, ids, "category id list", problems);
  else
    problems.push_back("the " + idsProblem);
  // A valid start time is written back in its normal form, so "9.5" is shown as "09:05".
  std::string why = readRunTime(dlg.text(ctl::kStart), TimeRole::Start, s.startMs);
  if (why.empty())
    dlg.setText(ctl::kStart, formatDialogTime(s.startMs));
  else
    problems.push_back(why);
  // `before` counts the problems up to the start time, so the stop text is rewritten only when the
  // stop time itself parsed.
  const size_t before = problems.size();
  why = readRunTime(dlg.text(ctl::kStop), TimeRole::Stop, s.stopMs);
  if (!why.empty()) problems.push_back(why);
  // Keeps stop after start even when the stop text was refused: for example, start 3600000 and
  // stop 3600000 give stop 3610000. Near the end of the day the stop time is capped at kDayMs.
  if (s.startMs >= s.stopMs) s.stopMs = s.startMs + 10000 < kDayMs ? s.startMs + 10000 : kDayMs;
  if (problems.size() == before) dlg.setText(ctl::kStop, formatDialogTime(s.stopMs));
  const std::string delimiter = dlg.text(ctl::kDelimiter);
  uint8_t d = 0;
  if (delimiterTyped(delimiter, d))
    s.delimiter = d;
  else
    problems.push_back("the delimiter \"" + escapedText(delimiter) +
                       "\" is not one printable ASCII character or \\t (a tab)");
  const std::string decimals = dlg.text(ctl::kDecimals);
  // An empty decimals text counts as Default and gives 0.
  bool known = decimals.empty();
  for (const std::string& c : decimalsChoices()) known = known || decimals == c;
  if (known)
    s.decimals = decimalsFromText(decimals);
  else
    problems.push_back("decimals \"" + decimals + "\" is none of Default, .0, .00, .000, .0000");
  const std::pair<int, int32_t*> widths[] = {{ctl::kPriceWidth, &s.priceWidth}, {ctl::kSizeWidth, &s.sizeWidth}};
  for (const auto& [control, field] : widths) {
    const std::string text = dlg.text(control);
    if (!widthFromText(text, *field))
      problems.push_back(std::string(control == ctl::kPriceWidth ? "price" : "size") + " width \"" + text +
                         "\" is not a whole number from 0 to " + std::to_string(kMaxWidth));
  }
  s.useStates = dlg.checked(ctl::kUseStates) ? 1 : 0;
  s.autoStart = dlg.checked(ctl::kAutoStart) ? 1 : 0;
  s.autoClose = dlg.checked(ctl::kAutoClose) ? 1 : 0;
  s.exchangeTime = dlg.checked(ctl::kExchangeTime) ? 1 : 0;
  // Each box sets or clears only its own bit, so bits that have no box keep the value they had in
  // `s`.
  for (const FlagBox& b : flagBoxes()) {
    uint32_t& w = flagWord(s, b.word);
    if (dlg.checked(b.control))
      w |= b.bit;
    else
      w &= ~b.bit;
  }
  // Resetting these bytes lets a block read from the dialog pass blockProblem's byte checks.
  s.reserved = 0;
  s.layout = 1;
  if (problemsOut != nullptr) problemsOut->insert(problemsOut->end(), problems.begin(), problems.end());
  return problems.empty();
}

void showSubOptions(DialogIO& dlg, int box) {
  const bool on = dlg.checked(box);
  // Walks box+1, box+2 and onward while the control exists, so a box's sub-options must take the
  // consecutive ids right after it. The first missing id ends the walk.
  for (int id = box + 1; dlg.exists(id); ++id) {
    dlg.enable(id, on);
    dlg.show(id, on);
  }
}

// The inverse of readDialog. Sub-option visibility is updated last, after every check box has its
// state, because showSubOptions reads the boxes' checked state.
void fillDialog(DialogIO& dlg, const SettingsBlock& s) {
  const std::string tape = fieldText(s.tape);
  dlg.setText(ctl::kTape, tape.empty() ? "<Realtime>" : tape);
  dlg.setText(ctl::kSymbols, fieldText(s.symbols));
  dlg.setText(ctl::kOutput, fieldText(s.output));
  dlg.setText(ctl::kViewer, fieldText(s.viewer));
  dlg.setText(ctl::kCategoryIds, fieldText(s.categoryIds));
  dlg.setText(ctl::kStart, formatDialogTime(s.startMs));
  dlg.setText(ctl::kStop, formatDialogTime(s.stopMs));
  dlg.setText(ctl::kDelimiter, delimiterText(s.delimiter));
  dlg.setText(ctl::kDecimals, decimalsText(s.decimals));
  dlg.setText(ctl::kPriceWidth, std::to_string(s.priceWidth));
  dlg.setText(ctl::kSizeWidth, std::to_string(s.sizeWidth));
  dlg.setChecked(ctl::kUseStates, s.useStates != 0);
  dlg.setChecked(ctl::kAutoStart, s.autoStart != 0);
  dlg.setChecked(ctl::kAutoClose, s.autoClose != 0);
  dlg.setChecked(ctl::kExchangeTime, s.exchangeTime != 0);
  for (const FlagBox& b : flagBoxes()) dlg.setChecked(b.control, (flagWord(s, b.word) & b.bit) != 0);
  for (int box : ctl::kKindBoxes) showSubOptions(dlg, box);
}

// Keeps references to `files` and `store`, which must outlive this object. The work folder is
// stored as given, and path() joins the name to it directly.
ConfigFiles::ConfigFiles(FileOps& files, SettingsStore& store, std::string workFolder)
    : files_(files), store_(store), work_(std::move(workFolder)) {}

// A single name inside the work folder: no path separators, no drive colon, no control characters,
// not "." or "..", and shorter than kMaxPath.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name.size() >= ConfigFiles::kMaxPath || name == "." || name == "..") return false;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Reads at most kMaxPath bytes and cuts the value at its first zero byte. `stored` receives the
// text even when it is ignored. An ignored name leaves name_ unchanged; only Taken replaces it.
ConfigFiles::StoredName ConfigFiles::readStore(std::string* stored) {
  std::string v;
  if (!store_.read(kStoreKey, kStoreValue, v, kMaxPath)) return StoredName::Absent;
  const size_t nul = v.find('\0');
  if (nul != std::string::npos) v.resize(nul);
  if (stored != nullptr) *stored = v;
  if (v.empty()) return StoredName::Absent;
  if (!isPlainFileName(v)) return StoredName::Ignored;
  name_ = v;
  return StoredName::Taken;
}

bool ConfigFiles::setName(const std::string& name) {
  if (!isPlainFileName(name)) return false;
  name_ = name;
  return true;
}

// Empty when no name is set or when the joined path would reach kMaxPath; load reports that case
// as damaged.
std::string ConfigFiles::path() const {
  if (work_.size() + name_.size() >= kMaxPath || name_.empty()) return {};
  return work_ + name_;
}

// failed_ is set first and cleared only by a valid load. Missing leaves both failed_ set and
// damagedPath_ unchanged. A damaged result records fullPath() in damagedPath_, which save and
// saveReplacingDamaged compare with path().
ConfigFiles::Loaded ConfigFiles::load(SettingsBlock& current, std::string* why, bool storeName) {
  failed_ = true;
  const std::string p = path();
  auto damaged = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    damagedPath_ = fullPath();
    return Loaded::Damaged;
  };
  if (p.empty()) return damaged("its path would be longer than " + std::to_string(kMaxPath - 1) + " characters");
  if (!files_.exists(p)) return Loaded::Missing;
  if (!files_.isFile(p)) return damaged("it is not a regular file");
  std::string bytes;
  // One byte more than a configuration holds: a longer file is not one.
  if (!files_.readFile(p, bytes, 4 + sizeof(SettingsBlock) + 1)) return damaged("it cannot be read");
  std::string problem;
  if (!parseConfig(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), current, &problem))
    return damaged(problem);
  failed_ = false;
  if (damagedPath_ == p) damagedPath_.clear();
  // The name is stored only after a valid load.
  if (storeName) store_.write(kStoreKey, kStoreValue, name_);  // failures are ignored
  return Loaded::Valid;
}

// Checks a sanitized copy. It refuses an empty path, a block that blockProblem rejects, and the
// recorded damaged path, which only saveReplacingDamaged may replace. writeFileReplace leaves the
// old file in place when writing fails, and failed_ stays set on every refusal.
bool ConfigFiles::save(const SettingsBlock& s) {
  failed_ = true;
  SettingsBlock copy = s;
  sanitize(copy);
  const std::string p = path();
  // Never a block that would not load again.
  if (p.empty() || !blockProblem(copy).empty() || p == damagedPath_) return false;
  const std::vector<uint8_t> bytes = serializeConfig(copy);
  if (!files_.writeFileReplace(p, bytes.data(), bytes.size())) return false;
  failed_ = false;
  return true;
}

// Only when path() is the damaged one is the block checked first, so the damaged file is never
// moved aside for a block that save would then refuse. When that file has already gone, the record
// is simply cleared. keptAs is written only when a file was moved. save then sanitizes and checks
// the block again.
bool ConfigFiles::saveReplacingDamaged(const SettingsBlock& s, std::string* keptAs) {
  const std::string p = path();
  if (!p.empty() && p == damagedPath_) {
    SettingsBlock copy = s;
    sanitize(copy);
    failed_ = true;
    if (!blockProblem(copy).empty()) return false;
    // The damaged file is kept beside it; when it cannot be moved, nothing is written.
    if (files_.exists(p)) {
      const std::string kept = setAside(files_, p);
      if (kept.empty()) return false;
      if (keptAs != nullptr) *keptAs = kept;
    }
    damagedPath_.clear();
  }
  return save(s);
}

// Tries path.bad, then path.bad.1 up to path.bad.9999, skipping names already in use. Returns the
// name the file was moved to, or an empty text when it was not moved.
std::string setAside(FileOps& files, const std::string& path) {
  // Enough tries for any folder a person keeps; the names are looked at in order.
  constexpr int kMaxTries = 10000;
  for (int n = 0; n < kMaxTries; ++n) {
    const std::string to = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
    if (files.exists(to)) continue;
    if (files.moveNoReplace(path, to)) return to;
    // Taken in the meantime (another run set one aside): the next name; else it cannot be moved.
    if (!files.exists(to)) return {};
  }
  return {};
}

}  // namespace tas
