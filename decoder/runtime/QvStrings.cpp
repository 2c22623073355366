// String functions over zero-terminated byte strings and file-name wildcard matching.
#include "decoder/runtime/QvStrings.h"

namespace {

// Compares bytes as signed 8-bit values, so bytes 0x80 and up order below ASCII whatever the
// signedness of char.
inline int32_t Signed(char c) { return static_cast<int8_t>(c); }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when part matches text at its start (both zero-terminated; text may be longer).
bool MatchesAt(const char* text, const char* part, bool fold) {
  for (; *part != 0; ++text, ++part) {
    if (*text == 0) return false;
    if (fold ? QvFoldCase(*text) != QvFoldCase(*part) : *text != *part) return false;
  }
  return true;
}

// Tries each start position in turn, so the leftmost match wins. An empty text or part gives null
// instead of a match at the start.
const char* FindPart(const char* text, const char* part, bool fold) {
  if (text == nullptr || part == nullptr || *text == 0 || *part == 0) return nullptr;
  for (; *text != 0; ++text) {
    if (MatchesAt(text, part, fold)) return text;
  }
  return nullptr;
}

// Matches one "[set]" element at pattern (which points at the '['). Returns the pattern position
// after the ']' when the text character is in the set, else null (also for "[]", a '[' at the
// end and a set without its ']').
const char* MatchSet(char c, const char* pattern, bool fold) {
  const char* p = pattern + 1;
  if (*p == 0 || *p == ']') return nullptr;
  const char tc = fold ? QvFoldCase(c) : c;
  bool found = false;
  // Keeps scanning after a hit, so a set without its ']' is still refused.
  for (; *p != 0 && *p != ']'; ++p) {
    if ((fold ? QvFoldCase(*p) : *p) == tc) found = true;
  }
  // The loop stopped at the terminator, so the set is unclosed.
  if (*p != ']') return nullptr;
  return found ? p + 1 : nullptr;
}

int32_t Wildcard(const char* text, const char* pattern, bool fold) {
  if (text == nullptr || pattern == nullptr) return 0;
  const char* t = text;
  const char* p = pattern;
  // The loop below never runs for an empty text, so "*" against "" gives 0.
  if (*t == 0) return *p == 0 ? 1 : 0;
  while (*t != 0) {
    const char pc = *p;
    // A literal, a folded literal or '?' uses up one character on each side. '*', '[' and '#'
    // reach the switch only when they differ from the text character.
    if (pc != 0 && (pc == *t || (fold && QvFoldCase(pc) == QvFoldCase(*t)) || pc == '?')) {
      ++t;
      ++p;
      continue;
    }
    switch (pc) {
      case '*': {
        // A trailing '*' takes whatever text remains.
        if (p[1] == 0) return 1;
        const char* found = nullptr;
        if (fold) {
          // With folding, the whole rest of the pattern is searched as literal text first. Only
          // the single character after '*' is the fallback.
          found = FindPart(t, p + 1, true);
          if (found == nullptr) found = StrFindCharNoCase(t, p[1]);
        } else {
          found = StrFindChar(t, p[1]);
        }
        if (found == nullptr) return 0;
        // Steps past the found character and the pattern character after '*'. For "report.txt"
        // against "*.txt", FindPart finds ".txt" at index 6, leaving "txt" against "txt". Without
        // folding, "a.b.c" against "*.c" commits to the first '.' and gives 0.
        t = found + 1;
        p += 2;
        continue;
      }
      case '[': {
        const char* next = MatchSet(*t, p, fold);
        if (next == nullptr) return 0;
        ++t;
        p = next;
        continue;
      }
      case '#':
        if (!IsDigit(*t)) return 0;
        ++t;
        ++p;
        continue;
      // Any other mismatch fails, including a pattern that ends while text is left.
      default:
        return 0;
    }
  }
  // Once the text is used up the pattern must be too: "ab" against "ab*" stops with '*' unread and
  // gives 0.
  return *p == 0 ? 1 : 0;
}

}  // namespace

int32_t StrCompareN(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // The difference test comes before the zero test, so a string that ends early differs: "ab"
    // against "abc" with n = 3 gives -1.
    if (a[i] != b[i]) return Signed(a[i]) < Signed(b[i]) ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

int32_t StrCompareNoCaseN(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const char ca = a[i];
    const char cb = b[i];
    // The end is tested before folding, so a shorter string loses on its zero byte: "ab" against
    // "abc" gives -1.
    if (ca == 0 || cb == 0) {
      if (ca == cb) return 0;
      return Signed(cb) < Signed(ca) ? 1 : -1;
    }
    if (ca == cb) continue;
    const char fa = QvFoldCase(ca);
    const char fb = QvFoldCase(cb);
    // Returns the folded difference, not a clamped value: 'a' against 'C' gives 97 - 99 = -2.
    if (fa != fb) return Signed(fa) - Signed(fb);
  }
  return 0;
}

// Strings equal over the first 32,767 positions compare equal.
int32_t StrCompareNoCase(const char* a, const char* b) { return StrCompareNoCaseN(a, b, 32767); }

const char* StrFind(const char* text, const char* part) { return FindPart(text, part, false); }

const char* StrFindNoCase(const char* text, const char* part) { return FindPart(text, part, true); }

// Only starts below end are tried. MatchesAt may read past end, up to the text's zero.
const char* StrFindInRange(const char* begin, const char* part, const char* end) {
  if (begin == nullptr || part == nullptr || *part == 0 || !(begin < end)) return nullptr;
  for (const char* s = begin; s < end && *s != 0; ++s) {
    if (MatchesAt(s, part, false)) return s;
  }
  return nullptr;
}

const char* StrFindChar(const char* text, char c) {
  if (text == nullptr || c == 0) return nullptr;
  for (; *text != 0; ++text) {
    if (*text == c) return text;
  }
  return nullptr;
}

