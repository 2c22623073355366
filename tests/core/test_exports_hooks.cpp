// The library's load and unload hooks: loading and unloading libqv.so many times leaves the
// process as it was (SIGUSR1 disposition, alternate signal stack, open descriptors). Each case
// runs in a child process so that the test program's own state does not matter.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "YarmicAPI.h"
#include "drv_libqv.h"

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

TEST(LibraryHooks, LoadUnloadHundredTimesLeavesNoTrace) {
  for (bool hostHandler : {false, true}) {
    SCOPED_TRACE(hostHandler ? "host handler installed" : "default disposition");
    EXPECT_EQ(RunInChild(hostHandler), 0);
  }
}

}  // namespace
