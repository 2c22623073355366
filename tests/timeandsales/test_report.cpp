// Time-and-sales report records: the single formatters, the header lines and one line per record
// kind and flag combination, each worked out by hand. Prices are formatted by the real libqv.so
// (through the loader); defined strings and the exchange-quote state come from small tables here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TasReport.h"
#include "YarmicAPI_Wrapper.h"
#include "ts_fake_records.h"
#include "ts_test_util.h"

namespace {

using namespace tas;
using tastest::FakeContract;
using tastest::FakeString;

// Stands in for the decoder's defined-string lookup: each known id returns its text, most as code,
// a '|', then a name, and any other table or id returns nullptr. The expected lines below show the
// code part, as with exchange 1 in the listed-exchange column printing "XNYS".
const char* QV_STDCALL Defined(int table, int id) {
  if (table == QvST_EXCHANGE) {
    switch (id) {
      case 1:
        return "XNYS|New York";
      case 2:
        return "XNAS|Nasdaq";
      case 3:
        return "ARCX|Arca";
      default:
        return nullptr;
    }
  }
  // Trade conditions 1 and 4 feed the TradeWithEveryField line, where condition 4 and the extended
  // bytes 1 and 4 print as ODD, REG and ODD.
  if (table == QvST_TRADECONDITION) {
    switch (id) {
      case 1:
        return "REG|Regular";
      case 4:
        return "ODD|Odd lot";
      default:
        return nullptr;
    }
  }
  if (table == QvST_QUOTECONDITION && id == 7) return "SLOW|Slow quote";
  // Halt status 2 has no '|', so the category fields that name it print the whole text "Halted".
  if (table == QvST_HALTSTATUS && id == 2) return "Halted";
  return nullptr;
}

// The fake exchange-quote state handed back by State, the result it returns, and the last key it
// was asked for; tests set the first two before formatting and read the third after.
YarmicStateExgQuotes g_state{};
int g_stateResult = 0;
const QvString* g_stateKey = nullptr;

// A negative result is returned without touching *q, so the formatter's own state is what it
// prints then; the trade test expects zero best prices after setting -8. The key is kept before
// the result is checked, so it is recorded on failure too.
int QV_STDCALL State(YarmicStateExgQuotes* q, QvString* key) {
  g_stateKey = key;
  if (g_stateResult < 0) return g_stateResult;
  *q = g_state;
  return g_stateResult;
}

// The real price library is loaded once per suite and shared by every test through lib_; the suite
// stops at setup unless LoadYarmic reports at least 2.
class TasReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new YarmicClass;
    ASSERT_GE(lib_->LoadYarmic(QV_LIBQV_PATH), 2u);
  }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  // Prices go through the loaded library's format and convert functions, while defined strings and
  // quote state come from the small functions above, so each expected line can be worked out by
  // hand.
  DecoderApi Api() const {
    DecoderApi a;
    a.priceFormat = lib_->pfPriceFormat;
    a.priceConvert = lib_->pfPriceConvert;
    a.definedString = &Defined;
    a.stateGetExgQuotes = &State;
    return a;
  }
  // '|', widths 9 and 6; listed exchange, symbol and reporting exchange as texts.
  static SettingsBlock Base(uint32_t kinds) {
    // The trade, quote and market-maker flags are cleared so each test turns on only the columns
    // it names; `kinds` chooses which record kinds get lines.
    SettingsBlock s = defaultSettings("/w/");
    s.generalFlags = gf::kListedExg | gf::kSymbol | gf::kReportingExg | gf::kTextExg | kinds;
    s.tradeFlags = 0;
    s.quoteFlags = 0;
    s.mmFlags = 0;
    return s;
  }
  // A new formatter is built for each call, so a settings change made between two calls takes
  // effect. A null `sys` is replaced by a zeroed system record, and the newer style is on unless a
  // test asks otherwise.
  std::string Format(const SettingsBlock& s, const YarmicMessage& m, TapeKind kind = TapeKind::Qv2,
                     const YarmicSystem* sys = nullptr, bool newer = true) {
    ReportFormatter f(Api(), s, kind);
    f.setNewerStyle(newer);
    YarmicSystem none{};
    std::string out;
    f.format(sys != nullptr ? *sys : none, m, out);
    return out;
  }
  // The header is built from the settings and tape kind alone; no message is needed.
  std::string Header(const SettingsBlock& s, TapeKind kind = TapeKind::Qv2) {
    ReportFormatter f(Api(), s, kind);
    return f.header();
  }
  static YarmicClass* lib_;
};

// Stays null outside the suite, between TearDownTestSuite and the next SetUpTestSuite.
YarmicClass* TasReport::lib_ = nullptr;

// Splits text into lines on CR LF and drops the CR LF; for example "a\r\nb\r\n" gives {"a", "b"}.
// Text whose last piece lacks CR LF fails the test and that piece is dropped; empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF";
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Counts column separators, so a header line and a data line can be checked for the same number of
// columns.
size_t Delimiters(const std::string& line, char d = '|') { return size_t(std::count(line.begin(), line.end(), d)); }

