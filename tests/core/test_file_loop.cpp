// File tape loop on real files: ends, errors, restarts, the wait schedule and growing files.
// The host plays the session: reports follow the callback contract (a stop or restart unwinds
// to the loop's frame as a C++ exception here), errors are reported as the run error handler
// does, and waits go through a scripted seam instead of real sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "decoder/core/run/QvFileLoop.h"
#include "decoder/core/tape/QvTapeFingerprint.h"
#include "rdr_fixture.h"

using rdr::Bits;
using rdr::HeaderParams;
using rdr::Stream;

namespace {

struct Unwind {};

const char* Name(int32_t st) {
  static const char* names[] = {"Running",    "Initializing", "Complete",    "Synchronizing",   "Error",   "Wait",
                                "Restarting", "LoadedState",  "SavingState", "SymbolSpinState", "TapeOpen"};
  return st >= 0 && st <= 10 ? names[st] : "?";
}

class Host final : public QvFileLoopHost {
 public:
  YarmicSystem system{};
  uint32_t channelId = 255;
  uint32_t block = 0, offset = 0;
  QvFrameStreamState fs;
  std::vector<std::string> log;
  std::vector<uint32_t> waits;
  std::vector<size_t> waitLogAt;  // log size at every wait
  // Callback script: the result for the event text (0 goes on).
  std::function<int(const std::string&)> callback = [](const std::string&) { return 0; };
  // Wait script: called with the wait; returns 1 for "event set".
  std::function<int(uint32_t)> onWait = [](uint32_t) { return 0; };
  uint32_t saves = 0;
  size_t maxWaits = 200;
  std::string refused;  // the reason given for a path that cannot be run
  // Platform differences (the Windows loop's): reads, the reopen after a failed read, no wait
  // for 512 bytes, whole waits.
  std::function<int64_t(QvFileHandle, void*, uint64_t)> read;
  std::function<bool(const char*, QvFileHandle*)> reopen;
  bool waitForFile = true;
  bool wholeWaits = false;

  Host() {
    sys = &system;
    currentChannel = &channelId;
    QvFrameStreamState_Init(&fs);
  }
  void Refused(const char* path, const char* why) override {
    refused = std::string(path) + ": " + (why ? why : "(null)");
  }
  int64_t ReadTape(QvFileHandle f, void* p, uint64_t n) override {
    return read ? read(f, p, n) : QvFileLoopHost::ReadTape(f, p, n);
  }
  bool ReopenAfterReadError(const char* path, QvFileHandle* f) override { return reopen && reopen(path, f); }
  bool WaitsForTapeFile() override { return waitForFile; }
  void AwaitMoreData(uint32_t ms) override {
    if (wholeWaits)
      QvFileLoopWaitWhole(*this, ms);
    else
      QvFileLoopHost::AwaitMoreData(ms);
  }
  int Run(const std::string& path, uint32_t flags = 0) {
    controlFlags = flags;
    return QvFileLoop_RunFile(path.c_str(), &fs, *this, &block, &offset, 1);
  }
  // The lines a split or a wait must not change: without the wait reports and the Running
  // reports that waits bring (data again after a wait, lag class after a time-out).
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    bool first = true;
    for (auto& l : log) {
      if (l.rfind("Wait", 0) == 0 || l == "Running,2,0") continue;
      if (l == "Running,0,0" && !first) continue;
      if (l == "Running,0,0") first = false;
      out.push_back(l);
    }
    return out;
  }

