// Handler frames, decoder errors and signals, on real signals and real threads.
//
// Tests that need a pristine process (no library action installed yet, a host's own handler
// installed first) or that end the process run in a child (gtest death tests, threadsafe style);
// they are the ExceptionProcessTest cases, which create no record before their child starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "decoder/platform/QvTarget.h"
#include "decoder/platform/QvTermination.h"
#include "decoder/posix/QvException.h"

namespace {

QvExceptionHandler* H() { return QvExceptionHandler::GetThreadHandler(); }

// What the decision callbacks saw, per thread.
struct Decisions {
  int answer = 1;  // what the callback answers
  int calls = 0;
  QvException_Signal last;  // copy of the last exception decided
  std::vector<int> trail;   // tags of the callbacks called, in order
};
thread_local Decisions t_decide;

int Decide(QvException_Signal* e) {
  ++t_decide.calls;
  t_decide.last = *e;
  t_decide.trail.push_back(1);
  return t_decide.answer;
}

// Second decision callback for nested regions: answers from its own variable.
thread_local int t_innerAnswer = 1;
int DecideInner(QvException_Signal* e) {
  t_decide.last = *e;
  t_decide.trail.push_back(2);
  return t_innerAnswer;
}

struct Landed {
  bool landed = false;
  int decision = -99;
  QvException_Signal exception;
};

// Runs body() in a region with the given callback and values; -3 after a landing.
// Values are passed as initializer lists (or vectors made outside the region): nothing between a
// frame and a raise may own memory, since the jump skips destructors.
template <class Body>
int RegionN(QvDecisionCallback cb, const uint64_t* values, size_t n, Body body, Landed* out) {
  return QvRegion(H(), cb, static_cast<int32_t>(n), values, body, [out](const QvException_Signal& e, int decision) {
    if (out) {
      out->landed = true;
      out->decision = decision;
      out->exception = e;
    }
    return -3;
  });
}
template <class Body>
int Region(QvDecisionCallback cb, std::initializer_list<uint64_t> values, Body body, Landed* out = nullptr) {
  return RegionN(cb, values.begin(), values.size(), body, out);
}
template <class Body>
int Region(QvDecisionCallback cb, const std::vector<uint64_t>& values, Body body, Landed* out = nullptr) {
  return RegionN(cb, values.data(), values.size(), body, out);
}

void Raise(int32_t code, std::initializer_list<uint64_t> values) {
  QvExceptionHandler::RaiseErrorV(H(), code, static_cast<int32_t>(values.size()), values.begin());
}
void Raise(int32_t code, const std::vector<uint64_t>& values) {
  QvExceptionHandler::RaiseErrorV(H(), code, static_cast<int32_t>(values.size()), values.data());
}

// Raises `code` with `values` inside a region decided by Decide; the region's result (-3 once it
// landed at its frame), and what landed in `landed`.
int RaiseInRegion(int32_t code, std::initializer_list<uint64_t> values, Landed* landed) {
  return Region(
      &Decide, {},
      [&] {
        Raise(code, values);
        return 0;
      },
      landed);
}

// Runs fn() on the calling thread with no alternate stack of its own before its record is made,
// so the library makes its 8 KiB block; then frees the record and puts the thread's original
// stack back (a sanitizer's, for instance), so the thread ends as it began.
template <class Fn>
void WithoutOwnAltStack(Fn fn) {
  QvExceptionHandler::FreeThreadHandler();
  stack_t original;
  sigaltstack(nullptr, &original);
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  fn();
  QvExceptionHandler::FreeThreadHandler();
  if (!(original.ss_flags & SS_DISABLE)) {
    original.ss_flags = 0;
    sigaltstack(&original, nullptr);
  }
}

// The C library's own trampoline flag, set in the actions it reports.
constexpr int kRestorer = 0x04000000;

struct sigaction Action(int s) {
  struct sigaction a;
  sigaction(s, nullptr, &a);
  return a;
}

bool IsLibraryAction(int s) {
  const struct sigaction a = Action(s);
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &QvSignalHandler;
}

// A host handler that counts its calls.
std::atomic<int> g_hostCalls{0};
std::atomic<int> g_hostLastCode{0};
void HostHandler(int, siginfo_t* info, void*) {
  g_hostCalls.fetch_add(1);
  g_hostLastCode.store(info ? info->si_code : 0);
}
void InstallHost(int s) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_sigaction = &HostHandler;
  a.sa_flags = SA_SIGINFO;
  sigemptyset(&a.sa_mask);
  sigaction(s, &a, nullptr);
}
void SetDisposition(int s, void (*handler)(int)) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = handler;
  sigemptyset(&a.sa_mask);
  sigaction(s, &a, nullptr);
}

// In a child process: report and fail.
#define CHILD_REQUIRE(cond)                                                        \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
      std::_Exit(1);                                                               \
    }                                                                              \
  } while (0)

class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_decide = Decisions{};
    t_innerAnswer = 1;
    QvExceptionHandler::DropFrames(H());
  }
  void TearDown() override {
    EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 0u);
    QvExceptionHandler::DropFrames(H());
    QvExceptionHandler::SetInCallbackFlag(H(), nullptr);
  }
};

// Cases that run in a child process started afresh (threadsafe style re-executes the binary), so
// that the child begins with no record and the dispositions the system gave it.
class ExceptionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------------------------------------
// Frame limits

TEST_F(ExceptionTest, SixtyThreeFramesAreTheLimitAndTheSixtyFourthBodyNeverRuns) {
  sigjmp_buf unused;
  for (int depth : {61, 62, 63}) {
    SCOPED_TRACE(depth);
    for (int i = 0; i < depth - 1; ++i) QvExceptionHandler::PushHandler(H(), &unused);
    // The region itself is frame number `depth`: it works up to 63.
    Landed landed;
    bool ran = false;
    const int r = Region(
        &Decide, {},
        [&] {
          ran = true;
          Raise(QvERROR_BLOCK_CRC, {7, 65536});
          return 0;
        },
        &landed);
    EXPECT_EQ(r, -3);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(landed.landed);
    EXPECT_EQ(QvExceptionHandler::FrameCount(H()), static_cast<uint32_t>(depth - 1));
    QvExceptionHandler::DropFrames(H());
  }
  for (int i = 0; i < 63; ++i) QvExceptionHandler::PushHandler(H(), &unused);
  bool ran = false;
  try {
    Region(&Decide, {}, [&] {
      ran = true;
      return 0;
    });
    ADD_FAILURE() << "the 64th frame was accepted";
  } catch (const QvException_MaxExceptions& e) {
    EXPECT_EQ(e.Code, 64);
    EXPECT_STREQ(e.Text, "Maximum number of exception handlers declared");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 63u);
  QvExceptionHandler::DropFrames(H());
}

