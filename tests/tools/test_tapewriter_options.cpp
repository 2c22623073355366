// The tape writer's option sessions, read back by the real libqv.so: option roots and contracts
// with their chains, settlements, units, codes and cycles as the decoder's own spin delivers them;
// categories 16, 29, 67 and 70; the spin control items; a clock that starts after 01:00; channel
// time extensions of ".qv2" and ".qv3" tapes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "TapeOptions.h"
#include "core/drv_libqv.h"
#include "core/drv_tape.h"

namespace {

// Category lines count session age back from this day, and contract expirations are set forward
// from it.
constexpr uint32_t kDay = 51501;  // 2024-01-02

// What the callback saw of one tape, in delivery order; RunTape fills a fresh one per run and the
// tests compare whole vectors, so both order and count matter.
struct Seen {
  std::vector<std::string> spun;        // the decoder's own spins (spin id 0)
  std::vector<std::string> categories;  // category messages
  std::vector<std::string> trades;
  std::vector<std::string> errors;
  // Stays -1 until the first status message with a non-zero interval; later intervals are ignored.
  int firstClockInterval = -1;
  // Counts passes by their first item, the one whose iteration and sub-iteration counts are both
  // zero.
  int spinPasses = 0;
  const QvString* equityName = nullptr;  // eABC as its trades carry it
  const QvString* underlying = nullptr;  // the contracts' underlying
};
// Record gets no context argument, so RunTape points this at its Seen for the span of processTape
// and clears it afterwards; Record dereferences it without a check.
Seen* g_seen = nullptr;

// A null string prints as "(null)", which the expectations use for a contract without a special
// settlement.
std::string Text(const QvString* s) { return s ? s->String : "(null)"; }

int Record(const YarmicSystem* sys, const YarmicMessage* m) {
  Seen& s = *g_seen;
  char b[512];
  switch (m->MessageType) {
    case QvMSG_STATUS:
      if (sys->ClockUpdateInterval != 0 && s.firstClockInterval < 0) s.firstClockInterval = sys->ClockUpdateInterval;
      if (sys->Status == QvCORESTATUS_ERROR) s.errors.push_back(sys->StatusDisplay);
      break;
    case QvMSG_SYMBOLSPIN: {
      // Only spin id 0 is kept, and items without an option header are skipped.
      if (m->coreData.SymbolSpin.SpinID != 0) break;
      const QvOptionHdr* h = m->coreHeader.pqvOptionHdr;
      if (!h) break;
      if (m->coreData.SymbolSpin.IterCount == 0 && m->coreData.SymbolSpin.SubIterCount == 0) ++s.spinPasses;
      // Overwritten by each spin item, so it ends as the last contract's underlying; the contracts
      // of OptionSession all share one.
      s.underlying = h->pqvsUnderlying;
      // The number after the code, /1 or /2 in the expectations, is the date-and-strike string's
      // atom; lines past 511 characters would be cut short by snprintf.
      std::snprintf(
          b, sizeof b,
          "%s [%s]/%u chain %s und %s/%u settle %s unit %u cycle %u exp %u %d strike %d est %d %s age %u match %u",
          Text(m->coreHeader.pqvStringSymbol).c_str(), Text(h->pqvsDateAndStrike).c_str(),
          h->pqvsDateAndStrike ? h->pqvsDateAndStrike->Atom : 0, Text(h->pqvsSeriesChain).c_str(),
          Text(h->pqvsUnderlying).c_str(), h->exgUnderlying, Text(h->pqvsSpecialSettle).c_str(), h->contractUnit,
          h->expirationCycle, h->qvExpirationDate.NDays, h->qvExpirationDate.Month, h->strikePrice, h->strikePriceEst,
          h->PutCall ? "put" : "call", h->oicStrikeAge, h->qvStrikeMatch);
      s.spun.push_back(b);
      break;
    }
    case QvMSG_CATEGORY: {
      const YarmicCategory& c = m->coreData.Category;
      const uint32_t id = c.pqvStringCategory ? c.pqvStringCategory->Atom : 0;
      // Categories 1 and 2 are left out of the record.
      if (id == 1 || id == 2) break;
      std::string t = std::to_string(id) + " " + Text(m->coreHeader.pqvStringSymbol);
      if (m->coreHeader.pqvOptionHdr) t += "/" + Text(m->coreHeader.pqvOptionHdr->pqvsDateAndStrike);
      // The s value is kDay minus the session date: a closing quote dated kDay - 1 shows as s1,
      // one on kDay as s0.
      t += " s" + std::to_string(int(kDay) - int(m->coreHeader.qvSessionDate.NDays));
      for (uint16_t k = 0; k < c.NFields; ++k) {
        const QvCategoryField& f = c.pqvFields[k];
        // Only set fields print, each with its index, so a set but empty string shows as "4:"
        // while an unset field vanishes, as field 2 does in the put's closing quote.
        if (!f.Set) continue;
        t += " " + std::to_string(k) + ":";
        switch (f.FieldType) {
          case QvCFT_32BIT:
            t += std::to_string(f.data.i32Bit);
            break;
          case QvCFT_PRICE:
            // A price prints as its value, a t and its price type: 15025t8.
            t += std::to_string(f.data.qvPrice.Price) + "t" + std::to_string(f.data.qvPrice.PriceType);
            break;
          case QvCFT_TIME:
            std::snprintf(b, sizeof b, "%02u:%02u:%02u", f.data.qvTime.Hour, f.data.qvTime.Minute,
                          f.data.qvTime.Second);
            t += b;
            break;
          case QvCFT_STRINGZ:
            t += f.data.StringZ ? f.data.StringZ : "(null)";
            break;
          default:
            t += "type" + std::to_string(f.FieldType);
            break;
        }
      }
      s.categories.push_back(t);
      break;
    }
    case QvMSG_TRADE: {
      // Keeps the equity's own QvString pointer so the options test can match it against the
      // contracts' underlying by identity.
      if (Text(m->coreHeader.pqvStringSymbol) == "eABC") s.equityName = m->coreHeader.pqvStringSymbol;
      const Yarmic3Ext* x = m->pYarmic3Ext;
      // Time prints as whole seconds, a dot and three digits of milliseconds (34200.250); the
      // extension's microseconds of day print only when the message carries one, else 0.
      std::snprintf(b, sizeof b, "%s %d %u.%03u ext %s %llu", Text(m->coreHeader.pqvStringSymbol).c_str(),
                    m->coreData.Trade.Price, m->coreHeader.qvExgTimestamp.MsOfDay / 1000,
                    m->coreHeader.qvExgTimestamp.Millisecond, x ? "yes" : "no",
                    x ? static_cast<unsigned long long>(x->MicrosOfDaySRC) : 0ull);
      s.trades.push_back(b);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Writes the bytes to a temporary file of the given name, runs the library over it with Record as
// callback and expects 0 back; the name comes from the caller, RunTape does not look at it.
Seen RunTape(const std::vector<uint8_t>& bytes, const std::string& name) {
  Seen seen;
  const std::string path = drvtest::TempPath(name);
  drvtest::TempFile f(path);
  EXPECT_TRUE(drvtest::WriteFile(path, bytes));
  g_seen = &seen;
  EXPECT_EQ(drvtest::Lib().processTape(path.c_str(), nullptr, 0, 0, &Record), 0);
  g_seen = nullptr;
  return seen;
}

// A session of two roots on one chain, the second with a special settlement, four contracts.
std::vector<uint8_t> OptionSession(uint32_t format) {
  tapetest::MemorySink out;
  tapetest::OptionTapeSpec spec;
  spec.header.formatVersion = format;
  spec.header.tapeDate = kDay;
  spec.exchanges = {{1, "XNYS|New York Stock Exchange"}};
  tapetest::OptionTapeWriter t(out, spec);
  t.equity(1, 0, "eABC");
  // Both roots share the chain string; their last two values come back in the spin as unit and
  // cycle (100 and 1, 50 and 2), and only r1 carries a special settlement.
  const tapetest::OptionRoot r{4, 0, "oABC", "eABC", 1, "ABC|ABC1*", "", 100, 1};
  const tapetest::OptionRoot r1{4, 1, "oABC1", "eABC", 1, "ABC|ABC1*", "eABC*150+$25.50", 50, 2};
  // 73 days after kDay, which the spin reports as day 51574 in month 3.
  const uint32_t exp = kDay + 73;  // 2024-03-15
  // The two letters make the code ("CB"), then come the strike and estimated strike and two values
  // the spin shows as age and match; empty ones arrive as 0, and 'O' comes back as a put.
  t.contract(r, {0, 'C', 'B', exp, 12500, 0, 3, 2});
  t.contract(r, {1, 'O', 'B', exp, 12500, 0, {}, {}});
  t.contract(r1, {0, 'C', 'D', exp, 12000, 11000, 7, 7});
  t.rootCategory(r);
  t.rootCategory(r1);
  t.trade(1, 0, std::nullopt, 34200, 15025, 100);
  t.spinRequest(true, 4);
  t.lastPrice(1, 0, 15025, 8, kDay);
  // Closing quotes one and two days back give the s1 and s2 category-29 lines; 57600 arrives as
  // field 2, 16:00:00, and nullopt drops that field.
  t.closingQuote(r, 0, kDay - 1, 125, 130, 57600);
  t.closingQuote(r, 1, kDay - 2, -5, 0, std::nullopt);
  // Arrives as category 67 on the call, at s0, with value 100.
  t.openInterest(r, 0, kDay, 100);
  // The empty middle text still arrives as a set but empty field 4.
  t.notice(1, 0, kDay, "first", "", "third");
  t.advanceMs(1000);
  t.close();
  return out.bytes();
}

TEST(TapeWriterOptions, ContractsAndCategoriesAsTheDecoderDeliversThem) {
  // The older format is 0x10014 (old holds up to it) and keeps strike letters in the codes;
  // 0x20001 gets a blank.
  for (uint32_t format : {0x20001u, 0x10014u}) {
    SCOPED_TRACE(format);
    const bool old = format <= 0x10014;
    const Seen s = RunTape(OptionSession(format), tapetest::tapeFileName(kDay, "OPT", '1'));
    // The streamed front() is only evaluated when the expectation fails, that is when errors is
    // not empty.
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    // Codes: strike letters on the older format, a blank on the newer one.
    const std::string ab = old ? "CB" : "C ", ob = old ? "OB" : "O ", cd = old ? "CD" : "C ";
    const std::vector<std::string> spun = {
        "oABC [" + ab +
            "]/1 chain ABC|ABC1* und eABC/1 settle (null) unit 100 cycle 1 exp 51574 3 strike 12500 est 0 call age 3 "
            "match 2",
        "oABC [" + ob +
            "]/2 chain ABC|ABC1* und eABC/1 settle (null) unit 100 cycle 1 exp 51574 3 strike 12500 est 0 put age 0 "
            "match 0",
        "oABC1 [" + cd +
            "]/1 chain ABC|ABC1* und eABC/1 settle eABC*150+$25.50 unit 50 cycle 2 exp 51574 3 strike 12000 est 11000 "
            "call age 7 match 7",
    };
    EXPECT_EQ(s.spun, spun);
    // One spinRequest gives exactly one pass over the three contracts.
    EXPECT_EQ(s.spinPasses, 1);
    // The underlying is the equity's own string (where category 16 keeps its price).
    ASSERT_NE(s.equityName, nullptr);
    // Compared as pointers: the same QvString record, not merely an equal text.
    EXPECT_EQ(s.underlying, s.equityName);
    const std::vector<std::string> cats = {
        "16 eABC s0 0:15025t8 4:1",       "29 oABC/" + ab + " s1 0:125 1:130 2:16:00:00",
        "29 oABC/" + ob + " s2 0:-5 1:0", "67 oABC/" + ab + " s0 0:100",
        "70 eABC s0 3:first 4: 5:third",
    };
    EXPECT_EQ(s.categories, cats);
  }
}

// One contract and no equity: two spins are expected, each delivering that one contract once.
TEST(TapeWriterOptions, SpinControlItemsMakeTheDecoderSpin) {
  tapetest::MemorySink out;
  tapetest::OptionTapeSpec spec;
  spec.header.tapeDate = kDay;
  tapetest::OptionTapeWriter t(out, spec);
  const tapetest::OptionRoot r{4, 0, "oQQ", "", 0, "QQ", "", 100, 3};
  t.contract(r, {0, 'A', 'A', kDay + 10, 5000, 0, {}, {}});
  t.rootCategory(r);
  t.symbolCounts(true, 4, 4, 2);  // the count recorded at the last spin is the hint: no spin
  t.symbolCounts(true, 4, 4, 2);  // now it differs: a spin
  t.spinRequest(true, 4);         // a spin
  t.close();
  const Seen s = RunTape(out.bytes(), tapetest::tapeFileName(kDay, "SPIN", '1'));
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.spinPasses, 2);
  EXPECT_EQ(s.spun.size(), 2u);
}

TEST(TapeWriterOptions, AClockThatStartsAfterOneReportsANewHourFirst) {
  for (uint32_t start : {600000u, 34200000u}) {  // 00:10 and 09:30
    tapetest::MemorySink out;
    tapetest::OptionTapeSpec spec;
    spec.header.tapeDate = kDay;
    spec.header.startMsOfDay = start;
    tapetest::OptionTapeWriter t(out, spec);
    t.advanceMs(1000);
    t.close();
    const Seen s = RunTape(out.bytes(), tapetest::tapeFileName(kDay, "CLK", '1'));
    // 3600000 ms is 01:00: a clock starting at 09:30 reports an hour first, one starting at 00:10
    // a minute.
    EXPECT_EQ(s.firstClockInterval, start >= 3600000u ? QvCLOCK_HOUR : QvCLOCK_MINUTE) << start;
  }
}

TEST(TapeWriterOptions, SubSecondTimeStampsOfQv2AndQv3Tapes) {
  // kind is the time extension written and digit the tape name's kind, paired 1 with '2' and 2
  // with '3'.
  struct Row {
    uint32_t kind;
    char digit;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {1,
       '2',
       {"eABC 100 34200.250 ext no 0", "eABC 101 34200.999 ext no 0", "eABC 102 34200.000 ext no 0",
        "eABC 103 34201.005 ext no 0"}},
      {2,
       '3',
       {"eABC 100 34200.250 ext yes 34200250500", "eABC 101 34200.999 ext yes 34200999999",
        "eABC 102 34200.000 ext yes 34200000001", "eABC 103 34201.005 ext yes 34201005000"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    tapetest::MemorySink out;
    tapetest::OptionTapeSpec spec;
    spec.header.tapeDate = kDay;
    spec.timeExtension = r.kind;
    tapetest::OptionTapeWriter t(out, spec);
    t.equity(1, 0, "eABC");
    // The sub-second argument is in milliseconds for extension 1 and microseconds for extension 2,
    // so 5 ms is passed as 5 or 5000.
    const uint32_t scale = r.kind == 1 ? 1 : 1000;
    // On extension 2, 250500 arrives as 34200.250 with 34200250500 microseconds of day in the
    // extension; on extension 1 there is no extension record and that value reads 0.
    t.trade(1, 0, std::nullopt, 34200, 100, 1, r.kind == 1 ? 250 : 250500);
    t.trade(1, 0, std::nullopt, 34200, 101, 1, r.kind == 1 ? 999 : 999999);
    t.trade(1, 0, std::nullopt, 34200, 102, 1, r.kind == 1 ? 0 : 1);  // wraps past the second's end
    t.trade(1, 0, std::nullopt, 34201, 103, 1, 5 * scale);
    t.close();
    const Seen s = RunTape(out.bytes(), tapetest::tapeFileName(kDay, "EXT", r.digit));
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.trades, r.want);
  }
}

}  // namespace
