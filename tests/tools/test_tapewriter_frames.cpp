// Frame layer of the test-tape writer: frame bytes worked out by hand from the frame layouts,
// the running CRC-16 and the channel value sums behind the check bits, the clock the time frames
// move, and the writer's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapeFrames.h"

using namespace tapetest;

namespace {

using Bytes = std::vector<uint8_t>;

// A frame stream without a header, so that stream offsets are file offsets (block 0) and the
// CRC-16 starts at 0xFFFF as it does after a header.
struct Stream {
  MemorySink sink;
  BlockWriter blocks{sink};
  FrameWriter frames;
  explicit Stream(FrameParams p = {3, 6, 25, 0x20001}) : frames(blocks, p) {}
  // Payload-stream bytes, from the file for finished blocks and from the unfinished block.
  uint8_t at(uint64_t off) const {
    uint64_t done = uint64_t(blocks.blocks().size()) * kBlockPayload;
    if (off >= done) return blocks.pending().at(off - done);
    return sink.bytes().at((off / kBlockPayload) * kBlockSize + off % kBlockPayload);
  }
  Bytes bytesOf(const FrameInfo& f) const {
    Bytes b;
    for (uint64_t i = 0; i < f.length; ++i) b.push_back(at(f.offset + i));
    return b;
  }
  Bytes last() const { return bytesOf(frames.frames().back()); }
  std::vector<Expected> events() const {
    std::vector<Expected> out;
    for (const Recorded& r : frames.recorded())
      if (r.hasEvent) out.push_back(r.event);
    return out;
  }
};

ChannelPayload rawBits(const char* bits, uint32_t sumAdd = 0) {
  ChannelPayload p;
  for (const char* c = bits; *c; ++c)
    if (*c == '0' || *c == '1') p.bits.bit(*c == '1');
  if (sumAdd) p.addToSum(sumAdd);
  return p;
}

ControlPayload noOps(int n) {
  ControlPayload p;
  for (int i = 0; i < n; ++i) p.noOp();
  return p;
}

}  // namespace

// Time frames written right after the header (CRC-16 0xFFFF: every check bit is 1).
TEST(TapeFramesTime, HandWorkedBytesAfterTheHeader) {
  struct Row {
    bool absolute;
    uint32_t ticks;
    Bytes bytes;
  } rows[] = {
      {false, 1, {0x9F}},                        // 10 0 + 11111
      {false, 2, {0xBF}},                        // 10 1 + 11111
      {false, 3, {0xC3}},                        // 1100 00 + 11
      {false, 6, {0xCF}},                        // 1100 11 + 11 (150 ms at 25 ms a tick)
      {false, 7, {0xD1}},                        // 11010 00 + 1
      {false, 10, {0xD7}},                       // 11010 11 + 1
      {false, 11, {0xD8, 0x7F}},                 // 110110 000 + 7 ones
      {false, 18, {0xDB, 0xFF}},                 // 110110 111 + 7 ones
      {false, 19, {0xDC, 0x1F}},                 // 110111 0 0000 + 5 ones (j = 0: 3 + 16 + x)
      {false, 34, {0xDD, 0xFF}},                 // 110111 0 1111 + 5 ones
      {false, 35, {0xDE, 0x07}},                 // 110111 10 00000 + 3 ones (j = 1: 3 + 32 + x)
      {false, 66, {0xDE, 0xFF}},                 // 110111 10 11111 + 3 ones
      {false, 67, {0xDF, 0x01}},                 // 110111 110 000000 + 1 one (j = 2: 3 + 64 + x)
      {true, 0, {0xE0, 0x00, 0x1F}},             // 1110 + 15 zeros + 5 ones
      {true, 1000, {0xE0, 0x7D, 0x1F}},          // 1110 000001111101000 + 11111
      {true, 32767, {0xEF, 0xFF, 0xFF}},         // 1110 + 15 ones + 5 ones
      {true, 32768, {0xF0, 0x00, 0x0F}},         // 11110 + 15 zeros + 4 ones
      {true, 65535, {0xF7, 0xFF, 0xFF}},         // 11110 + 15 ones + 4 ones
      {true, 65536, {0xF8, 0x00, 0x03}},         // 111110 + 16 zeros + 2 ones
      {true, 131071, {0xFB, 0xFF, 0xFF}},        // 111110 + 16 ones + 2 ones
      {true, 131072, {0xFC, 0x00, 0x00, 0xFF}},  // 111111 0 + 17 zeros; 24 used bits: a byte of checks
      {true, 262143, {0xFD, 0xFF, 0xFF, 0xFF}},  // 111111 0 + 17 ones + 8 ones
      {true, 262144, {0xFE, 0x00, 0x00, 0x3F}},  // 111111 10 + 18 zeros (26 used) + 6 ones
      // 86,400,000 ms / 25 = 3,456,000 = 2^21 + 1,358,848: 111111 1111 0 then 21 bits
      // 1 0100 1011 1100 0000 0000, 32 used bits and a byte of checks.
      {true, 3456000, {0xFF, 0xD4, 0xBC, 0x00, 0xFF}},
  };
  for (const Row& r : rows) {
    Stream s;
    if (r.absolute)
      s.frames.absolute(r.ticks);
    else
      s.frames.relative(r.ticks);
    EXPECT_EQ(s.last(), r.bytes) << (r.absolute ? "absolute " : "relative ") << r.ticks;
    EXPECT_EQ(s.frames.frames().back().length, r.bytes.size());
  }
}

