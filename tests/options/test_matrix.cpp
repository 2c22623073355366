// The option symbol matrix over a scripted decoder module: series-item search, strike texts,
// settlement values worked out by hand, golden text and CSV files, output in blocks, failures and
// the limits of the records' field widths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OptLibrary.h"
#include "OptMatrix.h"
#include "OptMatrixWriter.h"
#include "OptPrice.h"
#include "opt_fake.h"

namespace {

using opttest::FakeContract;
using opttest::FakeDecoder;
using opttest::MakeDate;

YarmicMessage SpinMessage(FakeContract& c) {
  YarmicMessage m{};
  m.MessageType = QvMSG_SYMBOLSPIN;
  m.coreHeader.pqvStringSymbol = c.root;
  m.coreHeader.pqvOptionHdr = &c.hdr;
  return m;
}

// The series index a contract landed in (-1: not placed).
int SeriesOf(const OptionMatrix* m, const QvOptionHdr& h) {
  // Chains are matched by the series-chain string pointer, not by text. Then every series and
  // expiration is searched for a strike row whose call or put string pointer is the contract's,
  // and the index of the first such series is returned.
  for (uint32_t c = 0; c < m->ChainCount; ++c) {
    const MatrixChain& chain = m->pChains[c];
    if (chain.pqvsSeriesChain != h.pqvsSeriesChain) continue;
    for (uint32_t s = 0; s < chain.SeriesCount; ++s)
      for (uint32_t e = 0; e < chain.pSeries[s].ExpirationCount; ++e) {
        const MatrixExpiration& x = chain.pSeries[s].pExpirations[e];
        for (int32_t k = 0; k < x.StrikeCount; ++k)
          if (x.pStrikes[k].pqvsCall == h.pqvsDateAndStrike || x.pStrikes[k].pqvsPut == h.pqvsDateAndStrike)
            return int(s);
      }
  }
  // Also reached when the chain exists but the contract's string sits in no strike row.
  return -1;
}

// Each row adds one contract with its own strike to a single shared matrix, so the counters grow
// by one per row. The expected series is the count of '*' after the chain item that equals the
// symbol minus its first character, not the item's position: "ABC2**" gives 2 even as the second
// item.
TEST(OptMatrix, SeriesItemSearchFindsTheRootItselfNotALongerOne) {
  struct Row {
    std::string chain, symbol;
    int series;  // -1: not placed
  };
  // One 'o' plus 1,023 letters makes 1,024 characters; the row expects the contract to stay
  // unplaced.
  const std::string longSymbol = "o" + std::string(1023, 'A');
  const std::vector<Row> rows = {
      {"ABC|ABC1*|ABC2**", "oABC", 0},
      {"ABC|ABC1*|ABC2**", "oABC1", 1},
      {"ABC|ABC2**|ABC1*", "oABC2", 2},
      {"ABCD|ABC", "oABC", 0},   // "ABC" followed by 'D' is a longer root
      {"XABC|ABC*", "oABC", 1},  // a hit inside an item searches on
      {"SPXW|SPX", "oSPX", 0},
      {"SPXW|SPX**", "oSPX", 2},
      {"ABCD", "oABC", -1},                      // only a longer root: not placed
      {"ABC#2|ABC", "oABC", 0},                  // '#' is no letter: the first item
      {"ABC", "o", -1},                          // pattern shorter than one character
      {std::string(1023, 'A'), longSymbol, -1},  // symbol text of 1,024 characters
      {"A|B|C", "oD", -1},
  };
  // The matrix lives across all rows, so placed contracts of earlier rows stay in it while later
  // rows are checked.
  FakeDecoder f;
  OptionMatrix* m = qvopt::NewMatrix();
  int added = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.chain + " / " + r.symbol);
    FakeDecoder::ContractSpec s;
    s.root = r.symbol;
    s.chain = r.chain;
    s.underlying = "eABC";
    // 1000, 2000, 3000 and so on, so no two rows share a strike.
    s.strike = 1000 * (++added);
    f.AddContract(s);
    YarmicMessage msg = SpinMessage(f.contracts.back());
    // AddMatrixContract returns 1 when the contract was placed in a series and 0 when it was not.
    EXPECT_EQ(qvopt::AddMatrixContract(&f.sys, &msg, m), r.series >= 0 ? 1 : 0);
    EXPECT_EQ(SeriesOf(m, f.contracts.back().hdr), r.series);
    EXPECT_EQ(m->ContractsAdded, added);  // counted whether placed or not
    // The open count follows the added count here, placed or not.
    EXPECT_EQ(m->ContractsOpen, added);
  }
  qvopt::DeleteMatrix(m);
}

