// Named shared memory over shm_open, ftruncate and mmap (Linux and macOS). A name longer than the
// system takes (kQvShmNameMax) is refused here with ENAMETOOLONG, before the system could cut it.
#include "decoder/platform/QvSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
int Fd(const QvShmObject& o) { return o.handle; }
}  // namespace

QvShmCreated QvShmCreate(QvShmObject* object, const char* name, uint64_t size, QvShmAccess access) {
  object->handle = -1;
  if (!QvShmNameFits(name)) {
    errno = ENAMETOOLONG;
    return QvShmCreated::kFailed;
  }
  const bool group = access == QvShmAccess::kGroup;
  const int fd = group ? shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660)
                       : shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0666);
  if (fd < 0) return errno == EEXIST ? QvShmCreated::kExists : QvShmCreated::kFailed;
  if (group) fchmod(fd, 0660);  // the file-mode mask must not cut the group's access
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return QvShmCreated::kSizeFailed;
  }
  object->handle = fd;
  return QvShmCreated::kCreated;
}

bool QvShmOpen(QvShmObject* object, const char* name, QvShmAccess access) {
  object->handle = -1;
  if (!QvShmNameFits(name)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = access == QvShmAccess::kGroup ? shm_open(name, O_RDWR | O_CLOEXEC, 0) : shm_open(name, O_RDWR, 0666);
  object->handle = fd;
  return fd >= 0;
}

bool QvShmExists(const char* name) {
  if (!QvShmNameFits(name)) return false;
  const int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool QvShmSize(const QvShmObject& object, uint64_t* size) {
  struct stat st;
  if (fstat(Fd(object), &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void* QvShmMap(const QvShmObject& object, uint64_t size) {
  void* m = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, Fd(object), 0);
  return m == MAP_FAILED ? nullptr : m;
}

void QvShmUnmap(void* address, uint64_t size) {
  if (address) munmap(address, static_cast<size_t>(size));
}

void QvShmClose(QvShmObject* object) {
  if (object->handle >= 0) close(Fd(*object));
  object->handle = -1;
}

bool QvShmRemove(const char* name) { return QvShmNameFits(name) && shm_unlink(name) == 0; }

void QvShmSync(void* address, uint64_t size) { msync(address, static_cast<size_t>(size), MS_SYNC); }
