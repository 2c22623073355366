// Symbol and option tables: listed exchanges, slot tables with renumbering, placeholders, session
// blocks and their chains, shared option headers, atom tables, condition maps, teardown and the
// relocation of everything for saved states.
#include "decoder/core/symbols/QvSymbols.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/memory/QvNew.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvPrice.h"
#include "decoder/posix/QvException.h"

namespace {

// Longest text interned as an atom. InternString cuts longer texts here, so texts that agree in
// their first 1024 characters share one atom.
constexpr size_t QV_TEXT_LIMIT_ATOMS = 1024;  // texts interned from category fields

// ---- allocation (the run's heap through the library's operators) ---------------------------

// Zero-filled memory. What the thread's heap hands out already reads as zero bytes, so large
// blocks from it (the first slot arrays are megabytes) are not written over again.
void* Zero(size_t bytes) {
  // The nothrow form makes an allocation failure return null. Clearing is skipped only for blocks
  // of 4096 bytes or more that lie in the thread heap g_QvNew. Small blocks are always cleared,
  // and so is any block when there is no such heap.
  void* p = ::operator new(bytes, std::nothrow);
  if (!p) return nullptr;
  const QvNew* heap = g_QvNew;
  if (bytes < 4096 || heap == nullptr || !heap->Contains(p)) std::memset(p, 0, bytes);
  return p;
}
template <class T>
T* ZeroN(size_t n = 1) {
  return static_cast<T*>(Zero(sizeof(T) * n));
}
void Free(void* p) {
  if (p) ::operator delete(p);
}

// ---- raising ---------------------------------------------------------------------------------

// Errors 10 and 11 resume where they were raised: the message in hand goes on. They do not fail
// the frame (the rest of it is still read).
void RaiseResumable(uint32_t code, uint32_t n, uint64_t a, uint64_t b = 0) {
  const uint64_t v[2] = {a, b};
  // n tells the handler how many of the two values carry meaning; b defaults to 0 for single-value
  // errors.
  QvExceptionHandler::RaiseErrorV(QvExceptionHandler::GetThreadHandler(), int32_t(code), int32_t(n), v);
}

// ---- names -----------------------------------------------------------------------------------

template <uint32_t N>
void SetName(QvStringN<N>& dst, const char* name, uint32_t atom) {
  // The whole struct is cleared first, so the bytes past the text are zero. Atom is capped at
  // QvATOM_MAX_16BIT to fit 16 bits. At most N - 1 characters are kept: with N = 8, "ABCDEFGHIJ"
  // is stored as "ABCDEFG".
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
  // With N = 8, a stored "ABCDEFG" equals the query "ABCDEFGHIJ": n is 7 and String[7] is the
  // terminator. A long name therefore finds its cut record.
  return std::strncmp(a.String, name, n) == 0 && a.String[n] == '\0';
}

// Atoms are index + 1, so index 0 gets atom 1. Every index from QvATOM_MAX_16BIT on shares that
// capped value.
uint32_t AtomOf(uint32_t index) { return index >= QvATOM_MAX_16BIT ? QvATOM_MAX_16BIT : index + 1; }

// ---- capacity table --------------------------------------------------------------------------

constexpr uint32_t kCapacity[72] = {
    8192,                                                                                  // 0
    48000, 8192, 4000, 512,   1024,  8192,   3500,   8192,   8192,   5000,                 // 1-10
    8192,  3000, 2000, 8192,  18000, 8192,   8192,   3000,   3000,   624000,               // 11-20
    16000, 8192, 100000, 275000, 520000, 8192, 8192, 12000, 12000, 4000,                   // 21-30
    8192,  8192, 8192, 8192,  8192,  8192,   8192,   8192,   8192,   60000,                // 31-40
    512,   8192, 8192, 3500,  128,   8192,   8192,   8192,   8192,   8192,                 // 41-50
    8192,  8192, 8192, 8192,  8192,  75000,  8192,   8192,   8192,   512,                  // 51-60
    40000, 28000, 8192, 8192, 8192,  1200,   6000,   128,    8192,   8192,                 // 61-70
    6500};                                                                                 // 71

// A hint of 0 or above QV_HINT_LIMIT reads as no hint, and the capacity table decides sizes
// instead.
uint32_t Hint(uint32_t hint) { return hint != 0 && hint <= QV_HINT_LIMIT ? hint : 0; }

// ---- slot tables -------------------------------------------------------------------------------

template <class R>
R* SlotAt(const QvSlots<R>& t, uint32_t k) {
  // Slots below contiguous sit in the array. Later slots are pointers in overflow, null until
  // MakeSlot makes their record. Past total there is no slot.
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
  // The first growth allocates one contiguous array, and contiguous never changes afterwards.
  // Later growth only enlarges the pointer array, so no record moves and pointers to records stay
  // valid. For example, first 768 and k 10 give 768 records; then k 900 with step 256 gives total
  // max(1024, 901) = 1024, with 256 overflow pointers.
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
    // Old pointers are carried over, and the new tail reads as null.
    std::memcpy(static_cast<void*>(o), t.overflow, sizeof(R*) * (t.total - t.contiguous));
    Free(t.overflow);
  }
  t.overflow = o;
  t.total = n;
  return true;
}

// Slot k's record, made when it is an overflow slot without one (slot must exist).
template <class R>
R* MakeSlot(QvSlots<R>& t, uint32_t k) {
  if (k >= t.total) return nullptr;
  if (k < t.contiguous) return &t.array[k];
  R*& p = t.overflow[k - t.contiguous];
  // An overflow record is allocated on first use; the result is null when out of memory.
  if (!p) p = ZeroN<R>();
  return p;
}

uint32_t SymbolFirst(const QvListedExchange* lx) {
  const uint32_t base = Hint(lx->symbolHint) ? lx->symbolHint : QvCapacityOf(lx->index);
  // Sizes come from the hint, else from the exchange's capacity. Exchange 4 without a hint has
  // capacity 512, giving a first array of 768 and steps of 256. Exchange 20 has 624000, giving
  // 625024 and steps of 1024.
  return base + (base < 8192 ? 256 : 1024);
}
uint32_t SymbolStep(const QvListedExchange* lx) {
  const uint32_t base = Hint(lx->symbolHint) ? lx->symbolHint : QvCapacityOf(lx->index);
  return base < 8192 ? 256 : 1024;
}
uint32_t RootFirst(const QvListedExchange* lx) {
  return (Hint(lx->rootHint) ? lx->rootHint : QvCapacityOf(lx->index)) + 64;
}
uint32_t ContractFirst(const QvListedExchange* lx, const QvOptionRoot* root) {
  return (Hint(root->contractHint) ? root->contractHint : QvCapacityOf(lx->index)) + 2;
}

bool EnsureSymbolSlot(QvListedExchange* lx, uint32_t k) {
  return EnsureSlot(lx->symbols, k, SymbolFirst(lx), SymbolStep(lx));
}
// Beyond their first arrays, roots grow 64 slots at a time and contracts 2.
bool EnsureRootSlot(QvListedExchange* lx, uint32_t k) { return EnsureSlot(lx->roots, k, RootFirst(lx), 64); }
bool EnsureContractSlot(QvListedExchange* lx, QvOptionRoot* root, uint32_t k) {
  return EnsureSlot(root->contracts, k, ContractFirst(lx, root), 2);
}

bool Used(const QvSymbolRecord* r) { return r && r->inUse == 1; }
bool Used(const QvOptionRoot* r) { return r && r->inUse == 1; }
// A contract also needs a header to count as used, so one whose header lookup failed reads as a
// free slot.
bool Used(const QvOptionContract* c) { return c && c->inUse == 1 && c->header; }

// ---- records ---------------------------------------------------------------------------------

void InitSymbol(QvSymbolRecord* r, uint32_t index, const char* name) {
  // Zeroes the whole record, dropping any session-state pointers it held, then sets kind, name and
  // the in-use flag.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->kind = QvKIND_SYMBOL;
  SetName(r->name, name, AtomOf(index));
  r->inUse = 1;
}

void InitRoot(QvOptionRoot* r, uint32_t index, const char* name) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  // The contract unit starts at 100, the same value ApplyRootCategory falls back on for a zero.
  r->contractUnit = 100;
  r->kind = QvKIND_ROOT;
  SetName(r->name, name, AtomOf(index));
  r->inUse = 1;
}

