// Per-thread state of the Python module Yarmic: the loader, the kept callables, the symbol
// filter and the bridge that turns decoder messages into the reused record objects.
#pragma once

#include <cstdint>
#include <string>

#include "YarmicTypes.h"
#include "bindings/common/robin_hood.h"
#include "sdk/YarmicAPI_Wrapper.h"

namespace yarmic_py {

enum FilterMode : uint8_t { kFilterOff = 0, kFilterInclude = 1, kFilterExclude = 2, kFilterRange = 3 };

// Filter marks kept in UserData2 of a symbol's QvString while a filter is on: a symbol the
// filter has not judged yet (0) is judged on first sight.
enum : int32_t { kMarkUnjudged = 0, kMarkDeliver = 1, kMarkDrop = 2 };

// Any listed exchange, in the include and exclude sets.
constexpr int64_t kAnyExchange = 256;
// The reverse lookup keeps one map per listed exchange 0 to 255; a symbol of a higher listed
// exchange is not recorded, and a query for one finds nothing.
constexpr int kMaxListedExchange = 255;

// Strings of one option root, remade when the contract's strings move.
struct OptionLookupResult {
  PyObject* symbol = nullptr;                             // the root symbol's text
  const QvString* addr[3] = {nullptr, nullptr, nullptr};  // underlying, series chain, settle
  PyObject* str[3] = {nullptr, nullptr, nullptr};
};

// One entry of a per-exchange symbol table, indexed by atom.
struct SymbolSlot {
  const QvString* addr;
  PyObject* str;
};

// Objects made for one run and reused by every message of it (the bridge keeps its own
// references to every child, so a program that rebinds or mutates members cannot mislead it).
struct RunObjects {
  YarmicSystemObj* sys = nullptr;
  YarmicMessageObj* msg = nullptr;
  YarmicHeaderObj* header = nullptr;
  YarmicDataObj* data = nullptr;
  QvDateObj* sysDate = nullptr;
  QvTimeObj* sysTime = nullptr;
  QvDateObj* sessionDate = nullptr;
  QvTimeObj* exgTime = nullptr;
  YarmicExgQuoteObj* exgQuote = nullptr;
  YarmicQuoteObj* exgCore = nullptr;
  YarmicMMQuoteObj* mmQuote = nullptr;
  YarmicQuoteObj* mmCore = nullptr;
  YarmicTradeObj* trade = nullptr;
  QvCTAnalysisObj* analysis = nullptr;
  YarmicCategoryObj* category = nullptr;
  QvCategoryFieldObj* fields[256] = {};
  YarmicSymbolChangeObj* symbolChange = nullptr;
  YarmicSymbolSpinObj* symbolSpin = nullptr;
  Yarmic3ExtObj* ext = nullptr;
  // Role strings: market maker, category name, symbol, date-and-strike, underlying, series
  // chain, special settlement, old symbol, old date-and-strike, old underlying, old series
  // chain, old special settlement.
  QvStringObj* roles[12] = {};
  QvStringObj* mmState[512] = {};
  QvOptionHdrObj* optionHdr = nullptr;
  QvOptionHdrObj* optionHdrOld = nullptr;
  QvOptionHdrObj* optionHdrSpin = nullptr;
  // The spin callback's objects.
  YarmicSystemObj* spinSys = nullptr;
  YarmicMessageObj* spinMsg = nullptr;
  YarmicHeaderObj* spinHeader = nullptr;
  YarmicSymbolSpinObj* spinData = nullptr;
  QvStringObj* spinStrings[5] = {};  // symbol, date-and-strike, underlying, series, settle
  PyObject* spinArgs = nullptr;      // (spin system, spin message)
  PyObject* args = nullptr;          // (system, message)
};

enum Role {
  kRoleMarketMaker,
  kRoleCategory,
  kRoleSymbol,
  kRoleDateStrike,
  kRoleUnderlying,
  kRoleSeries,
  kRoleSettle,
  kRoleOldSymbol,
  kRoleOldDateStrike,
  kRoleOldUnderlying,
  kRoleOldSeries,
  kRoleOldSettle
};

struct ThreadState {
  YarmicClass loader;
  // The callables of the SpinSymbols, ListAPIDLLs and ListTapes calls now running on this
  // thread: each is held for its call only, so none is left between calls (nor when the thread
  // ends, when no Python object may be released here).
  PyObject* spinCallable = nullptr;
  PyObject* listApiCallable = nullptr;
  PyObject* listTapesCallable = nullptr;

