// A scripted stand-in for the decoder library, for the loader and binding tests.
//
// It exports the sYarmic* names (some can be left out at build time: FAKE_OMIT_EXCLUDEOPRA,
// FAKE_OMIT_SIGNALWAIT; FAKE_VERSION sets the packed version) and, instead of reading a tape,
// replays a scenario chosen by the file name "fake:<scenario>[:<count>]":
//
//   equity    IBM on listed exchanges 3 and 5, MSFT on 3, ZED on 0; a trade of IBM/3 before the
//             tape's own symbol spin, then trades, an exchange quote, market-maker quotes (one
//             without a market maker), a category with a field of every type, an ADD of NEWS/3
//             with a trade, a MOD of MSFT/3 (old symbol MSFO on exchange 4), COMPLETE.
//   options   roots XYZ on exchange 10 and QQQ on 11, both index 1 (same atom); XYZ has a put
//             "AB" (underlying, series chain) and a call "AC" with no underlying; trades on each;
//             a MOD of AB with the old option header "AA"; COMPLETE.
//   odd       BIG1 and BIG2 on exchange 3, both atom 65535; a symbol with the byte 0xE9; a status
//             text with 0xE9; a category of 300 fields; state answers that claim 600 entries.
//   hostile   records a careless decoder could hand over: an unknown message type, a trade with no
//             symbol, a category with fields but no field array, an option with no strings and a
//             long date-and-strike text, a symbol on listed exchange 300 (same slot as 44), an
//             empty symbol on a trade, a market-maker quote whose maker has an empty text.
//   loaded    starts with LOADED_STATE: IBM/3 has a last trade from the saved run; then a trade
//             of MSFT/3 and COMPLETE.
//   many:N    N messages cycling trade, exchange quote, trade, market-maker quote, each group of
//             four on the next of IBM/3, MSFT/3, IBM/5, ZED/0.
//
// Every run starts with INITIALIZING and RUNNING status messages. A callback result of 2
// restarts the scenario after a RESTARTING_TAPE status (at most 3 times); any other non-zero
// result stops the run and becomes its result. State queries answer from the last trade / quote
// of the QvString they are given (a symbol, or an option's date-and-strike string).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "YarmicAPI.h"

// Gives each exported name C linkage and default visibility, so it shows up unmangled in the
// shared object's dynamic symbol table where a loader can look it up by name.
#define FX extern "C" __attribute__((visibility("default")))

#ifndef FAKE_VERSION
// The build can set this value; it is what sYarmicAPIVersion returns, and it is also stored in
// sys.DLLVersion for each run.
#define FAKE_VERSION 0x0302000Bu
#endif

