// A synthetic session for report tests (see TapeTasSession.h).
#include "TapeTasSession.h"

#include <memory>

#include "TapeMessages.h"
#include "TapeSymbols.h"
#include "TapeWriter.h"

namespace tapetest {

const char* const kTasBanner = "Yarmic Tape 1.21 synthetic session";

namespace {

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint32_t below(uint32_t n) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return n ? uint32_t(((s * 2685821657736338717ull) >> 32) % n) : 0;
  }
};

constexpr uint32_t kEquityExchange = 1;
constexpr uint32_t kOptionExchange = 4;

class Session {
 public:
  Session(TapeWriter& w, const TasSessionSpec& spec) : w_(w), spec_(spec), rng_(spec.seed) {}

  // Writes everything in a fixed order: the names and contracts, then the definitions
  // (synchronisation, control items, channel set-up), then the symbol frame, then one block of
  // messages per second, then the end of day. Because `seconds == 0` is clamped, `lastSecond`
  // equals `firstSecond` and one second is still written. Example: `startMsOfDay` 34200000 with
  // 120 seconds gives seconds 34200 through 34319.
  TasSessionResult write() {
    r_.equities = {"eAAPL", "eIBM", "eMSFT", "eSPY", "rfES", "fESH4"};
    const uint32_t day = w_.header().tapeDate;
    // Strikes are in thousandths. Index 0 and 1 are a call ('A') and a put ('M') at 150.000, and
    // index 2 is a call at 152.500. All three expire 17 days after the tape date.
    r_.contracts = {{0, 'A', day + 17, 150000}, {1, 'M', day + 17, 150000}, {2, 'A', day + 17, 152500}};
    definitions();
    // `m_` stays null until here, so a `flush()` during the definitions writes nothing.
    m_ = std::make_unique<MessageWriter>(w_.coder(), 1);
    symbols();
    r_.firstSecond = w_.header().startMsOfDay / 1000;
    r_.lastSecond = r_.firstSecond + (spec_.seconds ? spec_.seconds - 1 : 0);
    for (uint32_t s = r_.firstSecond; s <= r_.lastSecond; ++s) {
      if (s != r_.firstSecond) {
        // The previous second's messages must be framed before the tick advances the clock, so
        // every message is stamped with its own second.
        flush();
        w_.advanceMs(1000);
      }
      second(s);
      // `padAfter` holds seconds of the day, not offsets from the start. A block is padded only
      // when one of them falls inside the written range.
      for (uint32_t p : spec_.padAfter)
        if (p == s) {
          flush();
          w_.padToBlockBoundary();
        }
    }
    flush();
    w_.endOfDay();
    return std::move(r_);
  }

