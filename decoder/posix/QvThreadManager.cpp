/*
 * Manages the process's worker threads. Each thread is a heap record in one array, started and
 * stopped through two queues that a single management thread drains, and copied on request into a
 * fixed-size shared registry table guarded by a named mutex. A worker runs its function inside a
 * handler frame, and each failure the exception callbacks handle runs it again, up to its restart
 * limit. The manager's recursive mutex guards the array, the queues and each record's Busy,
 * Joinable and Removing fields. Busy pins a record, so RemoveThread does not free it while another
 * caller uses it.
 */
#include "decoder/posix/QvThreadManager.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/platform/QvLog.h"
#include "decoder/platform/QvThread.h"
#include "decoder/shared/QvSharedMutex.h"

namespace {

// Set once by the first Instance call. The destructor clears it only while it still points at that
// instance.
std::atomic<QvThreadManager*> g_instance{nullptr};
// Indices come from this process-wide counter and are never reused, so a removed record's index
// cannot find a later record.
std::atomic<int32_t> g_nextThreadIndex{0};

// The registry's named mutex: constructed closed and closed again at exit. While it is closed no
// registry operation locks.
struct RegistryMutex {
  QvMutex mutex;
  // At static destruction the mutex is closed only if it was opened meanwhile.
  ~RegistryMutex() {
    if (mutex.IsOpen()) QvMutex::Close(&mutex);
  }
} g_registryMutex;

// When a signal interrupts nanosleep, it writes the time left into ts, so the loop sleeps only the
// remainder. For example, 1500 ms becomes {1 s, 500000000 ns}.
void SleepMs(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Milliseconds on the monotonic clock, which changes to the wall clock do not move; used to
// measure waits.
int64_t MonotonicMs() {
  struct timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for an event without a time limit; false when it is closed.
bool WaitForever(QvLocalEvent& event) {
  // Waits in one-second slices: 1 means signalled, 0 means closed, and any other result waits
  // again.
  for (;;) {
    const int r = event.Wait(1000);
    if (r == 1) return true;
    if (r == 0) return false;
  }
}

// Appends to a ring buffer, doubling its storage from 16 when it is full. Old items are copied in
// queue order starting at head, so head becomes 0. For example, capacity 16 with head 5 puts old
// slot 5 at 0 and old slot 4 at 15. If allocation fails, the queue is left unchanged and false is
// returned.
template <class Queue, class T>
bool Push(Queue& q, T value) {
  if (q.count == q.capacity) {
    const uint32_t capacity = q.capacity ? q.capacity * 2 : 16;
    T* items = static_cast<T*>(std::malloc(sizeof(T) * capacity));
    if (items == nullptr) return false;
    for (uint32_t i = 0; i < q.count; ++i) items[i] = q.items[(q.head + i) % q.capacity];
    std::free(q.items);
    q.items = items;
    q.head = 0;
    q.capacity = capacity;
  }
  q.items[(q.head + q.count) % q.capacity] = value;
  ++q.count;
  return true;
}

// Takes the oldest item first. An empty queue returns false before the modulo, whose capacity may
// still be 0.
template <class Queue, class T>
bool Pop(Queue& q, T* value) {
  if (q.count == 0) return false;
  *value = q.items[q.head];
  q.head = (q.head + 1) % q.capacity;
  --q.count;
  return true;
}

// Little-endian order regardless of the host, so the registry rows have one layout for every
// reader.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Row addresses start after the header. Check the row number with ValidRow first.
uint8_t* RowAt(void* registry, int32_t row) {
  return static_cast<uint8_t*>(registry) + kQvRegistryHeadSize + uint32_t(row) * kQvRegistryRowSize;
}

bool ValidRow(int32_t row) { return row >= 0 && row < int32_t(kQvRegistryRows); }

// How long a registry operation waits for the registry's mutex before it leaves the registry as
// it is.
constexpr uint32_t kRegistryWaitMs = 2000;

// While the mutex is closed nothing locks (ok); an open mutex that a live holder keeps for
// kRegistryWaitMs is not had, and the operation changes nothing (not ok).
struct RegistryLock {
  bool held;
  bool ok;
  // held is true only when the mutex is open and was locked within kRegistryWaitMs. ok is false
  // only when the mutex is open but was not had.
  RegistryLock()
      : held(g_registryMutex.mutex.IsOpen() && g_registryMutex.mutex.Lock(kRegistryWaitMs)),
        ok(held || !g_registryMutex.mutex.IsOpen()) {}
  ~RegistryLock() {
    if (held) g_registryMutex.mutex.Unlock();
  }
};

// Row layout: index at 0, tid 4, status 8, Ready 12 (kind 1 only), restart count 16, restart limit
// 20 (0 while stopping), CpuShare's bits 24 to 31, Started 32, kind 33, in-use marker 34, name 36
// to 55.
void FillRow(uint8_t* row, const QvThreadRecord* r) {
  const bool stopping = r->Stopping.load() != 0;
  PutLE32(row + 0, static_cast<uint32_t>(r->Index));
  PutLE32(row + 4, static_cast<uint32_t>(r->Tid));
  PutLE32(row + 8, r->Status.load());
  PutLE32(row + 12, r->Kind == 1 ? r->Ready.load() : 0u);
  PutLE32(row + 16, r->RestartCount.load());
  PutLE32(row + 20, stopping ? 0u : r->MaxRestarts);
  uint64_t share = 0;
  // The double's bit pattern is stored as two little-endian words, low word first.
  std::memcpy(&share, &r->CpuShare, sizeof share);
  PutLE32(row + 24, static_cast<uint32_t>(share));
  PutLE32(row + 28, static_cast<uint32_t>(share >> 32));
  row[32] = r->Started.load();
  row[33] = r->Kind;
  row[34] = 1;
  row[35] = 0;
  std::memset(row + 36, 0, 20);
  // At most 19 name bytes go into the 20 zeroed ones, so byte 55 always ends the name.
  for (uint32_t i = 0; i < 19 && i < kQvThreadRecordNameSize - 1 && r->Name[i] != '\0'; ++i)
    row[36 + i] = static_cast<uint8_t>(r->Name[i]);
}

// Returns the record's row if it already has one. Otherwise it takes the first row whose byte 34
// is zero and fills it, or returns -1 when every row is in use. The caller holds the registry
// lock, or the mutex is closed.
int32_t AddRowLocked(void* registry, QvThreadRecord* r) {
  if (ValidRow(r->RegistryRow)) return r->RegistryRow;
  for (int32_t n = 0; n < int32_t(kQvRegistryRows); ++n) {
    uint8_t* row = RowAt(registry, n);
    if (row[34] != 0) continue;
    FillRow(row, r);
    r->RegistryRow = n;
    return n;
  }
  return -1;
}

}  // namespace

// The manager's internals, shared by the operations of this unit.
struct QvThreadManagerInternal {
  // Does nothing until the constructor sets locking_, which happens after mutex_ is initialised.
  // Because the mutex is recursive, a thread that holds it may take it again.
  static void Lock(QvThreadManager* m) {
    if (m->locking_) pthread_mutex_lock(&m->mutex_);
  }
  static void Unlock(QvThreadManager* m) {
    if (m->locking_) pthread_mutex_unlock(&m->mutex_);
  }

  // Linear search by Index. The result is an array position, which moves when RemoveThread shifts
  // the array, so it is only used under the lock.
  static int32_t Find(QvThreadManager* m, int32_t index) {
    for (uint32_t i = 0; i < m->recordCount_; ++i)
      if (m->records_[i]->Index == index) return int32_t(i);
    return -1;
  }
  static QvThreadRecord* Record(QvThreadManager* m, int32_t index) {
    const int32_t at = Find(m, index);
    return at < 0 ? nullptr : m->records_[at];
  }

  // Only a record that is not started is queued. A duplicate entry does no harm, because
  // LaunchThread checks Started again. The wake is sent after unlocking, even when nothing was
  // queued.
  static void QueueStart(QvThreadManager* m, int32_t index) {
    Lock(m);
    QvThreadRecord* r = Record(m, index);
    if (r && !r->Started.load()) Push(m->startQueue_, index);
    Unlock(m);
    m->wake_.Signal();
  }

  // Joins a thread that nobody else will join; the calling thread itself is detached instead.
  static void JoinThread(pthread_t t) {
    // A thread cannot join itself, so it is detached and its resources go when it ends.
    if (pthread_equal(t, pthread_self()))
      pthread_detach(t);
    else
      pthread_join(t, nullptr);
  }

  // Starts the record's thread unless it is started. A thread of an earlier start that ended
  // without being joined is joined first.
  static void LaunchThread(QvThreadManager* m, int32_t index) {
    // Loops because the mutex is released while an old thread is joined. The record is then looked
    // up again, since it may have been started, removed or marked Removing meanwhile.
    Lock(m);
    for (;;) {
      QvThreadRecord* r = Record(m, index);
      if (!r || r->Started.load() || r->Removing) break;
      if (r->Joinable) {
        r->Joinable = 0;
        const pthread_t old = r->Thread;
        Unlock(m);
        JoinThread(old);
        Lock(m);
        continue;
      }
      // The events are reset before the start, so a stop signalled for an earlier run does not end
      // this one at once.
      r->Stopping.store(0);
      r->StopEvent.Reset();
      r->DoneEvent.Reset();
      r->Started.store(1);
      // Counted from the launch, so that the management thread never ends between the launch
      // and the worker's first step.
      m->running_[r->Kind & 1].fetch_add(1);
      r->Running = 1;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      const int rc = pthread_create(&r->Thread, &attr, &WorkerMain, r);
      pthread_attr_destroy(&attr);
      if (rc == 0) {
        // Joinable marks a thread that someone still has to join. Each routine that joins clears
        // the flag under the lock first, so a thread is joined only once.
        r->Joinable = 1;
      } else {
        // Undoes the launch's counts, so the management thread is not kept open by a thread that
        // never ran.
        r->Started.store(0);
        r->Running = 0;
        m->running_[r->Kind & 1].fetch_sub(1);
        QvLogError("QvThreadManager: thread %s could not be started (%d)", r->Name, rc);
      }
      break;
    }
    Unlock(m);
  }

  // The record's start callback replaces the default instead of adding to it. With neither set,
  // the thread runs. A zero result refuses the run.
  static int StartCallbacks(QvThreadManager* m, QvThreadRecord* r) {
    if (r->StartCallback) return r->StartCallback(r, r->Contexts[QvTHREADCB_START]);
    if (m->DefaultStart) return m->DefaultStart(r, m->DefaultContexts[QvTHREADCB_START]);
    return 1;
  }
  // Unlike start and exception, both end callbacks run, the record's one first.
  static void EndCallbacks(QvThreadManager* m, QvThreadRecord* r) {
    if (r->EndCallback) r->EndCallback(r, r->Contexts[QvTHREADCB_END]);
    if (m->DefaultEnd) m->DefaultEnd(r, m->DefaultContexts[QvTHREADCB_END]);
  }
  static void StopCallbacks(QvThreadManager* m, QvThreadRecord* r) {
    if (r->StopCallback) r->StopCallback(r, r->Contexts[QvTHREADCB_STOP]);
    if (m->DefaultStop) m->DefaultStop(r, m->DefaultContexts[QvTHREADCB_STOP]);
  }
  // With neither callback set, a failure counts as handled (1), so the function runs again within
  // the restart limit.
  static int ExceptionHandled(QvThreadManager* m, QvThreadRecord* r, QvException_Signal* e) {
    if (r->ExceptionCallback) return r->ExceptionCallback(r, e, r->Contexts[QvTHREADCB_EXCEPTION]);
    if (m->DefaultException) return m->DefaultException(r, e, m->DefaultContexts[QvTHREADCB_EXCEPTION]);
    return 1;
  }

  // One run of the thread function inside a handler frame: 0 it returned, 1 it failed and the
  // exception callbacks handled it, 2 the failure was passed on and came back (the earlier
  // disposition of a signal returned).
  __attribute__((noinline)) static int RunOnce(QvThreadManager* m, QvExceptionHandler* h, QvThreadRecord* r) {
    // depth is the frame count before this call's frame, so every frame the function pushed can be
    // trimmed however it leaves.
    const uint32_t depth = QvExceptionHandler::FrameCount(h);
    sigjmp_buf jumpBuffer;
    // sigsetjmp returns 0 on the first pass and non-zero when a failure jumps back here. With 0 as
    // its second argument, no signal mask is saved.
    if (sigsetjmp(jumpBuffer, 0) == 0) {
      QvExceptionHandler::PushHandler(h, &jumpBuffer);
      try {
        r->Function(r, r->Argument);
      } catch (abi::__forced_unwind&) {
        QvExceptionHandler::TrimFrames(h, depth);
        throw;
      } catch (...) {
        // A C++ exception out of the thread function: the same decision; not handled, it
        // travels on.
        QvExceptionHandler::TrimFrames(h, depth);
        QvException_Signal e;
        std::snprintf(e.Description, sizeof e.Description, "C++ exception");
        if (ExceptionHandled(m, r, &e)) return 1;
        throw;
      }
      QvExceptionHandler::TrimFrames(h, depth);
      return 0;
    }
    // Landing: a decoder error or a caught signal reached the frame.
    QvExceptionHandler::TrimFrames(h, depth + 1);
    QvException_Signal e(QvExceptionHandler::Current(h));
    if (ExceptionHandled(m, r, &e)) {
      QvExceptionHandler::TrimFrames(h, depth);
      return 1;
    }
    QvExceptionHandler::PopAndReraise(h);
    QvExceptionHandler::TrimFrames(h, depth);
    return 2;
  }

  // Runs the function again for as long as each run ends handled. count is compared with
  // MaxRestarts, or with 0 once stopping, so a stopping thread is never restarted. For example,
  // MaxRestarts 3 allows at most four runs: the fourth handled failure makes count 4 and ends the
  // loop.
  static void RunGuarded(QvThreadManager* m, QvThreadRecord* r) {
    QvExceptionHandler* h = nullptr;
    try {
      h = QvExceptionHandler::GetThreadHandler();
    } catch (...) {
      QvLogError("QvThreadManager: thread %s has no handler record; its function does not run", r->Name);
      return;
    }
    for (;;) {
      if (RunOnce(m, h, r) != 1) return;
      const uint32_t count = r->RestartCount.fetch_add(1) + 1;
      const bool stopping = r->Stopping.load() || m->stopping_.load();
      if (count > (stopping ? 0u : r->MaxRestarts)) return;
    }
  }

  static void* WorkerMain(void* argument) {
    QvThreadRecord* r = static_cast<QvThreadRecord*>(argument);
    QvThreadManager* m = r->Manager;
    SetThreadName(r->Name);
    uint64_t id = 0;
    Lock(m);
    if (!Pop(m->freeIds_, &id)) id = ++m->nextId_ * 512;
    Unlock(m);
    r->Handle = static_cast<uint64_t>(pthread_self());
    r->Tid = static_cast<int32_t>(QvCurrentThreadId());
    r->Started.store(1);
    // The launcher holds the mutex while it creates the thread.
    Lock(m);
    // Taking and dropping the mutex at once only waits until the launcher has stored Thread and
    // set Joinable.
    Unlock(m);

    const bool run = StartCallbacks(m, r) != 0;
    if (run) {
      RunGuarded(m, r);
      // When the function returns on its own, the thread queues its own stop. The management
      // thread then signals StopEvent, runs the stop callbacks and joins this thread.
      if (!r->Stopping.load()) RequestThreadStop(r, false);
      // End callbacks run only after a stop has been signalled, whoever asked for it.
      WaitForever(r->StopEvent);
    }
    EndCallbacks(m, r);
    r->Started.store(0);
    Lock(m);
    Push(m->freeIds_, id);
    r->Running = 0;
    Unlock(m);
    // A refused start still hands the thread to the management thread to be joined.
    if (!run) QueueStop(m, r->Index);
    // The count drops before DoneEvent is signalled, so a waiter woken by it already sees this
    // thread uncounted. Once both counts reach 0 during shutdown, the management thread may end.
    m->running_[r->Kind & 1].fetch_sub(1);
    r->DoneEvent.Signal();
    m->wake_.Signal();
    SleepMs(200);
    return nullptr;
  }

  static void QueueStop(QvThreadManager* m, int32_t index) {
    Lock(m);
    Push(m->stopQueue_, index);
    Unlock(m);
    m->wake_.Signal();
  }

  // Stop-queue work: stop event, stop callbacks, join, and removal unless kept.
  static void ProcessStop(QvThreadManager* m, int32_t index) {
    // A record that is neither started nor joinable has already been stopped and joined. Busy pins
    // the record, and the mutex is released before the callbacks and the join: these may take
    // long, and the worker needs the mutex to finish.
    Lock(m);
    QvThreadRecord* r = Record(m, index);
    if (!r || (!r->Started.load() && !r->Joinable)) {
      Unlock(m);
      return;
    }
    const bool started = r->Started.load() != 0;
    ++r->Busy;
    const bool join = r->Joinable != 0;
    r->Joinable = 0;
    const pthread_t thread = r->Thread;
    Unlock(m);
    r->StopEvent.Signal();
    if (started) StopCallbacks(m, r);
    if (join) JoinThread(thread);
    Lock(m);
    --r->Busy;
    // Keep is read after the join. RemoveThread clears it when called from the thread itself, so
    // that the record is removed here.
    const bool keep = r->Keep.load() != 0;
    Unlock(m);
    if (!keep) RemoveThread(m, index);
  }

  static void* ManagerMain(void* argument) {
    QvThreadManager* m = static_cast<QvThreadManager*>(argument);
    SetThreadName("QvTreadMgr");
    SetLogThreadName("QvTreadMgr");
    // Signalled once, so the first wait returns at once and anything queued before this thread ran
    // is drained.
    m->wake_.Signal();
    for (;;) {
      // Ends only once stopping_ is set and no launched thread of either kind is left. Each round
      // waits up to 250 ms for wake_ and resets it before draining, so a wake sent during draining
      // makes the next wait return at once. Starts are drained before stops.
      if (m->stopping_.load() && m->running_[0].load() == 0 && m->running_[1].load() == 0) break;
      m->wake_.Wait(250);
      m->wake_.Reset();
      int32_t index = 0;
      for (;;) {
        Lock(m);
        const bool any = Pop(m->startQueue_, &index);
        Unlock(m);
        if (!any) break;
        LaunchThread(m, index);
      }
      for (;;) {
        Lock(m);
        const bool any = Pop(m->stopQueue_, &index);
        Unlock(m);
        if (!any) break;
        ProcessStop(m, index);
      }
    }
    SleepMs(500);
    // managerRunning_ goes to 0 only as the thread returns.
    m->managerRunning_.store(0);
    return nullptr;
  }

  static void FreeRecord(QvThreadRecord* r) {
    // Records are built by placement new in calloc'd memory, so the destructor is called
    // explicitly before free.
    r->~QvThreadRecord();
    std::free(r);
  }
};

using I = QvThreadManagerInternal;

// ---------------------------------------------------------------------------------------------

QvThreadManager* QvThreadManager::Instance() {
  // Built once, on first use. Only the call that moves g_instance from null registers the unload
  // hook.
  static QvThreadManager instance;
  QvThreadManager* expected = nullptr;
  // The library's unload hook shuts the process's manager down (QvPlatformUnload).
  if (g_instance.compare_exchange_strong(expected, &instance)) QvAtPlatformUnload(&QvThreadManagerShutdown);
  return &instance;
}

// Null before the first Instance call and after the destructor has run. It never creates a
// manager.
QvThreadManager* QvThreadManager::Existing() { return g_instance.load(std::memory_order_acquire); }

QvThreadManager::QvThreadManager()
    : ClockTicks(static_cast<uint32_t>(sysconf(_SC_CLK_TCK))),
      Processors(static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN))),
      PrevCpuTicks(0),
      CpuShare(0),
      PrevIdleTicks(0),
      Pid(static_cast<int32_t>(QvProcessId())),
      DefaultContexts{},
      DefaultStart(nullptr),
      DefaultEnd(nullptr),
      DefaultException(nullptr),
      DefaultStop(nullptr),
      running_{},
      stopping_(0),
      locking_(0),
      shutDown_(0),
      managerRunning_(0),
      nextId_(0),
      freeIds_{},
      startQueue_{},
      stopQueue_{},
      records_(nullptr),
      recordCount_(0),
      recordCapacity_(0),
      managerThread_(),
      managerJoinable_(0) {
  // sysconf returns -1 on failure, which the cast turns into 4294967295. Values that are too large
  // fall back to 100 ticks per second and 1 processor.
  if (ClockTicks == 0 || ClockTicks > 1000000) ClockTicks = 100;
  if (Processors == 0 || Processors > 65536) Processors = 1;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so a path that already holds the mutex may call a routine that locks it.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  wake_.Create(true, false);
  // Lock and Unlock act only from here on, once the mutex exists.
  locking_ = 1;
  // Set before the thread is created, so nobody sees 0 while it starts.
  managerRunning_.store(1);
  if (pthread_create(&managerThread_, nullptr, &I::ManagerMain, this) == 0) {
    managerJoinable_ = 1;
  } else {
    managerRunning_.store(0);
    QvLogError("QvThreadManager: the management thread could not be started");
  }
}

