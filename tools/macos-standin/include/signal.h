/* The host's <signal.h> with the macOS numbers and sizes the decoder's macOS configuration must
 * not confuse with Linux's (see mach/mach.h of this stand-in for what the stand-in is):
 *  - SIGUSR1 is 30 on macOS (on Linux 10, which is SIGBUS on macOS), so the library's private
 *    signal travels as 30 here and code that wrote 10 for it fails;
 *  - SIGSTKSZ is 131,072 and MINSIGSTKSZ 32,768 on macOS (QV_MAC_SIGSTKSZ names the former).
 * Linux's signal 30 is otherwise unused by the host's libraries. */
#ifndef QV_MACOS_STANDIN_SIGNAL_H
#define QV_MACOS_STANDIN_SIGNAL_H

#include_next <signal.h>

#undef SIGUSR1
#define SIGUSR1 30
#undef SIGSTKSZ
#define SIGSTKSZ 131072
#undef MINSIGSTKSZ
#define MINSIGSTKSZ 32768
#define QV_MAC_SIGSTKSZ 131072

#endif
