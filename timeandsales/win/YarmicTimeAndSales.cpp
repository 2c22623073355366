// YarmicTimeAndSales: the time-and-sales report program for Windows. Its whole interface is one
// modeless dialog; the run control, the settings and the report live in the time-and-sales core
// (TasRun.h), which this file connects to the dialog, the 500 ms timer, the menus and the file
// dialogs.
//
// Command line: up to five values separated by blanks: tape, symbols, start, stop, output. They
// replace those fields of the loaded configuration for this session only. A configuration with
// "Auto Start" and "Auto Close" set makes a run without a user: the program ends by itself, with
// exit code 0 after a complete run, 1 after a failed one (also when no decoder library loads) and
// 4 after a run through a damaged tape (its status line reads "Complete, N tape errors"). A
// program closed during a run (its run stopped, "Stopped") ends with exit code 2, as qv_tas does
// after a stop: the exit code is the core's (TasApp::exitCode) for every front end.
// What the core refuses or ignores (a command line or configuration it cannot take, a run it does
// not start) is shown in a message box; after bad arguments the exit code is 3. Under "Auto Close"
// nobody is at the window: the program never waits for a person. The notices go to its standard
// error (when it has one, as a scheduled job's redirected output) instead of a box, and a run
// that cannot start ends the program as a failed run does: exit 1 (3 after bad arguments), also
// when its output file cannot be created. So does the reason a run failed (its output could not
// be written, as on a full disk: the report keeps its whole lines; the decoder refused the tape).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TasResource.h"
#include "TasRun.h"
#include "TasSettings.h"
#include "TasWin32.h"

