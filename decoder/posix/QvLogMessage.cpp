/*
 * Builds log messages holding a level, category bits, a day count and milliseconds of day, a
 * thread name and formatted text. It turns them into and back from a '~'-separated text line, and
 * into and back from a wire form: a little-endian head followed by three '~'-terminated strings.
 * Categories are bit k for name k and are written joined by '\'. WriteLogMessage copies a message
 * into terminated buffers and passes it on to the log writer.
 */
#include "decoder/posix/QvLogMessage.h"

#include <cstdio>
#include <cstring>

#include "decoder/runtime/QvCalendar.h"
#include "decoder/platform/QvLog.h"
#include "decoder/posix/QvSystemTime.h"
#include "decoder/posix/QvThreadName.h"

namespace {

// A message's Level L, counted from 1, is named kLevelNames[L - 1]. Level 0 has no name.
const char* const kLevelNames[kQvLogLevelCount] = {"CRITICAL", "ERROR", "WARNING", "INFO", "NOTE", "LOGONLY", "DEBUG"};
const char* const kCategoryNames[kQvLogCategoryCount] = {"ACCOUNT", "HISTORY", "VERSION", "OS",    "EXCEPT",
                                                         "TCP",     "UDP",     "TAPE",    "VELTO", "MCAST",
                                                         "DEBUG",   "CONFIG",  "CLIENT"};

// The buffer LogCategoriesText returns. It stays valid only until the same thread's next call.
__thread char t_categoriesText[kQvLogCategoriesTextSize];

// Copies at most max characters of [from, from + n) and terminates.
void CopyCut(char* to, const char* from, size_t n, size_t max) {
  if (n > max) n = max;
  if (n > 0) std::memcpy(to, from, n);
  to[n] = '\0';
}

// The scan is bounded by size - 1, so a field that fills its array without a terminator is cut to
// fit.
size_t FieldLength(const char* field, size_t size) { return strnlen(field, size - 1); }

// A bounded reader over the text form. Every scan stops at the end of the input.
struct TextCursor {
  const char* text;
  size_t end;
  size_t pos;

