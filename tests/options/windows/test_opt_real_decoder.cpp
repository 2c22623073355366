// The option DLL over the real decoder DLL under wine: a client loads YarmicAPI64.dll and
// YarmicAPI64_Options.dll by name, runs the sample option session that the Linux tree's tape
// writer wrote (QV_TEST_TAPE, a Windows path) and, at the marker's trade, asks the option DLL for
// the symbol matrix (text and CSV), the option series chain report and the closing-quote matrix
// (text and CSV; worker threads of the option DLL load the decoder DLL again and run the tape a
// second time). Every file must equal the report the writer expects from its record of the
// session (QV_TEST_REPORTS: matrix.txt, matrix.csv, chains.txt, closing.txt, closing.csv;
// tests/options/windows/with-option-session.sh makes both).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "YarmicOptions.h"
#include "opt_win_test.h"

namespace {

using namespace optwin;

const char kDecoderDll[] = "YarmicAPI64.dll";
const char kOptionDll[] = "YarmicAPI64_Options.dll";
const char kMarker[] = "eMARK";  // the sample session's marker symbol

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Collects what done callbacks receive.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> results;

  static void QV_STDCALL Call(int result, void* user) {
    Done* d = static_cast<Done*>(user);
    std::lock_guard<std::mutex> lock(d->mu);
    d->results.push_back(result);
    d->cv.notify_all();
  }
  std::vector<int> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return results.size() >= n; });
    return results;
  }
};

struct Reports {
  TempFile matrixText{"real.matrix.txt"}, matrixCsv{"real.matrix.csv"}, chains{"real.chains.txt"},
      closingText{"real.closing.txt"}, closingCsv{"real.closing.csv"};
};

// What the client's callback reaches: the option DLL's exports and the files it asks for.
struct Client {
  decltype(&sYarmicOptWriteSymbolMatrix) write = nullptr;
  decltype(&sYarmicOptWriteSymbolMatrixCSV) writeCsv = nullptr;
  decltype(&sYarmicOptWriteSymbolCodeReport) codeReport = nullptr;
  decltype(&sYarmicOptWriteMatrixClosingQuote) closing = nullptr;
  decltype(&sYarmicOptWriteMatrixClosingQtCSV) closingCsv = nullptr;
  Reports* files = nullptr;
  Done* done = nullptr;
  bool marked = false;
  int written[5] = {-1, -1, -1, -1, -1};
};
Client* g_client = nullptr;

int QV_STDCALL ClientCallback(const YarmicSystem* sys, const YarmicMessage* m) {
  Client& c = *g_client;
  if (m->MessageType != QvMSG_TRADE || m->coreHeader.pqvOptionHdr) return 0;
  // The client keeps every equity's last price in the symbol's words, where the matrix reads
  // the underlying's price (and the writer's expectations assume it).
  QvString* sym = m->coreHeader.pqvStringSymbol;
  sym->UserData1 = m->coreData.Trade.Price;
  sym->UserData2 = m->coreData.Trade.PriceType;
  if (std::strcmp(sym->String, kMarker) != 0 || c.marked) return 0;
  c.marked = true;
  // The system record as the decoder DLL gave it: its Module is the DLL's own handle.
  c.written[0] = c.write(sys, c.files->matrixText.path.c_str());
  c.written[1] = c.writeCsv(sys, c.files->matrixCsv.path.c_str());
  c.written[2] = c.codeReport(sys, c.files->chains.path.c_str());
  c.written[3] = c.closing(sys, c.files->closingText.path.c_str(), &Done::Call, c.done);
  c.written[4] = c.closingCsv(sys, c.files->closingCsv.path.c_str(), &Done::Call, c.done);
  return 0;
}

TEST(OptionsOverTheDecoderDll, ReportsOfTheSampleSessionAreTheWritersExpectations) {
  const std::string tape = Env("QV_TEST_TAPE"), expected = Env("QV_TEST_REPORTS");
  ASSERT_FALSE(tape.empty()) << "QV_TEST_TAPE names the session";
  ASSERT_FALSE(expected.empty()) << "QV_TEST_REPORTS names the expected reports' folder";
  const HMODULE decoder = LoadLibraryA(kDecoderDll);
  ASSERT_NE(decoder, nullptr) << kDecoderDll;
  const HMODULE options = LoadLibraryA(kOptionDll);
  ASSERT_NE(options, nullptr) << kOptionDll;
  const auto processTape = Proc<YarmicProcessTape>(decoder, "sYarmicProcessTape");
  ASSERT_NE(processTape, nullptr);

  Reports files;
  Done done;
  Client c;
  c.write = Proc<decltype(c.write)>(options, "sYarmicOptWriteSymbolMatrix");
  c.writeCsv = Proc<decltype(c.writeCsv)>(options, "sYarmicOptWriteSymbolMatrixCSV");
  c.codeReport = Proc<decltype(c.codeReport)>(options, "sYarmicOptWriteSymbolCodeReport");
  c.closing = Proc<decltype(c.closing)>(options, "sYarmicOptWriteMatrixClosingQuote");
  c.closingCsv = Proc<decltype(c.closingCsv)>(options, "sYarmicOptWriteMatrixClosingQtCSV");
  ASSERT_TRUE(c.write && c.writeCsv && c.codeReport && c.closing && c.closingCsv);
  c.files = &files;
  c.done = &done;
  g_client = &c;
  const int rc = processTape(tape.c_str(), nullptr, 0, 0, &ClientCallback);
  g_client = nullptr;
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(c.marked) << "no trade of " << kMarker;
  for (int w : c.written) EXPECT_EQ(w, 1);
  // Both workers ran the tape again in the decoder DLL and wrote their files.
  EXPECT_EQ(done.Wait(2), (std::vector<int>{QvOPTDONE_WRITTEN, QvOPTDONE_WRITTEN}));

  const std::pair<const TempFile*, const char*> reports[] = {{&files.matrixText, "matrix.txt"},
                                                             {&files.matrixCsv, "matrix.csv"},
                                                             {&files.chains, "chains.txt"},
                                                             {&files.closingText, "closing.txt"},
                                                             {&files.closingCsv, "closing.csv"}};
  for (const auto& [file, name] : reports) {
    const std::string want = ReadFile(expected + "\\" + name);
    EXPECT_FALSE(want.empty()) << name << ": no expected report";
    EXPECT_EQ(ReadFile(file->path), want) << name;
  }
  FreeLibrary(options);
  FreeLibrary(decoder);
}

}  // namespace