 private:
  // `setUpChannel` uses the code tables only once the coder is synchronised. That is why `sync()`
  // comes first; without it the set-up frame goes out as given and is refused.
  void definitions() {
    w_.sync();
    ControlPayload c;
    // Type-3 items number the exchanges 1 to 4, matching `kEquityExchange` and `kOptionExchange`.
    // The type-1 items define market makers 1 and 2, the only values the market-maker quotes draw.
    stringItem(c, w_.coder(), 3, 1, "XNYS|New York");
    stringItem(c, w_.coder(), 3, 2, "XNAS|Nasdaq");
    stringItem(c, w_.coder(), 3, 3, "ARCX|Arca");
    stringItem(c, w_.coder(), 3, 4, "OPRA|Options");
    stringItem(c, w_.coder(), 1, 1, "MM1");
    stringItem(c, w_.coder(), 1, 2, "MM2");
    CategoryDef root;
    root.id = 2;
    root.name = "Root";
    // Category 2 is declared with nine fields. The root message in `symbols()` sends only fields
    // 0, 1 and 5 (Und, UndExg, Unit) and declares `fieldCount` 9 to match.
    root.fields = {{"Und", "", 3, 0},   {"UndExg", "", 9, 3}, {"UndRef", "", 8, 0},
                   {"Chain", "", 3, 0}, {"Settle", "", 3, 0}, {"Unit", "", 4, 0},
                   {"Spare", "", 4, 0}, {"Cycle", "", 4, 0},  {"Mask", "", 6, 0}};
    categoryItem(c, w_.coder(), root);
    auto define = [&](uint32_t id, const char* name, std::vector<CategoryField> fields) {
      CategoryDef d;
      d.id = id;
      d.name = name;
      d.fields = std::move(fields);
      categoryItem(c, w_.coder(), d);
    };
    define(42, "Activity", {{"Count", "", 4, 0}, {"Note", "", 3, 0}});
    define(67, "OpenInt", {{"OI", "", 4, 0}});
    define(70, "Futures",
           {{"F0", "", 3, 0},
            {"F1", "", 3, 0},
            {"F2", "", 3, 0},
            {"Front", "", 3, 0},
            {"Next", "", 3, 0},
            {"Back", "", 3, 0}});
    w_.control(c);
    SetUpSpec setup;
    // Selects time extension kind 3 (microseconds) or kind 1 (milliseconds). The extension table
    // count differs with it.
    setup.X = spec_.micros ? 3 : 1;
    setup.extension = std::vector<TableDef>(spec_.micros ? 7 : 4);
    w_.setUpChannel(1, setup);
  }

  void symbols() {
    // Headers carry only changes, so `listed` is set on the first equity alone; later equities
    // inherit exchange 1. The symbol index is the position in `equities`.
    for (uint32_t i = 0; i < r_.equities.size(); ++i) {
      MsgHeader h;
      h.kind = 3;
      if (i == 0) h.listed = kEquityExchange;
      h.symbol = i;
      m_->header(h);
      SymbolDefSpec d;
      d.name = r_.equities[i];
      symbolDefinition(*m_, d);
    }
    for (const TasContract& k : r_.contracts) {
      MsgHeader h;
      h.kind = 3;
      h.listed = kOptionExchange;
      h.symbol = 0;
      h.option = k.index;
      m_->header(h);
      SymbolDefSpec d;
      // Only contract index 0 carries the root's name. The others are defined under root symbol 0
      // by option index and code alone.
      if (k.index == 0) d.name = r_.root;
      d.option = true;
      d.code = {k.month, ' ', k.expiration, k.strike};
      symbolDefinition(*m_, d);
    }
    // Mirrors what the last contract header left in force, so the delta headers written later
    // compare against the decoder's actual state.
    listed_ = kOptionExchange;
    symbol_ = 0;
    // The root: its underlying eAAPL on exchange 1, 100 per contract.
    MsgHeader h;
    h.kind = 2;
    h.option = 1023;
    h.session = w_.header().tapeDate << 8;
    m_->header(h);
    CategoryMsg c;
    c.id = 2;
    c.fieldCount = 9;
    CategoryValue und, exg, unit;
    und.k = 0;
    und.decodeType = 3;
    und.text = "eAAPL";
    exg.k = 1;
    exg.decodeType = 9;
    exg.value = kEquityExchange;
    unit.k = 5;
    unit.decodeType = 4;
    unit.value = 100;
    c.fields = {und, exg, unit};
    m_->category(c);
    // The symbol definitions and the root category leave as one frame before the first second.
    flush();
  }

  void flush() {
    // An empty payload produces no frame, so repeated flushes are harmless.
    if (m_ && m_->payload().bits.bits() > 0) w_.channelFrame(1, m_->take());
  }

