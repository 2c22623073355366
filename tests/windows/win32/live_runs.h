// Live runs of YarmicAPI64.dll in the wine tests (test_live_dll.cpp, test_live_faults.cpp): a
// fixture on the tape QV_TEST_TAPE whose runs deliver to a test's own recorder through its own
// callback, the file run of the tape once per process (what every live run is compared with),
// and runs with a watchdog, so that a run that does not end fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "YarmicAPI_Wrapper.h"
#include "tests/windows/digest/qv_session_digest.h"
#include "tests/windows/win32/dll_test_util.h"
#include "tests/windows/win32/feed_process.h"

namespace qvwintest {

// What the fixture needs of a test's recorder (which derives from it and names its callback:
// `static int QV_STDCALL Callback(const YarmicSystem*, const YarmicMessage*)`, delivering to
// `current`).
struct LiveRecord {
  std::vector<uint64_t> digests;  // every message other than status reports (MessageAtClock)
  std::atomic<uint32_t> messages{0};
  std::atomic<bool> stop{false};  // the watchdog's stop: the callback then returns 99
  std::atomic<const YarmicSystem*> system{nullptr};
  YarmicClass* api = nullptr;

  // A message other than a status report, delivered.
  void Take(const YarmicSystem* s, const YarmicMessage* m) {
    digests.push_back(qvdigest::MessageAtClock(s, m));
    ++messages;
  }
};

template <class Recorder>
class LiveRunTest : public DllTapeTest {
 public:
  // The recorder of the run under way (its callback delivers there).
  static inline Recorder* current = nullptr;

 protected:
  int Run(const std::string& name, Recorder* r) {
    r->api = &api_;
    current = r;
    const int result = api_.ProcessTape(name.c_str(), nullptr, 0, 7, &Recorder::Callback);
    current = nullptr;
    return result;
  }

  // The file run of the tape, once per process; its result in fileResult_.
  const Recorder& FileRun() {
    static Recorder* whole = nullptr;
    if (!whole) {
      whole = new Recorder;
      fileResult_ = Run(tape_, whole);
    }
    return *whole;
  }
  static inline int fileResult_ = -100;

  // A run of `name` (a cache number, or a state file) with a watchdog: a run not over in
  // `seconds` is stopped (its wait event signalled, the feed killed) and fails.
  int Watched(const std::string& name, Recorder* r, QvFeedProcess* feedToKill = nullptr, int seconds = 240) {
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      for (int i = 0; i < seconds * 10 && !finished; ++i) Sleep(100);
      if (finished) return;
      std::printf("watchdog: %u messages\n", r->messages.load());
      std::fflush(stdout);
      r->stop = true;
      if (const YarmicSystem* s = r->system) api_.SignalWaitEvent(s, true);
      if (feedToKill) feedToKill->Kill();
    });
    const int result = Run(name, r);
    finished = true;
    watchdog.join();
    return result;
  }

  // The feed's arguments: cache number, disk file and the tape it replays (the test tape).
  std::string FeedArgs(int cache, const std::string& disk, const std::string& source = "") const {
    return "--cache " + std::to_string(cache) + " --source \"" + (source.empty() ? tape_ : source) +
           "\" --disk \"" + disk + "\"";
  }
};

}  // namespace qvwintest
