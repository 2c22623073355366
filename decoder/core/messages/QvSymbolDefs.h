// Symbol definitions (message kind 3) and symbol changes: naming the symbol, option root or option
// contract at the message's indexes, pre-sizing its quote state and market-maker books, reporting
// new symbols (QvSS_ADD) and symbol changes (QvSS_MOD) with the state moving from the old record to
// the new one; the deletion report of category 30 (QvSS_DEL).
#pragma once

#include <cstdint>

#include "decoder/core/symbols/QvSymbols.h"
#include "YarmicAPI.h"

struct ChannelContext;

// Lists of a definition: 33 entries, every value from the 33rd on overwrites the 33rd.
constexpr uint32_t QV_DEFINITION_LIST = 33;
// Counts read from a definition are capped here (the quote state's count is 8-bit).
constexpr uint32_t QV_DEFINITION_COUNT_LIMIT = 255;

// Decodes one symbol-definition message of the channel (the header's sticky listed exchange,
// symbol index and option index; `lx` is the sticky listed exchange's record) and delivers the
// ADD / MOD messages it produces through the session's callback. Reads from the channel's bit
// position; a read failure ends it (the frame is failed by the read).
void DecodeSymbolDefinition(ChannelContext* ctx, QvListedExchange* lx);

// Category 30, before the category message itself is delivered: a QvSS_DEL message for the
// category's symbol when field 0 holds today's day number, field 1 a text whose second character
// is 'D' and field 3 the value 0 (fields checked by count and type).
void ReportDeletionCategory(QvSOD* s, const YarmicMessage* category);

// The zero-filled symbol-change message of the session (its own record, not a channel's):
// Status / StatusChar, MessageType, session date and time stamp from the system clock.
YarmicMessage* BuildSymbolChangeMessage(QvSOD* s, uint8_t status);
