// Feeds arbitrary bytes to the adaptive code tables: a table definition at bit 0, then a stream
// of values (with whatever escapes, width changes and redefinitions the bits spell). The table's
// invariants are checked after every value; a failure event ends the input. The table's lists
// come from a run heap kept between inputs, as a run's do from its heap (FuzzRunHeap.h): a wide
// table's list (up to 256 KiB, made again at every width change that grows it) would otherwise
// be mapped and unmapped by the sanitizer's allocator each time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzRunHeap.h"
#include "decoder/core/tape/QvCodeTable.h"

namespace {

uint32_t g_events = 0;
void Count(CodeTable*, uint32_t event) {
  if (event > kCodeTableEventNoModel) std::abort();
  ++g_events;
}

void CheckInvariants(const CodeTable& t) {
  if (!t.symbols) return;
  const uint32_t R = (uint32_t(1) << t.W) - 1;
  if (t.W > 16 || t.R != R || t.k < 1 || t.k > 31 || t.signMode > 16) std::abort();
  if (uint32_t(t.R) + t.E > t.capacity && t.capacity != 0) std::abort();
  if (t.bound > t.capacity) std::abort();
  if (uint32_t(t.rankedFill) + t.overflowFill > t.capacity) std::abort();
  if (t.W > 0 && t.rankedFill > t.R) std::abort();
  if (t.overflowFill > 0 && t.rankedFill != t.R) std::abort();
}

void RunInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught by the sanitizer.
  const fuzzheap::ExactCopy copy(data, size);
  const uint8_t* bytes = copy.data();
  const uint32_t limit = uint32_t(size * 8);

  CodeTable table;
  std::memset(&table, 0, sizeof table);
  InitCodeTable(&table);
  g_events = 0;
  uint32_t pos = 0;
  if (LoadCodeTable(&table, bytes, &pos, limit, Count)) {
    CheckInvariants(table);
    // A table of width 0 reads no bits at all, so the number of values is bounded as well.
    for (int i = 0; i < 100000 && pos < limit && g_events == 0; ++i) {
      const uint32_t before = pos;
      (void)DecodeSymbol(&table, bytes, &pos, limit);
      if (pos < before || pos > limit) std::abort();
      CheckInvariants(table);
    }
  }
  if (pos > limit) std::abort();
  FreeCodeTableSymbols(&table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  fuzzheap::RunOnHeap([&] { RunInput(data, size); });
  return 0;
}
