// Channel messages: the message loop, delivery, the time extension, condition bytes and the
// price-type moves shared by the body decoders.
#include "decoder/core/messages/QvMessages.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/core/messages/QvCategories.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/messages/QvMMQuotes.h"
#include "decoder/core/messages/QvQuotes.h"
#include "decoder/core/messages/QvSymbolDefs.h"
#include "decoder/core/messages/QvTrades.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/runtime/QvPrice.h"
#include "decoder/platform/QvException.h"

namespace {

// A local wrapper around QvFrameFail.
void FailFrame(uint32_t code, uint32_t n, const uint64_t* v) { QvFrameFail(code, n, v); }

// ---- header ----------------------------------------------------------------------------------

// Full recomputation of the exchange time from the running value.
void RecomputeTime(QvSOD* s, ChannelContext* ctx) {
  // A running value up to 86400 is seconds, and a larger one is milliseconds. The time zone is
  // copied from the session's system time.
  QvTime& t = ctx->message.coreHeader.qvExgTimestamp;
  const uint32_t v = ctx->runningTime;
  uint32_t sec;
  if (v <= 86400) {
    t.MsOfDay = v * 1000u;
    sec = v;
  } else {
    t.MsOfDay = v;
    sec = v / 1000u;
  }
  t.Hour = uint8_t(sec / 3600u);
  t.Minute = uint8_t((sec / 60u) % 60u);
  t.Second = uint8_t(sec % 60u);
  t.Millisecond = 0;
  t.TimeZone = s->system.qvTime.TimeZone;
}

void StepTime(QvSOD* s, ChannelContext* ctx, uint32_t value) {
  // The value read carries an offset of 2: 2 means no step, 0 and 1 step back by 2 and 1, and for
  // example 5 steps forward by 3 seconds.
  const int32_t step = int32_t(value - 2u);
  ctx->runningTime += uint32_t(step);
  QvTime& t = ctx->message.coreHeader.qvExgTimestamp;
  // The quick path applies only to a forward step that stays in seconds and keeps Second at 59 or
  // below. It updates Second and MsOfDay but not Hour or Minute. For example, Second 58 stepped by
  // 3 would reach 61, so the full recompute runs instead.
  if (step >= 0 && ctx->runningTime <= 86400 && uint32_t(t.Second) + uint32_t(step) <= 59) {
    t.Second = uint8_t(t.Second + step);
    t.MsOfDay = ctx->runningTime * 1000u;
    return;
  }
  RecomputeTime(s, ctx);
}

// The market maker's name: entry `index` of defined-string table 1, else the session's empty
// string (clients read the text of every market-maker name).
QvString* MarketMakerName(QvSOD* s, uint32_t index) {
  const QvStringTable* t = QvStrings(s, 1);
  if (t && index < t->capacity && t->entries[index]) return &t->entries[index]->str;
  return &s->emptyString;
}

// FindSymbol's common case inline: a used record of the first slot array.
inline QvSymbolRecord* SymbolOf(ChannelContext* ctx, QvListedExchange* lx) {
  // Only a record in use inside the contiguous, in-range part of the first slot array is taken
  // here; every other case goes through FindSymbol.
  const uint32_t k = ctx->symbolIndex;
  const QvSlots<QvSymbolRecord>& t = lx->symbols;
  if (k < t.contiguous && k < t.total && t.array[k].inUse == 1) return &t.array[k];
  return FindSymbol(ctx, lx);
}

// SwitchSession's common case inline: the record's own block holds the message's session.
inline QvSessionBlock* SessionOf(QvSOD* s, QvSessionBlock* record, uint32_t v, QvOptionContract* contract) {
  if (record && record->key == v) return record;
  return SwitchSession(s, record, v, contract);
}

// The same permission-set range that BuildCategoryMessage uses to withhold fields.
bool InPermissionRange(const QvSOD* s) { return s->permissionSetNumber >= 1486 && s->permissionSetNumber <= 2186; }

}  // namespace