// eIBM listed on XNYS (1), reported by XNAS (2).
struct Equity {
  FakeString sym{"eIBM", 5};
  YarmicMessage m{};
  explicit Equity(uint32_t type) {
    m.MessageType = type;
    m.coreHeader.pqvStringSymbol = sym.get();
    // With Defined, listed exchange 1 prints XNYS and reporting exchange 2 prints XNAS in every
    // Equity line.
    m.coreHeader.ListedExg = 1;
    m.coreHeader.ReportingExg = 2;
  }
};

// Each formatter pads to the width it is given: 15025 at price type 8 becomes "150.25"
// right-aligned in 9 places, and signed changes carry '+' when positive but no sign at zero.
TEST_F(TasReport, SingleFormatters) {
  SettingsBlock s = Base(gf::kTrades);
  {
    ReportFormatter f(Api(), s, TapeKind::Qv2);
    EXPECT_EQ(f.price(15025, 8, 9), "   150.25");
    EXPECT_EQ(f.price(0, 8, 9), "     0.00");
    EXPECT_EQ(f.signedChange(-100, 10, 6), "  -100");
    EXPECT_EQ(f.signedChange(5, 10, 6), "    +5");
    EXPECT_EQ(f.signedChange(0, 10, 6), "     0");
    EXPECT_EQ(f.signedChange(INT32_MIN, 10, 12), " -2147483647");
    EXPECT_EQ(f.sequence(12345), "     12345");
    EXPECT_EQ(f.hex(0x22, 2), "0x22");
    EXPECT_EQ(f.hex(5, 1), "0x5");
    EXPECT_EQ(f.doubleText(1.5), "1.5000");
    EXPECT_EQ(f.integer(100, 6), "   100");
    FakeString ibm("eIBM");
    EXPECT_EQ(f.symbolText(tastest::SymbolMessage(ibm), true), "eIBM   ");
  }
  {
    SettingsBlock b = s;
    // Blank-if-zero turns each zero into spaces of the full width; Compact then drops the padding,
    // so a zero price becomes an empty string.
    b.generalFlags |= gf::kBlankIfZero;
    ReportFormatter f(Api(), b, TapeKind::Qv2);
    EXPECT_EQ(f.price(0, 8, 9), "         ");
    EXPECT_EQ(f.signedChange(0, 10, 6), "      ");
    EXPECT_EQ(f.sequence(0), "          ");
    EXPECT_EQ(f.integer(0, 6), "      ");
    b.generalFlags |= gf::kCompact;
    ReportFormatter c(Api(), b, TapeKind::Qv2);
    EXPECT_EQ(c.price(0, 8, 9), "");
    EXPECT_EQ(c.signedChange(-100, 10, 6), "-100");
    EXPECT_EQ(c.signedChange(5, 10, 6), "+5");
    EXPECT_EQ(c.sequence(12345), "12345");
    EXPECT_EQ(c.price(15025, 8, 9), "150.25");
    FakeString ibm("eIBM");
    EXPECT_EQ(c.symbolText(tastest::SymbolMessage(ibm), true), "eIBM");
  }
  {
    SettingsBlock b = s;
    // With two decimals, 12345 at price type 7 is rounded to "12.35" and a double to "1.50", while
    // an integer is printed as it is.
    b.decimals = 8;  // ".00": every price is converted to type 8 first
    ReportFormatter f(Api(), b, TapeKind::Qv2);
    EXPECT_EQ(f.price(12345, 7, 9), "    12.35");
    EXPECT_EQ(f.doubleText(1.5), "1.50");
    EXPECT_EQ(f.integer(12345, 6), " 12345");  // integers are not converted
  }
  {
    SettingsBlock b = s;
    // Trailing zeros are dropped after the point, and the point with them when nothing is left:
    // 15050 gives "150.5" and 15000 gives "150". The padding width stays 9.
    b.generalFlags |= gf::kNoTrailingZeros;
    ReportFormatter f(Api(), b, TapeKind::Qv2);
    EXPECT_EQ(f.price(15050, 8, 9), "   150.5");
    EXPECT_EQ(f.price(15000, 8, 9), "   150");
    EXPECT_EQ(f.integer(100, 6), "   100");
    EXPECT_EQ(f.price(100, 10, 6), "   100");
    EXPECT_EQ(f.price(112, 25, 9), "     3'16");
    EXPECT_EQ(f.doubleText(1.5), "1.5");
  }
}

// Strikes print with trailing zeros dropped: 150000 gives "150", 152500 "152.5", and 5 "0.005".
TEST_F(TasReport, OptionSymbolsAndOsi) {
  SettingsBlock s = Base(gf::kTrades);
  ReportFormatter f(Api(), s, TapeKind::Qv2);
  const std::pair<int32_t, const char*> strikes[] = {{150000, "oAAPL_2419A150"},
                                                     {152500, "oAAPL_2419A152.5"},
                                                     {152250, "oAAPL_2419A152.25"},
                                                     {152125, "oAAPL_2419A152.125"},
                                                     {5, "oAAPL_2419A0.005"}};
  for (const auto& [strike, want] : strikes) {
    FakeContract c("oAAPL", "eAAPL", "A ", strike, tastest::Date(2024, 1, 19));
    EXPECT_EQ(f.symbolText(c.message(), true), want);
  }
  // With false the older form is used: the root, padded, followed by the two-character suffix
  // given to the contract.
  FakeContract older("oAQ", "eAAQ", "AB", 0, tastest::Date(2024, 1, 19));
  EXPECT_EQ(f.symbolText(older.message(), false), "oAQ  AB");
  // The OSI text is the root, the expiry as yymmdd, C or P, and the strike as eight digits: 150000
  // gives "00150000", and 7500 on the put gives "00007500".
  FakeContract call("oAAPL", "eAAPL", "A ", 150000, tastest::Date(2024, 1, 19));
  EXPECT_EQ(f.osiText(call.message()), "oAAPL240119C00150000 ");
  FakeContract put("oAAPL", "eAAPL", "M ", 7500, tastest::Date(2025, 12, 5), true);
  EXPECT_EQ(f.osiText(put.message()), "oAAPL251205P00007500 ");
}

