// Exchange quotes: quote slots, the exchange-quote state, the quote core and the best bid and
// offer of a quote message.
#include "decoder/core/messages/QvQuotes.h"

#include <cstring>
#include <new>

#include "decoder/runtime/QvPrice.h"

namespace {

// Adds with 32-bit wraparound: both values are taken as unsigned, so a delta that carries past the
// int32 range wraps instead of overflowing.
int32_t Add(int32_t a, uint32_t b) { return int32_t(uint32_t(a) + b); }

// The entry of exchange x in state st when x has a slot on the channel that this state holds
// and the entry belongs to x; else null.
inline QvQuoteEntry* EntryOf(ChannelContext* ctx, QvExgQuoteState* st, uint32_t x) {
  if (!st) return nullptr;
  // Slot numbers are channel-wide and 1-based; 0 means the exchange has never been given a slot on
  // this channel.
  const uint32_t slot = ctx->quoteSlots[x & 0xFF];
  if (slot == 0 || slot - 1 >= st->count) return nullptr;
  // The index byte must also name x, because a slot may lie within the state's count and still be
  // unclaimed, or hold another exchange in a one-entry state.
  if (QvQuoteIndex(st)[slot - 1] != uint8_t(x)) return nullptr;
  return &QvQuoteEntries(st)[slot - 1];
}

// Brings a price of type t to a type common with the message; moves the message's prices when
// the message type changes.
int32_t CommonMoved(YarmicExgQuote& m, int32_t price, uint8_t t);
// Fast path: a price already in the message's type is returned as it is.
inline int32_t Common(YarmicExgQuote& m, int32_t price, uint8_t t) {
  if (t == m.coreQuote.PriceType) return price;
  return CommonMoved(m, price, t);
}
__attribute__((noinline)) int32_t CommonMoved(YarmicExgQuote& m, int32_t price, uint8_t t) {
  const uint8_t mt = m.coreQuote.PriceType;
  // The message type moves only when the alignment target differs from it; every price and price
  // change in the message then follows, so all of them stay in one type. Sizes are never
  // converted.
  const uint8_t target = QvStateAlignType(mt, t);
  if (target != mt) {
    YarmicQuote& q = m.coreQuote;
    PriceConvertPair(mt, &q.AskPrice, &q.BidPrice, target);
    PriceConvertPair(mt, &q.AskPriceChange, &q.BidPriceChange, target);
    PriceConvertPair(mt, &m.BestAskPrice, &m.BestBidPrice, target);
    PriceConvertPair(mt, &m.BestAskPriceChange, &m.BestBidPriceChange, target);
    q.PriceType = target;
  }
  // The price itself is converted last, into the same target, so it can be compared with the
  // message's moved prices.
  return t == target ? price : PriceConvertType(t, price, target);
}

// Pointers to one side's quote and best fields, so that FillSide serves bid and ask alike. bestExg
// and prevExg are the side's best exchange after and before this message.
struct Side {
  int32_t* price;
  int32_t* priceChange;
  int32_t* size;
  int32_t* sizeChange;
  int32_t* bestPrice;
  int32_t* bestPriceChange;
  int32_t* bestSize;
  int32_t* bestSizeChange;
  uint8_t* bestCondition;
  uint16_t bestExg;
  uint16_t prevExg;
  bool ask;
  uint8_t flagPrice;
  uint8_t flagSize;
};

int32_t EntryPrice(const QvQuoteEntry* e, bool ask) { return ask ? e->askPrice : e->bidPrice; }
uint32_t EntrySize(const QvQuoteEntry* e, bool ask) { return ask ? e->askSize : e->bidSize; }

// Sets the best change against a previous best of price P and size Z in type t. A zero P counts as
// no previous best, so the change is the whole current best price.
inline void Compare(YarmicExgQuote& m, const Side& sd, int32_t P, int32_t Z, uint8_t t) {
  if (P == 0) {
    *sd.bestPriceChange = *sd.bestPrice;
  } else {
    // P is converted before the best price is read, because Common may move the message's prices,
    // the best price included, into a new type.
    const int32_t p = Common(m, P, t);
    *sd.bestPriceChange = int32_t(uint32_t(*sd.bestPrice) - uint32_t(p));
  }
  *sd.bestSizeChange = int32_t(uint32_t(*sd.bestSize) - uint32_t(Z));
}

// Inline at its two calls: the side's fields then sit at fixed places of the message.
__attribute__((always_inline)) inline void FillSide(ChannelContext* ctx, QvExgQuoteState* st, YarmicExgQuote& m,
                                                    const Side& sd, uint32_t r, const QvQuoteEntry* own) {
  // This message's exchange is the best: the best takes the quote's condition, price and size.
  if (sd.bestExg == r) {
    *sd.bestCondition = own->condition;
    *sd.bestPrice = *sd.price;
    *sd.bestSize = *sd.size;
    // The same exchange was also the previous best, so the best changes are the quote's own
    // changes.
    if (sd.prevExg == r) {
      *sd.bestPriceChange = *sd.priceChange;
      *sd.bestSizeChange = *sd.sizeChange;
    } else if (const QvQuoteEntry* pe = EntryOf(ctx, st, sd.prevExg)) {
      // The previous best was another exchange: its stored entry gives the old best.
      Compare(m, sd, EntryPrice(pe, sd.ask), int32_t(EntrySize(pe, sd.ask)), pe->priceType);
    } else {
      *sd.bestPriceChange = *sd.bestPrice;
      *sd.bestSizeChange = *sd.bestSize;
    }
  } else {
    // The best belongs to another exchange, so its values come from its stored entry, unchanged by
    // this message; without an entry the best is all zeros.
    if (const QvQuoteEntry* be = EntryOf(ctx, st, sd.bestExg)) {
      *sd.bestCondition = be->condition;
      const int32_t p = Common(m, EntryPrice(be, sd.ask), be->priceType);
      *sd.bestPrice = p;
      *sd.bestSize = int32_t(EntrySize(be, sd.ask));
    } else {
      *sd.bestCondition = 0;
      *sd.bestPrice = 0;
      *sd.bestSize = 0;
    }
    const QvQuoteEntry* pe = nullptr;
    if (sd.prevExg == r) {
      // The previous best was this exchange: its old values are the quote's values less their
      // changes, already in the message type. Example: old best bid 100 here, bid now 102 with
      // change 2, new best is another exchange at 101; the old price is 102 - 2 = 100, so the
      // change is 1.
      Compare(m, sd, int32_t(uint32_t(*sd.price) - uint32_t(*sd.priceChange)),
              int32_t(uint32_t(*sd.size) - uint32_t(*sd.sizeChange)), m.coreQuote.PriceType);
    } else if (sd.bestExg != 0 && sd.bestExg != sd.prevExg && (pe = EntryOf(ctx, st, sd.prevExg))) {
      Compare(m, sd, EntryPrice(pe, sd.ask), int32_t(EntrySize(pe, sd.ask)), pe->priceType);
    } else {
      *sd.bestPriceChange = 0;
      *sd.bestSizeChange = 0;
    }
  }
  // Every non-zero change of the best price or size is flagged, whichever way it was found.
  if (*sd.bestPriceChange != 0) m.BBOChangeFlags |= sd.flagPrice;
  if (*sd.bestSizeChange != 0) m.BBOChangeFlags |= sd.flagSize;
}

}  // namespace

