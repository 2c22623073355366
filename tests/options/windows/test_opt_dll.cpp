// The option DLL under wine, loaded by name as clients load it, against the fake decoder DLL
// (fake_decoder.cpp) as the decoder module in YarmicSystem::Module: its export table, the
// matrix, the chain report, the closing-quote worker (threads, the module pin, tape names),
// the failure values, and its fault guards.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "YarmicOptions.h"
#include "opt_win_test.h"
#include "tests/windows/win32/heap_walk.h"

namespace {

using namespace optwin;

#if defined(_WIN64)
const char kOptionDll[] = "YarmicAPI64_Options.dll";
#else
const char kOptionDll[] = "YarmicAPI_Options.dll";
#endif

struct OptionDll {
  HMODULE h = nullptr;
  decltype(&sYarmicOptGetSymbolMatrix) get = nullptr;
  decltype(&sYarmicOptUpdateSymbolMatrix) update = nullptr;
  decltype(&sYarmicOptDeleteSymbolMatrix) del = nullptr;
  decltype(&sYarmicOptWriteSymbolMatrix) write = nullptr;
  decltype(&sYarmicOptWriteSymbolMatrixCSV) writeCsv = nullptr;
  decltype(&sYarmicOptWriteMatrixClosingQuote) closing = nullptr;
  decltype(&sYarmicOptWriteMatrixClosingQtCSV) closingCsv = nullptr;
  decltype(&sYarmicOptWriteSymbolCodeReport) codeReport = nullptr;

  bool Load() {
    h = LoadLibraryA(kOptionDll);
    if (!h) return false;
    get = Proc<decltype(get)>(h, "sYarmicOptGetSymbolMatrix");
    update = Proc<decltype(update)>(h, "sYarmicOptUpdateSymbolMatrix");
    del = Proc<decltype(del)>(h, "sYarmicOptDeleteSymbolMatrix");
    write = Proc<decltype(write)>(h, "sYarmicOptWriteSymbolMatrix");
    writeCsv = Proc<decltype(writeCsv)>(h, "sYarmicOptWriteSymbolMatrixCSV");
    closing = Proc<decltype(closing)>(h, "sYarmicOptWriteMatrixClosingQuote");
    closingCsv = Proc<decltype(closingCsv)>(h, "sYarmicOptWriteMatrixClosingQtCSV");
    codeReport = Proc<decltype(codeReport)>(h, "sYarmicOptWriteSymbolCodeReport");
    return get && update && del && write && writeCsv && closing && closingCsv && codeReport;
  }
  void Unload() {
    if (h) FreeLibrary(h);
    h = nullptr;
  }
};

struct FakeDll {
  HMODULE h = nullptr;
  int (*load)(const char*) = nullptr;
  YarmicSystem* (*system)() = nullptr;
  int (*contractMessage)(int, YarmicMessage*) = nullptr;
  void (*release)() = nullptr;
  int (*log)(char*, int) = nullptr;
  void* (*touch)() = nullptr;
  int (*changedWords)() = nullptr;

  bool Load(const char* name) {
    h = LoadLibraryA(name);
    if (!h) return false;
    load = Proc<decltype(load)>(h, "FakeLoadScript");
    system = Proc<decltype(system)>(h, "FakeSystem");
    contractMessage = Proc<decltype(contractMessage)>(h, "FakeContractMessage");
    release = Proc<decltype(release)>(h, "FakeRelease");
    log = Proc<decltype(log)>(h, "FakeLog");
    touch = Proc<decltype(touch)>(h, "FakeTouchAddress");
    changedWords = Proc<decltype(changedWords)>(h, "FakeChangedClientWords");
    return load && system && contractMessage && release && log && touch && changedWords;
  }
  std::string Log() const {
    std::string s(size_t(log(nullptr, 0)) + 1, '\0');
    log(s.data(), int(s.size()));
    s.resize(s.size() - 1);
    return s;
  }
};

// The session of the examples: chain "ABC|ABC1*" on exchange 1 with the underlying eABC at
// 150.25, four contracts expiring 2024-03-15 in unsorted order (0 AB call 12.5, 1 MB put 12.5,
// 2 AC call 12.05, 3 AD of the special series ABC1 at 12), and a chain without exchange.
const char kSession[] = R"(
date 2024-03-15
time 16:05:07.089
version 0x03000077
exchange 1 XNYS|New York Stock Exchange
symbol eABC price=15025 type=8
contract root=oABC chain=ABC|ABC1* under=eABC code=AB strike=12500 age=3 match=2
contract root=oABC chain=ABC|ABC1* under=eABC code=MB strike=12500 put=1 age=3 match=2
contract root=oABC chain=ABC|ABC1* under=eABC code=AC strike=12050
contract root=oABC1 chain=ABC|ABC1* under=eABC code=AD strike=12000 special=eABC*150+$25.50
contract root=oXYZ chain=XYZ exg=0 code=AA strike=5000 exp=2024-04-19
)";

