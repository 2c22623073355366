// Signal dispositions around loading and unloading a library that uses handler frames: before
// load, after load, after unload, with and without a host's own SIGUSR1 handler, and with the
// loading thread not being the unloading one. The probe library is linked like libqv.so and its
// load and unload hooks call what the decoder library's hooks call. Every scenario runs in a
// fresh child process (threadsafe death-test style), so it starts from the system's dispositions.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

#define CHILD_REQUIRE(cond)                                                        \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
      std::_Exit(1);                                                               \
    }                                                                              \
  } while (0)

struct Probe {
  void* handle = nullptr;
  int (*raiseAndCatch)(int) = nullptr;
  void* (*signalHandler)() = nullptr;
  int (*touch)() = nullptr;
};

Probe Load() {
  Probe p;
  p.handle = dlopen(QV_EXCEPTION_PROBE, RTLD_NOW | RTLD_LOCAL);
  if (!p.handle) std::fprintf(stderr, "dlopen: %s\n", dlerror());
  CHILD_REQUIRE(p.handle);
  p.raiseAndCatch = reinterpret_cast<int (*)(int)>(dlsym(p.handle, "qvprobe_raise_and_catch"));
  p.signalHandler = reinterpret_cast<void* (*)()>(dlsym(p.handle, "qvprobe_signal_handler"));
  p.touch = reinterpret_cast<int (*)()>(dlsym(p.handle, "qvprobe_touch"));
  CHILD_REQUIRE(p.raiseAndCatch && p.signalHandler && p.touch);
  return p;
}

void Unload(Probe& p) {
  CHILD_REQUIRE(dlclose(p.handle) == 0);
  // Really gone from the process.
  CHILD_REQUIRE(dlopen(QV_EXCEPTION_PROBE, RTLD_NOW | RTLD_NOLOAD) == nullptr);
  p = Probe{};
}

struct sigaction Action(int s) {
  struct sigaction a;
  sigaction(s, nullptr, &a);
  return a;
}

std::atomic<int> g_hostCalls{0};
void HostHandler(int, siginfo_t*, void*) { g_hostCalls.fetch_add(1); }

void InstallHost() {
  struct sigaction a;
  std::memset(&a, 0, sizeof a);
  a.sa_sigaction = &HostHandler;
  a.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&a.sa_mask);
  CHILD_REQUIRE(sigaction(SIGUSR1, &a, nullptr) == 0);
}

// What the process had before the library: the host's handler or the default.
void RequirePreLibrary(bool host) {
  const struct sigaction a = Action(SIGUSR1);
  if (host) {
    CHILD_REQUIRE((a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &HostHandler);
  } else {
    CHILD_REQUIRE(!(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL);
  }
  CHILD_REQUIRE(Action(SIGTERM).sa_handler == SIG_DFL);
}

// The library's action, with its handler inside the probe library.
void RequireLibraryAction(const Probe& p) {
  const struct sigaction a = Action(SIGUSR1);
  CHILD_REQUIRE((a.sa_flags & SA_SIGINFO) && (a.sa_flags & SA_ONSTACK));
  CHILD_REQUIRE(reinterpret_cast<void*>(a.sa_sigaction) == p.signalHandler());
  Dl_info info;
  CHILD_REQUIRE(dladdr(reinterpret_cast<void*>(a.sa_sigaction), &info) != 0);
  CHILD_REQUIRE(info.dli_fname && std::strstr(info.dli_fname, "qv_exception_probe"));
  sigset_t empty, mask = a.sa_mask;
  sigemptyset(&empty);
  for (int s = 1; s < NSIG; ++s) CHILD_REQUIRE(sigismember(&mask, s) == sigismember(&empty, s));
  // SIGTERM is installed only while a heartbeat thread runs.
  CHILD_REQUIRE(Action(SIGTERM).sa_handler == SIG_DFL);
}

void SingleThreadScenario(bool host) {
  if (host) InstallHost();
  stack_t before;
  CHILD_REQUIRE(sigaltstack(nullptr, &before) == 0);
  RequirePreLibrary(host);
  Probe p = Load();
  RequireLibraryAction(p);
  CHILD_REQUIRE(p.raiseAndCatch(14) == 14);
  CHILD_REQUIRE(p.raiseAndCatch(2) == 2);
  if (host) {
    // A SIGUSR1 the library did not raise reaches the host's handler through the library's.
    pthread_kill(pthread_self(), SIGUSR1);
    CHILD_REQUIRE(g_hostCalls.load() == 1);
  }
  Unload(p);
  RequirePreLibrary(host);
  if (host) {
    pthread_kill(pthread_self(), SIGUSR1);
    CHILD_REQUIRE(g_hostCalls.load() == 2);
  }
  // The thread has the alternate stack it had before the library.
  stack_t ss;
  CHILD_REQUIRE(sigaltstack(nullptr, &ss) == 0);
  CHILD_REQUIRE((ss.ss_flags & SS_DISABLE) == (before.ss_flags & SS_DISABLE));
  if (!(ss.ss_flags & SS_DISABLE)) CHILD_REQUIRE(ss.ss_sp == before.ss_sp && ss.ss_size == before.ss_size);
  // Loading again installs again.
  p = Load();
  RequireLibraryAction(p);
  CHILD_REQUIRE(p.raiseAndCatch(16) == 16);
  Unload(p);
  RequirePreLibrary(host);
  std::_Exit(0);
}

// Thread A loads the library, thread B calls into it and unloads it. `loaderEndsFirst`: A ends
// before the unload (its record goes with it), else A is still alive afterwards (its record
// stays behind and must not be reached at its exit).
void TwoThreadScenario(bool host, bool loaderEndsFirst) {
  if (host) InstallHost();
  RequirePreLibrary(host);
  Probe p;
  std::atomic<int> step{0};
  std::thread loader([&] {
    p = Load();
    CHILD_REQUIRE(p.raiseAndCatch(5) == 5);
    step.store(1);
    if (!loaderEndsFirst)
      while (step.load() != 3) usleep(100);
  });
  while (step.load() < 1) usleep(100);
  if (loaderEndsFirst) loader.join();
  std::thread unloader([&] {
    CHILD_REQUIRE(p.touch() == 1);
    CHILD_REQUIRE(p.raiseAndCatch(11) == 11);
    RequireLibraryAction(p);
    Unload(p);
    step.store(2);
  });
  unloader.join();
  RequirePreLibrary(host);
  // A SIGUSR1 sent now finds no handler pointing into unmapped code.
  if (host) {
    kill(getpid(), SIGUSR1);
    for (int i = 0; i < 1000 && g_hostCalls.load() == 0; ++i) usleep(1000);
    CHILD_REQUIRE(g_hostCalls.load() == 1);
  }
  if (!loaderEndsFirst) {
    step.store(3);
    loader.join();  // the loader's exit must not call into the unloaded library
  }
  RequirePreLibrary(host);
  std::_Exit(0);
}

class ExceptionDlopenTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ExceptionDlopenTest, DispositionsBeforeLoadAfterLoadAndAfterUnload) {
  EXPECT_EXIT(SingleThreadScenario(GetParam()), ::testing::ExitedWithCode(0), "");
}

TEST_P(ExceptionDlopenTest, LoadingAndUnloadingOnDifferentThreads) {
  for (bool loaderEndsFirst : {false, true}) {
    SCOPED_TRACE(loaderEndsFirst);
    EXPECT_EXIT(TwoThreadScenario(GetParam(), loaderEndsFirst), ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(HostHandler, ExceptionDlopenTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("HostsOwnSigusr1") : std::string("Default");
                         });

}  // namespace