void InitContract(QvSOD* s, QvOptionContract* c, uint32_t index, char month, char strikeLetter, uint32_t expiration,
                  int32_t strike) {
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->kind = QvKIND_CONTRACT;
  const char code[3] = {month, strikeLetter, '\0'};
  SetName(c->code, code, AtomOf(index));
  c->strike = strike;
  // Shared-header tapes take the header for (expiration, estimate 0) from FindOptionHeader, which
  // may return null. Older tapes point every contract at option-table entry 0. A null header
  // leaves Used false.
  c->header = s->formatVersion > QV_FORMAT_SHARED_HEADERS ? FindOptionHeader(s, expiration, 0) : QvOptionHeaderAt(s, 0);
  c->inUse = 1;
}

// A contract whose block named the embedded state of `from` names its own again.
void AimEmbedded(QvOptionContract* c, const QvOptionContract* from) {
  // After a byte copy, a quote pointer that aimed at the source's embedded state still points into
  // the other record. This re-aims it at c's own embedded state.
  if (c->block.quotes == reinterpret_cast<const QvExgQuoteState*>(&from->embedded))
    c->block.quotes = &c->embedded.head;
}

// Exchanges the contents of two records of one table (each keeps its own contents and Atom).
template <class R>
void SwapRecords(R* a, R* b) {
  if (a == b) return;
  // The swap is a byte copy through a temporary. Every pointer field, including the session-state
  // chains, travels with its contents, so ownership moves along.
  R t;
  std::memcpy(static_cast<void*>(&t), a, sizeof t);
  std::memcpy(static_cast<void*>(a), b, sizeof t);
  std::memcpy(static_cast<void*>(b), &t, sizeof t);
}
void SwapContracts(QvOptionContract* a, QvOptionContract* b) {
  if (a == b) return;
  SwapRecords(a, b);
  // a now holds b's former contents: a pointer to b's embedded state is a's own now, and back.
  AimEmbedded(a, b);
  AimEmbedded(b, a);
}
template <class R>
void MoveRecord(R* to, R* from) {
  std::memcpy(static_cast<void*>(to), from, sizeof *to);
  // The source is zeroed so it reads as unused and owns nothing, and releasing it later frees
  // nothing twice.
  std::memset(static_cast<void*>(from), 0, sizeof *from);
}
void MoveContract(QvOptionContract* to, QvOptionContract* from) {
  MoveRecord(to, from);
  AimEmbedded(to, from);
}

// ---- name index of the symbol records -------------------------------------------------------

struct NameEntry {
  // The hash is kept so lookups can skip entries of other hashes before touching a record.
  uint32_t hash;
  uint32_t slot;  // slot + 1; 0 = empty
};
struct NameIndex {
  uint32_t capacity;  // a power of two
  uint32_t used;
  NameEntry e[1];
};

uint32_t NameHash(const char* name) {
  uint32_t h = 2166136261u;
  // A multiplicative byte hash over at most QV_SYMBOL_NAME - 1 characters. A longer query
  // therefore hashes like its first QV_SYMBOL_NAME - 1 characters.
  for (uint32_t i = 0; i + 1 < QV_SYMBOL_NAME && name[i] != '\0'; ++i) h = (h ^ uint8_t(name[i])) * 16777619u;
  return h;
}

NameIndex* NewNameIndex(uint32_t capacity) {
  NameIndex* ix = static_cast<NameIndex*>(Zero(offsetof(NameIndex, e) + sizeof(NameEntry) * capacity));
  if (ix) ix->capacity = capacity;
  return ix;
}

