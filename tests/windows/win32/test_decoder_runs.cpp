// Runs of the decoder core inside YarmicAPI64.dll, under wine, on a tape the Linux tree's tape
// writer made (QV_TEST_TAPE, a Windows path; tests/windows/digest/with-host-tape.sh sets it): the
// layer's exports from inside a run and from other threads, a hardware fault in the user's
// callback (the run stops when the callback says so, else the fault reaches the caller), a stack
// overflow in the callback ending the run with -3, and eight runs at once on their own arenas
// giving the same messages as one.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "YarmicAPI_Wrapper.h"

namespace {

const char kDll[] = "YarmicAPI64.dll";
YarmicClass* g_api = nullptr;
std::string g_tape;

volatile int* volatile g_null = nullptr;
__attribute__((noinline)) int Deep(int n) {
  volatile char pad[4096];
  pad[0] = char(n);
  pad[4095] = char(n);
  return n > 1000000000 ? 0 : Deep(n + 1) + pad[0] + pad[4095];
}

// ---------------------------------------------------------------------------------------------
// The layer's exports from inside a run

std::string Text(const char* s) { return s ? s : "(null)"; }

struct Seen {
  int messages = 0;
  int tapeNameLength = -100;
  std::string tapeName;
  int shortName = -100;
  char shortBuffer[4] = {'x', 'x', 'x', 'x'};
  int zeroName = -100;
  std::string ownText, otherThreadText;
  int signalOwn = -100, signalStranger = -100;
  void* instance = nullptr;
  void* module = nullptr;
  int32_t dllVersion = 0;
};
Seen* g_seen = nullptr;

int QV_STDCALL Inspect(const YarmicSystem* s, const YarmicMessage* m) {
  Seen& seen = *g_seen;
  if (m->MessageType != QvMSG_EXGQUOTE || seen.messages++ != 0) return 0;
  char name[MAX_PATH + 2];
  seen.tapeNameLength = g_api->GetTapeName(name, sizeof name);
  seen.tapeName.assign(name, seen.tapeNameLength > 0 ? size_t(seen.tapeNameLength) : 0);
  seen.shortName = g_api->GetTapeName(seen.shortBuffer, 1);
  seen.zeroName = g_api->GetTapeName(seen.shortBuffer + 1, 0);
  seen.ownText = Text(g_api->GetDefinedString(QvST_SYMBOLCHANGETYPE, 0));
  // Another thread without a run reads the first listed run: this one.
  std::thread([&seen, m] { seen.otherThreadText = Text(g_api->GetDefinedString(QvST_SYMBOLCHANGETYPE, 0)); }).join();
  YarmicSystem stranger{};
  stranger.ThreadInstance = &stranger;
  seen.signalStranger = g_api->SignalWaitEvent(&stranger, true);
  seen.signalOwn = g_api->SignalWaitEvent(s, false);  // listed, not waiting
  seen.instance = s->ThreadInstance;
  seen.module = s->Module;
  seen.dllVersion = s->DLLVersion;
  return 0;
}

TEST(DecoderRuns, LayerExportsFromInsideARunAndFromOtherThreads) {
  Seen seen;
  g_seen = &seen;
  ASSERT_EQ(g_api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &Inspect), 0);
  ASSERT_GT(seen.messages, 0);
  EXPECT_EQ(seen.tapeNameLength, int(g_tape.size()));
  EXPECT_EQ(seen.tapeName, g_tape);
  EXPECT_EQ(seen.shortName, 0) << "a buffer of one byte gets the terminator only";
  EXPECT_EQ(seen.shortBuffer[0], '\0');
  EXPECT_EQ(seen.zeroName, 0);
  EXPECT_EQ(seen.shortBuffer[1], 'x') << "n = 0 writes nothing";
  EXPECT_FALSE(seen.ownText.empty());
  EXPECT_NE(seen.ownText, "(null)");
  EXPECT_EQ(seen.otherThreadText, seen.ownText);
  EXPECT_EQ(seen.signalStranger, -1);
  EXPECT_EQ(seen.signalOwn, 0);
  EXPECT_NE(seen.instance, nullptr);
  EXPECT_EQ(seen.module, static_cast<void*>(GetModuleHandleA(kDll))) << "the run names the DLL's module";
  EXPECT_EQ(seen.dllVersion, 0x03000077);
  // The run is gone: no listed run, no session on this thread.
  EXPECT_STREQ(g_api->GetDefinedString(QvST_SYMBOLCHANGETYPE, 0), "");
  char name[8];
  EXPECT_EQ(g_api->GetTapeName(name, sizeof name), -1);
}