namespace {

// Allocates the header, the text and its terminator as one zeroed calloc block, writing the text
// past the end of the struct through String, so UserData and the other fields start at zero. The
// caller releases it with std::free, never delete.
QvString* MakeQvString(const char* text, uint16_t atom) {
  const size_t n = std::strlen(text);
  auto* q = static_cast<QvString*>(std::calloc(1, sizeof(QvString) + n + 1));
  q->Atom = atom;
  std::memcpy(q->String, text, n + 1);
  return q;
}

// One option contract of a root symbol. Messages point at hdr through pqvOptionHdr. lastPrice and
// traded answer sYarmicStateGetLastTrade when it is asked with the contract's date-and-strike
// string.
struct Contract {
  QvOptionHdr hdr{};
  int32_t lastPrice = 0;
  bool traded = false;
};

// A symbol on one listed exchange, so the same text on two exchanges is two entries (IBM/3 and
// IBM/5). qs is owned and freed by ~Run. The price and volume fields answer state queries.
struct Sym {
  QvString* qs = nullptr;
  uint16_t exg = 0;
  // Unlike qs->Atom, this value is not capped: BIG1 gets 70001 here while its atom is 65535.
  int index = 0;  // full atom (index + 1)
  bool option = false;
  std::vector<Contract*> contracts;
  int32_t lastPrice = 0;
  uint64_t volume = 0;
  bool traded = false;
};

// All state of one sYarmicProcessTape call, which lives on that call's stack. msg and sys are
// reused for every message. Every string and header that a message points at stays alive until the
// run ends.
struct Run {
  std::string name;
  std::string scenario;
  uint64_t count = 0;
  YarmicCallback callback = nullptr;
  YarmicSystem sys{};
  YarmicMessage msg{};
  Yarmic3Ext ext{};
  std::vector<Sym*> syms;
  std::vector<QvString*> extraStrings;
  std::vector<QvOptionHdr*> extraHdrs;
  // Category messages point into this array. A later Category with fewer fields rewrites only the
  // first nfields entries, so callers must keep nfields at or below 300.
  QvCategoryField fields[300]{};
  char statusText[128] = "";
  // Set to -1 for status messages and to the Sym's index otherwise. This is the value
  // sYarmicGetSymbolAtom32 reports.
  int currentIndex = -1;
  // Set only by the odd scenario; it makes the state quote queries claim larger counts.
  bool odd = false;
  bool useExt = false;  // the next messages carry the microsecond stamps
  // The bare contract that the hostile scenario creates is released here too, because it sits in
  // its symbol's contracts list.
  ~Run() {
    for (Sym* s : syms) {
      for (Contract* c : s->contracts) delete c;
      std::free(s->qs);
      delete s;
    }
    for (QvString* q : extraStrings) std::free(q);
    for (QvOptionHdr* h : extraHdrs) delete h;
  }
  // Keeps the new string in extraStrings, so a message may point at it for the rest of the run.
  QvString* Str(const char* text, uint16_t atom = 1) {
    QvString* q = MakeQvString(text, atom);
    extraStrings.push_back(q);
    return q;
  }
  // The atom is capped and the index is not. Index 0 gives atom 1 and index 1; index 70000 gives
  // 70001, which is at least 65535, so the atom is 65535 and the index 70001.
  Sym* AddSym(const char* text, uint16_t exg, int index, bool option = false) {
    auto* s = new Sym;
    s->qs = MakeQvString(text, index + 1 >= 65535 ? 65535 : uint16_t(index + 1));
    s->exg = exg;
    s->index = index + 1;
    s->option = option;
    syms.push_back(s);
    return s;
  }
  // Linear search by exchange and exact text that returns null on no match. Play's scenario
  // branches expect SetUp to have added every symbol they look up.
  Sym* Find(const char* text, uint16_t exg) {
    for (Sym* s : syms)
      if (s->exg == exg && std::strcmp(s->qs->String, text) == 0) return s;
    return nullptr;
  }
};

// Per thread, so the query and spin exports only work on the thread running a tape. A second
// sYarmicProcessTape on that same thread is refused while this is set.
thread_local Run* t_run = nullptr;
// Reset when a run starts but not when it ends, so FakeLastRunMessages can still read it after
// sYarmicProcessTape returns.
thread_local unsigned long long t_delivered = 0;  // callbacks of the thread's last run

// Check throws this to unwind from deep inside Play back to sYarmicProcessTape, carrying the
// callback's result.
struct StopRun {
  int value;
};
// Thrown by Check when the callback asks for a restart; sYarmicProcessTape decides whether Play
// runs again.
struct RestartRun {};

// ClockUpdateInterval is reset after each delivery, so a clock change that Play sets reaches only
// the next message.
int Deliver(Run& r) {
  ++t_delivered;
  const int rc = r.callback(&r.sys, &r.msg);
  r.sys.ClockUpdateInterval = QvCLOCK_NOCHANGE;
  return rc;
}

// A result of 5, for example, throws StopRun{5}, and 5 becomes sYarmicProcessTape's result.
void Check(int rc) {
  if (rc == QvCALLBACKRETURN_CONTINUE) return;
  if (rc == QvCALLBACKRETURN_RESTART) throw RestartRun{};
  throw StopRun{rc};
}

// The display text has the form "name,data,0"; Running with data 0 gives "Running,0,0".
void Status(Run& r, int status, int data, const char* name) {
  r.sys.Status = status;
  r.sys.StatusData = data;
  std::snprintf(r.statusText, sizeof r.statusText, "%s,%d,0", name, data);
  r.sys.StatusDisplay = r.statusText;
  std::memset(&r.msg, 0, sizeof r.msg);
  // One empty string shared by every run and thread, created once (function-local static
  // initialization is thread safe) and freed when the library unloads.
  static const std::unique_ptr<QvString, void (*)(void*)> empty(MakeQvString("", 0), std::free);
  r.msg.coreHeader.pqvStringSymbol = empty.get();
  r.msg.MessageType = QvMSG_STATUS;
  r.currentIndex = -1;
  Check(Deliver(r));
}

// Zeroes the whole message first so no field from the previous message carries over. The
// 3-extension pointer is set only while useExt is on.
void Header(Run& r, Sym* s, Contract* c = nullptr) {
  std::memset(&r.msg, 0, sizeof r.msg);
  r.msg.coreHeader.pqvStringSymbol = s->qs;
  r.msg.coreHeader.pqvOptionHdr = c ? &c->hdr : nullptr;
  r.msg.coreHeader.ListedExg = s->exg;
  r.msg.coreHeader.ReportingExg = s->exg;
  r.msg.coreHeader.qvSessionDate.NDays = 51501;
  r.msg.coreHeader.qvExgTimestamp.MsOfDay = 34200000;
  r.msg.coreHeader.PermissionID = 7;
  r.msg.pYarmic3Ext = r.useExt ? &r.ext : nullptr;
  r.currentIndex = s->index;
  r.sys.Status = QvCORESTATUS_RUNNING;
  r.sys.StatusData = 0;
}

// A contract trade updates the contract's price but not the root's volume, while TotalVolume
// always uses s->volume. MSFT's first trade of size 300 gives volume 300 and TotalVolume
// 5000000300, which is above 4294967295.
void Trade(Run& r, Sym* s, int32_t price, uint32_t size, Contract* c = nullptr) {
  Header(r, s, c);
  YarmicTrade& t = r.msg.coreData.Trade;
  t.Price = price;
  t.PriceType = 12;
  t.PriceFlags = QvTPF_SETLAST;
  t.TradeCondition = 3;
  t.VolumeType = QvTVT_INCRVOL;
  t.BATECode = 'T';
  t.Size = size;
  t.ExgSequence = 77;
  t.RecordsBack = 0x12345;
  t.qvAnalysis.FilterThreshold = -5;
  t.qvAnalysis.SigHiLoType = QvRTA_SIGHL_HIGH;
  t.qvAnalysis.QteMatchFlagsBBO = QvRTA_QTEMATCHFLAG_CROSSED;
  if (c) {
    c->lastPrice = price;
    c->traded = true;
  } else {
    s->lastPrice = price;
    s->volume += size;
    s->traded = true;
  }
  t.TotalVolume = 5000000000ull + s->volume;
  t.Last = price;
  t.High = price + 10;
  t.Low = price - 10;
  t.Open = price - 1;
  t.NetChange = -3;
  t.ExtTradeConditions[0] = 1;
  t.ExtTradeConditions[1] = 200;
  t.ExtTradeConditions[2] = 255;
  t.ExtTradeConditions[3] = 255;
  r.msg.MessageType = QvMSG_TRADE;
  Check(Deliver(r));
}

void ExgQuote(Run& r, Sym* s, int32_t bid, int32_t ask) {
  Header(r, s);
  YarmicExgQuote& q = r.msg.coreData.ExgQuote;
  q.coreQuote.BidPrice = bid;
  q.coreQuote.AskPrice = ask;
  q.coreQuote.BidSize = 10;
  q.coreQuote.AskSize = 20;
  q.coreQuote.PriceType = 12;
  q.coreQuote.NasdaqBidTick = QvQTE_NASDBIDTICK_UP;
  q.BestBidPrice = bid;
  q.BestAskPrice = ask;
  q.BestBidExg = s->exg;
  q.BestAskExg = 9;
  q.BBOChangeFlags = QvBBOCHANGE_BIDPRICE | QvBBOCHANGE_ASKEXG;
  r.msg.MessageType = QvMSG_EXGQUOTE;
  Check(Deliver(r));
}

// mm may be null, as in equity's second quote, or a string with empty text, as in hostile.
void MMQuote(Run& r, Sym* s, QvString* mm, int32_t bid) {
  Header(r, s);
  YarmicMMQuote& q = r.msg.coreData.MMQuote;
  q.coreQuote.BidPrice = bid;
  q.coreQuote.AskPrice = bid + 5;
  q.coreQuote.PriceType = 12;
  q.pqvStringMarketMaker = mm;
  q.MarketMakerType = QvMMT_PRIMARY;
  q.QuoteType = QvMMQT_REGULAR;
  r.msg.MessageType = QvMSG_MMQUOTE;
  Check(Deliver(r));
}

// Field i takes type code i for i below 11; fields from 11 on all take type code 2 and the name
// "more". Field 0 is unset and field 2 has no FieldInfo.
void Category(Run& r, Sym* s, int nfields) {
  Header(r, s);
  static const char* names[11] = {"unset", "f64",   "f32",  "fsz",  "fdbl", "fprice",
                                  "fdate", "ftime", "fqvs", "fidx", "fmap"};
  // Each call allocates two new strings that live until the run ends, so a restarted run adds
  // more.
  QvString* catName = r.Str("Dividend", 12);
  QvString* fieldString = r.Str("CATSTR", 4);
  fieldString->UserData1 = 11;
  for (int i = 0; i < nfields; ++i) {
    QvCategoryField& f = r.fields[i];
    std::memset(&f, 0, sizeof f);
    const int type = i < 11 ? i : 2;
    f.FieldName = i < 11 ? names[i] : "more";
    f.FieldInfo = (i == 2) ? nullptr : "info";
    f.Set = i == 0 ? 0 : 1;
    f.FieldType = uint8_t(type);
    switch (type) {
      case QvCFT_64BIT:
        f.data.i64Bit = -2;
        break;  // read back unsigned
      case QvCFT_32BIT:
        f.data.i32Bit = i < 11 ? -7 : i;
        break;
      case QvCFT_STRINGZ:
        f.data.StringZ = "text";
        break;
      case QvCFT_DOUBLE:
        f.data.Double = 2.5;
        break;
      case QvCFT_PRICE:
        f.data.qvPrice.Price = 1234;
        f.data.qvPrice.PriceType = 12;
        break;
      case QvCFT_DATE:
        f.data.qvDate.NDays = 51501;
        f.data.qvDate.Year = 2024;
        break;
      case QvCFT_TIME:
        f.data.qvTime.MsOfDay = 1000;
        f.data.qvTime.Second = 1;
        break;
      case QvCFT_QvSTRING:
        f.data.pqvString = fieldString;
        break;
      case QvCFT_STRING_IDX:
      case QvCFT_STRING_MAP:
        f.data.stringTableItem.ixTable = 4;
        f.data.stringTableItem.idString = 9;
        break;
      default:
        break;
    }
  }
  r.msg.coreData.Category.pqvStringCategory = catName;
  r.msg.coreData.Category.pqvFields = r.fields;
  r.msg.coreData.Category.NFields = uint16_t(nfields);
  r.msg.MessageType = QvMSG_CATEGORY;
  Check(Deliver(r));
}

void SymbolChange(Run& r, Sym* s, uint8_t status, QvString* oldSym, uint16_t oldExg, Contract* c = nullptr,
                  QvOptionHdr* oldHdr = nullptr) {
  Header(r, s, c);
  YarmicSymbolChange& x = r.msg.coreData.SymbolChange;
  x.Status = status;
  // Any status other than ADD or DEL is shown as 'M'.
  x.StatusChar = status == QvSS_ADD ? 'A' : status == QvSS_DEL ? 'D' : 'M';
  x.pqvsSymbolOld = oldSym;
  x.pqvOptionHdrOld = oldHdr;
  x.ListedExgOld = oldExg;
  r.msg.MessageType = QvMSG_SYMBOLCHANGE;
  Check(Deliver(r));
}

// Symbol spin messages for exchange `exg` (65535: all), options or not; through `cb`.
int Spin(Run& r, uint16_t exg, unsigned options, unsigned spinID, YarmicCallback cb) {
  // An options spin yields one item per contract, so a root with no contracts yields nothing. A
  // non-options spin yields one item per symbol.
  std::vector<std::pair<Sym*, Contract*>> items;
  for (Sym* s : r.syms) {
    if (exg != QvSPIN_ALL_EXGS && s->exg != exg) continue;
    if (s->option != (options == QvSPIN_OPTIONS)) continue;
    if (s->option) {
      for (Contract* c : s->contracts) items.push_back({s, c});
    } else {
      items.push_back({s, nullptr});
    }
  }
  // Returns this error without calling cb when nothing matches.
  if (items.empty()) return QvAPIERR_NOSYMBOLS_FOR_LSTEXG;
  // A spin can run from inside a callback through sYarmicSpinSymbols while the current message is
  // still being handled. The state is saved and restored so that message looks unchanged
  // afterward. Only Status and StatusData of sys are restored because Header changes only those.
  const YarmicMessage saved = r.msg;
  const YarmicSystem savedSys = r.sys;
  const int savedIndex = r.currentIndex;
  for (size_t i = 0; i < items.size(); ++i) {
    Header(r, items[i].first, items[i].second);
    YarmicSymbolSpin& sp = r.msg.coreData.SymbolSpin;
    sp.SpinID = spinID;
    // IterCount counts from 0. In equity's spin the four symbols get counts 0 to 3, each with
    // limit 4.
    sp.IterLimit = uint32_t(items.size());
    sp.IterCount = uint32_t(i);
    r.msg.MessageType = QvMSG_SYMBOLSPIN;
    // Any non-zero result ends the spin early, yet Spin still returns 0. Spin results bypass
    // Check, so they can neither restart nor stop the run.
    if (cb(&r.sys, &r.msg) != 0) break;
  }
  r.msg = saved;
  r.sys.Status = savedSys.Status;
  r.sys.StatusData = savedSys.StatusData;
  r.currentIndex = savedIndex;
  return 0;
}

// The date-and-strike, underlying and series strings get atoms 1, 2 and 3. A null underlying or
// series stays null.
Contract* AddContract(Run& r, Sym* root, const char* ds, const char* underlying, const char* series, uint32_t ndays,
                      int32_t strike, uint8_t put) {
  auto* c = new Contract;
  c->hdr.pqvsDateAndStrike = r.Str(ds, 1);
  c->hdr.pqvsUnderlying = underlying ? r.Str(underlying, 2) : nullptr;
  c->hdr.pqvsSeriesChain = series ? r.Str(series, 3) : nullptr;
  c->hdr.pqvsSpecialSettle = nullptr;
  c->hdr.exgUnderlying = 3;
  c->hdr.contractUnit = 100;
  c->hdr.strikePrice = strike;
  c->hdr.PutCall = put;
  c->hdr.expirationCycle = 1;
  c->hdr.qvExpirationDate.NDays = ndays;
  c->hdr.qvExpirationDate.Year = 2024;
  root->contracts.push_back(c);
  return c;
}

// One pass of the scenario. A restart calls this again with the symbols and trade state from
// earlier passes kept, since SetUp is not run again.
void Play(Run& r) {
  // The permission set is empty for the INITIALIZING message and "AA" for everything after it.
  r.sys.PermissionSet = "";
  Status(r, QvCORESTATUS_INITIALIZING, 0, "Initializing");
  r.sys.PermissionSet = "AA";
  r.sys.TapeDisplay = "Fake tape";
  if (r.scenario == "loaded") {
    Status(r, QvCORESTATUS_LOADED_STATE, 0, "LoadedState");
  }
  Status(r, QvCORESTATUS_RUNNING, 0, "Running");
  r.sys.ClockUpdateInterval = QvCLOCK_SECOND;
  r.sys.qvTime.MsOfDay = 34201000;
  r.sys.qvTime.Hour = 9;
  r.sys.qvTime.Minute = 30;
  r.sys.qvTime.Second = 1;
  if (r.scenario == "equity") {
    Sym* ibm3 = r.Find("IBM", 3);
    Sym* msft = r.Find("MSFT", 3);
    Sym* ibm5 = r.Find("IBM", 5);
    Sym* zed = r.Find("ZED", 0);
    Trade(r, ibm3, 1500, 100);  // before the tape's own spin
    Spin(r, QvSPIN_ALL_EXGS, QvSPIN_NON_OPTIONS, 0, r.callback);
    // The microsecond stamps ride only on the IBM/5 trade, since useExt is switched off right
    // after it.
    r.ext.MicrosOfDaySRC = 34201000123ull;
    r.ext.MicrosOfDayPTP1 = 1ull << 40;
    r.ext.MicrosOfDayPTP2 = 3;
    r.useExt = true;
    Trade(r, ibm5, 1510, 200);
    r.useExt = false;
    Trade(r, msft, 4000, 300);
    Trade(r, zed, 10, 5);
    ExgQuote(r, ibm3, 1499, 1501);
    MMQuote(r, ibm3, r.Str("MMA1", 1), 1498);
    MMQuote(r, ibm3, nullptr, 1497);
    Category(r, msft, 11);
    Category(r, ibm3, 3);  // fewer fields: the rest keep the earlier values
    Sym* news = r.Find("NEWS", 3);
    // On a restarted pass NEWS already exists from the first pass, so it is found instead of being
    // added twice.
    if (!news) news = r.AddSym("NEWS", 3, 2);
    SymbolChange(r, news, QvSS_ADD, nullptr, 0);
    Trade(r, news, 700, 1);
    QvString* old = r.Str("MSFO", 2);
    SymbolChange(r, msft, QvSS_MOD, old, 4);
    Trade(r, ibm3, 1520, 50);
  } else if (r.scenario == "options") {
    Sym* xyz = r.Find("XYZ", 10);
    Sym* qqq = r.Find("QQQ", 11);
    // Relies on SetUp's order: XYZ's contracts are AB then AC, and QQQ's only contract is BD.
    Contract* ab = xyz->contracts[0];
    Contract* ac = xyz->contracts[1];
    Contract* bd = qqq->contracts[0];
    Trade(r, xyz, 250, 10, ab);
    Trade(r, xyz, 120, 5, ac);
    Trade(r, qqq, 330, 7, bd);
    // A copy of AB's header with a different date-and-strike, expiration and no series. extraHdrs
    // owns it.
    auto* oldHdr = new QvOptionHdr(ab->hdr);
    r.extraHdrs.push_back(oldHdr);
    oldHdr->pqvsDateAndStrike = r.Str("AA", 9);
    oldHdr->qvExpirationDate.NDays = 51490;
    oldHdr->pqvsSeriesChain = nullptr;
    // The old symbol is a new string, not XYZ's own qs, so FindState would not match it.
    SymbolChange(r, xyz, QvSS_MOD, r.Str("XYZ", 1), 10, ab, oldHdr);
    Trade(r, xyz, 260, 10, ab);
  } else if (r.scenario == "odd") {
    Sym* b1 = r.Find("BIG1", 3);
    Sym* b2 = r.Find("BIG2", 3);
    Sym* lat = r.Find("CAF\xE9", 3);
    Trade(r, b1, 100, 1);
    Trade(r, b2, 200, 2);
    Trade(r, lat, 300, 3);
    Trade(r, b1, 101, 1);
    Category(r, b2, 300);
    // Set directly rather than through Status, so the message type stays at the memset's zero and
    // currentIndex keeps the last trade's index.
    r.sys.Status = QvCORESTATUS_ERROR;
    std::snprintf(r.statusText, sizeof r.statusText, "Erreur \xE9,1,0");
    r.sys.StatusDisplay = r.statusText;
    std::memset(&r.msg, 0, sizeof r.msg);
    r.msg.coreHeader.pqvStringSymbol = r.Str("", 0);
    Check(Deliver(r));
  } else if (r.scenario == "loaded") {
    Trade(r, r.Find("MSFT", 3), 4100, 1);
  } else if (r.scenario == "hostile") {
    Sym* a = r.Find("HIGH", 300);
    Sym* b = r.Find("LOW", 44);
    Sym* empty = r.Find("", 3);
    Sym* opt = r.Find("OPT", 10);
    Trade(r, a, 1, 1);
    Trade(r, b, 2, 2);
    Trade(r, a, 3, 3);
    Trade(r, empty, 4, 4);
    // An unknown message type, 99, sent with a normal header.
    Header(r, a);
    r.msg.MessageType = 99;
    Check(Deliver(r));
    Header(r, a);
    r.msg.coreHeader.pqvStringSymbol = nullptr;
    r.msg.MessageType = QvMSG_TRADE;
    Check(Deliver(r));
    // The category claims 40 fields while its field array and name pointers are null.
    Header(r, a);
    r.msg.coreData.Category.NFields = 40;
    r.msg.coreData.Category.pqvFields = nullptr;
    r.msg.coreData.Category.pqvStringCategory = nullptr;
    r.msg.MessageType = QvMSG_CATEGORY;
    Check(Deliver(r));
    // contracts[0] is the bare contract, whose header pointers are all null.
    Trade(r, opt, 5, 5, opt->contracts[0]);
    Trade(r, opt, 6, 6, opt->contracts[1]);
    MMQuote(r, a, r.Str("", 1), 7);
    // The old symbol is null and the old header is the other contract's header.
    SymbolChange(r, opt, QvSS_MOD, nullptr, 10, opt->contracts[0], &opt->contracts[1]->hdr);
  } else if (r.scenario == "many") {
    // (i>>2)&3 picks the symbol for each group of four: i 0–3 is IBM/3, 4–7 MSFT/3, 8–11 IBM/5,
    // 12–15 ZED/0, and 16 wraps around. i&3 picks the kind: 0 and 2 trade, 1 exchange quote, 3
    // market-maker quote.
    Sym* list[4] = {r.Find("IBM", 3), r.Find("MSFT", 3), r.Find("IBM", 5), r.Find("ZED", 0)};
    QvString* mm = r.Str("MMA1", 1);
    // A count of 0, from a missing or non-numeric ":N", sends no data messages.
    for (uint64_t i = 0; i < r.count; ++i) {
      Sym* s = list[(i >> 2) & 3];
      switch (i & 3) {
        case 0:
        case 2:
          // The price repeats every 256 messages: i=257 gives 1001.
          Trade(r, s, int32_t(1000 + (i & 255)), 1);
          break;
        case 1:
          ExgQuote(r, s, 999, 1001);
          break;
        default:
          MMQuote(r, s, mm, 998);
          break;
      }
    }
  }
  Status(r, QvCORESTATUS_COMPLETE, 0, "Complete");
}

// Runs once per sYarmicProcessTape call, before the first Play. An unknown scenario adds no
// symbols, and Play then sends only status messages.
void SetUp(Run& r) {
  if (r.scenario == "equity" || r.scenario == "many" || r.scenario == "loaded") {
    r.AddSym("IBM", 3, 0);
    r.AddSym("MSFT", 3, 1);
    r.AddSym("IBM", 5, 0);
    r.AddSym("ZED", 0, 0);
    if (r.scenario == "loaded") {
      Sym* ibm = r.Find("IBM", 3);
      // Gives IBM/3 state as if from a saved run, so a last-trade query answers 1555 and volume 42
      // before any trade.
      ibm->traded = true;
      ibm->lastPrice = 1555;
      ibm->volume = 42;
    }
  } else if (r.scenario == "options") {
    Sym* xyz = r.AddSym("XYZ", 10, 0, true);
    AddContract(r, xyz, "AB", "XYZU", "XYZS", 51000, 50000, 1);
    AddContract(r, xyz, "AC", nullptr, nullptr, 51030, 55000, 0);
    Sym* qqq = r.AddSym("QQQ", 11, 0, true);
    AddContract(r, qqq, "BD", "QQQU", nullptr, 51000, 60000, 0);
    // XYZU is a plain symbol on exchange 3, so options spins skip it.
    r.AddSym("XYZU", 3, 5);
  } else if (r.scenario == "hostile") {
    r.AddSym("HIGH", 300, 0);
    r.AddSym("LOW", 44, 0);
    // Index 9 gives this empty-text symbol atom 10.
    r.AddSym("", 3, 9);
    Sym* opt = r.AddSym("OPT", 10, 1, true);
    // The value-initialized header leaves every string pointer null.
    auto* bare = new Contract;
    opt->contracts.push_back(bare);  // no strings at all
    AddContract(r, opt, "LONGER", "U", nullptr, 51000, 1000, 0);
  } else if (r.scenario == "odd") {
    r.odd = true;
    // Both indexes are beyond 16 bits, so both symbols get the capped atom 65535.
    r.AddSym("BIG1", 3, 70000);
    r.AddSym("BIG2", 3, 70001);
    r.AddSym("CAF\xE9", 3, 4);
  }
}

// The record a state query is about: a symbol by its QvString, or an option contract by its
// date-and-strike QvString.
bool FindState(Run& r, const QvString* q, Sym** sym, Contract** con) {
  // Matches by pointer, not by text: only the exact string a message carried finds its record. A
  // copy with the same text, or a contract's underlying or series string, finds nothing.
  for (Sym* s : r.syms) {
    if (s->qs == q) {
      *sym = s;
      *con = nullptr;
      return true;
    }
    for (Contract* c : s->contracts) {
      if (c->hdr.pqvsDateAndStrike == q) {
        *sym = s;
        *con = c;
        return true;
      }
    }
  }
  return false;
}

// Freed with the library, so that loading and unloading the fake leaves nothing behind.
const std::unique_ptr<QvString, void (*)(void*)> g_mmStateText(MakeQvString("MMB2", 6), std::free);
// This one string is pointed at by every market-maker state entry of every run.
QvString* const g_mmState = g_mmStateText.get();

}  // namespace

