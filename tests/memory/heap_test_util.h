// Helpers of the heap tests: heaps made and torn down per test, capturing printers.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "decoder/memory/QvNew.h"

namespace heaptest {

// Everything the capturing printers received, in order. Tests that capture run single-threaded.
inline std::string& Captured() {
  static std::string text;
  return text;
}

inline void CaptureMessage(const char* /*unit*/, int /*line*/, const char* format, ...) {
  char buf[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  Captured() += buf;
}

inline void CaptureError(const char* /*unit*/, int /*line*/, int code) {
  Captured() += "[error " + std::to_string(code) + "]";
}

// Lines handed to a printer, each as it was formatted, without the printers' unit and line.
inline std::string TakeCaptured() {
  std::string t = Captured();
  Captured().clear();
  return t;
}

// A small heap configuration: 64 KiB blocks, single-threaded, fixed pools up to 512 bytes.
inline QvNewConfig SmallConfig(uint32_t blocks, uint32_t fixedPools = 64, uint32_t randomPools = 16) {
  QvNewConfig c = QvNewRunConfiguration(blocks, 0);
  c.DesiredVMAddress = 0;
  c.NumberOfFixedPools = fixedPools;
  c.NumberOfRandomPools = randomPools;
  return c;
}

// A heap made with a configuration and initialised; destroyed (shut down and freed) at scope end.
class Heap {
 public:
  explicit Heap(const QvNewConfig& c, bool capture = false) {
    h_ = QvNew::Create();
    h_->m_config = c;
    if (capture) {
      h_->m_print = CaptureMessage;
      h_->m_error = CaptureError;
    }
    ok_ = QvNew::Init(h_, c.DesiredVMBlocks, c.DesiredVMAddress, c.NUMANode);
  }
  ~Heap() { QvNew::Destroy(h_); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  QvNew* operator->() const { return h_; }
  QvNew* get() const { return h_; }
  bool ok() const { return ok_; }

 private:
  QvNew* h_ = nullptr;
  bool ok_ = false;
};

inline bool AllZero(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The commit entry of the block holding p.
inline CommitBlock EntryOf(QvNew* h, const void* p) { return h->m_commit[h->BlockOf(p)]; }

// Every pool of the heap verifies clean, and the counters agree with a recount.
inline void ExpectHeapClean(QvNew* h) {
  for (uint32_t i = 0; i < h->m_config.NumberOfRandomPools; ++i) {
    if (h->m_random[i].start != nullptr) {
      EXPECT_EQ(RandomPool::Verify(&h->m_random[i], nullptr), 0) << "random pool " << i;
    }
  }
  for (uint32_t i = 0; i < h->m_config.NumberOfFixedPools; ++i) {
    if (h->m_fixed[i].start != nullptr) {
      EXPECT_EQ(FixedSizePool::Verify(&h->m_fixed[i], nullptr), 0) << "fixed pool " << i;
    }
  }
  uint64_t bytes = h->m_netAllocBytes, count = h->m_netAllocCount;
  QvNew::VerifyTotals(h);
  EXPECT_EQ(h->m_netAllocBytes, bytes);
  EXPECT_EQ(h->m_netAllocCount, count);
}

}  // namespace heaptest
