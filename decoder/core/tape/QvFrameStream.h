// The frame stream: the bit-packed frames that run through the payload bytes of a tape's blocks.
// Time frames move the decoder clock and deliver a clock callback; channel frames carry one
// payload for one channel and are chained by check bits (the channel's value sum) and one
// running CRC-16. A frame that straddles two runs of bytes is gathered in the carry buffer.
//
// Everything read is bounded by the bytes given: codes that would run past 32-bit values, frames
// longer than the carry buffer and fields past their buffer are errors, never over-reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/core/tape/QvTapeReader.h"
#include "YarmicAPI.h"
#include "decoder/platform/QvErrorCodes.h"

constexpr uint32_t QV_CARRY_BUFFER = 8192;       // longest frame the stream accepts
constexpr uint32_t QV_CARRY_SPARE = 64;          // look-ahead room behind the carried bytes
constexpr uint32_t QV_END_OF_DAY_MS = 86400000;  // the clock value that ends the tape day

// Result of QvFrameSink::OnChannelFrame: the low byte is 0 or the decoder error code that ended
// the frame early (already reported by the content decoder); QV_FRAME_SYNC marks a
// synchronisation frame, after which every suspended channel is decoded again.
constexpr uint32_t QV_FRAME_SYNC = 0x100;

// A channel left out (QvFrameStreamState::Suspended, the session's control channel mark) holds
// the code of the error that left it out; this bit is set on it while a run resumed from a saved
// state has not yet reported it again.
constexpr uint8_t QV_SUSPENDED_CARRIED = 0x80;

// Frame-stream state of a run (plain data, part of the session and of a saved state).
struct QvFrameStreamState {
  uint32_t CarryCount;   // bytes held in Carry
  uint32_t CarryLength;  // the held frame's full length, 0 while not yet known
  uint16_t FrameCrc;     // running CRC-16 of the channel frames
  uint16_t ChannelIdK;   // frame code parameters, 7 and 5 before a header
  uint16_t LengthK;
  uint8_t HeaderDone;      // 0: the next bytes begin with the tape header
  uint8_t Ended;           // 1 once the day ended, 2 once the frame boundary was lost
  uint8_t Feeding;         // 1 from the start of a feed until it has taken every byte it was given
  uint32_t TickMs;         // milliseconds per clock tick
  uint32_t HeaderLength;   // L of the header being gathered (0 while unknown)
  uint32_t Frames;         // frames decoded (diagnostics)
  uint8_t Suspended[256];  // channels left out until the next synchronisation frame: the error code
  uint8_t Carry[QV_CARRY_BUFFER + QV_CARRY_SPARE];
};

// Fresh state: no header read yet, nothing carried, code parameters 7 and 5, CRC 0xFFFF.
void QvFrameStreamState_Init(QvFrameStreamState* fs);

// What the frame stream calls out to. The session provides one over its own records; tests
// provide their own. Any of the calls may leave by a raised decoder error (a callback stop or
// restart): the frame stream keeps its state consistent before every call-out, so a run that
// ends or restarts there needs nothing more from it.
class QvFrameSink {
 public:
  YarmicSystem* sys = nullptr;         // the clock (qvDate, qvTime, ClockUpdateInterval)
  uint32_t controlFlags = 0;           // QvCF_ values of the run
  uint32_t* currentChannel = nullptr;  // where the id of the frame being decoded is kept
  // While OnChannelFrame runs: the end of the bytes the frame was found in (the run fed, or the
  // carry buffer). The payload's reader may load bytes up to here behind the payload's end; they
  // are looked at, never decoded.
  const uint8_t* frameReadEnd = nullptr;

  // The tape header was read. `ok` false: its check failed; only the banner is meaningful then.
  // With ok, the session takes the header's fields, its channel list and the date (so that
  // sys->qvDate.DSTIndicator is right before the clock is set).
  virtual void OnTapeHeader(const QvTapeInfo& info, bool ok) = 0;
  // After the header's first clock callback: the tape-open report.
  virtual void OnTapeOpen() = 0;
  // The clock callback: sys->qvTime and ClockUpdateInterval are set.
  virtual void OnClock() = 0;
  // The clock moves on from minute 23 outside hours 10 to 15: a good time to compact the heap.
  virtual void OnCompact() {}
  // The tape day ended (the clock reached 86,400,000 ms): release what the source holds.
  virtual void OnEndOfDay() {}
  // A decoder error found by the frame stream, with its values. Returns true when decoding goes
  // on (the error was reported and the run resumes), false when the run stops or restarts.
  virtual bool OnError(uint32_t code, uint32_t valueCount, const uint64_t* values) = 0;
  // One channel frame's payload (n bytes, bitCount significant bits). Channel 0 is the control
  // channel. Returns 0, or an error code that ended the frame early, possibly | QV_FRAME_SYNC.
  virtual uint32_t OnChannelFrame(uint32_t channel, const uint8_t* payload, uint32_t n, uint32_t bitCount) = 0;
  // The first frame of a channel that an error left out before the run's state was saved
  // (QV_SUSPENDED_CARRIED): the resumed run reports it again (code: the error that left it out).
  virtual void OnCarriedSuspension(uint32_t channel, uint32_t code) {
    (void)channel;
    (void)code;
  }
  // The value sum of the channel's context, or null when the channel has none (then no check
  // bits are compared). Asked after the frame was decoded.
  virtual uint32_t* ValueSum(uint32_t channel) = 0;

