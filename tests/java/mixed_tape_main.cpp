// qv_java_mixed_tape <path> [messages]: writes a tape of market messages for the Java end-to-end
// test and the Java benchmark: the symbols eABC and eDEF on listed exchange 1, a category "Misc"
// (Count, Note, Px) and channel messages (40 unless given) cycling exchange quotes, trades,
// market-maker quotes (maker "MMD") and category messages, in frames of ten, then the end of the
// day.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TapeControl.h"
#include "TapeMessages.h"
#include "TapeSymbols.h"
#include "TapeWriter.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: qv_java_mixed_tape <path> [messages]\n");
    return 2;
  }
  const uint32_t count = argc == 3 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 40u;
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  w.sync();
  tapetest::ControlPayload strings;
  tapetest::stringItem(strings, w.coder(), 1, 4, "MMD");
  w.control(strings);
  w.setUpChannel(1);
  tapetest::MessageWriter m(w.coder(), 1);
  auto frame = [&] { w.channelFrame(1, m.take()); };
  auto define = [&](uint32_t listed, uint32_t index, const std::string& name) {
    tapetest::MsgHeader h;
    h.kind = 3;
    h.listed = listed;
    h.symbol = index;
    m.header(h);
    tapetest::SymbolDefSpec d;
    d.name = name;
    tapetest::symbolDefinition(m, d);
  };
  define(1, 5, "eABC");
  define(1, 6, "eDEF");
  frame();
  tapetest::ControlPayload c;
  tapetest::CategoryDef d;
  d.id = 42;
  d.name = "Misc";
  d.fields = {{"Count", "", 4}, {"Note", "", 3}, {"Px", "", 0}};
  tapetest::categoryItem(c, w.coder(), d);
  w.control(c);
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t i = n % 40;
    tapetest::MsgHeader h;
    h.kind = i % 4 == 3 ? 2 : i % 2;
    if (n == 0) {
      h.listed = 1;
      h.session = 51501u << 8;
    }
    h.symbol = 5 + i % 2;
    h.reporting = 1 + i % 3;
    h.timeValue = n == 0 ? 34200 + 2 : 2 + i % 3;
    h.marketMaker = (i % 8 == 4) ? 4 : 0;
    m.header(h);
    if (h.kind == 1) {
      tapetest::TradeSpec t;
      t.type = 8;
      t.price = int32_t(10000 + 7 * i);
      t.size = 100 + i;
      m.trade(t);
    } else if (h.kind == 0) {
      tapetest::QuoteSpec q;
      q.bid = int32_t(9990 + i);
      q.ask = int32_t(10010 + i);
      q.bidSize = 10 + i;
      q.askSize = 20 + i;
      if (!*h.marketMaker) {
        q.extra = 3;
        q.bestBidExg = 1;
        q.bestAskExg = 2;
      }
      m.quote(q);
    } else {
      tapetest::CategoryMsg cm;
      cm.id = 42;
      cm.fieldCount = 3;
      tapetest::CategoryValue a, b, p;
      a.k = 0;
      a.decodeType = 4;
      a.value = i;
      b.k = 1;
      b.decodeType = 3;
      b.text = "n" + std::to_string(i);
      p.k = 2;
      p.decodeType = 0;
      p.value = 500 + i;
      p.priceType = 8;
      cm.fields = {a, b, p};
      m.category(cm);
    }
    if (i % 10 == 9) frame();
  }
  frame();
  w.endOfDay();
  w.close();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const std::vector<uint8_t>& bytes = out.bytes();
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
