// Exchange quotes: the quote slots of a channel, the exchange-quote state (QvExgQuoteState,
// QvSymbols.h), the quote core that market-maker quotes share, and the best bid and offer.
#pragma once

#include <cstdint>

#include "decoder/core/messages/QvMessages.h"

// The entry of the message's reporting exchange in the block's state (made as needed). In
// best-quote-only mode (`embedded`: the contract's own one-entry state) the contract's current
// block uses that state and an `older` session block a one-entry state of its own. Null: no room
// (a 256th reporting exchange on the channel, or no memory).
QvQuoteEntry* ClaimQuoteEntry(ChannelContext* ctx, QvSessionBlock* block, QvExgQuoteState* embedded, bool older);

// Decodes the quote changes of flags f into the entry and the message's quote; returns the
// message price type.
uint8_t DecodeQuoteCore(ChannelContext* ctx, uint32_t f, YarmicQuote* quote, QvQuoteEntry* entry, const char* name);

// Decodes one exchange quote; returns whether the message is delivered. `embedded` is the
// contract's one-entry state on a best-quote-only channel, else null; `older`: the block is one of
// the record's older session blocks, not its current one.
bool DecodeExchangeQuote(ChannelContext* ctx, QvSessionBlock* block, QvExgQuoteState* embedded, bool older,
                         const char* name);
