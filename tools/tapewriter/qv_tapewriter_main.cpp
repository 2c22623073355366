// qv_tapewriter: writes test tapes.
//
//   qv_tapewriter --sample PATH [options]
//   qv_tapewriter --session PATH [--date YYYYMMDD] [--seed N] [--messages N] [--symbols N]
//
// Options:
//   --date YYYYMMDD         session date (default: the file name's eight digits, else 20240102)
//   --blocks N              let the payload run into N blocks (default 1)
//   --no-end-of-day         leave out the absolute frame that ends the tape day
//   --close MODE            short (default) | aligned | open | truncate:BYTES
//   --corrupt WHAT          block:N | header | frame | time
//   --intent PATH|-         write what a decoder must report, one line per event
//   --session PATH          a synthetic trading session instead, as a real feed sends one:
//                           equities and their option contracts, exchange quotes with the best
//                           bid and offer, trades, market-maker quotes, categories and symbol
//                           changes (--seed, --messages, --symbols)
//   --tas-session PATH      the time-and-sales report session instead (TapeTasSession.h):
//                           equities, an option root, market makers and categories, with
//                           millisecond exchange times, or microsecond stamps with --micros
//                           (--seed, --seconds N, --per-second N, --futures, --pad-after S:
//                           end the block after the messages of second S of the day; repeatable)
//   --option-session PATH   the sample option session instead (TapeOptions.h; 2024-03-15), of the tape kind
//                           the name ends in (".qv1", ".qv2" or ".qv3"); with --reports DIR also
//                           the reports the option library must write for it, asked at the
//                           session's marker trade (matrix.txt, matrix.csv, chains.txt,
//                           closing.txt, closing.csv; TapeOptionReports.h) for a decoder of
//                           --decoder-version X.Y.Z (default 3.2.11)
//   --help
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "TapeMessages.h"
#include "TapeOptionReports.h"
#include "TapeSample.h"
#include "TapeTasSession.h"
#include "TapeWriter.h"

