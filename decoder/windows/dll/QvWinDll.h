// The Windows DLLs' own parts of a run, between the run driver (QvWinRunDriver.cpp) and the
// parts that come with the Windows state files, the shared-tape-cache client and the drive
// search (QvWinStateFiles.cpp, QvWinCacheClient.cpp, QvWinListings.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct QvSOD;
struct QvRunEntry;
struct QvTapeRefusal;

// The live loop over the shared tape cache `cacheNumber` (0: the name selects none) of a new
// run: the run's result, -4 when no cache can be opened.
int QvWinRunTapeCache(QvSOD* s, QvRunEntry* entry, uint8_t cacheNumber);

// The file loop of the run (Windows host), from the session's position when restartRequest is 0:
// the run's result. savedTape (a resumed run): the tape is checked on the file the loop opens
// (QvSessionFileHost::CheckSavedTape); one that is not the session's tape gives -4 with the path
// and the reason noted in *savedTape, nothing reported.
int QvWinRunFile(QvSOD* s, QvRunEntry* entry, uint32_t restartRequest, QvTapeRefusal* savedTape = nullptr);

// A state file named by the run (its first word says which format): loads it into the pool
// state and gives the session in it, the bytes of the file consumed and the load delta; -5 when
// it cannot be loaded (nothing is left behind).
int QvWinLoadStateFile(const char* path, uint32_t firstWord, QvSOD** out, uint64_t* bytes, int64_t* delta);

// The drive search of a resumed run: the first tape in the tape folder of a fixed drive (C to Z)
// whose name gives the session's date and permission set (a name's permission set is read as
// the listing reads it: at most 5 letters, upper-cased, up to the first character that is not a
// letter) and that is the session's tape up to its position (QvCheckSavedTape: the header's
// date, permission set and check word, the length, the bytes before the position). True with its
// path in path[0..size); each candidate found wanting is noted in *refusal. A check by path that
// chooses the file: the run then checks the file it opens (QvWinRunFile with savedTape).
bool QvWinFindTape(const QvSOD* s, char* path, size_t size, QvTapeRefusal* refusal);
