// Exported functions of the decoder library (sYarmicProcessTape lives in QvRunDriver.cpp).
//
// Every export catches every C++ exception at the C boundary. The exports that run decoder code
// inside a run (spin, state queries, state data, defined strings) declare a guard frame: a
// decoder error or a caught signal inside them comes back as -3 (the defined-string export gives
// its empty text) and the run goes on. Their machinery (symbol tables, saved states, defined
// strings, listings) lives in QvServices.h, QvListings.h and QvControlFrames.h.
#include <cstdint>
#include <cstring>

#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/api/QvListings.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/api/QvServices.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "YarmicAPI.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvPrice.h"
#include "decoder/platform/QvException.h"
#include "decoder/runtime/QvVersion.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kEmptyText[] = "";

// Runs body() inside the export guard. The in-callback flag is cleared while library code runs
// (a raise here belongs to this frame, not to user code) and restored on every way out. Returns
// body()'s result, or `failure` when a decoder error, a caught signal or a C++ exception ended it.
template <class R, class Body>
R Guarded(QvSOD* s, R failure, Body body) {
  const uint8_t savedFlag = s->inCallback;
  s->inCallback = 0;
  const R result = QvGuardExport<R>(failure, body);
  s->inCallback = savedFlag;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Versions

QV_EXPORT unsigned int sYarmicAPIVersion(void) { return g_QvLibraryVersion.PackedVersion; }

QV_EXPORT int sYarmicGetVersion(unsigned int count, unsigned int* pWords) {
  if (count > 0 && !pWords) return QvAPIERR_BAD_PARAMETERS;
  const unsigned int words[5] = {g_QvLibraryVersion.PackedVersion, g_QvLibraryVersion.BuildDate,
                                 g_QvLibraryVersion.BuildTime, g_QvLibraryVersion.ReleaseKind,
                                 g_QvLibraryVersion.Platform};
  for (unsigned int i = 0; i < count && i < 5; ++i) pWords[i] = words[i];
  return static_cast<int>(count);
}

// ---------------------------------------------------------------------------------------------
// Listings (no session needed; QvListings.cpp catches every filesystem failure)

QV_EXPORT int sYarmicListTapes(unsigned int controlFlags, YarmicCallbackTapeList callback, void* pYourParam) {
  return QvListTapes(controlFlags, callback, pYourParam);
}
QV_EXPORT int sYarmicListTapesFolder(const char* folder, YarmicCallbackTapeList callback, void* pYourParam) {
  return QvListTapesFolder(folder, callback, pYourParam);
}
QV_EXPORT int sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList callback, void* pYourParam) {
  return QvListLibraries(callback, pYourParam);
}
QV_EXPORT int sYarmicListAPIDLLsFolder(const char* folder, YarmicCallbackAPIList callback, void* pYourParam) {
  return QvListLibrariesFolder(folder, callback, pYourParam);
}

// ---------------------------------------------------------------------------------------------
// Inside a run

QV_EXPORT int sYarmicSpinSymbols(unsigned short ListedExg, unsigned int controlFlags, unsigned int spinID,
                                 YarmicCallback tempCallback, int tempUserData) {
  QvSOD* s = g_QvS0Decoder;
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
  const int result = Guarded<int>(s, QvAPIERR_EXCEPTION, [s, ListedExg, controlFlags, spinID] {
    return int(QvSpinSymbols(s, ListedExg, controlFlags, spinID));
  });
  if (tempCallback) s->callback = callback;
  if (tempUserData != 0) s->system.UserData = userData;
  s->atomOverride = atom;
  s->currentSymbol = current;
  return result;
}

QV_EXPORT int sYarmicSaveState(const char* szStateFilename, unsigned int controlFlags) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  return QvSaveStateRequest(s, szStateFilename, controlFlags);
}

QV_EXPORT int sYarmicGetStateData(char* buffer, int bufferSize, int stateType, int reportingExg, int,
                                  QvString* pqvsSymOrDateStrike) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  return Guarded<int>(s, QvAPIERR_EXCEPTION, [=] {
    return int(QvStateData(s, buffer, bufferSize, stateType, reportingExg, pqvsSymOrDateStrike));
  });
}

QV_EXPORT int sYarmicStateGetLastTrade(YarmicStateTrade* pStateTrade, QvString* pqvsSymOrDateStrike) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!pStateTrade) return QvAPIERR_BAD_PARAMETERS;
  return Guarded<int>(s, QvAPIERR_EXCEPTION, [=] {
    return int(QvStateLastTrade(s, pStateTrade, int32_t(sizeof(YarmicStateTrade)), pqvsSymOrDateStrike));
  });
}