// The second run of the closing-quote worker: the decoder's own spin, the underlying's closing
// price, the closing quotes of AB (the latest session) and AC (an older one), then the hour.
const char kClosingRun[] = R"(
run clock 00:30:00 minute
run spin0
run cat16 eABC price=15025 type=8
run cat29 0 session=2024-03-14 bid=125 ask=130 time=16:00:00
run cat67 0 oi=100
run cat29 2 session=2024-03-13 bid=5 ask=10 time=15:59:58
run cat67 2 oi=20
run clock 01:00:00 hour
run complete
)";

const std::string kRule = "+" + std::string(82, '-') + "+";

std::string MatrixHead(const std::string& title, const std::string& time, const std::string& header) {
  const std::string stars(header.size() + 6, '*');
  return Crlf({title, "", "TapeDate          : 2024.03.15", "TapeTime          : " + time,
               "YarmicAPI Version : 3.0.119", "# Series Chains   : 2", "# Option Contracts: 5", "", stars,
               "*  " + header + "  *", stars, ""});
}

const std::string kNoQuote = std::string(8, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|" +
                             std::string(6, '\\') + "|";

// Collects what done callbacks receive.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> results;
  std::vector<DWORD> threads;

  static void QV_STDCALL Call(int result, void* user) {
    Done* d = static_cast<Done*>(user);
    std::lock_guard<std::mutex> lock(d->mu);
    d->results.push_back(result);
    d->threads.push_back(GetCurrentThreadId());
    d->cv.notify_all();
  }
  std::vector<int> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() >= n; });
    return results;
  }
};

// Waits until the option DLL is no longer loaded (its last reference dropped).
bool WaitUnloaded(int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (!GetModuleHandleA(kOptionDll)) return true;
    Sleep(20);
  }
  return !GetModuleHandleA(kOptionDll);
}

class OptDll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(opt_.Load()) << kOptionDll;
    ASSERT_TRUE(fake_.Load("fake_decoder.dll"));
    ASSERT_EQ(fake_.load(kSession), 0);
    sys_ = *fake_.system();
  }
  void TearDown() override {
    opt_.Unload();
    // Workers hold the DLL until they end: it is gone once every worker has finished.
    EXPECT_TRUE(WaitUnloaded(30000)) << "a worker still holds the option DLL";
    FreeLibrary(fake_.h);
  }
  void Script(const std::string& text) {
    ASSERT_EQ(fake_.load(text.c_str()), 0) << text;
    sys_ = *fake_.system();
  }

  OptionDll opt_;
  FakeDll fake_;
  YarmicSystem sys_{};
};

