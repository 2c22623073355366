// Report records of the time-and-sales program: one delimited text line per selected record
// (trade "TD", exchange quote "EQ" or "RB"/"RA" and "BB"/"BA" or "MQ", market-maker quote "MQ" or
// "MB"/"MA", category "CT"), and the header lines that name the columns.
//
// A line is the kind, the common symbol header, the kind's fields, the option trailer (not on
// market-maker lines) and CR LF; every field is followed by the delimiter. The same routines write
// the header labels and the data, so a label is written exactly when its field is. Lines are built
// in a bounded buffer: a line that would pass 8 KB is cut (and still ends with CR LF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TasSettings.h"
#include "TasSymbols.h"
#include "YarmicAPI.h"

namespace tas {

// The decoder functions the report needs (the loader's table, or stand-ins in tests).
struct DecoderApi {
  YarmicPriceFormat priceFormat = nullptr;
  YarmicPriceConvert priceConvert = nullptr;
  YarmicGetDefinedString definedString = nullptr;
  YarmicStateGetExgQuotes stateGetExgQuotes = nullptr;
};

// Tapes named ".qv3" carry the microsecond extension; ".qv2" tapes print exchange milliseconds.
enum class TapeKind : uint8_t { Unknown, Qv2, Qv3 };
// The kind of a tape path by its extension (letter case ignored).
TapeKind tapeKindOf(const std::string& path);

// Which message types a run reports (by QvMSG_ value).
struct EnableTable {
  bool exgQuote = false, mmQuote = false, trade = false, category = false;
  bool enabled(uint32_t messageType) const;
};

class ReportFormatter {
 public:
  static constexpr size_t kLineLimit = 8192;
  static constexpr size_t kCategoryLimit = 3840;

  // `categories` may be null (every category id is reported).
  ReportFormatter(const DecoderApi& api, const SettingsBlock& settings, TapeKind kind,
                  const CategoryTable* categories = nullptr);

  void setTapeKind(TapeKind kind) { kind_ = kind; }
  TapeKind tapeKind() const { return kind_; }

  // The header lines of the run and the record kinds it reports.
  std::string header();
  EnableTable enableTable() const;

  // Formats one message into `out` (cleared first): zero or more whole lines. Returns the number
  // of lines. Messages of kinds the settings do not select give none.
  size_t format(const YarmicSystem& sys, const YarmicMessage& m, std::string& out);

  // Single formatters (also used by the tests).
  std::string price(int32_t value, uint8_t type, int width) const;
  std::string signedChange(int32_t value, uint8_t type, int width) const;
  std::string integer(int64_t value, int width) const;
  std::string sequence(uint32_t value) const;
  std::string hex(uint32_t value, int width) const;
  std::string doubleText(double value) const;
  std::string symbolText(const YarmicMessage& m, bool newerStyle) const;
  std::string osiText(const YarmicMessage& m) const;
  void setNewerStyle(bool newer) { newer_ = newer; }

 private:
  enum class Mode : uint8_t { Data, Labels };

  // The line being built: a bounded buffer that keeps room for the CR LF.
  struct Line {
    char buf[kLineLimit];
    size_t n = 0;
    void add(const char* p, size_t k);
    void add(const std::string& s) { add(s.data(), s.size()); }
    void add(char c) { add(&c, 1); }
  };

  // A field: its label (Labels mode) or its value (Data mode), then the delimiter.
  template <class F>
  void field(const char* label, F&& value) {
    if (mode_ == Mode::Labels)
      line_.add(label, std::char_traits<char>::length(label));
    else
      value();
    line_.add(d_);
  }
  void put(const std::string& s) { line_.add(s); }
  void beginLine(const char* kind);
  void endLine(bool trailer);
  void commonHeader();
  void optionTrailer();
  void trailerLabels();
  void tradeLine();
  void quoteLines();
  void mmLines();
  void categoryLine();
  void categoryField(const QvCategoryField& f);
  std::string priceOpt(int32_t value, uint8_t type, int width, bool blankZero) const;
  std::string integerOpt(int64_t value, int width, bool blankZero) const;
  std::string signedInteger(int32_t value, int width) const;
  std::string dateText(const QvDate& d) const;
  std::string timeText(const QvTime& t, bool ms) const;
  std::string exchange(uint32_t exg) const;
  std::string tradeCondition(uint32_t c) const;
  std::string quoteCondition(uint32_t c) const;
  std::string definedText(int table, uint32_t id) const;
  std::string microTime(uint64_t micros, bool present) const;
  std::string blank(int width) const;
  int w(int width) const { return compact_ ? 0 : width; }
  bool g(uint32_t bit) const { return (gf_ & bit) != 0; }

  DecoderApi api_;
  SettingsBlock s_;
  TapeKind kind_;
  const CategoryTable* categories_;
  uint32_t gf_;
  bool compact_;
  bool newer_ = false;
  char d_;

  // The record being formatted (Data mode) and where its lines go.
  Mode mode_ = Mode::Data;
  const YarmicSystem* sys_ = nullptr;
  const YarmicMessage* msg_ = nullptr;
  std::string* out_ = nullptr;
  size_t lines_ = 0;
  bool mmLine_ = false;
  bool trailerLabelsHere_ = false;
  Line line_;
};

// "%d.%d%cB" of a byte count: tenths of K, M, G, T, P, then '?'.
std::string byteDisplay(uint64_t bytes);

}  // namespace tas