// Strikes are in thousandths: 12000 shows as 12 and 12345 as 12.345. StrikeDecimals gives the
// fewest decimals that show every strike of the expiration exactly; {12500, 12050} needs 2. The
// text form pads the whole part to three characters and drops the decimals of a whole strike; the
// CSV form does neither.
TEST(OptMatrix, StrikeDecimalsAndTexts) {
  struct Row {
    std::vector<int32_t> strikes;
    int decimals;
    std::vector<std::string> text, csv;
  };
  const std::vector<Row> rows = {
      {{12000}, 0, {" 12"}, {"12"}},
      {{12500}, 1, {" 12.5"}, {"12.5"}},
      {{12500, 12050}, 2, {" 12.50", " 12.05"}, {"12.50", "12.05"}},
      {{12500, 12000}, 1, {" 12.5", " 12"}, {"12.5", "12"}},
      {{12345, 5000}, 3, {" 12.345", "  5"}, {"12.345", "5"}},
      {{150000, 7500}, 1, {"150", "  7.5"}, {"150", "7.5"}},
      {{0}, 0, {"  0"}, {"0"}},
      {{1, 2000}, 3, {"  0.001", "  2"}, {"0.001", "2"}},
  };
  for (const Row& r : rows) {
    // The expiration only borrows this vector's data, so both live for just one row.
    std::vector<MatrixStrike> k(r.strikes.size());
    for (size_t i = 0; i < k.size(); ++i) k[i].Strike = r.strikes[i];
    MatrixExpiration e{};
    e.StrikeCount = int32_t(k.size());
    e.pStrikes = k.data();
    // Filled by StrikeDecimals and handed unchanged to FormatStrike; its value is not checked.
    int32_t div = 0;
    EXPECT_EQ(qvopt::StrikeDecimals(e, &div), r.decimals) << r.strikes[0];
    for (size_t i = 0; i < k.size(); ++i) {
      EXPECT_EQ(qvopt::FormatStrike(r.strikes[i], div, r.decimals, false), r.text[i]);
      EXPECT_EQ(qvopt::FormatStrike(r.strikes[i], div, r.decimals, true), r.csv[i]);
    }
  }
}

// Price and type for each known token, plus every token the lookup was asked for, in order.
struct Prices {
  std::map<std::string, std::pair<int32_t, uint8_t>> known;
  std::vector<std::string> asked;
};
// ctx must point at a Prices. An unknown token returns false and leaves price and type as they
// were.
bool LookupPrice(void* ctx, const std::string& token, int32_t* price, uint8_t* type) {
  Prices& p = *static_cast<Prices*>(ctx);
  p.asked.push_back(token);
  auto it = p.known.find(token);
  if (it == p.known.end()) return false;
  *price = it->second.first;
  *type = it->second.second;
  return true;
}
// Has the price-format callback's shape, ignores its last two arguments and returns what
// opttest::FormatPrice returns.
int QV_STDCALL Format(char* buf, int price, unsigned char type, int, bool) {
  return opttest::FormatPrice(buf, price, type);
}

