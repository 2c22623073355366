/*
 * Writes a test tape's byte stream (header, time frames, channel frames, fill frames and raw
 * bytes) through a BlockWriter and records beside each frame the events a decoder is expected to
 * report. FrameWriter mirrors the decoder's state: a 16-bit CRC register that the header and each
 * absolute time frame reset and that channel frames advance, the clock (ms_, hour_, minute_), and
 * per-channel contexts, value sums and suspension flags. The payload builders only produce bits
 * plus a list of effects; channelFrame replays those effects in order to decide events and check
 * bits. header must be the first write, at offset 0.
 */
#include "TapeFrames.h"

#include <algorithm>
#include <stdexcept>

namespace tapetest {

namespace {

// Bad specs or calls throw std::invalid_argument; the writer's own inconsistencies throw
// std::logic_error instead.
void fail(const char* why) { throw std::invalid_argument(why); }

// Shifting by 32 or more would be undefined, so those widths give all ones; n = 3 gives 7.
uint32_t lowMask(uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

// Tables of a set-up frame's extension: the condition table, then the time tables of kind X.
uint32_t extensionTableCount(uint32_t X, uint32_t D) {
  // X above 4 adds no time tables, and a nonzero D adds one condition table: X = 3 with D = 1
  // gives 8.
  static const uint32_t timeTables[5] = {0, 4, 4, 7, 10};
  return (D ? 1 : 0) + (X <= 4 ? timeTables[X] : 0);
}

}  // namespace

// Further values exist only for P above 4, exactly P - 4 of them, while k is written from P = 4
// on. So P = 6 writes P, W, capacity, E, k and two further values.
void TableDef::write(BitWriter& w) const {
  if (P > 4 && extra.size() != P - 4) fail("TableDef: P - 4 further values needed");
  if (P <= 4 && !extra.empty()) fail("TableDef: further values only when P > 4");
  w.eg6(P);
  w.eg6(W);
  w.eg6(capacity);
  w.eg6(E);
  if (P >= 4) w.eg6(k);
  for (uint32_t v : extra) w.eg6(v);
}

// Fifty TableDefs holding only their default member values.
std::vector<TableDef> defaultTableDefs() { return std::vector<TableDef>(50); }

// The event is stored aside and an Event effect holding its index is queued, so channelFrame
// reports it in its place among the other effects.
void ChannelPayload::expect(const Expected& ev) {
  effects.push_back(PayloadEffect{PayloadEffect::Event, uint32_t(events.size())});
  events.push_back(ev);
}

// channelFrame stops replaying effects at this one, suspends the channel and reports an error with
// this code.
void ChannelPayload::failAt(uint32_t code) {
  PayloadEffect e;
  e.kind = PayloadEffect::Fail;
  e.value = code;
  effects.push_back(e);
}

void ControlPayload::noOp(uint32_t kind) {
  // Kinds 0 to 3 are the items with a body (control, category, string, synchronisation), so only
  // kinds from 4 up can go out as a bare kind.
  if (kind < 4) fail("noOp: control kinds 0 to 3 have a body");
  bits.gamma(kind, 0);
}

void ControlPayload::sync(const SyncSpec& s) {
  // n counts A, B and the further values, so exactly n - 2 further values must be given.
  if (s.n < 2 || s.extra.size() != s.n - 2) fail("sync: n must be 2 plus the further values");
  if (s.tables.size() != 50) fail("sync: 50 table definitions needed");
  // The kind is the bit pattern channelFrame looks for when a suspended control channel must begin
  // with a synchronisation.
  bits.gamma(3, 0);
  bits.gamma(s.n, 3);
  bits.v7(s.A);
  bits.v7(s.B);
  for (uint32_t v : s.extra) bits.v7(v);
  bits.alignZero();
  for (const TableDef& t : s.tables) t.write(bits);
  // The Sync effect carries A, which channelFrame reports as the Synchronizing status value.
  PayloadEffect e;
  e.kind = PayloadEffect::Sync;
  e.value = s.A;
  effects.push_back(e);
}

// A set-up payload carries no effects, so it adds nothing to the channel's sum; its SetUp role
// makes channelFrame refuse it on channel 0, on an already set-up channel and before format
// 0x20000.
ChannelPayload setUpPayload(const SetUpSpec& s) {
  if (s.n < 3 || s.extra.size() != s.n - 3) fail("set-up: n must be 3 plus the further values");
  // T of 0 allows no tables at all; any other T needs exactly 50.
  if ((s.T != 0) != (s.tables.size() == 50) || (s.T == 0 && !s.tables.empty()))
    fail("set-up: 50 table definitions exactly when T != 0");
  if (s.extension.size() != ((s.X || s.D) ? extensionTableCount(s.X, s.D) : 0))
    fail("set-up: wrong number of extension tables");
  ChannelPayload p;
  p.role = PayloadRole::SetUp;
  p.bits.gamma(s.n, 3);
  p.bits.gamma(s.T, 3);
  p.bits.gamma(s.X, 3);
  p.bits.gamma(s.D, 3);
  for (uint32_t v : s.extra) p.bits.gamma(v, 3);
  for (const TableDef& t : s.tables) t.write(p.bits);
  for (const TableDef& t : s.extension) t.write(p.bits);
  return p;
}

// The header later replaces formatVersion, tickMs, idK and lenK with the values read back from its
// bytes.
FrameWriter::FrameWriter(BlockWriter& blocks, const FrameParams& params) : blocks_(blocks), p_(params) {}

// The block is the one holding the event's last byte: a streamEnd from 1 to kBlockPayload gives
// block 0, and a streamEnd of 0 also gives 0.
void FrameWriter::record(const Expected& e, uint64_t streamEnd) {
  Recorded& r = rec_.emplace_back();
  r.event = e;
  r.event.streamEnd = streamEnd;
  r.event.block = streamEnd ? uint32_t((streamEnd - 1) / kBlockPayload) : 0;
}

// Reserves room for this many more frames and events on top of those already held.
void FrameWriter::reserve(size_t frames, size_t events) {
  frames_.reserve(frames_.size() + frames);
  rec_.reserve(rec_.size() + events);
}

// Without an event the record still carries the stream position and ends the run; hasEvent tells
// readers there is no event to compare.
void FrameWriter::recordEnd(RunEnd how, uint64_t streamEnd, const Expected* e) {
  Recorded r;
  if (e) {
    r.event = *e;
  } else {
    r.hasEvent = false;
  }
  r.event.streamEnd = streamEnd;
  r.event.block = streamEnd ? uint32_t((streamEnd - 1) / kBlockPayload) : 0;
  r.endsRun = true;
  r.how = how;
  rec_.push_back(r);
  ended_ = true;
}

// Seconds and milliseconds come from ms_, while hour and minute come from the mirror fields, which
// a relative move past midnight leaves out of step with ms_. ms_ = 3723456 gives second 3,
// millisecond 456.
void FrameWriter::clockEvent(uint32_t interval, uint64_t streamEnd, Cause cause) {
  Expected e;
  e.kind = EventKind::Clock;
  e.cause = cause;
  e.msOfDay = ms_;
  e.interval = interval;
  e.hour = hour_;
  e.minute = minute_;
  e.second = (ms_ / 1000) % 60;
  e.millisecond = ms_ % 1000;
  record(e, streamEnd);
}

// The interval is 4 when the hour changes, 3 when only the minute changes, otherwise 2; t =
// 3723456 gives hour 1, minute 2.
void FrameWriter::setClockAbsolute(uint32_t t, uint32_t& interval) {
  uint32_t h = t / 3600000, m = (t / 60000) % 60;
  interval = h != hour_ ? 4 : m != minute_ ? 3 : 2;
  ms_ = t;
  hour_ = h;
  minute_ = m;
}

void FrameWriter::header(const HeaderSpec& spec) {
  if (offset() != 0) throw std::logic_error("header: the header starts the payload stream");
  std::vector<uint8_t> h = encodeHeader(spec);
  blocks_.write(h);
  FrameInfo fi;
  fi.kind = FrameKind::Header;
  fi.offset = 0;
  fi.length = uint32_t(h.size());
  frames_.push_back(fi);
  crc_ = 0xFFFF;
  const uint64_t end = h.size();

  // The frames that follow are written with the parameters as they went out (patches
  // included), and the clock mirror starts from them, whatever the decoder makes of the header.
  const bool fields = h.size() >= 292;
  // With at least 292 bytes, the parameters come from the bytes actually written (32-bit fields
  // little-endian), so patched headers steer the following frames.
  p_.formatVersion = fields ? getLe32(&h[256]) : spec.formatVersion;
  p_.tickMs = fields ? h[272] : spec.tickMs;
  p_.idK = fields ? h[278] : spec.channelIdK;
  p_.lenK = fields ? h[279] : spec.lengthK;
  const uint32_t startMs = fields ? getLe32(&h[268]) : spec.startMsOfDay;
  uint32_t interval;
  setClockAbsolute(startMs, interval);

  // What a decoder reads from the bytes as they went out.
  uint32_t L = h.size() > 255 ? (uint32_t(h[255]) + 1) * 256 : 0;
  // The declared size is (byte 255 + 1) * 256, so a value of 1 there means 512 bytes. A header
  // shorter than 256 bytes gives 0 and always takes this branch.
  if (L != h.size()) {  // a patched size byte: the stream no longer parses as written
    recordEnd(RunEnd::Unspecified, end);
    return;
  }
  // A CRC-32 run over the whole header, its own check value included, must leave the register at
  // 0.
  bool sound = crc32Register(0xFFFFFFFFu, h.data(), L) == 0;
  bool layoutOk = L >= 512 && L <= 65532 && p_.idK <= 24 && p_.lenK <= 24;
  if (!sound || !layoutOk) {
    Expected e = statusEvent(kError, kErrHeaderCheck, 0, Cause::HeaderCheck);
    e.data2Known = L <= kBlockPayload;  // block 0, unless the header runs past it
    recordEnd(RunEnd::ErrorEnd, end, &e);
    return;
  }
  // A sound header yields a clock event and then TapeOpen. A tick of 0 ends the run because no
  // time frame can then be written.
  clockEvent(interval, end, Cause::Header);
  record(statusEvent(kTapeOpen, 0, 0, Cause::Header), end);
  if (p_.tickMs == 0) recordEnd(RunEnd::Unspecified, end);
}

// One or two ticks take the shortest relative code, three bits.
void FrameWriter::tick(uint32_t ticks, const TimeFrameOptions& o) {
  if (ticks < 1 || ticks > 2) fail("tick: 1 or 2 ticks");
  timeFrame(false, ticks, o);
}

void FrameWriter::relative(uint32_t ticks, const TimeFrameOptions& o) { timeFrame(false, ticks, o); }

void FrameWriter::absolute(uint32_t ticks, const TimeFrameOptions& o) { timeFrame(true, ticks, o); }

// The code is followed by check bits up to the byte end. Because bytes = used / 8 + 1, there is
// always at least one: 3 used bits give 1 byte and 5 check bits.
void FrameWriter::timeFrame(bool abs, uint32_t v, const TimeFrameOptions& o) {
  BitWriter& w = header_;  // the frame buffers' header writer serves here too
  w.clear();
  if (!abs) {
    if (v == 0) fail("relative: at least one tick");
    uint64_t delta = uint64_t(v) * p_.tickMs;
    if (!o.unchecked) {
      if (delta > kMaxRelativeMs) fail("relative: more than 60,000 ms in one frame");
      // The checks compare in 64 bits, but the clock applied later keeps only 16 bits of the move.
      if (ms_ + delta >= kEndOfDayMs) fail("relative: reaches midnight (end the day absolutely)");
    }
    // Prefix codes: 1-2 use 10 plus 1 bit, 3-6 use 1100 plus 2, 7-10 use 11010 plus 2, 11-18 use
    // 110110 plus 3. Above that come 110111, j ones, a 0, then v - 3 - 2^(4+j) in 4+j bits. For v
    // = 35, v - 3 = 32 gives j = 1 and writes 0 in 5 bits.
    if (v <= 2) {
      w.put(0b10, 2);
      w.put(v - 1, 1);
    } else if (v <= 6) {
      w.put(0b1100, 4);
      w.put(v - 3, 2);
    } else if (v <= 10) {
      w.put(0b11010, 5);
      w.put(v - 7, 2);
    } else if (v <= 18) {
      w.put(0b110110, 6);
      w.put(v - 11, 3);
    } else {
      // 3 + 2^(4+j) <= v < 3 + 2^(5+j)
      unsigned j = 0;
      while (uint64_t(v) - 3 >= (uint64_t(1) << (5 + j))) ++j;
      w.put(0b110111, 6);
      for (unsigned i = 0; i < j; ++i) w.put(1, 1);
      w.put(0, 1);
      w.put(uint64_t(v) - 3 - (uint64_t(1) << (4 + j)), 4 + j);
    }
  } else {
    // Exactly the end of the day is allowed, which endOfDay relies on.
    if (!o.unchecked && uint64_t(v) * p_.tickMs > kEndOfDayMs) fail("absolute: past the end of the day");
    // Codes: below 32768 use 1110 plus 15 bits, then 11110 plus 15 bits of v - 32768, 111110 plus
    // 16 bits of v - 65536, else 111111, j ones, 0 and 17+j bits. For v = 200000, j = 0 and 68928
    // goes out in 17 bits.
    if (v < 32768) {
      w.put(0b1110, 4);
      w.put(v, 15);
    } else if (v < 65536) {
      w.put(0b11110, 5);
      w.put(v - 32768, 15);
    } else if (v < 131072) {
      w.put(0b111110, 6);
      w.put(v - 65536, 16);
    } else {
      // 2^(17+j) <= v < 2^(18+j)
      unsigned j = 0;
      while (uint64_t(v) >= (uint64_t(1) << (18 + j))) ++j;
      w.put(0b111111, 6);
      for (unsigned i = 0; i < j; ++i) w.put(1, 1);
      w.put(0, 1);
      w.put(uint64_t(v) - (uint64_t(1) << (17 + j)), 17 + j);
    }
  }
  const uint32_t used = uint32_t(w.bits());
  const uint32_t bytes = used / 8 + 1;
  const uint32_t nck = bytes * 8 - used;
  // The check bits are the low bits of the CRC register; flipTime_ is a one-shot spoiler that this
  // frame consumes whether or not it was set.
  const uint32_t good = crc_ & lowMask(nck);
  uint32_t ck = o.checkBits ? (*o.checkBits & lowMask(nck)) : good;
  if (o.flipCheckBit || flipTime_) ck ^= 1;
  flipTime_ = false;
  w.put(ck, nck);

  FrameInfo fi;
  fi.kind = FrameKind::Time;
  fi.offset = offset();
  fi.length = bytes;
  fi.absolute = abs;
  fi.value = v;
  fi.usedBits = used;
  fi.checkBitCount = nck;
  fi.checkValue = ck;
  fi.checkSpoiled = ck != good;
  fi.crcBefore = crc_;
  blocks_.write(w.data());
  const uint64_t end = offset();

  // A spoiled check costs an error naming the block of the frame's last byte, after which the
  // decoder reports running again.
  if (fi.checkSpoiled) {
    record(statusEvent(kError, kErrTimeCheck, uint32_t((end - 1) / kBlockPayload), Cause::FrameCheck), end);
    record(statusEvent(kRunning, 0, 0, Cause::FrameCheck), end);
  }
  uint32_t interval;
  if (abs) {
    uint32_t t = v * p_.tickMs;  // 32-bit, as the decoder works it out
    crc_ = 0xFFFF;
    setClockAbsolute(t, interval);
    clockEvent(interval, end, Cause::TimeFrame);
    // Only an absolute time of exactly the end of the day completes the run.
    if (t == kEndOfDayMs) recordEnd(RunEnd::Complete, end);
  } else {
    uint32_t delta = (v * p_.tickMs) & 0xFFFF;  // the decoder keeps the move to 16 bits
    uint32_t old = ms_, now = ms_ + delta;
    // The interval is 4 on an hour change, 3 on a minute change, 2 on a second change, else 1. ms_
    // = 3599500 plus 1000 crosses the hour and gives 4; hour_ wraps from 23 to 0 while ms_ keeps
    // growing.
    interval = old / 3600000 != now / 3600000 ? 4 : old / 60000 != now / 60000 ? 3 : old / 1000 != now / 1000 ? 2 : 1;
    if (interval == 4) hour_ = hour_ == 23 ? 0 : hour_ + 1;
    minute_ = (now / 60000) % 60;
    ms_ = now;
    clockEvent(interval, end, Cause::TimeFrame);
  }
  fi.crcAfter = crc_;
  frames_.push_back(fi);
}

void FrameWriter::advanceMs(uint32_t ms) {
  if (p_.tickMs == 0) fail("advanceMs: the tape has a tick of 0 ms");
  if (ms == 0) fail("advanceMs: a move of 0 ms cannot be written");
  if (ms % p_.tickMs) fail("advanceMs: not a whole number of ticks");
  // Longer moves become an absolute frame at ms_ + ms, which fails when that passes the end of the
  // day.
  if (ms <= kMaxRelativeMs)
    relative(ms / p_.tickMs);
  else
    setClockMs(ms_ + ms);
}

void FrameWriter::setClockMs(uint32_t msOfDay) {
  if (p_.tickMs == 0) fail("setClockMs: the tape has a tick of 0 ms");
  if (msOfDay % p_.tickMs) fail("setClockMs: not a whole number of ticks");
  absolute(msOfDay / p_.tickMs);
}

void FrameWriter::endOfDay() {
  if (p_.tickMs == 0) fail("endOfDay: the tape has a tick of 0 ms");
  if (kEndOfDayMs % p_.tickMs) fail("endOfDay: the tick does not divide the day");
  absolute(kEndOfDayMs / p_.tickMs);
}

uint32_t FrameWriter::frameHeaderBytes(uint32_t ch, uint32_t n) const {
  // marker, id, length; the fill bit sits at that position p, the header is p / 8 + 1 bytes.
  uint32_t p = 1 + gammaBits(ch, p_.idK) + gammaBits(n, p_.lenK);
  // The bits left in the last header byte after the fill bit are check bits: p = 10 gives 2 bytes
  // and 5 check bits, p = 15 gives 2 bytes and none.
  return p / 8 + 1;
}

FrameInfo FrameWriter::channelFrame(uint32_t ch, const ChannelPayload& pl, const ChannelFrameOptions& o) {
  const bool badId = ch >= kChannels;
  if (badId && !o.allowBadId) fail("channelFrame: channel id above 254");
  if (pl.role == PayloadRole::Control && ch != 0) fail("channelFrame: control payload off channel 0");
  if (pl.role == PayloadRole::SetUp) {
    if (ch == 0 || badId) fail("channelFrame: set-up payload on channel 0");
    if (ctx_[ch]) fail("channelFrame: the channel is set up already");
    if (p_.formatVersion < 0x20000) fail("channelFrame: no set-up frames before format 0x20000");
  }
  for (const PayloadEffect& e : pl.effects)
    if (e.kind == PayloadEffect::Sync && ch != 0) fail("channelFrame: synchronisation off channel 0");

  // Payload bytes: the bits, then fill bits f (the complement of the last bit) to the byte end.
  // An empty payload is one byte of fill bits.
  const size_t nbits = pl.bits.bits();
  // A fill given in the options overrides the complement; one equal to the last payload bit ends
  // the run as unspecified further down.
  bool f = nbits ? !pl.bits.at(nbits - 1) : false;
  if (o.fill) f = *o.fill;
  // The payload takes ceil(nbits / 8) bytes, at least 1. A length in the options replaces both the
  // length field and the bytes written.
  const uint32_t n = nbits ? uint32_t((nbits + 7) / 8) : 1;
  const uint32_t nWritten = o.length ? *o.length : n;
  const size_t payloadBytes = o.length ? *o.length : n;

  BitWriter& hdr = header_;
  hdr.clear();
  hdr.put(0, 1);
  hdr.gamma(ch, p_.idK);
  hdr.gamma(nWritten, p_.lenK);
  const uint32_t pbit = uint32_t(hdr.bits());
  hdr.bit(f);
  const uint32_t hbytes = pbit / 8 + 1;
  // pbit = 10 gives hbytes = 2 and nck = 5.
  const uint32_t nck = 8 * hbytes - pbit - 1;
  const uint64_t total = uint64_t(hbytes) + payloadBytes;
  if (total > kMaxFrameBytes && !o.allowOversize) fail("channelFrame: frame above 8,192 bytes");
  if (total < 3 && !o.allowShort && nWritten != 0) fail("channelFrame: frame below 3 bytes");

  // What dispatching the frame does on the decoder side.
  const bool decoded = !badId && nWritten != 0;
  std::vector<Expected> events;
  bool skipped = false, failed = false;
  uint32_t failCode = 0;
  if (decoded) {
    if (ch == 0) {
      // A control channel left out after an error takes only frames that begin with a
      // synchronisation item (kind 3 in G(0): the bits 1101).
      const bool syncFirst = nbits >= 4 && pl.bits.at(0) && pl.bits.at(1) && !pl.bits.at(2) && pl.bits.at(3);
      skipped = controlSuspended_ && !syncFirst;
    } else if (suspended_[ch]) {
      skipped = true;
    } else if (!ctx_[ch]) {  // the channel's first frame makes its context
      if (!haveDefaults_) {
        // No tables before the tape's first synchronisation: the frame is refused.
        failed = true;
        failCode = 12;
      } else {
        ctx_[ch] = true;
        sums_[ch] = 0;
      }
    }
    // Replay stops at the first Fail. A Sync reports Synchronizing only when tables already
    // existed, then clears every context, sum and suspension and opens the control context.
    for (size_t i = 0; i < pl.effects.size() && !skipped && !failed; ++i) {
      const PayloadEffect& e = pl.effects[i];
      switch (e.kind) {
        case PayloadEffect::AddToSum:
          sums_[ch] += e.value;
          break;
        case PayloadEffect::Sync:
          if (haveDefaults_) events.push_back(statusEvent(kSynchronizing, e.value, 0, Cause::ChannelFrame));
          std::fill(ctx_.begin(), ctx_.end(), false);
          std::fill(sums_.begin(), sums_.end(), 0);
          std::fill(suspended_.begin(), suspended_.end(), false);
          controlSuspended_ = false;
          ctx_[0] = true;
          haveDefaults_ = true;
          break;
        case PayloadEffect::Event:
          events.push_back(pl.events.at(e.value));
          break;
        case PayloadEffect::Fail:
          failed = true;
          failCode = e.value;
          break;
      }
    }
    // Suspension lasts until the next synchronisation clears it; a suspended control channel still
    // takes frames that begin with one.
    if (failed) {
      if (ch == 0)
        controlSuspended_ = true;
      else
        suspended_[ch] = true;
    }
  }
  // Only a frame decoded cleanly in an open context gets a real check value; its check bits are
  // consumed from the sum. Sum 0b101101 with 3 check bits gives check 5 and leaves sum 0b101.
  const bool checked = decoded && !skipped && !failed && ctx_[ch] && nck > 0;
  const uint32_t good = checked ? sums_[ch] & lowMask(nck) : 0;
  uint32_t ck = o.checkBits ? (*o.checkBits & lowMask(nck)) : good;
  // A forced flip applies even to unchecked frames, while the one-shot flipChannel_ waits for a
  // checked frame.
  if (o.flipCheckBit) {
    if (nck == 0) fail("channelFrame: the frame has no check bits to spoil");
    ck ^= 1;
  } else if (flipChannel_ && checked) {
    ck ^= 1;
    flipChannel_ = false;
  }
  if (checked) sums_[ch] >>= nck;
  hdr.put(ck, nck);

  // The frame: the header, then the payload's bytes with fill bits f after its last bit (an empty
  // payload is one byte of fill bits), cut or lengthened with fill bytes to a length given.
  std::vector<uint8_t>& frame = frame_;
  frame = hdr.data();
  if (nbits == 0) {
    frame.push_back(f ? 0xFF : 0x00);
  } else {
    const std::vector<uint8_t>& bytes = pl.bits.data();
    frame.insert(frame.end(), bytes.begin(), bytes.begin() + n);
    // With f set, the unused low bits of the last payload byte become ones; with f clear they stay
    // as the bit writer holds them.
    if (f && nbits % 8 != 0) frame.back() = uint8_t(frame.back() | ((1u << (8 - nbits % 8)) - 1));
  }
  // A given length cuts the payload or extends it with whole fill bytes.
  if (o.length) frame.resize(hbytes + payloadBytes, f ? 0xFF : 0x00);

  FrameInfo fi;
  fi.kind = FrameKind::Channel;
  fi.offset = offset();
  fi.length = uint32_t(frame.size());
  fi.channel = ch;
  fi.headerBytes = hbytes;
  fi.payloadBits = uint32_t(nbits);
  fi.payloadBytes = uint32_t(payloadBytes);
  fi.fill = f;
  fi.checkBitCount = nck;
  fi.checkValue = ck;
  fi.checkSpoiled = checked && ck != good;
  fi.crcBefore = crc_;
  // The CRC covers the whole frame, check bits included, and the next time frame's check bits come
  // from it.
  crc_ = crc16Update(crc_, frame.data(), frame.size());
  fi.crcAfter = crc_;
  blocks_.write(frame);
  frames_.push_back(fi);
  const uint64_t end = offset();

  // These frames report only the frame error and end the run; their payload's events are never
  // recorded.
  if (badId || nWritten == 0) {
    Expected e = statusEvent(kError, badId ? kErrChannelId : kErrEmptyFrame, 0, Cause::FrameError);
    e.data2Known = false;  // the block depends on where the decoder first sees the frame whole
    e.channel = badId ? -1 : int32_t(ch);
    recordEnd(RunEnd::ErrorEnd, end, &e);
    return fi;
  }
  for (const Expected& e : events) record(e, end);
  if (failed) {
    Expected e = statusEvent(kError, failCode, uint32_t((end - 1) / kBlockPayload), Cause::ChannelFrame);
    e.channel = int32_t(ch);
    record(e, end);
    record(statusEvent(kRunning, 0, 0, Cause::ChannelFrame), end);
  }
  if (fi.checkSpoiled) {
    Expected e = statusEvent(kError, kErrChannelCheck, uint32_t((end - 1) / kBlockPayload), Cause::FrameCheck);
    e.channel = int32_t(ch);
    record(e, end);
    record(statusEvent(kRunning, 0, 0, Cause::FrameCheck), end);
  }
  // A length field that differs from the bytes present, an oversized frame, or a fill equal to the
  // last bit leaves the stream unparseable as written.
  if (nWritten != n || total > kMaxFrameBytes || (o.fill && nbits && *o.fill == pl.bits.at(nbits - 1)))
    recordEnd(RunEnd::Unspecified, end);
  return fi;
}

// The smallest total size t of at least 3 for which some header size h fits a control frame whose
// payload is t - h bytes; the search has no bound of its own.
uint32_t FrameWriter::minFillBytes() const {
  for (uint32_t t = 3;; ++t)
    for (uint32_t h = 1; h < t; ++h)
      if (frameHeaderBytes(0, t - h) == h) return t;
}

// Splits the gap into control frames of no-op items, each at most kMaxFrameBytes, never leaving a
// remainder smaller than the smallest frame.
void FrameWriter::fill(uint64_t bytes) {
  const uint32_t minFill = minFillBytes();
  auto payloadFor = [&](uint64_t t) -> uint32_t {  // n with header(n) + n == t, else 0
    for (uint32_t h = 1; h < t && h <= 16; ++h)
      if (frameHeaderBytes(0, uint32_t(t - h)) == h) return uint32_t(t - h);
    return 0;
  };
  uint64_t left = bytes;
  if (left != 0 && left < minFill) fail("fill: fewer bytes than the smallest frame");
  while (left > 0) {
    uint64_t t = std::min<uint64_t>(left, kMaxFrameBytes);
    uint32_t n = 0;
    for (; t >= minFill; --t) {
      if (left - t != 0 && left - t < minFill) continue;
      if ((n = payloadFor(t)) != 0) break;
    }
    if (n == 0) fail("fill: cannot split the gap into frames");
    // k no-op items of 6 bits take exactly n bytes when k = floor(8n / 6).
    ControlPayload pl;
    // n = 3 gives 4 items, exactly 24 bits; n = 4 gives 5 items, 30 bits, and the fill bits
    // complete the fourth byte.
    for (uint32_t k = 8 * n / 6; k > 0; --k) pl.noOp(4);
    FrameInfo fi = control(pl);
    // A size mismatch is the writer's own fault, hence std::logic_error rather than fail.
    if (fi.length != t) throw std::logic_error("fill: frame size worked out wrong");
    left -= t;
  }
}

void FrameWriter::padToBlockBoundary() {
  uint32_t pending = blocks_.pendingBytes();
  if (pending == 0) return;
  // The gap runs to the end of the current block; a gap too small for any frame takes a whole
  // further block as well.
  uint64_t gap = kBlockPayload - pending;
  if (gap < minFillBytes()) gap += kBlockPayload;
  fill(gap);
}

void FrameWriter::rawBytes(const uint8_t* p, size_t n, const RawOptions& o) {
  FrameInfo fi;
  fi.kind = FrameKind::Raw;
  fi.offset = offset();
  fi.length = uint32_t(n);
  fi.crcBefore = crc_;
  // The CRC register moves only on request, and the frame records it before and after.
  if (o.updateCrc) crc_ = crc16Update(crc_, p, n);
  fi.crcAfter = crc_;
  blocks_.write(p, n);
  frames_.push_back(fi);
  const uint64_t end = offset();
  // Bytes marked well-formed carry the caller's events; any other raw bytes end the run as
  // unspecified.
  if (o.wellFormed) {
    for (const Expected& e : o.events) record(e, end);
  } else {
    recordEnd(RunEnd::Unspecified, end);
  }
}

}  // namespace tapetest
