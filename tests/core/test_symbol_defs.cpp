// Symbol definitions, additions, symbol changes and deletions through tapes from the test-tape
// writer, decoded by the real frame stream, message layer and symbol tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "msg_harness.h"
#include "decoder/core/messages/QvSymbolDefs.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;

// Trade headers carry this day shifted left by 8 as their session, and the tests expect that same
// value back in a record's block key and the day itself in the session date's NDays.
constexpr uint32_t kDay = 51501;  // the writer's default tape date

// Writes a kind-3 header for the listed exchange and symbol index, then the definition body;
// option is left empty for plain symbols, and the option tests later find each contract under the
// number passed here.
void Def(Tape& t, uint32_t listed, uint32_t index, const tapetest::SymbolDefSpec& d,
         std::optional<uint32_t> option = {}) {
  tapetest::MsgHeader h;
  h.kind = 3;
  h.listed = listed;
  h.symbol = index;
  h.option = option;
  t.m.header(h);
  tapetest::symbolDefinition(t.m, d);
}

// Closes the messages queued so far with t.Frame(), then writes one control item of the given type
// through the writer t.w, not the message builder t.m, with its values encoded by the writer's
// coder.
void Control(Tape& t, uint32_t type, const std::vector<uint32_t>& values) {
  t.Frame();
  tapetest::ControlPayload c;
  tapetest::controlItem(c, t.w.coder(), type, values);
  t.w.control(c);
}

// Each trade's size adds to the record's total volume: the two trades of 300 and 200 in the change
// tests give the 500 that is checked later.
void Trade(Tape& t, uint32_t listed, uint32_t index, int32_t price, uint32_t size) {
  tapetest::MsgHeader h;
  h.kind = 1;
  h.listed = listed;
  h.symbol = index;
  h.session = kDay << 8;
  t.m.header(h);
  tapetest::TradeSpec tr;
  tr.type = 8;
  tr.price = price;
  tr.size = size;
  t.m.trade(tr);
}

// Keeps only symbol-change messages, in the order the harness saw them, so tests can count ADD,
// MOD and DEL reports apart from trades and categories.
std::vector<Seen> Changes(const Harness& h) {
  std::vector<Seen> out;
  for (const Seen& x : h.Messages())
    if (x.type == QvMSG_SYMBOLCHANGE) out.push_back(x);
  return out;
}

// A null result means no record is in use at that index, which the tests read as the symbol never
// having been defined.
QvSymbolRecord* Symbol(Harness& h, uint32_t listed, uint32_t index) {
  return QvUsedSymbol(QvListed(h.s, listed), index);
}

// ---------------------------------------------------------------------------------------------

TEST(SymbolDefs, AddsFollowTheAnnouncedCount) {
  // Only indexes at or above the announced 4000 count as additions: 5000 and 4000 report, 3999 and
  // 0 do not, and the order of the reports follows the tape.
  Tape t;
  Control(t, 1, {0, 0, 1, 4000});  // symbols of exchange 1: 4000 announced
  struct Row {
    uint32_t index;
    const char* name;
    bool add;
  } rows[] = {{5000, "eFIVE", true}, {3999, "eBELOW", false}, {4000, "eAT", true}, {0, "eZERO", false}};
  // Every row is still stored in the table whether or not it is reported, as the final loop
  // checks.
  for (const Row& r : rows) {
    tapetest::SymbolDefSpec d;
    d.name = r.name;
    Def(t, 1, r.index, d);
  }
  // An exchange without an announced count never reports additions.
  tapetest::SymbolDefSpec d;
  d.name = "eOTHER";
  Def(t, 2, 9000, d);
  // The closing frame makes sure the last definitions are flushed before the tape is closed.
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_TRUE(h.Errors().empty());
  const std::vector<Seen> adds = Changes(h);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].symbol, "eFIVE");
  // The atom is the index plus one: index 5000 gives atom 5001.
  EXPECT_EQ(adds[0].atom, 5001);
  EXPECT_EQ(adds[1].symbol, "eAT");
  for (const Seen& a : adds) {
    EXPECT_EQ(a.msg.coreData.SymbolChange.Status, QvSS_ADD);
    EXPECT_EQ(a.msg.coreData.SymbolChange.StatusChar, 'A');
    EXPECT_EQ(a.msg.coreData.SymbolChange.pqvsSymbolOld, nullptr);
    EXPECT_EQ(a.msg.coreHeader.ListedExg, 1);
    EXPECT_EQ(a.msg.coreHeader.pqvOptionHdr, nullptr);
    EXPECT_EQ(a.msg.coreHeader.qvSessionDate.NDays, kDay);
    EXPECT_EQ(a.msg.pYarmic3Ext, nullptr);
  }
  for (const Row& r : rows) {
    ASSERT_NE(Symbol(h, 1, r.index), nullptr) << r.name;
    EXPECT_STREQ(Symbol(h, 1, r.index)->name.String, r.name);
  }
}

