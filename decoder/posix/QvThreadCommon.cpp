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

namespace {
constexpr uint32_t kMaxUnloadHooks = 8;
std::atomic<void (*)()> g_unloadHooks[kMaxUnloadHooks] = {};
std::atomic<uint32_t> g_unloadHookCount{0};
}  // namespace

void QvAtPlatformUnload(void (*hook)()) {
  if (!hook) return;
  const uint32_t n = g_unloadHookCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n && i < kMaxUnloadHooks; ++i)
    if (g_unloadHooks[i].load(std::memory_order_acquire) == hook) return;
  const uint32_t at = g_unloadHookCount.fetch_add(1, std::memory_order_acq_rel);
  if (at < kMaxUnloadHooks) g_unloadHooks[at].store(hook, std::memory_order_release);
}

void QvPlatformUnload() {
  uint32_t n = g_unloadHookCount.load(std::memory_order_acquire);
  if (n > kMaxUnloadHooks) n = kMaxUnloadHooks;
  for (uint32_t i = n; i-- > 0;)
    if (void (*hook)() = g_unloadHooks[i].load(std::memory_order_acquire)) hook();
}
