// Frame layer of the test-tape writer: the bit-packed frame stream that runs through the block
// payloads, with the running CRC-16, the per-channel value sums and the decoder clock mirrored,
// and the intent (what the decoder must report) recorded frame by frame.
//
// Frames start on byte boundaries; bits are MSB first.
//
// Time frame (first bit 1): a prefix, a field x, then check bits to the end of the last byte:
// the low bits of the running CRC-16 (the frame is (used bits) / 8 + 1 bytes long).
//   10 x(1)                  tick: 1 + x ticks                   used 3
//   1100 x(2)                relative 3 + x                      used 6
//   11010 x(2)               relative 7 + x                      used 7
//   110110 x(3)              relative 11 + x                     used 9
//   110111 1^j 0 x(4+j)      relative 3 + 2^(4+j) + x            used 11 + 2j
//   1110 x(15)               absolute x                          used 19
//   11110 x(15)              absolute 32,768 + x                 used 20
//   111110 x(16)             absolute 65,536 + x                 used 22
//   111111 1^j 0 x(17+j)     absolute 2^(17+j) + x               used 24 + 2j
// Values are ticks of TickMs milliseconds. An absolute frame sets the clock and then resets the
// CRC-16 to 0xFFFF (its check bits are taken before the reset).
//
// Channel frame (first bit 0): G(ChannelIdK) id, G(LengthK) n, the fill bit f, check bits to the
// end of that byte, then n payload bytes. f is the complement of the payload's last bit and fills
// the payload's last byte after it. The check bits are the low bits of the channel's value sum
// after the payload's values are added; the sum is then shifted right by their number. The
// CRC-16 (reflected 0xA001, no inversion, 0xFFFF after the header) runs over every channel
// frame's bytes.
//
// Writer rules (a decoder need not cope with more): every frame is at most 8,192 bytes and a
// channel frame at least 3; a relative frame moves the clock by at most 60,000 ms and never to or
// past midnight; the tape day ends with an absolute frame of exactly 86,400,000 ms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "TapeBits.h"
#include "TapeBlocks.h"
#include "TapeHeader.h"
#include "TapeIntent.h"

namespace tapetest {

constexpr uint32_t kMaxFrameBytes = 8192;
constexpr uint32_t kEndOfDayMs = 86400000;
constexpr uint32_t kMaxRelativeMs = 60000;
constexpr unsigned kChannels = 255;  // channel ids 0 .. 254

// A code-table definition: P, W, capacity, E and (when P >= 4) k, each in EG6, then P - 4
// further values.
struct TableDef {
  uint32_t P = 4, W = 3, capacity = 520, E = 8, k = 7;
  std::vector<uint32_t> extra;  // the P - 4 further values when P > 4
  void write(BitWriter& w) const;
};
// The 50 definitions {P 4, W 3, capacity 520, E 8, k 7}.
std::vector<TableDef> defaultTableDefs();

// One thing that decoding a channel frame's payload does, in payload order.
// Effects are small (a payload of a busy channel holds one for every value it carries); the
// events they announce are kept beside them in the payload.
struct PayloadEffect {
  enum Kind : uint8_t { AddToSum, Sync, Event, Fail } kind = AddToSum;
  // AddToSum: the value added; Sync: the synchronisation flags A; Event: the index of the event
  // in ChannelPayload::events; Fail: the code.
  uint32_t value = 0;
};

enum class PayloadRole : uint8_t {
  Raw,      // caller-given bits: no checks on what they mean
  Control,  // a control frame (channel 0)
  SetUp,    // a message channel's set-up frame (its first frame after a synchronisation)
};

// A channel frame's payload: its bits and what decoding them does. The message and control
// layers build these; the frame layer turns them into frames.
class ChannelPayload {
 public:
  BitWriter bits;
  PayloadRole role = PayloadRole::Raw;
  std::vector<PayloadEffect> effects;
  std::vector<Expected> events;  // what Event effects announce

