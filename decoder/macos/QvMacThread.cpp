// Threads on macOS: thread ids from a process-wide counter, thread probes through the process,
// the one-argument thread name. (Process ids, probes and the library's threads: decoder/posix.)
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "decoder/platform/QvThread.h"

namespace {
std::atomic<uint32_t> g_lastThreadId{0};
__thread uint32_t t_threadId = 0;
}  // namespace

uint32_t QvCurrentThreadId() {
  if (t_threadId == 0) {
    uint32_t id = g_lastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) id = g_lastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;  // never 0
    t_threadId = id;
  }
  return t_threadId;
}

// A thread id is the process's own counter value, not a kernel id: all that can be probed is
// the process.
bool QvThreadAlive(uint32_t pid, uint32_t) { return QvProcessAlive(pid); }

void QvSetSystemThreadName(const char* name) {
  // The system takes at most 63 characters and names only the calling thread.
  char cut[64];
  std::strncpy(cut, name ? name : "", sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(cut);
}
