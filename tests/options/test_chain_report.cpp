// The option series chain report over a scripted decoder module: goldens worked out by hand
// (codes, groups, separators, rules), strike codes, the legends, the client's words left alone,
// the records' limits and the order of the chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OptChainReport.h"
#include "OptLibrary.h"
#include "opt_fake.h"

namespace {

using opttest::FakeDecoder;
using opttest::MakeDate;

// Every line ends in CRLF, the last one too, to match the report's line endings; an empty list
// yields an empty string.
std::string Join(const std::vector<std::string>& lines) {
  std::string t;
  for (const std::string& l : lines) t += l + "\r\n";
  return t;
}

// Everything up to the first chain.
std::string Head(int chains, int symbols, int contracts) {
  // The header is compared literally, so the tape date, time and version the scripted decoder
  // reports must equal these texts.
  std::string t =
      "*** Option Series Chain Report ***\r\n\r\n"
      "TapeDate          : 2024.03.15\r\n"
      "TapeTime          : 16.05.07.089\r\n"
      "YarmicAPI Version : 3.0.119\r\n";
  t += "# Series Chains   : " + std::to_string(chains) + "\r\n";
  t += "# Option Symbols  : " + std::to_string(symbols) + "\r\n";
  t += "# Option Contracts: " + std::to_string(contracts) + "\r\n\r\n\r\n";
  // The legends come from the library's own functions, so wording changes there leave these
  // goldens alone; their lengths are pinned separately in StrikeTextsAndLegends.
  t += std::string(120, '*') + qvopt::SeriesLegend() + qvopt::StrikeLegend() + std::string(120, '*') + "\r\n\r\n\r\n";
  return t;
}

// By default contracts sit on exchange 1 with underlying eABC, and age and match are 7, which
// prints nothing in a strike cell.
FakeDecoder::ContractSpec Contract(const std::string& root, const std::string& chain, const std::string& code,
                                   int32_t strike, QvDate exp, uint8_t age = 7, uint8_t match = 7) {
  FakeDecoder::ContractSpec c;
  c.root = root;
  c.chain = chain;
  c.underlying = "eABC";
  c.exchange = 1;
  c.code = code;
  c.strike = strike;
  c.expiration = exp;
  c.age = age;
  c.match = match;
  // A first letter past 'L' marks a put, so "MB" is a put and "AB" a call.
  c.put = code[0] > 'L';
  return c;
}

// The export writes to a temporary file; the test reads back the file's text and, when asked, also
// hands back the return value.
std::string Report(FakeDecoder& f, int* result = nullptr) {
  opttest::ScriptHost host;
  opttest::TempFile out("chains");
  const int r = qvopt::WriteSymbolCodeReportExport(host, &f.sys, out.path.c_str());
  if (result) *result = r;
  return opttest::ReadFile(out.path);
}

TEST(ChainReport, GoldenWorkedByHand) {
  FakeDecoder f;
  f.exchanges[1] = "XNYS|New York Stock Exchange";
  // Age 3 and match 2 print after the strike letter as "B32"; the put MB at the same strike and
  // date adds nothing to the cell.
  f.AddContract(Contract("oABC", "ABC|ABC#2", "AB", 50000, MakeDate(2024, 1, 19), 3, 2));
  f.AddContract(Contract("oABC", "ABC|ABC#2", "MB", 50000, MakeDate(2024, 1, 19), 1, 1));  // same code: no change
  f.AddContract(Contract("oABC", "ABC|ABC#2", "AC", 52500, MakeDate(2024, 1, 19)));
  // Age 0 and match 0 print as digits ("D00"), unlike the default 7, which prints blank.
  f.AddContract(Contract("oABC", "ABC|ABC#2", "BD", 50000, MakeDate(2024, 2, 16), 0, 0));
  int result = 0;
  const std::string text = Report(f, &result);
  // One is returned for a report written with at least one chain.
  EXPECT_EQ(result, 1);
  const std::string stars(36, '*');
  // Chain "ABC|ABC#2" has two items: ABC's contracts fill the matrix, and ABC#2, with no contract,
  // gets its own "No Data" row; each rule is 22 + 7 × 2 = 36 stars for two strike columns.
  EXPECT_EQ(text, Head(1, 1, 4) +
                      Join({"Series Chain       : XNYS|eABC|ABC|ABC#2", "Expire Cycle       : January", stars,
                            "oABC     AB----------|  50  | 52.5 |", "     A,M  01/19/2024 | B32  |  C   |",
                            "     B,N  02/16/2024 | D00  |      |", "oABC#2               | No Data", stars, ""}));
  // The export must ask for exactly one symbol spin, with id 7.
  EXPECT_EQ(f.spinIds, std::vector<unsigned>{7});
}

TEST(ChainReport, GroupsSeparatorsAndRules) {
  FakeDecoder f;
  f.exchanges[1] = "XNYS|New York Stock Exchange";
  const QvDate mar = MakeDate(2024, 3, 15);
  // Each contract expires on the same March day with cycle 3, so only exchange, underlying,
  // special settlement and contract unit vary.
  auto add = [&](const std::string& root, const std::string& chain, const std::string& code, int32_t strike,
                 uint16_t exchange, const std::string& und, const std::string& special, uint16_t unit) {
    FakeDecoder::ContractSpec c = Contract(root, chain, code, strike, mar);
    c.exchange = exchange;
    c.underlying = und;
    c.special = special;
    c.unit = unit;
    c.cycle = 3;
    f.AddContract(c);
  };
  // Exchange 0, no underlying: three groups (a wrap, then a special settlement).
  add("oQQ", "QQ|QQW#2|QQ1*", "CA", 10000, 0, "", "", 100);
  add("oQQ", "QQ|QQW#2|QQ1*", "CB", 20000, 0, "", "", 100);
  add("oQQW", "QQ|QQW#2|QQ1*", "CC", 30000, 0, "", "", 100);
  add("oQQ1", "QQ|QQW#2|QQ1*", "CD", 15000, 0, "", "eQQ*50", 50);
  add("oQQ1", "QQ|QQW#2|QQ1*", "CE", 25000, 0, "", "eQQ*50", 50);
  add("oQQ1", "QQ|QQW#2|QQ1*", "CF", 35000, 0, "", "eQQ*50", 50);
  // Exchange 1: one group of two series.
  add("oRR", "RR|RR2", "CA", 10000, 1, "eRR", "", 100);
  add("oRR2", "RR|RR2", "CB", 10000, 1, "eRR", "", 100);
  add("oRR2", "RR|RR2", "CC", 12000, 1, "eRR", "", 100);
  const std::string s36(36, '*'), s43(43, '*');
  // The exchange 1 chain comes before the exchange 0 one, which has no known exchange or
  // underlying and so shows "Exg?|Symbol?". Header counts: 2 chains, 5 roots (oQQ, oQQW, oQQ1,
  // oRR, oRR2), 9 contracts. The final QQ rule is 43 stars (22 + 7 × 3) because its widest group
  // has three strikes.
  EXPECT_EQ(Report(f), Head(2, 5, 9) + Join({"Series Chain       : XNYS|eRR|RR|RR2",
                                             "Expire Cycle       : March",
                                             s36,
                                             "oRR      --C---------|  10  |  12  |",
                                             "     C,O  03/15/2024 |  A   |      |",
                                             "oRR2     --C---------+-------------+",
                                             "     C,O  03/15/2024 |  B   |  C   |",
                                             s36,
                                             "",
                                             "Series Chain       : Exg?|Symbol?|QQ|QQW#2|QQ1*",
                                             "Expire Cycle       : March",
                                             s36,
                                             "oQQ      --C---------|  10  |  20  |",
                                             "     C,O  03/15/2024 |  A   |  B   |",
                                             std::string(21, ' ') + "+-------------+",
                                             "oQQW #2  --C---------|  30  |",
                                             "     C,O  03/15/2024 |  C   |",
                                             std::string(21, ' ') + "+" + std::string(20, '-') + "+",
                                             "Special Settlement : eQQ*50",
                                             "Contract Unit      : 50",
                                             "oQQ1     --C---------|  15  |  25  |  35  |",
                                             "     C,O  03/15/2024 |  D   |  E   |  F   |",
                                             s43,
                                             ""}));
}

TEST(ChainReport, StrikeCodes) {
  // Only the code and the two small numbers matter here; strike and date are fixed below.
  struct Contract2 {
    std::string code;
    uint8_t age, match;
  };
  struct Row {
    std::vector<Contract2> contracts;  // all at one strike
    std::string text;
  };
  const std::vector<Row> rows = {
      {{{"AB", 3, 2}, {"MB", 5, 5}}, "B32"},      // a put with the same code: no change
      {{{"AB", 3, 9}, {"AE", 0, 9}}, "B3!E0"},    // a new code of age 0 goes second
      {{{"AB", 1, 9}, {"AE", 3, 9}}, "E3!B1"},    // an older one takes the first place
      {{{"AB", 5, 5}, {"AE", 3, 4}}, "B55!E34"},  // 10 >= 7: second; 7 characters, printed whole
      {{{"AC", 7, 7}}, "C"},
      {{{"AF", 255, 7}}, "F."},
      {{{"AF", 200, 3}}, "F-3"},
      {{{"AF", 7, 3}}, "F 3"},  // only trailing blanks go
  };
  // Each row starts from a fresh report, series and decoder, so no expiration or strike carries
  // over between rows.
  for (const Row& r : rows) {
    qvopt::ChainReport rep;
    qvopt::ChainSeries s;
    FakeDecoder f;
    for (const Contract2& c : r.contracts) {
      // The header is zeroed, and every contract in a row gets strike 50000, so all of them land
      // in one strike cell of expiration 'A'.
      QvOptionHdr h{};
      h.pqvsDateAndStrike = f.NewString(c.code);
      h.strikePrice = 50000;
      h.oicStrikeAge = c.age;
      h.qvStrikeMatch = c.match;
      qvopt::AddStrikeCode(rep, s, h);
    }
    ASSERT_EQ(s.expirations.size(), 1u);
    EXPECT_EQ(s.expirations[0].code, 'A');
    ASSERT_EQ(s.expirations[0].strikes.size(), 1u);
    EXPECT_EQ(qvopt::StrikeCodeText(s.expirations[0].strikes[0]), r.text);
  }
  // A put code files under its call letter and prints both; a 7-character code widens its row.
  FakeDecoder f;
  // "RB" is a put (R > L) filed under call letter F, so the date row names "F,R"; its cell text
  // "B55!E34" is 7 characters and widens the column.
  f.AddContract(Contract("oABC", "ABC", "RB", 50000, MakeDate(2024, 6, 21), 5, 5));
  f.AddContract(Contract("oABC", "ABC", "FE", 50000, MakeDate(2024, 6, 21), 3, 4));
  // Rows are picked from the end of the output, where the last expiration's letter and date rows
  // sit just above the closing lines.
  const std::vector<std::string> lines = opttest::Lines(Report(f));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "     F,R  06/21/2024 |B55!E34|");
  EXPECT_EQ(lines[lines.size() - 4], "oABC     -----F------|  50  |");
}