QvThreadManager::~QvThreadManager() {
  Shutdown();
  QvThreadManager* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  pthread_mutex_destroy(&mutex_);
}

void QvThreadManager::Shutdown() {
  // Only the first call does the work. Later calls, including the one from the destructor, return
  // here.
  if (shutDown_.exchange(1)) return;
  // Kind 1 threads are stopped through the management thread and kind 0 threads directly. Both
  // calls set stopping_, which lets the management thread end once no thread is counted.
  StopAllThreads(this, false);
  StopKind0Threads(this);
  wake_.Signal();
  bool managerGone = true;
  if (managerJoinable_) {
    managerJoinable_ = 0;
    if (pthread_equal(managerThread_, pthread_self())) {
      // The process is ending from a callback on the management thread: nothing more can be
      // joined or freed safely.
      pthread_detach(managerThread_);
      managerGone = false;
    } else {
      pthread_join(managerThread_, nullptr);
    }
  }
  if (!managerGone) return;
  // Threads that are left: launched but never handed to the management thread.
  I::Lock(this);
  for (;;) {
    // Each remaining thread is claimed under the lock and joined with the lock released. This is
    // done one at a time, because the array may change meanwhile.
    QvThreadRecord* left = nullptr;
    for (uint32_t i = 0; i < recordCount_ && !left; ++i)
      if (records_[i]->Joinable) left = records_[i];
    if (!left) break;
    left->Joinable = 0;
    left->Stopping.store(1);
    const pthread_t thread = left->Thread;
    I::Unlock(this);
    left->StopEvent.Signal();
    I::JoinThread(thread);
    I::Lock(this);
  }
  // Records are freed only after every join, so no worker is still using one.
  for (uint32_t i = 0; i < recordCount_; ++i) I::FreeRecord(records_[i]);
  std::free(records_);
  records_ = nullptr;
  recordCount_ = recordCapacity_ = 0;
  std::free(freeIds_.items);
  std::free(startQueue_.items);
  std::free(stopQueue_.items);
  freeIds_ = {};
  startQueue_ = {};
  stopQueue_ = {};
  I::Unlock(this);
  // wake_ is closed last, after the management thread and every worker have been joined.
  wake_.Close(true);
}