// A definition sizes the record's state ahead of any data: one quote entry per value, one book per
// listed exchange with its own depth, and a last-trade record only when lastTrade is set.
TEST(SymbolDefs, DefinitionsPresizeBooksQuotesAndLastTrade) {
  Tape t;
  tapetest::SymbolDefSpec d;
  d.name = "eBOOK";
  d.values = {1, 2, 3, 4, 5};     // five quote slots
  d.books = {{12, 3}, {14, 40}};  // books of exchanges 12 and 14
  d.lastTrade = 1;
  Def(t, 1, 7, d);
  tapetest::SymbolDefSpec e;
  e.name = "eMANY";
  e.values.assign(300, 0);  // more slots than an 8-bit count holds
  Def(t, 1, 8, e);
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_TRUE(h.Errors().empty());
  QvSymbolRecord* r = Symbol(h, 1, 7);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->block.quotes, nullptr);
  EXPECT_EQ(r->block.quotes->count, 5);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(QvQuoteEntries(r->block.quotes)[i].priceType, 8);
  ASSERT_NE(r->block.lastTrade, nullptr);
  uint32_t books = 0;
  // Walks the book list and counts it; any book from an exchange other than 12 or 14 fails the
  // test.
  for (const QvMMBook* b = r->block.books; b; b = b->next, ++books) {
    if (b->reportingExg == 12)
      EXPECT_EQ(b->count, 3);
    else if (b->reportingExg == 14)
      EXPECT_EQ(b->count, 40);
    else
      ADD_FAILURE() << int(b->reportingExg);
  }
  EXPECT_EQ(books, 2u);
  QvSymbolRecord* many = Symbol(h, 1, 8);
  ASSERT_NE(many, nullptr);
  ASSERT_NE(many->block.quotes, nullptr);
  // The 300 values are capped at 255 quote slots, and with lastTrade unset no last-trade record is
  // made.
  EXPECT_EQ(many->block.quotes->count, 255);
  EXPECT_EQ(many->block.lastTrade, nullptr);
}

TEST(SymbolDefs, ExcludedQuotesLeaveTheStatesAlone) {
  Tape t;
  tapetest::SymbolDefSpec d;
  d.name = "eX";
  d.values = {1, 2};
  d.books = {{12, 3}};
  Def(t, 1, 7, d);
  t.Frame();
  // With both quote kinds excluded, neither quote entries nor books are allocated, although the
  // definition lists them.
  Harness h(QvCF_EXCLUDE_QUOTES | QvCF_EXCLUDE_QUOTES2);
  h.FeedFile(t.Close());
  EXPECT_TRUE(h.Errors().empty());
  QvSymbolRecord* r = Symbol(h, 1, 7);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->block.quotes, nullptr);
  EXPECT_EQ(r->block.books, nullptr);
}

