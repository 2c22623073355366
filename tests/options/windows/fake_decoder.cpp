// A small fake decoder DLL for the option library's tests under wine. It exports what the option
// library looks up in a decoder module (sYarmicSpinSymbols, sYarmicGetDefinedString,
// sYarmicPriceFormat, sYarmicDateFromNDays, sYarmicGetTapeName, sYarmicProcessTape) and serves
// them from a script that the test loads with FakeLoadScript: a universe of option contracts and
// symbols, the tape name, and the list of messages that sYarmicProcessTape replays to its
// callback. Price texts and dates come from the decoder's own runtime code.
//
// Each run of sYarmicProcessTape builds a universe of its own (its own strings, its own system
// record), as a second decoder on another thread would; spins made during a run see that run's
// universe, spins outside a run the client's one. Built a second time with
// QV_FAKE_NO_PROCESS_TAPE, it lacks sYarmicProcessTape.
//
// Script lines (blank lines and lines starting with '#' are skipped):
//   date YYYY-MM-DD | time HH:MM:SS.mmm | version N        the system record
//   tape PATH | livetape PATH | tapename N                 sYarmicGetTapeName: the path; a zero
//                                                          byte then the path; N (and nothing)
//   exchange N TEXT...                                     defined string N of QvST_EXCHANGE
//   symbol NAME [price=P type=T]                           a non-option symbol (client words)
//   contract root=R [chain=C] [under=U] [exg=N] [code=XY] [strike=N] [est=N] [exp=YYYY-MM-DD]
//            [put=1] [special=S] [unit=N] [cycle=N] [age=N] [match=N] [badheader=1]
//   spinfault                                              every spin faults in this DLL's code
//   clientwords                                            the client's words set on every option
//                                                          root, chain and settlement string
//   run spin0 | run clock HH:MM:SS clock|second|minute|hour | run status error N | run complete
//   run cat29 K session=YYYY-MM-DD [bid=N] [ask=N] [time=HH:MM:SS] | run cat67 K oi=N
//   run cat16 SYMBOL price=P type=T | run badcat K | run hold | run meet N
// A contract with badheader=1 is delivered with an option header at an unmapped address; a
// "badcat" category has its fields there. "hold" waits until FakeRelease (30 s at most). "meet"
// waits until N runs have come to that step of the script (30 s at most), so that runs on
// several threads are surely under way together.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "YarmicAPI.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvPrice.h"

#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

// An address nothing is mapped at.
void* const kUnmapped = reinterpret_cast<void*>(uintptr_t(0x10));

struct ContractSpec {
  std::string root, chain, underlying, special, code = "AA";
  uint16_t exchange = 1, unit = 100;
  uint8_t cycle = 1, age = 7, match = 7;
  int32_t strike = 0, estimate = 0;
  bool put = false, badHeader = false;
  QvDate expiration{};
};

struct SymbolSpec {
  std::string name;
  int32_t price = 0;
  uint8_t type = 0;
};

struct Step {
  std::string kind;
  std::map<std::string, std::string> args;
  std::vector<std::string> words;
};

struct Script {
  QvDate date{};
  QvTime time{};
  int32_t version = 0x03000077;
  std::string tapeName = "C:\\Tapes\\20240315.T.qv1";
  bool live = false;
  int tapeNameResult = 1;  // <= 0: returned as it is
  std::map<int, std::string> exchanges;
  std::vector<SymbolSpec> symbols;
  std::vector<ContractSpec> contracts;
  std::vector<Step> run;
  bool spinFault = false;
  bool clientWords = false;
};

// What "clientwords" puts into the user words of the client's option strings: values that point
// nowhere when taken for addresses.
constexpr int32_t kClientWord1 = 0x10;
constexpr int32_t kClientWord2 = int32_t(0xDEADBEEF);

QvDate MakeDate(const std::string& text) {
  QvDate d{};
  int y = 0, m = 0, day = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &day) == 3) {
    d.NDays = NDaysFromYMD(y, m, day);
    NDaysToDate(d.NDays, &d);
  }
  return d;
}

