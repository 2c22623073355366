// The option library inside real libqv.so runs: the test's callback hands the library a copy of
// the system record whose Module is libqv's dlopen handle (export lookup by dlsym on it), as the
// Windows decoder hands its module handle. The closing-quote worker loads libqv.so again by the
// handle's path and runs the tape a second time on its own thread. The sample option session is
// written as each tape kind (".qv1", ".qv2", ".qv3"), and every report is compared with what the
// tape writer's record of the session says it must be (TapeOptionReports.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "OptChainReport.h"
#include "OptLibrary.h"
#include "OptPosixHost.h"
#include "TapeOptionReports.h"
#include "TapeOptions.h"
#include "core/drv_libqv.h"
#include "core/drv_tape.h"
#include "opt_fake.h"

namespace {

const uint32_t kDay = opttest::DayNumber(2024, 3, 15);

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
  if (m->MessageType == QvMSG_TRADE && !m->coreHeader.pqvOptionHdr) {
    // The client keeps every equity's last price in the symbol's words, where the matrix reads
    // the underlying's price (and the writer's expectations assume it).
    QvString* sym = m->coreHeader.pqvStringSymbol;
    sym->UserData1 = m->coreData.Trade.Price;
    sym->UserData2 = m->coreData.Trade.PriceType;
    if (std::string(sym->String) == tapetest::kSampleMarker && !c.marked) {
      c.marked = true;
      if (c.atMarker) c.atMarker(copy);
      return 0;
    }
  }
  if (c.marked && c.afterMarker) c.afterMarker(copy, *m);
  return 0;
}

// A tape file kept until the test ends (the closing-quote workers read it after the client's
// run), named as a tape of its kind.
struct TapeFile {
  std::string path;
  explicit TapeFile(const std::vector<uint8_t>& bytes, char kind = '1')
      : path(opttest::TempPath("tape") + ".20240315.OPT.qv" + kind) {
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

// The sample option session written as one tape kind, and the reports its writer says a client
// gets at the marker's trade.
struct Sample {
  tapetest::OptionSessionLog log;
  tapetest::OptionReports want;
  TapeFile tape;

  explicit Sample(tapetest::SampleOptionSession o) : tape(Write(o, log), o.kind) {
    tapetest::OptionReportSpec spec;
    spec.at = log.firstTradeOf(tapetest::kSampleMarker);
    want = tapetest::expectedOptionReports(log, spec);
  }
  static std::vector<uint8_t> Write(const tapetest::SampleOptionSession& o, tapetest::OptionSessionLog& log) {
    tapetest::MemorySink out;
    log = tapetest::writeSampleOptionSession(out, o);
    return out.bytes();
  }
};

tapetest::SampleOptionSession OfKind(char kind) {
  tapetest::SampleOptionSession o;
  o.kind = kind;
  return o;
}

// Every report on each tape kind: ".qv1" (strike letters), ".qv2" (millisecond exchange times),
// ".qv3" (microsecond stamps).
class OptionsOnEveryKind : public ::testing::TestWithParam<char> {};

INSTANTIATE_TEST_SUITE_P(Kinds, OptionsOnEveryKind, ::testing::Values('1', '2', '3'),
                         [](const ::testing::TestParamInfo<char>& i) { return std::string("qv") + i.param; });

TEST_P(OptionsOnEveryKind, MatrixTextAndCsvAndUpdates) {
  const Sample sample(OfKind(GetParam()));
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
    // The later contract's code: its strike letter on ".qv1" tapes, a blank strike code later.
    EXPECT_STREQ(e.pStrikes[2].pqvsCall->String, GetParam() == '1' ? "AE" : "A ");
    EXPECT_EQ(m->ContractsAdded, 8 + placed);
    qvopt::DeleteSymbolMatrix(m);
    m = nullptr;
  };
  ASSERT_EQ(RunClient(c, sample.tape), 0);
  EXPECT_EQ(opttest::ReadFile(text.path), sample.want.matrixText);
  EXPECT_EQ(opttest::ReadFile(csv.path), sample.want.matrixCsv);
  EXPECT_TRUE(checked);
  qvopt::DeleteSymbolMatrix(m);
}

TEST_P(OptionsOnEveryKind, SeriesChainReport) {
  const Sample sample(OfKind(GetParam()));
  opttest::TempFile out("e2e.chains");
  Client c;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(*c.host, &s, out.path.c_str()), 1);
  };
  ASSERT_EQ(RunClient(c, sample.tape), 0);
  EXPECT_EQ(opttest::ReadFile(out.path), sample.want.chainReport);
}