FX unsigned int sYarmicAPIVersion(void) { return FAKE_VERSION; }

// For tests only: how many messages the calling thread's last run handed to its callback.
FX unsigned long long FakeLastRunMessages(void) { return t_delivered; }

// Name parsing: "fake:many:12" gives scenario "many" and count 12. "fake:equity" has no second
// colon, so substr takes the rest and count stays 0.
FX int sYarmicProcessTape(const char* pszFilename, const char*, unsigned int, int UserData,
                          YarmicCallback callbackFunction) {
  if (!pszFilename || !callbackFunction) return QvAPIERR_BAD_PARAMETERS;
  // Refuses a nested run on a thread that is already playing a tape.
  if (t_run) return QvAPIERR_BAD_PARAMETERS;
  if (std::strncmp(pszFilename, "fake:", 5) != 0) return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  Run run;
  run.name = pszFilename;
  std::string rest = pszFilename + 5;
  const size_t colon = rest.find(':');
  run.scenario = rest.substr(0, colon);
  if (colon != std::string::npos) run.count = std::strtoull(rest.c_str() + colon + 1, nullptr, 10);
  run.callback = callbackFunction;
  run.sys.UserData = UserData;
  run.sys.DLLVersion = int32_t(FAKE_VERSION);
  run.sys.qvDate.NDays = 51501;
  run.sys.qvDate.Year = 2024;
  run.sys.qvDate.Month = 1;
  run.sys.qvDate.Day = 2;
  // Points at the Run on this call's stack, so it is only valid until the call returns.
  run.sys.ThreadInstance = &run;
  SetUp(run);
  t_delivered = 0;
  t_run = &run;
  int result = 0;
  // Play runs at most four times. The fourth restart request, seen when restarts is 3, ends the
  // loop with result 0. A restart asked in reply to the RESTARTING_TAPE status itself is ignored
  // and Play simply runs again.
  for (int restarts = 0;; ++restarts) {
    try {
      Play(run);
      result = 0;
      break;
    } catch (const StopRun& s) {
      result = s.value;
      break;
    } catch (const RestartRun&) {
      if (restarts >= 3) break;
      try {
        Status(run, QvCORESTATUS_RESTARTING_TAPE, 0, "RestartingTape");
      } catch (const StopRun& s) {
        result = s.value;
        break;
      } catch (const RestartRun&) {
      }
    }
  }
  // Cleared on every path out of the loop, so the state queries fail again once the run is over.
  t_run = nullptr;
  return result;
}

