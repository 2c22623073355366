// Frame stream: bit codes, frame layouts, the clock, check bits, the carry and its errors.
#include <gtest/gtest.h>

#include <random>

#include "rdr_fixture.h"

using rdr::Bits;
using rdr::HeaderParams;
using rdr::RecordingSink;
using rdr::Stream;

namespace {

// ---------------------------------------------------------------------------------------------
// Codes and layouts, from bit strings worked out by hand.

std::vector<uint8_t> FromBits(const std::string& s) {
  Bits b;
  for (char c : s) b.bit(c == '1');
  return b.bytes();
}

TEST(FrameBits, GammaGoldens) {
  struct Case {
    const char* bits;
    unsigned k;
    uint32_t value;
  } cases[] = {{"0", 0, 0},        {"10", 0, 1},         {"1100", 0, 2},    {"1101", 0, 3},   {"111000", 0, 4},
               {"0000", 3, 0},     {"0111", 3, 7},       {"10000", 3, 8},   {"10111", 3, 15}, {"1100000", 3, 16},
               {"1101111", 3, 31}, {"111000000", 3, 32}, {"0000010", 6, 2}, {"0001", 3, 1}};
  for (const auto& c : cases) {
    auto bytes = FromBits(c.bits);
    QvBitReader r(bytes.data(), std::string(c.bits).size());
    bool tooLong = false;
    EXPECT_EQ(r.Gamma(c.k, &tooLong), c.value) << c.bits;
    EXPECT_FALSE(tooLong) << c.bits;
    EXPECT_FALSE(r.overrun) << c.bits;
    EXPECT_EQ(r.pos, std::string(c.bits).size()) << c.bits;
    // The composer writes the same bits.
    Bits w;
    w.gamma(c.value, c.k);
    EXPECT_EQ(w.bytes(), bytes) << c.bits;
  }
}

TEST(FrameBits, BoundedReads) {
  const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bool tooLong = false;
  QvBitReader r(ones, 64);
  r.Gamma(3, &tooLong);  // 29 ones would already pass 32-bit values
  EXPECT_TRUE(tooLong);
  QvBitReader cut(ones, 10);  // a run of ones that meets the limit early: cut off, not too long
  cut.Gamma(3, &tooLong);
  EXPECT_FALSE(tooLong);
  EXPECT_TRUE(cut.overrun);
  QvBitReader r2(ones, 12);
  EXPECT_EQ(r2.Read(12), 0xFFFu);
  EXPECT_EQ(r2.Read(1), 0u);
  EXPECT_TRUE(r2.overrun);
  // Largest values that still fit: G(0) of 2^31 + x takes 32 ones.
  Bits w;
  w.gamma(0xFFFFFFFFu, 0);
  auto b = w.bytes();
  QvBitReader r3(b.data(), w.size());
  EXPECT_EQ(r3.Gamma(0, &tooLong), 0xFFFFFFFFu);
  EXPECT_FALSE(tooLong);
}

TEST(FrameLayout, TimeFrameGoldens) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t kind;
    uint32_t value;
    uint32_t length;
    uint8_t checkBits;
  } cases[] = {
      {{0x9F}, 0, 1, 1, 5},  // 10 0 11111: one tick, check bits of 0xFFFF
      {{0xBF}, 0, 2, 1, 5},  // 10 1 11111
      {{0xCF}, 1, 6, 1, 2},  // 1100 11 11: 6 ticks
      {{0xE0, 0x7D, 0x1F}, 2, 1000, 3, 5},
  };
  for (const auto& c : cases) {
    QvFrameInfo info;
    ASSERT_EQ(QvFrameMeasure(c.bytes.data(), c.bytes.size(), 3, 6, &info), 1);
    EXPECT_EQ(info.isTime, 1);
    EXPECT_EQ(info.timeKind, c.kind);
    EXPECT_EQ(info.value, c.value);
    EXPECT_EQ(info.length, c.length);
    EXPECT_EQ(info.checkBits, c.checkBits);
    EXPECT_EQ(info.checkValue, (1u << c.checkBits) - 1u);
  }
  // Every range boundary round-trips through the composer with the length of its form.
  struct Range {
    bool absolute;
    uint32_t v;
    uint32_t length;
  } ranges[] = {{false, 3, 1},     {false, 6, 1},     {false, 7, 1},     {false, 10, 1},    {false, 11, 2},
                {false, 18, 2},    {false, 19, 2},    {false, 34, 2},    {false, 35, 2},    {false, 66, 2},
                {false, 67, 2},    {false, 2400, 4},  {true, 0, 3},      {true, 32767, 3},  {true, 32768, 3},
                {true, 65535, 3},  {true, 65536, 3},  {true, 131071, 3}, {true, 131072, 4}, {true, 262143, 4},
                {true, 262144, 4}, {true, 3456000, 5}};
  for (const auto& r : ranges) {
    Stream s;
    r.absolute ? s.abs(r.v) : s.rel(r.v);
    QvFrameInfo info;
    ASSERT_EQ(QvFrameMeasure(s.bytes.data(), s.bytes.size(), 3, 6, &info), 1) << r.v;
    EXPECT_EQ(info.value, r.v) << r.v;
    EXPECT_EQ(info.timeKind, r.absolute ? 2 : 1) << r.v;
    EXPECT_EQ(info.length, r.length) << r.v;
    EXPECT_EQ(s.bytes.size(), r.length) << r.v;
    // One byte short: the length is not there yet.
    EXPECT_EQ(QvFrameMeasure(s.bytes.data(), s.bytes.size() - 1, 3, 6, &info), r.length > 1 ? 0 : 0);
  }
}

