// The option library's exports (YarmicOptions.h) over the portable core, with the Windows host.
//
// Every export runs under a fault guard of its own: a hardware fault inside the library's code
// gives the export's failure value (0, or null; a delete just returns). A client calls the
// exports from its own code, never from inside one of the library's spins or guards, so each
// export starts with a clean thread slot and guard chain: whatever is still there was left by a
// decoder that jumped over the library's frames (its guard taking a fault of its own code).
#include <type_traits>

#include "OptLibrary.h"
#include "OptWinGuard.h"
#include "OptWinHost.h"
#include "YarmicOptions.h"

namespace {

using qvopt::win::TheHost;

template <class F>
int CallBody(void* p) {
  return (*static_cast<F*>(p))();
}

// Runs f() under the export's guard: f's result, or failure when the library is not ready or a
// fault was caught.
template <class F>
int RunExport(F&& f, int failure) {
  if (!qvopt::win::Ready()) return failure;
  qvopt::win::DropGuards();
  qvopt::ThreadSlotSet(nullptr);
  int result = failure;
  using Fn = std::remove_reference_t<F>;
  if (qvopt::win::GuardRun(&CallBody<Fn>, &f, &result)) return result;
  qvopt::ThreadSlotSet(nullptr);
  return failure;
}

}  // namespace

extern "C" {

OptionMatrix* QV_STDCALL sYarmicOptGetSymbolMatrix(const YarmicSystem* pSystem) {
  OptionMatrix* m = nullptr;
  RunExport(
      [&] {
        m = qvopt::GetSymbolMatrix(TheHost(), pSystem);
        return 0;
      },
      0);
  return m;
}

int QV_STDCALL sYarmicOptUpdateSymbolMatrix(const YarmicSystem* pSystem, const YarmicMessage* pMessage,
                                            OptionMatrix* pMatrix) {
  return RunExport([&] { return qvopt::UpdateSymbolMatrix(pSystem, pMessage, pMatrix); }, 0);
}

void QV_STDCALL sYarmicOptDeleteSymbolMatrix(OptionMatrix* pMatrix) {
  RunExport(
      [&] {
        qvopt::DeleteSymbolMatrix(pMatrix);
        return 0;
      },
      0);
}

int QV_STDCALL sYarmicOptWriteSymbolMatrix(const YarmicSystem* pSystem, const char* pszFilename) {
  return RunExport([&] { return qvopt::WriteSymbolMatrix(TheHost(), pSystem, pszFilename, false); }, 0);
}

int QV_STDCALL sYarmicOptWriteSymbolMatrixCSV(const YarmicSystem* pSystem, const char* pszFilename) {
  return RunExport([&] { return qvopt::WriteSymbolMatrix(TheHost(), pSystem, pszFilename, true); }, 0);
}

int QV_STDCALL sYarmicOptWriteMatrixClosingQuote(const YarmicSystem* pSystem, const char* pszFilename,
                                                 YarmicOptDoneCallback done, void* user) {
  return RunExport(
      [&] { return qvopt::WriteMatrixClosingQuote(TheHost(), pSystem, pszFilename, done, user, false); }, 0);
}

int QV_STDCALL sYarmicOptWriteMatrixClosingQtCSV(const YarmicSystem* pSystem, const char* pszFilename,
                                                 YarmicOptDoneCallback done, void* user) {
  return RunExport([&] { return qvopt::WriteMatrixClosingQuote(TheHost(), pSystem, pszFilename, done, user, true); },
                   0);
}

int QV_STDCALL sYarmicOptWriteSymbolCodeReport(const YarmicSystem* pSystem, const char* pszFilename) {
  return RunExport([&] { return qvopt::WriteSymbolCodeReportExport(TheHost(), pSystem, pszFilename); }, 0);
}

#if defined(_WIN64)
int QvGetVersion(unsigned int nWords, unsigned int* pWords) {
  return RunExport([&] { return qvopt::VersionWords(nWords, pWords); }, 0);
}
#endif

}  // extern "C"
