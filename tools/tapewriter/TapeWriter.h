// The test-tape writer as tests use it: a header, then frames, then a close mode, and the intent
// that a decoder's transcript is compared to.
//
//   tapetest::MemorySink out;
//   tapetest::TapeWriter w(out, spec);          // writes the header
//   w.frames().advanceMs(25);                    // a tick frame
//   w.control(noOps);                            // a channel-0 frame
//   w.frames().endOfDay();
//   w.close();                                   // the closing short block
//   tapetest::Intent want = w.intent();
//
// Layers underneath, each usable alone: BitWriter (TapeBits.h), BlockWriter and the sinks
// (TapeBlocks.h), the header encoder (TapeHeader.h), FrameWriter (TapeFrames.h).
#pragma once

#include <cstdint>
#include <string>

#include "TapeBlocks.h"
#include "TapeControl.h"
#include "TapeFrames.h"
#include "TapeHeader.h"
#include "TapeIntent.h"

namespace tapetest {

// The intent of a frame stream written into a file of the given layout: the run's start, the
// recorded events that a decoder can reach in the file, the block check errors of whole blocks,
// and the run's end.
Intent buildIntent(const std::vector<Recorded>& recorded, const FileLayout& layout);

class TapeWriter {
 public:
  TapeWriter(ByteSink& out, const HeaderSpec& spec = {});

  FrameWriter& frames() { return frames_; }
  BlockWriter& blocks() { return blocks_; }
  const HeaderSpec& header() const { return spec_; }

  // Frames most tests need.
  void advanceMs(uint32_t ms) { frames_.advanceMs(ms); }
  void setClockMs(uint32_t ms) { frames_.setClockMs(ms); }
  void endOfDay() { frames_.endOfDay(); }
  FrameInfo control(const ControlPayload& p, const ChannelFrameOptions& o = {}) { return frames_.control(p, o); }
  FrameInfo channelFrame(uint32_t ch, const ChannelPayload& p, const ChannelFrameOptions& o = {}) {
    return frames_.channelFrame(ch, p, o);
  }
  // A control frame holding `count` no-op items.
  FrameInfo noOps(uint32_t count);
  // A control frame holding the synchronisation item (SyncSpec::tables by table number).
  FrameInfo sync(const SyncSpec& spec = {});
  // A message channel's set-up frame (SetUpSpec::tables by table number).
  FrameInfo setUpChannel(uint32_t ch, const SetUpSpec& spec = {});
  // The code-table mirror of the channel contexts (control items, set-up frames, messages).
  TapeCoder& coder() { return coder_; }
  void padToBlockBoundary() { frames_.padToBlockBoundary(); }

  // Corruptions.
  void corruptBlockCheckWord(uint32_t block, uint32_t mask = 1) { blocks_.corruptCheckWord(block, mask); }
  void flipNextTimeCheckBit() { frames_.flipNextTimeCheckBit(); }
  void flipNextChannelCheckBit() { frames_.flipNextChannelCheckBit(); }

  void close(CloseMode mode = CloseMode::ShortBlock, uint64_t truncateAt = 0) { blocks_.close(mode, truncateAt); }
  // What the decoder must report for the file as closed.
  Intent intent() const;

 private:
  HeaderSpec spec_;
  BlockWriter blocks_;
  FrameWriter frames_;
  TapeCoder coder_;
};

// A tape file name: the date's eight digits, a dot, a tag, and ".qv" with a digit
// ("20240102.TEST.qv1").
std::string tapeFileName(uint32_t tapeDate, const std::string& tag = "TEST", char digit = '1');
// The session day number named by a tape file name's leading eight digits (YYYYMMDD), or 0
// when the name does not follow the tape pattern ########.*.qv?.
uint32_t tapeDateFromFileName(const std::string& path);

}  // namespace tapetest
