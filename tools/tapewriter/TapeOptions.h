// Option sessions for the test-tape writer: option roots and contracts with series chains,
// special settlements, contract units, date-and-strike codes and expiration cycles; the category
// layouts and messages the option reports read (1 contract, 2 root, 16 closing price, 29 closing
// quote, 67 open interest, 70 notice texts); the spin control items (types 1 and 2) that make the
// decoder spin by itself; channel time extensions for ".qv2" (milliseconds) and ".qv3"
// (microseconds, Yarmic3Ext) tapes.
//
//   tapetest::OptionTapeSpec spec;                     // format 0x20001: codes "A " + expiration, strike
//   spec.header.formatVersion = 0x10014;               // older formats: strike letters ("AB")
//   spec.exchanges = {{1, "XNYS|New York Stock Exchange"}};
//   tapetest::OptionTapeWriter t(out, spec);          // header, sync, strings, category layouts, channel 1
//   t.equity(1, 0, "eABC");
//   tapetest::OptionRoot r{4, 0, "oABC", "eABC", 1, "ABC|ABC1*"};
//   t.contract(r, {0, 'A', 'B', day, 12500});          // named definition (+ category 1)
//   t.rootCategory(r);                                 // category 2 at option index 1023
//   t.spinRequest(true, 4);                            // the decoder's own spin (spin id 0)
//   t.closingQuote(r, 0, day - 1, 125, 130, 57600);
//   t.advanceMs(60000);
//   t.close();
//
// Every message is written with all its header fields (listed exchange, symbol, option index,
// session), so messages can follow each other in any order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TapeMessages.h"
#include "TapeSymbols.h"
#include "TapeWriter.h"

namespace tapetest {

// Category ids and layouts.
constexpr uint32_t kCategoryContract = 1;       // 0 expiration (date), 1 strike, 2 estimate (prices), 3 age, 4 match
constexpr uint32_t kCategoryRoot = 2;           // 0 underlying (text), 1 its exchange (string id of table 3),
                                                // 2 symbol reference, 3 chain, 4 settlement (texts), 5 unit,
                                                // 6 spare, 7 cycle, 8 strike-code mask
constexpr uint32_t kCategoryLastPrice = 16;     // 0 price, 1 high, 2 low, 3 volume, 4 closing flag
constexpr uint32_t kCategoryClosingQuote = 29;  // 0 bid, 1 ask (32-bit hundredths), 2 time
constexpr uint32_t kCategoryOpenInterest = 67;  // 0 open interest
constexpr uint32_t kCategoryNotice = 70;        // 0 count, 1 code, 2 flag, 3-5 texts
constexpr uint32_t kRootLevelOption = 1023;

CategoryDef contractCategory();
CategoryDef rootCategory();
CategoryDef lastPriceCategory();
CategoryDef closingQuoteCategory();
CategoryDef openInterestCategory();
CategoryDef noticeCategory();

struct OptionRoot {
  uint32_t listed = 4;              // listed exchange of the root
  uint32_t index = 0;               // symbol index of the root
  std::string name;                 // "oABC": the class letter, then the series root
  std::string underlying;           // the equity's name ("" for none)
  uint32_t underlyingExchange = 0;  // where the equity is listed (and its exchange string id)
  std::string chain;                // series chain, items separated by '|'
  std::string settle;               // special settlement ("" for standard)
  uint32_t unit = 100;
  uint32_t cycle = 1;
};

struct OptionContract {
  uint32_t option = 0;            // option index within the root
  char month = 'A';               // expiration code: 'A' to 'L' calls, 'M' to 'X' puts
  char strikeLetter = 'A';        // strike code (formats up to 0x10014; later ones have ' ')
  uint32_t expiration = 0;        // day number
  int32_t strike = 0;             // thousandths
  int32_t estimate = 0;           // thousandths (category 1 field 2 when non-zero)
  std::optional<uint32_t> age;    // category 1 field 3
  std::optional<uint32_t> match;  // category 1 field 4
};

// The three kinds of tape files, named by the last character of the file name. ".qv1" tapes
// are of format 0x10014 (contracts carry strike letters, expirations and strikes come by category
// 1); ".qv2" and ".qv3" tapes are of format 0x20001 (contracts carry expiration and strike, their
// strike code is blank) and give channel 1 a time extension: milliseconds (".qv2"), microseconds
// with Yarmic3Ext (".qv3").
struct TapeKind {
  char digit = '1';
  uint32_t formatVersion = 0x10014;
  uint32_t timeExtension = 0;
};
inline constexpr TapeKind kTapeKinds[] = {{'1', 0x10014, 0}, {'2', 0x20001, 1}, {'3', 0x20001, 2}};
// The kind of digit '1', '2' or '3' (std::invalid_argument for any other).
const TapeKind& tapeKind(char digit);
// The kind named by a tape file name's last character (".qv1", ".qv2", ".qv3"), or null.
const TapeKind* tapeKindOfFileName(const std::string& path);

struct OptionTapeSpec {
  HeaderSpec header;
  // Defined strings of table 3 (listed exchanges): string id and text ("XNYS|New York ...").
  std::vector<std::pair<uint32_t, std::string>> exchanges;
  // Time extension of channel 1 (formats 0x20000 and later): 0 none, 1 milliseconds (".qv2"),
  // 2 microseconds (".qv3", messages carry Yarmic3Ext).
  uint32_t timeExtension = 0;
};

// The set-up of a channel with a time extension of the given kind (1 to 4) and its time tables.
SetUpSpec timeExtensionSetUp(uint32_t kind);

// The sub-second part of exchange time stamps on a channel with a time extension, written after a
// trade or quote body: it mirrors the decoder's per-slot running values.
class SubSecondWriter {
 public:
  explicit SubSecondWriter(uint32_t kind) : kind_(kind) {}
  // `second`: the channel's running time value (seconds of the day); `fraction`: milliseconds
  // (kind 1) or microseconds (kinds 2 to 4) within that second; `slot`: the time slot of the
  // symbol's first character (0 without a time-slot table).
  void write(MessageWriter& m, uint32_t second, uint32_t fraction, uint32_t slot = 0);

