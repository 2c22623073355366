// Handler frames, decoder errors and the library's signal handler (POSIX builds).
//
// Every failure inside library code is raised as a decoder error: an error code and up to eight
// 64-bit values. It travels to the innermost handler frame of the raising thread: RaiseError
// records it in the thread's QvExceptionHandler and sends SIGUSR1 to the thread itself; the
// handler QvSignalHandler, running on the thread's alternate signal stack, jumps (siglongjmp) to
// the frame's jump buffer. The region that declared the frame then decides, through a decision
// callback, whether the error ends there or travels on to the enclosing frame.
//
// Decision callbacks answer -1 (resume where the error was raised or the signal arrived, nothing
// unwinds), 0 (pass on to the enclosing frame; only meaningful for a caught signal) or any other
// value (handled by this region).
//
// Signal ownership. The library's action (QvSignalHandler, SA_SIGINFO | SA_ONSTACK, empty mask)
// is installed process-wide once, when the first thread enables a signal, and the action in
// force before it is remembered once. It is put back when the last thread disables that signal
// and by RestoreProcessActions() (the library's unload hook), so an unloaded library never leaves
// a handler pointing into unmapped code. Only a SIGUSR1 that this library raised on the receiving
// thread is taken for a decoder error; any other SIGUSR1 goes to the action that was in force
// before the library. SIGTERM that reaches any thread other than the shared-pool heartbeat thread
// is forwarded to that thread while it runs, else it takes its earlier course: the library never
// unwinds a decoder thread on an asynchronous signal.
//
// Writing a protected region: use QvRegion / QvGuardExport below whenever possible. Rules that
// both the helpers and hand-written regions obey, because siglongjmp skips C++ destructors:
//  * sigsetjmp is called in the function that stays alive while the body runs (the helper's own
//    frame); a frame is always popped before the function that declared it returns.
//  * between a frame and any raise point, no function holds a resource that a destructor would
//    release: no lock guards, no open files, no std::string/containers/unique_ptr owning memory
//    outside the run heap. Run-heap memory may leak until the run ends; nothing else may.
//  * never raise inside a catch block (the exception being handled would never be finished).
//  * in a hand-written region, every local that is changed after sigsetjmp and read after the
//    jump is volatile.
//  * decision callbacks may run inside the signal handler (for a caught signal, never for a
//    raised decoder error); there they must be async-signal-safe.
//
// Debugging: gdb stops at every SIGUSR1, that is at every raise that unwinds; use
// `handle SIGUSR1 nostop noprint pass`.
#pragma once

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <type_traits>

// -------------------------------------------------------------------------------------------
// Decoder error codes (the ErrorCode of a raised QvException_Signal). There is no code 8.
enum : int32_t {
  QvERROR_STOP = 1,                  // the callback asked to stop (none)
  QvERROR_RESTART = 2,               // the callback asked to restart the tape (none)
  QvERROR_TIME_FRAME_CHECK = 3,      // a time frame's check bits do not match (none)
  QvERROR_FRAME_END = 4,             // a frame does not end at its last bit (bit position)
  QvERROR_CHANNEL_CHECK = 5,         // a channel frame's check bits do not match (none)
  QvERROR_CATEGORY_MESSAGE = 6,      // bad category message (value, limit)
  QvERROR_CATEGORY_DEFINITION = 7,   // category definition id above 255 (id, 256)
  QvERROR_LISTED_EXCHANGE = 9,       // listed-exchange index of 96 or more (index, 96)
  QvERROR_OPTION_ROOT = 10,          // symbol index without a used option root (symbol, option)
  QvERROR_SYMBOL_INDEX = 11,         // symbol index without a used symbol record (symbol)
  QvERROR_CODE_TABLE = 12,           // a code table reported a failure (table, event)
  QvERROR_CHANNEL_ID = 13,           // channel id of 255 or more (none)
  QvERROR_BLOCK_CRC = 14,            // a tape block's CRC-32 does not match (block, byte count)
  QvERROR_EMPTY_CHANNEL_FRAME = 15,  // channel frame with payload length 0 (none)
  QvERROR_HEADER_CRC = 16,           // the tape header's CRC-32 does not match (none)
  QvERROR_END_OF_DAY = 17,           // the decoder clock reached the end of the tape day (none)
};

constexpr int32_t kQvMaxFrames = 63;         // frames a thread can declare at once
constexpr int32_t kQvMaxValues = 8;          // values of a frame, a raise or a decision
constexpr int32_t kQvMaxSignal = 65;         // signals 1 to 65 can be enabled
constexpr int32_t kQvExceptionTextSize = 128;

// -------------------------------------------------------------------------------------------
// The exception family. QvException derives non-publicly from std::exception, so a handler for
// std::exception does not catch it; what() is the standard library's own (generic) text and the
// family's text is in Text.
class QvException : private std::exception {
 public:
  using std::exception::what;
  ~QvException() override = default;
  char Text[kQvExceptionTextSize];