QvString* QvMarketMakerName(QvSOD* s, uint32_t index) { return MarketMakerName(s, index); }

void QvRegisterMessageLayer() {
  // Only decodeMessages is replaced; the other hooks are read back and kept.
  QvChannelHooks h = QvGetChannelHooks();
  h.decodeMessages = &DecodeChannelMessages;
  QvSetChannelHooks(h);
}

namespace {
// Registers the message layer at load time, before main, using constructor priority 200.
__attribute__((constructor(200))) void RegisterAtLoad() { QvRegisterMessageLayer(); }
}  // namespace

void DeliverMessage(QvSOD* s, const YarmicMessage* msg, QvSessionBlock* record) {
  // A channel excluded from inside one of its own messages delivers nothing more of its frame.
  if (s->currentChannel < QvSOD_CHANNELS && s->excludedChannels[s->currentChannel]) return;
  // The record is made the session's current symbol for the duration of the callback.
  s->currentSymbol = record;
  if (QvSTCReaderRecord* r = s->readerRecord) {
    r->messagesDelivered++;
    r->msOfDay = s->system.qvTime.MsOfDay;
    r->statusData = uint32_t(s->system.StatusData);
  }
  // The status from before the callback is passed along with a nonzero callback result.
  const int32_t statusAtCall = s->system.Status;
  const int result = QvCallUserCallback(s, msg);
  if (result != 0) QvApplyCallbackResult(s, result, statusAtCall);
}

// =============================================================================================
// Message loop

