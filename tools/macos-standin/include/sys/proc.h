/* Stand-in for the process states of macOS (see mach/mach.h of this stand-in for what the
 * stand-in is): the states proc_pidinfo reports in pbi_status. */
#ifndef QV_MACOS_STANDIN_SYS_PROC_H
#define QV_MACOS_STANDIN_SYS_PROC_H

#define SIDL 1 /* being created */
#define SRUN 2 /* runnable */
#define SSLEEP 3
#define SSTOP 4
#define SZOMB 5 /* ended, not yet waited for */

#endif
