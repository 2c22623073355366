// Callback services: state queries, symbol spins and channel exclusions. The exports
// (QvExports.cpp) call these inside their guard frames; everything runs on the run's thread.
#pragma once

#include <cstdint>

#include "decoder/core/channel/QvExclusion.h"  // the exclusions
#include "decoder/core/channel/QvSession.h"
#include "YarmicAPI.h"

struct QvSessionBlock;

// ---------------------------------------------------------------------------------------------
// State queries (QvStateQueries.cpp). `symbol` null means the session's current record.

// The session block a query reads: the current record for null, else the symbol record or option
// contract behind a string the decoder handed out. Foreign strings (outside the run's heap, not
// a symbol or contract name, a record not in use, a symbol not in its exchange's slot) give null.
QvSessionBlock* QvQueryBlock(QvSOD* s, const QvString* symbol);

// Last trade into `out`; `size` above 55 also writes the last trade's size as a 13th word at
// offset 48 (the caller's buffer must hold 52 bytes then). 0, -8, -9, -11.
int32_t QvStateLastTrade(QvSOD* s, void* out, int32_t size, const QvString* symbol);
// Exchange quotes (at most 24 entries). 0, -8, -9.
int32_t QvStateExgQuotes(QvSOD* s, YarmicStateExgQuotes* out, const QvString* symbol);
// Market-maker quotes of one reporting exchange (0: the first book), at most 512 entries.
// 0, -8, -9, -10, -11 (not cleared beforehand).
int32_t QvStateMMQuotes(QvSOD* s, YarmicStateMMQuotes* out, uint32_t reportingExg, const QvString* symbol);
// sYarmicGetStateData: a buffer smaller than the record of its type gives -2 and nothing is
// written; an unknown type gives -13.
int32_t QvStateData(QvSOD* s, char* buffer, int32_t size, int32_t type, int32_t reportingExg, const QvString* symbol);
// sYarmicGetSymbolAtom32: the spin's atom, else the current channel's symbol index + 1, else 0.
int32_t QvSymbolAtom32(const QvSOD* s);

// ---------------------------------------------------------------------------------------------
// Symbol spins (QvSpin.cpp).

// One listed exchange with the run's current callback: -6 no such exchange (also 96 and above),
// -7 nothing of the kind to spin, 1 stopped, else the last callback result.
int32_t QvSpinExchange(QvSOD* s, uint32_t listedExg, bool options, uint32_t spinID);
// Every listed exchange 0 to 95: 0, or 1 when stopped with a non-zero spin id; a stop with spin
// id 0 raises decoder error 1.
int32_t QvSpinAllExchanges(QvSOD* s, bool options, uint32_t spinID);
// sYarmicSpinSymbols inside the export's guard frame: `listedExg` 65535 spins every exchange;
// the low byte of controlFlags chooses options.
int32_t QvSpinSymbols(QvSOD* s, uint32_t listedExg, uint32_t controlFlags, uint32_t spinID);
// Installs the decoder's own spins (spin id 0) into the channel hooks; runs at load.
void QvInstallSpinHook();
