// The decoder session QvSOD: one object per running tape, the thread-local slots that find it,
// the process-wide API lock, status dispatch, the callback contract and the run error handler.
//
// Who owns what:
// - This header and QvSession.cpp: the session object, its construction / reset / clear /
//   destruction, status dispatch, the callback contract, the run error handler, the API lock,
//   the registry of live sessions (for sYarmicSignalWaitEvent) and the wait seam of the loops.
// - QvTapeReader.h / QvFrameStream.h (the reader half) define the plain-data state structs that
//   are embedded below: `QvTapeInfo tapeInfo` (what the tape header gives the run) and
//   `QvFrameStreamState frames` (carry buffer and its counts, the frame CRC-16, bit position,
//   clock bookkeeping, ...). Those headers must not include this one. QvSessionConstruct and the
//   full session reset (a restart reads the tape again from block 0) call
//   `QvTapeInfo_Init(&s->tapeInfo)` and `QvFrameStreamState_Init(&s->frames)`.
// - The position of the run (current channel id, block number, block offset) lives here, in the
//   session itself, because the session reset and the status texts need it.
// - QvFileLoop.h declares the file loop the run driver calls:
//       int QvFileLoop_Run(QvSOD* s, uint32_t restartRequest);
//   (1 for a new run, 0 for a resumed one; returns the session's final StatusData or -4).
//
// Everything here runs on the thread that runs the tape, except the registry lookup of
// QvSignalSessionEvent, which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "YarmicAPI.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvLocalEvent.h"
#include "decoder/platform/QvThreadLocal.h"
#include "decoder/shared/QvReaderRecord.h"

#include "decoder/core/tape/QvTapeFingerprint.h"
#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/core/tape/QvFrameStream.h"

class QvNew;
class QvSTC_Reader;
struct QvSOD;
// Records of the stages above, which the session holds by pointer.
struct ChannelContext;
struct QvCategoryDef;
struct QvFieldNameSet;
struct QvListedExchange;
struct QvSessionBlock;
struct QvStringTable;
namespace qvsym {
struct AtomTable;
struct HeaderIndex;
}  // namespace qvsym
struct QvDecoderSlot;

// Decoder error codes as the decoder raises them (values and meaning in decoder/platform/QvErrorCodes.h).
// The run error handler's answers per code are documented at QvRunErrorHandler below.

// ---------------------------------------------------------------------------------------------
// Reader record: the decoder's slot in a shared tape cache while a live run is attached, else the
// session's own copy (same 624-byte layout, little-endian, fixed offsets).
using QvSTCReaderRecord = QvReaderRecord;

// Session flag bits.
enum : uint8_t {
  QvSOD_FLAG_SPIN_START_REPORTED = 0x01,
  QvSOD_FLAG_SPIN_END_REPORTED = 0x02,  // a callback restart clears it
  QvSOD_FLAG_CHANNEL10_LISTED = 0x04,
};

// Sizes of the session's fixed tables.
enum : uint32_t {
  QvSOD_LISTED_EXCHANGES = 96,
  QvSOD_OPTION_SLOTS = 32768,
  QvSOD_CHANNELS = 255,
  QvSOD_STRING_TABLES = 64,
  QvSOD_CATEGORY_DEFS = 256,
  QvSOD_CATEGORY_FIELDS = 128,
  QvSOD_STATUS_TEXT = 64,
  QvSOD_TAPE_TEXT = 256,
  QvSOD_PERMISSION_TEXT = 32,
  QvSOD_FEED_NAME = 64,
  QvSOD_PATH = 260,
  QvSOD_BUILDER_SETTINGS = 55,
  // A status text that ends in a note naming a path (an error of the saved states): the text,
  // the path and its reason.
  QvSOD_LONG_STATUS_TEXT = QvSOD_STATUS_TEXT + QvSOD_PATH + 64,
};

// ---------------------------------------------------------------------------------------------
// Decoding scope: the frame being decoded and whether an error has ended it. Decoders check
// `failed` after reads and stop; a failure is raised once per frame.
struct QvDecodeScope {
  QvSOD* session;
  const uint8_t* payload;
  uint32_t bitCount;
  uint32_t failed;  // 0, or the decoder error code that ended the frame
  QvDecodeScope* outer;
};