  void Deliver(const std::string& text, int32_t statusAtCall) {
    log.push_back(text);
    const int r = callback(text);
    if (r == 0) return;
    const bool raise = statusAtCall != QvCORESTATUS_COMPLETE && statusAtCall != QvCORESTATUS_ERROR;
    if (r == 2) {
      system.Status = QvCORESTATUS_RESTARTING_TAPE;
      system.StatusData = 0;
    } else {
      system.Status = -1;
      system.StatusData = r;
    }
    if (raise) throw Unwind{};
  }
  void Report(int32_t status, uint32_t v1, uint32_t v2, bool passing) override {
    const int32_t savedStatus = system.Status, savedData = system.StatusData;
    system.Status = status;
    system.StatusData = int32_t(v1);
    Deliver(std::string(Name(status)) + "," + std::to_string(v1) + "," + std::to_string(v2), status);
    if (passing) system.Status = savedStatus, system.StatusData = savedData;
  }
  void Reset(bool full) override {
    // As the session reset: the system record from the date on is cleared.
    const size_t from = offsetof(YarmicSystem, qvDate);
    std::memset(reinterpret_cast<char*>(&system) + from, 0, sizeof system - from);
    if (!full) return;
    block = offset = 0;
    QvFrameStreamState_Init(&fs);
    Report(QvCORESTATUS_RESTARTING_TAPE, 0, 0, false);
  }
  std::function<void()> onSave;  // called at every save step
  void SaveStep() override {
    ++saves;
    if (onSave) onSave();
  }
  int Wait(uint32_t ms) override {
    waits.push_back(ms);
    waitLogAt.push_back(log.size());
    if (waits.size() > maxWaits) {  // a safety net: a test that never ends is a failure
      ADD_FAILURE() << "too many waits";
      system.Status = -1;
      system.StatusData = -99;
      throw Unwind{};
    }
    return onWait(ms);
  }
  int Guarded(void (*body)(void*), void* arg) override {
    try {
      body(arg);
      return 0;
    } catch (const Unwind&) {
      return 1;
    }
  }
  void OnTapeHeader(const QvTapeInfo& info, bool ok) override {
    if (ok) system.qvDate.DSTIndicator = 2;
    (void)info;
  }
  void OnTapeOpen() override { Report(QvCORESTATUS_TAPEOPEN, 0, 0, true); }
  void OnClock() override {
    char b[64];
    snprintf(b, sizeof b, "clock %u iv%d", system.qvTime.MsOfDay, system.ClockUpdateInterval);
    Deliver(b, system.Status);
  }
  bool OnError(uint32_t code, uint32_t, const uint64_t*) override {
    // As the run error handler: report, then resume or unwind.
    Report(QvCORESTATUS_ERROR, code, block, false);
    if (system.Status != QvCORESTATUS_ERROR) throw Unwind{};
    if (code == 3 || code == 5 || code == 14) {
      Report(QvCORESTATUS_RUNNING, 0, 0, false);
      return true;
    }
    throw Unwind{};
  }
  uint32_t OnChannelFrame(uint32_t ch, const uint8_t*, uint32_t n, uint32_t) override {
    Deliver("frame " + std::to_string(ch) + " n" + std::to_string(n), system.Status);
    return 0;
  }
  uint32_t* ValueSum(uint32_t) override { return nullptr; }
};

// A temporary file named after the test and the process.
struct TempTape {
  std::string path;
  explicit TempTape(const std::string& name)
      : path("/tmp/qv_rdr_" + std::to_string(::getpid()) + "_" + name + ".qv1") {}
  ~TempTape() { ::unlink(path.c_str()); }
  void Write(const std::vector<uint8_t>& bytes, size_t n = SIZE_MAX) const {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, std::min(n, bytes.size()), f);
    fclose(f);
  }
  void Append(const uint8_t* p, size_t n) const {
    FILE* f = fopen(path.c_str(), "ab");
    fwrite(p, 1, n, f);
    fclose(f);
  }
};

// Payload: header, frames over `blocks` whole blocks and `extra` bytes more, end of day optional.
std::vector<uint8_t> Payload(size_t minBytes, bool endOfDay) {
  std::vector<uint8_t> p = rdr::MakeHeader(HeaderParams{});
  Stream s;
  uint32_t i = 0;
  while (p.size() + s.bytes.size() < minBytes) {
    s.channelBytes(1 + i % 5, 1 + (i * 37) % 3000, uint8_t(i));
    s.tick(1 + i % 2);
    ++i;
  }
  if (endOfDay) s.abs(3456000);
  p.insert(p.end(), s.bytes.begin(), s.bytes.end());
  return p;
}

// A payload of exactly n bytes, ending on a frame boundary (padded with one-byte tick frames).
std::vector<uint8_t> PayloadOfSize(size_t n) {
  std::vector<uint8_t> p = rdr::MakeHeader(HeaderParams{});
  Stream s;
  uint32_t i = 0;
  while (p.size() + s.bytes.size() + 3100 < n) s.channelBytes(1 + i % 5, 1 + (i * 37) % 3000, uint8_t(i)), ++i;
  while (p.size() + s.bytes.size() < n) s.tick(1);
  p.insert(p.end(), s.bytes.begin(), s.bytes.end());
  return p;
}

int Count(const std::vector<std::string>& log, const std::string& line) {
  return int(std::count(log.begin(), log.end(), line));
}

