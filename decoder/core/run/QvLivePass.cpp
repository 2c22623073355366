// The live loops' rules between passes (see QvLivePass.h).
#include "decoder/core/run/QvLivePass.h"

#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionHost.h"

QvLiveOutcome QvLiveFeedOutcome(QvFeedResult r) {
  QvLiveOutcome o = QvLiveOutcome::None;
  QvFeedEnds(r, &o);
  return o;
}

QvLiveNext QvLiveAfterPass(const QvSOD* s, bool landed, QvLiveOutcome outcome, bool feeding, QvLivePassMark* mark) {
  const int32_t st = s->system.Status;
  if (st == QvCORESTATUS_RESTARTING_TAPE) return QvLiveNext::Restart;
  if (st == -1) return QvLiveNext::Stop;
  if (outcome == QvLiveOutcome::EndOfDay || s->system.qvTime.MsOfDay == QV_END_OF_DAY_MS) return QvLiveNext::DayEnd;
  if (!landed) {
    if (outcome == QvLiveOutcome::None) return QvLiveNext::NextPass;
    if (outcome == QvLiveOutcome::EndRun || outcome == QvLiveOutcome::TapeEnded) return QvLiveNext::Complete;
    return QvLiveNext::Fail;  // a lost frame boundary, or a report that ended the pass
  }
  // The error ended decoding where the loop cannot go on without feeding bytes again.
  if (st == QvCORESTATUS_ERROR || outcome == QvLiveOutcome::Fatal || feeding) return QvLiveNext::Fail;
  // Anything else landed between feeds: a new pass from the position, once per position.
  if (s->blockNumber == mark->block && s->blockOffset == mark->offset) return QvLiveNext::Fail;
  mark->block = s->blockNumber;
  mark->offset = s->blockOffset;
  return QvLiveNext::NextPass;
}

bool QvLiveLoopEnds(QvLiveNext next, uint32_t* restart, bool* failed) {
  switch (next) {
    case QvLiveNext::NextPass:
      return false;
    case QvLiveNext::Restart:
      *restart = 2;
      return false;
    case QvLiveNext::Fail:
      *failed = true;
      return true;
    case QvLiveNext::DayEnd:
    case QvLiveNext::Stop:
    case QvLiveNext::Complete:
      return true;
  }
  return true;
}