// kind & 1 maps any kind to counter 0 or 1.
uint32_t QvThreadManager::RunningCount(uint32_t kind) const { return running_[kind & 1].load(); }

uint32_t QvThreadManager::RecordCount() {
  I::Lock(this);
  const uint32_t n = recordCount_;
  I::Unlock(this);
  return n;
}

// ---------------------------------------------------------------------------------------------

int32_t AddThread(QvThreadManager* m, const char* name, QvThreadFunction function, void* argument, uint8_t kind) {
  // Returns -1 for a null manager or function, a kind above 1, or a call after Shutdown.
  if (m == nullptr || function == nullptr || kind > 1 || m->shutDown_.load()) return -1;
  void* memory = std::calloc(1, sizeof(QvThreadRecord));
  if (memory == nullptr) return -1;
  // Zeroed memory plus placement new; FreeRecord is the matching release.
  QvThreadRecord* r = new (memory) QvThreadRecord();
  uint32_t n = 0;
  // The name is cut to kQvThreadRecordNameSize - 1 bytes and always terminated. A null name gives
  // an empty one.
  if (name)
    for (; n < kQvThreadRecordNameSize - 1 && name[n] != '\0'; ++n) r->Name[n] = name[n];
  r->Name[n] = '\0';
  r->Kind = kind;
  r->RegistryRow = -1;
  r->MaxRestarts = kQvThreadMaxRestarts;
  r->Processors = m->Processors;
  r->ClockTicks = m->ClockTicks;
  r->Argument = argument;
  r->Function = function;
  r->StopEvent.Create(true, false);
  r->DoneEvent.Create(true, false);
  r->Pid = m->Pid;
  r->Manager = m;
  I::Lock(m);
  if (m->recordCount_ == m->recordCapacity_) {
    const uint32_t capacity = m->recordCapacity_ ? m->recordCapacity_ * 2 : 16;
    void* grown = std::realloc(m->records_, sizeof(QvThreadRecord*) * capacity);
    if (grown == nullptr) {
      I::Unlock(m);
      I::FreeRecord(r);
      return -1;
    }
    m->records_ = static_cast<QvThreadRecord**>(grown);
    m->recordCapacity_ = capacity;
  }
  // The index is taken only once the array has room, so a failed add uses none.
  r->Index = g_nextThreadIndex.fetch_add(1);
  m->records_[m->recordCount_++] = r;
  I::Unlock(m);
  // The record is not started yet; RequestStart or StartThread launches it.
  return r->Index;
}

