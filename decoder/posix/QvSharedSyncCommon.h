// What the Linux and macOS process-shared mutexes and conditions have in common (QvSharedSync.cpp
// of each system): the slot bytes seen as pthread objects and the wall-clock deadline of a timed
// wait.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "decoder/platform/QvSharedSync.h"

inline pthread_mutex_t* QvSharedSysMutex(QvSharedMutex* m) { return reinterpret_cast<pthread_mutex_t*>(m->bytes); }
inline pthread_cond_t* QvSharedSysCond(QvSharedCond* c) { return reinterpret_cast<pthread_cond_t*>(c->bytes); }

// The wall clock now plus leftNs: conditions run on the wall clock (another process may have set
// one up).
timespec QvSharedCondDeadline(uint64_t leftNs);
