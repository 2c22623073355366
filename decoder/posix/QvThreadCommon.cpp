// Threads and processes over pthreads and kill (Linux and macOS): process ids and probes, the
// library's own threads, fork and unload hooks.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "decoder/platform/QvThread.h"

static_assert(sizeof(pthread_t) <= sizeof(QvThreadHandle), "a pthread_t fits a thread handle");

uint32_t QvProcessId() { return static_cast<uint32_t>(getpid()); }

bool QvProcessAlive(uint32_t pid) {
  if (pid == 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

void QvYield() { sched_yield(); }

bool QvThreadStart(QvThreadHandle* thread, QvThreadMain main, void* argument) {
  pthread_t t;
  if (pthread_create(&t, nullptr, main, argument) != 0) return false;
  *thread = static_cast<QvThreadHandle>(t);
  return true;
}

void QvThreadJoin(QvThreadHandle thread) { pthread_join(static_cast<pthread_t>(thread), nullptr); }

void QvAtForkChild(void (*handler)()) { pthread_atfork(nullptr, nullptr, handler); }

#include "decoder/platform/QvThreadCommon.inc"
