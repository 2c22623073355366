// The process's termination request (SIGTERM on POSIX) and the one library thread that acts on
// it: the shared pool's heartbeat thread, which leaves the pool's tables before the process ends.
#pragma once

// Runs loop(context) on the calling thread as the process's termination watcher. While it runs, a
// termination request sent to the process or to any of its threads is only recorded, whatever
// thread it lands on (nothing is unwound; a repeated request is recorded again), and the watcher
// thread itself keeps it blocked. The loop polls QvTerminationPending and returns once it is set.
// When a request ended the loop, leave(context) runs (requests that come meanwhile are only
// recorded), then the action in force before the library is put back and the request is sent on
// to the process, which takes its earlier course (by default it ends). When the thread cannot
// become the watcher, the loop still runs, unwatched.
// A termination request the host ignores is never acted on: nothing is installed over it, and a
// request recorded before the host chose to ignore it waits (QvTerminationPending stays false)
// for as long as the host ignores it.
// Without watchAgain the watcher ends after one request. With it, a process that goes on running
// after its own action has had the request (a handler that keeps it running, or a request the
// host ignores by then) is watched again: once the request sent on has been taken by one of the
// process's threads and the process still runs half a second later (a handler that ends it has
// done so by then), or once the request has waited about a second untaken (every thread blocking
// it: when one takes it, the library's action has it as a new request), the library's action is
// put in place again, without the watcher thread ever unblocking it, and loop(context) runs
// again, and so on for every later request. watchAgain(context) is asked while the watcher waits;
// false ends it. Nothing here waits for another process.
// Returns true when a request was passed on.
bool QvRunTerminationWatcher(void (*loop)(void* context), void (*leave)(void* context), void* context,
                             bool (*watchAgain)(void* context) = nullptr);
// On the watcher's thread while its loop runs: whether a termination request has come.
bool QvTerminationPending();
// Raises the process's abort signal (a host that catches it may return from here).
void QvRaiseAbort();
