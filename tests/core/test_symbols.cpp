// Symbol and option tables on a session built in the test process: slot growth, placeholders with
// their errors, renumbering, session switches and chains, shared option headers, atoms, kind tags,
// synchronisation marks and resets, category 1 and 2, teardown and relocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/posix/QvException.h"

namespace {

struct Raised {
  int32_t code;
  std::vector<uint64_t> values;
};
std::vector<Raised> g_raised;

// Errors 10 and 11 resume where they were raised; every other error unwinds to the region.
int Decide(QvException_Signal* e) {
  if (!QvExceptionHandler::IsRaisedError(e)) return 0;
  Raised r{e->ErrorCode, {}};
  for (int32_t i = 0; i < int32_t(e->ValueCount); ++i) r.values.push_back(e->Values[i]);
  g_raised.push_back(r);
  return (e->ErrorCode == 10 || e->ErrorCode == 11) ? -1 : 1;
}

// Runs body inside a frame; false when an error unwound it.
template <class F>
bool Guarded(F body) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  return QvRegion(
      h, &Decide, 0, nullptr,
      [&]() -> bool {
        body();
        return true;
      },
      [](const QvException_Signal&, int) -> bool { return false; });
}

class Tables : public ::testing::Test {
 protected:
  QvSOD* s = nullptr;
  ChannelContext ctx{};

  void SetUp() override {
    g_raised.clear();
    s = static_cast<QvSOD*>(std::calloc(1, sizeof(QvSOD)));
    QvSessionConstruct(s, nullptr, "20240102.T.qv1", 0, 0);
    s->formatVersion = 0x20001;
    std::memset(static_cast<void*>(&ctx), 0, sizeof ctx);
    ctx.session = s;
    ctx.channelId = 1;
  }
  void TearDown() override {
    QvReleaseSymbolTables(s, true);
    QvSessionDestroy(s);
    std::free(s);
  }

  QvListedExchange* Listed(uint32_t e) {
    QvListedExchange* lx = nullptr;
    EXPECT_TRUE(Guarded([&] { lx = GetListedExchange(s, e); }));
    return lx;
  }
  QvSymbolRecord* Define(QvListedExchange* lx, uint32_t index, const char* name) {
    return DefineSymbol(s, lx, index, name);
  }
  std::string NameAt(QvListedExchange* lx, uint32_t k) {
    QvSymbolRecord* r = QvUsedSymbol(lx, k);
    return r ? std::string(r->name.String) : std::string("-");
  }
};

// ---------------------------------------------------------------------------------------------
// Growth.

TEST_F(Tables, SymbolSlotGrowthFollowsTheCapacityTableAndHints) {
  struct Case {
    uint32_t exchange, hint, first, later;
    uint32_t contiguous, totalAfterFirst, totalAfterLater;
  } cases[] = {
      {20, 0, 0, 700000, 625024, 625024, 700001},  // table 624000 + 1024, then only the overflow
      {20, 0, 0, 625100, 625024, 625024, 626048},  // a near index grows by the step
      {0, 0, 3, 9300, 9216, 9216, 10240},          // exchange 0: 8192 + 1024
      {72, 0, 0, 0, 9216, 9216, 9216},             // above 71: the same
      {4, 0, 0, 800, 768, 768, 1024},              // 512 + 256, growth 256
      {1, 4000, 0, 0, 4256, 4256, 4256},           // a hint below 8192 steps by 256
      {1, 5u << 22, 0, 0, 49024, 49024, 49024},    // a hint above the cap falls back to the table
      {9, 0, 20000, 0, 20001, 20001, 20001},       // an index above the first size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exchange);
    QvListedExchange* lx = Listed(c.exchange);
    ASSERT_NE(lx, nullptr);
    lx->symbolHint = c.hint;
    ASSERT_NE(Define(lx, c.first, "eA"), nullptr);
    EXPECT_EQ(lx->symbols.contiguous, c.contiguous);
    EXPECT_EQ(lx->symbols.total, c.totalAfterFirst);
    ASSERT_NE(Define(lx, c.later, "eB"), nullptr);
    EXPECT_EQ(lx->symbols.contiguous, c.contiguous);
    EXPECT_EQ(lx->symbols.total, c.totalAfterLater);
    EXPECT_EQ(NameAt(lx, c.first), "eA");
    QvReleaseSymbolTables(s, true);
  }
}

TEST_F(Tables, RootAndContractSlotsGrowByTheirSteps) {
  QvListedExchange* lx = Listed(0);
  QvOptionRoot* root = DefineRoot(s, lx, 0, "oABC");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(lx->roots.total, 8256u);
  ASSERT_NE(DefineRoot(s, lx, 8256, "oDEF"), nullptr);
  EXPECT_EQ(lx->roots.total, 8320u);
  root = QvUsedRoot(lx, 0);
  ASSERT_NE(DefineContract(s, lx, root, 0, 'A', ' ', 45000, 100000), nullptr);
  EXPECT_EQ(root->contracts.total, 8194u);
  ASSERT_NE(DefineContract(s, lx, root, 8194, 'B', ' ', 45000, 100000), nullptr);
  EXPECT_EQ(root->contracts.total, 8196u);

  QvOptionRoot* hinted = DefineRoot(s, lx, 2, "oHNT");
  hinted->contractHint = 40;
  ASSERT_NE(DefineContract(s, lx, hinted, 0, 'A', ' ', 45000, 5000), nullptr);
  EXPECT_EQ(hinted->contracts.total, 42u);
}

// ---------------------------------------------------------------------------------------------
// Placeholders and errors 9, 10, 11.

TEST_F(Tables, MissingSymbolRaisesElevenAndMakesAPlaceholder) {
  QvListedExchange* lx = Listed(1);
  ctx.symbolIndex = 12;
  QvSymbolRecord* r = nullptr;
  ASSERT_TRUE(Guarded([&] { r = FindSymbol(&ctx, lx); }));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name.String, "x@12");
  EXPECT_EQ(r->name.Atom, 13);
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0].code, 11);
  EXPECT_EQ(g_raised[0].values, std::vector<uint64_t>{12});
  // Found again without an error.
  g_raised.clear();
  QvSymbolRecord* again = nullptr;
  ASSERT_TRUE(Guarded([&] { again = FindSymbol(&ctx, lx); }));
  EXPECT_EQ(again, r);
  EXPECT_TRUE(g_raised.empty());
}