  // The header of one message: only what changed, the option index on every option message.
  void header(uint32_t kind, uint32_t listed, uint32_t symbol, const uint32_t* option, uint32_t reporting,
              const uint32_t* marketMaker, uint32_t s) {
    MsgHeader h;
    h.kind = kind;
    if (listed != listed_) h.listed = listed_ = listed;
    // The symbol is written whenever it changed or whenever `listed` was written in this header.
    if (symbol != symbol_ || h.listed) h.symbol = symbol_ = symbol;
    if (option != nullptr) h.option = *option;
    if (reporting != reporting_) h.reporting = reporting_ = reporting;
    if (marketMaker != nullptr && *marketMaker != mm_) h.marketMaker = mm_ = *marketMaker;
    if (s != timeSecond_) {
      // The time is coded as the step from the last second plus 2. Example: `timeSecond_` 34200
      // and s 34201 give 3. The session message in `second()` uses s+2 from a base of 0.
      h.timeValue = s - timeSecond_ + 2;
      timeSecond_ = s;
    }
    m_->header(h);
  }

  // The sub-second part of the exchange time (slot 0) and, for symbols beginning with 'e' on a
  // microsecond channel, the first precision-time offset.
  void stamp(TasMessage& r, uint32_t s, uint32_t k, bool e) {
    // The slot value restarts at 0 each new second, since extension 0 is written as a step from
    // the previous target within the same second.
    if (s > slotSecond_) {
      slotSecond_ = s;
      slotValue_ = 0;
    }
    if (spec_.micros) {
      // Example with 8 per second: for k=2, 123 + 2*123750 + 14 = 247637 µs, reported as
      // millisecond 247. At 990 per second the largest k, 989, reaches 996046, still below one
      // second.
      const uint32_t target = 123 + k * (990000 / per()) + 7 * k;
      m_->extensionValue(0, target - slotValue_);
      slotValue_ = target;
      m_->addToSum(target & 0xFF);
      const uint64_t micros = uint64_t(s) * 1000000u + target;
      r.millisecond = target / 1000;
      r.stamps = true;
      r.src = micros;
      r.ptp1 = 0;
      if (e) {
        // `x` lies in 0..255, so `ptp1` sits at most 255 µs below the source stamp. Example: k=1
        // gives x=18.
        const uint32_t x = (13 * k + 5) & 0xFF;
        m_->extensionValue(4, 0);  // selector 0: eight plain bits below the stamp
        m_->payload().bits.put(x, 8);
        r.ptp1 = micros - x;
        m_->addToSum(uint32_t(r.ptp1) & 0xFF);
      }
    } else {
      // Example with 8 per second: k=2 gives 5 + 2*123 = 251 ms.
      const uint32_t target = 5 + k * (990 / per());
      m_->extensionValue(0, target - slotValue_);
      slotValue_ = target;
      m_->addToSum(target);
      r.millisecond = target;
    }
    lastMillisecond_ = r.millisecond;
  }

  // Sub-second times spread over the second (they never reach the next one).
  uint32_t per() const { return spec_.perSecond ? spec_.perSecond : 1; }