// Reports two fixed tapes and returns the count 2. A null callback returns 0 with no calls. The
// first size, (5<<30)+7, does not fit in 32 bits.
FX int sYarmicListTapes(unsigned int, YarmicCallbackTapeList cb, void* param) {
  if (!cb) return 0;
  YarmicTapeFile f{};
  std::snprintf(f.PathnameStrZ, sizeof f.PathnameStrZ, "/home/YarmicData/20240102.AA.qvb");
  f.FileSize = (5ull << 30) + 7;
  f.TapeDate.NDays = 51501;
  f.TapeDate.Year = 2024;
  // Copying 3 bytes includes the terminator.
  std::memcpy(f.PermSet, "AA", 3);
  cb(param, &f);
  YarmicTapeFile g{};
  std::snprintf(g.PathnameStrZ, sizeof g.PathnameStrZ, "/home/YarmicData/20240103.AB.qvb");
  g.FileSize = 1000;
  g.TapeDate.NDays = 51502;
  std::memcpy(g.PermSet, "AB", 3);
  cb(param, &g);
  return 2;
}

// Reports one fixed library entry and returns 1, or returns 0 with no call when the callback is
// null.
FX int sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList cb, void* param) {
  if (!cb) return 0;
  YarmicAPIDLLFile f{};
  std::snprintf(f.PathnameStrZ, sizeof f.PathnameStrZ, "/usr/lib/libqv.so");
  f.FileSize = 123456;
  f.BuildDate.NDays = 51400;
  f.BuildTime.Hour = 12;
  f.verMajor = 3;
  f.verMinor = 2;
  f.verBuild = 11;
  cb(param, &f);
  return 1;
}

