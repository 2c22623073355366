// Logging: the standard-error lines (format, the 255-character cut, whole lines from concurrent
// threads), the system-log mode through a recording sink, and one real system-log round in a
// child process.
#include "decoder/platform/QvLog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs fn with standard error redirected into a temporary file and returns what was written.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  fflush(stderr);
  FILE* tmp = tmpfile();
  EXPECT_NE(tmp, nullptr);
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(tmp), STDERR_FILENO);
  fn();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

// Records what the system-log mode sends.
struct SinkCall {
  std::string kind;  // "open", "write", "close"
  std::string text;  // identity or formatted text
  int a = 0, b = 0;  // option and facility, or priority
};
std::vector<SinkCall> g_calls;

void RecOpen(const char* identity, int option, int facility) {
  g_calls.push_back({"open", identity, option, facility});
}
void RecWrite(int priority, const char* format, va_list args) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, format, args);
  g_calls.push_back({"write", buf, priority, 0});
}
void RecClose() { g_calls.push_back({"close", "", 0, 0}); }
const QvSyslogSink kRecorder = {RecOpen, RecWrite, RecClose};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    SetSyslogSink(&kRecorder);
  }
  void TearDown() override {
    SetSyslogOutput(false, nullptr);
    SetSyslogSink(nullptr);
  }
};

TEST_F(LogTest, ErrorLineIsTheTextAndALineEnd) {
  EXPECT_EQ(CaptureStderr([] { QvLogError("x=%d", 5); }), "x=5\n");
  EXPECT_EQ(CaptureStderr([] { QvLog(QvLOG_PRIORITY_DEBUG, "%s and %s", "paths", "names"); }), "paths and names\n");
  EXPECT_EQ(CaptureStderr([] { QvLogErrorFwd("%llu-%llx-%llu-%llu-%llu", 1, 255, 3, 4, 18446744073709551615ull); }),
            "1-ff-3-4-18446744073709551615\n");
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(LogTest, LongTextIsCutAt255Characters) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{254}, size_t{255}, size_t{256}, size_t{300}, size_t{5000}}) {
    std::string text;
    for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const std::string out = CaptureStderr([&] { QvLogError("%s", text.c_str()); });
    EXPECT_EQ(out, text.substr(0, 255) + "\n") << len;
  }
  // The cut also holds when the expansion comes from the format's own conversions.
  const std::string out = CaptureStderr([] { QvLogError("%0300d|", 7); });
  EXPECT_EQ(out, std::string(255, '0') + "\n");
}

TEST_F(LogTest, ConcurrentThreadsWriteWholeLines) {
  const int kLines = 1000;
  const std::string out = CaptureStderr([&] {
    auto writer = [&](char id) {
      for (int i = 0; i < kLines; ++i) QvLogError("thread %c line %04d %s", id, i, std::string(40, id).c_str());
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();
  });
  std::map<char, int> next{{'A', 0}, {'B', 0}};
  size_t pos = 0;
  int lines = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    ASSERT_EQ(line.size(), 19u + 40u) << line;
    const char id = line[7];
    char expected[80];
    snprintf(expected, sizeof expected, "thread %c line %04d %s", id, next[id], std::string(40, id).c_str());
    ASSERT_EQ(line, expected);  // whole, and in each thread's order
    ++next[id];
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 2 * kLines);
  EXPECT_EQ(next['A'], kLines);
  EXPECT_EQ(next['B'], kLines);
}