const char* StrFindCharNoCase(const char* text, char c) {
  if (text == nullptr || c == 0) return nullptr;
  const char fc = QvFoldCase(c);
  for (; *text != 0; ++text) {
    if (QvFoldCase(*text) == fc) return text;
  }
  return nullptr;
}

const char* StrFindCharNth(const char* text, char c, int32_t n) {
  if (n < 1) n = 1;
  const char* s = StrFindChar(text, c);
  while (s != nullptr && --n > 0) s = StrFindChar(s + 1, c);
  return s;
}

const char* StrFindAnyChar(const char* text, const char* set) {
  if (text == nullptr || set == nullptr) return nullptr;
  // The set's order decides, not the text position: "xay" with set "ya" returns the 'y' at index
  // 2.
  for (; *set != 0; ++set) {
    const char* s = StrFindChar(text, *set);
    if (s != nullptr) return s;
  }
  return nullptr;
}

const char* StrFindLastChar(const char* text, char c) {
  if (text == nullptr || c == 0) return nullptr;
  const char* last = nullptr;
  for (; *text != 0; ++text) {
    if (*text == c) last = text;
  }
  return last;
}

int32_t WildcardMatchNoCase(const char* text, const char* pattern) { return Wildcard(text, pattern, true); }

int32_t WildcardMatch(const char* text, const char* pattern) { return Wildcard(text, pattern, false); }

// A shared current character is written once. When b's character occurs later in a, a is copied up
// to it, and likewise the other way. Otherwise both characters are written, lower first. "ace"
// with "bce" gives "abce" and returns 4.
uint32_t StrMergeOrdered(const char* a, const char* b, char* out) {
  char* o = out;
  while (*a != 0 && *b != 0) {
    if (*a == *b) {
      *o++ = *a++;
      ++b;
      continue;
    }
    if (const char* inA = StrFindChar(a + 1, *b)) {
      while (a <= inA) *o++ = *a++;
      ++b;
      continue;
    }
    if (const char* inB = StrFindChar(b + 1, *a)) {
      while (b <= inB) *o++ = *b++;
      ++a;
      continue;
    }
    if (Signed(*a) <= Signed(*b)) {
      *o++ = *a;
      *o++ = *b;
    } else {
      *o++ = *b;
      *o++ = *a;
    }
    ++a;
    ++b;
  }
  while (*a != 0) *o++ = *a++;
  while (*b != 0) *o++ = *b++;
  *o = 0;
  return static_cast<uint32_t>(o - out);
}

// "ok\r\n" becomes "ok" and 2 is returned.
uint32_t TrimLineEnd(char* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = 0;
  return n;
}

bool IsUpperVowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

// Only upper-case A, E, I, O and U are skipped: "BAT" against "BT" gives 0.
int32_t StrCompareSkipVowels(const char* a, const char* b) {
  for (;;) {
    while (IsUpperVowel(*a)) ++a;
    while (IsUpperVowel(*b)) ++b;
    if (*a == 0 || *b == 0) {
      if (*a == *b) return 0;
      return *a == 0 ? -1 : 1;
    }
    if (*a != *b) return Signed(*a) < Signed(*b) ? -1 : 1;
    ++a;
    ++b;
  }
}

void WordTablePrepare(WordTableEntry* table, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t k = 0;
    while (table[i].Key != nullptr && table[i].Key[k] != 0) ++k;
    uint32_t v = 0;
    while (table[i].Value != nullptr && table[i].Value[v] != 0) ++v;
    table[i].KeyLength = k;
    table[i].ValueLength = v;
  }
}

WordTableEntry* WordTableFindNoCase(WordTableEntry* table, uint32_t count, const char* text, uint32_t length) {
  for (uint32_t i = 0; i < count; ++i) {
    // The key length must equal length and the compare is bounded by it, so text need not end at
    // length.
    if (table[i].KeyLength == length && table[i].Key != nullptr && StrCompareNoCaseN(table[i].Key, text, length) == 0)
      return &table[i];
  }
  return nullptr;
}

WordTableEntry* WordTableFind(WordTableEntry* table, uint32_t count, const char* text, uint32_t length) {
  for (uint32_t i = 0; i < count; ++i) {
    if (table[i].KeyLength == length && table[i].Key != nullptr && StrCompareN(table[i].Key, text, length) == 0)
      return &table[i];
  }
  return nullptr;
}

const char* WordTableTranslate(const char* text, uint32_t* length, WordTableEntry* table, uint32_t count,
                               bool foldCase) {
  // Without a table or a length pointer the text comes back unchanged.
  if (table == nullptr || count == 0 || length == nullptr) return text;
  // Entry 0's key length serves as the prepared flag, so a table whose first key is empty or null
  // is measured again on every call.
  if (table[0].KeyLength == 0) WordTablePrepare(table, count);
  WordTableEntry* e =
      foldCase ? WordTableFindNoCase(table, count, text, *length) : WordTableFind(table, count, text, *length);
  if (e == nullptr) return text;
  // The value and its length are taken before the swap below, because after it e holds the
  // previous entry.
  const char* value = e->Value;
  *length = e->ValueLength;
  // Hits stop at UINT32_MAX instead of wrapping to 0.
  if (e->Hits != UINT32_MAX) ++e->Hits;
  if (e != table) {
    WordTableEntry* prev = e - 1;
    // The > test comes before the unsigned subtraction, so it cannot wrap. An entry with 1502 hits
    // behind one with 500 moves up one place per call.
    if (e->Hits > prev->Hits && e->Hits - prev->Hits > 1000) {
      const WordTableEntry tmp = *prev;
      *prev = *e;
      *e = tmp;
    }
  }
  return value;
}
