// The library's load and unload hooks: loading and unloading libqv.so many times leaves the
// process as it was (SIGUSR1 disposition, alternate signal stack, open descriptors, the memory
// in use). Each case runs in a child process so that the test program's own state does not matter.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "YarmicAPI.h"
#include "drv_libqv.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#endif
#ifdef QV_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

void HostHandler(int) {}

// Exit codes of the child: 0 fine, others name the first check that failed.
int LoadUnloadManyTimes(bool hostHandler) {
  if (hostHandler) {
    struct sigaction sa {};
    sa.sa_handler = HostHandler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) return 10;
  }
  struct sigaction before {};
  sigaction(SIGUSR1, nullptr, &before);
  stack_t altBefore{};
  sigaltstack(nullptr, &altBefore);
  const int fdsBefore = CountOpenFds();

  for (int i = 0; i < 100; ++i) {
    void* h = dlopen(QV_LIBQV_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) return 11;
    auto version = reinterpret_cast<YarmicAPIVersion>(dlsym(h, "sYarmicAPIVersion"));
    if (!version || version() != 0x0302000Bu) return 12;
    // While loaded, the loading thread has its alternate stack.
    stack_t during{};
    sigaltstack(nullptr, &during);
    if (during.ss_flags & SS_DISABLE) return 13;
    if (dlclose(h) != 0) return 14;
  }

  struct sigaction after {};
  sigaction(SIGUSR1, nullptr, &after);
  if (after.sa_handler != before.sa_handler) return 20;
  if ((after.sa_flags & SA_SIGINFO) != (before.sa_flags & SA_SIGINFO)) return 21;
  stack_t altAfter{};
  sigaltstack(nullptr, &altAfter);
  if ((altAfter.ss_flags & SS_DISABLE) != (altBefore.ss_flags & SS_DISABLE)) return 22;
  if (CountOpenFds() != fdsBefore) return 23;
  // A SIGUSR1 now takes the host's course: the host handler runs, or the default ends the process.
  if (hostHandler) {
    raise(SIGUSR1);
    return 0;
  }
  return 0;
}

int RunInChild(bool hostHandler) {
  const pid_t pid = fork();
  if (pid == 0) _exit(LoadUnloadManyTimes(hostHandler));
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The process's data size (heap and private mappings) in KiB, from /proc/self/status.
long DataSizeKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmData:", 7) == 0) kib = strtol(line + 7, nullptr, 10);
  }
  fclose(f);
  return kib;
}

// Loads and unloads the library `cycles` times and writes what it measured into the pipe: the
// heap in use and the data size after the first `warm` cycles and after the last one (what the
// first loads leave once, such as the dynamic loader's own bookkeeping, is left out), and whether
// the leak checker found anything.
void MeasureLoadUnload(int fd, int warm, int cycles) {
  long sizes[5] = {-1, -1, -1, -1, 0};
  for (int i = 0; i < cycles; ++i) {
    void* h = dlopen(QV_LIBQV_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h || dlclose(h) != 0) break;
    if (i + 1 == warm || i + 1 == cycles) {
      long* at = i + 1 == warm ? sizes : sizes + 2;
      at[0] = static_cast<long>(mallinfo2().uordblks);
      at[1] = DataSizeKiB();
    }
  }
#ifdef QV_TEST_ASAN
  // What an unloaded copy leaves allocated can no longer be reached from anything still mapped.
  sizes[4] = __lsan_do_recoverable_leak_check();
#endif
  (void)!write(fd, sizes, sizeof sizes);
}

TEST(LibraryHooks, ThousandsOfLoadsAndUnloadsKeepTheProcessSize) {
#ifdef QV_TEST_ASAN
  // The sanitizer keeps records of every load (the library's globals, its shadow) and serves the
  // heap itself, so the sizes mean nothing there: the leak checker judges instead.
  const int warm = 10, cycles = 200;
#else
  const int warm = 100, cycles = 2000;
#endif
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    MeasureLoadUnload(fds[1], warm, cycles);
    _exit(0);
  }
  close(fds[1]);
  long sizes[5] = {-1, -1, -1, -1, -1};
  const ssize_t got = read(fds[0], sizes, sizeof sizes);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof sizes));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GE(sizes[2], 0) << "a load or unload failed";
  EXPECT_EQ(sizes[4], 0) << "the leak checker found what unloaded copies left behind";
#ifndef QV_TEST_ASAN
  // A copy of the library that kept as little as 1 KiB per load would add almost 2 MB here.
  const long heapGrowth = sizes[2] - sizes[0];
  EXPECT_LT(heapGrowth, 128 * 1024) << "heap in use grew by " << heapGrowth << " bytes over "
                                    << cycles - warm << " loads";
  const long dataGrowth = sizes[3] - sizes[1];
  EXPECT_LT(dataGrowth, 2 * 1024) << "data size grew by " << dataGrowth << " KiB over "
                                  << cycles - warm << " loads";
#endif
}

TEST(LibraryHooks, LoadUnloadHundredTimesLeavesNoTrace) {
  for (bool hostHandler : {false, true}) {
    SCOPED_TRACE(hostHandler ? "host handler installed" : "default disposition");
    EXPECT_EQ(RunInChild(hostHandler), 0);
  }
}

}  // namespace
