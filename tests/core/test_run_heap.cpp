// Running out of heap through the real libqv.so, on tapes of the tape writer wide enough to fill
// the smaller heap the decoder takes with QvCF_EXCLUDE_OPRA (384 MiB): the run ends with an ERROR
// that names the heap and what it could not allocate, and a failing result, never COMPLETE and 0;
// no state is saved after it; a run resumed from a state of it ends where that run ended; and a
// state saved after a channel was left out by an error says so again when resumed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drv_libqv.h"
#include "drv_tape.h"
#include "tape_bytes.h"

using drvtest::Lib;
using drvtest::TempFile;
using drvtest::TempPath;

namespace {

constexpr int32_t kHeapExhausted = 19;  // the decoder's error code of an exhausted heap

struct TapeRun {
  uint64_t messages = 0;
  uint64_t messagesAfterError = 0;
  std::vector<std::string> statuses;  // StatusDisplay of every report but running and clock ones
  std::vector<int32_t> errors;        // StatusData of every ERROR report
  std::string heapText;               // the text of the heap's ERROR report
  std::function<void(const YarmicSystem*, const YarmicMessage*, TapeRun&)> also;
};
thread_local TapeRun* t_run = nullptr;

int QV_STDCALL Record(const YarmicSystem* sys, const YarmicMessage* m) {
  TapeRun& r = *t_run;
  if (m->MessageType != QvMSG_STATUS) {
    ++r.messages;
    if (!r.errors.empty()) ++r.messagesAfterError;
  } else if (sys->Status != QvCORESTATUS_RUNNING) {
    r.statuses.push_back(sys->StatusDisplay ? sys->StatusDisplay : "");
    if (sys->Status == QvCORESTATUS_ERROR) {
      r.errors.push_back(sys->StatusData);
      if (sys->StatusData == kHeapExhausted) r.heapText = r.statuses.back();
    }
  }
  if (r.also) r.also(sys, m, r);
  return 0;
}

int Process(TapeRun& r, const std::string& name, uint32_t flags) {
  t_run = &r;
  const int rc = Lib().processTape(name.c_str(), nullptr, flags, 0, &Record);
  t_run = nullptr;
  return rc;
}

bool Has(const std::vector<std::string>& v, const std::string& prefix) {
  for (const std::string& s : v)
    if (s.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string All(const std::vector<std::string>& v) {
  std::string t;
  for (const std::string& s : v) t += s + "\n";
  return t;
}

// A synthetic session of the tape writer (seed 1) written to a file named as tapes are.
struct SessionTape {
  std::string path;
  explicit SessionTape(const char* stem, uint32_t symbols, uint64_t messages) {
    path = TempPath(std::string("20240102.") + stem) + ".qv1";
    EXPECT_TRUE(drvtest::WriteFile(path, tapebytes::Session(1, messages, symbols)));
  }
  ~SessionTape() { unlink(path.c_str()); }
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// 100,000 symbols do not fit the smaller heap: the run ends at once with the heap's ERROR (its
// text names the heap, the request and what it was for) and -3, no COMPLETE, no message after it.
// A save asked for in that report is refused, and no file is left. The larger heap (no
// QvCF_EXCLUDE_OPRA) holds the same tape to its end.
TEST(RunHeap, AnExhaustedHeapEndsTheRunAsAFailureThatNamesTheHeap) {
  SessionTape tape("wide", 100000, 20000);
  const std::string state = TempPath("heap_after") + ".qvs";
  TempFile cleanState(state);
  TapeRun r;
  int saveResult = 1000;
  r.also = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun&) {
    if (m->MessageType == QvMSG_STATUS && sys->Status == QvCORESTATUS_ERROR && sys->StatusData == kHeapExhausted)
      saveResult = Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS);
  };
  EXPECT_EQ(Process(r, tape.path, QvCF_EXCLUDE_OPRA), QvAPIERR_EXCEPTION) << All(r.statuses);
  ASSERT_EQ(r.errors.size(), 2u) << All(r.statuses);  // the heap's, then the refused save's
  EXPECT_EQ(r.errors[0], kHeapExhausted);
  EXPECT_NE(r.heapText.find("heap exhausted: the decoder's 384 MiB heap could not allocate "), std::string::npos)
      << r.heapText;
  EXPECT_NE(r.heapText.find(" bytes for "), std::string::npos) << r.heapText;
  EXPECT_EQ(r.messagesAfterError, 0u);
  EXPECT_FALSE(Has(r.statuses, "Complete")) << All(r.statuses);
  // The save: asked for (0), its capture refused with the reason, no file under any name.
  EXPECT_EQ(saveResult, 0);
  EXPECT_TRUE(Has(r.statuses, "Error,4294967294,0,the run's heap is exhausted: no state of it is saved"))
      << All(r.statuses);
  EXPECT_TRUE(Has(r.statuses, "SavingState,4294967295,0")) << All(r.statuses);
  EXPECT_FALSE(Exists(state));
  EXPECT_FALSE(Exists(state + "." + std::to_string(getpid()) + ".part"));

  TapeRun large;
  EXPECT_EQ(Process(large, tape.path, 0), 0) << All(large.statuses);
  EXPECT_TRUE(large.errors.empty()) << All(large.statuses);
  EXPECT_EQ(large.messages, 20000u);
  EXPECT_TRUE(Has(large.statuses, "Complete,0,0"));
}

// A session that fills the smaller heap as it runs (62,600 symbols, 800,000 messages: the run
// ends on the heap's ERROR some 25,000 messages before the tape's end). States taken early, before
// the run's heap first compacted, resume to exactly where the run that saved them ended: the same
// result, the same number of messages, the same last report. A resumed run used to
// compact its heap at its start, which the run that saved it never did at that point: from the
// state at 60,000 messages the resumed run got to the tape's end, from the one at 100,000 it ran
// out 45,000 messages early. Saving a state changes nothing in the run that saves it either.
TEST(RunHeap, AResumedRunEndsWhereTheRunThatSavedItEnded) {
  constexpr uint64_t kMessages = 800000;
  SessionTape tape("filling", 62600, kMessages);
  TapeRun whole;
  const int wholeResult = Process(whole, tape.path, QvCF_EXCLUDE_OPRA);
  if (wholeResult == 0) {
    EXPECT_EQ(whole.messages, kMessages);
    EXPECT_TRUE(whole.errors.empty()) << All(whole.statuses);
  } else {
    EXPECT_EQ(wholeResult, QvAPIERR_EXCEPTION);
    EXPECT_EQ(whole.errors, std::vector<int32_t>{kHeapExhausted}) << All(whole.statuses);
    EXPECT_EQ(whole.messagesAfterError, 0u);
    EXPECT_FALSE(Has(whole.statuses, "Complete")) << All(whole.statuses);
  }
  ASSERT_FALSE(whole.statuses.empty());

  // One run saves a state at each of these messages (each save is whole before the next is asked).
  struct Capture {
    uint64_t at;
    std::string path;
    TempFile clean;
    uint64_t captured = 0;
    explicit Capture(uint64_t m) : at(m), path(TempPath("heap_at_" + std::to_string(m)) + ".qvs"), clean(path) {}
  };
  std::vector<std::unique_ptr<Capture>> captures;
  for (const uint64_t at : {60000u, 100000u}) captures.push_back(std::make_unique<Capture>(at));
  TapeRun saving;
  size_t next = 0;
  saving.also = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
    if (m->MessageType != QvMSG_STATUS && next < captures.size() && r.messages == captures[next]->at) {
      EXPECT_EQ(Lib().saveState(captures[next]->path.c_str(), QvSAVESTATE_ONEPASS), 0);
    }
    if (m->MessageType == QvMSG_STATUS && sys->Status == QvCORESTATUS_SAVING_STATE && next < captures.size()) {
      if (sys->StatusData == QvCSSAVESTATE_CAPTURE) captures[next]->captured = r.messages;
      if (sys->StatusData == QvCSSAVESTATE_COMPLETE) ++next;
    }
  };
  EXPECT_EQ(Process(saving, tape.path, QvCF_EXCLUDE_OPRA), wholeResult);
  EXPECT_EQ(saving.messages, whole.messages);
  ASSERT_EQ(next, captures.size()) << All(saving.statuses);

  for (const auto& c : captures) {
    SCOPED_TRACE("state at " + std::to_string(c->captured));
    ASSERT_GE(c->captured, c->at);
    ASSERT_TRUE(Exists(c->path));
    TapeRun resumed;
    EXPECT_EQ(Process(resumed, c->path, QvCF_EXCLUDE_OPRA), wholeResult) << All(resumed.statuses);
    EXPECT_EQ(c->captured + resumed.messages, whole.messages)
        << "the run that saved the state ended at " << whole.messages << ", the resumed run at "
        << c->captured + resumed.messages;
    ASSERT_FALSE(resumed.statuses.empty());
    EXPECT_EQ(resumed.statuses.back(), whole.statuses.back());
    EXPECT_EQ(resumed.errors, whole.errors) << All(resumed.statuses);
  }
}

// A state saved right after an error left a channel out (a damaged byte in a channel frame; the
// channel stays out until the next synchronisation) resumes with an ERROR of that error's code
// that says so, before anything else of the tape: never as a clean run. The run that saved
// reported it once and went on as a run through a damaged tape does; so does the resumed one.
TEST(RunHeap, AStateSavedWhileAChannelIsLeftOutSaysSoWhenResumed) {
  const std::vector<uint8_t> tape = tapebytes::Session(1, 60000, 200);
  const std::string path = TempPath("20240102.leftout") + ".qv1";
  TempFile cleanTape(path);
  const std::string state = TempPath("leftout") + ".qvs";
  TempFile cleanState(state);
  for (const size_t at : {70000u, 100000u, 130000u}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bytes = tape;
    ASSERT_GT(bytes.size(), at);
    bytes[at] ^= 0xA5;
    ASSERT_TRUE(drvtest::WriteFile(path, bytes));
    unlink(state.c_str());
    TapeRun saving;
    saving.also = [&](const YarmicSystem* sys, const YarmicMessage* m, TapeRun& r) {
      if (m->MessageType == QvMSG_STATUS && sys->Status == QvCORESTATUS_ERROR && r.errors.size() == 1) {
        EXPECT_EQ(Lib().saveState(state.c_str(), QvSAVESTATE_ONEPASS), 0);
      }
    };
    EXPECT_EQ(Process(saving, path, QvCF_EXCLUDE_CRC_CHECK), 0) << All(saving.statuses);
    ASSERT_FALSE(saving.errors.empty());
    ASSERT_TRUE(Exists(state)) << All(saving.statuses);
    TapeRun resumed;
    EXPECT_EQ(Process(resumed, state, QvCF_EXCLUDE_CRC_CHECK), 0) << All(resumed.statuses);
    ASSERT_FALSE(resumed.errors.empty()) << All(resumed.statuses);
    ASSERT_GE(resumed.statuses.size(), 2u);
    EXPECT_EQ(resumed.statuses[0].rfind("LoadedState,", 0), 0u) << All(resumed.statuses);
    EXPECT_EQ(resumed.statuses[1].rfind("Error,", 0), 0u) << All(resumed.statuses);
    EXPECT_NE(resumed.statuses[1].find(",channel 1 left out since an error before the state was saved"),
              std::string::npos)
        << All(resumed.statuses);
    EXPECT_EQ(resumed.messages - resumed.messagesAfterError, 0u);
  }
}