TEST(ChainReport, StrikeTextsAndLegends) {
  // Strikes are in thousandths: trailing zeros are dropped, a whole value has no point, and the
  // sign is kept (-500 gives "-0.5").
  EXPECT_EQ(qvopt::ChainStrikeText(12500), "12.5");
  EXPECT_EQ(qvopt::ChainStrikeText(12050), "12.05");
  EXPECT_EQ(qvopt::ChainStrikeText(12000), "12");
  EXPECT_EQ(qvopt::ChainStrikeText(12345), "12.345");
  EXPECT_EQ(qvopt::ChainStrikeText(0), "0");
  EXPECT_EQ(qvopt::ChainStrikeText(-500), "-0.5");
  // The legend lengths are pinned, so any change to their wording must be matched here.
  EXPECT_EQ(qvopt::SeriesLegend().size(), 927u);
  EXPECT_EQ(qvopt::StrikeLegend().size(), 624u);
  EXPECT_EQ(qvopt::CycleName(0, false), "MISSING");
  EXPECT_EQ(qvopt::CycleName(5, false), "Weekly2");
  EXPECT_EQ(qvopt::CycleName(8, false), "Weekly5");
  EXPECT_EQ(qvopt::CycleName(9, false), "IX=9");
  // Cycle 9 is named only when the flag is true; 200 falls back to the "IX=" form even with the
  // flag set.
  EXPECT_EQ(qvopt::CycleName(9, true), "Quarterly");
  EXPECT_EQ(qvopt::CycleName(200, true), "IX=200");
}

