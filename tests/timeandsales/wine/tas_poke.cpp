// tas_poke FILE BYTES: waits (at most 60 s) until FILE holds at least BYTES bytes, then closes the
// time-and-sales program's window as a user would (WM_CLOSE). Exit 0 when it did, 1 otherwise.
//
// tas_poke --box LOG [--then-close]: waits (at most 30 s) for the program's message box (caption
// "YarmicTimeAndSales"), appends its text to LOG and presses its OK button; with --then-close it
// then closes the program's window. When no box comes, it closes the window anyway (so a program
// that shows none cannot hang its test) and exits 1; else it exits 0.
//
// tas_poke --status: waits (at most 120 s) until the program's run has ended (the button reads
// "Run" and the status line holds a final text: "Complete...", "Stopped" or "Error ..."), prints
// the status line, then closes the window. Exit 0 when it did, 1 otherwise.
//
// tas_poke --wait-status PREFIX: waits (at most 120 s) until the status line begins with PREFIX
// (while a run goes on or after it), prints the status line, then closes the window. Exit 0 when
// it did, 1 otherwise.
//
// tas_poke --short PATH: prints the short (8.3) form of an existing PATH. Exit 1 when it has none.
//
// tas_poke --hold PATH RELEASE: creates PATH and holds it open without sharing (as another program
// that has the file open does) until the file RELEASE exists (at most 120 s). Exit 1 when PATH
// could not be created.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

BOOL CALLBACK FindProgram(HWND w, LPARAM param) {
  char title[64] = {};
  GetWindowTextA(w, title, sizeof title);
  if (std::strncmp(title, "Yarmic Time & Sales", 19) == 0) {
    *reinterpret_cast<HWND*>(param) = w;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK FindBox(HWND w, LPARAM param) {
  char title[64] = {};
  GetWindowTextA(w, title, sizeof title);
  if (std::strcmp(title, "YarmicTimeAndSales") == 0 && IsWindowVisible(w)) {
    *reinterpret_cast<HWND*>(param) = w;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK CollectText(HWND w, LPARAM param) {
  char cls[32] = {};
  GetClassNameA(w, cls, sizeof cls);
  if (lstrcmpiA(cls, "Static") != 0) return TRUE;
  char text[4096] = {};
  GetWindowTextA(w, text, sizeof text);
  auto* out = reinterpret_cast<std::string*>(param);
  if (text[0] != '\0') *out += std::string(text) + "\n";
  return TRUE;
}

HWND Program() {
  HWND w = nullptr;
  EnumWindows(FindProgram, LPARAM(&w));
  return w;
}

bool CloseProgram() {
  HWND w = Program();
  return w != nullptr && PostMessageA(w, WM_CLOSE, 0, 0);
}

int Box(const char* log, bool thenClose) {
  for (int i = 0; i < 3000; ++i) {
    HWND box = nullptr;
    EnumWindows(FindBox, LPARAM(&box));
    if (box != nullptr) {
      Sleep(200);  // let the box finish drawing its texts
      std::string text;
      EnumChildWindows(box, CollectText, LPARAM(&text));
      HANDLE h =
          CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        DWORD wrote = 0;
        WriteFile(h, text.data(), DWORD(text.size()), &wrote, nullptr);
        CloseHandle(h);
      }
      PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(GetDlgItem(box, IDOK)));
      for (int k = 0; k < 500 && IsWindow(box); ++k) Sleep(10);
      if (thenClose) {
        Sleep(600);  // a timer step of the program after the box
        CloseProgram();
      }
      return 0;
    }
    Sleep(10);
  }
  CloseProgram();
  return 1;
}

std::string ControlText(HWND dlg, int id) {
  char buf[256] = {};
  HWND c = GetDlgItem(dlg, id);
  if (c == nullptr) return {};
  SendMessageA(c, WM_GETTEXT, sizeof buf, LPARAM(buf));
  return buf;
}

// The status line once the run has ended; "" while it runs. (The decoder's own status texts,
// shown during a run, read "Complete,0,0" or "Error,4,...": a comma follows their name.)
std::string FinalStatus(HWND dlg) {
  if (ControlText(dlg, 100) != "Run") return {};
  const std::string s = ControlText(dlg, 1001);
  const bool final = (s.rfind("Complete", 0) == 0 && s.rfind("Complete,0", 0) != 0) || s == "Stopped" ||
                     s.rfind("Error ", 0) == 0;
  return final ? s : std::string();
}

int WaitStatus() {
  for (int i = 0; i < 1200; ++i) {
    if (HWND w = Program()) {
      const std::string first = FinalStatus(w);
      // Read twice: the timer step writes the button and then the status line.
      if (!first.empty()) {
        Sleep(600);
        if (FinalStatus(w) == first) {
          std::printf("%s\n", first.c_str());
          std::fflush(stdout);
          return PostMessageA(w, WM_CLOSE, 0, 0) ? 0 : 1;
        }
      }
    }
    Sleep(100);
  }
  return 1;
}

int WaitStatusPrefix(const char* prefix) {
  for (int i = 0; i < 1200; ++i) {
    if (HWND w = Program()) {
      const std::string s = ControlText(w, 1001);
      if (s.rfind(prefix, 0) == 0) {
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
        return PostMessageA(w, WM_CLOSE, 0, 0) ? 0 : 1;
      }
    }
    Sleep(100);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--box") == 0)
    return Box(argv[2], argc >= 4 && std::strcmp(argv[3], "--then-close") == 0);
  if (argc == 2 && std::strcmp(argv[1], "--status") == 0) return WaitStatus();
  if (argc == 3 && std::strcmp(argv[1], "--wait-status") == 0) return WaitStatusPrefix(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) {
    const HANDLE h = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    for (int i = 0; i < 2400 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    CloseHandle(h);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--short") == 0) {
    char buf[MAX_PATH] = {};
    const DWORD n = GetShortPathNameA(argv[2], buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return 1;
    std::printf("%s\n", buf);
    return 0;
  }
  if (argc != 3) return 2;
  const unsigned long long want = std::strtoull(argv[2], nullptr, 10);
  for (int i = 0; i < 6000; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (GetFileAttributesExA(argv[1], GetFileExInfoStandard, &a) &&
        ((unsigned long long)a.nFileSizeHigh << 32 | a.nFileSizeLow) >= want) {
      HWND w = Program();
      if (w != nullptr && PostMessageA(w, WM_CLOSE, 0, 0)) return 0;
    }
    Sleep(10);
  }
  return 1;
}
