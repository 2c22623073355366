// Internals of the symbol tables shared by their units (decoder/core/symbols) and by the
// relocation of a saved state (decoder/core/state): allocation from the run's heap, names, the
// slot tables and their records, the name index of the symbol records, listed exchanges,
// exchange-quote states, atom tables, shared option-header index, category field access and the
// teardown helpers. Not for use outside those two folders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/memory/QvRunMemory.h"
#include "decoder/platform/QvException.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvPrice.h"

namespace qvsym {

inline constexpr size_t QV_TEXT_LIMIT_ATOMS = 1024;  // texts interned from category fields

// ---- allocation (the run's heap through the library's operators) ---------------------------

// Zero-filled memory. What the thread's heap hands out already reads as zero bytes, so large
// blocks from it (the first slot arrays are megabytes) are not written over again.
inline void* Zero(size_t bytes) {
  void* p = ::operator new(bytes, std::nothrow);
  if (!p) {
    QvShortOf("the symbol tables");  // inside a frame: the run ends here
    return nullptr;
  }
  if (bytes < 4096 || !QvRunMemoryFreshIsZero(p)) std::memset(p, 0, bytes);
  return p;
}
template <class T>
T* ZeroN(size_t n = 1) {
  return static_cast<T*>(Zero(sizeof(T) * n));
}
inline void Free(void* p) {
  if (p) ::operator delete(p);
}

// ---- names -----------------------------------------------------------------------------------

template <uint32_t N>
void SetName(QvStringN<N>& dst, const char* name, uint32_t atom) {
  std::memset(&dst, 0, sizeof dst);
  dst.Atom = uint16_t(std::min<uint32_t>(atom, QvATOM_MAX_16BIT));
  if (!name) return;
  size_t n = 0;
  while (n + 1 < N && name[n] != '\0') {
    dst.String[n] = name[n];
    ++n;
  }
  dst.String[n] = '\0';
}

template <uint32_t N>
bool SameName(const QvStringN<N>& a, const char* name) {
  // The stored name is cut to N - 1 characters; compare the same cut.
  const size_t n = strnlen(name, N - 1);
  return std::strncmp(a.String, name, n) == 0 && a.String[n] == '\0';
}

inline uint32_t AtomOf(uint32_t index) { return index >= QvATOM_MAX_16BIT ? QvATOM_MAX_16BIT : index + 1; }

// ---- capacity table --------------------------------------------------------------------------

inline constexpr uint32_t kCapacity[72] = {
    8192,                                                                     // 0
    48000, 8192,  4000,   512,    1024,   8192,  3500, 8192,  8192,  5000,    // 1-10
    8192,  3000,  2000,   8192,   18000,  8192,  8192, 3000,  3000,  624000,  // 11-20
    16000, 8192,  100000, 275000, 520000, 8192,  8192, 12000, 12000, 4000,    // 21-30
    8192,  8192,  8192,   8192,   8192,   8192,  8192, 8192,  8192,  60000,   // 31-40
    512,   8192,  8192,   3500,   128,    8192,  8192, 8192,  8192,  8192,    // 41-50
    8192,  8192,  8192,   8192,   8192,   75000, 8192, 8192,  8192,  512,     // 51-60
    40000, 28000, 8192,   8192,   8192,   1200,  6000, 128,   8192,  8192,    // 61-70
    6500};                                                                    // 71

inline uint32_t Hint(uint32_t hint) { return hint != 0 && hint <= QV_HINT_LIMIT ? hint : 0; }

// ---- slot tables -------------------------------------------------------------------------------

template <class R>
R* SlotAt(const QvSlots<R>& t, uint32_t k) {
  if (k >= t.total) return nullptr;
  if (k < t.contiguous) return &t.array[k];
  return t.overflow ? t.overflow[k - t.contiguous] : nullptr;
}

// Makes slot k exist: the first array of max(first, k + 1) records, later the overflow pointer
// array grown to max(total + step, k + 1). False when out of memory.
template <class R>
bool EnsureSlot(QvSlots<R>& t, uint32_t k, uint32_t first, uint32_t step) {
  if (k < t.total) return true;
  if (k >= QV_INDEX_LIMIT) return false;
  if (t.total == 0 && t.array == nullptr) {
    const uint32_t n = std::max(first, k + 1);
    R* a = ZeroN<R>(n);
    if (!a) return false;
    t.array = a;
    t.contiguous = t.total = n;
    return true;
  }
  const uint32_t n = std::max(t.total + step, k + 1);
  const uint32_t over = n - t.contiguous;
  R** o = ZeroN<R*>(over);
  if (!o) return false;
  if (t.overflow) {
    std::memcpy(static_cast<void*>(o), t.overflow, sizeof(R*) * (t.total - t.contiguous));
    Free(t.overflow);
  }
  t.overflow = o;
  t.total = n;
  return true;
}

// Slot k's record, made when it is an overflow slot without one (slot must exist). Every record
// that is ever written is reached through here first: the table's reach covers it from then on.
template <class R>
R* MakeSlot(QvSlots<R>& t, uint32_t k) {
  if (k >= t.total) return nullptr;
  if (k >= t.reach) t.reach = k + 1;
  if (k < t.contiguous) return &t.array[k];
  R*& p = t.overflow[k - t.contiguous];
  if (!p) p = ZeroN<R>();
  return p;
}

// The slots a walk for records must visit: those below reach (never more than the table holds).
template <class R>
uint32_t Reach(const QvSlots<R>& t) {
  return t.reach < t.total ? t.reach : t.total;
}

inline uint32_t SymbolFirst(const QvListedExchange* lx) {
  const uint32_t base = Hint(lx->symbolHint) ? lx->symbolHint : QvCapacityOf(lx->index);
  return base + (base < 8192 ? 256 : 1024);
}
inline uint32_t SymbolStep(const QvListedExchange* lx) {
  const uint32_t base = Hint(lx->symbolHint) ? lx->symbolHint : QvCapacityOf(lx->index);
  return base < 8192 ? 256 : 1024;
}
inline uint32_t RootFirst(const QvListedExchange* lx) {
  return (Hint(lx->rootHint) ? lx->rootHint : QvCapacityOf(lx->index)) + 64;
}
inline uint32_t ContractFirst(const QvListedExchange* lx, const QvOptionRoot* root) {
  return (Hint(root->contractHint) ? root->contractHint : QvCapacityOf(lx->index)) + 2;
}

inline bool EnsureSymbolSlot(QvListedExchange* lx, uint32_t k) {
  return EnsureSlot(lx->symbols, k, SymbolFirst(lx), SymbolStep(lx));
}
inline bool EnsureRootSlot(QvListedExchange* lx, uint32_t k) { return EnsureSlot(lx->roots, k, RootFirst(lx), 64); }
inline bool EnsureContractSlot(QvListedExchange* lx, QvOptionRoot* root, uint32_t k) {
  return EnsureSlot(root->contracts, k, ContractFirst(lx, root), 2);
}

inline bool Used(const QvSymbolRecord* r) { return r && r->inUse == 1; }
inline bool Used(const QvOptionRoot* r) { return r && r->inUse == 1; }
inline bool Used(const QvOptionContract* c) { return c && c->inUse == 1 && c->header; }

// ---- records ---------------------------------------------------------------------------------

inline void InitSymbol(QvSymbolRecord* r, uint32_t index, const char* name) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->kind = QvKIND_SYMBOL;
  SetName(r->name, name, AtomOf(index));
  r->inUse = 1;
}

