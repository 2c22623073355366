// Trades and the last-trade state (QvLastTradeState, QvSymbols.h) of a symbol or contract.
#pragma once

#include <cstdint>

#include "QvMessages.h"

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