  // The decoder adds v to the channel's value sum while it decodes this payload.
  void addToSum(uint32_t v) { effects.push_back(PayloadEffect{PayloadEffect::AddToSum, v}); }
  // The same, added into an AddToSum effect that ends the list (the frame layer only adds the
  // values up, so a run of them may be one effect).
  void addToSumJoined(uint32_t v) {
    if (!effects.empty() && effects.back().kind == PayloadEffect::AddToSum)
      effects.back().value += v;
    else
      addToSum(v);
  }
  // The decoder reports e while it decodes this payload (status reports, messages).
  void expect(const Expected& e);
  // Empties bits, effects and events (their buffers are kept for the next payload).
  void clear() {
    bits.clear();
    effects.clear();
    events.clear();
  }
  // Decoding fails here with decoder error `code`: the decoder reports "Error,<code>,<block>" and
  // "Running,0,0", skips the rest of the frame (no further effect counts) and leaves the channel
  // out until the next synchronisation (the control channel: until a frame that begins with one).
  void failAt(uint32_t code);
};

// Synchronisation item: kind 3, n = G(3), A and B in V7, n - 2 further V7 values, zero bits to a
// byte boundary, then the 50 default table definitions. ControlPayload::sync writes `tables` in
// the order given (the stream order t0-t7, t21-t25, t8-t20, t26-t39, t40-t49); syncItem
// (TapeControl.h) takes them by table number and puts them in that order.
struct SyncSpec {
  uint32_t n = 2;
  uint32_t A = 0;               // synchronisation flags
  uint32_t B = 1;               // sig hi/lo seconds unit
  std::vector<uint32_t> extra;  // n - 2 values
  std::vector<TableDef> tables = defaultTableDefs();
};

// Control-frame payload (channel 0): items, each a kind G(0) and its body.
class ControlPayload : public ChannelPayload {
 public:
  ControlPayload() { role = PayloadRole::Control; }
  // An item of kind 4 or more: no body (6 bits for kinds 4 to 7).
  void noOp(uint32_t kind = 4);
  // The synchronisation item. After it channel 0 has a fresh context (value sum 0) and every
  // other channel's context is gone; a synchronisation that is not the tape's first makes the
  // decoder report "Synchronizing,A,0".
  void sync(const SyncSpec& spec = {});
};

// Set-up frame of a message channel: n = G(3), own-tables flag T, extension kind X, condition
// flag D (each G(3)), n - 3 further G(3) values; with T != 0 the 50 definitions; with X or D != 0
// the extension tables (the condition table when D != 0, then 4, 4, 7 or 10 time tables for
// X = 1 .. 4). It carries no message.
struct SetUpSpec {
  uint32_t n = 3;
  uint32_t T = 0, X = 0, D = 0;
  std::vector<uint32_t> extra;   // n - 3 values
  std::vector<TableDef> tables;  // 50 when T != 0
  std::vector<TableDef> extension;
};
ChannelPayload setUpPayload(const SetUpSpec& spec = {});

struct FrameParams {
  unsigned idK = 7, lenK = 5;  // the decoder's values before a header is read
  uint32_t tickMs = 25;
  uint32_t formatVersion = 0x20001;
};

enum class FrameKind : uint8_t { Header, Time, Channel, Raw };

// One frame as written.
struct FrameInfo {
  FrameKind kind = FrameKind::Raw;
  uint64_t offset = 0;  // payload-stream offset of the first byte
  uint32_t length = 0;  // bytes
  // Time frames.
  bool absolute = false;
  uint32_t value = 0;  // ticks
  uint32_t usedBits = 0;
  // Channel frames.
  uint32_t channel = 0;
  uint32_t headerBytes = 0;
  uint32_t payloadBits = 0;
  uint32_t payloadBytes = 0;
  bool fill = false;
  // Both: the check bits as written.
  uint32_t checkBitCount = 0;
  uint32_t checkValue = 0;
  bool checkSpoiled = false;  // the check bits differ from what the decoder works out
  uint16_t crcBefore = 0xFFFF, crcAfter = 0xFFFF;

  uint32_t block() const { return uint32_t((offset + length - 1) / kBlockPayload); }
};

struct TimeFrameOptions {
  bool flipCheckBit = false;          // spoil the lowest check bit
  std::optional<uint32_t> checkBits;  // write these check bits instead
  bool unchecked = false;             // allow a relative move above 60 s or past midnight
};

struct ChannelFrameOptions {
  bool flipCheckBit = false;          // spoil the lowest check bit (needs one)
  std::optional<uint32_t> checkBits;  // write these check bits instead
  std::optional<bool> fill;           // write this fill bit instead
  std::optional<uint32_t> length;     // write this payload length (0: an empty frame)
  bool allowBadId = false;            // channel ids of 255 or more
  bool allowOversize = false;         // frames above 8,192 bytes
  bool allowShort = false;            // frames below 3 bytes (an empty frame always may be)
};

// Bytes written as they are, with what the decoder must make of them.
struct RawOptions {
  bool updateCrc = false;        // run the CRC-16 over them (as for a channel frame)
  bool wellFormed = false;       // false: nothing is promised from here on
  std::vector<Expected> events;  // what they make the decoder report (wellFormed)
};

// An entry of the recorded intent: an event, or a point where the run ends.
struct Recorded {
  Expected event;
  bool hasEvent = true;
  bool endsRun = false;
  RunEnd how = RunEnd::Complete;
};

class FrameWriter {
 public:
  FrameWriter(BlockWriter& blocks, const FrameParams& params = {});

