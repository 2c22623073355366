// The Windows DLLs' own parts of a run, between the run driver (QvWinRunDriver.cpp) and the
// parts that come with the Windows state files, the shared-tape-cache client and the drive
// search (QvWinStateFiles.cpp, QvWinCacheClient.cpp, QvWinListings.cpp).
#pragma once

#include <cstdint>

struct QvSOD;
struct QvRunEntry;

// The live loop over the shared tape cache `cacheNumber` (0: the name selects none) of a new
// run: the run's result, -4 when no cache can be opened.
int QvWinRunTapeCache(QvSOD* s, QvRunEntry* entry, uint8_t cacheNumber);

// A state file named by the run (its first word says which format): loads it into the pool
// state and gives the session in it; -5 when it cannot be loaded (nothing is left behind).
int QvWinLoadStateFile(const char* path, uint32_t firstWord, QvSOD** out);
