#include "decoder/shared/QvSharedPool.h"

#include <cerrno>
#include <cstddef>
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
void (*g_stageHook)(const char* stage) = nullptr;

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
// A registry entry's heartbeat and the beat of its owner words, together under the entry's spin.
void WriteBeatGuarded(uint32_t* spin, uint64_t* heartbeat, uint64_t* ownerBeat, uint64_t v) {
  SpinAcquire(spin);
  Store64(ownerBeat, v);
  Store64(heartbeat, v);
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

// The reason of the last failure to bring the pool up, short enough for a status text (under the
// creation lock); the log line says it in full.
char g_reason[48] = "";

// A newcomer that found the user table full (under the creation lock): what it saw of each entry
// that only its heartbeat could judge, the first time it found the table full; and the wait that
// the last failed attempt leaves its caller (QvSharedPoolJoinWaitMs).
struct FirstLook {
  uint32_t pid;
  uint64_t incarnation;
  uint64_t heartbeat;
};
FirstLook g_firstLook[kQvPoolUsers];
bool g_fullLooked = false;
uint32_t g_joinWaitMs = 0;
// Added to the time an entry takes to age, so that the next attempt finds it aged.
constexpr uint32_t kJoinMarginMs = 50;
// The shortest wait before another attempt (an entry just seen gone, or a slot just freed).
constexpr uint32_t kJoinRetryMs = 20;

uint32_t JoinWaitMs(QvSharedPool* p);

const char* ShortReason(int error, const char* otherwise) {
  switch (error) {
    case ENOSPC:
    case ENOMEM:
      return "no room in shared memory";
    case EACCES:
    case EPERM:
      return "no permission";
    default:
      return otherwise;
  }
}

void Fail(const char* text, const char* name, int error, const char* reason) {
  snprintf(g_reason, sizeof g_reason, "%s", ShortReason(error, reason));
  QvLogError(text, name, error != 0 ? strerror(error) : reason);
}

// How long an unfinished pool object must have stood still (no creator holding its creation lock,
// no change of its size for this long, or seen unfinished by this process for this long) before
// it is taken for one whose creator died or failed, and is initialised again.
uint32_t SettleMs() { return g_openWaitMs / 2 < 1000 ? g_openWaitMs / 2 : 1000; }

// The mapped object of one attempt.
struct Mapping {
  QvShmObject fd;
  uint8_t* base = nullptr;
  uint64_t size = 0;
  void Unmap() {
    if (base) QvShmUnmap(base, size);
    base = nullptr;
  }
  void Close() {
    Unmap();
    QvShmClose(&fd);
  }
};

bool Finished(const Mapping& m, uint32_t pageSize) {
  if (!m.base) return false;
  const QvVersion* page0 = reinterpret_cast<const QvVersion*>(m.base);
  const QvPoolBody* body = reinterpret_cast<const QvPoolBody*>(m.base + pageSize);
  return Load32(&page0->PackedVersion) != 0 && Load32(&body->ready) != 0;
}

// The right to initialise the pool object. At most one process holds it at a time, and whoever
// takes it checks, holding it, that the object is still unfinished before it writes a byte: so the
// object is initialised exactly once, however long any process stalls anywhere (a creator
// stopped between creating the object and taking the right finds it finished by another process
// and leaves it alone). Where the system has a creation lock on the object (an advisory lock,
// released by the system when its holder ends), that lock is the right. Where it has none
// (macOS), the right is the body's `initialiser` word: the holder's process id, set from 0 by
// compare-and-swap and cleared when the holder is done; it is taken over only from a process that
// no longer exists, never by time (a stopped or descheduled holder still exists).
enum class Right : uint32_t { kNone, kLock, kClaim };

uint32_t* InitialiserWord(const Mapping& m, uint32_t pageSize) {
  return &reinterpret_cast<QvPoolBody*>(m.base + pageSize)->initialiser;
}

// Takes the right if it is free. *busy: a live process holds it. Without a creation lock, the claim word needs the object mapped.
Right TakeRight(const Mapping& m, uint32_t pageSize, bool* busy) {
  *busy = false;
  switch (QvShmTryLock(m.fd)) {
    case QvShmLockResult::kLocked:
      return Right::kLock;
    case QvShmLockResult::kBusy:
      *busy = true;
      return Right::kNone;
    case QvShmLockResult::kUnsupported:
      break;
  }
  if (!m.base) return Right::kNone;
  uint32_t* word = InitialiserWord(m, pageSize);
  const uint32_t me = QvShmProcessId();
  const uint32_t holder = Load32(word);
  // A holder with this process's id is an earlier process that had it: this one never keeps the
  // word after Map.
  if (holder != 0 && holder != me && QvShmTaskExists(holder)) {
    *busy = true;
    return Right::kNone;
  }
  if (Cas32(word, holder, me)) return Right::kClaim;
  *busy = true;
  return Right::kNone;
}

void GiveBackRight(const Mapping& m, uint32_t pageSize, Right right) {
  if (right == Right::kLock) QvShmUnlock(m.fd);
  if (right == Right::kClaim) Store32(InitialiserWord(m, pageSize), 0u);
}

// Gives the object mapSize bytes (all reserved), or finds it that large already: false (failed,
// logged) otherwise.
bool SizeObject(const Mapping& m, uint64_t mapSize, const char* name) {
  uint64_t size = 0;
  if (QvShmGrow(m.fd, mapSize) || (QvShmSize(m.fd, &size) && size >= mapSize)) return true;
  Fail("Velto Shared Pool: Error setting file size on %s (%s)", name, errno, "cannot be sized");
  return false;
}

// Holding the right, on an unfinished object: sizes it (reserving its pages) when it is short,
// maps it, zeroes the body (nothing a process that stopped short left is trusted; a claim word
// that is the right stays), stamps the version page and initialises the body. `repair`: another
// process created the object (logged).
bool Initialise(QvSharedPool* pool, Mapping& m, uint64_t mapSize, Right right, bool repair, const char* name) {
  if (!m.base) {
    if (!SizeObject(m, mapSize, name)) return false;
    m.base = static_cast<uint8_t*>(QvShmMap(m.fd, mapSize));
    if (!m.base) {
      Fail("Velto Shared Pool: Error mapping file %s (%s)", name, errno, "cannot be mapped");
      return false;
    }
    m.size = mapSize;
  }
  QvPoolBody* body = reinterpret_cast<QvPoolBody*>(m.base + pool->pageSize_);
  if (g_stageHook) g_stageHook("initialising");
  if (repair) QvLogError("Velto Shared Pool: %s was left unfinished by its creator: initialising it again", name);
  Store32(&body->ready, 0u);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(body);
  const size_t claimAt = offsetof(QvPoolBody, initialiser);
  const size_t claimEnd = claimAt + sizeof body->initialiser;
  memset(bytes + sizeof body->ready, 0, claimAt - sizeof body->ready);
  if (right != Right::kClaim) Store32(&body->initialiser, 0u);
  memset(bytes + claimEnd, 0, kQvPoolBodySize - claimEnd);
  StampVersionPage(reinterpret_cast<QvVersion*>(m.base), g_QvSharedPoolVersion);
  pool->body_ = body;
  InitializePool(pool);
  return true;
}

// Maps the pool object, creating it or initialising it again when its creator left it unfinished.
// False (the reason logged and kept for QvSharedPoolError) when it cannot be created, sized,
// opened or mapped, is older than this unit, or another process holds it unfinished for too long.
bool Map(QvSharedPool* pool) {
  const char* name = g_poolName;
  pool->pageSize_ = static_cast<uint32_t>(QvVmVersionPageSize());
  const uint32_t pageSize = pool->pageSize_;
  const uint64_t mapSize = pageSize + kQvPoolBodySize;
  g_reason[0] = 0;

  for (int attempt = 0;; ++attempt) {
    Mapping m;
    const QvShmCreated c = QvShmCreate(&m.fd, name, mapSize, QvShmAccess::kGroup);
    if (c == QvShmCreated::kSizeFailed) {
      const int e = errno;
      // Nothing was initialised in it: the next process creates it afresh.
      QvShmRemove(name);
      Fail("Velto Shared Pool: Error setting file size on %s (%s)", name, e, "cannot be sized");
      return false;
    }
    const bool created = c == QvShmCreated::kCreated;
    if (created) {
      if (g_stageHook) g_stageHook("created");
    } else if (c != QvShmCreated::kExists || !QvShmOpen(&m.fd, name, QvShmAccess::kGroup)) {
      // Removed between the two calls: try again (a few times).
      if (c == QvShmCreated::kExists && errno == ENOENT && attempt < 5) continue;
      Fail("Velto Shared Pool: Error opening/creating shared memory file %s (%s)", name, errno, "cannot be opened");
      return false;
    }
    const uint64_t start = MonotonicMs();
    bool retry = false;
    for (;;) {
      uint64_t size = 0;
      if (!m.base && QvShmSize(m.fd, &size) && size >= mapSize) {
        // Pages a foreign creator sized without reserving them are reserved here: a lack of room
        // is an error now, not a fault on a later write.
        if (!created && !QvShmReserve(m.fd, mapSize)) {
          Fail("Velto Shared Pool: Error mapping file %s (%s)", name, errno, "cannot be mapped");
          m.Close();
          return false;
        }
        m.base = static_cast<uint8_t*>(QvShmMap(m.fd, mapSize));
        if (!m.base) {
          Fail("Velto Shared Pool: Error mapping file %s (%s)", name, errno, "cannot be mapped");
          m.Close();
          return false;
        }
        m.size = mapSize;
      }
      if (Finished(m, pageSize)) break;
      const uint64_t waited = MonotonicMs() - start;
      uint64_t age = 0;
      // The creator tries for the right at once. An opener waits until the object has stood still
      // for a while: a creator of another program may be at work on it without taking the right.
      const bool settled = created || waited >= SettleMs() || (QvShmChangeAgeMs(m.fd, &age) && age >= SettleMs());
      if (settled) {
        bool busy = false;
        const Right right = TakeRight(m, pageSize, &busy);
        if (right != Right::kNone) {
          bool ok = true;
          if (Finished(m, pageSize)) {
            // Another process initialised it meanwhile: it stays as it is.
          } else if (!QvShmIsNamed(m.fd, name)) {
            retry = true;  // removed (a creator that could not size it): start again
          } else {
            ok = Initialise(pool, m, mapSize, right, !created, name);
          }
          GiveBackRight(m, pageSize, right);
          if (!ok) {
            m.Close();
            return false;
          }
          if (retry) break;
          continue;
        }
        if (!busy && !m.base) {
          // No creation lock, and the object is short (its creator stopped before sizing it): size
          // it, so that the claim word can be taken. Only the size is set here.
          if (!SizeObject(m, mapSize, name)) {
            m.Close();
            return false;
          }
          continue;
        }
      }
      if (waited > g_openWaitMs) {
        // A live process holds it unfinished.
        Fail("Velto Shared Pool: Error opening/creating shared memory file %s (%s)", name, 0,
             "creator has not finished it");
        m.Close();
        return false;
      }
      SleepMs(1);
    }
    if (retry) {
      m.Close();
      if (attempt < 5) continue;
      Fail("Velto Shared Pool: Error opening/creating shared memory file %s (%s)", name, 0, "it keeps being removed");
      return false;
    }

    memcpy(&pool->fileVersion_, m.base, sizeof(QvVersion));
    if (pool->fileVersion_.PackedVersion < g_QvSharedPoolVersion.PackedVersion) {
      char fileText[64], unitText[64];
      VersionRecordText(&pool->fileVersion_, fileText, sizeof fileText, false);
      VersionRecordText(&g_QvSharedPoolVersion, unitText, sizeof unitText, false);
      snprintf(g_reason, sizeof g_reason, "older version");
      QvLogError("Velto Shared Pool: Error mapping shared pool file %s with version %s. Requires version %s", name,
                 fileText, unitText);
      m.Close();
      return false;
    }
    QvVmProtect(m.base, pool->pageSize_, QvVmAccess::kNone);
    QvShmClose(&m.fd);
    pool->base_ = m.base;
    pool->body_ = reinterpret_cast<QvPoolBody*>(m.base + pool->pageSize_);
    return true;
  }
}

// ---- a newcomer at a full user table ---------------------------------------------------------
// How long the newcomer may wait for room (0: none will come). An entry whose process this process
// sees running holds its slot; one it sees gone is swept at the next attempt. An entry it cannot
// judge but by its heartbeat (another pid namespace, a pid-only entry) holds its slot once its
// heartbeat has been refreshed since the first look; until then it is waited out: its heartbeat
// ages in at most the liveness window, and the next attempt's sweep removes it.
uint32_t JoinWaitMs(QvSharedPool* p) {
  QvPoolBody* b = p->body_;
  const uint64_t now = QvShmNowNs();
  const bool looked = g_fullLooked;
  g_fullLooked = true;
  uint64_t latest = 0;  // when the last entry waited for has aged (heartbeat clock)
  bool wait = false, again = false;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    FirstLook& f = g_firstLook[i];
    const uint32_t pid = Load32(&b->users[i].pid);
    if (pid == 0) {
      f = FirstLook{};
      again = true;  // freed meanwhile
      continue;
    }
    const QvEntryOwner o = p->UserOwner(i);
    const uint64_t beat = Load64(&b->users[i].heartbeat);
    if (o.known) {
      const QvProcessProbe seen = QvProbeProcess(o.id);
      if (seen == QvProcessProbe::kSame) continue;
      if (seen == QvProcessProbe::kGone) {
        again = true;
        continue;
      }
    }
    const uint64_t incarnation = o.known ? o.id.incarnation : 0;
    if (!looked || f.pid != pid || f.incarnation != incarnation) {
      f = FirstLook{pid, incarnation, beat};
    } else if (beat != f.heartbeat) {
      continue;  // refreshed since the first look: a live user
    }
    if (!QvShmHeartbeatAlive(beat, now)) {
      again = true;  // aged already
      continue;
    }
    const uint64_t aged = beat + (uint64_t(kQvAliveMs) + 1) * 1000000u;
    if (aged > latest) latest = aged;
    wait = true;
  }
  if (wait) return static_cast<uint32_t>((latest > now ? latest - now : 0) / 1000000u) + kJoinMarginMs;
  if (again) return kJoinRetryMs;
  g_fullLooked = false;  // live users hold the table: a later newcomer looks afresh
  return 0;
}

