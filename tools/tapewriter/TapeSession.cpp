// The synthetic trading session (see TapeSession.h).
#include "TapeSession.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "TapeMessages.h"
#include "TapeOptions.h"
#include "TapeSymbols.h"
#include "TapeWriter.h"

namespace tapetest {

namespace {

// xorshift64*: small, fast and the same everywhere.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  uint32_t below(uint32_t n) { return n ? uint32_t((next() >> 32) % n) : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

constexpr uint32_t kEquityExchange = 1;
constexpr uint32_t kOptionExchange = 4;
constexpr uint32_t kActivityCategory = 42;
constexpr uint32_t kPriceType = 8;  // hundredths
constexpr uint32_t kNoOption = 0xFFFFFFFFu;
constexpr uint32_t kRootLevel = 1023;
constexpr uint32_t kLastSecond = 57600;  // 16:00
constexpr uint32_t kFrameBits = 6000 * 8;

// Trade flags word bits.
constexpr uint32_t kSetHigh = 0x04, kSetLow = 0x08, kSetOpen = 0x10;

std::string SymbolName(uint32_t i) {
  std::string name = "e";
  do {
    name += char('A' + i % 26);
    i /= 26;
  } while (i);
  return name;
}

// Third Friday of the month `ahead` months after the one of day number `day` (day 1, 1883-01-01,
// was a Monday).
uint32_t ThirdFriday(uint32_t day, unsigned ahead, unsigned* monthOut) {
  int y;
  unsigned m, d;
  dateOfDay(day, y, m, d);
  m += ahead;
  while (m > 12) {
    m -= 12;
    ++y;
  }
  const uint32_t first = dayNumber(y, m, 1);
  const uint32_t weekday = (first - 1) % 7;  // 0 Monday .. 4 Friday
  *monthOut = m;
  return first + (4 + 7 - weekday) % 7 + 14;
}

// One traded instrument: an equity or an option contract.
struct Instrument {
  uint32_t listed = kEquityExchange, index = 0, option = kNoOption;
  uint32_t equity = 0;           // equities: their number; options: the underlying's
  uint32_t root = 0;             // options: the root's number
  bool call = true;
  uint32_t expiry = 0;           // options: 0 the nearer expiration, 1 the later
  int32_t strike = 0;            // options: cents
  int32_t fair = 0;              // equities: the fair value the quotes follow, cents
  int32_t prevClose = 0;
  std::vector<QuoteEntry> quotes;  // by reporting exchange 1 .. n
  uint32_t bestBid = 0, bestAsk = 0;  // the best exchanges as the decoder holds them
  // The last-trade state as the decoder holds it.
  bool traded = false;
  int32_t last = 0, high = 0, low = 0, open = 0;
  uint32_t flagsWord = 0;
  uint64_t volume = 0;
  uint32_t ticks = 0;
};

class Session {
 public:
  Session(TapeWriter& w, const SessionSpec& spec)
      : w_(w),
        spec_(spec),
        rng_(spec.seed),
        exchanges_(spec.exchanges ? spec.exchanges : 1),
        perSecond_(spec.messagesPerSecond ? spec.messagesPerSecond : 1) {
    if (spec.symbols == 0) throw std::invalid_argument("writeSyntheticSession: at least one symbol");
  }

  SessionResult run() {
    setUp();
    const uint64_t total = spec_.messages;
    const uint32_t changes = spec_.symbolChanges;
    uint32_t nextChange = 0;
    for (uint64_t n = 0; n < total; ++n) {
      if (n != 0 && n % perSecond_ == 0 && second_ < kLastSecond) {
        ++second_;
        flush();
        w_.advanceMs(1000);
      }
      if (nextChange < changes && n == total * (nextChange + 1) / (changes + 1)) {
        symbolChange(nextChange++);
      } else {
        marketMessage();
      }
      ++out_.messages;
      if (m_->payload().bits.bits() > kFrameBits) flush();
    }
    flush();
    w_.endOfDay();
    return std::move(out_);
  }

 private:
  // ---------------------------------------------------------------------------------------------
  // Start of the tape

