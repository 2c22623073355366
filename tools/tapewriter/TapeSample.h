// The sample tape: a small valid tape for examples and smoke tests, with switches for the usual
// ways a tape goes wrong.
#pragma once

#include <cstdint>

#include "TapeWriter.h"

namespace tapetest {

struct SampleOptions {
  uint32_t tapeDate = 51501;  // 2024-01-02
  // The payload runs into this many blocks (filler frames and time frames make up the size).
  uint32_t blocks = 1;
  bool endOfDay = true;
  enum class Corrupt : uint8_t { None, BlockCheck, HeaderCheck, FrameCheck, TimeCheck };
  Corrupt corrupt = Corrupt::None;
  uint32_t corruptBlock = 0;  // for BlockCheck
  // ShortBlock: the normal end. AlignedPlusEmptyBlock: padded to a block boundary, then the
  // 4-byte closing block. LeaveOpen: no closing check word. Truncate: cut at truncateAt bytes.
  CloseMode close = CloseMode::ShortBlock;
  uint64_t truncateAt = 0;
};

// Writes the sample: the header (09:30:00, tick 25 ms), a synchronisation frame, channel 1's
// set-up frame, time frames in every relative form across a few minutes with no-op control
// frames between them, an absolute jump, optionally the end of the tape day, then the close.
// Returns the intent.
Intent writeSampleTape(ByteSink& out, const SampleOptions& options = {});

}  // namespace tapetest
