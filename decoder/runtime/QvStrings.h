// String functions over zero-terminated byte strings: bounded and case-insensitive comparison,
// character, character-set and substring searches, wildcard matching of file names, and a few
// special-purpose helpers (line-end trimming, ordered merge, vowel-blind compare, word table).
//
// Letter case is folded for the ASCII letters A to Z only. Where an order is returned,
// characters compare as signed 8-bit values. Every function stops at the terminating zero of
// its inputs and keeps no state (the word table is the caller's and is reordered in place).
#pragma once

#include <cstdint>

// Folds 'A'..'Z' to 'a'..'z'; every other byte is returned unchanged.
inline char QvFoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Compares at most n bytes: 0 when equal (or a common zero byte is reached), -1 when a's first
// differing byte is lower as a signed 8-bit value, else 1. n = 0 gives 0.
int32_t StrCompareN(const char* a, const char* b, uint32_t n);

// Compares at most n positions with A..Z folded. A differing pair gives a's folded byte minus
// b's (signed 8-bit). Where either string ends, that position decides without folding:
// 0 when both end, 1 when b's byte is lower than a's, -1 when it is higher.
int32_t StrCompareNoCaseN(const char* a, const char* b, uint32_t n);

// StrCompareNoCaseN with n = 32,767.
int32_t StrCompareNoCase(const char* a, const char* b);

// First occurrence of part in text, or null; an empty part or an empty text gives null.
const char* StrFind(const char* text, const char* part);
// As StrFind with A..Z folded on both sides.
const char* StrFindNoCase(const char* text, const char* part);
// First occurrence of part starting at or after begin and before end (it may run past end),
// or null; null when begin is not below end.
const char* StrFindInRange(const char* begin, const char* part, const char* end);

// First c in text, or null; c = 0 gives null.
const char* StrFindChar(const char* text, char c);
// First c or its other-case letter in text, or null; c = 0 gives null.
const char* StrFindCharNoCase(const char* text, char c);
// The n-th c in text counted from 1 (n below 1 counts as 1), or null.
const char* StrFindCharNth(const char* text, char c, int32_t n);
// The characters of set are tried in the set's order, each over the whole text; the first set
// character that occurs decides and its first position is returned. Null when none occurs.
const char* StrFindAnyChar(const char* text, const char* set);
// Last c in text, or null; c = 0 gives null.
const char* StrFindLastChar(const char* text, char c);

// Non-const forms for callers that hold writable text.
inline char* StrFind(char* text, const char* part) {
  return const_cast<char*>(StrFind(static_cast<const char*>(text), part));
}
inline char* StrFindNoCase(char* text, const char* part) {
  return const_cast<char*>(StrFindNoCase(static_cast<const char*>(text), part));
}
inline char* StrFindChar(char* text, char c) {
  return const_cast<char*>(StrFindChar(static_cast<const char*>(text), c));
}
inline char* StrFindCharNoCase(char* text, char c) {
  return const_cast<char*>(StrFindCharNoCase(static_cast<const char*>(text), c));
}
inline char* StrFindCharNth(char* text, char c, int32_t n) {
  return const_cast<char*>(StrFindCharNth(static_cast<const char*>(text), c, n));
}
inline char* StrFindAnyChar(char* text, const char* set) {
  return const_cast<char*>(StrFindAnyChar(static_cast<const char*>(text), set));
}
inline char* StrFindLastChar(char* text, char c) {
  return const_cast<char*>(StrFindLastChar(static_cast<const char*>(text), c));
}

// File-name wildcard match, A..Z folded: '?' any one character, '#' one decimal digit,
// "[set]" one character of the set (both sides folded), '*' commits to the first place where
// the rest of the pattern (as literal text), or else the character after '*', occurs; there is
// no backtracking. Returns 1 on a match, 0 otherwise. An empty text matches only an empty pattern.
int32_t WildcardMatchNoCase(const char* text, const char* pattern);
// As WildcardMatchNoCase without folding; '*' searches only the character that follows it.
int32_t WildcardMatch(const char* text, const char* pattern);

// Order-keeping merge of a and b that writes shared characters once; out must hold
// strlen(a) + strlen(b) + 1 bytes. Zero-terminates out and returns the length written.
uint32_t StrMergeOrdered(const char* a, const char* b, char* out);

// Removes every carriage return and line feed at the end of text; returns the new length.
uint32_t TrimLineEnd(char* text);

// True for 'A', 'E', 'I', 'O' and 'U'.
bool IsUpperVowel(char c);
// Compares a and b as if their upper-case vowels were removed (case-sensitive): 0 when equal,
// -1 when a's first differing character is lower (signed), else 1; a longer remainder is greater.
int32_t StrCompareSkipVowels(const char* a, const char* b);

// One entry of a caller's word-translation table. Lengths are filled on first use.
struct WordTableEntry {
  const char* Key;
  const char* Value;
  uint32_t KeyLength;
  uint32_t ValueLength;
  uint32_t Hits;
};

// Fills every entry's key and value lengths.
void WordTablePrepare(WordTableEntry* table, uint32_t count);
// First entry whose key has the given length and equals the first length characters of text
// (A..Z folded for the NoCase form), or null.
WordTableEntry* WordTableFindNoCase(WordTableEntry* table, uint32_t count, const char* text, uint32_t length);
WordTableEntry* WordTableFind(WordTableEntry* table, uint32_t count, const char* text, uint32_t length);
// Translates the word text[0..*length): returns the value text of the first matching entry and
// sets *length to its length, counting a hit (an entry whose hits lead the previous entry's by
// more than 1000 moves up one place); returns text and leaves *length when nothing matches.
// The table is prepared first when entry 0's key length is 0. Not for concurrent use of one table.
const char* WordTableTranslate(const char* text, uint32_t* length, WordTableEntry* table, uint32_t count,
                               bool foldCase);
