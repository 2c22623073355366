#include "TasRun.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "TasChecks.h"

namespace tas {

namespace {

thread_local Run* tl_run = nullptr;

int QV_STDCALL RecordCallback(const YarmicSystem* sys, const YarmicMessage* m) {
  if (tl_run == nullptr || sys == nullptr || m == nullptr) return QvCALLBACKRETURN_STOP;
  return tl_run->onMessage(*sys, *m);
}

int QV_STDCALL FuturesCallback(const YarmicSystem* sys, const YarmicMessage* m) {
  if (tl_run == nullptr || sys == nullptr || m == nullptr) return QvCALLBACKRETURN_STOP;
  return tl_run->onFutures(*sys, *m);
}

int QV_STDCALL JudgeSpinCallback(const YarmicSystem*, const YarmicMessage* m) {
  if (tl_run != nullptr && m != nullptr) tl_run->judgeSpun(*m);
  return 0;
}

int QV_STDCALL ClearSpinCallback(const YarmicSystem*, const YarmicMessage* m) {
  if (m != nullptr) clearMarks(*m);
  return 0;
}

struct TapeListing {
  std::vector<YarmicTapeFile> tapes;
};

int QV_STDCALL CollectTape(void* param, const YarmicTapeFile* t) {
  auto* l = static_cast<TapeListing*>(param);
  if (t == nullptr || l->tapes.size() >= 1024) return l->tapes.size() >= 1024 ? 1 : 0;
  YarmicTapeFile copy = *t;
  copy.PathnameStrZ[sizeof copy.PathnameStrZ - 1] = '\0';
  copy.PermSet[sizeof copy.PermSet - 1] = '\0';
  l->tapes.push_back(copy);
  return 0;
}

constexpr uint32_t kSpinId = 1;
constexpr uint32_t kEndOfTapeDayMs = 86400000;

// Milliseconds of the steady clock, never 0 (0 stands for "not waiting").
int64_t steadyMs() {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return ms != 0 ? ms : 1;
}

}  // namespace

uint32_t runControlFlags(bool mmQuotes, bool exgQuotes, bool tradeBbo, bool optionLists) {
  uint32_t f = mmQuotes ? QvCF_MEMORY_ADDRESS : QvCF_MEMORY_ADDRESS | QvCF_EXCLUDE_QUOTES2;
  if (!exgQuotes && !tradeBbo) f += QvCF_EXCLUDE_QUOTES;
  if (!optionLists) f += QvCF_EXCLUDE_OPRA;
  return f;
}

std::string fileNameOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string stateStem(const std::string& name) {
  const size_t first = name.find('.');
  if (first == std::string::npos) return {};
  const size_t second = name.find('.', first + 1);
  if (second == std::string::npos) return {};
  return name.substr(0, second + 1);
}

std::string stateFileName(const std::string& work, const std::string& stem, uint32_t flags, int hour, int minute) {
  if (stem.empty()) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X.%02d%02d.qvs", flags, hour, minute);
  return work + stem + buf;
}

std::string liveStateStem(const QvDate& date, const char* permissionSet) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d%02d%02d.%.16s.", int(date.Year), int(date.Month), int(date.Day),
                permissionSet != nullptr ? permissionSet : "");
  return buf;
}

std::vector<std::string> stateCandidates(const std::string& work, const std::string& stem, uint32_t flags,
                                         uint32_t startMs) {
  std::vector<std::string> out;
  if (stem.empty()) return out;
  const int startMinute = int(startMs / 60000);
  for (int m = startMinute - 1; m >= 59; --m) {
    if (flags != kFullStateFlags) out.push_back(stateFileName(work, stem, flags, m / 60, m % 60));
    out.push_back(stateFileName(work, stem, kFullStateFlags, m / 60, m % 60));
  }
  return out;
}

uint32_t stateFileFlags(const std::string& path) {
  // "<stem>XXXXXXXX.HHMM.qvs": the tag is the eight hex digits before ".HHMM.qvs".
  const std::string name = fileNameOf(path);
  if (name.size() < 9 + 8 + 1) return kUncheckedFullStateFlags;
  const std::string tag = name.substr(name.size() - 9 - 8, 9);
  if (tag[8] != '.') return kUncheckedFullStateFlags;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = tag[size_t(i)];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = uint32_t(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = uint32_t(c - 'A' + 10);
    else
      return kUncheckedFullStateFlags;
    v = v * 16 + d;
  }
  return v;
}

bool tapeVersion(const char* t, int& major, int& minor) {
  if (t == nullptr) return false;
  for (int i = 0; i < 12; ++i)
    if (t[i] == '\0') return false;
  const char* p = t + 12;
  long a = 0, b = 0;
  int n = 0;
  while (*p >= '0' && *p <= '9' && n < 6) a = a * 10 + (*p++ - '0'), ++n;
  if (n == 0 || *p != '.') return false;
  ++p;
  n = 0;
  while (*p >= '0' && *p <= '9' && n < 6) b = b * 10 + (*p++ - '0'), ++n;
  if (n == 0) return false;
  major = int(a);
  minor = int(b);
  return true;
}

namespace {

uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// The tapes' CRC-32 register step (reflected polynomial 0xEDB88320, no inversion).
uint32_t crc32Run(uint32_t reg, const char* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) reg = (reg >> 8) ^ table[(reg ^ uint8_t(p[i])) & 0xFFu];
  return reg;
}

}  // namespace

bool tapeIdentity(const std::string& head, TapeIdentity& out) {
  // The header opens block 0: (size code at 255 + 1) x 256 bytes, the date at 264, the permission
  // set at 280, and a check word that brings the register, started at all ones, to 0.
  if (head.size() < 256) return false;
  const size_t length = (size_t(uint8_t(head[255])) + 1) * 256;
  if (length < 288 || head.size() < length) return false;
  if (crc32Run(0xFFFFFFFFu, head.data(), length) != 0) return false;
  out.date = le32(head, 264);
  out.permissionSet = le32(head, 280);
  return true;
}

bool stateHeaderFits(const std::string& head, const TapeIdentity& tape, uint32_t magic) {
  return head.size() >= kStateHeaderSize && le32(head, 0) == magic && le32(head, 4) == kStateHeaderSize &&
         le32(head, 8) == tape.date && le32(head, 16) == tape.permissionSet;
}

