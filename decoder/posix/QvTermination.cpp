// The termination watcher. The library's signal handler only records a SIGTERM (on whatever
// thread it lands) while the watcher is registered; the watcher thread keeps SIGTERM blocked, so
// the signal always lands on one of the host's threads, which goes on undisturbed. The watcher's
// loop sees the request, leaves the pool's tables, and passes the signal on with the earlier
// action back in force.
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

  const bool terminated = h && QvTerminationRequested();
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

bool QvTerminationPending() { return t_watching && QvTerminationRequested(); }

void QvRaiseAbort() { raise(SIGABRT); }