inline void InitRoot(QvOptionRoot* r, uint32_t index, const char* name) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->contractUnit = 100;
  r->kind = QvKIND_ROOT;
  SetName(r->name, name, AtomOf(index));
  r->inUse = 1;
}

inline void InitContract(QvSOD* s, QvOptionContract* c, uint32_t index, char month, char strikeLetter,
                         uint32_t expiration, int32_t strike) {
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->kind = QvKIND_CONTRACT;
  const char code[3] = {month, strikeLetter, '\0'};
  SetName(c->code, code, AtomOf(index));
  c->strike = strike;
  c->header = s->formatVersion > QV_FORMAT_SHARED_HEADERS ? FindOptionHeader(s, expiration, 0) : QvOptionHeaderAt(s, 0);
  c->inUse = 1;
}

// A contract whose block named the embedded state of `from` names its own again.
inline void AimEmbedded(QvOptionContract* c, const QvOptionContract* from) {
  if (c->block.quotes == reinterpret_cast<const QvExgQuoteState*>(&from->embedded)) c->block.quotes = &c->embedded.head;
}

// Exchanges the contents of two records of one table (each keeps its own contents and Atom).
template <class R>
void SwapRecords(R* a, R* b) {
  if (a == b) return;
  R t;
  std::memcpy(static_cast<void*>(&t), a, sizeof t);
  std::memcpy(static_cast<void*>(a), b, sizeof t);
  std::memcpy(static_cast<void*>(b), &t, sizeof t);
}
inline void SwapContracts(QvOptionContract* a, QvOptionContract* b) {
  if (a == b) return;
  SwapRecords(a, b);
  // a now holds b's former contents: a pointer to b's embedded state is a's own now, and back.
  AimEmbedded(a, b);
  AimEmbedded(b, a);
}
template <class R>
void MoveRecord(R* to, R* from) {
  std::memcpy(static_cast<void*>(to), from, sizeof *to);
  std::memset(static_cast<void*>(from), 0, sizeof *from);
}
inline void MoveContract(QvOptionContract* to, QvOptionContract* from) {
  MoveRecord(to, from);
  AimEmbedded(to, from);
}

