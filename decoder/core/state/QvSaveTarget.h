// Where a save may write, and where its bytes go until the file is whole: the rules that the
// Linux and macOS library and the Windows DLLs share (each writes its own state format).
//
// - A save never writes over the running tape: a state file name that is the tape the run reads
//   (compared by file identity: another spelling, a hard or symbolic link; on Windows the volume
//   serial number and file index) is refused, and so is a name that is a folder (or a link to
//   one), which the final rename would otherwise replace.
// - The bytes go to a partial file beside the final name, created new and held by its writer
//   (QvFileCreateExclusive): "<name>.<pid>.part", or "<name>.<pid>.<n>.part" (n = 1, 2, ...) when
//   something already stands at that name (another save of the name under way in this process, a
//   file left by an earlier process of the same id, a link someone planted). Whatever stands
//   there is never written through. The final name is replaced only by renaming the whole file.
// - A partial file name whose last part would be longer than the folder takes (QvFileNameRoom: the
//   file system's NAME_MAX, 255 on Windows, where the whole path also stays within MAX_PATH) is
//   shortened: "<cut>~<hash>.<pid>.part" (or ".<pid>.<n>.part"), <cut> the start of the state
//   file name's last part, as much of it as fits (never cut inside a UTF-8 character), and <hash>
//   16 hexadecimal digits of a 64-bit FNV-1a hash of that whole last part. So any name that can be
//   created can be saved; the partial files of two long names that begin alike stay apart.
// - Before a save starts, the partial files of its name (in either form) that their writers left
//   behind are removed: those named for a process that no longer runs here and that nobody holds
//   (a writer in another pid namespace that shares the folder holds its file while it writes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/platform/QvFile.h"

struct QvSOD;

inline constexpr char kQvSaveRefusedRunningTape[] = "the state file would be the running tape";
inline constexpr char kQvSaveRefusedFolder[] = "the state file name is a folder";
// The session's state file name field holds 259 characters and a terminator.
inline constexpr char kQvSaveRefusedLongName[] = "state file name longer than 259 characters";
// A run whose heap ran out has stopped decoding at that point: a state of it would pass for a
// run that went on cleanly.
inline constexpr char kQvSaveRefusedHeapExhausted[] = "the run's heap is exhausted: no state of it is saved";

// Notes the tape file the run reads (its identity), which no save may write over; null clears it.
void QvSaveNoteTapeIdentity(QvSOD* s, const QvFileIdentity* id);

// Whether a file at `name` is the running tape: the tape noted when the run opened it, or, for a
// live run, the tape file the shared tape cache names. A name where nothing is yet cannot be.
bool QvSaveIsRunningTape(const QvSOD* s, const char* name);

// Why a save must not write the state file `name` (kQvSaveRefused*), or null.
const char* QvSaveTargetRefusal(const QvSOD* s, const char* name);

// A passing ERROR report (-2) whose text ends in `note`: a save refused. A stop or restart the
// callback asks for there acts at once, as on any other report of a running tape (one asked for
// before it, a run that has stopped, is not asked for again).
void QvSaveRefusalReport(QvSOD* s, const char* note);
// Its two halves, for a save whose last report must come first: the report, with the run's
// Status put back, returns what the callback asked for there (0 nothing, else its result);
// QvSaveActOn acts on that as the callback's result.
int QvSaveErrorReport(QvSOD* s, const char* note);
void QvSaveActOn(QvSOD* s, int asked);

// A request named as the running tape: true when `name` is that tape, and then the refusal is
// said at the next save step (QvSaveSayRefusedRequest), where a report may stop the run.
bool QvSaveRefuseRunningTape(QvSOD* s, const char* name);
// What a session's saveRefused holds: the refusal a request got, said at the next save step.
enum : uint8_t { kQvSaveRefusedRunning = 1, kQvSaveRefusedLong = 2 };
// A request whose name does not fit the state file name field (259 characters and a terminator):
// true for such a name, and then the refusal is said at the next save step. The name is neither
// cut (a cut name would save elsewhere) nor taken.
bool QvSaveRefuseLongName(QvSOD* s, const char* name);
// At a save step: says the refusal a request got since the last step, once.
void QvSaveSayRefusedRequest(QvSOD* s);

// How many partial file names a save tries before it gives up.
inline constexpr uint32_t kQvSavePartAttempts = 64;

// The partial file name of the given attempt (0: "<name>.<pid>.part", n: "<name>.<pid>.<n>.part",
// shortened as above where the folder needs it) in out[size]: false when it does not fit (out's
// size, or a folder that leaves no room for even a shortened name).
bool QvSavePartName(const char* name, uint32_t attempt, char* out, size_t size);

// Creates the save's partial file for `name` (QvFileCreateExclusive, trying the names in turn)
// and writes its name into part[size]: the handle, or kQvNoFile when none can be created.
QvFileHandle QvSaveCreatePart(const char* name, char* part, size_t size);

// Removes the partial files of `name` that their writers left behind (see above).
void QvSaveRemoveAbandonedParts(const char* name);
