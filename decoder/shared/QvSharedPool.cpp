#include "decoder/shared/QvSharedPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvLocalEvent.h"
#include "decoder/platform/QvLock.h"
#include "decoder/platform/QvLog.h"
#include "decoder/platform/QvSharedMemory.h"
#include "decoder/platform/QvTermination.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "decoder/shared/QvSharedEvent.h"
#include "decoder/shared/QvSharedMutex.h"

using namespace qvshm;

namespace {

// ---- process-wide state of the unit ---------------------------------------------------------
QvSharedPool* g_pool = nullptr;  // atomic pointer
constinit QvLock g_createLock(QvLock::kRecursive);
bool g_createdHere = false;
uint32_t g_pid = 0;         // cached process id
uint32_t g_processTid = 0;  // the process's cached thread id (pool-lock owner id)
uint32_t g_forkGeneration = 1;
char g_poolName[kQvNameSize] = "/QvSharedPool.MMF";
uint64_t (*g_clock)() = nullptr;
uint32_t g_openWaitMs = 5000;

// The started event lives in static storage; a forked child constructs it afresh.
alignas(QvLocalEvent) unsigned char g_startedStorage[sizeof(QvLocalEvent)];
QvLocalEvent* g_started = nullptr;

__thread uint32_t t_tid = 0;
__thread uint32_t t_tidGeneration = 0;

void SleepMs(uint32_t ms) { QvSleepMs(ms); }

uint64_t MonotonicMs() { return QvMonotonicMs(); }

QvLocalEvent& Started() {
  if (!g_started) {
    g_started = new (g_startedStorage) QvLocalEvent();
    g_started->Create(true, false);
  }
  return *g_started;
}

void AtForkChild() {
  // The child has no heartbeat thread and no registration of its own: drop the inherited pool
  // (its mapping stays, unused) so that the child registers afresh on first use, and never
  // removes its parent's entries at exit.
  __atomic_store_n(&g_pool, nullptr, __ATOMIC_RELEASE);
  g_createdHere = false;
  g_pid = 0;
  g_processTid = 0;
  ++g_forkGeneration;
  g_createLock.ResetAfterFork();
  if (g_started) {
    g_started = new (g_startedStorage) QvLocalEvent();
    g_started->Create(true, false);
  }
}

struct UnitSetUp {
  UnitSetUp() {
    Started();
    QvAtForkChild(&AtForkChild);
  }
  ~UnitSetUp() { QvSharedPool::Shutdown(); }
} g_unitSetUp;

// Spin words guarding a registry slot's heartbeat: bounded, then taken over (a holder killed
// inside the window must not hang everyone).
void SpinAcquire(uint32_t* spin) {
  for (uint32_t i = 0; i < 100000; ++i) {
    if (Cas32(spin, 0, 1)) return;
    if (i > 64) QvYield();
  }
  const uint64_t start = MonotonicMs();
  while (!Cas32(spin, 0, 1)) {
    if (MonotonicMs() - start > 1000) {
      Store32(spin, 1u);
      return;
    }
    SleepMs(1);
  }
}
void SpinRelease(uint32_t* spin) { Store32(spin, 0u); }

uint64_t ReadGuarded(uint32_t* spin, uint64_t* value) {
  SpinAcquire(spin);
  const uint64_t v = Load64(value);
  SpinRelease(spin);
  return v;
}
void WriteGuarded(uint32_t* spin, uint64_t* value, uint64_t v) {
  SpinAcquire(spin);
  Store64(value, v);
  SpinRelease(spin);
}

bool ThreadExists(uint32_t pid, uint32_t tid) {
  if (tid == 0) return false;
  return QvThreadAlive(pid, tid);
}

uint32_t AgeMs(uint64_t heartbeat, uint64_t now) { return static_cast<uint32_t>((now - heartbeat) / 1000000u); }

const char* UserTypeText(uint32_t type) {
  switch (type) {
    case QvUSER_ACCESS_SERVER:
      return "YarmicAccess";
    case QvUSER_DECODER:
      return "QvDecoder";
    case QvUSER_CLIENT:
      return "YarmicClient";
    case QvUSER_SHUTDOWN:
      return "QvShutdown";
    default:
      return "Unknown";
  }
}

void InitializePool(QvSharedPool* pool) {
  QvPoolBody* b = pool->body_;
  pool->Lock();
  Store32(&b->numUsers, 0u);
  const uint64_t now = QvShmNowNs();
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    b->users[i].type = 0;
    b->users[i].pid = 0;
    Store64(&b->users[i].heartbeat, now);
  }
  for (uint32_t i = 0; i < kQvPoolEventSlots; ++i) QvEventSlotInit(&b->eventSlots[i], i);
  for (uint32_t i = 0; i < kQvPoolMutexSlots; ++i) QvMutexSlotReset(&b->mutexSlots[i], i);
  Store32(&b->ready, 1u);
  pool->Unlock();
}