TEST_F(LogTest, SyslogModeSendsLinesToTheSystemLog) {
  char identity[16];
  strcpy(identity, "id");
  SetSyslogOutput(true, identity);
  strcpy(identity, "changed");  // the caller's text need not outlive the call
  EXPECT_TRUE(SyslogOutputEnabled());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].kind, "open");
  EXPECT_EQ(g_calls[0].text, "id");
  EXPECT_EQ(g_calls[0].a, LOG_PID);
  EXPECT_EQ(g_calls[0].b, LOG_USER);

  EXPECT_EQ(CaptureStderr([] { QvLogError("x=%d", 5); }), "");
  EXPECT_EQ(CaptureStderr([] { QvLog(QvLOG_PRIORITY_WARNING, "w %s", "arg"); }), "");
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[1].kind, "write");
  EXPECT_EQ(g_calls[1].text, "x=5");
  EXPECT_EQ(g_calls[1].a, LOG_ERR);
  EXPECT_EQ(g_calls[2].text, "w arg");
  EXPECT_EQ(g_calls[2].a, LOG_WARNING);

  // Turning it on again closes and reopens; turning it off closes and returns to standard error.
  SetSyslogOutput(true, "again");
  ASSERT_EQ(g_calls.size(), 5u);
  EXPECT_EQ(g_calls[3].kind, "close");
  EXPECT_EQ(g_calls[4].kind, "open");
  EXPECT_EQ(g_calls[4].text, "again");
  SetSyslogOutput(false, "ignored");
  ASSERT_EQ(g_calls.size(), 6u);
  EXPECT_EQ(g_calls[5].kind, "close");
  EXPECT_FALSE(SyslogOutputEnabled());
  EXPECT_EQ(CaptureStderr([] { QvLogError("x=%d", 5); }), "x=5\n");
  SetSyslogOutput(false, nullptr);  // already off: nothing to close
  EXPECT_EQ(g_calls.size(), 6u);
}

TEST(LogLevels, PriorityOfEachLevel) {
  const int32_t expected[] = {5, 2, 3, 4, 6, 5, 5, 7, 5};  // levels 0 to 8
  for (uint32_t level = 0; level <= 8; ++level) EXPECT_EQ(LogLevelPriority(level), expected[level]) << level;
  EXPECT_EQ(LogLevelPriority(0xFFFFFFFFu), 5);
}

TEST_F(LogTest, LogMessageLines) {
  // 2024-03-05 is day 51,564; 09:30:05.250 is 34,205,250 ms.
  struct Row {
    QvLogLine msg;
    const char* stderrLine;
    const char* syslogText;
    int priority;
  } rows[] = {
      {{2, 51564, 34205250, "QvTreadMgr", "ACCOUNT\\TCP", "text"},
       "03/05/2024 09.30.05 QvTreadMgr        text\n",
       "Thread: QvTreadMgr, Category: ACCOUNT\\TCP, text",
       LOG_ERR},
      {{4, 51564, 0, "", "", "plain"}, "03/05/2024 00.00.00  plain\n", "plain", LOG_INFO},
      {{7, 1, 86399999, nullptr, "TAPE", "t"}, "01/01/1883 23.59.59  t\n", "Category: TAPE, t", LOG_DEBUG},
      {{1, 93502, 3600000, "a-thread-name-longer-than-16", nullptr, ""},
       "12/31/2138 01.00.00 a-thread-name-longer-than-16  \n",
       "Thread: a-thread-name-longer-than-16, ",
       LOG_CRIT},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CaptureStderr([&] { WriteLogMessage(r.msg); }), r.stderrLine);
  }
  SetSyslogOutput(true, "qv");
  g_calls.clear();
  for (const Row& r : rows) {
    EXPECT_EQ(CaptureStderr([&] { WriteLogMessage(r.msg); }), "");
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls.back().text, r.syslogText);
    EXPECT_EQ(g_calls.back().a, r.priority);
  }
  // A message text is shown with at most 255 characters.
  SetSyslogOutput(false, nullptr);
  const std::string big(400, 'z');
  QvLogLine msg{5, 51564, 0, "", "", big.c_str()};
  EXPECT_EQ(CaptureStderr([&] { WriteLogMessage(msg); }), "03/05/2024 00.00.00  " + std::string(255, 'z') + "\n");
}

TEST(LogSystem, RealSystemLogRoundDoesNotFail) {
  // The real system log may be absent here (no daemon, no /dev/log): writing must still not fail.
  // A child keeps the process's own log state untouched.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char identity[64];
    snprintf(identity, sizeof identity, "qv-test-log-%d", static_cast<int>(getpid()));
    SetSyslogOutput(true, identity);
    QvLogError("test line from %s", identity);
    QvLogLine msg{6, 51564, 0, "tester", "DEBUG", "structured test line"};
    WriteLogMessage(msg);
    SetSyslogOutput(false, nullptr);
    _exit(SyslogOutputEnabled() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
