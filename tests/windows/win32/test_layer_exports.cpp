// The exports the Windows layer answers itself, over a scripted core (this file provides what
// QvWinCoreLink.h asks of the core): defined strings from the own run or another thread's first
// listed run, the list lock released on every path including a fault inside the lookup, the tape
// name of file and live runs, and the wait-event signal of listed runs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "YarmicAPI.h"
#include "decoder/windows/QvWinCoreLink.h"
#include "decoder/windows/win32/QvWinLayer.h"

extern "C" {
// The layer's exports, declared here so the tests call them directly rather than through a loaded
// library.
const char* QV_STDCALL sYarmicGetDefinedString(int ixTable, int ixString);
int QV_STDCALL sYarmicGetTapeName(char* szBuffTapename, int nBufferBytes);
int QV_STDCALL sYarmicSignalWaitEvent(const YarmicSystem* pSystem, bool force);
unsigned int QV_STDCALL sYarmicAPIVersion(void);
}

// A session as the scripted core sees it.
struct FakeSession {
  // Node that QvRunRegister links into g_QvWin.runs; Listed registers it and unregisters it on
  // destruction.
  QvRunEntry entry{};
  YarmicSystem system{};
  std::string text;      // its defined strings
  // Stored with std::string so a leading zero byte survives; QvCoreSessionTapeName hands out
  // data(), the whole buffer.
  std::string tapeName;  // as the session keeps it (live: a zero byte, then the path)
  bool faultInLookup = false;
};

namespace {
int g_tablesBuilt = 0;
void (*g_errorHook)(uint32_t, uint32_t) = nullptr;
// Writing through this null pointer raises an access fault inside the lookup, which the layer's
// guard must land.
volatile int* volatile g_null = nullptr;
}  // namespace

// Both counters are checked after main's QvWinProcessAttach, so attach must call each exactly
// once.
void QvCoreBuildTables() { ++g_tablesBuilt; }
void QvCoreSetErrorHook(void (*hook)(uint32_t, uint32_t)) { g_errorHook = hook; }
const char* QvCoreSessionTapeName(void* session) {
  return session ? static_cast<FakeSession*>(session)->tapeName.data() : nullptr;
}
// Ignores the table and string indices: every lookup on a session yields its one text, unless
// faultInLookup makes it fault first.
const char* QvCoreDefinedString(void* session, int, int) {
  auto* s = static_cast<FakeSession*>(session);
  if (s->faultInLookup) *g_null = 1;
  return s->text.c_str();
}

