// The stand-in's calls (see include/mach/mach.h): Mach host and thread information and port
// rights, quality-of-service classes, the one-argument thread name, the relative condition wait,
// and the wrappers that model macOS behaviours (QvMacStandin.h). Built from Linux facilities; this
// file is not part of the macOS configuration itself and is compiled without the poison list.
#include <fcntl.h>
#include <libproc.h>
#include <mach/mach.h>
#include <pthread.h>
#include <pthread/qos.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/proc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "QvMacStandinControl.h"

#undef pthread_setname_np  // the host's two-argument form, below

namespace {

// Page size that sysconf, getpagesize and QvMacStandinPageSize report and that Aligned checks
// against; QvMacStandinMmap starts every non-fixed mapping on a multiple of it.
constexpr size_t kMacPage = 16384;
// Compared with strlen, so the terminator is not counted: a 31-character name passes, a
// 32-character one fails with ENAMETOOLONG.
constexpr size_t kMacShmNameMax = 31;  // PSHMNAMLEN
// t_name holds this many characters plus the terminator.
constexpr size_t kMacThreadNameMax = 63;

// True only for multiples of 16384: an address ending in 0x4000 passes, one ending in 0x1000
// (aligned only to 4 KiB) does not; null passes too.
bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kMacPage == 0; }

// ---- ports -------------------------------------------------------------------------------------
constexpr mach_port_t kHostPort = 0x103;
// The only space mach_port_deallocate accepts; mach_task_self returns it without counting a right.
constexpr mach_port_t kTaskPort = 0x107;
// Table entry i is given port kFirstThreadPort + 4 * i, so entry 2 has kFirstThreadPort + 8.
constexpr mach_port_t kFirstThreadPort = 0x1003;
// Entries are only appended, never removed, so once 4096 distinct threads have asked, later
// threads get MACH_PORT_NULL.
constexpr uint32_t kMaxThreadPorts = 4096;

// One thread's entry: its pthread, whether the slot is filled, and how many rights
// mach_thread_self has handed out for it that have not been deallocated.
struct ThreadPort {
  pthread_t thread;
  bool used;
  uint32_t rights;
};

// Guards the thread table, its count, g_hostRights and every entry's rights; the functions ending
// in Locked expect the caller to hold it.
std::mutex g_portLock;
ThreadPort g_threadPorts[kMaxThreadPorts];
uint32_t g_threadPortCount = 0;
uint32_t g_hostRights = 0;
// Rights handed out by mach_host_self and mach_thread_self minus those returned;
// QvMacStandinPortRights reports it, so a leaked right shows as a nonzero count.
std::atomic<int64_t> g_outstanding{0};
// Counts deallocations of unknown names or names with no right left; read by
// QvMacStandinPortErrors.
std::atomic<uint32_t> g_portErrors{0};

// The port of a thread (made on first use); MACH_PORT_NULL when the table is full. Lock held.
mach_port_t PortOfLocked(pthread_t t) {
  // Linear search; a thread already in the table always gets the same port back.
  for (uint32_t i = 0; i < g_threadPortCount; ++i)
    if (g_threadPorts[i].used && pthread_equal(g_threadPorts[i].thread, t)) return kFirstThreadPort + i * 4;
  if (g_threadPortCount == kMaxThreadPorts) return MACH_PORT_NULL;
  g_threadPorts[g_threadPortCount] = ThreadPort{t, true, 0};
  return kFirstThreadPort + 4 * g_threadPortCount++;
}

// Reverses PortOfLocked's numbering: kFirstThreadPort + 6 is rejected as off the step of 4, and
// kFirstThreadPort + 8 maps to entry 2 only if that entry exists.
ThreadPort* EntryLocked(mach_port_t port) {
  if (port < kFirstThreadPort || (port - kFirstThreadPort) % 4 != 0) return nullptr;
  const uint32_t i = (port - kFirstThreadPort) / 4;
  return i < g_threadPortCount && g_threadPorts[i].used ? &g_threadPorts[i] : nullptr;
}

// ---- scripted values ---------------------------------------------------------------------------
struct Ticks {
  // One sample of cumulative CPU ticks indexed by the CPU_STATE_* constants, in the order
  // host_statistics copies into cpu_ticks.
  uint32_t v[CPU_STATE_MAX];
};
// A ring of 64 scripted samples: g_tickHead is the oldest and g_tickCount the number waiting;
// QvMacStandinQueueCpuTicks appends, host_statistics consumes.
std::mutex g_tickLock;
Ticks g_tickQueue[64];
uint32_t g_tickHead = 0, g_tickCount = 0;