CommandLine splitCommandLine(const std::string& text) {
  CommandLine cl;
  size_t i = 0;
  while (i < text.size() && cl.values.size() < 5) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    cl.values.push_back(text.substr(i, j - i));
    i = j;
  }
  cl.given = !cl.values.empty();
  return cl;
}

std::vector<std::string> applyCommandLine(SettingsBlock& s, const CommandLine& cl) {
  std::vector<std::string> problems;
  if (!cl.given) return problems;
  // All five or none: a value left out would run with an empty one (no output, a start of 00:00).
  static const char* const kNames[] = {"TAPE", "SYMBOLS", "START", "STOP", "OUTPUT"};
  if (cl.values.size() < 5) {
    std::string missing;
    for (size_t i = cl.values.size(); i < 5; ++i) missing += std::string(missing.empty() ? "" : " ") + kNames[i];
    problems.push_back("the command line gives " + std::to_string(cl.values.size()) +
                       " of the five values TAPE SYMBOLS START STOP OUTPUT; missing: " + missing);
    return problems;
  }
  auto value = [&](size_t i) { return i < cl.values.size() ? cl.values[i] : std::string(); };
  auto fits = [&](const std::string& v, size_t field, const char* what) {
    if (v.size() >= field) {
      problems.push_back(std::string("the ") + what + " on the command line is " + std::to_string(v.size()) +
                         " characters long; its field holds " + std::to_string(field - 1));
      return;
    }
    // A script with CRLF line ends hands its last value on with a carriage return.
    for (const char c : v) {
      const unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) {
        problems.push_back(std::string("the ") + what + " on the command line \"" + escapedText(v) +
                           "\" holds a control character");
        return;
      }
    }
  };
  fits(value(0), sizeof s.tape, "tape path");
  fits(value(1), sizeof s.symbols, "symbol list");
  fits(value(4), sizeof s.output, "output path");
  uint32_t start = 0, stop = 0;
  std::string why = readRunTime(value(2), TimeRole::Start, start);
  if (!why.empty()) problems.push_back(why);
  why = readRunTime(value(3), TimeRole::Stop, stop);
  if (!why.empty()) problems.push_back(why);
  if (!problems.empty()) return problems;
  setFieldText(s.tape, value(0));
  setFieldText(s.symbols, value(1));
  s.startMs = start;
  s.stopMs = stop;
  setFieldText(s.output, value(4));
  return problems;
}

// ---- TasApp ---------------------------------------------------------------------------------

TasApp::TasApp(YarmicClass& api, FileOps& files, SettingsStore& store, ProcessStarter& starter, DialogIO& dialog,
               std::string workFolder)
    : api_(api),
      files_(files),
      store_(store),
      starter_(starter),
      dialog_(dialog),
      work_(std::move(workFolder)),
      config_(files, store, work_),
      settings_(defaultSettings(work_)) {}

TasApp::~TasApp() {
  if (state_.load() == kRunning) state_.store(kStopRequested);
  if (run_) run_->requestStop();
  waitWorker();
}

bool TasApp::loadLibrary(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    const unsigned v = api_.LoadYarmic(n.c_str());
    if (v >= 2) {
      libraryVersion_ = v;
      return true;
    }
    api_.UnloadYarmic();
  }
  libraryVersion_ = 0;
  return false;
}

std::string TasApp::versionText() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "v%u.%u.%u", YarmicClass::GetMajorVersion(int(libraryVersion_)),
                YarmicClass::GetMinorVersion(int(libraryVersion_)), YarmicClass::GetBuildVersion(int(libraryVersion_)));
  return buf;
}

void TasApp::initialise(const std::string& commandLine, const std::string& configName, bool readOnly) {
  files_.makeFolder(work_);
  std::string stored;
  if (config_.readStore(&stored) == ConfigFiles::StoredName::Ignored)
    notify(false, "the stored configuration name \"" + escapedText(stored) +
                      "\" is not a plain file name in the working folder; it is ignored and \"" + config_.name() +
                      "\" is used");
  // A name given for this start is taken as it stands: a path or anything else that is no plain
  // file name is refused, never cut down to a name it does not say.
  if (!configName.empty() && !config_.setName(configName)) {
    notify(true, "the configuration name \"" + escapedText(configName) +
                     "\" is not a plain file name (no folder, no '/', '\\' or ':', at most 259 characters)");
    commandLineRefused_ = true;
    badArguments_.store(true);
  }
  std::string why;
  switch (config_.load(settings_, &why, !readOnly)) {
    case ConfigFiles::Loaded::Valid:
      break;
    case ConfigFiles::Loaded::Missing:
      // The first start: the defaults become the stored configuration (not when only looking).
      settings_ = defaultSettings(work_);
      if (!readOnly) config_.save(settings_);
      break;
    case ConfigFiles::Loaded::Damaged:
      // Shown with the defaults, but never saved over the file: the user's settings may be in it.
      settings_ = defaultSettings(work_);
      if (config_.pathTooLong()) {
        notify(true, "the configuration file \"" + escapedText(config_.fullPath()) + "\" cannot be used: " + why);
      } else {
        notify(true, "the configuration file \"" + escapedText(config_.path()) + "\" cannot be loaded: " + why +
                         ". It is kept as it is; only an explicit save writes it again, setting the damaged file "
                         "aside as \"" +
                         escapedText(config_.name()) + ".bad\" (or the next free \".bad.N\")");
      }
      badArguments_.store(true);
      break;
  }
  const CommandLine cl = splitCommandLine(commandLine);
  commandLine_ = cl.given;
  const std::vector<std::string> problems = applyCommandLine(settings_, cl);
  for (const std::string& p : problems) notify(true, p);
  if (!problems.empty()) {
    commandLineRefused_ = true;
    badArguments_.store(true);
  }
  const bool refused = badArguments_.load();
  state_.store(settings_.autoStart && !refused ? kStartRequested : kIdle);
  autoStartPending_ = settings_.autoStart && !refused;
  // An unattended session that cannot run ends, with the notices told first (a window program
  // under Auto Close writes them to its standard error: it never waits for a person).
  if (refused && settings_.autoClose) closePending_.store(true);
  fillDialog(dialog_, settings_);
}

void TasApp::notify(bool error, const std::string& text, bool info) {
  std::lock_guard<std::mutex> lock(textMutex_);
  notices_.push_back(Notice{error, text, info});
}

std::vector<Notice> TasApp::takeNotices() {
  std::lock_guard<std::mutex> lock(textMutex_);
  std::vector<Notice> out;
  out.swap(notices_);
  return out;
}