// Returns the entry of the reporting exchange in the block's quote state, creating or growing the
// state as needed; null when no room or memory is left.
QvQuoteEntry* ClaimQuoteEntry(ChannelContext* ctx, QvSessionBlock* block, QvExgQuoteState* embedded, bool older) {
  const uint32_t r = ctx->reportingExchange & 0xFF;
  // Best-quote-only contracts hold a single entry, relabelled with whichever exchange reports.
  if (ctx->bestQuoteOnly && embedded) {
    QvExgQuoteState* one = block->quotes;
    if (!older) {
      // The contract's current block uses the contract's own one-entry state; a heap state it
      // held (a symbol change can leave one) is released, never left unreachable.
      if (one && one != embedded) ::operator delete(static_cast<void*>(one));
      one = embedded;
    } else if (!one || one == embedded || one->count == 0) {
      // An older session keeps a state of its own: the embedded one belongs to the current
      // session, so an older block never points at it.
      QvExgQuoteState* own = QvNewExgQuoteState(1);
      if (!own) return nullptr;
      // A heap state is made from the embedded contents, so an older block keeps the quote it had.
      if (one == embedded)
        std::memcpy(static_cast<void*>(own), embedded, sizeof(QvEmbeddedQuoteState));
      else if (one)
        ::operator delete(static_cast<void*>(one));
      one = own;
    }
    // The one-entry state: set up when empty, kept as it is otherwise (its prices keep their
    // type from quote to quote).
    if (one->count == 0) {
      // An empty one-entry state is cleared first, so no stale best exchange or tick survives.
      std::memset(static_cast<void*>(one), 0, sizeof(QvEmbeddedQuoteState));
      one->count = 1;
      QvQuoteEntries(one)[0].priceType = 8;
    }
    QvQuoteIndex(one)[0] = uint8_t(r);
    block->quotes = one;
    return &QvQuoteEntries(one)[0];
  }
  // Each exchange keeps the same slot in every symbol's state on the channel, so an index lookup
  // is a single array read.
  uint32_t slot = ctx->quoteSlots[r];
  if (slot == 0) {
    // Slot numbers are 8 bits: a channel has room for 255 reporting exchanges.
    if (ctx->quoteSlotCount >= 255) return nullptr;
    slot = ++ctx->quoteSlotCount;
    ctx->quoteSlots[r] = uint8_t(slot);
  }
  const uint32_t k = slot - 1;
  QvExgQuoteState* st = block->quotes;
  if (!st || st->count <= k) {
    // A grown state is sized to every slot the channel has handed out, so later exchanges seldom
    // force another copy.
    uint32_t n = ctx->quoteSlotCount;
    if (n < k + 1) n = k + 1;
    QvExgQuoteState* grown = QvNewExgQuoteState(n);
    if (!grown) return nullptr;
    if (st) {
      grown->bestBidExg = st->bestBidExg;
      grown->bestAskExg = st->bestAskExg;
      grown->bidTick = st->bidTick;
      // Only the header fields, the index and the entries are carried over; the old state is freed
      // unless it is the embedded one, which is not heap memory.
      std::memcpy(QvQuoteIndex(grown), QvQuoteIndex(st), st->count);
      std::memcpy(static_cast<void*>(QvQuoteEntries(grown)), QvQuoteEntries(st), st->count * sizeof(QvQuoteEntry));
      if (st != embedded) ::operator delete(static_cast<void*>(st));
    }
    block->quotes = st = grown;
  }
  uint8_t& idx = QvQuoteIndex(st)[k];
  QvQuoteEntry* e = &QvQuoteEntries(st)[k];
  // An index byte of 0 marks an entry not yet claimed in this state.
  if (idx == 0) {
    idx = uint8_t(r);
    e->priceType = 8;
  }
  return e;
}

