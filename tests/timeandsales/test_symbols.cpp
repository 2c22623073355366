// Time-and-sales symbol lists: parsing the symbols text, the plain-entry matcher (with exchange
// prefixes), judging symbols and option contracts in both contract styles, the category table and
// futures roots resolved from category-70 messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TasSymbols.h"
#include "ts_fake_records.h"

namespace {

using namespace tas;
using tastest::FakeContract;
using tastest::FakeString;

using Strings = std::vector<std::string>;

const char* QV_STDCALL Exchanges(int table, int id) {
  if (table != QvST_EXCHANGE) return nullptr;
  switch (id) {
    case 1:
      return "XNAS|Nasdaq";
    case 2:
      return "XNYS NYSE";
    default:
      return nullptr;
  }
}

TEST(TasSymbols, ParseTable) {
  struct Case {
    const char* text;
    Strings plain, roots, contracts;
    int futures;
  };
  const Case cases[] = {
      {"eAAPL+o,eSPY", {"eAAPL", "eSPY"}, {"eAAPL"}, {}, 0},
      {"eAAPL~o", {}, {"eAAPL"}, {}, 0},
      {"oAAQ", {}, {}, {"oAAQ"}, 0},
      {"eMSFT\r\neAAPL", {"eMSFT", "eAAPL"}, {}, {}, 0},
      {",,eIBM,,", {"eIBM"}, {}, {}, 0},
      {"fES+o", {"fES"}, {"fES"}, {}, 1},
      {"fES~o,fNQ+o", {"fNQ"}, {"fES", "fNQ"}, {}, 2},
      {"XNAS:eMSFT", {"XNAS:eMSFT"}, {}, {}, 0},
      // Only "+o"/"~o" exactly makes a root; anything longer is two plain pieces.
      {"eAAPL+oAAQ", {"eAAPL"}, {}, {"oAAQ"}, 0},
      {"eAAPL+", {"eAAPL"}, {}, {}, 0},
      {"eAAPL+o", {"eAAPL"}, {"eAAPL"}, {}, 0},
      {"eA~o\neB+o", {"eB"}, {"eA", "eB"}, {}, 0},
      {"", {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SymbolLists l;
    l.build(c.text);
    EXPECT_EQ(l.plain.entries(), c.plain) << c.text;
    EXPECT_EQ(l.roots.entries(), c.roots) << c.text;
    EXPECT_EQ(l.contracts.entries(), c.contracts) << c.text;
    EXPECT_EQ(l.futuresRoots, c.futures) << c.text;
  }
}

TEST(TasSymbols, AFullListTakesNoMoreAndReleasedEntriesShrinkTheCount) {
  std::string text;
  for (int i = 0; i < 16385; ++i) text += "e" + std::to_string(i) + ",";
  SymbolLists l;
  l.build(text);
  ASSERT_EQ(l.plain.count(), 16384u);
  EXPECT_EQ(*l.plain[16383], "e16383");
  // What did not fit is counted, so a run can refuse a list it cannot hold whole.
  EXPECT_EQ(l.plain.dropped(), 1u);
  EXPECT_EQ(l.roots.dropped(), 0u);
  // A new build releases everything first.
  l.build("oA,oB,oC");
  ASSERT_EQ(l.plain.count(), 0u);
  EXPECT_EQ(l.plain.dropped(), 0u);
  l.contracts.release(1);
  EXPECT_EQ(l.contracts.count(), 3u);
  l.contracts.release(2);
  EXPECT_EQ(l.contracts.count(), 1u);  // trailing nulls go
  l.contracts.release(0);
  EXPECT_TRUE(l.contracts.empty());
}

TEST(TasSymbols, Matcher) {
  struct Case {
    const char* entry;
    const char* symbol;
    const char* exchange;
    bool match;
  };
  const Case cases[] = {
      {"e*", "eMSFT", nullptr, true},
      {"eMS?T", "eMSFT", nullptr, true},
      {"eMSF", "eMSFT", nullptr, false},
      {"eMSFT", "emsft", nullptr, true},
      {"emsft", "eMSFT", nullptr, false},
      {"e*T", "eMSFT", nullptr, true},
      {"e*F", "eFOOF", nullptr, false},  // no backtracking
      {"eMSFT?", "eMSFT", nullptr, false},
      {"?MSFT", "eMSFT", nullptr, false},  // the first character exactly
      {"", "eMSFT", nullptr, false},
      {"XNAS:eMSFT", "eMSFT", "XNAS|Nasdaq", true},
      {"XNAS:eMSFT", "eMSFT", "XNYS|NYSE", false},
      {"XNAS:eMSFT", "eMSFT", nullptr, false},
      {"XNYS:e*", "eIBM", "XNYS NYSE", true},  // the text stops at a blank too
      {"XNY:e*", "eIBM", "XNYS NYSE", false},
      {"XNAS", "XNAS", "XNAS|Nasdaq", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchPlainEntry(c.entry, c.symbol, c.exchange), c.match) << c.entry << " / " << c.symbol;
}

TEST(TasSymbols, JudgesPlainSymbolsOnceWithExchangePrefixes) {
  SymbolLists l;
  l.build("XNAS:eMSFT,eIB?");
  const JudgeContext ctx{&Exchanges, false};
  FakeString msft("eMSFT"), ibm("eIBM"), other("eXYZ");
  YarmicMessage onNasdaq = tastest::SymbolMessage(msft, QvMSG_TRADE, 1);
  judge(l, onNasdaq, ctx);
  EXPECT_EQ(msft.mark(), kMarkWanted);
  FakeString msft2("eMSFT");
  YarmicMessage onNyse = tastest::SymbolMessage(msft2, QvMSG_TRADE, 2);
  judge(l, onNyse, ctx);
  EXPECT_EQ(msft2.mark(), kMarkUnwanted);
  FakeString msft3("eMSFT");
  YarmicMessage unknownExchange = tastest::SymbolMessage(msft3, QvMSG_TRADE, 3);
  judge(l, unknownExchange, ctx);
  EXPECT_EQ(msft3.mark(), kMarkUnwanted);
  YarmicMessage m = tastest::SymbolMessage(ibm);
  judge(l, m, ctx);
  EXPECT_EQ(ibm.mark(), kMarkWanted);
  EXPECT_TRUE(wanted(m));
  YarmicMessage o = tastest::SymbolMessage(other);
  judge(l, o, ctx);
  EXPECT_EQ(other.mark(), kMarkUnwanted);
  EXPECT_FALSE(wanted(o));
  // Judged words stay as they are; plain entries are never released.
  other.mark() = kMarkWanted;
  judge(l, o, ctx);
  EXPECT_EQ(other.mark(), kMarkWanted);
  EXPECT_EQ(l.plain.count(), 2u);
  clearMarks(o);
  EXPECT_EQ(other.mark(), 0);
}

TEST(TasSymbols, RootsMarkTheirOptions) {
  const JudgeContext ctx{&Exchanges, true};
  {
    SymbolLists l;
    l.build("eAAPL~o");
    FakeContract c("oAAPL", "eAAPL", "A ", 150000, tastest::Date(2024, 1, 19));
    YarmicMessage under = tastest::SymbolMessage(c.underlying);
    judge(l, under, ctx);
    EXPECT_EQ(c.underlying.mark(), kMarkRoot | kMarkUnwanted);  // its options only
    EXPECT_TRUE(l.roots.empty());                               // the root entry is used up
    EXPECT_FALSE(wanted(under));
    YarmicMessage opt = c.message();
    judge(l, opt, ctx);
    EXPECT_EQ(c.dateStrike.mark(), kMarkWanted);
    EXPECT_EQ(c.root.mark(), kMarkWanted);
    EXPECT_TRUE(wanted(opt));
  }
  {
    SymbolLists l;
    l.build("eaapl+o");  // root entries ignore letter case
    FakeContract c("oAAPL", "eAAPL", "A ", 150000, tastest::Date(2024, 1, 19));
    YarmicMessage under = tastest::SymbolMessage(c.underlying);
    judge(l, under, ctx);
    EXPECT_EQ(c.underlying.mark(), kMarkRoot | kMarkUnwanted);  // "eaapl" as a plain entry is lower case
    YarmicMessage opt = c.message();
    judge(l, opt, ctx);
    EXPECT_TRUE(wanted(opt));
  }
  {
    // A contract met before its underlying: the underlying is judged first.
    SymbolLists l;
    l.build("eAAPL+o");
    FakeContract c("oAAPL", "eAAPL", "A ", 150000, tastest::Date(2024, 1, 19));
    YarmicMessage opt = c.message();
    judge(l, opt, ctx);
    EXPECT_TRUE(wanted(opt));
    EXPECT_EQ(c.underlying.mark(), kMarkRoot | kMarkWanted);
  }
  {
    // A contract whose underlying was never judged as a root is not wanted.
    SymbolLists l;
    l.build("eAAPL+o");
    FakeContract c("oMSFT", "eMSFT", "A ", 150000, tastest::Date(2024, 1, 19));
    YarmicMessage opt = c.message();
    judge(l, opt, ctx);
    EXPECT_EQ(c.dateStrike.mark(), kMarkUnwanted);
    EXPECT_FALSE(wanted(opt));
  }
}

TEST(TasSymbols, ContractEntries) {
  struct Case {
    const char* list;
    const char* root;
    const char* ds;
    int32_t strike;
    int day;
    bool newer;
    bool want;
    bool released;
  };
  const Case cases[] = {
      {"oAAQ", "oAAQ", "AB", 0, 19, false, true, false},  // every AAQ contract, entry kept
      {"oAA*", "oAAQ", "AB", 0, 19, false, true, false},
      {"oAA*", "oAAX", "CD", 0, 19, false, true, false},
      {"oAAQ AB", "oAAQ", "AB", 0, 19, false, true, true},  // older style: that contract only
      {"oAAQ AB", "oAAQ", "AC", 0, 19, false, false, false},
      {"oAAQ AB", "oAAQX", "AB", 0, 19, false, false, false},
      {"oAAQ ABC", "oAAQ", "AB", 0, 19, false, false, false},
      {"oAAPL_2419A150.5", "oAAPL", "A ", 150500, 19, true, true, true},
      {"oAAPL_2419A150.50", "oAAPL", "A ", 150500, 19, true, true, true},
      {"oAAPL_2419A150.5001", "oAAPL", "A ", 150500, 19, true, false, false},
      {"oAAPL_2419A150.5", "oAAPL", "A ", 150500, 18, true, false, false},
      {"oAAPL_2419M150.5", "oAAPL", "A ", 150500, 19, true, false, false},
      {"oAAPL_2419A150", "oAAPL", "A ", 150000, 19, true, true, true},
      {"oAAPL_2419A", "oAAPL", "A ", 0, 19, true, false, false},
      {"oAAPL_2419A150.", "oAAPL", "A ", 150000, 19, true, true, true},
      {"oAAPL_2419A99999999999", "oAAPL", "A ", 150000, 19, true, false, false},
      // The other style's entry does not match.
      {"oAAPL_2419A150", "oAAPL", "A ", 150000, 19, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.root + " " + c.ds);
    SymbolLists l;
    l.build(c.list);
    FakeContract k(c.root, "eX", c.ds, c.strike, tastest::Date(2024, 1, c.day));
    YarmicMessage m = k.message();
    judge(l, m, JudgeContext{nullptr, c.newer});
    EXPECT_EQ(wanted(m), c.want);
    EXPECT_EQ(k.dateStrike.mark(), c.want ? kMarkWanted : kMarkUnwanted);
    EXPECT_EQ(l.contracts.empty(), c.released);
  }
}

TEST(TasSymbols, TheSharedRootLevelStringIsNeverMarked) {
  // Root-level categories carry the "@@" string (Atom 0) shared by every root: the root decides.
  SymbolLists l;
  l.build("oAAQ");
  FakeContract rootLevel("oAAQ", "eX", "@@", 0, QvDate{}, false, 0);
  YarmicMessage m = rootLevel.message(QvMSG_CATEGORY);
  judge(l, m, JudgeContext{});
  EXPECT_EQ(rootLevel.dateStrike.mark(), 0);
  EXPECT_EQ(rootLevel.root.mark(), kMarkWanted);
  EXPECT_TRUE(wanted(m));
  FakeContract other("oZZZ", "eY", "@@", 0, QvDate{}, false, 0);
  YarmicMessage n = other.message(QvMSG_CATEGORY);
  judge(l, n, JudgeContext{});
  EXPECT_EQ(other.dateStrike.mark(), 0);
  EXPECT_EQ(other.root.mark(), kMarkUnwanted);
  EXPECT_FALSE(wanted(n));
  EXPECT_EQ(contractString(n), nullptr);
}

TEST(TasSymbols, CategoryTable) {
  struct Case {
    const char* ids;
    std::vector<uint32_t> on;
    bool all;
  };
  const Case cases[] = {
      {"", {}, true},          {"  ", {}, true},           {"5,7", {5, 7}, false}, {"150", {}, false},
      {"99,100", {99}, false}, {" 5 , 7 ", {5, 7}, false}, {"x,0,", {0}, false},
  };
  for (const Case& c : cases) {
    CategoryTable t;
    t.build(c.ids);
    for (uint32_t id = 0; id < 260; ++id) {
      const bool want = c.all ? id < 256 : std::find(c.on.begin(), c.on.end(), id) != c.on.end();
      EXPECT_EQ(t.selected(id), want) << c.ids << " id " << id;
    }
  }
}

// A category-70 message for symbol `sym` with text fields 3..5 (nullptr: unset).
struct Cat70 {
  FakeString symbol, name;
  QvCategoryField fields[6]{};
  YarmicMessage m{};
  Cat70(const std::string& sym, const char* f3, const char* f4, const char* f5) : symbol(sym), name("Futures", 70) {
    const char* texts[6] = {nullptr, nullptr, nullptr, f3, f4, f5};
    for (int i = 0; i < 6; ++i) {
      fields[i].FieldType = QvCFT_STRINGZ;
      fields[i].Set = texts[i] != nullptr;
      fields[i].data.StringZ = texts[i];
    }
    m.MessageType = QvMSG_CATEGORY;
    m.coreHeader.pqvStringSymbol = symbol.get();
    m.coreData.Category.pqvStringCategory = name.get();
    m.coreData.Category.pqvFields = fields;
    m.coreData.Category.NFields = 6;
  }
};

YarmicSystem At(uint32_t ms) {
  YarmicSystem s{};
  s.qvTime.MsOfDay = ms;
  return s;
}

TEST(TasSymbols, FuturesRootsResolveInEitherOrder) {
  EXPECT_EQ(futuresRootSymbol("fES"), "rfES");
  EXPECT_EQ(futuresRootSymbol("fES.CME"), "rfES");
  SymbolLists l;
  l.build("fES+o,fNQ~o,eIBM");
  ASSERT_EQ(l.futuresRoots, 2);
  FuturesResolver r(l);
  // The second root's message first: it is resolved too.
  Cat70 nq("rfNQ", "fNQH4", "fNQM4", nullptr);
  EXPECT_EQ(r.onMessage(At(1000), nq.m), 0);
  EXPECT_EQ(r.pending(), 1);
  Cat70 es("rfES", nullptr, "*", " x");       // A falls back to the entry with 'p'; B and C to A
  EXPECT_EQ(r.onMessage(At(2000), es.m), 1);  // all resolved: the run stops
  EXPECT_EQ(r.pending(), 0);
  EXPECT_EQ(l.plain.entries(), (Strings{"fES", "eIBM", "fNQM4", "fNQH4", "pES"}));
  EXPECT_TRUE(l.roots.empty());
}

TEST(TasSymbols, FuturesFallbacksAndLimits) {
  struct Case {
    const char* f3;
    const char* f4;
    const char* f5;
    Strings added;
  };
  const Case cases[] = {
      {"fESH4", "fESM4", "fESU4", {"fESM4", "fESU4"}}, {"fESH4", nullptr, nullptr, {"fESH4"}},  // B = C = A
      {nullptr, nullptr, "fESU4", {"pES", "fESU4"}},   {"", "\0", "*x", {"pES"}},               // unusable texts
      {"fESH4", "fESU4", "fESU4", {"fESU4"}},  // C equal to B is added once
  };
  for (const Case& c : cases) {
    SymbolLists l;
    l.build("fES~o");
    FuturesResolver r(l);
    Cat70 es("rfES", c.f3, c.f4, c.f5);
    EXPECT_EQ(r.onMessage(At(500), es.m), 1);
    EXPECT_EQ(l.plain.entries(), c.added);
  }
  // Other categories and symbols are ignored; past 00:01:00 the run stops unresolved.
  SymbolLists l;
  l.build("fES~o");
  FuturesResolver r(l);
  Cat70 wrong("rfNQ", "x", nullptr, nullptr);
  EXPECT_EQ(r.onMessage(At(500), wrong.m), 0);
  Cat70 es("rfES", "a", nullptr, nullptr);
  es.name.get()->Atom = 71;
  EXPECT_EQ(r.onMessage(At(500), es.m), 0);
  EXPECT_EQ(r.onMessage(At(60001), es.m), 1);
  EXPECT_EQ(r.pending(), 1);
  // A live tape without data: waits end the run after a bound.
  SymbolLists w;
  w.build("fES~o");
  FuturesResolver rw(w);
  YarmicMessage status{};
  YarmicSystem wait = At(0);
  wait.Status = QvCORESTATUS_WAITFORCOREACCESS;
  int rc = 0;
  for (int i = 0; i < 100 && rc == 0; ++i) rc = rw.onMessage(wait, status);
  EXPECT_EQ(rc, 1);
}

}  // namespace
