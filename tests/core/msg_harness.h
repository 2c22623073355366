// Test helper for the message layer: tapes from the test-tape writer (synchronisation, set-up
// frames, message frames built with MessageWriter) run through the real frame stream into a
// decoder session of the test process, with the library's run error handler. Every callback is
// recorded: status texts, and messages with copies of what their pointers reach (symbol, market
// maker, category fields) and of the state of the message's record right after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TapeControl.h"
#include "TapeMessages.h"
#include "TapeSymbols.h"
#include "TapeWriter.h"
#include "decoder/core/messages/QvMMQuotes.h"
#include "decoder/core/messages/QvMessages.h"
#include "decoder/core/messages/QvQuotes.h"
#include "decoder/core/messages/QvTrades.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "session_harness.h"

namespace msgtest {

struct Field {
  std::string name, info, text;
  QvCategoryField raw;
};

struct Seen {
  uint32_t type = 0;   // MessageType
  std::string status;  // status messages: the status text cut to three fields
  YarmicMessage msg{};
  std::string symbol, marketMaker;
  uint16_t atom = 0;
  std::vector<Field> fields;
  std::string category;
  bool hasTrade = false;
  QvLastTradeState trade{};          // the record's last-trade state after the message
  std::vector<QvQuoteEntry> quotes;  // the record's exchange-quote entries (all)
  std::vector<uint8_t> quoteIndex;
  uint8_t bestBid = 0, bestAsk = 0;
  std::vector<QvMMEntry> book;  // the first market-maker book of the record
  Yarmic3Ext ext{};
};

class Harness final : public harness::SessionHarness {
 public:
  std::vector<Seen> seen;
  // Result the callback gives for the n-th callback (0-based), or -1 for none.
  std::function<int(const Seen&)> answer;

  explicit Harness(uint32_t flags = 0) : SessionHarness(flags, &Callback, &QvRunErrorHandler) {
    QvRegisterMessageLayer();
    QvInstallSymbolHooks();
    Current() = this;
  }
  ~Harness() { Current() = nullptr; }

  static Harness*& Current() {
    static Harness* h = nullptr;
    return h;
  }

  // The payload of a tape file in one run.
  void FeedFile(const std::vector<uint8_t>& file) { SessionHarness::FeedFile(file, SIZE_MAX); }

  // Messages only (no status, no clock).
  std::vector<Seen> Messages() const {
    std::vector<Seen> out;
    for (const Seen& x : seen)
      if (x.type != QvMSG_STATUS) out.push_back(x);
    return out;
  }
  // Status texts that are not the routine ones of a tape's start and end.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const Seen& x : seen)
      if (x.type == QvMSG_STATUS && x.status.rfind("Error", 0) == 0) out.push_back(x.status);
    return out;
  }

  // Clock callbacks are not recorded.
  void OnClock() override {}

 private:
  static int Callback(const YarmicSystem* sys, const YarmicMessage* m) {
    Harness* self = Current();
    if (!self || sys->ClockUpdateInterval != 0) return 0;
    Seen x;
    x.type = m->MessageType;
    x.msg = *m;
    if (m->MessageType == QvMSG_STATUS) {
      x.status = Short(sys->StatusDisplay ? sys->StatusDisplay : "");
    } else {
      if (m->coreHeader.pqvStringSymbol) {
        x.symbol = m->coreHeader.pqvStringSymbol->String;
        x.atom = m->coreHeader.pqvStringSymbol->Atom;
      }
      if (m->pYarmic3Ext) x.ext = *m->pYarmic3Ext;
      if (m->MessageType == QvMSG_MMQUOTE && m->coreData.MMQuote.pqvStringMarketMaker)
        x.marketMaker = m->coreData.MMQuote.pqvStringMarketMaker->String;
      if (m->MessageType == QvMSG_CATEGORY) {
        const YarmicCategory& c = m->coreData.Category;
        x.category = c.pqvStringCategory ? c.pqvStringCategory->String : "";
        for (uint32_t k = 0; k < c.NFields; ++k) {
          Field f;
          f.raw = c.pqvFields[k];
          f.name = c.pqvFields[k].FieldName ? c.pqvFields[k].FieldName : "(null)";
          f.info = c.pqvFields[k].FieldInfo ? c.pqvFields[k].FieldInfo : "(null)";
          if (f.raw.FieldType == QvCFT_STRINGZ) f.text = f.raw.data.StringZ ? f.raw.data.StringZ : "(null)";
          if (f.raw.FieldType == QvCFT_QvSTRING && f.raw.Set && f.raw.data.pqvString)
            f.text = f.raw.data.pqvString->String;
          x.fields.push_back(f);
        }
      }
      if (const QvSessionBlock* b = static_cast<const QvSessionBlock*>(self->s->currentSymbol)) {
        if (b->lastTrade) {
          x.hasTrade = true;
          x.trade = *b->lastTrade;
        }
        if (QvExgQuoteState* q = b->quotes) {
          x.bestBid = q->bestBidExg;
          x.bestAsk = q->bestAskExg;
          for (uint32_t i = 0; i < q->count; ++i) {
            x.quotes.push_back(QvQuoteEntries(q)[i]);
            x.quoteIndex.push_back(QvQuoteIndex(q)[i]);
          }
        }
        if (b->books)
          for (uint32_t i = 0; i < b->books->count; ++i) x.book.push_back(b->books->entries[i]);
      }
    }
    self->seen.push_back(x);
    return self->answer ? self->answer(x) : 0;
  }
};

// A tape under construction: header, synchronisation with the 50 default tables, channel 1 set
// up, and a message writer for it.
struct Tape {
  tapetest::MemorySink out;
  tapetest::TapeWriter w;
  tapetest::MessageWriter m;

  struct Str {
    uint32_t table, id;
    std::string text;
  };
  // Defined strings (one control frame) go between the synchronisation and the set-up frame.
  explicit Tape(const tapetest::HeaderSpec& h = {}, const tapetest::SetUpSpec& setup = {},
                const tapetest::SyncSpec& sync = {}, const std::vector<Str>& strings = {})
      : w(out, h), m(Start(w, setup, sync, strings), 1) {}

  static tapetest::TapeCoder& Start(tapetest::TapeWriter& w, const tapetest::SetUpSpec& setup,
                                    const tapetest::SyncSpec& sync, const std::vector<Str>& strings) {
    w.sync(sync);
    if (!strings.empty()) {
      tapetest::ControlPayload c;
      for (const Str& x : strings) tapetest::stringItem(c, w.coder(), x.table, x.id, x.text);
      w.control(c);
    }
    w.setUpChannel(1, setup);
    return w.coder();
  }

  // Writes the message payload so far as one frame of channel 1.
  void Frame() { w.channelFrame(1, m.take()); }
  // A symbol definition on channel 1 (listed exchange, index, name).
  void Define(uint32_t listed, uint32_t index, const std::string& name) {
    tapetest::MsgHeader h;
    h.kind = 3;
    h.listed = listed;
    h.symbol = index;
    m.header(h);
    tapetest::SymbolDefSpec d;
    d.name = name;
    tapetest::symbolDefinition(m, d);
  }
  std::vector<uint8_t> Close() {
    w.endOfDay();
    w.close();
    return out.bytes();
  }
};

}  // namespace msgtest
