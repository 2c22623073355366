// Symbol spins over a decoded tape with known symbols on three listed exchanges (some in overflow
// slots) and option roots with contracts: the spun sets, the spin fields, the atom during each
// call, the result table, the temporary callback and user data, nested spins and a callback that
// enlarges the spin's limit.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "services_fixture.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using msgtest::Tape;
using svctest::Services;

// Copy of what one spin callback sees, taken during the call so the tests can check it after the
// spin returns; the value-initialisation in SpinCallback leaves hasHeader false and the option
// fields empty or zero when the message has no option header.
struct SpinSeen {
  std::string symbol;
  uint32_t type, listed, spinID, iterLimit, subIterLimit, iterCount, subIterCount;
  int32_t atom, userData;
  uint32_t sessionDay;
  uint8_t sessionID;
  bool hasHeader;
  std::string dateAndStrike, underlying;
  int32_t strike;
  uint8_t putCall;
};

// Records the callbacks in order; answer picks each call's return value, and when it is unset
// SpinCallback returns 0.
struct SpinLog {
  std::vector<SpinSeen> seen;
  std::function<int(const SpinSeen&, const YarmicMessage*)> answer;
};
// Global because SpinCallback has the plain callback signature with no pointer of its own;
// SpinCallback dereferences it, so it must point at a live log whenever a spin can reach that
// callback.
SpinLog* g_log = nullptr;

// The temporary callback handed to sYarmicSpinSymbols: it copies the message and the global state
// visible during the call into g_log, then returns what the log's answer decides.
int SpinCallback(const YarmicSystem* sys, const YarmicMessage* m) {
  SpinSeen x{};
  x.type = m->MessageType;
  // A message without a symbol string is recorded with an empty symbol rather than a null read.
  x.symbol = m->coreHeader.pqvStringSymbol ? m->coreHeader.pqvStringSymbol->String : "";
  x.listed = m->coreHeader.ListedExg;
  const YarmicSymbolSpin& sp = m->coreData.SymbolSpin;
  x.spinID = sp.SpinID;
  x.iterLimit = sp.IterLimit;
  x.subIterLimit = sp.SubIterLimit;
  x.iterCount = sp.IterCount;
  x.subIterCount = sp.SubIterCount;
  // Read through the global getter inside the call, so the tests see the atom the spin sets for
  // each symbol rather than one carried in the message.
  x.atom = sYarmicGetSymbolAtom32();
  x.userData = sys->UserData;
  x.sessionDay = m->coreHeader.qvSessionDate.NDays;
  x.sessionID = m->coreHeader.SessionID;
  if (const QvOptionHdr* h = m->coreHeader.pqvOptionHdr) {
    x.hasHeader = true;
    x.dateAndStrike = h->pqvsDateAndStrike ? h->pqvsDateAndStrike->String : "";
    x.underlying = h->pqvsUnderlying ? h->pqvsUnderlying->String : "";
    x.strike = h->strikePrice;
    x.putCall = h->PutCall;
  }
  g_log->seen.push_back(x);
  // The answer gets the recorded copy and the raw message; the limit test uses the message to
  // write into the spin fields.
  return g_log->answer ? g_log->answer(x, m) : 0;
}

// Exchange 4: symbols at 0, 7 and 1000 (an overflow slot: the table starts with 768 slots).
// Exchange 2: one symbol. Exchange 5: a root with three contracts (one in an overflow slot) and
// no symbols.
struct Universe {
  Tape t;
  Harness h;
  SpinLog log;
  Universe() {
    svctest::DefSymbol(t, 4, 0, "eA");
    svctest::DefSymbol(t, 4, 7, "eB");
    svctest::DefSymbol(t, 4, 1000, "eC");
    svctest::DefSymbol(t, 2, 3, "eD");
    svctest::DefContract(t, 5, 2, 0, 'A', 100000, "oR");
    svctest::DefContract(t, 5, 2, 3, 'M', 105000);
    svctest::DefContract(t, 5, 2, 2000, 'X', 110000);
    // eB trades in session 3 of the tape's day; the others have no session yet.
    tapetest::MsgHeader hd;
    hd.kind = 1;
    hd.listed = 4;
    hd.symbol = 7;
    hd.session = svctest::kSession | 3;
    hd.reporting = 1;
    t.m.header(hd);
    tapetest::TradeSpec tr;
    tr.price = 100;
    tr.size = 1;
    t.m.trade(tr);
    t.Frame();
    h.FeedFile(t.Close());
    EXPECT_EQ(h.Errors(), std::vector<std::string>{});
    // Set only after the tape is fed, and cleared in the destructor, so the global never outlives
    // this object's log.
    g_log = &log;
  }
  ~Universe() { g_log = nullptr; }
};

