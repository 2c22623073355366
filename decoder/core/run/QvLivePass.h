// The rules every platform's live tape loop follows between its passes: what a feed's result
// means for the run, and whether the run goes on, restarts, completes or fails after a pass.
#pragma once

#include <cstdint>

#include "decoder/core/tape/QvFrameStream.h"

struct QvSOD;

// How a pass of a live loop ended, besides a decoder error unwinding to its frame.
enum class QvLiveOutcome : uint8_t {
  None,       // the pass ended; start the next one
  EndRun,     // the cache's tape file changed: the run ends
  EndOfDay,   // the frame stream reached the end of the tape day
  TapeEnded,  // the writer closed the tape with a short block and moved on
  Fatal,      // the frame boundary was lost
  Stopped,    // an error report asked to stop or restart
};
// The outcome of a feed that did not take every byte (None for QV_FEED_OK).
QvLiveOutcome QvLiveFeedOutcome(QvFeedResult r);

// What a live loop does after a pass (every platform's live loop follows these rules):
//   Restart   the callback restarted the tape: the next pass resets the session (request 2);
//   Stop      the callback stopped the run (Status -1): no COMPLETE report;
//   DayEnd    the clock reached the end of the tape day: the run completes;
//   Complete  the tape file changed or the tape ended: the run completes;
//   Fail      the frame boundary was lost, or an error landed while bytes were being fed (they
//             are never fed again), or twice at the same position: the run ends with -3;
//   NextPass  anything else: a new pass from the position.
enum class QvLiveNext : uint8_t { NextPass, Restart, Stop, DayEnd, Complete, Fail };
// Where the last pass that a decoder error ended stood (~0 before any).
struct QvLivePassMark {
  uint32_t block = ~0u;
  uint32_t offset = ~0u;
};
// landed: a decoder error unwound to the pass's frame; feeding: it came while bytes were fed.
QvLiveNext QvLiveAfterPass(const QvSOD* s, bool landed, QvLiveOutcome outcome, bool feeding, QvLivePassMark* mark);
// Carries out QvLiveAfterPass's answer on the loop's state: a restart sets *restart to 2 (the next
// pass resets the session), a failure sets *failed. True when the loop ends (Stop, DayEnd,
// Complete, Fail); at DayEnd the loop waits for the writer in its own way before it ends.
bool QvLiveLoopEnds(QvLiveNext next, uint32_t* restart, bool* failed);
