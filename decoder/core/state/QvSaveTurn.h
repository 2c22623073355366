// When a save is taken: the turns of the save step and what each does with a request that has
// not been captured yet, the rule that the Linux and macOS library and the Windows DLLs share
// (each takes and writes its own state format).
//
// A state is taken only where the run stands at a point it can go on from exactly: after a whole
// block, at the loops' save steps. A stop, a restart or an error raised from inside a callback
// leaves the decoder in the middle of a frame and a block: the rest of the frame's messages are
// undelivered and the run's position counts none of the block, so a state of that moment resumes
// as no run at any one position. Hence:
// - after a block, a request is captured (CAPTURE, then COMPLETE or its error); inside a block
//   (the live loops feed a block as its writer fills it) a request waits for the block's end;
// - before a wait of the Windows builds' live loop, a save under way is finished in one pass and
//   a request waits for the next block's end;
// - at the run's end, a save under way is finished in one pass, and a request still waiting is
//   captured only when the run stands at its tape's end (it reported COMPLETE: the tape's closing
//   block or the end of the tape day, with every byte it read decoded; a resume of that state
//   goes on to nothing more). Any other run's end (a stop asked by the callback, also at a wait
//   after sYarmicSignalWaitEvent, a stop asked in the save's own CAPTURE report, a restart there,
//   an error end) ends the request without a file: an ERROR status ending in
//   kQvSaveNotTakenRunStopped, then QvCSSAVESTATE_ERR_CREATEFILE.
// A program that saves on its way out asks for the save and stops its run once the save's
// COMPLETE (or its error) has come.
#pragma once

#include <cstdint>

struct QvSOD;

enum class QvSaveTurn : uint8_t {
  kBlock,    // after a block
  kInBlock,  // inside a block, after bytes of it (the live loops): a gradual save writes its next
             // piece, a request waits for the block's end
  kWait,     // before a wait of the Windows builds' live loop
  kRunEnd,   // the run's last step
};

// What a turn does with a request not captured yet.
enum class QvSaveRequestFate : uint8_t {
  kCapture,  // taken now
  kWait,     // left for a later turn
  kDrop,     // ended without a file (QvSaveReportNotTaken)
};
QvSaveRequestFate QvSaveRequestAt(const QvSOD* s, QvSaveTurn turn);

inline constexpr char kQvSaveNotTakenRunStopped[] = "the run stopped before the state could be taken";

// The end of a save that was asked for and never taken: an ERROR status (-2) whose text ends in
// kQvSaveNotTakenRunStopped (kQvSaveRefusedHeapExhausted when the run's heap ran out), then
// QvCORESTATUS_SAVING_STATE with QvCSSAVESTATE_ERR_CREATEFILE.
// The callback's stop in the first changes nothing (the run has stopped); the second is the
// save's last report.
void QvSaveReportNotTaken(QvSOD* s);

// The save's CAPTURE report. A stop or restart asked for there leaves it by a raise before the
// state is taken: the session keeps a mark of it, and the save then ends at the next step.
void QvSaveReportCapture(QvSOD* s);
// At a save step: true (once) when the last CAPTURE report was left by a raise, its state never
// taken. The platform's step then ends that save with QvSaveReportNotTaken, unless it was
// cancelled in that report.
bool QvSaveCaptureCutShort(QvSOD* s);
