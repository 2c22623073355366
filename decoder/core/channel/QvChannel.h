// Channel contexts: the decoding state of one channel (0 to 254). Channel 0 is the control
// channel; channels 1 to 254 carry messages. A context is made on its channel's first frame (the
// control context by a synchronisation frame) and holds the channel's own message record, its 50
// code tables, its value sum, the sticky message-header state and, on channels that ask for it,
// an extension with the time and condition tables.
//
// The frame stream hands every channel frame to QvChannelFrame and asks QvChannelValueSum for the
// sum its check bits are compared with. Errors found inside a frame are raised as decoder errors
// (reported through the run's handler frames); when the run resumes, the rest of that frame is
// skipped and the result names the error, so that the frame stream leaves the channel out until
// the next synchronisation frame.
//
// Everything a context owns is allocated from the run's heap (operator new), so it is part of a
// saved state and goes away with the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/core/tape/QvCodeTable.h"
#include "decoder/core/channel/QvSession.h"
#include "YarmicAPI.h"
#include "decoder/platform/QvErrorCodes.h"

constexpr uint32_t QV_CODE_TABLES = 50;
constexpr uint32_t QV_TIME_SLOTS = 4;
constexpr uint32_t QV_EXTENSION_TABLES = 10;

// Per-channel extension (set-up frames with an extension kind or a condition table).
struct ChannelExtension {
  uint32_t kind;           // 0 nothing, 1 milliseconds, 2 microseconds, 3 and 4 with offsets
  uint32_t conditionFlag;  // trades carry condition bytes
  // Per-slot time state of the message decoder: last second and the running sub-second value for
  // each second of a minute; per reporting exchange the offset state.
  struct Slot {
    uint32_t lastSecond;
    uint32_t sub[60];
  } slots[QV_TIME_SLOTS];
  uint8_t secondOffsetPresent[256];
  uint16_t firstOffsetBase[256];
  uint16_t secondOffsetBase[256];
  CodeTable* condition;                  // when conditionFlag is set
  CodeTable* time[QV_EXTENSION_TABLES];  // 4, 4, 7 or 10 of them for kinds 1 to 4
  uint32_t timeTables;                   // how many of time[] are in use
};

// The decoding state of one channel.
struct ChannelContext {
  QvSOD* session;
  QvNew* heap;
  YarmicMessage message;  // the channel's own message record
  uint8_t bestQuoteOnly;  // best-quote-only mode
  uint8_t depthOfBook;    // the channel's defined name marks a depth-of-book channel
  uint8_t unchecked;      // the last frame was skipped: its check bits are not compared
  uint8_t reserved0;
  uint32_t valueSum;       // value check sum of the values read (wrapping)
  const uint8_t* payload;  // the payload being decoded
  uint32_t bitPosition;    // position in the payload
  uint32_t bitCount;       // significant bits of the payload
  // Sticky message-header state.
  uint32_t symbolIndex;
  uint32_t optionIndex;
  uint16_t listedExchange;
  uint16_t reportingExchange;
  uint16_t marketMakerIndex;
  uint16_t headerFlags;
  const QvString* marketMaker;
  uint32_t runningTime;
  uint32_t sessionValue;
  uint32_t exchangeSequence;
  CodeTable* tables[QV_CODE_TABLES];  // t0 .. t49
  ChannelExtension* extension;
  uint32_t definedStringCounter;  // last string id of a string definition (control channel)
  uint32_t channelId;
  Yarmic3Ext* ext3;         // the message's microsecond record (extension kind >= 2)
  uint8_t quoteSlots[256];  // exchange-quote slot per reporting exchange
  uint16_t quoteSlotCount;
  // Bytes of the payload's buffer that code reads may load (at least the payload's own bytes):
  // reads near the payload's end take the code tables' fast path when the block goes on.
  uint32_t readableBytes;
};