TEST_F(Tables, MarketMakerChannelsMakeSymbolsSilently) {
  struct Case {
    uint32_t channel, listed, reporting, mm;
    bool error;
  } cases[] = {
      {7, 1, 26, 3, false}, {7, 1, 28, 3, false}, {7, 1, 29, 3, true}, {7, 1, 26, 0, true},
      {8, 5, 12, 1, false}, {8, 9, 15, 1, false}, {8, 9, 1, 1, false}, {8, 4, 12, 1, true},
      {8, 10, 12, 1, true}, {8, 5, 16, 1, true},  {9, 5, 12, 1, true},
  };
  uint32_t index = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    g_raised.clear();
    QvListedExchange* lx = Listed(c.listed);
    ctx.channelId = c.channel;
    ctx.reportingExchange = uint16_t(c.reporting);
    ctx.marketMakerIndex = uint16_t(c.mm);
    ctx.symbolIndex = index++;
    QvSymbolRecord* r = nullptr;
    ASSERT_TRUE(Guarded([&] { r = FindSymbol(&ctx, lx); }));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(g_raised.size(), c.error ? 1u : 0u);
  }
}

TEST_F(Tables, MissingRootAndContractRaiseTenAndMakePlaceholders) {
  QvListedExchange* lx = Listed(1);
  ctx.symbolIndex = 7;
  ctx.optionIndex = 30;
  QvOptionRoot* root = nullptr;
  QvOptionContract* c = nullptr;
  ASSERT_TRUE(Guarded([&] {
    root = FindRoot(&ctx, lx);
    c = FindContract(&ctx, lx, root);
  }));
  ASSERT_NE(root, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(root->name.String, "o@TMP");
  EXPECT_EQ(root->name.Atom, 8);
  EXPECT_EQ(root->contractUnit, 100);
  EXPECT_STREQ(c->code.String, "@@");
  EXPECT_EQ(c->code.Atom, 31);
  EXPECT_EQ(c->strike, 0);
  ASSERT_NE(c->header, nullptr);
  EXPECT_EQ(c->header, FindOptionHeader(s, 0, 0));  // the shared header of expiration 0
  ASSERT_EQ(g_raised.size(), 2u);
  for (const Raised& r : g_raised) {
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.values, (std::vector<uint64_t>{7, 30}));
  }
  // Old formats: every contract has header 0.
  s->formatVersion = 0x10014;
  ctx.optionIndex = 31;
  ASSERT_TRUE(Guarded([&] { c = FindContract(&ctx, lx, root); }));
  EXPECT_EQ(c->header, QvOptionHeaderAt(s, 0));
}

TEST_F(Tables, ListedExchangeNinetySixUnwindsWithNine) {
  EXPECT_FALSE(Guarded([&] { GetListedExchange(s, 96); }));
  ASSERT_EQ(g_raised.size(), 1u);
  EXPECT_EQ(g_raised[0].code, 9);
  EXPECT_EQ(g_raised[0].values, (std::vector<uint64_t>{96, 96}));
  EXPECT_EQ(QvListed(s, 95), nullptr);
  EXPECT_NE(Listed(95), nullptr);
}

TEST_F(Tables, IndexesBeyondTheBoundGiveScratchRecords) {
  QvListedExchange* lx = Listed(2);
  ctx.symbolIndex = 0xFFFFFFFFu;
  ctx.optionIndex = 0xFFFFFFFFu;
  QvSymbolRecord* r = nullptr;
  QvOptionRoot* root = nullptr;
  QvOptionContract* c = nullptr;
  ASSERT_TRUE(Guarded([&] {
    r = FindSymbol(&ctx, lx);
    root = FindRoot(&ctx, lx);
    c = FindContract(&ctx, lx, root);
  }));
  EXPECT_TRUE(QvIsScratch(r));
  EXPECT_TRUE(QvIsScratch(root));
  EXPECT_TRUE(QvIsScratch(c));
  EXPECT_EQ(lx->symbols.total, 0u);  // nothing was sized by the index
  EXPECT_EQ(lx->roots.total, 0u);
  ASSERT_EQ(g_raised.size(), 2u);
  EXPECT_EQ(g_raised[0].code, 11);
  EXPECT_EQ(g_raised[1].code, 10);
  EXPECT_EQ(DefineSymbol(s, lx, QV_INDEX_LIMIT, "eBIG"), nullptr);
  // A used root with an option index beyond the bound: a scratch contract.
  ctx.symbolIndex = 3;
  root = DefineRoot(s, lx, 3, "oR");
  ASSERT_TRUE(Guarded([&] { c = FindContract(&ctx, lx, root); }));
  EXPECT_TRUE(QvIsScratch(c));
  EXPECT_EQ(root->contracts.total, 0u);
}

// ---------------------------------------------------------------------------------------------
// Renumbering.

TEST_F(Tables, RedefinitionWithNothingPendingKeepsUsedSlots) {
  QvListedExchange* lx = Listed(3);
  QvSymbolRecord* a = Define(lx, 5, "eAAA");
  EXPECT_EQ(a->name.Atom, 6);
  EXPECT_EQ(Define(lx, 5, "eOTHER"), a);
  EXPECT_STREQ(a->name.String, "eAAA");
  // Names are cut to 63 characters.
  const std::string longName(300, 'n');
  QvSymbolRecord* b = Define(lx, 6, longName.c_str());
  EXPECT_EQ(std::strlen(b->name.String), 63u);
}

