// The per-thread bridge of the Python module Yarmic: run objects, caches, the symbol filter and
// the callbacks the decoder calls (messages, spins, listings).
#include "YarmicBridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace yarmic_py {

// Each thread that calls in gets its own ThreadState, built on the first call in that thread and
// destroyed at thread exit, so callbacks on different threads never share caches, filter marks or
// run objects.
ThreadState& TS() {
  thread_local ThreadState ts;
  return ts;
}

// Only the calloc'ed tables are released here; the references held in their slots are dropped by
// ClearRunCaches, which runs under the interpreter lock.
ThreadState::~ThreadState() {
  // No interpreter lock here: free the C memory only; the strings the tables point to are left.
  for (SymbolSlot*& t : symbols) {
    std::free(t);
    t = nullptr;
  }
  std::free(dateStrike);
  dateStrike = nullptr;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

// Prints the pending exception with its traceback on the interpreter's standard error and
// clears it. SystemExit is printed like any other error here (the interpreter's own printer
// would end the process).
void PrintAndClear() {
  // PyErr_Fetch hands over ownership of all three references, which is why each one is released at
  // the end, including the null ones.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  // Normalizing turns the value into an exception instance, so the traceback can be attached to it
  // before PyErr_Display prints it.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  PyErr_Display(type, value, tb);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// An exception that must end the run and reach the caller of ProcessTape (KeyboardInterrupt,
// SystemExit and the other exceptions outside the Exception hierarchy).
bool PendingStopsRun() {
  // Needs an exception to be pending. Anything derived from Exception, such as ValueError, gives
  // false and is printed and cleared by the caller. KeyboardInterrupt, SystemExit and
  // GeneratorExit match only BaseException, so they give true and stay pending.
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || !PyErr_ExceptionMatches(PyExc_Exception);
}

// Tells whether a cached str still spells the C text. For an ASCII str it compares n bytes and
// then requires the C text to end exactly there. Example: cached "IBM" against "IBMX" matches
// three bytes, but text[3] is 'X', so the answer is false and the string is rebuilt. A non-ASCII
// str always counts as a match.
bool SameText(PyObject* str, const char* text) {
  if (!PyUnicode_IS_ASCII(str)) return true;  // non-ASCII texts are trusted by address
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  return std::memcmp(PyUnicode_DATA(str), text, size_t(n)) == 0 && text[n] == '\0';
}

// insert_or_assign makes the latest record with a given text win on its exchange. Exchanges above
// kMaxListedExchange are not recorded at all.
void RecordReverse(ThreadState& ts, unsigned exg, const char* key, const QvString* q) {
  if (exg > kMaxListedExchange) return;  // no map of its own: never filed under another exchange
  ts.reverse[exg].insert_or_assign(std::string(key), q);
}

// Option key: symbol, expiration day number, P or C, strike; false when it does not fit.
bool OptionKey(char (&buf)[256], const char* symbol, long long ndays, int putOrCall, long long strike) {
  // snprintf returns the length it would have written, so any value of 256 or more means
  // truncation. Example: "ABC", 45000, put, 150000 gives "ABC45000P150000".
  const int n = std::snprintf(buf, sizeof buf, "%s%lld%c%lld", symbol, ndays, putOrCall != 0 ? 'P' : 'C', strike);
  return n > 0 && n < int(sizeof buf);
}

// Option keys are always filed under reverse map index 10, whatever the message's ListedExg. The
// stored value is the date-and-strike record, not the root.
void RecordOptionReverse(ThreadState& ts, const QvString* root, const QvOptionHdr* h) {
  if (root == nullptr || h == nullptr || h->pqvsDateAndStrike == nullptr) return;
  char key[256];
  if (!OptionKey(key, root->String, (long long)h->qvExpirationDate.NDays, h->PutCall, (long long)h->strikePrice))
    return;
  // ReverseLookup must be asked with listedExg 10 to find keys filed here.
  RecordReverse(ts, 10, key, h->pqvsDateAndStrike);
}

// Option messages are filed by their built option key; plain symbols are filed by their text under
// their own listed exchange.
void RecordSymbolReverse(ThreadState& ts, const YarmicMessage* m) {
  const QvString* sym = m->coreHeader.pqvStringSymbol;
  if (sym == nullptr) return;
  if (m->coreHeader.pqvOptionHdr != nullptr) {
    RecordOptionReverse(ts, sym, m->coreHeader.pqvOptionHdr);
  } else {
    RecordReverse(ts, m->coreHeader.ListedExg, sym->String, sym);
  }
}

// Symbol string cache: borrowed reference, null on memory failure.
PyObject* SymbolString(ThreadState& ts, const QvString* q, uint16_t listedExg) {
  // Only the low byte of the exchange is used, so every index falls in 0..255 of the per-exchange
  // arrays.
  const unsigned exg = listedExg & 0xFF;
  // Records whose atom is QvATOM_MAX_16BIT cannot use the 65536-slot atom table, so they are
  // cached in a map keyed by record address instead.
  if (q->Atom == QvATOM_MAX_16BIT) {
    auto& map = ts.bigAtomSymbols[exg];
    auto it = map.find(q);
    // A hit needs both the same record address and unchanged text. Otherwise a new str is built
    // and replaces the old one in place.
    if (it != map.end() && SameText(it->second, q->String)) return it->second;
    PyObject* s = TextToStr(q->String);
    if (s == nullptr) return nullptr;
    if (it != map.end()) {
      Py_DECREF(it->second);
      it.value() = s;
    } else {
      map.emplace(q, s);
    }
    // The reverse map is refreshed only when a string is rebuilt; on a cache hit the record was
    // already filed.
    RecordReverse(ts, exg, q->String, q);
    return s;
  }
  SymbolSlot*& table = ts.symbols[exg];
  if (table == nullptr) {
    // The table is allocated lazily, once per exchange. Zeroed memory means every slot starts with
    // a null addr and a null str.
    table = static_cast<SymbolSlot*>(std::calloc(65536, sizeof(SymbolSlot)));
    if (table == nullptr) {
      PyErr_NoMemory();
      return nullptr;
    }
  }
  // Two records with the same atom on one exchange share a slot. The addr check finds the switch,
  // and the slot then takes the new record's string.
  SymbolSlot& slot = table[q->Atom];
  if (slot.addr == q && slot.str != nullptr && SameText(slot.str, q->String)) return slot.str;
  PyObject* s = TextToStr(q->String);
  if (s == nullptr) return nullptr;
  // The slot owns the string, so the caller gets a borrowed reference that stays valid until the
  // slot is rewritten or the caches are cleared.
  Py_XSETREF(slot.str, s);
  slot.addr = q;
  RecordReverse(ts, exg, q->String, q);
  return s;
}

// Option strings of a root: pointer into the table, null on memory failure.
OptionLookupResult* LookupOption(ThreadState& ts, const QvString* root, const QvOptionHdr* h) {
  // Entries are keyed by the root record's address. Each holds the root's str and three part
  // strings, each with the address it was made from.
  auto it = ts.options.find(root);
  if (it == ts.options.end()) {
    PyObject* s = TextToStr(root->String);
    if (s == nullptr) return nullptr;
    OptionLookupResult r;
    r.symbol = s;
    it = ts.options.emplace(root, r).first;
  } else if (!SameText(it->second.symbol, root->String)) {
    PyObject* s = TextToStr(root->String);
    if (s == nullptr) return nullptr;
    Py_SETREF(it.value().symbol, s);
  }
  OptionLookupResult& r = it.value();
  const QvString* now[3] = {h->pqvsUnderlying, h->pqvsSeriesChain, h->pqvsSpecialSettle};
  for (int i = 0; i < 3; ++i) {
    // Part strings are compared by address only. A part that moved is cleared and rebuilt, and a
    // part that became null stays cleared with a null addr.
    if (r.addr[i] == now[i]) continue;
    Py_CLEAR(r.str[i]);
    r.addr[i] = nullptr;
    if (now[i] != nullptr) {
      r.str[i] = TextToStr(now[i]->String);
      // On failure addr stays null, so the next lookup retries this part instead of reusing a
      // missing string.
      if (r.str[i] == nullptr) return nullptr;
      r.addr[i] = now[i];
    }
  }
  return &r;
}

// Date-and-strike string: a new reference; two-character texts come from the cache.
PyObject* DateStrikeString(ThreadState& ts, const QvString* q) {
  // Texts of at most two characters are cached in a 65536-entry table indexed by their two bytes,
  // c0 | c1 << 8. "7A" lands at 0x37 | 0x41 << 8, a one-character text has c1 0, and an empty text
  // lands at 0. String[1] is read only when String[0] is not the terminator.
  const unsigned char c0 = static_cast<unsigned char>(q->String[0]);
  const unsigned char c1 = c0 ? static_cast<unsigned char>(q->String[1]) : 0;
  // Texts of three characters or more are never cached; each call builds a new str.
  if (c0 != 0 && c1 != 0 && q->String[2] != '\0') return TextToStr(q->String);
  if (ts.dateStrike == nullptr) {
    ts.dateStrike = static_cast<PyObject**>(std::calloc(65536, sizeof(PyObject*)));
    // PyErr_NoMemory sets the error and returns null, which becomes this function's result.
    if (ts.dateStrike == nullptr) return PyErr_NoMemory();
  }
  // The index is the text itself, so a filled slot needs no text check.
  PyObject*& slot = ts.dateStrike[c0 | (c1 << 8)];
  if (slot == nullptr) {
    slot = TextToStr(q->String);
    if (slot == nullptr) return nullptr;
  }
  // The extra reference is what FillQvStringNew takes over, while the table keeps its own.
  Py_INCREF(slot);
  return slot;
}

// Market-maker string by the address of its text: borrowed, null on memory failure.
PyObject* MarketMakerString(ThreadState& ts, const QvString* q) {
  // The key is the text pointer, not its contents. Equal texts at two addresses get two entries,
  // and an entry is never rebuilt, so new text at an old address still returns the first str.
  auto it = ts.marketMakers.find(q->String);
  if (it != ts.marketMakers.end()) return it->second;
  PyObject* s = TextToStr(q->String);
  if (s == nullptr) return nullptr;
  ts.marketMakers.emplace(q->String, s);
  return s;
}

// Numbers of a QvString into its object; `str` (borrowed) becomes its String (None for null).
void FillQvString(QvStringObj* o, const QvString* q, PyObject* str) {
  o->UserData1 = q->UserData1;
  o->UserData2 = q->UserData2;
  o->Atom = q->Atom;
  SetSlotBorrowed(&o->String, str);
}
// Same with a new reference (stolen).
void FillQvStringNew(QvStringObj* o, const QvString* q, PyObject* str) {
  o->UserData1 = q->UserData1;
  o->UserData2 = q->UserData2;
  o->Atom = q->Atom;
  SetSlot(&o->String, str);
}

// The nested date and time objects are updated in place through their v fields. StatusDisplay,
// TapeDisplay and PermissionSet are copied as raw pointers into the decoder's memory, which
// ReleaseRunObjects clears. Module and ThreadInstance are exposed as integers.
void CopySystem(YarmicSystemObj* o, const YarmicSystem* s) {
  o->UserData = s->UserData;
  o->DLLVersion = s->DLLVersion;
  reinterpret_cast<QvDateObj*>(o->qvDate)->v = s->qvDate;
  reinterpret_cast<QvTimeObj*>(o->qvTime)->v = s->qvTime;
  o->ClockUpdateInterval = s->ClockUpdateInterval;
  o->Status = s->Status;
  o->StatusData = s->StatusData;
  o->StatusDisplay = s->StatusDisplay;
  o->TapeDisplay = s->TapeDisplay;
  o->Module = reinterpret_cast<uintptr_t>(s->Module);
  o->ThreadInstance = reinterpret_cast<uintptr_t>(s->ThreadInstance);
  o->PermissionSet = s->PermissionSet;
}

// Only the numbers are copied here; callers set the four string members of the option header
// separately.
void CopyOptionNumbers(QvOptionHdrObj* o, const QvOptionHdr* h) {
  o->exgUnderlying = h->exgUnderlying;
  o->contractUnit = h->contractUnit;
  o->strikePrice = h->strikePrice;
  o->strikePriceEst = h->strikePriceEst;
  o->PutCall = h->PutCall;
  o->expirationCycle = h->expirationCycle;
  o->oicStrikeAge = h->oicStrikeAge;
  o->qvStrikeMatch = h->qvStrikeMatch;
  reinterpret_cast<QvDateObj*>(o->qvExpirationDate)->v = h->qvExpirationDate;
}

void CopyHeaderNumbers(YarmicHeaderObj* o, const YarmicHeader* h) {
  reinterpret_cast<QvDateObj*>(o->qvSessionDate)->v = h->qvSessionDate;
  reinterpret_cast<QvTimeObj*>(o->qvExgTimestamp)->v = h->qvExgTimestamp;
  o->ListedExg = h->ListedExg;
  o->ReportingExg = h->ReportingExg;
  o->SessionID = h->SessionID;
  o->alignment = h->alignment;
  o->PermissionID = h->PermissionID;
}

// The message header into the run's header object, strings from the caches. False on failure.
bool CopyHeader(ThreadState& ts, const YarmicMessage* m) {
  RunObjects& o = ts.o;
  YarmicHeaderObj* h = o.header;
  const YarmicHeader& src = m->coreHeader;
  const QvString* sym = src.pqvStringSymbol;
  QvStringObj* so = o.roles[kRoleSymbol];
  if (sym == nullptr) {
    SetSlotBorrowed(&h->pqvStringSymbol, Py_None);
    SetSlotBorrowed(&h->pqvOptionHdr, Py_None);
  } else if (src.pqvOptionHdr == nullptr) {
    PyObject* str;
    // An empty symbol text bypasses SymbolString and its caches. It gets a new reference, which
    // FillQvStringNew takes over.
    if (sym->String[0] == '\0') {
      str = PyUnicode_New(0, 0);  // the shared empty string
      if (str == nullptr) return false;
      FillQvStringNew(so, sym, str);
    } else {
      // Borrowed from the cache; FillQvString takes its own reference.
      str = SymbolString(ts, sym, src.ListedExg);
      if (str == nullptr) return false;
      FillQvString(so, sym, str);
    }
    SetSlotBorrowed(&h->pqvStringSymbol, reinterpret_cast<PyObject*>(so));
    SetSlotBorrowed(&h->pqvOptionHdr, Py_None);
  } else {
    const QvOptionHdr* oh = src.pqvOptionHdr;
    // r points into ts.options and is used only before any further lookup.
    OptionLookupResult* r = LookupOption(ts, sym, oh);
    if (r == nullptr) return false;
    FillQvString(so, sym, r->symbol);
    SetSlotBorrowed(&h->pqvStringSymbol, reinterpret_cast<PyObject*>(so));
    QvOptionHdrObj* ho = o.optionHdr;
    CopyOptionNumbers(ho, oh);
    if (oh->pqvsDateAndStrike != nullptr) {
      PyObject* ds = DateStrikeString(ts, oh->pqvsDateAndStrike);
      if (ds == nullptr) return false;
      // DateStrikeString returned a new reference, so the stealing variant is used here.
      FillQvStringNew(o.roles[kRoleDateStrike], oh->pqvsDateAndStrike, ds);
      SetSlotBorrowed(&ho->pqvsDateAndStrike, reinterpret_cast<PyObject*>(o.roles[kRoleDateStrike]));
    } else {
      SetSlotBorrowed(&ho->pqvsDateAndStrike, Py_None);
    }
    const QvString* parts[3] = {oh->pqvsUnderlying, oh->pqvsSeriesChain, oh->pqvsSpecialSettle};
    PyObject** members[3] = {&ho->pqvsUnderlying, &ho->pqvsSeriesChain, &ho->pqvsSpecialSettle};
    for (int i = 0; i < 3; ++i) {
      if (parts[i] != nullptr) {
        // Underlying, series chain and special settle use consecutive role objects starting at
        // kRoleUnderlying, in the same order as parts.
        QvStringObj* role = o.roles[kRoleUnderlying + i];
        FillQvString(role, parts[i], r->str[i]);
        SetSlotBorrowed(members[i], reinterpret_cast<PyObject*>(role));
      } else {
        SetSlotBorrowed(members[i], Py_None);
      }
    }
    SetSlotBorrowed(&h->pqvOptionHdr, reinterpret_cast<PyObject*>(ho));
  }
  // The numbers are copied last, so an earlier failure leaves the header partly refreshed; the run
  // then stops with the error pending.
  CopyHeaderNumbers(h, &src);
  return true;
}

// The four strings of an option header (old header, spin header): new strings each time.
bool FillOptionStrings(QvOptionHdrObj* ho, const QvOptionHdr* oh, QvStringObj* const roles[4]) {
  // The slots are filled in a fixed order: date-and-strike, underlying, series chain, special
  // settle. roles must therefore point at four consecutive objects, as &roles[kRoleOldDateStrike]
  // and &spinStrings[1] do for the callers.
  const QvString* parts[4] = {oh->pqvsDateAndStrike, oh->pqvsUnderlying, oh->pqvsSeriesChain, oh->pqvsSpecialSettle};
  PyObject** members[4] = {&ho->pqvsDateAndStrike, &ho->pqvsUnderlying, &ho->pqvsSeriesChain, &ho->pqvsSpecialSettle};
  for (int i = 0; i < 4; ++i) {
    if (parts[i] == nullptr) {
      SetSlotBorrowed(members[i], Py_None);
      continue;
    }
    PyObject* s = TextToStr(parts[i]->String);
    if (s == nullptr) return false;
    FillQvStringNew(roles[i], parts[i], s);
    SetSlotBorrowed(members[i], reinterpret_cast<PyObject*>(roles[i]));
  }
  return true;
}

bool CopyCategory(ThreadState& ts, const YarmicCategory& c) {
  RunObjects& o = ts.o;
  YarmicCategoryObj* co = o.category;
  QvStringObj* name = o.roles[kRoleCategory];
  if (c.pqvStringCategory != nullptr) {
    PyObject* s = TextToStr(c.pqvStringCategory->String);
    if (s == nullptr) return false;
    FillQvStringNew(name, c.pqvStringCategory, s);
    SetSlotBorrowed(&co->pqvStringCategory, reinterpret_cast<PyObject*>(name));
  } else {
    SetSlotBorrowed(&co->pqvStringCategory, Py_None);
  }
  // A null field array counts as zero fields, and anything above 256 is cut to 256, the size of
  // the list.
  int n = c.pqvFields != nullptr ? c.NFields : 0;
  if (n > 256) n = 256;  // the list holds 256 field objects
  co->NFields = uint16_t(n);
  // The program may have changed the list: put the bridge's field objects back.
  PyObject* list = co->pqvFields;
  // A list that was swapped out or resized is replaced by a new one holding the bridge's own 256
  // field objects. SetSlot takes over the new list's reference.
  if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != 256) {
    PyObject* fresh = PyList_New(256);
    if (fresh == nullptr) return false;
    for (int i = 0; i < 256; ++i) {
      Py_INCREF(o.fields[i]);
      PyList_SET_ITEM(fresh, i, reinterpret_cast<PyObject*>(o.fields[i]));
    }
    SetSlot(&co->pqvFields, fresh);
    list = fresh;
  }
  for (int i = 0; i < n; ++i) {
    QvCategoryFieldObj* f = o.fields[i];
    // Item by item, the bridge's own object is put back wherever the program changed it.
    // PyList_SetItem steals the added reference and releases the item it displaces.
    if (PyList_GET_ITEM(list, i) != reinterpret_cast<PyObject*>(f)) {
      Py_INCREF(f);
      PyList_SetItem(list, i, reinterpret_cast<PyObject*>(f));
    }
    const QvCategoryField& src = c.pqvFields[i];
    f->FieldName = src.FieldName;
    f->FieldInfo = src.FieldInfo;
    f->Set = src.Set;
    f->FieldType = src.FieldType;
    // An unset field, or a type outside QvCFT_64BIT..QvCFT_STRING_MAP, keeps its previous data
    // object unchanged. Only the four header numbers above are refreshed.
    if (src.Set == 0 || src.FieldType < QvCFT_64BIT || src.FieldType > QvCFT_STRING_MAP) continue;
    auto* d = reinterpret_cast<YarmicCategoryDataObj*>(f->data);
    switch (src.FieldType) {
      case QvCFT_64BIT:
        d->i64Bit = uint64_t(src.data.i64Bit);
        break;
      case QvCFT_32BIT:
        d->i32Bit = uint32_t(src.data.i32Bit);
        break;
      case QvCFT_STRINGZ:
        // A raw pointer into the decoder's memory; ReleaseRunObjects nulls it once the run ends.
        d->StringZ = src.data.StringZ;
        break;
      case QvCFT_DOUBLE:
        d->Double = src.data.Double;
        break;
      case QvCFT_PRICE:
        reinterpret_cast<QvPriceObj*>(d->qvPrice)->v = src.data.qvPrice;
        break;
      case QvCFT_DATE:
        reinterpret_cast<QvDateObj*>(d->qvDate)->v = src.data.qvDate;
        break;
      case QvCFT_TIME:
        reinterpret_cast<QvTimeObj*>(d->qvTime)->v = src.data.qvTime;
        break;
      case QvCFT_QvSTRING: {
        auto* so = reinterpret_cast<QvStringObj*>(d->pqvString);
        const QvString* q = src.data.pqvString;
        // A null string record resets the object to zero numbers and a None String, so no text
        // from an earlier field shows through.
        if (q == nullptr) {
          so->UserData1 = so->UserData2 = 0;
          so->Atom = 0;
          SetSlotBorrowed(&so->String, Py_None);
        } else {
          PyObject* s = TextToStr(q->String);
          if (s == nullptr) return false;
          FillQvStringNew(so, q, s);
        }
        break;
      }
      // Any in-range type not named above, including QvCFT_STRING_MAP, is read as a string table
      // item.
      default:
        reinterpret_cast<StringTableItemObj*>(d->stringTableItem)->v = src.data.stringTableItem;
        break;
    }
  }
  return true;
}

// Only the sub-object of the message's own type is refreshed; the others keep the contents of
// earlier messages. Types without data return true untouched.
bool CopyData(ThreadState& ts, const YarmicMessage* m) {
  RunObjects& o = ts.o;
  const YarmicData& d = m->coreData;
  switch (m->MessageType) {
    case QvMSG_EXGQUOTE:
      o.exgCore->v = d.ExgQuote.coreQuote;
      o.exgQuote->v = d.ExgQuote;
      return true;
    case QvMSG_MMQUOTE: {
      o.mmCore->v = d.MMQuote.coreQuote;
      o.mmQuote->MarketMakerType = d.MMQuote.MarketMakerType;
      o.mmQuote->QuoteType = d.MMQuote.QuoteType;
      const QvString* mm = d.MMQuote.pqvStringMarketMaker;
      if (mm == nullptr) {
        SetSlotBorrowed(&o.mmQuote->pqvStringMarketMaker, Py_None);
        return true;
      }
      PyObject* s = MarketMakerString(ts, mm);
      if (s == nullptr) return false;
      FillQvString(o.roles[kRoleMarketMaker], mm, s);
      SetSlotBorrowed(&o.mmQuote->pqvStringMarketMaker, reinterpret_cast<PyObject*>(o.roles[kRoleMarketMaker]));
      return true;
    }
    case QvMSG_TRADE: {
      YarmicTradeObj* t = o.trade;
      t->v = d.Trade;
      // RecordsBack is narrowed to its low 16 bits after the whole trade is copied.
      t->v.RecordsBack = d.Trade.RecordsBack & 0xFFFFu;
      o.analysis->v = d.Trade.qvAnalysis;
      PyObject* list = t->ExtTradeConditions;
      // As with the category fields, a list the program replaced or resized is rebuilt, with four
      // None items ready to be overwritten.
      if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != 4) {
        list = PyList_New(4);
        if (list == nullptr) return false;
        for (int i = 0; i < 4; ++i) {
          Py_INCREF(Py_None);
          PyList_SET_ITEM(list, i, Py_None);
        }
        SetSlot(&t->ExtTradeConditions, list);
      }
      for (int i = 0; i < 4; ++i) {
        PyObject* v = PyLong_FromLong(d.Trade.ExtTradeConditions[i]);  // small ints: no allocation
        if (v == nullptr) return false;
        // PyList_SetItem steals v and releases the previous item.
        PyList_SetItem(list, i, v);
      }
      return true;
    }
    case QvMSG_CATEGORY:
      return CopyCategory(ts, d.Category);
    case QvMSG_SYMBOLCHANGE: {
      YarmicSymbolChangeObj* sc = o.symbolChange;
      const YarmicSymbolChange& x = d.SymbolChange;
      sc->Status = x.Status;
      sc->StatusChar = x.StatusChar;
      sc->ListedExgOld = x.ListedExgOld;
      if (x.pqvsSymbolOld != nullptr) {
        PyObject* s = TextToStr(x.pqvsSymbolOld->String);
        if (s == nullptr) return false;
        FillQvStringNew(o.roles[kRoleOldSymbol], x.pqvsSymbolOld, s);
        SetSlotBorrowed(&sc->pqvsSymbolOld, reinterpret_cast<PyObject*>(o.roles[kRoleOldSymbol]));
      } else {
        ClearSlot(&sc->pqvsSymbolOld);
      }
      if (x.pqvOptionHdrOld != nullptr) {
        CopyOptionNumbers(o.optionHdrOld, x.pqvOptionHdrOld);
        if (!FillOptionStrings(o.optionHdrOld, x.pqvOptionHdrOld, &o.roles[kRoleOldDateStrike])) return false;
        SetSlotBorrowed(&sc->pqvOptionHdrOld, reinterpret_cast<PyObject*>(o.optionHdrOld));
      } else {
        ClearSlot(&sc->pqvOptionHdrOld);
      }
      return true;
    }
    case QvMSG_SYMBOLSPIN:
      o.symbolSpin->v = d.SymbolSpin;
      return true;
    default:
      return true;
  }
}