uint32_t DecodeChannelMessages(ChannelContext* ctx) {
  QvSOD* s = ctx->session;
  // The frame's scope, looked up once: its failed mark ends the loop.
  const QvDecodeScope* const scope = QvCurrentScope();
  const auto Failed = [scope] { return scope && scope->failed; };
  YarmicMessage& msg = ctx->message;
  YarmicHeader& hdr = msg.coreHeader;
  ctx->bitPosition = 0;
  QvListedExchange* lx = GetListedExchange(s, ctx->listedExchange);
  while (lx && ctx->bitPosition < ctx->bitCount && !Failed()) {
    // The low 2 bits give the kind. The other bits are 0x20 listed exchange, 0x04 symbol index,
    // 0x08 option index, 0x100 session, 0x10 reporting exchange, 0x40 market maker and 0x80 time
    // step.
    const uint32_t flags = QvReadValue(ctx, 6) & 0xFFFFu;
    if (Failed()) break;
    ctx->headerFlags = uint16_t(flags);
    if (flags & 0x20) {
      const uint32_t ex = QvReadValue(ctx, 2);
      if (Failed()) break;
      lx = GetListedExchange(s, ex);  // 96 or more: error 9, the frame ends
      if (!lx) break;
      ctx->listedExchange = uint16_t(ex);
      hdr.ListedExg = uint16_t(ex);
    }
    if (flags & 0x04) ctx->symbolIndex = QvReadValue(ctx, 4);
    if (flags & 0x08) ctx->optionIndex = QvReadValue(ctx, 5);
    // One failure check covers both index reads.
    if (Failed()) break;
    const uint32_t kind = flags & 3;
    if (kind == QV_KIND_SYMBOL) {
      // For a symbol definition, none of the header fields after the indices are read.
      DecodeSymbolDefinition(ctx, lx);
      // A definition may have made records: the listed exchange's record stays where it is.
      continue;
    }
    if (flags & 0x100) {
      const uint32_t value = QvReadValue(ctx, 1);
      if (Failed()) break;
      ctx->sessionValue = value;
      // The session value holds the day number above its low byte and the session ID in the low
      // byte. The date is converted again only when the day changes.
      if ((value >> 8) != hdr.qvSessionDate.NDays) {
        hdr.qvSessionDate.NDays = value >> 8;
        NDaysToDate(value >> 8, &hdr.qvSessionDate);
      }
      hdr.SessionID = uint8_t(value & 0xFF);
    }
    if (flags & 0x10) {
      uint32_t r = QvReadValue(ctx, 7);
      if (Failed()) break;
      // On the two tape dates and within the hours tested, a reporting exchange of 255 is replaced
      // by the listed exchange.
      if (r == 255 && ((s->tapeDate == 45108 && s->system.qvTime.Hour >= 23) ||
                       (s->tapeDate == 45109 && s->system.qvTime.Hour <= 2)))
        r = ctx->listedExchange;
      // Reporting exchanges index 256-entry tables (quote slots, offset bases): a larger value
      // keeps its low byte.
      ctx->reportingExchange = uint16_t(r & 0xFF);
      hdr.ReportingExg = uint16_t(r & 0xFF);
    }
    if (flags & 0x40) {
      ctx->marketMakerIndex = uint16_t(QvReadValue(ctx, 3) & 0xFFFF);
      if (Failed()) break;
      // The name is looked up once when the index changes. An index of 0 means the quote is not a
      // market-maker quote.
      ctx->marketMaker = MarketMakerName(s, ctx->marketMakerIndex);
    }
    if (flags & 0x80) {
      const uint32_t step = QvReadValue(ctx, 0);
      if (Failed()) break;
      StepTime(s, ctx, step);
    }

    // Records.
    QvSymbolRecord* symbol = nullptr;
    QvOptionRoot* root = nullptr;
    QvOptionContract* contract = nullptr;
    QvSessionBlock* record = nullptr;
    bool scratch = false;
    bool rootLevel = false;
    if (flags & 0x08) {
      root = FindRoot(ctx, lx);
      if (!root || Failed()) break;
      scratch = QvIsScratch(root);
      // A root-level category finds no contract and leaves record null.
      if (kind == QV_KIND_CATEGORY && ctx->optionIndex == QV_ROOT_LEVEL_OPTION) {
        rootLevel = true;
        hdr.pqvOptionHdr = QvRootLevelHeader(s, root);
      } else {
        contract = FindContract(ctx, lx, root);
        if (!contract || Failed()) break;
        // A message is scratch when either its root or its contract is scratch.
        scratch = scratch || QvIsScratch(contract);
        hdr.pqvOptionHdr = QvCompleteOptionHeader(s, root, contract);
        record = &contract->block;
      }
      hdr.pqvStringSymbol = QvNameOf(root);
    } else {
      symbol = SymbolOf(ctx, lx);
      if (!symbol || Failed()) break;
      scratch = QvIsScratch(symbol);
      record = &symbol->block;
      hdr.pqvStringSymbol = QvNameOf(symbol);
      hdr.pqvOptionHdr = nullptr;
    }
    const char* name = hdr.pqvStringSymbol->String;
    bool deliver = false;
    // current is the message's own record by default. Quotes use their session block instead, and
    // root-level categories use null.
    QvSessionBlock* current = record;
    switch (kind) {
      case QV_KIND_QUOTE: {
        QvSessionBlock* block = SessionOf(s, record, ctx->sessionValue, contract);
        if (!block) break;
        if (ctx->marketMakerIndex != 0) {
          // A scratch record's book levels are not delivered either: it is decoded as a plain
          // market-maker quote.
          const uint8_t depth = ctx->depthOfBook;
          // depthOfBook is restored right after, so only this message is decoded as a plain quote.
          if (scratch) ctx->depthOfBook = 0;
          deliver = DecodeMarketMakerQuote(ctx, block, block, name);
          ctx->depthOfBook = depth;
        } else {
          deliver =
              DecodeExchangeQuote(ctx, block, contract ? &contract->embedded.head : nullptr, block != record, name);
        }
        current = block;
        break;
      }
      case QV_KIND_TRADE: {
        QvSessionBlock* block = SessionOf(s, record, ctx->sessionValue, contract);
        if (!block) break;
        DecodeTrade(ctx, block, name);
        deliver = true;
        break;
      }
      default: {  // category
        if (!DecodeCategory(ctx)) break;
        deliver = true;
        YarmicCategory* c = &msg.coreData.Category;
        // An unnamed category takes id 0xFFFF and skips every id case below.
        const uint32_t id = c->pqvStringCategory ? c->pqvStringCategory->Atom : 0xFFFFu;
        if (rootLevel) {
          if (id == 2) ApplyRootCategory(s, root, hdr.pqvOptionHdr, &msg);
          current = nullptr;
        } else if (id < 63) {
          if (id == 1 && contract) ApplyContractCategory(s, contract, hdr.pqvOptionHdr, &msg);
          if (id == 2 && root) ApplyRootCategory(s, root, hdr.pqvOptionHdr, &msg);
          // These ids are withheld from delivery in the permission range, after the apply calls
          // above have already run.
          if ((id == 9 || id == 61 || id == 62) && InPermissionRange(s)) deliver = false;
          // Ids 20 and 22 update the session block only when the session date is not before the
          // tape date.
          if ((id == 20 || id == 22) && hdr.qvSessionDate.NDays >= s->tapeDate) {
            if (QvSessionBlock* block = SessionOf(s, record, ctx->sessionValue, contract)) {
              if (id == 20)
                ApplyTradeSummaryCategory(c, block);
              else
                ApplyOpenCategory(c, block);
            }
          }
          // The record is made current before the deletion report.
          if (id == 30 && deliver && !scratch) {
            s->currentSymbol = record;
            ReportDeletionCategory(s, &msg);
          }
        }
        // Category messages carry no extended times, so the values a quote or trade left here are
        // cleared.
        if (ctx->ext3) {
          ctx->ext3->MicrosOfDaySRC = 0;
          ctx->ext3->MicrosOfDayPTP1 = 0;
        }
        break;
      }
    }
    if (Failed()) break;
    // Records beyond the index bound are decoded to stay in step, never delivered.
    if (deliver && !scratch) DeliverMessage(s, &msg, current);
  }
  // The frame must end exactly at its last bit. Bits left over or overrun fail the frame,
  // reporting the position.
  if (!Failed() && ctx->bitPosition != ctx->bitCount) {
    const uint64_t v = ctx->bitPosition;
    FailFrame(QvERROR_FRAME_END, 1, &v);
  }
  return scope ? scope->failed : 0;
}

