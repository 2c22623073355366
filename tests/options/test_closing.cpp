// The closing-quote matrix: the worker callback's decisions (records, counters, when the file is
// written), the quote cells, and the request's life from the export to done over a scripted
// decoder module (the libqv.so runs are in test_options_libqv.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OptClosing.h"
#include "OptLibrary.h"
#include "OptMatrix.h"
#include "opt_fake.h"

namespace {

using opttest::FakeDecoder;
using opttest::MakeDate;
using qvopt::ClosingJob;

// Sessions are given relative to the tape's day: the tape day itself, or one to three days
// earlier.
const uint32_t kTapeDay = MakeDate(2024, 3, 15).NDays;
// Four runs of backslashes (8, 6, 6, 6), each closed by '|', 30 characters in all, fill the put
// cells of a row that has no put record.
const std::string kBackslashes =
    std::string(8, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|" + std::string(6, '\\') + "|";

// Each builder sets Set and the field type; the callback treats a field of another type as unset.
QvCategoryField I32(int32_t v) {
  QvCategoryField f{};
  f.Set = 1;
  f.FieldType = QvCFT_32BIT;
  f.data.i32Bit = v;
  return f;
}
QvCategoryField Time(int h, int m, int s) {
  QvCategoryField f{};
  f.Set = 1;
  f.FieldType = QvCFT_TIME;
  f.data.qvTime.Hour = uint8_t(h);
  f.data.qvTime.Minute = uint8_t(m);
  f.data.qvTime.Second = uint8_t(s);
  return f;
}
QvCategoryField Price(int32_t p, uint8_t t) {
  QvCategoryField f{};
  f.Set = 1;
  f.FieldType = QvCFT_PRICE;
  f.data.qvPrice.Price = p;
  f.data.qvPrice.PriceType = t;
  return f;
}
// All zero, so Set is 0.
QvCategoryField Unset() { return QvCategoryField{}; }

// A category message with its own field array.
struct Cat {
  // The message below points into this vector. Returning a Cat by value moves the vector, and a
  // moved vector keeps its buffer, so the pointer stays valid; a copy of a Cat would still point
  // at the source's fields.
  std::vector<QvCategoryField> fields;
  YarmicMessage msg{};
};

// The fixture of the golden matrix: chain "ABC|ABC1*" on exchange 1 with underlying eABC, four
// contracts (AB call, MB put at 12.50, AC call at 12.05, AD call at 12 in the special series).
void Universe(FakeDecoder& f) {
  f.exchanges[1] = "XNYS|New York Stock Exchange";
  // One spec is reused, so each later contract inherits the fields set before it: MB differs from
  // AB only in code and the put flag, AC resets put, and AD also changes root and adds the special
  // settlement.
  FakeDecoder::ContractSpec c;
  c.chain = "ABC|ABC1*";
  c.underlying = "eABC";
  c.root = "oABC";
  c.code = "AB";
  c.strike = 12500;
  f.AddContract(c);
  c.code = "MB";
  c.put = true;
  f.AddContract(c);
  c.code = "AC";
  c.put = false;
  c.strike = 12050;
  f.AddContract(c);
  c.root = "oABC1";
  c.code = "AD";
  c.strike = 12000;
  c.special = "eABC*150+$25.50";
  f.AddContract(c);
}

// Each fixture owns one closing job built over the golden universe, writing to its own temporary
// file.
struct Fixture {
  FakeDecoder f;
  opttest::ScriptHost host;
  opttest::TempFile out{"closing"};
  ClosingJob* job = nullptr;
  QvString* quoteName;
  QvString* oiName;
  QvString* priceName;

  explicit Fixture(bool csv = false) {
    Universe(f);
    // The last two arguments are null, so no done callback is set for direct callback tests.
    job = qvopt::NewClosingJob(host, out.path.c_str(), csv, nullptr, nullptr);
    job->write.x = qvopt::WriterExports(host, &f);
    // The second number given to each name is kept as given; the "@@" case below uses 0.
    quoteName = f.NewString("ClosingQuote", 29);
    oiName = f.NewString("OpenInterest", 67);
    priceName = f.NewString("LastPrice", 16);
  }
  // The fixture owns the job and deletes it.
  ~Fixture() { delete job; }

  int Send(const YarmicMessage& m, const YarmicSystem* s = nullptr) {
    return qvopt::ClosingQuoteCallback(*job, s ? s : &f.sys, &m);
  }
  // Sends one spin message per contract with the given id and returns the last result only.
  int Spin(unsigned id) {
    int r = 0;
    for (opttest::FakeContract& c : f.contracts) {
      YarmicMessage m{};
      m.MessageType = QvMSG_SYMBOLSPIN;
      m.coreHeader.pqvStringSymbol = c.root;
      m.coreHeader.pqvOptionHdr = &c.hdr;
      m.coreData.SymbolSpin.SpinID = id;
      r = Send(m);
    }
    return r;
  }
  // The returned Cat must outlive the Send that uses its message, since the message points into
  // the Cat's fields.
  Cat Category(QvString* name, QvString* sym, QvOptionHdr* hdr, uint32_t session, std::vector<QvCategoryField> fields) {
    Cat c;
    c.fields = std::move(fields);
    c.msg.MessageType = QvMSG_CATEGORY;
    c.msg.coreHeader.pqvStringSymbol = sym;
    c.msg.coreHeader.pqvOptionHdr = hdr;
    c.msg.coreHeader.qvSessionDate.NDays = session;
    c.msg.coreData.Category.pqvStringCategory = name;
    c.msg.coreData.Category.pqvFields = c.fields.data();
    c.msg.coreData.Category.NFields = uint16_t(c.fields.size());
    return c;
  }
  int Quote(size_t contract, uint32_t session, std::vector<QvCategoryField> fields) {
    opttest::FakeContract& k = f.contracts[contract];
    Cat c = Category(quoteName, k.root, &k.hdr, session, std::move(fields));
    return Send(c.msg);
  }
  int OpenInterest(size_t contract, int32_t oi) {
    opttest::FakeContract& k = f.contracts[contract];
    Cat c = Category(oiName, k.root, &k.hdr, kTapeDay, {I32(oi)});
    return Send(c.msg);
  }
  // Records are keyed by the contract's date-and-strike string pointer; a missing key gives null.
  const qvopt::ClosingQuoteRecord* Record(size_t contract) {
    auto it = job->records.find(f.contracts[contract].hdr.pqvsDateAndStrike);
    return it == job->records.end() ? nullptr : &it->second;
  }
  // Clock messages pair a running status with a time and an update interval.
  YarmicSystem Clock(int h, int m, int interval) {
    YarmicSystem s = f.sys;
    s.Status = QvCORESTATUS_RUNNING;
    s.qvTime.Hour = uint8_t(h);
    s.qvTime.Minute = uint8_t(m);
    s.ClockUpdateInterval = interval;
    return s;
  }
  YarmicSystem Status(int status, int32_t data) {
    YarmicSystem s = f.sys;
    s.Status = status;
    s.StatusData = data;
    // Interval 0 keeps a status message from also counting as a clock update.
    s.ClockUpdateInterval = 0;
    return s;
  }
};

TEST(ClosingQuote, RecordsFollowTheSessionsOfTheirQuotes) {
  Fixture x;
  x.Spin(0);
  OptionMatrix* m = x.job->write.matrix;
  ASSERT_EQ(m->ContractsAdded, 4);
  EXPECT_EQ(m->ContractsOpen, 4);
  // The tape's own session creates nothing.
  EXPECT_EQ(x.Quote(0, kTapeDay, {I32(100)}), 0);
  EXPECT_EQ(x.Record(0), nullptr);
  // An earlier session creates the record and counts one contract down.
  EXPECT_EQ(x.Quote(0, kTapeDay - 2, {I32(100), I32(110), Time(15, 59, 58)}), 0);
  ASSERT_NE(x.Record(0), nullptr);
  EXPECT_EQ(x.Record(0)->bid, 100);
  EXPECT_EQ(x.Record(0)->ask, 110);
  // Time is packed as hour << 16 | minute << 8 | second: 15:59:58 is 983040 + 15104 + 58 = 998202.
  EXPECT_EQ(x.Record(0)->time, (15u << 16) | (59u << 8) | 58u);
  EXPECT_EQ(m->ContractsOpen, 3);
  // The newest session seen across all quotes is kept on the job.
  EXPECT_EQ(x.job->latestQuoteDate, kTapeDay - 2);
  // An older session than the record's is ignored.
  EXPECT_EQ(x.Quote(0, kTapeDay - 3, {I32(5), I32(6)}), 0);
  EXPECT_EQ(x.Record(0)->bid, 100);
  EXPECT_EQ(x.Record(0)->sessionDate, kTapeDay - 2);
  // A newer one replaces the quote and the date (the ask it does not carry is cleared).
  EXPECT_EQ(x.Quote(0, kTapeDay - 1, {I32(7)}), 0);
  EXPECT_EQ(x.Record(0)->bid, 7);
  EXPECT_EQ(x.Record(0)->ask, 0);
  EXPECT_EQ(x.Record(0)->time, 0u);
  EXPECT_EQ(x.Record(0)->sessionDate, kTapeDay - 1);
  EXPECT_EQ(x.job->latestQuoteDate, kTapeDay - 1);
  EXPECT_EQ(m->ContractsOpen, 3);
  // Open interest needs a record first.
  EXPECT_EQ(x.OpenInterest(1, 20), 0);
  EXPECT_EQ(x.Record(1), nullptr);
  // Fields of another type, or beyond the message's field count, count as unset.
  EXPECT_EQ(x.Quote(1, kTapeDay - 1, {Price(55, 8), Unset()}), 0);
  ASSERT_NE(x.Record(1), nullptr);
  EXPECT_EQ(x.Record(1)->bid, 0);
  EXPECT_EQ(x.Record(1)->ask, 0);
  EXPECT_EQ(m->ContractsOpen, 2);
  // A root-level category carries the shared "@@" string (Atom 0): never a contract.
  QvOptionHdr rootLevel = x.f.contracts[2].hdr;
  rootLevel.pqvsDateAndStrike = x.f.NewString("@@", 0);
  Cat c = x.Category(x.quoteName, x.f.contracts[2].root, &rootLevel, kTapeDay - 1, {I32(1)});
  EXPECT_EQ(x.Send(c.msg), 0);
  EXPECT_EQ(x.job->records.count(rootLevel.pqvsDateAndStrike), 0u);
  EXPECT_EQ(m->ContractsOpen, 2);
  EXPECT_FALSE(x.out.Exists());
}

TEST(ClosingQuote, WhenTheFileIsWritten) {
  struct Step {
    int kind;  // 0 clock (h, m, interval), 1 status (status, data)
    int a, b, c;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    int last;  // result of the last step
  };
  // Clocks: the first clock of a tape that starts mid-morning does not write. An hour report at
  // 01:00, or at 10:00 after a later start, writes; 01:00 sent as a minute does not, and neither
  // does midnight. Statuses: errors 65 and the fault code write, but 64 does not; the tape's end
  // writes, and running does not.
  const std::vector<Row> rows = {
      {"first clock of a tape that starts at 09:30", {{0, 9, 30, QvCLOCK_HOUR}}, 0},
      {"01:00 after an earlier clock", {{0, 0, 59, QvCLOCK_MINUTE}, {0, 1, 0, QvCLOCK_HOUR}}, 1},
      {"01:00 reported as a minute", {{0, 0, 59, QvCLOCK_MINUTE}, {0, 1, 0, QvCLOCK_MINUTE}}, 0},
      {"midnight", {{0, 23, 59, QvCLOCK_MINUTE}, {0, 0, 0, QvCLOCK_HOUR}}, 0},
      {"the hour after a late start",
       {{0, 9, 30, QvCLOCK_HOUR}, {0, 9, 31, QvCLOCK_MINUTE}, {0, 10, 0, QvCLOCK_HOUR}},
       1},
      {"error 65", {{1, QvCORESTATUS_ERROR, 65, 0}}, 1},
      {"error 64", {{1, QvCORESTATUS_ERROR, 64, 0}}, 0},
      {"a hardware fault code", {{1, QvCORESTATUS_ERROR, int(0xC0000005u), 0}}, 1},
      {"the tape's end", {{1, QvCORESTATUS_COMPLETE, 0, 0}}, 1},
      {"running", {{1, QvCORESTATUS_RUNNING, 0, 0}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture x;
    x.Spin(0);
    int result = -1;
    for (const Step& s : r.steps) {
      const YarmicSystem sys = s.kind == 0 ? x.Clock(s.a, s.b, s.c) : x.Status(s.a, s.b);
      // An empty message: every decision here comes from the system record.
      YarmicMessage status{};
      result = x.Send(status, &sys);
    }
    EXPECT_EQ(result, r.last);
    EXPECT_EQ(x.out.Exists(), r.last == 1);
    if (r.last == 1) {
      // Written once: every later message stops the run again without writing.
      YarmicMessage status{};
      // Once written, every later message returns 1, and the file keeps its 21 lines with no
      // second write.
      EXPECT_EQ(x.Send(status), 1);
      EXPECT_EQ(opttest::Lines(opttest::ReadFile(x.out.path)).size(), 21u);
    }
  }
}

TEST(ClosingQuote, TheLastContractsOpenInterestWrites) {
  Fixture x;
  x.Spin(0);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(x.Quote(i, kTapeDay - 1, {I32(int32_t(100 + i))}), 0);
    // Only the fourth contract's open interest, sent after all four have records, returns 1 and
    // writes the file.
    EXPECT_EQ(x.OpenInterest(i, int32_t(10 * i)), i == 3 ? 1 : 0);
    EXPECT_EQ(x.out.Exists(), i == 3);
  }
  // Writing used up every record.
  EXPECT_EQ(x.job->records.size(), 0u);  // every record went into its row
}

TEST(ClosingQuote, UnderlyingPricesComeFromCategory16) {
  Fixture x;
  QvString* und = x.f.Symbol("eABC");
  // The underlying's price is taken only when field 0 is a price and field 4 is a 32-bit field of
  // 1; this one leaves field 4 unset.
  Cat noFlag = x.Category(x.priceName, und, nullptr, kTapeDay, {Price(15025, 8), Unset(), Unset(), Unset(), Unset()});
  EXPECT_EQ(x.Send(noFlag.msg), 0);
  EXPECT_EQ(und->UserData1, 0);
  Cat short16 = x.Category(x.priceName, und, nullptr, kTapeDay, {Price(15025, 8)});
  EXPECT_EQ(x.Send(short16.msg), 0);  // no field 4 at all
  EXPECT_EQ(und->UserData1, 0);
  // Field 4 is right here, but field 0 is not a price type.
  Cat wrongType = x.Category(x.priceName, und, nullptr, kTapeDay, {I32(15025), Unset(), Unset(), Unset(), I32(1)});
  EXPECT_EQ(x.Send(wrongType.msg), 0);
  EXPECT_EQ(und->UserData1, 0);
  Cat good = x.Category(x.priceName, und, nullptr, kTapeDay, {Price(15025, 8), Unset(), Unset(), Unset(), I32(1)});
  EXPECT_EQ(x.Send(good.msg), 0);
  // The accepted price and its price type are kept in the underlying string's two user fields.
  EXPECT_EQ(und->UserData1, 15025);
  EXPECT_EQ(und->UserData2, 8);
}

TEST(ClosingQuote, OnlyTheDecodersOwnSpinBuildsTheMatrix) {
  Fixture x;
  // Spin id 7 is not the decoder's own spin, so nothing is added; only id 0 is.
  x.Spin(7);
  EXPECT_EQ(x.job->write.matrix->ContractsAdded, 0);
  x.Spin(0);
  EXPECT_EQ(x.job->write.matrix->ContractsAdded, 4);
  // Repeating id 0 adds all four again, 8 in all, so quotes alone can no longer bring the open
  // count to 0.
  x.Spin(0);  // the decoder's spin again: contracts added twice, open never reaches 0 by quotes
  EXPECT_EQ(x.job->write.matrix->ContractsAdded, 8);
}

// Records for the golden rows: AB from the latest session, AC and AD from an older one (AD with
// a negative bid), no record for MB.
void QuotesForCells(Fixture& x) {
  // Sends the price before the spin so every row shows the underlying at 150.25.
  QvString* und = x.f.Symbol("eABC");
  Cat price = x.Category(x.priceName, und, nullptr, kTapeDay, {Price(15025, 8), Unset(), Unset(), Unset(), I32(1)});
  x.Send(price.msg);
  x.Spin(0);
  // AB's quote is from the latest session (03/14) and AC's from an older one (03/13), so their
  // dates print differently in the text form.
  x.Quote(0, kTapeDay - 1, {I32(125), I32(130), Time(16, 0, 0)});
  x.OpenInterest(0, 100);
  x.Quote(2, kTapeDay - 2, {I32(5), I32(10), Time(15, 59, 58)});
  x.OpenInterest(2, 20);
  // AD gets a negative bid, no time and no open interest.
  x.Quote(3, kTapeDay - 2, {I32(-5), I32(0)});
}

TEST(ClosingQuote, CellsInTheTextForm) {
  Fixture x;
  QuotesForCells(x);
  ASSERT_EQ(qvopt::WriteClosingMatrix(*x.job), 1);
  const std::vector<std::string> lines = opttest::Lines(opttest::ReadFile(x.out.path));
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "Yarmic Matched Option Quote Matrix -- Previous Session Close");
  EXPECT_EQ(lines[8], std::string(93, '*'));
  EXPECT_EQ(lines[9], "*  Series|CallSym|PutSym|Strike|QteDate|CallTime|CBid|CAsk|COpInt|PutTime|PBid|PAsk|POpInt  *");
  EXPECT_EQ(lines[13], "XNYS|eABC|ABC|ABC1*");
  EXPECT_EQ(lines[14], "03/15/2024 Standard Settlement: eABC (150.25)");
  // The older session's date prints with '~' instead of '/'. Bids are in hundredths (5 gives
  // ".05"), and MB has no record, so AB's put cells are backslashes too.
  EXPECT_EQ(lines[15], "ABC|AC|??| 12.05 |03~13|15:59:58|   .05|   .10|    20|" + kBackslashes);
  EXPECT_EQ(lines[16], "ABC|AB|MB| 12.50 |03/14|16:00:00|  1.25|  1.30|   100|" + kBackslashes);
  // The special figure equals (150 × 150.25 + 25.50) / 100 = 225.63.
  EXPECT_EQ(lines[18], "03/15/2024 Special Settlement: eABC (150.25):  eABC*150+$25.50 (~225.63)");
  // An unset time prints as 00:00:00, and missing open interest prints as 0.
  EXPECT_EQ(lines[19], "ABC1|AD|??| 12    |03~13|00:00:00|  -.05|   .00|     0|" + kBackslashes);
  EXPECT_EQ(kBackslashes.size(), 30u);
  EXPECT_TRUE(x.job->records.empty());
}

TEST(ClosingQuote, CellsInTheCsvForm) {
  Fixture x(true);
  QuotesForCells(x);
  // MB's record has a bid and ask only, so in CSV its time is 000000 and its open interest 0, and
  // the row's quote date stays AB's 20240314.
  x.Quote(1, kTapeDay - 2, {I32(1), I32(2)});  // a put record without a call record: its date
  ASSERT_EQ(qvopt::WriteClosingMatrix(*x.job), 1);
  // CSV uses full dates with no '~' form. Rows without a put record leave the four put fields
  // empty, and the special settlement adds its figure as a last field.
  EXPECT_EQ(opttest::ReadFile(x.out.path),
            "Series,Call,Put,ExpDate,Strike,QteDate,CallTime,CBid,CAsk,COpInt,PutTime,PBid,PAsk,POpInt,ULEx,ULSym,"
            "ULSymPrc,SpecialSettle\r\n"
            "ABC,AC,,20240315,12.05,20240313,155958,0.05,0.10,20,,,,,XNYS,eABC,150.25,\r\n"
            "ABC,AB,MB,20240315,12.50,20240314,160000,1.25,1.30,100,000000,0.01,0.02,0,XNYS,eABC,150.25,\r\n"
            "ABC1,AD,,20240315,12,20240313,000000,-0.05,0.00,0,,,,,XNYS,eABC,150.25,eABC*150+$25.50,225.63\r\n");
  // Without the date export, or without any record, the date field is empty.
  Fixture y(true);
  y.Spin(0);
  ASSERT_EQ(qvopt::WriteClosingMatrix(*y.job), 1);
  EXPECT_EQ(opttest::Lines(opttest::ReadFile(y.out.path))[1], "ABC,AC,,20240315,12.05,,,,,,,,,,XNYS,eABC,0,");
}

TEST(ClosingQuote, AFileThatCannotBeWrittenStopsWithThree) {
  Fixture x;
  x.Spin(0);
  x.host.failCreate = true;
  YarmicSystem s = x.Status(QvCORESTATUS_COMPLETE, 0);
  YarmicMessage status{};
  // Failure code QvOPTDONE_WRITE_FAILED is returned, and again on the next message, with no file
  // left.
  EXPECT_EQ(x.Send(status, &s), QvOPTDONE_WRITE_FAILED);
  EXPECT_EQ(x.Send(status, &s), QvOPTDONE_WRITE_FAILED);
  EXPECT_FALSE(x.out.Exists());
}

// Script steps of a fake run.
opttest::ScriptStep SpinStep(FakeDecoder& f) {
  // No SpinID is set, so the spin carries id 0, the decoder's own; it stops at the first non-zero
  // result. The decoder is captured by reference and must outlive the script.
  return [&f](YarmicCallback cb, const YarmicSystem* sys) {
    for (opttest::FakeContract& c : f.contracts) {
      YarmicMessage m{};
      m.MessageType = QvMSG_SYMBOLSPIN;
      m.coreHeader.pqvStringSymbol = c.root;
      m.coreHeader.pqvOptionHdr = &c.hdr;
      const int r = cb(sys, &m);
      if (r) return r;
    }
    return 0;
  };
}
opttest::ScriptStep CategoryStep(QvString* name, QvString* sym, QvOptionHdr* hdr, uint32_t session,
                                 std::vector<QvCategoryField> fields) {
  return [=](YarmicCallback cb, const YarmicSystem* sys) {
    // The fields are copied on every call so the message points at an array that lives through the
    // callback.
    std::vector<QvCategoryField> copy = fields;
    YarmicMessage m{};
    m.MessageType = QvMSG_CATEGORY;
    m.coreHeader.pqvStringSymbol = sym;
    m.coreHeader.pqvOptionHdr = hdr;
    m.coreHeader.qvSessionDate.NDays = session;
    m.coreData.Category.pqvStringCategory = name;
    m.coreData.Category.pqvFields = copy.data();
    m.coreData.Category.NFields = uint16_t(copy.size());
    return cb(sys, &m);
  };
}
opttest::ScriptStep StatusStep(int status) {
  return [=](YarmicCallback cb, const YarmicSystem* sys) {
    // Takes the run's current system record and changes only the status.
    YarmicSystem s = *sys;
    s.Status = status;
    YarmicMessage m{};
    return cb(&s, &m);
  };
}
opttest::ScriptStep ResultStep(int result) {
  // Ends a step with the given result without any message, as a run that stops on its own would.
  return [=](YarmicCallback, const YarmicSystem*) { return result; };
}

// A whole run: the decoder's spin, the underlying's price, a quote and open interest for each
// contract (the last one writes).
void FullScript(FakeDecoder& f) {
  // Each run makes its own category names, matching the fixture's.
  QvString* quote = f.NewString("ClosingQuote", 29);
  QvString* oi = f.NewString("OpenInterest", 67);
  QvString* last = f.NewString("LastPrice", 16);
  f.script.push_back(SpinStep(f));
  f.script.push_back(
      CategoryStep(last, f.Symbol("eABC"), nullptr, kTapeDay, {Price(15025, 8), Unset(), Unset(), Unset(), I32(1)}));
  for (opttest::FakeContract& c : f.contracts) {
    f.script.push_back(CategoryStep(quote, c.root, &c.hdr, kTapeDay - 1, {I32(125), I32(130), Time(16, 0, 0)}));
    // Every contract gets open interest 7 on the tape day, so the last one finishes the matrix
    // before the COMPLETE status arrives.
    f.script.push_back(CategoryStep(oi, c.root, &c.hdr, kTapeDay, {I32(7)}));
  }
  f.script.push_back(StatusStep(QvCORESTATUS_COMPLETE));
}

TEST(ClosingQuote, ExportsThatCannotStartAWorkerReturnZero) {
  struct Row {
    const char* what;
    std::function<void(FakeDecoder&, opttest::ScriptHost&)> set;
  };
  // Each row breaks one thing needed to start the worker, and the export must return 0 before
  // loading any library or calling done.
  const std::vector<Row> rows = {
      {"no tape-name export", [](FakeDecoder& f, opttest::ScriptHost&) { f.missing = {"sYarmicGetTapeName"}; }},
      {"no run on this thread", [](FakeDecoder& f, opttest::ScriptHost&) { f.tapeNameResult = -1; }},
      {"an empty tape name", [](FakeDecoder& f, opttest::ScriptHost&) { f.tapeName = ""; }},
      {"a live run's empty name", [](FakeDecoder& f, opttest::ScriptHost&) { f.tapeName = std::string(1, '\0'); }},
      {"a name that fills the buffer",
       [](FakeDecoder& f, opttest::ScriptHost&) { f.tapeName = std::string(2000, 'x'); }},
      {"no library path", [](FakeDecoder&, opttest::ScriptHost& h) { h.modulePath = ""; }},
      {"no thread", [](FakeDecoder&, opttest::ScriptHost& h) { h.failThread = true; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeDecoder f;
    Universe(f);
    opttest::ScriptHost host;
    r.set(f, host);
    opttest::DoneLog done;
    opttest::TempFile out("nostart");
    EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &f.sys, out.path.c_str(), &opttest::DoneLog::Done, &done, false), 0);
    EXPECT_TRUE(host.loads.empty());
    EXPECT_TRUE(done.results.empty());
  }
  FakeDecoder f;
  opttest::ScriptHost host;
  // A null path and a null system are both refused.
  EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, &f.sys, nullptr, nullptr, nullptr, true), 0);
  EXPECT_EQ(qvopt::WriteMatrixClosingQuote(host, nullptr, "x", nullptr, nullptr, true), 0);
}

