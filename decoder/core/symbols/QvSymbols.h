// Symbol and option tables: the listed-exchange records with their symbol records, option roots
// and option contracts; the session blocks that carry each record's per-session state (and the
// chain of older sessions); the shared option headers; the interned underlying, series-chain and
// special-settle names; the trade-condition maps.
//
// The per-symbol state records that hang off a session block (market-maker books, last-trade
// state, exchange-quote state) are laid out here as well, because the tables create, pre-size,
// move, prune and release them; the message decoders (trades, quotes, market-maker quotes) fill
// them.
//
// Everything here is allocated from the run's heap (operator new) and is part of a saved state:
// records are plain data, every pointer they hold is listed in QvSymbolsRelocate (QvSymbols.cpp).
//
// Record kinds: every QvString the tables hand out is preceded by a 32-bit kind tag (QvKIND_*),
// outside the public layout. QvStringKind reads it; QvRecordOfString gives the symbol record or
// option contract behind a handed-out string, so that nothing has to guess the kind from the text.
//
// Pointer identity: renumbering (DefineSymbol / DefineRoot / DefineContract with records pending)
// exchanges record contents between slots; a contract's exchange-quote pointer to its own
// embedded state is re-aimed after every move. Callers must not keep a record pointer across a
// Define* call on the same table: resolve it again (QvSymbolAt / QvRootAt / QvContractAt).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/core/channel/QvSession.h"
#include "YarmicAPI.h"
#include "decoder/platform/QvErrorCodes.h"

struct ChannelContext;
struct QvCategoryDef;

// ---------------------------------------------------------------------------------------------
// Limits and constants.

constexpr uint32_t QV_SYMBOL_NAME = 64;         // symbol names: at most 63 characters
constexpr uint32_t QV_ROOT_NAME = 96;           // root names: at most 95 characters
constexpr uint32_t QV_DEFINE_NAME_LIMIT = 256;  // names read from a definition (cut to the field)
// Symbol and option indexes read from a tape are bounded before they size anything. Above the
// bound the record is a scratch record: decoded into, never delivered (QvIsScratch).
constexpr uint32_t QV_INDEX_LIMIT = 1u << 22;  // 4,194,304 slots per table
constexpr uint32_t QV_HINT_LIMIT = 1u << 22;   // capacity hints above it fall back to the table
constexpr uint32_t QV_OPTION_HEADER_CAPACITY = 32768;
constexpr uint32_t QV_OPTION_HEADER_GROWTH = 16384;
constexpr uint32_t QV_ROOT_LEVEL_OPTION = 1023;         // option index of a root-level category
constexpr uint32_t QV_PENDING = 0x80000000u;            // bit 31 of a session key: awaiting redefinition
constexpr uint32_t QV_FORMAT_SHARED_HEADERS = 0x10014;  // tapes above this format share headers
constexpr uint32_t QV_FORMAT_DEFINITION_LISTS = 0x10006;

// Kind tags in front of every QvString the tables hand out.
enum : uint32_t {
  QvKIND_NONE = 0,
  QvKIND_SYMBOL = 0x51564B01u,    // a symbol record's name
  QvKIND_ROOT = 0x51564B02u,      // an option root's name
  QvKIND_CONTRACT = 0x51564B03u,  // an option contract's date-and-strike code
  QvKIND_ATOM = 0x51564B04u,      // an entry of an atom table (underlying, series chain, settle)
  QvKIND_ATAT = 0x51564B05u,      // the session's "@@"
};

// ---------------------------------------------------------------------------------------------
// Per-symbol state records (filled by the message decoders).

// Quote entry (also the head of a market-maker entry). A new or claimed entry has PriceType 8.
struct QvQuoteEntry {
  int32_t askPrice;
  int32_t bidPrice;
  uint32_t askSize;
  uint32_t bidSize;
  uint8_t priceType;
  uint8_t condition;
  uint8_t reserved[2];
};
static_assert(sizeof(QvQuoteEntry) == 20, "quote entry");

