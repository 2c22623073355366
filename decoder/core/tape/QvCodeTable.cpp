// Adaptive code tables: definitions, the decoding of a value with its escapes, and the model's
// adaptations (rank moves, overflow moves, literal inserts, k adaptation, sign modes, width and
// overflow changes, inline redefinitions).
#include "decoder/core/tape/QvCodeTable.h"

#include "decoder/core/tape/QvCodeTableModel.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Bounded MSB-first bit reader. Bytes are never touched at or past endByte: ceil(limit / 8), or
// the readable end of the buffer when one is given behind it. Bits between the limit and endByte
// are seen by the window but rejected by every read: a code that needs one of them fails the
// same way whatever they hold.
struct Bits {
  const uint8_t* d;
  uint32_t pos;
  uint32_t limit;
  uint32_t endByte;

  Bits(const uint8_t* bytes, uint32_t position, uint32_t limitBits, uint32_t readableBytes = 0)
      : d(bytes), pos(position), limit(limitBits), endByte(uint32_t((uint64_t(limitBits) + 7) / 8)) {
    if (readableBytes > endByte) endByte = readableBytes;
  }

  // At least 57 bits from pos on, in the top of the word; bits past the buffer read as 0.
  uint64_t Window() const {
    const uint32_t b = pos >> 3;
    uint64_t w;
    if (uint64_t(b) + 8 <= endByte) {
      w = CodeTableLoadBe64(d + b);
    } else {
      w = 0;
      for (uint32_t i = 0; i < 8; ++i) {
        w <<= 8;
        if (uint64_t(b) + i < endByte) w |= d[b + i];
      }
    }
    return w << (pos & 7);
  }

  bool Fail() {
    pos = limit > pos ? limit : pos;
    return false;
  }

  // n <= 32 bits.
  bool Read(unsigned n, uint32_t* v) {
    if (n == 0) {
      *v = 0;
      return true;
    }
    if (uint64_t(pos) + n > limit) return Fail();
    *v = uint32_t(Window() >> (64 - n));
    pos += n;
    return true;
  }

  bool Bit(uint32_t* v) {
    if (pos >= limit) return Fail();
    *v = uint32_t(Window() >> 63);
    pos += 1;
    return true;
  }

  // Leading ones at pos (the window counts at least 57 of them exactly).
  unsigned Ones() const {
    const uint64_t inv = ~Window();
    return inv == 0 ? 64u : unsigned(__builtin_clzll(inv));
  }

  // G(k), k <= 32.
  bool Gamma(unsigned k, uint32_t* v) {
    const unsigned m = Ones();
    if (m == 0) {
      if (uint64_t(pos) + 1 + k > limit) return Fail();
      pos += 1;
      return Read(k, v);
    }
    if (k + m - 1 > 31) return Fail();  // the value would not fit 32 bits
    if (uint64_t(pos) + m + 1 > limit) return Fail();
    pos += m + 1;
    uint32_t b;
    if (!Read(k + m - 1, &b)) return false;
    *v = (uint32_t(1) << (k + m - 1)) + b;
    return true;
  }

  // EG6: a 0 and 6 bits, or m ones, a 0 and 6 + m bits b for 64 * (2^m - 1) + b; m <= 25 keeps
  // the value within 32 bits.
  bool EG6(uint32_t* v) {
    const unsigned m = Ones();
    if (m > 25) return Fail();
    if (uint64_t(pos) + m + 1 > limit) return Fail();
    pos += m + 1;
    uint32_t b;
    if (!Read(6 + m, &b)) return false;
    *v = uint32_t(64 * ((uint64_t(1) << m) - 1) + b);
    return true;
  }
};

inline void Report(CodeTable* t, uint32_t event) {
  if (t->failure) t->failure(t, event);
}

// Marks the table as having no model.
void DropModel(CodeTable* t) {
  FreeCodeTableSymbols(t);
  t->capacity = 0;
  t->repeat = 0;
  t->rankedFill = 0;
  t->overflowFill = 0;
  t->bound = 0;
}

// Duplicate test of the wider width change: is x among the entries in use (0 .. used - 1)? A
// small list is searched directly; a large one goes through an open-addressing set of the values
// in use, which gives the same answers without the quadratic cost.
class InUseSet {
 public:
  InUseSet(const uint32_t* list, uint32_t used, uint32_t scan) : list_(list) {
    if (uint64_t(used + scan) * used < 65536) return;  // small: plain search
    uint32_t size = 64;
    while (size < 2 * (used + scan)) size <<= 1;
    slots_ = new (std::nothrow) uint32_t[size];
    if (!slots_) return;  // falls back to the plain search
    std::memset(slots_, 0, size_t(size) * sizeof(uint32_t));
    mask_ = size - 1;
    for (uint32_t i = 0; i < used; ++i) Add(list[i]);
  }
  ~InUseSet() { delete[] slots_; }
  InUseSet(const InUseSet&) = delete;
  InUseSet& operator=(const InUseSet&) = delete;