// The default configuration turns on trades, exchange quotes and categories but not market-maker
// quotes; the header names each line kind's columns, and "{Header}" and "{OptionTail}" stand for
// the two shared column groups.
TEST_F(TasReport, DefaultConfigurationHeaderAndTradeLine) {
  const SettingsBlock s = defaultSettings("/w/");
  EXPECT_EQ(Header(s),
            ";{Header}=  LstExg|Sym|ExgTime|RepExg|\r\n"
            ";{OptTail}= ULExg|ULSym|Strike|Expire|Put/Call|\r\n"
            "; TD|{Header}|Trade|Size|ExgSeq|{OptionTail}|\r\n"
            "; EQ|{Header}|Bid|BidSz|Ask|AskSz|{OptionTail}|\r\n"
            "; CT|{Header}|CatID|Fields|\r\n");
  ReportFormatter f(Api(), s, TapeKind::Qv2);
  const EnableTable e = f.enableTable();
  EXPECT_TRUE(e.trade && e.exgQuote && e.category);
  EXPECT_FALSE(e.mmQuote);
  Equity t(QvMSG_TRADE);
  // Reporting exchange 1 makes both exchange columns XNYS; the six empty columns at the end are
  // the option tail, empty for an equity.
  t.m.coreHeader.ReportingExg = 1;
  t.m.coreHeader.qvExgTimestamp = tastest::Time(9, 30, 0, 123);
  t.m.coreData.Trade.Price = 15025;
  t.m.coreData.Trade.PriceType = 8;
  t.m.coreData.Trade.Size = 100;
  t.m.coreData.Trade.ExgSequence = 12345;
  EXPECT_EQ(Format(s, t.m), "TD|XNYS|eIBM   |09:30:00.123|XNYS|   150.25|   100|     12345||||||\r\n");
  // The same on a tape without the millisecond column, and with no end delimiters.
  EXPECT_EQ(Format(s, t.m, TapeKind::Unknown), "TD|XNYS|eIBM   |09:30:00|XNYS|   150.25|   100|     12345||||||\r\n");
  SettingsBlock ned = s;
  ned.generalFlags |= gf::kNoEndDelimiters;
  EXPECT_EQ(Format(ned, t.m), "TD|XNYS|eIBM   |09:30:00.123|XNYS|   150.25|   100|     12345\r\n");
  SettingsBlock compact = ned;
  compact.generalFlags |= gf::kCompact;
  t.m.coreData.Trade.Size = 0;  // blank if zero: an empty column
  EXPECT_EQ(Format(compact, t.m), "TD|XNYS|eIBM|09:30:00.123|XNYS|150.25||12345\r\n");
  compact.generalFlags &= ~gf::kNoEndDelimiters;
  EXPECT_EQ(Format(compact, t.m), "TD|XNYS|eIBM|09:30:00.123|XNYS|150.25||12345||||||\r\n");
}

// Times are microseconds of the day: 34200123456 is 34200 s, 09:30:00, plus .123456. The SRC minus
// PTP1 column is 34200123456 - 34200120000 = 3456, and PTP2 of zero prints as midnight.
TEST_F(TasReport, MicrosecondColumnsOnQv3Tapes) {
  SettingsBlock s = Base(gf::kTrades | gf::kExgTime | gf::kSrc | gf::kSrcMinusPtp1 | gf::kPtp1 | gf::kPtp2);
  Equity t(QvMSG_TRADE);
  t.m.coreData.Trade.Price = 100;
  t.m.coreData.Trade.PriceType = 10;
  Yarmic3Ext x{};
  x.MicrosOfDaySRC = 34200123456ull;
  x.MicrosOfDayPTP1 = 34200120000ull;
  x.MicrosOfDayPTP2 = 0;
  t.m.pYarmic3Ext = &x;
  EXPECT_EQ(Lines(Header(s, TapeKind::Qv3))[0],
            ";{Header}=  LstExg|Sym|ExgTime|MicOfDaySRC|MicOfDaySRCMinPTP1|MicOfDayPTP1|MicOfDayPTP2|RepExg|");
  EXPECT_EQ(Format(s, t.m, TapeKind::Qv3),
            "TD|XNYS|eIBM   |09:30:00.123456|09:30:00.123456|       3456|09:30:00.120000|00:00:00.000000|XNAS|      "
            "100|\r\n");
  // Exchange Time: the exchange column shows PTP1; Raw Micros prints the counts.
  s.exchangeTime = 1;
  s.generalFlags |= gf::kRawMicros;
  // With exchangeTime 1 the exchange-time column takes PTP1 (34200120000), and Raw Micros prints
  // every stamp as a count instead of a time.
  EXPECT_EQ(Format(s, t.m, TapeKind::Qv3),
            "TD|XNYS|eIBM   |34200120000|34200123456|       3456|34200120000|0|XNAS|      100|\r\n");
  // A message without stamps on a .qv3 tape: blanks.
  s.generalFlags &= ~gf::kRawMicros;
  t.m.pYarmic3Ext = nullptr;
  // Without stamps every micro column is blank at its full width: 15 for times and 11 for the
  // difference.
  EXPECT_EQ(Format(s, t.m, TapeKind::Qv3), "TD|XNYS|eIBM   |" + std::string(15, ' ') + "|" + std::string(15, ' ') +
                                               "|" + std::string(11, ' ') + "|" + std::string(15, ' ') + "|" +
                                               std::string(15, ' ') + "|XNAS|      100|\r\n");
  // On other tapes the micro columns are not there.
  EXPECT_EQ(Format(s, t.m, TapeKind::Qv2), "TD|XNYS|eIBM   |00:00:00.000|XNAS|      100|\r\n");
}