// The check bits are the low bits of the CRC-16 over the channel frames so far.
TEST(TapeFramesTime, CheckBitsFollowTheChannelFrames) {
  // The no-op control frame 00 38 E3 8E 38 takes the register from 0xFFFF through
  // 40BF, 6200, 8923, BD48 to E4BC (low bits ...1011 1100).
  Stream s;
  s.frames.control(noOps(4));
  ASSERT_EQ(s.frames.crc(), 0xE4BC);
  s.frames.relative(1);  // 10 0 + 11100
  EXPECT_EQ(s.last(), (Bytes{0x9C}));
  s.frames.relative(11);  // 110110 000 + 0111100
  EXPECT_EQ(s.last(), (Bytes{0xD8, 0x3C}));
  s.frames.absolute(1000);  // 1110 000001111101000 + 11100, then the register is 0xFFFF again
  EXPECT_EQ(s.last(), (Bytes{0xE0, 0x7D, 0x1C}));
  EXPECT_EQ(s.frames.crc(), 0xFFFF);
  s.frames.relative(1);
  EXPECT_EQ(s.last(), (Bytes{0x9F}));
}

TEST(TapeFramesTime, SpoiltCheckBitIsOneBitAndReported) {
  Stream s;
  s.frames.flipNextTimeCheckBit();
  s.frames.relative(6);
  EXPECT_EQ(s.last(), (Bytes{0xCE}));  // 1100 11 + 1 0: the lowest check bit flipped
  s.frames.relative(6);
  EXPECT_EQ(s.last(), (Bytes{0xCF}));  // only the next frame
  std::vector<Expected> ev = s.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].text(), "Error,3,0");
  EXPECT_EQ(ev[1].text(), "Running,0,0");
  EXPECT_EQ(ev[2].kind, EventKind::Clock);
  EXPECT_EQ(ev[2].msOfDay, 150u);
  EXPECT_EQ(ev[3].msOfDay, 300u);
  EXPECT_TRUE(s.frames.frames()[0].checkSpoiled);
  EXPECT_FALSE(s.frames.frames()[1].checkSpoiled);
}

