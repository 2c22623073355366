/*
 * Computes the text a decoder's option reports should hold for a recorded option session. These
 * are the expire-and-strike symbol matrix (text and CSV), the series chain report, and the
 * previous-session closing-quote matrix (text and CSV). The first two replay the log's events into
 * a Universe of equities, roots and contracts up to the requested event, keeping each equity's
 * last trade price as Words. Spin lists contracts in key order, AddMatrixContract files them by
 * chain, series, expiration and strike, and RenderMatrix prints them with a per-row cell callback.
 * The closing matrix uses its own replay, RunClosing, from the tape's start. Every case outside
 * the model throws std::logic_error through NotModelled.
 */
#include "TapeOptionReports.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "TapeBits.h"

namespace tapetest {

namespace {

using Key2 = std::pair<uint32_t, uint32_t>;                    // listed exchange, index
using ContractKey = std::tuple<uint32_t, uint32_t, uint32_t>;  // listed exchange, root, option index

// At format versions up to this value, a contract's code prints its strike letter after the month
// letter; later versions print a space instead.
constexpr uint32_t kOldOptionFormat = 0x10014;  // up to here contracts carry strike letters
constexpr const char* kCrlf = "\r\n";

// Each unmodelled situation stops the expectation outright instead of producing a guessed report.
[[noreturn]] void NotModelled(const std::string& what) {
  throw std::logic_error("option report expectations: not modelled: " + what);
}

// Formats into a 512-byte buffer, so the result is cut at 511 characters.
std::string Format(const char* fmt, ...) {
  char b[512];
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(b, sizeof b, fmt, a);
  va_end(a);
  return b;
}

// Pads on the right only; longer text is returned unchanged.
std::string PadRight(std::string t, size_t width) {
  if (t.size() < width) t.append(width - t.size(), ' ');
  return t;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }

// ---------------------------------------------------------------------------------------------
// Prices

// A price and its type, as a symbol's client words hold them.
struct Words {
  int32_t price = 0;
  uint32_t type = 0;
};

// The decoder's text of a price (sYarmicPriceFormat without width or thousands marks): type 0
// reads as 10; decimal types below 10 print exactly 10 - type decimals, types 10 to 19 a whole
// number.
std::string PriceText(int64_t price, uint32_t type) {
  if (type == 0) type = 10;
  if (type >= 20) NotModelled("a power-of-two price type");
  // Whole-number types multiply once per step above 10: price 12 in type 12 prints "1200".
  if (type >= 10) {
    for (uint32_t t = 10; t < type; ++t) price *= 10;
    return std::to_string(price);
  }
  // Decimal types print 10 - type decimals. For example, price 12345 in type 8 prints "123.45",
  // and -5 in type 8 prints "-0.05", since the sign is applied to the magnitude.
  const int decimals = int(10 - type);
  int64_t unit = 1;
  for (int i = 0; i < decimals; ++i) unit *= 10;
  const int64_t m = price < 0 ? -price : price;
  return std::string(price < 0 ? "-" : "") + std::to_string(m / unit) + "." +
         Format("%0*lld", decimals, static_cast<long long>(m % unit));
}

// ---------------------------------------------------------------------------------------------
// The decoder's symbols as the events up to some point leave them

struct Root {
  std::string name;
  bool described = false;                // a category 2 came
  std::string underlying;                // "" none
  std::optional<Key2> underlyingEquity;  // the equity whose string is the underlying (else an atom)
  uint32_t exchange = 0;
  std::string chain;
  std::string settle;  // "" standard settlement
  uint32_t unit = 0;
  uint32_t cycle = 0;
};

struct Contract {
  OptionContract c;
  // A contract without age or match counts them as 0.
  uint32_t age = 0, match = 0;
};

struct Universe {
  uint32_t formatVersion = 0;
  std::map<Key2, std::string> equities;
  std::map<Key2, Root> roots;
  // The map's (listed, root, option) order is the order in which a spin delivers contracts.
  std::map<ContractKey, Contract> contracts;  // in the order of a spin

  void apply(const OptionEvent& e);
  // Linear search that returns the first key, in map order, on that exchange with that name.
  std::optional<Key2> equityNamed(uint32_t listed, const std::string& name) const {
    for (const auto& [k, n] : equities)
      if (k.first == listed && n == name) return k;
    return std::nullopt;
  }
};

void Universe::apply(const OptionEvent& e) {
  using K = OptionEvent::Kind;
  switch (e.kind) {
    case K::Equity: {
      // A repeated definition with the same name is accepted without change.
      auto [it, fresh] = equities.emplace(Key2{e.listed, e.index}, e.name);
      if (!fresh && it->second != e.name) NotModelled("an equity renamed by a second definition");
      break;
    }
    case K::Contract: {
      // The first contract of a root creates the root, and the contract's event supplies its name.
      Root& r = roots[{e.root.listed, e.root.index}];
      if (!r.name.empty() && r.name != e.root.name) NotModelled("a root renamed by a later definition");
      r.name = e.root.name;
      const ContractKey k{e.root.listed, e.root.index, e.contract.option};
      // The count is checked before operator[], which would otherwise create the contract.
      if (contracts.count(k)) NotModelled("a contract defined twice at one index");
      Contract& c = contracts[k];
      c.c = e.contract;
      c.age = e.contract.age.value_or(0);
      c.match = e.contract.match.value_or(0);
      break;
    }
    case K::RootCategory: {
      auto it = roots.find({e.root.listed, e.root.index});
      // Category 2 can only describe a root that a contract already created.
      if (it == roots.end()) NotModelled("category 2 of a root that has no contract");
      Root& r = it->second;
      const OptionRoot& d = e.root;
      // Only the fields the message carries change the root.
      r.described = true;
      // Exchange 0 keeps the previous exchange. The underlying is then looked up on the exchange
      // as updated here.
      if (d.underlyingExchange != 0) r.exchange = d.underlyingExchange;
      if (!d.underlying.empty()) {
        r.underlying = d.underlying;
        r.underlyingEquity = equityNamed(r.exchange, d.underlying);
      }
      if (d.chain.empty()) NotModelled("an empty series chain");
      r.chain = d.chain;
      if (!d.settle.empty()) r.settle = d.settle;
      // A unit of 0 reads as 100; the cycle is always overwritten, even with 0.
      r.unit = d.unit != 0 ? d.unit : 100;
      r.cycle = d.cycle;
      break;
    }
    // NotModelled never returns, so this case needs no break.
    case K::SymbolCounts:
      NotModelled("symbol-count items");
    default:
      break;
  }
}

// One contract as a spin delivers it (its option header refreshed from the root and itself).
struct Spun {
  ContractKey key;
  const Root* root = nullptr;
  const Contract* contract = nullptr;
  std::string code;  // the date-and-strike string
  bool put = false;

