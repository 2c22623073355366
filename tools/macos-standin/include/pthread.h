/* The host's <pthread.h> with what the macOS configuration adds to it on Linux (see mach/mach.h
 * of this stand-in for what the stand-in is):
 *  - pthread_setname_np(name): macOS names only the calling thread, with one argument (at most 63
 *    characters; a longer name is refused with ENAMETOOLONG);
 *  - pthread_main_np(): 1 on the process's main thread;
 *  - pthread_mach_thread_np(thread): the thread's port, without a new right to give back;
 *  - pthread_cond_timedwait_relative_np: a wait limited by a time from now;
 *  - the sizes of macOS's pthread_mutex_t and pthread_cond_t, which are larger than glibc's, for
 *    the layouts that must hold the macOS objects. */
#ifndef QV_MACOS_STANDIN_PTHREAD_H
#define QV_MACOS_STANDIN_PTHREAD_H

#include_next <pthread.h>
#include <mach/mach.h>

#define QV_MAC_PTHREAD_MUTEX_SIZE 64
#define QV_MAC_PTHREAD_COND_SIZE 48

#ifdef __cplusplus
extern "C" {
#endif
int QvMacStandinSetThreadName(const char* name);
int pthread_main_np(void);
mach_port_t pthread_mach_thread_np(pthread_t thread);
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime);
#ifdef __cplusplus
}
#endif

/* After the host's declaration of the two-argument form: every later call takes one argument. */
#define pthread_setname_np(name) QvMacStandinSetThreadName(name)

#endif