TEST_F(OptDll, ExportsByNameAndOrdinal) {
#if defined(_WIN64)
  const char* names[] = {nullptr,
                         "sYarmicOptGetSymbolMatrix",
                         "sYarmicOptWriteSymbolMatrix",
                         "sYarmicOptDeleteSymbolMatrix",
                         "sYarmicOptUpdateSymbolMatrix",
                         "sYarmicOptWriteMatrixClosingQuote",
                         "sYarmicOptWriteMatrixClosingQtCSV",
                         "sYarmicOptWriteSymbolCodeReport",
                         "QvGetVersion",
                         "sYarmicOptWriteSymbolMatrixCSV"};
#else
  const char* names[] = {nullptr,
                         "sYarmicOptWriteSymbolMatrix",
                         "sYarmicOptWriteSymbolMatrixCSV",
                         "sYarmicOptGetSymbolMatrix",
                         "sYarmicOptUpdateSymbolMatrix",
                         "sYarmicOptDeleteSymbolMatrix",
                         "sYarmicOptWriteMatrixClosingQuote",
                         "sYarmicOptWriteMatrixClosingQtCSV",
                         "sYarmicOptWriteSymbolCodeReport"};
#endif
  for (size_t i = 1; i < sizeof names / sizeof names[0]; ++i) {
    const FARPROC byName = GetProcAddress(opt_.h, names[i]);
    EXPECT_NE(byName, nullptr) << names[i];
    EXPECT_EQ(GetProcAddress(opt_.h, MAKEINTRESOURCEA(i)), byName) << "ordinal " << i;
  }
  EXPECT_EQ(GetProcAddress(opt_.h, "DllMain"), nullptr);
#if defined(_WIN64)
  auto version = Proc<int (*)(unsigned, unsigned*)>(opt_.h, "QvGetVersion");
  ASSERT_NE(version, nullptr);
  unsigned words[4] = {9, 9, 9, 9};
  EXPECT_EQ(version(5, words), 3);
  EXPECT_EQ(words[0], 0x02000099u);
  EXPECT_EQ(words[1], 20210609u);
  EXPECT_EQ(words[2], 140000u);
  EXPECT_EQ(words[3], 9u);
  unsigned two[3] = {9, 9, 9};
  EXPECT_EQ(version(2, two), 2);
  EXPECT_EQ(two[1], 20210609u);
  EXPECT_EQ(two[2], 9u) << "only the words asked for are written";
  EXPECT_EQ(version(0, nullptr), 0);
#else
  EXPECT_EQ(GetProcAddress(opt_.h, "QvGetVersion"), nullptr);
#endif
}

TEST_F(OptDll, MatrixTextAndCsv) {
  TempFile text("matrix.txt"), csv("matrix.csv");
  ASSERT_EQ(opt_.write(&sys_, text.path.c_str()), 1);
  ASSERT_EQ(opt_.writeCsv(&sys_, csv.path.c_str()), 1);
  const std::string header = "OptSym|CallExp&Str|PutExp&Str|Strike";
  EXPECT_EQ(ReadFile(text.path),
            MatrixHead("Yarmic Option Matrix : Expire and Strike", "16.05.07.089", header) +
                Crlf({kRule, "XNYS|eABC|ABC|ABC1*", "03/15/2024 Standard Settlement: eABC (150.25)",
                      "ABC|AC|??| 12.05 ", "ABC|AB|MB| 12.50 ", "",
                      "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)", "ABC1|AD|??| 12    ",
                      "", kRule, "exg?|symb?|XYZ", "04/19/2024 Standard Settlement: ", "XYZ|AA|??|  5    ", ""}));
  EXPECT_EQ(ReadFile(csv.path), Crlf({header, "ABC,AC,,20240315,12.05,XNYS,eABC,150.25,",
                                      "ABC,AB,MB,20240315,12.50,XNYS,eABC,150.25,",
                                      "ABC1,AD,,20240315,12,XNYS,eABC,150.25,eABC*150+$25.50,225.63",
                                      "XYZ,AA,,20240419,5,,,,"}));
  // The library's own spins: 7 for the matrix, 8 for the settlement's symbol search; never 0.
  const std::string log = fake_.Log();
  EXPECT_NE(log.find("spin 7 options"), std::string::npos) << log;
  EXPECT_EQ(log.find("spin 0"), std::string::npos) << log;
}