// The change word selects the behaviour: 0 reports a MOD and moves the old record's state, 1
// reports but leaves the state, 2 moves it without a report, and an old exchange that was never
// seen does neither.
TEST(SymbolDefs, SymbolChangeTable) {
  struct Row {
    const char* what;
    uint32_t word;
    uint32_t oldListed;
    bool message;
    bool moves;
  } rows[] = {
      {"message, state moves", 0, 1, true, true},
      {"message, state stays", 1, 1, true, false},
      {"no message, state moves", 2, 1, false, true},
      {"old exchange never seen", 0, 40, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tape t;
    tapetest::SymbolDefSpec old;
    old.name = "eOLD";
    Def(t, 1, 10, old);
    Trade(t, 1, 10, 1500, 300);
    Trade(t, 1, 10, 1510, 200);
    tapetest::SymbolDefSpec d;
    d.name = "eNEW";
    // The change names the old symbol by exchange 1, index 10 and name eOLD, so it points at the
    // record the two trades filled.
    d.change = tapetest::SymbolChangeSpec{row.word, row.oldListed, 10, 0, "eOLD", {}};
    Def(t, 2, 20, d);
    t.Frame();
    Harness h;
    h.FeedFile(t.Close());
    EXPECT_TRUE(h.Errors().empty());
    const std::vector<Seen> changes = Changes(h);
    ASSERT_EQ(changes.size(), row.message ? 1u : 0u);
    if (row.message) {
      const Seen& m = changes[0];
      EXPECT_EQ(m.msg.coreData.SymbolChange.Status, QvSS_MOD);
      EXPECT_EQ(m.msg.coreData.SymbolChange.StatusChar, 'M');
      EXPECT_EQ(m.symbol, "eNEW");
      ASSERT_NE(m.msg.coreData.SymbolChange.pqvsSymbolOld, nullptr);
      EXPECT_STREQ(m.msg.coreData.SymbolChange.pqvsSymbolOld->String, "eOLD");
      EXPECT_EQ(m.msg.coreData.SymbolChange.ListedExgOld, 1);
      EXPECT_EQ(m.msg.coreHeader.ListedExg, 2);
      // The current record of the MOD is the old symbol: its last trade is what the callback sees.
      EXPECT_TRUE(m.hasTrade);
      EXPECT_EQ(m.trade.totalVolume, 500u);
    }
    QvSymbolRecord* oldRec = Symbol(h, 1, 10);
    QvSymbolRecord* newRec = Symbol(h, 2, 20);
    ASSERT_NE(oldRec, nullptr);
    ASSERT_NE(newRec, nullptr);
    // When the state moves, the new record takes the last trade (volume 500, last 1510) and the
    // session key, and the old record is left with no trade and a key of 0.
    if (row.moves) {
      ASSERT_NE(newRec->block.lastTrade, nullptr);
      EXPECT_EQ(newRec->block.lastTrade->totalVolume, 500u);
      EXPECT_EQ(newRec->block.lastTrade->last, 1510);
      EXPECT_EQ(newRec->block.key, kDay << 8);
      EXPECT_EQ(oldRec->block.lastTrade, nullptr);
      EXPECT_EQ(oldRec->block.key, 0u);
    } else {
      EXPECT_EQ(newRec->block.lastTrade, nullptr);
      ASSERT_NE(oldRec->block.lastTrade, nullptr);
      EXPECT_EQ(oldRec->block.lastTrade->totalVolume, 500u);
    }
  }
}

// A change whose old and new records are the same keeps the state: the volume reaches 300 + 100 =
// 400 rather than starting over at 100.
TEST(SymbolDefs, ChangeToTheSameRecordKeepsItsState) {
  Tape t;
  tapetest::SymbolDefSpec old;
  old.name = "eSAME";
  Def(t, 1, 10, old);
  Trade(t, 1, 10, 1500, 300);
  tapetest::SymbolDefSpec d;
  d.name = "eSAME";
  d.change = tapetest::SymbolChangeSpec{0, 1, 10, 0, "eSAME", {}};
  Def(t, 1, 10, d);
  Trade(t, 1, 10, 1600, 100);
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_TRUE(h.Errors().empty());
  // The change is still reported once as a MOD, although nothing moves.
  ASSERT_EQ(Changes(h).size(), 1u);
  QvSymbolRecord* r = Symbol(h, 1, 10);
  ASSERT_NE(r->block.lastTrade, nullptr);
  EXPECT_EQ(r->block.lastTrade->totalVolume, 400u);
}

TEST(SymbolDefs, OptionRootsContractsAndModifications) {
  Tape t;
  // The seven strike values fill entries 0 to 6 of the strike-code table that the root's values
  // are matched against.
  Control(t, 0, {5, 10, 15, 20, 25, 30, 35});  // strike codes: entries 0 to 6 (and 7 = 1)
  // A root with its strike codes and a contract hint of 2 x 3 = 6.
  tapetest::SymbolDefSpec root;
  root.name = "oABC";
  root.option = true;
  root.hintHalf = 3;
  root.values = {10, 20};
  root.code = {'A', ' ', 51600, 100000};
  Def(t, 1, 3, root, 2);
  // Contracts without a name, on the same root.
  tapetest::SymbolDefSpec c;
  c.option = true;
  c.code = {'A', ' ', 51700, 105000};
  Def(t, 1, 3, c, 6);  // at the hint: ADD (another expiration: its header is its own)
  c.code = {'M', ' ', 51600, 110000};
  Def(t, 1, 3, c, 5);  // below the hint: none
  // A second root whose contract takes the old contract's place through a change.
  tapetest::SymbolDefSpec n;
  n.name = "oXYZ";
  n.option = true;
  n.code = {'B', ' ', 51600, 120000};
  n.change = tapetest::SymbolChangeSpec{0, 1, 3, 2, "oABC", {'A', ' ', 51600, 100000}};
  Def(t, 1, 4, n, 9);
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_TRUE(h.Errors().empty());

  QvListedExchange* lx = QvListed(h.s, 1);
  QvOptionRoot* abc = QvUsedRoot(lx, 3);
  ASSERT_NE(abc, nullptr);
  // The contract hint is twice hintHalf: 2 x 3 = 6.
  EXPECT_EQ(abc->contractHint, 6u);
  EXPECT_EQ(abc->strikeCodeCount, 2);
  EXPECT_EQ(abc->strikeCodeMask, (1u << 1) | (1u << 3));  // entries 1 (10) and 3 (20)
  // As for symbols, the root's atom is its index plus one: index 3 gives 4.
  EXPECT_EQ(abc->name.Atom, 4);

  // Only two reports come out: the ADD from the contract at 6, which is reported under its root's
  // name, and the MOD of oXYZ; the contract at 5 stays silent.
  const std::vector<Seen> changes = Changes(h);
  ASSERT_EQ(changes.size(), 2u);
  const Seen& add = changes[0];
  EXPECT_EQ(add.msg.coreData.SymbolChange.Status, QvSS_ADD);
  EXPECT_EQ(add.symbol, "oABC");
  const Seen& mod = changes[1];
  EXPECT_EQ(mod.msg.coreData.SymbolChange.Status, QvSS_MOD);
  EXPECT_EQ(mod.symbol, "oXYZ");
  ASSERT_NE(mod.msg.coreData.SymbolChange.pqvsSymbolOld, nullptr);
  EXPECT_STREQ(mod.msg.coreData.SymbolChange.pqvsSymbolOld->String, "oABC");
  // The old header is a copy taken before the new contract's header was completed, although the
  // two contracts share one header (same expiration, strike field 0 when made).
  const QvOptionHdr* oldHdr = mod.msg.coreData.SymbolChange.pqvOptionHdrOld;
  const QvOptionHdr* newHdr = mod.msg.coreHeader.pqvOptionHdr;
  ASSERT_NE(oldHdr, nullptr);
  ASSERT_NE(newHdr, nullptr);
  // Distinct pointers show the old header was copied out rather than shared with the new
  // contract's header.
  EXPECT_NE(oldHdr, newHdr);
  EXPECT_EQ(oldHdr->strikePrice, 100000);
  EXPECT_STREQ(oldHdr->pqvsDateAndStrike->String, "A ");
  EXPECT_EQ(oldHdr->PutCall, 0);
  EXPECT_EQ(oldHdr->qvExpirationDate.NDays, 51600u);
  EXPECT_EQ(newHdr->strikePrice, 120000);
  EXPECT_STREQ(newHdr->pqvsDateAndStrike->String, "B ");
  EXPECT_EQ(newHdr->contractUnit, 100);
  // The contract at 5 has its header completed on demand, and that header reports a PutCall of 1,
  // where the first contract's header reported 0.
  QvOptionContract* put = QvUsedContract(abc, 5);
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(QvCompleteOptionHeader(h.s, abc, put)->PutCall, 1);
}

// A root defined without a hint reports nothing, but once the control of type 2 has ended the
// spin, a later contract on that root is reported as an ADD.
TEST(SymbolDefs, OptionAddsAfterTheSpinCompleteReport) {
  Tape t;
  tapetest::SymbolDefSpec root;
  root.name = "oR";
  root.option = true;
  root.code = {'A', ' ', 51600, 1000};
  Def(t, 1, 3, root, 0);  // no hint: nothing before the spin's end
  Control(t, 2, {1});     // options spin of exchange 0, then SYMBOLSPIN COMPLETE
  tapetest::SymbolDefSpec c;
  c.option = true;
  c.code = {'A', ' ', 51600, 2000};
  Def(t, 1, 3, c, 1);
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_TRUE(h.Errors().empty());
  const std::vector<Seen> changes = Changes(h);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].symbol, "oR");
  ASSERT_NE(changes[0].msg.coreHeader.pqvOptionHdr, nullptr);
  // The reported header is the new contract's, with strike 2000, not the root's 1000.
  EXPECT_EQ(changes[0].msg.coreHeader.pqvOptionHdr->strikePrice, 2000);
}

