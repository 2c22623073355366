// The control channel and channel set-up: synchronisation frames with their 50 definitions,
// second synchronisations, set-up frames (own tables, extensions, skipped values, format
// versions), string definitions, category definitions, control items, and the error policy
// (report once, skip the rest of the frame, leave the channel out until the next
// synchronisation). Tapes come from the test-tape writer and run through the real frame stream
// into a session of the test process; hand-built bit strings pin the formats the writer and the
// decoder could otherwise misread alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_harness.h"
#include "decoder/core/state/QvSaveState.h"

namespace {

using ctltest::Harness;
using tapetest::BitWriter;
using tapetest::CategoryDef;
using tapetest::ChannelPayload;
using tapetest::ControlPayload;
using tapetest::MemorySink;
using tapetest::SetUpSpec;
using tapetest::SyncSpec;
using tapetest::TableDef;
using tapetest::TapeWriter;

tapetest::HeaderSpec Header(uint32_t fv = 0x20001) {
  tapetest::HeaderSpec h;
  h.formatVersion = fv;
  return h;
}

// A test message layer: each value is a table number in G(3), then the value through that table
// (added to the value sum). Records what it reads.
struct Seen {
  uint32_t channel;
  uint32_t table;
  uint32_t value;
};
std::vector<Seen>& SeenValues() {
  static std::vector<Seen> v;
  return v;
}
uint32_t TestDecoder(ChannelContext* ctx) {
  while (ctx->bitPosition < ctx->bitCount) {
    const uint32_t t = QvReadGamma(ctx, 3);
    const uint32_t v = QvReadValue(ctx, t);
    if (QvCurrentScope()->failed) return QvCurrentScope()->failed;
    SeenValues().push_back({ctx->channelId, t, v});
  }
  return 0;
}
void WriteValue(tapetest::ChannelCoder& c, ChannelPayload& p, uint32_t t, uint32_t v) {
  p.bits.gamma(t, 3);
  c.value(p, t, v);
}

// Calls of the symbol-table hooks of a synchronisation.
struct HookLog {
  int marks = 0;
  std::vector<uint32_t> resets;
  std::vector<std::pair<uint32_t, bool>> spins;
};
HookLog& Hooks() {
  static HookLog h;
  return h;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeenValues().clear();
    Hooks() = HookLog{};
    QvChannelHooks h{};
    h.decodeMessages = &TestDecoder;
    h.markSymbols = [](QvSOD*) { Hooks().marks++; };
    h.resetSymbolStates = [](QvSOD*, uint32_t flags) { Hooks().resets.push_back(flags); };
    h.spinExchange = [](QvSOD*, uint32_t x, bool o) { Hooks().spins.push_back({x, o}); };
    QvSetChannelHooks(h);
  }
  void TearDown() override { QvSetChannelHooks(QvChannelHooks{}); }
};

std::vector<uint8_t> Close(TapeWriter& w, MemorySink& out) {
  w.endOfDay();
  w.close();
  return out.bytes();
}

