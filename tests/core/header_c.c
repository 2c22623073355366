/* The public header compiled as C11 by a strict compiler: the record sizes and key byte positions
 * match the C++ view, every function-pointer type is the type of its export, and every constant of
 * the binding list has the header's value. */
#include "YarmicAPI.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Every size and offset asserted below assumes 8-byte pointers, so a 32-bit build stops at this
   line instead of failing on each record. */
_Static_assert(sizeof(void*) == 8, "the layouts below are the 64-bit ones");

_Static_assert(sizeof(QvDate) == 16, "QvDate");
_Static_assert(sizeof(QvTime) == 16, "QvTime");
/* The total of 12 with String at offset 10 leaves two bytes for String. */
_Static_assert(sizeof(QvString) == 12 && offsetof(QvString, String) == 10, "QvString");
_Static_assert(sizeof(QvPrice) == 8, "QvPrice");
_Static_assert(sizeof(StringTableItem) == 8, "StringTableItem");
_Static_assert(sizeof(QvAccessStatus) == 48 && offsetof(QvAccessStatus, ChatMsgIndc) == 44, "QvAccessStatus");
_Static_assert(sizeof(YarmicSystem) == 104, "YarmicSystem");
/* Pointer fields are asserted at 8-byte-aligned offsets 56 and 96, which is where the C++ view
   places them. */
_Static_assert(offsetof(YarmicSystem, StatusData) == 48 && offsetof(YarmicSystem, StatusDisplay) == 56 &&
                   offsetof(YarmicSystem, pQvAStatus) == 96,
               "YarmicSystem fields");
_Static_assert(sizeof(YarmicHeader) == 56 && offsetof(YarmicHeader, PermissionID) == 54, "YarmicHeader");
_Static_assert(sizeof(YarmicQuote) == 40, "YarmicQuote");
_Static_assert(sizeof(YarmicExgQuote) == 88 && offsetof(YarmicExgQuote, BBOChangeFlags) == 82, "YarmicExgQuote");
_Static_assert(sizeof(YarmicMMQuote) == 56 && offsetof(YarmicMMQuote, MarketMakerType) == 48, "YarmicMMQuote");
_Static_assert(sizeof(QvCTAnalysis) == 24, "QvCTAnalysis");
_Static_assert(sizeof(YarmicTrade) == 88 && offsetof(YarmicTrade, TotalVolume) == 48 &&
                   offsetof(YarmicTrade, ExtTradeConditions) == 84,
               "YarmicTrade");
_Static_assert(sizeof(QvCategoryField) == 40 && offsetof(QvCategoryField, data) == 24, "QvCategoryField");
_Static_assert(sizeof(YarmicCategory) == 24, "YarmicCategory");
_Static_assert(sizeof(QvOptionHdr) == 64 && offsetof(QvOptionHdr, qvExpirationDate) == 48, "QvOptionHdr");
_Static_assert(sizeof(YarmicSymbolChange) == 32 && offsetof(YarmicSymbolChange, pqvsSymbolOld) == 8,
               "YarmicSymbolChange");
_Static_assert(sizeof(YarmicSymbolSpin) == 20, "YarmicSymbolSpin");
_Static_assert(sizeof(YarmicData) == 88, "YarmicData");
_Static_assert(sizeof(Yarmic3Ext) == 64, "Yarmic3Ext");
/* pYarmic3Ext at 152 plus its 8 bytes ends exactly at 160, so the record has no trailing padding
   after it. */
_Static_assert(sizeof(YarmicMessage) == 160 && offsetof(YarmicMessage, coreData) == 56 &&
                   offsetof(YarmicMessage, MessageType) == 144 && offsetof(YarmicMessage, pYarmic3Ext) == 152,
               "YarmicMessage");
_Static_assert(sizeof(YarmicStateTrade) == 48, "YarmicStateTrade");
_Static_assert(sizeof(YarmicStateExgQuote) == 20, "YarmicStateExgQuote");
_Static_assert(sizeof(YarmicStateExgQuotes) == 488, "YarmicStateExgQuotes");
_Static_assert(sizeof(YarmicStateMMQuote) == 32, "YarmicStateMMQuote");
_Static_assert(sizeof(YarmicStateMMQuotes) == 16392, "YarmicStateMMQuotes");
_Static_assert(sizeof(YarmicTapeFile) == 304 && offsetof(YarmicTapeFile, FileSize) == 272, "YarmicTapeFile");
_Static_assert(sizeof(YarmicAPIDLLFile) == 320 && offsetof(YarmicAPIDLLFile, verBuild) == 314, "YarmicAPIDLLFile");

