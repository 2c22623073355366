// The decoder exports the option library calls, looked up by name in a decoder module at each
// call (the module of YarmicSystem::Module, or the library the closing-quote worker loaded).
#pragma once

#include <cstdint>
#include <cstring>

#include "OptHost.h"
#include "YarmicAPI.h"

namespace qvopt {

struct DecoderExports {
  YarmicSpinSymbols spin = nullptr;
  YarmicGetDefinedString definedString = nullptr;
  YarmicPriceFormat priceFormat = nullptr;
  YarmicDateFromNDays dateFromNDays = nullptr;
  YarmicGetTapeName tapeName = nullptr;
  YarmicProcessTape processTape = nullptr;
};

// The export `name` of `module` as function-pointer type F, or null.
template <class F>
F Export(Host& host, void* module, const char* name) {
  void* p = host.Lookup(module, name);
  F f = nullptr;
  static_assert(sizeof f == sizeof p, "function and data pointers of one size");
  std::memcpy(&f, &p, sizeof f);
  return f;
}

// The exports the writers use (spin, defined strings, prices, dates).
inline DecoderExports WriterExports(Host& host, void* module) {
  DecoderExports x;
  x.spin = Export<YarmicSpinSymbols>(host, module, "sYarmicSpinSymbols");
  x.definedString = Export<YarmicGetDefinedString>(host, module, "sYarmicGetDefinedString");
  x.priceFormat = Export<YarmicPriceFormat>(host, module, "sYarmicPriceFormat");
  x.dateFromNDays = Export<YarmicDateFromNDays>(host, module, "sYarmicDateFromNDays");
  return x;
}

// Tags of the states the library keeps in the thread slot while the decoder calls it back.
enum class SlotKind : uint32_t { Build = 0x4F505401, Search, Closing, Chain };

struct SlotContext {
  SlotKind kind;
  Host* host;
};

// The slot's state when it is of kind k, else null.
template <class T>
T* SlotAs(SlotKind k) {
  SlotContext* c = static_cast<SlotContext*>(ThreadSlotGet());
  return c && c->kind == k ? static_cast<T*>(c) : nullptr;
}

}  // namespace qvopt