// Flattens a call sequence into strings, symbol or symbol/dateAndStrike for contracts (for example
// "oR/A "), so a whole order compares as one vector.
std::vector<std::string> Symbols(const std::vector<SpinSeen>& v) {
  std::vector<std::string> out;
  for (const SpinSeen& x : v) out.push_back(x.symbol + (x.hasHeader ? "/" + x.dateAndStrike : ""));
  return out;
}

TEST(Spin, OneExchangeOfSymbols) {
  Universe u;
  Services svc(u.h);
  u.h.s->system.UserData = 42;
  // Taken before the spin so the checks below show the spin restores the atom and current record
  // it replaced.
  const int atomBefore = sYarmicGetSymbolAtom32();
  void* const currentBefore = u.h.s->currentSymbol;
  ASSERT_EQ(sYarmicSpinSymbols(4, QvSPIN_NON_OPTIONS, 9, &SpinCallback, 0), 0);
  EXPECT_EQ(sYarmicGetSymbolAtom32(), atomBefore);
  EXPECT_EQ(u.h.s->atomOverride, 0u);
  EXPECT_EQ(u.h.s->currentSymbol, currentBefore);
  // The iteration limit is the table's slot total, not the three symbols; it must exceed 1000
  // because eC sits in slot 1000.
  const uint32_t slots = QvListed(u.h.s, 4)->symbols.total;
  ASSERT_GT(slots, 1000u);
  const std::vector<std::pair<std::string, uint32_t>> want = {{"eA", 0}, {"eB", 7}, {"eC", 1000}};
  ASSERT_EQ(u.log.seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const SpinSeen& x = u.log.seen[i];
    SCOPED_TRACE(x.symbol);
    EXPECT_EQ(x.symbol, want[i].first);
    EXPECT_EQ(x.iterCount, want[i].second);
    // The atom during a call is the slot index plus one: eA at 0 gives 1, eC at 1000 gives 1001.
    EXPECT_EQ(x.atom, int32_t(want[i].second + 1));
    EXPECT_EQ(x.type, uint32_t(QvMSG_SYMBOLSPIN));
    EXPECT_EQ(x.listed, 4u);
    EXPECT_EQ(x.spinID, 9u);
    EXPECT_EQ(x.iterLimit, slots);
    EXPECT_EQ(x.userData, 42);  // temporary user data 0 leaves it
    // A record without a session takes the system date.
    EXPECT_EQ(x.sessionDay, x.symbol == "eB" ? svctest::kDay : u.h.s->system.qvDate.NDays);
    EXPECT_EQ(x.sessionID, x.symbol == "eB" ? 3 : 0);
    EXPECT_FALSE(x.hasHeader);
  }
  // The run's own callback is used without a temporary one (it records into the harness).
  const size_t before = u.h.seen.size();
  // A null callback routes the single spin message for exchange 2 (eD) to the run's callback,
  // which the harness records.
  ASSERT_EQ(sYarmicSpinSymbols(2, QvSPIN_NON_OPTIONS, 1, nullptr, 0), 0);
  ASSERT_EQ(u.h.seen.size(), before + 1);
  EXPECT_EQ(u.h.seen.back().symbol, "eD");
  EXPECT_EQ(u.h.seen.back().type, uint32_t(QvMSG_SYMBOLSPIN));
}

