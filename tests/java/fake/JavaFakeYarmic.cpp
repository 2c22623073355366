// A second scripted decoder library for the Java tests, covering what the shared fake does not:
// option quotes, option market-maker quotes and option categories, the tape's own option spin
// with its SYMBOLSPIN status messages, symbols first seen after the spin, two live records that
// share one atom, a redefined category, and listings that stop on the callback's result.
// Scenarios, chosen by the file name "jfake:<scenario>":
//
//   options   root OPQ (exchange 10, atom 7) with contract AB (underlying UND, series chain SER,
//             special settlement SET) and contract CD (no strings but its own); an exchange quote,
//             a market-maker quote (maker MMX) and a two-field category "Greeks" of AB; the tape's
//             spin of both contracts between SYMBOLSPIN STARTING and COMPLETE; a trade of CD.
//   marks     AAA and BBB on exchange 3 spun by the tape; then trades of AAA, BBB, CCC (never spun),
//             DDD (a second live record with BBB's atom), BBB, DDD; a category "Cat" of three
//             fields, then "Cat" redefined (another record) with five fields.
//
// Every run starts with INITIALIZING (empty permission set) and RUNNING ("AA") and ends with
// COMPLETE; a non-zero callback result stops the run and becomes its result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "YarmicAPI.h"

#define FX extern "C" __attribute__((visibility("default")))

