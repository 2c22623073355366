/*
 * Turns decoded tape messages into the report's delimited text lines, each ending in CR LF.
 * format() takes one message and, by its type and the settings, calls tradeLine, quoteLines,
 * mmLines or categoryLine; each builds its lines in the fixed buffer line_ (beginLine puts the
 * kind and the common header columns, endLine adds the option trailer and hands the line to out_).
 * header() calls the same builders in Labels mode with no message, so label lines and data lines
 * list their columns in the same order. out_, msg_, sys_, mode_, mmLine_ and lines_ are set only
 * for the length of one header() or format() call, and the pointers are null again afterwards.
 */
#include "TasReport.h"

#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tas {

namespace {

// The format attribute lets the compiler check each call's arguments against its printf-style
// string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  // Output longer than 255 characters is cut to its first 255 (the buffer keeps one byte for the
  // NUL); an encoding error (n < 0) yields an empty string.
  const int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// Only text holding a '.' is touched, so integers keep their zeros: "152.500" becomes "152.5",
// "150.000" becomes "150", and "1500" stays as it is.
void stripTrailingZeros(std::string& t) {
  if (t.find('.') == std::string::npos) return;
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
}

// Only `s` is folded to lower case, so `tail` must be given in lower case: "TAPE.QV3" matches
// ".qv3".
bool endsWithNoCase(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// A missing string reads as "", so callers can format it without a null check.
const char* textOf(const QvString* s) { return s != nullptr ? s->String : ""; }

}  // namespace

// A tape's kind is decided by its file name's extension alone, in any letter case; any other
// ending gives Unknown.
TapeKind tapeKindOf(const std::string& path) {
  if (endsWithNoCase(path, ".qv3")) return TapeKind::Qv3;
  if (endsWithNoCase(path, ".qv2")) return TapeKind::Qv2;
  return TapeKind::Unknown;
}

// Message types other than the four listed are never enabled.
bool EnableTable::enabled(uint32_t t) const {
  switch (t) {
    case QvMSG_EXGQUOTE:
      return exgQuote;
    case QvMSG_MMQUOTE:
      return mmQuote;
    case QvMSG_TRADE:
      return trade;
    case QvMSG_CATEGORY:
      return category;
    default:
      return false;
  }
}

void ReportFormatter::Line::add(const char* p, size_t k) {
  // Two bytes are always kept free, so endLine can append CR LF without a check; text past that
  // point is dropped, not wrapped.
  constexpr size_t cap = kLineLimit - 2;  // room for CR LF
  if (n >= cap) return;
  // Clips the copy to the room left: with n three bytes below cap, a 10-byte add copies 3 bytes
  // and later adds copy nothing.
  if (k > cap - n) k = cap - n;
  std::memcpy(buf + n, p, k);
  n += k;
}

ReportFormatter::ReportFormatter(const DecoderApi& api, const SettingsBlock& settings, TapeKind kind,
                                 const CategoryTable* categories)
    : api_(api), s_(settings), kind_(kind), categories_(categories) {
  // gf_, compact_ and d_ are read only after sanitize, so they see the sanitized settings.
  sanitize(s_);
  gf_ = s_.generalFlags;
  compact_ = g(gf::kCompact);
  d_ = char(s_.delimiter);
}

EnableTable ReportFormatter::enableTable() const {
  EnableTable e;
  e.trade = g(gf::kTrades);
  // Exchange-quote messages are wanted when either regional lines or best-bid-and-offer lines are
  // on.
  e.exgQuote = g(gf::kRegional) || g(gf::kBbo);
  e.mmQuote = g(gf::kMmQuotes);
  e.category = g(gf::kCategories);
  return e;
}

// ---- single formatters ----------------------------------------------------------------------

std::string ReportFormatter::blank(int width) const { return std::string(size_t(w(width)), ' '); }

std::string ReportFormatter::priceOpt(int32_t value, uint8_t type, int width, bool blankZero) const {
  // Zero becomes blanks only when the caller asks; signedChange and category fields pass false so
  // that a zero still shows its digits.
  if (value == 0 && blankZero) return blank(width);
  // With a decimals setting and a converter, the price is first converted to that many decimals
  // and formatted with the converted type.
  if (s_.decimals != 0 && api_.priceConvert != nullptr) {
    value = api_.priceConvert(value, type, s_.decimals);
    type = s_.decimals;
  }
  char buf[128];
  // Without a price formatter the text stays empty; the last byte is forced to NUL whatever the
  // formatter wrote.
  buf[0] = '\0';
  if (api_.priceFormat != nullptr) api_.priceFormat(buf, value, type, w(width), false);
  buf[sizeof buf - 1] = '\0';
  std::string t(buf);
  if (g(gf::kNoTrailingZeros)) stripTrailingZeros(t);
  return t;
}

std::string ReportFormatter::price(int32_t value, uint8_t type, int width) const {
  return priceOpt(value, type, width, g(gf::kBlankIfZero));
}

std::string ReportFormatter::signedChange(int32_t value, uint8_t type, int width) const {
  if (value == 0 && g(gf::kBlankIfZero)) return blank(width);
  // The magnitude is taken in 64 bits because negating INT32_MIN overflows in 32 bits; it is then
  // clamped to INT32_MAX for priceOpt.
  const int64_t mag64 = value < 0 ? -int64_t(value) : int64_t(value);
  const int32_t mag = mag64 > INT32_MAX ? INT32_MAX : int32_t(mag64);
  // The digits get one column less than the field, leaving a place for the sign.
  const std::string digits = priceOpt(mag, type, width > 0 ? width - 1 : 0, false);
  const char sign = value < 0 ? '-' : '+';
  if (compact_) return value == 0 ? digits : sign + digits;
  // Non-compact: the sign goes just left of the first digit, so it moves with the number. If the
  // digits come back as "  25", t is "   25" and a negative value gives "  -25"; zero keeps its
  // leading blank and gets no sign.
  std::string t = " " + digits;
  if (value != 0) {
    size_t k = 1;
    while (k < t.size() && t[k] == ' ') ++k;
    t[k - 1] = sign;
  }
  return t;
}

std::string ReportFormatter::integerOpt(int64_t value, int width, bool blankZero) const {
  if (value == 0 && blankZero) return blank(width);
  return fmt("%*" PRId64, w(width), value);
}

std::string ReportFormatter::integer(int64_t value, int width) const {
  return integerOpt(value, width, g(gf::kBlankIfZero));
}

std::string ReportFormatter::signedInteger(int32_t value, int width) const {
  if (value == 0 && g(gf::kBlankIfZero)) return blank(width);
  // Same layout as signedChange, on plain integers; the 64-bit magnitude keeps INT32_MIN from
  // overflowing.
  const int64_t mag = value < 0 ? -int64_t(value) : int64_t(value);
  const std::string digits = integerOpt(mag, width > 0 ? width - 1 : 0, false);
  const char sign = value < 0 ? '-' : '+';
  if (compact_) return value == 0 ? digits : sign + digits;
  std::string t = " " + digits;
  if (value != 0) {
    size_t k = 1;
    while (k < t.size() && t[k] == ' ') ++k;
    t[k - 1] = sign;
  }
  return t;
}

std::string ReportFormatter::sequence(uint32_t value) const {
  if (value == 0 && g(gf::kBlankIfZero)) return blank(10);
  return fmt("%*u", w(10), value);
}

// The hex digits are zero-padded after "0x", so they are never blank-padded.
std::string ReportFormatter::hex(uint32_t value, int width) const { return fmt("0x%0*x", w(width), value); }

std::string ReportFormatter::doubleText(double value) const {
  // Decimals from 1 to 10 give 10 minus that many digits (4 decimals give 6 digits); any other
  // setting gives 4.
  const int digits = (s_.decimals >= 1 && s_.decimals <= 10) ? 10 - s_.decimals : 4;
  std::string t = fmt("%.*f", digits, value);
  if (g(gf::kNoTrailingZeros)) stripTrailingZeros(t);
  return t;
}

std::string ReportFormatter::definedText(int table, uint32_t id) const {
  // Only the text before the first '|' is shown ("abc|def" shows "abc"); an unknown id or no
  // lookup function gives an empty column.
  const char* t = api_.definedString != nullptr ? api_.definedString(table, int(id)) : nullptr;
  if (t == nullptr) return {};
  const char* bar = std::strchr(t, '|');
  return bar != nullptr ? std::string(t, size_t(bar - t)) : std::string(t);
}

std::string ReportFormatter::exchange(uint32_t exg) const {
  if (g(gf::kTextExg)) return definedText(QvST_EXCHANGE, exg);
  return integer(exg, 2);
}

std::string ReportFormatter::tradeCondition(uint32_t c) const {
  // With text conditions on, condition 0 leaves the column empty instead of looking it up.
  if (g(gf::kTextConditions)) return c == 0 ? std::string() : definedText(QvST_TRADECONDITION, c);
  return integer(c, 2);
}

std::string ReportFormatter::quoteCondition(uint32_t c) const {
  if (g(gf::kTextConditions)) return definedText(QvST_QUOTECONDITION, c);
  return integer(c, 2);
}

std::string ReportFormatter::dateText(const QvDate& d) const {
  return fmt("%02d/%02d/%d", int(d.Month), int(d.Day), int(d.Year));
}

std::string ReportFormatter::timeText(const QvTime& t, bool ms) const {
  if (ms) return fmt("%02d:%02d:%02d.%03d", int(t.Hour), int(t.Minute), int(t.Second), int(t.Millisecond));
  return fmt("%02d:%02d:%02d", int(t.Hour), int(t.Minute), int(t.Second));
}

std::string ReportFormatter::microTime(uint64_t us, bool present) const {
  // 15 blanks keep the column as wide as HH:MM:SS.ffffff when the extension holding the time is
  // missing.
  if (!present) return blank(15);
  if (g(gf::kRawMicros)) return fmt("%" PRIu64, us);
  // Microseconds of the day become HH:MM:SS.ffffff: 34200123456 gives 34200 seconds and prints
  // 09:30:00.123456; hours are not wrapped at 24.
  const uint64_t s = us / 1000000u;
  return fmt("%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%06" PRIu64, s / 3600, (s / 60) % 60, s % 60, us % 1000000u);
}

namespace {

// Thousandths as "%0.3f", or fewer decimals when they are zeros ("150", "152.5", "152.25").
std::string strikeText(int32_t strike) {
  // Widened to 64 bits so that negating INT32_MIN cannot overflow; the sign is printed apart from
  // the magnitude.
  const int64_t v = strike;
  const uint64_t a = uint64_t(v < 0 ? -v : v);
  const char* sign = v < 0 ? "-" : "";
  // The strike is in thousandths: 150000 gives "150", 152500 gives "152.5", 152250 gives "152.25"
  // and 152125 gives "152.125".
  const uint64_t whole = a / 1000, frac = a % 1000;
  char buf[48];
  if (frac == 0)
    std::snprintf(buf, sizeof buf, "%s%" PRIu64, sign, whole);
  else if (frac % 100 == 0)
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%01" PRIu64, sign, whole, frac / 100);
  else if (frac % 10 == 0)
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%02" PRIu64, sign, whole, frac / 10);
  else
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%03" PRIu64, sign, whole, frac);
  return buf;
}

}  // namespace

std::string ReportFormatter::symbolText(const YarmicMessage& m, bool newer) const {
  const char* sym = textOf(m.coreHeader.pqvStringSymbol);
  const QvOptionHdr* h = m.coreHeader.pqvOptionHdr;
  // A root-level message (a category of the option root) names the root itself.
  if (h == nullptr || contractString(m) == nullptr) return compact_ ? std::string(sym) : fmt("%-7s", sym);
  const char* ds = textOf(h->pqvsDateAndStrike);
  // The first two characters of the date-and-strike string; a shorter string gives blanks in their
  // place.
  const char c0 = ds[0] != '\0' ? ds[0] : ' ';
  const char c1 = ds[0] != '\0' && ds[1] != '\0' ? ds[1] : ' ';
  if (newer) {
    std::string t = sym;
    // The newer form is symbol, '_', the expiry year minus 2000 and day in two digits each, the
    // first date-and-strike character, then the strike in strikeText form.
    t += fmt("_%02d%02d%c", int(h->qvExpirationDate.Year) - 2000, int(h->qvExpirationDate.Day), c0);
    return t + strikeText(h->strikePrice);
  }
  // The older form is the symbol padded to 4 columns, a blank and two date-and-strike characters.
  return fmt("%-4s %c%c", sym, c0, c1);
}

std::string ReportFormatter::osiText(const YarmicMessage& m) const {
  const QvOptionHdr* h = m.coreHeader.pqvOptionHdr;
  if (h == nullptr || contractString(m) == nullptr) return {};
  const QvDate& e = h->qvExpirationDate;
  char buf[160];
  // Symbol, YYMMDD expiry, 'P' or 'C', then the strike in thousandths as 8 zero-padded digits (a
  // 150000 strike prints as 00150000); padded to 21 columns unless compact.
  std::snprintf(buf, sizeof buf, "%s%02d%02d%02d%c%08d", textOf(m.coreHeader.pqvStringSymbol), int(e.Year) - 2000,
                int(e.Month), int(e.Day), h->PutCall ? 'P' : 'C', int(h->strikePrice));
  return compact_ ? std::string(buf) : fmt("%-21s", buf);
}

std::string byteDisplay(uint64_t bytes) {
  static const char units[] = "KMGTP?";
  // The count is first taken in tenths of a kilobyte of 1000 bytes, then divided by 1000 per unit
  // while above 10000: 1234567 bytes gives 12345, then 12 in M, shown "1.2MB"; 5000 bytes gives
  // "5.0KB". The loop stops at the '?' unit after P.
  uint64_t v = bytes / 100;
  size_t u = 0;
  while (v > 10000 && units[u] != '?') {
    v /= 1000;
    ++u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%" PRIu64 "%cB", v / 10, v % 10, units[u]);
  return buf;
}

// ---- lines ----------------------------------------------------------------------------------

void ReportFormatter::beginLine(const char* kind) {
  // Every line starts from an empty buffer, whatever was left there.
  line_.n = 0;
  // Label lines start with "; " and either list the header labels in full (compact header) or
  // refer to them by the "{Header}" placeholder, which header() writes out once.
  if (mode_ == Mode::Labels) {
    line_.add("; ", 2);
    line_.add(kind, std::strlen(kind));
    line_.add(d_);
    if (g(gf::kCompactHeader)) {
      commonHeader();
    } else {
      line_.add("{Header}", 8);
      line_.add(d_);
    }
    return;
  }
  line_.add(kind, std::strlen(kind));
  line_.add(d_);
  commonHeader();
}

void ReportFormatter::endLine(bool trailer) {
  // The option trailer goes only on lines that ask for it; in Labels mode it is also skipped
  // unless the current builder has set trailerLabelsHere_.
  if (trailer) {
    if (mode_ == Mode::Labels) {
      if (trailerLabelsHere_) {
        if (g(gf::kCompactHeader)) {
          trailerLabels();
        } else {
          line_.add("{OptionTail}", 12);
          line_.add(d_);
        }
      }
    } else {
      optionTrailer();
    }
  }
  // Removing the trailing delimiters here also removes the empty trailer columns of non-option
  // messages.
  if (g(gf::kNoEndDelimiters))
    while (line_.n > 0 && line_.buf[line_.n - 1] == d_) --line_.n;
  // These two bytes always fit, since Line::add never fills the last two.
  line_.buf[line_.n++] = '\r';
  line_.buf[line_.n++] = '\n';
  out_->append(line_.buf, line_.n);
  line_.n = 0;
  // lines_ is what format() returns; header() resets it afterwards.
  ++lines_;
}

void ReportFormatter::commonHeader() {
  const YarmicMessage* m = msg_;
  const Yarmic3Ext* x = m != nullptr ? m->pYarmic3Ext : nullptr;
  if (g(gf::kListedExg)) field("LstExg", [&] { put(exchange(m->coreHeader.ListedExg)); });
  if (g(gf::kSymbol)) field("Sym", [&] { put(symbolText(*m, newer_)); });
  if (g(gf::kSessDate)) field("SsDte", [&] { put(dateText(m->coreHeader.qvSessionDate)); });
  if (g(gf::kSessionId))
    field("SsID", [&] {
      const char c = char('0' + m->coreHeader.SessionID);
      line_.add(c == '\0' ? ' ' : c);
    });
  if (g(gf::kYarmicTime)) field("QvTime", [&] { put(timeText(sys_->qvTime, true)); });
  // Qv3 tapes take microseconds from the extension (PTP1 or SRC as the exchangeTime setting
  // chooses); Qv2 tapes show milliseconds and other tapes whole seconds.
  if (g(gf::kExgTime))
    field("ExgTime", [&] {
      if (kind_ == TapeKind::Qv3)
        put(microTime(x == nullptr ? 0 : (s_.exchangeTime ? x->MicrosOfDayPTP1 : x->MicrosOfDaySRC), x != nullptr));
      else
        put(timeText(m->coreHeader.qvExgTimestamp, kind_ == TapeKind::Qv2));
    });
  if (kind_ == TapeKind::Qv3) {
    if (g(gf::kSrc)) field("MicOfDaySRC", [&] { put(microTime(x ? x->MicrosOfDaySRC : 0, x != nullptr)); });
    if (g(gf::kSrcMinusPtp1))
      field("MicOfDaySRCMinPTP1", [&] {
        if (x == nullptr) {
          put(blank(11));
        } else {
          // Subtracted as unsigned and cast back, so a PTP1 time later than SRC shows as a
          // negative difference.
          const int64_t diff = int64_t(x->MicrosOfDaySRC - x->MicrosOfDayPTP1);
          put(compact_ ? fmt("%" PRId64, diff) : fmt("%11" PRId64, diff));
        }
      });
    if (g(gf::kPtp1)) field("MicOfDayPTP1", [&] { put(microTime(x ? x->MicrosOfDayPTP1 : 0, x != nullptr)); });
    if (g(gf::kPtp2)) field("MicOfDayPTP2", [&] { put(microTime(x ? x->MicrosOfDayPTP2 : 0, x != nullptr)); });
  }
  if (g(gf::kReportingExg)) field("RepExg", [&] { put(exchange(m->coreHeader.ReportingExg)); });
  // The market-maker column has no label of its own (market-maker lines label it "MMID").
  if (g(gf::kMmQuotes) && mode_ == Mode::Data) {
    // Market-maker lines show their market maker's name; other data lines keep the column four
    // blanks wide unless compact. Label lines get no column here.
    if (mmLine_)
      put(textOf(m->coreData.MMQuote.pqvStringMarketMaker));
    else if (!compact_)
      put("    ");
    line_.add(d_);
  }
}

namespace {

// kTrailerBits and kTrailerLabels are parallel and follow the column order of optionTrailer;
// trailerLabels walks all 7 entries.
constexpr uint32_t kTrailerBits[] = {gf::kUlExg,   gf::kUlSymbol,     gf::kStrike, gf::kExpire,
                                     gf::kPutCall, gf::kContractUnit, gf::kOsi};
constexpr const char* kTrailerLabels[] = {"ULExg", "ULSym", "Strike", "Expire", "Put/Call", "CtcUnit", "OSIFormat"};

}  // namespace

void ReportFormatter::trailerLabels() {
  for (size_t i = 0; i < 7; ++i)
    if (g(kTrailerBits[i])) {
      line_.add(kTrailerLabels[i], std::strlen(kTrailerLabels[i]));
      line_.add(d_);
    }
}

void ReportFormatter::optionTrailer() {
  const QvOptionHdr* h = msg_->coreHeader.pqvOptionHdr;
  // A message without an option header still gets one empty column for each trailer field that is
  // on, so its columns line up; these are dropped when end delimiters are off, as endLine would
  // strip them anyway.
  if (h == nullptr) {
    if (!g(gf::kNoEndDelimiters))
      for (uint32_t bit : kTrailerBits)
        if (g(bit)) line_.add(d_);
    return;
  }
  // A root-level message (its header holds the shared "@@" string, no contract) has the root's
  // own fields: underlying exchange and symbol, contract unit; the contract's columns stay empty.
  const bool contract = contractString(*msg_) != nullptr;
  if (g(gf::kUlExg)) field("", [&] { put(exchange(h->exgUnderlying)); });
  if (g(gf::kUlSymbol))
    field("", [&] {
      const char* u = textOf(h->pqvsUnderlying);
      put(compact_ ? std::string(u) : fmt("%-5s", u));
    });
  if (g(gf::kStrike)) field("", [&] {
      // Strike prices are formatted with price type 7, whatever the message's own type.
      if (contract) put(price(h->strikePrice, 7, s_.priceWidth));
    });
  if (g(gf::kExpire)) field("", [&] {
      if (contract) put(dateText(h->qvExpirationDate));
    });
  if (g(gf::kPutCall)) field("", [&] {
      if (contract) line_.add(h->PutCall ? 'P' : 'C');
    });
  if (g(gf::kContractUnit)) field("", [&] { put(integer(h->contractUnit, 3)); });
  if (g(gf::kOsi)) field("", [&] {
      if (contract) put(osiText(*msg_));
    });
}

// The label lines go into a local string, which out_ points to only while this runs; lines_ is
// reset at the end so header lines are not counted as data.
std::string ReportFormatter::header() {
  std::string out;
  out_ = &out;
  msg_ = nullptr;
  sys_ = nullptr;
  mmLine_ = false;
  mode_ = Mode::Labels;
  // The "{Header}=" and "{OptTail}=" lines are 12 bytes each and spell out the placeholders that
  // compact-header-off label lines use; the trailer line is written only when trade or
  // exchange-quote lines, which carry the trailer, are on.
  if (!g(gf::kCompactHeader)) {
    line_.n = 0;
    line_.add(";{Header}=  ", 12);
    commonHeader();
    endLine(false);
    if (g(gf::kTrades) || g(gf::kRegional) || g(gf::kBbo)) {
      line_.n = 0;
      line_.add(";{OptTail}= ", 12);
      trailerLabels();
      endLine(false);
    }
  }
  if (g(gf::kTrades)) tradeLine();
  if (g(gf::kRegional) || g(gf::kBbo)) quoteLines();
  if (g(gf::kMmQuotes)) mmLines();
  if (g(gf::kCategories)) categoryLine();
  mode_ = Mode::Data;
  out_ = nullptr;
  lines_ = 0;
  return out;
}

// Returns how many lines the message gave: 0 when its type is off or has no formatter, or when a
// category is filtered out.
size_t ReportFormatter::format(const YarmicSystem& sys, const YarmicMessage& m, std::string& out) {
  out.clear();
  out_ = &out;
  sys_ = &sys;
  msg_ = &m;
  lines_ = 0;
  mode_ = Mode::Data;
  mmLine_ = false;
  switch (m.MessageType) {
    case QvMSG_TRADE:
      if (g(gf::kTrades)) tradeLine();
      break;
    case QvMSG_EXGQUOTE:
      if (g(gf::kRegional) || g(gf::kBbo)) quoteLines();
      break;
    case QvMSG_MMQUOTE:
      if (g(gf::kMmQuotes)) mmLines();
      break;
    case QvMSG_CATEGORY:
      if (g(gf::kCategories)) categoryLine();
      break;
    default:
      break;
  }
  // The pointers are cleared so that nothing refers to the caller's message or string after the
  // call.
  out_ = nullptr;
  msg_ = nullptr;
  sys_ = nullptr;
  return lines_;
}

void ReportFormatter::tradeLine() {
  const YarmicMessage* m = msg_;
  const YarmicTrade* t = m != nullptr ? &m->coreData.Trade : nullptr;
  const uint32_t f = s_.tradeFlags;
  const int pw = s_.priceWidth, sw = s_.sizeWidth;
  trailerLabelsHere_ = true;
  beginLine("TD");
  // The trade price column is always present; the other columns follow the trade flags.
  field("Trade", [&] { put(price(t->Price, t->PriceType, pw)); });
  if (f & tf::kTick) field("Tick", [&] { put(signedChange(t->Tick, t->PriceType, pw)); });
  if (f & tf::kSize) field("Size", [&] { put(integer(t->Size, sw)); });
  if (f & tf::kBate)
    field("BATE", [&] {
      if (t->BATECode != 0)
        line_.add(char(t->BATECode));
      else
        put(blank(1));
    });
  if (f & tf::kExgSeq) field("ExgSeq", [&] { put(sequence(t->ExgSequence)); });
  if (f & tf::kPrcFlags) field("PrcFlags", [&] { put(hex(t->PriceFlags, 1)); });
  if (f & tf::kCndFlags) field("CndFlags", [&] { put(hex(t->ConditionFlags, 1)); });
  if (f & tf::kVolType) field("VolType", [&] { put(integer(t->VolumeType, 1)); });
  if (f & tf::kCondition) field("TrdCnd", [&] { put(tradeCondition(t->TradeCondition)); });
  if (f & tf::kExtTc)
    field("ExtTC1|ExtTC2|ExtTC3|ExtTC4", [&] {
      const uint8_t* c = t->ExtTradeConditions;
      // All four conditions zero leave the whole column empty; otherwise each slot is followed by
      // '|', and 255 marks an empty slot.
      if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) return;
      for (int i = 0; i < 4; ++i) {
        if (g(gf::kTextConditions))
          put(c[i] == 255 ? std::string() : definedText(QvST_TRADECONDITION, c[i]));
        else
          put(c[i] == 255 ? std::string("   ") : fmt("%3d", int(c[i])));
        line_.add('|');
      }
    });
  if (f & tf::kOhlc) {
    field("Open", [&] { put(price(t->Open, t->PriceType, pw)); });
    field("High", [&] { put(price(t->High, t->PriceType, pw)); });
    field("Low", [&] { put(price(t->Low, t->PriceType, pw)); });
    field("Last", [&] { put(price(t->Last, t->PriceType, pw)); });
  }
  if (f & tf::kNetCh) field("NetCh", [&] { put(signedChange(t->NetChange, t->PriceType, pw)); });
  if (f & tf::kTickVol) field("TickVol", [&] { put(integer(t->TickVolume, sw)); });
  // Total volume is given twice the size width.
  if (f & tf::kTVol) field("TotVol", [&] { put(fmt("%*" PRIu64, w(2 * sw), uint64_t(t->TotalVolume))); });
  if (f & tf::kOi)
    field("OpenInt", [&] {
      // Open interest is read from the contract string's UserData2, so only option contracts fill
      // this column.
      if (const QvString* c = contractString(*m)) put(integer(c->UserData2, 6));
    });
  if (f & tf::kBbo) {
    int32_t bid = 0, ask = 0;
    // In Labels mode no state is looked up and bid and ask stay 0.
    uint8_t type = mode_ == Mode::Data ? t->PriceType : 10;
    if (mode_ == Mode::Data && api_.stateGetExgQuotes != nullptr) {
      YarmicStateExgQuotes q;
      std::memset(&q, 0, sizeof q);
      // State is keyed by the contract string for options and by the symbol otherwise.
      QvString* key = contractString(*m);
      const bool option = key != nullptr;
      if (key == nullptr) key = m->coreHeader.pqvStringSymbol;
      if (api_.stateGetExgQuotes(&q, key) >= 0) {
        type = q.PriceType;
        // At most 24 state quotes are scanned; for each side the first entry from that side's best
        // exchange (or, for options, reporting exchange 0) with a positive price and size is
        // taken, else the side stays 0.
        const size_t n = q.StateQuoteCount < 24 ? q.StateQuoteCount : 24;
        bool haveBid = false, haveAsk = false;
        for (size_t i = 0; i < n; ++i) {
          const YarmicStateExgQuote& e = q.StateExgQuotes[i];
          if (!haveBid && (e.ReportingExg == q.BestBidExg || (option && e.ReportingExg == 0)) && e.BidPrice > 0 &&
              e.BidSize > 0) {
            bid = e.BidPrice;
            haveBid = true;
          }
          if (!haveAsk && (e.ReportingExg == q.BestAskExg || (option && e.ReportingExg == 0)) && e.AskPrice > 0 &&
              e.AskSize > 0) {
            ask = e.AskPrice;
            haveAsk = true;
          }
        }
      }
    }
    field("BB", [&] { put(price(bid, type, pw)); });
    field("BA", [&] { put(price(ask, type, pw)); });
  }
  if (f & tf::kRgn) {
    field("RGNDist", [&] { put(price(t->qvAnalysis.QteMatchDistanceRGN, t->PriceType, pw)); });
    field("RGNType", [&] { put(integer(t->qvAnalysis.QteMatchTypeRGN, sw)); });
    field("RGNFlags", [&] { put(integer(t->qvAnalysis.QteMatchFlagsRGN, sw)); });
  }
  if (mode_ == Mode::Data) {
    // Cancel takes precedence when both flags are set; the marker is its own column after the
    // selected ones.
    if (t->PriceFlags & QvTPF_EXGCANCEL) {
      put(" **CANCEL**");
      line_.add(d_);
    } else if (t->PriceFlags & QvTPF_EXGINSERT) {
      put(" **INSERT**");
      line_.add(d_);
    }
  }
  endLine(true);
}

void ReportFormatter::quoteLines() {
  const YarmicMessage* m = msg_;
  const YarmicExgQuote* q = m != nullptr ? &m->coreData.ExgQuote : nullptr;
  const YarmicQuote* c = q != nullptr ? &q->coreQuote : nullptr;
  const uint32_t f = s_.quoteFlags;
  const int pw = s_.priceWidth, sw = s_.sizeWidth;
  const bool regional = g(gf::kRegional), best = g(gf::kBbo), split = (f & qf::kSplit) != 0;
  const bool labels = mode_ == Mode::Labels;
  trailerLabelsHere_ = true;
  bool open = false;
  auto bidSide = [&] {
    field("Bid", [&] { put(price(c->BidPrice, c->PriceType, pw)); });
    if (f & qf::kPriceCh) field("BidCh", [&] { put(signedChange(c->BidPriceChange, c->PriceType, pw)); });
    if (f & qf::kSize) field("BidSz", [&] { put(integer(c->BidSize, sw)); });
    if (f & qf::kSizeCh) field("BidSzCh", [&] { put(signedInteger(c->BidSizeChange, sw)); });
  };
  auto askSide = [&] {
    field("Ask", [&] { put(price(c->AskPrice, c->PriceType, pw)); });
    if (f & qf::kPriceCh) field("AskCh", [&] { put(signedChange(c->AskPriceChange, c->PriceType, pw)); });
    if (f & qf::kSize) field("AskSz", [&] { put(integer(c->AskSize, sw)); });
    if (f & qf::kSizeCh) field("AskSzCh", [&] { put(signedInteger(c->AskSizeChange, sw)); });
  };
  auto condition = [&] {
    if (f & qf::kCondition) field("QteCnd", [&] { put(quoteCondition(c->QuoteCondition)); });
  };
  if (regional) {
    // Split regional quotes give an RB line and an RA line, each with the condition; otherwise one
    // EQ line holds both sides.
    if (split) {
      beginLine("RB");
      bidSide();
      condition();
      endLine(true);
      beginLine("RA");
      askSide();
      condition();
    } else {
      beginLine("EQ");
      bidSide();
      if (f & qf::kBboExgs) field("BBidExg", [&] { put(exchange(q->BestBidExg)); });
      askSide();
      if (f & qf::kBboExgs) field("BAskExg", [&] { put(exchange(q->BestAskExg)); });
      condition();
    }
    open = true;
  }
  bool skip = false;
  // Skips are decided only on data lines: the BBO is dropped when it is shown only if not regional
  // and both best sides are at the reporting exchange, and, with regional lines off, when no BBO
  // change flag is set.
  if (!labels) {
    if (regional && (f & qf::kBboIfNotRgn) && q->BestBidExg == m->coreHeader.ReportingExg &&
        q->BestAskExg == m->coreHeader.ReportingExg)
      skip = true;
    if (!regional && q->BBOChangeFlags == 0) skip = true;
  }
  if (best && !skip) {
    auto bestBid = [&](bool withExchange) {
      field("BBid", [&] { put(price(q->BestBidPrice, c->PriceType, pw)); });
      if (f & qf::kBboPriceCh) field("BBidCh", [&] { put(signedChange(q->BestBidPriceChange, c->PriceType, pw)); });
      if (f & qf::kBboSize) field("BBidSz", [&] { put(integer(q->BestBidSize, sw)); });
      if (f & qf::kBboSizeCh) field("BBidSzCh", [&] { put(signedInteger(q->BestBidSizeChange, sw)); });
      if (withExchange && (f & qf::kBboExgs)) field("BBidExg", [&] { put(exchange(q->BestBidExg)); });
      if (f & qf::kBboCondition) field("BBidCnd", [&] { put(quoteCondition(q->BestBidCondition)); });
    };
    auto bestAsk = [&](bool withExchange) {
      field("BAsk", [&] { put(price(q->BestAskPrice, c->PriceType, pw)); });
      if (f & qf::kBboPriceCh) field("BAskCh", [&] { put(signedChange(q->BestAskPriceChange, c->PriceType, pw)); });
      if (f & qf::kBboSize) field("BAskSz", [&] { put(integer(q->BestAskSize, sw)); });
      if (f & qf::kBboSizeCh) field("BAskSzCh", [&] { put(signedInteger(q->BestAskSizeChange, sw)); });
      if (withExchange && (f & qf::kBboExgs)) field("BAskExg", [&] { put(exchange(q->BestAskExg)); });
      if (f & qf::kBboCondition) field("BAskCnd", [&] { put(quoteCondition(q->BestAskCondition)); });
    };
    if (split) {
      // A split BBO closes any open regional line first and gives a BB line and a BA line.
      if (open) endLine(true);
      beginLine("BB");
      bestBid(true);
      endLine(true);
      beginLine("BA");
      bestAsk(true);
    } else {
      // Unsplit, the BBO columns are appended to the EQ line unless kSplitRgnBbo asks for an MQ
      // line of their own.
      if (!regional || (f & qf::kSplitRgnBbo)) {
        if (open) endLine(true);
        beginLine("MQ");
      }
      if (f & qf::kBboFlags) field("BBOChFlags", [&] { put(hex(q->BBOChangeFlags, 2)); });
      if (f & qf::kBboExgs) field("BBidExg", [&] { put(exchange(q->BestBidExg)); });
      bestBid(false);
      if (f & qf::kBboExgs) field("BAskExg", [&] { put(exchange(q->BestAskExg)); });
      bestAsk(false);
    }
    open = true;
  }
  // Nothing opened means no line at all; the tick and refresh columns go on whichever line is
  // still open.
  if (!open) return;
  if (f & qf::kBidTick) field("NqBidTick", [&] { put(integer(c->NasdaqBidTick, 2)); });
  if (f & qf::kRefresh)
    field("Refresh", [&] {
      if (c->Refresh != 0) line_.add(char('0' + c->Refresh));
    });
  endLine(true);
}

void ReportFormatter::mmLines() {
  const YarmicMessage* m = msg_;
  const YarmicQuote* c = m != nullptr ? &m->coreData.MMQuote.coreQuote : nullptr;
  const YarmicMMQuote* q = m != nullptr ? &m->coreData.MMQuote : nullptr;
  const uint32_t f = s_.mmFlags;
  const int pw = s_.priceWidth, sw = s_.sizeWidth;
  const bool split = (f & mf::kSplit) != 0;
  const bool labels = mode_ == Mode::Labels;
  // Market-maker lines never carry the option trailer; mmLine_ makes commonHeader fill the
  // market-maker column and is cleared before returning.
  trailerLabelsHere_ = false;
  mmLine_ = true;
  beginLine(split ? "MB" : "MQ");
  // The empty "MMID" label stands over the market-maker column that commonHeader writes only on
  // data lines.
  if (labels) field("MMID", [] {});
  field("Bid", [&] { put(price(c->BidPrice, c->PriceType, pw)); });
  if (f & mf::kPriceCh) field("BidCh", [&] { put(signedChange(c->BidPriceChange, c->PriceType, pw)); });
  if (f & mf::kSize) field("BidSz", [&] { put(integer(c->BidSize, sw)); });
  if (f & mf::kSizeCh) field("BidSzCh", [&] { put(signedInteger(c->BidSizeChange, sw)); });
  // Split: the bid side ends an MB line, and the ask side with the rest goes on an MA line.
  if (split) {
    endLine(false);
    beginLine("MA");
    if (labels) field("MMID", [] {});
  }
  field("Ask", [&] { put(price(c->AskPrice, c->PriceType, pw)); });
  if (f & mf::kPriceCh) field("AskCh", [&] { put(signedChange(c->AskPriceChange, c->PriceType, pw)); });
  if (f & mf::kSize) field("AskSz", [&] { put(integer(c->AskSize, sw)); });
  if (f & mf::kSizeCh) field("AskSzCh", [&] { put(signedInteger(c->AskSizeChange, sw)); });
  if (f & mf::kBidTick) field("NqBidTick", [&] { put(integer(c->NasdaqBidTick, 2)); });
  if (f & mf::kRefresh)
    field("Refresh", [&] {
      if (c->Refresh != 0) line_.add(char('0' + c->Refresh));
    });
  if (f & mf::kQuoteType) field("MMQteType", [&] { line_.add(char('0' + q->QuoteType)); });
  if (f & mf::kMmType) field("MMType", [&] { line_.add(char('0' + q->MarketMakerType)); });
  if (f & mf::kCondition) field("QteCnd", [&] { put(quoteCondition(c->QuoteCondition)); });
  endLine(false);
  mmLine_ = false;
}

void ReportFormatter::categoryField(const QvCategoryField& f) {
  const int pw = s_.priceWidth, sw = s_.sizeWidth;
  const bool strings = (s_.categoryOptions & co::kStrings) != 0;
  // With the field-name option each value is preceded by its name and ':'.
  if (s_.categoryOptions & co::kFieldName) {
    put(f.FieldName != nullptr ? f.FieldName : "");
    line_.add(':');
  }
  // An unset field keeps its column width in blanks for numeric and price types; strings, and
  // string indexes shown as text, stay empty.
  if (!f.Set) {
    switch (f.FieldType) {
      case QvCFT_64BIT:
        put(blank(2 * sw));
        break;
      case QvCFT_32BIT:
        put(blank(sw));
        break;
      case QvCFT_PRICE:
        put(blank(pw));
        break;
      case QvCFT_STRING_IDX:
        if (!strings) put(blank(sw));
        break;
      default:
        break;
    }
    return;
  }
  switch (f.FieldType) {
    case QvCFT_64BIT:
      put(fmt("%*" PRIu64, w(2 * sw), uint64_t(f.data.i64Bit)));
      break;
    case QvCFT_32BIT:
      put(integerOpt(f.data.i32Bit, sw, false));
      break;
    case QvCFT_STRINGZ:
      if (f.data.StringZ != nullptr) put(f.data.StringZ);
      break;
    case QvCFT_DOUBLE:
      put(doubleText(f.data.Double));
      break;
    case QvCFT_PRICE:
      put(priceOpt(f.data.qvPrice.Price, f.data.qvPrice.PriceType, pw, false));
      break;
    case QvCFT_DATE:
      put(dateText(f.data.qvDate));
      break;
    case QvCFT_TIME:
      put(timeText(f.data.qvTime, true));
      break;
    case QvCFT_QvSTRING:
      put(textOf(f.data.pqvString));
      break;
    case QvCFT_STRING_IDX:
      if (strings) {
        const char* t = api_.definedString != nullptr ? api_.definedString(int(f.data.stringTableItem.ixTable),
                                                                           int(f.data.stringTableItem.idString))
                                                      : nullptr;
        if (t != nullptr) put(t);
      } else {
        put(integerOpt(f.data.stringTableItem.idString, sw, false));
      }
      break;
    case QvCFT_STRING_MAP: {
      const uint32_t v = f.data.stringTableItem.idString;
      if (!strings) {
        put(fmt("0x%0*x", 8, v));
        break;
      }
      // Each set bit j of the map is looked up in the field's string table: 0x5 shows entries 0
      // and 2, each quoted, or as hex when the table has no text for it.
      for (int j = 0; j < 32; ++j) {
        if ((v & (1u << j)) == 0) continue;
        const char* t =
            api_.definedString != nullptr ? api_.definedString(int(f.data.stringTableItem.ixTable), j) : nullptr;
        if (t != nullptr && t[0] != '\0') {
          put("  '");
          put(t);
          line_.add('\'');
        } else {
          put(fmt("  0x%8x", unsigned(j)));
        }
      }
      break;
    }
    default:
      break;
  }
}

void ReportFormatter::categoryLine() {
  const YarmicMessage* m = msg_;
  const YarmicCategory* c = m != nullptr ? &m->coreData.Category : nullptr;
  // In data mode a category not selected in the table gives no line; with no table every category
  // is shown.
  if (mode_ == Mode::Data) {
    const uint32_t id = c->pqvStringCategory != nullptr ? c->pqvStringCategory->Atom : 0;
    if (categories_ != nullptr && !categories_->selected(id)) return;
  }
  trailerLabelsHere_ = false;
  beginLine("CT");
  field("CatID", [&] {
    if (s_.categoryOptions & co::kStrings)
      put(textOf(c->pqvStringCategory));
    else
      put(integerOpt(c->pqvStringCategory != nullptr ? c->pqvStringCategory->Atom : 0, s_.sizeWidth, false));
  });
  if (mode_ == Mode::Labels) {
    field("Fields", [] {});
  } else if (c->pqvFields != nullptr) {
    // Fields stop once the line passes kCategoryLimit, so at most one field is started past it;
    // Line::add still caps the buffer.
    for (uint32_t k = 0; k < c->NFields && line_.n <= kCategoryLimit; ++k) {
      categoryField(c->pqvFields[k]);
      line_.add(d_);
    }
  }
  // Category label lines get no trailer; data lines do.
  endLine(mode_ == Mode::Data);
}

}  // namespace tas
