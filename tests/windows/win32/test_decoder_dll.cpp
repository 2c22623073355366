// The decoder DLL under wine, loaded by name through the loader class as clients load it: its
// version, the names it must not export, and the exports the Windows layer answers itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "YarmicAPI_Wrapper.h"

namespace {

#if defined(_WIN64)
const char kDll[] = "YarmicAPI64.dll";
#else
const char kDll[] = "YarmicAPI.dll";
#endif

TEST(DecoderDll, LoadsByNameAndAnswersItsVersion) {
  YarmicClass y;
  EXPECT_EQ(y.LoadYarmic(kDll), 0x03000077u);
  ASSERT_TRUE(y.IsLoaded());
  EXPECT_NE(y.pfGetStateData, nullptr);
  EXPECT_NE(y.pfSetCallback, nullptr);
  EXPECT_NE(y.pfGetSymbolAtom32, nullptr);
  EXPECT_NE(y.pfExcludeOpraExch, nullptr);
  for (const char* absent : {
         "sYarmicGetVersion", "sYarmicListTapesFolder", "sYarmicListAPIDLLsFolder",
#if defined(_WIN64)
             "QvGetVersion",
#endif
             "DllMain"
       }) {
    EXPECT_EQ(GetProcAddress(y.QvLib, absent), nullptr) << absent;
  }
  // The same library loaded again by a second client (a second reference), then unloaded.
  YarmicClass second;
  EXPECT_EQ(second.LoadYarmic(kDll), 0x03000077u);
  EXPECT_EQ(second.QvLib, y.QvLib);
  second.UnloadYarmic();
  EXPECT_EQ(y.APIVersion(), 0x03000077u);
  YarmicClass missing;
  EXPECT_EQ(missing.LoadYarmic("NoSuchDecoder64.dll"), 0u);
}

TEST(DecoderDll, LayerExportsWithoutARun) {
  YarmicClass y;
  ASSERT_EQ(y.LoadYarmic(kDll), 0x03000077u);
  YarmicSystem stranger{};
  stranger.ThreadInstance = &stranger;
  EXPECT_EQ(y.SignalWaitEvent(nullptr, true), -1);
  EXPECT_EQ(y.SignalWaitEvent(&stranger, true), -1);
  char name[8] = "xxxxxxx";
  EXPECT_EQ(y.GetTapeName(name, sizeof(name)), -1) << "no session on this thread";
  EXPECT_STREQ(name, "xxxxxxx");
  // No run listed anywhere: the empty text, from this thread and from another one.
  EXPECT_STREQ(y.GetDefinedString(1, 2), "");
  const char* fromThread = nullptr;
  std::thread([&] { fromThread = y.GetDefinedString(3, 4); }).join();
  ASSERT_NE(fromThread, nullptr);
  EXPECT_STREQ(fromThread, "");
  EXPECT_EQ(y.ListAPIDLLs(0, nullptr, nullptr), 1);
}

TEST(DecoderDll, LoadUnloadCycles) {
  // Attach and detach many times: slots and the vectored handler are given back each time.
  for (int i = 0; i < 50; ++i) {
    HMODULE h = LoadLibraryA(kDll);
    ASSERT_NE(h, nullptr) << i;
    ASSERT_TRUE(FreeLibrary(h));
  }
  DWORD slots[200];
  int got = 0;
  for (DWORD& s : slots) {
    s = TlsAlloc();
    if (s == TLS_OUT_OF_INDEXES) break;
    ++got;
  }
  for (int i = 0; i < got; ++i) TlsFree(slots[i]);
  EXPECT_GE(got, 60) << "slots leaked by the load cycles";
}

}  // namespace
