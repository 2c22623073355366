// qv_tas: the time-and-sales program on Linux, without a window. It keeps its configuration files
// in a working folder (with a small text file standing in for the registry), takes the program's
// command line (tape, symbols, start, stop, output), runs the tape with a decoder library and
// writes the delimited report.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TasRun.h"
#include "TasSettings.h"
#include "TasStd.h"

namespace {

// Set only by OnSignal. The wait loop in main reads it every 50 ms and turns it into a single stop
// request, so the handler does no work of its own.
std::atomic<bool> g_interrupted{false};

// Installed for SIGINT, SIGTERM and SIGHUP just before the run. It only raises the flag, so the
// stop goes through app.onRunButton on the main thread like a second press of the run button.
void OnSignal(int) { g_interrupted.store(true); }

// Handed to TasApp as its process starter. start answers false for every path, so no viewer
// program is launched from this window-less program.
class NoViewer : public tas::ProcessStarter {
 public:
  bool start(const std::string&) override { return false; }
};

// Goes to standard output for --help (exit 0) and to standard error after an unknown option (exit
// 3).
void Usage(FILE* out) {
  std::fputs(
      "usage: qv_tas [options] [TAPE [SYMBOLS [START [STOP [OUTPUT]]]]]\n"
      "Runs a time-and-sales configuration against a tape and writes the report.\n"
      "  --lib PATH        decoder library (default: libqv.so beside the program, else by name)\n"
      "  --work DIR        folder of the configuration files (default: ./QvTAS64)\n"
      "  --config NAME     configuration file in that folder (default: the stored name, else Default.tas)\n"
      "  --set KEY=VALUE   change a field: symbols, tape, output, viewer, start, stop, delimiter,\n"
      "                    decimals, price-width, size-width, category-ids\n"
      "  --check BOX       check a box, by its label (\"Trades\", \"MMQuotes\", ...) or control id\n"
      "  --uncheck BOX     uncheck a box\n"
      "  --save            save the configuration (after --set, --check, --uncheck)\n"
      "  --show            print the configuration and run nothing (only looking)\n"
      "  --no-run          do not run the tape\n"
      "TAPE .. OUTPUT are the program's command line: all five or none. They replace those five\n"
      "fields for this run only and are never saved. A run without them saves the configuration\n"
      "first, as the dialog program does. A stop time of 24:00 runs to the end of the tape.\n"
      "--show and --no-run without --save write nothing (the working folder may be created); --show\n"
      "runs nothing, also with the five values.\n"
      "Refused with exit status 3 (nothing is run or saved): fewer than five command-line values\n"
      "(the missing ones are named), an empty value (named), an empty time or one that is not hh:mm[:ss] from 00:00 to\n"
      "23:59:59 (a stop may also be 24:00), a width that is not a whole number from 0 to 32, a\n"
      "delimiter that is not one printable ASCII character or \\t, an unknown decimals entry,\n"
      "category ids that are not comma-separated decimal numbers (at most 1027 characters), a\n"
      "text holding a control character other than a tab, a --work folder that does not exist, a\n"
      "--config name that is not a plain file name (no path: sub/x, /abs/x.tas and ..\\x are\n"
      "refused), a tape or output path or a symbol list longer than its field (259, 259, 8191\n"
      "characters), a symbol list file (a value holding '/' or '\\') that cannot be read, is\n"
      "larger than 64 MiB or holds a NUL byte (a leading UTF-8 byte-order mark is skipped), a list\n"
      "that names no symbol, a list of more than 16384 symbols, roots or contracts (also once\n"
      "futures roots have added their contracts: then nothing is written), a stored\n"
      "configuration name whose path would be longer than 259 characters, and a stored\n"
      "configuration file that is there but cannot be loaded: it loads only when it is exactly\n"
      "the length word 10056 and the settings block, with every text ending with a zero inside\n"
      "its field and free of control characters other than tab, every time, width, decimals,\n"
      "delimiter and 0/1 byte in range, symbols not empty and a field selected. It is named with\n"
      "the reason and kept; --save replaces it, setting it aside as NAME.bad (or NAME.bad.1,\n"
      "NAME.bad.2, ... when that is taken; the name used is printed).\n"
      "A stored configuration name that is not a plain file name is ignored (Default.tas is used);\n"
      "names in messages show control characters escaped (\\r, \\n, \\t, \\xHH).\n"
      "Refused with exit status 1 before anything is written: an output file that is the tape,\n"
      "the configuration file, registry.txt or the symbol list file (by file identity), or any\n"
      "file the program manages in the working folder (*.tas, *.qvs, *.bad, *.bad.N, *.temp,\n"
      "*.tmp, registry.txt), by name there or by file identity. The checks are made again on the\n"
      "file opened, before it is emptied; a name of those kinds is not opened through a final\n"
      "symbolic link, and no file is created through a symbolic link.\n"
      "A tape-state file that is no state of the tape, or that the decoder refuses (also once\n"
      "loaded: its tape gone, replaced or cut), or that goes on with another tape file, is set\n"
      "aside as NAME.bad (or the next free NAME.bad.N, never over an earlier one), the name and\n"
      "the reason printed; the next older state, or the tape, runs instead (no failure).\n"
      "An output of /dev/stdout (or the file standard output goes to) holds the report alone: the\n"
      "status lines go to standard error. A reader that stops reading (| head) stops the run\n"
      "quietly with the lines written so far. An output that cannot be written gives the system's\n"
      "reason; an output whose folder or file is removed, renamed or replaced during the run\n"
      "fails the run. A tape that ends before its last message is followed as a file still being\n"
      "written: after 2 s of waiting the program says so; Ctrl-C stops the run. So does a run of the\n"
      "live tape (<Realtime>, the default of a fresh working folder) that waits for its feed.\n"
      "Ctrl-C, SIGTERM and SIGHUP (a closed terminal) stop a run with the lines written so far,\n"
      "whole; a hang-up ignored when the program starts (nohup) stays ignored. A file-size limit\n"
      "(ulimit -f) fails a write with \"File too large\" (exit 1, the report's whole lines kept);\n"
      "a tape state that would pass it is not kept.\n"
      "Exit status: 0 complete, 1 failed (also a failed --save, and a run whose decoder ran out of\n"
      "memory: its heap, 384 MiB without an option list, 1 GiB with one, could not hold the tape's\n"
      "tables; the run ends there, saves no tape state after that point and says what would help),\n"
      "2 stopped (Ctrl-C, SIGTERM, SIGHUP, or the reader of the output went away), 3 bad arguments\n"
      "or no library,\n"
      "  4 completed with tape errors: the run went to its end, but the decoder reported errors\n"
      "    on the tape's data: a block or frame whose check word does not agree (also the check\n"
      "    word that closes the tape), or data it cannot decode (a damaged tape; the report may\n"
      "    lack lines or hold wrong ones); their number and the first one are printed.\n",
      out);
}

// Maps each --set key to its dialog control. The table is built once, on the first call, and main
// accepts a key only when it equals one of these names exactly.
const std::vector<std::pair<const char*, int>>& TextFields() {
  static const std::vector<std::pair<const char*, int>> f = {{"symbols", tas::ctl::kSymbols},
                                                             {"tape", tas::ctl::kTape},
                                                             {"output", tas::ctl::kOutput},
                                                             {"viewer", tas::ctl::kViewer},
                                                             {"start", tas::ctl::kStart},
                                                             {"stop", tas::ctl::kStop},
                                                             {"delimiter", tas::ctl::kDelimiter},
                                                             {"decimals", tas::ctl::kDecimals},
                                                             {"price-width", tas::ctl::kPriceWidth},
                                                             {"size-width", tas::ctl::kSizeWidth},
                                                             {"category-ids", tas::ctl::kCategoryIds}};
  return f;
}

// A check box by control id or label; -1 when unknown, -2 when the label names several boxes.
int FindBox(const std::string& name) {
  // Boxes that are not in tas::flagBoxes(). They are searched after it, and a match here replaces
  // an earlier one without the ambiguity test.
  const std::vector<std::pair<const char*, int>> extra = {{"Use Tape States", tas::ctl::kUseStates},
                                                          {"Auto Start", tas::ctl::kAutoStart},
                                                          {"Auto Close", tas::ctl::kAutoClose},
                                                          {"Exchange Time", tas::ctl::kExchangeTime}};
  char* end = nullptr;
  // The name counts as an id only when strtol used up all of it: "12" can match control 12, while
  // "12a" or "" can match only a label.
  const long id = std::strtol(name.c_str(), &end, 10);
  int found = -1;
  for (const tas::FlagBox& b : tas::flagBoxes()) {
    if ((end != name.c_str() && *end == '\0' && b.control == id) || name == b.label) {
      // A label shared by two different controls is ambiguous (-2). The same control reached
      // twice, by id and by label, is not.
      if (found >= 0 && found != b.control) return -2;
      found = b.control;
    }
  }
  for (const auto& [label, control] : extra)
    if ((end != name.c_str() && *end == '\0' && control == id) || name == label) found = control;
  return found;
}

// Prints the program's notices; returns whether there were any.
bool PrintNotices(tas::TasApp& app) {
  // Every notice goes to standard error, so none can mix into a report written to standard output.
  // Errors and information lines have no prefix; other notices get "warning: ".
  const std::vector<tas::Notice> notices = app.takeNotices();
  for (const tas::Notice& n : notices)
    std::fprintf(stderr, "qv_tas: %s%s\n", n.error || n.info ? "" : "warning: ", n.text.c_str());
  return !notices.empty();
}

// Used by --show. It writes to the status stream, which is standard error when the output is
// standard output.
void Show(FILE* out, const tas::SettingsBlock& s, const std::string& title) {
  std::fprintf(out, "%s\n", title.c_str());
  std::fprintf(out, "symbols      %s\n", tas::fieldText(s.symbols).c_str());
  // An empty tape field is the live feed, shown by the name the usage text gives it.
  std::fprintf(out, "tape         %s\n",
               tas::fieldText(s.tape).empty() ? "<Realtime>" : tas::fieldText(s.tape).c_str());
  std::fprintf(out, "output       %s\n", tas::fieldText(s.output).c_str());
  std::fprintf(out, "start, stop  %s %s\n", tas::formatDialogTime(s.startMs).c_str(),
               tas::formatDialogTime(s.stopMs).c_str());
  std::fprintf(out, "delimiter    %s   decimals %s   widths %d %d\n", tas::delimiterText(s.delimiter).c_str(),
               tas::decimalsText(s.decimals), s.priceWidth, s.sizeWidth);
  std::fprintf(out, "flags        general 0x%08X trade 0x%08X quote 0x%08X mm 0x%08X category 0x%X\n",
               s.generalFlags, s.tradeFlags, s.quoteFlags, s.mmFlags, s.categoryOptions);
  std::fprintf(out, "checked     ");
  // A box is listed when its bit is set in the flag word it belongs to.
  for (const tas::FlagBox& b : tas::flagBoxes())
    if (tas::flagWord(s, b.word) & b.bit) std::fprintf(out, " [%s]", b.label);
  std::fprintf(out, "\n");
}

// Whether the output path names the program's own standard output (the same file, pipe or device:
// "/dev/stdout", "/proc/self/fd/1", or the file standard output was sent to).
bool IsStandardOutput(const std::string& path) {
  struct stat a {}, b {};
  // A path that is empty or cannot be stat'ed (for example an output not yet created) is never
  // standard output. "/dev/stdout" is followed to the pipe or file behind descriptor 1, so its
  // device and inode match.
  if (path.empty() || ::fstat(STDOUT_FILENO, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The order matters: parse options; check the positional values; make the working folder; build
// the app; load the decoder; initialise from the command line and stored configuration; apply
// --set and --check; validate; optionally save or show; and only then run, polling until the
// worker ends.
int main(int argc, char** argv) {
  // The program owns its process: a file-size limit (`ulimit -f`, LimitFSIZE=) makes a write fail
  // with "File too large", which the program reports (exit 1) like any other write error, instead
  // of the signal ending it midway with a cut report or tape-state file.
  struct sigaction ignoreSize {};
  ignoreSize.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignoreSize, nullptr);
  // The default working folder is relative to the current directory and is created when missing. A
  // --work folder must already exist (workGiven).
  std::string lib, work = "QvTAS64", config;
  bool workGiven = false;
  std::vector<std::pair<int, std::string>> sets;
  std::vector<std::pair<int, bool>> checks;
  std::vector<std::string> positional;
  bool save = false, show = false, run = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves i past it. A last option with no value ends
    // the program at once with status 3, e.g. "qv_tas --lib".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qv_tas: %s needs a value\n", a.c_str());
        std::exit(3);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--lib") {
      lib = value();
    } else if (a == "--work") {
      work = value();
      workGiven = true;
    } else if (a == "--config") {
      config = value();
    } else if (a == "--set") {
      const std::string kv = value();
      // The key is what comes before the first '='. Everything after it is the value, which may be
      // empty or hold more '='. A text with no '=' leaves control at -1 and is refused.
      const size_t eq = kv.find('=');
      int control = -1;
      for (const auto& [key, id] : TextFields())
        if (eq != std::string::npos && kv.compare(0, eq, key) == 0 && std::strlen(key) == eq) control = id;
      if (control < 0) {
        std::fprintf(stderr, "qv_tas: unknown field in --set %s\n", kv.c_str());
        return 3;
      }
      sets.emplace_back(control, kv.substr(eq + 1));
    } else if (a == "--check" || a == "--uncheck") {
      const std::string box = value();
      const int control = FindBox(box);
      if (control < 0) {
        std::fprintf(stderr, "qv_tas: %s box \"%s\"; use its control id\n", control == -2 ? "more than one" : "no",
                     box.c_str());
        return 3;
      }
      // Kept in command-line order and applied in that order later, so of "--check X --uncheck X"
      // the last one wins.
      checks.emplace_back(control, a == "--check");
    } else if (a == "--save") {
      save = true;
    } else if (a == "--show") {
      // Only looking: nothing is run (nor saved, unless --save says so).
      show = true;
      run = false;
    } else if (a == "--no-run") {
      run = false;
    } else if (a.size() > 1 && a[0] == '-' && a.substr(0, 2) == "--") {
      std::fprintf(stderr, "qv_tas: unknown option %s\n", a.c_str());
      Usage(stderr);
      return 3;
    } else {
      positional.push_back(a);
    }
  }
  // More than five values are refused here. Fewer are not refused at this point: they are passed
  // on in the command line.
  if (positional.size() > 5) {
    std::fprintf(stderr, "qv_tas: at most five values: TAPE SYMBOLS START STOP OUTPUT\n");
    return 3;
  }
  std::string commandLine;
  // Names for messages, indexed by the value's position: an empty third value is reported as
  // START.
  static const char* const kValueNames[] = {"TAPE", "SYMBOLS", "START", "STOP", "OUTPUT"};
  for (size_t i = 0; i < positional.size(); ++i) {
    const std::string& p = positional[i];
    // The values are handed on as one line split at blanks: an empty one would vanish there and
    // every later value would move up a place.
    if (p.empty()) {
      std::fprintf(stderr, "qv_tas: the command-line value %s is empty; give all five: TAPE SYMBOLS START STOP OUTPUT\n",
                   kValueNames[i]);
      return 3;
    }
    if (p.find(' ') != std::string::npos) {
      std::fprintf(stderr, "qv_tas: command-line values cannot hold blanks: \"%s\"\n", p.c_str());
      return 3;
    }
    // Joined with single blanks, e.g. "t.qvt AAPL 09:30 16:00 out.csv". This is why empty values
    // and values holding blanks are refused above.
    commandLine += (commandLine.empty() ? "" : " ") + p;
  }

  std::error_code ec;
  if (workGiven && !std::filesystem::is_directory(work, ec)) {
    std::fprintf(stderr, "qv_tas: the working folder \"%s\" does not exist\n", work.c_str());
    return 3;
  }
  // Errors are ignored here, so the default folder is made even for --show. A folder that cannot
  // be made shows up later when files in it are used.
  std::filesystem::create_directories(work, ec);
  // Absolute and ending in '/', so that every file of the folder is named by appending, e.g.
  // folder + "registry.txt".
  const std::string folder = std::filesystem::absolute(work, ec).string() + "/";
  YarmicClass api;
  tas::StdFileOps files;
  tas::FileSettingsStore store(files, folder + "registry.txt");
  NoViewer viewer;
  tas::MapDialog dialog = tas::MapDialog::withSettingsControls();
  tas::TasApp app(api, files, store, viewer, dialog, folder);

  // Search order: only the --lib path when one is given. Otherwise libqv.so beside the program,
  // then two folders up, then the bare name left to the system's library search.
  std::vector<std::string> libs;
  if (!lib.empty()) {
    libs.push_back(lib);
  } else {
    char self[4096];
    // readlink does not add a terminating NUL. One byte is kept free for the one written below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      const std::filesystem::path dir = std::filesystem::path(self).parent_path();
      libs.push_back((dir / "libqv.so").string());
      // With the program at /b/bin/x/qv_tas this gives /b/libqv.so.
      libs.push_back((dir / "../../libqv.so").lexically_normal().string());
    }
    libs.push_back("libqv.so");
  }
  if (!app.loadLibrary(libs)) {
    std::fprintf(stderr, "qv_tas: no decoder library could be loaded (use --lib PATH)\n");
    return 3;
  }
  // Only looking (--show, --no-run, no --save): nothing is written.
  app.initialise(commandLine, config, !run && !save);
  PrintNotices(app);
  // Notices are printed first, so a refused command line is explained before exit 3.
  if (app.commandLineRefused()) return 3;
  // A stored name whose path would be too long names no file that could be loaded or saved.
  if (app.config().pathTooLong()) {
    std::fprintf(stderr, "qv_tas: nothing was run or saved\n");
    return 3;
  }
  // A stored configuration that cannot be loaded is kept: only --save writes that name again.
  if (app.config().damaged() && !save) {
    std::fprintf(stderr, "qv_tas: nothing was run or saved\n");
    return 3;
  }
  // Applied after initialise and in command-line order: the last --set of a field wins, and the
  // checks come after all the texts.
  for (const auto& [control, text] : sets) dialog.setText(control, text);
  for (const auto& [control, on] : checks) dialog.setChecked(control, on);
  std::vector<std::string> problems;
  // Validates the dialog into the settings. Each problem is printed, and the exit with 3 comes
  // before any save or run.
  if (!tas::readDialog(dialog, app.settings(), &problems)) {
    for (const std::string& p : problems) std::fprintf(stderr, "qv_tas: %s\n", p.c_str());
    return 3;
  }
  // A save comes before the run, so a run that fails later still leaves the configuration written.
  // A failed save ends with 1.
  if (save) {
    const bool saved = app.saveConfiguration();
    PrintNotices(app);
    if (!saved) return 1;
  }
  // Status lines never mix into a report written to standard output.
  FILE* status = IsStandardOutput(tas::fieldText(app.settings().output)) ? stderr : stdout;
  if (show) Show(status, app.settings(), app.title());
  // --show and --no-run end here with 0, after any save and display.
  if (!run) return 0;

