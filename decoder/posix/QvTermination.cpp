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
#include "decoder/platform/QvTermination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace

bool QvRunTerminationWatcher(void (*loop)(void* context), void (*leave)(void* context), void* context) {
  // Blocked before the action is installed and for the thread's whole life: it is never taken here.
  BlockSigterm();
  QvExceptionHandler* h = nullptr;
  try {
    h = QvExceptionHandler::GetThreadHandler();
    QvExceptionHandler::SetHeartbeatThread(pthread_self());
    QvExceptionHandler::EnableSignal(h, SIGTERM);  // unblocks it for this thread: block it again
    BlockSigterm();
  } catch (...) {
    QvExceptionHandler::ClearHeartbeatThread();
    h = nullptr;  // no termination watch; the loop still runs
  }

  t_watching = h != nullptr;
  loop(context);
  t_watching = false;

  const bool terminated = h && Requested();
  // Still registered while the tables are left: a second request is only recorded.
  if (terminated && leave) leave(context);
  if (h) {
    QvExceptionHandler::ClearHeartbeatThread();
    try {
      QvExceptionHandler::DisableSignal(h, SIGTERM);
    } catch (...) {
    }
  }
  // Sent to the process, not to this thread (which keeps it blocked): a host thread that does not
  // block it takes it, and a program that waits for it in a signal-waiting thread of its own
  // still receives it.
  if (terminated) kill(getpid(), SIGTERM);
  return terminated;
}

bool QvTerminationPending() { return t_watching && Requested(); }

void QvRaiseAbort() { raise(SIGABRT); }
