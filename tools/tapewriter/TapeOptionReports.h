// What the option library's reports must say about an option session the writer wrote, worked
// out from the writer's record of the session (OptionSessionLog), never from a decoder run: the
// symbol matrix (text and CSV), the option series chain report and the closing-quote matrix (text
// and CSV). Texts end their lines in CR LF, as the library writes them.
//
//   tapetest::MemorySink out;
//   const tapetest::OptionSessionLog log = tapetest::writeSampleOptionSession(out, {.kind = '3'});
//   tapetest::OptionReportSpec spec;                   // asked at the marker's trade
//   spec.at = log.firstTradeOf(tapetest::kSampleMarker);
//   const tapetest::OptionReports want = tapetest::expectedOptionReports(log, spec);
//
// What the reports read besides the tape, and how the expectations take it:
//  - the decoder's version (the system record's DLLVersion): `decoderVersion`;
//  - the client's words of its symbols (the matrix and chain report of the client's run): the
//    client keeps every equity trade's price and price type there, up to and including the event
//    it asks at; the closing-quote matrix comes from the library's own second run, which keeps
//    the closing prices of category 16 there instead.
// The decoder delivers the events in the log's order; a symbol spin walks the listed exchanges,
// then the roots and contracts by index. Sessions outside what is modelled here (a root without
// its category 2 when a report reads it, a contract defined twice at one index, an empty chain,
// symbol-count items, prices of power-of-two types, an underlying without a price) throw
// std::logic_error rather than give a guess.
#pragma once

#include <cstdint>
#include <string>

#include "TapeOptions.h"

namespace tapetest {

struct OptionReportSpec {
  // The event during whose delivery the client asks for the matrix and the chain report (and
  // starts the closing-quote worker): the marker's trade of the sample session.
  size_t at = 0;
  // DLLVersion of the decoder: major << 24 | minor << 16 | build (libqv.so: 3.2.11).
  uint32_t decoderVersion = 0x0302000B;
};

struct OptionReports {
  std::string matrixText;   // sYarmicOptWriteSymbolMatrix
  std::string matrixCsv;    // sYarmicOptWriteSymbolMatrixCSV
  std::string chainReport;  // sYarmicOptWriteSymbolCodeReport
  std::string closingText;  // sYarmicOptWriteMatrixClosingQuote
  std::string closingCsv;   // sYarmicOptWriteMatrixClosingQtCSV
};

OptionReports expectedOptionReports(const OptionSessionLog& log, const OptionReportSpec& spec);

// The two legends of the chain report, as they stand in it (927 and 624 characters).
std::string chainSeriesLegend();
std::string chainStrikeLegend();

}  // namespace tapetest
