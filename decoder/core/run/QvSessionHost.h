// The session's side of the frame sink, shared by the file loop and the live loop: the tape
// header's fields, the clock callback and its contract, heap compaction, decoder errors through
// the run error handler, and the channel frames; and the loops' feed of bytes to the frame stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/core/channel/QvSession.h"

// The tape header was read: the banner is taken even from a header that fails its check; with
// ok, the header's fields, its channel list and the date.
void QvSessionTakeTapeHeader(QvSOD* s, const QvTapeInfo& info, bool ok);
// The tape-open report.
void QvSessionTapeOpen(QvSOD* s);
// The clock callback: the reader record's clock and count, then the user callback and its result.
void QvSessionClock(QvSOD* s);
// Compacts the run's heap when it has a range.
void QvSessionCompact(QvSOD* s);
// Reports a decoder error through the run error handler (which returns only when decoding
// resumes). True when the run goes on, false when it stops or restarts.
bool QvSessionFrameError(QvSOD* s, uint32_t code, uint32_t valueCount, const uint64_t* values);
// One channel frame's payload (readable: bytes from payload on that may be loaded, see
// QvChannelFrame), and the channel's value sum (null when it has none).
uint32_t QvSessionChannelFrame(QvSOD* s, uint32_t channel, const uint8_t* payload, uint32_t n, uint32_t bits,
                               uint32_t readable = 0);
uint32_t* QvSessionValueSum(QvSOD* s, uint32_t channel);

// A frame sink over the session's own records. Base is QvFrameSink or one of its extensions; a
// loop's host derives from QvSessionSink<Base> and adds what only that loop needs.
template <class Base>
class QvSessionSink : public Base {
 public:
  explicit QvSessionSink(QvSOD* s) : s_(s) {
    this->sys = &s->system;
    this->controlFlags = s->controlFlags;
    this->currentChannel = &s->currentChannel;
  }

  void OnTapeHeader(const QvTapeInfo& info, bool ok) override { QvSessionTakeTapeHeader(s_, info, ok); }
  void OnTapeOpen() override { QvSessionTapeOpen(s_); }
  void OnClock() override { QvSessionClock(s_); }
  void OnCompact() override { QvSessionCompact(s_); }
  bool OnError(uint32_t code, uint32_t valueCount, const uint64_t* values) override {
    return QvSessionFrameError(s_, code, valueCount, values);
  }
  uint32_t OnChannelFrame(uint32_t ch, const uint8_t* payload, uint32_t n, uint32_t bits) override {
    const uint8_t* end = this->frameReadEnd;
    const uint32_t readable = end && end > payload ? uint32_t(end - payload) : 0;
    return QvSessionChannelFrame(s_, ch, payload, n, bits, readable);
  }
  uint32_t* ValueSum(uint32_t ch) override { return QvSessionValueSum(s_, ch); }
  void OnCarriedSuspension(uint32_t ch, uint32_t code) override { QvReportCarriedSuspension(s_, ch, code); }

 protected:
  ~QvSessionSink() = default;
  QvSOD* s_;
};

// Feeds n bytes to the frame stream fs for a loop's state L (its members host, feeding and
// outcome, an enumeration with EndOfDay, Fatal and Stopped). feeding is true while the frame
// stream has the bytes, so a raise out of it is known to have come from inside. True when every
// byte was taken; else false, with the outcome saying why decoding ends.
// What a feed result means for a loop whose outcomes name EndOfDay, Fatal and Stopped: false when
// every byte was taken, else true with *out saying why decoding ends.
template <class Outcome>
bool QvFeedEnds(QvFeedResult r, Outcome* out) {
  switch (r) {
    case QV_FEED_OK:
      return false;
    case QV_FEED_END_OF_DAY:
      *out = Outcome::EndOfDay;
      return true;
    case QV_FEED_FATAL:
      *out = Outcome::Fatal;
      return true;
    default:
      *out = Outcome::Stopped;
      return true;
  }
}

template <class Loop>
bool QvLoopFeed(Loop& L, QvFrameStreamState* fs, const uint8_t* p, size_t n) {
  if (n == 0) return true;
  L.feeding = true;
  const QvFeedResult r = QvFrameStream_Feed(fs, *L.host, p, n);
  L.feeding = false;
  return !QvFeedEnds(r, &L.outcome);
}