// ---- heartbeat thread ---------------------------------------------------------------------
bool JoinAgain(QvSharedPool* pool);

void HeartbeatBeat(QvSharedPool* pool) {
  QvPoolBody* b = pool->body_;
  const QvEntryOwner self = QvSelfOwner();
  uint32_t slot = pool->ownUserSlot_;
  if (__atomic_load_n(&pool->outOfTables_, __ATOMIC_ACQUIRE) || slot >= kQvPoolUsers ||
      !QvSameOwner(pool->UserOwner(slot), self)) {
    // Back after a termination leave (the process goes on running), swept as dead by someone else
    // (a long stall), or the slot went to another process: join the tables again, with what the
    // process still runs.
    if (!JoinAgain(pool)) return;
    slot = pool->ownUserSlot_;
    if (slot >= kQvPoolUsers) return;
  }
  const uint64_t now = QvShmNowNs();
  // The owner words' beat first: a heartbeat far ahead of it marks words nobody keeps.
  Store64(&b->userOwners[slot].beat, now);
  Store64(&b->users[slot].heartbeat, now);
  Started().Signal();
  const uint32_t type = Load32(&b->users[slot].type);
  if (type == QvUSER_DECODER) {
    for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
      QvDecoderSlot& d = b->decoders[i];
      if (Load32(&d.pid) != pool->ownPid_ || !QvSameOwner(pool->DecoderOwner(i), self)) continue;
      if (!ThreadExists(pool->ownPid_, Load32(&d.threadId))) continue;
      WriteBeatGuarded(&d.spin, &d.heartbeat, &d.owner.beat, now);
    }
  } else if (type == QvUSER_ACCESS_SERVER) {
    for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
      QvAccessServerSlot& a = b->accessServers[i];
      if (Load32(&a.pid) != pool->ownPid_ || !QvSameOwner(pool->AccessServerOwner(i), self)) continue;
      WriteBeatGuarded(&a.spin, &a.heartbeat, &a.owner.beat, now);
    }
  }
}