QvTime MakeTime(const std::string& text) {
  QvTime t{};
  int h = 0, m = 0, s = 0, ms = 0;
  std::sscanf(text.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms);
  t.Hour = uint8_t(h);
  t.Minute = uint8_t(m);
  t.Second = uint8_t(s);
  t.Millisecond = uint16_t(ms);
  t.MsOfDay = uint32_t(((h * 60 + m) * 60 + s) * 1000 + ms);
  return t;
}

// One decoder's strings and records, built from the script.
struct Universe {
  struct Contract {
    QvString* root = nullptr;
    QvOptionHdr hdr{};
    bool badHeader = false;
  };

  YarmicSystem sys{};
  std::vector<Contract> contracts;
  std::vector<QvString*> symbols;
  std::map<std::string, QvString*> byName;  // roots, chains, settlements, symbols (prefixed)
  std::map<int, QvString*> categories;

  QvString* NewString(const std::string& text, uint16_t atom) {
    store_.emplace_back(offsetof(QvString, String) + text.size() + 1, 0);
    QvString* s = reinterpret_cast<QvString*>(store_.back().data());
    s->Atom = atom;
    std::memcpy(s->String, text.c_str(), text.size() + 1);
    return s;
  }
  QvString* Intern(char kind, const std::string& text) {
    const std::string key = std::string(1, kind) + text;
    auto it = byName.find(key);
    if (it != byName.end()) return it->second;
    QvString* s = NewString(text, uint16_t(byName.size() + 1));
    byName[key] = s;
    if (kind == 's') symbols.push_back(s);
    return s;
  }
  QvString* Category(int id) {
    auto it = categories.find(id);
    if (it != categories.end()) return it->second;
    return categories[id] = NewString("Category" + std::to_string(id), uint16_t(id));
  }

  Universe(const Script& script, HMODULE module) {
    sys.DLLVersion = script.version;
    sys.qvDate = script.date;
    sys.qvTime = script.time;
    sys.Module = module;
    sys.ThreadInstance = this;
    for (const SymbolSpec& s : script.symbols) Intern('s', s.name);
    contracts.reserve(script.contracts.size());
    for (const ContractSpec& c : script.contracts) {
      Contract k;
      k.root = Intern('r', c.root);
      k.badHeader = c.badHeader;
      k.hdr.pqvsDateAndStrike = NewString(c.code, uint16_t(contracts.size() + 1));
      k.hdr.pqvsUnderlying = c.underlying.empty() ? nullptr : Intern('s', c.underlying);
      k.hdr.pqvsSeriesChain = c.chain.empty() ? nullptr : Intern('c', c.chain);
      k.hdr.pqvsSpecialSettle = c.special.empty() ? nullptr : Intern('x', c.special);
      k.hdr.exgUnderlying = c.exchange;
      k.hdr.contractUnit = c.unit;
      k.hdr.strikePrice = c.strike;
      k.hdr.strikePriceEst = c.estimate;
      k.hdr.PutCall = c.put ? 1 : 0;
      k.hdr.expirationCycle = c.cycle;
      k.hdr.oicStrikeAge = c.age;
      k.hdr.qvStrikeMatch = c.match;
      k.hdr.qvExpirationDate = c.expiration;
      contracts.push_back(k);
    }
  }

  // The client's universe carries the client's words (symbol prices); a run's starts clean.
  void SetClientWords(const Script& script) {
    for (const SymbolSpec& s : script.symbols) {
      QvString* q = Intern('s', s.name);
      q->UserData1 = s.price;
      q->UserData2 = s.type;
    }
    if (!script.clientWords) return;
    for (auto& [key, q] : byName)
      if (key[0] != 's') {
        q->UserData1 = kClientWord1;
        q->UserData2 = kClientWord2;
      }
  }
  // The option strings whose client words are no longer those "clientwords" put there.
  int ChangedClientWords() const {
    int changed = 0;
    for (const auto& [key, q] : byName)
      if (key[0] != 's' && (q->UserData1 != kClientWord1 || q->UserData2 != kClientWord2)) ++changed;
    return changed;
  }

 private:
  std::deque<std::vector<char>> store_;
};

struct Fake {
  std::mutex mu;
  std::shared_ptr<const Script> script;
  std::unique_ptr<Universe> client;
  std::vector<std::string> log;
  HANDLE release = nullptr;  // set by FakeRelease: "hold" steps go on
  HMODULE self = nullptr;
  std::map<const Step*, size_t> meetings;  // runs that came to each "meet" step of the script
  std::condition_variable met;
};

