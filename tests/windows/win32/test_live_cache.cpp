// The shared tape cache client and the live loop's reading part against the Windows test feed
// (qv_feedsim_win) in a second wine process: every payload byte of the tape read back in order
// (from the ring and, behind the ring, from the tape file), the feed absent and then present, the
// feed killed and restarted mid-tape, a damaged header, all slots taken, and the access lists of
// the reader's slot event and process read back.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decoder/core/tape/QvTapeReader.h"
#include "decoder/runtime/QvCRC.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/windows/dll/QvWinLiveRead.h"
#include "tests/windows/win32/feed_process.h"

using namespace qvwc;

namespace {

using Writer = QvFeedProcess;


struct TempDir {
  std::string path;
  TempDir() {
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    static int counter = 0;
    path = std::string(tmp) + "qv_live_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
    CreateDirectoryA(path.c_str(), nullptr);
  }
  ~TempDir() {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((path + "\\" + fd.cFileName).c_str());
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
  }
  std::string File(const char* name) const { return path + "\\" + name; }
};

// A tape of `blocks` whole blocks of random payload after a 512-byte tape header of 2024-01-05
// (the date the feeds' file names carry), each block with its check word, and a last block closed
// short (1,000 bytes with its own check word), as a writer ends its day.
constexpr uint32_t kTail = 1000;
std::vector<uint8_t> MakeTape(uint32_t blocks, uint32_t seed) {
  if (!Crc32TablesBuilt()) Crc32InitTables();
  std::vector<uint8_t> t(size_t(blocks) * kBlockBytes + kTail);
  std::mt19937 rng(seed);
  for (auto& b : t) b = uint8_t(rng());
  uint8_t* h = t.data();
  std::memset(h, 0, 512);
  std::snprintf(reinterpret_cast<char*>(h), 64, "random tape %u\x1a", seed);
  h[255] = 1;  // 512 bytes
  const uint32_t words[] = {0x20001u, 0, NDaysFromYMD(2024, 1, 5), 0};
  std::memcpy(h + 256, words, sizeof words);
  h[272] = 10;  // ms per tick
  h[278] = 7;
  h[279] = 5;
  const uint32_t perm = 7 * 27 + 17;  // GQ
  std::memcpy(h + 280, &perm, 4);
  const uint32_t headerWord = Crc32Update(0xFFFFFFFFu, h, 508);
  std::memcpy(h + 508, &headerWord, 4);
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* block = t.data() + size_t(b) * kBlockBytes;
    const uint32_t w = BlockCrcWord(block, b);
    std::memcpy(block + kPayloadBytes, &w, 4);
  }
  uint8_t* tail = t.data() + size_t(blocks) * kBlockBytes;
  const uint32_t w = Crc32Update(BlockCrcSeed(blocks), tail, kTail - 4);
  std::memcpy(tail + kTail - 4, &w, 4);
  return t;
}

std::vector<uint8_t> Payload(const std::vector<uint8_t>& tape) {
  std::vector<uint8_t> p;
  for (size_t at = 0; at < tape.size(); at += kBlockBytes) {
    const size_t n = std::min<size_t>(kBlockBytes, tape.size() - at) - 4;
    p.insert(p.end(), tape.begin() + long(at), tape.begin() + long(at + n));
  }
  return p;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}


// The run the reader feeds: records every payload byte, the status data and the waits, and keeps
// the tape's fingerprint (its header and its bytes up to the position) as a run does.
class Recorder : public QvWinLiveRun {
 public:
  std::vector<uint8_t> got;
  std::atomic<uint32_t> blocksDone{0};
  std::vector<uint32_t> statusData, waits;
  std::set<uint32_t> lagSeen;
  uint32_t block = 0, offset = 0, runningReports = 0;
  QvTapeFingerprint fingerprint{};
  std::string refusal;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> waitCount{0};
  size_t stopAfterWaits = SIZE_MAX;
  bool accessSeen = false;
  uint64_t callbacks = 0;  // what a run's callback would see: payload fed, waiting reports

