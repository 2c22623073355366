// Market-maker quotes: books per reporting exchange, entries per market maker, and the level
// inserts and deletes of depth-of-book channels.
#include "decoder/core/messages/QvMMQuotes.h"

#include <cstring>
#include <new>

#include "decoder/runtime/QvPrice.h"

namespace {

// Levels of a depth-of-book insert never go beyond this one.
constexpr uint32_t kTopLevel = 256;

// One side of a quote (price, size, price type and condition) handed from level to level during a
// shift.
struct Carried {
  int32_t price;
  uint32_t size;
  uint8_t type;
  uint8_t condition;
};

// One shift step on level j: the level takes the carried side and the message shows it; the
// level's old side is carried on.
bool ShiftStep(ChannelContext* ctx, QvMMBook* book, uint32_t j, bool ask, Carried* c, QvSessionBlock* current) {
  // Returns false when level j's entry can neither be found nor made, which ends the caller's
  // shift loop.
  QvMMEntry* en = FindMarketMakerEntry(book, j);
  if (!en) return false;
  QvSOD* s = ctx->session;
  QvQuoteEntry& e = en->quote;
  const uint8_t eType = e.priceType;
  // An empty entry takes the carried type; otherwise the entry's type and the carried type are
  // aligned.
  const uint8_t target = (e.askPrice == 0 && e.bidPrice == 0) ? c->type : QvStateAlignType(eType, c->type);
  YarmicMMQuote& m = ctx->message.coreData.MMQuote;
  YarmicQuote& q = m.coreQuote;
  const int32_t carriedPrice = c->type == target ? c->price : PriceConvertType(c->type, c->price, target);
  const int32_t ownOther = eType == target ? (ask ? e.bidPrice : e.askPrice)
                                           : PriceConvertType(eType, ask ? e.bidPrice : e.askPrice, target);
  const int32_t ownSide = eType == target ? (ask ? e.askPrice : e.bidPrice)
                                          : PriceConvertType(eType, ask ? e.askPrice : e.bidPrice, target);
  q.QuoteCondition = c->condition;
  q.PriceType = target;
  if (ask) {
    q.AskSize = int32_t(c->size);
    q.BidSize = int32_t(e.bidSize);
    q.BidPrice = ownOther;
    q.AskPrice = carriedPrice;
    q.BidPriceChange = q.BidSizeChange = 0;
    // Size and price changes are taken against the entry's old value on the shifted side, computed
    // unsigned and cast. The other side's changes are zero.
    q.AskSizeChange = int32_t(c->size - e.askSize);
    q.AskPriceChange = int32_t(uint32_t(carriedPrice) - uint32_t(ownSide));
  } else {
    q.BidSize = int32_t(c->size);
    q.AskSize = int32_t(e.askSize);
    q.AskPrice = ownOther;
    q.BidPrice = carriedPrice;
    q.AskPriceChange = q.AskSizeChange = 0;
    q.BidSizeChange = int32_t(c->size - e.bidSize);
    q.BidPriceChange = int32_t(uint32_t(carriedPrice) - uint32_t(ownSide));
  }
  m.pqvStringMarketMaker = QvMarketMakerName(s, j);
  // The level's old side is saved before the entry is overwritten; it becomes the side carried to
  // the next level.
  const Carried old{ask ? e.askPrice : e.bidPrice, ask ? e.askSize : e.bidSize, eType, e.condition};
  e.askPrice = q.AskPrice;
  e.bidPrice = q.BidPrice;
  e.askSize = uint32_t(q.AskSize);
  e.bidSize = uint32_t(q.BidSize);
  e.priceType = target;
  e.condition = c->condition;
  *c = old;
  DeliverMessage(s, &ctx->message, current);
  return true;
}

}  // namespace

