// Handler frames, decoder errors and the library's signal handler (POSIX builds).
// The model and the rules for writing regions are in decoder/platform/QvException.h, the POSIX
// details in decoder/posix/QvException.h.
#include "decoder/posix/QvException.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>
#if !QV_TARGET_MACOS
#include <sys/auxv.h>
#endif

#include <atomic>
#include <cstdlib>
#include <new>

__thread QvExceptionHandler* g_QvExceptionHandler = nullptr;
__thread stack_t g_QvAltSignalStack = {};

namespace {

constexpr char kCaughtText[] = "QvExceptionHandler caught system signal";
constexpr char kHandlerCreateText[] = "Error creating QvSignalHandler ";
// A raised decoder error travels as SIGUSR1 with the text of a caught signal.
constexpr int32_t kRaisedSignal = SIGUSR1;
constexpr const char* kRaiseText = kCaughtText;
constexpr char kRaiseDescription[] = "User declared signal";
constexpr uint64_t kRecordMagic = 0x5176457863487264ull;  // "QvExcHrd"
// The stack-top word is the record address with this tag in its top 16 bits.
constexpr uint64_t kStackTag = 0x5156ull << 48;
constexpr uint64_t kAddressMask = (1ull << 48) - 1;
// Stack that the handler itself (and a decision callback run from it) may use on top of the
// kernel's signal frame.
constexpr uint64_t kHandlerReserve = 4096;
#if QV_TARGET_MACOS
// macOS: a 128 KiB block (the system's SIGSTKSZ; its signal frames are large), the record word in
// its last 8 bytes, 131,064 bytes registered.
constexpr uint64_t kDefaultBlock = 128 * 1024;
static_assert(kDefaultBlock == SIGSTKSZ, "the alternate stack block is the system's SIGSTKSZ");
#else
constexpr uint64_t kDefaultBlock = 8192;
#endif

// "Unknown exception %d" by hand.
void UnknownText(char* dst, int32_t number) {
  static const char head[] = "Unknown exception ";
  size_t n = 0;
  for (const char* p = head; *p; ++p) dst[n++] = *p;
  uint32_t v = static_cast<uint32_t>(number);
  if (number < 0) {
    dst[n++] = '-';
    v = 0u - v;
  }
  char digits[12];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (k) dst[n++] = digits[--k];
  dst[n] = '\0';
}

}  // namespace

#include "decoder/platform/QvExceptionCommon.inc"