  ~Recorder() { CloseHandle(event); }
  void Feed(const uint8_t* p, uint32_t n) override {
    if (block == 0 && offset == 0) {
      QvTapeInfo info;
      QvTapeInfo_Init(&info);
      uint32_t error = 0;
      if (QvReadTapeHeader(p, n, &info, &error) != 0) QvTapeFingerprint_TakeHeader(&fingerprint, info);
    }
    QvTapeFingerprint_Take(&fingerprint, block, offset, p, n);
    got.insert(got.end(), p, p + n);
    offset += n;
    ++callbacks;
  }
  const QvTapeFingerprint& Fingerprint() override { return fingerprint; }
  uint64_t Callbacks() override { return callbacks; }
  void Refuse(const char* why) override {
    refusal = why;
    stop = true;
  }
  uint32_t Block() override { return block; }
  uint32_t Offset() override { return offset; }
  void NextBlock() override {
    ++block;
    offset = 0;
    blocksDone = block;
  }
  void SaveStep(QvWinSaveAt) override {}
  void SetStatusData(uint32_t d) override {
    if (statusData.empty() || statusData.back() != d) statusData.push_back(d);
    lagSeen.insert(d);
  }
  void ReportWaiting(uint32_t v, uint32_t) override {
    ++callbacks;
    waits.push_back(v);
    ++waitCount;
    if (waits.size() >= stopAfterWaits) stop = true;
  }
  void ReportRunningIfNot() override {}
  void ReportRunning() override { ++runningReports; }
  void* WaitEvent() override { return event; }
  void SetWaiting(bool) override {}
  void Opened(const QvWinCacheReader& r) override {
    if (r.view.mode >= 2) accessSeen = r.view.access != nullptr;
  }
  bool Stopped() override { return stop; }
};

}  // namespace

// The feed starts after the reader (absent, then present), writes 20 blocks at once into a ring
// of 4 (the reader is behind the ring: it reads the tape file), then paces the rest through the
// ring in pieces, then, once the reader waits at the tape's end (so it has read from the ring,
// however slow the machine), moves to a new tape file: the run completes with every payload byte.
TEST(WinLiveCache, FeedAbsentThenPresentBehindTheRingThenLiveUntilTheNextTape) {
  TempDir dir;
  const auto tape = MakeTape(40, 1);
  WriteFileBytes(dir.File("source.qv1"), tape);
  Writer writer;
  std::thread later([&] {
    Sleep(800);
    writer.Start("--cache 3 --ring 4 --mode 2 --pre 20 --pace 15 --chunks 4 --linger 20000 --source " +
                 dir.File("source.qv1") + " --disk " + dir.File("20240105.gq.qv1") + " --next " +
                 dir.File("20240108.gq.qv1") + " --hold-next");
  });
  Recorder rec;
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) Sleep(100);
    if (finished) return;
    std::printf("watchdog: block %u offset %u bytes %zu waits %zu:", rec.block, rec.offset, rec.got.size(),
                rec.waits.size());
    for (size_t i = 0; i < rec.waits.size() && i < 40; ++i) std::printf(" %u", rec.waits[i]);
    std::printf("\n");
    std::fflush(stdout);
    rec.stop = true;
    writer.Kill();
  });
  QvWinCacheReader reader{};
  const int result = QvWinLiveReadLoop(3, rec, &reader);
  if (reader.mode) QvWinCacheClose(&reader);  // left open by a stop
  finished = true;
  later.join();
  watchdog.join();
  EXPECT_EQ(result, 0);
  ASSERT_FALSE(rec.waits.empty());
  EXPECT_EQ(rec.waits.front(), 501u);  // no mutex yet
  EXPECT_TRUE(rec.got == Payload(tape)) << rec.got.size() << " of " << Payload(tape).size();
  EXPECT_TRUE(rec.refusal.empty()) << rec.refusal;
  EXPECT_TRUE(rec.lagSeen.count(QvCSRUNMODE_SRC_ACCESS_FILE));
  // Read from the ring too (which lag class depends on how far behind the writer the reader got).
  EXPECT_TRUE(rec.lagSeen.lower_bound(QvCSRUNMODE_SRC_ACCESS_MB_OLDEST) != rec.lagSeen.end());
  EXPECT_TRUE(rec.accessSeen);
  EXPECT_GE(rec.runningReports, 1u);
}

