// Shared option headers by expiration and strike estimate, and the categories that fill them.
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// Option headers

bool QvNewOptionTable(QvSOD* s) {
  // The table starts with two zeroed headers and an in-use count of 2. FindOptionHeader returns
  // null until the table has both of them.
  QvOptionHdr** t = ZeroN<QvOptionHdr*>(QvSOD_OPTION_SLOTS);
  if (!t) return false;
  s->optionTable = t;
  s->optionSlots = QvSOD_OPTION_SLOTS;
  for (int i = 0; i < 2; ++i) {
    s->optionTable[i] = ZeroN<QvOptionHdr>();
    if (!s->optionTable[i]) return false;
  }
  s->optionInUse = 2;
  return true;
}

// A second call does nothing, because the table pointer has been cleared.
void QvFreeOptionTable(QvSOD* s) {
  if (!s->optionTable) return;
  // Entries are appended at the in-use count: none lies beyond it.
  for (uint32_t i = 0; i < s->optionInUse && i < s->optionSlots; ++i) Free(s->optionTable[i]);
  Free(s->optionTable);
  s->optionTable = nullptr;
  s->optionSlots = 0;
  s->optionInUse = 0;
}

QvOptionHdr* FindOptionHeader(QvSOD* s, uint32_t expiration, int32_t estimate) {
  if (!s->optionTable || s->optionInUse < 2) return nullptr;
  if (!HeaderIndexRoom(s)) return nullptr;
  HeaderIndex* ix = static_cast<HeaderIndex*>(s->optionHeaderIndex);
  // slot->header holds a table index plus one, where 0 means empty. It is used only when the index
  // is below the in-use count and the header matches both expiration and estimate.
  HeaderSlot* slot = HeaderSlotOf(ix, expiration, estimate);
  if (slot->header != 0 && slot->header - 1 < s->optionInUse) {
    QvOptionHdr* h = static_cast<QvOptionHdr*>(s->optionTable[slot->header - 1]);
    if (h && HeaderMatches(h, expiration, estimate)) return h;
  }
  // Append a new header, growing the table when the count would reach the capacity.
  const uint32_t count = s->optionInUse;
  // The table grows before its last slot would be filled. With 8 slots and 7 in use, it grows to 8
  // + QV_OPTION_HEADER_GROWTH before index 7 is written, so the in-use count always stays below
  // the slot count.
  if (count + 1 >= s->optionSlots) {
    const uint32_t cap = s->optionSlots + QV_OPTION_HEADER_GROWTH;
    QvOptionHdr** t = ZeroN<QvOptionHdr*>(cap);
    if (!t) return nullptr;
    std::memcpy(static_cast<void*>(t), s->optionTable, sizeof(QvOptionHdr*) * count);
    Free(s->optionTable);
    s->optionTable = t;
    s->optionSlots = cap;
  }
  QvOptionHdr* h = ZeroN<QvOptionHdr>();
  if (!h) return nullptr;
  h->strikePriceEst = estimate;
  // Expiration 0 leaves the header's date all zero.
  if (expiration != 0) {
    NDaysToDate(expiration, &h->qvExpirationDate);
    h->qvExpirationDate.NDays = expiration;
  }
  s->optionTable[count] = h;
  s->optionInUse = count + 1;
  // used counts occupied index slots. A slot that held another key is taken over by the new header
  // without raising the count.
  if (slot->header == 0) ++ix->used;
  slot->expiration = expiration;
  slot->estimate = estimate;
  slot->header = count + 1;
  return h;
}

// Fields 0 to 2 default to the current values. A header is looked up only when one of them
// changes. If that lookup fails, the contract keeps its old header, but the new strike is stored
// anyway.
void ApplyContractCategory(QvSOD* s, QvOptionContract* c, QvOptionHdr* header, const YarmicMessage* msg) {
  if (!c || !c->header) return;
  const QvOptionHdr* h = c->header;
  uint32_t expiration = h->qvExpirationDate.NDays;
  int32_t strike = c->strike;
  int32_t estimate = h->strikePriceEst;
  Value32(msg, 0, &expiration);
  Price7(msg, 1, &strike);
  Price7(msg, 2, &estimate);
  if (expiration != h->qvExpirationDate.NDays || strike != c->strike || estimate != h->strikePriceEst) {
    if (QvOptionHdr* nh = FindOptionHeader(s, expiration, estimate)) c->header = nh;
  }
  c->strike = strike;
  uint32_t v = 0;
  if (Value32(msg, 3, &v)) {
    // Strike age and strike match are kept as their low 8 bits, both in the contract and in the
    // given header.
    c->strikeAge = uint8_t(v);
    if (header) header->oicStrikeAge = uint8_t(v);
  }
  if (Value32(msg, 4, &v)) {
    c->strikeMatch = uint8_t(v);
    if (header) header->qvStrikeMatch = uint8_t(v);
  }
}

void ApplyRootCategory(QvSOD* s, QvOptionRoot* root, QvOptionHdr* header, const YarmicMessage* msg) {
  if (!root) return;
  uint32_t v = 0;
  // The exchange of the name lookup is the value as given: one of 96 or more finds nothing.
  uint32_t exchange = root->underlyingExchange;
  if (Value32(msg, 1, &v)) {
    exchange = v;
    root->underlyingExchange = uint8_t(v);
    if (header) header->exgUnderlying = uint16_t(root->underlyingExchange);
  }
  const QvCategoryField* ref = Field(msg, 2, QvCFT_QvSTRING);
  QvString* underlying = ref ? ref->data.pqvString : nullptr;
  // The underlying comes from field 2 when it is given. Otherwise it is the name of the symbol
  // found for field 0's text, or that text interned.
  if (!underlying) {
    if (const char* text = Text(msg, 0)) {
      if (QvSymbolRecord* r = FindSymbolByName(s, text, exchange))
        underlying = QvNameOf(r);
      else
        underlying = InternString(s, QvATOMS_UNDERLYING, text);
    }
  }
  if (underlying) {
    root->underlying = underlying;
    if (header) header->pqvsUnderlying = underlying;
  }
  if (const char* text = Text(msg, 4)) {
    // An empty text in field 4 clears the special settlement.
    root->specialSettle = *text ? InternString(s, QvATOMS_SPECIAL_SETTLE, text) : nullptr;
    if (header) header->pqvsSpecialSettle = root->specialSettle;
  }
  if (const char* text = Text(msg, 3)) {
    root->seriesChain = InternString(s, QvATOMS_SERIES_CHAIN, text);
    if (header) header->pqvsSeriesChain = root->seriesChain;
  }
  if (Value32(msg, 5, &v)) {
    // A contract unit of 0 is stored as 100.
    root->contractUnit = uint16_t(v ? v : 100);
    if (header) header->contractUnit = root->contractUnit;
  }
  if (Value32(msg, 7, &v)) {
    root->expirationCycle = uint8_t(v);
    if (header) header->expirationCycle = root->expirationCycle;
  }
  // The mask is taken only while it is still zero. The count, if unset, becomes its bit count:
  // mask 0b1011 gives 3.
  if (Value32(msg, 8, &v) && root->strikeCodeMask == 0) {
    root->strikeCodeMask = v;
    if (root->strikeCodeCount == 0) root->strikeCodeCount = uint8_t(__builtin_popcount(v));
  }
}
