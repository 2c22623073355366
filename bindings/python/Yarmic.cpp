// The Python module Yarmic: its 25 functions, the module definition and its execution step.
//
// Every function acts on the calling thread's own loader and bridge. The interpreter lock is
// never released: the whole tape run, callbacks included, happens on the calling thread.
#include <climits>
#include <cstring>
#include <string>

#include "YarmicBridge.h"

namespace yarmic_py {
namespace {

// Sets a TypeError and returns null, so a module function can report a bad argument list in one
// statement; it replaces whatever error the argument parser had already set.
PyObject* InvalidParameters() {
  PyErr_SetString(PyExc_TypeError, "invalid parameters");
  return nullptr;
}

// Same pattern for an argument that fails PyCallable_Check: a TypeError is set and null is
// returned for the caller to pass straight on.
PyObject* NotCallable() {
  PyErr_SetString(PyExc_TypeError, "parameter must be callable");
  return nullptr;
}

// Table calls need a library on this thread; without one they raise instead of calling.
bool RequireLibrary(ThreadState& ts) {
  if (ts.loader.IsLoaded()) return true;
  PyErr_SetString(PyExc_RuntimeError, "no decoder library loaded");
  return false;
}

// Returns true, with a RuntimeError naming `what`, only while ts.inRun is set, which
// Py_ProcessTape does just around the decoder's ProcessTape call; false means the caller may go
// on.
bool RefuseInRun(ThreadState& ts, const char* what) {
  if (!ts.inRun) return false;
  PyErr_Format(PyExc_RuntimeError, "%s cannot be called while a tape runs on this thread", what);
  return true;
}

// Loading or unloading while the library's code is on this thread's stack would unmap it.
bool RefuseInLibrary(ThreadState& ts, const char* what) {
  // The run check comes first, so inside a run the run message is the one raised. ts.inListing is
  // a counter kept by Listing, so it stays above zero while any listing, nested or not, is still
  // on the stack.
  if (RefuseInRun(ts, what)) return true;
  if (ts.inListing == 0) return false;
  PyErr_Format(PyExc_RuntimeError, "%s cannot be called while a listing runs on this thread", what);
  return true;
}

// Lends a callable to one decoder call: the slot holds it while the call runs and gets back
// what it held before (a call nested in the callable's own call puts its outer callable back),
// so the thread's state holds no callable once the outermost call has returned.
class LentCallable {
 public:
  // Takes a new reference to the callable before storing it. The slot's previous content is saved
  // in outer_ without touching its count, because the outer holder still owns that reference.
  LentCallable(PyObject** slot, PyObject* callable) : slot_(slot), outer_(*slot) {
    Py_INCREF(callable);
    *slot_ = callable;
  }
  // Reads the slot at destruction rather than reusing the constructor's callable, restores the
  // outer value, and only then drops the reference taken in the constructor, so the slot already
  // holds the outer value if the release runs a finalizer.
  ~LentCallable() {
    PyObject* lent = *slot_;
    *slot_ = outer_;
    Py_XDECREF(lent);
  }
  LentCallable(const LentCallable&) = delete;
  LentCallable& operator=(const LentCallable&) = delete;

