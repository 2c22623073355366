// Run control of the time-and-sales program, without its window: start-up (library, stored
// configuration, command line), the run state machine driven by the Run button, the 500 ms timer
// and shut-down, and the worker that runs the tape through the decoder and writes the report
// (time window, list application, tape-state files, status handling).
//
// Threads: the window thread calls TasApp's members; each run has one worker thread. They share
// the run state (0 idle, 1 start requested, 2 running, 3 stop requested), the counters and the
// status texts; the state and counters are atomics and the texts are kept under a lock. A new run
// starts only once the previous worker has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TasChecks.h"
#include "TasReport.h"
#include "TasSeams.h"
#include "TasSettings.h"
#include "TasSymbols.h"
#include "YarmicAPI_Wrapper.h"

namespace tas {

enum RunState : int { kIdle = 0, kStartRequested = 1, kRunning = 2, kStopRequested = 3 };

// Control flags of a fresh run (a run resumed from a tape-state file passes the flags the state
// was saved with, its name's tag). Every run keeps the tape's block and frame checks on: a damaged
// tape is reported, never decoded as if it were sound.
uint32_t runControlFlags(bool mmQuotes, bool exgQuotes, bool tradeBbo, bool optionLists);
// Tape-state files are named with the control flags of the run that saved them (eight hex digits
// before ".HHMM.qvs"); states saved with everything included (0x04000000) serve every run.
constexpr uint32_t kFullStateFlags = 0x04000000u;
// Earlier versions ran with the checks off and named their full states without a tag. Such a
// state cannot be resumed with the checks on (its frame check registers were not kept up, so every
// later frame would read as damaged): states whose flags hold the checks-off bit are passed over,
// neither offered to the decoder nor set aside.
constexpr uint32_t kUncheckedFullStateFlags = 0x0C000000u;
constexpr uint32_t kChecksOffFlag = QvCF_EXCLUDE_CRC_CHECK;

// The file-name part of a path (after its last '/' or '\').
std::string fileNameOf(const std::string& path);
// "<file name up to and including its second '.'>", or "" when it has fewer than two dots.
std::string stateStem(const std::string& tapeFileName);
// "<work><stem><flags %08X>.HHMM.qvs"; "" when the stem is empty.
std::string stateFileName(const std::string& work, const std::string& stem, uint32_t flags, int hour, int minute);
// The stem of a live tape's states: "%d%02d%02d.<permission set>.".
std::string liveStateStem(const QvDate& date, const char* permissionSet);
// Candidate state files of a run, most useful first: for each minute of the day from one minute
// before the start down to 00:59, the run's own name, then the name of the full state (when the
// run's flags are not those of the full state).
std::vector<std::string> stateCandidates(const std::string& work, const std::string& stem, uint32_t flags,
                                         uint32_t startMs);
// The flags a state file was saved with (its tag); kUncheckedFullStateFlags without one (a full
// state of an earlier version).
uint32_t stateFileFlags(const std::string& path);

// Tape-state files begin with the state image's header (little-endian words): the magic word, the
// header size (20), the tape's date (day number), the decoder clock and the tape's permission-set
// number. A file that does not is never handed to the decoder.
#ifdef _WIN32
constexpr uint32_t kStateMagic = 0xFEEDC03Eu;  // the Windows library's own state files
#else
constexpr uint32_t kStateMagic = 0xFEEDC02Eu;
#endif
constexpr uint32_t kStateHeaderSize = 20;
// The bytes of a tape file that hold its header, at most.
constexpr size_t kTapeHeaderMax = 65536;
struct TapeIdentity {
  uint32_t date = 0;           // day number
  uint32_t permissionSet = 0;  // permission-set number
};
// The date and permission set of a tape from its first bytes: false unless they hold the whole
// header and its check word agrees.
bool tapeIdentity(const std::string& head, TapeIdentity& out);
// Whether a state file's first bytes are the header of a state of that tape.
bool stateHeaderFits(const std::string& head, const TapeIdentity& tape, uint32_t magic = kStateMagic);

// The tape version after the first 12 characters of the tape text ("major.minor"); false when
// there is none. The newer option symbol style comes with versions above 1.20.
bool tapeVersion(const char* tapeDisplay, int& major, int& minor);

struct CommandLine {
  bool given = false;
  std::vector<std::string> values;  // tape, symbols, start, stop, output (up to five)
};
// Splits at blanks into up to five values.
CommandLine splitCommandLine(const std::string& text);
// Replaces tape, symbols, start, stop and output. A command line with fewer than five values, or
// holding a value that cannot be taken as it stands (a tape or output path or a symbol list longer
// than its field, a start or stop that is no time of day, a start of 24:00 or later) replaces
// nothing; the problems are returned, one line each.
std::vector<std::string> applyCommandLine(SettingsBlock& s, const CommandLine& cl);

// What the window shows after a timer step.
struct TimerView {
  bool shutDown = false;    // auto close after a finished run: end the program
  bool running = false;     // the button reads "Stop" and the controls are disabled
  bool viewOutput = false;  // bytes were written: show "View Output"
  std::string status;       // 1001
  std::string number;       // 1002
  std::string date;         // 1003
  std::string time;         // 1004
  std::string bytes;        // 1005
  std::string lines;        // 1006
  // The run has waited a while for a tape file that ends before its last message (a file still
  // being written) to grow, or for the live feed (<Realtime>) to send: the status reads
  // kTapeWaitStatus or kFeedWaitStatus. `waitNotice` says so in a sentence, naming the tape or the
  // feed waited for, once a run (empty otherwise).
  bool waitingForTape = false;
  std::string waitNotice;
};

// How long a run waits for its tape to grow, or for the live feed, before it says so.
constexpr int kTapeWaitNoticeMs = 2000;
constexpr const char* kTapeWaitStatus = "Waiting for the tape to grow (Stop ends the run)";
constexpr const char* kFeedWaitStatus = "Waiting for the live feed (Stop ends the run)";

class Run;

// A message for the user: an error (something was refused) or a warning (something was ignored).
struct Notice {
  bool error = true;
  std::string text;
  // Only for the record (a tape-state file set aside): a console prints it, a window need not
  // stop an unattended run for it.
  bool info = false;
};

class TasApp {
 public:
  static constexpr const char* kViewError =
      "Unable to open either the Output File or Text Viewer Application.\nPlease fill in Text Viewer and Ouput File "
      "and click Run before trying to View Output.";

