// The frame stream: time frames, channel frames, check bits, the running CRC-16, the carry
// buffer and the decoder clock.
#include "decoder/core/tape/QvFrameStream.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// Bit reader

uint32_t QvBitReader::Peek(unsigned n) const {
  if (n == 0) return 0;
  const uint64_t byteLimit = (limit + 7) / 8;
  const uint64_t first = pos / 8;
  uint64_t w = 0;
  if (first + 8 <= byteLimit) {
    // Away from the end: one big-endian load.
    std::memcpy(&w, data + first, 8);
    w = __builtin_bswap64(w);
  } else {
    for (unsigned i = 0; i < 8; ++i) {
      const uint64_t at = first + i;
      w = (w << 8) | (at < byteLimit ? data[at] : 0u);
    }
  }
  // Bits past the limit inside the last byte read as 0 too.
  uint64_t v = (w << (pos % 8)) >> (64 - n);
  if (pos + n > limit) {
    const uint64_t valid = pos >= limit ? 0 : limit - pos;
    v = valid == 0 ? 0 : (v >> (n - valid)) << (n - valid);
  }
  return uint32_t(v);
}

uint32_t QvBitReader::Read(unsigned n) {
  if (n == 0) return 0;
  if (pos + n > limit) {
    overrun = true;
    pos = limit;
    return 0;
  }
  const uint32_t v = Peek(n);
  pos += n;
  return v;
}

uint32_t QvBitReader::Gamma(unsigned k, bool* tooLong) {
  *tooLong = false;
  // m ones before the 0; the value 2^(k+m-1) + b must fit 32 bits, so k + m - 1 <= 31.
  const unsigned maxOnes = k >= 32 ? 0 : 32 - k;
  unsigned m = 0;
  for (;;) {
    const uint32_t chunk = Peek(32);
    const unsigned ones = chunk == 0xFFFFFFFFu ? 32 : unsigned(__builtin_clz(~chunk));
    const uint64_t left = Left();
    if (ones >= left) {  // the run of ones reaches the limit: the code is cut off
      if (m + unsigned(left) > maxOnes) *tooLong = true;
      overrun = true;
      pos = limit;
      return 0;
    }
    m += ones;
    pos += ones;
    if (m > maxOnes) {
      *tooLong = true;
      return 0;
    }
    if (ones < 32) break;
  }
  pos += 1;  // the 0
  if (m == 0) return Read(k);
  const unsigned width = k + m - 1;
  const uint32_t b = width == 0 ? 0 : Read(width);
  return (width >= 32 ? 0u : (1u << width)) + b;
}

// ---------------------------------------------------------------------------------------------
// Frame layout

namespace {

// Time-frame prefixes beyond the j-form caps give values past what 32-bit arithmetic holds.
constexpr unsigned kMaxRelativeJ = 24;  // x of 4 + j <= 28 bits
constexpr unsigned kMaxAbsoluteJ = 14;  // 2^(17 + j) <= 2^31

}  // namespace

