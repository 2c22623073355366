// State queries: copies of a symbol's last trade, exchange quotes and market-maker quotes into the
// public state records, all prices of a record in one common price type.
#include <cstddef>
#include <cstring>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/api/QvServices.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/core/messages/QvTrades.h"
#include "decoder/memory/QvRunMemory.h"
#include "decoder/runtime/QvPrice.h"

namespace {

constexpr uint32_t kMaxExgQuotes = 24;
constexpr uint32_t kMaxMMQuotes = 512;
// The price type reported when no quote entry is written.
constexpr uint8_t kNoEntryType = 8;

// Types below 20 form one family, and 20 and above the other.
bool SameFamily(uint8_t a, uint8_t b) { return (a < 20) == (b < 20); }

// The type that holds prices of `common` and `type`: the finer within a family, else the mixed
// common type.
uint8_t Combine(uint8_t common, uint8_t type) {
  // Within a family the smaller type number wins. Example: Combine(4, 6) is 4. Across families the
  // choice is left to PriceTypeCommon.
  if (SameFamily(common, type)) return common < type ? common : type;
  return PriceTypeCommon(common, type);
}

// Whether the record lies in the run's memory (true when there is nothing to check against).
bool InHeap(const QvSOD*, const void* p, size_t n) { return QvRunMemoryHolds(p, n); }

// The symbol record whose name is `str`, when it is one the tables handed out and still hold.
QvSessionBlock* SymbolBlock(QvSOD* s, const QvString* str) {
  char* p = const_cast<char*>(reinterpret_cast<const char*>(str));
  // If str is a record's name, subtracting the name's offset gives the start of that record.
  char* at = p - offsetof(QvSymbolRecord, name);
  // A string that is not a symbol record's name may sit anywhere: check before touching a record.
  if (reinterpret_cast<uintptr_t>(at) % alignof(QvSymbolRecord) != 0 || !InHeap(s, at, sizeof(QvSymbolRecord)))
    return nullptr;
  QvSymbolRecord* r = reinterpret_cast<QvSymbolRecord*>(at);
  uint32_t kind = 0;
  // QvRecordOfString must lead back to this same record, with the symbol kind, and the record must
  // be in use, so a stale or foreign string fails.
  if (QvRecordOfString(str, &kind) != &r->block || kind != QvKIND_SYMBOL || r->inUse != 1) return nullptr;
  const uint32_t atom = r->name.Atom;
  if (atom == 0) return nullptr;
  // The atom is the index plus one within an exchange's table. The record must sit in that slot of
  // some listed exchange, which is why atom 0 is rejected.
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    const QvListedExchange* lx = QvListed(s, e);
    if (lx && QvSymbolAt(lx, atom - 1) == r) return &r->block;
  }
  return nullptr;
}

QvSessionBlock* ContractBlock(QvSOD* s, const QvString* str) {
  char* p = const_cast<char*>(reinterpret_cast<const char*>(str));
  // Contracts get the same checks except the slot search.
  char* at = p - offsetof(QvOptionContract, code);
  if (reinterpret_cast<uintptr_t>(at) % alignof(QvOptionContract) != 0 || !InHeap(s, at, sizeof(QvOptionContract)))
    return nullptr;
  QvOptionContract* c = reinterpret_cast<QvOptionContract*>(at);
  uint32_t kind = 0;
  if (QvRecordOfString(str, &kind) != &c->block || kind != QvKIND_CONTRACT || c->inUse != 1) return nullptr;
  return &c->block;
}

// Entry n of the market makers' table (defined-string table 1), or null.
QvString* MarketMakerString(const QvSOD* s, uint32_t n) {
  const QvStringTable* t = QvStrings(s, 1);
  // n is checked against the table's capacity, and an empty entry gives null.
  if (!t || !t->entries || n >= t->capacity || !t->entries[n]) return nullptr;
  return &t->entries[n]->str;
}

}  // namespace