Fake& F() {
  static Fake f;
  return f;
}

thread_local Universe* t_run = nullptr;  // the universe of the run on this thread

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(F().mu);
  F().log.push_back(line);
}

std::shared_ptr<const Script> CurrentScript() {
  std::lock_guard<std::mutex> lock(F().mu);
  return F().script;
}

Universe* Current() {
  if (t_run) return t_run;
  std::lock_guard<std::mutex> lock(F().mu);
  return F().client.get();
}

std::map<std::string, std::string> KeyValues(std::istringstream& in, std::vector<std::string>* words) {
  std::map<std::string, std::string> kv;
  std::string tok;
  while (in >> tok) {
    const size_t eq = tok.find('=');
    if (eq == std::string::npos)
      words->push_back(tok);
    else
      kv[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  return kv;
}

int Int(const std::map<std::string, std::string>& kv, const char* key, int def = 0) {
  auto it = kv.find(key);
  return it == kv.end() ? def : int(std::strtoll(it->second.c_str(), nullptr, 0));
}

std::string Text(const std::map<std::string, std::string>& kv, const char* key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

// 0, or the number of the first line that could not be read.
int Parse(const char* text, Script* s) {
  std::istringstream lines(text ? text : "");
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd) || cmd[0] == '#') continue;
    if (cmd == "date") {
      std::string d;
      in >> d;
      s->date = MakeDate(d);
    } else if (cmd == "time") {
      std::string t;
      in >> t;
      s->time = MakeTime(t);
    } else if (cmd == "version") {
      std::string v;
      in >> v;
      s->version = int32_t(std::strtoll(v.c_str(), nullptr, 0));
    } else if (cmd == "tape" || cmd == "livetape") {
      in >> s->tapeName;
      s->live = cmd == "livetape";
    } else if (cmd == "tapename") {
      in >> s->tapeNameResult;
    } else if (cmd == "exchange") {
      int n = 0;
      in >> n;
      std::string rest;
      std::getline(in >> std::ws, rest);
      s->exchanges[n] = rest;
    } else if (cmd == "symbol") {
      std::vector<std::string> words;
      auto kv = KeyValues(in, &words);
      if (words.size() != 1) return number;
      s->symbols.push_back(SymbolSpec{words[0], Int(kv, "price"), uint8_t(Int(kv, "type"))});
    } else if (cmd == "contract") {
      std::vector<std::string> words;
      auto kv = KeyValues(in, &words);
      ContractSpec c;
      c.root = Text(kv, "root");
      if (c.root.empty()) return number;
      c.chain = Text(kv, "chain");
      c.underlying = Text(kv, "under");
      c.special = Text(kv, "special");
      if (kv.count("code")) c.code = Text(kv, "code");
      c.exchange = uint16_t(Int(kv, "exg", 1));
      c.unit = uint16_t(Int(kv, "unit", 100));
      c.cycle = uint8_t(Int(kv, "cycle", 1));
      c.age = uint8_t(Int(kv, "age", 7));
      c.match = uint8_t(Int(kv, "match", 7));
      c.strike = Int(kv, "strike");
      c.estimate = Int(kv, "est");
      c.put = Int(kv, "put") != 0;
      c.badHeader = Int(kv, "badheader") != 0;
      c.expiration = MakeDate(kv.count("exp") ? Text(kv, "exp") : "2024-03-15");
      s->contracts.push_back(c);
    } else if (cmd == "spinfault") {
      s->spinFault = true;
    } else if (cmd == "clientwords") {
      s->clientWords = true;
    } else if (cmd == "run") {
      Step step;
      if (!(in >> step.kind)) return number;
      step.args = KeyValues(in, &step.words);
      s->run.push_back(step);
    } else {
      return number;
    }
  }
  return 0;
}

YarmicMessage SpinMessage(const Universe::Contract& c, uint32_t id) {
  YarmicMessage m{};
  m.MessageType = QvMSG_SYMBOLSPIN;
  m.coreHeader.pqvStringSymbol = c.root;
  m.coreHeader.pqvOptionHdr = c.badHeader ? static_cast<QvOptionHdr*>(kUnmapped) : const_cast<QvOptionHdr*>(&c.hdr);
  m.coreData.SymbolSpin.SpinID = id;
  return m;
}

}  // namespace

