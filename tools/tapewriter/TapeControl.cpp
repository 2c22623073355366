/*
 * Builds the control and set-up items of a test tape and keeps the encoder state a decoder would
 * have after reading them. ChannelCoder holds one encoder per code table, plus extension tables,
 * writes values into a ChannelPayload's bits and can add them to the payload's sum. TapeCoder
 * holds the control channel's coder, the tables of the last synchronisation and a coder per set-up
 * channel. The item functions write an item's bits through these coders and record on the payload
 * the status events or failure point the decoder is expected to report. String, control and
 * category items and set-ups each require a synchronisation first.
 */
#include "TapeControl.h"

#include <stdexcept>
#include <string>

namespace tapetest {

// Each index 0 to 49 appears once. syncItem and setUpPayload put the definition of table
// kDefinitionOrder[i] at stream position i, while the coders are always loaded in table-index
// order.
const uint8_t kDefinitionOrder[kCodeTables] = {0,  1,  2,  3,  4,  5,  6,  7,  21, 22, 23, 24, 25, 8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 26, 27, 28, 29, 30, 31, 32, 33,
                                               34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};

namespace {

void fail(const char* why) { throw std::invalid_argument(why); }

CodeTableDef toCodeDef(const TableDef& d) {
  CodeTableDef c;
  c.P = d.P;
  c.W = d.W;
  c.capacity = d.capacity;
  c.E = d.E;
  c.k = d.k;
  c.extra = d.extra;
  return c;
}

// Every encoder gets encodeFailure as its failure hook, so a value it cannot encode throws.
void loadTable(QvCodeEncoder& table, const TableDef& def) {
  if (!LoadEncodingTable(&table, toCodeDef(def))) fail("a table definition the tables do not accept");
  table.failure = encodeFailure;
}

void failed(bool ok, const char* why) {
  if (!ok) fail(why);
}

// Status events from these items are tagged with the channel-frame cause.
void expectStatus(ChannelPayload& p, int32_t status, uint32_t data, uint32_t data2) {
  p.expect(statusEvent(status, data, data2, Cause::ChannelFrame));
}

}  // namespace

std::vector<TableDef> uniformTables(const TableDef& def) { return std::vector<TableDef>(kCodeTables, def); }

// ---------------------------------------------------------------------------------------------
// ChannelCoder

void encodeFailure(QvCodeEncoder*, uint32_t value) {
  // Reached through the failure hook that loadTable installs on every table.
  throw std::logic_error("encode: a table of width 0 holds only its front value, not " + std::to_string(value));
}

// Width review installed by autoWidth. It widens by one when overflow hits plus literals exceed a
// quarter of the values and the width is below maxWidth. Otherwise it narrows by one when narrow
// hits reach 95% of the values and the width is above 1. For 100 values, 30 hits plus literals
// widen (120 > 100), and 95 narrow hits narrow (1,900 >= 1,900). newE is never set.
uint32_t feedWidthReview(EncoderStats* s, const CodeTable* t, uint32_t* newE) {
  (void)newE;
  if ((s->overflowHits + s->literals) * 4 > s->values && t->W < s->maxWidth) return t->W + 1u;
  if (t->W > 1 && s->narrowHits * 20 >= s->values * 19) return t->W - 1u;
  return t->W;
}

// Needs exactly kCodeTables definitions and replaces the extension list wholesale. loaded_ is set
// only after every table has loaded, so a throwing definition leaves it as it was.
void ChannelCoder::load(const std::vector<TableDef>& byTable, const std::vector<TableDef>& extension) {
  if (byTable.size() != kCodeTables) fail("ChannelCoder: 50 table definitions needed");
  for (unsigned t = 0; t < kCodeTables; ++t) loadTable(t_[t], byTable[t]);
  ext_.clear();
  ext_.resize(extension.size());
  for (size_t i = 0; i < extension.size(); ++i) loadTable(ext_[i], extension[i]);
  loaded_ = true;
}

void ChannelCoder::autoWidth(uint32_t maxWidth) {
  for (QvCodeEncoder& t : t_) SetEncoderReview(&t, maxWidth, feedWidthReview);
}

// t_.at throws for a table index out of range. When asked, the sum gets the plain value, whatever
// code the encoder chose.
EncodeCode ChannelCoder::value(ChannelPayload& p, unsigned t, uint32_t v, bool sum) {
  const EncodeCode code = encodeValue(t_.at(t), p.bits, v);
  if (sum) p.addToSum(v);
  return code;
}

void ChannelCoder::literal(ChannelPayload& p, unsigned t, uint32_t v, EncodeLiteralForm form, bool sum) {
  failed(EncodeLiteral(&t_.at(t), &p.bits, v, form) != EncodeCode::Failed,
         "literal: no escape in a table of width 0, no type B literal in a sign-bit mode");
  if (sum) p.addToSum(v);
}

// Writes at most limit characters as byte values, never summed, and then a 0 terminator only when
// the string is shorter than limit. With limit 256, a 256-character name goes out without a
// terminator.
void ChannelCoder::text(ChannelPayload& p, unsigned t, const std::string& s, size_t limit) {
  const size_t n = s.size() < limit ? s.size() : limit;
  for (size_t i = 0; i < n; ++i) value(p, t, uint8_t(s[i]), false);
  if (n < limit) value(p, t, 0, false);
}

void ChannelCoder::widthChange(ChannelPayload& p, unsigned t, uint32_t newW) {
  failed(EncodeWidthChange(&t_.at(t), &p.bits, newW), "widthChange: widths 1 to 16, R + E at most 65,535");
}

void ChannelCoder::widthAndOverflowChange(ChannelPayload& p, unsigned t, uint32_t newW, uint32_t newE) {
  failed(EncodeWidthAndOverflowChange(&t_.at(t), &p.bits, newW, newE),
         "widthAndOverflowChange: widths 1 to 16, R + E at most 65,535");
}

void ChannelCoder::redefine(ChannelPayload& p, unsigned t, const TableDef& def) {
  failed(EncodeRedefinition(&t_.at(t), &p.bits, toCodeDef(def)), "redefine: a definition the tables do not accept");
}

// ---------------------------------------------------------------------------------------------
// TapeCoder

void TapeCoder::setHeader(uint32_t formatVersion, uint32_t permissionSet, bool channel10Listed) {
  formatVersion_ = formatVersion;
  permissionSet_ = permissionSet;
  channel10Listed_ = channel10Listed;
}

// Uses the tables of the last synchronisation and no extension tables.
ChannelCoder& TapeCoder::setUpFromDefaults(uint32_t ch) {
  if (!synced_) fail("setUpFromDefaults: no synchronisation yet");
  return onSetUp(ch, defaults_, {});
}

// Reloads the control coder, keeps its tables as defaults, discards every channel's coder and
// restarts string ids, so channels must be set up again afterwards.
void TapeCoder::onSync(const std::vector<TableDef>& byTable) {
  control_.load(byTable);
  defaults_ = byTable;
  for (auto& c : channels_) c.reset();
  synced_ = true;
  lastStringId = 0;
}

ChannelCoder& TapeCoder::onSetUp(uint32_t ch, const std::vector<TableDef>& byTable,
                                 const std::vector<TableDef>& extension) {
  // emplace replaces any earlier coder for the channel.
  if (ch == 0 || ch >= kChannels) fail("set-up: channels 1 to 254");
  channels_[ch].emplace();
  channels_[ch]->load(byTable, extension);
  return *channels_[ch];
}

// ---------------------------------------------------------------------------------------------
// Items

void syncItem(ControlPayload& p, TapeCoder& c, const SyncSpec& spec) {
  // The stream gets the definitions in kDefinitionOrder, while onSync gets them in table order,
  // the order the coders index.
  SyncSpec stream = spec;
  if (spec.tables.size() != kCodeTables) fail("sync: 50 table definitions needed");
  for (unsigned i = 0; i < kCodeTables; ++i) stream.tables[i] = spec.tables[kDefinitionOrder[i]];
  p.sync(stream);
  c.onSync(spec.tables);
}

void stringItem(ControlPayload& p, TapeCoder& c, uint32_t table, uint32_t id, const std::string& text, bool next) {
  if (!c.synced()) fail("stringItem: no synchronisation yet (use earlyItem)");
  // With next the id is left out of the stream, so it is only allowed for the id the decoder
  // infers from the previous one.
  if (next && id != c.lastStringId + 1) fail("stringItem: 'next' needs the previous id + 1");
  ChannelCoder& k = c.control();
  // The item kind goes first as G(0): 2 here, 0 for controlItem, 1 for categoryItem.
  p.bits.gamma(2, 0);
  k.value(p, 47, table);
  p.bits.bit(next);
  if (!next) k.value(p, 48, id);
  k.text(p, 49, text);
  c.lastStringId = id;
  // Passing: Status and StatusData of a running tape.
  expectStatus(p, kRunning, 0, 0);
}

void controlItem(ControlPayload& p, TapeCoder& c, uint32_t type, const std::vector<uint32_t>& values, uint32_t unused,
                 std::optional<uint32_t> count) {
  if (!c.synced()) fail("controlItem: no synchronisation yet (use earlyItem)");
  ChannelCoder& k = c.control();
  p.bits.gamma(0, 0);
  k.value(p, 47, type);
  k.value(p, 47, unused);
  // count lets the stream claim a number different from the values actually written.
  k.value(p, 47, count ? *count : uint32_t(values.size()));
  for (uint32_t v : values) k.value(p, 48, v);
  // The first values as the decoder takes them (values not given are 0).
  auto at = [&](size_t i) -> uint32_t { return i < values.size() ? values[i] : 0; };
  // Type 1 with second value 0 expects a kSymbolSpin status with data 0. It does so every time
  // when the first value is 0, but when the first value is nonzero only if none was reported
  // before.
  if (type == 1) {
    const bool options = at(0) != 0;
    if (at(1) == 0 && (!options || !c.spinStartReported)) {
      c.spinStartReported = true;
      expectStatus(p, kSymbolSpin, 0, 0);
    }
  } else if (type == 2) {
    // Without symbol tables no exchange has a root count, so only the flag asks for options.
    const bool options = values.size() >= 1 && at(0) != 0;
    // Once spinEndReported is set, no further data-1 report is expected. Without the options flag
    // a report also needs a nonzero permission set and channel 10 unlisted.
    bool report = !c.spinEndReported;
    if (report && !options) report = c.permissionSet() != 0 && !c.channel10Listed();
    if (report) {
      c.spinEndReported = true;
      expectStatus(p, kSymbolSpin, 1, 0);
    }
  }
}

void categoryItem(ControlPayload& p, TapeCoder& c, const CategoryDef& def) {
  if (!c.synced()) fail("categoryItem: no synchronisation yet (use earlyItem)");
  ChannelCoder& k = c.control();
  p.bits.gamma(1, 0);
  k.value(p, 46, def.lead);
  k.value(p, 40, def.id);
  // An id above 255 ends the item after the id: the payload is marked with failAt(7) and nothing
  // more is written.
  if (def.id > 255) {
    p.failAt(7);
    return;
  }
  k.text(p, 49, def.name, 256);
  k.value(p, 46, def.flag);
  // The fields written are always those in fields, whatever fieldCount claims.
  const uint32_t n = def.fieldCount ? *def.fieldCount : uint32_t(def.fields.size());
  k.value(p, 47, n);
  // Only the low 16 bits of the count are checked, so a claimed 65,541 passes (low bits 5) while
  // 129 stops the item.
  if ((n & 0xFFFF) > 128) {
    p.failAt(7);
    return;
  }
  for (const CategoryField& f : def.fields) {
    k.text(p, 49, f.name, 256);
    k.text(p, 49, f.info, 256);
    k.value(p, 46, f.decodeType);
    k.value(p, 47, f.stringTable);
  }
}

// Writes only the kind prefix and marks failAt(12), without checking for a synchronisation.
void earlyItem(ControlPayload& p, uint32_t kind) {
  if (kind > 2) fail("earlyItem: kinds 0 to 2");
  p.bits.gamma(kind, 0);
  p.failAt(12);
}

ChannelPayload setUpPayload(TapeCoder& c, uint32_t ch, const SetUpSpec& spec) {
  if (!c.synced()) fail("setUpPayload: no synchronisation yet");
  SetUpSpec stream = spec;
  // With T 0 the stream carries no tables and the channel takes the defaults. Otherwise exactly 50
  // definitions are needed, reordered for the stream as in syncItem.
  if (spec.T != 0) {
    if (spec.tables.size() != kCodeTables) fail("set-up: 50 table definitions exactly when T != 0");
    for (unsigned i = 0; i < kCodeTables; ++i) stream.tables[i] = spec.tables[kDefinitionOrder[i]];
  }
  ChannelPayload p = setUpPayload(stream);
  // The channel's coder is loaded in table order, with spec's extension tables whether or not T is
  // 0.
  c.onSetUp(ch, spec.T != 0 ? spec.tables : c.defaults(), spec.extension);
  return p;
}

}  // namespace tapetest