[[noreturn]] void Abort() {
  QvRaiseAbort();
  abort();
}

void Map(QvSharedPool* pool) {
  const char* name = g_poolName;
  pool->pageSize_ = static_cast<uint32_t>(QvVmVersionPageSize());
  const uint64_t mapSize = pool->pageSize_ + kQvPoolBodySize;

  bool created = false;
  QvShmObject fd;
  const QvShmCreated c = QvShmCreate(&fd, name, mapSize, QvShmAccess::kGroup);
  if (c == QvShmCreated::kCreated) {
    created = true;
  } else if (c == QvShmCreated::kSizeFailed) {
    QvLogError("Velto Shared Pool: Error setting file size on %s", name);
    Abort();
  } else {
    if (c != QvShmCreated::kExists || !QvShmOpen(&fd, name, QvShmAccess::kGroup)) {
      QvLogError("Velto Shared Pool: Error opening/creating shared memory file %s", name);
      Abort();
    }
    // The creator may still be sizing the object: wait (bounded) for its full size, so that
    // the mapping never reaches past the end of the object.
    const uint64_t start = MonotonicMs();
    for (;;) {
      uint64_t size = 0;
      if (QvShmSize(fd, &size) && size >= mapSize) break;
      if (MonotonicMs() - start > g_openWaitMs) {
        QvLogError("Velto Shared Pool: Error mapping file %s", name);
        Abort();
      }
      SleepMs(1);
    }
  }
  void* m = QvShmMap(fd, mapSize);
  if (m == nullptr) {
    QvLogError("Velto Shared Pool: Error mapping file %s", name);
    Abort();
  }
  uint8_t* base = static_cast<uint8_t*>(m);
  QvVersion* page0 = reinterpret_cast<QvVersion*>(base);
  if (created) {
    StampVersionPage(page0, g_QvSharedPoolVersion);
  } else {
    // Wait (bounded) until the creator has stamped the version page.
    const uint64_t start = MonotonicMs();
    while (Load32(&page0->PackedVersion) == 0) {
      if (MonotonicMs() - start > g_openWaitMs) {
        QvLogError("Velto Shared Pool: Error mapping file %s", name);
        Abort();
      }
      SleepMs(1);
    }
  }
  memcpy(&pool->fileVersion_, page0, sizeof(QvVersion));
  if (pool->fileVersion_.PackedVersion < g_QvSharedPoolVersion.PackedVersion) {
    char fileText[64], unitText[64];
    VersionRecordText(&pool->fileVersion_, fileText, sizeof fileText, false);
    VersionRecordText(&g_QvSharedPoolVersion, unitText, sizeof unitText, false);
    QvLogError("Velto Shared Pool: Error mapping shared pool file %s with version %s. Requires version %s", name,
               fileText, unitText);
    Abort();
  }
  QvVmProtect(base, pool->pageSize_, QvVmAccess::kNone);
  QvShmClose(&fd);
  pool->base_ = base;
  pool->body_ = reinterpret_cast<QvPoolBody*>(base + pool->pageSize_);

  if (created) {
    InitializePool(pool);
  } else {
    const uint64_t start = MonotonicMs();
    while (Load32(&pool->body_->ready) == 0) {
      if (MonotonicMs() - start > g_openWaitMs) {
        // The creator never finished (it died while initialising).
        QvLogError("Velto Shared Pool: Error opening/creating shared memory file %s", name);
        Abort();
      }
      SleepMs(1);
    }
  }
}

