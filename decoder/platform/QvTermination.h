// The process's termination request (SIGTERM on POSIX) and the one library thread that takes it:
// the shared pool's heartbeat thread, which leaves the pool's tables before the process ends.
#pragma once

// Runs loop(context) on the calling thread as the process's termination watcher: while it runs, a
// termination request sent to any thread of the process is taken by this thread, and one that
// arrives outside a deferred stretch (below) ends the loop at once, like a decoder error (the
// rules of QvException.h apply to everything the loop calls). Returns true when a termination
// request ended the loop, false when the loop returned by itself. When the thread cannot become
// the watcher, the loop still runs, unwatched (and the deferral calls do nothing).
bool QvRunTerminationWatcher(void (*loop)(void* context), void* context);
// Brackets a stretch of the watcher's loop that must not be cut short (it holds locks): a
// termination request waits until QvAllowTermination.
void QvDeferTermination();
void QvAllowTermination();
// After a watcher's loop ended by a termination request and the thread has cleaned up: sends the
// request on to the process, so that it takes its earlier course.
void QvPassTerminationOn();
// Raises the process's abort signal (a host that catches it may return from here).
void QvRaiseAbort();
