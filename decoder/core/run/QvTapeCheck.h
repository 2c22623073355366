// Is this file the tape a saved state was reading? The check every resumed run makes before its
// first message, on every platform: libqv.so's resume (the recorded path, the archive folder)
// and the Windows DLLs' resume and drive search.
//
// A file is the session's tape when it is a regular file that reaches the session's position,
// and its bytes match the session's tape fingerprint (QvTapeFingerprint.h): the header's date,
// permission set and check word, and the block check register of the bytes before the position.
// A session without a fingerprint (nothing taken in when it was saved) is checked as states
// always were: its header's date and permission set, when it had read the header, and the
// length.
//
// The check that lets a run read a file is made on the file the run reads: the file loop's host
// opens the tape, checks that open file and only then hands it to the loop
// (QvSessionFileHost::CheckSavedTape, QvOpenSavedTape). A check by path (QvCheckSavedTape) only
// chooses among candidates; a file put at the path after it is checked there is never read.
#pragma once

#include "decoder/core/channel/QvSession.h"
#include "decoder/platform/QvFile.h"

// Why a tape path could not be opened (QvOpenTapeFile failed, saying `why`), in a few words: "tape
// not found" when nothing is at the path, else the opener's reason ("not a regular file", ...).
// The one rule for every run, new or resumed, on every platform.
const char* QvTapeOpenFailure(const char* path, const char* why);

// Why the file at `path` cannot be the session's tape at its position, in a few words ("tape not
// found", "another tape date than the state's", "the tape ends before the saved position", ...),
// or null when it can be. Reads at most the header and one block of the file; nothing of it
// lives in the run's heap. A check by path: it chooses a candidate, it lets no run read it.
const char* QvSavedTapeMismatch(const QvSOD* s, const char* path);

// What a search for a resumed run's tape found wanting, for the run's one Error status: the first
// file that is there but is not the tape, else the first path where nothing was.
struct QvTapeRefusal {
  char path[QvSOD_PATH];
  const char* reason;  // null while nothing was refused
  bool fileThere;      // the refused path named a file
};

// Checks `path` as the session's tape: true when it can be; otherwise notes it in *refusal as
// said above, and false. A check by path, to choose a candidate. With `finished`, it also tells
// whether the file holds the whole tape (QvTapeClosedAt at its size).
bool QvCheckSavedTape(const QvSOD* s, const char* path, QvTapeRefusal* refusal, bool* finished = nullptr);

// Whether the first `size` bytes of a tape file are a finished tape: they end in the short block
// its writer closed with its own check word (QvBlockEnd::Closing). `buf` holds a block.
bool QvTapeClosedAt(QvFileHandle fd, uint64_t size, uint8_t* buf);

// Opens the tape at `path` for a resumed run and checks the open file: the handle when it is the
// session's tape; else kQvNoFile, with the path and the reason noted in *refusal (and *why, when
// given, set to the reason).
QvFileHandle QvOpenSavedTape(const QvSOD* s, const char* path, QvTapeRefusal* refusal, const char** why);

// Ends a run that found no tape (a new run's tape path that cannot be opened, or a resumed run's
// search): one passing ERROR status whose text ends in "PATH: REASON" (or, when no tape file was refused, "feed NAME: no shared tape cache and no tape file")
// and QvAPIERR_OPEN_TAPE_FILE_FAILED (-4) to return. With `feedReason` (why the feed's cache does
// not serve the state: "feed NAME holds another tape: REASON"), the text names both:
// "FEEDREASON; PATH: REASON".
int QvRefuseResumedTape(QvSOD* s, const QvTapeRefusal& refusal, const char* feedReason = nullptr);