// ---------------------------------------------------------------------------------------------
// Where the run's arena is placed

uintptr_t g_systemAt = 0;
int QV_STDCALL NoteSystem(const YarmicSystem* s, const YarmicMessage*) {
  g_systemAt = reinterpret_cast<uintptr_t>(s);
  return 1;  // stop at the first callback
}

constexpr uintptr_t kArenaFirst = 0x10400000u, kArenaStep = 0x60000u, kArenaBytes = uintptr_t(1) << 30;

// Reserves (without committing) `bytes` at `at`; null when the place is taken.
void* Hold(uintptr_t at, size_t bytes) {
  return VirtualAlloc(reinterpret_cast<void*>(at), bytes, MEM_RESERVE, PAGE_NOACCESS);
}

// A free place for a whole arena (found by reserving one and giving it back).
uintptr_t FreePlace() {
  void* p = VirtualAlloc(nullptr, kArenaBytes + 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  if (!p) return 0;
  VirtualFree(p, 0, MEM_RELEASE);
  return (reinterpret_cast<uintptr_t>(p) + 0xFFFF) & ~uintptr_t(0xFFFF);
}

TEST(DecoderRuns, ArenaIsSearchedFromItsFirstAddressInSteps) {
  // With the first place taken the run's arena lies at a later step of the search.
  void* taken = Hold(kArenaFirst, kArenaStep);
  if (!taken) GTEST_SKIP() << "the first place of the search is not free in this process";
  g_systemAt = 0;
  EXPECT_EQ(g_api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &NoteSystem), 1);
  VirtualFree(taken, 0, MEM_RELEASE);
  ASSERT_NE(g_systemAt, 0u);
  EXPECT_GE(g_systemAt, kArenaFirst + kArenaStep);
  EXPECT_LT(g_systemAt, uintptr_t(0x7FFFFFFFFFFF));
}

TEST(DecoderRuns, CallersAddressWithTheMemoryAddressFlag) {
  const uintptr_t place = FreePlace();
  ASSERT_NE(place, 0u);
  g_systemAt = 0;
  EXPECT_EQ(g_api->ProcessTape(g_tape.c_str(), reinterpret_cast<const char*>(place + 0x1234), QvCF_MEMORY_ADDRESS, 0,
                               &NoteSystem),
            1);
  EXPECT_GE(g_systemAt, place) << "the arena starts at the address rounded down to 64 KiB";
  EXPECT_LT(g_systemAt, place + kArenaBytes);

  // The same address taken: no arena, -15, and nothing listed or left behind.
  void* taken = Hold(place, 0x10000);
  ASSERT_NE(taken, nullptr);
  g_systemAt = 0;
  EXPECT_EQ(g_api->ProcessTape(g_tape.c_str(), reinterpret_cast<const char*>(place), QvCF_MEMORY_ADDRESS, 0,
                               &NoteSystem),
            QvAPIERR_NSODALLOC_ERROR);
  EXPECT_EQ(g_systemAt, 0u) << "no run started";
  VirtualFree(taken, 0, MEM_RELEASE);
  // The flag with no address: the system chooses the place.
  g_systemAt = 0;
  EXPECT_EQ(g_api->ProcessTape(g_tape.c_str(), nullptr, QvCF_MEMORY_ADDRESS, 0, &NoteSystem), 1);
  EXPECT_NE(g_systemAt, 0u);
  // The thread is free for the next run.
  EXPECT_EQ(g_api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &NoteSystem), 1);
}

// ---------------------------------------------------------------------------------------------
// Faults in the user's callback

struct FaultRun {
  int errorStatus = 0;
  uint32_t errorCode = 0;
  int afterError = 0;
  bool faulted = false;
};
FaultRun* g_fault = nullptr;

int QV_STDCALL FaultThenStop(const YarmicSystem* s, const YarmicMessage* m) {
  FaultRun& f = *g_fault;
  if (m->MessageType == QvMSG_STATUS && s->Status == QvCORESTATUS_ERROR) {
    ++f.errorStatus;
    f.errorCode = uint32_t(s->StatusData);
    return 1;  // stop
  }
  if (f.errorStatus) ++f.afterError;
  if (m->MessageType == QvMSG_TRADE && !f.faulted) {
    f.faulted = true;
    *g_null = 1;
  }
  return 0;
}