void RequestStart(QvThreadManager* m, int32_t index) {
  if (m) I::QueueStart(m, index);
}

void StartThread(QvThreadManager* m, int32_t index) {
  if (!m) return;
  I::QueueStart(m, index);
  // The 500 ms sleep gives the management thread time to launch. It confirms nothing, so check
  // Started if it matters.
  SleepMs(500);
}

void RequestThreadStop(QvThreadRecord* r, bool wait) {
  if (r == nullptr) return;
  QvThreadManager* m = r->Manager;
  I::Lock(m);
  // The record must be Started and not yet Stopping, so each run is queued for stopping only once.
  if (r->Started.load() && !r->Stopping.load()) {
    r->Stopping.store(1);
    Push(m->stopQueue_, r->Index);
    m->wake_.Signal();
  }
  // A thread never waits for itself, since WorkerMain signals its DoneEvent only later. Busy keeps
  // the record from being freed while another thread waits.
  const bool waitHere = wait && r->Running && !pthread_equal(r->Thread, pthread_self());
  if (waitHere) ++r->Busy;
  I::Unlock(m);
  if (!waitHere) return;
  int64_t last = MonotonicMs();
  while (r->DoneEvent.Wait(1) != 1) {  // 1 ms slices on the monotonic clock
    const int64_t now = MonotonicMs();
    if (now - last > 1000) {
      last = now;
      m->wake_.Signal();  // keep the management thread looking, in case its wait was missed
    }
  }
  I::Lock(m);
  --r->Busy;
  I::Unlock(m);
}