TEST(Spin, OptionContractsEachOnceWithTheirHeaders) {
  Universe u;
  Services svc(u.h);
  // The low bytes 1, 2 and 1 all select the root's contracts here.
  for (unsigned flags : {1u, 2u, 0x101u}) {  // only the low byte counts
    SCOPED_TRACE(flags);
    u.log.seen.clear();
    ASSERT_EQ(sYarmicSpinSymbols(5, flags, 3, &SpinCallback, 0), 0);
    const QvOptionRoot* root = QvUsedRoot(QvListed(u.h.s, 5), 2);
    ASSERT_NE(root, nullptr);
    struct Want {
      std::string code;
      uint32_t option;
      int32_t strike;
      uint8_t putCall;
    };
    // Contract 2000 sits in an overflow slot, like eC; subIterCount carries each contract's index.
    const Want want[] = {{"A ", 0, 100000, 0}, {"M ", 3, 105000, 1}, {"X ", 2000, 110000, 1}};
    ASSERT_EQ(u.log.seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const SpinSeen& x = u.log.seen[i];
      SCOPED_TRACE(want[i].code);
      EXPECT_EQ(x.symbol, "oR");
      ASSERT_TRUE(x.hasHeader);
      EXPECT_EQ(x.dateAndStrike, want[i].code);
      EXPECT_EQ(x.subIterCount, want[i].option);
      EXPECT_EQ(x.strike, want[i].strike);
      EXPECT_EQ(x.putCall, want[i].putCall);
      // iterCount is the root index 2, and the atom follows the same index-plus-one rule as
      // symbols: 2 + 1 = 3.
      EXPECT_EQ(x.iterCount, 2u);
      EXPECT_EQ(x.atom, 3);
      EXPECT_EQ(x.subIterLimit, root->contracts.total);
      EXPECT_EQ(x.iterLimit, QvListed(u.h.s, 5)->roots.total);
      EXPECT_EQ(x.sessionDay, u.h.s->system.qvDate.NDays);
    }
  }
  // 0x100 has a zero low byte: symbols, of which exchange 5 has none.
  EXPECT_EQ(sYarmicSpinSymbols(5, 0x100, 3, &SpinCallback, 0), QvAPIERR_NOSYMBOLS_FOR_LSTEXG);
}

TEST(Spin, AllExchangesInOrder) {
  Universe u;
  Services svc(u.h);
  ASSERT_EQ(sYarmicSpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_NON_OPTIONS, 5, &SpinCallback, 0), 0);
  // Exchange 2 is spun before exchange 4, so eD comes ahead of eA, eB and eC.
  EXPECT_EQ(Symbols(u.log.seen), (std::vector<std::string>{"eD", "eA", "eB", "eC"}));
  u.log.seen.clear();
  ASSERT_EQ(sYarmicSpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_OPTIONS, 5, &SpinCallback, 0), 0);
  EXPECT_EQ(Symbols(u.log.seen), (std::vector<std::string>{"oR/A ", "oR/M ", "oR/X "}));
}