void HeartbeatLoop(void* context) {
  QvSharedPool* pool = static_cast<QvSharedPool*>(context);
  // Named once it watches for termination requests.
  QvSetSystemThreadName("QvPoolManager");
  // A termination request only ends the loop between beats (never inside one, which holds the
  // pool lock, slot spins and the started event's mutex at times).
  while (__atomic_load_n(&g_pool, __ATOMIC_ACQUIRE) == pool && !pool->stopRequested_ && !QvTerminationPending()) {
    HeartbeatBeat(pool);
    // 500 ms in short steps, so that Shutdown and a termination request do not wait a whole period.
    for (uint32_t waited = 0; waited < kQvHeartbeatPeriodMs && !pool->stopRequested_ && !QvTerminationPending();
         waited += 20)
      SleepMs(20);
  }
}

void (*g_leaveHook)() = nullptr;

// The process leaves every table: what it holds elsewhere (reader slots of tape caches) goes
// first, while it still counts as alive; from then on it registers nothing in the tables (what it
// registers is only kept in its memory) until it joins them again; the body is flushed.
void LeaveTables(QvSharedPool* pool) {
  // First: a registration from now on is only kept (one made just before is removed below).
  __atomic_store_n(&pool->outOfTables_, true, __ATOMIC_RELEASE);
  if (void (*hook)() = __atomic_load_n(&g_leaveHook, __ATOMIC_ACQUIRE)) hook();
  pool->Lock();
  pool->RemoveUserLocked(0);
  pool->Unlock();
  QvShmSync(pool->body_, kQvPoolBodySize);
}

