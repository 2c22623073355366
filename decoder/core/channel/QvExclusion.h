// Exclusion of the option feed's channels (sYarmicExcludeOpraExch).
#pragma once

#include <cstdint>

#include "decoder/core/channel/QvSession.h"

// sYarmicExcludeOpraExch: 0, 1 (nothing done) or -2 (bad key).
int32_t QvExcludeOpraExch(QvSOD* s, int32_t key);
// Leaves channel c (1 to 254) out: sets its flag and releases its context, unless its frame is
// being decoded right now; that context is released when the frame ends (QvChannelFrame).
void QvExcludeChannel(QvSOD* s, uint32_t c);