  void setUp() {
    w_.sync();
    ControlPayload c;
    for (uint32_t id = 1; id <= spec_.marketMakers; ++id) stringItem(c, w_.coder(), 1, id, "MM" + std::to_string(id));
    CategoryDef activity;
    activity.id = kActivityCategory;
    activity.name = "Activity";
    activity.fields = {{"Count", "", 4}, {"Note", "", 3}};
    categoryItem(c, w_.coder(), activity);
    categoryItem(c, w_.coder(), rootCategory());
    w_.control(c);
    w_.setUpChannel(1);
    m_.emplace(w_.coder(), 1);
    day_ = w_.header().tapeDate;

    const uint32_t symbols = spec_.symbols;
    names_.reserve(symbols);
    instruments_.reserve(symbols);
    for (uint32_t i = 0; i < symbols; ++i) {
      names_.push_back(SymbolName(i));
      Instrument in;
      in.index = i;
      in.equity = i;
      in.prevClose = int32_t(1000 + rng_.below(20000));
      in.fair = std::max<int32_t>(100, in.prevClose + int32_t(rng_.below(41)) - 20);
      in.quotes.resize(exchanges_);
      instruments_.push_back(std::move(in));
      MsgHeader h;
      h.kind = 3;
      header(h, kEquityExchange, i, kNoOption);
      SymbolDefSpec d;
      d.name = names_.back();
      symbolDefinition(*m_, d);
      if (m_->payload().bits.bits() > kFrameBits) flush();
    }
    out_.symbolNames = names_;
    mmQuotes_.assign(size_t(symbols) * spec_.marketMakers, QuoteEntry{});

    // Option roots and their contracts.
    const uint32_t roots = std::min(symbols, spec_.optionRoots.value_or(std::max(1u, symbols / 10)));
    unsigned months[2];
    const uint32_t expirations[2] = {ThirdFriday(day_, 1, &months[0]), ThirdFriday(day_, 2, &months[1])};
    for (uint32_t j = 0; j < roots && spec_.contractsPerRoot != 0; ++j) {
      const Instrument& under = instruments_[j];
      rootNames_.push_back("o" + names_[j].substr(1));
      rootAnnounced_.push_back(false);
      const int32_t S = under.prevClose;
      const int32_t step = S < 2500 ? 250 : S < 20000 ? 500 : 1000;
      const int32_t atm = std::max(step, (S + step / 2) / step * step);
      for (uint32_t k = 0; k < spec_.contractsPerRoot; ++k) {
        Instrument in;
        in.listed = kOptionExchange;
        in.index = j;
        in.option = k;
        in.equity = j;
        in.root = j;
        in.call = k % 2 == 0;
        in.expiry = (k / 2) % 2;
        const uint32_t s = k / 4;  // strikes 0, +1, -1, +2, -2, ... steps from the money
        const int32_t offset = s % 2 ? int32_t(s / 2 + 1) : -int32_t(s / 2);
        in.strike = std::max(step, atm + offset * step);
        in.prevClose = OptionFair(S, in);
        in.quotes.resize(exchanges_);
        const unsigned month = months[in.expiry];
        SessionContract sc;
        sc.root = rootNames_.back();
        sc.rootIndex = j;
        sc.option = k;
        sc.underlying = names_[j];
        sc.month = char((in.call ? 'A' : 'M') + month - 1);
        sc.expiration = expirations[in.expiry];
        sc.strike = in.strike * 10;
        MsgHeader h;
        h.kind = 3;
        header(h, kOptionExchange, j, k);
        SymbolDefSpec d;
        d.name = sc.root;
        d.option = true;
        d.code = {sc.month, ' ', sc.expiration, sc.strike};
        d.formatVersion = w_.coder().formatVersion();
        symbolDefinition(*m_, d);
        if (m_->payload().bits.bits() > kFrameBits) flush();
        out_.contracts.push_back(sc);
        contracts_.push_back(std::move(in));
      }
    }
    flush();
  }

  // ---------------------------------------------------------------------------------------------
  // Prices

