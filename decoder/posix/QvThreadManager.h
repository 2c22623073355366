// The thread manager: named worker threads started, watched and restarted by a management thread
// ("QvTreadMgr"), with start, end, exception and stop callbacks, processor-use sampling (from
// /proc on Linux, from the host's and the threads' counters on macOS), and a 64-row thread
// registry that can mirror the workers into a block shared between processes.
//
// Lifetime. The manager lives as long as the process and never takes memory from a run's heap:
// the object itself is static storage, everything it owns comes from malloc/calloc, and its
// threads are plain POSIX threads. Shutdown (the destructor, the library's unload hook through
// QvThreadManagerShutdown, or an explicit call) stops every worker, joins the management thread
// and every worker thread, and only then frees the records. A worker whose thread function does
// not return once its stop event is signalled therefore holds the shutdown up.
//
// Worker life: the management thread launches a started record's thread; the worker runs the
// start callbacks, then the thread function inside a handler frame (a decoder error or caught
// signal goes to the exception callbacks: handled restarts the function while the restart count
// stays within the maximum, 4, so a function that always fails runs 5 times; not handled passes
// the error on to the enclosing frame, and with none the process ends); when the function is done
// the worker asks for its own stop and waits for its stop event; the management thread signals
// it, calls the stop callbacks, joins the thread and removes the record unless its keep flag is set.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "decoder/posix/QvException.h"
#include "decoder/posix/QvThreadName.h"
#include "decoder/platform/QvLocalEvent.h"
#include "decoder/platform/QvThread.h"

struct QvThreadRecord;
class QvThreadManager;

using QvThreadFunction = void (*)(QvThreadRecord* record, void* argument);
// Start: a result of 0 skips the thread function. Exception: non-zero means handled.
using QvThreadStartCallback = int (*)(QvThreadRecord* record, uint64_t context);
using QvThreadEndCallback = void (*)(QvThreadRecord* record, uint64_t context);
using QvThreadExceptionCallback = int (*)(QvThreadRecord* record, QvException_Signal* exception, uint64_t context);
using QvThreadStopCallback = void (*)(QvThreadRecord* record, uint64_t context);

// Slots of the callback contexts, in this order everywhere.
enum : uint32_t { QvTHREADCB_START = 0, QvTHREADCB_END = 1, QvTHREADCB_EXCEPTION = 2, QvTHREADCB_STOP = 3 };

inline constexpr uint32_t kQvThreadRecordNameSize = 17;  // 16 characters and the terminator
inline constexpr uint32_t kQvThreadMaxRestarts = 4;

struct QvThreadRecord {
  char Name[kQvThreadRecordNameSize];
  std::atomic<uint8_t> Started;
  std::atomic<uint8_t> Stopping;
  uint8_t Kind;                  // 0 or 1
  std::atomic<uint8_t> Keep;     // 0: removed once its thread has stopped
  int32_t Index;                 // from a process-wide counter starting at 0
  int32_t RegistryRow;           // -1 without a row
  uint64_t Handle;               // pthread_self of the worker
  int32_t Tid;                   // QvCurrentThreadId of the worker (the kernel's id on Linux)
  std::atomic<uint32_t> Status;  // set by the thread's own code
  std::atomic<uint32_t> Ready;   // set by the thread's own code; read for kind-1 threads
  std::atomic<uint32_t> RestartCount;
  uint32_t MaxRestarts;
  uint32_t Processors;
  uint32_t ClockTicks;
  uint64_t PrevCpuTicks;
  double CpuShare;
  int64_t PrevCpuSeconds;
  int64_t PrevCpuNanoseconds;
  void* Argument;
  uint64_t Contexts[4];
  QvThreadFunction Function;
  QvThreadStartCallback StartCallback;
  QvThreadEndCallback EndCallback;
  QvThreadExceptionCallback ExceptionCallback;
  QvThreadStopCallback StopCallback;
  QvLocalEvent StopEvent;  // manual reset
  QvLocalEvent DoneEvent;  // manual reset
  pthread_t Thread;
  int32_t Pid;

  // Bookkeeping of the manager (guarded by its mutex).
  QvThreadManager* Manager;
  uint8_t Joinable;  // a launched thread that nobody has joined yet
  uint8_t Running;   // from the launch until just before the done event is signalled
  uint8_t Removing;  // RemoveThread is on it
  int32_t Busy;      // holders that use the record outside the mutex
};