bool TasApp::saveConfiguration() {
  std::string keptAs;
  if (config_.saveReplacingDamaged(settings_, &keptAs)) {
    if (!keptAs.empty())
      notify(false, "the configuration file that could not be loaded is kept as \"" + escapedText(keptAs) + "\"");
    if (!commandLineRefused_) badArguments_.store(false);
    return true;
  }
  SettingsBlock copy = settings_;
  sanitize(copy);
  const std::string p = config_.path();
  std::string why = "it could not be written";
  const std::string problem = blockProblem(copy);
  if (!problem.empty())
    why = problem;
  else if (p.empty())
    why = "its path would be longer than " + std::to_string(ConfigFiles::kMaxPath - 1) + " characters";
  else if (config_.damaged())
    why = "the damaged file there could not be set aside";
  notify(true, "the configuration \"" + escapedText(config_.fullPath()) + "\" was not saved: " + why);
  return false;
}

void TasApp::onRunButton() {
  int s = state_.load();
  if (s == kRunning) {
    if (state_.compare_exchange_strong(s, kStopRequested)) {
      userStopped_.store(true);
      // The run keeps its stop also when Run is pressed again before it has ended.
      if (run_) run_->requestStop();
      std::lock_guard<std::mutex> lock(textMutex_);
      if (haveSystem_) {
        const YarmicSystem copy = lastSystem_;  // only ThreadInstance is read
        api_.SignalWaitEvent(&copy, true);
      }
    }
    return;
  }
  state_.store(kStartRequested);
}

std::string TasApp::statusText() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return status_;
}

void TasApp::setStatus(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  status_ = text.substr(0, 63);
}

bool TasApp::workerAlive() const { return worker_.joinable() && !workerDone_.load(); }

void TasApp::waitWorker() {
  if (worker_.joinable()) worker_.join();
  run_.reset();
}

TimerView TasApp::onTimer() {
  TimerView v;
  if (settings_.autoClose && closePending_.exchange(false)) {
    v.shutDown = true;
  }
  if (state_.load() == kStartRequested) {
    if (worker_.joinable() && workerDone_.load()) waitWorker();
    if (!worker_.joinable()) {
      state_.store(kRunning);
      setStatus("Start-up");
      if (!startRun()) {
        lastFailed_.store(true);
        int s = kRunning;
        state_.compare_exchange_strong(s, kIdle);
      }
    }
  }
  const int s = state_.load();
  v.running = s == kRunning;
  v.viewOutput = bytes_.load() > 0;
  char buf[64];
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    v.status = status_;
    std::snprintf(buf, sizeof buf, "%02d/%02d/%d", int(date_.Month), int(date_.Day), int(date_.Year));
    v.date = buf;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(time_.Hour), int(time_.Minute), int(time_.Second));
    v.time = buf;
  }
  const int64_t waitSince = tapeWaitSince_.load();
  if (waitSince != 0 && v.running && steadyMs() - waitSince >= kTapeWaitNoticeMs) {
    v.waitingForTape = true;
    const std::string tape = fieldText(settings_.tape);
    v.status = tape.empty() ? kFeedWaitStatus : kTapeWaitStatus;
    if (!waitNoticeGiven_) {
      waitNoticeGiven_ = true;
      // The live tape (an empty tape field) is the feed of the first access server that runs on
      // the machine: the decoder takes it, or waits until there is one.
      v.waitNotice = tape.empty() ? "the tape is <Realtime>, the live feed: the run waits for the feed of the first "
                                    "access server running on this machine, and nothing has come from it for 2 s; the "
                                    "report keeps every line written so far"
                                  : "the tape \"" + tape +
                                        "\" ends before its last message: the run waits for it to grow, as for a tape "
                                        "still being written; the report keeps every line written so far";
    }
  }
  v.number = std::to_string(number_.load());
  v.bytes = byteDisplay(bytes_.load());
  v.lines = std::to_string(lines_.load());
  return v;
}