TEST(FileLoop, CompleteTapes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    size_t blocksFed;
  } cases[] = {
      {"three whole blocks and a closed short block", rdr::MakeBlocks(PayloadOfSize(3 * 65532 + 996)), 3},
      {"payload ending on a block boundary, then the 4-byte block", rdr::MakeBlocks(PayloadOfSize(2 * 65532)), 2},
      {"a short tape in one block", rdr::MakeBlocks(PayloadOfSize(900)), 0},
  };
  for (const auto& c : cases) {
    TempTape t("complete");
    t.Write(c.file);
    Host h;
    EXPECT_EQ(h.Run(t.path), 0) << c.what;
    ASSERT_GE(h.log.size(), 5u) << c.what;
    EXPECT_EQ(h.log[0], "Initializing,1,0") << c.what;
    EXPECT_EQ(h.log[1], "Running,0,0") << c.what;
    EXPECT_EQ(h.log[2], "clock 34200000 iv4") << c.what;
    EXPECT_EQ(h.log[3], "TapeOpen,0,0") << c.what;
    EXPECT_EQ(h.log.back(), "Complete,0,0") << c.what;
    EXPECT_TRUE(h.waits.empty()) << c.what;
    EXPECT_EQ(h.block, c.blocksFed) << c.what;
    EXPECT_EQ(h.saves, c.blocksFed) << c.what;
  }
}

TEST(FileLoop, EndOfDayEndsTheTapeAndLaterBytesAreIgnored) {
  auto payload = Payload(70000, true);
  auto more = Payload(600, false);
  payload.insert(payload.end(), more.begin() + 512, more.end());
  TempTape t("eod");
  t.Write(rdr::MakeBlocks(payload));
  Host h;
  EXPECT_EQ(h.Run(t.path), 0);
  ASSERT_GE(h.log.size(), 2u);
  EXPECT_EQ(h.log[h.log.size() - 2], "clock 86400000 iv4");
  EXPECT_EQ(h.log.back(), "Complete,0,0");
  // An end-of-day frame at the end of a file that is not closed: its last bytes are held back
  // (they could be the start of a closing check word) until the silent waits are over, then fed;
  // the day ends before any wait is announced.
  TempTape open("eod_open");
  open.Write(rdr::MakeBlocks(Payload(3000, true), false));
  Host h2;
  EXPECT_EQ(h2.Run(open.path), 0);
  EXPECT_EQ(h2.waits, (std::vector<uint32_t>{20, 40, 60, 80, 100}));
  EXPECT_EQ(h2.log[h2.log.size() - 2], "clock 86400000 iv4");
  EXPECT_EQ(h2.log.back(), "Complete,0,0");
}

// The day ends in the file's last block, which the writer closes short with its check word right
// after the day's last frame. Bytes there that do not close the block (a damaged check word, or
// one cut by a byte) are reported as a block check error once the silent waits have given the
// writer time to add what is missing; the run then completes. A block left open after the day's
// last frame has no such bytes and completes as before; without the check nothing is reported.
TEST(FileLoop, TheBlockTheDayEndsInMustCloseWithItsCheckWord) {
  const std::vector<uint8_t> sound = rdr::MakeBlocks(Payload(70000, true));  // the day ends in block 1
  ASSERT_GT(sound.size(), 65536u + 8u);
  std::vector<uint8_t> flipped = sound;
  flipped[flipped.size() - 2] ^= 0x10;
  const std::vector<uint8_t> cut(sound.begin(), sound.end() - 1);
  const std::vector<uint8_t> open = rdr::MakeBlocks(Payload(70000, true), false);
  const std::vector<std::string> done = {"clock 86400000 iv4", "Complete,0,0"};
  const std::vector<std::string> reported = {"clock 86400000 iv4", "Error,14,1", "Running,0,0", "Complete,0,0"};
  const std::vector<uint32_t> silentWaits = {20, 40, 60, 80, 100};
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint32_t flags;
    bool lastByteComesLate;  // written by the first wait
    std::vector<std::string> tail;
    std::vector<uint32_t> waits;
  };
  const Case cases[] = {
      {"closed with its check word", sound, 0, false, done, {}},
      {"a flipped bit in the check word", flipped, 0, false, reported, silentWaits},
      {"the check word cut by a byte", cut, 0, false, reported, silentWaits},
      {"the check word's last byte written a little later", cut, 0, true, done, {20}},
      // The day's last frame ends the file: its last bytes are fed after the silent waits.
      {"the block left open after the day's last frame", open, 0, false, done, silentWaits},
      {"a flipped bit in the check word, checks off", flipped, QV_CF_EXCLUDE_CRC_CHECK, false, done, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTape t("closing");
    t.Write(c.file);
    Host h;
    if (c.lastByteComesLate) {
      h.onWait = [&](uint32_t) {
        if (h.waits.size() == 1) t.Append(&sound.back(), 1);
        return 0;
      };
    }
    EXPECT_EQ(h.Run(t.path, c.flags), 0);
    ASSERT_GE(h.log.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(h.log.end() - long(c.tail.size()), h.log.end()), c.tail);
    EXPECT_EQ(Count(h.log, "Error,14,1"), c.tail == reported ? 1 : 0);
    EXPECT_EQ(h.waits, c.waits);
    EXPECT_EQ(h.block, 1u);
  }
  // The run's stop at the report of that error is kept: no Complete after it.
  TempTape t("closing_stop");
  t.Write(flipped);
  Host h;
  h.callback = [](const std::string& line) { return line.rfind("Error,14", 0) == 0 ? 1 : 0; };
  EXPECT_EQ(h.Run(t.path), 1);
  EXPECT_EQ(h.log.back(), "Error,14,1");
}