// Client words from the bridge's own objects back into the decoder's records.
void WriteBack(const YarmicSystem* s, const YarmicMessage* m, YarmicSystemObj* sysObj, QvStringObj* symObj,
               QvStringObj* const optionRoles[4]) {
  // Values the callable stored in UserData fields flow back into the decoder's records. The system
  // record is written through const_cast.
  const_cast<YarmicSystem*>(s)->UserData = sysObj->UserData;
  QvString* sym = m->coreHeader.pqvStringSymbol;
  if (sym != nullptr) {
    // UserData2 of the symbol record is also the filter mark read by Passes, so whatever the
    // callable leaves there decides whether later messages for that symbol are delivered.
    sym->UserData1 = symObj->UserData1;
    sym->UserData2 = symObj->UserData2;
  }
  const QvOptionHdr* oh = m->coreHeader.pqvOptionHdr;
  // Option parts are written back only when the header carries a symbol. Each present part takes
  // its values from the role object at the same position as in FillOptionStrings.
  if (sym == nullptr || oh == nullptr) return;
  QvString* parts[4] = {oh->pqvsDateAndStrike, oh->pqvsUnderlying, oh->pqvsSeriesChain, oh->pqvsSpecialSettle};
  for (int i = 0; i < 4; ++i) {
    if (parts[i] == nullptr) continue;
    parts[i]->UserData1 = optionRoles[i]->UserData1;
    parts[i]->UserData2 = optionRoles[i]->UserData2;
  }
}

