/*
 * YarmicAPI_Wrapper.h - the loader class that clients compile in to use a decoder library.
 *
 * No client links against the decoder library. A YarmicClass instance loads it at run time by
 * the file name or path its caller gives, binds the sYarmic* exports by name into a table of
 * function pointers and forwards every call through that table. One instance belongs to one
 * thread; the class takes no lock.
 *
 *     YarmicClass api;
 *     unsigned v = api.LoadYarmic("/usr/lib/libqv.so");
 *     if (v == 0) { ... }                      // cannot load, or an export is missing
 *     int rc = api.ProcessTape(path, nullptr, 0, 0, OnMessage);
 *     YarmicClass::ProcessReturnValue(rc);     // prints the text of the result
 *
 * Safety rules of this implementation:
 *  - the whole table (handle and every pointer) is zeroed whenever a library is closed and
 *    before a new one is opened, so no pointer of a closed library is ever called;
 *  - every forwarder checks that a library is loaded; with none loaded, int forwarders return
 *    YarmicClass::kNotLoaded (-3, as an exception result would), APIVersion 0, PriceToDouble 0,
 *    GetDefinedString and SetCallback null, and the date functions leave the record alone;
 *  - GetSymbolAtom32 and ExcludeOpraExch return -2 when the library lacks the optional export
 *    or nothing is loaded; GetStateData returns QvAPIERR_NOT_SUPPORTED (-13) when its optional
 *    export is missing;
 *  - a null or empty name loads nothing (on POSIX a null name would bind the host program);
 *  - the class cannot be copied (a copy would close the library twice).
 *
 * Define YARMIC_WRAPPER_REDUCED before including this header for the reduced form of the
 * time-and-sales program: 20 table slots, without pfExcludeOpraExch and ExcludeOpraExch.
 */
#ifndef YARMIC_API_WRAPPER_H
#define YARMIC_API_WRAPPER_H

#include <cstdio>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "YarmicAPI.h"

#if defined(_WIN32)
typedef HMODULE YarmicLibHandle;
#else
typedef void* YarmicLibHandle;
#endif

/* Address of export `name` in library `lib` as function-pointer type T; null when missing. */
template <class T>
inline T YarmicProcAddr(YarmicLibHandle lib, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
#else
  return reinterpret_cast<T>(dlsym(lib, name));
#endif
}

class YarmicClass {
 public:
  /* Result of an int forwarder called while no library is loaded. */
  static constexpr int kNotLoaded = QvAPIERR_EXCEPTION;
  /* Result of GetSymbolAtom32 / ExcludeOpraExch without the optional export. */
  static constexpr int kNoExport = -2;

  YarmicLibHandle QvLib;
  YarmicAPIVersion pfAPIVersion;
  YarmicProcessTape pfProcessTape;
  YarmicListTapes pfListTapes;
  YarmicListAPIDLLs pfListAPIDLLs;
  YarmicSpinSymbols pfSpinSymbols;
  YarmicSaveState pfSaveState;
  YarmicGetStateData pfGetStateData; /* optional */
  YarmicStateGetExgQuotes pfStateGetExgQuotes;
  YarmicStateGetMMQuotes pfStateGetMMQuotes;
  YarmicStateGetLastTrade pfStateGetLastTrade;
  YarmicPriceConvert pfPriceConvert;
  YarmicPriceFormat pfPriceFormat;
  YarmicPriceToDouble pfPriceToDouble;
  YarmicDateFromNDays pfDateFromNDays;
  YarmicDateFromYMD pfDateFromYMD;
  YarmicGetDefinedString pfGetDefinedString;
  YarmicGetTapeName pfGetTapeName;
  YarmicSignalWaitEvent pfSignalWaitEvent;
  YarmicSetCallback pfSetCallback;         /* optional */
  YarmicGetSymbolAtom32 pfGetSymbolAtom32; /* optional */
#ifndef YARMIC_WRAPPER_REDUCED
  YarmicExcludeOpraExch pfExcludeOpraExch; /* optional */
#endif

  YarmicClass() { ZeroTable(); }
  ~YarmicClass() { UnloadYarmic(); }
  YarmicClass(const YarmicClass&) = delete;
  YarmicClass& operator=(const YarmicClass&) = delete;