namespace {

struct Stop {
  int value;
};

struct Run {
  YarmicCallback cb = nullptr;
  YarmicSystem sys{};
  YarmicMessage msg{};
  std::vector<QvString*> strings;
  std::vector<QvOptionHdr*> hdrs;
  QvCategoryField fields[8]{};
  QvString* empty = nullptr;
  ~Run() {
    for (QvString* q : strings) std::free(q);
    for (QvOptionHdr* h : hdrs) delete h;
  }
  QvString* Str(const char* text, uint16_t atom) {
    const size_t n = std::strlen(text);
    auto* q = static_cast<QvString*>(std::calloc(1, sizeof(QvString) + n + 1));
    q->Atom = atom;
    std::memcpy(q->String, text, n + 1);
    strings.push_back(q);
    return q;
  }
  QvOptionHdr* Hdr(QvString* ds, QvString* und, QvString* ser, QvString* set, int32_t strike, uint8_t put) {
    auto* h = new QvOptionHdr{};
    h->pqvsDateAndStrike = ds;
    h->pqvsUnderlying = und;
    h->pqvsSeriesChain = ser;
    h->pqvsSpecialSettle = set;
    h->strikePrice = strike;
    h->PutCall = put;
    h->contractUnit = 100;
    h->qvExpirationDate.NDays = 51600;
    hdrs.push_back(h);
    return h;
  }
};

thread_local Run* t_run = nullptr;

void Deliver(Run& r) {
  const int rc = r.cb(&r.sys, &r.msg);
  if (rc != 0) throw Stop{rc};
}

void Status(Run& r, int status, int data) {
  std::memset(&r.msg, 0, sizeof r.msg);
  r.msg.coreHeader.pqvStringSymbol = r.empty;
  r.msg.MessageType = QvMSG_STATUS;
  r.sys.Status = status;
  r.sys.StatusData = data;
  Deliver(r);
}

void Header(Run& r, QvString* sym, uint16_t exg, QvOptionHdr* hdr, uint32_t type) {
  std::memset(&r.msg, 0, sizeof r.msg);
  r.msg.coreHeader.pqvStringSymbol = sym;
  r.msg.coreHeader.pqvOptionHdr = hdr;
  r.msg.coreHeader.ListedExg = exg;
  r.msg.coreHeader.ReportingExg = exg;
  r.msg.MessageType = type;
  r.sys.Status = QvCORESTATUS_RUNNING;
  r.sys.StatusData = 0;
}

void Trade(Run& r, QvString* sym, uint16_t exg, QvOptionHdr* hdr, int32_t price) {
  Header(r, sym, exg, hdr, QvMSG_TRADE);
  r.msg.coreData.Trade.Price = price;
  r.msg.coreData.Trade.Size = 1;
  Deliver(r);
}

void Category(Run& r, QvString* sym, uint16_t exg, QvOptionHdr* hdr, QvString* name, int n) {
  Header(r, sym, exg, hdr, QvMSG_CATEGORY);
  static const char* names[8] = {"delta", "gamma", "f2", "f3", "f4", "f5", "f6", "f7"};
  for (int i = 0; i < n; ++i) {
    QvCategoryField& f = r.fields[i];
    std::memset(&f, 0, sizeof f);
    f.FieldName = names[i];
    f.FieldInfo = i == 0 ? "greek" : nullptr;
    f.Set = 1;
    f.FieldType = i == 0 ? QvCFT_STRINGZ : QvCFT_32BIT;
    if (i == 0) {
      f.data.StringZ = "0.5";
    } else {
      f.data.i32Bit = i;
    }
  }
  r.msg.coreData.Category.pqvStringCategory = name;
  r.msg.coreData.Category.pqvFields = r.fields;
  r.msg.coreData.Category.NFields = uint16_t(n);
  Deliver(r);
}

void SpinMessage(Run& r, QvString* sym, uint16_t exg, QvOptionHdr* hdr, uint32_t i, uint32_t n) {
  Header(r, sym, exg, hdr, QvMSG_SYMBOLSPIN);
  r.msg.coreData.SymbolSpin.IterLimit = n;
  r.msg.coreData.SymbolSpin.IterCount = i;
  Deliver(r);
}

void Play(Run& r, const std::string& scenario) {
  r.sys.PermissionSet = "";
  Status(r, QvCORESTATUS_INITIALIZING, 0);
  r.sys.PermissionSet = "AA";
  Status(r, QvCORESTATUS_RUNNING, 0);
  if (scenario == "options") {
    QvString* root = r.Str("OPQ", 7);
    QvOptionHdr* ab = r.Hdr(r.Str("AB", 1), r.Str("UND", 3), r.Str("SER", 4), r.Str("SET", 5), 42000, 1);
    QvOptionHdr* cd = r.Hdr(r.Str("CD", 2), nullptr, nullptr, nullptr, 43000, 0);
    Header(r, root, 10, ab, QvMSG_EXGQUOTE);
    r.msg.coreData.ExgQuote.coreQuote.BidPrice = 100;
    Deliver(r);
    Header(r, root, 10, ab, QvMSG_MMQUOTE);
    r.msg.coreData.MMQuote.coreQuote.BidPrice = 99;
    r.msg.coreData.MMQuote.pqvStringMarketMaker = r.Str("MMX", 9);
    Deliver(r);
    Category(r, root, 10, ab, r.Str("Greeks", 20), 2);
    Status(r, QvCORESTATUS_SYMBOLSPIN, QvCSSYMBOLSPIN_STARTING);
    SpinMessage(r, root, 10, ab, 0, 2);
    SpinMessage(r, root, 10, cd, 1, 2);
    Status(r, QvCORESTATUS_SYMBOLSPIN, QvCSSYMBOLSPIN_COMPLETE);
    Trade(r, root, 10, cd, 7);
  } else if (scenario == "marks") {
    QvString* aaa = r.Str("AAA", 1);
    QvString* bbb = r.Str("BBB", 2);
    Status(r, QvCORESTATUS_SYMBOLSPIN, QvCSSYMBOLSPIN_STARTING);
    SpinMessage(r, aaa, 3, nullptr, 0, 2);
    SpinMessage(r, bbb, 3, nullptr, 1, 2);
    Status(r, QvCORESTATUS_SYMBOLSPIN, QvCSSYMBOLSPIN_COMPLETE);
    QvString* ccc = r.Str("CCC", 3);
    QvString* ddd = r.Str("DDD", 2);  // a second live record with BBB's atom
    Trade(r, aaa, 3, nullptr, 1);
    Trade(r, bbb, 3, nullptr, 2);
    Trade(r, ccc, 3, nullptr, 3);
    Trade(r, ddd, 3, nullptr, 4);
    Trade(r, bbb, 3, nullptr, 5);
    Trade(r, ddd, 3, nullptr, 6);
    Category(r, aaa, 3, nullptr, r.Str("Cat", 5), 3);
    Category(r, aaa, 3, nullptr, r.Str("Cat", 5), 5);
  }
  Status(r, QvCORESTATUS_COMPLETE, 0);
}

}  // namespace

