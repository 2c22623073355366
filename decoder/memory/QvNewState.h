// Heap state image: the heap object and every committed block of its range, each block
// compressed with the LZ block codec, behind a caller's header. Loading maps a new range
// (preferably at the saved address), decompresses every block back to its offset and moves the
// heap's own pointers by the address difference; the caller moves its own records by the same
// difference (the returned delta).
//
// Image layout (little-endian; H = the caller's header length):
//   0        H    the caller's header
//   H        4    heap version (packed, 0x04010001)
//   H + 4    4    size of the heap object image: 264
//   H + 8    8    caller value (the address of the caller's root object inside the heap)
//   H + 16   264  the QvNew object (its pointers as saved; the class identity and the two
//                 printers are written as 0: code addresses mean nothing in another process)
//   H + 280  ...  one record per block: the 4-byte commit entry; when its kind is not 0, a u32
//                 length L and L bytes of LZ data that decompress to exactly one granule
//
// The loader treats the image as untrusted: every size, count, entry, length and pointer is
// checked before it is used, and a refused image leaves the heap as it was (no range).
#pragma once

#include <cstdint>

#include "decoder/memory/QvNew.h"

inline constexpr uint32_t QvNEW_IMAGE_VERSION = 0x04010001u;
inline constexpr uint32_t QvNEW_OBJECT_IMAGE_SIZE = 264;
inline constexpr uint32_t QvNEW_IMAGE_PREFIX = 16 + QvNEW_OBJECT_IMAGE_SIZE;  // behind the header

// Why a load was refused (the last refusal of the calling thread, for tests and diagnostics).
enum QvNewLoadError : int {
  QvNEW_LOAD_OK = 0,
  QvNEW_LOAD_HAS_RANGE,    // the heap already has a range
  QvNEW_LOAD_OPEN,         // the file cannot be opened, read or mapped
  QvNEW_LOAD_OLD_VERSION,  // heap version before 4.1.1
  QvNEW_LOAD_FORMAT,       // sizes, counts, entries, lengths or pointers do not hold
  QvNEW_LOAD_RESERVE,      // no range could be reserved
  QvNEW_LOAD_BLOCK,        // a block does not decompress to exactly one granule
  QvNEW_LOAD_NO_VALUE,     // the caller value is 0
};
QvNewLoadError QvNewLastLoadError();

// The pages of a loaded range that the load left as the fresh range gave them, all zero and
// never touched: free blocks, granules of zeros and the pages of zeros inside the others (the heap's
// own arrays never count). Whoever walks the loaded records can pass over a record lying wholly in
// such pages (nothing in it to move or check) without touching, and so faulting in, its pages. A
// non-zero write into a page after the load must be reported through Written.
class QvNewBlankPages {
 public:
  QvNewBlankPages() = default;
  QvNewBlankPages(const QvNewBlankPages&) = delete;
  QvNewBlankPages& operator=(const QvNewBlankPages&) = delete;
  ~QvNewBlankPages();

  // Every page of the range blank; false (and no map) when the map cannot be allocated.
  bool Start(const uint8_t* start, uint64_t size, uint64_t pageSize);
  void Drop();
  // Marks the pages of [p, p + n) (inside the range) as written. Inline: the relocator calls it,
  // and builds whose heap has no state unit (the 32-bit Windows DLL) never have a map.
  void Mark(const void* p, uint64_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (bits_ == nullptr || n == 0 || a < start_ || a - start_ >= size_) return;
    if (n > size_ - (a - start_)) n = size_ - (a - start_);
    const uint64_t first = (a - start_) >> shift_, last = (a - start_ + n - 1) >> shift_;
    for (uint64_t i = first; i <= last; ++i) bits_[i >> 6] &= ~(uint64_t{1} << (i & 63));
  }
  void Written(const void* p) { Mark(p, 1); }
  uint64_t PageSize() const { return uint64_t{1} << shift_; }
  // True when every byte of [p, p + n) lies in a blank page of the range (false without a map).
  bool Holds(const void* p, uint64_t n) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (bits_ == nullptr || n == 0 || a < start_ || a - start_ >= size_ || n > size_ - (a - start_)) return false;
    const uint64_t first = (a - start_) >> shift_, last = (a - start_ + n - 1) >> shift_;
    for (uint64_t i = first; i <= last; ++i)
      if ((bits_[i >> 6] >> (i & 63) & 1) == 0) return false;
    return true;
  }

 private:
  uint64_t* bits_ = nullptr;  // bit i: page i is blank
  uintptr_t start_ = 0;
  uint64_t size_ = 0;
  uint32_t shift_ = 12;
};

struct QvNewState {
  // Makes the image in the heap's state image buffer (mapped outside the range, sized for the
  // worst case: every committed block stored). Returns the buffer, or null when it cannot be
  // mapped ("Error allocating memory for save core operation, error = %d").
  static uint8_t* SaveStateImage(QvNew* h, uint64_t value, uint64_t* outLength, const uint8_t* header,
                                 uint32_t headerLength);

  // Loads the image of a file whose first headerLength bytes are the caller's header into a heap
  // that has its defaults and no range. wanted: the preferred range start (0: the saved one).
  // Returns the caller value moved by the delta, or null. *fileLength and *delta are set on
  // success (0 otherwise).
  static void* LoadStateFile(QvNew* h, const char* path, uint32_t headerLength, uint64_t* fileLength, int64_t* delta,
                             uint64_t wanted, QvNewMessagePrinter printer, QvNewErrorPrinter errorPrinter);
  // The same for an image in memory (the bytes after the caller's header, `length` of them).
  // blank: when given, filled with the pages the load left blank (dropped when the load fails or
  // the map cannot be had; the load does not depend on it).
  static void* LoadStateImage(QvNew* h, const uint8_t* image, uint64_t length, int64_t* delta, uint64_t wanted,
                              QvNewMessagePrinter printer, QvNewErrorPrinter errorPrinter,
                              QvNewBlankPages* blank = nullptr);
  // Loads the object image (size bytes at obj; avail bytes from obj to the image's end) and the
  // block records behind it. Returns the new range start, or null.
  static uint8_t* LoadImageBlocks(QvNew* h, const uint8_t* obj, uint32_t size, uint64_t avail, int64_t* delta,
                                  uint64_t wanted, QvNewBlankPages* blank = nullptr);
  // Moves the heap's own pointers (pool records, free lists, size-class tables) by d.
  static void RelocateImage(QvNew* h, int64_t d);

  // Makes an image and writes it whole to path (created, truncated, mode 0600). True when all of
  // it was written; a partial file is removed.
  static bool WriteStateFile(QvNew* h, const char* path, uint64_t value, const uint8_t* header, uint32_t headerLength);
  // Writes every block of the range, committed or not, raw and in order.
  static bool WriteRangeFile(QvNew* h, const char* path);
};