// =============================================================================================
// Extended time and condition bytes

namespace {

// Returns 0 after an earlier failure, for a missing table (failing the frame with the no-model
// event) or on a failed decode. Callers must check QvFrameFailed before trusting a 0.
uint32_t ReadExt(ChannelContext* ctx, CodeTable* table) {
  if (QvFrameFailed(ctx)) return 0;
  if (!table) {
    const uint64_t v[2] = {0, kCodeTableEventNoModel};
    FailFrame(QvERROR_CODE_TABLE, 2, v);
    return 0;
  }
  const uint32_t v = DecodeSymbolIn(table, ctx->payload, &ctx->bitPosition, ctx->bitCount, ctx->readableBytes);
  return QvFrameFailed(ctx) ? 0 : v;
}

// Selector loops re-read on selectors 1, 6 and 7; a table that gives them without reading bits
// must not spin forever.
constexpr uint32_t kSelectorRounds = 64;

// A selector read from the table picks the form of the result. Selector 0 gives micros - base - an
// 8-bit value; for example, 1000000 - 100 - 20 = 999880. Selector 2 gives micros - base - 256 - (c
// * 10000 + a); for example, 5000000 - 0 - 256 - 20005 = 4979739. Selectors 1, 6 and 7 change
// state and read another selector, and other unlisted selectors return 0. After 64 rounds without
// a result, the frame fails.
uint64_t ReadOffset(ChannelContext* ctx, bool second, uint32_t r, uint64_t micros, bool* present) {
  ChannelExtension* e = ctx->extension;
  CodeTable* sel = e->time[second ? 7 : 4];
  CodeTable* small = e->time[second ? 8 : 5];
  CodeTable* large = e->time[second ? 9 : 6];
  uint16_t* base = second ? &e->secondOffsetBase[r] : &e->firstOffsetBase[r];
  for (uint32_t round = 0; round < kSelectorRounds; ++round) {
    // Without a second offset for this exchange, nothing is read and present stays false.
    if (second && !e->secondOffsetPresent[r]) {
      *present = false;
      return 0;
    }
    const uint32_t s = ReadExt(ctx, sel);
    if (QvFrameFailed(ctx)) return 0;
    *present = true;
    const uint64_t b = *base;
    switch (s) {
      case 0: {
        const uint32_t x = QvReadBits(ctx, 8);
        return micros - b - x;
      }
      case 1:
        *base = uint16_t(ReadExt(ctx, large));
        continue;
      case 2: {
        const uint64_t a = ReadExt(ctx, small);
        const uint64_t c = ReadExt(ctx, large);
        return micros - b - 256 - (c * 10000 + a);
      }
      case 3:
        return micros - b + ReadExt(ctx, small);
      case 4: {
        const uint64_t a = ReadExt(ctx, large);
        const uint64_t c = ReadExt(ctx, large);
        return micros - b + a + (c + 1) * 10000;
      }
      case 6:
      case 7:
        if (second) return 0;
        // On the first offset only, selectors 6 and 7 turn the exchange's second offset on and
        // off.
        e->secondOffsetPresent[r] = s == 6 ? 1 : 0;
        continue;
      default:
        return 0;
    }
  }
  const uint64_t v = ctx->bitPosition;
  FailFrame(QvERROR_FRAME_END, 1, &v);
  return 0;
}

}  // namespace

