// Writing the option symbol matrix as text or CSV (MatrixWriteJob), with a hook for the cells
// that the closing-quote matrix adds after each strike.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "OptDecoder.h"
#include "OptHost.h"
#include "OptText.h"
#include "YarmicOptions.h"

namespace qvopt {

struct MatrixWriteJob;
// Appends the cells of one strike row after the strike field.
using CellFunction = void (*)(MatrixWriteJob& job, OutBuffer& out, const MatrixStrike& strike, bool csv);

constexpr const char* kMatrixTitle = "Yarmic Option Matrix : Expire and Strike";
constexpr const char* kMatrixHeader = "OptSym|CallExp&Str|PutExp&Str|Strike";
constexpr size_t kMatrixFlushBytes = 8191;

struct MatrixWriteJob {
  Host* host = nullptr;
  OptionMatrix* matrix = nullptr;  // owned by whoever made the job
  DecoderExports x;                // spin (settlement symbols), defined strings, prices, dates
  bool csv = false;
  CellFunction cells = nullptr;  // none: no cells
  void* cellState = nullptr;     // for the cell function
  std::string fileName;
  std::string title;  // text form only
  std::string header;
  // Symbol prices found for settlement values during this write (token -> found, price, type).
  std::map<std::string, std::pair<bool, std::pair<int32_t, uint8_t>>> found;
  bool faulted = false;  // a fault was caught in a symbol search: the write fails
};

// Sorts the matrix, creates the file and writes it: true when every byte was written.
bool WriteMatrix(MatrixWriteJob& job);
// The same into memory (no file), for tests and for callers that write elsewhere.
std::string RenderMatrix(MatrixWriteJob& job);

}  // namespace qvopt