// The definition of table t used by the hand-worked synchronisation: every table different.
TableDef DistinctDef(uint32_t t) {
  TableDef d;
  d.P = 4;
  d.W = 1 + t % 5;
  d.capacity = 40 + t;
  d.E = t % 7;
  d.k = 1 + t % 29;
  if (t == 13) {  // P = 3: no k on the tape, the table takes 7
    d.P = 3;
  }
  if (t == 44) {  // P = 6: two further values that are skipped
    d.P = 6;
    d.extra = {5, 300};
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Synchronisation

TEST_F(ControlTest, HandWorkedSynchronisationPutsEachDefinitionInItsTable) {
  // The item by hand: kind 3 in G(0) (1101), n = 4 in G(3) (0100), A = 0 and B = 1234 in V7
  // (0 0000000, 10 00101010010: 1234 = 128 + 1106), two further values 200 and 5 (skipped),
  // pad bits set to 1 (the decoder ignores them), then the definitions in the tape's order.
  const uint32_t order[50] = {0,  1,  2,  3,  4,  5,  6,  7,  21, 22, 23, 24, 25, 8,  9,  10, 11,
                              12, 13, 14, 15, 16, 17, 18, 19, 20, 26, 27, 28, 29, 30, 31, 32, 33,
                              34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
  ControlPayload p;
  p.bits.put(0b1101, 4);
  p.bits.put(0b0100, 4);
  p.bits.put(0, 8);
  p.bits.put(0b10, 2);
  p.bits.put(1234 - 128, 14);
  p.bits.v7(200);
  p.bits.v7(5);
  p.bits.alignWith(true);
  const size_t defStart = p.bits.bits();
  BitWriter defs;
  for (uint32_t t : order) DistinctDef(t).write(defs);
  p.bits.append(defs);
  tapetest::PayloadEffect sync;
  sync.kind = tapetest::PayloadEffect::Sync;
  p.effects.push_back(sync);
  ASSERT_EQ(defStart % 8, 0u);

  MemorySink out;
  TapeWriter w(out, Header());
  w.control(p);
  w.channelFrame(7, tapetest::setUpPayload(SetUpSpec{}));  // T = 0: the defaults
  w.advanceMs(25);
  Harness h;
  bool probed = false;
  h.probeArg = &probed;
  h.probe = [](QvSOD* s, const std::string& line, void* arg) {
    if (line != "Clock,09:30:00.025,1") return;
    *static_cast<bool*>(arg) = true;
    for (uint32_t ch : {0u, 7u}) {
      const ChannelContext* ctx = QvChannel(s, ch);
      ASSERT_NE(ctx, nullptr) << ch;
      for (uint32_t t = 0; t < 50; ++t) {
        const TableDef d = DistinctDef(t);
        const CodeTable* tab = ctx->tables[t];
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->W, d.W) << "channel " << ch << " t" << t;
        EXPECT_EQ(tab->E, d.E) << "t" << t;
        EXPECT_EQ(tab->k, d.P >= 4 ? d.k : 7u) << "t" << t;
        EXPECT_EQ(tab->P, d.P) << "t" << t;
        EXPECT_EQ(tab->capacity, std::max<uint32_t>(d.capacity, (1u << d.W) - 1 + d.E)) << "t" << t;
      }
    }
    EXPECT_EQ(s->sigHiLoSecondsUnit, 1234u);
  };
  h.FeedFile(Close(w, out));
  EXPECT_TRUE(probed);
  // The default tables are the definitions' bytes, from the boundary to the last definition.
  // (The session is still there: the day ended, nothing freed it.)
  ASSERT_NE(h.s->defaultCodeTables, nullptr);
  const size_t bytes = (defs.bits() + 7) / 8;
  ASSERT_EQ(h.s->defaultCodeTablesSize, bytes);
  std::vector<uint8_t> kept(static_cast<uint8_t*>(h.s->defaultCodeTables),
                            static_cast<uint8_t*>(h.s->defaultCodeTables) + bytes);
  std::vector<uint8_t> want(defs.data().begin(), defs.data().begin() + long(bytes));
  EXPECT_EQ(kept, want);
  // The first synchronisation reports nothing; no error anywhere.
  EXPECT_EQ(h.Statuses(), (std::vector<std::string>{"TapeOpen,0,0"}));
  EXPECT_TRUE(h.errors.empty());
}

TEST_F(ControlTest, HandWorkedSetUpFrameAndStringDefinition) {
  // The set-up frame of channel 1 with idK 3 and lenK 6: 0 | 0001 | 0 000010 | fill 1 | 000,
  // then the payload n = 3, T = X = D = 0 in G(3): 0011 0000 0000 0000.
  const std::vector<uint8_t> setUp = {0x08, 0x28, 0x30, 0x00};
  // A string definition under the default tables {P 4, W 3, capacity 520, E 8, k 7}: kind 2 in
  // G(0) (1100); table 2 with t47, a literal: escape 111, type A 0, G(7) of 2 (0 0000010); the
  // "next" bit 0; id 1 with t48 (111 0 0 0000001); the text "A" with t49 (111 0 0 1000001);
  // its terminator 0, the front value of t49: index 000. 44 bits; the value sum is 2 + 1 = 3.
  ControlPayload str;
  for (const char* bits : {"1100", "111000000010", "0", "111000000001", "111001000001", "000"})
    for (const char* b = bits; *b; ++b) str.bits.bit(*b == '1');
  str.addToSum(2);
  str.addToSum(1);
  str.expect(tapetest::statusEvent(tapetest::kRunning, 0, 0, tapetest::Cause::ChannelFrame));
  ASSERT_EQ(str.bits.bits(), 44u);

  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  tapetest::RawOptions raw;
  raw.updateCrc = true;
  raw.wellFormed = true;
  w.frames().rawBytes(setUp.data(), setUp.size(), raw);
  // The writer's own set-up frame is the same four bytes.
  w.setUpChannel(2);
  std::vector<uint8_t> mine;
  for (uint32_t i = 0; i < 4; ++i) mine.push_back(w.blocks().pending().at(w.frames().frames().back().offset + i));
  EXPECT_EQ(mine, (std::vector<uint8_t>{0x10, 0x28, 0x30, 0x00}));  // channel 2: 0 0010 0 000010 1 000
  const tapetest::FrameInfo fi = w.control(str);
  EXPECT_EQ(fi.checkValue, 3u & ((1u << fi.checkBitCount) - 1));
  Harness h;
  h.FeedFile(Close(w, out));
  EXPECT_TRUE(h.errors.empty());  // the value sum 3 matched the check bits
  ASSERT_NE(QvChannel(h.s, 1), nullptr);
  EXPECT_EQ(QvChannel(h.s, 1)->tables[8]->W, 3u);
  EXPECT_STREQ(QvTapeString(h.s, 2, 1), "A");
  EXPECT_EQ(QvChannel(h.s, 0)->definedStringCounter, 1u);
  EXPECT_EQ(h.Statuses(), (std::vector<std::string>{"TapeOpen,0,0", "Running,0,0"}));
}

TEST_F(ControlTest, SecondSynchronisationSetsEveryChannelUpAgain) {
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  for (uint32_t ch : {1u, 2u, 3u}) w.setUpChannel(ch);
  ControlPayload c;
  tapetest::stringItem(c, w.coder(), 3, 9, "EXCH9");
  w.control(c);
  w.advanceMs(25);  // probe 1: everything set up
  SyncSpec again;
  again.A = 6;
  w.sync(again);
  w.advanceMs(25);  // probe 2: only the control channel
  w.setUpChannel(2);
  ChannelPayload m;
  WriteValue(*w.coder().channel(2), m, 30, 77);
  w.channelFrame(2, m);
  w.advanceMs(25);  // probe 3
  struct Probe {
    std::vector<std::vector<bool>> has;
    std::vector<uint32_t> controlSums;
  } probe;
  Harness h;
  h.probeArg = &probe;
  h.probe = [](QvSOD* s, const std::string& line, void* arg) {
    if (line.rfind("Clock,", 0) != 0 || line == "Clock,09:30:00.000,4") return;
    Probe& pr = *static_cast<Probe*>(arg);
    pr.has.push_back({QvChannel(s, 0) != nullptr, QvChannel(s, 1) != nullptr, QvChannel(s, 2) != nullptr,
                      QvChannel(s, 3) != nullptr});
  };
  const std::vector<uint8_t> file = Close(w, out);
  h.FeedFile(file);
  ASSERT_GE(probe.has.size(), 3u);
  EXPECT_EQ(probe.has[0], (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(probe.has[1], (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(probe.has[2], (std::vector<bool>{true, false, true, false}));
  ASSERT_EQ(SeenValues().size(), 1u);
  EXPECT_EQ(SeenValues()[0].value, 77u);
  // The transcript is what the writer meant: the string definition's passing report and the
  // second synchronisation with its flags.
  EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
  EXPECT_EQ(h.Statuses(), (std::vector<std::string>{"TapeOpen,0,0", "Running,0,0", "Synchronizing,6,0"}));
  // Flags 6: quote and market-maker states, no marks. The defined strings stay (not marked).
  EXPECT_EQ(Hooks().marks, 0);
  EXPECT_EQ(Hooks().resets, (std::vector<uint32_t>{6}));
  EXPECT_STREQ(QvTapeString(h.s, 3, 9), "EXCH9");
  EXPECT_TRUE(h.errors.empty());
}

TEST_F(ControlTest, SynchronisationFlagsRestartAndTheFullResetDay) {
  struct Row {
    const char* name;
    uint32_t A;
    uint32_t date;     // tape date
    uint32_t startMs;  // clock at the second synchronisation
    uint32_t restart;  // restart code set before the second synchronisation
    bool reported;     // "Synchronizing,A,0"
    int marks;
    std::vector<uint32_t> resets;
  };
  const uint32_t d2024 = 51501, d2008 = 45946;
  const std::vector<Row> rows = {
      {"flags 0", 0, d2024, 34200000, 0, true, 0, {}},
      {"flags 1 marks", 1, d2024, 34200000, 0, true, 1, {}},
      {"flags 8 trades", 8, d2024, 34200000, 0, true, 0, {8}},
      {"flags 15", 15, d2024, 34200000, 0, true, 1, {15}},
      {"restart: everything, no report", 0, d2024, 34200000, 12, false, 1, {15}},
      {"17 Oct 2008 before 14:00", 2, d2008, 50399950, 0, true, 0, {2}},
      {"17 Oct 2008 from 14:00", 0, d2008, 50399975, 0, true, 1, {15}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Hooks() = HookLog{};
    tapetest::HeaderSpec hs = Header();
    hs.tapeDate = r.date;
    hs.startMsOfDay = r.startMs;
    MemorySink out;
    TapeWriter w(out, hs);
    w.sync();
    // String table 5 gets an entry, so that marks show on the defined strings too.
    ControlPayload c;
    tapetest::stringItem(c, w.coder(), 5, 2, "X");
    w.control(c);
    w.advanceMs(25);
    SyncSpec again;
    again.A = r.A;
    w.sync(again);
    const std::vector<uint8_t> file = Close(w, out);
    Harness h;
    h.probeArg = const_cast<Row*>(&r);
    h.probe = [](QvSOD* s, const std::string& line, void* arg) {
      const Row& row = *static_cast<Row*>(arg);
      if (line.rfind("Clock,", 0) == 0 && s->system.qvTime.MsOfDay == row.startMs + 25) s->restartCode = row.restart;
    };
    h.FeedFile(file);
    const std::vector<std::string> st = h.Statuses();
    const bool reported = std::find(st.begin(), st.end(), "Synchronizing," + std::to_string(r.A) + ",0") != st.end();
    EXPECT_EQ(reported, r.reported);
    EXPECT_EQ(Hooks().marks, r.marks);
    EXPECT_EQ(Hooks().resets, r.resets);
    const QvStringTable* t5 = QvStrings(h.s, 5);
    ASSERT_NE(t5, nullptr);
    EXPECT_EQ(t5->stale, r.marks ? 1u : 0u);
    EXPECT_EQ(h.s->restartCode, 0u);
    EXPECT_TRUE(h.errors.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Set-up frames

TEST_F(ControlTest, ChannelWithItsOwnTablesDecodesWithThem) {
  // Defaults of width 3; channel 5 brings tables of width 1 with k 2 (so the same value sequence
  // gives other bits), channel 6 takes the defaults. Reading channel 5's values with the
  // defaults, or the other way round, cannot give the values written.
  SetUpSpec own;
  own.T = 1;
  own.tables = tapetest::uniformTables(TableDef{4, 1, 20, 2, 2, {}});
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  w.setUpChannel(5, own);
  w.setUpChannel(6);
  const std::vector<uint32_t> values = {7, 7, 1000, 3, 7, 1000, 123456, 3, 3, 0};
  for (uint32_t ch : {5u, 6u}) {
    ChannelPayload m;
    for (size_t i = 0; i < values.size(); ++i) WriteValue(*w.coder().channel(ch), m, uint32_t(26 + i % 14), values[i]);
    w.channelFrame(ch, m);
  }
  Harness h;
  h.FeedFile(Close(w, out));
  ASSERT_EQ(SeenValues().size(), 2 * values.size());
  for (size_t i = 0; i < SeenValues().size(); ++i) {
    EXPECT_EQ(SeenValues()[i].channel, i < values.size() ? 5u : 6u);
    EXPECT_EQ(SeenValues()[i].value, values[i % values.size()]) << i;
  }
  EXPECT_EQ(QvChannel(h.s, 5)->tables[40]->W, 1u);
  EXPECT_EQ(QvChannel(h.s, 6)->tables[40]->W, 3u);
  EXPECT_TRUE(h.errors.empty());  // and every check bit agreed
}

TEST_F(ControlTest, SetUpFrameExtensionsAndSkippedValues) {
  struct Row {
    uint32_t n, X, D;
    uint16_t resolution;
    bool ext3;
    uint32_t timeTables;
  };
  const std::vector<Row> rows = {
      {3, 0, 0, 1000, false, 0}, {3, 1, 0, 1, false, 4},    {3, 2, 0, 1, true, 4},  {5, 3, 1, 1, true, 7},
      {3, 4, 0, 1, true, 10},    {3, 0, 1, 1000, false, 0}, {4, 4, 1, 1, true, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "n " << r.n << " X " << r.X << " D " << r.D);
    SetUpSpec spec;
    spec.n = r.n;
    spec.X = r.X;
    spec.D = r.D;
    for (uint32_t i = 3; i < r.n; ++i) spec.extra.push_back(100 + i);
    // Extension tables: the condition table of width 2, the time tables of width 4.
    if (r.D) spec.extension.push_back(TableDef{4, 2, 10, 1, 3, {}});
    for (uint32_t i = 0; i < r.timeTables; ++i) spec.extension.push_back(TableDef{4, 4, 30, 0, 5, {}});
    MemorySink out;
    TapeWriter w(out, Header());
    w.sync();
    w.setUpChannel(9, spec);
    ChannelPayload m;
    WriteValue(*w.coder().channel(9), m, 27, 4242);
    w.channelFrame(9, m);
    Harness h;
    h.FeedFile(Close(w, out));
    const ChannelContext* ctx = QvChannel(h.s, 9);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->message.coreHeader.qvExgTimestamp.MsResolution, r.resolution);
    EXPECT_EQ(ctx->message.pYarmic3Ext != nullptr, r.ext3);
    EXPECT_EQ(ctx->message.coreHeader.PermissionID, 9u);
    ASSERT_EQ(ctx->extension != nullptr, r.X != 0 || r.D != 0);
    if (ctx->extension) {
      EXPECT_EQ(ctx->extension->kind, r.X);
      EXPECT_EQ(ctx->extension->timeTables, r.timeTables);
      ASSERT_EQ(ctx->extension->condition != nullptr, r.D != 0);
      if (r.D) {
        EXPECT_EQ(ctx->extension->condition->W, 2u);
      }
      for (uint32_t i = 0; i < r.timeTables; ++i) EXPECT_EQ(ctx->extension->time[i]->W, 4u);
    }
    ASSERT_EQ(SeenValues().size(), 1u);
    EXPECT_EQ(SeenValues()[0].value, 4242u);
    SeenValues().clear();
    EXPECT_TRUE(h.errors.empty());
  }
}

TEST_F(ControlTest, FormatVersionDecidesWhatAChannelsFirstFrameIs) {
  struct Row {
    uint32_t fv;
    bool setUpFrame;
    bool bestQuoteOnly2;  // channel 2, no channel 1
  };
  const std::vector<Row> rows = {
      {0x10009, false, false}, {0x1000A, false, true}, {0x20000, true, true}, {0x20001, true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.fv);
    MemorySink out;
    TapeWriter w(out, Header(r.fv));
    w.sync();
    for (uint32_t ch : {2u, 4u}) {
      if (r.setUpFrame) {
        w.setUpChannel(ch);
      } else {
        w.coder().setUpFromDefaults(ch);
      }
      ChannelPayload m;
      WriteValue(*w.coder().channel(ch), m, 33, 500 + ch);
      w.channelFrame(ch, m);
    }
    Harness h;
    h.FeedFile(Close(w, out));
    ASSERT_EQ(SeenValues().size(), 2u);
    EXPECT_EQ(SeenValues()[0].value, 502u);
    EXPECT_EQ(SeenValues()[1].value, 504u);
    SeenValues().clear();
    EXPECT_EQ(QvChannel(h.s, 2)->bestQuoteOnly, r.bestQuoteOnly2 ? 1 : 0);
    EXPECT_EQ(QvChannel(h.s, 4)->bestQuoteOnly, 0);
    EXPECT_TRUE(h.errors.empty());
  }
}

TEST_F(ControlTest, BestQuoteOnlyOnNewTapesNeedsNoChannelOne) {
  struct Row {
    bool channel1First;
    uint32_t ch;
    uint8_t want;
  };
  const std::vector<Row> rows = {{false, 2, 1},  {false, 20, 1}, {false, 22, 1}, {false, 23, 0},
                                 {false, 10, 0}, {true, 2, 0},   {true, 21, 0}};
  for (const Row& r : rows) {
    MemorySink out;
    TapeWriter w(out, Header());
    w.sync();
    if (r.channel1First) w.setUpChannel(1);
    w.setUpChannel(r.ch);
    Harness h;
    h.FeedFile(Close(w, out));
    ASSERT_NE(QvChannel(h.s, r.ch), nullptr);
    EXPECT_EQ(QvChannel(h.s, r.ch)->bestQuoteOnly, r.want) << r.ch << " " << r.channel1First;
  }
}

TEST_F(ControlTest, AnExcludedChannelGetsNoContext) {
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  w.setUpChannel(5);
  ChannelPayload m;
  WriteValue(*w.coder().channel(5), m, 30, 1);
  w.channelFrame(5, m);
  w.setUpChannel(6);
  Harness h;
  h.probe = [](QvSOD* s, const std::string& line, void*) {
    if (line == "TapeOpen,0,0") s->excludedChannels[5] = 1;
  };
  h.FeedFile(Close(w, out));
  EXPECT_EQ(QvChannel(h.s, 5), nullptr);
  EXPECT_NE(QvChannel(h.s, 6), nullptr);
  EXPECT_TRUE(SeenValues().empty());
  EXPECT_TRUE(h.errors.empty());
}

TEST_F(ControlTest, RelocationWalksEveryRecord) {
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  SetUpSpec ext;
  ext.X = 4;
  ext.D = 1;
  ext.extension = std::vector<TableDef>(11, TableDef{4, 2, 10, 1, 3, {}});
  w.setUpChannel(3, ext);
  ControlPayload c;
  tapetest::stringItem(c, w.coder(), 3, 1, "X");
  tapetest::categoryItem(c, w.coder(), CategoryDef{7, "C", {{"F", "i", 4, 0}}, 0, 0, {}});
  tapetest::controlItem(c, w.coder(), 3, {1, 2});
  w.control(c);
  Harness h;
  h.FeedFile(Close(w, out));
  ChannelContext* ctx = QvChannel(h.s, 3);
  ASSERT_NE(ctx, nullptr);
  CodeTable* t0 = ctx->tables[0];
  // In place (delta 0, everything inside the range): every pointer stays and the walk agrees.
  QvRelocator all(0, reinterpret_cast<const uint8_t*>(uintptr_t(1) << 12),
                  reinterpret_cast<const uint8_t*>(uintptr_t(1) << 47));
  QvControlRelocate(h.s, all);
  EXPECT_TRUE(all.ok());
  EXPECT_EQ(ctx->tables[0], t0);
  EXPECT_EQ(ctx->tables[0]->failure, &RaiseCodeTableError);
  EXPECT_EQ(ctx->message.pYarmic3Ext, ctx->ext3);
  // A range that holds none of the records: refused.
  uint8_t tiny[16];
  QvRelocator none(0, tiny, tiny + sizeof tiny);
  QvControlRelocate(h.s, none);
  EXPECT_FALSE(none.ok());
}

// ---------------------------------------------------------------------------------------------
// String definitions

TEST_F(ControlTest, StringDefinitionsReadBack) {
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  ControlPayload c;
  tapetest::stringItem(c, w.coder(), 3, 1, "NYSE");
  tapetest::stringItem(c, w.coder(), 3, 2, "AMEX", true);
  tapetest::stringItem(c, w.coder(), 3, 3, "NASDAQ", true);
  tapetest::stringItem(c, w.coder(), 4, 64, "Regular");
  tapetest::stringItem(c, w.coder(), 4, 64, " ");        // the first definition stands
  tapetest::stringItem(c, w.coder(), 4, 65, " ", true);  // a space elsewhere stays a space
  tapetest::stringItem(c, w.coder(), 2, 7, "COMEX-2");
  tapetest::stringItem(c, w.coder(), 2, 8, "CMX");
  tapetest::stringItem(c, w.coder(), 2, 12, std::string(1024, 'q'));  // at the length limit
  w.control(c);
  ControlPayload c2;
  tapetest::stringItem(c2, w.coder(), 7, 3, "");
  tapetest::stringItem(c2, w.coder(), 64, 1, "no such table");
  w.control(c2);
  for (uint32_t ch : {7u, 8u}) w.setUpChannel(ch);
  Harness h;
  h.FeedFile(Close(w, out));
  struct Row {
    int table, id;
    const char* text;  // null: none
  };
  const std::string big(1024, 'q');
  const std::vector<Row> rows = {
      {3, 1, "NYSE"},
      {3, 2, "AMEX"},
      {3, 3, "NASDAQ"},
      {3, 4, nullptr},
      {4, 64, "Regular"},
      {4, 65, " "},
      {2, 7, "COMEX-2"},
      {2, 8, "CMX"},
      {2, 12, big.c_str()},
      {7, 3, ""},
      {7, 2, nullptr},
      // The library's own lists answer where the tape has nothing.
      {13, 1, "Delete"},
      {32, 'o', "Option"},
      {32, 'O', "Option"},
      {32, 14, "Option"},
      {1, 1, nullptr},
      {64, 1, nullptr},
      {16, 7, "NQEX"},
  };
  for (const Row& r : rows) {
    const char* got = QvLookupDefinedString(h.s, r.table, r.id);
    if (!r.text) {
      EXPECT_EQ(got, nullptr) << r.table << "/" << r.id;
    } else {
      ASSERT_NE(got, nullptr) << r.table << "/" << r.id;
      EXPECT_STREQ(got, r.text) << r.table << "/" << r.id;
    }
  }
  // Atoms are id + 1; every string definition reported a passing "Running,0,0".
  EXPECT_EQ(QvStrings(h.s, 3)->entries[2]->str.Atom, 3u);
  EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
  EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "Running,0,0"), 11);
  // Depth of book comes from the channel's name.
  EXPECT_EQ(QvChannel(h.s, 7)->depthOfBook, 1);
  EXPECT_EQ(QvChannel(h.s, 8)->depthOfBook, 0);
  EXPECT_TRUE(h.errors.empty());
}

TEST_F(ControlTest, DefinedStringRedefinitionCycle) {
  Harness h;
  QvSOD* s = h.s;
  // Table 1, id 1 first: capacity 512 and an empty entry 0 with Atom 0.
  DefineString(s, 1, 1, "MMA", 3);
  ASSERT_NE(QvStrings(s, 1), nullptr);
  EXPECT_EQ(QvStrings(s, 1)->capacity, 512u);
  EXPECT_STREQ(QvTapeString(s, 1, 0), "");
  EXPECT_EQ(QvStrings(s, 1)->entries[0]->str.Atom, 0u);
  DefineString(s, 9, 3, "A", 1);
  DefineString(s, 9, 4, "B", 1);
  DefineString(s, 9, 5, "C", 1);
  DefineString(s, 9, 4, "Z", 1);  // no stale entries: the first stands
  EXPECT_STREQ(QvTapeString(s, 9, 4), "B");
  DefineString(s, 4, 64, " ", 1);  // a new table takes the space as it is
  EXPECT_STREQ(QvTapeString(s, 4, 64), " ");
  DefineString(s, 4, 63, "x", 1);
  MarkAllSymbols(s);
  EXPECT_EQ(QvStrings(s, 9)->stale, 3u);
  DefineString(s, 9, 3, "A", 1);  // the same text: unmarked
  EXPECT_EQ(QvStrings(s, 9)->entries[3]->stale, 0u);
  EXPECT_EQ(QvStrings(s, 9)->stale, 2u);
  DefineString(s, 9, 4, "C", 1);  // the text sits at 5: the two change places
  EXPECT_STREQ(QvTapeString(s, 9, 4), "C");
  EXPECT_STREQ(QvTapeString(s, 9, 5), "B");
  EXPECT_EQ(QvStrings(s, 9)->entries[4]->str.Atom, 5u);
  EXPECT_EQ(QvStrings(s, 9)->entries[5]->str.Atom, 6u);
  DefineString(s, 9, 3, "D", 1);  // a new text: "A" moves to the first empty position (0)
  EXPECT_STREQ(QvTapeString(s, 9, 3), "D");
  EXPECT_STREQ(QvTapeString(s, 9, 0), "A");
  EXPECT_EQ(QvStrings(s, 9)->entries[0]->str.Atom, 1u);
  DefineString(s, 4, 64, " ", 1);  // an existing table turns a lone space at 64 into "Undef64"
  EXPECT_STREQ(QvTapeString(s, 4, 64), "Undef64");
  // Ids that do not fit an atom, and table numbers past 63, are dropped.
  DefineString(s, 9, 65535, "big", 3);
  DefineString(s, 9, 0xFFFFFFFFu, "wrap", 4);
  EXPECT_EQ(QvTapeString(s, 9, 65535), nullptr);
  EXPECT_EQ(QvStrings(s, 9)->capacity, 512u);
  DefineString(s, 70, 1, "x", 1);
  EXPECT_EQ(QvStrings(s, 70), nullptr);
}

TEST_F(ControlTest, OptionFeedChannelNamesAndTheirExclusion) {
  struct Row {
    const char* name;
    uint32_t id;
    int slot;  // -1: none
  };
  const std::vector<Row> rows = {{"OPRA TRD", 30, 0}, {"OPRA BBO", 31, 1},  {"OPRA QTE", 32, 10},
                                 {"O.NBO 7", 33, 7},  {"OFULL 23", 34, 32}, {"OFULL 24", 35, -1},
                                 {"O.NBO x", 36, -1}, {"OFULL", 37, -1},    {"OPRA TRD", 0, -1}};
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  w.setUpChannel(30);
  ControlPayload c;
  for (const Row& r : rows) tapetest::stringItem(c, w.coder(), 2, r.id, r.name);
  w.control(c);
  Harness h(QvCF_EXCLUDE_OPRA);
  h.FeedFile(Close(w, out));
  uint8_t want[64] = {};
  for (const Row& r : rows)
    if (r.slot >= 0) want[r.slot] = uint8_t(r.id);
  EXPECT_EQ(std::memcmp(h.s->specialChannels, want, sizeof want), 0);
  EXPECT_EQ(h.s->excludedChannels[30], 0);  // id 48 not defined yet
  // Id 48 of table 2 on a new tape with QvCF_EXCLUDE_OPRA leaves the named channels out.
  MemorySink out2;
  TapeWriter w2(out2, Header());
  w2.sync();
  w2.setUpChannel(30);
  ControlPayload c2;
  for (const Row& r : rows) tapetest::stringItem(c2, w2.coder(), 2, r.id, r.name);
  tapetest::stringItem(c2, w2.coder(), 2, 48, "LAST");
  w2.control(c2);
  Harness h2(QvCF_EXCLUDE_OPRA);
  h2.FeedFile(Close(w2, out2));
  for (uint32_t ch : {30u, 31u, 32u, 33u, 34u}) EXPECT_EQ(h2.s->excludedChannels[ch], 1) << ch;
  EXPECT_EQ(h2.s->excludedChannels[35], 0);
  EXPECT_EQ(QvChannel(h2.s, 30), nullptr);
  EXPECT_TRUE(h2.errors.empty());
}

// ---------------------------------------------------------------------------------------------
// Category definitions

TEST_F(ControlTest, CategoryDefinitionsWithEveryFieldType) {
  CategoryDef a;
  a.id = 12;
  a.name = "Fundamentals";
  a.flag = 3;
  const uint8_t want[13] = {QvCFT_PRICE,      QvCFT_DATE,    QvCFT_TIME,   QvCFT_STRINGZ,  QvCFT_32BIT,
                            QvCFT_32BIT,      QvCFT_32BIT,   QvCFT_64BIT,  QvCFT_QvSTRING, QvCFT_STRING_IDX,
                            QvCFT_STRING_MAP, QvCFT_UNKNOWN, QvCFT_UNKNOWN};
  for (uint32_t t = 0; t <= 12; ++t)
    a.fields.push_back({"F" + std::to_string(t), t % 2 ? "info " + std::to_string(t) : "", t, 0x100 + t});
  CategoryDef b;
  b.id = 40;
  b.name = std::string(256, 'n');  // at the limit: no terminator on the tape
  b.fields = {{"F3", std::string(256, 'i'), 3, 2}, {"Own", "x", 4, 0}};
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  ControlPayload c;
  tapetest::categoryItem(c, w.coder(), a);
  tapetest::categoryItem(c, w.coder(), b);
  w.control(c);
  Harness h;
  h.FeedFile(Close(w, out));
  EXPECT_TRUE(h.errors.empty());  // the value sums agreed
  const QvCategoryDef* da = QvCategory(h.s, 12);
  ASSERT_NE(da, nullptr);
  EXPECT_STREQ(da->name->String, "Fundamentals");
  EXPECT_EQ(da->name->Atom, 12u);
  EXPECT_EQ(da->fieldCount, 13u);
  EXPECT_EQ(da->flag, 3u);
  for (uint32_t t = 0; t <= 12; ++t) {
    const QvCategoryFieldDef& f = da->fields[t];
    EXPECT_EQ(f.decodeType, t);
    EXPECT_EQ(f.fieldType, want[t]) << t;
    EXPECT_EQ(f.stringTable, t) << "low 8 bits of 0x1" << t;
    EXPECT_STREQ(f.name, ("F" + std::to_string(t)).c_str());
    EXPECT_STREQ(f.info, t % 2 ? ("info " + std::to_string(t)).c_str() : "");
  }
  const QvCategoryDef* db = QvCategory(h.s, 40);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(std::string(db->name->String), std::string(256, 'n'));
  EXPECT_EQ(std::string(db->fields[0].info), std::string(256, 'i'));
  // One interned text per field name.
  EXPECT_EQ(db->fields[0].name, da->fields[3].name);
  EXPECT_NE(db->fields[1].name, da->fields[3].name);
  EXPECT_EQ(QvFieldNameBucket("F3"), uint32_t((('F' * 33) + '3') % 47));
  // Table 6 of the lookup names a category with fields.
  EXPECT_STREQ(QvLookupDefinedString(h.s, 6, 12), "Fundamentals");
}

TEST_F(ControlTest, CategoryRedefinitionMovesTheOldOne) {
  Harness h;
  QvSOD* s = h.s;
  QvCategoryDef* first = CreateCategoryDefinition(s, 12, "Alpha", 5, 0, 2);
  ASSERT_NE(first, nullptr);
  QvString* alphaName = first->name;
  // The same name: released, the name kept.
  QvCategoryDef* again = CreateCategoryDefinition(s, 12, "Alpha", 5, 1, 3);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->name, alphaName);
  EXPECT_EQ(again->fieldCount, 3u);
  // Another name: the old one moves to the lowest free slot above 0.
  QvCategoryDef* beta = CreateCategoryDefinition(s, 12, "Beta", 4, 0, 1);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(QvCategory(s, 1), again);
  EXPECT_STREQ(QvCategory(s, 12)->name->String, "Beta");
  // A name another slot holds: the old one moves there, that slot's name is reused.
  QvCategoryDef* alpha2 = CreateCategoryDefinition(s, 12, "Alpha", 5, 0, 1);
  ASSERT_NE(alpha2, nullptr);
  EXPECT_EQ(alpha2->name, alphaName);
  EXPECT_EQ(QvCategory(s, 1), beta);
  // Field counts above the message's 128 fields are refused.
  EXPECT_EQ(CreateCategoryDefinition(s, 13, "Huge", 4, 0, 129), nullptr);
  EXPECT_EQ(QvFieldTypeOfDecodeType(5), QvCFT_32BIT);
  EXPECT_EQ(QvFieldTypeOfDecodeType(11), QvCFT_UNKNOWN);
}

// ---------------------------------------------------------------------------------------------
// Control items

TEST_F(ControlTest, ControlItems) {
  tapetest::HeaderSpec hs = Header();
  hs.permissionSet = 3;
  MemorySink out;
  TapeWriter w(out, hs);
  w.sync();
  ControlPayload c;
  tapetest::controlItem(c, w.coder(), 0, {11, 12, 13, 14, 15, 16, 17});  // 7 values: entry 7 = 1
  std::vector<uint32_t> slots(130);
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i % 4;
  tapetest::controlItem(c, w.coder(), 3, slots);            // 128 kept, 2 dropped
  tapetest::controlItem(c, w.coder(), 1, {0, 0, 5, 4000});  // symbols: STARTING
  tapetest::controlItem(c, w.coder(), 1, {1, 0, 10, 300});  // options: STARTING reported already
  tapetest::controlItem(c, w.coder(), 1, {0, 0, 6, 10});    // symbols: every time
  tapetest::controlItem(c, w.coder(), 2, {0, 7});           // spin exchange 7: COMPLETE
  tapetest::controlItem(c, w.coder(), 2, {1, 10});          // reported already
  tapetest::controlItem(c, w.coder(), 9, {1, 2, 3}, 55);    // unknown type: values dropped
  w.control(c);
  Harness h;
  h.FeedFile(Close(w, out));
  EXPECT_TRUE(h.errors.empty());
  const uint8_t strikes[8] = {11, 12, 13, 14, 15, 16, 17, 1};
  EXPECT_EQ(std::memcmp(h.s->strikeCodes, strikes, 8), 0);
  ASSERT_NE(h.s->timeSlotTable, nullptr);
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(h.s->timeSlotTable[i], i % 4) << i;
  EXPECT_EQ(h.Statuses(), (std::vector<std::string>{"TapeOpen,0,0", "SymbolSpinState,0,0", "SymbolSpinState,0,0",
                                                    "SymbolSpinState,1,0"}));
  EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
  EXPECT_EQ(Hooks().spins, (std::vector<std::pair<uint32_t, bool>>{{7, false}, {10, true}}));
}

TEST_F(ControlTest, SymbolsSpinCompleteNeedsAPermissionSetAndNoChannel10) {
  struct Row {
    uint32_t permSet;
    bool channel10;
    std::vector<uint32_t> values;
    bool complete;
  };
  const std::vector<Row> rows = {{0, false, {}, false}, {3, false, {}, true},     {3, true, {}, false},
                                 {0, false, {1}, true}, {0, true, {1, 10}, true}, {3, false, {0, 4}, true}};
  for (const Row& r : rows) {
    tapetest::HeaderSpec hs = Header();
    hs.permissionSet = r.permSet;
    if (r.channel10) hs.channels.push_back({10, 0, 0});
    MemorySink out;
    TapeWriter w(out, hs);
    w.sync();
    ControlPayload c;
    tapetest::controlItem(c, w.coder(), 2, r.values);
    w.control(c);
    Harness h;
    h.FeedFile(Close(w, out));
    const std::vector<std::string> st = h.Statuses();
    EXPECT_EQ(std::count(st.begin(), st.end(), "SymbolSpinState,1,0"), r.complete ? 1 : 0)
        << r.permSet << " " << r.channel10 << " " << r.values.size();
    EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
  }
}

TEST_F(ControlTest, ItemCountsThatReadNoBitsEndAtOnce) {
  // Table 48 of width 0 gives its front value without a bit; a count of four billion values
  // must neither hang nor spoil the value sum.
  SyncSpec spec;
  spec.tables[48] = TableDef{4, 0, 1, 0, 7, {}};
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync(spec);
  ControlPayload c;
  tapetest::controlItem(c, w.coder(), 7, {}, 0, 4000000000u);
  tapetest::stringItem(c, w.coder(), 3, 1, "after", true);  // t48 cannot write 1
  w.control(c);
  Harness h;
  h.FeedFile(Close(w, out));
  EXPECT_TRUE(h.errors.empty());
  EXPECT_STREQ(QvTapeString(h.s, 3, 1), "after");
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST_F(ControlTest, NothingIsReadBeforeTheFirstSynchronisation) {
  MemorySink out;
  TapeWriter w(out, Header());
  w.setUpChannel(4);  // refused: Error,12; channel 4 left out
  ChannelPayload m;
  m.bits.put(0xABCD, 16);
  w.channelFrame(4, m);  // left out: nothing reported
  ControlPayload early;
  early.noOp(5);
  tapetest::earlyItem(early, 2);  // a string definition: Error,12, control channel left out
  w.control(early);
  w.noOps(2);  // skipped: it does not begin with a synchronisation
  w.sync();
  w.setUpChannel(4);
  ChannelPayload m2;
  WriteValue(*w.coder().channel(4), m2, 30, 9);
  w.channelFrame(4, m2);
  Harness h;
  h.FeedFile(Close(w, out));
  EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
  EXPECT_EQ(h.Statuses(),
            (std::vector<std::string>{"TapeOpen,0,0", "Error,12,0", "Running,0,0", "Error,12,0", "Running,0,0"}));
  ASSERT_EQ(h.errors.size(), 2u);
  for (const ctltest::RaisedError& e : h.errors) {
    EXPECT_EQ(e.code, 12);
    ASSERT_EQ(e.values.size(), 2u);
    EXPECT_EQ(e.values[1], uint64_t(kCodeTableEventNoModel));
  }
  // The error texts name the channel; channel 4 had no context, so no bit position.
  EXPECT_EQ(h.log[2], "Error,12,0,4");
  ASSERT_EQ(SeenValues().size(), 1u);
  EXPECT_EQ(SeenValues()[0].value, 9u);
}

TEST_F(ControlTest, BadItemsAreReportedOnceAndTheControlChannelWaitsForASynchronisation) {
  struct Row {
    const char* name;
    int code;
    std::vector<uint64_t> values;  // the error's values (null: not looked at)
  };
  const std::vector<Row> rows = {
      {"category id 256", 7, {256, 256}},
      {"category with 129 fields", 7, {129, 128}},
      {"type B literal in a sign-bit mode", 12, {}},
      {"string cut by the frame's end", 4, {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    MemorySink out;
    TapeWriter w(out, Header());
    w.sync();
    ControlPayload c;
    tapetest::stringItem(c, w.coder(), 3, 1, "before");
    if (i == 0) {
      tapetest::categoryItem(c, w.coder(), CategoryDef{256, "X", {}, 0, 0, {}});
    } else if (i == 1) {
      CategoryDef d{20, "Wide", {}, 0, 0, 129u};
      tapetest::categoryItem(c, w.coder(), d);
    } else if (i == 2) {
      // A type A literal with its sign bit puts t47 into a sign-bit mode, a type B then fails.
      c.bits.gamma(0, 0);
      w.coder().control().literal(c, 47, uint32_t(-5), EncodeLiteralForm::B);
      w.coder().control().literal(c, 47, uint32_t(-9), EncodeLiteralForm::A);
      // The count with t47: escape (index 7 of width 3), 1, G(0) of E = 8 (11110 000): type B,
      // then G(6) of 0 (k went down to 6 after 5 and 9).
      c.bits.put(0b111, 3);
      c.bits.put(1, 1);
      c.bits.put(0b11110000, 8);
      c.bits.put(0, 7);
      c.failAt(12);
    } else {
      c.bits.gamma(2, 0);
      w.coder().control().value(c, 47, 3);
      c.bits.put(1, 1);
      c.bits.put(0b111, 3);  // an escape of t49 that the frame cuts off
      c.failAt(4);
    }
    if (i != 3) tapetest::stringItem(c, w.coder(), 3, 2, "lost");  // after the error: not decoded
    w.control(c);
    ControlPayload later;
    tapetest::stringItem(later, w.coder(), 3, 3, "skipped");
    w.control(later);
    w.sync();
    ControlPayload after;
    tapetest::stringItem(after, w.coder(), 3, 4, "again");
    w.control(after);
    Harness h;
    h.FeedFile(Close(w, out));
    EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0].code, r.code);
    if (!r.values.empty()) {
      EXPECT_EQ(h.errors[0].values, r.values);
    }
    if (r.code == 12) {
      ASSERT_EQ(h.errors[0].values.size(), 2u);
      EXPECT_EQ(h.errors[0].values[1], uint64_t(kCodeTableEventSignedB));
    }
    // "Error,<code>,<block>,<channel>,<bit position>"
    const std::string prefix = "Error," + std::to_string(r.code) + ",0,0,";
    ASSERT_GE(h.log.size(), 2u);
    bool found = false;
    for (const std::string& l : h.log) found = found || l.rfind(prefix, 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_STREQ(QvTapeString(h.s, 3, 1), "before");
    EXPECT_EQ(QvTapeString(h.s, 3, 2), nullptr);
    EXPECT_EQ(QvTapeString(h.s, 3, 3), nullptr);
    EXPECT_STREQ(QvTapeString(h.s, 3, 4), "again");
    EXPECT_EQ(h.s->controlSuspended, 0);
  }
}

TEST_F(ControlTest, ABadSetUpFrameLeavesTheChannelOutUntilTheNextSynchronisation) {
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  // Own tables of which t21 has width 17: the definition is refused (event 1).
  ChannelPayload p;
  p.bits.gamma(3, 3);
  p.bits.gamma(1, 3);
  p.bits.gamma(0, 3);
  p.bits.gamma(0, 3);
  for (uint32_t i = 0; i < 9; ++i) TableDef{4, i == 8 ? 17u : 3u, 520, 8, 7, {}}.write(p.bits);
  p.failAt(12);
  w.channelFrame(6, p);
  ChannelPayload m;
  m.bits.put(0x5A, 8);
  w.channelFrame(6, m);  // left out
  w.sync();
  w.setUpChannel(6);
  ChannelPayload m2;
  WriteValue(*w.coder().channel(6), m2, 40, 12);
  w.channelFrame(6, m2);
  Harness h;
  h.FeedFile(Close(w, out));
  EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0].code, 12);
  ASSERT_EQ(h.errors[0].values.size(), 2u);
  EXPECT_NE(h.errors[0].values[0], 0u);  // the table
  EXPECT_EQ(h.errors[0].values[1], uint64_t(kCodeTableEventDefinition));
  ASSERT_EQ(SeenValues().size(), 1u);
  EXPECT_EQ(SeenValues()[0].value, 12u);
}

TEST_F(ControlTest, ControlCheckBitsAreComparedWithTheNewContextsSum) {
  MemorySink out;
  TapeWriter w(out, Header());
  w.sync();
  ControlPayload c;
  tapetest::stringItem(c, w.coder(), 3, 1, "one");
  tapetest::controlItem(c, w.coder(), 0, {1, 2, 3});
  w.control(c);
  w.flipNextChannelCheckBit();
  ControlPayload c2;
  tapetest::controlItem(c2, w.coder(), 0, {4});
  w.control(c2);
  ControlPayload c3;
  tapetest::syncItem(c3, w.coder());
  tapetest::controlItem(c3, w.coder(), 0, {77, 1000});  // counted in the new context
  w.control(c3);
  Harness h;
  h.FeedFile(Close(w, out));
  EXPECT_EQ(h.Transcript(), ctltest::IntentLines(w.intent()));
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0].code, 5);
}

}  // namespace