  // A strike of 0 falls back to the contract's estimate.
  int32_t strike() const { return contract->c.strike != 0 ? contract->c.strike : contract->c.estimate; }
};

// With an exchange, only contracts listed on it are spun. roots.at finds every root, because apply
// creates one with each contract.
std::vector<Spun> Spin(const Universe& u, std::optional<uint32_t> exchange) {
  std::vector<Spun> out;
  for (const auto& [k, c] : u.contracts) {
    if (exchange && std::get<0>(k) != *exchange) continue;
    Spun s;
    s.key = k;
    s.root = &u.roots.at({std::get<0>(k), std::get<1>(k)});
    s.contract = &c;
    // The code is two characters: the month letter, then the strike letter or a space.
    s.code = {c.c.month, u.formatVersion <= kOldOptionFormat ? c.c.strikeLetter : ' '};
    // Month letters after 'L' mark puts.
    s.put = c.c.month > 'L';
    out.push_back(s);
  }
  return out;
}

struct Ymd {
  int year = 0;
  unsigned month = 0, day = 0;
  bool operator<(const Ymd& o) const { return std::tie(year, month, day) < std::tie(o.year, o.month, o.day); }
  bool operator==(const Ymd& o) const = default;
};
Ymd DateOf(uint32_t dayNum) {
  Ymd d;
  dateOfDay(dayNum, d.year, d.month, d.day);
  return d;
}

// ---------------------------------------------------------------------------------------------
// The symbol matrix

struct MatrixSide {
  std::string code;
  ContractKey key;
};
struct MatrixStrike {
  int32_t strike = 0;
  std::string symbol;
  std::optional<MatrixSide> call, put;
};
struct MatrixExpiration {
  Ymd date;
  std::vector<MatrixStrike> strikes;
};
struct MatrixSeries {
  std::string settle;
  uint32_t unit = 0;
  std::vector<MatrixExpiration> expirations;
};
struct MatrixChain {
  std::string chain;
  std::string underlying;
  std::optional<Key2> underlyingEquity;
  uint32_t exchange = 0;
  std::vector<MatrixSeries> series;
};
struct Matrix {
  uint32_t timeMs = 0;
  // `added` counts contracts taken into the matrix. `open` is reset to it on each add, and
  // RunClosing lowers it once per contract's first closing quote.
  int added = 0;
  int open = 0;
  std::vector<MatrixChain> chains;
};

// The item of the chain text that a series root names: a hit of the pattern that starts an item
// and is not followed by an upper-case letter.
std::optional<std::string> FindSeriesItem(const std::string& chain, const std::string& pattern) {
  size_t from = 0;
  while (true) {
    const size_t hit = chain.find(pattern, from);
    if (hit == std::string::npos) return std::nullopt;
    const bool starts = hit == 0 || chain[hit - 1] == '|';
    const size_t after = hit + pattern.size();
    const bool longer = after < chain.size() && Upper(chain[after]);
    const size_t end = std::min(chain.find('|', hit), chain.size());
    if (starts && !longer) return chain.substr(hit, end - hit);
    if (starts) {
      // A longer hit in the last item leaves nothing more to search.
      if (end == chain.size()) return std::nullopt;
      from = end + 1;
    } else {
      // A hit inside an item is skipped by moving one character on.
      from = hit + 1;
    }
  }
}

void AddMatrixContract(Matrix& m, const Spun& s, uint32_t clockMs) {
  const Root& r = *s.root;
  // Roots without category 2 are neither counted nor filed.
  if (!r.described) return;  // no series chain
  ++m.added;
  m.timeMs = clockMs;
  m.open = m.added;
  // Searches from the newest chain back; chains keep the order of their first contract.
  auto chain =
      std::find_if(m.chains.rbegin(), m.chains.rend(), [&](const MatrixChain& c) { return c.chain == r.chain; });
  MatrixChain* c = nullptr;
  if (chain == m.chains.rend()) {
    c = &m.chains.emplace_back();
    c->chain = r.chain;
    c->underlying = r.underlying;
    c->underlyingEquity = r.underlyingEquity;
    c->exchange = r.exchange;
  } else {
    c = &*chain;
  }
  // The chain already exists at this point, so a rejected name still adds a chain to the count,
  // just with no series.
  if (r.name.size() < 2 || r.name.size() > 1023) return;
  const std::optional<std::string> item = FindSeriesItem(r.chain, r.name.substr(1));
  if (!item) return;
  // The series index is the item's number of '*': "AB" is 0 and "AB**" is 2. resize may add empty
  // series, which RenderMatrix skips.
  const size_t index = size_t(std::count(item->begin(), item->end(), '*'));
  if (index >= c->series.size()) c->series.resize(index + 1);
  MatrixSeries& series = c->series[index];
  // Each contract overwrites settle and unit with its own root's values.
  series.settle = r.settle;
  series.unit = r.unit;
  const Ymd date = DateOf(s.contract->c.expiration);
  auto e = std::find_if(series.expirations.rbegin(), series.expirations.rend(),
                        [&](const MatrixExpiration& x) { return x.date == date; });
  MatrixExpiration& exp =
      e != series.expirations.rend() ? *e : series.expirations.emplace_back(MatrixExpiration{date, {}});
  const int32_t strike = s.strike();
  auto k =
      std::find_if(exp.strikes.rbegin(), exp.strikes.rend(), [&](const MatrixStrike& x) { return x.strike == strike; });
  MatrixStrike& st = k != exp.strikes.rend() ? *k : exp.strikes.emplace_back(MatrixStrike{strike, "", {}, {}});
  // A later contract on the same strike and side replaces the earlier side.
  st.symbol = r.name;
  (s.put ? st.put : st.call) = MatrixSide{s.code, s.key};
}

// Sorts expirations by date and strikes by value; chains and series keep their order.
void SortMatrix(Matrix& m) {
  for (MatrixChain& c : m.chains)
    for (MatrixSeries& s : c.series) {
      std::sort(s.expirations.begin(), s.expirations.end(),
                [](const MatrixExpiration& a, const MatrixExpiration& b) { return a.date < b.date; });
      for (MatrixExpiration& e : s.expirations)
        std::sort(e.strikes.begin(), e.strikes.end(),
                  [](const MatrixStrike& a, const MatrixStrike& b) { return a.strike < b.strike; });
    }
}

// The fewest decimals (0 to 3) that show every strike of an expiration, and the divisor of the
// thousandths that goes with them.
int StrikeDecimals(const MatrixExpiration& e, int32_t& divisor) {
  divisor = 1000;
  int decimals = 0;
  for (const MatrixStrike& s : e.strikes)
    while (decimals < 3 && s.strike % divisor != 0) {
      divisor /= 10;
      ++decimals;
    }
  return decimals;
}

std::string MatrixStrikeText(int32_t strike, int32_t divisor, int decimals, bool csv) {
  if (strike < 0) NotModelled("a negative strike");
  const int32_t whole = strike / 1000;
  std::string t = std::to_string(whole);
  // The text form right-aligns the whole part to three columns: 5 prints "  5".
  if (!csv) t = std::string(whole < 10 ? 2 : whole < 100 ? 1 : 0, ' ') + t;
  // Decimals appear only on strikes with a fraction: with divisor 100, 27500 prints "27.5" and
  // 25000 prints "25".
  if (decimals != 0 && strike % 1000 != 0) t += Format(".%0*d", decimals, (strike % 1000) / divisor);
  return t;
}

// Everything the matrix writers read besides the matrix: the decoder's defined strings and the
// symbols' client words.
struct Reader {
  const OptionSessionLog* log = nullptr;
  const Universe* u = nullptr;
  const std::map<Key2, Words>* words = nullptr;

