// The list updates of the adaptive code tables, shared by the reading side (QvCodeTable.cpp) and
// the writing side (QvCodeEncoder.cpp): the adaptation of k, a literal's insert, an overflow
// access and the growth of the list. The writer moves its copy of a table with these same steps,
// so that after every value its table is the one the reader holds.
//
// Portable code: fixed-width types only, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/core/tape/QvCodeTable.h"

// Grows the list to n entries (n <= 65,535), keeping its values and zeroing the rest; a list that
// already holds n entries stays. False when n is too large or the allocation fails.
bool GrowCodeTableSymbols(CodeTable* t, uint32_t n);

// Adaptation of k on a literal's magnitude: t = v >> (k - 1); t >= 3 counts up toward a larger
// k, t = 0 down toward a smaller one, with one step of hysteresis each way.
inline void CodeTableAdaptK(CodeTable* t, uint32_t v) {
  const uint32_t s = v >> (t->k - 1);
  if (s >= 3) {
    if (t->kCounter == 0) {
      t->kCounter = 1;
    } else if (t->k < 31) {
      t->kCounter = 0;
      t->k = uint8_t(t->k + 1);
    }
  } else if (s == 0) {
    if (t->kCounter > 0) {
      t->kCounter = uint8_t(t->kCounter - 1);
    } else if (t->k > 1) {
      t->kCounter = 1;
      t->k = uint8_t(t->k - 1);
    }
  }
}

// s[from + 1, from + count] = s[from, from + count): the usual overflow part is a few entries,
// moved without a library call.
inline void CodeTableMoveUpOne(uint32_t* s, uint32_t from, uint32_t count) {
  if (count > 32) {
    std::memmove(s + from + 1, s + from, size_t(count) * sizeof(uint32_t));
    return;
  }
  if (count >= 4 && count <= 8) {
    // The lowest four and the highest four (they may overlap), both loaded before either is
    // stored one place up: together they cover the whole part.
    uint32_t lo[4], hi[4];
    std::memcpy(lo, s + from, sizeof lo);
    std::memcpy(hi, s + from + count - 4, sizeof hi);
    std::memcpy(s + from + 1, lo, sizeof lo);
    std::memcpy(s + from + count - 3, hi, sizeof hi);
    return;
  }
  // Four entries at a time from the top down (each group is loaded before it is stored one place
  // up), then the rest.
  uint32_t end = from + count;
  while (end - from >= 4) {
    uint32_t q[4];
    std::memcpy(q, s + end - 4, sizeof q);
    std::memcpy(s + end - 3, q, sizeof q);
    end -= 4;
  }
  for (; end > from; --end) s[end] = s[end - 1];
}

// A literal enters at the next free ranked slot, or else at the last ranked slot with the
// overflow part moving up one place (its last entry dropping out when the part is full).
inline void CodeTableInsert(CodeTable* t, uint32_t v) {
  uint32_t* s = t->symbols;
  const uint32_t R = t->R;
  if (t->rankedFill < R) {
    s[t->rankedFill] = v;
    t->rankedFill = uint16_t(t->rankedFill + 1);
    return;
  }
  if (t->overflowFill < t->E) t->overflowFill = uint16_t(t->overflowFill + 1);
  const uint32_t n = R - 1 + t->overflowFill;
  CodeTableMoveUpOne(s, R - 1, n - (R - 1));
  s[R - 1] = v;
}

// Overflow access e (< E): the value at it, which moves into the last ranked slot when it lies past
// it, the entries between moving up one place.
inline uint32_t CodeTableTakeOverflow(CodeTable* t, uint32_t e) {
  uint32_t* s = t->symbols;
  const uint32_t R = t->R;
  const uint32_t at = uint32_t(t->rankedFill) + e;
  const uint32_t x = s[at];
  if (at >= R) {
    CodeTableMoveUpOne(s, R - 1, at - (R - 1));
    s[R - 1] = x;
  }
  return x;
}
