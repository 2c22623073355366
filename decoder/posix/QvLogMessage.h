// QvLogMessage: a self-describing log record (level, categories, US Eastern market time stamp,
// process and thread names, text) with a '~'-separated text form and a compact wire form.
//
// Text form:  MM/DD/YYYY~HH.MM.SS.mmm~thread~LEVEL~cats~text~
//   cats are the names of the set category bits in bit order joined by backslashes. The process
//   name is not part of the text form. A '~' inside the thread name or the text cannot be told
//   from a delimiter: such a message does not come back unchanged from its text form.
// Wire form (little-endian, packed):
//   0 day number (4), 4 milliseconds of day (4), 8 level (4), 12 category bits (8),
//   20 process name "~" thread name "~" text "~".
//
// The parsers take the length of their input and never read past it (a zero byte also ends it).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Levels 1 to 7.
enum : uint32_t {
  QvLOGLEVEL_CRITICAL = 1,
  QvLOGLEVEL_ERROR = 2,
  QvLOGLEVEL_WARNING = 3,
  QvLOGLEVEL_INFO = 4,
  QvLOGLEVEL_NOTE = 5,
  QvLOGLEVEL_LOGONLY = 6,
  QvLOGLEVEL_DEBUG = 7,
};

// Category bits (bit k for category k).
enum : uint64_t {
  QvLOGCAT_ACCOUNT = 1ull << 0,
  QvLOGCAT_HISTORY = 1ull << 1,
  QvLOGCAT_VERSION = 1ull << 2,
  QvLOGCAT_OS = 1ull << 3,
  QvLOGCAT_EXCEPT = 1ull << 4,
  QvLOGCAT_TCP = 1ull << 5,
  QvLOGCAT_UDP = 1ull << 6,
  QvLOGCAT_TAPE = 1ull << 7,
  QvLOGCAT_VELTO = 1ull << 8,
  QvLOGCAT_MCAST = 1ull << 9,
  QvLOGCAT_DEBUG = 1ull << 10,
  QvLOGCAT_CONFIG = 1ull << 11,
  QvLOGCAT_CLIENT = 1ull << 12,
};

inline constexpr uint32_t kQvLogLevelCount = 7;
inline constexpr uint32_t kQvLogCategoryCount = 13;
inline constexpr uint32_t kQvLogTextSize = 256;           // 255 characters and the terminator
inline constexpr uint32_t kQvLogNameSize = 33;            // 32 characters and the terminator
inline constexpr uint32_t kQvLogCategoriesTextSize = 80;  // all 13 names need 79 bytes
inline constexpr uint32_t kQvLogWireHeadSize = 20;
// Buffers of these sizes always hold a whole text form (with its terminator) or wire form.
inline constexpr uint32_t kQvLogMessageTextMax = 512;
inline constexpr uint32_t kQvLogMessageWireMax =
    kQvLogWireHeadSize + 2 * (kQvLogNameSize - 1) + (kQvLogTextSize - 1) + 3;

// Name of level index + 1 (index 0 to 6); null for any other index.
const char* LogLevelName(uint32_t index);
// Name of category bit index (0 to 12); null for any other index.
const char* LogCategoryName(uint32_t index);
// The names of the set category bits (0 to 12) in bit order joined by backslashes; "" for none.
// The text lives in a buffer of the calling thread, valid until its next call.
const char* LogCategoriesText(uint64_t bits);

class QvLogMessage {
 public:
  // An empty message (level 0, no categories, day 0), to be filled by FromText or FromWire.
  QvLogMessage();
  // Stamps the message with the current US Eastern market time and the calling thread's log
  // thread name, and formats the text (cut at 255 characters).
  QvLogMessage(uint64_t categoryBits, uint32_t level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  QvLogMessage(uint64_t categoryBits, uint32_t level, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  virtual ~QvLogMessage();

  // Writes the text form and its terminator into out (size bytes; kQvLogMessageTextMax always
  // suffices). Returns its length; 0 with out set to "" (when size > 0) when it does not fit.
  uint32_t ToText(char* out, size_t size) const;
  // Fills the message from a text form of at most length characters (a zero byte ends it
  // earlier). Returns the characters consumed, the text's closing '~' included when present.
  // A text that ends before the categories field's '~', or has a date or time field cut by
  // another delimiter, is refused: 0, and the message is left unchanged.
  uint32_t FromText(const char* text, size_t length);
  uint32_t FromText(const char* text);  // zero-terminated

  // Writes the wire form into out (size bytes; kQvLogMessageWireMax always suffices). Returns
  // its length, 20 + the three name and text lengths + 3; 0 (nothing written) when it does not fit.
  uint32_t ToWire(uint8_t* out, size_t size) const;
  // Fills the message from a wire form of length bytes: the head, then the process name, thread
  // name and text, each up to '~' or a zero byte and kept within its field (longer ones are cut,
  // the rest up to the delimiter is skipped). Returns the bytes consumed (the delimiters of the
  // two names and the text's '~' when present). Input shorter than the head, or ending before
  // the thread name's delimiter, is refused: 0, and the message is left unchanged.
  uint32_t FromWire(const uint8_t* in, size_t length);

  uint64_t Reserved;      // 0
  uint64_t CategoryBits;  // bit k for category k
  uint32_t Level;         // 1 to 7
  uint32_t NDays;         // US Eastern day number of the time stamp
  uint32_t MsOfDay;       // milliseconds of that day, US Eastern
  char Text[kQvLogTextSize];
  char Process[kQvLogNameSize];  // never set by this library: empty
  char Thread[kQvLogNameSize];

 private:
  void Fill(uint64_t categoryBits, uint32_t level, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
};

// Writes the message through the log writer: to the system log in its syslog mode, else as one
// line on standard error (see WriteLogMessage(const QvLogLine&) in QvLog.h).
void WriteLogMessage(const QvLogMessage& message);
