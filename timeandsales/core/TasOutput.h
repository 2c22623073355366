// The report's output file on every platform: one rule for what a failed write leaves behind.
//
// The report's bytes are gathered here and handed to the system in whole writes of whole lines
// (Run writes the header and then whole lines, each in one call), so that a write that fails
// midway (a full disk, a file-size limit) is cut back to where it began: the report keeps its
// last whole line, never a torn one. The platforms give only the steps: where a file's end is,
// writing bytes, cutting a file back, closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TasSeams.h"

namespace tas {

class WholeLineOutput : public OutputFile {
 public:
  // How many bytes are gathered before they are handed on (a terminal takes each write at once).
  static constexpr size_t kHandOn = 16384;

  size_t write(const void* data, size_t size) final;
  // Hands on what is gathered, then closes; false when anything written could not be kept.
  bool close() final;
  std::string error() const final { return error_; }
  bool readerGone() const final { return readerGone_; }

 protected:
  // What the system said when a step failed: its reason and whether the reader of a pipe is gone.
  struct Failure {
    std::string reason;
    bool readerGone = false;
  };
  // `eachWrite`: every write is handed on at once (a terminal shows each line as it comes).
  explicit WholeLineOutput(bool eachWrite) : eachWrite_(eachWrite) {}
  ~WholeLineOutput() override = default;

  // Whether the file is still open.
  virtual bool isOpen() const = 0;
  // Where the next write lands in a regular file; -1 for anything that cannot be cut back (a
  // pipe, a terminal, a device).
  virtual int64_t position() = 0;
  // Writes all the bytes; false with the system's reason when it could not.
  virtual bool writeAll(const char* data, size_t size, Failure& why) = 0;
  // Cuts the regular file back to `length` bytes (the end of what was written whole before).
  virtual void cutBack(int64_t length) = 0;
  // Closes the file; false with the system's reason when that failed.
  virtual bool closeFile(Failure& why) = 0;
  // The derived class's destructor calls this: the gathered bytes go out before the file closes.
  void closeOnDestruction() { close(); }

 private:
  bool handOn();
  void failWith(const Failure& why);

  std::string pending_;
  bool eachWrite_;
  bool failed_ = false;
  bool readerGone_ = false;
  std::string error_;
};

}  // namespace tas
