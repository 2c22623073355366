// The intent the writer records: the status and clock transcript a decoder must give for the
// tape as written, for a sound tape, every corruption, every close mode and malformed frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapeSample.h"
#include "TapeWriter.h"

using namespace tapetest;

namespace {

// Turns each expected event into its text line, keeping their order, so that whole transcripts
// compare as string vectors and gtest prints the lines that differ.
std::vector<std::string> texts(const std::vector<Expected>& ev) {
  std::vector<std::string> t;
  for (const Expected& e : ev) t.push_back(e.text());
  return t;
}

// Gives the text lines of an intent's events and nothing of its end or result, which the tests
// check separately.
std::vector<std::string> texts(const Intent& in) { return texts(in.events); }

// The sample tape's transcript, worked out from what the sample writes: the header at 09:30:00
// (hour 9 against the cleared clock: interval 4), moves of 25, 50, 150, 250, 450 and 1,000 ms,
// a minute, three times 59 s, an absolute 09:35:00, 25 ms, and the end of the day.
const std::vector<std::string> kSample = {
    "Initializing,1,0",     "Running,0,0",          "Clock,09:30:00.000,4", "TapeOpen,0,0",
    "Clock,09:30:00.025,1", "Clock,09:30:00.075,1", "Clock,09:30:00.225,1", "Clock,09:30:00.475,1",
    "Clock,09:30:00.925,1", "Clock,09:30:01.925,2", "Clock,09:31:01.925,3", "Clock,09:32:00.925,3",
    "Clock,09:32:59.925,2", "Clock,09:33:58.925,3", "Clock,09:35:00.000,3", "Clock,09:35:00.025,1",
    "Clock,24:00:00.000,4", "Complete,0,0",
};

// Takes the vector by value, so the shared kSample is never changed; only the first matching line
// goes, and a line that is absent leaves the copy as it was.
std::vector<std::string> without(std::vector<std::string> v, const std::string& line) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (*it == line) {
      v.erase(it);
      break;
    }
  return v;
}

// Puts the lines before the first occurrence of at; if at is absent, a non-fatal failure is
// recorded and the copy comes back unchanged, so the row using it fails as well.
std::vector<std::string> insertedBefore(std::vector<std::string> v, const std::string& at,
                                        std::vector<std::string> lines) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (*it == at) {
      v.insert(it, lines.begin(), lines.end());
      return v;
    }
  ADD_FAILURE() << at << " not found";
  return v;
}

}  // namespace

// The sample fits in less than one block, so every event must lie in block 0, and stream ends must
// never go back.
TEST(TapeIntentSample, SoundTape) {
  MemorySink out;
  Intent in = writeSampleTape(out);
  EXPECT_EQ(texts(in), kSample);
  EXPECT_EQ(in.end, RunEnd::Complete);
  EXPECT_EQ(in.result, 0);
  EXPECT_LT(out.size(), size_t(kBlockSize));
  uint64_t last = 0;
  for (const Expected& e : in.events) {
    EXPECT_GE(e.streamEnd, last);
    EXPECT_EQ(e.block, 0u);
    last = e.streamEnd;
  }
  // The header clock 09:30:00.000 is 9 x 3,600,000 + 30 x 60,000 = 34,200,000 ms, and the end of
  // day is 24 x 3,600,000 = 86,400,000 ms with hour 24.
  EXPECT_EQ(in.events[2].msOfDay, 34200000u);
  EXPECT_EQ(in.events[16].msOfDay, 86400000u);
  EXPECT_EQ(in.events[16].hour, 24u);
}

