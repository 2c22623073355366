/*
 * Writes option tapes and keeps, next to the bytes, a log of every event written
 * (OptionSessionLog), so expectations can be worked out without decoding. The constructor runs
 * Start, which sends one control frame with the exchange names and the six category definitions
 * and then sets up channel 1. After that, each public call appends a message to the message writer
 * m_ and records an OptionEvent through note(). Category messages pile up in m_ until the payload
 * passes 6000 bytes, or until a control frame, a clock move or close() forces a flush into a
 * channel-1 frame. noteClocks copies the writer's recorded clock events into the log, so clock
 * events sit among the messages in tape order.
 */
#include "TapeOptions.h"

#include <algorithm>
#include <stdexcept>

namespace tapetest {

namespace {

// contract() tests with <=, so a tape of exactly this version still counts as old.
constexpr uint32_t kOldOptionFormat = 0x10014;  // up to here: strike letters, expirations by category 1

// The default decode type 4 matches the plain-number fields of the definitions below; callers pass
// 1, 2 or 9 to match Expiration, Time or UndExchange.
CategoryValue Number(uint32_t k, uint64_t v, uint32_t decodeType = 4) {
  CategoryValue c;
  c.k = k;
  c.decodeType = decodeType;
  c.value = v;
  return c;
}
CategoryValue Text(uint32_t k, const std::string& t) {
  CategoryValue c;
  c.k = k;
  c.decodeType = 3;
  c.text = t;
  return c;
}
// The signed price is kept as its 32-bit two's-complement pattern, so -1 becomes 0xFFFFFFFF in
// value, while the price type travels beside it.
CategoryValue Price(uint32_t k, int32_t price, uint32_t type) {
  CategoryValue c;
  c.k = k;
  c.decodeType = 0;
  c.value = uint32_t(price);
  c.priceType = type;
  return c;
}

CategoryDef Def(uint32_t id, const std::string& name, std::vector<CategoryField> fields) {
  CategoryDef d;
  d.id = id;
  d.name = name;
  d.fields = std::move(fields);
  return d;
}

// Runs while m_ is being built, so w_ must already be constructed. The control frame defines every
// category before any category message can name one. From format 0x20000 on, channel 1 gets an
// explicit set-up, which carries the time-extension tables when they are asked for. Older formats
// get the default set-up and reject an extension.
TapeCoder& Start(TapeWriter& w, const OptionTapeSpec& spec) {
  w.sync();
  ControlPayload c;
  for (const auto& [id, text] : spec.exchanges) stringItem(c, w.coder(), 3, id, text);
  for (const CategoryDef& d : {contractCategory(), rootCategory(), lastPriceCategory(), closingQuoteCategory(),
                               openInterestCategory(), noticeCategory()})
    categoryItem(c, w.coder(), d);
  w.control(c);
  if (spec.header.formatVersion >= 0x20000) {
    w.setUpChannel(1, spec.timeExtension ? timeExtensionSetUp(spec.timeExtension) : SetUpSpec{});
  } else {
    if (spec.timeExtension) throw std::invalid_argument("OptionTapeWriter: no time extension before format 0x20000");
    w.coder().setUpFromDefaults(1);  // older tapes: the channel's first frame is a message frame
  }
  return w.coder();
}

}  // namespace

// Linear search in which the first kind with the digit wins; an unknown digit throws rather than
// returning null.
const TapeKind& tapeKind(char digit) {
  for (const TapeKind& k : kTapeKinds)
    if (k.digit == digit) return k;
  throw std::invalid_argument(std::string("tapeKind: no tape kind '") + digit + "'");
}

// Only names ending in ".qv" plus one character match: "day.qv3" gives kind '3', while "day.qv"
// and "day.qv12" give null because ".qv" is not at n-4.
const TapeKind* tapeKindOfFileName(const std::string& path) {
  const size_t n = path.size();
  if (n < 4 || path.compare(n - 4, 3, ".qv") != 0) return nullptr;
  for (const TapeKind& k : kTapeKinds)
    if (k.digit == path[n - 1]) return &k;
  return nullptr;
}

// Only equity trades count; option trades are skipped even though they also carry listed and
// index.
size_t OptionSessionLog::firstTradeOf(const std::string& name) const {
  // Equity names by listed exchange and index, as defined up to each trade.
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> names;
  for (size_t i = 0; i < events.size(); ++i) {
    const OptionEvent& e = events[i];
    if (e.kind == OptionEvent::Kind::Equity) names.push_back({{e.listed, e.index}, e.name});
    if (e.kind != OptionEvent::Kind::Trade || e.option) continue;
    // Searching from the back takes the latest definition made before this trade, so redefining an
    // index renames the trades that come after it.
    const auto at = std::find_if(names.rbegin(), names.rend(),
                                 [&](const auto& n) { return n.first == std::make_pair(e.listed, e.index); });
    if (at != names.rend() && at->second == name) return i;
  }
  throw std::out_of_range("OptionSessionLog: no trade of " + name);
}

// The field order fixes the positions that contract() writes: 0 expiration, 1 strike, 2 estimate,
// 3 age, 4 match.
CategoryDef contractCategory() {
  return Def(
      kCategoryContract, "OptContract",
      {{"Expiration", "", 1}, {"Strike", "", 0}, {"StrikeEst", "", 0}, {"StrikeAge", "", 4}, {"StrikeMatch", "", 4}});
}
// rootCategory() writes positions 0, 1, 3, 4, 5 and 7; UndSymbol, Spare and StrikeMask are defined
// but never written by this file.
CategoryDef rootCategory() {
  return Def(kCategoryRoot, "OptRoot",
             {{"Underlying", "", 3},
              {"UndExchange", "", 9, 3},
              {"UndSymbol", "", 8},
              {"SeriesChain", "", 3},
              {"SpecialSettle", "", 3},
              {"ContractUnit", "", 4},
              {"Spare", "", 4},
              {"ExpCycle", "", 4},
              {"StrikeMask", "", 6}});
}
// lastPrice() fills only Price (0) and Closing (4).
CategoryDef lastPriceCategory() {
  return Def(kCategoryLastPrice, "LastPrice",
             {{"Price", "", 0}, {"High", "", 0}, {"Low", "", 0}, {"Volume", "", 6}, {"Closing", "", 4}});
}
CategoryDef closingQuoteCategory() {
  return Def(kCategoryClosingQuote, "ClosingQuote",
             {{"Bid", "hundredths", 4}, {"Ask", "hundredths", 4}, {"Time", "", 2}});
}
CategoryDef openInterestCategory() { return Def(kCategoryOpenInterest, "OpenInterest", {{"OpenInt", "", 4}}); }
// notice() fills only the three texts at positions 3 to 5.
CategoryDef noticeCategory() {
  return Def(
      kCategoryNotice, "Notice",
      {{"Count", "", 4}, {"Code", "", 4}, {"Flag", "", 4}, {"Text1", "", 3}, {"Text2", "", 3}, {"Text3", "", 3}});
}

// X carries the kind, and the extension gets four empty tables.
SetUpSpec timeExtensionSetUp(uint32_t kind) {
  if (kind < 1 || kind > 2) throw std::invalid_argument("timeExtensionSetUp: kinds 1 (ms) and 2 (us)");
  SetUpSpec s;
  s.X = kind;
  s.extension = std::vector<TableDef>(4, TableDef{});
  return s;
}

// Keeps one running sum per slot and per second of the minute, and writes only the step that
// brings that sum to the wanted fraction. Example on a millisecond tape: the sum is 0 and the
// fraction is 250, so the step is 250. A second trade in the same second with fraction 100 gives a
// step of (100+1000-250)%1000 = 850, and the sum wraps from 1100 back to 100.
void SubSecondWriter::write(MessageWriter& m, uint32_t second, uint32_t fraction, uint32_t slot) {
  if (kind_ == 0) return;
  Slot& s = slots_[slot & 3];
  const uint32_t at = second % 60;
  // Unsigned test that is true only when second is past last; an equal second, or one up to 60 s
  // earlier, keeps the running sum.
  if (second + 60u - s.last > 60u) {
    s.last = second;
    s.sub[at] = 0;
  }
  const uint32_t mod = kind_ == 1 ? 1000u : 1000000u;
  const uint32_t want = fraction % mod;
  const uint32_t step = (want + mod - s.sub[at]) % mod;
  uint32_t sum = s.sub[at] + step;
  if (sum > mod - 1) sum -= mod;
  s.sub[at] = sum;
  m.extensionValue(slot & 3, step, false);
  // Microsecond tapes add only the low byte of the sum to the checksum.
  m.addToSum(kind_ == 1 ? sum : (sum & 0xFFu));
}

// The log copies the header facts so it can describe the tape without the spec; noteClocks then
// picks up the clock frames already recorded during Start.
OptionTapeWriter::OptionTapeWriter(ByteSink& out, const OptionTapeSpec& spec)
    : spec_(spec), w_(out, spec.header), m_(Start(w_, spec), 1), sub_(spec.timeExtension) {
  log_.formatVersion = spec.header.formatVersion;
  log_.timeExtension = spec.timeExtension;
  log_.tapeDate = spec.header.tapeDate;
  log_.exchanges = spec.exchanges;
  noteClocks();  // the header's clock report
}

// The returned reference lasts only until the next emplace_back, which may reallocate, so callers
// fill it in at once.
OptionEvent& OptionTapeWriter::note(OptionEvent::Kind kind) {
  OptionEvent& e = log_.events.emplace_back();
  e.kind = kind;
  e.msOfDay = w_.frames().msOfDay();
  return e;
}

void OptionTapeWriter::noteClocks() {
  const std::vector<Recorded>& rec = w_.frames().recorded();
  // clocksSeen_ persists across calls, so each recorded clock is logged exactly once whatever
  // order the calls come in.
  for (; clocksSeen_ < rec.size(); ++clocksSeen_) {
    const Recorded& r = rec[clocksSeen_];
    if (!r.hasEvent || r.event.kind != EventKind::Clock) continue;
    OptionEvent& e = note(OptionEvent::Kind::Clock);
    // Overrides note()'s stamp with the clock event's own time.
    e.msOfDay = r.event.msOfDay;
    e.interval = r.event.interval;
  }
}

void OptionTapeWriter::equity(uint32_t listed, uint32_t index, const std::string& name) {
  MsgHeader h;
  h.kind = 3;
  h.listed = listed;
  h.symbol = index;
  m_.header(h);
  SymbolDefSpec d;
  d.name = name;
  d.formatVersion = formatVersion();
  symbolDefinition(m_, d);
  OptionEvent& e = note(OptionEvent::Kind::Equity);
  e.listed = listed;
  e.index = index;
  e.name = name;
}

void OptionTapeWriter::contract(const OptionRoot& r, const OptionContract& c) {
  MsgHeader h;
  h.kind = 3;
  h.listed = r.listed;
  h.symbol = r.index;
  h.option = c.option;
  m_.header(h);
  SymbolDefSpec d;
  d.name = r.name;
  d.option = true;
  d.formatVersion = formatVersion();
  d.code = {c.month, c.strikeLetter, c.expiration, c.strike};
  symbolDefinition(m_, d);
  OptionEvent& e = note(OptionEvent::Kind::Contract);
  e.root = r;
  e.contract = c;

  // Old formats carry expiration and strike as category fields as well as in the definition's
  // code.
  const bool old = formatVersion() <= kOldOptionFormat;
  CategoryMsg cat;
  cat.id = kCategoryContract;
  cat.fieldCount = 5;
  if (old) {
    cat.fields.push_back(Number(0, c.expiration, 1));
    cat.fields.push_back(Price(1, c.strike, 7));
  }
  // Estimate is written only when nonzero, and age and match only when present.
  if (c.estimate != 0) cat.fields.push_back(Price(2, c.estimate, 7));
  if (c.age) cat.fields.push_back(Number(3, *c.age));
  if (c.match) cat.fields.push_back(Number(4, *c.match));
  // A new-format contract with no estimate, age or match writes its definition and no category
  // message.
  if (!cat.fields.empty()) categoryMessage(r.listed, r.index, c.option, tapeDate(), cat);
}

// Chain, unit and cycle are always written, even when empty or zero; underlying, its exchange and
// settle only when set. The message goes to the root level under the tape date.
void OptionTapeWriter::rootCategory(const OptionRoot& r) {
  CategoryMsg cat;
  cat.id = kCategoryRoot;
  cat.fieldCount = 9;
  if (!r.underlying.empty()) cat.fields.push_back(Text(0, r.underlying));
  if (r.underlyingExchange != 0) cat.fields.push_back(Number(1, r.underlyingExchange, 9));
  cat.fields.push_back(Text(3, r.chain));
  if (!r.settle.empty()) cat.fields.push_back(Text(4, r.settle));
  cat.fields.push_back(Number(5, r.unit));
  cat.fields.push_back(Number(7, r.cycle));
  categoryMessage(r.listed, r.index, kRootLevelOption, tapeDate(), cat);
  note(OptionEvent::Kind::RootCategory).root = r;
}

void OptionTapeWriter::lastPrice(uint32_t listed, uint32_t index, int32_t price, uint32_t priceType,
                                 uint32_t sessionDay, bool closingFlag) {
  CategoryMsg cat;
  cat.id = kCategoryLastPrice;
  cat.fieldCount = 5;
  cat.fields.push_back(Price(0, price, priceType));
  if (closingFlag) cat.fields.push_back(Number(4, 1));
  // No option means the price belongs to the equity itself.
  categoryMessage(listed, index, std::nullopt, sessionDay, cat);
  OptionEvent& e = note(OptionEvent::Kind::LastPrice);
  e.listed = listed;
  e.index = index;
  e.price = price;
  e.priceType = priceType;
  e.sessionDay = sessionDay;
  e.closingFlag = closingFlag;
}

void OptionTapeWriter::closingQuote(const OptionRoot& r, uint32_t option, uint32_t sessionDay, int32_t bid, int32_t ask,
                                    std::optional<uint32_t> seconds) {
  CategoryMsg cat;
  cat.id = kCategoryClosingQuote;
  cat.fieldCount = 3;
  // A negative bid such as -5 goes out as its 32-bit pattern through Number, not as a Price.
  cat.fields.push_back(Number(0, uint32_t(bid)));
  cat.fields.push_back(Number(1, uint32_t(ask)));
  if (seconds) cat.fields.push_back(Number(2, *seconds, 2));
  categoryMessage(r.listed, r.index, option, sessionDay, cat);
  OptionEvent& e = note(OptionEvent::Kind::ClosingQuote);
  e.root = r;
  e.option = option;
  e.sessionDay = sessionDay;
  e.bid = bid;
  e.ask = ask;
  e.seconds = seconds;
}

void OptionTapeWriter::openInterest(const OptionRoot& r, uint32_t option, uint32_t sessionDay, int32_t oi) {
  CategoryMsg cat;
  cat.id = kCategoryOpenInterest;
  cat.fieldCount = 1;
  cat.fields.push_back(Number(0, uint32_t(oi)));
  categoryMessage(r.listed, r.index, option, sessionDay, cat);
  OptionEvent& e = note(OptionEvent::Kind::OpenInterest);
  e.root = r;
  e.option = option;
  e.sessionDay = sessionDay;
  e.openInterest = oi;
}

void OptionTapeWriter::notice(uint32_t listed, uint32_t index, uint32_t sessionDay, const std::string& a,
                              const std::string& b, const std::string& c) {
  CategoryMsg cat;
  cat.id = kCategoryNotice;
  cat.fieldCount = 6;
  // The log keeps where and for which session a notice was written, but not its texts.
  cat.fields = {Text(3, a), Text(4, b), Text(5, c)};
  categoryMessage(listed, index, std::nullopt, sessionDay, cat);
  OptionEvent& e = note(OptionEvent::Kind::Notice);
  e.listed = listed;
  e.index = index;
  e.sessionDay = sessionDay;
}

void OptionTapeWriter::trade(uint32_t listed, uint32_t index, std::optional<uint32_t> option, uint32_t second,
                             int32_t price, uint32_t size, uint32_t fraction) {
  MsgHeader h;
  h.kind = 1;
  h.listed = listed;
  h.symbol = index;
  h.option = option;
  // Trades are dated with the tape date, whereas category messages take the sessionDay given by
  // their caller.
  h.session = tapeDate() << 8;
  const uint32_t running = runningSecond_.value_or(0);
  // The check comes before any state changes, so a throwing call writes nothing.
  if (second + 2 < running) throw std::invalid_argument("OptionTapeWriter::trade: time steps back more than 2 s");
  // Time is coded as the step from the previous trade plus 2: from second 100 to 99 gives 1, and
  // the first trade measures from 0.
  h.timeValue = second - running + 2;
  runningSecond_ = second;
  m_.header(h);
  TradeSpec t;
  t.type = 8;
  t.price = price;
  t.size = size;
  m_.trade(t);
  sub_.write(m_, second, fraction);
  OptionEvent& e = note(OptionEvent::Kind::Trade);
  e.listed = listed;
  e.index = index;
  e.option = option;
  e.price = price;
  e.priceType = t.type;
  e.second = second;
  e.fraction = fraction;
}

void OptionTapeWriter::categoryMessage(uint32_t listed, uint32_t index, std::optional<uint32_t> option,
                                       uint32_t sessionDay, const CategoryMsg& c) {
  MsgHeader h;
  h.kind = 2;
  h.listed = listed;
  h.symbol = index;
  h.option = option;
  h.session = sessionDay << 8;
  m_.header(h);
  m_.category(c);
  // The check follows the append, so a frame can pass 6000 bytes by one message.
  if (m_.payload().bits.bits() > 6000 * 8) flush();
}

void OptionTapeWriter::control(const ControlPayload& c) {
  // Pending messages go out first, so the control frame follows everything written before it.
  flush();
  w_.control(c);
}

void OptionTapeWriter::symbolCounts(bool options, uint32_t spinExchange, uint32_t targetExchange, uint32_t count) {
  ControlPayload c;
  controlItem(c, w_.coder(), 1, {options ? 1u : 0u, spinExchange, targetExchange, count});
  control(c);
  OptionEvent& e = note(OptionEvent::Kind::SymbolCounts);
  e.options = options;
  e.exchange = spinExchange;
  e.target = targetExchange;
  e.count = count;
}

void OptionTapeWriter::spinRequest(bool options, uint32_t exchange) {
  ControlPayload c;
  controlItem(c, w_.coder(), 2, {options ? 1u : 0u, exchange});
  control(c);
  OptionEvent& e = note(OptionEvent::Kind::SpinRequest);
  e.options = options;
  e.exchange = exchange;
}

void OptionTapeWriter::flush() {
  // An empty payload writes no frame.
  if (m_.payload().bits.bits() > 0) w_.channelFrame(1, m_.take());
}

void OptionTapeWriter::advanceMs(uint32_t ms) {
  // Flushing before the clock moves keeps pending messages on the earlier time, and the clock
  // frames this produces are then logged.
  flush();
  w_.advanceMs(ms);
  noteClocks();
}

void OptionTapeWriter::setClockMs(uint32_t msOfDay) {
  flush();
  w_.setClockMs(msOfDay);
  noteClocks();
}

void OptionTapeWriter::close(bool endOfDay) {
  flush();
  // Clocks from the end-of-day step are logged before the writer closes.
  if (endOfDay) w_.endOfDay();
  noteClocks();
  w_.close();
  log_.closed = true;
}

// Scripts a fixed session: two equities, eight contracts under three roots, one trade, a spin
// request, prices, quotes and open interest, then the marker trade fifteen minutes later and one
// more contract and its trade.
OptionSessionLog writeSampleOptionSession(ByteSink& out, const SampleOptionSession& o) {
  const uint32_t day = 51574;  // 2024-03-15
  const uint32_t apr = 51609;  // 2024-04-19
  const TapeKind& kind = tapeKind(o.kind);
  OptionTapeSpec spec;
  spec.header.formatVersion = kind.formatVersion;
  spec.timeExtension = kind.timeExtension;
  spec.header.tapeDate = day;
  spec.header.startMsOfDay = o.startMs;
  spec.exchanges = {{1, "XNYS|New York Stock Exchange"}};
  OptionTapeWriter t(out, spec);
  const OptionRoot abc{4, 0, "oABC", "eABC", 1, "ABC|ABC1*", "", 100, 1};
  const OptionRoot abc1{4, 1, "oABC1", "eABC", 1, "ABC|ABC1*", "eABC*150+$25.50", 100, 1};
  const OptionRoot xyz{4, 2, "oXYZ", "", 0, "XYZ", "", 100, 1};
  t.equity(1, 0, "eABC");
  t.equity(1, 1, "eMARK");
  t.contract(abc, {0, 'A', 'B', day, 12500, 0, 3, 2});
  t.contract(abc, {1, 'M', 'B', day, 12500, 0, {}, {}});
  t.contract(abc, {2, 'A', 'C', day, 12050, 0, 7, 7});
  t.contract(abc1, {0, 'A', 'D', day, 12000, 0, 7, 7});
  t.contract(xyz, {0, 'A', 'A', apr, 5000, 0, 7, 7});
  // April contracts of oABC: two at an estimated strike of 13 whose codes compete for it, one at 13.5.
  t.contract(abc, {4, 'B', 'F', apr, 0, 13000, 2, 1});
  t.contract(abc, {5, 'N', 'G', apr, 0, 13000, 0, 0});
  t.contract(abc, {6, 'B', 'H', apr, 13500, 0, 5, 5});
  for (const OptionRoot* r : {&abc, &abc1, &xyz}) t.rootCategory(*r);
  // Trade seconds count from the starting clock, so start + 900 lines up with the fifteen
  // one-minute advances.
  const uint32_t start = o.startMs / 1000;
  // The sub-second part of a trade's exchange time, given in microseconds (milliseconds on ".qv2"
  // tapes, nothing on ".qv1" tapes).
  const auto within = [&](uint32_t micros) { return kind.timeExtension == 1 ? micros / 1000 : micros; };
  t.trade(1, 0, std::nullopt, start, 15025, 100, within(250500));
  t.spinRequest(true, 4);
  t.lastPrice(1, 0, 15025, 8, day);
  t.closingQuote(abc, 0, day - 1, 125, 130, 57600);
  t.openInterest(abc, 0, day, 100);
  t.closingQuote(abc, 2, day - 2, 5, 10, 57598);
  t.openInterest(abc, 2, day, 20);
  t.closingQuote(abc1, 0, day - 2, -5, 0, std::nullopt);
  // Older than the earlier quote for option 0 of oABC, so a reader keeping the latest session
  // should ignore it.
  t.closingQuote(abc, 0, day - 3, 1, 1, 1);  // an older session's quote
  t.closingQuote(abc, 5, day - 1, 250, 275, 55800);
  t.openInterest(abc, 5, day, 7);
  for (int i = 0; i < 15; ++i) t.advanceMs(60000);
  // On millisecond tapes within(999999) gives 999.
  t.trade(1, 1, std::nullopt, start + 900, 100, 1, within(999999));  // the marker
  // Defined after the marker, then traded one second later.
  t.contract(abc, {3, 'A', 'E', day, 11000, 0, 7, 7});
  t.trade(abc.listed, abc.index, 3, start + 901, 55, 1, within(1000));
  if (o.hourChange) {
    t.advanceMs(60000);
    // The clock is set back to a fixed time of day after the extra minute.
    t.setClockMs(36000000);  // 10:00
  }
  t.advanceMs(1000);
  t.close(o.endOfDay);
  return t.log();
}

}  // namespace tapetest