// ---- name index of the symbol records -------------------------------------------------------

struct NameEntry {
  uint32_t hash;
  uint32_t slot;  // slot + 1; 0 = empty
};
struct NameIndex {
  uint32_t capacity;  // a power of two
  uint32_t used;
  NameEntry e[1];
};

inline uint32_t NameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i + 1 < QV_SYMBOL_NAME && name[i] != '\0'; ++i) h = (h ^ uint8_t(name[i])) * 16777619u;
  return h;
}

inline NameIndex* NewNameIndex(uint32_t capacity) {
  NameIndex* ix = static_cast<NameIndex*>(Zero(offsetof(NameIndex, e) + sizeof(NameEntry) * capacity));
  if (ix) ix->capacity = capacity;
  return ix;
}

// Adds (hash, slot) unless it is there already. The index is not full (at most half).
inline void NamePut(NameIndex* ix, uint32_t hash, uint32_t slot) {
  const uint32_t mask = ix->capacity - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    NameEntry& e = ix->e[i];
    if (e.slot == 0) {
      e.hash = hash;
      e.slot = slot + 1;
      ++ix->used;
      return;
    }
    if (e.hash == hash && e.slot == slot + 1) return;
  }
}

// Notes that slot k of the exchange's symbols holds a used record under its name. Entries of
// slots that since changed their name stay behind and are skipped by lookups (and dropped when the
// index grows). Out of memory: the index is dropped and lookups walk the slots.
inline void NoteName(QvListedExchange* lx, uint32_t k) {
  const QvSymbolRecord* r = SlotAt(lx->symbols, k);
  if (!Used(r)) return;
  NameIndex* ix = static_cast<NameIndex*>(lx->nameIndex);
  if (!ix || (ix->used + 1) * 2 > ix->capacity) {
    NameIndex* grown = NewNameIndex(ix ? ix->capacity * 2 : 1024);
    if (!grown) {
      Free(ix);
      lx->nameIndex = nullptr;
      lx->noNameIndex = 1;
      return;
    }
    if (ix) {
      for (uint32_t i = 0; i < ix->capacity; ++i) {
        const NameEntry& e = ix->e[i];
        if (e.slot == 0) continue;
        const QvSymbolRecord* x = SlotAt(lx->symbols, e.slot - 1);
        if (Used(x) && NameHash(x->name.String) == e.hash) NamePut(grown, e.hash, e.slot - 1);
      }
      Free(ix);
    }
    lx->nameIndex = ix = grown;
  }
  NamePut(ix, NameHash(r->name.String), k);
}

// Calls f(slot) for every used record of the exchange named `name` (any order). False when the
// exchange keeps no index (the caller walks the slots).
template <class F>
bool ForEachNamed(const QvListedExchange* lx, const char* name, F f) {
  if (lx->noNameIndex) return false;
  const NameIndex* ix = static_cast<const NameIndex*>(lx->nameIndex);
  if (!ix) return true;  // no named records yet
  const uint32_t hash = NameHash(name);
  const uint32_t mask = ix->capacity - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    const NameEntry& e = ix->e[i];
    if (e.slot == 0) return true;
    if (e.hash != hash) continue;
    const QvSymbolRecord* r = SlotAt(lx->symbols, e.slot - 1);
    if (Used(r) && SameName(r->name, name)) f(e.slot - 1);
  }
}