// Decoder of a message channel's frame (the message layer). Reads from ctx->payload at
// ctx->bitPosition up to ctx->bitCount, delivering messages as it goes; returns 0, or the code of
// the decoder error that ended the frame early (already raised and resumed). Null: frames of
// message channels are taken as they come, nothing read.
using QvMessageDecoderFn = uint32_t (*)(ChannelContext* ctx);
// State changes of a synchronisation frame that belong to the symbol tables: marks every symbol
// record for re-binding, and clears per-symbol states (flags 2 exchange quotes, 4 market-maker
// books, 8 last trades).
using QvMarkSymbolsFn = void (*)(QvSOD* s);
using QvResetSymbolStatesFn = void (*)(QvSOD* s, uint32_t flags);
// Symbol spins asked for by control items (exchange, options) through the run's callback.
using QvSpinExchangeFn = void (*)(QvSOD* s, uint32_t exchange, bool options);
// Symbol counts announced by control items: the capacity hint of a listed exchange's symbols
// (options: roots) and the count recorded at its last spin. Null accessors mean the symbol tables
// are not there: nothing is recorded and no spin is made.
using QvExchangeCountsFn = uint32_t* (*)(QvSOD* s, uint32_t exchange, bool options, bool recordedAtSpin);

struct QvChannelHooks {
  QvMessageDecoderFn decodeMessages;
  QvMarkSymbolsFn markSymbols;
  QvResetSymbolStatesFn resetSymbolStates;
  QvSpinExchangeFn spinExchange;
  QvExchangeCountsFn exchangeCounts;
};
// The message and symbol layers register themselves here (process-wide, set once).
void QvSetChannelHooks(const QvChannelHooks& hooks);
const QvChannelHooks& QvGetChannelHooks();

// ---------------------------------------------------------------------------------------------
// Frame-stream entry points (the session host's OnChannelFrame and ValueSum).

// Decodes one channel frame: channel 0 as a control frame, a channel with a context through the
// message decoder, a channel without one through its set-up. Returns 0, or the error code that
// ended the frame early, OR'd with QV_FRAME_SYNC when the frame held a synchronisation.
// `readable`: bytes from payload on that may be loaded (the rest of the run the frame sits in);
// below n (the default 0), the payload's own n bytes.
uint32_t QvChannelFrame(QvSOD* s, uint32_t channel, const uint8_t* payload, uint32_t n, uint32_t bitCount,
                        uint32_t readable = 0);
// The value sum the frame's check bits are compared with; null when the channel has no context
// or its last frame was not decoded.
uint32_t* QvChannelValueSum(QvSOD* s, uint32_t channel);