 protected:
  explicit QvException(const char* text);
  QvException(const char* text, const char* more);
};

class QvException_MaxExceptions : public QvException {
 public:
  QvException_MaxExceptions();
  int32_t Code;  // 64
};

class QvException_MaxParameters : public QvException {
 public:
  QvException_MaxParameters();
  int32_t Code;  // 8
};

class QvException_HandlerCreate : public QvException {
 public:
  explicit QvException_HandlerCreate(const char* reason);
};

class QvException_HandlerEnable : public QvException {
 public:
  explicit QvException_HandlerEnable(int32_t signal);
  int32_t Code;  // the signal number
};

class QvException_HandlerDisable : public QvException {
 public:
  explicit QvException_HandlerDisable(int32_t signal);
  int32_t Code;  // the signal number
};

// A raised decoder error (Signal == SIGUSR1, ErrorCode the decoder error code) or a caught
// signal (ErrorCode 0, Address the first word of the signal information's payload).
class QvException_Signal : public QvException {
 public:
  QvException_Signal();
  QvException_Signal(const QvException_Signal&) = default;
  QvException_Signal& operator=(const QvException_Signal&) = default;

  int32_t Signal;
  int32_t ErrorCode;
  uint64_t Reserved1;
  uint64_t Address;
  uint64_t Reserved2;
  uint64_t ValueCount;
  uint64_t Values[kQvMaxValues];
  char Description[kQvExceptionTextSize];
};

using QvDecisionCallback = int (*)(QvException_Signal* exception);

// -------------------------------------------------------------------------------------------
// One declared frame: the declaring function's jump buffer, its decision callback (or null) and
// its values.
struct QvHandlerFrame {
  sigjmp_buf* JumpBuffer;
  QvDecisionCallback Callback;
  int32_t ValueCount;
  uint64_t Values[kQvMaxValues];
};

// What a thread's enabling of one signal changed: the action that was in force before the
// library's (the process-wide one remembered at installation), whether the signal is enabled for
// the thread and whether it was blocked in the thread's mask before.
struct QvSignalRecord {
  struct sigaction Replaced;
  uint8_t Enabled;
  uint8_t WasBlocked;
};

extern "C" void QvSignalHandler(int signal, siginfo_t* info, void* context);

// The per-thread record. Allocated zero-filled with calloc (it outlives every run heap) and
// reached through g_QvExceptionHandler.
class QvExceptionHandler {
 public:
  // --- frames and decoder errors ---------------------------------------------------------
  // The calling thread's record, created on first use (throws QvException_HandlerCreate when the
  // alternate signal stack cannot be made, QvException_HandlerEnable when SIGUSR1 cannot be
  // routed; no record is kept then). The thread gets the library's alternate signal stack (an
  // 8192-byte block, 8184 bytes registered, the record's tagged address in its last 8 bytes;
  // larger when the kernel's minimum signal frame needs it) unless it already has an alternate
  // stack of at least AltStackUsableSize() bytes, which then stays in place untouched.
  static QvExceptionHandler* GetThreadHandler();

  // Declares a frame (throws QvException_MaxExceptions at the 64th, QvException_MaxParameters
  // for more than 8 values; nothing is pushed then).
  static void PushHandler(QvExceptionHandler* h, sigjmp_buf* jumpBuffer);
  static void PushCallbackHandlerV(QvExceptionHandler* h, sigjmp_buf* jumpBuffer,
                                   QvDecisionCallback callback, int32_t valueCount,
                                   const uint64_t* values);
  template <class... V>
  static void PushCallbackHandler(QvExceptionHandler* h, sigjmp_buf* jumpBuffer,
                                  QvDecisionCallback callback, int32_t valueCount, V... values) {
    const ValueList<sizeof...(V)> list{{static_cast<uint64_t>(values)...}};
    PushCallbackHandlerV(h, jumpBuffer, callback, valueCount, list.words);
  }

  // Frame pop: with a frame, remove the innermost one (its callback and value count cleared).
  static void PopHandler(QvExceptionHandler* h);
  // Pops frames until `depth` are left (nothing when there are not more).
  static void TrimFrames(QvExceptionHandler* h, uint32_t depth);
  // Drops every frame (the run driver does this before a run).
  static void DropFrames(QvExceptionHandler* h) { TrimFrames(h, 0); }
  static uint32_t FrameCount(const QvExceptionHandler* h) { return h->frameCount_; }
  static const QvHandlerFrame& Frame(const QvExceptionHandler* h, uint32_t index) {
    return h->frames_[index];
  }