// ---- heartbeat thread ---------------------------------------------------------------------
void HeartbeatBeat(QvSharedPool* pool) {
  QvPoolBody* b = pool->body_;
  uint32_t slot = pool->ownUserSlot_;
  if (slot >= kQvPoolUsers || Load32(&b->users[slot].pid) != pool->ownPid_) {
    // Swept as dead by someone else (a long stall): register again.
    if (!pool->RegisterUser(0)) {
      pool->SweepDeadUsers();
      pool->RegisterUser(0);
    }
    slot = pool->ownUserSlot_;
    if (slot >= kQvPoolUsers) return;
  }
  const uint64_t now = QvShmNowNs();
  Store64(&b->users[slot].heartbeat, now);
  Started().Signal();
  const uint32_t type = Load32(&b->users[slot].type);
  if (type == QvUSER_DECODER) {
    for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
      QvDecoderSlot& d = b->decoders[i];
      if (Load32(&d.pid) != pool->ownPid_) continue;
      if (!ThreadExists(pool->ownPid_, Load32(&d.threadId))) continue;
      WriteGuarded(&d.spin, &d.heartbeat, now);
    }
  } else if (type == QvUSER_ACCESS_SERVER) {
    for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
      QvAccessServerSlot& a = b->accessServers[i];
      if (Load32(&a.pid) != pool->ownPid_) continue;
      WriteGuarded(&a.spin, &a.heartbeat, now);
    }
  }
}

void HeartbeatLoop(void* context) {
  QvSharedPool* pool = static_cast<QvSharedPool*>(context);
  // A termination request is taken only while the thread sleeps: a beat holds the pool lock, slot
  // spins and the started event's mutex at times, and the jump out of it must not leave them held.
  while (__atomic_load_n(&g_pool, __ATOMIC_ACQUIRE) == pool && !pool->stopRequested_) {
    QvDeferTermination();
    HeartbeatBeat(pool);
    QvAllowTermination();
    // 500 ms in short steps, so that Shutdown does not wait for a whole period.
    for (uint32_t waited = 0; waited < kQvHeartbeatPeriodMs && !pool->stopRequested_; waited += 20) SleepMs(20);
  }
}

void* PoolManagerMain(void* arg) {
  QvSharedPool* pool = static_cast<QvSharedPool*>(arg);
  QvPoolBody* b = pool->body_;
  bool found = false;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (Load32(&b->users[i].pid) == pool->ownPid_) {
      found = true;
      break;
    }
  }
  if (!found) {
    QvLogError("Velto Shared Pool: Too many shared pool users, aborting.");
    Abort();
  }
  QvSetSystemThreadName("QvPoolManager");

  // The heartbeat thread is the process's termination watcher (when it can be made one: the
  // heartbeat runs either way).
  const bool terminated = QvRunTerminationWatcher(&HeartbeatLoop, pool);
  Started().Reset();
  if (terminated) {
    // The process is being terminated: leave every table, flush the body, then let the request
    // take its earlier course.
    pool->RemoveUser(0);
    QvShmSync(pool->body_, kQvPoolBodySize);
    QvPassTerminationOn();
  }
  return nullptr;
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------
uint32_t QvShmProcessId() {
  uint32_t pid = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
  if (pid == 0) {
    pid = QvProcessId();
    __atomic_store_n(&g_pid, pid, __ATOMIC_RELAXED);
  }
  return pid;
}

uint32_t QvShmThreadId() {
  if (t_tid == 0 || t_tidGeneration != g_forkGeneration) {
    t_tid = QvCurrentThreadId();
    t_tidGeneration = g_forkGeneration;
  }
  return t_tid;
}

uint64_t QvShmNowNs() {
  if (g_clock) return g_clock();
  return QvRealtimeNs();
}

bool QvShmHeartbeatAlive(uint64_t heartbeatNs, uint64_t nowNs) {
  const int64_t age = static_cast<int64_t>(nowNs - heartbeatNs);
  if (age < 0) return false;
  return static_cast<uint64_t>(age) / 1000000u <= kQvAliveMs;
}

bool QvShmTaskExists(uint32_t pidOrTid) {
  if (pidOrTid == 0) return false;
  return QvProcessAlive(pidOrTid);
}

void QvSharedPoolSetNameForTesting(const char* name) {
  const char* n = name ? name : kQvSharedPoolName;
  snprintf(g_poolName, sizeof g_poolName, "%s", n);
}
const char* QvSharedPoolName() { return g_poolName; }
void QvSharedPoolSetClockForTesting(uint64_t (*now)()) { g_clock = now; }
void QvSharedPoolSetOpenWaitForTesting(uint32_t ms) { g_openWaitMs = ms; }

