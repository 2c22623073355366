// The synthetic trading session against the real libqv.so: for several seeds and mixes every
// delivered message is the one the writer meant (trades with their open, high, low, volumes and
// set-high/set-low flags; exchange quotes with the best bid and offer, its changes and change
// flags; market-maker quotes; categories; option contracts; symbol changes), the market stays a
// market (each exchange's bid below its ask, no exchange's bid at another's ask, most trades
// inside the spread), and the state queries at the end answer what was written. Then the README's
// main job run for real, its printed sample held to what was read off it by hand.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TapeMessages.h"
#include "TapeWriter.h"
#include "core/drv_libqv.h"
#include "core/drv_tape.h"

namespace {

namespace fs = std::filesystem;
using tapetest::RecordedMessage;

std::string Text(const QvString* s) { return s ? s->String : "(null)"; }

// The writer's final word on each instrument, folded from the recording.
struct Final {
  bool traded = false;
  RecordedMessage lastTrade;
  std::map<uint32_t, RecordedMessage> quotes;                             // by reporting exchange
  std::map<std::pair<uint32_t, uint32_t>, RecordedMessage> marketMakers;  // (exchange, market maker)
};

struct Check {
  const tapetest::SessionResult* want = nullptr;
  std::map<std::pair<std::string, uint32_t>, tapetest::SessionContract> contracts;  // (root, option)
  size_t next = 0;
  std::vector<std::string> faults;
  // Per instrument key ("eAB", or "oAB/3"): its final state and the QvString to query it by.
  std::map<std::string, Final> finals;
  std::map<std::string, const QvString*> names;
  std::vector<const QvString*> oldNames;  // renamed symbols' old records
  size_t trades = 0, tradesInside = 0, bestChanges = 0, newHighs = 0, newLows = 0, optionMessages = 0;
  bool completed = false;

