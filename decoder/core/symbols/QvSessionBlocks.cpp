// Session blocks: the switch to a message's session (the chain of older sessions) and the release
// of a block's state.
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// Sessions

QvSessionBlock* SwitchSession(QvSOD*, QvSessionBlock* record, uint32_t v, QvOptionContract* contract) {
  if (!record) return nullptr;
  const uint32_t k = record->key;
  if (k == v) return record;
  if ((k & ~QV_PENDING) == 0 || (k & ~QV_PENDING) == v) {
    record->key = v;  // the pending mark goes
    return record;
  }
  uint32_t hops = 0;
  for (QvSessionBlock* b = record->older; b && hops < (1u << 20); b = b->older, ++hops) {
    if (b->key != v) continue;
    if (hops == 0 && (k ^ v) <= 255) {
      std::swap(record->books, b->books);
      std::swap(record->lastTrade, b->lastTrade);
      std::swap(record->quotes, b->quotes);
      record->key = v;
      b->key = k & (QV_PENDING | 0xFFu);
      if (contract) {
        if (IsEmbedded(b->quotes, contract)) b->quotes = CopyOneEntry(contract->embedded);
        if (record->quotes && !IsEmbedded(record->quotes, contract) && record->quotes->count == 1) {
          QvExgQuoteState* one = record->quotes;
          std::memcpy(static_cast<void*>(&contract->embedded), one, sizeof contract->embedded);
          Free(one);
          record->quotes = &contract->embedded.head;
        }
      }
      return record;
    }
    return b;
  }
  // A new older block: first drop empty quote states of blocks older than v's date.
  const uint32_t vDate = v & ~0xFFu;
  hops = 0;
  for (QvSessionBlock* b = record; b && hops < (1u << 20); b = b->older, ++hops) {
    if (b->key < vDate && b->quotes && !IsEmbedded(b->quotes, contract) && QvExgQuoteStateEmpty(b->quotes)) {
      Free(b->quotes);
      b->quotes = nullptr;
    }
  }
  QvSessionBlock* nb = ZeroN<QvSessionBlock>();
  if (!nb) return record;  // out of memory: keep using the current block
  nb->books = record->books;
  nb->lastTrade = record->lastTrade;
  nb->quotes = record->quotes;
  nb->older = record->older;
  nb->key = k;
  record->books = nullptr;
  record->lastTrade = nullptr;
  record->quotes = nullptr;
  record->older = nb;
  record->key = v;
  if (contract) {
    if (IsEmbedded(nb->quotes, contract)) nb->quotes = CopyOneEntry(contract->embedded);
    EmptyEmbedded(contract);
    record->quotes = &contract->embedded.head;
  }
  return record;
}

void ReleaseSessionState(QvSOD*, QvSessionBlock* block, bool freeChain, QvOptionContract* contract) {
  if (!block) return;
  // Only what holds something is written: the slot tables are mostly never-used records, and a
  // write would bring each of their pages in at teardown.
  if (block->books) FreeBooks(block->books);
  if (block->quotes) {
    if (!IsEmbedded(block->quotes, contract)) Free(block->quotes);
    block->quotes = nullptr;
  }
  if (block->lastTrade) {
    Free(block->lastTrade);
    block->lastTrade = nullptr;
  }
  if (!freeChain || !block->older) return;
  uint32_t hops = 0;
  for (QvSessionBlock* b = block->older; b && hops < (1u << 20); ++hops) {
    QvSessionBlock* next = b->older;
    FreeBooks(b->books);
    if (!IsEmbedded(b->quotes, contract)) Free(b->quotes);
    Free(b->lastTrade);
    Free(b);
    b = next;
  }
  block->older = nullptr;
}