TEST_F(OptDll, GetUpdateAndDelete) {
  OptionMatrix* m = opt_.get(&sys_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ContractsAdded, 5);
  EXPECT_EQ(m->DLLVersion, 0x03000077);
  EXPECT_EQ(m->qvDate.Year, 2024);
  ASSERT_EQ(m->ChainCount, 2);
  const MatrixChain& abc = m->pChains[0];
  EXPECT_STREQ(abc.pqvsSeriesChain->String, "ABC|ABC1*");
  EXPECT_EQ(abc.exgUnderlying, 1);
  ASSERT_EQ(abc.SeriesCount, 2);
  ASSERT_EQ(abc.pSeries[0].ExpirationCount, 1);
  const MatrixExpiration& e = abc.pSeries[0].pExpirations[0];
  ASSERT_EQ(e.StrikeCount, 2);
  EXPECT_EQ(e.pStrikes[0].Strike, 12050) << "sorted";
  EXPECT_EQ(e.pStrikes[1].Strike, 12500);
  EXPECT_STREQ(e.pStrikes[1].pqvsCall->String, "AB");
  EXPECT_STREQ(e.pStrikes[1].pqvsPut->String, "MB");
  EXPECT_STREQ(abc.pSeries[1].pqvsSpecialSettle->String, "eABC*150+$25.50");

  // A contract placed again (same strike) and one that is no option message.
  YarmicMessage msg{};
  ASSERT_EQ(fake_.contractMessage(2, &msg), 1);
  EXPECT_EQ(opt_.update(&sys_, &msg, m), 1);
  EXPECT_EQ(m->ContractsAdded, 6);
  YarmicMessage status{};
  status.MessageType = QvMSG_STATUS;
  EXPECT_EQ(opt_.update(&sys_, &status, m), 0);
  EXPECT_EQ(opt_.update(&sys_, &msg, nullptr), 0);
  opt_.del(m);
  opt_.del(nullptr);
}

TEST_F(OptDll, ChainReport) {
  TempFile out("chains.txt");
  ASSERT_EQ(opt_.codeReport(&sys_, out.path.c_str()), 1);
  const std::string report = ReadFile(out.path);
  EXPECT_EQ(report.rfind(Crlf({"*** Option Series Chain Report ***", "", "TapeDate          : 2024.03.15",
                               "TapeTime          : 16.05.07.089", "YarmicAPI Version : 3.0.119",
                               "# Series Chains   : 2", "# Option Symbols  : 3", "# Option Contracts: 5", "", ""}),
                         0),
            0u)
      << report;
  const std::string stars36(36, '*'), stars29(29, '*');
  const std::string chains =
      Crlf({"Series Chain       : XNYS|eABC|ABC|ABC1*", "Expire Cycle       : January", stars36,
            "oABC     --C---------|12.05 | 12.5 |", "     A,M  03/15/2024 |  C   | B32  |",
            "                     +-------------+", "Special Settlement : eABC*150+$25.50",
            "oABC1    --C---------|  12  |", "     A,M  03/15/2024 |  D   |", stars36, "",
            "Series Chain       : Exg?|Symbol?|XYZ", "Expire Cycle       : January", stars29,
            "oXYZ     ---D--------|  5   |", "     A,M  04/19/2024 |  A   |", stars29, ""});
  ASSERT_GE(report.size(), chains.size());
  EXPECT_EQ(report.substr(report.size() - chains.size()), chains) << report;
  EXPECT_NE(fake_.Log().find("spin 7 options"), std::string::npos);
}

// The user words of the client's option roots, chains and settlements are the client's: with
// values there that point nowhere, the chain report and the matrix come out the same, and the
// words are left as they were.
TEST_F(OptDll, TheClientsWordsAreNeitherReadNorChanged) {
  TempFile plainReport("plain.chains"), plainMatrix("plain.matrix");
  ASSERT_EQ(opt_.codeReport(&sys_, plainReport.path.c_str()), 1);
  ASSERT_EQ(opt_.write(&sys_, plainMatrix.path.c_str()), 1);
  Script(std::string(kSession) + "clientwords\n");
  ASSERT_EQ(fake_.changedWords(), 0);
  TempFile report("words.chains"), matrix("words.matrix");
  ASSERT_EQ(opt_.codeReport(&sys_, report.path.c_str()), 1);
  ASSERT_EQ(opt_.write(&sys_, matrix.path.c_str()), 1);
  EXPECT_EQ(ReadFile(report.path), ReadFile(plainReport.path));
  EXPECT_EQ(ReadFile(matrix.path), ReadFile(plainMatrix.path));
  EXPECT_EQ(fake_.changedWords(), 0);
}

