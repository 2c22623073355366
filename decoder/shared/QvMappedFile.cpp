#include "decoder/shared/QvMappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "decoder/posix/QvLog.h"

namespace {

// How long an opener waits for a creator to size a new object.
constexpr int kSizeWaitSteps = 500;  // of 1 ms

bool ObjectSize(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void SleepOneMs() {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

}  // namespace

QvMappedFile::~QvMappedFile() { Close(false); }

bool QvMappedFile::Open(const char* name, uint64_t wantedBodySize, bool create, uint64_t minimumBodySize) {
  const long page = sysconf(_SC_PAGESIZE);
  pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
  if (name == nullptr) name = "";
  std::snprintf(objectName, sizeof objectName, "%s", name);
  if (body != nullptr) {
    openedExisting = true;
    return true;
  }
  // A path that does not fit would name a different object: refuse it.
  if (std::strlen(name) + 1 > kMaxPath) return false;
  std::snprintf(objectPath, sizeof objectPath, "/%s", name);
  if (minimumBodySize == 0) minimumBodySize = 1;

  int fd = -1;
  bool created = false;
  uint64_t size = wantedBodySize;
  if (create && wantedBodySize >= minimumBodySize && wantedBodySize <= UINT64_MAX - pageSize) {
    fd = shm_open(objectPath, O_CREAT | O_EXCL | O_RDWR, 0666);
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(pageSize + wantedBodySize)) != 0) {
        close(fd);
        shm_unlink(objectPath);
        return false;
      }
      created = true;
    }
  }
  if (fd < 0) {
    fd = shm_open(objectPath, O_RDWR, 0666);
    if (fd < 0) return false;
    // The object's own size decides; a creator may not have sized it yet.
    uint64_t objectSize = 0;
    bool sized = false;
    for (int step = 0; step <= kSizeWaitSteps; ++step) {
      if (!ObjectSize(fd, &objectSize)) break;
      if (objectSize > pageSize && objectSize - pageSize >= minimumBodySize) {
        sized = true;
        break;
      }
      if (step < kSizeWaitSteps) SleepOneMs();
    }
    if (!sized) {
      close(fd);
      return false;
    }
    size = objectSize - pageSize;
  }

  void* m = mmap(nullptr, static_cast<size_t>(pageSize + size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    close(fd);
    if (created) shm_unlink(objectPath);  // never leave an unstamped object behind
    return false;
  }
  uint8_t* mapped = static_cast<uint8_t*>(m);

  static const QvVersion kNoRecord = {0, 0, 0, 0, 0};
  const QvVersion* own = record != nullptr ? record : &kNoRecord;
  if (created) {
    std::memcpy(mapped, own, sizeof(QvVersion));
  } else {
    QvVersion fileRecord;
    std::memcpy(&fileRecord, mapped, sizeof fileRecord);
    if (own->PackedVersion < fileRecord.PackedVersion) {
      char fileText[64];
      char ownText[64];
      VersionRecordText(&fileRecord, fileText, sizeof fileText, false);
      VersionRecordText(own, ownText, sizeof ownText, false);
      QvLogError("Velto Shared Pool: Error mapping shared pool file %s with version %s. Requires version %s",
                 objectPath, fileText, ownText);
      raise(SIGABRT);
      // A host that catches SIGABRT and returns gets no mapping.
      munmap(mapped, static_cast<size_t>(pageSize + size));
      close(fd);
      return false;
    }
  }
  mprotect(mapped, static_cast<size_t>(pageSize), PROT_NONE);

  openedExisting = !created;
  bodySize = size;
  descriptor = fd;
  base = mapped;
  body = mapped + pageSize;
  return true;
}

void QvMappedFile::Close(bool remove) {
  if (descriptor >= 0) {
    close(descriptor);
    descriptor = -1;
  }
  if (body != nullptr) {
    mprotect(base, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE);
    munmap(base, static_cast<size_t>(pageSize + bodySize));
    base = nullptr;
    body = nullptr;
  }
  if (remove && objectPath[0] != '\0') shm_unlink(objectPath);
}
