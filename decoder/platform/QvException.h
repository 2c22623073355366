// Handler frames and decoder errors: the portable interface.
//
// Every failure inside library code is raised as a decoder error: an error code
// (QvErrorCodes.h) and up to eight 64-bit values. It travels to the innermost handler frame of the
// raising thread, without unwinding C++ frames (the jump is made by the implementation: on POSIX a
// signal to the thread itself and siglongjmp from the signal handler). The region that declared
// the frame then decides, through a decision callback, whether the error ends there or travels on
// to the enclosing frame. Where the implementation also catches system signals (POSIX), a caught
// signal reaches the frames in the same way.
//
// Decision callbacks answer -1 (resume where the error was raised or the signal arrived, nothing
// unwinds), 0 (pass on to the enclosing frame; only meaningful for a caught signal) or any other
// value (handled by this region).
//
// Writing a protected region: use QvRegion / QvGuardExport below whenever possible. Rules that
// both the helpers and hand-written regions obey, because the jump skips C++ destructors:
//  * the jump buffer is set in the function that stays alive while the body runs (the region
//    runner's own frame); a frame is always popped before the function that declared it returns.
//  * between a frame and any raise point, no function holds a resource that a destructor would
//    release: no lock guards, no open files, no std::string/containers/unique_ptr owning memory
//    outside the run heap. Run-heap memory may leak until the run ends; nothing else may.
//  * never raise inside a catch block (the exception being handled would never be finished).
//  * in a hand-written region, every local that is changed after the jump buffer is set and read
//    after the jump is volatile.
//  * decision callbacks may run inside a signal handler (for a caught signal, never for a raised
//    decoder error); there they must be async-signal-safe.
//
// The implementation's own header (decoder/posix/QvException.h) adds the thread-local record
// pointers and the details of its jump buffers and signals.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "decoder/platform/QvErrorCodes.h"
#include "decoder/platform/QvTarget.h"

constexpr int32_t kQvMaxFrames = 63;  // frames a thread can declare at once
constexpr int32_t kQvMaxValues = 8;   // values of a frame, a raise or a decision
#if QV_TARGET_MACOS
constexpr int32_t kQvMaxSignal = 33;  // signals 1 to 33 can be enabled (macOS)
#else
constexpr int32_t kQvMaxSignal = 65;  // signals 1 to 65 can be enabled (POSIX)
#endif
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

// A raised decoder error (ErrorCode the decoder error code; Signal the implementation's raise
// signal, see IsRaisedError) or a caught signal (ErrorCode 0, Address the first word of the
// signal information's payload).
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
// One declared frame: the declaring function's jump buffer (the implementation's type), its
// decision callback (or null) and its values.
struct QvHandlerFrame {
  void* JumpBuffer;
  QvDecisionCallback Callback;
  int32_t ValueCount;
  uint64_t Values[kQvMaxValues];
};

// The per-thread record of frames and the last exception. Only pointers to it are handed around;
// the implementation owns its layout.
class QvExceptionHandler {
 public:
  // --- portable contract: what the decoder's layers use ------------------------------------
  // The calling thread's record, created on first use (throws QvException_HandlerCreate or
  // QvException_HandlerEnable when the thread cannot be given one; no record is kept then).
  static QvExceptionHandler* GetThreadHandler();

  // Raises decoder error `errorCode` with `valueCount` values. Returns only when the innermost
  // frame's decision callback answered -1. Throws QvException_MaxParameters for more than 8
  // values (the frame's values included). A raise with no frame at all ends the process: there
  // is no region to take it.
  static void RaiseErrorV(QvExceptionHandler* h, int32_t errorCode, int32_t valueCount, const uint64_t* values);
  template <class... V>
  static void RaiseError(QvExceptionHandler* h, int32_t errorCode, int32_t valueCount, V... values) {
    const ValueList<sizeof...(V)> list{{static_cast<uint64_t>(values)...}};
    RaiseErrorV(h, errorCode, valueCount, list.words);
  }
  // Whether the exception is a raised decoder error (not a caught signal).
  static bool IsRaisedError(const QvException_Signal* e);

  // Frame depth, and popping down to a depth (nothing when there are not more).
  static uint32_t FrameCount(const QvExceptionHandler* h);
  static void TrimFrames(QvExceptionHandler* h, uint32_t depth);
  // Drops every frame (the run driver does this before a run).
  static void DropFrames(QvExceptionHandler* h) { TrimFrames(h, 0); }

  // The decoder's in-callback byte (1 while the user's message callback runs): a signal that is
  // not one of the library's own raises, arriving while it is set, goes to its earlier
  // disposition and leaves every frame in place. The decoder sets it at construction and clears
  // it before its memory goes away.
  static void SetInCallbackFlag(QvExceptionHandler* h, uint8_t* flag);
  static uint8_t* GetInCallbackFlag(const QvExceptionHandler* h);

  // Releases the calling thread's record. Also runs by itself when a thread with a record ends
  // (until RestoreProcessActions).
  static void FreeThreadHandler();
  // Puts back, process-wide, whatever the implementation installed for the process (signal
  // actions) as it was before the library. The library's unload hook calls it (after
  // FreeThreadHandler). Records of other threads stay; a later raise on them still reaches its frame.
  static void RestoreProcessActions();

