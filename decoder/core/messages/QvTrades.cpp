// Trades: the trade body, the last-trade state and the two categories that set it.
#include "decoder/core/messages/QvTrades.h"

#include <cstring>
#include <new>

#include "decoder/core/messages/QvCategories.h"
#include "decoder/runtime/QvPrice.h"

namespace {

// Reads with table t and takes the unsigned bits as signed, so a read of 0xFFFFFFFF gives -1.
// Deltas depend on this.
int32_t Read(ChannelContext* ctx, uint32_t t) { return int32_t(QvReadValue(ctx, t)); }

void DecrementTicks(QvLastTradeState* t) {
  // A cancel on a state that counted nothing yet (a tape joined late) stays at 0.
  if (t->tickVolume) t->tickVolume--;
}

// Powers of ten up to 10^9, the largest that fits in int32. Any n of 10 or more gives 0. For
// example, Pow10(3) is 1000.
int32_t Pow10(uint32_t n) {
  static const int32_t k[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  return n < 10 ? k[n] : 0;
}

}  // namespace

// A null block gives null without allocating. If the allocation fails, lastTrade stays null and
// the next call tries again.
QvLastTradeState* QvMakeLastTrade(QvSessionBlock* block) {
  if (!block) return nullptr;
  if (!block->lastTrade) block->lastTrade = QvNewLastTradeState();
  return block->lastTrade;
}

// A state without a type (0) takes the incoming type, and the price passes through unchanged.
// Otherwise QvStateAlignType picks the common type. The incoming price is converted only when its
// own type differs from that target.
int32_t QvAlignIntoTradeState(QvLastTradeState* t, int32_t price, uint8_t type) {
  const uint8_t S = t->statePriceType;
  if (S == 0) {
    t->statePriceType = type;
    return price;
  }
  const uint8_t target = QvStateAlignType(S, type);
  // All seven state prices (open, last, high, low, reference, threshold, tick) move together, so
  // they always share one type. t->price is not among them: it stays in tradePriceType.
  if (target != S) {
    PriceConvertPair(S, &t->open, &t->last, target);
    PriceConvertPair(S, &t->high, &t->low, target);
    PriceConvertPair(S, &t->reference, &t->threshold, target);
    t->tick = PriceConvertType(S, t->tick, target);
    t->statePriceType = target;
  }
  return type == target ? price : PriceConvertType(type, price, target);
}

// Flag word f from table 26 chooses which fields follow. The reads below must keep their order,
// because each one takes the next bits of the frame. Bit 0x40 gives a price type with a price,
// 0x01 a price delta, 0x20 a flags word, 0x100 no size, 0x04 match words, 0x02 analysis, 0x08
// seconds, 0x80 BATE code, 0x400 condition, 0x10 sequence step, 0x1000 records back, 0x200
// threshold, 0x800 reference.
void DecodeTrade(ChannelContext* ctx, QvSessionBlock* block, const char* name) {
  QvLastTradeState* t = QvMakeLastTrade(block);
  // Without a state, the frame fails as a memory event before any bit is read.
  if (!t) {
    const uint64_t v[2] = {0, kCodeTableEventMemory};
    QvFrameFail(QvERROR_CODE_TABLE, 2, v);
    return;
  }
  QvSOD* s = ctx->session;
  YarmicMessage& msg = ctx->message;
  msg.MessageType = QvMSG_TRADE;
  YarmicTrade& m = msg.coreData.Trade;
  // Zeroing the body makes every field whose flag bit is clear report 0.
  std::memset(static_cast<void*>(&m), 0, sizeof m);

  const uint32_t f = QvReadValue(ctx, 26);
  if (f & 0x40) {
    const uint8_t nt = uint8_t(QvReadValue(ctx, 35));
    const int32_t p = Read(ctx, 29);
    if (QvFrameFailed(ctx)) return;
    // With bit 0x01, the stored price is first converted into the new type and then the delta p is
    // added. Without it, p is absolute, and size, flags and match words restart at 0.
    if (f & 0x01) {
      t->price = int32_t(uint32_t(PriceConvertType(t->tradePriceType, t->price, nt)) + uint32_t(p));
    } else {
      t->price = p;
      t->size = 0;
      t->flags = 0;
      t->bboMatch = 0;
      t->regionMatch = 0;
    }
    t->tradePriceType = nt;
    if (t->statePriceType == 0) t->statePriceType = nt;
  } else if (f & 0x01) {
    // The delta is added in unsigned arithmetic, so a negative delta read as a large value wraps
    // to the right price.
    t->price = int32_t(uint32_t(t->price) + QvReadValue(ctx, 29));
  }
  if (f & 0x20) t->flags = uint16_t(QvReadValue(ctx, 34));
  // A nonzero x replaces the size. An x of 0 means a delta from table 28 is added to the previous
  // size: size 300 with delta 200 gives 500. Bit 0x100 clears the size.
  if (!(f & 0x100)) {
    const uint32_t x = QvReadValue(ctx, 27);
    if (x != 0)
      t->size = x;
    else
      t->size += QvReadValue(ctx, 28);
  } else {
    t->size = 0;
  }
  if (QvFrameFailed(ctx)) return;
  // This runs after the failure check, so a failed frame adds nothing to valueSum.
  ctx->valueSum += uint32_t(t->price) + t->size;
  if (f & 0x04) {
    t->bboMatch = uint16_t(QvReadValue(ctx, 31));
    t->regionMatch = uint16_t(QvReadValue(ctx, 31));
  }
  QvCTAnalysis& a = m.qvAnalysis;
  if (f & 0x02) {
    // The +1 makes a raw 0xFFFFFFFF wrap to 0, which gives all zeros. Example: raw 9 gives x =
    // 0b1010. Bits 1 and 3 are set, so SigHiLoType is 4, and FilterLevel and Filtered are 0.
    const uint32_t x = QvReadValue(ctx, 30) + 1u;
    a.Filtered = uint8_t((x >> 7) & 1);
    a.FilterLevel = uint8_t((x >> 4) & 7);
    a.SigHiLoType = (x & 2) && (x & 8) ? 4 : (x & 2) ? 3 : (x & 1) && (x & 8) ? 1 : (x & 1) ? 2 : 0;
  }
  if (f & 0x08) a.SigHiLoSeconds = (QvReadValue(ctx, 32) + 1u) * s->sigHiLoSecondsUnit;
  if (f & 0x80) {
    // A raw all-ones value wraps b to 0 and gives code 0. Otherwise the code is 0x40 plus the low
    // five bits, so b = 1 gives 0x41.
    const uint32_t b = QvReadValue(ctx, 37) + 1u;
    m.BATECode = b != 0 ? uint8_t(0x40 + (b & 31)) : 0;
  }
  if (f & 0x400) m.TradeCondition = uint8_t(QvReadValue(ctx, 38) + 1u);
  // The sequence lives on the channel context, so it carries over to the channel's next trade.
  // Without bit 0x10 it steps by one.
  if (f & 0x10)
    ctx->exchangeSequence += QvReadValue(ctx, 33);
  else
    ctx->exchangeSequence += 1;
  m.ExgSequence = ctx->exchangeSequence;
  bool extension = true;
  // RecordsBack is r + 1. The extension bytes are read only when RecordsBack is 0: either bit
  // 0x1000 is clear, or r is all ones and wraps.
  if (f & 0x1000) {
    const uint32_t r = QvReadValue(ctx, 39);
    m.RecordsBack = r + 1u;
    extension = r == 0xFFFFFFFFu;
  }
  if (f & 0x200) {
    const uint8_t type = uint8_t(QvReadValue(ctx, 35));
    const int32_t v = Read(ctx, 36);
    if (QvFrameFailed(ctx)) return;
    t->threshold = QvAlignIntoTradeState(t, v, type);
  }
  if (f & 0x800) {
    const uint8_t type = uint8_t(QvReadValue(ctx, 35));
    int32_t v = Read(ctx, 29);
    if (QvFrameFailed(ctx)) return;
    // A reference in the trade's own type is a distance below the trade price. Price 5000 with v
    // 120 stores 4880.
    if (type == t->tradePriceType) v = int32_t(uint32_t(t->price) - uint32_t(v));
    t->reference = QvAlignIntoTradeState(t, v, type);
  }
  // With no condition bytes read, every byte of ExtTradeConditions is 0xFF.
  uint32_t conditions = 0xFFFFFFFFu;
  if (ctx->extension && extension) {
    if (ctx->extension->conditionFlag) conditions = ReadConditionBytes(ctx, m.TradeCondition);
    if (ctx->extension->kind != 0) ReadExtendedTime(ctx, name);
  }
  if (QvFrameFailed(ctx)) return;
  for (unsigned i = 0; i < 4; ++i) m.ExtTradeConditions[i] = uint8_t(conditions >> (8 * i));

  // The price for the message, in the state's type.
  int32_t p = t->price;
  // In a match word, bits 6-13 hold the distance and bit 5 multiplies it by ten. Bits 0-2 hold the
  // type and bits 3-4 the flags. Example: 0x1A3 gives distance 6 × 10 = 60, type 3 and flags 0.
  const uint16_t rw = t->regionMatch, bw = t->bboMatch;
  int32_t dR = int32_t((rw >> 6) & 255) * ((rw & 0x20) ? 10 : 1);
  int32_t dB = int32_t((bw >> 6) & 255) * ((bw & 0x20) ? 10 : 1);
  const uint8_t T = t->tradePriceType;
  if (T != t->statePriceType) {
    const uint8_t S = t->statePriceType;
    // When T is 1 to 9 above S and below 20, the price and distances are multiplied by 10^(T−S)
    // and the state's type stays the same. State 2 with trade type 4 turns p 12345 into 1234500.
    // Any other gap goes through state alignment, which may move the state itself.
    if (T < 20 && T > S && T - S <= 9) {
      const int32_t k = Pow10(uint32_t(T - S));
      // A damaged frame can push these past 32 bits: they wrap, as the price does.
      p = int32_t(int64_t(p) * k);
      dR = int32_t(int64_t(dR) * k);
      dB = int32_t(int64_t(dB) * k);
    } else {
      p = QvAlignIntoTradeState(t, p, T);
      dR = PriceConvertType(T, dR, t->statePriceType);
      dB = PriceConvertType(T, dB, t->statePriceType);
    }
  }

  // The state.
  const uint16_t w = t->flags;
  // The low two flag bits give the volume rule. 0 adds the size to the total and counts a tick, 2
  // sets the total to the size, 3 sets it to size × 100, and 1 changes neither.
  const uint32_t vt = w & 3u;
  // A trade with RecordsBack set, or a cancel, leaves the state alone. The only exception is the
  // cancel's tick decrement.
  if (m.RecordsBack != 0 || (w & QvTRADE_CANCEL)) {
    if (w & QvTRADE_CANCEL) DecrementTicks(t);
  } else {
    switch (vt) {
      case 0:
        t->tickVolume += 1;
        t->totalVolume += t->size;
        break;
      case 2:
        t->totalVolume = t->size;
        break;
      case 3:
        t->totalVolume = uint64_t(t->size) * 100u;
        break;
      default:
        break;
    }
    if (!(w & QvTRADE_NO_LAST)) {
      // Tick is the change from the previous last, wrapping in unsigned arithmetic. Open is taken
      // from the first last that is not a settlement.
      t->tick = int32_t(uint32_t(p) - uint32_t(t->last));
      t->last = p;
      if (t->open == 0 && !(w & QvTRADE_SETTLEMENT)) t->open = p;
    }
    if (w & QvTRADE_SET_HIGH) t->high = p;
    if (w & QvTRADE_SET_LOW) t->low = p;
    if (w & QvTRADE_SET_OPEN) t->open = p;
  }

  // The message.
  m.Price = p;
  m.PriceType = t->statePriceType;
  m.VolumeType = uint8_t(vt);
  m.Size = t->size;
  m.TotalVolume = t->totalVolume;
  m.TickVolume = t->tickVolume;
  m.Open = t->open;
  m.High = t->high;
  m.Low = t->low;
  m.Last = t->last;
  m.Tick = t->tick;
  a.FilterThreshold = t->threshold;
  // With a last and no settlement, net change is last minus reference: last 5050 against reference
  // 5000 gives 50. Otherwise this trade's price is used.
  m.NetChange = t->last != 0 && !(w & QvTRADE_SETTLEMENT) ? int32_t(uint32_t(t->last) - uint32_t(t->reference))
                                                          : int32_t(uint32_t(p) - uint32_t(t->reference));
  a.QteMatchDistanceRGN = dR;
  a.QteMatchDistanceBBO = dB;
  a.QteMatchTypeRGN = uint8_t(rw & 7);
  a.QteMatchTypeBBO = uint8_t(bw & 7);
  a.QteMatchFlagsRGN = uint8_t((rw >> 3) & 3);
  a.QteMatchFlagsBBO = uint8_t((bw >> 3) & 3);
  m.PriceFlags = QvTradePriceFlags(w);
  m.ConditionFlags = QvTradeConditionFlags(w);

  // Scaling down: a state that only holds whole tens moves to the next coarser type. Only real
  // decimal types 1 to 6 take part (a state without a type keeps none).
  const uint8_t S = t->statePriceType;
  // Example: at state type 2, with high 1,200,000 and every price a multiple of ten, the state
  // becomes type 3 and high becomes 120,000. t->price is not scaled.
  if (S >= 1 && S <= 6 && t->high > 999999 && t->reference % 10 == 0 && t->tick % 10 == 0 && t->threshold % 10 == 0 &&
      t->high % 10 == 0 && t->low % 10 == 0 && t->open % 10 == 0 && t->last % 10 == 0) {
    t->statePriceType = uint8_t(S + 1);
    t->reference /= 10;
    t->tick /= 10;
    t->threshold /= 10;
    t->high /= 10;
    t->low /= 10;
    t->open /= 10;
    t->last /= 10;
  }
}

// The open is set only while none is known, so an open already set by trades stays. A missing
// price field or state changes nothing.
void ApplyOpenCategory(const YarmicCategory* c, QvSessionBlock* block) {
  const QvCategoryField* f0 = QvCategoryFieldIf(c, 0, QvCFT_PRICE);
  if (!f0) return;
  QvLastTradeState* t = QvMakeLastTrade(block);
  if (!t) return;
  if (t->open == 0) t->open = QvAlignIntoTradeState(t, f0->data.qvPrice.Price, f0->data.qvPrice.PriceType);
}

// Field 4 sets total volume, 3 the tick count, 17 last, 9 high and 13 low. Each applies only when
// present with the expected type, and prices go through state alignment.
void ApplyTradeSummaryCategory(const YarmicCategory* c, QvSessionBlock* block) {
  QvLastTradeState* t = QvMakeLastTrade(block);
  if (!t) return;
  if (const QvCategoryField* f = QvCategoryFieldIf(c, 4, QvCFT_64BIT)) t->totalVolume = uint64_t(f->data.i64Bit);
  if (const QvCategoryField* f = QvCategoryFieldIf(c, 3, QvCFT_32BIT)) t->tickVolume = uint32_t(f->data.i32Bit);
  if (const QvCategoryField* f = QvCategoryFieldIf(c, 17, QvCFT_PRICE))
    t->last = QvAlignIntoTradeState(t, f->data.qvPrice.Price, f->data.qvPrice.PriceType);
  if (const QvCategoryField* f = QvCategoryFieldIf(c, 9, QvCFT_PRICE))
    t->high = QvAlignIntoTradeState(t, f->data.qvPrice.Price, f->data.qvPrice.PriceType);
  if (const QvCategoryField* f = QvCategoryFieldIf(c, 13, QvCFT_PRICE))
    t->low = QvAlignIntoTradeState(t, f->data.qvPrice.Price, f->data.qvPrice.PriceType);
  // The open comes from field 5 only while none is known and field 0 is set with a value whose
  // upper word is 0.
  const QvCategoryField* f0 = c && c->NFields > 0 && c->pqvFields[0].Set ? &c->pqvFields[0] : nullptr;
  if (t->open == 0 && f0 && (uint64_t(f0->data.i64Bit) >> 32) == 0) {
    if (const QvCategoryField* f5 = QvCategoryFieldIf(c, 5, QvCFT_PRICE))
      t->open = QvAlignIntoTradeState(t, f5->data.qvPrice.Price, f5->data.qvPrice.PriceType);
  }
}