  void second(uint32_t s) {
    const uint32_t day = w_.header().tapeDate;
    const bool first = !sessionWritten_;
    // With `perSecond == 0` no message is written, even though `per()` falls back to 1.
    for (uint32_t k = 0; k < spec_.perSecond; ++k) {
      TasMessage r;
      r.second = s;
      // `pick`, `sym`, `rep` and `contract` are drawn for every message before any branch. Each
      // branch then draws its own extra values.
      uint32_t pick = rng_.below(100);
      if (k == 0) pick = 0;  // every second opens with a trade, which sets the sub-second time
      // This is the second message of the first written second. With one message per second the
      // futures category is never written.
      const bool futuresFirst = spec_.futures && first && k == 1;
      const uint32_t sym = rng_.below(4);  // eAAPL .. eSPY
      const uint32_t rep = 1 + rng_.below(3);
      const uint32_t contract = rng_.below(3);
      if (!sessionWritten_) {
        // The first message carries the session.
        MsgHeader h;
        h.kind = 1;
        h.listed = listed_ = kEquityExchange;
        h.symbol = symbol_ = sym;
        h.session = day << 8;
        h.reporting = reporting_ = rep;
        h.timeValue = s + 2;
        timeSecond_ = s;
        m_->header(h);
        sessionWritten_ = true;
        trade(r, r_.equities[sym], kEquityExchange, rep, s, k, true);
        continue;
      }
      if (futuresFirst) {
        // Symbol 4 is "rfES" among the equities. Category 70 carries no exchange time of its own.
        header(2, kEquityExchange, 4, nullptr, rep, nullptr, s);
        CategoryMsg c;
        c.id = 70;
        c.fieldCount = 6;
        CategoryValue a, b;
        a.k = 3;
        a.decodeType = 3;
        a.text = "fESH4";
        b.k = 4;
        b.decodeType = 3;
        b.text = "fESH4";
        c.fields = {a, b};
        m_->category(c);
        r.type = 4;
        r.symbol = "rfES";
        r.category = 70;
        r.listed = kEquityExchange;
        r.reporting = rep;
        categoryStamps(r);
        r_.messages.push_back(r);
        continue;
      }
      if (pick < 30) {
        header(1, kEquityExchange, sym, nullptr, rep, nullptr, s);
        trade(r, r_.equities[sym], kEquityExchange, rep, s, k, true);
      } else if (pick < 45) {
        const uint32_t none = 0;
        header(0, kEquityExchange, sym, nullptr, rep, &none, s);
        QuoteSpec q;
        q.type = 8;
        // The mid walks by -2..+2. The bid sits 1 to 3 below it and the ask 1 to 3 above, so the
        // bid is always below the ask.
        mid_[sym] += int32_t(rng_.below(5)) - 2;
        q.bid = mid_[sym] - 1 - int32_t(rng_.below(3));
        q.ask = mid_[sym] + 1 + int32_t(rng_.below(3));
        q.bidSize = 100 * (1 + rng_.below(9));
        q.askSize = 100 * (1 + rng_.below(9));
        q.extra = 3;
        q.bestBidExg = 1 + rng_.below(3);
        q.bestAskExg = 1 + rng_.below(3);
        m_->quote(q);
        r.type = 1;
        fillQuote(r, r_.equities[sym], kEquityExchange, rep, q);
        r.bestBidExg = *q.bestBidExg;
        r.bestAskExg = *q.bestAskExg;
        stamp(r, s, k, true);
        r_.messages.push_back(r);
      } else if (pick < 58) {
        const uint32_t mm = 1 + rng_.below(2);
        header(0, kEquityExchange, sym, nullptr, rep, &mm, s);
        QuoteSpec q;
        q.type = 8;
        // Market-maker quotes straddle the mid by at least 2 and leave it unchanged.
        q.bid = mid_[sym] - 2;
        q.ask = mid_[sym] + 2 + int32_t(rng_.below(4));
        q.bidSize = 100 * (1 + rng_.below(5));
        q.askSize = 100 * (1 + rng_.below(5));
        m_->quote(q);
        r.type = 2;
        r.marketMaker = mm;
        fillQuote(r, r_.equities[sym], kEquityExchange, rep, q);
        stamp(r, s, k, true);
        r_.messages.push_back(r);
      } else if (pick < 74) {
        // The root is symbol 0 on exchange 4, and `contract` picks the option index.
        header(1, kOptionExchange, 0, &contract, rep, nullptr, s);
        r.option = true;
        r.contract = contract;
        trade(r, r_.root, kOptionExchange, rep, s, k, false);
      } else if (pick < 84) {
        header(2, kEquityExchange, sym, nullptr, rep, nullptr, s);
        CategoryMsg c;
        c.id = 42;
        c.fieldCount = 2;
        CategoryValue v;
        v.k = 0;
        v.decodeType = 4;
        v.value = rng_.below(100000);
        c.fields = {v};
        m_->category(c);
        r.type = 4;
        r.symbol = r_.equities[sym];
        r.category = 42;
        r.count = uint32_t(v.value);
        r.listed = kEquityExchange;
        r.reporting = rep;
        categoryStamps(r);
        r_.messages.push_back(r);
      } else if (pick < 92) {
        header(2, kOptionExchange, 0, &contract, rep, nullptr, s);
        CategoryMsg c;
        c.id = 67;
        c.fieldCount = 1;
        CategoryValue v;
        v.k = 0;
        v.decodeType = 4;
        v.value = 1000 + rng_.below(9000);
        c.fields = {v};
        m_->category(c);
        r.type = 4;
        r.symbol = r_.root;
        r.option = true;
        r.contract = contract;
        r.category = 67;
        r.count = uint32_t(v.value);
        r.listed = kOptionExchange;
        r.reporting = rep;
        categoryStamps(r);
        r_.messages.push_back(r);
      } else {
        // A trade of the futures contract the category-70 message names.
        header(1, kEquityExchange, 5, nullptr, rep, nullptr, s);
        trade(r, "fESH4", kEquityExchange, rep, s, k, true);
      }
      // Flushes once the payload passes 6000 bytes (48000 bits), so a busy second can span several
      // frames.
      if (m_->payload().bits.bits() > 6000 * 8) flush();
    }
  }

