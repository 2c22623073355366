// String comparison, searches, wildcard matching and the small string helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/runtime/QvStrings.h"

namespace {

struct CompareCase {
  const char* a;
  const char* b;
  uint32_t n;
  int32_t expected;
};

TEST(StrCompare, BoundedSignedOrder) {
  const CompareCase cases[] = {
      {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},  {"abc", "ab", 5, 1},
      {"ab", "abc", 5, -1}, {"abc", "abc", 99, 0}, {"x", "y", 0, 0},      {"\x80", "a", 1, -1},
      {"a", "\x80", 1, 1},  {"", "", 4, 0},        {"ABC", "abc", 3, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrCompareN(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b << " n=" << c.n;
  }
}

TEST(StrCompare, NoCaseDifferenceAndEndRule) {
  const CompareCase cases[] = {
      {"JANUARY", "jan", 3, 0}, {"Janx", "Jany", 3, 0},
      {"Ja", "Jan", 3, -1},  // end rule, not 0 - 'n'
      {"Jan", "Ja", 3, 1},      {"abc", "ABD", 3, 'c' - 'd'},
      {"b", "A", 1, 'b' - 'a'}, {"a[", "A{", 2, '[' - '{'},  // only A..Z fold: '[' and '{' stay apart
      {"\x80", "", 1, -1},                                   // end rule compares signed: b's 0 is higher than -128
      {"", "\x80", 1, 1},       {"", "", 3, 0},
      {"same", "SAME", 4, 0},   {"abc", "xyz", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrCompareNoCaseN(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b << " n=" << c.n;
  }
  EXPECT_EQ(StrCompareNoCase("Hello World", "hello world"), 0);
  EXPECT_LT(StrCompareNoCase("hello", "hellp"), 0);
  EXPECT_EQ(StrCompareNoCase("hello", "HELLOS"), -1);
}

TEST(StrFindTest, SubstringSearches) {
  const char* text = "abcABCabc";
  EXPECT_EQ(StrFind(text, "ABC"), text + 3);
  EXPECT_EQ(StrFind(text, "bca"), nullptr);
  EXPECT_EQ(StrFind(text, "cab"), nullptr);  // only "cAB" and "Cab" are there
  EXPECT_EQ(StrFindNoCase(text, "CAB"), text + 2);
  EXPECT_EQ(StrFind(text, ""), nullptr);
  EXPECT_EQ(StrFind("", "a"), nullptr);
  EXPECT_EQ(StrFind("ab", "abc"), nullptr);  // part longer than the rest of the text
  EXPECT_EQ(StrFindNoCase(text, "bcabc"), text + 1);
  EXPECT_EQ(StrFindNoCase(text, "abcabcabcx"), nullptr);

  // In range: the match must start before end but may run past it.
  const char* r = "0123456789";
  EXPECT_EQ(StrFindInRange(r, "345", r + 4), r + 3);
  EXPECT_EQ(StrFindInRange(r, "345", r + 3), nullptr);
  EXPECT_EQ(StrFindInRange(r + 5, "345", r + 9), nullptr);
  EXPECT_EQ(StrFindInRange(r + 4, "4", r + 4), nullptr);  // begin not below end
  EXPECT_EQ(StrFindInRange(r, "9x", r + 10), nullptr);    // never past the terminator
}

TEST(StrFindTest, CharacterSearches) {
  const char* t = "a-b-c/B";
  EXPECT_EQ(StrFindChar(t, '-'), t + 1);
  EXPECT_EQ(StrFindChar(t, 0), nullptr);
  EXPECT_EQ(StrFindChar(t, 'z'), nullptr);
  EXPECT_EQ(StrFindCharNoCase(t, 'b'), t + 2);
  EXPECT_EQ(StrFindCharNoCase(t, 'C'), t + 4);
  EXPECT_EQ(StrFindCharNoCase(t, 0), nullptr);
  EXPECT_EQ(StrFindCharNth(t, '-', 2), t + 3);
  EXPECT_EQ(StrFindCharNth(t, '-', 0), t + 1);
  EXPECT_EQ(StrFindCharNth(t, '-', -5), t + 1);
  EXPECT_EQ(StrFindCharNth(t, '-', 3), nullptr);
  EXPECT_EQ(StrFindLastChar(t, '-'), t + 3);
  EXPECT_EQ(StrFindLastChar(t, 0), nullptr);
  EXPECT_EQ(StrFindLastChar("", 'a'), nullptr);

  // The set is tried in its own order over the whole text.
  const char* d = "12-05/24";
  EXPECT_EQ(StrFindAnyChar(d, "/-._ "), d + 5);
  EXPECT_EQ(StrFindAnyChar(d, "-/"), d + 2);
  EXPECT_EQ(StrFindAnyChar(d, "x"), nullptr);
  EXPECT_EQ(StrFindAnyChar(d, ""), nullptr);

  char w[] = "x,y";
  char* p = StrFindChar(w, ',');
  ASSERT_NE(p, nullptr);
  *p = ';';
  EXPECT_STREQ(w, "x;y");
}

struct WildCase {
  const char* text;
  const char* pattern;
  int32_t noCase;
  int32_t exact;
};

TEST(Wildcard, MatchTable) {
  const WildCase cases[] = {
      // text, pattern, WildcardMatchNoCase, WildcardMatch
      {"20240105.ABC.QVX", "*.*.qv?", 1, 0},
      {"20240105.ABC.qvx", "*.*.qv?", 1, 1},
      {"20240105.ABC.QVX", "########.*.qv?", 1, 0},
      {"20240105.ABC.qvx", "########.*.qv?", 1, 1},
      {"2024010X.ABC.qvx", "########.*.qv?", 0, 0},
      {"20240105.qvx", "########.*.qv?", 0, 0},
      {"x20240105.A.qvx", "########.*.qv?", 0, 0},
      {"libqv.so", "libqv*.so", 1, 1},
      {"libqvfoo.so", "libqv*.so", 1, 1},
      {"libqvfoo.so.bak", "libqv*.so", 0, 0},
      {"LIBQV.SO", "libqv*.so", 1, 0},
      {"", "", 1, 1},
      {"", "*", 0, 0},
      {"a", "", 0, 0},
      {"abc", "abc", 1, 1},
      {"abc", "ab", 0, 0},
      {"xabcabc", "*abc", 0, 0},  // '*' commits to the first place, no backtracking
      {"abc", "abc*", 0, 0},
      {"abc", "ab*", 1, 1},
      {"abc", "*", 1, 1},
      {"abc", "a?c", 1, 1},
      {"a*c", "a*c", 1, 1},  // a literal '*' is consumed by the pattern's '*'
      {"a1", "a#", 1, 1},
      {"ab", "a#", 0, 0},
      {"ab", "a[xyz]", 0, 0},
      {"aY", "a[xyz]", 1, 0},
      {"ay", "a[XYZ]", 1, 0},
      {"ay", "a[xyz]", 1, 1},
      {"ay", "a[xyz]b", 0, 0},
      {"a", "a[", 0, 0},
      {"ab", "a[", 0, 0},
      {"ab", "a[]", 0, 0},
      {"ab", "a[b", 0, 0},
      {"ab", "a[bc", 0, 0},
      {"abzzz", "a[b]*", 1, 1},
      {"report.TXT", "*.txt", 1, 0},
      {"aXbXc", "a*c", 1, 1},
      {"abXc", "a*Xc", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatchNoCase(c.text, c.pattern), c.noCase) << "'" << c.text << "' ~ '" << c.pattern << "'";
    EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.exact) << "'" << c.text << "' ~ '" << c.pattern << "' exact";
  }
}

TEST(Wildcard, ExactStarSearchesOnlyTheNextCharacter) {
  // The case-folding '*' finds the literal rest "b.c" at index 3; the exact form finds the
  // first 'b' (index 1) and then fails on ".c" against "xb.c".
  EXPECT_EQ(WildcardMatchNoCase("abxb.c", "a*b.c"), 1);
  EXPECT_EQ(WildcardMatch("abxb.c", "a*b.c"), 0);
}

TEST(StrMerge, OrderedUnion) {
  struct Case {
    const char* a;
    const char* b;
    const char* out;
  } cases[] = {
      {"ACE", "BCD", "ABCDE"}, {"", "", ""},          {"ABC", "", "ABC"},
      {"", "XY", "XY"},        {"ABC", "ABC", "ABC"}, {"ACEG", "BDFH", "ABCDEFGH"},
      {"ABCD", "BD", "ABCD"},  {"AD", "BCD", "ABCD"},
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, 'z', sizeof out);
    const uint32_t n = StrMergeOrdered(c.a, c.b, out);
    EXPECT_STREQ(out, c.out) << c.a << " + " << c.b;
    EXPECT_EQ(n, std::strlen(c.out));
  }
}

TEST(StrMisc, TrimLineEndAndVowels) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abcd\r\n", "abcd"}, {"abcd", "abcd"}, {"", ""}, {"\r\n\n", ""}, {"a\rb\n\r", "a\rb"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back(0);
    EXPECT_EQ(TrimLineEnd(buf.data()), std::strlen(c.out));
    EXPECT_STREQ(buf.data(), c.out);
  }

  for (char c : std::string("AEIOU")) EXPECT_TRUE(IsUpperVowel(c));
  for (char c : std::string("aeiouBYZ ")) EXPECT_FALSE(IsUpperVowel(c));

  const CompareCase cmp[] = {
      {"MSFT", "MASFT", 0, 0}, {"BTR", "BUTTER", 0, -1},                       // "BTR" vs "BTTR"
      {"XYZ", "XYZA", 0, 0},   {"XY", "XYZ", 0, -1},     {"XYZ", "XY", 0, 1},  // "Abc" below is "bc" without its vowel
      {"abc", "Abc", 0, -1},   {"AEIOU", "", 0, 0},      {"\x80", "", 0, 1},
  };
  for (const auto& c : cmp) {
    EXPECT_EQ(StrCompareSkipVowels(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(WordTable, TranslateCountsHitsAndPromotes) {
  WordTableEntry table[] = {
      {"Street", "St", 0, 0, 0},
      {"Avenue", "Ave", 0, 0, 0},
      {"Road", "Rd", 0, 0, 0},
  };
  // Folded lookup of a word inside a longer line; the length is in and out.
  const char* line = "AVENUE of the Americas";
  uint32_t len = 6;
  EXPECT_STREQ(WordTableTranslate(line, &len, table, 3, true), "Ave");
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(table[0].KeyLength, 6u);
  EXPECT_EQ(table[2].ValueLength, 2u);

  // Exact lookup refuses another case and leaves text and length alone.
  len = 6;
  EXPECT_EQ(WordTableTranslate(line, &len, table, 3, false), line);
  EXPECT_EQ(len, 6u);
  // A shorter text never matches a longer key, and a matching length with other letters neither.
  const char* shortText = "Roa";
  len = 4;
  EXPECT_EQ(WordTableTranslate(shortText, &len, table, 3, false), shortText);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(table[2].Hits, 0u);

  // Drive 'Road' up to a lead of more than 1000 over 'Avenue' (which has 1 hit).
  for (int i = 0; i < 1001; ++i) {
    len = 4;
    ASSERT_STREQ(WordTableTranslate("Road", &len, table, 3, false), "Rd");
  }
  EXPECT_STREQ(table[2].Key, "Road");  // 1001 hits vs 1: lead of 1000, not more
  len = 4;
  EXPECT_STREQ(WordTableTranslate("road", &len, table, 3, true), "Rd");
  EXPECT_STREQ(table[1].Key, "Road");  // 1002 vs 1: moved up one place
  EXPECT_EQ(table[1].Hits, 1002u);
  EXPECT_STREQ(table[2].Key, "Avenue");
  EXPECT_EQ(table[2].Hits, 1u);
  EXPECT_STREQ(table[0].Key, "Street");

  const char* word = "abc";
  len = 3;
  EXPECT_EQ(WordTableTranslate(word, &len, table, 0, true), word);  // empty table
}

}  // namespace