// Books are keyed by the exchange's low byte, so for example exchanges 1 and 257 share one book. A
// found book that has more entries than the one before it is unlinked and put at the head of the
// list.
QvMMBook* QvFindMMBook(QvSessionBlock* block, uint32_t exchange) {
  const uint8_t x = uint8_t(exchange);
  QvMMBook* prev = nullptr;
  for (QvMMBook* b = block->books; b; prev = b, b = b->next) {
    if (b->reportingExg != x) continue;
    if (prev && b->count > prev->count) {
      // A book that outgrew the one before it moves to the front.
      prev->next = b->next;
      b->next = block->books;
      block->books = b;
    }
    return b;
  }
  // Books and their entry arrays are plain blocks of the heap, released by the symbol tables.
  QvMMBook* b = static_cast<QvMMBook*>(::operator new(sizeof(QvMMBook), std::nothrow));
  if (!b) {
    QvShortOf("a market-maker book");
    return nullptr;
  }
  // A new book starts zeroed, with no entry array and a count of 0.
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->reportingExg = x;
  b->next = block->books;
  block->books = b;
  return b;
}

// A linear search in which an entry with marketMaker 0 is free. From position 4 on, a found entry
// swaps one place forward when the entry before it has an equal or higher index. The returned
// pointer is valid only until the next call, since swaps and growth move entries.
QvMMEntry* FindMarketMakerEntry(QvMMBook* book, uint32_t index) {
  const uint16_t want = uint16_t(index);
  int32_t freeAt = -1;
  for (uint32_t i = 0; i < book->count; ++i) {
    QvMMEntry& e = book->entries[i];
    if (e.marketMaker == want) {
      if (i >= 4 && book->entries[i - 1].marketMaker >= want) {
        const QvMMEntry t = book->entries[i - 1];
        book->entries[i - 1] = e;
        book->entries[i] = t;
        return &book->entries[i - 1];
      }
      return &e;
    }
    // The first free entry is remembered but used only when no entry matches.
    if (e.marketMaker == 0 && freeAt < 0) freeAt = int32_t(i);
  }
  if (freeAt >= 0) {
    QvMMEntry& e = book->entries[freeAt];
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    e.marketMaker = want;
    e.quote.priceType = 8;
    return &e;
  }
  const uint32_t n = book->count;
  // The array grows 0 to 1, odd n to n + 1 and even n to n + 2, for example 1, 2, 4, 6.
  const uint32_t grown = n == 0 ? 1 : (n & 1) ? n + 1 : n + 2;
  if (grown > QV_MM_BOOK_LIMIT) return nullptr;
  QvMMEntry* a = static_cast<QvMMEntry*>(::operator new(grown * sizeof(QvMMEntry), std::nothrow));
  if (!a) {
    QvShortOf("a market-maker book");
    return nullptr;
  }
  // The added entries are zeroed, so those not claimed stay free.
  std::memset(static_cast<void*>(a), 0, grown * sizeof(QvMMEntry));
  if (n) std::memcpy(static_cast<void*>(a), book->entries, n * sizeof(QvMMEntry));
  // The old array is released after copying, which invalidates any pointer into it.
  if (book->entries) ::operator delete(static_cast<void*>(book->entries));
  book->entries = a;
  // count is the array's length, free entries included; the level operations below walk levels by
  // this number.
  book->count = uint16_t(grown);
  a[n].marketMaker = want;
  a[n].quote.priceType = 8;
  return &a[n];
}