// Type 8 prices carry two decimals, so 15025 is 150.25. For "eABC*150" the product is 15025 x 150
// = 2,253,750; dividing by unit 100 gives 22,537, and the dropped half shows as 225.37. Unit 50
// gives 45,075, shown as 450.75.
TEST(OptMatrix, SettlementValuesWorkedByHand) {
  struct Row {
    std::string text;
    uint16_t unit;
    std::string want;
  };
  // Underlying eABC at 150.25 (15025 of type 8); eXYZ known at 20.00; eBIN at 3.5 in 32nds.
  const std::vector<Row> rows = {
      {"eABC*150+$25.50", 100, "225.63"},  // 2,253,750 + 2,550 = 2,256,300 / 100
      {"ABC*150+$25.50", 100, "225.63"},   // upper-case start: the equity "eABC"
      {"$5", 100, "0.05"},                 // 5 of type 10 -> 500 of type 8 -> / 100
      {"$(tbd)", 100, "0"},
      {"$(TbD)+$(tbd)", 100, "0"},
      {"eXYZ*10", 100, "2.00"},
      {"eNONE*10", 100, "0"},     // not found
      {"eABC", 100, "0"},         // no '*': the walk ends
      {"eABC*150", 0, "225.37"},  // unit 0 counts as 100
      {"eABC*150", 50, "450.75"},
      {"eABC*150 + $25.50", 100, "225.63"},   // blanks between the parts
      {"$1234567890.12", 100, "1234567.89"},  // nine digits count: 123456789, no decimals
      {"$.5", 1, "0.50"},
      {"eBIN*100", 100, "3.50000"},  // 1/32 prices are exact with five decimals
      {"eABC*100+eXYZ*10", 100, "152.25"},
      {"eABC*100+eSIX*10", 100, "150.4500"},  // the finer type wins
      {"eABC*999999999", 100, "?"},           // does not fit 32 bits
      {"eBAD*1", 100, "?"},                   // a price type above 39
  };
  // Each row gets a fresh table. eABC is not in it: its price comes from the input's underlying
  // fields.
  for (const Row& r : rows) {
    Prices p;
    p.known["eXYZ"] = {2000, 8};
    p.known["eBIN"] = {112, 25};
    p.known["eSIX"] = {20000, 6};
    p.known["eBAD"] = {5, 40};
    qvopt::SettlementInput in;
    in.text = r.text;
    in.underlying = "eABC";
    in.underlyingPrice = 15025;
    in.underlyingType = 8;
    in.unit = r.unit;
    EXPECT_EQ(qvopt::SettlementValue(in, &LookupPrice, &p, &Format), r.want) << r.text;
  }
  // Without a price format there is no value text.
  qvopt::SettlementInput in;
  in.text = "$5";
  // Both the lookup context and the format callback are null here.
  EXPECT_EQ(qvopt::SettlementValue(in, &LookupPrice, nullptr, nullptr), "");
}

// Each add converts the sum to the finer of the two types: 3 of type 10 is 300 of type 8, so the
// sum is 15025 + 300 = 15325. Moving to type 2 multiplies by 10^6, giving 15,325,000,000 + 1.
TEST(OptMatrix, TypedSumsStayIn64BitsAndRefuseOverflow) {
  qvopt::TypedSum s;
  qvopt::AddTypedPrice(s, 15025, 8);
  qvopt::AddTypedPrice(s, 3, 10);  // 300 of type 8
  EXPECT_EQ(s.value, 15325);
  EXPECT_EQ(s.type, 8);
  qvopt::AddTypedPrice(s, 1, 2);  // type 8 -> 2: x 10^6
  EXPECT_EQ(s.value, 15325000001);
  EXPECT_EQ(s.type, 2);
  EXPECT_FALSE(s.overflow);
  qvopt::AddTypedPrice(s, 100, 19);  // 100 x 10^17 does not fit 64 bits
  EXPECT_TRUE(s.overflow);
  int64_t v = 0;
  int t = 0;
  // 112 of type 25 becomes 350000 of type 5, which is the "3.50000" of the eBIN settlement row.
  // Types 32 and 0 both come out as type 10, and type 40 is refused.
  ASSERT_TRUE(qvopt::ToDecimalType(112, 25, &v, &t));
  EXPECT_EQ(v, 350000);
  EXPECT_EQ(t, 5);
  ASSERT_TRUE(qvopt::ToDecimalType(3, 32, &v, &t));
  EXPECT_EQ(v, 12);
  EXPECT_EQ(t, 10);
  ASSERT_TRUE(qvopt::ToDecimalType(7, 0, &v, &t));
  EXPECT_EQ(t, 10);
  EXPECT_FALSE(qvopt::ToDecimalType(7, 40, &v, &t));
}