TEST(TapeIntentSample, Variants) {
  using C = SampleOptions::Corrupt;
  // Without the end of day and without a completed close, both the midnight clock and Complete
  // drop out.
  const std::vector<std::string> noEnd = without(without(kSample, "Clock,24:00:00.000,4"), "Complete,0,0");
  struct Row {
    const char* what;
    SampleOptions o;
    std::vector<std::string> events;
    RunEnd end;
    int32_t result;
  };
  // Starts from default options and applies one change, so each row differs from the sound tape
  // only in the fields its lambda sets.
  auto opt = [](auto change) {
    SampleOptions o;
    change(o);
    return o;
  };
  // A bad closing check word is reported as an error and recovery just before Complete; the run
  // still completes.
  const std::vector<std::string> closingError = insertedBefore(kSample, "Complete,0,0", {"Error,14,0", "Running,0,0"});
  MemorySink sound;
  // The cut rows below take their lengths from this sound tape's size, which is why their lambdas
  // capture by reference.
  writeSampleTape(sound);
  const uint64_t fullSize = sound.size();
  // A spoilt header check word ends the run at once with result -3; a spoilt channel or time check
  // bit only inserts an error and recovery before the 09:31:01.925 clock.
  const Row rows[] = {
      {"header check word",
       opt([](SampleOptions& o) { o.corrupt = C::HeaderCheck; }),
       {"Initializing,1,0", "Running,0,0", "Error,16,0"},
       RunEnd::ErrorEnd,
       -3},
      {"channel check bit", opt([](SampleOptions& o) { o.corrupt = C::FrameCheck; }),
       insertedBefore(kSample, "Clock,09:31:01.925,3", {"Error,5,0", "Running,0,0"}), RunEnd::Complete, 0},
      {"time check bit", opt([](SampleOptions& o) { o.corrupt = C::TimeCheck; }),
       insertedBefore(kSample, "Clock,09:31:01.925,3", {"Error,3,0", "Running,0,0"}), RunEnd::Complete, 0},
      {"no end of day", opt([](SampleOptions& o) { o.endOfDay = false; }), without(kSample, "Clock,24:00:00.000,4"),
       RunEnd::Complete, 0},
      {"left open", opt([](SampleOptions& o) {
         // With no end of day and the file left open, the run waits for more bytes instead of
         // completing.
         o.endOfDay = false;
         o.close = CloseMode::LeaveOpen;
       }),
       noEnd, RunEnd::Waits, 0},
      {"left open after the end of day", opt([](SampleOptions& o) { o.close = CloseMode::LeaveOpen; }), kSample,
       RunEnd::Complete, 0},
      {"aligned plus empty block", opt([](SampleOptions& o) {
         o.endOfDay = false;
         o.close = CloseMode::AlignedPlusEmptyBlock;
       }),
       without(kSample, "Clock,24:00:00.000,4"), RunEnd::Complete, 0},
      {"512 bytes",
       opt([](SampleOptions& o) {
         // A cut at 512 bytes yields no events, and the run waits for the file; one byte more, at
         // 513, is expected to give the header's four events and a plain wait.
         o.close = CloseMode::Truncate;
         o.truncateAt = 512;
       }),
       {},
       RunEnd::WaitsForFile,
       0},
      {"header only",
       opt([](SampleOptions& o) {
         o.close = CloseMode::Truncate;
         o.truncateAt = 513;
       }),
       {"Initializing,1,0", "Running,0,0", "Clock,09:30:00.000,4", "TapeOpen,0,0"},
       RunEnd::Waits,
       0},
      // The check word right after the day's last frame must close the block: a spoilt one, or
      // one cut by a byte, is reported before the run completes. Cut by more, the bytes left are
      // taken as the end of the frame, as in a block its writer left open.
      {"spoilt closing block after the end of day", opt([](SampleOptions& o) { o.corrupt = C::BlockCheck; }),
       closingError, RunEnd::Complete, 0},
      {"closing check word cut by one byte after the end of day", opt([&](SampleOptions& o) {
         o.close = CloseMode::Truncate;
         o.truncateAt = fullSize - 1;
       }),
       closingError, RunEnd::Complete, 0},
      {"closing check word cut by two bytes after the end of day", opt([&](SampleOptions& o) {
         o.close = CloseMode::Truncate;
         o.truncateAt = fullSize - 2;
       }),
       kSample, RunEnd::Complete, 0},
      {"spoilt closing block", opt([](SampleOptions& o) {
         // Without the end of day, a spoilt closing block gives neither the midnight clock nor
         // Complete, and the end is left unspecified.
         o.corrupt = C::BlockCheck;
         o.endOfDay = false;
       }),
       noEnd, RunEnd::Unspecified, 0},
  };
  // Each row writes a fresh sink; the trace names the row in any failure.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MemorySink out;
    Intent in = writeSampleTape(out, r.o);
    EXPECT_EQ(texts(in), r.events);
    EXPECT_EQ(in.end, r.end);
    EXPECT_EQ(in.result, r.result);
  }
}