namespace {

constexpr UINT_PTR kTimerId = 1;
constexpr int kRunButton = 100, kSaveConfig = 1007, kViewOutputButton = 1009, kBrowse = 1108, kImport = 1118;
constexpr int kLoadConfig = 40001, kCloseCommand = 8, kConfigNameEdit = 2000;
constexpr int kFirstRunControl = 1101, kLastRunControl = 2500;
// How long a shut-down waits for the worker, pumping messages, before it gives up on it.
constexpr int kShutdownWaitMs = 15000;
// The caption of the boxes that show the core's notices.
constexpr const char* kNoticeCaption = "YarmicTimeAndSales";

const char* const kLibraries[] = {
    "YarmicAPI64.dll",
    "C:\\Documents and Settings\\All Users\\Application Data\\Velto\\YarmicAPI64.dll",
    "C:\\Program Files\\Velto\\YarmicAPI\\YarmicAPI64.dll",
    "C:\\Program Files (x86)\\Velto\\YarmicAPI\\YarmicAPI64.dll",
};

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct Program {
  HINSTANCE instance = nullptr;
  std::string commandLine;
  std::string work;
  YarmicClass api;
  tas::Win32FileOps files;
  tas::RegistryStore store;
  tas::Win32Starter starter;
  tas::HwndDialog dialog;
  tas::TasApp* app = nullptr;
  HWND tooltip = nullptr;
  std::string shownTitle;
  bool controlsEnabled = true;
  bool shuttingDown = false;
  bool inNoticeBox = false;  // the timer waits while a notice box is up
  // Set when a worker outlived the shut-down wait: the library stays loaded until the process ends.
  bool workerLeft = false;
  int exitCode = 0;
};

Program* g = nullptr;

// Keeps the window's messages moving while the window thread waits for the worker.
void PumpMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(int(msg.wParam));
      return;
    }
    if (g->dialog.handle() == nullptr || !IsDialogMessageA(g->dialog.handle(), &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

void SetRunControlsEnabled(HWND dlg, bool on) {
  if (g->controlsEnabled == on) return;
  g->controlsEnabled = on;
  for (int id = kFirstRunControl; id <= kLastRunControl; ++id)
    if (HWND w = GetDlgItem(dlg, id)) EnableWindow(w, on);
  // Sub-options of unchecked record kinds stay off.
  if (on)
    for (int box : tas::ctl::kKindBoxes) tas::showSubOptions(g->dialog, box);
}

void ShutDown(HWND dlg) {
  if (g->shuttingDown) return;
  g->shuttingDown = true;
  SetDlgItemTextA(dlg, 1001, "Shut-down");
  if (!g->app->shutdown(kShutdownWaitMs, PumpMessages)) g->workerLeft = true;
  g->exitCode = g->workerLeft ? 1 : g->app->exitCode();
  DestroyWindow(dlg);
}

// The title names the configuration and whether its last load or save failed (a run saves it).
void RefreshTitle(HWND dlg) {
  const std::string t = g->app->title();
  if (t == g->shownTitle) return;
  g->shownTitle = t;
  SetWindowTextA(dlg, t.c_str());
}

// A notice as a sentence: a capital first letter and a full stop.
std::string Sentence(std::string line) {
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = char(line[0] - 'a' + 'A');
  if (!line.empty() && line.back() != '.') line += '.';
  return line;
}

// Writes a line to the program's standard error, when it has one.
void WriteStandardError(const std::string& line) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const std::string text = std::string(kNoticeCaption) + ": " + line + "\r\n";
  DWORD wrote = 0;
  WriteFile(h, text.data(), DWORD(text.size()), &wrote, nullptr);
}

// Shows the core's notices in one message box (errors with the error icon). Under Auto Close
// the notices of start-up and of a start (`command` false) go to standard error instead: the
// session may end at once and nobody may be there to answer a box. Those of a command the user
// just gave (Save Config, Load Config) are always shown.
void ShowNotices(HWND dlg, bool command = false) {
  if (g->inNoticeBox) return;
  const std::vector<tas::Notice> notices = g->app->takeNotices();
  if (notices.empty()) return;
  const bool unattended = !command && g->app->settings().autoClose != 0;
  std::string text;
  bool error = false, warning = false;
  for (const tas::Notice& n : notices) {
    const std::string line = Sentence(n.text);
    if (unattended) {
      WriteStandardError(line);
      continue;
    }
    warning = warning || !n.info;
    text += (text.empty() ? "" : "\n") + line;
    error = error || n.error;
  }
  if (text.empty()) return;
  g->inNoticeBox = true;
  MessageBoxA(dlg, text.c_str(), kNoticeCaption,
              MB_OK | (error ? MB_ICONERROR : warning ? MB_ICONWARNING : MB_ICONINFORMATION));
  g->inNoticeBox = false;
}

// Shows a timer step's outcome: the run button, the controls and the status texts.
void ShowView(HWND dlg, const tas::TimerView& v) {
  RefreshTitle(dlg);
  SetRunControlsEnabled(dlg, !v.running);
  SetDlgItemTextA(dlg, kRunButton, v.running ? "Stop" : "Run");
  if (v.viewOutput) {
    HWND b = GetDlgItem(dlg, kViewOutputButton);
    ShowWindow(b, SW_SHOW);
    EnableWindow(b, TRUE);
  }
  SetDlgItemTextA(dlg, 1001, v.status.c_str());
  SetDlgItemTextA(dlg, 1002, v.number.c_str());
  SetDlgItemTextA(dlg, 1003, v.date.c_str());
  SetDlgItemTextA(dlg, 1004, v.time.c_str());
  SetDlgItemTextA(dlg, 1005, v.bytes.c_str());
  SetDlgItemTextA(dlg, 1006, v.lines.c_str());
}

void OnTimer(HWND dlg) {
  if (g->shuttingDown || g->inNoticeBox) return;
  // Notices from start-up or from a command come before the next step (a start may follow).
  ShowNotices(dlg);
  if (g->shuttingDown) return;
  const tas::TimerView v = g->app->onTimer();
  // The window shows the step's outcome (a start that was not made: its status line) and then
  // tells why at once.
  if (!v.shutDown) ShowView(dlg, v);
  ShowNotices(dlg);
  if (g->shuttingDown) return;
  if (v.shutDown) ShutDown(dlg);
}

bool AskOpenFile(HWND owner, const char* filter, const char* title, const std::string& folder, std::string& chosen,
                 bool mustExist) {
  char path[MAX_PATH] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.lpstrTitle = title;
  ofn.lpstrInitialDir = folder.c_str();
  ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | (mustExist ? OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST : 0);
  if (!GetOpenFileNameA(&ofn)) return false;
  chosen = path;
  return true;
}

struct TapeList {
  std::vector<YarmicTapeFile> tapes;
};

int QV_STDCALL CollectTape(void* param, const YarmicTapeFile* t) {
  auto* l = static_cast<TapeList*>(param);
  if (t == nullptr) return 0;
  if (l->tapes.size() >= 1024) return 1;
  YarmicTapeFile copy = *t;
  copy.PathnameStrZ[sizeof copy.PathnameStrZ - 1] = '\0';
  copy.PermSet[sizeof copy.PermSet - 1] = '\0';
  l->tapes.push_back(copy);
  return 0;
}

void TapeMenu(HWND dlg) {
  TapeList list;
  g->api.ListTapes(0, &CollectTape, &list);
  std::sort(list.tapes.begin(), list.tapes.end(), [](const YarmicTapeFile& a, const YarmicTapeFile& b) {
    if (a.TapeDate.NDays != b.TapeDate.NDays) return a.TapeDate.NDays > b.TapeDate.NDays;
    return std::strcmp(a.PermSet, b.PermSet) < 0;
  });
  const std::string current = g->dialog.text(tas::ctl::kTape);
  const bool live = current.empty() || current == "<Realtime>";
  HMENU menu = CreatePopupMenu();
  AppendMenuA(menu, MF_STRING, 1, "Browse..");
  AppendMenuA(menu, MF_STRING | (live ? MF_CHECKED : 0), 2, "<Realtime>");
  const size_t shown = std::min<size_t>(list.tapes.size(), 32);
  for (size_t i = 0; i < shown; ++i) {
    const YarmicTapeFile& t = list.tapes[i];
    // Day 1 (1 January 1883) was a Monday.
    const char* weekday = kWeekdays[t.TapeDate.NDays == 0 ? 0 : t.TapeDate.NDays % 7];
    const char drive = t.PathnameStrZ[0] != '\0' && t.PathnameStrZ[1] == ':' ? t.PathnameStrZ[0] : '?';
    char item[128];
    std::snprintf(item, sizeof item, "%02d/%02d/%4d %s (%s) [%c:]", int(t.TapeDate.Month), int(t.TapeDate.Day),
                  int(t.TapeDate.Year), weekday, t.PermSet, drive);
    const bool mark = !live && lstrcmpiA(current.c_str(), t.PathnameStrZ) == 0;
    AppendMenuA(menu, MF_STRING | (mark ? MF_CHECKED : 0), UINT_PTR(10 + i), item);
  }
  POINT pt;
  GetCursorPos(&pt);
  const int pick = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_LEFTALIGN, pt.x, pt.y, 0, dlg, nullptr);
  DestroyMenu(menu);
  if (pick == 1) {
    std::string chosen;
    if (AskOpenFile(dlg, "Yarmic Tapes\0*.qv?\0", "Select Yarmic Tape to process", "C:\\YarmicData", chosen, true))
      g->dialog.setText(tas::ctl::kTape, chosen);
  } else if (pick == 2) {
    g->dialog.setText(tas::ctl::kTape, "<Realtime>");
  } else if (pick >= 10 && size_t(pick - 10) < shown) {
    g->dialog.setText(tas::ctl::kTape, list.tapes[size_t(pick - 10)].PathnameStrZ);
  }
}

