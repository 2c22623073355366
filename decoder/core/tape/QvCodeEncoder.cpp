// Write side of the adaptive code tables: encoding table set-up, the encoding of a value with
// every code and escape, the width review and its statistics.
//
// The common value (the front value again, or one of the first eight ranks) takes a short path
// whose every call is its last step; the rest of the search, overflow accesses, literals and the
// rare states (after a prefix, at a review, width 0, short lists) are separate functions, and one
// compare sends a value off the short path. List entries past the first four carry a one-byte
// tag of their value, so that sixteen are compared at once (a match is then checked against the
// value itself); the most frequent moves, among the first four entries, leave the tags alone.
#include "decoder/core/tape/QvCodeEncoder.h"

#include <cstring>
#include <utility>

#include "decoder/core/tape/QvCodeTableModel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Search aids

inline uint8_t TagOf(uint32_t v) { return uint8_t((v * 0x9E3779B1u) >> 24); }

// The first of entries 0 to 7 that holds v, or 8 (the list has at least 8 entries; the caller
// checks the result against its ranks).
inline uint32_t QuickFind(const uint32_t* l, uint32_t v) {
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi32(int32_t(v));
  const __m128i* p = reinterpret_cast<const __m128i*>(l);
  const unsigned hit = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p), key)))) |
                       unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 1), key)))) << 4;
  return hit ? unsigned(__builtin_ctz(hit)) : 8;
#else
  for (uint32_t i = 0; i < 8; ++i)
    if (l[i] == v) return i;
  return 8;
#endif
}

// The first position in [from, to) of the list (size entries) that holds v, or `to`.
inline uint32_t FindFirst(const uint32_t* l, uint32_t size, uint32_t from, uint32_t to, uint32_t v) {
  uint32_t i = from;
#if defined(__SSE2__)
  // Sixteen entries at a time (four compares of four), one branch for them all; lanes past `to`
  // are masked off, and the list is read only within its size.
  const __m128i key = _mm_set1_epi32(int32_t(v));
  for (; i < to && i + 16 <= size; i += 16) {
    const __m128i* p = reinterpret_cast<const __m128i*>(l + i);
    unsigned hit = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p), key)))) |
                   unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 1), key)))) << 4 |
                   unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 2), key)))) << 8 |
                   unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(p + 3), key)))) << 12;
    if (to - i < 16) hit &= (1u << (to - i)) - 1;
    if (hit) return i + unsigned(__builtin_ctz(hit));
  }
#else
  (void)size;
#endif
  for (; i < to; ++i)
    if (l[i] == v) return i;
  return to;
}

// The first position in [from, to) of the list that holds v, or `to` (from >= 4), by the tags.
inline uint32_t FindTagged(const QvCodeEncoder* e, const uint32_t* l, uint32_t from, uint32_t to, uint32_t v) {
#if defined(__SSE2__)
  const uint8_t* t = e->tags.data();
  const __m128i key = _mm_set1_epi8(char(TagOf(v)));
  for (uint32_t i = from; i < to; i += 16) {
    unsigned hit =
        unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i)), key)));
    if (to - i < 16) hit &= (1u << (to - i)) - 1;
    for (; hit != 0; hit &= hit - 1) {
      const uint32_t j = i + unsigned(__builtin_ctz(hit));
      if (l[j] == v) return j;
    }
  }
  return to;
#else
  return FindFirst(l, e->table.capacity, from, to, v);
#endif
}

// After entries at..at+count moved one place up and entry `at` was written.
void TagsShiftedUp(QvCodeEncoder* e, uint32_t at, uint32_t count) {
  uint8_t* t = e->tags.data();
  const uint32_t* l = e->table.symbols;
  if (at >= 4) {
    if (count != 0) std::memmove(t + at + 1, t + at, count);
    t[at] = TagOf(l[at]);
  } else {
    for (uint32_t j = 4; j <= at + count; ++j) t[j] = TagOf(l[j]);
  }
}