/* A pointer type is usable for its export only if C sees the two as compatible. */
#define QV_EXPORT_TYPE(Name) _Static_assert(_Generic(&s##Name, Name : 1, default : 0), #Name)
/* _Generic picks 1 only if the export's address has a type compatible with the header's pointer
   type. Any difference in parameters, result or calling convention picks 0 and stops the compile. */
QV_EXPORT_TYPE(YarmicAPIVersion);
QV_EXPORT_TYPE(YarmicProcessTape);
QV_EXPORT_TYPE(YarmicListTapes);
QV_EXPORT_TYPE(YarmicListAPIDLLs);
QV_EXPORT_TYPE(YarmicSpinSymbols);
QV_EXPORT_TYPE(YarmicSaveState);
QV_EXPORT_TYPE(YarmicSetCallback);
QV_EXPORT_TYPE(YarmicStateGetLastTrade);
QV_EXPORT_TYPE(YarmicStateGetExgQuotes);
QV_EXPORT_TYPE(YarmicStateGetMMQuotes);
QV_EXPORT_TYPE(YarmicGetStateData);
QV_EXPORT_TYPE(YarmicPriceConvert);
QV_EXPORT_TYPE(YarmicPriceFormat);
QV_EXPORT_TYPE(YarmicPriceToDouble);
QV_EXPORT_TYPE(YarmicDateFromNDays);
QV_EXPORT_TYPE(YarmicDateFromYMD);
QV_EXPORT_TYPE(YarmicGetDefinedString);
QV_EXPORT_TYPE(YarmicGetTapeName);
QV_EXPORT_TYPE(YarmicSignalWaitEvent);
QV_EXPORT_TYPE(YarmicGetSymbolAtom32);
QV_EXPORT_TYPE(YarmicExcludeOpraExch);

/* Written by a C client: a callback of the header's type. */
static int QV_STDCALL OnMessage(const YarmicSystem* pSystem, const YarmicMessage* pMessage) {
  /* The callback continues only on a status message with a non-null system. pMessage is read
     without a null check. */
  return (pSystem != NULL && pMessage->MessageType == QvMSG_STATUS) ? QvCALLBACKRETURN_CONTINUE : QvCALLBACKRETURN_STOP;
}

int main(void) {
  /* Each row holds the constant's name, the value written in the binding list, and the value the
     header defines. Both values are widened to int64_t, so signed and unsigned constants compare
     as numbers. */
  struct {
    const char* name;
    int64_t listed;
    int64_t header;
  } const constants[] = {
#define QV_CONSTANT(Name, Value) {#Name, (Value), (Name)},
#define QV_CONSTANT_EXTRA(Name, Value) {#Name, (Value), (Name)},
#include "YarmicConstants.inc"
#undef QV_CONSTANT_EXTRA
  };
  /* failures counts mismatched constants plus a wrong callback result. Any count above zero fails
     the program. */
  int failures = 0;
  size_t i;
  for (i = 0; i < sizeof constants / sizeof constants[0]; ++i) {
    if (constants[i].listed != constants[i].header) {
      printf("%s: listed %lld, header %lld\n", constants[i].name, (long long)constants[i].listed,
             (long long)constants[i].header);
      ++failures;
    }
  }
  {
    /* Zero-filled records mean the callback reads only the MessageType set below. &system is never
       null here, so the result depends on the message type alone. */
    YarmicSystem system = {0};
    YarmicMessage message = {0};
    /* The assignment compiles only if OnMessage matches YarmicCallback exactly, and the call below
       goes through that pointer type. */
    YarmicCallback callback = OnMessage;
    message.MessageType = QvMSG_TRADE;
    /* A trade message is not a status message, so the expected result is STOP. */
    if (callback(&system, &message) != QvCALLBACKRETURN_STOP) {
      printf("callback through the header's type gave the wrong result\n");
      ++failures;
    }
  }
  if (failures == 0) printf("header as C11: %u constants checked\n", (unsigned)i);
  /* Exit status 1 lets the test runner see a mismatch that printf alone would not report. */
  return failures == 0 ? 0 : 1;
}