 private:
  // A member of the thread's state (spinCallable, listTapesCallable or listApiCallable); outer_ is
  // borrowed, never counted.
  PyObject** slot_;
  PyObject* outer_;
};

// ---------------------------------------------------------------------------------------------
// State queries

enum class Query { LastTrade, ExgQuotes, MMQuotes };

// Parses the arguments for its kind, turns the symbol (or option key) into the decoder's QvString
// through ReverseLookup, asks the loader for that kind of state and copies it into a new Python
// object. Unknown exchanges, unknown symbols and nonzero decoder results all give None; null with
// an error is returned only when an object cannot be made.
PyObject* StateQuery(Query kind, PyObject* args) {
  // putOrCall defaults to 2, which keeps the plain symbol as the key even when ndays and strike
  // are given.
  int reportingExg = 0, listedExg = 0, ndays = 0, strike = 0, putOrCall = 2;
  const char* symbol = nullptr;
  // The market-maker query takes one more leading integer, the reporting exchange; the optional
  // option parts follow the symbol in both forms.
  const bool ok =
      kind == Query::MMQuotes
          ? PyArg_ParseTuple(args, "iis|iii", &reportingExg, &listedExg, &symbol, &ndays, &strike, &putOrCall)
          : PyArg_ParseTuple(args, "is|iii", &listedExg, &symbol, &ndays, &strike, &putOrCall);
  if (!ok) return InvalidParameters();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  // Symbols are recorded per listed exchange 0 to 255, and the decoder takes a reporting exchange
  // of 16 bits: a number outside those ranges names no exchange (never another one's state).
  if (listedExg < 0 || listedExg > kMaxListedExchange || reportingExg < 0 || reportingExg > 0xFFFF) Py_RETURN_NONE;
  // Holds the option key built by MakeOptionKey when all three option parts are given.
  char key[256];
  const char* k = symbol;
  // Example: (10, "ABC", 100, 5000, 1) has nonzero ndays and strike and putOrCall 1, so k points
  // at the built key; with ndays 0, strike 0, putOrCall 2 or a key that cannot be made, "ABC"
  // itself is looked up.
  if (ndays != 0 && strike != 0 && putOrCall != 2 && MakeOptionKey(key, symbol, ndays, putOrCall, strike)) k = key;
  // q is made non-const for the state calls below, which take it that way.
  QvString* q = const_cast<QvString*>(ReverseLookup(ts, k, unsigned(listedExg)));
  if (q == nullptr) Py_RETURN_NONE;
  switch (kind) {
    case Query::LastTrade: {
      YarmicStateTrade st;
      // Zeroed so any field the decoder leaves unwritten is 0 in the copied object rather than
      // stack contents.
      std::memset(&st, 0, sizeof st);
      if (ts.loader.StateGetLastTrade(&st, q) != 0) Py_RETURN_NONE;
      // When NewObj fails, o is null and the cast returns null, so the pending error reaches
      // Python; the state is copied only into a made object.
      auto* o = NewObj<YarmicStateTradeObj>(kYarmicStateTrade);
      if (o != nullptr) o->v = st;
      return reinterpret_cast<PyObject*>(o);
    }
    case Query::ExgQuotes: {
      YarmicStateExgQuotes st;
      std::memset(&st, 0, sizeof st);
      if (ts.loader.StateGetExgQuotes(&st, q) != 0) Py_RETURN_NONE;
      auto* o = NewObj<YarmicStateExgQuotesObj>(kYarmicStateExgQuotes);
      if (o == nullptr) return nullptr;
      o->StateQuoteCount = st.StateQuoteCount;
      o->PriceType = st.PriceType;
      o->NasdaqBidTick = st.NasdaqBidTick;
      o->BestAskExg = st.BestAskExg;
      o->BestBidExg = st.BestBidExg;
      // PyList_GET_ITEM does no bounds check, so the decoder's count is capped at 24 before
      // indexing. Example: a count of 30 copies entries 0 to 23, while StateQuoteCount above still
      // reports 30.
      const int n = st.StateQuoteCount < 24 ? st.StateQuoteCount : 24;
      for (int i = 0; i < n; ++i) {
        // The list's entries already exist in the new object; each one is overwritten in place,
        // not replaced.
        auto* e = reinterpret_cast<YarmicStateExgQuoteObj*>(PyList_GET_ITEM(o->StateExgQuotes, i));
        e->v = st.StateExgQuotes[i];
      }
      return reinterpret_cast<PyObject*>(o);
    }
    case Query::MMQuotes: {
      // The 512-entry record is taken from the heap, zeroed by PyMem_Calloc. Every later exit
      // frees it: decoder failure, object failure, market-maker failure and success.
      auto* st = static_cast<YarmicStateMMQuotes*>(PyMem_Calloc(1, sizeof(YarmicStateMMQuotes)));
      if (st == nullptr) return PyErr_NoMemory();
      // The cast keeps all the bits because the reporting exchange was range-checked to 0..0xFFFF
      // above.
      if (ts.loader.StateGetMMQuotes(uint16_t(reportingExg), st, q) != 0) {
        PyMem_Free(st);
        Py_RETURN_NONE;
      }
      auto* o = NewObj<YarmicStateMMQuotesObj>(kYarmicStateMMQuotes);
      if (o == nullptr) {
        PyMem_Free(st);
        return nullptr;
      }
      o->StateQuoteCount = st->StateQuoteCount;
      o->PriceType = st->PriceType;
      o->NasdaqBidTick = st->NasdaqBidTick;
      // Same cap as the exchange quotes, at 512 entries, for the same unchecked list indexing.
      const int n = st->StateQuoteCount < 512 ? st->StateQuoteCount : 512;
      for (int i = 0; i < n; ++i) {
        auto* e = reinterpret_cast<YarmicStateMMQuoteObj*>(PyList_GET_ITEM(o->StateMMQuotes, i));
        const YarmicStateMMQuote& src = st->StateMMQuotes[i];
        e->AskPrice = src.AskPrice;
        e->BidPrice = src.BidPrice;
        e->AskSize = src.AskSize;
        e->BidSize = src.BidSize;
        e->MarketMakerType = src.MarketMakerType;
        e->QuoteType = src.QuoteType;
        // On failure the heap record is freed and the partly filled object released with
        // Py_DECREF, so entries already written go with it and null carries the error.
        PyObject* mm = MarketMakerObject(ts, i, src.pqvStringMarketMaker);
        if (mm == nullptr) {
          PyMem_Free(st);
          Py_DECREF(o);
          return nullptr;
        }
        SetSlot(&e->pqvStringMarketMaker, mm);
      }
      PyMem_Free(st);
      return reinterpret_cast<PyObject*>(o);
    }
  }
  // Reached only for a Query value outside the three handled above.
  Py_RETURN_NONE;
}

// Each public state query only picks the kind; all parsing, checking and copying happen in
// StateQuery.
PyObject* Py_StateGetLastTrade(PyObject*, PyObject* args) { return StateQuery(Query::LastTrade, args); }
PyObject* Py_StateGetMMQuotes(PyObject*, PyObject* args) { return StateQuery(Query::MMQuotes, args); }
PyObject* Py_StateGetExgQuotes(PyObject*, PyObject* args) { return StateQuery(Query::ExgQuotes, args); }

// ---------------------------------------------------------------------------------------------
// Spins and listings

PyObject* Py_SpinSymbols(PyObject*, PyObject* args) {
  // tempUserData is passed to the decoder unchanged with the spin.
  int listedExg = 0, controlFlags = 0, spinID = 0, tempUserData = 0;
  PyObject* callable = nullptr;
  // The callable is the fourth argument, borrowed from the argument tuple until LentCallable takes
  // its own reference.
  if (!PyArg_ParseTuple(args, "iiiOi", &listedExg, &controlFlags, &spinID, &callable, &tempUserData))
    return InvalidParameters();
  // Checked before the library, so a non-callable raises TypeError even on a thread with no
  // library loaded.
  if (!PyCallable_Check(callable)) return NotCallable();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  // The decoder takes a 16-bit listed exchange: another number names no exchange (never the one
  // its low bits would name).
  if (listedExg < 0 || listedExg > 0xFFFF) return PyLong_FromLong(QvAPIERR_NOLISTED_EXG);
  int rc;
  {
    // While SpinSymbols runs, ts.spinCallable holds the callable; the block ends before the error
    // check, so the slot is already restored whether or not an exception is pending.
    LentCallable lent(&ts.spinCallable, callable);
    rc = ts.loader.SpinSymbols(uint16_t(listedExg), unsigned(controlFlags), unsigned(spinID), SpinCallback,
                               tempUserData);
  }
  // An exception left pending during the spin becomes this function's error and rc is discarded.
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(rc);
}

// Shared body of ListTapes and ListAPIDLLs: `tapes` chooses the loader call, its C callback and
// the slot the callable is lent to.
PyObject* Listing(PyObject* args, bool tapes) {
  int controlFlags = 0;
  PyObject* callable = nullptr;
  if (!PyArg_ParseTuple(args, "iO", &controlFlags, &callable)) return InvalidParameters();
  if (!PyCallable_Check(callable)) return NotCallable();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  int rc;
  // Raised before the decoder call and lowered after it, so LoadYarmic and UnloadYarmic called
  // from the listing's callable are refused while the library's code is on the stack.
  ++ts.inListing;
  // Each branch lends to its own slot, and the LentCallable ends with its branch, before inListing
  // is lowered.
  if (tapes) {
    LentCallable lent(&ts.listTapesCallable, callable);
    rc = ts.loader.ListTapes(unsigned(controlFlags), ListTapesCallback, nullptr);
  } else {
    LentCallable lent(&ts.listApiCallable, callable);
    rc = ts.loader.ListAPIDLLs(unsigned(controlFlags), ListApiCallback, nullptr);
  }
  --ts.inListing;
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(rc);
}

PyObject* Py_ListAPIDLLs(PyObject*, PyObject* args) { return Listing(args, false); }
PyObject* Py_ListTapes(PyObject*, PyObject* args) { return Listing(args, true); }

// ---------------------------------------------------------------------------------------------
// Texts, prices, versions

PyObject* Py_ProcessReturnValue(PyObject*, PyObject* args) {
  // Needs no loaded library: the call goes to a static member of YarmicClass.
  int v = 0;
  if (!PyArg_ParseTuple(args, "i", &v)) return InvalidParameters();
  YarmicClass::ProcessReturnValue(v);
  Py_RETURN_NONE;
}

PyObject* Py_PriceFormat(PyObject*, PyObject* args) {
  int price = 0, priceType = 0, expandWidth = 0, commas = 0;
  // The "p" unit accepts any object and stores its truth value, so commas is 0 or 1.
  if (!PyArg_ParseTuple(args, "ii|ip", &price, &priceType, &expandWidth, &commas)) return InvalidParameters();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  if (expandWidth > 259) Py_RETURN_NONE;  // the text would not fit the 260-byte buffer
  char buf[260];
  // Emptied first so a buffer the decoder never writes reads as empty text.
  buf[0] = '\0';
  const int rc = ts.loader.PriceFormat(buf, price, uint8_t(priceType), expandWidth, commas != 0);
  // A result below 1 means nothing usable was written, answered with None.
  if (rc < 1) Py_RETURN_NONE;
  // Forces a terminator in the last byte in case the decoder filled the whole buffer.
  buf[sizeof buf - 1] = '\0';
  return TextToStr(buf);
}

PyObject* Py_PriceConvert(PyObject*, PyObject* args) {
  int price = 0, type = 0, typeNew = 0;
  if (!PyArg_ParseTuple(args, "iii", &price, &type, &typeNew)) return InvalidParameters();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  return PyLong_FromLong(ts.loader.PriceConvert(price, uint8_t(type), uint8_t(typeNew)));
}

PyObject* Py_PriceToFloat(PyObject*, PyObject* args) {
  int price = 0, type = 0;
  if (!PyArg_ParseTuple(args, "ii", &price, &type)) return InvalidParameters();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  return PyFloat_FromDouble(ts.loader.PriceToDouble(price, uint8_t(type)));
}

PyObject* Py_GetTapeName(PyObject*, PyObject*) {
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  char buf[260];
  buf[0] = '\0';
  // A negative result means no tape name and gives None; 0 gives the empty string from the zeroed
  // first byte.
  const int n = ts.loader.GetTapeName(buf, int(sizeof buf));
  if (n < 0) Py_RETURN_NONE;
  buf[sizeof buf - 1] = '\0';
  return TextToStr(buf);
}

// Unlike the table calls, this one and ExcludeOpraExch skip RequireLibrary and return whatever the
// loader answers.
PyObject* Py_GetSymbolAtom32(PyObject*, PyObject*) { return PyLong_FromLong(TS().loader.GetSymbolAtom32()); }

PyObject* Py_ExcludeOpraExch(PyObject*, PyObject* args) {
  int key = 0;
  if (!PyArg_ParseTuple(args, "i", &key)) return InvalidParameters();
  return PyLong_FromLong(TS().loader.ExcludeOpraExch(key));
}

PyObject* Py_GetDefinedString(PyObject*, PyObject* args) {
  int table = 0, index = 0;
  if (!PyArg_ParseTuple(args, "ii", &table, &index)) return InvalidParameters();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  // A table outside 0 to 255 or a negative index names no defined string: None, inside a run or
  // outside one (where the decoder would answer "" for anything).
  if (table < 0 || table > 255 || index < 0) Py_RETURN_NONE;
  // Only answers given inside a run are cached: outside one the decoder answers "".
  const bool cache = ts.inRun;
  if (cache) {
    // One map per table, 256 in all; a hit returns a new reference to the same str object made
    // earlier in this run.
    auto it = ts.definedStrings[table].find(index);
    if (it != ts.definedStrings[table].end()) {
      Py_INCREF(it->second);
      return it->second;
    }
  }
  // A null text gives None and caches nothing, so a later call asks the decoder again.
  const char* text = ts.loader.GetDefinedString(table, index);
  if (text == nullptr) Py_RETURN_NONE;
  PyObject* s = TextToStr(text);
  // The cache keeps its own reference, taken here, and the caller receives the one TextToStr made;
  // a failed TextToStr returns null with its error and caches nothing.
  if (s != nullptr && cache) {
    Py_INCREF(s);
    ts.definedStrings[table].emplace(index, s);
  }
  return s;
}

PyObject* Py_SaveState(PyObject*, PyObject* args) {
  const char* name = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "si", &name, &flags)) return InvalidParameters();
  ThreadState& ts = TS();
  if (!RequireLibrary(ts)) return nullptr;
  return PyLong_FromLong(ts.loader.SaveState(name, unsigned(flags)));
}

