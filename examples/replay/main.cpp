// qv_replay: a small client of the decoder library.
//
//   qv_replay <libqv.so> <tape>
//
// Loads the library by file name through the loader class, runs the tape and prints one line per
// status message and per clock update, a readable line for each of the first market messages
// (symbol, option contract, kind, exchange time, price, size, exchange), the state of the first
// traded equity at the end of the session (through the state queries), then a count per message
// kind and a summary; a run the decoder refused (a tape that is not there, say) ends with the
// decoder's reason on standard error. Exit code 0 when the run returned 0, 1 otherwise, 2 for a
// usage or loading error.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "YarmicAPI_Wrapper.h"

namespace {

struct Counts {
  uint64_t status = 0;
  uint64_t clock = 0;
  uint64_t other = 0;
  uint64_t kinds[8] = {};
};
Counts g_counts;
YarmicClass* g_api = nullptr;
// The reason of the decoder's last refusal (an Error status whose StatusData is one of its negative
// return codes, "Error,<code>,<value>,<reason>") and its code: a run that returns that code
// ended for it.
char g_refusal[1024] = "";
int32_t g_refusalCode = 0;
QvString* g_watched = nullptr;  // the first traded equity; its string lives as long as the run
constexpr uint64_t kShownMessages = 20;

const char* KindName(uint32_t type) {
  switch (type) {
    case QvMSG_EXGQUOTE:
      return "quote";
    case QvMSG_MMQUOTE:
      return "mmquote";
    case QvMSG_TRADE:
      return "trade";
    case QvMSG_CATEGORY:
      return "category";
    case QvMSG_SYMBOLCHANGE:
      return "change";
    case QvMSG_SYMBOLSPIN:
      return "spin";
    default:
      return "other";
  }
}

// One readable line of a market message.
void PrintMessage(const YarmicMessage* msg) {
  const YarmicHeader& h = msg->coreHeader;
  const QvTime& t = h.qvExgTimestamp;
  char a[40] = "", b[40] = "";
  std::printf("%-8s %-10s ", KindName(msg->MessageType), h.pqvStringSymbol ? h.pqvStringSymbol->String : "");
  // An option contract: expiration, call or put, strike (three implied decimals).
  const QvOptionHdr* o = h.pqvOptionHdr;
  if (o && o->qvExpirationDate.Year != 0)
    std::printf("%04u-%02u-%02u %s %d.%02d ", o->qvExpirationDate.Year, o->qvExpirationDate.Month,
                o->qvExpirationDate.Day, o->PutCall ? "put" : "call", o->strikePrice / 1000,
                o->strikePrice % 1000 / 10);
  std::printf("%02u:%02u:%02u.%03u ", t.Hour, t.Minute, t.Second, t.Millisecond);
  switch (msg->MessageType) {
    case QvMSG_TRADE: {
      const YarmicTrade& x = msg->coreData.Trade;
      g_api->PriceFormat(a, x.Price, x.PriceType, 0, false);
      std::printf("price %s size %u exg %u\n", a, x.Size, h.ReportingExg);
      break;
    }
    case QvMSG_EXGQUOTE:
    case QvMSG_MMQUOTE: {
      const YarmicQuote& q =
          msg->MessageType == QvMSG_EXGQUOTE ? msg->coreData.ExgQuote.coreQuote : msg->coreData.MMQuote.coreQuote;
      g_api->PriceFormat(a, q.BidPrice, q.PriceType, 0, false);
      g_api->PriceFormat(b, q.AskPrice, q.PriceType, 0, false);
      std::printf("bid %s x %d ask %s x %d exg %u", a, q.BidSize, b, q.AskSize, h.ReportingExg);
      if (msg->MessageType == QvMSG_MMQUOTE && msg->coreData.MMQuote.pqvStringMarketMaker)
        std::printf(" mm %s", msg->coreData.MMQuote.pqvStringMarketMaker->String);
      std::printf("\n");
      break;
    }
    case QvMSG_CATEGORY: {
      const YarmicCategory& c = msg->coreData.Category;
      std::printf("%s, %u fields\n", c.pqvStringCategory ? c.pqvStringCategory->String : "", c.NFields);
      break;
    }
    case QvMSG_SYMBOLCHANGE: {
      const YarmicSymbolChange& c = msg->coreData.SymbolChange;
      std::printf("%c exg %u", c.StatusChar, h.ListedExg);
      if (c.pqvsSymbolOld) std::printf(" was %s on exg %u", c.pqvsSymbolOld->String, c.ListedExgOld);
      std::printf("\n");
      break;
    }
    default:
      std::printf("exg %u\n", h.ListedExg);
      break;
  }
}

// The decoder's state of the watched symbol: last trade and exchange quotes. State queries work
// only inside a callback of the run, so this runs on the session's last status message.
void PrintState() {
  if (!g_watched) return;
  char a[40] = "", b[40] = "", c[40] = "", d[40] = "";
  YarmicStateTrade t{};
  const int rt = g_api->StateGetLastTrade(&t, g_watched);
  if (rt == 0) {
    g_api->PriceFormat(a, t.Open, t.PriceType, 0, false);
    g_api->PriceFormat(b, t.High, t.PriceType, 0, false);
    g_api->PriceFormat(c, t.Low, t.PriceType, 0, false);
    g_api->PriceFormat(d, t.Last, t.PriceType, 0, false);
    std::printf("state  %s last trade: open %s high %s low %s last %s volume %" PRIu64 " trades %u\n",
                g_watched->String, a, b, c, d, t.TotalVolume, t.TickVolume);
  } else {
    std::printf("state  %s last trade: none (%d)\n", g_watched->String, rt);
  }
  YarmicStateExgQuotes q{};
  const int rq = g_api->StateGetExgQuotes(&q, g_watched);
  if (rq != 0) {
    std::printf("state  %s quotes: none (%d)\n", g_watched->String, rq);
    return;
  }
  std::printf("state  %s quotes: %u exchanges, best bid exg %u, best ask exg %u\n", g_watched->String,
              q.StateQuoteCount, q.BestBidExg, q.BestAskExg);
  for (unsigned i = 0; i < q.StateQuoteCount; ++i) {
    const YarmicStateExgQuote& e = q.StateExgQuotes[i];
    g_api->PriceFormat(a, e.BidPrice, q.PriceType, 0, false);
    g_api->PriceFormat(b, e.AskPrice, q.PriceType, 0, false);
    std::printf("state    exg %u bid %s x %d ask %s x %d\n", e.ReportingExg, a, e.BidSize, b, e.AskSize);
  }
}

const char* IntervalName(int32_t interval) {
  switch (interval) {
    case QvCLOCK_CLOCK:
      return "clock";
    case QvCLOCK_SECOND:
      return "second";
    case QvCLOCK_MINUTE:
      return "minute";
    case QvCLOCK_HOUR:
      return "hour";
    default:
      return "none";
  }
}

int QV_STDCALL OnMessage(const YarmicSystem* sys, const YarmicMessage* msg) {
  if (msg->MessageType != QvMSG_STATUS) {
    if (!g_watched && msg->MessageType == QvMSG_TRADE && !msg->coreHeader.pqvOptionHdr)
      g_watched = msg->coreHeader.pqvStringSymbol;
    if (g_counts.other < kShownMessages) PrintMessage(msg);
    ++g_counts.other;
    ++g_counts.kinds[msg->MessageType < 8 ? msg->MessageType : 7];
    return QvCALLBACKRETURN_CONTINUE;
  }
  const QvTime& t = sys->qvTime;
  if (sys->ClockUpdateInterval != QvCLOCK_NOCHANGE) {
    ++g_counts.clock;
    std::printf("clock  %02u:%02u:%02u.%03u  interval=%s\n", t.Hour, t.Minute, t.Second, t.Millisecond,
                IntervalName(sys->ClockUpdateInterval));
  } else {
    ++g_counts.status;
    std::printf("status %s\n", sys->StatusDisplay ? sys->StatusDisplay : "");
    if (sys->Status == QvCORESTATUS_ERROR && sys->StatusData < 0 && sys->StatusDisplay) {
      const char* reason = sys->StatusDisplay;
      for (int commas = 0; commas < 3 && reason; ++commas) {
        reason = std::strchr(reason, ',');
        if (reason) ++reason;
      }
      g_refusalCode = sys->StatusData;
      std::snprintf(g_refusal, sizeof g_refusal, "%s", reason ? reason : sys->StatusDisplay);
    }
    if (sys->Status == QvCORESTATUS_COMPLETE) PrintState();
  }
  return QvCALLBACKRETURN_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv_replay <libqv.so> <tape>\n");
    return 2;
  }
  YarmicClass api;
  const unsigned v = api.LoadYarmic(argv[1]);
  if (v == 0) {
    std::fprintf(stderr, "qv_replay: cannot load %s, or it lacks the decoder exports\n", argv[1]);
    return 2;
  }
  std::printf("library %u.%u.%u, tape %s\n", YarmicClass::GetMajorVersion(int(v)), YarmicClass::GetMinorVersion(int(v)),
              YarmicClass::GetBuildVersion(int(v)), argv[2]);
  g_api = &api;
  const int rc = api.ProcessTape(argv[2], nullptr, 0, 0, OnMessage);
  if (g_counts.other > kShownMessages) std::printf("... %" PRIu64 " more messages\n", g_counts.other - kShownMessages);
  std::printf("kinds  quotes %" PRIu64 ", market-maker quotes %" PRIu64 ", trades %" PRIu64 ", categories %" PRIu64
              ", symbol changes %" PRIu64 ", symbol spins %" PRIu64 "\n",
              g_counts.kinds[QvMSG_EXGQUOTE], g_counts.kinds[QvMSG_MMQUOTE], g_counts.kinds[QvMSG_TRADE],
              g_counts.kinds[QvMSG_CATEGORY], g_counts.kinds[QvMSG_SYMBOLCHANGE], g_counts.kinds[QvMSG_SYMBOLSPIN]);
  std::printf("result %d: %" PRIu64 " status messages, %" PRIu64 " clock updates, %" PRIu64 " other messages\n", rc,
              g_counts.status, g_counts.clock, g_counts.other);
  // A run the decoder refused (-4: the tape cannot be opened, ...): its reason, which names the tape.
  if (rc < 0 && rc == g_refusalCode && g_refusal[0] != '\0') {
    std::fflush(stdout);
    std::fprintf(stderr, "qv_replay: the decoder ended the run with %d: %s\n", rc, g_refusal);
  }
  api.UnloadYarmic();
  return rc == 0 ? 0 : 1;
}