  // `workFolder` ends with its separator.
  TasApp(YarmicClass& api, FileOps& files, SettingsStore& store, ProcessStarter& starter, DialogIO& dialog,
         std::string workFolder);
  ~TasApp();
  TasApp(const TasApp&) = delete;
  TasApp& operator=(const TasApp&) = delete;

  // Loads the first library of the list whose API version is at least 2.
  bool loadLibrary(const std::vector<std::string>& names);
  // "v%u.%u.%u" of the loaded library.
  std::string versionText() const;

  // Start-up after the library: the stored configuration name (ignored, with a warning, when it
  // is not a plain file name), the configuration (the defaults, saved, when there is none yet; the
  // defaults, not saved, when the file there cannot be loaded, which is an error), the command
  // line; state 1 when auto start is set and nothing was refused; fills the dialog.
  // `configName`, when given, replaces the stored configuration name; it must be a plain file name
  // (else bad arguments). `readOnly`: nothing is written (no defaults saved on the first start,
  // the name not stored); the working folder is still created.
  void initialise(const std::string& commandLine, const std::string& configName = "", bool readOnly = false);
  // Messages for the user since the last call, oldest first.
  std::vector<Notice> takeNotices();
  // The explicit save of the current settings (qv_tas --save): also over a configuration file
  // that could not be loaded, which is first kept as "<name>.bad". A failure is told as a notice.
  bool saveConfiguration();

  // Button 100: stop a running run (user stop), otherwise request a start.
  void onRunButton();
  // The 500 ms timer step.
  TimerView onTimer();
  // Requests a stop (unless one is requested), wakes a worker waiting for the live feed, shows
  // "Shut-down" and waits for the worker up to `waitMs`, calling `idle` (when given) between
  // looks, so a window thread keeps its messages moving. Returns whether no worker is left.
  bool shutdown(int waitMs, const std::function<void()>& idle = {});
  // Close: read the dialog, save (not in a command-line session) and shut down.
  bool onClose(int waitMs, const std::function<void()>& idle = {});
  // "Save Config..": the new name, read the dialog, save.
  bool saveConfigAs(const std::string& name);
  // "Load Config..": only the file name part is kept; a valid load fills the dialog.
  bool loadConfig(const std::string& chosenPath);
  // "View Output": false (and the counters reset) when the viewer could not be started.
  bool viewOutput();

  int state() const { return state_.load(); }
  // Waits until the worker (if any) has ended; joins it.
  void waitWorker();
  bool workerAlive() const;