TEST(FileLoop, ErrorPaths) {
  const auto clean = rdr::MakeBlocks(Payload(140000, true));
  Host ref;
  TempTape rt("ref");
  rt.Write(clean);
  ASSERT_EQ(ref.Run(rt.path), 0);

  // A wrong block check word: reported, then the block is decoded as it is.
  {
    auto bad = clean;
    bad[65536 + 65533] ^= 0x5A;
    TempTape t("blockcrc");
    t.Write(bad);
    Host h;
    EXPECT_EQ(h.Run(t.path), 0);
    std::vector<std::string> rest;
    for (auto& l : h.log)
      if (l != "Error,14,1" && l != "Running,0,0") rest.push_back(l);
    std::vector<std::string> refRest;
    for (auto& l : ref.log)
      if (l != "Running,0,0") refRest.push_back(l);
    EXPECT_EQ(Count(h.log, "Error,14,1"), 1);
    EXPECT_EQ(rest, refRest);
    Host off;
    EXPECT_EQ(off.Run(t.path, QV_CF_EXCLUDE_CRC_CHECK), 0);
    EXPECT_EQ(off.log, ref.log);
    // A stop on the error ends the run with the stop value.
    Host stop;
    stop.callback = [](const std::string& l) { return l.rfind("Error,14", 0) == 0 ? 5 : 0; };
    EXPECT_EQ(stop.Run(t.path), 5);
    EXPECT_EQ(stop.log.back(), "Error,14,1");
  }
  // A wrong header check word: one error report, nothing decoded, -3.
  {
    auto bad = clean;
    bad[100] ^= 0x01;
    rdr::PutLe32(&bad[65532], Crc32Update(~0u, bad.data(), 65532));  // block 0 itself is sound
    TempTape t("headercrc");
    t.Write(bad);
    Host h;
    EXPECT_EQ(h.Run(t.path), -3);
    EXPECT_EQ(h.log, (std::vector<std::string>{"Initializing,1,0", "Running,0,0", "Error,16,0"}));
  }
  // A frame whose channel id is 255: the boundary is lost, the run ends once.
  {
    auto payload = Payload(2000, false);
    Bits id255;
    id255.bit(0);
    id255.gamma(255, 3);
    id255.gamma(2, 6);
    payload.insert(payload.end(), id255.bytes().begin(), id255.bytes().end());
    auto tail = Payload(3000, true);
    payload.insert(payload.end(), tail.begin() + 512, tail.end());
    TempTape t("id255");
    t.Write(rdr::MakeBlocks(payload));
    Host h;
    EXPECT_EQ(h.Run(t.path), -3);
    EXPECT_EQ(Count(h.log, "Error,13,0"), 1);
    EXPECT_EQ(h.log.back(), "Error,13,0");
  }
  // A folder whose name has a '.' is no tape: refused at once, with the reason (before any read,
  // so it no longer stands in for a read error).
  {
    const std::string dir = "/tmp/qv_rdr_" + std::to_string(::getpid()) + ".dir";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Host h;
    EXPECT_EQ(h.Run(dir), -4);
    EXPECT_EQ(h.refused, dir + ": not a regular file");
    EXPECT_TRUE(h.log.empty());
    ::rmdir(dir.c_str());
  }
  // A missing file: -4 and one refusal that names the path and the reason (before, no word at all).
  {
    Host h;
    const std::string missing = "/tmp/qv_rdr_" + std::to_string(::getpid()) + "_no_such_file.qv1";
    EXPECT_EQ(h.Run(missing), -4);
    EXPECT_EQ(h.refused, missing + ": tape not found");
    EXPECT_TRUE(h.log.empty());
  }
}