// The clock the time frames move, with the largest unit that changed.
TEST(TapeFramesTime, ClockAndInterval) {
  struct Row {
    uint32_t startMs;
    bool absolute;
    uint32_t ms;  // move (relative) or new clock (absolute)
    const char* headerClock;
    const char* clock;
  } rows[] = {
      {35999900, false, 200, "Clock,09:59:59.900,4", "Clock,10:00:00.100,4"},  // hour rolls
      {34200000, false, 150, "Clock,09:30:00.000,4", "Clock,09:30:00.150,1"},
      {34200975, false, 50, "Clock,09:30:00.975,4", "Clock,09:30:01.025,2"},
      {34259975, false, 25, "Clock,09:30:59.975,4", "Clock,09:31:00.000,3"},
      {34230000, false, 60000, "Clock,09:30:30.000,4", "Clock,09:31:30.000,3"},
      {0, false, 25, "Clock,00:00:00.000,2", "Clock,00:00:00.025,1"},     // start at 00:00: nothing changed
      {300000, true, 0, "Clock,00:05:00.000,3", "Clock,00:00:00.000,3"},  // minute only
      {34200000, true, 25000, "Clock,09:30:00.000,4", "Clock,00:00:25.000,4"},
      {34200000, true, 34230000, "Clock,09:30:00.000,4", "Clock,09:30:30.000,2"},  // same minute
      {34200000, true, 34260000, "Clock,09:30:00.000,4", "Clock,09:31:00.000,3"},
      {34200000, true, 86400000, "Clock,09:30:00.000,4", "Clock,24:00:00.000,4"},
  };
  for (const Row& r : rows) {
    MemorySink sink;
    BlockWriter blocks(sink);
    FrameWriter f(blocks);
    HeaderSpec h;
    h.startMsOfDay = r.startMs;
    f.header(h);
    if (r.absolute)
      f.setClockMs(r.ms);
    else
      f.advanceMs(r.ms);
    std::vector<std::string> got;
    for (const Recorded& e : f.recorded())
      if (e.hasEvent && e.event.kind == EventKind::Clock) got.push_back(e.event.text());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], r.headerClock);
    EXPECT_EQ(got[1], r.clock);
  }
}

TEST(TapeFramesTime, AdvanceChoosesTheForm) {
  Stream s;
  s.frames.advanceMs(50);     // 2 ticks: a tick frame
  s.frames.advanceMs(60000);  // 2,400 ticks: relative, j = 7
  s.frames.advanceMs(60025);  // above a minute: absolute to 120,075 ms
  const auto& fr = s.frames.frames();
  ASSERT_EQ(fr.size(), 3u);
  EXPECT_FALSE(fr[0].absolute);
  EXPECT_EQ(fr[0].length, 1u);
  EXPECT_FALSE(fr[1].absolute);
  EXPECT_EQ(fr[1].value, 2400u);
  EXPECT_EQ(fr[1].usedBits, 11u + 2 * 7);  // 3 + 2^11 <= 2400 < 3 + 2^12
  EXPECT_TRUE(fr[2].absolute);
  EXPECT_EQ(fr[2].value, 120075u / 25);
  EXPECT_EQ(s.frames.msOfDay(), 120075u);
}

TEST(TapeFramesTime, WriterRulesRefused) {
  Stream s;
  EXPECT_THROW(s.frames.advanceMs(10), std::invalid_argument);  // not whole ticks
  EXPECT_THROW(s.frames.advanceMs(0), std::invalid_argument);
  EXPECT_THROW(s.frames.relative(2401), std::invalid_argument);  // 60,025 ms in one frame
  EXPECT_THROW(s.frames.tick(3), std::invalid_argument);
  EXPECT_THROW(s.frames.absolute(3456001), std::invalid_argument);  // past the end of the day
  s.frames.setClockMs(86400000 - 25);
  EXPECT_THROW(s.frames.advanceMs(25), std::invalid_argument);  // a relative frame to midnight
  EXPECT_TRUE(s.frames.frames().size() == 1);                   // nothing half written
  TimeFrameOptions loose;
  loose.unchecked = true;
  s.frames.relative(1, loose);
  EXPECT_EQ(s.frames.msOfDay(), 86400000u);  // a relative frame never ends the day
  EXPECT_FALSE(s.frames.runEnded());
}