bool TasApp::shutdown(int waitMs, const std::function<void()>& idle) {
  int s = state_.load();
  if (s != kStopRequested) state_.store(kStopRequested);
  if (run_) run_->requestStop();
  setStatus("Shut-down");
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    if (haveSystem_ && worker_.joinable() && !workerDone_.load()) {
      const YarmicSystem copy = lastSystem_;
      api_.SignalWaitEvent(&copy, true);
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (worker_.joinable() && !workerDone_.load() && std::chrono::steady_clock::now() < until) {
    if (idle) idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (worker_.joinable() && !workerDone_.load()) return false;
  waitWorker();
  return true;
}

bool TasApp::onClose(int waitMs, const std::function<void()>& idle) {
  readDialog(dialog_, settings_);
  if (!commandLine_) config_.save(settings_);
  return shutdown(waitMs, idle);
}

bool TasApp::saveConfigAs(const std::string& name) {
  const std::string cut = name.substr(0, 259);
  if (!isPlainFileName(cut)) {
    notify(true, "\"" + cut + "\" is not a plain file name in the working folder; nothing was saved");
    return false;
  }
  std::vector<std::string> problems;
  SettingsBlock next = settings_;
  if (!readDialog(dialog_, next, &problems)) {
    for (const std::string& p : problems) notify(true, p);
    notify(true, "nothing was saved");
    return false;
  }
  settings_ = next;
  config_.setName(cut);
  return saveConfiguration();
}

bool TasApp::loadConfig(const std::string& chosenPath) {
  const std::string name = fileNameOf(chosenPath);
  if (!config_.setName(name)) {
    notify(true, "\"" + escapedText(name) + "\" is not a plain file name in the working folder");
    return false;
  }
  std::string why;
  switch (config_.load(settings_, &why)) {
    case ConfigFiles::Loaded::Valid:
      fillDialog(dialog_, settings_);
      return true;
    case ConfigFiles::Loaded::Missing:
      notify(true, "the configuration file \"" + escapedText(config_.path()) + "\" does not exist");
      return false;
    case ConfigFiles::Loaded::Damaged:
      notify(true, "the configuration file \"" + escapedText(config_.path()) + "\" cannot be loaded: " + why +
                       ". It is kept as it is; only an explicit save writes it again");
      return false;
  }
  return false;
}

bool TasApp::startViewer() {
  const std::string viewer = fieldText(settings_.viewer);
  const std::string output = fieldText(settings_.output);
  if (viewer.empty() || !files_.isFile(output)) return false;
  return starter_.start(viewer + " \"" + output + "\"");
}

bool TasApp::viewOutput() {
  if (startViewer()) return true;
  lines_.store(0);
  bytes_.store(0);
  return false;
}

int TasApp::exitCode() const {
  if (libraryVersion_ == 0) return 1;
  if (badArguments_.load()) return 3;
  if (lastFailed_.load()) return 1;
  if (lastStopped_.load()) return kExitStopped;
  return tapeErrors_.load() > 0 ? kExitTapeErrors : 0;
}

bool TasApp::refuseStart(bool badArguments, const std::vector<std::string>& problems) {
  badArguments_.store(badArguments);
  refused_.store(true);
  return startNotMade("Not started", problems);
}

bool TasApp::startNotMade(const std::string& status, const std::vector<std::string>& problems) {
  for (const std::string& p : problems) notify(true, p);
  notify(true, "the run was not started");
  setStatus(status);
  lastFailed_.store(true);
  autoStartPending_ = false;
  // Under Auto Close the program ends, as after a failed run, whoever asked for the start: a
  // scheduled job must never wait for a person.
  if (settings_.autoClose) closePending_.store(true);
  return false;
}

bool TasApp::startRun() {
  // Nothing is saved or created before every value and file has been checked.
  std::vector<std::string> problems;
  if (!readDialog(dialog_, settings_, &problems)) return refuseStart(true, problems);
  auto run = std::make_unique<Run>(*this, settings_);
  bool bad = false;
  const std::string problem = run->check(bad);
  if (!problem.empty()) return refuseStart(bad, {problem});
  autoStartPending_ = false;
  refused_.store(false);
  badArguments_.store(false);
  // A command-line session keeps the stored configuration as it is (only "Save Config.." saves).
  if (!commandLine_) config_.save(settings_);
  if (!run->prepare()) {
    // The file opened is one the program reads or keeps (its path changed after the checks).
    if (!run->refusal().empty()) return refuseStart(false, {run->refusal()});
    return startNotMade("Output file error: " + run->outputError(),
                        {"the output file \"" + escapedText(fieldText(settings_.output)) +
                         "\" cannot be written: " + run->outputError()});
  }
  lines_.store(0);
  bytes_.store(0);
  lastFailed_.store(false);
  lastStopped_.store(false);
  outputClosed_.store(false);
  tapeErrors_.store(0);
  tapeWaitSince_.store(0);
  waitNoticeGiven_ = false;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    haveSystem_ = false;
    firstTapeError_.clear();
  }
  run_ = std::move(run);
  workerDone_.store(false);
  Run* r = run_.get();
  try {
    worker_ = std::thread([this, r] {
      const int rc = r->work();
      (void)rc;
      workerEnded(*r, r->failed(), r->stopRequested());
    });
  } catch (const std::exception& e) {
    workerDone_.store(true);
    run_.reset();
    return startNotMade("Not started", {std::string("no thread could be started for the run: ") + e.what()});
  }
  return true;
}

void TasApp::workerEnded(Run& run, bool failed, bool stopped) {
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    lastRunName_ = run.tapeToRun();
    firstTapeError_ = run.firstTapeError();
  }
  tapeErrors_.store(run.tapeErrors());
  tapeWaitSince_.store(0);
  outputClosed_.store(run.outputClosed());
  if (!run.refusal().empty()) {
    // Found by the worker before the output was created: refused like a start, as bad arguments.
    notify(true, run.refusal());
    notify(true, "the run was not started");
    setStatus("Not started");
    badArguments_.store(run.refusalIsBadArguments());
    refused_.store(true);
  } else if (failed) {
    setStatus(run.failure());
  } else if (stopped) {
    setStatus("Stopped");
  } else if (run.tapeErrors() > 0) {
    // A run through a damaged tape is not a clean one: the count follows "Complete".
    const uint64_t n = run.tapeErrors();
    setStatus("Complete, " + std::to_string(n) + (n == 1 ? " tape error" : " tape errors"));
  } else {
    setStatus("Complete");
  }
  // An output refused once opened fails the run as a refused output file does before it.
  lastFailed_.store(failed || (!run.refusal().empty() && !run.refusalIsBadArguments()));
  lastStopped_.store(stopped);
  int s = kRunning;
  if (!state_.compare_exchange_strong(s, kIdle)) {
    s = kStopRequested;
    state_.compare_exchange_strong(s, kIdle);
  }
  const bool userStopped = userStopped_.exchange(false);
  if (settings_.autoClose && userStopped) {
    closePending_.store(false);
  } else if (settings_.autoClose) {
    closePending_.store(true);
  } else {
    startViewer();
  }
  workerDone_.store(true);
}

// ---- Run ------------------------------------------------------------------------------------

Run::Run(TasApp& app, const SettingsBlock& settings) : app_(app), api_(app.api_), s_(settings) {
  sanitize(s_);
  decoder_.priceFormat = api_.pfPriceFormat;
  decoder_.priceConvert = api_.pfPriceConvert;
  decoder_.definedString = api_.pfGetDefinedString;
  decoder_.stateGetExgQuotes = api_.pfStateGetExgQuotes;
  tape_ = fieldText(s_.tape);
}

Run::~Run() {
  if (out_) out_->close();
}

bool Run::stopRequested() const { return stop_.load() || app_.state_.load() == kStopRequested; }

void Run::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

std::string Run::check(bool& badArguments) {
  checked_ = true;
  badArguments = true;
  // The symbols: a file's contents when the field names one, else the field itself.
  SymbolSource source;
  std::string problem = readSymbolSource(app_.files_, fieldText(s_.symbols), source);
  if (problem.empty()) {
    lists_.build(source.text);
    problem = listCapacityProblem(lists_, source);
    if (problem.empty()) problem = emptyListProblem(lists_, source);
  }
  if (!problem.empty()) return problem;
  badArguments = false;
  listFile_ = source.file;
  const std::string output = fieldText(s_.output);
  problem = outputProblem(app_.files_, output, keptFiles());
  // Nor any other file the program keeps in its working folder (another configuration, a tape
  // state, a file set aside).
  if (problem.empty()) problem = managedOutputProblem(app_.files_, output, app_.work_);
  return problem;
}

