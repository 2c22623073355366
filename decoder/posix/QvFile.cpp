// Files over POSIX descriptors.
#include "decoder/platform/QvFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Opens a tape file read-only and returns the descriptor, or a negative descriptor with *why set.
// A null or empty path, and any open failure other than a permission error, give "cannot be
// opened". An object that opens but is not a regular file, or that fstat cannot describe, is
// closed again and gives "not a regular file".
QvFileHandle QvOpenTapeFile(const char* path, const char** why) {
  const char* reason = "cannot be opened";
  int fd = -1;
  if (path && path[0] != '\0') {
    // Non-blocking, so that a FIFO without a writer cannot hold the open.
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) reason = "no permission to read it";
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
      reason = "not a regular file";
    }
    // The non-blocking flag only served the open. Clearing it here lets later reads on the regular
    // file wait as usual. If F_GETFL fails, the descriptor stays non-blocking.
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  // *why is written only on failure, so a caller's earlier value survives a successful open.
  if (fd < 0 && why) *why = reason;
  return fd;
}

// A null path gives kQvNoFile. Otherwise open's own result is returned, -1 on failure.
QvFileHandle QvFileOpenRead(const char* path) {
  if (path == nullptr) return kQvNoFile;
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

// An existing file is truncated. O_APPEND sends every write to the end, and mode 0600 applies only
// when the file is new.
QvFileHandle QvFileCreate(const char* path) {
  if (path == nullptr) return kQvNoFile;
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

// *taken is reset first, so every failure leaves it defined. It is true only when the name is held
// by something else, not for other failures such as a missing folder.
QvFileHandle QvFileCreateExclusive(const char* path, bool* taken) {
  if (taken) *taken = false;
  if (path == nullptr) return kQvNoFile;
  int fd;
  do {
    // O_EXCL: never a name where anything stands, a symbolic link included (also one pointing
    // nowhere); O_NOFOLLOW says the same for systems that would not.
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a symbolic link standing at the name.
    if (taken) *taken = errno == EEXIST || errno == ELOOP;
    return kQvNoFile;
  }
  // Held while open. A clean-up that got hold of the new file first (between the open and the
  // lock) may remove it: the name counts as taken then.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // EWOULDBLOCK means another descriptor already holds the lock on this file, so the new file is
  // given up and the name reported as taken.
  if (locked != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    if (taken) *taken = true;
    return kQvNoFile;
  }
  return fd;
}

bool QvFileClose(QvFileHandle file) { return ::close(file) == 0; }

// Makes a single read, which may return fewer than n bytes and returns 0 at end of file. An
// interrupted read is retried, and a non-blocking descriptor with nothing ready gives
// kQvFileWouldBlock.
int64_t QvFileRead(QvFileHandle file, void* buffer, uint64_t n) {
  for (;;) {
    const ssize_t r = ::read(file, buffer, static_cast<size_t>(n));
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kQvFileWouldBlock : -1;
  }
}

// pread leaves the descriptor's own offset where it was. EINTR is retried; every other error is
// -1.
int64_t QvFileReadAt(QvFileHandle file, void* buffer, uint64_t n, uint64_t offset) {
  for (;;) {
    const ssize_t r = ::pread(file, buffer, static_cast<size_t>(n), static_cast<off_t>(offset));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

// Gives the absolute offset landed on, or -1.
int64_t QvFileSeek(QvFileHandle file, uint64_t offset) {
  const off_t landed = ::lseek(file, static_cast<off_t>(offset), SEEK_SET);
  return landed < 0 ? -1 : static_cast<int64_t>(landed);
}

// Loops until all n bytes are written, at most 2^30 bytes per write; a 3 GiB buffer takes at least
// three writes. A short write advances p by what was taken. A write of 0 bytes counts as failure
// so the loop cannot spin.
bool QvFileWriteAll(QvFileHandle file, const void* data, uint64_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const size_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
    const ssize_t w = ::write(file, p, chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

// EINVAL, a descriptor that cannot be synced such as a pipe, counts as success.
bool QvFileSync(QvFileHandle file) { return ::fsync(file) == 0 || errno == EINVAL; }

bool QvFileInfo(QvFileHandle file, uint64_t* size, bool* regular) {
  struct stat st;
  if (::fstat(file, &st) != 0) return false;
  // A negative size reads as 0. Either output pointer may be null.
  if (size) *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (regular) *regular = S_ISREG(st.st_mode);
  return true;
}

const void* QvFileMapReadOnly(QvFileHandle file, uint64_t size) {
  // Maps from offset 0 privately. A size of 0 makes mmap fail, which gives null.
  void* m = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file, 0);
  return m == MAP_FAILED ? nullptr : m;
}

void QvFileUnmap(const void* address, uint64_t size) {
  if (address) ::munmap(const_cast<void*>(address), static_cast<size_t>(size));
}

bool QvFileRename(const char* from, const char* to) { return ::rename(from, to) == 0; }
bool QvFileRemove(const char* path) { return ::unlink(path) == 0; }

// Removes a regular file only when no one holds its lock, as QvFileCreateExclusive's writer does
// while the file is open. The name must also still point at the very inode that was opened,
// compared by device and inode through lstat. It returns true only when the unlink succeeds.
// Closing the descriptor drops the lock.
bool QvFileRemoveAbandoned(const char* path) {
  if (path == nullptr) return false;
  // Never through a link, never blocking on a FIFO; a file that cannot be opened is left alone.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened, named;
  // Its writer holds it while it lives; the name must still be this very file when it goes.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path, &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    removed = ::unlink(path) == 0;
  ::close(fd);
  return removed;
}
// access follows symbolic links, so a link pointing nowhere reads as absent.
bool QvPathExists(const char* path) { return path && ::access(path, F_OK) == 0; }

bool QvPathIsRegularFile(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool QvPathIsFolder(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// id must not be null. The identity is the pair of device and inode numbers, so two paths naming
// one file compare equal.
bool QvFileIdentityOf(QvFileHandle file, QvFileIdentity* id) {
  struct stat st;
  if (::fstat(file, &st) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->file = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool QvPathIdentity(const char* path, QvFileIdentity* id) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->file = static_cast<uint64_t>(st.st_ino);
  return true;
}

// An absolute path is copied as it is. A relative one is joined to the working folder with one
// '/', e.g. "/home" and "a/b" give "/home/a/b", and "/" and "x" give "/x". "." and ".." are kept
// as written. It returns false when the result is empty or would not fit in size.
bool QvAbsolutePath(const char* path, char* out, uint64_t size) {
  if (!path || !out || size == 0) return false;
  int n = 0;
  if (path[0] == '/') {
    n = std::snprintf(out, size, "%s", path);
  } else {
    char folder[kQvPathMax];
    if (::getcwd(folder, sizeof folder) == nullptr) return false;
    const bool root = folder[0] == '/' && folder[1] == '\0';
    n = std::snprintf(out, size, "%s%s%s", folder, root ? "" : "/", path);
  }
  return n > 0 && static_cast<uint64_t>(n) < size;
}

// Asks pathconf for the longest name allowed in the folder the path would sit in. That folder is
// the text before the last '/', "/" for "/x", and "." for a bare name. A folder too long for the
// buffer gives 255.
uint32_t QvFileNameRoom(const char* path) {
  constexpr uint32_t kUsual = 255;
  if (path == nullptr) return kUsual;
  const char* slash = std::strrchr(path, '/');
  char folder[kQvPathMax];
  if (slash == nullptr) {
    std::memcpy(folder, ".", 2);
  } else {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= sizeof folder) return kUsual;
    std::memcpy(folder, path, n);
    folder[n] = '\0';
  }
  const long most = ::pathconf(folder, _PC_NAME_MAX);
  // No answer (no such folder yet, or no limit): the usual one; a limit is never read as more
  // than a 32-bit count.
  if (most <= 0) return kUsual;
  return most > 65535 ? 65535u : static_cast<uint32_t>(most);
}

// Calls visit once per entry, skipping "." and "..", in readdir's order. A null or empty folder
// means the current folder. It returns false only when the folder cannot be opened.
bool QvFolderEach(const char* folder, void (*visit)(const char* name, void* context), void* context) {
  DIR* d = ::opendir(folder && folder[0] ? folder : ".");
  if (!d) return false;
  while (const struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    visit(e->d_name, context);
  }
  ::closedir(d);
  return true;
}