// Exchange-quote state: this head, then the index bytes ((count & ~3) + 4 of them, absent when
// count is 0; each the reporting exchange that holds the entry, 0 = unused), then `count` entries.
// Use the helpers below for the variable part.
struct QvExgQuoteState {
  uint8_t bestBidExg;
  uint8_t bestAskExg;
  uint8_t bidTick;
  uint8_t count;
};
inline uint32_t QvQuoteIndexBytes(uint32_t count) { return count ? (count & ~3u) + 4 : 0; }
inline uint32_t QvExgQuoteStateSize(uint32_t count) {
  return uint32_t(sizeof(QvExgQuoteState)) + QvQuoteIndexBytes(count) + count * uint32_t(sizeof(QvQuoteEntry));
}
inline uint8_t* QvQuoteIndex(QvExgQuoteState* st) { return reinterpret_cast<uint8_t*>(st + 1); }
inline const uint8_t* QvQuoteIndex(const QvExgQuoteState* st) { return reinterpret_cast<const uint8_t*>(st + 1); }
inline QvQuoteEntry* QvQuoteEntries(QvExgQuoteState* st) {
  return reinterpret_cast<QvQuoteEntry*>(QvQuoteIndex(st) + QvQuoteIndexBytes(st->count));
}
inline const QvQuoteEntry* QvQuoteEntries(const QvExgQuoteState* st) {
  return reinterpret_cast<const QvQuoteEntry*>(QvQuoteIndex(st) + QvQuoteIndexBytes(st->count));
}
// The one-entry state a contract keeps inside its record (best-quote-only channels).
struct QvEmbeddedQuoteState {
  QvExgQuoteState head;
  uint8_t index[4];
  QvQuoteEntry entry;
};
static_assert(sizeof(QvEmbeddedQuoteState) == 28, "one-entry state layout");

// A new zero-filled exchange-quote state of `count` entries (0 to 255), every entry PriceType 8;
// null when out of memory.
QvExgQuoteState* QvNewExgQuoteState(uint32_t count);
// True when every entry holds nothing (prices and sizes 0, PriceType 8); a state of 0 entries is
// empty.
bool QvExgQuoteStateEmpty(const QvExgQuoteState* st);

// Market-maker book: one node per reporting exchange, a singly linked list per session block.
struct QvMMEntry {
  QvQuoteEntry quote;
  uint16_t marketMaker;  // index in defined-string table 1; 0 = free
  uint16_t typeWord;     // bits 0-1 market-maker type, bits 2-4 quote type
};
static_assert(sizeof(QvMMEntry) == 24, "market-maker entry");
constexpr uint32_t QV_MM_BOOK_LIMIT = 4096;  // entries of one node at most
struct QvMMBook {
  QvMMEntry* entries;
  uint8_t reportingExg;
  uint8_t bidTick;
  uint16_t count;
  uint32_t reserved;
  QvMMBook* next;
};
// The node of reporting exchange `exg` (made at the front when missing, with no entries); null
// when out of memory.
QvMMBook* QvEnsureMMBook(QvMMBook** head, uint8_t exg);
// Grows the node's entry array to exactly `size` entries (old entries kept, new ones zero with
// PriceType 8); sizes are capped at QV_MM_BOOK_LIMIT; never shrinks. False when out of memory.
bool QvGrowMMBook(QvMMBook* book, uint32_t size);

// Last-trade state. StatePriceType is 0 until the first price.
struct QvLastTradeState {
  uint64_t totalVolume;
  uint32_t tickVolume;
  uint32_t size;
  int32_t price;      // in tradePriceType
  int32_t threshold;  // in statePriceType from here on
  int32_t open;
  int32_t high;
  int32_t low;
  int32_t last;
  int32_t tick;
  int32_t reference;
  uint16_t flags;  // trade flags word
  uint16_t bboMatch;
  uint16_t regionMatch;
  uint8_t tradePriceType;
  uint8_t statePriceType;
};
// A zero-filled last-trade state; null when out of memory.
QvLastTradeState* QvNewLastTradeState();

// ---------------------------------------------------------------------------------------------
// Session blocks and records.

// The first part of every symbol record and option contract, and the element of the chain of
// older sessions. key = session value (day << 8 | session id); bit 31 marks a pending record.
struct QvSessionBlock {
  QvMMBook* books;
  QvLastTradeState* lastTrade;
  QvExgQuoteState* quotes;
  QvSessionBlock* older;
  uint32_t key;
  uint32_t reserved;
};