// ---- QvSharedPool -------------------------------------------------------------------------
QvSharedPool* QvSharedPool::Peek() { return __atomic_load_n(&g_pool, __ATOMIC_ACQUIRE); }

QvSharedPool* QvSharedPool::GetInstance() {
  QvSharedPool* p = Peek();
  if (p) return p;
  g_createLock.Lock();
  p = Peek();
  if (!p) {
    // Lives as long as the process: never from a run heap.
    p = static_cast<QvSharedPool*>(calloc(1, sizeof(QvSharedPool)));
    if (!p) {
      g_createLock.Unlock();
      return nullptr;
    }
    p->registered_ = true;
    p->ownUserSlot_ = kQvPoolUsers;
    p->ownPid_ = QvShmProcessId();
    p->cachedThreadId_ = GetThreadId();
    g_createdHere = true;
    Map(p);
    __atomic_store_n(&g_pool, p, __ATOMIC_RELEASE);
    // A table full of dead entries must not turn a newcomer away: sweep first.
    p->SweepDeadUsers();
    if (!p->RegisterUser(0)) {
      p->SweepDeadUsers();
      p->RegisterUser(0);
    }
    Started().Reset();
    if (QvThreadStart(&p->heartbeatThread_, &PoolManagerMain, p)) {
      p->heartbeatRunning_ = true;
      for (int i = 0; i < 40 && Started().Wait(50) != 1; ++i) {
      }
    }
    p->SweepDeadUsers();
  }
  g_createLock.Unlock();
  return p;
}

uint32_t QvSharedPool::GetThreadId() {
  uint32_t tid = __atomic_load_n(&g_processTid, __ATOMIC_RELAXED);
  if (tid == 0) {
    tid = QvShmThreadId();
    __atomic_store_n(&g_processTid, tid, __ATOMIC_RELAXED);
  }
  return tid;
}

void QvSharedPool::Lock() {
  QvPoolBody* b = body_;
  const uint32_t me = GetThreadId();
  for (uint32_t i = 0; i < 1000; ++i) {
    if (Cas32(&b->lockSpin, 0, 1)) {
      Store32(&b->lockOwnerPid, ownPid_);
      Store32(&b->lockOwnerThread, me);
      return;
    }
    SleepMs(1);
  }
  const uint32_t ownerPid = Load32(&b->lockOwnerPid);
  const uint32_t ownerThread = Load32(&b->lockOwnerThread);
  // Probed through the owner's thread id where that is the kernel's, else through its process.
  const bool ownerAlive = kQvThreadIdsAreKernelIds ? ownerThread != 0 && QvShmTaskExists(ownerThread)
                                                   : ownerPid != 0 && QvShmTaskExists(ownerPid);
  if (ownerAlive) {
    QvLogError("Velto Shared Pool: Pool locked by PID %d (thread %d) being take over by PID %d (thread %d)",
               static_cast<int>(ownerPid), static_cast<int>(ownerThread), static_cast<int>(ownPid_),
               static_cast<int>(me));
  }
  Store32(&b->lockOwnerPid, ownPid_);
  Store32(&b->lockOwnerThread, me);
  Store32(&b->lockSpin, 1u);
}

void QvSharedPool::Unlock() {
  QvPoolBody* b = body_;
  const uint32_t ownerThread = Load32(&b->lockOwnerThread);
  const uint32_t ownerPid = Load32(&b->lockOwnerPid);
  // The owner is told by its process and its thread: where thread ids are per-process counters
  // (macOS), thread 1 of another process has this thread's id.
  if (ownerThread != 0 && (ownerPid != ownPid_ || ownerThread != GetThreadId())) {
    QvLogError("Velto Shared Pool: Forcing unlock of pool locked by PID %d (thread %d)\n", static_cast<int>(ownerPid),
               static_cast<int>(ownerThread));
  }
  Store32(&b->lockSpin, 0u);
}

