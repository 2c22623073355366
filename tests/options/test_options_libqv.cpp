// The option library inside real libqv.so runs: the test's callback hands the library a copy of
// the system record whose Module is libqv's dlopen handle (export lookup by dlsym on it), as the
// Windows decoder hands its module handle. The closing-quote worker loads libqv.so again by the
// handle's path and runs the tape a second time on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "OptChainReport.h"
#include "OptLibrary.h"
#include "OptPosixHost.h"
#include "TapeOptions.h"
#include "core/drv_libqv.h"
#include "core/drv_tape.h"
#include "opt_fake.h"

namespace {

const uint32_t kDay = opttest::DayNumber(2024, 3, 15);
const std::string kBackslashes =
    std::string(8, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|";

// The writer's sample option session (see TapeOptions.h).
std::vector<uint8_t> Session(const tapetest::SampleOptionSession& o = {}) {
  tapetest::MemorySink out;
  tapetest::writeSampleOptionSession(out, o);
  return out.bytes();
}

// What the client's callback does at the marker trade, with a copy of the system record whose
// Module is libqv's handle.
struct Client {
  // The POSIX seams (dlsym, dlinfo, files, threads); its threads report their end.
  opttest::ScriptHost defaultHost;
  opttest::ScriptHost* host = &defaultHost;
  std::function<void(const YarmicSystem&)> atMarker;
  std::function<void(const YarmicSystem&, const YarmicMessage&)> afterMarker;
  bool marked = false;
};
Client* g_client = nullptr;

int ClientCallback(const YarmicSystem* sys, const YarmicMessage* m) {
  Client& c = *g_client;
  YarmicSystem copy = *sys;
  copy.Module = drvtest::Lib().handle;
  if (m->MessageType == QvMSG_TRADE) {
    const std::string sym = m->coreHeader.pqvStringSymbol->String;
    if (sym == "eABC" || sym == "eXYZ") {
      // The client keeps the last price in the symbol's words, where the matrix reads it.
      m->coreHeader.pqvStringSymbol->UserData1 = m->coreData.Trade.Price;
      m->coreHeader.pqvStringSymbol->UserData2 = m->coreData.Trade.PriceType;
    }
    if (sym == "eMARK" && !c.marked) {
      c.marked = true;
      if (c.atMarker) c.atMarker(copy);
      return 0;
    }
  }
  if (c.marked && c.afterMarker) c.afterMarker(copy, *m);
  return 0;
}

// A tape file kept until the test ends (the closing-quote workers read it after the client's run).
struct TapeFile {
  std::string path;
  explicit TapeFile(const std::vector<uint8_t>& bytes) : path(opttest::TempPath("tape") + ".20240315.OPT.qv1") {
    EXPECT_TRUE(drvtest::WriteFile(path, bytes));
  }
  ~TapeFile() { std::remove(path.c_str()); }
};

// Runs a tape as a client; returns the run's result.
int RunClient(Client& c, const TapeFile& tape) {
  const std::string& path = tape.path;
  g_client = &c;
  const int rc = drvtest::Lib().processTape(path.c_str(), nullptr, 0, 0, &ClientCallback);
  g_client = nullptr;
  EXPECT_TRUE(c.marked);
  return rc;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string t;
  for (const std::string& l : lines) t += l + "\r\n";
  return t;
}

const std::string kRule = "+" + std::string(82, '-') + "+";

TEST(OptionsInLibqv, MatrixTextAndCsvAndUpdates) {
  opttest::TempFile text("e2e.txt"), csv("e2e.csv");
  Client c;
  OptionMatrix* m = nullptr;
  int placed = 0;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteSymbolMatrix(*c.host, &s, text.path.c_str(), false), 1);
    EXPECT_EQ(qvopt::WriteSymbolMatrix(*c.host, &s, csv.path.c_str(), true), 1);
    m = qvopt::GetSymbolMatrix(*c.host, &s);
  };
  bool checked = false;
  c.afterMarker = [&](const YarmicSystem& s, const YarmicMessage& msg) {
    placed += qvopt::UpdateSymbolMatrix(&s, &msg, m);
    if (msg.MessageType != QvMSG_STATUS || s.Status != QvCORESTATUS_COMPLETE || checked) return;
    // At the tape's end (the matrix points into the run's strings): the matrix kept by the
    // client took the later contract's messages (its definition and its trade), appended
    // without sorting.
    checked = true;
    ASSERT_NE(m, nullptr);
    EXPECT_GE(placed, 1);
    ASSERT_EQ(m->ChainCount, 2);
    const MatrixExpiration& e = m->pChains[0].pSeries[0].pExpirations[0];
    ASSERT_EQ(e.StrikeCount, 3);
    EXPECT_EQ(e.pStrikes[2].Strike, 11000);
    EXPECT_STREQ(e.pStrikes[2].pqvsCall->String, "AE");
    EXPECT_EQ(m->ContractsAdded, 5 + placed);
    qvopt::DeleteSymbolMatrix(m);
    m = nullptr;
  };
  TapeFile tape(Session());
  ASSERT_EQ(RunClient(c, tape), 0);
  const std::string stars(42, '*');
  EXPECT_EQ(opttest::ReadFile(text.path),
            Join({"Yarmic Option Matrix : Expire and Strike",
                  "",
                  "TapeDate          : 2024.03.15",
                  "TapeTime          : 09.45.00.000",
                  "YarmicAPI Version : 3.2.11",
                  "# Series Chains   : 2",
                  "# Option Contracts: 5",
                  "",
                  stars,
                  "*  OptSym|CallExp&Str|PutExp&Str|Strike  *",
                  stars,
                  "",
                  kRule,
                  "XNYS|eABC|ABC|ABC1*",
                  "03/15/2024 Standard Settlement: eABC (150.25)",
                  "ABC|AC|??| 12.05 ",
                  "ABC|AB|MB| 12.50 ",
                  "",
                  "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)",
                  "ABC1|AD|??| 12    ",
                  "",
                  kRule,
                  "exg?|symb?|XYZ",
                  "04/19/2024 Standard Settlement: ",
                  "XYZ|AA|??|  5    ",
                  ""}));
  EXPECT_EQ(opttest::ReadFile(csv.path),
            Join({"OptSym|CallExp&Str|PutExp&Str|Strike", "ABC,AC,,20240315,12.05,XNYS,eABC,150.25,",
                  "ABC,AB,MB,20240315,12.50,XNYS,eABC,150.25,",
                  "ABC1,AD,,20240315,12,XNYS,eABC,150.25,eABC*150+$25.50,225.63", "XYZ,AA,,20240419,5,,,,"}));
  EXPECT_TRUE(checked);
  qvopt::DeleteSymbolMatrix(m);
}