// The two workers' runs surely go at once: each waits at its start until both are under way, and
// before the hour that writes until both have gathered their data. The workers are then alive
// together, so their thread ids tell them apart (an id is unique only among live threads: a
// worker that ended before the other started may hand its id on to it).
TEST_F(OptDll, ClosingQuoteTextAndCsvAtOnce) {
  std::string run = std::string("run meet 2\n") + kClosingRun;
  run.insert(run.find("run clock 01:00:00 hour"), "run meet 2\n");
  Script(std::string(kSession) + run);
  TempFile text("closing.txt"), csv("closing.csv");
  Done textDone, csvDone;
  ASSERT_EQ(opt_.closing(&sys_, text.path.c_str(), &Done::Call, &textDone), 1);
  ASSERT_EQ(opt_.closingCsv(&sys_, csv.path.c_str(), &Done::Call, &csvDone), 1);
  EXPECT_EQ(textDone.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_EQ(csvDone.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  ASSERT_EQ(textDone.threads.size(), 1u);
  ASSERT_EQ(csvDone.threads.size(), 1u);
  EXPECT_NE(textDone.threads[0], GetCurrentThreadId()) << "done runs on the worker";
  EXPECT_NE(textDone.threads[0], csvDone.threads[0]) << "one worker per request";

  const std::string header =
      "Series|CallSym|PutSym|Strike|QteDate|CallTime|CBid|CAsk|COpInt|PutTime|PBid|PAsk|POpInt";
  EXPECT_EQ(ReadFile(text.path),
            MatrixHead("Yarmic Matched Option Quote Matrix -- Previous Session Close", "00.30.00.000", header) +
                Crlf({kRule, "XNYS|eABC|ABC|ABC1*", "03/15/2024 Standard Settlement: eABC (150.25)",
                      "ABC|AC|??| 12.05 |03~13|15:59:58|   .05|   .10|    20|" + kNoQuote,
                      "ABC|AB|MB| 12.50 |03/14|16:00:00|  1.25|  1.30|   100|" + kNoQuote, "",
                      "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)",
                      "ABC1|AD|??| 12    |/////|" + kNoQuote + kNoQuote, "", kRule, "exg?|symb?|XYZ",
                      "04/19/2024 Standard Settlement: ", "XYZ|AA|??|  5    |/////|" + kNoQuote + kNoQuote, ""}));
  EXPECT_EQ(ReadFile(csv.path),
            Crlf({"Series,Call,Put,ExpDate,Strike,QteDate,CallTime,CBid,CAsk,COpInt,PutTime,PBid,PAsk,POpInt,ULEx,"
                  "ULSym,ULSymPrc,SpecialSettle",
                  "ABC,AC,,20240315,12.05,20240313,155958,0.05,0.10,20,,,,,XNYS,eABC,150.25,",
                  "ABC,AB,MB,20240315,12.50,20240314,160000,1.25,1.30,100,,,,,XNYS,eABC,150.25,",
                  "ABC1,AD,,20240315,12" + std::string(10, ',') + "XNYS,eABC,150.25,eABC*150+$25.50,225.63",
                  "XYZ,AA,,20240419,5" + std::string(13, ',')}));
  // Both workers ran the tape by the name the client's run gave.
  const std::string log = fake_.Log();
  size_t runs = 0;
  for (size_t at = log.find("run C:\\Tapes\\20240315.T.qv1\n"); at != std::string::npos;
       at = log.find("run C:\\Tapes\\20240315.T.qv1\n", at + 1))
    ++runs;
  EXPECT_EQ(runs, 2u) << log;
  // Both meetings were kept by both runs.
  size_t met = 0;
  for (size_t at = log.find("\nmet\n"); at != std::string::npos; at = log.find("\nmet\n", at + 1)) ++met;
  EXPECT_EQ(met, 4u) << log;
}

// The client lets go of the DLL while the worker runs: the worker's own reference keeps the code
// loaded until it has finished, and then the DLL unloads.
TEST_F(OptDll, TheWorkerOutlivesTheClientsReference) {
  Script(std::string(kSession) + "run hold\n" + kClosingRun);
  TempFile text("pinned.txt");
  Done done;
  ASSERT_EQ(opt_.closing(&sys_, text.path.c_str(), &Done::Call, &done), 1);
  opt_.Unload();
  for (int i = 0; i < 500 && fake_.Log().find("hold") == std::string::npos; ++i) Sleep(10);
  ASSERT_NE(fake_.Log().find("hold"), std::string::npos) << "the worker's run did not start";
  EXPECT_NE(GetModuleHandleA(kOptionDll), nullptr) << "the worker holds the DLL";
  fake_.release();
  EXPECT_EQ(done.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN});
  EXPECT_TRUE(WaitUnloaded(30000)) << "the worker's reference was dropped";
  EXPECT_NE(ReadFile(text.path).find("ABC|AB|MB| 12.50 |03/14|16:00:00|  1.25|  1.30|   100|"), std::string::npos);
}

TEST_F(OptDll, ClosingQuoteTapeNames) {
  struct Case {
    const char* line;
    int started;
    const char* ran;  // the name the worker ran, when started
  } cases[] = {
      {"tape C:\\Tapes\\20240315.T.qv1", 1, "C:\\Tapes\\20240315.T.qv1"},
      // A live run's name: a zero byte, then the cache's tape path.
      {"livetape C:\\Cache\\20240315.qv3", 1, "C:\\Cache\\20240315.qv3"},
      {"tapename -1", 0, nullptr},  // no session
      {"tapename 0", 0, nullptr},
  };
  for (const Case& c : cases) {
    Script(std::string(kSession) + c.line + "\nrun complete\n");
    TempFile out("names.txt");
    Done done;
    ASSERT_EQ(opt_.closing(&sys_, out.path.c_str(), &Done::Call, &done), c.started) << c.line;
    if (!c.started) continue;
    EXPECT_EQ(done.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN}) << c.line;
    EXPECT_NE(fake_.Log().find(std::string("run ") + c.ran + "\n"), std::string::npos) << fake_.Log();
  }
}

