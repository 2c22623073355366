// The test tools' report of a fault they did not ask for (qv_feedsim, the soak test's reader): on
// SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT the stack goes to standard error, then the signal
// takes its course, so whoever started the process sees it end by that signal. Under the
// sanitizers their own reports stand and nothing is installed.
#pragma once

#include <signal.h>
#include <unistd.h>

#if !defined(QV_SANITIZE)
#include <execinfo.h>
#endif

namespace qvtools {

#if !defined(QV_SANITIZE)
inline void OnFault(int sig) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  const char head[] = "fault, stack:\n";
  if (write(2, head, sizeof head - 1) < 0) {
  }
  backtrace_symbols_fd(frames, n, 2);
  signal(sig, SIG_DFL);
  raise(sig);
}
#endif

inline void ReportFaults() {
#if !defined(QV_SANITIZE)
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, &OnFault);
#endif
}

}  // namespace qvtools