TEST(ChainReport, TheClientsWordsAreNeverReadOrChanged) {
  FakeDecoder f;
  f.exchanges[1] = "XNYS|NY";
  for (int i = 0; i < 6; ++i)
    f.AddContract(Contract(i % 2 ? "oABC" : "oABD", "ABC|ABD", "A" + std::string(1, char('A' + i)), 1000 * (i + 1),
                           MakeDate(2024, 1 + i, 19)));
  const std::string clean = Report(f);
  ASSERT_FALSE(clean.empty());
  std::vector<QvString*> all;
  for (opttest::FakeContract& c : f.contracts) {
    all.push_back(c.root);
    all.push_back(c.hdr.pqvsSeriesChain);
  }
  // After a clean run, the user fields of every root and chain string are set to sentinels; an
  // identical report and untouched sentinels show the report neither depends on those fields nor
  // changes them.
  for (QvString* s : all) {
    s->UserData1 = int32_t(0xDEADBEEF);
    s->UserData2 = 0x7FFF1234;
  }
  EXPECT_EQ(Report(f), clean);
  for (QvString* s : all) {
    EXPECT_EQ(s->UserData1, int32_t(0xDEADBEEF));
    EXPECT_EQ(s->UserData2, 0x7FFF1234);
  }
}

TEST(ChainReport, LimitsOfTheRecords) {
  qvopt::ChainReport rep;
  qvopt::ChainSeries s;
  FakeDecoder f;
  // Thirteen expiration codes ('@' of the shared string and A to L): the 13th is dropped.
  const std::string codes = "@ABCDEFGHIJKL";
  // '@' counts as a thirteenth expiration code here: '@' and A to K fill the twelve slots, so L is
  // the one dropped and counted.
  for (char c : codes) {
    QvOptionHdr h{};
    h.pqvsDateAndStrike = f.NewString(std::string(1, c) + "A");
    h.strikePrice = 1000;
    qvopt::AddStrikeCode(rep, s, h);
  }
  EXPECT_EQ(s.expirations.size(), 12u);
  EXPECT_EQ(rep.droppedExpirations, 1u);
  // 53 strikes in one expiration: the 53rd is dropped.
  for (int k = 1; k <= 52; ++k) {
    QvOptionHdr h{};
    h.pqvsDateAndStrike = f.NewString("AA");
    h.strikePrice = 1000 * k + 1;
    qvopt::AddStrikeCode(rep, s, h);
  }
  // Index 1 is 'A' because '@' took index 0.
  EXPECT_EQ(s.expirations[1].strikes.size(), 52u);
  EXPECT_EQ(rep.droppedStrikes, 1u);

  // One record with 600 strikes (12 codes x 50): 512 columns.
  FakeDecoder big;
  // Strikes 1000 × (1 … 600) are all distinct, so one record asks for 600 columns but is cut at
  // 512.
  for (int e = 0; e < 12; ++e)
    for (int k = 0; k < 50; ++k)
      big.AddContract(Contract("oBIG", "BIG", std::string(1, char('A' + e)) + "A", 1000 * (50 * e + k + 1),
                               MakeDate(2024, e + 1, 19)));
  const std::vector<std::string> lines = opttest::Lines(Report(big));
  size_t longest = 0;
  for (const std::string& l : lines) longest = std::max(longest, l.size());
  // The widest row is the 22-character label part plus 512 columns of 7 characters: 3606.
  EXPECT_EQ(longest, 22u + 512u * 7u);

  // A chain text of 2,000 characters: every item without a contract prints "No Data".
  FakeDecoder longChain;
  std::string chain = "LC";
  // Each item "|LX1000" … "|LX1398" adds 7 characters: 2 + 399 × 7 = 2795, past 2000.
  for (int i = 0; i < 399; ++i) chain += "|LX" + std::to_string(1000 + i);
  ASSERT_GE(chain.size(), 2000u);
  longChain.AddContract(Contract("oLC", chain, "AA", 1000, MakeDate(2024, 1, 19)));
  const std::string text = Report(longChain);
  // Only oLC has a contract, so even the last of the 399 extra items still gets its own "No Data"
  // row.
  EXPECT_NE(text.find("oLX1398              | No Data\r\n"), std::string::npos);
  EXPECT_NE(text.find("|LX1398\r\n"), std::string::npos);  // the whole chain in the chain line
}

