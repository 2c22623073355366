// Decoder error codes: the ErrorCode of a raised decoder error (QvException.h), the value of an
// ERROR status report and the code a tape stage hands to its sink's OnError. One name per code;
// the values in parentheses are what a raise of the code carries. There is no code 8.
#pragma once

#include <cstdint>

enum QvErrorCode : int32_t {
  QvERROR_STOP = 1,                  // the callback asked to stop (none)
  QvERROR_RESTART = 2,               // the callback asked to restart the tape (none)
  QvERROR_TIME_FRAME_CHECK = 3,      // a time frame's check bits do not match (none)
  QvERROR_FRAME_END = 4,             // a frame's content does not end at its last bit (bit position)
  QvERROR_CHANNEL_CHECK = 5,         // a channel frame's check bits do not match (none)
  QvERROR_CATEGORY_MESSAGE = 6,      // bad category message (value, limit)
  QvERROR_CATEGORY_DEFINITION = 7,   // a category definition that cannot be used (id, 256)
  QvERROR_LISTED_EXCHANGE = 9,       // listed-exchange index of 96 or more (index, 96); the frame is left
  QvERROR_OPTION_ROOT = 10,          // symbol index without a used option root (symbol, option); resumes
  QvERROR_SYMBOL_INDEX = 11,         // symbol index without a used symbol record (symbol); resumes
  QvERROR_CODE_TABLE = 12,           // a code table reported a failure (table, event)
  QvERROR_CHANNEL_ID = 13,           // channel id of 255 or more (none)
  QvERROR_BLOCK_CRC = 14,            // a tape block's CRC-32 does not match (block, byte count)
  QvERROR_EMPTY_CHANNEL_FRAME = 15,  // channel frame with payload length 0 (none)
  QvERROR_HEADER_CRC = 16,           // the tape header's CRC-32 does not match (none)
  QvERROR_END_OF_DAY = 17,           // the decoder clock reached the end of the tape day (none)
  QvERROR_FRAME_LENGTH = 18,         // a frame longer than the carry buffer, or a length code past its limit
  QvERROR_HEAP_EXHAUSTED = 19,       // the run's heap could not serve a request (bytes); the run ends
};

// The codes after which a run resumes where the error was raised, once the callback has seen the
// ERROR report and left the status alone (see QvRunErrorHandler). For 3, 4, 7, 9 and 12 the
// raiser skips the rest of its frame and suspends the channel.
inline constexpr QvErrorCode kQvResumableErrors[] = {
    QvERROR_TIME_FRAME_CHECK,    QvERROR_FRAME_END,       QvERROR_CHANNEL_CHECK, QvERROR_CATEGORY_MESSAGE,
    QvERROR_CATEGORY_DEFINITION, QvERROR_LISTED_EXCHANGE, QvERROR_OPTION_ROOT,   QvERROR_SYMBOL_INDEX,
    QvERROR_CODE_TABLE,          QvERROR_BLOCK_CRC,
};

constexpr bool QvIsResumableError(int32_t code) {
  for (const QvErrorCode c : kQvResumableErrors)
    if (c == code) return true;
  return false;
}
