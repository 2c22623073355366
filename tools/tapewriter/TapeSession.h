// A synthetic trading session that behaves like a real feed, deterministic by its seed: the
// tape of the README's main job and of the decoding benchmarks.
//
// Channel 1 carries every message. The session starts with a synchronisation, the market-maker
// names (defined-string table 1), the category definitions (42 "Activity", 2 the option root
// layout of TapeOptions.h), the channel's set-up frame and the definitions of the equities
// ("e" + letters, listed exchange 1) and of the option contracts (roots "o" + the equity's
// letters, listed exchange 4, calls and puts of two monthly expirations on strikes around the
// equity's price). The feed's encoder reviews each table's index width as it goes (widths 1 to
// 5). Then, one second of exchange time per `messagesPerSecond` messages from 09:30, activity
// uneven (symbol i is busy in proportion to 1 / (i + 10); a quarter of the messages follow up on
// the symbol of the message before):
//  - exchange quotes: each reporting exchange keeps a quote per symbol, its bid below its ask,
//    and no exchange's bid reaches another's ask; an exchange's first quote goes whole, later
//    ones carry only what changed (a side's price or size, or both prices by a step towards the
//    equity's moving fair value). The best bid and offer
//    across the exchanges is worked out after every quote (highest bid, lowest ask; the exchange
//    that holds it keeps it while its price is still the best, else the lowest exchange number
//    at that price), and the quote names the new best exchanges when they change;
//  - trades, once exchanges quote the symbol (until then a trade drawn for it is a quote): at the
//    best bid, at the best offer or between them, a few (5 in 100) just outside;
//    the first trade of a symbol carries its price type, its price, the previous close and the
//    flags that set open, high and low; later ones a price step, and the set-high or set-low flag
//    when they make a new high or low;
//  - market-maker quotes of equities (market maker m on reporting exchange 1 or 2);
//  - category 42 messages; each option root's category 2 (underlying, series, unit, cycle)
//    before the first message of its contracts;
//  - a few symbol changes: an equity takes a new name at a new symbol index and keeps its state.
// Every price has type 8 (hundredths).
//
//   tapetest::MemorySink out;
//   tapetest::TapeWriter w(out);
//   tapetest::SessionResult r = tapetest::writeSyntheticSession(w, {.messages = 100000});
//   w.close();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tapetest {

class TapeWriter;

struct SessionSpec {
  uint64_t seed = 1;
  uint32_t symbols = 50;      // equities "e" + letters on listed exchange 1, indexes 0 .. (at least 1)
  uint32_t exchanges = 4;     // reporting exchanges 1 .. n
  uint32_t marketMakers = 6;  // names in defined-string table 1, ids 1 .. n
  uint64_t messages = 10000;  // every message the decoder delivers
  // Mix in percent (the rest are exchange quotes).
  uint32_t tradePct = 20, marketMakerPct = 12, categoryPct = 8;
  uint32_t messagesPerSecond = 2000;  // exchange time advances one second per this many messages
  bool record = true;                 // fill `recorded`
  // Option roots on equities 0 .. n - 1 (default: one for every ten equities, at least one), with
  // `contractsPerRoot` contracts each; `optionPct` in 100 trades and exchange quotes are on them.
  std::optional<uint32_t> optionRoots;
  uint32_t contractsPerRoot = 8;
  uint32_t optionPct = 15;
  uint32_t symbolChanges = 2;  // spread evenly over the session
};

struct RecordedMessage {
  uint32_t type = 0;   // QvMSG_ value: 1 exchange quote, 2 market-maker quote, 3 trade,
                       // 4 category, 5 symbol change
  std::string symbol;  // the equity, or the option root
  uint32_t listed = 0;
  bool option = false;
  uint32_t contract = 0;  // options: the option index (1023: the root's category)
  uint32_t reporting = 0;
  uint32_t marketMaker = 0;
  int32_t price = 0, bid = 0, ask = 0;  // trades: price; quotes: bid and ask after the quote
  uint32_t size = 0, bidSize = 0, askSize = 0;
  uint32_t second = 0;    // exchange time in seconds of the day
  uint32_t count = 0;     // category 42: its 32-bit field
  uint32_t category = 0;  // category id

  // Quotes: the entry before the quote.
  int32_t wasBid = 0, wasAsk = 0;
  uint32_t wasBidSize = 0, wasAskSize = 0;
  // Exchange quotes: the best bid and offer after the quote and before it (0 without one).
  uint32_t bestBidExg = 0, bestAskExg = 0, prevBestBidExg = 0, prevBestAskExg = 0;
  int32_t bestBid = 0, bestAsk = 0, prevBestBid = 0, prevBestAsk = 0;
  uint32_t bestBidSize = 0, bestAskSize = 0, prevBestBidSize = 0, prevBestAskSize = 0;

  // Trades: the flags word (0x04 sets high, 0x08 sets low, 0x10 sets open) and the last-trade
  // state after the trade.
  uint32_t flagsWord = 0;
  int32_t open = 0, high = 0, low = 0, last = 0, reference = 0;
  uint64_t totalVolume = 0;
  uint32_t tickVolume = 0;

  // Symbol changes: the old name (same listed exchange).
  std::string oldSymbol;
};

struct SessionContract {
  std::string root;
  uint32_t rootIndex = 0;  // symbol index of the root on listed exchange 4
  uint32_t option = 0;     // option index
  std::string underlying;
  char month = 'A';         // 'A' to 'L' calls, 'M' to 'X' puts
  uint32_t expiration = 0;  // day number
  int32_t strike = 0;       // thousandths
};

struct SessionChange {
  std::string oldName, newName;
  uint32_t oldIndex = 0, newIndex = 0;
};

struct SessionResult {
  std::vector<RecordedMessage> recorded;
  uint64_t messages = 0;                 // messages the decoder delivers
  std::vector<std::string> symbolNames;  // the equities' names at the start (index = symbol index)
  std::vector<SessionContract> contracts;
  std::vector<SessionChange> changes;
};

// Writes the session into w (after its header; through the end of the tape day) and returns what
// it wrote.
SessionResult writeSyntheticSession(TapeWriter& w, const SessionSpec& spec);

}  // namespace tapetest