TEST_F(TasReport, TradeWithEveryField) {
  // Every option trailer column is on, as are text conditions, so conditions print as codes from
  // Defined instead of numbers.
  SettingsBlock s = Base(gf::kTrades | gf::kTextConditions | gf::kUlExg | gf::kUlSymbol | gf::kStrike | gf::kExpire |
                         gf::kPutCall | gf::kContractUnit | gf::kOsi);
  s.tradeFlags = 0x27FFF;
  FakeContract c("oAAPL", "eAAPL", "A ", 150000, tastest::Date(2024, 1, 19));
  c.hdr.exgUnderlying = 1;
  c.dateStrike.get()->UserData2 = 4321;
  YarmicMessage m = c.message();
  m.coreHeader.ListedExg = 1;
  m.coreHeader.ReportingExg = 2;
  YarmicTrade& t = m.coreData.Trade;
  t.Price = 15025;
  t.PriceType = 8;
  // At price type 8 a tick of -5 prints as "-0.05", and a net change of 25 as "+0.25".
  t.Tick = -5;
  t.Size = 100;
  t.BATECode = 'A';
  t.ExgSequence = 12345;
  t.PriceFlags = QvTPF_SETLAST | QvTPF_EXGCANCEL;
  t.ConditionFlags = 2;
  t.VolumeType = 0;
  t.TradeCondition = 4;
  // The extended conditions 1, 255, 0 and 4 print as REG, blank, blank and ODD in the text form of
  // the expected line.
  const uint8_t ext[4] = {1, 255, 0, 4};
  std::memcpy(t.ExtTradeConditions, ext, 4);
  t.Open = 15000;
  t.High = 15100;
  t.Low = 14900;
  t.Last = 15025;
  t.NetChange = 25;
  t.TickVolume = 7;
  t.TotalVolume = 123456789012ull;
  t.qvAnalysis.QteMatchDistanceRGN = 3;
  t.qvAnalysis.QteMatchTypeRGN = 1;
  t.qvAnalysis.QteMatchFlagsRGN = 2;
  // The state: for options an entry of exchange 0 counts; entries without price or size do not.
  g_state = YarmicStateExgQuotes{};
  g_state.StateQuoteCount = 3;
  g_state.PriceType = 8;
  g_state.BestBidExg = 2;
  g_state.BestAskExg = 3;
  g_state.StateExgQuotes[0] = {0, 0, 0, 10, 2, 0, {0}};
  g_state.StateExgQuotes[1] = {15040, 15010, 7, 5, 0, 0, {0}};
  g_state.StateExgQuotes[2] = {15035, 0, 9, 0, 3, 0, {0}};
  g_stateResult = 0;
  // The expected line ends with " **CANCEL**" for the cancel flag, then the option tail:
  // underlying XNYS and eAAPL, strike 150.000, expiry 01/19/2024, C, contract unit 100, and the
  // OSI text; the open-interest column shows UserData2, 4321.
  const std::string want =
      "TD|XNYS|oAAPL_2419A150|XNAS|   150.25|    -0.05|   100|A|     12345|0x21|0x2|0|ODD|REG|||ODD||   150.00|   "
      "151.00|   149.00|   150.25|    +0.25|     7|123456789012|  4321|   150.10|   150.40|     0.03|     1|     2| "
      "**CANCEL**|XNYS|eAAPL|  150.000|01/19/2024|C|100|oAAPL240119C00150000 |\r\n";
  EXPECT_EQ(Format(s, m), want);
  // The state query is keyed by the contract's date-and-strike string, so the formatter must pass
  // that exact pointer.
  EXPECT_EQ(g_stateKey, c.dateStrike.get());
  EXPECT_EQ(Header(s),
            ";{Header}=  LstExg|Sym|RepExg|\r\n"
            ";{OptTail}= ULExg|ULSym|Strike|Expire|Put/Call|CtcUnit|OSIFormat|\r\n"
            "; TD|{Header}|Trade|Tick|Size|BATE|ExgSeq|PrcFlags|CndFlags|VolType|TrdCnd|ExtTC1|ExtTC2|ExtTC3|ExtTC4|"
            "Open|High|Low|Last|NetCh|TickVol|TotVol|OpenInt|BB|BA|RGNDist|RGNType|RGNFlags|{OptionTail}|\r\n");

  // A non-option: the exchange-0 entry does not count, OI is empty, the trailer columns empty;
  // an insert; ExtTC as numbers with 255 as blanks; a failed state query gives zeros.
  Equity e(QvMSG_TRADE);
  e.m.coreData.Trade = t;
  e.m.coreData.Trade.PriceFlags = QvTPF_EXGINSERT;
  s.generalFlags &= ~gf::kTextConditions;
  const std::string plain = Format(s, e.m);
  // As numbers, the condition bytes print in width 3 with 255 as blanks, and the column before
  // them is condition 4.
  EXPECT_NE(plain.find("| 4|  1|   |  0|  4||"), std::string::npos) << plain;
  EXPECT_NE(plain.find("|123456789012||     0.00|   150.35|"), std::string::npos) << plain;
  EXPECT_NE(plain.find("| **INSERT**||||||||\r\n"), std::string::npos) << plain;
  // With the state query failing, both best prices print as 0.00.
  g_stateResult = -8;
  const std::string failed = Format(s, e.m);
  EXPECT_NE(failed.find("|123456789012||     0.00|     0.00|"), std::string::npos) << failed;
  // ExtTC all zero prints just the delimiter.
  std::memset(e.m.coreData.Trade.ExtTradeConditions, 0, 4);
  // With all four extended conditions zero, only the delimiter is printed, where the numbers and
  // blanks were before.
  EXPECT_NE(Format(s, e.m).find("| 4||   150.00|"), std::string::npos);
  g_stateResult = 0;
  // Header and data agree column by column (compact header, an option line).
  s.generalFlags |= gf::kCompactHeader | gf::kTextConditions;
  const std::vector<std::string> h = Lines(Header(s));
  ASSERT_EQ(h.size(), 1u);
  // The data's ExtTC field holds four '|' of its own and the CANCEL marker one more column.
  EXPECT_EQ(Delimiters(h[0]) - 3 + 4 + 1, Delimiters(Lines(Format(s, m))[0]));
}