  // The run.
  vectorcallfunc vectorcall = nullptr;
  PyObject* callable = nullptr;
  bool inRun = false;
  int inListing = 0;  // listings running on this thread (the library's code is on the stack)
  uint32_t flags = 0;
  RunObjects o;

  // The filter (outlives runs).
  FilterMode filterMode = kFilterOff;
  robin_hood::unordered_flat_map<std::string, int64_t> includeSet;
  robin_hood::unordered_flat_map<std::string, int64_t> excludeSet;
  std::string rangeStart, rangeEnd;
  uint32_t rangeExg = 0;

  // Caches of the run (emptied when it ends).
  robin_hood::unordered_flat_map<int, PyObject*> definedStrings[256];
  robin_hood::unordered_flat_map<const QvString*, OptionLookupResult> options;
  SymbolSlot* symbols[256] = {};
  robin_hood::unordered_flat_map<const QvString*, PyObject*> bigAtomSymbols[256];
  robin_hood::unordered_flat_map<std::string, const QvString*> reverse[256];
  PyObject** dateStrike = nullptr;  // 65,536 entries
  robin_hood::unordered_flat_map<const char*, PyObject*> marketMakers;

  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  // Thread exit: runs without the interpreter lock, so no Python object may be released here.
  // None is held by then: every call releases the callables, run objects and caches it took
  // before it returns. Frees the C memory; the loader's destructor then closes the library.
  ~ThreadState();
};

// The calling thread's state, made on its first use.
ThreadState& TS();

// Filter mark of a symbol (computed and stored in its UserData2); whether a message of it passes.
int32_t ComputeMark(ThreadState& ts, QvString* q, uint16_t listedExg);
bool Passes(ThreadState& ts, QvString* q, uint16_t listedExg);

// Run objects and per-run caches.
bool CreateRunObjects(ThreadState& ts);
void ReleaseRunObjects(ThreadState& ts);
void ClearRunCaches(ThreadState& ts);
void ClearDefinedStrings(ThreadState& ts);

// Reverse lookup: the decoder's QvString recorded for a key under a listed exchange, or null
// (also for a listed exchange above kMaxListedExchange).
const QvString* ReverseLookup(ThreadState& ts, const char* key, unsigned listedExg);
// The option key "<symbol><day number><P|C><strike>"; false when it does not fit 256 bytes.
bool MakeOptionKey(char (&buf)[256], const char* symbol, int ndays, int putOrCall, int strike);
// The run's market-maker QvString object of a state entry (new reference; None for null).
PyObject* MarketMakerObject(ThreadState& ts, int index, const QvString* q);

// Inside a catch block: turns the caught C++ exception into a Python error (MemoryError for an
// allocation failure, RuntimeError otherwise).
void SetErrorFromCpp();

// Callbacks handed to the decoder.
int QV_STDCALL MessageCallback(const YarmicSystem* s, const YarmicMessage* m);
int QV_STDCALL SpinCallback(const YarmicSystem* s, const YarmicMessage* m);
int QV_STDCALL InternalSpinCallback(const YarmicSystem* s, const YarmicMessage* m);
int QV_STDCALL ListTapesCallback(void* param, const YarmicTapeFile* f);
int QV_STDCALL ListApiCallback(void* param, const YarmicAPIDLLFile* f);

}  // namespace yarmic_py