// Works only inside a callback on the running thread. Spin messages carry tempUserData, and the
// run's own value is put back afterward. A null tempCallback spins through the run's current
// callback. Returns 0, or the no-symbols error.
FX int sYarmicSpinSymbols(unsigned short ListedExg, unsigned int controlFlags, unsigned int spinID,
                          YarmicCallback tempCallback, int tempUserData) {
  Run* r = t_run;
  if (!r) return QvAPIERR_NOT_CALLBACK_THREAD;
  const int32_t savedUD = r->sys.UserData;
  r->sys.UserData = tempUserData;
  const int rc = Spin(*r, ListedExg, controlFlags, spinID, tempCallback ? tempCallback : r->callback);
  r->sys.UserData = savedUD;
  return rc;
}

// Writes one line naming the run's tape. Failing to open the file gives QvAPIERR_EXCEPTION.
FX int sYarmicSaveState(const char* szStateFilename, unsigned int) {
  if (!t_run) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!szStateFilename) return QvAPIERR_BAD_PARAMETERS;
  FILE* f = std::fopen(szStateFilename, "wb");
  if (!f) return QvAPIERR_EXCEPTION;
  std::fprintf(f, "FAKESTATE %s\n", t_run->name.c_str());
  std::fclose(f);
  return 0;
}