  // --- hand-written regions (the implementation's own code and its tests) --------------------
  // Declares a frame with the implementation's jump buffer (throws QvException_MaxExceptions at
  // the 64th, QvException_MaxParameters for more than 8 values; nothing is pushed then).
  static void PushHandler(QvExceptionHandler* h, void* jumpBuffer);
  static void PushCallbackHandlerV(QvExceptionHandler* h, void* jumpBuffer, QvDecisionCallback callback,
                                   int32_t valueCount, const uint64_t* values);
  template <class... V>
  static void PushCallbackHandler(QvExceptionHandler* h, void* jumpBuffer, QvDecisionCallback callback,
                                  int32_t valueCount, V... values) {
    const ValueList<sizeof...(V)> list{{static_cast<uint64_t>(values)...}};
    PushCallbackHandlerV(h, jumpBuffer, callback, valueCount, list.words);
  }
  // Frame pop: with a frame, remove the innermost one (its callback and value count cleared).
  static void PopHandler(QvExceptionHandler* h);
  static const QvHandlerFrame& Frame(const QvExceptionHandler* h, uint32_t index);
  // The decision for an exception that reached a region: 1 at once for a raised decoder error;
  // otherwise the values are appended (QvException_MaxParameters past 8) and the callback decides
  // (no callback: handled).
  static int HandleExceptionV(QvExceptionHandler* h, QvDecisionCallback callback, QvException_Signal* exception,
                              int32_t valueCount, const uint64_t* values);
  template <class... V>
  static int HandleException(QvExceptionHandler* h, QvDecisionCallback callback, QvException_Signal* exception,
                             int32_t valueCount, V... values) {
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
  static int LandRegion(QvExceptionHandler* h, QvDecisionCallback callback, int32_t valueCount, V... values) {
    const ValueList<sizeof...(V)> list{{static_cast<uint64_t>(values)...}};
    return LandRegionV(h, callback, valueCount, list.words);
  }
  // The exception the last raise or caught signal recorded on this thread.
  static const QvException_Signal& Current(const QvExceptionHandler* h);
  static int32_t LiveRecordCount();  // records alive in the process

  // --- signal routing: POSIX implementations only (decoder/posix/QvException.h describes them);
  // nothing outside the implementation folders calls these ------------------------------------
  static void EnableSignal(QvExceptionHandler* h, int32_t s, bool unblock = true);
  static void DisableSignal(QvExceptionHandler* h, int32_t s);
  static bool IsSignalEnabled(const QvExceptionHandler* h, int32_t s);
  static void SetHeartbeatThread(uint64_t thread);
  static void ClearHeartbeatThread();
  static uint64_t AltStackBlockSize();
  static uint64_t AltStackUsableSize();
  static QvExceptionHandler* RecordAtStackTop(const void* block, uint64_t usableSize);

  // Internal: the implementation's bookkeeping.
  struct Internal;

 protected:
  QvExceptionHandler() = default;

 private:
  template <unsigned N>
  struct ValueList {
    uint64_t words[N > kQvMaxValues ? N : kQvMaxValues];
  };
};

// -------------------------------------------------------------------------------------------
// Protected regions.
//
// QvRunRegion runs body(context) inside a frame pushed with the callback and values, the jump
// buffer set in QvRunRegion's own frame (which stays alive while the body runs). When the body
// returns, the frame depth is put back to what it was and the result is true. When a decoder
// error or a caught signal unwinds to the frame, it decides like LandRegion (0 passes the
// exception on to the enclosing frame), restores the frame depth and the in-callback byte to what
// they were when the region began, calls landing(context, exception, decision) and returns false.
// A C++ exception leaving the body (or the landing) pops the frame and travels on.
using QvRegionBody = void (*)(void* context);
using QvRegionLanding = void (*)(void* context, const QvException_Signal& exception, int decision);
bool QvRunRegion(QvExceptionHandler* h, QvDecisionCallback callback, int32_t valueCount, const uint64_t* values,
                 QvRegionBody body, QvRegionLanding landing, void* context);

// QvRegion(h, callback, valueCount, values, body, landing): QvRunRegion for callables (lambdas),
// so that none of the caller's locals needs to be volatile. Returns body()'s result, or after a
// landing landing(exception, decision)'s. The destructor rule above applies to everything body()
// calls; the result is made only once body() has returned.
template <class Body, class Landing>
auto QvRegion(QvExceptionHandler* const h, const QvDecisionCallback callback, const int32_t valueCount,
              const uint64_t* const values, Body&& body, Landing&& landing) -> decltype(body()) {
  using Result = decltype(body());
  using BodyType = std::remove_reference_t<Body>;
  using LandingType = std::remove_reference_t<Landing>;
  if constexpr (std::is_void_v<Result>) {
    struct Context {
      BodyType* body;
      LandingType* landing;
    } c{&body, &landing};
    QvRunRegion(
        h, callback, valueCount, values, [](void* p) { (*static_cast<Context*>(p)->body)(); },
        [](void* p, const QvException_Signal& e, int decision) { (*static_cast<Context*>(p)->landing)(e, decision); },
        &c);
  } else {
    struct Context {
      BodyType* body;
      LandingType* landing;
      std::optional<Result> result;
    } c{&body, &landing, std::nullopt};
    QvRunRegion(
        h, callback, valueCount, values,
        [](void* p) {
          Context* c = static_cast<Context*>(p);
          c->result.emplace((*c->body)());
        },
        [](void* p, const QvException_Signal& e, int decision) {
          Context* c = static_cast<Context*>(p);
          c->result.emplace((*c->landing)(e, decision));
        },
        &c);
    return static_cast<Result>(std::move(*c.result));
  }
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
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish its unwinding
#endif
  } catch (...) {
    return failure;
  }
}