// Thread-local, so a scripted time, QoS class or name is seen only by the thread that set it.
thread_local bool t_timesScripted = false;
thread_local uint64_t t_userMicros = 0, t_systemMicros = 0;
thread_local qos_class_t t_qos = QOS_CLASS_UNSPECIFIED;
thread_local char t_name[kMacThreadNameMax + 1] = "";

// Reads the aggregate first line of /proc/stat: user, nice, system and idle, each truncated to 32
// bits; any other line shape fails, and host_statistics then returns KERN_FAILURE.
bool ProcStatTicks(Ticks* out) {
  FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return false;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0;
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idle);
  std::fclose(f);
  if (n != 4) return false;
  out->v[CPU_STATE_USER] = static_cast<uint32_t>(user);
  out->v[CPU_STATE_SYSTEM] = static_cast<uint32_t>(system);
  out->v[CPU_STATE_IDLE] = static_cast<uint32_t>(idle);
  out->v[CPU_STATE_NICE] = static_cast<uint32_t>(nice);
  return true;
}

// A thread's user and system time in microseconds: the calling thread's from its resource use,
// another thread's from its CPU clock (all counted as user time).
bool ThreadTimes(pthread_t t, uint64_t* user, uint64_t* system) {
  if (pthread_equal(t, pthread_self())) {
    // A scripted pair is used once and cleared, so the next call reads real resource use again.
    if (t_timesScripted) {
      t_timesScripted = false;
      *user = t_userMicros;
      *system = t_systemMicros;
      return true;
    }
    struct rusage ru;
    // RUSAGE_THREAD covers only the calling thread, hence this branch; 1 s and 250000 µs of user
    // time become 1250000.
    if (getrusage(RUSAGE_THREAD, &ru) != 0) return false;
    *user = uint64_t(ru.ru_utime.tv_sec) * 1000000u + uint64_t(ru.ru_utime.tv_usec);
    *system = uint64_t(ru.ru_stime.tv_sec) * 1000000u + uint64_t(ru.ru_stime.tv_usec);
    return true;
  }
  clockid_t clock;
  struct timespec ts;
  // The CPU clock does not split user from system time, so the whole amount is reported as user
  // and system is 0.
  if (pthread_getcpuclockid(t, &clock) != 0 || clock_gettime(clock, &ts) != 0) return false;
  *user = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
  *system = 0;
  return true;
}

// Lets QvMacStandinFtruncate tell objects from shm_open, which live on /dev/shm, apart from files
// on other file systems.
dev_t ShmDevice(bool* ok) {
  struct stat st;
  *ok = ::stat("/dev/shm", &st) == 0;
  return st.st_dev;
}

// The boot time in seconds since the epoch (the "btime" line of /proc/stat); 0 when unknown.
uint64_t BootTime() {
  FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long btime = 0;
  // If no btime line is found, btime stays 0.
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "btime %llu", &btime) == 1) break;
  std::fclose(f);
  return btime;
}

