// Adaptive code tables: the model through which every field of a control frame or a channel
// message is read. A table keeps a short list of recent values addressed by a rank index of W
// bits (index 2^W - 1 is the escape), an overflow part of E older values reached through the
// escape, literal values in the gamma code G(k) with an adapting k, and escapes that change the
// index width, the overflow size or the whole model while the data runs.
//
// Bits are read most significant first (bit i of a byte run is bit 7 - i % 8 of byte i / 8).
// Every read is bounded by a bit limit: a code that runs past it, a definition whose sizes do not
// fit, or a list that cannot be allocated is reported through the table's failure callback and
// never leads to a read or write outside the buffers.
//
// Portable code: fixed-width types only, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct CodeTable;
struct EncoderStats;

// Failure callback: (table, event). The decoder's tables raise decoder error 12 with the two
// values from here and do not come back; when a callback does return, decoding goes on as the
// event describes.
typedef void (*CodeTableFailure)(CodeTable* table, uint32_t event);

// Failure events.
enum : uint32_t {
  // A type B literal while the sign mode is 1 to 15 (the value is kept positive).
  kCodeTableEventSignedB = 0,
  // A definition that cannot be used: an index width above 16, k of 0 or above 31, a value too
  // wide for its field, or R + E above 65,535. The table is left without a model.
  kCodeTableEventDefinition = 1,
  // A width or overflow change that cannot be used (R + E above 65,535); the model is unchanged
  // and the value read is 0.
  kCodeTableEventResize = 2,
  // An index of 0 read right after a width change (the front value is returned).
  kCodeTableEventZeroAfterResize = 3,
  // A code that runs past the end of the bits, or a gamma code whose value does not fit 32
  // bits; the position is left at the limit and the value read is 0.
  kCodeTableEventOverrun = 4,
  // The symbol list could not be allocated; the table is left without a model.
  kCodeTableEventMemory = 5,
  // A value read from a table that has no model (never defined, or its definition failed).
  kCodeTableEventNoModel = 6,
};

// Largest list the tables accept: R + E and the capacity stay within 16 bits.
constexpr uint32_t kCodeTableMaxEntries = 65535;
constexpr uint32_t kCodeTableMaxWidth = 16;

struct CodeTable {
  uint32_t* symbols;      // capacity entries: [0] front, [1, R) ranked, [R, R + E) overflow
  uint8_t repeat;         // set after an index-0 read when W > 1: the next value starts with a bit
  uint8_t W;              // index width; R = 2^W - 1, index R is the escape
  uint8_t k;              // gamma parameter of literals, 1 to 31
  uint8_t kCounter;       // hysteresis of the adaptation of k
  uint16_t rankedFill;    // ranked entries in use (1 after a reset: entry 0)
  uint16_t overflowFill;  // overflow entries in use
  uint16_t R;             // ranked slots
  uint16_t E;             // overflow slots
  uint16_t bound;         // list entries that hold valid values
  uint16_t capacity;      // entries allocated
  uint8_t signMode;       // 0, 1 to 15 (literals carry a sign bit), 16 (literals are negative)
  uint8_t P;              // parameter count of the definition
  uint16_t reuse;         // bit 0: a reset keeps a list that is large enough
  // The last field is a reading table's failure callback, or a writing table's statistics
  // (QvCodeEncoder.h). A table is one or the other for its whole life: none of the reading
  // functions below is given a writing table, except those that never report (ResizeCodeTable,
  // the copies).
  union {
    CodeTableFailure failure;
    EncoderStats* stats;
  };
};

// Clears every field except the failure callback (or statistics). The table has no model until
// it is loaded.
void InitCodeTable(CodeTable* table);

// Reads a definition at *position (advancing it; bits up to limitBits are readable) and resets
// the table to it. Each value is EG6-coded: P, W, capacity, E, then k when P >= 4 (k = 7
// otherwise), then P - 4 further values that are skipped. A capacity below R + E is raised to
// R + E. A non-null callback replaces the table's. Returns false after reporting event 1, 4 or
// 5; the table then has no model.
bool LoadCodeTable(CodeTable* table, const uint8_t* bytes, uint32_t* position, uint32_t limitBits,
                   CodeTableFailure callback);

// A zeroed list of `capacity` entries (at least 1), repeat flag 0, sign mode 0, k counter 0,
// ranked fill 1, overflow fill 0, R = 2^W - 1, bound = R + E. W and E must already fit
// (R + E <= capacity); returns false (after event 5) when the list cannot be allocated.
bool ResetCodeTable(CodeTable* table, uint32_t capacity);

// A zeroed list of n entries: the old list is kept (and zeroed) when the reuse flag is set and
// it is large enough, otherwise replaced. Returns false when n is 0 or above 65,535 or the
// allocation fails (no event; the table keeps no list then).
bool AllocCodeTableSymbols(CodeTable* table, uint32_t n);
void FreeCodeTableSymbols(CodeTable* table);

// Reads one value at *position (advancing it). Negative values come back in two's complement.
// readableBytes: bytes[0, readableBytes) may be loaded (at least the bytes that hold the
// limitBits; more when the buffer goes on behind the limit, as a frame's payload does within its
// block). Bytes past the limit are only looked at, never decoded: the value, the position and
// the events are the same for every readableBytes.
inline uint32_t DecodeSymbolIn(CodeTable* table, const uint8_t* bytes, uint32_t* position, uint32_t limitBits,
                               uint32_t readableBytes);
inline uint32_t DecodeSymbol(CodeTable* table, const uint8_t* bytes, uint32_t* position, uint32_t limitBits) {
  return DecodeSymbolIn(table, bytes, position, limitBits, uint32_t((uint64_t(limitBits) + 7) / 8));
}

