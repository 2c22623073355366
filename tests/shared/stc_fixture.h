// A shared tape cache of the test's own: a private pool (PoolFixture), a feed name of the test's
// own and a tape file under /tmp for the cache to name; the cache a test's writer made and the
// tape file are removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decoder/shared/QvSTC.h"
#include "shared/shm_pool_fixture.h"

namespace shmtest {

class StcFixture : public PoolFixture {
 protected:
  // Sets up the pool and the names; the tape file holds `bytes`.
  void SetUpWithTape(const std::vector<uint8_t>& bytes) {
    PoolFixture::SetUp();
    feed_ = UniqueName("feed");
    tape_ = "/tmp/" + RunTag() + feed_ + ".qv";
    FILE* f = fopen(tape_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  void TearDown() override {
    if (writer_) {
      writer_->RemoveCacheFile();
      writer_.reset();
    }
    unlink(tape_.c_str());
    PoolFixture::TearDown();
  }
  // The writer's cache of n blocks, naming tape_ once it is open: the writer's Open result.
  int OpenWriter(uint32_t n) {
    writer_ = std::make_unique<QvSTC>(kQvSTCModeWriter);
    const int opened = writer_->Open(feed_.c_str(), n);
    if (opened == 0) snprintf(writer_->Header()->tapeFileName, 256, "%s", tape_.c_str());
    return opened;
  }
  std::string Object() const { return "/QvSTC_" + feed_ + ".MMF"; }

  std::string feed_, tape_;
  std::unique_ptr<QvSTC> writer_;
};

}  // namespace shmtest
