// The synthetic trading session (see TapeSession.h).
#include "TapeSession.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "TapeMessages.h"
#include "TapeOptions.h"
#include "TapeSymbols.h"
#include "TapeWriter.h"

namespace tapetest {

namespace {

// The session's large tables (its instruments and their quotes, read at random) in memory that
// the system may back with huge pages: fewer address translations to miss.
constexpr size_t kLarge = size_t(256) << 10;  // from here on a table is rounded up to huge pages

template <class T>
struct LargeTable {
  using value_type = T;
  LargeTable() = default;
  template <class U>
  LargeTable(const LargeTable<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = size_t(2) << 20;
    if (bytes >= kLarge) {
      const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
      if (void* p = std::aligned_alloc(kHuge, rounded)) {
        madvise(p, rounded, MADV_HUGEPAGE);  // a hint: nothing changes when it is not taken
        return static_cast<T*>(p);
      }
      throw std::bad_alloc();
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(T) >= kLarge) {
      std::free(p);
      return;
    }
#endif
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const LargeTable<U>&) const {
    return true;
  }
};
template <class T>
using Table = std::vector<T, LargeTable<T>>;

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
  // 0 .. n - 1 by multiply and shift (no division): from 16 random bits of a drawn word (four to
  // a word) when n is at most 65,536, else from 32.
  uint32_t below(uint32_t n) {
    if (n > 65536) return uint32_t(((next() >> 32) * n) >> 32);
    if (left == 0) {
      pool = next();
      left = 4;
    }
    const uint32_t bits = uint32_t(pool) & 0xFFFF;
    pool >>= 16;
    --left;
    return (bits * n) >> 16;
  }
  bool chance(uint32_t percent) { return below(100) < percent; }
  uint64_t pool = 0;
  unsigned left = 0;
};

constexpr uint32_t kEquityExchange = 1;
constexpr uint32_t kOptionExchange = 4;
constexpr uint32_t kActivityCategory = 42;
constexpr uint32_t kPriceType = 8;  // hundredths
constexpr uint32_t kNoOption = 0xFFFFFFFFu;
constexpr uint32_t kRootLevel = 1023;
constexpr uint32_t kLastSecond = 57600;  // 16:00
constexpr uint32_t kFrameBits = 6000 * 8;
constexpr uint32_t kMaxWidth = 5;  // index widths the encoder may choose: 1 to 5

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
  uint32_t equity = 0;  // equities: their number; options: the underlying's
  uint32_t root = 0;    // options: the root's number
  bool call = true;
  uint32_t expiry = 0;  // options: 0 the nearer expiration, 1 the later
  int32_t strike = 0;   // options: cents
  int32_t fair = 0;     // equities: the fair value the quotes follow, cents
  int32_t prevClose = 0;
  uint32_t bestBid = 0, bestAsk = 0;  // the best exchanges as the decoder holds them
  // The last-trade state as the decoder holds it.
  bool traded = false;
  int32_t last = 0, high = 0, low = 0, open = 0;
  uint32_t flagsWord = 0;
  uint64_t volume = 0;
  uint32_t ticks = 0;
};

// What a market message is about, drawn a few messages ahead so that its records can be fetched
// into the cache while the messages before it are written.
struct Pick {
  uint32_t kind = 0;  // 0 exchange quote, 1 trade, 2 market-maker quote, 3 category
  uint32_t exchange = 0;
  uint32_t marketMaker = 0;
  uint32_t id = 0;  // the instrument
};

// Picks drawn ahead of the message that uses them.
constexpr unsigned kAhead = 4;
// In 100 messages, those about the symbol of the message before (a trade and the quotes that
// follow it, exchanges answering each other).
constexpr uint32_t kFollowPct = 25;

