// The live tape loop: decodes a feed's tape from its shared tape cache while the session is live.
// It opens the cache with the thread's tape-cache reader, registers the decoder in the shared
// pool, follows the writer block by block through the ring, catches up from the tape file on
// disk when the ring has already dropped the block it needs, and reports through status messages
// whether it waits for the feed (QvCORESTATUS_WAITFORCOREACCESS) or runs, with its lag behind the
// writer (QvCSRUNMODE_SRC_ACCESS_MB_*) as the status data.
//
// The loop never ends a run because it reached the writer's head or because a block was reused
// under it: it waits for the writer, or reads the block from the disk file. A run ends at the end
// of the tape day, when the callback stops it, when the cache's tape file changes (a new day), or
// when the writer closed the tape with a short block and moved on.
#pragma once

#include <cstdint>

#include "decoder/core/run/QvLivePass.h"

struct QvSOD;

// What a run asks of the live loop when the feed's cache turns out to hold another tape than the
// run's (the feed went on to the next day, or was started again with another tape): the loop
// hands the run back instead of ending it, so that it goes on from the tape's file. At once when
// that file holds the tape whole; else after the doubt has stood as long as any doubt about the
// feed's bytes.
struct QvLiveHandBack {
  bool handedBack = false;  // out: the loop handed the run back (nothing was reported of it)
  char reason[320] = {};    // out: "feed NAME holds another tape: REASON"
};

// Runs the live loop for the session's feed (an empty feed name is looked up in the shared pool:
// the feed of its first access server while that process is alive, retried every pass).
// restartRequest: 1 a new run, 0 a resumed run, 2 after a callback restart. Returns the session's
// final StatusData (0 after the end of the day, the callback's stop value after a stop), or -3
// when the run ended on an error that lost the frame boundary. With `back`, a cache that holds
// another tape than the run's hands the run back (-4, back->handedBack set).
int RunTapeCache(QvSOD* s, uint32_t restartRequest, QvLiveHandBack* back = nullptr);

// Test support: the longest time (in ms of its own waits, each counted at most as long as it was
// given) that the last live run of this process waited between two of its callbacks. A run that
// waits goes at most 2,000 ms without a callback, its work between the waits included (the rule of
// reported waits, decoder/core/run/QvFeedDisk.h), so this stays below that.
uint32_t QvLiveLongestQuietMs();

// The absolute path of the file this code was loaded from (libqv.so, or the program it is linked
// into), copied into buffer (terminated, cut to size - 1 characters). Null when the lookup fails.
const char* GetOwnLibraryPath(char* buffer, uint32_t size);

// Takes the feed of the shared pool's first access server into the session's feed name when that
// server's process is alive (heartbeat younger than 2001 ms). Brings the pool up in the process.
// False (feed name left as it was) otherwise.
bool QvTakeAccessServerFeed(QvSOD* s);
