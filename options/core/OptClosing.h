// The closing-quote matrix: a worker thread loads the decoder library again, runs the tape from
// its start with the library's own callback, gathers the previous session's closing quotes of
// every option contract and writes the matrix of the decoder's own symbol spin with them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "OptDecoder.h"
#include "OptHost.h"
#include "OptMatrixWriter.h"
#include "YarmicOptions.h"

namespace qvopt {

constexpr const char* kClosingTitle = "Yarmic Matched Option Quote Matrix -- Previous Session Close";
constexpr const char* kClosingHeader =
    "Series|CallSym|PutSym|Strike|QteDate|CallTime|CBid|CAsk|COpInt|PutTime|PBid|PAsk|POpInt";
constexpr const char* kClosingCsvHeader =
    "Series,Call,Put,ExpDate,Strike,QteDate,CallTime,CBid,CAsk,COpInt,PutTime,PBid,PAsk,POpInt,ULEx,ULSym,"
    "ULSymPrc,SpecialSettle";

// Category ids the worker reads.
constexpr uint16_t kCatUnderlyingPrice = 16;
constexpr uint16_t kCatClosingQuote = 29;
constexpr uint16_t kCatOpenInterest = 67;

// The closing data of one contract.
struct ClosingQuoteRecord {
  uint32_t time = 0;  // Hour << 16 | Minute << 8 | Second
  int32_t bid = 0;    // hundredths
  int32_t ask = 0;    // hundredths
  int32_t openInterest = 0;
  uint32_t sessionDate = 0;  // day number of the session the quote came from
};

// One closing-quote request, owned by its worker from the export on: nothing of it is shared
// with any other request.
struct MatrixIndex;

struct ClosingJob : SlotContext {
  MatrixWriteJob write;
  MatrixIndex* index = nullptr;  // the matrix's chain index
  std::string tapeName;
  std::string libraryPath;
  YarmicOptDoneCallback done = nullptr;
  void* user = nullptr;
  // Records by the contract's date-and-strike string (the worker's own run's strings).
  std::unordered_map<const QvString*, ClosingQuoteRecord> records;
  uint32_t latestQuoteDate = 0;
  bool clockSeen = false;  // a clock report came before: the next new hour is a real one
  bool written = false;
  int writeResult = 0;  // QvOPTDONE_WRITTEN or QvOPTDONE_WRITE_FAILED once written

  ClosingJob();
  ~ClosingJob();
  ClosingJob(const ClosingJob&) = delete;
  ClosingJob& operator=(const ClosingJob&) = delete;
};

// Makes a job for the text or the CSV form (its matrix empty); null when memory runs out.
ClosingJob* NewClosingJob(Host& host, const char* fileName, bool csv, YarmicOptDoneCallback done, void* user);

// The worker's tape callback for one message (the job reached through the thread slot in the
// real run): 0 goes on; QvOPTDONE_WRITTEN or QvOPTDONE_WRITE_FAILED stop the run once the file
// was written (or could not be).
int ClosingQuoteCallback(ClosingJob& job, const YarmicSystem* sys, const YarmicMessage* msg);

// Writes the job's matrix with the closing-quote cells; returns the callback result.
int WriteClosingMatrix(ClosingJob& job);

// The cells of one strike row (takes the strike's records out of the job).
void ClosingQuoteCells(MatrixWriteJob& job, OutBuffer& out, const MatrixStrike& strike, bool csv);

// The worker: loads the library, runs the tape, calls done, frees the job.
void ClosingWorker(void* job);

// The export: 1 when the worker was started, else 0 (the job freed, done never called).
int StartClosingQuote(Host& host, const YarmicSystem* sys, const char* fileName, YarmicOptDoneCallback done, void* user,
                      bool csv);

}  // namespace qvopt