// Busy pins the record between the lookup and RequestThreadStop, so a concurrent RemoveThread
// waits instead of freeing it.
void SignalThreadStop(QvThreadManager* m, int32_t index, bool wait) {
  if (!m) return;
  I::Lock(m);
  QvThreadRecord* r = I::Record(m, index);
  if (r) ++r->Busy;
  I::Unlock(m);
  if (!r) return;
  RequestThreadStop(r, wait);
  I::Lock(m);
  --r->Busy;
  I::Unlock(m);
}

void RequestStop(QvThreadManager* m, int32_t index) { SignalThreadStop(m, index, false); }

// Stops kind 1 threads only, through the management thread. stopping_ also makes RunGuarded allow
// no restart. Each chosen record becomes Stopping, so it is not chosen again and the loop ends.
void StopAllThreads(QvThreadManager* m, bool wait) {
  if (!m) return;
  m->stopping_.store(1);
  for (;;) {
    // One at a time: the wait lets the mutex go, and the array may change meanwhile.
    I::Lock(m);
    QvThreadRecord* r = nullptr;
    for (uint32_t i = 0; i < m->recordCount_ && !r; ++i) {
      QvThreadRecord* c = m->records_[i];
      if (c->Kind == 1 && c->Started.load() && !c->Stopping.load()) r = c;
    }
    if (r) ++r->Busy;
    I::Unlock(m);
    if (!r) break;
    RequestThreadStop(r, wait);
    I::Lock(m);
    --r->Busy;
    I::Unlock(m);
  }
  m->wake_.Signal();
}