// With block 1's check word spoilt, the spoilt transcript must have exactly one error and one
// recovery more than the clean one.
TEST(TapeIntentBlocks, BadBlockComesBeforeItsFrames) {
  SampleOptions o;
  o.blocks = 3;
  o.corrupt = SampleOptions::Corrupt::BlockCheck;
  o.corruptBlock = 1;
  MemorySink clean, spoilt;
  SampleOptions c = o;
  c.corrupt = SampleOptions::Corrupt::None;
  Intent a = writeSampleTape(clean, c), b = writeSampleTape(spoilt, o);
  ASSERT_EQ(b.events.size(), a.events.size() + 2);
  // k is the first clean event whose frame ends in block 1; the error for that block must come
  // just before it.
  size_t k = 0;
  while (a.events[k].block < 1) ++k;  // the first event of a frame that ends in block 1
  EXPECT_EQ(b.events[k].text(), "Error,14,1");
  EXPECT_EQ(b.events[k].cause, Cause::BlockCheck);
  EXPECT_EQ(b.events[k + 1].text(), "Running,0,0");
  // Removing the check reports must give back the clean transcript exactly.
  EXPECT_EQ(texts(b.withoutCheckReports()), texts(a));
  EXPECT_EQ(b.end, RunEnd::Complete);
  // Blocks of the events follow their frames' last bytes.
  for (const Expected& e : a.events) {
    // Events with no stream end are skipped; the others belong to the block that holds their
    // frame's last byte, hence the minus one.
    if (e.streamEnd) {
      EXPECT_EQ(e.block, (e.streamEnd - 1) / kBlockPayload);
    }
  }
}

// Cuts every 997 bytes, from 0 up to just below the full size, and checks that each gives a prefix
// of the uncut transcript.
TEST(TapeIntentBlocks, CutAnywhereGivesAPrefix) {
  SampleOptions o;
  o.blocks = 2;
  MemorySink full;
  Intent whole = writeSampleTape(full, o);
  std::vector<std::string> all = texts(whole);
  // A cut tape never completes, so Complete cannot be part of any prefix.
  all.pop_back();  // Complete
  size_t lastCount = 0;
  for (uint64_t cut = 0; cut < full.size(); cut += 997) {
    SampleOptions t = o;
    t.close = CloseMode::Truncate;
    t.truncateAt = cut;
    MemorySink out;
    Intent in = writeSampleTape(out, t);
    ASSERT_EQ(out.size(), cut);
    // Up to 512 bytes no event is expected and the run waits for the file.
    if (cut <= 512) {
      EXPECT_EQ(in.end, RunEnd::WaitsForFile);
      EXPECT_TRUE(in.events.empty());
      continue;
    }
    EXPECT_EQ(in.end, RunEnd::Waits) << cut;
    std::vector<std::string> got = texts(in);
    ASSERT_LE(got.size(), all.size());
    // The prefix may only grow as the cut moves on.
    EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + long(got.size()))) << cut;
    EXPECT_GE(got.size(), lastCount);
    lastCount = got.size();
    // Nothing of a frame beyond the bytes present, and never a check-word byte as payload.
    uint64_t present = cut / kBlockSize * kBlockPayload + std::min<uint64_t>(cut % kBlockSize, kBlockPayload);
    for (const Expected& e : in.events) EXPECT_LE(e.streamEnd, present);
  }
}

// Everything written after the end of day, even a spoilt time check bit, must leave the transcript
// and the end unchanged.
TEST(TapeIntentEnd, BytesAfterTheEndOfDayChangeNothing) {
  auto write = [](bool extra) {
    MemorySink out;
    TapeWriter w(out);
    w.sync();
    w.advanceMs(25);
    w.endOfDay();
    if (extra) {
      w.noOps(4);
      w.setUpChannel(2);
      w.setClockMs(1000);
      w.flipNextTimeCheckBit();
      w.advanceMs(50);
    }
    w.close();
    return w.intent();
  };
  Intent a = write(false), b = write(true);
  EXPECT_EQ(texts(a), texts(b));
  EXPECT_EQ(texts(a).back(), "Complete,0,0");
  EXPECT_EQ(b.end, RunEnd::Complete);
}

// Pads the payload to exactly one block, then closes either with the 4-byte empty block, which
// completes, or leaves the block open, which waits.
TEST(TapeIntentEnd, PayloadEndingOnABlockBoundary) {
  for (bool closing : {true, false}) {
    SCOPED_TRACE(closing ? "with the 4-byte closing block" : "without it");
    MemorySink out;
    TapeWriter w(out);
    w.sync();
    w.advanceMs(25);
    w.padToBlockBoundary();
    ASSERT_EQ(w.blocks().payloadWritten(), kBlockPayload);
    w.close(closing ? CloseMode::AlignedPlusEmptyBlock : CloseMode::LeaveOpen);
    EXPECT_EQ(out.size(), kBlockSize + (closing ? 4u : 0u));
    Intent in = w.intent();
    std::vector<std::string> want = {"Initializing,1,0", "Running,0,0", "Clock,09:30:00.000,4", "TapeOpen,0,0",
                                     "Clock,09:30:00.025,1"};
    if (closing) want.push_back("Complete,0,0");
    EXPECT_EQ(texts(in), want);
    EXPECT_EQ(in.end, closing ? RunEnd::Complete : RunEnd::Waits);
  }
}