TEST(FileLoop, CallbackStopAndRestart) {
  TempTape t("restart");
  t.Write(rdr::MakeBlocks(Payload(70000, true)));
  Host ref;
  ASSERT_EQ(ref.Run(t.path), 0);

  // A stop on a clock callback returns the stop value and reports nothing more.
  Host stop;
  stop.callback = [](const std::string& l) { return l == "clock 34200025 iv1" ? 5 : 0; };
  EXPECT_EQ(stop.Run(t.path), 5);
  EXPECT_EQ(stop.log.back(), "clock 34200025 iv1");
  EXPECT_EQ(Count(stop.log, "Complete,0,0"), 0);

  // A restart on the first Running: Restarting, Initializing 2, then the first pass again.
  Host rs;
  int runs = 0;
  rs.callback = [&runs](const std::string& l) { return l == "Running,0,0" && runs++ == 0 ? 2 : 0; };
  EXPECT_EQ(rs.Run(t.path), 0);
  ASSERT_GE(rs.log.size(), 4u);
  EXPECT_EQ(rs.log[0], "Initializing,1,0");
  EXPECT_EQ(rs.log[1], "Running,0,0");
  EXPECT_EQ(rs.log[2], "Restarting,0,0");
  EXPECT_EQ(rs.log[3], "Initializing,2,0");
  std::vector<std::string> second(rs.log.begin() + 4, rs.log.end());
  std::vector<std::string> first(ref.log.begin() + 1, ref.log.end());
  EXPECT_EQ(second, first);

  // A restart in the middle of the second block: the whole tape again from block 0.
  Host mid;
  int seen = 0;
  mid.callback = [&seen](const std::string& l) { return l.rfind("frame", 0) == 0 && ++seen == 30 ? 2 : 0; };
  EXPECT_EQ(mid.Run(t.path), 0);
  const auto it = std::find(mid.log.begin(), mid.log.end(), "Initializing,2,0");
  ASSERT_NE(it, mid.log.end());
  EXPECT_EQ(std::vector<std::string>(it + 1, mid.log.end()), first);

  // Stop or restart on Complete: nothing raised, the stop value is the result.
  Host onComplete;
  onComplete.callback = [](const std::string& l) { return l == "Complete,0,0" ? 1 : 0; };
  EXPECT_EQ(onComplete.Run(t.path), 1);
}

TEST(FileLoop, WaitScheduleOfAStoppedWriter) {
  // A truncated tape: every frame before the cut is delivered, then the loop waits with growing
  // waits; the callback stops it on the 25th wait report.
  auto payload = Payload(5000, false);
  TempTape t("truncated");
  t.Write(rdr::MakeBlocks(payload, false));
  Host h;
  int reports = 0;
  h.callback = [&reports](const std::string& l) { return l.rfind("Wait,0,", 0) == 0 && ++reports == 25 ? 7 : 0; };
  EXPECT_EQ(h.Run(t.path), 7);
  std::vector<uint32_t> expect = {20, 40, 60, 80, 100};
  for (uint32_t w = 200; w <= 2000; w += 100) expect.push_back(w);
  while (expect.size() < h.waits.size()) expect.push_back(2000);
  EXPECT_EQ(h.waits, expect);
  EXPECT_EQ(h.log.back(), "Wait,0,2000");
  // Everything written was delivered before the first announced wait.
  Host whole;
  TempTape closed("closed");
  closed.Write(rdr::MakeBlocks(payload));
  ASSERT_EQ(whole.Run(closed.path), 0);
  std::vector<std::string> events(h.log.begin(), std::find(h.log.begin(), h.log.end(), "Wait,0,200"));
  std::vector<std::string> expected(whole.log.begin(), whole.log.end() - 1);  // without Complete
  EXPECT_EQ(events, expected);

  // Data after a long wait is preceded by a lasting Running report, and the waits start over.
  TempTape g("resumes");
  const auto full = rdr::MakeBlocks(payload);
  g.Write(full, 3000);
  Host r;
  r.onWait = [&](uint32_t w) {
    if (w == 300) g.Append(full.data() + 3000, full.size() - 3000);
    return 0;
  };
  EXPECT_EQ(r.Run(g.path), 0);
  const auto w300 = std::find(r.log.begin(), r.log.end(), "Wait,0,300");
  ASSERT_NE(w300, r.log.end());
  EXPECT_EQ(*(w300 + 1), "Running,0,0");
  EXPECT_EQ(r.Events(), whole.Events());
  EXPECT_EQ(Count(r.log, "Running,0,0"), 2);

  // The wait event cut short: a passing wait report with 0, then the schedule goes on.
  Host ev;
  int n = 0;
  ev.onWait = [&n](uint32_t) { return ++n == 2 ? 1 : 0; };
  ev.callback = [&n](const std::string&) { return n >= 4 ? 3 : 0; };
  TempTape e("event");
  e.Write(rdr::MakeBlocks(payload, false));
  EXPECT_EQ(ev.Run(e.path), 3);
  EXPECT_EQ(Count(ev.log, "Wait,0,0"), 1);
}