// The context of a channel, or null.
inline ChannelContext* QvChannel(const QvSOD* s, uint32_t channel) {
  return channel < QvSOD_CHANNELS ? static_cast<ChannelContext*>(s->channels[channel]) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Contexts.

// Makes and stores the context of channel c set up for the session (null when out of memory).
ChannelContext* QvNewChannelContext(QvSOD* s, uint32_t c);
void InitChannelContext(ChannelContext* ctx, uint32_t channelId, QvSOD* s);
// Creates and loads the 50 tables from `bytes` at *position (limit in bits), in the order
// t0-t7, t21-t25, t8-t20, t26-t39, t40-t49. Returns false after a raised failure (resumed).
bool LoadChannelCodeTables(ChannelContext* ctx, const uint8_t* bytes, uint32_t* position, uint32_t limitBits);
// The extension of kind X with condition flag D; its tables from `bytes` at *position.
bool SetUpChannelExtension(ChannelContext* ctx, uint32_t X, uint32_t D, const uint8_t* bytes, uint32_t* position,
                           uint32_t limitBits);
// Frees the extension, then the tables, then the context itself.
void FreeChannelContext(ChannelContext* ctx);
// Frees every context and the default code tables.
void FreeChannels(QvSOD* s);
// Releases one channel's context (a channel left out while the run goes on).
void QvReleaseChannel(QvSOD* s, uint32_t channel);

// A message channel's first frame (the session's current channel id): returns its new context,
// or null for an excluded channel (or after a raised failure).
ChannelContext* SetUpChannel(QvSOD* s, const uint8_t* payload, uint32_t bitCount, uint32_t* failed);

// The failure callback of every decoder code table: raises decoder error 12 (table, event), or 4
// (the frame's bit count) for a read past the end of the frame.
void RaiseCodeTableError(CodeTable* table, uint32_t event);

// ---------------------------------------------------------------------------------------------
// Opens the scope of a frame (one per thread; it is kept in the session, QvSOD::frameScope) and
// closes it again, copying its outcome back into `scope`. While the frame is decoded, QvCurrentScope() is the live
// scope (null outside a frame).
void QvEnterScope(QvDecodeScope* scope, QvSOD* s, const uint8_t* payload, uint32_t bitCount);
void QvLeaveScope(QvDecodeScope* scope);
QvDecodeScope* QvCurrentScope();
// Raises decoder error `code` with its values once for the current frame (later failures of the
// same frame are not reported again) and marks the frame failed. Returns when the run resumes.
void QvFrameFail(uint32_t code, uint32_t valueCount, const uint64_t* values);
// Raises a decoder error that resumes where it was raised (the message in hand goes on; the frame
// is not failed), e.g. an unknown symbol or option (10, 11) or a bad category message (6).
void QvRaiseResumable(uint32_t code, uint32_t valueCount, const uint64_t* values);
inline void QvRaiseResumable(uint32_t code, uint64_t a) { QvRaiseResumable(code, 1, &a); }
inline void QvRaiseResumable(uint32_t code, uint64_t a, uint64_t b) {
  const uint64_t v[2] = {a, b};
  QvRaiseResumable(code, 2, v);
}
// True when an error has ended the frame being decoded.
bool QvFrameFailed();
// The same for the frame that ctx is decoding, without a thread-storage lookup (the decode path).
// The only scope a session opens is its frameScope, and its failed mark is cleared when the
// frame is left: the mark alone tells.
inline bool QvFrameFailed(const ChannelContext* ctx) { return ctx->session->frameScope.failed != 0; }
// Fails the frame with error 4: its content does not end at its last bit (the position).
void QvFrameFailEnd(uint32_t position);

// Reads one value with table t of the context (marks the frame failed on a table failure).
// `addToSum`: the value joins the channel's value sum.
// A read with a table the context lacks: fails the frame (error code table, no model), gives 0.
uint32_t QvReadValueWithoutTable(ChannelContext* ctx);
inline uint32_t QvReadValue(ChannelContext* ctx, uint32_t t, bool addToSum = true) {
  if (QvFrameFailed(ctx)) return 0;
  CodeTable* table = t < QV_CODE_TABLES ? ctx->tables[t] : nullptr;
  if (!table) return QvReadValueWithoutTable(ctx);
  uint32_t v;
  // Only the slow path can fail the frame.
  if (!DecodeSymbolFast(table, ctx->payload, &ctx->bitPosition, ctx->bitCount, ctx->readableBytes, &v)) {
    v = DecodeSymbolSlow(table, ctx->payload, &ctx->bitPosition, ctx->bitCount, ctx->readableBytes);
    if (QvFrameFailed(ctx)) return 0;
  }
  if (addToSum) ctx->valueSum += v;
  return v;
}
// Plain codes at the context's position (a read past the frame fails it with error 4).
uint32_t QvReadBits(ChannelContext* ctx, unsigned n);
uint32_t QvReadGamma(ChannelContext* ctx, unsigned k);
// V7: a 0 and 7 bits, or m ones, a 0 and 7(m + 1) bits b for 128 + ... + 128^m + b.
uint32_t QvReadV7(ChannelContext* ctx);
// Characters with table t up to and including a 0, at most `limit`, into out (room for limit + 1:
// a text of `limit` characters is stored with a terminator added). Characters are not added to
// the value sum. Returns the number of characters before the terminator.
uint32_t QvReadText(ChannelContext* ctx, uint32_t t, char* out, uint32_t limit);
