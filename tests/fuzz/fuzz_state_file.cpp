// Fuzz target for the heap state image loader: any image must be refused or load into a heap
// that verifies clean and can be shut down; nothing is read or written outside its buffers.
// Seeds: tests/fuzz/corpus/fuzz_state_file (small heaps saved by SaveStateImage).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decoder/memory/QvNewState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  QvNew* h = QvNew::Create();
  if (h == nullptr) return 0;
  int64_t delta = 0;
  void* v = QvNewState::LoadStateImage(h, data, size, &delta, 0, nullptr, nullptr);
  if (v != nullptr) {
    if (!h->Contains(v) || QvNew::Verify(h) != 0) std::abort();
    // The loaded heap serves and takes back memory.
    void* p = QvNew::Alloc(h, 40);
    if (p != nullptr) QvNew::Free(h, p);
  } else if (h->HasRange()) {
    std::abort();  // a refused image leaves no range behind
  }
  QvNew::Destroy(h);
  return 0;
}
