// The decoder DLL under wine, loaded by name through the loader class as clients load it: its
// version, the names it must not export, and the exports the Windows layer answers itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "YarmicAPI_Wrapper.h"
#include "tests/windows/win32/heap_walk.h"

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

int QV_STDCALL IgnoreMessages(const YarmicSystem*, const YarmicMessage*) { return 0; }

// Loads and unloads the DLL `cycles` times (running a tape that is not there in each load when
// `run`); sets how much more the heaps hold after the last cycle than after the first 50. False
// when a load, run or unload failed.
bool HeapGrowthOverLoads(int cycles, bool run, long long* growth) {
  uint64_t warm = 0;
  for (int i = 0; i < cycles; ++i) {
    HMODULE h = LoadLibraryA(kDll);
    if (h == nullptr) return false;
    if (run) {
      auto process = reinterpret_cast<YarmicProcessTape>(reinterpret_cast<void*>(GetProcAddress(h, "sYarmicProcessTape")));
      if (process == nullptr || process("C:\\no\\such\\20240102.AB.qv1", nullptr, 0, 0, IgnoreMessages) != -4)
        return false;
    }
    if (!FreeLibrary(h)) return false;
    if (i + 1 == 50) warm = qvwintest::WalkHeaps().bytes;
  }
  *growth = static_cast<long long>(qvwintest::WalkHeaps().bytes) - static_cast<long long>(warm);
  return true;
}

TEST(DecoderDll, LoadUnloadCycles) {
  // Attach and detach many times: slots and the vectored handler are given back each time, and so
  // is the memory each load takes (its copy of the C++ runtime, the locks of a load that ran a
  // tape). A load that kept as little as 16 bytes would show in either case.
  struct Case {
    const char* name;
    int cycles;
    bool run;
  } const cases[] = {{"loads", 1000, false}, {"loads that ran a tape", 300, true}};
  for (const Case& c : cases) {
    long long growth = 0;
    ASSERT_TRUE(HeapGrowthOverLoads(c.cycles, c.run, &growth)) << c.name << ": a load, run or unload failed";
    EXPECT_LT(growth, 2048) << c.name << ": heap in use grew by " << growth << " bytes over "
                                 << c.cycles - 50 << " loads";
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
