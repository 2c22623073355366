/*
 * YarmicOptions.h - public interface of the option library (YarmicAPI64_Options on 64-bit
 * Windows, YarmicAPI_Options on 32-bit Windows).
 *
 * The option library is called from inside a decoder callback. It reaches the decoder only
 * through the module handle in YarmicSystem::Module, looking every decoder export up by name at
 * each call. It builds the matrix of option series chains, series, expirations and strikes from a
 * symbol spin, keeps it up to date from messages, writes it as text or CSV, writes the option
 * series chain report, and writes the previous session's matched closing-quote matrix from a
 * second run of the tape on a worker thread.
 *
 * The matrix records are read by callers directly: every field keeps its order and width, with
 * natural alignment (sizes on 64-bit / 32-bit builds given per record).
 */
#ifndef YARMIC_OPTIONS_H
#define YARMIC_OPTIONS_H

#include <stdint.h>

#include "YarmicAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One strike of an expiration. 32 bytes (16 on 32-bit builds). */
typedef struct MatrixStrike {
  QvString* pqvsSymbol; /* option symbol of the latest contract at this strike */
  QvString* pqvsCall;   /* date-and-strike string of the call, or null */
  QvString* pqvsPut;    /* date-and-strike string of the put, or null */
  int32_t Strike;       /* thousandths */
} MatrixStrike;

/* One expiration of a series. 16 bytes (12 on 32-bit builds). */
typedef struct MatrixExpiration {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  int32_t StrikeCount; /* strikes in use */
  MatrixStrike* pStrikes;
} MatrixExpiration;

/* One series entry of a chain, indexed by the number of '*' of its series item. 24 bytes (12). */
typedef struct MatrixSeries {
  QvString* pqvsSpecialSettle; /* special settlement of the latest contract; null: standard */
  uint16_t contractUnit;       /* contract unit of the latest contract */
  uint16_t ExpirationCount;    /* expirations in use */
  MatrixExpiration* pExpirations;
} MatrixSeries;

/* One series chain (told apart by its QvString pointer). 32 bytes (16). */
typedef struct MatrixChain {
  QvString* pqvsSeriesChain;
  QvString* pqvsUnderlying;
  uint16_t exgUnderlying; /* 0: no underlying exchange given */
  uint8_t expirationCycle;
  uint8_t SeriesCount; /* series entries */
  MatrixSeries* pSeries;
} MatrixChain;

/* The matrix. 56 bytes (52). Chains keep their order of first appearance. */
typedef struct OptionMatrix {
  QvTime qvTime;          /* tape time at the latest contract added */
  QvDate qvDate;          /* tape date at the first contract added */
  int32_t DLLVersion;     /* decoder version at the first contract added */
  int32_t ContractsAdded; /* contracts counted by the add calls ("# Option Contracts") */
  int32_t ContractsOpen;  /* contracts still without a closing quote (closing-quote run) */
  uint16_t ChainCount;    /* chains in use */
  uint16_t ChainCapacity; /* chains allocated */
  MatrixChain* pChains;
} OptionMatrix;

/* Completion callback of the closing-quote exports, called once on the worker thread when the
 * worker's run has ended: 1 the file was written, 3 the file could not be written, 256 the
 * decoder library could not be loaded again (or lacks sYarmicProcessTape); any other value is
 * the result of the worker's sYarmicProcessTape (a run that ended without writing). */
typedef void(QV_STDCALL* YarmicOptDoneCallback)(int result, void* user);

/* Results given to YarmicOptDoneCallback besides those of sYarmicProcessTape. */
#define QvOPTDONE_WRITTEN 1
#define QvOPTDONE_WRITE_FAILED 3
#define QvOPTDONE_NO_LIBRARY 256

/* A new, sorted matrix of every option contract the decoder knows, or null when the decoder lacks
 * sYarmicSpinSymbols or memory runs out. Call from inside a tape callback, on the run's thread;
 * free it with sYarmicOptDeleteSymbolMatrix before the run ends. */
OptionMatrix* QV_STDCALL sYarmicOptGetSymbolMatrix(const YarmicSystem* pSystem);
/* Places the contract of an option message in the matrix (no re-sort): 1 when placed, else 0. */
int QV_STDCALL sYarmicOptUpdateSymbolMatrix(const YarmicSystem* pSystem, const YarmicMessage* pMessage,
                                            OptionMatrix* pMatrix);
/* Frees every level of a matrix; null is ignored. */
void QV_STDCALL sYarmicOptDeleteSymbolMatrix(OptionMatrix* pMatrix);
/* Write the matrix of the decoder's option contracts as text or CSV: 1 written, 0 failed (no
 * sYarmicSpinSymbols, no memory, the file cannot be created or written). */
int QV_STDCALL sYarmicOptWriteSymbolMatrix(const YarmicSystem* pSystem, const char* pszFilename);
int QV_STDCALL sYarmicOptWriteSymbolMatrixCSV(const YarmicSystem* pSystem, const char* pszFilename);
/* Start a worker that runs the tape again and writes the matched closing-quote matrix (text or
 * CSV): 1 started (done follows on the worker thread), 0 not started (no sYarmicGetTapeName, no
 * usable tape name or library path, no memory, no thread). */
int QV_STDCALL sYarmicOptWriteMatrixClosingQuote(const YarmicSystem* pSystem, const char* pszFilename,
                                                 YarmicOptDoneCallback done, void* user);
int QV_STDCALL sYarmicOptWriteMatrixClosingQtCSV(const YarmicSystem* pSystem, const char* pszFilename,
                                                 YarmicOptDoneCallback done, void* user);
/* Write the option series chain report: 1 written or no chain found (no file), 0 failed (no
 * sYarmicSpinSymbols or sYarmicGetDefinedString, the file cannot be created or written). */
int QV_STDCALL sYarmicOptWriteSymbolCodeReport(const YarmicSystem* pSystem, const char* pszFilename);
#if !(defined(_WIN32) && !defined(_WIN64))
/* Version words of the library (64-bit build only): 0x02000099 (2.0.153), 20210609, 140000.
 * Writes min(nWords, 3) words and returns that count. */
int QvGetVersion(unsigned int nWords, unsigned int* pWords);
#endif

#ifdef __cplusplus
}
#endif

#endif /* YARMIC_OPTIONS_H */
