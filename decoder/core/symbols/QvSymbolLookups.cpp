// What a string the decoder handed out names, and the lookups of the message layer: listed
// exchanges, symbols, option roots and contracts by index, option headers of a message.
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// Kinds

uint32_t QvStringKind(const QvString* str) {
  // Reads the 4-byte kind word stored directly before the string, as NewTaggedString lays it out.
  // Any value other than the five known kinds gives QvKIND_NONE. Those 4 bytes are always read, so
  // the string must have been handed out by the decoder.
  if (!str) return QvKIND_NONE;
  uint32_t tag = 0;
  std::memcpy(&tag, reinterpret_cast<const char*>(str) - 4, 4);
  switch (tag) {
    case QvKIND_SYMBOL:
    case QvKIND_ROOT:
    case QvKIND_CONTRACT:
    case QvKIND_ATOM:
    case QvKIND_ATAT:
      return tag;
    default:
      return QvKIND_NONE;
  }
}

// Steps back from a symbol's name or a contract's code by the field's offset to reach the owning
// record, and returns its session block. Roots, atoms and the @@ string give null, and the kind is
// still reported.
QvSessionBlock* QvRecordOfString(const QvString* str, uint32_t* kind) {
  const uint32_t k = QvStringKind(str);
  if (kind) *kind = k;
  char* p = const_cast<char*>(reinterpret_cast<const char*>(str));
  if (k == QvKIND_SYMBOL) return &reinterpret_cast<QvSymbolRecord*>(p - offsetof(QvSymbolRecord, name))->block;
  if (k == QvKIND_CONTRACT) return &reinterpret_cast<QvOptionContract*>(p - offsetof(QvOptionContract, code))->block;
  return nullptr;
}

// =============================================================================================
// Lookups

uint32_t QvCapacityOf(uint32_t exchange) { return exchange <= 71 ? kCapacity[exchange] : 8192; }
const uint8_t* QvDefaultConditionMap() { return kDefaultMap.map; }
uint8_t QvConditionOf(const QvListedExchange* lx, uint8_t c) {
  // Without an exchange or its map, the default map answers.
  return lx && lx->conditionMap ? lx->conditionMap[c] : kDefaultMap.map[c];
}

QvListedExchange* GetListedExchange(QvSOD* s, uint32_t index) {
  // An index past the table fails the frame, with the index and the limit as its two values.
  // Otherwise the exchange is made on first use.
  if (index >= QvSOD_LISTED_EXCHANGES) {
    const uint64_t v[2] = {index, QvSOD_LISTED_EXCHANGES};
    QvFrameFail(QvERROR_LISTED_EXCHANGE, 2, v);
    return nullptr;
  }
  return MakeListed(s, index);
}

QvSymbolRecord* QvSymbolAt(const QvListedExchange* lx, uint32_t k) { return lx ? SlotAt(lx->symbols, k) : nullptr; }
QvOptionRoot* QvRootAt(const QvListedExchange* lx, uint32_t k) { return lx ? SlotAt(lx->roots, k) : nullptr; }
QvOptionContract* QvContractAt(const QvOptionRoot* root, uint32_t k) {
  return root ? SlotAt(root->contracts, k) : nullptr;
}
QvSymbolRecord* QvUsedSymbol(const QvListedExchange* lx, uint32_t k) {
  QvSymbolRecord* r = QvSymbolAt(lx, k);
  return Used(r) ? r : nullptr;
}
QvOptionRoot* QvUsedRoot(const QvListedExchange* lx, uint32_t k) {
  QvOptionRoot* r = QvRootAt(lx, k);
  return Used(r) ? r : nullptr;
}
QvOptionContract* QvUsedContract(const QvOptionRoot* root, uint32_t k) {
  QvOptionContract* c = QvContractAt(root, k);
  return Used(c) ? c : nullptr;
}

QvSymbolRecord* FindSymbol(ChannelContext* ctx, QvListedExchange* lx) {
  if (!lx) return nullptr;
  const uint32_t idx = ctx->symbolIndex;
  // An unknown index still gets a record so the message can be decoded. Indices past
  // QV_INDEX_LIMIT share one scratch record per exchange, made once and marked QV_SCRATCH. Other
  // indices get a placeholder in their own slot.
  if (QvSymbolRecord* r = QvUsedSymbol(lx, idx)) return r;
  if (idx >= QV_INDEX_LIMIT) {
    QvRaiseResumable(QvERROR_SYMBOL_INDEX, idx);
    if (!lx->scratchSymbol) {
      lx->scratchSymbol = ZeroN<QvSymbolRecord>();
      if (!lx->scratchSymbol) return nullptr;
      InitSymbol(lx->scratchSymbol, idx, "x@");
      lx->scratchSymbol->inUse = QV_SCRATCH;
    }
    return lx->scratchSymbol;
  }
  const uint32_t rep = ctx->reportingExchange;
  const uint32_t ch = ctx->channelId;
  // The error is skipped for market-maker messages in two cases. One is channel 7 from reporting
  // exchanges 26 to 28. The other is channel 8 on listed exchanges 5 to 9, from reporting exchange
  // 1 or 12 to 15.
  const bool silent = ctx->marketMakerIndex != 0 &&
                      ((ch == 7 && rep >= 26 && rep <= 28) ||
                       (ch == 8 && lx->index >= 5 && lx->index <= 9 && ((rep >= 12 && rep <= 15) || rep == 1)));
  if (!silent) QvRaiseResumable(QvERROR_SYMBOL_INDEX, idx);
  if (!EnsureSymbolSlot(lx, idx)) return nullptr;
  QvSymbolRecord* r = MakeSlot(lx->symbols, idx);
  if (!r) return nullptr;
  char name[24];
  // The placeholder name carries the index, so index 42 gives "x@42". The name is noted, so name
  // lookups find it.
  std::snprintf(name, sizeof name, "x@%u", idx);
  InitSymbol(r, idx, name);
  NoteName(lx, idx);
  return r;
}

