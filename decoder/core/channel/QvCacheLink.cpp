// The run's shared tape cache as status reports and channel exclusions reach it, over the cache
// reader of the shared-memory services (libqv.so; see QvSession.h).
#include "decoder/core/channel/QvSession.h"
#include "decoder/shared/QvSTC_Reader.h"

bool QvCacheAttached(const QvSOD* s) {
  return s->stc != nullptr && s->readerRecord != &s->localReader && s->stc->IsOpen();
}

void QvCacheSignalObservers(QvSOD* s) {
  if (s->stc) s->stc->SignalObservers();
}