namespace {

void usage(std::FILE* to) {
  std::fputs(
      "usage: qv_tapewriter --sample PATH [--date YYYYMMDD] [--blocks N] [--no-end-of-day]\n"
      "                     [--close short|aligned|open|truncate:BYTES]\n"
      "                     [--corrupt block:N|header|frame|time] [--intent PATH|-]\n"
      "       qv_tapewriter --session PATH [--date YYYYMMDD] [--seed N] [--messages N] [--symbols N]\n"
      "       qv_tapewriter --tas-session PATH [--date YYYYMMDD] [--seed N] [--seconds N] [--per-second N]\n"
      "                     [--micros] [--futures] [--pad-after SECOND_OF_DAY]...\n"
      "       qv_tapewriter --option-session PATH.qv[123] [--reports DIR] [--decoder-version X.Y.Z]\n"
      "Writes a small valid tape (or one spoilt as asked) to PATH, or a synthetic trading session\n"
      "(default 100000 messages on 50 symbols). Tape files are named ########.*.qv? with the\n"
      "session date as the eight digits.\n",
      to);
}

bool parseUnsigned(const char* s, uint64_t& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (*end != '\0' || s[0] == '-') return false;
  out = v;
  return true;
}

bool parseDate(const char* s, uint32_t& day) {
  uint64_t v;
  if (!parseUnsigned(s, v) || std::strlen(s) != 8) return false;
  try {
    day = tapetest::dayNumber(int(v / 10000), unsigned(v / 100 % 100), unsigned(v % 100));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool parseVersion(const char* s, uint32_t& packed) {
  unsigned major = 0, minor = 0, build = 0;
  char tail = 0;
  if (!s || std::sscanf(s, "%u.%u.%u%c", &major, &minor, &build, &tail) != 3 || major > 255 || minor > 255 ||
      build > 65535)
    return false;
  packed = major << 24 | minor << 16 | build;
  return true;
}

bool writeText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The sample option session of the kind the name ends in and, with a folder, the reports the
// option library must write for it.
int writeOptionSession(const std::string& path, const std::string& reports, uint32_t version) {
  const tapetest::TapeKind* kind = tapetest::tapeKindOfFileName(path);
  if (!kind) {
    std::fprintf(stderr, "qv_tapewriter: %s does not end in .qv1, .qv2 or .qv3\n", path.c_str());
    return 2;
  }
  const uint32_t named = tapetest::tapeDateFromFileName(path);
  if (named != 0 && named != tapetest::dayNumber(2024, 3, 15))
    std::fprintf(stderr, "qv_tapewriter: warning: the sample option session is dated 2024-03-15, not as %s says\n",
                 path.c_str());
  try {
    tapetest::OptionSessionLog log;
    {
      tapetest::FileSink out(path);
      tapetest::SampleOptionSession o;
      o.kind = kind->digit;
      log = tapetest::writeSampleOptionSession(out, o);
    }
    if (!reports.empty()) {
      tapetest::OptionReportSpec spec;
      spec.at = log.firstTradeOf(tapetest::kSampleMarker);
      spec.decoderVersion = version;
      const tapetest::OptionReports r = tapetest::expectedOptionReports(log, spec);
      const std::pair<const char*, const std::string*> files[] = {{"matrix.txt", &r.matrixText},
                                                                  {"matrix.csv", &r.matrixCsv},
                                                                  {"chains.txt", &r.chainReport},
                                                                  {"closing.txt", &r.closingText},
                                                                  {"closing.csv", &r.closingCsv}};
      for (const auto& [name, text] : files) {
        if (!writeText(reports + "/" + name, *text)) {
          std::fprintf(stderr, "qv_tapewriter: cannot write %s/%s\n", reports.c_str(), name);
          return 1;
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_tapewriter: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using tapetest::SampleOptions;
  std::string path, intentPath;
  bool haveDate = false;
  SampleOptions o;
  bool session = false, tasSession = false, optionSession = false;
  std::string reportsDir;
  uint32_t decoderVersion = 0x0302000B;
  tapetest::TasSessionSpec tas;
  tapetest::SessionSpec spec;
  spec.messages = 100000;
  spec.record = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char* what) {
      if (!v) {
        std::fprintf(stderr, "qv_tapewriter: %s needs %s\n", a.c_str(), what);
        std::exit(2);
      }
      ++i;
    };
    uint64_t n;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--sample") {
      need("a path");
      path = v;
    } else if (a == "--session") {
      need("a path");
      path = v;
      session = true;
    } else if (a == "--option-session") {
      need("a path");
      path = v;
      optionSession = true;
    } else if (a == "--reports") {
      need("a folder");
      reportsDir = v;
    } else if (a == "--decoder-version") {
      need("X.Y.Z");
      if (!parseVersion(v, decoderVersion)) {
        std::fprintf(stderr, "qv_tapewriter: bad --decoder-version %s\n", v);
        return 2;
      }
    } else if (a == "--tas-session") {
      need("a path");
      path = v;
      tasSession = true;
    } else if (a == "--micros") {
      tas.micros = true;
    } else if (a == "--futures") {
      tas.futures = true;
    } else if (a == "--pad-after") {
      need("a second of the day");
      if (!parseUnsigned(v, n) || n >= 86400) {
        std::fprintf(stderr, "qv_tapewriter: bad --pad-after\n");
        return 2;
      }
      tas.padAfter.push_back(uint32_t(n));
    } else if (a == "--seconds" || a == "--per-second") {
      need("a number");
      if (!parseUnsigned(v, n) || n == 0 || n > (a == "--seconds" ? 80000u : 990u)) {
        std::fprintf(stderr, "qv_tapewriter: bad %s\n", a.c_str());
        return 2;
      }
      (a == "--seconds" ? tas.seconds : tas.perSecond) = uint32_t(n);
    } else if (a == "--seed" || a == "--messages" || a == "--symbols") {
      need("a number");
      if (!parseUnsigned(v, n) || (a != "--seed" && (n == 0 || n > 4000000000ull))) {
        std::fprintf(stderr, "qv_tapewriter: bad %s\n", a.c_str());
        return 2;
      }
      if (a == "--seed")
        spec.seed = tas.seed = n;
      else if (a == "--messages")
        spec.messages = n;
      else
        spec.symbols = uint32_t(n);
    } else if (a == "--date") {
      need("YYYYMMDD");
      if (!parseDate(v, o.tapeDate)) {
        std::fprintf(stderr, "qv_tapewriter: bad date %s\n", v);
        return 2;
      }
      haveDate = true;
    } else if (a == "--blocks") {
      need("a count");
      if (!parseUnsigned(v, n) || n == 0 || n > 4096) {
        std::fprintf(stderr, "qv_tapewriter: --blocks wants 1 to 4096\n");
        return 2;
      }
      o.blocks = uint32_t(n);
    } else if (a == "--no-end-of-day") {
      o.endOfDay = false;
    } else if (a == "--close") {
      need("a mode");
      std::string m = v;
      if (m == "short") {
        o.close = tapetest::CloseMode::ShortBlock;
      } else if (m == "aligned") {
        o.close = tapetest::CloseMode::AlignedPlusEmptyBlock;
      } else if (m == "open") {
        o.close = tapetest::CloseMode::LeaveOpen;
      } else if (m.rfind("truncate:", 0) == 0 && parseUnsigned(m.c_str() + 9, n)) {
        o.close = tapetest::CloseMode::Truncate;
        o.truncateAt = n;
      } else {
        std::fprintf(stderr, "qv_tapewriter: bad close mode %s\n", v);
        return 2;
      }
    } else if (a == "--corrupt") {
      need("what to spoil");
      std::string m = v;
      if (m == "header") {
        o.corrupt = SampleOptions::Corrupt::HeaderCheck;
      } else if (m == "frame") {
        o.corrupt = SampleOptions::Corrupt::FrameCheck;
      } else if (m == "time") {
        o.corrupt = SampleOptions::Corrupt::TimeCheck;
      } else if (m.rfind("block:", 0) == 0 && parseUnsigned(m.c_str() + 6, n) && n < 0xFFFFFFFFull) {
        o.corrupt = SampleOptions::Corrupt::BlockCheck;
        o.corruptBlock = uint32_t(n);
      } else {
        std::fprintf(stderr, "qv_tapewriter: bad corruption %s\n", v);
        return 2;
      }
    } else if (a == "--intent") {
      need("a path or -");
      intentPath = v;
    } else {
      std::fprintf(stderr, "qv_tapewriter: unknown argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (path.empty()) {
    usage(stderr);
    return 2;
  }
  if (optionSession) return writeOptionSession(path, reportsDir, decoderVersion);
  uint32_t named = tapetest::tapeDateFromFileName(path);
  if (named == 0)
    std::fprintf(stderr, "qv_tapewriter: warning: %s does not follow the tape pattern ########.*.qv?\n", path.c_str());
  else if (!haveDate)
    o.tapeDate = named;

  if (tasSession) {
    try {
      tapetest::FileSink out(path);
      tapetest::HeaderSpec h;
      h.tapeDate = o.tapeDate;
      h.banner = tapetest::kTasBanner;
      tapetest::TapeWriter w(out, h);
      const tapetest::TasSessionResult r = tapetest::writeTasSession(w, tas);
      w.close();
      std::printf("%s: %zu messages\n", path.c_str(), r.messages.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qv_tapewriter: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (session) {
    try {
      tapetest::FileSink out(path);
      tapetest::HeaderSpec h;
      h.tapeDate = o.tapeDate;
      tapetest::TapeWriter w(out, h);
      const tapetest::SessionResult r = tapetest::writeSyntheticSession(w, spec);
      w.close();
      std::printf("%s: %llu messages on %u symbols\n", path.c_str(), static_cast<unsigned long long>(r.messages),
                  spec.symbols);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qv_tapewriter: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  try {
    tapetest::FileSink out(path);
    tapetest::Intent intent = tapetest::writeSampleTape(out, o);
    if (!intentPath.empty()) {
      std::string text = intent.text();
      std::FILE* f = intentPath == "-" ? stdout : std::fopen(intentPath.c_str(), "w");
      if (!f || std::fputs(text.c_str(), f) < 0 || (f != stdout && std::fclose(f) != 0)) {
        std::fprintf(stderr, "qv_tapewriter: cannot write %s\n", intentPath.c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_tapewriter: %s\n", e.what());
    return 1;
  }
  return 0;
}