void ReadExtendedTime(ChannelContext* ctx, const char* name) {
  ChannelExtension* e = ctx->extension;
  if (!e || e->kind < 1 || e->kind > 4 || QvFrameFailed(ctx)) return;
  QvSOD* s = ctx->session;
  uint32_t slot = 0;
  // The slot is chosen by the first byte of the symbol's name. A byte of 128 or more, a missing
  // table or an out-of-range slot falls back to slot 0.
  const uint8_t c0 = name ? static_cast<uint8_t>(name[0]) : 0;
  if (s->timeSlotTable && c0 < 128) slot = s->timeSlotTable[c0];
  if (slot >= QV_TIME_SLOTS) slot = 0;  // no such slot
  // The running value is in seconds on extension channels; a value in milliseconds is brought
  // to seconds so that the products below stay in range.
  const uint32_t sec = ctx->runningTime <= 86400 ? ctx->runningTime : ctx->runningTime / 1000u;
  ChannelExtension::Slot& sl = e->slots[slot];
  const uint32_t m = sec % 60u;
  // The accumulator for the current second is reset when time moves to a later second or jumps
  // back by more than 60 seconds. For example, with last 100, sec 101 resets, while sec 100 and
  // sec 50 do not, and sec 30 wraps and resets. Only the entry for the current second is reset.
  if (sec + 60u - sl.lastSecond > 60u) {
    sl.lastSecond = sec;
    sl.sub[m] = 0;
  }
  const uint32_t step = ReadExt(ctx, e->time[slot]);
  if (QvFrameFailed(ctx)) return;
  // The sum wraps by one modulus subtraction. For example, with kind 1, 990 plus 15 gives 5.
  uint32_t sum = sl.sub[m] + step;
  QvTime& t = ctx->message.coreHeader.qvExgTimestamp;
  if (e->kind == 1) {
    if (sum > 999) sum -= 1000;
    sl.sub[m] = sum;
    // Kind 1 keeps milliseconds and adds the whole sum to valueSum. Kinds 2 to 4 keep microseconds
    // and add only the low byte.
    ctx->valueSum += sum;
    t.Millisecond = uint16_t(sum);
    t.MsOfDay = sec * 1000u + sum;
    return;
  }
  if (sum > 999999) sum -= 1000000;
  sl.sub[m] = sum;
  ctx->valueSum += sum & 0xFF;
  const uint64_t micros = uint64_t(sec) * 1000000u + sum;
  t.Millisecond = uint16_t(sum / 1000u);
  t.MsOfDay = sec * 1000u + sum / 1000u;
  uint64_t first = 0, second = 0;
  // Offsets are read only for names starting with 'e' on kinds 3 and 4. Kind 4 also reads the
  // second offset, unless the first read failed.
  if (name && name[0] == 'e' && e->kind >= 3) {
    const uint32_t r = ctx->reportingExchange & 0xFF;
    bool present = false;
    first = ReadOffset(ctx, false, r, micros, &present);
    if (present) ctx->valueSum += uint32_t(first & 0xFF);
    if (e->kind == 4 && !QvFrameFailed(ctx)) {
      second = ReadOffset(ctx, true, r, micros, &present);
      if (present) ctx->valueSum += uint32_t(second & 0xFF);
    }
  }
  if (Yarmic3Ext* x = ctx->ext3) {
    x->MicrosOfDaySRC = micros;
    x->MicrosOfDayPTP1 = first;
    x->MicrosOfDayPTP2 = second;
  }
}