// Stops kind 0 threads on the calling thread instead of through the queue. It marks Stopping, runs
// the stop callbacks, signals StopEvent and joins the thread itself. Records being removed are
// left to RemoveThread.
void StopKind0Threads(QvThreadManager* m) {
  if (!m) return;
  m->stopping_.store(1);
  for (;;) {
    I::Lock(m);
    QvThreadRecord* r = nullptr;
    for (uint32_t i = 0; i < m->recordCount_ && !r; ++i) {
      QvThreadRecord* c = m->records_[i];
      if (c->Kind == 0 && c->Started.load() && !c->Stopping.load() && !c->Removing) r = c;
    }
    bool join = false;
    pthread_t thread{};
    if (r) {
      r->Stopping.store(1);
      ++r->Busy;
      join = r->Joinable != 0;
      r->Joinable = 0;
      thread = r->Thread;
    }
    I::Unlock(m);
    if (!r) break;
    I::StopCallbacks(m, r);
    r->StopEvent.Signal();
    if (join) I::JoinThread(thread);
    I::Lock(m);
    --r->Busy;
    I::Unlock(m);
  }
  m->wake_.Signal();
}

QvThreadRecord* FindThreadByKind(QvThreadManager* m, uint8_t kind) {
  if (!m) return nullptr;
  I::Lock(m);
  QvThreadRecord* found = nullptr;
  // Searches from the end, so among several live records of that kind the most recently added one
  // is returned.
  for (uint32_t i = m->recordCount_; i-- > 0 && !found;) {
    QvThreadRecord* c = m->records_[i];
    if (c->Kind == kind && c->Started.load() && !c->Stopping.load()) found = c;
  }
  I::Unlock(m);
  return found;
}