  /* Loads the library by exactly the given name and binds its exports. Returns the library's
   * packed API version (major << 24 | minor << 16 | build), or 0 when the library cannot be
   * opened or lacks one of the 17 required exports (the instance is then unloaded). A library
   * loaded earlier is closed first, also when this load fails. */
  unsigned int LoadYarmic(const char* cszYarmicLib) {
    UnloadYarmic();
    ZeroTable();
    if (cszYarmicLib == nullptr || cszYarmicLib[0] == '\0') return 0;
#if defined(_WIN32)
    QvLib = LoadLibraryA(cszYarmicLib);
#else
    QvLib = dlopen(cszYarmicLib, RTLD_LAZY);
#endif
    if (QvLib == nullptr) return 0;
    if (!(pfAPIVersion = YarmicProcAddr<YarmicAPIVersion>(QvLib, "sYarmicAPIVersion")) ||
        !(pfProcessTape = YarmicProcAddr<YarmicProcessTape>(QvLib, "sYarmicProcessTape")) ||
        !(pfListTapes = YarmicProcAddr<YarmicListTapes>(QvLib, "sYarmicListTapes")) ||
        !(pfListAPIDLLs = YarmicProcAddr<YarmicListAPIDLLs>(QvLib, "sYarmicListAPIDLLs")) ||
        !(pfSpinSymbols = YarmicProcAddr<YarmicSpinSymbols>(QvLib, "sYarmicSpinSymbols")) ||
        !(pfSaveState = YarmicProcAddr<YarmicSaveState>(QvLib, "sYarmicSaveState")) ||
        !(pfStateGetExgQuotes = YarmicProcAddr<YarmicStateGetExgQuotes>(QvLib, "sYarmicStateGetExgQuotes")) ||
        !(pfStateGetMMQuotes = YarmicProcAddr<YarmicStateGetMMQuotes>(QvLib, "sYarmicStateGetMMQuotes")) ||
        !(pfStateGetLastTrade = YarmicProcAddr<YarmicStateGetLastTrade>(QvLib, "sYarmicStateGetLastTrade")) ||
        !(pfPriceConvert = YarmicProcAddr<YarmicPriceConvert>(QvLib, "sYarmicPriceConvert")) ||
        !(pfPriceFormat = YarmicProcAddr<YarmicPriceFormat>(QvLib, "sYarmicPriceFormat")) ||
        !(pfPriceToDouble = YarmicProcAddr<YarmicPriceToDouble>(QvLib, "sYarmicPriceToDouble")) ||
        !(pfDateFromNDays = YarmicProcAddr<YarmicDateFromNDays>(QvLib, "sYarmicDateFromNDays")) ||
        !(pfDateFromYMD = YarmicProcAddr<YarmicDateFromYMD>(QvLib, "sYarmicDateFromYMD")) ||
        !(pfGetDefinedString = YarmicProcAddr<YarmicGetDefinedString>(QvLib, "sYarmicGetDefinedString")) ||
        !(pfGetTapeName = YarmicProcAddr<YarmicGetTapeName>(QvLib, "sYarmicGetTapeName")) ||
        !(pfSignalWaitEvent = YarmicProcAddr<YarmicSignalWaitEvent>(QvLib, "sYarmicSignalWaitEvent"))) {
      UnloadYarmic();
      return 0;
    }
    pfGetStateData = YarmicProcAddr<YarmicGetStateData>(QvLib, "sYarmicGetStateData");
    pfSetCallback = YarmicProcAddr<YarmicSetCallback>(QvLib, "sYarmicSetCallback");
    pfGetSymbolAtom32 = YarmicProcAddr<YarmicGetSymbolAtom32>(QvLib, "sYarmicGetSymbolAtom32");
#ifndef YARMIC_WRAPPER_REDUCED
    pfExcludeOpraExch = YarmicProcAddr<YarmicExcludeOpraExch>(QvLib, "sYarmicExcludeOpraExch");
#endif
    return pfAPIVersion();
  }

  /* Closes the library when one is held and zeroes the whole table. */
  void UnloadYarmic() {
    if (QvLib != nullptr) {
#if defined(_WIN32)
      FreeLibrary(QvLib);
#else
      dlclose(QvLib);
#endif
    }
    ZeroTable();
  }

