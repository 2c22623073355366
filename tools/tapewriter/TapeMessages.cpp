#include "TapeMessages.h"

#include <stdexcept>

namespace tapetest {

MessageWriter::MessageWriter(TapeCoder& coder, uint32_t channel) : coder_(coder), channel_(channel) {
  if (!coder_.channel(channel)) throw std::invalid_argument("MessageWriter: channel not set up");
}

void MessageWriter::reset() {
  sticky_ = Sticky{};
  entries_.clear();
}

ChannelCoder& MessageWriter::coder() { return *coder_.channel(channel_); }

void MessageWriter::value(unsigned t, uint32_t v, bool sum) {
  // The channel's table through its encoder, as ChannelCoder::value does it, with a faster copy
  // of the bits (sessions of many millions of messages go through here).
  codewriter::BitWriter w;
  coder().table(t).encode(w, v);
  p_.bits.append(w);
  if (sum) p_.addToSum(v);
}

void MessageWriter::extensionValue(unsigned i, uint32_t v, bool sum) {
  codewriter::BitWriter w;
  coder().extension().at(i).encode(w, v);
  p_.bits.append(w);
  if (sum) p_.addToSum(v);
}

ChannelPayload MessageWriter::take() {
  ChannelPayload out = std::move(p_);
  p_ = ChannelPayload{};
  return out;
}

MessageWriter::Key MessageWriter::key() const {
  const Sticky& s = sticky_;
  return Key{channel_, s.listed, s.symbol, s.optionMessage ? s.option : 0xFFFFFFFFu, s.reporting, s.marketMaker};
}

void MessageWriter::header(const MsgHeader& h) {
  Sticky& s = sticky_;
  uint32_t f = (h.kind & 3) | h.extraFlags;
  if (h.listed) f |= 0x20;
  if (h.symbol) f |= 0x04;
  if (h.option) f |= 0x08;
  if (h.kind != 3) {
    if (h.session) f |= 0x100;
    if (h.reporting) f |= 0x10;
    if (h.marketMaker) f |= 0x40;
    if (h.timeValue) f |= 0x80;
  }
  value(6, f);
  if (h.listed) value(2, s.listed = *h.listed);
  if (h.symbol) value(4, s.symbol = *h.symbol);
  if (h.option) value(5, s.option = *h.option);
  s.optionMessage = (f & 0x08) != 0;
  if (h.kind == 3) return;
  if (h.session) value(1, *h.session);
  if (h.reporting) value(7, s.reporting = *h.reporting);
  if (h.marketMaker) value(3, s.marketMaker = *h.marketMaker);
  if (h.timeValue) value(0, *h.timeValue);
}

void MessageWriter::trade(const TradeSpec& t) {
  uint32_t f = 0x40;
  if (t.size == 0) f |= 0x100;
  if (t.flagsWord) f |= 0x20;
  if (t.bboMatch) f |= 0x04;
  if (t.analysis) f |= 0x02;
  if (t.hiLoUnits) f |= 0x08;
  if (t.bate) f |= 0x80;
  if (t.condition) f |= 0x400;
  if (t.sequenceStep) f |= 0x10;
  if (t.recordsBack) f |= 0x1000;
  if (t.threshold) f |= 0x200;
  if (t.reference) f |= 0x800;
  value(26, f);
  value(35, t.type);
  value(29, uint32_t(t.price));
  if (t.flagsWord) value(34, *t.flagsWord);
  if (t.size != 0) value(27, t.size);
  addToSum(uint32_t(t.price) + t.size);
  if (t.bboMatch) {
    value(31, *t.bboMatch);
    value(31, t.regionMatch);
  }
  if (t.analysis) value(30, *t.analysis - 1);
  if (t.hiLoUnits) value(32, *t.hiLoUnits - 1);
  if (t.bate) value(37, (*t.bate - 0x40) - 1);
  if (t.condition) value(38, *t.condition - 1);
  if (t.sequenceStep) value(33, *t.sequenceStep);
  if (t.recordsBack) value(39, *t.recordsBack - 1);
  if (t.threshold) {
    value(35, t.threshold->first);
    value(36, uint32_t(t.threshold->second));
  }
  if (t.reference) {
    value(35, t.reference->first);
    // The reference is written as Price - reference when it has the trade's type.
    const uint32_t v = t.reference->first == t.type ? uint32_t(t.price) - uint32_t(t.reference->second)
                                                    : uint32_t(t.reference->second);
    value(29, v);
  }
}

void MessageWriter::quote(const QuoteSpec& q) {
  const Sticky& s = sticky_;
  const bool mm = s.marketMaker != 0;
  Entry& e = entries_[key()];
  uint32_t f = 0;
  if (!q.keep) f |= 0x40 | 0x03 | 0x08 | 0x04;
  if (q.type) f |= 0x200;
  if (q.condition) f |= 0x20;
  if (q.extra) f |= 0x10;
  value(8, f);
  if (q.extra) {
    const uint32_t y = *q.extra;
    value(18, y - 1);
    if (!mm) {
      if (y & 1) value(7, q.bestBidExg.value_or(0));
      if (y & 2) value(7, q.bestAskExg.value_or(0));
    }
  }
  if (q.condition) value(19, *q.condition);
  if (q.type) value(20, *q.type);
  if (!q.keep) {
    const int32_t d = int32_t(uint32_t(q.ask) - uint32_t(q.bid));
    value(13, uint32_t(d));
    if (d < 0) value(16, uint32_t(q.ask));
    else value(14, uint32_t(q.bid));
    for (uint32_t size : {q.bidSize, q.askSize}) {
      value(11, size);
      if (size == 0) value(12, 0);
    }
    e = Entry{q.bid, q.ask, q.bidSize, q.askSize};
  }
  addToSum(uint32_t(e.bid) + uint32_t(e.ask) + e.bidSize + e.askSize);
}

void MessageWriter::category(const CategoryMsg& c) {
  value(40, c.id);
  const uint32_t first = c.firstIndex ? *c.firstIndex : (c.fields.empty() ? c.fieldCount : c.fields[0].k);
  value(41, first);
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const CategoryValue& f = c.fields[i];
    switch (f.decodeType) {
      case 0:
        value(43, uint32_t(f.value));
        if (uint32_t(f.value) != 0) value(42, f.priceType);
        break;
      case 1: value(44, uint32_t(f.value)); break;
      case 2: value(45, uint32_t(f.value)); break;
      case 3: coder().text(p_, 49, f.text); break;
      case 4: value(46, uint32_t(f.value)); break;
      case 5: value(47, uint32_t(f.value)); break;
      case 7:
        value(48, uint32_t(f.value >> 32));
        value(48, uint32_t(f.value));
        break;
      case 6:
      case 8:
      case 9:
      case 10: value(48, uint32_t(f.value)); break;
      case 11: value(47, uint32_t(f.value)); break;
      default: break;
    }
    if (i + 1 < c.fields.size()) value(41, c.fields[i + 1].k - f.k);
    else value(41, c.lastStep.value_or(0));
  }
}

}  // namespace tapetest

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
};

