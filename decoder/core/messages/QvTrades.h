// Trades and the last-trade state (QvLastTradeState, QvSymbols.h) of a symbol or contract.
#pragma once

#include <cstdint>

#include "decoder/core/messages/QvMessages.h"

// Trade flags word bits (the state's flags).
enum : uint16_t {
  QvTRADE_SET_HIGH = 0x004,
  QvTRADE_SET_LOW = 0x008,
  QvTRADE_SET_OPEN = 0x010,
  QvTRADE_NO_LAST = 0x020,
  QvTRADE_NO_HIGH = 0x040,
  QvTRADE_NO_LOW = 0x080,
  QvTRADE_INSERT = 0x100,
  QvTRADE_CANCEL = 0x200,
  QvTRADE_SETTLEMENT = 0x400,
};

// The public price flags (QvTPF_) and condition flags (QvTCF_) a trade flags word stands for;
// a trade message and the last-trade state query report them alike.
inline uint8_t QvTradePriceFlags(uint16_t w) {
  uint8_t pf = 0;
  if (!(w & QvTRADE_NO_LAST)) pf |= QvTPF_SETLAST;
  if (w & QvTRADE_SET_HIGH) pf |= QvTPF_SETHIGH;
  if (w & QvTRADE_SET_LOW) pf |= QvTPF_SETLOW;
  if (w & QvTRADE_SET_OPEN) pf |= QvTPF_SETOPEN;
  if (w & QvTRADE_INSERT) pf |= QvTPF_EXGINSERT;
  if (w & QvTRADE_CANCEL) pf |= QvTPF_EXGCANCEL;
  if (w & QvTRADE_SETTLEMENT) pf |= QvTPF_SETTLEMENT;
  return pf;
}

inline uint8_t QvTradeConditionFlags(uint16_t w) {
  uint8_t cf = 0;
  if (w & QvTRADE_NO_LAST) cf |= QvTCF_NOLAST;
  if ((w & QvTRADE_NO_HIGH) && !(w & QvTRADE_SET_HIGH)) cf |= QvTCF_NOHIGH;
  if ((w & QvTRADE_NO_LOW) && !(w & QvTRADE_SET_LOW)) cf |= QvTCF_NOLOW;
  return cf;
}

// The block's last-trade state, made when missing (null when out of memory).
QvLastTradeState* QvMakeLastTrade(QvSessionBlock* block);

// Decodes one trade body into ctx->message and the block's state.
void DecodeTrade(ChannelContext* ctx, QvSessionBlock* block, const char* name);

// Moves a price of type `type` into the state (state alignment, moving the state's prices when
// its type changes) and returns it in the state's type.
int32_t QvAlignIntoTradeState(QvLastTradeState* t, int32_t price, uint8_t type);

// Category 20 (trade summary) and 22 (open) applied to the block's state.
void ApplyTradeSummaryCategory(const YarmicCategory* category, QvSessionBlock* block);
void ApplyOpenCategory(const YarmicCategory* category, QvSessionBlock* block);