// ---------------------------------------------------------------------------------------------
// Callbacks

int HandleMessage(ThreadState& ts, const YarmicSystem* s, const YarmicMessage* m) {
  // Outside a run, or before the run objects exist, every message is ignored with 0.
  if (!ts.inRun || ts.o.sys == nullptr || s == nullptr || m == nullptr) return 0;
  if (PyErr_Occurred()) return QvCALLBACKRETURN_STOP;          // an error waits for ProcessTape
  if (PyErr_CheckSignals() < 0) return QvCALLBACKRETURN_STOP;  // KeyboardInterrupt, at once
  QvString* sym = m->coreHeader.pqvStringSymbol;
  switch (m->MessageType) {
    case QvMSG_STATUS:
      // The tape restart status and the loaded state status get extra handling; every other status
      // message is simply delivered.
      if (s->Status == QvCORESTATUS_RESTARTING_TAPE) {
        // The decoder starts over with new records: nothing cached from before may be used.
        ClearRunCaches(ts);
      } else if (s->Status == QvCORESTATUS_LOADED_STATE) {
        // After state is loaded, every symbol on every exchange is walked twice, non-options and
        // then options, so filter marks and reverse maps are filled before data arrives.
        // InternalSpinCallback prints its own errors; only an error still pending stops the run.
        ts.loader.SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_NON_OPTIONS, 0, InternalSpinCallback, 0);
        ts.loader.SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_OPTIONS, 0, InternalSpinCallback, 0);
        if (PyErr_Occurred()) return QvCALLBACKRETURN_STOP;
      }
      break;
    case QvMSG_EXGQUOTE:
      // The flags can drop whole message types before the symbol filter is consulted.
      if (ts.flags & QvCF_EXCLUDE_QUOTES) return 0;
      // Passes uses the mark cached in the symbol record and judges the symbol only once, on first
      // sight.
      if (!Passes(ts, sym, m->coreHeader.ListedExg)) return 0;
      break;
    case QvMSG_MMQUOTE:
      if (ts.flags & QvCF_EXCLUDE_QUOTES2) return 0;
      if (!Passes(ts, sym, m->coreHeader.ListedExg)) return 0;
      break;
    case QvMSG_TRADE:
    case QvMSG_CATEGORY:
      if (!Passes(ts, sym, m->coreHeader.ListedExg)) return 0;
      break;
    case QvMSG_SYMBOLCHANGE:
    case QvMSG_SYMBOLSPIN:
      // For symbol changes and spins the mark is recomputed each time instead of read from the
      // cache, because the record may now carry a different text. Option messages that pass are
      // filed in the reverse maps.
      if (ts.filterMode != kFilterOff && sym != nullptr &&
          ComputeMark(ts, sym, m->coreHeader.ListedExg) != kMarkDeliver)
        return 0;
      if (m->coreHeader.pqvOptionHdr != nullptr) RecordSymbolReverse(ts, m);
      break;
    // Any other message type is not delivered.
    default:
      return 0;
  }
  RunObjects& o = ts.o;
  // The copying runs only after the filter, so dropped messages cost no object updates.
  CopySystem(o.sys, s);
  o.msg->MessageType = m->MessageType;
  if (m->pYarmic3Ext != nullptr) {
    o.ext->MicrosOfDaySRC = m->pYarmic3Ext->MicrosOfDaySRC;
    o.ext->MicrosOfDayPTP1 = m->pYarmic3Ext->MicrosOfDayPTP1;
    o.ext->MicrosOfDayPTP2 = m->pYarmic3Ext->MicrosOfDayPTP2;
    SetSlotBorrowed(&o.msg->pYarmic3Ext, reinterpret_cast<PyObject*>(o.ext));
  } else {
    SetSlotBorrowed(&o.msg->pYarmic3Ext, Py_None);
  }
  if (!CopyHeader(ts, m) || !CopyData(ts, m)) return -1;  // memory failure: stop, raise it

  PyObject* argv[2] = {reinterpret_cast<PyObject*>(o.sys), reinterpret_cast<PyObject*>(o.msg)};
  // Both paths pass the same two objects; o.args is the tuple used when vectorcall is unavailable.
  PyObject* result = ts.vectorcall != nullptr ? PyObject_Vectorcall(ts.callable, argv, 2, nullptr)
                                              : PyObject_Call(ts.callable, o.args, nullptr);
  int rc;
  if (result == nullptr) {
    if (PendingStopsRun()) return QvCALLBACKRETURN_STOP;  // stays pending; no write-back
    // Ordinary exceptions are printed and the message counts as answered with 0, so the run goes
    // on and the write-back still happens.
    PrintAndClear();
    rc = 0;
  } else {
    // Example: returning None makes PyLong_AsLong raise TypeError, so rc is -1 with the error
    // pending. Returning 2**31 on a 64-bit long passes the conversion but fails the range check,
    // giving OverflowError and -1.
    const long v = PyLong_AsLong(result);
    Py_DECREF(result);
    if (v == -1 && PyErr_Occurred()) {
      rc = -1;  // not an integer: the error stays pending and stops the run
    } else if (v < INT32_MIN || v > INT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "callback result does not fit a C int");
      rc = -1;
    } else {
      rc = int(v);
    }
  }
  // Write-back happens for every result that got this far, including -1.
  WriteBack(s, m, o.sys, o.roles[kRoleSymbol], &o.roles[kRoleDateStrike]);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter

int32_t ComputeMark(ThreadState& ts, QvString* q, uint16_t listedExg) {
  // In include and exclude modes the set maps a symbol text to one exchange number, or to
  // kAnyExchange. Example: include {"IBM": 5} delivers IBM on exchange 5 and drops it on exchange
  // 6. Exclude does the reverse.
  bool deliver = true;
  switch (ts.filterMode) {
    case kFilterInclude:
    case kFilterExclude: {
      const auto& set = ts.filterMode == kFilterInclude ? ts.includeSet : ts.excludeSet;
      auto it = set.find(std::string(q->String));
      // An absent text has v 0, so it counts as in the set only when listedExg is 0 or
      // kAnyExchange equals 0.
      const int64_t v = it == set.end() ? 0 : it->second;  // absent counts as entered with 0
      const bool inSet = v == kAnyExchange || v == int64_t(listedExg);
      deliver = ts.filterMode == kFilterInclude ? inSet : !inSet;
      break;
    }
    case kFilterRange:
      // A rangeExg of 0 accepts every exchange. The bounds are compared bytewise with strcmp, and
      // an empty rangeEnd means no upper bound. Example: with "A".."C", "BX" passes, "C" passes,
      // and "CA" is dropped.
      if (ts.rangeExg != 0 && ts.rangeExg != listedExg) {
        deliver = false;
      } else {
        deliver = std::strcmp(q->String, ts.rangeStart.c_str()) >= 0 &&
                  (ts.rangeEnd.empty() || std::strcmp(q->String, ts.rangeEnd.c_str()) <= 0);
      }
      break;
    default:
      // With no active filter mode the stored mark is returned unchanged and nothing is written.
      return q->UserData2;
  }
  // The verdict is stored in the record, so Passes reuses it until ComputeMark runs again or the
  // value is overwritten.
  q->UserData2 = deliver ? kMarkDeliver : kMarkDrop;
  return q->UserData2;
}