TEST(OptionsInLibqv, SettlementSymbolsFoundBySpin) {
  // A special settlement with a symbol besides the underlying: the writer finds its price by a
  // spin of the decoder's symbols (spin id 8).
  tapetest::MemorySink out;
  tapetest::OptionTapeSpec spec;
  spec.header.tapeDate = kDay;
  spec.exchanges = {{1, "XNYS|New York Stock Exchange"}};
  tapetest::OptionTapeWriter t(out, spec);
  t.equity(1, 0, "eABC");
  t.equity(1, 1, "eMARK");
  t.equity(1, 2, "eXYZ");
  const tapetest::OptionRoot r{4, 0, "oS", "eABC", 1, "S", "eABC*100+XYZ*10+$1", 100, 1};
  t.contract(r, {0, 'A', ' ', kDay, 20000, 0, {}, {}});
  t.rootCategory(r);
  t.trade(1, 0, std::nullopt, 34200, 15025, 1);
  t.trade(1, 2, std::nullopt, 34200, 2000, 1);
  t.trade(1, 1, std::nullopt, 34201, 1, 1);
  t.close();
  TapeFile tape(out.bytes());
  opttest::TempFile csv("e2e.settle.csv");
  Client c;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteSymbolMatrix(*c.host, &s, csv.path.c_str(), true), 1);
  };
  ASSERT_EQ(RunClient(c, tape), 0);
  // (eABC 150.25 x 100 + eXYZ 20.00 x 10 + 1.00) / a unit of 100 = 152.26.
  EXPECT_EQ(opttest::Lines(opttest::ReadFile(csv.path)),
            (std::vector<std::string>{"OptSym|CallExp&Str|PutExp&Str|Strike",
                                      "S,A ,,20240315,20,XNYS,eABC,150.25,eABC*100+XYZ*10+$1,152.26"}));
}