TEST(FileLoop, ShortFileWaitsForMoreThan512Bytes) {
  const auto full = rdr::MakeBlocks(Payload(3000, true));
  for (size_t first : {size_t(0), size_t(300), size_t(512)}) {
    TempTape t("short");
    t.Write(full, first);
    Host h;
    h.onWait = [&](uint32_t w) {
      EXPECT_EQ(w, 201u);
      if (h.waits.size() == 3) t.Append(full.data() + first, full.size() - first);
      return 0;
    };
    EXPECT_EQ(h.Run(t.path), 0) << first;
    EXPECT_EQ(h.waits.size(), 3u) << first;
    EXPECT_EQ(Count(h.log, "Wait,0,201"), 3) << first;
    EXPECT_EQ(h.log.back(), "Complete,0,0");
    // A stop during that wait returns the stop value.
    TempTape s("short_stop");
    s.Write(full, first);
    Host st;
    st.callback = [](const std::string& l) { return l == "Wait,0,201" ? 11 : 0; };
    EXPECT_EQ(st.Run(s.path), 11) << first;
  }
}

// A writer thread appends the tape in random chunks that split frames, blocks and check words;
// the loop (with short real waits) delivers every message exactly once, as from the whole file.
TEST(FileLoop, GrowingFileGivesEveryEventOnce) {
  for (unsigned seed : {1u, 2u, 3u}) {
    // Seed 3 ends with the closing short block's check word rather than the end of the day.
    const auto full = rdr::MakeBlocks(Payload(3 * 65532 + 20000, seed != 3));
    TempTape whole("grow_whole");
    whole.Write(full);
    Host ref;
    ASSERT_EQ(ref.Run(whole.path), 0);
    const auto expected = ref.Events();
    TempTape t("grow");
    t.Write(full, 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      std::mt19937 rng(seed);
      size_t at = 0;
      // Every closing check word split, and block boundaries hit exactly now and then.
      while (at < full.size()) {
        size_t n = 1 + rng() % (seed == 1 ? 200 : 70000);
        if (rng() % 5 == 0) n = 65536 - at % 65536;
        if (full.size() - at < 8) n = 1;
        n = std::min(n, full.size() - at);
        t.Append(full.data() + at, n);
        at += n;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
      }
      done = true;
    });
    Host h;
    h.maxWaits = 1000000;
    h.onWait = [](uint32_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return 0;
    };
    EXPECT_EQ(h.Run(t.path), 0) << seed;
    writer.join();
    const auto got = h.Events();
    EXPECT_EQ(got, expected) << seed;
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
      if (got[i] != expected[i]) {
        ADD_FAILURE() << "seed " << seed << " first difference at " << i << ": " << got[i] << " / " << expected[i]
                      << " (next " << (i + 1 < got.size() ? got[i + 1] : "") << ")";
        break;
      }
    EXPECT_GT(expected.size(), 100u);
    // The Running reports left out above are each the one that data after a wait brings: they
    // come right after a wait, never from a pass started over.
    auto waitedBefore = [&h](size_t i) {
      if (i > 0 && h.log[i - 1] == "Running,2,0") --i;  // the time-out's lag report
      return std::count(h.waitLogAt.begin(), h.waitLogAt.end(), i) > 0;
    };
    const auto firstRunning = std::find(h.log.begin(), h.log.end(), "Running,0,0");
    ASSERT_NE(firstRunning, h.log.end()) << seed;
    for (size_t i = size_t(firstRunning - h.log.begin()) + 1; i < h.log.size(); ++i)
      if (h.log[i] == "Running,0,0") {
        EXPECT_TRUE(waitedBefore(i)) << "seed " << seed << " line " << i;
      }
  }
}