// One exchange quote with regional and best parts, formatted under five flag sets; each gives
// known header and data lines.
TEST_F(TasReport, ExchangeQuoteLines) {
  Equity q(QvMSG_EXGQUOTE);
  YarmicExgQuote& x = q.m.coreData.ExgQuote;
  x.coreQuote.PriceType = 8;
  x.coreQuote.BidPrice = 15020;
  x.coreQuote.AskPrice = 15030;
  x.coreQuote.BidSize = 300;
  x.coreQuote.AskSize = 500;
  x.coreQuote.BidPriceChange = -5;
  x.coreQuote.BidSizeChange = 100;
  x.coreQuote.AskSizeChange = -200;
  x.coreQuote.QuoteCondition = 7;
  x.coreQuote.NasdaqBidTick = 1;
  x.coreQuote.Refresh = 1;
  x.BestBidPrice = 15010;
  x.BestAskPrice = 15040;
  x.BestBidSize = 900;
  x.BestAskSize = 800;
  x.BestBidExg = 3;
  x.BestAskExg = 2;
  x.BBOChangeFlags = 0x23;
  struct Case {
    const char* what;
    uint32_t kinds, flags;
    std::vector<std::string> header, data;
  };
  // Both kinds on: the regional line, the best line, or both, depending on the quote flags of each
  // case.
  const uint32_t both = gf::kRegional | gf::kBbo;
  const uint32_t sizes = qf::kSize | qf::kBboSize | qf::kBboExgs;
  const std::vector<Case> cases = {
      {"regional only, every regional field",
       gf::kRegional,
       qf::kSize | qf::kCondition | qf::kPriceCh | qf::kSizeCh | qf::kBboExgs,
       {"; EQ|{Header}|Bid|BidCh|BidSz|BidSzCh|BBidExg|Ask|AskCh|AskSz|AskSzCh|BAskExg|QteCnd|{OptionTail}|"},
       {"EQ|XNYS|eIBM   |XNAS|   150.20|    -0.05|   300|  +100|ARCX|   150.30|     0.00|   500|  -200|XNAS| 7|"}},
      {"split bid/ask: four lines",
       both,
       sizes | qf::kSplit,
       {"; RB|{Header}|Bid|BidSz|{OptionTail}|", "; RA|{Header}|Ask|AskSz|{OptionTail}|",
        "; BB|{Header}|BBid|BBidSz|BBidExg|{OptionTail}|", "; BA|{Header}|BAsk|BAskSz|BAskExg|{OptionTail}|"},
       {"RB|XNYS|eIBM   |XNAS|   150.20|   300|", "RA|XNYS|eIBM   |XNAS|   150.30|   500|",
        "BB|XNYS|eIBM   |XNAS|   150.10|   900|ARCX|", "BA|XNYS|eIBM   |XNAS|   150.40|   800|XNAS|"}},
      {"best part appended to the regional line",
       both,
       sizes | qf::kBboFlags | qf::kBidTick | qf::kRefresh,
       {"; EQ|{Header}|Bid|BidSz|BBidExg|Ask|AskSz|BAskExg|BBOChFlags|BBidExg|BBid|BBidSz|BAskExg|BAsk|BAskSz|"
        "NqBidTick|Refresh|{OptionTail}|"},
       {"EQ|XNYS|eIBM   |XNAS|   150.20|   300|ARCX|   150.30|   500|XNAS|0x23|ARCX|   150.10|   900|XNAS|   150.40|  "
        " 800| 1|1|"}},
      {"best part alone: its own MQ line",
       gf::kBbo,
       sizes | qf::kBboFlags | qf::kBidTick | qf::kRefresh,
       {"; MQ|{Header}|BBOChFlags|BBidExg|BBid|BBidSz|BAskExg|BAsk|BAskSz|NqBidTick|Refresh|{OptionTail}|"},
       {"MQ|XNYS|eIBM   |XNAS|0x23|ARCX|   150.10|   900|XNAS|   150.40|   800| 1|1|"}},
      {"split regional and best: EQ then MQ",
       both,
       sizes | qf::kSplitRgnBbo | qf::kBidTick,
       {"; EQ|{Header}|Bid|BidSz|BBidExg|Ask|AskSz|BAskExg|{OptionTail}|",
        "; MQ|{Header}|BBidExg|BBid|BBidSz|BAskExg|BAsk|BAskSz|NqBidTick|{OptionTail}|"},
       {"EQ|XNYS|eIBM   |XNAS|   150.20|   300|ARCX|   150.30|   500|XNAS|",
        "MQ|XNYS|eIBM   |XNAS|ARCX|   150.10|   900|XNAS|   150.40|   800| 1|"}},
  };
  // Each case checks first that the compact header has one line per data line with the same column
  // count, and then that the full header has its two shared-group lines followed by the case's
  // lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsBlock s = Base(c.kinds);
    s.quoteFlags = c.flags;
    s.generalFlags |= gf::kCompactHeader;
    // The compact header spells out every column: as many delimiters as the data lines.
    const std::vector<std::string> compactHeader = Lines(Header(s));
    const std::vector<std::string> data = Lines(Format(s, q.m));
    ASSERT_EQ(compactHeader.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(Delimiters(compactHeader[i]), Delimiters(data[i]));
    s.generalFlags &= ~gf::kCompactHeader;
    std::vector<std::string> h = Lines(Header(s));
    ASSERT_EQ(h.size(), c.header.size() + 2);
    EXPECT_EQ(h[0], ";{Header}=  LstExg|Sym|RepExg|");
    EXPECT_EQ(h[1], ";{OptTail}= ");
    EXPECT_EQ(std::vector<std::string>(h.begin() + 2, h.end()), c.header);
    EXPECT_EQ(data, c.data);
  }
}