// A nameless option definition for a root index with no root yet reports error 10, makes a
// placeholder root named o@TMP that holds the contract, and the next definition is still decoded.
TEST(SymbolDefs, NamelessOptionDefinitionForAnUnknownRootReportsTen) {
  Tape t;
  tapetest::SymbolDefSpec c;
  c.option = true;
  c.code = {'C', ' ', 51600, 3000};
  Def(t, 1, 9, c, 4);
  tapetest::SymbolDefSpec after;
  after.name = "eAFTER";
  Def(t, 1, 11, after);  // decoding goes on in step
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  const std::vector<std::string> errors = h.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error,10,", 0), 0u) << errors[0];
  QvOptionRoot* root = QvUsedRoot(QvListed(h.s, 1), 9);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name.String, "o@TMP");
  QvOptionContract* contract = QvUsedContract(root, 4);
  ASSERT_NE(contract, nullptr);
  EXPECT_STREQ(contract->code.String, "C ");
  EXPECT_EQ(contract->strike, 3000);
  ASSERT_NE(Symbol(h, 1, 11), nullptr);
  EXPECT_STREQ(Symbol(h, 1, 11)->name.String, "eAFTER");
}

// Neither change can be applied: the first definition has no name, and the second index is beyond
// the tables; between them exactly one error 11 is reported, no change is reported, and decoding
// goes on.
TEST(SymbolDefs, ChangesThatCannotApplyAreReadAndDropped) {
  Tape t;
  tapetest::SymbolDefSpec old;
  old.name = "eOLD";
  Def(t, 1, 10, old);
  Trade(t, 1, 10, 1500, 300);
  // A change on a nameless symbol definition, and one on an index beyond the tables.
  tapetest::SymbolDefSpec nameless;
  nameless.change = tapetest::SymbolChangeSpec{0, 1, 10, 0, "eOLD", {}};
  Def(t, 1, 20, nameless);
  tapetest::SymbolDefSpec far;
  far.name = "eFAR";
  far.change = tapetest::SymbolChangeSpec{0, 1, 10, 0, "eOLD", {}};
  // This index lies far beyond any table size, so no record can be made for it.
  Def(t, 1, 0xFFFFFFF0u, far);
  tapetest::SymbolDefSpec after;
  after.name = "eAFTER";
  Def(t, 1, 11, after);
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  const std::vector<std::string> errors = h.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error,11,", 0), 0u) << errors[0];
  EXPECT_TRUE(Changes(h).empty());
  ASSERT_NE(Symbol(h, 1, 11), nullptr);
  EXPECT_STREQ(Symbol(h, 1, 11)->name.String, "eAFTER");
  // The nameless definition leaves index 20 with no record at all.
  EXPECT_EQ(Symbol(h, 1, 20), nullptr);
  // The old symbol keeps its state.
  ASSERT_NE(Symbol(h, 1, 10)->block.lastTrade, nullptr);
  EXPECT_EQ(Symbol(h, 1, 10)->block.lastTrade->totalVolume, 300u);
}