  // The tape header. Takes the frame parameters from the header bytes as written and sets the
  // clock from StartMsOfDay; records the header's clock callback and TAPEOPEN report, or the
  // header error that ends the run.
  void header(const HeaderSpec& spec);

  // Time frames (values in ticks).
  void tick(uint32_t ticks, const TimeFrameOptions& o = {});      // 1 or 2
  void relative(uint32_t ticks, const TimeFrameOptions& o = {});  // shortest form
  void absolute(uint32_t ticks, const TimeFrameOptions& o = {});  // shortest form
  // Clock moves in milliseconds (multiples of the tick): relative up to 60 s, absolute above.
  void advanceMs(uint32_t ms);
  void setClockMs(uint32_t msOfDay);
  void endOfDay();

  // Channel frames.
  FrameInfo channelFrame(uint32_t channel, const ChannelPayload& payload, const ChannelFrameOptions& o = {});
  FrameInfo control(const ControlPayload& payload, const ChannelFrameOptions& o = {}) {
    return channelFrame(0, payload, o);
  }
  // No-op control frames of exactly `bytes` bytes in all (at least minFillBytes()).
  void fill(uint64_t bytes);
  // Fills to the next block boundary (to the one after when it is nearer than minFillBytes()).
  void padToBlockBoundary();
  uint32_t minFillBytes() const;

  // Deliberate corruptions of the next frame of a kind: one check bit of the next time frame,
  // or of the next channel frame that has check bits and is checked by the decoder.
  void flipNextTimeCheckBit() { flipTime_ = true; }
  void flipNextChannelCheckBit() { flipChannel_ = true; }

  // Raw bytes into the payload stream.
  void rawBytes(const uint8_t* p, size_t n, const RawOptions& o = {});

  // State mirrored from the decoder.
  uint16_t crc() const { return crc_; }
  uint32_t msOfDay() const { return ms_; }
  uint64_t offset() const { return blocks_.payloadWritten(); }
  // A channel's value sum. The message layer adds to it through payload effects; tests may set
  // it directly.
  uint32_t& channelSum(uint32_t ch) { return sums_.at(ch); }
  // Whether the decoder has a context for the channel (only then are its check bits checked).
  bool hasContext(uint32_t ch) const { return ctx_.at(ch); }
  void setContext(uint32_t ch, bool on) { ctx_.at(ch) = on; }
  bool haveDefaultTables() const { return haveDefaults_; }
  // Whether the decoder leaves a channel out until the next synchronisation (after an error in
  // one of its frames); for channel 0, until a control frame that begins with a synchronisation.
  bool suspended(uint32_t ch) const { return ch == 0 ? controlSuspended_ : bool(suspended_.at(ch)); }
  const FrameParams& params() const { return p_; }

  // Room for that many more frames and recorded events (a long tape grows its logs once).
  void reserve(size_t frames, size_t events);
  const std::vector<FrameInfo>& frames() const { return frames_; }
  const std::vector<Recorded>& recorded() const { return rec_; }
  // A recorded point ends the run (end of the tape day, a fatal frame error).
  bool runEnded() const { return ended_; }

  BlockWriter& blocks() { return blocks_; }

 private:
  void timeFrame(bool absolute, uint32_t ticks, const TimeFrameOptions& o);
  void record(const Expected& e, uint64_t streamEnd);
  void recordEnd(RunEnd how, uint64_t streamEnd, const Expected* e = nullptr);
  void clockEvent(uint32_t interval, uint64_t streamEnd, Cause cause);
  void setClockAbsolute(uint32_t t, uint32_t& interval);
  uint32_t frameHeaderBytes(uint32_t ch, uint32_t n) const;

  BlockWriter& blocks_;
  FrameParams p_;
  uint16_t crc_ = 0xFFFF;
  // Clock mirror: MsOfDay and the stored hour and minute the absolute forms compare against.
  uint32_t ms_ = 0, hour_ = 0, minute_ = 0;
  std::vector<uint32_t> sums_ = std::vector<uint32_t>(kChannels, 0);
  std::vector<bool> ctx_ = std::vector<bool>(kChannels, false);
  bool haveDefaults_ = false;
  std::vector<bool> suspended_ = std::vector<bool>(kChannels, false);
  bool controlSuspended_ = false;
  bool flipTime_ = false, flipChannel_ = false;
  bool ended_ = false;
  std::vector<FrameInfo> frames_;
  std::vector<Recorded> rec_;
  // Buffers of the frame being written (kept for the next one).
  BitWriter header_;
  std::vector<uint8_t> frame_;
};

}  // namespace tapetest