PyObject* Py_APIVersion(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(TS().loader.APIVersion()); }

PyObject* Py_UnloadYarmic(PyObject*, PyObject*) {
  ThreadState& ts = TS();
  // Refused with a RuntimeError inside a run or a listing; otherwise the library is unloaded and
  // None returned.
  if (RefuseInLibrary(ts, "UnloadYarmic")) return nullptr;
  ts.loader.UnloadYarmic();
  Py_RETURN_NONE;
}

PyObject* Py_LoadYarmic(PyObject*, PyObject* args, PyObject* kwargs) {
  // The only keyword accepted is StringYarmicLib; the name may also be given by position.
  static const char* kw[] = {"StringYarmicLib", nullptr};
  const char* name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", const_cast<char**>(kw), &name)) return InvalidParameters();
  ThreadState& ts = TS();
  if (RefuseInLibrary(ts, "LoadYarmic")) return nullptr;
  return PyLong_FromUnsignedLong(ts.loader.LoadYarmic(name));
}

// ---------------------------------------------------------------------------------------------
// The tape run

PyObject* Py_ProcessTape(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"filename", "pMemoryAddr", "controlFlags", "UserData", "callbackFunction", nullptr};
  const char* filename = nullptr;
  // Read as a C long and reinterpreted as the decoder's base memory address; the module
  // documentation passes 0.
  long memoryAddr = 0;
  int controlFlags = 0, userData = 0;
  PyObject* callable = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sliiO:set_callback", const_cast<char**>(kw), &filename, &memoryAddr,
                                   &controlFlags, &userData, &callable))
    return InvalidParameters();
  ThreadState& ts = TS();
  // Checked before anything else so a ProcessTape called from a running callback is refused before
  // ts.callable is replaced; the running callable stays in place.
  if (RefuseInRun(ts, "ProcessTape")) return nullptr;
  if (!PyCallable_Check(callable)) return NotCallable();
  if (!RequireLibrary(ts)) return nullptr;
  ts.flags = unsigned(controlFlags);
  // The new reference is stored by Py_XSETREF, which releases any callable still held only after
  // the slot has been updated.
  Py_INCREF(callable);
  Py_XSETREF(ts.callable, callable);
  // The vectorcall entry of the callable, or null when its type has none, kept for the message
  // callback of this run.
  ts.vectorcall = PyVectorcall_Function(callable);
  // Start from empty caches whatever happened before on this thread.
  ClearRunCaches(ts);
  // On failure the partly made run objects and the callable are released, leaving the state an
  // ended run leaves, and null carries the error left by CreateRunObjects.
  if (!CreateRunObjects(ts)) {
    ReleaseRunObjects(ts);
    ts.vectorcall = nullptr;
    Py_CLEAR(ts.callable);
    return nullptr;
  }
  // inRun is true only during the decoder call: RefuseInRun, RefuseInLibrary and the
  // defined-string cache read it.
  ts.inRun = true;
  const int rc = ts.loader.ProcessTape(filename, reinterpret_cast<const char*>(memoryAddr), unsigned(controlFlags),
                                       userData, MessageCallback);
  // Cleared whatever the decoder returned, so the thread accepts a new run afterwards.
  ts.inRun = false;
  // Every decoder pointer dies with the run: drop the objects' texts and every cache. The
  // callable is not needed any more either.
  ReleaseRunObjects(ts);
  ClearRunCaches(ts);
  ts.vectorcall = nullptr;
  Py_CLEAR(ts.callable);
  // An exception left pending by the callback, such as KeyboardInterrupt, wins over the decoder's
  // result.
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(rc);
}