// The fixture of the golden files: chain "ABC|ABC1*" on exchange 1 with underlying eABC at
// 150.25, contracts in unsorted order, and a chain without underlying exchange.
void GoldenFixture(FakeDecoder& f) {
  // Only the text before '|' appears in the label line, as "XNYS|eABC|ABC|ABC1*" shows.
  f.exchanges[1] = "XNYS|New York Stock Exchange";
  QvString* und = f.Symbol("eABC");
  // Read back as the underlying price, shown as "(150.25)" in the settlement lines.
  und->UserData1 = 15025;
  und->UserData2 = 8 | 0x7700;  // only the low byte is the type
  FakeDecoder::ContractSpec c;
  c.chain = "ABC|ABC1*";
  c.underlying = "eABC";
  c.exchange = 1;
  c.root = "oABC";
  c.code = "AB";
  c.strike = 12500;
  // Call AB and put MB share strike 12500 and so fill one strike row, "ABC|AB|MB".
  f.AddContract(c);
  c.code = "MB";
  c.put = true;
  f.AddContract(c);
  c.code = "AC";
  c.put = false;
  // Added after 12500, but GetSymbolMatrix sorts it first, so 12.05 precedes 12.50 in both files.
  c.strike = 12050;
  f.AddContract(c);
  // Root oABC1 matches item "ABC1*" and goes to series 1, which carries the special settlement
  // text.
  c.root = "oABC1";
  c.code = "AD";
  c.strike = 12000;
  c.special = "eABC*150+$25.50";
  f.AddContract(c);
  FakeDecoder::ContractSpec x;
  x.root = "oXYZ";
  x.chain = "XYZ";
  // Exchange 0 and no underlying yield the label "exg?|symb?|XYZ" and an empty settlement text.
  x.exchange = 0;
  x.code = "AA";
  x.strike = 5000;
  x.expiration = MakeDate(2024, 4, 19);
  f.AddContract(x);
}

// Every line, the last included, ends in CRLF, so a trailing "" element puts an empty line at the
// end of the file.
std::string Join(const std::vector<std::string>& lines) {
  std::string t;
  for (const std::string& l : lines) t += l + "\r\n";
  return t;
}