// After a synchronisation marks every symbol pending, redefining eBBB at index 5 swaps the two
// records: the name keeps its atom and state and clears its pending mark, while eAAA moves to 9
// still pending.
TEST(SymbolDefs, RedefinitionAfterASynchronisationRenumbers) {
  Tape t;
  tapetest::SymbolDefSpec a, b;
  a.name = "eAAA";
  b.name = "eBBB";
  Def(t, 1, 5, a);
  Def(t, 1, 9, b);
  Trade(t, 1, 9, 700, 10);
  t.Frame();
  tapetest::SyncSpec sync;
  sync.A = 1;  // mark every symbol for redefinition
  t.w.sync(sync);
  t.w.setUpChannel(1);
  t.m.reset();
  Def(t, 1, 5, b);  // eBBB now at 5: the records exchange places
  t.Frame();
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_TRUE(h.Errors().empty());
  QvSymbolRecord* at5 = Symbol(h, 1, 5);
  QvSymbolRecord* at9 = Symbol(h, 1, 9);
  ASSERT_TRUE(at5 && at9);
  EXPECT_STREQ(at5->name.String, "eBBB");
  // Atom 10 is the one eBBB got at index 9, which shows the record moved rather than being
  // renamed.
  EXPECT_EQ(at5->name.Atom, 10);
  ASSERT_NE(at5->block.lastTrade, nullptr);  // the state went with the name
  EXPECT_EQ(at5->block.lastTrade->last, 700);
  EXPECT_FALSE(at5->block.key & QV_PENDING);
  EXPECT_STREQ(at9->name.String, "eAAA");
  EXPECT_TRUE(at9->block.key & QV_PENDING);
  // One symbol is still waiting for its redefinition: eAAA at index 9.
  EXPECT_EQ(QvListed(h.s, 1)->symbolsPending, 1u);
}