// QvString with room for its text (same layout as QvString: the text starts at offset 10).
template <uint32_t N>
struct QvStringN {
  int32_t UserData1;
  int32_t UserData2;
  uint16_t Atom;
  char String[N];
};
static_assert(offsetof(QvStringN<4>, String) == offsetof(QvString, String), "QvString layout");

struct QvSymbolRecord {
  QvSessionBlock block;
  uint32_t kind;                   // QvKIND_SYMBOL (in front of the name)
  QvStringN<QV_SYMBOL_NAME> name;  // Atom = index + 1 (at most 65535)
  uint8_t inUse;
};

struct QvOptionRoot;

struct QvOptionContract {
  QvSessionBlock block;
  QvOptionHdr* header;  // null: not used
  int32_t strike;       // price type 7
  uint8_t strikeAge;
  uint8_t strikeMatch;
  uint8_t reserved[2];
  uint32_t kind;                  // QvKIND_CONTRACT (in front of the code)
  QvStringN<4> code;              // month letter, strike letter; Atom = option index + 1
  QvEmbeddedQuoteState embedded;  // best-quote-only state
  uint8_t inUse;
};

// Slot table: slot k is array[k] while k < contiguous, else overflow[k - contiguous].
//
// reach: no slot at or above it was ever given a record (MakeSlot raises it), so its record reads
// as zero and its overflow pointer is null. The first array is sized for the day's capacity
// (hundreds of thousands of slots on the busiest exchanges) while a session may use a few: walks
// that look for used records (teardown, marks, searches, spins) stop at reach, never touching the
// untouched rest of the array.
template <class R>
struct QvSlots {
  uint32_t total;
  uint32_t contiguous;
  R* array;
  R** overflow;
  uint32_t reach;
};

struct QvOptionRoot {
  QvSlots<QvOptionContract> contracts;
  QvString* underlying;
  QvString* seriesChain;
  QvString* specialSettle;  // null when empty
  uint16_t contractUnit;    // 100 by default
  uint8_t underlyingExchange;
  uint8_t expirationCycle;
  uint8_t strikeCodeCount;
  uint8_t pending;  // awaiting redefinition (a synchronisation marked it)
  uint8_t reserved[2];
  uint32_t contractHint;
  uint32_t contractsPending;
  uint32_t strikeCodeMask;
  uint32_t kind;                 // QvKIND_ROOT (in front of the name)
  QvStringN<QV_ROOT_NAME> name;  // Atom = index + 1 (at most 65535)
  uint8_t inUse;
};

struct QvListedExchange {
  QvSlots<QvSymbolRecord> symbols;
  QvSlots<QvOptionRoot> roots;
  uint32_t symbolsAtSpin;
  uint32_t symbolsPending;
  uint32_t rootsAtSpin;
  uint32_t rootsPending;
  uint32_t symbolHint;
  uint32_t rootHint;
  uint8_t* conditionMap;  // 256 entries; the session's shared default for most
  uint16_t index;
  uint8_t noNameIndex;  // the name index was given up (out of memory): walk the slots
  uint8_t reserved[5];
  // Scratch records for indexes beyond QV_INDEX_LIMIT (made on first need; inUse = QV_SCRATCH).
  QvSymbolRecord* scratchSymbol;
  QvOptionRoot* scratchRoot;
  QvOptionContract* scratchContract;
  // Names of the symbol records by hash, to find a name without walking the slots (QvSymbols.cpp;
  // slot numbers only, no pointers).
  void* nameIndex;
};
constexpr uint8_t QV_SCRATCH = 2;

inline QvString* QvNameOf(QvSymbolRecord* r) { return reinterpret_cast<QvString*>(&r->name); }
inline QvString* QvNameOf(QvOptionRoot* r) { return reinterpret_cast<QvString*>(&r->name); }
inline QvString* QvNameOf(QvOptionContract* c) { return reinterpret_cast<QvString*>(&c->code); }