bool Run::prepare() {
  if (!checked_) {
    bool bad = false;
    if (!check(bad).empty()) return false;
  }
  pending_ = 1;
  if (s_.generalFlags & gf::kCategories) categories_.build(fieldText(s_.categoryIds));
  const TapeKind kind = tapeKindOf(tape_);
  kindKnown_ = !tape_.empty();
  fmt_ = std::make_unique<ReportFormatter>(decoder_, s_, kind, &categories_);
  enable_ = fmt_->enableTable();
  runFlags_ = runControlFlags(enable_.mmQuote, enable_.exgQuote, (s_.tradeFlags & tf::kBbo) != 0,
                              !lists_.roots.empty() || !lists_.contracts.empty());
  statesOn_ = s_.useStates != 0;
  stem_ = tape_.empty() ? std::string() : stateStem(fileNameOf(tape_));
  // With futures roots the output is created only once their contracts are known to fit the list.
  if (lists_.futuresRoots > 0) return true;
  return openOutput();
}

std::vector<KeptFile> Run::keptFiles() const {
  return {{tape_, "the tape"},
          {app_.config_.path(), "the configuration file"},
          {app_.store_.file(), "the file that keeps the configuration name"},
          {listFile_, "the symbol list file"}};
}

bool Run::openOutput() {
  // The checks on the path are made again on the file opened, before a byte of it changes: a
  // folder link switched in between must not turn the report onto a file the program keeps. A
  // name of the kind the program keeps is not opened through a final link.
  const std::string output = fieldText(s_.output);
  const std::vector<KeptFile> kept = keptFiles();
  const OutputGuard guard = [&](const FileId& opened) {
    return openedOutputProblem(app_.files_, opened, output, kept, app_.work_);
  };
  const bool managedName = managedFileKind(splitOutputPath(output).name) != nullptr;
  std::string refusal;
  out_ = app_.files_.createOutput(output, managedName, guard, outputError_, refusal);
  if (!refusal.empty()) {
    refusal_ = refusal;
    refusalBad_ = false;
  }
  if (!out_) return false;
  // A live tape's kind is known only once it runs: its header is written before its first line.
  if (kindKnown_) {
    header_ = fmt_->header();
    if (out_->write(header_.data(), header_.size()) != header_.size()) {
      outputError_ = out_->error();
      return false;
    }
    headerWritten_ = true;
  }
  return true;
}

void Run::tapeWaits(bool waiting) {
  if (waiting == waiting_) return;
  waiting_ = waiting;
  app_.tapeWaitSince_.store(waiting ? steadyMs() : 0);
}

bool Run::writeOut(const std::string& text) {
  if (!out_) return false;
  if (!headerWritten_) {
    headerWritten_ = true;
    header_ = fmt_->header();
    if (out_->write(header_.data(), header_.size()) != header_.size()) return false;
  }
  return out_->write(text.data(), text.size()) == text.size();
}

int Run::work() {
  tl_run = this;
  // Futures roots are resolved by a short first run on the tape.
  if (lists_.futuresRoots > 0) {
    futures_ = std::make_unique<FuturesResolver>(lists_);
    api_.ProcessTape(tape_.c_str(), nullptr, 0, 0, &FuturesCallback);
    futures_.reset();
    // Contracts that the plain list could not take would be dropped without a word: refused.
    refusal_ = futuresCapacityProblem(lists_);
    refusalBad_ = true;
    if (!refusal_.empty()) {
      tl_run = nullptr;
      return 0;
    }
    if (stopRequested()) {
      tl_run = nullptr;
      return 0;
    }
    if (!openOutput()) {
      if (refusal_.empty()) fail("Output file error: " + outputError_);
      tl_run = nullptr;
      return 0;
    }
  }
  const bool oi = (s_.tradeFlags & tf::kOi) != 0;
  // Futures resolution may have filled the plain list; the option lists decide the flags.
  const uint32_t fresh = runControlFlags(enable_.mmQuote, enable_.exgQuote, (s_.tradeFlags & tf::kBbo) != 0,
                                         !lists_.roots.empty() || !lists_.contracts.empty());
  runFlags_ = fresh;
  name_ = tape_;
  int rc = 0;
  bool resumed = false;
  if (statesOn_ && !oi && !stopRequested()) {
    std::string tapeForStates = tape_;
    if (tape_.empty()) {
      TapeListing l;
      api_.ListTapes(0, &CollectTape, &l);
      std::sort(l.tapes.begin(), l.tapes.end(), [](const YarmicTapeFile& a, const YarmicTapeFile& b) {
        if (a.TapeDate.NDays != b.TapeDate.NDays) return a.TapeDate.NDays > b.TapeDate.NDays;
        return std::strcmp(a.PermSet, b.PermSet) < 0;
      });
      if (!l.tapes.empty()) tapeForStates = l.tapes.front().PathnameStrZ;
    }
    resumed = runFromState(tapeForStates, fresh, rc);
  }
  if (!resumed) rc = runOnce(tape_, fresh, fresh);
  tl_run = nullptr;
  if (rc < 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Error %d", rc);
    if (!decoderRefusal_.empty() && rc == decoderRefusalCode_) {
      // The decoder's own reason (it names the tape): told whole, and in the status line without
      // the tape's name when it begins with it.
      app_.notify(true, std::string("the decoder ended the run with ") + std::to_string(rc) + ": " +
                            escapedText(decoderRefusal_));
      const std::string named = name_ + ": ";
      const bool startsWithName = decoderRefusal_.compare(0, named.size(), named) == 0;
      fail(std::string(buf) + ": " + escapedText(startsWithName ? decoderRefusal_.substr(named.size()) : decoderRefusal_));
    } else {
      fail(buf);
    }
    app_.number_.store(rc);
  }
  checkOutputStillNamed();
  if (out_ && !out_->close() && !outputClosed_) {
    if (out_->readerGone()) {
      // The reader went away before the last lines reached it: a stop, as during the run.
      outputClosed_ = true;
      requestStop();
    } else {
      outputWriteFailed();
    }
  }
  out_.reset();
  if ((saveActive_ || saveRequested_) && !saveTemp_.empty()) app_.files_.remove(saveTemp_);
  return rc;
}

void Run::outputWriteFailed() {
  outputError_ = out_ ? out_->error() : std::string();
  if (failed()) return;
  // Told also where nobody reads the status line (an unattended run): the report ends with its
  // last whole line (WholeLineOutput cuts a failed write back).
  app_.notify(true, "the output file \"" + escapedText(fieldText(s_.output)) + "\" could not be written: " +
                        outputError_ + "; the report ends with the last whole line written before");
  fail("Output write error: " + outputError_);
}