// Every tag from the list (after a load or a width change).
void RetagAll(QvCodeEncoder* e) {
  const uint32_t n = e->table.symbols ? e->table.capacity : 0;
  e->tags.assign(size_t(n) + 16, 0);
  for (uint32_t i = 4; i < n; ++i) e->tags[i] = TagOf(e->table.symbols[i]);
}

// ---------------------------------------------------------------------------------------------
// State of the search

// The short path serves a table with a model, width 1 or more and a list of 8 entries or more,
// between values.
void FlagsChanged(QvCodeEncoder* e) {
  const CodeTable& t = e->table;
  e->general = e->midValue || e->afterResize || t.symbols == nullptr || t.W == 0 || t.capacity < 8;
  e->inlineLimit = e->general ? 0 : e->reviewAt;
}

// After a change of W or R: the ranks searched (the front value alone at width 0), the ranks
// below which a hit counts as one a narrower index would also reach.
void WidthChanged(QvCodeEncoder* e) {
  const CodeTable& t = e->table;
  e->ranks = t.W == 0 ? 1 : t.R;
  e->lowRanks = t.W > 1 ? (uint32_t(1) << (t.W - 1)) - 1 : 0;
  FlagsChanged(e);
}

void SetMidValue(QvCodeEncoder* e, bool afterResize) {
  e->midValue = true;
  e->afterResize = afterResize;
  e->general = true;
  e->inlineLimit = 0;
}

void FinishValue(QvCodeEncoder* e) {
  if (e->general) {
    e->midValue = false;
    e->afterResize = false;
    FlagsChanged(e);
  }
  ++e->stats.values;
}

void ClearPeriod(EncoderStats* s) {
  s->values = s->hits = s->narrowHits = s->overflowHits = s->literals = s->literalBits = s->overflowBits = 0;
}

