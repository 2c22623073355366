/*
 * Text collects in buf_, and Write hands it to the host only when a file is set, then clears it.
 * After the first failure, later text is discarded unwritten, and Finish reports false.
 */
#include "OptText.h"

#include <cstdio>
#include <vector>

namespace qvopt {

OutBuffer::~OutBuffer() {
  if (file_ && host_) host_->CloseOutput(file_);
}

void OutBuffer::AddPadded(std::string_view s, size_t width) {
  Add(s);
  if (s.size() < width) AddChar(' ', width - s.size());
}

// Formats into the stack buffer first. Longer output is formatted again at its exact size from the
// copy of the arguments, since ap is used up.
void OutBuffer::Printf(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    failed_ = true;
    return;
  }
  if (size_t(n) < sizeof small) {
    buf_.append(small, size_t(n));
  } else {
    std::vector<char> big(size_t(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, again);
    buf_.append(big.data(), size_t(n));
  }
  va_end(again);
}

void OutBuffer::Write() {
  if (!file_ || buf_.empty()) return;
  if (!failed_ && !host_->WriteOutput(file_, buf_.data(), buf_.size())) failed_ = true;
  buf_.clear();
}

void OutBuffer::FlushAbove(size_t threshold) {
  if (buf_.size() > threshold) Write();
}

// Clearing file_ keeps the destructor from closing the file a second time.
bool OutBuffer::Finish() {
  Write();
  if (file_) {
    if (!host_->CloseOutput(file_)) failed_ = true;
    file_ = nullptr;
  }
  return !failed_;
}

void AddHeadLines(OutBuffer& out, const QvDate& date, const QvTime& time, int32_t version) {
  const uint32_t v = uint32_t(version);
  out.Printf("TapeDate          : %d.%02d.%02d\r\n", int(date.Year), int(date.Month), int(date.Day));
  out.Printf("TapeTime          : %02d.%02d.%02d.%03d\r\n", int(time.Hour), int(time.Minute), int(time.Second),
             int(time.Millisecond));
  // The top byte gives the major part, the next byte the minor part and the low 16 bits the last
  // part: 0x02000099 prints 2.0.153.
  out.Printf("YarmicAPI Version : %u.%u.%u\r\n", v >> 24, (v >> 16) & 0xFFu, v & 0xFFFFu);
}

}  // namespace qvopt
