// The writer's expectations of the option library's reports (TapeOptionReports.h), held to the
// reports of the sample option session worked out by hand from the report formats: on ".qv1"
// tapes the contracts carry strike letters, on ".qv2" and ".qv3" tapes a blank strike code, which
// the matrix prints as it is and the chain report's strike cells show as a blank letter.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TapeOptionReports.h"

namespace {

using namespace tapetest;

// Ends every line, the last one included, with CRLF, so Join({"a", ""}) is "a\r\n\r\n" and an
// empty list gives an empty string; the reports' blank lines are passed in as empty elements.
std::string Join(const std::vector<std::string>& lines) {
  std::string t;
  for (const std::string& l : lines) t += l + "\r\n";
  return t;
}

// Writes the sample session of the given kind to a memory sink and asks for the expected reports
// at its marker's first trade. The defaults give a 09:30 start (34200000 ms, as the closing test's
// own comment reads it) and a decoder version the reports print as 3.2.11, from 0x03, 0x02 and
// 0x000B.
OptionReports SampleReports(char kind, uint32_t startMs = 34200000, uint32_t version = 0x0302000B) {
  MemorySink out;
  SampleOptionSession o;
  o.kind = kind;
  o.startMs = startMs;
  const OptionSessionLog log = writeSampleOptionSession(out, o);
  OptionReportSpec spec;
  spec.at = log.firstTradeOf(kSampleMarker);
  spec.decoderVersion = version;
  return expectedOptionReports(log, spec);
}

// The 84-character rule the matrix and closing reports draw before each series chain.
const std::string kRule = "+" + std::string(82, '-') + "+";
// One empty quote side of the closing report: four cells of backslashes, 8, 6, 6 and 6 wide, each
// closed by a bar, standing where a call or a put has no closing quote.
const std::string kNoQuote =
    std::string(8, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|";

// The hand-worked reports of each kind. `code("AB")` is a contract's date-and-strike code: the
// expiration letter and the strike letter on ".qv1" tapes, the letter and a blank later.
struct Kind {
  // The tape kind's digit; it also names each instance of the suite, as qv1, qv2 and qv3.
  char kind;
  // True only for the ".qv1" kind; it decides the form of every code the tests build with code().
  bool strikeLetters;
  // The chain report's strike cells of oABC (March, April), oABC1 and oXYZ.
  std::vector<std::string> chainCells;

  // Keeps both letters when strikeLetters holds, else the first letter and a blank: code("MB") is
  // "MB" on qv1 and "M " on qv2 and qv3.
  std::string code(const std::string& letters) const { return strikeLetters ? letters : letters.substr(0, 1) + " "; }
};

class SampleReportsByKind : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(
    Kinds, SampleReportsByKind,
    ::testing::Values(
        Kind{'1', true, {"  C   | B32  |      |      |", "      |      |F21!G00| H55  |", "  D   |", "  A   |"}},
        Kind{'2', false, {"      |  32  |      |      |", "      |      |  21  |  55  |", "      |", "      |"}},
        Kind{'3', false, {"      |  32  |      |      |", "      |      |  21  |  55  |", "      |", "      |"}}),
    [](const ::testing::TestParamInfo<Kind>& i) { return std::string("qv") + i.param.kind; });

TEST_P(SampleReportsByKind, MatrixTextAndCsv) {
  const Kind& k = GetParam();
  const OptionReports r = SampleReports(k.kind);
  // 42 stars frame the matrix's column heading; the closing report frames its wider heading with
  // 93.
  const std::string stars(42, '*');
  EXPECT_EQ(r.matrixText, Join({"Yarmic Option Matrix : Expire and Strike",
                                "",
                                "TapeDate          : 2024.03.15",
                                "TapeTime          : 09.45.00.000",
                                "YarmicAPI Version : 3.2.11",
                                "# Series Chains   : 2",
                                "# Option Contracts: 8",
                                "",
                                stars,
                                "*  OptSym|CallExp&Str|PutExp&Str|Strike  *",
                                stars,
                                "",
                                kRule,
                                "XNYS|eABC|ABC|ABC1*",
                                "03/15/2024 Standard Settlement: eABC (150.25)",
                                "ABC|" + k.code("AC") + "|??| 12.05 ",
                                "ABC|" + k.code("AB") + "|" + k.code("MB") + "| 12.50 ",
                                "04/19/2024 Standard Settlement: eABC (150.25)",
                                "ABC|" + k.code("BF") + "|" + k.code("NG") + "| 13    ",
                                "ABC|" + k.code("BH") + "|??| 13.5  ",
                                "",
                                "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)",
                                "ABC1|" + k.code("AD") + "|??| 12    ",
                                "",
                                kRule,
                                "exg?|symb?|XYZ",
                                "04/19/2024 Standard Settlement: ",
                                "XYZ|" + k.code("AA") + "|??|  5    ",
                                ""}));
  EXPECT_EQ(r.matrixCsv,
            Join({"OptSym|CallExp&Str|PutExp&Str|Strike", "ABC," + k.code("AC") + ",,20240315,12.05,XNYS,eABC,150.25,",
                  "ABC," + k.code("AB") + "," + k.code("MB") + ",20240315,12.50,XNYS,eABC,150.25,",
                  "ABC," + k.code("BF") + "," + k.code("NG") + ",20240419,13,XNYS,eABC,150.25,",
                  "ABC," + k.code("BH") + ",,20240419,13.5,XNYS,eABC,150.25,",
                  "ABC1," + k.code("AD") + ",,20240315,12,XNYS,eABC,150.25,eABC*150+$25.50,225.63",
                  "XYZ," + k.code("AA") + ",,20240419,5,,,,"}));
}

// The chain report is the header, the two legends between 120-star rules, three blank lines, then
// one block per chain; only the strike cells vary with the kind, taken from chainCells in the
// order oABC March, oABC April, oABC1, oXYZ.
TEST_P(SampleReportsByKind, ChainReport) {
  const Kind& k = GetParam();
  // The ABC chain's block is framed by 50 stars and the XYZ chain's, with its single strike
  // column, by 29.
  const std::string s50(50, '*'), s29(29, '*');
  EXPECT_EQ(SampleReports(k.kind).chainReport,
            Join({"*** Option Series Chain Report ***", "", "TapeDate          : 2024.03.15",
                  "TapeTime          : 09.45.00.000", "YarmicAPI Version : 3.2.11", "# Series Chains   : 2",
                  "# Option Symbols  : 3", "# Option Contracts: 8", "", ""}) +
                std::string(120, '*') + chainSeriesLegend() + chainStrikeLegend() + std::string(120, '*') +
                "\r\n\r\n\r\n" +
                Join({"Series Chain       : XNYS|eABC|ABC|ABC1*", "Expire Cycle       : January", s50,
                      "oABC     --CD--------|12.05 | 12.5 |  13  | 13.5 |", "     A,M  03/15/2024 |" + k.chainCells[0],
                      "     B,N  04/19/2024 |" + k.chainCells[1],
                      std::string(21, ' ') + "+" + std::string(27, '-') + "+", "Special Settlement : eABC*150+$25.50",
                      "oABC1    --C---------|  12  |", "     A,M  03/15/2024 |" + k.chainCells[2], s50, "",
                      "Series Chain       : Exg?|Symbol?|XYZ", "Expire Cycle       : January", s29,
                      "oXYZ     ---D--------|  5   |", "     A,M  04/19/2024 |" + k.chainCells[3], s29, ""}));
}

// The closing quotes of the sessions before: AB's and NG's (a put) of the latest one ("/"), AC's
// and AD's of an older one ("~"; AD's without a time), BH and XYZ without any.
TEST_P(SampleReportsByKind, ClosingQuotesTextAndCsv) {
  const Kind& k = GetParam();
  for (uint32_t start : {34200000u, 600000u}) {  // 09:30 and 00:10
    SCOPED_TRACE(start);
    // Read at version 0x03000077, which prints as 3.0.119 (0x77 is 119); here TapeTime follows the
    // start, 09.30 or 00.10, where the matrix and chain tests at the default start expect 09.45.
    const OptionReports r = SampleReports(k.kind, start, 0x03000077);
    const std::string stars(93, '*');
    // Each contract row gives the quote date, then the call side, then the put side, an absent
    // side shown as kNoQuote; BF's row has only a put quote, and BH and XYZ have neither, with
    // "/////" in place of a date.
    EXPECT_EQ(
        r.closingText,
        Join({"Yarmic Matched Option Quote Matrix -- Previous Session Close",
              "",
              "TapeDate          : 2024.03.15",
              start == 600000 ? "TapeTime          : 00.10.00.000" : "TapeTime          : 09.30.00.000",
              "YarmicAPI Version : 3.0.119",
              "# Series Chains   : 2",
              "# Option Contracts: 8",
              "",
              stars,
              "*  Series|CallSym|PutSym|Strike|QteDate|CallTime|CBid|CAsk|COpInt|PutTime|PBid|PAsk|POpInt  *",
              stars,
              "",
              kRule,
              "XNYS|eABC|ABC|ABC1*",
              "03/15/2024 Standard Settlement: eABC (150.25)",
              "ABC|" + k.code("AC") + "|??| 12.05 |03~13|15:59:58|   .05|   .10|    20|" + kNoQuote,
              "ABC|" + k.code("AB") + "|" + k.code("MB") + "| 12.50 |03/14|16:00:00|  1.25|  1.30|   100|" + kNoQuote,
              "04/19/2024 Standard Settlement: eABC (150.25)",
              "ABC|" + k.code("BF") + "|" + k.code("NG") + "| 13    |03/14|" + kNoQuote +
                  "15:30:00|  2.50|  2.75|     7|",
              "ABC|" + k.code("BH") + "|??| 13.5  |/////|" + kNoQuote + kNoQuote,
              "",
              "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)",
              "ABC1|" + k.code("AD") + "|??| 12    |03~13|00:00:00|  -.05|   .00|     0|" + kNoQuote,
              "",
              kRule,
              "exg?|symb?|XYZ",
              "04/19/2024 Standard Settlement: ",
              "XYZ|" + k.code("AA") + "|??|  5    |/////|" + kNoQuote + kNoQuote,
              ""}));
    // The CSV spells out what the text abbreviates: 03/14 and 03~13 become 20240314 and 20240313,
    // times lose their colons (15:59:58 to 155958), prices gain a leading zero (.05 to 0.05, -.05
    // to -0.05), and an absent side leaves its four columns empty.
    EXPECT_EQ(r.closingCsv,
              Join({"Series,Call,Put,ExpDate,Strike,QteDate,CallTime,CBid,CAsk,COpInt,PutTime,PBid,PAsk,POpInt,ULEx,"
                    "ULSym,ULSymPrc,SpecialSettle",
                    "ABC," + k.code("AC") + ",,20240315,12.05,20240313,155958,0.05,0.10,20,,,,,XNYS,eABC,150.25,",
                    "ABC," + k.code("AB") + "," + k.code("MB") +
                        ",20240315,12.50,20240314,160000,1.25,1.30,100,,,,,XNYS,eABC,150.25,",
                    "ABC," + k.code("BF") + "," + k.code("NG") +
                        ",20240419,13,20240314,,,,,153000,2.50,2.75,7,XNYS,eABC,150.25,",
                    "ABC," + k.code("BH") + ",,20240419,13.5,,,,,,,,,,XNYS,eABC,150.25,",
                    "ABC1," + k.code("AD") +
                        ",,20240315,12,20240313,000000,-0.05,0.00,0,,,,,XNYS,eABC,150.25,eABC*150+$25.50,225.63",
                    "XYZ," + k.code("AA") + ",,20240419,5,,,,,,,,,,,,,"}));
  }
}

// Pins the legends' lengths in bytes, since the chain report test only places them between the
// rules.
TEST(SampleReports, LegendsAndSessionsOutsideTheExpectations) {
  EXPECT_EQ(chainSeriesLegend().size(), 927u);
  EXPECT_EQ(chainStrikeLegend().size(), 624u);
  // A session the expectations do not cover is refused, not guessed at.
  MemorySink out;
  // A tape of a lone equity, eMARK, with one trade and a symbol-count item: not the sample session
  // the expectations were worked out for.
  OptionTapeSpec spec;
  spec.header.tapeDate = dayNumber(2024, 3, 15);
  OptionTapeWriter t(out, spec);
  t.equity(1, 0, "eMARK");
  t.symbolCounts(true, 4, 4, 2);
  t.trade(1, 0, std::nullopt, 34200, 100, 1);
  t.close();
  OptionReportSpec at;
  at.at = t.log().firstTradeOf("eMARK");
  // expectedOptionReports answers such a log with std::logic_error instead of returning reports.
  EXPECT_THROW(expectedOptionReports(t.log(), at), std::logic_error);
}

}  // namespace
