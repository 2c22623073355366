// Test support for the shared-memory tests: child processes started with posix_spawn (never a
// bare fork once the pool is up), raw access to shared objects at literal offsets, per-run names.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/platform/QvTarget.h"
#include "decoder/platform/QvThread.h"

extern char** environ;

namespace shmtest {

inline uint64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

// The version page before a shared object's body: one system page on Linux, 16 KiB in the macOS
// layout.
inline size_t VersionPageSize() { return QV_TARGET_MACOS ? 16384u : static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The platform word and name a version page of this build carries.
#if QV_TARGET_MACOS
#define QVT_PLATFORM "macOS"
constexpr uint32_t kPlatformWord = 4;
#else
#define QVT_PLATFORM "Linux"
constexpr uint32_t kPlatformWord = 1;
#endif

// The thread id the library records for the calling thread: the kernel's on Linux (asked here
// independently), the library's per-process counter on macOS.
inline uint32_t ThisThreadId() {
  if constexpr (kQvThreadIdsAreKernelIds) return static_cast<uint32_t>(syscall(SYS_gettid));
  return QvCurrentThreadId();
}

// The process id a test object's name was made with: the name is (after an optional "QvSTC_",
// the cache's prefix) one of the tests' prefixes, the creating test's process id and a non-digit.
// 0 when the name is not a test object's.
inline pid_t TestObjectPid(const char* name) {
  if (strncmp(name, "QvSTC_", 6) == 0) name += 6;
  for (const char* prefix : {"qvt", "qvmf"}) {
    const size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0) continue;
    const char* p = name + n;
    uint64_t pid = 0;
    while (*p >= '0' && *p <= '9' && pid <= 0x7fffffff) pid = pid * 10 + uint64_t(*p++ - '0');
    if (p == name + n || *p == '\0' || pid == 0 || pid > 0x7fffffff) return 0;
    return static_cast<pid_t>(pid);
  }
  return 0;
}

// Removes the test objects left in /dev/shm, and the test files in /tmp, by test processes that
// are gone (one killed at its time-out, say); a living process's objects stay. Returns how many
// were removed.
inline int RemoveDeadRunsObjects() {
  int removed = 0;
  auto dead = [](pid_t pid) { return pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; };
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = TestObjectPid(e->d_name);
      if (pid != 0 && dead(pid) && shm_unlink(("/" + std::string(e->d_name)).c_str()) == 0) ++removed;
    }
    closedir(d);
  }
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d)) {
      if (strncmp(e->d_name, "qvt", 3) != 0 || e->d_type != DT_REG) continue;
      const pid_t pid = TestObjectPid(e->d_name);
      if (pid != 0 && dead(pid) && unlink(("/tmp/" + std::string(e->d_name)).c_str()) == 0) ++removed;
    }
    closedir(d);
  }
  return removed;
}

// A unique tag for this test process: names of every object it creates contain it.
inline std::string RunTag() { return "qvt" + std::to_string(getpid()); }

// A name for a test object, unique in this run. The first one also clears what earlier runs that
// did not end (killed at a time-out) left behind.
inline std::string UniqueName(const char* what) {
  static const int cleared = RemoveDeadRunsObjects();
  (void)cleared;
  static int counter = 0;
  return RunTag() + what + std::to_string(++counter);
}

// Field `n` (1-based) of /proc/<pid>/stat, counted after the name.
inline std::string StatField(pid_t pid, int n) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream in(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= n && (in >> field); ++i) {
  }
  return field;
}

// Waits (10 s at most) until the process's state letter in /proc/<pid>/stat is `state` ('T'
// stopped, 'Z' zombie); false when it never was.
inline bool WaitForState(pid_t pid, char state) {
  const uint64_t end = NowMs() + 10000;
  while (NowMs() < end) {
    const std::string s = StatField(pid, 3);
    if (!s.empty() && s[0] == state) return true;
    usleep(2000);
  }
  return false;
}

// Entries of /dev/shm whose name contains the text.
inline std::vector<std::string> ShmEntries(const std::string& containing) {
  std::vector<std::string> out;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (strstr(e->d_name, containing.c_str())) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// A child process with pipes on stdin, stdout and stderr.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
  }

  bool Start(const std::vector<std::string>& args) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  pid_t Pid() const { return pid_; }

  // One line of the child's stdout (without the line end); empty on time-out or end of file.
  std::string ReadLine(int timeoutMs = 20000) {
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const uint64_t now = NowMs();
      if (now >= end) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(end - now)) <= 0) return "";
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void Send(const std::string& line) {
    const std::string s = line + "\n";
    if (write(in_, s.data(), s.size()) < 0) {
    }
  }
  void CloseStdin() { CloseFd(in_); }
  void Signal(int s) {
    if (pid_ > 0) kill(pid_, s);
  }

  // Waits for the end of the child; the wait status.
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
    pid_ = -1;
    return status_;
  }

  // Everything the child wrote on stderr (after it ended).
  std::string Stderr() {
    std::string s;
    char chunk[512];
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<size_t>(n));
    return s;
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = 0;
  std::string buf_;
};