TEST(OptMatrix, GoldenTextAndCsvFiles) {
  FakeDecoder f;
  GoldenFixture(f);
  opttest::ScriptHost host;
  opttest::TempFile text("matrix.txt"), csv("matrix.csv");
  // WriteSymbolMatrix returns 1 on success; the last argument chooses CSV over text.
  ASSERT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, text.path.c_str(), false), 1);
  ASSERT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, csv.path.c_str(), true), 1);
  // The rule is 84 characters wide, 82 dashes between two '+'.
  const std::string rule = "+" + std::string(82, '-') + "+";
  const std::string stars(42, '*');
  EXPECT_EQ(opttest::ReadFile(text.path),
            Join({"Yarmic Option Matrix : Expire and Strike",
                  "",
                  "TapeDate          : 2024.03.15",
                  "TapeTime          : 16.05.07.089",
                  "YarmicAPI Version : 3.0.119",
                  "# Series Chains   : 2",
                  "# Option Contracts: 5",
                  "",
                  stars,
                  "*  OptSym|CallExp&Str|PutExp&Str|Strike  *",
                  stars,
                  "",
                  rule,
                  "XNYS|eABC|ABC|ABC1*",
                  "03/15/2024 Standard Settlement: eABC (150.25)",
                  "ABC|AC|??| 12.05 ",
                  "ABC|AB|MB| 12.50 ",
                  "",
                  "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)",
                  "ABC1|AD|??| 12    ",
                  "",
                  rule,
                  "exg?|symb?|XYZ",
                  "04/19/2024 Standard Settlement: ",
                  "XYZ|AA|??|  5    ",
                  ""}));
  // The CSV has no title, stars or rules. Its columns are root, call, put, date, strike, exchange,
  // underlying, underlying price, special text and special value, and missing parts stay empty.
  EXPECT_EQ(opttest::ReadFile(csv.path),
            Join({"OptSym|CallExp&Str|PutExp&Str|Strike", "ABC,AC,,20240315,12.05,XNYS,eABC,150.25,",
                  "ABC,AB,MB,20240315,12.50,XNYS,eABC,150.25,",
                  "ABC1,AD,,20240315,12,XNYS,eABC,150.25,eABC*150+$25.50,225.63", "XYZ,AA,,20240419,5,,,,"}));
  // Each write built its own matrix with spin id 7; no symbol search was needed (the only
  // settlement symbol is the underlying).
  EXPECT_EQ(f.spinIds, (std::vector<unsigned>{7, 7}));
}

TEST(OptMatrix, LabelsWithoutExportsOrUnderlying) {
  FakeDecoder f;
  // A defined string without '|' is shown whole.
  f.exchanges[2] = "NOBAR";
  FakeDecoder::ContractSpec c;
  c.root = "oQQ";
  c.chain = "QQ";
  c.exchange = 2;
  c.code = "AA";
  c.strike = 1000;
  c.special = "eOTH*2";
  f.AddContract(c);  // no underlying: "symb?" in the label, nothing in the settlement text
  QvString* other = f.Symbol("eOTH");
  other->UserData1 = 300;
  other->UserData2 = 8;
  opttest::ScriptHost host;
  opttest::TempFile out("labels.txt");
  ASSERT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, out.path.c_str(), false), 1);
  const std::vector<std::string> lines = opttest::Lines(opttest::ReadFile(out.path));
  // The label line is the fourteenth line, as in the golden layout.
  ASSERT_GE(lines.size(), 16u);
  EXPECT_EQ(lines[13], "NOBAR|symb?|QQ");
  EXPECT_EQ(lines[14], "03/15/2024 Special Settlement: :  eOTH*2 (~0.06)");  // 300 x 2 / 100
  EXPECT_EQ(f.spinIds, (std::vector<unsigned>{7, 8}));                       // the symbol search has its own id

  // Without the defined-string and price exports: no exchange text, no prices.
  f.missing = {"sYarmicGetDefinedString", "sYarmicPriceFormat"};
  ASSERT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, out.path.c_str(), true), 1);
  // Without the two exports the exchange, underlying price and special value columns are empty,
  // while the special text stays.
  EXPECT_EQ(opttest::Lines(opttest::ReadFile(out.path))[1], "QQ,AA,,20240315,1,,,,eOTH*2,");
}