 protected:
  ~QvFrameSink() = default;
};

// Outcome of a feed.
enum QvFeedResult : uint32_t {
  QV_FEED_OK = 0,          // every byte taken (complete frames decoded, a partial one carried)
  QV_FEED_END_OF_DAY = 1,  // the day ended; bytes after the end-of-day frame are ignored
  QV_FEED_FATAL = 2,       // the frame boundary was lost (reported); nothing more is decoded
  QV_FEED_STOPPED = 3,     // an error report asked to stop or restart
};

// Decodes a run of payload bytes in tape order: the tape header first (gathered over several
// runs when needed), then the carried frame, then the run's frames.
QvFeedResult QvFrameStream_Feed(QvFrameStreamState* fs, QvFrameSink& sink, const uint8_t* bytes, size_t count);

// Whether the stream stands between two feeds: every feed it was given took all of its bytes (or
// ended the day), so its state is that of the bytes the run's position counts. A feed cut short
// (a stop or restart raised from a callback inside it leaves the rest of its frame and bytes
// undecoded) or a lost frame boundary leaves it standing nowhere a run can go on from; a fresh
// state (a new run, a restart) stands whole.
inline bool QvFrameStream_Whole(const QvFrameStreamState* fs) { return fs->Feeding == 0 && fs->Ended != 2; }

// ---------------------------------------------------------------------------------------------
// Building blocks (exposed for the content decoders and for tests).

// MSB-first bit reader over a bounded buffer. A read past the limit sets `overrun` and gives 0.
struct QvBitReader {
  const uint8_t* data;
  uint64_t pos;    // bit position
  uint64_t limit;  // bits available
  bool overrun;

  QvBitReader(const uint8_t* d, uint64_t limitBits, uint64_t startBit = 0)
      : data(d), pos(startBit), limit(limitBits), overrun(false) {}
  // n <= 32 bits, most significant first.
  uint32_t Read(unsigned n);
  // The next n <= 32 bits without moving; bits past the limit read as 0.
  uint32_t Peek(unsigned n) const;
  // G(k): a 0 and k bits, or m ones, a 0 and k + m - 1 bits b for 2^(k+m-1) + b. A code whose
  // value would not fit 32 bits sets `tooLong` and gives 0 (the position is then undefined).
  uint32_t Gamma(unsigned k, bool* tooLong);
  uint64_t Left() const { return pos >= limit ? 0 : limit - pos; }
};

// What a frame's first bytes say about it.
struct QvFrameInfo {
  uint8_t isTime;       // 1 time frame, 0 channel frame
  uint8_t timeKind;     // 0 tick, 1 relative, 2 absolute
  uint8_t checkBits;    // number of check bits
  uint8_t fill;         // channel frames: the fill bit
  uint32_t value;       // time frames: ticks (tick/relative) or the absolute tick count
  uint32_t checkValue;  // the check bits, read MSB first
  uint32_t channel;     // channel frames: id
  uint32_t payload;     // channel frames: n
  uint32_t header;      // channel frames: h
  uint32_t length;      // whole frame, bytes
};

// Works out the frame at bytes[0 .. avail). Returns 1 when its length is known (info filled),
// 0 when more bytes are needed, or -code for a frame that cannot be read (13 channel id of 255
// or more, 15 empty payload, QvERROR_FRAME_LENGTH longer than the carry buffer or a code past
// 32-bit values).
int QvFrameMeasure(const uint8_t* bytes, size_t avail, uint32_t idK, uint32_t lenK, QvFrameInfo* info);

// Significant bits of a payload of n bytes whose last byte is filled with `fill` bits.
uint32_t QvPayloadBits(const uint8_t* payload, uint32_t n, uint32_t fill);

// Clock steps on the system record (delta in ms; the sink's OnClock is not called here).
// Sets the clock to t ms of the day: interval 4, 3 or 2 against the stored hour and minute.
void QvClockSet(YarmicSystem* sys, uint32_t t);
// Moves the clock on by delta ms; returns true when the minute moved on from 23 outside hours
// 10 to 15 (the compaction point).
bool QvClockAdvance(YarmicSystem* sys, uint32_t delta);