// The record of symbol-change messages (made on first use): the message and a copy of the old
// contract's option header, which the message points at.
struct QvSymbolChangeRecord {
  YarmicMessage message;
  QvOptionHdr oldHeader;
};

// The decoder session. Allocated from the thread's QvNew heap (so that it is part of a saved heap
// image), reached through g_QvS0Decoder. Members follow the roles of the session in order; the
// records of the stages above (symbol tables, channel contexts, defined strings, categories) are
// held by pointer to their forward-declared types.
//
// Saved states (QvSaveState.h) persist the whole heap and load it back at another address and in
// another process: every pointer member added here, and every pointer inside a record the session
// owns, must be listed in QvSessionRelocate (QvSessionRelocate.cpp). Records in the heap hold no
// code pointers, vtables, standard containers or pointers into the library's static data.
struct QvSOD {
  uint64_t layoutFingerprint;     // saved states: the layout of the build that saved
  QvNew* heap;                    // the thread's heap
  QvSessionBlock* currentSymbol;  // record whose message is delivered (its session block); null in status callbacks
  QvListedExchange* listedExchanges[QvSOD_LISTED_EXCHANGES];  // listed-exchange records
  QvOptionHdr** optionTable;                                  // QvSOD_OPTION_SLOTS slots
  uint32_t optionSlots;
  uint32_t optionInUse;
  QvSTCReaderRecord* readerRecord;                     // cache slot while attached, else &localReader
  ChannelContext* channels[QvSOD_CHANNELS];            // channel contexts by channel id
  QvString* atAt;                                      // the interned "@@" (atom 0)
  QvStringTable* definedStrings[QvSOD_STRING_TABLES];  // defined-string tables
  uint32_t definedStringCounts[QvSOD_STRING_TABLES];
  QvCategoryDef* categoryDefs[QvSOD_CATEGORY_DEFS];
  QvLocalEvent waitEvent;  // manual reset, created not signalled
  QvSTC_Reader* stc;       // the thread's tape-cache reader (null until the live loop exists)
  uint8_t* timeSlotTable;
  uint8_t* defaultConditionMap;
  uint8_t* defaultCodeTables;
  // saved-state writer
  uint8_t* saveBuffer;
  int32_t saveState;
  int32_t saveFd;  // -1 when none
  uint64_t saveLength;
  uint64_t saveWritten;
  YarmicCallback callback;  // the run's callback
  // position of the run
  uint32_t currentChannel;  // channel id of the frame being decoded (255: none)
  uint32_t blockNumber;
  uint32_t blockOffset;  // bytes of the current block already fed
  uint32_t sigHiLoSecondsUnit;
  uint32_t controlFlags;
  uint8_t inCallback;  // 1 while the user's callback runs
  uint8_t flags;       // QvSOD_FLAG_*
  uint8_t permissionRangeFlag;
  uint8_t heapExhausted;   // 1: the run's heap ran out, reported (saves are refused); 2: so loaded, not yet reported
  uint32_t tapeDate;       // day number from the tape header
  uint32_t formatVersion;  // 0 until a header is read
  uint32_t permissionSetNumber;
  uint32_t restartCode;   // 12 after a callback restart
  uint32_t atomOverride;  // full atom of the symbol being spun, 0 otherwise
  uint8_t specialChannels[64];
  uint8_t putCall[256];
  uint8_t excludedChannels[QvSOD_CHANNELS];
  uint8_t strikeCodes[32];
  char statusText[QvSOD_STATUS_TEXT];
  char tapeText[QvSOD_TAPE_TEXT];
  char permissionText[QvSOD_PERMISSION_TEXT];
  char feedName[QvSOD_FEED_NAME];
  char tapePath[QvSOD_PATH];  // live runs: [0] stays 0, the cache's tape file name from [1]
  char stateFileName[QvSOD_PATH];
  uint8_t builderSettings[QvSOD_BUILDER_SETTINGS];
  YarmicMessage statusMessage;  // the record of every status message
  YarmicSystem system;          // the run's system record
  QvSTCReaderRecord localReader;
  QvString emptyString;  // symbol of every status message
  char emptyStringTail[4];
  QvCategoryField categoryFields[QvSOD_CATEGORY_FIELDS];
  QvFieldNameSet* fieldNames;             // names of the category fields
  qvsym::AtomTable* atomTables[3];        // special-settle, series-chain, underlying
  QvDecoderSlot* poolDecoderSlot;         // shared-pool registration of a live run
  QvSymbolChangeRecord* symbolChange;     // symbol-change message record (QvSymbolDefs), made on first use
  qvsym::HeaderIndex* optionHeaderIndex;  // shared option headers by (expiration, estimate) (symbols)
  // test seam and registry bookkeeping
  uint32_t registryIndex;  // slot in the live-session registry + 1, 0 when none
  uint32_t reserved1;
  // control channel (QvControlFrames)
  uint32_t defaultCodeTablesSize;  // bytes of defaultCodeTables (8 zero bytes follow them)
  uint8_t controlSuspended;        // not 0: control frames wait for a synchronisation (the error's code)
  uint8_t reserved2[3];
  QvTapeInfo tapeInfo;        // owned by QvTapeReader
  QvFrameStreamState frames;  // owned by QvFrameStream
  // The fingerprint of the tape up to the run's position (QvTapeFingerprint.h): its header taken
  // in with the header, its mark kept by the tape loops where they take blocks in, so that a
  // resumed state (or a live run that opens a restarted feed) can tell its own tape.
  QvTapeFingerprint tapeFingerprint;
  // The frame being decoded (QvEnterScope to QvLeaveScope): its scope, and a pointer to it while
  // a frame is decoded, null between frames (so never in a saved state).
  QvDecodeScope frameScope;
  QvDecodeScope* activeScope;
  // Saved states (QvSaveState.h): the tape file this run reads, noted when the run opens it, so
  // that a save never writes over it and a state names it by its absolute path.
  uint64_t tapeDevice;
  uint64_t tapeFile;
  uint8_t tapeNoted;          // 1: the two words above name the tape file
  uint8_t tapeAbsoluteState;  // 0 not noted, 1 tapeAbsolute holds it, 2 it is too long for a state
  uint8_t saveRefused;        // a refused request (QvSaveRefused*), reported at the next save step
  uint8_t saveInCapture;      // 1 while a save's CAPTURE is reported (QvSaveTurn.h)
  uint8_t reserved3[4];
  char tapeAbsolute[QvSOD_PATH];
  // StatusDisplay during a report whose note does not fit the status text.
  char longStatusText[QvSOD_LONG_STATUS_TEXT];
};