TEST_F(ExceptionTest, ValueLimitsCountTheFramesValuesFirst) {
  struct Case {
    int frameValues;
    int raiseValues;
    bool throws;
  };
  const Case cases[] = {{1, 8, true}, {1, 7, false}, {0, 8, false}, {8, 0, false},
                        {8, 1, true}, {0, 9, true},  {3, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frameValues << "+" << c.raiseValues);
    t_decide = Decisions{};
    std::vector<uint64_t> frame, raise;
    for (int i = 0; i < c.frameValues; ++i) frame.push_back(100 + i);
    for (int i = 0; i < c.raiseValues; ++i) raise.push_back(200 + i);
    Landed landed;
    bool threw = false;
    try {
      Region(
          &Decide, frame,
          [&] {
            Raise(QvERROR_CATEGORY_MESSAGE, raise);
            return 0;
          },
          &landed);
    } catch (const QvException_MaxParameters& e) {
      threw = true;
      EXPECT_EQ(e.Code, 8);
    }
    EXPECT_EQ(threw, c.throws);
    EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 0u);
    if (c.throws) continue;
    ASSERT_TRUE(landed.landed);
    ASSERT_EQ(t_decide.calls, 1);  // RaiseError asked; the landing does not ask again
    std::vector<uint64_t> expected = frame;
    expected.insert(expected.end(), raise.begin(), raise.end());
    const QvException_Signal& seen = t_decide.last;
    ASSERT_EQ(seen.ValueCount, expected.size());
    EXPECT_EQ(std::vector<uint64_t>(seen.Values, seen.Values + seen.ValueCount), expected);
    EXPECT_EQ(landed.exception.ValueCount, expected.size());
  }
  sigjmp_buf unused;
  EXPECT_THROW(QvExceptionHandler::PushCallbackHandler(H(), &unused, &Decide, 9), QvException_MaxParameters);
  EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Unwind, resume and pass-on

TEST_F(ExceptionTest, RaiseUnwindsToTheInnermostRegionAndLeavesOuterFramesAlone) {
  sigjmp_buf outerBuffer;
  QvExceptionHandler::PushCallbackHandler(H(), &outerBuffer, &Decide, 2, 11, 22);
  const QvHandlerFrame before = QvExceptionHandler::Frame(H(), 0);
  int after = 0;
  Landed landed;
  const int r = QvRegion(
      H(), nullptr, 0, nullptr,
      [&] {
        Raise(QvERROR_SYMBOL_INDEX, {4711});
        after = 1;  // never reached
        return 5;
      },
      [&](const QvException_Signal& e, int decision) {
        landed.landed = true;
        landed.decision = decision;
        landed.exception = e;
        return -3;
      });
  EXPECT_EQ(r, -3);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(landed.decision, 1);
  EXPECT_EQ(landed.exception.Signal, SIGUSR1);
  EXPECT_EQ(landed.exception.ErrorCode, QvERROR_SYMBOL_INDEX);
  EXPECT_EQ(landed.exception.Address, 0u);
  EXPECT_STREQ(landed.exception.Description, "User declared signal");
  EXPECT_STREQ(landed.exception.Text, "QvExceptionHandler caught system signal");
  ASSERT_EQ(landed.exception.ValueCount, 1u);
  EXPECT_EQ(landed.exception.Values[0], 4711u);
  EXPECT_EQ(t_decide.calls, 0);  // the outer frame's callback was never asked
  ASSERT_EQ(QvExceptionHandler::FrameCount(H()), 1u);
  const QvHandlerFrame& now = QvExceptionHandler::Frame(H(), 0);
  EXPECT_EQ(now.JumpBuffer, before.JumpBuffer);
  EXPECT_EQ(now.Callback, before.Callback);
  EXPECT_EQ(now.ValueCount, 2);
  EXPECT_EQ(now.Values[1], 22u);
  QvExceptionHandler::PopHandler(H());
}

TEST_F(ExceptionTest, DecisionsOfTheFrameCallbackForARaisedError) {
  struct Case {
    int answer;
    bool resumes;
  };
  // -1 resumes; any other answer (0 included) unwinds to this frame: a decoder error is never
  // passed on by the frame's decision.
  for (const Case c : {Case{-1, true}, Case{0, false}, Case{1, false}, Case{7, false}}) {
    SCOPED_TRACE(c.answer);
    t_decide = Decisions{};
    t_decide.answer = c.answer;
    int counter = 0;
    Landed outer, inner;
    const int outerResult = Region(
        &Decide, {},
        [&] {
          const int r = Region(
              &Decide, {99},
              [&] {
                Raise(QvERROR_CHANNEL_CHECK, {});
                ++counter;  // the raiser goes on only when resumed
                return 10;
              },
              &inner);
          return r;
        },
        &outer);
    EXPECT_EQ(counter, c.resumes ? 1 : 0);
    EXPECT_EQ(outerResult, c.resumes ? 10 : -3);
    EXPECT_EQ(inner.landed, !c.resumes);
    EXPECT_FALSE(outer.landed);
    EXPECT_EQ(t_decide.calls, 1);
    EXPECT_EQ(t_decide.last.ErrorCode, QvERROR_CHANNEL_CHECK);
    EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 0u);
  }
}

// A signal the thread enabled is caught in its frames; SIGUSR2 stands for any such signal.
class CaughtSignalTest : public ExceptionTest {
 protected:
  void SetUp() override {
    ExceptionTest::SetUp();
    before_ = Action(SIGUSR2);
    QvExceptionHandler::EnableSignal(H(), SIGUSR2);
  }
  void TearDown() override {
    QvExceptionHandler::DisableSignal(H(), SIGUSR2);
    const struct sigaction after = Action(SIGUSR2);
    EXPECT_EQ(after.sa_handler, before_.sa_handler);  // put back when the last thread disables
    ExceptionTest::TearDown();
  }
  static void SendSelf(int s) { pthread_kill(pthread_self(), s); }
  struct sigaction before_;
};