// Channel frames: marker 0, G(idK) id, G(lenK) n, fill bit, check bits to the byte end, payload.
TEST(TapeFramesChannel, HandWorkedBytes) {
  {
    // Control frame, 4 no-op items (kind 4 = G(0) 111000): payload 24 bits E3 8E 38, last bit 0,
    // so f = 1. Header 0 0000 0000011 | 1 000: the fill bit at 12, 3 check bits, channel 0 has
    // no context before a synchronisation (nothing to check, written as zeros).
    Stream s;
    s.frames.control(noOps(4));
    EXPECT_EQ(s.last(), (Bytes{0x00, 0x38, 0xE3, 0x8E, 0x38}));
  }
  {
    // Channel 5, payload "1" with 11 (1011) added to the value sum: f = 0; header
    // 0 0101 0000001 | 0 011: check bits 3 = low 3 bits of 11; payload 1 + 7 fill zeros = 80.
    // The sum is then 11 >> 3 = 1. Next frame, payload "0": f = 1, check bits 001, payload 7F.
    // A synchronisation first (message channels get no context before one), then an absolute
    // frame so that the CRC-16 starts again from 0xFFFF.
    Stream s;
    ControlPayload sync;
    sync.sync();
    s.frames.control(sync);
    s.frames.absolute(1368000);
    s.frames.channelFrame(5, rawBits("1", 11));
    EXPECT_EQ(s.last(), (Bytes{0x28, 0x13, 0x80}));
    EXPECT_EQ(s.frames.channelSum(5), 1u);
    s.frames.channelFrame(5, rawBits("0"));
    EXPECT_EQ(s.last(), (Bytes{0x28, 0x19, 0x7F}));
    EXPECT_EQ(s.frames.channelSum(5), 0u);
    // CRC-16 from 0xFFFF over 28 13 80 28 19 7F: 5EBF 7D5E 58FD 9F99 A09E 4860; a tick then
    // carries 00000.
    EXPECT_EQ(s.frames.crc(), 0x4860);
    s.frames.relative(1);
    EXPECT_EQ(s.last(), (Bytes{0x80}));
  }
  {
    // A header that ends on a byte boundary: idK 3, lenK 2, channel 1, n = 1:
    // 0 0001 001 = 8 bits (09), so the fill bit opens a second byte and 7 check bits follow.
    Stream s(FrameParams{3, 2, 25, 0x20001});
    FrameInfo f = s.frames.channelFrame(1, rawBits("1"));
    EXPECT_EQ(s.last(), (Bytes{0x09, 0x00, 0x80}));
    EXPECT_EQ(f.headerBytes, 2u);
    EXPECT_EQ(f.checkBitCount, 7u);
  }
  {
    // idK 2, lenK 2, channel 1, n = 2: 0 001 010 | f = 0 at bit 7: one header byte (14), no
    // check bits. Payload "1 00000001": 80 80.
    Stream s(FrameParams{2, 2, 25, 0x20001});
    FrameInfo f = s.frames.channelFrame(1, rawBits("100000001"));
    EXPECT_EQ(s.last(), (Bytes{0x14, 0x80, 0x80}));
    EXPECT_EQ(f.headerBytes, 1u);
    EXPECT_EQ(f.checkBitCount, 0u);
  }
  {
    // An empty payload is one byte of fill bits: 00 with f = 0, which strips to 0 bits.
    Stream s;
    FrameInfo f = s.frames.channelFrame(7, ChannelPayload());
    EXPECT_EQ(s.last(), (Bytes{0x38, 0x10, 0x00}));  // 0 0111 0000001 | 0 000
    EXPECT_EQ(f.payloadBits, 0u);
  }
}