// Here both best exchanges are the reporting exchange and no best field changed, so a best-only
// setting writes nothing at all.
TEST_F(TasReport, BestQuoteSuppression) {
  Equity q(QvMSG_EXGQUOTE);
  YarmicExgQuote& x = q.m.coreData.ExgQuote;
  x.coreQuote.PriceType = 8;
  x.coreQuote.BidPrice = 100;
  x.coreQuote.AskPrice = 200;
  x.BestBidPrice = 100;
  x.BestAskPrice = 200;
  x.BestBidExg = 2;
  x.BestAskExg = 2;  // both best exchanges are the reporting exchange
  x.BBOChangeFlags = 0;
  SettingsBlock s = Base(gf::kBbo);
  EXPECT_EQ(Format(s, q.m), "");  // best quotes alone and nothing changed: no line
  x.BBOChangeFlags = QvBBOCHANGE_BIDPRICE;
  // A change flag brings the MQ line back; at price type 8, 100 and 200 print as 1.00 and 2.00.
  EXPECT_EQ(Format(s, q.m), "MQ|XNYS|eIBM   |XNAS|     1.00|     2.00|\r\n");
  s = Base(gf::kRegional | gf::kBbo);
  // With BBO-if-not-regional the best part is left off while it matches the regional quote, and
  // appended once the best ask's exchange (3) differs from the reporting one.
  s.quoteFlags = qf::kBboIfNotRgn;
  EXPECT_EQ(Format(s, q.m), "EQ|XNYS|eIBM   |XNAS|     1.00|     2.00|\r\n");
  x.BestAskExg = 3;
  EXPECT_EQ(Format(s, q.m), "EQ|XNYS|eIBM   |XNAS|     1.00|     2.00|     1.00|     2.00|\r\n");
}

