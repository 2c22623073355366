// Exclusion of the option feed's channels (sYarmicExcludeOpraExch): the channel flags the frame
// decoder skips by, and the release of the excluded channels' contexts.
#include "decoder/core/channel/QvExclusion.h"

#include <cstring>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"

namespace {

constexpr int32_t kKeyMax = 0x800000;
constexpr int32_t kKeyAllBut = 0x800000;    // everything but the named channels
constexpr int32_t kKeyAllSlots = 0xFFFFF;   // every named channel
constexpr int32_t kKeyKeepOnly = 0x400000;  // only what the key selects
constexpr uint32_t kSlots = 64;
constexpr uint32_t kSelectors = 32;

// The channel that selector k (1 to 32) of the key names, 0 when none.
uint32_t Selected(const QvSOD* s, uint32_t key, uint32_t k) {
  int32_t slot = -1;
  if (k >= 1 && k <= 4) {
    const uint32_t bits = (0x01u << (k - 1)) | (0x10u << (k - 1));
    if (key & bits) slot = int32_t(key & 0x10u ? k + 9 : k);
  } else if (k >= 5 && k <= 16) {
    if (key & (0x100u << (k - 5))) slot = int32_t(9 + k);
  }
  return slot >= 0 ? s->specialChannels[slot] : 0;
}

bool InSlots(const QvSOD* s, uint32_t c, uint32_t first, uint32_t last) {
  for (uint32_t i = first; i <= last; ++i)
    if (s->specialChannels[i] == c) return true;
  return false;
}

void BestQuoteOnly(QvSOD* s, uint32_t c) {
  if (ChannelContext* ctx = QvChannel(s, c)) ctx->bestQuoteOnly = 1;
}

// Releases the context of a left-out channel unless its frame is being decoded now (the frame
// end releases it then: the decoder still reads the payload and the value sum through it).
void Release(QvSOD* s, uint32_t c) {
  if (c == s->currentChannel && QvCurrentScope() != nullptr) return;
  QvReleaseChannel(s, c);
}

// A live run shows the feed side what it leaves out.
void Publish(QvSOD* s) {
  QvSTCReaderRecord* rr = s->readerRecord;
  if (!rr || rr == &s->localReader) return;
  std::memcpy(rr->exclusions, s->excludedChannels, QvSOD_CHANNELS);
  QvCacheSignalObservers(s);
}

}  // namespace

void QvExcludeChannel(QvSOD* s, uint32_t c) {
  if (c == 0 || c >= QvSOD_CHANNELS) return;
  s->excludedChannels[c] = 1;
  Release(s, c);
}

int32_t QvExcludeOpraExch(QvSOD* s, int32_t key) {
  if (key < 1 || key > kKeyMax) return QvAPIERR_BAD_PARAMETERS;
  if (!QvStrings(s, QvST_PERMID)) return 1;  // the channels are not known yet
  const uint32_t k = uint32_t(key);
  if ((k >> 20) == 1) {  // QvPERMID_REMOVE with a channel number
    const uint32_t c = k & 0xFFFFFu;
    if (c == 0 || c >= QvSOD_CHANNELS) return 1;
    QvExcludeChannel(s, c);
  } else if (key == kKeyAllBut) {
    for (uint32_t c = 1; c < QvSOD_CHANNELS; ++c)
      if (!InSlots(s, c, 0, 32)) QvExcludeChannel(s, c);
    for (uint32_t i = 0; i <= 8; ++i)
      if (s->specialChannels[i]) BestQuoteOnly(s, s->specialChannels[i]);
  } else if (key == kKeyAllSlots) {
    for (uint32_t i = 0; i < kSlots; ++i) QvExcludeChannel(s, s->specialChannels[i]);
  } else if (k & kKeyKeepOnly) {
    for (uint32_t c = 1; c < QvSOD_CHANNELS; ++c) s->excludedChannels[c] = 1;
    if (key == kKeyKeepOnly && s->specialChannels[0]) {
      s->excludedChannels[s->specialChannels[0]] = 0;
      BestQuoteOnly(s, s->specialChannels[0]);
    } else {
      for (uint32_t sel = 1; sel <= kSelectors; ++sel)
        if (const uint32_t c = Selected(s, k, sel)) s->excludedChannels[c] = 0;
    }
    for (uint32_t c = 1; c < QvSOD_CHANNELS; ++c)
      if (s->excludedChannels[c]) Release(s, c);
  } else {
    for (uint32_t sel = 1; sel <= kSelectors; ++sel)
      if (const uint32_t c = Selected(s, k, sel)) QvExcludeChannel(s, c);
  }
  Publish(s);
  return 0;
}
