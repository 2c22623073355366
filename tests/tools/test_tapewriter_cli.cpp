// The writer's command line and the growing-file helper, run for real: the program writes real
// files, a thread appends to a real file while another reads it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TapeGrowing.h"
#include "TapeOptionReports.h"
#include "TapeSample.h"

using namespace tapetest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, so a missing
// output shows up as a failed comparison rather than a throw.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
  Bytes b = readFile(path);
  return std::string(b.begin(), b.end());
}

// Each test gets its own directory under the temp folder, named by process id and removed in
// TearDown, so tapes, reports and captured output never carry over between tests.
class TapeWriterCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_tapewriter_cli_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Runs the program; returns its exit status; its standard error goes to err.
  int run(const std::string& args) {
    std::string cmd =
        std::string(QV_TAPEWRITER_CLI) + " " + args + " 2>" + path("stderr.txt") + " >" + path("stdout.txt");
    int st = std::system(cmd.c_str());
    err = readText(path("stderr.txt"));
    out = readText(path("stdout.txt"));
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string err, out;
  fs::path dir_;
};

}  // namespace

// The tape must be larger than the 512-byte header and smaller than one block. So the whole file
// is block 0 closed short, and its CRC over every byte ends at 0xFFFFFFFF.
TEST_F(TapeWriterCli, SampleMatchesTheLibraryAndIsSound) {
  std::string tape = path("20261211.sample.qv3");
  ASSERT_EQ(run("--sample " + tape + " --intent " + path("intent.txt")), 0) << err;
  EXPECT_EQ(err, "");
  Bytes file = readFile(tape);
  ASSERT_GT(file.size(), 512u);
  ASSERT_LT(file.size(), size_t(kBlockSize));
  EXPECT_EQ(crc32(0, file.data(), uInt(file.size())), 0xFFFFFFFFul);  // block 0, closed short
  EXPECT_EQ(crc32(0, file.data(), 512), 0xFFFFFFFFul);                // the header
  // Offset 264 holds the day number, taken here from the 20261211 in the file name.
  EXPECT_EQ(getLe32(&file[264]), dayNumber(2026, 12, 11));            // the date from the name
  SampleOptions o;
  o.tapeDate = dayNumber(2026, 12, 11);
  MemorySink mem;
  // The library, given the same date, must produce the program's bytes exactly, and the intent
  // file must be the text it returns.
  Intent in = writeSampleTape(mem, o);
  EXPECT_EQ(file, mem.bytes());
  EXPECT_EQ(readText(path("intent.txt")), in.text());
  EXPECT_NE(in.text().find("end complete"), std::string::npos);
}

