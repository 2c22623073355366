// State-file I/O on the Linux host (see QvStateFileIo.h).
#include "decoder/windows/QvStateFileIo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// A handle is the descriptor plus one, so descriptor 0 still gives a non-null handle and null can
// mean failure; Fd takes the one off again.
inline int Fd(void* f) { return int(reinterpret_cast<intptr_t>(f)) - 1; }

void* Create(const char* path, bool* taken) {
  // Never a name where anything stands, never through a link.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // *taken is written only on failure: true when something already stands at the name or it is a
  // symbolic link (O_NOFOLLOW gives ELOOP), false for any other error.
  if (fd < 0) *taken = errno == EEXIST || errno == ELOOP;
  return fd < 0 ? nullptr : reinterpret_cast<void*>(intptr_t(fd) + 1);
}

int64_t WriteAt(void* f, const void* data, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(Fd(f), static_cast<const char*>(data) + done, n - done, off_t(offset + done));
    if (w < 0 && errno == EINTR) continue;
    // Short writes are continued and interrupted ones retried; an error after some bytes returns
    // the count written so far, -1 only when nothing was written.
    if (w < 0) return done ? int64_t(done) : -1;
    if (w == 0) break;
    done += size_t(w);
  }
  return int64_t(done);
}

bool Close(void* f) {
  // The descriptor is closed even when the sync fails, and either failure makes the result false.
  const bool synced = fsync(Fd(f)) == 0;
  return close(Fd(f)) == 0 && synced;
}

bool Remove(const char* path) { return unlink(path) == 0; }

bool Replace(const char* from, const char* to) { return rename(from, to) == 0; }

const QvStateFileOps kOps = {&Create, &WriteAt, &Close, &Remove, &Replace};

}  // namespace

const QvStateFileOps* QvStateFileSystemOps() { return &kOps; }

bool QvStateFileMap(const char* path, QvStateFileView* view) {
  *view = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Only a non-empty regular file is mapped, since a mapping of length zero fails.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) return false;
  view->data = static_cast<const uint8_t*>(p);
  view->size = size_t(st.st_size);
  return true;
}

void QvStateFileUnmap(QvStateFileView* view) {
  // The view is zeroed afterwards, so a second unmap of the same view does nothing.
  if (view->data) munmap(const_cast<uint8_t*>(view->data), view->size);
  *view = {};
}