  // An option's fair value from its underlying's price: what it is worth now, and some time value.
  static int32_t OptionFair(int32_t S, const Instrument& o) {
    const int32_t K = o.strike;
    const int32_t intrinsic = std::max(0, o.call ? S - K : K - S);
    const int32_t time = S * int32_t(3 + 2 * o.expiry) / 100 - std::abs(S - K) / 3;
    return intrinsic + std::max(time, 5);
  }

  int32_t fairValue(Instrument& in) {
    Instrument& eq = instruments_[in.equity];
    if (rng_.chance(30)) eq.fair = std::max<int32_t>(100, eq.fair + int32_t(rng_.below(5)) - 2);
    return in.option == kNoOption ? eq.fair : OptionFair(eq.fair, in);
  }

  // The best exchange of a side: the highest bid (lowest ask); the exchange that holds it keeps it
  // while its price is still the best, else the lowest exchange number at that price.
  uint32_t bestOf(const Instrument& in, bool ask) const {
    int32_t best = 0;
    uint32_t who = 0;
    for (uint32_t x = 1; x <= exchanges_; ++x) {
      const int32_t p = ask ? in.quotes[x - 1].ask : in.quotes[x - 1].bid;
      if (p <= 0) continue;
      if (who == 0 || (ask ? p < best : p > best)) {
        best = p;
        who = x;
      }
    }
    const uint32_t held = ask ? in.bestAsk : in.bestBid;
    if (held != 0 && (ask ? in.quotes[held - 1].ask : in.quotes[held - 1].bid) == best) who = held;
    return who;
  }

  // ---------------------------------------------------------------------------------------------
  // Messages

  // A header with the fields that changed since the channel's previous message (the option index
  // on every option message).
  void header(MsgHeader& h, uint32_t listed, uint32_t symbol, uint32_t option, uint32_t reporting = 0,
              std::optional<uint32_t> marketMaker = std::nullopt) {
    if (listed != listed_) h.listed = listed_ = listed;
    if (symbol != symbol_) h.symbol = symbol_ = symbol;
    if (option != kNoOption) h.option = option;
    if (h.kind != 3) {
      if (!sessionSent_) {
        h.session = day_ << 8;
        sessionSent_ = true;
      }
      if (reporting != reporting_) h.reporting = reporting_ = reporting;
      if (marketMaker && *marketMaker != marketMaker_) h.marketMaker = marketMaker_ = *marketMaker;
      if (second_ != runningSecond_) {
        h.timeValue = second_ - runningSecond_ + 2;
        runningSecond_ = second_;
      }
    }
    m_->header(h);
  }

  RecordedMessage* record(uint32_t type, const Instrument& in) {
    if (!spec_.record) return nullptr;
    RecordedMessage& r = out_.recorded.emplace_back();
    r.type = type;
    r.option = in.option != kNoOption;
    r.symbol = r.option ? rootNames_[in.root] : names_[in.equity];
    r.listed = in.listed;
    r.contract = r.option ? in.option : 0;
    r.reporting = reporting_;
    r.marketMaker = marketMaker_;
    r.second = second_;
    return &r;
  }

  void marketMessage() {
    const uint32_t roll = rng_.below(100);
    const uint32_t kind = roll < spec_.tradePct                                              ? 1
                          : roll < spec_.tradePct + spec_.marketMakerPct                     ? 2
                          : roll < spec_.tradePct + spec_.marketMakerPct + spec_.categoryPct ? 3
                                                                                             : 0;
    const uint32_t exchange = 1 + rng_.below(exchanges_);
    if (kind == 3) return category(rng_.below(spec_.symbols), exchange);
    if (kind == 2 && spec_.marketMakers != 0) {
      const uint32_t mm = 1 + rng_.below(spec_.marketMakers);
      return marketMakerQuote(rng_.below(spec_.symbols), mm);
    }
    Instrument* in;
    if (!contracts_.empty() && rng_.chance(spec_.optionPct)) {
      in = &contracts_[rng_.below(uint32_t(contracts_.size()))];
      if (!rootAnnounced_[in->root]) return rootMessage(in->root);
    } else {
      in = &instruments_[rng_.below(spec_.symbols)];
    }
    // A symbol trades once exchanges quote it.
    if (kind == 1 && in->bestBid != 0) trade(*in, exchange);
    else quote(*in, exchange);
  }