QvOptionRoot* FindRoot(ChannelContext* ctx, QvListedExchange* lx) {
  if (!lx) return nullptr;
  const uint32_t idx = ctx->symbolIndex;
  if (QvOptionRoot* r = QvUsedRoot(lx, idx)) return r;
  // Unlike FindSymbol, an unknown root always raises, with both the symbol index and the option
  // index.
  QvRaiseResumable(QvERROR_OPTION_ROOT, idx, ctx->optionIndex);
  if (idx >= QV_INDEX_LIMIT) {
    if (!lx->scratchRoot) {
      lx->scratchRoot = ZeroN<QvOptionRoot>();
      if (!lx->scratchRoot) return nullptr;
      InitRoot(lx->scratchRoot, idx, "o@TMP");
      lx->scratchRoot->inUse = QV_SCRATCH;
    }
    return lx->scratchRoot;
  }
  if (!EnsureRootSlot(lx, idx)) return nullptr;
  QvOptionRoot* r = MakeSlot(lx->roots, idx);
  if (!r) return nullptr;
  // A slot that held an unused root may still own a contract table: release it first.
  ReleaseContracts(ctx->session, r);
  InitRoot(r, idx, "o@TMP");
  return r;
}

QvOptionContract* FindContract(ChannelContext* ctx, QvListedExchange* lx, QvOptionRoot* root) {
  if (!lx || !root) return nullptr;
  QvSOD* s = ctx->session;
  const uint32_t opt = ctx->optionIndex;
  // Under a scratch root every option resolves to the exchange's single scratch contract, and no
  // error is raised here.
  const bool scratchRoot = QvIsScratch(root);
  if (!scratchRoot) {
    if (QvOptionContract* c = QvUsedContract(root, opt)) return c;
    QvRaiseResumable(QvERROR_OPTION_ROOT, ctx->symbolIndex, opt);
  }
  if (scratchRoot || opt >= QV_INDEX_LIMIT) {
    if (!lx->scratchContract) {
      lx->scratchContract = ZeroN<QvOptionContract>();
      if (!lx->scratchContract) return nullptr;
      InitContract(s, lx->scratchContract, opt, '@', '@', 0, 0);
      lx->scratchContract->inUse = QV_SCRATCH;
    }
    return lx->scratchContract;
  }
  if (!EnsureContractSlot(lx, root, opt)) return nullptr;
  QvOptionContract* c = MakeSlot(root->contracts, opt);
  if (!c) return nullptr;
  ReleaseSessionState(s, &c->block, true, c);
  InitContract(s, c, opt, '@', '@', 0, 0);
  return c;
}

QvOptionHdr* QvRootLevelHeader(QvSOD* s, QvOptionRoot* root) {
  // Option-table entry 1 serves as the root-level header. It takes the root's fields, the shared
  // "@@" string in place of date and strike, and a zero strike. Without a root it is returned
  // untouched.
  QvOptionHdr* h = QvOptionHeaderAt(s, 1);
  if (!h || !root) return h;
  h->pqvsDateAndStrike = QvAtAt(s);
  h->pqvsUnderlying = root->underlying;
  h->pqvsSeriesChain = root->seriesChain;
  h->pqvsSpecialSettle = root->specialSettle;
  h->exgUnderlying = root->underlyingExchange;
  h->contractUnit = root->contractUnit;
  h->expirationCycle = root->expirationCycle;
  h->strikePrice = 0;
  h->oicStrikeAge = 0;
  return h;
}

QvOptionHdr* QvCompleteOptionHeader(QvSOD* s, QvOptionRoot* root, QvOptionContract* c) {
  if (!c || !c->header) return nullptr;
  QvOptionHdr* h = c->header;
  h->pqvsDateAndStrike = QvNameOf(c);
  if (root) {
    h->pqvsUnderlying = root->underlying;
    h->pqvsSeriesChain = root->seriesChain;
    h->pqvsSpecialSettle = root->specialSettle;
    h->exgUnderlying = root->underlyingExchange;
    h->contractUnit = root->contractUnit;
    h->expirationCycle = root->expirationCycle;
  }
  // Put or call comes from the session's putCall table, indexed by the contract's month letter.
  h->PutCall = s->putCall[uint8_t(c->code.String[0])];
  h->oicStrikeAge = c->strikeAge;
  h->qvStrikeMatch = c->strikeMatch;
  h->strikePrice = c->strike;
  return h;
}

QvSymbolRecord* FindSymbolByName(QvSOD* s, const char* name, uint32_t exchange) {
  if (!name || exchange >= QvSOD_LISTED_EXCHANGES) return nullptr;
  const QvListedExchange* lx = QvListed(s, exchange);
  if (!lx) return nullptr;
  uint32_t first = kNotFound;
  // With a name index, the lowest matching slot is chosen. That is the same record the slot walk
  // below would return first.
  if (ForEachNamed(lx, name, [&first](uint32_t k) { first = std::min(first, k); }))
    return first == kNotFound ? nullptr : SlotAt(lx->symbols, first);
  for (uint32_t k = 0, reach = Reach(lx->symbols); k < reach; ++k) {
    QvSymbolRecord* r = SlotAt(lx->symbols, k);
    if (Used(r) && SameName(r->name, name)) return r;
  }
  return nullptr;
}
