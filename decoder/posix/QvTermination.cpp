// The termination watcher. The library's signal handler only records a SIGTERM (on whatever
// thread it lands) while the watcher is registered; the watcher thread keeps SIGTERM blocked, so
// the signal always lands on one of the host's threads, which goes on undisturbed (its system
// calls are restarted as the host asked). The watcher's loop sees the request, leaves the pool's
// tables, and passes the signal on with the earlier action back in force.
//
// The host's disposition decides: a SIGTERM the host ignores is never acted on. Nothing is
// installed over an ignored SIGTERM; and a request recorded while the library's action was in
// force waits, without effect, for as long as the host ignores SIGTERM (it set SIG_IGN since), so
// the process never leaves the tables while it goes on running.
//
// A process whose own action keeps it running once it has had the request is watched again: the
// watcher waits (on this process alone) until the request it sent on has been taken, puts the
// library's action back and runs its loop again, which brings the process back into the tables.
// The host's action stays in force until its request has been taken, so the host's handler runs
// as the host installed it (its flags and its mask, a one-shot handler reset by the system as it
// runs); the library's action installed again over it is built from what is in force then.
#include "decoder/platform/QvTermination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "decoder/platform/QvClock.h"
#include "decoder/posix/QvException.h"

namespace {

__thread bool t_watching = false;

void BlockSigterm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
}

// Whether the host ignores SIGTERM now (it set SIG_IGN after the library installed its action).
bool HostIgnoresSigterm() {
  struct sigaction current;
  return sigaction(SIGTERM, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

// A recorded request that is to be acted on.
bool Requested() { return QvTerminationRequested() && !HostIgnoresSigterm(); }

// How long a request sent on may wait to be taken before the process is watched again anyway.
constexpr uint64_t kTakenWithinMs = 1000;
// How long after the host's action took the request the process must still run to be watched
// again: a handler that ends the process (exit, _exit) does so well within it, and the process
// does not come back into the tables meanwhile (the library's own exit steps run undisturbed).
constexpr uint64_t kStillRunningAfterMs = 500;

// Whether a SIGTERM sent to the process waits to be taken (seen from the watcher, which blocks it).
bool TermPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

// Waits until the request sent on has been taken by one of the process's threads (its action has
// had it: a handler runs or has run, or the request was dropped because the host ignores SIGTERM
// by then) and the process still runs kStillRunningAfterMs later, or until it has waited
// kTakenWithinMs untaken. False when watchAgain says no meanwhile.
bool AwaitTaken(bool (*watchAgain)(void*), void* context) {
  const uint64_t start = QvMonotonicMs();
  uint64_t takenAt = 0;
  for (;;) {
    if (!watchAgain(context)) return false;
    const uint64_t now = QvMonotonicMs();
    if (takenAt == 0) {
      if (now - start >= kTakenWithinMs) return true;
      if (!TermPending()) takenAt = now;
    } else if (now - takenAt >= kStillRunningAfterMs) {
      return true;
    }
    QvSleepMs(takenAt == 0 ? 1 : 10);
  }
}

// Makes the calling thread the watcher: the library's action over the host's (unless the host
// ignores SIGTERM), with no request recorded yet. False when it cannot.
bool Watch(QvExceptionHandler* h) {
  if (!h) return false;
  try {
    // Registered first: a request that comes once the action is in place is recorded. The mask
    // stays: a request waiting to be taken (every host thread blocks it) is never taken here.
    QvExceptionHandler::SetHeartbeatThread(pthread_self());
    QvExceptionHandler::EnableSignal(h, SIGTERM, false);
    return true;
  } catch (...) {
    QvExceptionHandler::ClearHeartbeatThread();
    return false;
  }
}

// Puts back the action in force before the library's.
void Unwatch(QvExceptionHandler* h) {
  QvExceptionHandler::ClearHeartbeatThread();
  try {
    QvExceptionHandler::DisableSignal(h, SIGTERM);
  } catch (...) {
  }
}

}  // namespace

bool QvRunTerminationWatcher(void (*loop)(void* context), void (*leave)(void* context), void* context,
                             bool (*watchAgain)(void* context)) {
  // Blocked before the action is installed and for the thread's whole life: it is never taken here.
  BlockSigterm();
  QvExceptionHandler* h = nullptr;
  try {
    h = QvExceptionHandler::GetThreadHandler();
  } catch (...) {
    h = nullptr;  // no termination watch; the loop still runs
  }
  bool passedOn = false;
  for (;;) {
    const bool watched = Watch(h);
    t_watching = watched;
    loop(context);
    t_watching = false;

    const bool terminated = watched && Requested();
    // Still registered while the tables are left: a second request is only recorded.
    if (terminated && leave) leave(context);
    if (watched) Unwatch(h);
    if (!terminated) return passedOn;
    passedOn = true;
    // Sent to the process, not to this thread (which keeps it blocked): a host thread that does
    // not block it takes it, and a program that waits for it in a signal-waiting thread of its
    // own still receives it. By default the process ends here.
    kill(getpid(), SIGTERM);
    // Still running once the host's action has had it: watched again.
    if (!watchAgain || !AwaitTaken(watchAgain, context)) return true;
  }
}

bool QvTerminationPending() { return t_watching && Requested(); }

void QvRaiseAbort() { raise(SIGABRT); }