// The kind tag in front of a string the decoder handed out (QvKIND_NONE for other strings).
uint32_t QvStringKind(const QvString* str);
// The session block behind a handed-out string: a symbol record's or an option contract's (the
// record itself); null for roots, atoms and anything else. *kind gets the tag when not null.
QvSessionBlock* QvRecordOfString(const QvString* str, uint32_t* kind);

// ---------------------------------------------------------------------------------------------
// Lookups.

// Listed exchange record `index`, made on first use. An index of 96 or more raises decoder error
// 9 (index, 96) for the frame and returns null.
QvListedExchange* GetListedExchange(QvSOD* s, uint32_t index);
// The record when it exists, else null (no error).
inline QvListedExchange* QvListed(const QvSOD* s, uint32_t index) {
  return index < QvSOD_LISTED_EXCHANGES ? static_cast<QvListedExchange*>(s->listedExchanges[index]) : nullptr;
}

// Slot k of a table (null when beyond it or not made); "used" checks the in-use flag.
QvSymbolRecord* QvSymbolAt(const QvListedExchange* lx, uint32_t k);
QvOptionRoot* QvRootAt(const QvListedExchange* lx, uint32_t k);
QvOptionContract* QvContractAt(const QvOptionRoot* root, uint32_t k);
QvSymbolRecord* QvUsedSymbol(const QvListedExchange* lx, uint32_t k);
QvOptionRoot* QvUsedRoot(const QvListedExchange* lx, uint32_t k);
QvOptionContract* QvUsedContract(const QvOptionRoot* root, uint32_t k);  // used = has a header

// The records a message refers to, by the channel's sticky symbol and option index, making
// placeholders when missing:
// - FindSymbol: a missing symbol raises error 11 (index) unless the channel-7/8 market-maker
//   exception applies; the record "x@<index>" is made, Atom = index + 1.
// - FindRoot: a missing root raises error 10 (symbol, option) and makes "o@TMP", unit 100.
// - FindContract: a missing contract raises error 10 and makes "@@" with strike 0 and the shared
//   header of expiration 0 and estimate 0 (header 0 on tapes of format 0x10014 or older).
//   Option index 1023 of a category message is a root-level category: use QvRootLevelHeader
//   instead (FindContract is not called for it).
// Indexes at or above QV_INDEX_LIMIT raise the same errors and give the session's scratch record
// (QvIsScratch): decode into it, do not deliver. Null only when out of memory or after error 9.
QvSymbolRecord* FindSymbol(ChannelContext* ctx, QvListedExchange* lx);
QvOptionRoot* FindRoot(ChannelContext* ctx, QvListedExchange* lx);
QvOptionContract* FindContract(ChannelContext* ctx, QvListedExchange* lx, QvOptionRoot* root);
inline bool QvIsScratch(const QvSymbolRecord* r) { return r && r->inUse == QV_SCRATCH; }
inline bool QvIsScratch(const QvOptionRoot* r) { return r && r->inUse == QV_SCRATCH; }
inline bool QvIsScratch(const QvOptionContract* c) { return c && c->inUse == QV_SCRATCH; }

// Scratch header 1 filled from the root for a root-level category ("@@", the root's strings,
// underlying exchange, unit and cycle, strike 0, strike age 0).
QvOptionHdr* QvRootLevelHeader(QvSOD* s, QvOptionRoot* root);

// Completes the contract's (possibly shared) option header for a message, an ADD or a MOD of
// the contract and returns it.
QvOptionHdr* QvCompleteOptionHeader(QvSOD* s, QvOptionRoot* root, QvOptionContract* contract);

// The used symbol record of the exchange with that name (first in slot order), or null; an
// exchange of 96 or more, without a record or without slots finds nothing.
QvSymbolRecord* FindSymbolByName(QvSOD* s, const char* name, uint32_t exchange);

// ---------------------------------------------------------------------------------------------
// Definitions (renumbering while records are pending). Names are cut to their field. Indexes at
// or above QV_INDEX_LIMIT give null (callers raise the error).
QvSymbolRecord* DefineSymbol(QvSOD* s, QvListedExchange* lx, uint32_t index, const char* name);
QvOptionRoot* DefineRoot(QvSOD* s, QvListedExchange* lx, uint32_t index, const char* name);
// month and strike are the two letters; expiration a day number; strike in price type 7.
QvOptionContract* DefineContract(QvSOD* s, QvListedExchange* lx, QvOptionRoot* root, uint32_t index, char month,
                                 char strikeLetter, uint32_t expiration, int32_t strike);