TEST(FrameLayout, ChannelFrameGoldens) {
  // The set-up frame of channel 1 with ChannelIdK 3 and LengthK 6.
  const uint8_t setup[] = {0x08, 0x28, 0x30, 0x00};
  QvFrameInfo info;
  ASSERT_EQ(QvFrameMeasure(setup, 4, 3, 6, &info), 1);
  EXPECT_EQ(info.isTime, 0);
  EXPECT_EQ(info.channel, 1u);
  EXPECT_EQ(info.payload, 2u);
  EXPECT_EQ(info.header, 2u);
  EXPECT_EQ(info.length, 4u);
  EXPECT_EQ(info.fill, 1);
  EXPECT_EQ(info.checkBits, 3);
  EXPECT_EQ(QvPayloadBits(setup + 2, 2, info.fill), 16u);

  // Header length against check bits: 0 | G(3) id | G(6) n | fill | check bits to the byte end.
  struct Case {
    uint32_t idK, lenK, id, n, header, checkBits;
  } cases[] = {
      {3, 6, 1, 2, 2, 3},  // fill bit at 12: 3 check bits
      {3, 3, 0, 1, 2, 6},  // fill bit at 9: 6 check bits
      {2, 2, 1, 1, 1, 0},  // fill bit at 7: it ends the byte, no check bits
      {7, 5, 254, 100, 3, 4},
  };
  for (const auto& c : cases) {
    Bits h;
    h.bit(0);
    h.gamma(c.id, c.idK);
    h.gamma(c.n, c.lenK);
    const size_t p = h.size();
    std::vector<uint8_t> frame(64, 0);
    auto hb = h.bytes();
    std::copy(hb.begin(), hb.end(), frame.begin());
    ASSERT_EQ(QvFrameMeasure(frame.data(), frame.size(), c.idK, c.lenK, &info), 1);
    EXPECT_EQ(info.channel, c.id);
    EXPECT_EQ(info.payload, c.n);
    EXPECT_EQ(info.header, p / 8 + 1);
    EXPECT_EQ(info.checkBits, 8 * (p / 8 + 1) - p - 1);
  }
  // A header that ends exactly on a byte boundary takes one more byte: 7 check bits.
  Bits h;
  h.bit(0);
  h.gamma(1, 2);  // 001
  h.gamma(1, 3);  // 0001 -> 8 bits so far
  std::vector<uint8_t> frame = h.bytes();
  frame.resize(8, 0);
  ASSERT_EQ(QvFrameMeasure(frame.data(), frame.size(), 2, 3, &info), 1);
  EXPECT_EQ(info.header, 2u);
  EXPECT_EQ(info.checkBits, 7);

  // Payload strip: the last byte only, at most 8 bits.
  struct Strip {
    std::vector<uint8_t> payload;
    uint32_t fill, bits;
  } strips[] = {{{0xAA, 0x80}, 0, 9}, {{0xAA, 0x00}, 0, 8}, {{0xAA, 0xFF}, 1, 8},
                {{0x01}, 0, 8},       {{0xFE}, 0, 7},       {{0x7F}, 1, 1}};
  for (const auto& s : strips) EXPECT_EQ(QvPayloadBits(s.payload.data(), uint32_t(s.payload.size()), s.fill), s.bits);
}