// Applies one quote update (flags f) to entry e and fills q. The result is the price type q
// reports in, which may differ from the type the entry keeps.
uint8_t DecodeQuoteCore(ChannelContext* ctx, uint32_t f, YarmicQuote* q, QvQuoteEntry* e, const char* name) {
  const int32_t oldAsk = e->askPrice, oldBid = e->bidPrice;
  const int32_t oldAskSize = int32_t(e->askSize), oldBidSize = int32_t(e->bidSize);
  const uint8_t O = e->priceType;
  // q starts with the old values, so it holds them if the frame fails below.
  q->AskPrice = oldAsk;
  q->BidPrice = oldBid;
  q->AskSize = oldAskSize;
  q->BidSize = oldBidSize;
  // Flag bits: 0x40 resets the whole entry, 0x80 and 0x100 clear the bid or ask, 0x20 brings a
  // condition, 0x200 a new price type, f & 3 selects the prices read, and 0x08 and 0x04 the bid
  // and ask sizes.
  const bool reset = (f & 0x40) != 0;
  if (reset) {
    e->askPrice = e->bidPrice = 0;
    e->askSize = e->bidSize = 0;
    e->priceType = 8;
    e->condition = 0;
  } else {
    if (f & 0x80) e->bidPrice = 0, e->bidSize = 0;
    if (f & 0x100) e->askPrice = 0, e->askSize = 0;
  }
  if (f & 0x20) e->condition = uint8_t(QvReadValue(ctx, 19));
  if (f & 0x200) {
    const uint8_t N = uint8_t(QvReadValue(ctx, 20));
    // Without a reset the stored prices are converted to N first, so the deltas that follow apply
    // in the new type.
    if (!reset) PriceConvertPair(e->priceType, &e->askPrice, &e->bidPrice, N);
    e->priceType = N;
  }
  switch (f & 3) {
    case 3:
      if (reset) {
        // A reset reads the spread d = ask - bid and then the price of one side. When d is
        // negative the ask is read: ask 100 with d = -3 gives bid 103.
        const int32_t d = int32_t(QvReadValue(ctx, 13));
        if (d < 0) {
          e->askPrice = int32_t(QvReadValue(ctx, 16));
          e->bidPrice = int32_t(uint32_t(e->askPrice) - uint32_t(d));
        } else {
          e->bidPrice = int32_t(QvReadValue(ctx, 14));
          e->askPrice = int32_t(uint32_t(e->bidPrice) + uint32_t(d));
        }
      } else {
        // A non-zero x moves both prices by the same amount; a zero x means a separate delta for
        // the bid, then one for the ask, follows.
        const uint32_t x = QvReadValue(ctx, 9);
        if (x != 0) {
          e->bidPrice = Add(e->bidPrice, x);
          e->askPrice = Add(e->askPrice, x);
        } else {
          e->bidPrice = Add(e->bidPrice, QvReadValue(ctx, 10));
          e->askPrice = Add(e->askPrice, QvReadValue(ctx, 10));
        }
      }
      break;
    case 2:
      if (reset) {
        e->bidPrice = int32_t(QvReadValue(ctx, 14));
      } else {
        // A zero delta means an absolute bid follows; the ask case works the same way.
        const uint32_t x = QvReadValue(ctx, 15);
        e->bidPrice = x != 0 ? Add(e->bidPrice, x) : int32_t(QvReadValue(ctx, 14));
      }
      break;
    case 1:
      if (reset) {
        e->askPrice = int32_t(QvReadValue(ctx, 16));
      } else {
        const uint32_t x = QvReadValue(ctx, 17);
        e->askPrice = x != 0 ? Add(e->askPrice, x) : int32_t(QvReadValue(ctx, 16));
      }
      break;
    default:
      break;
  }
  // Side 0 is the bid (0x08), side 1 the ask (0x04).
  for (int side = 0; side < 2; ++side) {
    const uint32_t bit = side == 0 ? 0x08 : 0x04;
    if (!(f & bit)) continue;
    uint32_t& size = side == 0 ? e->bidSize : e->askSize;
    const uint32_t x = QvReadValue(ctx, 11);
    if (x != 0) {
      size = x;
    } else {
      const uint32_t y = QvReadValue(ctx, 12);
      // A zero absolute size leads to a delta: size 300 with delta 100 gives 400, and a zero delta
      // clears the size.
      size = y != 0 ? size + y : 0;
    }
  }
  // On a failed frame nothing is added to the value sum and the extended time is not read.
  if (QvFrameFailed(ctx)) return O;
  ctx->valueSum += uint32_t(e->bidPrice) + uint32_t(e->askPrice) + e->bidSize + e->askSize;
  if (ctx->extension && ctx->extension->kind >= 1 && ctx->extension->kind <= 4) ReadExtendedTime(ctx, name);

  q->AskSizeChange = int32_t(e->askSize - uint32_t(oldAskSize));
  q->BidSizeChange = int32_t(e->bidSize - uint32_t(oldBidSize));
  q->AskSize = int32_t(e->askSize);
  q->BidSize = int32_t(e->bidSize);
  uint8_t result;
  // The same type keeps plain differences. A quote that was empty reports its new prices as their
  // own changes. Otherwise old and new prices are both moved to the alignment type, while the
  // entry keeps its prices in N.
  if (e->priceType == O) {
    q->AskPriceChange = int32_t(uint32_t(e->askPrice) - uint32_t(oldAsk));
    q->BidPriceChange = int32_t(uint32_t(e->bidPrice) - uint32_t(oldBid));
    q->AskPrice = e->askPrice;
    q->BidPrice = e->bidPrice;
    result = O;
  } else if (oldAsk == 0 && oldBid == 0) {
    q->AskPrice = q->AskPriceChange = e->askPrice;
    q->BidPrice = q->BidPriceChange = e->bidPrice;
    result = e->priceType;
  } else {
    const uint8_t N = e->priceType;
    const uint8_t T = QvQuoteAlignType(O, N, e->askPrice);
    int32_t na = e->askPrice, nb = e->bidPrice, oa = oldAsk, ob = oldBid;
    if (N != T) PriceConvertPair(N, &na, &nb, T);
    if (O != T) PriceConvertPair(O, &oa, &ob, T);
    q->AskPriceChange = int32_t(uint32_t(na) - uint32_t(oa));
    q->BidPriceChange = int32_t(uint32_t(nb) - uint32_t(ob));
    q->AskPrice = na;
    q->BidPrice = nb;
    result = T;
  }
  q->PriceType = result;
  return result;
}