void Run::checkOutputStillNamed() {
  if (!out_ || outputClosed_) return;
  const std::string output = fieldText(s_.output);
  const std::string gone = out_->nameProblem(output);
  if (gone.empty()) return;
  // The lines went into a file that the path no longer names (its folder or the file was
  // removed, renamed or replaced during the run): never reported as a report written there.
  app_.notify(true, "the output file \"" + escapedText(output) + "\" no longer holds the report written: " + gone +
                        "; its folder or the file was removed, renamed or replaced during the run");
  fail("Output file error: " + gone);
}

int Run::runOnce(const std::string& name, uint32_t controlFlags, uint32_t flagsOfRun, bool state) {
  name_ = name;
  resuming_ = state;
  stateRefusal_.clear();
  runFlags_ = flagsOfRun;
  pending_ = 1;
  styleDecided_ = false;
  tapeErrors_ = 0;
  firstTapeError_.clear();
  decoderRefusal_.clear();
  decoderRefusalCode_ = 0;
  outOfMemory_ = false;
  tapeEnded_ = false;
  if ((saveActive_ || saveRequested_) && !saveTemp_.empty()) app_.files_.remove(saveTemp_);
  saveActive_ = saveRequested_ = false;
  const int rc = api_.ProcessTape(name_.c_str(), nullptr, controlFlags, 0, &RecordCallback);
  resuming_ = false;
  return rc;
}

void Run::setAside(const std::string& stateFile, const char* why) {
  const std::string kept = tas::setAside(app_.files_, stateFile);
  if (kept.empty()) {
    app_.notify(false, "the tape-state file \"" + escapedText(stateFile) + "\" " + why +
                           "; it could not be set aside and is passed over");
  } else {
    app_.notify(false, "the tape-state file \"" + escapedText(stateFile) + "\" " + why + "; it is set aside as \"" +
                           escapedText(fileNameOf(kept)) + "\"",
                true);
  }
}

bool Run::runFromState(const std::string& tapeForStates, uint32_t fresh, int& rc) {
  // A state is offered to the decoder only when it is one of this very tape: its header names the
  // tape's date and permission set. Without a readable tape header no state is used (nor set aside).
  std::string head;
  TapeIdentity tape;
  if (!app_.files_.readFile(tapeForStates, head, kTapeHeaderMax) || !tapeIdentity(head, tape)) return false;
  // A run of a tape file resumes only states that go on with that very file. (The live tape's
  // states may go on in the feed's shared tape cache.)
  stateTape_ = tape_.empty() ? std::string() : tapeForStates;
  for (const std::string& c : stateCandidates(app_.work_, stateStem(fileNameOf(tapeForStates)), fresh, s_.startMs)) {
    if (stopRequested()) return false;
    // A state of a run with the checks off is never resumed, nor set aside: its frame check
    // registers were not kept up, so every later frame would read as damaged.
    const uint32_t saved = stateFileFlags(c);
    if ((saved & kChecksOffFlag) != 0 || !app_.files_.isFile(c)) continue;
    // Anything else (a cut file, random bytes, another tape's state) would be read as a tape.
    if (!app_.files_.readFile(c, head, kStateHeaderSize) || !stateHeaderFits(head, tape)) {
      setAside(c, "is no tape state of this tape");
      continue;
    }
    // The resumed run keeps the control flags the state was saved with.
    const uint64_t linesBefore = app_.lines_.load();
    rc = runOnce(c, saved, saved, true);
    // A state the decoder refuses, whatever its code, is set aside and the next older one (or
    // the tape) runs, unless the attempt had already reported lines or the user stopped it. So
    // is a state that turned out to go on with another tape (stopped before its first line).
    // A run that ran out of memory failed as it would have from the tape: no refusal of the state;
    // nor is a run the decoder ended with a refusal once the resumed tape ran (its reason is the
    // run's failure).
    const bool refused =
        !outOfMemory_ && (!stateRefusal_.empty() ||
                          (rc < 0 && app_.lines_.load() == linesBefore && decoderRefusal_.empty()));
    if (refused && !stopRequested()) {
      setAside(c, stateRefusal_.empty() ? "was refused by the decoder" : stateRefusal_.c_str());
      continue;
    }
    return true;
  }
  return false;
}

namespace {

// The decoder's return codes (QvAPIERR_, -1 to -15): reported in an Error status before anything
// of a tape, they are its refusal of the run it was asked for (-4: a resumed run finds no tape that
// is the state's tape), never a fault of a tape being decoded.
bool isRefusalCode(int32_t statusData) {
  return statusData < 0 && statusData >= QvAPIERR_NSODALLOC_ERROR;
}

// The decoder's error code of an exhausted heap: the run ends there (never a fault of the tape).
constexpr int32_t kHeapExhausted = 19;

// The reason in an Error status's text ("Error,<code>,<value>,<reason>"), or the whole text.
std::string errorReason(const char* display) {
  const std::string text = display != nullptr ? display : "";
  size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i) {
    at = text.find(',', at);
    if (at != std::string::npos) ++at;
  }
  return at != std::string::npos && at < text.size() ? text.substr(at) : text;
}

}  // namespace

void Run::heapExhausted(const char* display) {
  if (outOfMemory_) return;
  outOfMemory_ = true;
  // The decoder takes its larger heap when options are decoded: the run passes
  // QvCF_EXCLUDE_OPRA (the smaller heap where the library has one) only without an option list.
  // The heap's size is in the decoder's text.
  const char* help = (runFlags_ & QvCF_EXCLUDE_OPRA) != 0
                         ? "; an option list among the symbols (a root as ROOT+o or ROOT~o, or an option contract) "
                           "lets the decoder use its larger heap"
                         : "; the tape needs more than the decoder's largest heap holds";
  app_.notify(true, "the decoder ran out of memory (" + escapedText(errorReason(display)) + ")" + help);
  fail("The decoder ran out of memory");
}

