// Symbol definitions and symbol changes for the test-tape writer: the body of a kind-3 message
// (after a header written with MessageWriter::header, kind 3), through the channel's code tables
// with the value sums the decoder keeps.
//
// Body, in order: flags f (t21: 1 name, 2 option, 4 change follows, 8 last-trade state wanted);
// the name (t22 characters and a 0, not summed); with a name, no change and a format of 0x10006
// or later the lists: options hint / 2 (t24), count and strike-code values (t25); symbols count
// and quote-slot values (t25), pair count (t25) and pairs (reporting exchange t25, book size
// t24); then w (t25) when f & 8; for options the month code (t23) and either expiration and strike
// (t23 twice, formats above 0x10014) or the strike letter code (t23). A change follows: the change
// word G(4) in plain bits (not summed), old listed exchange (t2), old symbol index (t4), old option
// index (t5), old name (t22), and for options the old month, strike letter or expiration and strike.
//
//   tapetest::MessageWriter m(w.coder(), 1);
//   m.header({.kind = 3, .listed = 1, .symbol = 5});
//   tapetest::symbolDefinition(m, {.name = "eABC"});
//   w.channelFrame(1, m.take());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TapeMessages.h"

namespace tapetest {

struct OptionCodeSpec {
  char month = 'A';         // 'A' to 'X' ('M' to 'X' puts); written as month - '@'
  char strikeLetter = 'A';  // formats up to 0x10014: written as letter - '@'
  uint32_t expiration = 0;  // day number (formats above 0x10014)
  int32_t strike = 0;       // price type 7 (formats above 0x10014)
};

struct SymbolChangeSpec {
  uint32_t word = 0;  // bit 0 keeps the state with the old symbol, bit 1 no message
  uint32_t oldListed = 0;
  uint32_t oldSymbol = 0;
  uint32_t oldOption = 0;
  std::string oldName;
  OptionCodeSpec oldCode;  // options
};

struct SymbolDefSpec {
  std::optional<std::string> name;                   // f & 1
  bool option = false;                               // f & 2
  std::optional<SymbolChangeSpec> change;            // f & 4
  uint32_t lastTrade = 0;                            // f & 8 when non-zero: w
  uint32_t hintHalf = 0;                             // options: the contract hint is twice this
  std::vector<uint32_t> values;                      // strike codes (options), quote slots (symbols)
  std::vector<std::pair<uint32_t, uint32_t>> books;  // symbols: (reporting exchange, book size)
  std::optional<uint32_t> count;                     // written instead of values.size()
  OptionCodeSpec code;                               // options
  uint32_t formatVersion = 0x20001;                  // the tape's format
};

// Writes the body of one symbol-definition message.
void symbolDefinition(MessageWriter& m, const SymbolDefSpec& d);

// A whole definition of option contract `option` of the root `symbol` named `root` on listed
// exchange `listed`: the kind-3 header, then the definition with the contract's code.
void optionContractDefinition(MessageWriter& m, uint32_t listed, uint32_t symbol, uint32_t option,
                              const std::string& root, const OptionCodeSpec& code);

}  // namespace tapetest
