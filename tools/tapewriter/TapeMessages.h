// Message layer of the test-tape writer: message frames of a channel (the sticky header and the
// bodies of trades, exchange quotes, market-maker quotes and category messages), written through
// the channel's code tables with the value sum effects the decoder has.
//
// Header: flags (t6), then only the fields given, in the order listed exchange (0x20, t2),
// symbol index (0x04, t4), option index (0x08, t5), session value (0x100, t1), reporting
// exchange (0x10, t7), market-maker index (0x40, t3), time value (0x80, t0: step + 2). Kind 3
// headers carry no session, reporting, market-maker or time field.
//
// Value sums: every value read through a table is added, except text characters; a trade adds
// Price + Size after its size; a quote adds the entry's bid, ask, bid size and ask size after the
// update (the writer mirrors entries for quotes that keep them).
//
// Absolute forms keep the writer's mirror small: a trade carries its price type and price (flag
// 0x40) and its size (t27, or flag 0x100 for 0); a quote resets its entry (0x40) and carries both
// prices and sizes. The forms a feed sends for a symbol it follows take what the caller keeps of
// the decoder's state: a trade with `from` moves the price by a step (0x01) in the state's type;
// `quoteChange` sends only what changed in an entry. `value` lets a test write any flags and
// values by hand.
//
//   tapetest::MessageWriter m(w.coder(), 1);
//   m.header({.kind = 1, .listed = 1, .symbol = 5, .session = (day << 8)});
//   m.trade({.type = 8, .price = 12345, .size = 100, .flagsWord = 0x14});
//   m.trade({.type = 8, .price = 12350, .size = 200, .flagsWord = 0x04, .from = 12345});
//   w.channelFrame(1, m.take());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "TapeControl.h"

namespace tapetest {

struct MsgHeader {
  uint32_t kind = 0;  // 0 quote, 1 trade, 2 category, 3 symbol definition
  std::optional<uint32_t> listed;
  std::optional<uint32_t> symbol;
  std::optional<uint32_t> option;
  std::optional<uint32_t> session;  // day << 8 | session id
  std::optional<uint32_t> reporting;
  std::optional<uint32_t> marketMaker;
  std::optional<uint32_t> timeValue;  // the t0 value: step + 2
  uint32_t extraFlags = 0;            // further flag bits, written as they are
};

struct TradeSpec {
  uint32_t type = 8;                  // price type (t35)
  int32_t price = 0;                  // t29
  uint32_t size = 0;                  // t27 (0: flag 0x100)
  std::optional<uint32_t> flagsWord;  // 0x20, t34
  std::optional<uint32_t> bboMatch;   // 0x04, t31 twice (BBO, then region)
  uint32_t regionMatch = 0;
  std::optional<uint32_t> analysis;                       // 0x02: the analysis byte a (>= 1), written a - 1
  std::optional<uint32_t> hiLoUnits;                      // 0x08: n >= 1, written n - 1
  std::optional<uint32_t> bate;                           // 0x80: 'A' .. '_', written (code - 0x40) - 1
  std::optional<uint32_t> condition;                      // 0x400: >= 1, written c - 1
  std::optional<uint32_t> sequenceStep;                   // 0x10, t33
  std::optional<uint32_t> recordsBack;                    // 0x1000: >= 1, written r - 1
  std::optional<std::pair<uint32_t, int32_t>> threshold;  // 0x200: type, value
  std::optional<std::pair<uint32_t, int32_t>> reference;  // 0x800: type, value
  // The symbol's last trade price as the decoder holds it (in `type`): the price goes as a step
  // from it (0x01, t29), or not at all when it is the same; no type is written.
  std::optional<int32_t> from;
};

struct QuoteSpec {
  bool keep = false;             // no reset, no prices and sizes: the entry stays
  std::optional<uint32_t> type;  // 0x200, t20
  int32_t bid = 0, ask = 0;
  uint32_t bidSize = 0, askSize = 0;
  std::optional<uint32_t> condition;   // 0x20, t19
  std::optional<uint32_t> extra;       // 0x10: y (>= 1), written y - 1
  std::optional<uint32_t> bestBidExg;  // exchange quotes with y & 1
  std::optional<uint32_t> bestAskExg;  // exchange quotes with y & 2
};

// A quote entry as the decoder keeps it (prices in the entry's type).
struct QuoteEntry {
  int32_t bid = 0, ask = 0;
  uint32_t bidSize = 0, askSize = 0;
  bool operator==(const QuoteEntry&) const = default;
};

// A quote that moves an entry the caller keeps from `was` to `now`, as a feed sends it. `whole`
// (an entry's first quote): reset, the spread and the bid (or the ask when the spread is
// negative), both sizes. Otherwise only what changed: both prices by one step (t9), or each by
// its own step (t9 0, then t10 twice), or one price by its step (t15, t17), each changed size
// (t11, or t11 0 and t12 0 for none). An exchange quote may carry its new best bid and best ask
// exchanges (0x10: extra flags y - 1 with y & 1 and y & 2, then t7 for each).
struct QuoteChange {
  QuoteEntry was, now;
  bool whole = false;
  std::optional<uint32_t> bestBidExg, bestAskExg;
};

struct CategoryValue {
  uint32_t k = 0;           // field index
  uint32_t decodeType = 4;  // as in the definition
  uint64_t value = 0;       // numbers; price value (decode type 0)
  uint32_t priceType = 10;  // decode type 0 with a non-zero value
  std::string text;         // decode type 3
};
struct CategoryMsg {
  uint32_t id = 0;
  std::vector<CategoryValue> fields;   // in field order
  uint32_t fieldCount = 0;             // n of the definition (for steps)
  std::optional<uint32_t> firstIndex;  // written instead of fields[0].k (or n when empty)
  std::optional<uint32_t> lastStep;    // written instead of the closing 0
};

class MessageWriter {
 public:
  // The channel must be set up (TapeCoder::channel non-null).
  MessageWriter(TapeCoder& coder, uint32_t channel);

