// Record types of the Python module Yarmic: one fixed-layout object per public-header record.
//
// Each object keeps the record's numbers as plain C fields (so the bridge fills them with plain
// stores) and its nested records as child objects made by the constructor. Text members that
// point into the decoder's memory (StatusDisplay, TapeDisplay, PermissionSet, FieldName,
// FieldInfo, StringZ) are kept as pointers and turned into a new str at each read; the bridge
// clears them when a run ends, so they read as None afterwards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstdint>

#include "YarmicAPI.h"

namespace yarmic_py {

enum TypeId {
  kQvDate,
  kQvTime,
  kQvPrice,
  kStringTableItem,
  kYarmicSystem,
  kYarmicData,
  kQvString,
  kQvOptionHdr,
  kYarmicHeader,
  kYarmic3Ext,
  kYarmicMessage,
  kYarmicQuote,
  kYarmicExgQuote,
  kYarmicMMQuote,
  kQvCTAnalysis,
  kYarmicTrade,
  kYarmicSymbolChange,
  kYarmicSymbolSpin,
  kYarmicCategory,
  kQvCategoryField,
  kYarmicCategoryData,
  kYarmicStateExgQuote,
  kYarmicStateMMQuote,
  kYarmicStateExgQuotes,
  kYarmicStateMMQuotes,
  kYarmicStateTrade,
  kYarmicTapeFile,
  kYarmicAPIDLLFile,
  kDefines,
  kTypeCount
};

struct QvDateObj {
  PyObject_HEAD QvDate v;
};
struct QvTimeObj {
  PyObject_HEAD QvTime v;
};
struct QvPriceObj {
  PyObject_HEAD QvPrice v;
};
struct StringTableItemObj {
  PyObject_HEAD StringTableItem v;
};
struct YarmicSystemObj {
  PyObject_HEAD int32_t UserData;
  int32_t DLLVersion;
  PyObject* qvDate;
  PyObject* qvTime;
  int32_t ClockUpdateInterval;
  int32_t Status;
  int32_t StatusData;
  const char* StatusDisplay;
  const char* TapeDisplay;
  uintptr_t Module;
  uintptr_t ThreadInstance;
  const char* PermissionSet;
};
struct YarmicDataObj {
  PyObject_HEAD PyObject* ExgQuote;
  PyObject* MMQuote;
  PyObject* Trade;
  PyObject* Category;
  PyObject* SymbolChange;
  PyObject* SymbolSpin;
};
struct QvStringObj {
  PyObject_HEAD int32_t UserData1;
  int32_t UserData2;
  uint16_t Atom;
  PyObject* String;
};
struct QvOptionHdrObj {
  PyObject_HEAD PyObject* pqvsDateAndStrike;
  PyObject* pqvsUnderlying;
  PyObject* pqvsSeriesChain;
  PyObject* pqvsSpecialSettle;
  uint16_t exgUnderlying;
  uint16_t contractUnit;
  int32_t strikePrice;
  int32_t strikePriceEst;
  uint8_t PutCall;
  uint8_t expirationCycle;
  uint8_t oicStrikeAge;
  uint8_t qvStrikeMatch;
  PyObject* qvExpirationDate;
};
struct YarmicHeaderObj {
  PyObject_HEAD PyObject* pqvStringSymbol;
  PyObject* pqvOptionHdr;
  PyObject* qvSessionDate;
  PyObject* qvExgTimestamp;
  uint16_t ListedExg;
  uint16_t ReportingExg;
  uint8_t SessionID;
  uint8_t alignment;
  uint16_t PermissionID;
};
struct Yarmic3ExtObj {
  PyObject_HEAD uint64_t MicrosOfDaySRC;
  uint64_t MicrosOfDayPTP1;
  uint64_t MicrosOfDayPTP2;
};
struct YarmicMessageObj {
  PyObject_HEAD PyObject* coreHeader;
  PyObject* coreData;
  uint32_t MessageType;
  PyObject* pYarmic3Ext;
};
struct YarmicQuoteObj {
  PyObject_HEAD YarmicQuote v;
};
struct YarmicExgQuoteObj {
  PyObject_HEAD PyObject* coreQuote;
  YarmicExgQuote v;  // coreQuote part unused: the child holds it
};
struct YarmicMMQuoteObj {
  PyObject_HEAD PyObject* coreQuote;
  PyObject* pqvStringMarketMaker;
  uint8_t MarketMakerType;
  uint8_t QuoteType;
};
struct QvCTAnalysisObj {
  PyObject_HEAD QvCTAnalysis v;
};
struct YarmicTradeObj {
  PyObject_HEAD PyObject* qvAnalysis;
  PyObject* ExtTradeConditions;
  YarmicTrade v;  // qvAnalysis and ExtTradeConditions parts unused: the children hold them
};
struct YarmicSymbolChangeObj {
  PyObject_HEAD uint8_t Status;
  char StatusChar;
  PyObject* pqvsSymbolOld;
  PyObject* pqvOptionHdrOld;
  uint16_t ListedExgOld;
};
struct YarmicSymbolSpinObj {
  PyObject_HEAD YarmicSymbolSpin v;
};
struct YarmicCategoryObj {
  PyObject_HEAD PyObject* pqvStringCategory;
  PyObject* pqvFields;
  uint16_t NFields;
};
struct QvCategoryFieldObj {
  PyObject_HEAD const char* FieldName;
  const char* FieldInfo;
  uint8_t Set;
  uint8_t FieldType;
  PyObject* data;
};
struct YarmicCategoryDataObj {
  PyObject_HEAD uint64_t i64Bit;
  uint32_t i32Bit;
  const char* StringZ;
  double Double;
  PyObject* qvPrice;
  PyObject* qvDate;
  PyObject* qvTime;
  PyObject* pqvString;
  PyObject* stringTableItem;
};
struct YarmicStateExgQuoteObj {
  PyObject_HEAD YarmicStateExgQuote v;
};
struct YarmicStateMMQuoteObj {
  PyObject_HEAD int32_t AskPrice;
  int32_t BidPrice;
  int32_t AskSize;
  int32_t BidSize;
  PyObject* pqvStringMarketMaker;
  uint8_t MarketMakerType;
  uint8_t QuoteType;
};
struct YarmicStateExgQuotesObj {
  PyObject_HEAD uint16_t StateQuoteCount;
  uint8_t PriceType;
  uint8_t NasdaqBidTick;
  uint16_t BestAskExg;
  uint16_t BestBidExg;
  PyObject* StateExgQuotes;
};
struct YarmicStateMMQuotesObj {
  PyObject_HEAD uint16_t StateQuoteCount;
  uint8_t PriceType;
  uint8_t NasdaqBidTick;
  PyObject* StateMMQuotes;
};
struct YarmicStateTradeObj {
  PyObject_HEAD YarmicStateTrade v;
};
struct YarmicTapeFileObj {
  PyObject_HEAD PyObject* PathnameStrZ;
  uint32_t FileAttributes;
  uint64_t FileSize;
  PyObject* TapeDate;
  PyObject* PermSet;
};
struct YarmicAPIDLLFileObj {
  PyObject_HEAD PyObject* PathnameStrZ;
  uint32_t FileAttributes;
  uint64_t FileSize;
  PyObject* BuildDate;
  PyObject* BuildTime;
  uint8_t verMajor;
  uint8_t verMinor;
  uint16_t verBuild;
};

constexpr int kConstantCount = 192;
struct DefinesObj {
  PyObject_HEAD int values[kConstantCount];
};

// The 29 type objects, indexed by TypeId.
extern PyTypeObject g_types[kTypeCount];
// Module attribute name of each type (null for Defines, which is not added).
extern const char* const g_typeAttrNames[kTypeCount];

// Makes the 29 types ready; false (with the interpreter's error set) on failure.
bool ReadyTypes();

// A new object of one of the types (its constructor: numbers zero, children made).
PyObject* NewObject(TypeId id);

template <class T>
inline T* NewObj(TypeId id) {
  return reinterpret_cast<T*>(NewObject(id));
}

// A str from decoder text: UTF-8 when it is valid, else Latin-1. Null only on memory failure.
PyObject* TextToStr(const char* text);
PyObject* TextToStr(const char* text, Py_ssize_t n);

// Replaces *slot (a strong reference) by `value` (a new reference; null stores None).
inline void SetSlot(PyObject** slot, PyObject* value) {
  if (value == nullptr) {
    value = Py_None;
    Py_INCREF(value);
  }
  PyObject* old = *slot;
  *slot = value;
  Py_XDECREF(old);
}
// Same, with a borrowed value.
inline void SetSlotBorrowed(PyObject** slot, PyObject* value) {
  if (*slot == value) return;
  Py_XINCREF(value);
  SetSlot(slot, value);
}
// Empties *slot (reads as AttributeError for an _EX member).
inline void ClearSlot(PyObject** slot) { Py_CLEAR(*slot); }

}  // namespace yarmic_py