TEST(OptMatrix, OutputInBlocksIsTheRenderedTextByteForByte) {
  // 20 contracts fit one write. 2,600 contracts give a file of more than 45,000 bytes, which must
  // go out in several blocks.
  for (int contracts : {20, 2600}) {
    SCOPED_TRACE(contracts);
    FakeDecoder f;
    for (int i = 0; i < contracts; ++i) {
      FakeDecoder::ContractSpec c;
      // Roots cycle over the seven chain items, strikes step by 250 so none repeat, and
      // expirations cycle over twelve months.
      c.root = "oR" + std::to_string(i % 7);
      c.chain = "R0|R1|R2|R3|R4|R5|R6";
      c.underlying = "eR";
      c.code = "AB";
      c.strike = 1000 + 250 * i;
      c.expiration = MakeDate(2024, 1 + i % 12, 19);
      f.AddContract(c);
    }
    opttest::ScriptHost host;
    opttest::TempFile out("blocks.txt");
    ASSERT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, out.path.c_str(), false), 1);
    const std::string file = opttest::ReadFile(out.path);
    // The same matrix is rendered again in one piece, so splitting the output into blocks must not
    // change a byte.
    qvopt::MatrixWriteJob job;
    job.host = &host;
    job.matrix = qvopt::GetSymbolMatrix(host, &f.sys);
    job.x = qvopt::WriterExports(host, f.sys.Module);
    job.title = qvopt::kMatrixTitle;
    job.header = qvopt::kMatrixHeader;
    EXPECT_EQ(file, qvopt::RenderMatrix(job));
    qvopt::DeleteMatrix(job.matrix);
    if (contracts < 100) {
      EXPECT_LT(file.size(), 8192u);
      EXPECT_EQ(host.writeSizes, (std::vector<size_t>{file.size()}));
    } else {
      EXPECT_GT(file.size(), 45000u);
      ASSERT_GT(host.writeSizes.size(), 2u);
      // Every block but the last holds at least 8,192 bytes.
      for (size_t i = 0; i + 1 < host.writeSizes.size(); ++i) EXPECT_GT(host.writeSizes[i], 8191u);
    }
  }
}

TEST(OptMatrix, FailuresAreReportedAsFailures) {
  FakeDecoder f;
  GoldenFixture(f);
  opttest::ScriptHost host;
  opttest::TempFile out("fail.txt");
  // A file that cannot be created, a write that fails.
  host.failCreate = true;
  EXPECT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, out.path.c_str(), false), 0);
  EXPECT_FALSE(out.Exists());
  host.failCreate = false;
  // Failing the first write makes the whole write report 0.
  host.failWriteAt = 0;
  EXPECT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, out.path.c_str(), true), 0);
  host.failWriteAt = -1;
  // Removes any file left by the failed write, so the Exists check below tests the missing-export
  // case alone.
  std::remove(out.path.c_str());
  // No spin export: no matrix, no file.
  f.missing = {"sYarmicSpinSymbols"};
  EXPECT_EQ(qvopt::GetSymbolMatrix(host, &f.sys), nullptr);
  EXPECT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, out.path.c_str(), false), 0);
  EXPECT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, out.path.c_str(), true), 0);
  EXPECT_FALSE(out.Exists());
  // No file name, no system record.
  f.missing.clear();
  EXPECT_EQ(qvopt::WriteSymbolMatrix(host, &f.sys, nullptr, false), 0);
  EXPECT_EQ(qvopt::WriteSymbolMatrix(host, nullptr, out.path.c_str(), false), 0);
  EXPECT_EQ(qvopt::GetSymbolMatrix(host, nullptr), nullptr);
  // Update: a status message, a null matrix, a contract without chain.
  OptionMatrix* m = qvopt::GetSymbolMatrix(host, &f.sys);
  ASSERT_NE(m, nullptr);
  // A zeroed message is not a spin message, so the update returns 0.
  YarmicMessage status{};
  EXPECT_EQ(qvopt::UpdateSymbolMatrix(&f.sys, &status, m), 0);
  YarmicMessage spun = SpinMessage(f.contracts[0]);
  EXPECT_EQ(qvopt::UpdateSymbolMatrix(&f.sys, &spun, nullptr), 0);
  // A copy of the contract with no series chain, which is refused.
  FakeContract bare = f.contracts[0];
  bare.hdr.pqvsSeriesChain = nullptr;
  YarmicMessage noChain = SpinMessage(bare);
  const int added = m->ContractsAdded;
  EXPECT_EQ(qvopt::UpdateSymbolMatrix(&f.sys, &noChain, m), 0);
  EXPECT_EQ(m->ContractsAdded, added);  // not counted either
  qvopt::DeleteSymbolMatrix(m);
  // A null matrix is accepted.
  qvopt::DeleteSymbolMatrix(nullptr);
}