// The process is being terminated: it leaves the tables before the request takes its earlier
// course (the host's action). A process that goes on running joins them again at the heartbeat
// thread's next beat.
void LeaveOnTermination(void* context) {
  QvSharedPool* pool = static_cast<QvSharedPool*>(context);
  __atomic_store_n(&pool->terminationPassedOn_, true, __ATOMIC_RELEASE);
  LeaveTables(pool);
}

// Whether the heartbeat thread is still wanted (the pool is this one and no Shutdown stops it).
bool HeartbeatWanted(void* context) {
  QvSharedPool* pool = static_cast<QvSharedPool*>(context);
  return __atomic_load_n(&g_pool, __ATOMIC_ACQUIRE) == pool && !pool->stopRequested_;
}

void* PoolManagerMain(void* arg) {
  QvSharedPool* pool = static_cast<QvSharedPool*>(arg);
  // The heartbeat thread is the process's termination watcher (when it can be made one: the
  // heartbeat runs either way), for as long as the process runs: a process that goes on running
  // after its own SIGTERM handler has had a request is watched again and beats again.
  QvRunTerminationWatcher(&HeartbeatLoop, &LeaveOnTermination, pool, &HeartbeatWanted);
  Started().Reset();
  return nullptr;
}

// Stops and joins the heartbeat thread (the creation lock held).
void StopHeartbeat(QvSharedPool* pool) {
  if (pool->stopRequested_) return;
  pool->stopRequested_ = true;
  if (pool->heartbeatRunning_) {
    QvThreadJoin(pool->heartbeatThread_);
    pool->heartbeatRunning_ = false;
  }
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------
void QvSharedPoolSetLeaveHook(void (*hook)()) { __atomic_store_n(&g_leaveHook, hook, __ATOMIC_RELEASE); }

bool QvSharedPoolOutOfTables() {
  const QvSharedPool* pool = QvSharedPool::Peek();
  return pool && __atomic_load_n(&pool->outOfTables_, __ATOMIC_ACQUIRE);
}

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

QvEntryOwner QvSelfOwner() {
  const QvProcessIdentity& id = QvSelfIdentity();
  return QvEntryOwner{id.pid, true, id};
}

bool QvSameOwner(const QvEntryOwner& a, const QvEntryOwner& b) {
  if (a.known != b.known) return false;
  if (a.known) return QvSameProcess(a.id, b.id);
  return a.pid != 0 && a.pid == b.pid;
}

QvEntryOwner QvReadOwnerWords(const QvOwnerWords& words, uint32_t entryPid, uint64_t entryHeartbeat) {
  QvEntryOwner o{entryPid, false, {}};
  if (entryPid == 0) return o;
  QvProcessIdentity id;
  id.incarnation = Load64(&words.id.incarnation);
  id.pid = Load32(&words.id.pid);
  id.pidNs = Load32(&words.id.pidNs);
  id.clockNs = Load32(&words.id.clockNs);
  id.reserved = Load32(&words.id.reserved);
  id.start = Load64(&words.id.start);
  if (id.incarnation == 0 || id.pid != entryPid) return o;
  // Words of an entry that someone who does not write them refreshes (it took the slot over
  // after our process was removed by a process that does not clear them either).
  const uint64_t beat = Load64(&words.beat);
  if (entryHeartbeat > beat && (entryHeartbeat - beat) / 1000000u > kQvAliveMs) return o;
  o.known = true;
  o.id = id;
  return o;
}

void QvWriteOwnerWords(QvOwnerWords* words, const QvProcessIdentity& id, uint64_t beat) {
  Store64(&words->id.incarnation, 0);
  Store32(&words->id.pid, id.pid);
  Store32(&words->id.pidNs, id.pidNs);
  Store32(&words->id.clockNs, id.clockNs);
  Store32(&words->id.reserved, 0u);
  Store64(&words->id.start, id.start);
  Store64(&words->beat, beat);
  Store64(&words->id.incarnation, id.incarnation);
}

void QvClearOwnerWords(QvOwnerWords* words) {
  Store64(&words->id.incarnation, 0);
  Store32(&words->id.pid, 0u);
  Store32(&words->id.pidNs, 0u);
  Store32(&words->id.clockNs, 0u);
  Store32(&words->id.reserved, 0u);
  Store64(&words->id.start, 0);
  Store64(&words->beat, 0);
}

void QvSharedPoolSetNameForTesting(const char* name) {
  const char* n = name ? name : kQvSharedPoolName;
  snprintf(g_poolName, sizeof g_poolName, "%s", n);
}
const char* QvSharedPoolName() { return g_poolName; }
void QvSharedPoolSetClockForTesting(uint64_t (*now)()) { g_clock = now; }
void QvSharedPoolSetOpenWaitForTesting(uint32_t ms) { g_openWaitMs = ms; }
void QvSharedPoolSetStageHookForTesting(void (*hook)(const char* stage)) { g_stageHook = hook; }
const char* QvSharedPoolError() { return g_reason; }
uint32_t QvSharedPoolJoinWaitMs() {
  g_createLock.Lock();
  const uint32_t ms = g_joinWaitMs;
  g_createLock.Unlock();
  return ms;
}

// ---- QvSharedPool -------------------------------------------------------------------------
QvSharedPool* QvSharedPool::Peek() { return __atomic_load_n(&g_pool, __ATOMIC_ACQUIRE); }

QvSharedPool* QvSharedPool::GetInstance() {
  QvSharedPool* p = Peek();
  if (p) return p;
  g_createLock.Lock();
  p = Peek();
  if (!p) {
    g_joinWaitMs = 0;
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
    if (!Map(p)) {
      // No pool for this process (the reason is logged): its users report the error; a later
      // call tries again.
      free(p);
      g_createLock.Unlock();
      return nullptr;
    }
    // A table full of dead entries must not turn a newcomer away: sweep first.
    p->SweepDeadUsers();
    if (!p->RegisterUser(0)) {
      p->SweepDeadUsers();
      if (!p->RegisterUser(0)) {
        snprintf(g_reason, sizeof g_reason, "too many users");
        // Entries that only their heartbeat can judge may be of processes that have just ended:
        // the caller may wait them out. Refused for good (logged) only when live users hold it.
        g_joinWaitMs = JoinWaitMs(p);
        if (g_joinWaitMs == 0) QvLogError("Velto Shared Pool: Too many shared pool users");
        QvVmProtect(p->base_, p->pageSize_, QvVmAccess::kReadWrite);
        QvShmUnmap(p->base_, p->pageSize_ + kQvPoolBodySize);
        free(p);
        g_createLock.Unlock();
        return nullptr;
      }
    }
    g_createdHere = true;
    g_fullLooked = false;
    __atomic_store_n(&g_pool, p, __ATOMIC_RELEASE);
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

// ---- the registry: entries are told apart by their owners ------------------------------------
// An entry belongs to the process whose identity its owner words hold; an entry without them
// (written by a process that knows nothing of identities) belongs to its process id alone. Two
// processes of one pid number (pid namespaces, reused ids) are never taken for one another: an
// entry is found, refreshed, typed and removed by its owner, never by the first slot of a pid.

QvEntryOwner QvSharedPool::UserOwner(uint32_t i) const {
  const QvPoolBody* b = body_;
  if (i >= kQvPoolUsers) return QvEntryOwner{0, false, {}};
  const uint32_t pid = Load32(&b->users[i].pid);
  return QvReadOwnerWords(b->userOwners[i], pid, Load64(&b->users[i].heartbeat));
}

QvEntryOwner QvSharedPool::AccessServerOwner(uint32_t i) const {
  QvPoolBody* b = body_;
  if (i >= kQvPoolAccessServers) return QvEntryOwner{0, false, {}};
  QvAccessServerSlot& a = b->accessServers[i];
  const uint32_t pid = Load32(&a.pid);
  if (pid == 0) return QvEntryOwner{0, false, {}};
  return QvReadOwnerWords(a.owner, pid, ReadGuarded(&a.spin, &a.heartbeat));
}

QvEntryOwner QvSharedPool::DecoderOwner(uint32_t i) const {
  QvPoolBody* b = body_;
  if (i >= kQvPoolDecoders) return QvEntryOwner{0, false, {}};
  QvDecoderSlot& d = b->decoders[i];
  const uint32_t pid = Load32(&d.pid);
  if (pid == 0) return QvEntryOwner{0, false, {}};
  return QvReadOwnerWords(d.owner, pid, ReadGuarded(&d.spin, &d.heartbeat));
}

namespace {

// The user slot of an owner (the first pid-only slot of its pid for a pid-only owner), or -1.
int FindUserLocked(const QvSharedPool* pool, const QvEntryOwner& owner) {
  for (uint32_t i = 0; i < kQvPoolUsers; ++i)
    if (QvSameOwner(pool->UserOwner(i), owner)) return static_cast<int>(i);
  return -1;
}

// This process's own user slot, or -1.
int OwnUserLocked(const QvSharedPool* pool) {
  const QvEntryOwner self = QvSelfOwner();
  const uint32_t own = pool->ownUserSlot_;
  if (own < kQvPoolUsers && QvSameOwner(pool->UserOwner(own), self)) return static_cast<int>(own);
  return FindUserLocked(pool, self);
}

bool UserHeartbeatFresh(const QvPoolBody* b, uint32_t i) {
  return QvShmHeartbeatAlive(Load64(&b->users[i].heartbeat), QvShmNowNs());
}

void ClearAccessServer(QvPoolBody* b, QvAccessServerSlot& a) {
  Store32(&a.pid, 0u);
  memset(a.name, 0, sizeof a.name);
  a.version = 0;
  QvClearOwnerWords(&a.owner);
  Store32(&a.spin, 0u);
  Store64(&a.heartbeat, QvShmNowNs());
  Sub32(&b->numAccessServers, 1u);
  Add32(&b->accessServerChanges, 1u);
}

// Removes every decoder entry of the owner (the pool lock held).
void RemoveDecodersOfLocked(QvSharedPool* pool, const QvEntryOwner& owner) {
  QvPoolBody* b = pool->body_;
  for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
    QvDecoderSlot& d = b->decoders[i];
    if (Load32(&d.pid) == 0 || !QvSameOwner(pool->DecoderOwner(i), owner)) continue;
    memset(&d, 0, sizeof d);
    Sub32(&b->numDecoders, 1u);
  }
}

// Removes every access-server and decoder entry of the owner (the pool lock held).
void RemoveEntriesOfLocked(QvSharedPool* pool, const QvEntryOwner& owner) {
  QvPoolBody* b = pool->body_;
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i)
    if (Load32(&b->accessServers[i].pid) != 0 && QvSameOwner(pool->AccessServerOwner(i), owner))
      ClearAccessServer(b, b->accessServers[i]);
  RemoveDecodersOfLocked(pool, owner);
}

// Removes user slot i with its access-server and decoder entries (the pool lock held).
void RemoveUserSlotLocked(QvSharedPool* pool, uint32_t i) {
  QvPoolBody* b = pool->body_;
  QvUserSlot& u = b->users[i];
  if (Load32(&u.pid) == 0) return;
  // A process leaves every table (its type may have changed while it ran).
  RemoveEntriesOfLocked(pool, pool->UserOwner(i));
  Store32(&u.type, 0u);
  Store32(&u.pid, 0u);
  QvClearOwnerWords(&b->userOwners[i]);
  Store64(&u.heartbeat, QvShmNowNs());
  Sub32(&b->numUsers, 1u);
  if (i == pool->ownUserSlot_) pool->ownUserSlot_ = kQvPoolUsers;
}

// The owner a pid argument names: this process for 0 or its own pid, else the pid-only owner.
QvEntryOwner OwnerOfPid(const QvSharedPool* pool, uint32_t pid) {
  if (pid == 0 || pid == pool->ownPid_) return QvSelfOwner();
  return QvEntryOwner{pid, false, {}};
}

// ---- what this process runs, kept in its own memory (the pool lock held) -----------------------
void KeepOwnDecoder(QvSharedPool* pool, uint32_t threadId, uint32_t version) {
  if (pool->ownDecoderCount_ < kQvPoolDecoders) pool->ownDecoders_[pool->ownDecoderCount_++] = {threadId, version};
}
void ForgetOwnDecoders(QvSharedPool* pool, uint32_t threadId) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < pool->ownDecoderCount_; ++i)
    if (pool->ownDecoders_[i].threadId != threadId) pool->ownDecoders_[n++] = pool->ownDecoders_[i];
  pool->ownDecoderCount_ = n;
}
void KeepOwnAccessServer(QvSharedPool* pool, const char* name, uint32_t version) {
  if (pool->ownAccessServerCount_ >= kQvPoolAccessServers) return;
  QvSharedPool::OwnAccessServer& a = pool->ownAccessServers_[pool->ownAccessServerCount_++];
  memset(a.name, 0, sizeof a.name);
  memcpy(a.name, name, strnlen(name, kQvNameSize - 1));
  a.version = version;
}
// The first kept entry of that name (an entry of ours removed from the table).
void ForgetOwnAccessServer(QvSharedPool* pool, const char* name) {
  for (uint32_t i = 0; i < pool->ownAccessServerCount_; ++i) {
    if (strncmp(pool->ownAccessServers_[i].name, name, kQvNameSize) != 0) continue;
    for (uint32_t j = i + 1; j < pool->ownAccessServerCount_; ++j) pool->ownAccessServers_[j - 1] = pool->ownAccessServers_[j];
    --pool->ownAccessServerCount_;
    return;
  }
}

