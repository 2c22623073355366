// The Windows shared tape cache as its readers see it: the header and ring layout, the checks a
// reader makes before it touches a view, and the ring operations (probe, pin, read, unpin,
// release of a slot's words). The writer (the feed) is another process: every field is read as
// untrusted and clamped before use.
//
// Header (little-endian, offsets from the view's start):
//   0    u32  writer's process id
//   4    u32  pending reader requests (atomic)
//   8    u32  x 26  request word per slot (0, 1, 2, or the reader's pid)
//   112  u32  x 26  ring position + 1 each slot is reading (0 none)
//   216  u32  written size of the tape file, low 32 bits
//   220  char[256]  tape file path
//   476  char[24]   base name of the cache objects
//   500  u32  block being written (atomic); its high part (index / 65,536) is the size's high word
//   504  2 bytes unused
//   506  u8   mode byte
//   507  u8   ring length N (0 means 16)
//   508  N ring buffers of 65,560 bytes
//   then 48-byte QvAccessStatus when the mode byte is 2 or more
// Ring buffer: u32 bytes written (0..65,536), u32 pins, u32 recycling flag, u32 spin lock,
// u32 block index, 65,536 bytes of block data, 4 unused bytes.
//
// Portable: atomics through the compiler's builtins on the mapped words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "YarmicAPI.h"

namespace qvwc {

inline constexpr size_t kPid = 0;
inline constexpr size_t kPending = 4;
inline constexpr size_t kRequests = 8;
inline constexpr size_t kRingPositions = 112;
inline constexpr size_t kWrittenLow = 216;
inline constexpr size_t kTapePath = 220;
inline constexpr size_t kTapePathBytes = 256;
inline constexpr size_t kBaseName = 476;
inline constexpr size_t kBaseNameBytes = 24;
inline constexpr size_t kWritingBlock = 500;
inline constexpr size_t kModeByte = 506;
inline constexpr size_t kRingLengthByte = 507;
inline constexpr size_t kRing = 508;
inline constexpr size_t kSlots = 26;

inline constexpr size_t kBufBytesWritten = 0;
inline constexpr size_t kBufPins = 4;
inline constexpr size_t kBufRecycling = 8;
inline constexpr size_t kBufLock = 12;
inline constexpr size_t kBufBlock = 16;
inline constexpr size_t kBufData = 20;
inline constexpr size_t kBufferBytes = 65560;
inline constexpr uint32_t kBlockBytes = 65536;
inline constexpr uint32_t kPayloadBytes = 65532;
inline constexpr uint32_t kDefaultRingLength = 16;
inline constexpr uint32_t kSpinTries = 100001;
inline constexpr size_t kAccessStatusBytes = 48;

static_assert(kRequests + 4 * kSlots == kRingPositions);
static_assert(kRingPositions + 4 * kSlots == kWrittenLow);
static_assert(kTapePath + kTapePathBytes == kBaseName);
static_assert(kBaseName + kBaseNameBytes == kWritingBlock);
static_assert(sizeof(QvAccessStatus) == kAccessStatusBytes);

// A checked view of a cache mapping.
struct View {
  uint8_t* base;
  size_t size;
  uint32_t ringLength;    // N, checked against the view's size
  uint8_t mode;           // the mode byte as read at the check
  QvAccessStatus* access; // the access status record (mode 2 or more), else null
};

// Checks a view before any buffer is touched: the header and N ring buffers (and the access
// record for mode 2 or more) must lie inside `size` bytes. False: the reader treats the cache as
// one it cannot view (open code 4).
bool CheckView(uint8_t* base, size_t size, View* view);

// Atomic access to a mapped 32-bit word.
inline uint32_t Load(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE); }
inline void Store(uint8_t* p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE); }
inline uint32_t Exchange(uint8_t* p, uint32_t v) { return __atomic_exchange_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_ACQ_REL); }
inline void Add(uint8_t* p, uint32_t v) { __atomic_add_fetch(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_ACQ_REL); }
// Subtracts 1 unless the word is already 0 (a count another process damaged never wraps).
void DecrementToZero(uint8_t* p);

inline uint8_t* Buffer(const View& v, uint32_t i) { return v.base + kRing + kBufferBytes * size_t(i); }
inline uint8_t* SlotRequest(const View& v, uint32_t slot) { return v.base + kRequests + 4 * size_t(slot); }
inline uint8_t* SlotPosition(const View& v, uint32_t slot) { return v.base + kRingPositions + 4 * size_t(slot); }

// A buffer's bytes written, clamped to the block size.
inline uint32_t BytesWritten(const View& v, uint32_t i) {
  const uint32_t n = Load(Buffer(v, i) + kBufBytesWritten);
  return n > kBlockBytes ? kBlockBytes : n;
}
inline uint32_t BufferBlock(const View& v, uint32_t i) { return Load(Buffer(v, i) + kBufBlock); }
inline uint32_t WritingBlock(const View& v) { return Load(v.base + kWritingBlock); }
// Written size of the tape file: low word, and the block index's high part as the high word.
inline uint64_t WrittenSize(const View& v) {
  return uint64_t(WritingBlock(v) / 65536u) << 32 | Load(v.base + kWrittenLow);
}
// Payload bytes a buffer holds for its block (a count in the check word counts as the payload).
inline uint32_t Payload(uint32_t bytesWritten) { return bytesWritten > kPayloadBytes ? kPayloadBytes : bytesWritten; }

// The header's tape path, copied with a bound; false when it does not fit `n` bytes with its
// terminator (or is empty).
bool CopyTapePath(const View& v, char* out, size_t n);
// The header's base name, bounded; false when it has no terminator in its 24 bytes.
bool CopyBaseName(const View& v, char out[kBaseNameBytes]);

// Ring operations of reader slot `slot`.
// The buffer holding `block`, probing in ring order after `after` (-1 to start at 0); -1 none.
int FindBlock(const View& v, uint32_t block, int after);
// True when some buffer holds a block newer than `block` (so the ring no longer has it).
bool OlderThanRing(const View& v, uint32_t block);
// Takes buffer i's spin lock, pins it and checks that it still holds `block`, is not recycled and
// holds at least `offset` bytes; records the slot's ring position. False (nothing pinned) when the
// lock is not had in kSpinTries tries or the check fails.
bool Pin(const View& v, uint32_t i, uint32_t block, uint32_t offset, uint32_t slot);
// Still valid for the pinned reader: the same block, not recycled, not fewer bytes than taken.
bool StillHolds(const View& v, uint32_t i, uint32_t block, uint32_t taken);
void Unpin(const View& v, uint32_t i, uint32_t slot);
// Gives back a slot's words (under the maintenance mutex): its pin and its pending request.
void ReleaseSlotWords(const View& v, uint32_t slot);

}  // namespace qvwc
