// Stand-ins for the exports that run the decoder core, until the core is built into the Windows
// DLLs. No run can start here: sYarmicProcessTape answers -13 (not supported), the listings find
// nothing, and every export that needs a run finds none.
#include "YarmicAPI.h"

#define QV_WIN_EXPORT extern "C"

QV_WIN_EXPORT int QV_STDCALL sYarmicProcessTape(const char*, const char*, unsigned int, int, YarmicCallback) {
  return QvAPIERR_NOT_SUPPORTED;
}
QV_WIN_EXPORT int QV_STDCALL sYarmicListTapes(unsigned int, YarmicCallbackTapeList, void*) { return 0; }
QV_WIN_EXPORT int QV_STDCALL sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList, void*) { return 1; }
QV_WIN_EXPORT int QV_STDCALL sYarmicSpinSymbols(unsigned short, unsigned int, unsigned int, YarmicCallback, int) {
  return QvAPIERR_NOT_CALLBACK_THREAD;
}
QV_WIN_EXPORT int QV_STDCALL sYarmicSaveState(const char*, unsigned int) { return QvAPIERR_NOT_CALLBACK_THREAD; }
QV_WIN_EXPORT int QV_STDCALL sYarmicGetStateData(char*, int, int, int, int, QvString*) {
  return QvAPIERR_NOT_CALLBACK_THREAD;
}
QV_WIN_EXPORT int QV_STDCALL sYarmicStateGetLastTrade(YarmicStateTrade*, QvString*) {
  return QvAPIERR_NOT_CALLBACK_THREAD;
}
QV_WIN_EXPORT int QV_STDCALL sYarmicStateGetExgQuotes(YarmicStateExgQuotes*, QvString*) {
  return QvAPIERR_NOT_CALLBACK_THREAD;
}
QV_WIN_EXPORT int QV_STDCALL sYarmicStateGetMMQuotes(unsigned short, YarmicStateMMQuotes*, QvString*) {
  return QvAPIERR_NOT_CALLBACK_THREAD;
}
QV_WIN_EXPORT double QV_STDCALL sYarmicPriceToDouble(int, unsigned char) { return 0.0; }
QV_WIN_EXPORT int QV_STDCALL sYarmicPriceFormat(char* szBuff, int, unsigned char, int, bool) {
  if (szBuff) szBuff[0] = '\0';
  return 0;
}
QV_WIN_EXPORT int QV_STDCALL sYarmicPriceConvert(int, unsigned char, unsigned char) { return 0; }
QV_WIN_EXPORT void QV_STDCALL sYarmicDateFromNDays(QvDate*) {}
QV_WIN_EXPORT void QV_STDCALL sYarmicDateFromYMD(QvDate*) {}
QV_WIN_EXPORT YarmicCallback QV_STDCALL sYarmicSetCallback(YarmicCallback) { return nullptr; }
QV_WIN_EXPORT int QV_STDCALL sYarmicGetSymbolAtom32(void) { return QvAPIERR_NOT_CALLBACK_THREAD; }
QV_WIN_EXPORT int QV_STDCALL sYarmicExcludeOpraExch(int) { return QvAPIERR_NOT_CALLBACK_THREAD; }