// Takes an access-server slot for this process (the pool lock held).
QvAccessServerSlot* AddAccessServerLocked(QvSharedPool* pool, const char* name, uint32_t version) {
  QvPoolBody* b = pool->body_;
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
    QvAccessServerSlot& a = b->accessServers[i];
    const uint32_t pid = Load32(&a.pid);
    if (pid != 0 && pool->IsOwnerAliveLocked(pool->AccessServerOwner(i))) continue;
    if (pid != 0) Sub32(&b->numAccessServers, 1u);  // replacing a dead server's entry
    Store32(&a.pid, 0u);
    memset(a.name, 0, sizeof a.name);
    memcpy(a.name, name, strnlen(name, kQvNameSize - 1));
    a.version = version;
    const uint64_t now = QvShmNowNs();
    QvWriteOwnerWords(&a.owner, QvSelfIdentity(), now);
    Store32(&a.spin, 0u);
    Store64(&a.heartbeat, now);
    Store32(&a.pid, pool->ownPid_);
    Add32(&b->numAccessServers, 1u);
    Add32(&b->accessServerChanges, 1u);
    return &a;
  }
  return nullptr;
}

// Takes a decoder slot for thread threadId of this process (the pool lock held).
QvDecoderSlot* AddDecoderLocked(QvSharedPool* pool, uint32_t threadId, uint32_t version) {
  QvPoolBody* b = pool->body_;
  const uint64_t now = QvShmNowNs();
  for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
    QvDecoderSlot& d = b->decoders[i];
    const uint32_t pid = Load32(&d.pid);
    if (pid != 0 && QvShmHeartbeatAlive(ReadGuarded(&d.spin, &d.heartbeat), now)) continue;
    if (pid != 0) Sub32(&b->numDecoders, 1u);  // replacing a stale entry
    Store32(&d.pid, 0u);
    d.threadId = threadId;
    d.version = version;
    QvWriteOwnerWords(&d.owner, QvSelfIdentity(), now);
    Store64(&d.heartbeat, now);
    Store32(&d.spin, 0u);
    Store32(&d.pid, pool->ownPid_);
    Add32(&b->numDecoders, 1u);
    return &d;
  }
  return nullptr;
}