  // Ctrl-C, a kill and a closed terminal all stop the run: the report keeps the lines written so
  // far, whole. A hang-up that the program was started to ignore (nohup) stays ignored.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  // SA_RESTART lets system calls interrupted by the signal go on rather than fail with EINTR, so
  // only the flag stops the run.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction hangUp {};
  // The current SIGHUP disposition is read first. The handler is installed only when the signal
  // was not already ignored.
  if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) sigaction(SIGHUP, &sa, nullptr);
  // A reader that goes away (`qv_tas ... /dev/stdout | head`) ends the run with the lines written
  // so far: the failed write says so, no signal ends the program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE and the run ends through its
  // write error path instead of being killed.
  sigaction(SIGPIPE, &ignore, nullptr);
  std::fprintf(status, "%s %s\n", app.title().c_str(), app.versionText().c_str());
  std::fflush(status);
  // The first press starts the run. The press inside the loop, after a signal, asks the same run
  // to stop.
  app.onRunButton();
  bool stopAsked = false;
  // Polled once before the loop so that a wait notice present at once is told without a 50 ms
  // delay.
  tas::TimerView v = app.onTimer();
  auto tell = [](const tas::TimerView& t) {
    if (t.waitNotice.empty()) return;
    std::fprintf(stderr, "qv_tas: %s; press Ctrl-C to stop the run\n", t.waitNotice.c_str());
    std::fflush(stderr);
  };
  tell(v);
  // Runs until the app is idle and its worker thread has ended; onTimer is polled on each 50 ms
  // tick.
  while (app.state() != tas::kIdle || app.workerAlive()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The stop is asked only once, so a second Ctrl-C does not press the button again and start a
    // new run.
    if (g_interrupted.load() && !stopAsked) {
      stopAsked = true;
      app.onRunButton();
    }
    v = app.onTimer();
    tell(v);
  }
  // The worker is joined before the last onTimer, so the final status, line and byte counts are
  // the run's last.
  app.waitWorker();
  v = app.onTimer();
  PrintNotices(app);
  // A start that was refused prints no summary. Its status is 3 for bad arguments and 1 otherwise.
  if (app.lastStartRefused()) return app.badArguments() ? 3 : 1;
  std::fprintf(status, "%s: %s lines, %s -> %s\n", v.status.c_str(), v.lines.c_str(), v.bytes.c_str(),
               tas::fieldText(app.settings().output).c_str());
  // The run's name differs from the tape field when the run went on from a tape-state file.
  const std::string ran = app.lastRunName();
  if (!ran.empty() && ran != tas::fieldText(app.settings().tape))
    std::fprintf(status, "(resumed from tape state %s)\n", tas::fileNameOf(ran).c_str());
  std::fflush(status);
  // Tape errors are only reported here; the exit status comes from app.exitCode().
  if (app.tapeErrors() > 0)
    std::fprintf(stderr, "qv_tas: the decoder reported %llu error%s on the tape's data; the first: %s\n",
                 static_cast<unsigned long long>(app.tapeErrors()), app.tapeErrors() == 1 ? "" : "s",
                 app.firstTapeError().c_str());
  return app.exitCode();
}