int QvFrameMeasure(const uint8_t* bytes, size_t avail, uint32_t idK, uint32_t lenK, QvFrameInfo* info) {
  std::memset(info, 0, sizeof *info);
  if (avail == 0) return 0;
  QvBitReader r(bytes, uint64_t(avail) * 8);
  const uint64_t haveBits = uint64_t(avail) * 8;
  if (bytes[0] & 0x80) {
    info->isTime = 1;
    unsigned used = 0;
    unsigned xbits = 0;
    uint32_t base = 0;
    r.pos = 1;
    // Prefix bits after the leading 1, read one at a time (at most a few dozen).
    auto bit = [&](int& out) -> bool {
      if (r.pos >= haveBits) return false;
      out = int(r.Read(1));
      return true;
    };
    int b1, b2, b3, b4, b5;
    if (!bit(b1)) return 0;
    if (b1 == 0) {  // 10x: tick frame
      info->timeKind = 0;
      xbits = 1;
      base = 1;
      used = 3;
    } else {
      if (!bit(b2)) return 0;
      if (b2 == 0) {  // 110...: relative
        info->timeKind = 1;
        if (!bit(b3)) return 0;
        if (b3 == 0) {  // 1100 xx
          xbits = 2, base = 3, used = 6;
        } else {
          if (!bit(b4)) return 0;
          if (b4 == 0) {  // 11010 xx
            xbits = 2, base = 7, used = 7;
          } else {
            if (!bit(b5)) return 0;
            if (b5 == 0) {  // 110110 xxx
              xbits = 3, base = 11, used = 9;
            } else {  // 110111 1^j 0, 4 + j bits
              unsigned j = 0;
              for (;;) {
                int o;
                if (!bit(o)) return j > kMaxRelativeJ ? -int(QvERROR_FRAME_LENGTH) : 0;
                if (o == 0) break;
                if (++j > kMaxRelativeJ) return -int(QvERROR_FRAME_LENGTH);
              }
              xbits = 4 + j;
              base = 3 + (1u << xbits);
              used = 11 + 2 * j;
            }
          }
        }
      } else {  // 111...: absolute
        info->timeKind = 2;
        if (!bit(b3)) return 0;
        if (b3 == 0) {  // 1110, 15 bits
          xbits = 15, base = 0, used = 19;
        } else {
          if (!bit(b4)) return 0;
          if (b4 == 0) {  // 11110, 15 bits
            xbits = 15, base = 32768, used = 20;
          } else {
            if (!bit(b5)) return 0;
            if (b5 == 0) {  // 111110, 16 bits
              xbits = 16, base = 65536, used = 22;
            } else {  // 111111 1^j 0, 17 + j bits
              unsigned j = 0;
              for (;;) {
                int o;
                if (!bit(o)) return j > kMaxAbsoluteJ ? -int(QvERROR_FRAME_LENGTH) : 0;
                if (o == 0) break;
                if (++j > kMaxAbsoluteJ) return -int(QvERROR_FRAME_LENGTH);
              }
              xbits = 17 + j;
              base = 1u << xbits;
              used = 24 + 2 * j;
            }
          }
        }
      }
    }
    const uint32_t length = used / 8 + 1;
    if (length > avail) return 0;
    r.pos = used - xbits;
    const uint32_t x = r.Read(xbits);
    info->value = base + x;
    info->checkBits = uint8_t(length * 8 - used);
    info->checkValue = bytes[length - 1] & ((1u << info->checkBits) - 1u);
    info->length = length;
    return 1;
  }

  // Channel frame: 0, G(idK) id, G(lenK) n, fill bit, check bits to the byte end.
  r.pos = 1;
  bool tooLong = false;
  const uint32_t id = r.Gamma(idK, &tooLong);
  if (tooLong) return -int(QvERROR_CHANNEL_ID);
  if (r.overrun) return 0;
  if (id >= QV_CHANNELS) return -int(QvERROR_CHANNEL_ID);
  const uint32_t n = r.Gamma(lenK, &tooLong);
  if (tooLong) return -int(QvERROR_FRAME_LENGTH);
  if (r.overrun) return 0;
  if (n == 0) return -int(QvERROR_EMPTY_CHANNEL_FRAME);
  const uint64_t p = r.pos;  // the fill bit
  const uint32_t h = uint32_t(p / 8 + 1);
  if (uint64_t(h) + n > QV_CARRY_BUFFER) return -int(QvERROR_FRAME_LENGTH);
  info->channel = id;
  info->payload = n;
  info->header = h;
  info->length = h + n;
  if (avail < h) return 0;
  info->fill = uint8_t(r.Read(1));
  info->checkBits = uint8_t(8 * h - p - 1);
  info->checkValue = info->checkBits ? r.Read(info->checkBits) : 0;
  return 1;
}

