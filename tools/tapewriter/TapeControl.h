// Control layer of the test-tape writer: the code-table mirror of every channel context and the
// items of the control channel (synchronisation, string definitions, control items, category
// definitions) and the set-up frames of message channels, written through real code tables.
//
// Every value a control or message frame carries is written with the adaptive code table the
// decoder reads it with (the decoder library's encoding tables, QvCodeEncoder.h, keep the table
// models and move them with the reading side's own steps). A TapeCoder mirrors, for the whole tape, which tables each channel context
// holds: a synchronisation loads the control context's tables and drops every other channel; a
// set-up frame loads a channel's tables (the defaults or its own) and its extension tables.
//
// Value sums: each value written through a table is added to its channel's value sum (the
// payload's addToSum effects), except characters of names and texts; plain bits and the prefix
// codes of the synchronisation and set-up items are never added.
//
//   tapetest::TapeWriter w(out);
//   w.sync();                                         // 50 default tables
//   tapetest::ControlPayload c;
//   tapetest::stringItem(c, w.coder(), 2, 1, "CHAN1");
//   tapetest::categoryItem(c, w.coder(), {5, "Quote", {{"Bid", "best bid", 0}}});
//   w.control(c);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TapeFrames.h"
#include "decoder/core/tape/QvCodeEncoder.h"

namespace tapetest {

constexpr unsigned kCodeTables = 50;

// Table numbers in the order their definitions follow each other in a synchronisation or a
// set-up frame: t0-t7, t21-t25, t8-t20, t26-t39, t40-t49.
extern const uint8_t kDefinitionOrder[kCodeTables];

// The failure callback of the writer's tables: a value a table cannot hold (a table of width 0
// holds only its front value) is the writer's own error and throws std::logic_error.
void encodeFailure(QvCodeEncoder* table, uint32_t value);

// One value through one of the writer's tables (encodeFailure throws for a value it cannot hold).
inline EncodeCode encodeValue(QvCodeEncoder& table, BitWriter& bits, uint32_t v) { return EncodeSymbol(&table, &bits, v); }

// The index-width review of the feed's encoder: every 64 values, one bit wider when more than a
// quarter of them were escapes (up to the maximum width), else one bit narrower when 95% or more
// were hits an index one bit narrower also reaches.
uint32_t feedWidthReview(EncoderStats* stats, const CodeTable* table, uint32_t* newE);

// The tables of one channel context, as the decoder holds them.
class ChannelCoder {
 public:
  // Loads the 50 tables (index = table number) and the extension tables (in stream order).
  void load(const std::vector<TableDef>& byTable, const std::vector<TableDef>& extension = {});

  // One value through table t: written into the payload's bits, added to the value sum unless
  // `sum` is false. Returns the code the encoder chose.
  EncodeCode value(ChannelPayload& p, unsigned t, uint32_t v, bool sum = true);
  // A literal of table t (type A, B or the cheaper), even when the value is listed.
  void literal(ChannelPayload& p, unsigned t, uint32_t v, EncodeLiteralForm form, bool sum = true);
  // A text through table t, its characters then the terminating 0; none is added to the sum.
  // Texts of `limit` characters or more are written without a terminator (cut to `limit`).
  void text(ChannelPayload& p, unsigned t, const std::string& s, size_t limit = 1024);
  // Width change escapes of table t (the next value must follow at once).
  void widthChange(ChannelPayload& p, unsigned t, uint32_t newW);
  void widthAndOverflowChange(ChannelPayload& p, unsigned t, uint32_t newW, uint32_t newE);
  void redefine(ChannelPayload& p, unsigned t, const TableDef& def);

  QvCodeEncoder& table(unsigned t) { return t_.at(t); }
  // The feed's width review (feedWidthReview) on every table, up to index width maxWidth.
  void autoWidth(uint32_t maxWidth);
  // One value through table t (below 50) straight into bits (no sum).
  void encode(BitWriter& bits, unsigned t, uint32_t v) { encodeValue(t_[t], bits, v); }
  std::vector<QvCodeEncoder>& extension() { return ext_; }
  bool loaded() const { return loaded_; }

