// Status texts: every row of every table, the rows just outside each table and the defaults.
#include "decoder/runtime/QvStatusText.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using TextFn = std::string (*)(int32_t);

// One table per text function: the function under test, its texts indexed by value, and what it
// gives outside its rows.
struct Table {
  const char* name;
  TextFn fn;
  std::vector<const char*> rows;  // texts of the values 0, 1, 2, ...; nullptr for a value without a row
  const char* fallback;           // the default text, nullptr for Unknown value "<n>"
};

// Builds the default text with the number quoted, e.g. Unknown("29") gives Unknown value "29".
std::string Unknown(const std::string& n) { return "Unknown value \"" + n + "\""; }

TEST(StatusText, EveryRowAndTheDefaults) {
  const Table tables[] = {
      {"DecoderStatusText",
       DecoderStatusText,
       {"Running", "Initializing", "Complete", "Synchronizing", "Error", "Wait for YarmicAccess", "Restarting",
        "LoadedState", "SavingState", "SymbolSpinState", "TapeOpen"},
       nullptr},
      {"StreamStatusText",
       StreamStatusText,
       {"No Stream",     "Startup",         "Standby",   "Verify",   "VerifyComplete", "TCPConnect",     "MCastConnect",
        "DelayedAhead",  "TapeUnavailable", "TCP",       "UDP",      "Multicast",      "McastRestore",   "DelayedTCP",
        "HistoryOnly",   "UDPReady",        "TCP->UDP",  "UDPNoise", "McastIdle",      "TCPConenctFail", "TCPRecvFail",
        "McastNoServer", "TapeFail",        "CheckDisk", "Logon",    nullptr,          nullptr,          nullptr,
        nullptr},
       nullptr},
      {"ServiceStateText", ServiceStateText, {"Stopped", "Startup", "Running", "ShuttingDown", "Shutdown"}, nullptr},
      {"RestartReasonText", RestartReasonText, {"", "External", "NewExe", "Exception", "Stalled"}, nullptr},
      {"ConnectionKindText", ConnectionKindText, {"", "TCP", "UDP", "MC Client"}, nullptr},
      {"StreamClassText",
       StreamClassText,
       {"", "Note", "Warn", "Account", "TCP", "UDP", "MC_Restore", "TCP_Delayed"},
       nullptr},
      {"TapeDownloadStateText",
       TapeDownloadStateText,
       {"None", "Sleeping", "Searching for Tape", "Waiting for Bandwidth", "Verifying tape", "Downloading", "Shutdown"},
       nullptr},
      {"GradeText", GradeText, {nullptr, "A+", "A", "A-", "B", "C", "D"}, " "},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    // Only DecoderStatusText prints its default number unsigned, so -1 reads as 4294967295; every
    // other table prints the signed value.
    const bool decoder = t.fn == DecoderStatusText;
    auto fallback = [&](int32_t v) -> std::string {
      // A table with its own default, such as GradeText's single space, uses it for every value
      // without a row.
      if (t.fallback) return t.fallback;
      return Unknown(decoder ? std::to_string(static_cast<uint32_t>(v)) : std::to_string(v));
    };
    // The row count is also the first value past the table: StreamStatusText has 29 rows (0..28),
    // so 29 is the first value outside it.
    const int32_t n = static_cast<int32_t>(t.rows.size());
    for (int32_t v = 0; v < n; ++v) {
      // A nullptr row must yield the default, so gaps inside a table are checked as well as its
      // named rows; StreamStatusText's rows 25..28 are such gaps.
      EXPECT_EQ(t.fn(v), t.rows[v] ? std::string(t.rows[v]) : fallback(v)) << v;
    }
    // Probes the two values just past the end, one far out, two negatives and both int32 extremes;
    // each must give the default.
    for (int32_t v : {n, n + 1, 1000, -1, -3, INT32_MIN, INT32_MAX}) EXPECT_EQ(t.fn(v), fallback(v)) << v;
  }
}

TEST(StatusText, DefaultTextsNameTheValue) {
  EXPECT_EQ(DecoderStatusText(11), "Unknown value \"11\"");
  EXPECT_EQ(DecoderStatusText(-1), "Unknown value \"4294967295\"");
  EXPECT_EQ(StreamStatusText(29), "Unknown value \"29\"");
  EXPECT_EQ(StreamStatusText(-3), "Unknown value \"-3\"");
  // 25 is below StreamStatusText's 29 rows but its row is empty, so it still gets the numbered
  // default.
  EXPECT_EQ(StreamStatusText(25), "Unknown value \"25\"");
  EXPECT_EQ(StreamStatusText(19), "TCPConenctFail");
  EXPECT_EQ(DecoderStatusText(5), "Wait for YarmicAccess");
  // Value 0 has no row in GradeText, so it gets the table's own default instead of a numbered
  // text.
  EXPECT_EQ(GradeText(0), " ");
}

TEST(StatusText, StatusDataWords) {
  struct Row {
    int32_t status, data;
    const char* text;
  } rows[] = {
      {0, 0, "Disk File"},
      {0, 1, "Access File"},
      {0, 2, "Oldest Memory"},
      {0, 3, "Lower Memory"},
      {0, 4, "Mid Memory"},
      {0, 5, "Near Memory"},
      {0, 6, "Memory"},
      {0, 7, ""},
      {0, -1, ""},
      {4, 1, "User Cancel"},
      {4, 14, "Error"},
      {4, 0, ""},
      {4, 2, ""},
      {4, 13, ""},
      {8, 0, "Capture"},
      {8, 1, "Complete"},
      {8, 2, ""},
      {9, 0, ""},
      {1, 0, ""},
      {-1, 0, ""},
      {2, 1, ""},
  };
  // Only these status and data pairs have words: status 0 with data 0..6, status 4 with data 1 or
  // 14, and status 8 with data 0 or 1; every other pair listed expects an empty text.
  for (const Row& r : rows) EXPECT_EQ(StatusDataText(r.status, r.data), r.text) << r.status << "," << r.data;
}

TEST(StatusText, StreamStatusClasses) {
  // Expected class of each stream status 0..28, indexed by status.
  const uint32_t expected[29] = {0, 2, 3, 1, 0, 2, 2, 2, 2, 4, 5, 1, 6, 7, 1, 4, 1, 2, 3, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3};
  for (int32_t s = 0; s <= 28; ++s) EXPECT_EQ(StreamStatusClass(s), expected[s]) << s;
  // Statuses outside 0..28, including negatives and both extremes, all fall into class 0.
  for (int32_t s : {29, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(StreamStatusClass(s), 0u) << s;
}

}  // namespace