// Always answers with empty text inside a run.
FX int sYarmicGetStateData(char* buffer, int bufferSize, int, int, int, QvString*) {
  if (!t_run) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!buffer || bufferSize <= 0) return QvAPIERR_BAD_PARAMETERS;
  buffer[0] = '\0';
  return 0;
}

// A contract answers with its own price and volume 1; a symbol answers with its price and
// accumulated volume. Loaded IBM/3 gives Last 1555, High 1565 and TotalVolume 42. A record that
// has never traded gives NODATATYPE.
FX int sYarmicStateGetLastTrade(YarmicStateTrade* st, QvString* q) {
  Run* r = t_run;
  if (!r) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!st || !q) return QvAPIERR_BAD_PARAMETERS;
  Sym* s;
  Contract* c;
  if (!FindState(*r, q, &s, &c)) return QvAPIERR_NOSESSION_FOR_SYMBOL;
  const bool traded = c ? c->traded : s->traded;
  if (!traded) return QvAPIERR_NODATATYPE_FOR_SESSION;
  std::memset(st, 0, sizeof *st);
  st->Last = c ? c->lastPrice : s->lastPrice;
  st->Price = st->Last;
  st->High = st->Last + 10;
  st->TotalVolume = c ? 1 : s->volume;
  st->PriceType = 12;
  return 0;
}

