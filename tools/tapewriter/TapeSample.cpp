/*
 * Writes a fixed sample tape through TapeWriter: header, sync and channel-1 set-up, time frames
 * between no-op control frames, filler up to the requested block count, then the chosen close.
 * Each corruption switch breaks one check at a fixed point.
 */
#include "TapeSample.h"

#include <stdexcept>

namespace tapetest {

Intent writeSampleTape(ByteSink& out, const SampleOptions& o) {
  if (o.blocks == 0) throw std::invalid_argument("sample: at least one block");
  HeaderSpec spec;
  spec.banner = "QV sample tape";
  spec.tapeDate = o.tapeDate;
  spec.startMsOfDay = 34200000;  // 09:30:00.000
  spec.tickMs = 25;
  spec.channelIdK = 3;
  spec.lengthK = 6;
  if (o.corrupt == SampleOptions::Corrupt::HeaderCheck) spec.checkWordXor = 1;
  TapeWriter w(out, spec);
  FrameWriter& f = w.frames();

  w.sync();
  w.setUpChannel(1);
  f.advanceMs(25);  // tick frame, 1 tick
  f.advanceMs(50);  // tick frame, 2 ticks
  w.noOps(3);
  f.advanceMs(150);  // 1100 xx
  f.advanceMs(250);  // 11010 xx
  w.noOps(8);
  f.advanceMs(450);   // 110110 xxx
  f.advanceMs(1000);  // 110111 0 xxxx (40 ticks)
  // The flipped bit applies to the next frame written, which is the no-op frame below.
  if (o.corrupt == SampleOptions::Corrupt::FrameCheck) w.flipNextChannelCheckBit();
  w.noOps(1);
  if (o.corrupt == SampleOptions::Corrupt::TimeCheck) w.flipNextTimeCheckBit();
  // The steps before add 25+50+150+250+450+1000 = 1925 ms after 09:30.
  f.advanceMs(60000);  // one minute: 09:31:01.925
  for (int i = 0; i < 3; ++i) {
    w.noOps(2 + i);
    f.advanceMs(59000);
  }
  // The three 59 s steps end at 09:33:58.925; this sets the clock absolutely rather than by a
  // relative step.
  f.setClockMs(34200000 + 5 * 60000);  // absolute: 09:35:00.000
  w.noOps(5);
  f.advanceMs(25);

  // Make up the size: filler frames and a time frame now and then.
  while (w.blocks().currentBlock() + 1 < o.blocks) {
    f.fill(4000);
    f.advanceMs(250);
  }
  if (o.endOfDay) f.endOfDay();
  if (o.close == CloseMode::AlignedPlusEmptyBlock) f.padToBlockBoundary();
  if (o.corrupt == SampleOptions::Corrupt::BlockCheck) w.corruptBlockCheckWord(o.corruptBlock);
  w.close(o.close, o.truncateAt);
  return w.intent();
}

}  // namespace tapetest