TEST(ChainReport, MoreChainsThanListedAndASecondCall) {
  FakeDecoder f;
  // 8200 chains with one contract each are more than the 8192 the report lists.
  for (int i = 0; i < 8200; ++i) {
    FakeDecoder::ContractSpec c =
        Contract("oC" + std::to_string(i), "C" + std::to_string(i), "AA", 1000, MakeDate(2024, 1, 19));
    f.AddContract(c);
  }
  const std::string first = Report(f);
  // rfind at position 0 tests only for a prefix. The header counts 8192 chains but all 8200
  // symbols and contracts, and only the first 200 characters are compared.
  EXPECT_EQ(first.rfind(Head(8192, 8200, 8200).substr(0, 200), 0), 0u);
  EXPECT_EQ(first.find("oC8195 "), std::string::npos);  // collected but not listed
  // A second run over the same decoder gives byte-identical output, so the first call kept no
  // state.
  EXPECT_EQ(Report(f), first);                          // nothing left behind by the first call
}

TEST(ChainReport, ChainsSortByExchangeThenUnderlying) {
  FakeDecoder f;
  struct C {
    const char* chain;
    uint16_t exchange;
    const char* und;
  };
  // Exchanges 3, 0 and 1 are mixed, and exchange 1 holds an empty underlying, two chains with the
  // same underlying, and underlyings that differ only after a shared prefix.
  const std::vector<C> chains = {{"A3", 3, "eB"},  {"B0", 0, "eA"},  {"C1", 1, "eC"}, {"D1", 1, ""},
                                 {"E1", 1, "eAB"}, {"F1", 1, "eAA"}, {"G1", 1, "eAA"}};
  for (const C& c : chains) {
    FakeDecoder::ContractSpec k = Contract(std::string("o") + c.chain, c.chain, "AA", 1000, MakeDate(2024, 1, 19));
    k.exchange = c.exchange;
    k.underlying = c.und;
    f.AddContract(k);
  }
  std::vector<std::string> order;
  for (const std::string& l : opttest::Lines(Report(f)))
    if (l.rfind("Series Chain       : ", 0) == 0) order.push_back(l.substr(l.rfind('|') + 1));
  // Exchange 1 comes first, then 3, and exchange 0 last. Within exchange 1 the order is the empty
  // underlying, then eAA (F1 before G1), eAB and eC.
  EXPECT_EQ(order, (std::vector<std::string>{"D1", "F1", "G1", "E1", "C1", "A3", "B0"}));
}