  void categoryStamps(TasMessage& r) {
    // A category message has no stamp of its own, so it reports the last stamped message's
    // millisecond.
    r.millisecond = lastMillisecond_;
    r.stamps = spec_.micros;  // the channel's record, its source and PTP1 words cleared
    r.src = 0;
    r.ptp1 = 0;
  }

  void fillQuote(TasMessage& r, const std::string& sym, uint32_t listed, uint32_t rep, const QuoteSpec& q) {
    r.symbol = sym;
    r.listed = listed;
    r.reporting = rep;
    r.bid = q.bid;
    r.ask = q.ask;
    r.bidSize = q.bidSize;
    r.askSize = q.askSize;
  }

  void trade(TasMessage& r, const std::string& sym, uint32_t listed, uint32_t rep, uint32_t s, uint32_t k,
             bool equity) {
    TradeSpec t;
    t.type = 8;
    // The index comes from `symbol_`, the symbol of the header just written. Symbols 0 to 3 walk
    // their mid by -3..+3; 4 and 5 price at 480000 + 0..99. Option trades price at 350..399 with
    // size 1..20.
    const size_t i = equity ? size_t(symbol_ % 6) : 0;
    if (equity && i < 4) mid_[i] += int32_t(rng_.below(7)) - 3;
    t.price = equity ? (i < 4 ? mid_[i] : 480000 + int32_t(rng_.below(100))) : 350 + int32_t(rng_.below(50));
    t.size = equity ? 100 * (1 + rng_.below(10)) : 1 + rng_.below(20);
    m_->trade(t);
    r.type = 3;
    r.symbol = sym;
    r.listed = listed;
    r.reporting = rep;
    r.price = t.price;
    r.size = t.size;
    // Only equity names starting with 'e' get the precision-time offset. The option root and
    // "fESH4" do not.
    stamp(r, s, k, sym[0] == 'e');
    r_.messages.push_back(r);
  }

  TapeWriter& w_;
  TasSessionSpec spec_;
  Rng rng_;
  TasSessionResult r_;
  std::unique_ptr<MessageWriter> m_;
  // The last values written into a header, which `header()` compares against to send only changes.
  uint32_t listed_ = 0, symbol_ = 0, reporting_ = 0, mm_ = 0;
  uint32_t timeSecond_ = 0;
  bool sessionWritten_ = false;
  uint32_t slotSecond_ = 0, slotValue_ = 0, lastMillisecond_ = 0;
  // Starting mid prices of eAAPL, eIBM, eMSFT and eSPY, indexed like `equities`.
  int32_t mid_[4] = {18500, 15025, 41000, 47550};
};

}  // namespace

// A fresh Session per call, so its delta state and generator start anew each time.
TasSessionResult writeTasSession(TapeWriter& w, const TasSessionSpec& spec) { return Session(w, spec).write(); }

}  // namespace tapetest