TEST_F(TapeWriterCli, Switches) {
  struct Row {
    const char* args;
    const char* intentTail;  // last line of the intent
    int64_t size;            // -1: do not check
  } rows[] = {
      {"--corrupt header", "end error\n", -1},
      {"--corrupt frame", "end complete\n", -1},
      {"--close open --no-end-of-day", "end waits\n", -1},
      {"--close truncate:400", "end waits-for-file\n", 400},
      {"--blocks 3", "end complete\n", -1},
      {"--blocks 2 --close aligned --no-end-of-day", "end complete\n", 2 * int64_t(kBlockSize) + 4},
      {"--date 20240102 --corrupt block:0 --no-end-of-day", "end unspecified\n", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    std::string tape = path("20240105.AB.qv1");
    // "--intent -" sends the intent to stdout, so its last line can be checked.
    ASSERT_EQ(run("--sample " + tape + " " + r.args + " --intent -"), 0) << err;
    // Finds the newline before the final one and starts just after it. Example: "x\nend
    // complete\n" has size 15; rfind from index 13 finds index 1, so the tail is "end complete\n".
    // With only one line, rfind gives npos and npos + 1 wraps to 0, so the whole output is taken.
    std::string tail = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_EQ(tail, r.intentTail);
    if (r.size >= 0) {
      EXPECT_EQ(int64_t(fs::file_size(tape)), r.size);
    }
  }
  // Runs without --intent on the same name: three blocks make the file longer than two, and --date
  // overrides the name's date (20240102 is day 51,501).
  ASSERT_EQ(run("--sample " + path("20240105.AB.qv1") + " --blocks 3"), 0);
  EXPECT_GT(fs::file_size(path("20240105.AB.qv1")), 2u * kBlockSize);
  ASSERT_EQ(run("--sample " + path("20240105.AB.qv1") + " --date 20240102"), 0);
  EXPECT_EQ(getLe32(&readFile(path("20240105.AB.qv1"))[264]), 51501u);
}

TEST_F(TapeWriterCli, RefusesBadUse) {
  const char* bad[] = {
      "",          // no --sample
      "--sample",  // no path
      "--sample X --close sideways",
      "--sample X --corrupt everything",
      "--sample X --date 20231332",
      "--sample X --blocks 0",
      "--sample X --frobnicate",
  };
  // Every refused use must exit with 2 and print something on stderr.
  for (const char* args : bad) {
    std::string a = args;
    size_t x = a.find(" X ");
    // Replaces only the X between the spaces with a real path in the test directory.
    if (x != std::string::npos) a.replace(x + 1, 1, path("20240102.T.qv1"));
    EXPECT_EQ(run(a), 2) << args;
    EXPECT_NE(err, "") << args;
  }
  // None of the refused runs may leave a tape behind.
  EXPECT_FALSE(fs::exists(path("20240102.T.qv1")));
  // A block that the sample never reaches cannot be spoilt.
  EXPECT_EQ(run("--sample " + path("20240102.T.qv1") + " --corrupt block:7"), 1);
  EXPECT_NE(err.find("never written"), std::string::npos) << err;
  EXPECT_EQ(run("--help"), 0);
  EXPECT_NE(out.find("--sample"), std::string::npos);
}

// The sample option session of the kind the name ends in, and the reports its writer expects,
// for the decoder version asked for.
TEST_F(TapeWriterCli, OptionSessionsOfEveryKindWithTheirReports) {
  for (const TapeKind& kind : kTapeKinds) {
    SCOPED_TRACE(kind.digit);
    const std::string tape = path(std::string("20240315.OPTIONS.qv") + kind.digit), dir = path("reports");
    fs::create_directories(dir);
    // "3.0.119" is checked below as 0x03000077: 3 in the top byte and 119 (0x77) in the low bits.
    ASSERT_EQ(run("--option-session " + tape + " --reports " + dir + " --decoder-version 3.0.119"), 0) << err;
    EXPECT_EQ(err, "");
    MemorySink mem;
    SampleOptionSession o;
    o.kind = kind.digit;
    const OptionSessionLog log = writeSampleOptionSession(mem, o);
    EXPECT_EQ(readFile(tape), mem.bytes());
    // Offset 256 holds the format version, which differs by the kind digit.
    EXPECT_EQ(getLe32(&mem.bytes()[256]), kind.formatVersion);
    OptionReportSpec spec;
    spec.at = log.firstTradeOf(kSampleMarker);
    spec.decoderVersion = 0x03000077;
    const OptionReports want = expectedOptionReports(log, spec);
    EXPECT_EQ(readText(dir + "/matrix.txt"), want.matrixText);
    EXPECT_EQ(readText(dir + "/matrix.csv"), want.matrixCsv);
    EXPECT_EQ(readText(dir + "/chains.txt"), want.chainReport);
    EXPECT_EQ(readText(dir + "/closing.txt"), want.closingText);
    EXPECT_EQ(readText(dir + "/closing.csv"), want.closingCsv);
    EXPECT_NE(want.matrixText.find("YarmicAPI Version : 3.0.119"), std::string::npos);
    fs::remove_all(dir);
  }
  // Without a folder only the tape; a name of another kind or version is refused.
  ASSERT_EQ(run("--option-session " + path("20240315.O.qv2")), 0) << err;
  EXPECT_TRUE(fs::exists(path("20240315.O.qv2")));
  // Only digits 1 to 3 are option-session kinds, and a two-part decoder version is refused as
  // well.
  EXPECT_EQ(run("--option-session " + path("20240315.O.qv4")), 2);
  EXPECT_NE(err.find(".qv1, .qv2 or .qv3"), std::string::npos) << err;
  EXPECT_EQ(run("--option-session " + path("20240315.O.qv1") + " --decoder-version 3.0"), 2);
  // A name whose date differs is still written, with a warning that the session is dated
  // 2024-03-15.
  EXPECT_EQ(run("--option-session " + path("20240102.O.qv1")), 0);
  EXPECT_NE(err.find("dated 2024-03-15"), std::string::npos) << err;
}

TEST_F(TapeWriterCli, NameOutsideThePatternIsWrittenWithAWarning) {
  std::string tape = path("sample.tape");
  ASSERT_EQ(run("--sample " + tape), 0);
  EXPECT_NE(err.find("########.*.qv?"), std::string::npos) << err;
  EXPECT_EQ(getLe32(&readFile(tape)[264]), 51501u);  // the default date
  // Directories are stripped; an empty middle part and any digit after "qv" are accepted. A
  // missing digit, a non-digit in the date or an impossible day such as 20240230 give 0.
  EXPECT_EQ(tapeDateFromFileName("/a/b/20240102.X.qv1"), 51501u);
  EXPECT_EQ(tapeDateFromFileName("20240102..qv9"), 51501u);
  EXPECT_EQ(tapeDateFromFileName("20240102.X.qv"), 0u);
  EXPECT_EQ(tapeDateFromFileName("2024010X.X.qv1"), 0u);
  EXPECT_EQ(tapeDateFromFileName("20240230.X.qv1"), 0u);
  EXPECT_EQ(tapeFileName(51501), "20240102.TEST.qv1");
}

// The chunks split the total into sizes from 1 to the maximum, adding up exactly. The same seed
// gives the same chunks, a zero total gives none, and a zero maximum is refused.
TEST(TapeGrowing, ChunksSplitEverythingOnce) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<size_t> c = randomChunks(100000, seed, 7000);
    size_t sum = 0;
    for (size_t x : c) {
      EXPECT_GE(x, 1u);
      EXPECT_LE(x, 7000u);
      sum += x;
    }
    EXPECT_EQ(sum, 100000u);
    EXPECT_EQ(chunkEnds(c).back(), 100000u);
    EXPECT_EQ(randomChunks(100000, seed, 7000), c);
  }
  EXPECT_TRUE(randomChunks(0, 1, 5).empty());
  EXPECT_THROW(randomChunks(10, 1, 0), std::invalid_argument);
}

