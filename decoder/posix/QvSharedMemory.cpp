// Named shared memory over shm_open, fallocate (ftruncate on macOS) and mmap (Linux and macOS). A
// name longer than the system takes (kQvShmNameMax) is refused here with ENAMETOOLONG, before the
// system could cut it.
//
// On Linux an object is a file of the /dev/shm tmpfs: ftruncate alone reserves nothing, and a
// write to a page that finds the file system full faults (SIGBUS). Objects are therefore sized by
// fallocate, which reserves every page or fails with ENOSPC. macOS objects are memory objects of
// the virtual memory system, not files of a file system that fills up: ftruncate sizes them.
#include "decoder/platform/QvSharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "decoder/platform/QvTarget.h"

namespace {
int Fd(const QvShmObject& o) { return o.handle; }

// Reserves [0, size): 0, or an errno value. Extends the object to size when it is shorter (its
// size changes only once every page is reserved, so no opener maps pages without backing).
int Allocate(int fd, uint64_t size) {
#if QV_TARGET_MACOS
  (void)fd;
  (void)size;
  return EOPNOTSUPP;
#else
  if (size == 0) return 0;
  while (fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
#endif
}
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
  const int r = Allocate(fd, size);
  // A system with nothing to reserve sizes the object.
  const bool sized = r == 0 || ((r == EOPNOTSUPP || r == ENOSYS) && ftruncate(fd, static_cast<off_t>(size)) == 0);
  if (!sized) {
    const int e = r != 0 && r != EOPNOTSUPP && r != ENOSYS ? r : errno;
    close(fd);
    errno = e;
    return QvShmCreated::kSizeFailed;
  }
  object->handle = fd;
  return QvShmCreated::kCreated;
}

bool QvShmReserve(const QvShmObject& object, uint64_t size) {
  struct stat st;
  if (fstat(Fd(object), &st) != 0 || st.st_size < 0) return false;
  if (static_cast<uint64_t>(st.st_size) < size) size = static_cast<uint64_t>(st.st_size);
  const int r = Allocate(Fd(object), size);
  if (r == 0 || r == EOPNOTSUPP || r == ENOSYS) return true;
  errno = r;
  return false;
}

bool QvShmGrow(const QvShmObject& object, uint64_t size) {
  uint64_t now = 0;
  if (!QvShmSize(object, &now)) return false;
  if (now >= size) return QvShmReserve(object, size);
  const int r = Allocate(Fd(object), size);
  if (r == 0) return true;
  if (r == EOPNOTSUPP || r == ENOSYS) return ftruncate(Fd(object), static_cast<off_t>(size)) == 0;
  errno = r;
  return false;
}

QvShmLockResult QvShmTryLock(const QvShmObject& object) {
#if QV_TARGET_MACOS
  // macOS takes no advisory locks on shared-memory objects.
  (void)object;
  return QvShmLockResult::kUnsupported;
#else
  for (;;) {
    if (flock(Fd(object), LOCK_EX | LOCK_NB) == 0) return QvShmLockResult::kLocked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? QvShmLockResult::kBusy : QvShmLockResult::kUnsupported;
  }
#endif
}

void QvShmUnlock(const QvShmObject& object) {
#if !QV_TARGET_MACOS
  flock(Fd(object), LOCK_UN);
#else
  (void)object;
#endif
}

bool QvShmIsNamed(const QvShmObject& object, const char* name) {
  if (!QvShmNameFits(name)) return false;
  struct stat mine, named;
  if (fstat(Fd(object), &mine) != 0) return false;
  const int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool same = fstat(fd, &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
  close(fd);
  return same;
}

bool QvShmChangeAgeMs(const QvShmObject& object, uint64_t* ageMs) {
  struct stat st;
  struct timespec now;
  if (fstat(Fd(object), &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
#if defined(__APPLE__)
  const struct timespec changed = st.st_ctimespec;
#else
  const struct timespec changed = st.st_ctim;
#endif
  const int64_t ms = (static_cast<int64_t>(now.tv_sec) - changed.tv_sec) * 1000 + (now.tv_nsec - changed.tv_nsec) / 1000000;
  if (ms < 0) return false;
  *ageMs = static_cast<uint64_t>(ms);
  return true;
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
