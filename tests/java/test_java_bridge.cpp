// Native rules of the Java library that need no JVM: which decoder texts pass as modified UTF-8
// (the rest are read as Latin-1), the filter marks, and the option key of the reverse lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bindings/java/YarmicJavaBridge.h"

using namespace yarmic_java;

TEST(JavaText, ModifiedUtf8OrLatin1) {
  struct Case {
    const char* bytes;
    bool utf8;
  } cases[] = {
      {"", true},
      {"IBM", true},
      {"caf\xC3\xA9", true},     // é in UTF-8
      {"\xE2\x82\xAC 5", true},  // the euro sign
      {"\xED\xA0\x80", true},    // a lone surrogate: allowed in modified UTF-8
      {"CAF\xE9", false},        // é in Latin-1
      {"Bourse \xE9", false},
      {"\xC3", false},              // cut short
      {"\xE2\x82", false},          // cut short
      {"\xC0\x80", false},          // overlong NUL: made from Latin-1 instead
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong three-byte form
      {"\xF0\x9F\x98\x80", false},  // four-byte forms are not modified UTF-8
      {"\x80", false},              // a lone continuation byte
      {"ab\xC3\x28", false},        // a lead byte without its continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.utf8, IsModifiedUtf8(c.bytes, std::strlen(c.bytes))) << c.bytes;
  }
}

TEST(JavaFilter, Marks) {
  ThreadData td;
  td.symbolFilterLookup["IBM"] = kAnyExchange;
  td.symbolFilterLookup["MSFT"] = 3;  // a listed exchange of its own
  td.symbolExcludeLookup["IBM"] = kAnyExchange;
  td.StartSymbol = "IBM";
  td.EndSymbol = "MSFT";
  struct Case {
    FilterMode mode;
    const char* symbol;
    uint16_t exg;
    int32_t mark;
  } cases[] = {
      {kFilterInclude, "IBM", 3, kMarkDeliver},
      {kFilterInclude, "IBM", 300, kMarkDeliver},
      {kFilterInclude, "MSFT", 3, kMarkDeliver},
      {kFilterInclude, "MSFT", 5, kMarkDrop},
      {kFilterInclude, "ZED", 5, kMarkDrop},
      {kFilterInclude, "ZED", 0, kMarkDeliver},  // absent counts as entered with exchange 0
      {kFilterExclude, "IBM", 5, kMarkDrop},
      {kFilterExclude, "MSFT", 5, kMarkDeliver},
      {kFilterExclude, "ZED", 0, kMarkDrop},   // the same rule, in exclude mode
      {kFilterRange, "IBM", 9, kMarkDeliver},  // bounds are inclusive, any exchange
      {kFilterRange, "IB", 9, kMarkDrop},      // a proper prefix of the start comes before it
      {kFilterRange, "IBMX", 9, kMarkDeliver},
      {kFilterRange, "MSFT", 9, kMarkDeliver},
      {kFilterRange, "MSFTX", 9, kMarkDrop},  // having the end as a proper prefix: after it
      {kFilterRange, "\xE9", 9, kMarkDrop},   // byte order: 0xE9 sorts after ASCII
      {kFilterOff, "ZED", 9, kMarkDeliver},
  };
  for (const Case& c : cases) {
    td.symbolFilterEnable = c.mode;
    EXPECT_EQ(c.mark, FilterMark(td, c.symbol, c.exg)) << int(c.mode) << " " << c.symbol << "/" << c.exg;
  }
  td.EndSymbol.clear();  // no end bound
  td.symbolFilterEnable = kFilterRange;
  EXPECT_EQ(kMarkDeliver, FilterMark(td, "ZZZ", 1));
  EXPECT_EQ(kMarkDrop, FilterMark(td, "AAA", 1));
}

TEST(JavaFilter, OptionKey) {
  QvOptionHdr h{};
  h.qvExpirationDate.NDays = 51000;
  h.PutCall = 1;
  h.strikePrice = 50000;
  EXPECT_EQ("XYZ51000P50000", OptionKey("XYZ", &h));
  h.PutCall = 0;
  h.strikePrice = -5;
  EXPECT_EQ("XYZ51000C-5", OptionKey("XYZ", &h));
  EXPECT_EQ("", OptionKey(nullptr, &h));
  EXPECT_EQ("", OptionKey("XYZ", nullptr));
}