namespace {

// Scoped listing: ThreadInstance points back at the session. The stranger in the signal test
// differs only in pointing at itself and is refused.
struct Listed {
  FakeSession s;
  explicit Listed(const char* text) {
    s.text = text;
    s.system.ThreadInstance = &s;
    EXPECT_TRUE(QvRunRegister(&g_QvWin.runs, &s.entry, &s));
  }
  ~Listed() { QvRunUnregister(&g_QvWin.runs, &s.entry); }
};

// A fresh thread has no thread session, so the lookup must fall back to the listed runs; with none
// listed the result is "".
std::string FromOtherThread(int t, int i) {
  std::string out;
  std::thread([&] { out = sYarmicGetDefinedString(t, i); }).join();
  return out;
}

// Tried from another thread because a critical section is recursive: the owning thread could enter
// it even while it is still held.
bool ListLockFree() {
  bool entered = false;
  std::thread([&] {
    auto* cs = reinterpret_cast<CRITICAL_SECTION*>(g_QvWin.runs.lock.storage);
    entered = TryEnterCriticalSection(cs) != 0;
    if (entered) LeaveCriticalSection(cs);
  }).join();
  return entered;
}

TEST(LayerExports, AttachBuiltTheTablesAndSetTheErrorHook) {
  EXPECT_EQ(g_tablesBuilt, 1);
  EXPECT_EQ(g_errorHook, &QvWinRaiseDecodeError);
  EXPECT_EQ(sYarmicAPIVersion(), 0x03000077u);
}

TEST(LayerExports, DefinedStringFromTheOwnRunOrTheFirstListedRun) {
  // E.g. with first and second listed, another thread gets the first's text; the own session
  // overrides this until it is cleared.
  EXPECT_EQ(FromOtherThread(1, 1), "") << "no run listed";
  Listed first("first run's text");
  Listed second("second run's text");
  EXPECT_EQ(FromOtherThread(1, 1), "first run's text");
  FakeSession own;
  own.text = "own run's text";
  QvWinSetThreadSession(&own);
  EXPECT_STREQ(sYarmicGetDefinedString(1, 1), "own run's text");
  QvWinSetThreadSession(nullptr);
  EXPECT_STREQ(sYarmicGetDefinedString(1, 1), "first run's text");
  EXPECT_TRUE(ListLockFree());
}

// After the fault, the text is empty, the lock is free and the guard stack is back to empty, both
// for the listed and the own-session path.
TEST(LayerExports, FaultInsideTheLookupGivesTheEmptyTextAndReleasesTheLock) {
  Listed broken("never read");
  broken.s.faultInLookup = true;
  EXPECT_EQ(FromOtherThread(2, 3), "");
  EXPECT_TRUE(ListLockFree()) << "the lock taken inside the guard was released after the landing";
  EXPECT_EQ(QvWinGuardTop(), nullptr);
  FakeSession own;
  own.faultInLookup = true;
  QvWinSetThreadSession(&own);
  EXPECT_STREQ(sYarmicGetDefinedString(0, 0), "");
  QvWinSetThreadSession(nullptr);
  EXPECT_TRUE(ListLockFree());
}

TEST(LayerExports, TapeName) {
  char buf[64];
  EXPECT_EQ(sYarmicGetTapeName(buf, sizeof(buf)), -1) << "no run on this thread";
  FakeSession own;
  QvWinSetThreadSession(&own);
  own.tapeName = "C:\\YarmicData\\20240102.A.qv2";
  // The length counts the leading zero byte of a live name, so 0 plus the path length; a zero-byte
  // buffer returns 0 and leaves it untouched.
  EXPECT_EQ(sYarmicGetTapeName(buf, sizeof(buf)), int(own.tapeName.size()));
  EXPECT_STREQ(buf, own.tapeName.c_str());
  own.tapeName = std::string(1, '\0') + "Q:\\Cache\\20240102.qv2";
  EXPECT_EQ(sYarmicGetTapeName(buf, sizeof(buf)), int(own.tapeName.size()));
  EXPECT_EQ(buf[0], '\0');
  EXPECT_STREQ(buf + 1, "Q:\\Cache\\20240102.qv2");
  buf[0] = 'x';
  EXPECT_EQ(sYarmicGetTapeName(buf, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  QvWinSetThreadSession(nullptr);
}

TEST(LayerExports, SignalWaitEventReachesListedRunsFromAnyThread) {
  Listed run("text");
  YarmicSystem stranger{};
  stranger.ThreadInstance = &stranger;
  EXPECT_EQ(sYarmicSignalWaitEvent(nullptr, true), -1);
  EXPECT_EQ(sYarmicSignalWaitEvent(&stranger, true), -1);
  // Returns 0 while nobody waits; the thread below retries until it gets 1, which can only happen
  // once QvRunWait is waiting (bounded at 20 s).
  EXPECT_EQ(sYarmicSignalWaitEvent(&run.s.system, false), 0);
  std::atomic<int> answer{-2};
  std::thread window([&] {
    while (answer == -2) {
      const int r = sYarmicSignalWaitEvent(&run.s.system, false);
      if (r == 1)
        answer = 1;
      else
        Sleep(1);
    }
  });
  EXPECT_TRUE(QvRunWait(&run.s.entry, 20000));
  window.join();
  EXPECT_EQ(answer, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Attach runs before any test, so the attach test sees its effects; 98 marks a failed attach,
  // and detach follows all tests.
  if (!QvWinProcessAttach(GetModuleHandleA(nullptr))) return 98;
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  QvWinProcessDetach();
  return rc;
}