TEST_F(Tables, RenumberingTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, const char*>> before;
    uint32_t index;
    const char* name;
    std::vector<std::pair<uint32_t, std::pair<const char*, uint16_t>>> after;  // slot -> (name, Atom)
    uint32_t pendingAfter;
    uint32_t movedTo;  // slot that holds the moved record (0: none)
  } cases[] = {
      {"same name at the slot", {{5, "eA"}, {9, "eB"}}, 5, "eA", {{5, {"eA", 6}}, {9, {"eB", 10}}}, 1, 0},
      {"5 <-> 9 swaps, Atoms travel", {{5, "eA"}, {9, "eB"}}, 5, "eB", {{5, {"eB", 10}}, {9, {"eA", 6}}}, 1, 0},
      {"found below", {{2, "eA"}, {5, "eB"}}, 5, "eA", {{5, {"eA", 3}}, {2, {"eB", 6}}}, 1, 0},
      {"found into an unused slot", {{2, "eA"}}, 7, "eA", {{7, {"eA", 3}}}, 0, 0},
      {"new name moves the old record", {{0, "eA"}, {1, "eB"}}, 1, "eC", {{1, {"eC", 2}}, {0, {"eA", 1}}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QvReleaseSymbolTables(s, true);
    QvListedExchange* lx = Listed(3);
    for (const auto& [k, n] : c.before) Define(lx, k, n);
    QvMarkAllSymbolRecords(s);
    EXPECT_EQ(lx->symbolsPending, c.before.size());
    QvSymbolRecord* r = Define(lx, c.index, c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, QvUsedSymbol(lx, c.index));
    EXPECT_STREQ(r->name.String, c.name);
    EXPECT_FALSE(r->block.key & QV_PENDING);
    for (const auto& [k, na] : c.after) {
      QvSymbolRecord* at = QvUsedSymbol(lx, k);
      ASSERT_NE(at, nullptr) << k;
      EXPECT_STREQ(at->name.String, na.first) << k;
      EXPECT_EQ(at->name.Atom, na.second) << k;
    }
    EXPECT_EQ(lx->symbolsPending, c.pendingAfter);
    if (c.movedTo) {
      QvSymbolRecord* moved = QvUsedSymbol(lx, c.movedTo);
      ASSERT_NE(moved, nullptr);
      EXPECT_STREQ(moved->name.String, "eB");
      EXPECT_EQ(moved->name.Atom, 2);
      EXPECT_TRUE(moved->block.key & QV_PENDING);  // still awaiting its own redefinition
    }
  }
}

TEST_F(Tables, RenumberingGrowsTheTableWhenNoSlotIsFree) {
  QvListedExchange* lx = Listed(3);
  lx->symbolHint = 2;  // a first array of 258 slots
  for (uint32_t k = 0; k < 258; ++k) Define(lx, k, ("e" + std::to_string(k)).c_str());
  EXPECT_EQ(lx->symbols.total, 258u);
  QvMarkAllSymbolRecords(s);
  QvSymbolRecord* r = Define(lx, 10, "eNEW");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(lx->symbols.total, 514u);  // grown by the step of 256
  EXPECT_EQ(NameAt(lx, 258), "e10");
  EXPECT_EQ(QvUsedSymbol(lx, 258)->name.Atom, 11);
  EXPECT_EQ(NameAt(lx, 10), "eNEW");
}

TEST_F(Tables, PendingDefinitionBeyondTheTableMakesANewRecord) {
  QvListedExchange* lx = Listed(3);
  lx->symbolHint = 2;  // 258 slots
  Define(lx, 0, "eA");
  QvOptionRoot* root = DefineRoot(s, lx, 0, "oA");
  DefineContract(s, lx, root, 0, 'A', ' ', 45000, 100);
  QvMarkAllSymbolRecords(s);
  // New names at slots beyond every table: the tables grow, nothing is found, nothing moves.
  QvSymbolRecord* r = Define(lx, 300, "eNEW");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, QvUsedSymbol(lx, 300));
  EXPECT_STREQ(r->name.String, "eNEW");
  EXPECT_EQ(NameAt(lx, 0), "eA");
  EXPECT_EQ(lx->symbolsPending, 1u);
  QvOptionRoot* r2 = DefineRoot(s, lx, 9000, "oNEW");
  ASSERT_NE(r2, nullptr);
  EXPECT_STREQ(QvRootAt(lx, 0)->name.String, "oA");
  root = QvUsedRoot(lx, 0);
  QvOptionContract* c = DefineContract(s, lx, root, 9000, 'B', ' ', 45000, 200);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, QvUsedContract(root, 9000));
  EXPECT_EQ(QvUsedContract(root, 0)->code.String[0], 'A');
}

// A plain model of redefinition with records pending (same name in place, the search order, the
// first free slot), driven by seeded random definitions and synchronisation marks; the tables
// must hold the same names, Atoms and marks after every step, and name lookups agree.
struct ModelSlot {
  bool used = false;
  std::string name;
  uint16_t atom = 0;
  bool pending = false;
};
struct Model {
  std::vector<ModelSlot> slot = std::vector<ModelSlot>(258);
  uint32_t pending = 0;
  void Mark() {
    pending = 0;
    for (ModelSlot& x : slot)
      if (x.used) {
        x.pending = true;
        ++pending;
      }
  }
  void Take(ModelSlot& x) {
    if (x.pending) {
      x.pending = false;
      --pending;
    }
  }
  void Define(uint32_t index, const std::string& name) {
    ModelSlot fresh{true, name, uint16_t(index + 1), false};
    if (pending == 0) {
      if (!slot[index].used) slot[index] = fresh;
      return;
    }
    if (slot[index].used && slot[index].name == name) return Take(slot[index]);
    const uint32_t m = index > 200 ? index - 200 : 0;
    std::vector<uint32_t> order;
    for (uint32_t j = index; j > m + 1; --j) order.push_back(j - 1);
    for (uint32_t j = index + 1; j < slot.size(); ++j) order.push_back(j);
    for (uint32_t j = 0; j <= m; ++j) order.push_back(j);
    for (uint32_t j : order) {
      if (j == index || !slot[j].used || slot[j].name != name) continue;
      if (slot[index].used) {
        std::swap(slot[index], slot[j]);
      } else {
        slot[index] = slot[j];
        slot[j] = ModelSlot{};
      }
      return Take(slot[index]);
    }
    if (slot[index].used) {
      uint32_t f = 0;
      while (f == index || slot[f].used) ++f;
      slot[f] = slot[index];
    }
    slot[index] = fresh;
  }
};

TEST_F(Tables, RedefinitionsFollowAPlainModel) {
  for (uint32_t seed : {1u, 7u, 42u, 1234u, 99991u}) {
    SCOPED_TRACE(seed);
    QvReleaseSymbolTables(s, true);
    QvListedExchange* lx = Listed(3);
    lx->symbolHint = 2;  // 258 slots
    Model model;
    uint32_t x = seed;
    auto next = [&x](uint32_t n) {
      x = x * 1103515245u + 12345u;
      return (x >> 8) % n;
    };
    for (int step = 0; step < 150; ++step) {
      if (next(10) == 0) {
        QvMarkAllSymbolRecords(s);
        model.Mark();
        continue;
      }
      const uint32_t index = next(200);
      const std::string name = "e" + std::to_string(next(40));
      ASSERT_NE(Define(lx, index, name.c_str()), nullptr);
      model.Define(index, name);
      ASSERT_EQ(lx->symbolsPending, model.pending) << step;
      for (uint32_t k = 0; k < model.slot.size(); ++k) {
        const ModelSlot& m = model.slot[k];
        QvSymbolRecord* r = QvUsedSymbol(lx, k);
        ASSERT_EQ(r != nullptr, m.used) << step << " slot " << k;
        if (!r) continue;
        ASSERT_EQ(std::string(r->name.String), m.name) << step << " slot " << k;
        ASSERT_EQ(r->name.Atom, m.atom) << step << " slot " << k;
        ASSERT_EQ((r->block.key & QV_PENDING) != 0, m.pending) << step << " slot " << k;
      }
    }
    // Name lookups give the first slot holding a name.
    for (uint32_t n = 0; n < 40; ++n) {
      const std::string name = "e" + std::to_string(n);
      uint32_t first = UINT32_MAX;
      for (uint32_t k = 0; k < model.slot.size(); ++k)
        if (model.slot[k].used && model.slot[k].name == name) {
          first = k;
          break;
        }
      QvSymbolRecord* r = FindSymbolByName(s, name.c_str(), 3);
      EXPECT_EQ(r, first == UINT32_MAX ? nullptr : QvSymbolAt(lx, first)) << name;
    }
  }
}