 private:
  struct Slot {
    uint32_t last = 0;
    uint32_t sub[60] = {};
  };
  uint32_t kind_;
  Slot slots_[4];
};

// The writer's record of an option session: every definition, category, trade, spin item and
// clock move, in the order the decoder delivers them, with the decoder clock at that moment.
// TapeOptionReports.h works out from it what the option library's reports must say.
struct OptionEvent {
  enum class Kind : uint8_t {
    Clock,         // a clock report: msOfDay, interval (1 clock, 2 second, 3 minute, 4 hour)
    Equity,        // listed, index, name
    Contract,      // root, contract
    RootCategory,  // root
    LastPrice,     // listed, index, price, priceType, sessionDay, closingFlag
    ClosingQuote,  // root, option, sessionDay, bid, ask, seconds
    OpenInterest,  // root, option, sessionDay, openInterest
    Notice,        // listed, index, sessionDay
    Trade,         // listed, index, option, price, priceType, second, fraction
    SpinRequest,   // options, exchange
    SymbolCounts,  // options, exchange (the spin exchange), target, count
  };
  Kind kind = Kind::Clock;
  uint32_t msOfDay = 0;
  uint32_t interval = 0;
  uint32_t listed = 0, index = 0;
  std::optional<uint32_t> option;
  std::string name;
  OptionRoot root;
  OptionContract contract;
  int32_t price = 0;
  uint32_t priceType = 0;
  uint32_t sessionDay = 0;
  bool closingFlag = false;
  int32_t bid = 0, ask = 0;
  std::optional<uint32_t> seconds;
  int32_t openInterest = 0;
  uint32_t second = 0, fraction = 0;
  bool options = false;
  uint32_t exchange = 0, target = 0, count = 0;
};

struct OptionSessionLog {
  uint32_t formatVersion = 0;
  uint32_t timeExtension = 0;
  uint32_t tapeDate = 0;
  std::vector<std::pair<uint32_t, std::string>> exchanges;  // defined strings of table 3
  std::vector<OptionEvent> events;
  bool closed = false;  // the file was closed (the run completes at its end)

  // The first trade of the equity named `name` (std::out_of_range when there is none).
  size_t firstTradeOf(const std::string& name) const;
};

class OptionTapeWriter {
 public:
  OptionTapeWriter(ByteSink& out, const OptionTapeSpec& spec);

  TapeWriter& tape() { return w_; }
  MessageWriter& messages() { return m_; }
  uint32_t formatVersion() const { return spec_.header.formatVersion; }
  uint32_t tapeDate() const { return spec_.header.tapeDate; }
  // What was written so far.
  const OptionSessionLog& log() const { return log_; }

