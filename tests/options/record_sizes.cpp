// The option library's published records: field offsets and sizes of the 64-bit and 32-bit
// builds (natural alignment). Compiled natively and by the Windows cross compilers.
#include <cstddef>

#include "YarmicOptions.h"

// The expected offset is chosen by pointer width: 8-byte pointers select the 64-bit figure and
// anything else the 32-bit one, so one list of checks serves every build, and a failed check names
// the type and field.
#define QV_AT(type, field, off64, off32) \
  static_assert(offsetof(type, field) == (sizeof(void*) == 8 ? (off64) : (off32)), #type "." #field)
// Whole-record sizes are checked the same way, which also catches trailing padding that no offset
// check would see.
#define QV_SIZE(type, s64, s32) static_assert(sizeof(type) == (sizeof(void*) == 8 ? (s64) : (s32)), #type)

QV_SIZE(MatrixStrike, 32, 16);
QV_AT(MatrixStrike, pqvsCall, 8, 4);
QV_AT(MatrixStrike, pqvsPut, 16, 8);
QV_AT(MatrixStrike, Strike, 24, 12);

QV_SIZE(MatrixExpiration, 16, 12);
QV_AT(MatrixExpiration, Month, 2, 2);
QV_AT(MatrixExpiration, Day, 3, 3);
QV_AT(MatrixExpiration, StrikeCount, 4, 4);
QV_AT(MatrixExpiration, pStrikes, 8, 8);

QV_SIZE(MatrixSeries, 24, 12);
QV_AT(MatrixSeries, contractUnit, 8, 4);
QV_AT(MatrixSeries, ExpirationCount, 10, 6);
QV_AT(MatrixSeries, pExpirations, 16, 8);

QV_SIZE(MatrixChain, 32, 16);
QV_AT(MatrixChain, pqvsUnderlying, 8, 4);
QV_AT(MatrixChain, exgUnderlying, 16, 8);
QV_AT(MatrixChain, expirationCycle, 18, 10);
QV_AT(MatrixChain, SeriesCount, 19, 11);
QV_AT(MatrixChain, pSeries, 24, 12);

// Every offset up to pChains is the same in both builds, so the size difference comes only from
// pChains itself: 48 + 8 = 56 and 48 + 4 = 52.
QV_SIZE(OptionMatrix, 56, 52);
QV_AT(OptionMatrix, qvDate, 16, 16);
QV_AT(OptionMatrix, DLLVersion, 32, 32);
QV_AT(OptionMatrix, ContractsAdded, 36, 36);
QV_AT(OptionMatrix, ContractsOpen, 40, 40);
QV_AT(OptionMatrix, ChainCount, 44, 44);
QV_AT(OptionMatrix, ChainCapacity, 46, 46);
QV_AT(OptionMatrix, pChains, 48, 48);

// There is nothing to run: the file passes by compiling.
int main() { return 0; }
