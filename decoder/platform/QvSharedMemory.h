// Named shared-memory objects: the shared pool file and the shared tape caches.
//
// Names are object paths ("/Name"). An object is created with its size and stays until it is
// removed (on systems whose objects vanish with their last handle, Remove does nothing).
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/platform/QvTarget.h"

// The longest object name ("/" included) the system takes. macOS allows 31 characters; a longer
// name is refused (never cut: the shorter name could belong to another object).
#if QV_TARGET_MACOS
inline constexpr uint32_t kQvShmNameMax = 31;
#else
inline constexpr uint32_t kQvShmNameMax = 255;
#endif
inline bool QvShmNameFits(const char* name) { return name && std::strlen(name) <= kQvShmNameMax; }

// Who may open an object this process creates.
enum class QvShmAccess : uint32_t {
  kGroup,   // the owner and the owner's group, read and write, whatever the process's file-mode mask
  kAnyone,  // everyone the process's file-mode mask lets through; the handle is inherited by
            // programs the process starts
};

// An open object: its handle (a POSIX descriptor; a Windows handle, which fits 32 bits), -1 when
// none.
struct QvShmObject {
  int32_t handle = -1;
};

enum class QvShmCreated : uint32_t {
  kCreated,     // created and sized
  kExists,      // an object of that name exists (nothing created)
  kFailed,      // not created
  kSizeFailed,  // created, but it could not be sized (errno says why; ENOSPC: no room for it): the
                // object is there, unsized (the caller removes it or not), nothing is open
};
// Creates a new object of size bytes (zero-filled). On kCreated the object is open in *object and
// its whole size is backed by memory reserved for it (where the system's objects live in a file
// system that can fill up, as /dev/shm on Linux): a lack of room is a kSizeFailed here, never a
// fault on a later write. Every call that takes a name refuses one that does not fit
// kQvShmNameMax (kFailed, false).
QvShmCreated QvShmCreate(QvShmObject* object, const char* name, uint64_t size, QvShmAccess access);
// Reserves backing for the first size bytes of an open object (at most its current size), its
// bytes unchanged: for an object someone else created without reserving it. False (errno set) when
// there is no room; true where the system has nothing to reserve.
bool QvShmReserve(const QvShmObject& object, uint64_t size);
// Sizes an open object to at least size bytes, reserving every page as QvShmCreate does (for the
// process that repairs an object whose creator never sized it): false (errno set) when there is
// no room.
bool QvShmGrow(const QvShmObject& object, uint64_t size);
// The object's creation lock: held by the process that creates or repairs an object until it is
// initialised, released by the system when that process ends. kBusy: another process holds it;
// kUnsupported: the system has no such lock for these objects (the caller decides by time).
enum class QvShmLockResult : uint32_t { kLocked, kBusy, kUnsupported };
QvShmLockResult QvShmTryLock(const QvShmObject& object);
void QvShmUnlock(const QvShmObject& object);
// Whether name still names the open object (false when it was removed, or replaced by another).
bool QvShmIsNamed(const QvShmObject& object, const char* name);
// The age in ms of the object's last change of size or mode (its creation, its sizing); false
// when it cannot be told (or the clock stepped back).
bool QvShmChangeAgeMs(const QvShmObject& object, uint64_t* ageMs);
// Opens an existing object for reading and writing: false when there is none or it cannot be opened.
bool QvShmOpen(QvShmObject* object, const char* name, QvShmAccess access);
// Whether an object of that name exists and can be opened for reading.
bool QvShmExists(const char* name);
// The object's current size: false when it cannot be asked.
bool QvShmSize(const QvShmObject& object, uint64_t* size);
// Maps the first size bytes of the object shared, readable and writable: the address, or null.
// The mapping stays valid after the object is closed.
void* QvShmMap(const QvShmObject& object, uint64_t size);
void QvShmUnmap(void* address, uint64_t size);
void QvShmClose(QvShmObject* object);
// Removes the name (mappings and open handles stay valid): false when there is no such object.
bool QvShmRemove(const char* name);
// Writes the mapped bytes back to the object's backing store and waits for it.
void QvShmSync(void* address, uint64_t size);