TEST_F(TasReport, MarketMakerLines) {
  Equity q(QvMSG_MMQUOTE);
  FakeString mm("MM1");
  YarmicMMQuote& x = q.m.coreData.MMQuote;
  x.pqvStringMarketMaker = mm.get();
  x.coreQuote.PriceType = 8;
  x.coreQuote.BidPrice = 15000;
  x.coreQuote.AskPrice = 15100;
  x.coreQuote.BidSize = 100;
  x.coreQuote.AskSize = 200;
  x.coreQuote.BidPriceChange = 10;
  x.QuoteType = 1;
  x.MarketMakerType = 2;
  SettingsBlock s = Base(gf::kMmQuotes | gf::kTrades);
  s.mmFlags = mf::kSize | mf::kPriceCh | mf::kBidTick | mf::kRefresh | mf::kQuoteType | mf::kMmType | mf::kCondition;
  // The expected line shows MM1 right after the shared header columns, +0.10 for a bid change of
  // 10, 0.00 for the unset ask change, and the empty refresh column.
  EXPECT_EQ(Format(s, q.m),
            "MQ|XNYS|eIBM   |XNAS|MM1|   150.00|    +0.10|   100|   151.00|     0.00|   200| 0||1|2| 0|\r\n");
  const std::vector<std::string> h = Lines(Header(s));
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], ";{Header}=  LstExg|Sym|RepExg|");  // the market-maker column has no label here
  EXPECT_EQ(h[3], "; MQ|{Header}|MMID|Bid|BidCh|BidSz|Ask|AskCh|AskSz|NqBidTick|Refresh|MMQteType|MMType|QteCnd|");
  // Split writes the bid half as MB and the ask half as MA, and the remaining columns go only on
  // the MA line.
  s.mmFlags |= mf::kSplit;
  EXPECT_EQ(Format(s, q.m),
            "MB|XNYS|eIBM   |XNAS|MM1|   150.00|    +0.10|   100|\r\n"
            "MA|XNYS|eIBM   |XNAS|MM1|   151.00|     0.00|   200| 0||1|2| 0|\r\n");
  s.generalFlags |= gf::kCompactHeader;
  const std::vector<std::string> hc = Lines(Header(s));
  const std::vector<std::string> dc = Lines(Format(s, q.m));
  ASSERT_EQ(hc.size(), 3u);
  EXPECT_EQ(Delimiters(hc[1]), Delimiters(dc[0]));
  EXPECT_EQ(Delimiters(hc[2]), Delimiters(dc[1]));
  // Other lines get an empty market-maker column.
  Equity t(QvMSG_TRADE);
  t.m.coreData.Trade.Price = 5;
  t.m.coreData.Trade.PriceType = 10;
  // With market makers on, a trade line keeps an empty MMID column of four spaces, so columns line
  // up across line kinds.
  EXPECT_EQ(Format(s, t.m), "TD|XNYS|eIBM   |XNAS|    |        5|\r\n");
}

// A category message with one field of every type.
struct Category {
  // Twelve fields are added one by one and their addresses are returned; reserve(16) keeps
  // push_back from moving the vector, so each returned pointer stays valid while its data is
  // filled in.
  FakeString sym{"eIBM", 5}, name{"Activity", 42}, ref{"eREF", 7};
  std::vector<QvCategoryField> f;
  YarmicMessage m{};
  Category() {
    auto add = [&](const char* n, uint8_t type, bool set) {
      QvCategoryField x{};
      x.FieldName = n;
      x.FieldType = type;
      x.Set = set;
      f.push_back(x);
      return &f.back();
    };
    f.reserve(16);
    add("Px", QvCFT_PRICE, true)->data.qvPrice = {15025, 8};
    add("Count", QvCFT_32BIT, true)->data.i32Bit = 42;
    add("Big", QvCFT_64BIT, true)->data.i64Bit = 5000000000ll;
    add("Note", QvCFT_STRINGZ, true)->data.StringZ = "hello";
    add("Ratio", QvCFT_DOUBLE, true)->data.Double = 1.5;
    add("When", QvCFT_DATE, true)->data.qvDate = tastest::Date(2024, 1, 19);
    add("At", QvCFT_TIME, true)->data.qvTime = tastest::Time(9, 30, 0);
    add("Ref", QvCFT_QvSTRING, true)->data.pqvString = ref.get();
    add("Kind", QvCFT_STRING_IDX, true)->data.stringTableItem = {QvST_HALTSTATUS, 2};
    add("Map", QvCFT_STRING_MAP, true)->data.stringTableItem = {QvST_HALTSTATUS, 5};
    // An unset field prints blank in its width, and a field of unknown type prints nothing.
    add("Spare", QvCFT_32BIT, false);
    add("X", QvCFT_UNKNOWN, true);
    m.MessageType = QvMSG_CATEGORY;
    m.coreHeader.pqvStringSymbol = sym.get();
    m.coreHeader.ListedExg = 1;
    m.coreHeader.ReportingExg = 2;
    m.coreData.Category.pqvStringCategory = name.get();
    m.coreData.Category.pqvFields = f.data();
    m.coreData.Category.NFields = uint16_t(f.size());
  }
};