// Pending marks.
inline bool TakeMark(QvSymbolRecord* r, QvListedExchange* lx) {
  if (!(r->block.key & QV_PENDING)) return false;
  r->block.key &= ~QV_PENDING;
  if (lx->symbolsPending) --lx->symbolsPending;
  return true;
}
inline bool TakeMark(QvOptionRoot* r, QvListedExchange* lx) {
  if (!r->pending) return false;
  r->pending = 0;
  if (lx->rootsPending) --lx->rootsPending;
  return true;
}
inline bool TakeMark(QvOptionContract* c, QvOptionRoot* root) {
  if (!(c->block.key & QV_PENDING)) return false;
  c->block.key &= ~QV_PENDING;
  if (root->contractsPending & 0x7FFF) --root->contractsPending;
  return true;
}

// The renumbering search of a redefinition: a used record matching at index - 1 down to m + 1
// (m = max(index - 200, 0)), then index + 1 up to the end, then 0 up to m. Returns the slot or
// kNotFound.
inline constexpr uint32_t kNotFound = UINT32_MAX;

template <class R, class Match>
uint32_t SearchMatch(const QvSlots<R>& t, uint32_t index, Match match) {
  const uint32_t total = Reach(t);  // no used record lies beyond
  const uint32_t m = index > 200 ? index - 200 : 0;
  auto hit = [&](uint32_t j) {
    if (j == index || j >= total) return false;
    const R* r = SlotAt(t, j);
    return Used(r) && match(r);
  };
  for (uint32_t j = std::min(index, total); j > m + 1; --j)
    if (hit(j - 1)) return j - 1;
  for (uint32_t j = index + 1; j < total; ++j)
    if (hit(j)) return j;
  for (uint32_t j = 0; j <= m && j < total; ++j)
    if (hit(j)) return j;
  return kNotFound;
}

// Place of slot j in the order of that search (lower first).
inline uint64_t SearchRank(uint32_t index, uint32_t j) {
  const uint32_t m = index > 200 ? index - 200 : 0;
  if (j < index && j > m) return index - 1 - j;
  if (j > index) return uint64_t(index) + (j - index);
  return (uint64_t(1) << 33) + j;
}

// First unused slot other than `except`, the table growing when there is none. total on failure.
template <class R>
uint32_t FirstFree(QvSlots<R>& t, uint32_t except, uint32_t first, uint32_t step) {
  const uint32_t reach = Reach(t);
  for (uint32_t j = 0; j < reach; ++j) {
    if (j == except) continue;
    const R* r = SlotAt(t, j);
    if (!Used(r)) return j;
  }
  // Slots from reach on were never given a record.
  for (uint32_t j = reach; j < t.total; ++j)
    if (j != except) return j;
  const uint32_t j = t.total;
  if (!EnsureSlot(t, j, first, step)) return UINT32_MAX;
  return j;
}

// ---- listed exchanges ----------------------------------------------------------------------

inline constexpr uint8_t kDefaultConditions[][2] = {
    {'!', 108}, {'1', 55}, {'4', 96},  {'5', 97}, {'6', 98}, {'7', 124}, {'9', 117}, {'@', 32},  {'A', 22},
    {'B', 4},   {'C', 11}, {'D', 30},  {'E', 18}, {'F', 95}, {'G', 15},  {'H', 104}, {'I', 115}, {'J', 14},
    {'K', 14},  {'L', 13}, {'M', 51},  {'N', 9},  {'O', 62}, {'P', 8},   {'Q', 66},  {'R', 12},  {'S', 31},
    {'T', 1},   {'U', 65}, {'V', 124}, {'X', 45}, {'Y', 79}, {'Z', 2}};

struct DefaultMap {
  uint8_t map[256];
  DefaultMap() {
    std::memset(map, 255, sizeof map);
    for (const auto& e : kDefaultConditions) map[e[0]] = e[1];
  }
};
inline const DefaultMap kDefaultMap;