TEST_F(Tables, NameLookupsSurviveIndexGrowthAndDuplicates) {
  QvListedExchange* lx = Listed(1);
  for (uint32_t k = 0; k < 5000; ++k) Define(lx, k, ("e" + std::to_string(k)).c_str());
  Define(lx, 6000, "e17");  // a second record of one name: the first slot wins
  for (uint32_t k = 0; k < 5000; k += 97) {
    QvSymbolRecord* r = FindSymbolByName(s, ("e" + std::to_string(k)).c_str(), 1);
    ASSERT_NE(r, nullptr) << k;
    EXPECT_EQ(r, QvSymbolAt(lx, k));
  }
  EXPECT_EQ(FindSymbolByName(s, "e17", 1), QvSymbolAt(lx, 17));
  EXPECT_EQ(FindSymbolByName(s, "eNONE", 1), nullptr);
  // A name of more than 63 characters is found by its first 63.
  const std::string longName(80, 'L');
  Define(lx, 7000, longName.c_str());
  EXPECT_EQ(FindSymbolByName(s, longName.c_str(), 1), QvSymbolAt(lx, 7000));
  EXPECT_EQ(FindSymbolByName(s, longName.substr(0, 63).c_str(), 1), QvSymbolAt(lx, 7000));
}

TEST_F(Tables, ContractRenumberingKeepsEmbeddedStatesWithTheirRecords) {
  QvListedExchange* lx = Listed(1);
  QvOptionRoot* root = DefineRoot(s, lx, 4, "oXYZ");
  QvOptionContract* a = DefineContract(s, lx, root, 1, 'A', ' ', 45000, 100000);
  QvOptionContract* b = DefineContract(s, lx, root, 2, 'M', ' ', 45000, 100000);
  ASSERT_TRUE(a && b);
  // Both use their embedded one-entry state with a quote in it.
  for (QvOptionContract* c : {a, b}) {
    c->embedded.head.count = 1;
    c->embedded.entry.priceType = 8;
    c->block.quotes = &c->embedded.head;
  }
  a->embedded.entry.bidPrice = 111;
  b->embedded.entry.bidPrice = 222;
  QvMarkAllSymbolRecords(s);
  EXPECT_EQ(root->contractsPending, 0x8002u);
  // Slot 1 is now defined as the put held in slot 2: the two records exchange places.
  QvOptionContract* c = DefineContract(s, lx, root, 1, 'M', ' ', 45000, 100000);
  ASSERT_EQ(c, QvContractAt(root, 1));
  EXPECT_EQ(c->code.String[0], 'M');
  EXPECT_EQ(c->code.Atom, 3);
  QvOptionContract* other = QvContractAt(root, 2);
  EXPECT_EQ(other->code.String[0], 'A');
  // Each record's quote pointer names its own embedded state, which holds its own quote.
  EXPECT_EQ(c->block.quotes, &c->embedded.head);
  EXPECT_EQ(other->block.quotes, &other->embedded.head);
  EXPECT_EQ(QvQuoteEntries(c->block.quotes)[0].bidPrice, 222);
  EXPECT_EQ(QvQuoteEntries(other->block.quotes)[0].bidPrice, 111);
}

TEST_F(Tables, RootRedefinitionCarriesItsContracts) {
  QvListedExchange* lx = Listed(1);
  QvOptionRoot* r1 = DefineRoot(s, lx, 1, "oONE");
  DefineContract(s, lx, r1, 0, 'A', ' ', 45000, 5000);
  DefineRoot(s, lx, 2, "oTWO");
  QvMarkAllSymbolRecords(s);
  EXPECT_EQ(lx->rootsPending, 2u);
  QvOptionRoot* r = DefineRoot(s, lx, 2, "oONE");
  ASSERT_EQ(r, QvRootAt(lx, 2));
  EXPECT_STREQ(r->name.String, "oONE");
  EXPECT_EQ(r->name.Atom, 2);
  ASSERT_NE(QvUsedContract(r, 0), nullptr);
  EXPECT_EQ(QvUsedContract(QvRootAt(lx, 1), 0), nullptr);
  EXPECT_EQ(lx->rootsPending, 1u);
}

// ---------------------------------------------------------------------------------------------
// Sessions.

TEST_F(Tables, SessionSwitchScenarios) {
  const uint32_t day = 45000, v1 = day << 8, v1b = (day << 8) | 1, v2 = (day + 1) << 8;
  QvListedExchange* lx = Listed(1);
  QvSymbolRecord* r = Define(lx, 0, "eS");
  QvSessionBlock* rec = &r->block;

  // A fresh record takes the first session.
  EXPECT_EQ(SwitchSession(s, rec, v1, nullptr), rec);
  EXPECT_EQ(rec->key, v1);
  rec->lastTrade = QvNewLastTradeState();
  rec->lastTrade->last = 100;
  rec->quotes = QvNewExgQuoteState(2);  // empty: pruned when a later date arrives

  // The same session: the record itself.
  EXPECT_EQ(SwitchSession(s, rec, v1, nullptr), rec);

  // A second session of the same day: a new older block with the first session's state.
  EXPECT_EQ(SwitchSession(s, rec, v1b, nullptr), rec);
  ASSERT_NE(rec->older, nullptr);
  EXPECT_EQ(rec->older->key, v1);
  EXPECT_EQ(rec->older->lastTrade->last, 100);
  EXPECT_EQ(rec->lastTrade, nullptr);
  rec->lastTrade = QvNewLastTradeState();
  rec->lastTrade->last = 200;

  // A message of the first session again: the first older block, same date: contents exchange.
  EXPECT_EQ(SwitchSession(s, rec, v1, nullptr), rec);
  EXPECT_EQ(rec->key, v1);
  EXPECT_EQ(rec->lastTrade->last, 100);
  EXPECT_EQ(rec->older->key, 1u);  // the date part cleared, the session id kept
  EXPECT_EQ(rec->older->lastTrade->last, 200);

  // A new date: empty quote states of older dates go, the current state moves into a new block.
  QvExgQuoteState* kept = QvNewExgQuoteState(1);
  QvQuoteEntries(kept)[0].bidPrice = 5;
  rec->older->quotes = kept;
  EXPECT_EQ(SwitchSession(s, rec, v2, nullptr), rec);
  EXPECT_EQ(rec->key, v2);
  ASSERT_NE(rec->older, nullptr);
  EXPECT_EQ(rec->older->key, v1);
  EXPECT_EQ(rec->older->quotes, nullptr);  // the empty state of day 45000 was pruned
  EXPECT_EQ(rec->older->lastTrade->last, 100);
  EXPECT_EQ(rec->older->older->quotes, kept);  // a state with a quote stays

  // A message of an older session that is not the first older block: that block is used.
  QvSessionBlock* found = SwitchSession(s, rec, 1u, nullptr);
  EXPECT_EQ(found, rec->older->older);
  EXPECT_EQ(rec->key, v2);
}