// Synchronisation and set-up: the frames a tape starts with.
TEST(TapeFramesChannel, SyncAndSetUpFrames) {
  Stream s;
  FrameInfo sync = s.frames.control([] {
    ControlPayload p;
    p.sync();
    return p;
  }());
  Bytes b = s.last();
  // Payload: kind 3 = 1101, n = 2 = 0010, A = 0 and B = 1 in V7, already on a byte boundary:
  // D2 00 01. Then 50 definitions of 41 bits, the first 0000100 0000011 1110001001000
  // 0001000 0000111 = 08 0F 89 02 03 and the next one's first bit (0x84 = 1 0000100).
  // 24 + 2,050 bits = 260 bytes, so n = G(6) 260 = 1110 00000100, and the header is
  // 0 0000 111000000100 | f = 0 (the last definition ends in 1) + 6 check bits = 07 02 00.
  ASSERT_GE(b.size(), 11u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 11),
            (Bytes{0x07, 0x02, 0x00, 0xD2, 0x00, 0x01, 0x08, 0x0F, 0x89, 0x02, 0x03}));
  EXPECT_EQ(b[11], 0x84);
  EXPECT_EQ(sync.payloadBits, 24u + 50 * 41);
  EXPECT_EQ(sync.payloadBytes, 260u);
  EXPECT_TRUE(s.frames.hasContext(0));
  EXPECT_TRUE(s.frames.haveDefaultTables());
  // Channel 1's set-up frame on a fresh context: G(3) n = 3, T = X = D = 0 -> 30 00 (last bit
  // 0, f = 1); header 0 0001 0000010 | 1 000.
  s.frames.channelFrame(1, setUpPayload());
  EXPECT_EQ(s.last(), (Bytes{0x08, 0x28, 0x30, 0x00}));
  EXPECT_TRUE(s.frames.hasContext(1));
  // Set-up with own tables and an extension: bits counted by hand (16 + 50 x 41 + 5 x 41).
  SetUpSpec own;
  own.T = 1;
  own.X = 1;
  own.D = 1;
  own.tables = defaultTableDefs();
  own.extension = std::vector<TableDef>(5);
  EXPECT_EQ(setUpPayload(own).bits.bits(), 16u + 55 * 41);
  SetUpSpec five;
  five.n = 5;
  five.extra = {8, 1};  // two more G(3) values: 10000 and 0001
  EXPECT_EQ(setUpPayload(five).bits.str(),
            "0101"
            "0000"
            "0000"
            "0000"
            "10000"
            "0001");
  // A definition with P = 3 carries no k; with P = 6 two further values.
  BitWriter w;
  TableDef{3, 1, 2, 0, 7, {}}.write(w);
  EXPECT_EQ(w.str(),
            "0000011"
            "0000001"
            "0000010"
            "0000000");
  BitWriter x;
  TableDef{6, 1, 2, 0, 9, {1, 64}}.write(x);
  EXPECT_EQ(x.bits(), 5u * 7 + 7 + 9);
}