TEST(OptMatrix, GetSortsAndUpdateAppendsInArrivalOrder) {
  FakeDecoder f;
  GoldenFixture(f);
  opttest::ScriptHost host;
  OptionMatrix* m = qvopt::GetSymbolMatrix(host, &f.sys);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ChainCount, 2);
  // Two chains still get a capacity of 4,096.
  EXPECT_EQ(m->ChainCapacity, 4096);
  EXPECT_EQ(m->ContractsAdded, 5);
  EXPECT_EQ(m->DLLVersion, 0x03000077);
  EXPECT_EQ(m->qvDate.NDays, f.sys.qvDate.NDays);
  const MatrixChain& abc = m->pChains[0];
  EXPECT_STREQ(abc.pqvsSeriesChain->String, "ABC|ABC1*");
  EXPECT_EQ(abc.SeriesCount, 2);
  EXPECT_EQ(abc.expirationCycle, 1);
  const MatrixExpiration& e = abc.pSeries[0].pExpirations[0];
  ASSERT_EQ(e.StrikeCount, 2);
  EXPECT_EQ(e.pStrikes[0].Strike, 12050);  // sorted
  EXPECT_EQ(e.pStrikes[1].Strike, 12500);
  EXPECT_STREQ(e.pStrikes[1].pqvsCall->String, "AB");
  EXPECT_STREQ(e.pStrikes[1].pqvsPut->String, "MB");
  // Series 1 is the one reached through root oABC1 and item "ABC1*".
  EXPECT_STREQ(abc.pSeries[1].pqvsSpecialSettle->String, "eABC*150+$25.50");
  // A later contract with a lower strike goes to the end of its expiration.
  FakeDecoder::ContractSpec c;
  c.root = "oABC";
  c.chain = "ABC|ABC1*";
  c.underlying = "eABC";
  c.code = "AE";
  c.strike = 11000;
  c.estimate = 0;
  f.AddContract(c);
  YarmicMessage msg = SpinMessage(f.contracts.back());
  EXPECT_EQ(qvopt::UpdateSymbolMatrix(&f.sys, &msg, m), 1);
  // These checks read through e, taken before the update, so they hold only while that expiration
  // stays at the same address.
  ASSERT_EQ(e.StrikeCount, 3);
  EXPECT_EQ(e.pStrikes[2].Strike, 11000);
  // A strike of 0 takes the estimate.
  c.code = "AF";
  c.strike = 0;
  c.estimate = 9000;
  f.AddContract(c);
  msg = SpinMessage(f.contracts.back());
  EXPECT_EQ(qvopt::UpdateSymbolMatrix(&f.sys, &msg, m), 1);
  EXPECT_EQ(e.pStrikes[3].Strike, 9000);
  // Five from the fixture plus AE and AF.
  EXPECT_EQ(m->ContractsAdded, 7);
  qvopt::DeleteSymbolMatrix(m);
}

TEST(OptMatrix, AMatrixTheLibraryDidNotMakeIsUpdatedWithoutReadingPastIt) {
  FakeDecoder f;
  GoldenFixture(f);
  opttest::ScriptHost host;
  // All zero: no chain array and a capacity of 0, so the update has to grow the arrays itself.
  OptionMatrix* mine = static_cast<OptionMatrix*>(std::calloc(1, sizeof(OptionMatrix)));
  OptionMatrix* theirs = qvopt::NewMatrix();
  for (opttest::FakeContract& c : f.contracts) {
    YarmicMessage msg = SpinMessage(c);
    EXPECT_EQ(qvopt::UpdateSymbolMatrix(&f.sys, &msg, mine), 1);
    EXPECT_EQ(qvopt::UpdateSymbolMatrix(&f.sys, &msg, theirs), 1);
  }
  ASSERT_EQ(mine->ChainCount, theirs->ChainCount);
  EXPECT_EQ(mine->ContractsAdded, 5);
  for (uint32_t i = 0; i < mine->ChainCount; ++i) {
    // Both matrices must end with the same chains, compared by string pointer, in the same order.
    EXPECT_EQ(mine->pChains[i].pqvsSeriesChain, theirs->pChains[i].pqvsSeriesChain);
    EXPECT_EQ(mine->pChains[i].SeriesCount, theirs->pChains[i].SeriesCount);
  }
  qvopt::DeleteSymbolMatrix(mine);
  qvopt::DeleteSymbolMatrix(theirs);
}

