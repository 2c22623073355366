// Write side of the adaptive code tables: an encoding table picks a code for each value from its
// copy of the table model and moves that copy with the same steps DecodeSymbol takes
// (QvCodeTableModel.h), so that after every value it holds the table a reader holds.
//
// The decoder carries this side and never calls it; the test-tape writer and the tests write
// their code tables through it.
//
//   QvCodeEncoder enc;
//   QvBitWriter bits;
//   SetUpEncodingTable(&enc, &bits);   // the definition goes out first: width 1, up to 8
//   EncodeSymbol(&enc, &bits, 42);     // each value with the cheapest code the table offers
//   EncodeString(&enc, &bits, "IBM");  // characters, then the terminating 0
//
// An encoding table reviews its index width at the end of each period of values: the table's own
// review (ReviewEncoderWidth) keeps an average cost per width in its EncoderStats, or a caller
// gives its own rule (SetEncoderReview). Every width change it makes goes out as the escape that
// DecodeSymbol reads.
//
// Portable code: fixed-width types only, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/core/tape/QvBitWriter.h"
#include "decoder/core/tape/QvCodeTable.h"

// Widths the table's own review keeps averages for: 1 to 9.
constexpr uint32_t kEncoderWidths = 9;
// An average of a width without data.
constexpr uint16_t kEncoderNoData = 65000;
// Review periods: 64 values at the start, lengthened by 64 up to 768.
constexpr uint16_t kEncoderPeriod = 64;
constexpr uint16_t kEncoderMaxPeriod = 768;

// Statistics of an encoding table (its CodeTable's last field points here). The counters come
// first: every value moves one or two of them.
struct EncoderStats {
  // Counters of the period, cleared by each review:
  uint32_t values;        // values written
  uint32_t hits;          // of which listed values reached through the index, repeats included
                          // (the rest of values; filled in at the review)
  uint32_t narrowHits;    // of which at ranks an index one bit narrower also has (front value
                          // and repeats included)
  uint32_t overflowHits;  // values reached through the escape and the overflow part
  uint32_t literals;      // literal values (type A or B)
  uint32_t literalBits;   // bits of the literals after their escape index
  uint32_t overflowBits;  // bits of the overflow accesses after their escape index
  // Per width 1 to 9 (index width - 1): the average cost of a value in hundredths of a bit
  // (kEncoderNoData without data), and the number of values behind it (halved when it reaches
  // 9,216, or 6,144 for width 1).
  uint16_t averageCost[kEncoderWidths];
  uint16_t weight[kEncoderWidths];
  uint16_t period;   // values per review period
  uint8_t maxWidth;  // widest index a review may choose; 0: no reviews
  uint8_t reserved;
};
static_assert(sizeof(EncoderStats) == 68, "EncoderStats is 68 bytes");

// Averages without data, weights 0, the first period's length, counters 0 (maxWidth stays).
void ResetEncoderStats(EncoderStats* stats);

// A review rule: given the counters of the period that ended (stats->hits filled in) and the
// table, the index width wanted next (table->W for none) and, in *newE (table->E on entry), the
// overflow size wanted with it. The rule may change stats (averages, period). A change of width
// goes out as escape E + 1, or as E + 2 when *newE differs from E.
typedef uint32_t (*EncoderReview)(EncoderStats* stats, const CodeTable* table, uint32_t* newE);

// The table's own review: the period's cost (hundredths of a bit per value: W index bits for
// every value, a repeat's one bit counted as W, plus the bits after each escape) is folded into
// the current width's average. When the period was cheaper than that average but still above
// 100 W + 75 (escapes still cost more than three quarters of a bit per value), the period is
// lengthened by 64 (up to 768) and W stays. Otherwise a width from 1 to the maximum is chosen from
// the averages; a width next to W that has none is estimated from the period (one wider: the
// overflow hits become index hits; one narrower: the hits it cannot reach become overflow
// accesses of about 2 W bits). A width whose average is lower than W's by more than 199 is taken;
// failing that, one wider that was never tried is taken while the period's escapes still cost more
// than three quarters of a bit per value (no single step may pay that much, several may). On a
// change the period starts again at 64, and the overflow part takes over the ranked slots a
// narrower index gives up (E + R - R'), giving them back to a wider one (never below 8): E + 2
// when that changes E, else E + 1.
uint32_t ReviewEncoderWidth(EncoderStats* stats, const CodeTable* table, uint32_t* newE);

// A table definition: P, W, capacity, E, then k when P >= 4 (the table uses 7 otherwise), then
// P - 4 further values (taken from `extra`, zeros when it is short).
struct CodeTableDef {
  uint32_t P = 3;
  uint32_t W = 1;
  uint32_t capacity = 264;
  uint32_t E = 8;
  uint32_t k = 7;
  std::vector<uint32_t> extra;
};
// Writes a definition (each value in EG6).
void WriteCodeTableDefinition(QvBitWriter* bits, const CodeTableDef& def);
// Whether the tables accept a definition: W <= 16, 1 <= k <= 31 when P >= 4, P <= 255, the
// capacity and R + E at most 65,535.
bool CodeTableDefAccepted(const CodeTableDef& def);
// The definition of an encoding table: starting width 1 <= startWidth <= maxWidth <= 9, E = 8,
// capacity 2^maxWidth + 8, and P = 3 (k 7), or P = 4 with k when k is given (1 to 31; 0: none).
// False for widths or k out of range.
bool EncodingTableDef(CodeTableDef* def, uint32_t maxWidth = 8, uint32_t startWidth = 1, uint32_t k = 0);