class QvThreadManager {
 public:
  // The process's manager, built on first use (from malloc'd memory only, so it may be first
  // used from inside a run). Its destructor runs at process exit.
  static QvThreadManager* Instance();
  // The process's manager if it was built, else null (never builds it).
  static QvThreadManager* Existing();

  // A manager of its own (tests); it starts its management thread at once.
  QvThreadManager();
  ~QvThreadManager();
  QvThreadManager(const QvThreadManager&) = delete;
  QvThreadManager& operator=(const QvThreadManager&) = delete;

  // Stops every worker (kind 1 through the management thread, kind 0 on the calling thread),
  // joins the management thread and every remaining worker thread, frees the records. Runs once;
  // later calls return at once.
  void Shutdown();

  uint32_t RunningCount(uint32_t kind) const;  // running workers of kind 0 or 1
  uint32_t RecordCount();
  bool IsStopping() const { return stopping_.load(std::memory_order_acquire) != 0; }
  bool ManagerThreadRunning() const { return managerRunning_.load(std::memory_order_acquire) != 0; }

  // Fields (in this unit's order; the operations below are its interface).
  uint32_t ClockTicks;
  uint32_t Processors;
  uint64_t PrevCpuTicks;
  double CpuShare;
  uint64_t PrevIdleTicks;  // macOS: the host's idle ticks at the previous sample (PrevCpuTicks: all)
  int32_t Pid;
  uint64_t DefaultContexts[4];
  QvThreadStartCallback DefaultStart;
  QvThreadEndCallback DefaultEnd;
  QvThreadExceptionCallback DefaultException;
  QvThreadStopCallback DefaultStop;

  // Internal state of this unit's operations (guarded by the mutex unless atomic).
  friend struct QvThreadManagerInternal;

  std::atomic<uint32_t> running_[2];  // [0] kind 0, [1] kind 1
  std::atomic<uint8_t> stopping_;
  uint8_t locking_;
  std::atomic<uint8_t> shutDown_;
  std::atomic<uint8_t> managerRunning_;
  pthread_mutex_t mutex_;  // recursive
  uint64_t nextId_;
  // Small malloc'd rings and arrays.
  struct IdQueue {
    uint64_t* items;
    uint32_t head, count, capacity;
  } freeIds_;
  struct IndexQueue {
    int32_t* items;
    uint32_t head, count, capacity;
  } startQueue_, stopQueue_;
  QvThreadRecord** records_;
  uint32_t recordCount_;
  uint32_t recordCapacity_;
  QvLocalEvent wake_;  // manual reset
  pthread_t managerThread_;
  uint8_t managerJoinable_;
};

// --- records and their threads -------------------------------------------------------------
// A new record (not started) named with the first 16 characters of name; -1 when memory runs
// out, the function is null, the kind is not 0 or 1 or the manager is shutting down.
int32_t AddThread(QvThreadManager* m, const char* name, QvThreadFunction function, void* argument, uint8_t kind);
// Queues the start of a record that is not started, then sleeps 500 ms.
void StartThread(QvThreadManager* m, int32_t index);
// Queues the start without the pause.
void RequestStart(QvThreadManager* m, int32_t index);
// Asks the record's thread to stop (SignalThreadStop without waiting).
void RequestStop(QvThreadManager* m, int32_t index);
// Nothing to queue when the thread is not started or already stopping; otherwise sets stopping
// and queues the stop. With wait (and not on the thread itself), waits in 1 ms slices of the
// monotonic clock until the thread is done, also when someone else asked for the stop.
void RequestThreadStop(QvThreadRecord* record, bool wait);
void SignalThreadStop(QvThreadManager* m, int32_t index, bool wait);
// Sets stopping (no restart after that, and the management thread ends once no worker runs) and
// asks every started kind-1 thread to stop.
void StopAllThreads(QvThreadManager* m, bool wait);
// Sets stopping; for every started kind-0 thread: stop callbacks, stop event, join, on the
// calling thread.
void StopKind0Threads(QvThreadManager* m);
// The last record that is started, not stopping and of the kind; null for none.
QvThreadRecord* FindThreadByKind(QvThreadManager* m, uint8_t kind);
QvThreadRecord* GetThreadRecord(QvThreadManager* m, int32_t index);
// Stops the thread (waiting), joins it and frees the record. Called on the record's own thread
// it only asks for the stop and clears the keep flag: the management thread removes it later.
void RemoveThread(QvThreadManager* m, int32_t index);
// Rounds of 1 s while some started kind-1 thread has a zero ready word; then signals event
// (when given and open). Returns 1.
int32_t WaitForKind1Threads(QvThreadManager* m, QvLocalEvent* event, int32_t rounds);
// Waits for the management thread to end (it ends once stopping is set and no worker runs).
void JoinManagerThread(QvThreadManager* m);