FX int sYarmicStateGetExgQuotes(YarmicStateExgQuotes* st, QvString* q) {
  Run* r = t_run;
  if (!r) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!st || !q) return QvAPIERR_BAD_PARAMETERS;
  Sym* s;
  Contract* c;
  if (!FindState(*r, q, &s, &c)) return QvAPIERR_NOSESSION_FOR_SYMBOL;
  std::memset(st, 0, sizeof *st);
  // The reported count is 30 in odd and 2 otherwise, while the loop fills only the first 24
  // entries. Entry i holds bid 1000+i and reporting exchange i+1.
  st->StateQuoteCount = r->odd ? 30 : 2;
  st->PriceType = 12;
  st->BestAskExg = 9;
  st->BestBidExg = s->exg;
  for (int i = 0; i < 24; ++i) {
    st->StateExgQuotes[i].BidPrice = 1000 + i;
    st->StateExgQuotes[i].ReportingExg = uint16_t(i + 1);
  }
  return 0;
}

FX int sYarmicStateGetMMQuotes(unsigned short ReportingExg, YarmicStateMMQuotes* st, QvString* q) {
  Run* r = t_run;
  if (!r) return QvAPIERR_NOT_CALLBACK_THREAD;
  if (!st || !q) return QvAPIERR_BAD_PARAMETERS;
  Sym* s;
  Contract* c;
  if (!FindState(*r, q, &s, &c)) return QvAPIERR_NOSESSION_FOR_SYMBOL;
  std::memset(st, 0, sizeof *st);
  // The count is 600 in odd and 1 otherwise; 512 entries are filled. AskPrice carries the
  // ReportingExg argument, so the caller can see which exchange it asked for.
  st->StateQuoteCount = r->odd ? 600 : 1;
  st->PriceType = 12;
  for (int i = 0; i < 512; ++i) {
    st->StateMMQuotes[i].BidPrice = 2000 + i;
    st->StateMMQuotes[i].AskPrice = int32_t(ReportingExg);
    st->StateMMQuotes[i].pqvStringMarketMaker = g_mmState;
    st->StateMMQuotes[i].MarketMakerType = QvMMT_REGULAR;
  }
  return 0;
}