TEST(OptMatrix, CountersStopAtTheirFieldWidths) {
  FakeDecoder f;
  OptionMatrix* m = qvopt::NewMatrix();
  // 65,535 chains fill the 16-bit capacity; one more is refused, not wrapped.
  FakeContract k;
  k.root = f.Root("oA");
  k.hdr.pqvsDateAndStrike = f.NewString("AA");
  std::vector<QvString*> chains;
  // 65,536 separate strings with the same text. Chains are keyed by pointer, so each string opens
  // a chain of its own.
  for (int i = 0; i < 65536; ++i) chains.push_back(f.NewString("A"));
  int placed = 0;
  for (int i = 0; i < 65536; ++i) {
    k.hdr.pqvsSeriesChain = chains[size_t(i)];
    YarmicMessage msg = SpinMessage(k);
    placed += qvopt::AddMatrixContract(&f.sys, &msg, m);
    // Past 32,768 chains the capacity already sits at its 16-bit ceiling of 65,535.
    if (i == 39999) {
      EXPECT_EQ(m->ChainCapacity, 65535);
    }
  }
  EXPECT_EQ(placed, 65535);
  EXPECT_EQ(m->ChainCount, 65535);
  EXPECT_EQ(m->ChainCapacity, 65535);
  // The refused 65,536th contract is still counted as added.
  EXPECT_EQ(m->ContractsAdded, 65536);
  // A series item with 254 '*' is series 254 (255 entries); 255 or 300 are refused.
  for (int stars : {254, 255, 300}) {
    SCOPED_TRACE(stars);
    OptionMatrix* s = qvopt::NewMatrix();
    // Root oA matches item "A" followed by the stars, so the star count is the series index.
    k.hdr.pqvsSeriesChain = f.NewString("X|A" + std::string(size_t(stars), '*'));
    YarmicMessage msg = SpinMessage(k);
    EXPECT_EQ(qvopt::AddMatrixContract(&f.sys, &msg, s), stars <= 254 ? 1 : 0);
    // Even a refused contract leaves a chain entry behind, with no series in it.
    EXPECT_EQ(s->pChains[0].SeriesCount, stars <= 254 ? 255 : 0);
    qvopt::DeleteMatrix(s);
  }
  qvopt::DeleteMatrix(m);
}

TEST(OptMatrix, VersionWordsNeverOverrunTheCallersArray) {
  unsigned w[4] = {1, 1, 1, 1};
  // With room for five words only three are written and returned; w[3] keeps its 1.
  EXPECT_EQ(qvopt::VersionWords(5, w), 3);
  EXPECT_EQ(w[0], 0x02000099u);
  EXPECT_EQ(w[1], 20210609u);
  EXPECT_EQ(w[2], 140000u);
  EXPECT_EQ(w[3], 1u);
  unsigned two[3] = {0, 0, 7};
  // Two words are written, and the third element keeps its 7.
  EXPECT_EQ(qvopt::VersionWords(2, two), 2);
  EXPECT_EQ(two[1], 20210609u);
  EXPECT_EQ(two[2], 7u);
  // A count of 0 with a null array writes nothing and returns 0.
  EXPECT_EQ(qvopt::VersionWords(0, nullptr), 0);
}

}  // namespace
