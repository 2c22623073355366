// A synthetic trading session for report tests: equities, an option root with contracts, market
// makers, categories (an activity category, open interest on contracts, a futures root's
// category 70) and named exchanges, with sub-second exchange times. Every message is recorded
// with the values a decoder must report for it, so a report can be checked line by line.
//
// Channel 1 carries every message. Its set-up frame asks for a time extension: milliseconds
// (kind 1) for ".qv2"-style sessions, or microseconds with one precision-time offset (kind 3)
// for ".qv3"-style sessions, where symbols beginning with 'e' carry an offset below their
// source stamp.
//
//   tapetest::MemorySink out;
//   tapetest::HeaderSpec h;
//   h.banner = tapetest::kTasBanner;                 // tape version 1.21: the newer option style
//   tapetest::TapeWriter w(out, h);
//   tapetest::TasSessionResult r = tapetest::writeTasSession(w, {.micros = true});
//   w.close();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tapetest {

class TapeWriter;

// A banner whose tape version (after its first 12 characters) is 1.21.
extern const char* const kTasBanner;

struct TasSessionSpec {
  bool micros = false;  // time extension kind 3 (else kind 1)
  uint64_t seed = 11;
  uint32_t seconds = 120;          // seconds of messages, from the header's start time
  uint32_t perSecond = 8;          // messages per second (at most 990)
  bool futures = false;            // category 70 for "rfES" first, naming "fESH4"
  std::vector<uint32_t> padAfter;  // seconds (of the day) after whose messages a block ends
};

struct TasMessage {
  uint32_t type = 0;   // QvMSG_ value: 1 exchange quote, 2 market-maker quote, 3 trade, 4 category
  std::string symbol;  // the equity, or the option root
  bool option = false;
  uint32_t contract = 0;  // option index
  uint32_t listed = 0, reporting = 0, marketMaker = 0;
  int32_t price = 0, bid = 0, ask = 0;  // price type 8
  uint32_t size = 0, bidSize = 0, askSize = 0;
  uint32_t bestBidExg = 0, bestAskExg = 0;
  uint32_t category = 0;       // category id
  uint32_t count = 0;          // category 42 and 67: field 0
  uint32_t second = 0;         // decoder clock and exchange time, seconds of the day
  uint32_t millisecond = 0;    // the exchange time's milliseconds
  bool stamps = false;         // Yarmic3Ext present
  uint64_t src = 0, ptp1 = 0;  // microsecond stamps (categories: 0)
};

struct TasContract {
  uint32_t index = 0;
  char month = 'A';         // 'A'..'L' calls, 'M'..'X' puts
  uint32_t expiration = 0;  // day number
  int32_t strike = 0;       // thousandths
};

struct TasSessionResult {
  std::vector<TasMessage> messages;
  std::vector<std::string> equities;  // listed exchange 1, symbol index = position
  std::string root = "oAAPL";         // listed exchange 4, root index 0, underlying eAAPL
  std::vector<TasContract> contracts;
  uint32_t firstSecond = 0, lastSecond = 0;
};

// Writes the session (synchronisation, definitions, messages, end of day) into w.
TasSessionResult writeTasSession(TapeWriter& w, const TasSessionSpec& spec);

}  // namespace tapetest
