// A counter in shared memory that processes add to under a named mutex while any of them may be
// killed at any instruction. An addition reads the total, pauses and writes it back one higher, so
// that two processes holding the mutex at once lose an addition. Each process keeps its own count
// of the additions that landed: whoever was killed, the total must be the sum of the counts.
//
// A process records its intent (the total it is about to write, and its count after it) before it
// writes the total; whoever holds the mutex next settles the intent of a process that died inside:
// the addition landed when the total is the one intended.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace shmtest {

constexpr uint32_t kCounterProcesses = 64;

struct Counter {
  uint64_t total;
  struct {
    uint64_t count;
    uint64_t intent;       // the total about to be written, 0 none
    uint64_t intentCount;  // the count after it
  } p[kCounterProcesses];
};

// Maps the counter object `name` (created, and sized, by the test).
inline Counter* MapCounter(const char* name) {
  const int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) return nullptr;
  void* m = mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return m == MAP_FAILED ? nullptr : static_cast<Counter*>(m);
}

// Settles the intents of processes that died while they held the mutex (the mutex held, or after
// every process has ended).
inline void SettleCounter(Counter* c) {
  volatile Counter* v = c;
  for (uint32_t j = 0; j < kCounterProcesses; ++j) {
    if (v->p[j].intent == 0) continue;
    if (v->total == v->p[j].intent) v->p[j].count = v->p[j].intentCount;
    v->p[j].intent = 0;
  }
}

// One addition by process `me` (the mutex held).
inline void AddToCounter(Counter* c, uint32_t me) {
  volatile Counter* v = c;
  SettleCounter(c);
  const uint64_t t = v->total;
  v->p[me].intentCount = v->p[me].count + 1;
  v->p[me].intent = t + 1;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  usleep(100);  // a second holder would read the same total meanwhile
  v->total = t + 1;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  v->p[me].count = v->p[me].intentCount;
  v->p[me].intent = 0;
}

}  // namespace shmtest
