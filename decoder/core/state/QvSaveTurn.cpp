// When a save is taken (see QvSaveTurn.h).
#include "decoder/core/state/QvSaveTurn.h"

#include "YarmicAPI.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/state/QvSaveTarget.h"
#include "decoder/core/tape/QvFrameStream.h"

namespace {

// The run stands at its tape's end: it ended by the tape's own end (its loop reported COMPLETE
// and nothing stopped it since), with every byte it read decoded.
bool AtTapeEnd(const QvSOD* s) {
  return s->system.Status == QvCORESTATUS_COMPLETE && QvFrameStream_Whole(&s->frames);
}

}  // namespace

QvSaveRequestFate QvSaveRequestAt(const QvSOD* s, QvSaveTurn turn) {
  switch (turn) {
    case QvSaveTurn::kBlock:
      return QvSaveRequestFate::kCapture;
    case QvSaveTurn::kInBlock:
    case QvSaveTurn::kWait:
      return QvSaveRequestFate::kWait;
    case QvSaveTurn::kRunEnd:
      break;
  }
  return AtTapeEnd(s) ? QvSaveRequestFate::kCapture : QvSaveRequestFate::kDrop;
}

void QvSaveReportNotTaken(QvSOD* s) {
  // A stop or restart asked for in the ERROR report is acted on once the save's last report is
  // out (at the run's end the run's last step puts Status back).
  // A run whose heap ran out says so, as its captures do.
  const int asked = QvSaveErrorReport(s, s->heapExhausted ? kQvSaveRefusedHeapExhausted : kQvSaveNotTakenRunStopped);
  QvStatusDispatch(s, QvCORESTATUS_SAVING_STATE, static_cast<uint32_t>(QvCSSAVESTATE_ERR_CREATEFILE), 0, true);
  QvSaveActOn(s, asked);
}

void QvSaveReportCapture(QvSOD* s) {
  s->saveInCapture = 1;
  QvStatusDispatch(s, QvCORESTATUS_SAVING_STATE, static_cast<uint32_t>(QvCSSAVESTATE_CAPTURE), 0, true);
  s->saveInCapture = 0;
}

bool QvSaveCaptureCutShort(QvSOD* s) {
  if (!s->saveInCapture) return false;
  s->saveInCapture = 0;
  return true;
}