TEST(TapeGrowing, FileGrowsToTheTapeWhileItIsRead) {
  SampleOptions o;
  o.blocks = 3;
  MemorySink mem;
  writeSampleTape(mem, o);
  const Bytes& image = mem.bytes();
  std::string p = (fs::temp_directory_path() / ("qv_growing_" + std::to_string(getpid()) + ".qv1")).string();
  const size_t prefix = 600;
  // The first 600 bytes are written by start; a thread then appends the rest in random chunks of
  // up to 9,000 bytes, pausing 1 ms between them.
  GrowingFile g(p, image, randomChunks(image.size() - prefix, 42, 9000), std::chrono::milliseconds(1));
  g.start(prefix);
  // A reader that follows the file as it grows never sees anything but a prefix of the tape.
  Bytes seen;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 60-second deadline ends the loop if the writer stalls short of the full image.
  while (seen.size() < image.size() && std::chrono::steady_clock::now() < deadline) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) {
      // fread at the current end sets the stream's end-of-file flag. Clearing it lets the next
      // read see bytes appended since.
      std::clearerr(f);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    seen.insert(seen.end(), buf, buf + n);
  }
  std::fclose(f);
  // The writer thread is joined before its results and the file are checked.
  g.join();
  EXPECT_FALSE(g.failed());
  EXPECT_EQ(g.written(), image.size());
  EXPECT_EQ(seen, image);
  EXPECT_EQ(readFile(p), image);
  std::remove(p.c_str());
  // The chunks {1, 2} do not cover the image, and start refuses them.
  GrowingFile wrong(p, image, {1, 2}, std::chrono::milliseconds(0));
  EXPECT_THROW(wrong.start(), std::invalid_argument);
}
