/*
 * Writes the message bodies of one channel into a ChannelPayload. Each method builds a flag word,
 * writes it, then writes the fields its bits announce through the channel coder's numbered tables.
 * An Emit made per message encodes and totals every value, and joins the total to the payload's
 * value sum when the method returns. `header` records the listed, symbol, option, reporting and
 * market-maker values as sticky state, and `quote` keys its mirrored entries on them, so a header
 * must precede the quotes it governs. `reset` clears both of these, and `take` hands over the
 * payload and starts an empty one.
 */
#include "TapeMessages.h"

#include <stdexcept>

namespace tapetest {

namespace {

// The values of one message through the channel's tables; their sum joins the payload's value
// sum once, at the end (the frame layer only adds the values up).
struct Emit {
  // Both references must outlive the Emit; it lives only for the duration of one writer method.
  ChannelCoder& c;
  ChannelPayload& p;
  uint32_t sum = 0;
  // Encodes v through table t and adds it to the local total, which is a uint32_t and so wraps
  // modulo 2^32 as the decoder's sum does.
  void operator()(unsigned t, uint32_t v) {
    c.encode(p.bits, t, v);
    sum += v;
  }
  // Runs when the method's Emit leaves scope. The message's whole total, including terms a method
  // adds straight to `sum`, therefore joins the payload once, after every value of the message is
  // encoded.
  ~Emit() { p.addToSumJoined(sum); }
};

}  // namespace

// coder() looks the channel up again on each call; this check only guarantees the channel exists
// when the writer is built.
MessageWriter::MessageWriter(TapeCoder& coder, uint32_t channel) : coder_(coder), channel_(channel) {
  if (!coder_.channel(channel)) throw std::invalid_argument("MessageWriter: channel not set up");
}

// Only the decoder-side context is dropped; bits already in the payload stay until `take`.
void MessageWriter::reset() {
  sticky_ = Sticky{};
  entries_.clear();
}

// Written straight into the payload's bits rather than through Emit, so the value joins the sum
// only when `sum` is set.
void MessageWriter::extensionValue(unsigned i, uint32_t v, bool sum) {
  encodeValue(coder().extension().at(i), p_.bits, v);
  if (sum) p_.addToSumJoined(v);
}

// Reassigning after the move leaves p_ in a known empty state, whatever a moved-from payload
// holds.
ChannelPayload MessageWriter::take() {
  ChannelPayload out = std::move(p_);
  p_ = ChannelPayload{};
  return out;
}

// The option index takes part only when the last header set flag 0x08; otherwise it is 0xFFFFFFFF,
// so the non-option quotes of a symbol share one entry whatever option value is still sticky.
MessageWriter::Key MessageWriter::key() const {
  const Sticky& s = sticky_;
  return Key{channel_, s.listed, s.symbol, s.optionMessage ? s.option : 0xFFFFFFFFu, s.reporting, s.marketMaker};
}

void MessageWriter::header(const MsgHeader& h) {
  Emit value{coder(), p_};
  Sticky& s = sticky_;
  // Kind fills the low two bits and extraFlags are ORed in unchanged. For example, kind 1 with
  // listed and symbol gives 1 | 0x20 | 0x04 = 0x25.
  uint32_t f = (h.kind & 3) | h.extraFlags;
  if (h.listed) f |= 0x20;
  if (h.symbol) f |= 0x04;
  if (h.option) f |= 0x08;
  // A kind 3 header never sets these four bits, even when the fields are given.
  if (h.kind != 3) {
    if (h.session) f |= 0x100;
    if (h.reporting) f |= 0x10;
    if (h.marketMaker) f |= 0x40;
    if (h.timeValue) f |= 0x80;
  }
  // The flags go first; the fields then follow in the fixed order in which the decoder tests the
  // bits.
  value(6, f);
  // The assignment inside the call both records the sticky value and writes it.
  if (h.listed) value(2, s.listed = *h.listed);
  if (h.symbol) value(4, s.symbol = *h.symbol);
  if (h.option) value(5, s.option = *h.option);
  // Taken from f rather than h.option, so an 0x08 passed in extraFlags also marks the message as
  // an option message.
  s.optionMessage = (f & 0x08) != 0;
  // Kind 3 stops here, so the sticky reporting and market-maker values keep what earlier headers
  // set.
  if (h.kind == 3) return;
  if (h.session) value(1, *h.session);
  if (h.reporting) value(7, s.reporting = *h.reporting);
  if (h.marketMaker) value(3, s.marketMaker = *h.marketMaker);
  if (h.timeValue) value(0, *h.timeValue);
}

void MessageWriter::trade(const TradeSpec& t) {
  Emit value{coder(), p_};
  const bool step = t.from.has_value();
  // Without `from`, the absolute form 0x40 is used. With `from` and a different price, the step
  // form 0x01 is used. With the same price, neither bit is set and no price is written. For
  // example, 12350 from 12345 gives 0x01 and a step of 5.
  uint32_t f = !step ? 0x40 : uint32_t(t.price) != uint32_t(*t.from) ? 0x01 : 0;
  // A size of 0 is carried by flag 0x100 alone, and t27 is skipped below.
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
  if (!step) {
    value(35, t.type);
    value(29, uint32_t(t.price));
  } else if (f & 0x01) {
    // The step is an unsigned difference: 12340 from 12345 is written as 0xFFFFFFFB.
    value(29, uint32_t(t.price) - uint32_t(*t.from));
  }
  if (t.flagsWord) value(34, *t.flagsWord);
  if (t.size != 0) value(27, t.size);
  // Price and size join the sum even when the step form wrote no price, matching what the decoder
  // adds after the size.
  value.sum += uint32_t(t.price) + t.size;
  if (t.bboMatch) {
    value(31, *t.bboMatch);
    value(31, t.regionMatch);
  }
  // These fields are stored from 1 upward and written less one, so the minimum of 1 goes as 0.
  if (t.analysis) value(30, *t.analysis - 1);
  if (t.hiLoUnits) value(32, *t.hiLoUnits - 1);
  // The bate code is shifted below 0x40 and then by one, so 'A' (0x41) is written as 0.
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
  Emit value{coder(), p_};
  const Sticky& s = sticky_;
  // The quote counts as a market-maker quote whenever the sticky market-maker index from the last
  // header is non-zero.
  const bool mm = s.marketMaker != 0;
  // operator[] creates a zeroed entry for an unseen key, so a `keep` quote on a new entry sums
  // zeros.
  Entry& e = entries_[key()];
  uint32_t f = 0;
  // A full quote sets the reset bit and all four price and size bits.
  if (!q.keep) f |= 0x40 | 0x03 | 0x08 | 0x04;
  if (q.type) f |= 0x200;
  if (q.condition) f |= 0x20;
  if (q.extra) f |= 0x10;
  value(8, f);
  if (q.extra) {
    const uint32_t y = *q.extra;
    value(18, y - 1);
    // Market-maker quotes write the extra flags but no best-exchange values; an absent exchange is
    // written as 0.
    if (!mm) {
      if (y & 1) value(7, q.bestBidExg.value_or(0));
      if (y & 2) value(7, q.bestAskExg.value_or(0));
    }
  }
  if (q.condition) value(19, *q.condition);
  if (q.type) value(20, *q.type);
  if (!q.keep) {
    // The spread is signed. If it is negative, the ask is written (t16); otherwise the bid is
    // written (t14). For example, bid 100 and ask 105 give t13 5 and then t14 100.
    const int32_t d = int32_t(uint32_t(q.ask) - uint32_t(q.bid));
    value(13, uint32_t(d));
    if (d < 0)
      value(16, uint32_t(q.ask));
    else
      value(14, uint32_t(q.bid));
    for (uint32_t size : {q.bidSize, q.askSize}) {
      value(11, size);
      // A zero size also writes t12 0 after its t11.
      if (size == 0) value(12, 0);
    }
    // The mirror changes only on a full quote; `keep` leaves the stored entry as it was.
    e = Entry{q.bid, q.ask, q.bidSize, q.askSize};
  }
  // The sum uses the entry after the update, so a `keep` quote adds the mirrored values.
  value.sum += uint32_t(e.bid) + uint32_t(e.ask) + e.bidSize + e.askSize;
}

void MessageWriter::quoteChange(const QuoteChange& q) {
  Emit value{coder(), p_};
  const QuoteEntry& a = q.was;
  const QuoteEntry& b = q.now;
  // Both steps are unsigned differences and wrap for falling prices.
  const uint32_t dBid = uint32_t(b.bid) - uint32_t(a.bid), dAsk = uint32_t(b.ask) - uint32_t(a.ask);
  uint32_t f = 0;
  // A whole quote sets every price and size bit, whether or not the values changed.
  if (q.whole) {
    f = 0x40 | 0x03 | 0x08 | 0x04;
  } else {
    // Only changed fields get a bit, so an unchanged entry writes flags 0, or just 0x10 when
    // exchanges are given.
    f |= (dBid != 0 ? 0x02 : 0) | (dAsk != 0 ? 0x01 : 0);
    f |= (b.bidSize != a.bidSize ? 0x08 : 0) | (b.askSize != a.askSize ? 0x04 : 0);
  }
  // y is 1 for bid only, 2 for ask only, and 3 for both; it is written as y - 1.
  const uint32_t y = (q.bestBidExg ? 1u : 0u) | (q.bestAskExg ? 2u : 0u);
  if (y) f |= 0x10;
  value(8, f);
  if (y) {
    value(18, y - 1);
    if (q.bestBidExg) value(7, *q.bestBidExg);
    if (q.bestAskExg) value(7, *q.bestAskExg);
  }
  if (q.whole) {
    const int32_t d = int32_t(uint32_t(b.ask) - uint32_t(b.bid));
    value(13, uint32_t(d));
    if (d < 0)
      value(16, uint32_t(b.ask));
    else
      value(14, uint32_t(b.bid));
  } else if ((f & 3) == 3) {
    // Equal steps share one t9. For example, bid 100→102 and ask 105→107 write t9 2. Unequal steps
    // write t9 0 as a marker, then each step through t10.
    if (dBid == dAsk) {
      value(9, dBid);
    } else {
      value(9, 0);
      value(10, dBid);
      value(10, dAsk);
    }
  } else if (f & 2) {
    value(15, dBid);
  } else if (f & 1) {
    value(17, dAsk);
  }
  // Each size is written only when its bit is set; a whole quote writes both.
  for (const auto& [bit, size] : {std::pair{0x08u, b.bidSize}, std::pair{0x04u, b.askSize}}) {
    if (!(f & bit)) continue;
    value(11, size);
    if (size == 0) value(12, 0);
  }
  // The sum always uses the new entry `now`, whatever fields were written.
  value.sum += uint32_t(b.bid) + uint32_t(b.ask) + b.bidSize + b.askSize;
}

void MessageWriter::category(const CategoryMsg& c) {
  Emit value{coder(), p_};
  value(40, c.id);
  // firstIndex overrides everything. Otherwise the first field's index is used, or fieldCount when
  // there are no fields.
  const uint32_t first = c.firstIndex ? *c.firstIndex : (c.fields.empty() ? c.fieldCount : c.fields[0].k);
  value(41, first);
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const CategoryValue& f = c.fields[i];
    switch (f.decodeType) {
      case 0:
        // A price of value 0 carries no price type.
        value(43, uint32_t(f.value));
        if (uint32_t(f.value) != 0) value(42, f.priceType);
        break;
      case 1:
        value(44, uint32_t(f.value));
        break;
      case 2:
        value(45, uint32_t(f.value));
        break;
      case 3:
        // Text goes through the coder directly into p_, not through Emit, so its characters stay
        // out of the message sum.
        coder().text(p_, 49, f.text);
        break;
      case 4:
        value(46, uint32_t(f.value));
        break;
      case 5:
        value(47, uint32_t(f.value));
        break;
      case 7:
        // Decode type 7 writes the high 32 bits first, then the low 32 bits, both through t48.
        value(48, uint32_t(f.value >> 32));
        value(48, uint32_t(f.value));
        break;
      case 6:
      case 8:
      case 9:
      case 10:
        value(48, uint32_t(f.value));
        break;
      case 11:
        value(47, uint32_t(f.value));
        break;
      // Unknown decode types write no value, but the index step below is still written.
      default:
        break;
    }
    // After each field, the step to the next field's index is written; after the last, lastStep or
    // 0. For example, k 3 then 7 gives a step of 4. Indices must rise, or the unsigned step wraps.
    if (i + 1 < c.fields.size())
      value(41, c.fields[i + 1].k - f.k);
    else
      value(41, c.lastStep.value_or(0));
  }
}

}  // namespace tapetest
