// The option symbol matrix: chains (by series-chain string), series (by the '*' count of the
// contract's series item), expirations and strikes, built contract by contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "YarmicAPI.h"
#include "YarmicOptions.h"

namespace qvopt {

// Limits: the field widths of the records, never wrapped.
constexpr uint32_t kFirstChainCapacity = 4096;
constexpr uint32_t kMaxChains = 65535;       // ChainCapacity is 16 bits
constexpr uint32_t kMaxSeriesIndex = 254;    // SeriesCount (index + 1) is 8 bits
constexpr uint32_t kMaxExpirations = 65535;  // ExpirationCount is 16 bits
constexpr int32_t kMaxStrikes = 0x7FFFFFF0;  // StrikeCount is signed 32 bits
constexpr size_t kMaxSymbolText = 1023;

// A new empty matrix (with its private chain index), or null when memory runs out.
OptionMatrix* NewMatrix();
// Frees every level of a matrix made by NewMatrix; null is ignored.
void DeleteMatrix(OptionMatrix* m);

// The series item of a chain text for a pattern (an option symbol without its class letter): a
// hit that starts an item and is not followed by an upper-case letter. Returns false when there
// is none; else the item's start and end (the next '|' or the end of the text).
bool FindSeriesItem(std::string_view chain, std::string_view pattern, size_t* itemStart, size_t* itemEnd);

// The private chain index of a matrix made by NewMatrix (null for any other).
struct MatrixIndex;
MatrixIndex* MatrixIndexOf(const OptionMatrix* m);

// Adds the contract of a message with an option header to the matrix: 1 when placed, else 0.
// The first form finds the matrix's index itself; builders that hold it pass it.
int AddMatrixContract(const YarmicSystem* sys, const YarmicMessage* msg, OptionMatrix* m);
int AddMatrixContract(const YarmicSystem* sys, const YarmicMessage* msg, OptionMatrix* m, MatrixIndex* ix);

// Expirations ascending by date, strikes ascending, in every series (stable).
void SortMatrix(OptionMatrix* m);

}  // namespace qvopt