TEST_F(Tables, PendingKeyTakesTheSessionAndDropsItsMark) {
  QvListedExchange* lx = Listed(1);
  QvSymbolRecord* r = Define(lx, 0, "eP");
  QvMarkAllSymbolRecords(s);
  EXPECT_EQ(r->block.key, QV_PENDING);
  EXPECT_EQ(SwitchSession(s, &r->block, 45000u << 8, nullptr), &r->block);
  EXPECT_EQ(r->block.key, 45000u << 8);
  EXPECT_EQ(r->block.older, nullptr);
  // A record marked while it held a session: a message of that session uses the record itself,
  // with its state, and the mark goes.
  r->block.lastTrade = QvNewLastTradeState();
  r->block.lastTrade->last = 42;
  QvMarkAllSymbolRecords(s);
  EXPECT_EQ(r->block.key, (45000u << 8) | QV_PENDING);
  EXPECT_EQ(SwitchSession(s, &r->block, 45000u << 8, nullptr), &r->block);
  EXPECT_EQ(r->block.key, 45000u << 8);
  EXPECT_EQ(r->block.older, nullptr);
  ASSERT_NE(r->block.lastTrade, nullptr);
  EXPECT_EQ(r->block.lastTrade->last, 42);
  // Marked, then a new date: the marked state moves to an older block that keeps its mark.
  QvMarkAllSymbolRecords(s);
  EXPECT_EQ(SwitchSession(s, &r->block, 45001u << 8, nullptr), &r->block);
  ASSERT_NE(r->block.older, nullptr);
  EXPECT_EQ(r->block.older->key, (45000u << 8) | QV_PENDING);
  EXPECT_EQ(r->block.older->lastTrade->last, 42);
}

TEST_F(Tables, ContractSessionSwitchGivesTheOlderBlockAHeapCopy) {
  QvListedExchange* lx = Listed(1);
  QvOptionRoot* root = DefineRoot(s, lx, 0, "oC");
  QvOptionContract* c = DefineContract(s, lx, root, 0, 'A', ' ', 45000, 100);
  c->block.key = 45000u << 8;
  c->embedded.head.count = 1;
  c->embedded.entry.priceType = 8;
  c->embedded.entry.askPrice = 77;
  c->block.quotes = &c->embedded.head;
  EXPECT_EQ(SwitchSession(s, &c->block, 45001u << 8, c), &c->block);
  ASSERT_NE(c->block.older, nullptr);
  QvExgQuoteState* copy = c->block.older->quotes;
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &c->embedded.head);
  EXPECT_EQ(copy->count, 1);
  EXPECT_EQ(QvQuoteEntries(copy)[0].askPrice, 77);
  // The record keeps its embedded state, emptied.
  EXPECT_EQ(c->block.quotes, &c->embedded.head);
  EXPECT_EQ(c->embedded.head.count, 0);
  EXPECT_EQ(c->embedded.entry.askPrice, 0);
  EXPECT_EQ(c->embedded.entry.priceType, 8);
}

TEST_F(Tables, ContractSessionExchangeKeepsTheEmbeddedStateInTheRecord) {
  const uint32_t v1 = 45000u << 8, v1b = v1 | 1;
  QvListedExchange* lx = Listed(1);
  QvOptionRoot* root = DefineRoot(s, lx, 0, "oC");
  QvOptionContract* c = DefineContract(s, lx, root, 0, 'A', ' ', 45000, 100);
  c->block.key = v1;
  QvExgQuoteState* one = QvNewExgQuoteState(1);
  QvQuoteEntries(one)[0].bidPrice = 5;
  c->block.quotes = one;
  // A second session of the day: the heap state goes to the older block, the record keeps its
  // embedded state, emptied.
  ASSERT_EQ(SwitchSession(s, &c->block, v1b, c), &c->block);
  ASSERT_NE(c->block.older, nullptr);
  EXPECT_EQ(c->block.older->quotes, one);
  EXPECT_EQ(c->block.quotes, &c->embedded.head);
  c->embedded.head.count = 1;
  QvQuoteEntries(c->block.quotes)[0].askPrice = 9;
  // Back to the first session: the contents exchange; the one-entry state that arrives is copied
  // into the embedded state, and the embedded state that leaves becomes a heap copy.
  ASSERT_EQ(SwitchSession(s, &c->block, v1, c), &c->block);
  EXPECT_EQ(c->block.key, v1);
  EXPECT_EQ(c->block.quotes, &c->embedded.head);
  EXPECT_EQ(c->embedded.entry.bidPrice, 5);
  QvExgQuoteState* left = c->block.older->quotes;
  ASSERT_NE(left, nullptr);
  EXPECT_NE(left, &c->embedded.head);
  EXPECT_EQ(left->count, 1);
  EXPECT_EQ(QvQuoteEntries(left)[0].askPrice, 9);
  EXPECT_EQ(c->block.older->key, 1u);
}

// ---------------------------------------------------------------------------------------------
// Option headers.

TEST_F(Tables, ContractsShareAHeaderUntilOneTakesAStrike) {
  QvListedExchange* lx = Listed(1);
  QvOptionRoot* root = DefineRoot(s, lx, 0, "oIBM");
  QvOptionContract* a = DefineContract(s, lx, root, 0, 'A', ' ', 45000, 100000);
  QvOptionContract* b = DefineContract(s, lx, root, 1, 'B', ' ', 45000, 105000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->header, b->header);
  EXPECT_EQ(a->header->qvExpirationDate.NDays, 45000u);
  EXPECT_EQ(a->header->qvExpirationDate.Year, 2006);
  QvOptionHdr* h = QvCompleteOptionHeader(s, root, b);
  EXPECT_EQ(h->strikePrice, 105000);
  EXPECT_EQ(h->pqvsDateAndStrike, QvNameOf(b));
  QvOptionContract* c = DefineContract(s, lx, root, 2, 'M', ' ', 45000, 110000);
  EXPECT_NE(c->header, a->header);
  EXPECT_EQ(QvCompleteOptionHeader(s, root, c)->PutCall, 1);
  EXPECT_EQ(QvCompleteOptionHeader(s, root, a)->PutCall, 0);
}