std::string SymbolName(uint32_t i) {
  std::string name = "e";
  do {
    name += char('A' + i % 26);
    i /= 26;
  } while (i);
  return name;
}

}  // namespace

SessionResult writeSyntheticSession(TapeWriter& w, const SessionSpec& spec) {
  SessionResult out;
  Rng rng(spec.seed);
  w.sync();
  {
    ControlPayload c;
    for (uint32_t id = 1; id <= spec.marketMakers; ++id) stringItem(c, w.coder(), 1, id, "MM" + std::to_string(id));
    CategoryDef d;
    d.id = 42;
    d.name = "Activity";
    d.fields = {{"Count", "", 4}, {"Note", "", 3}};
    categoryItem(c, w.coder(), d);
    w.control(c);
  }
  w.setUpChannel(1);
  MessageWriter m(w.coder(), 1);
  const uint32_t day = w.header().tapeDate;
  for (uint32_t i = 0; i < spec.symbols; ++i) {
    out.symbolNames.push_back(SymbolName(i));
    MsgHeader h;
    h.kind = 3;
    if (i == 0) h.listed = 1;
    h.symbol = i;
    m.header(h);
    SymbolDefSpec d;
    d.name = out.symbolNames.back();
    symbolDefinition(m, d);
    if (m.payload().bits.bits() > 6000 * 8) w.channelFrame(1, m.take());
  }
  // Per symbol: the last prices, so that the session wanders like a market.
  std::vector<int32_t> mid(spec.symbols);
  for (uint32_t i = 0; i < spec.symbols; ++i) mid[i] = int32_t(1000 + rng.below(20000));
  uint32_t second = 34200;
  uint32_t symbol = 0xFFFFFFFFu, reporting = 0xFFFFFFFFu, mm = 0xFFFFFFFFu;
  bool first = true;
  bool timeMoved = true;
  const uint32_t perSecond = spec.messagesPerSecond ? spec.messagesPerSecond : 1;
  const uint32_t exchanges = spec.exchanges ? spec.exchanges : 1;
  for (uint64_t n = 0; n < spec.messages; ++n) {
    if (n != 0 && n % perSecond == 0 && second < 57600) {
      ++second;
      timeMoved = true;
      if (m.payload().bits.bits() > 0) w.channelFrame(1, m.take());
      w.advanceMs(1000);
    }
    const uint32_t roll = rng.below(100);
    const uint32_t kindPick = roll < spec.tradePct                            ? 1
                              : roll < spec.tradePct + spec.marketMakerPct    ? 2
                              : roll < spec.tradePct + spec.marketMakerPct + spec.categoryPct ? 3
                                                                               : 0;
    const uint32_t sym = rng.below(spec.symbols);
    const uint32_t rep = 1 + rng.below(exchanges);
    const uint32_t wantMM = kindPick == 2 && spec.marketMakers ? 1 + rng.below(spec.marketMakers) : 0;
    MsgHeader h;
    h.kind = kindPick == 1 ? 1 : kindPick == 3 ? 2 : 0;
    if (first) {
      h.listed = 1;
      h.session = day << 8;
    }
    if (sym != symbol) h.symbol = symbol = sym;
    if (rep != reporting) h.reporting = reporting = rep;
    if (h.kind == 0 && wantMM != mm) h.marketMaker = mm = wantMM;
    if (timeMoved) h.timeValue = first ? second + 2 : 3;
    timeMoved = false;
    first = false;
    m.header(h);
    mid[sym] += int32_t(rng.below(21)) - 10;
    if (mid[sym] < 100) mid[sym] = 100;
    RecordedMessage r;
    r.symbol = out.symbolNames[sym];
    r.reporting = rep;
    r.second = second;
    if (h.kind == 1) {
      TradeSpec t;
      t.type = 8;
      t.price = mid[sym];
      t.size = 100 * (1 + rng.below(10));
      m.trade(t);
      r.type = 3;
      r.price = t.price;
      r.size = t.size;
    } else if (h.kind == 0) {
      QuoteSpec q;
      q.type = 8;
      q.bid = mid[sym] - int32_t(1 + rng.below(5));
      q.ask = mid[sym] + int32_t(1 + rng.below(5));
      q.bidSize = 100 * (1 + rng.below(20));
      q.askSize = 100 * (1 + rng.below(20));
      if (mm == 0) {
        q.extra = 3;
        q.bestBidExg = 1 + rng.below(exchanges);
        q.bestAskExg = 1 + rng.below(exchanges);
      }
      m.quote(q);
      r.type = mm == 0 ? 1 : 2;
      r.marketMaker = mm;
      r.bid = q.bid;
      r.ask = q.ask;
      r.bidSize = q.bidSize;
      r.askSize = q.askSize;
    } else {
      CategoryMsg c;
      c.id = 42;
      c.fieldCount = 2;
      CategoryValue v;
      v.k = 0;
      v.decodeType = 4;
      v.value = rng.below(1000000);
      c.fields = {v};
      m.category(c);
      r.type = 4;
      r.count = uint32_t(v.value);
    }
    if (spec.record) out.recorded.push_back(r);
    ++out.messages;
    if (m.payload().bits.bits() > 6000 * 8) w.channelFrame(1, m.take());
  }
  if (m.payload().bits.bits() > 0) w.channelFrame(1, m.take());
  w.endOfDay();
  return out;
}

}  // namespace tapetest
