// A stand-in YarmicAPI64.dll for the time-and-sales program's run-control tests under wine. Each
// sYarmicProcessTape call plays a live run that waits for a feed: it reports INITIALIZING (so the
// program holds a copy of the run's system record), then acts on the program's window as the
// environment variable TASFAKE_ACTIONS says for this run, and waits on the run's wait event until
// sYarmicSignalWaitEvent sets it; then it reports a running status and ends with the callback's
// answer. A run whose action is "end" ends at once, as a tape that is done.
//
// TASFAKE_ACTIONS: actions of the 1st, 2nd, ... run separated by ',':
//   close     post WM_CLOSE to the program's window (shut down during a run)
//   stop-run  press Run twice: a stop, then a new start while the stop is under way
//   end       no wait: the run completes
// TASFAKE_LOG: a file that gets one line per event ("start N active=A", "woken N", "end N rc=R",
// "wait timed out N"). A wait gives up after 60 s so that a program that never wakes the run
// cannot hang the test.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "YarmicAPI.h"

namespace {

CRITICAL_SECTION g_lock;
LONG g_active = 0;
LONG g_runs = 0;

struct RunSlot {
  HANDLE event = nullptr;
  void* token = nullptr;
};
RunSlot g_slots[8];

void Log(const char* fmt, int a, int b = 0) {
  char path[MAX_PATH] = {};
  if (GetEnvironmentVariableA("TASFAKE_LOG", path, sizeof path) == 0) return;
  char line[128];
  std::snprintf(line, sizeof line, fmt, a, b);
  EnterCriticalSection(&g_lock);
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD w = 0;
    WriteFile(h, line, DWORD(std::strlen(line)), &w, nullptr);
    WriteFile(h, "\r\n", 2, &w, nullptr);
    CloseHandle(h);
  }
  LeaveCriticalSection(&g_lock);
}

std::string ActionOf(int run) {
  char buf[512] = {};
  GetEnvironmentVariableA("TASFAKE_ACTIONS", buf, sizeof buf);
  std::string all = buf;
  for (int i = 1; i < run; ++i) {
    const size_t c = all.find(',');
    if (c == std::string::npos) return "end";
    all = all.substr(c + 1);
  }
  return all.substr(0, all.find(','));
}

BOOL CALLBACK FindOwnWindow(HWND w, LPARAM param) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  char title[64] = {};
  GetWindowTextA(w, title, sizeof title);
  if (pid == GetCurrentProcessId() && std::strncmp(title, "Yarmic Time & Sales", 19) == 0) {
    *reinterpret_cast<HWND*>(param) = w;
    return FALSE;
  }
  return TRUE;
}

HWND ProgramWindow() {
  HWND w = nullptr;
  EnumWindows(FindOwnWindow, LPARAM(&w));
  return w;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&g_lock);
  return TRUE;
}

extern "C" {

unsigned int QV_STDCALL sYarmicAPIVersion(void) { return 0x03000077u; }

int QV_STDCALL sYarmicProcessTape(const char*, const char*, unsigned int, int, YarmicCallback cb) {
  const int run = int(InterlockedIncrement(&g_runs));
  const int active = int(InterlockedIncrement(&g_active));
  Log("start %d active=%d", run, active);
  RunSlot& slot = g_slots[(run - 1) % 8];
  YarmicSystem sys{};
  YarmicMessage msg{};
  msg.MessageType = QvMSG_STATUS;
  sys.ThreadInstance = &slot;
  slot.token = &slot;
  slot.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  sys.Status = QvCORESTATUS_INITIALIZING;
  sys.StatusDisplay = "INITIALIZING,0,0";
  int rc = cb(&sys, &msg);
  const std::string action = ActionOf(run);
  if (rc == 0 && action != "end") {
    HWND w = nullptr;
    for (int i = 0; i < 100 && w == nullptr; ++i) {
      w = ProgramWindow();
      if (w == nullptr) Sleep(50);
    }
    if (action == "close") {
      PostMessageA(w, WM_CLOSE, 0, 0);
    } else if (action == "stop-run") {
      PostMessageA(w, WM_COMMAND, 100, 0);
      PostMessageA(w, WM_COMMAND, 100, 0);
      Sleep(1500);  // the window's timer ticks while this worker is still inside
    }
    if (WaitForSingleObject(slot.event, 60000) == WAIT_OBJECT_0)
      Log("woken %d", run);
    else
      Log("wait timed out %d", run);
    sys.Status = QvCORESTATUS_RUNNING;
    sys.StatusDisplay = "RUNNING,0,0";
    rc = cb(&sys, &msg);
  }
  EnterCriticalSection(&g_lock);
  slot.token = nullptr;
  CloseHandle(slot.event);
  slot.event = nullptr;
  LeaveCriticalSection(&g_lock);
  InterlockedDecrement(&g_active);
  Log("end %d rc=%d", run, rc);
  return rc;
}

int QV_STDCALL sYarmicSignalWaitEvent(const YarmicSystem* s, bool) {
  if (s == nullptr) return -1;
  int found = -1;
  EnterCriticalSection(&g_lock);
  for (RunSlot& slot : g_slots)
    if (slot.token != nullptr && slot.token == s->ThreadInstance) {
      SetEvent(slot.event);
      found = 0;
    }
  LeaveCriticalSection(&g_lock);
  return found;
}

int QV_STDCALL sYarmicListTapes(unsigned int, YarmicCallbackTapeList, void*) { return 0; }
int QV_STDCALL sYarmicListAPIDLLs(unsigned int, YarmicCallbackAPIList, void*) { return 0; }
int QV_STDCALL sYarmicSpinSymbols(unsigned short, unsigned int, unsigned int, YarmicCallback, int) { return 0; }
int QV_STDCALL sYarmicSaveState(const char*, unsigned int) { return -1; }
int QV_STDCALL sYarmicGetStateData(char*, int, int, int, int, QvString*) { return -1; }
int QV_STDCALL sYarmicStateGetLastTrade(YarmicStateTrade*, QvString*) { return -1; }
int QV_STDCALL sYarmicStateGetExgQuotes(YarmicStateExgQuotes*, QvString*) { return -1; }
int QV_STDCALL sYarmicStateGetMMQuotes(unsigned short, YarmicStateMMQuotes*, QvString*) { return -1; }
double QV_STDCALL sYarmicPriceToDouble(int, unsigned char) { return 0.0; }
int QV_STDCALL sYarmicPriceFormat(char* b, int, unsigned char, int, bool) {
  if (b != nullptr) b[0] = '\0';
  return 0;
}
int QV_STDCALL sYarmicPriceConvert(int p, unsigned char, unsigned char) { return p; }
void QV_STDCALL sYarmicDateFromNDays(QvDate*) {}
void QV_STDCALL sYarmicDateFromYMD(QvDate*) {}
const char* QV_STDCALL sYarmicGetDefinedString(int, int) { return ""; }
int QV_STDCALL sYarmicGetTapeName(char*, int) { return -1; }
YarmicCallback QV_STDCALL sYarmicSetCallback(YarmicCallback) { return nullptr; }
int QV_STDCALL sYarmicGetSymbolAtom32(void) { return -1; }

}  // extern "C"