// kind picks the case, and only the last lines of the transcript are compared, with the end and
// result.
TEST(TapeIntentEnd, MalformedFramesAndHeaders) {
  struct Row {
    const char* what;
    int kind;
    std::vector<std::string> tail;
    RunEnd end;
    int32_t result;
  } rows[] = {
      {"channel id 255", 0, {"TapeOpen,0,0", "Error,13,*"}, RunEnd::ErrorEnd, -3},
      {"empty channel frame", 1, {"TapeOpen,0,0", "Error,15,*"}, RunEnd::ErrorEnd, -3},
      {"raw bytes", 2, {"TapeOpen,0,0"}, RunEnd::Unspecified, 0},
      {"raw bytes with their intent", 3, {"TapeOpen,0,0", "Clock,09:30:00.025,1", "Complete,0,0"}, RunEnd::Complete, 0},
      {"header of 65,536 bytes", 4, {"Running,0,0", "Error,16,*"}, RunEnd::ErrorEnd, -3},
      {"gamma parameter 25", 5, {"Running,0,0", "Error,16,0"}, RunEnd::ErrorEnd, -3},
      {"tick of 0 ms", 6, {"Clock,09:30:00.000,4", "TapeOpen,0,0"}, RunEnd::Unspecified, 0},
      {"second synchronisation", 7, {"TapeOpen,0,0", "Synchronizing,9,0", "Complete,0,0"}, RunEnd::Complete, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MemorySink out;
    HeaderSpec h;
    // unchecked lets the header carry values the writer would otherwise refuse.
    if (r.kind == 4) {
      h.unchecked = true;
      h.sizeCode = 255;
    }
    if (r.kind == 5) {
      h.unchecked = true;
      h.channelIdK = 25;
    }
    if (r.kind == 6) {
      h.unchecked = true;
      h.tickMs = 0;
    }
    TapeWriter w(out, h);
    if (r.kind == 0 || r.kind == 1) {
      ChannelPayload p;
      p.bits.put(0xA5, 8);
      ChannelFrameOptions o;
      o.allowBadId = r.kind == 0;
      if (r.kind == 1) o.length = 0;
      w.channelFrame(r.kind == 0 ? 255 : 3, p, o);
      // The bad frame has already ended the run, so this move adds no event.
      w.advanceMs(25);  // never reached
    } else if (r.kind == 2 || r.kind == 3) {
      // 0x9F is the one-tick relative frame with all check bits 1, right for a frame that follows
      // the header; without wellFormed the raw byte carries no intent, so the transcript stops at
      // TapeOpen.
      const uint8_t tick = 0x9F;  // one tick after the header
      RawOptions o;
      if (r.kind == 3) {
        o.wellFormed = true;
        Expected c;
        c.kind = EventKind::Clock;
        c.hour = 9;
        c.minute = 30;
        c.millisecond = 25;
        c.interval = 1;
        o.events = {c};
      }
      w.frames().rawBytes(&tick, 1, o);
    } else if (r.kind == 7) {
      w.sync();
      SyncSpec s;
      s.A = 9;
      w.sync(s);
    }
    w.close();
    Intent in = w.intent();
    std::vector<std::string> got = texts(in);
    ASSERT_GE(got.size(), r.tail.size());
    // Compares the last tail.size() lines of the transcript.
    EXPECT_EQ(std::vector<std::string>(got.end() - long(r.tail.size()), got.end()), r.tail);
    EXPECT_EQ(in.end, r.end);
    EXPECT_EQ(in.result, r.result);
  }
}

// The text is one line per event, then a line for how the run ended; status codes without a name
// give "Unknown".
TEST(TapeIntentText, Lines) {
  MemorySink out;
  SampleOptions o;
  o.corrupt = SampleOptions::Corrupt::HeaderCheck;
  Intent in = writeSampleTape(out, o);
  EXPECT_EQ(in.text(), "Initializing,1,0\nRunning,0,0\nError,16,0\nend error\n");
  EXPECT_STREQ(statusName(kWaitForAccess), "Wait for YarmicAccess");
  EXPECT_STREQ(statusName(kSymbolSpin), "SymbolSpinState");
  EXPECT_STREQ(statusName(kTapeOpen), "TapeOpen");
  EXPECT_STREQ(statusName(42), "Unknown");
}
