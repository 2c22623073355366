// Fuzz target for the LZ block decompressor: any block must decode inside its buffers; a block
// that decodes, compressed again and decoded, gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder/memory/QvLZ.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 17)) return 0;
  // The first two bytes choose the destination capacity.
  const uint32_t capacity = (uint32_t)(data[0] | data[1] << 8) + 1;
  const uint8_t* blk = data + 2;
  const uint32_t m = (uint32_t)(size - 2);
  static uint64_t work[(QvLZ_WORK_SIZE + 7) / 8];
  uint8_t* out = (uint8_t*)std::malloc(capacity);
  uint32_t len = 0;
  if (QvDecompressBlock(work, blk, m, out, capacity, &len)) {
    if (len > capacity) std::abort();
    uint8_t* again = (uint8_t*)std::malloc(len + QvLZ_DST_SLACK);
    uint8_t* back = (uint8_t*)std::malloc(len + 1);
    uint32_t clen = 0, blen = 0;
    QvCompressBlock(work, out, len, again, &clen);
    if (clen > len + QvLZ_HEADER) std::abort();
    if (!QvDecompressBlock(work, again, clen, back, len, &blen) || blen != len || std::memcmp(back, out, len) != 0)
      std::abort();
    std::free(again);
    std::free(back);
  }
  std::free(out);
  return 0;
}
