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

// Runs the live loop for the session's feed (an empty feed name is looked up in the shared pool:
// the feed of its first access server while that process is alive, retried every pass).
// restartRequest: 1 a new run, 0 a resumed run, 2 after a callback restart. Returns the session's
// final StatusData (0 after the end of the day, the callback's stop value after a stop), or -3
// when the run ended on an error that lost the frame boundary.
int RunTapeCache(QvSOD* s, uint32_t restartRequest);

// The absolute path of the file this code was loaded from (libqv.so, or the program it is linked
// into), copied into buffer (terminated, cut to size - 1 characters). Null when the lookup fails.
const char* GetOwnLibraryPath(char* buffer, uint32_t size);

// Takes the feed of the shared pool's first access server into the session's feed name when that
// server's process is alive (heartbeat younger than 2001 ms). Brings the pool up in the process.
// False (feed name left as it was) otherwise.
bool QvTakeAccessServerFeed(QvSOD* s);
