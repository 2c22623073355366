// Definitions of symbols, option roots and option contracts in their slots, with the renumbering
// of records that moved.
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// Definitions

QvSymbolRecord* DefineSymbol(QvSOD*, QvListedExchange* lx, uint32_t index, const char* name) {
  // An index at or past QV_INDEX_LIMIT defines nothing. A null name is treated as the empty
  // string, so SameName and NameHash never read through a null pointer.
  if (!lx || index >= QV_INDEX_LIMIT) return nullptr;
  if (!name) name = "";
  QvSlots<QvSymbolRecord>& t = lx->symbols;
  // With no pending marks on this exchange, the index is taken as given. A used record there is
  // returned whatever its name; otherwise the slot is made and takes the new name.
  if (lx->symbolsPending == 0) {
    if (QvSymbolRecord* r = QvUsedSymbol(lx, index)) return r;
    if (!EnsureSymbolSlot(lx, index)) return nullptr;
    QvSymbolRecord* r = MakeSlot(t, index);
    if (r) {
      InitSymbol(r, index, name);
      NoteName(lx, index);
    }
    return r;
  }
  // Marks are pending because QvMarkAllSymbolRecords ran. A used record at the index with the same
  // name keeps its place, and only its mark is taken.
  if (QvSymbolRecord* r = QvUsedSymbol(lx, index); r && SameName(r->name, name)) {
    TakeMark(r, lx);
    return r;
  }
  uint32_t j = kNotFound;
  // Looks for another used record with this name. With a name index, the candidate of lowest
  // SearchRank wins, which is the one SearchMatch's walk would reach first. Without an index, that
  // walk itself runs.
  if (!ForEachNamed(lx, name, [&](uint32_t k) {
        if (k != index && (j == kNotFound || SearchRank(index, k) < SearchRank(index, j))) j = k;
      }))
    j = SearchMatch(t, index, [&](const QvSymbolRecord* r) { return SameName(r->name, name); });
  if (!EnsureSymbolSlot(lx, index)) return nullptr;
  QvSymbolRecord* at = MakeSlot(t, index);
  if (!at) return nullptr;
  if (j != kNotFound) {
    QvSymbolRecord* found = SlotAt(t, j);
    // A used occupant at the index is swapped into slot j, so it survives there. An unused
    // occupant is overwritten, and slot j is zeroed. The name index is keyed by slot, so each slot
    // whose contents changed is noted again.
    const bool swapped = Used(at);
    if (swapped)
      SwapRecords(at, found);
    else
      MoveRecord(at, found);
    NoteName(lx, index);
    if (swapped) NoteName(lx, j);
    TakeMark(at, lx);
    return at;
  }
  // No record carries this name. A used occupant is first moved to the lowest free slot, and the
  // table grows when none is free. Only then does the index take the new name.
  if (Used(at)) {
    const uint32_t f = FirstFree(t, index, SymbolFirst(lx), SymbolStep(lx));
    if (f == UINT32_MAX) return nullptr;
    QvSymbolRecord* to = MakeSlot(t, f);
    at = MakeSlot(t, index);  // the table may have grown (the contiguous array stays in place)
    if (!to || !at) return nullptr;
    MoveRecord(to, at);
    NoteName(lx, f);
  }
  // Frees any session state still hanging off the slot's block, with its older chain. This has to
  // happen before InitSymbol zeroes the record and drops those pointers.
  ReleaseSessionState(nullptr, &at->block, true, nullptr);
  InitSymbol(at, index, name);
  NoteName(lx, index);
  return at;
}

