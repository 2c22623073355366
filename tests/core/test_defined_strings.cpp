// Defined strings: the tape's own tables, the category names, the library's fixed word lists and
// the rules of the older tape formats, through sYarmicGetDefinedString; lookups out of range give
// null, a thread without a run the empty text.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "services_fixture.h"

namespace {

using msgtest::Harness;
using svctest::Services;

struct Row {
  uint32_t format;
  int table, index;
  const char* text;  // null: not found
};

TEST(DefinedStrings, TapeTablesFixedListsAndFormats) {
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  w.sync();
  tapetest::ControlPayload p;
  tapetest::stringItem(p, w.coder(), QvST_PERMID, 1, "OPRA TRD");
  tapetest::stringItem(p, w.coder(), QvST_EXCHANGE, 4, "NYSE");
  tapetest::stringItem(p, w.coder(), QvST_OPRAEXCHANGELIST, 1, "TAPE16-1");
  tapetest::stringItem(p, w.coder(), QvST_OPRAEXCHANGELIST, 2, "TAPE16-2");
  tapetest::stringItem(p, w.coder(), QvST_OPRAEXCHANGELIST, 5, "TAPE16-5");
  tapetest::stringItem(p, w.coder(), QvST_VOLUMETYPE, 1, "TapeVolume");
  tapetest::stringItem(p, w.coder(), QvST_SYMBOLTYPES, 5, "Five");
  tapetest::stringItem(p, w.coder(), 63, 0, "Last table");
  tapetest::CategoryDef dividend;
  dividend.id = 5;
  dividend.name = "Dividend";
  dividend.fields.push_back({"Amount", "", 4, 0});
  tapetest::categoryItem(p, w.coder(), dividend);
  tapetest::CategoryDef empty;
  empty.id = 7;
  empty.name = "Empty";
  tapetest::categoryItem(p, w.coder(), empty);
  w.control(p);
  w.endOfDay();
  w.close();
  Harness h;
  h.FeedFile(out.bytes());
  ASSERT_EQ(h.Errors(), std::vector<std::string>{});
  Services svc(h);

  constexpr uint32_t V9 = 0x10009, VA = 0x1000A, V2 = 0x20001;
  // clang-format off
  const Row rows[] = {
      // The tape's tables.
      {V2, QvST_PERMID, 1, "OPRA TRD"},
      {V2, QvST_EXCHANGE, 4, "NYSE"},
      {V2, QvST_EXCHANGE, 5, nullptr},
      {V2, 63, 0, "Last table"},
      // The tape's entry wins over a fixed list; other entries still come from the list.
      {V2, QvST_VOLUMETYPE, 1, "TapeVolume"},
      {V2, QvST_VOLUMETYPE, 3, "TotalVolumeX100"},
      {V2, QvST_SYMBOLTYPES, 5, "Five"},
      // Fixed lists where the tape has no table.
      {V2, QvST_SYMBOLCHANGETYPE, 1, "Delete"},
      {V2, QvST_SYMBOLCHANGETYPE, 3, nullptr},
      {V2, QvST_NASDBIDTICK, 0, ""},  // empty text, not null
      {V2, QvST_NASDBIDTICK, 3, "Not Available"},
      {V2, QvST_MARKETMAKERTYPE, 2, "Primary"},
      {V2, QvST_MMQUOTETYPE, 6, "DeletePosition"},
      {V2, QvST_MMQUOTETYPE, 7, nullptr},
      {V2, QvST_REFRESHTYPE, 3, "Synchronizing"},
      {V2, QvST_EXPIRATIONCYCLE, 9, "Qtr"},
      {V2, QvST_QTEMATCHTYPE, 5, "AboveAsk"},
      {V2, QvST_QTEMATCHFLAGS, 1, "Crossed"},
      {V2, QvST_SIGHIGHLOWTYPE, 4, "NewHigh"},
      {V2, QvST_BBOCHANGEFLAGS, 3, ""},
      {V2, QvST_BBOCHANGEFLAGS, 6, "AskSize"},
      {V2, QvST_TRADECONDFLAGS, 2, "NoLow"},
      {V2, QvST_PRICEFLAGS, 6, "Settlement"},
      {V2, QvST_PRICEFLAGS, 7, nullptr},
      // Symbol types by letter, upper-case letter or index.
      {V2, QvST_SYMBOLTYPES, 'O', "Option"},
      {V2, QvST_SYMBOLTYPES, 'o', "Option"},
      {V2, QvST_SYMBOLTYPES, 14, "Option"},
      {V2, QvST_SYMBOLTYPES, 'z', "Spread"},
      {V2, QvST_SYMBOLTYPES, 'a', " "},
      {V2, QvST_SYMBOLTYPES, 26, nullptr},
      {V2, QvST_SYMBOLTYPES, '{', nullptr},
      // Categories: defined with fields, without fields, not defined.
      {V2, QvST_CATEGORY, 5, "Dividend"},
      {V2, QvST_CATEGORY, 7, nullptr},
      {V2, QvST_CATEGORY, 8, nullptr},
      {V2, QvST_CATEGORY, 256, nullptr},
      // Tables outside 2 to 63.
      {V2, 1, 0, nullptr},
      {V2, 0, 0, nullptr},
      {V2, 64, 0, nullptr},
      // Older formats: table 16's first three entries are fixed, 29 reads table 16, 14 is gone.
      {V9, QvST_OPRAEXCHANGELIST, 1, "CBOE"},
      {V9, QvST_OPRAEXCHANGELIST, 0, "COMP"},
      {V9, QvST_OPRAEXCHANGELIST, 2, "ISEX"},
      {V9, QvST_OPRAEXCHANGELIST, 5, "TAPE16-5"},
      {V9, QvST_OPRAEXCHANGELIST, 6, nullptr},
      {V9, QvST_SETTLEFLAGMAP, 2, "TAPE16-2"},
      {V9, QvST_SETTLEFLAGMAP, 3, nullptr},
      {V9, QvST_OHLCFLAGS, 0, nullptr},
      {V9, QvST_OPRAEXCHANGELIST, 7, nullptr},
      {VA, QvST_OPRAEXCHANGELIST, 7, "NQEX"},
      {VA, QvST_OPRAEXCHANGELIST, 1, "TAPE16-1"},
      {V2, QvST_OPRAEXCHANGELIST, 7, "NQEX"},
      {V2, QvST_SETTLEFLAGMAP, 2, nullptr},
      // Negative and huge indexes never read outside a table.
      {V2, QvST_PERMID, -1, nullptr},
      {V2, QvST_PERMID, INT_MIN, nullptr},
      {V2, QvST_SYMBOLCHANGETYPE, -1, nullptr},
      {V2, QvST_SYMBOLTYPES, -97, nullptr},
      {V2, QvST_CATEGORY, -1, nullptr},
      {V2, -1, 0, nullptr},
      {V2, INT_MIN, INT_MIN, nullptr},
      {V2, QvST_EXCHANGE, INT_MAX, nullptr},
      {V9, QvST_OPRAEXCHANGELIST, -1, nullptr},
      {V9, QvST_SETTLEFLAGMAP, INT_MIN, nullptr},
  };
  // clang-format on
  const uint32_t format = h.s->formatVersion;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.format << std::dec << " " << row.table << "/" << row.index);
    h.s->formatVersion = row.format;
    const char* got = sYarmicGetDefinedString(row.table, row.index);
    if (!row.text) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, row.text);
    }
  }
  h.s->formatVersion = format;
}

TEST(DefinedStrings, WithoutARunTheEmptyText) {
  const char* t = sYarmicGetDefinedString(QvST_SYMBOLCHANGETYPE, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "");
  t = sYarmicGetDefinedString(1, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "");
}

}  // namespace
