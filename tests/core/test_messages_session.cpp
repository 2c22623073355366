// The synthetic trading session of the test-tape writer decodes to exactly the messages the
// writer recorded (kind, symbol, reporting exchange, market maker, time, prices, sizes and the
// activity category's value), with no error status, for several seeds and mixes.
#include <gtest/gtest.h>

#include "msg_harness.h"

namespace {

// One mix of the synthetic session: seed, numbers of symbols and exchanges, message count and
// messages per second.
struct Case {
  uint64_t seed;
  uint32_t symbols, exchanges;
  uint64_t messages;
  uint32_t perSecond;
};

TEST(SyntheticSession, DecodesToWhatTheWriterRecorded) {
  // Three mixes, from three symbols on one exchange to 400 symbols on twelve.
  const Case cases[] = {{1, 50, 4, 20000, 2000}, {7, 3, 1, 5000, 7}, {12345, 400, 12, 30000, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    tapetest::MemorySink out;
    tapetest::TapeWriter w(out);
    tapetest::SessionSpec spec;
    spec.seed = c.seed;
    spec.symbols = c.symbols;
    spec.exchanges = c.exchanges;
    spec.messages = c.messages;
    spec.messagesPerSecond = c.perSecond;
    // The writer returns, for each message it wrote, what decoding must give back.
    const tapetest::SessionResult want = tapetest::writeSyntheticSession(w, spec);
    w.close();
    msgtest::Harness h;
    h.FeedFile(out.bytes());
    EXPECT_EQ(h.Errors(), std::vector<std::string>{});
    const std::vector<msgtest::Seen> got = h.Messages();
    ASSERT_EQ(got.size(), want.recorded.size());
    size_t mismatches = 0;
    // The loop stops after five differing messages so that one bad decode does not flood the
    // output.
    for (size_t i = 0; i < got.size() && mismatches < 5; ++i) {
      const tapetest::RecordedMessage& r = want.recorded[i];
      const msgtest::Seen& x = got[i];
      const YarmicHeader& hd = x.msg.coreHeader;
      // The writer records whole seconds, so the millisecond of day must be exactly that second
      // times 1000.
      bool same = x.type == r.type && x.symbol == r.symbol && hd.ReportingExg == r.reporting &&
                  hd.qvExgTimestamp.MsOfDay == r.second * 1000u;
      switch (r.type) {
        case QvMSG_TRADE:
          same = same && x.msg.coreData.Trade.Price == r.price && x.msg.coreData.Trade.Size == r.size &&
                 x.msg.coreData.Trade.PriceType == 8;
          break;
        case QvMSG_EXGQUOTE:
        case QvMSG_MMQUOTE: {
          const YarmicQuote& q =
              r.type == QvMSG_EXGQUOTE ? x.msg.coreData.ExgQuote.coreQuote : x.msg.coreData.MMQuote.coreQuote;
          same = same && q.BidPrice == r.bid && q.AskPrice == r.ask && q.BidSize == int32_t(r.bidSize) &&
                 q.AskSize == int32_t(r.askSize) && q.PriceType == 8;
          // A market-maker quote's name must be "MM" followed by the recorded number.
          if (r.type == QvMSG_MMQUOTE) same = same && x.marketMaker == "MM" + std::to_string(r.marketMaker);
          break;
        }
        case QvMSG_CATEGORY:
          // Only category 42 is checked: it must have two fields, the first set and holding the
          // recorded count as a 32-bit value.
          if (r.category == 42)
            same =
                same && x.fields.size() == 2 && x.fields[0].raw.Set && x.fields[0].raw.data.i32Bit == int32_t(r.count);
          break;
        default:  // symbol changes: kind, new name and time above
          break;
      }
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "message " << i << " (" << r.type << " " << r.symbol << ") differs";
      }
    }
  }
}

}  // namespace