TEST_F(OptDll, ClosingQuoteResults) {
  FakeDll noRun;
  ASSERT_TRUE(noRun.Load("fake_decoder_noprocess.dll"));
  ASSERT_EQ(noRun.load(kSession), 0);
  YarmicSystem noRunSys = *noRun.system();
  struct Case {
    const char* name;
    const YarmicSystem* sys;
    std::string run;
    std::string file;
    int done;
  } cases[] = {
      {"written at the hour", &sys_, kClosingRun, "", QvOPTDONE_WRITTEN},
      {"written at the tape's end", &sys_, "run spin0\nrun complete\n", "", QvOPTDONE_WRITTEN},
      {"file not created", &sys_, kClosingRun, "C:\\no such folder\\c.txt", QvOPTDONE_WRITE_FAILED},
      {"file not written", &sys_, kClosingRun, kFullDevice, QvOPTDONE_WRITE_FAILED},
      {"no sYarmicProcessTape", &noRunSys, kClosingRun, "", QvOPTDONE_NO_LIBRARY},
      // An error of 64 or below is no reason to write; the run ends with its own result.
      {"no write before the run's end", &sys_, "run spin0\nrun status error 64\n", "", 0},
  };
  for (const Case& c : cases) {
    Script(std::string(kSession) + c.run);
    TempFile out("results.txt");
    const std::string file = c.file.empty() ? out.path : c.file;
    Done done;
    ASSERT_EQ(opt_.closing(c.sys, file.c_str(), &Done::Call, &done), 1) << c.name;
    EXPECT_EQ(done.Wait(1), std::vector<int>{c.done}) << c.name;
    EXPECT_EQ(out.Exists(), c.done == QvOPTDONE_WRITTEN && c.file.empty()) << c.name;
  }
  FreeLibrary(noRun.h);
}