int Run::whileResuming(const YarmicSystem& sys, const YarmicMessage& m) {
  // Refused once the decoder had begun: nothing more of this attempt is wanted.
  if (!resuming_) return QvCALLBACKRETURN_STOP;
  if (m.MessageType == QvMSG_STATUS) {
    if (sys.Status == QvCORESTATUS_LOADED_STATE) return kGoOn;
    if (sys.Status == QvCORESTATUS_ERROR && isRefusalCode(sys.StatusData)) {
      // The state is loaded, but the decoder finds no tape it can go on with (another tape at the
      // path, the tape gone or cut before the saved position): it ends the run before any message.
      // Not a failure of this run: the next older state, or the tape, runs instead.
      if (stateRefusal_.empty())
        stateRefusal_ = "was refused by the decoder (" + escapedText(errorReason(sys.StatusDisplay)) + ")";
      return QvCALLBACKRETURN_CONTINUE;
    }
  }
  // The first report of the tape the decoder goes on with: it must be this run's tape, however
  // spelt (the state's tape of the same date and permission set found at its own path would give
  // another tape's lines).
  resuming_ = false;
  stateRefusal_.clear();
  if (stateTape_.empty()) return kGoOn;
  char buf[512];
  std::memset(buf, 0, sizeof buf);
  const int n = api_.GetTapeName(buf, int(sizeof buf) - 1);
  const std::string resumed = n > 0 ? std::string(buf[0] == '\0' ? buf + 1 : buf) : std::string();
  if (!resumed.empty() && app_.files_.sameFile(resumed, stateTape_)) return kGoOn;
  stateRefusal_ = "is a state of another tape (" +
                  (resumed.empty() ? std::string("a feed's shared tape cache") : "\"" + escapedText(resumed) + "\"") +
                  ")";
  return QvCALLBACKRETURN_STOP;
}

void Run::applyLists() {
  const bool nonOptions = !lists_.plain.empty() || !lists_.roots.empty();
  const bool options = !lists_.contracts.empty() || !lists_.roots.empty();
  // Non-options first: the root marks must be set before contracts are judged.
  if (nonOptions) api_.SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_NON_OPTIONS, kSpinId, &JudgeSpinCallback, 0);
  if (options) api_.SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_OPTIONS, kSpinId, &JudgeSpinCallback, 0);
}

void Run::clearAllMarks() {
  api_.SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_NON_OPTIONS, kSpinId, &ClearSpinCallback, 0);
  api_.SpinSymbols(QvSPIN_ALL_EXGS, QvSPIN_OPTIONS, kSpinId, &ClearSpinCallback, 0);
}

void Run::judgeSpun(const YarmicMessage& m) { judge(lists_, m, JudgeContext{decoder_.definedString, newer_}); }

int Run::onFutures(const YarmicSystem& sys, const YarmicMessage& m) {
  if (stopRequested() || !futures_) return QvCALLBACKRETURN_STOP;
  return futures_->onMessage(sys, m);
}

std::string Run::saveName(const YarmicSystem& sys) const {
  const std::string stem = tape_.empty() ? liveStateStem(sys.qvDate, sys.PermissionSet) : stem_;
  return stateFileName(app_.work_, stem, runFlags_, sys.qvTime.Hour, sys.qvTime.Minute);
}

int Run::onStatus(const YarmicSystem& sys, const YarmicMessage&) {
  if (stopRequested()) return QvCALLBACKRETURN_STOP;
  {
    std::lock_guard<std::mutex> lock(app_.textMutex_);
    app_.lastSystem_ = sys;
    app_.haveSystem_ = true;
  }
  const char* display = sys.StatusDisplay != nullptr ? sys.StatusDisplay : "";
  const bool statesHere = statesOn_ && (!tape_.empty() ? !stem_.empty() : true);
  if (sys.Status != QvCORESTATUS_RUNNING) {
    app_.setStatus(display);
    switch (sys.Status) {
      case QvCORESTATUS_INITIALIZING:
        styleDecided_ = false;
        break;
      case QvCORESTATUS_ERROR:
        // A save's own ERROR status (refused, or asked for and never taken because the run stopped
        // first): the save fails, not the run; its error code follows.
        if (sys.StatusData == QvAPIERR_BAD_PARAMETERS && (saveRequested_ || saveActive_)) {
          saveFailed_ = true;
          break;
        }
        if (isRefusalCode(sys.StatusData)) {
          // The decoder's refusal of what it was asked for (-4: the tape cannot be opened), with its
          // reason: the run's result tells whether it ended the run (work()).
          decoderRefusalCode_ = sys.StatusData;
          decoderRefusal_ = errorReason(display);
          break;
        }
        if (uint32_t(sys.StatusData) >= 257u) {
          char buf[48];
          std::snprintf(buf, sizeof buf, "Error 0x%08X", unsigned(sys.StatusData));
          fail(buf);
          return QvCALLBACKRETURN_STOP;
        }
        if (sys.StatusData == kHeapExhausted) {
          heapExhausted(display);
          break;
        }
        // An error on the tape's data that decoding survives: counted, the run goes on.
        if (tapeErrors_++ == 0) firstTapeError_ = display;
        break;
      case QvCORESTATUS_COMPLETE:
        tapeEnded_ = true;
        break;
      case QvCORESTATUS_WAITFORCOREACCESS:
        // A tape file that ends before its last message: the loop waits for it to grow. The live
        // tape: the loop waits for its feed.
        tapeWaits(true);
        break;
      case QvCORESTATUS_LOADED_STATE:
        clearAllMarks();
        pending_ = 1;
        break;
      case QvCORESTATUS_SAVING_STATE:
        if (sys.StatusData == QvCSSAVESTATE_CAPTURE) {
          if (saveRequested_) {
            // The snapshot holds the state of this moment: the file is named by this clock, so a
            // file named HHMM never holds state later than HH:MM:59.999. A capture past the tape's
            // last message (the end of the tape day, 24:00, or the run's final step after the
            // tape's end) is of no use to a later run: it is cancelled, and whatever file it still
            // writes is removed.
            saveRequested_ = false;
            const bool pastTheEnd = tapeEnded_ || sys.qvTime.MsOfDay >= kEndOfTapeDayMs || sys.qvTime.Hour > 23;
            saveFinal_ = pastTheEnd ? std::string() : saveName(sys);
            saveActive_ = true;
            saveFailed_ = false;
            if (pastTheEnd) api_.SaveState(nullptr, QvSAVESTATE_CANCEL);
          }
        } else if (sys.StatusData == QvCSSAVESTATE_COMPLETE) {
          if (saveActive_) {
            // Only a save that reported no error replaces the file of its name.
            if (saveFailed_ || outOfMemory_ || saveFinal_.empty() || !app_.files_.isFile(saveTemp_) ||
                !app_.files_.moveReplace(saveTemp_, saveFinal_))
              app_.files_.remove(saveTemp_);
            saveActive_ = false;
          }
        } else if (sys.StatusData < 0) {
          // A failed save ends with its error code (no COMPLETE follows it; a request never
          // taken ends so without a CAPTURE): nothing of it is kept, and the next quarter hour
          // saves again.
          saveFailed_ = true;
          saveRequested_ = false;
          if (saveActive_) {
            app_.files_.remove(saveTemp_);
            saveActive_ = false;
          }
        }
        break;
      case QvCORESTATUS_TAPEOPEN: {
        int major = 0, minor = 0;
        if (tapeVersion(sys.TapeDisplay, major, minor)) newer_ = major > 1 || (major == 1 && minor > 20);
        break;
      }
      default:
        break;
    }
    return QvCALLBACKRETURN_CONTINUE;
  }
  if (waiting_ && sys.ClockUpdateInterval != QvCLOCK_NOCHANGE) tapeWaits(false);
  if (sys.ClockUpdateInterval >= QvCLOCK_SECOND) {
    app_.number_.store(sys.StatusData);
    app_.setStatus(display);
    if (statesHere && sys.ClockUpdateInterval >= QvCLOCK_MINUTE && sys.qvTime.Hour <= 23 &&
        sys.qvTime.Minute % 15 == 0 && !saveActive_ && !saveRequested_) {
      const std::string final = saveName(sys);
      if (!final.empty() && !app_.files_.isFile(final) &&
          api_.SaveState((final + ".temp").c_str(), QvSAVESTATE_ONEPASS) == 0) {
        saveRequested_ = true;
        saveTemp_ = final + ".temp";
      }
    }
    std::lock_guard<std::mutex> lock(app_.textMutex_);
    app_.date_ = sys.qvDate;
    app_.time_ = sys.qvTime;
  }
  return QvCALLBACKRETURN_CONTINUE;
}