// The two workers' runs surely go at once (each in its own decoder, each with its own job): each
// is held at its first callback until both are under way, and at its output until both have
// gathered their data.
TEST_P(OptionsOnEveryKind, ClosingQuotesTextAndCsvAtOnceFromASecondRun) {
  const Sample sample(OfKind(GetParam()));
  opttest::TempFile text("e2e.close.txt"), csv("e2e.close.csv");
  opttest::DoneLog textDone, csvDone;
  opttest::MeetingHost host(2);
  Client c;
  c.host = &host;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &s, text.path.c_str(), &opttest::DoneLog::Done, &textDone, false),
              1);
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &s, csv.path.c_str(), &opttest::DoneLog::Done, &csvDone, true), 1);
  };
  ASSERT_EQ(RunClient(c, sample.tape), 0);
  // The workers wrote at 10:00 (the first clock, at 09:30, was not an hour change of the run).
  EXPECT_EQ(textDone.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_EQ(csvDone.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_TRUE(host.WaitThreads(2));
  // One worker per request, neither of them the client's thread, each calling its done.
  EXPECT_TRUE(host.running.Met()) << "the two runs were never under way at once";
  EXPECT_TRUE(host.writing.Met()) << "a run ended before the other had gathered its data";
  const std::vector<std::thread::id> runners = host.running.Arrived();
  for (const std::thread::id& t : runners) EXPECT_NE(t, std::this_thread::get_id());
  auto ranATape = [&](std::thread::id t) { return std::find(runners.begin(), runners.end(), t) != runners.end(); };
  ASSERT_EQ(textDone.threads.size(), 1u);
  ASSERT_EQ(csvDone.threads.size(), 1u);
  EXPECT_TRUE(ranATape(textDone.threads[0]));
  EXPECT_TRUE(ranATape(csvDone.threads[0]));
  EXPECT_NE(textDone.threads[0], csvDone.threads[0]);
  EXPECT_EQ(opttest::ReadFile(text.path), sample.want.closingText);
  EXPECT_EQ(opttest::ReadFile(csv.path), sample.want.closingCsv);
}

TEST_P(OptionsOnEveryKind, ClosingQuotesOfATapeThatEndsBeforeAnHourChange) {
  tapetest::SampleOptionSession o = OfKind(GetParam());
  o.startMs = 600000;  // 00:10
  o.hourChange = false;
  o.endOfDay = false;
  const Sample sample(o);
  opttest::TempFile text("e2e.short.txt");
  opttest::DoneLog done;
  Client c;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(*c.host, &s, text.path.c_str(), &opttest::DoneLog::Done, &done, false), 1);
  };
  ASSERT_EQ(RunClient(c, sample.tape), 0);
  EXPECT_EQ(done.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_TRUE(c.host->WaitThreads(1));
  EXPECT_EQ(opttest::ReadFile(text.path), sample.want.closingText);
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
  const Sample sample(OfKind('1'));
  opttest::TempFile text("e2e.nolib.txt");
  opttest::DoneLog done;
  NoLibraryHost host;
  Client c;
  c.host = &host;
  c.atMarker = [&](const YarmicSystem& s) {
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &s, text.path.c_str(), &opttest::DoneLog::Done, &done, false), 1);
  };
  ASSERT_EQ(RunClient(c, sample.tape), 0);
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
