// Test helper for the option library: a scripted decoder module. Its exports (spin, defined
// strings, price texts, dates, tape name, process tape) are plain functions that serve a small
// universe of option contracts and symbols built by the test; the library finds them through a
// host whose export lookup answers for the fake module and whose files are real.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OptPosixHost.h"
#include "YarmicAPI.h"
#include "YarmicOptions.h"

namespace opttest {

// A file name unique to this test run.
inline std::string TempPath(const std::string& stem) {
  const char* dir = getenv("TMPDIR");
  static int counter = 0;
  return std::string(dir && *dir ? dir : "/tmp") + "/qvopt." + stem + "." + std::to_string(getpid()) + "." +
         std::to_string(++counter);
}

// Removed when the test ends.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& stem) : path(TempPath(stem)) {}
  ~TempFile() { std::remove(path.c_str()); }
  bool Exists() const { return access(path.c_str(), F_OK) == 0; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The lines of a report (CR LF ends), without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t e = text.find("\r\n", at);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(at, e - at));
    at = e + 2;
  }
  return out;
}

// Day numbers: day 1 = 1883-01-01.
inline int64_t CivilDays(int y, int m, int d) {  // days since 1970-01-01
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
inline uint32_t DayNumber(int y, int m, int d) { return uint32_t(CivilDays(y, m, d) - CivilDays(1883, 1, 1) + 1); }
inline QvDate MakeDate(int y, int m, int d) {
  QvDate q{};
  q.NDays = DayNumber(y, m, d);
  q.Year = uint16_t(y);
  q.Month = uint8_t(m);
  q.Day = uint8_t(d);
  return q;
}
inline void DateFromDays(QvDate* q) {
  int64_t z = int64_t(q->NDays) - 1 + CivilDays(1883, 1, 1) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  q->Year = uint16_t(yoe + era * 400 + (m <= 2));
  q->Month = uint8_t(m);
  q->Day = uint8_t(d);
}

// Decimal price texts as the decoder prints them (types 0 to 19).
inline int FormatPrice(char* buf, int price, unsigned char type) {
  int t = type == 0 ? 10 : type;
  if (t > 39) {
    buf[0] = '\0';
    return 0;
  }
  if (t >= 20) return std::snprintf(buf, 64, "bin%d/%d", price, t);
  if (t >= 10) {
    long long v = price;
    for (int i = 10; i < t; ++i) v *= 10;
    return std::snprintf(buf, 64, "%lld", v);
  }
  const int d = 10 - t;
  long long m = price < 0 ? -(long long)price : price, p = 1;
  for (int i = 0; i < d; ++i) p *= 10;
  return std::snprintf(buf, 64, "%s%lld.%0*lld", price < 0 ? "-" : "", m / p, d, m % p);
}

struct FakeContract {
  QvString* root = nullptr;
  QvOptionHdr hdr{};
};

// One scripted message of a fake run: built when the run delivers it (so that it points into the
// run's own strings).
using ScriptStep = std::function<int(YarmicCallback cb, const YarmicSystem* sys)>;

class FakeDecoder {
 public:
  FakeDecoder() {
    sys.DLLVersion = 0x03000077;
    sys.qvDate = MakeDate(2024, 3, 15);
    sys.qvTime.Hour = 16;
    sys.qvTime.Minute = 5;
    sys.qvTime.Second = 7;
    sys.qvTime.Millisecond = 89;
    sys.qvTime.MsOfDay = ((16 * 60 + 5) * 60 + 7) * 1000 + 89;
    sys.Module = this;
    Active() = this;
  }
  ~FakeDecoder() {
    if (Active() == this) Active() = nullptr;
  }
  FakeDecoder(const FakeDecoder&) = delete;
  FakeDecoder& operator=(const FakeDecoder&) = delete;

  static FakeDecoder*& Active() {
    static FakeDecoder* f = nullptr;
    return f;
  }

  // A string of its own (one per call), or the interned one of that text.
  QvString* NewString(const std::string& text, uint16_t atom = 1) {
    store_.emplace_back(offsetof(QvString, String) + text.size() + 1, 0);
    QvString* s = reinterpret_cast<QvString*>(store_.back().data());
    s->Atom = atom;
    std::memcpy(s->String, text.c_str(), text.size() + 1);
    return s;
  }
  QvString* InternIn(std::map<std::string, QvString*>& table, const std::string& text) {
    auto it = table.find(text);
    if (it != table.end()) return it->second;
    return table[text] = NewString(text, uint16_t(table.size() + 1));
  }
  QvString* Chain(const std::string& text) { return InternIn(chains_, text); }
  QvString* Symbol(const std::string& text) {
    auto it = symbolsByName_.find(text);
    if (it != symbolsByName_.end()) return it->second;
    QvString* s = NewString(text, uint16_t(symbols.size() + 1));
    symbols.push_back(s);
    return symbolsByName_[text] = s;
  }

  struct ContractSpec {
    std::string root;        // "oABC"
    std::string chain;       // "" for none
    std::string underlying;  // "" for none (else the equity symbol)
    uint16_t exchange = 1;
    std::string special;  // "" for standard settlement
    uint16_t unit = 100;
    uint8_t cycle = 1;
    std::string code = "AA";  // date-and-strike letters
    QvDate expiration = MakeDate(2024, 3, 15);
    int32_t strike = 0;
    int32_t estimate = 0;
    bool put = false;
    uint8_t age = 7, match = 7;
  };
  QvOptionHdr& AddContract(const ContractSpec& c) {
    FakeContract k;
    k.root = Root(c.root);
    k.hdr.pqvsDateAndStrike = NewString(c.code, uint16_t(contracts.size() + 1));
    k.hdr.pqvsUnderlying = c.underlying.empty() ? nullptr : Symbol(c.underlying);
    k.hdr.pqvsSeriesChain = c.chain.empty() ? nullptr : InternIn(chains_, c.chain);
    k.hdr.pqvsSpecialSettle = c.special.empty() ? nullptr : InternIn(settles_, c.special);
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
    return contracts.back().hdr;
  }
  QvString* Root(const std::string& name) {
    auto it = roots_.find(name);
    if (it != roots_.end()) return it->second;
    return roots_[name] = NewString(name, uint16_t(roots_.size() + 1));
  }

  // Exports.
  void* Lookup(const char* name) {
    if (missing.count(name)) return nullptr;
    const std::string n = name;
    if (n == "sYarmicSpinSymbols") return reinterpret_cast<void*>(&Spin);
    if (n == "sYarmicGetDefinedString") return reinterpret_cast<void*>(&DefinedString);
    if (n == "sYarmicPriceFormat") return reinterpret_cast<void*>(&PriceFormat);
    if (n == "sYarmicDateFromNDays") return reinterpret_cast<void*>(&DateFromNDays);
    if (n == "sYarmicGetTapeName") return reinterpret_cast<void*>(&TapeName);
    if (n == "sYarmicProcessTape") return reinterpret_cast<void*>(&ProcessTape);
    return nullptr;
  }

  static int QV_STDCALL Spin(unsigned short, unsigned int flags, unsigned int id, YarmicCallback cb, int) {
    FakeDecoder* f = Active();
    {
      std::lock_guard<std::mutex> lock(f->mu);
      ++f->spinCalls;
      f->spinIds.push_back(id);
    }
    if (flags & 0xFF) {
      for (FakeContract& c : f->contracts) {
        YarmicMessage m{};
        m.MessageType = QvMSG_SYMBOLSPIN;
        m.coreHeader.pqvStringSymbol = c.root;
        m.coreHeader.pqvOptionHdr = &c.hdr;
        m.coreData.SymbolSpin.SpinID = id;
        if (cb(&f->sys, &m) == 1) return id ? 1 : -3;
      }
    } else {
      for (QvString* s : f->symbols) {
        YarmicMessage m{};
        m.MessageType = QvMSG_SYMBOLSPIN;
        m.coreHeader.pqvStringSymbol = s;
        m.coreData.SymbolSpin.SpinID = id;
        if (cb(&f->sys, &m) == 1) return id ? 1 : -3;
      }
    }
    return 0;
  }
  static const char* QV_STDCALL DefinedString(int table, int index) {
    FakeDecoder* f = Active();
    if (table != QvST_EXCHANGE) return nullptr;
    auto it = f->exchanges.find(index);
    return it == f->exchanges.end() ? nullptr : it->second.c_str();
  }
  static int QV_STDCALL PriceFormat(char* buf, int price, unsigned char type, int, bool) {
    return FormatPrice(buf, price, type);
  }
  static void QV_STDCALL DateFromNDays(QvDate* q) { DateFromDays(q); }
  static int QV_STDCALL TapeName(char* buf, int n) {
    FakeDecoder* f = Active();
    if (f->tapeNameResult <= 0) return f->tapeNameResult;
    const size_t k = std::min(f->tapeName.size(), size_t(n - 1));
    std::memcpy(buf, f->tapeName.data(), k);
    buf[k] = '\0';
    return int(k);
  }
  static int QV_STDCALL ProcessTape(const char* name, const char*, unsigned int, int, YarmicCallback cb) {
    FakeDecoder* f = Active();
    {
      std::lock_guard<std::mutex> lock(f->mu);
      f->runNames.push_back(name ? name : "(null)");
    }
    for (const ScriptStep& step : f->script) {
      const int r = step(cb, &f->sys);
      if (r != 0) return r;
    }
    return 0;
  }

  YarmicSystem sys{};
  std::vector<FakeContract> contracts;   // spin order
  std::vector<QvString*> symbols;        // non-option symbols, spin order
  std::map<int, std::string> exchanges;  // defined strings of table QvST_EXCHANGE
  std::set<std::string> missing;         // exports left out
  int spinCalls = 0;
  std::vector<unsigned> spinIds;
  std::string tapeName = "/tapes/20240315.T.qv1";
  int tapeNameResult = 1;          // <= 0: the export returns this and writes nothing
  std::vector<ScriptStep> script;  // what ProcessTape delivers
  std::mutex mu;
  std::vector<std::string> runNames;

 private:
  std::deque<std::vector<char>> store_;
  std::map<std::string, QvString*> chains_, settles_, roots_, symbolsByName_;
};

// A host whose export lookup answers for the fake module (and dlsym for anything else), with
// switches for the failures of its platform calls.
class ScriptHost : public qvopt::PosixHost {
 public:
  void* Lookup(void* module, const char* name) override {
    if (FakeDecoder::Active() && module == FakeDecoder::Active()) return FakeDecoder::Active()->Lookup(name);
    return PosixHost::Lookup(module, name);
  }
  bool ModulePath(void* module, char* buf, size_t size) override {
    if (module == FakeDecoder::Active()) {
      if (modulePath.empty() || modulePath.size() + 1 > size) return false;
      std::memcpy(buf, modulePath.c_str(), modulePath.size() + 1);
      return true;
    }
    return PosixHost::ModulePath(module, buf, size);
  }
  void* LoadModule(const char* path) override {
    {
      std::lock_guard<std::mutex> lock(recordMu_);  // closing workers load at the same time
      loads.push_back(path);
    }
    if (FakeDecoder::Active() && path == fakePath) return FakeDecoder::Active();
    return PosixHost::LoadModule(path);
  }
  void ReleaseModule(void* module) override {
    if (module != FakeDecoder::Active()) PosixHost::ReleaseModule(module);
  }
  void* CreateOutput(const char* path) override { return failCreate ? nullptr : PosixHost::CreateOutput(path); }
  bool WriteOutput(void* file, const char* data, size_t n) override {
    {
      std::lock_guard<std::mutex> lock(recordMu_);
      ++writes;
      writeSizes.push_back(n);
      if (failWriteAt >= 0 && writes > failWriteAt) return false;
    }
    return PosixHost::WriteOutput(file, data, n);
  }
  // A thread that reports its end, so that a test can wait until every worker has let go.
  bool StartThread(void (*fn)(void*), void* arg) override {
    if (failThread) return false;
    try {
      std::thread([this, fn, arg] {
        fn(arg);
        std::lock_guard<std::mutex> lock(threadMu_);
        ++finished_;
        threadCv_.notify_all();
      }).detach();
      return true;
    } catch (...) {
      return false;
    }
  }
  bool WaitThreads(int n) {
    std::unique_lock<std::mutex> lock(threadMu_);
    return threadCv_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_ >= n; });
  }

  std::string modulePath = "/fake/libqvfake.so";
  std::string fakePath = "/fake/libqvfake.so";
  bool failCreate = false;
  int failWriteAt = -1;  // writes after this many fail
  bool failThread = false;
  int writes = 0;
  std::vector<size_t> writeSizes;
  std::vector<std::string> loads;

 private:
  std::mutex recordMu_;  // loads, writes and writeSizes, recorded from several workers
  std::mutex threadMu_;
  std::condition_variable threadCv_;
  int finished_ = 0;
};

