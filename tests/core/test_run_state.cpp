// Saved states through the real libqv.so: the resume-equality matrix (save points x one-pass and
// gradual x {same address, pMemoryAddr, saved address occupied} x {same process, fresh process}),
// the save protocol and its faults (lock, disk full, names), the file's header, refused state
// files and the tape search of a resumed run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/memory/QvLZ.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/state/QvSaveTarget.h"
#include "decoder/core/state/QvSaveTurn.h"
#ifdef QV_STATE_SAMPLE_TAPES
#include "TapeMessages.h"
#include "TapeSample.h"
#include "TapeSymbols.h"
#include "tape_bytes.h"
#endif
#include "drv_libqv.h"
#include "state_part_names.h"
#include "drv_tape.h"

using drvtest::Lib;
using drvtest::TempFile;
using drvtest::TempPath;
using statetest::IsPartOf;

namespace {

// ---- recorder --------------------------------------------------------------------------------

struct TapeRun {
  std::vector<std::string> trace;  // every callback, as text (no addresses)
  std::function<int(const YarmicSystem*, const YarmicMessage*, TapeRun&)> decide;
  int saveResult = 1000;  // result of the last sYarmicSaveState the script made
  bool requested = false;
};
thread_local TapeRun* t_run = nullptr;

template <class T>
void Hex(std::ostream& o, const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof v; ++i) o << digits[p[i] >> 4] << digits[p[i] & 15];
}

// A market message as text: everything it carries, strings by their text, no addresses.
void Message(std::ostream& o, const YarmicMessage* m) {
  const YarmicHeader& h = m->coreHeader;
  o << "msg " << m->MessageType << " " << (h.pqvStringSymbol ? h.pqvStringSymbol->String : "-") << " opt"
    << (h.pqvOptionHdr != nullptr) << " L" << h.ListedExg << " R" << h.ReportingExg << " S" << (int)h.SessionID << " P"
    << h.PermissionID << " t" << h.qvExgTimestamp.MsOfDay << " d" << h.qvSessionDate.NDays << " ";
  switch (m->MessageType) {
    case QvMSG_EXGQUOTE:
      Hex(o, m->coreData.ExgQuote);
      break;
    case QvMSG_TRADE:
      Hex(o, m->coreData.Trade);
      break;
    case QvMSG_MMQUOTE:
      Hex(o, m->coreData.MMQuote.coreQuote);
      o << " mm " << (m->coreData.MMQuote.pqvStringMarketMaker ? m->coreData.MMQuote.pqvStringMarketMaker->String : "-")
        << " " << (int)m->coreData.MMQuote.MarketMakerType << " " << (int)m->coreData.MMQuote.QuoteType;
      break;
    case QvMSG_CATEGORY: {
      const YarmicCategory& c = m->coreData.Category;
      o << "cat " << (c.pqvStringCategory ? c.pqvStringCategory->String : "-") << " n" << c.NFields;
      for (uint16_t i = 0; c.pqvFields && i < c.NFields; ++i) {
        const QvCategoryField& f = c.pqvFields[i];
        o << " [" << (f.FieldName ? f.FieldName : "-") << " " << (int)f.Set << " " << (int)f.FieldType << " ";
        if (f.FieldType == QvCFT_STRINGZ)
          o << (f.data.StringZ ? f.data.StringZ : "-");
        else if (f.FieldType == QvCFT_QvSTRING)
          o << (f.data.pqvString ? f.data.pqvString->String : "-");
        else
          Hex(o, f.data.i64Bit);
        o << "]";
      }
      break;
    }
    default:
      Hex(o, m->coreData.SymbolSpin);
      break;
  }
}

std::string Line(const YarmicSystem* sys, const YarmicMessage* msg) {
  std::ostringstream o;
  if (msg->MessageType != QvMSG_STATUS)
    Message(o, msg);
  else if (sys->ClockUpdateInterval != 0)
    o << "clock " << sys->qvTime.MsOfDay << " i" << sys->ClockUpdateInterval << " " << sys->StatusDisplay;
  else
    o << "status " << sys->StatusDisplay;
  o << " u" << sys->UserData << " v" << sys->DLLVersion << " d" << sys->qvDate.NDays << " t" << sys->TapeDisplay << " p"
    << sys->PermissionSet;
  return o.str();
}

int Record(const YarmicSystem* sys, const YarmicMessage* msg) {
  t_run->trace.push_back(Line(sys, msg));
  return t_run->decide ? t_run->decide(sys, msg, *t_run) : 0;
}

int Process(TapeRun& run, const std::string& name, const char* address = nullptr) {
  t_run = &run;
  const int r = Lib().processTape(name.c_str(), address, 0, 7, &Record);
  t_run = nullptr;
  return r;
}

bool IsSaving(const std::string& l) { return l.rfind("status SavingState,", 0) == 0; }
bool IsCapture(const std::string& l) { return l.rfind("status SavingState,0,0", 0) == 0; }

// The saving run's trace after its capture, without the save's own reports.
std::vector<std::string> AfterCapture(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < t.size() && !IsCapture(t[i])) ++i;
  for (++i; i < t.size(); ++i)
    if (!IsSaving(t[i])) out.push_back(t[i]);
  return out;
}