  // A size in round lots (equities) or contracts (options).
  uint32_t lot(bool option, uint32_t most) { return option ? 1 + rng_.below(most * 2) : 100 * (1 + rng_.below(most)); }

  void quote(Instrument& in, uint32_t e) {
    const bool option = in.option != kNoOption;
    const int32_t fair = fairValue(in);
    const uint32_t spread = option ? 8 : 3;
    auto bidNear = [&] { return fair - 1 - int32_t(rng_.below(spread)); };
    auto askNear = [&] { return fair + int32_t(rng_.below(spread)); };
    QuoteEntry& entry = in.quotes[e - 1];
    const QuoteEntry was = entry;
    QuoteEntry now = was;
    const bool whole = was.bid == 0 && was.ask == 0;
    const uint32_t k = rng_.below(100);
    if (whole || k >= 85) {
      now = {bidNear(), askNear(), lot(option, 20), lot(option, 20)};
    } else if (k < 35) {
      now.bid = bidNear();
      if (rng_.chance(50)) now.bidSize = lot(option, 20);
    } else if (k < 70) {
      now.ask = askNear();
      if (rng_.chance(50)) now.askSize = lot(option, 20);
    } else if (rng_.chance(50)) {
      now.bidSize = lot(option, 20);
    } else {
      now.askSize = lot(option, 20);
    }
    // No exchange's bid reaches another's ask, and each exchange's bid stays below its ask.
    int32_t maxBid = 0, minAsk = std::numeric_limits<int32_t>::max();
    for (uint32_t x = 1; x <= exchanges_; ++x) {
      const QuoteEntry& o = in.quotes[x - 1];
      if (x == e || o.bid <= 0) continue;
      maxBid = std::max(maxBid, o.bid);
      minAsk = std::min(minAsk, o.ask);
    }
    if (now.bid >= minAsk) now.bid = minAsk - 1;
    if (now.ask <= maxBid) now.ask = maxBid + 1;
    if (now.bid < 1) now.bid = 1;
    if (now.ask <= now.bid) now.ask = now.bid + 1;
    if (now == was) now.bidSize += option ? 1 : 100;

    const uint32_t prevBid = in.bestBid, prevAsk = in.bestAsk;
    const QuoteEntry prevBidQuote = prevBid ? in.quotes[prevBid - 1] : QuoteEntry{};
    const QuoteEntry prevAskQuote = prevAsk ? in.quotes[prevAsk - 1] : QuoteEntry{};
    entry = now;
    const uint32_t bb = bestOf(in, false), ba = bestOf(in, true);
    QuoteChange q;
    q.was = was;
    q.now = now;
    q.whole = whole;
    if (bb != prevBid) q.bestBidExg = in.bestBid = bb;
    if (ba != prevAsk) q.bestAskExg = in.bestAsk = ba;

    MsgHeader h;
    h.kind = 0;
    header(h, in.listed, in.index, in.option, e, 0u);
    m_->quoteChange(q);
    if (RecordedMessage* r = record(1, in)) {
      setQuote(*r, was, now);
      r->prevBestBidExg = prevBid;
      r->prevBestAskExg = prevAsk;
      r->prevBestBid = prevBidQuote.bid;
      r->prevBestBidSize = prevBidQuote.bidSize;
      r->prevBestAsk = prevAskQuote.ask;
      r->prevBestAskSize = prevAskQuote.askSize;
      r->bestBidExg = bb;
      r->bestAskExg = ba;
      r->bestBid = in.quotes[bb - 1].bid;
      r->bestBidSize = in.quotes[bb - 1].bidSize;
      r->bestAsk = in.quotes[ba - 1].ask;
      r->bestAskSize = in.quotes[ba - 1].askSize;
    }
  }

  static void setQuote(RecordedMessage& r, const QuoteEntry& was, const QuoteEntry& now) {
    r.wasBid = was.bid;
    r.wasAsk = was.ask;
    r.wasBidSize = was.bidSize;
    r.wasAskSize = was.askSize;
    r.bid = now.bid;
    r.ask = now.ask;
    r.bidSize = now.bidSize;
    r.askSize = now.askSize;
  }