TEST(OptionsInLibqv, SeriesChainReport) {
  opttest::TempFile out("e2e.chains");
  Client c;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(*c.host, &s, out.path.c_str()), 1);
  };
  TapeFile tape(Session());
  ASSERT_EQ(RunClient(c, tape), 0);
  const std::string s36(36, '*'), s29(29, '*');
  EXPECT_EQ(opttest::ReadFile(out.path),
            Join({"*** Option Series Chain Report ***", "", "TapeDate          : 2024.03.15",
                  "TapeTime          : 09.45.00.000", "YarmicAPI Version : 3.2.11", "# Series Chains   : 2",
                  "# Option Symbols  : 3", "# Option Contracts: 5", "", ""}) +
                std::string(120, '*') + qvopt::SeriesLegend() + qvopt::StrikeLegend() + std::string(120, '*') +
                "\r\n\r\n\r\n" +
                Join({"Series Chain       : XNYS|eABC|ABC|ABC1*", "Expire Cycle       : January", s36,
                      "oABC     --C---------|12.05 | 12.5 |", "     A,M  03/15/2024 |  C   | B32  |",
                      std::string(21, ' ') + "+-------------+", "Special Settlement : eABC*150+$25.50",
                      "oABC1    --C---------|  12  |", "     A,M  03/15/2024 |  D   |", s36, "",
                      "Series Chain       : Exg?|Symbol?|XYZ", "Expire Cycle       : January", s29,
                      "oXYZ     ---D--------|  5   |", "     A,M  04/19/2024 |  A   |", s29, ""}));
}

std::vector<std::string> ClosingText(const std::string& time) {
  const std::string stars(93, '*');
  return {"Yarmic Matched Option Quote Matrix -- Previous Session Close",
          "",
          "TapeDate          : 2024.03.15",
          "TapeTime          : " + time,
          "YarmicAPI Version : 3.2.11",
          "# Series Chains   : 2",
          "# Option Contracts: 5",
          "",
          stars,
          "*  Series|CallSym|PutSym|Strike|QteDate|CallTime|CBid|CAsk|COpInt|PutTime|PBid|PAsk|POpInt  *",
          stars,
          "",
          kRule,
          "XNYS|eABC|ABC|ABC1*",
          "03/15/2024 Standard Settlement: eABC (150.25)",
          "ABC|AC|??| 12.05 |03~13|15:59:58|   .05|   .10|    20|" + kBackslashes,
          "ABC|AB|MB| 12.50 |03/14|16:00:00|  1.25|  1.30|   100|" + kBackslashes,
          "",
          "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)",
          "ABC1|AD|??| 12    |03~13|00:00:00|  -.05|   .00|     0|" + kBackslashes,
          "",
          kRule,
          "exg?|symb?|XYZ",
          "04/19/2024 Standard Settlement: ",
          "XYZ|AA|??|  5    |/////|" + kBackslashes + kBackslashes,
          ""};
}

const std::string kClosingCsv = Join({
    "Series,Call,Put,ExpDate,Strike,QteDate,CallTime,CBid,CAsk,COpInt,PutTime,PBid,PAsk,POpInt,ULEx,ULSym,ULSymPrc,"
    "SpecialSettle",
    "ABC,AC,,20240315,12.05,20240313,155958,0.05,0.10,20,,,,,XNYS,eABC,150.25,",
    "ABC,AB,MB,20240315,12.50,20240314,160000,1.25,1.30,100,,,,,XNYS,eABC,150.25,",
    "ABC1,AD,,20240315,12,20240313,000000,-0.05,0.00,0,,,,,XNYS,eABC,150.25,eABC*150+$25.50,225.63",
    "XYZ,AA,,20240419,5,,,,,,,,,,,,,",
});