INT_PTR CALLBACK ConfigNameProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      SendDlgItemMessageA(dlg, kConfigNameEdit, EM_LIMITTEXT, 259, 0);
      SetDlgItemTextA(dlg, kConfigNameEdit, g->app->config().name().c_str());
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        char name[260] = {};
        GetDlgItemTextA(dlg, kConfigNameEdit, name, sizeof name);
        g->app->saveConfigAs(name);
        EndDialog(dlg, IDOK);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

struct Tip {
  int id;
  const char* text;
};

// Texts of the controls that carry a tooltip of their own (the status texts take theirs from the
// string table; check boxes without one here name their field).
const Tip kTips[] = {
    {100, "Click to Start/Stop Time and Sales output process"},
    {1101,
     "Text file to import, or..\n\neMSFT\t\tOutput the Equity MSFT\neMSFT,eAAPL\tMSFT and AAPL\neAAPL+o\tAAPL and all "
     "options\neAAPL~o\tAAPL only options for underlying\noAAQ\t\tAll AAQ series contracts"},
    {1103, "Blank for current, otherwise filename of Tape to process"},
    {1104, "Enter time to start time and sales output\nhh:mm:ss"},
    {1105, "Enter time to stop time and sales output\nhh:mm:ss"},
    {1106, "Field delimiter.\nChoose '|' for easy viewing\nChoose ',' for loading into Excel"},
    {1008,
     "Enable/Disable the use of Yarmic Tape States.\nTape States take disk space, but save lots of time\nif you need "
     "to repeatedly seek ahead in the tape."},
    {2010,
     "Uses the Exchange's timestamp for start and stop time cutoffs instead of Yarmic time. With Yarmic3 will also "
     "use the MicrosOfDayPTP1 timestamp instead of the MicrosOfDaySRC (SIP) timestamp."},
    {2002, "Close the app after it's run through the current configuration, useful when scripting against the app."},
    {1703, "Comma separated list of category IDs.\nLeave blank for all Categories."},
    {2001, "Start the run as soon as the app starts with this configuration."},
    {40001, "Load a saved configuration file."},
    {1007, "Save the current configuration under a file name."},
    {1009, "Open the output file in the text viewer."},
    {1108, "Choose a tape: a file, the realtime tape or one of the tapes found."},
    {1118, "Import the symbols from a text file."},
    {1102, "The output file the report is written to."},
    {1107, "The text viewer program that opens the output file after a run."},
    {1109, "Decimals of every price: Default keeps each price's own."},
    {1112, "Width of the price columns."},
    {1113, "Width of the size columns."},
};