TEST(ClosingQuote, WorkerRunsAndReportsOnItsOwnThread) {
  struct Row {
    const char* what;
    std::function<void(FakeDecoder&, opttest::ScriptHost&)> set;
    int done;
    bool file;
    std::string ran;  // the tape name the worker ran ("" for none)
  };
  // The explicit length keeps the leading NUL, which a constructor taking a plain char pointer
  // would stop at.
  const std::string live("\0/tapes/20240315.LIVE.qv3", 25);
  // Rows give the done result, whether a file exists, and the tape name the worker passed on. A
  // live name runs from the text after its NUL and reports 0 with no file; a library that cannot
  // be loaded or lacks the export reports 256 and runs nothing.
  const std::vector<Row> rows = {
      {"a whole run", [](FakeDecoder& f, opttest::ScriptHost&) { FullScript(f); }, 1, true, "/tapes/20240315.T.qv1"},
      {"a live run's name", [&](FakeDecoder& f, opttest::ScriptHost&) { f.tapeName = live; }, 0, false,
       "/tapes/20240315.LIVE.qv3"},
      {"the end of the tape writes",
       [](FakeDecoder& f, opttest::ScriptHost&) {
         f.script = {SpinStep(f), StatusStep(QvCORESTATUS_COMPLETE)};
       },
       1, true, "/tapes/20240315.T.qv1"},
      {"a run that never writes",
       [](FakeDecoder& f, opttest::ScriptHost&) {
         FullScript(f);
         // Only the first contract's quote and open interest remain, so the matrix is never
         // finished, and the forced -4 reaches done unchanged.
         f.script.resize(4);  // spin, price, one quote, one open interest
         f.script.push_back(ResultStep(-4));
       },
       -4, false, "/tapes/20240315.T.qv1"},
      {"a library that cannot be loaded",
       [](FakeDecoder&, opttest::ScriptHost& h) { h.modulePath = "/nonexistent/libqv-none.so"; }, 256, false, ""},
      {"a library without sYarmicProcessTape",
       [](FakeDecoder& f, opttest::ScriptHost&) { f.missing = {"sYarmicProcessTape"}; }, 256, false, ""},
      {"a file that cannot be created",
       [](FakeDecoder& f, opttest::ScriptHost& h) {
         FullScript(f);
         h.failCreate = true;
       },
       3, false, "/tapes/20240315.T.qv1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeDecoder f;
    Universe(f);
    opttest::ScriptHost host;
    r.set(f, host);
    opttest::DoneLog done;
    opttest::TempFile out("worker");
    // One means the worker was started; the outcome arrives later through done.
    ASSERT_EQ(qvopt::WriteMatrixClosingQuote(host, &f.sys, out.path.c_str(), &opttest::DoneLog::Done, &done, false), 1);
    ASSERT_TRUE(host.WaitThreads(1));
    ASSERT_EQ(done.Wait(1), std::vector<int>{r.done});
    // Done is called on the worker's thread, not on the test's.
    EXPECT_NE(done.threads[0], std::this_thread::get_id());
    EXPECT_EQ(out.Exists(), r.file);
    EXPECT_EQ(f.runNames, r.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.ran});
    if (r.file) {
      const std::vector<std::string> lines = opttest::Lines(opttest::ReadFile(out.path));
      ASSERT_GE(lines.size(), 17u);
      EXPECT_EQ(lines[14].rfind("03/15/2024 Standard Settlement: eABC (", 0), 0u);
    }
  }
}

