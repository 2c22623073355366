// Output of the option library's reports: a growable buffer written to the output file in blocks,
// and the small text pieces the reports share. Every append checks its room (the buffer grows);
// numbers go through bounded snprintf.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OptHost.h"
#include "YarmicAPI.h"

namespace qvopt {

class OutBuffer {
 public:
  // Writes to `file` through the host; a null file renders into memory only (Text()).
  OutBuffer(Host* host, void* file) : host_(host), file_(file) {}
  ~OutBuffer();
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  void Add(std::string_view s) { buf_.append(s.data(), s.size()); }
  void Add(const char* s) {
    if (s) buf_.append(s);
  }
  void AddChar(char c, size_t count = 1) { buf_.append(count, c); }
  // s, then blanks up to `width` characters (nothing is cut).
  void AddPadded(std::string_view s, size_t width);
  // printf-style numbers and short texts.
  void Printf(const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  size_t Pending() const { return buf_.size(); }
  // Writes what waits when more than `threshold` bytes wait.
  void FlushAbove(size_t threshold);
  // Writes the rest and closes the file; false when any write or the close failed.
  bool Finish();
  bool Failed() const { return failed_; }
  // Everything rendered so far that has not been written (all of it without a file).
  const std::string& Text() const { return buf_; }

 private:
  void Write();

  Host* host_;
  void* file_;
  std::string buf_;
  bool failed_ = false;
};

// Text of a QvString, "" for null.
inline const char* Str(const QvString* s) { return s ? s->String : ""; }

// The report head lines shared by the matrix and the chain report: TapeDate, TapeTime and the
// decoder version.
void AddHeadLines(OutBuffer& out, const QvDate& date, const QvTime& time, int32_t version);

}  // namespace qvopt