void AddTip(HWND dlg, int id, const char* text) {
  HWND w = GetDlgItem(dlg, id);
  if (w == nullptr || g->tooltip == nullptr) return;
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = dlg;
  ti.uId = UINT_PTR(w);
  ti.lpszText = const_cast<char*>(text);
  SendMessageA(g->tooltip, TTM_ADDTOOLA, 0, LPARAM(&ti));
}

void CreateTooltips(HWND dlg) {
  g->tooltip =
      CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX | TTS_BALLOON,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dlg, nullptr, g->instance, nullptr);
  if (g->tooltip == nullptr) return;
  SendMessageA(g->tooltip, TTM_SETMAXTIPWIDTH, 0, 500);
  SendMessageA(g->tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
  static char status[7][256];
  const int statusIds[] = {1001, 1002, 1003, 1004, 1005, 1006, 1010};
  for (int i = 0; i < 7; ++i)
    if (LoadStringA(g->instance, UINT(statusIds[i]), status[i], sizeof status[i]) > 0)
      AddTip(dlg, statusIds[i], status[i]);
  for (const Tip& t : kTips) AddTip(dlg, t.id, t.text);
  static std::vector<std::string> boxTips;
  boxTips.clear();
  boxTips.reserve(tas::flagBoxes().size());
  for (const tas::FlagBox& b : tas::flagBoxes()) {
    bool own = false;
    for (const Tip& t : kTips) own = own || t.id == b.control;
    if (own) continue;
    boxTips.push_back(std::string("Report the \"") + b.label + "\" field.");
    AddTip(dlg, b.control, boxTips.back().c_str());
  }
}

void OnCommand(HWND dlg, int id) {
  if (g->shuttingDown) return;
  switch (id) {
    case kRunButton:
      g->app->onRunButton();
      break;
    case 1300:
    case 1400:
    case 1500:
    case 1600:
    case 1700:
      tas::showSubOptions(g->dialog, id);
      break;
    case kSaveConfig:
      DialogBoxParamA(g->instance, MAKEINTRESOURCEA(IDD_CONFIG_NAME), dlg, ConfigNameProc, 0);
      RefreshTitle(dlg);
      ShowNotices(dlg, true);
      break;
    case kLoadConfig: {
      std::string chosen;
      if (AskOpenFile(dlg, "Config Files\0*.tas\0", "Select Configuration file", g->work, chosen, true)) {
        g->app->loadConfig(chosen);
        RefreshTitle(dlg);
        ShowNotices(dlg, true);
      }
      break;
    }
    case tas::ctl::kUseStates:
      g->app->settings().useStates = g->dialog.checked(id) ? 1 : 0;
      break;
    case tas::ctl::kAutoStart:
      g->app->settings().autoStart = g->dialog.checked(id) ? 1 : 0;
      break;
    case tas::ctl::kAutoClose:
      g->app->settings().autoClose = g->dialog.checked(id) ? 1 : 0;
      break;
    case tas::ctl::kExchangeTime:
      g->app->settings().exchangeTime = g->dialog.checked(id) ? 1 : 0;
      break;
    case kViewOutputButton:
      if (!g->app->viewOutput()) {
        MessageBoxA(dlg, tas::TasApp::kViewError, "error", MB_OK | MB_ICONERROR);
        ShowWindow(GetDlgItem(dlg, kViewOutputButton), SW_HIDE);
      }
      break;
    case kBrowse:
      TapeMenu(dlg);
      break;
    case kImport: {
      std::string chosen;
      if (AskOpenFile(dlg, "Text Files\0*.txt\0", "Select Text file with symbols", g->work, chosen, true))
        g->dialog.setText(tas::ctl::kSymbols, chosen);
      break;
    }
    case kCloseCommand:
      ShutDown(dlg);
      break;
    default:
      break;
  }
}