TEST(Spin, ResultTable) {
  struct Row {
    const char* what;
    unsigned listed, flags, spinID;
    int userData;
    std::function<int(const SpinSeen&, size_t call)> answer;
    int result;
    std::vector<std::string> seen;
  };
  // Return 1 stops the spin and is returned, except that with spin id 0 over all exchanges the
  // stop comes back as QvAPIERR_EXCEPTION; 2 on the second call restarts from the first entry;
  // another value is returned only when given on the last entry; temporary user data 77 is visible
  // inside the call.
  const std::vector<Row> rows = {
      {"stop on the first, one exchange", 4, 0, 7, 0, [](const SpinSeen&, size_t) { return 1; }, 1, {"eA"}},
      {"stop on the first, all exchanges",
       QvSPIN_ALL_EXGS,
       0,
       7,
       0,
       [](const SpinSeen&, size_t) { return 1; },
       1,
       {"eD"}},
      {"stop with spin id 0, all exchanges",
       QvSPIN_ALL_EXGS,
       0,
       0,
       0,
       [](const SpinSeen&, size_t) { return 1; },
       QvAPIERR_EXCEPTION,
       {"eD"}},
      {"restart once",
       4,
       0,
       7,
       0,
       [](const SpinSeen&, size_t call) { return call == 1 ? 2 : 0; },
       0,
       {"eA", "eB", "eA", "eB", "eC"}},
      {"restart in options",
       5,
       1,
       7,
       0,
       [](const SpinSeen&, size_t call) { return call == 1 ? 2 : 0; },
       0,
       {"oR/A ", "oR/M ", "oR/A ", "oR/M ", "oR/X "}},
      {"other value on the last",
       4,
       0,
       7,
       0,
       [](const SpinSeen& x, size_t) { return x.symbol == "eC" ? 5 : 0; },
       5,
       {"eA", "eB", "eC"}},
      {"other value in the middle",
       4,
       0,
       7,
       0,
       [](const SpinSeen& x, size_t) { return x.symbol == "eB" ? 5 : 0; },
       0,
       {"eA", "eB", "eC"}},
      {"stop on an option",
       5,
       1,
       7,
       0,
       [](const SpinSeen& x, size_t) { return x.subIterCount == 3 ? 1 : 0; },
       1,
       {"oR/A ", "oR/M "}},
      {"temporary user data",
       2,
       0,
       7,
       77,
       [](const SpinSeen& x, size_t) { return x.userData == 77 ? 0 : 9; },
       0,
       {"eD"}},
      {"exchange 96", 96, 0, 7, 0, nullptr, QvAPIERR_NOLISTED_EXG, {}},
      {"exchange 65534", 65534, 0, 7, 0, nullptr, QvAPIERR_NOLISTED_EXG, {}},
      {"exchange without a record", 50, 0, 7, 0, nullptr, QvAPIERR_NOLISTED_EXG, {}},
      {"no symbols", 5, 0, 7, 0, nullptr, QvAPIERR_NOSYMBOLS_FOR_LSTEXG, {}},
      {"no roots", 4, 1, 7, 0, nullptr, QvAPIERR_NOSYMBOLS_FOR_LSTEXG, {}},
  };
  Universe u;
  Services svc(u.h);
  // Saved so every row can check that the spin put the run's callback back after it replaced it
  // with SpinCallback.
  const YarmicCallback runCallback = u.h.s->callback;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    u.log.seen.clear();
    size_t calls = 0;
    // calls counts the callbacks within one row, so "restart once" answers 2 on the second call
    // only.
    u.log.answer = [&](const SpinSeen& x, const YarmicMessage*) { return row.answer ? row.answer(x, calls++) : 0; };
    // Reset to 11 before each row, so row 77 showing 77 in the call and 11 afterwards proves the
    // user data is temporary.
    u.h.s->system.UserData = 11;
    EXPECT_EQ(
        sYarmicSpinSymbols(static_cast<unsigned short>(row.listed), row.flags, row.spinID, &SpinCallback, row.userData),
        row.result);
    EXPECT_EQ(Symbols(u.log.seen), row.seen);
    // Everything the spin replaced is back, also after the raised stop.
    EXPECT_EQ(u.h.s->callback, runCallback);
    EXPECT_EQ(u.h.s->system.UserData, 11);
    EXPECT_EQ(u.h.s->atomOverride, 0u);
    EXPECT_EQ(u.h.s->inCallback, 0);
  }
}

// Writing huge limits into the message does not stretch the spin: exchange 4 and root 2 each still
// yield exactly three calls.
TEST(Spin, CallbackCannotDriveTheSpinPastItsTable) {
  Universe u;
  Services svc(u.h);
  u.log.answer = [](const SpinSeen&, const YarmicMessage* m) {
    auto* spin = const_cast<YarmicSymbolSpin*>(&m->coreData.SymbolSpin);
    spin->IterLimit = 0xFFFFFFF0u;
    spin->SubIterLimit = 0xFFFFFFF0u;
    return 0;
  };
  EXPECT_EQ(sYarmicSpinSymbols(4, 0, 1, &SpinCallback, 0), 0);
  EXPECT_EQ(u.log.seen.size(), 3u);
  u.log.seen.clear();
  EXPECT_EQ(sYarmicSpinSymbols(5, 1, 1, &SpinCallback, 0), 0);
  EXPECT_EQ(u.log.seen.size(), 3u);
  // A callback that shrinks the limit ends the spin early.
  u.log.seen.clear();
  u.log.answer = [](const SpinSeen&, const YarmicMessage* m) {
    // The callback for eA at slot 0 sets the limit to 5; the next used slot is 7, which is at or
    // past 5, so only eA is seen.
    const_cast<YarmicSymbolSpin*>(&m->coreData.SymbolSpin)->IterLimit = 5;
    return 0;
  };
  EXPECT_EQ(sYarmicSpinSymbols(4, 0, 1, &SpinCallback, 0), 0);
  EXPECT_EQ(Symbols(u.log.seen), (std::vector<std::string>{"eA"}));
}