bool Passes(ThreadState& ts, QvString* q, uint16_t listedExg) {
  // A message without a symbol always passes.
  if (ts.filterMode == kFilterOff || q == nullptr) return true;
  int32_t mark = q->UserData2;
  // Unjudged records are judged lazily here, on first use.
  if (mark == kMarkUnjudged) mark = ComputeMark(ts, q, listedExg);
  return mark == kMarkDeliver;
}

// ---------------------------------------------------------------------------------------------
// Run objects and caches

bool CreateRunObjects(ThreadState& ts) {
  RunObjects& o = ts.o;
  o.sys = NewObj<YarmicSystemObj>(kYarmicSystem);
  o.msg = NewObj<YarmicMessageObj>(kYarmicMessage);
  o.ext = NewObj<Yarmic3ExtObj>(kYarmic3Ext);
  o.optionHdr = NewObj<QvOptionHdrObj>(kQvOptionHdr);
  o.optionHdrOld = NewObj<QvOptionHdrObj>(kQvOptionHdr);
  o.optionHdrSpin = NewObj<QvOptionHdrObj>(kQvOptionHdr);
  o.spinSys = NewObj<YarmicSystemObj>(kYarmicSystem);
  o.spinMsg = NewObj<YarmicMessageObj>(kYarmicMessage);
  // On failure, whatever was already created stays in o. Py_CLEAR ignores nulls, so
  // ReleaseRunObjects can still clean up a partial set.
  if (!o.sys || !o.msg || !o.ext || !o.optionHdr || !o.optionHdrOld || !o.optionHdrSpin || !o.spinSys || !o.spinMsg)
    return false;
  for (auto& r : o.roles)
    if (!(r = NewObj<QvStringObj>(kQvString))) return false;
  for (auto& r : o.spinStrings)
    if (!(r = NewObj<QvStringObj>(kQvString))) return false;
  for (auto& r : o.mmState)
    if (!(r = NewObj<QvStringObj>(kQvString))) return false;
  // These sub-objects are not given references of their own; their enclosing message objects keep
  // them alive.
  o.header = reinterpret_cast<YarmicHeaderObj*>(o.msg->coreHeader);
  o.data = reinterpret_cast<YarmicDataObj*>(o.msg->coreData);
  o.exgQuote = reinterpret_cast<YarmicExgQuoteObj*>(o.data->ExgQuote);
  o.exgCore = reinterpret_cast<YarmicQuoteObj*>(o.exgQuote->coreQuote);
  o.mmQuote = reinterpret_cast<YarmicMMQuoteObj*>(o.data->MMQuote);
  o.mmCore = reinterpret_cast<YarmicQuoteObj*>(o.mmQuote->coreQuote);
  o.trade = reinterpret_cast<YarmicTradeObj*>(o.data->Trade);
  o.analysis = reinterpret_cast<QvCTAnalysisObj*>(o.trade->qvAnalysis);
  o.category = reinterpret_cast<YarmicCategoryObj*>(o.data->Category);
  // The bridge keeps its own reference to each of the 256 field objects made with the category.
  // That is how CopyCategory can restore them after the program replaces or edits the list. The
  // list is assumed to hold 256 items here.
  for (int i = 0; i < 256; ++i) {
    PyObject* f = PyList_GET_ITEM(o.category->pqvFields, i);
    Py_INCREF(f);
    o.fields[i] = reinterpret_cast<QvCategoryFieldObj*>(f);
  }
  o.symbolChange = reinterpret_cast<YarmicSymbolChangeObj*>(o.data->SymbolChange);
  o.symbolSpin = reinterpret_cast<YarmicSymbolSpinObj*>(o.data->SymbolSpin);
  o.spinHeader = reinterpret_cast<YarmicHeaderObj*>(o.spinMsg->coreHeader);
  o.spinData =
      reinterpret_cast<YarmicSymbolSpinObj*>(reinterpret_cast<YarmicDataObj*>(o.spinMsg->coreData)->SymbolSpin);
  // Either tuple may be null; the result is false in that case.
  o.args = PyTuple_Pack(2, o.sys, o.msg);
  o.spinArgs = PyTuple_Pack(2, o.spinSys, o.spinMsg);
  return o.args != nullptr && o.spinArgs != nullptr;
}