// The two runs surely go at once: each is held at its first callback until both are under way,
// and at its output until both have gathered their data.
TEST(ClosingQuote, TwoRequestsAtOnceEachHaveTheirOwnJob) {
  FakeDecoder f;
  Universe(f);
  FullScript(f);
  // Both runs are held at their first callback and at their output until the other gets there too,
  // so the two must overlap.
  opttest::MeetingHost host(2);
  opttest::DoneLog textDone, csvDone;
  opttest::TempFile text("both.txt"), csv("both.csv");
  ASSERT_EQ(qvopt::WriteMatrixClosingQuote(host, &f.sys, text.path.c_str(), &opttest::DoneLog::Done, &textDone, false),
            1);
  ASSERT_EQ(qvopt::WriteMatrixClosingQuote(host, &f.sys, csv.path.c_str(), &opttest::DoneLog::Done, &csvDone, true), 1);
  ASSERT_TRUE(host.WaitThreads(2));
  EXPECT_EQ(textDone.Wait(1), std::vector<int>{1});
  EXPECT_EQ(csvDone.Wait(1), std::vector<int>{1});
  EXPECT_TRUE(host.running.Met()) << "the two runs were never under way at once";
  EXPECT_TRUE(host.writing.Met()) << "a run ended before the other had gathered its data";
  const std::vector<std::string> t = opttest::Lines(opttest::ReadFile(text.path));
  const std::vector<std::string> c = opttest::Lines(opttest::ReadFile(csv.path));
  ASSERT_EQ(t.size(), 21u);
  ASSERT_EQ(c.size(), 4u);
  // With open interest 7 for every contract and a record for MB, AB's row fills both call and put
  // cells.
  EXPECT_EQ(t[16], "ABC|AB|MB| 12.50 |03/14|16:00:00|  1.25|  1.30|     7|16:00:00|  1.25|  1.30|     7|");
  EXPECT_EQ(c[2], "ABC,AB,MB,20240315,12.50,20240314,160000,1.25,1.30,7,160000,1.25,1.30,7,XNYS,eABC,150.25,");
}

}  // namespace