  void Fault(const std::string& what) {
    if (faults.size() < 12) faults.push_back("message " + std::to_string(next) + ": " + what);
  }
};
Check* g_check = nullptr;

#define EXPECT_FIELD(got, want)                                   \
  do {                                                            \
    if (!((got) == (want))) {                                     \
      std::ostringstream said_;                                   \
      said_ << #got << " is " << (got) << ", written " << (want); \
      c.Fault(said_.str());                                       \
    }                                                             \
  } while (0)

std::string Key(const RecordedMessage& r) { return r.option ? r.symbol + "/" + std::to_string(r.contract) : r.symbol; }

void CheckQuoteState(Check& c, const RecordedMessage& r) {
  YarmicStateExgQuotes q{};
  if (drvtest::Lib().stateGetExgQuotes(&q, nullptr) != 0) return c.Fault("no exchange-quote state");
  EXPECT_FIELD(q.BestBidExg, r.bestBidExg);
  EXPECT_FIELD(q.BestAskExg, r.bestAskExg);
  int32_t maxBid = 0, minAsk = 0, bestBid = -1, bestAsk = -1;
  for (int i = 0; i < q.StateQuoteCount; ++i) {
    const YarmicStateExgQuote& e = q.StateExgQuotes[i];
    if (e.BidPrice >= e.AskPrice) c.Fault("an exchange's bid at or above its ask");
    maxBid = std::max(maxBid, e.BidPrice);
    minAsk = i == 0 ? e.AskPrice : std::min(minAsk, e.AskPrice);
    if (e.ReportingExg == q.BestBidExg) bestBid = e.BidPrice;
    if (e.ReportingExg == q.BestAskExg) bestAsk = e.AskPrice;
  }
  EXPECT_FIELD(bestBid, maxBid);  // the best bid exchange holds the highest bid
  EXPECT_FIELD(bestAsk, minAsk);
  if (maxBid >= minAsk) c.Fault("crossed or locked market");
}

void CheckMessage(Check& c, const YarmicMessage* m, const RecordedMessage& r) {
  const YarmicHeader& h = m->coreHeader;
  EXPECT_FIELD(m->MessageType, r.type);
  EXPECT_FIELD(Text(h.pqvStringSymbol), r.symbol);
  EXPECT_FIELD(h.ListedExg, r.listed);
  EXPECT_FIELD(h.ReportingExg, r.reporting);
  EXPECT_FIELD(h.qvExgTimestamp.MsOfDay, r.second * 1000u);
  EXPECT_FIELD(h.pqvOptionHdr != nullptr, r.option);
  if (r.option && r.contract != 1023 && h.pqvOptionHdr) {
    ++c.optionMessages;
    const auto it = c.contracts.find({r.symbol, r.contract});
    if (it == c.contracts.end()) return c.Fault("a contract the writer did not define");
    const QvOptionHdr& o = *h.pqvOptionHdr;
    EXPECT_FIELD(o.strikePrice, it->second.strike);
    EXPECT_FIELD(o.qvExpirationDate.NDays, it->second.expiration);
    EXPECT_FIELD(int(o.PutCall), it->second.month >= 'M' ? 1 : 0);
    EXPECT_FIELD(Text(o.pqvsUnderlying), it->second.underlying);
    c.names[Key(r)] = o.pqvsDateAndStrike;
  } else if (!r.option) {
    c.names[Key(r)] = h.pqvStringSymbol;
  }
  switch (r.type) {
    case QvMSG_TRADE: {
      const YarmicTrade& t = m->coreData.Trade;
      EXPECT_FIELD(t.Price, r.price);
      EXPECT_FIELD(int(t.PriceType), 8);
      EXPECT_FIELD(t.Size, r.size);
      EXPECT_FIELD(t.Open, r.open);
      EXPECT_FIELD(t.High, r.high);
      EXPECT_FIELD(t.Low, r.low);
      EXPECT_FIELD(t.Last, r.last);
      EXPECT_FIELD(t.TotalVolume, r.totalVolume);
      EXPECT_FIELD(t.TickVolume, r.tickVolume);
      EXPECT_FIELD(t.NetChange, r.last - r.reference);
      const int flags = QvTPF_SETLAST | (r.flagsWord & 0x04 ? QvTPF_SETHIGH : 0) |
                        (r.flagsWord & 0x08 ? QvTPF_SETLOW : 0) | (r.flagsWord & 0x10 ? QvTPF_SETOPEN : 0);
      EXPECT_FIELD(int(t.PriceFlags), flags);
      EXPECT_FIELD(int(t.ConditionFlags), 0);
      c.newHighs += (r.flagsWord & 0x04) != 0 && r.tickVolume > 1;
      c.newLows += (r.flagsWord & 0x08) != 0 && r.tickVolume > 1;
      // The state after the trade, and where the trade stands against the best bid and offer.
      YarmicStateTrade s{};
      if (drvtest::Lib().stateGetLastTrade(&s, nullptr) != 0) return c.Fault("no last-trade state");
      EXPECT_FIELD(s.High, r.high);
      EXPECT_FIELD(s.Low, r.low);
      EXPECT_FIELD(s.Last, r.last);
      YarmicStateExgQuotes q{};
      if (drvtest::Lib().stateGetExgQuotes(&q, nullptr) == 0) {
        int32_t bid = 0, ask = 0;
        for (int i = 0; i < q.StateQuoteCount; ++i) {
          if (q.StateExgQuotes[i].ReportingExg == q.BestBidExg) bid = q.StateExgQuotes[i].BidPrice;
          if (q.StateExgQuotes[i].ReportingExg == q.BestAskExg) ask = q.StateExgQuotes[i].AskPrice;
        }
        ++c.trades;
        c.tradesInside += t.Price >= bid && t.Price <= ask;
      }
      Final& f = c.finals[Key(r)];
      f.traded = true;
      f.lastTrade = r;
      break;
    }
    case QvMSG_EXGQUOTE: {
      const YarmicExgQuote& x = m->coreData.ExgQuote;
      const YarmicQuote& q = x.coreQuote;
      EXPECT_FIELD(q.BidPrice, r.bid);
      EXPECT_FIELD(q.AskPrice, r.ask);
      EXPECT_FIELD(q.BidSize, int32_t(r.bidSize));
      EXPECT_FIELD(q.AskSize, int32_t(r.askSize));
      EXPECT_FIELD(q.BidPriceChange, r.bid - r.wasBid);
      EXPECT_FIELD(q.AskPriceChange, r.ask - r.wasAsk);
      EXPECT_FIELD(q.BidSizeChange, int32_t(r.bidSize - r.wasBidSize));
      EXPECT_FIELD(q.AskSizeChange, int32_t(r.askSize - r.wasAskSize));
      EXPECT_FIELD(int(q.PriceType), 8);
      if (r.bid >= r.ask) c.Fault("the writer quoted a bid at or above its ask");
      EXPECT_FIELD(x.BestBidExg, r.bestBidExg);
      EXPECT_FIELD(x.BestAskExg, r.bestAskExg);
      EXPECT_FIELD(x.PrevBestBidExg, r.prevBestBidExg);
      EXPECT_FIELD(x.PrevBestAskExg, r.prevBestAskExg);
      EXPECT_FIELD(x.BestBidPrice, r.bestBid);
      EXPECT_FIELD(x.BestAskPrice, r.bestAsk);
      EXPECT_FIELD(x.BestBidSize, int32_t(r.bestBidSize));
      EXPECT_FIELD(x.BestAskSize, int32_t(r.bestAskSize));
      EXPECT_FIELD(x.BestBidPriceChange, r.bestBid - r.prevBestBid);
      EXPECT_FIELD(x.BestAskPriceChange, r.bestAsk - r.prevBestAsk);
      EXPECT_FIELD(x.BestBidSizeChange, int32_t(r.bestBidSize - r.prevBestBidSize));
      EXPECT_FIELD(x.BestAskSizeChange, int32_t(r.bestAskSize - r.prevBestAskSize));
      const int flags = (r.bestBidExg != r.prevBestBidExg ? QvBBOCHANGE_BIDEXG : 0) |
                        (r.bestBid != r.prevBestBid ? QvBBOCHANGE_BIDPRICE : 0) |
                        (r.bestBidSize != r.prevBestBidSize ? QvBBOCHANGE_BIDSIZE : 0) |
                        (r.bestAskExg != r.prevBestAskExg ? QvBBOCHANGE_ASKEXG : 0) |
                        (r.bestAsk != r.prevBestAsk ? QvBBOCHANGE_ASKPRICE : 0) |
                        (r.bestAskSize != r.prevBestAskSize ? QvBBOCHANGE_ASKSIZE : 0);
      EXPECT_FIELD(int(x.BBOChangeFlags), flags);
      c.bestChanges += r.bestBidExg != r.prevBestBidExg && r.prevBestBidExg != 0;
      CheckQuoteState(c, r);
      c.finals[Key(r)].quotes[r.reporting] = r;
      break;
    }
    case QvMSG_MMQUOTE: {
      const YarmicMMQuote& x = m->coreData.MMQuote;
      EXPECT_FIELD(x.coreQuote.BidPrice, r.bid);
      EXPECT_FIELD(x.coreQuote.AskPrice, r.ask);
      EXPECT_FIELD(x.coreQuote.BidSize, int32_t(r.bidSize));
      EXPECT_FIELD(x.coreQuote.AskSize, int32_t(r.askSize));
      EXPECT_FIELD(x.coreQuote.BidPriceChange, r.bid - r.wasBid);
      EXPECT_FIELD(x.coreQuote.AskPriceChange, r.ask - r.wasAsk);
      EXPECT_FIELD(Text(x.pqvStringMarketMaker), "MM" + std::to_string(r.marketMaker));
      if (r.bid >= r.ask) c.Fault("a market maker's bid at or above its ask");
      c.finals[Key(r)].marketMakers[{r.reporting, r.marketMaker}] = r;
      break;
    }
    case QvMSG_CATEGORY: {
      const YarmicCategory& k = m->coreData.Category;
      EXPECT_FIELD(k.pqvStringCategory ? k.pqvStringCategory->Atom : 0, r.category);
      if (r.category == 42) {
        EXPECT_FIELD(k.pqvFields[0].data.i32Bit, int32_t(r.count));
      } else if (r.category == 2 && k.NFields > 0) {
        const char* und = k.pqvFields[0].data.StringZ;
        EXPECT_FIELD(std::string(und ? und : ""), "e" + r.symbol.substr(1));
      }
      break;
    }
    case QvMSG_SYMBOLCHANGE: {
      const YarmicSymbolChange& s = m->coreData.SymbolChange;
      EXPECT_FIELD(int(s.Status), QvSS_MOD);
      EXPECT_FIELD(s.StatusChar, 'M');
      EXPECT_FIELD(Text(s.pqvsSymbolOld), r.oldSymbol);
      EXPECT_FIELD(s.ListedExgOld, 1);
      c.oldNames.push_back(s.pqvsSymbolOld);
      // The state goes with the new name.
      auto it = c.finals.find(r.oldSymbol);
      if (it != c.finals.end()) {
        c.finals[r.symbol] = it->second;
        c.finals.erase(it);
      }
      break;
    }
    default:
      c.Fault("a message of an unexpected kind");
  }
}

// The state queries at the end of the session: each instrument's last trade, exchange quotes
// and market-maker quotes as the writer left them.
void CheckFinalState(Check& c) {
  c.completed = true;
  for (const auto& [key, f] : c.finals) {
    const auto name = c.names.find(key);
    if (name == c.names.end()) {
      c.Fault("no name to query " + key + " by");
      continue;
    }
    const QvString* s = name->second;
    if (f.traded) {
      YarmicStateTrade t{};
      if (drvtest::Lib().stateGetLastTrade(&t, const_cast<QvString*>(s)) != 0) {
        c.Fault("no last trade for " + key);
      } else {
        const RecordedMessage& r = f.lastTrade;
        if (t.Open != r.open || t.High != r.high || t.Low != r.low || t.Last != r.last ||
            t.TotalVolume != r.totalVolume || t.TickVolume != r.tickVolume || t.NetChange != r.last - r.reference)
          c.Fault("last trade of " + key + " differs");
        if (t.High < t.Low || t.Last > t.High || t.Last < t.Low) c.Fault("high and low of " + key + " do not hold");
      }
    }
    if (!f.quotes.empty()) {
      YarmicStateExgQuotes q{};
      if (drvtest::Lib().stateGetExgQuotes(&q, const_cast<QvString*>(s)) != 0) {
        c.Fault("no quotes for " + key);
        continue;
      }
      EXPECT_FIELD(size_t(q.StateQuoteCount), f.quotes.size());
      uint32_t bestBid = 0, bestAsk = 0;
      int32_t maxBid = 0, minAsk = 0;
      for (int i = 0; i < q.StateQuoteCount; ++i) {
        const YarmicStateExgQuote& e = q.StateExgQuotes[i];
        const auto w = f.quotes.find(e.ReportingExg);
        if (w == f.quotes.end() || e.BidPrice != w->second.bid || e.AskPrice != w->second.ask ||
            e.BidSize != int32_t(w->second.bidSize) || e.AskSize != int32_t(w->second.askSize))
          c.Fault("exchange " + std::to_string(e.ReportingExg) + " of " + key + " differs");
        maxBid = std::max(maxBid, e.BidPrice);
        minAsk = i == 0 ? e.AskPrice : std::min(minAsk, e.AskPrice);
        if (e.ReportingExg == q.BestBidExg) bestBid = uint32_t(e.BidPrice);
        if (e.ReportingExg == q.BestAskExg) bestAsk = uint32_t(e.AskPrice);
      }
      if (int32_t(bestBid) != maxBid || int32_t(bestAsk) != minAsk)
        c.Fault("best exchanges of " + key + " are not the best");
    }
    for (const auto& [at, r] : f.marketMakers) {
      YarmicStateMMQuotes m{};
      if (drvtest::Lib().stateGetMMQuotes(uint16_t(at.first), &m, const_cast<QvString*>(s)) != 0) {
        c.Fault("no market-maker book for " + key);
        break;
      }
      bool found = false;
      for (int i = 0; i < m.StateQuoteCount; ++i)
        if (Text(m.StateMMQuotes[i].pqvStringMarketMaker) == "MM" + std::to_string(at.second))
          found = m.StateMMQuotes[i].BidPrice == r.bid && m.StateMMQuotes[i].AskPrice == r.ask;
      if (!found) c.Fault("market maker " + std::to_string(at.second) + " of " + key + " differs");
    }
  }
  // A renamed symbol's old record keeps no state.
  for (const QvString* s : c.oldNames) {
    YarmicStateTrade t{};
    const int rc = drvtest::Lib().stateGetLastTrade(&t, const_cast<QvString*>(s));
    if (rc == 0) c.Fault(Text(s) + " kept its last trade after its symbol change");
  }
}

int OnMessage(const YarmicSystem* sys, const YarmicMessage* m) {
  Check& c = *g_check;
  if (m->MessageType == QvMSG_STATUS) {
    if (sys->Status == QvCORESTATUS_ERROR) c.Fault(std::string("error status ") + sys->StatusDisplay);
    if (sys->Status == QvCORESTATUS_COMPLETE && sys->ClockUpdateInterval == 0) CheckFinalState(c);
    return 0;
  }
  if (c.next >= c.want->recorded.size()) {
    c.Fault("a message the writer did not write");
  } else {
    CheckMessage(c, m, c.want->recorded[c.next]);
  }
  ++c.next;
  return 0;
}

struct Case {
  uint64_t seed;
  uint32_t symbols, exchanges, marketMakers;
  uint64_t messages;
  uint32_t perSecond;
};

TEST(SyntheticSessionThroughLibqv, EveryMessageAndTheFinalStateAreWhatTheWriterMeant) {
  const Case cases[] = {
      {1, 50, 4, 6, 30000, 2000},       // the README's mix
      {7, 3, 1, 2, 6000, 7},            // one exchange, few symbols, a second every 7 messages
      {2024, 300, 12, 40, 40000, 500},  // the benchmark's shape, smaller
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << k.seed);
    tapetest::MemorySink out;
    tapetest::TapeWriter w(out);
    tapetest::SessionSpec spec;
    spec.seed = k.seed;
    spec.symbols = k.symbols;
    spec.exchanges = k.exchanges;
    spec.marketMakers = k.marketMakers;
    spec.messages = k.messages;
    spec.messagesPerSecond = k.perSecond;
    const tapetest::SessionResult want = tapetest::writeSyntheticSession(w, spec);
    w.close();
    ASSERT_EQ(want.recorded.size(), want.messages);
    ASSERT_EQ(want.messages, k.messages);
    ASSERT_EQ(want.changes.size(), 2u);

    Check c;
    c.want = &want;
    for (const tapetest::SessionContract& sc : want.contracts) c.contracts[{sc.root, sc.option}] = sc;
    const std::string path = drvtest::TempPath("qv_session_" + std::to_string(k.seed)) + ".qv1";
    drvtest::TempFile f(path);
    ASSERT_TRUE(drvtest::WriteFile(path, out.bytes()));
    g_check = &c;
    EXPECT_EQ(drvtest::Lib().processTape(path.c_str(), nullptr, 0, 0, &OnMessage), 0);
    g_check = nullptr;

    EXPECT_EQ(c.faults, std::vector<std::string>{});
    EXPECT_EQ(c.next, want.recorded.size());
    EXPECT_TRUE(c.completed);
    // A market: most trades inside the spread, new highs and lows on the way, the best exchange
    // moving, option contracts in the mix.
    ASSERT_GT(c.trades, 100u);
    EXPECT_GE(c.tradesInside * 100, c.trades * 90) << c.tradesInside << " of " << c.trades;
    EXPECT_LT(c.tradesInside, c.trades);  // and a few outside
    EXPECT_GT(c.newHighs, 0u);
    EXPECT_GT(c.newLows, 0u);
    if (k.exchanges > 1) {
      EXPECT_GT(c.bestChanges, 0u);
    }
    EXPECT_GT(c.optionMessages, 0u);
  }
}