  // Finds delim from pos. A '~' met before a delimiter that is not '~' (the field ran into the
  // next one), or the end of the input, fails.
  bool Field(char delim, size_t* start, size_t* length) {
    for (size_t i = pos; i < end; ++i) {
      const char c = text[i];
      if (c == delim) {
        *start = pos;
        *length = i - pos;
        pos = i + 1;
        return true;
      }
      if (c == '~') return false;
    }
    return false;
  }
};

// An optional "-" (blanks and tabs may follow it) and decimal digits; anything else reads 0.
// Large values stop growing at one billion, which no field of a valid form reaches.
int64_t FieldNumber(const char* p, size_t n) {
  // For example "- 7" reads -7, "12a" reads 12 and "x" reads 0.
  size_t i = 0;
  bool negative = false;
  if (i < n && p[i] == '-') {
    negative = true;
    ++i;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
  }
  int64_t value = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
    if (value < 1000000000) value = value * 10 + (p[i] - '0');
  return negative ? -value : value;
}

bool SameName(const char* p, size_t n, const char* name) {
  return std::strlen(name) == n && std::memcmp(p, name, n) == 0;
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

const char* LogLevelName(uint32_t index) { return index < kQvLogLevelCount ? kLevelNames[index] : nullptr; }

const char* LogCategoryName(uint32_t index) { return index < kQvLogCategoryCount ? kCategoryNames[index] : nullptr; }

// Names each set bit in order, joined by '\'. Bits 0 and 2 give "ACCOUNT\VERSION", and bits at or
// above the category count are ignored.
const char* LogCategoriesText(uint64_t bits) {
  char* out = t_categoriesText;
  size_t n = 0;
  for (uint32_t k = 0; k < kQvLogCategoryCount; ++k) {
    if ((bits & (uint64_t(1) << k)) == 0) continue;
    if (n > 0) out[n++] = '\\';
    const size_t len = std::strlen(kCategoryNames[k]);
    std::memcpy(out + n, kCategoryNames[k], len);
    n += len;
  }
  out[n] = '\0';
  return out;
}

QvLogMessage::QvLogMessage()
    : Reserved(0), CategoryBits(0), Level(0), NDays(0), MsOfDay(0), Text{}, Process{}, Thread{} {}

QvLogMessage::QvLogMessage(uint64_t categoryBits, uint32_t level, const char* format, ...) : QvLogMessage() {
  va_list args;
  va_start(args, format);
  Fill(categoryBits, level, format, args);
  va_end(args);
}

QvLogMessage::QvLogMessage(uint64_t categoryBits, uint32_t level, const char* format, va_list args) : QvLogMessage() {
  Fill(categoryBits, level, format, args);
}

// The UTC time is turned into a market-time day and milliseconds, a negative time of day reading
// 0. The text is cut to fit, with a formatting error leaving it empty and a null format leaving it
// as it was. Process is not set here.
void QvLogMessage::Fill(uint64_t categoryBits, uint32_t level, const char* format, va_list args) {
  CategoryBits = categoryBits;
  Level = level;
  SystemTimeRecord utc;
  GetSystemTimeUTC(&utc);
  uint32_t nDays = 0;
  const int32_t ms = UtcToMarketTime(utc, &nDays);
  NDays = nDays;
  MsOfDay = ms < 0 ? 0u : static_cast<uint32_t>(ms);
  CopyCut(Thread, g_QvLogThreadName, strnlen(g_QvLogThreadName, kQvLogNameSize - 1), kQvLogNameSize - 1);
  if (format != nullptr) {
    const int n = std::vsnprintf(Text, sizeof Text, format, args);
    if (n < 0) Text[0] = '\0';
  }
}

QvLogMessage::~QvLogMessage() = default;

uint32_t QvLogMessage::ToText(char* out, size_t size) const {
  if (out == nullptr || size == 0) return 0;
  uint16_t year = 0, month = 0, day = 0;
  NDaysToYMD(NDays, &year, &month, &day);
  const uint32_t s = MsOfDay / 1000;
  const char* level = Level >= 1 ? LogLevelName(Level - 1) : nullptr;
  const int n = std::snprintf(out, size, "%02u/%02u/%04u~%02u.%02u.%02u.%03u~%.*s~%s~%s~%.*s~", unsigned(month),
                              unsigned(day), unsigned(year), s / 3600, s / 60 % 60, s % 60, MsOfDay % 1000,
                              static_cast<int>(FieldLength(Thread, sizeof Thread)), Thread, level ? level : "",
                              LogCategoriesText(CategoryBits), static_cast<int>(FieldLength(Text, sizeof Text)), Text);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<uint32_t>(n);
}

uint32_t QvLogMessage::FromText(const char* text) { return text ? FromText(text, std::strlen(text)) : 0; }

// Reads the ToText form back and returns the bytes consumed, including a closing '~', or 0 when
// the date, time or a name field is malformed. Reading stops at a NUL or at length. An unknown
// level leaves Level unchanged, and unknown category names are skipped.
uint32_t QvLogMessage::FromText(const char* text, size_t length) {
  if (text == nullptr) return 0;
  TextCursor c{text, strnlen(text, length), 0};
  // The delimiters follow month, day, year, hours, minutes, seconds and milliseconds in turn, so
  // v[0] is the month, v[1] the day and v[2] the year.
  static constexpr char kDateTimeDelims[7] = {'/', '/', '~', '.', '.', '.', '~'};
  int64_t v[7];
  for (int i = 0; i < 7; ++i) {
    size_t start = 0, n = 0;
    if (!c.Field(kDateTimeDelims[i], &start, &n)) return 0;
    v[i] = FieldNumber(text + start, n);
  }
  size_t threadStart = 0, threadLength = 0, levelStart = 0, levelLength = 0, catStart = 0, catLength = 0;
  if (!c.Field('~', &threadStart, &threadLength) || !c.Field('~', &levelStart, &levelLength) ||
      !c.Field('~', &catStart, &catLength))
    return 0;
  // The text runs to its '~' or to the end of the input.
  const size_t textStart = c.pos;
  size_t textEnd = textStart;
  while (textEnd < c.end && text[textEnd] != '~') ++textEnd;
  const size_t consumed = textEnd < c.end ? textEnd + 1 : textEnd;

  NDays = NDaysFromYMD(static_cast<int32_t>(v[2]), static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]));
  const int64_t ms = ((v[3] * 60 + v[4]) * 60 + v[5]) * 1000 + v[6];
  MsOfDay = ms < 0 ? 0u : ms > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(ms);
  CopyCut(Thread, text + threadStart, threadLength, kQvLogNameSize - 1);
  for (uint32_t k = 0; k < kQvLogLevelCount; ++k)
    if (SameName(text + levelStart, levelLength, kLevelNames[k])) Level = k + 1;
  uint64_t bits = 0;
  // The loop runs one past the field's end so that the last name is matched too.
  for (size_t i = catStart, nameStart = catStart; i <= catStart + catLength; ++i) {
    if (i < catStart + catLength && text[i] != '\\') continue;
    for (uint32_t k = 0; k < kQvLogCategoryCount; ++k)
      if (SameName(text + nameStart, i - nameStart, kCategoryNames[k])) bits |= uint64_t(1) << k;
    nameStart = i + 1;
  }
  CategoryBits = bits;
  CopyCut(Text, text + textStart, textEnd - textStart, kQvLogTextSize - 1);
  return static_cast<uint32_t>(consumed);
}