// The tape fingerprint the loop keeps: at every save step (where a state is captured) its mark
// ends at the run's position and matches the file's bytes there, whether the blocks came whole,
// in the pieces of a growing file, or damaged (decoded after their report); and it tells the
// file from one whose bytes before the position differ.
TEST(FileLoop, TheTapeFingerprintMarksEverySavePoint) {
  auto tapeBytes = rdr::MakeBlocks(Payload(4 * 65532 + 20000, true));
  auto damaged = tapeBytes;
  damaged[2 * 65536 + 1000] ^= 0x01;  // block 2 fails its check (reported, decoded as it is)
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    unsigned growSeed;  // 0: the file is whole from the start
  } cases[] = {
      {"whole blocks", &tapeBytes, 0},
      {"a damaged block", &damaged, 0},
      {"a growing file in small pieces", &tapeBytes, 1},
      {"a growing file in large pieces", &tapeBytes, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t>& full = *c.bytes;
    TempTape t("fingerprint");
    t.Write(full, c.growSeed ? 0 : SIZE_MAX);
    Host h;
    QvTapeFingerprint fp;
    QvTapeFingerprint_Init(&fp);
    h.fingerprint = &fp;
    uint32_t checked = 0, inBlock = 0;
    h.onSave = [&] {
      uint32_t block = 0, offset = 0;
      ASSERT_TRUE(QvTapeFingerprint_MarkEnd(&fp, &block, &offset));
      EXPECT_EQ(block, h.block);
      EXPECT_EQ(offset, h.offset);
      uint64_t at = 0;
      uint32_t length = 0;
      ASSERT_TRUE(QvTapeFingerprint_MarkRange(&fp, &at, &length));
      ASSERT_LE(at + length, full.size());
      EXPECT_EQ(QvTapeFingerprint_MatchMark(&fp, full.data() + at, full.size() - at), QvTapeMatch::Same);
      // The same tape with one byte before the position changed (its block check made right).
      std::vector<uint8_t> other(full.begin() + long(at), full.begin() + long(at) + QV_TAPE_BLOCK_SIZE);
      other[length - 1] ^= 0x40;
      EXPECT_EQ(QvTapeFingerprint_MatchMark(&fp, other.data(), other.size()), QvTapeMatch::OtherBytes);
      ++checked;
      if (h.offset != 0) ++inBlock;
    };
    std::thread writer;
    if (c.growSeed) {
      h.maxWaits = 1000000;
      h.onWait = [](uint32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
      };
      writer = std::thread([&] {
        std::mt19937 rng(c.growSeed);
        for (size_t at = 0; at < full.size();) {
          const size_t n = std::min<size_t>(1 + rng() % (c.growSeed == 1 ? 3000 : 70000), full.size() - at);
          t.Append(full.data() + at, n);
          at += n;
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        }
      });
    }
    EXPECT_EQ(h.Run(t.path), 0);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(checked, 4u);
    if (c.growSeed == 1) {
      EXPECT_GT(inBlock, 0u);  // blocks read in pieces: captures inside them
    } else if (c.growSeed == 0) {
      EXPECT_EQ(inBlock, 0u);
    }
  }
}

}  // namespace