// The resumed run's trace after its LoadedState and first Running reports.
std::vector<std::string> AfterResume(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  size_t i = 0;
  if (i < t.size() && t[i].rfind("status LoadedState,", 0) == 0) ++i;
  if (i < t.size() && t[i].rfind("status Running,", 0) == 0) ++i;
  for (; i < t.size(); ++i)
    if (!IsSaving(t[i])) out.push_back(t[i]);
  return out;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// The partial files of a state file name in its folder, by their paths; `except` is left out.
std::vector<std::string> PartFiles(const std::string& name, const std::string& except = "") {
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash);
  const std::string base = name.substr(slash == std::string::npos ? 0 : slash + 1);
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string path = (slash == std::string::npos ? "" : folder + "/") + e->d_name;
      if (IsPartOf(e->d_name, base) && path != except) out.push_back(path);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// No save leftovers beside a state file name.
bool NoPartFiles(const std::string& name) { return PartFiles(name).empty(); }

// Whether the bytes are whole UTF-8 characters.
bool WholeUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A file name's last part of `bytes` bytes: `unit` repeated, filled up with 's', then ".qvs"
// (only 's' below 5 bytes).
std::string LastPartOf(size_t bytes, const std::string& unit = "s") {
  if (bytes < 5) return std::string(bytes, 's');
  std::string n;
  while (n.size() + unit.size() + 4 <= bytes) n += unit;
  n.append(bytes - 4 - n.size(), 's');
  return n + ".qvs";
}

// ---- tapes -------------------------------------------------------------------------------------

constexpr int kTicks = 65532 * 4 + 20000;  // five blocks
// Two blocks: room for a save captured after the first to be seen writing during the second.
constexpr int kTwoBlocks = 65532 + 20000;
constexpr uint32_t kTickMs = 25;

struct Tape {
  std::string path;
  explicit Tape(const std::string& stem, int ticks = kTicks) : path(TempPath(stem) + ".qv1") {
    EXPECT_TRUE(drvtest::WriteFile(path, drvtest::TapeFile(drvtest::TickTape(ticks))));
  }
  ~Tape() { unlink(path.c_str()); }
};

// Asks for a save (flags) at the first clock callback at or after `atMs`.
std::function<int(const YarmicSystem*, const YarmicMessage*, TapeRun&)> SaveAt(uint32_t atMs, std::string name,
                                                                               unsigned flags) {
  return [atMs, name, flags](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
    if (!r.requested && sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay >= atMs) {
      r.requested = true;
      r.saveResult = Lib().saveState(name.c_str(), flags);
    }
    return 0;
  };
}

uint32_t MsAtTick(uint64_t tick) { return drvtest::kStartMs + (uint32_t)(tick * kTickMs); }

// ---- fresh-process resume -------------------------------------------------------------------

// Child role: resumes the state named by the environment and writes its result and trace.
TEST(RunStateChild, Resume) {
  const char* state = getenv("QV_RESUME_STATE");
  if (!state) GTEST_SKIP() << "runs only as the child of the resume matrix";
  const std::string out = getenv("QV_RESUME_OUT");
  const uint64_t address = strtoull(getenv("QV_RESUME_ADDR"), nullptr, 16);
  void* blocker = nullptr;
  if (getenv("QV_RESUME_OCCUPY")[0] == '1')
    blocker = mmap((void*)0x10050000, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  TapeRun run;
  const int r = Process(run, state, (const char*)(uintptr_t)address);
  if (blocker && blocker != MAP_FAILED) munmap(blocker, 65536);
  std::ofstream o(out);
  o << r << "\n";
  for (const std::string& l : run.trace) o << l << "\n";
}

int ResumeInChild(const std::string& state, uint64_t address, bool occupy, std::vector<std::string>* trace) {
  const std::string out = TempPath("resume_child") + ".txt";
  const pid_t pid = fork();
  if (pid == 0) {
    char buf[32];
    setenv("QV_RESUME_STATE", state.c_str(), 1);
    setenv("QV_RESUME_OUT", out.c_str(), 1);
    snprintf(buf, sizeof buf, "%llx", (unsigned long long)address);
    setenv("QV_RESUME_ADDR", buf, 1);
    setenv("QV_RESUME_OCCUPY", occupy ? "1" : "0", 1);
    execl("/proc/self/exe", "child", "--gtest_filter=RunStateChild.Resume", "--gtest_brief=1", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::ifstream in(out);
  std::string line;
  int result = 1000;
  if (std::getline(in, line)) result = std::stoi(line);
  while (std::getline(in, line)) trace->push_back(line);
  unlink(out.c_str());
  return result;
}

// Aligned words of the resumed heap's range [b, b + 1 GiB) that point into [lo, hi); only pages
// that were ever touched are read (mincore).
uint64_t StaleWords(uint64_t b, uint64_t lo, uint64_t hi) {
  const uint64_t size = 1ull << 30, pages = size / 4096;
  std::vector<unsigned char> vec(pages);
  if (mincore((void*)b, size, vec.data()) != 0) return ~0ull;
  uint64_t n = 0;
  for (uint64_t p = 0; p < pages; ++p) {
    if (!(vec[p] & 1)) continue;
    const uint64_t* w = (const uint64_t*)(b + p * 4096);
    for (int k = 0; k < 512; ++k)
      if (w[k] >= lo && w[k] < hi) {
        ++n;
        std::printf("stale word %#lx at %p\n", (unsigned long)w[k], (const void*)(w + k));
      }
  }
  return n;
}

// ---------------------------------------------------------------------------------------------

TEST(RunState, ResumedRunsDeliverWhatTheUninterruptedRunDelivered) {
  Tape tape("state_matrix");
  TapeRun straight;
  const int straightResult = Process(straight, tape.path);
  ASSERT_EQ(straightResult, 0);

  struct SavePoint {
    const char* name;
    uint64_t tick;
    unsigned flags;
  } points[] = {
      {"first block, one pass", 10, QvSAVESTATE_ONEPASS},
      {"third block, gradual", 65532 * 2 + 100, QvSAVESTATE_GRADUALLY},
      {"last whole block, one pass", 65532 * 3 + 5000, QvSAVESTATE_ONEPASS},
      {"last whole block, gradual (finished at the end)", 65532 * 4 - 600, QvSAVESTATE_GRADUALLY},
  };
#ifdef QV_SANITIZE
  // The sanitizer's shadow memory starts at 0x7fff8000: a 1 GiB range cannot sit at 0x40000000.
  constexpr int64_t kDelta40 = -1;
#else
  constexpr int64_t kDelta40 = 804978688;  // 0x40000000 - 0x10050000
#endif
  struct Resume {
    const char* name;
    uint64_t address;
    bool occupy;
    bool fresh;
    int64_t delta;  // -1: any non-zero
  } resumes[] = {
      {"same process, same address", 0, false, false, 0},
      {"same process, pMemoryAddr 0x40000000", 0x40000000, false, false, kDelta40},
      {"same process, saved address occupied", 0, true, false, -1},
      {"fresh process, same address", 0, false, true, 0},
      {"fresh process, pMemoryAddr 0x40000000", 0x40000000, false, true, kDelta40},
      {"fresh process, saved address occupied", 0, true, true, -1},
  };
  for (const SavePoint& sp : points) {
    SCOPED_TRACE(sp.name);
    const std::string state = TempPath("state_matrix") + ".qvs";
    TempFile cleanup(state);
    TapeRun saving;
    saving.decide = SaveAt(MsAtTick(sp.tick), state, sp.flags);
    ASSERT_EQ(Process(saving, tape.path), straightResult);
    ASSERT_EQ(saving.saveResult, 0);
    ASSERT_TRUE(Exists(state));
    EXPECT_TRUE(NoPartFiles(state));
    // Apart from the save's reports, the saving run is the straight run.
    std::vector<std::string> savingPlain;
    for (const std::string& l : saving.trace)
      if (!IsSaving(l)) savingPlain.push_back(l);
    ASSERT_EQ(savingPlain, straight.trace);
    const std::vector<std::string> want = AfterCapture(saving.trace);
    ASSERT_FALSE(want.empty());
    const uint64_t size = ReadAll(state).size();

    for (const Resume& rs : resumes) {
      SCOPED_TRACE(rs.name);
      std::vector<std::string> trace;
      int result;
      if (rs.fresh) {
        result = ResumeInChild(state, rs.address, rs.occupy, &trace);
      } else {
        void* blocker = nullptr;
        if (rs.occupy) {
          blocker = mmap((void*)0x10050000, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
          ASSERT_NE(blocker, MAP_FAILED);
        }
        TapeRun resumed;
        result = Process(resumed, state, (const char*)(uintptr_t)rs.address);
        if (blocker) munmap(blocker, 65536);
        trace = resumed.trace;
      }
      EXPECT_EQ(result, straightResult);
      ASSERT_FALSE(trace.empty());
      const std::string loaded = "status LoadedState," + std::to_string(size) + ",";
      ASSERT_EQ(trace[0].rfind(loaded, 0), 0u) << trace[0];
      const std::string deltaText = trace[0].substr(loaded.size(), trace[0].find(' ', loaded.size()) - loaded.size());
      if (rs.delta >= 0)
        EXPECT_EQ(deltaText, std::to_string(rs.delta));
      else
        EXPECT_NE(deltaText, "0");
      EXPECT_EQ(AfterResume(trace), want);
    }
  }
}

#ifdef QV_STATE_SAMPLE_TAPES
// The writer's sample tape sets up channel 1 (code tables, its context) after a synchronisation:
// a resumed run must bring the control layer's records back, moved and in a fresh process too.
TEST(RunState, ResumedSampleTapeWithAChannelSetUp) {
  tapetest::MemorySink out;
  tapetest::SampleOptions o;
  o.blocks = 6;
  tapetest::writeSampleTape(out, o);
  const std::string tape = TempPath("state_sample") + ".qv1";
  TempFile cleanTape(tape);
  ASSERT_TRUE(drvtest::WriteFile(tape, out.bytes()));
  TapeRun straight;
  const int straightResult = Process(straight, tape);
  size_t clocks = 0;
  for (const std::string& l : straight.trace) clocks += l.rfind("clock", 0) == 0;
  ASSERT_GT(clocks, 10u);
  for (double at : {0.3, 0.8}) {
    SCOPED_TRACE(at);
    const std::string state = TempPath("state_sample") + ".qvs";
    TempFile cleanState(state);
    TapeRun saving;
    size_t seen = 0;
    saving.decide = [&](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
      if (sys->ClockUpdateInterval != 0 && ++seen == (size_t)(clocks * at) && !r.requested) {
        r.requested = true;
        r.saveResult = Lib().saveState(state.c_str(), QvSAVESTATE_GRADUALLY);
      }
      return 0;
    };
    ASSERT_EQ(Process(saving, tape), straightResult);
    ASSERT_EQ(saving.saveResult, 0);
    ASSERT_TRUE(Exists(state));
    const std::vector<std::string> want = AfterCapture(saving.trace);
    ASSERT_FALSE(want.empty());
    for (uint64_t address : {0ull, 0x40000000ull}) {
      SCOPED_TRACE(address);
      TapeRun resumed;
      EXPECT_EQ(Process(resumed, state, (const char*)(uintptr_t)address), straightResult);
      EXPECT_EQ(AfterResume(resumed.trace), want);
      std::vector<std::string> fresh;
      EXPECT_EQ(ResumeInChild(state, address, true, &fresh), straightResult);
      EXPECT_EQ(AfterResume(fresh), want);
    }
  }
}

// A synthetic trading session from the tape writer: symbols, exchange and market-maker quotes,
// trades, categories and defined strings. Saved late, resumed moved and in a fresh process, the
// rest of the session arrives message for message.
TEST(RunState, ResumedTradingSessionDeliversEveryMessage) {
  tapetest::MemorySink out;
  tapetest::HeaderSpec h;
  tapetest::TapeWriter w(out, h);
  tapetest::SessionSpec spec;
  spec.messages = 72000;  // about five blocks: the save lands in the middle of the fourth
  spec.symbols = 120;
  spec.record = false;
  tapetest::writeSyntheticSession(w, spec);
  w.close();
  const std::string tape = TempPath("state_session") + ".qv1";
  TempFile cleanTape(tape);
  ASSERT_TRUE(drvtest::WriteFile(tape, out.bytes()));
  TapeRun straight;
  const int straightResult = Process(straight, tape);
  size_t messages = 0;
  for (const std::string& l : straight.trace) messages += l.rfind("msg ", 0) == 0;
  ASSERT_GT(messages, 1000u);
  const std::string state = TempPath("state_session") + ".qvs";
  TempFile cleanState(state);
  TapeRun saving;
  size_t seen = 0;
  saving.decide = [&](const YarmicSystem*, const YarmicMessage* m, TapeRun& r) {
    if (m->MessageType != QvMSG_STATUS && ++seen == messages * 2 / 3 && !r.requested) {
      r.requested = true;
      r.saveResult = Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS);
    }
    return 0;
  };
  ASSERT_EQ(Process(saving, tape), straightResult);
  ASSERT_EQ(saving.saveResult, 0);
  const std::vector<std::string> want = AfterCapture(saving.trace);
  size_t wantMessages = 0;
  for (const std::string& l : want) wantMessages += l.rfind("msg ", 0) == 0;
  EXPECT_GT(wantMessages, 100u);
  TapeRun resumed;
  EXPECT_EQ(Process(resumed, state, (const char*)0x40000000), straightResult);
  EXPECT_EQ(AfterResume(resumed.trace), want);
  std::vector<std::string> fresh;
  EXPECT_EQ(ResumeInChild(state, 0, true, &fresh), straightResult);
  EXPECT_EQ(AfterResume(fresh), want);
}
#endif

constexpr uint64_t kFarHeap = 0x300000000000ull;

TEST(RunState, NoPointerIntoTheSavedRangeSurvivesAMove) {
  Tape tape("state_stale");
  const std::string state = TempPath("state_stale") + ".qvs";
  TempFile cleanup(state);
  TapeRun saving;
  saving.decide = SaveAt(MsAtTick(65532 + 50), state, QvSAVESTATE_ONEPASS);
  ASSERT_EQ(Process(saving, tape.path), 0);
  // High above the saved range (0x10050000, 1 GiB): the two do not overlap, so every word that
  // points into the old one is a pointer the relocation missed. (Free under AddressSanitizer too.)
  TapeRun resumed;
  uint64_t stale = ~0ull;
  void* session = nullptr;
  resumed.decide = [&stale, &session](const YarmicSystem* sys, const YarmicMessage*, TapeRun&) {
    session = sys->ThreadInstance;
    if (stale == ~0ull && sys->ClockUpdateInterval != 0 && (uint64_t)(uintptr_t)session >= kFarHeap &&
        (uint64_t)(uintptr_t)session < kFarHeap + (1ull << 30))
      // The committed part of the saved range lies at its start (a size such as the range's own
      // 1 GiB is no pointer): words pointing into its first 64 MiB are missed pointers.
      stale = StaleWords(kFarHeap, 0x10050000ull, 0x10050000ull + (64ull << 20));
    return 0;
  };
  EXPECT_EQ(Process(resumed, state, (const char*)kFarHeap), 0);
  EXPECT_EQ(stale, 0u) << "session at " << session;
}

TEST(RunState, FileHeaderAndMode) {
  Tape tape("state_header");
  const std::string state = TempPath("state_header") + ".qvs";
  TempFile cleanup(state);
  TapeRun saving;
  uint32_t captureMs = 0;
  auto save = SaveAt(MsAtTick(300), state, QvSAVESTATE_ONEPASS);
  saving.decide = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
    if (IsCapture(r.trace.back())) captureMs = sys->qvTime.MsOfDay;
    return save(sys, m, r);
  };
  ASSERT_EQ(Process(saving, tape.path), 0);
  const std::vector<uint8_t> f = ReadAll(state);
  ASSERT_GT(f.size(), 400u);
  auto le = [&f](size_t at) {
    uint32_t v;
    memcpy(&v, f.data() + at, 4);
    return v;
  };
  EXPECT_EQ(le(0), 0xFEEDC02Eu);
  EXPECT_EQ(le(4), 20u);
  EXPECT_EQ(le(8), drvtest::kTapeDate);
  EXPECT_EQ(le(12), captureMs);
  EXPECT_NE(captureMs, 0u);
  EXPECT_EQ(le(16), 0u);  // the permission set of the hand-made tape
  EXPECT_EQ(le(20), 0x04010001u);
  EXPECT_EQ(le(24), 264u);
  uint64_t session, start;
  memcpy(&session, f.data() + 28, 8);
  memcpy(&start, f.data() + 140, 8);
  EXPECT_EQ(start, 0x10050000u);
  EXPECT_GE(session, 0x10050000u);
  EXPECT_LT(session, 0x50050000u);
  EXPECT_EQ(le(44), 16384u);
  EXPECT_EQ(le(248), 65536u);
  EXPECT_EQ(le(284), 0x04010001u);
  EXPECT_EQ(le(300), 0x00010000u);  // block 0: the commit array
  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- protocol --------------------------------------------------------------------------------

struct Step {
  enum Kind { kSave, kCancel, kStop, kRestart } kind;
  std::string when;  // a prefix of the trace line that triggers it ("clock" = the first clock
                     // callback at or after atTick)
  uint64_t atTick = 0;
  unsigned flags = 0;
  int expect = 0;  // result of the call
};

struct ProtocolCase {
  const char* name;
  std::vector<Step> steps;
  std::string nameOverride;         // the state file name ("" uses the temp name; "<empty>" an empty one)
  std::vector<std::string> saving;  // the SavingState reports expected, in order
  bool fileExists;
  int result = 0;
};

TEST(RunState, SaveProtocol) {
  Tape tape("state_protocol");
  const std::string missingFolder = TempPath("no_such_folder") + "/x.qvs";
  const ProtocolCase cases[] = {
      {"gradual: CAPTURE, then COMPLETE after the pieces",
       {{Step::kSave, "clock", 100, 0, 0}},
       "",
       {"SavingState,0,0", "SavingState,1,0"},
       true},
      {"one pass",
       {{Step::kSave, "clock", 100, QvSAVESTATE_ONEPASS, 0}},
       "",
       {"SavingState,0,0", "SavingState,1,0"},
       true},
      {"cancel while requested",
       {{Step::kSave, "clock", 100, 0, 0}, {Step::kCancel, "clock", 101, 0, 0}},
       "",
       {"SavingState,1,0"},
       false},
      {"cancel while being written",
       {{Step::kSave, "clock", 100, 0, 0}, {Step::kCancel, "clock", 65532 + 10, 0, 0}},
       "",
       {"SavingState,0,0", "SavingState,1,0"},
       false},
      {"cancel inside the CAPTURE callback",
       {{Step::kSave, "clock", 100, 0, 0}, {Step::kCancel, "status SavingState,0,0", 0, 0, 0}},
       "",
       {"SavingState,0,0"},
       false},
      {"empty name", {{Step::kSave, "clock", 100, 0, 0}}, "<empty>", {"SavingState,0,0"}, false},
      {"a second request",
       {{Step::kSave, "clock", 100, 0, 0}, {Step::kSave, "clock", 101, 0, -12}},
       "",
       {"SavingState,0,0", "SavingState,1,0"},
       true},
      {"cancel with nothing pending", {{Step::kCancel, "clock", 100, 0, 0}}, "", {}, false},
      {"a request at the run's end is carried out by the final step",
       {{Step::kSave, "status Complete", 0, 0, 0}},
       "",
       {"SavingState,0,0", "SavingState,1,0"},
       true},
      {"a gradual save still running at the end",
       {{Step::kSave, "clock", 65532 * 4 - 600, 0, 0}},
       "",
       {"SavingState,0,0", "SavingState,1,0"},
       true},
      {"an uncreatable path",
       {{Step::kSave, "clock", 100, 0, 0}},
       missingFolder,
       {"SavingState,0,0", "SavingState,4294967295,0"},
       false},
      // The state is taken after its CAPTURE report: a stop or restart asked for there comes
      // first, and the save ends without a file.
      {"a stop on CAPTURE",
       {{Step::kSave, "clock", 100, 0, 0}, {Step::kStop, "status SavingState,0,0", 0, 0, 0}},
       "",
       {"SavingState,0,0", "SavingState,4294967295,0"},
       false,
       1},
      {"a restart on CAPTURE",
       {{Step::kSave, "clock", 100, 0, 0}, {Step::kRestart, "status SavingState,0,0", 0, 0, 0}},
       "",
       {"SavingState,0,0", "SavingState,4294967295,0"},
       false},
      {"a request in the last block whose run is stopped at the tape's Complete",
       {{Step::kSave, "clock", 65532 * 4 + 19000, QvSAVESTATE_ONEPASS, 0}, {Step::kStop, "status Complete", 0, 0, 0}},
       "",
       {"SavingState,4294967295,0"},
       false,
       1},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = c.nameOverride == "<empty>" ? ""
                              : c.nameOverride.empty()    ? TempPath("state_proto") + ".qvs"
                                                          : c.nameOverride;
    TempFile cleanup(state.empty() ? TempPath("state_proto_none") : state);
    TapeRun run;
    std::vector<bool> done(c.steps.size(), false);
    std::vector<int> results(c.steps.size(), 1000);
    run.decide = [&](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) -> int {
      const std::string& line = r.trace.back();
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& st = c.steps[i];
        if (done[i]) continue;
        const bool hit = st.when == "clock"
                             ? (sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay >= MsAtTick(st.atTick))
                             : line.rfind(st.when, 0) == 0;
        if (!hit) continue;
        done[i] = true;
        if (st.kind == Step::kSave) results[i] = Lib().saveState(state.c_str(), st.flags);
        if (st.kind == Step::kCancel) results[i] = Lib().saveState(nullptr, QvSAVESTATE_CANCEL);
        if (st.kind == Step::kStop) return 1;
        if (st.kind == Step::kRestart) return QvCALLBACKRETURN_RESTART;
        return 0;
      }
      return 0;
    };
    EXPECT_EQ(Process(run, tape.path), c.result);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_TRUE(done[i]) << "step " << i;
      if (c.steps[i].kind != Step::kStop && c.steps[i].kind != Step::kRestart) {
        EXPECT_EQ(results[i], c.steps[i].expect) << "step " << i;
      }
    }
    std::vector<std::string> saving;
    for (const std::string& l : run.trace)
      if (IsSaving(l)) saving.push_back(l.substr(7, l.find(' ', 7) - 7));
    EXPECT_EQ(saving, c.saving);
    if (!state.empty()) {
      EXPECT_EQ(Exists(state), c.fileExists);
      EXPECT_TRUE(NoPartFiles(state));
    }
  }
}

// A request made inside the CAPTURE report (the moment whose clock names the file, as a client
// that names its states by the capture time does) is accepted and only renames what this capture
// writes: the save goes on at once, in the mode first asked for, and is not put off.
TEST(RunState, ARequestInsideTheCaptureReportNamesTheFile) {
  Tape tape("state_rename");
  const std::string first = TempPath("state_rename_a") + ".qvs", second = TempPath("state_rename_b") + ".qvs";
  TempFile cleanFirst(first), cleanSecond(second);
  TapeRun run;
  int again = 1000;
  uint32_t captureMs = 0, completeMs = 0;
  run.decide = [&](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
    const std::string& line = r.trace.back();
    if (!r.requested && sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay >= MsAtTick(100)) {
      r.requested = true;
      r.saveResult = Lib().saveState(first.c_str(), QvSAVESTATE_GRADUALLY);
    } else if (IsCapture(line)) {
      captureMs = sys->qvTime.MsOfDay;
      again = Lib().saveState(second.c_str(), QvSAVESTATE_ONEPASS);
    } else if (line.rfind("status SavingState,1,0", 0) == 0) {
      completeMs = sys->qvTime.MsOfDay;
    }
    return 0;
  };
  ASSERT_EQ(Process(run, tape.path), 0);
  EXPECT_EQ(run.saveResult, 0);
  EXPECT_EQ(again, 0);
  std::vector<std::string> saving;
  for (const std::string& l : run.trace)
    if (IsSaving(l)) saving.push_back(l.substr(7, l.find(' ', 7) - 7));
  EXPECT_EQ(saving, (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
  EXPECT_FALSE(Exists(first));
  EXPECT_TRUE(Exists(second));
  EXPECT_TRUE(NoPartFiles(first) && NoPartFiles(second));
  // Written gradually, as first asked: the image took more than the capture's own block.
  EXPECT_GT(completeMs, captureMs);
  TapeRun resumed;
  EXPECT_EQ(Process(resumed, second), 0);
}

TEST(RunState, GradualSaveWritesOnePiecePerBlock) {
  // A long tape: a capture early, then one granule of the image after each later block.
  Tape tape("state_pieces", 65532 * 12);
  const std::string state = TempPath("state_pieces") + ".qvs";
  TempFile cleanup(state);
  TapeRun run;
  run.decide = SaveAt(MsAtTick(10), state, QvSAVESTATE_GRADUALLY);
  ASSERT_EQ(Process(run, tape.path), 0);
  const uint64_t size = ReadAll(state).size();
  const uint64_t pieces = (size + 65535) / 65536;
  // Blocks decoded between CAPTURE and COMPLETE: the tick count of the clock tells.
  uint32_t captureMs = 0, completeMs = 0;
  for (size_t i = 1; i < run.trace.size(); ++i) {
    if (IsCapture(run.trace[i]) || run.trace[i].rfind("status SavingState,1,0", 0) == 0) {
      uint32_t ms = 0;
      for (size_t k = i; k-- > 0;)
        if (sscanf(run.trace[k].c_str(), "clock %u", &ms) == 1) break;
      (IsCapture(run.trace[i]) ? captureMs : completeMs) = ms;
    }
  }
  const double blocks = (double)(completeMs - captureMs) / kTickMs / 65532.0;
  EXPECT_NEAR(blocks, (double)pieces, 0.01) << "image of " << size << " bytes";
}

TEST(RunState, NamesAndCallsOutsideARun) {
  Tape tape("state_names");
  TapeRun run;
  std::vector<int> got;
  run.decide = [&](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
    if (!r.requested && sys->ClockUpdateInterval != 0) {
      r.requested = true;
      got.push_back(Lib().saveState(nullptr, 0));
      got.push_back(Lib().saveState(std::string(300, 'a').c_str(), 0));
      got.push_back(Lib().saveState(std::string(259, 'a').c_str(), QvSAVESTATE_CANCEL));
    }
    return 0;
  };
  ASSERT_EQ(Process(run, tape.path), 0);
  EXPECT_EQ(got, (std::vector<int>{-2, -2, 0}));
  EXPECT_EQ(Lib().saveState("x.qvs", 0), -1);  // no run on this thread
}

TEST(RunState, AStopOnCaptureLeavesTheApiLockFree) {
  Tape tape("state_lock");
  const std::string state = TempPath("state_lock") + ".qvs";
  TempFile cleanup(state);
  TapeRun run;
  auto save = SaveAt(MsAtTick(10), state, QvSAVESTATE_ONEPASS);
  run.decide = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
    if (IsCapture(r.trace.back())) return 1;
    return save(sys, m, r);
  };
  EXPECT_EQ(Process(run, tape.path), 1);
  // A held lock keeps the next run from starting at all: its first report is what is waited for
  // (the run itself may take long on a loaded machine or under sanitizers).
  std::promise<void> started;
  auto first = started.get_future();
  auto other = std::async(std::launch::async, [&] {
    TapeRun r2;
    bool told = false;
    r2.decide = [&](const YarmicSystem*, const YarmicMessage*, TapeRun&) {
      if (!told) started.set_value(), told = true;
      return 0;
    };
    return Process(r2, tape.path);
  });
  if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the API lock is still held";
    std::_Exit(1);  // the blocked run cannot be joined
  }
  EXPECT_EQ(other.get(), 0);
}

TEST(RunState, AFullDiskReportsTheErrorAndLeavesNoFile) {
  Tape tape("state_disk");
  const std::string state = TempPath("state_disk") + ".qvs";
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {50000, 50000};  // files may not grow past 50,000 bytes
    setrlimit(RLIMIT_FSIZE, &lim);
    TapeRun run;
    run.decide = SaveAt(MsAtTick(10), state, QvSAVESTATE_ONEPASS);
    const int r = Process(run, tape.path);
    std::vector<std::string> saving;
    for (const std::string& l : run.trace)
      if (IsSaving(l)) saving.push_back(l.substr(7, l.find(' ', 7) - 7));
    const bool ok =
        r == 0 &&
        saving == std::vector<std::string>{"SavingState,0,0", "SavingState,4294967294,0"} &&
        !Exists(state) && NoPartFiles(state);
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  unlink(state.c_str());
}

// ---- loading --------------------------------------------------------------------------------

TEST(RunState, LoadedStateAnswers) {
  Tape tape("state_answers");
  const std::string state = TempPath("state_answers") + ".qvs";
  TempFile cleanup(state);
  TapeRun saving;
  saving.decide = SaveAt(MsAtTick(100), state, QvSAVESTATE_ONEPASS);
  ASSERT_EQ(Process(saving, tape.path), 0);
  struct Case {
    int answer;
    int result;
  } cases[] = {{QvCALLBACKRETURN_RESTART, 0}, {1, 1}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TapeRun r;
    r.decide = [&c](const YarmicSystem* sys, const YarmicMessage*, TapeRun&) {
      return sys->Status == QvCORESTATUS_LOADED_STATE ? c.answer : 0;
    };
    EXPECT_EQ(Process(r, state), c.result);
    EXPECT_EQ(r.trace.size(), 1u);  // nothing is decoded
  }
}

// Reads and changes n bytes of the saved heap at address `addr` inside its compressed blocks and
// rebuilds the file with a right check word: a state crafted by someone who knows the format.
void EditHeap(std::vector<uint8_t>& f, uint64_t addr, size_t n, const std::function<void(uint8_t*)>& edit) {
  uint64_t start;
  uint32_t blocks;
  memcpy(&start, f.data() + 140, 8);
  memcpy(&blocks, f.data() + 44, 4);
  ASSERT_GE(addr, start);
  const uint64_t from = addr - start, to = from + n;  // offsets in the range
  std::vector<uint8_t> bytes(n);
  alignas(8) static uint8_t work[QvLZ_WORK_SIZE];
  // Pass 0 gathers the bytes, pass 1 writes them back changed.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) edit(bytes.data());
    std::vector<uint8_t> out(f.begin(), f.begin() + 300);
    size_t pos = 300;
    for (uint32_t i = 0; i < blocks; ++i) {
      out.insert(out.end(), f.begin() + pos, f.begin() + pos + 4);
      const uint8_t kind = f[pos + 2];
      pos += 4;
      if (kind == 0) continue;
      uint32_t len;
      memcpy(&len, f.data() + pos, 4);
      std::vector<uint8_t> data(f.begin() + pos + 4, f.begin() + pos + 4 + len);
      pos += 4 + len;
      const uint64_t b0 = (uint64_t)i * 65536, b1 = b0 + 65536;
      if (from < b1 && to > b0) {
        std::vector<uint8_t> raw(65536);
        uint32_t got = 0;
        EXPECT_TRUE(QvDecompressBlock(work, data.data(), len, raw.data(), 65536, &got));
        for (uint64_t k = std::max(from, b0); k < std::min(to, b1); ++k) {
          if (pass == 0)
            bytes[k - from] = raw[k - b0];
          else
            raw[k - b0] = bytes[k - from];
        }
        data.resize(65536 + QvLZ_DST_SLACK);
        QvCompressBlock(work, raw.data(), 65536, data.data(), &len);
        data.resize(len);
      }
      out.insert(out.end(), (const uint8_t*)&len, (const uint8_t*)&len + 4);
      out.insert(out.end(), data.begin(), data.end());
    }
    if (pass == 0) continue;
    out.resize(out.size() + 4);
    const uint32_t c = ~drvtest::Crc32Reg(0xFFFFFFFFu, out.data(), out.size() - 4);
    memcpy(out.data() + out.size() - 4, &c, 4);
    f = out;
  }
}

uint64_t SessionAddress(const std::vector<uint8_t>& f) {
  uint64_t session;
  memcpy(&session, f.data() + 28, 8);
  return session;
}

// Changes bytes of the saved session (at offset `at` of QvSOD).
void PatchSession(std::vector<uint8_t>& f, uint64_t at, const void* bytes, size_t n) {
  EditHeap(f, SessionAddress(f) + at, n, [&](uint8_t* b) { memcpy(b, bytes, n); });
}

// A 64-bit word of the saved heap at address addr.
uint64_t PeekHeap(const std::vector<uint8_t>& f, uint64_t addr) {
  std::vector<uint8_t> copy = f;
  uint64_t v = 0;
  EditHeap(copy, addr, 8, [&](uint8_t* b) { memcpy(&v, b, 8); });
  return v;
}

// Captures what the library prints on standard output during f().
std::string StdoutOf(const std::function<void()>& f) {
  fflush(stdout);
  const std::string path = TempPath("stdout") + ".txt";
  const int saved = dup(1);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  f();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  const std::vector<uint8_t> b = ReadAll(path);
  unlink(path.c_str());
  return std::string(b.begin(), b.end());
}

TEST(RunState, DamagedStateFilesAreRefused) {
  Tape tape("state_bad");
  const std::string good = TempPath("state_bad_good") + ".qvs";
  TempFile cleanGood(good);
  TapeRun saving;
  saving.decide = SaveAt(MsAtTick(65532 + 7), good, QvSAVESTATE_ONEPASS);
  ASSERT_EQ(Process(saving, tape.path), 0);
  const std::vector<uint8_t> file = ReadAll(good);
  auto crc = [](std::vector<uint8_t>& b) {  // keeps the check word right, so the content is judged
    const uint32_t c = ~drvtest::Crc32Reg(0xFFFFFFFFu, b.data(), b.size() - 4);
    memcpy(b.data() + b.size() - 4, &c, 4);
  };
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    int result;
    const char* printed;
  } cases[] = {
      {"heap version 4.0.9",
       [&](auto& b) {
         put32(b, 20, 0x04000009);
         crc(b);
       },
       -5, "Cannot load state file created by QvNew version 4.0.9"},
      {"heap version below 4.0.0",
       [&](auto& b) {
         put32(b, 20, 0x03000000);
         crc(b);
       },
       -5, "Cannot load state file created by QvNew version 50331648"},
      {"truncated", [](auto& b) { b.resize(b.size() / 2); }, -5, ""},
      {"truncated in the header", [](auto& b) { b.resize(12); }, -5, ""},
      {"header size 24",
       [&](auto& b) {
         put32(b, 4, 24);
         crc(b);
       },
       -5, ""},
      {"a flipped byte in the blocks", [](auto& b) { b[b.size() / 2] ^= 0x10; }, -5, ""},
      {"a flipped byte in the heap object", [](auto& b) { b[150] ^= 0x01; }, -5, ""},
      {"session address outside the range",
       [&](auto& b) {
         put32(b, 28, 0x100);
         put32(b, 32, 0);
         crc(b);
       },
       -5, ""},
      {"session address not a whole session",
       [&](auto& b) {
         uint32_t v;
         memcpy(&v, b.data() + 28, 4);
         put32(b, 28, v + 8);
         crc(b);
       },
       -5, ""},
      {"another build's session layout",
       [](auto& b) {
         const uint64_t other = 0x0123456789abcdefull;
         PatchSession(b, offsetof(QvSOD, layoutFingerprint), &other, 8);
       },
       -5, ""},
      {"a carry count past its buffer",
       [](auto& b) {
         const uint32_t n = 1u << 20;
         PatchSession(b, offsetof(QvSOD, frames) + offsetof(QvFrameStreamState, CarryCount), &n, 4);
       },
       -5, ""},
      {"an option slot count past its table",
       [](auto& b) {
         const uint32_t n = 40000;
         PatchSession(b, offsetof(QvSOD, optionSlots), &n, 4);
       },
       -5, ""},
      {"a channel context outside the saved range",
       [](auto& b) {
         const uint64_t p = 0x1000;
         PatchSession(b, offsetof(QvSOD, channels) + 8 * 3, &p, 8);
       },
       -5, ""},
      {"a pointer into the library's static data",
       [](auto& b) {
         const uint64_t p = (uint64_t)(uintptr_t)&Record;
         PatchSession(b, offsetof(QvSOD, timeSlotTable), &p, 8);
       },
       -5, ""},
      {"older state format", [](auto& b) { b[0] = 0x0E; }, -2, ""},
  };
  const std::string bad = TempPath("state_bad") + ".qvs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = file;
    c.edit(b);
    ASSERT_TRUE(drvtest::WriteFile(bad, b));
    TapeRun r;
    int result = 0;
    const std::string printed = StdoutOf([&] { result = Process(r, bad); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(r.trace.empty());
    unlink(bad.c_str());
  }
  {  // The rebuild itself keeps a file good: the same value written back resumes.
    std::vector<uint8_t> b = file;
    const uint32_t same = 32768;
    PatchSession(b, offsetof(QvSOD, optionSlots), &same, 4);
    EXPECT_EQ(b, file);  // the codec is deterministic: the rebuilt file is the file
    ASSERT_TRUE(drvtest::WriteFile(bad, b));
    TapeRun r;
    EXPECT_EQ(Process(r, bad), 0);
    unlink(bad.c_str());
  }
  // Nothing was left behind: the good file still resumes, and a fresh tape runs.
  TapeRun again;
  EXPECT_EQ(Process(again, good), 0);
  TapeRun fresh;
  EXPECT_EQ(Process(fresh, tape.path), 0);
}

#ifdef QV_STATE_SAMPLE_TAPES
// A save asked for in the callback of a tape's last message, with no block left to decode: the
// request was accepted (0), so the run's final step captures and writes it; resumed, the state
// delivers nothing more, as the uninterrupted run delivered nothing after that message.
TEST(RunState, ASaveAskedForInTheLastBlockIsWritten) {
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  tapetest::SessionSpec spec;
  spec.messages = 3000;
  spec.symbols = 20;
  spec.record = false;
  tapetest::writeSyntheticSession(w, spec);
  w.close();
  ASSERT_LT(out.bytes().size(), 65536u * 3);  // the last message sits in the last block or so
  const std::string tape = TempPath("state_last") + ".qv1";
  TempFile cleanTape(tape);
  ASSERT_TRUE(drvtest::WriteFile(tape, out.bytes()));
  TapeRun straight;
  const int straightResult = Process(straight, tape);
  size_t messages = 0;
  for (const std::string& l : straight.trace) messages += l.rfind("msg ", 0) == 0;
  ASSERT_GT(messages, 100u);
  for (unsigned flags : {unsigned(QvSAVESTATE_ONEPASS), unsigned(QvSAVESTATE_GRADUALLY)}) {
    SCOPED_TRACE(flags);
    const std::string state = TempPath("state_last") + ".qvs";
    TempFile cleanState(state);
    TapeRun saving;
    size_t seen = 0;
    saving.decide = [&](const YarmicSystem*, const YarmicMessage* m, TapeRun& r) {
      if (m->MessageType != QvMSG_STATUS && ++seen == messages && !r.requested) {
        r.requested = true;
        r.saveResult = Lib().saveState(state.c_str(), flags);
      }
      return 0;
    };
    ASSERT_EQ(Process(saving, tape), straightResult);
    ASSERT_EQ(saving.saveResult, 0);
    std::vector<std::string> reports;
    for (const std::string& l : saving.trace)
      if (IsSaving(l)) reports.push_back(l.substr(7, l.find(' ', 7) - 7));
    EXPECT_EQ(reports, (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
    ASSERT_TRUE(Exists(state));
    EXPECT_TRUE(NoPartFiles(state));
    TapeRun resumed;
    EXPECT_EQ(Process(resumed, state), straightResult);
    // The capture comes at the run's end, after its Complete report: resumed, the state has no
    // message left to deliver and the run completes again.
    const std::vector<std::string> after = AfterResume(resumed.trace);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().rfind("status Complete,0,0", 0), 0u) << after.back();
    for (const std::string& l : after) EXPECT_NE(l.rfind("msg ", 0), 0u) << l;
  }
}

// A state whose one pointer word was set to an address inside the heap that is not aligned for
// the record it names: every other check passes (image recompressed, check word right), and the
// load refuses it with -5 before anything walks the record.
TEST(RunState, MisalignedPointersInAStateAreRefused) {
  // A tape with an option contract (its option header in the option table), a category
  // definition and a set-up channel, long enough that the save is taken after its first block.
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  w.sync();
  tapetest::ControlPayload c;
  tapetest::CategoryDef status;
  status.id = 30;
  status.name = "Status";
  status.fields = {{"Date", "session", 1, 0}};
  tapetest::categoryItem(c, w.coder(), status);
  w.control(c);
  w.setUpChannel(2);
  tapetest::MessageWriter m(w.coder(), 2);
  tapetest::optionContractDefinition(m, 1, 40, 3, "oXYZ", {'A', 'A', 51501 + 30, 100000});
  w.channelFrame(2, m.take());
  for (int i = 0; i < 70000; ++i) w.advanceMs(kTickMs);  // into the third block
  w.endOfDay();
  w.close();
  const std::string tape = TempPath("state_align") + ".qv1";
  const std::string good = TempPath("state_align_good") + ".qvs";
  const std::string bad = TempPath("state_align") + ".qvs";
  TempFile cleanTape(tape), cleanGood(good), cleanBad(bad);
  ASSERT_TRUE(drvtest::WriteFile(tape, out.bytes()));
  TapeRun saving;
  saving.decide = [&](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
    if (sys->ClockUpdateInterval != 0 && !r.requested) {
      r.requested = true;
      r.saveResult = Lib().saveState(good.c_str(), QvSAVESTATE_ONEPASS);
    }
    return 0;
  };
  ASSERT_EQ(Process(saving, tape), 0);
  ASSERT_EQ(saving.saveResult, 0);
  const std::vector<uint8_t> file = ReadAll(good);
  ASSERT_GT(file.size(), 300u);
  const uint64_t session = SessionAddress(file);
  // The address of the first non-null pointer of an array of `n` pointers at `at`.
  auto firstSet = [&](uint64_t at, uint32_t n) -> uint64_t {
    for (uint32_t i = 0; i < n; ++i)
      if (PeekHeap(file, at + 8ull * i) != 0) return at + 8ull * i;
    return 0;
  };
  const uint64_t optionTable = PeekHeap(file, session + offsetof(QvSOD, optionTable));
  ASSERT_NE(optionTable, 0u);
  struct Case {
    const char* name;
    uint64_t word;  // address of the pointer word
  } cases[] = {
      {"an option header", firstSet(optionTable, 8)},
      {"a category definition", firstSet(session + offsetof(QvSOD, categoryDefs), QvSOD_CATEGORY_DEFS)},
      {"a channel context", session + offsetof(QvSOD, channels) + 8 * 2},
      {"a listed exchange", session + offsetof(QvSOD, listedExchanges) + 8 * 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.word, 0u);
    const uint64_t was = PeekHeap(file, k.word);
    ASSERT_NE(was, 0u);
    std::vector<uint8_t> b = file;
    EditHeap(b, k.word, 8, [&](uint8_t* p) {
      const uint64_t v = was + 4;  // still inside the heap, not 8-byte aligned
      memcpy(p, &v, 8);
    });
    ASSERT_TRUE(drvtest::WriteFile(bad, b));
    TapeRun r;
    EXPECT_EQ(Process(r, bad), -5);
    EXPECT_TRUE(r.trace.empty());
  }
  TapeRun resumed;  // the untouched state resumes
  EXPECT_EQ(Process(resumed, good), 0);
}
#endif

// A state taken while a growing file is followed: the block is read in pieces and the capture
// comes just before its last piece is fed, so the resumed run starts inside that block.
TEST(RunState, StateTakenInsideABlockOfAGrowingFile) {
  const std::vector<uint8_t> whole = drvtest::TapeFile(drvtest::TickTape(65532 * 3));
  const std::string tape = TempPath("state_growing") + ".qv1";
  const std::string state = TempPath("state_growing") + ".qvs";
  TempFile cleanTape(tape), cleanState(state);
  const size_t first = 65536 + 30000;  // block 0 and part of block 1
  ASSERT_TRUE(drvtest::WriteFile(tape, std::vector<uint8_t>(whole.begin(), whole.begin() + first)));
  TapeRun saving;
  saving.decide = [&](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
    if (!r.requested && sys->Status == QvCORESTATUS_WAITFORCOREACCESS) {
      r.requested = true;
      r.saveResult = Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS);
      // The writer goes on while the run waits: the rest arrives in one piece.
      FILE* f = fopen(tape.c_str(), "ab");
      fwrite(whole.data() + first, 1, whole.size() - first, f);
      fclose(f);
    }
    return 0;
  };
  ASSERT_EQ(Process(saving, tape), 0);
  ASSERT_EQ(saving.saveResult, 0);
  ASSERT_TRUE(Exists(state));
  auto plain = [](const std::vector<std::string>& t) {
    std::vector<std::string> out;
    for (const std::string& l : t)
      if (l.rfind("status WaitForCoreAccess", 0) != 0 && l.rfind("status Running", 0) != 0) out.push_back(l);
    return out;
  };
  const std::vector<std::string> want = plain(AfterCapture(saving.trace));
  ASSERT_FALSE(want.empty());
  // The capture came before the rest of block 1 was decoded.
  size_t capture = 0;
  while (!IsCapture(saving.trace[capture])) ++capture;
  uint32_t ms = 0;
  for (size_t k = capture; k-- > 0;)
    if (sscanf(saving.trace[k].c_str(), "clock %u", &ms) == 1) break;
  const uint64_t ticksBefore = (ms - drvtest::kStartMs) / kTickMs;
  EXPECT_GT(ticksBefore + 512, 65532u);
  EXPECT_LE(ticksBefore + 512, 65532u + 30000u);
  TapeRun resumed;
  EXPECT_EQ(Process(resumed, state, (const char*)0x40000000), 0);
  EXPECT_EQ(plain(AfterResume(resumed.trace)), want);
}

// ---- tape search ----------------------------------------------------------------------------

TEST(RunState, TapeMissingEverywhereIsMinus4) {
  const std::string state = TempPath("state_gone") + ".qvs";
  TempFile cleanup(state);
  std::vector<std::string> want;
  {
    Tape tape("state_gone");
    TapeRun saving;
    saving.decide = SaveAt(MsAtTick(100), state, QvSAVESTATE_ONEPASS);
    ASSERT_EQ(Process(saving, tape.path), 0);
  }
  TapeRun r;
  EXPECT_EQ(Process(r, state), -4);
  // LoadedState, then one Error status that names the tape file and why.
  ASSERT_EQ(r.trace.size(), 2u);
  EXPECT_EQ(r.trace[0].rfind("status LoadedState,", 0), 0u);
  EXPECT_EQ(r.trace[1].rfind("status Error,4294967292,0," + TempPath("state_gone") + ".qv1: tape not found ", 0), 0u)
      << r.trace[1];
}

TEST(RunState, ALiveRunStateWithoutItsFeedResumesFromTheKeptTapeFile) {
  // A live run keeps the cache's tape file name behind an empty first character of the path;
  // without the feed's cache on this machine the resumed run reads that file.
  Tape tape("state_live");
  const std::string state = TempPath("state_live") + ".qvs";
  TempFile cleanup(state);
  TapeRun saving;
  saving.decide = SaveAt(MsAtTick(65532 + 40), state, QvSAVESTATE_ONEPASS);
  ASSERT_EQ(Process(saving, tape.path), 0);
  std::vector<uint8_t> b = ReadAll(state);
  char path[QvSOD_PATH] = {};
  snprintf(path + 1, sizeof path - 1, "%s", tape.path.c_str());
  PatchSession(b, offsetof(QvSOD, tapePath), path, sizeof path);
  char feed[QvSOD_FEED_NAME] =
      "NOFEED_"
      "lz";
  PatchSession(b, offsetof(QvSOD, feedName), feed, sizeof feed);
  ASSERT_TRUE(drvtest::WriteFile(state, b));
  TapeRun resumed;
  EXPECT_EQ(Process(resumed, state), 0);
  EXPECT_EQ(AfterResume(resumed.trace), AfterCapture(saving.trace));
  // And without the file either: -4.
  unlink(tape.path.c_str());
  TapeRun gone;
  EXPECT_EQ(Process(gone, state), -4);
}

TEST(RunState, TapeMovedToTheArchiveFolderResumesFromThere) {
  // The archive folder is a fixed path: the test runs in a child with its own mount namespace,
  // where a scratch file system stands in for /home.
  const std::string state = TempPath("state_archive") + ".qvs";
  TempFile cleanup(state);
  Tape tape("state_archive");
  TapeRun saving;
  saving.decide = SaveAt(MsAtTick(65532 + 3), state, QvSAVESTATE_ONEPASS);
  ASSERT_EQ(Process(saving, tape.path), 0);
  const std::vector<std::string> want = AfterCapture(saving.trace);
  const std::vector<uint8_t> tapeBytes = ReadAll(tape.path);
  const std::string base = tape.path.substr(tape.path.rfind('/') + 1);
  unlink(tape.path.c_str());

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    auto fail = [&](char code) {
      (void)!write(pipefd[1], &code, 1);
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail('S');
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail('S');
    mkdir("/home", 0755);
    if (mount("tmpfs", "/home", "tmpfs", 0, nullptr) != 0) fail('S');
    mkdir("/home/YarmicArchive", 0755);
    if (!drvtest::WriteFile("/home/YarmicArchive/" + base, tapeBytes)) fail('W');
    TapeRun r;
    const int result = Process(r, state);
    const bool ok = result == 0 && AfterResume(r.trace) == want;
    fail(ok ? 'K' : 'F');
  }
  close(pipefd[1]);
  char code = 0;
  (void)!read(pipefd[0], &code, 1);
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  if (code == 'S') GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 'K');
}