TEST_F(Tables, HeaderLookupsFindTheStrikeZeroHeaderOfEachPair) {
  // Many pairs (expiration, estimate), each made once and found again.
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_NE(FindOptionHeader(s, 50000 - i % 1000, int32_t(i / 1000)), nullptr);
  EXPECT_EQ(s->optionInUse, 3002u);
  for (uint32_t i = 0; i < 3000; ++i) {
    QvOptionHdr* h = FindOptionHeader(s, 50000 - i % 1000, int32_t(i / 1000));
    ASSERT_EQ(h, QvOptionHeaderAt(s, 2 + i)) << i;
    EXPECT_EQ(h->qvExpirationDate.NDays, 50000 - i % 1000);
    EXPECT_EQ(h->strikePriceEst, int32_t(i / 1000));
  }
  EXPECT_EQ(s->optionInUse, 3002u);
  // A header that took a strike no longer matches: the pair gets a new one, found from then on.
  QvOptionHdr* taken = FindOptionHeader(s, 49990, 1);
  taken->strikePrice = 5000;
  QvOptionHdr* fresh = FindOptionHeader(s, 49990, 1);
  EXPECT_NE(fresh, taken);
  EXPECT_EQ(s->optionInUse, 3003u);
  EXPECT_EQ(FindOptionHeader(s, 49990, 1), fresh);
  // Estimates far apart are different pairs; expiration 0 leaves the date empty.
  QvOptionHdr* lo = FindOptionHeader(s, 0, INT32_MIN);
  QvOptionHdr* hi = FindOptionHeader(s, 0, INT32_MAX);
  EXPECT_NE(lo, hi);
  EXPECT_EQ(lo->qvExpirationDate.Year, 0);
  EXPECT_EQ(s->optionInUse, 3005u);
}

TEST_F(Tables, HeaderTableGrowsPastItsCapacity) {
  for (uint32_t i = 0; i < QV_OPTION_HEADER_CAPACITY; ++i) ASSERT_NE(FindOptionHeader(s, 1 + i, 0), nullptr);
  EXPECT_EQ(s->optionSlots, QV_OPTION_HEADER_CAPACITY + QV_OPTION_HEADER_GROWTH);
  EXPECT_EQ(s->optionInUse, QV_OPTION_HEADER_CAPACITY + 2);
  EXPECT_EQ(FindOptionHeader(s, 777, 0)->qvExpirationDate.NDays, 777u);
  EXPECT_EQ(s->optionInUse, QV_OPTION_HEADER_CAPACITY + 2);
}

// ---------------------------------------------------------------------------------------------
// Categories 1 and 2, atoms, kinds.

QvCategoryField Price(int32_t v, uint8_t type) {
  QvCategoryField f{};
  f.Set = 1;
  f.FieldType = QvCFT_PRICE;
  f.data.qvPrice.Price = v;
  f.data.qvPrice.PriceType = type;
  return f;
}
QvCategoryField Word(int32_t v, uint8_t type = QvCFT_32BIT) {
  QvCategoryField f{};
  f.Set = 1;
  f.FieldType = type;
  if (type == QvCFT_STRING_IDX) {
    f.data.stringTableItem.ixTable = 3;
    f.data.stringTableItem.idString = uint32_t(v);
  } else {
    f.data.i32Bit = v;
  }
  return f;
}
QvCategoryField Day(uint32_t d) {
  QvCategoryField f{};
  f.Set = 1;
  f.FieldType = QvCFT_DATE;
  f.data.qvDate.NDays = d;
  return f;
}
QvCategoryField Text(const char* t) {
  QvCategoryField f{};
  f.Set = 1;
  f.FieldType = QvCFT_STRINGZ;
  f.data.StringZ = t;
  return f;
}
YarmicMessage Category(uint16_t id, std::vector<QvCategoryField>& fields, QvString* name) {
  YarmicMessage m{};
  m.MessageType = QvMSG_CATEGORY;
  name->Atom = id;
  m.coreData.Category.pqvStringCategory = name;
  m.coreData.Category.pqvFields = fields.data();
  m.coreData.Category.NFields = uint16_t(fields.size());
  return m;
}

TEST_F(Tables, RootCategorySetsRootAndHeaderAndSharesUnderlyingAtoms) {
  QvListedExchange* lx = Listed(1);
  QvListedExchange* eq = Listed(5);
  QvSymbolRecord* ibm = Define(eq, 3, "eIBM");
  QvOptionRoot* r1 = DefineRoot(s, lx, 0, "oONE");
  QvOptionRoot* r2 = DefineRoot(s, lx, 1, "oTWO");
  QvOptionRoot* r3 = DefineRoot(s, lx, 2, "oTHREE");
  QvString catName{};
  QvCategoryField unset{};
  std::vector<QvCategoryField> f = {
      Text("XYZ"), Word(7, QvCFT_STRING_IDX), unset, Text("CHAIN"), Text(""), Word(0), unset, Word(2), Word(0x16)};
  YarmicMessage m = Category(2, f, &catName);
  QvOptionHdr hdr{};
  ApplyRootCategory(s, r1, &hdr, &m);
  ApplyRootCategory(s, r2, nullptr, &m);
  EXPECT_EQ(r1->underlying, r2->underlying);
  EXPECT_EQ(QvStringKind(r1->underlying), QvKIND_ATOM);
  EXPECT_STREQ(r1->underlying->String, "XYZ");
  EXPECT_EQ(r1->underlying->Atom, 1);
  EXPECT_EQ(r1->underlyingExchange, 7);
  EXPECT_EQ(r1->specialSettle, nullptr);  // an empty text gives none
  EXPECT_STREQ(r1->seriesChain->String, "CHAIN");
  EXPECT_EQ(r1->contractUnit, 100);  // 0 gives 100
  EXPECT_EQ(r1->expirationCycle, 2);
  EXPECT_EQ(r1->strikeCodeMask, 0x16u);
  EXPECT_EQ(r1->strikeCodeCount, 3);
  EXPECT_EQ(hdr.pqvsUnderlying, r1->underlying);
  EXPECT_EQ(hdr.exgUnderlying, 7);
  EXPECT_EQ(hdr.pqvsSeriesChain, r1->seriesChain);
  EXPECT_EQ(hdr.contractUnit, 100);
  EXPECT_EQ(hdr.expirationCycle, 2);

  // The underlying as the used equity of that name on the underlying exchange.
  std::vector<QvCategoryField> g = {Text("eIBM"), Word(5), unset, unset, Text("SPX"), Word(10)};
  YarmicMessage m2 = Category(2, g, &catName);
  ApplyRootCategory(s, r3, nullptr, &m2);
  EXPECT_EQ(r3->underlying, QvNameOf(ibm));
  EXPECT_STREQ(r3->specialSettle->String, "SPX");
  EXPECT_EQ(r3->contractUnit, 10);
  // An exchange of 96 or more finds no equity: the atom table answers.
  std::vector<QvCategoryField> h = {Text("eIBM"), Word(300)};
  YarmicMessage m3 = Category(2, h, &catName);
  ApplyRootCategory(s, r3, nullptr, &m3);
  EXPECT_EQ(QvStringKind(r3->underlying), QvKIND_ATOM);
  EXPECT_EQ(r3->underlying->Atom, 2);
}