// Fills ctx->message with an exchange quote for the reporting exchange. It returns false on a
// failed frame, when the exchange has no room, or for a synchronize refresh that changed nothing.
bool DecodeExchangeQuote(ChannelContext* ctx, QvSessionBlock* block, QvExgQuoteState* embedded, bool older,
                         const char* name) {
  YarmicMessage& msg = ctx->message;
  msg.MessageType = QvMSG_EXGQUOTE;
  YarmicExgQuote& m = msg.coreData.ExgQuote;
  std::memset(static_cast<void*>(&m), 0, sizeof m);
  const bool bqo = ctx->bestQuoteOnly && embedded;
  QvQuoteEntry* e = ClaimQuoteEntry(ctx, block, embedded, older);
  // No room for this exchange: the quote is read into scratch state to stay in step with the
  // stream, and not delivered.
  bool deliver = true;
  QvEmbeddedQuoteState scratch;
  // Read after ClaimQuoteEntry, which can replace the block's state.
  QvExgQuoteState* st = block->quotes;
  if (!e) {
    std::memset(static_cast<void*>(&scratch), 0, sizeof scratch);
    st = &scratch.head;
    st->count = 1;
    e = &QvQuoteEntries(st)[0];
    e->priceType = 8;
    deliver = false;
  }
  const uint32_t r = ctx->reportingExchange & 0xFF;
  const uint32_t f = QvReadValue(ctx, 8);
  // The previous best exchanges are taken before the refresh fields update them.
  m.PrevBestBidExg = st->bestBidExg;
  m.PrevBestAskExg = st->bestAskExg;
  uint32_t refresh = 0;
  if (f & 0x10) {
    // The read value is stored one less: a read of 0 gives y = 1, so only a new best bid exchange
    // follows.
    const uint32_t y = QvReadValue(ctx, 18) + 1u;
    if (y & 1) {
      st->bestBidExg = uint8_t(QvReadValue(ctx, 7));
      m.BBOChangeFlags |= QvBBOCHANGE_BIDEXG;
    }
    if (y & 2) {
      st->bestAskExg = uint8_t(QvReadValue(ctx, 7));
      m.BBOChangeFlags |= QvBBOCHANGE_ASKEXG;
    }
    // The bid tick is stored only when its two bits are not both zero.
    if (y & 12) st->bidTick = uint8_t((y >> 2) & 3);
    if (y & 0x800) m.ClosingQuoteFlag = 1;
    refresh = (y >> 4) & 3;
  }
  if (QvFrameFailed(ctx)) return false;
  YarmicQuote& q = m.coreQuote;
  q.NasdaqBidTick = st->bidTick;
  q.PriceType = DecodeQuoteCore(ctx, f, &q, e, name);
  q.QuoteCondition = e->condition;
  q.Refresh = uint8_t(refresh);
  if (QvFrameFailed(ctx) || !deliver) return false;
  if (refresh == QvQTE_REFRESH_SYNCHRONIZE && q.AskSizeChange == 0 && q.BidSizeChange == 0 && q.AskPriceChange == 0 &&
      q.BidPriceChange == 0)
    return false;
  m.BestBidExg = st->bestBidExg;
  m.BestAskExg = st->bestAskExg;
  // With a single entry the quote is its own best, under condition '2'.
  if (bqo) {
    q.QuoteCondition = '2';
    m.BestAskCondition = m.BestBidCondition = '2';
    m.BestAskPrice = q.AskPrice;
    m.BestBidPrice = q.BidPrice;
    m.BestAskPriceChange = q.AskPriceChange;
    m.BestBidPriceChange = q.BidPriceChange;
    m.BestAskSize = q.AskSize;
    m.BestBidSize = q.BidSize;
    m.BestAskSizeChange = q.AskSizeChange;
    m.BestBidSizeChange = q.BidSizeChange;
    if (q.BidPriceChange) m.BBOChangeFlags |= QvBBOCHANGE_BIDPRICE;
    if (q.BidSizeChange) m.BBOChangeFlags |= QvBBOCHANGE_BIDSIZE;
    if (q.AskPriceChange) m.BBOChangeFlags |= QvBBOCHANGE_ASKPRICE;
    if (q.AskSizeChange) m.BBOChangeFlags |= QvBBOCHANGE_ASKSIZE;
    return true;
  }
  Side bid{&q.BidPrice,          &q.BidPriceChange,     &q.BidSize,       &q.BidSizeChange,
           &m.BestBidPrice,      &m.BestBidPriceChange, &m.BestBidSize,   &m.BestBidSizeChange,
           &m.BestBidCondition,  m.BestBidExg,          m.PrevBestBidExg, false,
           QvBBOCHANGE_BIDPRICE, QvBBOCHANGE_BIDSIZE};
  // The bid is filled first; if it moves the message type, the ask side then works in the moved
  // type.
  FillSide(ctx, st, m, bid, r, e);
  Side ask{&q.AskPrice,          &q.AskPriceChange,     &q.AskSize,       &q.AskSizeChange,
           &m.BestAskPrice,      &m.BestAskPriceChange, &m.BestAskSize,   &m.BestAskSizeChange,
           &m.BestAskCondition,  m.BestAskExg,          m.PrevBestAskExg, true,
           QvBBOCHANGE_ASKPRICE, QvBBOCHANGE_ASKSIZE};
  FillSide(ctx, st, m, ask, r, e);
  return true;
}
