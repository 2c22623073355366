/* Stand-in for the Mach calls the decoder's macOS configuration makes (host processor ticks,
 * thread times, port rights), so that configuration builds and runs on Linux. Declares only what
 * the library uses, with the shapes and counts its code depends on; the behind-the-scenes values
 * (port names, flavour numbers) are the stand-in's own. QvMacStandin.cpp fills the calls from
 * Linux facilities or from what a test scripted (QvMacStandinControl.h). */
#ifndef QV_MACOS_STANDIN_MACH_H
#define QV_MACOS_STANDIN_MACH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef unsigned int natural_t;
typedef int integer_t;
typedef natural_t mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef mach_port_t ipc_space_t;
typedef mach_port_t host_t;
typedef mach_port_t thread_act_t;
typedef natural_t mach_msg_type_number_t;
typedef integer_t host_flavor_t;
typedef natural_t thread_flavor_t;
typedef integer_t* host_info_t;
typedef integer_t* thread_info_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_INVALID_RIGHT 17
#define MACH_PORT_NULL ((mach_port_t)0)

/* Processor ticks of the whole host, one counter per state, 32 bits each (they wrap). */
#define CPU_STATE_USER 0
#define CPU_STATE_SYSTEM 1
#define CPU_STATE_IDLE 2
#define CPU_STATE_NICE 3
#define CPU_STATE_MAX 4
typedef struct host_cpu_load_info {
  natural_t cpu_ticks[CPU_STATE_MAX];
} host_cpu_load_info_data_t;
#define HOST_CPU_LOAD_INFO 3
#define HOST_CPU_LOAD_INFO_COUNT ((mach_msg_type_number_t)(sizeof(host_cpu_load_info_data_t) / sizeof(integer_t)))

/* A thread's times in seconds and microseconds (THREAD_BASIC_INFO: 10 words). */
typedef struct time_value {
  integer_t seconds;
  integer_t microseconds;
} time_value_t;
struct thread_basic_info {
  time_value_t user_time;
  time_value_t system_time;
  integer_t cpu_usage;
  integer_t policy;
  integer_t run_state;
  integer_t flags;
  integer_t suspend_count;
  integer_t sleep_time;
};
typedef struct thread_basic_info thread_basic_info_data_t;
#define THREAD_BASIC_INFO 3
#define THREAD_BASIC_INFO_COUNT ((mach_msg_type_number_t)(sizeof(thread_basic_info_data_t) / sizeof(natural_t)))

/* A thread's times in nanoseconds and its name (THREAD_EXTENDED_INFO: 28 words). */
struct thread_extended_info {
  uint64_t pth_user_time;
  uint64_t pth_system_time;
  int32_t pth_cpu_usage;
  int32_t pth_policy;
  int32_t pth_run_state;
  int32_t pth_flags;
  int32_t pth_sleep_time;
  int32_t pth_curpri;
  int32_t pth_priority;
  int32_t pth_maxpriority;
  char pth_name[64];
};
typedef struct thread_extended_info thread_extended_info_data_t;
#define THREAD_EXTENDED_INFO 5
#define THREAD_EXTENDED_INFO_COUNT ((mach_msg_type_number_t)(sizeof(thread_extended_info_data_t) / sizeof(natural_t)))

/* The host and the calling thread as ports. mach_host_self() and mach_thread_self() each hand the
 * caller a new send right, which it gives back with mach_port_deallocate(mach_task_self(), port);
 * mach_task_self() is the task's own name and needs no giving back. */
host_t mach_host_self(void);
mach_port_t mach_task_self(void);
thread_act_t mach_thread_self(void);
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

kern_return_t host_statistics(host_t host, host_flavor_t flavor, host_info_t info, mach_msg_type_number_t* count);
kern_return_t thread_info(thread_act_t thread, thread_flavor_t flavor, thread_info_t info,
                          mach_msg_type_number_t* count);

#ifdef __cplusplus
}
#endif

#endif