 private:
  std::vector<QvCodeEncoder> t_ = std::vector<QvCodeEncoder>(kCodeTables);
  std::vector<QvCodeEncoder> ext_;
  bool loaded_ = false;
};

// The writer's mirror of the decoder's channel contexts for a whole tape.
class TapeCoder {
 public:
  TapeCoder() = default;
  // What the tape header says that the control layer depends on.
  void setHeader(uint32_t formatVersion, uint32_t permissionSet, bool channel10Listed);

  // The tape's default tables (index = table number) once a synchronisation was written.
  bool synced() const { return synced_; }
  const std::vector<TableDef>& defaults() const { return defaults_; }
  ChannelCoder& control() { return control_; }
  // A message channel's tables; null until its set-up frame (or, on tapes before format 0x20000,
  // its first frame) since the last synchronisation.
  ChannelCoder* channel(uint32_t ch) {
    if (ch >= kChannels) return nullptr;
    if (ch == 0) return synced_ ? &control_ : nullptr;
    return channels_[ch] ? &*channels_[ch] : nullptr;
  }
  // Sets a channel up from the defaults (the first frame of a channel on older tapes).
  ChannelCoder& setUpFromDefaults(uint32_t ch);

  uint32_t formatVersion() const { return formatVersion_; }
  uint32_t permissionSet() const { return permissionSet_; }
  bool channel10Listed() const { return channel10Listed_; }

  // State the control items keep.
  uint32_t lastStringId = 0;
  bool spinStartReported = false;
  bool spinEndReported = false;

  // Called by the items.
  void onSync(const std::vector<TableDef>& byTable);
  ChannelCoder& onSetUp(uint32_t ch, const std::vector<TableDef>& byTable, const std::vector<TableDef>& extension);

 private:
  uint32_t formatVersion_ = 0x20001;
  uint32_t permissionSet_ = 0;
  bool channel10Listed_ = false;
  bool synced_ = false;
  std::vector<TableDef> defaults_;
  ChannelCoder control_;
  std::vector<std::optional<ChannelCoder>> channels_ = std::vector<std::optional<ChannelCoder>>(kChannels);
};

// The synchronisation item (kind 3), written as ControlPayload::sync does, and the mirror moved
// to its tables (SyncSpec::tables by table number).
void syncItem(ControlPayload& p, TapeCoder& c, const SyncSpec& spec = {});

// A string definition (kind 2): the table with t47, a plain bit, the id with t48 unless it is the
// previous id + 1 (the bit is then 1), the text with t49. The decoder reports "Running,0,0"
// (passing) after it. `next`: write the id as "previous + 1" (it must be).
void stringItem(ControlPayload& p, TapeCoder& c, uint32_t table, uint32_t id, const std::string& text,
                bool next = false);

// A control item (kind 0): type, a value that is not used, the count (all t47), then the values
// with t48. `count` overrides the number of values written in the count field (the values
// written stay `values`). The decoder's status reports of types 1 and 2 are expected as the
// symbol-spin reports of a tape without symbol tables.
void controlItem(ControlPayload& p, TapeCoder& c, uint32_t type, const std::vector<uint32_t>& values,
                 uint32_t unused = 0, std::optional<uint32_t> count = {});

struct CategoryField {
  std::string name;
  std::string info;
  uint32_t decodeType = 4;
  uint32_t stringTable = 0;
};
struct CategoryDef {
  uint32_t id = 0;
  std::string name;
  std::vector<CategoryField> fields;
  uint32_t flag = 0;
  uint32_t lead = 0;                   // the first value (t46), not used by the decoder
  std::optional<uint32_t> fieldCount;  // written instead of fields.size()
};
// A category definition (kind 1). An id above 255 or a field count above 128 makes the decoder
// report "Error,7" and leave the rest of the frame (the writer stops writing the item there).
void categoryItem(ControlPayload& p, TapeCoder& c, const CategoryDef& def);

// An item of kind 0, 1 or 2 written before the tape's first synchronisation: only its kind goes
// out (the decoder has no tables to read more with and reports "Error,12").
void earlyItem(ControlPayload& p, uint32_t kind);

// A set-up frame for channel ch (SetUpSpec::tables by table number), with the mirror moved to the
// channel's tables.
ChannelPayload setUpPayload(TapeCoder& c, uint32_t ch, const SetUpSpec& spec = {});

// Definitions for all 50 tables: `def` for every table.
std::vector<TableDef> uniformTables(const TableDef& def);

}  // namespace tapetest
