// Feeds arbitrary bytes to the log-message parsers (text form and wire form) without a
// terminator, and checks that whatever they accept comes back unchanged through the written forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder/runtime/QvCalendar.h"
#include "decoder/posix/QvLogMessage.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void SameFields(const QvLogMessage& a, const QvLogMessage& b) {
  Check(a.MsOfDay == b.MsOfDay && a.Level == b.Level && a.CategoryBits == b.CategoryBits);
  Check(std::strcmp(a.Thread, b.Thread) == 0 && std::strcmp(a.Text, b.Text) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that a read past the end is caught by the sanitizer.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (bytes == nullptr) return 0;
  if (size) std::memcpy(bytes, data, size);

  QvLogMessage m;
  const uint32_t consumed = m.FromText(reinterpret_cast<const char*>(bytes), size);
  Check(consumed <= size);
  Check(std::strlen(m.Thread) <= 32 && std::strlen(m.Text) <= 255);
  if (consumed > 0) {
    char text[kQvLogMessageTextMax];
    const uint32_t n = m.ToText(text, sizeof text);
    Check(n > 0 && n == std::strlen(text));
    QvLogMessage again;
    Check(again.FromText(text, n) == n);
    SameFields(m, again);
    if (m.NDays <= kQvNDaysLastDay) Check(again.NDays == m.NDays);
  }

  QvLogMessage w;
  const uint32_t used = w.FromWire(bytes, size);
  Check(used <= size);
  Check(std::strlen(w.Process) <= 32 && std::strlen(w.Thread) <= 32 && std::strlen(w.Text) <= 255);
  if (used > 0) {
    uint8_t wire[kQvLogMessageWireMax];
    const uint32_t n = w.ToWire(wire, sizeof wire);
    Check(n >= kQvLogWireHeadSize + 3);
    QvLogMessage again;
    Check(again.FromWire(wire, n) == n);
    SameFields(w, again);
    Check(again.NDays == w.NDays && std::strcmp(again.Process, w.Process) == 0);
  }
  std::free(bytes);
  return 0;
}