QvUserSlot* QvSharedPool::RegisterUser(uint32_t pid) {
  if (pid == 0) {
    pid = QvShmProcessId();
    ownPid_ = pid;
  }
  RemoveUser(pid);
  QvPoolBody* b = body_;
  QvUserSlot* result = nullptr;
  Lock();
  uint32_t index = kQvPoolUsers;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (Load32(&b->users[i].pid) == 0) {
      index = i;
      break;
    }
  }
  if (index < kQvPoolUsers) {
    QvUserSlot& u = b->users[index];
    Store64(&u.heartbeat, QvShmNowNs());
    Store32(&u.type, 0u);
    Store32(&u.pid, pid);
    Add32(&b->numUsers, 1u);
    result = &u;
  }
  if (pid == ownPid_) ownUserSlot_ = index;
  Unlock();
  return result;
}

void QvSharedPool::RemoveUserLocked(uint32_t pid) {
  if (pid == 0) pid = ownPid_;
  QvPoolBody* b = body_;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    QvUserSlot& u = b->users[i];
    if (Load32(&u.pid) != pid) continue;
    // A process leaves every table (its type may have changed while it ran).
    RemoveAccessServer(pid);
    RemoveDecoders(pid);
    Store32(&u.type, 0u);
    Store32(&u.pid, 0u);
    Store64(&u.heartbeat, QvShmNowNs());
    Sub32(&b->numUsers, 1u);
    if (pid == ownPid_ && i == ownUserSlot_) ownUserSlot_ = kQvPoolUsers;
    return;
  }
}

void QvSharedPool::RemoveUser(uint32_t pid) {
  Lock();
  RemoveUserLocked(pid);
  Unlock();
}

bool QvSharedPool::SetUserType(uint32_t type) {
  QvPoolBody* b = body_;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (Load32(&b->users[i].pid) == ownPid_) {
      Store32(&b->users[i].type, type);
      return true;
    }
  }
  return false;
}

QvAccessServerSlot* QvSharedPool::RegisterAccessServer(const char* name, uint32_t version) {
  if (!name || strnlen(name, kQvNameSize) >= kQvNameSize) return nullptr;
  QvPoolBody* b = body_;
  QvAccessServerSlot* result = nullptr;
  Lock();
  SetUserType(QvUSER_ACCESS_SERVER);
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
    QvAccessServerSlot& a = b->accessServers[i];
    const uint32_t pid = Load32(&a.pid);
    if (pid != 0 && IsProcessAliveLocked(pid)) continue;
    if (pid != 0) Sub32(&b->numAccessServers, 1u);  // replacing a dead server's entry
    memset(a.name, 0, sizeof a.name);
    memcpy(a.name, name, strlen(name));
    a.version = version;
    Store32(&a.spin, 0u);
    Store64(&a.heartbeat, QvShmNowNs());
    Store32(&a.pid, ownPid_);
    Add32(&b->numAccessServers, 1u);
    Add32(&b->accessServerChanges, 1u);
    result = &a;
    break;
  }
  Unlock();
  return result;
}

void QvSharedPool::RemoveAccessServer(uint32_t pid) {
  QvPoolBody* b = body_;
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
    QvAccessServerSlot& a = b->accessServers[i];
    if (Load32(&a.pid) != pid) continue;
    Store32(&a.pid, 0u);
    memset(a.name, 0, sizeof a.name);
    a.version = 0;
    Store32(&a.spin, 0u);
    Store64(&a.heartbeat, QvShmNowNs());
    Sub32(&b->numAccessServers, 1u);
    Add32(&b->accessServerChanges, 1u);
    return;
  }
}

void QvSharedPool::RemoveAccessServerByName(const char* name) {
  if (!name) return;
  QvPoolBody* b = body_;
  Lock();
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
    QvAccessServerSlot& a = b->accessServers[i];
    if (Load32(&a.pid) == 0 || strncmp(a.name, name, kQvNameSize) != 0) continue;
    Store32(&a.pid, 0u);
    memset(a.name, 0, sizeof a.name);
    a.version = 0;
    Store32(&a.spin, 0u);
    Store64(&a.heartbeat, QvShmNowNs());
    Sub32(&b->numAccessServers, 1u);
    Add32(&b->accessServerChanges, 1u);
    break;
  }
  Unlock();
}

