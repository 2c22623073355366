// Test support: a program linked with the decoder's static pieces (not with libqv.so) gets the
// layers that install themselves in the channel decoder at load (messages, symbol tables, the
// symbol spin) only when the linker took something else of them in; without them its runs
// deliver clock and status callbacks but no market message. Installing them here makes such a
// program's runs deliver every message, as a run through libqv.so does.
#pragma once

#include "decoder/core/api/QvServices.h"
#include "decoder/core/messages/QvMessages.h"
#include "decoder/core/symbols/QvSymbols.h"

inline void InstallWholeDecoder() {
  QvRegisterMessageLayer();
  QvInstallSymbolHooks();
  QvInstallSpinHook();
}