int QV_STDCALL OverflowOnce(const YarmicSystem*, const YarmicMessage* m) {
  FaultRun& f = *g_fault;
  if (m->MessageType == QvMSG_TRADE && !f.faulted) {
    f.faulted = true;
    (void)Deep(0);
  }
  return 0;
}

TEST(DecoderRuns, FaultInTheCallbackStopsTheRunWhenTheCallbackSaysSo) {
  FaultRun f;
  g_fault = &f;
  EXPECT_EQ(g_api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &FaultThenStop), 1);
  EXPECT_EQ(f.errorStatus, 1);
  EXPECT_EQ(f.errorCode, 0xC0000005u);
  EXPECT_EQ(f.afterError, 0);
  // The thread runs the next tape as if nothing had happened.
  Seen seen;
  g_seen = &seen;
  EXPECT_EQ(g_api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &Inspect), 0);
}

TEST(DecoderRuns, StackOverflowInTheCallbackEndsTheRunWithMinus3) {
  // On a thread of its own, twice: the guard page must be back for the second overflow.
  int results[2] = {0, 0};
  std::thread([&results] {
    for (int& r : results) {
      FaultRun f;
      g_fault = &f;
      r = g_api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &OverflowOnce);
    }
  }).join();
  EXPECT_EQ(results[0], -3);
  EXPECT_EQ(results[1], -3);
}

int QV_STDCALL FaultAndGoOn(const YarmicSystem*, const YarmicMessage* m) {
  if (m->MessageType == QvMSG_TRADE) *g_null = 1;
  return 0;
}

DWORD RunChild(const char* name) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" --child=" + name;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFFFFFFu;
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0xFFFFFFFEu;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(DecoderRuns, FaultTheCallbackLetsGoOnReachesTheCaller) { EXPECT_EQ(RunChild("fault-and-go-on"), 0xC0000005u); }

// ---------------------------------------------------------------------------------------------
// Eight runs at once

struct Digest {
  uint64_t h = 1469598103934665603ull;
  uint64_t n = 0;
  void Add(const void* p, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
      h ^= static_cast<const unsigned char*>(p)[i];
      h *= 1099511628211ull;
    }
  }
};
thread_local Digest* t_digest = nullptr;

int QV_STDCALL Fold(const YarmicSystem* s, const YarmicMessage* m) {
  Digest& d = *t_digest;
  ++d.n;
  d.Add(&s->Status, sizeof s->Status);
  d.Add(&s->qvTime.MsOfDay, sizeof s->qvTime.MsOfDay);
  d.Add(&m->MessageType, sizeof m->MessageType);
  d.Add(m->coreHeader.pqvStringSymbol->String, std::strlen(m->coreHeader.pqvStringSymbol->String));
  if (m->MessageType == QvMSG_TRADE) d.Add(&m->coreData.Trade, sizeof m->coreData.Trade);
  if (m->MessageType == QvMSG_EXGQUOTE) d.Add(&m->coreData.ExgQuote, sizeof m->coreData.ExgQuote);
  return 0;
}

Digest RunFolded() {
  Digest d;
  t_digest = &d;
  const int rc = g_api->ProcessTape(g_tape.c_str(), nullptr, 0, 0, &Fold);
  t_digest = nullptr;
  if (rc != 0) d.n = 0;
  return d;
}

TEST(DecoderRuns, EightRunsAtOnceGiveTheSameMessagesAsOne) {
  const Digest one = RunFolded();
  ASSERT_GT(one.n, 100u);
  std::vector<Digest> got(8);
  std::vector<std::thread> threads;
  for (Digest& d : got) threads.emplace_back([&d] { d = RunFolded(); });
  for (auto& t : threads) t.join();
  for (const Digest& d : got) {
    EXPECT_EQ(d.n, one.n);
    EXPECT_EQ(d.h, one.h);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tape = std::getenv("QV_TEST_TAPE");
  if (!tape || !*tape) {
    std::fprintf(stderr, "QV_TEST_TAPE names no tape\n");
    return 2;
  }
  g_tape = tape;
  YarmicClass api;
  if (api.LoadYarmic(kDll) == 0) {
    std::fprintf(stderr, "cannot load %s\n", kDll);
    return 2;
  }
  g_api = &api;
  if (argc > 1 && std::strcmp(argv[1], "--child=fault-and-go-on") == 0) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    api.ProcessTape(g_tape.c_str(), nullptr, 0, 0, &FaultAndGoOn);
    return 100;  // never reached: the access violation ends the process
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