TEST_F(TasReport, CategoryLines) {
  Category c;
  SettingsBlock s = Base(gf::kCategories | gf::kBlankIfZero);
  // Without the strings option, the halt-status index prints as its number (2), the map as hex
  // (0x00000005), and the unset and unknown fields as a blank column and an empty one.
  EXPECT_EQ(Format(s, c.m),
            "CT|XNYS|eIBM   |XNAS|    42|   150.25|    42|  5000000000|hello|1.5000|01/19/2024|09:30:00.000|eREF|     "
            "2|0x00000005|      ||\r\n");
  s.categoryOptions = co::kStrings | co::kFieldName;
  // With strings and field names, each value is prefixed by "name:", the category name replaces
  // its number, and both string-table fields print their texts.
  EXPECT_EQ(Format(s, c.m),
            "CT|XNYS|eIBM   |XNAS|Activity|Px:   150.25|Count:    42|Big:  5000000000|Note:hello|Ratio:1.5000|When:01/"
            "19/2024|At:09:30:00.000|Ref:eREF|Kind:Halted|Map:  0x       0  'Halted'|Spare:      |X:|\r\n");
  EXPECT_EQ(Lines(Header(s)).back(), "; CT|{Header}|CatID|Fields|");
  // Only the selected ids.
  CategoryTable only5;
  // A table built from "5" leaves out this message, whose number column printed 42 above, so
  // format reports 0 and adds nothing.
  only5.build("5");
  ReportFormatter f(Api(), s, TapeKind::Qv2, &only5);
  std::string out;
  EXPECT_EQ(f.format(YarmicSystem{}, c.m, out), 0u);
  EXPECT_EQ(out, "");
  // Category lines carry the trailer's empty columns that their header does not label.
  s.generalFlags |= gf::kStrike | gf::kExpire;
  const std::string line = Format(s, c.m);
  EXPECT_EQ(line.substr(line.size() - 7), "X:|||\r\n");
}

TEST_F(TasReport, LongCategoryTextsStayWithinTheLine) {
  Category c;
  // Two hundred fields of 10000 bytes each would run far past the line bound; the line is cut to
  // kLineLimit and still ends in a single CR LF.
  const std::string big(10000, 'z');
  c.f[3].data.StringZ = big.c_str();
  std::vector<QvCategoryField> many(200, c.f[3]);
  c.m.coreData.Category.pqvFields = many.data();
  c.m.coreData.Category.NFields = uint16_t(many.size());
  SettingsBlock s = Base(gf::kCategories);
  s.categoryOptions = co::kStrings | co::kFieldName;
  const std::string out = Format(s, c.m);
  ASSERT_LE(out.size(), ReportFormatter::kLineLimit);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  EXPECT_EQ(Lines(out).size(), 1u);
  // Many short fields: the line stops taking fields once it passes 3,840 bytes.
  const std::string word(100, 'w');
  for (auto& x : many) x.data.StringZ = word.c_str();
  const std::string shorter = Format(s, c.m);
  EXPECT_GT(shorter.size(), ReportFormatter::kCategoryLimit);
  EXPECT_LT(shorter.size(), ReportFormatter::kCategoryLimit + 200);
  // String maps whose texts are long: every bit set, each text cut only by the line bound.
  Category m;
  // All 32 map bits are set, so every table id is looked up; only the texts that fit the line
  // bound are kept.
  m.f[9].data.stringTableItem = {QvST_HALTSTATUS, 0xFFFFFFFFu};
  const std::string mapLine = Format(s, m.m);
  EXPECT_NE(mapLine.find("  'Halted'  0x       3"), std::string::npos);
}

TEST_F(TasReport, NullTextsPrintEmpty) {
  // Defined strings that are missing, a null category name and market maker, a null symbol text.
  Equity t(QvMSG_TRADE);
  // Listed exchange 9 and trade condition 9 have no defined string, so both columns print empty.
  t.m.coreHeader.ListedExg = 9;
  t.m.coreData.Trade.TradeCondition = 9;
  t.m.coreData.Trade.Price = 1;
  t.m.coreData.Trade.PriceType = 10;
  SettingsBlock s = Base(gf::kTrades | gf::kTextConditions);
  s.tradeFlags = tf::kCondition;
  EXPECT_EQ(Format(s, t.m), "TD||eIBM   |XNAS|        1||\r\n");
  Category c;
  c.m.coreData.Category.pqvStringCategory = nullptr;
  c.f[3].data.StringZ = nullptr;
  c.f[7].data.pqvString = nullptr;
  s = Base(gf::kCategories);
  s.categoryOptions = co::kStrings;
  const std::string line = Format(s, c.m);
  EXPECT_EQ(line.substr(0, 22), "CT|XNYS|eIBM   |XNAS||");
  Equity q(QvMSG_MMQUOTE);
  s = Base(gf::kMmQuotes);
  // A market-maker quote without a market-maker string gives an empty MMID column, and its zero
  // prices still print as 0.00 in width 9.
  EXPECT_EQ(Format(s, q.m), "MQ|XNYS|eIBM   |XNAS||        0|        0|\r\n");
}

TEST_F(TasReport, ByteDisplay) {
  // Display values are truncated, not rounded (999 gives "0.9KB"), and stay in KB up to 1,000,000;
  // 1,000,100 switches to "1.0MB". Values from 10^19 on show "?B".
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.0KB"},
      {999, "0.9KB"},
      {123456, "123.4KB"},
      {1000000, "1000.0KB"},
      {1000100, "1.0MB"},
      {12345678, "12.3MB"},
      {10000000000000000000ull, "10.0?B"},
      {UINT64_MAX, "18.4?B"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(byteDisplay(bytes), want) << bytes;
}

}  // namespace