// Width change to newWidth (1 to 16), growing the list when R' + E exceeds the capacity.
// Returns false (no change, no event) when newWidth is out of range, R' + E exceeds 65,535
// or the list cannot be grown.
bool ResizeCodeTable(CodeTable* table, uint32_t newWidth);

// Copies the model (not the list's values) of source: the table gets a zeroed list of the
// source's capacity. The WithCallback form also takes the source's callback. The AndStats form is
// for writing tables (QvCodeEncoder.h): it also copies the source's statistics into the table's
// own, or resets the table's own when the source has none; a table without statistics gets only
// the model.
bool CopyCodeTable(CodeTable* table, const CodeTable* source);
bool CopyCodeTableWithCallback(CodeTable* table, const CodeTable* source);
bool CopyCodeTableAndStats(CodeTable* table, const CodeTable* source);

// Code readers over the same bounded bits, for the frame content decoders. Each returns false
// (position at the limit) when the code runs past limitBits or its value does not fit 32 bits.
// G(k), k <= 32: a 0 and k bits, or m ones, a 0 and k + m - 1 bits b for 2^(k+m-1) + b.
bool CodeReadGamma(const uint8_t* bytes, uint32_t* position, uint32_t limitBits, unsigned k, uint32_t* value);
// EG6: a 0 and 6 bits, or m ones, a 0 and 6 + m bits b for 64 * (2^m - 1) + b.
bool CodeReadEG6(const uint8_t* bytes, uint32_t* position, uint32_t limitBits, uint32_t* value);
// n <= 32 plain bits.
bool CodeReadBits(const uint8_t* bytes, uint32_t* position, uint32_t limitBits, unsigned n, uint32_t* value);

// ---------------------------------------------------------------------------------------------
// The decoding of one value, inline: the common codes are read here, everything else by
// DecodeSymbolSlow.

// Every read that the fast path below does not take: escapes it declined, width changes,
// redefinitions, reads near the end of the readable bytes and tables without a model. Every code
// is read step by step, without the shortcuts of the fast path; it gives the values, positions,
// events and tables those shortcuts give (the tests compare the two).
uint32_t DecodeSymbolSlow(CodeTable* table, const uint8_t* bytes, uint32_t* position, uint32_t limitBits,
                          uint32_t readableBytes);

// An escape with the literal or overflow access behind it, read from w (the bits from pos on,
// starting with the escape; at least kEscapeWindow of them are the buffer's) of a table with a
// list, W of 1 or more and no repeat bit pending (as DecodeSymbolFast finds it): true with the value
// in *out and *position moved past it, or false with nothing changed, and DecodeSymbolSlow reads
// it from pos. Never reports an event.
constexpr unsigned kEscapeWindow = 56;
bool DecodeEscapeWord(CodeTable* table, uint64_t w, uint32_t pos, uint32_t limitBits, uint32_t* position,
                      uint32_t* out);

inline uint64_t CodeTableLoadBe64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// The common reads take a few instructions: a rank index of W bits that gives the front value
// (index 0) or a ranked value, which moves one step toward the front, possibly after the one bit
// of a pending repeat. Everything else goes to DecodeSymbolSlow, which also handles these same
// codes wherever the fast path declines them (it declines before it changes anything but a
// repeat bit it has taken).
// DecodeSymbolFast is that fast path: true with the value in *out, or false when the read goes
// on in DecodeSymbolSlow from *position. It never reports an event.
inline bool DecodeSymbolFast(CodeTable* t, const uint8_t* bytes, uint32_t* position, uint32_t limitBits,
                             uint32_t readableBytes, uint32_t* out) {
  uint32_t pos = *position;
  const unsigned W = t->W;
  uint32_t* s = t->symbols;
  // The 8 bytes loaded below are readable, and a repeat bit and an index of W bits end inside the
  // limit (so that the slow path would read the same code without an overrun). The load holds
  // 57 bits or more from pos on: enough for both, and 56 or more are left after a repeat bit.
  static_assert(kCodeTableMaxWidth + 1 <= 57, "one load holds a repeat bit and the widest index");
  static_assert(kEscapeWindow + 1 <= 57, "the window after a repeat bit");
  if (W == 0 || uint64_t(pos >> 3) + 8 > readableBytes || uint64_t(pos) + 1 + W > limitBits || s == nullptr)
      [[unlikely]]
    return false;
  uint64_t w = CodeTableLoadBe64(bytes + (pos >> 3)) << (pos & 7);
  if (t->repeat) {
    if ((w >> 63) == 0) {
      *position = pos + 1;
      *out = s[0];
      return true;
    }
    t->repeat = 0;  // the same as the slow path: the repeat bit is taken, the index follows
    ++pos;
    w <<= 1;
  }
  const uint32_t r = uint32_t(w >> (64 - W));
  if (r == 0) {
    if (W > 1) t->repeat = 1;
    *position = pos + W;
    *out = s[0];
    return true;
  }
  if (r < t->R) [[likely]] {
    const uint32_t x = s[r];
    s[r] = s[r - 1];
    s[r - 1] = x;
    *position = pos + W;
    *out = x;
    return true;
  }
  *position = pos;  // an escape: read here when it is a plain one, else by the slow path from its first bit
  return DecodeEscapeWord(t, w, pos, limitBits, position, out);
}

inline uint32_t DecodeSymbolIn(CodeTable* t, const uint8_t* bytes, uint32_t* position, uint32_t limitBits,
                               uint32_t readableBytes) {
  uint32_t v;
  if (DecodeSymbolFast(t, bytes, position, limitBits, readableBytes, &v)) return v;
  return DecodeSymbolSlow(t, bytes, position, limitBits, readableBytes);
}