uint32_t QvPayloadBits(const uint8_t* payload, uint32_t n, uint32_t fill) {
  if (n == 0) return 0;
  const uint8_t last = payload[n - 1];
  uint32_t strip = 0;
  while (strip < 8 && ((last >> strip) & 1u) == (fill & 1u)) ++strip;
  return 8 * n - strip;
}

// ---------------------------------------------------------------------------------------------
// Clock

namespace {

int8_t ZoneForHour(uint8_t dst, uint32_t hour, int8_t current, bool fromHeader) {
  switch (dst) {
    case 1:
      return fromHeader ? int8_t(-4) : current;
    case 3:
      return hour > 1 ? int8_t(-4) : int8_t(-5);
    case 4:
      return hour < 2 ? int8_t(-4) : int8_t(-5);
    default:
      if (dst <= 2) return fromHeader ? int8_t(-5) : current;
      return int8_t(-5);
  }
}

}  // namespace

void QvClockSet(YarmicSystem* sys, uint32_t t) {
  QvTime& c = sys->qvTime;
  const uint32_t h = t / 3600000u;
  const uint32_t m = (t / 60000u) % 60u;
  c.MsOfDay = t;
  c.Millisecond = uint16_t(t % 1000u);
  c.Second = uint8_t((t / 1000u) % 60u);
  if (h != c.Hour)
    sys->ClockUpdateInterval = QvCLOCK_HOUR;
  else if (m != c.Minute)
    sys->ClockUpdateInterval = QvCLOCK_MINUTE;
  else
    sys->ClockUpdateInterval = QvCLOCK_SECOND;
  c.Hour = uint8_t(h);
  c.Minute = uint8_t(m);
  c.TimeZone = ZoneForHour(sys->qvDate.DSTIndicator, h, c.TimeZone, true);
}

bool QvClockAdvance(YarmicSystem* sys, uint32_t delta) {
  QvTime& c = sys->qvTime;
  bool compact = false;
  c.MsOfDay += delta;
  const uint64_t ms = uint64_t(c.Millisecond) + delta;
  if (ms <= 999) {
    c.Millisecond = uint16_t(ms);
    sys->ClockUpdateInterval = QvCLOCK_CLOCK;
    return false;
  }
  sys->ClockUpdateInterval = QvCLOCK_SECOND;
  c.Millisecond = uint16_t(ms % 1000);
  // Carried by division, so that any advance keeps seconds, minutes and hours in range (for
  // advances up to a minute this is the same as rolling each unit over once).
  const uint64_t sec = uint64_t(c.Second) + ms / 1000;
  if (sec <= 59) {
    c.Second = uint8_t(sec);
    return false;
  }
  c.Second = uint8_t(sec % 60);
  sys->ClockUpdateInterval = QvCLOCK_MINUTE;
  const uint64_t minutes = sec / 60;
  if (c.Minute == 23 && (c.Hour < 10 || c.Hour > 15)) compact = true;
  const uint64_t total = uint64_t(c.Minute) + minutes;
  c.Minute = uint8_t(total % 60);
  if (total >= 60) {
    sys->ClockUpdateInterval = QvCLOCK_HOUR;
    c.Hour = uint8_t((uint64_t(c.Hour) + total / 60) % 24);
    c.TimeZone = ZoneForHour(sys->qvDate.DSTIndicator, c.Hour, c.TimeZone, false);
  }
  return compact;
}

// ---------------------------------------------------------------------------------------------
// Feeding

void QvFrameStreamState_Init(QvFrameStreamState* fs) {
  fs->CarryCount = 0;
  fs->CarryLength = 0;
  fs->FrameCrc = 0xFFFF;
  fs->ChannelIdK = 7;
  fs->LengthK = 5;
  fs->HeaderDone = 0;
  fs->Ended = 0;
  fs->Feeding = 0;
  fs->TickMs = 0;
  fs->HeaderLength = 0;
  fs->Frames = 0;
  std::memset(fs->Suspended, 0, sizeof fs->Suspended);
}