QvThreadRecord* GetThreadRecord(QvThreadManager* m, int32_t index) {
  if (!m) return nullptr;
  I::Lock(m);
  QvThreadRecord* r = I::Record(m, index);
  I::Unlock(m);
  return r;
}

// When called from any other thread, it marks Removing, which blocks launching and a second
// removal. It then stops the thread and waits, waits for Busy to reach 0, joins the thread if
// nobody did, and finally erases and frees the record.
void RemoveThread(QvThreadManager* m, int32_t index) {
  if (!m) return;
  I::Lock(m);
  QvThreadRecord* r = I::Record(m, index);
  if (!r || r->Removing) {
    I::Unlock(m);
    return;
  }
  if (r->Joinable && pthread_equal(r->Thread, pthread_self())) {
    // From the thread itself: the management thread removes it once it has stopped.
    r->Keep.store(0);
    I::Unlock(m);
    RequestThreadStop(r, false);
    return;
  }
  r->Removing = 1;
  I::Unlock(m);
  RequestThreadStop(r, true);
  I::Lock(m);
  // Wait until nobody else holds the record, then join its thread if nobody did.
  while (r->Busy > 0) {
    I::Unlock(m);
    SleepMs(1);
    I::Lock(m);
  }
  if (r->Joinable) {
    r->Joinable = 0;
    const pthread_t thread = r->Thread;
    r->Stopping.store(1);
    I::Unlock(m);
    r->StopEvent.Signal();
    I::JoinThread(thread);
    I::Lock(m);
  }
  const int32_t at = I::Find(m, index);
  if (at >= 0) {
    // Shifting keeps the array in the order records were added, which FindThreadByKind relies on.
    for (uint32_t i = uint32_t(at); i + 1 < m->recordCount_; ++i) m->records_[i] = m->records_[i + 1];
    --m->recordCount_;
  }
  I::Unlock(m);
  // Freed after unlocking. The record has already left the array, so no lookup can reach it.
  I::FreeRecord(r);
}

// Polls once a second, for at most rounds rounds, until no started kind 1 record has Ready 0. For
// example, rounds 3 waits at most about 3 s. The event is signalled either way, and 1 is always
// returned.
int32_t WaitForKind1Threads(QvThreadManager* m, QvLocalEvent* event, int32_t rounds) {
  if (m) {
    for (int32_t round = 0; round < rounds; ++round) {
      I::Lock(m);
      bool waiting = false;
      for (uint32_t i = 0; i < m->recordCount_ && !waiting; ++i) {
        const QvThreadRecord* c = m->records_[i];
        waiting = c->Kind == 1 && c->Started.load() && c->Ready.load() == 0;
      }
      I::Unlock(m);
      if (!waiting) break;
      SleepMs(1000);
    }
  }
  if (event && event->IsOpen()) event->Signal();
  return 1;
}

void JoinManagerThread(QvThreadManager* m) {
  if (!m) return;
  I::Lock(m);
  // Joinability is claimed under the lock, so only one caller joins, and never the management
  // thread itself.
  const bool join = m->managerJoinable_ != 0 && !pthread_equal(m->managerThread_, pthread_self());
  if (join) m->managerJoinable_ = 0;
  const pthread_t thread = m->managerThread_;
  I::Unlock(m);
  if (join) pthread_join(thread, nullptr);
}

void SetDefaultStartCallback(QvThreadManager* m, QvThreadStartCallback callback, uint64_t context) {
  if (!m) return;
  // Defaults are stored without taking the mutex.
  m->DefaultStart = callback;
  m->DefaultContexts[QvTHREADCB_START] = context;
}
void SetDefaultEndCallback(QvThreadManager* m, QvThreadEndCallback callback, uint64_t context) {
  if (!m) return;
  m->DefaultEnd = callback;
  m->DefaultContexts[QvTHREADCB_END] = context;
}
void SetDefaultExceptionCallback(QvThreadManager* m, QvThreadExceptionCallback callback, uint64_t context) {
  if (!m) return;
  m->DefaultException = callback;
  m->DefaultContexts[QvTHREADCB_EXCEPTION] = context;
}
void SetDefaultStopCallback(QvThreadManager* m, QvThreadStopCallback callback, uint64_t context) {
  if (!m) return;
  m->DefaultStop = callback;
  m->DefaultContexts[QvTHREADCB_STOP] = context;
}

namespace {
// Sets one of the record's callbacks and its context; the record, or null for a bad index.
template <class Callback>
QvThreadRecord* SetThreadCallback(QvThreadManager* m, int32_t index, Callback QvThreadRecord::*member, uint32_t which,
                                  Callback callback, uint64_t context) {
  // member points at the record's callback field, so one routine sets every kind; which picks the
  // matching context slot.
  QvThreadRecord* r = GetThreadRecord(m, index);
  if (r) {
    r->*member = callback;
    r->Contexts[which] = context;
  }
  return r;
}
}  // namespace