  SettingsBlock& settings() { return settings_; }
  ConfigFiles& config() { return config_; }
  std::string title() const { return config_.title(); }
  std::string statusText() const;
  uint64_t lines() const { return lines_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  int lastStatusData() const { return number_.load(); }
  bool lastRunFailed() const { return lastFailed_.load(); }
  // Bad arguments: the command line or the stored configuration could not be taken at start-up,
  // or the last start was refused for the values it was given (cleared when a run starts).
  bool badArguments() const { return badArguments_.load(); }
  // The command line (or the configuration name given with it) could not be taken.
  bool commandLineRefused() const { return commandLineRefused_; }
  // The last Run was refused before any file was touched (bad values, or an output file that is
  // one the program reads or keeps; or, found by its first short run, futures contracts that the
  // symbol list cannot hold).
  bool lastStartRefused() const { return refused_.load(); }
  // The last run stopped because the reader of its output (a pipe) had gone: a stop, not a failure.
  bool outputClosed() const { return outputClosed_.load(); }
  // Errors the decoder reported on the tape's data during the last run, and the first one's text.
  uint64_t tapeErrors() const { return tapeErrors_.load(); }
  std::string firstTapeError() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return firstTapeError_;
  }
  bool commandLineSession() const { return commandLine_; }
  // What the decoder ran in the last run: the tape, or the tape-state file it resumed from.
  std::string lastRunName() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return lastRunName_;
  }
  // The program's exit code, the same for every front end: 1 when no library was loaded, 3 after
  // bad arguments, 1 when the last run failed, 2 when it was stopped (by the user, a shut-down, a
  // signal, or the reader of its output going away) before its end, 4 when it ran to its end but
  // the decoder reported errors on the tape's data, else 0.
  static constexpr int kExitStopped = 2;
  static constexpr int kExitTapeErrors = 4;
  int exitCode() const;

 private:
  friend class Run;
  bool startRun();
  bool refuseStart(bool badArguments, const std::vector<std::string>& problems);
  // Every start that cannot be made ends here (refused, an output that cannot be written, no
  // thread): the problems as notices, the status line, the run counted as failed and, under
  // Auto Close, the program's end. Returns false.
  bool startNotMade(const std::string& status, const std::vector<std::string>& problems);
  void notify(bool error, const std::string& text, bool info = false);
  void setStatus(const std::string& text);
  void workerEnded(Run& run, bool failed, bool stopped);
  bool startViewer();

  YarmicClass& api_;
  FileOps& files_;
  SettingsStore& store_;
  ProcessStarter& starter_;
  DialogIO& dialog_;
  std::string work_;
  ConfigFiles config_;
  SettingsBlock settings_;
  unsigned libraryVersion_ = 0;
  bool commandLine_ = false;
  bool commandLineRefused_ = false;
  bool autoStartPending_ = false;  // the start that auto start asked for has not been tried yet
  std::vector<Notice> notices_;    // under textMutex_

  std::atomic<int> state_{kIdle};
  std::atomic<uint64_t> lines_{0}, bytes_{0};
  std::atomic<int> number_{0};
  std::atomic<bool> closePending_{false}, userStopped_{false}, lastFailed_{false}, lastStopped_{false};
  std::atomic<bool> badArguments_{false}, refused_{false}, outputClosed_{false};
  // Steady-clock milliseconds since the run began waiting for its tape file to grow; 0 when not.
  std::atomic<int64_t> tapeWaitSince_{0};
  bool waitNoticeGiven_ = false;  // window thread
  std::atomic<uint64_t> tapeErrors_{0};
  mutable std::mutex textMutex_;
  std::string status_;
  std::string lastRunName_;
  std::string firstTapeError_;
  QvDate date_{};
  QvTime time_{};
  YarmicSystem lastSystem_{};
  bool haveSystem_ = false;

  std::thread worker_;
  std::atomic<bool> workerDone_{true};
  std::unique_ptr<Run> run_;
};

// One run: the lists, the formatter and the output, and the decoder callback's work.
class Run {
 public:
  Run(TasApp& app, const SettingsBlock& settings);
  ~Run();

  // Checks on the window thread before any file is touched: the symbols field is read and split
  // (a list file that cannot be read whole or holds a NUL byte, a list that names no entry, or one
  // that cannot be held whole, is refused as bad arguments), and the output must not be the tape, the configuration file, the file that
  // keeps the configuration name or the symbol list file. Returns the problem, "" when none.
  std::string check(bool& badArguments);
  // Set-up on the window thread: lists (check() first when it has not run), header, output file
  // (with futures roots, the worker creates it once their contracts are in the list). False
  // (nothing started) when a check fails or the output cannot be created (outputError() says why).
  bool prepare();
  // The worker: futures roots, tape-state search, the report run; returns the decoder's result.
  int work();

  // Decoder callbacks (the worker thread).
  int onMessage(const YarmicSystem& sys, const YarmicMessage& m);
  int onStatus(const YarmicSystem& sys, const YarmicMessage& m);
  int onFutures(const YarmicSystem& sys, const YarmicMessage& m);
  void judgeSpun(const YarmicMessage& m);