  // Raises decoder error `errorCode` with `valueCount` values. Returns only when the innermost
  // frame's decision callback answered -1. Throws QvException_MaxParameters for more than 8
  // values (the frame's values included). A raise with no frame at all ends the process (killed
  // by SIGUSR1): there is no region to take it.
  static void RaiseErrorV(QvExceptionHandler* h, int32_t errorCode, int32_t valueCount,
                          const uint64_t* values);
  template <class... V>
  static void RaiseError(QvExceptionHandler* h, int32_t errorCode, int32_t valueCount,
                         V... values) {
    const ValueList<sizeof...(V)> list{{static_cast<uint64_t>(values)...}};
    RaiseErrorV(h, errorCode, valueCount, list.words);
  }

  // The decision for an exception that reached a region: 1 at once for a raised decoder error;
  // otherwise the values are appended (QvException_MaxParameters past 8) and the callback decides
  // (no callback: handled).
  static int HandleExceptionV(QvExceptionHandler* h, QvDecisionCallback callback,
                              QvException_Signal* exception, int32_t valueCount,
                              const uint64_t* values);
  template <class... V>
  static int HandleException(QvExceptionHandler* h, QvDecisionCallback callback,
                             QvException_Signal* exception, int32_t valueCount, V... values) {
    const ValueList<sizeof...(V)> list{{static_cast<uint64_t>(values)...}};
    return HandleExceptionV(h, callback, exception, valueCount, list.words);
  }

  // Pops the innermost frame and sends the current exception on to the enclosing frame. Returns
  // only when no frame took it and its earlier disposition returned.
  static void PopAndReraise(QvExceptionHandler* h);

  // The landing of a hand-written region, after the jump: decides on a copy of the current
  // exception (HandleException); 0 passes it on (PopAndReraise), anything else pops the region's
  // frame. Returns the decision. QvRegion does this, and restores the frame depth, by itself.
  static int LandRegionV(QvExceptionHandler* h, QvDecisionCallback callback, int32_t valueCount,
                         const uint64_t* values);
  template <class... V>
  static int LandRegion(QvExceptionHandler* h, QvDecisionCallback callback, int32_t valueCount,
                        V... values) {
    const ValueList<sizeof...(V)> list{{static_cast<uint64_t>(values)...}};
    return LandRegionV(h, callback, valueCount, list.words);
  }

  // The exception the last raise or caught signal recorded on this thread.
  static const QvException_Signal& Current(const QvExceptionHandler* h) { return h->current_; }
  static bool IsRaisedError(const QvException_Signal* e) { return e && e->Signal == SIGUSR1; }

  // --- signals -------------------------------------------------------------------------------
  // Route signal s (1 to 65) of the calling thread to QvSignalHandler: installs the library's
  // action process-wide if it is not installed yet, marks s enabled for the thread and unblocks
  // it (throws QvException_HandlerEnable for a number outside 1 to 65 or a refused action).
  static void EnableSignal(QvExceptionHandler* h, int32_t s);
  // Undo EnableSignal for the thread: s is blocked again if it was before; when no thread has s
  // enabled any more, the action in force before the library is put back (throws
  // QvException_HandlerDisable for a number outside 1 to 65).
  static void DisableSignal(QvExceptionHandler* h, int32_t s);
  static bool IsSignalEnabled(const QvExceptionHandler* h, int32_t s);

  // Releases the calling thread's record: disables its signals, gives back the library's
  // alternate signal stack (the thread's earlier one, if any, is registered again) and frees it.
  // Also runs by itself when a thread with a record ends (until RestoreProcessActions).
  static void FreeThreadHandler();

  // Puts back, process-wide, every action the library installed, as it was before the library;
  // an action that someone else replaced since is left alone. The library's unload hook calls it
  // (after FreeThreadHandler). Records of other threads stay; a later raise on them still reaches
  // its frame.
  static void RestoreProcessActions();

  // --- seams ----------------------------------------------------------------------------------
  // The shared pool's heartbeat thread (QvPoolManager): SIGTERM on other threads is forwarded to
  // it while it is registered. Read from signal context.
  static void SetHeartbeatThread(pthread_t thread);
  static void ClearHeartbeatThread();
  // The decoder's in-callback byte (1 while the user's message callback runs): a signal that is
  // not one of the library's own raises, arriving while it is set, goes to its earlier
  // disposition and leaves every frame in place. The decoder sets it at construction and clears
  // it before its memory goes away.
  static void SetInCallbackFlag(QvExceptionHandler* h, uint8_t* flag) { h->inCallback_ = flag; }
  static uint8_t* GetInCallbackFlag(const QvExceptionHandler* h) { return h->inCallback_; }

  // --- layout facts (tests, diagnostics) --------------------------------------------------------
  static int32_t LiveRecordCount();     // records alive in the process
  static uint64_t AltStackBlockSize();   // bytes allocated per thread (8192 unless the kernel needs more)
  static uint64_t AltStackUsableSize();  // bytes given to sigaltstack (block size - 8)
  // The record that a stack block's last 8 bytes name (tag checked), or null.
  static QvExceptionHandler* RecordAtStackTop(const void* block, uint64_t usableSize);