QvSessionBlock* QvQueryBlock(QvSOD* s, const QvString* symbol) {
  // With a null symbol the result is the record the run currently points at, which spins set and
  // which may be null.
  if (!symbol) return static_cast<QvSessionBlock*>(s->currentSymbol);
  // Only the header and the first character are checked to lie in the run's memory before
  // String[0] is read.
  if (!InHeap(s, symbol, offsetof(QvString, String) + 1)) return nullptr;
  const char first = symbol->String[0];
  // The first character chooses the kind: an uppercase letter means a contract code, 'o' means an
  // option root, and anything else a symbol name.
  if (first >= 'A' && first <= 'Z') return ContractBlock(s, symbol);
  if (first == 'o') return nullptr;  // an option root has no state of its own
  return SymbolBlock(s, symbol);
}

// ---------------------------------------------------------------------------------------------
// Last trade

int32_t QvStateLastTrade(QvSOD* s, void* out, int32_t size, const QvString* symbol) {
  QvSessionBlock* b = QvQueryBlock(s, symbol);
  if (!b) return QvAPIERR_NOSESSION_FOR_SYMBOL;
  const QvLastTradeState* t = b->lastTrade;
  if (!t) return QvAPIERR_NODATATYPE_FOR_SESSION;
  // The state's price type wins over the trade's; when both are 0 the data counts as zeroed.
  uint8_t R = t->statePriceType ? t->statePriceType : t->tradePriceType;
  if (R == 0) return QvAPIERR_ZEROED_DATA_FOR_SESSION;

  YarmicStateTrade r;
  std::memset(&r, 0, sizeof r);
  r.TotalVolume = t->totalVolume;
  r.TickVolume = t->tickVolume;
  r.Open = t->open;
  r.High = t->high;
  r.Low = t->low;
  r.Last = t->last;
  r.Price = t->price;
  r.Threshold = t->threshold;
  r.Tick = t->tick;
  int32_t reference = t->reference;

  const uint16_t w = t->flags;
  // The low two bits of the flags word give the volume type.
  r.VolumeType = uint8_t(w & 3u);
  r.PriceFlags = QvTradePriceFlags(w);
  r.ConditionFlags = QvTradeConditionFlags(w);

  // The trade price in its own type next to the others in the result's type.
  uint8_t T = t->tradePriceType;
  if (T != 0 && T != R) {
    uint8_t newR;
    if (T >= 1 && T <= 7 && R == 8) {
      // A finer trade price sheds trailing zeros, at most down to type 8.
      while (T < 8 && r.Price % 10 == 0) {
        r.Price /= 10;
        ++T;
      }
      newR = T;
    } else {
      newR = Combine(R, T);
    }
    if (newR != R) {
      // When the result type changes, every other price and the reference move to it together.
      PriceConvertPair(R, &r.Open, &r.High, newR);
      PriceConvertPair(R, &r.Low, &r.Last, newR);
      PriceConvertPair(R, &r.Threshold, &r.Tick, newR);
      reference = PriceConvertType(R, reference, newR);
      R = newR;
    }
    // At this point the trade price is converted only if its type still differs from the result
    // type.
    if (T != R) r.Price = PriceConvertType(T, r.Price, R);
  }
  r.PriceType = R;
  // Net change is last minus reference unless Last is 0 or a settlement flag is set; then it is
  // price minus reference, or 0 for a zero price. Example: Last 1050, reference 1000 gives 50.
  if (r.Last != 0 && !(r.PriceFlags & QvTPF_SETTLEMENT))
    r.NetChange = int32_t(uint32_t(r.Last) - uint32_t(reference));
  else if (r.Price == 0)
    r.NetChange = 0;
  else
    r.NetChange = int32_t(uint32_t(r.Price) - uint32_t(reference));

  // All sizeof r bytes are always written; size only decides whether the trade size is appended
  // after them.
  std::memcpy(out, &r, sizeof r);
  if (size > 55) {
    const uint32_t lastSize = t->size;
    std::memcpy(static_cast<char*>(out) + sizeof r, &lastSize, sizeof lastSize);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Exchange quotes

int32_t QvStateExgQuotes(QvSOD* s, YarmicStateExgQuotes* out, const QvString* symbol) {
  QvSessionBlock* b = QvQueryBlock(s, symbol);
  if (!b) return QvAPIERR_NOSESSION_FOR_SYMBOL;
  const QvExgQuoteState* st = b->quotes;
  if (!st) return QvAPIERR_NODATATYPE_FOR_SESSION;
  // out is cleared so that unused entries read 0.
  std::memset(out, 0, sizeof *out);
  out->BestBidExg = st->bestBidExg;
  out->BestAskExg = st->bestAskExg;
  out->NasdaqBidTick = st->bidTick;
  out->PriceType = kNoEntryType;
  const uint32_t count = st->count;
  // With no entries the result is a count of 0 and type kNoEntryType.
  if (count == 0) return 0;
  const uint8_t* index = QvQuoteIndex(st);
  const QvQuoteEntry* e = QvQuoteEntries(st);
  // A single entry with reporting exchange 0 is reported only when a best bid or best ask exchange
  // is set. It is written as entry 0, and a condition of 0 is given as '2'.
  if (count == 1 && index[0] == 0) {
    if (st->bestBidExg == 0 && st->bestAskExg == 0) return 0;
    YarmicStateExgQuote& q = out->StateExgQuotes[0];
    q.ReportingExg = 0;
    q.AskPrice = e[0].askPrice;
    q.BidPrice = e[0].bidPrice;
    q.AskSize = int32_t(e[0].askSize);
    q.BidSize = int32_t(e[0].bidSize);
    q.QuoteCondition = e[0].condition ? e[0].condition : uint8_t('2');
    out->StateQuoteCount = 1;
    out->PriceType = e[0].priceType;
    return 0;
  }
  uint32_t n = 0;
  uint8_t common = 0;
  // Entries with reporting index 0, and entries that are all zero, are skipped; at most 24 are
  // written.
  for (uint32_t i = 0; i < count && n < kMaxExgQuotes; ++i) {
    const QvQuoteEntry& x = e[i];
    if (index[i] == 0) continue;
    if (x.askPrice == 0 && x.bidPrice == 0 && x.askSize == 0 && x.bidSize == 0) continue;
    // The first entry written sets the common type. A later type that widens it converts the
    // entries already written in place, so all of them share one type. Example: common 4 and a new
    // entry of type 6 leave common at 4, and only the new entry is converted.
    if (n == 0) {
      common = x.priceType;
    } else if (x.priceType != common) {
      const uint8_t next = Combine(common, x.priceType);
      if (next != common) {
        for (uint32_t k = 0; k < n; ++k)
          PriceConvertPair(common, &out->StateExgQuotes[k].AskPrice, &out->StateExgQuotes[k].BidPrice, next);
        common = next;
      }
    }
    YarmicStateExgQuote& q = out->StateExgQuotes[n++];
    q.AskPrice = x.askPrice;
    q.BidPrice = x.bidPrice;
    if (x.priceType != common) PriceConvertPair(x.priceType, &q.AskPrice, &q.BidPrice, common);
    q.AskSize = int32_t(x.askSize);
    q.BidSize = int32_t(x.bidSize);
    q.ReportingExg = index[i];
    q.QuoteCondition = x.condition;
  }
  out->StateQuoteCount = uint16_t(n);
  out->PriceType = n ? common : kNoEntryType;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Market-maker quotes

int32_t QvStateMMQuotes(QvSOD* s, YarmicStateMMQuotes* out, uint32_t reportingExg, const QvString* symbol) {
  QvSessionBlock* b = QvQueryBlock(s, symbol);
  if (!b) return QvAPIERR_NOSESSION_FOR_SYMBOL;
  const QvMMBook* book = b->books;
  if (!book) return QvAPIERR_NODATATYPE_FOR_SESSION;
  if (reportingExg != 0) {
    while (book && book->reportingExg != reportingExg) book = book->next;
    if (!book) return QvAPIERR_NODATA_FOR_REPEXG;
  }
  out->NasdaqBidTick = book->bidTick;
  uint32_t n = 0;
  uint8_t common = 0;
  for (uint32_t i = 0; i < book->count && n < kMaxMMQuotes; ++i) {
    const QvMMEntry& x = book->entries[i];
    // A marketMaker of 0 marks an empty entry.
    if (x.marketMaker == 0) continue;
    const uint8_t type = x.quote.priceType;
    if (n == 0) {
      common = type;
    } else if (type != common) {
      const uint8_t next = Combine(common, type);
      if (next != common) {
        for (uint32_t k = 0; k < n; ++k)
          PriceConvertPair(common, &out->StateMMQuotes[k].AskPrice, &out->StateMMQuotes[k].BidPrice, next);
        common = next;
      }
    }
    YarmicStateMMQuote& q = out->StateMMQuotes[n++];
    q.AskPrice = x.quote.askPrice;
    q.BidPrice = x.quote.bidPrice;
    if (type != common) PriceConvertPair(type, &q.AskPrice, &q.BidPrice, common);
    q.AskSize = int32_t(x.quote.askSize);
    q.BidSize = int32_t(x.quote.bidSize);
    q.pqvStringMarketMaker = MarketMakerString(s, x.marketMaker);
    // The low two bits give the market-maker type and the next three the quote type.
    q.MarketMakerType = uint8_t(x.typeWord & 3u);
    q.QuoteType = uint8_t((x.typeWord >> 2) & 7u);
    q.alignment[0] = q.alignment[1] = 0;
  }
  // With no entries written, the count still reports the book's entry count, capped at 512, next
  // to the zeroed-data code.
  if (n == 0) {
    out->StateQuoteCount = uint16_t(book->count < kMaxMMQuotes ? book->count : kMaxMMQuotes);
    return QvAPIERR_ZEROED_DATA_FOR_SESSION;
  }
  out->PriceType = common;
  out->StateQuoteCount = uint16_t(n);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// General form and atom

int32_t QvStateData(QvSOD* s, char* buffer, int32_t size, int32_t type, int32_t reportingExg, const QvString* symbol) {
  int32_t need;
  switch (type) {
    case QvSTATETYPE_OHLCTRADE:
      need = int32_t(sizeof(YarmicStateTrade));
      break;
    case QvSTATETYPE_EXGQUOTES:
      need = int32_t(sizeof(YarmicStateExgQuotes));
      break;
    case QvSTATETYPE_MMQUOTES:
      need = int32_t(sizeof(YarmicStateMMQuotes));
      break;
    default:
      return QvAPIERR_NOT_SUPPORTED;
  }
  // The size is checked before any query runs, so a short buffer is never written.
  if (!buffer || size < need) return QvAPIERR_BAD_PARAMETERS;
  switch (type) {
    case QvSTATETYPE_OHLCTRADE:
      return QvStateLastTrade(s, buffer, size, symbol);
    case QvSTATETYPE_EXGQUOTES:
      return QvStateExgQuotes(s, reinterpret_cast<YarmicStateExgQuotes*>(buffer), symbol);
    default:
      // Only the low 16 bits of reportingExg are passed on.
      return QvStateMMQuotes(s, reinterpret_cast<YarmicStateMMQuotes*>(buffer), uint32_t(reportingExg) & 0xFFFFu,
                             symbol);
  }
}

int32_t QvSymbolAtom32(const QvSOD* s) {
  // A channel out of range gives 0 before the spin's atom is even considered.
  if (s->currentChannel >= QvSOD_CHANNELS) return 0;
  if (s->atomOverride) return int32_t(s->atomOverride);
  const ChannelContext* ctx = QvChannel(s, s->currentChannel);
  if (!ctx) return 0;
  return int32_t(ctx->symbolIndex + 1);
}