  bool failed() const { return !failure_.empty(); }
  // Found before the output was written: the run is refused, not failed. Bad arguments (futures
  // contracts that the list cannot hold), or an output opened on a file the program reads or keeps.
  const std::string& refusal() const { return refusal_; }
  bool refusalIsBadArguments() const { return refusalBad_; }
  bool outputClosed() const { return outputClosed_; }
  // The system's reason when the output file could not be created or written.
  const std::string& outputError() const { return outputError_; }
  const std::string& failure() const { return failure_; }
  bool stopRequested() const;
  // A stop for this run only: it holds even when a new start is requested before the run ends.
  void requestStop() { stop_.store(true); }
  uint32_t runFlags() const { return runFlags_; }
  const std::string& tapeToRun() const { return name_; }
  const SymbolLists& lists() const { return lists_; }
  uint64_t tapeErrors() const { return tapeErrors_; }
  const std::string& firstTapeError() const { return firstTapeError_; }
  bool newerStyle() const { return newer_; }

 private:
  void applyLists();
  void clearAllMarks();
  bool openOutput();
  // The files the output must never be: the tape, the configuration file, the file that keeps
  // the configuration name and the symbol list file.
  std::vector<KeptFile> keptFiles() const;
  // Before the report is told complete: the output path still names the file written.
  void checkOutputStillNamed();
  void tapeWaits(bool waiting);
  // A write of the report failed (not a reader gone away): the run fails, saying why.
  void outputWriteFailed();
  bool writeOut(const std::string& text);
  std::string saveName(const YarmicSystem& sys) const;
  void fail(const std::string& why);
  // Starts one decoder run of `name`: the per-run decisions and counts begin anew. `state`: the
  // name is a tape-state file, whose attempt may end refused (stateRefusal_ says why).
  int runOnce(const std::string& name, uint32_t controlFlags, uint32_t flagsOfRun, bool state = false);
  // The tape-state file this run resumes from, or "": every candidate that is no state of this
  // tape, or that the decoder refuses, is set aside. Runs the decoder; `rc` is its result.
  bool runFromState(const std::string& tapeForStates, uint32_t fresh, int& rc);
  // The decoder's reports while a tape-state file is being resumed and it has not yet begun to
  // run a tape: whether the state can be resumed at all, and whether the tape it resumes is this
  // run's tape. Returns the callback's answer, or kGoOn to handle the report as usual.
  static constexpr int kGoOn = -1;
  // The decoder ran out of heap: the run fails, saying so and what would help.
  void heapExhausted(const char* display);
  int whileResuming(const YarmicSystem& sys, const YarmicMessage& m);
  // Sets a state file aside (never over an earlier one) and tells which name it got.
  void setAside(const std::string& stateFile, const char* why);

  TasApp& app_;
  YarmicClass& api_;
  SettingsBlock s_;
  SymbolLists lists_;
  CategoryTable categories_;
  DecoderApi decoder_;
  std::unique_ptr<ReportFormatter> fmt_;
  EnableTable enable_;
  std::unique_ptr<OutputFile> out_;
  std::string header_;
  bool headerWritten_ = false;
  bool checked_ = false;
  std::string lineBuf_;

  std::string tape_;  // the settings' tape path ("" live)
  std::string name_;  // what the decoder runs (tape or state file)
  std::string stem_;  // state-file stem for file tapes ("" when states are not kept)
  bool statesOn_ = false;
  bool kindKnown_ = false;
  int kindAsks_ = 0;
  uint32_t runFlags_ = 0;  // flags of the run (or of the state it resumed from)
  int pending_ = 1;
  bool newer_ = false;
  bool styleDecided_ = false;
  std::string failure_;
  std::string refusal_;
  bool refusalBad_ = false;
  std::string listFile_;  // the symbol list file ("" when the field is the list itself)
  std::string outputError_;
  bool outputClosed_ = false;
  bool waiting_ = false;  // tapeWaits(true) was the last call
  std::atomic<bool> stop_{false};
  // Errors the decoder reported on the tape's data (QvCORESTATUS_ERROR below 257).
  uint64_t tapeErrors_ = 0;
  std::string firstTapeError_;
  // The last refusal the decoder reported (an Error status whose StatusData is one of its return
  // codes) and its reason: a run that returns that code ended for it.
  int32_t decoderRefusalCode_ = 0;
  std::string decoderRefusal_;
  bool outOfMemory_ = false;  // the decoder reported its heap exhausted: the run failed there
  bool tapeEnded_ = false;    // QvCORESTATUS_COMPLETE was reported

  // The attempt to resume a tape-state file: `resuming_` until the decoder delivers the first
  // report of the tape it resumes; `stateRefusal_` why the state cannot be resumed ("" while
  // nothing says so); `stateTape_` the tape file the states belong to ("" for the live tape).
  bool resuming_ = false;
  std::string stateRefusal_;
  std::string stateTape_;

  // The state save in progress.
  bool saveRequested_ = false;  // asked for, not yet captured
  bool saveActive_ = false;     // captured, not yet complete
  bool saveFailed_ = false;
  std::string saveFinal_, saveTemp_;

  std::unique_ptr<FuturesResolver> futures_;
};

}  // namespace tas