// Activity is uneven: symbol i is busy in proportion to 1 / (i + 10), so the first few symbols
// carry a good share of the messages and every symbol some. A table of 1024 equal slices of the
// cumulative activity gives each slice's range of symbols; a pick takes a slice, then a symbol
// in its range.
class Activity {
 public:
  explicit Activity(uint32_t n) {
    if (n == 0) return;
    std::vector<double> cumulative(n);
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i) cumulative[i] = sum += 1.0 / (i + 10.0);
    uint32_t lo = 0;
    for (uint32_t b = 0; b < kSlices; ++b) {
      const double from = sum * b / kSlices, to = sum * (b + 1) / kSlices;
      while (lo + 1 < n && cumulative[lo] <= from) ++lo;
      uint32_t hi = lo;
      while (hi + 1 < n && cumulative[hi] < to) ++hi;
      slices_[b] = {lo, hi - lo + 1};
    }
  }
  uint32_t pick(Rng& r) const {
    const Slice& s = slices_[r.below(kSlices)];
    return s.first + (s.count > 1 ? r.below(s.count) : 0);
  }

 private:
  static constexpr uint32_t kSlices = 1024;
  struct Slice {
    uint32_t first = 0, count = 1;
  };
  Slice slices_[kSlices];
};

class Session {
 public:
  Session(TapeWriter& w, const SessionSpec& spec)
      : w_(w),
        spec_(spec),
        rng_(spec.seed),
        pickRng_(spec.seed ^ 0x5DEECE66Dull),
        exchanges_(spec.exchanges ? spec.exchanges : 1),
        perSecond_(spec.messagesPerSecond ? spec.messagesPerSecond : 1) {
    if (spec.symbols == 0) throw std::invalid_argument("writeSyntheticSession: at least one symbol");
    // The kind of message for each of 100 rolls, by the mix.
    for (uint32_t roll = 0; roll < 100; ++roll) {
      uint32_t kind = roll < spec.tradePct                                            ? 1
                      : roll < spec.tradePct + spec.marketMakerPct                    ? 2
                      : roll < spec.tradePct + spec.marketMakerPct + spec.categoryPct ? 3
                                                                                      : 0;
      if (kind == 2 && spec.marketMakers == 0) kind = 0;
      kinds_[roll] = uint8_t(kind);
    }
  }