// The Windows loop's differences through the host: a failed read followed by a reopen goes on
// from the run's position with nothing fed twice; a refused reopen ends the run with -3.
TEST(FileLoop, ReopenAfterAFailedReadGoesOnFromThePosition) {
  const auto full = rdr::MakeBlocks(Payload(3 * 65532 + 20000, true));
  TempTape t("reopen");
  t.Write(full);
  Host ref;
  ASSERT_EQ(ref.Run(t.path), 0);
  // Reads come in pieces that split blocks and check words; every few reads one fails.
  for (const uint32_t failEvery : {2u, 3u, 7u}) {
    SCOPED_TRACE(failEvery);
    Host h;
    uint32_t calls = 0, reopens = 0;
    std::mt19937 rng(failEvery);
    h.read = [&](QvFileHandle f, void* p, uint64_t n) -> int64_t {
      if (++calls % failEvery == 0) return -1;
      const uint64_t piece = 1 + rng() % 40000;
      return QvFileRead(f, p, std::min(n, piece));
    };
    h.reopen = [&](const char* path, QvFileHandle* f) {
      QvFileClose(*f);
      *f = kQvNoFile;
      QvFileLoopWaitWhole(h, 64);
      *f = QvOpenTapeFile(path);
      ++reopens;
      return true;
    };
    EXPECT_EQ(h.Run(t.path), 0);
    EXPECT_GT(reopens, 0u);
    EXPECT_EQ(h.Events(), ref.Events());
    EXPECT_EQ(Count(h.log, "Wait,0,64"), int(reopens));
    EXPECT_EQ(h.log.back(), "Complete,0,0");
  }
  // A restart asked for during the reopen's wait: the file is opened again for the new pass,
  // which decodes the whole tape from block 0.
  {
    Host h;
    uint32_t calls = 0;
    h.read = [&](QvFileHandle f, void* p, uint64_t n) -> int64_t {
      return ++calls == 2 ? -1 : QvFileRead(f, p, n);
    };
    h.reopen = [&](const char*, QvFileHandle* f) {
      QvFileClose(*f);
      *f = kQvNoFile;
      QvFileLoopWaitWhole(h, 64);
      ADD_FAILURE() << "the restart leaves the wait";
      return false;
    };
    h.callback = [](const std::string& l) { return l == "Wait,0,64" ? 2 : 0; };
    EXPECT_EQ(h.Run(t.path), 0);
    const auto restart = std::find(h.log.begin(), h.log.end(), "Initializing,2,0");
    ASSERT_NE(restart, h.log.end());
    const std::vector<std::string> after(restart + 1, h.log.end());
    const std::vector<std::string> want(ref.log.begin() + 1, ref.log.end());
    EXPECT_EQ(after, want);
  }
  // No reopen: the read error ends the run with one ERROR report.
  Host refused;
  uint32_t calls = 0;
  refused.read = [&](QvFileHandle f, void* p, uint64_t n) -> int64_t {
    return ++calls == 2 ? -1 : QvFileRead(f, p, n);
  };
  EXPECT_EQ(refused.Run(t.path), -3);
  EXPECT_EQ(Count(refused.log, "Error,0,1"), 1);
  EXPECT_NE(refused.log.back(), "Complete,0,0");
}

// Without the wait for 512 bytes, a short file is read at once and followed with the growing
// waits; whole waits come back after the wait event (waiting status 0, the same wait again).
TEST(FileLoop, NoWaitForTheFileAndWholeWaits) {
  const auto full = rdr::MakeBlocks(Payload(3000, true));
  TempTape t("nowait");
  t.Write(full, 300);
  Host h;
  h.waitForFile = false;
  h.wholeWaits = true;
  // The 7th wait (300 ms) is cut short by the event and waited again; the bytes come at the 9th.
  h.onWait = [&](uint32_t) {
    if (h.waits.size() == 9) t.Append(full.data() + 300, full.size() - 300);
    return h.waits.size() == 7 ? 1 : 0;
  };
  EXPECT_EQ(h.Run(t.path), 0);
  EXPECT_EQ(Count(h.log, "Wait,0,201"), 0);
  EXPECT_EQ(h.waits, (std::vector<uint32_t>{20, 40, 60, 80, 100, 200, 300, 300, 400}));
  EXPECT_EQ(Count(h.log, "Wait,0,0"), 1);
  EXPECT_EQ(h.log.back(), "Complete,0,0");
  Host whole;
  TempTape w("nowait_whole");
  w.Write(full);
  ASSERT_EQ(whole.Run(w.path), 0);
  EXPECT_EQ(h.Events(), whole.Events());

  // The whole wait alone: reported for 64 ms and from 200 ms on; after the time-out a status
  // other than running brings RUNNING with the current StatusData; a stop in a report leaves.
  struct Case {
    uint32_t ms;
    int32_t status;
    std::vector<int> events;  // Wait results in order
    std::vector<std::string> log;
  } cases[] = {
      {64, QvCORESTATUS_RUNNING, {0}, {"Wait,0,64"}},
      {100, QvCORESTATUS_RUNNING, {0}, {}},
      {300, QvCORESTATUS_ERROR, {1, 1, 0}, {"Wait,0,300", "Wait,0,0", "Wait,0,0", "Running,9,0"}},
  };
  for (const auto& c : cases) {
    Host one;
    one.system.Status = c.status;
    one.system.StatusData = 9;
    size_t i = 0;
    one.onWait = [&](uint32_t ms) {
      EXPECT_EQ(ms, c.ms);
      return i < c.events.size() ? c.events[i++] : 0;
    };
    QvFileLoopWaitWhole(one, c.ms);
    EXPECT_EQ(one.log, c.log) << c.ms;
    EXPECT_EQ(one.waits.size(), c.events.size()) << c.ms;
  }
}