FX unsigned int sYarmicAPIVersion(void) { return 0x03020063u; }

FX int sYarmicProcessTape(const char* name, const char*, unsigned int, int UserData, YarmicCallback cb) {
  if (name == nullptr || cb == nullptr || t_run != nullptr) return QvAPIERR_BAD_PARAMETERS;
  if (std::strncmp(name, "jfake:", 6) != 0) return QvAPIERR_OPEN_TAPE_FILE_FAILED;
  Run run;
  run.cb = cb;
  run.sys.UserData = UserData;
  run.empty = run.Str("", 0);
  t_run = &run;
  int result = 0;
  try {
    Play(run, name + 6);
  } catch (const Stop& s) {
    result = s.value;
  }
  t_run = nullptr;
  return result;
}

// Three tapes; the listing stops at the first non-zero callback result and returns the number
// of records delivered.
FX int sYarmicListTapes(unsigned int, YarmicCallbackTapeList cb, void* param) {
  if (cb == nullptr) return 0;
  for (int i = 0; i < 3; ++i) {
    YarmicTapeFile f{};
    std::snprintf(f.PathnameStrZ, sizeof f.PathnameStrZ, "/tapes/2024010%d.AA.qvb", i + 1);
    std::memcpy(f.PermSet, "AAAAAAAA", 8);  // eight letters, no terminator
    if (cb(param, &f) != 0) return i + 1;
  }
  return 3;
}

FX int sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList cb, void* param) {
  if (cb == nullptr) return 0;
  for (int i = 0; i < 3; ++i) {
    YarmicAPIDLLFile f{};
    std::snprintf(f.PathnameStrZ, sizeof f.PathnameStrZ, "/lib/libqv%d.so", i);
    if (cb(param, &f) != 0) return i + 1;
  }
  return 3;
}

FX int sYarmicSpinSymbols(unsigned short, unsigned int, unsigned int, YarmicCallback, int) {
  return t_run ? QvAPIERR_NOSYMBOLS_FOR_LSTEXG : QvAPIERR_NOT_CALLBACK_THREAD;
}
FX int sYarmicSaveState(const char*, unsigned int) { return QvAPIERR_NOT_SUPPORTED; }
FX int sYarmicStateGetLastTrade(YarmicStateTrade*, QvString*) { return QvAPIERR_NOSESSION_FOR_SYMBOL; }
FX int sYarmicStateGetExgQuotes(YarmicStateExgQuotes*, QvString*) { return QvAPIERR_NOSESSION_FOR_SYMBOL; }
FX int sYarmicStateGetMMQuotes(unsigned short, YarmicStateMMQuotes*, QvString*) {
  return QvAPIERR_NOSESSION_FOR_SYMBOL;
}
FX int sYarmicPriceConvert(int lPrice, unsigned char, unsigned char) { return lPrice; }
FX int sYarmicPriceFormat(char* buf, int lPrice, unsigned char, int, bool) {
  return buf ? std::snprintf(buf, 32, "%d", lPrice) : 0;
}
FX double sYarmicPriceToDouble(int lPrice, unsigned char) { return lPrice; }
FX void sYarmicDateFromNDays(QvDate*) {}
FX void sYarmicDateFromYMD(QvDate*) {}
FX const char* sYarmicGetDefinedString(int, int) { return nullptr; }
FX int sYarmicGetTapeName(char*, int) { return -1; }
FX int sYarmicSignalWaitEvent(const YarmicSystem*, bool) { return 0; }