TEST(TapeFramesChannel, ContextsAndSumsAcrossSynchronisation) {
  Stream s;
  // Before any synchronisation channel 0 is not checked: a pending flip waits.
  s.frames.flipNextChannelCheckBit();
  s.frames.control(noOps(1));
  EXPECT_FALSE(s.frames.frames().back().checkSpoiled);
  // A message channel's frame before the first synchronisation is refused (no tables to read it
  // with): "Error,12" and "Running,0,0", no context, nothing checked, the channel left out.
  FrameInfo f0 = s.frames.channelFrame(3, rawBits("1", 5));
  EXPECT_FALSE(f0.checkSpoiled);
  EXPECT_FALSE(s.frames.hasContext(3));
  EXPECT_TRUE(s.frames.suspended(3));
  ASSERT_GE(s.events().size(), 2u);
  EXPECT_EQ(s.events()[s.events().size() - 2].text(), "Error,12,0");
  EXPECT_EQ(s.events().back().text(), "Running,0,0");
  ControlPayload first;
  first.sync();
  s.frames.control(first);
  EXPECT_FALSE(s.frames.suspended(3));
  // The pending flip landed on the synchronisation's frame, the first checked one.
  EXPECT_TRUE(s.frames.frames().back().checkSpoiled);
  // After it, a message channel's first frame makes its context, so that frame is checked.
  s.frames.flipNextChannelCheckBit();
  FrameInfo f1 = s.frames.channelFrame(3, rawBits("1", 5));
  EXPECT_TRUE(f1.checkSpoiled);
  EXPECT_EQ(f1.checkValue, (5u & 7) ^ 1);
  ControlPayload sync;
  sync.sync();
  sync.addToSum(0x1234);  // a value read after the synchronisation, in the new context
  s.frames.channelSum(3) = 99;
  s.frames.control(sync);
  EXPECT_FALSE(s.frames.hasContext(3));
  EXPECT_EQ(s.frames.channelSum(3), 0u);
  // 0x1234 >> 6 check bits (the sync frame's header leaves 6).
  EXPECT_EQ(s.frames.frames().back().checkValue, 0x1234u & 63);
  EXPECT_EQ(s.frames.channelSum(0), 0x1234u >> 6);
  // A second synchronisation is reported with its flags A; the first was not.
  SyncSpec again;
  again.A = 6;
  ControlPayload p2;
  p2.sync(again);
  s.frames.control(p2);
  std::vector<Expected> ev = s.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().text(), "Synchronizing,6,0");
  int syncs = 0;
  for (const Expected& e : ev) syncs += e.status == kSynchronizing && e.kind == EventKind::Status;
  EXPECT_EQ(syncs, 2);  // the first synchronisation of the tape is not reported
}

TEST(TapeFramesChannel, SpoiltCheckBitReportsOnce) {
  Stream s;
  s.frames.control([] {
    ControlPayload p;
    p.sync();
    return p;
  }());
  s.frames.flipNextChannelCheckBit();
  FrameInfo bad = s.frames.channelFrame(1, setUpPayload());
  EXPECT_EQ(s.last(), (Bytes{0x08, 0x29, 0x30, 0x00}));  // the lowest of the 3 check bits
  EXPECT_TRUE(bad.checkSpoiled);
  FrameInfo next = s.frames.control(noOps(2));
  EXPECT_FALSE(next.checkSpoiled);
  std::vector<Expected> ev = s.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].text(), "Error,5,0");
  EXPECT_EQ(ev[0].channel, 1);
  EXPECT_EQ(ev[0].cause, Cause::FrameCheck);
  EXPECT_EQ(ev[1].text(), "Running,0,0");
}

TEST(TapeFramesChannel, CrcRunsOverEveryChannelFrameOnly) {
  Stream s;
  s.frames.control(noOps(3));
  s.frames.relative(2);
  s.frames.channelFrame(9, rawBits("0110"));
  s.frames.relative(7);
  s.frames.absolute(5000);
  s.frames.channelFrame(9, rawBits("1"));
  uint16_t crc = 0xFFFF;
  for (const FrameInfo& f : s.frames.frames()) {
    EXPECT_EQ(f.crcBefore, crc);
    if (f.kind == FrameKind::Channel) {
      Bytes b = s.bytesOf(f);
      crc = crc16Register(crc, b.data(), b.size());
    } else if (f.absolute) {
      crc = 0xFFFF;
    }
    EXPECT_EQ(f.crcAfter, crc);
  }
}

TEST(TapeFramesChannel, MalformedFramesEndTheRun) {
  {
    Stream s;
    ChannelFrameOptions o;
    o.allowBadId = true;
    s.frames.channelFrame(255, rawBits("1"), o);
    ASSERT_EQ(s.frames.recorded().size(), 1u);
    const Recorded& r = s.frames.recorded()[0];
    EXPECT_TRUE(r.endsRun);
    EXPECT_EQ(r.how, RunEnd::ErrorEnd);
    EXPECT_EQ(r.event.text(), "Error,13,*");
  }
  {
    Stream s;
    ChannelFrameOptions o;
    o.length = 0;
    o.allowShort = true;
    s.frames.channelFrame(2, rawBits("1", 3), o);
    EXPECT_EQ(s.last(), (Bytes{0x10, 0x00}));  // 0 0010 0000000 | 0 000, no payload
    EXPECT_EQ(s.frames.recorded().back().event.text(), "Error,15,*");
    EXPECT_FALSE(s.frames.hasContext(2));  // never decoded
  }
}