QvDecoderSlot* QvSharedPool::AddDecoder(uint32_t version) {
  QvPoolBody* b = body_;
  QvDecoderSlot* result = nullptr;
  const uint64_t now = QvShmNowNs();
  Lock();
  SetUserType(QvUSER_DECODER);
  for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
    QvDecoderSlot& d = b->decoders[i];
    const uint32_t pid = Load32(&d.pid);
    if (pid != 0 && QvShmHeartbeatAlive(ReadGuarded(&d.spin, &d.heartbeat), now)) continue;
    if (pid != 0) Sub32(&b->numDecoders, 1u);  // replacing a stale entry
    d.threadId = QvShmThreadId();
    d.version = version;
    Store64(&d.heartbeat, now);
    Store32(&d.spin, 0u);
    Store32(&d.pid, ownPid_);
    Add32(&b->numDecoders, 1u);
    result = &d;
    break;
  }
  Unlock();
  return result;
}

void QvSharedPool::RemoveDecoder(uint32_t pid, uint32_t threadId) {
  QvPoolBody* b = body_;
  Lock();
  for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
    QvDecoderSlot& d = b->decoders[i];
    if (Load32(&d.pid) != pid || d.threadId != threadId) continue;
    memset(&d, 0, sizeof d);
    Sub32(&b->numDecoders, 1u);
  }
  Unlock();
}

void QvSharedPool::RemoveDecoders(uint32_t pid) {
  QvPoolBody* b = body_;
  for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
    QvDecoderSlot& d = b->decoders[i];
    if (Load32(&d.pid) != pid) continue;
    memset(&d, 0, sizeof d);
    Sub32(&b->numDecoders, 1u);
  }
}

bool QvSharedPool::IsProcessAliveLocked(uint32_t pid) {
  if (pid == 0) return false;
  QvPoolBody* b = body_;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (Load32(&b->users[i].pid) == pid) return QvShmHeartbeatAlive(Load64(&b->users[i].heartbeat), QvShmNowNs());
  }
  return false;
}

bool QvSharedPool::IsProcessAlive(uint32_t pid) {
  Lock();
  const bool alive = IsProcessAliveLocked(pid);
  Unlock();
  return alive;
}

void QvSharedPool::SweepDeadUsers() {
  QvPoolBody* b = body_;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (i == ownUserSlot_) continue;
    const uint32_t pid = Load32(&b->users[i].pid);
    if (pid == 0 || pid == ownPid_) continue;
    Lock();
    if (Load32(&b->users[i].pid) == pid && !IsProcessAliveLocked(pid)) RemoveUserLocked(pid);
    Unlock();
  }
}

bool QvSharedPool::RegisterThread() {
  const uint32_t tid = QvShmThreadId();
  bool ok = false;
  g_createLock.Lock();
  for (uint32_t i = 0; i < 32; ++i)
    if (registeredThreads_[i] == tid) ok = true;
  for (uint32_t i = 0; i < 32 && !ok; ++i) {
    if (registeredThreads_[i] == 0) {
      registeredThreads_[i] = tid;
      ++registeredThreadCount_;
      ok = true;
    }
  }
  g_createLock.Unlock();
  return ok;
}

void QvSharedPool::UnregisterThread() {
  const uint32_t tid = QvShmThreadId();
  g_createLock.Lock();
  for (uint32_t i = 0; i < 32; ++i) {
    if (registeredThreads_[i] == tid) {
      registeredThreads_[i] = 0;
      --registeredThreadCount_;
    }
  }
  g_createLock.Unlock();
}

bool QvSharedPool::FirstAccessServerFeed(char* name, uint32_t nameSize) {
  if (!name || nameSize == 0) return false;
  name[0] = 0;
  QvPoolBody* b = body_;
  Lock();
  QvAccessServerSlot& a = b->accessServers[0];
  const uint32_t pid = Load32(&a.pid);
  bool ok = false;
  if (pid != 0 && IsProcessAliveLocked(pid)) {
    const size_t n = strnlen(a.name, kQvNameSize);
    if (n < kQvNameSize && n < nameSize) {
      memcpy(name, a.name, n);
      name[n] = 0;
      ok = true;
    }
  }
  Unlock();
  return ok;
}