// The failure values: an export the decoder module lacks, and files that cannot be created or
// written, give 0 (or null), never success.
TEST_F(OptDll, FailureValues) {
  YarmicSystem noDecoder = sys_;
  noDecoder.Module = GetModuleHandleA("kernel32.dll");
  YarmicSystem noModule = sys_;
  noModule.Module = nullptr;
  Done done;
  const YarmicSystem* systems[] = {&noDecoder, &noModule, nullptr};
  for (const YarmicSystem* s : systems) {
    TempFile out("missing");
    EXPECT_EQ(opt_.get(s), nullptr);
    EXPECT_EQ(opt_.write(s, out.path.c_str()), 0);
    EXPECT_EQ(opt_.writeCsv(s, out.path.c_str()), 0);
    EXPECT_EQ(opt_.codeReport(s, out.path.c_str()), 0);
    EXPECT_EQ(opt_.closing(s, out.path.c_str(), &Done::Call, &done), 0);
    EXPECT_FALSE(out.Exists());
  }
  for (const char* file : {"C:\\no such folder\\m.txt", kFullDevice}) {
    EXPECT_EQ(opt_.write(&sys_, file), 0) << file;
    EXPECT_EQ(opt_.writeCsv(&sys_, file), 0) << file;
    EXPECT_EQ(opt_.codeReport(&sys_, file), 0) << file;
  }
  EXPECT_TRUE(done.results.empty());
}

// Clients on several threads at once: each thread's build has its own state.
TEST_F(OptDll, FourThreadsWriteAtOnce) {
  TempFile reference("reference.txt");
  ASSERT_EQ(opt_.write(&sys_, reference.path.c_str()), 1);
  const std::string expected = ReadFile(reference.path);
  std::vector<std::unique_ptr<TempFile>> files;
  for (int t = 0; t < 4; ++t) files.push_back(std::make_unique<TempFile>("thread"));
  std::vector<std::thread> threads;
  std::vector<int> results(4, -1);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20 && results[size_t(t)] != 0; ++i)
        results[size_t(t)] = opt_.write(&sys_, files[size_t(t)]->path.c_str());
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(results[size_t(t)], 1);
    EXPECT_EQ(ReadFile(files[size_t(t)]->path), expected);
  }
}

// A hardware fault inside the option DLL's code under one of its guards gives the export's
// failure value, and the DLL goes on working.
TEST_F(OptDll, FaultsInsideTheLibraryGiveTheFailureValue) {
  ForeignGuard other({fake_.touch()});
  // An option header at an unmapped address, met in the library's spin handlers.
  Script(std::string(kSession) + "contract root=oBAD chain=BAD badheader=1\n");
  TempFile out("faulted");
  EXPECT_EQ(opt_.write(&sys_, out.path.c_str()), 0);
  EXPECT_EQ(opt_.writeCsv(&sys_, out.path.c_str()), 0);
  EXPECT_EQ(opt_.codeReport(&sys_, out.path.c_str()), 0);
  EXPECT_EQ(opt_.get(&sys_), nullptr);
  // Records at unmapped addresses handed to the exports.
  YarmicMessage bad{};
  bad.MessageType = QvMSG_SYMBOLSPIN;
  bad.coreHeader.pqvOptionHdr = reinterpret_cast<QvOptionHdr*>(uintptr_t(0x10));
  OptionMatrix empty{};
  EXPECT_EQ(opt_.update(&sys_, &bad, &empty), 0);
  opt_.del(reinterpret_cast<OptionMatrix*>(uintptr_t(0x10)));
  // The closing-quote worker's callback meets a category whose fields are unmapped.
  Script(std::string(kSession) + "run spin0\nrun badcat 0\nrun complete\n");
  Done done;
  ASSERT_EQ(opt_.closing(&sys_, out.path.c_str(), &Done::Call, &done), 1);
  EXPECT_EQ(done.Wait(1), std::vector<int>{QvOPTDONE_WRITE_FAILED});
  EXPECT_EQ(other.Taken(), 0) << "every fault was the library's own";

  // Still working.
  Script(kSession);
  TempFile after("after");
  EXPECT_EQ(opt_.write(&sys_, after.path.c_str()), 1);
  EXPECT_NE(ReadFile(after.path).find("ABC|AB|MB| 12.50 "), std::string::npos);
}

