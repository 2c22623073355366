// qv_option_reports: the option library's reports of a synthetic option session.
//
//   qv_option_reports <libqv.so> <folder> [1|2|3]
//
// Writes the tape writer's sample option session to <folder>/20240315.OPTIONS.qv1 (or as the
// ".qv2" or ".qv3" kind the third argument names: millisecond or microsecond exchange times, a
// blank strike code), runs it
// through libqv.so and, at the session's marker trade (09:45), asks the option library for the
// symbol matrix (matrix.txt, matrix.csv), the option series chain report (chains.txt) and the
// previous session's closing-quote matrix (closing.txt, closing.csv; written by worker threads
// that run the tape a second time). The library gets a copy of the system record whose Module is
// libqv's dlopen handle, as the Windows decoder hands its module handle. Exit code 0 when every
// report was written, 1 otherwise, 2 for a usage or loading error.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "OptLibrary.h"
#include "OptPosixHost.h"
#include "TapeOptions.h"

namespace {

void* g_lib = nullptr;
std::string g_folder;
bool g_marked = false;
int g_failures = 0;

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
} g_done;

void QV_STDCALL OnDone(int result, void* user) {
  std::printf("%s: worker done with %d%s\n", static_cast<const char*>(user), result,
              result == QvOPTDONE_WRITTEN ? " (written)" : "");
  std::lock_guard<std::mutex> lock(g_done.mu);
  if (result != QvOPTDONE_WRITTEN) ++g_failures;
  --g_done.pending;
  g_done.cv.notify_all();
}

void Check(const char* what, int ok) {
  std::printf("%s: %s\n", what, ok ? "written" : "FAILED");
  if (!ok) ++g_failures;
}

int QV_STDCALL Callback(const YarmicSystem* sys, const YarmicMessage* m) {
  if (m->MessageType != QvMSG_TRADE || g_marked) return 0;
  QvString* sym = m->coreHeader.pqvStringSymbol;
  if (!m->coreHeader.pqvOptionHdr) {
    sym->UserData1 = m->coreData.Trade.Price;  // the matrix shows the underlying's price kept here
    sym->UserData2 = m->coreData.Trade.PriceType;
  }
  if (std::strcmp(sym->String, "eMARK") != 0) return 0;
  g_marked = true;
  YarmicSystem s = *sys;
  s.Module = g_lib;
  qvopt::Host& host = qvopt::DefaultPosixHost();
  const std::string d = g_folder + "/";
  Check("matrix.txt", qvopt::WriteSymbolMatrix(host, &s, (d + "matrix.txt").c_str(), false));
  Check("matrix.csv", qvopt::WriteSymbolMatrix(host, &s, (d + "matrix.csv").c_str(), true));
  Check("chains.txt", qvopt::WriteSymbolCodeReportExport(host, &s, (d + "chains.txt").c_str()));
  {
    std::lock_guard<std::mutex> lock(g_done.mu);
    g_done.pending += 2;
  }
  static const char kText[] = "closing.txt", kCsv[] = "closing.csv";
  for (int csv = 0; csv < 2; ++csv) {
    const char* name = csv ? kCsv : kText;
    if (!qvopt::WriteMatrixClosingQuote(host, &s, (d + name).c_str(), &OnDone, const_cast<char*>(name), csv != 0)) {
      Check(name, 0);
      std::lock_guard<std::mutex> lock(g_done.mu);
      --g_done.pending;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char kind = argc == 4 && std::strlen(argv[3]) == 1 ? argv[3][0] : '1';
  if ((argc != 3 && argc != 4) || kind < '1' || kind > '3') {
    std::fprintf(stderr, "usage: %s <libqv.so> <folder> [1|2|3]\n", argv[0]);
    return 2;
  }
  g_folder = argv[2];
  const std::string tape = g_folder + "/20240315.OPTIONS.qv" + kind;
  {
    tapetest::FileSink out(tape);
    tapetest::SampleOptionSession o;
    o.kind = kind;
    tapetest::writeSampleOptionSession(out, o);
  }
  g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!g_lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  YarmicProcessTape run = reinterpret_cast<YarmicProcessTape>(dlsym(g_lib, "sYarmicProcessTape"));
  if (!run) {
    std::fprintf(stderr, "%s has no sYarmicProcessTape\n", argv[1]);
    return 2;
  }
  const int rc = run(tape.c_str(), nullptr, 0, 0, &Callback);
  std::printf("run of %s: %d\n", tape.c_str(), rc);
  std::unique_lock<std::mutex> lock(g_done.mu);
  if (!g_done.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_done.pending == 0; })) ++g_failures;
  return rc == 0 && g_marked && g_failures == 0 ? 0 : 1;
}