QvThreadRecord* SetThreadStartCallback(QvThreadManager* m, int32_t index, QvThreadStartCallback callback,
                                       uint64_t context) {
  return SetThreadCallback(m, index, &QvThreadRecord::StartCallback, QvTHREADCB_START, callback, context);
}
QvThreadRecord* SetThreadEndCallback(QvThreadManager* m, int32_t index, QvThreadEndCallback callback,
                                     uint64_t context) {
  return SetThreadCallback(m, index, &QvThreadRecord::EndCallback, QvTHREADCB_END, callback, context);
}
QvThreadRecord* SetThreadExceptionCallback(QvThreadManager* m, int32_t index, QvThreadExceptionCallback callback,
                                           uint64_t context) {
  return SetThreadCallback(m, index, &QvThreadRecord::ExceptionCallback, QvTHREADCB_EXCEPTION, callback, context);
}
QvThreadRecord* SetThreadStopCallback(QvThreadManager* m, int32_t index, QvThreadStopCallback callback,
                                      uint64_t context) {
  return SetThreadCallback(m, index, &QvThreadRecord::StopCallback, QvTHREADCB_STOP, callback, context);
}

const char* ThreadStateText(int32_t state) {
  // Names for states 0 to 5; any other number gives Undefined.
  switch (state) {
    case 0:
      return "Stopped";
    case 1:
      return "ReadyToStart";
    case 2:
      return "Initializing";
    case 3:
      return "Sleeping";
    case 4:
      return "Running";
    case 5:
      return "Stopping";
    default:
      return "Undefined";
  }
}

// ---------------------------------------------------------------------------------------------

void UpdateCpuUsage(QvThreadManager* m) {
  if (!m) return;
  // The process is sampled first. Then each started record with a known Tid, set by WorkerMain, is
  // sampled under the lock, so none is freed mid-sample.
  SampleProcessCpu(m);
  I::Lock(m);
  for (uint32_t i = 0; i < m->recordCount_; ++i) {
    QvThreadRecord* r = m->records_[i];
    if (!r->Started.load() || r->Tid == 0) continue;
    SampleThreadCpu(r);
  }
  I::Unlock(m);
}

// Reads the calling thread's CPU clock, so it measures r only when called on r's own thread.
// Borrow example: previous 2 s 900000000 ns and now 3 s 100000000 ns give 1 s -800000000 ns,
// corrected to 0 s 200000000 ns.
void ThreadCpuDelta(QvThreadRecord* r, QvCpuTime* out) {
  QvCpuTime now;
  ThreadCpuTime(&now);
  QvCpuTime d = {now.Seconds - r->PrevCpuSeconds, now.Nanoseconds - r->PrevCpuNanoseconds};
  if (d.Nanoseconds < 0) {
    d.Nanoseconds += 1000000000;
    d.Seconds -= 1;
  }
  r->PrevCpuSeconds = now.Seconds;
  r->PrevCpuNanoseconds = now.Nanoseconds;
  if (out) *out = d;
}

// ---------------------------------------------------------------------------------------------

int32_t AddRegistryRow(void* registry, QvThreadRecord* r) {
  // Returns -1 for null arguments, when the registry mutex could not be had, or when every row is
  // in use.
  if (registry == nullptr || r == nullptr) return -1;
  RegistryLock lock;
  return lock.ok ? AddRowLocked(registry, r) : -1;
}

void RemoveRegistryRow(void* registry, QvThreadRecord* r) {
  if (registry == nullptr || r == nullptr || !ValidRow(r->RegistryRow)) return;
  RegistryLock lock;
  if (!lock.ok) return;
  // Zeroing clears byte 34, which makes the row free for AddRowLocked.
  std::memset(RowAt(registry, r->RegistryRow), 0, kQvRegistryRowSize);
  r->RegistryRow = -1;
}

void UpdateRegistryRow(void* registry, QvThreadRecord* r) {
  if (registry == nullptr || r == nullptr) return;
  RegistryLock lock;
  if (!lock.ok) return;
  // A record without a row is given one here; whether that worked is not reported.
  if (!ValidRow(r->RegistryRow))
    AddRowLocked(registry, r);
  else
    FillRow(RowAt(registry, r->RegistryRow), r);
}

void SyncRegistry(QvThreadManager* m, void* registry) {
  // Refreshes or adds a row for every record. It then clears any in-use row whose index names no
  // record, or names a record that owns a different row. The manager's mutex is held throughout,
  // so no record is freed in between.
  if (m == nullptr || registry == nullptr) return;
  I::Lock(m);
  for (uint32_t i = 0; i < m->recordCount_; ++i) UpdateRegistryRow(registry, m->records_[i]);
  {
    RegistryLock lock;
    for (int32_t n = 0; lock.ok && n < int32_t(kQvRegistryRows); ++n) {
      uint8_t* row = RowAt(registry, n);
      if (row[34] == 0) continue;
      const int32_t index = static_cast<int32_t>(GetLE32(row));
      const QvThreadRecord* r = I::Record(m, index);
      if (r == nullptr || r->RegistryRow != n) std::memset(row, 0, kQvRegistryRowSize);
    }
  }
  I::Unlock(m);
}

void QvThreadManagerShutdown() {
  // The unload hook does nothing when no manager was ever made or the manager has already been
  // destroyed.
  QvThreadManager* m = QvThreadManager::Existing();
  if (m) m->Shutdown();
}
