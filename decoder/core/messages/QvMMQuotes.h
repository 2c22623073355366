// Market-maker quotes (books QvMMBook of QvSymbols.h) and the order-book levels of depth-of-book
// channels.
#pragma once

#include <cstdint>

#include "decoder/core/messages/QvQuotes.h"

// The book of a reporting exchange: found in the block's list (a book that outgrew the one before
// it moves to the front) or made at the front. Null when out of memory.
QvMMBook* QvFindMMBook(QvSessionBlock* block, uint32_t exchange);
// The entry of a market-maker index (or level): found, or the first free one claimed, or the
// array grown (0, 1, 2, 4, 6, ...). Null when the book is full (QV_MM_BOOK_LIMIT) or memory runs out.
QvMMEntry* FindMarketMakerEntry(QvMMBook* book, uint32_t index);

// Decodes one market-maker quote; returns whether the dispatcher delivers the message (level
// operations deliver their own messages, with `current` as the current record).
bool DecodeMarketMakerQuote(ChannelContext* ctx, QvSessionBlock* block, QvSessionBlock* current, const char* name);
