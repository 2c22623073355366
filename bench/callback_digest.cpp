// callback_digest LIB TAPE [count]: runs TAPE through sYarmicProcessTape of the decoder library
// LIB (loaded with dlopen, as a client loads it) and prints one 64-bit digest of every callback
// it receives: the run context (status, its data and text, clock, date) and the whole message,
// with every string and option record it points at taken by value and its pointers left out.
// Two decoder builds that print the same digest for a tape delivered the same callback stream.
// With a third argument "count" the callback only counts (a plain timing run for profilers).
//
// bench/check-callbacks.sh compares two builds of the library this way on several sessions.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "YarmicAPI.h"

namespace {

uint64_t g_hash = 1469598103934665603ull;
uint64_t g_calls = 0;
uint64_t g_byType[8] = {};

void Mix(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) g_hash = (g_hash ^ b[i]) * 1099511628211ull;
}
template <typename T>
void MixValue(const T& v) {
  Mix(&v, sizeof v);
}
void MixText(const char* s) {
  if (!s) {
    MixValue(uint8_t{0xff});
    return;
  }
  Mix(s, std::strlen(s) + 1);
}
void MixString(const QvString* s) {
  if (!s) {
    MixValue(uint8_t{0xfe});
    return;
  }
  MixValue(s->UserData1);
  MixValue(s->UserData2);
  MixValue(s->Atom);
  MixText(s->String);
}
void MixOption(const QvOptionHdr* o) {
  if (!o) {
    MixValue(uint8_t{0xfd});
    return;
  }
  QvOptionHdr c = *o;
  MixString(c.pqvsDateAndStrike);
  MixString(c.pqvsUnderlying);
  MixString(c.pqvsSeriesChain);
  MixString(c.pqvsSpecialSettle);
  c.pqvsDateAndStrike = c.pqvsUnderlying = c.pqvsSeriesChain = c.pqvsSpecialSettle = nullptr;
  MixValue(c);
}

int QV_STDCALL Digest(const YarmicSystem* sys, const YarmicMessage* m) {
  ++g_calls;
  if (m->MessageType < 8) ++g_byType[m->MessageType];
  MixValue(sys->UserData);
  MixValue(sys->qvDate);
  MixValue(sys->qvTime);
  MixValue(sys->ClockUpdateInterval);
  MixValue(sys->Status);
  MixValue(sys->StatusData);
  MixText(sys->StatusDisplay);
  MixText(sys->TapeDisplay);
  MixText(sys->PermissionSet);

  YarmicMessage c = *m;
  MixString(c.coreHeader.pqvStringSymbol);
  MixOption(c.coreHeader.pqvOptionHdr);
  c.coreHeader.pqvStringSymbol = nullptr;
  c.coreHeader.pqvOptionHdr = nullptr;
  MixValue(c.coreHeader);
  MixValue(c.MessageType);
  if (c.pYarmic3Ext) {
    MixValue(c.pYarmic3Ext->MicrosOfDaySRC);
    MixValue(c.pYarmic3Ext->MicrosOfDayPTP1);
    MixValue(c.pYarmic3Ext->MicrosOfDayPTP2);
  }
  switch (c.MessageType) {
    case QvMSG_EXGQUOTE:
      MixValue(c.coreData.ExgQuote);
      break;
    case QvMSG_MMQUOTE:
      MixString(c.coreData.MMQuote.pqvStringMarketMaker);
      c.coreData.MMQuote.pqvStringMarketMaker = nullptr;
      MixValue(c.coreData.MMQuote);
      break;
    case QvMSG_TRADE:
      MixValue(c.coreData.Trade);
      break;
    case QvMSG_CATEGORY: {
      const YarmicCategory& k = m->coreData.Category;
      MixString(k.pqvStringCategory);
      MixValue(k.NFields);
      for (uint16_t i = 0; i < k.NFields && k.pqvFields; ++i) {
        const QvCategoryField& f = k.pqvFields[i];
        MixText(f.FieldName);
        MixText(f.FieldInfo);
        MixValue(f.Set);
        MixValue(f.FieldType);
        if (!f.Set) continue;
        if (f.FieldType == QvCFT_STRINGZ)
          MixText(f.data.StringZ);
        else if (f.FieldType == QvCFT_QvSTRING)
          MixString(f.data.pqvString);
        else
          MixValue(f.data);
      }
      break;
    }
    case QvMSG_SYMBOLCHANGE:
      MixString(c.coreData.SymbolChange.pqvsSymbolOld);
      MixOption(c.coreData.SymbolChange.pqvOptionHdrOld);
      c.coreData.SymbolChange.pqvsSymbolOld = nullptr;
      c.coreData.SymbolChange.pqvOptionHdrOld = nullptr;
      MixValue(c.coreData.SymbolChange);
      break;
    case QvMSG_SYMBOLSPIN:
      MixValue(c.coreData.SymbolSpin);
      break;
    default:
      break;
  }
  return 0;
}

int QV_STDCALL Count(const YarmicSystem*, const YarmicMessage* m) {
  ++g_calls;
  if (m->MessageType < 8) ++g_byType[m->MessageType];
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBQV TAPE [count]\n", argv[0]);
    return 2;
  }
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto run = h ? reinterpret_cast<YarmicProcessTape>(dlsym(h, "sYarmicProcessTape")) : nullptr;
  if (!run) {
    std::fprintf(stderr, "%s: cannot load sYarmicProcessTape: %s\n", argv[1], dlerror());
    return 2;
  }
  const bool countOnly = argc > 3 && std::strcmp(argv[3], "count") == 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = run(argv[2], nullptr, 0, 0, countOnly ? &Count : &Digest);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t market = g_calls - g_byType[QvMSG_STATUS];
  std::printf("result %d callbacks %llu", rc, static_cast<unsigned long long>(g_calls));
  for (int t = 0; t < 7; ++t) std::printf(" t%d=%llu", t, static_cast<unsigned long long>(g_byType[t]));
  if (!countOnly) std::printf(" digest %016llx", static_cast<unsigned long long>(g_hash));
  std::printf("\nseconds %.4f market msgs/s %.3f M\n", s, s > 0 ? double(market) / s / 1e6 : 0.0);
  return rc == 0 ? 0 : 1;
}