TEST(FrameLayout, UnreadableFrames) {
  struct Case {
    const char* what;
    uint32_t idK, lenK, id, n;
    int result;
  } cases[] = {
      {"channel 255", 3, 6, 255, 1, -13}, {"channel 70000", 3, 6, 70000, 1, -13},
      {"empty payload", 3, 6, 4, 0, -15}, {"longer than the carry buffer", 3, 6, 4, 8189, -int(QvERROR_FRAME_LENGTH)},
      {"just fits", 3, 6, 4, 8188, 1},  // 4 header bytes + 8,188
  };
  for (const auto& c : cases) {
    Bits h;
    h.bit(0);
    h.gamma(c.id, c.idK);
    h.gamma(c.n, c.lenK);
    std::vector<uint8_t> frame = h.bytes();
    frame.resize(frame.size() + 16, 0);
    QvFrameInfo info;
    EXPECT_EQ(QvFrameMeasure(frame.data(), frame.size(), c.idK, c.lenK, &info), c.result) << c.what;
  }
  // Runs of ones: a code past 32-bit values, in the id, the length and the time-frame j forms.
  std::vector<uint8_t> ones(16, 0xFF);
  QvFrameInfo info;
  EXPECT_EQ(QvFrameMeasure(ones.data(), ones.size(), 3, 6, &info), -int(QvERROR_FRAME_LENGTH));
  std::vector<uint8_t> idRun(16, 0xFF);
  idRun[0] = 0x7F;
  EXPECT_EQ(QvFrameMeasure(idRun.data(), idRun.size(), 3, 6, &info), -13);
  std::vector<uint8_t> relRun(16, 0xFF);
  relRun[0] = 0xDF;  // 110111 then ones
  EXPECT_EQ(QvFrameMeasure(relRun.data(), relRun.size(), 3, 6, &info), -int(QvERROR_FRAME_LENGTH));
}

// ---------------------------------------------------------------------------------------------
// Clock

TEST(FrameClock, AdvanceAndSet) {
  struct Case {
    uint32_t start, delta;
    const char* expect;
    int32_t interval;
    bool compact;
  } cases[] = {
      {35999900, 200, "10:00:00.100", QvCLOCK_HOUR, false},
      {34200000, 150, "09:30:00.150", QvCLOCK_CLOCK, false},
      {34200900, 150, "09:30:01.050", QvCLOCK_SECOND, false},
      {34259999, 1, "09:31:00.000", QvCLOCK_MINUTE, false},
      {58979000, 1000, "16:23:00.000", QvCLOCK_MINUTE, false},
      {58979999, 1, "16:23:00.000", QvCLOCK_MINUTE, false},
      {59039999, 1, "16:24:00.000", QvCLOCK_MINUTE, true},
      {51839999, 1, "14:24:00.000", QvCLOCK_MINUTE, false},
      {86399999, 1, "00:00:00.000", QvCLOCK_HOUR, false},
      {34200000, 60000, "09:31:00.000", QvCLOCK_MINUTE, false},
      {34200500, 3600000, "10:30:00.500", QvCLOCK_HOUR, false},  // long advances carry by division
  };
  for (const auto& c : cases) {
    YarmicSystem sys{};
    sys.qvDate.DSTIndicator = 2;
    QvClockSet(&sys, c.start);
    const bool compact = QvClockAdvance(&sys, c.delta);
    char t[32];
    snprintf(t, sizeof t, "%02u:%02u:%02u.%03u", sys.qvTime.Hour, sys.qvTime.Minute, sys.qvTime.Second,
             sys.qvTime.Millisecond);
    EXPECT_STREQ(t, c.expect) << c.start << "+" << c.delta;
    EXPECT_EQ(sys.ClockUpdateInterval, c.interval) << c.start << "+" << c.delta;
    EXPECT_EQ(compact, c.compact) << c.start << "+" << c.delta;
    EXPECT_EQ(sys.qvTime.MsOfDay, c.start + c.delta);
  }
  // Setting: interval against the stored hour and minute; time zone by the day's DST state.
  struct Zone {
    uint8_t dst;
    uint32_t t;
    int8_t zone;
  } zones[] = {{1, 3600000, -4}, {2, 3600000, -5}, {3, 3600000, -5}, {3, 7200000, -4},
               {4, 3600000, -4}, {4, 7200000, -5}, {0, 7200000, -5}};
  for (const auto& z : zones) {
    YarmicSystem sys{};
    sys.qvDate.DSTIndicator = z.dst;
    QvClockSet(&sys, z.t);
    EXPECT_EQ(sys.qvTime.TimeZone, z.zone) << int(z.dst) << " " << z.t;
  }
  YarmicSystem sys{};
  QvClockSet(&sys, 34200000);
  EXPECT_EQ(sys.ClockUpdateInterval, QvCLOCK_HOUR);
  QvClockSet(&sys, 34260000);
  EXPECT_EQ(sys.ClockUpdateInterval, QvCLOCK_MINUTE);
  QvClockSet(&sys, 34261000);
  EXPECT_EQ(sys.ClockUpdateInterval, QvCLOCK_SECOND);
  // An hour change on the day daylight time begins moves the zone from -5 to -4 at 02:00.
  sys = YarmicSystem{};
  sys.qvDate.DSTIndicator = 3;
  QvClockSet(&sys, 7199000);
  EXPECT_EQ(sys.qvTime.TimeZone, -5);
  QvClockAdvance(&sys, 1000);
  EXPECT_EQ(sys.qvTime.Hour, 2);
  EXPECT_EQ(sys.qvTime.TimeZone, -4);
}