  void header(const MsgHeader& h);
  void trade(const TradeSpec& t);
  // An exchange quote, or a market-maker quote when the channel's market-maker index (as last
  // written) is not 0.
  void quote(const QuoteSpec& q);
  // A quote (exchange or market maker, as `quote`) from the caller's copy of the entry; the
  // writer's own mirror of entries is neither read nor moved.
  void quoteChange(const QuoteChange& q);
  void category(const CategoryMsg& c);

  // Raw values through table t (added to the value sum unless `sum` is false).
  void value(unsigned t, uint32_t v, bool sum = true) {
    coder().encode(p_.bits, t, v);
    if (sum) p_.addToSumJoined(v);
  }
  void addToSum(uint32_t v) { p_.addToSumJoined(v); }
  // A value through extension table i of the channel (condition table first, then the time
  // tables), as the decoder reads it (added to the sum only when `sum`).
  void extensionValue(unsigned i, uint32_t v, bool sum = false);
  ChannelCoder& coder() { return *coder_.channel(channel_); }

  // A synchronisation drops the decoder's channel contexts: the sticky header and the quote
  // entries start over.
  void reset();

  // The payload so far (for FrameWriter::channelFrame); starts a new one.
  ChannelPayload take();
  ChannelPayload& payload() { return p_; }

 private:
  struct Sticky {
    uint32_t listed = 0, symbol = 0, option = 0, reporting = 0, marketMaker = 0;
    bool optionMessage = false;
  };
  struct Entry {
    int32_t bid = 0, ask = 0;
    uint32_t bidSize = 0, askSize = 0;
  };
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
  Key key() const;

  TapeCoder& coder_;
  uint32_t channel_;
  ChannelPayload p_;
  Sticky sticky_;
  std::map<Key, Entry> entries_;
};

}  // namespace tapetest

// The synthetic trading session (writeSyntheticSession) is declared beside the message layer.
#include "TapeSession.h"
