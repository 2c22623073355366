/*
 * Opens a tape path read-only and non-blocking, refuses anything that is not a regular file once
 * it is open, then clears O_NONBLOCK so later reads block as usual. *why is written only on
 * failure.
 */
#include "QvTapeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int QvOpenTapeFile(const char* path, const char** why) {
  const char* reason = "cannot be opened";
  int fd = -1;
  if (path && path[0] != '\0') {
    // Non-blocking, so that a FIFO without a writer cannot hold the open.
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
      reason = "not a regular file";
    }
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  if (fd < 0 && why) *why = reason;
  return fd;
}