INT_PTR CALLBACK MainProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG: {
      g->dialog.attach(dlg);
      SetDlgItemTextA(dlg, 1010, g->app->versionText().c_str());
      for (const std::string& c : tas::decimalsChoices())
        SendDlgItemMessageA(dlg, tas::ctl::kDecimals, CB_ADDSTRING, 0, LPARAM(c.c_str()));
      g->app->initialise(g->commandLine);
      RefreshTitle(dlg);
      CreateTooltips(dlg);
      SetTimer(dlg, kTimerId, 500, nullptr);
      return TRUE;
    }
    case WM_COMMAND:
      OnCommand(dlg, LOWORD(wp));
      return TRUE;
    case WM_TIMER:
      if (wp == kTimerId) OnTimer(dlg);
      return TRUE;
    case WM_CLOSE:
      if (!g->shuttingDown) {
        tas::readDialog(g->dialog, g->app->settings());
        if (!g->app->commandLineSession()) g->app->config().save(g->app->settings());
        ShutDown(dlg);
      }
      return TRUE;
    case WM_DESTROY:
      KillTimer(dlg, kTimerId);
      g->dialog.attach(nullptr);
      PostQuitMessage(g->exitCode);
      return TRUE;
    default:
      break;
  }
  return FALSE;
}

std::string CurrentFolder() {
  char buf[MAX_PATH] = {};
  const DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  std::string s = (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string(".");
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  INITCOMMONCONTROLSEX icc{};
  icc.dwSize = sizeof icc;
  icc.dwICC = ICC_DATE_CLASSES | ICC_BAR_CLASSES | ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&icc);

  // The program object lives until the process ends: when a worker outlived the shut-down wait,
  // the decoder library it is inside must not be unloaded under it.
  auto* program = new Program;
  g = program;
  g->instance = instance;
  g->commandLine = commandLine != nullptr ? commandLine : "";
  g->work = CurrentFolder() + "\\QvTAS64\\";
  auto* app = new tas::TasApp(g->api, g->files, g->store, g->starter, g->dialog, g->work);
  g->app = app;

  // The library comes first: without one there is no dialog.
  if (!app->loadLibrary(std::vector<std::string>(std::begin(kLibraries), std::end(kLibraries)))) {
    if (tas::splitCommandLine(g->commandLine).values.empty())
      MessageBoxA(nullptr, "No usable YarmicAPI64.dll was found.", "error", MB_OK | MB_ICONERROR);
    return 1;
  }

  HWND dlg = CreateDialogParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, MainProc, 0);
  if (dlg == nullptr) return 0;
  ShowWindow(dlg, SW_SHOW);

  MSG msg;
  int code = 0;
  for (;;) {
    const BOOL r = GetMessageA(&msg, nullptr, 0, 0);
    if (r == 0) {
      code = int(msg.wParam);
      break;
    }
    if (r == -1) {
      code = 1;
      break;
    }
    if (!IsDialogMessageA(dlg, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  if (g->workerLeft) ExitProcess(UINT(code));  // the worker is still inside the library: keep it
  delete app;
  g->app = nullptr;
  delete program;
  g = nullptr;
  return code;
}