// A quote that cannot get an entry is still decoded into a scratch entry, which keeps the bit
// stream in step, but it is never delivered. On depth-of-book channels, quote types 2, 4, 5 and 7
// are level operations that deliver their own messages and return false.
bool DecodeMarketMakerQuote(ChannelContext* ctx, QvSessionBlock* block, QvSessionBlock* current, const char* name) {
  QvSOD* s = ctx->session;
  YarmicMessage& msg = ctx->message;
  msg.MessageType = QvMSG_MMQUOTE;
  YarmicMMQuote& m = msg.coreData.MMQuote;
  std::memset(static_cast<void*>(&m), 0, sizeof m);
  const uint32_t L = ctx->marketMakerIndex;
  QvMMBook* book = QvFindMMBook(block, ctx->reportingExchange);
  QvMMEntry* en = book ? FindMarketMakerEntry(book, L) : nullptr;
  // A full book (or no memory): the quote is read into a scratch entry and not delivered.
  QvMMBook scratchBook;
  QvMMEntry scratch;
  bool deliver = true;
  if (!en) {
    std::memset(static_cast<void*>(&scratchBook), 0, sizeof scratchBook);
    std::memset(static_cast<void*>(&scratch), 0, sizeof scratch);
    scratch.quote.priceType = 8;
    if (!book) book = &scratchBook;
    en = &scratch;
    deliver = false;
  }
  // Flag bit 0x10 carries an extra word with the bid tick, type word and refresh.
  const uint32_t f = QvReadValue(ctx, 8);
  m.pqvStringMarketMaker = const_cast<QvString*>(ctx->marketMaker ? ctx->marketMaker : QvMarketMakerName(s, L));
  uint32_t refresh = 0;
  if (f & 0x10) {
    // The word read plus one holds the bid tick in bits 2 to 3, the refresh in bits 4 to 5 and the
    // type word in bits 6 to 10. For example, a read of 0x53 gives 0x54: bid tick 1, refresh 1 and
    // type word 1. The bid tick and type word change only when their bits are nonzero.
    const uint32_t y = QvReadValue(ctx, 18) + 1u;
    if (y & 12) book->bidTick = uint8_t((y >> 2) & 3);
    if (y & 0x7C0) en->typeWord = uint16_t((y >> 6) & 31);
    refresh = (y >> 4) & 3;
  }
  if (QvFrameFailed(ctx)) return false;
  // The type word persists in the entry: its low 2 bits give the market-maker type and the next 3
  // bits the quote type.
  m.MarketMakerType = uint8_t(en->typeWord & 3);
  m.QuoteType = uint8_t((en->typeWord >> 2) & 7);
  YarmicQuote& q = m.coreQuote;
  q.NasdaqBidTick = book->bidTick;
  // Both old sides are saved before DecodeQuoteCore updates the entry; an insert starts its shift
  // by carrying one of them.
  const Carried oldAsk{en->quote.askPrice, en->quote.askSize, en->quote.priceType, en->quote.condition};
  const Carried oldBid{en->quote.bidPrice, en->quote.bidSize, en->quote.priceType, en->quote.condition};
  q.PriceType = DecodeQuoteCore(ctx, f, &q, &en->quote, name);
  q.QuoteCondition = en->quote.condition;
  q.Refresh = uint8_t(refresh);
  if (QvFrameFailed(ctx) || !deliver) return false;
  // A synchronizing refresh that changes nothing is not delivered.
  if (refresh == QvQTE_REFRESH_SYNCHRONIZE && q.AskSizeChange == 0 && q.BidSizeChange == 0 && q.AskPriceChange == 0 &&
      q.BidPriceChange == 0)
    return false;
  if (!ctx->depthOfBook) return true;
  const uint32_t op = m.QuoteType;
  // Level operations are reported as regular quotes; op keeps the quote type that selects them.
  m.QuoteType = QvMMQT_REGULAR;
  switch (op) {
    case 2:
    // Types 2 (ask) and 5 (bid) insert at level L. The decoded quote is delivered first, and then
    // each higher level takes the side pushed up from below. The shift stops at a zero carried
    // price, or after a level just past the entries the book had before the step, or at level 256.
    case 5: {
      const bool ask = op == 2;
      DeliverMessage(s, &msg, current);
      Carried c = ask ? oldAsk : oldBid;
      for (uint32_t j = L + 1; j <= kTopLevel; ++j) {
        const uint32_t countBefore = book->count;
        if (!ShiftStep(ctx, book, j, ask, &c, current)) break;
        if (c.price == 0 || j == countBefore + 1) break;
      }
      return false;
    }
    case 4:
    // Types 4 (ask) and 7 (bid) delete at level L. Walking down from level count to L, the top
    // level takes an empty side and each lower level takes the side of the one above. The j >= 1
    // test stops the unsigned count from wrapping when L is 0.
    case 7: {
      const bool ask = op == 4;
      const uint32_t count = book->count;  // read once: the steps may claim entries
      if (L > count) return false;
      Carried c{0, 0, 8, 0};
      for (uint32_t j = count; j >= L && j >= 1; --j) {
        if (!ShiftStep(ctx, book, j, ask, &c, current)) break;
      }
      return false;
    }
    default:
      return true;
  }
}