// ---------------------------------------------------------------------------------------------
// Sessions.

// The session block for session value v (the record's own, an older block, or a new older block
// made from the record's current state). `contract` is the contract whose block `record` is, else
// null.
QvSessionBlock* SwitchSession(QvSOD* s, QvSessionBlock* record, uint32_t v, QvOptionContract* contract);

// Releases the state a block holds (books, exchange-quote state unless it is the contract's
// embedded one, last-trade state). freeChain: also every older block with its state.
void ReleaseSessionState(QvSOD* s, QvSessionBlock* block, bool freeChain, QvOptionContract* contract);

// ---------------------------------------------------------------------------------------------
// Option headers.

// The shared header (strike field 0) of that expiration day number and estimate, made when
// missing. Null when out of memory.
QvOptionHdr* FindOptionHeader(QvSOD* s, uint32_t expiration, int32_t estimate);
inline QvOptionHdr* QvOptionHeaderAt(const QvSOD* s, uint32_t i) {
  return s->optionTable && i < s->optionInUse ? static_cast<QvOptionHdr*>(s->optionTable[i]) : nullptr;
}

// Category 1 (contract) and category 2 (root): set fields from the category message `msg`
// (fields are read by their FieldType; a field missing from the message or of another type counts
// as not set). `header` is the message's option header, which gets the values too.
void ApplyContractCategory(QvSOD* s, QvOptionContract* contract, QvOptionHdr* header, const YarmicMessage* msg);
void ApplyRootCategory(QvSOD* s, QvOptionRoot* root, QvOptionHdr* header, const YarmicMessage* msg);

// ---------------------------------------------------------------------------------------------
// Interning.

enum : uint32_t { QvATOMS_UNDERLYING = 0, QvATOMS_SERIES_CHAIN = 1, QvATOMS_SPECIAL_SETTLE = 2 };
// The atom entry of a text in one of the three tables (made when new); null when out of memory.
QvString* InternString(QvSOD* s, uint32_t table, const char* text);
// Hash of the atom tables: h = h * 33 + c over signed characters, on 32 bits.
uint32_t QvAtomHash(const char* text);
// The session's "@@" string (atom 0), made when missing.
QvString* QvAtAt(QvSOD* s);

// ---------------------------------------------------------------------------------------------
// Trade-condition maps.

// The condition map of a listed exchange index (the default for most; 1, 12 and 13 their own).
// Entries: tape character to trade condition number, 255 = none.
const uint8_t* QvDefaultConditionMap();
uint8_t QvConditionOf(const QvListedExchange* lx, uint8_t c);
// Initial slot counts by listed exchange (8192 for 0 and above 71).
uint32_t QvCapacityOf(uint32_t exchange);

// ---------------------------------------------------------------------------------------------
// Synchronisation, spins, teardown.

// Marks every used symbol, root's contract and root as pending (bit 31) with the counts.
void QvMarkAllSymbolRecords(QvSOD* s);
// Clears states along every chain: flag 2 exchange quotes, 4 market-maker books, 8 last trades.
void QvResetSymbolRecordStates(QvSOD* s, uint32_t flags);
// The hint and at-spin counters of control items (symbols, or roots with `options`).
uint32_t* QvSymbolCounts(QvSOD* s, uint32_t exchange, bool options, bool recordedAtSpin);
// Installs the three functions above into the channel hooks (fills only those fields; call it
// once per process; the library does it at load).
void QvInstallSymbolHooks();

// Releases every table (full: also the listed-exchange records, the condition maps, the atom
// tables, the "@@" string and the scratch records).
void QvReleaseSymbolTables(QvSOD* s, bool full);

// The option table: QvSOD_OPTION_SLOTS empty slots and its first two (empty) headers; false
// when out of memory. Made once per session, grown by the option headers, freed by the session.
bool QvNewOptionTable(QvSOD* s);
void QvFreeOptionTable(QvSOD* s);
