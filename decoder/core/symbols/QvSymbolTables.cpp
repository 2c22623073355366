// The symbol tables as a whole: marks and state resets across every record, the counts of a
// listed exchange, the channel hooks and the release of everything.
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// Synchronisation, counts, teardown

void QvMarkAllSymbolRecords(QvSOD* s) {
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    QvListedExchange* lx = QvListed(s, e);
    if (!lx) continue;
    uint32_t n = 0;
    for (uint32_t k = 0, reach = Reach(lx->symbols); k < reach; ++k) {
      QvSymbolRecord* r = SlotAt(lx->symbols, k);
      if (!Used(r)) continue;
      r->block.key |= QV_PENDING;
      ++n;
    }
    lx->symbolsPending = n;
    uint32_t roots = 0;
    for (uint32_t k = 0, reach = Reach(lx->roots); k < reach; ++k) {
      QvOptionRoot* root = SlotAt(lx->roots, k);
      if (!Used(root)) continue;
      root->pending = 1;
      ++roots;
      uint32_t c = 0;
      for (uint32_t j = 0, contracts = Reach(root->contracts); j < contracts; ++j) {
        QvOptionContract* oc = SlotAt(root->contracts, j);
        if (!Used(oc)) continue;
        oc->block.key |= QV_PENDING;
        ++c;
      }
      root->contractsPending = std::min<uint32_t>(c, 0x7FFF) | 0x8000;
    }
    lx->rootsPending = roots;
  }
}

void QvResetSymbolRecordStates(QvSOD* s, uint32_t flags) {
  ForEachRecord(s, [flags](QvSessionBlock* record, QvOptionContract*) {
    uint32_t hops = 0;
    for (QvSessionBlock* b = record; b && hops < (1u << 20); b = b->older, ++hops) {
      if (flags & 4) {
        for (QvMMBook* book = b->books; book; book = book->next) {
          book->bidTick = 0;
          for (uint32_t i = 0; i < book->count; ++i) std::memset(&book->entries[i].quote, 0, sizeof(QvQuoteEntry));
        }
      }
      if ((flags & 2) && b->quotes && b->quotes->count) {
        QvExgQuoteState* st = b->quotes;
        st->bestBidExg = st->bestAskExg = st->bidTick = 0;
        std::memset(static_cast<void*>(QvQuoteEntries(st)), 0, sizeof(QvQuoteEntry) * st->count);
      }
      if ((flags & 8) && b->lastTrade) std::memset(b->lastTrade, 0, sizeof(QvLastTradeState));
    }
  });
}

uint32_t* QvSymbolCounts(QvSOD* s, uint32_t exchange, bool options, bool recordedAtSpin) {
  if (exchange >= QvSOD_LISTED_EXCHANGES) return nullptr;
  QvListedExchange* lx = MakeListed(s, exchange);
  if (!lx) return nullptr;
  if (options) return recordedAtSpin ? &lx->rootsAtSpin : &lx->rootHint;
  return recordedAtSpin ? &lx->symbolsAtSpin : &lx->symbolHint;
}

void QvInstallSymbolHooks() {
  QvChannelHooks h = QvGetChannelHooks();
  h.markSymbols = &QvMarkAllSymbolRecords;
  h.resetSymbolStates = &QvResetSymbolRecordStates;
  h.exchangeCounts = &QvSymbolCounts;
  QvSetChannelHooks(h);
}

void QvReleaseSymbolTables(QvSOD* s, bool full) {
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    QvListedExchange* lx = QvListed(s, e);
    if (!lx) continue;
    ReleaseListed(s, lx);
    if (full) {
      if (lx->conditionMap != s->defaultConditionMap) Free(lx->conditionMap);
      Free(lx);
      s->listedExchanges[e] = nullptr;
    }
  }
  if (!full) return;
  Free(s->defaultConditionMap);
  s->defaultConditionMap = nullptr;
  FreeAtoms(s);
  if (s->atAt && QvStringKind(s->atAt) == QvKIND_ATAT) {
    FreeTaggedString(s->atAt);
    s->atAt = nullptr;
  }
  Free(s->symbolChange);
  s->symbolChange = nullptr;
  Free(s->optionHeaderIndex);
  s->optionHeaderIndex = nullptr;
}

namespace {
// The symbol tables join the channel hooks when the library (or a program linking this unit) is
// loaded. Every unit that registers hooks fills only its own fields (QvGetChannelHooks, change,
// QvSetChannelHooks), so the order of registration does not matter.
const bool g_symbolHooksInstalled = (QvInstallSymbolHooks(), true);
}  // namespace