// Same seed, same bytes; another seed, another session.
TEST(SyntheticSessionThroughLibqv, DeterministicBySeed) {
  auto write = [](uint64_t seed) {
    tapetest::MemorySink out;
    tapetest::TapeWriter w(out);
    tapetest::SessionSpec spec;
    spec.seed = seed;
    spec.messages = 20000;
    spec.record = false;
    tapetest::writeSyntheticSession(w, spec);
    w.close();
    return out.bytes();
  };
  EXPECT_EQ(write(5), write(5));
  EXPECT_NE(write(5), write(6));
}

// ---------------------------------------------------------------------------------------------
// The README's main job: scripts/setup.sh writes the session with the writer's program and runs
// the example client on it. What it printed was read once by hand (every quote's bid below its
// ask; the watched equity's open, high, low and last consistent with its trades; each exchange's
// bid below its ask, no exchange's bid at another's ask; the best bid exchange showing the highest
// bid and the best ask exchange the lowest ask) and is kept here.

std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += "\n(exit " + std::to_string(st) + ")";
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

TEST(SyntheticSessionReadme, ThePrintedSampleIsTheOneReadByHand) {
  const fs::path dir = drvtest::TempPath("qv_readme_sample");
  fs::create_directories(dir);
  const std::string tape = (dir / "20261211.session.qv1").string();
  const std::string wrote = RunCommand(std::string(QV_TAPEWRITER_CLI) + " --session " + tape + " --messages 100000");
  EXPECT_EQ(wrote, tape + ": 100000 messages on 50 symbols\n");
  const std::string printed = RunCommand(std::string(QV_REPLAY) + " " + QV_LIBQV_PATH + " " + tape + " 2>&1");
  fs::remove_all(dir);

  // The watched equity's state, as read.
  const std::vector<std::string> state = Lines(printed, "state");
  // eR opened at 148.33 (its first trade, at the ask of its first quote, 148.30 x 148.33 on
  // exchange 3), and moved between 148.11 and 148.40 to 148.25; at the end exchange 4 holds the
  // highest bid (148.24 against 148.21 and 148.22 twice) and exchange 2 the lowest ask (148.26,
  // shared with exchange 4: the lower number keeps it), one tick apart.
  const std::vector<std::string> readByHand = {
      "state  eR last trade: open 148.33 high 148.40 low 148.11 last 148.25 volume 187731 trades 364",
      "state  eR quotes: 4 exchanges, best bid exg 4, best ask exg 2",
      "state    exg 3 bid 148.21 x 1800 ask 148.27 x 600",
      "state    exg 2 bid 148.22 x 400 ask 148.26 x 200",
      "state    exg 4 bid 148.24 x 1400 ask 148.26 x 600",
      "state    exg 1 bid 148.22 x 900 ask 148.27 x 1000",
  };
  EXPECT_EQ(state, readByHand) << printed;
  EXPECT_EQ(Lines(printed, "kinds"),
            std::vector<std::string>{"kinds  quotes 60135, market-maker quotes 12001, trades 19958, categories 7904, "
                                     "symbol changes 2, symbol spins 0"});
  EXPECT_EQ(Lines(printed, "quote    eR").front(),
            "quote    eR         09:30:00.000 bid 148.30 x 1000 ask 148.33 x 1700 exg 3");
  // Option contracts show their expiration, kind and strike.
  EXPECT_NE(printed.find("quote    oE         2027-01-15 call 35.00 09:30:00.000 bid 0.87 x 20 ask 0.95 x 17 exg 4"),
            std::string::npos);

  // What made the reading sound, as invariants over the printed lines.
  std::vector<std::string> quotes = Lines(printed, "quote");
  for (const std::string& l : Lines(printed, "mmquote")) quotes.push_back(l);
  ASSERT_FALSE(quotes.empty());
  for (const std::string& l : quotes) {
    double bid = 0, ask = 0;
    const size_t b = l.find("bid "), a = l.find("ask ");
    ASSERT_TRUE(b != std::string::npos && a != std::string::npos) << l;
    bid = std::atof(l.c_str() + b + 4);
    ask = std::atof(l.c_str() + a + 4);
    EXPECT_LT(bid, ask) << l;
  }
  ASSERT_GE(state.size(), 3u);
  double open = 0, high = 0, low = 0, last = 0;
  unsigned trades = 0;
  ASSERT_EQ(
      std::sscanf(state[0].c_str(), "state %*s last trade: open %lf high %lf low %lf last %lf volume %*u trades %u",
                  &open, &high, &low, &last, &trades),
      5)
      << state[0];
  EXPECT_GT(trades, 1u);
  EXPECT_LT(low, high);
  for (double p : {open, last}) {
    EXPECT_LE(low, p);
    EXPECT_GE(high, p);
  }
  unsigned bestBidExg = 0, bestAskExg = 0;
  ASSERT_EQ(std::sscanf(state[1].c_str(), "state %*s quotes: %*u exchanges, best bid exg %u, best ask exg %u",
                        &bestBidExg, &bestAskExg),
            2)
      << state[1];
  double maxBid = 0, minAsk = 1e18, bestBid = -1, bestAsk = -1;
  for (size_t i = 2; i < state.size(); ++i) {
    unsigned exg = 0;
    double bid = 0, ask = 0;
    ASSERT_EQ(std::sscanf(state[i].c_str(), "state exg %u bid %lf x %*d ask %lf", &exg, &bid, &ask), 3) << state[i];
    EXPECT_LT(bid, ask) << state[i];
    maxBid = std::max(maxBid, bid);
    minAsk = std::min(minAsk, ask);
    if (exg == bestBidExg) bestBid = bid;
    if (exg == bestAskExg) bestAsk = ask;
  }
  EXPECT_EQ(bestBid, maxBid);
  EXPECT_EQ(bestAsk, minAsk);
  EXPECT_LT(maxBid, minAsk);
}

}  // namespace
