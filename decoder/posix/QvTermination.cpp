// The termination watcher: SIGTERM routed to the watcher thread through the library's signal
// handler (every other thread forwards it there), taken only outside deferred stretches.
#include "decoder/platform/QvTermination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "decoder/posix/QvException.h"

namespace {

__thread bool t_watching = false;

int DecideTerminate(QvException_Signal*) { return 1; }

void SigtermMask(int how) {
  if (!t_watching) return;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(how, &term, nullptr);
}

}  // namespace

bool QvRunTerminationWatcher(void (*loop)(void* context), void* context) {
  QvExceptionHandler* h = nullptr;
  try {
    h = QvExceptionHandler::GetThreadHandler();
    QvExceptionHandler::EnableSignal(h, SIGTERM);
    QvExceptionHandler::SetHeartbeatThread(pthread_self());
  } catch (...) {
    h = nullptr;  // no SIGTERM forwarding; the loop still runs
  }

  bool terminated = false;
  if (h) {
    t_watching = true;
    terminated = QvRegion(
        h, &DecideTerminate, 0, nullptr,
        [loop, context]() {
          loop(context);
          return false;
        },
        [](const QvException_Signal& e, int) { return e.Signal == SIGTERM; });
    t_watching = false;
  } else {
    loop(context);
  }

  if (h) {
    QvExceptionHandler::ClearHeartbeatThread();
    try {
      QvExceptionHandler::DisableSignal(h, SIGTERM);
    } catch (...) {
    }
  }
  return terminated;
}

void QvDeferTermination() { SigtermMask(SIG_BLOCK); }
void QvAllowTermination() { SigtermMask(SIG_UNBLOCK); }

// Sent to the process, not to this thread: a program that keeps SIGTERM blocked for a
// signal-waiting thread of its own still receives it.
void QvPassTerminationOn() { kill(getpid(), SIGTERM); }

void QvRaiseAbort() { raise(SIGABRT); }