// ---------------------------------------------------------------------------------------------
// Filters

// One item of a filter list: a str (any exchange), (str,) or (str, int). Returns 1 entered,
// 0 skipped (a tuple of another length), -1 unusable.
int EnterFilterItem(robin_hood::unordered_flat_map<std::string, int64_t>& set, PyObject* item, bool inList) {
  // A bare str is entered for any listed exchange. insert_or_assign makes a repeated symbol keep
  // the last exchange given: ["ABC", ("ABC", 5)] leaves ABC entered for 5.
  if (PyUnicode_Check(item)) {
    const char* s = PyUnicode_AsUTF8(item);
    if (s == nullptr) return -1;
    set.insert_or_assign(s, kAnyExchange);
    return 1;
  }
  // Anything neither str nor tuple is unusable, whether alone or in a list.
  if (!PyTuple_Check(item)) return -1;
  const Py_ssize_t n = PyTuple_GET_SIZE(item);
  // A tuple of another length is skipped inside a list but refuses the whole spec when given
  // alone: ("A", "B", "C") alone returns False.
  if (n != 1 && n != 2) return inList ? 0 : -1;
  PyObject* text = PyTuple_GET_ITEM(item, 0);
  if (!PyUnicode_Check(text)) return -1;
  int64_t exg = kAnyExchange;
  if (n == 2) {
    PyObject* e = PyTuple_GET_ITEM(item, 1);
    // The exchange number is not range-checked here; any value that fits 64 bits is stored, and a
    // larger int fails with an OverflowError that the caller clears.
    if (!PyLong_Check(e)) return -1;
    exg = PyLong_AsLongLong(e);
    if (exg == -1 && PyErr_Occurred()) return -1;
  }
  const char* s = PyUnicode_AsUTF8(text);
  if (s == nullptr) return -1;
  set.insert_or_assign(s, exg);
  return 1;
}