// A trade condition of 0 takes the default bytes without reading anything; otherwise the bytes are
// decoded from the condition table. 0xFFFFFFFF marks a failure. Unless control flag 0x10000000 is
// set, each of the four bytes, lowest first, is mapped through the listed exchange's condition
// map, or through the default map when there is no exchange record.
uint32_t ReadConditionBytes(ChannelContext* ctx, uint32_t tradeCondition) {
  ChannelExtension* e = ctx->extension;
  uint32_t v = 0x20202040u;
  if (tradeCondition != 0) {
    if (!e || !e->condition) {
      const uint64_t w[2] = {0, kCodeTableEventNoModel};
      FailFrame(QvERROR_CODE_TABLE, 2, w);
      return 0xFFFFFFFFu;
    }
    v = DecodeSymbolIn(e->condition, ctx->payload, &ctx->bitPosition, ctx->bitCount, ctx->readableBytes);
    if (QvFrameFailed(ctx)) return 0xFFFFFFFFu;
  }
  QvSOD* s = ctx->session;
  if (!(s->controlFlags & 0x10000000u)) {
    const QvListedExchange* lx = QvListed(s, ctx->listedExchange);
    uint32_t out = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const uint8_t c = uint8_t(v >> (8 * i));
      out |= uint32_t(lx ? QvConditionOf(lx, c) : QvDefaultConditionMap()[c]) << (8 * i);
    }
    v = out;
  }
  return v;
}

// =============================================================================================
// Price-type moves

uint8_t QvQuoteAlignType(uint8_t O, uint8_t N, int32_t newAsk) {
  // N is kept over the coarser type O only when the new ask has bits in the top 8, 12 or 16 bits
  // for a type difference of 1, 2 or 3. For example, with O = 2, N = 4 and an ask of 0x00100000,
  // the result is 4; an ask below that gives 2. A difference greater than 3 always gives O or the
  // common type.
  static const uint32_t kMask[4] = {0, 0xFF000000u, 0xFFF00000u, 0xFFFF0000u};
  const uint32_t ask = uint32_t(newAsk);
  if (QvSamePriceKind(O, N)) {
    if (N <= O) return N;  // N is the finer (or the same)
    const uint32_t d = uint32_t(N - O);
    if (d <= 3 && (ask & kMask[d])) return N;
    return O;
  }
  const uint8_t C = PriceTypeCommon(N, O);
  const int32_t d = int32_t(N) - int32_t(C);
  if (d >= 1 && d <= 3 && (ask & kMask[d])) return N;
  return C;
}

uint8_t QvStateAlignType(uint8_t S, uint8_t P) {
  // A state type of 0 means none yet, so P is taken. Types of the same kind give the smaller of
  // the two; otherwise the common type is returned.
  if (S == 0) return P;
  if (QvSamePriceKind(S, P)) return S < P ? S : P;
  return PriceTypeCommon(P, S);
}