namespace {

bool CheckOn(const QvFrameSink& sink) { return (sink.controlFlags & QV_CF_EXCLUDE_CRC_CHECK) == 0; }

QvFeedResult Fatal(QvFrameStreamState* fs, QvFrameSink& sink, uint32_t code, uint32_t nvals, const uint64_t* vals) {
  fs->Ended = 2;
  fs->CarryCount = 0;
  fs->CarryLength = 0;
  sink.OnError(code, nvals, vals);
  return QV_FEED_FATAL;
}

void DeliverClock(QvFrameSink& sink) {
  sink.OnClock();
  sink.sys->ClockUpdateInterval = QvCLOCK_NOCHANGE;
}

// Decodes one complete frame of info.length bytes at f; the bytes up to readEnd are readable.
QvFeedResult DecodeOne(QvFrameStreamState* fs, QvFrameSink& sink, const uint8_t* f, const QvFrameInfo& info,
                       const uint8_t* readEnd) {
  const bool check = CheckOn(sink);
  ++fs->Frames;
  if (info.isTime) {
    if (check && info.checkValue != (uint32_t(fs->FrameCrc) & ((1u << info.checkBits) - 1u))) {
      // The frame itself is intact: its clock step is taken after the report.
      if (!sink.OnError(QvERROR_TIME_FRAME_CHECK, 0, nullptr)) return QV_FEED_STOPPED;
    }
    const uint64_t ms = uint64_t(info.value) * fs->TickMs;
    if (info.timeKind != 2) {
      if (QvClockAdvance(sink.sys, uint32_t(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms))) sink.OnCompact();
      DeliverClock(sink);
      return QV_FEED_OK;
    }
    fs->FrameCrc = 0xFFFF;
    const uint32_t t = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
    QvClockSet(sink.sys, t);
    if (t == QV_END_OF_DAY_MS) fs->Ended = 1;  // set first: the callback may leave by a raise
    DeliverClock(sink);
    if (t == QV_END_OF_DAY_MS) {
      sink.OnEndOfDay();
      return QV_FEED_END_OF_DAY;
    }
    return QV_FEED_OK;
  }

  const uint32_t ch = info.channel;
  if (sink.currentChannel) *sink.currentChannel = ch;
  const uint8_t* payload = f + info.header;
  uint32_t failed = 0;
  if (!fs->Suspended[ch]) {
    const uint32_t bits = QvPayloadBits(payload, info.payload, info.fill);
    sink.frameReadEnd = readEnd;
    const uint32_t res = sink.OnChannelFrame(ch, payload, info.payload, bits);
    sink.frameReadEnd = nullptr;
    if (res & QV_FRAME_SYNC) std::memset(fs->Suspended, 0, sizeof fs->Suspended);
    failed = res & 0xFFu;
    // The rest of a frame that failed inside is skipped; its channel waits for the next
    // synchronisation frame, so that no message is decoded from tables out of step. The
    // control channel is never left out: it carries the synchronisation frames.
    if (failed && ch != 0) fs->Suspended[ch] = uint8_t(failed & 0x7Fu ? failed & 0x7Fu : uint32_t(QvERROR_CODE_TABLE));
  } else if (fs->Suspended[ch] & QV_SUSPENDED_CARRIED) {
    // Left out by an error of the run that saved this state: said again, never passed over.
    fs->Suspended[ch] &= uint8_t(~QV_SUSPENDED_CARRIED);
    sink.OnCarriedSuspension(ch, fs->Suspended[ch]);
  }
  if (check) {
    if (info.checkBits && !failed && !fs->Suspended[ch]) {
      if (uint32_t* vs = sink.ValueSum(ch)) {
        const uint32_t mask = (1u << info.checkBits) - 1u;
        const bool bad = (*vs & mask) != info.checkValue;
        *vs >>= info.checkBits;
        if (bad) {
          // Shifted first: the report may leave by a raise and the frame counts as decoded.
          fs->FrameCrc = uint16_t(Crc16Update(fs->FrameCrc, f, info.length));
          if (!sink.OnError(QvERROR_CHANNEL_CHECK, 0, nullptr)) return QV_FEED_STOPPED;
          return QV_FEED_OK;
        }
      }
    }
    fs->FrameCrc = uint16_t(Crc16Update(fs->FrameCrc, f, info.length));
  }
  return QV_FEED_OK;
}

// Decodes the frames of a run; an incomplete last frame goes to the carry buffer.
QvFeedResult DecodeFrames(QvFrameStreamState* fs, QvFrameSink& sink, const uint8_t* p, size_t n) {
  size_t at = 0;
  while (at < n && !fs->Ended) {
    QvFrameInfo info;
    const int m = QvFrameMeasure(p + at, n - at, fs->ChannelIdK, fs->LengthK, &info);
    if (m < 0) {
      const uint64_t v = at;
      return Fatal(fs, sink, uint32_t(-m), 0, &v);
    }
    if (m == 0 || info.length > n - at) {
      const size_t rest = n - at;  // at most QV_CARRY_BUFFER: measured lengths are bounded
      std::memcpy(fs->Carry, p + at, rest);
      fs->CarryCount = uint32_t(rest);
      fs->CarryLength = m == 1 || info.length ? info.length : 0;
      return QV_FEED_OK;
    }
    const uint8_t* frame = p + at;
    at += info.length;
    const QvFeedResult r = DecodeOne(fs, sink, frame, info, p + n);
    if (r != QV_FEED_OK) return r;
  }
  return fs->Ended == 2 ? QV_FEED_FATAL : fs->Ended ? QV_FEED_END_OF_DAY : QV_FEED_OK;
}

// Takes the tape header from h (complete: at least its length). Returns the header length, or 0
// when the header failed (reported).
uint32_t TakeHeader(QvFrameStreamState* fs, QvFrameSink& sink, const uint8_t* h, size_t n) {
  QvTapeInfo info;
  QvTapeInfo_Init(&info);
  uint32_t err = 0;
  const uint32_t L = QvReadTapeHeader(h, n, &info, &err);
  if (err) {
    fs->Ended = 2;
    sink.OnTapeHeader(info, false);
    sink.OnError(QvERROR_HEADER_CRC, 0, nullptr);
    return 0;
  }
  fs->HeaderDone = 1;
  fs->HeaderLength = L;
  fs->CarryCount = 0;
  fs->CarryLength = 0;
  fs->FrameCrc = 0xFFFF;
  fs->ChannelIdK = info.ChannelIdK;
  fs->LengthK = info.LengthK;
  fs->TickMs = info.TickMs;
  std::memset(fs->Suspended, 0, sizeof fs->Suspended);
  sink.OnTapeHeader(info, true);
  sink.sys->qvTime.MsResolution = info.TickMs;
  QvClockSet(sink.sys, info.StartMsOfDay);
  DeliverClock(sink);
  sink.OnTapeOpen();
  return L;
}

QvFeedResult FeedBytes(QvFrameStreamState* fs, QvFrameSink& sink, const uint8_t* bytes, size_t count) {
  const uint8_t* p = bytes;
  size_t n = count;

  if (!fs->HeaderDone) {
    if (fs->CarryCount == 0) {
      const uint32_t L = QvTapeHeaderLength(p, n);
      if (L != 0 && (n >= L || L < QV_TAPE_HEADER_MIN || L > QV_TAPE_HEADER_MAX)) {
        const uint32_t used = TakeHeader(fs, sink, p, n);
        if (used == 0) return QV_FEED_FATAL;
        p += used;
        n -= used;
      }
    }
    if (!fs->HeaderDone) {
      // Gather the header: 256 bytes tell its length, then the whole of it.
      while (n > 0) {
        const uint32_t L = QvTapeHeaderLength(fs->Carry, fs->CarryCount);
        uint32_t want = L == 0 ? 256 : L;
        if (L != 0 && (L < QV_TAPE_HEADER_MIN || L > QV_TAPE_HEADER_MAX)) want = fs->CarryCount;
        if (fs->CarryCount < want) {
          const size_t take = want - fs->CarryCount < n ? want - fs->CarryCount : n;
          std::memcpy(fs->Carry + fs->CarryCount, p, take);
          fs->CarryCount += uint32_t(take);
          p += take;
          n -= take;
        }
        const uint32_t L2 = QvTapeHeaderLength(fs->Carry, fs->CarryCount);
        if (L2 != 0 && (fs->CarryCount >= L2 || L2 < QV_TAPE_HEADER_MIN || L2 > QV_TAPE_HEADER_MAX)) {
          const uint32_t have = fs->CarryCount;
          fs->CarryCount = 0;
          if (TakeHeader(fs, sink, fs->Carry, have) == 0) return QV_FEED_FATAL;
          break;
        }
      }
      if (!fs->HeaderDone) return QV_FEED_OK;
    }
  }

  // The carried frame first.
  while (fs->CarryCount > 0 && n > 0) {
    if (fs->CarryLength == 0) {
      const size_t look = n < QV_CARRY_SPARE ? n : QV_CARRY_SPARE;
      std::memcpy(fs->Carry + fs->CarryCount, p, look);
      QvFrameInfo info;
      const int m = QvFrameMeasure(fs->Carry, fs->CarryCount + look, fs->ChannelIdK, fs->LengthK, &info);
      if (m < 0) return Fatal(fs, sink, uint32_t(-m), 0, nullptr);
      if (m == 0 && info.length == 0) {
        // Not even the frame's length is known yet: these few bytes all join the carry.
        fs->CarryCount += uint32_t(look);
        p += look;
        n -= look;
        continue;
      }
      fs->CarryLength = info.length;
    }
    const uint32_t need = fs->CarryLength - fs->CarryCount;
    if (n < need) {
      std::memcpy(fs->Carry + fs->CarryCount, p, n);
      fs->CarryCount += uint32_t(n);
      return QV_FEED_OK;
    }
    std::memcpy(fs->Carry + fs->CarryCount, p, need);
    p += need;
    n -= need;
    const uint32_t len = fs->CarryLength;
    fs->CarryCount = 0;  // taken before decoding: a raise inside must not decode it again
    fs->CarryLength = 0;
    QvFrameInfo info;
    const int m = QvFrameMeasure(fs->Carry, len, fs->ChannelIdK, fs->LengthK, &info);
    if (m <= 0 || info.length != len)
      return Fatal(fs, sink, m < 0 ? uint32_t(-m) : uint32_t(QvERROR_FRAME_LENGTH), 0, nullptr);
    const QvFeedResult r = DecodeOne(fs, sink, fs->Carry, info, fs->Carry + sizeof fs->Carry);
    if (r != QV_FEED_OK) return r;
  }
  if (n == 0) return QV_FEED_OK;
  return DecodeFrames(fs, sink, p, n);
}

}  // namespace

QvFeedResult QvFrameStream_Feed(QvFrameStreamState* fs, QvFrameSink& sink, const uint8_t* bytes, size_t count) {
  if (fs->Ended) return fs->Ended == 2 ? QV_FEED_FATAL : QV_FEED_END_OF_DAY;
  // Set until the feed has taken every byte: a raise out of a call-out leaves it set.
  fs->Feeding = 1;
  const QvFeedResult r = FeedBytes(fs, sink, bytes, count);
  if (r == QV_FEED_OK || r == QV_FEED_END_OF_DAY) fs->Feeding = 0;
  return r;
}