TEST(ChainReport, FailuresAndEmptyUniverses) {
  FakeDecoder f;
  opttest::ScriptHost host;
  opttest::TempFile out("chainfail");
  // No chain: 1 and no file.
  EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, &f.sys, out.path.c_str()), 1);
  EXPECT_FALSE(out.Exists());
  f.AddContract(Contract("oABC", "ABC", "AA", 1000, MakeDate(2024, 1, 19)));
  // A file that cannot be created or written.
  host.failCreate = true;
  // A file that cannot be created gives 0.
  EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, &f.sys, out.path.c_str()), 0);
  host.failCreate = false;
  // Zero makes the first write fail; -1 below restores normal writes for the later checks.
  host.failWriteAt = 0;
  EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, &f.sys, out.path.c_str()), 0);
  host.failWriteAt = -1;
  // Missing exports.
  for (const char* missing : {"sYarmicSpinSymbols", "sYarmicGetDefinedString"}) {
    f.missing = {missing};
    EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, &f.sys, out.path.c_str()), 0) << missing;
  }
  f.missing.clear();
  // A null path and a null system are refused with 0.
  EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, &f.sys, nullptr), 0);
  EXPECT_EQ(qvopt::WriteSymbolCodeReportExport(host, nullptr, out.path.c_str()), 0);
  // A contract without a chain makes a chain of its own (one empty item).
  FakeDecoder g;
  // An empty chain text: the chain line holds only the unnamed exchange and the underlying, and
  // the contract still gets a row.
  g.AddContract(Contract("oNC", "", "AA", 1000, MakeDate(2024, 1, 19)));
  const std::vector<std::string> lines = opttest::Lines(Report(g));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 7], "Series Chain       : Exg?|eABC");
  EXPECT_EQ(lines[lines.size() - 4], "oNC      A-----------|  1   |");
}

}  // namespace