// Resets the model to an accepted definition; the statistics start again (their review settings
// stay).
bool LoadModel(QvCodeEncoder* e, const CodeTableDef& def) {
  CodeTable& t = e->table;
  t.P = uint8_t(def.P);
  t.W = uint8_t(def.W);
  t.E = uint16_t(def.E);
  t.k = uint8_t(def.P >= 4 ? def.k : 7);
  t.stats = nullptr;  // the reset reports a failure through this slot: none for a writing table
  const bool ok = ResetCodeTable(&t, def.capacity);
  t.stats = &e->stats;
  ResetEncoderStats(&e->stats);
  e->reviewAt = e->stats.maxWidth != 0 ? e->stats.period : ~0u;
  e->midValue = false;
  e->afterResize = false;
  RetagAll(e);
  WidthChanged(e);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Codes

// A value found at rank r < 8: it swaps with the one above it (the front value arms the repeat
// bit instead), and the period's counts move.
[[gnu::always_inline]] inline void NoteRankHit(QvCodeEncoder* e, uint32_t* l, uint32_t value, uint32_t r) {
  if (r == 0) {
    if (e->lowRanks != 0) e->table.repeat = 1;  // W > 1
  } else {
    l[r] = l[r - 1];
    l[r - 1] = value;
    if (r >= 4) {
      e->tags[r] = TagOf(l[r]);
      e->tags[r - 1] = TagOf(value);
    }
  }
  if (r < e->lowRanks) ++e->stats.narrowHits;
  ++e->stats.values;
}

[[gnu::cold]] EncodeCode Failed(QvCodeEncoder* e, uint32_t value) {
  if (e->failure) e->failure(e, value);
  return EncodeCode::Failed;
}

// Bits for one put, or two when they do not fit one word.
inline void PutJoined(QvBitWriter* w, uint64_t a, unsigned an, uint64_t b, unsigned bn) {
  if (an + bn <= 64) {
    w->Put(bn == 64 ? b : a << bn | b, an + bn);
  } else {
    w->Put(a, an);
    w->Put(b, bn);
  }
}

// Bits of G(k) for v, k at most 31 (a table's k).
inline unsigned GammaLen(uint32_t v, unsigned k) {
  if (v < (uint32_t(1) << k)) return 1 + k;
  return 2 * (31 - unsigned(__builtin_clz(v))) - k + 2;
}

// A literal's cost in bits after the escape index, and its form: type B, the magnitude written
// and the sign bit (-1: none). Forms a sign mode does not offer cost ~0u.
[[gnu::always_inline]] inline unsigned LiteralCost(const CodeTable& t, uint32_t x, EncodeLiteralForm form, bool* useB,
                                                   uint32_t* magnitude, int* signBit) {
  const unsigned k = t.k;
  const uint32_t neg = 0u - x;
  const unsigned bPrefix = 1 + GammaLen(t.E, 0);
  unsigned costA = ~0u, costB = ~0u;
  uint32_t magA = 0, magB = 0;
  int signA = -1;
  const uint32_t mode = t.signMode;
  if (mode == 0) {
    magA = x;
    costA = 1 + GammaLen(x, k);
    magB = neg;
    costB = bPrefix + GammaLen(neg, k);
  } else if (mode < 16) {
    if (x == 0) {
      magA = 0;
      costA = 1 + GammaLen(0, k);
    } else {
      const unsigned pos = 1 + GammaLen(x, k) + 1, ng = 1 + GammaLen(neg, k) + 1;
      if (pos <= ng) {
        magA = x;
        costA = pos;
        signA = 0;
      } else {
        magA = neg;
        costA = ng;
        signA = 1;
      }
    }
  } else {
    magA = neg;
    costA = 1 + GammaLen(neg, k);
    magB = x;
    costB = bPrefix + GammaLen(x, k);
  }
  bool b = false;
  if (form == EncodeLiteralForm::B) {
    b = true;
  } else if (form == EncodeLiteralForm::Cheapest) {
    b = costB < costA;
  }
  *useB = b;
  *magnitude = b ? magB : magA;
  *signBit = b ? -1 : signA;
  return b ? costB : costA;
}

// A literal enters the list (the reader's insert), with the tags it moves.
inline void InsertLiteral(QvCodeEncoder* e, uint32_t v) {
  CodeTable& t = e->table;
  const uint32_t fill = t.rankedFill;
  CodeTableInsert(&t, v);
  if (fill < t.R) {
    e->tags[fill] = TagOf(v);
  } else {
    TagsShiftedUp(e, t.R - 1, t.overflowFill);  // entries R - 1 .. R - 2 + overflow fill moved
  }
}

// The escape (after `preBits` bits `pre` that are due first), a literal, and the list's insert.
[[gnu::always_inline]] inline void WriteLiteral(QvCodeEncoder* e, QvBitWriter* w, uint64_t pre, unsigned preBits,
                                                bool typeB, uint32_t magnitude, int signBit) {
  CodeTable& t = e->table;
  uint64_t bits = pre << t.W | t.R;
  unsigned n = preBits + t.W;
  uint64_t g;
  unsigned gn = CodeGammaWord(magnitude, t.k, &g);
  unsigned after;  // bits after the escape index
  uint32_t v = magnitude;
  if (!typeB) {
    bits <<= 1;  // type A
    n += 1;
    CodeTableAdaptK(&t, magnitude);
    const uint32_t mode = t.signMode;
    if (mode != 0 && magnitude != 0) {
      if (mode >= 16) {
        v = 0u - magnitude;
      } else {
        g = g << 1 | (signBit > 0 ? 1 : 0);
        gn += 1;
        if (signBit > 0) {
          v = 0u - magnitude;
          t.signMode = uint8_t(mode < 8 ? 8 : mode + 1);
        } else {
          t.signMode = uint8_t(mode > 8 ? 8 : mode - 1);
        }
      }
    }
    after = 1 + gn;
  } else {
    uint64_t eCode;
    const unsigned en = CodeGammaWord(t.E, 0, &eCode);
    bits = bits << 1 | 1;  // then G(0) of E
    n += 1;
    if (n + en <= 64) {
      bits = bits << en | eCode;
      n += en;
    } else {
      w->Put(bits, n);
      bits = eCode;
      n = en;
    }
    CodeTableAdaptK(&t, magnitude);
    if (t.signMode == 0) v = 0u - magnitude;
    t.signMode = 8;
    after = 1 + en + gn;
  }
  PutJoined(w, bits, n, g, gn);
  InsertLiteral(e, v);
  ++e->stats.literals;
  e->stats.literalBits += after;
}

// A value that is not listed: an overflow access or a literal, whichever is shorter (ties go to
// the overflow). Kept out of line: inlined into both of its callers, its two copies cost more in
// instruction-cache misses than the call saves.
[[gnu::noinline]] EncodeCode EncodeUnlisted(QvCodeEncoder* e, QvBitWriter* w, uint32_t value, uint64_t pre,
                                            unsigned preBits) {
  CodeTable& t = e->table;
  const uint32_t W = t.W;
  if (W == 0) return Failed(e, value);  // a table of width 0 holds only its front value
  uint32_t* l = t.symbols;
  bool typeB;
  uint32_t mag;
  int sign;
  const unsigned litCost = LiteralCost(t, value, EncodeLiteralForm::Cheapest, &typeB, &mag, &sign);
  const uint32_t R = t.R, fill = t.rankedFill, end = fill + t.E;
  const uint32_t at = fill >= 4 ? FindTagged(e, l, fill, end, value) : FindFirst(l, t.capacity, fill, end, value);
  if (at < end) {
    const uint32_t x = at - fill;
    uint64_t g;
    const unsigned gn = CodeGammaWord(x, 0, &g);
    if (1 + gn <= litCost) {
      // The escape (index R), a 1, then G(0) of x: at most 1 + 16 + 1 + 32 bits.
      w->Put(((pre << W | R) << 1 | 1) << gn | g, preBits + W + 1 + gn);
      CodeTableTakeOverflow(&t, x);
      if (at >= R) TagsShiftedUp(e, R - 1, at - (R - 1));
      ++e->stats.overflowHits;
      e->stats.overflowBits += 1 + gn;
      FinishValue(e);
      return EncodeCode::Overflow;
    }
  }
  WriteLiteral(e, w, pre, preBits, typeB, mag, sign);
  FinishValue(e);
  return typeB ? EncodeCode::LiteralB : EncodeCode::LiteralA;
}

// Not among the first eight ranks the quick search r (8, or a rank past the ranks) looked at.
[[gnu::noinline]] EncodeCode EncodeFar(QvCodeEncoder* e, QvBitWriter* w, uint32_t value, uint64_t pre,
                                       unsigned preBits, uint32_t r) {
  const uint32_t ranks = e->ranks;
  uint32_t* l = e->table.symbols;
  r = r >= 8 && ranks > 8 ? FindTagged(e, l, 8, ranks, value) : ranks;
  if (r >= ranks) return EncodeUnlisted(e, w, value, pre, preBits);
  const uint32_t W = e->table.W;
  w->PutBits(pre << W | r, preBits + W);
  l[r] = l[r - 1];  // r >= 8
  l[r - 1] = value;
  e->tags[r] = TagOf(l[r]);
  e->tags[r - 1] = TagOf(value);
  if (r < e->lowRanks) ++e->stats.narrowHits;
  ++e->stats.values;
  return EncodeCode::Index;
}

// The repeat bit 1 when one is due, then the escape index R.
void EscapeStart(QvCodeEncoder* e, QvBitWriter* w) {
  CodeTable& t = e->table;
  if (!e->midValue && t.repeat) {
    w->Put(1, 1);
    t.repeat = 0;
  }
  w->Put(t.R, t.W);
}

// The review at the end of a period: the rule's choice goes out as a width change.
void Review(QvCodeEncoder* e, QvBitWriter* w) {
  EncoderStats& s = e->stats;
  const CodeTable& t = e->table;
  s.hits = s.values - s.overflowHits - s.literals;
  uint32_t want = t.W, newE = t.E;
  if (t.W != 0) want = (e->review ? e->review : ReviewEncoderWidth)(&s, &t, &newE);
  ClearPeriod(&s);
  e->reviewAt = s.maxWidth != 0 ? s.period : ~0u;
  FlagsChanged(e);
  if (want == t.W || want < 1 || want > kCodeTableMaxWidth ||
      ((uint32_t(1) << want) - 1) + t.E > kCodeTableMaxEntries)
    return;
  if (newE != t.E) {
    EncodeWidthAndOverflowChange(e, w, want, newE);
  } else {
    EncodeWidthChange(e, w, want, 0);
  }
}

// Every case the short path does not take: after a prefix, at a review, no model, width 0 or a
// short list.
[[gnu::noinline]] EncodeCode EncodeGeneral(QvCodeEncoder* e, QvBitWriter* w, uint32_t value) {
  if (e->stats.values >= e->reviewAt && !e->midValue) Review(e, w);
  CodeTable& t = e->table;
  if (!t.symbols) return Failed(e, value);
  uint32_t* l = t.symbols;
  const uint32_t W = t.W;
  // A repeat bit due before the index (1: not the front value again).
  uint64_t pre = 0;
  unsigned preBits = 0;
  if (!e->midValue && t.repeat) {
    if (l[0] == value) {
      w->PutBits(0, 1);
      FinishValue(e);
      ++e->stats.narrowHits;
      return EncodeCode::Repeat;
    }
    pre = 1;
    preBits = 1;
    t.repeat = 0;
  }
  // A listed value: the first rank that holds it (index 0 is not allowed right after a resize).
  const uint32_t ranks = e->ranks;
  const uint32_t r = FindFirst(l, t.capacity, e->afterResize ? 1 : 0, ranks, value);
  if (r >= ranks) return EncodeUnlisted(e, w, value, pre, preBits);
  if (preBits + W != 0) w->PutBits(pre << W | r, preBits + W);  // r < 2^W: no bit above them
  if (r == 0) {
    if (W > 1) t.repeat = 1;
  } else {
    l[r] = l[r - 1];
    l[r - 1] = value;
    e->tags[r] = TagOf(l[r]);
    e->tags[r - 1] = TagOf(value);
  }
  if (r < e->lowRanks) ++e->stats.narrowHits;
  FinishValue(e);
  return EncodeCode::Index;
}

// Hundredths of a bit per value, below kEncoderNoData.
uint32_t Hundredths(uint64_t bits, uint32_t values) {
  const uint64_t c = (100 * bits + values / 2) / values;
  return c < kEncoderNoData ? uint32_t(c) : kEncoderNoData - 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statistics and the review

void ResetEncoderStats(EncoderStats* s) {
  for (uint32_t i = 0; i < kEncoderWidths; ++i) {
    s->averageCost[i] = kEncoderNoData;
    s->weight[i] = 0;
  }
  s->period = kEncoderPeriod;
  s->reserved = 0;
  ClearPeriod(s);
}

uint32_t ReviewEncoderWidth(EncoderStats* s, const CodeTable* t, uint32_t* newE) {
  const uint32_t W = t->W;
  const uint32_t values = s->values;
  if (W == 0 || W > kEncoderWidths || values == 0) return W;
  const uint64_t escapeBits = uint64_t(s->literalBits) + s->overflowBits;
  const uint32_t cost = Hundredths(uint64_t(values) * W + escapeBits, values);

  // The period joins the width's average.
  uint16_t& avg = s->averageCost[W - 1];
  uint16_t& weight = s->weight[W - 1];
  if (weight == 0) {
    avg = uint16_t(cost);
    weight = uint16_t(values < 65535 ? values : 65535);
  } else {
    const uint64_t total = uint64_t(weight) + values;
    avg = uint16_t((uint64_t(avg) * weight + uint64_t(cost) * values + total / 2) / total);
    weight = uint16_t(total < 65535 ? total : 65535);
  }
  if (weight >= (W == 1 ? 6144 : 9216)) weight = uint16_t(weight / 2);

  // Getting cheaper, but escapes still cost more than three quarters of a bit per value: more
  // time at this width.
  if (cost < avg && cost > 100 * W + 75) {
    s->period = uint16_t(s->period + kEncoderPeriod < kEncoderMaxPeriod ? s->period + kEncoderPeriod
                                                                        : kEncoderMaxPeriod);
    return W;
  }

  // A width from the averages; the widths next to W without one are estimated from the period.
  const uint32_t top = s->maxWidth < kEncoderWidths ? s->maxWidth : kEncoderWidths;
  const uint32_t narrowMissed = s->hits > s->narrowHits ? s->hits - s->narrowHits : 0;
  uint32_t best = W, bestCost = avg;
  for (uint32_t w = 1; w <= top; ++w) {
    if (w == W) continue;
    uint32_t c = s->weight[w - 1] != 0 ? s->averageCost[w - 1] : kEncoderNoData;
    if (c == kEncoderNoData && w == W + 1) c = Hundredths(uint64_t(values) * w + s->literalBits, values);
    if (c == kEncoderNoData && w + 1 == W)
      c = Hundredths(uint64_t(values) * w + escapeBits + uint64_t(narrowMissed) * 2 * W, values);
    if (c < bestCost) {
      best = w;
      bestCost = c;
    }
  }
  if (best == W || avg <= bestCost + 199) {
    // Nothing is cheaper enough, but escapes still cost more than three quarters of a bit per
    // value and the next wider width was never tried: try it (its average then decides).
    if (cost <= 100 * W + 75 || W >= top || s->weight[W] != 0) return W;
    best = W + 1;
  }

  // A fresh period at the new width; the overflow part takes over the ranked slots a narrower
  // index gives up and gives them back to a wider one, never below 8.
  s->period = kEncoderPeriod;
  const uint32_t R = t->R, E = t->E, R2 = (uint32_t(1) << best) - 1;
  if (best < W) {
    *newE = E + (R - R2);
  } else if (E > 8) {
    *newE = E > 8 + (R2 - R) ? E - (R2 - R) : 8;
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Definitions

void WriteCodeTableDefinition(QvBitWriter* w, const CodeTableDef& def) {
  w->EG6(def.P);
  w->EG6(def.W);
  w->EG6(def.capacity);
  w->EG6(def.E);
  if (def.P >= 4) w->EG6(def.k);
  for (uint32_t i = 4; i < def.P; ++i) w->EG6(i - 4 < def.extra.size() ? def.extra[i - 4] : 0);
}

bool CodeTableDefAccepted(const CodeTableDef& def) {
  return def.W <= kCodeTableMaxWidth && (def.P < 4 || (def.k >= 1 && def.k <= 31)) && def.P <= 255 &&
         def.capacity <= kCodeTableMaxEntries && def.E <= kCodeTableMaxEntries &&
         ((uint32_t(1) << def.W) - 1) + def.E <= kCodeTableMaxEntries;
}

bool EncodingTableDef(CodeTableDef* def, uint32_t maxWidth, uint32_t startWidth, uint32_t k) {
  if (maxWidth < 1 || maxWidth > kEncoderWidths || startWidth < 1 || startWidth > maxWidth || k > 31) return false;
  *def = CodeTableDef{};
  def->W = startWidth;
  def->E = 8;
  def->capacity = (uint32_t(1) << maxWidth) + 8;
  if (k != 0) {
    def->P = 4;
    def->k = k;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Encoding tables

QvCodeEncoder::QvCodeEncoder() : table{}, stats{} {
  table.stats = &stats;
  ResetEncoderStats(&stats);
  stats.maxWidth = 0;
}

QvCodeEncoder::~QvCodeEncoder() { FreeCodeTableSymbols(&table); }

QvCodeEncoder::QvCodeEncoder(const QvCodeEncoder& o)
    : table(o.table),
      inlineLimit(o.inlineLimit),
      ranks(o.ranks),
      lowRanks(o.lowRanks),
      midValue(o.midValue),
      afterResize(o.afterResize),
      general(o.general),
      tags(o.tags),
      stats(o.stats),
      reviewAt(o.reviewAt),
      review(o.review),
      failure(o.failure) {
  table.stats = &stats;
  table.symbols = nullptr;
  if (o.table.symbols) {
    table.symbols = new uint32_t[o.table.capacity];
    std::memcpy(table.symbols, o.table.symbols, size_t(o.table.capacity) * sizeof(uint32_t));
  }
}

QvCodeEncoder& QvCodeEncoder::operator=(const QvCodeEncoder& o) {
  if (this != &o) {
    QvCodeEncoder copy(o);
    *this = std::move(copy);
  }
  return *this;
}

QvCodeEncoder::QvCodeEncoder(QvCodeEncoder&& o) noexcept
    : table(o.table),
      inlineLimit(o.inlineLimit),
      ranks(o.ranks),
      lowRanks(o.lowRanks),
      midValue(o.midValue),
      afterResize(o.afterResize),
      general(o.general),
      tags(std::move(o.tags)),
      stats(o.stats),
      reviewAt(o.reviewAt),
      review(o.review),
      failure(o.failure) {
  table.stats = &stats;
  o.table.symbols = nullptr;
  o.table.capacity = 0;
  FlagsChanged(&o);
}

QvCodeEncoder& QvCodeEncoder::operator=(QvCodeEncoder&& o) noexcept {
  if (this != &o) {
    FreeCodeTableSymbols(&table);
    table = o.table;
    stats = o.stats;
    table.stats = &stats;
    review = o.review;
    failure = o.failure;
    midValue = o.midValue;
    afterResize = o.afterResize;
    general = o.general;
    reviewAt = o.reviewAt;
    inlineLimit = o.inlineLimit;
    ranks = o.ranks;
    lowRanks = o.lowRanks;
    tags = std::move(o.tags);
    o.table.symbols = nullptr;
    o.table.capacity = 0;
    FlagsChanged(&o);
  }
  return *this;
}

bool SetUpEncodingTable(QvCodeEncoder* e, QvBitWriter* w, uint32_t maxWidth, uint32_t startWidth, uint32_t k) {
  CodeTableDef def;
  if (!EncodingTableDef(&def, maxWidth, startWidth, k)) return false;
  e->review = nullptr;
  e->stats.maxWidth = uint8_t(maxWidth);
  if (!LoadModel(e, def)) return false;
  WriteCodeTableDefinition(w, def);
  return true;
}

bool DefineEncodingTable(QvCodeEncoder* e, QvBitWriter* w, const CodeTableDef& def) {
  if (!LoadEncodingTable(e, def)) return false;
  WriteCodeTableDefinition(w, def);
  return true;
}

bool LoadEncodingTable(QvCodeEncoder* e, const CodeTableDef& def) {
  return CodeTableDefAccepted(def) && LoadModel(e, def);
}

void SetEncoderReview(QvCodeEncoder* e, uint32_t maxWidth, EncoderReview rule) {
  e->stats.maxWidth = uint8_t(maxWidth <= kCodeTableMaxWidth ? maxWidth : kCodeTableMaxWidth);
  e->review = rule;
  e->reviewAt = e->stats.maxWidth != 0 ? e->stats.period : ~0u;
  FlagsChanged(e);
}

bool CopyCodeTableAndStats(CodeTable* table, const CodeTable* source) {
  if (table == source) return true;
  if (!CopyCodeTable(table, source)) return false;
  if (table->stats) {
    if (source->stats) {
      *table->stats = *source->stats;
    } else {
      ResetEncoderStats(table->stats);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Values

EncodeCode EncodeSymbol(QvCodeEncoder* e, QvBitWriter* w, uint32_t value) {
  if (e->stats.values >= e->inlineLimit) [[unlikely]]
    return EncodeGeneral(e, w, value);
  uint32_t* l = e->table.symbols;
  uint64_t pre = 0;
  unsigned preBits = 0;
  if (e->table.repeat) {
    if (l[0] == value) {
      ++e->stats.narrowHits;
      ++e->stats.values;
      w->PutShort(0, 1);
      return EncodeCode::Repeat;
    }
    pre = 1;
    preBits = 1;
    e->table.repeat = 0;
  }
  const uint32_t r = QuickFind(l, value);
  if (r >= 8 || r >= e->ranks) [[unlikely]]
    return EncodeFar(e, w, value, pre, preBits, r);
  const uint32_t W = e->table.W;
  NoteRankHit(e, l, value, r);
  w->PutShort(pre << W | r, preBits + W);  // at most 1 + 16 bits
  return EncodeCode::Index;
}

bool EncodeString(QvCodeEncoder* e, QvBitWriter* w, const char* text) {
  for (const char* c = text;; ++c) {
    if (EncodeSymbol(e, w, uint8_t(*c)) == EncodeCode::Failed) return false;
    if (*c == 0) return true;
  }
}

EncodeCode EncodeLiteral(QvCodeEncoder* e, QvBitWriter* w, uint32_t value, EncodeLiteralForm form) {
  CodeTable& t = e->table;
  if (!t.symbols || t.W == 0) return EncodeCode::Failed;
  if (form == EncodeLiteralForm::B && t.signMode != 0 && t.signMode < 16) return EncodeCode::Failed;
  bool typeB;
  uint32_t mag;
  int sign;
  LiteralCost(t, value, form, &typeB, &mag, &sign);
  uint64_t pre = 0;
  unsigned preBits = 0;
  if (!e->midValue && t.repeat) {
    pre = 1;
    preBits = 1;
    t.repeat = 0;
  }
  WriteLiteral(e, w, pre, preBits, typeB, mag, sign);
  FinishValue(e);
  return typeB ? EncodeCode::LiteralB : EncodeCode::LiteralA;
}

bool EncodeWidthChange(QvCodeEncoder* e, QvBitWriter* w, uint32_t newW, uint32_t variant) {
  CodeTable& t = e->table;
  if (!t.symbols || t.W == 0 || newW < 1 || newW > kCodeTableMaxWidth ||
      ((uint32_t(1) << newW) - 1) + t.E > kCodeTableMaxEntries)
    return false;
  // The list grows (as the reader's does) before anything goes out, so that nothing is left to fail.
  if (!GrowCodeTableSymbols(&t, ((uint32_t(1) << newW) - 1) + t.E)) return false;
  const uint32_t E = t.E;
  EscapeStart(e, w);
  w->Put(1, 1);
  w->Gamma(variant == 0 ? E + 1 : E + 3 + variant, 0);
  w->Put(newW - 1, 4);
  ResizeCodeTable(&t, newW);
  RetagAll(e);
  WidthChanged(e);
  SetMidValue(e, true);
  return true;
}

bool EncodeWidthAndOverflowChange(QvCodeEncoder* e, QvBitWriter* w, uint32_t newW, uint32_t newE) {
  CodeTable& t = e->table;
  if (!t.symbols || t.W == 0 || newW < 1 || newW > kCodeTableMaxWidth) return false;
  const uint32_t R2 = (uint32_t(1) << newW) - 1;
  if (R2 + t.E > kCodeTableMaxEntries || R2 + newE > kCodeTableMaxEntries) return false;
  // The list grows first to what the reader's ends with (R' + E at the width change, then R' + E'),
  // so that nothing is left to fail.
  if (!GrowCodeTableSymbols(&t, R2 + (newE > t.E ? newE : t.E))) return false;
  EscapeStart(e, w);
  w->Put(1, 1);
  w->Gamma(t.E + 2, 0);
  w->Put(newW - 1, 4);
  ResizeCodeTable(&t, newW);
  w->Gamma(newE, 3);
  // The fills and the bound stay; the list grows when R + E no longer fits it.
  GrowCodeTableSymbols(&t, R2 + newE);
  t.E = uint16_t(newE);
  RetagAll(e);
  WidthChanged(e);
  SetMidValue(e, true);
  return true;
}

bool EncodeRedefinition(QvCodeEncoder* e, QvBitWriter* w, const CodeTableDef& def) {
  CodeTable& t = e->table;
  if (!t.symbols || t.W == 0 || !CodeTableDefAccepted(def)) return false;
  EscapeStart(e, w);
  w->Put(1, 1);
  w->Gamma(t.E + 3, 0);
  WriteCodeTableDefinition(w, def);
  LoadModel(e, def);
  SetMidValue(e, false);
  return true;
}