TEST_F(Tables, ContractCategoryRechoosesTheHeader) {
  QvListedExchange* lx = Listed(1);
  QvOptionRoot* root = DefineRoot(s, lx, 0, "oR");
  QvOptionContract* a = DefineContract(s, lx, root, 0, 'A', ' ', 45000, 0);
  QvOptionContract* b = DefineContract(s, lx, root, 1, 'B', ' ', 45000, 0);
  ASSERT_EQ(a->header, b->header);
  QvString catName{};
  QvCategoryField unset{};
  // Strike 125.0 (1250 in type 9) moves to type 7 as 125000; estimate 13 (type 10) as 13000.
  std::vector<QvCategoryField> f = {Day(45030), Price(1250, 9), Price(13, 10), Word(3), Word(9)};
  YarmicMessage m = Category(1, f, &catName);
  QvOptionHdr* messageHeader = a->header;
  ApplyContractCategory(s, a, messageHeader, &m);
  EXPECT_EQ(a->strike, 125000);
  EXPECT_NE(a->header, b->header);
  EXPECT_EQ(a->header->qvExpirationDate.NDays, 45030u);
  EXPECT_EQ(a->header->strikePriceEst, 13000);
  EXPECT_EQ(a->strikeAge, 3);
  EXPECT_EQ(a->strikeMatch, 9);
  EXPECT_EQ(messageHeader->oicStrikeAge, 3);  // the header the message was decoded with
  // A category with nothing that differs keeps the header.
  QvOptionHdr* kept = a->header;
  std::vector<QvCategoryField> g = {unset, unset, unset, Word(4)};
  YarmicMessage m2 = Category(1, g, &catName);
  ApplyContractCategory(s, a, kept, &m2);
  EXPECT_EQ(a->header, kept);
  EXPECT_EQ(a->strikeAge, 4);
  // Wrong field types count as not set.
  std::vector<QvCategoryField> h = {Text("x"), Word(5), Text("y"), Text("z")};
  YarmicMessage m3 = Category(1, h, &catName);
  ApplyContractCategory(s, a, kept, &m3);
  EXPECT_EQ(a->header, kept);
  EXPECT_EQ(a->strike, 125000);
  EXPECT_EQ(a->strikeAge, 4);
}

TEST_F(Tables, AtomTablesNumberEntriesAcrossBuckets) {
  EXPECT_EQ(QvAtomHash("A"), 65u);
  EXPECT_EQ(QvAtomHash("AB"), 65u * 33 + 66);
  EXPECT_EQ(QvAtomHash("\xE9"), uint32_t(-23));  // signed characters, wrapping arithmetic
  QvString* a = InternString(s, QvATOMS_SERIES_CHAIN, "one");
  QvString* b = InternString(s, QvATOMS_SERIES_CHAIN, "two");
  QvString* c = InternString(s, QvATOMS_SERIES_CHAIN, "\xE9t\xE9");
  EXPECT_EQ(a->Atom, 1);
  EXPECT_EQ(b->Atom, 2);
  EXPECT_EQ(c->Atom, 3);
  EXPECT_EQ(InternString(s, QvATOMS_SERIES_CHAIN, "one"), a);
  EXPECT_EQ(InternString(s, QvATOMS_UNDERLYING, "one")->Atom, 1);  // tables count apart
  // Many texts in a table of 47 buckets with first capacity 1 and growth 1.
  std::vector<QvString*> all;
  for (int i = 0; i < 500; ++i) all.push_back(InternString(s, QvATOMS_UNDERLYING, ("u" + std::to_string(i)).c_str()));
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(all[size_t(i)]->Atom, i + 2);
    EXPECT_EQ(InternString(s, QvATOMS_UNDERLYING, ("u" + std::to_string(i)).c_str()), all[size_t(i)]);
  }
}

TEST_F(Tables, KindTagsNameTheRecordBehindEveryString) {
  QvListedExchange* lx = Listed(1);
  QvSymbolRecord* upper = Define(lx, 0, "ABC");  // a tape name without a lower-case type letter
  QvOptionRoot* root = DefineRoot(s, lx, 1, "oR");
  ctx.symbolIndex = 1;
  ctx.optionIndex = 9;
  QvOptionContract* placeholder = nullptr;
  ASSERT_TRUE(Guarded([&] { placeholder = FindContract(&ctx, lx, root); }));
  uint32_t kind = 0;
  EXPECT_EQ(QvRecordOfString(QvNameOf(upper), &kind), &upper->block);
  EXPECT_EQ(kind, QvKIND_SYMBOL);
  EXPECT_EQ(QvRecordOfString(QvNameOf(placeholder), &kind), &placeholder->block);
  EXPECT_EQ(kind, QvKIND_CONTRACT);
  EXPECT_EQ(QvRecordOfString(QvNameOf(root), &kind), nullptr);
  EXPECT_EQ(kind, QvKIND_ROOT);
  EXPECT_EQ(QvRecordOfString(QvAtAt(s), &kind), nullptr);
  EXPECT_EQ(kind, QvKIND_ATAT);
  EXPECT_STREQ(QvAtAt(s)->String, "@@");
  EXPECT_EQ(QvAtAt(s)->Atom, 0);
  EXPECT_EQ(QvStringKind(&s->emptyString), QvKIND_NONE);
  QvOptionHdr* scratch = QvRootLevelHeader(s, root);
  EXPECT_EQ(scratch, QvOptionHeaderAt(s, 1));
  EXPECT_EQ(scratch->pqvsDateAndStrike, QvAtAt(s));
  EXPECT_EQ(scratch->contractUnit, 100);
}

TEST_F(Tables, ConditionMapsByExchange) {
  struct Case {
    uint32_t exchange;
    uint8_t c, want;
  } cases[] = {{0, 'B', 4},  {1, 'B', 10},  {12, 'W', 4}, {13, 'B', 10},  {2, 'W', 255},
               {4, 'K', 14}, {60, '@', 32}, {3, 'Z', 2},  {50, '!', 108}, {50, 0x80, 255}};
  for (const Case& c : cases) {
    QvListedExchange* lx = Listed(c.exchange);
    EXPECT_EQ(QvConditionOf(lx, c.c), c.want) << c.exchange << " " << int(c.c);
  }
  EXPECT_EQ(QvListed(s, 0)->conditionMap, QvListed(s, 50)->conditionMap);  // shared default
  EXPECT_NE(QvListed(s, 3)->conditionMap, QvListed(s, 0)->conditionMap);   // own copy
}

// ---------------------------------------------------------------------------------------------
// Synchronisation resets, counts, teardown, relocation.