void QvSharedPool::Shutdown() {
  g_createLock.Lock();
  QvSharedPool* pool = Peek();
  if (!pool || !g_createdHere) {
    g_createLock.Unlock();
    return;
  }
  pool->UnregisterThread();
  if (pool->registeredThreadCount_ != 0) {
    g_createLock.Unlock();
    return;
  }
  g_createdHere = false;
  if (pool->body_) {
    pool->SweepDeadUsers();
    if (!pool->stopRequested_) {
      pool->stopRequested_ = true;
      if (pool->heartbeatRunning_) {
        QvThreadJoin(pool->heartbeatThread_);
        pool->heartbeatRunning_ = false;
      }
    }
    pool->RemoveUser(pool->ownPid_);
  }
  __atomic_store_n(&g_pool, nullptr, __ATOMIC_RELEASE);
  if (pool->base_) {
    QvVmProtect(pool->base_, pool->pageSize_, QvVmAccess::kReadWrite);
    QvShmUnmap(pool->base_, pool->pageSize_ + kQvPoolBodySize);
  }
  free(pool);
  g_createLock.Unlock();
}

void QvSharedPool::Dump(FILE* s) {
  QvPoolBody* b = body_;
  const uint64_t now = QvShmNowNs();
  fprintf(s, "Velto SharedPool dump:\n");
  fprintf(s, "  Number of Users: %u\n", Load32(&b->numUsers));
  fprintf(s, "  Number of Access Servers: %u\n", Load32(&b->numAccessServers));
  fprintf(s, "  Pool Lock:  (Last Thread = %u Last User PID = %u)%s\n", Load32(&b->lockOwnerThread),
          Load32(&b->lockOwnerPid), Load32(&b->lockSpin) == 1 ? "LOCKED" : "UNLOCKED");
  fprintf(s, "\n");

  fprintf(s, "  Users: \n");
  uint32_t listed = 0;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    QvUserSlot& u = b->users[i];
    const uint32_t pid = Load32(&u.pid);
    if (pid == 0) continue;
    ++listed;
    const uint64_t hb = Load64(&u.heartbeat);
    fprintf(s, "      %u: Type = %s PID = %u MS Since Update = %u%s\n", i, UserTypeText(u.type), pid, AgeMs(hb, now),
            QvShmHeartbeatAlive(hb, now) ? " - ALIVE" : " - DEAD");
  }
  if (Load32(&b->numUsers) < listed) fprintf(s, "**** Number of users not equal to variable numUsers ****\n");
  fprintf(s, "\n");

  fprintf(s, "  Access Servers: \n");
  listed = 0;
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
    QvAccessServerSlot& a = b->accessServers[i];
    const uint32_t pid = Load32(&a.pid);
    if (pid == 0) continue;
    ++listed;
    const uint64_t hb = Load64(&a.heartbeat);
    fprintf(s, "      %u: Name = %.63s PID = %u Version = %u.%u.%u MS Since Update = %u%s\n", i, a.name, pid,
            QvVersionMajor(a.version), QvVersionMinor(a.version), QvVersionBuild(a.version), AgeMs(hb, now),
            QvShmHeartbeatAlive(hb, now) ? " - ALIVE" : " - DEAD");
  }
  if (Load32(&b->numAccessServers) < listed)
    fprintf(s, "***** Number of Access servers not equal to variable numAccessServers ****\n");
  fprintf(s, "\n");

  fprintf(s, "  Decocders: \n");
  listed = 0;
  for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
    QvDecoderSlot& d = b->decoders[i];
    const uint32_t pid = Load32(&d.pid);
    if (pid == 0) continue;
    ++listed;
    const uint64_t hb = Load64(&d.heartbeat);
    fprintf(s, "      %u: PID = %u Thread ID = %u Version = %u.%u.%u MS Since Update = %u%s\n", i, pid, d.threadId,
            QvVersionMajor(d.version), QvVersionMinor(d.version), QvVersionBuild(d.version), AgeMs(hb, now),
            QvShmHeartbeatAlive(hb, now) ? " - ALIVE" : " - DEAD");
  }
  if (Load32(&b->numDecoders) < listed) fprintf(s, "***** Number of Decoders not equal to variable numDecoders ****\n");
  fprintf(s, "\n");

  fprintf(s, "  Shared Events:\n");
  for (uint32_t i = 0; i < kQvPoolEventSlots; ++i)
    if (b->eventSlots[i].name[0] != 0) QvEventSlotDump(s, &b->eventSlots[i]);
  fprintf(s, "  Shared Mutexes:\n");
  for (uint32_t i = 0; i < kQvPoolMutexSlots; ++i)
    if (b->mutexSlots[i].name[0] != 0) QvMutexSlotDump(s, &b->mutexSlots[i]);
}
