// Exclusion of the option feed's channels: a tape whose permission-id table names the trades,
// best-quote, quote, one best-quote and one full-quote channel of the option feed and one other
// channel, each carrying trades. One key per row, asked for in the callback of a trade of
// channel 1 (so that excluding channel 1 excludes the channel whose message is being delivered);
// the rows give which channels still deliver afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services_fixture.h"

namespace {

using msgtest::Harness;
using msgtest::Seen;
using svctest::Services;

// Channel c carries trades of symbol "eC<c>" (listed exchange 1, index c).
const std::map<uint32_t, std::string> kChannelNames = {
    {1, "OPRA TRD"},  // slot 0
    {2, "OPRA BBO"},  // slot 1
    {3, "OPRA QTE"},  // slot 10
    {4, "O.NBO 3"},   // slot 3
    {5, "OFULL 06"},  // slot 15
    {6, "NYSE TRD"},  // no slot
};

struct ExclusionTape {
  tapetest::MemorySink out;
  tapetest::TapeWriter w{out};
  std::map<uint32_t, tapetest::MessageWriter> m;

  explicit ExclusionTape(bool namesFirst = true) {
    w.sync();
    if (namesFirst) Names();
    for (const auto& [c, name] : kChannelNames) {
      w.setUpChannel(c);
      m.emplace(c, tapetest::MessageWriter(w.coder(), c));
    }
    for (const auto& [c, name] : kChannelNames) {
      tapetest::MsgHeader h;
      h.kind = 3;
      h.listed = 1;
      h.symbol = c;
      m.at(1).header(h);
      tapetest::SymbolDefSpec d;
      d.name = "eC" + std::to_string(c);
      tapetest::symbolDefinition(m.at(1), d);
    }
    w.channelFrame(1, m.at(1).take());
    if (!namesFirst) Names();
  }
  void Names() {
    tapetest::ControlPayload p;
    for (const auto& [c, name] : kChannelNames) tapetest::stringItem(p, w.coder(), QvST_PERMID, c, name);
    w.control(p);
  }
  void Trades(uint32_t c, int n) {
    tapetest::MessageWriter& mw = m.at(c);
    for (int i = 0; i < n; ++i) {
      tapetest::MsgHeader h;
      h.kind = 1;
      h.listed = 1;
      h.symbol = c;
      h.session = svctest::kSession;
      h.reporting = 1;
      mw.header(h);
      tapetest::TradeSpec t;
      t.price = int32_t(100 * c + i);
      t.size = 10;
      mw.trade(t);
    }
    w.channelFrame(c, mw.take());
  }
  // Frame of channel 1 with the trigger and one more trade, then two frames per channel.
  std::vector<uint8_t> Body() {
    Trades(1, 2);
    for (int round = 0; round < 2; ++round)
      for (const auto& [c, name] : kChannelNames) Trades(c, 1);
    w.endOfDay();
    w.close();
    return out.bytes();
  }
};

struct Outcome {
  int result = -99;
  std::map<std::string, int> after;  // trades delivered after the request, by symbol
};

Outcome RunWithKey(int key, ExclusionTape& tape, Harness& h, bool atFirstStatus = false) {
  Outcome o;
  bool asked = false;
  h.answer = [&](const Seen& x) {
    if (!asked && (atFirstStatus ? x.type == QvMSG_STATUS : (x.type == QvMSG_TRADE && x.symbol == "eC1"))) {
      asked = true;
      o.result = sYarmicExcludeOpraExch(key);
      return 0;
    }
    if (asked && x.type == QvMSG_TRADE) o.after[x.symbol]++;
    return 0;
  };
  h.FeedFile(tape.Body());
  h.answer = nullptr;
  EXPECT_TRUE(asked);
  return o;
}

std::map<std::string, int> Delivering(const std::set<uint32_t>& channels) {
  std::map<std::string, int> m;
  for (uint32_t c : channels) m["eC" + std::to_string(c)] = c == 1 ? 3 : 2;
  return m;
}

struct Row {
  const char* what;
  int key;
  int result;
  std::set<uint32_t> delivering;
};

TEST(Exclusion, KeysTable) {
  const std::set<uint32_t> all = {1, 2, 3, 4, 5, 6};
  const Row rows[] = {
      {"key 0", 0, QvAPIERR_BAD_PARAMETERS, all},
      {"key above 0x800000", 0x800001, QvAPIERR_BAD_PARAMETERS, all},
      {"negative key", -5, QvAPIERR_BAD_PARAMETERS, all},
      {"0x10: slot 10", 0x10, 0, {1, 2, 4, 5, 6}},
      {"0x01: slot 1", 0x01, 0, {1, 3, 4, 5, 6}},
      {"0x11: slot 10 only", 0x11, 0, {1, 2, 4, 5, 6}},
      {"0x04: slot 3", 0x04, 0, {1, 2, 3, 5, 6}},
      {"0x200: slot 15", 0x200, 0, {1, 2, 3, 4, 6}},
      {"0x205: slots 1, 3 and 15", 0x205, 0, {1, 3, 6}},
      {"0x400000: the trades channel only", 0x400000, 0, {1}},
      {"0x400001: slot 1 only (the delivering channel goes)", 0x400001, 0, {2}},
      {"0x800000: the named channels only", 0x800000, 0, {1, 2, 3, 4, 5}},
      {"0xFFFFF: every named channel", 0xFFFFF, 0, {6}},
      {"remove channel 6", QvPERMID_REMOVE | 6, 0, {1, 2, 3, 4, 5}},
      {"remove the delivering channel", QvPERMID_REMOVE | 1, 0, {2, 3, 4, 5, 6}},
      {"remove 255", QvPERMID_REMOVE | 255, 1, all},
      {"remove 0", QvPERMID_REMOVE, 1, all},
      {"0x08: an empty slot", 0x08, 0, all},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ExclusionTape tape;
    Harness h;
    Services svc(h);
    const Outcome o = RunWithKey(row.key, tape, h);
    EXPECT_EQ(o.result, row.result);
    EXPECT_EQ(o.after, Delivering(row.delivering));
    // Leaving a channel out, even the delivering one, is no error for the rest of the tape.
    EXPECT_EQ(h.Errors(), std::vector<std::string>{});
    for (uint32_t c = 1; c <= 6; ++c) {
      const bool out = row.delivering.count(c) == 0;
      EXPECT_EQ(h.s->excludedChannels[c], out ? 1 : 0) << c;
      if (out) {
        EXPECT_EQ(QvChannel(h.s, c), nullptr) << c;
      }
    }
  }
}

TEST(Exclusion, BestQuoteOnlyForTheNamedQuoteChannels) {
  ExclusionTape tape;
  Harness h;
  Services svc(h);
  RunWithKey(0x800000, tape, h);
  // Slots 0 to 8 hold channels 1, 2 and 4; their contexts are in best-quote-only mode.
  for (uint32_t c : {1u, 2u, 4u}) {
    ASSERT_NE(QvChannel(h.s, c), nullptr) << c;
    EXPECT_EQ(QvChannel(h.s, c)->bestQuoteOnly, 1) << c;
  }
  EXPECT_EQ(QvChannel(h.s, 3)->bestQuoteOnly, 0);
  EXPECT_EQ(QvChannel(h.s, 5)->bestQuoteOnly, 0);
}

// A run attached to a shared tape cache shows the feed side what it leaves out (the reader
// record's exclusion bytes); a run on a file keeps its local record untouched.
TEST(Exclusion, ReaderRecordOfALiveRun) {
  ExclusionTape tape;
  Harness h;
  Services svc(h);
  QvSTCReaderRecord attached{};
  std::memset(attached.exclusions, 0xAB, sizeof attached.exclusions);
  h.s->readerRecord = &attached;
  RunWithKey(0x400000, tape, h);
  h.s->readerRecord = &h.s->localReader;
  EXPECT_EQ(std::memcmp(attached.exclusions, h.s->excludedChannels, QvSOD_CHANNELS), 0);
  EXPECT_EQ(attached.exclusions[1], 0);
  EXPECT_EQ(attached.exclusions[6], 1);
  EXPECT_EQ(attached.exclusions[255], 0xAB);  // beyond the channels: not written

  ExclusionTape fileTape;
  Harness file;
  Services fileSvc(file);
  RunWithKey(0x400000, fileTape, file);
  for (uint32_t c = 0; c < 256; ++c) EXPECT_EQ(file.s->localReader.exclusions[c], 0) << c;
}

TEST(Exclusion, BeforeThePermissionTableNothingIsExcluded) {
  ExclusionTape tape(false);
  Harness h;
  Services svc(h);
  const Outcome o = RunWithKey(0x400000, tape, h, true);
  EXPECT_EQ(o.result, 1);
  for (uint32_t c = 1; c <= 6; ++c) EXPECT_EQ(h.s->excludedChannels[c], 0) << c;
  EXPECT_EQ(o.after.size(), 6u);
}

TEST(Exclusion, ASessionResetDecodesEveryChannelAgain) {
  ExclusionTape tape;
  Harness h;
  Services svc(h);
  RunWithKey(0xFFFFF, tape, h);
  ASSERT_EQ(h.s->excludedChannels[1], 1);
  h.answer = nullptr;
  QvSessionReset(h.s, true);
  for (uint32_t c = 0; c < QvSOD_CHANNELS; ++c) ASSERT_EQ(h.s->excludedChannels[c], 0) << c;
}

TEST(Exclusion, NoSessionOnTheThread) { EXPECT_EQ(sYarmicExcludeOpraExch(1), QvAPIERR_NOT_CALLBACK_THREAD); }

}  // namespace