inline uint8_t* NewConditionMap(uint32_t exchange) {
  uint8_t* m = ZeroN<uint8_t>(256);
  if (!m) return nullptr;
  std::memcpy(m, kDefaultMap.map, 256);
  if (exchange == 1 || exchange == 12 || exchange == 13) {
    m[uint8_t('B')] = 10;
    m[uint8_t('W')] = 4;
  }
  if (exchange == 4) m[uint8_t('K')] = 14;
  return m;
}

inline QvListedExchange* MakeListed(QvSOD* s, uint32_t index) {
  QvListedExchange* lx = QvListed(s, index);
  if (lx) return lx;
  lx = ZeroN<QvListedExchange>();
  if (!lx) return nullptr;
  lx->index = uint16_t(index);
  switch (index) {
    case 1:
    case 12:
    case 13:
    case 3:
    case 4:
    case 7:
    case 60:
      lx->conditionMap = NewConditionMap(index);
      break;
    default:
      if (!s->defaultConditionMap) s->defaultConditionMap = NewConditionMap(0);
      lx->conditionMap = static_cast<uint8_t*>(s->defaultConditionMap);
      break;
  }
  if (!lx->conditionMap) {
    Free(lx);
    return nullptr;
  }
  s->listedExchanges[index] = lx;
  return lx;
}

// ---- states ------------------------------------------------------------------------------------

inline void FreeBooks(QvMMBook*& head) {
  for (QvMMBook* b = head; b;) {
    QvMMBook* next = b->next;
    Free(b->entries);
    Free(b);
    b = next;
  }
  head = nullptr;
}

inline bool IsEmbedded(const QvExgQuoteState* st, const QvOptionContract* c) { return c && st == &c->embedded.head; }

inline QvExgQuoteState* CopyOneEntry(const QvEmbeddedQuoteState& e) {
  QvExgQuoteState* st = static_cast<QvExgQuoteState*>(Zero(QvExgQuoteStateSize(1)));
  if (st) std::memcpy(static_cast<void*>(st), &e, sizeof e);
  return st;
}

inline void EmptyEmbedded(QvOptionContract* c) {
  std::memset(static_cast<void*>(&c->embedded), 0, sizeof c->embedded);
  c->embedded.entry.priceType = 8;
}

// ---- atom tables ---------------------------------------------------------------------------------

struct AtomBucket {
  uint32_t used;
  uint32_t capacity;
  QvString** items;
};
struct AtomTable {
  AtomBucket* buckets;
  uint32_t bucketCount;
  uint32_t textOffset;
  uint32_t firstCapacity;
  uint32_t growth;
  uint32_t entries;
};

// Session slot (1 to 3, atomTables[slot - 1]) and parameters of each atom table.
struct AtomParams {
  uint32_t slot, buckets, first, growth;
};
inline constexpr AtomParams kAtomParams[3] = {
    {3, 47, 1, 1},     // underlying
    {2, 1009, 10, 5},  // series chain
    {1, 47, 5, 1},     // special settle
};

inline AtomTable* Atoms(QvSOD* s, uint32_t table, bool make) {
  if (table > 2) return nullptr;
  const AtomParams& p = kAtomParams[table];
  AtomTable* t = s->atomTables[p.slot - 1];
  if (t || !make) return t;
  t = ZeroN<AtomTable>();
  if (!t) return nullptr;
  t->buckets = ZeroN<AtomBucket>(p.buckets);
  if (!t->buckets) {
    Free(t);
    return nullptr;
  }
  t->bucketCount = p.buckets;
  t->textOffset = uint32_t(offsetof(QvString, String));
  t->firstCapacity = p.first;
  t->growth = p.growth;
  s->atomTables[p.slot - 1] = t;
  return t;
}

// A tagged string: kind word, then the QvString with its text.
inline QvString* NewTaggedString(uint32_t kind, const char* text, size_t length, uint32_t atom) {
  char* mem = static_cast<char*>(Zero(4 + offsetof(QvString, String) + length + 1));
  if (!mem) return nullptr;
  std::memcpy(mem, &kind, 4);
  QvString* str = reinterpret_cast<QvString*>(mem + 4);
  str->Atom = uint16_t(std::min<uint32_t>(atom, QvATOM_MAX_16BIT));
  std::memcpy(str->String, text, length);
  str->String[length] = '\0';
  return str;
}
inline void FreeTaggedString(QvString* str) {
  if (str) Free(reinterpret_cast<char*>(str) - 4);
}