// The feed is killed mid-tape and a new one continues the tape: the reader reopens and goes on at
// the same block and offset; nothing is fed twice or lost.
TEST(WinLiveCache, FeedKilledAndRestartedMidTape) {
  TempDir dir;
  const auto tape = MakeTape(30, 2);
  WriteFileBytes(dir.File("source.qv1"), tape);
  const std::string disk = dir.File("20240105.gq.qv1");
  auto writer = std::make_unique<Writer>();
  // The feed dies halfway through block 10: the reader has read up to there, whatever the pace.
  ASSERT_TRUE(writer->Start("--cache 4 --ring 4 --pace 10 --chunks 4 --die-in 10 --linger 20000 --source " +
                            dir.File("source.qv1") + " --disk " + disk));
  Recorder rec;
  std::thread killer([&] {
    while (rec.blocksDone < 8) Sleep(5);
    writer->Kill();
    HANDLE f = CreateFileA(disk.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size{};
    GetFileSizeEx(f, &size);
    CloseHandle(f);
    const uint32_t whole = uint32_t(size.QuadPart / kBlockBytes);
    // The feed comes back once the reader has let go of the ended feed's objects (its first
    // failed reopen), as a real feed's restart does.
    const uint32_t seen = rec.waitCount;
    for (int i = 0; i < 500 && rec.waitCount == seen; ++i) Sleep(10);
    writer = std::make_unique<Writer>();
    writer->Start("--cache 4 --ring 4 --pace 10 --linger 20000 --start " + std::to_string(whole) + " --source " +
                  dir.File("source.qv1") + " --disk " + disk + " --next " + dir.File("20240108.gq.qv1"));
  });
  // A reader that never finishes fails the test instead of hanging it.
  std::atomic<bool> finished{false};
  QvWinCacheReader reader{};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !finished; ++i) Sleep(100);
    if (finished) return;
    std::printf("watchdog: block %u offset %u bytes %zu status %u waits %zu mode %d\n", rec.block, rec.offset,
                rec.got.size(), rec.statusData.empty() ? 0 : rec.statusData.back(), rec.waits.size(), reader.mode);
    for (uint32_t w : rec.waits) std::printf(" wait %u\n", w);
    std::fflush(stdout);
    rec.stop = true;
    writer->Kill();
  });
  const int result = QvWinLiveReadLoop(4, rec, &reader);
  if (reader.mode) QvWinCacheClose(&reader);  // left open by a stop
  finished = true;
  killer.join();
  watchdog.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(rec.got == Payload(tape)) << rec.got.size() << " of " << Payload(tape).size();
}

// The feed dies mid-tape and the feed that comes back writes the next tape file: the reader, on
// its reopen, reads the rest of its own tape file (not the new one from its old position) and the
// run completes with every payload byte of its tape.
TEST(WinLiveCache, FeedMovedOnWhileTheReaderWasAway) {
  TempDir dir;
  const auto tape = MakeTape(16, 4);
  WriteFileBytes(dir.File("source.qv1"), tape);
  WriteFileBytes(dir.File("other.qv1"), MakeTape(4, 5));
  // The whole tape is on disk already; the feed rewrites it from block 1 and dies in block 6.
  const std::string disk = dir.File("20240105.gq.qv1");
  WriteFileBytes(disk, tape);
  auto writer = std::make_unique<Writer>();
  ASSERT_TRUE(writer->Start("--cache 2 --ring 4 --pace 10 --chunks 4 --start 1 --die-in 6 --linger 20000 --source " +
                            dir.File("source.qv1") + " --disk " + disk));
  Recorder rec;
  std::thread killer([&] {
    while (rec.blocksDone < 4 && !rec.stop) Sleep(5);
    const uint32_t seen = rec.waitCount;
    writer->Kill();
    for (int i = 0; i < 3000 && rec.waitCount == seen && !rec.stop; ++i) Sleep(10);
    writer = std::make_unique<Writer>();
    writer->Start("--cache 2 --ring 4 --linger 20000 --source " + dir.File("other.qv1") + " --disk " +
                  dir.File("20240108.gq.qv1"));
  });
  std::atomic<bool> finished{false};
  QvWinCacheReader reader{};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) Sleep(100);
    if (finished) return;
    std::printf("watchdog: block %u offset %u bytes %zu\n", rec.block, rec.offset, rec.got.size());
    std::fflush(stdout);
    rec.stop = true;
  });
  const int result = QvWinLiveReadLoop(2, rec, &reader);
  if (reader.mode) QvWinCacheClose(&reader);
  finished = true;
  killer.join();
  watchdog.join();
  writer->Kill();
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(rec.tapeFile, disk.c_str());
  EXPECT_TRUE(rec.got == Payload(tape)) << rec.got.size() << " of " << Payload(tape).size();
  EXPECT_TRUE(rec.refusal.empty()) << rec.refusal;
}

// No cache objects: the reader waits 501 ms between tries, reporting each wait, until stopped.
TEST(WinLiveCache, NoCacheObjectsWaitsAndReportsUntilStopped) {
  Recorder rec;
  rec.stopAfterWaits = 2;
  QvWinCacheReader reader{};
  EXPECT_EQ(QvWinLiveReadLoop(7, rec, &reader), 1);
  EXPECT_EQ(rec.waits, (std::vector<uint32_t>{501, 501}));
  EXPECT_TRUE(rec.got.empty());
}

