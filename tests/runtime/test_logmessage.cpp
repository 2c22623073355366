// Log messages: the text and wire forms (hand-checked example, round trips over a table of
// messages), name tables and category texts, the refusals of malformed and cut input (parsers
// read only the bytes they are given), the time stamp and thread name of a new message, and the
// bridge to the log writer.
#include "decoder/posix/QvLogMessage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/runtime/QvCalendar.h"
#include "decoder/platform/QvLog.h"
#include "decoder/posix/QvSystemTime.h"
#include "decoder/posix/QvThreadName.h"

namespace {

QvLogMessage Make(uint32_t nDays, uint32_t ms, uint32_t level, uint64_t bits, const std::string& thread,
                  const std::string& text, const std::string& process = "") {
  QvLogMessage m;
  m.NDays = nDays;
  m.MsOfDay = ms;
  m.Level = level;
  m.CategoryBits = bits;
  snprintf(m.Thread, sizeof m.Thread, "%s", thread.c_str());
  snprintf(m.Text, sizeof m.Text, "%s", text.c_str());
  snprintf(m.Process, sizeof m.Process, "%s", process.c_str());
  return m;
}

std::string ToText(const QvLogMessage& m) {
  char out[kQvLogMessageTextMax];
  const uint32_t n = m.ToText(out, sizeof out);
  EXPECT_EQ(n, strlen(out));
  return std::string(out, n);
}

std::vector<uint8_t> ToWire(const QvLogMessage& m) {
  std::vector<uint8_t> out(kQvLogMessageWireMax);
  out.resize(m.ToWire(out.data(), out.size()));
  return out;
}

// An exact-size heap copy without a terminator, so that a read past the end is caught by the
// sanitizer builds and never finds a helpful zero in the plain build.
std::unique_ptr<char[]> Exact(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
  memcpy(p.get(), s.data(), s.size());
  return p;
}

void ExpectSame(const QvLogMessage& a, const QvLogMessage& b, bool withProcess) {
  EXPECT_EQ(a.NDays, b.NDays);
  EXPECT_EQ(a.MsOfDay, b.MsOfDay);
  EXPECT_EQ(a.Level, b.Level);
  EXPECT_EQ(a.CategoryBits, b.CategoryBits);
  EXPECT_STREQ(a.Thread, b.Thread);
  EXPECT_STREQ(a.Text, b.Text);
  if (withProcess) {
    EXPECT_STREQ(a.Process, b.Process);
  }
}

TEST(LogMessage, TextFormOfTheExample) {
  const uint32_t day = NDaysFromYMD(2024, 3, 8);
  const QvLogMessage m = Make(day, ((9 * 60 + 30) * 60 + 5) * 1000 + 7, QvLOGLEVEL_ERROR, 0x21, "QvTreadMgr", "text");
  EXPECT_EQ(ToText(m), "03/08/2024~09.30.05.007~QvTreadMgr~ERROR~ACCOUNT\\TCP~text~");
}

TEST(LogMessage, WireFormBytes) {
  const QvLogMessage m = Make(0x01020304, 0x0A0B0C0D, 7, 0x1122334455667788ull, "th", "hi", "pr");
  const std::vector<uint8_t> wire = ToWire(m);
  const std::vector<uint8_t> expected = {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 7,    0,
                                         0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                         'p',  'r',  '~',  't',  'h',  '~',  'h',  'i',  '~'};
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(wire.size(), 20u + 2 + 2 + 2 + 3);
}

TEST(LogMessage, RoundTripsThroughTextAndWire) {
  const uint32_t day = NDaysFromYMD(2025, 11, 3);
  const struct Case {
    uint32_t nDays, ms, level;
    uint64_t bits;
    std::string thread, text, process;
  } cases[] = {
      {day, 0, 1, 0, "", "", ""},
      {day, 86399999, 2, 0x21, "QvTreadMgr", "text", "proc"},
      {day, 34205250, 3, (1ull << 13) - 1, "worker", "all thirteen categories", ""},
      {1, 1, 4, 1ull << 8, "first", "the first day", "p"},
      {kQvNDaysLastDay, 12345678, 5, 1ull << 12, std::string(32, 't'), std::string(255, 'x'), std::string(32, 'p')},
      {0, 4000000000u, 6, 0x5555 & ((1ull << 13) - 1), "hours past 24 stay", "spaces, commas; \\ backslash", ""},
      {day, 999, 7, 1ull << 7, "t", "/.-:digits 12/05/2020", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread + " " + c.text.substr(0, 20));
    const QvLogMessage m = Make(c.nDays, c.ms, c.level, c.bits, c.thread, c.text, c.process);

    const std::string text = ToText(m);
    QvLogMessage back;
    EXPECT_EQ(back.FromText(Exact(text).get(), text.size()), text.size());
    ExpectSame(m, back, false);
    EXPECT_STREQ(back.Process, "");  // not part of the text form

    const std::vector<uint8_t> wire = ToWire(m);
    EXPECT_EQ(wire.size(), 20 + c.process.size() + c.thread.size() + c.text.size() + 3);
    QvLogMessage fromWire;
    EXPECT_EQ(fromWire.FromWire(wire.data(), wire.size()), wire.size());
    ExpectSame(m, fromWire, true);
  }
}

TEST(LogMessage, NamesAndCategoryTexts) {
  const char* levels[] = {"CRITICAL", "ERROR", "WARNING", "INFO", "NOTE", "LOGONLY", "DEBUG"};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_STREQ(LogLevelName(i), levels[i]);
  EXPECT_EQ(LogLevelName(7), nullptr);
  EXPECT_EQ(LogLevelName(UINT32_MAX), nullptr);
  EXPECT_STREQ(LogCategoryName(0), "ACCOUNT");
  EXPECT_STREQ(LogCategoryName(8), "VELTO");
  EXPECT_STREQ(LogCategoryName(12), "CLIENT");
  EXPECT_EQ(LogCategoryName(13), nullptr);

  EXPECT_STREQ(LogCategoriesText(0), "");
  EXPECT_STREQ(LogCategoriesText(1 << 8), "VELTO");
  EXPECT_STREQ(LogCategoriesText(0x21), "ACCOUNT\\TCP");
  EXPECT_STREQ(LogCategoriesText(~0ull << 13), "");  // undefined bits have no names
  const char* all = LogCategoriesText(~0ull);
  EXPECT_STREQ(all, "ACCOUNT\\HISTORY\\VERSION\\OS\\EXCEPT\\TCP\\UDP\\TAPE\\VELTO\\MCAST\\DEBUG\\CONFIG\\CLIENT");
  EXPECT_EQ(strlen(all) + 1, 79u);

  // The buffer belongs to the calling thread.
  const char* mine = LogCategoriesText(1 << 7);
  std::thread([] { EXPECT_STREQ(LogCategoriesText(1 << 3), "OS"); }).join();
  EXPECT_STREQ(mine, "TAPE");
}

TEST(LogMessage, FromTextFieldRules) {
  QvLogMessage m = Make(5, 5, QvLOGLEVEL_NOTE, 0xFF, "old", "old");
  // An unknown level leaves the level; unknown category names are ignored.
  const std::string a = "01/02/2003~04.05.06.007~th~NOPE~FOO\\TAPE~hello~";
  EXPECT_EQ(m.FromText(a.c_str()), a.size());
  EXPECT_EQ(m.Level, QvLOGLEVEL_NOTE);
  EXPECT_EQ(m.CategoryBits, 1u << 7);
  EXPECT_EQ(m.NDays, NDaysFromYMD(2003, 1, 2));
  EXPECT_EQ(m.MsOfDay, 14706007u);
  EXPECT_STREQ(m.Thread, "th");
  EXPECT_STREQ(m.Text, "hello");

  const struct Case {
    std::string text;
    uint32_t consumed;
    uint32_t ms;
    uint64_t bits;
    std::string thread, body;
  } cases[] = {
      // The text may end without its '~'; what follows a closing '~' is not read.
      {"1/2/2003~0.0.0.0~t~INFO~~body", 29, 0, 0, "t", "body"},
      {"1/2/2003~0.0.0.0~t~INFO~~body~rest", 30, 0, 0, "t", "body"},
      {"1/2/2003~0.0.0.0~~INFO~~~", 25, 0, 0, "", ""},
      // Numbers: "-", blanks after it, digits; anything else reads 0.
      {"1/2/2003~- 1.0.0.500~t~INFO~TCP~x~", 34, 0, 1u << 5, "t", "x"},
      {"1/2/2003~x.2y.3.4~t~INFO~\\\\TCP\\~x~", 34, 2 * 60000 + 3000 + 4, 1u << 5, "t", "x"},
      // Long fields are cut to their sizes, the rest of them is skipped.
      {"1/2/2003~0.0.0.0~" + std::string(40, 'n') + "~INFO~~" + std::string(300, 'b') + "~",
       uint32_t(17 + 40 + 1 + 5 + 1 + 300 + 1), 0, 0, std::string(32, 'n'), std::string(255, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QvLogMessage r;
    EXPECT_EQ(r.FromText(Exact(c.text).get(), c.text.size()), c.consumed);
    EXPECT_EQ(r.MsOfDay, c.ms);
    EXPECT_EQ(r.Level, QvLOGLEVEL_INFO);
    EXPECT_EQ(r.CategoryBits, c.bits);
    EXPECT_EQ(r.Thread, c.thread);
    EXPECT_EQ(r.Text, c.body);
  }
}

TEST(LogMessage, MalformedTextsAreRefused) {
  const std::string good = "03/08/2024~09.30.05.007~QvTreadMgr~ERROR~ACCOUNT\\TCP~text~";
  std::vector<std::string> bad = {
      "",
      "garbage",
      "03/08/2024",
      "03/08~2024~09.30.05.007~t~ERROR~~x~",  // the date runs into the next field
      "03/08/2024~09.30~05.007~t~ERROR~~x~",  // so does the time
      "03/08/2024~09.30.05.007~t~ERROR",      // no categories field
  };
  // Every cut of the good form before its categories field's '~' is refused too.
  const size_t catsEnd = good.find("~text~");
  for (size_t n = 0; n <= catsEnd; ++n) bad.push_back(good.substr(0, n));
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    QvLogMessage m = Make(77, 88, 3, 0x10, "keep", "keep");
    EXPECT_EQ(m.FromText(Exact(text).get(), text.size()), 0u);
    ExpectSame(m, Make(77, 88, 3, 0x10, "keep", "keep"), true);
  }
  // The length given is the end: the same text is read only as far as it is handed over.
  QvLogMessage m;
  EXPECT_EQ(m.FromText(good.c_str(), catsEnd), 0u);
  EXPECT_EQ(m.FromText(good.c_str(), catsEnd + 3), catsEnd + 3);
  EXPECT_STREQ(m.Text, "te");
  EXPECT_EQ(m.FromText(nullptr, 10), 0u);
}

TEST(LogMessage, FromWireBoundsAndRefusals) {
  const QvLogMessage m = Make(9, 10, 2, 0x3, "thread", "body", "proc");
  const std::vector<uint8_t> wire = ToWire(m);
  // Any cut inside the head or before the thread name's '~' is refused.
  const size_t threadEnd = 20 + 4 + 1 + 6;
  for (size_t n = 0; n <= threadEnd; ++n) {
    QvLogMessage r = Make(1, 1, 1, 1, "k", "k");
    std::vector<uint8_t> part(wire.begin(), wire.begin() + static_cast<long>(n));
    EXPECT_EQ(r.FromWire(part.data(), part.size()), 0u) << n;
    ExpectSame(r, Make(1, 1, 1, 1, "k", "k"), true);
  }
  // A text without its '~' runs to the end of the input.
  {
    QvLogMessage r;
    EXPECT_EQ(r.FromWire(wire.data(), wire.size() - 3), wire.size() - 3);
    EXPECT_STREQ(r.Text, "bo");
    EXPECT_STREQ(r.Thread, "thread");
    EXPECT_STREQ(r.Process, "proc");
  }
  // Zero bytes also end the texts; overlong texts are cut to their fields.
  {
    std::vector<uint8_t> in(wire.begin(), wire.begin() + 20);
    const std::string process(50, 'p'), text(400, 'x');
    in.insert(in.end(), process.begin(), process.end());
    in.push_back(0);
    in.insert(in.end(), {'t', 0});
    in.insert(in.end(), text.begin(), text.end());
    in.push_back(0);
    in.push_back('~');
    QvLogMessage r;
    EXPECT_EQ(r.FromWire(in.data(), in.size()), 20 + 51 + 2 + 400u);  // the text's zero is not taken
    EXPECT_EQ(r.Process, std::string(32, 'p'));
    EXPECT_STREQ(r.Thread, "t");
    EXPECT_EQ(r.Text, std::string(255, 'x'));
    EXPECT_EQ(r.Level, 2u);
  }
  // Too small an output buffer writes nothing.
  std::vector<uint8_t> small(wire.size() - 1, 0xEE);
  EXPECT_EQ(m.ToWire(small.data(), small.size()), 0u);
  EXPECT_EQ(small, std::vector<uint8_t>(wire.size() - 1, 0xEE));
  char text[20];
  EXPECT_EQ(m.ToText(text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
}

TEST(LogMessage, NewMessageIsStampedAndNamed) {
  std::thread([] {
    SetLogThreadName("LogThreadNameLongerThanThirtyTwoCharacters");
    const uint32_t before = CurrentMarketDate();
    const QvLogMessage m(QvLOGCAT_TAPE | QvLOGCAT_OS, QvLOGLEVEL_WARNING, "n=%d %s", 42, std::string(400, 'z').c_str());
    const uint32_t after = CurrentMarketDate();
    EXPECT_GE(m.NDays, before);
    EXPECT_LE(m.NDays, after);
    EXPECT_LT(m.MsOfDay, 86400000u);
    EXPECT_EQ(m.Reserved, 0u);
    EXPECT_EQ(m.Level, QvLOGLEVEL_WARNING);
    EXPECT_EQ(m.CategoryBits, QvLOGCAT_TAPE | QvLOGCAT_OS);
    EXPECT_EQ(m.Thread, std::string("LogThreadNameLongerThanThirtyTwo"));
    EXPECT_STREQ(m.Process, "");
    EXPECT_EQ(strlen(m.Text), 255u);
    EXPECT_EQ(std::string(m.Text, 5), "n=42 ");
  }).join();
  // A thread that never set its log name makes messages without one.
  std::thread([] {
    const QvLogMessage m(0, QvLOGLEVEL_INFO, "plain");
    EXPECT_STREQ(m.Thread, "");
    EXPECT_STREQ(m.Text, "plain");
  }).join();
}

TEST(LogMessage, WriterLineOnStandardError) {
  QvLogMessage m = Make(NDaysFromYMD(2024, 3, 8), ((9 * 60 + 30) * 60 + 5) * 1000 + 999, 2, 0x21, "QvTreadMgr", "body");
  fflush(stderr);
  FILE* tmp = tmpfile();
  ASSERT_NE(tmp, nullptr);
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(tmp), STDERR_FILENO);
  WriteLogMessage(m);
  m.Thread[0] = '\0';
  WriteLogMessage(m);
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  rewind(tmp);
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, tmp);
  fclose(tmp);
  EXPECT_EQ(std::string(buf, n),
            "03/08/2024 09.30.05 QvTreadMgr        body\n"
            "03/08/2024 09.30.05  body\n");
}

}  // namespace