// An independent mapping of a shared-memory object: reads and writes at literal offsets from
// the start of its body (after the version page), written without the library's structs.
class Raw {
 public:
  explicit Raw(const std::string& objectName) {
    const int fd = shm_open(objectName.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) base_ = static_cast<uint8_t*>(m);
    }
    close(fd);
  }
  ~Raw() {
    if (base_) munmap(base_, size_);
  }
  bool ok() const { return base_ != nullptr; }
  size_t size() const { return size_; }
  uint8_t* page() const { return base_; }
  uint8_t* body() const { return base_ + VersionPageSize(); }
  uint32_t u32(uint64_t off) const {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(body() + off), __ATOMIC_ACQUIRE);
  }
  uint64_t u64(uint64_t off) const {
    return __atomic_load_n(reinterpret_cast<uint64_t*>(body() + off), __ATOMIC_ACQUIRE);
  }
  void set32(uint64_t off, uint32_t v) const {
    __atomic_store_n(reinterpret_cast<uint32_t*>(body() + off), v, __ATOMIC_RELEASE);
  }
  void set64(uint64_t off, uint64_t v) const {
    __atomic_store_n(reinterpret_cast<uint64_t*>(body() + off), v, __ATOMIC_RELEASE);
  }
  std::string str(uint64_t off, size_t max) const {
    const char* p = reinterpret_cast<const char*>(body() + off);
    return std::string(p, strnlen(p, max));
  }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

// The command prefix that runs a process as the first process (pid 1) of a pid namespace of its own
// (with its own /proc; ended with the unshare process that made it), sharing /dev/shm.
inline std::vector<std::string> NewPidNamespace() {
  return {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
}

// Whether this machine lets tests make pid namespaces (root, and unshare works).
inline bool PidNamespacesAvailable() {
  if (geteuid() != 0) return false;
  Child c;
  if (!c.Start({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", "echo $$"})) return false;
  const bool ok = c.ReadLine(10000) == "1";
  c.Wait();
  return ok;
}

// Literal offsets of the pool body: the Linux x86-64 layout (40-byte mutexes) and the macOS one
// (64-byte mutexes: 168-byte mutex slots, 232-byte event slots, the mutex 120 and condition 184
// bytes into an event slot).
namespace pool {
constexpr uint64_t kReady = 0, kNumUsers = 4, kLockOwnerPid = 8, kLockOwnerThread = 12, kLockSpin = 16;
// Where the system has no creation lock (macOS): the process id of the process that initialises.
constexpr uint64_t kInitialiser = 20;
#if QV_TARGET_MACOS
constexpr uint64_t kBodySize = 179040, kMutexSlotSize = 168, kEventSlotSize = 232;
constexpr uint64_t kEventSlots = 43032, kUsers = 161816, kAccessServers = 162840, kDecoders = 163864;
constexpr uint64_t kNumAccessServers = 167960, kAccessServerChanges = 167964, kNumDecoders = 167968;
#else
constexpr uint64_t kBodySize = 160608, kMutexSlotSize = 144, kEventSlotSize = 208;
constexpr uint64_t kEventSlots = 36888, kUsers = 143384, kAccessServers = 144408, kDecoders = 145432;
constexpr uint64_t kNumAccessServers = 149528, kAccessServerChanges = 149532, kNumDecoders = 149536;
#endif
// The owner words of user slot i (in the body's reserved area) and of access-server and decoder
// slots (in theirs): pid, pidNs, clockNs, 0, start (64), incarnation (64), beat (64).
#if QV_TARGET_MACOS
constexpr uint64_t kUserOwners = 167976;
#else
constexpr uint64_t kUserOwners = 149544;
#endif
constexpr uint64_t UserOwner(uint32_t i) { return kUserOwners + 40ull * i; }
constexpr uint64_t kAccessOwner = 88, kDecoderOwner = 24;
constexpr uint64_t kOwnerPid = 0, kOwnerPidNs = 4, kOwnerClockNs = 8, kOwnerStart = 16, kOwnerIncarnation = 24,
                   kOwnerBeat = 32;
constexpr uint64_t MutexSlot(uint32_t i) { return 24 + kMutexSlotSize * i; }
constexpr uint64_t EventSlot(uint32_t i) { return kEventSlots + kEventSlotSize * i; }
constexpr uint64_t UserSlot(uint32_t i) { return kUsers + 16ull * i; }
constexpr uint64_t AccessSlot(uint32_t i) { return kAccessServers + 128ull * i; }
constexpr uint64_t DecoderSlot(uint32_t i) { return kDecoders + 64ull * i; }
}  // namespace pool

// Literal offsets of the tape cache body.
namespace cache {
constexpr uint64_t kTotalSize = 0, kWriterPid = 8;
constexpr uint64_t Waiting(uint32_t k) { return 16 + 4ull * k; }
constexpr uint64_t Pinned(uint32_t k) { return 120 + 4ull * k; }
constexpr uint64_t ReaderPid(uint32_t k) { return 224 + 4ull * k; }
constexpr uint64_t ReaderThread(uint32_t k) { return 328 + 4ull * k; }
constexpr uint64_t kFilePosition = 432, kTapeFileName = 440, kMostRecentBlock = 708, kMostRecentBytes = 712;
constexpr uint64_t kWriteIndex = 716, kNumBlocks = 728, kBlocksAllocated = 732;
constexpr uint64_t Record(uint32_t k) { return 784 + 624ull * k; }
constexpr uint64_t Block(uint32_t i) { return 17008 + 65568ull * i; }
constexpr uint64_t AccessStatus(uint32_t n) { return 17008 + 65568ull * n; }
}  // namespace cache

}  // namespace shmtest
