/* Stand-in for the process information call of macOS (see mach/mach.h of this stand-in for what
 * the stand-in is): proc_pidinfo with the BSD-information flavour, declared with the fields the
 * decoder library reads (the system's record has more). QvMacStandin.cpp fills it from Linux's
 * /proc of the caller's pid namespace. */
#ifndef QV_MACOS_STANDIN_LIBPROC_H
#define QV_MACOS_STANDIN_LIBPROC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The flavour that fills a struct proc_bsdinfo. */
#define PROC_PIDTBSDINFO 3

struct proc_bsdinfo {
  uint32_t pbi_flags;
  uint32_t pbi_status; /* the process state: SZOMB (sys/proc.h) for a zombie */
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uint64_t pbi_start_tvsec; /* start time: seconds and microseconds since the epoch */
  uint64_t pbi_start_tvusec;
};

/* Fills buffer with the information of process pid: the number of bytes filled, or 0 (or less) with
 * errno set: ESRCH when there is no such process, EINVAL for an unknown flavour or a short buffer. */
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);

#ifdef __cplusplus
}
#endif

#endif
