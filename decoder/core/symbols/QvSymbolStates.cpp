// Exchange-quote states and market-maker books of the session blocks.
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// States

QvExgQuoteState* QvNewExgQuoteState(uint32_t count) {
  // The count is capped at 255 so it fits the uint8_t count field.
  if (count > 255) count = 255;
  QvExgQuoteState* st = static_cast<QvExgQuoteState*>(Zero(QvExgQuoteStateSize(count)));
  if (!st) return nullptr;
  st->count = uint8_t(count);
  QvQuoteEntry* e = QvQuoteEntries(st);
  // Entries start with zero prices and sizes and priceType 8, the state QvExgQuoteStateEmpty
  // reports as empty.
  for (uint32_t i = 0; i < count; ++i) e[i].priceType = 8;
  return st;
}

// A null state counts as empty.
bool QvExgQuoteStateEmpty(const QvExgQuoteState* st) {
  if (!st) return true;
  const QvQuoteEntry* e = QvQuoteEntries(st);
  for (uint32_t i = 0; i < st->count; ++i) {
    if (e[i].askPrice || e[i].bidPrice || e[i].askSize || e[i].bidSize || e[i].priceType != 8) return false;
  }
  return true;
}

QvMMBook* QvEnsureMMBook(QvMMBook** head, uint8_t exg) {
  for (QvMMBook* b = *head; b; b = b->next)
    if (b->reportingExg == exg) return b;
  // A book for a new reporting exchange is pushed at the head of the list.
  QvMMBook* b = ZeroN<QvMMBook>();
  if (!b) return nullptr;
  b->reportingExg = exg;
  b->next = *head;
  *head = b;
  return b;
}

bool QvGrowMMBook(QvMMBook* book, uint32_t size) {
  if (size > QV_MM_BOOK_LIMIT) size = QV_MM_BOOK_LIMIT;
  // Books never shrink. Growth copies the old entries and gives the new tail priceType 8.
  if (size <= book->count) return true;
  QvMMEntry* e = ZeroN<QvMMEntry>(size);
  if (!e) return false;
  if (book->entries) {
    std::memcpy(static_cast<void*>(e), book->entries, sizeof(QvMMEntry) * book->count);
    Free(book->entries);
  }
  for (uint32_t i = book->count; i < size; ++i) e[i].quote.priceType = 8;
  book->entries = e;
  book->count = uint16_t(size);
  return true;
}

QvLastTradeState* QvNewLastTradeState() { return ZeroN<QvLastTradeState>(); }
