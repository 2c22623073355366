// The option series chain report: for every series chain the decoder knows, its series in the
// order of the chain text, and for each series its expirations with the strike codes the tape
// has given each strike price, how long each code has been seen, and where two codes compete.
//
// The report keeps its own lookup tables (option symbol -> its record, series chain -> its
// block) for the time of one call; the client's QvString words are never read or changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OptDecoder.h"
#include "OptHost.h"
#include "OptText.h"
#include "YarmicAPI.h"

namespace qvopt {

constexpr uint32_t kMaxListedChains = 8192;
constexpr size_t kMaxChainExpirations = 12;
constexpr size_t kMaxChainStrikes = 52;
constexpr size_t kMaxGroupStrikes = 25;  // a group closes once more are gathered
constexpr size_t kMaxColumns = 512;      // strike columns of one group
constexpr size_t kMaxRuleWidth = 4092;
constexpr size_t kChainFlushBytes = 14336;

struct ChainStrike {
  int32_t strike = 0;
  char firstCode = 0;
  uint8_t firstAge = 0;
  uint8_t firstMatch = 0;
  char secondCode = 0;  // 0: none
  uint8_t secondMatch = 0;
  uint8_t secondAge = 0;
};

struct ChainExpiration {
  QvDate date{};
  char code = 0;                     // call letter 'A' to 'L' (put letters count 12 places earlier)
  std::vector<ChainStrike> strikes;  // at most kMaxChainStrikes
};

struct ChainSeries {
  const QvString* symbol = nullptr;  // the series root; null when no contract of it was seen
  const QvString* chain = nullptr;
  const QvString* underlying = nullptr;
  const QvString* special = nullptr;
  uint16_t exchange = 0;
  uint16_t unit = 0;
  uint8_t cycle = 0;
  uint8_t wrap = 0;
  std::vector<ChainExpiration> expirations;  // at most kMaxChainExpirations
};

// One block per series chain: a record per item of the chain text.
struct ChainBlock {
  std::vector<ChainSeries> series;
};

struct ChainReport : SlotContext {
  QvTime qvTime{};
  QvDate qvDate{};
  int32_t version = 0;
  int32_t contracts = 0;
  int32_t symbols = 0;
  bool haveHead = false;
  std::vector<std::unique_ptr<ChainBlock>> blocks;  // every block made (all freed at the end)
  std::vector<ChainBlock*> listed;                  // at most kMaxListedChains, in order of creation
  std::unordered_map<const QvString*, ChainBlock*> byChain;
  std::unordered_map<const QvString*, std::pair<ChainBlock*, size_t>> bySymbol;
  uint64_t droppedExpirations = 0;  // codes beyond 12 per record
  uint64_t droppedStrikes = 0;      // strikes beyond 52 per expiration
  YarmicGetDefinedString definedString = nullptr;
  bool failed = false;  // no memory, or a fault caught, during the spin
};

// Adds one spun contract (a message with an option header).
void CollectContract(ChainReport& r, const YarmicSystem* sys, const YarmicMessage* msg);
// AddStrikeCode: the contract's strike code into a record.
void AddStrikeCode(ChainReport& r, ChainSeries& s, const QvOptionHdr& h);
// The code text of a strike: first code and marks, then "!" and the second.
std::string StrikeCodeText(const ChainStrike& k);
// ChainStrikeText: 12500 "12.5", 12050 "12.05", 12000 "12".
std::string ChainStrikeText(int32_t strike);
// The name of an expiration cycle; the 32-bit Windows build names cycle 9 "Quarterly".
std::string CycleName(uint8_t cycle, bool quarterly);
#if defined(_WIN32) && !defined(_WIN64)
constexpr bool kQuarterlyCycle = true;
#else
constexpr bool kQuarterlyCycle = false;
#endif
// The two legends, as printed between the star lines.
std::string SeriesLegend();
std::string StrikeLegend();
// Renders the report of the listed chains (sorted first) into out.
void RenderChainReport(ChainReport& r, OutBuffer& out);

// The export: 0 without the spin or defined-string export, when the file cannot be created or
// written, or when memory runs out; else 1 (also when no chain was found: then no file).
int WriteSymbolCodeReport(Host& host, const YarmicSystem* sys, const char* fileName);

}  // namespace qvopt