// Reads *p: a fault here happens inside this DLL's code, at the function's first instruction
// (a leaf without a frame, so that a test's handler can resume the caller as if it returned).
extern "C" int FakeTouch(const volatile int* p);
#if defined(__x86_64__)
asm(".text\n"
    ".globl FakeTouch\n"
    "FakeTouch:\n"
    "  movl (%rcx), %eax\n"
    "  ret\n");
#else
// Never inlined nor specialised on its argument: the read stays a read of whatever it is given.
extern "C" __attribute__((noipa)) int FakeTouch(const volatile int* p) { return *p; }
#endif

FAKE_EXPORT void* FakeTouchAddress() { return reinterpret_cast<void*>(&FakeTouch); }

FAKE_EXPORT int FakeLoadScript(const char* text) {
  auto s = std::make_shared<Script>();
  s->date = MakeDate("2024-03-15");
  s->time = MakeTime("16:05:07.089");
  if (const int bad = Parse(text, s.get())) return bad;
  auto client = std::make_unique<Universe>(*s, F().self);
  client->SetClientWords(*s);
  std::lock_guard<std::mutex> lock(F().mu);
  F().script = s;
  F().client = std::move(client);
  F().log.clear();
  F().meetings.clear();
  if (F().release) ResetEvent(F().release);
  return 0;
}

// The client's system record (what a client's callback is handed).
FAKE_EXPORT YarmicSystem* FakeSystem() {
  Universe* u = Current();
  return u ? &u->sys : nullptr;
}

// The client's spin message of contract k (for sYarmicOptUpdateSymbolMatrix), or null.
FAKE_EXPORT int FakeContractMessage(int k, YarmicMessage* out) {
  Universe* u = Current();
  if (!u || k < 0 || size_t(k) >= u->contracts.size()) return 0;
  *out = SpinMessage(u->contracts[size_t(k)], 0);
  return 1;
}

// The client's string of a symbol (client words are set by "symbol ... price= type=").
FAKE_EXPORT QvString* FakeSymbol(const char* name) {
  Universe* u = Current();
  if (!u) return nullptr;
  auto it = u->byName.find(std::string("s") + name);
  return it == u->byName.end() ? nullptr : it->second;
}

// The client's option strings whose words "clientwords" set and something changed since (-1
// without a script).
FAKE_EXPORT int FakeChangedClientWords() {
  Universe* u = Current();
  return u ? u->ChangedClientWords() : -1;
}

FAKE_EXPORT void FakeRelease() {
  std::lock_guard<std::mutex> lock(F().mu);
  if (F().release) SetEvent(F().release);
}

// What happened since the script was loaded, one event a line: "spin ID options|symbols",
// "run NAME", "ran NAME RESULT", "hold", "held", "met", "not met"; the length of the whole text.
FAKE_EXPORT int FakeLog(char* buf, int size) {
  std::string all;
  {
    std::lock_guard<std::mutex> lock(F().mu);
    for (const std::string& l : F().log) all += l + "\n";
  }
  if (buf && size > 0) {
    const size_t n = all.size() < size_t(size) - 1 ? all.size() : size_t(size) - 1;
    std::memcpy(buf, all.data(), n);
    buf[n] = '\0';
  }
  return int(all.size());
}

FAKE_EXPORT int QV_STDCALL sYarmicSpinSymbols(unsigned short, unsigned int flags, unsigned int id, YarmicCallback cb,
                                               int tempUserData) {
  Universe* u = Current();
  const auto script = CurrentScript();
  const bool options = (flags & QvSPIN_OPTIONS) != 0;
  Log("spin " + std::to_string(id) + (options ? " options" : " symbols"));
  if (!u || !cb) return -1;
  if (script && script->spinFault) {
    // The decoder's own guard would turn this into -3; the test's handler stands in for it.
    if (FakeTouch(static_cast<const volatile int*>(kUnmapped)) == -77) return -3;
  }
  // The spin's user data stands in the system record for its time (written only when it
  // differs, so that spins on several client threads at once leave the record alone).
  const int32_t savedUser = u->sys.UserData;
  if (tempUserData != savedUser) u->sys.UserData = tempUserData;
  int result = 0;
  if (options) {
    for (const Universe::Contract& c : u->contracts) {
      YarmicMessage m = SpinMessage(c, id);
      if (cb(&u->sys, &m) == 1) {
        result = id ? 1 : -3;
        break;
      }
    }
  } else {
    for (QvString* s : u->symbols) {
      YarmicMessage m{};
      m.MessageType = QvMSG_SYMBOLSPIN;
      m.coreHeader.pqvStringSymbol = s;
      m.coreData.SymbolSpin.SpinID = id;
      if (cb(&u->sys, &m) == 1) {
        result = id ? 1 : -3;
        break;
      }
    }
  }
  if (tempUserData != savedUser) u->sys.UserData = savedUser;
  return result;
}