// The tape's own spin request (a control item) spins through the run's callback with spin id 0.
TEST(Spin, TheTapesOwnSpinRequest) {
  Tape t;
  svctest::DefSymbol(t, 4, 0, "eA");
  svctest::DefSymbol(t, 4, 7, "eB");
  t.Frame();
  tapetest::ControlPayload c;
  // The control item asks the tape itself for a spin of exchange 4; no temporary callback is
  // involved, so the messages reach the harness.
  tapetest::controlItem(c, t.w.coder(), 2, {0, 4});
  t.w.control(c);
  Harness h;
  h.FeedFile(t.Close());
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  std::vector<std::string> spun;
  for (const Seen& x : h.Messages()) {
    if (x.type != QvMSG_SYMBOLSPIN) continue;
    spun.push_back(x.symbol);
    EXPECT_EQ(x.msg.coreData.SymbolSpin.SpinID, 0u);
    EXPECT_EQ(x.msg.coreHeader.ListedExg, 4);
  }
  EXPECT_EQ(spun, (std::vector<std::string>{"eA", "eB"}));
  // A tape-driven spin also leaves no atom override behind.
  EXPECT_EQ(h.s->atomOverride, 0u);
}

// From inside the run: a spin in a trade's callback goes to the temporary callback only, a spin
// nested in a spin callback leaves the outer spin's atom, and the run's callback then receives
// the next tape message.
TEST(Spin, InsideARunAndNested) {
  Tape t;
  svctest::DefSymbol(t, 4, 0, "eA");
  svctest::DefSymbol(t, 4, 7, "eB");
  svctest::DefSymbol(t, 2, 3, "eD");
  svctest::Trade(t, 4, 7, 8, 1000, 10);
  svctest::Trade(t, 2, 3, 8, 2000, 20);
  t.Frame();
  Harness h;
  Services svc(h);
  SpinLog log;
  // The log is local to this test, so g_log is set here and reset after FeedFile, before the log
  // goes out of scope.
  g_log = &log;
  std::vector<int> outerAtoms, nestedResults;
  int atomInTrade = -1, atomAfterSpin = -1, spinResult = -99;
  bool spun = false;
  // Each outer callback on exchange 4 starts a nested spin of exchange 2, then reads the atom
  // after the nested spin has returned.
  log.answer = [&](const SpinSeen& x, const YarmicMessage*) {
    if (x.listed == 4) {
      nestedResults.push_back(sYarmicSpinSymbols(2, 0, 2, &SpinCallback, 0));
      outerAtoms.push_back(sYarmicGetSymbolAtom32());
    }
    return 0;
  };
  // Only the first trade (eB, slot 7) starts a spin; the spun flag keeps eD's trade from spinning
  // again.
  h.answer = [&](const Seen& x) {
    if (x.type == QvMSG_TRADE && !spun) {
      spun = true;
      atomInTrade = sYarmicGetSymbolAtom32();
      spinResult = sYarmicSpinSymbols(4, 0, 1, &SpinCallback, 0);
      atomAfterSpin = sYarmicGetSymbolAtom32();
    }
    return 0;
  };
  h.FeedFile(t.Close());
  g_log = nullptr;
  EXPECT_EQ(h.Errors(), std::vector<std::string>{});
  EXPECT_EQ(spinResult, 0);
  // Reading the atom again after the spin shows the trade's atom was restored.
  EXPECT_EQ(atomInTrade, 8);  // the trade's symbol index 7 + 1
  EXPECT_EQ(atomAfterSpin, 8);
  // Each outer call is recorded before its nested spin records eD, so the calls interleave as eA,
  // eD, eB, eD.
  EXPECT_EQ(Symbols(log.seen), (std::vector<std::string>{"eA", "eD", "eB", "eD"}));
  EXPECT_EQ(nestedResults, (std::vector<int>{0, 0}));
  // The outer atoms 1 (eA at 0) and 8 (eB at 7) survive the nested spins, each of which set its
  // own atom for eD.
  EXPECT_EQ(outerAtoms, (std::vector<int>{1, 8}));
  // The run's callback saw the two trades and no spin message.
  std::vector<std::string> trades;
  // The run's callback was replaced during the spins, so none of the spin messages appear among
  // the harness's messages.
  for (const Seen& x : h.Messages()) {
    EXPECT_NE(x.type, uint32_t(QvMSG_SYMBOLSPIN));
    if (x.type == QvMSG_TRADE) trades.push_back(x.symbol);
  }
  EXPECT_EQ(trades, (std::vector<std::string>{"eB", "eD"}));
}

}  // namespace