TEST(TapeFramesChannel, WriterRulesRefused) {
  Stream s;
  EXPECT_THROW(s.frames.channelFrame(255, rawBits("1")), std::invalid_argument);
  EXPECT_THROW(s.frames.channelFrame(3, noOps(1)), std::invalid_argument);        // control off 0
  EXPECT_THROW(s.frames.channelFrame(0, setUpPayload()), std::invalid_argument);  // set-up on 0
  ChannelPayload big;
  for (int i = 0; i < 8190; ++i) big.bits.put(0x55, 8);
  EXPECT_THROW(s.frames.channelFrame(4, big), std::invalid_argument);  // 8,193 bytes
  Stream k0(FrameParams{0, 0, 25, 0x20001});
  EXPECT_THROW(k0.frames.channelFrame(0, rawBits("1")), std::invalid_argument);  // 2 bytes
  ControlPayload sync;
  sync.sync();
  s.frames.control(sync);
  s.frames.channelFrame(4, setUpPayload());
  EXPECT_THROW(s.frames.channelFrame(4, setUpPayload()), std::invalid_argument);  // set up twice
  Stream old(FrameParams{3, 6, 25, 0x10009});
  EXPECT_THROW(old.frames.channelFrame(4, setUpPayload()), std::invalid_argument);  // no set-up frames
  ChannelFrameOptions flip;
  flip.flipCheckBit = true;
  Stream k1(FrameParams{2, 2, 25, 0x20001});
  EXPECT_THROW(k1.frames.channelFrame(1, rawBits("100000001"), flip), std::invalid_argument);
  EXPECT_TRUE(k1.frames.frames().empty());
  ControlPayload p;
  EXPECT_THROW(p.noOp(3), std::invalid_argument);
}

// Filler frames: exact sizes from no-op control items, whatever the gamma parameters.
TEST(TapeFramesFill, ExactSizesAndBlockBoundaries) {
  const FrameParams params[] = {{3, 6, 25, 0x20001}, {0, 0, 25, 0x20001}, {24, 24, 25, 0x20001}, {7, 5, 25, 0x20001}};
  for (const FrameParams& p : params) {
    Stream s(p);
    const uint32_t minFill = s.frames.minFillBytes();
    for (uint64_t n : {uint64_t(minFill), uint64_t(minFill + 1), uint64_t(255), uint64_t(8191), uint64_t(8192),
                       uint64_t(8193), uint64_t(8192 + minFill), uint64_t(20000)}) {
      uint64_t before = s.frames.offset();
      size_t firstFrame = s.frames.frames().size();
      s.frames.fill(n);
      EXPECT_EQ(s.frames.offset() - before, n) << p.idK << "/" << p.lenK << " fill " << n;
      for (size_t i = firstFrame; i < s.frames.frames().size(); ++i) {
        const FrameInfo& f = s.frames.frames()[i];
        EXPECT_EQ(f.channel, 0u);
        EXPECT_LE(f.length, kMaxFrameBytes);
        EXPECT_EQ(f.payloadBits % 6, 0u);
      }
    }
    s.frames.padToBlockBoundary();
    EXPECT_EQ(s.frames.offset() % kBlockPayload, 0u);
    s.frames.padToBlockBoundary();  // already there: nothing
    EXPECT_EQ(s.frames.offset() % kBlockPayload, 0u);
    EXPECT_EQ(s.blocks.pendingBytes(), 0u);
    if (minFill > 1) {
      EXPECT_THROW(s.frames.fill(minFill - 1), std::invalid_argument);
    }
  }
}