int Run::onMessage(const YarmicSystem& sys, const YarmicMessage& m) {
  if (resuming_ || !stateRefusal_.empty()) {
    const int answer = whileResuming(sys, m);
    if (answer != kGoOn) return answer;
  }
  if (!kindKnown_ && kindAsks_ < 1000) {
    // A live run's tape name is a 0 byte followed by the cache's tape path.
    ++kindAsks_;
    char buf[512];
    std::memset(buf, 0, sizeof buf);
    const int n = api_.GetTapeName(buf, int(sizeof buf) - 1);
    if (n > 0) {
      const char* path = (buf[0] == '\0') ? buf + 1 : buf;
      fmt_->setTapeKind(tapeKindOf(path));
      kindKnown_ = true;
    }
  }
  if (m.MessageType == QvMSG_STATUS) {
    if (pending_ != 0 && sys.qvTime.MsOfDay >= s_.startMs &&
        (pending_ == 1 || sys.ClockUpdateInterval >= QvCLOCK_MINUTE)) {
      applyLists();
      pending_ = (lists_.anyEntries() && sys.qvTime.Hour == 0) ? 2 : 0;
    }
    return onStatus(sys, m);
  }
  if (waiting_) tapeWaits(false);
  if (m.MessageType == QvMSG_CATEGORY && (s_.tradeFlags & tf::kOi) &&
      m.coreData.Category.pqvStringCategory != nullptr && m.coreData.Category.pqvStringCategory->Atom == 67) {
    QvString* contract = contractString(m);
    const YarmicCategory& c = m.coreData.Category;
    if (contract != nullptr && c.pqvFields != nullptr && c.NFields > 0 && c.pqvFields[0].Set &&
        c.pqvFields[0].FieldType == QvCFT_32BIT)
      contract->UserData2 = c.pqvFields[0].data.i32Bit;
  }
  // The time window.
  const uint32_t start = s_.startMs, stop = s_.stopMs;
  if (s_.exchangeTime) {
    const uint32_t t = m.coreHeader.qvExgTimestamp.MsOfDay;
    if (t < start) return QvCALLBACKRETURN_CONTINUE;
    if (stop != 0 && t > stop)
      return sys.qvTime.MsOfDay > stop + 2000 ? QvCALLBACKRETURN_STOP : QvCALLBACKRETURN_CONTINUE;
  } else {
    const uint32_t t = sys.qvTime.MsOfDay;
    if (t < start) return QvCALLBACKRETURN_CONTINUE;
    if (stop != 0 && t > stop) return QvCALLBACKRETURN_STOP;
  }
  if (pending_ == 1) {
    applyLists();
    pending_ = (lists_.anyEntries() && sys.qvTime.Hour == 0) ? 2 : 0;
  }
  if (!enable_.enabled(m.MessageType)) return QvCALLBACKRETURN_CONTINUE;
  if (m.MessageType == QvMSG_CATEGORY) {
    const QvString* c = m.coreData.Category.pqvStringCategory;
    if (!categories_.selected(c != nullptr ? c->Atom : 0)) return QvCALLBACKRETURN_CONTINUE;
  }
  if (!styleDecided_) {
    const QvOptionHdr* h = m.coreHeader.pqvOptionHdr;
    if (h != nullptr && h->pqvsDateAndStrike != nullptr && h->pqvsDateAndStrike->String[0] != '\0' &&
        h->pqvsDateAndStrike->String[1] != '@') {
      styleDecided_ = true;
      newer_ = h->pqvsDateAndStrike->String[1] == ' ';
    }
  }
  judge(lists_, m, JudgeContext{decoder_.definedString, newer_});
  if (!wanted(m)) return QvCALLBACKRETURN_CONTINUE;
  fmt_->setNewerStyle(newer_);
  const size_t lines = fmt_->format(sys, m, lineBuf_);
  if (lines == 0) return QvCALLBACKRETURN_CONTINUE;
  if (!writeOut(lineBuf_)) {
    if (out_ && out_->readerGone()) {
      // The reader of the output (a pipe) has gone: the run stops with the lines written so far.
      outputClosed_ = true;
      requestStop();
    } else {
      outputWriteFailed();
    }
    return QvCALLBACKRETURN_STOP;
  }
  app_.lines_.fetch_add(lines);
  app_.bytes_.fetch_add(lineBuf_.size());
  return QvCALLBACKRETURN_CONTINUE;
}

}  // namespace tas
