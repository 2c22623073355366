/*
 * Maps a named shared-memory object laid out as one version page followed by a body. Open builds
 * the "/"-prefixed path and creates the object when asked and the sizes allow it; otherwise it
 * opens an existing one and waits for it to be sized. It then maps the object, writes or checks
 * the owner's version record and makes the page inaccessible. Close releases the handle and
 * mapping and can remove the name; the public fields carry this state between the calls.
 */
#include "decoder/shared/QvMappedFile.h"

#include <cstdio>
#include <cstring>

#include "decoder/platform/QvClock.h"
#include "decoder/platform/QvLog.h"
#include "decoder/platform/QvTermination.h"
#include "decoder/platform/QvVirtualMemory.h"

namespace {

// How long an opener waits for a creator to size a new object.
constexpr int kSizeWaitSteps = 500;  // of 1 ms

}  // namespace

QvMappedFile::~QvMappedFile() { Close(false); }

bool QvMappedFile::Open(const char* name, uint64_t wantedBodySize, bool create, uint64_t minimumBodySize) {
  pageSize = QvVmVersionPageSize();
  if (name == nullptr) name = "";
  std::snprintf(objectName, sizeof objectName, "%s", name);
  // A file that is already mapped is reported as existing and left as it is.
  if (body != nullptr) {
    openedExisting = true;
    return true;
  }
  // A path that does not fit would name a different object: refuse it.
  if (std::strlen(name) + 1 > kMaxPath) return false;
  std::snprintf(objectPath, sizeof objectPath, "/%s", name);
  // Raising 0 to 1 means a zero-length body is never created or accepted.
  if (minimumBodySize == 0) minimumBodySize = 1;

  QvShmObject fd;
  bool created = false;
  uint64_t size = wantedBodySize;
  // The upper bound keeps pageSize + wantedBodySize from wrapping.
  if (create && wantedBodySize >= minimumBodySize && wantedBodySize <= UINT64_MAX - pageSize) {
    const QvShmCreated c = QvShmCreate(&fd, objectPath, pageSize + wantedBodySize, QvShmAccess::kAnyone);
    // An object created but not sized is removed, so no unusable name stays behind.
    if (c == QvShmCreated::kSizeFailed) {
      QvShmRemove(objectPath);
      return false;
    }
    created = c == QvShmCreated::kCreated;
  }
  // Reached when create is unset, the sizes are out of range, or the object already existed.
  if (!created) {
    if (!QvShmOpen(&fd, objectPath, QvShmAccess::kAnyone)) return false;
    // The object's own size decides; a creator may not have sized it yet.
    uint64_t objectSize = 0;
    bool sized = false;
    // Up to 501 size checks 1 ms apart, about half a second, give a concurrent creator time to
    // size the object.
    for (int step = 0; step <= kSizeWaitSteps; ++step) {
      if (!QvShmSize(fd, &objectSize)) break;
      if (objectSize > pageSize && objectSize - pageSize >= minimumBodySize) {
        sized = true;
        break;
      }
      if (step < kSizeWaitSteps) QvSleepMs(1);
    }
    if (!sized) {
      QvShmClose(&fd);
      return false;
    }
    // The object's own size wins over wantedBodySize.
    size = objectSize - pageSize;
  }

  void* m = QvShmMap(fd, pageSize + size);
  if (m == nullptr) {
    QvShmClose(&fd);
    if (created) QvShmRemove(objectPath);  // never leave an unstamped object behind
    return false;
  }
  uint8_t* mapped = static_cast<uint8_t*>(m);

  static const QvVersion kNoRecord = {0, 0, 0, 0, 0};
  // Without an owner record the own packed word is 0, so any object stamped with a nonzero version
  // is refused.
  const QvVersion* own = record != nullptr ? record : &kNoRecord;
  if (created) {
    std::memcpy(mapped, own, sizeof(QvVersion));
  } else {
    QvVersion fileRecord;
    std::memcpy(&fileRecord, mapped, sizeof fileRecord);
    // Only a newer stamp in the object is refused; an equal or older one passes.
    if (own->PackedVersion < fileRecord.PackedVersion) {
      char fileText[64];
      char ownText[64];
      VersionRecordText(&fileRecord, fileText, sizeof fileText, false);
      VersionRecordText(own, ownText, sizeof ownText, false);
      QvLogError("Velto Shared Pool: Error mapping shared pool file %s with version %s. Requires version %s",
                 objectPath, fileText, ownText);
      QvRaiseAbort();
      // A host that catches SIGABRT and returns gets no mapping.
      QvShmUnmap(mapped, pageSize + size);
      QvShmClose(&fd);
      return false;
    }
  }
  QvVmProtect(mapped, pageSize, QvVmAccess::kNone);

  openedExisting = !created;
  bodySize = size;
  descriptor = fd.handle;
  base = mapped;
  body = mapped + pageSize;
  return true;
}

void QvMappedFile::Close(bool remove) {
  if (descriptor >= 0) {
    QvShmObject open{descriptor};
    QvShmClose(&open);
    descriptor = -1;
  }
  if (body != nullptr) {
    // Access to the version page is restored before the whole range is unmapped, undoing what Open
    // set.
    QvVmProtect(base, pageSize, QvVmAccess::kReadWrite);
    QvShmUnmap(base, pageSize + bodySize);
    base = nullptr;
    body = nullptr;
  }
  // The name is removed only when a path was built.
  if (remove && objectPath[0] != '\0') QvShmRemove(objectPath);
}
