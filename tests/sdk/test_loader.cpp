// The loader class against fake decoder libraries (complete, without an optional export, without
// a required export) and against the real libqv.so.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "TapeSample.h"
#include "sdk/YarmicAPI_Wrapper.h"

namespace {

bool IsMapped(const char* path) {
  // With RTLD_NOLOAD, dlopen returns a handle only if the library is already mapped and never
  // loads it. The handle still takes a reference, so the dlclose gives it back and leaves the
  // count as it was.
  void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

// Every slot of the table, the handle first.
std::vector<const void*> Slots(const YarmicClass& c) {
  // The object is read as an array of words. This holds because the type has standard layout and
  // every member is pointer-sized, which HandleThenTwentyOnePointers checks. Word 0 is QvLib.
  const void* const* words = reinterpret_cast<const void* const*>(&c);
  return std::vector<const void*>(words, words + sizeof(YarmicClass) / sizeof(void*));
}

bool AllZero(const YarmicClass& c) {
  for (const void* p : Slots(c))
    if (p != nullptr) return false;
  return true;
}

TEST(LoaderLayout, HandleThenTwentyOnePointers) {
  static_assert(std::is_standard_layout_v<YarmicClass>);
  EXPECT_EQ(sizeof(YarmicClass), 22 * sizeof(void*));
  EXPECT_EQ(offsetof(YarmicClass, QvLib), 0u);
  // The four offsets pin slots 1, 7, 18 and 21. A member reordered in the header shifts at least
  // one of them.
  EXPECT_EQ(offsetof(YarmicClass, pfAPIVersion), 1 * sizeof(void*));
  EXPECT_EQ(offsetof(YarmicClass, pfGetStateData), 7 * sizeof(void*));
  EXPECT_EQ(offsetof(YarmicClass, pfSignalWaitEvent), 18 * sizeof(void*));
  EXPECT_EQ(offsetof(YarmicClass, pfExcludeOpraExch), 21 * sizeof(void*));
  YarmicClass c;
  // A freshly constructed object has the handle and every pointer null.
  EXPECT_TRUE(AllZero(c));
  EXPECT_FALSE(std::is_copy_constructible_v<YarmicClass>);
  EXPECT_FALSE(std::is_copy_assignable_v<YarmicClass>);
}

struct LoadCase {
  const char* name;
  const char* path;
  unsigned version;       // LoadYarmic's result
  bool excludeOpraBound;  // pfExcludeOpraExch filled
};

TEST(LoaderLoad, ResultAndTableByLibrary) {
  // Only a missing SignalWaitEvent makes the load fail. A library without ExcludeOpraExch still
  // loads with the full version, and only that slot stays null.
  const LoadCase cases[] = {
      {"complete", QV_FAKE_FULL, 0x0302000Bu, true},
      {"without ExcludeOpraExch", QV_FAKE_NOEXCL, 0x0302000Bu, false},
      {"without SignalWaitEvent", QV_FAKE_NOWAIT, 0u, false},
      {"missing file", "/nonexistent/libqv-missing.so", 0u, false},
      {"empty name", "", 0u, false},
      {"null name", nullptr, 0u, false},
  };
  for (const LoadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    YarmicClass c;
    EXPECT_EQ(c.LoadYarmic(tc.path), tc.version);
    if (tc.version == 0) {
      EXPECT_TRUE(AllZero(c)) << "a failed load leaves no pointer behind";
      // With nothing bound, these two forwarders answer -2, while the library's own answer outside
      // a run is -1 (see below).
      EXPECT_EQ(c.ExcludeOpraExch(1), -2);
      EXPECT_EQ(c.GetSymbolAtom32(), -2);
      continue;
    }
    EXPECT_NE(c.QvLib, nullptr);
    EXPECT_EQ(c.APIVersion(), tc.version);
    // Slots 1 to 18 are required pointers, except slot 7. Slots 19 and 20 are not checked in this
    // loop, and slot 21 is checked on its own.
    for (size_t i = 1; i <= 18; ++i) {
      if (i == 7) continue;  // GetStateData is optional
      EXPECT_NE(Slots(c)[i], nullptr) << "slot " << i;
    }
    EXPECT_EQ(c.pfExcludeOpraExch != nullptr, tc.excludeOpraBound);
    // The fake answers ExcludeOpraExch outside a run with 1000 + key: the call reached it.
    EXPECT_EQ(c.ExcludeOpraExch(5), tc.excludeOpraBound ? 1005 : -2);
    EXPECT_EQ(c.GetSymbolAtom32(), -1);  // the export's answer outside a run
  }
}

TEST(LoaderLoad, ForwardersReachTheLibrary) {
  YarmicClass c;
  ASSERT_NE(c.LoadYarmic(QV_FAKE_FULL), 0u);
  // The same price under two codes gives 123400 and 12.34, a factor of 10000 apart. The results
  // can only come from the library, since the forwarders just pass the arguments on.
  EXPECT_DOUBLE_EQ(c.PriceToDouble(1234, 12), 123400.0);
  EXPECT_DOUBLE_EQ(c.PriceToDouble(1234, 8), 12.34);
  QvDate d{};
  c.DateFromNDays(&d);
  EXPECT_EQ(d.Year, 2024);
  EXPECT_STREQ(c.GetDefinedString(3, 1), "");  // no run on this thread
  char name[64] = "x";
  // Outside a run the export answers -1.
  EXPECT_EQ(c.GetTapeName(name, sizeof name), -1);
  // Calls that need the callback thread are refused with that error from the test thread, which
  // proves the forwarders reached the export.
  EXPECT_EQ(c.SaveState("/tmp/x", 0), QvAPIERR_NOT_CALLBACK_THREAD);
  EXPECT_EQ(c.GetStateData(name, sizeof name, 1, 0, 0, nullptr), QvAPIERR_NOT_CALLBACK_THREAD);
  EXPECT_EQ(c.SetCallback(nullptr), nullptr);
}

TEST(LoaderLoad, SecondLoadClosesTheFirstEvenWhenItFails) {
  // Starting with nothing mapped is a precondition: a mapping left by an earlier test would make
  // the later IsMapped checks meaningless.
  ASSERT_FALSE(IsMapped(QV_FAKE_FULL));
  YarmicClass c;
  ASSERT_NE(c.LoadYarmic(QV_FAKE_FULL), 0u);
  EXPECT_TRUE(IsMapped(QV_FAKE_FULL));
  // Another library: the first one is closed.
  ASSERT_NE(c.LoadYarmic(QV_FAKE_NOEXCL), 0u);
  // This object held the only reference, so loading another library unmapped the first.
  EXPECT_FALSE(IsMapped(QV_FAKE_FULL));
  EXPECT_TRUE(IsMapped(QV_FAKE_NOEXCL));
  // A failing load closes the library held before it and binds nothing.
  EXPECT_EQ(c.LoadYarmic("/nonexistent/libqv-missing.so"), 0u);
  EXPECT_FALSE(IsMapped(QV_FAKE_NOEXCL));
  EXPECT_TRUE(AllZero(c));
  // A library that lacks a required export is not left mapped either.
  EXPECT_EQ(c.LoadYarmic(QV_FAKE_NOWAIT), 0u);
  EXPECT_FALSE(IsMapped(QV_FAKE_NOWAIT));
}

TEST(LoaderLoad, TwoInstancesShareOneMapping) {
  {
    // Two opens of one path share one mapping, so both tables hold the same function addresses.
    // The mapping stays until both objects have closed.
    YarmicClass a, b;
    ASSERT_NE(a.LoadYarmic(QV_FAKE_FULL), 0u);
    ASSERT_NE(b.LoadYarmic(QV_FAKE_FULL), 0u);
    EXPECT_EQ(a.pfAPIVersion, b.pfAPIVersion);
    a.UnloadYarmic();
    EXPECT_TRUE(IsMapped(QV_FAKE_FULL)) << "b still holds a reference";
    EXPECT_EQ(b.APIVersion(), 0x0302000Bu);
  }
  EXPECT_FALSE(IsMapped(QV_FAKE_FULL)) << "the destructor unloads";
}

// After UnloadYarmic, each forwarder finds its pointer null and returns a fixed answer: kNotLoaded
// for int results, 0 for APIVersion and PriceToDouble, nullptr for pointer results, and -2 for
// GetSymbolAtom32 and ExcludeOpraExch.
TEST(LoaderUnload, NoStalePointerIsCalled) {
  YarmicClass c;
  ASSERT_NE(c.LoadYarmic(QV_FAKE_FULL), 0u);
  c.UnloadYarmic();
  EXPECT_TRUE(AllZero(c));
  c.UnloadYarmic();  // twice is harmless
  char buf[260];
  QvDate d{};
  d.Year = 7;
  YarmicStateTrade st{};
  YarmicStateExgQuotes eq{};
  YarmicStateMMQuotes* mq = new YarmicStateMMQuotes{};
  EXPECT_EQ(c.APIVersion(), 0u);
  EXPECT_EQ(c.ProcessTape("fake:equity", nullptr, 0, 0, [](const YarmicSystem*, const YarmicMessage*) { return 0; }),
            YarmicClass::kNotLoaded);
  EXPECT_EQ(c.ListTapes(0, nullptr, nullptr), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.ListAPIDLLs(0, nullptr, nullptr), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.SpinSymbols(0, 0, 0, nullptr, 0), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.SaveState("x", 0), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.GetStateData(buf, sizeof buf, 1, 0, 0, nullptr), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.StateGetLastTrade(&st, nullptr), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.StateGetExgQuotes(&eq, nullptr), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.StateGetMMQuotes(1, mq, nullptr), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.PriceConvert(15, 8, 9), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.PriceFormat(buf, 1, 10, 0, false), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.PriceToDouble(1, 10), 0.0);
  c.DateFromNDays(&d);
  c.DateFromYMD(&d);
  EXPECT_EQ(d.Year, 7);
  EXPECT_EQ(c.GetDefinedString(3, 1), nullptr);
  EXPECT_EQ(c.GetTapeName(buf, sizeof buf), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.SignalWaitEvent(nullptr, false), YarmicClass::kNotLoaded);
  EXPECT_EQ(c.SetCallback(nullptr), nullptr);
  EXPECT_EQ(c.GetSymbolAtom32(), -2);
  EXPECT_EQ(c.ExcludeOpraExch(1), -2);
  delete mq;
}

// The packed word holds major in the top byte, minor in the next and build in the low 16 bits. For
// 0x0302000B that gives 3, 2 and 0x000B = 11. For -1 it gives 0xFF, 0xFF and 0xFFFF, so the shifts
// act on the unsigned value.
TEST(LoaderVersion, PartsReadTheWordUnsigned) {
  struct {
    int packed;
    unsigned major, minor, build;
  } cases[] = {
      {0x0302000B, 3, 2, 11},
      {0, 0, 0, 0},
      {int(0xFF10ABCDu), 0xFF, 0x10, 0xABCD},  // top bit set: no sign spread into major
      {-1, 0xFF, 0xFF, 0xFFFF},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(YarmicClass::GetMajorVersion(tc.packed), tc.major);
    EXPECT_EQ(YarmicClass::GetMinorVersion(tc.packed), tc.minor);
    EXPECT_EQ(YarmicClass::GetBuildVersion(tc.packed), tc.build);
  }
}

TEST(LoaderReturnValue, PrintsExactLines) {
  // Each code prints exactly one line. Codes -1 and -2 share their text, and any other code prints
  // its decimal value in parentheses, INT_MIN and INT_MAX included.
  const std::map<int, std::string> texts = {
      {0, "Tape completed normally."},
      {1, "QvCALLBACKRETURN_STOP was returned from callback function."},
      {-1, "Function was called from thread other than callback thread."},
      {-2, "Function was called from thread other than callback thread."},
      {-3, "An exception occurred."},
      {-4, "Could not open the file specified as parameter 1."},
      {-5,
       "Could not initialize memory. This can occur when calling processTape with a saved state "
       "file and the memory address used to save the state has been used by another dll or "
       "within your process."},
      {-6, "Symbol spin -- listed exchange does not exist in current tape"},
      {-7, "Symbol spin -- no symbols of the type (options/not options) for the exchange specified"},
      {-8, "Symbol spin -- no session or session does not have data type"},
      {-9, "Symbol spin -- There's a session, but no trade/quote/mmquote data for session"},
      {-10, "Symbol spin -- MMQuotes. There is session data, but no entry for the specified rep. exg"},
      {-11, "Symbol spin -- there is a session, but data is all zero"},
      {-12, "Save state -- a state save is currently in progress"},
      {-13, "General error"},
      {-14, "Startup initial allocation error"},
      {-15, "Startup pQvSOD allocation error"},
      {2, "Unknown return value: (2)"},
      {-16, "Unknown return value: (-16)"},
      {INT_MIN, "Unknown return value: (-2147483648)"},
      {INT_MAX, "Unknown return value: (2147483647)"},
  };
  for (const auto& [code, text] : texts) {
    // Capturing stdout separately for each code ties every printed line to the code that produced
    // it.
    testing::internal::CaptureStdout();
    YarmicClass::ProcessReturnValue(code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text + "\n") << "code " << code;
  }
}

// A C client's counts through the class, on a fake scenario and on a real tape.
struct Counts {
  // Types 8 and above are counted only in total, since byType has eight entries.
  int byType[8] = {};
  int total = 0;
};
// The callback takes no user pointer, so the counts reach it through this thread-local pointer. It
// must be set on the calling thread before ProcessTape, because CountMessage dereferences it
// without a check.
thread_local Counts* t_counts = nullptr;

int QV_STDCALL CountMessage(const YarmicSystem*, const YarmicMessage* m) {
  ++t_counts->total;
  if (m->MessageType < 8) ++t_counts->byType[m->MessageType];
  return 0;
}

TEST(LoaderRun, FakeScenarioThroughTheTable) {
  YarmicClass c;
  ASSERT_NE(c.LoadYarmic(QV_FAKE_FULL), 0u);
  Counts counts;
  t_counts = &counts;
  // The fake scenario of 1000 messages splits into 500 trades and 250 quotes of each kind, and the
  // run adds its status messages.
  EXPECT_EQ(c.ProcessTape("fake:many:1000", nullptr, 0, 0, CountMessage), 0);
  EXPECT_EQ(counts.byType[QvMSG_TRADE], 500);
  EXPECT_EQ(counts.byType[QvMSG_EXGQUOTE], 250);
  EXPECT_EQ(counts.byType[QvMSG_MMQUOTE], 250);
  EXPECT_EQ(counts.byType[QvMSG_STATUS], 3);  // Initializing, Running, Complete
  // A name that opens no file returns the open error instead of running.
  EXPECT_EQ(c.ProcessTape("nofile", nullptr, 0, 0, CountMessage), QvAPIERR_OPEN_TAPE_FILE_FAILED);
  t_counts = nullptr;
}

TEST(LoaderRun, RealLibraryRunsTheSampleTape) {
  char path[] = "/tmp/qv_sdk_sample_XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  const std::string tape = std::string(path) + "/20240102.AA.qvb";
  {
    tapetest::FileSink sink(tape);
    tapetest::writeSampleTape(sink);
  }
  YarmicClass c;
  // The real library must report the exact version that the fakes also report.
  ASSERT_EQ(c.LoadYarmic(QV_LIBQV_PATH), 0x0302000Bu);
  Counts counts;
  t_counts = &counts;
  EXPECT_EQ(c.ProcessTape(tape.c_str(), nullptr, 0, 0, CountMessage), 0);
  t_counts = nullptr;
  EXPECT_GT(counts.byType[QvMSG_STATUS], 2);
  c.UnloadYarmic();
  // Once unloaded, the real library is no longer mapped, so the run left no reference of its own
  // behind.
  EXPECT_FALSE(IsMapped(QV_LIBQV_PATH));
  // The tape and its temporary folder are removed only after the library has let go of them.
  unlink(tape.c_str());
  rmdir(path);
}

}  // namespace