// ---------------------------------------------------------------------------------------------
// Feeding

struct Tape {
  std::vector<uint8_t> bytes;
  std::set<uint32_t> contexts;
};

// Header, a few channels with contexts, every time-frame form, a 5,000-byte frame, end of day.
Tape SampleStream(bool endOfDay = true) {
  HeaderParams hp;
  Tape t;
  t.bytes = rdr::MakeHeader(hp);
  Stream s;
  s.contexts = {1, 2};
  s.channelBytes(0, 3, 0x10);
  s.channelBytes(1, 2);
  s.tick(1);
  s.channelBytes(2, 5, 0x20);
  s.tick(2);
  s.rel(5);
  s.channelBytes(1, 5000, 0x30);
  s.rel(17);
  s.channelBytes(3, 1);
  s.rel(300);
  s.abs(1368000);  // 09:30:00
  s.channelBytes(2, 40, 0x50);
  s.abs(1368000 + 131072);
  s.channelBytes(1, 1);
  if (endOfDay) s.abs(3456000);
  t.bytes.insert(t.bytes.end(), s.bytes.begin(), s.bytes.end());
  t.contexts = s.contexts;
  return t;
}

std::vector<std::string> FeedPieces(const Tape& t, const std::vector<size_t>& cuts, uint32_t flags = 0,
                                    QvFeedResult* last = nullptr) {
  QvFrameStreamState fs;
  QvFrameStreamState_Init(&fs);
  RecordingSink sink;
  sink.contexts = t.contexts;
  sink.controlFlags = flags;
  size_t at = 0;
  QvFeedResult r = QV_FEED_OK;
  std::vector<size_t> all = cuts;
  all.push_back(t.bytes.size());
  for (size_t c : all) {
    // Each run in its own buffer, so a read past the run would be seen by the sanitizers.
    std::vector<uint8_t> run(t.bytes.begin() + long(at), t.bytes.begin() + long(c));
    r = QvFrameStream_Feed(&fs, sink, run.data(), run.size());
    at = c;
  }
  if (last) *last = r;
  sink.log.push_back("result " + std::to_string(r));
  return sink.log;
}

TEST(FrameFeed, Transcript) {
  const Tape t = SampleStream();
  QvFeedResult r;
  auto log = FeedPieces(t, {}, 0, &r);
  EXPECT_EQ(r, QV_FEED_END_OF_DAY);
  const std::vector<std::string> expect = {
      "header TEST TAPE",
      "clock 34200000 09:30:00.000 iv4",
      "open",
      "frame 0 n3 bits19",
      "frame 1 n2 bits11",
      "clock 34200025 09:30:00.025 iv1",
      "frame 2 n5 bits35",
      "clock 34200075 09:30:00.075 iv1",
      "clock 34200200 09:30:00.200 iv1",
      "frame 1 n5000 bits39995",
      "clock 34200625 09:30:00.625 iv1",
      "frame 3 n1 bits3",
      "clock 34208125 09:30:08.125 iv2",
      "clock 34200000 09:30:00.000 iv2",
      "frame 2 n40 bits315",
      "clock 37476800 10:24:36.800 iv4",
      "frame 1 n1 bits3",
      "clock 86400000 24:00:00.000 iv4",
      "endofday",
      "result 1",
  };
  EXPECT_EQ(log, expect);
}

