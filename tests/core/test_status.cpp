// Status transcripts of whole runs through libqv.so: what a client's callback sees, in order,
// for hand-worked tapes of time frames, under the callback's stop and restart results and on
// every error path of a tape file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drv_libqv.h"
#include "drv_tape.h"

using drvtest::Lib;
using drvtest::TempFile;
using drvtest::TempPath;

namespace {

constexpr uint32_t kStart = drvtest::kStartMs;

struct RunResult {
  std::vector<std::string> trace;  // "status <text>" or "clock <ms> i<interval>"
  int result = 0;
  bool symbolsOk = true;
};

struct Script {
  // Returns the callback's result for the n-th event (0-based) with the trace so far.
  std::function<int(size_t, const std::string&)> decide;
};
thread_local RunResult* t_run = nullptr;
thread_local const Script* t_script = nullptr;

int Callback(const YarmicSystem* sys, const YarmicMessage* msg) {
  std::string line;
  if (sys->ClockUpdateInterval != 0) {
    line = "clock " + std::to_string(sys->qvTime.MsOfDay) + " i" + std::to_string(sys->ClockUpdateInterval);
  } else {
    line = std::string("status ") + (sys->StatusDisplay ? sys->StatusDisplay : "(null)");
  }
  const QvString* sym = msg->coreHeader.pqvStringSymbol;
  if (msg->MessageType != QvMSG_STATUS || !sym || sym->String[0] != '\0' || sym->Atom != 0) t_run->symbolsOk = false;
  t_run->trace.push_back(line);
  return t_script && t_script->decide ? t_script->decide(t_run->trace.size() - 1, line) : 0;
}

RunResult RunTape(const std::vector<uint8_t>& file, const Script& script = {}, unsigned flags = 0) {
  TempFile f(TempPath("drv_status") + ".qv1");
  EXPECT_TRUE(drvtest::WriteFile(f.path, file));
  RunResult run;
  t_run = &run;
  t_script = &script;
  run.result = Lib().processTape(f.path.c_str(), nullptr, flags, 0, &Callback);
  t_run = nullptr;
  t_script = nullptr;
  return run;
}

std::string Clock(uint32_t ms, int interval) { return "clock " + std::to_string(ms) + " i" + std::to_string(interval); }

// The clean run of a tape with two ticks: worked out by hand from the tape.
std::vector<std::string> CleanTrace() {
  return {"status Initializing,1,0", "status Running,0,0",  Clock(kStart, 4),   "status TapeOpen,0,0",
          Clock(kStart + 25, 1),     Clock(kStart + 50, 1), Clock(86400000, 4), "status Complete,0,0"};
}

TEST(StatusTranscript, NormalRun) {
  const RunResult run = RunTape(drvtest::TapeFile(drvtest::TickTape(2)));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.trace, CleanTrace());
  EXPECT_TRUE(run.symbolsOk);
}