  SessionResult run() {
    setUp();
    const uint64_t total = spec_.messages;
    const uint32_t changes = spec_.symbolChanges;
    uint32_t nextChange = 0;
    auto changeAt = [&](uint32_t k) { return k < changes ? total * (k + 1) / (changes + 1) : ~uint64_t(0); };
    uint64_t changeNext = changeAt(0);
    uint64_t secondLeft = perSecond_;  // messages left in this second
    // A time frame and at least one channel frame per second of the session.
    const uint64_t seconds = std::min<uint64_t>(total / perSecond_ + 2, kLastSecond - second_ + 2);
    w_.frames().reserve(size_t(seconds * 2 + total / 1000), size_t(seconds + 16));
    Pick ahead[kAhead];
    for (Pick& p : ahead) {
      p = pick();
      prefetch(p);
    }
    for (uint64_t n = 0; n < total; ++n) {
      Pick& slot = ahead[n % kAhead];
      const Pick now = slot;
      slot = pick();
      prefetch(slot);
      if (secondLeft-- == 0) {
        secondLeft = perSecond_ - 1;
        if (second_ < kLastSecond) {
          ++second_;
          flush();
          w_.advanceMs(1000);
        }
      }
      if (n == changeNext) {
        symbolChange(nextChange++);
        changeNext = changeAt(nextChange);
      } else {
        marketMessage(now);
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
    // The feed's encoder reviews each table's index width as it goes (escapes that widen or
    // narrow it), as real feeds do.
    w_.coder().channel(1)->autoWidth(kMaxWidth);
    m_.emplace(w_.coder(), 1);
    day_ = w_.header().tapeDate;

    const uint32_t symbols = spec_.symbols;
    names_.reserve(symbols);
    all_.reserve(symbols);
    for (uint32_t i = 0; i < symbols; ++i) {
      names_.push_back(SymbolName(i));
      Instrument in;
      in.index = i;
      in.equity = i;
      in.prevClose = int32_t(1000 + rng_.below(20000));
      in.fair = std::max<int32_t>(100, in.prevClose + int32_t(rng_.below(41)) - 20);
      all_.push_back(in);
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
      const Instrument under = all_[j];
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
        all_.push_back(in);
      }
    }
    contracts_ = uint32_t(all_.size()) - symbols;
    busyEquities_ = Activity(symbols);
    busyRoots_ = Activity(uint32_t(rootNames_.size()));
    quotes_.assign(all_.size() * exchanges_, QuoteEntry{});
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

  // The instrument's fair value after the equity's price has moved (or not: 7 times in 10).
  int32_t fairValue(Instrument& in) {
    Instrument& eq = all_[in.equity];
    const uint32_t roll = rng_.below(100), step = rng_.below(5);
    eq.fair = roll < 30 ? std::max<int32_t>(100, eq.fair + int32_t(step) - 2) : eq.fair;
    return in.option == kNoOption ? eq.fair : OptionFair(eq.fair, in);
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

  Pick pick() {
    Pick p;
    p.kind = kinds_[pickRng_.below(100)];
    p.exchange = 1 + pickRng_.below(exchanges_);
    if (p.kind == 2) p.marketMaker = 1 + pickRng_.below(spec_.marketMakers);
    const bool instrument = p.kind == 0 || p.kind == 1;
    if (pickRng_.chance(kFollowPct)) {
      // The same symbol again (the equity of a contract for a kind that only equities have).
      p.id = instrument || lastPick_ < spec_.symbols ? lastPick_ : all_[lastPick_].equity;
    } else if (instrument && contracts_ != 0 && pickRng_.chance(spec_.optionPct)) {
      p.id =
          spec_.symbols + busyRoots_.pick(pickRng_) * spec_.contractsPerRoot + pickRng_.below(spec_.contractsPerRoot);
    } else {
      p.id = busyEquities_.pick(pickRng_);
    }
    lastPick_ = p.id;
    return p;
  }

  // Inlined on purpose: a call that only prefetches counts as doing nothing and can be dropped.
  [[gnu::always_inline]] inline void prefetch(const Pick& p) const {
    const Instrument& in = all_[p.id];
    __builtin_prefetch(&in);
    __builtin_prefetch(reinterpret_cast<const char*>(&in) + 64);
    if (p.kind == 2) {
      __builtin_prefetch(&mmQuotes_[size_t(p.id) * spec_.marketMakers + (p.marketMaker - 1)]);
    } else if (p.kind != 3) {
      const char* q = reinterpret_cast<const char*>(&quotes_[size_t(p.id) * exchanges_]);
      for (size_t b = 0; b < exchanges_ * sizeof(QuoteEntry); b += 64) __builtin_prefetch(q + b);
      // An option's underlying (contracts follow their root, which follows its equity's number).
      if (p.id >= spec_.symbols) __builtin_prefetch(&all_[(p.id - spec_.symbols) / spec_.contractsPerRoot]);
    }
  }

  void marketMessage(const Pick& p) {
    if (p.kind == 3) return category(p.id, p.exchange);
    if (p.kind == 2) return marketMakerQuote(p.id, p.marketMaker);
    Instrument& in = all_[p.id];
    if (in.option != kNoOption && !rootAnnounced_[in.root]) return rootMessage(in.root);
    // A symbol trades once exchanges quote it.
    if (p.kind == 1 && in.bestBid != 0)
      trade(p.id, p.exchange);
    else
      quote(p.id, p.exchange);
  }

  // A size in round lots (equities) or contracts (options).
  uint32_t lot(bool option, uint32_t most) { return option ? 1 + rng_.below(most * 2) : 100 * (1 + rng_.below(most)); }

  void quote(uint32_t id, uint32_t e) {
    Instrument& in = all_[id];
    QuoteEntry* quotes = &quotes_[size_t(id) * exchanges_];
    const bool option = in.option != kNoOption;
    const int32_t fair = fairValue(in);
    const uint32_t spread = option ? 8 : 3;
    QuoteEntry& entry = quotes[e - 1];
    const QuoteEntry was = entry;
    const bool whole = was.bid == 0 && was.ask == 0;
    // What changes (the same draws every time, chosen without branches): the first quote whole;
    // else 3 in 10 the bid (and its size half the time), 3 in 10 the ask (likewise), 15 in 100
    // one size, 1 in 4 both prices by one step towards the fair value (sizes kept).
    const uint32_t k = rng_.below(100), coin = rng_.below(2);
    const int32_t bid = fair - 1 - int32_t(rng_.below(spread)), ask = fair + int32_t(rng_.below(spread));
    const uint32_t bidSize = lot(option, 20), askSize = lot(option, 20);
    const int32_t mid = int32_t((int64_t(was.bid) + was.ask) / 2);
    const int32_t toward = fair > mid ? 1 : fair < mid ? -1 : coin ? 1 : -1;
    const bool bidSide = k < 30, askSide = k >= 30 && k < 60, oneSize = k >= 60 && k < 75, shift = k >= 75;
    QuoteEntry now;
    now.bid = whole || bidSide ? bid : shift ? was.bid + toward : was.bid;
    now.ask = whole || askSide ? ask : shift ? was.ask + toward : was.ask;
    now.bidSize = whole || ((bidSide || oneSize) && coin) ? bidSize : was.bidSize;
    now.askSize = whole || ((askSide && coin) || (oneSize && !coin)) ? askSize : was.askSize;
    // The other exchanges' highest bid and lowest ask, and the lowest exchange number at each:
    // those of the best exchanges when e holds neither (they hold the best of all and nothing
    // else has moved), else a look at every exchange.
    const uint32_t prevBid = in.bestBid, prevAsk = in.bestAsk;
    int32_t maxBid = 0, minAsk = std::numeric_limits<int32_t>::max();
    uint32_t maxBidAt = 0, minAskAt = 0;
    if (prevBid != 0 && prevAsk != 0 && prevBid != e && prevAsk != e) {
      maxBid = quotes[prevBid - 1].bid;
      maxBidAt = prevBid;
      minAsk = quotes[prevAsk - 1].ask;
      minAskAt = prevAsk;
    } else {
      scanOthers(quotes, e, maxBid, maxBidAt, minAsk, minAskAt);
    }
    // No exchange's bid reaches another's ask, and each exchange's bid stays below its ask.
    if (now.bid >= minAsk) now.bid = minAsk - 1;
    if (now.ask <= maxBid) now.ask = maxBid + 1;
    if (now.bid < 1) now.bid = 1;
    if (now.ask <= now.bid) now.ask = now.bid + 1;
    if (now == was) now.bidSize += option ? 1 : 100;

    // The best bid and offer: the highest bid (lowest ask); the exchange that holds it keeps it
    // while its price is still the best, else the lowest exchange number at that price.
    const QuoteEntry prevBidQuote = prevBid ? quotes[prevBid - 1] : QuoteEntry{};
    const QuoteEntry prevAskQuote = prevAsk ? quotes[prevAsk - 1] : QuoteEntry{};
    entry = now;
    const int32_t bestBid = std::max(maxBid, now.bid), bestAsk = std::min(minAsk, now.ask);
    uint32_t bb = now.bid > maxBid ? e : now.bid < maxBid ? maxBidAt : std::min(e, maxBidAt);
    uint32_t ba = now.ask < minAsk ? e : now.ask > minAsk ? minAskAt : std::min(e, minAskAt);
    if (prevBid != 0 && quotes[prevBid - 1].bid == bestBid) bb = prevBid;
    if (prevAsk != 0 && quotes[prevAsk - 1].ask == bestAsk) ba = prevAsk;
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
      r->bestBid = quotes[bb - 1].bid;
      r->bestBidSize = quotes[bb - 1].bidSize;
      r->bestAsk = quotes[ba - 1].ask;
      r->bestAskSize = quotes[ba - 1].askSize;
    }
  }

  void scanOthers(const QuoteEntry* quotes, uint32_t e, int32_t& maxBid, uint32_t& maxBidAt, int32_t& minAsk,
                  uint32_t& minAskAt) const {
    for (uint32_t x = 1; x <= exchanges_; ++x) {  // (written to compile without branches)
      const QuoteEntry& o = quotes[x - 1];
      const bool quoted = x != e && o.bid > 0;
      const int32_t b = quoted ? o.bid : 0, a = quoted ? o.ask : std::numeric_limits<int32_t>::max();
      const bool higher = b > maxBid, lower = a < minAsk;
      maxBid = higher ? b : maxBid;
      maxBidAt = higher ? x : maxBidAt;
      minAsk = lower ? a : minAsk;
      minAskAt = lower ? x : minAskAt;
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
    Instrument& in = all_[s];
    const int32_t fair = fairValue(in);
    const uint32_t e = 1 + (m - 1) % std::min(exchanges_, 2u);
    QuoteEntry& entry = mmQuotes_[size_t(s) * spec_.marketMakers + (m - 1)];
    const QuoteEntry was = entry;
    const bool whole = was.bid == 0 && was.ask == 0;
    // The first quote whole; then 1 in 5 a new quote, else one side (its size half the time).
    const uint32_t k = rng_.below(100), coin = rng_.below(2), sizeToo = rng_.below(2);
    const int32_t bid = fair - 1 - int32_t(rng_.below(6)), ask = fair + int32_t(rng_.below(6));
    const uint32_t bidSize = lot(false, 10), askSize = lot(false, 10);
    const bool all = whole || k < 20, bidSide = !all && coin, askSide = !all && !coin;
    QuoteEntry now;
    now.bid = all || bidSide ? bid : was.bid;
    now.ask = all || askSide ? ask : was.ask;
    now.bidSize = all || (bidSide && sizeToo) ? bidSize : was.bidSize;
    now.askSize = all || (askSide && sizeToo) ? askSize : was.askSize;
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

  void trade(uint32_t id, uint32_t e) {
    Instrument& in = all_[id];
    const QuoteEntry* quotes = &quotes_[size_t(id) * exchanges_];
    const bool option = in.option != kNoOption;
    fairValue(in);
    const int32_t bid = quotes[in.bestBid - 1].bid, ask = quotes[in.bestAsk - 1].ask;
    // 4 in 10 at the bid, 4 at the ask, 15 in 100 between, 5 just outside the spread (the same
    // draws every time, chosen without branches).
    const uint32_t k = rng_.below(100);
    const int32_t between = bid + int32_t(rng_.below(uint32_t(ask - bid) + 1));
    const int32_t off = 1 + int32_t(rng_.below(3));
    int32_t price = k < 40 ? bid : k < 80 ? ask : k < 95 ? between : k < 98 ? bid - off : ask + off;
    price = price < 1 ? 1 : price;
    const uint32_t roundLot = lot(false, 10), oddLot = 1 + rng_.below(99), contracts = 1 + rng_.below(20);
    const uint32_t size = option ? contracts : rng_.below(100) < 90 ? roundLot : oddLot;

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
    const Instrument& in = all_[s];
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
    const Instrument& under = all_[root];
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
    Instrument& in = all_[s];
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
    if (!m_ || m_->payload().bits.bits() == 0) return;
    w_.channelFrame(1, m_->payload());
    m_->payload().clear();  // the buffers serve the next frame
  }

  TapeWriter& w_;
  const SessionSpec& spec_;
  Rng rng_;      // what the messages say
  Rng pickRng_;  // which messages they are
  const uint32_t exchanges_, perSecond_;
  std::optional<MessageWriter> m_;
  SessionResult out_;
  uint32_t day_ = 0;
  uint32_t second_ = 34200;  // 09:30
  // The channel's sticky header as the decoder holds it (listed exchange and symbol index are
  // written with the first message whatever they are).
  uint32_t listed_ = kNoOption, symbol_ = kNoOption, reporting_ = 0, marketMaker_ = 0, runningSecond_ = 0;
  bool sessionSent_ = false;

  std::vector<std::string> names_;  // equities' current names
  Table<Instrument> all_;           // equities by number, then the option contracts
  uint32_t contracts_ = 0;
  Table<QuoteEntry> quotes_;    // instrument * exchanges + (exchange - 1)
  Table<QuoteEntry> mmQuotes_;  // equity * marketMakers + (m - 1)
  std::vector<std::string> rootNames_;
  std::vector<bool> rootAnnounced_;
  Activity busyEquities_{0}, busyRoots_{0};
  uint8_t kinds_[100] = {};
  uint32_t lastPick_ = 0;
};

}  // namespace

SessionResult writeSyntheticSession(TapeWriter& w, const SessionSpec& spec) { return Session(w, spec).run(); }

}  // namespace tapetest
