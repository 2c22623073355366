// The session's life cycle (the run driver and the tape loops call these): construction, reset,
// clear and destruction, the name rule, the wait and clock seams of the loops and the registry
// of live sessions.
#pragma once

#include <cstdint>

#include "decoder/core/channel/QvSession.h"

// ---------------------------------------------------------------------------------------------
// Session life cycle (the run driver calls these).
// Builds a fresh session in `s` (memory from the heap): zeroes it, creates the wait event, takes
// the source from `name` (see QvSessionTakeName), stores user data and flags, full reset.
void QvSessionConstruct(QvSOD* s, QvNew* heap, const char* name, uint32_t controlFlags, int32_t userData);
// Reset (full: also the listed-exchange spin counts, position, texts, exclusions, and a
// QvCORESTATUS_RESTARTING_TAPE report when a callback is set). May raise through the callback.
void QvSessionReset(QvSOD* s, bool full);
// Releases the decoder's tables (full: everything the session owns) and compacts the heap.
void QvSessionClear(QvSOD* s, bool full);
// Full clear, closes the wait event, frees the hash tables. heapGoes: the session's heap is
// released right after (the end of a run), so the symbol and option tables, which live in it
// alone, are left to go with it instead of being freed record by record (that walk reads every
// slot of tables sized for the tape's hints and costs a fixed tenth of a second or more).
void QvSessionDestroy(QvSOD* s, bool heapGoes = false);

// Name rule: a name with '.' or a path separator ('/'; in the Windows builds '\' too) anywhere is
// a tape path, since a feed name never holds one; any other non-empty name is a feed name; empty
// stays empty (no shared pool in this build: the live loop gets an empty feed name).
bool QvSessionNameIsPath(const char* name);
// False when the name is too long for its field (paths of 260 characters or more, feed names of
// 64 or more); the driver refuses such names.
bool QvSessionNameFits(const char* name);

// ---------------------------------------------------------------------------------------------
// The wait seam of the tape loops: every wait on the session's wait event goes through here.
// Returns 1 when the event was set (or is closed), 0 when the time ran out. Tests install a hook
// to drive the waits without real sleeps; null restores the real wait.
using QvWaitHook = int (*)(QvSOD* s, uint32_t timeoutMs);
void QvSetWaitHook(QvWaitHook hook);
int QvSessionWait(QvSOD* s, uint32_t timeoutMs);
// Steady clock in milliseconds (monotonic); tests may replace it.
using QvClockHook = uint64_t (*)();
void QvSetClockHook(QvClockHook hook);
uint64_t QvSessionNowMs();

// ---------------------------------------------------------------------------------------------
// Live-session registry: sets the wait event of the session whose system record is `system`
// (its ThreadInstance), from any thread; null means the calling thread's own session.
// Returns 0, or -1 when there is no such running session.
int QvSignalSessionEvent(const YarmicSystem* system);
void QvRegisterSession(QvSOD* s);
void QvUnregisterSession(QvSOD* s);
// Gives the system objects of the process-wide locks (the API lock, the session registry's) back
// where they hold any (a library unloaded while the process goes on); no thread may hold or wait
// on them. They are made again on their next use.
void QvSessionLocksDestroy();
