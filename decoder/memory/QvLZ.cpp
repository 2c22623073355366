// LZ block codec (see QvLZ.h).
#include "decoder/memory/QvLZ.h"

#include <cstddef>
#include <cstring>

namespace {

const uint8_t kStart[18] = {'a', 'e', 'a', 'e', 'V', 'e', 'l', 't', 'o', ',', '_', 'L', 'l', 'c', 'a', 'e', 'a', 'e'};
constexpr uint32_t kSlots = 4096;
constexpr uint32_t kMaxItem = 18;  // longest copy
constexpr uint32_t kMaxRawGroup = 16 * kMaxItem;

const uint8_t** SeedTable(void* work) {
  uintptr_t a = reinterpret_cast<uintptr_t>(work);
  a = (a + 7) & ~static_cast<uintptr_t>(7);
  const uint8_t** table = reinterpret_cast<const uint8_t**>(a);
  for (uint32_t i = 0; i < kSlots; ++i) table[i] = kStart;
  return table;
}

inline uint32_t HashAt(const uint8_t* p) { return QvLZHash(p[0], p[1], p[2]); }

void Store(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t* outLen) {
  dst[0] = 1;
  dst[1] = dst[2] = dst[3] = 0;
  if (n != 0) std::memcpy(dst + QvLZ_HEADER, src, n);
  *outLen = n + QvLZ_HEADER;
}

}  // namespace

void QvCompressBlock(void* work, const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t* outLen) {
  if (n <= 16) return Store(src, n, dst, outLen);
  const uint8_t** table = SeedTable(work);
  dst[0] = dst[1] = dst[2] = dst[3] = 0;
  uint8_t* control = dst + QvLZ_HEADER;  // reserved place of the current control word
  uint8_t* out = control + 2;
  const uint8_t* const outLimit = dst + n;
  uint32_t bits = 0;   // item bits of the current control word
  uint32_t items = 0;  // items in the current group
  // Pending literal positions (older first) with their hashes.
  uint32_t pendingCount = 0;
  uint32_t pendPos[2] = {0, 0};
  uint32_t pendHash[2] = {0, 0};

  uint32_t p = 0;
  while (p != n) {
    const uint32_t unroll = (n - p >= kMaxRawGroup) ? 16 : 1;
    for (uint32_t u = 0; u < unroll && p != n; ++u) {
      if (p + kMaxItem > n) {
        // One of the last 17 bytes: no copy can follow, no table work.
        *out++ = src[p++];
      } else {
        const uint32_t x = HashAt(src + p);
        const uint8_t* s = table[x];
        if (s[0] == src[p] && s[1] == src[p + 1] && s[2] == src[p + 2]) {
          uint32_t len = 3;
          while (len < kMaxItem && s[len] == src[p + len]) ++len;
          *out++ = static_cast<uint8_t>(((x >> 4) & 0xF0u) | (len - 3));
          *out++ = static_cast<uint8_t>(x & 0xFFu);
          bits |= 1u << items;
          for (uint32_t k = 0; k < pendingCount; ++k) table[pendHash[k]] = src + pendPos[k];
          pendingCount = 0;
          table[x] = src + p;
          p += len;
        } else {
          *out++ = src[p];
          if (pendingCount == 2) {
            table[pendHash[0]] = src + pendPos[0];
            pendPos[0] = pendPos[1];
            pendHash[0] = pendHash[1];
            pendingCount = 1;
          }
          pendPos[pendingCount] = p;
          pendHash[pendingCount] = x;
          ++pendingCount;
          ++p;
        }
      }
      ++items;
    }
    // Bookkeeping after the group (or the single item).
    if (items == 16) {
      control[0] = static_cast<uint8_t>(bits & 0xFFu);
      control[1] = static_cast<uint8_t>(bits >> 8);
      control = out;
      out += 2;
      bits = 0;
      items = 0;
    }
    if (out > outLimit) return Store(src, n, dst, outLen);
  }
  // The last control word: its bits already start at bit 0. Drop it when no item follows it.
  if (items == 0) {
    out -= 2;
  } else {
    control[0] = static_cast<uint8_t>(bits & 0xFFu);
    control[1] = static_cast<uint8_t>(bits >> 8);
  }
  *outLen = static_cast<uint32_t>(out - dst);
}