inline void FreeAtoms(QvSOD* s) {
  for (const AtomParams& p : kAtomParams) {
    AtomTable* t = s->atomTables[p.slot - 1];
    if (!t) continue;
    for (uint32_t b = 0; b < t->bucketCount; ++b) {
      AtomBucket& bk = t->buckets[b];
      for (uint32_t i = 0; i < bk.used; ++i) FreeTaggedString(bk.items[i]);
      Free(bk.items);
    }
    Free(t->buckets);
    Free(t);
    s->atomTables[p.slot - 1] = nullptr;
  }
}

// ---- option headers ------------------------------------------------------------------------------

inline bool HeaderMatches(const QvOptionHdr* h, uint32_t expiration, int32_t estimate) {
  return h->strikePrice == 0 && h->qvExpirationDate.NDays == expiration && h->strikePriceEst == estimate;
}

// Index of the shared headers: one slot per (expiration, estimate) naming the latest header made
// for that pair (by its place in the option table, so the index holds no pointers). A header
// that has since taken a strike no longer matches, and the next lookup makes a new one.
struct HeaderSlot {
  uint32_t expiration;
  int32_t estimate;
  uint32_t header;  // option-table entry + 1; 0 = empty
};
struct HeaderIndex {
  uint32_t slots;  // a power of two
  uint32_t used;
  HeaderSlot slot[1];
};

inline uint32_t HeaderHash(uint32_t expiration, int32_t estimate) {
  uint64_t x = (uint64_t(expiration) << 32) ^ uint32_t(estimate);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return uint32_t(x);
}

inline HeaderIndex* NewHeaderIndex(uint32_t slots) {
  HeaderIndex* ix = static_cast<HeaderIndex*>(Zero(offsetof(HeaderIndex, slot) + sizeof(HeaderSlot) * slots));
  if (ix) ix->slots = slots;
  return ix;
}

// The slot of (expiration, estimate): the one holding the pair, else the empty one to fill.
inline HeaderSlot* HeaderSlotOf(HeaderIndex* ix, uint32_t expiration, int32_t estimate) {
  const uint32_t mask = ix->slots - 1;
  for (uint32_t i = HeaderHash(expiration, estimate) & mask;; i = (i + 1) & mask) {
    HeaderSlot& e = ix->slot[i];
    if (e.header == 0 || (e.expiration == expiration && e.estimate == estimate)) return &e;
  }
}

// Makes room for one more pair (the index stays at most half full). False when out of memory.
inline bool HeaderIndexRoom(QvSOD* s) {
  HeaderIndex* ix = static_cast<HeaderIndex*>(s->optionHeaderIndex);
  if (ix && (ix->used + 1) * 2 <= ix->slots) return true;
  HeaderIndex* grown = NewHeaderIndex(ix ? ix->slots * 2 : 1024);
  if (!grown) return false;
  if (ix) {
    for (uint32_t i = 0; i < ix->slots; ++i) {
      const HeaderSlot& e = ix->slot[i];
      if (e.header == 0) continue;
      *HeaderSlotOf(grown, e.expiration, e.estimate) = e;
      ++grown->used;
    }
    Free(ix);
  }
  s->optionHeaderIndex = grown;
  return true;
}

// ---- field access of category messages -----------------------------------------------------

