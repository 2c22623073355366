// Test helper: the real libqv.so, loaded with dlopen, and its exports bound by name.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "YarmicAPI.h"

namespace drvtest {

// One function pointer per library export, each null until Load binds it. Three members spell out
// their signatures in place of a header type name, but they are bound and checked the same way.
struct LibQv {
  void* handle = nullptr;
  YarmicAPIVersion apiVersion = nullptr;
  int (*getVersion)(unsigned int, unsigned int*) = nullptr;
  YarmicProcessTape processTape = nullptr;
  YarmicListTapes listTapes = nullptr;
  int (*listTapesFolder)(const char*, YarmicCallbackTapeList, void*) = nullptr;
  YarmicListAPIDLLs listAPIDLLs = nullptr;
  int (*listAPIDLLsFolder)(const char*, YarmicCallbackAPIList, void*) = nullptr;
  YarmicSpinSymbols spinSymbols = nullptr;
  YarmicSaveState saveState = nullptr;
  YarmicGetStateData getStateData = nullptr;
  YarmicStateGetLastTrade stateGetLastTrade = nullptr;
  YarmicStateGetExgQuotes stateGetExgQuotes = nullptr;
  YarmicStateGetMMQuotes stateGetMMQuotes = nullptr;
  YarmicPriceToDouble priceToDouble = nullptr;
  YarmicPriceFormat priceFormat = nullptr;
  YarmicPriceConvert priceConvert = nullptr;
  YarmicDateFromNDays dateFromNDays = nullptr;
  YarmicDateFromYMD dateFromYMD = nullptr;
  YarmicGetDefinedString getDefinedString = nullptr;
  YarmicGetTapeName getTapeName = nullptr;
  YarmicSignalWaitEvent signalWaitEvent = nullptr;
  YarmicSetCallback setCallback = nullptr;
  YarmicGetSymbolAtom32 getSymbolAtom32 = nullptr;
  YarmicExcludeOpraExch excludeOpraExch = nullptr;

  template <class F>
  void Bind(F& f, const char* name) {
    // dlsym returns null for a name the library does not export, so a missing export leaves its
    // member null, and the check at the end of Load catches it.
    f = reinterpret_cast<F>(dlsym(handle, name));
  }

  // Loads the library; every export must be there.
  bool Load(const char* path = QV_LIBQV_PATH) {
    // RTLD_NOW resolves every undefined symbol now, so an unresolvable dependency fails here
    // rather than at a later call. RTLD_LOCAL keeps the library's symbols out of the global scope
    // for libraries loaded afterwards.
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // On failure the handle stays null and no member is bound.
    if (!handle) return false;
    Bind(apiVersion, "sYarmicAPIVersion");
    Bind(getVersion, "sYarmicGetVersion");
    Bind(processTape, "sYarmicProcessTape");
    Bind(listTapes, "sYarmicListTapes");
    Bind(listTapesFolder, "sYarmicListTapesFolder");
    Bind(listAPIDLLs, "sYarmicListAPIDLLs");
    Bind(listAPIDLLsFolder, "sYarmicListAPIDLLsFolder");
    Bind(spinSymbols, "sYarmicSpinSymbols");
    Bind(saveState, "sYarmicSaveState");
    Bind(getStateData, "sYarmicGetStateData");
    Bind(stateGetLastTrade, "sYarmicStateGetLastTrade");
    Bind(stateGetExgQuotes, "sYarmicStateGetExgQuotes");
    Bind(stateGetMMQuotes, "sYarmicStateGetMMQuotes");
    Bind(priceToDouble, "sYarmicPriceToDouble");
    Bind(priceFormat, "sYarmicPriceFormat");
    Bind(priceConvert, "sYarmicPriceConvert");
    Bind(dateFromNDays, "sYarmicDateFromNDays");
    Bind(dateFromYMD, "sYarmicDateFromYMD");
    Bind(getDefinedString, "sYarmicGetDefinedString");
    Bind(getTapeName, "sYarmicGetTapeName");
    Bind(signalWaitEvent, "sYarmicSignalWaitEvent");
    Bind(setCallback, "sYarmicSetCallback");
    Bind(getSymbolAtom32, "sYarmicGetSymbolAtom32");
    Bind(excludeOpraExch, "sYarmicExcludeOpraExch");
    // The result is false if even one export is missing. The handle stays open and the members
    // already bound keep their values.
    return apiVersion && getVersion && processTape && listTapes && listTapesFolder && listAPIDLLs &&
           listAPIDLLsFolder && spinSymbols && saveState && getStateData && stateGetLastTrade && stateGetExgQuotes &&
           stateGetMMQuotes && priceToDouble && priceFormat && priceConvert && dateFromNDays && dateFromYMD &&
           getDefinedString && getTapeName && signalWaitEvent && setCallback && getSymbolAtom32 && excludeOpraExch;
  }
};

// One library for the whole test program (loaded once, never unloaded).
inline LibQv& Lib() {
  // A function-local static is built once, and C++11 makes that initialization thread-safe. Every
  // test therefore shares one handle.
  static LibQv lib;
  // The load result is cached, so a failed load is never retried.
  static bool loaded = lib.Load();
  // Each call made while the load has failed adds a non-fatal failure to the current test. The
  // struct is still returned, and its members may be null.
  if (!loaded) ADD_FAILURE() << "cannot load " << QV_LIBQV_PATH << ": " << dlerror();
  return lib;
}

// A unique file name in the temporary folder for this test run.
inline std::string TempPath(const std::string& stem) {
  // An empty TMPDIR counts as unset, just as a missing one does.
  const char* dir = getenv("TMPDIR");
  // The pid suffix keeps concurrent test programs apart. The same stem used twice in one run gives
  // the same path, for example "a" in process 123 always gives "/tmp/a.123".
  return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "." + std::to_string(getpid());
}

}  // namespace drvtest
