/*
 * Writes a built option matrix as a boxed text report or as CSV rows, through an OutBuffer that
 * flushes to a host output file, or that RenderMatrix reads back as text. WriteMatrix sorts the
 * matrix, creates the file and lets Render pick the form. Both forms walk chains, series,
 * expirations and strikes in order and skip series with no expirations. Special settlements are
 * valued by SettlementValue, which asks LookupToken for symbol prices. Each new token costs one
 * nested non-option spin whose SearchHandler finds its SearchContext in the thread slot, and every
 * result, found or not, is cached in the job. A fault caught in a search makes the whole write
 * report failure.
 */
#include "OptMatrixWriter.h"

#include "OptMatrix.h"
#include "OptPrice.h"

namespace qvopt {

namespace {

// Spin id of the settlement-value symbol search: not 0, so that a callback that ends the spin
// ends only this spin.
constexpr unsigned kSearchSpinId = 8;

// token is compared with whole symbol strings; price and type are copied from the matching
// symbol's client words.
struct SearchContext : SlotContext {
  const std::string* token = nullptr;
  bool found = false;
  bool faulted = false;
  int32_t price = 0;
  uint8_t type = 0;
};

struct SearchCall {
  SearchContext* c;
  const YarmicMessage* msg;
};

// Matching is exact on the full symbol string. Returning 1 ends the spin at the first hit, so any
// later symbol with the same text is never seen.
int SearchBody(void* p) {
  SearchCall& a = *static_cast<SearchCall*>(p);
  if (!a.msg || a.msg->MessageType != QvMSG_SYMBOLSPIN) return 0;
  const QvString* sym = a.msg->coreHeader.pqvStringSymbol;
  if (!sym || *a.c->token != sym->String) return 0;
  a.c->found = true;
  a.c->price = sym->UserData1;
  a.c->type = uint8_t(sym->UserData2 & 0xFF);
  return 1;  // found: the spin ends
}

int QV_STDCALL SearchHandler(const YarmicSystem*, const YarmicMessage* msg) {
  // The slot was set by LookupToken's SlotScope; any other state in the slot leaves the spin
  // untouched.
  SearchContext* c = SlotAs<SearchContext>(SlotKind::Search);
  if (!c) return 0;
  SearchCall a{c, msg};
  int r = 0;
  if (c->host->Guarded(&SearchBody, &a, &r)) return r;
  c->faulted = true;  // a fault was caught: the search ends, the write fails
  return 1;
}

// job.found maps a token to (found, (price, type)), misses included, so each token starts at most
// one spin per job. Without the spin export, the token is cached as not found with price 0 and
// type 0.
bool LookupToken(void* ctx, const std::string& token, int32_t* price, uint8_t* type) {
  MatrixWriteJob& job = *static_cast<MatrixWriteJob*>(ctx);
  auto it = job.found.find(token);
  if (it == job.found.end()) {
    SearchContext c;
    c.kind = SlotKind::Search;
    c.host = job.host;
    c.token = &token;
    if (job.x.spin) {
      SlotScope scope(&c);
      job.x.spin(QvSPIN_ALL_EXGS, QvSPIN_NON_OPTIONS, kSearchSpinId, &SearchHandler, 0);
    }
    // The job's flag is sticky: a later successful search never clears it, and WriteMatrix then
    // returns false.
    if (c.faulted) job.faulted = true;
    it = job.found.emplace(token, std::make_pair(c.found, std::make_pair(c.price, c.type))).first;
  }
  *price = it->second.second.first;
  *type = it->second.second.second;
  return it->second.first;
}

// The exchange's defined string up to its first '|' (with it and a '|' added when there is none
// for the label; without it for CSV); "" without the defined-string export.
std::string ExchangeText(const MatrixWriteJob& job, uint16_t exchange, bool withBar) {
  // With withBar, "AB|rest" gives "AB|" and "AB" gives "AB|"; without it they give "AB" and "AB".
  if (!job.x.definedString) return std::string();
  const char* s = job.x.definedString(QvST_EXCHANGE, exchange);
  const std::string t = s ? s : "";
  const size_t bar = t.find('|');
  if (withBar) return bar == std::string::npos ? t + "|" : t.substr(0, bar + 1);
  return bar == std::string::npos ? t : t.substr(0, bar);
}

// The underlying's price (its client words: price, and the type in the low byte), for a chain
// with an underlying exchange.
bool UnderlyingPrice(const MatrixChain& c, int32_t* price, uint8_t* type) {
  // A zero exchange means no priced underlying, even when an underlying symbol is present.
  if (c.exgUnderlying == 0 || !c.pqvsUnderlying) return false;
  *price = c.pqvsUnderlying->UserData1;
  *type = uint8_t(c.pqvsUnderlying->UserData2 & 0xFF);
  return true;
}

std::string PriceText(const MatrixWriteJob& job, int32_t price, uint8_t type) {
  if (!job.x.priceFormat) return std::string();
  // The buffer is zeroed and its last byte forced to a terminator, so the copied text is at most
  // 127 characters.
  char buf[128] = {};
  job.x.priceFormat(buf, price, type, 0, false);
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// The two characters of a date-and-strike string; text form: "??" without one.
std::string Code(const QvString* s, bool csv) {
  // For the string "A", the text form gives "A?" and the CSV form gives "A"; only the first two
  // characters are ever read.
  if (!s) return csv ? "" : "??";
  std::string out;
  for (int i = 0; i < 2 && s->String[i] != '\0'; ++i) out += s->String[i];
  if (!csv) out.resize(2, '?');
  return out;
}

// The option symbol's text without its class letter.
std::string_view SeriesName(const QvString* s) {
  // Drops the first character; an empty symbol gives an empty view rather than a view past its
  // end.
  if (!s || s->String[0] == '\0') return std::string_view();
  return std::string_view(s->String + 1);
}

struct SeriesTexts {
  std::string settlementText;  // text form, after the expiration date
  std::string value;           // settlement value (special settlements)
};

// The text reads "Standard Settlement: <underlying> (<price>)"; a special series appends ":
// <settle text> (~<value>)". The underlying price also feeds SettlementValue, as 0 with type 0
// when there is none.
SeriesTexts Settlement(MatrixWriteJob& job, const MatrixChain& chain, const MatrixSeries& series) {
  SeriesTexts t;
  int32_t price = 0;
  uint8_t type = 0;
  const bool hasPrice = UnderlyingPrice(chain, &price, &type);
  const std::string priceText = hasPrice ? PriceText(job, price, type) : std::string();
  t.settlementText = series.pqvsSpecialSettle ? "Special Settlement: " : "Standard Settlement: ";
  if (chain.pqvsUnderlying) t.settlementText += chain.pqvsUnderlying->String;
  if (!priceText.empty()) t.settlementText += " (" + priceText + ")";
  if (series.pqvsSpecialSettle) {
    SettlementInput in;
    in.text = series.pqvsSpecialSettle->String;
    in.underlying = chain.pqvsUnderlying ? chain.pqvsUnderlying->String : nullptr;
    in.underlyingPrice = hasPrice ? price : 0;
    in.underlyingType = hasPrice ? type : 0;
    in.unit = series.contractUnit;
    // May call LookupToken, and so start nested spins, once for each token not yet cached in the
    // job.
    t.value = SettlementValue(in, &LookupToken, &job, job.x.priceFormat);
    t.settlementText += ":  ";
    t.settlementText += series.pqvsSpecialSettle->String;
    t.settlementText += " (~" + t.value + ")";
  }
  return t;
}

void RenderText(MatrixWriteJob& job, OutBuffer& out) {
  const OptionMatrix& m = *job.matrix;
  out.Add(job.title);
  out.Add("\r\n\r\n");
  AddHeadLines(out, m.qvDate, m.qvTime, m.DLLVersion);
  out.Printf("# Series Chains   : %d\r\n", int(m.ChainCount));
  out.Printf("# Option Contracts: %d\r\n\r\n", int(m.ContractsAdded));
  // The box width matches "*  " + header + "  *": a 20-character header gives 26 stars above and
  // below.
  const size_t box = job.header.size() + 6;
  out.AddChar('*', box);
  out.Add("\r\n*  ");
  out.Add(job.header);
  out.Add("  *\r\n");
  out.AddChar('*', box);
  out.Add("\r\n\r\n");
  for (uint32_t c = 0; c < m.ChainCount; ++c) {
    const MatrixChain& chain = m.pChains[c];
    out.Add("+");
    out.AddChar('-', 82);
    out.Add("+\r\n");
    // A chain with no underlying exchange gets the placeholder, even if its underlying symbol is
    // set.
    if (chain.exgUnderlying == 0) {
      out.Add("exg?|symb?");
    } else {
      out.Add(ExchangeText(job, chain.exgUnderlying, true));
      out.Add(chain.pqvsUnderlying ? chain.pqvsUnderlying->String : "symb?");
    }
    out.Add("|");
    out.Add(Str(chain.pqvsSeriesChain));
    out.Add("\r\n");
    for (uint32_t s = 0; s < chain.SeriesCount; ++s) {
      const MatrixSeries& series = chain.pSeries[s];
      if (series.ExpirationCount == 0) continue;
      const SeriesTexts st = Settlement(job, chain, series);
      for (uint32_t e = 0; e < series.ExpirationCount; ++e) {
        const MatrixExpiration& exp = series.pExpirations[e];
        out.Printf("%02d/%02d/%d ", int(exp.Month), int(exp.Day), int(exp.Year));
        out.Add(st.settlementText);
        out.Add("\r\n");
        // The divisor starts at 1000 and goes by pointer to StrikeDecimals; one divisor and one
        // decimal count serve every strike of the expiration.
        int32_t divisor = 1000;
        const int decimals = StrikeDecimals(exp, &divisor);
        for (int32_t k = 0; k < exp.StrikeCount; ++k) {
          const MatrixStrike& strike = exp.pStrikes[k];
          out.AddPadded(SeriesName(strike.pqvsSymbol), 3);
          out.Add("|");
          out.Add(Code(strike.pqvsCall, false));
          out.Add("|");
          out.Add(Code(strike.pqvsPut, false));
          out.Add("|");
          out.AddPadded(FormatStrike(strike.Strike, divisor, decimals, false), 7);
          if (job.cells) job.cells(job, out, strike, false);
          out.Add("\r\n");
          // Flushing after each row keeps the buffer near kMatrixFlushBytes however large the
          // matrix is.
          out.FlushAbove(kMatrixFlushBytes);
        }
      }
      out.Add("\r\n");
    }
  }
}

void RenderCsv(MatrixWriteJob& job, OutBuffer& out) {
  const OptionMatrix& m = *job.matrix;
  out.Add(job.header);
  out.Add("\r\n");
  for (uint32_t c = 0; c < m.ChainCount; ++c) {
    const MatrixChain& chain = m.pChains[c];
    // With no underlying exchange the tail is ",,,", so every row keeps the same column count.
    std::string tail;  // exchange, underlying and price, each followed by a comma
    if (chain.exgUnderlying != 0) {
      int32_t price = 0;
      uint8_t type = 0;
      tail = ExchangeText(job, chain.exgUnderlying, false) + "," + Str(chain.pqvsUnderlying) + ",";
      if (UnderlyingPrice(chain, &price, &type)) tail += PriceText(job, price, type);
      tail += ",";
    } else {
      tail = ",,,";
    }
    for (uint32_t s = 0; s < chain.SeriesCount; ++s) {
      const MatrixSeries& series = chain.pSeries[s];
      if (series.ExpirationCount == 0) continue;
      std::string special;
      if (series.pqvsSpecialSettle)
        special = std::string(series.pqvsSpecialSettle->String) + "," + Settlement(job, chain, series).value;
      for (uint32_t e = 0; e < series.ExpirationCount; ++e) {
        const MatrixExpiration& exp = series.pExpirations[e];
        int32_t divisor = 1000;
        const int decimals = StrikeDecimals(exp, &divisor);
        for (int32_t k = 0; k < exp.StrikeCount; ++k) {
          const MatrixStrike& strike = exp.pStrikes[k];
          out.Add(SeriesName(strike.pqvsSymbol));
          out.Add(",");
          out.Add(Code(strike.pqvsCall, true));
          out.Add(",");
          out.Add(Code(strike.pqvsPut, true));
          // The date is written as year, two-digit month and two-digit day, between commas.
          out.Printf(",%d%02d%02d,", int(exp.Year), int(exp.Month), int(exp.Day));
          out.Add(FormatStrike(strike.Strike, divisor, decimals, true));
          out.Add(",");
          if (job.cells) job.cells(job, out, strike, true);
          out.Add(tail);
          out.Add(special);
          out.Add("\r\n");
          out.FlushAbove(kMatrixFlushBytes);
        }
      }
    }
  }
}

void Render(MatrixWriteJob& job, OutBuffer& out) {
  if (job.csv)
    RenderCsv(job, out);
  else
    RenderText(job, out);
}

}  // namespace

bool WriteMatrix(MatrixWriteJob& job) {
  if (!job.host || !job.matrix) return false;
  // BuildMatrix leaves the matrix unsorted; the stable sort also leaves an already sorted matrix
  // unchanged.
  SortMatrix(job.matrix);
  void* f = job.host->CreateOutput(job.fileName.c_str());
  if (!f) return false;
  OutBuffer out(job.host, f);
  Render(job, out);
  // Finish runs first, so the file is closed even when a search faulted; the fault still turns the
  // result false.
  return out.Finish() && !job.faulted;
}

std::string RenderMatrix(MatrixWriteJob& job) {
  if (!job.matrix) return std::string();
  SortMatrix(job.matrix);
  // With no host and no file, the rendered text is read back with Text().
  OutBuffer out(nullptr, nullptr);
  Render(job, out);
  return out.Text();
}

}  // namespace qvopt
