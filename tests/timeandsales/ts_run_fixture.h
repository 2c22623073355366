// The time-and-sales program without its window, on the real libqv.so: a private working folder,
// the standard seams, a recorder for the text viewer, and synthetic tapes from the tape writer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TapeTasSession.h"
#include "TapeWriter.h"
#include "TasRun.h"
#include "TasStd.h"
#include "ts_test_util.h"

namespace tastest {

class RecordingStarter : public tas::ProcessStarter {
 public:
  bool start(const std::string& commandLine) override {
    started.push_back(commandLine);
    return ok;
  }
  std::vector<std::string> started;
  bool ok = true;
};

// Writes a synthetic session into `path` and returns what it wrote.
inline tapetest::TasSessionResult WriteSession(const std::string& path, const tapetest::TasSessionSpec& spec,
                                               uint32_t startMs = 34200000) {
  tapetest::MemorySink out;
  tapetest::HeaderSpec h;
  h.banner = tapetest::kTasBanner;
  h.startMsOfDay = startMs;
  tapetest::TapeWriter w(out, h);
  tapetest::TasSessionResult r = tapetest::writeTasSession(w, spec);
  w.close();
  WriteBytes(path, std::string(out.bytes().begin(), out.bytes().end()));
  return r;
}

struct AppFixture {
  TempDir dir;
  YarmicClass api;
  tas::StdFileOps files;
  tas::FileSettingsStore store{files, dir.file("registry.txt")};
  RecordingStarter starter;
  tas::MapDialog dialog = tas::MapDialog::withSettingsControls();
  std::unique_ptr<tas::TasApp> app;
  bool shutDownSeen = false;

  explicit AppFixture(const std::string& commandLine = "") {
    app = std::make_unique<tas::TasApp>(api, files, store, starter, dialog, dir.folder());
    EXPECT_TRUE(app->loadLibrary({"/nonexistent/libqv.so", QV_LIBQV_PATH}));
    app->initialise(commandLine);
  }
  ~AppFixture() { app.reset(); }

  // The settings as the dialog shows them (a run reads the dialog first).
  void set(const tas::SettingsBlock& s) {
    app->settings() = s;
    tas::fillDialog(dialog, s);
  }

  // Presses Run and drives the timer until the run has ended. Returns the last timer view.
  tas::TimerView runToEnd(int timeoutMs = 120000) {
    app->onRunButton();
    return waitIdle(timeoutMs);
  }
  tas::TimerView waitIdle(int timeoutMs = 120000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    tas::TimerView v = app->onTimer();
    shutDownSeen = shutDownSeen || v.shutDown;
    while (app->state() != tas::kIdle || app->workerAlive()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the run did not end";
        app->shutdown(10000);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      v = app->onTimer();
      shutDownSeen = shutDownSeen || v.shutDown;
    }
    app->waitWorker();
    v = app->onTimer();
    shutDownSeen = shutDownSeen || v.shutDown;
    return v;
  }
};

}  // namespace tastest