  // Internal: used by the signal handler and the process-wide bookkeeping.
  struct Internal;

 private:
  friend struct Internal;
  friend void QvSignalHandler(int, siginfo_t*, void*);

  template <unsigned N>
  struct ValueList {
    uint64_t words[N > kQvMaxValues ? N : kQvMaxValues];
  };

  QvExceptionHandler();

  // First, so that checking a record found through a stack top reads only its first 16 bytes.
  uint64_t magic_;                     // identifies a live record found through a stack top
  void* stackBlock_;                   // the alternate stack block this record registered

  uint32_t frameCount_;
  QvHandlerFrame frames_[kQvMaxFrames + 1];
  QvSignalRecord signals_[kQvMaxSignal + 1];
  QvException_Signal current_;
  uint8_t* inCallback_;

  // Bookkeeping beyond the frame model.
  stack_t previousAltStack_;           // the thread's alternate stack before the library's
  volatile sig_atomic_t raisePending_; // a SIGUSR1 sent by RaiseError has not been taken yet
  volatile sig_atomic_t usr1BlockedAtRaise_;
};

// Thread-local record pointer and alternate stack record. Initial-exec TLS: the signal handler
// reads them, and this model never allocates on access (also inside a dlopen'ed library).
extern __thread QvExceptionHandler* g_QvExceptionHandler;
extern __thread stack_t g_QvAltSignalStack;

// -------------------------------------------------------------------------------------------
// Protected regions.
//
// QvRegion(h, callback, valueCount, values, body, landing) runs body() inside a frame pushed
// with the callback and values, and returns body()'s result. When a decoder error or a caught
// signal unwinds to the frame, it decides like LandRegion (0 passes the exception on to the
// enclosing frame), restores the frame depth and the in-callback byte to what they were when the
// region began, and returns landing(exception, decision). A C++ exception leaving body() pops the
// frame and travels on. sigsetjmp is called in QvRegion's own frame, which lives until the body
// is done; body and landing are callables (lambdas), so none of the caller's locals needs to be
// volatile. The destructor rule in the header comment applies to everything body() calls.
template <class Body, class Landing>
__attribute__((noinline)) auto QvRegion(QvExceptionHandler* const h, const QvDecisionCallback callback,
                                        const int32_t valueCount, const uint64_t* const values,
                                        Body&& body, Landing&& landing) -> decltype(body()) {
  using Result = decltype(body());
  const uint32_t depth = QvExceptionHandler::FrameCount(h);
  uint8_t* const flag = QvExceptionHandler::GetInCallbackFlag(h);
  const volatile uint8_t flagAtEntry = flag ? *flag : 0;  // read after the jump
  sigjmp_buf jumpBuffer;
  if (sigsetjmp(jumpBuffer, 0) == 0) {
    QvExceptionHandler::PushCallbackHandlerV(h, &jumpBuffer, callback, valueCount, values);
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
        QvExceptionHandler::TrimFrames(h, depth);
        return;
      } else {
        Result result = body();
        QvExceptionHandler::TrimFrames(h, depth);
        return result;
      }
    } catch (...) {
      QvExceptionHandler::TrimFrames(h, depth);
      throw;
    }
  }
  // Landing: the jump came back here.
  if (flag) *flag = flagAtEntry;
  QvExceptionHandler::TrimFrames(h, depth + 1);  // frames of inner regions that did not pop
  QvException_Signal exception(QvExceptionHandler::Current(h));
  int decision = 1;
  try {
    decision = QvExceptionHandler::HandleExceptionV(h, callback, &exception, valueCount, values);
    if (decision == 0) QvExceptionHandler::PopAndReraise(h);
  } catch (...) {
    QvExceptionHandler::TrimFrames(h, depth);
    throw;
  }
  QvExceptionHandler::TrimFrames(h, depth);
  return landing(static_cast<const QvException_Signal&>(exception), decision);
}

// A frame whose decision callback always answers "handled".
int QvDecideHandled(QvException_Signal* exception);

// The guard of an export: body() inside a region that handles every decoder error and caught
// signal, and a catch-all for C++ exceptions (the mechanism's own, std::bad_alloc, anything), so
// that nothing unwinds out of the C API. Returns body()'s result, else `failure` (-3, or an
// export's default text).
template <class Result, class Body>
Result QvGuardExport(Result failure, Body&& body) {
  try {
    QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
    return QvRegion(h, &QvDecideHandled, 0, nullptr, body,
                    [failure](const QvException_Signal&, int) { return failure; });
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish its unwinding
  } catch (...) {
    return failure;
  }
}
