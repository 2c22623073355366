// Channel contexts: creation, the code tables and extension of a channel, its set-up frame, the
// dispatch of channel frames and the bounded reads the channel and control decoders share.
#include "decoder/core/channel/QvChannel.h"

#include <cstring>
#include <new>

#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/tape/QvFrameStream.h"
#include "decoder/platform/QvException.h"
#include "decoder/platform/QvThreadLocal.h"

namespace {

QvChannelHooks g_hooks{};

// The frame being decoded on this thread. Only one frame is ever decoded at a time on a thread.
// The scope lives in the session, not on the stack of the decoding call: a raise that unwinds a
// frame (a callback stop or restart) leaves no pointer to a dead stack frame behind. The decode
// path reaches it through its channel context (QvFrameFailed(ctx)); this thread-local pointer
// serves the rare paths that have no context (a code table's failure callback).
QV_THREAD_LOCAL(QvDecodeScope*, t_scope);

// The failure mark of the frame being decoded on this thread; 0 when none has failed, or between
// frames.
inline uint32_t ScopeFailed() {
  const QvDecodeScope* scope = QV_TLS(t_scope);
  return scope ? scope->failed : 0;
}

// Table numbers in the order their definitions follow each other on the tape.
constexpr uint8_t kDefinitionOrder[QV_CODE_TABLES] = {
    0,  1,  2,  3,  4,  5,  6,  7,  21, 22, 23, 24, 25, 8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
    20, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};

// Time tables of the extension kinds 1 to 4.
uint32_t TimeTablesOfKind(uint32_t kind) {
  static const uint8_t kTables[5] = {0, 4, 4, 7, 10};
  return kind <= 4 ? kTables[kind] : 0;
}

CodeTable* NewTable() {
  CodeTable* t = new (std::nothrow) CodeTable;
  if (!t) return nullptr;
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  t->failure = &RaiseCodeTableError;
  return t;
}

void FreeTable(CodeTable*& t) {
  if (!t) return;
  FreeCodeTableSymbols(t);
  delete t;
  t = nullptr;
}

void FailMemory(const char* what) {
  QvShortOf(what);
  const uint64_t v[2] = {0, kCodeTableEventMemory};
  QvFrameFail(QvERROR_CODE_TABLE, 2, v);
}

// Creates and loads `count` tables into slots[] from the stream.
bool LoadTables(CodeTable** slots, uint32_t count, const uint8_t* bytes, uint32_t* position, uint32_t limit) {
  for (uint32_t i = 0; i < count; ++i) {
    CodeTable*& t = slots[i];
    if (!t && !(t = NewTable())) {
      FailMemory("a code table");
      return false;
    }
    InitCodeTable(t);
    if (!LoadCodeTable(t, bytes, position, limit, &RaiseCodeTableError) || QvFrameFailed()) return false;
  }
  return true;
}

uint32_t DecodeMessages(ChannelContext* ctx) {
  if (!g_hooks.decodeMessages) {
    // No message layer: the frame is taken as it comes and its check bits are not compared.
    ctx->unchecked = 1;
    return 0;
  }
  const uint32_t r = g_hooks.decodeMessages(ctx);
  return r ? r : ScopeFailed();
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

void QvSetChannelHooks(const QvChannelHooks& hooks) { g_hooks = hooks; }
const QvChannelHooks& QvGetChannelHooks() { return g_hooks; }

// =============================================================================================
// Scope and reads

void QvEnterScope(QvDecodeScope* scope, QvSOD* s, const uint8_t* payload, uint32_t bitCount) {
  scope->session = s;
  scope->payload = payload;
  scope->bitCount = bitCount;
  scope->failed = 0;
  scope->outer = nullptr;
  s->frameScope = *scope;
  s->activeScope = &s->frameScope;
  QV_TLS(t_scope) = s->activeScope;
}

void QvLeaveScope(QvDecodeScope* scope) {
  QvDecodeScope*& current = QV_TLS(t_scope);
  if (current) {
    scope->failed = current->failed;
    current->failed = 0;  // the session's failed mark stands only while its frame is open
    current->session->activeScope = nullptr;
  }
  current = nullptr;
}

QvDecodeScope* QvCurrentScope() { return QV_TLS(t_scope); }

void QvFrameFail(uint32_t code, uint32_t valueCount, const uint64_t* values) {
  if (QvDecodeScope* scope = QV_TLS(t_scope)) {
    if (scope->failed) return;  // one report per frame
    scope->failed = code;
  }
  QvExceptionHandler::RaiseErrorV(QvExceptionHandler::GetThreadHandler(), int32_t(code), int32_t(valueCount), values);
}

void RaiseCodeTableError(CodeTable* table, uint32_t event) {
  if (event == kCodeTableEventOverrun) {
    // A code that runs past the frame: the frame's content does not end at its last bit.
    const QvDecodeScope* scope = QV_TLS(t_scope);
    QvFrameFailEnd(scope ? scope->bitCount : 0);
    return;
  }
  const uint64_t v[2] = {uint64_t(reinterpret_cast<uintptr_t>(table)), event};
  QvFrameFail(QvERROR_CODE_TABLE, 2, v);
}

uint32_t QvReadValueWithoutTable(ChannelContext*) {
  const uint64_t v[2] = {0, kCodeTableEventNoModel};
  QvFrameFail(QvERROR_CODE_TABLE, 2, v);
  return 0;
}

uint32_t QvReadBits(ChannelContext* ctx, unsigned n) {
  if (QvFrameFailed(ctx)) return 0;
  uint32_t v = 0;
  if (!CodeReadBits(ctx->payload, &ctx->bitPosition, ctx->bitCount, n, &v)) {
    QvFrameFailEnd(ctx->bitCount);
    return 0;
  }
  return v;
}

uint32_t QvReadGamma(ChannelContext* ctx, unsigned k) {
  if (QvFrameFailed(ctx)) return 0;
  uint32_t v = 0;
  if (!CodeReadGamma(ctx->payload, &ctx->bitPosition, ctx->bitCount, k, &v)) {
    QvFrameFailEnd(ctx->bitCount);
    return 0;
  }
  return v;
}

uint32_t QvReadV7(ChannelContext* ctx) {
  if (QvFrameFailed(ctx)) return 0;
  // m ones, then a 0, then 7(m + 1) bits. Values must fit 32 bits: m is at most 4.
  uint32_t m = 0;
  for (;;) {
    const uint32_t b = QvReadBits(ctx, 1);
    if (QvFrameFailed(ctx)) return 0;
    if (b == 0) break;
    if (++m > 4) {
      QvFrameFailEnd(ctx->bitPosition);
      return 0;
    }
  }
  uint64_t base = 0, unit = 1;
  for (uint32_t i = 0; i < m; ++i) {
    unit *= 128;
    base += unit;
  }
  const unsigned width = 7 * (m + 1);
  uint64_t b = 0;
  if (width > 32) {
    b = uint64_t(QvReadBits(ctx, width - 32)) << 32;
    b |= QvReadBits(ctx, 32);
  } else {
    b = QvReadBits(ctx, width);
  }
  if (QvFrameFailed(ctx)) return 0;
  const uint64_t v = base + b;
  if (v > 0xFFFFFFFFu) {
    QvFrameFailEnd(ctx->bitPosition);
    return 0;
  }
  return uint32_t(v);
}

uint32_t QvReadText(ChannelContext* ctx, uint32_t t, char* out, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit) {
    const uint32_t c = QvReadValue(ctx, t, false);
    if (QvFrameFailed(ctx) || (c & 0xFF) == 0) break;
    out[n++] = char(c & 0xFF);
  }
  out[n] = '\0';
  return n;
}

// =============================================================================================
// Contexts

void InitChannelContext(ChannelContext* ctx, uint32_t channelId, QvSOD* s) {
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->channelId = channelId;
  ctx->session = s;
  ctx->heap = s->heap;
  ctx->message.coreHeader.PermissionID = uint16_t(channelId);
  ctx->message.coreHeader.pqvStringSymbol = nullptr;
  ctx->message.coreHeader.qvExgTimestamp.MsResolution = 1000;
  ctx->message.coreHeader.qvExgTimestamp.TimeZone = s->system.qvTime.TimeZone;
}

ChannelContext* QvNewChannelContext(QvSOD* s, uint32_t c) {
  if (c >= QvSOD_CHANNELS) return nullptr;
  QvReleaseChannel(s, c);
  ChannelContext* ctx = new (std::nothrow) ChannelContext;
  if (!ctx) {
    FailMemory("a channel context");
    return nullptr;
  }
  InitChannelContext(ctx, c, s);
  s->channels[c] = ctx;
  return ctx;
}

bool LoadChannelCodeTables(ChannelContext* ctx, const uint8_t* bytes, uint32_t* position, uint32_t limitBits) {
  for (uint32_t i = 0; i < QV_CODE_TABLES; ++i) {
    if (!LoadTables(&ctx->tables[kDefinitionOrder[i]], 1, bytes, position, limitBits)) return false;
  }
  return true;
}

bool SetUpChannelExtension(ChannelContext* ctx, uint32_t X, uint32_t D, const uint8_t* bytes, uint32_t* position,
                           uint32_t limitBits) {
  ChannelExtension* e = new (std::nothrow) ChannelExtension;
  if (!e) {
    FailMemory("a channel extension");
    return false;
  }
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->kind = X;
  e->conditionFlag = D;
  ctx->extension = e;
  if (X >= 1) ctx->message.coreHeader.qvExgTimestamp.MsResolution = 1;
  if (X >= 2) {
    ctx->ext3 = new (std::nothrow) Yarmic3Ext;
    if (!ctx->ext3) {
      FailMemory("a channel extension");
      return false;
    }
    std::memset(static_cast<void*>(ctx->ext3), 0, sizeof *ctx->ext3);
    ctx->message.pYarmic3Ext = ctx->ext3;
  }
  if (D != 0 && !LoadTables(&e->condition, 1, bytes, position, limitBits)) return false;
  e->timeTables = TimeTablesOfKind(X);
  return LoadTables(e->time, e->timeTables, bytes, position, limitBits);
}

void FreeChannelContext(ChannelContext* ctx) {
  if (!ctx) return;
  if (ChannelExtension* e = ctx->extension) {
    FreeTable(e->condition);
    for (CodeTable*& t : e->time) FreeTable(t);
    delete e;
    ctx->extension = nullptr;
  }
  delete ctx->ext3;
  ctx->ext3 = nullptr;
  ctx->message.pYarmic3Ext = nullptr;
  for (CodeTable*& t : ctx->tables) FreeTable(t);
  delete ctx;
}

void QvReleaseChannel(QvSOD* s, uint32_t channel) {
  if (channel >= QvSOD_CHANNELS) return;
  ChannelContext* ctx = static_cast<ChannelContext*>(s->channels[channel]);
  s->channels[channel] = nullptr;
  FreeChannelContext(ctx);
}

void FreeChannels(QvSOD* s) {
  for (uint32_t c = 0; c < QvSOD_CHANNELS; ++c) QvReleaseChannel(s, c);
  delete[] static_cast<uint8_t*>(s->defaultCodeTables);
  s->defaultCodeTables = nullptr;
  s->defaultCodeTablesSize = 0;
}

// =============================================================================================
// Set-up

ChannelContext* SetUpChannel(QvSOD* s, const uint8_t* payload, uint32_t bitCount, uint32_t* failed) {
  *failed = 0;
  const uint32_t c = s->currentChannel;
  if (c == 0 || c >= QvSOD_CHANNELS || s->excludedChannels[c]) return nullptr;
  if (!s->defaultCodeTables) {
    // Before the tape's first synchronisation there are no tables to read any frame with: the
    // frame is skipped with an error, and the channel waits for the synchronisation.
    const uint64_t v[2] = {0, kCodeTableEventNoModel};
    QvFrameFail(QvERROR_CODE_TABLE, 2, v);
    *failed = QvERROR_CODE_TABLE;
    return nullptr;
  }
  ChannelContext* ctx = QvNewChannelContext(s, c);
  if (!ctx) {
    *failed = QvERROR_CODE_TABLE;
    return nullptr;
  }
  ctx->payload = payload;
  ctx->bitCount = bitCount;
  ctx->readableBytes = uint32_t((uint64_t(bitCount) + 7) / 8);
  ctx->bitPosition = 0;

  // Depth of book: the channel's defined name (permission ids, table 2).
  if (const char* name = QvTapeString(s, QvST_PERMID, c)) {
    ctx->depthOfBook = StartsWith(name, "NQTV") || StartsWith(name, "NYMEX") || StartsWith(name, "COMEX") ||
                       StartsWith(name, "CME") || StartsWith(name, "CBOT");
  }

  const uint32_t fv = s->formatVersion;
  const uint8_t* defaults = static_cast<const uint8_t*>(s->defaultCodeTables);
  const uint32_t defaultBits = s->defaultCodeTablesSize * 8;
  if (fv <= 0x20000) {
    if (fv > 0x10009 && (c == 2 || (c == 10 && s->excludedChannels[1] && !s->excludedChannels[2])))
      ctx->bestQuoteOnly = 1;
  } else if (!QvChannel(s, 1) && (c == 2 || c == 20 || c == 21 || c == 22)) {
    ctx->bestQuoteOnly = 1;
  }

  if (fv < 0x20000) {
    // Older tapes have no set-up frames: the channel takes the default tables and its first
    // frame already carries messages.
    uint32_t p = 0;
    if (!LoadChannelCodeTables(ctx, defaults, &p, defaultBits)) {
      *failed = QV_TLS(t_scope) && QV_TLS(t_scope)->failed ? QV_TLS(t_scope)->failed : uint32_t(QvERROR_CODE_TABLE);
      return ctx;
    }
    *failed = DecodeMessages(ctx);
    return ctx;
  }

  // The set-up frame: n, then the own-tables flag T, the extension kind X and the condition flag
  // D, then n - 3 further values that are skipped (each takes at least 4 bits, so the count is
  // bounded by the frame).
  const uint32_t n = QvReadGamma(ctx, 3);
  const uint32_t T = QvReadGamma(ctx, 3);
  const uint32_t X = QvReadGamma(ctx, 3);
  const uint32_t D = QvReadGamma(ctx, 3);
  for (uint32_t i = 3; i < n && !QvFrameFailed(); ++i) (void)QvReadGamma(ctx, 3);
  if (!QvFrameFailed()) {
    if (T == 0) {
      uint32_t p = 0;
      (void)LoadChannelCodeTables(ctx, defaults, &p, defaultBits);
    } else {
      (void)LoadChannelCodeTables(ctx, payload, &ctx->bitPosition, bitCount);
    }
  }
  if (!QvFrameFailed() && (X != 0 || D != 0))
    (void)SetUpChannelExtension(ctx, X, D, payload, &ctx->bitPosition, bitCount);
  // A set-up frame carries no message: nothing is added to the value sum, its check bits are 0.
  *failed = QV_TLS(t_scope) ? QV_TLS(t_scope)->failed : 0;
  return ctx;
}

// =============================================================================================
// Frame dispatch

uint32_t QvChannelFrame(QvSOD* s, uint32_t channel, const uint8_t* payload, uint32_t n, uint32_t bitCount,
                        uint32_t readable) {
  if (channel >= QvSOD_CHANNELS) return 0;
  if (channel == 0) {
    const uint32_t result = DecodeControlFrame(s, payload, bitCount);
    QvCheckHeap(s);
    return result;
  }
  // A channel left out (sYarmicExcludeOpraExch) is skipped; a context it kept because the
  // exclusion came while its own frame was decoded goes now, and at the end of that frame.
  if (s->excludedChannels[channel]) {
    if (s->channels[channel]) QvReleaseChannel(s, channel);
    return 0;
  }
  QvDecodeScope scope;
  QvEnterScope(&scope, s, payload, bitCount);
  uint32_t failed = 0;
  ChannelContext* ctx = QvChannel(s, channel);
  if (!ctx) {
    (void)SetUpChannel(s, payload, bitCount, &failed);
  } else {
    ctx->payload = payload;
    ctx->bitPosition = 0;
    ctx->bitCount = bitCount;
    // Never less than the bytes that hold bitCount (a caller's n may be short of them).
    const uint32_t own = uint32_t((uint64_t(bitCount) + 7) / 8);
    ctx->readableBytes = readable > n ? readable : n;
    if (ctx->readableBytes < own) ctx->readableBytes = own;
    ctx->unchecked = 0;
    failed = DecodeMessages(ctx);
  }
  QvLeaveScope(&scope);
  if (s->excludedChannels[channel] && s->channels[channel]) QvReleaseChannel(s, channel);
  QvCheckHeap(s);
  if (!failed) failed = scope.failed;
  return failed & 0xFFu ? failed & 0xFFu : (failed ? QvERROR_CODE_TABLE : 0);
}

uint32_t* QvChannelValueSum(QvSOD* s, uint32_t channel) {
  ChannelContext* ctx = QvChannel(s, channel);
  if (!ctx || ctx->unchecked) return nullptr;
  return &ctx->valueSum;
}

bool QvFrameFailed() { return QV_TLS(t_scope) && QV_TLS(t_scope)->failed; }

void QvFrameFailEnd(uint32_t position) {
  const uint64_t v = position;
  QvFrameFail(QvERROR_FRAME_END, 1, &v);
}

void QvRaiseResumable(uint32_t code, uint32_t valueCount, const uint64_t* values) {
  QvExceptionHandler::RaiseErrorV(QvExceptionHandler::GetThreadHandler(), int32_t(code), int32_t(valueCount), values);
}
