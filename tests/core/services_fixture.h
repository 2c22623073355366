// Shared set-up of the callback-service tests: a decoded writer tape with a few symbols, an
// option root with contracts and market-maker names, left in a live session so that the exports
// can be called against it (g_QvS0Decoder points at the harness's session while a Services
// object lives).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "msg_harness.h"

namespace svctest {

constexpr uint32_t kDay = 51501;  // the writer's default tape date
constexpr uint32_t kSession = kDay << 8;

inline void Def(msgtest::Tape& t, uint32_t listed, uint32_t index, const tapetest::SymbolDefSpec& d,
                std::optional<uint32_t> option = {}) {
  tapetest::MsgHeader h;
  h.kind = 3;
  h.listed = listed;
  h.symbol = index;
  h.option = option;
  t.m.header(h);
  tapetest::symbolDefinition(t.m, d);
}

inline void DefSymbol(msgtest::Tape& t, uint32_t listed, uint32_t index, const std::string& name) {
  tapetest::SymbolDefSpec d;
  d.name = name;
  Def(t, listed, index, d);
}

// A root (named) with its first contract, or a further contract (unnamed) of the same root.
inline void DefContract(msgtest::Tape& t, uint32_t listed, uint32_t rootIndex, uint32_t option, char month,
                        int32_t strike, const char* rootName = nullptr) {
  tapetest::SymbolDefSpec d;
  if (rootName) d.name = std::string(rootName);
  d.option = true;
  d.code = {month, ' ', 51600, strike};
  Def(t, listed, rootIndex, d, option);
}

inline void Trade(msgtest::Tape& t, uint32_t listed, uint32_t index, uint32_t type, int32_t price, uint32_t size,
                  std::optional<uint32_t> option = {}) {
  tapetest::MsgHeader h;
  h.kind = 1;
  h.listed = listed;
  h.symbol = index;
  h.option = option;
  h.session = kSession;
  h.reporting = 1;
  t.m.header(h);
  tapetest::TradeSpec tr;
  tr.type = type;
  tr.price = price;
  tr.size = size;
  t.m.trade(tr);
}

// Makes the harness's session the calling thread's run for the exports.
struct Services {
  msgtest::Harness& h;
  explicit Services(msgtest::Harness& harness) : h(harness) { QV_TLS(g_QvS0Decoder) = h.s; }
  ~Services() { QV_TLS(g_QvS0Decoder) = nullptr; }
};

}  // namespace svctest