// Brings this process back into the tables: its user entry with its identity, then the entries of
// what it still runs (decoders whose threads still exist, the feeds it serves) and its user type.
// Entries of it that are there without its user entry go first, so that each comes back once.
// False when the user table has no room (the next beat tries again).
bool JoinAgain(QvSharedPool* pool) {
  if (!pool->RegisterUser(0)) {
    pool->SweepDeadUsers();
    if (!pool->RegisterUser(0)) return false;
  }
  pool->Lock();
  RemoveEntriesOfLocked(pool, QvSelfOwner());
  for (uint32_t i = 0; i < pool->ownAccessServerCount_; ++i)
    AddAccessServerLocked(pool, pool->ownAccessServers_[i].name, pool->ownAccessServers_[i].version);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < pool->ownDecoderCount_; ++i) {
    const QvSharedPool::OwnDecoder d = pool->ownDecoders_[i];
    if (!ThreadExists(pool->ownPid_, d.threadId)) continue;  // ended without removing its entry
    AddDecoderLocked(pool, d.threadId, d.version);
    pool->ownDecoders_[kept++] = d;
  }
  pool->ownDecoderCount_ = kept;
  if (pool->ownType_ != 0) pool->SetUserType(pool->ownType_);
  __atomic_store_n(&pool->outOfTables_, false, __ATOMIC_RELEASE);
  pool->Unlock();
  return true;
}

}  // namespace