// The strongest carry test: any split gives the same transcript.
TEST(FrameFeed, SplitInvariance) {
  const Tape t = SampleStream();
  const auto whole = FeedPieces(t, {});
  for (size_t c = 1; c < t.bytes.size(); ++c) {
    auto log = FeedPieces(t, {c});
    ASSERT_EQ(log, whole) << "split at " << c;
  }
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<size_t> cuts;
    size_t at = 0;
    for (;;) {
      at += 1 + rng() % (trial % 3 == 0 ? 7 : 700);
      if (at >= t.bytes.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(FeedPieces(t, cuts), whole) << "trial " << trial;
  }
  // Byte by byte.
  std::vector<size_t> every;
  for (size_t c = 1; c < t.bytes.size(); ++c) every.push_back(c);
  EXPECT_EQ(FeedPieces(t, every), whole);
}

// Flipping one check bit: the frame's error once, everything else as before; no error at all
// without checks. A channel frame's bytes are also under the running CRC-16, so every time frame
// up to and including the next absolute one (which restarts the CRC) reports error 3 as well:
// in the sample stream, six of them.
TEST(FrameFeed, CheckBits) {
  const Tape t = SampleStream();
  const auto clean = FeedPieces(t, {});
  const size_t frames = 512;
  // Locate frames: the first channel-1 frame (header byte with check bits) and the first tick.
  QvFrameInfo info;
  size_t at = frames;
  std::vector<std::pair<size_t, QvFrameInfo>> all;
  while (at < t.bytes.size()) {
    ASSERT_EQ(QvFrameMeasure(t.bytes.data() + at, t.bytes.size() - at, 3, 6, &info), 1);
    all.push_back({at, info});
    at += info.length;
  }
  struct Case {
    const char* what;
    bool time;
    uint32_t channel;
    std::vector<std::string> errors;
  } cases[] = {
      {"channel 1 frame", false, 1, {"error 5", "error 3", "error 3", "error 3", "error 3", "error 3", "error 3"}},
      {"tick frame", true, 0, {"error 3"}}};
  for (const auto& c : cases) {
    Tape bad = t;
    size_t where = 0;
    for (auto& [pos, fi] : all)
      if (fi.isTime == c.time && (c.time || fi.channel == c.channel) && fi.checkBits > 0) {
        where = pos + (c.time ? 0 : fi.header - 1);
        break;
      }
    ASSERT_NE(where, 0u);
    bad.bytes[where] ^= 0x01;  // the last check bit
    auto log = FeedPieces(bad, {});
    std::vector<std::string> errors, rest;
    for (auto& l : log) (l.rfind("error", 0) == 0 ? errors : rest).push_back(l);
    EXPECT_EQ(errors, c.errors) << c.what;
    EXPECT_EQ(rest, clean) << c.what;
    EXPECT_EQ(FeedPieces(bad, {}, QV_CF_EXCLUDE_CRC_CHECK), clean) << c.what;
  }
  // A flipped payload bit is caught on that frame or a later one of its channel.
  Tape bad = t;
  for (auto& [pos, fi] : all)
    if (!fi.isTime && fi.channel == 2) {
      bad.bytes[pos + fi.header] ^= 0x80;
      break;
    }
  auto log = FeedPieces(bad, {});
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](auto& l) { return l.rfind("error", 0) == 0; }), log.end());
}

TEST(FrameFeed, FramesThatLoseTheBoundaryEndTheStream) {
  struct Case {
    const char* what;
    uint32_t id, n;
    const char* error;
  } cases[] = {{"channel 255", 255, 1, "error 13"},
               {"empty frame", 4, 0, "error 15"},
               {"9,000-byte frame", 4, 9000, "error 18"}};
  for (const auto& c : cases) {
    Tape t;
    t.bytes = rdr::MakeHeader(HeaderParams{});
    Stream s;
    s.channelBytes(1, 2);
    Bits h;
    h.bit(0);
    h.gamma(c.id, 3);
    h.gamma(c.n, 6);
    s.bytes.insert(s.bytes.end(), h.bytes().begin(), h.bytes().end());
    s.bytes.resize(s.bytes.size() + 9100, 0x00);
    t.bytes.insert(t.bytes.end(), s.bytes.begin(), s.bytes.end());
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, std::vector<size_t>{520}, std::vector<size_t>{517, 5000}}) {
      QvFeedResult r;
      auto log = FeedPieces(t, cuts, 0, &r);
      EXPECT_EQ(r, QV_FEED_FATAL) << c.what;
      ASSERT_GE(log.size(), 3u);
      EXPECT_EQ(log[log.size() - 2], c.error) << c.what;
      EXPECT_EQ(std::count(log.begin(), log.end(), std::string(c.error)), 1) << c.what;
    }
  }
}