// ---------------------------------------------------------------------------------------------
// Thread-local slots (decoder/platform/QvThreadLocal.h: read and set as QV_TLS(g_QvS0Decoder));
// all null outside a run.
QV_EXTERN_THREAD_LOCAL(QvSOD*, g_QvS0Decoder);
QV_EXTERN_THREAD_LOCAL(QvSTC_Reader*, g_STC);
// g_QvNew and g_AllocQvNew are the heap's own (decoder/memory).

// ---------------------------------------------------------------------------------------------
// Status dispatch: reports one QvMSG_STATUS message to the run's callback. `restore` makes it a
// passing report (Status, StatusData and the text come back after the callback). The callback's
// stop or restart acts through the callback contract below (the raise leaves this function).
// `note`, when given, ends the text in place of an error's channel and bit position.
void QvStatusDispatch(QvSOD* s, int32_t status, uint32_t value1, uint32_t value2, bool restore,
                      const char* note = nullptr);

// Calls the run's callback with the system record and `msg`, the in-callback flag set for the
// duration (the previous value restored afterwards). Returns the callback's result; 0 when the
// session has no callback.
int QvCallUserCallback(QvSOD* s, const YarmicMessage* msg);

// The callback contract, for every message path (status, clock, messages): 0 goes on;
// QvCALLBACKRETURN_RESTART sets Status 6, StatusData 0, clears QvSOD_FLAG_SPIN_END_REPORTED,
// restart code 12 and raises decoder error 2; any other value sets Status -1 and StatusData to
// the value and raises decoder error 1. Nothing is raised when the status at the time of the
// call was QvCORESTATUS_COMPLETE or QvCORESTATUS_ERROR. `statusAtCall` is the Status that stood
// while the callback ran.
void QvApplyCallbackResult(QvSOD* s, int result, int32_t statusAtCall);

