// The reduced form of the loader class (time-and-sales program): 20 table slots, no
// ExcludeOpraExch, and the whole table zeroed on every close.
#define YARMIC_WRAPPER_REDUCED 1
#include <cstddef>

#include <gtest/gtest.h>

#include "sdk/YarmicAPI_Wrapper.h"

namespace {

bool AllZero(const YarmicClass& c) {
  const void* const* words = reinterpret_cast<const void* const*>(&c);
  for (size_t i = 0; i < sizeof(YarmicClass) / sizeof(void*); ++i)
    if (words[i] != nullptr) return false;
  return true;
}

TEST(LoaderReduced, TwentyPointersAfterTheHandle) {
  EXPECT_EQ(sizeof(YarmicClass), 21 * sizeof(void*));
  EXPECT_EQ(offsetof(YarmicClass, pfGetSymbolAtom32), 20 * sizeof(void*));
}

TEST(LoaderReduced, TableIsZeroAfterEveryClose) {
  const char* libs[] = {QV_FAKE_FULL, QV_FAKE_NOEXCL};
  for (const char* lib : libs) {
    YarmicClass c;
    ASSERT_EQ(c.LoadYarmic(lib), 0x0302000Bu) << lib;
    EXPECT_NE(c.pfGetSymbolAtom32, nullptr);
    EXPECT_NE(c.pfSetCallback, nullptr);
    c.UnloadYarmic();
    EXPECT_TRUE(AllZero(c));
    ASSERT_NE(c.LoadYarmic(lib), 0u);
    EXPECT_EQ(c.LoadYarmic(QV_FAKE_NOWAIT), 0u);
    EXPECT_TRUE(AllZero(c));
    EXPECT_EQ(c.GetSymbolAtom32(), -2);
  }
}

}  // namespace