QvOptionRoot* DefineRoot(QvSOD* s, QvListedExchange* lx, uint32_t index, const char* name) {
  if (!lx || index >= QV_INDEX_LIMIT) return nullptr;
  if (!name) name = "";
  QvSlots<QvOptionRoot>& t = lx->roots;
  if (lx->rootsPending == 0) {
    if (QvOptionRoot* r = QvUsedRoot(lx, index)) return r;
    if (!EnsureRootSlot(lx, index)) return nullptr;
    QvOptionRoot* r = MakeSlot(t, index);
    if (r) {
      // A slot that once held a root may still own a contract table, so it is released before
      // InitRoot zeroes the record.
      ReleaseContracts(s, r);
      InitRoot(r, index, name);
    }
    return r;
  }
  if (QvOptionRoot* r = QvUsedRoot(lx, index); r && SameName(r->name, name)) {
    TakeMark(r, lx);
    return r;
  }
  // Roots keep no name index, so the full slot walk of SearchMatch always runs here.
  const uint32_t j = SearchMatch(t, index, [&](const QvOptionRoot* r) { return SameName(r->name, name); });
  if (!EnsureRootSlot(lx, index)) return nullptr;
  QvOptionRoot* at = MakeSlot(t, index);
  if (!at) return nullptr;
  if (j != kNotFound) {
    QvOptionRoot* found = SlotAt(t, j);
    if (Used(at)) {
      SwapRecords(at, found);
    } else {
      // Leftover contracts in the target slot are released before the found root is copied over
      // it. MoveRecord then zeroes slot j.
      ReleaseContracts(s, at);
      MoveRecord(at, found);
    }
    TakeMark(at, lx);
    return at;
  }
  if (Used(at)) {
    const uint32_t f = FirstFree(t, index, RootFirst(lx), 64);
    if (f == UINT32_MAX) return nullptr;
    QvOptionRoot* to = MakeSlot(t, f);
    at = MakeSlot(t, index);
    if (!to || !at) return nullptr;
    ReleaseContracts(s, to);
    MoveRecord(to, at);
  } else {
    ReleaseContracts(s, at);
  }
  InitRoot(at, index, name);
  return at;
}

QvOptionContract* DefineContract(QvSOD* s, QvListedExchange* lx, QvOptionRoot* root, uint32_t index, char month,
                                 char strikeLetter, uint32_t expiration, int32_t strike) {
  if (!lx || !root || index >= QV_INDEX_LIMIT) return nullptr;
  QvSlots<QvOptionContract>& t = root->contracts;
  const bool shared = s->formatVersion > QV_FORMAT_SHARED_HEADERS;
  // Contracts match on their two letters; on tapes with shared headers on the month letter (call
  // or put), the header's expiration and the contract's own strike.
  auto match = [&](const QvOptionContract* c) {
    if (c->code.String[0] != month) return false;
    if (!shared) return c->code.String[1] == strikeLetter;
    return c->header && c->header->qvExpirationDate.NDays == expiration && c->strike == strike;
  };
  // fresh frees the slot's session state and reinitialises it. It yields null when InitContract
  // found no header, and the slot then fails Used's test.
  auto fresh = [&](QvOptionContract* c) {
    ReleaseSessionState(s, &c->block, true, c);
    InitContract(s, c, index, month, strikeLetter, expiration, strike);
    return c->header ? c : nullptr;
  };
  if (root->contractsPending == 0) {
    if (QvOptionContract* c = QvUsedContract(root, index)) return c;
    if (!EnsureContractSlot(lx, root, index)) return nullptr;
    QvOptionContract* c = MakeSlot(t, index);
    return c ? fresh(c) : nullptr;
  }
  if (QvOptionContract* c = QvUsedContract(root, index); c && match(c)) {
    TakeMark(c, root);
    return c;
  }
  uint32_t j = kNotFound;
  // Unlike symbols and roots, a contract takes the lowest matching slot rather than the one
  // nearest the index.
  for (uint32_t k = 0, reach = Reach(t); k < reach; ++k) {
    if (k == index) continue;
    const QvOptionContract* c = SlotAt(t, k);
    if (Used(c) && match(c)) {
      j = k;
      break;
    }
  }
  if (!EnsureContractSlot(lx, root, index)) return nullptr;
  QvOptionContract* at = MakeSlot(t, index);
  if (!at) return nullptr;
  if (j != kNotFound) {
    QvOptionContract* found = SlotAt(t, j);
    if (Used(at)) {
      // SwapContracts re-aims each record's quote pointer at its own embedded state after the byte
      // swap.
      SwapContracts(at, found);
    } else {
      ReleaseSessionState(s, &at->block, true, at);
      MoveContract(at, found);
    }
    TakeMark(at, root);
    return at;
  }
  if (Used(at)) {
    const uint32_t f = FirstFree(t, index, ContractFirst(lx, root), 2);
    if (f == UINT32_MAX) return nullptr;
    QvOptionContract* to = MakeSlot(t, f);
    at = MakeSlot(t, index);
    if (!to || !at) return nullptr;
    ReleaseSessionState(s, &to->block, true, to);
    MoveContract(to, at);
  }
  return fresh(at);
}
