#include "TasOutput.h"

namespace tas {

size_t WholeLineOutput::write(const void* data, size_t size) {
  if (!isOpen() || failed_) return 0;
  pending_.append(static_cast<const char*>(data), size);
  if ((eachWrite_ || pending_.size() >= kHandOn) && !handOn()) return 0;
  return size;
}

bool WholeLineOutput::close() {
  if (!isOpen()) return !failed_;
  if (!failed_) handOn();
  Failure why;
  if (!closeFile(why)) failWith(why);
  return !failed_;
}

bool WholeLineOutput::handOn() {
  if (pending_.empty()) return true;
  const int64_t before = position();
  Failure why;
  if (!writeAll(pending_.data(), pending_.size(), why)) {
    // Whatever of these bytes reached the file goes again: the file ends with the last whole
    // line that was handed on before.
    if (before >= 0) cutBack(before);
    failWith(why);
  }
  pending_.clear();
  return !failed_;
}

void WholeLineOutput::failWith(const Failure& why) {
  if (failed_) return;
  failed_ = true;
  readerGone_ = why.readerGone;
  error_ = why.reason.empty() ? "it could not be written" : why.reason;
}

}  // namespace tas
