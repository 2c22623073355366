// Process identities and their probes (decoder/platform/QvProcessIdentity.h), shared by Linux and
// macOS; what the system tells about a process comes from QvProcessInfo.h.
//
// A probe is only as good as the process id it asks about: an id recorded in another pid
// namespace names some other process here (or none), so a recorded identity is probed only when
// it was recorded in this process's own pid namespace; everything else is left to its heartbeat
// (kUnknown). In its own namespace an id that is free, a zombie, or a process with another start
// time is certainly not the recorded process (kGone).
#include "decoder/platform/QvProcessIdentity.h"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "decoder/platform/QvThread.h"
#include "decoder/posix/QvProcessInfo.h"

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
QvProcessIdentity g_self{};
std::atomic<bool> g_ready{false};

// A forked child is another process: it reads its own identity on first use (the child runs one
// thread: nobody holds the lock).
void AfterFork() {
  pthread_mutex_init(&g_lock, nullptr);
  g_ready.store(false, std::memory_order_release);
}

struct SetUp {
  SetUp() { QvAtForkChild(&AfterFork); }
} g_setUp;

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t DrawIncarnation() {
  uint64_t v = 0;
  if (getentropy(&v, sizeof v) != 0 || v == 0) {
    // No entropy source: the clock, the process id and an address still differ between processes.
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    v = Mix(uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec)) ^ Mix(uint64_t(getpid()) << 20) ^
        Mix(reinterpret_cast<uintptr_t>(&v));
  }
  return v != 0 ? v : 1;
}

// The id exists in this process's pid namespace (also when it cannot be signalled by us).
bool IdExists(uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

}  // namespace

const QvProcessIdentity& QvSelfIdentity() {
  if (!g_ready.load(std::memory_order_acquire)) {
    pthread_mutex_lock(&g_lock);
    if (!g_ready.load(std::memory_order_relaxed)) {
      QvProcessIdentity id{};
      id.pid = static_cast<uint32_t>(getpid());
      QvReadOwnProcessInfo(&id);
      id.reserved = 0;
      id.incarnation = DrawIncarnation();
      g_self = id;
      g_ready.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_lock);
  }
  return g_self;
}

bool QvSameProcess(const QvProcessIdentity& a, const QvProcessIdentity& b) {
  return a.incarnation != 0 && a.pid != 0 && a.pid == b.pid && a.pidNs == b.pidNs && a.clockNs == b.clockNs &&
         a.start == b.start && a.incarnation == b.incarnation;
}

QvProcessProbe QvProbeProcess(const QvProcessIdentity& recorded) {
  const QvProcessIdentity& self = QvSelfIdentity();
  // Recorded in another namespace (or in none known): its id means nothing here.
  if (recorded.pid == 0 || recorded.pid > 0x7fffffffu || recorded.pidNs == 0 || recorded.pidNs != self.pidNs)
    return QvProcessProbe::kUnknown;
  // This namespace's holder of the id is this process: the recorded one is this process or gone.
  if (recorded.pid == self.pid) return QvSameProcess(recorded, self) ? QvProcessProbe::kSame : QvProcessProbe::kGone;
  if (!IdExists(recorded.pid)) return QvProcessProbe::kGone;
  bool zombie = false;
  uint64_t start = 0;
  switch (QvLookupProcess(recorded.pid, &zombie, &start)) {
    case QvProcessLookup::kFound:
      break;
    case QvProcessLookup::kAbsent:
      // Ended meanwhile, or hidden from us (another user's process under a restricted /proc).
      return IdExists(recorded.pid) ? QvProcessProbe::kUnknown : QvProcessProbe::kGone;
    case QvProcessLookup::kUnknown:
      return QvProcessProbe::kUnknown;
  }
  if (zombie) return QvProcessProbe::kGone;
  // Start times compare only when both were read on the same clock.
  if (recorded.start == 0 || start == 0 || recorded.clockNs != self.clockNs) return QvProcessProbe::kUnknown;
  return start == recorded.start ? QvProcessProbe::kSame : QvProcessProbe::kGone;
}

QvProcessProbe QvProbeThread(const QvProcessIdentity& recorded, uint32_t tid) {
  const QvProcessProbe p = QvProbeProcess(recorded);
  if (p != QvProcessProbe::kSame || !kQvThreadIdsAreKernelIds || tid == 0) return p;
  return QvThreadAlive(recorded.pid, tid) ? QvProcessProbe::kSame : QvProcessProbe::kGone;
}