  bool Has(uint32_t x, uint32_t used) const {
    if (!slots_) {
      for (uint32_t i = 0; i < used; ++i)
        if (list_[i] == x) return true;
      return false;
    }
    if (x == 0) return hasZero_;
    for (uint32_t h = Hash(x);; h = (h + 1) & mask_) {
      if (slots_[h] == x) return true;
      if (slots_[h] == 0) return false;
    }
  }
  void Add(uint32_t x) {
    if (!slots_) return;
    if (x == 0) {
      hasZero_ = true;
      return;
    }
    for (uint32_t h = Hash(x);; h = (h + 1) & mask_) {
      if (slots_[h] == x) return;
      if (slots_[h] == 0) {
        slots_[h] = x;
        return;
      }
    }
  }

 private:
  uint32_t Hash(uint32_t x) const { return (x * 0x9E3779B1u) >> 7 & mask_; }
  const uint32_t* list_;
  uint32_t* slots_ = nullptr;
  uint32_t mask_ = 0;
  bool hasZero_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Code readers

bool CodeReadGamma(const uint8_t* bytes, uint32_t* position, uint32_t limitBits, unsigned k, uint32_t* value) {
  Bits b(bytes, *position, limitBits);
  *value = 0;
  const bool ok = k <= 32 ? b.Gamma(k, value) : b.Fail();
  if (!ok) *value = 0;
  *position = b.pos;
  return ok;
}

bool CodeReadEG6(const uint8_t* bytes, uint32_t* position, uint32_t limitBits, uint32_t* value) {
  Bits b(bytes, *position, limitBits);
  *value = 0;
  const bool ok = b.EG6(value);
  if (!ok) *value = 0;
  *position = b.pos;
  return ok;
}

bool CodeReadBits(const uint8_t* bytes, uint32_t* position, uint32_t limitBits, unsigned n, uint32_t* value) {
  Bits b(bytes, *position, limitBits);
  *value = 0;
  const bool ok = n <= 32 ? b.Read(n, value) : b.Fail();
  if (!ok) *value = 0;
  *position = b.pos;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Table life

void InitCodeTable(CodeTable* table) {
  static_assert(offsetof(CodeTable, failure) + sizeof(void*) == sizeof(CodeTable), "the callback is the last field");
  std::memset(static_cast<void*>(table), 0, offsetof(CodeTable, failure));
}

bool AllocCodeTableSymbols(CodeTable* table, uint32_t n) {
  if (table->symbols && (table->reuse & 1) && table->capacity >= n && n > 0) {
    std::memset(table->symbols, 0, size_t(table->capacity) * sizeof(uint32_t));
    table->capacity = uint16_t(n);
    return true;
  }
  FreeCodeTableSymbols(table);
  table->capacity = 0;
  if (n == 0 || n > kCodeTableMaxEntries) return false;
  table->symbols = new (std::nothrow) uint32_t[n]();
  if (!table->symbols) return false;
  table->capacity = uint16_t(n);
  return true;
}

void FreeCodeTableSymbols(CodeTable* table) {
  delete[] table->symbols;
  table->symbols = nullptr;
}

// Grows the list to n entries, keeping its values and zeroing the rest.
bool GrowCodeTableSymbols(CodeTable* t, uint32_t n) {
  if (n <= t->capacity) return true;
  if (n > kCodeTableMaxEntries) return false;
  uint32_t* list = new (std::nothrow) uint32_t[n]();
  if (!list) return false;
  if (t->symbols) {
    std::memcpy(list, t->symbols, size_t(t->capacity) * sizeof(uint32_t));
    delete[] t->symbols;
  }
  t->symbols = list;
  t->capacity = uint16_t(n);
  return true;
}

bool ResetCodeTable(CodeTable* table, uint32_t capacity) {
  if (table->W > kCodeTableMaxWidth || ((uint32_t(1) << table->W) - 1) + table->E > kCodeTableMaxEntries) {
    DropModel(table);
    Report(table, kCodeTableEventDefinition);
    return false;
  }
  const uint32_t R = (uint32_t(1) << table->W) - 1;
  if (capacity < R + table->E) capacity = R + table->E;
  if (capacity == 0) capacity = 1;
  if (!AllocCodeTableSymbols(table, capacity)) {
    DropModel(table);
    Report(table, kCodeTableEventMemory);
    return false;
  }
  table->repeat = 0;
  table->signMode = 0;
  table->kCounter = 0;
  table->rankedFill = 1;
  table->overflowFill = 0;
  table->R = uint16_t(R);
  table->bound = uint16_t(R + table->E);
  return true;
}

bool LoadCodeTable(CodeTable* table, const uint8_t* bytes, uint32_t* position, uint32_t limitBits,
                   CodeTableFailure callback) {
  if (callback) table->failure = callback;
  Bits b(bytes, *position, limitBits);
  uint32_t P = 0, W = 0, cap = 0, E = 0, k = 7;
  bool ok = b.EG6(&P) && b.EG6(&W) && b.EG6(&cap) && b.EG6(&E);
  if (ok && P >= 4) ok = b.EG6(&k);
  // Further parameters are skipped; each takes at least 7 bits, so the count is bounded by the
  // bits that are left.
  for (uint32_t i = 4; ok && i < P; ++i) {
    uint32_t ignored;
    ok = b.EG6(&ignored);
  }
  *position = b.pos;
  if (!ok) {
    DropModel(table);
    Report(table, kCodeTableEventOverrun);
    return false;
  }
  // Every size must fit its field and the list must hold R + E entries; k must keep its
  // adaptation shift and the literal codes within 32 bits.
  const bool fits = P <= 255 && W <= kCodeTableMaxWidth && cap <= kCodeTableMaxEntries && E <= kCodeTableMaxEntries &&
                    k >= 1 && k <= 31 && ((uint32_t(1) << W) - 1) + E <= kCodeTableMaxEntries;
  if (!fits) {
    DropModel(table);
    Report(table, kCodeTableEventDefinition);
    return false;
  }
  table->P = uint8_t(P);
  table->W = uint8_t(W);
  table->E = uint16_t(E);
  table->k = uint8_t(k);
  return ResetCodeTable(table, cap);
}

bool CopyCodeTable(CodeTable* table, const CodeTable* source) {
  if (table == source) return true;
  table->repeat = source->repeat;
  table->W = source->W;
  table->k = source->k;
  table->kCounter = source->kCounter;
  table->rankedFill = source->rankedFill;
  table->overflowFill = source->overflowFill;
  table->R = source->R;
  table->E = source->E;
  table->bound = source->bound;
  table->signMode = source->signMode;
  table->P = source->P;
  table->reuse = source->reuse;
  if (!source->symbols) {
    DropModel(table);
    return true;
  }
  if (!AllocCodeTableSymbols(table, source->capacity)) {
    DropModel(table);
    return false;
  }
  return true;
}

bool CopyCodeTableWithCallback(CodeTable* table, const CodeTable* source) {
  table->failure = source->failure;
  return CopyCodeTable(table, source);
}

// ---------------------------------------------------------------------------------------------
// Width change

bool ResizeCodeTable(CodeTable* t, uint32_t newWidth) {
  if (!t->symbols || newWidth < 1 || newWidth > kCodeTableMaxWidth) return false;
  const uint32_t R2 = (uint32_t(1) << newWidth) - 1;
  const uint32_t E = t->E;
  if (R2 + E > kCodeTableMaxEntries) return false;
  if (!GrowCodeTableSymbols(t, R2 + E)) return false;
  uint32_t* s = t->symbols;
  if (newWidth <= t->W) {
    // Narrower: ranked entries beyond the new ranked part become overflow entries (they already
    // sit right before the old overflow part), and the overflow part is cut to E.
    if (R2 < t->rankedFill) {
      t->overflowFill = uint16_t(t->overflowFill + (t->rankedFill - R2));
      t->rankedFill = uint16_t(R2);
    }
    if (t->overflowFill > E) t->overflowFill = uint16_t(E);
  } else {
    // Wider: values beyond the part in use (dropped by earlier inserts or narrower changes) are
    // taken back into it, in list order, unless they are 0 or repeat a value already in use
    // (then they are cleared). A value taken back leaves 0 at its old place.
    uint32_t used = uint32_t(t->rankedFill) + t->overflowFill;
    const uint32_t oldBound = t->bound;
    const uint32_t target = R2 + E;
    uint32_t i = used;
    {
      InUseSet inUse(s, used, oldBound > used ? oldBound - used : 0);
      for (; i < oldBound && used < target; ++i) {
        const uint32_t x = s[i];
        if (x == 0) continue;
        if (inUse.Has(x, used)) {
          s[i] = 0;
          continue;
        }
        if (i != used) {
          s[used] = x;
          s[i] = 0;
        }
        inUse.Add(x);
        ++used;
      }
    }
    t->rankedFill = uint16_t(used < R2 ? used : R2);
    t->overflowFill = uint16_t(used - t->rankedFill);
    if (i >= oldBound) t->bound = uint16_t(target);
  }
  t->W = uint8_t(newWidth);
  t->R = uint16_t(R2);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Decoding

// An escape and what follows it (a literal of either type, or an overflow access) read from one
// 64-bit window: the common reads that leave the inline path. w holds the bits from pos on, at
// least kEscapeWindow of them the buffer's, and starts with an escape (W bits, all ones). Declines
// (false, nothing changed) whenever the code is not one of those, does not end within the
// window's first kEscapeWindow bits and the limit, or would report an event; the full reader then
// takes the same bits. What it does with the table is what the full reader does for the same code.
bool DecodeEscapeWord(CodeTable* t, uint64_t w, uint32_t pos, uint32_t limitBits, uint32_t* position,
                      uint32_t* out) {
  constexpr unsigned kWindow = kEscapeWindow;
  const unsigned W = t->W;
  unsigned used = W + 1;  // the escape and its type bit
  const bool typeA = ((w << W) >> 63) == 0;
  // Reads n <= 32 bits at `used` (the caller checked used + n <= kWindow).
  const auto bitsAt = [w](unsigned at, unsigned n) -> uint32_t {
    return n == 0 ? 0u : uint32_t((w << at) >> (64 - n));
  };
  // G(k) at `used`: false when it would not fit 32 bits or not end within the window.
  const auto gamma = [&](unsigned k, uint32_t* v) {
    const uint64_t rest = w << used;  // used <= kWindow, so bits below it are zero
    const unsigned m = unsigned(__builtin_clzll(~rest));
    if (m == 0) {
      if (used + 1 + k > kWindow) return false;
      *v = bitsAt(used + 1, k);
      used += 1 + k;
      return true;
    }
    if (k + m - 1 > 31 || used + 2 * m + k > kWindow) return false;
    *v = (uint32_t(1) << (k + m - 1)) + bitsAt(used + m + 1, k + m - 1);
    used += 2 * m + k;
    return true;
  };
  const unsigned k = t->k;
  if (k == 0 || k > 31) return false;
  uint32_t v;
  if (typeA) {
    if (!gamma(k, &v)) return false;
    const uint32_t mode = t->signMode;
    const bool signBit = mode != 0 && mode < 16 && v != 0;
    if (used + signBit > kWindow || uint64_t(pos) + used + signBit > limitBits) return false;
    CodeTableAdaptK(t, v);
    if (mode != 0 && v != 0) {
      if (mode >= 16) {
        v = 0u - v;
      } else if (bitsAt(used, 1)) {
        v = 0u - v;
        t->signMode = uint8_t(mode < 8 ? 8 : mode + 1);
      } else {
        t->signMode = uint8_t(mode > 8 ? 8 : mode - 1);
      }
      used += signBit;
    }
    CodeTableInsert(t, v);
    *position = pos + used;
    *out = v;
    return true;
  }
  uint32_t e;
  if (!gamma(0, &e)) return false;
  const uint32_t E = t->E;
  if (e < E) {
    if (uint64_t(pos) + used > limitBits) return false;
    *out = CodeTableTakeOverflow(t, e);
    *position = pos + used;
    return true;
  }
  // A type B literal, unless the sign mode would report it.
  if (e != E || (t->signMode != 0 && t->signMode < 16)) return false;
  if (!gamma(k, &v) || uint64_t(pos) + used > limitBits) return false;
  CodeTableAdaptK(t, v);
  if (t->signMode == 0) v = 0u - v;
  t->signMode = 8;
  CodeTableInsert(t, v);
  *position = pos + used;
  *out = v;
  return true;
}

// Every read that the fast path of DecodeSymbolIn does not take: escapes the one-load reader
// declined, literals and overflow hits near the end of the bits, width changes, redefinitions and
// tables without a model. Every code is read step by step here.
uint32_t DecodeSymbolSlow(CodeTable* t, const uint8_t* bytes, uint32_t* position, uint32_t limitBits,
                          uint32_t readableBytes) {
  if (!t->symbols) {
    Report(t, kCodeTableEventNoModel);
    return 0;
  }
  Bits b(bytes, *position, limitBits, readableBytes);
  uint32_t v = 0;
  bool afterResize = false;

  if (t->repeat) {
    uint32_t bit;
    if (!b.Bit(&bit)) goto overrun;
    if (bit == 0) {
      *position = b.pos;
      return t->symbols[0];
    }
    t->repeat = 0;
  }

  for (;;) {
    // Rank index.
    uint32_t r = 0;
    if (t->W != 0) {
      const unsigned W = t->W;
      if (uint64_t(b.pos) + W > b.limit) goto overrun;
      r = uint32_t(b.Window() >> (64 - W));
      b.pos += W;
    }
    if (r == 0) {
      // Index 0 right after a width change is not a valid code; the front value is returned
      // and the read counts as an ordinary index-0 read.
      if (afterResize) Report(t, kCodeTableEventZeroAfterResize);
      if (t->W > 1) t->repeat = 1;
      *position = b.pos;
      return t->symbols[0];
    }
    uint32_t* s = t->symbols;
    if (r < t->R) {
      // A used value moves one step toward the front.
      const uint32_t x = s[r];
      s[r] = s[r - 1];
      s[r - 1] = x;
      *position = b.pos;
      return x;
    }

    // Escape.
    uint32_t bit;
    if (!b.Bit(&bit)) goto overrun;
    if (bit == 0) {
      // Type A literal.
      if (!b.Gamma(t->k, &v)) goto overrun;
      CodeTableAdaptK(t, v);
      const uint32_t mode = t->signMode;
      if (mode != 0 && v != 0) {
        if (mode >= 16) {
          v = 0u - v;
        } else {
          uint32_t sign;
          if (!b.Bit(&sign)) goto overrun;
          if (sign) {
            v = 0u - v;
            t->signMode = uint8_t(mode < 8 ? 8 : mode + 1);
          } else {
            t->signMode = uint8_t(mode > 8 ? 8 : mode - 1);
          }
        }
      }
      CodeTableInsert(t, v);
      *position = b.pos;
      return v;
    }

    uint32_t e;
    if (!b.Gamma(0, &e)) goto overrun;
    const uint32_t E = t->E;
    if (e < E) {
      const uint32_t x = CodeTableTakeOverflow(t, e);
      *position = b.pos;
      return x;
    }
    if (e == E) {
      // Type B literal: negative in sign mode 0; a sign-bit mode does not expect one.
      if (!b.Gamma(t->k, &v)) goto overrun;
      CodeTableAdaptK(t, v);
      if (t->signMode == 0) {
        v = 0u - v;
      } else if (t->signMode < 16) {
        Report(t, kCodeTableEventSignedB);
      }
      t->signMode = 8;
      CodeTableInsert(t, v);
      *position = b.pos;
      return v;
    }
    if (e == E + 3) {
      // Inline redefinition: the list is reset, the callback stays.
      uint32_t p = b.pos;
      if (!LoadCodeTable(t, bytes, &p, limitBits, nullptr)) {
        *position = p;
        return 0;
      }
      b.pos = p;
      afterResize = false;
      continue;
    }
    // Width change (E + 1, E + 4 and above), or width and overflow change (E + 2).
    uint32_t w4;
    if (!b.Read(4, &w4)) goto overrun;
    const uint32_t newWidth = w4 + 1;
    if (!ResizeCodeTable(t, newWidth)) {
      *position = b.pos;
      const bool tooLarge = ((uint32_t(1) << newWidth) - 1) + t->E > kCodeTableMaxEntries;
      Report(t, tooLarge ? kCodeTableEventResize : kCodeTableEventMemory);
      return 0;
    }
    if (e == E + 2) {
      uint32_t newE;
      if (!b.Gamma(3, &newE)) goto overrun;
      // The fills and the bound stay; the list grows when R + E no longer fits it.
      if (newE > kCodeTableMaxEntries || uint32_t(t->R) + newE > kCodeTableMaxEntries) {
        *position = b.pos;
        Report(t, kCodeTableEventResize);
        return 0;
      }
      if (!GrowCodeTableSymbols(t, uint32_t(t->R) + newE)) {
        *position = b.pos;
        Report(t, kCodeTableEventMemory);
        return 0;
      }
      t->E = uint16_t(newE);
    }
    afterResize = true;
  }

overrun:
  b.Fail();
  *position = b.pos;
  Report(t, kCodeTableEventOverrun);
  return 0;
}
