// Arbitrary bytes as the payload of a message channel's frame, decoded by the message layer in a
// session set up by hand: 50 code tables (index widths from the input), an optional time and
// condition extension, best-quote-only and depth-of-book modes, market-maker names, category
// definitions of every decode type (and the categories that set trade state), symbols on two
// listed exchanges and a time-slot table with slots that do not exist. The input runs as one or
// several frames, with decoder errors raised and resumed by the run error handler. Any crash,
// overrun, leak or hang is a finding. The session's memory comes from a run heap kept between
// inputs, as a run's does from its heap (FuzzRunHeap.h).
//
// Decoder errors travel by SIGUSR1: run with -handle_usr1=0 so that libFuzzer leaves it alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzRunHeap.h"
#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/messages/QvMessages.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/run/QvSessionLife.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/posix/QvException.h"

namespace {

struct Bits {
  std::vector<uint8_t> b;
  uint32_t n = 0;
  void put(uint32_t v, unsigned k) {
    for (unsigned i = k; i-- > 0;) {
      if (n % 8 == 0) b.push_back(0);
      if ((v >> i) & 1) b.back() |= uint8_t(0x80 >> (n % 8));
      ++n;
    }
  }
  // EG6: a 0 and 6 bits, or m ones, a 0 and 6 + m bits b for 64 (2^m - 1) + b.
  void eg6(uint32_t v) {
    unsigned m = 0;
    uint32_t base = 0;
    while (v >= base + (64u << m)) {
      base += 64u << m;
      ++m;
    }
    for (unsigned i = 0; i < m; ++i) put(1, 1);
    put(0, 1);
    put(v - base, 6 + m);
  }
  void def(uint32_t W, uint32_t E, uint32_t k) {
    eg6(4);
    eg6(W);
    eg6((1u << W) + E);
    eg6(E);
    eg6(k);
  }
};

uint64_t g_messages = 0;
uint32_t g_stopAt = 0;
int Count(const YarmicSystem*, const YarmicMessage* m) {
  if (!m || !m->coreHeader.pqvStringSymbol) std::abort();
  if (m->MessageType == QvMSG_CATEGORY) {
    const YarmicCategory& c = m->coreData.Category;
    for (uint32_t k = 0; k < c.NFields; ++k) {
      const QvCategoryField& f = c.pqvFields[k];
      if (!f.FieldName || !f.FieldInfo) std::abort();
      if (f.FieldType == QvCFT_STRINGZ && (!f.data.StringZ || std::strlen(f.data.StringZ) > 1024)) std::abort();
    }
  }
  if (m->MessageType == QvMSG_MMQUOTE && !m->coreData.MMQuote.pqvStringMarketMaker) std::abort();
  return ++g_messages == g_stopAt ? 1 : 0;
}

template <class F>
void Guarded(QvSOD* s, F f) {
  QvExceptionHandler* h = QvExceptionHandler::GetThreadHandler();
  const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(s));
  (void)QvRegion(
      h, &QvRunErrorHandler, 1, &value,
      [&]() -> int {
        f();
        return 0;
      },
      [](const QvException_Signal&, int) -> int { return 1; });
}

