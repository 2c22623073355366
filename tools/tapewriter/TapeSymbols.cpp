// Symbol definitions and symbol changes for the test-tape writer.
#include "TapeSymbols.h"

namespace tapetest {

namespace {

constexpr uint32_t kNameLimit = 256;

// Names are capped at kNameLimit characters by the coder's text call.
void name(MessageWriter& m, const std::string& text) { m.coder().text(m.payload(), 22, text, kNameLimit); }

void code(MessageWriter& m, const OptionCodeSpec& c, uint32_t formatVersion) {
  // Month letters map from 'A' to 1 through 'X' to 24, puts being 13 and above.
  m.value(23, uint32_t(uint8_t(c.month)) - '@');
  // Formats above 0x10014 carry expiration and strike; older ones carry only the strike letter
  // code.
  if (formatVersion > 0x10014) {
    m.value(23, c.expiration);
    m.value(23, uint32_t(c.strike));
  } else {
    m.value(23, uint32_t(uint8_t(c.strikeLetter)) - '@');
  }
}

}  // namespace

void symbolDefinition(MessageWriter& m, const SymbolDefSpec& d) {
  uint32_t f = 0;
  if (d.name) f |= 1;
  if (d.option) f |= 2;
  if (d.change) f |= 4;
  if (d.lastTrade) f |= 8;
  m.value(21, f);
  if (d.name) name(m, *d.name);
  if (d.name && !d.change && d.formatVersion >= 0x10006) {
    // An explicit count replaces values.size(), so the written count can differ from the values
    // that follow.
    const uint32_t count = d.count.value_or(uint32_t(d.values.size()));
    if (d.option) {
      m.value(24, d.hintHalf);
      m.value(25, count);
      for (uint32_t v : d.values) m.value(25, v);
    } else {
      m.value(25, count);
      for (uint32_t v : d.values) m.value(25, v);
      m.value(25, uint32_t(d.books.size()));
      for (const auto& [exchange, size] : d.books) {
        m.value(25, exchange);
        m.value(24, size);
      }
    }
  }
  if (d.lastTrade) m.value(25, d.lastTrade);
  if (d.option) code(m, d.code, d.formatVersion);
  if (d.change) {
    const SymbolChangeSpec& c = *d.change;
    // The change word goes into plain bits, outside the summed code tables.
    m.payload().bits.gamma(c.word, 4);
    m.value(2, c.oldListed);
    m.value(4, c.oldSymbol);
    m.value(5, c.oldOption);
    name(m, c.oldName);
    if (d.option) code(m, c.oldCode, d.formatVersion);
  }
}

void optionContractDefinition(MessageWriter& m, uint32_t listed, uint32_t symbol, uint32_t option,
                              const std::string& root, const OptionCodeSpec& code) {
  MsgHeader h;
  h.kind = 3;
  h.listed = listed;
  h.symbol = symbol;
  h.option = option;
  m.header(h);
  // With the default format 0x20001, a name and no change, the flags are 3 and the option lists go
  // out empty: hint 0, count 0.
  SymbolDefSpec d;
  d.name = root;
  d.option = true;
  d.code = code;
  symbolDefinition(m, d);
}

}  // namespace tapetest
