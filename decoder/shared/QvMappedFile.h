// A named shared-memory object with a version page: one system page that holds the owning unit's
// version record (20 bytes, then zeros), followed by the body the owner uses. After Open the
// version page is inaccessible in this process; only the body is for use.
#pragma once

#include <cstdint>

#include "decoder/platform/QvSharedMemory.h"
#include "decoder/runtime/QvVersion.h"

class QvMappedFile {
 public:
  QvMappedFile() = default;
  explicit QvMappedFile(const QvVersion* ownerRecord) : record(ownerRecord) {}
  virtual ~QvMappedFile();  // Close(false)
  QvMappedFile(const QvMappedFile&) = delete;
  QvMappedFile& operator=(const QvMappedFile&) = delete;

  // Maps the object "/" + name, creating it (one page plus bodySize bytes) when create is set and
  // it does not exist yet. An existing object keeps its own size: bodySize becomes its size less
  // one page. An existing object whose body is smaller than minimumBodySize (for example one its
  // creator has not sized yet) is waited for briefly and then refused. An existing object stamped
  // with a newer version than the owner's record is logged and the process gets SIGABRT
  // (QvRaiseAbort).
  // True when the body is mapped; on false nothing is mapped and nothing is logged.
  bool Open(const char* name, uint64_t bodySize, bool create, uint64_t minimumBodySize = 1);
  // Unmaps and closes; with remove also removes the object name from the system.
  void Close(bool remove);
  bool IsMapped() const { return body != nullptr; }

  static constexpr uint32_t kMaxPath = 199;  // longest object path ("/" + name)

  bool openedExisting = false;  // found in existence (or Open on an already mapped file)
  char objectName[kMaxPath + 1] = {};
  char objectPath[kMaxPath + 1] = {};
  uint64_t bodySize = 0;              // mapping size less the version page
  int32_t descriptor = -1;            // the object's handle (QvShmObject), open while mapped
  const QvVersion* record = nullptr;  // the owning unit's record, set before Open
  uint8_t* base = nullptr;            // the version page; null when closed
  uint8_t* body = nullptr;            // base + one page; non-null means mapped
  uint64_t pageSize = 0;
};
