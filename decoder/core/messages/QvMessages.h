// Channel messages: the message loop of a channel frame (sticky header, record resolution,
// dispatch by kind, delivery), the sub-second time extension, the extended trade conditions and
// the two price-type moves the body decoders share.
//
// Per-symbol state lives in the session blocks of the symbol tables (QvSymbols.h): market-maker
// books (QvMMQuotes), last-trade state (QvTrades) and exchange-quote state (QvQuotes).
//
// Errors: a listed exchange of 96 or more (9), a category message of an unknown category (6) and
// a message that does not end at the frame's last bit (4) end the frame; unknown records (10, 11)
// and a category message whose field steps run past its fields (6) are reported and decoding goes
// on with the next message. Every read is bounded by the frame.
//
// Value sums: every value read through a channel code table joins the channel's value sum
// (QvReadValue), with these exceptions, which the test-tape writer follows too:
// - a trade adds Price + Size after its size; its condition bytes are not added;
// - the quote core also adds the entry's bid, ask, bid size and ask size after the update;
// - extended time: kind 1 adds the new sub-second value; kinds 2 to 4 add its low byte and the
//   low byte of each precision-time offset; the step, selector and base reads are not added;
// - category texts are not added.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "YarmicAPI.h"
#include "decoder/platform/QvErrorCodes.h"

// Message kinds of the header flags (flags & 3).
enum : uint32_t { QV_KIND_QUOTE = 0, QV_KIND_TRADE = 1, QV_KIND_CATEGORY = 2, QV_KIND_SYMBOL = 3 };

// Registers the message decoder with the channel layer (keeps the other channel hooks). Runs at
// library load; tests call it too.
void QvRegisterMessageLayer();

// The message loop. Returns 0, or the code of the error that ended the frame.
uint32_t DecodeChannelMessages(ChannelContext* ctx);

// Makes `record` (a record's session block, or null) the current record, counts the delivery,
// calls the callback and applies its result (stop and restart raise decoder errors 1 and 2,
// unless Status was COMPLETE or ERROR). A channel excluded from inside one of its own messages
// delivers nothing more of its frame.
void DeliverMessage(QvSOD* s, const YarmicMessage* msg, QvSessionBlock* record);

// Sub-second time of the message (extension kinds 1 to 4); `name` is the symbol's text.
void ReadExtendedTime(ChannelContext* ctx, const char* name);
// The four extended trade condition bytes (lowest first in the result).
uint32_t ReadConditionBytes(ChannelContext* ctx, uint32_t tradeCondition);

// The market maker's (or depth level's) name: entry `index` of defined-string table 1, else the
// session's empty string.
QvString* QvMarketMakerName(QvSOD* s, uint32_t index);

// ---------------------------------------------------------------------------------------------
// Price-type moves.

// Both decimal (0-19) or both power-of-two (20-39).
inline bool QvSamePriceKind(uint8_t a, uint8_t b) { return (a < 20) == (b < 20); }
// Quote alignment: the type in which a quote entry that changed from O to N reports its prices
// (the finer type, unless the finer old type would not hold the new ask).
uint8_t QvQuoteAlignType(uint8_t oldType, uint8_t newType, int32_t newAsk);
// State alignment target for a state of type S receiving a price of type P (S == 0 takes P).
uint8_t QvStateAlignType(uint8_t stateType, uint8_t priceType);