void ReleaseRunObjects(ThreadState& ts) {
  RunObjects& o = ts.o;
  // Objects the program kept must not reach into the decoder's memory after the run.
  for (YarmicSystemObj* s : {o.sys, o.spinSys}) {
    if (s == nullptr) continue;
    s->StatusDisplay = nullptr;
    s->TapeDisplay = nullptr;
    s->PermissionSet = nullptr;
  }
  for (QvCategoryFieldObj* f : o.fields) {
    if (f == nullptr) continue;
    f->FieldName = nullptr;
    f->FieldInfo = nullptr;
    reinterpret_cast<YarmicCategoryDataObj*>(f->data)->StringZ = nullptr;
  }
  Py_CLEAR(o.args);
  Py_CLEAR(o.spinArgs);
  for (auto*& f : o.fields) Py_CLEAR(f);
  for (auto*& r : o.roles) Py_CLEAR(r);
  for (auto*& r : o.spinStrings) Py_CLEAR(r);
  for (auto*& r : o.mmState) Py_CLEAR(r);
  Py_CLEAR(o.sys);
  Py_CLEAR(o.msg);
  Py_CLEAR(o.ext);
  Py_CLEAR(o.optionHdr);
  Py_CLEAR(o.optionHdrOld);
  Py_CLEAR(o.optionHdrSpin);
  Py_CLEAR(o.spinSys);
  Py_CLEAR(o.spinMsg);
  // Resetting o leaves every pointer null, so a later CreateRunObjects starts clean and a second
  // release does nothing.
  o = RunObjects{};
}