void SetUp(QvSOD* s, const uint8_t* cfg) {
  s->formatVersion = 0x20001;
  s->tapeDate = 51501;
  s->sigHiLoSecondsUnit = 3;
  // Tables and extension.
  Bits defs;
  for (uint32_t t = 0; t < QV_CODE_TABLES; ++t) defs.def(1 + (cfg[t % 4] >> (t % 3)) % 4, 4 + t % 5, 1 + t % 12);
  for (uint32_t t = 0; t < 11; ++t) defs.def(1 + (cfg[2] >> (t % 4)) % 3, 6, 3 + t);
  ChannelContext* ctx = QvNewChannelContext(s, 1);
  if (!ctx) return;
  uint32_t p = 0;
  QvDecodeScope scope;
  QvEnterScope(&scope, s, defs.b.data(), defs.n);
  if (LoadChannelCodeTables(ctx, defs.b.data(), &p, defs.n)) {
    const uint32_t X = cfg[1] % 5, D = (cfg[1] >> 3) & 1;
    if (X || D) (void)SetUpChannelExtension(ctx, X, D, defs.b.data(), &p, defs.n);
  }
  QvLeaveScope(&scope);
  ctx->bestQuoteOnly = (cfg[1] >> 4) & 1;
  ctx->depthOfBook = (cfg[1] >> 5) & 1;
  // Names of market makers and levels.
  for (uint32_t id = 1; id <= 6; ++id) {
    const char name[3] = {'D', char('0' + id), 0};
    DefineString(s, 1, id, name, 2);
  }
  // Categories: every decode type; 20 and 22 set trade state; 1 and 2 apply to options.
  static const char* const kNames[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N"};
  const struct {
    uint32_t id;
    const char* name;
    uint32_t n;
  } cats[] = {{40, "All", 14},    {20, "Summary", 18}, {22, "Open", 2},
              {1, "Contract", 5}, {2, "Root", 9},      {30, "Del", 4}};
  for (const auto& c : cats) {
    QvCategoryDef* d = CreateCategoryDefinition(s, c.id, c.name, uint32_t(std::strlen(c.name)), 0, c.n);
    if (!d) continue;
    for (uint32_t k = 0; k < c.n; ++k) {
      QvCategoryFieldDef& f = d->fields[k];
      f.name = QvInternFieldName(s, kNames[k % 14]);
      f.decodeType = uint8_t(c.id == 40 ? k : (cfg[3] + k * 7) % 13);
      f.fieldType = QvFieldTypeOfDecodeType(f.decodeType);
      f.stringTable = uint16_t(k);
    }
  }
  // Symbols.
  Guarded(s, [&] {
    for (uint32_t x : {1u, 7u}) {
      QvListedExchange* lx = GetListedExchange(s, x);
      if (!lx) continue;
      // Small capacity hints keep each input's tables small.
      lx->symbolHint = 16;
      lx->rootHint = 16;
      const char* names[] = {"eA", "B", "eC", "x"};
      for (uint32_t i = 0; i < 4; ++i) (void)DefineSymbol(s, lx, i, names[i]);
    }
  });
  uint8_t* slots = new uint8_t[128];
  for (uint32_t i = 0; i < 128; ++i) slots[i] = uint8_t((cfg[0] + i) % 6);  // 4 and 5 name no slot
  s->timeSlotTable = slots;
}

void FreeFieldTexts(QvSOD* s) {
  for (uint32_t id = 0; id < QvSOD_CATEGORY_DEFS; ++id) {
    QvCategoryDef* d = QvCategory(s, id);
    if (!d || !d->fields) continue;
    for (uint32_t k = 0; k < d->fieldCount; ++k) {
      if (d->fields[k].decodeType == 3 && d->fields[k].value) {
        delete[] reinterpret_cast<char*>(static_cast<uintptr_t>(d->fields[k].value));
        d->fields[k].value = 0;
      }
    }
  }
}

void RunInput(const uint8_t* data, size_t size) {
  QvRegisterMessageLayer();
  QvInstallSymbolHooks();
  QvSOD* s = static_cast<QvSOD*>(std::calloc(1, sizeof(QvSOD)));
  if (!s) return;
  const uint32_t flags = (data[4] & 1) ? 0x10000000u : 0;
  QvSessionConstruct(s, fuzzheap::Heap(), "20240102.FUZZ.qv1", flags, 0);
  s->callback = &Count;
  g_messages = 0;
  g_stopAt = data[5] == 0xFF ? 3 : 0;
  SetUp(s, data);
  // The rest as frames of channel 1: one frame, or pieces cut at every 0xFE byte.
  const uint8_t* body = data + 6;
  const size_t n = size - 6;
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && !((data[4] & 2) && body[i] == 0xFE)) continue;
    const size_t len = i - start;
    if (len > 0) {
      const fuzzheap::ExactCopy run(body + start, len);  // a read past it is caught
      const uint8_t last = run.data()[len - 1];
      const uint32_t bits = uint32_t(len * 8 - (last ? __builtin_ctz(last) : 0));
      s->currentChannel = 1;
      Guarded(s, [&] { (void)QvChannelFrame(s, 1, run.data(), uint32_t(len), bits); });
      if (s->system.Status == -1) break;
    }
    start = i + 1;
  }
  FreeFieldTexts(s);
  QvSessionDestroy(s);
  std::free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 16384) return 0;
  fuzzheap::RunOnHeap([&] { RunInput(data, size); });
  return 0;
}
