// A private shared pool per test (its own object name), removed afterwards, and the check that
// the test binary leaves nothing of its own in /dev/shm.
#pragma once

#include <gtest/gtest.h>

#include "decoder/shared/QvSharedPool.h"
#include "shared/shm_test_util.h"

namespace shmtest {

class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/" + UniqueName("pool") + ".MMF";
    QvSharedPoolSetNameForTesting(name_.c_str());
  }
  void TearDown() override {
    QvSharedPool::Shutdown();
    shm_unlink(name_.c_str());
    QvSharedPoolSetNameForTesting(nullptr);
  }
  std::vector<std::string> Helper(std::initializer_list<std::string> more) const {
    std::vector<std::string> a{QV_SHM_HELPER, name_};
    a.insert(a.end(), more);
    return a;
  }
  std::string name_;
};

class ShmLeftoverCheck : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(ShmEntries(RunTag()).empty()); }
};

}  // namespace shmtest