// Type 0 is treated as 10, and types above 39 give 0. Types below 20 scale by powers of ten around
// 10: 1500 with type 12 is multiplied twice by 10, giving 150000, and type 8 gives 15. Types 20 to
// 39 scale by powers of two around 30, so type 28 divides by 4.
FX double sYarmicPriceToDouble(int lPrice, unsigned char PriceType) {
  if (PriceType == 0) PriceType = 10;
  if (PriceType > 39) return 0.0;
  double v = lPrice;
  if (PriceType < 20) {
    for (int i = PriceType; i < 10; ++i) v /= 10.0;
    for (int i = 10; i < PriceType; ++i) v *= 10.0;
  } else {
    for (int i = PriceType; i < 30; ++i) v /= 2.0;
    for (int i = 30; i < PriceType; ++i) v *= 2.0;
  }
  return v;
}

// Writes up to 260 bytes, terminator included, whatever the buffer's real size, so callers must
// pass at least that much. Returns snprintf's count.
FX int sYarmicPriceFormat(char* szBuff, int lPrice, unsigned char PriceType, int expandWidth, bool) {
  if (!szBuff) return 0;
  if (expandWidth > 259) expandWidth = 259;
  return std::snprintf(szBuff, 260, "%*g", expandWidth, sYarmicPriceToDouble(lPrice, PriceType));
}

// Returns the price unchanged; both type arguments are ignored.
FX int sYarmicPriceConvert(int lPrice, unsigned char, unsigned char) { return lPrice; }

// Sets only the year, to a fixed value.
FX void sYarmicDateFromNDays(QvDate* d) {
  if (d) d->Year = 2024;
}
// Sets only the day count, to a fixed value.
FX void sYarmicDateFromYMD(QvDate* d) {
  if (d) d->NDays = 51501;
}

// Outside a run this returns empty text. A table outside 0–63 or an index outside 0–1000 gives
// null. Table 3, index 2 gives a fixed text holding the byte 0xE9.
FX const char* sYarmicGetDefinedString(int ixTable, int ixString) {
  static thread_local char text[64];
  if (!t_run) return "";
  if (ixTable < 0 || ixTable > 63) return nullptr;
  if (ixString < 0 || ixString > 1000) return nullptr;
  if (ixTable == 3 && ixString == 2) return "Bourse \xE9";
  // One stable text per (table, index) for the run: the binding caches by these numbers.
  static thread_local std::vector<std::string>* texts = nullptr;
  // Each thread allocates this once, with 64064 slots, and never frees it, so returned pointers
  // stay valid after the run. (4, 9) gives "T4-S9".
  if (!texts) texts = new std::vector<std::string>(64 * 1001);
  std::string& s = (*texts)[size_t(ixTable) * 1001 + size_t(ixString)];
  if (s.empty()) {
    std::snprintf(text, sizeof text, "T%d-S%d", ixTable, ixString);
    s = text;
  }
  return s.c_str();
}

// Returns snprintf's full length, which exceeds nBufferBytes-1 when the name is cut short. Returns
// -1 outside a run or with no buffer.
FX int sYarmicGetTapeName(char* szBuffTapename, int nBufferBytes) {
  if (!t_run || !szBuffTapename || nBufferBytes < 1) return -1;
  const int n = std::snprintf(szBuffTapename, size_t(nBufferBytes), "%s", t_run->name.c_str());
  return n;
}

#ifndef FAKE_OMIT_SIGNALWAIT
// Answers 0 inside a run and -1 outside one.
FX int sYarmicSignalWaitEvent(const YarmicSystem*, bool) { return t_run ? 0 : -1; }
#endif

// Later deliveries, and spins without a temporary callback, use the new callback. The previous one
// is returned. With no run or a null argument it returns null and changes nothing.
FX YarmicCallback sYarmicSetCallback(YarmicCallback cb) {
  if (!t_run || !cb) return nullptr;
  YarmicCallback prev = t_run->callback;
  t_run->callback = cb;
  return prev;
}

// -1 during status messages, otherwise the symbol's index: MSFT, added with index 1, reports 2,
// and BIG1 reports 70001.
FX int sYarmicGetSymbolAtom32(void) {
  if (!t_run) return QvAPIERR_NOT_CALLBACK_THREAD;
  return t_run->currentIndex;
}

#ifndef FAKE_OMIT_EXCLUDEOPRA
// Inside a run this answers 0. Outside one it answers 1000 plus the id's low byte, so 0x1FF gives
// 1255.
FX int sYarmicExcludeOpraExch(int opraId) { return t_run ? 0 : 1000 + (opraId & 0xFF); }
#endif