// ---- what a state names and overwrites ---------------------------------------------------------

// The tape bytes of TickTape with another tape date or permission set in its header (check word
// made right again).
std::vector<uint8_t> TapeWith(int ticks, uint32_t date, uint32_t permissionSet) {
  std::vector<uint8_t> payload = drvtest::TickTape(ticks);
  drvtest::PutLE32(payload, 264, date);
  drvtest::PutLE32(payload, 280, permissionSet);
  drvtest::PutLE32(payload, 508, drvtest::Crc32Reg(0xFFFFFFFFu, payload.data(), 508));
  return drvtest::TapeFile(payload);
}

// A folder of its own, removed with what it holds when the test ends.
struct TempFolder {
  std::string path;
  explicit TempFolder(const std::string& stem) : path(TempPath(stem)) { mkdir(path.c_str(), 0700); }
  ~TempFolder() {
    const std::string cmd = "rm -rf '" + path + "'";
    (void)!system(cmd.c_str());
  }
};

// Runs f with the current folder set to `folder`, then goes back.
template <class F>
auto InFolder(const std::string& folder, F&& f) -> decltype(f()) {
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(folder.c_str()), 0) << folder;
  struct Back {
    const char* to;
    ~Back() { (void)!chdir(to); }
  } back{here};
  return f();
}