TEST_F(CaughtSignalTest, ResumeHandleAndPassOnOfACaughtSignal) {
  // Inner region answers t_innerAnswer, outer answers 1.
  struct Case {
    int inner;
    bool innerBodyGoesOn;
    bool innerLands;
    bool outerLands;
    std::vector<int> trail;
  };
  const Case cases[] = {
      {-1, true, false, false, {2}},          // resumed inside the handler
      {1, false, true, false, {2, 2}},        // handler asks, the landing asks again
      {0, false, false, true, {2, 2, 1, 1}},  // passed on: the outer frame decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    t_decide = Decisions{};
    t_innerAnswer = c.inner;
    bool innerWentOn = false;
    Landed outer, inner;
    Region(
        &Decide, {1},
        [&] {
          Region(
              &DecideInner, {2, 3},
              [&] {
                SendSelf(SIGUSR2);
                innerWentOn = true;
                return 0;
              },
              &inner);
          return 0;
        },
        &outer);
    EXPECT_EQ(innerWentOn, c.innerBodyGoesOn);
    EXPECT_EQ(inner.landed, c.innerLands);
    EXPECT_EQ(outer.landed, c.outerLands);
    EXPECT_EQ(t_decide.trail, c.trail);
    EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 0u);
    const Landed& l = c.outerLands ? outer : inner;
    if (l.landed) {
      EXPECT_EQ(l.exception.Signal, SIGUSR2);
      EXPECT_EQ(l.exception.ErrorCode, 0);
      EXPECT_EQ(l.decision, c.inner == 0 ? 1 : c.inner);
    }
  }
  // The signal is unblocked again after each jump.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGUSR2));
}