// The run error handler: the decision callback the run driver and the loops give to their
// frames (PushCallbackHandler / QvRegion with one value, the session's address). Answers:
//   -1  resume where the error was raised: codes 3, 4, 5, 6, 7, 9, 10, 11, 12, 14 after an
//       ERROR report and a RUNNING(0,0) report, when the callback left the status alone.
//       For 3, 4, 7, 9 and 12 the raiser skips the rest of its frame and suspends the channel.
//    1  handled at the frame: codes 1, 2, 17 (stop, restart, end of day; the loop reads Status),
//       any code after which the callback asked to stop or restart (Status is then -1 or 6),
//       and codes 13, 15, 16 and every other code below 19 with Status left at ERROR:
//       those lose the frame boundary, the loop ends the run and the driver returns -3.
//       Code 19 (the run's heap is exhausted) is always handled at the frame, and so is any
//       code raised once the run's memory has refused a request: it is reported as code 19,
//       whose text names the heap and what could not be allocated, and the run ends (-3).
//    0  pass on: codes 20 and above that the callback left alone, and every signal the library
//       did not raise itself.
// A fault the platform caught (not raised by the library) and named by a number of 19 or above
// (the Windows builds' hardware exception codes) gets the same ERROR report, with that number:
// 1 when the callback then stopped or restarted the run, else 0 (it goes on to the caller; the
// run's enclosing frames pass it on without a second report). The POSIX builds deliver no such
// faults to the frames.
int QvRunErrorHandler(QvException_Signal* exception);

// Out of heap. QvShortOf(what), called where an allocation of the run just failed, names what it
// was for (the first name given since the last report is kept; the report says "a table of the
// decoder" without one) and, inside the run's frames, raises decoder error 19 at once. QvCheckHeap
// raises it when the run's memory has refused a request since it was made: the stages call it
// after each frame, so that no failure that named nothing passes unnoticed.
void QvShortOf(const char* what);
void QvCheckHeap(QvSOD* s);

// A run resumed from a saved state meets a channel (0: the control channel) that an error of the
// saving run had left out until the next synchronisation: an ERROR report of that error's code
// whose text says so, then RUNNING, as for an error decoding survives. A stop or restart asked
// for there acts at once.
void QvReportCarriedSuspension(QvSOD* s, uint32_t channel, uint32_t code);

// Runs body() inside a frame of the run error handler for session s (the loops' and the driver's
// frames): returns body()'s result, or landing(exception, decision) when a decoder error unwound
// to the frame.
template <class Body, class Landing>
auto QvRunRegion(QvSOD* s, Body&& body, Landing&& landing) -> decltype(body()) {
  const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
  return QvRegion(QvExceptionHandler::GetThreadHandler(), &QvRunErrorHandler, 1, &value, body, landing);
}
// Runs body(arg) inside such a frame: 0 when it returned, 1 when a decoder error unwound to it.
int QvRunGuarded(QvSOD* s, void (*body)(void*), void* arg);

// ---------------------------------------------------------------------------------------------
// The run's shared tape cache, as status reports and channel exclusions reach it. One definition
// per build: QvCacheLink.cpp over the shared tape cache's reader (libqv.so), the Windows layer's
// own for its cache client (decoder/windows/dll).
// Whether the run reads from an open shared tape cache whose reader slot is the run's reader
// record (status reports then count their signals there).
bool QvCacheAttached(const QvSOD* s);
// Tells the observers of the run's shared tape cache, if it has one, that the run's reader record
// changed.
void QvCacheSignalObservers(QvSOD* s);

// ---------------------------------------------------------------------------------------------
// The API lock: process-wide, recursive, with a per-thread hold count. Unlock releases one hold
// of the calling thread and does nothing on a thread that holds none.
void QvApiLock();
void QvApiUnlock();
uint32_t QvApiLockHolds();    // holds of the calling thread
void QvApiReleaseOwnHolds();  // releases every hold of the calling thread (unload hook)
void QvApiLockDestroy();      // gives the lock's system object back (unload; nobody holds it)

// Library constants the session hands out.
enum : uint32_t { QvAPI_PACKED_VERSION = 0x0302000Bu };
// What every session reset puts into YarmicSystem.Module and .DLLVersion: null and the packed
// version above in libqv.so (set by the load hook); the Windows DLLs set their module handle and
// their own version at attach.
extern void* g_QvModuleValue;
extern uint32_t g_QvSystemVersion;