  // Market maker m quotes equity s on its own reporting exchange (1 or 2).
  void marketMakerQuote(uint32_t s, uint32_t m) {
    Instrument& in = instruments_[s];
    const int32_t fair = fairValue(in);
    const uint32_t e = 1 + (m - 1) % std::min(exchanges_, 2u);
    QuoteEntry& entry = mmQuotes_[size_t(s) * spec_.marketMakers + (m - 1)];
    const QuoteEntry was = entry;
    QuoteEntry now = was;
    const bool whole = was.bid == 0 && was.ask == 0;
    if (whole || rng_.chance(20)) {
      now = {fair - 1 - int32_t(rng_.below(6)), fair + int32_t(rng_.below(6)), lot(false, 10), lot(false, 10)};
    } else if (rng_.chance(50)) {
      now.bid = fair - 1 - int32_t(rng_.below(6));
      if (rng_.chance(50)) now.bidSize = lot(false, 10);
    } else {
      now.ask = fair + int32_t(rng_.below(6));
      if (rng_.chance(50)) now.askSize = lot(false, 10);
    }
    if (now.bid < 1) now.bid = 1;
    if (now.ask <= now.bid) now.ask = now.bid + 1;
    if (now == was) now.askSize += 100;
    entry = now;
    QuoteChange q;
    q.was = was;
    q.now = now;
    q.whole = whole;
    MsgHeader h;
    h.kind = 0;
    header(h, in.listed, in.index, kNoOption, e, m);
    m_->quoteChange(q);
    if (RecordedMessage* r = record(2, in)) setQuote(*r, was, now);
  }

  void trade(Instrument& in, uint32_t e) {
    const bool option = in.option != kNoOption;
    fairValue(in);
    const int32_t bid = in.quotes[in.bestBid - 1].bid, ask = in.quotes[in.bestAsk - 1].ask;
    const uint32_t k = rng_.below(100);
    int32_t price;
    if (k < 40) price = bid;
    else if (k < 80) price = ask;
    else if (k < 95) price = bid + int32_t(rng_.below(uint32_t(ask - bid) + 1));
    else if (k < 98) price = bid - 1 - int32_t(rng_.below(3));  // a print just outside the spread
    else price = ask + 1 + int32_t(rng_.below(3));
    if (price < 1) price = 1;
    const uint32_t size = option ? 1 + rng_.below(20) : rng_.chance(90) ? lot(false, 10) : 1 + rng_.below(99);

    TradeSpec t;
    t.type = kPriceType;
    t.price = price;
    t.size = size;
    uint32_t flags;
    if (!in.traded) {
      flags = kSetOpen | kSetHigh | kSetLow;
      t.reference = {kPriceType, in.prevClose};
      in.flagsWord = 0;  // the first trade's whole price clears the state's flags
      in.open = in.high = in.low = price;
    } else {
      t.from = in.last;
      flags = (price > in.high ? kSetHigh : 0) | (price < in.low ? kSetLow : 0);
      in.high = std::max(in.high, price);
      in.low = std::min(in.low, price);
    }
    if (flags != in.flagsWord) t.flagsWord = flags;
    in.flagsWord = flags;
    in.traded = true;
    in.last = price;
    in.volume += size;
    in.ticks += 1;

    MsgHeader h;
    h.kind = 1;
    header(h, in.listed, in.index, in.option, e);
    m_->trade(t);
    if (RecordedMessage* r = record(3, in)) {
      r->price = price;
      r->size = size;
      r->flagsWord = flags;
      r->open = in.open;
      r->high = in.high;
      r->low = in.low;
      r->last = in.last;
      r->reference = in.prevClose;
      r->totalVolume = in.volume;
      r->tickVolume = in.ticks;
    }
  }