// Which code a value went out with.
enum class EncodeCode : uint8_t { Repeat, Index, Overflow, LiteralA, LiteralB, Failed };

struct QvCodeEncoder;
// Called by EncodeSymbol with a value it cannot write, before it returns Failed (a caller that
// treats that as its own error may stop there, so that the values that go out are not checked one
// by one).
typedef void (*EncoderFailure)(QvCodeEncoder* enc, uint32_t value);
// The literal forms EncodeLiteral may use.
enum class EncodeLiteralForm : uint8_t { Cheapest, A, B };

// One encoding table. The model is `table` (its list, fills, W, k and sign mode as DecodeSymbol
// keeps them; table.stats points at `stats`); the other fields serve the search and the review
// and are moved only by the functions below. Copies are deep. What a value's short path reads
// and writes (the table's first fields, the aids after it, the counters) lies in the object's
// first 92 bytes.
struct QvCodeEncoder {
  QvCodeEncoder();
  ~QvCodeEncoder();
  QvCodeEncoder(const QvCodeEncoder& other);
  QvCodeEncoder& operator=(const QvCodeEncoder& other);
  QvCodeEncoder(QvCodeEncoder&& other) noexcept;
  QvCodeEncoder& operator=(QvCodeEncoder&& other) noexcept;

  CodeTable table;
  uint32_t inlineLimit = 0;  // reviewAt, or 0 when general: one compare sends a value off the short path
  uint32_t ranks = 1;        // ranks searched: R (the front value alone at width 0)
  uint32_t lowRanks = 0;     // ranks below which a hit is one an index one bit narrower also has
  bool midValue = false;     // a prefix went out: the next index follows without a repeat bit
  bool afterResize = false;  // a width change went out: index 0 is not allowed next
  bool general = true;       // either of them, no model, width 0 or a list of fewer than 8 entries
  // tags[i]: a one-byte digest of list entry i for i >= 4 (sixteen compared at once), and 16
  // bytes past the list for reads of sixteen.
  std::vector<uint8_t> tags;
  EncoderStats stats;
  uint32_t reviewAt = ~0u;           // the period's length while reviews are on, else never
  EncoderReview review = nullptr;    // null: ReviewEncoderWidth
  EncoderFailure failure = nullptr;  // null: none
};

// The encoding table's set-up: EncodingTableDef(maxWidth, startWidth, k), its definition written,
// the model and the statistics reset, reviews on with the table's own rule up to maxWidth. False
// (nothing written) for widths or k out of range, or when the list cannot be allocated.
bool SetUpEncodingTable(QvCodeEncoder* enc, QvBitWriter* bits, uint32_t maxWidth = 8, uint32_t startWidth = 1,
                        uint32_t k = 0);
// Writes any accepted definition and resets the model and the statistics to it (the review
// settings stay). False, with nothing written, for a definition the tables do not accept.
bool DefineEncodingTable(QvCodeEncoder* enc, QvBitWriter* bits, const CodeTableDef& def);
// The same without writing: the definition went out elsewhere (a synchronisation or set-up frame).
bool LoadEncodingTable(QvCodeEncoder* enc, const CodeTableDef& def);
// Reviews every period of values up to maxWidth (1 to 16; 0: no reviews) with `rule` (null: the
// table's own, which chooses among widths up to 9). Counters of the period run on.
void SetEncoderReview(QvCodeEncoder* enc, uint32_t maxWidth, EncoderReview rule = nullptr);

// Writes a value with the cheapest code the model offers (an index, the repeat bit, an overflow
// access or a literal; an overflow access wins a tie with a literal) and moves the model as
// DecodeSymbol moves it. A review that is due goes first. Failed (nothing written, the failure
// callback called) when the table has no model, or has width 0 and the value is not its front
// value.
EncodeCode EncodeSymbol(QvCodeEncoder* enc, QvBitWriter* bits, uint32_t value);
// A text character by character (each as its unsigned byte value), the terminating 0 included.
// False when a character failed (a table of width 0).
bool EncodeString(QvCodeEncoder* enc, QvBitWriter* bits, const char* text);
// A value as a literal even when it is listed: type A, type B (Failed in a sign-bit mode) or the
// cheaper of them. Failed for a table without an escape (no model, width 0).
EncodeCode EncodeLiteral(QvCodeEncoder* enc, QvBitWriter* bits, uint32_t value,
                         EncodeLiteralForm form = EncodeLiteralForm::Cheapest);
// Prefixes for the next value, which must follow at once (the table's width must be 1 or more):
// a width change to newW (1 to 16), written as escape E + 1, or as E + 3 + variant for a variant
// of 1 or more; a width change with a new overflow size (escape E + 2); an inline redefinition
// (escape E + 3, then the definition). False, with nothing written, for a change the tables do not
// accept (R + E above 65,535) or a table of width 0.
bool EncodeWidthChange(QvCodeEncoder* enc, QvBitWriter* bits, uint32_t newW, uint32_t variant = 0);
bool EncodeWidthAndOverflowChange(QvCodeEncoder* enc, QvBitWriter* bits, uint32_t newW, uint32_t newE);
bool EncodeRedefinition(QvCodeEncoder* enc, QvBitWriter* bits, const CodeTableDef& def);