void SetDefaultStartCallback(QvThreadManager* m, QvThreadStartCallback callback, uint64_t context);
void SetDefaultEndCallback(QvThreadManager* m, QvThreadEndCallback callback, uint64_t context);
void SetDefaultExceptionCallback(QvThreadManager* m, QvThreadExceptionCallback callback, uint64_t context);
void SetDefaultStopCallback(QvThreadManager* m, QvThreadStopCallback callback, uint64_t context);
QvThreadRecord* SetThreadStartCallback(QvThreadManager* m, int32_t index, QvThreadStartCallback callback,
                                       uint64_t context);
QvThreadRecord* SetThreadEndCallback(QvThreadManager* m, int32_t index, QvThreadEndCallback callback, uint64_t context);
QvThreadRecord* SetThreadExceptionCallback(QvThreadManager* m, int32_t index, QvThreadExceptionCallback callback,
                                           uint64_t context);
QvThreadRecord* SetThreadStopCallback(QvThreadManager* m, int32_t index, QvThreadStopCallback callback,
                                      uint64_t context);

// "Stopped", "ReadyToStart", "Initializing", "Sleeping", "Running", "Stopping" for 0 to 5,
// "Undefined" for anything else.
const char* ThreadStateText(int32_t state);

// --- processor use ---------------------------------------------------------------------------
// The process's share (manager fields) and then, for each running record, its thread's sample,
// each taken by the platform (QvThreadCpu.h of the implementation folder: /proc stat files on
// Linux, the host's tick counters and the threads' own times on macOS).
void UpdateCpuUsage(QvThreadManager* m);
struct QvCpuTime {
  int64_t Seconds;
  int64_t Nanoseconds;
};
// The calling thread's CPU time.
void ThreadCpuTime(QvCpuTime* out);
// The calling thread's CPU time since the record's previous reading (nanoseconds borrowed into
// seconds); stores the new reading in the record.
void ThreadCpuDelta(QvThreadRecord* record, QvCpuTime* out);
// The platform's two samples that UpdateCpuUsage takes (the record's, under the manager's mutex).
void SampleProcessCpu(QvThreadManager* m);
void SampleThreadCpu(QvThreadRecord* record);

// --- thread registry -------------------------------------------------------------------------
// A caller-supplied block, shared between processes: an 8-byte head (not used) and 64 rows of
// 56 bytes at 8 + 56 * n (little-endian): 0 thread index, 4 tid, 8 status, 12 ready (kind-1
// threads), 16 restarts, 20 maximum restarts (0 while stopping), 24 CPU share (double),
// 32 started, 33 kind, 34 in use, 35 not used, 36 name (20 bytes, zero-terminated).
inline constexpr uint32_t kQvRegistryHeadSize = 8;
inline constexpr uint32_t kQvRegistryRowSize = 56;
inline constexpr uint32_t kQvRegistryRows = 64;
inline constexpr uint32_t kQvRegistrySize = kQvRegistryHeadSize + kQvRegistryRows * kQvRegistryRowSize;  // 3,592

// The first free row takes the record's fields; the record keeps the row number. With all 64 rows
// in use nothing is stored and the record's row stays -1. Returns the row or -1.
int32_t AddRegistryRow(void* registry, QvThreadRecord* record);
void RemoveRegistryRow(void* registry, QvThreadRecord* record);
// A record without a row gets one; otherwise its row is refreshed.
void UpdateRegistryRow(void* registry, QvThreadRecord* record);
// Refreshes every record's row, then clears every in-use row whose thread index belongs to no
// record of the manager.
void SyncRegistry(QvThreadManager* m, void* registry);

// Shuts the process's manager down if it was ever built. The process's manager registers it with
// QvAtPlatformUnload when it is built, so the library's unload hook runs it.
void QvThreadManagerShutdown();
