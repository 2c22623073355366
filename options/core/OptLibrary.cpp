/*
 * Implements the library's exported calls on top of the matrix code. A matrix is built by one
 * symbol spin over the options of every exchange. Each contract reaches AddMatrixContract through
 * BuildHandler, which finds its BuildContext in the thread slot that SlotScope set. Every export
 * catches all exceptions and returns null or 0. A matrix that failed partway is deleted rather
 * than returned. Writing builds a fresh, unsorted matrix, hands it with the writer exports to
 * WriteMatrix, and deletes it once built; closing quotes and the code report are passed on to
 * their own functions.
 */
#include "OptLibrary.h"

#include "OptChainReport.h"
#include "OptClosing.h"
#include "OptDecoder.h"
#include "OptMatrix.h"
#include "OptMatrixWriter.h"

namespace qvopt {

namespace {

constexpr unsigned kBuildSpinId = 7;

// The slot state of one build; failed marks the matrix as unusable, and BuildMatrix then frees it.
struct BuildContext : SlotContext {
  OptionMatrix* matrix = nullptr;
  MatrixIndex* index = nullptr;
  bool failed = false;  // no memory, or a fault caught in the handler
};

struct BuildCall {
  BuildContext* c;
  const YarmicSystem* sys;
  const YarmicMessage* msg;
};

// Only symbol-spin messages that carry an option header are added; others return 0 so the spin
// goes on. A thrown exception sets failed and returns 1, which ends the spin early.
int BuildBody(void* p) {
  BuildCall& a = *static_cast<BuildCall*>(p);
  if (!a.msg || a.msg->MessageType != QvMSG_SYMBOLSPIN || !a.msg->coreHeader.pqvOptionHdr) return 0;
  try {
    // Passes the index held in the context, so each contract skips a registry lookup under the
    // shared lock.
    AddMatrixContract(a.sys, a.msg, a.c->matrix, a.c->index);
  } catch (...) {
    a.c->failed = true;
    return 1;
  }
  return 0;
}

int QV_STDCALL BuildHandler(const YarmicSystem* sys, const YarmicMessage* msg) {
  // Null when the slot holds no Build context, for example when the handler is reached outside
  // BuildMatrix; 0 then lets the spin go on untouched.
  BuildContext* c = SlotAs<BuildContext>(SlotKind::Build);
  if (!c) return 0;
  BuildCall a{c, sys, msg};
  int r = 0;
  if (c->host->Guarded(&BuildBody, &a, &r)) return r;
  c->failed = true;  // a fault was caught: the matrix is not to be trusted
  return 1;
}

// A matrix of every option contract of the run (unsorted), or null when memory ran out.
OptionMatrix* BuildMatrix(Host& host, const YarmicSystem* sys, YarmicSpinSymbols spin) {
  (void)sys;
  OptionMatrix* m = NewMatrix();
  if (!m) return nullptr;
  // The context lives in this frame, and SlotScope puts the previous slot back before the frame is
  // left.
  BuildContext c;
  c.kind = SlotKind::Build;
  c.host = &host;
  c.matrix = m;
  c.index = MatrixIndexOf(m);
  {
    SlotScope scope(&c);
    spin(QvSPIN_ALL_EXGS, QvSPIN_OPTIONS, kBuildSpinId, &BuildHandler, 0);
  }
  // A partial matrix is freed here, so callers get null both when memory ran out and when a fault
  // was caught.
  if (c.failed) {
    DeleteMatrix(m);
    return nullptr;
  }
  return m;
}

}  // namespace

OptionMatrix* GetSymbolMatrix(Host& host, const YarmicSystem* sys) {
  if (!sys) return nullptr;
  try {
    const YarmicSpinSymbols spin = Export<YarmicSpinSymbols>(host, sys->Module, "sYarmicSpinSymbols");
    if (!spin) return nullptr;
    OptionMatrix* m = BuildMatrix(host, sys, spin);
    // SortMatrix ignores null, so a failed build comes back as null.
    SortMatrix(m);
    return m;
  } catch (...) {
    return nullptr;
  }
}

int UpdateSymbolMatrix(const YarmicSystem* sys, const YarmicMessage* msg, OptionMatrix* m) {
  try {
    return AddMatrixContract(sys, msg, m);
  } catch (...) {
    return 0;
  }
}

void DeleteSymbolMatrix(OptionMatrix* m) { DeleteMatrix(m); }

int WriteSymbolMatrix(Host& host, const YarmicSystem* sys, const char* fileName, bool csv) {
  if (!sys || !fileName) return 0;
  OptionMatrix* m = nullptr;
  int result = 0;
  try {
    MatrixWriteJob job;
    job.host = &host;
    // All four writer exports are looked up, but only the spin is required.
    job.x = WriterExports(host, sys->Module);
    if (!job.x.spin) return 0;
    m = BuildMatrix(host, sys, job.x.spin);
    if (!m) return 0;
    job.matrix = m;
    job.csv = csv;
    job.title = csv ? "" : kMatrixTitle;
    job.header = kMatrixHeader;
    job.fileName = fileName;
    result = WriteMatrix(job) ? 1 : 0;
  } catch (...) {
    result = 0;
  }
  // Reached after success, after a failed write and after an exception; DeleteMatrix ignores null.
  DeleteMatrix(m);
  return result;
}

int WriteMatrixClosingQuote(Host& host, const YarmicSystem* sys, const char* fileName, YarmicOptDoneCallback done,
                            void* user, bool csv) {
  try {
    return StartClosingQuote(host, sys, fileName, done, user, csv);
  } catch (...) {
    return 0;
  }
}

int WriteSymbolCodeReportExport(Host& host, const YarmicSystem* sys, const char* fileName) {
  try {
    return WriteSymbolCodeReport(host, sys, fileName);
  } catch (...) {
    return 0;
  }
}

// With n = 2, two words are written and 2 is returned; with n = 7, three words and 3. With words
// null, nothing is written but the count is still returned.
int VersionWords(unsigned n, unsigned* words) {
  static const unsigned kWords[3] = {0x02000099u, 20210609u, 140000u};
  const unsigned k = n < 3 ? n : 3;
  if (words)
    for (unsigned i = 0; i < k; ++i) words[i] = kWords[i];
  return int(k);
}

}  // namespace qvopt