std::vector<std::string> SavingReports(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  for (const std::string& l : t)
    if (IsSaving(l)) out.push_back(l.substr(7, l.find(' ', 7) - 7));
  return out;
}

std::vector<std::string> Errors(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  for (const std::string& l : t)
    if (l.rfind("status Error,", 0) == 0) out.push_back(l);
  return out;
}

// A save never writes over the tape it reads: a request that names the running tape (its path, a
// link to it, another spelling of it) is refused with -2 and an Error status, and a name that
// becomes the tape between the request and the capture is refused at the capture. A state also
// names its tape by an absolute path, and a save whose absolute tape path does not fit the
// state's path field is refused when it is captured.
TEST(RunState, ASaveNeverWritesOverTheRunningTape) {
  TempFolder folder("state_own");
  const std::string tape = folder.path + "/20240102.own.qv1";
  const std::vector<uint8_t> bytes = drvtest::TapeFile(drvtest::TickTape(kTicks));
  // A folder so deep that an absolute path inside it cannot fit a state.
  std::string deep = folder.path;
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(48, char('a' + i));
    mkdir(deep.c_str(), 0700);
  }
  ASSERT_GT(deep.size(), 260u);
  struct Case {
    const char* name;
    std::string run;                   // the tape as the run names it
    std::string target;                // the state file name asked for
    std::function<void()> afterAsking;  // done in the callback that asked
    const char* folder;                // the current folder of the run ("" keeps it)
    int request;
    std::vector<std::string> saving;
    const char* error;  // the text the Error status ends in, "" for none
  };
  const std::string refused = "the state file would be the running tape";
  const std::string tooLong = "the tape's absolute path does not fit a state (259 characters)";
  const std::vector<std::string> none, captured = {"SavingState,0,0", "SavingState,4294967295,0"},
                                      whole = {"SavingState,0,0", "SavingState,1,0"};
  const std::string hard = folder.path + "/hard.qvs", soft = folder.path + "/soft.qvs",
                    later = folder.path + "/later.qvs", fresh = folder.path + "/fresh.qvs";
  const Case cases[] = {
      {"the tape's own path", tape, tape, nullptr, "", -2, none, refused.c_str()},
      {"a hard link to the tape", tape, hard, nullptr, "", -2, none, refused.c_str()},
      {"a symbolic link to the tape", tape, soft, nullptr, "", -2, none, refused.c_str()},
      {"the tape named relative to the run's folder", "20240102.own.qv1", tape, nullptr, "folder", -2, none,
       refused.c_str()},
      {"a hard link made after the request", tape, later,
       [&] { EXPECT_EQ(link(tape.c_str(), later.c_str()), 0); }, "", 0, captured, refused.c_str()},
      {"a tape whose absolute path is too long for a state", "t.qv1", fresh, nullptr, "deep", 0, captured,
       tooLong.c_str()},
      {"a fresh name is saved", tape, fresh, nullptr, "", 0, whole, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(drvtest::WriteFile(tape, bytes));
    ASSERT_TRUE(drvtest::WriteFile(deep + "/t.qv1", bytes));
    for (const std::string& f : {hard, soft, later, fresh}) unlink(f.c_str());
    ASSERT_EQ(link(tape.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(tape.c_str(), soft.c_str()), 0);
    TapeRun run;
    run.decide = [&](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
      if (!r.requested && sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay >= MsAtTick(100)) {
        r.requested = true;
        r.saveResult = Lib().saveState(c.target.c_str(), QvSAVESTATE_ONEPASS);
        if (c.afterAsking) c.afterAsking();
      }
      return 0;
    };
    const std::string where = std::string(c.folder) == "folder" ? folder.path
                              : std::string(c.folder) == "deep" ? deep
                                                                 : std::string(".");
    EXPECT_EQ(InFolder(where, [&] { return Process(run, c.run); }), 0);
    EXPECT_EQ(run.saveResult, c.request);
    EXPECT_EQ(SavingReports(run.trace), c.saving);
    const std::vector<std::string> errors = Errors(run.trace);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(std::string(",") + c.error + " "), std::string::npos) << errors[0];
    }
    EXPECT_EQ(ReadAll(tape), bytes) << "the tape was written over";
    EXPECT_EQ(ReadAll(hard), bytes);
    EXPECT_EQ(Exists(fresh), c.error[0] == '\0');
  }
  for (const std::string& f : {hard, soft, later, fresh}) unlink(f.c_str());
}

