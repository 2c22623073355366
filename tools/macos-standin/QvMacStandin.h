// Forced into every source of the decoder library in the macOS configuration built on Linux
// (QV_MACOS_STANDIN; see include/mach/mach.h for the stand-in). Three things:
//  1. the calls whose macOS behaviour Linux code tends to rely on go through wrappers that
//     behave as macOS does: shared-memory names of at most 31 characters (ENAMETOOLONG above), a
//     shared-memory object sized only once (a second ftruncate fails with EINVAL), a
//     madvise(MADV_DONTNEED) that leaves the bytes as they were (a decommit must clear or remap
//     them itself), and 16 KiB pages (sysconf and getpagesize say so, mappings start on 16 KiB
//     boundaries, and mprotect, munmap and madvise refuse an address off them);
//  2. Linux-only names are poisoned, so the macOS path cannot use them by accident (a use is a
//     compile error). The check-macos-sources test adds what the compiler cannot see: no "/proc"
//     path in the macOS configuration's sources;
//  3. everything that declares those names is included first, so that only the library's own
//     code can trip over them.
#pragma once

#if !defined(QV_MACOS_STANDIN)
#error "QvMacStandin.h belongs to the macOS configuration built on Linux (QV_MACOS_STANDIN)"
#endif

#ifdef __cplusplus
// The C++ library's headers that name poisoned identifiers in their own inline code.
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#endif

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pthread/qos.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <mach/mach.h>

#ifdef __cplusplus
extern "C" {
#endif
int QvMacStandinShmOpen(const char* name, int flags, mode_t mode);
int QvMacStandinShmUnlink(const char* name);
int QvMacStandinFtruncate(int fd, off_t length);
int QvMacStandinMadvise(void* address, size_t length, int advice);
void* QvMacStandinMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int QvMacStandinMprotect(void* address, size_t length, int protection);
int QvMacStandinMunmap(void* address, size_t length);
long QvMacStandinSysconf(int name);
int QvMacStandinGetpagesize(void);
#ifdef __cplusplus
}
#endif

#define shm_open QvMacStandinShmOpen
#define shm_unlink QvMacStandinShmUnlink
#define ftruncate QvMacStandinFtruncate
#define madvise QvMacStandinMadvise
#define mmap QvMacStandinMmap
#define mprotect QvMacStandinMprotect
#define munmap QvMacStandinMunmap
#define sysconf QvMacStandinSysconf
#define getpagesize QvMacStandinGetpagesize

// Linux-only: thread ids and probes, thread names and process controls, robust and timed mutexes,
// condition clocks, mapping and locking flags, auxiliary vector, per-thread resource use, real-time
// and Linux-numbered signals, Linux-only descriptors and scheduling calls. (The macOS library
// probe loads without RTLD_DEEPBIND: two-level namespaces bind a library to its own symbols.)
// Names the system headers define as macros are dropped first (a poisoned macro would only warn).
#undef gettid
#undef SYS_gettid
#undef SYS_tgkill
#undef tgkill
#undef syscall
#undef prctl
#undef PR_SET_NAME
#undef mlock2
#undef MLOCK_ONFAULT
#undef MAP_FIXED_NOREPLACE
#undef MAP_POPULATE
#undef MAP_HUGETLB
#undef MADV_HUGEPAGE
#undef mremap
#undef pthread_mutex_timedlock
#undef pthread_mutexattr_setrobust
#undef pthread_mutex_consistent
#undef PTHREAD_MUTEX_ROBUST
#undef EOWNERDEAD
#undef ENOTRECOVERABLE
#undef pthread_condattr_setclock
#undef pthread_getattr_np
#undef pthread_setaffinity_np
#undef pthread_getaffinity_np
#undef pthread_timedjoin_np
#undef pthread_tryjoin_np
#undef RTLD_DEEPBIND
#undef dlinfo
#undef getauxval
#undef AT_MINSIGSTKSZ
#undef RUSAGE_THREAD
#undef CLOCK_BOOTTIME
#undef SI_TKILL
#undef SIGRTMIN
#undef SIGRTMAX
#undef SIGPWR
#undef SIGSTKFLT
#undef SIGPOLL
#undef sched_getscheduler
#undef sched_getaffinity
#undef sched_setaffinity
#undef sched_getcpu
#undef clock_nanosleep
#undef sem_timedwait
#undef timer_create
#undef memfd_create
#undef eventfd
#undef pipe2
#undef accept4
#undef posix_fadvise
#undef posix_fallocate
#undef secure_getenv
#undef program_invocation_name
#pragma GCC poison gettid SYS_gettid SYS_tgkill tgkill syscall prctl PR_SET_NAME
#pragma GCC poison mlock2 MLOCK_ONFAULT MAP_FIXED_NOREPLACE MAP_POPULATE MAP_HUGETLB MADV_HUGEPAGE mremap
#pragma GCC poison pthread_mutex_timedlock pthread_mutexattr_setrobust pthread_mutex_consistent PTHREAD_MUTEX_ROBUST
#pragma GCC poison EOWNERDEAD ENOTRECOVERABLE pthread_condattr_setclock pthread_getattr_np
#pragma GCC poison pthread_setaffinity_np pthread_getaffinity_np pthread_timedjoin_np pthread_tryjoin_np
#pragma GCC poison RTLD_DEEPBIND dlinfo getauxval AT_MINSIGSTKSZ RUSAGE_THREAD CLOCK_BOOTTIME
#pragma GCC poison SI_TKILL SIGRTMIN SIGRTMAX SIGPWR SIGSTKFLT SIGPOLL
#pragma GCC poison sched_getscheduler sched_getaffinity sched_setaffinity sched_getcpu clock_nanosleep
#pragma GCC poison sem_timedwait timer_create memfd_create eventfd pipe2 accept4 posix_fadvise posix_fallocate
#pragma GCC poison secure_getenv program_invocation_name
