// Test support: tapes of the test-tape writer as bytes, for tests that put them in files
// (drvtest::WriteFile): the sample tape and a synthetic trading session. Links qv_tapewriter.
#pragma once

#include <cstdint>
#include <vector>

#include "TapeSample.h"
#include "TapeSession.h"
#include "TapeWriter.h"

namespace tapebytes {

// The sample tape of `blocks` blocks, of tape date `day` (51501: 2024-01-02), with or without the
// end of the day.
inline std::vector<uint8_t> Sample(uint32_t blocks, uint32_t day = 51501, bool endOfDay = true) {
  tapetest::MemorySink out;
  tapetest::SampleOptions o;
  o.blocks = blocks;
  o.tapeDate = day;
  o.endOfDay = endOfDay;
  tapetest::writeSampleTape(out, o);
  return out.bytes();
}

// A synthetic trading session (seed, messages, equities) of tape date `day` (51501: 2024-01-02),
// permission set @.
inline std::vector<uint8_t> Session(uint64_t seed, uint64_t messages,
                                    uint32_t symbols = tapetest::SessionSpec{}.symbols, uint32_t day = 51501) {
  tapetest::MemorySink out;
  tapetest::HeaderSpec h;
  h.tapeDate = day;
  tapetest::TapeWriter w(out, h);
  tapetest::SessionSpec spec;
  spec.seed = seed;
  spec.messages = messages;
  spec.symbols = symbols;
  spec.record = false;
  tapetest::writeSyntheticSession(w, spec);
  w.close();
  return out.bytes();
}

}  // namespace tapebytes