namespace {

void DescribeSignal(char* dst, int32_t s) {
  const char* text = nullptr;
  switch (s) {
    case SIGINT:
      text = "Interrupt (ANSI)";
      break;
    case SIGILL:
      text = "Illegal instruction (ANSI)";
      break;
    case SIGABRT:
      text = "Abort (ANSI).";
      break;
    case SIGBUS:
      text = "BUS error";
      break;
    case SIGFPE:
      text = "Floating-point exception (ANSI)";
      break;
    case SIGSEGV:
      text = "Segmentation violation (ANSI)";
      break;
    case SIGTERM:
      text = "Termination (ANSI)";
      break;
    default:
      break;
  }
  if (text)
    CopyText(dst, text);
  else
    UnknownText(dst, s);
}

void WriteAll(const char* text) {
  size_t n = strlen(text);
  while (n) {
    const ssize_t w = write(2, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Process-wide state. Constant-initialised: the library's load hook may run before any dynamic
// initialiser.
struct ProcessState {
  std::atomic<uint32_t> spin{0};  // guards records and actions (never taken in a handler)
  std::atomic<int32_t> liveRecords{0};
  std::atomic<uint8_t> installed[kQvMaxSignal + 1] = {};   // the library's action is in force
  std::atomic<uint8_t> remembered[kQvMaxSignal + 1] = {};  // previous[s] holds an action
  // previous[s] was a one-shot handler (SA_RESETHAND) that has run once: its signal now takes
  // the default action, as the system would have reset it.
  std::atomic<uint8_t> resetDone[kQvMaxSignal + 1] = {};
  int32_t enabledThreads[kQvMaxSignal + 1] = {};
  struct sigaction previous[kQvMaxSignal + 1] = {};  // in force before the library's action
  std::atomic<uint64_t> blockSize{0};
  std::atomic<uint64_t> usableSize{0};
  std::atomic<pthread_t> heartbeat{};
  std::atomic<bool> heartbeatSet{false};
  std::atomic<pid_t> heartbeatPid{0};           // the process that registered the watcher
  std::atomic<bool> terminationRequested{false};  // a SIGTERM came while the watcher ran
  pthread_key_t exitKey{};
  bool exitKeyCreated = false;
};
constinit ProcessState g_process;
static_assert(std::atomic<pthread_t>::is_always_lock_free);

class SpinGuard {
 public:
  SpinGuard() {
    uint32_t expected = 0;
    while (!g_process.spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      sched_yield();
    }
  }
  ~SpinGuard() { g_process.spin.store(0, std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

bool IsOurAction(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &QvSignalHandler; }
bool IsIgnored(const struct sigaction& a) { return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_IGN; }
bool IsDefault(const struct sigaction& a) { return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL; }

struct sigaction DefaultDisposition() {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = SIG_DFL;
  sigemptyset(&a.sa_mask);
  return a;
}

// The library's action in place of `earlier`: QvSignalHandler (SA_SIGINFO) on the alternate stack
// (SA_ONSTACK) with an empty mask, and the earlier action's way with system calls and nesting: a
// host that installed its handler with SA_RESTART (or SA_NODEFER) keeps it, so a call interrupted
// by a signal the library passes on is restarted exactly when it would be without the library.
// In place of the default action (no flags: the signal ends the process) calls are restarted, so
// that none fails with EINTR while the library passes the signal on to its end.
struct sigaction LibraryAction(const struct sigaction& earlier) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_sigaction = &QvSignalHandler;
  a.sa_flags = SA_SIGINFO | SA_ONSTACK | (IsDefault(earlier) ? SA_RESTART : earlier.sa_flags & (SA_RESTART | SA_NODEFER));
  sigemptyset(&a.sa_mask);
  return a;
}

void ComputeStackSizes() {
  if (g_process.blockSize.load(std::memory_order_acquire)) return;
  uint64_t block = kDefaultBlock;
#if defined(QV_SANITIZE) && !QV_TARGET_MACOS
  // Instrumented handlers need more stack than the plain build. Kept below the sanitizer's own
  // per-thread alternate stack, so that threads keep that one (the sanitizer unmaps whatever
  // alternate stack a thread has when it ends).
  block = 32 * 1024;
#endif
  uint64_t kernelMin = 0;
#if !QV_TARGET_MACOS
#ifdef AT_MINSIGSTKSZ
  kernelMin = getauxval(AT_MINSIGSTKSZ);
#endif
#endif
  // The kernel's own minimum for one signal frame (the MINSIGSTKSZ macro of newer C libraries is
  // a generous suggestion, not the requirement); 2048 is the classic floor.
  if (kernelMin < 2048) kernelMin = 2048;
  const uint64_t need = kernelMin + kHandlerReserve;
  if (need > block - 8) block = (need + 8 + 4095) & ~uint64_t{4095};
  g_process.usableSize.store(block - 8, std::memory_order_relaxed);
  g_process.blockSize.store(block, std::memory_order_release);
}

// Sends the signal to its default action: the process ends (or stops) the way it would without
// any handler. Signals whose default is to be ignored are dropped.
void DefaultAction(int s) {
  switch (s) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
      return;
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      kill(getpid(), SIGSTOP);
      return;
    default:
      break;
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(s, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, s);
  pthread_kill(pthread_self(), s);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // delivered here at the latest
}

// Hands a signal to the action that was in force before the library's (async-signal-safe).
void ChainToPrevious(int s, siginfo_t* info, void* context) {
  if (s < 1 || s > kQvMaxSignal || !g_process.remembered[s].load(std::memory_order_acquire)) {
    DefaultAction(s);
    return;
  }
  const struct sigaction prev = g_process.previous[s];
  if (IsOurAction(prev) || IsDefault(prev) || g_process.resetDone[s].load(std::memory_order_acquire)) {
    DefaultAction(s);
    return;
  }
  if (IsIgnored(prev)) return;
  // A one-shot handler runs once; afterwards the signal takes its default action.
  if ((prev.sa_flags & SA_RESETHAND) && g_process.resetDone[s].exchange(1, std::memory_order_acq_rel)) {
    DefaultAction(s);
    return;
  }
  // Run the earlier handler with the mask it asked for.
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &prev.sa_mask, &old);
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(s, info, context);
  } else {
    prev.sa_handler(s);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Whether a SIGUSR1 taken while this thread's raise is pending is the one the raise sent. Linux
// marks a signal sent to one thread of the own process (SI_TKILL with the own pid). macOS has no
// such mark for pthread_kill, so there the pending raise alone decides.
bool IsOwnRaise(const siginfo_t* info) {
#if QV_TARGET_MACOS
  (void)info;
  return true;
#else
  return info && info->si_code == SI_TKILL && info->si_pid == getpid();
#endif
}

// Whether this process has a termination watcher (a forked child inherits the words, not the
// thread: it has none).
bool TerminationWatched() {
  return g_process.heartbeatSet.load(std::memory_order_acquire) &&
         g_process.heartbeatPid.load(std::memory_order_relaxed) == getpid();
}

void Unblock(int s) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, s);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace

// The per-thread record behind a QvExceptionHandler pointer. Allocated zero-filled with calloc
// (it outlives every run heap).
struct QvExceptionRecord : QvExceptionHandler {
  QvExceptionRecord()
      : magic_(kRecordMagic),
        stackBlock_(nullptr),
        frameCount_(0),
        frames_{},
        signals_{},
        current_(),
        inCallback_(nullptr),
        previousAltStack_{},
        raisePending_(0),
        usr1BlockedAtRaise_(0) {}

  // First, so that checking a record found through a stack top reads only its first 16 bytes.
  uint64_t magic_;    // identifies a live record found through a stack top
  void* stackBlock_;  // the alternate stack block this record registered

  uint32_t frameCount_;
  QvHandlerFrame frames_[kQvMaxFrames + 1];
  QvSignalRecord signals_[kQvMaxSignal + 1];
  QvException_Signal current_;
  uint8_t* inCallback_;

  // Bookkeeping beyond the frame model.
  stack_t previousAltStack_;            // the thread's alternate stack before the library's
  volatile sig_atomic_t raisePending_;  // a SIGUSR1 sent by RaiseError has not been taken yet
  volatile sig_atomic_t usr1BlockedAtRaise_;
};

namespace {
QvExceptionRecord* R(QvExceptionHandler* h) { return static_cast<QvExceptionRecord*>(h); }
const QvExceptionRecord* R(const QvExceptionHandler* h) { return static_cast<const QvExceptionRecord*>(h); }
sigjmp_buf& JumpBufferOf(const QvHandlerFrame& f) { return *static_cast<sigjmp_buf*>(f.JumpBuffer); }
}  // namespace

// -------------------------------------------------------------------------------------------
// The process-wide and per-thread bookkeeping.

struct QvExceptionHandler::Internal {
  static QvExceptionHandler* Create();
  static void Destroy(QvExceptionHandler* h);
  static void EnableLocked(QvExceptionHandler* h, int32_t s, bool unblock);
  static void DisableLocked(QvExceptionHandler* h, int32_t s);
  static void RestoreLocked(int32_t s);
  static QvExceptionHandler* FindRecord();
  [[noreturn]] static void NoFrame(QvExceptionHandler* h);
  static void SendRaise(QvExceptionHandler* h);
  static void ThreadExit(void* record);
};

void QvExceptionHandler::Internal::EnableLocked(QvExceptionHandler* h, int32_t s, bool unblock) {
  if (s < 1 || s > kQvMaxSignal) throw QvException_HandlerEnable(s);
  QvSignalRecord& r = R(h)->signals_[s];
  // The action in force; the library's goes in its place unless the signal is ignored. An ignored
  // signal stays ignored: nothing is installed over it and nothing acts on it (a raise reaches its
  // frame without the action). Whichever thread enables the signal first while the library's
  // action is not in force installs it and remembers, process-wide, the action it replaced; the
  // others find it installed and change nothing.
  struct sigaction current;
  if (sigaction(s, nullptr, &current) != 0) throw QvException_HandlerEnable(s);
  if (!g_process.installed[s].load(std::memory_order_relaxed) && !IsIgnored(current)) {
    // If the library's own action is already there (a restore was skipped), keep what was
    // remembered before.
    const bool keep = IsOurAction(current) && g_process.remembered[s].load(std::memory_order_relaxed);
    const struct sigaction earlier = keep ? g_process.previous[s] : IsOurAction(current) ? DefaultDisposition() : current;
    const struct sigaction action = LibraryAction(earlier);
    struct sigaction old;
    if (sigaction(s, &action, &old) != 0) throw QvException_HandlerEnable(s);
    if (IsIgnored(old)) {
      sigaction(s, &old, nullptr);  // ignored meanwhile: it stays so
    } else {
      if (!keep) {
        g_process.previous[s] = IsOurAction(old) ? DefaultDisposition() : old;
        g_process.resetDone[s].store(0, std::memory_order_relaxed);
        g_process.remembered[s].store(1, std::memory_order_release);
      }
      g_process.installed[s].store(1, std::memory_order_release);
    }
  }
  if (!r.Enabled) {
    r.Replaced = g_process.installed[s].load(std::memory_order_relaxed) ? g_process.previous[s] : current;
    ++g_process.enabledThreads[s];
    sigset_t one, old;
    sigemptyset(&one);
    sigaddset(&one, s);
    pthread_sigmask(SIG_BLOCK, nullptr, &old);
    r.WasBlocked = unblock && sigismember(&old, s) ? 1 : 0;
    r.Enabled = 1;
  }
  if (unblock) Unblock(s);
}

void QvExceptionHandler::Internal::RestoreLocked(int32_t s) {
  if (!g_process.installed[s].load(std::memory_order_relaxed)) return;
  // Only the library's own action is taken away: an action the host put in its place since
  // (ignore, its own handler) stays.
  struct sigaction current;
  if (sigaction(s, nullptr, &current) == 0 && IsOurAction(current)) {
    const struct sigaction earlier =
        g_process.resetDone[s].load(std::memory_order_acquire) ? DefaultDisposition() : g_process.previous[s];
    sigaction(s, &earlier, nullptr);
  }
  g_process.installed[s].store(0, std::memory_order_release);
}

void QvExceptionHandler::Internal::DisableLocked(QvExceptionHandler* h, int32_t s) {
  if (s < 1 || s > kQvMaxSignal) throw QvException_HandlerDisable(s);
  QvSignalRecord& r = R(h)->signals_[s];
  if (!r.Enabled) return;
  if (r.WasBlocked) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }
  memset(&r, 0, sizeof r);
  if (g_process.enabledThreads[s] > 0 && --g_process.enabledThreads[s] == 0) RestoreLocked(s);
}

void QvExceptionHandler::Internal::ThreadExit(void* record) {
  if (record && g_QvExceptionHandler == record) QvExceptionHandler::FreeThreadHandler();
}

QvExceptionHandler* QvExceptionHandler::Internal::Create() {
  ComputeStackSizes();
  const uint64_t blockSize = g_process.blockSize.load(std::memory_order_relaxed);
  const uint64_t usable = g_process.usableSize.load(std::memory_order_relaxed);

  void* mem = calloc(1, sizeof(QvExceptionRecord));
  if (!mem) throw QvException_HandlerCreate("Allocating space for ALT signal stack");
  QvExceptionHandler* h = new (mem) QvExceptionRecord();
  auto discard = [h, mem](const char* reason) {
    free(R(h)->stackBlock_);
    R(h)->~QvExceptionRecord();
    free(mem);
    throw QvException_HandlerCreate(reason);
  };
  if (sigaltstack(nullptr, &R(h)->previousAltStack_) != 0) discard("Creating ALT signal stack");
  const stack_t& own = R(h)->previousAltStack_;
  if (!(own.ss_flags & SS_DISABLE) && own.ss_sp && own.ss_size >= usable) {
    // The thread already has an alternate stack of its own that is large enough (a host's, or a
    // sanitizer's): it stays in place, and the library neither replaces nor frees it.
    g_QvAltSignalStack = own;
  } else {
    void* block = malloc(blockSize);
    if (!block) discard("Allocating space for ALT signal stack");
    R(h)->stackBlock_ = block;
    const uint64_t address = reinterpret_cast<uintptr_t>(h);
    const uint64_t word = (address & ~kAddressMask) == 0 ? (address | kStackTag) : 0;
    memcpy(static_cast<char*>(block) + usable, &word, sizeof word);
    stack_t ss;
    ss.ss_sp = block;
    ss.ss_flags = 0;
    ss.ss_size = usable;
    if (sigaltstack(&ss, nullptr) != 0) discard("Creating ALT signal stack");
    g_QvAltSignalStack = ss;
  }
  g_QvExceptionHandler = h;
  g_process.liveRecords.fetch_add(1, std::memory_order_relaxed);
  try {
    // SIGUSR1 is routed but the thread's mask is left as it is: a raise unblocks it for its own
    // delivery only, so a host that keeps SIGUSR1 blocked (sigwait) is not disturbed.
    EnableLocked(h, SIGUSR1, false);
  } catch (...) {
    Destroy(h);
    throw;
  }
  if (!g_process.exitKeyCreated)
    g_process.exitKeyCreated = pthread_key_create(&g_process.exitKey, &Internal::ThreadExit) == 0;
  if (g_process.exitKeyCreated) pthread_setspecific(g_process.exitKey, h);
  return h;
}

// Frees the calling thread's record `h` (spin word held).
void QvExceptionHandler::Internal::Destroy(QvExceptionHandler* h) {
  for (int32_t s = 1; s <= kQvMaxSignal; ++s)
    if (R(h)->signals_[s].Enabled) DisableLocked(h, s);
  g_QvExceptionHandler = nullptr;
  bool stackFree = true;
  stack_t current;
  if (R(h)->stackBlock_ && sigaltstack(nullptr, &current) == 0 && current.ss_sp == R(h)->stackBlock_) {
    stack_t restore = R(h)->previousAltStack_;
    if (restore.ss_flags & SS_DISABLE) {
      restore.ss_sp = nullptr;
      restore.ss_size = 0;
      restore.ss_flags = SS_DISABLE;
    } else {
      restore.ss_flags = 0;
    }
    // Refused (for instance while running on it): keep the block rather than free memory in use.
    if (sigaltstack(&restore, nullptr) != 0) stackFree = false;
  }
  if (stackFree) free(R(h)->stackBlock_);
  g_QvAltSignalStack = stack_t{};
  if (g_process.exitKeyCreated) pthread_setspecific(g_process.exitKey, nullptr);
  R(h)->magic_ = 0;
  R(h)->~QvExceptionRecord();
  free(h);
  g_process.liveRecords.fetch_sub(1, std::memory_order_relaxed);
}

QvExceptionHandler* QvExceptionHandler::GetThreadHandler() {
  if (QvExceptionHandler* h = g_QvExceptionHandler) return h;
  SpinGuard guard;
  if (QvExceptionHandler* h = g_QvExceptionHandler) return h;
  return Internal::Create();
}

void QvExceptionHandler::FreeThreadHandler() {
  QvExceptionHandler* h = g_QvExceptionHandler;
  if (!h) return;
  SpinGuard guard;
  Internal::Destroy(h);
}

void QvExceptionHandler::RestoreProcessActions() {
  SpinGuard guard;
  for (int32_t s = 1; s <= kQvMaxSignal; ++s) Internal::RestoreLocked(s);
  if (g_process.exitKeyCreated) {
    pthread_key_delete(g_process.exitKey);
    g_process.exitKeyCreated = false;
  }
}

void QvExceptionHandler::EnableSignal(QvExceptionHandler* h, int32_t s, bool unblock) {
  if (s < 1 || s > kQvMaxSignal) throw QvException_HandlerEnable(s);
  SpinGuard guard;
  Internal::EnableLocked(h, s, unblock);
}

void QvExceptionHandler::DisableSignal(QvExceptionHandler* h, int32_t s) {
  if (s < 1 || s > kQvMaxSignal) throw QvException_HandlerDisable(s);
  SpinGuard guard;
  Internal::DisableLocked(h, s);
}

bool QvExceptionHandler::IsSignalEnabled(const QvExceptionHandler* h, int32_t s) {
  return s >= 1 && s <= kQvMaxSignal && R(h)->signals_[s].Enabled;
}

void QvExceptionHandler::SetHeartbeatThread(uint64_t thread) {
  g_process.heartbeat.store(static_cast<pthread_t>(thread), std::memory_order_relaxed);
  g_process.heartbeatPid.store(getpid(), std::memory_order_relaxed);
  g_process.terminationRequested.store(false, std::memory_order_relaxed);
  g_process.heartbeatSet.store(true, std::memory_order_release);
}

bool QvTerminationRequested() { return g_process.terminationRequested.load(std::memory_order_acquire); }

void QvExceptionHandler::ClearHeartbeatThread() { g_process.heartbeatSet.store(false, std::memory_order_release); }

uint64_t QvExceptionHandler::AltStackBlockSize() {
  ComputeStackSizes();
  return g_process.blockSize.load(std::memory_order_relaxed);
}

uint64_t QvExceptionHandler::AltStackUsableSize() {
  ComputeStackSizes();
  return g_process.usableSize.load(std::memory_order_relaxed);
}

QvExceptionHandler* QvExceptionHandler::RecordAtStackTop(const void* block, uint64_t usableSize) {
  if (!block) return nullptr;
  uint64_t word;
  memcpy(&word, static_cast<const char*>(block) + usableSize, sizeof word);
  if ((word & ~kAddressMask) != kStackTag) return nullptr;
  QvExceptionHandler* h = reinterpret_cast<QvExceptionHandler*>(static_cast<uintptr_t>(word & kAddressMask));
  if (!h || (reinterpret_cast<uintptr_t>(h) & 7) != 0) return nullptr;
  if (R(h)->magic_ != kRecordMagic || R(h)->stackBlock_ != block) return nullptr;
  return h;
}

QvExceptionHandler* QvExceptionHandler::Internal::FindRecord() {
  if (QvExceptionHandler* h = g_QvExceptionHandler) return h;
  // Not set on this thread (yet): a record whose alternate stack we are running on. Only a stack
  // of exactly the library's size is looked at, so no foreign memory past a host's stack is read.
  stack_t ss;
  if (sigaltstack(nullptr, &ss) != 0 || (ss.ss_flags & SS_DISABLE) || !ss.ss_sp) return nullptr;
  const uint64_t usable = g_process.usableSize.load(std::memory_order_relaxed);
  if (usable == 0 || ss.ss_size != usable) return nullptr;
  return RecordAtStackTop(ss.ss_sp, usable);
}

// -------------------------------------------------------------------------------------------
// Frames, the raise and the protected regions (decoder/platform/QvExceptionFrames.inc): a frame
// keeps nothing beside the model here, and its jump buffer is a sigjmp_buf, set without the
// signal mask.

namespace {
inline void NoteFramePushed(QvExceptionRecord*, uint32_t) {}
inline void NoteFramePopped(QvExceptionRecord*, uint32_t) {}
inline void SendRaise(QvExceptionHandler* h) { QvExceptionHandler::Internal::SendRaise(h); }
inline int DecideAtLanding(QvExceptionHandler* h, QvDecisionCallback callback, QvException_Signal* exception,
                           int32_t valueCount, const uint64_t* values) {
  return QvExceptionHandler::HandleExceptionV(h, callback, exception, valueCount, values);
}
using QvLandingBuffer = sigjmp_buf;
}  // namespace
#define QV_SET_LANDING(buffer) sigsetjmp(buffer, 0)
#define QV_FRAME_PUSH_ATTRIBUTES

#include "decoder/platform/QvExceptionFrames.inc"

// -------------------------------------------------------------------------------------------
// Sending a raise and passing it on

[[noreturn]] void QvExceptionHandler::Internal::NoFrame(QvExceptionHandler* h) {
  char line[112];
  CopyText(line, "QvExceptionHandler: decoder error raised outside every handler frame, code ");
  size_t n = strlen(line);
  char number[40];
  UnknownText(number, R(h)->current_.ErrorCode);  // "Unknown exception N": keep the number
  for (const char* p = number + sizeof "Unknown exception " - 1; *p && n + 2 < sizeof line; ++p) line[n++] = *p;
  line[n++] = '\n';
  line[n] = '\0';
  WriteAll(line);
  DefaultAction(SIGUSR1);
  abort();
}

// Sends the recorded decoder error to the innermost frame. Does not return.
void QvExceptionHandler::Internal::SendRaise(QvExceptionHandler* h) {
  if (R(h)->frameCount_ == 0) NoFrame(h);
  sigset_t one, old;
  sigemptyset(&one);
  sigaddset(&one, SIGUSR1);
  struct sigaction current;
  const bool ours = sigaction(SIGUSR1, nullptr, &current) == 0 && IsOurAction(current);
  if (ours) {
    pthread_sigmask(SIG_UNBLOCK, &one, &old);
    R(h)->usr1BlockedAtRaise_ = sigismember(&old, SIGUSR1) ? 1 : 0;
    R(h)->raisePending_ = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pthread_kill(pthread_self(), SIGUSR1);
    // Only reached when the handler did not take the signal (someone else's action is in
    // force): jump from here instead, with the mask the thread had.
    R(h)->raisePending_ = 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  } else {
    R(h)->raisePending_ = 0;
  }
  if (R(h)->frameCount_ == 0) NoFrame(h);
  siglongjmp(JumpBufferOf(R(h)->frames_[R(h)->frameCount_ - 1]), 1);
}

void QvExceptionHandler::PopAndReraise(QvExceptionHandler* h) {
  PopHandler(h);
  const int32_t s = R(h)->current_.Signal;
  if (s == SIGUSR1) {
    // A decoder error travels on like a new raise (no decision callback is asked again).
    Internal::SendRaise(h);
  }
  if (s < 1 || s > kQvMaxSignal) return;
  Unblock(s);
  pthread_kill(pthread_self(), s);
}

// -------------------------------------------------------------------------------------------
// The signal handler. Async-signal-safe: thread-local words, the thread's own record, atomics
// and system calls only.

extern "C" void QvSignalHandler(int s, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  QvExceptionHandler* h = QvExceptionHandler::Internal::FindRecord();

  if (s == SIGUSR1) {
    // Only the raise this thread's RaiseError sent is a decoder error.
    if (h && R(h)->raisePending_ && IsOwnRaise(info)) {
      R(h)->raisePending_ = 0;
      if (R(h)->frameCount_ == 0) QvExceptionHandler::Internal::NoFrame(h);
      if (!R(h)->usr1BlockedAtRaise_) Unblock(SIGUSR1);
      errno = savedErrno;
      siglongjmp(JumpBufferOf(R(h)->frames_[R(h)->frameCount_ - 1]), 1);
    }
    ChainToPrevious(s, info, context);
    errno = savedErrno;
    return;
  }

  if (s == SIGTERM) {
    // Whatever thread it lands on, SIGTERM only records the request: the watcher leaves the
    // pool's tables and passes it on. Nothing is unwound, and a second SIGTERM (a process group's
    // copy) only records it again. Without a watcher it takes its earlier course.
    if (TerminationWatched()) {
      g_process.terminationRequested.store(true, std::memory_order_release);
    } else {
      ChainToPrevious(s, info, context);
    }
    errno = savedErrno;
    return;
  }

  // A caught signal: it reaches the frames only on a thread that enabled it, with a frame
  // declared and outside the user's callback; otherwise it takes its earlier course.
  if (!h || s < 1 || s > kQvMaxSignal || !R(h)->signals_[s].Enabled || R(h)->frameCount_ == 0 ||
      (R(h)->inCallback_ && *R(h)->inCallback_)) {
    ChainToPrevious(s, info, context);
    errno = savedErrno;
    return;
  }

  QvException_Signal& e = R(h)->current_;
  uint64_t address = 0;
  if (info) memcpy(&address, &info->si_addr, sizeof address);
  ResetException(e, kCaughtText, s, 0, address);
  DescribeSignal(e.Description, s);
  QvHandlerFrame& f = R(h)->frames_[R(h)->frameCount_ - 1];
  if (f.Callback) {
    for (int32_t i = 0; i < f.ValueCount && e.ValueCount < static_cast<uint64_t>(kQvMaxValues); ++i)
      e.Values[e.ValueCount++] = f.Values[i];
    if (f.Callback(&e) == -1) {
      errno = savedErrno;
      return;  // the interrupted code goes on; the mask comes back as it was
    }
  }
  Unblock(s);
  errno = savedErrno;
  siglongjmp(JumpBufferOf(f), 1);
}
