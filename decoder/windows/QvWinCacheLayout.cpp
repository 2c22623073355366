// The Windows shared tape cache as its readers see it (see QvWinCacheLayout.h).
#include "decoder/windows/QvWinCacheLayout.h"

#include <cstring>

namespace qvwc {

bool CheckView(uint8_t* base, size_t size, View* view) {
  *view = {};
  // Below kRing bytes not even the header is mapped, and its mode and length bytes are read next.
  if (!base || size < kRing) return false;
  const uint8_t mode = base[kModeByte];
  // N is 1 to 255 or, for a zero byte, 16, so it is never 0; with 16 buffers the view needs 508 +
  // 16 × 65,560 = 1,049,468 bytes, or 1,049,516 with the access record. The sum is taken in 64
  // bits so it cannot wrap.
  const uint32_t n = base[kRingLengthByte] ? base[kRingLengthByte] : kDefaultRingLength;
  uint64_t need = uint64_t(kRing) + uint64_t(kBufferBytes) * n;
  if (mode >= 2) need += kAccessStatusBytes;
  if (need > size) return false;
  view->base = base;
  view->size = size;
  view->ringLength = n;
  view->mode = mode;
  view->access = mode >= 2 ? reinterpret_cast<QvAccessStatus*>(base + kRing + kBufferBytes * size_t(n)) : nullptr;
  return true;
}

void DecrementToZero(uint8_t* p) {
  auto* w = reinterpret_cast<uint32_t*>(p);
  uint32_t cur = __atomic_load_n(w, __ATOMIC_ACQUIRE);
  // A failed exchange reloads cur with the word's present value, so the loop retries on fresh
  // contents and ends as soon as it reads 0.
  while (cur != 0 && !__atomic_compare_exchange_n(w, &cur, cur - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

bool CopyTapePath(const View& v, char* out, size_t n) {
  const char* p = reinterpret_cast<const char*>(v.base + kTapePath);
  const void* end = std::memchr(p, 0, kTapePathBytes);
  // On failure, an output of at least one byte is left as an empty string.
  if (n) out[0] = '\0';
  if (!end) return false;
  const size_t len = size_t(static_cast<const char*>(end) - p);
  // A 10-character path needs n of at least 11.
  if (len == 0 || len + 1 > n) return false;
  std::memcpy(out, p, len);
  out[len] = '\0';
  return true;
}

bool CopyBaseName(const View& v, char out[kBaseNameBytes]) {
  const char* p = reinterpret_cast<const char*>(v.base + kBaseName);
  const void* end = std::memchr(p, 0, kBaseNameBytes);
  out[0] = '\0';
  if (!end) return false;
  // Copies the terminator too; it lies within the 24 bytes, so out never receives more than
  // kBaseNameBytes.
  std::memcpy(out, p, size_t(static_cast<const char*>(end) - p) + 1);
  return true;
}

int FindBlock(const View& v, uint32_t block, int after) {
  const uint32_t n = v.ringLength;
  for (uint32_t k = 1; k <= n; ++k) {
    // Probing starts at after + 1 and wraps, so `after` itself is checked last; -1 starts at
    // buffer 0. Buffers being recycled are passed over.
    const uint32_t i = uint32_t(int64_t(after) + k) % n;
    if (BufferBlock(v, i) == block && !Load(Buffer(v, i) + kBufRecycling)) return int(i);
  }
  return -1;
}

bool OlderThanRing(const View& v, uint32_t block) {
  for (uint32_t i = 0; i < v.ringLength; ++i) {
    if (BufferBlock(v, i) > block) return true;
  }
  return false;
}

bool Pin(const View& v, uint32_t i, uint32_t block, uint32_t offset, uint32_t slot) {
  if (i >= v.ringLength || slot >= kSlots) return false;
  uint8_t* b = Buffer(v, i);
  uint32_t tries = 0;
  while (Exchange(b + kBufLock, 1) != 0) {
    if (++tries >= kSpinTries) return false;
  }
  // The pin is counted before the check under the lock, and it is taken back only when the check
  // fails.
  Add(b + kBufPins, 1);
  const bool ok = BufferBlock(v, i) == block && Load(b + kBufRecycling) == 0 && BytesWritten(v, i) >= offset;
  if (ok) {
    // i + 1, because a zero position word means the slot reads nothing.
    Store(SlotPosition(v, slot), i + 1);
  } else {
    DecrementToZero(b + kBufPins);
  }
  Store(b + kBufLock, 0);
  return ok;
}

bool StillHolds(const View& v, uint32_t i, uint32_t block, uint32_t taken) {
  uint8_t* b = Buffer(v, i);
  return BufferBlock(v, i) == block && Load(b + kBufRecycling) == 0 && Payload(BytesWritten(v, i)) >= taken;
}

void Unpin(const View& v, uint32_t i, uint32_t slot) {
  if (slot < kSlots) Store(SlotPosition(v, slot), 0);
  if (i < v.ringLength) DecrementToZero(Buffer(v, i) + kBufPins);
}

void ReleaseSlotWords(const View& v, uint32_t slot) {
  if (slot >= kSlots) return;
  // The exchange clears the word and yields its old value in one step, so two releases cannot both
  // lower the same pin.
  const uint32_t pos = Exchange(SlotPosition(v, slot), 0);
  // A position the slot's word names only when it is a buffer of this ring.
  if (pos != 0 && pos - 1 < v.ringLength) DecrementToZero(Buffer(v, pos - 1) + kBufPins);
  // The pending count is lowered only when the request word held something, and never below zero.
  if (Exchange(SlotRequest(v, slot), 0) != 0) DecrementToZero(v.base + kPending);
}

}  // namespace qvwc