// A category message reports a deletion only when its text is xD, its day equals the session day
// and its flag is 0; a change to any one of these leaves only the category message.
TEST(SymbolDefs, DeletionCategory) {
  struct Row {
    const char* text;
    uint32_t day;
    uint32_t f3;
    bool del;
  } rows[] = {{"xD", kDay, 0, true},
              {"xA", kDay, 0, false},
              {"xD", kDay - 1, 0, false},
              {"xD", kDay, 1, false},
              {"D", kDay, 0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Tape t;
    t.Frame();
    tapetest::ControlPayload c;
    tapetest::CategoryDef def;
    def.id = 30;
    def.name = "SymbolStatus";
    // Field 2 (Note) is declared but not sent: the message sends values for fields 0, 1 and 3
    // while declaring all four.
    def.fields = {{"Day", "", 4, 0}, {"Code", "", 3, 0}, {"Note", "", 4, 0}, {"Flag", "", 4, 0}};
    tapetest::categoryItem(c, t.w.coder(), def);
    t.w.control(c);
    tapetest::SymbolDefSpec s;
    s.name = "eDEL";
    Def(t, 1, 2, s);
    tapetest::MsgHeader hd;
    hd.kind = 2;
    hd.listed = 1;
    hd.symbol = 2;
    // The session of kDay << 8 is what the Day field must match; the row with kDay - 1 fails that
    // test.
    hd.session = kDay << 8;
    t.m.header(hd);
    tapetest::CategoryMsg cm;
    cm.id = 30;
    cm.fieldCount = 4;
    tapetest::CategoryValue v0, v1, v3;
    v0.k = 0;
    v0.decodeType = 4;
    v0.value = row.day;
    v1.k = 1;
    v1.decodeType = 3;
    v1.text = row.text;
    v3.k = 3;
    v3.decodeType = 4;
    v3.value = row.f3;
    cm.fields = {v0, v1, v3};
    t.m.category(cm);
    t.Frame();
    Harness h;
    h.FeedFile(t.Close());
    EXPECT_TRUE(h.Errors().empty());
    const std::vector<Seen> msgs = h.Messages();
    std::vector<Seen> kinds;
    for (const Seen& x : msgs)
      if (x.type == QvMSG_SYMBOLCHANGE || x.type == QvMSG_CATEGORY) kinds.push_back(x);
    // When a deletion is reported, it comes before the category message that caused it.
    ASSERT_EQ(kinds.size(), row.del ? 2u : 1u);
    if (row.del) {
      EXPECT_EQ(kinds[0].type, uint32_t(QvMSG_SYMBOLCHANGE));
      EXPECT_EQ(kinds[0].msg.coreData.SymbolChange.Status, QvSS_DEL);
      EXPECT_EQ(kinds[0].msg.coreData.SymbolChange.StatusChar, 'D');
      EXPECT_EQ(kinds[0].symbol, "eDEL");
      EXPECT_EQ(kinds[0].msg.coreHeader.ListedExg, 1);
    }
    EXPECT_EQ(kinds.back().type, uint32_t(QvMSG_CATEGORY));
  }
}

}  // namespace
