// YarmicAPI64.dll under wine on a tape too wide for its 1 GiB arena (400,000 symbols; QV_TEST_TAPE,
// tests/windows/digest/with-host-tape.sh): the arena that runs out is reported as libqv.so reports
// its heap: one ERROR status with the code 19 whose text names the heap, the request and what it
// was for, the run's result -3, nothing after it and never COMPLETE; a save asked for in that
// report is refused at its capture and leaves no file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/windows/win32/dll_test_util.h"

using namespace qvwintest;

namespace {

struct Seen {
  YarmicClass* api = nullptr;
  std::string state;
  std::vector<std::string> statuses;  // every report but running ones
  int saveResult = -100;
  size_t messagesAfterHeap = 0;
  bool heap = false;
};
Seen* g_seen = nullptr;

int QV_STDCALL Record(const YarmicSystem* s, const YarmicMessage* m) {
  Seen& r = *g_seen;
  if (m->MessageType != QvMSG_STATUS) {
    if (r.heap) ++r.messagesAfterHeap;
    return 0;
  }
  if (s->Status == QvCORESTATUS_RUNNING) return 0;
  r.statuses.push_back(s->StatusDisplay ? s->StatusDisplay : "");
  if (s->Status == QvCORESTATUS_ERROR && s->StatusData == 19 && !r.heap) {
    r.heap = true;
    r.saveResult = r.api->SaveState(r.state.c_str(), QvSAVESTATE_ONEPASS);
  }
  return 0;
}

class HeapExhausted : public DllTapeTest {};

TEST_F(HeapExhausted, TheArenaRunningOutEndsTheRunAsLibqvSays) {
  Seen seen;
  seen.api = &api_;
  seen.state = dir_ + "\\after-heap.qvs";
  g_seen = &seen;
  const int result = api_.ProcessTape(tape_.c_str(), nullptr, 0, 7, &Record);
  g_seen = nullptr;
  std::string all;
  for (const std::string& s : seen.statuses) all += s + "\n";
  EXPECT_EQ(result, QvAPIERR_EXCEPTION) << all;
  ASSERT_TRUE(seen.heap) << all;
  size_t heapReports = 0, completes = 0;
  for (const std::string& s : seen.statuses) {
    heapReports += s.rfind("Error,19,", 0) == 0;
    completes += s.rfind("Complete", 0) == 0;
  }
  EXPECT_EQ(heapReports, 1u) << all;
  EXPECT_EQ(completes, 0u) << all;
  EXPECT_NE(all.find(",heap exhausted: the decoder's 1,024 MiB heap could not allocate "), std::string::npos) << all;
  EXPECT_EQ(seen.messagesAfterHeap, 0u);
  EXPECT_EQ(seen.saveResult, 0);
  EXPECT_NE(all.find("the run's heap is exhausted: no state of it is saved"), std::string::npos) << all;
  EXPECT_EQ(GetFileAttributesA(seen.state.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