  bool IsLoaded() const { return QvLib != nullptr; }

  unsigned int APIVersion() { return IsLoaded() ? pfAPIVersion() : 0u; }

  int ProcessTape(const char* pszFilename, const char* pMemoryAddr, unsigned int controlFlags, int UserData,
                  YarmicCallback callbackFunction) {
    if (!IsLoaded()) return kNotLoaded;
    return pfProcessTape(pszFilename, pMemoryAddr, controlFlags, UserData, callbackFunction);
  }
  int ListTapes(unsigned int controlFlags, YarmicCallbackTapeList stdcallbacklist, void* pYourParam) {
    if (!IsLoaded()) return kNotLoaded;
    return pfListTapes(controlFlags, stdcallbacklist, pYourParam);
  }
  int ListAPIDLLs(unsigned int controlFlags, YarmicCallbackAPIList stdcallbacklist, void* pYourParam) {
    if (!IsLoaded()) return kNotLoaded;
    return pfListAPIDLLs(controlFlags, stdcallbacklist, pYourParam);
  }
  int SpinSymbols(unsigned short ListedExg, unsigned int controlFlags, unsigned int spinID, YarmicCallback tempCallback,
                  int tempUserData) {
    if (!IsLoaded()) return kNotLoaded;
    return pfSpinSymbols(ListedExg, controlFlags, spinID, tempCallback, tempUserData);
  }
  int SaveState(const char* szStateFilename, unsigned int controlFlags) {
    if (!IsLoaded()) return kNotLoaded;
    return pfSaveState(szStateFilename, controlFlags);
  }
  int GetStateData(char* buffer, int bufferSize, int stateType, int reportingExg, int unused,
                   QvString* pqvsSymOrDateStrike) {
    if (!IsLoaded()) return kNotLoaded;
    if (pfGetStateData == nullptr) return QvAPIERR_NOT_SUPPORTED;
    return pfGetStateData(buffer, bufferSize, stateType, reportingExg, unused, pqvsSymOrDateStrike);
  }
  int StateGetExgQuotes(YarmicStateExgQuotes* pStateExgQuotes, QvString* pqvsSymOrDateStrike) {
    if (!IsLoaded()) return kNotLoaded;
    return pfStateGetExgQuotes(pStateExgQuotes, pqvsSymOrDateStrike);
  }
  int StateGetMMQuotes(unsigned short ReportingExg, YarmicStateMMQuotes* pStateMMQuotes,
                       QvString* pqvsSymOrDateStrike) {
    if (!IsLoaded()) return kNotLoaded;
    return pfStateGetMMQuotes(ReportingExg, pStateMMQuotes, pqvsSymOrDateStrike);
  }
  int StateGetLastTrade(YarmicStateTrade* pStateTrade, QvString* pqvsSymOrDateStrike) {
    if (!IsLoaded()) return kNotLoaded;
    return pfStateGetLastTrade(pStateTrade, pqvsSymOrDateStrike);
  }
  int PriceConvert(int lPrice, unsigned char PriceType, unsigned char PriceTypeNew) {
    if (!IsLoaded()) return kNotLoaded;
    return pfPriceConvert(lPrice, PriceType, PriceTypeNew);
  }
  int PriceFormat(char* szBuff, int lPrice, unsigned char PriceType, int expandWidth, bool bCommas) {
    if (!IsLoaded()) return kNotLoaded;
    return pfPriceFormat(szBuff, lPrice, PriceType, expandWidth, bCommas);
  }
  double PriceToDouble(int lPrice, unsigned char PriceType) {
    if (!IsLoaded()) return 0.0;
    return pfPriceToDouble(lPrice, PriceType);
  }
  void DateFromNDays(QvDate* pqvDate) {
    if (IsLoaded()) pfDateFromNDays(pqvDate);
  }
  void DateFromYMD(QvDate* pqvDate) {
    if (IsLoaded()) pfDateFromYMD(pqvDate);
  }
  const char* GetDefinedString(int ixTable, int ixString) {
    if (!IsLoaded()) return nullptr;
    return pfGetDefinedString(ixTable, ixString);
  }
  int GetTapeName(char* szBuffTapename, int nBufferBytes) {
    if (!IsLoaded()) return kNotLoaded;
    return pfGetTapeName(szBuffTapename, nBufferBytes);
  }
  int SignalWaitEvent(const YarmicSystem* pSystem, bool force) {
    if (!IsLoaded()) return kNotLoaded;
    return pfSignalWaitEvent(pSystem, force);
  }
  YarmicCallback SetCallback(YarmicCallback callbackFunction) {
    if (!IsLoaded() || pfSetCallback == nullptr) return nullptr;
    return pfSetCallback(callbackFunction);
  }
  int GetSymbolAtom32() {
    if (!IsLoaded() || pfGetSymbolAtom32 == nullptr) return kNoExport;
    return pfGetSymbolAtom32();
  }
#ifndef YARMIC_WRAPPER_REDUCED
  int ExcludeOpraExch(int opraId) {
    if (!IsLoaded() || pfExcludeOpraExch == nullptr) return kNoExport;
    return pfExcludeOpraExch(opraId);
  }
#endif