TEST(OptionsInLibqv, ClosingQuotesTextAndCsvAtOnceFromASecondRun) {
  TapeFile tape(Session());
  opttest::TempFile text("e2e.close.txt"), csv("e2e.close.csv");
  opttest::DoneLog textDone, csvDone;
  Client c;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(*c.host, &s, text.path.c_str(), &opttest::DoneLog::Done, &textDone, false),
              1);
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(*c.host, &s, csv.path.c_str(), &opttest::DoneLog::Done, &csvDone, true),
              1);
  };
  ASSERT_EQ(RunClient(c, tape), 0);
  // The workers wrote at 10:00 (the first clock, at 09:30, was not an hour change of the run).
  EXPECT_EQ(textDone.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_EQ(csvDone.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_TRUE(c.host->WaitThreads(2));
  EXPECT_NE(textDone.threads[0], std::this_thread::get_id());
  EXPECT_NE(textDone.threads[0], csvDone.threads[0]);
  EXPECT_EQ(opttest::ReadFile(text.path), Join(ClosingText("09.30.00.000")));
  EXPECT_EQ(opttest::ReadFile(csv.path), kClosingCsv);
}

TEST(OptionsInLibqv, ClosingQuotesOfATapeThatEndsBeforeAnHourChange) {
  tapetest::SampleOptionSession o;
  o.startMs = 600000;  // 00:10
  o.hourChange = false;
  o.endOfDay = false;
  TapeFile tape(Session(o));
  opttest::TempFile text("e2e.short.txt");
  opttest::DoneLog done;
  Client c;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(*c.host, &s, text.path.c_str(), &opttest::DoneLog::Done, &done, false), 1);
  };
  ASSERT_EQ(RunClient(c, tape), 0);
  EXPECT_EQ(done.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_TRUE(c.host->WaitThreads(1));
  EXPECT_EQ(opttest::ReadFile(text.path), Join(ClosingText("00.10.00.000")));
}

// A host whose module path names a library that does not exist.
class NoLibraryHost : public opttest::ScriptHost {
 public:
  bool ModulePath(void*, char* buf, size_t size) override {
    const std::string p = "/nonexistent/libqv.so";
    std::snprintf(buf, size, "%s", p.c_str());
    return true;
  }
};

TEST(OptionsInLibqv, ClosingQuotesWithoutALibraryToLoad) {
  TapeFile tape(Session());
  opttest::TempFile text("e2e.nolib.txt");
  opttest::DoneLog done;
  NoLibraryHost host;
  Client c;
  c.host = &host;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &s, text.path.c_str(), &opttest::DoneLog::Done, &done, false), 1);
  };
  ASSERT_EQ(RunClient(c, tape), 0);
  EXPECT_EQ(done.Wait(1), std::vector<int>{QvOPTDONE_NO_LIBRARY});
  EXPECT_TRUE(host.WaitThreads(1));
  EXPECT_FALSE(text.Exists());
}

TEST(OptionsInLibqv, ExportsOutsideARunOrWithoutAModule) {
  YarmicSystem s{};
  s.Module = drvtest::Lib().handle;
  opttest::TempFile out("e2e.outside");
  qvopt::Host& host = qvopt::DefaultPosixHost();
  // No run on this thread: the tape name is unknown, the spin answers -1 (an empty matrix).
  EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &s, out.path.c_str(), nullptr, nullptr, false), 0);
  OptionMatrix* m = qvopt::GetSymbolMatrix(host, &s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ChainCount, 0);
  qvopt::DeleteSymbolMatrix(m);
  EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, &s, out.path.c_str()), 1);  // no chain: no file
  EXPECT_FALSE(out.Exists());
  // A null module (the Linux decoder's own record) has no exports.
  s.Module = nullptr;
  EXPECT_EQ(qvopt::GetSymbolMatrix(host, &s), nullptr);
  EXPECT_EQ(qvopt::WriteSymbolMatrix(host, &s, out.path.c_str(), false), 0);
  EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, &s, out.path.c_str()), 0);
  EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &s, out.path.c_str(), nullptr, nullptr, false), 0);
  EXPECT_FALSE(out.Exists());
}

}  // namespace