// A state keeps the absolute path of its tape and resumes it from any folder; before the first
// message it checks that the file there is the tape it was saved from (its date and permission
// set, and bytes up to the saved position), else it ends with -4 and one Error status naming the
// path and the reason. A state that holds a relative path and no tape fingerprint (as states of
// earlier versions do) resumes from the folder it was saved in, with the checks of its date,
// permission set and length.
TEST(RunState, AStateResumesOnlyItsOwnTape) {
  TempFolder home("state_home"), other("state_other"), empty("state_empty");
  const std::string base = "20240102.home.qv1";
  const std::string tape = home.path + "/" + base;
  const std::vector<uint8_t> bytes = drvtest::TapeFile(drvtest::TickTape(kTicks));
  ASSERT_TRUE(drvtest::WriteFile(tape, bytes));
  const std::string state = TempPath("state_home") + ".qvs";
  TempFile cleanState(state);
  TapeRun saving;
  saving.decide = SaveAt(MsAtTick(65532 * 2 + 100), state, QvSAVESTATE_ONEPASS);
  ASSERT_EQ(InFolder(home.path, [&] { return Process(saving, base); }), 0);
  ASSERT_EQ(SavingReports(saving.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
  const std::vector<std::string> want = AfterCapture(saving.trace);
  const std::vector<uint8_t> saved = ReadAll(state);
  // The same state as an earlier version kept it: the relative path, no tape fingerprint.
  std::vector<uint8_t> relative = saved;
  char path[QvSOD_PATH] = {};
  snprintf(path, sizeof path, "%s", base.c_str());
  PatchSession(relative, offsetof(QvSOD, tapePath), path, sizeof path);
  const QvTapeFingerprint none{};
  PatchSession(relative, offsetof(QvSOD, tapeFingerprint), &none, sizeof none);

  enum Tape { kSame, kOtherDate, kOtherSet, kCut, kGone };
  struct Case {
    const char* name;
    bool relativeState;
    const std::string* folder;  // where the resume runs
    Tape atHome;                // what lies at the saved path when it runs
    Tape inOther;               // what lies at the same name in the other folder
    const char* refusal;        // "" resumes
    bool named = true;          // the refusal names the absolute path (else the relative one)
  };
  const Case cases[] = {
      {"from another folder", false, &other.path, kSame, kGone, ""},
      {"another tape date at the path", false, &other.path, kOtherDate, kSame, "another tape date than the state's"},
      {"another permission set at the path", false, &home.path, kOtherSet, kGone,
       "another permission set than the state's"},
      {"a tape that ends before the saved position", false, &home.path, kCut, kGone,
       "the tape ends before the saved position"},
      {"the tape gone", false, &other.path, kGone, kSame, "tape not found"},
      {"a relative state in its own folder", true, &home.path, kSame, kGone, ""},
      {"a relative state where another tape has the name", true, &other.path, kSame, kOtherDate,
       "another tape date than the state's", false},
      {"a relative state where nothing has the name", true, &empty.path, kSame, kGone, "tape not found", false},
  };
  auto put = [&](const std::string& at, Tape t) {
    unlink(at.c_str());
    std::vector<uint8_t> b;
    if (t == kSame) b = bytes;
    if (t == kOtherDate) b = TapeWith(kTicks, drvtest::kTapeDate + 1, 0);
    if (t == kOtherSet) b = TapeWith(kTicks, drvtest::kTapeDate, 4);
    if (t == kCut) b.assign(bytes.begin(), bytes.begin() + 65536 + 100);
    if (t != kGone) {
      EXPECT_TRUE(drvtest::WriteFile(at, b));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(tape, c.atHome);
    put(other.path + "/" + base, c.inOther);
    ASSERT_TRUE(drvtest::WriteFile(state, c.relativeState ? relative : saved));
    TapeRun r;
    // A tape that looks like one still being written would be waited on: stop there.
    r.decide = [](const YarmicSystem* sys, const YarmicMessage*, TapeRun&) {
      return sys->Status == QvCORESTATUS_WAITFORCOREACCESS ? 77 : 0;
    };
    const int result = InFolder(*c.folder, [&] { return Process(r, state); });
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(AfterResume(r.trace), want);
    } else {
      EXPECT_EQ(result, -4);
      ASSERT_EQ(r.trace.size(), 2u) << r.trace.back();
      EXPECT_EQ(r.trace[0].rfind("status LoadedState,", 0), 0u);
      const std::string named = c.named ? tape : base;
      EXPECT_EQ(r.trace[1].rfind("status Error,4294967292,0," + named + ": " + c.refusal + " ", 0), 0u) << r.trace[1];
    }
  }
  unlink((other.path + "/" + base).c_str());
}

#ifdef QV_STATE_SAMPLE_TAPES
// A synthetic trading session of the test-tape writer (2024-01-02, permission set @), as bytes.
using tapebytes::Session;

// For a tape file that holds the first `firstBytes` of `bytes` so far (a file still being written):
// at the run's first wait for more, asks for a state saved to `state`, then lets the rest come.
std::function<int(const YarmicSystem*, const YarmicMessage*, TapeRun&)> SaveAtFirstWait(
    std::string state, std::string tape, const std::vector<uint8_t>& bytes, size_t firstBytes) {
  return [state, tape, &bytes, firstBytes](const YarmicSystem* sys, const YarmicMessage*, TapeRun& r) {
    if (!r.requested && sys->Status == QvCORESTATUS_WAITFORCOREACCESS) {
      r.requested = true;
      r.saveResult = Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS);
      std::ofstream(tape, std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(bytes.data() + firstBytes), long(bytes.size() - firstBytes));
    }
    return 0;
  };
}

// Makes the check word of block n right again after its payload was changed.
void RecheckBlock(std::vector<uint8_t>& bytes, uint32_t n) {
  const size_t at = size_t(n) * 65536;
  drvtest::PutLE32(bytes, at + 65532, drvtest::Crc32Reg(~n, bytes.data() + at, 65532));
}

// Bytes with the tape header's banner changed (the same date and permission set), its check
// word and block 0's made right again.
std::vector<uint8_t> WithBanner(std::vector<uint8_t> bytes, const char* banner) {
  const size_t L = (size_t(bytes[255]) + 1) * 256;
  memcpy(bytes.data(), banner, strlen(banner));
  drvtest::PutLE32(bytes, L - 4, drvtest::Crc32Reg(0xFFFFFFFFu, bytes.data(), L - 4));
  RecheckBlock(bytes, 0);
  return bytes;
}

// A state resumes only the tape it was saved from, however much another file looks like it: a
// tape of the same date, permission set and length but other content, the state's own tape with
// one byte changed before the saved position or with another header, and the tape cut before
// the saved position are each refused with -4 and one Error status that names the path and the
// reason, before any message. The state is saved at a block boundary and inside a block (a file
// still being written, read in pieces), and resumed from another folder.
TEST(RunState, AStateRefusesAnotherTapeOfTheSameDateSetAndLength) {
  TempFolder home("state_same"), away("state_away");
  const std::string base = "20240102.same.qv1";
  const std::string tape = home.path + "/" + base;
  const std::vector<uint8_t> own = Session(11, 100000);
  ASSERT_GT(own.size(), 65536u * 5);
  // Another session of the same day and permission set, made as long as the state's tape.
  std::vector<uint8_t> other = Session(12, 110000);
  ASSERT_GT(other.size(), own.size());
  other.resize(own.size());
  ASSERT_TRUE(std::equal(own.begin(), own.begin() + 512, other.begin()));  // the same header
  std::vector<uint8_t> changed = own;
  changed[3 * 65536 + 1000] ^= 0x20;  // a byte before either saved position, its block rechecked
  RecheckBlock(changed, 3);
  const std::vector<uint8_t> banner = WithBanner(own, "ANOTHER TAPE");
  const std::vector<uint8_t> cut(own.begin(), own.begin() + 3 * 65536 + 20000);
  const std::string state = TempPath("state_same") + ".qvs";
  TempFile cleanState(state);

  struct SavePoint {
    const char* name;
    size_t firstBytes;  // the tape's bytes when the run starts; the rest comes at its first wait
  } points[] = {
      {"at a block boundary", 3 * 65536},
      {"inside a block of a growing file", 3 * 65536 + 30000},
  };
  const std::string otherBytes = "other bytes than the state's tape before the saved position";
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    const char* refusal;  // "" resumes
  } cases[] = {
      {"its own tape", &own, ""},
      {"another tape of the same date, permission set and length", &other, otherBytes.c_str()},
      {"its own tape with a byte changed before the saved position", &changed, otherBytes.c_str()},
      {"its own tape with another header of the same date and set", &banner, "another tape header than the state's"},
      {"its own tape cut before the saved position", &cut, "the tape ends before the saved position"},
  };
  for (const SavePoint& sp : points) {
    SCOPED_TRACE(sp.name);
    ASSERT_TRUE(drvtest::WriteFile(tape, std::vector<uint8_t>(own.begin(), own.begin() + long(sp.firstBytes))));
    TapeRun saving;
    saving.decide = SaveAtFirstWait(state, tape, own, sp.firstBytes);
    ASSERT_EQ(InFolder(home.path, [&] { return Process(saving, base); }), 0);
    ASSERT_EQ(saving.saveResult, 0);
    ASSERT_EQ(SavingReports(saving.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
    const std::vector<std::string> want = AfterCapture(saving.trace);
    ASSERT_GT(want.size(), 1000u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(drvtest::WriteFile(tape, *c.bytes));
      TapeRun r;
      // A tape that looked like one still being written would be waited on: stop there.
      r.decide = [](const YarmicSystem* sys, const YarmicMessage*, TapeRun&) {
        return sys->Status == QvCORESTATUS_WAITFORCOREACCESS ? 77 : 0;
      };
      const int result = InFolder(away.path, [&] { return Process(r, state); });
      if (c.refusal[0] == '\0') {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(AfterResume(r.trace), want);
        continue;
      }
      EXPECT_EQ(result, -4);
      ASSERT_EQ(r.trace.size(), 2u) << r.trace.size() << " callbacks, the last: " << r.trace.back();
      EXPECT_EQ(r.trace[0].rfind("status LoadedState,", 0), 0u);
      EXPECT_EQ(r.trace[1].rfind("status Error,4294967292,0," + tape + ": " + c.refusal + " ", 0), 0u) << r.trace[1];
    }
  }
}

// The file a resumed run reads is the file it checked: while another thread keeps swapping the
// file at the saved path between the state's tape and another tape of the same date, permission
// set and length (renamed over it, or a symbolic link switched), every resume either gives
// exactly what the saving run gave after its capture, or ends with -4 and one Error status that
// names the path and the reason before any message. A tape swapped in after the check and before
// the run opens it is never read.
TEST(RunState, ATapeSwappedInAfterTheCheckIsNeverRead) {
  TempFolder folder("state_swap");
  const std::string base = "20240102.swap.qv1";
  const std::string tape = folder.path + "/" + base;
  const std::string ownCopy = folder.path + "/own.bytes", otherCopy = folder.path + "/other.bytes";
  const std::string staging = folder.path + "/staging";
  const std::vector<uint8_t> own = Session(21, 100000);
  std::vector<uint8_t> other = Session(22, 110000);
  ASSERT_GT(own.size(), 65536u * 4);
  ASSERT_GT(other.size(), own.size());
  other.resize(own.size());
  ASSERT_TRUE(std::equal(own.begin(), own.begin() + 512, other.begin()));  // the same header
  ASSERT_TRUE(drvtest::WriteFile(ownCopy, own));
  ASSERT_TRUE(drvtest::WriteFile(otherCopy, other));
  const std::string state = TempPath("state_swap") + ".qvs";
  TempFile cleanState(state);

  // The state: saved at the end of block 2 of the tape, written while the run waits there.
  const size_t firstBytes = 3 * 65536;
  ASSERT_TRUE(drvtest::WriteFile(tape, std::vector<uint8_t>(own.begin(), own.begin() + long(firstBytes))));
  TapeRun saving;
  saving.decide = SaveAtFirstWait(state, tape, own, firstBytes);
  ASSERT_EQ(Process(saving, tape), 0);
  ASSERT_EQ(saving.saveResult, 0);
  ASSERT_EQ(SavingReports(saving.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
  const std::vector<std::string> want = AfterCapture(saving.trace);
  ASSERT_GT(want.size(), 1000u);
  const std::string refusal =
      "status Error,4294967292,0," + tape + ": other bytes than the state's tape before the saved position ";

  // Puts `from` (a hard link to it, or a symbolic link to it) at the tape's path in one step.
  using Swap = void (*)(const std::string& from, const std::string& staging, const std::string& at);
  const struct {
    const char* name;
    Swap put;
  } swaps[] = {
      {"renamed over the path",
       [](const std::string& from, const std::string& staging, const std::string& at) {
         unlink(staging.c_str());
         if (link(from.c_str(), staging.c_str()) == 0) (void)!rename(staging.c_str(), at.c_str());
       }},
      {"a symbolic link switched",
       [](const std::string& from, const std::string& staging, const std::string& at) {
         unlink(staging.c_str());
         if (symlink(from.c_str(), staging.c_str()) == 0) (void)!rename(staging.c_str(), at.c_str());
       }},
  };
  constexpr int kRounds = 40;
  for (const auto& sw : swaps) {
    SCOPED_TRACE(sw.name);
    sw.put(ownCopy, staging, tape);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load()) {
        sw.put(otherCopy, staging, tape);
        sw.put(ownCopy, staging, tape);
      }
    });
    int resumed = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      TapeRun r;
      // Another tape read from the saved position could look like one still being written.
      r.decide = [](const YarmicSystem* sys, const YarmicMessage*, TapeRun&) {
        return sys->Status == QvCORESTATUS_WAITFORCOREACCESS ? 77 : 0;
      };
      const int result = Process(r, state);
      if (result == 0 && AfterResume(r.trace) == want) {
        ++resumed;
        continue;
      }
      if (result == -4 && r.trace.size() == 2 && r.trace[0].rfind("status LoadedState,", 0) == 0 &&
          r.trace[1].rfind(refusal, 0) == 0) {
        ++refused;
        continue;
      }
      ADD_FAILURE() << "round " << round << ": result " << result << ", " << r.trace.size()
                    << " callbacks, the last: " << (r.trace.empty() ? "" : r.trace.back());
      break;
    }
    stop = true;
    swapper.join();
    unlink(staging.c_str());
    std::printf("[ swapped %s: %d resumed, %d refused ]\n", sw.name, resumed, refused);
  }
}