  // Returns the first string defined for the id, or "" when none is defined.
  std::string exchangeString(uint32_t id) const {
    for (const auto& [k, t] : log->exchanges)
      if (k == id) return t;
    return "";
  }
  // No equity, or no words for it, gives price 0 and type 0, which PriceText prints as "0".
  Words wordsOf(const std::optional<Key2>& equity) const {
    if (!equity) return {};
    auto it = words->find(*equity);
    return it == words->end() ? Words{} : it->second;
  }
};

// Exact typed arithmetic of the settlement value: a running value takes the type of the first
// term added to it while it is 0; otherwise the coarser of two types is moved to the finer one.
struct TypedSum {
  int64_t value = 0;
  uint32_t type = 0;
  // Types 0 and 20 and above are accepted only for zero terms, which then count as type 10.
  void add(int64_t v, uint32_t t) {
    if (t == 0 || t >= 20) {
      if (v != 0) NotModelled("a settlement term of price type " + std::to_string(t));
      t = 10;
    }
    // While the running value is 0, the term replaces it along with its type.
    if (value == 0) {
      value = v;
      type = t;
      return;
    }
    // The lower type number is the finer one. For example, add(500, 8) then add(3, 10) scales the
    // 3 to 300 and gives 800 in type 8.
    while (type > t) {
      value *= 10;
      --type;
    }
    while (t > type) {
      v *= 10;
      --t;
    }
    value += v;
  }
};

// Digits, then optionally "." and more digits; at most nine digits count.
size_t ParseAmount(const std::string& t, size_t i, int64_t& value, int& decimals) {
  value = 0;
  decimals = 0;
  int digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (t[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (!Digit(t[i])) break;
    if (digits++ >= 9) continue;
    value = value * 10 + (t[i] - '0');
    if (point) ++decimals;
  }
  return i;
}

// Reads the special settlement text as '+'-separated terms: a "$" cash amount, a skipped "$(tbd)",
// or a symbol before '*' followed by a share count. Each term is added to a TypedSum.
std::string SettlementValue(const Reader& rd, const MatrixChain& c, const MatrixSeries& s) {
  const Words under = rd.wordsOf(c.underlyingEquity);
  const std::string& t = s.settle;
  TypedSum sum;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '+') {
      ++i;
      continue;
    }
    if (t[i] == '$') {
      if (i + 1 < t.size() && (Digit(t[i + 1]) || t[i + 1] == '.')) {
        int64_t v = 0;
        int decimals = 0;
        i = ParseAmount(t, i + 1, v, decimals);
        // For example, "$12.50" gives 1250 with 2 decimals, so it is added in type 8.
        sum.add(v, uint32_t(10 - decimals));
        continue;
      }
      std::string tbd = t.substr(i + 1, 5);
      std::transform(tbd.begin(), tbd.end(), tbd.begin(), [](char ch) { return char(std::tolower(ch)); });
      // "(tbd)" is matched without case and skipped with its '$'; any other '$' skips just itself.
      i += tbd == "(tbd)" ? 6 : 1;
      continue;
    }
    // A token starting with an upper-case letter is prefixed with "e" before it is compared with
    // the underlying and the equity names.
    std::string token = Upper(t[i]) ? "e" : "";
    size_t j = i;
    while (j < t.size() && t[j] != '*') token += t[j++];
    if (token.size() > 16) NotModelled("a settlement symbol longer than 16 characters");
    // A token with no '*' after it ends the parse.
    if (j >= t.size()) break;
    while (j < t.size() && !Digit(t[j])) ++j;
    int64_t shares = 0;
    for (int digits = 0; j < t.size() && Digit(t[j]); ++j)
      if (digits++ < 9) shares = shares * 10 + (t[j] - '0');
    // The chain's underlying is priced from the reader's words. Any other token takes the first
    // equity of that name in map order, and a price of 0 adds nothing.
    if (!c.underlying.empty() && token == c.underlying) {
      sum.add(int64_t(under.price) * shares, under.type);
    } else {
      for (const auto& [k, name] : rd.u->equities) {
        if (name != token) continue;
        const Words w = rd.wordsOf(k);
        if (w.price != 0) sum.add(int64_t(w.price) * shares, w.type);
        break;
      }
    }
    i = j;
  }
  // Brings the sum to type 8 or finer before dividing by the unit; the integer division truncates.
  // For example, 5 in type 10 becomes 500 in type 8, and dividing by 100 gives 5, which prints
  // "0.05".
  while (sum.type > 8) {
    sum.value *= 10;
    --sum.type;
  }
  sum.value /= int64_t(s.unit != 0 ? s.unit : 100);
  return PriceText(sum.value, sum.type);
}

std::string HeadLines(uint32_t tapeDate, uint32_t ms, uint32_t version) {
  const Ymd d = DateOf(tapeDate);
  return Format("TapeDate          : %d.%02u.%02u\r\n", d.year, d.month, d.day) +
         Format("TapeTime          : %02u.%02u.%02u.%03u\r\n", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000) +
         Format("YarmicAPI Version : %u.%u.%u\r\n", version >> 24, version >> 16 & 0xFF, version & 0xFFFF);
}

// The cells a strike row gets after its strike (the closing quotes).
using Cells = std::function<std::string(const MatrixStrike&, bool csv)>;

struct MatrixForm {
  bool csv = false;
  std::string title;
  std::string header;
  Cells cells;
};

// Sorts m in place before printing. The CSV form has only the header line; the text form adds the
// title, head lines, counts and a star-boxed header.
std::string RenderMatrix(Matrix& m, const Reader& rd, const MatrixForm& f, uint32_t version) {
  SortMatrix(m);
  std::string out;
  if (f.csv) {
    out += f.header + kCrlf;
  } else {
    out += f.title + kCrlf + kCrlf;
    out += HeadLines(rd.log->tapeDate, m.timeMs, version);
    out += Format("# Series Chains   : %d\r\n", int(m.chains.size()));
    out += Format("# Option Contracts: %d\r\n\r\n", m.added);
    // The star rule is six longer than the header, so "*  header  *" lines up with it.
    const std::string stars(f.header.size() + 6, '*');
    out += stars + kCrlf + "*  " + f.header + "  *" + kCrlf + stars + kCrlf + kCrlf;
  }
  for (const MatrixChain& c : m.chains) {
    // The text form keeps the exchange string through its first '|' and the CSV form drops the
    // '|'. A string without '|' is used whole.
    std::string exchange = rd.exchangeString(c.exchange);
    const size_t bar = exchange.find('|');
    std::optional<std::string> price;
    // The underlying price is printed only when both exchange and underlying are known; an equity
    // without words prints "0".
    if (c.exchange != 0 && !c.underlying.empty()) {
      const Words w = rd.wordsOf(c.underlyingEquity);
      price = PriceText(w.price, w.type);
    }
    if (!f.csv) {
      out += "+" + std::string(82, '-') + "+" + kCrlf;
      if (c.exchange == 0)
        out += "exg?|symb?";
      else
        out += (bar == std::string::npos ? exchange + "|" : exchange.substr(0, bar + 1)) +
               (c.underlying.empty() ? "symb?" : c.underlying);
      out += "|" + c.chain + kCrlf;
    }
    // A chain with exchange 0 gets three empty CSV cells in place of exchange, underlying and
    // price.
    std::string tail = ",,,";
    if (c.exchange != 0)
      tail = (bar == std::string::npos ? exchange : exchange.substr(0, bar)) + "," + c.underlying + "," +
             price.value_or("") + ",";
    for (const MatrixSeries& s : c.series) {
      // Skips the empty series that AddMatrixContract's resize created.
      if (s.expirations.empty()) continue;
      const std::string value = s.settle.empty() ? "" : SettlementValue(rd, c, s);
      std::string settlement = s.settle.empty() ? "Standard Settlement: " : "Special Settlement: ";
      settlement += c.underlying;
      if (price && !price->empty()) settlement += " (" + *price + ")";
      if (!s.settle.empty()) settlement += ":  " + s.settle + " (~" + value + ")";
      for (const MatrixExpiration& e : s.expirations) {
        if (!f.csv) out += Format("%02u/%02u/%d ", e.date.month, e.date.day, e.date.year) + settlement + kCrlf;
        int32_t divisor = 1000;
        const int decimals = StrikeDecimals(e, divisor);
        for (const MatrixStrike& k : e.strikes) {
          const std::string series = k.symbol.substr(1);
          const std::string strike = MatrixStrikeText(k.strike, divisor, decimals, f.csv);
          if (f.csv) {
            // Each CSV row is: series, call code, put code, YYYYMMDD date, strike, the form's
            // cells, the underlying tail, then the settlement text and value for special
            // settlements.
            out += series + "," + (k.call ? k.call->code : "") + "," + (k.put ? k.put->code : "") + "," +
                   Format("%d%02u%02u,", e.date.year, e.date.month, e.date.day) + strike + ",";
            if (f.cells) out += f.cells(k, true);
            out += tail;
            if (!s.settle.empty()) out += s.settle + "," + value;
          } else {
            out += PadRight(series, 3) + "|" + (k.call ? k.call->code : "??") + "|" + (k.put ? k.put->code : "??") +
                   "|" + PadRight(strike, 7);
            if (f.cells) out += f.cells(k, false);
          }
          out += kCrlf;
        }
      }
      if (!f.csv) out += kCrlf;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The option series chain report

struct ChainStrike {
  int32_t strike = 0;
  char first = 0;
  uint8_t firstAge = 0, firstMatch = 0;
  char second = 0;
  uint8_t secondAge = 0, secondMatch = 0;
};
struct ChainExpiration {
  uint32_t date = 0;
  char code = 0;
  std::vector<ChainStrike> strikes;
};
struct ChainSeries {
  std::optional<Key2> symbol;
  std::string name;
  std::string chain, underlying, settle;
  bool hasChain = false;
  uint32_t exchange = 0, unit = 0, cycle = 0, wrap = 0;
  std::vector<ChainExpiration> expirations;
};
using ChainBlock = std::vector<ChainSeries>;

// Reads the low byte as signed: 0 to 6 print as the digit, -1 prints as '.', other negatives print
// as '-', and 7 or more print as a space. For example, 0xFE prints '-'.
char Mark(uint32_t v) {
  const int s = int8_t(uint8_t(v));
  if (s > 6) return ' ';
  if (s == -1) return '.';
  if (s < 0) return '-';
  return char('0' + s);
}

// Trailing spaces are trimmed, but the code letter stays: 'C' with age 9 and match 9 gives "C".
std::string CodeText(char code, uint32_t age, uint32_t match) {
  std::string t{code, Mark(age), Mark(match)};
  while (t.size() > 1 && t.back() == ' ') t.pop_back();
  return t;
}

// Centres in six columns, with any odd space on the right: "abc" gets one space on the left and
// two on the right.
std::string Centred(const std::string& t) {
  if (t.size() >= 6) return t;
  const size_t left = (6 - t.size()) / 2;
  return std::string(left, ' ') + t + std::string(6 - t.size() - left, ' ');
}

// Trailing zeros of the thousandths are dropped: 27500 prints "27.5" and 27250 prints "27.25".
std::string ChainStrikeText(int32_t strike) {
  if (strike < 0) NotModelled("a negative strike");
  std::string t = std::to_string(strike / 1000);
  if (strike % 1000 != 0) {
    std::string f = Format("%03d", strike % 1000);
    while (f.back() == '0') f.pop_back();
    t += "." + f;
  }
  return t;
}

void AddStrikeCode(ChainSeries& s, const Spun& c) {
  const char first = c.code[0];
  // Put month letters are moved 12 back, so a month's calls and puts share one expiration. Its
  // date comes from the first contract filed under that code.
  const char code = first > 'L' ? char(first - 12) : first;
  auto e = std::find_if(s.expirations.begin(), s.expirations.end(),
                        [&](const ChainExpiration& x) { return x.code == code; });
  if (e == s.expirations.end()) {
    if (s.expirations.size() >= 12) NotModelled("a thirteenth expiration code");
    e = s.expirations.insert(s.expirations.end(), ChainExpiration{c.contract->c.expiration, code, {}});
  }
  const int32_t strike = c.strike();
  const char letter = c.code[1];
  const uint8_t age = uint8_t(c.contract->age), match = uint8_t(c.contract->match);
  auto k = std::find_if(e->strikes.begin(), e->strikes.end(), [&](const ChainStrike& x) { return x.strike == strike; });
  if (k == e->strikes.end()) {
    if (e->strikes.size() >= 52) NotModelled("a fifty-third strike");
    e->strikes.push_back({strike, letter, age, match, 0, 0, 0});
    return;
  }
  // The same letter on the same strike again changes nothing.
  if (k->first == letter) return;
  // The new letter goes second when its age is 0, or when the existing first has an age plus match
  // at least as large. Otherwise it takes first place and the old first moves to second. For
  // example, first 2+1 against new 5+0 puts the new one first. Any earlier second is overwritten.
  if (age == 0 || int(k->firstAge) + k->firstMatch >= int(age) + match) {
    k->second = letter;
    k->secondAge = age;
    k->secondMatch = match;
  } else {
    k->second = k->first;
    k->secondAge = k->firstAge;
    k->secondMatch = k->firstMatch;
    k->first = letter;
    k->firstAge = age;
    k->firstMatch = match;
  }
}

// Splits on '|' and always gives at least one item: "" gives one empty item, and "A||B" gives
// three.
std::vector<std::string> Items(const std::string& chain) {
  std::vector<std::string> items(1);
  for (char ch : chain) {
    if (ch == '|')
      items.emplace_back();
    else
      items.back() += ch;
  }
  return items;
}

std::string CycleName(uint32_t cycle) {
  static const char* const kNames[] = {"MISSING", "January", "February", "March",  "Weekly1",
                                       "Weekly2", "Weekly3", "Weekly4",  "Weekly5"};
  // Cycles 0 to 8 have names; any other cycle prints as "IX=" followed by its number.
  return cycle <= 8 ? kNames[cycle] : "IX=" + std::to_string(cycle);
}

// The item is prefixed with 'o' and padded to 21 columns.
std::string NoData(const std::string& item) { return PadRight("o" + item, 21) + "| No Data" + kCrlf; }

std::string RenderChain(ChainBlock& b, const Reader& rd) {
  std::string out;
  const ChainSeries& r0 = b[0];
  const std::vector<std::string> items = r0.hasChain ? Items(r0.chain) : std::vector<std::string>{""};
  size_t width = 0, groupEnd = 0;
  bool printed = false;
  std::string printedUnderlying;
  uint32_t printedExchange = 0, printedCycle = 0;
  std::string star, dash, columns;
  std::vector<int32_t> gathered;
  for (size_t i = 0; i < b.size(); ++i) {
    ChainSeries& s = b[i];
    std::string name;
    if (s.symbol) {
      name = s.name;
    } else if (r0.hasChain && i != 0) {
      out += NoData(items[i]);
      continue;
    } else {
      name = items[i];
    }
    std::stable_sort(s.expirations.begin(), s.expirations.end(),
                     [](const ChainExpiration& x, const ChainExpiration& y) { return x.date < y.date; });
    // A group starts at each groupEnd. It gathers the distinct strikes of following series while
    // they share wrap and settle and at most 25 strikes are gathered.
    const bool newGroup = i >= groupEnd && groupEnd < b.size();
    if (newGroup) {
      gathered.clear();
      size_t j = groupEnd;
      do {
        for (ChainExpiration& e : b[j].expirations)
          for (const ChainStrike& k : e.strikes)
            if (std::find(gathered.begin(), gathered.end(), k.strike) == gathered.end()) gathered.push_back(k.strike);
        ++j;
      } while (j < b.size() && gathered.size() <= 25 && b[j].wrap == s.wrap && b[j].settle == s.settle);
      groupEnd = j;
      std::sort(gathered.begin(), gathered.end());
      columns.clear();
      for (int32_t k : gathered) columns += Centred(ChainStrikeText(k)) + "|";
      // The width only grows from group to group and is capped at 4092 columns.
      width = std::min<size_t>(std::max(width, 22 + columns.size()), 4092);
      star.assign(width, '*');
      dash.assign(width - 1, '-');
      dash += '+';
      if (i != 0) out += std::string(21, ' ') + "+" + dash.substr(22) + kCrlf;
    }
    // The Series Chain line repeats whenever the underlying or exchange differs from the last one
    // printed.
    if (!printed || s.underlying != printedUnderlying || s.exchange != printedExchange) {
      printed = true;
      printedUnderlying = s.underlying;
      printedExchange = s.exchange;
      std::string exchange = rd.exchangeString(s.exchange);
      if (exchange.empty()) exchange = "Exg?";
      const size_t bar = exchange.find('|');
      out += "Series Chain       : " + (bar == std::string::npos ? exchange + "|" : exchange.substr(0, bar + 1)) +
             (s.underlying.empty() ? "Symbol?" : s.underlying) + (r0.hasChain ? "|" + r0.chain : "") + kCrlf;
    }
    if (!s.symbol) {
      out += NoData(name);
      continue;
    }
    // printedCycle starts at 0, so cycle 0 prints no Expire Cycle line until another cycle has
    // appeared.
    if (s.cycle != printedCycle) {
      printedCycle = s.cycle;
      out += "Expire Cycle       : " + CycleName(s.cycle) + kCrlf;
    }
    if (newGroup) {
      if (!s.settle.empty()) out += "Special Settlement : " + s.settle + kCrlf;
      if (s.unit != 100) out += Format("Contract Unit      : %u\r\n", s.unit);
      if (i == 0) out += star + kCrlf;
    }
    // One letter is shown per month that has an expiration: January and March give "A-C---------".
    std::string months(12, '-');
    for (const ChainExpiration& e : s.expirations)
      months[DateOf(e.date).month - 1] = char('A' + DateOf(e.date).month - 1);
    out += PadRight(s.wrap ? name + " #" + std::to_string(s.wrap) : name, 9) + months;
    // The first row of a group carries the strike column heads; later rows get a dashed rule.
    out += newGroup ? "|" + columns : "+" + dash.substr(22);
    out += kCrlf;
    for (const ChainExpiration& e : s.expirations) {
      const Ymd d = DateOf(e.date);
      // Shows the call letter and the put letter 12 above it, for example "A,M".
      out += Format("     %c,%c  %02u/%02u/%d |", e.code, char(e.code + 12), d.month, d.day, d.year);
      for (int32_t k : gathered) {
        auto at = std::find_if(e.strikes.begin(), e.strikes.end(), [k](const ChainStrike& x) { return x.strike == k; });
        if (at == e.strikes.end()) {
          out += "      |";
          continue;
        }
        std::string text = CodeText(at->first, at->firstAge, at->firstMatch);
        if (at->second != 0) text += "!" + CodeText(at->second, at->secondAge, at->secondMatch);
        out += Centred(text) + "|";
      }
      out += kCrlf;
    }
  }
  return out + star + kCrlf + kCrlf;
}

std::string ChainReport(const OptionSessionLog& log, const Universe& u, const Reader& rd, uint32_t clockMs,
                        uint32_t version) {
  // One block per distinct chain text, with one ChainSeries per chain item. bySymbol remembers
  // each symbol's block and item on its first contract.
  std::vector<ChainBlock> blocks;
  std::map<std::string, size_t> byChain;
  std::map<Key2, std::pair<size_t, size_t>> bySymbol;
  int contracts = 0, symbols = 0;
  for (const Spun& c : Spin(u, std::nullopt)) {
    const Root& r = *c.root;
    if (!r.described) NotModelled("a chain report over a root without category 2");
    ++contracts;
    const Key2 sym{std::get<0>(c.key), std::get<1>(c.key)};
    auto known = bySymbol.find(sym);
    if (known == bySymbol.end()) {
      ++symbols;
      // The symbol's item: the first whose leading characters are the symbol's text after its
      // class letter; its wrap number follows the first "#" after them.
      const std::vector<std::string> items = Items(r.chain);
      const std::string pattern = r.name.substr(1);
      size_t index = 0;
      uint32_t wrap = 0;
      for (size_t k = 0; k < items.size(); ++k) {
        // Compares the root name without its first character to the start of each item; with no
        // match, the symbol falls on item 0.
        if (items[k].compare(0, pattern.size(), pattern) != 0) continue;
        index = k;
        const std::string rest = items[k].substr(pattern.size());
        const size_t hash = rest.find('#');
        // One or two digits after the first '#' give the wrap: "ABC#12" gives 12.
        if (hash != std::string::npos && hash + 1 < rest.size() && Digit(rest[hash + 1])) {
          wrap = uint32_t(rest[hash + 1] - '0');
          if (hash + 2 < rest.size() && Digit(rest[hash + 2])) wrap = wrap * 10 + uint32_t(rest[hash + 2] - '0');
        }
        break;
      }
      auto b = byChain.find(r.chain);
      if (b == byChain.end()) {
        b = byChain.emplace(r.chain, blocks.size()).first;
        ChainBlock& block = blocks.emplace_back(items.size());
        // When the symbol sits on a later item, item 0 still gets the chain details that the
        // header lines of RenderChain read.
        if (index != 0) {
          block[0].chain = r.chain;
          block[0].hasChain = true;
          block[0].underlying = r.underlying;
          block[0].exchange = r.exchange;
        }
      }
      known = bySymbol.emplace(sym, std::make_pair(b->second, index)).first;
      blocks[b->second][index].wrap = wrap;
    }
    // Every contract rewrites the series fields from its root before adding its strike code.
    ChainSeries& s = blocks[known->second.first][known->second.second];
    s.symbol = sym;
    s.name = r.name;
    s.chain = r.chain;
    s.hasChain = true;
    s.underlying = r.underlying;
    s.settle = r.settle;
    s.exchange = r.exchange;
    s.unit = r.unit;
    s.cycle = r.cycle;
    AddStrikeCode(s, c);
  }
  if (blocks.empty()) return "";
  if (blocks.size() > 8192) NotModelled("more than 8,192 chains");
  std::vector<ChainBlock*> order;
  for (ChainBlock& b : blocks) order.push_back(&b);
  // Blocks are ordered by exchange, with 0 last; then an empty underlying comes first; then the
  // underlying is compared bytewise. stable_sort keeps first-seen order on ties.
  std::stable_sort(order.begin(), order.end(), [](const ChainBlock* a, const ChainBlock* b) {
    const ChainSeries& x = (*a)[0];
    const ChainSeries& y = (*b)[0];
    const uint32_t ex = x.exchange == 0 ? 0x10000u : x.exchange;
    const uint32_t ey = y.exchange == 0 ? 0x10000u : y.exchange;
    if (ex != ey) return ex < ey;
    if (x.underlying.empty() || y.underlying.empty()) return x.underlying.empty() && !y.underlying.empty();
    return std::lexicographical_compare(x.underlying.begin(), x.underlying.end(), y.underlying.begin(),
                                        y.underlying.end(), [](char p, char q) { return uint8_t(p) < uint8_t(q); });
  });
  std::string out = std::string("*** Option Series Chain Report ***") + kCrlf + kCrlf;
  out += HeadLines(log.tapeDate, clockMs, version);
  out += Format("# Series Chains   : %d\r\n", int(blocks.size()));
  out += Format("# Option Symbols  : %d\r\n", symbols);
  out += Format("# Option Contracts: %d\r\n\r\n", contracts);
  out += kCrlf;
  out +=
      std::string(120, '*') + chainSeriesLegend() + chainStrikeLegend() + std::string(120, '*') + kCrlf + kCrlf + kCrlf;
  for (ChainBlock* b : order) out += RenderChain(*b, rd);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The closing-quote matrix of the library's second run

constexpr const char* kMatrixHeader = "OptSym|CallExp&Str|PutExp&Str|Strike";
constexpr const char* kClosingHeader =
    "Series|CallSym|PutSym|Strike|QteDate|CallTime|CBid|CAsk|COpInt|PutTime|PBid|PAsk|POpInt";
constexpr const char* kClosingCsvHeader =
    "Series,Call,Put,ExpDate,Strike,QteDate,CallTime,CBid,CAsk,COpInt,PutTime,PBid,PAsk,POpInt,ULEx,ULSym,ULSymPrc,"
    "SpecialSettle";

struct ClosingRecord {
  uint32_t time = 0;  // Hour << 16 | Minute << 8 | Second
  int32_t bid = 0, ask = 0, openInterest = 0;
  uint32_t session = 0;
};

// Values are in cents. CSV prints "12.34,". Text right-aligns the signed whole part in three
// columns and leaves it blank below one unit: 5 prints "   .05|" and -5 prints "  -.05|".
std::string Money(int32_t v, bool csv) {
  const int64_t m = v < 0 ? -int64_t(v) : int64_t(v);
  const std::string sign = v < 0 ? "-" : "";
  if (csv)
    return Format("%s%lld.%02lld,", sign.c_str(), static_cast<long long>(m / 100), static_cast<long long>(m % 100));
  const std::string lead = sign + (m >= 100 ? std::to_string(m / 100) : "");
  return Format("%3s.%02lld|", lead.c_str(), static_cast<long long>(m % 100));
}

std::string Quote(const std::optional<ClosingRecord>& r, bool csv) {
  // A side without a record fills its four cells with backslashes in text, or leaves them empty in
  // CSV.
  if (!r)
    return csv ? ",,,,"
               : std::string(8, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|" +
                     std::string(6, '\\') + "|";
  const uint32_t h = r->time >> 16, mi = r->time >> 8 & 0xFF, s = r->time & 0xFF;
  return Format(csv ? "%02u%02u%02u," : "%02u:%02u:%02u|", h, mi, s) + Money(r->bid, csv) + Money(r->ask, csv) +
         Format(csv ? "%d," : "%6d|", r->openInterest);
}

struct ClosingRun {
  Universe u;
  Matrix m;
  std::map<ContractKey, ClosingRecord> records;
  std::map<Key2, Words> words;  // closing prices of category 16
  uint32_t latest = 0;
};

std::string ClosingCells(ClosingRun& run, const MatrixStrike& k, bool csv) {
  // Each record is erased once printed, so ClosingCells changes the run and a contract's record
  // appears at most once.
  auto take = [&](const std::optional<MatrixSide>& side) -> std::optional<ClosingRecord> {
    if (!side) return std::nullopt;
    auto it = run.records.find(side->key);
    if (it == run.records.end()) return std::nullopt;
    const ClosingRecord r = it->second;
    run.records.erase(it);
    return r;
  };
  const std::optional<ClosingRecord> call = take(k.call), put = take(k.put);
  // The date comes from the call's record, or the put's when the call has none. In text, '/' marks
  // the latest session seen and '~' marks an older one.
  const std::optional<ClosingRecord>& dated = call ? call : put;
  std::string out;
  if (dated) {
    const Ymd d = DateOf(dated->session);
    out = csv ? Format("%d%02u%02u,", d.year, d.month, d.day)
              : Format("|%02u%c%02u|", d.month, dated->session == run.latest ? '/' : '~', d.day);
  } else {
    out = csv ? "," : "|/////|";
  }
  return out + Quote(call, csv) + Quote(put, csv);
}

// Runs the events as the worker's run receives them, up to the moment it writes: the first hour
// entered after its first clock report, the open interest of a contract once every contract of
// the decoder's own spin has a closing quote, or the tape's end.
void RunClosing(const OptionSessionLog& log, ClosingRun& run) {
  using K = OptionEvent::Kind;
  run.u.formatVersion = log.formatVersion;
  bool clockSeen = false;
  for (const OptionEvent& e : log.events) {
    run.u.apply(e);
    switch (e.kind) {
      case K::Clock: {
        // Any clock event after the first stops the run when it reports an interval above 3 and a
        // non-zero hour.
        const bool newHour = e.interval > 3 && e.msOfDay / 3600000 != 0;
        if (newHour && clockSeen) return;
        clockSeen = true;
        break;
      }
      case K::SpinRequest:
        if (!e.options && e.exchange == 10) NotModelled("a symbol spin request for exchange 10");
        // Each options spin adds its contracts again, stamped with the event's time of day.
        if (e.options)
          for (const Spun& s : Spin(run.u, e.exchange)) AddMatrixContract(run.m, s, e.msOfDay);
        break;
      case K::LastPrice:
        // Only closing last prices are kept; a price of 0 is stored with type 10.
        if (e.closingFlag) run.words[{e.listed, e.index}] = {e.price, e.price != 0 ? e.priceType : 10};
        break;
      case K::ClosingQuote: {
        const ContractKey k{e.root.listed, e.root.index, *e.option};
        if (!run.u.contracts.count(k)) NotModelled("a closing quote of an undefined contract");
        // Quotes for the tape's own session or later are ignored.
        if (e.sessionDay >= log.tapeDate) break;
        auto it = run.records.find(k);
        if (it != run.records.end()) {
          // A quote from an older session is ignored. A newer session clears bid, ask and time,
          // but open interest is kept.
          if (e.sessionDay < it->second.session) break;
          if (e.sessionDay > it->second.session) {
            it->second.bid = it->second.ask = 0;
            it->second.time = 0;
            it->second.session = e.sessionDay;
          }
        } else {
          it = run.records.emplace(k, ClosingRecord{}).first;
          it->second.session = e.sessionDay;
          // A contract's first closing quote lowers `open` by one.
          --run.m.open;
        }
        run.latest = std::max(run.latest, e.sessionDay);
        ClosingRecord& r = it->second;
        r.bid = e.bid;
        r.ask = e.ask;
        if (e.seconds) {
          // Values above 86400 are read as milliseconds. For example, 34200 seconds packs to 9 <<
          // 16 | 30 << 8 | 0.
          const uint32_t s = *e.seconds <= 86400 ? *e.seconds : *e.seconds / 1000;
          r.time = (s / 3600) << 16 | (s / 60 % 60) << 8 | s % 60;
        }
        break;
      }
      case K::OpenInterest: {
        auto it = run.records.find({e.root.listed, e.root.index, *e.option});
        if (it == run.records.end()) break;
        it->second.openInterest = e.openInterest;
        // The run stops once `open` is down to 0, after the open interest has been recorded.
        if (run.m.open <= 0) return;
        break;
      }
      default:
        break;
    }
  }
  // Reaching the end of the events is modelled only for a closed tape.
  if (!log.closed) NotModelled("a tape that is not closed");
}

}  // namespace

std::string chainSeriesLegend() {
  static const char* const kKeys[][2] = {
      {"|", "The pipe character is used to delimit/seperate each Option Series Symbol"},
      {"^", "LEAP. Always followed by a digit indicating year of LEAP. e.g. ^7 identifies a 2007 LEAP."},
      {"#",
       "Wrap Order. Always followed by a digit. #1 is the wrap with the lowest strikes, #2 has higher "
       "strikes and so on."},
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
  std::string t = std::string(kCrlf) +
                  "Series Chain Legend. The following character abbreviations are used in the Series Chain. They "
                  "may be combined." +
                  kCrlf + kCrlf;
  for (const auto& k : kKeys) t += std::string(k[0]) + "\t" + k[1] + kCrlf;
  return t + kCrlf;
}

std::string chainStrikeLegend() {
  std::string t =
      std::string(
          "Strike Code Legend. Except for '!', two symbol characters following upper case Strike Code "
          "represent the") +
      kCrlf +
      "approximate number of days an option contract was quoted at the given strike price, and how many days "
      "the OIC" +
      kCrlf +
      "has reported the strike price for the given strike code, respectively. Could be considered an "
      "indication of" +
      kCrlf + "how new or valid a strike code is likely to be." + kCrlf + kCrlf;
  static const char* const kKeys[][2] = {
      {"!", "Seperates 2 strike codes representing the same strike price."},
      {"-", "indicates 2 or more days since reported/quoted."},
      {".", "indicates at least one day since quoted or updated."},
      {"0-6", "indicates a counts between 0 and 6 days."},
      {"' '", "(space) 7 or more days."},
  };
  for (const auto& k : kKeys) t += std::string(k[0]) + "\t" + k[1] + kCrlf;
  return t + kCrlf;
}

OptionReports expectedOptionReports(const OptionSessionLog& log, const OptionReportSpec& spec) {
  using K = OptionEvent::Kind;
  // Events 0 to `at` inclusive are replayed, so `at` must index an event.
  if (spec.at >= log.events.size()) throw std::out_of_range("expectedOptionReports: no such event");
  OptionReports out;

  // The client's run up to its request: every equity trade's price kept in the symbol's words.
  Universe u;
  u.formatVersion = log.formatVersion;
  std::map<Key2, Words> kept;
  for (size_t i = 0; i <= spec.at; ++i) {
    const OptionEvent& e = log.events[i];
    u.apply(e);
    // Only equity trades count. Each one replaces the symbol's price, and a change of price type
    // is not modelled.
    if (e.kind == K::Trade && !e.option) {
      Words& w = kept[{e.listed, e.index}];
      if (w.type != 0 && w.type != e.priceType) NotModelled("trades of one symbol in two price types");
      w = {e.price, e.priceType};
    }
  }
  // All matrices and the chain report are stamped with the time of the requested event.
  const uint32_t clock = log.events[spec.at].msOfDay;
  const Reader rd{&log, &u, &kept};
  for (bool csv : {false, true}) {
    Matrix m;
    // Each form builds a fresh matrix from its own spin, because RenderMatrix sorts the one it is
    // given.
    for (const Spun& s : Spin(u, std::nullopt)) AddMatrixContract(m, s, clock);
    MatrixForm f;
    f.csv = csv;
    f.title = csv ? "" : "Yarmic Option Matrix : Expire and Strike";
    f.header = kMatrixHeader;
    (csv ? out.matrixCsv : out.matrixText) = RenderMatrix(m, rd, f, spec.decoderVersion);
  }
  out.chainReport = ChainReport(log, u, rd, clock, spec.decoderVersion);

  // The closing-quote worker's own run of the tape from its start.
  for (bool csv : {false, true}) {
    ClosingRun run;
    // The closing run is replayed for each form, because ClosingCells erases records as it prints
    // them.
    RunClosing(log, run);
    const Reader wr{&log, &run.u, &run.words};
    MatrixForm f;
    f.csv = csv;
    f.title = csv ? "" : "Yarmic Matched Option Quote Matrix -- Previous Session Close";
    f.header = csv ? kClosingCsvHeader : kClosingHeader;
    // The callback refers to this iteration's run and is used only within RenderMatrix's call
    // below.
    f.cells = [&run](const MatrixStrike& k, bool c) { return ClosingCells(run, k, c); };
    (csv ? out.closingCsv : out.closingText) = RenderMatrix(run.m, wr, f, spec.decoderVersion);
  }
  return out;
}

}  // namespace tapetest
