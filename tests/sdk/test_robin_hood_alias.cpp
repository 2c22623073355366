// The bindings' flat-map alias: the names map onto a working open-addressing map, including
// changes of mapped values through the iterator and erasure while others stay reachable.
#include <string>

#include <gtest/gtest.h>

#include "bindings/common/robin_hood.h"

namespace {

TEST(RobinHoodAlias, MapAndSetBehaveAsMaps) {
  robin_hood::unordered_flat_map<std::string, int> m;
  for (int i = 0; i < 1000; ++i) m.emplace("k" + std::to_string(i), i);
  ASSERT_EQ(m.size(), 1000u);
  auto it = m.find("k500");
  ASSERT_NE(it, m.end());
  it.value() = -1;
  EXPECT_EQ(m["k500"], -1);
  for (int i = 0; i < 1000; i += 2) m.erase("k" + std::to_string(i));
  EXPECT_EQ(m.size(), 500u);
  for (int i = 1; i < 1000; i += 2) EXPECT_EQ(m.at("k" + std::to_string(i)), i);
  EXPECT_EQ(m.count("k500"), 0u);

  robin_hood::unordered_flat_map<const void*, int> byAddress;
  int a = 0, b = 0;
  byAddress[&a] = 1;
  byAddress[&b] = 2;
  EXPECT_EQ(byAddress[&a], 1);
  EXPECT_EQ(byAddress[&b], 2);

  robin_hood::unordered_flat_set<int> s{1, 2, 3};
  EXPECT_TRUE(s.count(2));
  EXPECT_FALSE(s.count(4));
}

}  // namespace
