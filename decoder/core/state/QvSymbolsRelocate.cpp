// The relocation of the symbol tables of a loaded saved state: every pointer inside the listed
// exchanges, their slot tables and records, session blocks and their states, atom tables, the
// option-header index and the symbol-change record.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// Relocation

namespace {

bool MoveBlock(QvRelocator& r, QvSessionBlock* block) {
  uint32_t hops = 0;
  for (QvSessionBlock* b = block; b; b = b->older) {
    if (++hops > (1u << 20)) {
      r.Fail();
      return false;
    }
    uint32_t nodes = 0;
    if (!r.Move(b->books, sizeof(QvMMBook))) return false;
    for (QvMMBook* n = b->books; n; n = n->next) {
      if (++nodes > 4096 || !r.Move(n->entries, sizeof(QvMMEntry) * uint64_t(n->count)) ||
          !r.Move(n->next, sizeof(QvMMBook))) {
        r.Fail();
        return false;
      }
    }
    if (!r.Move(b->lastTrade, sizeof(QvLastTradeState))) return false;
    // The entries behind the state header hold 32-bit words.
    if (!r.MoveAs<QvEmbeddedQuoteState>(b->quotes, sizeof(QvExgQuoteState))) return false;
    if (b->quotes && !r.Inside(b->quotes, QvExgQuoteStateSize(b->quotes->count))) {
      r.Fail();
      return false;
    }
    if (!r.Move(b->older, sizeof(QvSessionBlock))) return false;
  }
  return true;
}

// The bytes of a slot record that its walk reads (every pointer and count the walk follows lies
// in front of them). A record whose walked bytes lie in blank pages reads as zero there: its walk
// would move nothing, and only fault those pages in.
template <class R>
constexpr uint64_t WalkedBytes();
template <>
constexpr uint64_t WalkedBytes<QvSymbolRecord>() {
  static_assert(offsetof(QvSymbolRecord, block) == 0 && sizeof(QvSessionBlock) <= offsetof(QvSymbolRecord, kind));
  return offsetof(QvSymbolRecord, kind);
}
template <>
constexpr uint64_t WalkedBytes<QvOptionContract>() {
  static_assert(offsetof(QvOptionContract, block) == 0 && offsetof(QvOptionContract, header) < offsetof(QvOptionContract, strike));
  return offsetof(QvOptionContract, strike);
}
template <>
constexpr uint64_t WalkedBytes<QvOptionRoot>() {
  static_assert(offsetof(QvOptionRoot, contracts) == 0 && offsetof(QvOptionRoot, specialSettle) < offsetof(QvOptionRoot, contractUnit) &&
                offsetof(QvOptionRoot, underlying) < offsetof(QvOptionRoot, contractUnit) &&
                offsetof(QvOptionRoot, seriesChain) < offsetof(QvOptionRoot, contractUnit));
  return offsetof(QvOptionRoot, contractUnit);
}

// Walks one slot record. When its walked bytes cross a page boundary and one side is blank, the
// walk runs on a copy whose blank side reads as zero, as the page does, without faulting the page
// in; the other side is written back. A move never writes a null pointer, so the blank side only
// changes where the walk sets a count found again (a slot table's reach): then it is written
// too, and its page is no longer blank.
template <class R, class F>
bool WalkRecord(QvRelocator& r, R* rec, F& each) {
  constexpr uint64_t w = WalkedBytes<R>();
  const uint64_t split = r.PageSplit(rec, w);
  if (split < w) {
    uint8_t* const bytes = reinterpret_cast<uint8_t*>(rec);
    const bool blankFirst = r.Blank(bytes, split), blankSecond = r.Blank(bytes + split, w - split);
    if (blankFirst != blankSecond) {
      static_assert(std::is_trivially_copyable_v<R> && std::is_trivially_default_constructible_v<R>);
      R copy;
      std::memset(static_cast<void*>(&copy), 0, sizeof copy);
      const uint8_t* const copied = reinterpret_cast<const uint8_t*>(&copy);
      const uint64_t from = blankFirst ? split : 0, to = blankFirst ? w : split;
      std::memcpy(reinterpret_cast<uint8_t*>(&copy) + from, bytes + from, to - from);
      const bool ok = each(&copy);
      std::memcpy(bytes + from, copied + from, to - from);
      const uint64_t blankFrom = blankFirst ? 0 : split, blankTo = blankFirst ? split : w;
      for (uint64_t i = blankFrom; i < blankTo; ++i) {
        if (copied[i] == 0) continue;
        std::memcpy(bytes + blankFrom, copied + blankFrom, blankTo - blankFrom);
        r.Wrote(bytes + blankFrom, blankTo - blankFrom);
        break;
      }
      return ok;
    }
  }
  return each(rec);
}

template <class R>
bool AllZero(const R* rec) {
  static_assert(std::is_trivially_default_constructible_v<R>);
  static const R zero{};  // static storage: every byte zero, padding included
  return std::memcmp(static_cast<const void*>(rec), static_cast<const void*>(&zero), sizeof(R)) == 0;
}

template <class R, class F>
bool MoveSlots(QvRelocator& r, QvSlots<R>& t, F each) {
  if (!r.Count(t.contiguous, t.total) || !r.Count(t.total, QV_INDEX_LIMIT)) return false;
  if (!r.Move(t.array, sizeof(R) * uint64_t(t.contiguous))) return false;
  if (!r.Move(t.overflow, sizeof(R*) * uint64_t(t.total - t.contiguous))) return false;
  if ((t.total > t.contiguous && !t.overflow) || (t.contiguous && !t.array)) {
    r.Fail();
    return false;
  }
  // The saved reach is not trusted: it is found again, as one past the last slot that holds a
  // record (a contiguous record with a byte that is not zero, an overflow slot with a record).
  uint32_t reach = 0;
  for (uint32_t k = 0; k < t.total; ++k) {
    R* rec = nullptr;
    if (k < t.contiguous) {
      rec = &t.array[k];
      // Slot arrays are sized for what the day may bring; most of their records are never used
      // and lie in pages that are still blank.
      if (r.Blank(rec, sizeof(R))) continue;
      if (!r.Blank(rec, WalkedBytes<R>()) && !WalkRecord(r, rec, each)) return false;
      if (!AllZero(rec)) reach = k + 1;
      continue;
    } else {
      R*& p = t.overflow[k - t.contiguous];
      if (!r.Move(p, sizeof(R))) return false;
      rec = p;
    }
    if (rec) reach = k + 1;
    if (rec && !each(rec)) return false;
  }
  if (t.reach != reach) {
    t.reach = reach;
    r.Wrote(&t.reach, sizeof t.reach);  // its page may have been blank
  }
  return true;
}

bool MoveString(QvRelocator& r, QvString*& str) {
  if (!r.Move(str, sizeof(QvString))) return false;
  if (!str) return true;
  for (const char* p = str->String;; ++p) {
    if (!r.Inside(p, 1)) {
      r.Fail();
      return false;
    }
    if (*p == '\0') return true;
  }
}

bool MoveContract(QvRelocator& r, QvOptionContract* c) {
  return MoveBlock(r, &c->block) && r.Move(c->header, sizeof(QvOptionHdr));
}
bool MoveRoot(QvRelocator& r, QvOptionRoot* root) {
  if (!MoveString(r, root->underlying) || !MoveString(r, root->seriesChain) || !MoveString(r, root->specialSettle))
    return false;
  return MoveSlots(r, root->contracts, [&r](QvOptionContract* c) { return MoveContract(r, c); });
}

}  // namespace