// A header whose ring length does not fit the mapping is refused before any buffer is read (4),
// and the refused open leaves the maintenance mutex free;
// with every slot's own event taken the open fails with 7; the reader's slot event and its
// process grant everyone only what the writer needs, the process keeping its own entries.
TEST(WinLiveCache, DamagedHeaderFullSlotsAndAccessLists) {
  TempDir dir;
  WriteFileBytes(dir.File("source.qv1"), MakeTape(2, 3));
  {
    Writer bad;
    ASSERT_TRUE(bad.Start("--cache 6 --ring 2 --bad-ring 200 --source " + dir.File("source.qv1") + " --disk " +
                          dir.File("bad.qv1")));
    QvWinCacheReader r{};
    int code = 1;
    for (int i = 0; i < 1500 && (code == 1 || code == 3); ++i) {
      code = QvWinCacheOpenForRun(&r, 6);
      if (code == 1 || code == 3) Sleep(20);
    }
    EXPECT_EQ(code, kQvCacheNoView);
    // The failed open gave the maintenance mutex back: another thread (a writer, in real life
    // another process) obtains it at once.
    DWORD taken = WAIT_FAILED;
    std::thread other([&taken] {
      HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "QvSTC6.MTX");
      if (!m) return;
      taken = WaitForSingleObject(m, 0);
      if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) ReleaseMutex(m);
      CloseHandle(m);
    });
    other.join();
    EXPECT_EQ(taken, DWORD(WAIT_OBJECT_0));
  }
  Writer good;
  ASSERT_TRUE(good.Start("--cache 5 --ring 2 --source " + dir.File("source.qv1") + " --disk " + dir.File("good.qv1")));
  QvWinCacheReader r{};
  int code = 1;
  // Until the feed (another wine process, slow to start on a loaded machine) has made its objects
  // and written its header, the open fails as a reader would see it then; it is tried again.
  for (int i = 0; i < 1500 && code != 0; ++i) {
    code = QvWinCacheOpenForRun(&r, 5);
    if (code) Sleep(20);
  }
  ASSERT_EQ(code, kQvCacheOpened);
  EXPECT_EQ(r.slot, 0u);

  PSID everyone = nullptr;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  // Everyone's rights in an object's access list, and the number of entries.
  auto everyoneMask = [&](HANDLE h, DWORD* entries) -> DWORD {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
      return 0xFFFFFFFFu;
    }
    DWORD mask = 0;
    *entries = dacl ? dacl->AceCount : 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
          EqualSid(&ace->SidStart, everyone)) {
        mask |= ace->Mask;
      }
    }
    LocalFree(sd);
    return mask;
  };
  DWORD entries = 0;
  EXPECT_EQ(everyoneMask(r.ownEvent, &entries), DWORD(SYNCHRONIZE | EVENT_MODIFY_STATE));
  EXPECT_GE(entries, 1u);  // (wine gives an unnamed creator no default entries to keep)
  DWORD processEntries = 0;
  EXPECT_EQ(everyoneMask(GetCurrentProcess(), &processEntries) & ~DWORD(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION), 0u);
  EXPECT_NE(everyoneMask(GetCurrentProcess(), &processEntries) & SYNCHRONIZE, 0u);
  EXPECT_GE(processEntries, 2u);  // merged, not replaced
  // Once per process: a second open adds nothing.
  QvWinCacheReader second{};
  ASSERT_EQ(QvWinCacheOpenForRun(&second, 5), kQvCacheOpened);
  EXPECT_EQ(second.slot, 1u);
  DWORD again = 0;
  everyoneMask(GetCurrentProcess(), &again);
  EXPECT_EQ(again, processEntries);
  QvWinCacheClose(&second);
  FreeSid(everyone);

  // Every other slot's own event taken: no slot for another reader.
  std::vector<HANDLE> taken;
  for (char c = 'B'; c <= 'Z'; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "QvSTC5k%c", c);
    taken.push_back(CreateEventA(nullptr, FALSE, FALSE, name));
  }
  QvWinCacheReader third{};
  EXPECT_EQ(QvWinCacheOpenForRun(&third, 5), kQvCacheNoSlot);
  for (HANDLE h : taken) CloseHandle(h);
  QvWinCacheClose(&r);
  // Closing gave the slot back: the next reader takes slot A again.
  ASSERT_EQ(QvWinCacheOpenForRun(&third, 5), kQvCacheOpened);
  EXPECT_EQ(third.slot, 0u);
  QvWinCacheClose(&third);
}