// The head holds NDays at 0, MsOfDay at 4, Level at 8 and CategoryBits at 12, all little-endian.
// Process, thread and text each follow with a '~' after them. "p", "t" and "hi" take
// kQvLogWireHeadSize + 7 bytes. It returns 0 when out is null or smaller than that.
uint32_t QvLogMessage::ToWire(uint8_t* out, size_t size) const {
  const size_t process = FieldLength(Process, sizeof Process);
  const size_t thread = FieldLength(Thread, sizeof Thread);
  const size_t text = FieldLength(Text, sizeof Text);
  const size_t total = kQvLogWireHeadSize + process + thread + text + 3;
  if (out == nullptr || size < total) return 0;
  PutLE32(out, NDays);
  PutLE32(out + 4, MsOfDay);
  PutLE32(out + 8, Level);
  PutLE64(out + 12, CategoryBits);
  uint8_t* p = out + kQvLogWireHeadSize;
  const struct {
    const char* field;
    size_t length;
  } parts[3] = {{Process, process}, {Thread, thread}, {Text, text}};
  for (const auto& part : parts) {
    std::memcpy(p, part.field, part.length);
    p += part.length;
    *p++ = '~';
  }
  return static_cast<uint32_t>(total);
}

// Each name must end in '~' or a NUL, which is consumed. The text may end at '~', which is
// consumed, or at a NUL or the input's end, which are not. The head is read only after the scan
// succeeds, so a rejected input leaves the message unchanged.
uint32_t QvLogMessage::FromWire(const uint8_t* in, size_t length) {
  if (in == nullptr || length < kQvLogWireHeadSize) return 0;
  size_t pos = kQvLogWireHeadSize;
  size_t start[3], len[3];
  for (int f = 0; f < 3; ++f) {
    start[f] = pos;
    while (pos < length && in[pos] != '~' && in[pos] != 0) ++pos;
    len[f] = pos - start[f];
    if (pos >= length) {
      if (f < 2) return 0;  // a name without its delimiter
    } else if (f < 2 || in[pos] == '~') {
      ++pos;  // the names' delimiters, and the text's '~'
    }
  }
  NDays = GetLE32(in);
  MsOfDay = GetLE32(in + 4);
  Level = GetLE32(in + 8);
  CategoryBits = GetLE64(in + 12);
  CopyCut(Process, reinterpret_cast<const char*>(in + start[0]), len[0], kQvLogNameSize - 1);
  CopyCut(Thread, reinterpret_cast<const char*>(in + start[1]), len[1], kQvLogNameSize - 1);
  CopyCut(Text, reinterpret_cast<const char*>(in + start[2]), len[2], kQvLogTextSize - 1);
  return static_cast<uint32_t>(pos);
}

// Fields may fill their arrays without a terminator, so they are copied into terminated locals
// first. The category text comes from this thread's shared buffer, and Process is not passed on.
void WriteLogMessage(const QvLogMessage& message) {
  char thread[kQvLogNameSize];
  char text[kQvLogTextSize];
  CopyCut(thread, message.Thread, FieldLength(message.Thread, sizeof message.Thread), kQvLogNameSize - 1);
  CopyCut(text, message.Text, FieldLength(message.Text, sizeof message.Text), kQvLogTextSize - 1);
  const QvLogLine line = {
      message.Level, message.NDays, message.MsOfDay, thread, LogCategoriesText(message.CategoryBits), text};
  WriteLogMessage(line);
}