TEST(FrameFeed, HeaderErrorsAndGathering) {
  // A bad header check: its banner, error 16, nothing decoded after it.
  Tape t = SampleStream();
  t.bytes[508] ^= 0xFF;
  QvFeedResult r;
  auto log = FeedPieces(t, {}, 0, &r);
  EXPECT_EQ(r, QV_FEED_FATAL);
  EXPECT_EQ(log, (std::vector<std::string>{"badheader TEST TAPE", "error 16", "result 2"}));
  // The same gathered from small pieces.
  EXPECT_EQ(FeedPieces(t, {100, 255, 256, 300}), log);
  // A 1,024-byte header arriving in pieces of 600 bytes.
  HeaderParams hp;
  hp.sizeCode = 3;
  Tape big;
  big.bytes = rdr::MakeHeader(hp);
  Stream s;
  s.tick(1);
  big.bytes.insert(big.bytes.end(), s.bytes.begin(), s.bytes.end());
  const auto whole = FeedPieces(big, {});
  EXPECT_EQ(whole.size(), 5u);
  EXPECT_EQ(FeedPieces(big, {600}), whole);
  EXPECT_EQ(FeedPieces(big, {1, 256, 1023, 1024}), whole);
}

TEST(FrameFeed, FailedFrameSuspendsItsChannelUntilSync) {
  Tape t;
  t.bytes = rdr::MakeHeader(HeaderParams{});
  Stream s;
  s.contexts = {1};
  s.channelBytes(1, 2, 0x60);
  s.channelBytes(1, 2, 0x77);  // fails: the sink refuses payloads starting 0x77
  s.channelBytes(2, 2, 0x61);
  s.channelBytes(1, 2, 0x62);  // suspended: not decoded, its check bits not compared
  s.channelBytes(0, 2, 0xFE);  // sync
  s.channelBytes(1, 2, 0x63);
  t.bytes.insert(t.bytes.end(), s.bytes.begin(), s.bytes.end());
  QvFrameStreamState fs;
  QvFrameStreamState_Init(&fs);
  RecordingSink sink;
  sink.contexts = {1};
  sink.failOn = 0x77;
  EXPECT_EQ(QvFrameStream_Feed(&fs, sink, t.bytes.data(), t.bytes.size()), QV_FEED_OK);
  std::vector<std::string> frames;
  for (auto& l : sink.log)
    if (l.rfind("frame", 0) == 0 || l.rfind("error", 0) == 0) frames.push_back(l);
  // The channel's value sum is out of step after the failure; the sink of the next issue resets
  // it at the sync. Here the last frame's check then fails once, which is what a stale sum gives.
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0], "frame 1 n2 bits11");
  EXPECT_EQ(frames[1], "frame 1 n2 bits11");
  EXPECT_EQ(frames[2], "frame 2 n2 bits11");
  EXPECT_EQ(frames[3], "frame 0 n2 bits11");
  EXPECT_EQ(frames[4], "frame 1 n2 bits11");
  EXPECT_EQ(fs.Suspended[1], 0);
  EXPECT_EQ(fs.FrameCrc, s.crc);  // the CRC ran over every frame, skipped ones included
}

TEST(FrameFeed, BytesAfterTheEndOfDayAreIgnored) {
  Tape t = SampleStream();
  const auto clean = FeedPieces(t, {});
  Stream more;
  more.tick(1);
  more.channelBytes(1, 3);
  t.bytes.insert(t.bytes.end(), more.bytes.begin(), more.bytes.end());
  t.bytes.insert(t.bytes.end(), {0xFF, 0xFF, 0x00});
  EXPECT_EQ(FeedPieces(t, {}), clean);
  EXPECT_EQ(FeedPieces(t, {t.bytes.size() - 5}), clean);
}

}  // namespace