#endif

// A save removes the partial files that saves of its name left when their process was killed
// ("<name>.<pid>.part", "<name>.<pid>.<n>.part", shortened for a long name), and never those of a
// save of the same name still under way in a live process, which then completes, nor one that a
// live writer holds under a process id that looks dead here (a writer in another pid namespace
// that shares the folder), nor the partial files of another name: for a long name also those of
// a name that begins alike, and a file shortened like them whose mark is not this name's.
TEST(RunState, ASaveRemovesThePartialFilesOfKilledSavesOnly) {
  Tape tape("state_parts", kTwoBlocks);
  TempFolder folder("state_parts");
  std::string state;  // the name of the round (relative, in the folder)
  // The first partial file name that a process of its own takes for `name`; that process has
  // ended when this returns.
  auto deadPart = [](const std::string& name) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      char part[512];
      const bool made = QvSavePartName(name.c_str(), 0, part, sizeof part);
      (void)!write(fds[1], part, made ? std::strlen(part) : 0);
      _exit(0);
    }
    close(fds[1]);
    char part[512];
    const ssize_t n = read(fds[0], part, sizeof part);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return std::string(part, n > 0 ? size_t(n) : 0);
  };
  // A child that saves gradually to `state`, tells the parent once its partial file exists, and
  // then waits for a byte (or to be killed) before it goes on. `files`: the partial files that
  // came with it.
  struct Saver {
    pid_t pid = -1;
    int told = -1, go = -1;
    std::vector<std::string> files;
  };
  // stale: the child first leaves a file at its own first partial name (as a process of an
  // earlier life of its pid would), so its save writes its second one.
  auto start = [&](bool stale = false) {
    const std::vector<std::string> before = PartFiles(state);
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    Saver s;
    s.pid = fork();
    if (s.pid == 0) {
      close(up[0]);
      close(down[1]);
      char first[512];
      if (stale && !(QvSavePartName(state.c_str(), 0, first, sizeof first) && drvtest::WriteFile(first, {9, 9})))
        _exit(4);
      TapeRun run;
      bool captured = false, paused = false;
      auto save = SaveAt(MsAtTick(10), state, QvSAVESTATE_GRADUALLY);
      run.decide = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
        if (IsCapture(r.trace.back())) {
          captured = true;
        } else if (captured && !paused) {
          paused = true;  // the capture's step has made the partial file by now
          (void)!write(up[1], "p", 1);
          char b;
          (void)!read(down[0], &b, 1);
        }
        return save(sys, m, r);
      };
      const int result = Process(run, tape.path);
      const bool ok = result == 0 &&
                      SavingReports(run.trace) == std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"};
      _exit(ok ? 0 : 3);
    }
    close(up[1]);
    close(down[0]);
    s.told = up[0];
    s.go = down[1];
    char b = 0;
    EXPECT_EQ(read(s.told, &b, 1), 1);
    for (const std::string& f : PartFiles(state))
      if (std::find(before.begin(), before.end(), f) == before.end()) s.files.push_back(f);
    return s;
  };

  InFolder(folder.path, [&] {
    for (const std::string& name : {std::string("parts.qvs"), LastPartOf(255)}) {
      SCOPED_TRACE(std::to_string(name.size()) + "-byte name");
      state = name;
      Saver killed[3] = {start(), start(), start(true)};
      ASSERT_EQ(killed[0].files.size(), 1u);
      ASSERT_EQ(killed[1].files.size(), 1u);
      ASSERT_EQ(killed[2].files.size(), 2u);
      for (Saver& k : killed) {
        kill(k.pid, SIGKILL);
        waitpid(k.pid, nullptr, 0);
        for (const std::string& f : k.files) ASSERT_TRUE(Exists(f)) << f;
      }
      // The stale file was not written: the save wrote its own file beside it.
      const std::vector<std::vector<uint8_t>> stale = {ReadAll(killed[2].files[0]), ReadAll(killed[2].files[1])};
      EXPECT_TRUE(stale[0] == std::vector<uint8_t>({9, 9}) || stale[1] == std::vector<uint8_t>({9, 9}))
          << "the save wrote into the file that stood at its partial name";
      // A partial file that its writer holds (open, as a save keeps it) under a process id that no
      // process here has: the writer of another pid namespace.
      const std::string held = deadPart(state);
      ASSERT_FALSE(held.empty());
      TempFile cleanHeld(held);
      const int heldFd = open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(heldFd, 0);
      ASSERT_EQ(flock(heldFd, LOCK_EX | LOCK_NB), 0);
      Saver live = start();
      ASSERT_EQ(live.files.size(), 1u);
      // Partial files of dead processes that are none of this save's business: another name's,
      // and for a long name, one of a name that begins alike and a file that looks shortened but
      // carries another mark.
      std::vector<std::string> strangers = {deadPart("other.qvs")};
      if (name.size() == 255) {
        const std::string alike = name.substr(0, 250) + "x.qvs";
        strangers.push_back(deadPart(alike));
        const std::string ours = deadPart(name);
        const size_t mark = ours.rfind('~');
        ASSERT_NE(mark, std::string::npos) << ours;
        strangers.push_back(ours.substr(0, mark) + "~0123456789abcdef" + ours.substr(mark + 17));
        EXPECT_EQ(IsPartOf(strangers.back(), name), true);  // by its form alone
      }
      for (const std::string& f : strangers) ASSERT_TRUE(drvtest::WriteFile(f, {1, 2, 3})) << f;

      TapeRun run;
      run.decide = SaveAt(MsAtTick(100), state, QvSAVESTATE_ONEPASS);
      EXPECT_EQ(Process(run, tape.path), 0);
      EXPECT_EQ(SavingReports(run.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
      EXPECT_TRUE(Exists(state));
      for (Saver& k : killed)
        for (const std::string& f : k.files) EXPECT_FALSE(Exists(f)) << "left by the killed process " << k.pid;
      EXPECT_TRUE(Exists(live.files[0])) << "the live save's partial file was removed";
      EXPECT_TRUE(Exists(held)) << "a partial file its writer holds was removed";
      for (const std::string& f : strangers) EXPECT_TRUE(Exists(f)) << f;
      close(heldFd);

      // The live save goes on and completes.
      (void)!write(live.go, "g", 1);
      int status = 0;
      waitpid(live.pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_FALSE(Exists(live.files[0]));
      TapeRun resumed;
      EXPECT_EQ(Process(resumed, state), 0);
      for (Saver& k : killed) close(k.told), close(k.go);
      close(live.told);
      close(live.go);
      for (Saver& k : killed)
        for (const std::string& f : k.files) unlink(f.c_str());
      for (const std::string& f : strangers) unlink(f.c_str());
      unlink(state.c_str());
    }
  });
}

// A save writes its bytes only into a partial file it has just created itself: whatever already
// stands at a partial file's name (a symbolic link that someone planted in a shared folder,
// pointing at the running tape, at another file, at a folder or at nothing yet; a file left
// there) is never written through, truncated or replaced, and the save completes beside it. A
// save named as a folder, or as a symbolic link to one, is refused at its capture with -1 and an
// Error status that says so; nothing is written.
TEST(RunState, ASaveWritesThroughNoNameStandingInItsWay) {
  TempFolder folder("state_planted");
  const std::string tape = folder.path + "/20240102.planted.qv1";
  const std::string state = folder.path + "/s.qvs";
  const std::string other = folder.path + "/other.txt", dir = folder.path + "/dir",
                    nowhere = folder.path + "/nowhere";
  const std::string firstPart = state + "." + std::to_string(getpid()) + ".part";
  const std::vector<uint8_t> bytes = drvtest::TapeFile(drvtest::TickTape(kTicks));
  const std::vector<uint8_t> otherBytes = {'k', 'e', 'e', 'p'};
  const std::string folderRefused = "the state file name is a folder";
  enum Plant { kLinkToTape, kLinkToOther, kLinkToFolder, kDanglingLink, kFile, kNone };
  enum Final { kFresh, kFinalFolder, kFinalLinkToFolder, kFinalLinkToFile };
  struct Case {
    const char* name;
    Plant plant;  // what stands at the save's first partial name
    Final final;  // what stands at the state file name
    bool saved;   // the save completes (else CAPTURE, Error, -1)
  };
  const Case cases[] = {
      {"a link to the running tape at the partial name", kLinkToTape, kFresh, true},
      {"a link to another file at the partial name", kLinkToOther, kFresh, true},
      {"a link to a folder at the partial name", kLinkToFolder, kFresh, true},
      {"a link to nothing yet at the partial name", kDanglingLink, kFresh, true},
      {"a file at the partial name", kFile, kFresh, true},
      {"a state file name that is a folder", kNone, kFinalFolder, false},
      {"a state file name that is a link to a folder", kNone, kFinalLinkToFolder, false},
      {"a state file name that is a link to a file: the link is replaced", kNone, kFinalLinkToFile, true},
  };
  for (const Case& c : cases) {
    for (unsigned flags : {unsigned(QvSAVESTATE_ONEPASS), unsigned(QvSAVESTATE_GRADUALLY)}) {
      SCOPED_TRACE(std::string(c.name) + (flags == QvSAVESTATE_ONEPASS ? ", one pass" : ", gradually"));
      ASSERT_TRUE(drvtest::WriteFile(tape, bytes));
      ASSERT_TRUE(drvtest::WriteFile(other, otherBytes));
      for (const std::string& f : {state, firstPart, nowhere}) unlink(f.c_str());
      rmdir(state.c_str());
      rmdir(dir.c_str());
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      switch (c.plant) {
        case kLinkToTape: ASSERT_EQ(symlink(tape.c_str(), firstPart.c_str()), 0); break;
        case kLinkToOther: ASSERT_EQ(symlink(other.c_str(), firstPart.c_str()), 0); break;
        case kLinkToFolder: ASSERT_EQ(symlink(dir.c_str(), firstPart.c_str()), 0); break;
        case kDanglingLink: ASSERT_EQ(symlink(nowhere.c_str(), firstPart.c_str()), 0); break;
        case kFile: ASSERT_TRUE(drvtest::WriteFile(firstPart, otherBytes)); break;
        case kNone: break;
      }
      switch (c.final) {
        case kFinalFolder: ASSERT_EQ(mkdir(state.c_str(), 0700), 0); break;
        case kFinalLinkToFolder: ASSERT_EQ(symlink(dir.c_str(), state.c_str()), 0); break;
        case kFinalLinkToFile: ASSERT_EQ(symlink(other.c_str(), state.c_str()), 0); break;
        case kFresh: break;
      }
      TapeRun saving;
      saving.decide = SaveAt(MsAtTick(65532 + 100), state, flags);
      EXPECT_EQ(Process(saving, tape), 0);
      EXPECT_EQ(saving.saveResult, 0);
      const std::vector<std::string> errors = Errors(saving.trace);
      // Nothing that stood there was written: the tape, the other file, the folder.
      EXPECT_EQ(ReadAll(tape), bytes) << "the tape was written over";
      EXPECT_EQ(ReadAll(other), otherBytes) << "the other file was written over";
      EXPECT_FALSE(Exists(nowhere)) << "a file was made where the planted link points";
      DIR* d = opendir(dir.c_str());
      ASSERT_NE(d, nullptr);
      int entries = 0;
      while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
      closedir(d);
      EXPECT_EQ(entries, 0) << "something was written into the folder";
      struct stat st;
      if (c.plant != kNone) {
        ASSERT_EQ(lstat(firstPart.c_str(), &st), 0) << "what stood at the partial name was removed";
        EXPECT_EQ(S_ISLNK(st.st_mode), c.plant != kFile);
        if (c.plant == kFile) {
          EXPECT_EQ(ReadAll(firstPart), otherBytes);
        }
      }
      EXPECT_EQ(PartFiles(state, firstPart), std::vector<std::string>{}) << "a partial file was left";
      if (!c.saved) {
        EXPECT_EQ(SavingReports(saving.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,4294967295,0"}));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("," + folderRefused + " "), std::string::npos) << errors[0];
        ASSERT_EQ(lstat(state.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.final == kFinalLinkToFolder) << "the name was replaced";
        continue;
      }
      EXPECT_EQ(SavingReports(saving.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
      EXPECT_TRUE(errors.empty()) << errors[0];
      // The state file is a whole file of its own at the name, and resumes.
      ASSERT_EQ(lstat(state.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      TapeRun resumed;
      EXPECT_EQ(Process(resumed, state), 0);
      EXPECT_EQ(AfterResume(resumed.trace), AfterCapture(saving.trace));
    }
  }
  for (const std::string& f : {state, firstPart}) unlink(f.c_str());
}

// Two saves of one state file name under way at the same time, from two threads of one process,
// from two processes, and from two processes that have the same process id (each in a pid
// namespace of its own, as in two containers that share a folder): each writes a partial file of
// its own, neither touches the other's, both complete, and the state file is whole and resumes.
// So for a name whose last part is as long as a file name can be, whose partial files have
// shortened names.
TEST(RunState, TwoSavesOfOneNameAtOnceEachWriteTheirOwnFile) {
  Tape tape("state_twice", kTwoBlocks);
  TempFolder folder("state_twice");
  std::string state;  // the name of the round (relative, in the folder)
  // The capture's clock, the same for both savers: the resumed state gives what follows it.
  TapeRun straight;
  straight.decide = SaveAt(MsAtTick(100), folder.path + "/straight.qvs", QvSAVESTATE_ONEPASS);
  ASSERT_EQ(Process(straight, tape.path), 0);
  const std::vector<std::string> want = AfterCapture(straight.trace);

  // One saver: asks for a gradual save; once the save has made its partial file (the first
  // callback after the capture) it calls arrived() and waits for go() before it goes on. Returns
  // whether the run and its save went as they should.
  auto saver = [&](const std::function<void()>& arrived, const std::function<void()>& go) {
    TapeRun run;
    bool captured = false, paused = false;
    auto save = SaveAt(MsAtTick(100), state, QvSAVESTATE_GRADUALLY);
    run.decide = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
      if (IsCapture(r.trace.back())) {
        captured = true;
      } else if (captured && !paused) {
        paused = true;
        arrived();
        go();
      }
      return save(sys, m, r);
    };
    return Process(run, tape.path) == 0 && run.saveResult == 0 &&
           SavingReports(run.trace) == std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"};
  };
  // A saver in a child process (in a pid namespace of its own when asked), told to go on by a
  // byte on a pipe; its exit status tells how its save went.
  struct Child {
    pid_t pid = -1;
    int told = -1, go = -1;
  };
  auto startChild = [&](bool ownPidSpace) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    fflush(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      close(up[0]);
      close(down[1]);
      if (ownPidSpace) {
        // The next child is process 1 of a new pid namespace.
        if (unshare(CLONE_NEWPID) != 0) _exit(20);
        const pid_t inner = fork();
        if (inner < 0) _exit(21);
        if (inner != 0) {
          int status = 0;
          waitpid(inner, &status, 0);
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 22);
        }
        if (getpid() != 1) _exit(23);
      }
      const bool ok = saver([&] { (void)!write(up[1], "a", 1); },
                            [&] {
                              char b;
                              (void)!read(down[0], &b, 1);
                            });
      _exit(ok ? 0 : 3);
    }
    close(up[1]);
    close(down[0]);
    c.told = up[0];
    c.go = down[1];
    return c;
  };
  auto finish = [](Child& c) {
    int status = -1;
    waitpid(c.pid, &status, 0);
    close(c.told);
    close(c.go);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
  };

  enum Where { kThreads, kProcesses, kSamePid };
  InFolder(folder.path, [&] {
    for (const std::string& name : {std::string("twice.qvs"), LastPartOf(255)}) {
      state = name;
      for (Where where : {kThreads, kProcesses, kSamePid}) {
        SCOPED_TRACE(std::to_string(name.size()) + "-byte name, " +
                     (where == kThreads ? "two threads" : where == kProcesses ? "two processes" : "two processes, one pid"));
        unlink(state.c_str());
        if (where == kThreads) {
          std::mutex m;
          std::condition_variable cv;
          int arrivedCount = 0;
          auto arrived = [&] {
            std::lock_guard<std::mutex> l(m);
            ++arrivedCount;
            cv.notify_all();
          };
          auto go = [&] {
            std::unique_lock<std::mutex> l(m);
            // Both partial files exist before either save writes on.
            EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return arrivedCount == 2; }));
            EXPECT_EQ(PartFiles(state).size(), 2u);
          };
          std::future<bool> a = std::async(std::launch::async, [&] { return saver(arrived, go); });
          std::future<bool> b = std::async(std::launch::async, [&] { return saver(arrived, go); });
          EXPECT_TRUE(a.get());
          EXPECT_TRUE(b.get());
        } else {
          Child a = startChild(where == kSamePid);
          Child b = startChild(where == kSamePid);
          char x = 0;
          const bool bothThere = read(a.told, &x, 1) == 1 && read(b.told, &x, 1) == 1;
          if (!bothThere && where == kSamePid) {
            // No pid namespaces here (not allowed to make them): nothing to compare.
            finish(a);
            finish(b);
            std::printf("pid namespaces cannot be made here: the same-pid case is not run\n");
            continue;
          }
          ASSERT_TRUE(bothThere);
          EXPECT_EQ(PartFiles(state).size(), 2u);
          (void)!write(a.go, "g", 1);
          (void)!write(b.go, "g", 1);
          EXPECT_EQ(finish(a), 0);
          EXPECT_EQ(finish(b), 0);
        }
        EXPECT_TRUE(NoPartFiles(state));
        TapeRun resumed;
        EXPECT_EQ(Process(resumed, state), 0);
        EXPECT_EQ(AfterResume(resumed.trace), want);
      }
      unlink(state.c_str());
    }
  });
}

// Any state file name that a folder takes is saved and resumed exactly, also one whose last part
// is as long as the file system allows (255 bytes), where "<name>.<pid>.part" would be too long:
// the partial file's name is shortened to fit ("<cut>~<16 hex digits>.<pid>.part", <cut> the
// start of the name, never cut inside a UTF-8 character). Every length is saved gradually (the
// partial file seen while the save writes) and resumed, some in one pass too; the longest also
// in a fresh process. A last part of 256 bytes, which no file can have, ends with -1 and leaves
// nothing; a name longer than 259 characters is refused with -2 and an Error status.
TEST(RunState, StateNamesOfEveryLengthSaveAndResume) {
  Tape tape("state_lengths", kTwoBlocks);
  TempFolder folder("state_lengths");
  TapeRun straight;
  straight.decide = SaveAt(MsAtTick(100), folder.path + "/straight.qvs", QvSAVESTATE_ONEPASS);
  ASSERT_EQ(Process(straight, tape.path), 0);
  const std::vector<std::string> want = AfterCapture(straight.trace);
  const std::string ending = "." + std::to_string(getpid()) + ".part";
  std::vector<std::string> names;
  for (size_t bytes : {1, 5, 200}) names.push_back(LastPartOf(bytes));
  for (size_t bytes = 243; bytes <= 255; ++bytes) names.push_back(LastPartOf(bytes));
  // Characters of two, three and four bytes.
  names.push_back(LastPartOf(255, "\xc3\xa9"));
  names.push_back(LastPartOf(254, "\xe2\x82\xac"));
  names.push_back(LastPartOf(253, "\xf0\x9f\x93\x88"));
  // Relative names in the folder: the whole name stays within the 259 characters of a request.
  InFolder(folder.path, [&] {
    for (const std::string& name : names) {
      const bool bothModes = name.size() == 1 || name.size() == 249 || name.size() == 255;
      for (unsigned flags : {unsigned(QvSAVESTATE_GRADUALLY), unsigned(QvSAVESTATE_ONEPASS)}) {
        if (flags == QvSAVESTATE_ONEPASS && !bothModes) continue;
        SCOPED_TRACE(std::to_string(name.size()) + " bytes, " + name.substr(0, 8) +
                     (flags == QvSAVESTATE_ONEPASS ? ", one pass" : ", gradually"));
        TapeRun saving;
        bool captured = false, looked = false;
        std::vector<std::string> seen;  // the partial files at the first callback after the capture
        auto save = SaveAt(MsAtTick(100), name, flags);
        saving.decide = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
          if (captured && !looked) {
            looked = true;
            seen = PartFiles(name);
          }
          if (IsCapture(r.trace.back())) captured = true;
          return save(sys, m, r);
        };
        ASSERT_EQ(Process(saving, tape.path), 0);
        EXPECT_EQ(saving.saveResult, 0);
        EXPECT_EQ(SavingReports(saving.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
        EXPECT_EQ(Errors(saving.trace), std::vector<std::string>{});
        if (flags == QvSAVESTATE_GRADUALLY) {
          ASSERT_EQ(seen.size(), 1u);
          const std::string& part = seen[0];
          if (name.size() + ending.size() <= 255) {
            EXPECT_EQ(part, name + ending);
          } else {
            EXPECT_EQ(statetest::ShortenedPartProblem(part, name, ending, 255), "");
            EXPECT_GE(part.size(), 252u);
            EXPECT_TRUE(WholeUtf8(part)) << part;
          }
        }
        EXPECT_TRUE(NoPartFiles(name));
        TapeRun resumed;
        EXPECT_EQ(Process(resumed, name), 0);
        EXPECT_EQ(AfterResume(resumed.trace), want);
        if (name.size() == 255 && name[0] == 's' && flags == QvSAVESTATE_GRADUALLY) {
          std::vector<std::string> fresh;
          EXPECT_EQ(ResumeInChild(name, 0, false, &fresh), 0);
          EXPECT_EQ(AfterResume(fresh), want);
        }
        unlink(name.c_str());
      }
    }
    const std::string tooLong = LastPartOf(256);
    TapeRun saving;
    saving.decide = SaveAt(MsAtTick(100), tooLong, QvSAVESTATE_GRADUALLY);
    ASSERT_EQ(Process(saving, tape.path), 0);
    EXPECT_EQ(saving.saveResult, 0);
    EXPECT_EQ(SavingReports(saving.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,4294967295,0"}));
    EXPECT_TRUE(NoPartFiles(tooLong));

    // The name a request holds is at most 259 characters (the session's field): the same 255-byte
    // last part named by its absolute path, longer than that, is refused with -2 and one Error
    // status at the next save step that says why; nothing is written. (Before, the -2 came
    // alone.) A state saved under the relative name resumes by that name; its absolute name is
    // longer than any name a run takes, and is refused as such.
    const std::string last = LastPartOf(255);
    const std::string absolute = folder.path + "/" + last;
    ASSERT_GT(absolute.size(), 259u);
    for (unsigned flags : {unsigned(QvSAVESTATE_GRADUALLY), unsigned(QvSAVESTATE_ONEPASS)}) {
      TapeRun refused;
      refused.decide = SaveAt(MsAtTick(100), absolute, flags);
      ASSERT_EQ(Process(refused, tape.path), 0);
      EXPECT_EQ(refused.saveResult, -2);
      EXPECT_EQ(SavingReports(refused.trace), std::vector<std::string>{});
      const std::vector<std::string> errors = Errors(refused.trace);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind("status Error,4294967294,0,state file name longer than 259 characters", 0), 0u)
          << errors[0];
      EXPECT_EQ(access(last.c_str(), F_OK), -1);
      EXPECT_TRUE(NoPartFiles(last));
    }
    TapeRun saved;
    saved.decide = SaveAt(MsAtTick(100), last, QvSAVESTATE_ONEPASS);
    ASSERT_EQ(Process(saved, tape.path), 0);
    ASSERT_EQ(SavingReports(saved.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
    TapeRun byAbsolute;
    EXPECT_EQ(Process(byAbsolute, absolute), -2);
    const std::vector<std::string> errors = Errors(byAbsolute.trace);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("status Error,4294967294,0,path longer than 259 characters", 0), 0u) << errors[0];
    TapeRun byRelative;
    EXPECT_EQ(Process(byRelative, last), 0);
    EXPECT_EQ(AfterResume(byRelative.trace), want);
    unlink(last.c_str());
  });
  // Nothing else was left in the folder.
  std::vector<std::string> left;
  if (DIR* d = opendir(folder.path.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') left.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(left, std::vector<std::string>{"straight.qvs"});
}

// A file that is a saved state by its name (".qvs", a save's ".part" file) or by the first bytes
// of its header is refused as a state (-5) however short it is, never waited on as a tape still
// being written; a short tape by any other name is still followed.
TEST(RunState, AShortStateFileIsRefusedNotWaitedOn) {
  struct Case {
    const char* suffix;
    std::vector<uint8_t> bytes;
    int result;  // 77: the run waited (its callback stopped it there)
  };
  const Case cases[] = {
      {".qvs", {}, -5},
      {".qvs", {0x2E, 0xC0, 0xED}, -5},
      {".QVS", std::vector<uint8_t>(100, 'x'), -5},
      {".qvs.4242.part", {0x2E, 0xC0}, -5},
      {".qv1", {0x2E}, -5},
      {".qv1", {0x2E, 0xC0, 0xED}, -5},
      {".qv1", {}, 77},
      {".qv1", {0x2E, 0x00}, 77},
      {".qv1", std::vector<uint8_t>(100, 'x'), 77},
  };
  for (const Case& c : cases) {
    const std::string path = TempPath("state_short") + c.suffix;
    SCOPED_TRACE(path + " of " + std::to_string(c.bytes.size()) + " bytes");
    TempFile cleanup(path);
    ASSERT_TRUE(drvtest::WriteFile(path, c.bytes));
    TapeRun r;
    r.decide = [](const YarmicSystem* sys, const YarmicMessage*, TapeRun&) {
      return sys->Status == QvCORESTATUS_WAITFORCOREACCESS ? 77 : 0;
    };
    EXPECT_EQ(Process(r, path), c.result);
  }
}


#ifdef QV_STATE_SAMPLE_TAPES
// ---- a save asked for just before the run stops ---------------------------------------------

// The message lines of a trace ("msg ..."), in order.
std::vector<std::string> MessagesOf(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  for (const std::string& l : t)
    if (l.rfind("msg ", 0) == 0) out.push_back(l);
  return out;
}

// How many messages a run delivered before each block's end, as a client sees it: a run that asks
// at every message for a save of no name (its CAPTURE is reported at the loop's next save step,
// after the block, and nothing more follows it; the last one comes at the tape's end).
std::vector<size_t> MessagesAtBlockEnds(const std::string& tape) {
  TapeRun run;
  size_t n = 0;
  std::vector<size_t> ends;
  run.decide = [&](const YarmicSystem*, const YarmicMessage* m, TapeRun& r) {
    if (m->MessageType != QvMSG_STATUS) {
      ++n;
      Lib().saveState("", QvSAVESTATE_ONEPASS);
    } else if (IsCapture(r.trace.back())) {
      ends.push_back(n);
    }
    return 0;
  };
  EXPECT_EQ(Process(run, tape), 0);
  return ends;
}

// A client asks for a state and then its run stops (as a program that saves on its way out does):
// by its callback's result at a later message, at a wait its sYarmicSignalWaitEvent cut short (the
// tape file still being written, cut inside or at the end of a block), by its tape's end, or by a
// damaged tape that ends it on an error. The save is asked at the first, a middle or the last
// message of a block (one pass and gradual); the stop comes at the next message, a later one in
// the block, the block's last message or the first after the block's end. Every state reported
// COMPLETE resumes, in a fresh process, to exactly the messages the file decode delivers after its
// capture, and ends with Complete; every other save ends with the Error status that says the run
// stopped first and ERR_CREATEFILE, and leaves no file. (A save asked for inside a block and a
// stop before the block's end used to write a state of no run at any one position and report it
// COMPLETE: resumed, a few messages that are not the tape's, dozens of Error statuses, -3.)
TEST(RunState, AStateAskedForJustBeforeTheRunStopsResumesExactlyOrIsNotWritten) {
  const std::string tape = TempPath("20240102.state_stop") + ".qv1";
  TempFile cleanTape(tape);
  const std::vector<uint8_t> bytes = tapebytes::Session(5, 60000);
  ASSERT_TRUE(drvtest::WriteFile(tape, bytes));
  TapeRun straight;
  ASSERT_EQ(Process(straight, tape), 0);
  const std::vector<std::string> all = MessagesOf(straight.trace);
  std::vector<size_t> ends = MessagesAtBlockEnds(tape);
  if (!ends.empty() && ends.back() == all.size()) ends.pop_back();  // the capture at the tape's end
  ASSERT_GE(ends.size(), 2u);
  // Block 1 (whole, with a block after it) and the tape's last block (the closing short one).
  const size_t first = ends[0] + 1, last = ends[1], middle = (first + last) / 2;
  const size_t tailFirst = ends.back() + 1, tailLast = all.size(), tailMiddle = (tailFirst + tailLast) / 2;
  ASSERT_LT(first + 10, last);
  ASSERT_LT(tailFirst + 10, tailLast);

  enum class Stop { kResult, kWaitEvent, kTapeEnd, kDamagedTape };
  struct Case {
    std::string name;
    Stop how;
    size_t saveAt;        // 1-based message at whose callback the save is asked for
    size_t stopAt;        // kResult: the message whose callback returns 5
    uint64_t fileBytes;   // kWaitEvent: the bytes of the tape the file holds (still being written)
    bool taken;
  };
  std::vector<Case> cases;
  const struct {
    const char* name;
    size_t at;
  } saves[] = {{"first", first}, {"middle", middle}, {"last", last}};
  for (const auto& sv : saves) {
    const std::string at = std::string("asked at the block's ") + sv.name + " message, ";
    const size_t later = (sv.at + last) / 2;
    cases.push_back({at + "stopped at the next", Stop::kResult, sv.at, sv.at + 1, 0, sv.at + 1 > last});
    if (later > sv.at + 1 && later < last) cases.push_back({at + "stopped later in the block", Stop::kResult, sv.at, later, 0, false});
    cases.push_back({at + "stopped at the block's last", Stop::kResult, sv.at, last, 0, false});
    cases.push_back({at + "stopped after the block's end", Stop::kResult, sv.at, last + 1, 0, true});
  }
  const uint64_t block = 65536;
  cases.push_back({"wait event inside the block", Stop::kWaitEvent, first, 0, block + block / 2, false});
  cases.push_back({"wait event at the block's end", Stop::kWaitEvent, first, 0, 2 * block, true});
  cases.push_back({"wait event inside the next block", Stop::kWaitEvent, first, 0, 2 * block + block / 2, true});
  for (const auto& [name, at] : {std::pair<const char*, size_t>{"first", tailFirst}, {"middle", tailMiddle}, {"last", tailLast}})
    cases.push_back({std::string("asked at the tape's last block's ") + name + " message, the tape ends", Stop::kTapeEnd, at, 0, 0, true});
  cases.push_back({"asked in a block the run ends in on a damaged tape", Stop::kDamagedTape, first, 0, 0, false});

  const std::string state = TempPath("state_stop") + ".qvs";
  TempFile cleanState(state);
  for (const Case& c : cases) {
    for (const unsigned flags : {unsigned(QvSAVESTATE_ONEPASS), unsigned(QvSAVESTATE_GRADUALLY)}) {
      SCOPED_TRACE(c.name + (flags == QvSAVESTATE_ONEPASS ? ", one pass" : ", gradual"));
      unlink(state.c_str());
      std::vector<uint8_t> file = bytes;
      if (c.how == Stop::kWaitEvent) file.resize(c.fileBytes);
      if (c.how == Stop::kDamagedTape)  // longer than any frame: a frame starts in it, unreadable
        std::fill(file.begin() + std::ptrdiff_t(block + 20000), file.begin() + std::ptrdiff_t(block + 30000), 0xFF);
      ASSERT_TRUE(drvtest::WriteFile(tape, file));
      TapeRun run;
      size_t seen = 0;
      run.decide = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
        if (m->MessageType == QvMSG_STATUS)
          return c.how == Stop::kWaitEvent && r.trace.back().rfind("status Wait for YarmicAccess,0,0", 0) == 0 ? 5 : 0;
        if (++seen == c.saveAt) {
          r.saveResult = Lib().saveState(state.c_str(), flags);
          if (c.how == Stop::kWaitEvent) Lib().signalWaitEvent(sys, false);
        }
        return c.how == Stop::kResult && seen == c.stopAt ? 5 : 0;
      };
      const int result = Process(run, tape);
      EXPECT_EQ(result, c.how == Stop::kTapeEnd ? 0 : c.how == Stop::kDamagedTape ? -3 : 5);
      EXPECT_EQ(run.saveResult, 0);
      EXPECT_TRUE(NoPartFiles(state));
      ASSERT_TRUE(drvtest::WriteFile(tape, bytes));  // the whole tape, for the resume
      if (!c.taken) {
        EXPECT_EQ(SavingReports(run.trace), std::vector<std::string>{"SavingState,4294967295,0"});
        const std::vector<std::string> errors = Errors(run.trace);
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.back().find(std::string("Error,4294967294,0,") + kQvSaveNotTakenRunStopped), std::string::npos)
            << errors.back();
        EXPECT_FALSE(Exists(state));
        continue;
      }
      EXPECT_EQ(SavingReports(run.trace), (std::vector<std::string>{"SavingState,0,0", "SavingState,1,0"}));
      ASSERT_TRUE(Exists(state));
      size_t captured = 0;
      for (const std::string& l : run.trace) {
        if (IsCapture(l)) break;
        captured += l.rfind("msg ", 0) == 0;
      }
      EXPECT_EQ(captured, c.how == Stop::kTapeEnd ? all.size() : last);
      std::vector<std::string> resumed;
      EXPECT_EQ(ResumeInChild(state, 0, false, &resumed), 0);
      const std::vector<std::string> rest(all.begin() + std::ptrdiff_t(captured), all.end());
      const std::vector<std::string> got = MessagesOf(resumed);
      EXPECT_TRUE(got == rest) << got.size() << " messages resumed, " << rest.size() << " left after the capture";
      EXPECT_TRUE(Errors(resumed).empty()) << Errors(resumed).front();
      ASSERT_FALSE(resumed.empty());
      EXPECT_EQ(resumed.back().rfind("status Complete,0,0", 0), 0u) << resumed.back();
    }
  }
}
#endif

}  // namespace