QvUserSlot* QvSharedPool::RegisterUser(uint32_t pid) {
  if (pid == 0) {
    pid = QvShmProcessId();
    ownPid_ = pid;
  }
  const bool own = pid == ownPid_;
  const QvEntryOwner self = QvSelfOwner();
  QvPoolBody* b = body_;
  QvUserSlot* result = nullptr;
  Lock();
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (Load32(&b->users[i].pid) == 0) continue;
    const QvEntryOwner o = UserOwner(i);
    // Our own earlier entry (registered again after a sweep), and entries of earlier processes
    // that had our id in our pid namespace: they are gone, we hold that id now. Entries of other
    // namespaces and pid-only entries of our number stay (their own heartbeats decide).
    const bool stale = own ? o.known && (QvSameOwner(o, self) ||
                                         (o.id.pid == self.id.pid && self.id.pidNs != 0 && o.id.pidNs == self.id.pidNs))
                           : QvSameOwner(o, QvEntryOwner{pid, false, {}});
    if (stale) RemoveUserSlotLocked(this, i);
  }
  uint32_t index = kQvPoolUsers;
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (Load32(&b->users[i].pid) == 0) {
      index = i;
      break;
    }
  }
  if (index < kQvPoolUsers) {
    QvUserSlot& u = b->users[index];
    const uint64_t now = QvShmNowNs();
    if (own)
      QvWriteOwnerWords(&b->userOwners[index], self.id, now);
    else
      QvClearOwnerWords(&b->userOwners[index]);
    Store64(&u.heartbeat, now);
    Store32(&u.type, 0u);
    Store32(&u.pid, pid);
    Add32(&b->numUsers, 1u);
    result = &u;
  }
  if (own) ownUserSlot_ = index;
  Unlock();
  return result;
}

void QvSharedPool::RemoveUserLocked(uint32_t pid) {
  const QvEntryOwner owner = OwnerOfPid(this, pid);
  const int i = owner.known ? OwnUserLocked(this) : FindUserLocked(this, owner);
  if (i >= 0) RemoveUserSlotLocked(this, static_cast<uint32_t>(i));
  if (owner.known) ownUserSlot_ = kQvPoolUsers;
}

void QvSharedPool::RemoveUser(uint32_t pid) {
  Lock();
  RemoveUserLocked(pid);
  Unlock();
}

bool QvSharedPool::SetUserType(uint32_t type) {
  const int i = OwnUserLocked(this);
  if (i < 0) return false;
  Store32(&body_->users[i].type, type);
  return true;
}

QvAccessServerSlot* QvSharedPool::RegisterAccessServer(const char* name, uint32_t version) {
  if (!name || strnlen(name, kQvNameSize) >= kQvNameSize) return nullptr;
  QvAccessServerSlot* result = nullptr;
  Lock();
  // Out of the tables (a termination leave): nothing is registered, the caller may try again.
  if (!__atomic_load_n(&outOfTables_, __ATOMIC_ACQUIRE)) {
    SetUserType(QvUSER_ACCESS_SERVER);
    ownType_ = QvUSER_ACCESS_SERVER;
    result = AddAccessServerLocked(this, name, version);
    if (result) KeepOwnAccessServer(this, name, version);
  }
  Unlock();
  return result;
}

void QvSharedPool::RemoveAccessServer(uint32_t pid) {
  const QvEntryOwner owner = OwnerOfPid(this, pid);
  QvPoolBody* b = body_;
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
    if (Load32(&b->accessServers[i].pid) == 0 || !QvSameOwner(AccessServerOwner(i), owner)) continue;
    if (owner.known) ForgetOwnAccessServer(this, b->accessServers[i].name);
    ClearAccessServer(b, b->accessServers[i]);
    return;
  }
}

void QvSharedPool::RemoveAccessServerByName(const char* name) {
  if (!name) return;
  QvPoolBody* b = body_;
  const QvEntryOwner self = QvSelfOwner();
  Lock();
  for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
    QvAccessServerSlot& a = b->accessServers[i];
    if (Load32(&a.pid) == 0 || strncmp(a.name, name, kQvNameSize) != 0) continue;
    if (QvSameOwner(AccessServerOwner(i), self)) ForgetOwnAccessServer(this, a.name);
    ClearAccessServer(b, a);
    break;
  }
  Unlock();
}

QvDecoderSlot* QvSharedPool::AddDecoder(uint32_t version) {
  const uint32_t threadId = QvShmThreadId();
  QvDecoderSlot* result = nullptr;
  Lock();
  // Kept while the thread runs: it comes back with the process when it joins the tables again.
  KeepOwnDecoder(this, threadId, version);
  ownType_ = QvUSER_DECODER;
  // Out of the tables (a termination leave): only kept, until the process joins them again.
  if (!__atomic_load_n(&outOfTables_, __ATOMIC_ACQUIRE)) {
    SetUserType(QvUSER_DECODER);
    result = AddDecoderLocked(this, threadId, version);
  }
  Unlock();
  return result;
}

void QvSharedPool::RemoveDecoder(uint32_t pid, uint32_t threadId) {
  const QvEntryOwner owner = OwnerOfPid(this, pid);
  QvPoolBody* b = body_;
  Lock();
  if (owner.known) ForgetOwnDecoders(this, threadId);
  for (uint32_t i = 0; i < kQvPoolDecoders; ++i) {
    QvDecoderSlot& d = b->decoders[i];
    if (Load32(&d.pid) == 0 || d.threadId != threadId || !QvSameOwner(DecoderOwner(i), owner)) continue;
    memset(&d, 0, sizeof d);
    Sub32(&b->numDecoders, 1u);
  }
  Unlock();
}

void QvSharedPool::RemoveDecoders(uint32_t pid) { RemoveDecodersOfLocked(this, OwnerOfPid(this, pid)); }

