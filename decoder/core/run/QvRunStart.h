// What every platform's sYarmicProcessTape does the same way before and after a run: the checks
// of its arguments, the first word of the named file, and the run's last save step.
#pragma once

#include <cstdint>

#include "YarmicAPI.h"

struct QvSOD;

// The arguments of sYarmicProcessTape: a null name counts as the empty name. 0 (the run may be
// set up, *name set), or QvAPIERR_BAD_PARAMETERS for a call from inside a run on this thread
// (threadBusy: the platform's own slots say so), a null callback or a name too long for the
// session. A name too long is reported to the callback first: one QvCORESTATUS_ERROR status
// (StatusData -2, UserData as given) whose text ends in the reason.
int QvRunCheckArguments(const char* pszFilename, YarmicCallback callback, int32_t userData, bool threadBusy,
                        const char** name);

// First little-endian word of the file: 0 when the file cannot be opened, is no regular file or
// holds fewer than 4 bytes.
uint32_t QvRunFirstWord(const char* path);

// True for a file that is a saved state by its name (".qvs", or a save's ".part" file) and too
// short to be a tape yet, or one too short to hold a first word whose bytes begin the platform's
// saved-state magic word: a run takes it as a (refused) saved state, never as a tape still being
// written.
bool QvRunIsUnfinishedStateFile(const char* path, uint32_t magicWord);

// First words of the files a run refuses with QvAPIERR_BAD_PARAMETERS: an older saved-state format.
inline constexpr uint32_t kQvOlderStateFirst = 0xFEEDC00Eu;
inline constexpr uint32_t kQvOlderStateLast = 0xFEEDC01Eu;
inline bool QvRunIsOlderStateFormat(uint32_t firstWord) {
  return firstWord >= kQvOlderStateFirst && firstWord <= kQvOlderStateLast;
}

// The run's last save step (QvSaveTurn::kRunEnd): a save still being written is finished in one
// go; a request that was never captured is captured and written now only where the run stands
// at its tape's end, else it ends without a file (QvSaveTurn.h). Its reports change neither
// Status nor StatusData (a stop asked for there changes nothing more).
void QvRunFinalSaveStep(QvSOD* s);
