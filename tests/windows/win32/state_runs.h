// Runs of YarmicAPI64.dll that save and resume states (test_state_resume.cpp,
// test_state_saves.cpp): what a run delivered, a save asked for from its callback, and a saved
// state resumed in a fresh process (the program runs itself with --resume STATE LINES, which its
// main() hands to ResumeMain).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/windows/digest/qv_session_digest.h"
#include "tests/windows/win32/dll_test_util.h"

namespace qvwintest {

// What a run delivered: the digest of every message other than status reports, every callback,
// the saving reports in order, how many messages had come when the capture was reported, and
// the texts of the ERROR statuses.
struct Recorder {
  std::vector<uint64_t> digests;
  size_t callbacks = 0;
  std::vector<int32_t> saving;
  std::vector<std::string> errors;
  bool stopOnWait = false;  // stop the run (77) at its first waiting status
  size_t stopAfter = SIZE_MAX;  // stop the run (5) in the callback of this message (1-based)
  bool blankSaves = false;      // ask for a save of no name at every message (CAPTURE, nothing more)
  size_t capturedAt = SIZE_MAX;
  std::vector<size_t> captures;  // messages delivered at each CAPTURE
  // Saving: the name, in which mode, after how many messages; afterAsking runs right after asking.
  const char* saveName = nullptr;
  unsigned saveFlags = QvSAVESTATE_ONEPASS;
  size_t saveAfter = 0;
  int saveResult = -100;
  void (*afterAsking)(void*) = nullptr;
  void* afterAskingContext = nullptr;
  // Called at every callback once the capture has been reported (the killed saver's watch).
  void (*afterCapture)(void*) = nullptr;
  void* afterCaptureContext = nullptr;
  YarmicClass* api = nullptr;
};
inline Recorder* g_rec = nullptr;

inline int QV_STDCALL Record(const YarmicSystem* s, const YarmicMessage* m) {
  Recorder& r = *g_rec;
  ++r.callbacks;
  if (r.afterCapture && r.capturedAt != SIZE_MAX) r.afterCapture(r.afterCaptureContext);
  if (m->MessageType == QvMSG_STATUS) {
    if (s->Status == QvCORESTATUS_ERROR) r.errors.push_back(s->StatusDisplay ? s->StatusDisplay : "");
    if (s->Status == QvCORESTATUS_WAITFORCOREACCESS && r.stopOnWait) return 77;
    if (s->Status == QvCORESTATUS_SAVING_STATE) {
      r.saving.push_back(s->StatusData);
      if (s->StatusData == QvCSSAVESTATE_CAPTURE) {
        r.capturedAt = r.digests.size();
        r.captures.push_back(r.capturedAt);
      }
    }
    return 0;
  }
  r.digests.push_back(qvdigest::MessageAtClock(s, m));
  if (r.blankSaves) r.api->SaveState("", QvSAVESTATE_ONEPASS);
  if (r.saveName && r.digests.size() == r.saveAfter) {
    r.saveResult = r.api->SaveState(r.saveName, r.saveFlags);
    if (r.afterAsking) r.afterAsking(r.afterAskingContext);
  }
  return r.digests.size() == r.stopAfter ? 5 : 0;
}

// A test of state files on the tape QV_TEST_TAPE; Run delivers to a Recorder.
class StateRunTest : public DllTapeTest {
 protected:
  int Run(const std::string& name, Recorder* r) {
    r->api = &api_;
    g_rec = r;
    const int result = api_.ProcessTape(name.c_str(), nullptr, 0, 7, &Record);
    g_rec = nullptr;
    return result;
  }
};

// Resumes `state` in a fresh process (this program with --resume): the run's result and the
// digests it delivered.
inline int ResumeInChild(const std::string& state, std::vector<uint64_t>* digests) {
  // Beside the state, named for this process: a state's own name may leave no room for more.
  const std::string lines = Dir(state) + "\\" + std::to_string(GetCurrentProcessId()) + ".lines";
  PROCESS_INFORMATION pi{};
  if (!SpawnSelf("--resume \"" + state + "\" \"" + lines + "\"", &pi)) return -1000;
  WaitForSingleObject(pi.hProcess, 300000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  digests->clear();
  if (FILE* f = std::fopen(lines.c_str(), "r")) {
    uint64_t v;
    while (std::fscanf(f, "%" SCNx64, &v) == 1) digests->push_back(v);
    std::fclose(f);
  }
  DeleteFileA(lines.c_str());
  return int(code) - 1000;
}

// The child of ResumeInChild: runs `state` and writes the digests it delivered to `lines`; exits
// with the run's result + 1000.
inline int ResumeMain(const char* state, const char* lines) {
  YarmicClass api;
  if (api.LoadYarmic(kDll) == 0) return 1000 - 900;
  Recorder r;
  r.api = &api;
  g_rec = &r;
  const int result = api.ProcessTape(state, nullptr, 0, 7, &Record);
  FILE* f = std::fopen(lines, "w");
  if (!f) return 1000 - 901;
  for (uint64_t v : r.digests) std::fprintf(f, "%016" PRIx64 "\n", v);
  std::fclose(f);
  return 1000 + result;
}

}  // namespace qvwintest