// All cached strings and all recorded record addresses are dropped. After a tape restart, an old
// address or atom could name a different symbol, so nothing may be looked up from before.
void ClearRunCaches(ThreadState& ts) {
  for (auto& table : ts.symbols) {
    if (table == nullptr) continue;
    for (size_t i = 0; i < 65536; ++i) Py_XDECREF(table[i].str);
    std::free(table);
    table = nullptr;
  }
  for (auto& map : ts.bigAtomSymbols) {
    for (auto& kv : map) Py_DECREF(kv.second);
    map.clear();
  }
  for (auto& kv : ts.options) {
    Py_XDECREF(kv.second.symbol);
    for (PyObject* s : kv.second.str) Py_XDECREF(s);
  }
  ts.options.clear();
  // The reverse maps hold no references, only record pointers, so clearing them is enough.
  for (auto& map : ts.reverse) map.clear();
  if (ts.dateStrike != nullptr) {
    for (size_t i = 0; i < 65536; ++i) Py_XDECREF(ts.dateStrike[i]);
    std::free(ts.dateStrike);
    ts.dateStrike = nullptr;
  }
  for (auto& kv : ts.marketMakers) Py_DECREF(kv.second);
  ts.marketMakers.clear();
  ClearDefinedStrings(ts);
}

void ClearDefinedStrings(ThreadState& ts) {
  for (auto& map : ts.definedStrings) {
    for (auto& kv : map) Py_DECREF(kv.second);
    map.clear();
  }
}

// Returns the record filed last under this key, or null when none was filed since the last
// ClearRunCaches.
const QvString* ReverseLookup(ThreadState& ts, const char* key, unsigned listedExg) {
  if (listedExg > kMaxListedExchange) return nullptr;
  auto& map = ts.reverse[listedExg];
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : it->second;
}

// The arguments are widened and formatted exactly as RecordOptionReverse formats them, so a key
// built here can be looked up under exchange index 10.
bool MakeOptionKey(char (&buf)[256], const char* symbol, int ndays, int putOrCall, int strike) {
  return OptionKey(buf, symbol, ndays, putOrCall, strike);
}

// Returns a new reference to a persistent per-index object that is refilled on every call, so an
// object handed out earlier for the same index shows the newest contents.
PyObject* MarketMakerObject(ThreadState& ts, int index, const QvString* q) {
  if (q == nullptr || ts.o.mmState[index] == nullptr) Py_RETURN_NONE;
  PyObject* s = MarketMakerString(ts, q);
  if (s == nullptr) return nullptr;
  FillQvString(ts.o.mmState[index], q, s);
  Py_INCREF(ts.o.mmState[index]);
  return reinterpret_cast<PyObject*>(ts.o.mmState[index]);
}

// ---------------------------------------------------------------------------------------------
// The C callbacks. No C++ exception crosses them: each becomes a Python error.

void SetErrorFromCpp() {
  // Must be called from inside a catch block: the rethrow recovers the active exception so it can
  // become the matching Python error.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected failure in the Yarmic bridge");
  }
}

int QV_STDCALL MessageCallback(const YarmicSystem* s, const YarmicMessage* m) {
  try {
    return HandleMessage(TS(), s, m);
  } catch (...) {
    SetErrorFromCpp();
    return -1;
  }
}

// Only marks symbols for the filter and files them in the reverse maps; nothing reaches Python
// code. Errors are printed at once because the spin always gets 0 back.
int QV_STDCALL InternalSpinCallback(const YarmicSystem*, const YarmicMessage* m) {
  try {
    ThreadState& ts = TS();
    if (m == nullptr || m->coreHeader.pqvStringSymbol == nullptr) return 0;
    if (ts.filterMode != kFilterOff) ComputeMark(ts, m->coreHeader.pqvStringSymbol, m->coreHeader.ListedExg);
    RecordSymbolReverse(ts, m);
    return 0;
  } catch (...) {
    SetErrorFromCpp();
    PrintAndClear();
    return 0;
  }
}