inline const QvCategoryField* Field(const YarmicMessage* msg, uint32_t k, uint8_t type) {
  if (!msg || msg->MessageType != QvMSG_CATEGORY) return nullptr;
  const YarmicCategory& c = msg->coreData.Category;
  if (!c.pqvFields || k >= c.NFields) return nullptr;
  const QvCategoryField* f = &c.pqvFields[k];
  return f->Set && f->FieldType == type ? f : nullptr;
}
// A 32-bit value of a set field: 32-bit, string index / map (the string id), date (its day).
inline bool Value32(const YarmicMessage* msg, uint32_t k, uint32_t* out) {
  if (const QvCategoryField* f = Field(msg, k, QvCFT_32BIT)) {
    *out = uint32_t(f->data.i32Bit);
    return true;
  }
  for (uint8_t t : {uint8_t(QvCFT_STRING_IDX), uint8_t(QvCFT_STRING_MAP)}) {
    if (const QvCategoryField* f = Field(msg, k, t)) {
      *out = f->data.stringTableItem.idString;
      return true;
    }
  }
  if (const QvCategoryField* f = Field(msg, k, QvCFT_DATE)) {
    *out = f->data.qvDate.NDays;
    return true;
  }
  return false;
}
inline bool Price7(const YarmicMessage* msg, uint32_t k, int32_t* out) {
  const QvCategoryField* f = Field(msg, k, QvCFT_PRICE);
  if (!f) return false;
  *out = PriceConvert(f->data.qvPrice.Price, f->data.qvPrice.PriceType, 7);
  return true;
}
inline const char* Text(const YarmicMessage* msg, uint32_t k) {
  const QvCategoryField* f = Field(msg, k, QvCFT_STRINGZ);
  return f ? (f->data.StringZ ? f->data.StringZ : "") : nullptr;
}

// ---- teardown helpers ------------------------------------------------------------------------

inline void ReleaseContracts(QvSOD* s, QvOptionRoot* root) {
  QvSlots<QvOptionContract>& t = root->contracts;
  const uint32_t reach = Reach(t);
  for (uint32_t k = 0; k < reach; ++k) {
    QvOptionContract* c = SlotAt(t, k);
    if (!c) continue;
    ReleaseSessionState(s, &c->block, true, c);
    if (k >= t.contiguous) Free(c);
  }
  Free(t.array);
  Free(t.overflow);
  std::memset(static_cast<void*>(&t), 0, sizeof t);
}

inline void ReleaseListed(QvSOD* s, QvListedExchange* lx) {
  QvSlots<QvSymbolRecord>& st = lx->symbols;
  const uint32_t symbolReach = Reach(st);
  for (uint32_t k = 0; k < symbolReach; ++k) {
    QvSymbolRecord* r = SlotAt(st, k);
    if (!r) continue;
    ReleaseSessionState(s, &r->block, true, nullptr);
    if (k >= st.contiguous) Free(r);
  }
  Free(st.array);
  Free(st.overflow);
  std::memset(static_cast<void*>(&st), 0, sizeof st);
  Free(lx->nameIndex);
  lx->nameIndex = nullptr;
  lx->noNameIndex = 0;
  QvSlots<QvOptionRoot>& rt = lx->roots;
  const uint32_t rootReach = Reach(rt);
  for (uint32_t k = 0; k < rootReach; ++k) {
    QvOptionRoot* r = SlotAt(rt, k);
    if (!r) continue;
    ReleaseContracts(s, r);
    if (k >= rt.contiguous) Free(r);
  }
  Free(rt.array);
  Free(rt.overflow);
  std::memset(static_cast<void*>(&rt), 0, sizeof rt);
  if (QvSymbolRecord* r = lx->scratchSymbol) {
    ReleaseSessionState(s, &r->block, true, nullptr);
    Free(r);
  }
  if (QvOptionRoot* r = lx->scratchRoot) {
    ReleaseContracts(s, r);
    Free(r);
  }
  if (QvOptionContract* c = lx->scratchContract) {
    ReleaseSessionState(s, &c->block, true, c);
    Free(c);
  }
  lx->scratchSymbol = nullptr;
  lx->scratchRoot = nullptr;
  lx->scratchContract = nullptr;
}

// Visits every used symbol record's and every used contract's block (with its contract).
template <class F>
void ForEachRecord(QvSOD* s, F f) {
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    QvListedExchange* lx = QvListed(s, e);
    if (!lx) continue;
    for (uint32_t k = 0, n = Reach(lx->symbols); k < n; ++k) {
      QvSymbolRecord* r = SlotAt(lx->symbols, k);
      if (Used(r)) f(&r->block, static_cast<QvOptionContract*>(nullptr));
    }
    for (uint32_t k = 0, n = Reach(lx->roots); k < n; ++k) {
      QvOptionRoot* root = SlotAt(lx->roots, k);
      if (!Used(root)) continue;
      for (uint32_t j = 0, m = Reach(root->contracts); j < m; ++j) {
        QvOptionContract* c = SlotAt(root->contracts, j);
        if (Used(c)) f(&c->block, c);
      }
    }
  }
}

}  // namespace qvsym