  /* Parts of a packed version; the argument is read as unsigned so a top bit does not spread. */
  static unsigned int GetMajorVersion(int version) { return static_cast<unsigned int>(version) >> 24; }
  static unsigned int GetMinorVersion(int version) { return (static_cast<unsigned int>(version) >> 16) & 0xFFu; }
  static unsigned int GetBuildVersion(int version) { return static_cast<unsigned int>(version) & 0xFFFFu; }

  /* Text of a decoder return code, or null for a code without one. */
  static const char* ReturnValueText(int returnValue) {
    switch (returnValue) {
      case 0:
        return "Tape completed normally.";
      case 1:
        return "QvCALLBACKRETURN_STOP was returned from callback function.";
      case -1:
      case -2:
        return "Function was called from thread other than callback thread.";
      case -3:
        return "An exception occurred.";
      case -4:
        return "Could not open the file specified as parameter 1.";
      case -5:
        return "Could not initialize memory. This can occur when calling processTape with a "
               "saved state file and the memory address used to save the state has been used "
               "by another dll or within your process.";
      case -6:
        return "Symbol spin -- listed exchange does not exist in current tape";
      case -7:
        return "Symbol spin -- no symbols of the type (options/not options) for the exchange "
               "specified";
      case -8:
        return "Symbol spin -- no session or session does not have data type";
      case -9:
        return "Symbol spin -- There's a session, but no trade/quote/mmquote data for session";
      case -10:
        return "Symbol spin -- MMQuotes. There is session data, but no entry for the specified "
               "rep. exg";
      case -11:
        return "Symbol spin -- there is a session, but data is all zero";
      case -12:
        return "Save state -- a state save is currently in progress";
      case -13:
        return "General error";
      case -14:
        return "Startup initial allocation error";
      case -15:
        return "Startup pQvSOD allocation error";
      default:
        return nullptr;
    }
  }

  /* Prints the text of a decoder return code as one line on standard output and flushes. */
  static void ProcessReturnValue(int returnValue) {
    const char* text = ReturnValueText(returnValue);
    if (text != nullptr) {
      std::printf("%s\n", text);
    } else {
      std::printf("Unknown return value: (%d)\n", returnValue);
    }
    std::fflush(stdout);
  }

 private:
  void ZeroTable() {
    QvLib = nullptr;
    pfAPIVersion = nullptr;
    pfProcessTape = nullptr;
    pfListTapes = nullptr;
    pfListAPIDLLs = nullptr;
    pfSpinSymbols = nullptr;
    pfSaveState = nullptr;
    pfGetStateData = nullptr;
    pfStateGetExgQuotes = nullptr;
    pfStateGetMMQuotes = nullptr;
    pfStateGetLastTrade = nullptr;
    pfPriceConvert = nullptr;
    pfPriceFormat = nullptr;
    pfPriceToDouble = nullptr;
    pfDateFromNDays = nullptr;
    pfDateFromYMD = nullptr;
    pfGetDefinedString = nullptr;
    pfGetTapeName = nullptr;
    pfSignalWaitEvent = nullptr;
    pfSetCallback = nullptr;
    pfGetSymbolAtom32 = nullptr;
#ifndef YARMIC_WRAPPER_REDUCED
    pfExcludeOpraExch = nullptr;
#endif
  }
};

#endif /* YARMIC_API_WRAPPER_H */