  // Symbol definition of an equity.
  void equity(uint32_t listed, uint32_t index, const std::string& name);
  // Definition of an option contract of a root (named, so it also defines the root); on formats
  // up to 0x10014 followed by category 1 with expiration and strike, on later formats by category
  // 1 only for an estimate, age or match.
  void contract(const OptionRoot& r, const OptionContract& c);
  // Category 2 at option index 1023: underlying, its exchange, chain, settlement, unit, cycle.
  void rootCategory(const OptionRoot& r);
  // Category 16 of a symbol with the closing flag (field 4) set.
  void lastPrice(uint32_t listed, uint32_t index, int32_t price, uint32_t priceType, uint32_t sessionDay,
                 bool closingFlag = true);
  // Category 29 of a contract: bid, ask, and the time in seconds of the day (none: no field 2).
  void closingQuote(const OptionRoot& r, uint32_t option, uint32_t sessionDay, int32_t bid, int32_t ask,
                    std::optional<uint32_t> seconds);
  // Category 67 of a contract.
  void openInterest(const OptionRoot& r, uint32_t option, uint32_t sessionDay, int32_t openInterest);
  // Category 70 of a symbol: texts in fields 3 to 5.
  void notice(uint32_t listed, uint32_t index, uint32_t sessionDay, const std::string& a, const std::string& b,
              const std::string& c);
  // A trade of a symbol (option contracts: `option`) at running second `second`; on channels with
  // a time extension `fraction` is its sub-second part.
  void trade(uint32_t listed, uint32_t index, std::optional<uint32_t> option, uint32_t second, int32_t price,
             uint32_t size, uint32_t fraction = 0);

  // Control items (written in a control frame of their own, after the messages so far).
  void symbolCounts(bool options, uint32_t spinExchange, uint32_t targetExchange, uint32_t count);
  void spinRequest(bool options, uint32_t exchange);

  // Writes the messages so far as a channel-1 frame.
  void flush();
  void advanceMs(uint32_t ms);
  void setClockMs(uint32_t msOfDay);
  // Flushes, optionally ends the tape day, and closes the file with its short block.
  void close(bool endOfDay = true);

 private:
  void categoryMessage(uint32_t listed, uint32_t index, std::optional<uint32_t> option, uint32_t sessionDay,
                       const CategoryMsg& c);
  void control(const ControlPayload& c);
  OptionEvent& note(OptionEvent::Kind kind);
  void noteClocks();

  OptionTapeSpec spec_;
  TapeWriter w_;
  MessageWriter m_;
  SubSecondWriter sub_;
  std::optional<uint32_t> runningSecond_;
  OptionSessionLog log_;
  size_t clocksSeen_ = 0;  // recorded frame events already looked at for clock reports
};

// The sample option session, session date 2024-03-15, of any tape kind (on ".qv1" tapes the
// contracts carry strike letters, on ".qv2" and ".qv3" tapes a blank strike code, and trades
// carry milliseconds or microseconds): two chains, "ABC|ABC1*" on exchange 1 ("XNYS|...") with
// underlying eABC, its second series with the special settlement "eABC*150+$25.50", and "XYZ"
// without underlying exchange; contracts oABC AB (call) and MB (put) at 12.50, AC at 12.05,
// oABC1 AD at 12, oXYZ AA at 5 (2024-04-19), and for 2024-04-19 oABC BF (call, age 2, match 1)
// and NG (put, age 0) at an estimated strike of 13 (strike 0) and BH at 13.50. A trade of eABC at
// 150.25, the decoder's own spin of the options, eABC's closing price 150.25 (category 16),
// closing quotes of the sessions before (category 29) and open interest (category 67) for AB,
// AC, AD and NG; 15 minutes later a trade of the marker symbol eMARK, then a contract oABC AE at
// 11 defined and traded; then the clock reaches 10:00. Returns the writer's record of it.
struct SampleOptionSession {
  char kind = '1';              // the tape kind (kTapeKinds)
  uint32_t startMs = 34200000;  // 09:30
  bool hourChange = true;       // the clock reaches 10:00 (a new hour after the start)
  bool endOfDay = true;
};
OptionSessionLog writeSampleOptionSession(ByteSink& out, const SampleOptionSession& o = {});
// The marker symbol of the sample session: a client asks for its reports at its trade.
inline constexpr const char* kSampleMarker = "eMARK";

}  // namespace tapetest