TEST_F(Tables, ResetsClearTheChosenStatesAlongTheChain) {
  QvListedExchange* lx = Listed(1);
  QvSymbolRecord* r = Define(lx, 0, "eR");
  QvSessionBlock* b = &r->block;
  b->key = 45000u << 8;
  b->lastTrade = QvNewLastTradeState();
  b->lastTrade->last = 5;
  b->quotes = QvNewExgQuoteState(2);
  b->quotes->bestBidExg = 3;
  QvQuoteIndex(b->quotes)[0] = 3;
  QvQuoteEntries(b->quotes)[0].bidPrice = 9;
  QvMMBook* book = QvEnsureMMBook(&b->books, 12);
  ASSERT_TRUE(QvGrowMMBook(book, 3));
  book->entries[1].marketMaker = 4;
  book->entries[1].quote.askPrice = 8;
  SwitchSession(s, b, 45001u << 8, nullptr);  // the state moves to an older block
  QvSessionBlock* old = b->older;
  ASSERT_NE(old, nullptr);

  QvResetSymbolRecordStates(s, 4);
  EXPECT_EQ(old->books->entries[1].quote.askPrice, 0);
  EXPECT_EQ(old->books->entries[1].marketMaker, 4);  // the entry stays claimed
  EXPECT_EQ(QvQuoteEntries(old->quotes)[0].bidPrice, 9);
  QvResetSymbolRecordStates(s, 2);
  EXPECT_EQ(QvQuoteEntries(old->quotes)[0].bidPrice, 0);
  EXPECT_EQ(old->quotes->bestBidExg, 0);
  EXPECT_EQ(old->quotes->count, 2);
  EXPECT_EQ(QvQuoteIndex(old->quotes)[0], 3);
  EXPECT_EQ(old->lastTrade->last, 5);
  QvResetSymbolRecordStates(s, 8);
  EXPECT_EQ(old->lastTrade->last, 0);
}

TEST_F(Tables, ControlItemCountsAreTheExchangesHints) {
  uint32_t* hint = QvSymbolCounts(s, 7, false, false);
  uint32_t* atSpin = QvSymbolCounts(s, 7, false, true);
  uint32_t* rootHint = QvSymbolCounts(s, 7, true, false);
  ASSERT_TRUE(hint && atSpin && rootHint);
  *hint = 4000;
  *rootHint = 10;
  EXPECT_EQ(QvListed(s, 7)->symbolHint, 4000u);
  EXPECT_EQ(QvListed(s, 7)->rootHint, 10u);
  EXPECT_EQ(atSpin, &QvListed(s, 7)->symbolsAtSpin);
  EXPECT_EQ(QvSymbolCounts(s, 96, false, false), nullptr);
}

TEST_F(Tables, BookGrowthKeepsEntriesAndIsCapped) {
  QvMMBook* head = nullptr;
  QvMMBook* a = QvEnsureMMBook(&head, 12);
  QvMMBook* b = QvEnsureMMBook(&head, 13);
  EXPECT_EQ(head, b);
  EXPECT_EQ(QvEnsureMMBook(&head, 12), a);
  ASSERT_TRUE(QvGrowMMBook(a, 2));
  a->entries[0].marketMaker = 9;
  ASSERT_TRUE(QvGrowMMBook(a, 5));
  EXPECT_EQ(a->count, 5);
  EXPECT_EQ(a->entries[0].marketMaker, 9);
  EXPECT_EQ(a->entries[4].quote.priceType, 8);
  ASSERT_TRUE(QvGrowMMBook(a, 3));  // never shrinks
  EXPECT_EQ(a->count, 5);
  ASSERT_TRUE(QvGrowMMBook(a, 70000));
  EXPECT_EQ(a->count, QV_MM_BOOK_LIMIT);
  QvSessionBlock blk{};
  blk.books = head;
  ReleaseSessionState(s, &blk, true, nullptr);
  EXPECT_EQ(blk.books, nullptr);
}

TEST_F(Tables, RelocationMovesEveryPointerAndRefusesStrays) {
  QvListedExchange* lx = Listed(1);
  QvSymbolRecord* r = Define(lx, 3, "eR");
  r->block.lastTrade = QvNewLastTradeState();
  SwitchSession(s, &r->block, 45000u << 8, nullptr);
  SwitchSession(s, &r->block, 45001u << 8, nullptr);
  QvOptionRoot* root = DefineRoot(s, lx, 0, "oR");
  root->underlying = InternString(s, QvATOMS_UNDERLYING, "U");
  DefineContract(s, lx, root, 1, 'A', ' ', 45000, 0);
  Define(lx, 30000, "eFAR");  // an overflow record
  // Delta 0 over the whole user address space: every pointer stays and the walk succeeds.
  QvSessionBlock* older = r->block.older;
  QvRelocator all(0, reinterpret_cast<const uint8_t*>(uintptr_t(1)),
                  reinterpret_cast<const uint8_t*>(uintptr_t(1) << 47));
  EXPECT_TRUE(QvSymbolsRelocate(s, all));
  EXPECT_EQ(r->block.older, older);
  // A range that holds none of the records: the walk fails.
  uint8_t tiny[16];
  QvRelocator none(0, tiny, tiny + sizeof tiny);
  EXPECT_FALSE(QvSymbolsRelocate(s, none));
}

// Walks for used records (marks, teardown, searches) stop at a table's reach, the slot after the
// last one ever given a record. A saved state's reach is found again by the relocation, whatever
// the image says: one that came back too low would hide records from every later walk.
TEST_F(Tables, RelocationFindsEachTablesReachAgain) {
  QvListedExchange* lx = Listed(1);
  Define(lx, 2, "eLOW");
  Define(lx, 40000, "eFAR");     // far into the first array (48000 + 1024 slots)
  Define(lx, 60000, "eBEYOND");  // an overflow record
  QvOptionRoot* root = DefineRoot(s, lx, 700, "oR");
  DefineContract(s, lx, root, 0, 'A', ' ', 45000, 0);
  DefineContract(s, lx, root, 9000, 'B', ' ', 45000, 0);
  EXPECT_EQ(lx->symbols.reach, 60001u);
  EXPECT_EQ(lx->roots.reach, 701u);
  EXPECT_EQ(root->contracts.reach, 9001u);

  const struct {
    const char* name;
    uint32_t symbols, roots, contracts;  // reach written into the image
  } cases[] = {{"as saved", 60001, 701, 9001},
               {"all zero", 0, 0, 0},
               {"below the far records", 3, 1, 1},
               {"past the tables", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lx->symbols.reach = c.symbols;
    lx->roots.reach = c.roots;
    root->contracts.reach = c.contracts;
    QvRelocator all(0, reinterpret_cast<const uint8_t*>(uintptr_t(1)),
                    reinterpret_cast<const uint8_t*>(uintptr_t(1) << 47));
    ASSERT_TRUE(QvSymbolsRelocate(s, all));
    EXPECT_EQ(lx->symbols.reach, 60001u);
    EXPECT_EQ(lx->roots.reach, 701u);
    EXPECT_EQ(root->contracts.reach, 9001u);
    QvMarkAllSymbolRecords(s);
    EXPECT_EQ(lx->symbolsPending, 3u);
    EXPECT_EQ(lx->rootsPending, 1u);
    EXPECT_EQ(root->contractsPending, 0x8002u);
  }
}

}  // namespace
