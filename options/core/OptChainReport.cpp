/*
 * Builds a text report of option series chains from one spin over all option symbols. Each spin
 * message reaches ChainHandler, which passes it through a guarded call to CollectContract; that
 * groups records into ChainBlocks keyed by the series-chain string pointer and by symbol pointer,
 * and AddStrikeCode gathers each record's expirations and strikes with up to two strike codes per
 * strike. WriteSymbolCodeReport holds a SlotScope on the report only around the spin, and the
 * handler finds the report through SlotAs. After the spin, RenderChainReport sorts the listed
 * blocks and writes headers, legends and each chain through RenderChain into an OutBuffer. A
 * failure flag set during collection means no file is written.
 */
#include "OptChainReport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "OptMatrix.h"

namespace qvopt {

namespace {

// Spin identifier passed to the spin call in WriteSymbolCodeReport.
constexpr unsigned kChainSpinId = 7;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Reads the byte as signed: 7 to 127 give a blank, -1 gives '.', any other negative gives '-', and
// 0 to 6 give their digit; for example 255 reads as -1 and gives '.'.
char Mark(uint8_t v) {
  const int s = int8_t(v);
  if (s > 6) return ' ';
  if (s == -1) return '.';
  if (s < 0) return '-';
  return char('0' + s);
}

// A code and its two marks, the marks dropped from the end while blank.
std::string CodePart(char code, uint8_t age, uint8_t match) {
  std::string t{code, Mark(age), Mark(match)};
  while (t.size() > 1 && t.back() == ' ') t.pop_back();
  return t;
}

// t centred in 6 characters (the odd blank on the right); a longer text is printed whole.
std::string Centred(const std::string& t) {
  if (t.size() >= 6) return t;
  // For "12.5" (4 characters) left is 1 and right is 1, giving " 12.5 ".
  const size_t left = (6 - t.size()) / 2;
  return std::string(left, ' ') + t + std::string(6 - t.size() - left, ' ');
}

// Compares like strcmp but always as unsigned bytes, returning the difference of the first
// differing byte (or the terminator).
int CompareBytes(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    ++x;
    ++y;
  }
  return int(*x) - int(*y);
}

// Empty items are kept and an empty text gives one empty item, so "A||B" gives "A", "", "B"; the
// count always equals bars plus one, matching the item count CollectContract uses to size a block.
std::vector<std::string> SplitItems(const char* text) {
  std::vector<std::string> items;
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (*p == '|') {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  items.push_back(cur);
  return items;
}

// The name is prefixed with 'o' and padded to 21 characters so the bar lines up under the month
// columns.
void NoData(OutBuffer& out, const std::string& name) {
  out.AddPadded("o" + name, 21);
  out.Add("| No Data\r\n");
}

// The distinct strikes of records [from, ...) that form one group with `s`.
size_t Gather(ChainBlock& b, size_t from, const ChainSeries& s, std::vector<int32_t>& strikes) {
  strikes.clear();
  size_t j = from;
  // The do-while always takes the record at `from`, and the limits are tested only after a record
  // is added, so a group can exceed kMaxGroupStrikes; the caller truncates to kMaxColumns. Each
  // expiration's strikes are sorted in place as a side effect. Grouping compares the
  // special-settlement pointers, not their text.
  do {
    for (ChainExpiration& e : b.series[j].expirations) {
      std::sort(e.strikes.begin(), e.strikes.end(),
                [](const ChainStrike& x, const ChainStrike& y) { return x.strike < y.strike; });
      for (const ChainStrike& k : e.strikes) {
        // Inserting at lower_bound keeps `strikes` sorted and free of duplicates.
        auto at = std::lower_bound(strikes.begin(), strikes.end(), k.strike);
        if (at == strikes.end() || *at != k.strike) strikes.insert(at, k.strike);
      }
    }
    ++j;
  } while (j < b.series.size() && strikes.size() <= kMaxGroupStrikes && b.series[j].wrap == s.wrap &&
           b.series[j].special == s.special);
  return j;
}

// Writes one block: a Series Chain header whenever the underlying or exchange changes, cycle,
// settlement and unit lines as they change, then per record a row of month letters and one line
// per expiration with a cell for each gathered strike column.
void RenderChain(ChainReport& r, ChainBlock& b, OutBuffer& out) {
  const ChainSeries& r0 = b.series[0];
  // Record 0 names the chain; CollectContract fills its chain, underlying and exchange even when
  // no symbol maps to it.
  const std::vector<std::string> items = SplitItems(r0.chain ? r0.chain->String : "");
  size_t width = 0, groupEnd = 0;
  bool printed = false;
  const QvString* printedUnderlying = nullptr;
  uint16_t printedExchange = 0;
  uint8_t printedCycle = 0;
  std::string star, dash, columns;
  std::vector<int32_t> gathered;
  const size_t count = b.series.size();
  for (size_t i = 0; i < count; ++i) {
    ChainSeries& s = b.series[i];
    const std::string item = i < items.size() ? items[i] : std::string();
    std::string name;
    // A symbol-less record after the first gets only a No Data line; record 0 falls through so the
    // chain header is printed before its No Data.
    if (s.symbol) {
      name = s.symbol->String;
    } else if (r0.chain && i != 0) {
      NoData(out, item);
      continue;
    } else {
      name = item;
    }
    std::stable_sort(s.expirations.begin(), s.expirations.end(),
                     [](const ChainExpiration& x, const ChainExpiration& y) { return x.date.NDays < y.date.NDays; });

    // A group starts once i passes the end of the previous one, and Gather supplies the union of
    // its strikes as column headings.
    const bool newGroup = i >= groupEnd && groupEnd < count;
    if (newGroup) {
      groupEnd = Gather(b, groupEnd, s, gathered);
      if (gathered.size() > kMaxColumns) gathered.resize(kMaxColumns);
      columns.clear();
      for (int32_t k : gathered) columns += Centred(ChainStrikeText(k)) + "|";
      // 22 is the 9-character lead plus 12 month letters plus the bar; three 7-character columns
      // give 43. The width never shrinks between groups and is capped at kMaxRuleWidth.
      width = std::min(std::max(width, 22 + columns.size()), kMaxRuleWidth);
      star.assign(width, '*');
      dash.assign(width - 1, '-');
      dash += '+';
      // Groups after the first are set off by a rule starting at the column bar rather than by the
      // star line.
      if (i != 0) {
        out.AddChar(' ', 21);
        out.Add("+");
        out.Add(std::string_view(dash).substr(std::min<size_t>(22, dash.size())));
        out.Add("\r\n");
      }
    }

    if (!printed || s.underlying != printedUnderlying || s.exchange != printedExchange) {
      printed = true;
      printedUnderlying = s.underlying;
      printedExchange = s.exchange;
      const char* ex = r.definedString ? r.definedString(QvST_EXCHANGE, s.exchange) : nullptr;
      std::string exg = ex && *ex ? ex : "Exg?";
      const size_t bar = exg.find('|');
      // The exchange name is cut after its first bar, or a bar is appended, so "AB|CD" becomes
      // "AB|" and "AB" becomes "AB|".
      exg = bar == std::string::npos ? exg + "|" : exg.substr(0, bar + 1);
      out.Add("Series Chain       : ");
      out.Add(exg);
      out.Add(s.underlying ? s.underlying->String : "Symbol?");
      if (r0.chain) {
        out.Add("|");
        out.Add(r0.chain->String);
      }
      out.Add("\r\n");
    }
    if (!s.symbol) {
      NoData(out, name);
      continue;
    }
    // printedCycle starts at 0, so a cycle of 0 is never announced before some other cycle has
    // been.
    if (s.cycle != printedCycle) {
      printedCycle = s.cycle;
      out.Add("Expire Cycle       : ");
      out.Add(CycleName(s.cycle, kQuarterlyCycle));
      out.Add("\r\n");
    }
    if (newGroup) {
      if (s.special) {
        out.Add("Special Settlement : ");
        out.Add(s.special->String);
        out.Add("\r\n");
      }
      // The unit line appears only for units other than 100.
      if (s.unit != 100) out.Printf("Contract Unit      : %d\r\n", int(s.unit));
      if (i == 0) {
        out.Add(star);
        out.Add("\r\n");
      }
    }
    std::string lead = name;
    // A wrap of 2 turns "XYZ" into "XYZ #2".
    if (s.wrap) lead += " #" + std::to_string(s.wrap);
    out.AddPadded(lead, 9);
    // Twelve dashes plus the terminator; each expiration puts its month letter in place, so a
    // March expiration sets 'C' in the third position.
    char months[13] = "------------";
    for (const ChainExpiration& e : s.expirations)
      if (e.date.Month >= 1 && e.date.Month <= 12) months[e.date.Month - 1] = char('A' + e.date.Month - 1);
    out.Add(months);
    // The first row of a group carries the strike headings; later rows carry a rule under the
    // columns instead.
    if (newGroup) {
      out.Add("|");
      out.Add(columns);
    } else {
      out.Add("+");
      out.Add(std::string_view(dash).substr(std::min<size_t>(22, dash.size())));
    }
    out.Add("\r\n");
    for (const ChainExpiration& e : s.expirations) {
      // The code shown is the folded expiration letter and the letter 12 above it, so 'A' prints
      // as "A,M".
      out.Printf("     %c,%c  %02d/%02d/%d |", e.code, char(e.code + 12), int(e.date.Month), int(e.date.Day),
                 int(e.date.Year));
      for (int32_t k : gathered) {
        // A linear search per column; a strike this expiration lacks leaves a blank 6-character
        // cell.
        auto at = std::find_if(e.strikes.begin(), e.strikes.end(), [k](const ChainStrike& x) { return x.strike == k; });
        if (at == e.strikes.end())
          out.Add("      |");
        else
          out.Add(Centred(StrikeCodeText(*at)) + "|");
      }
      out.Add("\r\n");
      out.FlushAbove(kChainFlushBytes);
    }
  }
  // The closing star rule uses the width of the last group.
  out.Add(star);
  out.Add("\r\n\r\n");
}

struct CollectCall {
  ChainReport* r;
  const YarmicSystem* sys;
  const YarmicMessage* msg;
};

int CollectBody(void* p) {
  CollectCall& a = *static_cast<CollectCall*>(p);
  // Only symbol-spin messages with an option header are collected; an exception sets the failure
  // flag and returns 1.
  if (!a.msg || a.msg->MessageType != QvMSG_SYMBOLSPIN || !a.msg->coreHeader.pqvOptionHdr) return 0;
  try {
    CollectContract(*a.r, a.sys, a.msg);
  } catch (...) {
    a.r->failed = true;
    return 1;
  }
  return 0;
}

int QV_STDCALL ChainHandler(const YarmicSystem* sys, const YarmicMessage* msg) {
  ChainReport* r = SlotAs<ChainReport>(SlotKind::Chain);
  // Without a report in the slot the message is ignored.
  if (!r) return 0;
  CollectCall a{r, sys, msg};
  int result = 0;
  if (r->host->Guarded(&CollectBody, &a, &result)) return result;
  r->failed = true;  // a fault was caught: no report
  return 1;
}

}  // namespace

std::string CycleName(uint8_t cycle, bool quarterly) {
  // Cycles 0 to 8 are taken from the table, 9 is "Quarterly" only when quarterly is set, and any
  // other value prints as "IX=" plus its number.
  static const char* const kNames[] = {"MISSING", "January", "February", "March",  "Weekly1",
                                       "Weekly2", "Weekly3", "Weekly4",  "Weekly5"};
  if (cycle <= 8) return kNames[cycle];
  if (cycle == 9 && quarterly) return "Quarterly";
  return "IX=" + std::to_string(int(cycle));
}

// Finds or creates the record for the message's symbol, then overwrites its fields from the option
// header and records the strike.
void CollectContract(ChainReport& r, const YarmicSystem* sys, const YarmicMessage* msg) {
  const QvOptionHdr* h = msg->coreHeader.pqvOptionHdr;
  if (!h) return;
  const QvString* sym = msg->coreHeader.pqvStringSymbol;
  // Both counters saturate at INT32_MAX instead of wrapping.
  if (r.contracts < INT32_MAX) ++r.contracts;
  ChainSeries* rec = nullptr;
  // A symbol already seen reuses its block and index, so every contract of that symbol updates the
  // same record.
  auto known = sym ? r.bySymbol.find(sym) : r.bySymbol.end();
  if (known != r.bySymbol.end()) {
    rec = &known->second.first->series[known->second.second];
  } else {
    if (r.symbols < INT32_MAX) ++r.symbols;
    const QvString* chain = h->pqvsSeriesChain;
    size_t items = 1, index = 0;
    uint8_t wrap = 0;
    if (chain) {
      const std::string_view text(chain->String);
      items = size_t(std::count(text.begin(), text.end(), '|')) + 1;
      size_t start = 0, end = 0;
      if (sym && sym->String[0] != '\0') {
        // The pattern is the symbol without its first character; for a match, index counts the
        // bars before the item's start.
        const std::string_view pattern(sym->String + 1);
        if (FindSeriesItem(text, pattern, &start, &end)) {
          index = size_t(std::count(text.begin(), text.begin() + long(start), '|'));
          const std::string_view rest = text.substr(start + pattern.size(), end - start - pattern.size());
          const size_t hash = rest.find('#');
          // A '#' followed by one or two digits in the rest of the item sets the wrap, so "#12"
          // gives 12; a third digit is ignored.
          if (hash != std::string_view::npos && hash + 1 < rest.size() && Digit(rest[hash + 1])) {
            wrap = uint8_t(rest[hash + 1] - '0');
            if (hash + 2 < rest.size() && Digit(rest[hash + 2])) wrap = uint8_t(wrap * 10 + (rest[hash + 2] - '0'));
          }
        }
      }
    }
    ChainBlock* block = nullptr;
    if (chain) {
      // Blocks are shared by chain pointer, so symbols naming the same chain object fill the same
      // block.
      auto b = r.byChain.find(chain);
      if (b != r.byChain.end()) block = b->second;
    }
    if (!block) {
      auto owned = std::make_unique<ChainBlock>();
      owned->series.resize(items);
      block = owned.get();
      r.blocks.push_back(std::move(owned));
      if (chain) r.byChain.emplace(chain, block);
      // When the symbol is not the first item, record 0 still gets the chain, underlying and
      // exchange that RenderChain's header and the report's sort order use.
      if (index != 0) {
        ChainSeries& z = block->series[0];
        z.chain = chain;
        z.underlying = h->pqvsUnderlying;
        z.exchange = h->exgUnderlying;
      }
      // Header time, date and version come from the first message that creates a block.
      if (!r.haveHead) {
        r.haveHead = true;
        r.qvTime = sys->qvTime;
        r.qvDate = sys->qvDate;
        r.version = sys->DLLVersion;
      }
      // Blocks past kMaxListedChains are still collected but are never rendered or counted in the
      // report.
      if (r.listed.size() < kMaxListedChains) r.listed.push_back(block);
    }
    // An index beyond the block's records falls back to record 0.
    if (index >= block->series.size()) index = 0;
    rec = &block->series[index];
    rec->wrap = wrap;
    if (sym) r.bySymbol.emplace(sym, std::make_pair(block, index));
  }
  rec->symbol = sym;
  rec->chain = h->pqvsSeriesChain;
  rec->underlying = h->pqvsUnderlying;
  rec->special = h->pqvsSpecialSettle;
  rec->exchange = h->exgUnderlying;
  rec->unit = h->contractUnit;
  rec->cycle = h->expirationCycle;
  AddStrikeCode(r, *rec, *h);
}

// First characters above 'L' are folded down by 12, so 'M' and 'A' share one expiration; the
// second character is the strike code. Expirations and strikes beyond their limits are counted as
// dropped instead of stored.
void AddStrikeCode(ChainReport& r, ChainSeries& s, const QvOptionHdr& h) {
  const char* ds = h.pqvsDateAndStrike ? h.pqvsDateAndStrike->String : "";
  const char first = ds[0];
  const char second = first != '\0' ? ds[1] : '\0';
  const char code = first > 'L' ? char(first - 12) : first;
  ChainExpiration* e = nullptr;
  for (ChainExpiration& x : s.expirations)
    if (x.code == code) e = &x;
  if (!e) {
    if (s.expirations.size() >= kMaxChainExpirations) {
      ++r.droppedExpirations;
      return;
    }
    s.expirations.emplace_back();
    e = &s.expirations.back();
    e->code = code;
    e->date = h.qvExpirationDate;
  }
  // A zero strike price falls back to the estimated strike.
  const int32_t strike = h.strikePrice != 0 ? h.strikePrice : h.strikePriceEst;
  ChainStrike* k = nullptr;
  for (ChainStrike& x : e->strikes)
    if (x.strike == strike) k = &x;
  if (!k) {
    if (e->strikes.size() >= kMaxChainStrikes) {
      ++r.droppedStrikes;
      return;
    }
    ChainStrike n;
    n.strike = strike;
    n.firstCode = second;
    n.firstAge = h.oicStrikeAge;
    n.firstMatch = h.qvStrikeMatch;
    e->strikes.push_back(n);
    return;
  }
  // A repeat of the first code changes nothing; otherwise the new code becomes second unless its
  // age is nonzero and its age plus match exceeds the first's. With the first at age 1 and match 2
  // (sum 3) and a new one at age 4 and match 1 (sum 5), the new code becomes first and the old
  // moves to second; ties keep the first.
  if (k->firstCode == second) return;
  if (h.oicStrikeAge == 0 || int(k->firstAge) + k->firstMatch >= int(h.oicStrikeAge) + h.qvStrikeMatch) {
    k->secondCode = second;
    k->secondMatch = h.qvStrikeMatch;
    k->secondAge = h.oicStrikeAge;
  } else {
    k->secondCode = k->firstCode;
    k->secondMatch = k->firstMatch;
    k->secondAge = k->firstAge;
    k->firstCode = second;
    k->firstAge = h.oicStrikeAge;
    k->firstMatch = h.qvStrikeMatch;
  }
}

std::string StrikeCodeText(const ChainStrike& k) {
  std::string t = CodePart(k.firstCode, k.firstAge, k.firstMatch);
  // A second code of 0 means none, giving "A3"; with one it gives "A3!B".
  if (k.secondCode != 0) t += "!" + CodePart(k.secondCode, k.secondAge, k.secondMatch);
  return t;
}

std::string ChainStrikeText(int32_t strike) {
  // The strike is divided by 1000 with trailing zeros of the fraction dropped: 12500 gives "12.5",
  // 7000 gives "7", -500 gives "-0.5".
  const int64_t s = strike;
  const int64_t whole = s / 1000;
  int64_t frac = s % 1000;
  if (frac < 0) frac = -frac;
  // The sign is added by hand when the whole part is 0, since to_string(0) has none.
  std::string t = (s < 0 && whole == 0) ? "-" : "";
  t += std::to_string(whole);
  if (frac != 0) {
    char b[8];
    std::snprintf(b, sizeof b, "%03d", int(frac));
    std::string f = b;
    while (!f.empty() && f.back() == '0') f.pop_back();
    t += "." + f;
  }
  return t;
}

std::string SeriesLegend() {
  static const char* const kKeys[][2] = {
      {"|", "The pipe character is used to delimit/seperate each Option Series Symbol"},
      {"^", "LEAP. Always followed by a digit indicating year of LEAP. e.g. ^7 identifies a 2007 LEAP."},
      {"#",
       "Wrap Order. Always followed by a digit. #1 is the wrap with the lowest strikes, #2 has higher strikes "
       "and so on."},
      {"*",
       "Indicates the Option Series has a Special Equity Settlement (not a standard 100 shares of stock for "
       "example)."},
      {"**", "A 2nd Special Equity Settlement Option Series with different settlement terms than the first."},
      {"***", "A 3rd Special Equity Settlement Option Series with different settlement terms than the first two."},
      {"****",
       "Note: The highest number of Option Series with different settlement terms for a given equity has "
       "been 3."},
      {"", "An Additional asterisk will be added for each new Option Series with different settlement terms."},
  };
  std::string t =
      "\r\nSeries Chain Legend. The following character abbreviations are used in the Series Chain. "
      "They may be combined.\r\n\r\n";
  for (const auto& k : kKeys) t += std::string(k[0]) + "\t" + k[1] + "\r\n";
  t += "\r\n";
  return t;
}

std::string StrikeLegend() {
  static const char* const kLines[] = {
      "Strike Code Legend. Except for '!', two symbol characters following upper case Strike Code represent the",
      "approximate number of days an option contract was quoted at the given strike price, and how many days the OIC",
      "has reported the strike price for the given strike code, respectively. Could be considered an indication of",
      "how new or valid a strike code is likely to be.",
  };
  static const char* const kKeys[][2] = {
      {"!", "Seperates 2 strike codes representing the same strike price."},
      {"-", "indicates 2 or more days since reported/quoted."},
      {".", "indicates at least one day since quoted or updated."},
      {"0-6", "indicates a counts between 0 and 6 days."},
      {"' '", "(space) 7 or more days."},
  };
  std::string t;
  for (const char* l : kLines) t += std::string(l) + "\r\n";
  t += "\r\n";
  for (const auto& k : kKeys) t += std::string(k[0]) + "\t" + k[1] + "\r\n";
  t += "\r\n";
  return t;
}

void RenderChainReport(ChainReport& r, OutBuffer& out) {
  std::vector<ChainBlock*> order = r.listed;
  // An exchange of 0 becomes 0x10000 so it sorts after every 16-bit exchange; a null underlying
  // sorts before a named one, and the stable sort keeps listing order on ties.
  std::stable_sort(order.begin(), order.end(), [](const ChainBlock* a, const ChainBlock* b) {
    const ChainSeries& x = a->series[0];
    const ChainSeries& y = b->series[0];
    const uint32_t ex = x.exchange == 0 ? 0x10000u : x.exchange;
    const uint32_t ey = y.exchange == 0 ? 0x10000u : y.exchange;
    if (ex != ey) return ex < ey;
    if (!x.underlying || !y.underlying) return !x.underlying && y.underlying;
    return CompareBytes(x.underlying->String, y.underlying->String) < 0;
  });
  out.Add("*** Option Series Chain Report ***\r\n\r\n");
  AddHeadLines(out, r.qvDate, r.qvTime, r.version);
  out.Printf("# Series Chains   : %d\r\n", int(r.listed.size()));
  out.Printf("# Option Symbols  : %d\r\n", int(r.symbols));
  out.Printf("# Option Contracts: %d\r\n\r\n", int(r.contracts));
  out.Add("\r\n");
  out.AddChar('*', 120);
  out.Add(SeriesLegend());
  out.Add(StrikeLegend());
  out.AddChar('*', 120);
  out.Add("\r\n\r\n\r\n");
  for (ChainBlock* b : order) {
    RenderChain(r, *b, out);
    out.FlushAbove(kChainFlushBytes);
  }
}

// Returns 0 for missing arguments or exports, a failed collection, an output that cannot be
// created or a failed finish, and 1 without creating a file when no chains were listed.
int WriteSymbolCodeReport(Host& host, const YarmicSystem* sys, const char* fileName) {
  if (!sys || !fileName) return 0;
  const YarmicSpinSymbols spin = Export<YarmicSpinSymbols>(host, sys->Module, "sYarmicSpinSymbols");
  const YarmicGetDefinedString ds = Export<YarmicGetDefinedString>(host, sys->Module, "sYarmicGetDefinedString");
  if (!spin || !ds) return 0;
  ChainReport r;
  r.kind = SlotKind::Chain;
  r.host = &host;
  r.definedString = ds;
  {
    // The scope covers only the spin, so the handler can reach the report only while it runs.
    SlotScope scope(&r);
    spin(QvSPIN_ALL_EXGS, QvSPIN_OPTIONS, kChainSpinId, &ChainHandler, 0);
  }
  if (r.failed) return 0;
  if (r.listed.empty()) return 1;
  void* f = host.CreateOutput(fileName);
  if (!f) return 0;
  OutBuffer out(&host, f);
  RenderChainReport(r, out);
  return out.Finish() ? 1 : 0;
}

}  // namespace qvopt