  void category(uint32_t s, uint32_t e) {
    const Instrument& in = instruments_[s];
    MsgHeader h;
    h.kind = 2;
    header(h, in.listed, in.index, kNoOption, e);
    CategoryMsg c;
    c.id = kActivityCategory;
    c.fieldCount = 2;
    CategoryValue v;
    v.k = 0;
    v.decodeType = 4;
    v.value = rng_.below(1000000);
    c.fields = {v};
    m_->category(c);
    if (RecordedMessage* r = record(4, in)) {
      r->category = kActivityCategory;
      r->count = uint32_t(v.value);
    }
  }

  // The root's category 2 at option index 1023: underlying, series chain, unit, cycle.
  void rootMessage(uint32_t root) {
    rootAnnounced_[root] = true;
    const Instrument& under = instruments_[root];
    MsgHeader h;
    h.kind = 2;
    header(h, kOptionExchange, root, kRootLevel, reporting_);
    CategoryMsg c;
    c.id = kCategoryRoot;
    c.fieldCount = 9;
    CategoryValue und, chain, unit, cycle;
    und.k = 0;
    und.decodeType = 3;
    und.text = names_[under.equity];
    chain.k = 3;
    chain.decodeType = 3;
    chain.text = rootNames_[root].substr(1);
    unit.k = 5;
    unit.value = 100;
    cycle.k = 7;
    cycle.value = 1;
    c.fields = {und, chain, unit, cycle};
    m_->category(c);
    if (spec_.record) {
      RecordedMessage& r = out_.recorded.emplace_back();
      r.type = 4;
      r.symbol = rootNames_[root];
      r.listed = kOptionExchange;
      r.option = true;
      r.contract = kRootLevel;
      r.reporting = reporting_;
      r.marketMaker = marketMaker_;
      r.second = second_;
      r.category = kCategoryRoot;
    }
  }

  // Equity n (counted from the last) takes a new name at a new index; its state moves with it.
  void symbolChange(uint32_t k) {
    const uint32_t s = spec_.symbols - 1 - k % spec_.symbols;
    Instrument& in = instruments_[s];
    SessionChange c;
    c.oldName = names_[s];
    c.oldIndex = in.index;
    c.newIndex = spec_.symbols + k;
    c.newName = SymbolName(c.newIndex);
    MsgHeader h;
    h.kind = 3;
    header(h, kEquityExchange, c.newIndex, kNoOption);
    SymbolDefSpec d;
    d.name = c.newName;
    SymbolChangeSpec sc;
    sc.oldListed = kEquityExchange;
    sc.oldSymbol = c.oldIndex;
    sc.oldName = c.oldName;
    d.change = sc;
    symbolDefinition(*m_, d);
    in.index = c.newIndex;
    names_[s] = c.newName;
    if (spec_.record) {
      RecordedMessage& r = out_.recorded.emplace_back();
      r.type = 5;
      r.symbol = c.newName;
      r.oldSymbol = c.oldName;
      r.listed = kEquityExchange;
      r.second = second_;
    }
    out_.changes.push_back(std::move(c));
  }

  void flush() {
    if (m_ && m_->payload().bits.bits() > 0) w_.channelFrame(1, m_->take());
  }

  TapeWriter& w_;
  const SessionSpec& spec_;
  Rng rng_;
  const uint32_t exchanges_, perSecond_;
  std::optional<MessageWriter> m_;
  SessionResult out_;
  uint32_t day_ = 0;
  uint32_t second_ = 34200;  // 09:30
  // The channel's sticky header as the decoder holds it (listed exchange and symbol index are
  // written with the first message whatever they are).
  uint32_t listed_ = kNoOption, symbol_ = kNoOption, reporting_ = 0, marketMaker_ = 0, runningSecond_ = 0;
  bool sessionSent_ = false;

  std::vector<std::string> names_;      // equities' current names
  std::vector<Instrument> instruments_; // equities by number
  std::vector<QuoteEntry> mmQuotes_;    // equity * marketMakers + (m - 1)
  std::vector<std::string> rootNames_;
  std::vector<bool> rootAnnounced_;
  std::vector<Instrument> contracts_;
};

}  // namespace

SessionResult writeSyntheticSession(TapeWriter& w, const SessionSpec& spec) { return Session(w, spec).run(); }

}  // namespace tapetest