namespace {

// Whether the user entry of the owner (by its identity, or a pid-only entry of its pid) keeps a
// fresh heartbeat (the pool lock held).
bool OwnerBeatsLocked(QvSharedPool* pool, const QvEntryOwner& owner) {
  if (owner.pid == 0) return false;
  const int i = FindUserLocked(pool, owner);
  return i >= 0 && UserHeartbeatFresh(pool->body_, static_cast<uint32_t>(i));
}

// What this process sees of a recorded process (and with tid, not 0, that thread of it): kUnknown
// leaves it to the heartbeat. Needs no pool lock.
QvProcessProbe SeeProcess(const QvProcessIdentity& id, uint32_t tid) {
  if (id.pid == 0 || id.incarnation == 0) return QvProcessProbe::kGone;
  if (tid == 0 && QvSameProcess(id, QvSelfIdentity())) return QvProcessProbe::kSame;
  return QvProbeThread(id, tid);
}

}  // namespace

bool QvSharedPool::IsProcessAliveLocked(uint32_t pid) { return OwnerBeatsLocked(this, QvEntryOwner{pid, false, {}}); }

bool QvSharedPool::IsProcessAlive(uint32_t pid) { return IsHeartbeatFresh(QvEntryOwner{pid, false, {}}); }

bool QvSharedPool::IsIdentityAliveLocked(const QvProcessIdentity& id) {
  const QvProcessProbe seen = SeeProcess(id, 0);
  if (seen != QvProcessProbe::kUnknown) return seen == QvProcessProbe::kSame;
  return OwnerBeatsLocked(this, QvEntryOwner{id.pid, true, id});
}

bool QvSharedPool::IsIdentityAlive(const QvProcessIdentity& id) {
  // /proc is read before the lock is taken: other processes wait on it.
  const QvProcessProbe seen = SeeProcess(id, 0);
  if (seen != QvProcessProbe::kUnknown) return seen == QvProcessProbe::kSame;
  return IsHeartbeatFresh(QvEntryOwner{id.pid, true, id});
}

bool QvSharedPool::IsOwnerAliveLocked(const QvEntryOwner& owner) {
  return owner.known ? IsIdentityAliveLocked(owner.id) : IsProcessAliveLocked(owner.pid);
}

bool QvSharedPool::IsOwnerAlive(const QvEntryOwner& owner) {
  return owner.known ? IsIdentityAlive(owner.id) : IsProcessAlive(owner.pid);
}

bool QvSharedPool::IsHeartbeatFresh(const QvEntryOwner& owner) {
  Lock();
  const bool fresh = OwnerBeatsLocked(this, owner);
  Unlock();
  return fresh;
}

bool QvOwnerAlive(const QvEntryOwner& owner, uint32_t tid) {
  if (owner.known) {
    // What this process can see needs no pool (and no pool lock).
    const QvProcessProbe seen = SeeProcess(owner.id, tid);
    if (seen != QvProcessProbe::kUnknown) return seen == QvProcessProbe::kSame;
  }
  QvSharedPool* pool = QvSharedPool::Peek();
  return !pool || pool->IsHeartbeatFresh(owner);
}

void QvSharedPool::SweepDeadUsers() {
  QvPoolBody* b = body_;
  const QvEntryOwner self = QvSelfOwner();
  for (uint32_t i = 0; i < kQvPoolUsers; ++i) {
    if (i == ownUserSlot_ || Load32(&b->users[i].pid) == 0) continue;
    // What this process sees of the entry's process is looked up before the lock is taken.
    const QvEntryOwner o = UserOwner(i);
    if (o.pid == 0 || QvSameOwner(o, self)) continue;
    const QvProcessProbe seen = o.known ? QvProbeProcess(o.id) : QvProcessProbe::kUnknown;
    if (seen == QvProcessProbe::kSame || (seen == QvProcessProbe::kUnknown && UserHeartbeatFresh(b, i))) continue;
    Lock();
    // Still that entry, and (unless its process is certainly gone) still not refreshed.
    if (QvSameOwner(UserOwner(i), o) && (seen == QvProcessProbe::kGone || !UserHeartbeatFresh(b, i)))
      RemoveUserSlotLocked(this, i);
    Unlock();
  }
}

bool QvSharedPool::FindUserIdentity(uint64_t incarnation, QvProcessIdentity* id) {
  if (incarnation == 0) return false;
  bool found = false;
  Lock();
  for (uint32_t i = 0; i < kQvPoolUsers && !found; ++i) {
    if (Load32(&body_->users[i].pid) == 0) continue;
    const QvEntryOwner o = UserOwner(i);
    if (!o.known || o.id.incarnation != incarnation) continue;
    *id = o.id;
    found = true;
  }
  Unlock();
  return found;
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
  // The first live server in the table: a killed server's entry stays in its slot until a new
  // server takes it over, and a restarted feed often registers in the slot after it (the dead
  // entry of another pid namespace still looks alive for a moment); the dead one is no server.
  bool ok = false;
  for (uint32_t i = 0; i < kQvPoolAccessServers && !ok; ++i) {
    QvAccessServerSlot& a = b->accessServers[i];
    if (Load32(&a.pid) == 0 || !IsOwnerAliveLocked(AccessServerOwner(i))) continue;
    const size_t n = strnlen(a.name, kQvNameSize);
    if (n > 0 && n < kQvNameSize && n < nameSize) {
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
    // Other threads still run live tapes and keep the pool. A process that was asked to terminate
    // (its own handler had the request) and now exits leaves the tables for good, whatever those
    // threads still do: its heartbeat thread stops (it would bring the process back) and its
    // reader slots are given back; the mapping stays for those threads.
    if (__atomic_load_n(&pool->terminationPassedOn_, __ATOMIC_ACQUIRE) && pool->body_) {
      StopHeartbeat(pool);
      LeaveTables(pool);
    }
    g_createLock.Unlock();
    return;
  }
  g_createdHere = false;
  if (pool->body_) {
    pool->SweepDeadUsers();
    StopHeartbeat(pool);
    pool->RemoveUser(pool->ownPid_);
  }
  __atomic_store_n(&g_pool, nullptr, __ATOMIC_RELEASE);
  // What this process held of the pool's named mutexes goes with the pool (the next pool, if
  // any, is another one).
  QvMutexForgetLocalHolds();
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
