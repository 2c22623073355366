#include "OptClosing.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "OptMatrix.h"

namespace qvopt {

namespace {

// Room for a tape name or a library path: more than any Windows path, so that a name that fills
// it is known to be cut.
constexpr size_t kNameBytes = 1024;

const QvCategoryField* SetField(const YarmicCategory& c, uint16_t k) {
  if (!c.pqvFields || k >= c.NFields) return nullptr;
  const QvCategoryField* f = &c.pqvFields[k];
  return f->Set ? f : nullptr;
}

// A field that is set and of the given type; a missing field counts as unset, a wrong type is
// ignored.
const QvCategoryField* TypedField(const YarmicCategory& c, uint16_t k, uint8_t type) {
  const QvCategoryField* f = SetField(c, k);
  return f && f->FieldType == type ? f : nullptr;
}

std::optional<ClosingQuoteRecord> Take(ClosingJob& job, const QvString* ds) {
  if (!ds) return std::nullopt;
  auto it = job.records.find(ds);
  if (it == job.records.end()) return std::nullopt;
  ClosingQuoteRecord r = it->second;
  job.records.erase(it);
  return r;
}

// A price in hundredths: text "%3d.%02d" (the whole part left out below 1.00), with the sign
// before the whole part; CSV "%d.%02d".
void Money(OutBuffer& out, int32_t v, bool csv) {
  const int64_t m = v < 0 ? -int64_t(v) : int64_t(v);
  const char* sign = v < 0 ? "-" : "";
  if (csv) {
    out.Printf("%s%lld.%02lld,", sign, static_cast<long long>(m / 100), static_cast<long long>(m % 100));
    return;
  }
  std::string lead = sign;
  if (m >= 100) lead += std::to_string(m / 100);
  out.Printf("%3s.%02lld|", lead.c_str(), static_cast<long long>(m % 100));
}

void FormatClosingQuote(OutBuffer& out, const std::optional<ClosingQuoteRecord>& r, bool csv) {
  if (!r) {
    if (csv) {
      out.Add(",,,,");
    } else {
      out.AddChar('\\', 8);
      out.Add("|");
      for (int i = 0; i < 3; ++i) {
        out.AddChar('\\', 6);
        out.Add("|");
      }
    }
    return;
  }
  const int h = int(r->time >> 16), mi = int((r->time >> 8) & 0xFF), s = int(r->time & 0xFF);
  out.Printf(csv ? "%02d%02d%02d," : "%02d:%02d:%02d|", h, mi, s);
  Money(out, r->bid, csv);
  Money(out, r->ask, csv);
  out.Printf(csv ? "%d," : "%6d|", int(r->openInterest));
}

struct WorkerCall {
  ClosingJob* job;
  const YarmicSystem* sys;
  const YarmicMessage* msg;
};

int WorkerBody(void* p) {
  WorkerCall& a = *static_cast<WorkerCall*>(p);
  try {
    return ClosingQuoteCallback(*a.job, a.sys, a.msg);
  } catch (...) {
    // No memory for a record: the matrix could not be complete; the run stops as failed.
    a.job->written = true;
    a.job->writeResult = QvOPTDONE_WRITE_FAILED;
    return QvOPTDONE_WRITE_FAILED;
  }
}

int QV_STDCALL WorkerCallback(const YarmicSystem* sys, const YarmicMessage* msg) {
  ClosingJob* job = SlotAs<ClosingJob>(SlotKind::Closing);
  if (!job) return 0;
  WorkerCall a{job, sys, msg};
  int r = 0;
  if (job->host->Guarded(&WorkerBody, &a, &r)) return r;
  // A fault was caught: the run stops, and done hears that no file was written.
  job->written = true;
  job->writeResult = QvOPTDONE_WRITE_FAILED;
  return QvOPTDONE_WRITE_FAILED;
}

}  // namespace

ClosingJob::ClosingJob() {
  kind = SlotKind::Closing;
  host = nullptr;
  write.matrix = NewMatrix();
  index = MatrixIndexOf(write.matrix);
}

ClosingJob::~ClosingJob() { DeleteMatrix(write.matrix); }

ClosingJob* NewClosingJob(Host& host, const char* fileName, bool csv, YarmicOptDoneCallback done, void* user) {
  std::unique_ptr<ClosingJob> job(new (std::nothrow) ClosingJob());
  if (!job || !job->write.matrix) return nullptr;
  job->host = &host;
  job->write.host = &host;
  job->write.csv = csv;
  job->write.title = csv ? "" : kClosingTitle;
  job->write.header = csv ? kClosingCsvHeader : kClosingHeader;
  job->write.fileName = fileName ? fileName : "";
  job->write.cells = &ClosingQuoteCells;
  job->write.cellState = job.get();
  job->done = done;
  job->user = user;
  return job.release();
}

int WriteClosingMatrix(ClosingJob& job) {
  if (job.written) return job.writeResult;
  job.written = true;
  bool ok = false;
  try {
    ok = WriteMatrix(job.write);
  } catch (...) {
    ok = false;
  }
  job.writeResult = ok ? QvOPTDONE_WRITTEN : QvOPTDONE_WRITE_FAILED;
  return job.writeResult;
}

int ClosingQuoteCallback(ClosingJob& job, const YarmicSystem* sys, const YarmicMessage* msg) {
  if (!sys || !msg) return 0;
  if (job.written) return job.writeResult;
  switch (msg->MessageType) {
    case QvMSG_STATUS: {
      if (sys->Status == QvCORESTATUS_ERROR && uint32_t(sys->StatusData) > 64) return WriteClosingMatrix(job);
      // A tape that ends before any hour change still gives its file.
      if (sys->Status == QvCORESTATUS_COMPLETE) return WriteClosingMatrix(job);
      if (sys->ClockUpdateInterval != 0) {
        // The first clock report of a tape that starts after 01:00 says "new hour" too: only an
        // hour entered after an earlier clock report ends the gathering.
        const bool newHour = sys->ClockUpdateInterval > QvCLOCK_MINUTE && sys->qvTime.Hour != 0;
        const bool seen = job.clockSeen;
        job.clockSeen = true;
        if (newHour && seen) return WriteClosingMatrix(job);
      }
      return 0;
    }
    case QvMSG_CATEGORY: {
      const YarmicCategory& cat = msg->coreData.Category;
      const uint32_t id = cat.pqvStringCategory ? cat.pqvStringCategory->Atom : 0xFFFFFFFFu;
      const QvOptionHdr* h = msg->coreHeader.pqvOptionHdr;
      if (h) {
        const QvString* ds = h->pqvsDateAndStrike;
        // A root-level category carries the shared "@@" string (Atom 0): no contract.
        if (!ds || ds->Atom == 0) return 0;
        if (id == kCatClosingQuote) {
          const uint32_t session = msg->coreHeader.qvSessionDate.NDays;
          if (session >= sys->qvDate.NDays) return 0;
          ClosingQuoteRecord* r = nullptr;
          auto it = job.records.find(ds);
          if (it != job.records.end()) {
            r = &it->second;
            if (session < r->sessionDate) return 0;  // an older session's quote
            if (session > r->sessionDate) {
              // A newer session replaces the older one's quote and date.
              r->bid = r->ask = 0;
              r->time = 0;
              r->sessionDate = session;
            }
          } else {
            ClosingQuoteRecord fresh;
            fresh.sessionDate = session;
            r = &job.records.emplace(ds, fresh).first->second;
            OptionMatrix* m = job.write.matrix;
            if (m->ContractsOpen > INT32_MIN) --m->ContractsOpen;
          }
          if (session > job.latestQuoteDate) job.latestQuoteDate = session;
          if (const QvCategoryField* f = TypedField(cat, 0, QvCFT_32BIT)) r->bid = f->data.i32Bit;
          if (const QvCategoryField* f = TypedField(cat, 1, QvCFT_32BIT)) r->ask = f->data.i32Bit;
          if (const QvCategoryField* f = TypedField(cat, 2, QvCFT_TIME))
            r->time =
                uint32_t(f->data.qvTime.Hour) << 16 | uint32_t(f->data.qvTime.Minute) << 8 | f->data.qvTime.Second;
          return 0;
        }
        if (id == kCatOpenInterest) {
          auto it = job.records.find(ds);
          if (it == job.records.end()) return 0;
          if (const QvCategoryField* f = TypedField(cat, 0, QvCFT_32BIT)) it->second.openInterest = f->data.i32Bit;
          if (job.write.matrix->ContractsOpen <= 0) return WriteClosingMatrix(job);
        }
        return 0;
      }
      if (id == kCatUnderlyingPrice && SetField(cat, 4)) {
        // The symbol's closing price, where the writers and the settlement value find it.
        const QvCategoryField* f = TypedField(cat, 0, QvCFT_PRICE);
        QvString* sym = msg->coreHeader.pqvStringSymbol;
        if (f && sym) {
          sym->UserData1 = f->data.qvPrice.Price;
          sym->UserData2 = f->data.qvPrice.PriceType;
        }
      }
      return 0;
    }
    case QvMSG_SYMBOLSPIN:
      if (msg->coreData.SymbolSpin.SpinID == 0 && msg->coreHeader.pqvOptionHdr)
        AddMatrixContract(sys, msg, job.write.matrix, job.index);
      return 0;
    default:
      return 0;
  }
}

void ClosingQuoteCells(MatrixWriteJob& w, OutBuffer& out, const MatrixStrike& strike, bool csv) {
  ClosingJob& job = *static_cast<ClosingJob*>(w.cellState);
  const std::optional<ClosingQuoteRecord> call = Take(job, strike.pqvsCall);
  const std::optional<ClosingQuoteRecord> put = Take(job, strike.pqvsPut);
  const ClosingQuoteRecord* dated = call ? &*call : put ? &*put : nullptr;
  if (w.x.dateFromNDays && dated) {
    QvDate d{};
    d.NDays = dated->sessionDate;
    w.x.dateFromNDays(&d);
    if (csv)
      out.Printf("%d%02d%02d,", int(d.Year), int(d.Month), int(d.Day));
    else
      out.Printf("|%02d%c%02d|", int(d.Month), dated->sessionDate == job.latestQuoteDate ? '/' : '~', int(d.Day));
  } else {
    out.Add(csv ? "," : "|/////|");
  }
  FormatClosingQuote(out, call, csv);
  FormatClosingQuote(out, put, csv);
}

void ClosingWorker(void* arg) {
  ClosingJob* job = static_cast<ClosingJob*>(arg);
  Host& host = *job->host;
  int result = QvOPTDONE_NO_LIBRARY;
  if (void* lib = host.LoadModule(job->libraryPath.c_str())) {
    job->write.x = WriterExports(host, lib);
    const YarmicProcessTape run = Export<YarmicProcessTape>(host, lib, "sYarmicProcessTape");
    if (run) {
      SlotScope scope(job);
      result = run(job->tapeName.c_str(), nullptr, 0, 0, &WorkerCallback);
      if (job->written) result = job->writeResult;
    }
    host.ReleaseModule(lib);
  }
  if (job->done) job->done(result, job->user);
  delete job;
}

int StartClosingQuote(Host& host, const YarmicSystem* sys, const char* fileName, YarmicOptDoneCallback done, void* user,
                      bool csv) {
  if (!sys || !fileName) return 0;
  const YarmicGetTapeName tapeName = Export<YarmicGetTapeName>(host, sys->Module, "sYarmicGetTapeName");
  if (!tapeName) return 0;
  std::unique_ptr<ClosingJob> job(NewClosingJob(host, fileName, csv, done, user));
  if (!job) return 0;

  // A live run's name is a zero byte followed by the path; a run without a usable name fails
  // here rather than run an empty name (the live loop).
  char name[kNameBytes] = {};
  const int n = tapeName(name, int(sizeof name));
  name[sizeof name - 1] = '\0';
  if (n <= 0 || n >= int(sizeof name) - 1) return 0;
  const char* tape = name[0] != '\0' ? name : name + 1;
  if (tape[0] == '\0') return 0;
  char path[kNameBytes] = {};
  if (!host.ModulePath(sys->Module, path, sizeof path) || path[0] == '\0') return 0;
  path[sizeof path - 1] = '\0';
  job->tapeName = tape;
  job->libraryPath = path;

  if (!host.StartThread(&ClosingWorker, job.get())) return 0;
  job.release();  // the worker owns it now
  return 1;
}

}  // namespace qvopt
