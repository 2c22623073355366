// What the Linux and macOS process-shared mutexes and conditions have in common (QvSharedSync.cpp
// of each system): the slot bytes seen as pthread objects, the start of a mutex and the wall-clock
// deadline of a timed wait.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "decoder/platform/QvSharedSync.h"

inline pthread_mutex_t* QvSharedSysMutex(QvSharedMutex* m) { return reinterpret_cast<pthread_mutex_t*>(m->bytes); }
inline pthread_cond_t* QvSharedSysCond(QvSharedCond* c) { return reinterpret_cast<pthread_cond_t*>(c->bytes); }

// Sets up a process-shared mutex (recursive if asked) in the slot; `more`, when given, adds this
// system's further attributes. 0, -1 when no attribute object could be made, else the error of the
// call that failed.
int QvSharedMutexInitWith(QvSharedMutex* mutex, bool recursive, int (*more)(pthread_mutexattr_t*));

// The wall clock now plus leftNs: conditions run on the wall clock (another process may have set
// one up).
timespec QvSharedCondDeadline(uint64_t leftNs);
