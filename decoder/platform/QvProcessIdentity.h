// Process identity: who a process is beyond its process id. Process ids are reused, and processes
// in other pid namespaces (containers sharing /dev/shm) have ids that mean nothing here, so a
// recorded process id alone never says that the process it was recorded for still runs. An
// identity is what a process records of itself next to its id in shared memory; another process
// probes it later.
#pragma once

#include <cstdint>

struct QvProcessIdentity {
  uint32_t pid;          // the process id as the process itself sees it
  uint32_t pidNs;        // its pid namespace (Linux: inode of /proc/self/ns/pid); 0 unknown
  uint32_t clockNs;      // the time namespace `start` was read in (Linux: /proc/self/ns/time); 0 none
  uint32_t reserved;     // 0
  uint64_t start;        // its start time (Linux: clock ticks since boot; macOS: microseconds since the
                         // epoch); 0 unknown
  uint64_t incarnation;  // drawn at random once per process, never 0: tells two processes apart
                         // where nothing else can
};
static_assert(sizeof(QvProcessIdentity) == 32, "an identity takes 32 bytes wherever it is recorded");

// The calling process's identity, read once (a forked child reads its own).
const QvProcessIdentity& QvSelfIdentity();

// Whether two identities name the same process: every word equal, and not the empty identity.
bool QvSameProcess(const QvProcessIdentity& a, const QvProcessIdentity& b);

// What the calling process can see of a recorded process.
enum class QvProcessProbe : uint8_t {
  kSame,     // it runs: the id names a live process in this pid namespace with the recorded start
  kGone,     // it is certainly gone: the id is free in its (this) namespace, names a zombie, or
             // names a process with another start time
  kUnknown,  // cannot be told from here (another pid namespace, no /proc of this namespace, start
             // time not recorded or read in another time namespace): ask its heartbeat
};
QvProcessProbe QvProbeProcess(const QvProcessIdentity& recorded);
// The same for thread tid of the recorded process: kGone also when the process runs and the
// thread does not (where thread ids are the kernel's; elsewhere the thread is the process).
QvProcessProbe QvProbeThread(const QvProcessIdentity& recorded, uint32_t tid);