// A fault inside the decoder's code while the library's guard is open is the decoder's: the
// library's guard leaves it to the decoder's own handler (here the stand-in, which makes the spin
// return -3), and the export goes on.
TEST_F(OptDll, FaultsInsideTheDecoderAreLeftToTheDecoder) {
  ForeignGuard decoder({fake_.touch()});
  Script(std::string(kSession) + "spinfault\n");
  TempFile out("decoderfault.txt");
  EXPECT_EQ(opt_.write(&sys_, out.path.c_str()), 1);
  EXPECT_EQ(decoder.Taken(), 1);
  EXPECT_NE(ReadFile(out.path).find("# Option Contracts: 0"), std::string::npos) << "nothing spun";
}

// Loaded and unloaded many times (a client that frees the DLL as soon as each report is asked
// for, the closing-quote worker's own reference going with its thread), the DLL gives back what
// each load took, its copy of the C++ runtime's reserve included.
TEST(OptDllLoads, LoadsAndUnloadsKeepTheHeap) {
  uint64_t warm = 0;
  const int cycles = 500;
  for (int i = 0; i < cycles; ++i) {
    HMODULE h = LoadLibraryA(kOptionDll);
    ASSERT_NE(h, nullptr) << i;
    ASSERT_TRUE(FreeLibrary(h));
    if (i + 1 == 50) warm = qvwintest::WalkHeaps().bytes;
  }
  const long long growth = static_cast<long long>(qvwintest::WalkHeaps().bytes) - static_cast<long long>(warm);
  EXPECT_LT(growth, 2048) << "heap in use grew by " << growth << " bytes over " << cycles - 50 << " loads";
}

// A host that loads the DLL, builds a matrix, deletes it, asks for a closing-quote report, waits
// for it and frees the DLL, again and again, for far more rounds than the process has thread-local
// slots: every round gives back what it took (no slot, handle, thread or heap byte is kept), and
// the last round works as the first did. The rounds' figures are compared once the first hundred
// have warmed up the process.
TEST(OptDllLoads, LoadUseAndFreeForEver) {
  FakeDll fake;
  ASSERT_TRUE(fake.Load("fake_decoder.dll"));
  const std::string script = std::string(kSession) + kClosingRun;
  TempFile report("cycles.txt");
  const int rounds = 3000, warmRounds = 100;
  qvwintest::ProcessFigures warm{};
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(fake.load(script.c_str()), 0);
    YarmicSystem sys = *fake.system();
    OptionDll opt;
    ASSERT_TRUE(opt.Load()) << "round " << i;
    OptionMatrix* m = opt.get(&sys);
    ASSERT_NE(m, nullptr) << "round " << i;
    ASSERT_EQ(m->ContractsAdded, 5) << "round " << i;
    opt.del(m);
    Done done;
    ASSERT_EQ(opt.closing(&sys, report.path.c_str(), &Done::Call, &done), 1) << "round " << i;
    ASSERT_EQ(done.Wait(1), std::vector<int>{QvOPTDONE_WRITTEN}) << "round " << i;
    opt.Unload();
    ASSERT_TRUE(WaitUnloaded(30000)) << "round " << i;
    if (i + 1 == warmRounds) warm = qvwintest::MeasureProcess();
  }
  const qvwintest::ProcessFigures end = qvwintest::MeasureProcess();
  qvwintest::ExpectNothingKept(warm, warmRounds, end, rounds);
  EXPECT_NE(ReadFile(report.path).find("ABC|AB|MB| 12.50 |03/14|16:00:00|  1.25|  1.30|   100|"), std::string::npos);
  FreeLibrary(fake.h);
}

}  // namespace