namespace {

// Inserts the positions of the pending literals (1 or 2 of them, just before o) into the table.
inline void FlushPending(const uint8_t** table, uint8_t* dst, uint32_t o, uint32_t pending) {
  if (pending == 2) {
    table[HashAt(dst + o - 2)] = dst + o - 2;
    table[HashAt(dst + o - 1)] = dst + o - 1;
  } else if (pending == 1) {
    table[HashAt(dst + o - 1)] = dst + o - 1;
  }
}

// Copies len (3 to 18) bytes from s to d with the meaning of a byte-by-byte copy: an overlapping
// copy repeats its bytes. Writes kMaxItem bytes at d whatever len is (the caller keeps room for
// them; the bytes past len are overwritten by the items that follow). s holds 18 readable bytes:
// the start string, or an earlier output position at least 16 bytes back (then s + 17 lies before
// d + 2, inside what the first 16 bytes wrote).
inline void WideCopy(uint8_t* d, const uint8_t* s, uint32_t len) {
  const uintptr_t back = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);
  if (back >= 16) {
    uint8_t head[16];
    std::memcpy(head, s, 16);
    std::memcpy(d, head, 16);
    uint8_t tail[2];
    std::memcpy(tail, s + 16, 2);
    std::memcpy(d + 16, tail, 2);
  } else {
    for (uint32_t i = 0; i < len; ++i) d[i] = s[i];
  }
}

}  // namespace

bool QvDecompressBlock(void* work, const uint8_t* blk, uint32_t m, uint8_t* dst, uint32_t dstCapacity,
                       uint32_t* outLen) {
  *outLen = 0;
  if (blk == nullptr || m < QvLZ_HEADER) return false;
  if (blk[0] == 1) {
    const uint32_t n = m - QvLZ_HEADER;
    if (n > dstCapacity) return false;
    if (n != 0) std::memcpy(dst, blk + QvLZ_HEADER, n);
    *outLen = n;
    return true;
  }
  const uint8_t** table = SeedTable(work);
  uint32_t r = QvLZ_HEADER;
  uint32_t o = 0;
  uint32_t control = 0;
  uint32_t left = 0;  // item bits left in the control word
  uint32_t pending = 0;
  while (r < m) {
    if (left == 0) {
      if (m - r < 2) {  // a control word cut at the end
        *outLen = o;
        return false;
      }
      control = static_cast<uint32_t>(blk[r]) | static_cast<uint32_t>(blk[r + 1]) << 8;
      r += 2;
      left = 16;
      if (r == m) break;  // a trailing control word with no item carries nothing
      // A whole group with room for its longest output and its longest input: no item needs a
      // bounds check, and a copy may write its full width.
      if (m - r >= 16 * 2 && dstCapacity - o >= 16 * kMaxItem) {
        for (uint32_t k = 0; k < 16; ++k, control >>= 1) {
          if (control & 1u) {
            const uint32_t x = (static_cast<uint32_t>(blk[r] & 0xF0u) << 4) | blk[r + 1];
            const uint32_t len = (blk[r] & 0x0Fu) + 3;
            r += 2;
            WideCopy(dst + o, table[x], len);
            FlushPending(table, dst, o, pending);
            pending = 0;
            table[x] = dst + o;
            o += len;
          } else {
            dst[o] = blk[r++];
            if (++pending == 3) {
              table[HashAt(dst + o - 2)] = dst + o - 2;
              pending = 2;
            }
            ++o;
          }
        }
        left = 0;
        continue;
      }
    }
    const uint32_t isCopy = control & 1u;
    control >>= 1;
    --left;
    if (isCopy) {
      if (m - r < 2) {
        *outLen = o;
        return false;
      }
      const uint32_t x = (static_cast<uint32_t>(blk[r] & 0xF0u) << 4) | blk[r + 1];
      const uint32_t len = (blk[r] & 0x0Fu) + 3;
      r += 2;
      if (len > dstCapacity - o) {
        *outLen = o;
        return false;
      }
      // Every slot holds the start string (18 bytes) or an earlier output position, so the
      // source stays inside what exists; an overlapping copy repeats its bytes.
      const uint8_t* s = table[x];
      uint8_t* d = dst + o;
      for (uint32_t i = 0; i < len; ++i) d[i] = s[i];
      FlushPending(table, dst, o, pending);
      pending = 0;
      table[x] = dst + o;
      o += len;
    } else {
      if (o >= dstCapacity) {
        *outLen = o;
        return false;
      }
      dst[o] = blk[r++];
      if (++pending == 3) {
        table[HashAt(dst + o - 2)] = dst + o - 2;
        pending = 2;
      }
      ++o;
    }
  }
  *outLen = o;
  return true;
}
