// Category messages: decoding the fields of a category message into the definition's field
// records and building YarmicCategory from them.
#pragma once

#include <cstdint>

#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/messages/QvMessages.h"

// Decodes a category message; returns whether a message results (built into ctx->message).
bool DecodeCategory(ChannelContext* ctx);
// Fills the message's YarmicCategory from the definition's decoded fields.
void BuildCategoryMessage(QvSOD* s, YarmicMessage* msg, QvCategoryDef* def);

// A message field when it is set and of `type`, else null (apply functions read fixed fields).
const QvCategoryField* QvCategoryFieldIf(const YarmicCategory* c, uint32_t k, uint8_t type);