// The state letter and start time (clock ticks since boot) of process pid, from /proc/<pid>/stat:
// false (errno ESRCH) when there is no such process.
bool ProcessStat(int pid, char* state, unsigned long long* ticks) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) {
    errno = ESRCH;
    return false;
  }
  char line[2048];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')'; the next field is the state letter.
  const char* p = got ? std::strrchr(line, ')') : nullptr;
  if (!p || p[1] != ' ') {
    errno = ESRCH;
    return false;
  }
  p += 2;
  *state = *p;
  // Each pass skips one space; 19 passes from field 3 land on field 22, the start time.
  for (int field = 3; field < 22 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  if (!p || std::sscanf(p, "%llu", ticks) != 1) {
    errno = ESRCH;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// ---- Mach ----------------------------------------------------------------------------------
host_t mach_host_self(void) {
  // Each call is a new right that the caller must return with mach_port_deallocate to keep
  // g_outstanding balanced.
  std::lock_guard<std::mutex> lock(g_portLock);
  ++g_hostRights;
  g_outstanding.fetch_add(1);
  return kHostPort;
}

mach_port_t mach_task_self(void) { return kTaskPort; }

thread_act_t mach_thread_self(void) {
  std::lock_guard<std::mutex> lock(g_portLock);
  const mach_port_t port = PortOfLocked(pthread_self());
  // With the table full the port is MACH_PORT_NULL, EntryLocked finds nothing, and no right is
  // counted.
  if (ThreadPort* e = EntryLocked(port)) {
    ++e->rights;
    g_outstanding.fetch_add(1);
  }
  return port;
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
  if (task != kTaskPort) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(g_portLock);
  uint32_t* rights = nullptr;
  if (name == kHostPort) {
    rights = &g_hostRights;
  } else if (ThreadPort* e = EntryLocked(name)) {
    rights = &e->rights;
  }
  // A second deallocate, or a name never handed out, only counts an error; g_outstanding stays as
  // it was.
  if (!rights || *rights == 0) {
    g_portErrors.fetch_add(1);
    return KERN_INVALID_RIGHT;
  }
  --*rights;
  g_outstanding.fetch_sub(1);
  return KERN_SUCCESS;
}

// Adds no right, so passing the result to mach_port_deallocate counts an error unless a right from
// mach_thread_self is still outstanding.
mach_port_t pthread_mach_thread_np(pthread_t thread) {
  std::lock_guard<std::mutex> lock(g_portLock);
  return PortOfLocked(thread);
}

kern_return_t host_statistics(host_t host, host_flavor_t flavor, host_info_t info, mach_msg_type_number_t* count) {
  if (host != kHostPort || flavor != HOST_CPU_LOAD_INFO || !info || !count || *count < HOST_CPU_LOAD_INFO_COUNT)
    return KERN_INVALID_ARGUMENT;
  Ticks t{};
  bool have = false;
  {
    std::lock_guard<std::mutex> lock(g_tickLock);
    // A queued sample wins over /proc/stat and is consumed; only an empty queue falls back to live
    // counters.
    if (g_tickCount) {
      t = g_tickQueue[g_tickHead];
      g_tickHead = (g_tickHead + 1) % 64;
      --g_tickCount;
      have = true;
    }
  }
  if (!have && !ProcStatTicks(&t)) return KERN_FAILURE;
  host_cpu_load_info_data_t data;
  for (int i = 0; i < CPU_STATE_MAX; ++i) data.cpu_ticks[i] = t.v[i];
  std::memcpy(info, &data, sizeof data);
  *count = HOST_CPU_LOAD_INFO_COUNT;
  return KERN_SUCCESS;
}

kern_return_t thread_info(thread_act_t thread, thread_flavor_t flavor, thread_info_t info,
                          mach_msg_type_number_t* count) {
  if (!info || !count) return KERN_INVALID_ARGUMENT;
  pthread_t t;
  {
    std::lock_guard<std::mutex> lock(g_portLock);
    ThreadPort* e = EntryLocked(thread);
    // The pthread is copied out under the lock, and the times are read after the lock is released.
    if (!e) return KERN_INVALID_ARGUMENT;
    t = e->thread;
  }
  uint64_t user = 0, system = 0;
  if (flavor == THREAD_BASIC_INFO) {
    if (*count < THREAD_BASIC_INFO_COUNT) return KERN_INVALID_ARGUMENT;
    if (!ThreadTimes(t, &user, &system)) return KERN_INVALID_ARGUMENT;
    thread_basic_info_data_t b{};
    // Microseconds split into seconds and remainder: 1250000 becomes 1 s and 250000 µs.
    b.user_time = {static_cast<integer_t>(user / 1000000u), static_cast<integer_t>(user % 1000000u)};
    b.system_time = {static_cast<integer_t>(system / 1000000u), static_cast<integer_t>(system % 1000000u)};
    b.run_state = 1;
    std::memcpy(info, &b, sizeof b);
    *count = THREAD_BASIC_INFO_COUNT;
    return KERN_SUCCESS;
  }
  if (flavor == THREAD_EXTENDED_INFO) {
    if (*count < THREAD_EXTENDED_INFO_COUNT) return KERN_INVALID_ARGUMENT;
    if (!ThreadTimes(t, &user, &system)) return KERN_INVALID_ARGUMENT;
    thread_extended_info_data_t x{};
    // The extended flavour counts nanoseconds, hence the factor of 1000.
    x.pth_user_time = user * 1000u;
    x.pth_system_time = system * 1000u;
    x.pth_run_state = 1;
    // The name is thread-local, so it is known only when a thread asks about itself; other threads
    // get an empty name.
    if (pthread_equal(t, pthread_self())) std::snprintf(x.pth_name, sizeof x.pth_name, "%s", t_name);
    std::memcpy(info, &x, sizeof x);
    *count = THREAD_EXTENDED_INFO_COUNT;
    return KERN_SUCCESS;
  }
  return KERN_INVALID_ARGUMENT;
}

// ---- threads -------------------------------------------------------------------------------
int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority) {
  // QOS_CLASS_UNSPECIFIED and any unlisted value give EINVAL.
  switch (qos_class) {
    case QOS_CLASS_USER_INTERACTIVE:
    case QOS_CLASS_USER_INITIATED:
    case QOS_CLASS_DEFAULT:
    case QOS_CLASS_UTILITY:
    case QOS_CLASS_BACKGROUND:
      break;
    default:
      return EINVAL;
  }
  if (relative_priority < QOS_MIN_RELATIVE_PRIORITY || relative_priority > 0) return EINVAL;
  t_qos = qos_class;
  return 0;
}

qos_class_t qos_class_self(void) { return t_qos; }

int QvMacStandinSetThreadName(const char* name) {
  if (!name) return EINVAL;
  const size_t n = std::strlen(name);
  // A 63-character name fits; a 64-character one fails and keeps the old name.
  if (n > kMacThreadNameMax) return ENAMETOOLONG;
  std::memcpy(t_name, name, n + 1);
  // Also visible to Linux tools (the kernel keeps 15 characters).
  char kernel[16];
  // The kernel copy takes at most 15 characters: a 20-character name is cut to its first 15 there,
  // while t_name keeps all 20.
  const size_t k = n < sizeof kernel - 1 ? n : sizeof kernel - 1;
  std::memcpy(kernel, name, k);
  kernel[k] = '\0';
  pthread_setname_np(pthread_self(), kernel);
  return 0;
}

// Only the main thread has a thread id equal to the process id.
int pthread_main_np(void) { return syscall(SYS_gettid) == getpid() ? 1 : 0; }

int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime) {
  struct timespec deadline;
  // The relative wait becomes an absolute CLOCK_REALTIME deadline, the default clock of
  // pthread_cond_timedwait: 10.8 s plus 0.5 s gives tv_nsec 1.3e9, normalised to 11 s and 300 ms.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += reltime->tv_sec;
  deadline.tv_nsec += reltime->tv_nsec;
  while (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

// ---- wrappers ------------------------------------------------------------------------------
int QvMacStandinShmOpen(const char* name, int flags, mode_t mode) {
  if (name && std::strlen(name) > kMacShmNameMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return shm_open(name, flags, mode);
}

int QvMacStandinShmUnlink(const char* name) {
  if (name && std::strlen(name) > kMacShmNameMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return shm_unlink(name);
}

int QvMacStandinFtruncate(int fd, off_t length) {
  struct stat st;
  bool ok = false;
  const dev_t shm = ShmDevice(&ok);
  // The first ftruncate of a zero-size object on /dev/shm sets its size, and every later one fails
  // with EINVAL; other files are resized as usual.
  if (ok && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == shm && st.st_size != 0) {
    errno = EINVAL;  // a shared-memory object takes its size once
    return -1;
  }
  return ftruncate(fd, length);
}

int QvMacStandinMadvise(void* address, size_t length, int advice) {
  if (!Aligned(address)) {
    errno = EINVAL;
    return -1;
  }
  // Runs only after the alignment check, so an unaligned MADV_DONTNEED still fails.
  if (advice == MADV_DONTNEED) return 0;  // a hint: the pages keep their bytes
  return madvise(address, length, advice);
}

void* QvMacStandinMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  // With MAP_FIXED the caller's address is kept, so it is only checked.
  if (flags & MAP_FIXED) {
    if (!Aligned(address)) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return mmap(address, length, protection, flags, fd, offset);
  }
  void* p = mmap(address, length, protection, flags, fd, offset);
  if (p == MAP_FAILED || Aligned(p)) return p;
  // Placed off a 16 KiB boundary: map again inside a reservation one page larger.
  munmap(p, length);
  const size_t host = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Worked through with 4 KiB host pages and a length of 10000: rounded is 12288 and span is
  // 28672; the aligned start lies at most 12288 bytes into the reservation, so the mapping fits
  // inside it.
  const size_t rounded = (length + host - 1) / host * host;
  const size_t span = rounded + kMacPage;
  void* r = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) return MAP_FAILED;
  const uintptr_t start = reinterpret_cast<uintptr_t>(r);
  const uintptr_t at = (start + kMacPage - 1) / kMacPage * kMacPage;
  // MAP_FIXED replaces the reserved pages at that address; the unused parts before and after are
  // unmapped afterwards, so no PROT_NONE area is left.
  void* q = mmap(reinterpret_cast<void*>(at), length, protection, flags | MAP_FIXED, fd, offset);
  if (q == MAP_FAILED) {
    // errno is saved across munmap so that the caller sees why the mapping failed.
    const int e = errno;
    munmap(r, span);
    errno = e;
    return MAP_FAILED;
  }
  if (at > start) munmap(r, at - start);
  const uintptr_t end = start + span;
  if (end > at + rounded) munmap(reinterpret_cast<void*>(at + rounded), end - (at + rounded));
  return q;
}

int QvMacStandinMprotect(void* address, size_t length, int protection) {
  if (!Aligned(address)) {
    errno = EINVAL;
    return -1;
  }
  return mprotect(address, length, protection);
}

int QvMacStandinMunmap(void* address, size_t length) {
  if (!Aligned(address)) {
    errno = EINVAL;
    return -1;
  }
  return munmap(address, length);
}

long QvMacStandinSysconf(int name) {
  // Only the page size is changed; every other name goes to the system's sysconf.
  if (name == _SC_PAGESIZE) return static_cast<long>(kMacPage);
  return ::sysconf(name);
}

int QvMacStandinGetpagesize(void) { return static_cast<int>(kMacPage); }

// ---- processes -----------------------------------------------------------------------------
int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int buffersize) {
  // Failures return 0 with errno set; success returns the number of bytes written.
  if (flavor != PROC_PIDTBSDINFO || !buffer || buffersize < static_cast<int>(sizeof(struct proc_bsdinfo))) {
    errno = EINVAL;
    return 0;
  }
  char state = 0;
  unsigned long long ticks = 0;
  if (pid <= 0 || !ProcessStat(pid, &state, &ticks)) {
    errno = ESRCH;
    return 0;
  }
  const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  struct proc_bsdinfo info {};
  info.pbi_pid = static_cast<uint32_t>(pid);
  // Z or X means zombie, T stopped and R running; every other letter counts as sleeping.
  info.pbi_status = state == 'Z' || state == 'X' ? SZOMB : state == 'T' ? SSTOP : state == 'R' ? SRUN : SSLEEP;
  // At 100 Hz, 250 ticks are 2500000 µs, so the process started 2 s and 500000 µs after boot.
  const unsigned long long micros = ticks * 1000000ull / static_cast<unsigned long long>(hz);
  info.pbi_start_tvsec = BootTime() + micros / 1000000ull;
  info.pbi_start_tvusec = micros % 1000000ull;
  std::memcpy(buffer, &info, sizeof info);
  return static_cast<int>(sizeof info);
}

// ---- control -------------------------------------------------------------------------------
void QvMacStandinQueueCpuTicks(uint32_t user, uint32_t system, uint32_t idle, uint32_t nice) {
  std::lock_guard<std::mutex> lock(g_tickLock);
  // When the queue is full, the new sample is dropped without notice.
  if (g_tickCount == 64) return;
  // The free slot follows the newest sample: with head 62 and 3 samples queued, the next goes to
  // (62 + 3) % 64 = 1.
  Ticks& t = g_tickQueue[(g_tickHead + g_tickCount) % 64];
  t.v[CPU_STATE_USER] = user;
  t.v[CPU_STATE_SYSTEM] = system;
  t.v[CPU_STATE_IDLE] = idle;
  t.v[CPU_STATE_NICE] = nice;
  ++g_tickCount;
}

void QvMacStandinClearCpuTicks(void) {
  std::lock_guard<std::mutex> lock(g_tickLock);
  g_tickHead = 0;
  g_tickCount = 0;
}

uint32_t QvMacStandinQueuedCpuTicks(void) {
  std::lock_guard<std::mutex> lock(g_tickLock);
  return g_tickCount;
}

// Affects only the calling thread's next ThreadTimes call.
void QvMacStandinScriptThreadTimes(uint64_t userMicroseconds, uint64_t systemMicroseconds) {
  t_timesScripted = true;
  t_userMicros = userMicroseconds;
  t_systemMicros = systemMicroseconds;
}

int64_t QvMacStandinPortRights(void) { return g_outstanding.load(); }
uint32_t QvMacStandinPortErrors(void) { return g_portErrors.load(); }
const char* QvMacStandinThreadName(void) { return t_name; }
size_t QvMacStandinPageSize(void) { return kMacPage; }

// Fills bytes from hostSize up to macSize with a pattern that depends on each offset, so
// QvMacStandinObjectTailIntact returns 0 after any write into that range; if macSize is not above
// hostSize, nothing is filled and the check returns 1.
void QvMacStandinFillObjectTail(void* object, size_t hostSize, size_t macSize) {
  unsigned char* p = static_cast<unsigned char*>(object);
  for (size_t i = hostSize; i < macSize; ++i) p[i] = static_cast<unsigned char>(0xA5 ^ i);
}

int QvMacStandinObjectTailIntact(const void* object, size_t hostSize, size_t macSize) {
  const unsigned char* p = static_cast<const unsigned char*>(object);
  for (size_t i = hostSize; i < macSize; ++i)
    if (p[i] != static_cast<unsigned char>(0xA5 ^ i)) return 0;
  return 1;
}

}  // extern "C"