TEST_F(CaughtSignalTest, TheLandingAppendsTheRegionsValuesAfterTheFramesValues) {
  t_decide = Decisions{};
  Landed landed;
  Region(
      &Decide, {5, 6},
      [&] {
        SendSelf(SIGUSR2);
        return 0;
      },
      &landed);
  ASSERT_TRUE(landed.landed);
  // Handler: the frame's values; landing: the region's values appended once more.
  EXPECT_EQ(std::vector<uint64_t>(t_decide.last.Values, t_decide.last.Values + t_decide.last.ValueCount),
            (std::vector<uint64_t>{5, 6, 5, 6}));
  // The address word of a sent signal: the sender's process id and user id.
  EXPECT_EQ(landed.exception.Address & 0xffffffffu, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(landed.exception.Address >> 32, static_cast<uint64_t>(getuid()));
}

TEST_F(CaughtSignalTest, PassedOnWithNoOuterFrameReachesTheEarlierDisposition) {
  // Earlier disposition: a host's handler. The pass-on reaches it, comes back, and the region ends
  // with its failure. An ignored signal stays ignored: nothing is installed over it, so it never
  // reaches a frame and the body goes on.
  struct Case {
    bool ignored;
    int result;
    bool lands;
    int hostCalls;
  } cases[] = {{false, -3, true, 1}, {true, 0, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignored ? "ignored" : "host handler");
    QvExceptionHandler::DisableSignal(H(), SIGUSR2);
    if (c.ignored)
      SetDisposition(SIGUSR2, SIG_IGN);
    else
      InstallHost(SIGUSR2);
    QvExceptionHandler::EnableSignal(H(), SIGUSR2);
    EXPECT_EQ(IsLibraryAction(SIGUSR2), !c.ignored);
    g_hostCalls.store(0);
    t_innerAnswer = 0;
    bool wentOn = false;
    Landed landed;
    const int r = Region(
        &DecideInner, {},
        [&] {
          SendSelf(SIGUSR2);
          wentOn = true;
          return 0;
        },
        &landed);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(wentOn, !c.lands);
    EXPECT_EQ(landed.landed, c.lands);
    if (c.lands) {
      EXPECT_EQ(landed.decision, 0);
    }
    EXPECT_EQ(g_hostCalls.load(), c.hostCalls);
    QvExceptionHandler::DisableSignal(H(), SIGUSR2);
    if (c.ignored) {
      EXPECT_EQ(Action(SIGUSR2).sa_handler, SIG_IGN);
    } else {
      EXPECT_EQ(Action(SIGUSR2).sa_sigaction, &HostHandler);
    }
    SetDisposition(SIGUSR2, before_.sa_handler);
    QvExceptionHandler::EnableSignal(H(), SIGUSR2);
  }
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST_F(ExceptionTest, FamilyTextsAndTheGenericWhat) {
  const std::exception generic;
  struct Case {
    const char* text;
    const QvException* e;
  };
  const QvException_MaxExceptions maxExceptions;
  const QvException_MaxParameters maxParameters;
  const QvException_HandlerCreate createAlloc("Allocating space for ALT signal stack");
  const QvException_HandlerCreate createStack("Creating ALT signal stack");
  const QvException_HandlerEnable enable(70);
  const QvException_HandlerDisable disable(0);
  const QvException_Signal signal;
  const Case cases[] = {
      {"Maximum number of exception handlers declared", &maxExceptions},
      {"Maximum number of exception handlers declared", &maxParameters},
      {"Error creating QvSignalHandler Allocating space for ALT signal stack", &createAlloc},
      {"Error creating QvSignalHandler Creating ALT signal stack", &createStack},
      {"Error enabling QvSignalHandler", &enable},
      {"Error disabling QvSignalHandler", &disable},
      {"QvExceptionHandler caught system signal", &signal},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.e->Text, c.text);
    EXPECT_STREQ(c.e->what(), generic.what());
  }
  EXPECT_STREQ(signal.Description, "Unknown exception 0");
  EXPECT_EQ(enable.Code, 70);
  EXPECT_EQ(disable.Code, 0);

  // A handler for the standard exception does not catch the family.
  bool caughtAsStd = false, caughtAsFamily = false;
  try {
    try {
      throw QvException_MaxParameters();
    } catch (const std::exception&) {
      caughtAsStd = true;
    }
  } catch (const QvException&) {
    caughtAsFamily = true;
  }
  EXPECT_FALSE(caughtAsStd);
  EXPECT_TRUE(caughtAsFamily);

  // A new thread's record starts with a blank exception.
  std::thread([] {
    const QvException_Signal& e = QvExceptionHandler::Current(QvExceptionHandler::GetThreadHandler());
    EXPECT_EQ(e.Signal, 0);
    EXPECT_EQ(e.ErrorCode, 0);
    EXPECT_EQ(e.ValueCount, 0u);
    EXPECT_STREQ(e.Description, "Unknown exception 0");
    EXPECT_STREQ(e.Text, "QvExceptionHandler caught system signal");
  }).join();
}

TEST_F(ExceptionTest, DescriptionsOfCaughtSignals) {
  struct Case {
    int signal;
    const char* description;
  };
  const Case cases[] = {
      {SIGINT, "Interrupt (ANSI)"},
      {SIGILL, "Illegal instruction (ANSI)"},
      {SIGABRT, "Abort (ANSI)."},
      {SIGBUS, "BUS error"},
      {SIGFPE, "Floating-point exception (ANSI)"},
      {SIGSEGV, "Segmentation violation (ANSI)"},
      {SIGQUIT, "Unknown exception 3"},
      {SIGUSR2, "Unknown exception 12"},
#if !QV_TARGET_MACOS  // macOS enables signals 1 to 33 only
      {SIGRTMIN + 2, nullptr},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    const struct sigaction before = Action(c.signal);
    QvExceptionHandler::EnableSignal(H(), c.signal);
    Landed landed;
    Region(
        &Decide, {},
        [&] {
          pthread_kill(pthread_self(), c.signal);
          return 0;
        },
        &landed);
    QvExceptionHandler::DisableSignal(H(), c.signal);
    EXPECT_EQ(Action(c.signal).sa_handler, before.sa_handler);
    ASSERT_TRUE(landed.landed);
    EXPECT_EQ(landed.exception.Signal, c.signal);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Unknown exception %d", c.signal);
    EXPECT_STREQ(landed.exception.Description, c.description ? c.description : expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Signals the library does not own

TEST_F(ExceptionTest, EnableAndDisableRefuseNumbersOutsideOneToSixtyFive) {
  for (int s : {0, 66, -1, 1000}) {
    SCOPED_TRACE(s);
    try {
      QvExceptionHandler::EnableSignal(H(), s);
      ADD_FAILURE();
    } catch (const QvException_HandlerEnable& e) {
      EXPECT_EQ(e.Code, s);
    }
    try {
      QvExceptionHandler::DisableSignal(H(), s);
      ADD_FAILURE();
    } catch (const QvException_HandlerDisable& e) {
      EXPECT_EQ(e.Code, s);
    }
  }
}

TEST_F(ExceptionProcessTest, ForeignSigusr1GoesToTheHostsHandlerAndNeverUnwinds) {
  // Needs the host's handler in place before the library's: a fresh child process.
  EXPECT_EXIT(
      {
        InstallHost(SIGUSR1);
        QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
        CHILD_REQUIRE(IsLibraryAction(SIGUSR1));
        // From this thread (same process, thread-directed), from another thread, and process-wide.
        int wentOn = 0;
        Landed landed;
        Region(
            &Decide, {},
            [&] {
              pthread_kill(pthread_self(), SIGUSR1);
              ++wentOn;
              raise(SIGUSR1);
              ++wentOn;
              const pthread_t self = pthread_self();
              std::thread([self] { pthread_kill(self, SIGUSR1); }).join();
              kill(getpid(), SIGUSR1);
              ++wentOn;
              return 0;
            },
            &landed);
        CHILD_REQUIRE(!landed.landed);
        CHILD_REQUIRE(wentOn == 3);
        // kill() may land on any thread that has SIGUSR1 unblocked; wait for it.
        for (int i = 0; i < 1000 && g_hostCalls.load() < 4; ++i) usleep(1000);
        CHILD_REQUIRE(g_hostCalls.load() == 4);
        // Raises still reach their frames, and do not reach the host.
        const int r = RaiseInRegion(QvERROR_HEADER_CRC, {}, &landed);
        CHILD_REQUIRE(r == -3 && landed.landed);
        CHILD_REQUIRE(g_hostCalls.load() == 4);
        CHILD_REQUIRE(QvExceptionHandler::FrameCount(h) == 0);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ExceptionProcessTest, ForeignSigusr1WithTheDefaultDispositionEndsTheProcessEvenInsideARegion) {
  EXPECT_EXIT(
      {
        Region(&Decide, {}, [&] {
          pthread_kill(pthread_self(), SIGUSR1);
          return 0;
        });
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

TEST_F(ExceptionProcessTest, RaiseStillReachesItsFrameWhenAHostReplacedTheAction) {
  EXPECT_EXIT(
      {
        QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
        InstallHost(SIGUSR1);  // after the library: the library's action is gone
        Landed landed;
        const int r = RaiseInRegion(QvERROR_CODE_TABLE, {3, 4}, &landed);
        CHILD_REQUIRE(r == -3 && landed.landed && landed.exception.ErrorCode == QvERROR_CODE_TABLE);
        CHILD_REQUIRE(g_hostCalls.load() == 0);
        CHILD_REQUIRE(QvExceptionHandler::FrameCount(h) == 0);
        // The host's handler is left in place by the library's unload step.
        QvExceptionHandler::FreeThreadHandler();
        QvExceptionHandler::RestoreProcessActions();
        struct sigaction a;
        sigaction(SIGUSR1, nullptr, &a);
        CHILD_REQUIRE(a.sa_sigaction == &HostHandler);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ExceptionTest, TheThreadsSigusr1MaskIsTheSameAfterARaise) {
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked);
    std::thread([blocked] {
      sigset_t one, mask;
      sigemptyset(&one);
      sigaddset(&one, SIGUSR1);
      pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr);
      Landed landed;
      const int r = RaiseInRegion(QvERROR_END_OF_DAY, {}, &landed);
      EXPECT_EQ(r, -3);
      EXPECT_TRUE(landed.landed);
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      EXPECT_EQ(sigismember(&mask, SIGUSR1) == 1, blocked);
      QvExceptionHandler::FreeThreadHandler();
    }).join();
  }
}

// ---------------------------------------------------------------------------------------------
// SIGTERM: forwarded to the heartbeat thread, never unwinding a decoder thread

// SIGTERM never reaches a frame: while the watcher is registered it is only recorded, on whatever
// thread it lands (the watcher's own included), however often it comes.
TEST_F(ExceptionTest, SigtermOnAnyThreadIsOnlyRecordedWhileWatched) {
  QvExceptionHandler::SetHeartbeatThread(pthread_self());
  QvExceptionHandler::EnableSignal(H(), SIGTERM);
  EXPECT_FALSE(QvTerminationRequested());
  bool wentOn = false;
  Landed mine;
  Region(
      &Decide, {},
      [&] {
        pthread_kill(pthread_self(), SIGTERM);
        pthread_kill(pthread_self(), SIGTERM);
        wentOn = true;
        return 0;
      },
      &mine);
  EXPECT_TRUE(wentOn);
  EXPECT_FALSE(mine.landed);
  EXPECT_TRUE(QvTerminationRequested());
  // Registering again starts with no request; one sent on another thread is recorded as well.
  QvExceptionHandler::SetHeartbeatThread(pthread_self());
  EXPECT_FALSE(QvTerminationRequested());
  Landed theirs;
  bool theyWentOn = false;
  std::thread other([&] {
    Region(
        &Decide, {},
        [&] {
          pthread_kill(pthread_self(), SIGTERM);
          theyWentOn = true;
          return 0;
        },
        &theirs);
  });
  other.join();
  EXPECT_TRUE(theyWentOn);
  EXPECT_FALSE(theirs.landed);
  EXPECT_TRUE(QvTerminationRequested());
  QvExceptionHandler::ClearHeartbeatThread();
  QvExceptionHandler::DisableSignal(H(), SIGTERM);
  EXPECT_FALSE(IsLibraryAction(SIGTERM));
}

TEST_F(ExceptionProcessTest, SigtermWithoutAHeartbeatTakesItsEarlierCourse) {
  EXPECT_EXIT(
      {
        QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
        // Installed (as a heartbeat thread would), but no heartbeat is registered.
        QvExceptionHandler::EnableSignal(h, SIGTERM);
        Region(&Decide, {}, [&] {
          pthread_kill(pthread_self(), SIGTERM);
          return 0;
        });
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// The watcher (the shared pool's heartbeat thread runs the same): a SIGTERM sent twice, as a
// process group's copy comes right after the process's own, ends its loop once; the leave step
// runs; then the process ends by SIGTERM.
TEST_F(ExceptionProcessTest, WatchedSigtermSentTwiceLeavesThenEndsTheProcess) {
  EXPECT_EXIT(
      {
        static std::atomic<int> stage{0};
        std::thread watcher([] {
          QvRunTerminationWatcher(
              [](void*) {
                stage.store(1);
                while (!QvTerminationPending()) usleep(1000);
              },
              [](void*) {
                (void)!write(2, "left\n", 5);
              },
              nullptr);
          stage.store(2);
        });
        while (stage.load() == 0) usleep(100);
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 5000; ++i) usleep(1000);
        watcher.join();
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "left");
}

// The watcher acts only on a SIGTERM the host does not ignore. A host that ignores SIGTERM once
// the library's action is in place, and hands a SIGTERM it got to that action itself (as a host
// handler that chains to the action it replaced does), sees nothing happen for as long as it
// ignores SIGTERM: the request waits. Once the host stops ignoring it (puts the library's action
// back), the leave step runs and the process ends by SIGTERM.
void DeferredSigtermChild() {
  static std::atomic<int> stage{0};
  std::thread watcher([] {
    QvRunTerminationWatcher(
        [](void*) {
          stage.store(1);
          while (!QvTerminationPending()) usleep(1000);
        },
        [](void*) { (void)!write(2, "left\n", 5); },
        nullptr);
  });
  while (stage.load() == 0) usleep(100);
  struct sigaction library, ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTERM, &ignore, &library);
  CHILD_REQUIRE((library.sa_flags & SA_SIGINFO) && library.sa_sigaction == &QvSignalHandler);
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGTERM;
  library.sa_sigaction(SIGTERM, &info, nullptr);
  CHILD_REQUIRE(QvTerminationRequested());
  for (int i = 0; i < 300; ++i) usleep(1000);
  (void)!write(2, "still here\n", 11);
  sigaction(SIGTERM, &library, nullptr);
  for (int i = 0; i < 5000; ++i) usleep(1000);
  watcher.join();
  std::_Exit(3);
}

TEST_F(ExceptionProcessTest, AWatchedSigtermWaitsWhileTheHostIgnoresIt) {
  EXPECT_EXIT(DeferredSigtermChild(), ::testing::KilledBySignal(SIGTERM), "^still here\nleft\n$");
}

// A host whose SIGTERM handler keeps it running (watched again after each request), and whose
// every thread blocks SIGTERM when the watcher passes a request on: the request waits, and the
// process is watched again after about a second without the watcher thread ever taking the
// waiting request itself (it would leave the tables again and again while the host blocks it).
// Once the host takes SIGTERM again, the library's action has it as a new request: the leave step
// runs once more, then the host's handler runs once, with the mask it asked for.
void BlockedWhenPassedOnChild() {
  static std::atomic<int> loops{0}, host{0};
  static std::atomic<bool> stop{false};
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = [](int) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGUSR2) == 1)
      (void)!write(2, "host\n", 5);
    else
      (void)!write(2, "host without its mask\n", 22);
    host.fetch_add(1);
  };
  a.sa_flags = SA_RESTART;
  sigemptyset(&a.sa_mask);
  sigaddset(&a.sa_mask, SIGUSR2);
  sigaction(SIGTERM, &a, nullptr);
  std::thread watcher([] {
    QvRunTerminationWatcher(
        [](void*) {
          loops.fetch_add(1);
          while (!QvTerminationPending() && !stop.load()) usleep(1000);
        },
        [](void*) { (void)!write(2, "leave\n", 6); }, nullptr, [](void*) { return !stop.load(); });
  });
  while (loops.load() == 0) usleep(100);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  kill(getpid(), SIGTERM);  // taken on this thread, the only one that does not block it: recorded
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // Watched again, and then for long enough to have been watched again a few more times.
  for (int i = 0; i < 20000 && loops.load() < 2; ++i) usleep(1000);
  CHILD_REQUIRE(loops.load() >= 2);
  for (int i = 0; i < 2500; ++i) usleep(1000);
  CHILD_REQUIRE(host.load() == 0);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  for (int i = 0; i < 5000 && host.load() == 0; ++i) usleep(1000);
  stop.store(true);
  watcher.join();
  std::_Exit(0);
}

TEST_F(ExceptionProcessTest, ARequestEveryHostThreadBlocksIsPassedOnOnceTheHostTakesIt) {
  EXPECT_EXIT(BlockedWhenPassedOnChild(), ::testing::ExitedWithCode(0), "^leave\nleave\nhost\n$");
}

TEST_F(ExceptionProcessTest, RaiseWithNoFrameEndsTheProcess) {
  EXPECT_EXIT(
      {
        Raise(QvERROR_CHANNEL_ID, {});
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGUSR1), "raised outside every handler frame, code 13");
}

TEST_F(ExceptionProcessTest, RaiseWithNoFrameEndsTheProcessEvenWithAHostHandler) {
  EXPECT_EXIT(
      {
        InstallHost(SIGUSR1);
        Raise(QvERROR_CHANNEL_ID, {});
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

// ---------------------------------------------------------------------------------------------
// The in-callback flag

TEST_F(ExceptionTest, AnExportInsideTheCallbackReturnsMinusThreeAndTheRunsFramesStay) {
  uint8_t inCallback = 0;
  QvExceptionHandler::SetInCallbackFlag(H(), &inCallback);
  bool runWentOn = false;
  int exportResult = 0;
  Landed run;
  Region(
      &Decide, {0x1234},
      [&] {                                    // the run's frame
        inCallback = 1;                        // the user's callback runs ...
        exportResult = QvGuardExport(-3, [] {  // ... and calls a guarded export that fails
          Raise(QvERROR_STOP, {});
          return 0;
        });
        EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 1u);
        EXPECT_EQ(inCallback, 1);
        inCallback = 0;
        runWentOn = true;
        return 0;
      },
      &run);
  EXPECT_EQ(exportResult, -3);
  EXPECT_TRUE(runWentOn);
  EXPECT_FALSE(run.landed);
  EXPECT_EQ(t_decide.calls, 0);  // the run's decision callback was not involved
}

TEST_F(CaughtSignalTest, ACaughtSignalInsideTheCallbackGoesToItsEarlierDisposition) {
  // The earlier disposition of SIGUSR2 is a host handler.
  QvExceptionHandler::DisableSignal(H(), SIGUSR2);
  InstallHost(SIGUSR2);
  QvExceptionHandler::EnableSignal(H(), SIGUSR2);
  uint8_t inCallback = 0;
  QvExceptionHandler::SetInCallbackFlag(H(), &inCallback);
  for (uint8_t flag : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(flag));
    const int hostBefore = g_hostCalls.load();
    bool wentOn = false;
    Landed landed;
    Region(&Decide, {}, [&] {
      Region(
          &Decide, {},
          [&] {
            inCallback = flag;
            pthread_kill(pthread_self(), SIGUSR2);
            EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 2u);
            wentOn = true;
            return 0;
          },
          &landed);
      return 0;
    });
    EXPECT_EQ(wentOn, flag == 1);
    EXPECT_EQ(landed.landed, flag == 0);
    EXPECT_EQ(g_hostCalls.load() - hostBefore, flag == 1 ? 1 : 0);
    // The landing put the flag back as it was when the region began.
    EXPECT_EQ(inCallback, flag == 1 ? 1 : 0);
    inCallback = 0;
  }
  QvExceptionHandler::DisableSignal(H(), SIGUSR2);
  SetDisposition(SIGUSR2, before_.sa_handler);
  QvExceptionHandler::EnableSignal(H(), SIGUSR2);
}

TEST_F(ExceptionTest, TheLandingRestoresTheInCallbackByteItFound) {
  uint8_t inCallback = 0;
  QvExceptionHandler::SetInCallbackFlag(H(), &inCallback);
  Region(&Decide, {}, [&] {
    inCallback = 1;
    Raise(QvERROR_RESTART, {});
    return 0;
  });
  EXPECT_EQ(inCallback, 0);
}

// ---------------------------------------------------------------------------------------------
// Export guards and C++ exceptions

TEST_F(ExceptionTest, ExportGuardTurnsEveryEscapeIntoItsFailureAndPopsItsFrame) {
  sigjmp_buf unused;
  QvExceptionHandler::PushHandler(H(), &unused);
  struct Case {
    const char* what;
    int (*body)();
  };
  const Case cases[] = {
      {"decoder error",
       [] {
         Raise(QvERROR_OPTION_ROOT, {1, 2});
         return 0;
       }},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }},
      {"too many values",
       [] {
         Raise(QvERROR_OPTION_ROOT, {1, 2, 3, 4, 5, 6, 7, 8, 9});
         return 0;
       }},
      {"any exception", []() -> int { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QvGuardExport(-3, c.body), -3);
    EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 1u);
  }
  EXPECT_EQ(QvGuardExport(-3, [] { return 17; }), 17);
  // Text-returning exports keep their default text.
  static const char kEmpty[] = "";
  EXPECT_EQ(QvGuardExport<const char*>(kEmpty,
                                       []() -> const char* {
                                         Raise(QvERROR_CATEGORY_DEFINITION, {300, 256});
                                         return "never";
                                       }),
            kEmpty);
  // At the frame limit the guard answers its failure instead of throwing.
  for (int i = 1; i < 63; ++i) QvExceptionHandler::PushHandler(H(), &unused);
  EXPECT_EQ(QvGuardExport(-3, [] { return 0; }), -3);
  EXPECT_EQ(QvExceptionHandler::FrameCount(H()), 63u);
  QvExceptionHandler::DropFrames(H());
}

TEST_F(ExceptionTest, HandWrittenRegionWithLandRegion) {
  // The pattern the decoder's own loops use when they do not take QvRegion.
  QvExceptionHandler* h = H();
  volatile int result = 0;
  sigjmp_buf jb;
  if (sigsetjmp(jb, 0) == 0) {
    QvExceptionHandler::PushCallbackHandler(h, &jb, &Decide, 1, 77);
    Raise(QvERROR_LISTED_EXCHANGE, {120, 96});
    result = 1;
    QvExceptionHandler::PopHandler(h);
  } else {
    EXPECT_EQ(QvExceptionHandler::LandRegion(h, &Decide, 1, 77), 1);
    result = 2;
  }
  EXPECT_EQ(result, 2);
  EXPECT_EQ(QvExceptionHandler::FrameCount(h), 0u);
  EXPECT_EQ(QvExceptionHandler::Current(h).ErrorCode, QvERROR_LISTED_EXCHANGE);
  EXPECT_EQ(std::vector<uint64_t>(t_decide.last.Values, t_decide.last.Values + t_decide.last.ValueCount),
            (std::vector<uint64_t>{77, 120, 96}));
}

// ---------------------------------------------------------------------------------------------
// Records, alternate stacks and threads

TEST_F(ExceptionTest, AlternateStackLayoutAndTheTaggedRecordPointer) {
  std::thread([] {
    WithoutOwnAltStack([] {
      QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
      stack_t ss;
      ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
      EXPECT_EQ(ss.ss_sp, g_QvAltSignalStack.ss_sp);
      EXPECT_EQ(ss.ss_size, QvExceptionHandler::AltStackUsableSize());
      EXPECT_EQ(QvExceptionHandler::AltStackUsableSize() + 8, QvExceptionHandler::AltStackBlockSize());
#if QV_TARGET_MACOS
      EXPECT_EQ(ss.ss_size, 131064u);  // a 128 KiB block
#elif !defined(QV_SANITIZE)
      if (getauxval(AT_MINSIGSTKSZ) + 4096 <= 8184) {
        EXPECT_EQ(ss.ss_size, 8184u);
      }
#endif
      EXPECT_EQ(QvExceptionHandler::RecordAtStackTop(ss.ss_sp, ss.ss_size), h);
    });
  }).join();

  QvExceptionHandler* h = H();
  // Words that do not name a live record are refused without following them.
  alignas(8) unsigned char block[64] = {};
  const uint64_t usable = 56;
  const uint64_t record = reinterpret_cast<uintptr_t>(h);
  // Tagged but not a record: only the first 16 bytes (magic word, stack block) are read.
  alignas(8) uint64_t fake[2] = {0x5176457863487264ull, 0};                         // magic, other block
  alignas(8) uint64_t fakeMagic[2] = {0x1111, reinterpret_cast<uintptr_t>(block)};  // no magic
  struct Case {
    const char* what;
    uint64_t word;
  };
  const Case cases[] = {
      {"zero", 0},
      {"untagged pointer", record},
      {"wrong tag", record | (0x1234ull << 48)},
      {"all ones", ~0ull},
      {"tagged, record of another block", reinterpret_cast<uintptr_t>(fake) | (0x5156ull << 48)},
      {"tagged, no magic word", reinterpret_cast<uintptr_t>(fakeMagic) | (0x5156ull << 48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memcpy(block + usable, &c.word, 8);
    EXPECT_EQ(QvExceptionHandler::RecordAtStackTop(block, usable), nullptr);
  }
  // A correctly tagged pointer to the record, but in another block: refused.
  const uint64_t good = record | (0x5156ull << 48);
  std::memcpy(block + usable, &good, 8);
  EXPECT_EQ(QvExceptionHandler::RecordAtStackTop(block, usable), nullptr);
}

TEST_F(ExceptionTest, ThreadsRaiseAndCatchIndependently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      WithoutOwnAltStack([t, &failures] {
        QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
        stack_t ss;
        sigaltstack(nullptr, &ss);
        if (ss.ss_size != QvExceptionHandler::AltStackUsableSize() ||
            QvExceptionHandler::RecordAtStackTop(ss.ss_sp, ss.ss_size) != h)
          failures.fetch_add(1);
        for (int i = 0; i < kRounds; ++i) {
          Landed landed;
          const uint64_t mark = static_cast<uint64_t>(t) << 32 | static_cast<uint32_t>(i);
          const int r = Region(
              nullptr, {mark},
              [&] {
                Raise(QvERROR_BLOCK_CRC, {mark, static_cast<uint64_t>(t)});
                return 0;
              },
              &landed);
          if (r != -3 || !landed.landed || landed.exception.ValueCount != 3 || landed.exception.Values[0] != mark ||
              landed.exception.Values[1] != mark || landed.exception.Values[2] != static_cast<uint64_t>(t) ||
              QvExceptionHandler::FrameCount(h) != 0)
            failures.fetch_add(1);
        }
      });
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ExceptionTest, AThreadsOwnAlternateStackIsKeptOrPutBackAndRecordsEndWithTheirThread) {
  H();
  const int32_t live = QvExceptionHandler::LiveRecordCount();
  struct Case {
    size_t size;
    bool kept;  // large enough: the library runs its handler on it and leaves it alone
  };
  // Below the usable size the library keeps, and at least 64 KiB and the whole block the library
  // would allocate itself (macOS: 128 KiB).
  const size_t large = std::max<size_t>(64 * 1024, QvExceptionHandler::AltStackBlockSize());
  ASSERT_LT(4096u, QvExceptionHandler::AltStackUsableSize());
  for (const Case c : {Case{4096, false}, Case{large, true}}) {
    SCOPED_TRACE(c.size);
    std::thread([live, c] {
      QvExceptionHandler::FreeThreadHandler();
      stack_t original;
      sigaltstack(nullptr, &original);
      std::vector<char> own(c.size);
      stack_t mine{};
      mine.ss_sp = own.data();
      mine.ss_size = own.size();
      ASSERT_EQ(sigaltstack(&mine, nullptr), 0);
      QvExceptionHandler::GetThreadHandler();
      EXPECT_EQ(QvExceptionHandler::LiveRecordCount(), live + 1);
      stack_t now;
      sigaltstack(nullptr, &now);
      EXPECT_EQ(now.ss_sp == own.data(), c.kept);
      // Raises work either way.
      EXPECT_EQ(Region(nullptr, {},
                       [] {
                         Raise(QvERROR_STOP, {});
                         return 0;
                       }),
                -3);
      QvExceptionHandler::FreeThreadHandler();
      sigaltstack(nullptr, &now);
      EXPECT_EQ(now.ss_sp, own.data());
      EXPECT_EQ(now.ss_size, own.size());
      EXPECT_EQ(g_QvExceptionHandler, nullptr);
      if (original.ss_flags & SS_DISABLE) {
        original.ss_sp = nullptr;
        original.ss_size = 0;
      } else {
        original.ss_flags = 0;
      }
      sigaltstack(&original, nullptr);
      QvExceptionHandler::GetThreadHandler();  // again; this one ends with the thread
    }).join();
    EXPECT_EQ(QvExceptionHandler::LiveRecordCount(), live);
  }
}

TEST_F(ExceptionProcessTest, ActionsAreInstalledOnceAndPutBackWhenTheLastRecordGoes) {
  EXPECT_EXIT(
      {
        CHILD_REQUIRE(Action(SIGUSR1).sa_handler == SIG_DFL);
        std::atomic<int> step{0};
        QvExceptionHandler::GetThreadHandler();
        std::thread other([&] {
          QvExceptionHandler::GetThreadHandler();
          step.store(1);
          while (step.load() != 2) usleep(100);
          // The first thread is gone: this one still raises through the library's action.
          Landed landed;
          const int r = RaiseInRegion(QvERROR_STOP, {}, &landed);
          CHILD_REQUIRE(r == -3 && landed.landed);
          CHILD_REQUIRE(IsLibraryAction(SIGUSR1));
          QvExceptionHandler::FreeThreadHandler();
          CHILD_REQUIRE(Action(SIGUSR1).sa_handler == SIG_DFL);
        });
        while (step.load() != 1) usleep(100);
        QvExceptionHandler::FreeThreadHandler();  // first record freed: the action stays
        CHILD_REQUIRE(IsLibraryAction(SIGUSR1));
        step.store(2);
        other.join();
        CHILD_REQUIRE(QvExceptionHandler::LiveRecordCount() == 0);
        // A new record installs it again.
        QvExceptionHandler::GetThreadHandler();
        CHILD_REQUIRE(IsLibraryAction(SIGUSR1));
        CHILD_REQUIRE((Action(SIGUSR1).sa_flags & ~kRestorer) == (SA_SIGINFO | SA_ONSTACK | SA_RESTART));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The library's action keeps the host's way with system calls and nesting (SA_RESTART,
// SA_NODEFER), restarts calls in place of the default action (which ends the process anyway), and
// is never installed over an ignored signal; unloading puts the host's action back as it was.
// Runs in a child process.
void LibraryActionFlagsChild() {
  struct Case {
    int signal;
    const char* disposition;  // "default", "ignore" or "host" (its three-argument handler)
    int hostFlags;
    bool installed;
    int libraryFlags;  // beyond SA_SIGINFO | SA_ONSTACK
  } cases[] = {
      {SIGUSR1, "default", 0, true, SA_RESTART},
      {SIGUSR1, "host", SA_SIGINFO | SA_RESTART, true, SA_RESTART},
      {SIGUSR1, "host", SA_SIGINFO, true, 0},
      {SIGUSR1, "host", SA_SIGINFO | SA_NODEFER | SA_RESTART, true, SA_NODEFER | SA_RESTART},
      {SIGUSR1, "ignore", 0, false, 0},
      {SIGTERM, "default", 0, true, SA_RESTART},
      {SIGTERM, "host", SA_SIGINFO | SA_RESTART, true, SA_RESTART},
      {SIGTERM, "ignore", 0, false, 0},
  };
  for (const Case& k : cases) {
    const std::string disposition = k.disposition;
    struct sigaction host;
    memset(&host, 0, sizeof host);
    if (disposition == "host")
      host.sa_sigaction = &HostHandler;
    else
      host.sa_handler = disposition == "ignore" ? SIG_IGN : SIG_DFL;
    host.sa_flags = k.hostFlags;
    sigemptyset(&host.sa_mask);
    CHILD_REQUIRE(sigaction(k.signal, &host, nullptr) == 0);
    QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
    if (k.signal != SIGUSR1) QvExceptionHandler::EnableSignal(h, k.signal);
    const struct sigaction a = Action(k.signal);
    CHILD_REQUIRE(IsLibraryAction(k.signal) == k.installed);
    if (k.installed) {
      CHILD_REQUIRE((a.sa_flags & ~kRestorer) == (SA_SIGINFO | SA_ONSTACK | k.libraryFlags));
    } else {
      CHILD_REQUIRE(a.sa_handler == SIG_IGN);
    }
    // A raise reaches its frame whether or not the action is installed.
    Landed landed;
    const int r = RaiseInRegion(QvERROR_STOP, {}, &landed);
    CHILD_REQUIRE(r == -3 && landed.landed);
    QvExceptionHandler::FreeThreadHandler();
    QvExceptionHandler::RestoreProcessActions();
    const struct sigaction after = Action(k.signal);
    CHILD_REQUIRE((after.sa_flags & ~kRestorer) == k.hostFlags);
    CHILD_REQUIRE(disposition == "host" ? after.sa_sigaction == &HostHandler
                                        : after.sa_handler == (disposition == "ignore" ? SIG_IGN : SIG_DFL));
  }
  std::_Exit(0);
}

TEST_F(ExceptionProcessTest, TheLibrarysActionKeepsTheHostsFlagsAndNeverReplacesAnIgnore) {
  EXPECT_EXIT(LibraryActionFlagsChild(), ::testing::ExitedWithCode(0), "");
}

// Several threads enable one signal while the host changes its disposition: a thread that
// enables it while the host ignores it installs nothing; a later thread, once the host handles
// it, installs the library's action and remembers the host's handler (not the ignore, not the
// library's own action), to which a signal outside every frame goes; when the last thread
// disables it, the host's handler is back.
void EnablingAcrossThreadsChild() {
  SetDisposition(SIGUSR2, SIG_IGN);
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  QvExceptionHandler::EnableSignal(h, SIGUSR2);
  CHILD_REQUIRE(Action(SIGUSR2).sa_handler == SIG_IGN);
  InstallHost(SIGUSR2);
  std::thread other([] {
    QvExceptionHandler::EnableSignal(H(), SIGUSR2);
    CHILD_REQUIRE(IsLibraryAction(SIGUSR2));
    pthread_kill(pthread_self(), SIGUSR2);
    CHILD_REQUIRE(g_hostCalls.load() == 1);
    QvExceptionHandler::FreeThreadHandler();
  });
  other.join();
  CHILD_REQUIRE(IsLibraryAction(SIGUSR2));  // still enabled on this thread
  QvExceptionHandler::DisableSignal(h, SIGUSR2);
  CHILD_REQUIRE(Action(SIGUSR2).sa_sigaction == &HostHandler);
  std::_Exit(0);
}

TEST_F(ExceptionProcessTest, ThreadsEnablingOneSignalKeepTheHostsLatestDisposition) {
  EXPECT_EXIT(EnablingAcrossThreadsChild(), ::testing::ExitedWithCode(0), "");
}

// A host's one-shot handler (SA_RESETHAND) runs for the first foreign SIGUSR1 only; the next one
// takes the default action, as it would without the library.
TEST_F(ExceptionProcessTest, AOneShotHostHandlerRunsOnceThenTheDefaultAction) {
  EXPECT_EXIT(
      {
        struct sigaction host;
        memset(&host, 0, sizeof host);
        host.sa_sigaction = &HostHandler;
        host.sa_flags = SA_SIGINFO | SA_RESETHAND;
        sigemptyset(&host.sa_mask);
        sigaction(SIGUSR1, &host, nullptr);
        QvExceptionHandler::GetThreadHandler();
        CHILD_REQUIRE(IsLibraryAction(SIGUSR1));
        raise(SIGUSR1);
        CHILD_REQUIRE(g_hostCalls.load() == 1);
        raise(SIGUSR1);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

}  // namespace