// Empties the chosen set and turns filtering off before parsing, so every refusal leaves filtering
// off and that set empty; the other set is untouched, and only one mode is active at a time.
PyObject* SetFilter(PyObject* args, FilterMode mode) {
  ThreadState& ts = TS();
  auto& set = mode == kFilterInclude ? ts.includeSet : ts.excludeSet;
  set.clear();
  ts.filterMode = kFilterOff;
  PyObject* spec = nullptr;
  if (!PyArg_ParseTuple(args, "O", &spec)) {
    // The parse error is cleared: filter calls answer False instead of raising.
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  if (PyList_Check(spec)) {
    // Stops at the first unusable item; items entered before it stay in the set, but the mode
    // remains off.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spec); ++i) {
      if (EnterFilterItem(set, PyList_GET_ITEM(spec, i), true) < 0) {
        PyErr_Clear();
        Py_RETURN_FALSE;
      }
    }
  } else if (EnterFilterItem(set, spec, false) < 0) {
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  // A spec that names no symbol (an empty list, or only skipped tuples) would deliver nothing
  // (or drop nothing): refused like an unusable one.
  if (set.empty()) Py_RETURN_FALSE;
  // Setting one mode replaces any other, an exclude filter replacing an include or range filter
  // and vice versa.
  ts.filterMode = mode;
  Py_RETURN_TRUE;
}

PyObject* Py_FilterSymbols(PyObject*, PyObject* args) { return SetFilter(args, kFilterInclude); }
PyObject* Py_ExcludeSymbols(PyObject*, PyObject* args) { return SetFilter(args, kFilterExclude); }

PyObject* Py_FilterSymbolsRange(PyObject*, PyObject* args) {
  const char* start = nullptr;
  const char* end = nullptr;
  int exg = 0;
  ThreadState& ts = TS();
  // Every refused filter call leaves filtering off, as FilterSymbols and ExcludeSymbols do.
  ts.filterMode = kFilterOff;
  if (!PyArg_ParseTuple(args, "ss|i", &start, &end, &exg)) {
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  ts.rangeStart = start;
  ts.rangeEnd = end;
  // A negative exchange wraps around in the cast: -1 is stored as 4294967295.
  ts.rangeExg = uint32_t(exg);
  ts.filterMode = kFilterRange;
  Py_RETURN_TRUE;
}

// Splits a packed version: the top 8 bits, the next 8 bits and the low 16 bits. Example:
// 0x01020003 gives 1, 2 and 3. A bad argument answers False rather than raising.
PyObject* VersionPart(PyObject* args, int part) {
  int v = 0;
  if (!PyArg_ParseTuple(args, "i", &v)) {
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  switch (part) {
    case 0:
      return PyLong_FromLong(v >> 24);
    case 1:
      return PyLong_FromLong((v >> 16) & 0xFF);
    default:
      return PyLong_FromLong(v & 0xFFFF);
  }
}

PyObject* Py_GetMajorVersion(PyObject*, PyObject* args) { return VersionPart(args, 0); }
PyObject* Py_GetMinorVersion(PyObject*, PyObject* args) { return VersionPart(args, 1); }
PyObject* Py_GetBuildVersion(PyObject*, PyObject* args) { return VersionPart(args, 2); }

// ---------------------------------------------------------------------------------------------
// Module

// No C++ exception leaves a module function: each becomes a Python error.
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* Guard(PyObject* self, PyObject* args) {
  // Instantiated once per module function, so each table entry gets its own wrapper; any C++
  // exception is turned into a Python error by SetErrorFromCpp.
  try {
    return F(self, args);
  } catch (...) {
    SetErrorFromCpp();
    return nullptr;
  }
}
// The same guard for the two functions that also take keyword arguments.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* GuardKw(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    return F(self, args, kwargs);
  } catch (...) {
    SetErrorFromCpp();
    return nullptr;
  }
}

// V builds an entry taking positional arguments, N one that takes none (its second argument
// arrives null), and K one taking keywords, whose three-parameter function must be cast through
// void(*)(void) to fit PyCFunction.
#define V(name, doc) \
  { #name, (PyCFunction)Guard < Py_##name>, METH_VARARGS, doc }
#define N(name, doc) \
  { #name, (PyCFunction)Guard < Py_##name>, METH_NOARGS, doc }
#define K(name, doc) \
  { #name, (PyCFunction)(void (*)(void))GuardKw < Py_##name>, METH_VARARGS | METH_KEYWORDS, doc }

// Appended to each of the two filter signatures in ExecModule to make their docstrings.
const char kFilterDoc[] =
    "\n\nA symbol entry is a str (any listed exchange), a tuple (str,) or (str, "
    "ListedExg), or a list of these (tuples of another length are skipped). Returns True, or "
    "False with filtering off when the entry is unusable or names no symbol (an empty list).\n"
    "While a filter is on, a symbol's mark is kept in UserData2 of its QvString (1 deliver, 2 "
    "drop, 0 not judged yet: judged on first sight). A symbol absent from the set counts as "
    "entered for listed exchange 0: FilterSymbols delivers, and ExcludeSymbols drops, every "
    "symbol of listed exchange 0 that the set does not name.";

// Not const because ExecModule writes the docstrings of the two filter entries; the table ends at
// the null sentinel entry.
PyMethodDef g_methods[] = {
    V(StateGetLastTrade,
      "StateGetLastTrade(ListedExg, Symbol[, Expiration_NDays, StrikePrice, PutOrCall]) -> YarmicStateTrade\n\n"
      "Last-trade state of a symbol seen in the current run (options: ListedExg 10 with the "
      "expiration day number, strike and PutOrCall 1 put / 0 call); None when unknown."),
    V(StateGetMMQuotes,
      "StateGetMMQuotes(ReportingExg, ListedExg, Symbol[, Expiration_NDays, StrikePrice, PutOrCall]) -> "
      "YarmicStateMMQuotes\n\n"
      "Market-maker quote state of a symbol for one reporting exchange; None when unknown."),
    V(StateGetExgQuotes,
      "StateGetExgQuotes(ListedExg, Symbol[, Expiration_NDays, StrikePrice, PutOrCall]) -> YarmicStateExgQuotes\n\n"
      "Exchange quote state of a symbol; None when unknown."),
    V(SpinSymbols,
      "SpinSymbols(ListedExg, controlFlags, spinID, SpinCallback, tempUserData)\n\n"
      "Inside a callback: calls SpinCallback(system, message) once per symbol of the listed "
      "exchange (65535 all; controlFlags 0 symbols, 1 options). Returns the decoder's result."),
    V(ListAPIDLLs,
      "ListAPIDLLs(controlFlags, apiCallback)\n\n"
      "Calls apiCallback(YarmicAPIDLLFile) per decoder library found; returns the count."),
    V(ListTapes,
      "ListTapes(controlFlags, apiCallback)\n\n"
      "Calls apiCallback(YarmicTapeFile) per tape found; returns the count."),
    V(ProcessReturnValue, "ProcessReturnValue(returnValue)\n\nPrints the text of a decoder result on standard output."),
    V(PriceFormat,
      "PriceFormat(Price, PriceType[, expandWidth[, bCommas]]) -> str\n\n"
      "The price as text, right-aligned to expandWidth; None when nothing is written."),
    V(PriceConvert, "PriceConvert(Price, PriceType, PriceTypeNew) -> int\n\nThe price in another price type."),
    V(PriceToFloat, "PriceToFloat(Price, PriceType) -> float\n\nThe price as a float."),
    N(GetTapeName, "GetTapeName() -> str\n\nThe running tape's name; None when there is none."),
    N(GetSymbolAtom32, "GetSymbolAtom32() -> int\n\nFull atom of the current symbol; -2 when the library lacks it."),
    V(ExcludeOpraExch, "ExcludeOpraExch(removeKey)\n\nExcludes an option exchange; -2 when the library lacks it."),
    V(GetDefinedString,
      "GetDefinedString(ixTable,ixString) -> str\n\n"
      "A defined string of the running tape; None when the tape has none, and always for a table "
      "outside 0 to 255 or a negative index. Outside a run the decoder answers '' (tables 0 to 255)."),
    V(SaveState, "SaveState(stateFilename,controlFlags)\n\nInside a callback: saves the decoder's state."),
    N(APIVersion, "APIVersion() -> int\n\nPacked version of the loaded library (0 when none)."),
    N(UnloadYarmic, "UnloadYarmic()\n\nUnloads this thread's decoder library."),
    K(LoadYarmic,
      "LoadYarmic(YarmicFilename) -> int\n\n"
      "Loads a decoder library for this thread (keyword StringYarmicLib); returns its packed "
      "version, 0 on failure."),
    K(ProcessTape,
      "ProcessTape(filename,baseMemory,controlFlags,userData,callbackFunction)\n\n"
      "Runs a tape (keywords filename, pMemoryAddr, controlFlags, UserData, callbackFunction) "
      "and calls callbackFunction(system, message) per message with reused objects; returns "
      "the decoder's result. A non-integer result, KeyboardInterrupt or SystemExit stops the "
      "run and is raised here; other exceptions are printed and the run goes on."),
    V(FilterSymbols, nullptr),
    V(ExcludeSymbols, nullptr),
    V(FilterSymbolsRange,
      "FilterSymbolsRange(StartSymbol,EndSymbol[,ListedExg])\n\n"
      "Delivers symbols from StartSymbol to EndSymbol in byte order (empty: no bound) on "
      "ListedExg (0: any). Returns True, or False with filtering off for unusable arguments."),
    V(GetMajorVersion, "GetMajorVersion(version) -> int\n\nversion >> 24."),
    V(GetMinorVersion, "GetMinorVersion(version) -> int\n\n(version >> 16) & 0xFF."),
    V(GetBuildVersion, "GetBuildVersion(version) -> int\n\nversion & 0xFFFF."),
    {nullptr, nullptr, 0, nullptr}};

// Static storage so the c_str pointers placed in g_methods stay valid after ExecModule returns.
std::string g_filterDoc, g_excludeDoc;

int ExecModule(PyObject* m) {
  g_filterDoc = std::string("FilterSymbols([Symbol1,Symbol2,Symbol3,...])") + kFilterDoc;
  g_excludeDoc = std::string("ExcludeSymbols([Symbol1,Symbol2,Symbol3,...])") + kFilterDoc;
  // The two filter entries carry null docs in the table and are found by name to receive the built
  // strings.
  for (PyMethodDef* d = g_methods; d->ml_name != nullptr; ++d) {
    if (std::strcmp(d->ml_name, "FilterSymbols") == 0) d->ml_doc = g_filterDoc.c_str();
    if (std::strcmp(d->ml_name, "ExcludeSymbols") == 0) d->ml_doc = g_excludeDoc.c_str();
  }
  // Functions are added before the types are readied; each -1 return leaves the error pending for
  // the import to raise.
  if (PyModule_AddFunctions(m, g_methods) < 0) return -1;
  if (!ReadyTypes()) return -1;
  for (int i = 0; i < kTypeCount; ++i) {
    // Types with no attribute name are readied but not exported from the module.
    if (g_typeAttrNames[i] == nullptr) continue;
    // PyModule_AddObject takes the reference only when it succeeds, so one is taken first and
    // given back on failure.
    Py_INCREF(&g_types[i]);
    if (PyModule_AddObject(m, g_typeAttrNames[i], reinterpret_cast<PyObject*>(&g_types[i])) < 0) {
      Py_DECREF(&g_types[i]);
      return -1;
    }
  }
  if (PyModule_AddStringConstant(m, "__author__", "The libqv SDK team") < 0 ||
      PyModule_AddStringConstant(m, "__version__", "0.0.4") < 0 || PyModule_AddIntConstant(m, "year", 2023) < 0)
    return -1;
// Expands once per entry of the included constant list, each adding an int constant and failing
// the import at the first error.
#define QV_CONSTANT(Name, Value) \
  if (PyModule_AddIntConstant(m, #Name, (Value)) < 0) return -1;
#include "YarmicConstants.inc"
  return 0;
}

// Multi-phase initialisation: the interpreter makes the module and then runs ExecModule through
// this exec slot.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(ExecModule)}, {0, nullptr}};

// m_size 0 keeps no per-module state: everything a call needs is in the calling thread's state
// from TS().
PyModuleDef g_module = {PyModuleDef_HEAD_INIT,
                        "YarmicPython",
                        "The Yarmic Python module\n\n"
                        "Load a decoder library with LoadYarmic, optionally set a symbol filter, and run a tape with "
                        "ProcessTape(filename, 0, controlFlags, UserData, callback): callback(system, message) is "
                        "called once per message with the same two objects every time (keep values, not the "
                        "objects). Everything is per thread.\n\n"
                        "Filters: while one is on, a symbol not yet judged is judged on first sight, so messages "
                        "before the tape's first symbol spin are kept. A symbol absent from the FilterSymbols / "
                        "ExcludeSymbols set counts as entered for listed exchange 0: an include filter delivers, "
                        "and an exclude filter drops, every symbol of listed exchange 0 the set does not name.\n\n"
                        "Text members of the record objects read the decoder's memory during the callback and "
                        "read as None once the run has ended.",
                        0,
                        nullptr,
                        g_slots,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace
}  // namespace yarmic_py

// Returns the definition for multi-phase initialisation; the module object itself is made
// afterwards by the interpreter.
PyMODINIT_FUNC PyInit_Yarmic(void) { return PyModuleDef_Init(&yarmic_py::g_module); }