// Callback results, each row: which event answers what, and the expected result and trace.
TEST(StatusTranscript, CallbackResults) {
  struct Row {
    const char* name;
    std::string answerAt;  // the event line that answers
    int answer;
    int expectedResult;
    std::vector<std::string> expectedTrace;
  };
  const auto clean = CleanTrace();
  const std::vector<std::string> stopOnTick(clean.begin(), clean.begin() + 5);
  std::vector<std::string> restart = {"status Initializing,1,0", "status Running,0,0", "status Restarting,0,0",
                                      "status Initializing,2,0"};
  restart.insert(restart.end(), clean.begin() + 1, clean.end());
  const Row rows[] = {
      {"stop 1 on Complete", "status Complete,0,0", 1, 1, CleanTrace()},
      {"stop 5 on a clock update", Clock(kStart + 25, 1), 5, 5, stopOnTick},
      {"restart on the first Running", "status Running,0,0", 2, 0, restart},
      {"restart on Complete raises nothing", "status Complete,0,0", 2, 0, CleanTrace()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool answered = false;
    Script script{[&](size_t, const std::string& line) {
      if (!answered && line == row.answerAt) {
        answered = true;
        return row.answer;
      }
      return 0;
    }};
    const RunResult run = RunTape(drvtest::TapeFile(drvtest::TickTape(2)), script);
    EXPECT_EQ(run.result, row.expectedResult);
    EXPECT_EQ(run.trace, row.expectedTrace);
  }
}

// A whole block whose check word is wrong is reported before its payload is fed, and decoding
// goes on with it: the rest of the transcript is the clean one. (A closing short block cannot be
// told from a tape still being written, so the bad word sits on a whole block here.)
constexpr int kTwoBlockTicks = 70000;

TEST(StatusErrors, BadBlockCheckWordIsReportedAndDecodingGoesOn) {
  const RunResult clean = RunTape(drvtest::TapeFile(drvtest::TickTape(kTwoBlockTicks)));
  ASSERT_EQ(clean.result, 0);
  const RunResult run = RunTape(drvtest::TapeFile(drvtest::TickTape(kTwoBlockTicks), true, 0));
  EXPECT_EQ(run.result, 0);
  ASSERT_EQ(run.trace.size(), clean.trace.size() + 2);
  EXPECT_EQ(run.trace[0], "status Initializing,1,0");
  EXPECT_EQ(run.trace[1], "status Running,0,0");
  EXPECT_EQ(run.trace[2].rfind("status Error,14,0,", 0), 0u) << run.trace[2];
  EXPECT_EQ(run.trace[3], "status Running,0,0");
  EXPECT_EQ(std::vector<std::string>(run.trace.begin() + 4, run.trace.end()),
            std::vector<std::string>(clean.trace.begin() + 2, clean.trace.end()));
}

TEST(StatusErrors, StopOnTheBlockErrorEndsTheRun) {
  Script script{[](size_t, const std::string& line) { return line.rfind("status Error,14,", 0) == 0 ? 5 : 0; }};
  const RunResult run = RunTape(drvtest::TapeFile(drvtest::TickTape(kTwoBlockTicks), true, 0), script);
  EXPECT_EQ(run.result, 5);
  ASSERT_FALSE(run.trace.empty());
  EXPECT_EQ(run.trace.back().rfind("status Error,14,", 0), 0u);
}

TEST(StatusErrors, NoBlockCheckWithTheFlag) {
  const RunResult clean = RunTape(drvtest::TapeFile(drvtest::TickTape(kTwoBlockTicks)));
  const RunResult run =
      RunTape(drvtest::TapeFile(drvtest::TickTape(kTwoBlockTicks), true, 0), {}, QvCF_EXCLUDE_CRC_CHECK);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.trace, clean.trace);
}

TEST(StatusErrors, BadHeaderCheckWordEndsTheRunOnce) {
  auto payload = drvtest::TickTape(2);
  payload[508] ^= 0x01;  // the header's check word
  const RunResult run = RunTape(drvtest::TapeFile(payload));
  EXPECT_EQ(run.result, QvAPIERR_EXCEPTION);
  int errors = 0;
  for (const auto& l : run.trace) errors += l.rfind("status Error,16,0,", 0) == 0;
  EXPECT_EQ(errors, 1);
  for (const auto& l : run.trace) EXPECT_NE(l, "status Complete,0,0");
}

TEST(StatusErrors, BytesAfterTheEndOfTheDayAreIgnored) {
  auto payload = drvtest::TickTape(2);
  payload.insert(payload.end(), 10, drvtest::kTick);
  const RunResult run = RunTape(drvtest::TapeFile(payload));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.trace, CleanTrace());
}

TEST(StatusErrors, PayloadEndingOnABlockBoundaryWithItsClosingBlock) {
  // 65,532 payload bytes exactly: header, ticks, no end-of-day frame.
  const int ticks = 65532 - 512;
  const RunResult run = RunTape(drvtest::TapeFile(drvtest::TickTape(ticks, false), true, -1, true));
  EXPECT_EQ(run.result, 0);
  ASSERT_FALSE(run.trace.empty());
  EXPECT_EQ(run.trace.back(), "status Complete,0,0");
  size_t clocks = 0;
  for (const auto& l : run.trace) clocks += l.rfind("clock ", 0) == 0;
  EXPECT_EQ(clocks, 1u + ticks);  // the header's, then one per tick
}

// Tapes that end without their closing check word wait for more; a stop during the wait
// returns the stop value.
TEST(StatusErrors, WaitingTapesStopWithTheCallbacksValue) {
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    const char* waitText;
  };
  std::vector<uint8_t> small = drvtest::TapeHeader();
  small.resize(300);
  const Row rows[] = {
      {"truncated tape", drvtest::TapeFile(drvtest::TickTape(2, false), false), "status Wait for YarmicAccess,0,200"},
      {"payload ending on a block boundary without its closing block",
       drvtest::TapeFile(drvtest::TickTape(65532 - 512, false)), "status Wait for YarmicAccess,0,200"},
      {"file of 512 bytes or fewer", small, "status Wait for YarmicAccess,0,201"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string wait = row.waitText;
    Script script{[&](size_t, const std::string& line) { return line == wait ? 7 : 0; }};
    const RunResult run = RunTape(row.file, script);
    EXPECT_EQ(run.result, 7);
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.back(), wait);
  }
}

}  // namespace
