// Exported functions of the decoder library that every build shares: the callback services of a
// run (spin, saved state, state queries, callback, atom, exclusions) and the price and date
// functions. sYarmicProcessTape lives in QvRunDriver.cpp; the exports whose Windows form differs
// (versions, listings, defined strings, tape name, wait-event signal) in QvExportsLibqv.cpp for
// libqv.so and in decoder/windows/dll for the Windows DLLs.
//
// Every export catches every C++ exception at the C boundary. The exports that run decoder code
// inside a run (spin, state queries, state data) declare a guard frame: a decoder error or a
// caught fault inside them comes back as -3 and the run goes on. Their machinery (symbol tables,
// saved states) lives in QvServices.h and QvSaveState.h.
#include <cstdint>
#include <cstring>

#include "decoder/core/api/QvExportGuard.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/api/QvServices.h"
#include "decoder/core/channel/QvSession.h"
#include "YarmicAPI.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvPrice.h"
#include "decoder/platform/QvException.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------------
// Inside a run

QV_EXPORT int QV_STDCALL sYarmicSpinSymbols(unsigned short ListedExg, unsigned int controlFlags, unsigned int spinID,
                                            YarmicCallback tempCallback, int tempUserData) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  // Everything the spin replaces comes back however it ends (a spin may run inside another
  // spin's callback; a change the callback made to UserData is overwritten).
  const YarmicCallback callback = s->callback;
  const int32_t userData = s->system.UserData;
  const uint32_t atom = s->atomOverride;
  QvSessionBlock* const current = s->currentSymbol;
  if (tempCallback) s->callback = tempCallback;
  if (tempUserData != 0) s->system.UserData = tempUserData;
  s->atomOverride = 0;
  const int result = QvGuardedOnSession<int>(s, QvAPIERR_EXCEPTION, [s, ListedExg, controlFlags, spinID] {
    return int(QvSpinSymbols(s, ListedExg, controlFlags, spinID));
  });
  if (tempCallback) s->callback = callback;
  if (tempUserData != 0) s->system.UserData = userData;
  s->atomOverride = atom;
  s->currentSymbol = current;
  return result;
}

QV_EXPORT int QV_STDCALL sYarmicSaveState(const char* szStateFilename, unsigned int controlFlags) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  return QvSaveStateRequest(s, szStateFilename, controlFlags);
}

QV_EXPORT int QV_STDCALL sYarmicGetStateData(char* buffer, int bufferSize, int stateType, int reportingExg, int,
                                             QvString* pqvsSymOrDateStrike) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  return QvGuardedOnSession<int>(s, QvAPIERR_EXCEPTION, [=] {
    return int(QvStateData(s, buffer, bufferSize, stateType, reportingExg, pqvsSymOrDateStrike));
  });
}

QV_EXPORT int QV_STDCALL sYarmicStateGetLastTrade(YarmicStateTrade* pStateTrade, QvString* pqvsSymOrDateStrike) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!pStateTrade) return QvAPIERR_BAD_PARAMETERS;
  return QvGuardedOnSession<int>(s, QvAPIERR_EXCEPTION, [=] {
    return int(QvStateLastTrade(s, pStateTrade, int32_t(sizeof(YarmicStateTrade)), pqvsSymOrDateStrike));
  });
}

QV_EXPORT int QV_STDCALL sYarmicStateGetExgQuotes(YarmicStateExgQuotes* pStateExgQuotes,
                                                  QvString* pqvsSymOrDateStrike) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!pStateExgQuotes) return QvAPIERR_BAD_PARAMETERS;
  return QvGuardedOnSession<int>(s, QvAPIERR_EXCEPTION,
                                 [=] { return int(QvStateExgQuotes(s, pStateExgQuotes, pqvsSymOrDateStrike)); });
}

QV_EXPORT int QV_STDCALL sYarmicStateGetMMQuotes(unsigned short ReportingExg, YarmicStateMMQuotes* pStateMMQuotes,
                                                 QvString* pqvsSymOrDateStrike) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!pStateMMQuotes) return QvAPIERR_BAD_PARAMETERS;
  return QvGuardedOnSession<int>(s, QvAPIERR_EXCEPTION, [=] {
    return int(QvStateMMQuotes(s, pStateMMQuotes, ReportingExg, pqvsSymOrDateStrike));
  });
}

QV_EXPORT YarmicCallback QV_STDCALL sYarmicSetCallback(YarmicCallback callbackFunction) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s || !callbackFunction) return nullptr;
  YarmicCallback previous = s->callback;
  s->callback = callbackFunction;
  return previous;
}

QV_EXPORT int QV_STDCALL sYarmicGetSymbolAtom32(void) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  return QvSymbolAtom32(s);
}

QV_EXPORT int QV_STDCALL sYarmicExcludeOpraExch(int opraId) {
  QvSOD* s = QV_TLS(g_QvS0Decoder);
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  try {
    return QvExcludeOpraExch(s, opraId);
  } catch (...) {
    return QvAPIERR_EXCEPTION;
  }
}

// ---------------------------------------------------------------------------------------------
// Prices and dates (no session; any thread)

QV_EXPORT double QV_STDCALL sYarmicPriceToDouble(int lPrice, unsigned char PriceType) {
  return PriceToDouble(lPrice, PriceType);  // type 0 reads as 10, above 39 gives 0.0
}

QV_EXPORT int QV_STDCALL sYarmicPriceFormat(char* szBuff, int lPrice, unsigned char PriceType, int expandWidth,
                                            bool bCommas) {
  if (!szBuff) return 0;
  return PriceFormat(szBuff, lPrice, PriceType, expandWidth, bCommas);
}

QV_EXPORT int QV_STDCALL sYarmicPriceConvert(int lPrice, unsigned char PriceType, unsigned char PriceTypeNew) {
  // A type above 39 on either side has no value: 0, as for the double value.
  if (PriceType > kQvPriceTypeMax || PriceTypeNew > kQvPriceTypeMax) return 0;
  return PriceConvert(lPrice, PriceType, PriceTypeNew);
}

QV_EXPORT void QV_STDCALL sYarmicDateFromNDays(QvDate* pqvDate) {
  if (!pqvDate) return;
  NDaysToDate(pqvDate->NDays, pqvDate);
}

QV_EXPORT void QV_STDCALL sYarmicDateFromYMD(QvDate* pqvDate) {
  if (!pqvDate) return;
  pqvDate->NDays = NDaysFromYMD(pqvDate->Year, pqvDate->Month, pqvDate->Day);
  NDaysToDate(pqvDate->NDays, pqvDate);
}