// Uses its own set of objects, separate from the message objects, so a spin's contents never
// overwrite the message being delivered.
static int HandleSpin(ThreadState& ts, const YarmicSystem* s, const YarmicMessage* m) {
  RunObjects& o = ts.o;
  if (!ts.inRun || o.spinSys == nullptr || ts.spinCallable == nullptr || s == nullptr || m == nullptr) return 0;
  QvString* sym = m->coreHeader.pqvStringSymbol;
  if (!Passes(ts, sym, m->coreHeader.ListedExg)) return 0;
  CopySystem(o.spinSys, s);
  o.spinMsg->MessageType = m->MessageType;
  SetSlotBorrowed(&o.spinMsg->pYarmic3Ext, Py_None);
  YarmicHeaderObj* h = o.spinHeader;
  const QvOptionHdr* oh = m->coreHeader.pqvOptionHdr;
  bool ok = true;
  if (sym != nullptr) {
    // Spin strings are never cached; each symbol gets new str objects.
    PyObject* str = TextToStr(sym->String);
    ok = str != nullptr;
    if (ok) {
      FillQvStringNew(o.spinStrings[0], sym, str);
      SetSlotBorrowed(&h->pqvStringSymbol, reinterpret_cast<PyObject*>(o.spinStrings[0]));
    }
  } else {
    SetSlotBorrowed(&h->pqvStringSymbol, Py_None);
  }
  // If the symbol string failed, the option header is left as None and the failure is handled
  // below.
  if (ok && oh != nullptr) {
    CopyOptionNumbers(o.optionHdrSpin, oh);
    ok = FillOptionStrings(o.optionHdrSpin, oh, &o.spinStrings[1]);
    SetSlotBorrowed(&h->pqvOptionHdr, reinterpret_cast<PyObject*>(o.optionHdrSpin));
  } else {
    SetSlotBorrowed(&h->pqvOptionHdr, Py_None);
  }
  CopyHeaderNumbers(h, &m->coreHeader);
  o.spinData->v = m->coreData.SymbolSpin;
  // On failure the error is printed and the callable is skipped for this record, leaving the spin
  // header partly refreshed.
  if (!ok) {
    PrintAndClear();
    return 0;
  }
  RecordSymbolReverse(ts, m);
  PyObject* callable = ts.spinCallable;
  Py_INCREF(callable);  // the callable may replace itself through SpinSymbols
  PyObject* result = PyObject_Call(callable, o.spinArgs, nullptr);
  Py_DECREF(callable);
  int rc = 0;
  if (result == nullptr) {
    PrintAndClear();
    return 0;
  }
  // Unlike message results, there is no range check here; the long is narrowed straight to int.
  const long v = PyLong_AsLong(result);
  Py_DECREF(result);
  if (v == -1 && PyErr_Occurred()) {
    PrintAndClear();  // a result that is not an integer counts as 0
  } else {
    rc = int(v);
  }
  // The program's UserData changes, including the filter mark in UserData2, reach the spun records
  // as well.
  WriteBack(s, m, o.spinSys, o.spinStrings[0], &o.spinStrings[1]);
  return rc;
}

int QV_STDCALL SpinCallback(const YarmicSystem* s, const YarmicMessage* m) {
  try {
    return HandleSpin(TS(), s, m);
  } catch (...) {
    SetErrorFromCpp();
    PrintAndClear();
    return 0;
  }
}

// A null record means building it failed with an error pending, so that error is printed instead.
// The function consumes the record reference either way.
static void CallListing(PyObject* callable, PyObject* record) {
  if (record == nullptr) {
    PrintAndClear();
    return;
  }
  // The reference is held during the call in case the callable replaces itself while running.
  Py_INCREF(callable);
  PyObject* result = PyObject_CallOneArg(callable, record);
  Py_DECREF(callable);
  Py_DECREF(record);
  if (result == nullptr) {
    PrintAndClear();
  } else {
    Py_DECREF(result);  // the listing goes on whatever the callable answers
  }
}

// strnlen stops at the field size, so a fixed-size field with no terminator still gives a bounded
// string.
static PyObject* CString(const char* text, size_t cap) { return TextToStr(text, Py_ssize_t(strnlen(text, cap))); }

// Always returns 0, so one failing record never ends the listing.
int QV_STDCALL ListTapesCallback(void*, const YarmicTapeFile* f) {
  try {
    ThreadState& ts = TS();
    if (f == nullptr || ts.listTapesCallable == nullptr) return 0;
    auto* o = NewObj<YarmicTapeFileObj>(kYarmicTapeFile);
    if (o != nullptr) {
      SetSlot(&o->PathnameStrZ, CString(f->PathnameStrZ, sizeof f->PathnameStrZ));
      o->FileAttributes = f->FileAttributes;
      o->FileSize = f->FileSize;
      reinterpret_cast<QvDateObj*>(o->TapeDate)->v = f->TapeDate;
      SetSlot(&o->PermSet, CString(f->PermSet, sizeof f->PermSet));
      // A failed string conversion leaves an error pending. The half-built object is dropped, and
      // CallListing then prints the error.
      if (PyErr_Occurred()) Py_CLEAR(o);
    }
    CallListing(ts.listTapesCallable, reinterpret_cast<PyObject*>(o));
  } catch (...) {
    SetErrorFromCpp();
    PrintAndClear();
  }
  return 0;
}

// Follows the same steps as ListTapesCallback, with build date, build time and version numbers in
// place of tape date and permission set.
int QV_STDCALL ListApiCallback(void*, const YarmicAPIDLLFile* f) {
  try {
    ThreadState& ts = TS();
    if (f == nullptr || ts.listApiCallable == nullptr) return 0;
    auto* o = NewObj<YarmicAPIDLLFileObj>(kYarmicAPIDLLFile);
    if (o != nullptr) {
      SetSlot(&o->PathnameStrZ, CString(f->PathnameStrZ, sizeof f->PathnameStrZ));
      o->FileAttributes = f->FileAttributes;
      o->FileSize = f->FileSize;
      reinterpret_cast<QvDateObj*>(o->BuildDate)->v = f->BuildDate;
      reinterpret_cast<QvTimeObj*>(o->BuildTime)->v = f->BuildTime;
      o->verMajor = f->verMajor;
      o->verMinor = f->verMinor;
      o->verBuild = f->verBuild;
      // As for tapes, an object with a missing string is dropped so that the pending error gets
      // printed instead.
      if (PyErr_Occurred()) Py_CLEAR(o);
    }
    CallListing(ts.listApiCallable, reinterpret_cast<PyObject*>(o));
  } catch (...) {
    SetErrorFromCpp();
    PrintAndClear();
  }
  return 0;
}

}  // namespace yarmic_py