QV_EXPORT int sYarmicStateGetExgQuotes(YarmicStateExgQuotes* pStateExgQuotes, QvString* pqvsSymOrDateStrike) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!pStateExgQuotes) return QvAPIERR_BAD_PARAMETERS;
  return Guarded<int>(s, QvAPIERR_EXCEPTION,
                      [=] { return int(QvStateExgQuotes(s, pStateExgQuotes, pqvsSymOrDateStrike)); });
}

QV_EXPORT int sYarmicStateGetMMQuotes(unsigned short ReportingExg, YarmicStateMMQuotes* pStateMMQuotes,
                                      QvString* pqvsSymOrDateStrike) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!pStateMMQuotes) return QvAPIERR_BAD_PARAMETERS;
  return Guarded<int>(s, QvAPIERR_EXCEPTION,
                      [=] { return int(QvStateMMQuotes(s, pStateMMQuotes, ReportingExg, pqvsSymOrDateStrike)); });
}

QV_EXPORT const char* sYarmicGetDefinedString(int ixTable, int ixString) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return kEmptyText;
  return Guarded<const char*>(s, kEmptyText, [=] { return QvLookupDefinedString(s, ixTable, ixString); });
}

QV_EXPORT int sYarmicGetTapeName(char* szBuffTapename, int nBufferBytes) {
  QvSOD* s = g_QvS0Decoder;
  if (!s || !szBuffTapename || nBufferBytes < 1) return 0;
  // A live run keeps the cache's tape file name from the path field's second character.
  const char* name = s->tapePath[0] != '\0' ? s->tapePath : s->tapePath + 1;
  size_t n = strnlen(name, QvSOD_PATH - 1);
  if (n > static_cast<size_t>(nBufferBytes - 1)) n = static_cast<size_t>(nBufferBytes - 1);
  std::memcpy(szBuffTapename, name, n);
  szBuffTapename[n] = '\0';
  return static_cast<int>(n);
}

QV_EXPORT int sYarmicSignalWaitEvent(const YarmicSystem* pSystem, bool) {
  try {
    return QvSignalSessionEvent(pSystem);
  } catch (...) {
    return QvAPIERR_EXCEPTION;
  }
}

QV_EXPORT YarmicCallback sYarmicSetCallback(YarmicCallback callbackFunction) {
  QvSOD* s = g_QvS0Decoder;
  if (!s || !callbackFunction) return nullptr;
  YarmicCallback previous = s->callback;
  s->callback = callbackFunction;
  return previous;
}

QV_EXPORT int sYarmicGetSymbolAtom32(void) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  return QvSymbolAtom32(s);
}

QV_EXPORT int sYarmicExcludeOpraExch(int opraId) {
  QvSOD* s = g_QvS0Decoder;
  if (!s) return QvAPIERR_NOT_CALLBACK_THREAD;
  try {
    return QvExcludeOpraExch(s, opraId);
  } catch (...) {
    return QvAPIERR_EXCEPTION;
  }
}

// ---------------------------------------------------------------------------------------------
// Prices and dates (no session; any thread)

QV_EXPORT double sYarmicPriceToDouble(int lPrice, unsigned char PriceType) {
  return PriceToDouble(lPrice, PriceType);  // type 0 reads as 10, above 39 gives 0.0
}

QV_EXPORT int sYarmicPriceFormat(char* szBuff, int lPrice, unsigned char PriceType, int expandWidth, bool bCommas) {
  if (!szBuff) return 0;
  return PriceFormat(szBuff, lPrice, PriceType, expandWidth, bCommas);
}

QV_EXPORT int sYarmicPriceConvert(int lPrice, unsigned char PriceType, unsigned char PriceTypeNew) {
  // A type above 39 on either side has no value: 0, as for the double value.
  if (PriceType > kQvPriceTypeMax || PriceTypeNew > kQvPriceTypeMax) return 0;
  return PriceConvert(lPrice, PriceType, PriceTypeNew);
}

QV_EXPORT void sYarmicDateFromNDays(QvDate* pqvDate) {
  if (!pqvDate) return;
  NDaysToDate(pqvDate->NDays, pqvDate);
}

QV_EXPORT void sYarmicDateFromYMD(QvDate* pqvDate) {
  if (!pqvDate) return;
  pqvDate->NDays = NDaysFromYMD(pqvDate->Year, pqvDate->Month, pqvDate->Day);
  NDaysToDate(pqvDate->NDays, pqvDate);
}