bool QvSymbolsRelocate(QvSOD* s, QvRelocator& r) {
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    QvListedExchange* lx = QvListed(s, e);
    if (!lx) continue;
    if (!r.Holds<QvListedExchange>(lx) || !r.Move(lx->conditionMap, 256)) {
      r.Fail();
      return false;
    }
    if (!MoveSlots(r, lx->symbols, [&r](QvSymbolRecord* rec) { return MoveBlock(r, &rec->block); })) return false;
    if (lx->nameIndex) {
      if (!r.MoveAs<NameIndex>(lx->nameIndex, offsetof(NameIndex, e))) return false;
      const NameIndex* ix = static_cast<const NameIndex*>(lx->nameIndex);
      if (ix->capacity == 0 || (ix->capacity & (ix->capacity - 1)) != 0 || ix->used >= ix->capacity ||
          !r.Inside(ix, offsetof(NameIndex, e) + sizeof(NameEntry) * uint64_t(ix->capacity))) {
        r.Fail();
        return false;
      }
    }
    if (!MoveSlots(r, lx->roots, [&r](QvOptionRoot* root) { return MoveRoot(r, root); })) return false;
    if (!r.Move(lx->scratchSymbol, sizeof(QvSymbolRecord)) || !r.Move(lx->scratchRoot, sizeof(QvOptionRoot)) ||
        !r.Move(lx->scratchContract, sizeof(QvOptionContract)))
      return false;
    if (lx->scratchSymbol && !MoveBlock(r, &lx->scratchSymbol->block)) return false;
    if (lx->scratchRoot && !MoveRoot(r, lx->scratchRoot)) return false;
    if (lx->scratchContract && !MoveContract(r, lx->scratchContract)) return false;
  }
  for (const AtomParams& p : kAtomParams) {
    AtomTable* t = s->atomTables[p.slot - 1];
    if (!t) continue;
    if (!r.Holds<AtomTable>(t) || t->bucketCount != p.buckets || !r.Move(t->buckets, sizeof(AtomBucket) * p.buckets))
      return false;
    for (uint32_t b = 0; b < t->bucketCount; ++b) {
      AtomBucket& bk = t->buckets[b];
      if (!r.Count(bk.used, bk.capacity) || !r.Move(bk.items, sizeof(QvString*) * uint64_t(bk.capacity))) return false;
      for (uint32_t i = 0; i < bk.used; ++i)
        if (!MoveString(r, bk.items[i])) return false;
    }
  }
  if (s->optionHeaderIndex) {
    if (!r.MoveAs<HeaderIndex>(s->optionHeaderIndex, offsetof(HeaderIndex, slot))) return false;
    const HeaderIndex* ix = static_cast<const HeaderIndex*>(s->optionHeaderIndex);
    if (ix->slots == 0 || (ix->slots & (ix->slots - 1)) != 0 || ix->used >= ix->slots ||
        !r.Inside(ix, offsetof(HeaderIndex, slot) + sizeof(HeaderSlot) * uint64_t(ix->slots))) {
      r.Fail();
      return false;
    }
  }
  if (s->symbolChange) {
    if (!r.Move(s->symbolChange, sizeof(QvSymbolChangeRecord))) return false;
    YarmicMessage* m = &s->symbolChange->message;
    QvOptionHdr* old = &s->symbolChange->oldHeader;
    r.Move(m->coreHeader.pqvStringSymbol, sizeof(QvString));
    r.Move(m->coreHeader.pqvOptionHdr, sizeof(QvOptionHdr));
    r.Move(m->coreData.SymbolChange.pqvsSymbolOld, sizeof(QvString));
    r.Move(m->coreData.SymbolChange.pqvOptionHdrOld, sizeof(QvOptionHdr));
    r.Move(m->pYarmic3Ext, sizeof(Yarmic3Ext));
    for (QvString** str :
         {&old->pqvsDateAndStrike, &old->pqvsUnderlying, &old->pqvsSeriesChain, &old->pqvsSpecialSettle})
      r.Move(*str, sizeof(QvString));
  }
  return r.ok();
}
