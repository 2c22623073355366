// The Windows test feed (qv_feedsim_win) in a second process, for the wine tests that read a live
// cache: started with its arguments, killed (and waited for) when the test is done with it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

// The folder of this program, with its trailing backslash.
inline std::string QvTestProgramFolder() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path);
  return s.substr(0, s.find_last_of('\\') + 1);
}

struct QvFeedProcess {
  PROCESS_INFORMATION pi{};
  // program: the feed's full path (by default next to this program).
  bool Start(const std::string& args, const std::string& program = QvTestProgramFolder() + "qv_feedsim_win.exe") {
    std::string cmd = "\"" + program + "\" " + args;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    return CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
  }
  void Kill() {
    if (!pi.hProcess) return;
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = {};
  }
  ~QvFeedProcess() { Kill(); }
};