FAKE_EXPORT const char* QV_STDCALL sYarmicGetDefinedString(int table, int index) {
  const auto script = CurrentScript();
  if (!script || table != QvST_EXCHANGE) return nullptr;
  auto it = script->exchanges.find(index);
  return it == script->exchanges.end() ? nullptr : it->second.c_str();
}

FAKE_EXPORT int QV_STDCALL sYarmicPriceFormat(char* buf, int price, unsigned char type, int width, bool thousands) {
  return PriceFormat(buf, price, type, width, thousands);
}

FAKE_EXPORT void QV_STDCALL sYarmicDateFromNDays(QvDate* d) {
  if (d) NDaysToDate(d->NDays, d);
}

FAKE_EXPORT int QV_STDCALL sYarmicGetTapeName(char* buf, int size) {
  const auto script = CurrentScript();
  if (!script) return -1;
  if (script->tapeNameResult <= 0) return script->tapeNameResult;
  std::string name = script->live ? std::string(1, '\0') + script->tapeName : script->tapeName;
  if (!buf || size <= 0) return -1;
  const size_t n = name.size() < size_t(size) - 1 ? name.size() : size_t(size) - 1;
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  return int(n);
}

#if !defined(QV_FAKE_NO_PROCESS_TAPE)
namespace {

int Deliver(Universe& u, YarmicCallback cb, YarmicMessage& m) { return cb(&u.sys, &m); }

int Category(Universe& u, YarmicCallback cb, const Step& step, int id) {
  const size_t k = step.words.empty() ? 0 : size_t(std::atoi(step.words[0].c_str()));
  if (k >= u.contracts.size()) return 0;
  Universe::Contract& c = u.contracts[k];
  QvCategoryField f[3]{};
  YarmicMessage m{};
  m.MessageType = QvMSG_CATEGORY;
  m.coreHeader.pqvStringSymbol = c.root;
  m.coreHeader.pqvOptionHdr = &c.hdr;
  m.coreHeader.qvSessionDate = MakeDate(Text(step.args, "session"));
  m.coreData.Category.pqvStringCategory = u.Category(id);
  m.coreData.Category.pqvFields = f;
  m.coreData.Category.NFields = 3;
  if (step.kind == "badcat") {
    m.coreData.Category.pqvFields = static_cast<QvCategoryField*>(kUnmapped);
    if (!step.args.count("session")) m.coreHeader.qvSessionDate.NDays = u.sys.qvDate.NDays - 1;
    return Deliver(u, cb, m);
  }
  if (id == 29) {
    if (step.args.count("bid")) f[0] = QvCategoryField{"Bid", nullptr, 1, QvCFT_32BIT, {}, {}};
    f[0].data.i32Bit = Int(step.args, "bid");
    if (step.args.count("ask")) f[1] = QvCategoryField{"Ask", nullptr, 1, QvCFT_32BIT, {}, {}};
    f[1].data.i32Bit = Int(step.args, "ask");
    if (step.args.count("time")) {
      f[2] = QvCategoryField{"Time", nullptr, 1, QvCFT_TIME, {}, {}};
      f[2].data.qvTime = MakeTime(Text(step.args, "time"));
    }
  } else {
    f[0] = QvCategoryField{"OpenInterest", nullptr, 1, QvCFT_32BIT, {}, {}};
    f[0].data.i32Bit = Int(step.args, "oi");
    m.coreData.Category.NFields = 1;
  }
  return Deliver(u, cb, m);
}

int RunStep(Universe& u, YarmicCallback cb, const Step& step) {
  if (step.kind == "spin0") {
    for (const Universe::Contract& c : u.contracts) {
      YarmicMessage m = SpinMessage(c, 0);
      if (const int r = Deliver(u, cb, m)) return r;
    }
    return 0;
  }
  if (step.kind == "clock" && step.words.size() == 2) {
    static const std::map<std::string, int> kIntervals = {
        {"clock", QvCLOCK_CLOCK}, {"second", QvCLOCK_SECOND}, {"minute", QvCLOCK_MINUTE}, {"hour", QvCLOCK_HOUR}};
    auto it = kIntervals.find(step.words[1]);
    u.sys.qvTime = MakeTime(step.words[0]);
    u.sys.ClockUpdateInterval = it == kIntervals.end() ? 0 : it->second;
    YarmicMessage m{};
    m.MessageType = QvMSG_STATUS;
    const int r = Deliver(u, cb, m);
    u.sys.ClockUpdateInterval = 0;
    return r;
  }
  if (step.kind == "status" || step.kind == "complete") {
    u.sys.Status = step.kind == "complete" ? QvCORESTATUS_COMPLETE : QvCORESTATUS_ERROR;
    u.sys.StatusData = step.words.size() > 1 ? int32_t(std::strtoul(step.words[1].c_str(), nullptr, 0)) : 0;
    YarmicMessage m{};
    m.MessageType = QvMSG_STATUS;
    const int r = Deliver(u, cb, m);
    u.sys.Status = QvCORESTATUS_RUNNING;
    u.sys.StatusData = 0;
    return r;
  }
  if (step.kind == "cat29" || step.kind == "badcat") return Category(u, cb, step, 29);
  if (step.kind == "cat67") return Category(u, cb, step, 67);
  if (step.kind == "cat16" && !step.words.empty()) {
    QvCategoryField f[5]{};
    f[0] = QvCategoryField{"Price", nullptr, 1, QvCFT_PRICE, {}, {}};
    f[0].data.qvPrice.Price = Int(step.args, "price");
    f[0].data.qvPrice.PriceType = uint8_t(Int(step.args, "type"));
    f[4] = QvCategoryField{"Closing", nullptr, 1, QvCFT_32BIT, {}, {}};
    YarmicMessage m{};
    m.MessageType = QvMSG_CATEGORY;
    m.coreHeader.pqvStringSymbol = u.Intern('s', step.words[0]);
    m.coreData.Category.pqvStringCategory = u.Category(16);
    m.coreData.Category.pqvFields = f;
    m.coreData.Category.NFields = 5;
    return Deliver(u, cb, m);
  }
  if (step.kind == "hold") {
    Log("hold");
    HANDLE release = nullptr;
    {
      std::lock_guard<std::mutex> lock(F().mu);
      release = F().release;
    }
    WaitForSingleObject(release, 30000);
    Log("held");
    return 0;
  }
  if (step.kind == "meet") {
    const size_t together = step.words.empty() ? 2 : size_t(std::strtoul(step.words[0].c_str(), nullptr, 10));
    bool met = false;
    {
      std::unique_lock<std::mutex> lock(F().mu);
      ++F().meetings[&step];
      F().met.notify_all();
      met = F().met.wait_for(lock, std::chrono::seconds(30), [&] { return F().meetings[&step] >= together; });
    }
    Log(met ? "met" : "not met");
    return 0;
  }
  return 0;
}

}  // namespace

FAKE_EXPORT int QV_STDCALL sYarmicProcessTape(const char* name, const char*, unsigned int, int userData,
                                              YarmicCallback cb) {
  const std::string tape = name ? name : "(null)";
  Log("run " + tape);
  const auto script = CurrentScript();
  if (!script || !cb) return -4;
  Universe u(*script, F().self);
  u.sys.UserData = userData;
  Universe* const outer = t_run;
  t_run = &u;
  int result = 0;
  for (const Step& step : script->run) {
    result = RunStep(u, cb, step);
    if (result != 0) break;
  }
  t_run = outer;
  Log("ran " + tape + " " + std::to_string(result));
  return result;
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    F().self = instance;
    F().release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DateTablesInit();
  }
  return TRUE;
}