// Threads that wait for each other: each thread that arrives waits (60 s at most) until
// `together` threads have arrived; a thread that arrived once, and any thread after the meeting,
// goes on at once.
class Meeting {
 public:
  explicit Meeting(size_t together) : together_(together) {}
  void Arrive() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mu_);
    if (met_ || std::find(arrived_.begin(), arrived_.end(), me) != arrived_.end()) return;
    arrived_.push_back(me);
    if (arrived_.size() >= together_) {
      met_ = true;
      cv_.notify_all();
      return;
    }
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return met_; });
  }
  // True once `together` threads were waiting here at the same time.
  bool Met() {
    std::lock_guard<std::mutex> lock(mu_);
    return met_;
  }
  // The threads that came, in their order of arrival.
  std::vector<std::thread::id> Arrived() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrived_;
  }

 private:
  const size_t together_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread::id> arrived_;
  bool met_ = false;
};

// A host that makes `together` closing-quote workers' runs surely go at once: each worker is held
// at the first callback of its run until all are under way, and again as it creates its output
// until all have gathered their data. Between the two, every run is under way, so a state that
// the runs shared would mix their reports; and the workers are alive together, so their thread
// ids tell them apart (an id is unique only among live threads: a worker that ended before the
// other started may hand its id on to it).
class MeetingHost : public ScriptHost {
 public:
  explicit MeetingHost(size_t together) : running(together), writing(together) {}

  bool Guarded(int (*body)(void*), void* arg, int* result) override {
    running.Arrive();
    return ScriptHost::Guarded(body, arg, result);
  }
  void* CreateOutput(const char* path) override {
    writing.Arrive();
    return ScriptHost::CreateOutput(path);
  }

  Meeting running;  // at the first callback of each run
  Meeting writing;  // at the output of each run
};

// Collects the results a done callback receives.
struct DoneLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> results;
  std::vector<std::thread::id> threads;

  static void QV_STDCALL Done(int result, void* user) {
    DoneLog* d = static_cast<DoneLog*>(user);
    std::lock_guard<std::mutex> lock(d->mu);
    d->results.push_back(result);
    d->threads.push_back(std::this_thread::get_id());
    d->cv.notify_all();
  }
  std::vector<int> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() >= n; });
    return results;
  }
};

}  // namespace opttest