// Adds (hash, slot) unless it is there already. The index is not full (at most half).
void NamePut(NameIndex* ix, uint32_t hash, uint32_t slot) {
  // Linear probing starts from hash & mask. An equal (hash, slot) pair ends the walk without
  // adding. A slot whose name changed gets a second entry under its new hash. Because the index is
  // kept at most half full, the walk always reaches an empty entry.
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
void NoteName(QvListedExchange* lx, uint32_t k) {
  const QvSymbolRecord* r = SlotAt(lx->symbols, k);
  if (!Used(r)) return;
  NameIndex* ix = static_cast<NameIndex*>(lx->nameIndex);
  // The index grows before it would pass half full. At capacity 1024, used 511 still fits because
  // 512 * 2 is not above 1024; used 512 makes a 2048-entry index. The first index has 1024
  // entries.
  if (!ix || (ix->used + 1) * 2 > ix->capacity) {
    NameIndex* grown = NewNameIndex(ix ? ix->capacity * 2 : 1024);
    if (!grown) {
      Free(ix);
      lx->nameIndex = nullptr;
      // With noNameIndex set, ForEachNamed answers false, and name lookups fall back on walking
      // the slots.
      lx->noNameIndex = 1;
      return;
    }
    if (ix) {
      for (uint32_t i = 0; i < ix->capacity; ++i) {
        const NameEntry& e = ix->e[i];
        if (e.slot == 0) continue;
        const QvSymbolRecord* x = SlotAt(lx->symbols, e.slot - 1);
        // Only entries whose slot is still used under a name with the same hash are carried over;
        // stale entries drop here.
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
  // No index and no failure flag means nothing was noted yet, so no record matches.
  if (!ix) return true;  // no named records yet
  const uint32_t hash = NameHash(name);
  const uint32_t mask = ix->capacity - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    const NameEntry& e = ix->e[i];
    // The probe ends at the first empty entry. Colliding hashes, stale entries and unused slots
    // are filtered out by the hash, Used and SameName checks.
    if (e.slot == 0) return true;
    if (e.hash != hash) continue;
    const QvSymbolRecord* r = SlotAt(lx->symbols, e.slot - 1);
    if (Used(r) && SameName(r->name, name)) f(e.slot - 1);
  }
}

// Pending marks.
bool TakeMark(QvSymbolRecord* r, QvListedExchange* lx) {
  // The QV_PENDING bit of the block key is the symbol's mark. The exchange's counter is decreased
  // but never goes below zero.
  if (!(r->block.key & QV_PENDING)) return false;
  r->block.key &= ~QV_PENDING;
  if (lx->symbolsPending) --lx->symbolsPending;
  return true;
}
bool TakeMark(QvOptionRoot* r, QvListedExchange* lx) {
  // Roots carry their mark in a separate pending field.
  if (!r->pending) return false;
  r->pending = 0;
  if (lx->rootsPending) --lx->rootsPending;
  return true;
}
bool TakeMark(QvOptionContract* c, QvOptionRoot* root) {
  if (!(c->block.key & QV_PENDING)) return false;
  c->block.key &= ~QV_PENDING;
  // Only the low 15 bits count marks. The 0x8000 bit set by QvMarkAllSymbolRecords stays, so
  // contractsPending stays nonzero. DefineContract therefore keeps its matching path for this root
  // after the last mark is taken.
  if (root->contractsPending & 0x7FFF) --root->contractsPending;
  return true;
}

// The renumbering search of a redefinition: a used record matching at index - 1 down to m + 1
// (m = max(index - 200, 0)), then index + 1 up to the end, then 0 up to m. Returns the slot or
// kNotFound.
constexpr uint32_t kNotFound = UINT32_MAX;

template <class R, class Match>
uint32_t SearchMatch(const QvSlots<R>& t, uint32_t index, Match match) {
  const uint32_t total = t.total;
  // For index 500, m = 300: slots 499 down to 301 are tried, then 501 up to total - 1, then 0 up
  // to 300. For index 50, m = 0: slots 49 down to 1, then 51 upward, then 0. The index itself is
  // never a hit.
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
uint64_t SearchRank(uint32_t index, uint32_t j) {
  const uint32_t m = index > 200 ? index - 200 : 0;
  // Ranks follow that walk. For index 500, slot 499 ranks 0 and slot 301 ranks 198. Slot 501 ranks
  // 501, above any rank of the first leg. Slot 300 ranks 2^33 + 300, after every slot above the
  // index.
  if (j < index && j > m) return index - 1 - j;
  if (j > index) return uint64_t(index) + (j - index);
  return (uint64_t(1) << 33) + j;
}

// First unused slot other than `except`, the table growing when there is none. total on failure.
template <class R>
uint32_t FirstFree(QvSlots<R>& t, uint32_t except, uint32_t first, uint32_t step) {
  // The scan starts at 0, so the lowest free slot wins. `except` is skipped because the caller is
  // about to reuse it.
  for (uint32_t j = 0; j < t.total; ++j) {
    if (j == except) continue;
    const R* r = SlotAt(t, j);
    if (!Used(r)) return j;
  }
  const uint32_t j = t.total;
  // With no free slot, slot total is made by growing the table and returned. The result is
  // UINT32_MAX when that growth fails.
  if (!EnsureSlot(t, j, first, step)) return UINT32_MAX;
  return j;
}

// ---- listed exchanges ----------------------------------------------------------------------

constexpr uint8_t kDefaultConditions[][2] = {
    {'!', 108}, {'1', 55}, {'4', 96},  {'5', 97},  {'6', 98},  {'7', 124}, {'9', 117}, {'@', 32}, {'A', 22},
    {'B', 4},   {'C', 11}, {'D', 30},  {'E', 18},  {'F', 95},  {'G', 15},  {'H', 104}, {'I', 115}, {'J', 14},
    {'K', 14},  {'L', 13}, {'M', 51},  {'N', 9},   {'O', 62},  {'P', 8},   {'Q', 66},  {'R', 12}, {'S', 31},
    {'T', 1},   {'U', 65}, {'V', 124}, {'X', 45},  {'Y', 79},  {'Z', 2}};

struct DefaultMap {
  uint8_t map[256];
  DefaultMap() {
    // Characters without an entry map to 255; the pairs below fill in the rest.
    std::memset(map, 255, sizeof map);
    for (const auto& e : kDefaultConditions) map[e[0]] = e[1];
  }
};
const DefaultMap kDefaultMap;

uint8_t* NewConditionMap(uint32_t exchange) {
  uint8_t* m = ZeroN<uint8_t>(256);
  if (!m) return nullptr;
  std::memcpy(m, kDefaultMap.map, 256);
  // Exchanges 1, 12 and 13, and exchange 4, change a few entries of the default.
  if (exchange == 1 || exchange == 12 || exchange == 13) {
    m[uint8_t('B')] = 10;
    m[uint8_t('W')] = 4;
  }
  if (exchange == 4) m[uint8_t('K')] = 14;
  return m;
}

QvListedExchange* MakeListed(QvSOD* s, uint32_t index) {
  QvListedExchange* lx = QvListed(s, index);
  if (lx) return lx;
  lx = ZeroN<QvListedExchange>();
  if (!lx) return nullptr;
  lx->index = uint16_t(index);
  switch (index) {
    // These exchanges get a private map. All others share the session's default map, made once on
    // first need. Teardown therefore frees a map only when it differs from the shared one.
    case 1: case 12: case 13: case 3: case 4: case 7: case 60:
      lx->conditionMap = NewConditionMap(index);
      break;
    default:
      if (!s->defaultConditionMap) s->defaultConditionMap = NewConditionMap(0);
      lx->conditionMap = static_cast<uint8_t*>(s->defaultConditionMap);
      break;
  }
  // A failed map allocation leaves the exchange unmade, so the next call starts again from
  // scratch.
  if (!lx->conditionMap) {
    Free(lx);
    return nullptr;
  }
  s->listedExchanges[index] = lx;
  return lx;
}

// ---- states ------------------------------------------------------------------------------------

void FreeBooks(QvMMBook*& head) {
  // Frees every book with its entry array and leaves the list head null.
  for (QvMMBook* b = head; b;) {
    QvMMBook* next = b->next;
    Free(b->entries);
    Free(b);
    b = next;
  }
  head = nullptr;
}

bool IsEmbedded(const QvExgQuoteState* st, const QvOptionContract* c) {
  // The embedded state lies inside the contract record itself. It is never freed and must not be
  // handed to an older block.
  return c && st == &c->embedded.head;
}

QvExgQuoteState* CopyOneEntry(const QvEmbeddedQuoteState& e) {
  // Copies a contract's embedded one-entry state into a heap state. An older block can then own it
  // after the embedded space is reused.
  QvExgQuoteState* st = static_cast<QvExgQuoteState*>(Zero(QvExgQuoteStateSize(1)));
  if (st) std::memcpy(static_cast<void*>(st), &e, sizeof e);
  return st;
}

void EmptyEmbedded(QvOptionContract* c) {
  std::memset(static_cast<void*>(&c->embedded), 0, sizeof c->embedded);
  // priceType 8 makes the emptied embedded entry read as empty.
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

// Session slot and parameters of each atom table (the session keeps the field-name set in 0).
struct AtomParams {
  // slot is the session hash-table slot and buckets the bucket count. first is a bucket's first
  // capacity, and growth its increment.
  uint32_t slot, buckets, first, growth;
};
constexpr AtomParams kAtomParams[3] = {
    {3, 47, 1, 1},      // underlying
    {2, 1009, 10, 5},   // series chain
    {1, 47, 5, 1},      // special settle
};

AtomTable* Atoms(QvSOD* s, uint32_t table, bool make) {
  // Only tables 0 to 2 exist. A table is made on first use when make is set; until then the result
  // is null.
  if (table > 2) return nullptr;
  const AtomParams& p = kAtomParams[table];
  AtomTable* t = static_cast<AtomTable*>(s->hashTables[p.slot]);
  if (t || !make) return t;
  t = ZeroN<AtomTable>();
  if (!t) return nullptr;
  t->buckets = ZeroN<AtomBucket>(p.buckets);
  // A failed bucket array frees the table, so no half-made table is kept.
  if (!t->buckets) {
    Free(t);
    return nullptr;
  }
  t->bucketCount = p.buckets;
  t->textOffset = uint32_t(offsetof(QvString, String));
  t->firstCapacity = p.first;
  t->growth = p.growth;
  s->hashTables[p.slot] = t;
  return t;
}

// A tagged string: kind word, then the QvString with its text.
QvString* NewTaggedString(uint32_t kind, const char* text, size_t length, uint32_t atom) {
  // The layout is a 4-byte kind word, then the QvString with its text and terminator. QvStringKind
  // reads the kind back from str - 4, and FreeTaggedString frees from that same start. The text is
  // copied as length bytes, not read up to a terminator.
  char* mem = static_cast<char*>(Zero(4 + offsetof(QvString, String) + length + 1));
  if (!mem) return nullptr;
  std::memcpy(mem, &kind, 4);
  QvString* str = reinterpret_cast<QvString*>(mem + 4);
  str->Atom = uint16_t(std::min<uint32_t>(atom, QvATOM_MAX_16BIT));
  std::memcpy(str->String, text, length);
  str->String[length] = '\0';
  return str;
}
void FreeTaggedString(QvString* str) {
  if (str) Free(reinterpret_cast<char*>(str) - 4);
}

void FreeAtoms(QvSOD* s) {
  for (const AtomParams& p : kAtomParams) {
    AtomTable* t = static_cast<AtomTable*>(s->hashTables[p.slot]);
    if (!t) continue;
    for (uint32_t b = 0; b < t->bucketCount; ++b) {
      AtomBucket& bk = t->buckets[b];
      for (uint32_t i = 0; i < bk.used; ++i) FreeTaggedString(bk.items[i]);
      Free(bk.items);
    }
    Free(t->buckets);
    Free(t);
    s->hashTables[p.slot] = nullptr;
  }
}

// ---- option headers ------------------------------------------------------------------------------

bool HeaderMatches(const QvOptionHdr* h, uint32_t expiration, int32_t estimate) {
  // A header that has taken a strike never matches again, so it is not reused for a new contract.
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
  uint32_t slots;   // a power of two
  uint32_t used;
  HeaderSlot slot[1];
};

uint32_t HeaderHash(uint32_t expiration, int32_t estimate) {
  // Expiration in the high half and estimate in the low half are mixed down to 32 bits for
  // probing.
  uint64_t x = (uint64_t(expiration) << 32) ^ uint32_t(estimate);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return uint32_t(x);
}

HeaderIndex* NewHeaderIndex(uint32_t slots) {
  HeaderIndex* ix = static_cast<HeaderIndex*>(Zero(offsetof(HeaderIndex, slot) + sizeof(HeaderSlot) * slots));
  if (ix) ix->slots = slots;
  return ix;
}

// The slot of (expiration, estimate): the one holding the pair, else the empty one to fill.
HeaderSlot* HeaderSlotOf(HeaderIndex* ix, uint32_t expiration, int32_t estimate) {
  const uint32_t mask = ix->slots - 1;
  for (uint32_t i = HeaderHash(expiration, estimate) & mask;; i = (i + 1) & mask) {
    HeaderSlot& e = ix->slot[i];
    // Linear probing: the first slot holding the pair, or else the first empty one, ends the walk.
    if (e.header == 0 || (e.expiration == expiration && e.estimate == estimate)) return &e;
  }
}

// Makes room for one more pair (the index stays at most half full). False when out of memory.
bool HeaderIndexRoom(QvSOD* s) {
  HeaderIndex* ix = static_cast<HeaderIndex*>(s->optionHeaderIndex);
  // Keeps the index at most half full. At 1024 slots, used 511 leaves room for one more (512 * 2 =
  // 1024), while used 512 doubles the index. Entries are reinserted by their pair, and header
  // positions stay unchanged.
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

const QvCategoryField* Field(const YarmicMessage* msg, uint32_t k, uint8_t type) {
  // Only category messages have fields. Field k must exist, be set and have the asked type;
  // otherwise the result is null.
  if (!msg || msg->MessageType != QvMSG_CATEGORY) return nullptr;
  const YarmicCategory& c = msg->coreData.Category;
  if (!c.pqvFields || k >= c.NFields) return nullptr;
  const QvCategoryField* f = &c.pqvFields[k];
  return f->Set && f->FieldType == type ? f : nullptr;
}
// A 32-bit value of a set field: 32-bit, string index / map (the string id), date (its day).
bool Value32(const YarmicMessage* msg, uint32_t k, uint32_t* out) {
  if (const QvCategoryField* f = Field(msg, k, QvCFT_32BIT)) {
    *out = uint32_t(f->data.i32Bit);
    return true;
  }
  // For string index and string map fields, the string id is the value.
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
bool Price7(const YarmicMessage* msg, uint32_t k, int32_t* out) {
  const QvCategoryField* f = Field(msg, k, QvCFT_PRICE);
  if (!f) return false;
  *out = PriceConvert(f->data.qvPrice.Price, f->data.qvPrice.PriceType, 7);
  return true;
}
const char* Text(const YarmicMessage* msg, uint32_t k) {
  const QvCategoryField* f = Field(msg, k, QvCFT_STRINGZ);
  // Null means the field is absent. A set field with no text reads as "", so callers can tell
  // empty from missing.
  return f ? (f->data.StringZ ? f->data.StringZ : "") : nullptr;
}

// ---- teardown helpers ------------------------------------------------------------------------

void ReleaseContracts(QvSOD* s, QvOptionRoot* root) {
  QvSlots<QvOptionContract>& t = root->contracts;
  // The session state of every made slot is released. Overflow records were allocated one by one
  // and are freed here; array records go with the array.
  for (uint32_t k = 0; k < t.total; ++k) {
    QvOptionContract* c = SlotAt(t, k);
    if (!c) continue;
    ReleaseSessionState(s, &c->block, true, c);
    if (k >= t.contiguous) Free(c);
  }
  Free(t.array);
  Free(t.overflow);
  // The zeroed table starts over with a first array at the next EnsureSlot.
  std::memset(static_cast<void*>(&t), 0, sizeof t);
}

void ReleaseListed(QvSOD* s, QvListedExchange* lx) {
  QvSlots<QvSymbolRecord>& st = lx->symbols;
  for (uint32_t k = 0; k < st.total; ++k) {
    QvSymbolRecord* r = SlotAt(st, k);
    if (!r) continue;
    ReleaseSessionState(s, &r->block, true, nullptr);
    if (k >= st.contiguous) Free(r);
  }
  Free(st.array);
  Free(st.overflow);
  std::memset(static_cast<void*>(&st), 0, sizeof st);
  // The name index names symbol slots, so it goes with them. Clearing noNameIndex lets a later
  // index be built again.
  Free(lx->nameIndex);
  lx->nameIndex = nullptr;
  lx->noNameIndex = 0;
  QvSlots<QvOptionRoot>& rt = lx->roots;
  for (uint32_t k = 0; k < rt.total; ++k) {
    QvOptionRoot* r = SlotAt(rt, k);
    if (!r) continue;
    ReleaseContracts(s, r);
    if (k >= rt.contiguous) Free(r);
  }
  Free(rt.array);
  Free(rt.overflow);
  std::memset(static_cast<void*>(&rt), 0, sizeof rt);
  // Scratch records are separate allocations outside the tables and are freed whole.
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
    for (uint32_t k = 0; k < lx->symbols.total; ++k) {
      QvSymbolRecord* r = SlotAt(lx->symbols, k);
      // Only used records are visited; scratch records lie outside the tables and are skipped.
      if (Used(r)) f(&r->block, static_cast<QvOptionContract*>(nullptr));
    }
    for (uint32_t k = 0; k < lx->roots.total; ++k) {
      QvOptionRoot* root = SlotAt(lx->roots, k);
      if (!Used(root)) continue;
      for (uint32_t j = 0; j < root->contracts.total; ++j) {
        QvOptionContract* c = SlotAt(root->contracts, j);
        if (Used(c)) f(&c->block, c);
      }
    }
  }
}

}  // namespace

// =============================================================================================
// States

QvExgQuoteState* QvNewExgQuoteState(uint32_t count) {
  // The uint8_t count field holds at most 255 entries.
  if (count > 255) count = 255;
  QvExgQuoteState* st = static_cast<QvExgQuoteState*>(Zero(QvExgQuoteStateSize(count)));
  if (!st) return nullptr;
  st->count = uint8_t(count);
  QvQuoteEntry* e = QvQuoteEntries(st);
  for (uint32_t i = 0; i < count; ++i) e[i].priceType = 8;
  return st;
}

bool QvExgQuoteStateEmpty(const QvExgQuoteState* st) {
  if (!st) return true;
  const QvQuoteEntry* e = QvQuoteEntries(st);
  for (uint32_t i = 0; i < st->count; ++i) {
    // Any nonzero price or size, or a priceType other than the initial 8, makes the state
    // non-empty.
    if (e[i].askPrice || e[i].bidPrice || e[i].askSize || e[i].bidSize || e[i].priceType != 8) return false;
  }
  return true;
}

QvMMBook* QvEnsureMMBook(QvMMBook** head, uint8_t exg) {
  // A book is found by walking the list for its reporting exchange.
  for (QvMMBook* b = *head; b; b = b->next)
    if (b->reportingExg == exg) return b;
  QvMMBook* b = ZeroN<QvMMBook>();
  if (!b) return nullptr;
  b->reportingExg = exg;
  b->next = *head;
  *head = b;
  return b;
}

bool QvGrowMMBook(QvMMBook* book, uint32_t size) {
  if (size > QV_MM_BOOK_LIMIT) size = QV_MM_BOOK_LIMIT;
  // A size within the current count changes nothing and succeeds.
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

// =============================================================================================
// Kinds

uint32_t QvStringKind(const QvString* str) {
  if (!str) return QvKIND_NONE;
  uint32_t tag = 0;
  // The tag is copied with memcpy, so the 4 bytes need no alignment.
  std::memcpy(&tag, reinterpret_cast<const char*>(str) - 4, 4);
  switch (tag) {
    case QvKIND_SYMBOL: case QvKIND_ROOT: case QvKIND_CONTRACT: case QvKIND_ATOM: case QvKIND_ATAT:
      return tag;
    default:
      return QvKIND_NONE;
  }
}

QvSessionBlock* QvRecordOfString(const QvString* str, uint32_t* kind) {
  const uint32_t k = QvStringKind(str);
  if (kind) *kind = k;
  char* p = const_cast<char*>(reinterpret_cast<const char*>(str));
  // Only symbols and contracts map to a session block. For other kinds the kind is still reported
  // through the out parameter.
  if (k == QvKIND_SYMBOL) return &reinterpret_cast<QvSymbolRecord*>(p - offsetof(QvSymbolRecord, name))->block;
  if (k == QvKIND_CONTRACT) return &reinterpret_cast<QvOptionContract*>(p - offsetof(QvOptionContract, code))->block;
  return nullptr;
}

// =============================================================================================
// Lookups

uint32_t QvCapacityOf(uint32_t exchange) { return exchange <= 71 ? kCapacity[exchange] : 8192; }
const uint8_t* QvDefaultConditionMap() { return kDefaultMap.map; }
uint8_t QvConditionOf(const QvListedExchange* lx, uint8_t c) {
  return lx && lx->conditionMap ? lx->conditionMap[c] : kDefaultMap.map[c];
}

QvListedExchange* GetListedExchange(QvSOD* s, uint32_t index) {
  if (index >= QvSOD_LISTED_EXCHANGES) {
    const uint64_t v[2] = {index, QvSOD_LISTED_EXCHANGES};
    // Both values, the index and the limit, go with the frame failure.
    QvFrameFail(QV_ERR_LISTED_EXCHANGE, 2, v);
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
  if (QvSymbolRecord* r = QvUsedSymbol(lx, idx)) return r;
  if (idx >= QV_INDEX_LIMIT) {
    // One value, the out-of-range index, goes with the error.
    RaiseResumable(QV_ERR_UNKNOWN_SYMBOL, 1, idx);
    if (!lx->scratchSymbol) {
      lx->scratchSymbol = ZeroN<QvSymbolRecord>();
      if (!lx->scratchSymbol) return nullptr;
      InitSymbol(lx->scratchSymbol, idx, "x@");
      // The scratch record is made once per exchange and then shared by every index past the
      // limit.
      lx->scratchSymbol->inUse = QV_SCRATCH;
    }
    return lx->scratchSymbol;
  }
  const uint32_t rep = ctx->reportingExchange;
  const uint32_t ch = ctx->channelId;
  // Placeholders made for these market-maker messages raise no error here; every other unknown
  // index below the limit does.
  const bool silent = ctx->marketMakerIndex != 0 &&
                      ((ch == 7 && rep >= 26 && rep <= 28) ||
                       (ch == 8 && lx->index >= 5 && lx->index <= 9 && ((rep >= 12 && rep <= 15) || rep == 1)));
  if (!silent) RaiseResumable(QV_ERR_UNKNOWN_SYMBOL, 1, idx);
  if (!EnsureSymbolSlot(lx, idx)) return nullptr;
  QvSymbolRecord* r = MakeSlot(lx->symbols, idx);
  if (!r) return nullptr;
  char name[24];
  // For example, index 7 gives the placeholder name "x@7".
  std::snprintf(name, sizeof name, "x@%u", idx);
  InitSymbol(r, idx, name);
  NoteName(lx, idx);
  return r;
}

QvOptionRoot* FindRoot(ChannelContext* ctx, QvListedExchange* lx) {
  if (!lx) return nullptr;
  const uint32_t idx = ctx->symbolIndex;
  if (QvOptionRoot* r = QvUsedRoot(lx, idx)) return r;
  // Two values go with the error: the symbol index and the option index.
  RaiseResumable(QV_ERR_UNKNOWN_OPTION, 2, idx, ctx->optionIndex);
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
  // Contracts under a scratch root skip both the lookup and the error and go to the scratch
  // contract.
  const bool scratchRoot = QvIsScratch(root);
  if (!scratchRoot) {
    if (QvOptionContract* c = QvUsedContract(root, opt)) return c;
    RaiseResumable(QV_ERR_UNKNOWN_OPTION, 2, ctx->symbolIndex, opt);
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
  // The slot's leftover session state is freed before InitContract zeroes it. The placeholder code
  // is "@@", with zero expiration and strike.
  ReleaseSessionState(s, &c->block, true, c);
  InitContract(s, c, opt, '@', '@', 0, 0);
  return c;
}

QvOptionHdr* QvRootLevelHeader(QvSOD* s, QvOptionRoot* root) {
  QvOptionHdr* h = QvOptionHeaderAt(s, 1);
  // The header is returned even without a root, so the caller still gets entry 1.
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
  // The contract's code serves as the date-and-strike string. Root fields are copied only when a
  // root is given.
  h->pqvsDateAndStrike = QvNameOf(c);
  if (root) {
    h->pqvsUnderlying = root->underlying;
    h->pqvsSeriesChain = root->seriesChain;
    h->pqvsSpecialSettle = root->specialSettle;
    h->exgUnderlying = root->underlyingExchange;
    h->contractUnit = root->contractUnit;
    h->expirationCycle = root->expirationCycle;
  }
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
  // All slots are walked only when the exchange keeps no name index.
  if (ForEachNamed(lx, name, [&first](uint32_t k) { first = std::min(first, k); }))
    return first == kNotFound ? nullptr : SlotAt(lx->symbols, first);
  for (uint32_t k = 0; k < lx->symbols.total; ++k) {
    QvSymbolRecord* r = SlotAt(lx->symbols, k);
    if (Used(r) && SameName(r->name, name)) return r;
  }
  return nullptr;
}

// =============================================================================================
// Definitions

QvSymbolRecord* DefineSymbol(QvSOD*, QvListedExchange* lx, uint32_t index, const char* name) {
  if (!lx || index >= QV_INDEX_LIMIT) return nullptr;
  if (!name) name = "";
  QvSlots<QvSymbolRecord>& t = lx->symbols;
  // Without pending marks, an existing used record wins regardless of its name; only an empty slot
  // takes the new name.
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
  // A same-named used record at the index is the normal resync case, and its mark is simply taken.
  if (QvSymbolRecord* r = QvUsedSymbol(lx, index); r && SameName(r->name, name)) {
    TakeMark(r, lx);
    return r;
  }
  uint32_t j = kNotFound;
  // The lambda keeps the candidate of lowest SearchRank other than the index itself. The choice
  // therefore does not depend on the order of the name index's probe.
  if (!ForEachNamed(lx, name, [&](uint32_t k) {
        if (k != index && (j == kNotFound || SearchRank(index, k) < SearchRank(index, j))) j = k;
      }))
    j = SearchMatch(t, index, [&](const QvSymbolRecord* r) { return SameName(r->name, name); });
  if (!EnsureSymbolSlot(lx, index)) return nullptr;
  QvSymbolRecord* at = MakeSlot(t, index);
  if (!at) return nullptr;
  if (j != kNotFound) {
    QvSymbolRecord* found = SlotAt(t, j);
    // swapped records whether slot j now holds the former occupant of the index; only then does
    // slot j need noting again.
    const bool swapped = Used(at);
    if (swapped) SwapRecords(at, found);
    else MoveRecord(at, found);
    NoteName(lx, index);
    if (swapped) NoteName(lx, j);
    TakeMark(at, lx);
    return at;
  }
  if (Used(at)) {
    // The occupant moves out to slot f, and its name is noted there.
    const uint32_t f = FirstFree(t, index, SymbolFirst(lx), SymbolStep(lx));
    if (f == UINT32_MAX) return nullptr;
    QvSymbolRecord* to = MakeSlot(t, f);
    at = MakeSlot(t, index);  // the table may have grown (the contiguous array stays in place)
    if (!to || !at) return nullptr;
    MoveRecord(to, at);
    NoteName(lx, f);
  }
  // No session or contract is passed, because symbol blocks have no embedded state.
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
      // Leftover contracts of an unused root slot are released before InitRoot zeroes it.
      ReleaseContracts(s, r);
      InitRoot(r, index, name);
    }
    return r;
  }
  if (QvOptionRoot* r = QvUsedRoot(lx, index); r && SameName(r->name, name)) {
    TakeMark(r, lx);
    return r;
  }
  // Roots have no name index, so the full SearchMatch walk runs.
  const uint32_t j = SearchMatch(t, index, [&](const QvOptionRoot* r) { return SameName(r->name, name); });
  if (!EnsureRootSlot(lx, index)) return nullptr;
  QvOptionRoot* at = MakeSlot(t, index);
  if (!at) return nullptr;
  if (j != kNotFound) {
    QvOptionRoot* found = SlotAt(t, j);
    if (Used(at)) {
      // A used root at the index trades places with the found one, contract tables included.
      SwapRecords(at, found);
    } else {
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
    // The free slot's leftover contracts are released, then the occupant moves there with its own
    // contract table.
    ReleaseContracts(s, to);
    MoveRecord(to, at);
  } else {
    // An unused slot's leftover contracts are released before it is reinitialised.
    ReleaseContracts(s, at);
  }
  InitRoot(at, index, name);
  return at;
}

QvOptionContract* DefineContract(QvSOD* s, QvListedExchange* lx, QvOptionRoot* root, uint32_t index, char month,
                                 char strikeLetter, uint32_t expiration, int32_t strike) {
  if (!lx || !root || index >= QV_INDEX_LIMIT) return nullptr;
  QvSlots<QvOptionContract>& t = root->contracts;
  // shared also decides whether InitContract looks up a shared header.
  const bool shared = s->formatVersion > QV_FORMAT_SHARED_HEADERS;
  // Contracts match on their two letters; on tapes with shared headers on the month letter (call
  // or put), the header's expiration and the contract's own strike.
  auto match = [&](const QvOptionContract* c) {
    if (c->code.String[0] != month) return false;
    if (!shared) return c->code.String[1] == strikeLetter;
    // On shared tapes the strike letter is ignored, and a contract without a header never matches.
    return c->header && c->header->qvExpirationDate.NDays == expiration && c->strike == strike;
  };
  auto fresh = [&](QvOptionContract* c) {
    ReleaseSessionState(s, &c->block, true, c);
    InitContract(s, c, index, month, strikeLetter, expiration, strike);
    // The result is null when no header could be had, and the slot then reads as unused.
    return c->header ? c : nullptr;
  };
  if (root->contractsPending == 0) {
    // With no marks on this root, a used contract at the index is returned as it is.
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
  // The lowest matching slot other than the index wins.
  for (uint32_t k = 0; k < t.total; ++k) {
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
      // A used occupant swaps with the found contract. An unused one has its state released before
      // it is overwritten.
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
    // The free slot's state is freed, then the occupant moves there, and MoveContract re-aims its
    // embedded pointer.
    ReleaseSessionState(s, &to->block, true, to);
    MoveContract(to, at);
  }
  // Slot index is then released and initialised through fresh.
  return fresh(at);
}

// =============================================================================================
// Sessions

QvSessionBlock* SwitchSession(QvSOD*, QvSessionBlock* record, uint32_t v, QvOptionContract* contract) {
  if (!record) return nullptr;
  const uint32_t k = record->key;
  // The head already serves v.
  if (k == v) return record;
  // A blank head (only the mark, if any) or a head keyed v plus the mark is taken over for v. The
  // store clears the mark.
  if ((k & ~QV_PENDING) == 0 || (k & ~QV_PENDING) == v) {
    record->key = v;  // the pending mark goes
    return record;
  }
  uint32_t hops = 0;
  // Looks for an older block keyed v. The walk stops after 2^20 hops, so a looping chain cannot
  // hang it.
  for (QvSessionBlock* b = record->older; b && hops < (1u << 20); b = b->older, ++hops) {
    if (b->key != v) continue;
    // This case applies when v sits in the block right behind the head and the two keys differ
    // only in their low 8 bits. The states are exchanged so the head, which the record embeds,
    // serves v. The older block keeps the head's old state, under the old key reduced to its mark
    // and low 8 bits.
    if (hops == 0 && (k ^ v) <= 255) {
      std::swap(record->books, b->books);
      std::swap(record->lastTrade, b->lastTrade);
      std::swap(record->quotes, b->quotes);
      record->key = v;
      b->key = k & (QV_PENDING | 0xFFu);
      if (contract) {
        // For a contract, an embedded state that moved to the older block is copied to the heap. A
        // one-entry heap state that reached the head is copied into the embedded space, and its
        // heap copy is freed.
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
    // Any other match is returned as it is, and the head keeps its key.
    return b;
  }
  // A new older block: first drop empty quote states of blocks older than v's date.
  const uint32_t vDate = v & ~0xFFu;
  hops = 0;
  // Before a block is added, blocks keyed below vDate drop quote states that are empty and not
  // embedded.
  for (QvSessionBlock* b = record; b && hops < (1u << 20); b = b->older, ++hops) {
    if (b->key < vDate && b->quotes && !IsEmbedded(b->quotes, contract) && QvExgQuoteStateEmpty(b->quotes)) {
      Free(b->quotes);
      b->quotes = nullptr;
    }
  }
  // The head stays in the record and takes v, while its states and key move into a new block
  // linked right behind it. For example, head(k) → B becomes head(v) → new(k) → B.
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
  // For a contract, the state moved off the head becomes a heap copy if it was embedded. The
  // embedded space is then emptied and becomes the head's quote state for v.
  if (contract) {
    if (IsEmbedded(nb->quotes, contract)) nb->quotes = CopyOneEntry(contract->embedded);
    EmptyEmbedded(contract);
    record->quotes = &contract->embedded.head;
  }
  return record;
}

void ReleaseSessionState(QvSOD*, QvSessionBlock* block, bool freeChain, QvOptionContract* contract) {
  if (!block) return;
  // The head block lives inside its record and is never freed itself. Only its books, non-embedded
  // quotes and last trade are freed.
  FreeBooks(block->books);
  if (!IsEmbedded(block->quotes, contract)) Free(block->quotes);
  block->quotes = nullptr;
  Free(block->lastTrade);
  block->lastTrade = nullptr;
  if (!freeChain) return;
  uint32_t hops = 0;
  // With freeChain, every older block is freed as well, at most 2^20 of them, and the head's link
  // is cleared.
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

// =============================================================================================
// Option headers

QvOptionHdr* FindOptionHeader(QvSOD* s, uint32_t expiration, int32_t estimate) {
  if (!s->optionTable || s->optionInUse < 2) return nullptr;
  // Room is made before the slot is taken. Growing the index moves its slots, so a slot pointer
  // taken earlier would not stay valid.
  if (!HeaderIndexRoom(s)) return nullptr;
  HeaderIndex* ix = static_cast<HeaderIndex*>(s->optionHeaderIndex);
  HeaderSlot* slot = HeaderSlotOf(ix, expiration, estimate);
  // The remembered header is checked against the table size. It is also rechecked with
  // HeaderMatches, since it may have taken a strike in the meantime.
  if (slot->header != 0 && slot->header - 1 < s->optionInUse) {
    QvOptionHdr* h = static_cast<QvOptionHdr*>(s->optionTable[slot->header - 1]);
    if (h && HeaderMatches(h, expiration, estimate)) return h;
  }
  // Append a new header, growing the table when the count would reach the capacity.
  const uint32_t count = s->optionInUse;
  // The table grows when the next count would reach the slot count. With 10 slots and 9 in use, it
  // grows to 10 + QV_OPTION_HEADER_GROWTH slots before the tenth entry is appended.
  if (count + 1 >= s->optionSlots) {
    const uint32_t cap = s->optionSlots + QV_OPTION_HEADER_GROWTH;
    void** t = ZeroN<void*>(cap);
    if (!t) return nullptr;
    std::memcpy(static_cast<void*>(t), s->optionTable, sizeof(void*) * count);
    Free(s->optionTable);
    s->optionTable = t;
    s->optionSlots = cap;
  }
  QvOptionHdr* h = ZeroN<QvOptionHdr>();
  if (!h) return nullptr;
  h->strikePriceEst = estimate;
  // An expiration of 0 leaves the date fields zero.
  if (expiration != 0) {
    NDaysToDate(expiration, &h->qvExpirationDate);
    h->qvExpirationDate.NDays = expiration;
  }
  s->optionTable[count] = h;
  s->optionInUse = count + 1;
  // The pair's slot then names the new header. used grows only when the slot was empty, not when a
  // stale header is replaced.
  if (slot->header == 0) ++ix->used;
  slot->expiration = expiration;
  slot->estimate = estimate;
  slot->header = count + 1;
  return h;
}

void ApplyContractCategory(QvSOD* s, QvOptionContract* c, QvOptionHdr* header, const YarmicMessage* msg) {
  if (!c || !c->header) return;
  const QvOptionHdr* h = c->header;
  // Fields 0 (expiration), 1 (strike) and 2 (estimate) each override the current value only when
  // set; unset fields keep it.
  uint32_t expiration = h->qvExpirationDate.NDays;
  int32_t strike = c->strike;
  int32_t estimate = h->strikePriceEst;
  Value32(msg, 0, &expiration);
  Price7(msg, 1, &strike);
  Price7(msg, 2, &estimate);
  // A changed triple moves the contract to the header of (expiration, estimate). If no header can
  // be had, the old header stays, while the strike is stored anyway.
  if (expiration != h->qvExpirationDate.NDays || strike != c->strike || estimate != h->strikePriceEst) {
    if (QvOptionHdr* nh = FindOptionHeader(s, expiration, estimate)) c->header = nh;
  }
  c->strike = strike;
  uint32_t v = 0;
  if (Value32(msg, 3, &v)) {
    // Fields 3 and 4 are cut to 8 bits and mirrored into the given header when there is one.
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
    // The root keeps only the low 8 bits, so 300 is stored as 44.
    root->underlyingExchange = uint8_t(v);
    if (header) header->exgUnderlying = uint16_t(root->underlyingExchange);
  }
  const QvCategoryField* ref = Field(msg, 2, QvCFT_QvSTRING);
  QvString* underlying = ref ? ref->data.pqvString : nullptr;
  // A ready string reference in field 2 wins. Otherwise the text of field 0 names a symbol on that
  // exchange, whose name string is then shared. Failing that, the text becomes an underlying atom.
  if (!underlying) {
    if (const char* text = Text(msg, 0)) {
      if (QvSymbolRecord* r = FindSymbolByName(s, text, exchange)) underlying = QvNameOf(r);
      else underlying = InternString(s, QvATOMS_UNDERLYING, text);
    }
  }
  if (underlying) {
    root->underlying = underlying;
    if (header) header->pqvsUnderlying = underlying;
  }
  if (const char* text = Text(msg, 4)) {
    // Empty text clears the special settle; non-empty text is interned.
    root->specialSettle = *text ? InternString(s, QvATOMS_SPECIAL_SETTLE, text) : nullptr;
    if (header) header->pqvsSpecialSettle = root->specialSettle;
  }
  if (const char* text = Text(msg, 3)) {
    root->seriesChain = InternString(s, QvATOMS_SERIES_CHAIN, text);
    if (header) header->pqvsSeriesChain = root->seriesChain;
  }
  if (Value32(msg, 5, &v)) {
    // A zero unit falls back on 100.
    root->contractUnit = uint16_t(v ? v : 100);
    if (header) header->contractUnit = root->contractUnit;
  }
  if (Value32(msg, 7, &v)) {
    root->expirationCycle = uint8_t(v);
    if (header) header->expirationCycle = root->expirationCycle;
  }
  // Field 8 is taken only while no mask is set. When the count is still 0, it becomes the number
  // of set bits, so 0b1011 gives 3.
  if (Value32(msg, 8, &v) && root->strikeCodeMask == 0) {
    root->strikeCodeMask = v;
    if (root->strikeCodeCount == 0) root->strikeCodeCount = uint8_t(__builtin_popcount(v));
  }
}

// =============================================================================================
// Interning

uint32_t QvAtomHash(const char* text) {
  uint32_t h = 0;
  // Each byte adds as a signed char: "AB" gives 65, then 65 * 33 + 66 = 2211. Bytes above 127 add
  // negative values.
  for (const char* p = text; *p; ++p) h = h * 33u + uint32_t(int32_t(static_cast<signed char>(*p)));
  return h;
}

QvString* InternString(QvSOD* s, uint32_t table, const char* text) {
  if (!text) return nullptr;
  AtomTable* t = Atoms(s, table, true);
  if (!t) return nullptr;
  // The text is cut to QV_TEXT_LIMIT_ATOMS characters before hashing and comparing, so the cut
  // text is what is stored.
  const size_t length = strnlen(text, QV_TEXT_LIMIT_ATOMS);
  char cut[QV_TEXT_LIMIT_ATOMS + 1];
  std::memcpy(cut, text, length);
  cut[length] = '\0';
  // The bucket is the hash modulo the table's bucket count, followed by a linear search for equal
  // text.
  AtomBucket& b = t->buckets[QvAtomHash(cut) % t->bucketCount];
  for (uint32_t i = 0; i < b.used; ++i)
    if (std::strcmp(b.items[i]->String, cut) == 0) return b.items[i];
  if (b.used == b.capacity) {
    // A full bucket grows from firstCapacity by growth, giving 10, 15, 20 items for the
    // series-chain table. The old pointers are copied and the old array freed.
    const uint32_t cap = b.capacity ? b.capacity + t->growth : t->firstCapacity;
    QvString** items = ZeroN<QvString*>(cap);
    if (!items) return nullptr;
    if (b.items) {
      std::memcpy(static_cast<void*>(items), b.items, sizeof(QvString*) * b.used);
      Free(b.items);
    }
    b.items = items;
    b.capacity = cap;
  }
  // Atoms number from 1, in the order texts are first interned in this table.
  QvString* str = NewTaggedString(QvKIND_ATOM, cut, length, t->entries + 1);
  if (!str) return nullptr;
  b.items[b.used++] = str;
  ++t->entries;
  return str;
}

QvString* QvAtAt(QvSOD* s) {
  // Made once per session on first use, with atom 0, and kept until full teardown.
  if (!s->atAt) s->atAt = NewTaggedString(QvKIND_ATAT, "@@", 2, 0);
  return s->atAt;
}

// =============================================================================================
// Synchronisation, counts, teardown

void QvMarkAllSymbolRecords(QvSOD* s) {
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    QvListedExchange* lx = QvListed(s, e);
    if (!lx) continue;
    uint32_t n = 0;
    // Every used symbol gets the QV_PENDING bit in its key. symbolsPending becomes their count,
    // which DefineSymbol's resync path counts down.
    for (uint32_t k = 0; k < lx->symbols.total; ++k) {
      QvSymbolRecord* r = SlotAt(lx->symbols, k);
      if (!Used(r)) continue;
      r->block.key |= QV_PENDING;
      ++n;
    }
    lx->symbolsPending = n;
    uint32_t roots = 0;
    for (uint32_t k = 0; k < lx->roots.total; ++k) {
      QvOptionRoot* root = SlotAt(lx->roots, k);
      if (!Used(root)) continue;
      root->pending = 1;
      ++roots;
      uint32_t c = 0;
      // The contracts of each used root are marked the same way.
      for (uint32_t j = 0; j < root->contracts.total; ++j) {
        QvOptionContract* oc = SlotAt(root->contracts, j);
        if (!Used(oc)) continue;
        oc->block.key |= QV_PENDING;
        ++c;
      }
      // The count is capped at 0x7FFF with bit 0x8000 set. Three marked contracts give 0x8003, and
      // a root with no contracts still gets 0x8000.
      root->contractsPending = std::min<uint32_t>(c, 0x7FFF) | 0x8000;
    }
    lx->rootsPending = roots;
  }
}

void QvResetSymbolRecordStates(QvSOD* s, uint32_t flags) {
  ForEachRecord(s, [flags](QvSessionBlock* record, QvOptionContract*) {
    uint32_t hops = 0;
    // Every block of each chain is reset, at most 2^20 per record. Flag 4 clears book quotes and
    // bid ticks, flag 2 exchange quotes and best exchanges, and flag 8 last trades.
    for (QvSessionBlock* b = record; b && hops < (1u << 20); b = b->older, ++hops) {
      if (flags & 4) {
        for (QvMMBook* book = b->books; book; book = book->next) {
          book->bidTick = 0;
          for (uint32_t i = 0; i < book->count; ++i) std::memset(&book->entries[i].quote, 0, sizeof(QvQuoteEntry));
        }
      }
      // Quote states with no entries are left alone.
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
  // The exchange is made when missing. Returns one of four counters for the caller to read or set.
  // The hint counters feed SymbolFirst and RootFirst when first arrays are sized.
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
    // Without full, each exchange keeps its record and condition map, with empty tables. With
    // full, the record and map go as well.
    if (full) {
      // The shared default map is freed once, below, not through each exchange.
      if (lx->conditionMap != s->defaultConditionMap) Free(lx->conditionMap);
      Free(lx);
      s->listedExchanges[e] = nullptr;
    }
  }
  if (!full) return;
  Free(s->defaultConditionMap);
  s->defaultConditionMap = nullptr;
  FreeAtoms(s);
  // Only a string carrying the ATAT tag is freed as the @@ string.
  if (s->atAt && QvStringKind(s->atAt) == QvKIND_ATAT) {
    FreeTaggedString(s->atAt);
    s->atAt = nullptr;
  }
  Free(s->symbolChange);
  s->symbolChange = nullptr;
  Free(s->optionHeaderIndex);
  s->optionHeaderIndex = nullptr;
}

// =============================================================================================
// Relocation

namespace {

// Passes each pointer of the block chain to the relocator with the size of what it points at.
// Chains longer than 2^20 blocks or 4096 books fail.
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
    // Once the header has moved, its count gives the full size, and the whole state with its
    // entries is checked with r.Inside.
    if (b->quotes && !r.Inside(b->quotes, QvExgQuoteStateSize(b->quotes->count))) {
      r.Fail();
      return false;
    }
    if (!r.Move(b->older, sizeof(QvSessionBlock))) return false;
  }
  return true;
}

template <class R, class F>
bool MoveSlots(QvRelocator& r, QvSlots<R>& t, F each) {
  // Counts are checked through r.Count before they size anything. Both pointers are then moved,
  // and each must exist whenever its part of the table is non-empty.
  if (!r.Count(t.contiguous, t.total) || !r.Count(t.total, QV_INDEX_LIMIT)) return false;
  if (!r.Move(t.array, sizeof(R) * uint64_t(t.contiguous))) return false;
  if (!r.Move(t.overflow, sizeof(R*) * uint64_t(t.total - t.contiguous))) return false;
  if ((t.total > t.contiguous && !t.overflow) || (t.contiguous && !t.array)) {
    r.Fail();
    return false;
  }
  for (uint32_t k = 0; k < t.total; ++k) {
    R* rec = nullptr;
    if (k < t.contiguous) {
      rec = &t.array[k];
    } else {
      R*& p = t.overflow[k - t.contiguous];
      // Each overflow record is moved separately; null entries are slots never made and are
      // skipped.
      if (!r.Move(p, sizeof(R))) return false;
      rec = p;
    }
    if (rec && !each(rec)) return false;
  }
  return true;
}

bool MoveString(QvRelocator& r, QvString*& str) {
  if (!r.Move(str, sizeof(QvString))) return false;
  if (!str) return true;
  // The text is walked byte by byte, each byte checked with r.Inside, until its terminator.
  for (const char* p = str->String;; ++p) {
    if (!r.Inside(p, 1)) {
      r.Fail();
      return false;
    }
    if (*p == '\0') return true;
  }
}

bool MoveContract(QvRelocator& r, QvOptionContract* c) {
  // A contract moves its block chain and its header pointer.
  return MoveBlock(r, &c->block) && r.Move(c->header, sizeof(QvOptionHdr));
}
bool MoveRoot(QvRelocator& r, QvOptionRoot* root) {
  if (!MoveString(r, root->underlying) || !MoveString(r, root->seriesChain) || !MoveString(r, root->specialSettle))
    return false;
  // A root moves its three strings, then its contract table with each contract.
  return MoveSlots(r, root->contracts, [&r](QvOptionContract* c) { return MoveContract(r, c); });
}

}  // namespace

bool QvSymbolsRelocate(QvSOD* s, QvRelocator& r) {
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    QvListedExchange* lx = QvListed(s, e);
    if (!lx) continue;
    // The exchange record is checked and its 256-byte condition map moved. The shared default map
    // is reached through each exchange's pointer.
    if (!r.Holds<QvListedExchange>(lx) || !r.Move(lx->conditionMap, 256)) {
      r.Fail();
      return false;
    }
    if (!MoveSlots(r, lx->symbols, [&r](QvSymbolRecord* rec) { return MoveBlock(r, &rec->block); })) return false;
    if (lx->nameIndex) {
      if (!r.MoveAs<NameIndex>(lx->nameIndex, offsetof(NameIndex, e))) return false;
      const NameIndex* ix = static_cast<const NameIndex*>(lx->nameIndex);
      // These are the invariants the index keeps: a power-of-two capacity and used below capacity.
      // The whole entry array is also checked with r.Inside before lookups probe it.
      if (ix->capacity == 0 || (ix->capacity & (ix->capacity - 1)) != 0 || ix->used >= ix->capacity ||
          !r.Inside(ix, offsetof(NameIndex, e) + sizeof(NameEntry) * uint64_t(ix->capacity))) {
        r.Fail();
        return false;
      }
    }
    if (!MoveSlots(r, lx->roots, [&r](QvOptionRoot* root) { return MoveRoot(r, root); })) return false;
    // Scratch records are first moved as whole records, then their contents are moved like those
    // of table records.
    if (!r.Move(lx->scratchSymbol, sizeof(QvSymbolRecord)) || !r.Move(lx->scratchRoot, sizeof(QvOptionRoot)) ||
        !r.Move(lx->scratchContract, sizeof(QvOptionContract)))
      return false;
    if (lx->scratchSymbol && !MoveBlock(r, &lx->scratchSymbol->block)) return false;
    if (lx->scratchRoot && !MoveRoot(r, lx->scratchRoot)) return false;
    if (lx->scratchContract && !MoveContract(r, lx->scratchContract)) return false;
  }
  for (const AtomParams& p : kAtomParams) {
    AtomTable* t = static_cast<AtomTable*>(s->hashTables[p.slot]);
    if (!t) continue;
    // A bucket count that differs from the table's parameters fails the move.
    if (!r.Holds<AtomTable>(t) || t->bucketCount != p.buckets || !r.Move(t->buckets, sizeof(AtomBucket) * p.buckets))
      return false;
    for (uint32_t b = 0; b < t->bucketCount; ++b) {
      AtomBucket& bk = t->buckets[b];
      // Each bucket's used count is checked against its capacity before its item array and strings
      // move.
      if (!r.Count(bk.used, bk.capacity) || !r.Move(bk.items, sizeof(QvString*) * uint64_t(bk.capacity))) return false;
      for (uint32_t i = 0; i < bk.used; ++i)
        if (!MoveString(r, bk.items[i])) return false;
    }
  }
  if (s->optionHeaderIndex) {
    if (!r.MoveAs<HeaderIndex>(s->optionHeaderIndex, offsetof(HeaderIndex, slot))) return false;
    const HeaderIndex* ix = static_cast<const HeaderIndex*>(s->optionHeaderIndex);
    // The header index is checked the same way as the name index.
    if (ix->slots == 0 || (ix->slots & (ix->slots - 1)) != 0 || ix->used >= ix->slots ||
        !r.Inside(ix, offsetof(HeaderIndex, slot) + sizeof(HeaderSlot) * uint64_t(ix->slots))) {
      r.Fail();
      return false;
    }
  }
  if (s->symbolChange) {
    // The symbol-change message is followed in memory by an option header. Both move together,
    // then each pointer inside them is moved.
    if (!r.MoveAs<YarmicMessage>(s->symbolChange, sizeof(YarmicMessage) + sizeof(QvOptionHdr))) return false;
    YarmicMessage* m = static_cast<YarmicMessage*>(s->symbolChange);
    QvOptionHdr* old = reinterpret_cast<QvOptionHdr*>(m + 1);
    r.Move(m->coreHeader.pqvStringSymbol, sizeof(QvString));
    r.Move(m->coreHeader.pqvOptionHdr, sizeof(QvOptionHdr));
    r.Move(m->coreData.SymbolChange.pqvsSymbolOld, sizeof(QvString));
    r.Move(m->coreData.SymbolChange.pqvOptionHdrOld, sizeof(QvOptionHdr));
    r.Move(m->pYarmic3Ext, sizeof(Yarmic3Ext));
    for (QvString** str : {&old->pqvsDateAndStrike, &old->pqvsUnderlying, &old->pqvsSeriesChain,
                           &old->pqvsSpecialSettle})
      r.Move(*str, sizeof(QvString));
  }
  // The relocator's state gives the result.
  return r.ok();
}

namespace {
// The symbol tables join the channel hooks when the library (or a program linking this unit) is
// loaded. Every unit that registers hooks fills only its own fields (QvGetChannelHooks, change,
// QvSetChannelHooks), so the order of registration does not matter.
const bool g_symbolHooksInstalled = (QvInstallSymbolHooks(), true);
}  // namespace
